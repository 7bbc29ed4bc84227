#include "halvet_mordane/utils/aio.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::utils::aio {

// ---------------------------------------------------------------------------------------------
// Errors

CancelledError::CancelledError() : CancelledError("the operation was cancelled") {}

CancelledError::CancelledError(const std::string& what)
    : std::system_error(asio::error::make_error_code(asio::error::operation_aborted), what) {}

TimeoutError::TimeoutError() : std::runtime_error("the operation timed out") {}

bool is_cancellation(const std::system_error& error) noexcept {
  return error.code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Suspension and cancellation

namespace {

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> detail::yield_now() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  // Posting cannot be interrupted, so a cancellation that arrived meanwhile is raised here.
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw CancelledError();
}

asio::awaitable<void> sleep(Clock::duration delay) {
  if (delay <= Clock::duration::zero()) {
    co_await detail::yield_now();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::operation_aborted) throw CancelledError();
  if (error) throw std::system_error(error, "sleep");
}

// ---------------------------------------------------------------------------------------------
// Waiters

namespace detail {

Waiter::Waiter(const Executor& executor) : timer(executor, Clock::time_point::max()) {}

Waiter::~Waiter() {
  if (queue != nullptr) queue->remove(*this);
}

void WaiterQueue::push_back(Waiter& waiter) noexcept {
  waiter.queue = this;
  waiter.prev = tail_;
  waiter.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
}

void WaiterQueue::remove(Waiter& waiter) noexcept {
  if (waiter.prev != nullptr) {
    waiter.prev->next = waiter.next;
  } else {
    head_ = waiter.next;
  }
  if (waiter.next != nullptr) {
    waiter.next->prev = waiter.prev;
  } else {
    tail_ = waiter.prev;
  }
  waiter.prev = waiter.next = nullptr;
  waiter.queue = nullptr;
}

bool WaiterQueue::wake_first() {
  Waiter* waiter = head_;
  if (waiter == nullptr) return false;
  remove(*waiter);
  waiter->woken = true;
  // The wait completes with operation_aborted; `woken` tells it apart from a cancellation. If
  // the waiter's wait has already completed (it was cancelled and has not resumed yet), this
  // does nothing and the waiter still finds itself woken.
  waiter->timer.cancel();
  return true;
}

void WaiterQueue::wake_all() {
  while (wake_first()) {
  }
}

asio::awaitable<void> park(Waiter& waiter) {
  std::error_code ignored;
  co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!waiter.woken) throw CancelledError();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Event

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
  if (state_->flag) return;
  state_->flag = true;
  state_->waiters.wake_all();
}

void Event::clear() noexcept {
  state_->flag = false;
}

bool Event::is_set() const noexcept {
  return state_->flag;
}

asio::awaitable<void> Event::wait() {
  std::shared_ptr<State> state = state_;
  if (state->flag) co_return;
  detail::Waiter waiter(co_await asio::this_coro::executor);
  state->waiters.push_back(waiter);
  co_await detail::park(waiter);
}

// ---------------------------------------------------------------------------------------------
// Lock

void Lock::State::release() {
  // Ownership passes straight to the first waiter, so `locked` stays set.
  if (!waiters.wake_first()) locked = false;
}

Lock::Guard::Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

Lock::Guard::Guard(Guard&& other) noexcept = default;

Lock::Guard& Lock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

Lock::Guard::~Guard() {
  unlock();
}

void Lock::Guard::unlock() noexcept {
  if (auto state = std::move(state_)) state->release();
}

Lock::Lock() : state_(std::make_shared<State>()) {}

bool Lock::locked() const noexcept {
  return state_->locked;
}

asio::awaitable<Lock::Guard> Lock::lock() {
  std::shared_ptr<State> state = state_;
  if (!state->locked) {
    state->locked = true;
    co_return Guard(state);
  }
  detail::Waiter waiter(co_await asio::this_coro::executor);
  state->waiters.push_back(waiter);
  // Passes the lock on if it was handed to this waiter but the frame is destroyed (the loop torn
  // down) before it could take it.
  struct PassOn {
    State& state;
    detail::Waiter& waiter;
    bool taken = false;
    ~PassOn() {
      if (waiter.woken && !taken) state.release();
    }
  } pass_on{*state, waiter};
  co_await detail::park(waiter);
  pass_on.taken = true;
  co_return Guard(state);
}

// ---------------------------------------------------------------------------------------------
// Tasks

namespace detail {

bool TaskCore::cancel() {
  if (done) return false;
  cancel_requested = true;
  signal.emit(asio::cancellation_type::terminal);
  return true;
}

void TaskCore::finish(std::exception_ptr failure) {
  if (failure && is_cancellation(failure)) {
    // A cancellation we asked for, or one the task let through from something it awaited, ends
    // the task as cancelled; operation_aborted from a closed socket without a request is an
    // ordinary failure.
    bool ours = cancel_requested;
    try {
      std::rethrow_exception(failure);
    } catch (const CancelledError&) {
      ours = true;
    } catch (...) {
    }
    cancelled = ours;
  }
  error = cancelled ? nullptr : failure;
  done = true;
  finished.set();
  Callbacks pending = std::move(callbacks);
  callbacks.clear();
  for (auto& callback : pending) callback();
}

void TaskCore::rethrow_failure() const {
  if (cancelled) throw CancelledError("the task was cancelled");
  if (error) std::rethrow_exception(error);
}

void TaskCore::check_done() const {
  if (!done) throw InvalidStateError("the task has not finished");
}

DoneWatch::DoneWatch(std::shared_ptr<TaskCore> core, std::function<void()> callback)
    : core_(std::move(core)) {
  entry_ = core_->callbacks.insert(core_->callbacks.end(), std::move(callback));
}

DoneWatch::DoneWatch(DoneWatch&& other) noexcept : core_(std::move(other.core_)), entry_(other.entry_) {}

DoneWatch::~DoneWatch() {
  // Once the task is done its callbacks have been taken away and run.
  if (core_ && !core_->done) core_->callbacks.erase(entry_);
}

}  // namespace detail

asio::awaitable<void> AnyTask::wait_done() const {
  std::shared_ptr<detail::TaskCore> core = core_;
  if (!core->done) co_await core->finished.wait();
}

void TaskSet::add(AnyTask task) {
  if (task.done()) return;
  const std::uint64_t key = next_key_++;
  Entry& entry = running_.emplace(key, Entry{task, std::nullopt}).first->second;
  // Runs inside the task's finish, after its callbacks were taken off it: erasing the entry (and
  // its watch) cannot disturb the list being run.
  entry.watch.emplace(task.core(), [this, key] { running_.erase(key); });
}

std::vector<AnyTask> TaskSet::tasks() const {
  std::vector<AnyTask> all;
  all.reserve(running_.size());
  for (const auto& [key, entry] : running_) all.push_back(entry.task);
  return all;
}

void TaskSet::cancel_all() const {
  // A copy: a cancellation may end a task, and with it its entry, before the next is reached.
  for (const AnyTask& task : tasks()) task.cancel();
}

asio::awaitable<void> TaskSet::wait_empty() const {
  while (!running_.empty()) {
    const AnyTask oldest = running_.begin()->second.task;
    co_await oldest.wait_done();
  }
}

// ---------------------------------------------------------------------------------------------
// Combinators

namespace {

// Sets `tick` whenever one of the unfinished tasks finishes, recording its index in `finished`.
std::vector<detail::DoneWatch> watch_all(const std::vector<AnyTask>& tasks,
                                         const std::shared_ptr<Event>& tick,
                                         const std::shared_ptr<std::vector<std::size_t>>& finished) {
  std::vector<detail::DoneWatch> watches;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].done()) {
      finished->push_back(i);
      continue;
    }
    watches.emplace_back(tasks[i].core(), [tick, finished, i] {
      finished->push_back(i);
      tick->set();
    });
  }
  return watches;
}

