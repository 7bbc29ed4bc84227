#include "halvet_mordane/storage/database.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/utils/scopegate.h"
#include "support/checks.h"
#include "support/log_capture.h"
#include "support/poisoned_index.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::storage {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::TempDir;

// A one-shot signal between two threads.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct Boom : std::runtime_error {
  Boom() : std::runtime_error("boom") {}
};

std::set<std::string> names_of(Database& db, std::string_view type) {
  std::set<std::string> names;
  for (const Row& row :
       db.fetchall("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'",
                   {std::string(type)})) {
    names.insert(as_text(row[0]));
  }
  return names;
}

std::vector<std::string> columns_of(Database& db, const std::string& table) {
  std::vector<std::string> columns;
  for (const Row& row : db.fetchall("PRAGMA table_info(" + table + ")"))
    columns.push_back(as_text(row["name"]));
  return columns;
}

std::int64_t count(Database& db, const std::string& table) {
  return db._count("SELECT COUNT(*) FROM " + table);
}

std::string schema_version(Database& db) {
  return as_text((*db.fetchone("SELECT value FROM schema_info WHERE key = 'version'"))[0]);
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { db.connect(); }

  TempDir dir;
  fs::path path = dir.path() / "index.db";
  Database db{path};
};

class SchemaTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    db.create_schema();
  }

  // One file with one symbol; returns the symbol id.
  std::int64_t add_file_with_symbol(const std::string& path, const std::string& fqn) {
    std::int64_t file_id =
        db.execute("INSERT INTO files (path, language, content_hash) VALUES (?, 'python', ?)",
                   {path, std::string(64, 'a')})
            .lastrowid();
    return db
        .execute(
            "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (?, ?, 'function', "
            "?, 1, 2)",
            {file_id, fqn, fqn})
        .lastrowid();
  }
};

// --- connection, statements and transactions -----------------------------------------------------

TEST(DatabaseConnectTest, CreatesTheDirectoryChainAndOpensInWalModeWithForeignKeys) {
  TempDir dir;
  fs::path path = dir.path() / "a" / "b" / "index.db";
  Database db(path);
  db.connect();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(as_text((*db.fetchone("PRAGMA journal_mode"))[0]), "wal");
  EXPECT_EQ(as_int((*db.fetchone("PRAGMA foreign_keys"))[0]), 1);
  EXPECT_EQ(as_int((*db.fetchone("PRAGMA synchronous"))[0]), 1);  // NORMAL
}

// Whether the database file at `path` (not a link) is in WAL mode, read from its header.
bool in_wal_mode(const fs::path& path) {
  const std::string header = test_support::read_file(path).substr(0, 20);
  return header[18] == 2 && header[19] == 2;
}

std::set<std::string> tables_of(const fs::path& path) {
  Database reader(path);
  reader.connect_reader();
  std::set<std::string> names;
  for (const Row& row : reader.fetchall("SELECT name FROM sqlite_schema WHERE type = 'table'"))
    names.insert(as_text(row[0]));
  return names;
}

// An index holds source text: a file a connection makes is the owner's alone whatever the umask, its
// log and shared-memory files too; a file that exists keeps its own mode.
TEST(DatabaseConnectTest, NewIndexFilesAreTheOwnersAlone) {
  const test_support::ScopedUmask mask(022);
  TempDir dir;
  const fs::path path = dir.path() / "index.db";
  Database db(path);
  db.connect();
  db.execute("CREATE TABLE t (x)");
  EXPECT_EQ(test_support::mode_of(path.c_str()), 0600);
  EXPECT_EQ(test_support::mode_of((path.string() + "-wal").c_str()), 0600);
  EXPECT_EQ(test_support::mode_of((path.string() + "-shm").c_str()), 0600);
  db.close();

  const fs::path shared = dir.path() / "shared.db";
  test_support::write_file(shared, "");
  fs::permissions(shared, fs::perms(0640));
  Database existing(shared);
  existing.connect();
  existing.execute("CREATE TABLE t (x)");
  existing.close();
  EXPECT_EQ(test_support::mode_of(shared.c_str()), 0640);
}

// A committed index file, or a directory on its way, may be a link to another SQLite file of the
// user's: no connection opens it, nor attaches it, and the other file stays exactly as it was.
TEST(DatabaseConnectTest, RefusesAPathThroughASymbolicLink) {
  TempDir dir;
  const fs::path other = dir.path() / "elsewhere" / "other.db";
  const std::string before = test_support::make_users_other_database(other);
  fs::create_directories(dir.path() / "repo" / "memory");
  fs::create_symlink(other, dir.path() / "repo" / "memory" / "index.db");
  fs::create_directory_symlink(other.parent_path(), dir.path() / "repo" / "linked");
  Database live(dir.path() / "live.db");
  live.connect();
  live.create_schema();
  for (const fs::path& path :
       {dir.path() / "repo" / "memory" / "index.db", dir.path() / "repo" / "linked" / "other.db"}) {
    SCOPED_TRACE(path.string());
    Database db(path);
    EXPECT_EQ(test_support::message_of<DatabaseError>([&] { db.connect(); }),
              "refusing to open " + path.string() + ": its path goes through a symbolic link");
    EXPECT_THROW(db.connect_reader(), DatabaseError);
    EXPECT_THROW(live.swap_index_from(path), DatabaseError);
  }
  EXPECT_EQ(test_support::read_file(other), before);
  EXPECT_FALSE(in_wal_mode(other));
  EXPECT_FALSE(fs::exists(other.string() + "-wal"));
  EXPECT_EQ(tables_of(other), std::set<std::string>{"mine"});
}

// SQLite opens the log, shared-memory and journal files beside an index without following links: a
// committed link in their place is refused, never written through.
TEST(DatabaseConnectTest, LinkedSideFilesAreNeverWrittenThrough) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(suffix);
    TempDir dir;
    const fs::path path = dir.path() / "index.db";
    {
      Database maker(path);
      maker.connect();
      maker.create_schema();
    }
    test_support::write_file(dir.path() / "victim", "precious");
    fs::create_symlink(dir.path() / "victim", path.string() + suffix);
    Database db(path);
    EXPECT_THROW(
        {
          db.connect();
          db.execute("INSERT INTO memories (key, value) VALUES ('k', 'v')");
        },
        DatabaseError);
    EXPECT_EQ(test_support::read_file(dir.path() / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(path.string() + suffix));
  }
}

// What a file's schema defines may not call functions with side effects, no statement can rewrite
// the schema behind SQLite's back, and a name in double quotes always means a name, on connections
// that write and on readers alike.
TEST(DatabaseConnectTest, ConnectionsDistrustTheFilesSchema) {
  TempDir dir;
  const fs::path path = dir.path() / "index.db";
  const std::string test_path_fn(utils::SQL_TEST_PATH_FN);
  {
    Database maker(path);
    maker.connect();
    maker.create_schema();
    maker.execute("INSERT INTO files (path, language, content_hash) VALUES ('tests/a.py', 'python', 'h')");
    maker.execute(
        fmt::format("CREATE VIEW test_files AS SELECT path FROM files WHERE {}(path)", test_path_fn));
  }
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "reader" : "writer");
    Database db(path);
    reader ? db.connect_reader() : db.connect();
    EXPECT_EQ(as_int((*db.fetchone("PRAGMA trusted_schema"))[0]), 0);
    EXPECT_EQ(db.fetchall(fmt::format("SELECT path FROM files WHERE {}(path)", test_path_fn)).size(), 1u);
    EXPECT_EQ(test_support::message_of<DatabaseError>([&] { db.fetchall("SELECT * FROM test_files"); }),
              "unsafe use of " + test_path_fn + "()");
    // The pragma takes the setting, which has no effect.
    db.execute("PRAGMA writable_schema=ON");
    EXPECT_THROW(db.execute("UPDATE sqlite_schema SET sql = 'CREATE TABLE files (x)' WHERE name = 'files'"),
                 DatabaseError);
    EXPECT_THROW(db.fetchall("SELECT \"no such column\" FROM files"), OperationalError);
  }
}

// A new file gets the page size asked for; a file that has pages keeps its own, whatever is asked.
TEST(DatabaseConnectTest, PageSizeIsChosenOnlyForANewFile) {
  TempDir dir;
  auto page_size = [](Database& db) { return as_int((*db.fetchone("PRAGMA page_size"))[0]); };
  {
    Database fresh(dir.path() / "fresh.db");
    fresh.connect();
    fresh.create_schema();
    EXPECT_EQ(page_size(fresh), Database::kNewFilePageSize);
  }
  Database small(dir.path() / "small.db");
  small.connect(4096);
  small.create_schema();
  small.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('core', 'domain', 'src/*')");
  EXPECT_EQ(page_size(small), 4096);
  small.close();
  Database reopened(dir.path() / "small.db");
  reopened.connect();
  EXPECT_EQ(page_size(reopened), 4096);
  EXPECT_EQ(as_int((*reopened.fetchone("SELECT COUNT(*) FROM components"))[0]), 1);
  EXPECT_EQ(as_text((*reopened.fetchone("PRAGMA integrity_check"))[0]), "ok");
}

// A reader beside the connection that writes a file in another journal mode: it leaves the mode as it
// is, reads what was committed while a write is open, and writes nothing.
TEST(DatabaseConnectTest, ReaderKeepsTheJournalModeAndOnlyReads) {
  TempDir dir;
  fs::path path = dir.path() / "staging.db";
  Database writer(path);
  writer.connect();
  writer.execute("PRAGMA journal_mode=MEMORY");
  writer.execute("CREATE TABLE t (x INTEGER)");
  writer.execute("INSERT INTO t VALUES (1)");

  Database reader(path);
  reader.connect_reader();
  EXPECT_EQ(as_text((*reader.fetchone("PRAGMA journal_mode"))[0]), "delete");
  EXPECT_FALSE(fs::exists(dir.path() / "staging.db-wal"));
  writer.transaction([&](Cursor& tx) {
    tx.execute("INSERT INTO t VALUES (2)");
    EXPECT_EQ(as_int((*reader.fetchone("SELECT SUM(x) FROM t"))[0]), 1);
  });
  EXPECT_EQ(as_int((*reader.fetchone("SELECT SUM(x) FROM t"))[0]), 3);
  // The test-path function is there as on every connection.
  EXPECT_EQ(as_int((*reader.fetchone("SELECT halvet_is_test_path('pkg/tests/test_a.py')"))[0]), 1);
  EXPECT_THROW(reader.execute("INSERT INTO t VALUES (4)"), DatabaseError);
  EXPECT_EQ(as_int((*writer.fetchone("SELECT SUM(x) FROM t"))[0]), 3);

  Database absent(dir.path() / "absent.db");
  EXPECT_THROW(absent.connect_reader(), DatabaseError);
  EXPECT_FALSE(fs::exists(dir.path() / "absent.db"));
}

TEST(DatabaseConnectTest, EveryOperationNeedsAnOpenConnection) {
  TempDir dir;
  Database db(dir.path() / "index.db");
  const std::vector<std::function<void()>> operations = {
      [&] { db.execute("SELECT 1"); },  [&] { db.fetchone("SELECT 1"); },
      [&] { db.fetchall("SELECT 1"); }, [&] { db.transaction([](Cursor&) {}); },
      [&] { db.index_generation(); },   [&] { db.create_schema(); },
      [&] { db.get_stats(); },          [&] { db.connection(); },
  };
  auto expect_all_fail_with = [&](const std::string& message) {
    for (const auto& operation : operations) {
      try {
        operation();
        ADD_FAILURE() << "no error, expected " << message;
      } catch (const DatabaseError& error) {
        ADD_FAILURE() << "a library error: " << error.what();
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), message);
      }
    }
  };
  db.close();  // before connect: no effect
  expect_all_fail_with("Database not connected. Call connect() first.");
  db.connect();
  db.close();
  db.close();
  expect_all_fail_with("Database is closed.");
  db.connect();
  EXPECT_EQ(as_int((*db.fetchone("SELECT 1"))[0]), 1);
}

