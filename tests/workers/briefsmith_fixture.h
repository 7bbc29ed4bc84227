#pragma once

// A small index built row by row in a temporary directory, for the report's tests: the rows go in
// through plain SQL so that each test states exactly the files, symbols, edges and components the
// report sees.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "support/temp_repo.h"

namespace halvet_mordane::test_support {

class ReportIndex {
 public:
  ReportIndex()
      : root_(temp_.path() / "shop"),
        repository_(storage::create_repository(temp_.path() / "index" / "index.db", root_)) {
    std::filesystem::create_directories(root_);
  }

  const std::filesystem::path& root() const { return root_; }
  storage::Repository& repository() { return repository_; }
  storage::Database& db() { return testing_database(repository_); }

  std::int64_t component(const std::string& name, const std::string& layer, const std::string& pattern) {
    return db()
        .execute("INSERT INTO components (name, layer, path_pattern) VALUES (?, ?, ?)",
                 {name, layer, pattern})
        .lastrowid();
  }

  std::int64_t file(const std::string& path, const std::string& language,
                    std::optional<std::int64_t> component_id = std::nullopt,
                    const std::string& indexed_at = "2025-03-07 09:15:00") {
    return db()
        .execute(
            "INSERT INTO files (path, language, content_hash, component_id, indexed_at) VALUES (?, ?, ?, ?, "
            "?)",
            {path, language, std::string(64, 'a'), storage::value_or_null(component_id), indexed_at})
        .lastrowid();
  }

  std::int64_t symbol(std::int64_t file_id, const std::string& name, const std::string& kind,
                      const std::string& fqn, std::int64_t line = 1, bool exported = false) {
    return db()
        .execute(
            "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, is_export) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {file_id, name, kind, fqn, line, line + 1, std::int64_t{exported ? 1 : 0}})
        .lastrowid();
  }

  // Edges between one pair of symbols differ by kind (the index keeps one edge per source, target
  // and kind).
  void edge(std::int64_t source, std::int64_t target, const std::string& resolution,
            const std::string& kind = "calls") {
    db().execute("INSERT INTO edges (source_id, target_id, kind, resolution) VALUES (?, ?, ?, ?)",
                 {source, target, kind, resolution});
  }

 private:
  TempDir temp_;
  std::filesystem::path root_;
  storage::Repository repository_;
};

}  // namespace halvet_mordane::test_support
