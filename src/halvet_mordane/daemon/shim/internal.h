#pragma once

// What the shim's files share and nothing else needs.

#include <chrono>
#include <cstdint>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::daemon::shim_internal {

inline journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.daemon.shim");
  return log;
}

// The settings count in seconds, as the design states its times; Asio waits in durations. A
// setting far too large for a wait is bounded rather than overflowing the count of milliseconds.
inline std::chrono::milliseconds seconds(double value) {
  return utils::to_duration<std::chrono::milliseconds>(value);
}

}  // namespace halvet_mordane::daemon::shim_internal
