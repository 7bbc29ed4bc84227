/*
 * Builds a small index for query tests: construction opens a database in a temporary directory and
 * creates its schema, and the helpers then insert rows with plain SQL. Those that add a component,
 * file or symbol return the new row id, which later calls take, so rows are made in the order
 * component, file, symbol, edge. The repository reads the same database, so it sees each row
 * without an indexing pass.
 */
#pragma once

// A real index database in a temporary repository directory, filled row by row by the read-side query
// tests, with the repository over it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "support/temp_repo.h"

namespace halvet_mordane::storage::testing {

class QueryIndex {
 public:
  // The index lies where the worker keeps it, memory/codebase-index/index.db under the root, unless
  // `db_path` places it elsewhere (relative to the root's temporary directory).
  explicit QueryIndex(const std::string& db_path = "memory/codebase-index/index.db")
      : db_(std::make_shared<Database>(dir_ / db_path)) {
    // The schema must exist before a helper inserts, and the repository is created last, over a
    // connected database.
    std::filesystem::create_directories(root());
    db_->connect();
    db_->create_schema();
    repo_ = std::make_unique<Repository>(db_, root());
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  Repository& repo() { return *repo_; }
  Database& db() { return *db_; }

  std::int64_t component(const std::string& name, const std::string& layer = "domain") {
    return db_
        ->execute("INSERT INTO components (name, layer, path_pattern) VALUES (?, ?, ?)",
                  {name, layer, name + "/**"})
        .lastrowid();
  }

  // Adds a row only and writes nothing to disk; source() is for queries that read the file. Every
  // file gets the same content hash.
  std::int64_t file(const std::string& path, const std::string& language = "python",
                    std::optional<std::int64_t> component_id = std::nullopt) {
    return db_
        ->execute("INSERT INTO files (path, language, content_hash, component_id) VALUES (?, ?, ?, ?)",
                  {path, language, std::string(64, 'a'), value_or_null(component_id)})
        .lastrowid();
  }

  // Writes `content` under the root and indexes the file.
  std::int64_t source(const std::string& path, const std::string& content,
                      const std::string& language = "python",
                      std::optional<std::int64_t> component_id = std::nullopt) {
    test_support::write_file(root() / path, content);
    return file(path, language, component_id);
  }

  // Without an fqn, one is made from file id, name and start line, such as 3.hub.2, so symbols of
  // one name stay distinct across files and lines.
  std::int64_t symbol(std::int64_t file_id, const std::string& name, const std::string& kind = "function",
                      std::int64_t start_line = 1, std::int64_t end_line = 1, bool is_export = false,
                      std::optional<std::string> fqn = std::nullopt) {
    return db_
        ->execute(
            "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, is_export) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {file_id, name, kind,
             fqn.value_or(std::to_string(file_id) + "." + name + "." + std::to_string(start_line)),
             start_line, end_line, std::int64_t{is_export ? 1 : 0}})
        .lastrowid();
  }

  void edge(std::int64_t source_id, std::int64_t target_id, const std::string& kind = "calls",
            const std::string& resolution = "local") {
    db_->execute("INSERT INTO edges (source_id, target_id, kind, resolution) VALUES (?, ?, ?, ?)",
                 {source_id, target_id, kind, resolution});
  }

 private:
  // Declared first because db_ is initialized from its path; members are destroyed in reverse, so
  // the directory goes last.
  test_support::TempDir dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<Repository> repo_;
};

}  // namespace halvet_mordane::storage::testing
