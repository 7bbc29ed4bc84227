// The repository object and its helpers, and the table access of files, symbols and components, and
// the whole-index operations.

#include "halvet_mordane/storage/repository.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "halvet_mordane/utils/timefmt.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::kHash;
using testing::names_of;
using testing::RepositoryTest;
using testing::StatementCounter;
using json = nlohmann::ordered_json;

// --- path helpers ---------------------------------------------------------------------------------------

TEST(NormalizePath, FollowsThePosixRulesOverForwardSlashes) {
  // Empty input becomes ".". A leading ".." survives in a relative path, since there is nothing to
  // cancel it, but is dropped at the root. Exactly two leading slashes are kept and three collapse
  // to one, as POSIX has it. In "../../a/../b" the third ".." cancels a, which leaves "../../b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"src\\auth\\x.py", "src/auth/x.py"},
      {"./src//a.py", "src/a.py"},
      {"src/./a/../b.py", "src/b.py"},
      {"src/lib/", "src/lib"},
      {"../x", "../x"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"//a", "//a"},
      {"///a", "/a"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"../../a/../b", "../../b"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(_normalize_path(path), expected) << path;
}

TEST(GlobToLike, TurnsEveryWildcardRunIntoOnePercent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"**/*.py", "%.py"},           {"src/**", "src/%"},        {"src/**/test_*.py", "src/%test_%.py"},
      {"src\\**\\*.py", "src/%.py"}, {"src/a?.py", "src/a?.py"}, {"*.py", "%.py"},
      {"a_[b]%", "a_[b]%"},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(_glob_to_like(pattern), expected) << pattern;
}

TEST(EscapeLikePattern, EscapesTheBackslashFirstThenTheWildcards) {
  EXPECT_EQ(_escape_like_pattern("a_b%c"), "a\\_b\\%c");
  // The input a\_b must become a\\\_b: the backslash is doubled and the underscore gets its own.
  // With the wildcards done first, the backslashes just added would be doubled as well.
  EXPECT_EQ(_escape_like_pattern("a\\_b"), "a\\\\\\_b");
  EXPECT_EQ(_escape_like_pattern("plain/path.py"), "plain/path.py");
}

