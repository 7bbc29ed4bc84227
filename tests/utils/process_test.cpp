#include "halvet_mordane/utils/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace hm = halvet_mordane;
namespace process = halvet_mordane::utils::process;
using hm::test_support::read_file;
using hm::test_support::ScopedEnv;
using hm::test_support::TempDir;
using hm::test_support::write_file;
using namespace std::chrono_literals;

namespace {

void make_executable(const std::filesystem::path& path, bool executable = true) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// "Gone" is absent or a zombie that is not ours to reap.
bool process_running(pid_t pid) {
  std::error_code ec;
  const auto stat_path = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
  if (!std::filesystem::exists(stat_path, ec)) return false;
  std::string stat;
  try {
    stat = read_file(stat_path);
  } catch (const std::exception&) {
    return false;
  }
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Reads everything a daemon writes into a FIFO, up to its end. The generous limit only keeps a
// broken spawn from hanging the test run.
std::string read_fifo(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "open failed";
  std::string data;
  bool writer_seen = false;
  for (int rounds = 0; rounds < 600; ++rounds) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
      writer_seen = true;
    } else if (n == 0 && writer_seen) {
      break;
    } else if (n == 0) {
      ::usleep(10000);  // no writer has opened the FIFO yet
    }
  }
  ::close(fd);
  return data;
}

bool has_no_children() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

TEST(ProcessOptions, HiddenSetIsEmptyAndShared) {
  const auto& first = process::get_subprocess_hidden_kwargs();
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.size(), 0u);
  EXPECT_FALSE(first.new_session().has_value());
  EXPECT_EQ(&first, &process::get_subprocess_hidden_kwargs());
}

TEST(ProcessOptions, DaemonSetHoldsNewSessionAndIsShared) {
  const auto& first = process::get_daemon_spawn_kwargs();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(first.new_session(), std::optional<bool>(true));
  EXPECT_EQ(&first, &process::get_daemon_spawn_kwargs());
}

TEST(ProcessOptions, SharedSetsCannotBeChanged) {
  // The shared sets are handed out as const references to a type without mutators: a change does
  // not compile.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(process::get_subprocess_hidden_kwargs())>>);
  static_assert(std::is_const_v<std::remove_reference_t<decltype(process::get_daemon_spawn_kwargs())>>);
  static_assert(!std::is_assignable_v<decltype(process::get_daemon_spawn_kwargs()), process::OptionSet>);
  EXPECT_EQ(process::get_daemon_spawn_kwargs().new_session(), std::optional<bool>(true));
}

TEST(ConsoleScript, FollowsPathOrderAndSkipsNonExecutables) {
  TempDir tmp;
  const auto not_exec = tmp / "a";
  const auto exec1 = tmp / "b";
  const auto exec2 = tmp / "c";
  const auto as_dir = tmp / "d";
  make_executable(not_exec / "halvet-mordane", false);
  make_executable(exec1 / "halvet-mordane");
  make_executable(exec2 / "halvet-mordane");
  std::filesystem::create_directories(as_dir / "halvet-mordane");
  const auto empty = tmp / "e";
  std::filesystem::create_directories(empty);

  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {not_exec.string() + ":" + exec1.string(), (exec1 / "halvet-mordane").string()},
      {as_dir.string() + ":" + exec2.string(), (exec2 / "halvet-mordane").string()},
      {exec1.string() + ":" + exec2.string(), (exec1 / "halvet-mordane").string()},
      {exec2.string() + "/:" + exec1.string(), (exec2 / "halvet-mordane").string()},
      {empty.string() + ":" + not_exec.string() + ":" + as_dir.string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path.c_str());
    EXPECT_EQ(process::get_console_script_path(), c.expected) << "PATH=" << c.path;
  }
}

