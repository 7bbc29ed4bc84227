#pragma once

// The one-word health of an index, from the share of files that failed to index.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvet_mordane::models {

// Each status is its text; results carry the text.
struct HealthStatus {
  static constexpr std::string_view HEALTHY = "healthy";
  static constexpr std::string_view DEGRADED = "degraded";
  static constexpr std::string_view UNHEALTHY = "unhealthy";
  static constexpr std::array<std::string_view, 3> kValues{HEALTHY, DEGRADED, UNHEALTHY};
};

inline constexpr double kDefaultDegradedThreshold = 0.05;
inline constexpr double kDefaultUnhealthyThreshold = 0.2;

// The thresholds as fractions of one, from HALVET_HEALTH_DEGRADED_THRESHOLD and
// HALVET_HEALTH_UNHEALTHY_THRESHOLD. Both are read once, on the first call of either function or of
// calculate_health_status, and kept for the life of the process.
double degraded_threshold();
double unhealthy_threshold();

// HEALTHY when there are no files; otherwise by error_count / total_files: UNHEALTHY above the
// unhealthy threshold, else DEGRADED above the degraded threshold, else HEALTHY (a rate equal to a
// threshold takes the milder status). Never fails.
std::string_view calculate_health_status(std::int64_t total_files, std::int64_t error_count);

namespace detail {
// A threshold from the text of its variable (absent when unset): the decimal number it spells
// (surrounding white space, "inf" and exponents allowed), or `fallback` when it spells none. "nan"
// also falls back, since a NaN threshold would silently turn every comparison off.
double parse_threshold(std::optional<std::string_view> text, double fallback);
// parse_threshold over the current value of the environment variable `env_var`.
double get_threshold(const char* env_var, double fallback);
}  // namespace detail

}  // namespace halvet_mordane::models