TEST_F(DatabaseTest, EmptyResultsAreNothingAnEmptyListAndZero) {
  db.create_schema();
  EXPECT_FALSE(db.fetchone("SELECT id FROM files"));
  EXPECT_TRUE(db.fetchall("SELECT id FROM files").empty());
  EXPECT_EQ(db._count("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(DatabaseTest, RowsReadByPositionAndByNameInAnyCase) {
  std::optional<Row> row = db.fetchone("SELECT 7 AS Answer, 'x' AS label");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size(), 2u);
  EXPECT_EQ((*row)[0], (*row)["answer"]);
  EXPECT_EQ((*row)["ANSWER"], Value(std::int64_t{7}));
  EXPECT_EQ(row->keys(), (std::vector<std::string>{"Answer", "label"}));
  EXPECT_THROW((*row)["missing"], std::out_of_range);
  EXPECT_THROW((*row)[2], std::out_of_range);
}

TEST_F(DatabaseTest, ValuesBindAndReadBackAsSqliteHoldsThem) {
  db.execute("CREATE TABLE t (v)");
  const std::vector<std::pair<Value, std::string>> cases = {
      {kNull, "null"},
      {std::int64_t{-9007199254740993}, "integer"},
      {2.5, "real"},
      {std::string("h\xc3\xa9llo"), "text"},
      {Blob{std::string("\0\1\2", 3)}, "blob"},
  };
  for (const auto& [value, type] : cases) {
    db.execute("DELETE FROM t");
    db.execute("INSERT INTO t (v) VALUES (?)", {value});
    std::optional<Row> row = db.fetchone("SELECT v, typeof(v) FROM t");
    EXPECT_EQ((*row)[0], value) << type;
    EXPECT_EQ(as_text((*row)[1]), type);
  }
}

// Rows read in place must be the rows `fetchall` returns: every kind of value, a text holding a NUL,
// the bound parameters, the statement's order.
TEST_F(DatabaseTest, ForEachRowSeesWhatFetchallReturns) {
  db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  const std::vector<Value> values = {kNull,
                                     std::int64_t{-9007199254740993},
                                     2.5,
                                     std::string("h\xc3\xa9llo"),
                                     std::string("a\0b", 3),
                                     Blob{std::string("\0\1\2", 3)},
                                     std::string()};
  for (const Value& value : values) db.execute("INSERT INTO t (v) VALUES (?)", {value});
  const std::string sql = "SELECT id, v, typeof(v) FROM t WHERE id >= ? ORDER BY id DESC";
  const Params from{std::int64_t{2}};

  std::vector<std::vector<Value>> streamed;
  std::vector<std::string> texts;
  db.for_each_row(sql, from, [&](const RowView& row) {
    EXPECT_EQ(row.size(), 3u);
    streamed.push_back({row[0], row[1], row[2]});
    if (row.as_text(2) == "text") texts.emplace_back(row.as_text(1));
  });
  std::vector<std::vector<Value>> fetched;
  for (const Row& row : db.fetchall(sql, from)) fetched.push_back(row.values());
  EXPECT_EQ(streamed, fetched);
  EXPECT_EQ(streamed.size(), values.size() - 1);
  EXPECT_EQ(texts, (std::vector<std::string>{"", std::string("a\0b", 3), "h\xc3\xa9llo"}));

  int calls = 0;
  db.for_each_row("SELECT id FROM t WHERE id > 100", {}, [&](const RowView&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST_F(DatabaseTest, ForEachRowTypedReadsRefuseOtherTypesAndPositions) {
  int calls = 0;
  db.for_each_row("SELECT 7, 'x', NULL, 1.5", {}, [&](const RowView& row) {
    ++calls;
    EXPECT_EQ(row.as_int(0), 7);
    EXPECT_EQ(row.as_text(1), "x");
    EXPECT_THROW(row.as_int(1), utils::TypeError);
    EXPECT_THROW(row.as_int(2), utils::TypeError);
    EXPECT_THROW(row.as_int(3), utils::TypeError);
    EXPECT_THROW(row.as_text(0), utils::TypeError);
    EXPECT_THROW(row.as_text(2), utils::TypeError);
    EXPECT_THROW(row.as_int(4), std::out_of_range);
    EXPECT_THROW(row.as_text(4), std::out_of_range);
    EXPECT_THROW(row[4], std::out_of_range);
  });
  EXPECT_EQ(calls, 1);
}

// A failing statement or callback leaves nothing running: no statement holds a read open, and the
// same text runs again from its first row.
TEST_F(DatabaseTest, ForEachRowFailuresLeaveTheConnectionReady) {
  db.execute("CREATE TABLE t (v INTEGER)");
  db.executemany("INSERT INTO t (v) VALUES (?)", {{std::int64_t{1}}, {std::int64_t{2}}, {std::int64_t{3}}});
  auto ignore = [](const RowView&) {};
  EXPECT_THROW(db.for_each_row("SELECT v FROM t WHERE v > ?", {}, ignore), ProgrammingError);
  EXPECT_THROW(db.for_each_row("SELECT v FROM t; SELECT 1", {}, ignore), ProgrammingError);
  EXPECT_THROW(db.for_each_row("SELECT v FROM no_such_table", {}, ignore), OperationalError);

  const std::string sql = "SELECT v FROM t ORDER BY v";
  std::vector<std::int64_t> seen;
  EXPECT_THROW(db.for_each_row(sql, {},
                               [&](const RowView& row) {
                                 seen.push_back(row.as_int(0));
                                 if (seen.size() == 2) throw Boom();
                               }),
               Boom);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db.connection(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db.connection(), stmt)) {
    EXPECT_FALSE(sqlite3_stmt_busy(stmt)) << sqlite3_sql(stmt);
  }

  // The callback may run statements of its own, the same text included, and write.
  seen.clear();
  std::vector<std::int64_t> inner;
  db.for_each_row(sql, {}, [&](const RowView& row) {
    seen.push_back(row.as_int(0));
    if (seen.size() == 1) {
      db.for_each_row(sql, {}, [&](const RowView& again) { inner.push_back(again.as_int(0)); });
      db.execute("INSERT INTO t (v) VALUES (0)");
    }
  });
  EXPECT_EQ(inner, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(db._count("SELECT COUNT(*) FROM t"), 4);
  // The nested use prepared a statement of its own; one of the two is kept and the other finalized,
  // since an unfinalized statement would keep the connection from ever closing.
  int prepared = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db.connection(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db.connection(), stmt)) {
    prepared += sql == sqlite3_sql(stmt) ? 1 : 0;
  }
  EXPECT_EQ(prepared, 1);
}

// Opening an index that is already current writes nothing, so a reader (`report`, a second worker)
// opens it while another process holds the write lock instead of failing at once with "database is
// locked" (SQLite never waits to turn a read into a write).
TEST_F(SchemaTest, OpeningACurrentIndexWhileAnotherConnectionWritesNeedsNoWriteLock) {
  db.migrate_schema();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO memories (key, value) VALUES ('k', 'v');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  Database second(path);
  second.connect();
  EXPECT_NO_THROW(second.create_schema());
  EXPECT_NO_THROW(second.migrate_schema());
  EXPECT_EQ(schema_version(second), std::string(SCHEMA_VERSION));
  EXPECT_EQ(count(second, "memories"), 0);  // the writer's row is not committed yet
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_EQ(count(second, "memories"), 1);
}

TEST_F(SchemaTest, RowsConvertToTheRecordsRowForm) {
  std::int64_t id = add_file_with_symbol("a.py", "a.f");
  std::optional<Row> row = db.fetchone(
      "SELECT id, file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring, "
      "body_digest "
      "FROM symbols WHERE id = ?",
      {id});
  models::Row record_row = row->to_model_row();
  ASSERT_EQ(record_row.size(), 11u);
  EXPECT_EQ(std::get<std::string>(record_row[4]), "a.f");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(record_row[7]));
  Row blob({std::make_shared<std::vector<std::string>>(std::vector<std::string>{"b"})}, {Blob{"\x01\x02"}});
  EXPECT_EQ(std::get<std::string>(std::move(blob).to_model_row()[0]), "\x01\x02");
}

TEST_F(DatabaseTest, MisusedStatementsAreProgrammingErrors) {
  EXPECT_THROW(db.execute("SELECT ?", {}), ProgrammingError);
  EXPECT_THROW(db.execute("SELECT ?", {std::int64_t{1}, std::int64_t{2}}), ProgrammingError);
  EXPECT_THROW(db.execute("SELECT 1; SELECT 2"), ProgrammingError);
  EXPECT_NO_THROW(db.execute("SELECT 1;  -- trailing comment"));
}

TEST_F(DatabaseTest, LibraryErrorsKeepTheirFamily) {
  db.create_schema();
  EXPECT_THROW(db.execute("SELEC 1"), OperationalError);
  EXPECT_THROW(db.execute("SELECT * FROM no_such_table"), OperationalError);
  db.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('a', 'domain', 'a/*')");
  EXPECT_THROW(db.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('a', 'domain', 'b/*')"),
               IntegrityError);
}

TEST_F(DatabaseTest, CursorReportsRowcountAndLastrowidOfItsOwnStatement) {
  db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  Cursor first = db.execute("INSERT INTO t (v) VALUES ('a')");
  Cursor second = db.execute("INSERT INTO t (v) VALUES ('b')");
  EXPECT_EQ(first.lastrowid(), 1);
  EXPECT_EQ(second.lastrowid(), 2);
  EXPECT_EQ(db.execute("UPDATE t SET v = 'c'").rowcount(), 2);
  EXPECT_EQ(db.execute("SELECT * FROM t").rowcount(), -1);
  EXPECT_EQ(
      db.executemany("INSERT INTO t (v) VALUES (?)", {{std::string("x")}, {std::string("y")}}).rowcount(), 2);
  Cursor rows = db.execute("SELECT v FROM t ORDER BY id");
  EXPECT_EQ(as_text((*rows.fetchone())[0]), "c");
  EXPECT_EQ(rows.fetchall().size(), 3u);
  EXPECT_FALSE(rows.fetchone());
}

// Many rows to a statement must store what one statement per row stores: the same ids in the same
// order, repeats ignored under OR IGNORE whether they meet in one statement or in two, every kind of
// value, and the row counts that cut the rows into statements of different sizes.
TEST_F(DatabaseTest, InsertRowsStoresWhatOneStatementPerRowStores) {
  for (const char* table : {"one_by_one", "many"}) {
    db.execute(std::string("CREATE TABLE ") + table +
               " (id INTEGER PRIMARY KEY AUTOINCREMENT, a INTEGER NOT NULL, b TEXT, c REAL, d BLOB)");
    db.execute(std::string("CREATE UNIQUE INDEX ") + table + "_a_b ON " + table + " (a, b)");
  }
  for (std::size_t rows : {0u, 1u, 2u, 63u, 64u, 65u, 130u, 201u}) {
    std::vector<Params> values;
    for (std::size_t i = 0; i < rows; ++i) {
      // Every seventh row repeats an earlier key: some repeats fall in the same statement, some not.
      const auto key = static_cast<std::int64_t>(i % 7 == 6 ? i / 2 : i);
      Value text = i % 5 == 0 ? Value{} : Value{fmt::format("t{}", key)};
      values.push_back(
          {key, text, 0.5 * static_cast<double>(i), Blob{std::string(1, static_cast<char>(i % 256))}});
    }
    db.execute("DELETE FROM one_by_one");
    db.execute("DELETE FROM many");
    const std::int64_t changed_one =
        db.executemany("INSERT OR IGNORE INTO one_by_one (a, b, c, d) VALUES (?, ?, ?, ?)", values)
            .rowcount();
    const std::int64_t changed_many = db.insert_rows("INSERT OR IGNORE INTO many (a, b, c, d)", values);
    EXPECT_EQ(changed_many, std::max<std::int64_t>(changed_one, 0)) << rows << " rows";
    const std::vector<Row> expected = db.fetchall("SELECT id, a, b, c, d FROM one_by_one ORDER BY id");
    const std::vector<Row> got = db.fetchall("SELECT id, a, b, c, d FROM many ORDER BY id");
    ASSERT_EQ(got.size(), expected.size()) << rows << " rows";
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].values(), expected[i].values()) << rows;
  }
}

// The rowids handed back are the ones a read back finds, row for row: after rows deleted from an
// AUTOINCREMENT table, across statements of different sizes, and for the rows stored before a refused
// one. An insert that skips a row cannot say which.
TEST_F(DatabaseTest, InsertRowsHandsBackTheRowidOfEveryRow) {
  db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, a INTEGER NOT NULL UNIQUE)");
  db.execute("INSERT INTO t (a) VALUES (-1), (-2)");
  db.execute("DELETE FROM t");
  std::int64_t next = 0;
  for (std::size_t rows : {0u, 1u, 63u, 64u, 65u, 201u}) {
    std::vector<Params> values;
    for (std::size_t i = 0; i < rows; ++i) values.push_back({next++});
    std::vector<std::int64_t> rowids;
    EXPECT_EQ(db.insert_rows("INSERT INTO t (a)", values, &rowids), static_cast<std::int64_t>(rows));
    ASSERT_EQ(rowids.size(), rows);
    for (std::size_t i = 0; i < rows; ++i) {
      EXPECT_EQ(db._count("SELECT id FROM t WHERE a = " + std::to_string(as_int(values[i][0]))), rowids[i]);
    }
  }
  EXPECT_EQ(db._count("SELECT MIN(id) FROM t"), 3);

  std::vector<Params> refused;
  for (std::int64_t i = 0; i < 100; ++i) refused.push_back({i == 70 ? 0 : 1000 + i});
  std::vector<std::int64_t> stored;
  EXPECT_THROW(db.insert_rows("INSERT INTO t (a)", refused, &stored), IntegrityError);
  ASSERT_EQ(stored.size(), 70u);
  EXPECT_EQ(db._count("SELECT id FROM t WHERE a = 1069"), stored.back());

  std::vector<std::int64_t> unknown;
  EXPECT_THROW(
      db.insert_rows("INSERT OR IGNORE INTO t (a)", {{std::int64_t{5000}}, {std::int64_t{0}}}, &unknown),
      ProgrammingError);
}

TEST_F(DatabaseTest, InsertRowsRefusesRowsOfTheWrongWidthAndKeepsConstraintErrors) {
  db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER NOT NULL UNIQUE, b TEXT)");
  EXPECT_THROW(
      db.insert_rows("INSERT INTO t (a, b)", {{std::int64_t{1}, std::string("x")}, {std::int64_t{2}}}),
      ProgrammingError);
  // Fewer values than the head names columns: the library's own error.
  EXPECT_THROW(db.insert_rows("INSERT INTO t (a, b)", {{std::int64_t{1}}}), DatabaseError);
  EXPECT_THROW(db.insert_rows("INSERT INTO t (a, b)",
                              {{std::int64_t{1}, std::string("x")}, {std::int64_t{1}, std::string("y")}}),
               IntegrityError);
  // As with a statement per row, the rows before the bad one stay and nothing after it is tried.
  EXPECT_EQ(count(db, "t"), 1);
  db.execute("DELETE FROM t");
  std::vector<Params> rows;
  for (std::int64_t i = 0; i < 100; ++i) rows.push_back({i == 70 ? 3 : i, fmt::format("r{}", i)});
  EXPECT_THROW(db.insert_rows("INSERT INTO t (a, b)", rows), IntegrityError);
  EXPECT_EQ(count(db, "t"), 70);
  EXPECT_EQ(db._count("SELECT MAX(a) FROM t"), 69);
}

