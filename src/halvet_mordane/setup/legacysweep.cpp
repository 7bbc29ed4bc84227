/*
 * Goes through the table of legacy hook files and takes out what carries the marker text, by
 * deleting a file whole or by filtering its JSON. The project root is opened once and lent to each
 * row's reads. The filters build new values and count what went, so nothing touches the disk until
 * the result is known. A description is added last, after the change succeeded or a dry run
 * skipped it. A failure ends its own row and the next one still runs.
 */
#include "halvet_mordane/setup/legacysweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/setup/safewrite.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::setup {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.setup.legacysweep");
  return log;
}

// symlink_status looks at the link itself, so a dangling link counts as present and goes on to the
// reader. The error_code form keeps a failed lookup from throwing.
bool nothing_at(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // Any other failure (a parent we may not search) is left for the read to report.
  return status.type() == fs::file_type::not_found || error == std::errc::no_such_file_or_directory ||
         error == std::errc::not_a_directory;
}

// The file's text, which must be UTF-8, read beneath the root without following links and capped:
// a committed link to a private file or a FIFO must never be read.
std::string read_hook_file(const std::optional<utils::safe_open::ConfinedRoot>& root,
                           std::string_view relative, const fs::path& project_root) {
  // An empty root means the project directory could not be opened; throwing here sends the row
  // down the caller's unreadable path.
  if (!root) throw utils::OSError::from_errno("open", project_root.string());
  std::string text = root->read(relative, utils::safe_open::kSmallTextFileCap);
  if (!utils::text::is_valid_utf8(text)) throw utils::ValueError("not valid UTF-8");
  return text;
}

// Call it only from inside a catch block: std::current_exception() is null anywhere else.
void log_unreadable(const fs::path& full) {
  logger().log_message(journalkit::Level::debug, "skipping unreadable hook config " + full.string(),
                       std::current_exception());
}

std::string hook_count_description(std::string_view relative, int removed) {
  return std::string(relative) + " (" + std::to_string(removed) + " hook" + (removed == 1 ? "" : "s") + ")";
}

// The old release's own file: deleted when it holds our marker, its directory after it when emptied.
void prune_owned(const fs::path& project_root, const std::optional<utils::safe_open::ConfinedRoot>& root,
                 const LegacyHookConfig& row, bool dry_run, std::vector<std::string>& descriptions) {
  const fs::path full = project_root / row.path;
  std::string text;
  try {
    text = read_hook_file(root, row.path, project_root);
  } catch (const std::exception&) {
    log_unreadable(full);
    return;
  }
  // The marker is sought in the raw text, so this file need not parse as JSON to be recognised.
  if (text.find(HOOK_COMMAND_MARKER) == std::string::npos) {
    logger().debug("leaving %s alone: no halvet hook commands in it", full.string());
    return;
  }
  // A dry run has passed the same read and marker checks by now and skips only the deletion.
  if (!dry_run) {
    const fs::path relative(row.path);
    try {
      const auto directory = open_directory(project_root, relative.parent_path(), false, true);
      // Unlinking by bare name within the opened directory means the path is not resolved a second
      // time from the root.
      if (::unlinkat(directory.get(), relative.filename().c_str(), 0) != 0)
        throw utils::OSError::from_errno("unlink", full.string());
    } catch (const std::exception& error) {
      _report_failure(row.path, error);
      return;
    }
    // Succeeds only when nothing else is left in it; the parent above it is never ours to remove.
    try {
      // A directory is removed through its parent: for .github/hooks/halvet-cache.json this opens
      // .github and removes hooks. The result is ignored because a directory still in use is a
      // normal outcome, and the file itself is already gone.
      const auto grandparent =
          open_directory(project_root, relative.parent_path().parent_path(), false, true);
      ::unlinkat(grandparent.get(), relative.parent_path().filename().c_str(), AT_REMOVEDIR);
    } catch (const std::exception&) {
    }
  }
  descriptions.push_back(std::string(row.path) + " (removed)");
}

void prune_json(const fs::path& project_root, const std::optional<utils::safe_open::ConfinedRoot>& root,
                const LegacyHookConfig& row, bool dry_run, std::vector<std::string>& descriptions) {
  const fs::path full = project_root / row.path;
  Json data;
  try {
    data = utils::pyjson::loads(read_hook_file(root, row.path, project_root));
  } catch (const std::exception&) {
    log_unreadable(full);
    return;
  }
  if (!data.is_object()) return;
  const auto hooks = data.find("hooks");
  if (hooks == data.end() || !hooks->is_object()) return;
  // The pruned block is a separate value; data is unchanged until the write branch below.
  auto [pruned, removed] = _prune_hooks_block(*hooks, row.shape);
  // Nothing of ours: the file stays byte for byte as the user left it.
  if (removed == 0) return;
  if (!dry_run) {
    // With no event left the member goes too, rather than staying as an empty object. The hooks
    // iterator must not be used after this erase.
    if (pruned.empty()) {
      data.erase("hooks");
    } else {
      *hooks = std::move(pruned);
    }
    try {
      _atomic_write_json(project_root, row.path, data);
    } catch (const std::exception& error) {
      _report_failure(row.path, error);
      return;
    }
  }
  descriptions.push_back(hook_count_description(row.path, removed));
}

