#pragma once

// Shared between the files of the daemon manager.

#include <chrono>
#include <string>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/aio.h"

namespace halvet_mordane::daemon::detail {

journalkit::Logger& logger();

inline utils::aio::Clock::duration seconds(double value) {
  return std::chrono::duration_cast<utils::aio::Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace halvet_mordane::daemon::detail
