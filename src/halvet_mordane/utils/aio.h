#pragma once

// The event-loop layer of the asynchronous processes: one io_context run by one thread, coroutines
// (`asio::awaitable`) as tasks, blocking work on thread pools. Its vocabulary (tasks, events,
// locks, wait_for, gather, run_in_executor, call_soon_threadsafe) is the design's own, so that the
// daemon, worker, shim and servers read like the design they implement.
//
// Threads. Tasks, events and locks belong to the loop thread: create, set, cancel and await them
// only there. Other threads hand work to the loop with `post_to_loop`, `call_on_loop` or
// `run_coroutine_threadsafe`; the loop hands blocking work to a pool with `run_blocking`.
//
// Cancellation. `Task::cancel()` interrupts the task at the operation it is suspended in, or at
// its next suspension point. The primitives of this module then raise `CancelledError`; Asio's
// own operations raise `std::system_error` with `asio::error::operation_aborted`, of which
// `CancelledError` is a subclass, so `is_cancellation()` recognises both. The cancellation stays
// in force: every later suspension of the cancelled coroutine raises again,
// so that clean-up cannot block by accident. Clean-up that has to await calls
// `clear_cancellation()` first.
//
// Teardown. Destroying the io_context destroys every suspended coroutine frame it owns, tasks
// waiting on an Event or Lock included (each wait is a timer of that io_context); RAII in those
// frames runs and nothing is leaked. Thread pools used with `run_blocking` must be joined before
// the io_context they report to is destroyed; `Loop::blocking_pool()` is joined by the Loop.
//
// Writing coroutines with g++ 12 (each of these has crashed or failed to compile here):
// - take parameters by value: the body runs after the call, when a temporary bound to a reference
//   parameter is gone;
// - inside a co_await expression: no lambda with captures or braced aggregate as a temporary (it
//   is destroyed twice), no braced list, no co_await nested in it; name the value first;
// - no co_await inside a condition joined by && or || (the frame misbehaves: an illegal
//   instruction at run time); await into a named value first;
// - no ASSERT_* of GoogleTest in a coroutine (they `return`); use EXPECT_*.

#include <array>
#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace halvet_mordane::utils::aio {

using Clock = std::chrono::steady_clock;
using Executor = asio::any_io_executor;

// The value a coroutine of result type T produces; `std::monostate` stands in for void.
template <typename T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// ---------------------------------------------------------------------------------------------
// Errors

// A coroutine was cancelled while it waited. Carries the code
// `asio::error::operation_aborted`, so it compares equal to Asio's own cancellation.
class CancelledError : public std::system_error {
 public:
  CancelledError();
  explicit CancelledError(const std::string& what);
};

// `with_timeout` ran out of time.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError();
};

// A task was asked for something its state does not allow, e.g. the result of an unfinished task.
class InvalidStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Whether `error` is a cancellation: a CancelledError or Asio's operation_aborted.
bool is_cancellation(const std::exception_ptr& error) noexcept;
bool is_cancellation(const std::system_error& error) noexcept;

// ---------------------------------------------------------------------------------------------
// Suspension and cancellation

// Suspends the calling coroutine for `delay`; a zero or negative delay just lets every other
// ready coroutine run first. Raises CancelledError when cancelled.
asio::awaitable<void> sleep(Clock::duration delay);

// Lifts the cancellation of the calling coroutine, so that it can await again (for clean-up
// after catching a cancellation): `co_await clear_cancellation();`. A later `cancel()` interrupts
// it again. (Not a coroutine of its own: awaiting one would raise the very cancellation.)
inline auto clear_cancellation() noexcept {
  return asio::this_coro::reset_cancellation_state();
}

namespace detail {

// One suspended waiter of an Event or Lock. It lives in the waiting coroutine's frame; its timer
// never expires and is cancelled to wake the waiter. Parking on a timer of the waiter's own
// io_context means cancellation and teardown take the paths Asio already gets right.
struct Waiter {
  explicit Waiter(const Executor& executor);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  asio::steady_timer timer;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  class WaiterQueue* queue = nullptr;  // set while queued
  bool woken = false;                  // released by its owner rather than cancelled
};

// First-in first-out queue of waiters, linked through the waiters themselves.
class WaiterQueue {
 public:
  WaiterQueue() = default;
  WaiterQueue(const WaiterQueue&) = delete;
  WaiterQueue& operator=(const WaiterQueue&) = delete;

