/*
 * Drives the coroutine library with small scripted scenarios and checks who runs, who wakes and
 * which outcome each party sees. A TEST typically hands one coroutine to run(), which gives it a
 * new loop; the expectations sit in that coroutine, while helper coroutines play the tasks that
 * wait, fail or get cancelled. Order is set by hand: spawn the tasks, call settle() so that they
 * reach their suspension points, then set an Event or cancel, and await the result. Coroutines of
 * one loop take turns on one thread, so the flags, strings and vectors they share by reference
 * need no locks, but these must outlive the tasks that use them.
 */
#include "halvet_mordane/utils/aio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace aio = halvet_mordane::utils::aio;
using namespace std::chrono_literals;
using asio::awaitable;

namespace {

// Coroutines below are free functions taking their state by reference: a coroutine lambda's
// captures would die with its closure while the frame lives on.

template <typename T>
T run(awaitable<T> main) {
  // Each call has a loop of its own, so a task that a test leaves suspended is destroyed here on
  // return and cannot run on into the next test.
  aio::Loop loop;
  return loop.run_until_complete(std::move(main));
}

// Test coroutines are not handed the Loop, so they ask for the executor they run on. A nested
// awaitable runs on the executor of the coroutine awaiting it, so this returns the caller's.
awaitable<aio::Executor> current_executor() {
  co_return co_await asio::this_coro::executor;
}

// Lets every ready coroutine run a few turns.
awaitable<void> settle(int turns = 5) {
  // A zero sleep puts the caller behind the coroutines that are ready now. One turn starts a newly
  // spawned task; the further ones let a chain play out, such as an event waking a task whose end
  // then wakes its awaiter. The count is a margin, not an exact number of steps.
  for (int i = 0; i < turns; ++i) co_await aio::sleep(0s);
}

// The yield keeps the task from finishing in the turn in which it starts, so a waiter really has
// to suspend for it.
awaitable<int> value_after_yield(int value) {
  co_await aio::sleep(0s);
  co_return value;
}

// Each waiter returns the value it was given, which lets a test tell from a result which waiter
// produced it.
awaitable<int> wait_then_return(aio::Event& event, int value) {
  co_await event.wait();
  co_return value;
}

// The message is taken by value so that it lives in the coroutine frame. A reference to the
// temporary string made from the caller's literal would dangle once the wait suspends.
awaitable<void> wait_then_throw(aio::Event& event, std::string message) {
  co_await event.wait();
  throw std::invalid_argument(message);
}

// Waits on `event`, noting in `seen` which exception interrupted it, and lets it through.
awaitable<void> wait_noting_cancellation(aio::Event& event, std::string& seen) {
  // The two handlers keep the forms of cancellation apart: the library's own CancelledError, and a
  // system_error such as asio raises that is_cancellation() also accepts. Both rethrow, because a
  // task that swallows its cancellation and returns does not count as cancelled.
  try {
    co_await event.wait();
    seen = "woken";
  } catch (const aio::CancelledError&) {
    seen = "CancelledError";
    throw;
  } catch (const std::system_error& e) {
    seen = aio::is_cancellation(e) ? "operation_aborted" : "other";
    throw;
  }
}

template <typename F>
void expect_cancelled_error(F&& f) {
  EXPECT_THROW(f(), aio::CancelledError);
}

// ---------------------------------------------------------------------------------------------
// Tasks

awaitable<void> task_value_and_state() {
  auto ex = co_await current_executor();
  auto task = aio::spawn(ex, value_after_yield(42));
  EXPECT_FALSE(task.done());
  // Asking an unfinished task for its result throws at once instead of waiting; suspending until
  // the end is what wait() is for.
  EXPECT_THROW(task.result(), aio::InvalidStateError);
  EXPECT_EQ(co_await task.wait(), 42);
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.cancelled());
  EXPECT_EQ(task.result(), 42);
  EXPECT_EQ(co_await task.wait(), 42);  // a finished task can be awaited again
  // Cancelling a finished task has no effect and says so by returning false; the value 42 stays
  // its outcome.
  EXPECT_FALSE(task.cancel());
}

TEST(AioTask, ReturnsItsValueAndReportsItsState) {
  run(task_value_and_state());
}

// The lone co_return makes this a coroutine, so the flag is set when the loop runs the body and
// not when set_flag() is called. That is what lets tests see whether a task has started.
awaitable<void> set_flag(bool& flag) {
  flag = true;
  co_return;
}

awaitable<void> task_starts_later() {
  bool started = false;
  auto task = aio::spawn(co_await current_executor(), set_flag(started));
  EXPECT_FALSE(started);  // spawn only schedules
  co_await task.wait();
  EXPECT_TRUE(started);
}

TEST(AioTask, StartsOnALaterTurnOfTheLoop) {
  run(task_starts_later());
}

awaitable<int> throw_invalid(std::string message) {
  co_await aio::sleep(0s);
  throw std::invalid_argument(message);
}

awaitable<void> task_exception() {
  auto task = aio::spawn(co_await current_executor(), throw_invalid("bad value"));
  try {
    co_await task.wait();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad value");
  }
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.cancelled());
  // The exception was already thrown out of wait() above, yet the task keeps it and raises it
  // again for a later request.
  EXPECT_THROW(task.result(), std::invalid_argument);
}

TEST(AioTask, PropagatesTheExceptionOfItsCoroutine) {
  run(task_exception());
}

awaitable<void> cancel_waiting_task() {
  aio::Event never;
  std::string seen;
  auto task = aio::spawn(co_await current_executor(), wait_noting_cancellation(never, seen));
  // The task must be suspended inside the event's wait before it is cancelled. Without these turns
  // it would be cancelled before its start, and `seen` would stay empty.
  co_await settle();
  EXPECT_FALSE(task.done());
  EXPECT_TRUE(task.cancel());
  EXPECT_FALSE(task.done());  // delivered when the task next runs
  // The wait ends only after the coroutine has unwound, so `seen` can be read right after it.
  EXPECT_THROW(co_await task.wait(), aio::CancelledError);
  EXPECT_EQ(seen, "CancelledError");
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(task.cancel());
  expect_cancelled_error([&] { task.result(); });
}

TEST(AioTask, CancelInterruptsTheWaitItIsSuspendedIn) {
  run(cancel_waiting_task());
}

// There is no co_await between spawn and cancel, so the request reaches a task that is scheduled
// but has not begun. Its body is then skipped, though its awaiter still gets a CancelledError.
awaitable<void> cancel_before_start() {
  bool started = false;
  auto task = aio::spawn(co_await current_executor(), set_flag(started));
  EXPECT_TRUE(task.cancel());
  EXPECT_THROW(co_await task.wait(), aio::CancelledError);
  EXPECT_FALSE(started);
  EXPECT_TRUE(task.cancelled());
}

TEST(AioTask, CancelledBeforeItStartsNeverRuns) {
  run(cancel_before_start());
}

