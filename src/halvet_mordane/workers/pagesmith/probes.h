#pragma once

// Yes-or-no and which-files probes about the repository (pagesmith/probes.cpp) that decide which
// reference pages a page set gets: tests, an entry function, error classes, configuration files,
// dependency manifests and API endpoints. `RepositoryProbes` answers them from the index, the build's
// `IndexFacts` and the repository root; the endpoints and the manifests are looked for once per build.
//
// Threading: the two answers kept for the build are guarded by the probes' own lock; everything blocks
// on SQL and directory reads.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/workers/pagesmith/index_facts.h"

namespace halvet_mordane::storage {
class Repository;
}  // namespace halvet_mordane::storage

namespace halvet_mordane::workers {

// Dependency manifests and configuration files, by lower-case file name.
inline const std::set<std::string, std::less<>> _MANIFEST_NAMES = {
    "build.gradle",   "build.gradle.kts", "cargo.toml",       "composer.json", "environment.yml",
    "gemfile",        "go.mod",           "package.json",     "pipfile",       "pom.xml",
    "pyproject.toml", "requirements.in",  "requirements.txt", "setup.cfg",     "setup.py"};
inline const std::set<std::string, std::less<>> _CONFIG_BASENAMES = {
    "config.ini",    "config.json", "config.py",     "config.toml",  "config.yaml", "config.yml",
    "settings.json", "settings.py", "settings.yaml", "settings.yml", "setup.cfg",   "tox.ini"};

// Path of `path` relative to `root` once links are resolved; nothing when it leads outside `root` or
// either cannot be resolved.
std::optional<std::string> confined_relative(const std::filesystem::path& root,
                                             const std::filesystem::path& path);

class RepositoryProbes {
 public:
  // Reads nothing. `repository` and `facts` must outlive the probes.
  RepositoryProbes(storage::Repository& repository, IndexFacts& facts, std::filesystem::path repo_root);

  RepositoryProbes(const RepositoryProbes&) = delete;
  RepositoryProbes& operator=(const RepositoryProbes&) = delete;

  // Forgets the answers kept for the build: every build starts from here.
  void reset();

  // Each answers false or nothing when the index cannot be asked. Whether the index holds a symbol
  // that looks like an API endpoint; asked once per build.
  bool has_endpoints();
  // The dependency manifests at the repository root, by file name; looked for once per build.
  const std::vector<std::string>& manifest_files();
  // Configuration files among the indexed source files.
  std::vector<std::string> config_files();
  // Whether a class named like an error or an exception is indexed.
  bool has_exceptions();
  // Whether a source function named `main` is indexed.
  bool has_main_entry();
  // The indexed test files.
  std::vector<std::string> test_files();

  // Which answers are kept for the build so far.
  struct Held {
    bool has_endpoints = false;
    bool manifest_files = false;
  };
  Held held() const;
  // Takes `answer` as the build's answer about endpoints, for a caller that knows it already.
  void assume_has_endpoints(bool answer);

 private:
  storage::Repository& _repository;
  IndexFacts& _facts;
  const std::filesystem::path _repo_root;

  mutable std::mutex _lock;
  std::optional<bool> _has_endpoints;
  std::optional<std::vector<std::string>> _manifest_files;
};

}  // namespace halvet_mordane::workers
