// The managed block in each agent's rules file, its activation frontmatter, and the retirement of the
// block from rules paths the agent no longer reads.

#include <algorithm>
#include <system_error>

#include "halvet_mordane/setup/agentwire.h"
#include "halvet_mordane/setup/agentwire/internal.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::setup {

namespace fs = std::filesystem;
namespace text = utils::text;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Loops because a file can carry more than one mark. It matters when frontmatter is put in front:
// a mark left on the old text would end up in the middle of the file.
std::string_view without_byte_order_marks(std::string_view content) {
  while (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  return content;
}

std::optional<std::string> setup_note(const std::string& agent_key) {
  for (const auto& [key, note] : _AGENT_SETUP_NOTES) {
    if (key == agent_key) return note;
  }
  return std::nullopt;
}

// The bytes with their trailing white space removed, leaving every other byte as it was, also in a
// file that is not valid UTF-8: an append must not rewrite what it does not understand.
std::string_view rstrip_bytes(std::string_view bytes) {
  // Each round tries the last one, two and three bytes as a single white-space character and
  // starts again after a removal. U+3000, for instance, is E3 80 80: its last one or two bytes are
  // not valid UTF-8 alone, but all three decode to one code point. Three bytes suffice, as no
  // Unicode white space is longer. A stray invalid byte at the end matches no width and stops the
  // loop.
  for (;;) {
    bool stripped = false;
    for (std::size_t width = 1; width <= 3 && width <= bytes.size(); ++width) {
      const std::string_view last = bytes.substr(bytes.size() - width);
      if (text::is_valid_utf8(last) && text::cp_len(last) == 1 && text::isspace(last)) {
        bytes.remove_suffix(width);
        stripped = true;
        break;
      }
    }
    if (!stripped) return bytes;
  }
}

// Whether the agent's frontmatter must be put in front: the file does not open with frontmatter of its
// own. Leading blank lines are passed over, or a file whose frontmatter follows one would get a second.
bool frontmatter_needed(const AgentConfig& config, std::string_view existing) {
  // The first line that is not blank decides. "\n---\n" needs nothing, " ---" does because the
  // dashes must start the line, and an empty or all-blank file falls through to true.
  if (config.instruction_frontmatter.empty()) return false;
  for (const std::string& line : _content_lines(existing)) {
    if (text::strip(line).empty()) continue;
    return !line.starts_with("---");
  }
  return true;
}

std::string unproven_block_note(const std::string& path) {
  return "NOTE: the halvet block in " + path +
         " matches no block halvet-mordane wrote, so where it ends could not be proven and it was left "
         "untouched. Delete the block to have the current one written.";
}

}  // namespace

// Takes the managed block out of a rules path the agent no longer reads, and deletes the file if
// nothing of the user's remains. nullopt means there was nothing to report; any other outcome,
// failure included, is a note for the caller to pass on. A dry run returns the text of a
// successful run without touching the disk.
std::optional<std::string> _retire_legacy_instruction_file(const fs::path& project_root, const fs::path& path,
                                                           std::string_view agent_frontmatter, bool dry_run) {
  const std::string shown = path.string();
  std::optional<std::string> bytes;
  try {
    bytes = read_setup_file(project_root, path);
  } catch (const std::exception&) {
    return std::nullopt;  // a link, a directory, a FIFO or an unreadable file is not ours to retire
  }
  if (!bytes) return std::nullopt;
  const detail::DecodedText decoded = detail::decode_text(*bytes);
  // Separates a file without a block, passed over in silence, from one whose block has no provable
  // bounds, which earns a note below.
  if (!_has_unfenced_marker(decoded.text)) return std::nullopt;
  const LineList lines = _content_lines(decoded.text);
  const std::optional<BlockBounds> bounds = _managed_block_bounds(lines);
  if (!bounds) {
    return "NOTE: " + shown +
           " is a retired rules path with a halvet block that matches no block halvet-mordane wrote; delete "
           "it by "
           "hand — its content is stale.";
  }
  // The remainder is built from decoded text, so writing it back would store replacement
  // characters in the user's part.
  if (!decoded.valid) {
    return "NOTE: " + shown +
           " is a retired rules path with a halvet block, but it is not valid UTF-8 and was "
           "left as it is; delete the block by hand — its content is stale.";
  }
  LineList remainder(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(bounds->start));
  remainder.insert(remainder.end(), lines.begin() + static_cast<std::ptrdiff_t>(bounds->end), lines.end());
  const std::string rest = detail::join_lines(remainder, 0, remainder.size());
  // Stripped for the comparison only; the rewrite below uses `rest`, so blank lines at the top of
  // the user's text survive.
  const std::string kept = text::strip(rest);
  // Frontmatter alone may be the user's own; only the agent's own is provably ours.
  if (kept.empty() || (!agent_frontmatter.empty() && kept == text::strip(agent_frontmatter))) {
    if (!dry_run) {
      std::error_code error;
      // A file that has vanished in the meantime sets no error here and is reported as removed,
      // which is the wanted end state.
      fs::remove(path, error);
      if (error) return "NOTE: could not remove retired rules file " + shown + ": " + error.message();
    }
    return "Removed retired rules file " + shown + " (superseded path)";
  }
  if (!dry_run) {
    try {
      detail::write_project_file(project_root, path, text::rstrip(rest) + "\n");
    } catch (const std::exception& error) {
      detail::warn_with_trace("Failed to rewrite retired rules file %s", shown);
      return "NOTE: could not remove the stale halvet block from retired rules path " + shown + ": " +
             error.what();
    }
  }
  return "Removed the stale halvet block from retired rules path " + shown;
}

