// `halvet-mordane hooks ...`: what agents still run from the hook entries of releases 1.x. It answers
// with silence and status 0, which no agent reads as a veto, and removes those entries so that they
// stop firing. Standard output is the agent's channel and standard input its event: neither is touched.

#include <iostream>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/setup/legacysweep.h"
#include "halvet_mordane/utils/vcskit.h"

namespace halvet_mordane::cli {

int run_hooks() {
  try {
    // The nearest repository above the agent's directory, found without running git: this runs on
    // every hooked action until the entries are gone.
    setup::prune_halvet_hooks(utils::find_repo_root());
  } catch (const std::exception& failure) {
    journalkit::get_logger("halvet_mordane.cli").warning("could not prune stale hooks: %s", failure.what());
    std::cerr << "halvet-mordane hooks: could not prune stale hook entries: " << failure.what() << "\n";
  }
  return 0;
}

}  // namespace halvet_mordane::cli