// Waits on a plain asio timer instead of a library wait. At one hour it ends in practice only
// through cancellation, which asio reports as a system_error with operation_aborted and not as a
// CancelledError.
awaitable<void> wait_on_asio_timer(std::string& seen) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::system_error& e) {
    seen = aio::is_cancellation(e) ? "operation_aborted" : "other";
    throw;
  }
}

awaitable<void> cancel_asio_operation() {
  std::string seen;
  auto task = aio::spawn(co_await current_executor(), wait_on_asio_timer(seen));
  co_await settle();
  task.cancel();
  try {
    // The coroutine let asio's system_error escape, yet whoever awaits the task receives
    // CancelledError. Awaiters of a task can therefore catch one type, whichever kind of wait was
    // interrupted.
    co_await task.wait();
    ADD_FAILURE() << "no exception";
  } catch (const aio::CancelledError& e) {
    EXPECT_TRUE(aio::is_cancellation(e));
  }
  EXPECT_EQ(seen, "operation_aborted");
  EXPECT_TRUE(task.cancelled());
}

TEST(AioTask, CancelInterruptsAsioOperations) {
  run(cancel_asio_operation());
}

// Catches the cancellation and carries on; with `clear` it lifts the cancellation first.
awaitable<int> survive_cancellation(aio::Event& never, bool clear, std::string& after) {
  try {
    co_await never.wait();
  } catch (const aio::CancelledError&) {
  }
  if (clear) co_await aio::clear_cancellation();
  try {
    // A zero sleep is enough to probe the state: if the cancellation is still in force, this
    // suspension point throws too, otherwise it just yields.
    co_await aio::sleep(0s);
    after = "awaited";
  } catch (const std::system_error& e) {
    after = aio::is_cancellation(e) ? "cancelled again" : "other";
  }
  // Both paths end in a normal return, so the task finishes with 7 and cancelled() is false
  // although cancel() was called on it.
  co_return 7;
}

// The two tasks get the same cancellation and differ in one step. Both catch it at never.wait();
// `sticky` goes straight to the sleep and is interrupted again, while `cleared` lifts the
// cancellation first and sleeps undisturbed.
awaitable<void> cancellation_is_sticky_until_cleared() {
  auto ex = co_await current_executor();
  aio::Event never;
  std::string sticky_after, cleared_after;
  auto sticky = aio::spawn(ex, survive_cancellation(never, false, sticky_after));
  auto cleared = aio::spawn(ex, survive_cancellation(never, true, cleared_after));
  co_await settle();
  sticky.cancel();
  cleared.cancel();
  EXPECT_EQ(co_await sticky.wait(), 7);
  EXPECT_EQ(co_await cleared.wait(), 7);
  EXPECT_FALSE(sticky.cancelled());  // it caught the cancellation and returned
  EXPECT_EQ(sticky_after, "cancelled again");
  EXPECT_EQ(cleared_after, "awaited");
}

TEST(AioTask, CancellationStaysInForceUntilCleared) {
  run(cancellation_is_sticky_until_cleared());
}

// A Task is a handle. This copy and the caller's stand for the same running coroutine, so the
// caller can still wait for it after this awaiter has gone.
awaitable<void> await_task(aio::Task<int> task) {
  co_await task.wait();
}

awaitable<void> cancelling_awaiter_leaves_task() {
  auto ex = co_await current_executor();
  aio::Event go;
  auto worker = aio::spawn(ex, wait_then_return(go, 5));
  auto awaiter = aio::spawn(ex, await_task(worker));
  co_await settle();
  // The cancellation stops at the awaiter's own wait and is not passed on to `worker`. Setting
  // `go` afterwards proves that the worker's wait is still intact. This differs from a cancelled
  // gather(), which does cancel its tasks.
  awaiter.cancel();
  EXPECT_THROW(co_await awaiter.wait(), aio::CancelledError);
  EXPECT_FALSE(worker.done());
  go.set();
  EXPECT_EQ(co_await worker.wait(), 5);
}

TEST(AioTask, CancellingAnAwaiterLeavesTheAwaitedTaskRunning) {
  run(cancelling_awaiter_leaves_task());
}

awaitable<std::unique_ptr<int>> make_unique_int(int value) {
  co_await aio::sleep(0s);
  co_return std::make_unique<int>(value);
}

// A unique_ptr cannot be copied, so wait() moves it out of the task. The task is then finished but
// has nothing left to give, and result() throws InvalidStateError; a copyable int, by contrast,
// can be read repeatedly.
awaitable<void> move_only_result() {
  auto task = aio::spawn(co_await current_executor(), make_unique_int(9));
  auto value = co_await task.wait();
  // A null pointer reads as 0 here, so a lost value shows up as a failed comparison and not as a
  // crash.
  EXPECT_EQ(value ? *value : 0, 9);
  EXPECT_THROW(task.result(), aio::InvalidStateError);
}

TEST(AioTask, MovesAResultThatCannotBeCopiedToItsFirstTaker) {
  run(move_only_result());
}

// ---------------------------------------------------------------------------------------------
// Event

awaitable<void> event_wakes_all() {
  auto ex = co_await current_executor();
  aio::Event event;
  EXPECT_FALSE(event.is_set());
  std::vector<aio::Task<int>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(aio::spawn(ex, wait_then_return(event, i)));
  co_await settle();
  for (const auto& w : waiters) EXPECT_FALSE(w.done());
  event.set();
  EXPECT_TRUE(event.is_set());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await waiters[i].wait(), i);

  co_await event.wait();  // already set: returns at once
  event.clear();
  EXPECT_FALSE(event.is_set());
  auto late = aio::spawn(ex, wait_then_return(event, 3));
  co_await settle();
  // The earlier set() is not remembered after clear(): a wait that begins now suspends until the
  // next set().
  EXPECT_FALSE(late.done());
  event.set();
  EXPECT_EQ(co_await late.wait(), 3);
}

TEST(AioEvent, SetWakesEveryWaiterAndClearRearms) {
  run(event_wakes_all());
}

awaitable<void> event_cancelled_waiter() {
  auto ex = co_await current_executor();
  aio::Event event;
  std::string seen;
  auto cancelled = aio::spawn(ex, wait_noting_cancellation(event, seen));
  auto kept = aio::spawn(ex, wait_then_return(event, 1));
  co_await settle();
  cancelled.cancel();
  // The cancelled waiter has fully unwound before the event is set, so set() meets a queue from
  // which one entry has gone. `kept` must neither be lost nor be woken early by that departure.
  EXPECT_THROW(co_await cancelled.wait(), aio::CancelledError);
  event.set();
  EXPECT_EQ(co_await kept.wait(), 1);
  EXPECT_EQ(seen, "CancelledError");
}

TEST(AioEvent, CancelledWaiterLeavesTheOthersWaiting) {
  run(event_cancelled_waiter());
}

awaitable<void> event_destroyed_while_awaited() {
  auto ex = co_await current_executor();
  auto event = std::make_unique<aio::Event>();
  std::string seen;
  auto waiter = aio::spawn(ex, wait_noting_cancellation(*event, seen));
  co_await settle();
  // Destroying an awaited event neither wakes its waiters nor raises an error in them. The waiter
  // stays suspended until something cancels it, so an owner that wants its waiters to end must set
  // the event or cancel them first.
  event.reset();
  co_await settle();
  EXPECT_FALSE(waiter.done());
  waiter.cancel();
  EXPECT_THROW(co_await waiter.wait(), aio::CancelledError);
  EXPECT_EQ(seen, "CancelledError");
}

