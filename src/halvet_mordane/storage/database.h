#pragma once

// The one door to an index database file. A `Database` owns one SQLite connection that every
// thread of the process shares; its re-entrant lock runs whole statements and whole transactions
// one after another, and nested transactions join the outermost one. The values it binds and the rows
// it reads back are declared in database/values.h.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/database/values.h"
#include "halvet_mordane/utils/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halvet_mordane::storage {

// The schema version that `create_schema` and `migrate_schema` produce.
inline constexpr std::string_view SCHEMA_VERSION = "2.11.0";
// A well-formed SHA-256 text that no content hashes to: stored in `content_hash` it forces a re-parse
// while every `files` row still loads as a file record.
inline const std::string REINDEX_SENTINEL_HASH(64, '0');

// Statement groups of the derived stores and agent data, run by `create_schema` and by the migrations.
// Each always creates its tables in their current shape.
extern const std::vector<std::string_view> kAgentStoreDdl;
extern const std::vector<std::string_view> kSymbolEmbeddingsDdl;
extern const std::vector<std::string_view> kWikiDdl;
extern const std::vector<std::string_view> kDecisionDdl;

// --- errors --------------------------------------------------------------------------------------

// An error reported by the SQLite library, with its extended result code. The subclasses follow the
// library's primary codes, so that a caller can tell a missing table or a busy file (operational) from
// a violated constraint (integrity).
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};
class OperationalError : public DatabaseError {
  using DatabaseError::DatabaseError;
};
class IntegrityError : public DatabaseError {
  using DatabaseError::DatabaseError;
};

// The statement was misused by its caller: wrong number of parameters, more than one statement.
class ProgrammingError : public DatabaseError {
  using DatabaseError::DatabaseError;
};

// Raises the error family of the connection's last failure, with the library's message.
[[noreturn]] void raise_connection_error(sqlite3* handle);

// Opens the SQLite file at `path` with `flags` (SQLITE_OPEN_*) as every connection to an index file is
// opened: an index file lives in a repository, which may come from anyone. A path that goes through a
// symbolic link is refused, and the connection runs in defensive mode without trusting the file's
// schema. Returns the handle, which the caller closes; raises DatabaseError when the file cannot be
// opened that way.
sqlite3* open_index_file(const std::filesystem::path& path, int flags);
// Writes a consistent snapshot of the index file at `source` (opened as `open_index_file` opens it,
// read-only, waiting out a busy writer for a while) to `target`; std::runtime_error when it cannot.
void backup_index_file(const std::filesystem::path& source, const std::filesystem::path& target);

// What `Database::swap_index_from` carries over besides the four index tables.
struct SwapOptions {
  // Also replace the live pending references with the staging file's, in the same transaction, so
  // that a name defined after the swap still binds the references that wait for it.
  bool with_pending_references = false;
};

// What `Database::adopt_staging` may skip.
struct AdoptOptions {
  // `check_index_references` passed on the staging file after its index tables last changed, on
  // another connection while this one did other work: the adoption need not check them again.
  bool references_checked = false;
  // Carry the rows of the tables a rebuild keeps (memories, pages, decisions, tool health, ...) over
  // from the live file. Off for a live file that came from elsewhere, such as one committed to the
  // repository: then nothing of it is kept but its generation counter, raised by one.
  bool keep_live_tables = true;
  // Keep the staging file's index errors instead of emptying them: a rebuild records the failures of
  // its own pass there, and the health of the new index is theirs.
  bool keep_staged_errors = false;
  // Keep the staging file's own rows of the tables that hang off its index tables (the vectors of its
  // symbols) instead of emptying them: for a staging file that is a whole index kept from earlier,
  // whose rows belong to its own symbols.
  bool keep_staged_dependents = false;
  // The staging file may become the live file by a rename: it is thrown away after the adoption, and
  // no connection but the staging object's own opens it in any process. Taken only when, besides, no
  // other connection has the live file open, in this process or another; otherwise, or when a step
  // before the rename fails, the pages are copied as without it. After a rename the staging object is
  // closed and this one is connected to the new file.
  bool may_rename_staging = false;
};

// --- statements and transactions -----------------------------------------------------------------

class Database;
struct StatementOutcome;

// Runs statements on the database's connection. Each `execute` runs its statement to the end while the
// database's lock is held and keeps the rows, `rowcount` and `lastrowid` it produced, so that statements
// other threads run later never change what this cursor reports.
class Cursor {
 public:
  explicit Cursor(Database& db) : db_(&db) {}

