#pragma once

// Helpers shared by the embedding module's source files.

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/compensated_sum.h"

namespace halvet_mordane::engines::embedding_internal {

inline journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.engines.embedding");
  return log;
}

using utils::CompensatedSum;

}  // namespace halvet_mordane::engines::embedding_internal