TEST_F(RepositoryTest, EscapedPatternMatchesOnlyTheLiteralPath) {
  add_file("src/a_b.py");
  add_file("src/axb.py");
  // Unescaped, "_" matches any one character and src/axb.py would be found too. SQLite's LIKE has
  // no escape character by default, so the ESCAPE clause has to go with the escaped pattern.
  auto rows = db->fetchall("SELECT path FROM files WHERE path LIKE ? ESCAPE '\\'",
                           {_escape_like_pattern("src/a_b.py")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(as_text(rows[0][0]), "src/a_b.py");
}

TEST(FilterSourceFiles, DecidesByRecordedLanguageThenByExtension) {
  // Keyed by path. An entry found here is judged by its recorded language; the extension counts
  // only for paths that are missing from the map.
  std::unordered_map<std::string, models::File> lookup = {
      {"docs/api.py", models::File(1, "docs/api.py", "markdown", kHash)},
      {"src/app.ts", models::File(2, "src/app.ts", "typescript", kHash)},
  };
  std::vector<json> files = {
      {{"path", "docs/api.py"}},  // indexed as documentation: dropped despite its extension
      {{"path", "src/app.ts"}},   // indexed source
      {{"path", "lib/new.go"}},   // not indexed, source extension
      {{"path", "README.md"}},    // not indexed, no source extension
      {{"name", "x.py"}},         // no path
      {{"path", nullptr}},        // null path
  };
  std::vector<json> kept = filter_source_files(files, lookup);
  // The entries come back whole and in their input order; those without a usable path are dropped
  // without an error.
  EXPECT_EQ(kept, (std::vector<json>{files[1], files[2]}));
  EXPECT_TRUE(filter_source_files({}, lookup).empty());

  // The third argument names the key that holds the path. notes.txt is not in the lookup and has
  // no source extension, so it goes.
  std::vector<json> elsewhere = {{{"file", "lib/new.go"}}, {{"file", "notes.txt"}}};
  EXPECT_EQ(filter_source_files(elsewhere, lookup, "file"), (std::vector<json>{elsewhere[0]}));
}

TEST(Repository, DocumentationExtensions) {
  // Vectors compare in order, so this fixes the alphabetical order of the extensions as well as
  // their set.
  EXPECT_EQ(
      std::vector<std::string_view>(Repository::DOC_EXTENSIONS.begin(), Repository::DOC_EXTENSIONS.end()),
      (std::vector<std::string_view>{".adoc", ".asciidoc", ".markdown", ".md", ".rst", ".txt"}));
}

// --- construction -----------------------------------------------------------------------------------------

TEST(CreateRepository, MakesTheSchemaOnANewFileAndKeepsTheRoot) {
  // Declared before the repository, so it is destroyed after it and the directory outlives the
  // open database.
  test_support::TempDir dir;
  // The two folders above index.db are not made here, so create_repository has to make them.
  Repository repo = create_repository(dir / "memory/codebase-index/index.db", dir.path());
  EXPECT_EQ(repo.repo_root(), dir.path());
  EXPECT_EQ(testing_database(repo).db_path, dir / "memory/codebase-index/index.db");
  // An insert that works shows that the tables exist, not just the file.
  std::int64_t id = repo.insert_file(models::File(std::nullopt, "a.py", "python", kHash));
  EXPECT_EQ(repo.get_file_by_id(id)->path(), "a.py");
}

TEST(CreateRepository, KeepsTheDataOfAnExistingIndex) {
  test_support::TempDir dir;
  {
    // The inner scope and the close end the first use of the file before it is opened a second
    // time.
    Repository repo = create_repository(dir / "index.db", dir.path());
    repo.insert_file(models::File(std::nullopt, "a.py", "python", kHash));
    repo.close();
  }
  Repository repo = create_repository(dir / "index.db", dir.path());
  // The row written before is still there, so opening the file again neither recreated nor emptied
  // the tables.
  EXPECT_EQ(repo.get_file_count(), 1);
}

// The fault this guards against: an index file written by an older release was opened without
// migration, so the first insert that names a newer column failed.
TEST(CreateRepository, MigratesAnOlderIndexSoThatInsertsSucceed) {
  test_support::TempDir dir;
  {
    // A bare Database is used because create_repository would lay down the current tables at once.
    // connect() makes none of these, or the plain CREATE TABLE statements below would fail.
    Database old(dir / "index.db");
    old.connect();
    old.execute(
        "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, language TEXT "
        "NOT NULL, content_hash TEXT NOT NULL, component_id INTEGER, indexed_at TEXT NOT NULL DEFAULT "
        "(datetime('now')), file_mtime REAL)");
    // There is no body_digest column here, which the first symbol inserted after the migration
    // needs.
    old.execute(
        "CREATE TABLE symbols (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER NOT NULL REFERENCES "
        "files(id) ON DELETE CASCADE, name TEXT NOT NULL, kind TEXT NOT NULL, fqn TEXT NOT NULL UNIQUE, "
        "start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, signature TEXT, is_export INTEGER NOT NULL "
        "DEFAULT 0, docstring TEXT)");
    // Edges have no columns for resolution and confidence yet, so the insert with "local" and 0.9
    // depends on the migration adding them.
    old.execute(
        "CREATE TABLE edges (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER NOT NULL REFERENCES "
        "symbols(id) ON DELETE CASCADE, target_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE, "
        "kind TEXT NOT NULL)");
    old.execute("CREATE TABLE schema_info (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    // Records the old version, which the last check of this test expects to see replaced.
    old.execute("INSERT INTO schema_info (key, value) VALUES ('version', '2.2.0')");
    old.close();
  }
  Repository repo = create_repository(dir / "index.db", dir.path());
  std::int64_t file_id = repo.insert_file(models::File(std::nullopt, "a.py", "python", kHash, 12.5));
  std::int64_t a = repo.insert_symbol(models::Symbol(std::nullopt, file_id, "a", "function", "a.a", 1, 2,
                                                     std::nullopt, false, "doc", "digest"));
  std::int64_t b = repo.insert_symbol(models::Symbol(std::nullopt, file_id, "b", "function", "a.b", 3, 4));
  // A positive id shows that the edge with its newer columns was really written.
  EXPECT_GT(repo.insert_edge(models::Edge(std::nullopt, a, b, "call", "local", 0.9)), 0);
  EXPECT_EQ(repo.get_file_by_id(file_id)->file_mtime(), 12.5);
  // Besides adding columns, the migration has to move the recorded version up to the current one.
  EXPECT_EQ(
      as_text((*testing_database(repo).fetchone("SELECT value FROM schema_info WHERE key = 'version'"))[0]),
      SCHEMA_VERSION);
}

// A cache time to live set wrong falls back to the default (see the cache's tests): it must not
// make opening an index store fail.
TEST(Repository, AnUnreadableCacheTimeToLiveDoesNotFailTheConstruction) {
  test_support::TempDir dir;
  auto db = std::make_shared<Database>(dir / "index.db");
  // The pointer from getenv may go stale once setenv is called, so the value is copied into a
  // string first. nullopt stands for "was not set", which differs from an empty value.
  const char* saved = std::getenv("MORDANE_CACHE_TTL");
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  // "soon" is not a number, which stands for the unreadable setting; "5" below is the ordinary
  // case.
  setenv("MORDANE_CACHE_TTL", "soon", 1);
  EXPECT_NO_THROW(Repository(db, dir.path()));  // the database is not even connected: nothing touches it
  setenv("MORDANE_CACHE_TTL", "5", 1);
  EXPECT_NO_THROW(Repository(db, dir.path()));
  // The environment is shared by the whole test process, so the old state is put back.
  // EXPECT_NO_THROW does not leave the test on failure, so this part is still reached.
  if (old) {
    setenv("MORDANE_CACHE_TTL", old->c_str(), 1);
  } else {
    unsetenv("MORDANE_CACHE_TTL");
  }
}

TEST_F(RepositoryTest, GetStatsPassesTheDatabaseCountsThrough) {
  std::int64_t file = add_file("a.py");
  add_symbol(file, "f");
  // b.py has no row in files: errors are counted apart from the indexed files.
  db->record_error("b.py", "parse");
  EXPECT_EQ(repo.get_stats(),
            (TableCounts{{"files", 1}, {"symbols", 1}, {"edges", 0}, {"components", 0}, {"errors", 1}}));
}

TEST_F(RepositoryTest, ClearingTheQueryCacheMakesTheNextCallerQueryMissButKeepsTheCounters) {
  std::int64_t file = add_file("a.py");
  std::int64_t target = add_symbol(file, "target");
  // The inner call stores the caller before the edge that starts at it.
  add_edge(add_symbol(file, "caller", {.start_line = 5}), target);
  // Same target and depth twice: the first call misses and fills the cache, the second hits, hence
  // 1 hit, 1 miss and 1 entry.
  repo.get_callers(target, 2);
  repo.get_callers(target, 2);
  json stats = repo.get_query_cache_stats();
  EXPECT_EQ(stats["hits"], 1);
  EXPECT_EQ(stats["misses"], 1);
  EXPECT_EQ(stats["size"], 1);
  repo.clear_query_cache();
  repo.get_callers(target, 2);
  // Had clearing reset the counters, this would read 0 hits and 1 miss. The size is 1 again
  // because the call just made refilled the cache.
  stats = repo.get_query_cache_stats();
  EXPECT_EQ(stats["hits"], 1);
  EXPECT_EQ(stats["misses"], 2);
  EXPECT_EQ(stats["size"], 1);
}

// --- files ------------------------------------------------------------------------------------------------

TEST_F(RepositoryTest, FileRoundTripsWithANormalisedPathAndALocalTimeStamp) {
  // Taken on both sides of the insert so that the row's own stamp can be checked against a range.
  auto before = utils::timefmt::to_timestamp(utils::timefmt::now_local());
  std::int64_t component = add_component("core");
  // The id 99 is ignored: the database assigns its own.
  std::int64_t id = repo.insert_file(models::File(99, "./lib//b.py", "python", kHash, 7.25, component));
  auto after = utils::timefmt::to_timestamp(utils::timefmt::now_local());
  EXPECT_NE(id, 99);

  std::optional<models::File> file = repo.get_file_by_id(id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), "lib/b.py");
  EXPECT_EQ(file->file_mtime(), 7.25);
  EXPECT_EQ(file->component_id(), component);
  ASSERT_TRUE(file->indexed_at());
  // No offset is stored with the stamp, so it has to be read as local time.
  EXPECT_FALSE(file->indexed_at()->utc_offset_seconds);
  double stamped = utils::timefmt::to_timestamp(*file->indexed_at());
  // The lower bound is rounded down because a stamp in whole seconds can lie before `before`:
  // taken at 100.7, it would read 100.
  EXPECT_GE(stamped, std::floor(before));
  EXPECT_LE(stamped, after);
  std::string stored = as_text((*db->fetchone("SELECT indexed_at FROM files WHERE id = ?", {id}))[0]);
  // A date in ISO form takes ten characters, so index 10 is the separator. SQLite's
  // datetime('now') would put a space there, so the T shows that the repository wrote the stamp
  // itself.
  EXPECT_EQ(stored[10], 'T');

  // The first insert was stored under its normal form, so this path collides with it although the
  // texts passed in differ.
  EXPECT_THROW(add_file("lib/b.py"), IntegrityError);
}

TEST_F(RepositoryTest, InsertFileKeepsTheRecordsOwnTimeStamp) {
  // The last two fields are the fraction, zero here, and a missing offset; neither shows in the
  // stored text.
  utils::timefmt::DateTime when{2024, 3, 5, 10, 20, 30, 0, std::nullopt};
  std::int64_t id =
      repo.insert_file(models::File(std::nullopt, "a.py", "python", kHash, std::nullopt, std::nullopt, when));
  EXPECT_EQ(as_text((*db->fetchone("SELECT indexed_at FROM files WHERE id = ?", {id}))[0]),
            "2024-03-05T10:20:30");
  EXPECT_EQ(repo.get_file_by_id(id)->indexed_at(), when);
}

TEST_F(RepositoryTest, InsertFileWithAnUnknownComponentFailsAndWritesNothing) {
  // There is no component 42, so the foreign key refuses the row.
  EXPECT_THROW(add_file("a.py", "python", 42), IntegrityError);
  EXPECT_EQ(repo.get_file_count(), 0);
}

TEST_F(RepositoryTest, GetFileByPathNormalisesThenFallsBackToTheCallersText) {
  add_file("src/a.py");
  {
    StatementCounter statements(*db);
    EXPECT_EQ(repo.get_file_by_path("src/a.py")->path(), "src/a.py");
    EXPECT_EQ(statements.count(), 1);
  }
  {
    StatementCounter statements(*db);
    // The path is already in normal form, so a second look-up would ask the same question again; a
    // miss costs one statement here.
    EXPECT_FALSE(repo.get_file_by_path("src/none.py"));
    EXPECT_EQ(statements.count(), 1);
  }
  EXPECT_EQ(repo.get_file_by_path("src\\a.py")->path(), "src/a.py");
  // A row stored in the non-normal form is found only by the second look-up.
  db->execute("INSERT INTO files (path, language, content_hash) VALUES ('lib\\b.py', 'python', ?)", {kHash});
  {
    StatementCounter statements(*db);
    // The normal form lib/b.py finds nothing, then the text as given finds the row: two
    // statements.
    EXPECT_EQ(repo.get_file_by_path("lib\\b.py")->path(), "lib\\b.py");
    EXPECT_EQ(statements.count(), 2);
  }
}

TEST_F(RepositoryTest, GetFilesByIdsReturnsTheExistingOnesKeyedById) {
  std::int64_t a = add_file("a.py");
  std::int64_t b = add_file("b.py");
  {
    StatementCounter statements(*db);
    // An empty list is answered without going to the database.
    EXPECT_TRUE(repo.get_files_by_ids({}).empty());
    EXPECT_EQ(statements.count(), 0);
  }
  // An unknown id is left out of the map without an error, and the repeated one gives a single
  // entry.
  auto found = repo.get_files_by_ids({a, b, 999, a});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(a).path(), "a.py");
  EXPECT_EQ(found.at(b).path(), "b.py");
}

TEST_F(RepositoryTest, GetFilesByPathsSplitsLongListsAndKeysByTheStoredPath) {
  std::vector<std::string> paths;
  // One transaction around the inserts, so that SQLite commits once and not 901 times.
  db->transaction([&](Cursor&) {
    // 901 paths are more than one statement takes, so the look-up below needs two.
    for (int i = 0; i < 901; ++i) {
      paths.push_back("pkg/m" + std::to_string(i) + ".py");
      add_file(paths.back());
    }
  });
  {
    StatementCounter statements(*db);
    // These paths are found in the first round, so the two statements come from the split and not
    // from a second try with the original texts.
    EXPECT_EQ(repo.get_files_by_paths(paths).size(), 901u);
    EXPECT_EQ(statements.count(), 2);
  }
  {
    StatementCounter statements(*db);
    EXPECT_TRUE(repo.get_files_by_paths({}).empty());
    EXPECT_EQ(statements.count(), 0);
  }
  // The map is keyed by the stored path and not by the caller's spelling, so callers have to look
  // up the normal form.
  auto found = repo.get_files_by_paths({"./pkg/m1.py", "pkg\\m2.py"});
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.contains("pkg/m1.py"));
  EXPECT_TRUE(found.contains("pkg/m2.py"));
  {
    // A path not found by its normal form is asked for once more as given.
    db->execute("INSERT INTO files (path, language, content_hash) VALUES ('odd\\c.py', 'python', ?)",
                {kHash});
    StatementCounter statements(*db);
    // The first statement asks for odd/c.py and missing.py, the second for odd\c.py. missing.py is
    // its own normal form and ends up absent from the map.
    auto odd = repo.get_files_by_paths({"odd\\c.py", "missing.py"});
    EXPECT_EQ(statements.count(), 2);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_TRUE(odd.contains("odd\\c.py"));
  }
}