TEST(AioEvent, WaiterOutlivesADestroyedEventSafely) {
  run(event_destroyed_while_awaited());
}

// ---------------------------------------------------------------------------------------------
// Lock

awaitable<void> locked_section(aio::Lock& lock, int id, std::vector<std::string>& log, bool& inside) {
  auto guard = co_await lock.lock();
  EXPECT_FALSE(inside) << "two holders at once";
  inside = true;
  log.push_back("enter " + std::to_string(id));
  // The two yields while holding the lock give the other tasks their chance to break in. Without
  // them the section would run within one turn and could not overlap with another even if the lock
  // did nothing.
  co_await aio::sleep(0s);
  co_await aio::sleep(0s);
  log.push_back("leave " + std::to_string(id));
  inside = false;
}

awaitable<void> lock_fifo() {
  auto ex = co_await current_executor();
  aio::Lock lock;
  std::vector<std::string> log;
  bool inside = false;
  std::vector<aio::Task<void>> tasks;
  {
    // Holding the lock here makes the four tasks queue up in the order in which they were spawned.
    // The end of this block releases it and starts the hand-over from one waiter to the next.
    auto guard = co_await lock.lock();
    EXPECT_TRUE(lock.locked());
    for (int i = 0; i < 4; ++i) tasks.push_back(aio::spawn(ex, locked_section(lock, i, log, inside)));
    co_await settle();
    EXPECT_TRUE(log.empty());
  }
  // A newcomer arriving while the queue drains does not overtake the queued waiters.
  tasks.push_back(aio::spawn(ex, locked_section(lock, 4, log, inside)));
  co_await aio::gather(tasks);
  std::vector<std::string> expected;
  // Expected is a strict sequence of pairs: enter 0, leave 0, enter 1, leave 1 and so on to enter
  // 4, leave 4. An overlap would put two enters side by side, and the newcomer jumping the queue
  // would move 4 forward.
  for (int i = 0; i < 5; ++i) {
    expected.push_back("enter " + std::to_string(i));
    expected.push_back("leave " + std::to_string(i));
  }
  EXPECT_EQ(log, expected);
  EXPECT_FALSE(lock.locked());
}

TEST(AioLock, ExcludesAndServesWaitersInArrivalOrder) {
  run(lock_fifo());
}

awaitable<void> take_lock(aio::Lock& lock, bool& got) {
  auto guard = co_await lock.lock();
  got = true;
  // This suspension point lies inside the locked section. A cancellation that arrives together
  // with the lock is raised here, and the guard's destructor then releases the lock while the
  // frame unwinds.
  co_await aio::sleep(0s);
}

awaitable<void> lock_waiter_cancelled_before_turn() {
  auto ex = co_await current_executor();
  aio::Lock lock;
  bool b_got = false, c_got = false;
  auto guard = co_await lock.lock();
  auto b = aio::spawn(ex, take_lock(lock, b_got));
  auto c = aio::spawn(ex, take_lock(lock, c_got));
  co_await settle();
  b.cancel();
  EXPECT_THROW(co_await b.wait(), aio::CancelledError);
  // The queue was b, c, but b left it when it was cancelled, so the lock goes to c. Had b kept its
  // place, the lock would be handed to a finished task and c would wait for ever.
  guard.unlock();
  EXPECT_FALSE(guard.owns_lock());
  co_await c.wait();
  EXPECT_FALSE(b_got);
  EXPECT_TRUE(c_got);
  EXPECT_FALSE(lock.locked());
}

TEST(AioLock, WaiterCancelledBeforeItsTurnLeavesTheQueue) {
  run(lock_waiter_cancelled_before_turn());
}

// The order is the reverse of the previous test: unlock first, then cancel, with no co_await
// between them. So b already owns the lock but has not resumed when the cancellation reaches it,
// and the lock must still find its way to c.
awaitable<void> lock_waiter_cancelled_after_handoff() {
  auto ex = co_await current_executor();
  aio::Lock lock;
  bool b_got = false, c_got = false;
  auto guard = co_await lock.lock();
  auto b = aio::spawn(ex, take_lock(lock, b_got));
  auto c = aio::spawn(ex, take_lock(lock, c_got));
  co_await settle();
  guard.unlock();  // hands the lock to b ...
  b.cancel();      // ... which is cancelled before it resumes
  EXPECT_THROW(co_await b.wait(), aio::CancelledError);
  EXPECT_TRUE(b_got);  // it received the lock and gave it up while unwinding
  co_await c.wait();
  EXPECT_TRUE(c_got);
  EXPECT_FALSE(lock.locked());
}

TEST(AioLock, WaiterCancelledAfterHandOffReleasesTheLock) {
  run(lock_waiter_cancelled_after_handoff());
}