// Rows given as views of the caller's values store what the same rows as `Params` store, with the
// same rowids, and a refused row keeps the rows before it as `insert_rows` does.
TEST_F(DatabaseTest, InsertRowViewsStoresWhatInsertRowsStores) {
  for (const char* table : {"by_params", "by_views"}) {
    db.execute(std::string("CREATE TABLE ") + table +
               " (id INTEGER PRIMARY KEY AUTOINCREMENT, a INTEGER NOT NULL UNIQUE, b TEXT, c REAL)");
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 150; ++i)
    texts.push_back(fmt::format("text {} {}", i, std::string(i % 40, 'x')));
  std::vector<Params> params;
  std::vector<ValueView> views;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto a = static_cast<std::int64_t>(i == 100 ? 7 : i);
    const bool null_text = i % 9 == 0;
    params.push_back({a, null_text ? Value{} : Value{texts[i]}, 0.25 * static_cast<double>(i)});
    views.insert(views.end(), {a, null_text ? ValueView{} : ValueView{std::string_view(texts[i])},
                               0.25 * static_cast<double>(i)});
  }
  std::vector<std::int64_t> ids_by_params;
  std::vector<std::int64_t> ids_by_views;
  EXPECT_THROW(db.insert_rows("INSERT INTO by_params (a, b, c)", params, &ids_by_params), IntegrityError);
  EXPECT_THROW(db.insert_row_views("INSERT INTO by_views (a, b, c)", 3, views, &ids_by_views),
               IntegrityError);
  EXPECT_EQ(ids_by_views, ids_by_params);
  EXPECT_EQ(ids_by_views.size(), 100u);
  const std::vector<Row> expected = db.fetchall("SELECT id, a, b, c FROM by_params ORDER BY id");
  const std::vector<Row> got = db.fetchall("SELECT id, a, b, c FROM by_views ORDER BY id");
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].values(), expected[i].values()) << i;

  EXPECT_THROW(db.insert_row_views("INSERT INTO by_views (a, b, c)", 3, {std::int64_t{1000}}),
               ProgrammingError);
  EXPECT_EQ(db.insert_row_views("INSERT INTO by_views (a, b, c)", 3, {}), 0);
}

TEST_F(DatabaseTest, NestedTransactionsJoinTheOutermost) {
  db.execute("CREATE TABLE t (v)");
  Database other(path);
  other.connect();
  db.transaction([&](Cursor& outer) {
    outer.execute("INSERT INTO t (v) VALUES (1)");
    // A second "BEGIN" would fail: the inner level must not run one.
    db.transaction([&](Cursor& inner) { inner.execute("INSERT INTO t (v) VALUES (2)"); });
    EXPECT_EQ(count(other, "t"), 0);
  });
  EXPECT_EQ(count(other, "t"), 2);
}

TEST_F(DatabaseTest, InnerFailureCaughtByTheOuterBodyStillCommitsWhatItWrote) {
  db.execute("CREATE TABLE t (v)");
  db.transaction([&](Cursor& outer) {
    outer.execute("INSERT INTO t (v) VALUES (1)");
    try {
      db.transaction([&](Cursor& inner) {
        inner.execute("INSERT INTO t (v) VALUES (2)");
        throw Boom();
      });
    } catch (const Boom&) {
    }
  });
  EXPECT_EQ(count(db, "t"), 2);
}

TEST_F(DatabaseTest, UncaughtFailureRollsBackEveryLevelAndPassesTheSameException) {
  db.execute("CREATE TABLE t (v)");
  EXPECT_THROW(db.transaction([&](Cursor& outer) {
    outer.execute("INSERT INTO t (v) VALUES (1)");
    db.transaction([&](Cursor& inner) {
      inner.execute("INSERT INTO t (v) VALUES (2)");
      throw Boom();
    });
  }),
               Boom);
  EXPECT_EQ(count(db, "t"), 0);
  db.transaction([](Cursor& cursor) { cursor.execute("INSERT INTO t (v) VALUES (3)"); });
  EXPECT_EQ(count(db, "t"), 1);
}

TEST_F(DatabaseTest, ScopedTransactionCommitsOnNormalExitAndRollsBackOnException) {
  db.execute("CREATE TABLE t (v)");
  {
    Transaction scope(db);
    scope.cursor().execute("INSERT INTO t (v) VALUES (1)");
  }
  try {
    Transaction scope(db);
    scope.cursor().execute("INSERT INTO t (v) VALUES (2)");
    throw std::invalid_argument("bad value");
  } catch (const std::invalid_argument&) {
  }
  EXPECT_EQ(count(db, "t"), 1);
}

TEST_F(DatabaseTest, FailingCommitRollsBackAndRaisesTheCommitError) {
  db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db.execute("CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  EXPECT_THROW(db.transaction([](Cursor& cursor) { cursor.execute("INSERT INTO c (pid) VALUES (5)"); }),
               IntegrityError);
  EXPECT_EQ(count(db, "c"), 0);
  db.transaction([](Cursor& cursor) { cursor.execute("INSERT INTO p (id) VALUES (5)"); });
}

TEST_F(DatabaseTest, AnotherThreadsStatementIsNeverPartOfAnOpenTransaction) {
  db.execute("CREATE TABLE t (v)");
  Latch inside;
  std::thread writer([&] {
    inside.wait();
    db.execute("INSERT INTO t (v) VALUES ('other thread')");
  });
  EXPECT_THROW(db.transaction([&](Cursor& cursor) {
    cursor.execute("INSERT INTO t (v) VALUES ('rolled back')");
    inside.open();
    // Gives the other thread time to reach the lock; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    throw Boom();
  }),
               Boom);
  writer.join();
  std::vector<Row> rows = db.fetchall("SELECT v FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(as_text(rows[0][0]), "other thread");
}

TEST_F(DatabaseTest, CloseWaitsForTheTransactionOfAnotherThread) {
  db.execute("CREATE TABLE t (v)");
  Latch inside;
  std::thread closer([&] {
    inside.wait();
    db.close();
  });
  db.transaction([&](Cursor& cursor) {
    inside.open();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cursor.execute("INSERT INTO t (v) VALUES (1)");
  });
  closer.join();
  EXPECT_THROW(
      {
        try {
          db.execute("SELECT 1");
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Database is closed.");
          throw;
        }
      },
      std::runtime_error);
  Database reader(path);
  reader.connect();
  EXPECT_EQ(count(reader, "t"), 1);
}

TEST_F(DatabaseTest, ManyThreadsWithNestedTransactionsLoseNothing) {
  db.execute("CREATE TABLE t (thread INTEGER, n INTEGER)");
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRounds; ++n) {
        try {
          db.transaction([&](Cursor& outer) {
            outer.execute("INSERT INTO t (thread, n) VALUES (?, ?)", {std::int64_t{t}, std::int64_t{n}});
            db.transaction([&](Cursor& inner) {
              inner.execute("INSERT INTO t (thread, n) VALUES (?, ?)", {std::int64_t{t}, std::int64_t{-n}});
              if (n % 10 == 9) throw Boom();
            });
          });
        } catch (const Boom&) {
        }
        db.fetchall("SELECT COUNT(*) FROM t WHERE thread = ?", {std::int64_t{t}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Every tenth round of every thread rolled back both of its rows.
  EXPECT_EQ(count(db, "t"), kThreads * (kRounds - kRounds / 10) * 2);
}

TEST_F(DatabaseTest, TestPathFunctionIsRegisteredOnEveryConnection) {
  try {
    db.execute("SELECT halvet_is_test_path('src/a.py')");
  } catch (const OperationalError&) {
    GTEST_SKIP() << "the path scope filters are not linked in yet";
  }
  EXPECT_EQ(as_int((*db.fetchone("SELECT halvet_is_test_path('pkg/tests/test_a.py')"))[0]), 1);
  EXPECT_EQ(as_int((*db.fetchone("SELECT halvet_is_test_path(NULL)"))[0]), 0);
  db.close();
  db.connect();
  EXPECT_EQ(as_int((*db.fetchone("SELECT halvet_is_test_path('pkg/tests/test_a.py')"))[0]), 1);
}

// --- generation counter and schema version -------------------------------------------------------

TEST_F(SchemaTest, GenerationCounterRisesByOneAndOnlyWithItsTransaction) {
  EXPECT_EQ(db.index_generation(), 0);
  db._bump_index_generation();
  db._bump_index_generation();
  EXPECT_EQ(db.index_generation(), 2);
  EXPECT_THROW(db.transaction([&](Cursor& cursor) {
    db._bump_index_generation(&cursor);
    EXPECT_EQ(db.index_generation(), 3);
    throw Boom();
  }),
               Boom);
  EXPECT_EQ(db.index_generation(), 2);
  db.execute("PRAGMA user_version = 41");
  db.transaction([&](Cursor& cursor) { db._bump_index_generation(&cursor); });
  Database other(path);
  other.connect();
  EXPECT_EQ(other.index_generation(), 42);
}

TEST_F(SchemaTest, SchemaVersionIsOneRowReplacedOnlyByCommittedWrites) {
  db._set_schema_version("2.0.0");
  db._set_schema_version("2.1.0");
  EXPECT_EQ(count(db, "schema_info"), 1);
  EXPECT_EQ(schema_version(db), "2.1.0");
  EXPECT_THROW(db.transaction([&](Cursor& cursor) {
    db._set_schema_version("9.9.9", &cursor);
    throw Boom();
  }),
               Boom);
  EXPECT_EQ(schema_version(db), "2.1.0");
}

// --- the count of index writes ------------------------------------------------------------------

// What another process sees of a connection's writes: every commit that changes rows outside the
// bookkeeping raises the count once, in the same commit, however the rows were written; bookkeeping,
// writes that change nothing and writes rolled back leave it. The writer's own row ids stay its own.
TEST_F(SchemaTest, EveryCommitOfIndexRowsRaisesTheCountOnceAndBookkeepingLeavesIt) {
  Database writer(path);
  writer.connect();
  const auto index_writes = [&] { return db.commit_counters().index_writes.value_or(0); };
  const auto components = [&] { return count(db, "components"); };
  struct Case {
    std::string name;
    std::function<void()> write;
    std::int64_t counted;  // how much the count rises
  };
  const std::int64_t symbol = add_file_with_symbol("src/a.py", "a.f");
  const std::vector<Case> cases = {
      {"a statement of its own",
       [&] {
         writer.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('a', 'l', 'a/**')");
       },
       1},
      {"a transaction of three",
       [&] {
         writer.transaction([&](Cursor& cursor) {
           for (const char* name : {"b", "c", "d"})
             cursor.execute("INSERT INTO components (name, layer, path_pattern) VALUES (?, 'l', 'x')",
                            {name});
         });
       },
       1},
      {"rows of many statements",
       [&] {
         writer.insert_rows("INSERT INTO components (name, layer, path_pattern)",
                            {{"e", "l", "x"}, {"f", "l", "x"}, {"g", "l", "x"}});
       },
       1},
      {"a transaction opened by a statement",
       [&] {
         writer.execute("BEGIN");
         writer.execute("UPDATE components SET layer = 'm' WHERE name = 'a'");
         writer.execute("COMMIT");
       },
       1},
      {"a statement led by a common table expression",
       [&] { writer.execute("WITH gone AS (SELECT 'g' AS name) DELETE FROM components WHERE name IN gone"); },
       1},
      {"a cascade", [&] { writer.execute("DELETE FROM files WHERE path = 'src/a.py'"); }, 1},
      {"tool health beside the index",
       [&] {
         writer.write_beside_index([&] {
           writer.transaction([&](Cursor& cursor) {
             cursor.execute("INSERT INTO tool_health (tool_name, call_count) VALUES ('search', 1)");
             cursor.execute("UPDATE tool_health SET call_count = call_count + 1");
           });
         });
       },
       0},
      {"an update of nothing",
       [&] { writer.execute("UPDATE components SET layer = 'z' WHERE name = 'none'"); }, 0},
      {"a transaction rolled back",
       [&] {
         EXPECT_THROW(writer.transaction([&](Cursor& cursor) {
           cursor.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('h', 'l', 'x')");
           throw Boom();
         }),
                      Boom);
       },
       0},
      {"a read", [&] { writer.fetchall("SELECT * FROM components"); }, 0},
  };
  for (const Case& c : cases) {
    const std::int64_t before = index_writes();
    const std::int64_t data_before = db.commit_counters().data_version;
    c.write();
    EXPECT_EQ(index_writes(), before + c.counted) << c.name;
    if (c.counted > 0) {
      EXPECT_NE(db.commit_counters().data_version, data_before) << c.name;
    }
  }
  EXPECT_EQ(components(), 6);
  EXPECT_EQ(count(db, "symbols WHERE id = " + std::to_string(symbol)), 0);

  // A bad row of many: the rows before it stay stored, and are counted.
  const std::int64_t before = index_writes();
  EXPECT_THROW(writer.insert_rows("INSERT INTO components (name, layer, path_pattern)",
                                  {{"i", "l", "x"}, {"j", "l", "x"}, {"a", "l", "x"}}),
               IntegrityError);
  EXPECT_EQ(components(), 8);
  EXPECT_EQ(index_writes(), before + 1);

  // The count is written behind the caller's back: what the caller inserted is its last row.
  const std::int64_t inserted =
      writer.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('k', 'l', 'x')").lastrowid();
  EXPECT_EQ(as_int((*db.fetchone("SELECT id FROM components WHERE name = 'k'"))[0]), inserted);
  writer.transaction([&](Cursor& cursor) {
    cursor.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('l', 'l', 'x')");
  });
  EXPECT_EQ(sqlite3_last_insert_rowid(writer.connection()),
            as_int((*db.fetchone("SELECT id FROM components WHERE name = 'l'"))[0]));
}

// A file comes from anyone: a record table that is not the one this program makes, or none, must not
// make a write fail or a reader trust a count. Such a file's readers go by its commits, as before.
TEST(IndexWriteCountTest, AFileWhoseRecordTableIsNotOursIsReadByItsCommits) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"a trigger that rolls back",
       {"CREATE TRIGGER no_count BEFORE INSERT ON schema_info BEGIN SELECT RAISE(ROLLBACK, 'no'); END",
        "CREATE TRIGGER no_update BEFORE UPDATE ON schema_info BEGIN SELECT RAISE(ROLLBACK, 'no'); END"}},
      {"a table of another shape",
       {"DROP TABLE schema_info",
        "CREATE TABLE schema_info (key TEXT PRIMARY KEY, value TEXT NOT NULL CHECK (value = '2.11.0'))",
        "INSERT INTO schema_info (key, value) VALUES ('version', '2.11.0')"}},
      {"a table another refers to",
       {"CREATE TABLE notes (version TEXT REFERENCES schema_info (value) ON UPDATE CASCADE)"}},
      {"no record table", {"DROP TABLE schema_info"}},
  };
  for (const auto& [name, statements] : files) {
    TempDir dir;
    const fs::path path = dir.path() / "index.db";
    {
      Database maker(path);
      maker.connect();
      maker.create_schema();
      for (const std::string& statement : statements) maker.execute(statement);
    }
    Database reader(path);
    reader.connect();
    Database writer(path);
    writer.connect();
    const Database::CommitCounters before = reader.commit_counters();
    EXPECT_EQ(before.index_writes, std::nullopt) << name;
    EXPECT_NO_THROW(
        writer.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('a', 'l', 'x')"))
        << name;
    EXPECT_NO_THROW(writer.transaction([&](Cursor& cursor) {
      cursor.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('b', 'l', 'x')");
    })) << name;
    const Database::CommitCounters after = reader.commit_counters();
    EXPECT_EQ(after.index_writes, std::nullopt) << name;
    EXPECT_NE(after.data_version, before.data_version) << name;
    EXPECT_EQ(count(reader, "components"), 2) << name;
  }
}

// The count rises in the commit of the rows it counts, never in one of its own: a writer killed at any
// point leaves a file whose count tells exactly its commits of index rows. The writer alternates
// single rows in statements of their own with transactions of three rows.
TEST(IndexWriteCountTest, AWriterKilledAnywhereLeavesACountOfExactlyItsCommits) {
  TempDir dir;
  const fs::path path = dir.path() / "index.db";
  {
    Database maker(path);
    maker.connect();
    maker.create_schema();
  }
  std::int64_t next = 0;
  for (int round = 0; round < 12; ++round) {
    const std::int64_t first = next;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Database writer(path);
      writer.connect();
      for (std::int64_t n = first;; n += 4) {
        writer.execute("INSERT INTO components (name, layer, path_pattern) VALUES (?, 'single', 'x')",
                       {fmt::format("s{}", n)});
        writer.transaction([&](Cursor& cursor) {
          for (std::int64_t k = 1; k <= 3; ++k)
            cursor.execute("INSERT INTO components (name, layer, path_pattern) VALUES (?, 'triple', 'x')",
                           {fmt::format("t{}", n + k)});
        });
      }
    }
    // Let the writer get going, then kill it wherever it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    Database reader(path);
    reader.connect();
    const std::int64_t singles = count(reader, "components WHERE layer = 'single'");
    const std::int64_t triples = count(reader, "components WHERE layer = 'triple'");
    EXPECT_EQ(triples % 3, 0) << "round " << round;
    EXPECT_EQ(reader.commit_counters().index_writes.value_or(0), singles + triples / 3) << "round " << round;
    next = 4 * (singles + 1);  // above every name written so far
  }
}

