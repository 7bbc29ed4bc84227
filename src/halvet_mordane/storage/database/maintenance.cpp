// Whole-index operations: the staging swap, clearing, the integrity check, statistics and the
// indexing error table.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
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
// of the index tables. With foreign keys enforced the cascades also empty pending_references and
// symbol_embeddings; a swap that runs without enforcement empties such tables itself.
constexpr std::array<std::string_view, 5> kClearedTables = {"edges", "symbols", "files", "components",
                                                            "index_errors"};
constexpr std::string_view kPendingReferences = "pending_references";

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

std::vector<std::string> column_names(Cursor& cursor, const std::string& pragma) {
  std::vector<std::string> names;
  for (const Row& row : cursor.execute(pragma).fetchall()) names.push_back(as_text(row[1]));
  return names;
}

// Columns are matched by name: the live table's own columns are named on both sides, so that a staging
// table declared in another order (a live file migrated by ALTER TABLE has its added columns last), or
// with extra columns, still copies right. Only when both tables have the same columns in the same order
// does the copy take the plain "SELECT *" form, which SQLite can run as a transfer of whole records and
// index entries into the emptied table instead of inserting row by row.
TableCopy plan_copy(Cursor& cursor, std::string_view table) {
  const std::string name(table);
  std::vector<std::string> live = column_names(cursor, "PRAGMA table_info(" + name + ")");
  std::vector<std::string> staged = column_names(cursor, "PRAGMA stg.table_info(" + name + ")");
  if (!live.empty() && live == staged) return {name, "INSERT INTO " + name + " SELECT * FROM stg." + name};
  std::string columns;
  for (const std::string& column : live) columns += (columns.empty() ? "" : ", ") + column;
  return {name, "INSERT INTO " + name + " (" + columns + ") SELECT " + columns + " FROM stg." + name};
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

// A connection setting changed for one swap and put back when the swap ends, failed or not. Both ends
// lie outside the swap's transaction: "PRAGMA foreign_keys" does nothing inside one.
class PragmaOverride {
 public:
  PragmaOverride(Database& db, std::string_view pragma, std::int64_t value) : db_(db), pragma_(pragma) {
    std::optional<Row> row = db_.fetchone("PRAGMA " + pragma_);
    previous_ = row ? as_int((*row)[0]) : value;
    if (previous_ != value) {
      apply(value);
      changed_ = true;
    }
  }
  ~PragmaOverride() {
    if (!changed_) return;
    try {
      apply(previous_);
    } catch (const std::exception& error) {
      logger().warning("swap_index_from: could not restore PRAGMA %s: %s", pragma_, error.what());
    }
  }
  PragmaOverride(const PragmaOverride&) = delete;
  PragmaOverride& operator=(const PragmaOverride&) = delete;

 private:
  void apply(std::int64_t value) { db_.execute(fmt::format("PRAGMA {}={}", pragma_, value)); }

  Database& db_;
  std::string pragma_;
  std::int64_t previous_ = 0;
  bool changed_ = false;
};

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
