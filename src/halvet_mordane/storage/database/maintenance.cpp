// Whole-index operations: the staging swap, clearing, the integrity check, statistics and the
// indexing error table.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/database/internal.h"

namespace halvet_mordane::storage {

namespace {

using database_internal::logger;

// Parents before children: every inserted row finds the rows it refers to.
constexpr std::array<std::string_view, 4> kIndexTables = {"components", "files", "symbols", "edges"};
// Children before parents: `files` refers to `components` without a cascade, so components go last
// of the index tables. The cascades also empty pending_references and symbol_embeddings.
constexpr std::array<std::string_view, 5> kClearedTables = {"edges", "symbols", "files", "components",
                                                            "index_errors"};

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

// The live table's own columns, named on both sides of the copy so that columns match by name and a
// staging table declared in another order, or with extra columns, still copies right.
std::string live_column_list(Cursor& cursor, std::string_view table) {
  cursor.execute("PRAGMA table_info(" + std::string(table) + ")");
  std::string columns;
  for (const Row& row : cursor.fetchall()) {
    if (!columns.empty()) columns += ", ";
    columns += as_text(row[1]);
  }
  return columns;
}

void delete_index_rows(Cursor& cursor) {
  for (std::string_view table : kClearedTables) cursor.execute("DELETE FROM " + std::string(table));
}

}  // namespace

TableCounts Database::swap_index_from(const std::filesystem::path& staging_path) {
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
      std::vector<std::string> column_lists;
      for (std::string_view table : kIndexTables) column_lists.push_back(live_column_list(reader, table));
      transaction([&](Cursor& tx) {
        delete_index_rows(tx);
        for (std::size_t i = 0; i < kIndexTables.size(); ++i) {
          std::string table(kIndexTables[i]);
          const std::string& columns = column_lists[i];
          tx.execute("INSERT INTO " + table + " (" + columns + ") SELECT " + columns + " FROM stg." + table);
          inserted.emplace_back(table, std::max<std::int64_t>(tx.rowcount(), 0));
        }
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

}  // namespace halvet_mordane::storage