void cancel_all(const std::vector<AnyTask>& tasks) {
  for (const auto& task : tasks) task.cancel();
}

}  // namespace

asio::awaitable<std::size_t> wait_for_first(std::vector<AnyTask> tasks, Pending pending) {
  if (tasks.empty()) throw ValueError("wait_for_first needs at least one task");
  auto tick = std::make_shared<Event>();
  auto finished = std::make_shared<std::vector<std::size_t>>();
  auto watches = watch_all(tasks, tick, finished);
  if (finished->empty()) {
    try {
      co_await tick->wait();
    } catch (...) {
      if (pending == Pending::cancel) cancel_all(tasks);
      throw;
    }
  }
  std::size_t first = *std::min_element(finished->begin(), finished->end());
  watches.clear();
  if (pending == Pending::cancel) {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (i != first) tasks[i].cancel();
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (i != first) co_await tasks[i].wait_done();
    }
  }
  co_return first;
}

asio::awaitable<void> detail::wait_all(std::vector<AnyTask> tasks) {
  auto tick = std::make_shared<Event>();
  auto finished = std::make_shared<std::vector<std::size_t>>();
  auto watches = watch_all(tasks, tick, finished);
  std::size_t seen = 0;
  for (;;) {
    for (; seen < finished->size(); ++seen) tasks[(*finished)[seen]].core()->rethrow_failure();
    if (finished->size() == tasks.size()) co_return;
    tick->clear();
    try {
      co_await tick->wait();
    } catch (...) {
      cancel_all(tasks);
      throw;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Loop

Loop::Loop() = default;

// Members go in reverse order: the signal set, then the pool (whose last calls may still post to
// the loop), then the io_context with every frame still suspended in it.
Loop::~Loop() = default;

void Loop::run_until_done(const AnyTask& task) {
  if (running_) throw InvalidStateError("the event loop is already running");
  running_ = true;
  struct Running {
    bool& flag;
    ~Running() { flag = false; }
  } running{running_};
  std::optional<detail::DoneWatch> watch;
  if (!task.done()) watch.emplace(task.core(), [this] { context_.stop(); });
  context_.restart();
  if (!task.done()) context_.run();
  if (!task.done()) throw std::runtime_error("the event loop stopped before the awaitable finished");
}

void Loop::add_signal_handler(int signal_number, std::function<void(int)> callback) {
  if (!signals_) signals_ = std::make_unique<asio::signal_set>(context_);
  if (!signal_handlers_.contains(signal_number)) signals_->add(signal_number);
  signal_handlers_[signal_number] = std::move(callback);
  wait_for_signal();
}

bool Loop::remove_signal_handler(int signal_number) {
  if (signal_handlers_.erase(signal_number) == 0) return false;
  signals_->remove(signal_number);
  // Without handlers the pending wait would keep the loop busy for nothing.
  if (signal_handlers_.empty()) signals_->cancel();
  return true;
}

void Loop::wait_for_signal() {
  if (signal_wait_pending_) return;
  signal_wait_pending_ = true;
  signals_->async_wait([this](const std::error_code& error, int signal_number) {
    signal_wait_pending_ = false;
    if (!error) {
      auto handler = signal_handlers_.find(signal_number);
      if (handler != signal_handlers_.end()) {
        auto callback = handler->second;
        callback(signal_number);
      }
    }
    if (!signal_handlers_.empty()) wait_for_signal();
  });
}

asio::thread_pool& Loop::blocking_pool() {
  if (!pool_) {
    // Cores + 4, at most 32: enough threads for I/O-bound calls, bounded.
    std::size_t threads = std::min<std::size_t>(32, std::thread::hardware_concurrency() + 4);
    pool_ = std::make_unique<asio::thread_pool>(threads);
  }
  return *pool_;
}

// --- the warm runner ------------------------------------------------------------------------------

struct WarmRunner::State {
  std::mutex lock;
  std::condition_variable woken;
  // Handed over, not yet taken.
  std::function<void()> next;
  std::function<void()> next_then;
  bool busy = false;  // from the hand-over to the end of the work
  bool stopping = false;
  bool running = false;  // the thread started
};

WarmRunner::WarmRunner(asio::thread_pool& overflow) : state_(std::make_unique<State>()), overflow_(overflow) {
  State* state = state_.get();
  try {
    thread_ = std::thread([state] {
      std::unique_lock lock(state->lock);
      for (;;) {
        state->woken.wait(lock, [state] { return state->next || state->stopping; });
        if (!state->next) return;
        std::function<void()> work = std::exchange(state->next, nullptr);
        std::function<void()> then = std::exchange(state->next_then, nullptr);
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
        state->busy = false;
        lock.unlock();
        if (then) then();
        then = nullptr;
        lock.lock();
      }
    });
    state->running = true;
  } catch (const std::system_error&) {
    // No thread to be had: the pool takes every call.
  }
}

WarmRunner::~WarmRunner() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  state_->woken.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WarmRunner::post(std::function<void()> work, std::function<void()> then) {
  {
    std::unique_lock guard(state_->lock);
    if (state_->running && !state_->busy && !state_->stopping) {
      state_->busy = true;
      state_->next = std::move(work);
      state_->next_then = std::move(then);
      guard.unlock();
      state_->woken.notify_one();
      return;
    }
  }
  asio::post(overflow_, [work = std::move(work), then = std::move(then)]() mutable {
    work();
    work = nullptr;
    if (then) then();
  });
}

}  // namespace halvet_mordane::utils::aio
