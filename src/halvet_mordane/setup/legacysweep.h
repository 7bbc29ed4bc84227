#pragma once

// Removal of the hook entries that releases 1.x wrote into agents' settings files. Those commands name
// a sub-command that no longer exists; an agent reads its failure as a veto on the action it hooked,
// so the entries are taken out wherever they are found, and nothing else is: a user's own hooks, other
// members and their order stay as they were.

#include <exception>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet_mordane::setup {

// A hook command holding this text was installed by an old release.
inline constexpr std::string_view HOOK_COMMAND_MARKER = "halvet-mordane hooks";

struct LegacyHookConfig {
  std::string_view path;   // relative to the repository root
  std::string_view shape;  // "nested", "flat" or "owned"
};
inline constexpr LegacyHookConfig LEGACY_HOOK_CONFIGS[] = {
    {".claude/settings.json", "nested"},
    {".cursor/hooks.json", "flat"},
    {".windsurf/hooks.json", "flat"},
    {".github/hooks/halvet-cache.json", "owned"},
};

// Cleans the legacy files under `project_root` and returns one description per file changed or deleted
// (or, with `dry_run`, that would be), in table order: ".claude/settings.json (2 hooks)",
// ".github/hooks/halvet-cache.json (removed)". Files are read without following links and with a size
// cap; a missing, linked, unreadable or unparseable file is skipped. A failed rewrite or delete is
// reported on standard error and the log and gets no description. Never writes standard output and
// throws nothing for any file problem.
std::vector<std::string> prune_halvet_hooks(const std::filesystem::path& project_root, bool dry_run = false);

// The pruned hook block and the number of our commands taken out of it; `shape` is "nested" or "flat".
std::pair<nlohmann::ordered_json, int> _prune_hooks_block(const nlohmann::ordered_json& hooks,
                                                          std::string_view shape);
// One "nested" event's matcher groups with our inner hooks filtered out; emptied groups dropped.
nlohmann::ordered_json _prune_nested_event(const nlohmann::ordered_json& entries);
// Our hook commands among one event's entries (commands, not groups).
int _count_halvet_commands(const nlohmann::ordered_json& entries);
// Whether `entry` holds one of our commands at any depth.
bool _is_halvet_hook(const nlohmann::ordered_json& entry);
// An event's hook value as an array: arrays as they are, objects and other true values wrapped, false
// values empty.
nlohmann::ordered_json _as_list(const nlohmann::ordered_json& value);
// Replaces `relative` below `root` (no link on the way) with `data` as indented ASCII JSON and a line
// feed, through a fresh exclusively created temporary file; the file keeps its mode. Errors pass on.
void _atomic_write_json(const std::filesystem::path& root, const std::filesystem::path& relative,
                        const nlohmann::ordered_json& data);
// The warning record and the standard-error line for a prune that failed.
void _report_failure(std::string_view rel_path, const std::exception& error);

}  // namespace halvet_mordane::setup
