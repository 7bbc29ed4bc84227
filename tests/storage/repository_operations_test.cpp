// The repository's transaction and savepoint helpers, and the operations that the indexer, the
// workers and the tool layer run through it instead of statements of their own.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "storage/repository_queries_index.h"

namespace halvet_mordane::storage {
namespace {

using testing::QueryIndex;

// Takes the first column of the first row without checking that there is a row, so the statement
// must be one that is sure to return one, such as a COUNT(*).
std::int64_t count(Database& db, const std::string& sql) {
  return as_int((*db.fetchone(sql))[0]);
}

// SQLite stores a null sql for the indexes it makes itself for UNIQUE and PRIMARY KEY constraints.
// Those cannot be dropped by hand, so they are kept out of the comparison.
std::set<std::string> index_names(Database& db) {
  std::set<std::string> names;
  for (const Row& row : db.fetchall("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                    "AND tbl_name IN ('symbols', 'edges', 'pending_references')")) {
    names.insert(as_text(row[0]));
  }
  return names;
}

TEST(RepositoryTransaction, ReturnsTheBodysValueAndRollsItAllBackWhenTheBodyThrows) {
  QueryIndex index;
  Repository& repo = index.repo();
  // What the body returns, here the id of b.py, comes back through transaction().
  const std::int64_t added = repo.transaction([&] {
    index.file("a.py");
    return index.file("b.py");
  });
  EXPECT_GT(added, 0);
  // The exception reaches the caller, and the insert of c.py is undone. The two rows of the
  // earlier transaction are already committed and stay.
  EXPECT_THROW(repo.transaction([&] {
    index.file("c.py");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(count(index.db(), "SELECT COUNT(*) FROM files"), 2);
  EXPECT_FALSE(repo.get_file_by_path("c.py").has_value());
}

TEST(RepositoryTransaction, ASavepointUndoesOnlyWhatFollowedIt) {
  QueryIndex index;
  Repository& repo = index.repo();
  repo.transaction([&] {
    index.file("kept.py");
    repo.open_savepoint("one_file");
    index.file("undone.py");
    // Rolling back to a savepoint undoes what followed it but leaves the savepoint itself open, as
    // SQLite does. It has to be released as well before the name is used for the next file;
    // otherwise the second one would be nested in the first.
    repo.roll_back_to_savepoint("one_file");
    repo.release_savepoint("one_file");
    repo.open_savepoint("one_file");
    index.file("also_kept.py");
    repo.release_savepoint("one_file");
  });
  std::vector<std::string> paths;
  for (const models::File& file : repo.get_all_files()) paths.push_back(file.path());
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{"kept.py", "also_kept.py"}));
}

TEST(RepositoryOperations, StalePagesAreOnlyTheNamedPagesOfTheBranch) {
  QueryIndex index;
  Repository& repo = index.repo();
  const WikiPageFields fields{.source_hashes =
                                  std::vector<std::pair<std::string, std::string>>{{"a.py", "1"}}};
  // All four pages get the same hashes, so the untouched ones can be compared with each other
  // below, without spelling out the stored text.
  for (const char* page : {"one", "two", "three"}) repo.upsert_wiki_page("main", page, page, fields);
  repo.upsert_wiki_page("other", "one", "one", fields);

  // An empty list names no page and must not be taken for all of them: page two would then be
  // stale below.
  repo.mark_wiki_pages_stale("main", {}, R"({"__stale__": "pending"})");
  repo.mark_wiki_pages_stale("main", {"one", "three"}, R"({"__stale__": "pending"})");

  auto hashes = [&](const char* branch, const char* page) {
    return as_text(
        (*index.db().fetchone("SELECT source_hashes FROM wiki_pages WHERE branch = ? AND page_id = ?",
                              {std::string(branch), std::string(page)}))[0]);
  };
  EXPECT_EQ(hashes("main", "one"), R"({"__stale__": "pending"})");
  EXPECT_EQ(hashes("main", "three"), R"({"__stale__": "pending"})");
  EXPECT_EQ(hashes("main", "two"), hashes("other", "one"));
  EXPECT_NE(hashes("main", "two"), R"({"__stale__": "pending"})");
}

TEST(RepositoryOperations, RestampingSetsTheTimeOnlyWhereTheContentIsTheRows) {
  QueryIndex index;
  Repository& repo = index.repo();
  index.file("same.py");
  index.file("changed.py");
  // The test index stores a hash of 64 times a, so the first entry below matches its row and the
  // second does not.
  const std::string stored_hash(64, 'a');
  repo.restamp_files({{"same.py", 42.5, stored_hash}, {"changed.py", 7.0, std::string(64, 'b')}});

  std::map<std::string, FileStamp> by_path;
  for (FileStamp& stamp : repo.file_stamps()) by_path.emplace(stamp.path, stamp);
  // Checked first, because operator[] on a map creates a missing entry instead of failing.
  ASSERT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path["same.py"].mtime, 42.5);
  EXPECT_EQ(by_path["same.py"].content_hash, stored_hash);
  // A new time here would vouch for content that the row does not describe, so the time stays
  // unset.
  EXPECT_EQ(by_path["changed.py"].mtime, std::nullopt);
}

TEST(RepositoryOperations, DeferredIndexesAreDroppedButTheKeptOnesAndMadeAgainAsTheyWere) {
  QueryIndex index;
  Repository& repo = index.repo();
  const std::set<std::string> before = index_names(index.db());
  ASSERT_TRUE(before.contains("idx_symbols_file"));
  ASSERT_TRUE(before.contains("idx_symbols_name"));

  // The argument names the indexes to keep. The returned list describes the dropped ones and is
  // what make_indexes() works from, so a caller must hold on to it until then.
  const std::vector<DeferredIndex> deferred = repo.defer_indexes({"idx_symbols_file", "idx_edges_unique"});
  std::set<std::string> dropped;
  for (const DeferredIndex& deferred_index : deferred) dropped.insert(deferred_index.name);
  EXPECT_FALSE(dropped.contains("idx_symbols_file"));
  EXPECT_TRUE(dropped.contains("idx_symbols_name"));
  std::set<std::string> left = index_names(index.db());
  EXPECT_TRUE(left.contains("idx_symbols_file"));
  EXPECT_FALSE(left.contains("idx_symbols_name"));
  // Each index is in exactly one of the two sets. The sum would be too small if one were dropped
  // without being returned, and too large if one were returned but still there.
  EXPECT_EQ(left.size() + dropped.size(), before.size());

  repo.make_indexes(deferred);
  EXPECT_EQ(index_names(index.db()), before);
}

TEST(RepositoryOperations, ScannedRowsTellIntegersFromOtherValues) {
  QueryIndex index;
  Repository& repo = index.repo();
  const std::int64_t file = index.file("a.py");
  index.symbol(file, "f", "function", 3, 4, true);
  index.db().execute("PRAGMA foreign_keys=OFF");
  // A damaged row: text where the flag belongs (the name column keeps a number as text).
  index.db().execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, is_export) "
      "VALUES (?, 12, 'function', 'x', 1, 1, 'yes')",
      {file});