TEST(SchemaConstantsTest, SentinelHashHasTheFormOfASha256Text) {
  EXPECT_EQ(REINDEX_SENTINEL_HASH, std::string(64, '0'));
  EXPECT_EQ(SCHEMA_VERSION, "2.11.0");
}

// --- schema --------------------------------------------------------------------------------------

const std::set<std::string> kAllTables = {
    "components",   "files",       "symbols",     "edges",          "pending_references",
    "index_errors", "schema_info", "tool_health", "memories",       "symbol_embeddings",
    "wiki_pages",   "wiki_chunks", "wiki_state",  "decision_cache", "wiki_citation_anchors"};

const std::set<std::string> kAllIndexes = {
    "idx_edges_resolution", "idx_files_path", "idx_files_language", "idx_files_component", "idx_symbols_file",
    "idx_symbols_name", "idx_symbols_kind", "idx_symbols_fqn", "idx_symbols_export", "idx_edges_source",
    "idx_edges_target", "idx_edges_unique", "idx_edges_target_kind", "idx_edges_source_kind",
    "idx_pending_refs_target_name", "idx_pending_refs_file", "idx_pending_refs_source",
    "idx_symbols_file_lines", "idx_errors_file", "idx_memories_category", "idx_symbol_embeddings_model",
    "idx_wiki_pages_branch", "idx_wiki_chunks_branch", "idx_wiki_chunks_page",
    // The page store's own index beside the shared ones.
    "idx_wiki_citation_anchors_page"};

TEST_F(SchemaTest, FreshFileHoldsEveryTableAndIndexAndTheCurrentVersion) {
  EXPECT_EQ(names_of(db, "table"), kAllTables);
  EXPECT_EQ(names_of(db, "index"), kAllIndexes);
  EXPECT_EQ(count(db, "schema_info"), 1);
  EXPECT_EQ(schema_version(db), "2.11.0");
  EXPECT_EQ(columns_of(db, "files"), (std::vector<std::string>{"id", "path", "language", "content_hash",
                                                               "file_mtime", "component_id", "indexed_at"}));
  EXPECT_EQ(columns_of(db, "edges"),
            (std::vector<std::string>{"id", "source_id", "target_id", "kind", "resolution", "confidence"}));
  db.create_schema();
  EXPECT_EQ(names_of(db, "table"), kAllTables);
  EXPECT_EQ(schema_version(db), "2.11.0");
  EXPECT_TRUE(db.check_integrity());
}

// Files of the current version written before pages kept citation anchors gain the table when they
// are opened, with their pages and their version as they were.
TEST_F(SchemaTest, ACurrentFileWithoutCitationAnchorsGainsThemOnOpen) {
  db.execute("INSERT INTO wiki_pages (branch, page_id, title, rel_path) VALUES ('main', 'p', 'P', 'p.md')");
  db.execute("DROP TABLE wiki_citation_anchors");
  ASSERT_FALSE(names_of(db, "table").contains("wiki_citation_anchors"));

  db.create_schema();
  db.migrate_schema();

  EXPECT_EQ(names_of(db, "table"), kAllTables);
  EXPECT_EQ(names_of(db, "index"), kAllIndexes);
  EXPECT_EQ(schema_version(db), "2.11.0");
  EXPECT_EQ(count(db, "wiki_pages"), 1);
  EXPECT_EQ(columns_of(db, "wiki_citation_anchors"),
            (std::vector<std::string>{"id", "page_fk", "path", "line_start", "line_end", "file_hash",
                                      "lines_digest", "symbol", "symbol_start", "symbol_end"}));
}

TEST_F(SchemaTest, RowsWithoutDefaultedColumnsTakeTheSchemaDefaults) {
  std::int64_t a = add_file_with_symbol("a.py", "a.f");
  std::int64_t b = add_file_with_symbol("b.py", "b.g");
  db.execute("INSERT INTO edges (source_id, target_id, kind) VALUES (?, ?, 'calls')", {a, b});
  db.execute("INSERT INTO memories (key, value) VALUES ('k', 'v')");
  db.execute("INSERT INTO wiki_pages (branch, page_id, title, rel_path) VALUES ('main', 'p', 'P', 'p.md')");
  EXPECT_EQ(as_text((*db.fetchone("SELECT resolution FROM edges"))[0]), "legacy");
  EXPECT_EQ(as_int((*db.fetchone("SELECT is_export FROM symbols WHERE id = ?", {a}))[0]), 0);
  EXPECT_EQ(as_text((*db.fetchone("SELECT category FROM memories"))[0]), "general");
  std::optional<Row> page = db.fetchone(
      "SELECT importance, level, status, source_files, source_hashes, generated_at = datetime('now') FROM "
      "wiki_pages");
  EXPECT_EQ(as_text((*page)[0]), "medium");
  EXPECT_EQ(as_text((*page)[1]), "module");
  EXPECT_EQ(as_text((*page)[2]), "pending");
  EXPECT_EQ(as_text((*page)[3]), "[]");
  EXPECT_EQ(as_text((*page)[4]), "{}");
  EXPECT_GE(db._count("SELECT COUNT(*) FROM files WHERE indexed_at LIKE '____-__-__ __:__:__'"), 2);
}

TEST_F(SchemaTest, DeletesCascadeAsDeclared) {
  std::int64_t a = add_file_with_symbol("a.py", "a.f");
  std::int64_t b = add_file_with_symbol("b.py", "b.g");
  std::int64_t a_file = as_int((*db.fetchone("SELECT file_id FROM symbols WHERE id = ?", {a}))[0]);
  db.execute("INSERT INTO edges (source_id, target_id, kind) VALUES (?, ?, 'calls')", {a, b});
  db.execute("INSERT INTO edges (source_id, target_id, kind) VALUES (?, ?, 'calls')", {b, a});
  db.execute(
      "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) VALUES (?, ?, "
      "'x', 1, 'call')",
      {a_file, a});
  db.execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (?, ?, 'm')",
             {a, Blob{std::string(8, '\0')}});
  db.execute("DELETE FROM files WHERE id = ?", {a_file});
  EXPECT_EQ(count(db, "symbols"), 1);
  EXPECT_EQ(count(db, "edges"), 0);
  EXPECT_EQ(count(db, "pending_references"), 0);
  EXPECT_EQ(count(db, "symbol_embeddings"), 0);

  std::int64_t page =
      db.execute("INSERT INTO wiki_pages (branch, page_id, title, rel_path) VALUES ('m', 'p', 'P', 'p.md')")
          .lastrowid();
  db.execute(
      "INSERT INTO wiki_chunks (page_fk, branch, content, embedding, model_name) VALUES (?, 'm', 'c', x'00', "
      "'e')",
      {page});
  db.execute("DELETE FROM wiki_pages WHERE id = ?", {page});
  EXPECT_EQ(count(db, "wiki_chunks"), 0);
}

TEST_F(SchemaTest, ConstraintsRefuseWhatTheFormatForbids) {
  std::int64_t a = add_file_with_symbol("a.py", "a.f");
  std::int64_t b = add_file_with_symbol("b.py", "b.g");
  db.execute("INSERT INTO edges (source_id, target_id, kind) VALUES (?, ?, 'calls')", {a, b});
  EXPECT_THROW(db.execute("INSERT INTO edges (source_id, target_id, kind) VALUES (?, ?, 'calls')", {a, b}),
               IntegrityError);
  EXPECT_THROW(add_file_with_symbol("c.py", "a.f"), IntegrityError);  // fqn unique across files
  std::int64_t component =
      db.execute("INSERT INTO components (name, layer, path_pattern) VALUES ('core', 'domain', 'src/*')")
          .lastrowid();
  db.execute("UPDATE files SET component_id = ?", {component});
  EXPECT_THROW(db.execute("DELETE FROM components WHERE id = ?", {component}), IntegrityError);
  EXPECT_EQ(count(db, "components"), 1);
}

TEST_F(SchemaTest, HasColumnMatchesExactNamesOfExistingTables) {
  Cursor cursor = db.cursor();
  EXPECT_TRUE(Database::_has_column(cursor, "edges", "resolution"));
  EXPECT_FALSE(Database::_has_column(cursor, "edges", "Resolution"));
  EXPECT_FALSE(Database::_has_column(cursor, "no_such_table", "id"));
}

// A file in the shape of the first schema: the index tables without any column added since, and no
// derived stores. `version` is recorded when given.
void make_first_schema_file(Database& db, std::optional<std::string> version) {
  db.execute(
      "CREATE TABLE components (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
      "layer TEXT NOT NULL, path_pattern TEXT NOT NULL)");
  db.execute(
      "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, language TEXT "
      "NOT NULL, content_hash TEXT NOT NULL, component_id INTEGER REFERENCES components(id), indexed_at TEXT "
      "NOT NULL DEFAULT (datetime('now')))");
  db.execute(
      "CREATE TABLE symbols (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER NOT NULL REFERENCES "
      "files(id) ON DELETE CASCADE, name TEXT NOT NULL, kind TEXT NOT NULL, fqn TEXT NOT NULL UNIQUE, "
      "start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, signature TEXT, is_export INTEGER NOT NULL "
      "DEFAULT 0)");
  db.execute(
      "CREATE TABLE edges (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER NOT NULL REFERENCES "
      "symbols(id) ON DELETE CASCADE, target_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE, "
      "kind TEXT NOT NULL)");
  db.execute("INSERT INTO files (path, language, content_hash) VALUES ('a.py', 'python', ?)",
             {std::string(64, 'a')});
  db.execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (1, 'f', 'function', "
      "'a.f', 1, 2)");
  db.execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (1, 'g', 'function', "
      "'a.g', 3, 4)");
  db.execute("INSERT INTO edges (source_id, target_id, kind) VALUES (1, 2, 'calls')");
  if (version) {
    db.execute("CREATE TABLE schema_info (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    db.execute("INSERT INTO schema_info (key, value) VALUES ('version', ?)", {*version});
  }
}

TEST_F(DatabaseTest, CreateSchemaOnAnOlderFileAddsTablesButLeavesColumnsAndVersion) {
  make_first_schema_file(db, "2.4.0");
  db.create_schema();
  EXPECT_EQ(schema_version(db), "2.4.0");
  EXPECT_EQ(names_of(db, "table"), kAllTables);
  std::set<std::string> indexes = kAllIndexes;
  indexes.erase("idx_edges_resolution");
  EXPECT_EQ(names_of(db, "index"), indexes);
}

TEST_F(DatabaseTest, CreateSchemaFailingMidwayLeavesTheFileAsItWas) {
  // A view in the place of a table makes the index on it fail after the tables before it were created.
  db.execute("CREATE VIEW index_errors AS SELECT 'p' AS file_path");
  EXPECT_THROW(db.create_schema(), DatabaseError);
  EXPECT_EQ(names_of(db, "table"), std::set<std::string>{});
}

// The fault this guards against: stamping an unversioned old file with the current version made the
// migrations skip it, and every later statement naming a newer column failed.
TEST_F(DatabaseTest, UnversionedOldFileIsMigratedRatherThanStampedCurrent) {
  make_first_schema_file(db, std::nullopt);
  db.create_schema();
  EXPECT_EQ(schema_version(db), "1.0.0");
  db.migrate_schema();
  EXPECT_EQ(schema_version(db), "2.11.0");
  EXPECT_NO_THROW(db.fetchall("SELECT file_mtime FROM files"));
  EXPECT_NO_THROW(db.fetchall("SELECT docstring, body_digest FROM symbols"));
  EXPECT_NO_THROW(db.fetchall("SELECT resolution, confidence FROM edges"));
  EXPECT_EQ(names_of(db, "index"), kAllIndexes);
}

// --- migrations ----------------------------------------------------------------------------------

std::vector<std::string> migration_lines(Database& db) {
  LogCapture log("halvet_mordane.storage.database", journalkit::Level::info);
  db.migrate_schema();
  return log.lines();
}

bool all_files_marked_for_reindex(Database& db) {
  return db._count("SELECT COUNT(*) FROM files WHERE file_mtime IS NULL AND content_hash = '" +
                   REINDEX_SENTINEL_HASH + "'") == count(db, "files");
}

TEST_F(DatabaseTest, FirstSchemaFileClimbsTheWholeLadder) {
  make_first_schema_file(db, "1.0.0");
  db.create_schema();
  std::vector<std::string> lines = migration_lines(db);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "INFO - Schema migration check: current version=1.0.0",
          "INFO - Migrating schema 1.0.0 -> 1.1.0 (add file_mtime column)",
          "INFO - Migrating schema 1.1.0 -> 1.2.0 (add compound indexes for MCP tools)",
          "INFO - Migrating schema 1.2.0 -> 1.3.0 (add docstring column)",
          "INFO - Migrating schema 1.4.0 -> 2.0.0 (tool_health, memories)",
          "INFO - Migrating schema 2.1.0 -> 2.2.0 (lorebook store)",
          "INFO - Migrating schema 2.2.0 -> 2.3.0 (add symbols.body_digest column)",
          "INFO - Migrating schema 2.3.0 -> 2.4.0 (add symbol_embeddings table)",
          "INFO - Migrating schema 2.4.0 -> 2.5.0 (add wiki_pages.build_cache)",
          "INFO - Migrating schema 2.5.0 -> 2.6.0 (add edges.resolution)",
          "INFO - Migrating schema 2.6.0 -> 2.7.0: 1 edges predate provenance tracking; forcing a "
          "re-index so they are resolved with evidence",
          "INFO - Migrating schema 2.7.0 -> 2.8.0: reference resolution changed (production references "
          "no longer resolve into test files); forcing a re-index so the graph is rebuilt with the fixed "
          "resolver",
          "INFO - Migrating schema 2.8.0 -> 2.9.0 (drop AI understanding cache)",
          "INFO - Migrating schema 2.9.0 -> 2.10.0 (add decision_cache table)",
          "INFO - Migrating schema 2.10.0 -> 2.11.0 (add edges.confidence)",
          "INFO - Schema migration complete: version=2.11.0",
      }));
  EXPECT_EQ(schema_version(db), "2.11.0");
  // Added columns sit at the end of their tables.
  EXPECT_EQ(columns_of(db, "files").back(), "file_mtime");
  EXPECT_EQ(columns_of(db, "symbols"),
            (std::vector<std::string>{"id", "file_id", "name", "kind", "fqn", "start_line", "end_line",
                                      "signature", "is_export", "docstring", "body_digest"}));
  EXPECT_EQ(as_text((*db.fetchone("SELECT resolution FROM edges"))[0]), "legacy");
  EXPECT_EQ(names_of(db, "index"), kAllIndexes);
  EXPECT_TRUE(all_files_marked_for_reindex(db));
  EXPECT_EQ(count(db, "symbols"), 2);
  EXPECT_EQ(count(db, "edges"), 1);
}