TEST(ConsoleScript, RelativeEntryGivesRelativeResult) {
  TempDir tmp;
  make_executable(tmp / "bin" / "halvet-mordane");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  {
    ScopedEnv path("PATH", "nowhere:bin");
    EXPECT_EQ(process::get_console_script_path(), std::optional<std::string>("bin/halvet-mordane"));
  }
  std::filesystem::current_path(old_cwd);
}

TEST(ConsoleScript, UnsetPathUsesDefaultSearchPath) {
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_FALSE(process::default_search_path().empty());
  EXPECT_EQ(process::get_console_script_path(),
            process::find_executable("halvet-mordane", process::default_search_path()));
}

TEST(ProcessRun, CapturesBothStreamsAndExitCode) {
  const auto result = process::run({"sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err");
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.timed_out);
}

TEST(ProcessRun, ArgumentsReachTheProgramUnchanged) {
  // No shell sits between us and the program: quotes, globs and separators stay as they are.
  const std::vector<std::string> args = {"printf", "%s|", "a b", "*", "$(id)", "; rm -rf /", ""};
  const auto result = process::run(args);
  EXPECT_EQ(result.out, "a b|*|$(id)|; rm -rf /||");
}

TEST(ProcessRun, StandardInputIsDevNullByDefault) {
  const auto result = process::run({"sh", "-c", "readlink /proc/$$/fd/0; cat"});
  EXPECT_EQ(result.out, "/dev/null\n");
  EXPECT_EQ(result.exit_code, 0);
}