TEST_F(RepositoryTest, UpdateFileChangesEverythingButThePath) {
  std::int64_t component = add_component("core");
  std::int64_t id = add_file("a.py");
  std::string other_hash(64, 'b');
  // A path is passed on purpose: update_file finds the row by id and leaves the stored path alone.
  repo.update_file(models::File(id, "elsewhere/z.py", "typescript", other_hash, 3.0, component));
  models::File file = *repo.get_file_by_id(id);
  EXPECT_EQ(file.path(), "a.py");
  EXPECT_EQ(file.language(), "typescript");
  EXPECT_EQ(file.content_hash(), other_hash);
  EXPECT_EQ(file.file_mtime(), 3.0);
  EXPECT_EQ(file.component_id(), component);
  // No row, no change, no error.
  EXPECT_NO_THROW(repo.update_file(models::File(std::nullopt, "b.py", "python", kHash)));
  // An id without a row is let pass just like a missing id, and no row is added for it, as the
  // count below shows.
  EXPECT_NO_THROW(repo.update_file(models::File(555, "b.py", "python", kHash)));
  EXPECT_EQ(repo.get_file_count(), 1);
}

TEST_F(RepositoryTest, DeletingAFileTakesItsSymbolsEdgesAndPendingReferences) {
  std::int64_t a = add_file("a.py");
  std::int64_t b = add_file("b.py");
  std::int64_t fa = add_symbol(a, "fa");
  std::int64_t fb = add_symbol(b, "fb");
  // One edge runs into the file that is to be deleted and one out of it; both must go, although fb
  // itself stays.
  add_edge(fb, fa);
  add_edge(fa, fb);
  // Belongs to a.py both by its file and by its source symbol.
  repo.insert_pending_reference(a, fa, "later", 3, "call");
  repo.delete_file(a);
  EXPECT_EQ(count_rows("symbols"), 1);
  EXPECT_EQ(count_rows("edges"), 0);
  EXPECT_EQ(count_rows("pending_references"), 0);
  EXPECT_TRUE(repo.get_file_by_id(b));
}

