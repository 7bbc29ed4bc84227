/*
 * Builds a throwaway repository and its index under one temporary directory, with the sources in
 * repo/ and the database in index/, outside the tree that is indexed. Tests write files,
 * optionally commit them, then run an index pass that drives the indexer's coroutine to its end
 * before returning. Nothing written after a pass reaches the index until another pass runs.
 */
#include "support/indexed_repo.h"

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/indexer.h"

namespace halvet_mordane::test_support {

namespace fs = std::filesystem;

IndexedRepo::IndexedRepo(bool git) : root_(dir_ / "repo") {
  fs::create_directories(root_);
  if (git) init_repo(root_);
  repo_ = std::make_unique<storage::Repository>(storage::create_repository(dir_ / "index/index.db", root_));
}

IndexedRepo::~IndexedRepo() = default;

IndexedRepo& IndexedRepo::write(const std::string& relative, std::string_view content) {
  write_file(root_ / relative, content);
  return *this;
}

std::string IndexedRepo::commit(const std::string& message, const std::string& date) {
  // The qualified name is needed: inside the class, plain `commit` finds this method and hides the
  // free function.
  return test_support::commit(root_, message, date);
}

IndexedRepo& IndexedRepo::index(bool parallel) {
  workers::Indexer indexer(*repo_, root_, error_log(), std::nullopt, /*refresh_report=*/false);
  utils::aio::Loop loop;
  loop.run_until_complete(indexer.full_index(std::nullopt, parallel));
  // The pass changed the tables underneath the repository object, so query results cached before
  // it must not answer reads that follow.
  repo_->clear_query_cache();
  return *this;
}

IndexedRepo& IndexedRepo::index_in_order(const std::vector<std::string>& relative_paths) {
  // The order of this list is the order in which the files are handed over, so it is kept exactly
  // as the caller gave it.
  std::vector<fs::path> paths;
  for (const std::string& relative : relative_paths) paths.push_back(root_ / relative);
  workers::Indexer indexer(*repo_, root_, error_log(), std::nullopt, /*refresh_report=*/false);
  utils::aio::Loop loop;
  loop.run_until_complete(indexer.full_index(std::move(paths), /*parallel=*/true));
  repo_->clear_query_cache();
  return *this;
}

IndexedRepo& IndexedRepo::clear_page_sets() {
  fs::remove_all(root_ / "memory");
  // A table name cannot be a bound parameter in SQL, so it is joined into the text; the names come
  // only from this fixed list.
  for (const char* table : {"wiki_pages", "wiki_chunks", "wiki_state"})
    testing_database(*repo_).execute(std::string("DELETE FROM ") + table);
  return *this;
}

}  // namespace halvet_mordane::test_support