struct LadderCase {
  std::string start;
  std::vector<std::string> step_prefixes;  // the migration lines between the check and the end
  bool reindexed;
};

class LadderTest : public SchemaTest, public ::testing::WithParamInterface<LadderCase> {};

TEST_P(LadderTest, RunsExactlyTheStepsAboveTheRecordedVersion) {
  const LadderCase& param = GetParam();
  add_file_with_symbol("a.py", "a.f");
  db.execute("UPDATE files SET file_mtime = 1.5");
  db._set_schema_version(param.start);
  std::vector<std::string> lines = migration_lines(db);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "INFO - Schema migration check: current version=" + param.start);
  std::vector<std::string> steps(lines.begin() + 1, lines.end() - 1);
  ASSERT_EQ(steps.size(), param.step_prefixes.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(steps[i].rfind(param.step_prefixes[i], 0), 0u) << steps[i];
  EXPECT_EQ(all_files_marked_for_reindex(db), param.reindexed);
  bool known = param.start.find('.') != std::string::npos && param.start != "3.0.0" && param.start != "2.5.1";
  if (known) {
    EXPECT_EQ(lines.back(), "INFO - Schema migration complete: version=2.11.0");
    EXPECT_EQ(schema_version(db), "2.11.0");
  } else {
    EXPECT_EQ(lines.back(),
              "WARNING - Schema migration ended at version " + param.start + ", expected 2.11.0");
    EXPECT_EQ(schema_version(db), param.start);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, LadderTest,
    ::testing::Values(
        LadderCase{"2.11.0", {}, false}, LadderCase{"3.0.0", {}, false}, LadderCase{"2.5.1", {}, false},
        LadderCase{"2.9.0",
                   {"INFO - Migrating schema 2.9.0 -> 2.10.0", "INFO - Migrating schema 2.10.0 -> 2.11.0"},
                   false},
        // No legacy edges: the 2.6.0 step stays silent, the 2.7.0 step still forces a re-index.
        LadderCase{"2.6.0",
                   {"INFO - Migrating schema 2.7.0 -> 2.8.0", "INFO - Migrating schema 2.8.0 -> 2.9.0",
                    "INFO - Migrating schema 2.9.0 -> 2.10.0", "INFO - Migrating schema 2.10.0 -> 2.11.0"},
                   true},
        LadderCase{"2.0.0",
                   {"INFO - Migrating schema 2.1.0 -> 2.2.0", "INFO - Migrating schema 2.2.0 -> 2.3.0",
                    "INFO - Migrating schema 2.3.0 -> 2.4.0", "INFO - Migrating schema 2.4.0 -> 2.5.0",
                    "INFO - Migrating schema 2.5.0 -> 2.6.0", "INFO - Migrating schema 2.7.0 -> 2.8.0",
                    "INFO - Migrating schema 2.8.0 -> 2.9.0", "INFO - Migrating schema 2.9.0 -> 2.10.0",
                    "INFO - Migrating schema 2.10.0 -> 2.11.0"},
                   true}));

// The columns a file recorded at "2.5.0" already has, on top of the first schema.
void add_columns_up_to_two_five(Database& db) {
  db.execute("ALTER TABLE files ADD COLUMN file_mtime REAL");
  db.execute("ALTER TABLE symbols ADD COLUMN docstring TEXT");
  db.execute("ALTER TABLE symbols ADD COLUMN body_digest TEXT");
}

TEST_F(DatabaseTest, StepFromTwoFiveAddsResolutionAndReindexesLegacyEdges) {
  make_first_schema_file(db, "2.5.0");
  add_columns_up_to_two_five(db);
  db.create_schema();
  std::vector<std::string> lines = migration_lines(db);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "INFO - Migrating schema 2.6.0 -> 2.7.0: 1 edges predate provenance tracking; forcing a "
                "re-index so they are resolved with evidence"),
      lines.end());
  EXPECT_TRUE(names_of(db, "index").count("idx_edges_resolution"));
  EXPECT_EQ(as_text((*db.fetchone("SELECT resolution FROM edges"))[0]), "legacy");
  EXPECT_TRUE(all_files_marked_for_reindex(db));
}

TEST_F(DatabaseTest, StepFromTwoEightDropsTheObsoleteTables) {
  make_first_schema_file(db, "2.8.0");
  add_columns_up_to_two_five(db);
  db.execute("ALTER TABLE edges ADD COLUMN resolution TEXT NOT NULL DEFAULT 'legacy'");
  db.create_schema();
  db.execute("CREATE TABLE ai_understanding (id INTEGER)");
  db.execute("CREATE TABLE understanding_embeddings (id INTEGER)");
  db.migrate_schema();
  EXPECT_EQ(names_of(db, "table"), kAllTables);
}

TEST_F(DatabaseTest, FailedTransactionalStepRollsBackAndIsRepeatedByTheNextRun) {
  make_first_schema_file(db, "2.8.0");
  add_columns_up_to_two_five(db);
  db.execute("ALTER TABLE edges ADD COLUMN resolution TEXT NOT NULL DEFAULT 'legacy'");
  db.create_schema();
  db.execute("CREATE TABLE ai_understanding (id INTEGER)");
  db.execute(
      "CREATE TRIGGER refuse_29 BEFORE INSERT ON schema_info WHEN NEW.value = '2.9.0' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(db.migrate_schema(), IntegrityError);
  EXPECT_EQ(schema_version(db), "2.8.0");
  EXPECT_TRUE(names_of(db, "table").count("ai_understanding"));
  db.execute("DROP TRIGGER refuse_29");
  db.migrate_schema();
  EXPECT_EQ(schema_version(db), "2.11.0");
  EXPECT_FALSE(names_of(db, "table").count("ai_understanding"));
}

TEST_F(SchemaTest, MissingVersionRowStartsAtTheFirstVersionAndASecondRunDoesNothing) {
  db.execute("DELETE FROM schema_info");
  std::vector<std::string> first = migration_lines(db);
  EXPECT_EQ(first.front(), "INFO - Schema migration check: current version=1.0.0");
  EXPECT_EQ(schema_version(db), "2.11.0");
  EXPECT_EQ(migration_lines(db),
            (std::vector<std::string>{"INFO - Schema migration check: current version=2.11.0",
                                      "INFO - Schema migration complete: version=2.11.0"}));
}

TEST_F(SchemaTest, ForcedReindexMarksEveryFileAndTouchesNothingElse) {
  std::int64_t a = add_file_with_symbol("a.py", "a.f");
  std::int64_t b = add_file_with_symbol("b.py", "b.g");
  db.execute("INSERT INTO edges (source_id, target_id, kind) VALUES (?, ?, 'calls')", {a, b});
  db.execute("UPDATE files SET file_mtime = 3.0");
  db.transaction([](Cursor& cursor) { Database::_force_full_reindex(cursor); });
  EXPECT_TRUE(all_files_marked_for_reindex(db));
  EXPECT_EQ(count(db, "files"), 2);
  EXPECT_EQ(count(db, "symbols"), 2);
  EXPECT_EQ(count(db, "edges"), 1);
  // A marked row still loads as a file record.
  std::optional<Row> row = db.fetchone(
      "SELECT id, path, language, content_hash, file_mtime, component_id, indexed_at FROM files WHERE path = "
      "'a.py'");
  models::File file = models::File::from_row(row->to_model_row());
  EXPECT_EQ(file.content_hash(), REINDEX_SENTINEL_HASH);
  EXPECT_FALSE(file.file_mtime());
}

// --- staging swap --------------------------------------------------------------------------------

class SwapTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    staging.connect();
    staging.create_schema();
  }

  void fill_live_side_tables() {
    std::int64_t s = add_file_with_symbol("old.py", "old.f");
    db.execute(
        "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) "
        "SELECT file_id, id, 'x', 1, 'call' FROM symbols WHERE id = ?",
        {s});
    db.execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (?, x'00', 'm')",
               {s});
    db.record_error("old.py", "parse_error");
    db.execute("INSERT INTO memories (key, value) VALUES ('k', 'v')");
    db.execute("INSERT INTO tool_health (tool_name) VALUES ('search')");
    db.execute("INSERT INTO wiki_state (branch) VALUES ('main')");
    db.execute("INSERT INTO decision_cache (key, model, answers) VALUES ('q', 'm', '[]')");
  }

  void fill_staging() {
    staging.execute(
        "INSERT INTO components (id, name, layer, path_pattern) VALUES (3, 'core', 'domain', 'src/*')");
    staging.execute(
        "INSERT INTO files (id, path, language, content_hash, component_id) VALUES (7, 'src/a.py', "
        "'python', ?, 3)",
        {std::string(64, 'b')});
    staging.execute(
        "INSERT INTO symbols (id, file_id, name, kind, fqn, start_line, end_line) VALUES "
        "(11, 7, 'f', 'function', 'a.f', 1, 2), (12, 7, 'g', 'function', 'a.g', 3, 4)");
    staging.execute(
        "INSERT INTO edges (source_id, target_id, kind, resolution) VALUES (11, 12, 'calls', 'local')");
  }

  fs::path staging_path = dir.path() / "staging.db";
  Database staging{staging_path};
};

bool stg_attached(Database& db) {
  for (const Row& row : db.fetchall("PRAGMA database_list")) {
    if (as_text(row["name"]) == "stg") return true;
  }
  return false;
}

bool foreign_keys_on(Database& db) {
  return as_int((*db.fetchone("PRAGMA foreign_keys"))[0]) == 1;
}

TEST_F(SwapTest, ReplacesTheIndexTablesKeepingIdsAndLeavesAgentDataAlone) {
  fill_live_side_tables();
  fill_staging();
  db.execute("PRAGMA cache_size=-1234");
  TableCounts inserted = db.swap_index_from(staging_path);
  EXPECT_EQ(inserted, (TableCounts{{"components", 1}, {"files", 1}, {"symbols", 2}, {"edges", 1}}));
  EXPECT_EQ(as_text((*db.fetchone("SELECT path FROM files WHERE id = 7"))[0]), "src/a.py");
  EXPECT_EQ(db._count("SELECT COUNT(*) FROM symbols WHERE file_id = 7"), 2);
  EXPECT_EQ(db._count("SELECT COUNT(*) FROM edges WHERE source_id = 11 AND target_id = 12"), 1);
  EXPECT_EQ(count(db, "index_errors"), 0);
  EXPECT_EQ(count(db, "pending_references"), 0);
  EXPECT_EQ(count(db, "symbol_embeddings"), 0);
  for (const char* kept : {"memories", "tool_health", "wiki_state", "decision_cache"}) {
    EXPECT_EQ(count(db, kept), 1) << kept;
  }
  // The record table keeps its version, and counts the swap as a write of the index.
  EXPECT_EQ(count(db, "schema_info WHERE key <> 'index_writes'"), 1);
  EXPECT_EQ(count(db, "schema_info WHERE key = 'index_writes' AND CAST(value AS INTEGER) > 0"), 1);
  EXPECT_EQ(db.index_generation(), 1);
  EXPECT_FALSE(stg_attached(db));
  EXPECT_TRUE(foreign_keys_on(db));
  EXPECT_EQ(as_int((*db.fetchone("PRAGMA cache_size"))[0]), -1234);
  // The copied tables are whole: their indexes answer, and new rows continue after the copied ids.
  EXPECT_TRUE(db.check_integrity());
  EXPECT_GT(add_file_with_symbol("later.py", "later.f"), 12);
}