TEST_F(RepositoryTest, DeleteFileByPathUsesTheNormalisedPathOnly) {
  add_file("a/b.py");
  // Written in plain SQL, because insert_file would store the path as a/c.py.
  db->execute("INSERT INTO files (path, language, content_hash) VALUES ('a\\c.py', 'python', ?)", {kHash});
  repo.delete_file_by_path("a\\b.py");
  // Becomes a/c.py, which has no row, so nothing is deleted. Unlike get_file_by_path, the delete
  // does not try the text as given.
  repo.delete_file_by_path("a\\c.py");
  std::vector<std::string> left;
  for (const models::File& file : repo.get_all_files()) left.push_back(file.path());
  EXPECT_EQ(left, std::vector<std::string>{"a\\c.py"});
}

TEST_F(RepositoryTest, FileListsAndCounts) {
  EXPECT_EQ(repo.get_file_count(), 0);
  EXPECT_TRUE(repo.get_all_files().empty());
  std::int64_t core = add_component("core");
  add_file("a.py", "python", core);
  add_file("b.py", "python", core);
  add_file("c.py");
  EXPECT_EQ(repo.get_file_count(), 3);
  EXPECT_EQ(repo.get_all_files().size(), 3u);
  EXPECT_EQ(repo.get_files_by_component(core).size(), 2u);
  // nullopt does not mean "files without a component": c.py is one, and it is not returned.
  EXPECT_TRUE(repo.get_files_by_component(std::nullopt).empty());
}

