// The per-pass data of one lint pass and the exact-case lookup of repository paths.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagecheck/internal.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::workers::pagecheck {

namespace fs = std::filesystem;
using pagecheck_detail::Json;

namespace {

// Loads steering, the indexed paths and the content hashes once, in the constructor, so that the
// checks of one pass work on the same data. Indexed paths are normalised with _norm before they
// become lookup keys. File existence is answered by walking the path one component at a time
// through directory listings, which compares names exactly even where the file system ignores
// case. Answers and listings are cached for the life of the context, so later changes on disk go
// unseen.
constexpr std::int64_t kListingLimit = 1000000;

// POSIX components: "/" separates, empty and "." components vanish; a backslash is a plain character.
std::vector<std::string> posix_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The `<=` is harmless for a trailing "/": the last part is then empty and skipped, and start
  // moves past the size to end the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

_LintContext::_LintContext(storage::Repository& repository_, const fs::path& repo_root_,
                           const LintScope& scope)
    : repository(repository_), repo_root(repo_root_) {
  Json steering = Json::object();
  // With steering off, the object stays empty and no prefix is excluded.
  if (scope.steering_enabled) std::tie(steering, steering_hash) = parse_steering(repo_root_);
  for (const Json& prefix : pagecheck_detail::array_items(steering, "exclude_paths"))
    exclude_paths.push_back(pagecheck_detail::text_form(prefix));

  const storage::FileListing listing =
      repository.list_indexed_files({}, {}, {}, false, kListingLimit, 0, true);
  std::vector<std::string> paths;
  paths.reserve(listing.files.size());
  for (const Json& file : listing.files) paths.push_back(_norm(pagecheck_detail::text_form(file["path"])));
  for (std::string& path : utils::production_paths(paths, scope.include_tests))
    indexed_source_paths.insert(std::move(path));

  // These hashes do not pass through production_paths, so a path found here may be absent from
  // indexed_source_paths.
  for (const auto& [path, hash] : repository.get_file_content_hashes()) indexed_hashes[_norm(path)] = hash;
}

// Refusals are cached like other answers. A path without components, such as "." or empty text,
// stands for the root itself and yields true.
bool _LintContext::repo_file_exists(const std::string& repo_rel) {
  if (const auto cached = _exists_cache.find(repo_rel); cached != _exists_cache.end()) return cached->second;
  const std::vector<std::string> parts = posix_parts(repo_rel);
  // Links are written by a chat model: none of them may turn the check into a probe of other paths.
  bool refused = repo_rel.starts_with('/') || repo_rel.find(':') != std::string::npos;
  for (const std::string& part : parts) refused = refused || part == "..";
  const bool answer = !refused && _exists_exact(parts);
  _exists_cache.emplace(repo_rel, answer);
  return answer;
}

bool _LintContext::is_excluded(std::string_view path) const {
  for (const std::string& prefix : exclude_paths) {
    if (path == prefix) return true;
    // The slash test keeps the match on whole components: prefix "src/gen" covers "src/gen/a.cpp"
    // but not "src/generic.cpp".
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') return true;
  }
  return false;
}

// A regular file in the middle of the path has no listing, so the next part is not found and the
// answer is false.
bool _LintContext::_exists_exact(const std::vector<std::string>& parts) {
  fs::path current = repo_root;
  for (const std::string& part : parts) {
    if (!_dir_entries(current).contains(part)) return false;
    current /= part;
  }
  return true;
}

const std::set<std::string>& _LintContext::_dir_entries(const fs::path& directory) {
  const std::string key = directory.string();
  if (const auto cached = _entries_cache.find(key); cached != _entries_cache.end()) return cached->second;
  std::set<std::string> names;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code type_error;
    // A linked entry could lead anywhere on the machine; it never counts as part of the tree.
    if (it->is_symlink(type_error) || type_error) continue;
    names.insert(it->path().filename().string());
  }
  // A listing that fails to open or breaks off midway is cached as empty, so files in that
  // directory count as absent.
  if (error) names.clear();
  return _entries_cache.emplace(key, std::move(names)).first->second;
}

}  // namespace halvet_mordane::workers::pagecheck
