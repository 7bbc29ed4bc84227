/*
 * Checks the recording of call durations, the wrappers that time calls, and the conversion of
 * seconds into durations and clock readings. A collector keeps a record per tool name; track(name)
 * returns a function that wraps a plain callable or a coroutine, and the wrapper reads a clock in
 * seconds and records milliseconds under that name. Snapshots are rounded to two decimals, whereas
 * ToolStats itself is unrounded. Where exact durations matter, a clock that steps by a fixed
 * amount is passed in.
 */
#include "halvet_mordane/utils/timing.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "halvet_mordane/utils/timing_async.h"

namespace hm = halvet_mordane::utils;

namespace {

// A clock that moves on by `step` seconds at every read, so every timed call lasts exactly `step`.
hm::SecondsClock stepping_clock(double step) {
  // The counter is held by shared_ptr so that every copy of the lambda advances the same clock; a
  // copy with its own counter would go its own way from there. Two reads in a row differ by step,
  // so 0.004 is recorded as 4.0 milliseconds.
  auto now = std::make_shared<double>(100.0);
  return [now, step] {
    *now += step;
    return *now;
  };
}

hm::ToolStats stats_of(std::initializer_list<double> durations) {
  hm::ToolStats stats;
  for (double d : durations) stats.add_time(d);
  return stats;
}

// --- ToolStats -----------------------------------------------------------------------------------

TEST(ToolStats, EmptyRecordReportsZeros) {
  hm::ToolStats stats;
  stats.add_error();
  stats.add_error();
  stats.add_error();
  EXPECT_EQ(stats.errors, 3);
  EXPECT_EQ(stats.count(), 0);
  EXPECT_EQ(stats.avg_ms(), 0.0);
  EXPECT_EQ(stats.p95_ms(), 0.0);
  EXPECT_EQ(stats.min_ms(), 0.0);
  EXPECT_EQ(stats.max_ms(), 0.0);
}

TEST(ToolStats, SingleDuration) {
  const hm::ToolStats stats = stats_of({5.0});
  EXPECT_EQ(stats.count(), 1);
  EXPECT_EQ(stats.avg_ms(), 5.0);
  EXPECT_EQ(stats.p95_ms(), 5.0);
  EXPECT_EQ(stats.min_ms(), 5.0);
  EXPECT_EQ(stats.max_ms(), 5.0);
}

// The expected values match a zero-based index of 0.95 * n, rounded down, into the sorted
// durations. For n = 21 that is 19.95, so index 19, which holds 20.0; for n = 20 it is 19, the
// largest value.
TEST(ToolStats, P95IsTheNearestRankRoundedDown) {
  struct Case {
    int n;
    double expected;
  };
  for (const Case& c : std::vector<Case>{
           {1, 1.0}, {20, 20.0}, {21, 20.0}, {40, 39.0}, {41, 39.0}, {100, 96.0}, {1000, 951.0}}) {
    hm::ToolStats stats;
    // Added newest-first so that the result cannot come from the order of arrival.
    for (int i = c.n; i >= 1; --i) stats.add_time(static_cast<double>(i));
    EXPECT_EQ(stats.p95_ms(), c.expected) << "n = " << c.n;
  }
}

// Arrival order matters because the collector drops the oldest durations first. Computing the
// percentile therefore must not sort the stored deque in place.
TEST(ToolStats, ReadingKeepsTheOrderOfArrival) {
  const hm::ToolStats stats = stats_of({30.0, 10.0, 20.0});
  EXPECT_EQ(stats.p95_ms(), 30.0);
  EXPECT_EQ(stats.times, (std::deque<double>{30.0, 10.0, 20.0}));
  EXPECT_EQ(stats.min_ms(), 10.0);
  EXPECT_EQ(stats.max_ms(), 30.0);
}

TEST(ToolStats, MeanIsUnroundedAndCompensated) {
  EXPECT_EQ(stats_of({1.0, 2.0, 2.0}).avg_ms(), 5.0 / 3.0);
  // A plain running sum loses the small values next to the large ones: 1e16 + 1 + 1 - 1e16 gives 0.
  EXPECT_EQ(stats_of({1e16, 1.0, 1.0, -1e16}).avg_ms(), 0.5);
}

TEST(ToolStats, RecordsDoNotShareDurations) {
  hm::ToolStats a;
  hm::ToolStats b;
  a.add_time(1.0);
  EXPECT_EQ(b.count(), 0);
}

// --- TimingCollector -----------------------------------------------------------------------------

TEST(TimingCollector, UnknownToolGivesZerosAndCreatesNothing) {
  hm::TimingCollector collector;
  // The snapshot fields are, in order, name, count, mean, 95th percentile, minimum, maximum and
  // errors. Asking for an unknown name must answer without adding an entry, or mere lookups would
  // make tools appear in the list.
  EXPECT_EQ(collector.get_stats("never"), (hm::ToolStatsSnapshot{"never", 0, 0.0, 0.0, 0.0, 0.0, 0}));
  EXPECT_TRUE(collector.get_all_stats().empty());
  collector.reset_tool("never");
  EXPECT_TRUE(collector.get_all_stats().empty());
}

TEST(TimingCollector, ErrorOnlyToolIsListed) {
  hm::TimingCollector collector;
  collector.record_error("search");
  EXPECT_EQ(collector.get_all_stats(),
            (std::vector<hm::ToolStatsSnapshot>{{"search", 0, 0.0, 0.0, 0.0, 0.0, 1}}));
}

TEST(TimingCollector, KeepsOnlyTheNewestSamples) {
  hm::TimingCollector small(3);
  for (double d : {10.0, 20.0, 30.0, 40.0}) small.record("t", d);
  EXPECT_EQ(small.get_stats("t"), (hm::ToolStatsSnapshot{"t", 3, 30.0, 40.0, 20.0, 40.0, 0}));

  // The bound, 1000 by default, applies to durations only. The error recorded first is still
  // counted after 1001 durations, and a minimum of 7.0 proves that the 0.5 is gone.
  hm::TimingCollector collector;
  collector.record_error("t");
  collector.record("t", 0.5);  // the first duration, dropped by the 1001st
  for (int i = 0; i < 1000; ++i) collector.record("t", 7.0);
  EXPECT_EQ(collector.get_stats("t"), (hm::ToolStatsSnapshot{"t", 1000, 7.0, 7.0, 7.0, 7.0, 1}));
}

TEST(TimingCollector, LoweringTheBoundTakesEffectAtTheNextRecord) {
  hm::TimingCollector collector(10);
  for (double d : {1.0, 2.0, 3.0, 4.0}) collector.record("t", d);
  // Lowering the bound leaves the four stored durations alone. At the next record the three oldest
  // go at once, leaving 4.0 and 5.0 with a mean of 4.5; removing just one per record would not be
  // enough.
  collector.set_max_samples(2);
  EXPECT_EQ(collector.get_stats("t").count, 4);
  collector.record("t", 5.0);
  EXPECT_EQ(collector.get_stats("t"), (hm::ToolStatsSnapshot{"t", 2, 4.5, 5.0, 4.0, 5.0, 0}));
}

TEST(TimingCollector, RoundsHalfToEven) {
  hm::TimingCollector collector;
  for (double d : {1.0, 2.0, 2.0}) collector.record("a", d);
  // 0.125 and 0.375 are exact in binary, so they are true ties at two decimals: the first goes
  // down to 0.12 and the second up to 0.38, each to the even last digit.
  collector.record("b", 0.125);
  collector.record("c", 0.375);
  EXPECT_EQ(collector.get_stats("a").avg_ms, 1.67);
  EXPECT_EQ(collector.get_stats("b"), (hm::ToolStatsSnapshot{"b", 1, 0.12, 0.12, 0.12, 0.12, 0}));
  EXPECT_EQ(collector.get_stats("c").max_ms, 0.38);
}

TEST(TimingCollector, ListsToolsInCodePointOrder) {
  hm::TimingCollector collector;
  // Capitals come before small letters, as Z is 0x5A and a is 0x61, and the accented letter comes
  // last because its first UTF-8 byte is above every ASCII one. Byte order of UTF-8 text is the
  // same as code point order.
  for (const char* name : {"alpha", "Zeta", "\u00e9clair", "beta"}) collector.record(name, 1.0);
  std::vector<std::string> names;
  for (const auto& s : collector.get_all_stats()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta", "\u00e9clair"}));
}

TEST(TimingCollector, ResetAndResetTool) {
  hm::TimingCollector collector;
  collector.record("a", 1.0);
  collector.record("b", 2.0);
  collector.reset_tool("a");
  ASSERT_EQ(collector.get_all_stats().size(), 1u);
  EXPECT_EQ(collector.get_all_stats()[0].name, "b");
  collector.reset();
  EXPECT_TRUE(collector.get_all_stats().empty());
  collector.record("b", 3.0);
  EXPECT_EQ(collector.get_stats("b").count, 1);
}

TEST(TimingCollector, SnapshotAsJsonKeepsTheKeyOrder) {
  hm::TimingCollector collector;
  collector.record("t", 2.5);
  // ordered_json keeps keys in the order of insertion; the plain json type would sort them by
  // name.
  const nlohmann::ordered_json json = collector.get_all_stats();
  EXPECT_EQ(json.dump(),
            R"([{"name":"t","count":1,"avg_ms":2.5,"p95_ms":2.5,"min_ms":2.5,"max_ms":2.5,"errors":0}])");
  EXPECT_TRUE(json[0]["count"].is_number_integer());
  EXPECT_TRUE(json[0]["min_ms"].is_number_float());
}

TEST(TimingCollector, ConcurrentRecordingLosesNothing) {
  // The bound is far above the 4 * 1000 records, so no duration is dropped for lack of room and a
  // count below 4000 would mean a lost update. The threads also list all tools while others write,
  // so reads compete with the updates.
  hm::TimingCollector collector(100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        collector.record("shared", 1.0);
        collector.record_error("shared");
        collector.get_all_stats();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const hm::ToolStatsSnapshot stats = collector.get_stats("shared");
  EXPECT_EQ(stats.count, 4000);
  EXPECT_EQ(stats.errors, 4000);
}

// --- synchronous wrappers ------------------------------------------------------------------------

int add(int a, int b) {
  return a + b;
}

TEST(TimingWrapper, TimesSuccessfulCallsAndPassesResultsThrough) {
  hm::TimingCollector collector(1000, stepping_clock(0.004));
  const auto timed_add = collector.track("add")(add);
  EXPECT_EQ(timed_add(2, 3), 5);
  EXPECT_EQ(timed_add.wrapped(), &add);

  // Arguments are forwarded unchanged, references included.
  int target = 0;
  const auto set =
      collector.track("add")([](int& out, std::string text) { out = static_cast<int>(text.size()); });
  set(target, std::string("four"));
  EXPECT_EQ(target, 4);

  EXPECT_EQ(collector.get_stats("add"), (hm::ToolStatsSnapshot{"add", 2, 4.0, 4.0, 4.0, 4.0, 0}));
}

TEST(TimingWrapper, FailureCountsAnErrorAndPropagatesTheSameException) {
  hm::TimingCollector collector(1000, stepping_clock(0.001));
  const std::runtime_error original("boom");
  const auto failing = collector.track("f")([&]() -> int { throw original; });
  try {
    failing();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(collector.get_stats("f"), (hm::ToolStatsSnapshot{"f", 0, 0.0, 0.0, 0.0, 0.0, 1}));
}

// A tool with nothing but an error is listed too, so the empty list at the end proves that neither
// call counted as one. The system_error carries the operation_canceled code, and the int is not
// derived from std::exception.
TEST(TimingWrapper, CancellationIsNeitherTimedNorCounted) {
  hm::TimingCollector collector;
  const auto cancelled = collector.track("c")(
      [] { throw std::system_error(std::make_error_code(std::errc::operation_canceled)); });
  EXPECT_THROW(cancelled(), std::system_error);
  const auto foreign = collector.track("c")([] { throw 42; });  // not an ordinary failure either
  EXPECT_THROW(foreign(), int);
  EXPECT_TRUE(collector.get_all_stats().empty());
}

TEST(TimingWrapper, CallablesWrappedUnderOneNameShareTheRecord) {
  hm::TimingCollector collector(1000, stepping_clock(0.002));
  const auto wrap = collector.track("shared");
  wrap([] {})();
  wrap([] { return 1; })();
  EXPECT_EQ(collector.get_stats("shared").count, 2);
}

// --- coroutine wrappers --------------------------------------------------------------------------

asio::awaitable<int> wait_then_return(asio::steady_timer& timer, int value) {
  // The timer is taken by reference, so it must outlive the coroutine's run; the tests keep it in
  // scope until io.run() returns.
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<void> wait_then_fail(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::use_awaitable);
  throw std::invalid_argument("bad");
}

TEST(TimingAsyncWrapper, TimesTheAwaitedRunFromItsFirstResumption) {
  // The injected clock moves at each read, so a result of 10.0 milliseconds proves that the end
  // was the very next read after the start; an extra read in between would give 20.0.
  hm::TimingCollector collector(1000, stepping_clock(0.010));
  asio::io_context io;
  asio::steady_timer timer(io);  // already expired: completes at once
  const auto timed = collector.track("async")(wait_then_return);
  std::optional<int> result;
  auto pending = timed(timer, 7);
  // Creating the awaitable reads no clock and records nothing yet.
  EXPECT_TRUE(collector.get_all_stats().empty());
  asio::co_spawn(io, std::move(pending), [&](std::exception_ptr e, int value) {
    EXPECT_FALSE(e);
    result = value;
  });
  io.run();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(collector.get_stats("async"), (hm::ToolStatsSnapshot{"async", 1, 10.0, 10.0, 10.0, 10.0, 0}));
}

TEST(TimingAsyncWrapper, FailureCountsAnError) {
  hm::TimingCollector collector;
  asio::io_context io;
  asio::steady_timer timer(io);
  std::string message;
  asio::co_spawn(io, collector.track("async")(wait_then_fail)(timer), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::invalid_argument& error) {
      message = error.what();
    }
  });
  io.run();
  EXPECT_EQ(message, "bad");
  EXPECT_EQ(collector.get_stats("async"), (hm::ToolStatsSnapshot{"async", 0, 0.0, 0.0, 0.0, 0.0, 1}));
}

TEST(TimingAsyncWrapper, CancelledRunRecordsNothing) {
  hm::TimingCollector collector;
  asio::io_context io;
  // An expiry one hour away means the wait can end only by the cancellation within the test.
  asio::steady_timer timer(io, std::chrono::hours(1));
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  asio::co_spawn(
      io, collector.track("async")(wait_then_return)(timer, 1),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) { outcome = e; }));
  io.poll();  // runs until the timer wait is pending
  // By now the coroutine is suspended in the wait, so the signal has an operation to cancel.
  // Coroutines started with co_spawn react to terminal cancellation by default, so no further
  // setup is needed.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(hm::is_cancellation(outcome));
  EXPECT_TRUE(collector.get_all_stats().empty());
}

