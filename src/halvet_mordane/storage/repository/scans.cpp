// Whole-table reads for the report's in-memory snapshot of the index. Each statement is stepped on the
// connection directly and its rows handed over in place, with SQLite's own conversions: materialising
// 60,000 generic rows cost more than everything the report computes from them.

#include <sqlite3.h>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/index_pass_store.h"

namespace halvet_mordane::storage {

namespace {

// One statement stepped once, under the database's lock, which keeps other threads off the connection.
void scan(Database& db, std::string_view sql, const std::function<void(const ScanRow&)>& each) {
  db.transaction([&](Cursor&) {
    sqlite3* handle = db.connection();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(statement);
      raise_connection_error(handle);
    }
    struct Finalize {
      sqlite3_stmt* statement;
      ~Finalize() { sqlite3_finalize(statement); }
    } finalize{statement};
    const ScanRow row(statement);
    for (;;) {
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) raise_connection_error(handle);
      each(row);
    }
  });
}

}  // namespace

bool ScanRow::is_integer(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}

bool ScanRow::is_real(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_FLOAT;
}

std::int64_t ScanRow::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double ScanRow::real(int column) const {
  return sqlite3_column_double(statement_, column);
}

std::optional<std::string> ScanRow::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (bytes == nullptr) return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

void IndexPassStore::scan_files(const std::function<void(const ScanRow&)>& each) {
  scan(*db, "SELECT id, path, language, component_id FROM files", each);
}

void IndexPassStore::scan_symbols(bool details, const std::function<void(const ScanRow&)>& each) {
  scan(*db,
       details ? "SELECT id, file_id, kind = 'file', name, kind, fqn, start_line, is_export FROM symbols"
               : "SELECT id, file_id, kind = 'file' FROM symbols",
       each);
}

void IndexPassStore::scan_edges(const std::function<void(const ScanRow&)>& each) {
  scan(*db, "SELECT source_id, target_id, resolution FROM edges", each);
}

void IndexPassStore::scan_components(const std::function<void(const ScanRow&)>& each) {
  scan(*db, "SELECT id, name, layer FROM components", each);
}

}  // namespace halvet_mordane::storage
