#pragma once

// Time as this program counts it: the clocks read as seconds, seconds turned into the durations
// that waits take, and per-tool call timing (durations of successful calls, bounded per tool, and
// failure counts, with their statistics, one process-wide collector, and wrappers that time any
// callable under a tool name).
//
// Wrapping a callable that returns asio::awaitable times the whole awaited run; that needs
// "halvet_mordane/utils/timing_async.h" in the wrapping translation unit (a compile error otherwise,
// never a silent fallback to timing only the creation of the awaitable).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace asio {
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace halvet_mordane::utils {

// What is known about the calls of one tool: kept durations (oldest first) and failures. Derived
// values are computed from `times` at every read; the record itself takes no lock.
struct ToolStats {
  std::deque<double> times;  // milliseconds, as recorded
  std::int64_t errors = 0;

  void add_time(double duration_ms) { times.push_back(duration_ms); }
  void add_error() { ++errors; }

  std::int64_t count() const { return static_cast<std::int64_t>(times.size()); }
  // Mean with Neumaier's compensated sum in order of arrival; 0.0 when empty.
  double avg_ms() const;
  // Nearest rank with the index floor(n * 0.95) capped at n - 1, no interpolation; 0.0 when empty.
  double p95_ms() const;
  double min_ms() const;
  double max_ms() const;
};

// One tool's statistics as reported: the four millisecond values rounded to 2 decimal places
// (half to even), zeros for a tool never recorded. As JSON: the keys "name", "count", "avg_ms",
// "p95_ms", "min_ms", "max_ms", "errors", in this order.
struct ToolStatsSnapshot {
  std::string name;
  std::int64_t count = 0;
  double avg_ms = 0.0;
  double p95_ms = 0.0;
  double min_ms = 0.0;
  double max_ms = 0.0;
  std::int64_t errors = 0;

  bool operator==(const ToolStatsSnapshot&) const = default;
};

void to_json(nlohmann::ordered_json& out, const ToolStatsSnapshot& stats);

// A monotonic clock in fractional seconds.
using SecondsClock = std::function<double()>;
double monotonic_seconds();
// Wall-clock seconds since the Unix epoch, with the clock's fraction. A clock stepped backwards
// goes back with it: measure elapsed time with monotonic_seconds.
double wall_seconds();

// The longest wait a duration made from seconds stands for, about 31 years: longer than any wait
// means, and short enough that a clock's now() plus it stays well inside the range of a 64-bit
// count of nanoseconds (steady or system clock alike), so deadline arithmetic never overflows.
inline constexpr double kLongestWaitSeconds = 1e9;

// `seconds` as a `Duration`, counted toward zero as duration_cast counts. Saturating: NaN and
// anything below `floor_seconds` (zero unless given) become the floor, anything above
// kLongestWaitSeconds (infinity included) becomes that. A floor that is not a number, negative or
// beyond the longest wait counts as zero or the longest wait.
template <class Duration = std::chrono::steady_clock::duration>
Duration to_duration(double seconds, double floor_seconds = 0.0) {
  static_assert(std::chrono::duration<double>(Duration::max()).count() > kLongestWaitSeconds,
                "the duration type cannot hold the longest wait");
  const double floor = floor_seconds > 0.0 ? std::min(floor_seconds, kLongestWaitSeconds) : 0.0;
  const double bounded = seconds >= floor ? std::min(seconds, kLongestWaitSeconds) : floor;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(bounded));
}

// Whether an exception in flight is a cancellation (an aborted asynchronous operation) rather than
// an ordinary failure; cancellations are neither timed nor counted.
bool is_cancellation(const std::exception_ptr& error);

class TimingCollector;

namespace timing_detail {

template <typename R>
struct is_asio_awaitable : std::false_type {};
template <typename T, typename Executor>
struct is_asio_awaitable<asio::awaitable<T, Executor>> : std::true_type {};

// Defined for asio::awaitable in timing_async.h.
template <typename Awaitable>
struct AsyncTiming;

}  // namespace timing_detail

