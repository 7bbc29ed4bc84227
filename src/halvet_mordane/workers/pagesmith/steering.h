#pragma once

// The steering file of a page set (pagesmith/steering.cpp): what the repository's owner asked for in
// memory/lorebook/steering.yaml, read by the page builder and by the checks of a page set.
//
// Threading: the functions keep no state and may be called from any thread; they block on file reads.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::workers {

// --- the steering file (pagesmith/steering.cpp) --------------------------------------------------------

inline constexpr std::size_t _STEERING_MAX_NOTES = 10;
inline constexpr std::size_t _STEERING_MAX_CHARS = 2000;

// memory/lorebook/steering.yaml under `repo_root`.
std::filesystem::path steering_path(const std::filesystem::path& repo_root);
// The steering mapping (empty, or "notes", "exclude_paths", "emphasis", "pages") and the hash of the
// file's text ("" exactly when the mapping is empty). Never fails on the file: problems are logged.
std::pair<PageJson, std::string> parse_steering(const std::filesystem::path& repo_root);
// Whether the mapping's "exclude_paths" leave `path` (a normalised repository path) out of the page set:
// it is one of them or lies beneath one.
bool steering_excludes(const PageJson& steering, std::string_view path);
// The steering notes, then the emphasis for every page ("*") and for `page_id`, one "- " line each;
// "" for an empty mapping.
std::string steering_text(const PageJson& steering, std::optional<std::string_view> page_id = std::nullopt);

}  // namespace halvet_mordane::workers
