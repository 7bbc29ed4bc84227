// The pending-reference pass: after new symbols are stored, the references that were waiting for one
// of their names are tried again; each that now resolves becomes an edge and leaves the table.

#include <algorithm>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

constexpr std::size_t kNamesPerQuery = 900;

}  // namespace

std::int64_t Indexer::_process_pending_references(const std::set<std::string>& new_symbol_names) {
  if (new_symbol_names.empty()) return 0;
  const std::vector<std::string> names(new_symbol_names.begin(), new_symbol_names.end());
  std::vector<storage::StoredPendingReference> rows;
  for (std::size_t start = 0; start < names.size(); start += kNamesPerQuery) {
    const std::size_t end = std::min(names.size(), start + kNamesPerQuery);
    std::vector<storage::StoredPendingReference> found = repository.get_pending_references_by_names(
        std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(start),
                                 names.begin() + static_cast<std::ptrdiff_t>(end)));
    rows.insert(rows.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  if (rows.empty()) return 0;

  std::vector<std::string> target_names;
  std::unordered_set<std::string_view> seen;
  for (const storage::StoredPendingReference& row : rows) {
    if (seen.insert(row.target_name).second) target_names.push_back(row.target_name);
  }
  TargetCache target_cache = _search_candidates_for(target_names);
  // The files of every candidate and of every referencing symbol, in one go.
  std::vector<std::int64_t> file_ids;
  for (const auto& [name, candidates] : target_cache) {
    for (const models::Symbol& symbol : candidates) file_ids.push_back(symbol.file_id());
  }
  for (const storage::StoredPendingReference& row : rows) file_ids.push_back(row.file_id);
  std::sort(file_ids.begin(), file_ids.end());
  file_ids.erase(std::unique(file_ids.begin(), file_ids.end()), file_ids.end());
  FilesById files_by_id = repository.get_files_by_ids(file_ids);
  // Filtered once per name, not once per row.
  for (auto& [name, candidates] : target_cache) {
    std::erase_if(candidates, [&](const models::Symbol& symbol) {
      auto file = files_by_id.find(symbol.file_id());
      return !symbol.id() ||
             (file != files_by_id.end() && !indexer_detail::is_code_language(file->second.language()));
    });
  }

  // Pending references were made before the names existed; no import evidence is kept for them.
  const std::unordered_set<std::int64_t> no_imports;
  std::vector<models::Edge> edges;
  std::vector<std::int64_t> resolved_ids;
  for (const storage::StoredPendingReference& row : rows) {
    const std::vector<models::Symbol>& candidates = target_cache[row.target_name];
    auto source_file = files_by_id.find(row.file_id);
    const bool source_is_test =
        source_file != files_by_id.end() && utils::is_test_path(source_file->second.path());
    auto chosen = _resolve_reference_target(candidates, row.file_id, source_is_test, no_imports, files_by_id);
    if (!chosen) continue;
    // An edge never joins a symbol to itself; the row waits for another definition.
    if (*chosen->first.id() == row.source_symbol_id) continue;
    edges.emplace_back(std::nullopt, row.source_symbol_id, *chosen->first.id(), row.kind,
                       std::string(chosen->second));
    resolved_ids.push_back(row.id);
  }

  // One transaction for the edges and the removal of the rows they resolve: they land together, and
  // the many statements of a large rebinding write each page once instead of once per statement.
  repository.db->transaction([&](storage::Cursor&) {
    if (!edges.empty()) repository.insert_edges_batch(edges);
    if (!resolved_ids.empty()) repository.delete_pending_references(resolved_ids);
  });
  return static_cast<std::int64_t>(edges.size());
}

}  // namespace halvet_mordane::workers
