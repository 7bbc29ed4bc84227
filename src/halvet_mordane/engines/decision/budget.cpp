// The run budget of one batch pass of decision calls.

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

using json = nlohmann::ordered_json;

namespace {

// Reported usage is outside input: a huge count must pin the total, not wrap it around.
std::int64_t saturating_add(std::int64_t total, std::int64_t amount) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(total, amount, &sum)) return sum;
  // Addition overflows only when both operands have the same sign, so the sign of the amount tells
  // which end was passed: max - 5 plus 10 gives max.
  return amount > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

double six_decimals(double cost) {
  // Values that cannot be rounded are returned unchanged, so building a summary does not fail on
  // an extreme cost. The running total itself is never rounded.
  if (!std::isfinite(cost)) return cost;
  try {
    return utils::text::round_half_even(cost, 6);
  } catch (const std::overflow_error&) {
    return cost;
  }
}

}  // namespace

RunBudget::RunBudget(std::int64_t max_calls, std::int64_t max_tokens, std::int64_t calls,
                     std::int64_t input_tokens, double cost, std::int64_t cache_hits, std::int64_t in_flight)
    : max_calls_(max_calls),
      max_tokens_(max_tokens),
      calls_(calls),
      input_tokens_(input_tokens),
      cost_(cost),
      cache_hits_(cache_hits),
      in_flight_(std::max<std::int64_t>(0, in_flight)) {}

// Calls in flight count as spent, so parallel callers cannot overshoot: with a limit of 10, 6
// done, 1 failed and 3 in flight refuse the next. Tokens are known only after a call, so calls
// already under way can carry that total past its limit. The caller must hold _lock, as for the
// other _locked helpers.
bool RunBudget::_exhausted_locked() const {
  return saturating_add(saturating_add(calls_, failed_calls_), in_flight_) >= max_calls_ ||
         input_tokens_ >= max_tokens_;
}

bool RunBudget::_stopped_locked() const {
  return failures_in_row_ >= kDecisionMaxFailuresInARow;
}

json RunBudget::_summary_locked() const {
  return json{{"calls", calls_},
              {"cache_hits", cache_hits_},
              {"input_tokens", input_tokens_},
              {"cost_usd", six_decimals(cost_)},
              {"max_calls", max_calls_},
              {"max_tokens", max_tokens_},
              {"failed_calls", failed_calls_}};
}

// The answer may be stale by the time the caller acts on it; only reserve() checks and takes a
// slot under one lock.
bool RunBudget::exhausted() const {
  std::lock_guard lock(_lock);
  return _exhausted_locked() || _stopped_locked();
}

void RunBudget::reserve() {
  std::lock_guard lock(_lock);
  if (_exhausted_locked()) {
    throw DecisionBudgetExceeded("decision budget exhausted: " + utils::pyjson::repr(_summary_locked()));
  }
  if (_stopped_locked()) {
    throw DecisionBudgetExceeded(
        fmt::format("decision endpoint failed {} times in a row, no more calls this run: {}",
                    failures_in_row_, utils::pyjson::repr(_summary_locked())));
  }
  // Each slot taken here must be given up once, through release(), charge_failure() or charge()
  // with an uncached result.
  ++in_flight_;
}

// Frees the slot without counting a call, unlike charge_failure(), which moves it to the failed
// calls so that it stays spent.
void RunBudget::release() {
  std::lock_guard lock(_lock);
  in_flight_ = std::max<std::int64_t>(0, in_flight_ - 1);
}

void RunBudget::charge_failure() {
  std::lock_guard lock(_lock);
  in_flight_ = std::max<std::int64_t>(0, in_flight_ - 1);
  ++failed_calls_;
  ++failures_in_row_;
}

void RunBudget::charge(const DecisionResult& result) {
  std::lock_guard lock(_lock);
  // A replayed answer never reserved a slot, so it returns before in_flight_ is touched and leaves
  // the failure streak as it was.
  if (result.cached()) {
    ++cache_hits_;
    return;
  }
  in_flight_ = std::max<std::int64_t>(0, in_flight_ - 1);
  ++calls_;
  // A call that was under way when the run stopped does not reopen it: its callers have been told.
  if (!_stopped_locked()) failures_in_row_ = 0;
  // A negative count or cost from the endpoint must not give back what was spent.
  input_tokens_ = saturating_add(input_tokens_, std::max<std::int64_t>(0, result.input_tokens()));
  // The argument order matters for NaN: std::max returns its first argument when the comparison is
  // false, so a NaN cost adds 0.0.
  cost_ += std::max(0.0, result.cost());
}

json RunBudget::summary() const {
  std::lock_guard lock(_lock);
  return _summary_locked();
}

// All counters are copied under one lock, so they belong to the same moment. Unlike summary(),
// this includes the calls in flight and the failure streak, and the cost is unrounded.
RunBudget::Counters RunBudget::counters() const {
  std::lock_guard lock(_lock);
  return {max_calls_,  max_tokens_, calls_,        input_tokens_,   cost_,
          cache_hits_, in_flight_,  failed_calls_, failures_in_row_};
}

}  // namespace halvet_mordane::engines
