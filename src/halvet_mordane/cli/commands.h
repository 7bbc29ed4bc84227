#pragma once

// The commands of the `halvet-mordane` program, one file each under cli/; shared helpers of the
// commands that work on a repository's index.

#include <filesystem>
#include <optional>
#include <string>

namespace halvet_mordane::cli {

// `rebuild`: re-indexes the repository from scratch into its index, swapping the new index in only
// once it is complete. Returns the exit status.
int run_rebuild(const std::optional<std::string>& repo);
// `report`: writes REPORT.md and graph.json from the existing index. Returns the exit status.
int run_report(const std::optional<std::string>& repo);

// The top directory of the git working tree that holds `repo` (default: the current directory), or
// nothing when it is not inside one; `problem` then says why.
std::optional<std::filesystem::path> resolve_repository(const std::optional<std::string>& repo,
                                                        std::string& problem);

// Exit statuses of the index commands.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNotRepository = 2;

}  // namespace halvet_mordane::cli
