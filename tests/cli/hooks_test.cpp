// The silent `hooks` command as an agent's stale hook runs it: a real process in a real repository,
// its standard input an open pipe that nobody writes to, its output watched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/spawned_program.h"
#include "support/temp_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads both pipes to their end; a child that waits forever (on its input, say) ends the wait after
// a minute, which only bounds a hang.
void drain(int out_fd, int err_fd, Outcome& outcome) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(fds, 2, 60'000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
}

// Runs the program in `cwd` with HOME at `home`. Its standard input stays open, unwritten, until it has
// exited: a command that read it would never finish. With `file_size_limit` the child may write no
// file larger than that.
Outcome run_hook(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& home,
                 std::optional<rlim_t> file_size_limit = std::nullopt) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  test_support::SpawnRequest request;
  request.argv = {HM_BINARY_PATH};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env["HOME"] = home.string();
  request.descriptors = {{in[0], 0}, {out[1], 1}, {err[1], 2}};
  request.cwd = cwd;

  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  if (file_size_limit) {
    // Inherited by the child; an ignored SIGXFSZ stays ignored across exec, so writes fail with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    tiny.rlim_cur = *file_size_limit;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  pid_t pid = -1;
  int spawned = 0;
  try {
    pid = test_support::spawn_program(request);
  } catch (const std::runtime_error&) {
    spawned = -1;
  }
  if (file_size_limit) {
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, SIG_DFL);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  EXPECT_EQ(spawned, 0);
  if (spawned == 0) {
    drain(out[0], err[0], outcome);
    ::kill(pid, SIGKILL);  // a no-op for a child that finished; ends one that hung
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  return outcome;
}

Json hook(const std::string& command) {
  return Json{{"type", "command"}, {"command", command}};
}

Json settings_with_our_hooks() {
  return Json{
      {"permissions", Json{{"allow", Json::array({"Bash(make)"})}}},
      {"hooks",
       Json{{"SessionStart",
             Json::array({Json{{"hooks", Json::array({hook("halvet-mordane hooks session-start "
                                                           "--agent=claude")})}}})},
            {"PreToolUse", Json::array({Json{{"matcher", "Read"},
                                             {"hooks", Json::array({hook("halvet-mordane hooks pre-read"),
                                                                    hook("my-audit")})}}})}}}};
}

const Json kPruned{
    {"permissions", Json{{"allow", Json::array({"Bash(make)"})}}},
    {"hooks", Json{{"PreToolUse",
                    Json::array({Json{{"matcher", "Read"}, {"hooks", Json::array({hook("my-audit")})}}})}}}};

class HooksCommandTest : public ::testing::Test {
 protected:
  HooksCommandTest() {
    fs::create_directories(home());
    test_support::init_repo(repo());
    fs::create_directories(repo() / "src/deep");
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path repo() const { return dir_ / "repo"; }

  test_support::TempDir dir_;
};

TEST_F(HooksCommandTest, PrunesTheRepositoryAroundTheAgentSilently) {
  test_support::write_file(repo() / ".claude/settings.json", settings_with_our_hooks().dump(2));
  test_support::write_file(repo() / ".github/hooks/halvet-cache.json", "halvet-mordane hooks\n");
  // Whatever an old entry passes, help and version flags included, is accepted and ignored.
  const std::vector<std::vector<std::string>> invocations{
      {"hooks", "session-start", "--agent=claude"},
      {"hooks", "--help"},
      {"hooks", "--version", "-x", "--", "extra", "words"},
      {"hooks"},
  };
  for (const auto& args : invocations) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run_hook(args, repo() / "src/deep", home());
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_EQ(nlohmann::ordered_json::parse(test_support::read_file(repo() / ".claude/settings.json")),
            kPruned);
  EXPECT_FALSE(fs::exists(repo() / ".github/hooks"));
  // Nothing else appears: no index, no log beside the settings.
  EXPECT_FALSE(fs::exists(repo() / "memory"));
}

TEST_F(HooksCommandTest, OutsideARepositoryTheWorkingDirectoryIsCleaned) {
  const fs::path plain = dir_ / "plain";
  test_support::write_file(
      plain / ".cursor/hooks.json",
      Json{{"hooks", Json{{"stop", Json::array({hook("halvet-mordane hooks stop")})}}}}.dump());
  const Outcome outcome = run_hook({"hooks", "stop"}, plain, home());
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(test_support::read_file(plain / ".cursor/hooks.json"), "{}\n");
}

TEST_F(HooksCommandTest, AFailureGoesToStandardErrorAndStillExitsZero) {
  const std::string text = settings_with_our_hooks().dump();
  test_support::write_file(repo() / ".claude/settings.json", text);
  const Outcome outcome = run_hook({"hooks", "session-start"}, repo(), home(), 1);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(
      outcome.err.find("halvet-mordane: could not remove stale hook entries from .claude/settings.json ("),
      std::string::npos)
      << outcome.err;
  EXPECT_EQ(test_support::read_file(repo() / ".claude/settings.json"), text);
}

}  // namespace
}  // namespace halvet_mordane::cli
