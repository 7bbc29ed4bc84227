// `halvet-mordane daemon start | status | stop` as real processes: a detached daemon that the
// status and stop commands find through its control socket.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "nlohmann/json.hpp"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

class DaemonCommandTest : public ::testing::Test {
 protected:
  // A user tag of its own keeps the daemon of this test apart from any real one.
  std::vector<std::pair<std::string, std::string>> private_env() const {
    return {{"USER", "hmcli" + std::to_string(::getpid())},
            {"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()}};
  }

  utils::process::RunResult hm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.timeout = std::chrono::milliseconds(120'000);
    for (const auto& [name, value] : private_env()) options.env.emplace_back(name, value);
    return utils::process::run(argv, options);
  }

  void TearDown() override { hm({"daemon", "stop"}); }

  TempDir dir_;
};

TEST_F(DaemonCommandTest, DetachedStartStatusAndStop) {
  const auto before = hm({"daemon", "status"});
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_EQ(before.out, "Daemon not running\n");

  const auto started = hm({"daemon", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(started.out.starts_with("Daemon started (PID ")) << started.out;

  const auto again = hm({"daemon", "start"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Daemon already running\n");

  const auto status = hm({"daemon", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const Json reply = utils::pyjson::loads(status.out);
  EXPECT_EQ(reply["status"], "running");
  EXPECT_EQ(reply["worker_count"], 0);
  EXPECT_EQ(reply["max_workers"], 10);
  const Json state = utils::pyjson::loads(
      utils::process::run({"cat", (dir_ / "config" / "halvet-mordane" / "daemon.json").string()}).out);
  EXPECT_EQ(state["pid"], reply["pid"]);

  const auto stopped = hm({"daemon", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Daemon stopped\n");
  const auto after = hm({"daemon", "status"});
  EXPECT_EQ(after.exit_code, 1);
  const Json final_state = utils::pyjson::loads(
      utils::process::run({"cat", (dir_ / "config" / "halvet-mordane" / "daemon.json").string()}).out);
  EXPECT_EQ(final_state["status"], "stopped");
  EXPECT_TRUE(fs::exists(dir_ / "state" / "halvet-mordane" / "logs" / "daemon.log"));
}

// The resident memory of a process in bytes, from its status file; -1 when it cannot be read.
std::int64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A peer on a socket of the daemon that announces the largest frame there is and sends one byte of
// its body, then nothing.
class AnnouncingPeer {
 public:
  explicit AnnouncingPeer(const std::string& socket_path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes += static_cast<char>((transport::MAX_MESSAGE_SIZE >> shift) & 0xFF);
    bytes += '{';
    sent_ = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~AnnouncingPeer() { ::close(fd_); }
  AnnouncingPeer(const AnnouncingPeer&) = delete;
  AnnouncingPeer& operator=(const AnnouncingPeer&) = delete;

  bool sent() const { return sent_; }
  // The daemon has read every byte sent: none waits in the connection any longer.
  bool all_read() const {
    int queued = -1;
    return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
  }

 private:
  int fd_;
  bool sent_ = false;
};

// The daemon hosts every worker: fifty peers on its control socket and fifty on a worker's socket,
// each announcing 16 MiB and sending a byte, once cost it 16 MiB each. It now holds about what they
// sent. The bound is generous; the figures are printed for the record.
TEST_F(DaemonCommandTest, PeersAnnouncingLargeFramesCostTheDaemonAboutWhatTheySent) {
  const fs::path repo = dir_ / "repo";
  test_support::init_repo(repo);
  test_support::write_file(repo / "app.py", "def main():\n    return 1\n");
  test_support::commit(repo, "initial");
  const auto started = hm({"daemon", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const std::string prefix = "Daemon started (PID ";
  ASSERT_TRUE(started.out.starts_with(prefix)) << started.out;
  const pid_t pid = std::stoi(started.out.substr(prefix.size()));

  std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
  for (const auto& [name, value] : private_env())
    env.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
  utils::aio::Loop loop;
  const Json reply = loop.run_until_complete(
      daemon::send_control_request("worker.start", Json{{"repo_path", fs::canonical(repo).string()}}));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string worker_socket = reply["result"]["socket_path"].get<std::string>();
  const std::string control_socket = transport::get_daemon_socket_path();

  // Bounded only against a hang: each figure is taken once the daemon has read every byte sent.
  auto all_read = [](const std::vector<std::unique_ptr<AnnouncingPeer>>& peers) {
    for (const auto& peer : peers) {
      if (!peer->all_read()) return false;
    }
    return true;
  };
  constexpr int kPeersPerSocket = 50;
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kBound = 100 * kMiB;  // fifty peers at 16 MiB each would be 800 MiB
  std::vector<std::unique_ptr<AnnouncingPeer>> peers;
  for (const std::string& path : {control_socket, worker_socket}) {
    const std::int64_t before = resident_bytes(pid);
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<AnnouncingPeer>> flood;
    for (int i = 0; i < kPeersPerSocket; ++i) {
      flood.push_back(std::make_unique<AnnouncingPeer>(path));
      ASSERT_TRUE(flood.back()->sent()) << path;
    }
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_read(flood) && std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(all_read(flood)) << path;
    const std::int64_t after = resident_bytes(pid);
    std::cout << "daemon resident memory: " << before / kMiB << " MiB, then " << after / kMiB << " MiB with "
              << kPeersPerSocket << " more peers each announcing 16 MiB on " << path << "\n";
    EXPECT_LT(after - before, kBound) << path;
    for (auto& peer : flood) peers.push_back(std::move(peer));
  }
}

}  // namespace
}  // namespace halvet_mordane::cli