  void push_back(Waiter& waiter) noexcept;
  void remove(Waiter& waiter) noexcept;
  bool empty() const noexcept { return head_ == nullptr; }
  // Takes the first waiter off the queue and wakes it; false when the queue is empty.
  bool wake_first();
  void wake_all();

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Suspends until `waiter` is woken; raises CancelledError when the coroutine is cancelled first.
asio::awaitable<void> park(Waiter& waiter);

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Event

class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter; later waits return at once until `clear()`.
  void set();
  void clear() noexcept;
  bool is_set() const noexcept;
  // Returns when the event is set; at once when it already is.
  asio::awaitable<void> wait();

 private:
  struct State {
    bool flag = false;
    detail::WaiterQueue waiters;
  };
  // Shared with waiting coroutines, so that destroying the Event never leaves them pointing at
  // freed memory.
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Lock: not re-entrant, first come first served. Releasing hands the lock straight
// to the longest waiter, so a newcomer can never overtake it.

class Lock {
  struct State {
    bool locked = false;
    detail::WaiterQueue waiters;
    void release();
  };

 public:
  // Holds the lock until destroyed or `unlock()`ed.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }

   private:
    friend class Lock;
    explicit Guard(std::shared_ptr<State> state) noexcept;
    std::shared_ptr<State> state_;
  };

  Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Waits for the lock. A waiter cancelled before its turn leaves the queue; one cancelled after
  // the lock was handed to it still receives it, and its Guard releases it as the cancellation
  // unwinds.
  asio::awaitable<Guard> lock();
  bool locked() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Tasks

namespace detail {

struct TaskCore {
  using Callbacks = std::list<std::function<void()>>;

  bool done = false;
  bool cancel_requested = false;
  bool cancelled = false;
  bool result_taken = false;
  std::exception_ptr error;
  Event finished;
  Callbacks callbacks;
  // Connected to the coroutine by co_spawn; it must outlive the coroutine, which holds this core.
  asio::cancellation_signal signal;

  bool cancel();
  // Records the outcome, wakes the waiters and runs the done callbacks.
  void finish(std::exception_ptr failure);
  // Raises what awaiting the finished task raises, if anything.
  void rethrow_failure() const;
  void check_done() const;
};

// Calls `callback` on the loop thread when the task finishes, until destroyed.
class DoneWatch {
 public:
  DoneWatch(std::shared_ptr<TaskCore> core, std::function<void()> callback);
  DoneWatch(DoneWatch&& other) noexcept;
  DoneWatch& operator=(DoneWatch&&) = delete;
  ~DoneWatch();

 private:
  std::shared_ptr<TaskCore> core_;
  TaskCore::Callbacks::iterator entry_;
};

template <typename T>
struct TaskState : TaskCore {
  std::optional<Value<T>> value;
};

asio::awaitable<void> yield_now();

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
  std::exception_ptr failure;
  try {
    // A task starts on a later turn of the loop, never inside spawn(); a task cancelled before
    // then never runs its body (the await below raises at once).
    co_await yield_now();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->value.emplace();
    } else {
      state->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  state->finish(failure);
}

}  // namespace detail

// A handle on a spawned coroutine of any result type. Copies share the task.
class AnyTask {
 public:
  AnyTask() = default;

  bool valid() const noexcept { return core_ != nullptr; }
  bool done() const noexcept { return core_->done; }
  // Whether the task ended by cancellation (it did not catch it).
  bool cancelled() const noexcept { return core_->cancelled; }
  // Requests cancellation; false when the task has already finished.
  bool cancel() const { return core_->cancel(); }
  // Returns when the task has finished, whatever its outcome.
  asio::awaitable<void> wait_done() const;

  const std::shared_ptr<detail::TaskCore>& core() const noexcept { return core_; }

 protected:
  explicit AnyTask(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::TaskCore> core_;
};

template <typename T>
class Task : public AnyTask {
 public:
  Task() = default;

  // Waits for the task and returns its result or raises its exception; CancelledError when it
  // was cancelled. Cancelling the waiting coroutine does not cancel the task. A result that
  // cannot be copied is moved out to the first taker.
  asio::awaitable<T> wait() const {
    auto state = state_ptr();
    if (!state->done) co_await state->finished.wait();
    co_return take(*state);
  }

  // The result of a finished task, raising as `wait()` does; InvalidStateError before it ends.
  T result() const {
    auto& state = *state_ptr();
    state.check_done();
    return take(state);
  }

