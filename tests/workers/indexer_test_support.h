#pragma once

// A repository directory and a real index database in a temporary directory with an `Indexer` over
// them, and short ways to copy fixtures in and read the resulting rows back.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers::testing {

namespace fs = std::filesystem;

inline fs::path fixture_dir(std::string_view name) {
  return fs::path(HM_SOURCE_DIR) / "tests/fixtures/indexer" / name;
}

// One stored edge by names: (source symbol, target symbol, target file, kind, resolution).
using EdgeRow = std::tuple<std::string, std::string, std::string, std::string, std::string>;
// One pending reference: (source symbol, target name, kind).
using PendingRow = std::tuple<std::string, std::string, std::string>;

// Every pending reference of an index by names, in one order.
inline std::vector<PendingRow> pending_of(storage::Repository& repo) {
  std::vector<PendingRow> rows;
  for (const storage::Row& row : testing_database(repo).fetchall(
           "SELECT s.name, p.target_name, p.kind FROM pending_references p "
           "JOIN symbols s ON p.source_symbol_id = s.id ORDER BY s.name, p.target_name, p.kind")) {
    rows.emplace_back(storage::as_text(row[0]), storage::as_text(row[1]), storage::as_text(row[2]));
  }
  return rows;
}

// Every edge of an index by names, in one order.
inline std::vector<EdgeRow> edges_of(storage::Repository& repo) {
  std::vector<EdgeRow> rows;
  for (const storage::Row& row : testing_database(repo).fetchall(
           "SELECT s.name, t.name, tf.path, e.kind, e.resolution FROM edges e "
           "JOIN symbols s ON e.source_id = s.id JOIN symbols t ON e.target_id = t.id "
           "JOIN files tf ON t.file_id = tf.id ORDER BY s.name, t.name, tf.path, e.kind")) {
    rows.emplace_back(storage::as_text(row[0]), storage::as_text(row[1]), storage::as_text(row[2]),
                      storage::as_text(row[3]), storage::as_text(row[4]));
  }
  return rows;
}

class IndexerTest : public ::testing::Test {
 protected:
  IndexerTest()
      : root(dir / "repo"),
        repo(make_repository(dir, root)),
        indexer(std::make_unique<Indexer>(repo, root, dir / "logs/errors.jsonl")) {}

  static storage::Repository make_repository(const test_support::TempDir& dir, const fs::path& root) {
    fs::create_directories(root);
    return storage::create_repository(dir / "index/index.db", root);
  }

  // Copies every file of the fixture directory below the repository root.
  void copy_fixture(std::string_view name) {
    fs::copy(fixture_dir(name), root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  fs::path write(const std::string& relative, std::string_view content) {
    test_support::write_file(root / relative, content);
    return root / relative;
  }

  bool index(const std::string& relative) { return indexer->index_file_sync(root / relative); }

  std::vector<EdgeRow> edges() { return edges_of(repo); }

  // Edges whose source symbol is named `source`.
  std::vector<EdgeRow> edges_from(const std::string& source) {
    std::vector<EdgeRow> found;
    for (EdgeRow& row : edges()) {
      if (std::get<0>(row) == source) found.push_back(std::move(row));
    }
    return found;
  }

  std::vector<PendingRow> pending() { return pending_of(repo); }

  std::int64_t count(const std::string& table) {
    return storage::as_int((*testing_database(repo).fetchone("SELECT COUNT(*) FROM " + table))[0]);
  }

  std::optional<std::int64_t> file_id(const std::string& relative) {
    auto file = repo.get_file_by_path(relative);
    if (!file) return std::nullopt;
    return file->id();
  }

  // The error-log lines written so far.
  std::vector<std::string> error_lines() {
    std::vector<std::string> lines;
    const fs::path path = dir / "logs/errors.jsonl";
    if (!fs::exists(path)) return lines;
    std::string content = test_support::read_file(path);
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      lines.push_back(content.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  test_support::TempDir dir;
  fs::path root;
  storage::Repository repo;
  std::unique_ptr<Indexer> indexer;
};

}  // namespace halvet_mordane::workers::testing
