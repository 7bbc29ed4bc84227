/*
 * Checks a watcher that probes a parent process by its id and calls back once that process is
 * gone. The tests use real processes: a child already reaped stands for a dead parent, a sleeping
 * child or the test itself for a live one. Coroutine scenarios run on a fresh single-threaded loop
 * through run_on_loop, and what the watcher did is then read from callback counts, task handles
 * and captured log records. The closing pair of tests spans three processes, where the test
 * program runs itself again under a shell, kills the shell and follows the grandchild's output
 * through a pipe.
 */
#include "halvet_mordane/monitors/hostguard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/utils/aio.h"
#include "support/log_capture.h"

extern char** environ;

using halvet_mordane::monitors::ParentProcessWatcher;
using halvet_mordane::monitors::watch_parent_process;
using namespace std::chrono_literals;
namespace aio = halvet_mordane::utils::aio;

namespace {

constexpr double kLongInterval = 3600.0;  // a sleeping watcher never wakes by itself in a test

// The arguments are taken by value because argv holds pointers into them, which must stay valid
// and writable during the spawn. The caller owns the returned child and has to reap it. A program
// that cannot be started raises an exception.
pid_t spawn_child(std::vector<std::string> args, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made in the child does not carry close-on-exec, so a pipe opened with O_CLOEXEC
  // lives on there only as standard output. With the default of -1 the child shares the test's own
  // output.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// The wait is as necessary as the kill: until it is reaped, a dead child keeps its id as a zombie,
// and signal 0 to that id still succeeds.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

// The id of a process that existed and has been reaped.
pid_t gone_pid() {
  const pid_t pid = spawn_child({"true"});
  int status;
  ::waitpid(pid, &status, 0);
  // The id is free from here on, so callers rely on it not being given to a new process before
  // they probe it.
  return pid;
}

// A live child of ours, killed and reaped when the object goes.
class Sleeper {
 public:
  Sleeper() : pid_(spawn_child({"sleep", "600"})) {}
  ~Sleeper() {
    if (!reaped_) kill_and_reap(pid_);
  }
  pid_t pid() const { return pid_; }
  void end() {
    kill_and_reap(pid_);
    // Stops the destructor from signalling the id a second time, when it might already belong to
    // another process.
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Handles are copies, so identity is decided by the core they refer to and not by the handle
// objects.
bool same_task(const aio::AnyTask& a, const aio::AnyTask& b) {
  return a.core() == b.core();
}

// Lets every ready coroutine run a few turns, so that a new task has made its first probe and is
// asleep or done.
asio::awaitable<void> settle() {
  const auto executor = co_await asio::this_coro::executor;
  // Each post puts this coroutine behind the handlers already queued, so one round gives ready
  // coroutines one turn. Several rounds cover a task that needs more than one turn to reach its
  // sleep.
  for (int i = 0; i < 4; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// Runs `scenario` on a fresh loop until it ends; tasks still asleep then are dropped with the loop.
// The cap only turns a hang into a failure.
template <typename F>
void run_on_loop(F scenario) {
  // The scenario's closure is a parameter and so outlives this loop. Coroutine frames destroyed
  // with the loop can therefore still refer to its captures.
  asio::io_context context;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(context, scenario(), [&](std::exception_ptr error) {
    finished = true;
    failure = error;
    // Without this, a watcher sleeping for 3600 seconds would keep the loop busy until the
    // 120-second cap, although the scenario had ended.
    context.stop();
  });
  context.run_for(120s);
  EXPECT_TRUE(finished) << "the scenario did not end";
  // Rethrown only after the loop has returned, so an exception from a scenario fails the test that
  // started it.
  if (failure) std::rethrow_exception(failure);
}

using Log = halvet_mordane::test_support::LogCapture;
using Level = halvet_mordane::journalkit::Level;
constexpr const char* kLogger = "halvet_mordane.monitors.hostguard";

std::string started_line(pid_t pid) {
  return "Started watching parent process " + std::to_string(pid);
}
std::string exited_line(pid_t pid) {
  return "Parent process " + std::to_string(pid) + " has exited";
}
const std::string kStoppedLine = "Stopped watching parent process";

// The messages of the records, one per line, for failure output.
std::string dump(const Log& log) {
  std::string out;
  for (const auto& entry : log.entries()) out += entry.message + "\n";
  return out;
}

}  // namespace

TEST(HostguardProbe, LiveGoneAndOtherUsersProcesses) {
  EXPECT_TRUE(ParentProcessWatcher::_check_process_unix(::getpid()));
  EXPECT_FALSE(ParentProcessWatcher::_check_process_unix(gone_pid()));
  EXPECT_TRUE(ParentProcessWatcher(::getpid()).is_parent_alive());
  EXPECT_FALSE(ParentProcessWatcher(gone_pid()).is_parent_alive());
}

TEST(HostguardProbe, PermissionDeniedCountsAsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Read before the fork, since in the child getpid would name the child itself.
  const pid_t owner = ::getpid();
  const pid_t gone = gone_pid();
  const pid_t child = ::fork();
  if (child == 0) {
    // As another user, signalling our root-owned parent is refused; a missing process stays missing.
    if (::setuid(65534) != 0) ::_exit(3);
    // Confirms that the refusal really happens before the probe is judged. The exit codes keep the
    // cases apart: 3 for a failed change of user, 4 for no refusal, 1 for a wrong probe result and
    // 0 for success.
    if (::kill(owner, 0) == 0 || errno != EPERM) ::_exit(4);
    const bool alive = ParentProcessWatcher::_check_process_unix(owner);
    const bool gone_alive = ParentProcessWatcher::_check_process_unix(gone);
    ::_exit(alive && !gone_alive ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Hostguard, ConstructionDoesNothing) {
  // The capture begins before the watcher is built, so a record written by the constructor would
  // show up.
  const Log log(kLogger);
  const ParentProcessWatcher watcher(
      gone_pid(), [] { FAIL() << "on_exit called"; }, 2.5);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_FALSE(watcher.running());
  EXPECT_FALSE(watcher.task().has_value());
  EXPECT_EQ(watcher.check_interval(), 2.5);
  EXPECT_EQ(ParentProcessWatcher(7).check_interval(), 1.0);
}

TEST(Hostguard, ParentAlreadyGoneFiresOnFirstRun) {
  const pid_t parent = gone_pid();
  int calls = 0;
  // The interval of 3600 seconds is far beyond the loop's 120-second cap, so a call counted here
  // can only come from the first probe.
  ParentProcessWatcher watcher(
      parent, [&calls] { ++calls; }, kLongInterval);
  const Log log(kLogger);
  run_on_loop([&]() -> asio::awaitable<void> {
    co_await watcher.start();
    EXPECT_EQ(calls, 0) << "start returns before the first probe";
    co_await watcher.task()->wait_done();
    EXPECT_EQ(calls, 1);
    // Starting again without stop does nothing: the watch has ended, the watcher still counts as
    // running.
    co_await watcher.start();
    co_await settle();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(watcher.running());
  // The whole list is compared, which also proves that the second start logged nothing.
  const std::vector<Log::Entry> expected = {{Level::info, started_line(parent)},
                                            {Level::info, exited_line(parent)}};
  EXPECT_EQ(log.entries(), expected);
}

TEST(Hostguard, WithoutOnExitOnlyLogs) {
  const pid_t parent = gone_pid();
  ParentProcessWatcher watcher(parent);
  const Log log(kLogger);
  run_on_loop([&]() -> asio::awaitable<void> {
    co_await watcher.start();
    co_await watcher.task()->wait_done();
  });
  EXPECT_TRUE(watcher.task()->done());
  EXPECT_EQ(log.count(exited_line(parent)), 1) << dump(log);
}

TEST(Hostguard, StartTwiceMakesOneTask) {
  Sleeper parent;
  ParentProcessWatcher watcher(parent.pid(), {}, kLongInterval);
  const Log log(kLogger);
  run_on_loop([&]() -> asio::awaitable<void> {
    co_await watcher.start();
    // A copy of the handle, so the comparison below still refers to the first task if the watcher
    // were to replace its own.
    const auto first = *watcher.task();
    co_await watcher.start();
    EXPECT_TRUE(same_task(*watcher.task(), first));
    co_await watcher.stop();
  });
  EXPECT_EQ(log.count(started_line(parent.pid())), 1) << dump(log);
}

TEST(Hostguard, StopWithoutStartStillLogs) {
  ParentProcessWatcher watcher(::getpid());
  const Log log(kLogger);
  run_on_loop([&]() -> asio::awaitable<void> { co_await watcher.stop(); });
  EXPECT_EQ(log.count(kStoppedLine), 1) << dump(log);
  EXPECT_FALSE(watcher.running());
  EXPECT_FALSE(watcher.task().has_value());
}

TEST(Hostguard, StopWhileAsleepEndsTheTaskQuietly) {
  Sleeper parent;
  int calls = 0;
  ParentProcessWatcher watcher(
      parent.pid(), [&calls] { ++calls; }, kLongInterval);
  // Kept outside the scenario because stop clears the watcher's own handle, and the task's final
  // state is examined after the loop has ended.
  std::optional<aio::Task<void>> task;
  const Log log(kLogger);
  run_on_loop([&]() -> asio::awaitable<void> {
    co_await watcher.start();
    // Lets the watch reach its sleep first, so that stop interrupts a sleeping task and not one
    // that has yet to run.
    co_await settle();
    task = watcher.task();
    EXPECT_FALSE(task->done()) << "the watch is asleep";
    co_await watcher.stop();
  });
  EXPECT_TRUE(task->done());
  EXPECT_FALSE(task->cancelled()) << "the task caught the cancellation and ended";
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(watcher.running());
  EXPECT_FALSE(watcher.task().has_value());
  EXPECT_EQ(log.count(kStoppedLine), 1) << dump(log);
}

TEST(Hostguard, CancelFromOutsideEndsQuietlyAndLeavesItRunning) {
  Sleeper parent;
  int calls = 0;
  ParentProcessWatcher watcher(
      parent.pid(), [&calls] { ++calls; }, kLongInterval);
  run_on_loop([&]() -> asio::awaitable<void> {
    co_await watcher.start();
    co_await settle();
    const auto task = *watcher.task();
    // Cancels through the task handle, so the watcher is not told. It goes on counting as running
    // and keeps the ended task, which is why the start below makes no new one.
    task.cancel();
    co_await task.wait_done();
    EXPECT_FALSE(task.cancelled());
    co_await watcher.start();
    EXPECT_TRUE(same_task(*watcher.task(), task)) << "an ended watch is not restarted without stop";
    co_await watcher.stop();
  });
  EXPECT_EQ(calls, 0);
}

TEST(Hostguard, StopAfterParentExitClearsTheTask) {
  const pid_t parent = gone_pid();
  int calls = 0;
  ParentProcessWatcher watcher(
      parent, [&calls] { ++calls; }, kLongInterval);
  const Log log(kLogger);
  run_on_loop([&]() -> asio::awaitable<void> {
    co_await watcher.start();
    co_await watcher.task()->wait_done();
    co_await watcher.stop();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(watcher.task().has_value());
  EXPECT_EQ(log.count(kStoppedLine), 1) << dump(log);
}

// An exception from the callback stays in the task until stop raises it. By then the watcher no
// longer counts as running, but it still holds the failed task and has not logged the stop line.
// The next start replaces that task, which gives two calls and two start lines in total.
TEST(Hostguard, FailureOfOnExitComesOutOfStopAndAllowsARestart) {
  const pid_t parent = gone_pid();
  int calls = 0;
  ParentProcessWatcher watcher(
      parent,
      [&calls] {
        ++calls;
        throw std::runtime_error("shutdown failed");
      },
      kLongInterval);
  const Log log(kLogger);
  run_on_loop([&]() -> asio::awaitable<void> {
    co_await watcher.start();
    const auto first = *watcher.task();
    // Waits for the end without raising the task's failure; a throw here would leave the scenario
    // before stop is tested.
    co_await watcher.task()->wait_done();
    bool raised = false;
    try {
      co_await watcher.stop();
    } catch (const std::runtime_error& e) {
      raised = std::string(e.what()) == "shutdown failed";
    }
    EXPECT_TRUE(raised);
    EXPECT_FALSE(watcher.running());
    // The fatal gtest assertions use a plain return, which a coroutine does not allow, so the
    // failure is recorded and the coroutine left by hand.
    if (!watcher.task().has_value()) {
      ADD_FAILURE() << "the failed task is kept";
      co_return;
    }
    EXPECT_TRUE(same_task(*watcher.task(), first));

    co_await watcher.start();
    EXPECT_FALSE(same_task(*watcher.task(), first));
    co_await watcher.task()->wait_done();
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.count(kStoppedLine), 0) << dump(log);
  EXPECT_EQ(log.count(started_line(parent)), 2) << dump(log);
}

TEST(Hostguard, WaitForParentExit) {
  Sleeper parent;
  ParentProcessWatcher idle(::getpid(), {}, kLongInterval);
  // The parent is alive at the first probe, so a later one must notice its death; a hundredth of a
  // second keeps that wait short.
  ParentProcessWatcher watcher(parent.pid(), {}, 0.01);
  run_on_loop([&]() -> asio::awaitable<void> {
    // Not running: returns at once although the process lives (the guard would fail a wait).
    co_await idle.wait_for_parent_exit();

    co_await watcher.start();
    // A named coroutine lambda: its captures must outlive the task.
    const auto end_parent = [&parent]() -> asio::awaitable<void> {
      // Gives the wait below time to begin while the parent is still alive.
      co_await settle();
      parent.end();
    };
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, end_parent(), asio::detached);
    co_await watcher.wait_for_parent_exit();
    EXPECT_FALSE(watcher.is_parent_alive());
    co_await watcher.stop();

    // Stopped: returns at once.
    ParentProcessWatcher stopped(::getpid(), {}, kLongInterval);
    co_await stopped.start();
    co_await stopped.stop();
    co_await stopped.wait_for_parent_exit();
  });
}

TEST(Hostguard, WatchParentProcessReturnsAStartedWatcher) {
  const pid_t parent = gone_pid();
  int calls = 0;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto watcher = co_await watch_parent_process(
        parent, [&calls] { ++calls; }, kLongInterval);
    EXPECT_TRUE(watcher->running());
    EXPECT_EQ(watcher->parent_pid(), parent);
    if (!watcher->task().has_value()) {
      ADD_FAILURE() << "no watch task";
      co_return;
    }
    co_await watcher->task()->wait_done();
    co_await watcher->stop();
  });
  EXPECT_EQ(calls, 1);
}

// The process side of the test below: run as a grandchild of the test, it watches its parent and
// reports through standard output.
TEST(HostguardChildMode, WatchParent) {
  // An ordinary run of the whole program skips this test, as it would otherwise wait for the death
  // of whatever launched it.
  if (std::getenv("HM_HOSTGUARD_CHILD") == nullptr) GTEST_SKIP() << "runs only as the watched grandchild";
  asio::io_context context;
  // Declared outside the coroutine, so the watcher survives when watch() returns, and after the
  // context, so it is destroyed before it.
  std::unique_ptr<halvet_mordane::monitors::ParentProcessWatcher> watcher;
  const auto watch = [&]() -> asio::awaitable<void> {
    watcher = co_await watch_parent_process(
        ::getppid(),
        [&context] {
          std::printf("\nparent gone\n");
          // Standard output is a pipe here and therefore fully buffered; without the flush the
          // reader would not see the line in time.
          std::fflush(stdout);
          // Ends run() below, so the test finishes and gtest prints the summary that the outer
          // test looks for.
          context.stop();
        },
        0.02);
    std::printf("\nwatching %d\n", watcher->parent_pid());
    std::fflush(stdout);
  };
  asio::co_spawn(context, watch(), asio::detached);
  context.run();
}

TEST(Hostguard, GrandchildEndsWhenItsParentIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Resolved to a real path here, because /proc/self/exe read by the shell would name the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv("HM_HOSTGUARD_CHILD", "1", 1);
  // The shell is the child; it starts the test program as its own child and waits.
  const pid_t shell =
      spawn_child({"sh", "-c", "\"$0\" --gtest_filter=HostguardChildMode.WatchParent & wait", self}, fds[1]);
  ::unsetenv("HM_HOSTGUARD_CHILD");
  ::close(fds[1]);

  std::string output;
  const auto read_until = [&](const std::string& marker) {
    // Silence costs 100 ms a round, so 600 rounds give up after about 60 seconds. The output
    // accumulates across calls, so a marker split between two reads is found, and one that has
    // already arrived needs no further reading.
    for (int rounds = 0; rounds < 600 && output.find(marker) == std::string::npos; ++rounds) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      // Zero means that the last writer has closed the pipe, so nothing more can come.
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return output.find(marker) != std::string::npos;
  };

  // The shell's id in the marker proves that the grandchild watches the shell and not some other
  // process.
  const bool watching = read_until("\nwatching " + std::to_string(shell) + "\n");
  EXPECT_TRUE(watching) << output;
  EXPECT_EQ(output.find("parent gone"), std::string::npos);
  // Only the shell is killed. The grandchild gets a new parent but goes on probing the id it read
  // at its start, which disappears once the shell is reaped here.
  kill_and_reap(shell);
  if (watching) {
    EXPECT_TRUE(read_until("\nparent gone\n")) << output;
  }
  // The summary shows that the grandchild left its loop and finished normally, beyond merely
  // having run its callback.
  EXPECT_TRUE(read_until("[  PASSED  ] 1 test")) << output;
  ::close(fds[0]);
}