TEST_F(RepositoryTest, AStoredRowTheRecordRejectsFailsTheRead) {
  // The table accepts both rows, an absolute path and a hash that is too short. It is building the
  // models::File that fails.
  db->execute("INSERT INTO files (path, language, content_hash) VALUES ('/abs.py', 'python', ?)", {kHash});
  db->execute("INSERT INTO files (path, language, content_hash) VALUES ('short.py', 'python', 'abc')");
  // A bad row is reported as an error and must not look like a missing file.
  EXPECT_THROW(repo.get_file_by_path("/abs.py"), utils::ValueError);
  // The list fails as a whole; the bad rows are not skipped.
  EXPECT_THROW(repo.get_all_files(), utils::ValueError);
}

// --- symbols ----------------------------------------------------------------------------------------------

TEST_F(RepositoryTest, SymbolsReadBackWithoutBodyDigestAndWithABooleanExportFlag) {
  std::int64_t file = add_file("a.py");
  std::int64_t id = repo.insert_symbol(
      models::Symbol(77, file, "run", "method", "a.Job.run", 3, 9, "def run(self)", true, "Runs.", "d1g"));
  EXPECT_NE(id, 77);
  // Built without the digest, so the comparisons below hold only if reads leave body_digest empty.
  models::Symbol expected(id, file, "run", "method", "a.Job.run", 3, 9, "def run(self)", true, "Runs.");
  EXPECT_EQ(repo.get_symbol_by_id(id), expected);
  EXPECT_EQ(repo.get_symbol_by_fqn("a.Job.run"), expected);
  EXPECT_EQ(repo.get_symbols_by_file(file), std::vector<models::Symbol>{expected});
  EXPECT_EQ(repo.get_symbol_by_name_in_file("run", file), expected);
  // The digest was stored all the same; the ordinary reads just do not hand it out.
  EXPECT_EQ(as_text((*db->fetchone("SELECT body_digest FROM symbols WHERE id = ?", {id}))[0]), "d1g");

  // Qualified names are matched with regard to case.
  EXPECT_FALSE(repo.get_symbol_by_fqn("a.job.run"));
  EXPECT_FALSE(repo.get_symbol_by_id(id + 1));
  // The name exists, but in another file, so the search must honour the file id as well.
  EXPECT_FALSE(repo.get_symbol_by_name_in_file("run", add_file("b.py")));
}