 private:
  template <typename U>
  friend Task<U> spawn(const Executor& executor, asio::awaitable<U> body);

  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : AnyTask(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_ptr() const {
    return std::static_pointer_cast<detail::TaskState<T>>(core_);
  }

  static T take(detail::TaskState<T>& state) {
    state.rethrow_failure();
    if constexpr (std::is_void_v<T>) {
      return;
    } else if constexpr (std::is_copy_constructible_v<T>) {
      return *state.value;
    } else {
      if (state.result_taken) throw InvalidStateError("the task's result has already been taken");
      state.result_taken = true;
      return std::move(*state.value);
    }
  }
};

// Schedules `body` as a task on `executor`; it starts on a later turn of the loop and runs to
// its end whether or not a handle is kept.
template <typename T>
Task<T> spawn(const Executor& executor, asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>();
  asio::co_spawn(executor, detail::run_task(state, std::move(body)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
                   if (!state->done) state->finish(failure);
                 }));
  return Task<T>(state);
}

template <typename T>
Task<T> spawn(asio::io_context& context, asio::awaitable<T> body) {
  return spawn(Executor(context.get_executor()), std::move(body));
}

// The tasks of a server still running, each leaving the set when it finishes, so that adding one
// and finishing one cost O(log n) however many are running (a list pruned on every new request
// costs O(n) each, and serving grows quadratic as unanswered requests pile up). At its end the
// server cancels or awaits those left. Loop thread only; neither copied nor moved, since each
// task's done callback points at the set. Destroying the set forgets the tasks, which run on.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Keeps `task` until it finishes; a task already finished is not kept.
  void add(AnyTask task);
  std::size_t size() const noexcept { return running_.size(); }
  bool empty() const noexcept { return running_.empty(); }
  // The running tasks, oldest first.
  std::vector<AnyTask> tasks() const;
  // Requests the cancellation of every running task.
  void cancel_all() const;
  // Returns once no task is left, tasks added meanwhile included. Cancelling the caller does not
  // cancel the tasks.
  asio::awaitable<void> wait_empty() const;

