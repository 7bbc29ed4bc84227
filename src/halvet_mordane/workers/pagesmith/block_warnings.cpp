// Warnings about failed grounding blocks, once per kind and build.

#include "halvet_mordane/workers/pagesmith/block_warnings.h"

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::workers {

void BlockWarnings::warn(std::string_view block_kind, const std::exception& error) {
  bool first = false;
  {
    // The lock covers only the set, not the logging. The insertion succeeds for just one caller
    // per kind, so threads failing at the same moment still produce a single warning.
    const std::lock_guard guard(_lock);
    first = _warned.emplace(block_kind).second;
  }
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.pagesmith");
  if (first) {
    log.warning(
        "Grounding block %s failed (further failures of it in this build are logged at debug "
        "level): %s",
        std::string(block_kind), error.what());
  } else {
    log.debug("Grounding block %s failed: %s", std::string(block_kind), error.what());
  }
}

void BlockWarnings::reset() {
  // Takes the same lock as `warn`; afterwards the next failure of any kind is a warning again.
  const std::lock_guard guard(_lock);
  _warned.clear();
}

}  // namespace halvet_mordane::workers
