/*
 * Keeps call durations and failure counts per tool and turns them into rounded statistics.
 * Recording finds or creates the tool's entry under the collector's lock, appends to it and drops
 * the oldest durations beyond the bound. Reading computes from the durations still kept, so the
 * times cover a recent window while the error count runs since the last reset. The process-wide
 * collector is built on first request and later emptied in place, so references to it stay valid.
 * The monotonic clock and the cancellation test serve the callable wrappers, which decide what
 * gets recorded.
 */
#include "halvet_mordane/utils/timing.h"

#include <algorithm>
#include <asio/error.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::utils {

// --- ToolStats -----------------------------------------------------------------------------------

double ToolStats::avg_ms() const {
  if (times.empty()) return 0.0;
  // Neumaier's compensated sum: the running total loses no precision to the many small
  // durations added to it.
  double sum = 0.0;
  double compensation = 0.0;
  for (double x : times) {
    const double total = sum + x;
    // The operand of smaller magnitude is the one that loses low bits, so the lost part is worked
    // out from the larger. With sum 1e16 and x 1.0, total stays 1e16 and the missing 1.0 goes into
    // compensation.
    if (std::fabs(sum) >= std::fabs(x)) {
      compensation += (sum - total) + x;
    } else {
      compensation += (x - total) + sum;
    }
    sum = total;
  }
  return (sum + compensation) / static_cast<double>(times.size());
}

double ToolStats::p95_ms() const {
  if (times.empty()) return 0.0;
  // Sorts a copy: record relies on arrival order to drop the oldest duration first.
  std::vector<double> sorted(times.begin(), times.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // Ten samples give 9.5, cut to index 9, the largest; forty give index 38, the second largest.
  const auto index = std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.95), n - 1);
  return sorted[index];
}

double ToolStats::min_ms() const {
  if (times.empty()) return 0.0;
  return *std::min_element(times.begin(), times.end());
}

double ToolStats::max_ms() const {
  if (times.empty()) return 0.0;
  return *std::max_element(times.begin(), times.end());
}

void to_json(nlohmann::ordered_json& out, const ToolStatsSnapshot& stats) {
  // Replaces whatever out held; ordered_json keeps insertion order, so the assignments below fix
  // the key order.
  out = nlohmann::ordered_json::object();
  out["name"] = stats.name;
  out["count"] = stats.count;
  out["avg_ms"] = stats.avg_ms;
  out["p95_ms"] = stats.p95_ms;
  out["min_ms"] = stats.min_ms;
  out["max_ms"] = stats.max_ms;
  out["errors"] = stats.errors;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    // An exception_ptr cannot be inspected directly; rethrowing it here lets the handlers sort it
    // by type.
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted || e.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

// --- TimingCollector -----------------------------------------------------------------------------

TimingCollector::TimingCollector(int max_samples, SecondsClock clock)
    : max_samples_(max_samples), clock_(std::move(clock)) {}

int TimingCollector::max_samples() const {
  std::lock_guard guard(lock_);
  return max_samples_;
}

void TimingCollector::set_max_samples(int max_samples) {
  std::lock_guard guard(lock_);
  // Lowering the bound trims nothing yet; each tool shrinks at its next record, so statistics read
  // before that still use the longer window.
  max_samples_ = max_samples;
}

void TimingCollector::record(std::string_view name, double duration_ms) {
  std::lock_guard guard(lock_);
  auto it = stats_.find(name);
  if (it == stats_.end()) it = stats_.emplace(std::string(name), ToolStats{}).first;
  ToolStats& stats = it->second;
  stats.add_time(duration_ms);
  // The clamp comes before the cast, because a negative bound would become a huge unsigned value
  // and stop the trimming.
  const auto bound = static_cast<std::size_t>(std::max(max_samples_, 1));
  while (stats.times.size() > bound) stats.times.pop_front();
}

void TimingCollector::record_error(std::string_view name) {
  std::lock_guard guard(lock_);
  auto it = stats_.find(name);
  // A tool that has only failed gets an entry too, reported with count 0 and zero times beside its
  // errors.
  if (it == stats_.end()) it = stats_.emplace(std::string(name), ToolStats{}).first;
  it->second.add_error();
}

ToolStatsSnapshot TimingCollector::get_stats(std::string_view name) const {
  std::lock_guard guard(lock_);
  ToolStatsSnapshot snapshot;
  snapshot.name = std::string(name);
  const auto it = stats_.find(name);
  if (it == stats_.end()) return snapshot;
  const ToolStats& stats = it->second;
  snapshot.count = stats.count();
  snapshot.avg_ms = text::round_half_even(stats.avg_ms(), 2);
  snapshot.p95_ms = text::round_half_even(stats.p95_ms(), 2);
  snapshot.min_ms = text::round_half_even(stats.min_ms(), 2);
  snapshot.max_ms = text::round_half_even(stats.max_ms(), 2);
  snapshot.errors = stats.errors;
  return snapshot;
}

std::vector<ToolStatsSnapshot> TimingCollector::get_all_stats() const {
  // Held across the whole loop so that no record falls between two tools; get_stats locks again on
  // the same thread, which needs the recursive mutex.
  std::lock_guard guard(lock_);
  std::vector<ToolStatsSnapshot> all;
  all.reserve(stats_.size());
  // The map orders names bytewise, which for UTF-8 is code point order.
  for (const auto& [name, stats] : stats_) all.push_back(get_stats(name));
  return all;
}

void TimingCollector::reset() {
  std::lock_guard guard(lock_);
  stats_.clear();
}

void TimingCollector::reset_tool(std::string_view name) {
  std::lock_guard guard(lock_);
  const auto it = stats_.find(name);
  if (it != stats_.end()) stats_.erase(it);
}

// --- the process-wide collector ------------------------------------------------------------------

namespace {

// Never destroyed: threads and exit-time code may still record after static destruction began.
std::atomic<TimingCollector*> global_collector{nullptr};
std::once_flag global_collector_once;

}  // namespace

TimingCollector& get_timing_collector() {
  std::call_once(global_collector_once, [] { global_collector.store(new TimingCollector()); });
  return *global_collector.load();
}

void reset_timing_collector() {
  // Reads the pointer without call_once, so a reset before first use creates nothing.
  if (TimingCollector* collector = global_collector.load()) collector->reset();
}

TimingWrapper track_timing(std::string name) {
  return get_timing_collector().track(std::move(name));
}

}  // namespace halvet_mordane::utils