  Cursor& execute(std::string_view sql, const Params& params = {});
  Cursor& executemany(std::string_view sql, const std::vector<Params>& params_list);
  // The next row of the last statement, or nothing when none is left.
  std::optional<Row> fetchone();
  // Every row of the last statement not read yet.
  std::vector<Row> fetchall();
  // Rows changed by the last INSERT, UPDATE, DELETE or REPLACE (summed over `executemany`); -1 after
  // any other statement.
  std::int64_t rowcount() const { return rowcount_; }
  // Row id of the row added by the last INSERT or REPLACE; 0 before any.
  std::int64_t lastrowid() const { return lastrowid_; }

 private:
  void take(StatementOutcome&& outcome);

  Database* db_;
  std::vector<Row> rows_;
  std::size_t next_row_ = 0;
  std::int64_t rowcount_ = -1;
  std::int64_t lastrowid_ = 0;
};

// A scoped transaction: the outermost level runs "BEGIN" on entry, "COMMIT" when the scope ends
// normally and "ROLLBACK" when it ends by an exception; a nested level joins the outermost one and
// runs none of them. The database's lock is held for the whole scope, so no other thread's statement
// can run inside it.
class Transaction {
 public:
  explicit Transaction(Database& db);
  // Commits on normal exit, and a failing "COMMIT" is raised from here after its rollback.
  ~Transaction() noexcept(false);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Cursor& cursor() { return cursor_; }

 private:
  void end_with_rollback() noexcept;

  Database& db_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool outermost_ = false;
  int uncaught_at_entry_;
  Cursor cursor_;
};

// --- the database --------------------------------------------------------------------------------

