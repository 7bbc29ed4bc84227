// The repository probes of a build: what the index, the documented files and the repository root
// say about tests, entry functions, error classes, configuration, manifests and endpoints.

#include "halvet_mordane/workers/pagesmith/probes.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/endpoints.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;

// Answers questions about a repository from the index, the build's facts and the files at its
// root, turning the failures it catches into "no" or a shorter list. The manifest list and the
// endpoint answer are computed on first request under one lock and then reused, a negative or
// empty answer included, until `reset` clears them. The other probes ask again on each call and
// keep nothing. Path confinement supports the manifest scan, which uses it to drop links that lead
// out of the repository.
std::optional<std::string> confined_relative(const fs::path& root, const fs::path& path) {
  std::error_code error;
  const fs::path real_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  const fs::path real = fs::canonical(path, error);
  if (error) return std::nullopt;
  // Both paths are free of links by now, so a purely textual comparison is enough. A target
  // outside the root starts with ".."; the test compares a whole path component, so a file named
  // "..notes" still passes. The root itself gives "." and is refused.
  const fs::path relative = real.lexically_relative(real_root);
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
  return relative.generic_string();
}

RepositoryProbes::RepositoryProbes(storage::Repository& repository, IndexFacts& facts, fs::path repo_root)
    : _repository(repository), _facts(facts), _repo_root(std::move(repo_root)) {}

void RepositoryProbes::reset() {
  const std::lock_guard guard(_lock);
  _has_endpoints.reset();
  _manifest_files.reset();
}

RepositoryProbes::Held RepositoryProbes::held() const {
  const std::lock_guard guard(_lock);
  return {.has_endpoints = _has_endpoints.has_value(), .manifest_files = _manifest_files.has_value()};
}

// Replaces any answer already kept; `has_endpoints` then returns it without consulting the facts
// until the next `reset`.
void RepositoryProbes::assume_has_endpoints(bool answer) {
  const std::lock_guard guard(_lock);
  _has_endpoints = answer;
}

std::vector<std::string> RepositoryProbes::test_files() {
  std::vector<std::string> tests;
  for (const PageJson& entry : _facts.source_files()) {
    std::string path = forward_slashed(entry.value("path", ""));
    if (utils::is_test_path(path)) tests.push_back(std::move(path));
  }
  return tests;
}

bool RepositoryProbes::has_main_entry() {
  try {
    return _repository.search_symbols(std::string_view("main"), "function", 1, 0, true, true).total_count > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool RepositoryProbes::has_exceptions() {
  try {
    // Only the total matters, hence the limit of one result. The second pattern is tried only if
    // the first finds nothing, and an exception from either search ends in false.
    for (std::string_view pattern : {"%Error", "%Exception"}) {
      if (_repository.search_symbols(pattern, "class", 1).total_count > 0) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::vector<std::string> RepositoryProbes::config_files() {
  std::set<std::string> found;
  for (const PageJson& entry : _facts.source_files()) {
    const std::string path = forward_slashed(entry.value("path", ""));
    const std::size_t slash = path.rfind('/');
    const std::string name = utils::text::lower(slash == std::string::npos ? path : path.substr(slash + 1));
    // The added slash lets a top-level "config/app.toml" match "/config/" too. The file name is
    // compared in lower case, the directory name as written.
    if (_CONFIG_BASENAMES.contains(name) || name.starts_with(".env") ||
        ("/" + path).find("/config/") != std::string::npos)
      found.insert(path);
  }
  return {found.begin(), found.end()};
}

// The lock is held through the scan, so concurrent callers wait for one result. The returned
// reference points into the kept answer and must not be used after `reset`.
const std::vector<std::string>& RepositoryProbes::manifest_files() {
  const std::lock_guard guard(_lock);
  if (_manifest_files) return *_manifest_files;
  std::vector<std::string> manifests;
  try {
    std::vector<fs::directory_entry> entries{fs::directory_iterator(_repo_root), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    for (const fs::directory_entry& entry : entries) {
      const std::string name = entry.path().filename().string();
      // `is_regular_file` follows links, so a link to a directory or to a missing target is
      // dropped here.
      if (!_MANIFEST_NAMES.contains(utils::text::lower(name)) || !entry.is_regular_file()) continue;
      // Manifests reach the model: a committed link may name another file of the repository, never a
      // user's file outside it.
      if (entry.is_symlink() && !confined_relative(_repo_root, entry.path())) continue;
      manifests.push_back(forward_slashed(name));
    }
  } catch (const fs::filesystem_error&) {
    // What was collected before the scan broke off stands for the rest of the build.
  }
  _manifest_files = std::move(manifests);
  return *_manifest_files;
}

bool RepositoryProbes::has_endpoints() {
  const std::lock_guard guard(_lock);
  if (_has_endpoints) return *_has_endpoints;
  bool answer = false;
  try {
    answer = !_facts.endpoint_symbols().empty();
  } catch (const std::exception&) {
    answer = false;
  }
  // A failed lookup is kept as false too, so it is not retried within the build.
  _has_endpoints = answer;
  return answer;
}

}  // namespace halvet_mordane::workers
