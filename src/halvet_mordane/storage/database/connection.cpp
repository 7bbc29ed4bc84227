// The connection, its cached statements, cursors and transactions.

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <unordered_map>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/database/internal.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/scopegate.h"

namespace halvet_mordane::storage {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Statements beyond this many distinct texts are finalized after use instead of kept: callers that
// build texts with a varying number of placeholders must not grow the cache without bound.
constexpr std::size_t kStatementCacheSize = 256;

const char* type_name(const Value& value) {
  static constexpr const char* kNames[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
  return kNames[value.index()];
}

[[noreturn]] void raise_wrong_type(const Value& value, const char* wanted) {
  throw utils::TypeError(fmt::format("expected an SQL {} value, got {}", wanted, type_name(value)));
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The statement's first keyword decides what `rowcount` and `lastrowid` report: changed rows only
// for INSERT, UPDATE, DELETE and REPLACE, a new row id only for INSERT and REPLACE.
std::string leading_keyword(std::string_view sql) {
  std::size_t start = 0;
  while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql[start]))) ++start;
  std::string keyword;
  for (std::size_t i = start; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i) {
    keyword += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  }
  return keyword;
}

bool changes_rows(std::string_view keyword) {
  return keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "REPLACE";
}

bool adds_rows(std::string_view keyword) {
  return keyword == "INSERT" || keyword == "REPLACE";
}

// Statements that may change rows of a table: those of `changes_rows` and the ones led by a common
// table expression.
bool writes_rows(std::string_view keyword) {
  return changes_rows(keyword) || keyword == "WITH";
}

// Statements that may commit the open transaction.
bool may_commit(std::string_view keyword, int tx_depth) {
  // A savepoint released inside a transaction of this object commits nothing; one opened by a raw
  // statement may be the outermost.
  return keyword == "COMMIT" || keyword == "END" || (keyword == "RELEASE" && tx_depth == 0);
}

// The count of index writes, kept as one record beside the schema's version. Bookkeeping must not move
// it, so it is not raised by a trigger of its own but by the commit that carries index writes. A value
// no count of ours reaches (a file's own, beyond what an integer can be raised to) starts it again.
constexpr std::string_view kCountIndexWrite =
    "INSERT INTO main.schema_info (key, value) VALUES ('index_writes', '1') ON CONFLICT(key) DO UPDATE "
    "SET value = CAST(CASE WHEN CAST(value AS INTEGER) BETWEEN 0 AND 4611686018427387903 THEN "
    "CAST(value AS INTEGER) + 1 ELSE 1 END AS TEXT)";
// The counters of `commit_counters`, without and with the count of index writes.
constexpr std::string_view kCommitCounters =
    "SELECT (SELECT data_version FROM pragma_data_version), (SELECT schema_version FROM "
    "pragma_schema_version), (SELECT user_version FROM pragma_user_version)";
constexpr std::string_view kCommitCountersAndIndexWrites =
    "SELECT (SELECT data_version FROM pragma_data_version), (SELECT schema_version FROM "
    "pragma_schema_version), (SELECT user_version FROM pragma_user_version), (SELECT CAST(value AS "
    "INTEGER) FROM main.schema_info WHERE key = 'index_writes')";
// What tells whether the record table is the one `create_schema` makes and nothing else acts on it:
// its definition, the triggers on it and the references to it. A file comes from anyone; a trigger
// of its own could refuse the count, or roll back the transaction that raises it.
constexpr std::string_view kRecordTableShape =
    "SELECT (SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND name = 'schema_info' COLLATE "
    "NOCASE), (SELECT COUNT(*) FROM main.sqlite_schema WHERE type = 'trigger' AND tbl_name = 'schema_info' "
    "COLLATE NOCASE), (SELECT COUNT(*) FROM main.sqlite_schema AS s, pragma_foreign_key_list(s.name, "
    "'main') AS f WHERE s.type = 'table' AND f.\"table\" = 'schema_info' COLLATE NOCASE)";

// A definition without its white space, in upper case, and without "IF NOT EXISTS", which SQLite does
// not keep in the schema.
std::string definition_shape(std::string_view sql) {
  std::string shape;
  for (char c : sql) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      shape += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  constexpr std::string_view kIfNotExists = "IFNOTEXISTS";
  if (const std::size_t at = shape.find(kIfNotExists); at != std::string::npos)
    shape.erase(at, kIfNotExists.size());
  return shape;
}