TEST(ProcessRun, LargeInputAndOutputFlowWithoutDeadlock) {
  // Far more than a pipe buffer in and out of both streams at once.
  std::string input(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  process::RunOptions options;
  options.input = input;
  const auto result = process::run({"sh", "-c", "tee /dev/stderr"}, options);
  EXPECT_EQ(result.out.size(), input.size());
  EXPECT_EQ(result.out, input);
  EXPECT_EQ(result.err, input);
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotHurtUs) {
  process::RunOptions options;
  options.input = std::string(4 * 1024 * 1024, 'y');
  const auto result = process::run({"sh", "-c", "exec 0<&-; echo done"}, options);
  EXPECT_EQ(result.out, "done\n");
  EXPECT_EQ(result.exit_code, 0);
}

TEST(ProcessRun, WorkingDirectoryAndEnvironmentOverrides) {
  TempDir tmp;
  ScopedEnv keep("HM_PROCESS_TEST_KEEP", "kept");
  ScopedEnv drop("HM_PROCESS_TEST_DROP", "dropped");
  process::RunOptions options;
  options.cwd = tmp.path().string();
  options.env = {{"HM_PROCESS_TEST_NEW", "new value"}, {"HM_PROCESS_TEST_DROP", std::nullopt}};
  const auto result = process::run(
      {"sh", "-c", "pwd; echo \"$HM_PROCESS_TEST_KEEP/$HM_PROCESS_TEST_NEW/${HM_PROCESS_TEST_DROP-unset}\""},
      options);
  EXPECT_EQ(result.out, std::filesystem::canonical(tmp.path()).string() + "\nkept/new value/unset\n");
}

TEST(ProcessRun, PathOverrideDecidesTheLookup) {
  TempDir tmp;
  write_file(tmp / "bin" / "hm-only-here", "#!/bin/sh\necho found me\n");
  ::chmod((tmp / "bin" / "hm-only-here").c_str(), 0755);
  process::RunOptions options;
  options.env = {{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(process::run({"hm-only-here"}, options).out, "found me\n");
}

TEST(ProcessRun, SignalEndsAsNegativeCode) {
  const auto result = process::run({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(result.exit_code, -SIGTERM);
}

TEST(ProcessRun, MissingProgramIsANamedNotFoundError) {
  struct Case {
    std::vector<std::string> argv;
    std::string named;
  };
  for (const Case& c : std::vector<Case>{{{"hm-no-such-program-anywhere"}, "hm-no-such-program-anywhere"},
                                         {{"/nonexistent/dir/prog", "x"}, "/nonexistent/dir/prog"},
                                         {{""}, ""}}) {
    try {
      process::run(c.argv);
      ADD_FAILURE() << "no error for " << c.named;
    } catch (const hm::utils::OSError& e) {
      EXPECT_EQ(e.error_number(), ENOENT);
      EXPECT_EQ(e.path(), std::optional<std::string>(c.named));
    }
  }
  EXPECT_THROW(process::run({}), hm::utils::ValueError);
}

TEST(ProcessRun, BadWorkingDirectoryNamesTheDirectory) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  struct Case {
    std::string cwd;
    int error;
  };
  for (const Case& c :
       std::vector<Case>{{(tmp / "missing").string(), ENOENT}, {(tmp / "file").string(), ENOTDIR}}) {
    process::RunOptions options;
    options.cwd = c.cwd;
    try {
      process::run({"true"}, options);
      ADD_FAILURE() << "no error for " << c.cwd;
    } catch (const hm::utils::OSError& e) {
      EXPECT_EQ(e.error_number(), c.error);
      EXPECT_EQ(e.path(), std::optional<std::string>(c.cwd));
    }
  }
}

TEST(ProcessRun, NonExecutableProgramIsPermissionDenied) {
  TempDir tmp;
  write_file(tmp / "script", "#!/bin/sh\n");
  ::chmod((tmp / "script").c_str(), 0644);
  try {
    process::run({(tmp / "script").string()});
    ADD_FAILURE() << "no error";
  } catch (const hm::utils::OSError& e) {
    EXPECT_EQ(e.error_number(), EACCES);
  }
}

TEST(ProcessRun, TimeOutKillsTheWholeProcessGroup) {
  process::RunOptions options;
  options.timeout = 300ms;
  const auto result = process::run({"sh", "-c", "sleep 600 & echo $!; wait"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -SIGKILL);
  const pid_t grandchild = std::stoi(result.out);
  // The helper the child started is killed with it; as an orphan it is not ours to reap, so give
  // its new parent a moment (the check is that it is not left running, whoever reaps it).
  for (int i = 0; i < 500 && process_running(grandchild); ++i) ::usleep(10000);
  EXPECT_FALSE(process_running(grandchild));
  EXPECT_TRUE(has_no_children());
}

TEST(ProcessRun, ExitBeforeOutputEndsWaitsForTheStreams) {
  // The child is gone long before its helper closes the shared output; the output is complete.
  const auto result = process::run({"sh", "-c", "(sleep 0.2; echo late) & echo early"});
  EXPECT_EQ(result.out, "early\nlate\n");
  EXPECT_EQ(result.exit_code, 0);
}

TEST(ProcessRun, OurDescriptorsDoNotLeakIntoTheChild) {
  // A descriptor opened without close-on-exec, as libraries sometimes do.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const auto result = process::run({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaky);
  std::vector<std::string> fds;
  std::stringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaky)), 0) << result.out;
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "0"), 1);
}

TEST(ProcessRun, ManyThreadsAtOnceLeaveNoZombies) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 15;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        process::RunOptions options;
        options.input = tag;
        const auto result = process::run({"sh", "-c", "cat; echo \" $0\" >&2", tag}, options);
        if (result.out != tag || result.err != " " + tag + "\n" || result.exit_code != 0) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_TRUE(has_no_children());
}

TEST(ProcessRun, NewSessionOption) {
  process::RunOptions options;
  options.start_options = process::get_daemon_spawn_kwargs();
  const auto result = process::run({"sh", "-c", "ps -o sid= -p $$; echo $$"}, options);
  std::stringstream fields(result.out);
  pid_t sid = 0, pid = -1;
  fields >> sid >> pid;
  EXPECT_EQ(sid, pid);
}