// A callable timed under a tool name in a collector; it forwards every argument unchanged and
// returns the wrapped callable's result (or rethrows its exception) unchanged.
template <typename F>
class TimedCallable {
 public:
  TimedCallable(TimingCollector& collector, std::string name, F fn)
      : collector_(&collector), name_(std::move(name)), fn_(std::move(fn)) {}

  template <typename... Args>
  std::invoke_result_t<const F&, Args...> operator()(Args&&... args) const;

  // The callable this one wraps.
  const F& wrapped() const { return fn_; }
  const std::string& tool_name() const { return name_; }

 private:
  TimingCollector* collector_;
  std::string name_;
  F fn_;
};

// Turns callables into TimedCallables for one tool name (the result of `track`).
class TimingWrapper {
 public:
  TimingWrapper(TimingCollector& collector, std::string name)
      : collector_(&collector), name_(std::move(name)) {}

  template <typename F>
  TimedCallable<std::decay_t<F>> operator()(F&& fn) const {
    return TimedCallable<std::decay_t<F>>(*collector_, name_, std::forward<F>(fn));
  }

 private:
  TimingCollector* collector_;
  std::string name_;
};

// Durations and failures per tool name, guarded by one re-entrant lock. Every operation is safe
// from any thread; wrapped callables run outside the lock.
class TimingCollector {
 public:
  explicit TimingCollector(int max_samples = 1000, SecondsClock clock = monotonic_seconds);

  // The most durations kept per tool (values below 1 keep one); read afresh at every record.
  int max_samples() const;
  void set_max_samples(int max_samples);

  void record(std::string_view name, double duration_ms);
  void record_error(std::string_view name);

  // Statistics of one tool, zeros when it was never recorded (nothing is created for it).
  ToolStatsSnapshot get_stats(std::string_view name) const;
  // Statistics of every tool present, ascending by name (code point order), as one snapshot.
  std::vector<ToolStatsSnapshot> get_all_stats() const;

  void reset();
  void reset_tool(std::string_view name);

  // A wrapper that times callables under `name` in this collector.
  TimingWrapper track(std::string name) { return TimingWrapper(*this, std::move(name)); }

  // The collector's clock, in seconds.
  double now() const { return clock_(); }

 private:
  mutable std::recursive_mutex lock_;  // guards max_samples_ and stats_
  int max_samples_;
  std::map<std::string, ToolStats, std::less<>> stats_;
  SecondsClock clock_;
};

// The process-wide collector, created on first use (exactly once, also under concurrent first
// calls) and never replaced.
TimingCollector& get_timing_collector();
// Empties the process-wide collector in place; creates none when there is none yet.
void reset_timing_collector();
// `track` of the process-wide collector.
TimingWrapper track_timing(std::string name);

template <typename F>
template <typename... Args>
std::invoke_result_t<const F&, Args...> TimedCallable<F>::operator()(Args&&... args) const {
  using Result = std::invoke_result_t<const F&, Args...>;
  if constexpr (timing_detail::is_asio_awaitable<Result>::value) {
    return timing_detail::AsyncTiming<Result>::time(*collector_, name_,
                                                    std::invoke(fn_, std::forward<Args>(args)...));
  } else {
    const double start = collector_->now();
    try {
      if constexpr (std::is_void_v<Result>) {
        std::invoke(fn_, std::forward<Args>(args)...);
        collector_->record(name_, (collector_->now() - start) * 1000.0);
      } else {
        Result result = std::invoke(fn_, std::forward<Args>(args)...);
        collector_->record(name_, (collector_->now() - start) * 1000.0);
        return std::forward<Result>(result);
      }
    } catch (const std::exception&) {
      if (!is_cancellation(std::current_exception())) collector_->record_error(name_);
      throw;
    }
  }
}

}  // namespace halvet_mordane::utils