class Database {
 public:
  explicit Database(std::filesystem::path db_path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Location of the index file; other components place files beside it.
  const std::filesystem::path db_path;

  // The page size of a file `connect` creates. Larger pages than SQLite's 4 KiB halve the pages of an
  // index, and with them the per-page work of copying a rebuilt index into place and of checkpoints.
  static constexpr int kNewFilePageSize = 16384;

  // Creates the parent directories, opens the file in WAL mode with foreign keys on and registers the
  // test-path SQL function. A file with no pages yet gets pages of `page_size` bytes; an existing file
  // keeps its own. Call before sharing the object with other threads.
  void connect(int page_size = kNewFilePageSize);
  // Creates the parent directories and opens a new file whose pages are `page_size` bytes, with no
  // journal mode of its own: for a file built once (`create_bulk_build_repository`), which its builder
  // tunes before the first write. In WAL mode its schema would be written to a log, copied into the
  // file and the log removed again when the build leaves that mode.
  void connect_for_bulk_build(int page_size);
  // Opens an existing file for reading only, in whatever journal mode it has (a second connection of
  // `connect` would put it in WAL mode), and registers the test-path SQL function: a reader beside the
  // connection that writes the file.
  void connect_reader();
  // Waits for the running statement or transaction of another thread, then closes the connection.
  void close();
  // The open connection; std::runtime_error before `connect` and after `close`. It is opened without
  // the library's own locking: use it only while this object's lock is held (inside a transaction).
  sqlite3* connection() const;

  // Runs `body(Cursor&)` inside a transaction (see `Transaction`) and returns what it returns.
  template <class Body>
  decltype(auto) transaction(Body&& body) {
    Transaction scope(*this);
    return std::forward<Body>(body)(scope.cursor());
  }
  // A cursor whose statements each commit on their own (outside any transaction of this thread).
  Cursor cursor() { return Cursor(*this); }

  Cursor execute(std::string_view sql, const Params& params = {});
  Cursor executemany(std::string_view sql, const std::vector<Params>& params_list);
  // Inserts `rows` with `insert_head` ("INSERT [OR ...] INTO table (columns)"), many rows to a
  // statement: what `executemany` of the one-row insert stores (the same rows in the same order under
  // the same conflict rule; on a bad row, the rows before it stored and its error raised) at a fraction
  // of the cost, since every statement pays for opening and closing its write (and an AUTOINCREMENT
  // table's counter) once. Every row has one value per column. Returns the rows the inserts changed.
  // With `rowids`, the rowid of each row is appended to it in the order of `rows`, as a read back would
  // find them: for a rowid table whose insert stores every row it is given (one that skips a row
  // raises ProgrammingError, since which row was skipped is not known).
  std::int64_t insert_rows(std::string_view insert_head, const std::vector<Params>& rows,
                           std::vector<std::int64_t>* rowids = nullptr);
  // `insert_rows` for rows laid out one after another in `values`, `width` values to a row, read from
  // the caller's own records: a bulk load builds no `Params` (and copies no text) per row.
  std::int64_t insert_row_views(std::string_view insert_head, std::size_t width,
                                const std::vector<ValueView>& values,
                                std::vector<std::int64_t>* rowids = nullptr);
  // Runs `write` (statements of this object) with the lock held, for writes to tables that no
  // in-memory copy of the index tables reads: the tools' health records, the symbols' embeddings, the
  // documentation pages' rows, chunks and anchors. Their changes are left out of `indexed_changes` and
  // out of the file's count of index writes, so that a call's own bookkeeping, an embedding pass storing
  // vectors in the background, or a page-set build storing each page it wrote, sends no kept table to be
  // read again, in this process or in any other that has the file open.
  void write_beside_index(const std::function<void()>& write);
  // The rows this connection changed since it opened, less those of `write_beside_index`.
  std::int64_t indexed_changes();

  // What a process compares to tell whether what it read of the file is still what the file holds:
  // the file's counters, read in one statement, and this connection's own, under one hold of the lock.
  struct CommitCounters {
    std::int64_t own_indexed_changes = 0;  // `indexed_changes`
    std::int64_t page_replacements = 0;    // `page_replacements`
    // SQLite's count of commits by other connections, whatever they changed: bookkeeping and
    // checkpoints move it too.
    std::int64_t data_version = 0;
    std::int64_t schema_version = 0;
    std::int64_t generation = 0;  // `index_generation`
    // The file's own count of the commits that changed rows outside `write_beside_index`, raised in
    // the same transaction as those rows: nothing when the file keeps no such count that can be
    // trusted (a file of an older release, or one whose record table is not this program's own),
    // and only `data_version` then tells of other connections' writes.
    std::optional<std::int64_t> index_writes;
    bool operator==(const CommitCounters&) const = default;
  };
  CommitCounters commit_counters();
  std::optional<Row> fetchone(std::string_view sql, const Params& params = {});
  std::vector<Row> fetchall(std::string_view sql, const Params& params = {});
  // Steps the statement while the lock is held and hands every row to `each` as it comes, keeping
  // none: for a read of many rows turned straight into records. `each` may run statements of its own
  // on this database; an exception from it ends the statement and passes on.
  void for_each_row(std::string_view sql, const Params& params,
                    const std::function<void(const RowView&)>& each);
  // First value of the first row of a count query, 0 when it yields no row.
  std::int64_t _count(std::string_view sql);

  // Generation counter in the file header: raised by every wholesale replacement of the index, so
  // that every process holding the file open can tell its cached file ids are stale.
  std::int64_t index_generation();
  void _bump_index_generation(Cursor* cursor = nullptr);
  void _set_schema_version(std::string_view version, Cursor* cursor = nullptr);

  // Creates every missing table and index of the schema and records the schema version.
  void create_schema();
  static bool _has_column(Cursor& cursor, std::string_view table, std::string_view column);
  // Climbs the migration ladder from the recorded version to `SCHEMA_VERSION`.
  void migrate_schema();
  static void _force_full_reindex(Cursor& cursor);

  // Replaces the live index tables with those of a fully built staging file in one transaction that
  // also raises the generation counter. Returns the rows inserted per index table ("components",
  // "files", "symbols", "edges", then "pending_references" when the options ask for them).
  TableCounts swap_index_from(const std::filesystem::path& staging_path, const SwapOptions& options = {});
  // Replaces the live file with a staging database that is thrown away afterwards: the rows of the
  // live tables a rebuild keeps are carried into the staging file while the live file's write lock is
  // held, and the staging file's pages then replace the live file's in one transaction, so that the new
  // index is written once instead of inserted row by row a second time. The live file ends with exactly
  // the staging file's schema: its own tables, views, triggers and indexes, and its own definitions
  // of our tables, are gone. Only the columns the staging tables have are read from the live tables, and
  // only from tables of plain rows. The index tables and the waiting references are the staging file's
  // and the index errors are emptied (or the staging file's, as the options say), as
  // `swap_index_from(staging.db_path, {.with_pending_references = true})` leaves them; the generation
  // is raised by one. A staging file of another page size than the live file's is rewritten with the
  // live file's first. Returns the rows per index table, then "pending_references".
  TableCounts adopt_staging(Database& staging, const AdoptOptions& options = {});
  // Raises IntegrityError when a row of the index tables or of pending_references refers to a row
  // that does not exist: what a file built with foreign keys off is checked for before it is adopted.
  void check_index_references();
  // How many `Database` objects of this process have the file at `path` open (matched by device and
  // inode, whatever path they opened it by).
  static int connections_in_process(const std::filesystem::path& path);
  // How many times this connection's pages were replaced wholesale (`adopt_staging`). Such a copy
  // changes neither the connection's change count nor its data version, so caches of what the file
  // holds compare this too.
  std::int64_t page_replacements() const noexcept { return page_replacements_.load(); }

  void clear_all();
  bool check_integrity();
  TableCounts get_stats();
  void record_error(std::string_view file_path, std::string_view error_type,
                    std::optional<std::string> message = std::nullopt);
  std::int64_t get_error_count();

 private:
  friend class Cursor;
  friend class Transaction;
  struct Connection;

  // Runs one statement once per parameter sequence, keeping at most `max_rows` rows of the last run;
  // the caller holds `lock_`.
  StatementOutcome run(std::string_view sql, const std::vector<const Params*>& runs, std::size_t max_rows);
  Connection& open_connection() const;
  // The multi-row insert of `insert_rows` for `row_count` rows; `bind_row(stmt, row, first)` binds
  // row `row` from position `first` on.
  std::int64_t insert_bound_rows(std::string_view insert_head, std::size_t width, std::size_t row_count,
                                 const std::function<void(sqlite3_stmt*, std::size_t, int)>& bind_row,
                                 std::vector<std::int64_t>* rowids);
  // Opens the file with `flags` and the settings every connection has; the caller holds `lock_`.
  void open(int flags);
  void detach_staging() noexcept;
  // The fast path of `adopt_staging`, both locks held: false, with the live file as it was and back in
  // WAL mode, when the staging file cannot be renamed over it safely.
  bool adopt_by_rename(Database& staging, const AdoptOptions& options);
  // The live rows carried into the staging file, the live file's write lock held by the caller.
  void carry_into(Database& staging, const AdoptOptions& options);
  // The file this object's connection has open, as the process's count of connections per file knows
  // it (device and inode): registered by `open`, forgotten when the connection goes.
  void note_open_file();
  void forget_open_file() noexcept;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> open_file_;

  std::unique_ptr<Connection> connection_;
  // Orders every statement, fetch, transaction and close of this object.
  mutable std::recursive_mutex lock_;
  // Nesting depth of the open transaction; read and changed only by the thread holding `lock_`.
  int tx_depth_ = 0;
  bool closed_ = false;
  std::atomic<std::int64_t> page_replacements_{0};
  // The rest is read and changed only by the thread holding `lock_`.
  // Rows changed through `write_beside_index`, up to the end of the last one.
  std::int64_t changes_beside_index_ = 0;
  // Calls of `write_beside_index` under way, and the connection's change count when the outermost
  // began: the rows it changes so far are beside the index too.
  int beside_depth_ = 0;
  std::int64_t changes_at_beside_entry_ = 0;
  // `indexed_changes` when the open transaction began: a commit that finds it moved counts an index
  // write in the file before it ends.
  std::int64_t indexed_changes_at_begin_ = 0;
  // Whether the file's record table is this program's own, as of the schema version it was judged at.
  std::optional<std::int64_t> counted_schema_version_;
  bool counts_index_writes_ = false;

  std::int64_t indexed_changes_held() const;
  bool counts_index_writes_held();
  bool judge_record_table_held();
  // Raises the file's count of index writes inside the open transaction when rows outside
  // `write_beside_index` changed since `indexed_at_begin`.
  void count_index_writes_since(std::int64_t indexed_at_begin);
  // Runs a statement that takes no parameters and yields no row, the lock held.
  void step_plain(std::string_view sql);
  class ImplicitTransaction;
};

// A setting of the connection changed for the life of the object and put back when it ends, failed or
// not ("PRAGMA name=value"; nothing is run when the setting already has that value). Some settings, such
// as "foreign_keys", do nothing inside a transaction: their scope must lie outside one.
class PragmaOverride {
 public:
  PragmaOverride(Database& db, std::string_view pragma, std::int64_t value);
  ~PragmaOverride();
  PragmaOverride(const PragmaOverride&) = delete;
  PragmaOverride& operator=(const PragmaOverride&) = delete;

 private:
  void apply(std::int64_t value);

  Database& db_;
  std::string pragma_;
  std::int64_t previous_ = 0;
  bool changed_ = false;
};

}  // namespace halvet_mordane::storage