TEST(SpawnDetached, StartsASessionLeaderThatIsNotOurChild) {
  TempDir tmp;
  const auto fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto log = tmp / "logs" / "daemon.log";
  std::filesystem::create_directories(log.parent_path());
  write_file(log, "earlier\n");
  process::DetachedOptions options;
  options.cwd = tmp.path().string();
  options.log_file = log.string();
  options.env = {{"HM_DAEMON_TAG", "tagged"}};
  const pid_t pid = process::spawn_detached({"sh", "-c",
                                             "echo out; echo err >&2; echo \"$$ $(ps -o sid= -p $$) "
                                             "$(readlink /proc/$$/fd/0) $(pwd) $HM_DAEMON_TAG\" > "
                                             "fifo"},
                                            options);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(has_no_children());

  std::stringstream report(read_fifo(fifo));
  pid_t reported_pid = 0, sid = 0;
  std::string stdin_target, cwd, tag;
  report >> reported_pid >> sid >> stdin_target >> cwd >> tag;
  EXPECT_EQ(reported_pid, pid);
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(cwd, std::filesystem::canonical(tmp.path()).string());
  EXPECT_EQ(tag, "tagged");
  EXPECT_EQ(read_file(log), "earlier\nout\nerr\n");
}

TEST(SpawnDetached, ALinkAtTheLogFileIsRefusedBeforeAnythingRuns) {
  TempDir tmp;
  write_file(tmp / "victim", "kept");
  std::filesystem::create_symlink(tmp / "victim", tmp / "daemon.log");
  process::DetachedOptions options;
  options.log_file = (tmp / "daemon.log").string();
  try {
    process::spawn_detached({"sh", "-c", "echo written"}, options);
    ADD_FAILURE() << "the link was opened";
  } catch (const hm::utils::OSError& e) {
    EXPECT_EQ(e.error_number(), ELOOP);
  }
  EXPECT_EQ(read_file(tmp / "victim"), "kept");
  EXPECT_TRUE(has_no_children());
}

// The daemon's output may quote what it serves: its log file is the owner's alone whatever the umask,
// a new one and one an older release left readable by others, whose lines are kept.
TEST(SpawnDetached, TheLogFileIsTheOwnersAloneWhateverTheUmask) {
  const hm::test_support::ScopedUmask umask(0);
  TempDir tmp;
  write_file(tmp / "older.log", "earlier\n");
  std::filesystem::permissions(tmp / "older.log", std::filesystem::perms(0644));
  for (const char* name : {"new.log", "older.log"}) {
    process::DetachedOptions options;
    options.log_file = (tmp / name).string();
    ASSERT_GT(process::spawn_detached({"true"}, options), 0);
    EXPECT_EQ(hm::test_support::mode_of((tmp / name).c_str()), 0600) << name;
  }
  EXPECT_EQ(read_file(tmp / "older.log"), "earlier\n");
}

TEST(SpawnDetached, FailuresAreReportedBeforeReturning) {
  TempDir tmp;
  write_file(tmp / "not-exec", "#!/bin/sh\n");
  ::chmod((tmp / "not-exec").c_str(), 0644);
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    int error;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"hm-no-such-daemon"}, std::nullopt, ENOENT, "hm-no-such-daemon"},
      {{(tmp / "not-exec").string()}, std::nullopt, EACCES, (tmp / "not-exec").string()},
      {{"true"}, (tmp / "missing").string(), ENOENT, (tmp / "missing").string()},
  };
  for (const auto& c : cases) {
    process::DetachedOptions options;
    options.cwd = c.cwd;
    try {
      process::spawn_detached(c.argv, options);
      ADD_FAILURE() << "no error for " << c.named;
    } catch (const hm::utils::OSError& e) {
      EXPECT_EQ(e.error_number(), c.error) << c.named;
      EXPECT_EQ(e.path(), std::optional<std::string>(c.named));
    }
  }
  EXPECT_TRUE(has_no_children());
}
