#pragma once

// A repository in a temporary directory that tests fill with files and then index with the real
// indexer (a full pass, as `rebuild` runs it), for tests of what is read back from a real index.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "support/temp_repo.h"

namespace halvet_mordane::test_support {

class IndexedRepo {
 public:
  // With `git`, the root is a git repository on the branch "main" (nothing committed yet).
  explicit IndexedRepo(bool git = false);
  ~IndexedRepo();
  IndexedRepo(const IndexedRepo&) = delete;
  IndexedRepo& operator=(const IndexedRepo&) = delete;

  const std::filesystem::path& root() const { return root_; }
  storage::Repository& repo() { return *repo_; }
  // The indexer's error log.
  std::filesystem::path error_log() const { return dir_ / "logs/errors.jsonl"; }

  // Writes `content` to the repository-relative path, creating directories.
  IndexedRepo& write(const std::string& relative, std::string_view content);
  // Stages everything and commits it (git repositories only); returns the commit hash.
  std::string commit(const std::string& message, const std::string& date = kDefaultCommitDate);
  // A full index pass over the repository as it is now (no report refresh). Sequential by default,
  // one file after another; `parallel` runs the pipeline of a rebuild (parse pool, one writer, edges
  // once every file is stored).
  IndexedRepo& index(bool parallel = false);
  // The pipeline of a rebuild over exactly these repository-relative files, handed to the parse pool
  // in this order, so that a test can choose the order in which files finish and are stored.
  IndexedRepo& index_in_order(const std::vector<std::string>& relative_paths);
  // Removes every page set: the files below memory/ and the page, chunk and build-state rows, so that
  // a suite sharing one index can start each test without one.
  IndexedRepo& clear_page_sets();

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<storage::Repository> repo_;
};

}  // namespace halvet_mordane::test_support