awaitable<void> lock_guard_moves() {
  aio::Lock lock;
  aio::Lock::Guard outer = co_await lock.lock();
  {
    aio::Lock::Guard moved = std::move(outer);
    // Reading the moved-from guard is intended: it must own nothing, or its destructor would
    // release a lock that now belongs to `moved`.
    EXPECT_FALSE(outer.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_TRUE(lock.locked());
  }
  EXPECT_FALSE(lock.locked());
  outer = co_await lock.lock();
  // Ownership goes out into a temporary guard and comes back by move assignment. The lock has to
  // stay held throughout, and the emptied temporary must not release it when it is destroyed.
  outer = aio::Lock::Guard(std::move(outer));
  EXPECT_TRUE(lock.locked());
  outer.unlock();
  outer.unlock();  // a second unlock is a no-op, not a second release
  EXPECT_FALSE(lock.locked());
}

TEST(AioLock, GuardMovesOwnershipAndReleasesOnce) {
  run(lock_guard_moves());
}

awaitable<void> lock_is_not_reentrant() {
  aio::Lock lock;
  auto guard = co_await lock.lock();
  // The holder asking again waits like anyone else (here until the time limit cancels the wait).
  EXPECT_THROW(co_await aio::with_timeout(lock.lock(), 1ms), aio::TimeoutError);
  EXPECT_TRUE(lock.locked());
  guard.unlock();
  // The timed-out request has left the queue. Otherwise this unlock would hand the lock to a
  // waiter that no longer exists, and the lock would still report as held.
  EXPECT_FALSE(lock.locked());
}

TEST(AioLock, IsNotReentrant) {
  run(lock_is_not_reentrant());
}

// ---------------------------------------------------------------------------------------------
// Teardown: destroying the loop destroys every suspended frame.

struct Live {
  // Inside the constructor `count` names the parameter, which refers to the same int as the
  // member, so constructor and destructor move one shared counter up and down.
  explicit Live(int& count) : count(count) { ++count; }
  ~Live() { --count; }
  int& count;
};

// The Live object is a local and so sits in the coroutine frame. The counter rises when the body
// starts and falls when the frame goes, whether the coroutine finished or was destroyed while
// suspended.
awaitable<void> live_wait_event(int& live, aio::Event& event) {
  Live l(live);
  co_await event.wait();
}

// Stays suspended with the lock in hand. When the loop is torn down, destroying this frame runs
// the guard's destructor while other frames are still queued for the same lock.
awaitable<void> live_hold_lock(int& live, aio::Lock& lock, aio::Event& event) {
  Live l(live);
  auto guard = co_await lock.lock();
  co_await event.wait();
}

awaitable<void> live_wait_lock(int& live, aio::Lock& lock) {
  Live l(live);
  auto guard = co_await lock.lock();
}

awaitable<void> live_sleep(int& live) {
  Live l(live);
  co_await aio::sleep(1h);
}

awaitable<void> live_timeout(int& live, aio::Event& event) {
  Live l(live);
  co_await aio::with_timeout(event.wait(), 1h);
}

awaitable<void> live_await_task(int& live, aio::Task<void> task) {
  Live l(live);
  co_await task.wait();
}

TEST(AioTeardown, DestroyingTheLoopDestroysSuspendedFrames) {
  int live = 0;
  {
    // The event and the lock are declared outside the loop's block because the suspended frames
    // refer to them, and those frames go only when the loop is destroyed.
    aio::Event event;  // outlives the loop
    aio::Lock lock;
    {
      aio::Loop loop;
      auto ex = loop.executor();
      // Spawned first so that it is the one to get the lock; the two live_wait_lock() tasks behind
      // it then have to queue.
      auto holder = aio::spawn(ex, live_hold_lock(live, lock, event));
      // The returned handle is dropped at once. That does not end the task, which the loop keeps
      // alive, as the count of seven below confirms.
      aio::spawn(ex, live_wait_event(live, event));
      aio::spawn(ex, live_wait_lock(live, lock));
      aio::spawn(ex, live_wait_lock(live, lock));
      aio::spawn(ex, live_sleep(live));
      aio::spawn(ex, live_timeout(live, event));
      aio::spawn(ex, live_await_task(live, holder));
      // The loop returns when settle() finishes, although other tasks are still suspended. By then
      // all seven have started: the holder, one event waiter, two lock waiters, the sleeper, the
      // timed wait and the task awaiting the holder.
      loop.run_until_complete(settle(10));
      EXPECT_EQ(live, 7);
      EXPECT_TRUE(lock.locked());
    }
    EXPECT_EQ(live, 0);
    // Destroying the holder's frame released the lock, and neither queued waiter was left as its
    // owner.
    EXPECT_FALSE(lock.locked());
  }
}

// ---------------------------------------------------------------------------------------------
// sleep

awaitable<void> log_turns(std::string name, std::vector<std::string>& log) {
  for (int i = 1; i <= 2; ++i) {
    log.push_back(name + std::to_string(i));
    co_await aio::sleep(0s);
  }
}

awaitable<void> sleep_zero_yields() {
  auto ex = co_await current_executor();
  std::vector<std::string> log;
  auto a = aio::spawn(ex, log_turns("a", log));
  auto b = aio::spawn(ex, log_turns("b", log));
  std::vector both{a, b};
  co_await aio::gather(both);
  // Each zero sleep sends its task behind the other one: a logs a1 and yields, b logs b1 and
  // yields, then a2 and b2 follow. If a zero sleep returned without suspending, the log would read
  // a1, a2, b1, b2.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
  co_await aio::sleep(1ms);  // a real timer completes normally
}

TEST(AioSleep, ZeroDelayLetsOtherTasksRun) {
  run(sleep_zero_yields());
}

awaitable<void> sleep_cancelled() {
  auto task = aio::spawn(co_await current_executor(), aio::sleep(1h));
  co_await settle();
  task.cancel();
  EXPECT_THROW(co_await task.wait(), aio::CancelledError);
  EXPECT_TRUE(task.cancelled());
}

TEST(AioSleep, IsCancellable) {
  run(sleep_cancelled());
}

// ---------------------------------------------------------------------------------------------
// with_timeout

awaitable<int> catch_cancellation_and_return(aio::Event& never, int value) {
  try {
    co_await never.wait();
  } catch (const aio::CancelledError&) {
  }
  co_return value;
}

// The one-hour limits are not meant to be reached. The 1ms limits are bound to be, since those
// bodies wait on an event that nobody sets, so no case depends on fine timing.
awaitable<void> with_timeout_cases() {
  aio::Event never;
  EXPECT_EQ(co_await aio::with_timeout(value_after_yield(3), 1h), 3);

  aio::Event ready;
  ready.set();
  co_await aio::with_timeout(ready.wait(), 1h);  // void body

  try {
    co_await aio::with_timeout(throw_invalid("inner"), 1h);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "inner");  // the body's own error, not a timeout
  }

  std::string seen;
  // The two sides see different errors: the body is interrupted by CancelledError, and
  // with_timeout() turns that into TimeoutError for its caller.
  EXPECT_THROW(co_await aio::with_timeout(wait_noting_cancellation(never, seen), 1ms), aio::TimeoutError);
  EXPECT_EQ(seen, "CancelledError");  // the body was cancelled and had unwound

  // A body that still produces its value when interrupted keeps it.
  EXPECT_EQ(co_await aio::with_timeout(catch_cancellation_and_return(never, 11), 1ms), 11);
}

TEST(AioWithTimeout, ReturnsRaisesOrTimesOut) {
  run(with_timeout_cases());
}

awaitable<void> timed_wait(aio::Event& never, std::string& seen) {
  co_await aio::with_timeout(wait_noting_cancellation(never, seen), 1h);
}

awaitable<void> with_timeout_outer_cancel() {
  aio::Event never;
  std::string seen;
  auto task = aio::spawn(co_await current_executor(), timed_wait(never, seen));
  co_await settle();
  task.cancel();
  try {
    co_await task.wait();
    ADD_FAILURE() << "no exception";
  } catch (const aio::TimeoutError&) {
    // With a limit of one hour the timer cannot be the cause, so a TimeoutError here would mean
    // that the caller's own cancellation had been mistaken for an expired limit.
    ADD_FAILURE() << "cancellation reported as a timeout";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(aio::is_cancellation(e));
  }
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(seen, "CancelledError");
}

TEST(AioWithTimeout, CancellingTheCallerCancelsTheBody) {
  run(with_timeout_outer_cancel());
}

// ---------------------------------------------------------------------------------------------
// wait_for_first