TEST_F(RepositoryTest, SymbolBatchInsertsAllOrStopsAtTheFirstBadRow) {
  std::int64_t file = add_file("a.py");
  repo.insert_symbols_batch({});
  EXPECT_EQ(count_rows("symbols"), 0);
  repo.insert_symbols_batch({models::Symbol(std::nullopt, file, "a", "function", "m.a", 1, 1),
                             models::Symbol(std::nullopt, file, "b", "function", "m.b", 2, 2)});
  EXPECT_EQ(names_of(repo.get_symbols_by_file(file)).size(), 2u);
  // Both symbols claim m.c, so the second breaks the uniqueness of qualified names after the first
  // has been written.
  EXPECT_THROW(repo.insert_symbols_batch({models::Symbol(std::nullopt, file, "c", "function", "m.c", 3, 3),
                                          models::Symbol(std::nullopt, file, "c2", "function", "m.c", 4, 4)}),
               IntegrityError);
  // a, b and c. A caller that needs all or nothing has to open a transaction around the batch.
  EXPECT_EQ(count_rows("symbols"), 3);  // outside a transaction the row before the failing one stays
  // A symbol needs an existing file; there is no file 999.
  EXPECT_THROW(repo.insert_symbol(models::Symbol(std::nullopt, 999, "x", "function", "m.x", 1, 1)),
               IntegrityError);
}

TEST_F(RepositoryTest, DeletingSymbolsOfAFileKeepsTheFileAndTakesTheirEdgesAndPendingReferences) {
  // Two names for the same deletion, both run against the same expectations. The suffix gives each
  // pass files of its own, since paths are unique.
  for (bool by_alias : {false, true}) {
    std::string suffix = by_alias ? "2" : "1";
    std::int64_t a = add_file("a" + suffix + ".py");
    std::int64_t b = add_file("b" + suffix + ".py");
    std::int64_t fa = add_symbol(a, "fa");
    std::int64_t fb = add_symbol(b, "fb");
    std::int64_t gb = add_symbol(b, "gb", {.start_line = 9});
    add_edge(fb, fa);
    add_edge(fb, gb);
    // Filed under b but coming from a symbol of a, so it must go with the symbol even though its
    // file stays.
    repo.insert_pending_reference(b, fa, "x", 1, "call");  // source symbol is one of a's
    repo.insert_pending_reference(b, fb, "x", 1, "call");
    if (by_alias) {
      repo.delete_symbols_for_file(a);
    } else {
      repo.delete_symbols_by_file(a);
    }
    EXPECT_TRUE(repo.get_symbols_by_file(a).empty());
    EXPECT_TRUE(repo.get_file_by_id(a));
    EXPECT_EQ(repo.get_incoming_edge_count(fa), 0);
    // This edge lies wholly within b and is not touched.
    EXPECT_EQ(repo.get_incoming_edge_count(gb), 1);
    // The search by name covers the whole index. Each pass leaves fb's reference behind, so the
    // second pass sees two.
    EXPECT_EQ(repo.get_pending_references_by_names({"x"}).size(), by_alias ? 2u : 1u);
  }
}

TEST_F(RepositoryTest, AStoredSymbolWithImpossibleLinesFailsTheRead) {
  std::int64_t file = add_file("a.py");
  db->execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (?, 'x', 'function', 'x', "
      "5, 2)",
      {file});
  EXPECT_THROW(repo.get_symbols_by_file(file), utils::ValueError);
}

// --- maintenance ------------------------------------------------------------------------------------------

TEST_F(RepositoryTest, StatisticsCountTheRecordedIndexingErrors) {
  // An empty index still reports its three keys, with zeros.
  EXPECT_EQ(repo.get_statistics(), (json{{"file_count", 0}, {"symbol_count", 0}, {"error_count", 0}}));
  std::int64_t file = add_file("tests/test_a.py");
  add_symbol(file, "a");
  add_symbol(file, "b", {.start_line = 5});
  // Neither broken.py nor huge.py has a row in files, so error_count can exceed file_count.
  db->record_error("broken.py", "parse", "unexpected token");
  db->record_error("huge.py", "size");
  EXPECT_EQ(repo.get_statistics(), (json{{"file_count", 1}, {"symbol_count", 2}, {"error_count", 2}}));
}

TEST_F(RepositoryTest, ContentHashesByStoredPath) {
  EXPECT_TRUE(repo.get_file_content_hashes().empty());
  // Stored as a.py, and that is the key in the map below.
  add_file("./a.py");
  repo.insert_file(models::File(std::nullopt, "b.py", "python", std::string(64, 'c')));
  EXPECT_EQ(repo.get_file_content_hashes(),
            (std::unordered_map<std::string, std::string>{{"a.py", kHash}, {"b.py", std::string(64, 'c')}}));
}