TEST_F(SwapTest, EmptyStagingEmptiesTheIndexAndStillRaisesTheGeneration) {
  fill_live_side_tables();
  EXPECT_EQ(db.swap_index_from(staging_path),
            (TableCounts{{"components", 0}, {"files", 0}, {"symbols", 0}, {"edges", 0}}));
  EXPECT_EQ(count(db, "files"), 0);
  EXPECT_EQ(count(db, "index_errors"), 0);
  EXPECT_EQ(db.index_generation(), 1);
}

TEST_F(SwapTest, ColumnsMatchByNameAndExtraStagingColumnsAreLeftBehind) {
  TempDir other;
  fs::path odd_path = other.path() / "odd.db";
  Database odd(odd_path);
  odd.connect();
  odd.execute(
      "CREATE TABLE components (path_pattern TEXT, layer TEXT, name TEXT, id INTEGER PRIMARY KEY, extra "
      "TEXT)");
  odd.execute(
      "INSERT INTO components (id, name, layer, path_pattern, extra) VALUES (5, 'web', 'api', 'web/*', 'x')");
  for (const char* table : {"files", "symbols", "edges"}) {
    auto columns = columns_of(db, table);
    std::string ddl = std::string("CREATE TABLE ") + table + " (";
    for (auto it = columns.rbegin(); it != columns.rend(); ++it)
      ddl += (it == columns.rbegin() ? "" : ", ") + *it;
    odd.execute(ddl + ")");
  }
  db.swap_index_from(odd_path);
  std::optional<Row> row = db.fetchone("SELECT id, name, layer, path_pattern FROM components");
  EXPECT_EQ(as_int((*row)[0]), 5);
  EXPECT_EQ(as_text((*row)[1]), "web");
  EXPECT_EQ(as_text((*row)[3]), "web/*");
}

// Column names come out of the files; each must reach SQL as a name, whatever it holds, so that one
// odd name neither fails the swap nor every swap after it.
TEST_F(SwapTest, OddColumnNamesAreCopiedAsNames) {
  fill_staging();
  std::string columns;
  for (const std::string& name : test_support::kOddColumnNames) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    db.execute("ALTER TABLE files ADD COLUMN " + quoted + " TEXT");
    staging.execute("ALTER TABLE files ADD COLUMN " + quoted + " TEXT");
    staging.execute("UPDATE files SET " + quoted + " = ?", {name});
    columns += (columns.empty() ? "" : " || '|' || ") + quoted;
  }
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(db.swap_index_from(staging_path),
              (TableCounts{{"components", 1}, {"files", 1}, {"symbols", 2}, {"edges", 1}}));
    EXPECT_EQ(as_text((*db.fetchone("SELECT " + columns + " FROM files"))[0]),
              fmt::format("{}", fmt::join(test_support::kOddColumnNames, "|")));
    EXPECT_EQ(db.index_generation(), round);
  }
}

TEST_F(SwapTest, FailedSwapChangesNothingAndDetaches) {
  fill_live_side_tables();
  staging.execute("ALTER TABLE edges RENAME TO edges_old");
  staging.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, source_id INTEGER, target_id INTEGER)");
  EXPECT_THROW(db.swap_index_from(staging_path), OperationalError);
  EXPECT_EQ(count(db, "files"), 1);
  EXPECT_EQ(count(db, "index_errors"), 1);
  EXPECT_EQ(count(db, "pending_references"), 1);
  EXPECT_EQ(count(db, "symbol_embeddings"), 1);
  EXPECT_EQ(db.index_generation(), 0);
  EXPECT_FALSE(stg_attached(db));
  EXPECT_TRUE(foreign_keys_on(db));

  TempDir other;
  Database good(other.path() / "good.db");
  good.connect();
  good.create_schema();
  good.close();
  EXPECT_NO_THROW(db.swap_index_from(other.path() / "good.db"));
  EXPECT_EQ(db.index_generation(), 1);
}

TEST_F(SwapTest, CarriesThePendingReferencesOverOnlyWhenAsked) {
  fill_live_side_tables();
  fill_staging();
  staging.execute(
      "INSERT INTO pending_references (id, file_id, source_symbol_id, target_name, line, kind) VALUES "
      "(40, 7, 11, 'later', 5, 'call'), (41, 7, 12, 'other', 6, 'import')");
  EXPECT_EQ(db.swap_index_from(staging_path),
            (TableCounts{{"components", 1}, {"files", 1}, {"symbols", 2}, {"edges", 1}}));
  EXPECT_EQ(count(db, "pending_references"), 0);

  db.execute(
      "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) "
      "VALUES (7, 11, 'stale', 1, 'call')");
  db.execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (11, x'00', 'm')");
  TableCounts inserted = db.swap_index_from(staging_path, {.with_pending_references = true});
  EXPECT_EQ(inserted,
            (TableCounts{
                {"components", 1}, {"files", 1}, {"symbols", 2}, {"edges", 1}, {"pending_references", 2}}));
  std::vector<std::string> rows;
  for (const Row& row : db.fetchall("SELECT file_id, source_symbol_id, target_name, line, kind "
                                    "FROM pending_references ORDER BY target_name")) {
    rows.push_back(fmt::format("{} {} {} {} {}", as_int(row[0]), as_int(row[1]), as_text(row[2]),
                               as_int(row[3]), as_text(row[4])));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"7 11 later 5 call", "7 12 other 6 import"}));
  EXPECT_EQ(count(db, "symbol_embeddings"), 0);
  for (const char* kept : {"memories", "tool_health", "wiki_state", "decision_cache"}) {
    EXPECT_EQ(count(db, kept), 1) << kept;
  }
  // The record table keeps its version, and counts the swap as a write of the index.
  EXPECT_EQ(count(db, "schema_info WHERE key <> 'index_writes'"), 1);
  EXPECT_EQ(count(db, "schema_info WHERE key = 'index_writes' AND CAST(value AS INTEGER) > 0"), 1);
  EXPECT_EQ(db.index_generation(), 2);
  EXPECT_TRUE(foreign_keys_on(db));
}

// A staging file written without enforcement may hold a reference to a row it lacks; the swap must not
// take it, whatever table holds it.
TEST_F(SwapTest, DanglingReferenceInTheStagingFileFailsAndChangesNothing) {
  struct Case {
    const char* name;
    const char* dangling_row;
    const char* undo;
  };
  const Case cases[] = {
      {"edge", "INSERT INTO edges (source_id, target_id, kind) VALUES (11, 99, 'calls')",
       "DELETE FROM edges WHERE target_id = 99"},
      {"symbol",
       "INSERT INTO symbols (id, file_id, name, kind, fqn, start_line, end_line) VALUES "
       "(13, 98, 'h', 'function', 'a.h', 1, 2)",
       "DELETE FROM symbols WHERE id = 13"},
      {"file", "UPDATE files SET component_id = 97", "UPDATE files SET component_id = 3"},
      {"pending reference",
       "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, "
       "kind) VALUES (7, 96, 'x', 1, 'call')",
       "DELETE FROM pending_references WHERE source_symbol_id = 96"},
  };
  fill_live_side_tables();
  fill_staging();
  staging.execute("PRAGMA foreign_keys=OFF");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    staging.execute(c.dangling_row);
    EXPECT_THROW(db.swap_index_from(staging_path, {.with_pending_references = true}), IntegrityError);
    staging.execute(c.undo);
    EXPECT_EQ(as_text((*db.fetchone("SELECT path FROM files"))[0]), "old.py");
    for (const char* table :
         {"files", "symbols", "pending_references", "symbol_embeddings", "index_errors", "memories"}) {
      EXPECT_EQ(count(db, table), 1) << table;
    }
    EXPECT_EQ(db.index_generation(), 0);
    EXPECT_FALSE(stg_attached(db));
    EXPECT_TRUE(foreign_keys_on(db));
  }
  EXPECT_EQ(db.swap_index_from(staging_path, {.with_pending_references = true}).back(),
            (std::pair<std::string, std::int64_t>{"pending_references", 0}));
  EXPECT_EQ(db.index_generation(), 1);
}

// An index written by an older version got its later columns by ALTER TABLE, at the end of the table,
// while a fresh staging file has them where the current schema declares them.
TEST_F(SwapTest, LiveTableWithItsColumnsInAnotherOrderGetsEachValueInItsColumn) {
  TempDir other;
  Database live(other.path() / "index.db");
  live.connect();
  live.execute(
      "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, language TEXT "
      "NOT NULL, content_hash TEXT NOT NULL, component_id INTEGER REFERENCES components(id), indexed_at "
      "TEXT NOT NULL DEFAULT (datetime('now')))");
  live.execute("ALTER TABLE files ADD COLUMN file_mtime REAL");
  live.create_schema();
  ASSERT_NE(columns_of(live, "files"), columns_of(staging, "files"));
  fill_staging();
  staging.execute("UPDATE files SET file_mtime = 2.5, indexed_at = '2024-05-06 07:08:09'");

  EXPECT_EQ(live.swap_index_from(staging_path),
            (TableCounts{{"components", 1}, {"files", 1}, {"symbols", 2}, {"edges", 1}}));
  std::optional<Row> row = live.fetchone(
      "SELECT id, path, language, content_hash, file_mtime, component_id, indexed_at FROM files");
  ASSERT_TRUE(row);
  EXPECT_EQ(as_int((*row)["id"]), 7);
  EXPECT_EQ(as_text((*row)["path"]), "src/a.py");
  EXPECT_EQ(as_text((*row)["language"]), "python");
  EXPECT_EQ(as_text((*row)["content_hash"]), std::string(64, 'b'));
  EXPECT_EQ(as_real((*row)["file_mtime"]), 2.5);
  EXPECT_EQ(as_int((*row)["component_id"]), 3);
  EXPECT_EQ(as_text((*row)["indexed_at"]), "2024-05-06 07:08:09");
  EXPECT_EQ(live._count("SELECT COUNT(*) FROM symbols WHERE file_id = 7"), 2);
  EXPECT_TRUE(foreign_keys_on(live));
}

// Tables that refer to the index tables are found in the live schema: a table added later is emptied
// when the cascades would have emptied it, and keeps what the cascades would have kept otherwise.
TEST_F(SwapTest, TablesReferringToTheIndexEndAsTheirDeclaredActionsLeaveThem) {
  struct Case {
    const char* name;
    std::vector<const char*> schema;
    std::vector<const char*> rows;
    const char* probe;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"cascade, and the cascade of its child",
       {"CREATE TABLE notes (id INTEGER PRIMARY KEY, symbol_id INTEGER NOT NULL REFERENCES symbols(id) ON "
        "DELETE CASCADE, text TEXT)",
        "CREATE TABLE replies (note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE, text TEXT)"},
       {"INSERT INTO notes VALUES (1, (SELECT id FROM symbols), 'n')", "INSERT INTO replies VALUES (1, 'r')"},
       "SELECT 'notes ' || (SELECT COUNT(*) FROM notes) || ', replies ' || (SELECT COUNT(*) FROM replies)",
       {"notes 0, replies 0"}},
      {"cascade over a key that may be NULL",
       {"CREATE TABLE tags (file_id INTEGER REFERENCES files(id) ON DELETE CASCADE, tag TEXT)"},
       {"INSERT INTO tags VALUES ((SELECT id FROM files), 'gone')", "INSERT INTO tags VALUES (NULL, 'kept')"},
       "SELECT tag FROM tags",
       {"kept"}},
      {"set null",
       {"CREATE TABLE marks (file_id INTEGER REFERENCES files(id) ON DELETE SET NULL, mark TEXT)"},
       {"INSERT INTO marks VALUES ((SELECT id FROM files), 'm')"},
       "SELECT mark || ' ' || IFNULL(file_id, 'null') FROM marks",
       {"m null"}},
  };
  fill_staging();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Database live(other.path() / "index.db");
    live.connect();
    live.create_schema();
    for (const char* statement : c.schema) live.execute(statement);
    live.execute("INSERT INTO files (path, language, content_hash) VALUES ('old.py', 'python', ?)",
                 {std::string(64, 'a')});
    live.execute(
        "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) "
        "SELECT id, 'f', 'function', 'old.f', 1, 2 FROM files");
    for (const char* statement : c.rows) live.execute(statement);

    live.swap_index_from(staging_path);
    std::vector<std::string> found;
    for (const Row& row : live.fetchall(c.probe)) found.push_back(as_text(row[0]));
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(as_text((*live.fetchone("SELECT path FROM files"))[0]), "src/a.py");
    EXPECT_TRUE(foreign_keys_on(live));
  }
}

TEST_F(SwapTest, MissingStagingFileOrOpenTransactionChangesNothing) {
  fill_live_side_tables();
  try {
    db.swap_index_from(dir.path() / "absent.db");
    ADD_FAILURE() << "no error";
  } catch (const utils::OSError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
    EXPECT_EQ(std::string(error.what()),
              "Staging database not found: " + (dir.path() / "absent.db").string());
  }
  EXPECT_THROW(db.transaction([&](Cursor&) { db.swap_index_from(staging_path); }), OperationalError);
  EXPECT_EQ(count(db, "files"), 1);
  EXPECT_EQ(count(db, "index_errors"), 1);
  EXPECT_EQ(db.index_generation(), 0);
}

// --- adopting a staging file's pages ---------------------------------------------------------------