awaitable<void> first_of_tasks() {
  auto ex = co_await current_executor();
  {
    aio::Event e0, e1;
    auto t0 = aio::spawn(ex, wait_then_return(e0, 0));
    auto t1 = aio::spawn(ex, wait_then_return(e1, 1));
    e1.set();
    // AnyTask hides the result type, so tasks with different results can share one list. It names
    // the same task as the typed handle, through which the outcome is read afterwards.
    std::vector<aio::AnyTask> tasks{t0, t1};
    EXPECT_EQ(co_await aio::wait_for_first(tasks), 1u);
    EXPECT_EQ(t1.result(), 1);
    EXPECT_FALSE(t0.done());  // left running
    e0.set();
    // Besides proving that the loser ran on, this lets t0 finish before e0, which it refers to,
    // goes out of scope.
    EXPECT_EQ(co_await t0.wait(), 0);
  }
  {
    aio::Event e0, e1, e2;
    std::string seen0, seen2;
    auto t0 = aio::spawn(ex, wait_noting_cancellation(e0, seen0));
    auto t1 = aio::spawn(ex, wait_then_throw(e1, "first"));
    auto t2 = aio::spawn(ex, wait_noting_cancellation(e2, seen2));
    e1.set();
    std::vector<aio::AnyTask> tasks{t0, t1, t2};
    // With Pending::cancel the call returns only after the losers have unwound, so both are done
    // and `seen0` is filled without any further turns. The winner failed, yet the call still
    // returns its index instead of throwing.
    EXPECT_EQ(co_await aio::wait_for_first(tasks, aio::Pending::cancel), 1u);
    EXPECT_TRUE(t0.done() && t0.cancelled());
    EXPECT_TRUE(t2.done() && t2.cancelled());
    EXPECT_EQ(seen0, "CancelledError");
    EXPECT_THROW(t1.result(), std::invalid_argument);  // the winner's outcome stays on its task
  }
  {
    aio::Event never;
    auto pending = aio::spawn(ex, wait_then_return(never, 0));
    auto finished = aio::spawn(ex, value_after_yield(1));
    auto also_finished = aio::spawn(ex, value_after_yield(2));
    std::vector both{finished, also_finished};
    co_await aio::gather(both);
    std::vector<aio::AnyTask> tasks{pending, also_finished, finished};
    // Two of the tasks have already finished, and the one listed earlier wins: index 1 is
    // `also_finished`, although `finished` was spawned before it. The unfinished task at index 0
    // is passed over and cancelled.
    EXPECT_EQ(co_await aio::wait_for_first(tasks, aio::Pending::cancel), 1u);
    EXPECT_TRUE(pending.cancelled());
  }
  std::vector<aio::AnyTask> none;
  // With no tasks there is nothing that could ever finish, so an empty list is refused instead of
  // waiting for ever.
  EXPECT_THROW(co_await aio::wait_for_first(none), std::invalid_argument);
}

TEST(AioWaitForFirst, ReturnsTheFirstFinishedTaskAndLeavesOrCancelsTheRest) {
  run(first_of_tasks());
}

awaitable<std::size_t> first_of_waiting(std::vector<aio::AnyTask> tasks) {
  co_return co_await aio::wait_for_first(std::move(tasks), aio::Pending::cancel);
}

awaitable<void> first_of_tasks_caller_cancelled() {
  auto ex = co_await current_executor();
  aio::Event never;
  auto t0 = aio::spawn(ex, wait_then_return(never, 0));
  auto t1 = aio::spawn(ex, wait_then_return(never, 1));
  auto waiter = aio::spawn(ex, first_of_waiting({t0, t1}));
  co_await settle();
  waiter.cancel();
  EXPECT_THROW(co_await waiter.wait(), aio::CancelledError);
  // The waiter may end before the two tasks have run again, so they get a few turns to unwind
  // before their state is checked.
  co_await settle();
  EXPECT_TRUE(t0.cancelled());
  EXPECT_TRUE(t1.cancelled());
}

TEST(AioWaitForFirst, CancellingTheCallerCancelsTasksItWouldCancel) {
  run(first_of_tasks_caller_cancelled());
}

awaitable<std::string> wait_then_text(aio::Event& event, std::string text) {
  co_await event.wait();
  co_return text;
}

awaitable<void> first_of_awaitables() {
  aio::Event e0, e1, never;
  std::string seen;
  e1.set();
  // This form takes awaitables, runs them itself and returns a variant whose index is the position
  // of the winner. Since e1 is already set, the second one finishes while the first and third are
  // still waiting.
  auto first = co_await aio::wait_for_first(wait_then_return(e0, 0), wait_then_text(e1, "second"),
                                            wait_noting_cancellation(never, seen));
  EXPECT_EQ(first.index(), 1u);
  // A failed EXPECT_EQ does not stop the test, so the index is checked again to keep std::get from
  // throwing on the wrong alternative.
  if (first.index() == 1) {
    EXPECT_EQ(std::get<1>(first), "second");
  }
  EXPECT_EQ(seen, "CancelledError");  // the others were cancelled and have unwound

  auto none_yet = co_await aio::wait_for_first(never.wait(), value_after_yield(4));
  EXPECT_EQ(none_yet.index(), 1u);
  if (none_yet.index() == 1) {
    EXPECT_EQ(std::get<1>(none_yet), 4);
  }

  // The winner's exception is thrown directly to the caller, who holds no task from which it could
  // be read later.
  EXPECT_THROW(co_await aio::wait_for_first(wait_then_return(never, 0), throw_invalid("winner failed")),
               std::invalid_argument);
}

TEST(AioWaitForFirst, OfAwaitablesReturnsTheFirstValueByIndex) {
  run(first_of_awaitables());
}

// ---------------------------------------------------------------------------------------------
// gather

awaitable<void> gather_in_order() {
  auto ex = co_await current_executor();
  aio::Event e0, e1;
  std::vector<aio::Task<int>> tasks{aio::spawn(ex, wait_then_return(e0, 0)),
                                    aio::spawn(ex, wait_then_return(e1, 1)),
                                    aio::spawn(ex, value_after_yield(2))};
  auto gathering = aio::spawn(ex, aio::gather(tasks));
  co_await settle();
  e1.set();
  co_await settle();
  EXPECT_FALSE(gathering.done());
  e0.set();
  auto results = co_await gathering.wait();
  // The tasks end in the order 2, 1, 0, because the last one needs no event and e1 is set before
  // e0. The results still follow the order of the list.
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2}));
  // Nothing to gather is a valid request and yields an empty result, whereas wait_for_first()
  // rejects an empty list.
  EXPECT_TRUE((co_await aio::gather(std::vector<aio::Task<int>>{})).empty());

  aio::Event ready;
  ready.set();
  // Given separate tasks instead of a vector, gather() returns one value per task, each of its own
  // type. A task without a result takes its place as std::monostate, so the positions still match
  // the arguments.
  auto [number, nothing, text] =
      co_await aio::gather(aio::spawn(ex, value_after_yield(5)), aio::spawn(ex, ready.wait()),
                           aio::spawn(ex, wait_then_text(ready, "t")));
  EXPECT_EQ(number, 5);
  EXPECT_EQ(nothing, std::monostate{});
  EXPECT_EQ(text, "t");
}

// ---------------------------------------------------------------------------------------------
// TaskSet

