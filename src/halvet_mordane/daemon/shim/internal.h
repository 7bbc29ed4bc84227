#pragma once

// What the shim's files share and nothing else needs.

#include <chrono>
#include <cstdint>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::daemon::shim_internal {

inline journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.daemon.shim");
  return log;
}

// The settings count in seconds, as the design states its times; Asio waits in durations.
inline std::chrono::milliseconds seconds(double value) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(value * 1000.0));
}

}  // namespace halvet_mordane::daemon::shim_internal
