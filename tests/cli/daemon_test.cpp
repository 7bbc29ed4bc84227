// `halvet-mordane daemon start | status | stop` as real processes: a detached daemon that the
// status and stop commands find through its control socket.

#include <gtest/gtest.h>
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

class DaemonCommandTest : public ::testing::Test {
 protected:
  // A user tag of its own keeps the daemon of this test apart from any real one.
  utils::process::RunResult hm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.timeout = std::chrono::milliseconds(120'000);
    options.env = {{"USER", "hmcli" + std::to_string(::getpid())},
                   {"HOME", (dir_ / "home").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"XDG_STATE_HOME", (dir_ / "state").string()}};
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

}  // namespace
}  // namespace halvet_mordane::cli