awaitable<void> task_set_keeps_only_running_tasks() {
  const aio::Executor executor = co_await asio::this_coro::executor;
  aio::TaskSet set;
  // The waiters keep references to their gates. Held by pointer, the events keep their addresses
  // when the vector grows.
  std::vector<std::unique_ptr<aio::Event>> gates;
  for (int i = 0; i < 5; ++i) gates.push_back(std::make_unique<aio::Event>());
  std::vector<aio::Task<int>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(aio::spawn(executor, wait_then_return(*gates[i], i)));
    set.add(tasks.back());
  }
  EXPECT_EQ(set.size(), 5u);
  // Finished out of order, each leaves at once; those left stay oldest first.
  gates[3]->set();
  gates[1]->set();
  co_await settle();
  EXPECT_EQ(set.size(), 3u);
  std::vector<aio::AnyTask> left = set.tasks();
  EXPECT_EQ(left.size(), 3u);
  const std::vector<int> expected_left = {0, 2, 4};
  // Both sizes are checked because a failed EXPECT_EQ above does not end the test. Comparing
  // core() tests identity: the set must hold the very tasks 0, 2 and 4.
  for (std::size_t k = 0; k < left.size() && k < expected_left.size(); ++k)
    EXPECT_EQ(left[k].core(), tasks[static_cast<std::size_t>(expected_left[k])].core());
  // A finished task is not kept.
  set.add(tasks[3]);
  EXPECT_EQ(set.size(), 3u);
  set.cancel_all();
  // cancel_all() only asks the tasks to stop; they leave the set when they have unwound, and that
  // is what is awaited here.
  co_await set.wait_empty();
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(tasks[0].cancelled());
  EXPECT_TRUE(tasks[4].cancelled());
  // This task had finished and left the set before cancel_all(), so its value is untouched.
  EXPECT_FALSE(tasks[1].cancelled());
  EXPECT_EQ(tasks[1].result(), 1);
}

TEST(AioTaskSet, KeepsOnlyRunningTasksAndCancelsThoseLeft) {
  run(task_set_keeps_only_running_tasks());
}

// Sets the next gate when its own opens, and adds the next waiter to the set while the set is awaited.
awaitable<void> open_and_add(aio::TaskSet& set, std::vector<std::unique_ptr<aio::Event>>& gates,
                             std::size_t i) {
  co_await gates[i]->wait();
  if (i + 1 < gates.size()) {
    const aio::Executor executor = co_await asio::this_coro::executor;
    // The successor joins the set while this task is still running and thus still a member, so the
    // set is not empty between one link of the chain and the next.
    set.add(aio::spawn(executor, open_and_add(set, gates, i + 1)));
    gates[i + 1]->set();
  }
}

awaitable<void> task_set_waits_for_tasks_added_meanwhile() {
  const aio::Executor executor = co_await asio::this_coro::executor;
  aio::TaskSet set;
  std::vector<std::unique_ptr<aio::Event>> gates;
  for (int i = 0; i < 4; ++i) gates.push_back(std::make_unique<aio::Event>());
  set.add(aio::spawn(executor, open_and_add(set, gates, 0)));
  gates[0]->set();
  // The chain starts with one task and adds three more while this wait is suspended. Returning
  // when the first one leaves would be too early; the last gate being set below shows that the
  // whole chain ran.
  co_await set.wait_empty();
  EXPECT_TRUE(set.empty());
  for (const auto& gate : gates) EXPECT_TRUE(gate->is_set());
}

TEST(AioTaskSet, WaitEmptyIncludesTasksAddedMeanwhile) {
  run(task_set_waits_for_tasks_added_meanwhile());
}

// The handle is passed in by reference so that the test can read the outcome after the loop and
// this coroutine have gone.
awaitable<void> task_set_forgets_tasks_when_destroyed(aio::Event& gate, aio::Task<int>& task) {
  const aio::Executor executor = co_await asio::this_coro::executor;
  task = aio::spawn(executor, wait_then_return(gate, 7));
  {
    aio::TaskSet set;
    set.add(task);
  }
  // The task outlives the set, and its end touches nothing of it.
  gate.set();
  co_await task.wait_done();
}

TEST(AioTaskSet, ATaskOutlivesADestroyedSet) {
  aio::Event gate;
  aio::Task<int> task;
  run(task_set_forgets_tasks_when_destroyed(gate, task));
  // The loop that ran the task no longer exists. The result is kept with the task, so the handle
  // alone is enough to read it.
  EXPECT_EQ(task.result(), 7);
}

TEST(AioGather, ReturnsResultsInTheOrderGiven) {
  run(gather_in_order());
}

awaitable<void> gather_first_failure() {
  auto ex = co_await current_executor();
  aio::Event e0, e1;
  auto t0 = aio::spawn(ex, wait_then_throw(e0, "zero"));
  auto t1 = aio::spawn(ex, wait_then_throw(e1, "one"));
  auto gathering = aio::spawn(ex, aio::gather(std::vector{t0, t1}));
  co_await settle();
  e1.set();
  try {
    co_await gathering.wait();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "one");  // the first to fail, not the first listed
  }
  EXPECT_FALSE(t0.done());  // the others run on
  e0.set();
  // t0 fails after the gather is over, and its error goes to whoever still holds its handle.
  // Awaiting it also lets it finish before e0 goes out of scope.
  EXPECT_THROW(co_await t0.wait(), std::invalid_argument);
}

TEST(AioGather, RaisesTheFirstFailureAtOnce) {
  run(gather_first_failure());
}

// Cancelling the gathering passes the cancellation on to its tasks. This differs from the failure
// of one task, which leaves the others running.
awaitable<void> gather_cancelled() {
  auto ex = co_await current_executor();
  aio::Event never;
  auto t0 = aio::spawn(ex, wait_then_return(never, 0));
  auto t1 = aio::spawn(ex, wait_then_return(never, 1));
  auto gathering = aio::spawn(ex, aio::gather(std::vector{t0, t1}));
  co_await settle();
  gathering.cancel();
  EXPECT_THROW(co_await gathering.wait(), aio::CancelledError);
  co_await settle();
  EXPECT_TRUE(t0.cancelled());
  EXPECT_TRUE(t1.cancelled());
}

TEST(AioGather, CancellingTheCallerCancelsTheTasks) {
  run(gather_cancelled());
}

// ---------------------------------------------------------------------------------------------
// run_blocking

awaitable<void> blocking_value_and_error(asio::thread_pool& pool) {
  auto loop_thread = std::this_thread::get_id();
  // The lambda runs on a pool thread, but the coroutine continues on the loop's thread, so code
  // after the co_await may again use state that belongs to the loop.
  auto worker_thread = co_await aio::run_blocking(pool, [] { return std::this_thread::get_id(); });
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // resumed on the loop

  // The return type is written out because a body that only throws would be deduced as void, and
  // this case is about a call that should have produced a value.
  EXPECT_THROW(co_await aio::run_blocking(pool, []() -> int { throw std::out_of_range("from the pool"); }),
               std::out_of_range);

  auto owned = std::make_unique<int>(8);
  int seen = 0;
  auto read_owned = [owned = std::move(owned), &seen] { seen = *owned; };  // named: see run_blocking
  // Passing the pool's executor works as well as passing the pool. The callable owns a unique_ptr,
  // so run_blocking() has to move it along and cannot require a copy.
  co_await aio::run_blocking(pool.get_executor(), std::move(read_owned));
  EXPECT_EQ(seen, 8);
}

