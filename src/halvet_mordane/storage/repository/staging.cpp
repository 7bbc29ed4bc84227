// A staging file built in one go: tuned for a build that writes it once, with the indexes it does
// not read during the build made afterwards.

#include <algorithm>

#include "halvet_mordane/storage/repository.h"

namespace halvet_mordane::storage {

void Repository::prepare_for_bulk_build() {
  // The staging file is thrown away when the run does not finish, so it needs no durability of its
  // own; its adoption by the live file is the durable step. A larger page cache keeps the build's
  // lookups off the disk; bounded, since the sorts that make the deferred indexes take as much again,
  // and beyond this size the build gained no time.
  db->execute("PRAGMA synchronous=OFF");
  db->execute("PRAGMA cache_size=-16384");
  // Nor does it need a write-ahead log, which writes every page twice; a journal in memory still
  // lets a file whose write fails roll back to its savepoint.
  db->execute("PRAGMA journal_mode=MEMORY");
  // Nothing is deleted from the fresh staging file and every row it refers to is stored before the
  // row that refers to it, so checking each reference as it is stored only slows the build; every
  // reference of the index tables is checked once before the file is adopted.
  db->execute("PRAGMA foreign_keys=OFF");
}

// Kept up row by row, the indexes cost the build more than making each once, sorted, at the end; the
// files table is small and keeps its own.
std::vector<DeferredIndex> Repository::defer_indexes(const std::vector<std::string_view>& kept) {
  std::vector<DeferredIndex> deferred;
  db->transaction([&](Cursor& cursor) {
    cursor.execute(
        "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
        "AND tbl_name IN ('symbols', 'edges', 'pending_references') ORDER BY name");
    for (const Row& row : cursor.fetchall()) {
      const std::string& name = as_text(row[0]);
      if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
      deferred.push_back({name, as_text(row[1]), as_text(row[2])});
      cursor.execute("DROP INDEX \"" + name + "\"");
    }
  });
  return deferred;
}

void Repository::make_indexes(const std::vector<DeferredIndex>& indexes) {
  if (indexes.empty()) return;
  db->transaction([&](Cursor& cursor) {
    for (const DeferredIndex& index : indexes) cursor.execute(index.statement);
  });
}

}  // namespace halvet_mordane::storage
