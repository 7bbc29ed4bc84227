// Yes-or-no and which-files probes about the repository that decide which reference pages a page set
// gets: tests, an entry function, error classes, configuration files, dependency manifests and API
// endpoints.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/endpoints.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;

std::vector<std::string> PageGrounder::_test_files() {
  std::vector<std::string> tests;
  for (const PageJson& entry : _source_files()) {
    std::string path = _norm(entry.value("path", ""));
    if (utils::is_test_path(path)) tests.push_back(std::move(path));
  }
  return tests;
}

bool PageGrounder::_has_main_entry() {
  try {
    return repository.search_symbols(std::string_view("main"), "function", 1, 0, true, true).total_count > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool PageGrounder::_has_exceptions() {
  try {
    for (std::string_view pattern : {"%Error", "%Exception"}) {
      if (repository.search_symbols(pattern, "class", 1).total_count > 0) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::vector<std::string> PageGrounder::_config_files() {
  std::set<std::string> found;
  for (const PageJson& entry : _source_files()) {
    const std::string path = _norm(entry.value("path", ""));
    const std::size_t slash = path.rfind('/');
    const std::string name = utils::text::lower(slash == std::string::npos ? path : path.substr(slash + 1));
    if (_CONFIG_BASENAMES.contains(name) || name.starts_with(".env") ||
        ("/" + path).find("/config/") != std::string::npos)
      found.insert(path);
  }
  return {found.begin(), found.end()};
}

const std::vector<std::string>& PageGrounder::_manifest_files() {
  if (_state()._manifest_files_cache) return *_state()._manifest_files_cache;
  std::vector<std::string> manifests;
  try {
    std::vector<fs::directory_entry> entries{fs::directory_iterator(repo_root), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    for (const fs::directory_entry& entry : entries) {
      const std::string name = entry.path().filename().string();
      if (!_MANIFEST_NAMES.contains(utils::text::lower(name)) || !entry.is_regular_file()) continue;
      // Manifests reach the model: a committed link may name another file of the repository, never a
      // user's file outside it.
      if (entry.is_symlink() && !_confined_relative(entry.path())) continue;
      manifests.push_back(_norm(name));
    }
  } catch (const fs::filesystem_error&) {
    // What was collected before the scan broke off stands for the rest of the build.
  }
  _state()._manifest_files_cache = std::move(manifests);
  return *_state()._manifest_files_cache;
}

bool PageGrounder::_has_endpoints() {
  if (_state()._has_endpoints_cache) return *_state()._has_endpoints_cache;
  bool answer = false;
  try {
    answer = !facts().endpoint_symbols().empty();
  } catch (const std::exception&) {
    answer = false;
  }
  _state()._has_endpoints_cache = answer;
  return answer;
}

}  // namespace halvet_mordane::workers