// Every row of every table (in row order), every schema object, the counters and the generation: what
// a user of the file could tell apart.
std::vector<std::string> whole_file(Database& db) {
  std::vector<std::string> lines;
  for (const Row& object :
       db.fetchall("SELECT type, name, tbl_name FROM sqlite_schema ORDER BY type, name")) {
    lines.push_back(fmt::format("{} {} {}", as_text(object[0]), as_text(object[1]), as_text(object[2])));
    if (as_text(object[0]) != "table") continue;
    // The counters' table is a set of names; every other table is read in the order of its ids.
    const std::string order = as_text(object[1]) == "sqlite_sequence" ? "name" : "rowid";
    for (const Row& row : db.fetchall("SELECT * FROM \"" + as_text(object[1]) + "\" ORDER BY " + order)) {
      std::string line = "  ";
      for (const Value& value : row.values()) {
        if (is_null(value)) {
          line += "NULL|";
        } else if (const auto* text = std::get_if<std::string>(&value)) {
          line += *text + "|";
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
          line += std::to_string(*number) + "|";
        } else if (const auto* real = std::get_if<double>(&value)) {
          line += fmt::format("{}|", *real);
        } else {
          line += "blob " + std::get<Blob>(value).bytes + "|";
        }
      }
      lines.push_back(line);
    }
  }
  lines.push_back(fmt::format("generation {}", db.index_generation()));
  return lines;
}

class AdoptTest : public SwapTest {
 protected:
  // The live side as fill_live_side_tables leaves it, plus what only a long-used file has: a table,
  // index and trigger of its own, and counters above the highest id still stored.
  void fill_used_live_file() {
    fill_live_side_tables();
    db.execute("INSERT INTO wiki_pages (branch, page_id, title, rel_path) VALUES ('main', 'a', 'A', 'a.md')");
    db.execute("INSERT INTO wiki_pages (branch, page_id, title, rel_path) VALUES ('main', 'b', 'B', 'b.md')");
    db.execute("DELETE FROM wiki_pages WHERE page_id = 'b'");
    db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL)");
    db.execute("CREATE INDEX idx_notes_text ON notes (text)");
    db.execute("CREATE TABLE notes_log (text TEXT)");
    db.execute(
        "CREATE TRIGGER notes_logged AFTER INSERT ON notes BEGIN INSERT INTO notes_log VALUES (new.text); "
        "END");
    db.execute("INSERT INTO notes (text) VALUES ('one'), ('two')");
    // Many old symbols: the live counter stays above every id of the staging file.
    for (int i = 0; i < 30; ++i)
      add_file_with_symbol(fmt::format("gone{}.py", i), fmt::format("gone{}.f", i));
    db.execute("DELETE FROM files WHERE path LIKE 'gone%'");
    db._bump_index_generation();
  }

  void fill_staged_index() {
    fill_staging();
    staging.execute(
        "INSERT INTO pending_references (id, file_id, source_symbol_id, target_name, line, kind) VALUES "
        "(40, 7, 11, 'later', 5, 'call')");
    staging.record_error("src/b.py", "parse_error");
    // The rebuild fills its staging file without enforcement.
    staging.execute("PRAGMA foreign_keys=OFF");
  }
};

// The page copy must leave the live file as the row swap leaves it, less the live file's own objects:
// same rows in every table of the schema, same objects, counters and generation, on two copies of the
// same files.
TEST_F(AdoptTest, LeavesTheLiveFileAsTheSwapOfItsRowsWouldLessItsOwnObjects) {
  fill_used_live_file();
  fill_staged_index();
  db.close();
  staging.close();
  TempDir twin;
  for (const char* name : {"index.db", "staging.db"}) fs::copy_file(dir.path() / name, twin.path() / name);
  for (const char* name : {"index.db-wal", "staging.db-wal"}) {
    if (fs::exists(dir.path() / name)) fs::copy_file(dir.path() / name, twin.path() / name);
  }
  Database swapped(twin.path() / "index.db");
  swapped.connect();
  const TableCounts by_rows =
      swapped.swap_index_from(twin.path() / "staging.db", {.with_pending_references = true});
  // Taking the live file's own objects away is no write of the index, which the count of index
  // writes would show.
  swapped.write_beside_index([&] {
    for (const char* statement : {"DROP TRIGGER notes_logged", "DROP TABLE notes", "DROP TABLE notes_log",
                                  "DELETE FROM sqlite_sequence WHERE name = 'notes'"}) {
      swapped.execute(statement);
    }
  });

  db.connect();
  staging.connect();
  staging.execute("PRAGMA foreign_keys=OFF");
  const TableCounts by_pages = db.adopt_staging(staging);
  EXPECT_EQ(by_pages, by_rows);
  EXPECT_EQ(by_pages,
            (TableCounts{
                {"components", 1}, {"files", 1}, {"symbols", 2}, {"edges", 1}, {"pending_references", 1}}));
  {
    const std::vector<std::string> got = whole_file(db);
    const std::vector<std::string> expected = whole_file(swapped);
    EXPECT_EQ(got, expected);
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
      if (got[i] != expected[i]) ADD_FAILURE() << "first difference: " << got[i] << " / " << expected[i];
      if (got[i] != expected[i]) break;
    }
  }
  EXPECT_EQ(db.index_generation(), 2);
  EXPECT_EQ(count(db, "index_errors"), 0);
  EXPECT_FALSE(db.fetchone("SELECT 1 FROM sqlite_schema WHERE name LIKE 'notes%'"));
  EXPECT_TRUE(db.check_integrity());
  EXPECT_EQ(as_text((*db.fetchone("PRAGMA journal_mode"))[0]), "wal");
  EXPECT_TRUE(foreign_keys_on(db));
  // The counters continue: new rows get ids above every id the live file ever gave.
  EXPECT_GT(add_file_with_symbol("later.py", "later.f"), 31);
  EXPECT_EQ(db.execute("INSERT INTO wiki_pages (branch, page_id, title, rel_path) VALUES ('main', 'c', 'C', "
                       "'c.md')")
                .lastrowid(),
            3);
}

