// Whole-index operations: the staging swap, clearing, the integrity check, statistics and the
// indexing error table.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/database/internal.h"
#include "halvet_mordane/utils/atomic_file.h"

namespace halvet_mordane::storage {

namespace {

using database_internal::logger;

// Parents before children: every inserted row finds the rows it refers to.
constexpr std::array<std::string_view, 4> kIndexTables = {"components", "files", "symbols", "edges"};
// Children before parents: `files` refers to `components` without a cascade, so components go last
// of the index tables. With foreign keys enforced the cascades also empty pending_references and
// symbol_embeddings; a swap that runs without enforcement empties such tables itself.
constexpr std::array<std::string_view, 5> kClearedTables = {"edges", "symbols", "files", "components",
                                                            "index_errors"};
constexpr std::string_view kPendingReferences = "pending_references";
constexpr std::string_view kIndexErrors = "index_errors";

std::string render_counts(const TableCounts& counts) {
  std::string text = "{";
  for (const auto& [table, count] : counts) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("'{}': {}", table, count);
  }
  return text + "}";
}

std::int64_t first_count(Cursor& cursor) {
  std::optional<Row> row = cursor.fetchone();
  return row ? as_int((*row)[0]) : 0;
}

void delete_index_rows(Cursor& cursor) {
  for (std::string_view table : kClearedTables) cursor.execute("DELETE FROM " + std::string(table));
}

bool same_table(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string quoted_name(std::string_view name) {
  std::string text = "\"";
  for (char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
  return text + "\"";
}

// --- the copy of one table -----------------------------------------------------------------------

struct TableCopy {
  std::string table;
  std::string statement;
};

std::vector<std::string> column_names(Cursor& cursor, std::string_view schema, const std::string& table) {
  std::vector<std::string> names;
  for (const Row& row :
       cursor.execute("SELECT name FROM pragma_table_info(?, ?)", {table, std::string(schema)}).fetchall()) {
    names.push_back(as_text(row[0]));
  }
  return names;
}

// Columns are matched by name: the live table's own columns are named on both sides, so that a staging
// table declared in another order (a live file migrated by ALTER TABLE has its added columns last), or
// with extra columns, still copies right. Only when both tables have the same columns in the same order
// does the copy take the plain "SELECT *" form, which SQLite can run as a transfer of whole records and
// index entries into the emptied table instead of inserting row by row. The names come out of the
// files, so each is quoted.
TableCopy plan_copy(Cursor& cursor, std::string_view table) {
  const std::string name(table);
  const std::vector<std::string> live = column_names(cursor, "main", name);
  const std::vector<std::string> staged = column_names(cursor, "stg", name);
  if (!live.empty() && live == staged) {
    return {name, fmt::format("INSERT INTO main.{0} SELECT * FROM stg.{0}", quoted_name(name))};
  }
  std::string columns;
  for (const std::string& column : live) columns += (columns.empty() ? "" : ", ") + quoted_name(column);
  return {name,
          fmt::format("INSERT INTO main.{0} ({1}) SELECT {1} FROM stg.{0}", quoted_name(name), columns)};
}

// --- what the cascades would have removed --------------------------------------------------------

struct ForeignKeyLink {
  std::string child;
  std::string parent;
  // ON DELETE CASCADE over key columns that are all NOT NULL: deleting every parent row removes every
  // child row that refers to one, which is what emptying the child table does.
  bool empties_child;
};

// One row per key column; a key empties its child only when every one of its columns does. A column
// never holds NULL when it is declared NOT NULL or is the table's INTEGER PRIMARY KEY, the rowid itself
// (a primary key that is not the rowid comes with an index of origin 'pk', and may hold NULL).
constexpr std::string_view kForeignKeyLinksSql = R"(
SELECT m.name, f.id, f."table", f.on_delete = 'CASCADE' AND EXISTS (
    SELECT 1 FROM pragma_table_info(m.name, 'main') AS c
    WHERE c.name = f."from" COLLATE NOCASE AND (c."notnull" OR (c.pk AND NOT EXISTS (
        SELECT 1 FROM pragma_index_list(m.name, 'main') AS i WHERE i.origin = 'pk'))))
FROM main.sqlite_schema AS m, pragma_foreign_key_list(m.name, 'main') AS f
WHERE m.type = 'table'
ORDER BY m.name, f.id, f.seq)";

std::vector<ForeignKeyLink> foreign_key_links(Cursor& cursor) {
  std::vector<Row> rows = cursor.execute(kForeignKeyLinksSql).fetchall();
  std::vector<ForeignKeyLink> links;
  std::optional<std::pair<std::string, std::int64_t>> key;
  for (const Row& row : rows) {
    std::pair<std::string, std::int64_t> this_key{as_text(row[0]), as_int(row[1])};
    bool empties = !is_null(row[3]) && as_int(row[3]) == 1;
    if (key == this_key) {
      links.back().empties_child = links.back().empties_child && empties;
      continue;
    }
    key = this_key;
    links.push_back({as_text(row[0]), as_text(row[2]), empties});
  }
  return links;
}

// The tables, outside the cleared ones, that the cascades of the cleared tables would empty, children
// before their parents; nothing when some table refers to a removed one in a way that emptying it would
// not reproduce (another ON DELETE action, a key column that may hold NULL and so keeps its row). The
// live schema is read rather than a list kept here, so that a table added later is not missed.
std::optional<std::vector<std::string>> cascade_emptied_tables(Cursor& cursor) {
  const std::vector<ForeignKeyLink> links = foreign_key_links(cursor);
  std::vector<std::string> removed(kClearedTables.begin(), kClearedTables.end());
  auto is_removed = [&](const std::string& table) {
    return std::ranges::any_of(removed, [&](const std::string& other) { return same_table(table, other); });
  };
  std::vector<std::string> emptied;
  for (bool grew = true; grew;) {
    grew = false;
    for (const ForeignKeyLink& link : links) {
      if (!link.empties_child || !is_removed(link.parent) || is_removed(link.child)) continue;
      removed.push_back(link.child);
      emptied.insert(emptied.begin(), link.child);
      grew = true;
    }
  }
  for (const ForeignKeyLink& link : links) {
    bool cleared =
        std::ranges::any_of(kClearedTables, [&](std::string_view t) { return same_table(link.child, t); });
    if (is_removed(link.parent) && !cleared && !link.empties_child) return std::nullopt;
  }
  return emptied;
}

// --- connection settings for the swap -----------------------------------------------------------

// The page cache of the live connection while a swap runs: large enough that the pages of a typical
// index stay in memory until the commit writes them once, instead of spilling to the log and being read
// back. The previous size comes back right after.
constexpr std::int64_t kSwapCacheKiB = 64 * 1024;

}  // namespace

PragmaOverride::PragmaOverride(Database& db, std::string_view pragma, std::int64_t value)
    : db_(db), pragma_(pragma) {
  std::optional<Row> row = db_.fetchone("PRAGMA " + pragma_);
  previous_ = row ? as_int((*row)[0]) : value;
  if (previous_ != value) {
    apply(value);
    changed_ = true;
  }
}

PragmaOverride::~PragmaOverride() {
  if (!changed_) return;
  try {
    apply(previous_);
  } catch (const std::exception& error) {
    logger().warning("could not restore PRAGMA %s: %s", pragma_, error.what());
  }
}

void PragmaOverride::apply(std::int64_t value) {
  db_.execute(fmt::format("PRAGMA {}={}", pragma_, value));
}

namespace {

// Nothing checked the copied rows against the rows they refer to while enforcement was off: a staging
// file with a dangling reference fails the swap as an enforced insert would have.
void check_references(Cursor& cursor, const std::vector<TableCopy>& copies) {
  for (const TableCopy& copy : copies) {
    cursor.execute("SELECT 1 FROM pragma_foreign_key_check(?, 'main') LIMIT 1", {copy.table});
    if (cursor.fetchone())
      throw IntegrityError(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed");
  }
}

}  // namespace

// Both the deletes and the copies run with foreign keys off when the schema allows it: emptying whole
// tables then takes SQLite's truncation instead of a cascade per row, and a copy into an emptied table of
// the same shape moves records and index entries in order. What the cascades would have removed is
// emptied explicitly, and the copied references are checked before the commit. A schema whose
// references cannot be reproduced that way keeps enforcement on and lets the cascades do it.
TableCounts Database::swap_index_from(const std::filesystem::path& staging_path, const SwapOptions& options) {
  if (!std::filesystem::exists(staging_path)) {
    throw utils::OSError::with_text(ENOENT, "Staging database not found: " + staging_path.string(),
                                    staging_path.string());
  }
  TableCounts inserted;
  {
    std::lock_guard lock(lock_);
    // Joined to an open transaction the swap would not commit on its own, and its caller removes the
    // staging file right after it returns. Newer engines accept ATTACH inside a transaction, so refuse
    // it here as older ones did.
    if (!sqlite3_get_autocommit(connection())) {
      throw OperationalError(SQLITE_ERROR, "cannot ATTACH database within transaction");
    }
    execute("ATTACH DATABASE ? AS stg", {staging_path.string()});
    try {
      Cursor reader = cursor();
      std::vector<TableCopy> copies;
      for (std::string_view table : kIndexTables) copies.push_back(plan_copy(reader, table));
      if (options.with_pending_references) copies.push_back(plan_copy(reader, kPendingReferences));
      const std::optional<std::vector<std::string>> emptied = cascade_emptied_tables(reader);
      PragmaOverride enforcement(*this, "foreign_keys", emptied ? 0 : 1);
      PragmaOverride cache(*this, "cache_size", -kSwapCacheKiB);
      transaction([&](Cursor& tx) {
        if (emptied) {
          for (const std::string& table : *emptied) tx.execute("DELETE FROM " + quoted_name(table));
        }
        delete_index_rows(tx);
        for (const TableCopy& copy : copies) {
          tx.execute(copy.statement);
          inserted.emplace_back(copy.table, std::max<std::int64_t>(tx.rowcount(), 0));
        }
        if (emptied) check_references(tx, copies);
        _bump_index_generation(&tx);
      });
    } catch (...) {
      detach_staging();
      throw;
    }
    detach_staging();
  }
  logger().info("swap_index_from: replaced live index from %s (rows inserted: %s)", staging_path.string(),
                render_counts(inserted));
  return inserted;
}

namespace {

// --- adopting a staging file's pages ----------------------------------------------------------------
//
// The live file sits in the repository, and a repository may come with one that anybody committed.
// The staging file was made by this program's own statements, and once its pages have replaced every
// page of the live file nothing of the live file's schema is left: neither objects of its own (tables,
// views, triggers, indexes) nor its own definitions of our tables. What is taken from the live file
// is rows only, of the tables the staging file keeps, in the columns the staging tables have, read from
// tables of plain rows; nothing read out of it is ever run. That is why the adoption never falls back
// to swapping rows into the live file, which would keep the live file's schema: a staging file whose
// pages do not fit the live file is rewritten until they do.

// The record of the schema's version describes the tables, and those are the staging file's.
constexpr std::string_view kSchemaRecord = "schema_info";

std::int64_t pragma_value(Database& db, const std::string& pragma) {
  std::optional<Row> row = db.fetchone("PRAGMA " + pragma);
  return row ? as_int((*row)[0]) : 0;
}

bool is_index_table(std::string_view table) {
  return same_table(table, kPendingReferences) ||
         std::ranges::any_of(kIndexTables, [&](std::string_view t) { return same_table(table, t); });
}

// What the swap leaves empty: the cleared tables it does not copy, and what their cascades empty.
bool is_emptied_table(std::string_view table, const std::vector<std::string>& cascade_emptied) {
  return std::ranges::any_of(kClearedTables, [&](std::string_view t) { return same_table(table, t); }) ||
         std::ranges::any_of(cascade_emptied, [&](const std::string& t) { return same_table(table, t); });
}

// The copy of the pages cannot change the page size of a file in WAL mode, which the live file is; a
// staging file of another page size is rewritten with the live file's, which VACUUM does only outside
// WAL mode. The staging file is thrown away afterwards, so its journal mode does not matter.
void match_page_size(Database& staging, std::int64_t page_size) {
  if (pragma_value(staging, "page_size") == page_size) return;
  const std::optional<Row> mode = staging.fetchone("PRAGMA journal_mode");
  if (mode && as_text((*mode)[0]) == "wal") staging.execute("PRAGMA journal_mode=DELETE");
  // The pragma takes no bound parameter; the size is a number read from the live file's header.
  staging.execute(fmt::format("PRAGMA page_size={}", page_size));
  staging.execute("VACUUM");
  if (pragma_value(staging, "page_size") != page_size) {
    throw OperationalError(SQLITE_ERROR,
                           fmt::format("the staging file's pages cannot be made {} bytes long", page_size));
  }
}

// Raises when a row of the index tables or a waiting reference of the main database refers to a row
// that is not there.
void check_staged_references(Cursor& cursor) {
  std::vector<std::string_view> staged_tables(kIndexTables.begin(), kIndexTables.end());
  staged_tables.push_back(kPendingReferences);
  for (std::string_view table : staged_tables) {
    if (cursor.execute("SELECT 1 FROM pragma_foreign_key_check(?, 'main') LIMIT 1", {std::string(table)})
            .fetchone())
      throw IntegrityError(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed");
  }
}

// The staging connection's copy of its pages into the live file. Finished on every exit: a copy that
// did not complete rolls its transaction on the live file back.
class PageCopy {
 public:
  PageCopy(sqlite3* live, sqlite3* staging)
      : live_(live), copy_(sqlite3_backup_init(live, "main", staging, "main")) {
    if (!copy_) raise_connection_error(live);
  }
  ~PageCopy() {
    if (copy_) sqlite3_backup_finish(copy_);
  }
  PageCopy(const PageCopy&) = delete;
  PageCopy& operator=(const PageCopy&) = delete;

  // Takes the live file's write lock without copying anything yet, waiting for another writer as
  // long as the live connection's busy timeout allows.
  void lock() { step(0, SQLITE_OK); }
  void copy_everything() { step(-1, SQLITE_DONE); }

 private:
  void step(int pages, int expected) {
    const int rc = sqlite3_backup_step(copy_, pages);
    if (rc == expected) return;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) throw OperationalError(rc, "database is locked");
    // The copy's own failure is set on the live connection once it is finished.
    sqlite3_backup_finish(copy_);
    copy_ = nullptr;
    if (sqlite3_errcode(live_) != SQLITE_OK) raise_connection_error(live_);
    throw OperationalError(rc, sqlite3_errstr(rc));
  }

  sqlite3* live_;
  sqlite3_backup* copy_;
};

// Whether the attached live file holds `table` as a table of rows: a view or a virtual table of that
// name would run the file's own SQL or a module when read.
bool live_holds_rows_of(Cursor& tx, const std::string& table) {
  return tx.execute("SELECT 1 FROM pragma_table_list(?) WHERE schema = 'live' AND type = 'table'", {table})
      .fetchone()
      .has_value();
}

// The live rows of a table the staging file keeps, in the columns both tables have. A row the staging
// table cannot hold (a NULL where it allows none, a key given twice) is left behind rather than failing
// the rebuild.
void carry_live_rows(Cursor& tx, const std::string& table) {
  if (!live_holds_rows_of(tx, table)) return;
  std::string columns;
  for (const Row& row : tx.execute("SELECT s.name FROM pragma_table_info(?1, 'main') AS s WHERE EXISTS ("
                                   "SELECT 1 FROM pragma_table_info(?1, 'live') AS l WHERE l.name = s.name "
                                   "COLLATE NOCASE) ORDER BY s.cid",
                                   {table})
                            .fetchall()) {
    columns += (columns.empty() ? "" : ", ") + quoted_name(as_text(row[0]));
  }
  if (columns.empty()) return;
  tx.execute(fmt::format("INSERT OR IGNORE INTO main.{0} ({1}) SELECT {1} FROM live.{0}", quoted_name(table),
                         columns));
}

// The AUTOINCREMENT counter of `table`: the live file's, so that an id once given out is not given
// again; with `or_staged`, the higher of both, as rows copied into the live table would have raised
// its counter.
void carry_counter(Cursor& tx, const std::string& table, bool or_staged) {
  constexpr std::string_view kLive =
      "SELECT max(CAST(seq AS INTEGER)) FROM live.sqlite_sequence WHERE name = ?1 COLLATE NOCASE";
  constexpr std::string_view kLiveOrStaged =
      "SELECT max(seq) FROM (SELECT CAST(seq AS INTEGER) AS seq FROM live.sqlite_sequence WHERE name = ?1 "
      "COLLATE NOCASE UNION ALL SELECT seq FROM main.sqlite_sequence WHERE name = ?1)";
  const Value seq = (*tx.execute(or_staged ? kLiveOrStaged : kLive, {table}).fetchone())[0];
  tx.execute("DELETE FROM main.sqlite_sequence WHERE name = ?", {table});
  if (!is_null(seq)) tx.execute("INSERT INTO main.sqlite_sequence (name, seq) VALUES (?, ?)", {table, seq});
}

// Inside the staging file's transaction, with the live file attached as "live" and its write lock
// held: the tables the swap empties are emptied (but for the staged index errors when the options
// keep them); unless the options say otherwise, the other tables of the staging file outside the
// index get the live file's rows, and the counters and header values the swap keeps are carried over.
// The generation is raised by one in every case.
void carry_live_tables_over(Cursor& tx, const AdoptOptions& options) {
  const std::optional<std::vector<std::string>> cascade_emptied = cascade_emptied_tables(tx);
  if (!cascade_emptied) {
    throw OperationalError(SQLITE_ERROR,
                           "the staging file refers to its index tables in a way a swap would not empty");
  }
  const bool counters =
      options.keep_live_tables &&
      tx.execute("SELECT 1 FROM main.sqlite_schema WHERE name = 'sqlite_sequence'").fetchone() &&
      live_holds_rows_of(tx, "sqlite_sequence");
  const std::vector<Row> tables = tx.execute(
                                        "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND "
                                        "substr(name, 1, 7) <> 'sqlite_' ORDER BY rowid")
                                      .fetchall();
  std::vector<std::string> kept_dependents;
  for (const Row& row : tables) {
    const std::string& table = as_text(row[0]);
    if (is_index_table(table) || (options.keep_staged_errors && same_table(table, kIndexErrors))) {
      if (counters) carry_counter(tx, table, true);
      continue;
    }
    if (same_table(table, kSchemaRecord)) continue;
    const bool emptied = is_emptied_table(table, *cascade_emptied);
    if (emptied && options.keep_staged_dependents &&
        std::ranges::none_of(kClearedTables, [&](std::string_view t) { return same_table(table, t); })) {
      if (counters) carry_counter(tx, table, true);
      kept_dependents.push_back(table);
      continue;
    }
    if (emptied || options.keep_live_tables) tx.execute("DELETE FROM main." + quoted_name(table));
    if (!emptied && options.keep_live_tables) carry_live_rows(tx, table);
    if (counters) carry_counter(tx, table, false);
  }
  // Header values; the pragmas take no bound parameters, and these are numbers read from the file.
  const std::int64_t generation = first_count(tx.execute("PRAGMA live.user_version"));
  tx.execute(fmt::format("PRAGMA main.user_version = {}", generation + 1));
  // The count of index writes goes on from the live file's as a swap of the rows would raise it, so
  // that it never comes back to a value a reader of the live file has seen. A live record table of
  // another shape has no count to go on from.
  Value live_writes;
  try {
    if (live_holds_rows_of(tx, std::string(kSchemaRecord))) {
      live_writes = (*tx.execute("SELECT (SELECT CAST(value AS INTEGER) FROM live.schema_info WHERE key = "
                                 "'index_writes')")
                          .fetchone())[0];
    }
  } catch (const DatabaseError&) {
  }
  if (!is_null(live_writes)) {
    tx.execute(
        "INSERT INTO main.schema_info (key, value) VALUES ('index_writes', CAST(CASE WHEN ?1 BETWEEN 0 AND "
        "4611686018427387903 THEN ?1 + 1 ELSE 1 END AS TEXT)) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        {live_writes});
  }
  if (options.keep_live_tables) {
    const std::int64_t application = first_count(tx.execute("PRAGMA live.application_id"));
    tx.execute(fmt::format("PRAGMA main.application_id = {}", application));
  }
  // Nothing checked the staged rows against the rows they refer to.
  if (!options.references_checked) check_staged_references(tx);
  // Kept rows that refer to a symbol the staging file does not have would outlive every clean-up.
  for (const std::string& table : kept_dependents) {
    if (tx.execute("SELECT 1 FROM pragma_foreign_key_check(?, 'main') LIMIT 1", {table}).fetchone())
      throw IntegrityError(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed");
  }
}

// The rows per index table, then the waiting references.
TableCounts index_counts(Database& db) {
  TableCounts counts;
  for (std::string_view table : kIndexTables) {
    counts.emplace_back(table, db._count("SELECT COUNT(*) FROM main." + std::string(table)));
  }
  counts.emplace_back(kPendingReferences, db._count("SELECT COUNT(*) FROM main.pending_references"));
  return counts;
}

}  // namespace

void Database::check_index_references() {
  std::lock_guard lock(lock_);
  Cursor reader = cursor();
  check_staged_references(reader);
}

TableCounts Database::adopt_staging(Database& staging, const AdoptOptions& options) {
  TableCounts counts;
  std::scoped_lock both(lock_, staging.lock_);
  if (!sqlite3_get_autocommit(connection())) {
    throw OperationalError(SQLITE_ERROR, "cannot replace the index within a transaction");
  }
  if (!sqlite3_get_autocommit(staging.connection())) {
    throw OperationalError(SQLITE_ERROR, "cannot adopt a staging file within its own transaction");
  }
  match_page_size(staging, pragma_value(*this, "page_size"));
  if (options.may_rename_staging && adopt_by_rename(staging, options)) {
    counts = index_counts(*this);
    logger().info("adopt_staging: replaced live index with %s by renaming it (rows: %s)",
                  staging.db_path.string(), render_counts(counts));
    return counts;
  }
  {
    // Counted whether or not the copy completes: a failed copy may have replaced some pages.
    struct CountReplacement {
      std::atomic<std::int64_t>& count;
      ~CountReplacement() { ++count; }
    } counted{page_replacements_};
    PageCopy copy(connection(), staging.connection());
    // From here until the copy ends no other connection can write the live file, so what is carried
    // over is what the live file holds when the copy replaces it.
    copy.lock();
    carry_into(staging, options);
    copy.copy_everything();
  }
  counts = index_counts(staging);
  logger().info("adopt_staging: replaced live index with the pages of %s (rows: %s)",
                staging.db_path.string(), render_counts(counts));
  return counts;
}

void Database::carry_into(Database& staging, const AdoptOptions& options) {
  PragmaOverride enforcement(staging, "foreign_keys", 0);
  staging.execute("ATTACH DATABASE ? AS live", {db_path.string()});
  try {
    // What the carry writes into the staging file is counted once, as the live file's next index write.
    staging.write_beside_index(
        [&] { staging.transaction([&](Cursor& tx) { carry_live_tables_over(tx, options); }); });
  } catch (...) {
    try {
      staging.execute("DETACH DATABASE live");
    } catch (...) {
    }
    throw;
  }
  staging.execute("DETACH DATABASE live");
}

// --- adopting a staging file by renaming it ---------------------------------------------------------
//
// When nothing else has either file open, the staging file can take the live file's name instead of
// having its pages copied into the live file's log and checkpointed from there: the index is then
// written once. What makes that safe, step by step, each holding until the rename is done:
//  - The live file leaves WAL mode. SQLite refuses that while any other connection, in any process,
//    has the log open, and removes the -wal and -shm files when it succeeds. The process's own count
//    of connections covers those that are open but idle (they hold no lock SQLite could see).
//  - The live file's write lock is taken (BEGIN IMMEDIATE) and its mode checked again, so that no
//    opener that came in between has put it back into WAL mode, and no other writer commits before
//    the rename: the rows carried over are the last the old file holds.
//  - The staging file is put in WAL mode and closed, which leaves its header saying WAL with no log
//    beside it, so the new live file goes into WAL mode on its next open without writing a rollback
//    journal under the live name. The log's removal on close also shows that no other connection had
//    the staging file open. It is then synced, renamed over the live file and the directory synced.
// A process that opened the live path before the rename keeps the old file, which it reads as the last
// finished index: it can never share a -wal or -shm file with the new one, because the old file is in
// rollback mode, nothing could write it back into WAL mode before the rename (the write lock) nor after
// it (SQLite refuses every write, the change of mode among them, to a file whose path now names
// another file), and only a connection that reads a WAL header opens those files.
// A kill at any step leaves the live file as it was (in rollback mode until its next open puts it back
// into WAL mode) or the new file in its place; an abandoned staging file is removed by the next build.

namespace {

std::string journal_mode(Database& db) {
  const std::optional<Row> row = db.fetchone("PRAGMA journal_mode");
  return row ? as_text((*row)[0]) : std::string();
}

std::filesystem::path side_file(const std::filesystem::path& path, std::string_view suffix) {
  return std::filesystem::path(path.string().append(suffix));
}

bool has_side_file(const std::filesystem::path& path, std::string_view suffix) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(side_file(path, suffix), error));
}

}  // namespace

bool Database::adopt_by_rename(Database& staging, const AdoptOptions& options) {
  const std::filesystem::path& staged = staging.db_path;
  if (sqlite3_db_readonly(connection(), "main") != 0 || staged.parent_path() != db_path.parent_path() ||
      connections_in_process(db_path) != 1 || connections_in_process(staged) != 1) {
    return false;
  }
  // What the connection to the new file is set to, as this one is.
  const std::int64_t foreign_keys = pragma_value(*this, "foreign_keys");
  const std::int64_t synchronous = pragma_value(*this, "synchronous");
  const std::int64_t cache_size = pragma_value(*this, "cache_size");
  if (journal_mode(*this) != "wal") return false;
  bool renamed = false;
  bool staging_closed = false;
  // Undoes every step before the rename, however the path is left.
  struct Restore {
    Database& live;
    Database& staging;
    const bool& renamed;
    const bool& staging_closed;
    ~Restore() {
      if (renamed) return;
      try {
        if (!sqlite3_get_autocommit(live.connection())) live.execute("ROLLBACK");
        if (journal_mode(live) != "wal") live.execute("PRAGMA journal_mode=WAL");
        if (staging_closed) staging.open(SQLITE_OPEN_READWRITE);
      } catch (const std::exception& error) {
        logger().warning("adopt_staging: could not put %s back as it was: %s", live.db_path.string(),
                         error.what());
      }
    }
  } restore{*this, staging, renamed, staging_closed};
  // A connection of another process that holds the file is not waited for: the copy serves then. Put
  // back before the steps are undone, which may have to wait for a reader.
  PragmaOverride no_wait(*this, "busy_timeout", 0);
  const auto refused = [&](std::string_view why) {
    logger().debug("adopt_staging: %s is copied, not renamed over %s: %s", staged.string(), db_path.string(),
                   std::string(why));
    return false;
  };
  try {
    const std::optional<Row> mode = fetchone("PRAGMA journal_mode=DELETE");
    if (!mode || as_text((*mode)[0]) != "delete") return refused("the live file stays in WAL mode");
    execute("BEGIN IMMEDIATE");
  } catch (const OperationalError& error) {
    return refused(error.what());
  }
  if (journal_mode(*this) != "delete" || has_side_file(db_path, "-wal") ||
      connections_in_process(db_path) != 1)
    return refused("another connection opened the live file");
  carry_into(staging, options);
  if (!staging.fetchone("PRAGMA journal_mode=WAL") || journal_mode(staging) != "wal")
    return refused("the staging file cannot be put in WAL mode");
  staging.close();
  staging_closed = true;
  if (has_side_file(staged, "-wal") || has_side_file(staged, "-shm"))
    return refused("another connection has the staging file open");
  const auto sync_started = std::chrono::steady_clock::now();
  try {
    utils::sync_to_disk(staged);
  } catch (const utils::OSError& error) {
    return refused(error.what());
  }
  // Written without syncs while it was built, the whole file reaches the disk here.
  logger().debug(
      "adopt_staging: %s synced in %.1f ms", staged.string(),
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sync_started).count());
  if (::rename(staged.c_str(), db_path.c_str()) != 0) return refused(std::strerror(errno));
  renamed = true;
  ++page_replacements_;
  try {
    utils::sync_to_disk(db_path.parent_path().empty() ? std::filesystem::path(".") : db_path.parent_path(),
                        true);
  } catch (const utils::OSError& error) {
    logger().warning("adopt_staging: the rename of %s may not outlast a power loss: %s", staged.string(),
                     error.what());
  }
  // The old file's connection goes once the new one is open, its write lock held until then.
  open(SQLITE_OPEN_READWRITE);
  execute("PRAGMA journal_mode=WAL");
  execute(fmt::format("PRAGMA foreign_keys={}", foreign_keys));
  execute(fmt::format("PRAGMA synchronous={}", synchronous));
  execute(fmt::format("PRAGMA cache_size={}", cache_size));
  return true;
}

void Database::detach_staging() noexcept {
  // A detach that fails leaves nothing to undo: the alias goes with the connection at the latest.
  try {
    execute("DETACH DATABASE stg");
  } catch (...) {
  }
}

void Database::clear_all() {
  TableCounts removed = transaction([](Cursor& cursor) {
    TableCounts counts;
    for (std::string_view table : kClearedTables) {
      cursor.execute("SELECT COUNT(*) FROM " + std::string(table));
      counts.emplace_back(table, first_count(cursor));
    }
    delete_index_rows(cursor);
    return counts;
  });
  logger().info("clear_all: cleared all index data (rows removed: %s)", render_counts(removed));
}

bool Database::check_integrity() {
  std::optional<Row> row = fetchone("PRAGMA integrity_check");
  if (!row) return false;
  const auto* verdict = std::get_if<std::string>(&(*row)[0]);
  return verdict && *verdict == "ok";
}

TableCounts Database::get_stats() {
  return {
      {"files", _count("SELECT COUNT(*) FROM files")},
      {"symbols", _count("SELECT COUNT(*) FROM symbols")},
      {"edges", _count("SELECT COUNT(*) FROM edges")},
      {"components", _count("SELECT COUNT(*) FROM components")},
      {"errors", _count("SELECT COUNT(*) FROM index_errors")},
  };
}

void Database::record_error(std::string_view file_path, std::string_view error_type,
                            std::optional<std::string> message) {
  execute("INSERT INTO index_errors (file_path, error_type, message) VALUES (?, ?, ?)",
          {std::string(file_path), std::string(error_type), value_or_null(message)});
}

std::int64_t Database::get_error_count() {
  return _count("SELECT COUNT(*) FROM index_errors");
}

// A plain copy of a live write-ahead-logged database can miss pages or catch a checkpoint half done;
// SQLite's online backup copies a consistent snapshot.
void backup_index_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
  } from, to;
  const auto fail = [](sqlite3* db, std::string_view what) {
    throw std::runtime_error(
        fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
  };
  const auto open = [](const std::filesystem::path& path, int flags, std::string_view what) {
    try {
      return open_index_file(path, flags);
    } catch (const std::exception& error) {
      throw std::runtime_error(fmt::format("{}: {}", what, error.what()));
    }
  };
  from.db = open(source, SQLITE_OPEN_READONLY, "cannot open the source index");
  sqlite3_busy_timeout(from.db, 5000);
  to.db = open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "cannot create the copy");
  sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
  if (backup == nullptr) fail(to.db, "cannot copy the index");
  int rc = sqlite3_backup_step(backup, -1);
  for (int attempt = 0; (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < 50; ++attempt) {
    sqlite3_sleep(100);
    rc = sqlite3_backup_step(backup, -1);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    throw std::runtime_error(fmt::format("cannot copy the index: {}", sqlite3_errstr(rc)));
  }
}

}  // namespace halvet_mordane::storage
