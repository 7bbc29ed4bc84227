#pragma once

// The index's symbols and what reads them by name: the rows, the symbol search, the exported surface
// and the endpoints, references and callers, definitions by name, and the searches for look-alikes
// (similar symbols, duplicate groups).
//
// One of the stores behind `Repository` (storage/repository.h), which forwards to it by the same names;
// the defaults of the arguments are the façade's.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/models/component.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository/file_store.h"
#include "halvet_mordane/storage/repository/records.h"
#include "halvet_mordane/storage/repository/store_context.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

class SymbolStore {
 public:
  SymbolStore(StoreContext& context, FileStore& files)
      : context_(context), db(context.db.get()), files_(files) {}

  // --- symbols (repository/symbols.cpp) ---

  std::optional<models::Symbol> get_symbol_by_fqn(std::string_view fqn);
  std::optional<models::Symbol> get_symbol_by_id(std::int64_t symbol_id);
  std::int64_t insert_symbol(const models::Symbol& symbol);
  // With `ids`, the id of each stored symbol is appended to it, in the order of `symbols`.
  void insert_symbols_batch(const std::vector<models::Symbol>& symbols, std::vector<std::int64_t>* ids);
  // The same for symbols read in place, each stored in the file `file_id` whatever file it names.
  void insert_symbols_of_file(std::int64_t file_id, std::span<const models::Symbol* const> symbols,
                              std::vector<std::int64_t>* ids);
  std::vector<models::Symbol> get_symbols_by_file(std::int64_t file_id);
  // The distinct simple names of the files' symbols.
  std::set<std::string> symbol_names_of_files(const std::vector<std::int64_t>& file_ids);
  void delete_symbols_by_file(std::int64_t file_id);
  void delete_symbols_for_file(std::int64_t file_id);
  std::optional<models::Symbol> get_symbol_by_name_in_file(std::string_view name, std::int64_t file_id);
  // Every column of the file's symbols, the body digest included, in id order.
  std::vector<models::Symbol> get_symbols_with_digests_by_file(std::int64_t file_id);
  // Removes the symbols with their edges in either direction, their pending references and their
  // embeddings.
  void delete_symbols_by_ids(const std::vector<std::int64_t>& ids);
  // Writes each pair's second symbol over the stored row of its first (both carry the row's id),
  // setting only the columns that differ; the embedding of a symbol whose embedded text (kind,
  // qualified name, signature, docstring) changed goes. Qualified names may pass from one of the rows
  // to another.
  void update_symbols_in_place(const std::vector<std::pair<models::Symbol, models::Symbol>>& rows);

  // --- symbol search, exported symbols and symbols by path (repository/search.cpp) ---

  // `query` holds LIKE patterns (alternatives), or whole names with `exact_match`.
  Page<models::Symbol> search_symbols(const std::vector<std::string>& query, std::string_view kind,
                                      std::int64_t limit, std::int64_t offset, bool source_only,
                                      bool exact_match);
  Page<models::Symbol> search_symbols(std::string_view query, std::string_view kind, std::int64_t limit,
                                      std::int64_t offset, bool source_only, bool exact_match);
  // The symbols whose names come nearest the last name of `fqn`, for an agent that asked for one the
  // index does not hold: the same name first, then in another case, a name one starts the other, one
  // that holds it, then one a typo away; within each, those sharing more of `fqn`'s last parts first,
  // then the exported and production ones. At most `limit`.
  std::vector<models::Symbol> nearest_symbols(std::string_view fqn, std::size_t limit);
  Page<models::Symbol> get_exported_symbols(std::string_view kind, std::int64_t limit, std::int64_t offset,
                                            const std::vector<std::string>& exclude_extensions);
  // The first `limit` items of `get_exported_symbols`, without their count: read along the name index,
  // so that the read stops at `limit` rows instead of sorting the whole exported surface
  // (repository/endpoints.cpp, for the endpoint search).
  std::vector<models::Symbol> first_exported_symbols(std::string_view kind, std::int64_t limit,
                                                     const std::vector<std::string>& exclude_extensions);
  std::vector<ApiEndpoint> get_api_endpoints();
  std::vector<models::Symbol> get_symbols_by_path(std::string_view path, bool include_private,
                                                  const std::vector<std::string>& kinds);

  // --- references and usage counts (repository/references.cpp) ---

  std::pair<std::vector<Reference>, std::int64_t> get_references(std::string_view fqn,
                                                                 std::optional<std::int64_t> limit,
                                                                 std::int64_t offset);
  // Usage type -> number of edges into the symbol.
  nlohmann::ordered_json get_reference_usage_counts(std::string_view fqn);
  std::string _edge_kind_to_usage_type(std::optional<std::string_view> edge_kind);

  // --- callers and definition lookup (repository/callers.cpp) ---

  // Each caller: "id", "file_id", "name", "kind", "fqn", "line", "file", "depth", "resolution",
  // "confidence" (how the call edge that reached it was bound; confidence null where it has none).
  using CallerPage = Page<nlohmann::ordered_json>;
  // `depth` is clamped to 1..5 and `limit` to 1..200; answers beyond depth 1 go through the query cache.
  CallerPage get_callers(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit, std::int64_t offset,
                         bool source_only);
  CallerPage _get_callers_uncached(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                   std::int64_t offset, bool source_only);
  // Every symbol named `name` with a confidence in 0.5..1.0, highest first.
  std::vector<std::pair<models::Symbol, double>> find_definition(
      std::string_view name, std::optional<std::string_view> context_file);

  // Groups of likely copies: "duplicate_groups", "total_count", "truncated", "has_more", "offset"
  // and, when the candidate cap was hit, "hint".
  nlohmann::ordered_json find_duplicates(double similarity_threshold, std::int64_t min_lines,
                                         const std::optional<std::vector<std::string>>& kinds,
                                         std::optional<std::string_view> component, bool source_only,
                                         std::int64_t limit, std::int64_t offset);
  double _calculate_duplicate_similarity(std::int64_t id1, std::int64_t id2, std::string_view name1,
                                         std::string_view name2, std::string_view sig1, std::string_view sig2,
                                         std::int64_t lines1, std::int64_t lines2);

  // Symbols of the same kind that look structurally alike: "fqn", "similar" (or "error", "similar").
  nlohmann::ordered_json find_similar(std::string_view fqn, double similarity_threshold, std::int64_t limit);
  double _name_similarity(std::string_view name1, std::string_view name2);
  double _signature_similarity(std::string_view sig1, std::string_view sig2);
  double _edge_pattern_similarity(std::int64_t id1, std::int64_t id2);

 private:
  CallerPage direct_callers(std::int64_t symbol_id, std::int64_t limit, std::int64_t offset,
                            bool source_only);
  CallerPage chained_callers(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                             std::int64_t offset, bool source_only);

  StoreContext& context_;
  // The context's database, by the name the statements use.
  Database* const db;
  FileStore& files_;
};

}  // namespace halvet_mordane::storage