TEST_F(RepositoryTest, OptimizationReportsItsTimings) {
  // Set up before the run so that it catches the message logged by it.
  test_support::LogCapture log("halvet_mordane.storage.repository");
  json timings = repo.run_optimization();
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this fixes the order of the keys too.
  for (const auto& [key, value] : timings.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"analyze_ms", "optimize_ms", "total_ms"}));
  EXPECT_GE(timings["analyze_ms"].get<double>(), 0.0);
  EXPECT_GE(timings["optimize_ms"].get<double>(), 0.0);
  // Compared exactly, so the total must be the sum of the two reported figures and not a third
  // measurement.
  EXPECT_EQ(timings["total_ms"].get<double>(),
            timings["analyze_ms"].get<double>() + timings["optimize_ms"].get<double>());
  // Stops here if nothing was logged, since the next line reads entry 0.
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(log.entries()[0].message.starts_with("Database optimization completed: ANALYZE="));
}

TEST_F(RepositoryTest, ClearAllKeepsComponentsAndRecordedErrors) {
  std::int64_t core = add_component("core");
  // The file refers to the component, so emptying files must not take the component with it.
  std::int64_t file = add_file("a.py", "python", core);
  std::int64_t a = add_symbol(file, "a");
  add_edge(add_symbol(file, "b", {.start_line = 4}), a);
  repo.insert_pending_reference(file, a, "later", 1, "call");
  db->record_error("x.py", "parse");
  repo.clear_all();
  // The table name is printed on failure to tell the passes apart.
  for (const char* table : {"files", "symbols", "edges", "pending_references"})
    EXPECT_EQ(count_rows(table), 0) << table;
  EXPECT_EQ(count_rows("components"), 1);
  EXPECT_EQ(count_rows("index_errors"), 1);
}

TEST_F(RepositoryTest, SwapFromAMissingStagingFileChangesNothing) {
  add_file("a.py");
  // Only the fact that it throws is checked, not which type; the next line matters more: the live
  // index is as it was.
  EXPECT_THROW(repo.swap_index_from(dir / "missing.db"), std::exception);
  EXPECT_EQ(repo.get_file_count(), 1);
}

TEST_F(RepositoryTest, SwapReplacesTheIndexFromAStagingRepository) {
  add_file("old.py");
  // A second repository over its own database file, filled independently of the one under test.
  Repository staging(open_database_at(dir / "staging.db"), dir.path());
  std::int64_t file = staging.insert_file(models::File(std::nullopt, "new.py", "python", kHash));
  staging.insert_symbol(models::Symbol(std::nullopt, file, "n", "function", "new.n", 1, 1));
  // Closed before the swap, so no connection of this test still holds the staging file while it is
  // read.
  staging.close();
  TableCounts counts = repo.swap_index_from(dir / "staging.db");
  // The counts are those of the new content; old.py is not among them.
  EXPECT_EQ(counts, (TableCounts{{"components", 0}, {"files", 1}, {"symbols", 1}, {"edges", 0}}));
  // The row keeps the id it had in the staging database, so symbols and edges that refer to it
  // still fit.
  EXPECT_EQ(repo.get_file_by_path("new.py")->id(), file);
  EXPECT_FALSE(repo.get_file_by_path("old.py"));
}

TEST_F(RepositoryTest, CloseEndsTheUseOfTheDatabaseAndMayBeRepeated) {
  repo.close();
  // Using a closed repository throws; it does not open the database again.
  EXPECT_THROW(repo.get_file_count(), std::runtime_error);
  EXPECT_NO_THROW(repo.close());
}

// --- components -------------------------------------------------------------------------------------------

TEST_F(RepositoryTest, ComponentsByNameAndId) {
  std::int64_t id = add_component("core", "domain");
  models::Component expected(id, "core", "domain", "core/**");
  EXPECT_EQ(repo.get_component_by_name("core"), expected);
  EXPECT_EQ(repo.get_component_by_id(id), expected);
  // Component names are matched with regard to case.
  EXPECT_FALSE(repo.get_component_by_name("Core"));
  EXPECT_FALSE(repo.get_component_by_id(id + 1));
  // Names are unique among components.
  EXPECT_THROW(add_component("core"), IntegrityError);
}

TEST_F(RepositoryTest, GetComponentsByIdsReturnsTheExistingOnesKeyedById) {
  std::int64_t core = add_component("core", "domain");
  std::int64_t web = add_component("web", "presentation");
  {
    StatementCounter statements(*db);
    EXPECT_TRUE(repo.get_components_by_ids({}).empty());
    EXPECT_EQ(statements.count(), 0);
  }
  StatementCounter statements(*db);
  // Unsorted, with one unknown id and one repeated: a single statement and two entries come of it.
  auto found = repo.get_components_by_ids({web, core, web + 10, core});
  EXPECT_EQ(statements.count(), 1);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(core), models::Component(core, "core", "domain", "core/**"));
  EXPECT_EQ(found.at(web), models::Component(web, "web", "presentation", "web/**"));
}

TEST_F(RepositoryTest, GetComponentsByIdsSplitsLongLists) {
  std::vector<std::int64_t> ids;
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 901; ++i) ids.push_back(add_component("c" + std::to_string(i)));
  });
  // Starts after the inserts, so just the look-up is counted.
  StatementCounter statements(*db);
  auto found = repo.get_components_by_ids(ids);
  EXPECT_EQ(statements.count(), 2);
  ASSERT_EQ(found.size(), 901u);
  // The last id falls into the second statement, so finding it shows that the results of both were
  // joined.
  EXPECT_EQ(found.at(ids.back()).name(), "c900");
}

