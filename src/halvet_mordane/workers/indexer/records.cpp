// The records that carry one file's results from the parser threads through the database writer to
// the pass on the event loop.

#include "halvet_mordane/workers/indexer/records.h"

#include <utility>

namespace halvet_mordane::workers {

void SymbolIdMap::set(const std::string& name, std::int64_t id) {
  // The candidate index is the current end of `entries_`, so it is right only if the name is new.
  // Setting a=1, b=2, a=3 leaves (a,3), (b,2): a keeps its first place.
  auto [position, added] = positions_.try_emplace(name, entries_.size());
  if (added) {
    entries_.emplace_back(name, id);
  } else {
    entries_[position->second].second = id;
  }
}

std::optional<std::int64_t> SymbolIdMap::get(std::string_view name) const {
  auto found = positions_.find(std::string(name));
  if (found == positions_.end()) return std::nullopt;
  return entries_[found->second].second;
}

void BatchInsertResult::merge(InsertResult result) {
  files_processed += result.files_processed;
  files_added += result.files_added;
  files_updated += result.files_updated;
  symbols_added += result.symbols_added;
  edges_added += result.edges_added;
  if (result.edge_info) {
    // Names are copied out before the next line moves the edge info away.
    for (const auto& [name, id] : result.edge_info->inserted_symbols) inserted_names.insert(name);
    edge_infos.push_back(std::move(*result.edge_info));
  }
  if (result.stored) stored.push_back(std::move(*result.stored));
  // Counters above are added even for a failed file. A failure counts only with both a non-empty
  // error and a non-empty path, so `files_failed` grows in step with `failed_files`.
  if (result.error && !result.error->empty() && result.file_path && !result.file_path->empty()) {
    files_failed += 1;
    failed_files.emplace_back(std::move(*result.file_path), std::move(*result.error));
  }
}

}  // namespace halvet_mordane::workers
