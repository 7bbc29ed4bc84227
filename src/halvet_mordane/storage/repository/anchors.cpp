// The citation anchors of documentation pages: one row per citation of a stored page, replaced with
// the page, read back per branch.

#include <map>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/wiki_store.h"

namespace halvet_mordane::storage {

namespace {

constexpr std::string_view kInsertAnchor =
    "INSERT INTO wiki_citation_anchors (page_fk, path, line_start, line_end, file_hash, lines_digest, "
    "symbol, "
    "symbol_start, symbol_end) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// By row id within a page: the order the page's citations were given in.
constexpr std::string_view kBranchAnchors =
    "SELECT p.page_id, a.path, a.line_start, a.line_end, a.file_hash, a.lines_digest, a.symbol, "
    "a.symbol_start, a.symbol_end FROM wiki_citation_anchors a JOIN wiki_pages p ON p.id = a.page_fk "
    "WHERE p.branch = ? ORDER BY a.page_fk, a.id";

CitationAnchor anchor_of(const Row& row) {
  CitationAnchor anchor;
  anchor.path = as_text(row[1]);
  anchor.line_start = as_int(row[2]);
  anchor.line_end = as_int(row[3]);
  anchor.file_hash = as_text(row[4]);
  anchor.lines_digest = as_text(row[5]);
  if (!is_null(row[6])) anchor.symbol = as_text(row[6]);
  anchor.symbol_start = as_int(row[7]);
  anchor.symbol_end = as_int(row[8]);
  return anchor;
}

}  // namespace

void WikiStore::replace_wiki_citation_anchors(std::int64_t page_fk,
                                              const std::vector<CitationAnchor>& anchors) {
  // One transaction: a reader never sees a page with half of its anchors.
  db->write_beside_index([&] {
    db->transaction([&](Cursor& cursor) {
      cursor.execute("DELETE FROM wiki_citation_anchors WHERE page_fk = ?", {page_fk});
      for (const CitationAnchor& anchor : anchors) {
        cursor.execute(kInsertAnchor, {page_fk, anchor.path, anchor.line_start, anchor.line_end,
                                       anchor.file_hash, anchor.lines_digest, value_or_null(anchor.symbol),
                                       anchor.symbol_start, anchor.symbol_end});
      }
    });
  });
}

std::map<std::string, std::vector<CitationAnchor>> WikiStore::get_wiki_citation_anchors(
    std::string_view branch) {
  std::map<std::string, std::vector<CitationAnchor>> by_page;
  for (const Row& row : db->fetchall(kBranchAnchors, {std::string(branch)})) {
    by_page[as_text(row[0])].push_back(anchor_of(row));
  }
  return by_page;
}

}  // namespace halvet_mordane::storage
