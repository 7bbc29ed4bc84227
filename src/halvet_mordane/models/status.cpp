/*
 * Turns a count of failed files into a health word by comparing the error rate with two limits.
 * The limits come from the environment through a parser that falls back to defaults, and one
 * function-local static keeps them for all callers.
 */
#include "halvet_mordane/models/status.h"

#include <cmath>
#include <cstdlib>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::models {

namespace detail {

double parse_threshold(std::optional<std::string_view> text, double fallback) {
  if (!text) return fallback;
  try {
    const double value = utils::text::parse_float(*text);
    return std::isnan(value) ? fallback : value;
  } catch (const utils::ValueError&) {
    return fallback;
  }
}

double get_threshold(const char* env_var, double fallback) {
  const char* value = std::getenv(env_var);
  // A null pointer cannot become a string_view, so an unset variable is passed on as nullopt.
  return parse_threshold(value ? std::optional<std::string_view>(value) : std::nullopt, fallback);
}

}  // namespace detail

namespace {

struct Thresholds {
  double degraded;
  double unhealthy;
};

const Thresholds& thresholds() {
  // Read once per process (thread-safe static initialisation); later changes of the variables are
  // not seen until the process starts again.
  static const Thresholds value = [] {
    const double degraded =
        detail::get_threshold("HALVET_HEALTH_DEGRADED_THRESHOLD", kDefaultDegradedThreshold);
    const double unhealthy =
        detail::get_threshold("HALVET_HEALTH_UNHEALTHY_THRESHOLD", kDefaultUnhealthyThreshold);
    return Thresholds{degraded, unhealthy};
  }();
  return value;
}

}  // namespace

double degraded_threshold() {
  return thresholds().degraded;
}
double unhealthy_threshold() {
  return thresholds().unhealthy;
}

std::string_view calculate_health_status(std::int64_t total_files, std::int64_t error_count) {
  if (total_files == 0) return HealthStatus::HEALTHY;
  // Converted before dividing, since integer division would give 0 for 3 errors in 40 files; here
  // the rate is 0.075, DEGRADED under the defaults.
  const double rate = static_cast<double>(error_count) / static_cast<double>(total_files);
  // Tested first, because a rate of 0.25 exceeds both default limits.
  if (rate > unhealthy_threshold()) return HealthStatus::UNHEALTHY;
  if (rate > degraded_threshold()) return HealthStatus::DEGRADED;
  return HealthStatus::HEALTHY;
}

}  // namespace halvet_mordane::models