// Drops an entry whole when one of our commands sits at any depth in it. Callers pass an array,
// normally from _as_list.
Json filtered_flat(const Json& entries) {
  Json kept = Json::array();
  for (const Json& entry : entries) {
    if (!_is_halvet_hook(entry)) kept.push_back(entry);
  }
  return kept;
}

}  // namespace

Json _as_list(const Json& value) {
  if (value.is_array()) return value;
  // Objects are tested apart from truthiness so that an empty one is wrapped too: {} becomes [{}].
  if (value.is_object() || utils::pyjson::truthy(value)) return Json::array({value});
  return Json::array();
}

// Searches only the "command" and "hooks" members, so the marker text in another member does not
// make an entry ours. A "command" that is not a string is passed over, since get_ref would throw
// on it.
bool _is_halvet_hook(const Json& entry) {
  if (entry.is_array()) {
    for (const Json& element : entry) {
      if (_is_halvet_hook(element)) return true;
    }
    return false;
  }
  if (!entry.is_object()) return false;
  const auto command = entry.find("command");
  if (command != entry.end() && command->is_string() &&
      command->get_ref<const std::string&>().find(HOOK_COMMAND_MARKER) != std::string::npos)
    return true;
  const auto inner = entry.find("hooks");
  return inner != entry.end() && _is_halvet_hook(*inner);
}

// An entry with a "hooks" member counts by its inner hooks alone: a group holding two of ours and
// one of the user's gives 2. An entry without one counts as 1 or 0 itself.
int _count_halvet_commands(const Json& entries) {
  int count = 0;
  for (const Json& entry : _as_list(entries)) {
    if (!entry.is_object()) continue;
    const auto inner = entry.find("hooks");
    if (inner == entry.end()) {
      count += _is_halvet_hook(entry) ? 1 : 0;
      continue;
    }
    for (const Json& hook : _as_list(*inner)) count += _is_halvet_hook(hook) ? 1 : 0;
  }
  return count;
}

Json _prune_nested_event(const Json& entries) {
  Json kept = Json::array();
  for (const Json& entry : entries) {
    // Anything but an object is no matcher group and is carried over as it is.
    if (!entry.is_object()) {
      kept.push_back(entry);
      continue;
    }
    const auto inner = entry.find("hooks");
    if (inner == entry.end()) {
      if (!_is_halvet_hook(entry)) kept.push_back(entry);
      continue;
    }
    // Filtered inside the group: a user's hook that shares a matcher with one of ours stays.
    Json theirs = filtered_flat(_as_list(*inner));
    if (theirs.empty()) continue;
    // Copying the group and replacing one existing member keeps its matcher, its other members and
    // their order.
    Json group = entry;
    group["hooks"] = std::move(theirs);
    kept.push_back(std::move(group));
  }
  return kept;
}

// Any shape other than "nested" is filtered as flat. An event whose entries are all gone is left
// out of the new block.
std::pair<Json, int> _prune_hooks_block(const Json& hooks, std::string_view shape) {
  Json pruned = Json::object();
  int removed = 0;
  for (const auto& [event, value] : hooks.items()) {
    const Json entries = _as_list(value);
    Json kept = shape == "nested" ? _prune_nested_event(entries) : filtered_flat(entries);
    // Counting before and after spares the filters from counting: three of ours among four entries
    // gives 3 - 0 = 3.
    removed += _count_halvet_commands(entries) - _count_halvet_commands(kept);
    if (!kept.empty()) pruned[event] = std::move(kept);
  }
  return {std::move(pruned), removed};
}

// The text is complete before write_beneath is called, so a failure to serialise leaves the file
// untouched. The whole document is laid out anew, which is why prune_json returns early when it
// removed nothing.
void _atomic_write_json(const fs::path& root, const fs::path& relative, const Json& data) {
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  const std::string text = utils::pyjson::dumps(data, options) + "\n";
  write_beneath(root, relative, text, true);
}

void _report_failure(std::string_view rel_path, const std::exception& error) {
  logger().warning("could not prune stale halvet hooks from %s: %s", std::string(rel_path), error.what());
  const std::string line = "halvet-mordane: could not remove stale hook entries from " +
                           std::string(rel_path) + " (" + error.what() +
                           "); fix the file's permissions and re-run `halvet-mordane init`.\n";
  // A closed standard error must not turn a reported failure into a crash.
  [[maybe_unused]] const std::size_t written = std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string> prune_halvet_hooks(const fs::path& project_root, bool dry_run) {
  std::vector<std::string> descriptions;
  std::optional<utils::safe_open::ConfinedRoot> root;
  try {
    root.emplace(project_root);
  } catch (const std::exception&) {
    // Every row below then finds nothing or reports its file as unreadable.
  }
  for (const LegacyHookConfig& row : LEGACY_HOOK_CONFIGS) {
    // Checked first so that an absent file is passed over silently instead of being logged as
    // unreadable.
    if (nothing_at(project_root / row.path)) continue;
    if (row.shape == "owned") {
      prune_owned(project_root, root, row, dry_run, descriptions);
    } else {
      prune_json(project_root, root, row, dry_run, descriptions);
    }
  }
  return descriptions;
}

}  // namespace halvet_mordane::setup
