#include "halvet_mordane/monitors/hostguard.h"

#include <signal.h>

#include <cerrno>
#include <chrono>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::monitors {

namespace aio = utils::aio;

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.monitors.hostguard");
  return log;
}

// The watch interval as the loop's clock counts it.
aio::Clock::duration interval(double seconds) {
  return utils::to_duration<aio::Clock::duration>(seconds);
}

}  // namespace

ParentProcessWatcher::ParentProcessWatcher(int parent_pid, std::function<void()> on_exit,
                                           double check_interval)
    : parent_pid_(parent_pid), on_exit_(std::move(on_exit)), check_interval_(check_interval) {}

// A task still running refers to this watcher; cancelling it here ends it at its sleep, from where
// it returns without touching the watcher again.
ParentProcessWatcher::~ParentProcessWatcher() {
  if (_task) _task->cancel();
}

bool ParentProcessWatcher::_check_process_unix(int pid) {
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

bool ParentProcessWatcher::is_parent_alive() const {
  return _check_process_unix(parent_pid_);
}

asio::awaitable<void> ParentProcessWatcher::start() {
  if (_running) co_return;
  _running = true;
  // The task begins on a later turn of the loop, so that start returns before the first probe.
  const auto executor = co_await asio::this_coro::executor;
  _task = aio::spawn(executor, _watch_loop());
  logger().info("Started watching parent process %d", parent_pid_);
}

asio::awaitable<void> ParentProcessWatcher::_watch_loop() {
  while (_running) {
    if (!is_parent_alive()) {
      logger().info("Parent process %d has exited", parent_pid_);
      if (on_exit_) on_exit_();
      co_return;
    }
    try {
      co_await aio::sleep(interval(check_interval_));
    } catch (const std::system_error& e) {
      // Cancelled while asleep (by stop, or by the loop shutting down): end quietly.
      if (aio::is_cancellation(e)) co_return;
      throw;
    }
  }
}

asio::awaitable<void> ParentProcessWatcher::stop() {
  _running = false;
  if (_task) {
    _task->cancel();
    try {
      co_await _task->wait_done();
    } catch (const std::system_error& e) {
      if (!aio::is_cancellation(e)) throw;
    }
    // A failure of the ended task (raised by on_exit) comes out here and the task is kept.
    if (_task->done() && !_task->cancelled()) _task->result();
    _task.reset();
  }
  logger().info("Stopped watching parent process");
}

asio::awaitable<void> ParentProcessWatcher::wait_for_parent_exit() {
  while (_running && is_parent_alive()) co_await aio::sleep(interval(check_interval_));
}

asio::awaitable<std::unique_ptr<ParentProcessWatcher>> watch_parent_process(int parent_pid,
                                                                            std::function<void()> on_exit,
                                                                            double check_interval) {
  auto watcher = std::make_unique<ParentProcessWatcher>(parent_pid, std::move(on_exit), check_interval);
  co_await watcher->start();
  co_return watcher;
}

}  // namespace halvet_mordane::monitors