// --- the process-wide collector ------------------------------------------------------------------

// Runs in a fresh copy of the test program, so that no earlier test has created the collector.
TEST(ProcessWideCollector, CreatedOnceAndResetInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, where a failed EXPECT would not reach the parent. All
  // results are therefore folded into the exit code, which is 0 only if the threads saw one
  // address and the three flags are true.
  EXPECT_EXIT(
      {
        hm::reset_timing_collector();  // nothing to reset yet: must not create or fail
        std::vector<std::thread> threads;
        std::mutex seen_lock;
        std::set<hm::TimingCollector*> seen;
        for (int i = 0; i < 8; ++i) {
          // The collector is fetched before the lock is taken; under the lock the threads would
          // come one by one and no longer race to create it. The mutex protects just the set.
          threads.emplace_back([&] {
            hm::TimingCollector* collector = &hm::get_timing_collector();
            std::lock_guard guard(seen_lock);
            seen.insert(collector);
          });
        }
        for (auto& thread : threads) thread.join();
        hm::TimingCollector& held = hm::get_timing_collector();
        const bool fresh = held.get_all_stats().empty() && held.max_samples() == 1000;
        hm::track_timing("tool")([] {})();
        const bool recorded = held.get_stats("tool").count == 1;
        hm::reset_timing_collector();
        const bool emptied_in_place = &hm::get_timing_collector() == &held && held.get_all_stats().empty();
        std::exit(seen.size() == 1 && fresh && recorded && emptied_in_place ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// --- seconds as durations and clocks ---------------------------------------------------------------

TEST(ToDuration, SaturatesEveryDoubleIntoTheWaitRange) {
  using std::chrono::nanoseconds;
  // NaN compares false with everything, so a simple clamp can let it pass, and converting a NaN or
  // an out-of-range double to an integer is undefined behaviour. These inputs must still give
  // definite results.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto longest =
      std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(hm::kLongestWaitSeconds));
  struct Case {
    double seconds;
    double floor;
    nanoseconds expected;
  };
  // The floor itself counts as limited to the range from 0 to the longest wait: an infinite floor
  // stands for the longest wait, which then lifts the 1.0 up to it.
  const std::vector<Case> cases = {
      {1.5, 0.0, nanoseconds(1'500'000'000)},
      {0.0, 0.0, nanoseconds(0)},
      {nan, 0.0, nanoseconds(0)},
      {-nan, 0.0, nanoseconds(0)},
      {-1.0, 0.0, nanoseconds(0)},
      {-inf, 0.0, nanoseconds(0)},
      {inf, 0.0, longest},
      {1e300, 0.0, longest},
      {hm::kLongestWaitSeconds * 2, 0.0, longest},
      {std::numeric_limits<double>::max(), 0.0, longest},
      // the caller's floor stands for whatever lies below it, NaN included
      {nan, 0.25, nanoseconds(250'000'000)},
      {-3.0, 0.25, nanoseconds(250'000'000)},
      {0.1, 0.25, nanoseconds(250'000'000)},
      {2.0, 0.25, nanoseconds(2'000'000'000)},
      {inf, 0.25, longest},
      // a floor that is no number, negative or too long is no floor below zero or above the longest
      {-1.0, nan, nanoseconds(0)},
      {-1.0, -5.0, nanoseconds(0)},
      {1.0, inf, longest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hm::to_duration<nanoseconds>(c.seconds, c.floor), c.expected)
        << "seconds " << c.seconds << ", floor " << c.floor;
  }
}

TEST(ToDuration, CountsTowardZeroInTheRequestedUnit) {
  using std::chrono::milliseconds;
  EXPECT_EQ(hm::to_duration<milliseconds>(0.0019), milliseconds(1));
  EXPECT_EQ(hm::to_duration<milliseconds>(2.5), milliseconds(2500));
  EXPECT_EQ(hm::to_duration<milliseconds>(1e300),
            milliseconds(static_cast<std::int64_t>(hm::kLongestWaitSeconds) * 1000));
  EXPECT_EQ(hm::to_duration<std::chrono::seconds>(std::numeric_limits<double>::quiet_NaN()),
            std::chrono::seconds(0));
  static_assert(std::is_same_v<decltype(hm::to_duration(1.0)), std::chrono::steady_clock::duration>);
}

TEST(ToDuration, TheLongestWaitKeepsDeadlinesWithinEveryClock) {
  const double inf = std::numeric_limits<double>::infinity();
  // A deadline is now() plus the wait: it must lie after now, not wrap around to the past.
  const auto steady_now = std::chrono::steady_clock::now();
  // Signed overflow in the addition is what the cap must prevent: a 64-bit count of nanoseconds
  // reaches about 292 years, and the wait plus the present reading has to stay below that.
  EXPECT_GT(steady_now + hm::to_duration<std::chrono::steady_clock::duration>(inf), steady_now);
  const auto system_now = std::chrono::system_clock::now();
  EXPECT_GT(system_now + hm::to_duration<std::chrono::system_clock::duration>(inf), system_now);
  // A wait on a condition with the longest wait and a predicate already true returns at once.
  std::mutex lock;
  std::condition_variable changed;
  std::unique_lock held(lock);
  EXPECT_TRUE(changed.wait_for(held, hm::to_duration(inf), [] { return true; }));
}

TEST(Clocks, WallSecondsReadTheSystemClock) {
  const auto seconds_of = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  const double before = seconds_of(std::chrono::system_clock::now());
  const double wall = hm::wall_seconds();
  const double after = seconds_of(std::chrono::system_clock::now());
  EXPECT_LE(before, wall);
  EXPECT_LE(wall, after);
  // Seconds since 1970, not since boot: past 2020-01-01.
  EXPECT_GT(wall, 1'577'836'800.0);
}

TEST(Clocks, MonotonicSecondsReadTheSteadyClock) {
  const auto seconds_of = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  // The starting point of the steady clock is not fixed by the standard, so no absolute value is
  // checked here, unlike for the wall clock. The clock never runs backwards, so two direct
  // readings are a firm bracket.
  const double before = seconds_of(std::chrono::steady_clock::now());
  const double monotonic = hm::monotonic_seconds();
  const double after = seconds_of(std::chrono::steady_clock::now());
  EXPECT_LE(before, monotonic);
  EXPECT_LE(monotonic, after);
}

}  // namespace