  struct Seen {
    std::int64_t id;
    bool file_known;
    std::optional<std::string> name;
    bool exported_integer;
    bool exported_real;
  };
  std::vector<Seen> seen;
  repo.transaction([&] {
    repo.scan_symbols(true, [&](const ScanRow& row) {
      // Columns are read by position: 0 is the id, 3 the name, 7 the export flag. A change to the
      // scan's column order has to be followed here.
      seen.push_back({row.integer(0), row.is_integer(1), row.text(3), row.is_integer(7), row.is_real(7)});
    });
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "f");
  EXPECT_TRUE(seen[0].exported_integer);
  // SQLite converts a value to its column's type where it can: the number 12 becomes text in name.
  // The word yes cannot become a number and stays text in the flag's column, so it reads as
  // neither integer nor real.
  EXPECT_EQ(seen[1].name, "12");
  EXPECT_FALSE(seen[1].exported_integer);
  EXPECT_FALSE(seen[1].exported_real);

  std::vector<std::optional<std::string>> layers;
  index.db().execute("INSERT INTO components (name, layer, path_pattern) VALUES ('c', 'domain', 'c/**')");
  repo.scan_components([&](const ScanRow& row) { layers.push_back(row.text(2)); });
  EXPECT_EQ(layers, (std::vector<std::optional<std::string>>{"domain"}));
}

TEST(RepositoryOperations, AnIndexErrorReplacesTheFilesEarlierOnes) {
  QueryIndex index;
  Repository& repo = index.repo();
  repo.replace_index_error("a.py", "parse_error", "first");
  repo.replace_index_error("a.py", "parse_error", "second");
  repo.replace_index_error("b.py", "read_error", "gone");
  // The second error for a.py took the place of the first, so one row is left, with the later
  // message.
  EXPECT_EQ(count(index.db(), "SELECT COUNT(*) FROM index_errors WHERE file_path = 'a.py'"), 1);
  EXPECT_EQ(as_text((*index.db().fetchone("SELECT message FROM index_errors WHERE file_path = 'a.py'"))[0]),
            "second");
  repo.clear_index_errors_of({{std::string("b.py")}});
  EXPECT_EQ(repo.index_error_paths(), (std::vector<std::string>{"a.py"}));
}

// The counts of skipped files are kept beside the index: the last record wins, the same record again
// writes nothing, and a record that is not the counts' own form reads as none rather than failing the
// status that asks for it.
TEST(RepositoryOperations, TheSkippedFileCountsReadBackAsTheLastPassRecordedThem) {
  QueryIndex index;
  Repository& repo = index.repo();
  // Nothing recorded yet is a state of its own, distinct from three zeros.
  EXPECT_EQ(repo.skipped_files(), std::nullopt);
  repo.record_skipped_files({3, 2, 1});
  EXPECT_EQ(repo.skipped_files(), (SkippedFileCounts{3, 2, 1}));
  repo.record_skipped_files({0, 4, 0});
  EXPECT_EQ(repo.skipped_files(), (SkippedFileCounts{0, 4, 0}));
  // total_changes() counts the rows written over this connection, and an UPDATE that sets the
  // value already there counts too. An equal number therefore shows that no row was written, not
  // just that the value stayed the same.
  const std::int64_t changes_before = count(index.db(), "SELECT total_changes()");
  repo.record_skipped_files({0, 4, 0});
  EXPECT_EQ(count(index.db(), "SELECT total_changes()"), changes_before);
  // Written beside the index, the record sends no table to be read again.
  const std::int64_t indexed_before = index.db().indexed_changes();
  repo.record_skipped_files({1, 1, 1});
  EXPECT_EQ(index.db().indexed_changes(), indexed_before);

  for (const std::string text : {"not json", "[1, 2, 3]", R"({"name_not_utf8": 1, "too_large": 2})",
                                 R"({"name_not_utf8": 1, "too_large": "2", "unreadable": 0})"}) {
    // The UPDATE relies on the row that the records above made; for a missing key it would change
    // nothing. The four texts stand for no JSON at all, JSON of another shape, a missing count,
    // and a count stored as a string.
    index.db().execute("UPDATE schema_info SET value = ? WHERE key = 'files_skipped'", {text});
    EXPECT_EQ(repo.skipped_files(), std::nullopt) << text;
  }
}

TEST(RepositoryOperations, TheTestingAccessorReachesTheRepositorysOwnDatabase) {
  QueryIndex index;
  // Addresses are compared, so another connection to the same database would not pass.
  EXPECT_EQ(&testing_database(index.repo()), &index.db());
}

}  // namespace
}  // namespace halvet_mordane::storage
