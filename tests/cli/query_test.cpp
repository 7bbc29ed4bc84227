// `halvet-mordane query` as real processes: each call makes sure of the per-user daemon and the
// repository's worker as the shim does, and prints the tool's answer; the daemon stays for the next call.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "nlohmann/json.hpp"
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
  utils::process::RunResult hm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.cwd = dir_.path().string();
    options.timeout = std::chrono::milliseconds(120'000);
    options.env = {{"USER", "hmquery" + std::to_string(::getpid())},
                   {"HOME", (dir_ / "home").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"XDG_STATE_HOME", (dir_ / "state").string()}};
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
  // A tool's error answer is printed and exits 1.
  const Json wiki = query("alpha", {"wiki", "--action", "status"}, 1);
  EXPECT_TRUE(wiki.contains("error")) << wiki;
  EXPECT_EQ(daemon_status()["worker_count"], 1);
}

// Two repositories get a worker each from one daemon; a daemon killed outright is replaced by the
// next call.
TEST_F(QueryCommandTest, TwoRepositoriesShareOneDaemonThatIsReplacedAfterAKill) {
  for (const char* name : {"alpha", "beta"})
    ASSERT_EQ(hm({"rebuild", "--repo", (dir_ / name).string()}).exit_code, 0);
  EXPECT_EQ(query("alpha", {"status"})["status"], "ready");
  EXPECT_EQ(query("beta", {"status"})["status"], "ready");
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

}  // namespace
}  // namespace halvet_mordane::cli