// Bound without a copy: the parameters outlive the run, and the bindings are cleared before it ends.
struct Binder {
  sqlite3_stmt* stmt;
  int position;
  int operator()(std::monostate) const { return sqlite3_bind_null(stmt, position); }
  int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, position, v); }
  int operator()(double v) const { return sqlite3_bind_double(stmt, position, v); }
  int operator()(std::string_view v) const {
    return sqlite3_bind_text64(stmt, position, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  int operator()(const std::string& v) const { return (*this)(std::string_view(v)); }
  int operator()(const Blob& v) const {
    return sqlite3_bind_blob64(stmt, position, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
  }
};

template <typename Variant>
void bind_variant(sqlite3_stmt* stmt, int position, const Variant& value) {
  int rc = std::visit(Binder{stmt, position}, value);
  if (rc != SQLITE_OK) raise_connection_error(sqlite3_db_handle(stmt));
}

void bind_value(sqlite3_stmt* stmt, int position, const Value& value) {
  bind_variant(stmt, position, value);
}

void bind_view(sqlite3_stmt* stmt, int position, const ValueView& value) {
  bind_variant(stmt, position, value);
}

}  // namespace

Params owned_values(const std::vector<ValueView>& views) {
  Params values;
  values.reserve(views.size());
  for (const ValueView& view : views) {
    std::visit(
        [&values](const auto& value) {
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string_view>) {
            values.emplace_back(std::string(value));
          } else {
            values.emplace_back(value);
          }
        },
        view);
  }
  return values;
}

namespace {

Value column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(text, sqlite3_column_bytes(stmt, column));
    }
    case SQLITE_BLOB: {
      auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      return Blob{std::string(bytes ? bytes : "", sqlite3_column_bytes(stmt, column))};
    }
    default:
      return kNull;
  }
}

std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i)
    names->emplace_back(sqlite3_column_name(stmt, i));
  return names;
}

// The library's primary result codes, sorted into the error families callers catch.
[[noreturn]] void raise_sqlite_error(int code, const std::string& message) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      throw IntegrityError(code, message);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      throw ProgrammingError(code, message);
    case SQLITE_INTERNAL:
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_TOOBIG:
    case SQLITE_FORMAT:
    case SQLITE_NOTADB:
      throw DatabaseError(code, message);
    default:
      throw OperationalError(code, message);
  }
}

}  // namespace

[[noreturn]] void raise_connection_error(sqlite3* handle) {
  raise_sqlite_error(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
}

// --- values and rows -----------------------------------------------------------------------------

bool is_null(const Value& value) {
  return std::holds_alternative<std::monostate>(value);
}

std::int64_t as_int(const Value& value) {
  if (const auto* v = std::get_if<std::int64_t>(&value)) return *v;
  raise_wrong_type(value, "INTEGER");
}

double as_real(const Value& value) {
  if (const auto* v = std::get_if<double>(&value)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&value)) return static_cast<double>(*v);
  raise_wrong_type(value, "REAL");
}

const std::string& as_text(const Value& value) {
  if (const auto* v = std::get_if<std::string>(&value)) return *v;
  raise_wrong_type(value, "TEXT");
}

std::optional<std::string> as_optional_text(const Value& value) {
  if (is_null(value)) return std::nullopt;
  return as_text(value);
}

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Value& Row::operator[](std::size_t index) const {
  if (index >= values_.size()) throw std::out_of_range("Index out of range");
  return values_[index];
}

const Value& Row::operator[](std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if (iequals_ascii((*columns_)[i], column)) return values_[i];
  }
  throw std::out_of_range("No item with that key");
}

namespace {

template <class Source>
models::RowValue model_value(Source&& value) {
  return std::visit(
      [](auto&& held) -> models::RowValue {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, Blob>) {
          return std::forward<decltype(held)>(held).bytes;
        } else {
          return std::forward<decltype(held)>(held);
        }
      },
      std::forward<Source>(value));
}

}  // namespace

models::Row Row::to_model_row() const& {
  models::Row row;
  row.reserve(values_.size());
  for (const Value& value : values_) row.push_back(model_value(value));
  return row;
}

models::Row Row::to_model_row() && {
  models::Row row;
  row.reserve(values_.size());
  for (Value& value : values_) row.push_back(model_value(std::move(value)));
  return row;
}

RowView::RowView(sqlite3_stmt* stmt)
    : stmt_(stmt), columns_(static_cast<std::size_t>(sqlite3_column_count(stmt))) {}

int RowView::column(std::size_t index) const {
  if (index >= columns_) throw std::out_of_range("Index out of range");
  return static_cast<int>(index);
}

Value RowView::operator[](std::size_t index) const {
  return column_value(stmt_, column(index));
}

