// The index directory in .gitignore and the service's permission in Claude Code's settings.

#include <nlohmann/json.hpp>
#include <set>

#include "halvet_mordane/setup/agentwire.h"
#include "halvet_mordane/setup/agentwire/internal.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::setup {

namespace fs = std::filesystem;
namespace text = utils::text;
using json = nlohmann::ordered_json;

// Reads the file, then creates it, leaves it alone or appends the missing entries. A dry run fills
// entries_added as a real run would but leaves created and updated unset, since nothing was
// written.
GitignoreResult configure_gitignore(const fs::path& project_root, bool dry_run) {
  const fs::path path = project_root / ".gitignore";
  try {
    const std::optional<std::string> bytes = read_setup_file(project_root, path);
    if (!bytes) {
      const std::string listed = text::join(GITIGNORE_ENTRIES, ", ");
      if (dry_run) {
        return {.success = true,
                .message = "Would create .gitignore with: " + listed,
                .gitignore_path = path,
                .entries_added = GITIGNORE_ENTRIES};
      }
      detail::write_project_file(project_root, path,
                                 "# Halvet Mordane\n" + text::join(GITIGNORE_ENTRIES, "\n") + "\n");
      return {.success = true,
              .message = "Created .gitignore with: " + listed,
              .gitignore_path = path,
              .created = true,
              .entries_added = GITIGNORE_ENTRIES};
    }
    const detail::DecodedText existing = detail::decode_text(*bytes);
    const std::vector<std::string> lines = text::splitlines(existing.text);
    // Lines are compared whole and untrimmed, so an entry that appears inside a comment or a
    // longer pattern does not count as present.
    const std::set<std::string> present(lines.begin(), lines.end());
    std::vector<std::string> entries_to_add;
    for (const std::string& entry : GITIGNORE_ENTRIES) {
      if (!present.contains(entry) && !present.contains(text::rstrip(entry, "/")))
        entries_to_add.push_back(entry);
    }
    // Comes before the UTF-8 check on purpose: a file that needs no change is reported as skipped
    // even when it could not be rewritten.
    if (entries_to_add.empty()) {
      return {.success = true,
              .message = "All entries already present in .gitignore",
              .gitignore_path = path,
              .skipped = true};
    }
    const std::string listed = text::join(entries_to_add, ", ");
    if (dry_run) {
      return {.success = true,
              .message = "Would add to .gitignore: " + listed,
              .gitignore_path = path,
              .entries_added = entries_to_add};
    }
    if (!existing.valid) {
      // A rewrite would turn what it cannot decode into replacement characters.
      return {.success = false,
              .message = "Error configuring .gitignore: not valid UTF-8",
              .gitignore_path = path};
    }
    // Line ends become line feeds, as a text-mode rewrite makes them.
    const std::string normalised = text::replace(text::replace(*bytes, "\r\n", "\n"), "\r", "\n");
    // "\r\n" is replaced before the lone "\r", or each Windows line end would become two line
    // feeds. Trailing blank lines are dropped so that the entries follow directly:
    // "a\r\nb\r\n\r\n" becomes "a\nb\n" and then the new entries.
    detail::write_project_file(project_root, path,
                               text::rstrip(normalised) + "\n" + text::join(entries_to_add, "\n") + "\n");
    return {.success = true,
            .message = "Added to .gitignore: " + listed,
            .gitignore_path = path,
            .updated = true,
            .entries_added = entries_to_add};
  } catch (const std::exception& error) {
    // Read and write failures both end here and become a failed result, so the caller need not
    // catch them.
    detail::warn_with_trace("Failed to configure .gitignore at %s", path.string());
    return {.success = false,
            .message = std::string("Error configuring .gitignore: ") + error.what(),
            .gitignore_path = path};
  }
}

// Edits `config` in place and returns the same reference whether or not it changed anything, so
// the caller has to compare to find out. `config` must be an object. A "permissions" or "allow" of
// another type is left as the user wrote it.
json& _ensure_permission_allow(json& config) {
  if (!config.contains("permissions")) config["permissions"] = json::object();
  // Taken after the insertion above: ordered_json keeps its members in a vector, so adding one can
  // move the others and invalidate earlier references.
  json& permissions = config["permissions"];
  if (!permissions.is_object()) return config;
  if (!permissions.contains("allow")) permissions["allow"] = json::array();
  json& allow = permissions["allow"];
  if (!allow.is_array()) return config;
  for (const json& rule : allow) {
    // The type is tested first because get_ref throws on a value that is not a string. Matching by
    // prefix lets a narrower rule of the user's, the permission followed by more text, count as
    // enough.
    if (rule.is_string() && rule.get_ref<const std::string&>().starts_with(_MORDANE_PERMISSION))
      return config;
  }
  allow.push_back(std::string(_MORDANE_PERMISSION));
  return config;
}

// True means the settings were changed, or would be in a dry run; false covers both "nothing to
// do" and failure, which are told apart only in the log.
bool configure_claude_permissions(const fs::path& project_root, bool dry_run) {
  const fs::path path = project_root / _CLAUDE_SETTINGS_PATH;
  // Stays an empty object when there is no file, so the code below then builds settings that hold
  // just the permission.
  json settings = json::object();
  try {
    if (std::optional<std::string> bytes = read_setup_file(project_root, path)) {
      // Thrown to reach the handler below, which treats undecodable bytes and malformed JSON
      // alike: the file is kept and no permission is added.
      if (!text::is_valid_utf8(*bytes)) throw std::invalid_argument("not valid UTF-8");
      settings = utils::pyjson::loads(*bytes);
    }
  } catch (const std::exception&) {
    detail::logger().warning("Could not read %s; leaving permissions untouched", path.string());
    return false;
  }
  // Valid JSON may still be an array or a scalar at the top, and that has no place for a
  // "permissions" member.
  if (!settings.is_object()) return false;
  // The copy is what reveals a change. Without the comparison, a file that already has the rule
  // would be rewritten in the layout of dump_setup_json on each run.
  const json before = settings;
  _ensure_permission_allow(settings);
  if (settings == before) return false;
  if (dry_run) return true;
  try {
    detail::write_project_file(project_root, path, dump_setup_json(settings));
  } catch (const std::exception&) {
    detail::warn_with_trace("Could not write %s", path.string());
    return false;
  }
  return true;
}

}  // namespace halvet_mordane::setup