// Retires the old paths first, then brings the current rules file up to date in one of three ways:
// create it, append the block to a file without one, or refresh the block and frontmatter already
// there. Running it again on a current file writes nothing to it.
InstructionResult configure_instruction_file(std::string_view agent_key, const fs::path& project_root,
                                             bool dry_run) {
  const AgentConfig* config = get_agent_config(agent_key);
  if (config == nullptr)
    return {.agent_key = std::string(agent_key),
            .success = false,
            .message = "Unknown agent: " + std::string(agent_key)};
  // Having no rules file is a normal state for an agent, hence success with skipped set, unlike
  // the unknown key above.
  if (!config->instruction_path) {
    return {.agent_key = std::string(agent_key),
            .success = true,
            .message = config->name + " has no instruction file configured",
            .skipped = true};
  }
  const std::optional<fs::path> rules_path = get_instruction_file_path(project_root, agent_key);
  if (!rules_path) {
    return {.agent_key = std::string(agent_key),
            .success = false,
            .message = "Could not determine instruction file path"};
  }
  const std::string path = rules_path->string();
  const std::string block = get_halvet_instruction_content();

  std::vector<std::string> legacy_notes;
  // A retired file that cannot be handled yields a note or nothing, so it does not keep the
  // current rules file from being written.
  for (const std::string& retired : config->legacy_instruction_paths) {
    std::optional<std::string> note = _retire_legacy_instruction_file(
        project_root, project_root / retired, config->instruction_frontmatter, dry_run);
    if (note && !note->empty()) legacy_notes.push_back(std::move(*note));
  }
  // Joins the notes on retired paths, which come first, with the note of the branch taken: two of
  // them read "first; second". It gives nullopt rather than an empty string when there are none.
  const auto with_legacy = [&legacy_notes](std::optional<std::string> own) -> std::optional<std::string> {
    std::vector<std::string> parts = legacy_notes;
    if (own && !own->empty()) parts.push_back(std::move(*own));
    if (parts.empty()) return std::nullopt;
    return text::join(parts, "; ");
  };
  InstructionResult result{
      .agent_key = config->key, .success = true, .message = "", .instruction_path = *rules_path};
  // Starts from a fresh result, so no created or appended flag can leak into a failure.
  const auto failed = [&](std::string message) {
    return InstructionResult{.agent_key = config->key,
                             .success = false,
                             .message = std::move(message),
                             .instruction_path = *rules_path};
  };

  try {
    const std::optional<std::string> bytes = read_setup_file(project_root, *rules_path);
    if (!bytes) {
      // The frontmatter goes first, as frontmatter_needed looks for it on the first line that is
      // not blank.
      if (!dry_run)
        detail::write_project_file(project_root, *rules_path, config->instruction_frontmatter + block + "\n");
      // Set in a dry run too; only the message tells "Would create" from "Created".
      result.created = true;
      result.message = (dry_run ? "Would create " : "Created ") + path;
      result.note = with_legacy(setup_note(config->key));
      return result;
    }
    const detail::DecodedText existing = detail::decode_text(*bytes);
    // A marker quoted inside a code fence does not count as a block, so such a file is appended
    // to.
    if (!_has_unfenced_marker(existing.text)) {
      // The next call is made for this output alone; the lines it returns are not used.
      bool fenced_at_end = false;
      _unfenced(_content_lines(existing.text), 0, &fenced_at_end);
      // Appended inside a fence the user never closed, the block would be code, not guidance, and be
      // appended again on every run.
      const std::string closing = fenced_at_end ? "\n```" : "";
      if (!dry_run) {
        // Works on the raw bytes, not the decoded text, so a file that is not valid UTF-8 can
        // still be appended to unharmed. "# Rules\n\n\n" becomes "# Rules", one blank line and the
        // block; an open fence is closed on a line of its own before that.
        detail::write_project_file(project_root, *rules_path,
                                   std::string(rstrip_bytes(*bytes)) + closing + "\n\n" + block + "\n");
      }
      // Frontmatter is not inserted on this path, so the note tells the user what to check. An
      // agent without frontmatter gets its general set-up note instead.
      std::optional<std::string> own;
      if (!config->instruction_frontmatter.empty()) {
        own = "NOTE: " + path + " already existed — check its frontmatter activates the rule for " +
              config->name + " (expected: " + text::strip(config->instruction_frontmatter) + ")";
      } else {
        own = setup_note(config->key);
      }
      result.appended = true;
      result.message = (dry_run ? "Would append to " : "Appended to ") + path;
      result.note = with_legacy(std::move(own));
      return result;
    }
    const std::optional<std::string> refreshed = replace_managed_block(existing.text, block);
    // No refreshed text can mean that the block is current or that its end is unproven; this flag
    // tells the two apart for the message and the note.
    const bool own_block = _managed_block_bounds(_content_lines(existing.text)).has_value();
    const bool needs_frontmatter = frontmatter_needed(*config, existing.text);
    const std::optional<std::string> own_note =
        own_block ? std::nullopt : std::optional(unproven_block_note(path));
    // Nothing to write ends the run before the validity check, so a damaged file that needs no
    // change is skipped instead of failing.
    if (!refreshed && !needs_frontmatter) {
      result.skipped = true;
      result.message = own_block ? "Instructions already current in " + path
                                 : "Left the halvet block in " + path + " untouched";
      result.note = with_legacy(own_note);
      return result;
    }
    if (!existing.valid) {
      // Rewriting would turn the bytes it cannot decode into replacement characters.
      return failed("Error writing " + path + ": not valid UTF-8, left unchanged");
    }
    // An unproven block stays as it is in the existing text, and the file may still gain its
    // frontmatter.
    std::string body = refreshed ? *refreshed : existing.text;
    if (needs_frontmatter)
      body = config->instruction_frontmatter + std::string(without_byte_order_marks(body));
    if (!dry_run) detail::write_project_file(project_root, *rules_path, body);
    // Also set for a refresh or added frontmatter, so it means that an existing file changed, or
    // would in a dry run, not strictly that text was added at the end.
    result.appended = true;
    result.message =
        own_block ? std::string(dry_run ? "Would refresh" : "Refreshed") + " halvet instructions in " + path
                  : std::string(dry_run ? "Would add" : "Added") + " activation frontmatter to " + path;
    result.note = with_legacy(own_note);
    return result;
  } catch (const std::exception& error) {
    // A refusal of access gets its own short message, since the user can act on it; other failures
    // carry the exception's text. Both are logged with the trace before returning.
    if (detail::is_permission_error(error)) {
      detail::warn_with_trace("Permission denied writing instruction file %s for agent %s", path,
                              config->key);
      return failed("Permission denied: " + path);
    }
    detail::warn_with_trace("Failed to write instruction file %s for agent %s", path, config->key);
    return failed("Error writing " + path + ": " + error.what());
  }
}

}  // namespace halvet_mordane::setup
