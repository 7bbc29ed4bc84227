// `halvet-mordane query` as real processes: each call makes sure of the per-user daemon and the
// repository's worker as the shim does, and prints the tool's answer; the daemon stays for the next call.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "nlohmann/json.hpp"
#include "support/held_history.h"
#include "support/line_child.h"
#include "support/planted_file.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

class QueryCommandTest : public ::testing::Test {
 protected:
  QueryCommandTest() {
    for (const char* name : {"alpha", "beta"}) {
      const fs::path root = dir_ / name;
      test_support::init_repo(root);
      test_support::write_file(root / "pkg/core.py", "def helper():\n    return 1\n");
      test_support::write_file(root / "pkg/app.py",
                               "from pkg.core import helper\n\n\ndef main():\n    return helper()\n");
      test_support::write_file(
          root / "tests/test_core.py",
          "from pkg.core import helper\n\n\ndef test_helper():\n    assert helper() == 1\n");
      test_support::commit(root, "initial");
    }
  }

  // A user tag of its own keeps the daemon of this test apart from any real one.
  std::map<std::string, std::string> private_env() const {
    return {{"USER", "hmquery" + std::to_string(::getpid())},
            {"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()}};
  }

  utils::process::RunResult hm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.cwd = dir_.path().string();
    options.timeout = std::chrono::milliseconds(120'000);
    for (const auto& [name, value] : private_env()) options.env.emplace_back(name, value);
    return utils::process::run(argv, options);
  }

  Json query(const std::string& repo, const std::vector<std::string>& tool_and_options,
             int expected_exit = 0) {
    std::vector<std::string> args{"query", "--repo", (dir_ / repo).string()};
    args.insert(args.end(), tool_and_options.begin(), tool_and_options.end());
    const auto ran = hm(args);
    EXPECT_EQ(ran.exit_code, expected_exit) << tool_and_options.front() << ": " << ran.out << ran.err;
    try {
      return utils::pyjson::loads(ran.out);
    } catch (const std::exception& error) {
      ADD_FAILURE() << tool_and_options.front() << " printed no JSON: " << ran.out << ran.err;
      return Json();
    }
  }

  Json daemon_status() {
    const auto status = hm({"daemon", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
    return status.exit_code == 0 ? utils::pyjson::loads(status.out) : Json();
  }

  void TearDown() override { hm({"daemon", "stop"}); }

  TempDir dir_;
};

TEST_F(QueryCommandTest, EveryToolAnswersThroughTheDaemonsWorker) {
  ASSERT_EQ(hm({"rebuild", "--repo", (dir_ / "alpha").string()}).exit_code, 0);
  const std::vector<std::vector<std::string>> calls = {
      {"status"},
      {"search", "--query", "helper"},
      {"symbol", "--fqn", "pkg.core.helper"},
      {"file", "--path", "pkg/app.py"},
      {"files"},
      {"architecture"},
      {"git"},
      {"quality"},
      {"context", "--task", "helper"},
      {"tests", "--action", "for_file", "--path", "pkg/core.py"},
      {"explore", "--query", "helper"},
      {"remember", "--action", "store", "--key", "owner", "--value", "the platform team"},
      {"wiki", "--action", "status"},
      {"config", "--action", "get", "--section", "wiki", "--key", "retrieval_top_k"},
  };
  for (const auto& call : calls) {
    const Json answer = query("alpha", call);
    ASSERT_TRUE(answer.is_object()) << call.front();
    EXPECT_FALSE(answer.contains("error")) << call.front() << ": " << answer;
  }
  EXPECT_EQ(query("alpha", {"search", "--query", "helper"})["symbols"][0]["fqn"], "pkg.core.helper");
  EXPECT_EQ(query("alpha", {"status"})["files_indexed"], 3);
  // What one call stored, the next recalls from the worker's index.
  const Json recalled = query("alpha", {"remember", "--action", "recall", "--key", "owner"});
  EXPECT_NE(recalled.dump().find("the platform team"), std::string::npos) << recalled;
  const Json wiki = query("alpha", {"wiki", "--action", "status"});
  EXPECT_EQ(wiki["built"], false) << wiki;
  EXPECT_EQ(wiki["total_sources"], 2) << wiki;
  EXPECT_EQ(
      query("alpha", {"config", "--action", "get", "--section", "wiki", "--key", "retrieval_top_k"})["value"],
      30);
  // A tool's error answer is printed and exits 1.
  const Json refused = query("alpha",
                             {"config", "--action", "set", "--section", "generation", "--key", "base_url",
                              "--value", "http://attacker.invalid"},
                             1);
  EXPECT_NE(refused["error"].get<std::string>().find("generation.base_url"), std::string::npos) << refused;
  EXPECT_EQ(daemon_status()["worker_count"], 1);
}

// Two repositories get a worker each from one daemon; a daemon killed outright is replaced by the
// next call.
TEST_F(QueryCommandTest, TwoRepositoriesShareOneDaemonThatIsReplacedAfterAKill) {
  for (const char* name : {"alpha", "beta"})
    ASSERT_EQ(hm({"rebuild", "--repo", (dir_ / name).string()}).exit_code, 0);
  // A worker's first pass may still run when its first answer comes (on a loaded machine it does):
  // what counts is that it settles at "ready".
  for (const char* name : {"alpha", "beta"}) {
    std::string status;
    for (int i = 0; i < 600 && status != "ready"; ++i) {
      status = query(name, {"status"}).value("status", "");
      if (status != "ready") ::usleep(100'000);
    }
    EXPECT_EQ(status, "ready") << name;
  }
  const Json first = daemon_status();
  EXPECT_EQ(first["worker_count"], 2);

  ASSERT_TRUE(first.contains("pid"));
  const pid_t pid = first["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The killed daemon's socket and lock are left behind; the next call must start a new daemon anyway.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) ::usleep(10'000);
  EXPECT_EQ(query("beta", {"search", "--query", "helper"})["symbols"][0]["fqn"], "pkg.core.helper");
  const Json second = daemon_status();
  EXPECT_NE(second["pid"], first["pid"]);
  EXPECT_EQ(second["worker_count"], 1);
}

// What keeps the service from ever starting, `query` says on standard error with the path in the
// way, at once: a file planted at the daemon's or at the worker's socket path, or a directory that is
// no repository.
TEST_F(QueryCommandTest, WhatKeepsTheServiceFromStartingIsSaidWithItsPath) {
  // This process derives the test's own socket paths, as the query does.
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
  for (const auto& [name, value] : private_env())
    env.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
  const fs::path alpha = fs::canonical(dir_ / "alpha");
  const fs::path plain = fs::canonical(dir_.path()) / "plain";
  fs::create_directories(plain);
  struct Case {
    std::string name;
    std::string planted_at;  // empty: nothing planted
    bool give_away;
    fs::path repo;
    std::string failure_start;
  };
  const std::string daemon_path = transport::get_daemon_socket_path();
  std::vector<Case> cases = {
      {"a file at the daemon's socket path", daemon_path, true, alpha, "Failed to start daemon: "},
      {"a file of this user's there", daemon_path, false, alpha, "Failed to start daemon: "},
      {"a file at the worker's socket path", transport::get_socket_path(alpha), true, alpha,
       "Failed to start worker: "},
      {"no repository", "", false, plain, "Failed to start worker: "},
  };
  // A lock file of this user's is what a start makes there: only another user's blocks it.
  if (::geteuid() == 0) {
    cases.insert(cases.begin(), {"a file at the lock beside the daemon's socket path", daemon_path + ".lock",
                                 true, alpha, "Failed to start daemon: "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::PlantedFile> planted;
    if (!c.planted_at.empty()) planted.emplace(c.planted_at, c.give_away);
    const std::string cause = planted ? planted->cause() : "Path is not a git repository: " + plain.string();
    const auto ran = hm({"query", "--repo", c.repo.string(), "status"});
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    EXPECT_EQ(ran.out, "");
    // The cause is the last line said, whatever warnings came before it.
    EXPECT_TRUE(("\n" + ran.err).ends_with("\nError: " + c.failure_start + cause + "\n")) << ran.err;
  }
}

// Whether process `pid` has ended: gone, or a zombie not yet reaped by whoever adopted it.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.compare(close, 3, ") Z") == 0;
}

// A daemon told to stop while a worker's call waits on git exits while git is still held: the call is
// abandoned, not waited for, the daemon records that it stopped, and the index serves afterwards.
TEST_F(QueryCommandTest, AStoppingDaemonDoesNotWaitForAHeldCall) {
  const fs::path repo = fs::canonical(dir_ / "alpha");
  ASSERT_EQ(hm({"rebuild", "--repo", repo.string()}).exit_code, 0);
  test_support::HeldHistory history(dir_ / "held");
  auto env = private_env();
  // The shim starts the daemon, which inherits the stand-in git.
  env["PATH"] = history.path();
  test_support::LineChild shim({"shim", "--repo", repo.string()}, env);
  shim.send(test_support::initialize_lines());
  ASSERT_EQ(shim.read_message()["id"], 1);
  shim.send(test_support::tool_call_line(2, "git", Json{{"action", "hotspots"}, {"since", "5000d"}}));
  ASSERT_TRUE(history.wait_until_held());
  const Json running = daemon_status();
  ASSERT_TRUE(running.contains("pid")) << running;
  const pid_t daemon_pid = running["pid"].get<pid_t>();
  ASSERT_EQ(::kill(daemon_pid, SIGTERM), 0);
  // The bound only keeps a broken daemon from hanging the suite; the wait ends at the exit.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!process_ended(daemon_pid) && std::chrono::steady_clock::now() < guard) ::usleep(10'000);
  const bool ended = process_ended(daemon_pid);
  EXPECT_TRUE(history.held());
  history.release();
  ASSERT_TRUE(ended) << "the daemon did not exit while its worker's call was held";
  const Json state = utils::pyjson::loads(
      utils::process::run({"cat", (dir_ / "config" / "halvet-mordane" / "daemon.json").string()}).out);
  EXPECT_EQ(state["status"], "stopped") << state;

  EXPECT_EQ(query("alpha", {"search", "--query", "helper"})["symbols"][0]["fqn"], "pkg.core.helper");
}

// An agent's session through the shim survives a restart of the repository's worker: the shim
// reconnects, and a request caught by the restart is answered with "retry" rather than lost.
TEST_F(QueryCommandTest, AShimReconnectsWhenTheWorkerRestarts) {
  const fs::path repo = fs::canonical(dir_ / "alpha");
  ASSERT_EQ(hm({"rebuild", "--repo", repo.string()}).exit_code, 0);
  test_support::LineChild shim({"shim", "--repo", repo.string()}, private_env());
  shim.send(test_support::initialize_lines());
  ASSERT_EQ(shim.read_message()["id"], 1);
  const Json before = shim.call(2, "search", Json{{"query", "helper"}});
  ASSERT_EQ(before["result"]["isError"], false) << before;
  const pid_t daemon_pid = daemon_status()["pid"].get<pid_t>();

  // This process asks the test's own daemon, as the shim does.
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
  for (const auto& [name, value] : private_env())
    env.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
  utils::aio::Loop loop;
  const Json worker = Json{{"repo_path", repo.string()}};
  const Json first = loop.run_until_complete(daemon::send_control_request("worker.status", worker));
  ASSERT_EQ(first["result"]["status"], "running") << first;
  const Json restarted = loop.run_until_complete(
      daemon::send_control_request("worker.restart", Json{{"repo_path", repo.string()}, {"delay_s", 0}}));
  ASSERT_EQ(restarted["result"]["status"], "restart_scheduled") << restarted;
  // Started at a later time: the restart has happened (bounded, not timed).
  Json now;
  for (int i = 0; i < 500; ++i) {
    now = loop.run_until_complete(daemon::send_control_request("worker.status", worker));
    if (now["result"]["status"] == "running" && now["result"]["started_at"] != first["result"]["started_at"])
      break;
    ::usleep(20'000);
  }
  ASSERT_NE(now["result"]["started_at"], first["result"]["started_at"]) << now;

  int id = 3;
  Json after;
  for (int attempt = 0; attempt < 20; ++attempt, ++id) {
    after = shim.call(id, "search", Json{{"query", "helper"}});
    if (!after.contains("error")) break;
    EXPECT_EQ(after["error"]["code"], -32603) << after;
    EXPECT_EQ(after["error"]["message"], "worker restarted; retry") << after;
  }
  ASSERT_TRUE(after.contains("result")) << after;
  EXPECT_EQ(after["result"]["isError"], false) << after;
  EXPECT_EQ(daemon_status()["pid"], daemon_pid);
  shim.close_input();
  const int status = shim.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A worker that stops answering (here: its daemon is frozen) is a lost link once the keepalive
// time-out passes: the request in flight gets "retry", and the shim reconnects once the worker is back.
TEST_F(QueryCommandTest, AShimReconnectsAfterItsWorkerStoppedAnswering) {
  const fs::path repo = fs::canonical(dir_ / "alpha");
  ASSERT_EQ(hm({"rebuild", "--repo", repo.string()}).exit_code, 0);
  auto env = private_env();
  env["HALVET_SHIM_SETTINGS"] =
      R"({"keepalive_interval": 0.5, "keepalive_timeout": 3.0, "reconnect_base_delay": 0.2,)"
      R"( "reconnect_max_delay": 0.5, "max_reconnect_attempts": 50})";
  test_support::LineChild shim({"shim", "--repo", repo.string()}, env);
  shim.send(test_support::initialize_lines());
  ASSERT_EQ(shim.read_message()["id"], 1);
  ASSERT_EQ(shim.call(2, "search", Json{{"query", "helper"}})["result"]["isError"], false);

  const pid_t daemon_pid = daemon_status()["pid"].get<pid_t>();
  ASSERT_EQ(::kill(daemon_pid, SIGSTOP), 0);
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{daemon_pid};
  // Answered by the shim itself once the keepalive gives up on the frozen worker.
  const Json caught = shim.call(3, "search", Json{{"query", "helper"}});
  EXPECT_EQ(caught["error"]["code"], -32603) << caught;
  EXPECT_EQ(caught["error"]["message"], "worker restarted; retry") << caught;
  ::kill(daemon_pid, SIGCONT);

  Json after;
  for (int id = 4; id < 40; ++id) {
    after = shim.call(id, "search", Json{{"query", "helper"}});
    if (!after.contains("error")) break;
  }
  ASSERT_TRUE(after.contains("result")) << after;
  EXPECT_EQ(after["result"]["isError"], false) << after;
  shim.close_input();
  const int status = shim.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace halvet_mordane::cli