// A view exists only while `for_each_row` holds the database's lock, which keeps every other thread off
// the statement.
std::int64_t RowView::as_int(std::size_t index) const {
  const int at = column(index);
  sqlite3_value* value = sqlite3_column_value(stmt_, at);
  if (sqlite3_value_type(value) != SQLITE_INTEGER) raise_wrong_type(column_value(stmt_, at), "INTEGER");
  return sqlite3_value_int64(value);
}

std::string_view RowView::as_text(std::size_t index) const {
  const int at = column(index);
  sqlite3_value* value = sqlite3_column_value(stmt_, at);
  if (sqlite3_value_type(value) != SQLITE_TEXT) raise_wrong_type(column_value(stmt_, at), "TEXT");
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// --- the connection and its statements -----------------------------------------------------------

namespace {

// Looks statements up by the caller's text without copying it into a key first.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

using StatementCache = std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>>;

struct Database::Connection {
  explicit Connection(sqlite3* open_handle) : handle(open_handle) {}
  ~Connection() {
    for (auto& [sql, stmt] : idle_statements) sqlite3_finalize(stmt);
    sqlite3_close_v2(handle);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle;
  // Prepared statements not in use right now, by their SQL text. A statement in use is taken out, so
  // that a second use of the same text while the first runs prepares its own.
  StatementCache idle_statements;
};

namespace {

// A prepared statement borrowed from the connection's cache for one run; on scope exit it is reset,
// its bindings cleared and it goes back to the cache.
class Statement {
 public:
  Statement(StatementCache& cache, sqlite3* handle, std::string_view sql) : cache_(cache), sql_(sql) {
    if (auto found = cache_.find(sql); found != cache_.end()) {
      cached_ = cache_.extract(found);
      stmt_ = cached_.mapped();
      return;
    }
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt_, &tail);
    if (rc != SQLITE_OK) raise_connection_error(handle);
    refuse_second_statement(handle, std::string_view(tail, sql.data() + sql.size() - tail));
  }
  ~Statement() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // A nested use of the same text may have given its own statement back first; the cache keeps one
    // statement per text, and one it cannot keep is finalized, or it would hold the connection open.
    const bool kept = cached_ ? cache_.insert(std::move(cached_)).inserted
                              : cache_.size() < kStatementCacheSize && cache_.emplace(sql_, stmt_).second;
    if (!kept) sqlite3_finalize(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Null for a text that holds no statement (white space or comments only).
  sqlite3_stmt* get() const { return stmt_; }

 private:
  void refuse_second_statement(sqlite3* handle, std::string_view tail) {
    if (tail.find_first_not_of(" \t\r\n;") == std::string_view::npos) return;
    sqlite3_stmt* second = nullptr;
    sqlite3_prepare_v2(handle, tail.data(), static_cast<int>(tail.size()), &second, nullptr);
    if (!second) return;
    sqlite3_finalize(second);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw ProgrammingError(SQLITE_MISUSE, "You can only execute one statement at a time.");
  }

  StatementCache& cache_;
  std::string_view sql_;
  // The cache's own node while the statement is borrowed, so that giving it back allocates nothing.
  StatementCache::node_type cached_;
  sqlite3_stmt* stmt_ = nullptr;
};

void bind_all(sqlite3_stmt* stmt, const Params& params) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw ProgrammingError(
        SQLITE_RANGE, fmt::format("Incorrect number of bindings supplied. The current statement uses {}, "
                                  "and there are {} supplied.",
                                  expected, params.size()));
  }
  for (int i = 0; i < expected; ++i) bind_value(stmt, i + 1, params[i]);
}

}  // namespace

// What one run of a statement produced, read while the lock was held.
struct StatementOutcome {
  std::vector<Row> rows;
  std::int64_t rowcount = -1;
  std::optional<std::int64_t> lastrowid;
};

Database::Connection& Database::open_connection() const {
  if (connection_) return *connection_;
  if (closed_) throw std::runtime_error("Database is closed.");
  throw std::runtime_error("Database not connected. Call connect() first.");
}

// A statement that changes rows outside a transaction runs in one of its own, so that the count of
// index writes rises in the same commit as the rows. What it stored before a failure stays stored, as
// it would have without the transaction.
class Database::ImplicitTransaction {
 public:
  ImplicitTransaction(Database& db, bool wanted) : db_(db) {
    if (!wanted || db_.beside_depth_ > 0 || !sqlite3_get_autocommit(db_.open_connection().handle)) return;
    db_.step_plain("BEGIN");
    active_ = true;
    indexed_at_begin_ = db_.indexed_changes_held();
  }
  ~ImplicitTransaction() {
    if (!active_) return;
    try {
      end();
    } catch (...) {
      roll_back();
    }
  }
  ImplicitTransaction(const ImplicitTransaction&) = delete;
  ImplicitTransaction& operator=(const ImplicitTransaction&) = delete;

  void commit() {
    if (!active_) return;
    active_ = false;
    try {
      end();
    } catch (...) {
      roll_back();
      throw;
    }
  }

 private:
  void end() {
    // A failure may have ended the transaction already (a conflict resolved by ROLLBACK, a full disk).
    if (sqlite3_get_autocommit(db_.open_connection().handle)) return;
    db_.count_index_writes_since(indexed_at_begin_);
    db_.step_plain("COMMIT");
  }
  void roll_back() noexcept {
    try {
      if (!sqlite3_get_autocommit(db_.open_connection().handle)) db_.step_plain("ROLLBACK");
    } catch (...) {
    }
  }

  Database& db_;
  bool active_ = false;
  std::int64_t indexed_at_begin_ = 0;
};

void Database::step_plain(std::string_view sql) {
  Connection& conn = open_connection();
  Statement statement(conn.idle_statements, conn.handle, sql);
  const int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) raise_connection_error(conn.handle);
}