 private:
  struct Entry {
    AnyTask task;
    std::optional<detail::DoneWatch> watch;
  };
  std::map<std::uint64_t, Entry> running_;
  std::uint64_t next_key_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Combinators

namespace detail {

template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> body, std::optional<Value<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    out.emplace();
  } else {
    out.emplace(co_await std::move(body));
  }
}

template <typename Slots, typename... Ts, std::size_t... Is>
auto first_of_group(const Executor& executor, Slots& slots, std::index_sequence<Is...>,
                    asio::awaitable<Ts>... bodies) {
  return asio::experimental::make_parallel_group(asio::co_spawn(
      executor, store_result(std::move(bodies), std::get<Is>(slots)), asio::experimental::deferred)...);
}

template <typename Variant, typename Slots, std::size_t... Is>
Variant take_variant(Slots& slots, std::size_t index, std::index_sequence<Is...>) {
  std::optional<Variant> out;
  ((Is == index ? (void)out.emplace(std::in_place_index<Is>, std::move(*std::get<Is>(slots))) : (void)0),
   ...);
  return std::move(*out);
}

template <typename Tuple, std::size_t... Is>
std::array<std::exception_ptr, sizeof...(Is)> group_errors(const Tuple& outcome, std::index_sequence<Is...>) {
  return {std::get<Is + 1>(outcome)...};
}

// Waits until every task has finished; raises the first failure (in order of finishing) as soon
// as it happens, leaving the others running. Cancelling the caller cancels the tasks.
asio::awaitable<void> wait_all(std::vector<AnyTask> tasks);

}  // namespace detail

// Runs `body` with a time limit. When the time runs out the body is cancelled,
// and once it has unwound, TimeoutError is raised. A result the body produced is never dropped:
// it is returned even when the time ran out or the caller was cancelled meanwhile.
template <typename T>
asio::awaitable<T> with_timeout(asio::awaitable<T> body, Clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Value<T>> value;
  asio::steady_timer timer(executor, timeout);
  auto [order, body_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::store_result(std::move(body), value),
                         asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (value) {
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::move(*value);
    }
  }
  if (body_error && !is_cancellation(body_error)) std::rethrow_exception(body_error);
  if (!timer_error) throw TimeoutError();
  if (body_error) std::rethrow_exception(body_error);
  throw CancelledError();
}

// What `wait_for_first` does with the tasks that have not finished first.
enum class Pending { leave, cancel };

// Waits until one of `tasks` has finished and returns its index (the lowest among those already
// finished). With Pending::cancel the others are cancelled and have finished when this returns;
// with Pending::leave they keep running. The winner's outcome is read from its Task. Cancelling
// the caller cancels the tasks only under Pending::cancel. Raises std::invalid_argument when
// `tasks` is empty. Build the vector in a statement of its own (see the g++ 12 notes at the top).
asio::awaitable<std::size_t> wait_for_first(std::vector<AnyTask> tasks, Pending pending = Pending::leave);

// Runs the awaitables concurrently until the first of them finishes, cancels the others and waits
// for them to unwind, then returns the first one's value at its own index of the variant (or
// raises its exception). To leave the others running, spawn tasks and use the form above.
template <typename... Ts>
requires(sizeof...(Ts) >
         0) asio::awaitable<std::variant<Value<Ts>...>> wait_for_first(asio::awaitable<Ts>... bodies) {
  using Indices = std::index_sequence_for<Ts...>;
  auto executor = co_await asio::this_coro::executor;
  std::tuple<std::optional<Value<Ts>>...> slots;
  auto outcome = co_await detail::first_of_group(executor, slots, Indices{}, std::move(bodies)...)
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::size_t first = std::get<0>(outcome)[0];
  auto errors = detail::group_errors(outcome, Indices{});
  if (errors[first]) std::rethrow_exception(errors[first]);
  co_return detail::take_variant<std::variant<Value<Ts>...>>(slots, first, Indices{});
}

template <typename T>
using GatherResult = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

// Waits for all tasks and returns their results in the order given. The first
// task to fail makes gather raise its exception at once; the others keep running. Cancelling the
// caller cancels all the tasks.
template <typename T>
asio::awaitable<GatherResult<T>> gather(std::vector<Task<T>> tasks) {
  co_await detail::wait_all(std::vector<AnyTask>(tasks.begin(), tasks.end()));
  if constexpr (!std::is_void_v<T>) {
    std::vector<T> results;
    results.reserve(tasks.size());
    for (const auto& task : tasks) results.push_back(task.result());
    co_return results;
  }
}

// The same for tasks of different result types; void results become std::monostate.
template <typename... Ts>
requires(sizeof...(Ts) > 0) asio::awaitable<std::tuple<Value<Ts>...>> gather(Task<Ts>... tasks) {
  std::vector<AnyTask> all{tasks...};
  co_await detail::wait_all(std::move(all));
  auto value_of = []<typename T>(const Task<T>& task) -> Value<T> {
    if constexpr (std::is_void_v<T>) {
      task.result();
      return {};
    } else {
      return task.result();
    }
  };
  co_return std::tuple<Value<Ts>...>{value_of(tasks)...};
}

// ---------------------------------------------------------------------------------------------
// Crossing threads

namespace detail {

template <typename R>
struct BlockingCall {
  Event done;
  std::optional<Value<R>> value;
  std::exception_ptr error;
};

template <typename T>
asio::awaitable<void> fulfil(asio::awaitable<T> body, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(body));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

// One thread kept for blocking calls that mostly come one after another, such as an agent's tool
// calls: a call runs there while the thread is free, and on `overflow` while it is busy. Consecutive
// calls then find the thread's caches and memory as the last one left them, instead of each waking
// whichever thread of a pool has waited longest; a call that runs long sends the next ones to the pool
// and holds none of them up. Without a thread of its own (the system had none to give) every call goes
// to the pool.
class WarmRunner {
 public:
  explicit WarmRunner(asio::thread_pool& overflow);
  // Waits for the call running on the thread, as joining a pool does, and ends the thread.
  ~WarmRunner();
  WarmRunner(const WarmRunner&) = delete;
  WarmRunner& operator=(const WarmRunner&) = delete;

  // Runs `work` on the kept thread when it is free, else on the pool, and then `then`: on the kept
  // thread that is free again by then, so that a call handed over as soon as `then` tells of the end
  // of `work` finds it free. Each is released on the thread that ran it, right after it ran.
  void post(std::function<void()> work, std::function<void()> then = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
  asio::thread_pool& overflow_;
  std::thread thread_;
};

namespace detail {

// A blocking call on its way: its body, run where it is handed, and the posting of its end to the loop.
template <typename F>
struct BlockingTask {
  using R = std::invoke_result_t<F&>;
  F callable;
  std::shared_ptr<BlockingCall<R>> call;
  asio::any_io_executor loop;

