// The page set's place beneath the repository and the reader of its JSON files.

#include "halvet_mordane/workers/pagesmith/page_set_paths.h"

#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "halvet_mordane/security/scanner.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/probes.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;

PageSetPaths PageSetPaths::of(const fs::path& repo_root, const std::string& branch,
                              std::uint64_t max_file_bytes) {
  PageSetPaths paths;
  paths.repo_root = repo_root;
  paths.branch = branch;
  // The sanitiser never yields "", "." or ".." nor a separator, so the directory stays one level
  // below the lorebook whatever the branch is called.
  paths.safe_branch = utils::sanitize_branch_name(branch);
  paths.wiki_dir = repo_root / "memory" / "lorebook" / paths.safe_branch;
  paths.pages_dir = paths.wiki_dir / "pages";
  paths.manifest_path = paths.wiki_dir / "manifest.json";
  paths.max_file_bytes = max_file_bytes;
  return paths;
}

std::string redact_secrets(std::string_view text) {
  static const security::SecretScanner scanner;
  return scanner.redact(text);
}

std::string read_text_prefix(const fs::path& repo_root, const fs::path& path, std::size_t max_chars) {
  try {
    // A code point takes at most four bytes and a line end at least one, so this prefix holds the
    // first `max_chars` characters of the translated text.
    const std::uint64_t enough = static_cast<std::uint64_t>(max_chars) * 4 + 4;
    const std::string bytes = pagesmith_detail::read_confined(repo_root, path, enough, true);
    const std::string text = utils::text::universal_newlines(utils::text::decode_utf8_replace(bytes));
    return utils::text::cp_cut(text, max_chars);
  } catch (const std::exception&) {
    return "";
  }
}

std::string read_redacted(const fs::path& repo_root, const fs::path& path, std::size_t max_chars) {
  // Redacted before the cut, with room to spare, so that a secret straddling the cut is still seen
  // whole by the scanner and no prefix of it survives.
  const std::string text = read_text_prefix(repo_root, path, max_chars + kRedactionMargin);
  return utils::text::cp_cut(redact_secrets(text), max_chars);
}

std::optional<fs::path> find_readme(const fs::path& repo_root) {
  for (std::string_view name : {"README.md", "README.rst", "README.txt", "README", "readme.md"}) {
    const fs::path candidate = repo_root / name;
    std::error_code error;
    if (!fs::is_regular_file(candidate, error) || !confined_relative(repo_root, candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::vector<std::string>>> group_by_dir(
    const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::unordered_map<std::string, std::size_t> position;
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const auto [entry, added] = position.try_emplace(dir, groups.size());
    if (added) groups.emplace_back(std::move(dir), std::vector<std::string>{});
    groups[entry->second].second.push_back(path);
  }
  return groups;
}

std::string repo_rel_link(std::string_view path) {
  return "../../../../" + std::string(path);
}

std::optional<PageJson> read_json_object(const PageSetPaths& paths, const fs::path& path) {
  std::error_code missing;
  if (!fs::is_regular_file(path, missing)) return std::nullopt;
  try {
    // Page-set files are committed: a link among them may lead only to another file of the repository.
    const std::string bytes = pagesmith_detail::read_confined(paths.repo_root, path, paths.max_file_bytes);
    if (!utils::text::is_valid_utf8(bytes)) throw utils::ValueError("the file is not valid UTF-8");
    PageJson value = utils::pyjson::loads(bytes);
    if (value.is_object()) return value;
  } catch (const std::system_error& error) {
    pagesmith_detail::logger().debug("Could not read %s: %s", path.string(), error.what());
  } catch (const std::invalid_argument& error) {
    pagesmith_detail::logger().debug("Could not read %s: %s", path.string(), error.what());
  }
  return std::nullopt;
}

}  // namespace halvet_mordane::workers