std::int64_t Database::indexed_changes_held() const {
  const std::int64_t total = sqlite3_total_changes64(open_connection().handle);
  return (beside_depth_ > 0 ? changes_at_beside_entry_ : total) - changes_beside_index_;
}

bool Database::judge_record_table_held() {
  Connection& conn = open_connection();
  std::int64_t schema_version = 0;
  {
    Statement statement(conn.idle_statements, conn.handle, "PRAGMA schema_version");
    if (sqlite3_step(statement.get()) != SQLITE_ROW) raise_connection_error(conn.handle);
    schema_version = sqlite3_column_int64(statement.get(), 0);
  }
  Statement statement(conn.idle_statements, conn.handle, kRecordTableShape);
  sqlite3_stmt* shape = statement.get();
  if (sqlite3_step(shape) != SQLITE_ROW) raise_connection_error(conn.handle);
  static const std::string kOwnShape = definition_shape(database_internal::kSchemaInfoTable);
  const auto* definition = reinterpret_cast<const char*>(sqlite3_column_text(shape, 0));
  counts_index_writes_ = definition != nullptr && definition_shape(definition) == kOwnShape &&
                         sqlite3_column_int64(shape, 1) == 0 && sqlite3_column_int64(shape, 2) == 0;
  counted_schema_version_ = schema_version;
  return counts_index_writes_;
}

bool Database::counts_index_writes_held() {
  Connection& conn = open_connection();
  std::int64_t schema_version = 0;
  {
    Statement statement(conn.idle_statements, conn.handle, "PRAGMA schema_version");
    if (sqlite3_step(statement.get()) != SQLITE_ROW) raise_connection_error(conn.handle);
    schema_version = sqlite3_column_int64(statement.get(), 0);
  }
  if (counted_schema_version_ == schema_version) return counts_index_writes_;
  return judge_record_table_held();
}

void Database::count_index_writes_since(std::int64_t indexed_at_begin) {
  if (indexed_changes_held() == indexed_at_begin || !counts_index_writes_held()) return;
  sqlite3* handle = open_connection().handle;
  // The count is the file's, not the caller's: the caller's last row id and change count stay.
  const sqlite3_int64 rowid = sqlite3_last_insert_rowid(handle);
  const sqlite3_int64 before = sqlite3_total_changes64(handle);
  step_plain(kCountIndexWrite);
  if (beside_depth_ == 0) changes_beside_index_ += sqlite3_total_changes64(handle) - before;
  sqlite3_set_last_insert_rowid(handle, rowid);
}

Database::CommitCounters Database::commit_counters() {
  std::lock_guard lock(lock_);
  Connection& conn = open_connection();
  const auto read = [&](bool with_index_writes, CommitCounters& counters) {
    Statement statement(conn.idle_statements, conn.handle,
                        with_index_writes ? kCommitCountersAndIndexWrites : kCommitCounters);
    sqlite3_stmt* stmt = statement.get();
    if (sqlite3_step(stmt) != SQLITE_ROW) raise_connection_error(conn.handle);
    counters.own_indexed_changes = indexed_changes_held();
    counters.page_replacements = page_replacements_.load();
    counters.data_version = sqlite3_column_int64(stmt, 0);
    counters.schema_version = sqlite3_column_int64(stmt, 1);
    counters.generation = sqlite3_column_int64(stmt, 2);
    if (with_index_writes && sqlite3_column_type(stmt, 3) != SQLITE_NULL)
      counters.index_writes = sqlite3_column_int64(stmt, 3);
  };
  if (!counted_schema_version_) judge_record_table_held();
  // The count is trusted only at the schema version the record table was judged at; a schema that
  // changed meanwhile is judged again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    CommitCounters counters;
    try {
      read(counts_index_writes_, counters);
    } catch (const DatabaseError&) {
      judge_record_table_held();
      continue;
    }
    if (counters.schema_version == counted_schema_version_) return counters;
    judge_record_table_held();
  }
  // A schema that keeps changing under the reader: its commits alone tell.
  CommitCounters counters;
  read(false, counters);
  return counters;
}