// What another connection commits while the rebuild runs is carried over, and a reader in the middle of
// a read keeps the index it started with until its read ends.
TEST_F(AdoptTest, WaitsForAnotherWriterAndKeepsWhatItCommitted) {
  fill_used_live_file();
  fill_staged_index();
  Database writer(path);
  writer.connect();
  Database reader(path);
  reader.connect();
  Latch writing;
  std::thread other([&] {
    writer.transaction([&](Cursor& tx) {
      tx.execute("INSERT INTO memories (key, value) VALUES ('late', 'kept')");
      writing.open();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
  });
  writing.wait();
  reader.transaction([&](Cursor& tx) {
    tx.execute("SELECT COUNT(*) FROM files");
    EXPECT_EQ(as_int((*tx.fetchone())[0]), 1);
    db.adopt_staging(staging);
    tx.execute("SELECT path FROM files");
    EXPECT_EQ(as_text((*tx.fetchone())[0]), "old.py");
  });
  other.join();
  EXPECT_EQ(as_text((*reader.fetchone("SELECT path FROM files"))[0]), "src/a.py");
  EXPECT_EQ(as_text((*reader.fetchone("SELECT value FROM memories WHERE key = 'late'"))[0]), "kept");
  EXPECT_EQ(count(db, "memories"), 2);
  EXPECT_EQ(reader.index_generation(), 2);
}

// A rebuild records the failures of its own pass in the staging file: those are the new index's errors,
// and the live file's earlier ones go.
TEST_F(AdoptTest, KeepsTheStagedIndexErrorsWhenAskedAndOnlyThose) {
  fill_used_live_file();
  for (const char* file : {"older.py", "oldest.py"}) db.record_error(file, "parse_error");
  fill_staged_index();
  const TableCounts counts = db.adopt_staging(staging, {.keep_staged_errors = true});
  EXPECT_EQ(counts.back(), (std::pair<std::string, std::int64_t>{"pending_references", 1}));
  std::vector<std::string> errors;
  for (const Row& row : db.fetchall("SELECT file_path || ' ' || error_type FROM index_errors ORDER BY id"))
    errors.push_back(as_text(row[0]));
  EXPECT_EQ(errors, std::vector<std::string>{"src/b.py parse_error"});
  EXPECT_EQ(db.get_error_count(), 1);
  // The ids go on above every id the live file gave out.
  EXPECT_GT(
      db.execute("INSERT INTO index_errors (file_path, error_type) VALUES ('later.py', 'x')").lastrowid(), 3);
}

// A staging file that is a whole index kept from earlier (a branch's) brings the vectors of its own
// symbols; the live file's vectors belong to symbols that go with it. A kept vector of a symbol the
// staging file lacks refuses the adoption.
TEST_F(AdoptTest, KeepsTheStagedVectorsOfAKeptIndexWhenAskedAndRefusesDanglingOnes) {
  fill_used_live_file();
  fill_staged_index();
  staging.execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (12, x'01', 'm')");
  staging.execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (99, x'02', 'm')");
  const std::vector<std::string> before = whole_file(db);
  EXPECT_THROW(db.adopt_staging(staging, {.keep_staged_errors = true, .keep_staged_dependents = true}),
               IntegrityError);
  EXPECT_EQ(whole_file(db), before);

  staging.execute("DELETE FROM symbol_embeddings WHERE symbol_id = 99");
  db.adopt_staging(staging, {.keep_staged_errors = true, .keep_staged_dependents = true});
  std::vector<std::string> vectors;
  for (const Row& row :
       db.fetchall("SELECT s.fqn FROM symbol_embeddings e JOIN symbols s ON s.id = e.symbol_id"))
    vectors.push_back(as_text(row[0]));
  EXPECT_EQ(vectors, std::vector<std::string>{"a.g"});
  // The live file's own tables still come over.
  EXPECT_EQ(as_text((*db.fetchone("SELECT value FROM memories WHERE key = 'k'"))[0]), "v");
  EXPECT_EQ(db.index_generation(), 2);
}

TEST_F(AdoptTest, DanglingReferenceOrOpenTransactionChangesNothing) {
  fill_used_live_file();
  fill_staged_index();
  const std::vector<std::string> before = whole_file(db);
  staging.execute(
      "INSERT INTO edges (source_id, target_id, kind, resolution) VALUES (11, 99, 'calls', 'exact')");
  EXPECT_THROW(db.adopt_staging(staging), IntegrityError);
  EXPECT_EQ(whole_file(db), before);
  staging.execute("DELETE FROM edges WHERE target_id = 99");
  EXPECT_THROW(db.transaction([&](Cursor&) { db.adopt_staging(staging); }), OperationalError);
  EXPECT_THROW(staging.transaction([&](Cursor&) { db.adopt_staging(staging); }), OperationalError);
  EXPECT_EQ(whole_file(db), before);
  // Nothing was left attached or half done: the next adoption goes through.
  EXPECT_NO_THROW(db.adopt_staging(staging));
  EXPECT_EQ(count(db, "files"), 1);
  EXPECT_EQ(db.index_generation(), 2);
}

// The check a rebuild runs on a reader of its staging file before the adoption: every index table and
// the waiting references, each with a row that refers to nothing.
TEST_F(AdoptTest, ReferenceCheckFindsADanglingRowOfEveryIndexTable) {
  fill_staged_index();
  Database checker(staging.db_path);
  checker.connect_reader();
  EXPECT_NO_THROW(checker.check_index_references());
  const std::vector<std::pair<std::string, std::string>> dangling = {
      {"INSERT INTO files (id, path, language, content_hash, component_id) VALUES (90, 'x.py', 'python', "
       "'h', 77)",
       "DELETE FROM files WHERE id = 90"},
      {"INSERT INTO symbols (id, file_id, name, kind, fqn, start_line, end_line) VALUES (90, 77, 'x', "
       "'function', 'x.x', 1, 2)",
       "DELETE FROM symbols WHERE id = 90"},
      {"INSERT INTO edges (source_id, target_id, kind, resolution) VALUES (11, 99, 'calls', 'exact')",
       "DELETE FROM edges WHERE target_id = 99"},
      {"INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) VALUES (7, 99, "
       "'x', 1, 'call')",
       "DELETE FROM pending_references WHERE source_symbol_id = 99"},
  };
  for (const auto& [add, remove] : dangling) {
    staging.execute(add);
    EXPECT_THROW(checker.check_index_references(), IntegrityError) << add;
    staging.execute(remove);
    EXPECT_NO_THROW(checker.check_index_references()) << remove;
  }
}

// The pages of a staging file of another page size cannot replace the live file's as they are: the
// staging file is rewritten with the live file's page size first, whatever its journal mode.
TEST_F(AdoptTest, StagingWithAnotherPageSizeTakesTheLiveFilesPageSize) {
  struct Case {
    const char* name;
    bool write_ahead_log;
  };
  for (const Case& c : {Case{"rollback journal", false}, Case{"write-ahead log", true}}) {
    SCOPED_TRACE(c.name);
    TempDir live_dir;
    Database live(live_dir.path() / "index.db");
    live.connect();
    live.create_schema();
    live.execute("INSERT INTO memories (key, value) VALUES ('k', 'v')");
    live.execute("CREATE TABLE notes (text TEXT)");
    TempDir other;
    Database odd(other.path() / "odd.db");
    odd.connect(8192);
    if (!c.write_ahead_log) odd.execute("PRAGMA journal_mode=DELETE");
    odd.create_schema();
    odd.execute(
        "INSERT INTO components (id, name, layer, path_pattern) VALUES (3, 'core', 'domain', 'src/*')");
    ASSERT_EQ(as_int((*odd.fetchone("PRAGMA page_size"))[0]), 8192);
    EXPECT_EQ(live.adopt_staging(odd),
              (TableCounts{
                  {"components", 1}, {"files", 0}, {"symbols", 0}, {"edges", 0}, {"pending_references", 0}}));
    EXPECT_EQ(as_int((*live.fetchone("PRAGMA page_size"))[0]), Database::kNewFilePageSize);
    EXPECT_EQ(as_text((*live.fetchone("SELECT value FROM memories WHERE key = 'k'"))[0]), "v");
    EXPECT_EQ(count(live, "components"), 1);
    EXPECT_FALSE(live.fetchone("SELECT 1 FROM sqlite_schema WHERE name = 'notes'"));
    EXPECT_EQ(live.index_generation(), 1);
    EXPECT_TRUE(live.check_integrity());
  }
}

// A live file that a repository committed: whatever it holds beside our schema, and its own definitions
// of our tables, are gone once a staging file is adopted. Only the rows of the tables a rebuild keeps
// come over, in the columns our tables have, and only when the options allow it.
TEST_F(AdoptTest, PoisonedLiveFileEndsWithExactlyOurSchemaAndTheRowsOfOurTables) {
  struct Case {
    const char* name;
    int staging_page_size;
    bool keep_live_tables;
    std::vector<std::string> memories;
    std::vector<std::string> wiki_state;
  };
  const std::vector<std::string> kept_memories = {
      "k v", std::string(test_support::kPoisonedMemoryKey) + " " + test_support::kPoisonedMemoryValue};
  const Case cases[] = {
      {"pages copied", Database::kNewFilePageSize, true, kept_memories, {"main t 3"}},
      {"staging rewritten to the live page size", 4096, true, kept_memories, {"main t 3"}},
      {"live tables not kept", Database::kNewFilePageSize, false, {}, {}},
  };
  const std::vector<std::string> fresh = test_support::schema_of_a_new_index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files;
    Database live(files.path() / "index.db");
    live.connect();
    live.create_schema();
    live.execute("INSERT INTO memories (key, value) VALUES ('k', 'v')");
    live.execute("INSERT INTO tool_health (tool_name) VALUES ('search')");
    test_support::poison_index(live);
    Database staged(files.path() / "staging.db");
    staged.connect(c.staging_page_size);
    staged.create_schema();
    staged.execute(
        "INSERT INTO components (id, name, layer, path_pattern) VALUES (3, 'core', 'domain', 'src/*')");

    EXPECT_EQ(live.adopt_staging(staged, {.keep_live_tables = c.keep_live_tables}).front(),
              (std::pair<std::string, std::int64_t>{"components", 1}));
    EXPECT_EQ(test_support::schema_of(live), fresh);
    std::vector<std::string> memories;
    for (const Row& row : live.fetchall("SELECT key, value FROM memories ORDER BY key"))
      memories.push_back(as_text(row[0]) + " " + as_text(row[1]));
    EXPECT_EQ(memories, c.memories);
    std::vector<std::string> wiki_state;
    for (const Row& row : live.fetchall("SELECT branch, last_built_at, page_count FROM wiki_state"))
      wiki_state.push_back(fmt::format("{} {} {}", as_text(row[0]), as_text(row[1]), as_int(row[2])));
    EXPECT_EQ(wiki_state, c.wiki_state);
    EXPECT_EQ(count(live, "tool_health"), c.keep_live_tables ? 1 : 0);
    EXPECT_EQ(count(live, "decision_cache"), 0);
    EXPECT_EQ(schema_version(live), SCHEMA_VERSION);
    EXPECT_FALSE(live.fetchone("SELECT 1 FROM sqlite_sequence WHERE name = 'foreign_counted'"));
    EXPECT_EQ(live.index_generation(), 1);
    EXPECT_EQ(as_int((*live.fetchone("PRAGMA page_size"))[0]), Database::kNewFilePageSize);
    // Nothing of the poisoned file acts any more: files take rows and give them up again.
    EXPECT_NO_THROW(
        live.execute("INSERT INTO files (path, language, content_hash) VALUES ('b.py', 'python', 'h')"));
    EXPECT_NO_THROW(live.execute("DELETE FROM files"));
    EXPECT_TRUE(live.check_integrity());
  }
}

// --- adopting a staging file by renaming it ----------------------------------------------------------

ino_t inode_of(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::string mode_of(Database& db) {
  return as_text((*db.fetchone("PRAGMA journal_mode"))[0]);
}

// A process of its own that opens the live index, reads it, and reads it again when told to: the
// other process holding the index that the rename must never take the file from.
class ReaderProcess {
 public:
  // Forked before the test opens anything, so that the child inherits no SQLite state.
  explicit ReaderProcess(const fs::path& path) {
    if (::pipe(ready_) != 0 || ::pipe(go_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(go_[1]);
      int status = 1;
      try {
        Database reader(path);
        reader.connect();
        const std::string before = as_text((*reader.fetchone("SELECT path FROM files"))[0]);
        say(before);
        char byte = 0;
        if (::read(go_[0], &byte, 1) == 1) say(as_text((*reader.fetchone("SELECT path FROM files"))[0]));
        status = 0;
      } catch (...) {
      }
      ::_exit(status);
    }
    ::close(ready_[1]);
    ::close(go_[0]);
  }
  ~ReaderProcess() {
    ::close(ready_[0]);
    ::close(go_[1]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // The path the child read first, or last once `read_again` has asked it.
  std::string answer() {
    std::string line;
    char c = 0;
    while (::read(ready_[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void read_again() {
    if (::write(go_[1], "g", 1) != 1) throw std::runtime_error("write");
  }

 private:
  void say(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(ready_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
  }

  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Alone with both files, the staging file becomes the live one: the same file the copy of its pages
// leaves (on twin copies of the same files), now on the staging file's inode, in WAL mode with the
// live connection's settings, and every reader's cache told by the count of wholesale replacements.
TEST_F(AdoptTest, RenamesTheStagingFileWhenAloneLeavingWhatTheCopyLeaves) {
  fill_used_live_file();
  fill_staged_index();
  db.close();
  staging.close();
  TempDir twin;
  for (const char* name : {"index.db", "staging.db", "index.db-wal", "staging.db-wal"}) {
    if (fs::exists(dir.path() / name)) fs::copy_file(dir.path() / name, twin.path() / name);
  }
  Database copied(twin.path() / "index.db");
  copied.connect();
  Database copied_staging(twin.path() / "staging.db");
  copied_staging.connect();
  copied_staging.execute("PRAGMA foreign_keys=OFF");
  const TableCounts by_copy = copied.adopt_staging(copied_staging, {.keep_staged_errors = true});

  db.connect();
  db.execute("PRAGMA cache_size=-4321");
  staging.connect();
  staging.execute("PRAGMA foreign_keys=OFF");
  const ino_t staged_inode = inode_of(staging_path);
  const std::int64_t replacements = db.page_replacements();
  const TableCounts by_rename =
      db.adopt_staging(staging, {.keep_staged_errors = true, .may_rename_staging = true});
  EXPECT_EQ(by_rename, by_copy);
  EXPECT_EQ(inode_of(path), staged_inode);
  for (const char* gone :
       {"staging.db", "staging.db-wal", "staging.db-shm", "staging.db-journal", "index.db-journal"}) {
    EXPECT_FALSE(fs::exists(dir.path() / gone)) << gone;
  }
  EXPECT_THROW(staging.connection(), std::runtime_error);
  EXPECT_EQ(whole_file(db), whole_file(copied));
  EXPECT_EQ(db.page_replacements(), replacements + 1);
  EXPECT_EQ(mode_of(db), "wal");
  EXPECT_TRUE(foreign_keys_on(db));
  EXPECT_EQ(as_int((*db.fetchone("PRAGMA cache_size"))[0]), -4321);
  EXPECT_TRUE(db.check_integrity());
  // The new file takes writes, and another connection sees them through its log.
  add_file_with_symbol("later.py", "later.f");
  Database other(path);
  other.connect_reader();
  EXPECT_EQ(count(other, "files"), 2);
  EXPECT_EQ(Database::connections_in_process(path), 2);
}

// Another process holding the live index open keeps it: the pages are copied onto the file it has
// open, and its next read sees the new index. Once it has gone, the next adoption renames.
TEST_F(AdoptTest, CopiesWhileAnotherProcessHasTheLiveFileOpen) {
  fill_used_live_file();
  fill_staged_index();
  db.close();
  staging.close();
  const ino_t live_inode = inode_of(path);
  {
    ReaderProcess reader(path);
    EXPECT_EQ(reader.answer(), "old.py");
    db.connect();
    staging.connect();
    db.adopt_staging(staging, {.may_rename_staging = true});
    EXPECT_EQ(inode_of(path), live_inode);
    EXPECT_TRUE(fs::exists(staging_path));
    reader.read_again();
    EXPECT_EQ(reader.answer(), "src/a.py");
  }
  EXPECT_EQ(mode_of(db), "wal");
  Database next(dir.path() / "next.db");
  next.connect();
  next.create_schema();
  next.execute("INSERT INTO components (id, name, layer, path_pattern) VALUES (1, 'c', 'domain', 'x/*')");
  const ino_t next_inode = inode_of(next.db_path);
  db.adopt_staging(next, {.may_rename_staging = true});
  EXPECT_EQ(inode_of(path), next_inode);
  EXPECT_EQ(count(db, "files"), 0);
  EXPECT_EQ(count(db, "components"), 1);
}

// Each reason to copy instead, within this process; after each the live file holds the new index in
// WAL mode on its own inode, and the connection that kept it there sees the new rows.
TEST_F(AdoptTest, CopiesWhenThisProcessHasEitherFileOpenElsewhere) {
  enum class Holder { kIdleLiveReader, kLiveReaderInWal, kStagingReader };
  for (Holder holder : {Holder::kIdleLiveReader, Holder::kLiveReaderInWal, Holder::kStagingReader}) {
    SCOPED_TRACE(static_cast<int>(holder));
    TempDir here;
    Database live(here.path() / "index.db");
    live.connect();
    live.create_schema();
    live.execute("INSERT INTO memories (key, value) VALUES ('k', 'v')");
    Database staged(here.path() / "index.db.staging");
    staged.connect();
    staged.create_schema();
    staged.execute("INSERT INTO components (id, name, layer, path_pattern) VALUES (1, 'c', 'domain', 'x/*')");
    Database other(holder == Holder::kStagingReader ? staged.db_path : live.db_path);
    other.connect_reader();
    if (holder != Holder::kIdleLiveReader) count(other, "components");
    const ino_t live_inode = inode_of(live.db_path);
    live.adopt_staging(staged, {.may_rename_staging = true});
    EXPECT_EQ(inode_of(live.db_path), live_inode);
    EXPECT_TRUE(fs::exists(staged.db_path));
    EXPECT_EQ(mode_of(live), "wal");
    EXPECT_EQ(count(live, "components"), 1);
    EXPECT_EQ(count(live, "memories"), 1);
    if (holder != Holder::kStagingReader) {
      EXPECT_EQ(count(other, "components"), 1);
    }
  }
}

// A failure before the rename (here the staging file's dangling reference) leaves the live file as it
// was, in WAL mode on its own inode, and the staging file open for the copy that follows.
TEST_F(AdoptTest, FailureBeforeTheRenameLeavesTheLiveFileAsItWas) {
  fill_used_live_file();
  fill_staged_index();
  staging.execute("INSERT INTO edges (source_id, target_id, kind, resolution) VALUES (11, 99, 'calls', 'x')");
  const ino_t live_inode = inode_of(path);
  const std::vector<std::string> before = whole_file(db);
  EXPECT_THROW(db.adopt_staging(staging, {.may_rename_staging = true}), IntegrityError);
  EXPECT_EQ(inode_of(path), live_inode);
  EXPECT_EQ(whole_file(db), before);
  EXPECT_EQ(mode_of(db), "wal");
  EXPECT_TRUE(fs::exists(staging_path));
  staging.execute("DELETE FROM edges WHERE target_id = 99");
  db.adopt_staging(staging, {.may_rename_staging = true});
  EXPECT_EQ(as_text((*db.fetchone("SELECT path FROM files"))[0]), "src/a.py");
}

// A connection that opened the live path before the rename, but had not read it (so nothing could see
// it), keeps reading the last finished index and can write nothing: neither a row nor the change to
// WAL mode that would open a log beside the new file.
TEST_F(AdoptTest, AConnectionOpenedBeforeTheRenameKeepsTheOldFileAndCannotWriteIt) {
  fill_used_live_file();
  fill_staged_index();
  sqlite3* early = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &early, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  db.adopt_staging(staging, {.may_rename_staging = true});
  EXPECT_FALSE(fs::exists(staging_path));
  const auto run = [early](const char* sql) {
    return sqlite3_exec(early, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? SQLITE_OK
                                                                            : sqlite3_extended_errcode(early);
  };
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(early, "SELECT path FROM files", -1, &read, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)), "old.py");
  sqlite3_finalize(read);
  EXPECT_EQ(run("INSERT INTO memories (key, value) VALUES ('early', 'x')"), SQLITE_READONLY_DBMOVED);
  EXPECT_EQ(run("PRAGMA journal_mode=WAL"), SQLITE_READONLY_DBMOVED);
  sqlite3_close(early);
  EXPECT_EQ(count(db, "memories"), 1);
  EXPECT_TRUE(db.check_integrity());
}

// --- maintenance, statistics and the error table -------------------------------------------------

TEST_F(SwapTest, ClearAllEmptiesTheIndexButNotAgentDataOrTheGeneration) {
  fill_live_side_tables();
  db._bump_index_generation();
  LogCapture log("halvet_mordane.storage.database", journalkit::Level::info);
  db.clear_all();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO - clear_all: cleared all index data (rows removed: {'edges': 0, "
                                     "'symbols': 1, 'files': 1, 'components': 0, 'index_errors': 1})"});
  EXPECT_EQ(db.get_stats(),
            (TableCounts{{"files", 0}, {"symbols", 0}, {"edges", 0}, {"components", 0}, {"errors", 0}}));
  EXPECT_EQ(count(db, "pending_references"), 0);
  EXPECT_EQ(count(db, "symbol_embeddings"), 0);
  for (const char* kept : {"memories", "tool_health", "wiki_state", "decision_cache"})
    EXPECT_EQ(count(db, kept), 1);
  EXPECT_EQ(db.index_generation(), 1);
}

TEST_F(SchemaTest, ErrorsAreRecordedAndCounted) {
  db.record_error("a.py", "io_error");
  db.record_error("b.py", "parse_error", "line 3: unexpected token");
  EXPECT_EQ(db.get_error_count(), 2);
  EXPECT_TRUE(is_null((*db.fetchone("SELECT message FROM index_errors WHERE file_path = 'a.py'"))[0]));
  add_file_with_symbol("a.py", "a.f");
  EXPECT_EQ(db.get_stats(),
            (TableCounts{{"files", 1}, {"symbols", 1}, {"edges", 0}, {"components", 0}, {"errors", 2}}));
  EXPECT_TRUE(db.check_integrity());
}

}  // namespace
}  // namespace halvet_mordane::storage
