// The set-up writer's constants and its file access: confined, capped reads, atomic writes, and the
// JSON layout of the agents' files.

#include <nlohmann/json.hpp>
#include <system_error>

#include "halvet_mordane/setup/agentwire.h"
#include "halvet_mordane/setup/agentwire/internal.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::setup {

namespace fs = std::filesystem;

// The trailing slash makes git match a directory only. configure_gitignore strips it for a second
// comparison, so a user's "memory/codebase-index" line already counts as this entry.
const std::vector<std::string> GITIGNORE_ENTRIES = {"memory/codebase-index/"};

// Looked up by exact agent key in setup_note; an agent without a pair here simply gets no note.
const std::vector<std::pair<std::string, std::string>> _AGENT_SETUP_NOTES = {
    {"auggie", "NOTE: Augment uses Easy MCP (configure via UI: Settings > MCP Servers)"},
    {"roo", "NOTE: Restart VS Code after MCP configuration for changes to take effect"},
    {"q", "NOTE: Ensure AWS credentials are configured for Amazon Q"},
};

const std::vector<std::pair<std::size_t, std::string>> _LEGACY_BLOCK_DIGESTS = {};

// Does no confinement check of its own: write_project_file checks the directories first and then
// calls this, so a path inside a project should go through that function.
void _atomic_write_text(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) {
    // A bare file name has no parent and skips this step. Directories that already exist are not
    // an error, so a repeated run passes through.
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) throw utils::OSError(error.value(), error.message(), path.parent_path().string());
  }
  utils::write_file_atomically(path, content);
}

// Keeps two outcomes apart: nullopt means there is no file and the caller may create one, while an
// exception means something is there, or may be, that could not be read and must not be
// overwritten.
std::optional<std::string> read_setup_file(const fs::path& project_root, const fs::path& path) {
  utils::safe_open::verify_no_symlinks_below(project_root, path.parent_path());
  std::error_code error;
  // symlink_status looks at the link itself; status would follow it and hide a dangling link
  // behind a plain "not found".
  const fs::file_status status = fs::symlink_status(path, error);
  // Tested before the error code, because a missing file may set that as well; in the other order
  // a first run would throw instead of creating the file.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (error) throw utils::OSError(error.value(), error.message(), path.string());
  // A dangling link stands for no file: the atomic write replaces the link itself, never its target.
  if (fs::is_symlink(status) && !fs::exists(path, error) && !error) return std::nullopt;
  return utils::safe_open::read_beneath(project_root, path, kSetupReadCap);
}

std::string dump_setup_json(const nlohmann::ordered_json& document) {
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  return utils::pyjson::dumps(document, options) + "\n";
}

namespace detail {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.setup.agentwire");
  return log;
}

// Only exceptions derived from std::system_error carry a code to compare,
// std::filesystem::filesystem_error among them; anything else yields false, whatever its message
// says.
bool is_permission_error(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  if (system == nullptr) return false;
  const int code = system->code().value();
  return code == EACCES || code == EPERM;
}

void write_project_file(const fs::path& project_root, const fs::path& path, std::string_view content) {
  // Must come before the write, which creates missing directories and would otherwise do so
  // through a linked parent. Only the parent is passed, since a link at the path itself is
  // replaced by the write.
  utils::safe_open::verify_no_symlinks_below(project_root, path.parent_path());
  _atomic_write_text(path, content);
}

// The flag lets callers search damaged text for lines and markers, yet refuse to write that text
// back.
DecodedText decode_text(std::string_view bytes) {
  if (utils::text::is_valid_utf8(bytes)) return {std::string(bytes), true};
  return {utils::text::decode_utf8_replace(bytes), false};
}

// An end past the last line is clamped and an empty range gives an empty string. With lines a, b,
// c and the range 1 to 3 the result is "b\nc".
std::string join_lines(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  std::string joined;
  for (std::size_t i = begin; i < end && i < lines.size(); ++i) {
    if (i > begin) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace detail

}  // namespace halvet_mordane::setup