StatementOutcome Database::run(std::string_view sql, const std::vector<const Params*>& runs,
                               std::size_t max_rows) {
  Connection& conn = open_connection();
  Statement statement(conn.idle_statements, conn.handle, sql);
  StatementOutcome outcome;
  sqlite3_stmt* stmt = statement.get();
  if (!stmt) return outcome;
  std::string keyword = leading_keyword(sql);
  if (changes_rows(keyword)) outcome.rowcount = 0;
  auto names = column_names(stmt);
  const bool in_transaction = !sqlite3_get_autocommit(conn.handle);
  // The count of index writes goes into the commit that carries them.
  if (in_transaction && may_commit(keyword, tx_depth_)) count_index_writes_since(indexed_changes_at_begin_);
  const std::int64_t indexed_before = in_transaction ? 0 : indexed_changes_held();
  ImplicitTransaction implicit(*this,
                               !in_transaction && writes_rows(keyword) && !sqlite3_stmt_readonly(stmt));
  for (const Params* params : runs) {
    sqlite3_reset(stmt);
    bind_all(stmt, *params);
    outcome.rows.clear();
    int rc = SQLITE_DONE;
    while (outcome.rows.size() < max_rows && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<Value> values;
      values.reserve(names->size());
      for (int i = 0; i < static_cast<int>(names->size()); ++i) values.push_back(column_value(stmt, i));
      outcome.rows.emplace_back(names, std::move(values));
    }
    if (outcome.rows.size() < max_rows && rc != SQLITE_DONE) raise_connection_error(conn.handle);
    if (changes_rows(keyword)) outcome.rowcount += sqlite3_changes64(conn.handle);
  }
  implicit.commit();
  // A transaction that a raw statement opened (BEGIN, SAVEPOINT) counts its index writes from here.
  if (!in_transaction && !sqlite3_get_autocommit(conn.handle)) indexed_changes_at_begin_ = indexed_before;
  if (adds_rows(keyword)) outcome.lastrowid = sqlite3_last_insert_rowid(conn.handle);
  return outcome;
}

// --- cursors -------------------------------------------------------------------------------------

void Cursor::take(StatementOutcome&& outcome) {
  rows_ = std::move(outcome.rows);
  next_row_ = 0;
  rowcount_ = outcome.rowcount;
  if (outcome.lastrowid) lastrowid_ = *outcome.lastrowid;
}

Cursor& Cursor::execute(std::string_view sql, const Params& params) {
  std::lock_guard lock(db_->lock_);
  take(db_->run(sql, {&params}, std::numeric_limits<std::size_t>::max()));
  return *this;
}

Cursor& Cursor::executemany(std::string_view sql, const std::vector<Params>& params_list) {
  std::vector<const Params*> runs;
  runs.reserve(params_list.size());
  for (const Params& params : params_list) runs.push_back(&params);
  std::lock_guard lock(db_->lock_);
  take(db_->run(sql, runs, std::numeric_limits<std::size_t>::max()));
  return *this;
}

std::optional<Row> Cursor::fetchone() {
  if (next_row_ >= rows_.size()) return std::nullopt;
  return rows_[next_row_++];
}

std::vector<Row> Cursor::fetchall() {
  std::vector<Row> rest(std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(next_row_)),
                        std::make_move_iterator(rows_.end()));
  next_row_ = rows_.size();
  return rest;
}

// --- transactions --------------------------------------------------------------------------------

Transaction::Transaction(Database& db)
    : db_(db), lock_(db.lock_), uncaught_at_entry_(std::uncaught_exceptions()), cursor_(db) {
  if (db_.tx_depth_ > 0) {
    ++db_.tx_depth_;
    return;
  }
  db_.open_connection();
  outermost_ = true;
  db_.tx_depth_ = 1;
  try {
    cursor_.execute("BEGIN");
  } catch (...) {
    end_with_rollback();
    throw;
  }
}

Transaction::~Transaction() noexcept(false) {
  if (!outermost_) {
    --db_.tx_depth_;
    return;
  }
  if (std::uncaught_exceptions() > uncaught_at_entry_) {
    end_with_rollback();
    return;
  }
  try {
    cursor_.execute("COMMIT");
  } catch (...) {
    end_with_rollback();
    throw;
  }
  db_.tx_depth_ = 0;
}