TEST(AioRunBlocking, ReturnsTheResultOrRaisesTheErrorOfTheCall) {
  asio::thread_pool pool(2);
  aio::Loop loop;
  loop.run_until_complete(blocking_value_and_error(pool));
  pool.join();
}

awaitable<int> blocking_waits_for(asio::thread_pool& pool, std::shared_future<int> input) {
  auto doubled = [input] { return input.get() * 2; };
  co_return co_await aio::run_blocking(pool, std::move(doubled));
}

awaitable<void> loop_runs_while_blocked(asio::thread_pool& pool) {
  std::promise<int> promise;
  // The call blocks in input.get() on a pool thread until the promise is set. If it blocked the
  // loop's thread instead, set_value() below would not be reached and the test would hang.
  auto blocked =
      aio::spawn(co_await current_executor(), blocking_waits_for(pool, promise.get_future().share()));
  co_await settle();  // the loop keeps turning while the call blocks
  EXPECT_FALSE(blocked.done());
  promise.set_value(21);  // only the loop thread can release the call
  EXPECT_EQ(co_await blocked.wait(), 42);
}

TEST(AioRunBlocking, DoesNotBlockTheLoop) {
  aio::Loop loop;
  loop.run_until_complete(loop_runs_while_blocked(loop.blocking_pool()));
}

awaitable<void> blocking_cancelled(asio::thread_pool& pool, std::promise<int>& release) {
  auto call = aio::spawn(co_await current_executor(), blocking_waits_for(pool, release.get_future().share()));
  co_await settle();
  call.cancel();
  // The promise is still unset, so the pool thread is still blocked when this wait ends.
  // Cancelling frees the awaiter and does not interrupt the call itself.
  EXPECT_THROW(co_await call.wait(), aio::CancelledError);  // while the call is still blocked
}

TEST(AioRunBlocking, CancelledAwaiterDoesNotWaitForTheCall) {
  std::promise<int> release;
  {
    aio::Loop loop;
    loop.run_until_complete(blocking_cancelled(loop.blocking_pool(), release));
    // The value must be set before the loop goes out of scope. Its destructor joins the pool, and
    // that join would wait for ever for a call still blocked on the promise.
    release.set_value(1);  // the abandoned call finishes; the Loop joins its pool
  }
}

awaitable<void> many_blocking_calls(asio::thread_pool& pool) {
  auto ex = co_await current_executor();
  std::vector<aio::Task<int>> tasks;
  // Each lambda copies i because it runs later on another thread, when the loop variable has
  // already moved on. The 32 calls may finish in any order; gather() puts the squares back in
  // place.
  for (int i = 0; i < 32; ++i)
    tasks.push_back(aio::spawn(ex, aio::run_blocking(pool, [i] { return i * i; })));
  auto squares = co_await aio::gather(tasks);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(squares[i], i * i);
}

TEST(AioRunBlocking, ManyConcurrentCalls) {
  aio::Loop loop;
  loop.run_until_complete(many_blocking_calls(loop.blocking_pool()));
}

// A plain io_context returns from run() as soon as it has no work left. A call out on the pool
// must therefore count as pending work, or run() would return early and result() would throw
// InvalidStateError.
TEST(AioRunBlocking, WorksOnAPlainIoContextRunUntilOutOfWork) {
  asio::thread_pool pool(1);
  asio::io_context context;
  auto task = aio::spawn(context, aio::run_blocking(pool, [] { return 5; }));
  context.run();  // returns only once the call is back and the task has finished
  EXPECT_EQ(task.result(), 5);
  pool.join();
}

// Ownership moves from `held` into the lambda and from there into run_blocking(), so this frame
// keeps nothing but a weak_ptr. The count is therefore the number of owners left behind by the
// call's machinery, and 0 means that the captures are gone.
awaitable<long> holder_count_after_call(asio::thread_pool& pool, std::shared_ptr<int> held) {
  std::weak_ptr<int> watch = held;
  auto read = [held = std::move(held)] { return *held; };
  co_await aio::run_blocking(pool, std::move(read));
  co_return watch.use_count();
}

// A loop made and dropped per call, as a caller of the server does: once the awaiting coroutine is
// back, the pool thread must hold nothing of that loop, nor of what the call captured.
TEST(AioRunBlocking, APoolOutlivingItsLoopsHoldsNothingOfThem) {
  asio::thread_pool pool(1);
  // The pool thread and the resumed loop run side by side, so a capture released too late would
  // show up only now and then. Many rounds make such a late release likely to be noticed.
  for (int i = 0; i < 300; ++i) {
    aio::Loop loop;
    EXPECT_EQ(loop.run_until_complete(holder_count_after_call(pool, std::make_shared<int>(i))), 0) << i;
  }
  pool.join();
}

// ---------------------------------------------------------------------------------------------
// the warm runner

awaitable<void> calls_one_after_another(aio::WarmRunner& runner) {
  const auto loop_thread = std::this_thread::get_id();
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    // The next call is made only after the previous one was answered, so the runner's thread
    // should be free each time. Twenty equal ids leave a single entry in the set.
    threads.insert(co_await aio::run_blocking(runner, [] { return std::this_thread::get_id(); }));
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.count(loop_thread));
  EXPECT_THROW(
      co_await aio::run_blocking(runner, []() -> int { throw std::out_of_range("from the thread"); }),
      std::out_of_range);
}

// Calls that come one after another all run on the runner's one thread, whatever the pool holds.
TEST(AioWarmRunner, CallsOneAfterAnotherRunOnItsOneThread) {
  aio::Loop loop;
  // Declared after the loop so that it is destroyed first, while the loop's pool that it was given
  // still exists.
  aio::WarmRunner runner(loop.blocking_pool());
  loop.run_until_complete(calls_one_after_another(runner));
}

awaitable<void> quick_beside_slow(aio::WarmRunner& runner) {
  std::promise<int> release;
  std::shared_future<int> released = release.get_future().share();
  // Serves two purposes: it tells which thread the slow call got, and its becoming ready shows
  // that the call has really begun and occupies that thread.
  std::promise<std::thread::id> slow_thread;
  auto slow_call = [released, &slow_thread] {
    slow_thread.set_value(std::this_thread::get_id());
    return released.get();
  };
  auto slow = aio::spawn(co_await current_executor(), aio::run_blocking(runner, std::move(slow_call)));
  // Readiness is polled with a zero wait and a short sleep between tries. A plain get() would
  // block the loop's thread, and the loop could not turn in the meantime.
  std::future<std::thread::id> slow_started = slow_thread.get_future();
  while (slow_started.wait_for(0ms) != std::future_status::ready) co_await aio::sleep(1ms);
  // The slow call holds the warm thread: every call meanwhile is answered, by the pool.
  const std::thread::id warm = slow_started.get();
  for (int i = 0; i < 5; ++i) {
    const std::thread::id quick =
        co_await aio::run_blocking(runner, [] { return std::this_thread::get_id(); });
    EXPECT_NE(quick, warm);
    EXPECT_FALSE(slow.done());
  }
  // Released only after the five quick calls, so each of them was answered while the warm thread
  // was still held.
  release.set_value(7);
  EXPECT_EQ(co_await slow.wait(), 7);
  // Free again, the warm thread takes the next call.
  EXPECT_EQ(co_await aio::run_blocking(runner, [] { return std::this_thread::get_id(); }), warm);
}

