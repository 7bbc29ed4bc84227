// The documented source surface of a build (indexed source files minus steering exclusions, and of
// those the production code) and the file facts the page pipeline asks for: hashes, bounded reads,
// the README, the current commit and links from page files.

#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/pagesmith/core.h"
#include "halvet_mordane/workers/pagesmith/internal.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::logger;

namespace pagesmith_detail {

std::string read_confined(const fs::path& root, const fs::path& path, std::uint64_t max_bytes, bool cut) {
  const fs::path real_root = fs::canonical(root);
  const utils::safe_open::ConfinedRoot confined(real_root);
  const std::optional<std::string> relative = confined.relative_of(fs::canonical(path));
  if (!relative) throw utils::ValueError("Path escapes the repository: " + path.string());
  if (!cut) return confined.read(*relative, max_bytes);
  // No link is left on the resolved path, so the confined open refuses one swapped in meanwhile.
  utils::safe_open::OpenedFile opened = confined.open_regular(*relative);
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, opened.size + 1)));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(opened.fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw utils::OSError::from_errno("Cannot read", path.string());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace pagesmith_detail

std::vector<std::pair<std::string, std::vector<std::string>>> PagesmithCore::_group_by_dir(
    const std::vector<std::string>& paths) {
  return group_by_dir(paths);
}

std::string PagesmithCore::_file_hash(const fs::path& path) {
  std::string bytes;
  try {
    // Whole files are read for the hash, so one beyond the index's size cap is not hashed at all.
    bytes = pagesmith_detail::read_confined(repo_root, path, _max_file_bytes);
  } catch (const std::exception&) {
    return "";
  }
  if (!utils::text::is_valid_utf8(bytes))
    throw utils::ValueError("Cannot decode " + path.string() + " as UTF-8");
  return _text_hash(utils::text::universal_newlines(bytes));
}

std::string PagesmithCore::_read_text(const fs::path& path, std::size_t max_chars) {
  return read_text_prefix(repo_root, path, max_chars);
}

std::string PagesmithCore::_read_redacted(const fs::path& path, std::size_t max_chars) {
  return read_redacted(repo_root, path, max_chars);
}

std::optional<fs::path> PagesmithCore::_find_readme() {
  return find_readme(repo_root);
}

std::optional<std::string> PagesmithCore::_confined_relative(const fs::path& path) const {
  return confined_relative(repo_root, path);
}

std::string PagesmithCore::_repo_rel_link(std::string_view path) {
  return repo_rel_link(path);
}

std::string PagesmithCore::_git_commit() {
  try {
    const utils::GitResult result = utils::run_git_command(repo_root, {"rev-parse", "HEAD"});
    if (result.code == 0) return utils::text::strip(result.out);
  } catch (const std::exception&) {
  }
  return "";
}

}  // namespace halvet_mordane::workers
