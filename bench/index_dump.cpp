// A canonical text dump of what a build put in an index: components, files, symbols, edges, pending
// references and index errors, each row one JSON array on a line, in an order that depends on the
// rows' content only. Row ids, which depend on the order files happened to be written in, are replaced
// by the stable keys they stand for (a file by its path, a symbol by its qualified name, a component by
// its name), and the times a build stamps (indexed_at, created_at) are left out, as are the files'
// modification times unless --with-mtime is given: two checkouts of one commit differ in those. So two
// builds of the same tree, by one program or by two, give the same bytes exactly when they stored the
// same results, and `cmp` or `diff` of their dumps shows where they differ (bench/index_compare.sh does
// both builds and the comparison).
//
// Each section starts with a line "# <table> <rows>".
//
// With --check nothing is dumped: the file is opened as a reader opens it, SQLite's integrity check
// and foreign-key check run over it, and one line says what they found; the exit status is 0 only when
// both found nothing wrong (bench/crash_rebuild.sh asks this of an index whose rebuild was killed).
//
// Usage: index_dump [--with-mtime | --check] <index.db | repository>   (a repository: its index file)

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/workers/briefsmith.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "index_dump: %s\n", message.c_str());
  std::exit(1);
}

Json column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      std::string hex;
      for (int i = 0; i < sqlite3_column_bytes(statement, column); ++i) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xf];
      }
      return Json{{"blob", hex}};
    }
    default:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  }
}

// Runs `sql` and writes its rows under the section's heading. The rows are collected first so that
// the heading can carry their count.
void dump_section(sqlite3* db, const char* table, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    fail(std::string("cannot read ") + table + ": " + sqlite3_errmsg(db));
  std::vector<std::string> lines;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    Json row = Json::array();
    for (int column = 0; column < sqlite3_column_count(statement); ++column)
      row.push_back(column_value(statement, column));
    // Text that is not valid UTF-8 is shown with replacement characters rather than refused.
    lines.push_back(row.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (step != SQLITE_DONE) fail(std::string("cannot read ") + table + ": " + sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  std::printf("# %s %zu\n", table, lines.size());
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
}

// Every row `sql` returns, its first column as text.
std::vector<std::string> first_column(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    fail(std::string("cannot run ") + sql + ": " + sqlite3_errmsg(db));
  std::vector<std::string> values;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
  }
  if (step != SQLITE_DONE) fail(std::string("cannot run ") + sql + ": " + sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return values;
}

int check(sqlite3* db) {
  const std::vector<std::string> integrity = first_column(db, "PRAGMA integrity_check");
  const std::vector<std::string> foreign = first_column(db, "PRAGMA foreign_key_check");
  const bool sound = integrity == std::vector<std::string>{"ok"} && foreign.empty();
  std::printf("integrity_check: %s; foreign_key_check: %zu rows\n",
              integrity.size() == 1 ? integrity.front().c_str() : (integrity.front() + " ...").c_str(),
              foreign.size());
  return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_mtime = argc > 1 && std::strcmp(argv[1], "--with-mtime") == 0;
  const bool checking = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  const int first = with_mtime || checking ? 2 : 1;
  if (argc != first + 1) {
    std::fprintf(stderr, "usage: %s [--with-mtime | --check] <index.db | repository>\n", argv[0]);
    return 2;
  }
  fs::path db_path = argv[first];
  if (fs::is_directory(db_path)) db_path = halvet_mordane::workers::index_db_path(fs::absolute(db_path));
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("cannot open " + db_path.string() + ": " + sqlite3_errmsg(db));
  if (checking) {
    const int status = check(db);
    sqlite3_close(db);
    return status;
  }

  // Every ORDER BY lists all the columns shown, compared as bytes, so no tie is left to the store.
  dump_section(db, "components", "SELECT name, layer, path_pattern FROM components ORDER BY 1, 2, 3");
  dump_section(db, "files",
               std::string("SELECT f.path, f.language, f.content_hash, c.name") +
                   (with_mtime ? ", f.file_mtime" : "") +
                   " FROM files f LEFT JOIN components c ON c.id = f.component_id ORDER BY 1, 2, 3, 4");
  dump_section(db, "symbols",
               "SELECT s.fqn, f.path, s.name, s.kind, s.start_line, s.end_line, s.signature, s.is_export, "
               "s.docstring, s.body_digest FROM symbols s LEFT JOIN files f ON f.id = s.file_id "
               "ORDER BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10");
  // A row whose symbol is missing shows null in its place instead of vanishing from the dump.
  dump_section(db, "edges",
               "SELECT s.fqn, t.fqn, e.kind, e.resolution, e.confidence FROM edges e "
               "LEFT JOIN symbols s ON s.id = e.source_id LEFT JOIN symbols t ON t.id = e.target_id "
               "ORDER BY 1, 2, 3, 4, 5");
  dump_section(db, "pending_references",
               "SELECT f.path, s.fqn, p.target_name, p.line, p.kind FROM pending_references p "
               "LEFT JOIN files f ON f.id = p.file_id LEFT JOIN symbols s ON s.id = p.source_symbol_id "
               "ORDER BY 1, 2, 3, 4, 5");
  dump_section(db, "index_errors",
               "SELECT file_path, error_type, message FROM index_errors ORDER BY 1, 2, 3");
  sqlite3_close(db);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail("cannot write the dump");
  return 0;
}