TEST(AioWarmRunner, ACallWhileItsThreadIsBusyRunsOnThePool) {
  aio::Loop loop;
  aio::WarmRunner runner(loop.blocking_pool());
  loop.run_until_complete(quick_beside_slow(runner));
}

awaitable<long> holder_count_after_warm_call(aio::WarmRunner& runner, std::shared_ptr<int> held) {
  std::weak_ptr<int> watch = held;
  auto read = [held = std::move(held)] { return *held; };
  EXPECT_EQ(co_await aio::run_blocking(runner, std::move(read)), 4);
  co_return watch.use_count();
}

// What a call captured is released on its thread before the loop hears of the end.
TEST(AioWarmRunner, ACallsValuesAreGoneWhenItsCallerResumes) {
  aio::Loop loop;
  aio::WarmRunner runner(loop.blocking_pool());
  EXPECT_EQ(loop.run_until_complete(holder_count_after_warm_call(runner, std::make_shared<int>(4))), 0);
}

// Going away, the runner waits for the call on its thread, as a pool that is joined does.
TEST(AioWarmRunner, EndingWaitsForTheRunningCall) {
  asio::thread_pool pool(1);
  // Atomic because it is written on the runner's thread and read on this one.
  std::atomic<bool> finished = false;
  std::promise<void> started;
  {
    aio::WarmRunner runner(pool);
    runner.post([&] {
      started.set_value();
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    // Waits until the call is running, so that the runner's destructor meets a call in progress
    // and not one still queued. The 20ms sleep then makes it likely that the destructor begins
    // before the call ends.
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
  pool.join();
}

// ---------------------------------------------------------------------------------------------
// Crossing threads

awaitable<int> value_on_loop(int value) {
  co_await aio::sleep(0s);
  co_return value;
}

awaitable<void> from_other_thread(asio::io_context& context) {
  auto loop_thread = std::this_thread::get_id();
  aio::Event posted;
  std::thread::id call_thread;
  int coroutine_value = 0;
  bool call_error = false;
  // Each get() blocks this thread until the loop has done the work. That works because the
  // coroutine is suspended at posted.wait(), which leaves the loop free to serve the calls.
  std::thread other([&] {
    call_thread = aio::call_on_loop(context, [] { return std::this_thread::get_id(); }).get();
    try {
      aio::call_on_loop(context, [] { throw std::runtime_error("on the loop"); }).get();
    } catch (const std::runtime_error&) {
      call_error = true;
    }
    coroutine_value = aio::run_coroutine_threadsafe(context, value_on_loop(12)).get();
    // The event is set by a call posted to the loop, so set() runs on the thread of the coroutine
    // it wakes.
    aio::post_to_loop(context, [&posted] { posted.set(); });
  });
  // The wait has to come before the join. Joining first would block the loop's thread while the
  // other thread waits for that same loop to answer its calls.
  co_await posted.wait();
  other.join();
  EXPECT_EQ(call_thread, loop_thread);
  EXPECT_TRUE(call_error);
  EXPECT_EQ(coroutine_value, 12);
}

TEST(AioThreads, OtherThreadsHandWorkToTheLoop) {
  aio::Loop loop;
  loop.run_until_complete(from_other_thread(loop.context()));
}

TEST(AioThreads, CoroutineOfADestroyedLoopReportsABrokenPromise) {
  std::future<int> result;
  {
    aio::Loop loop;
    // The loop is not run, so the coroutine is scheduled but does not start. Destroying the loop
    // drops its promise, and the future reports broken_promise instead of leaving its holder
    // waiting for ever.
    result = aio::run_coroutine_threadsafe(loop.context(), value_on_loop(1));
  }
  try {
    result.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

// ---------------------------------------------------------------------------------------------
// Loop

awaitable<void> fail_with(std::string message) {
  co_await aio::sleep(0s);
  throw std::runtime_error(message);
}

awaitable<void> nested_run(aio::Loop& loop) {
  // A loop cannot be run again from inside one of its own coroutines. The inner call is refused
  // with an exception, and the outer run carries on to its end.
  EXPECT_THROW(loop.run_until_complete(settle()), aio::InvalidStateError);
  co_return;
}

awaitable<void> stop_then_wait(aio::Loop& loop, aio::Event& never) {
  // Stopping takes effect while this coroutine is still waiting. The run then has no result to
  // return, so run_until_complete() throws a runtime_error.
  loop.stop();
  co_await never.wait();
}

TEST(AioLoop, RunUntilCompleteReturnsRaisesAndCanRunAgain) {
  aio::Loop loop;
  EXPECT_EQ(loop.run_until_complete(value_after_yield(1)), 1);
  try {
    loop.run_until_complete(fail_with("main failed"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "main failed");
  }
  loop.run_until_complete(nested_run(loop));

  aio::Event never;
  EXPECT_THROW(loop.run_until_complete(stop_then_wait(loop, never)), std::runtime_error);
  // The same loop has by now seen a failed main coroutine, a refused nested run and a stop, and it
  // must still complete a new run normally.
  EXPECT_EQ(loop.run_until_complete(value_after_yield(2)), 2);
}

awaitable<void> raise_and_wait(int signal_number, aio::Event& delivered) {
  // raise() returns before the registered handler has been called, because the handler runs later
  // as work of the loop. The wait keeps the loop running until then.
  std::raise(signal_number);
  co_await delivered.wait();
}

TEST(AioLoop, SignalHandlersRunOnTheLoop) {
  aio::Loop loop;
  aio::Event delivered;
  std::vector<int> received;
  std::thread::id handler_thread;
  auto record = [&](int signal_number) {
    received.push_back(signal_number);
    handler_thread = std::this_thread::get_id();
    delivered.set();
  };
  // Both handlers must be in place before the signals are raised, as the default action of SIGTERM
  // and SIGINT would end the test process.
  loop.add_signal_handler(SIGTERM, record);
  loop.add_signal_handler(SIGINT, record);
  loop.run_until_complete(raise_and_wait(SIGTERM, delivered));
  // Without this the second wait would find the event still set and could return before the SIGINT
  // handler had run.
  delivered.clear();
  loop.run_until_complete(raise_and_wait(SIGINT, delivered));
  EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  EXPECT_TRUE(loop.remove_signal_handler(SIGTERM));
  // The return value tells whether a handler was registered, so removing the same one a second
  // time gives false.
  EXPECT_FALSE(loop.remove_signal_handler(SIGTERM));
  EXPECT_TRUE(loop.remove_signal_handler(SIGINT));
}

}  // namespace