  void run() {
    // Whatever the callable holds is released here, before the loop can hear of the end and go.
    F body = std::move(callable);
    try {
      if constexpr (std::is_void_v<R>) {
        body();
        call->value.emplace();
      } else {
        call->value.emplace(body());
      }
    } catch (...) {
      call->error = std::current_exception();
    }
  }
  void finish() {
    // The pool thread must hold nothing of the loop once the end is posted: the awaiting coroutine
    // may finish and the loop be destroyed before this thread runs another instruction. The work
    // count and the shared call go with the handler and are released on the loop's side.
    auto notify = asio::prefer(loop, asio::execution::outstanding_work.untracked);
    asio::post(notify, [call = std::move(call), work = std::move(loop)] { call->done.set(); });
  }
};

template <typename Executor>
struct PostToPool {
  Executor pool;
  template <typename Task>
  void operator()(std::shared_ptr<Task> task) const {
    asio::post(pool, [task = std::move(task)] {
      task->run();
      task->finish();
    });
  }
};

struct PostToWarmRunner {
  WarmRunner* runner;
  template <typename Task>
  void operator()(std::shared_ptr<Task> task) const {
    runner->post([task] { task->run(); }, [task] { task->finish(); });
  }
};

template <typename Post, typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_by(Post post, F callable) {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<BlockingCall<R>>();
  // Counted as work of the loop, so that a loop run without a main task does not return while a
  // call is out.
  auto executor = co_await asio::this_coro::executor;
  asio::any_io_executor loop = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  post(std::make_shared<BlockingTask<F>>(BlockingTask<F>{std::move(callable), call, std::move(loop)}));
  co_await call->done.wait();
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace detail

// Runs the blocking `callable` on `pool` (an executor of a thread pool, or a WarmRunner) and awaits
// its result without blocking the loop; its exception is raised here. When the awaiting coroutine is
// cancelled it raises CancelledError at once; the call itself runs on and its result is dropped.
// Name a lambda with captures before the co_await (see the g++ 12 notes at the top).
template <typename PoolExecutor, typename F>
requires(asio::execution::is_executor<PoolExecutor>::value || asio::is_executor<PoolExecutor>::value)
    asio::awaitable<std::invoke_result_t<F&>> run_blocking(PoolExecutor pool, F callable) {
  return detail::run_blocking_by(detail::PostToPool<PoolExecutor>{std::move(pool)}, std::move(callable));
}

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F callable) {
  return run_blocking(pool.get_executor(), std::move(callable));
}

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(WarmRunner& runner, F callable) {
  return detail::run_blocking_by(detail::PostToWarmRunner{&runner}, std::move(callable));
}

// Hands `callable` to the loop thread from any thread.
template <typename F>
void post_to_loop(asio::io_context& context, F&& callable) {
  asio::post(context, std::forward<F>(callable));
}

// Runs `callable` on the loop thread and returns a future of its result, for a thread other than
// the loop's to wait on (waiting on it from the loop thread would never return).
template <typename F>
std::future<std::invoke_result_t<F&>> call_on_loop(asio::io_context& context, F callable) {
  using R = std::invoke_result_t<F&>;
  std::promise<R> promise;
  auto future = promise.get_future();
  asio::post(context, [promise = std::move(promise), callable = std::move(callable)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        callable();
        promise.set_value();
      } else {
        promise.set_value(callable());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  return future;
}

// Runs the coroutine on the loop from any thread and returns a future of its result. If the loop is destroyed
// first the future reports a broken promise.
template <typename T>
std::future<T> run_coroutine_threadsafe(asio::io_context& context, asio::awaitable<T> body) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::post(context, [&context, promise = std::move(promise), body = std::move(body)]() mutable {
    asio::co_spawn(context, detail::fulfil(std::move(body), std::move(promise)), asio::detached);
  });
  return future;
}

// ---------------------------------------------------------------------------------------------
// Loop: the io_context of a process, run on the calling thread.

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& context() noexcept { return context_; }
  Executor executor() noexcept { return context_.get_executor(); }

  // Runs the loop until `main` finishes and returns its result or raises its exception. Other
  // tasks stay suspended until the next run or the end of the Loop. Raises std::runtime_error when the loop
  // is stopped before `main` finishes, and InvalidStateError when the loop is already running.
  template <typename T>
  T run_until_complete(asio::awaitable<T> main) {
    Task<T> task = spawn(executor(), std::move(main));
    run_until_done(task);
    return task.result();
  }

  // Makes the running loop return (from any thread).
  void stop() noexcept { context_.stop(); }

  // Calls `callback` on the loop thread each time the process receives `signal_number` (SIGINT,
  // SIGTERM, ...), replacing an earlier callback for it, until removed or the Loop ends.
  void add_signal_handler(int signal_number, std::function<void(int)> callback);
  // Returns whether a callback was registered.
  bool remove_signal_handler(int signal_number);

  // A pool for `run_blocking`, made on first use and joined before the loop goes away.
  asio::thread_pool& blocking_pool();

 private:
  void run_until_done(const AnyTask& task);
  void wait_for_signal();

  asio::io_context context_{1};
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<asio::signal_set> signals_;
  std::map<int, std::function<void(int)>> signal_handlers_;
  bool signal_wait_pending_ = false;
  bool running_ = false;
};

}  // namespace halvet_mordane::utils::aio
