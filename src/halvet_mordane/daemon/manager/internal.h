#pragma once

// Shared between the files of the daemon manager.

#include <chrono>
#include <string>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::daemon::detail {

journalkit::Logger& logger();

// The settings count in seconds; a value no wait can mean (NaN, negative, centuries) is bounded.
inline utils::aio::Clock::duration seconds(double value) {
  return utils::to_duration<utils::aio::Clock::duration>(value);
}

}  // namespace halvet_mordane::daemon::detail
