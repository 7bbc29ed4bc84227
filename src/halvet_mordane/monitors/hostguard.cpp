#include "halvet_mordane/monitors/hostguard.h"

#include <signal.h>

#include <asio.hpp>
#include <cerrno>
#include <chrono>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::monitors {

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.monitors.hostguard");
  return log;
}

bool is_cancellation(const std::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

// Suspends for `seconds`; a cancellation raises std::system_error with operation_aborted.
asio::awaitable<void> sleep_for(double seconds) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::duration_cast<asio::steady_timer::duration>(
                                         std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// What a watch task shares with its handles: the cancellation signal bound to the coroutine, and
// its outcome once it has ended.
class WatchTask {
 public:
  explicit WatchTask(const asio::any_io_executor& executor)
      : finished(executor, asio::steady_timer::time_point::max()) {}

  void finish(std::exception_ptr error) {
    done = true;
    failure = error;
    finished.cancel();
  }

  asio::cancellation_signal cancel_signal;
  bool done = false;
  std::exception_ptr failure;
  // Never expires: waiters park on it and are woken by cancelling it when the task ends.
  asio::steady_timer finished;
};

bool WatchTaskHandle::done() const {
  return state_->done;
}

bool WatchTaskHandle::cancelled() const {
  return is_cancellation(state_->failure);
}

void WatchTaskHandle::cancel() const {
  if (!state_->done) state_->cancel_signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> WatchTaskHandle::wait_done() const {
  const auto state = state_;
  if (state->done) co_return;
  std::error_code ignored;
  co_await state->finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!state->done) throw std::system_error(asio::error::operation_aborted, "wait_done");
}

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
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<WatchTask>(executor);
  asio::co_spawn(executor, _watch_loop(),
                 asio::bind_cancellation_slot(state->cancel_signal.slot(),
                                              [state](std::exception_ptr error) { state->finish(error); }));
  _task = WatchTaskHandle(std::move(state));
  logger().info("Started watching parent process %d", parent_pid_);
}

asio::awaitable<void> ParentProcessWatcher::_watch_loop() {
  // The task begins on a later turn of the loop, so that start returns before the first probe.
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  while (_running) {
    if (!is_parent_alive()) {
      logger().info("Parent process %d has exited", parent_pid_);
      if (on_exit_) on_exit_();
      co_return;
    }
    try {
      co_await sleep_for(check_interval_);
    } catch (const std::system_error& e) {
      // Cancelled while asleep (by stop, or by the loop shutting down): end quietly.
      if (is_cancellation(e)) co_return;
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
      if (!is_cancellation(e)) throw;
    }
    if (_task->state_->failure && !_task->cancelled()) std::rethrow_exception(_task->state_->failure);
    _task.reset();
  }
  logger().info("Stopped watching parent process");
}

asio::awaitable<void> ParentProcessWatcher::wait_for_parent_exit() {
  while (_running && is_parent_alive()) co_await sleep_for(check_interval_);
}

asio::awaitable<std::unique_ptr<ParentProcessWatcher>> watch_parent_process(int parent_pid,
                                                                            std::function<void()> on_exit,
                                                                            double check_interval) {
  auto watcher = std::make_unique<ParentProcessWatcher>(parent_pid, std::move(on_exit), check_interval);
  co_await watcher->start();
  co_return watcher;
}

}  // namespace halvet_mordane::monitors
