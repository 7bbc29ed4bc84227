// `halvet-mordane daemon start | status | stop` as real processes: a detached daemon that the
// status and stop commands find through its control socket.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "nlohmann/json.hpp"
#include "support/planted_file.h"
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
  std::vector<std::pair<std::string, std::string>> private_env(const std::string& config = "config") const {
    return {{"USER", user_tag()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / config).string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()}};
  }

  utils::process::RunResult hm(const std::vector<std::string>& args, const std::string& config = "config") {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.timeout = std::chrono::milliseconds(120'000);
    for (const auto& [name, value] : private_env(config)) options.env.emplace_back(name, value);
    return utils::process::run(argv, options);
  }
  static std::string user_tag() { return "hmcli" + std::to_string(::getpid()); }
  // The control socket that this user's daemon of the configuration home `config` serves.
  std::string daemon_socket(const std::string& config = "config") const {
    const test_support::ScopedEnv home("XDG_CONFIG_HOME", (dir_ / config).string());
    return transport::get_daemon_socket_path();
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

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::optional<ino_t> inode_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_ino;
}

// A second configuration home of the same user is a daemon of its own, with its own lock and control
// socket. Its record there says "running" for a daemon long dead: cleaning that up must leave the
// first daemon's socket alone, and each daemon answers and stops for its own home.
TEST_F(DaemonCommandTest, ASecondConfigurationHomeRunsADaemonOfItsOwnBesideTheFirst) {
  const std::string socket_path = daemon_socket();
  ASSERT_NE(daemon_socket("other"), socket_path);
  ASSERT_EQ(hm({"daemon", "start"}).exit_code, 0);
  const auto first = hm({"daemon", "status"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Json first_pid = utils::pyjson::loads(first.out)["pid"];
  const std::optional<ino_t> served = inode_of(socket_path);
  ASSERT_TRUE(served.has_value());

  const fs::path other_state = dir_ / "other" / "halvet-mordane";
  fs::create_directories(other_state);
  std::ofstream(other_state / "daemon.json") << utils::pyjson::dumps(Json{{"status", "running"},
                                                                          {"pid", dead_pid()},
                                                                          {"identity", nullptr},
                                                                          {"started_at", nullptr},
                                                                          {"workers", Json::object()}});
  const auto second = hm({"daemon", "start"}, "other");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const auto other_status = hm({"daemon", "status"}, "other");
  ASSERT_EQ(other_status.exit_code, 0) << other_status.err;
  EXPECT_NE(utils::pyjson::loads(other_status.out)["pid"], first_pid);
  EXPECT_TRUE(inode_of(daemon_socket("other")).has_value());
  EXPECT_EQ(hm({"daemon", "stop"}, "other").exit_code, 0);

  EXPECT_EQ(inode_of(socket_path), served);
  const auto status = hm({"daemon", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(utils::pyjson::loads(status.out)["pid"], first_pid);
  const auto stopped = hm({"daemon", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Daemon stopped\n");
  EXPECT_FALSE(inode_of(socket_path).has_value());
  const Json state = utils::pyjson::loads(
      utils::process::run({"cat", (dir_ / "config" / "halvet-mordane" / "daemon.json").string()}).out);
  EXPECT_EQ(state["status"], "stopped");
}

// One account under another USER (a shell that sets its own, `sudo -E`, a service) finds the daemon
// that runs for its configuration home, and a second start under that name is refused by its lock.
TEST_F(DaemonCommandTest, AnotherUserNameOfTheSameAccountFindsTheOneDaemon) {
  ASSERT_EQ(hm({"daemon", "start"}).exit_code, 0);
  const auto status = hm({"daemon", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const Json pid = utils::pyjson::loads(status.out)["pid"];
  const auto as_other_name = [this](const std::vector<std::string>& args) {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.timeout = std::chrono::milliseconds(120'000);
    for (const auto& [name, value] : private_env())
      options.env.emplace_back(name, name == "USER" ? value + "-other" : value);
    return utils::process::run(argv, options);
  };
  const auto seen = as_other_name({"daemon", "status"});
  ASSERT_EQ(seen.exit_code, 0) << seen.out << seen.err;
  EXPECT_EQ(utils::pyjson::loads(seen.out)["pid"], pid);
  const auto second = as_other_name({"daemon", "start", "--foreground"});
  EXPECT_FALSE(second.timed_out) << second.err;
  EXPECT_NE(second.err.find("Daemon singleton lock is held by a running daemon"), std::string::npos)
      << second.err;
  EXPECT_EQ(utils::pyjson::loads(hm({"daemon", "status"}).out)["pid"], pid);
}

// A file at the control socket path that no daemon of this user can replace is named at once, with its
// path, instead of a daemon that never answers.
TEST_F(DaemonCommandTest, AStartBlockedByAFileAtTheSocketPathSaysWhy) {
  const test_support::PlantedFile planted(daemon_socket());
  const auto started = hm({"daemon", "start"});
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err, "Error: Failed to start daemon: " + planted.cause() + "\n");
}

// A daemon that ends on its first steps (here its state directory is a file) is reported as soon as
// it has ended, with the way to see why, since the detached daemon's own words go nowhere.
TEST_F(DaemonCommandTest, ADaemonThatEndsBeforeServingIsReportedWithTheWayToSeeWhy) {
  std::ofstream(dir_ / "state") << "not a directory\n";
  const auto started = hm({"daemon", "start"});
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_NE(started.err.find(") ended before it opened its control socket; `halvet-mordane daemon start "
                             "--foreground` shows why\n"),
            std::string::npos)
      << started.err;
  const auto foreground = hm({"daemon", "start", "--foreground"});
  EXPECT_EQ(foreground.exit_code, 1);
  EXPECT_NE(foreground.err.find("Not a directory: " + (dir_ / "state").string()), std::string::npos)
      << foreground.err;
}

// Users without USER in their environment (services, cron, containers) each get a daemon of their own:
// the endpoints are named after the account, here one the password database does not know, so its
// number. Needs root, to run the daemons as two other users.
class AccountDaemonTest : public ::testing::Test {
 protected:
  struct Account {
    uid_t uid;
    fs::path dir;
  };

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting daemons as other users needs root";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // Unknown uids of this test's own, clear of any account and of other runs of this test.
    uid_t uid = 3'000'000 + static_cast<uid_t>(::getpid() % 100'000) * 2;
    for (int i = 0; i < 2; ++i, ++uid) {
      while (::getpwuid(uid) != nullptr) uid += 200'000;
      const fs::path home = dir_ / ("u" + std::to_string(uid));
      fs::create_directories(home);
      ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
      accounts_.push_back({uid, home});
    }
    ::chmod(dir_.path().c_str(), 0755);
  }

  void TearDown() override {
    for (const Account& account : accounts_) {
      as(account, {"daemon", "stop"});
      // Another uid's lock file left in /tmp would stand in the way of whoever gets that uid next.
      std::error_code ignored;
      fs::remove(daemon_socket(account) + ".lock", ignored);
      fs::remove(daemon_lock(account), ignored);
    }
  }

  utils::process::RunResult as(const Account& account, const std::vector<std::string>& args) {
    const std::string uid = std::to_string(account.uid);
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid",     uid, "--regid", uid,
                                  "--clear-groups",   HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.timeout = std::chrono::milliseconds(120'000);
    options.cwd = account.dir.string();
    options.env = {{"USER", std::nullopt},
                   {"USERNAME", std::nullopt},
                   {"HOME", account.dir.string()},
                   {"XDG_CONFIG_HOME", (account.dir / "config").string()},
                   {"XDG_STATE_HOME", (account.dir / "state").string()}};
    return utils::process::run(argv, options);
  }

  // What the account's endpoints are named after: its uid and its daemon state directory.
  static std::string endpoint_prefix(const Account& account) {
    const std::string state = (fs::canonical(account.dir) / "config" / "halvet-mordane").string();
    return "/tmp/halvet-mordane-" + std::to_string(account.uid) + "-" +
           utils::digest::sha256_hex(state).substr(0, 16) + "-";
  }
  static std::string daemon_socket(const Account& account) {
    return endpoint_prefix(account) + "daemon.sock";
  }
  static std::string daemon_lock(const Account& account) { return endpoint_prefix(account) + "daemon.lock"; }

  TempDir dir_;
  std::vector<Account> accounts_;
};

TEST_F(AccountDaemonTest, TwoUsersWithoutUserEachGetADaemonOfTheirOwn) {
  for (const Account& account : accounts_) {
    SCOPED_TRACE(account.uid);
    const auto started = as(account, {"daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    struct stat status {};
    ASSERT_EQ(::lstat(daemon_socket(account).c_str(), &status), 0) << daemon_socket(account);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_uid, account.uid);
  }
  for (const Account& account : accounts_) {
    SCOPED_TRACE(account.uid);
    const auto status = as(account, {"daemon", "status"});
    ASSERT_EQ(status.exit_code, 0) << status.out << status.err;
    EXPECT_EQ(utils::pyjson::loads(status.out)["status"], "running");
    const auto stopped = as(account, {"daemon", "stop"});
    EXPECT_EQ(stopped.out, "Daemon stopped\n") << stopped.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(daemon_socket(account))));
  }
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