void Transaction::end_with_rollback() noexcept {
  // The first failure is the one the caller must see; a rollback that fails too (no transaction left
  // open, a connection closed by the body) has nothing to add, and it must not throw while unwinding.
  try {
    cursor_.execute("ROLLBACK");
  } catch (...) {
  }
  db_.tx_depth_ = 0;
}

// --- the database --------------------------------------------------------------------------------

Database::Database(std::filesystem::path path) : db_path(std::move(path)) {}

Database::~Database() {
  close();
}

void Database::connect(int page_size) {
  std::lock_guard lock(lock_);
  // Only a file without pages takes the page size, and only before WAL mode writes its first page.
  connect_for_bulk_build(page_size);
  for (std::string_view pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) {
    execute(pragma);
  }
}

void Database::connect_for_bulk_build(int page_size) {
  std::lock_guard lock(lock_);
  if (db_path.has_parent_path()) std::filesystem::create_directories(db_path.parent_path());
  open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  execute(fmt::format("PRAGMA page_size={}", page_size));
}

void Database::connect_reader() {
  std::lock_guard lock(lock_);
  open(SQLITE_OPEN_READONLY);
}

namespace {

using FileKey = std::pair<std::uint64_t, std::uint64_t>;

std::optional<FileKey> file_key(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileKey{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The connections of this process per file. SQLite itself tells of another connection only while it
// holds a lock; one that is open and idle outside WAL mode holds none.
struct OpenFiles {
  std::mutex lock;
  std::map<FileKey, int> connections;  // guarded by `lock`
};

OpenFiles& open_files() {
  static OpenFiles files;
  return files;
}

}  // namespace

void Database::note_open_file() {
  forget_open_file();
  open_file_ = file_key(db_path);
  if (!open_file_) return;
  OpenFiles& files = open_files();
  std::lock_guard guard(files.lock);
  ++files.connections[*open_file_];
}

void Database::forget_open_file() noexcept {
  if (!open_file_) return;
  OpenFiles& files = open_files();
  std::lock_guard guard(files.lock);
  if (auto found = files.connections.find(*open_file_);
      found != files.connections.end() && --found->second <= 0)
    files.connections.erase(found);
  open_file_.reset();
}

int Database::connections_in_process(const std::filesystem::path& path) {
  const std::optional<FileKey> key = file_key(path);
  if (!key) return 0;
  OpenFiles& files = open_files();
  std::lock_guard guard(files.lock);
  const auto found = files.connections.find(*key);
  return found == files.connections.end() ? 0 : found->second;
}

void Database::open(int flags) {
  closed_ = false;
  // What was counted and judged is the last connection's, perhaps of another file at this path.
  changes_beside_index_ = 0;
  indexed_changes_at_begin_ = 0;
  counted_schema_version_.reset();
  // Every statement, step and column read of the connection runs with `lock_` held, so the library's
  // own lock on each of those calls would only be taken again: on a rebuild's one writer, that took
  // some 7% of its time.
  sqlite3* handle = open_index_file(db_path, flags | SQLITE_OPEN_NOMUTEX);
  connection_ = std::make_unique<Connection>(handle);
  note_open_file();
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  utils::register_path_functions(handle);
}

namespace {

[[noreturn]] void raise_open_failure(sqlite3* handle, int rc, const std::filesystem::path& path) {
  const int code = handle ? sqlite3_extended_errcode(handle) : rc;
  std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  if (code == SQLITE_CANTOPEN_SYMLINK) {
    message = fmt::format("refusing to open {}: its path goes through a symbolic link", path.string());
  }
  sqlite3_close_v2(handle);
  raise_sqlite_error(code, message);
}

// What a file's schema defines runs whenever our statements touch it (views, triggers, defaults,
// checks, index expressions): there it may not call functions with side effects. Nor may any statement
// corrupt the file on purpose (writable_schema, direct writes to shadow tables). Names read out of a
// file go into statements in double quotes, which must then always mean a name: SQLite would otherwise
// take a quoted column name that a table lacks for a text value.
void distrust_the_schema(sqlite3* handle, const std::filesystem::path& path) {
  struct Setting {
    int option;
    int wanted;
  };
  constexpr std::array<Setting, 4> kSettings = {{{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                                 {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                                 {SQLITE_DBCONFIG_DQS_DML, 0},
                                                 {SQLITE_DBCONFIG_DQS_DDL, 0}}};
  for (const Setting& setting : kSettings) {
    int in_effect = -1;
    if (sqlite3_db_config(handle, setting.option, setting.wanted, &in_effect) == SQLITE_OK &&
        in_effect == setting.wanted) {
      continue;
    }
    sqlite3_close_v2(handle);
    throw OperationalError(SQLITE_ERROR, "cannot open " + path.string() + " without trusting its schema");
  }
}

}  // namespace

sqlite3* open_index_file(const std::filesystem::path& path, int flags) {
  // An index holds the repository's source text: a file made for one is the owner's alone, whatever
  // the umask, and SQLite gives its -wal, -shm and -journal files the main file's mode. An existing
  // file, or a link in its place, is left for the open to judge.
  if ((flags & SQLITE_OPEN_CREATE) != 0 && path != ":memory:" && !path.empty()) {
    try {
      utils::safe_open::create_private_file(path);
    } catch (const utils::OSError&) {
    }
  }
  sqlite3* handle = nullptr;
  // The file, or a directory on its way, may be a link that a repository committed to another SQLite
  // file of the user's, which the connection would then change. SQLite opens the -wal, -shm and
  // -journal files beside it without following links in any case.
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) raise_open_failure(handle, rc, path);
  distrust_the_schema(handle, path);
  return handle;
}

void Database::close() {
  std::lock_guard lock(lock_);
  if (!connection_) return;
  connection_.reset();
  forget_open_file();
  closed_ = true;
}

sqlite3* Database::connection() const {
  std::lock_guard lock(lock_);
  return open_connection().handle;
}

Cursor Database::execute(std::string_view sql, const Params& params) {
  Cursor cursor(*this);
  cursor.execute(sql, params);
  return cursor;
}

namespace {

// Rows of a multi-row insert: as many as a statement takes, up to where larger statements stop paying.
constexpr std::size_t kRowsPerInsert = 64;

std::string multi_row_insert(std::string_view insert_head, std::size_t width, std::size_t rows) {
  std::string tuple = "(";
  for (std::size_t i = 0; i < width; ++i) tuple += i == 0 ? "?" : ", ?";
  tuple += ")";
  std::string sql(insert_head);
  sql += " VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += tuple;
  }
  return sql;
}

}  // namespace

std::int64_t Database::insert_rows(std::string_view insert_head, const std::vector<Params>& rows,
                                   std::vector<std::int64_t>* rowids) {
  if (rows.empty()) return 0;
  const std::size_t width = rows.front().size();
  auto bind_row = [&rows, width](sqlite3_stmt* stmt, std::size_t row, int first) {
    const Params& values = rows[row];
    if (values.size() != width) {
      throw ProgrammingError(
          SQLITE_RANGE, fmt::format("Every inserted row needs {} values; one has {}.", width, values.size()));
    }
    for (std::size_t column = 0; column < width; ++column) {
      bind_value(stmt, first + static_cast<int>(column), values[column]);
    }
  };
  return insert_bound_rows(insert_head, width, rows.size(), bind_row, rowids);
}

std::int64_t Database::insert_row_views(std::string_view insert_head, std::size_t width,
                                        const std::vector<ValueView>& values,
                                        std::vector<std::int64_t>* rowids) {
  if (values.empty()) return 0;
  if (width == 0 || values.size() % width != 0) {
    throw ProgrammingError(SQLITE_RANGE, "The inserted values do not fill whole rows.");
  }
  auto bind_row = [&values, width](sqlite3_stmt* stmt, std::size_t row, int first) {
    for (std::size_t column = 0; column < width; ++column) {
      bind_view(stmt, first + static_cast<int>(column), values[row * width + column]);
    }
  };
  return insert_bound_rows(insert_head, width, values.size() / width, bind_row, rowids);
}

std::int64_t Database::insert_bound_rows(std::string_view insert_head, std::size_t width,
                                         std::size_t row_count,
                                         const std::function<void(sqlite3_stmt*, std::size_t, int)>& bind_row,
                                         std::vector<std::int64_t>* rowids) {
  if (width == 0) throw ProgrammingError(SQLITE_RANGE, "An inserted row needs at least one value.");
  // SQLite caps the values of one statement; a wide row takes fewer rows per statement.
  const std::size_t most = std::max<std::size_t>(1, std::min(kRowsPerInsert, 32'000 / width));
  std::lock_guard lock(lock_);
  Connection& conn = open_connection();
  ImplicitTransaction implicit(*this, true);
  // The refusal of the last statement, read before the statement is reset.
  int refused_code = SQLITE_OK;
  std::string refused_message;
  auto raise_refusal = [&] { raise_sqlite_error(refused_code, refused_message); };
  // Runs rows [begin, begin + count) as one statement; false when the library refused it.
  auto insert = [&](std::size_t begin, std::size_t count) {
    // The statement keeps a view of its text until it goes back to the cache.
    const std::string sql = multi_row_insert(insert_head, width, count);
    Statement statement(conn.idle_statements, conn.handle, sql);
    sqlite3_stmt* stmt = statement.get();
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != width * count) {
      throw ProgrammingError(SQLITE_RANGE, "The insert's columns do not match its rows' values.");
    }
    for (std::size_t row = 0; row < count; ++row) {
      bind_row(stmt, begin + row, static_cast<int>(row * width + 1));
    }
    if (sqlite3_step(stmt) == SQLITE_DONE) return true;
    refused_code = sqlite3_extended_errcode(conn.handle);
    refused_message = sqlite3_errmsg(conn.handle);
    return false;
  };
  std::int64_t changed = 0;
  // The rows of one statement get consecutive rowids in the order of its values, ending with the last
  // one it inserted.
  auto note_rowids = [&](std::size_t count) {
    const std::int64_t stored = sqlite3_changes64(conn.handle);
    changed += stored;
    if (rowids == nullptr) return;
    if (stored != static_cast<std::int64_t>(count)) {
      throw ProgrammingError(SQLITE_MISUSE, "The rowids of an insert that skipped rows are not known.");
    }
    const std::int64_t last = sqlite3_last_insert_rowid(conn.handle);
    for (std::int64_t id = last - stored + 1; id <= last; ++id) rowids->push_back(id);
  };
  for (std::size_t begin = 0; begin < row_count;) {
    // Statements of the largest power of two that fits what is left: a handful of shapes, each
    // prepared once and kept, whatever the number of rows.
    std::size_t count = most;
    while (count > row_count - begin) count /= 2;
    count = std::max<std::size_t>(count, 1);
    if (!insert(begin, count)) {
      if (count == 1) raise_refusal();
      // A refused statement took back all of its rows. One at a time, the rows before the bad one stay
      // and the bad one raises its own error, as with a statement per row.
      for (std::size_t row = begin; row < begin + count; ++row) {
        if (!insert(row, 1)) raise_refusal();
        note_rowids(1);
      }
    } else {
      note_rowids(count);
    }
    begin += count;
  }
  implicit.commit();
  return changed;
}

void Database::write_beside_index(const std::function<void()>& write) {
  std::lock_guard guard(lock_);
  if (beside_depth_ == 0) changes_at_beside_entry_ = sqlite3_total_changes64(connection());
  ++beside_depth_;
  // Counted however the write ends: rows it changed before a failure stay changed in the count.
  struct Count {
    Database& db;
    ~Count() {
      if (--db.beside_depth_ > 0) return;
      db.changes_beside_index_ += sqlite3_total_changes64(db.connection()) - db.changes_at_beside_entry_;
    }
  } count{*this};
  write();
}

std::int64_t Database::indexed_changes() {
  std::lock_guard guard(lock_);
  return indexed_changes_held();
}

Cursor Database::executemany(std::string_view sql, const std::vector<Params>& params_list) {
  Cursor cursor(*this);
  cursor.executemany(sql, params_list);
  return cursor;
}

std::optional<Row> Database::fetchone(std::string_view sql, const Params& params) {
  std::lock_guard lock(lock_);
  StatementOutcome outcome = run(sql, {&params}, 1);
  if (outcome.rows.empty()) return std::nullopt;
  return std::move(outcome.rows.front());
}

std::vector<Row> Database::fetchall(std::string_view sql, const Params& params) {
  std::lock_guard lock(lock_);
  return run(sql, {&params}, std::numeric_limits<std::size_t>::max()).rows;
}

void Database::for_each_row(std::string_view sql, const Params& params,
                            const std::function<void(const RowView&)>& each) {
  std::lock_guard lock(lock_);
  Connection& conn = open_connection();
  Statement statement(conn.idle_statements, conn.handle, sql);
  sqlite3_stmt* stmt = statement.get();
  if (!stmt) return;
  bind_all(stmt, params);
  ImplicitTransaction implicit(*this, writes_rows(leading_keyword(sql)) && !sqlite3_stmt_readonly(stmt));
  const RowView row(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) each(row);
  if (rc != SQLITE_DONE) raise_connection_error(conn.handle);
  implicit.commit();
}

std::int64_t Database::_count(std::string_view sql) {
  std::optional<Row> row = fetchone(sql);
  return row ? as_int((*row)[0]) : 0;
}

journalkit::Logger& database_internal::logger() {
  static journalkit::Logger& module_logger = journalkit::get_logger("halvet_mordane.storage.database");
  return module_logger;
}

}  // namespace halvet_mordane::storage