TEST_F(RepositoryTest, ComponentForFile) {
  std::int64_t core = add_component("core");
  std::int64_t with = add_file("a.py", "python", core);
  std::int64_t without = add_file("b.py");
  EXPECT_EQ(repo.get_component_for_file(*repo.get_file_by_id(with))->name(), "core");
  // Starts after the first half of the test. Reading the file costs the one statement; a file
  // without a component is answered without asking the database.
  StatementCounter statements(*db);
  EXPECT_FALSE(repo.get_component_for_file(*repo.get_file_by_id(without)));
  EXPECT_EQ(statements.count(), 1);  // the file read only
}

TEST_F(RepositoryTest, AllComponentsCountTheirFilesAndSymbolsOptionallyWithoutTests) {
  // Holds a production file and a test file, so leaving tests out has to lower its counts without
  // emptying it.
  std::int64_t mixed = add_component("mixed");
  std::int64_t tests_only = add_component("tests_only", "test");
  add_component("empty");
  std::int64_t prod = add_file("mixed/a.py", "python", mixed);
  std::int64_t test = add_file("mixed/tests/test_a.py", "python", mixed);
  std::int64_t only = add_file("spec/b_spec.rb", "ruby", tests_only);
  add_symbol(prod, "a");
  add_symbol(prod, "b", {.start_line = 5});
  add_symbol(test, "t");
  add_symbol(only, "s");

  // Turns the list into a map by name, so the comparison does not depend on the order in which
  // components come back.
  auto by_name = [](std::vector<ComponentInfo> infos) {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
    for (const ComponentInfo& info : infos) counts[info.name] = {info.file_count, info.symbol_count};
    return counts;
  };
  using Counts = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;
  // The component without files is still listed, with zeros.
  EXPECT_EQ(by_name(repo.get_all_components()),
            (Counts{{"mixed", {2, 3}}, {"tests_only", {1, 1}}, {"empty", {0, 0}}}));
  // Test files drop out of the counts, but their component does not drop out of the list: mixed
  // loses one file and one symbol, tests_only falls to zero.
  EXPECT_EQ(by_name(repo.get_all_components(true)),
            (Counts{{"mixed", {1, 2}}, {"tests_only", {0, 0}}, {"empty", {0, 0}}}));
}

TEST_F(RepositoryTest, ComponentStats) {
  std::int64_t core = add_component("core");
  std::int64_t file = add_file("core/a.py", "python", core);
  add_symbol(file, "a");
  // A test file, yet counted below: these figures have no filter for tests.
  add_symbol(add_file("core/tests/test_b.py", "python", core), "b");
  EXPECT_EQ(repo.get_component_stats(core), (json{{"file_count", 2}, {"symbol_count", 2}}));
  // An unknown component gives zeros and not an error.
  EXPECT_EQ(repo.get_component_stats(core + 10), (json{{"file_count", 0}, {"symbol_count", 0}}));
}

TEST_F(RepositoryTest, FilePathsOfSymbols) {
  std::int64_t a = add_file("a.py");
  std::int64_t b = add_file("b.py");
  // Read back after the insert because the look-ups below need symbols that carry their ids.
  models::Symbol s1 = *repo.get_symbol_by_id(add_symbol(a, "s1"));
  models::Symbol s2 = *repo.get_symbol_by_id(add_symbol(a, "s2", {.start_line = 8}));
  models::Symbol s3 = *repo.get_symbol_by_id(add_symbol(b, "s3"));
  // Has no id, so it cannot be a key of the result and is left out.
  models::Symbol unsaved(std::nullopt, a, "u", "function", "u", 1, 1);
  {
    StatementCounter statements(*db);
    EXPECT_TRUE(repo.get_file_paths_batch({}).empty());
    EXPECT_EQ(statements.count(), 0);
  }
  {
    StatementCounter statements(*db);
    // s1 and s2 share a file but get an entry apiece, from one statement.
    auto paths = repo.get_file_paths_batch({s1, s2, unsaved});
    EXPECT_EQ(statements.count(), 1);
    EXPECT_EQ(paths, (std::unordered_map<std::int64_t, std::string>{{*s1.id(), "a.py"}, {*s2.id(), "a.py"}}));
  }
  EXPECT_EQ(repo.get_file_path_for_symbol(s3), "b.py");
  // Takes the row of s3 along with the file. The object in memory still has its id, so this covers
  // a caller holding a symbol that is gone: it gets no path, and the batch leaves it out.
  repo.delete_file(b);
  EXPECT_FALSE(repo.get_file_path_for_symbol(s3));
  EXPECT_TRUE(repo.get_file_paths_batch({s3}).empty());
}

}  // namespace
}  // namespace halvet_mordane::storage
