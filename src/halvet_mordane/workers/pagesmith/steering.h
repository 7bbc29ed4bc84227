#pragma once

// The steering file of a page set (pagesmith/steering.cpp): what the repository's owner asked for in
// memory/lorebook/steering.yaml, read by the page builder and by the checks of a page set.
//
// Threading: the functions keep no state and may be called from any thread; they block on file reads.

#include <filesystem>
#include <string>
#include <utility>

#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::workers {

// --- the steering file (pagesmith/steering.cpp) --------------------------------------------------------

// memory/lorebook/steering.yaml under `repo_root`.
std::filesystem::path steering_path(const std::filesystem::path& repo_root);
// The steering mapping (empty, or "notes", "exclude_paths", "emphasis", "pages") and the hash of the
// file's text ("" exactly when the mapping is empty). Never fails on the file: problems are logged.
std::pair<PageJson, std::string> parse_steering(const std::filesystem::path& repo_root);

}  // namespace halvet_mordane::workers
