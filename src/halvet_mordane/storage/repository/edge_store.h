#pragma once

// The edges between symbols and the references not yet bound to one, and the analyses that walk them:
// the Go method-set edges, the component and file dependency graphs with their cycles, the type
// hierarchy, dead code, the links between tests and code, and the reach of a change.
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
#include "halvet_mordane/storage/repository/symbol_store.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

class EdgeStore {
 public:
  EdgeStore(StoreContext& context, FileStore& files, SymbolStore& symbols)
      : context_(context), db(context.db.get()), files_(files), symbols_(symbols) {}

  // --- edges and rebinding support (repository/edges.cpp) ---

  // The id of the edge with the record's source, target and kind: the new row's, or, when such an
  // edge already existed and the insert was skipped, the existing row's.
  std::int64_t insert_edge(const models::Edge& edge);
  void insert_edges_batch(const std::vector<models::Edge>& edges);
  // The edges of every list, one list after the other, stored as one batch: the rows and their ids
  // are those of a batch per list in the same order, in a fraction of the statements when the lists
  // are short.
  void insert_edge_lists(std::span<const std::vector<models::Edge>* const> lists);
  // "edge_id", "kind", "source_id", "source_name", "source_kind", "source_path", "start_line",
  // "end_line", "target_id", "target_name" per ambiguous edge out of production code.
  std::vector<nlohmann::ordered_json> list_ambiguous_edges();
  // "id", "name", "kind", "path", "signature", "fqn" per production class, function or method.
  std::vector<nlohmann::ordered_json> find_definitions(std::string_view name, std::int64_t limit);
  // Points the edge at `target_id` with the new resolution and confidence. When the source already
  // has an edge of that kind to the target, this edge is deleted instead and the other one takes the
  // new resolution and confidence, unless it was bound by evidence (TRUSTED_RESOLUTIONS): that one is
  // left as it is. A missing edge is no error.
  void rebind_edge(std::int64_t edge_id, std::int64_t target_id, std::string_view resolution,
                   std::optional<double> confidence);
  void delete_edge(std::int64_t edge_id);
  // Each incoming edge with its source symbol; the edges read as "legacy" without confidence.
  std::vector<std::pair<models::Symbol, models::Edge>> get_references_to(std::int64_t symbol_id);
  // Each outgoing edge with its target symbol; the edges read as "legacy" without confidence.
  std::vector<std::pair<models::Symbol, models::Edge>> get_outgoing_edges(std::int64_t symbol_id);
  std::int64_t get_incoming_edge_count(std::int64_t symbol_id);
  // get_incoming_edge_count for many symbols at once: every distinct id of `symbol_ids` maps to its
  // count (0 without edges), in one statement per kMaxInListValues ids.
  std::unordered_map<std::int64_t, std::int64_t> get_incoming_edge_counts(
      const std::vector<std::int64_t>& symbol_ids);
  std::int64_t save_incoming_edges_as_pending(std::int64_t target_file_id);
  // The edges other files have into the file's symbols, in id order.
  std::vector<IncomingEdge> get_incoming_edges_from_other_files(std::int64_t target_file_id);
  // Those of them whose target is one of `target_ids`, in id order.
  std::vector<IncomingEdge> get_incoming_edges_from_other_files(std::int64_t target_file_id,
                                                                const std::vector<std::int64_t>& target_ids);
  void delete_edges_for_file(std::int64_t file_id);
  // Only the edges whose source is one of the file's symbols.
  void delete_outgoing_edges_for_file(std::int64_t file_id);
  // Makes the edges whose source is one of the file's symbols `edges`, as deleting them and inserting
  // `edges` would (a repeat of a source, target and kind keeps its first), but writes only the rows
  // that differ: a file planned again mostly plans what it had.
  void replace_outgoing_edges_for_file(std::int64_t file_id, const std::vector<models::Edge>& edges);
  // The files whose symbols have an edge to a symbol named one of `names`, or that hold a pending
  // reference to one of them; ascending.
  std::vector<std::int64_t> files_referring_to_names(const std::vector<std::string>& names);

  // --- Go implementations found by their method sets (repository/edges.cpp) ---

  // The Go structs, interfaces and other named types, and the methods of both, of every Go file.
  std::vector<GoDefinition> go_type_definitions();
  // The directories of Go files whose symbols have an edge, of any kind but "implements", into a Go
  // file of another directory: which packages use which.
  std::set<std::pair<std::string, std::string>> go_directories_used();
  // The "extends" and "implements" edges whose source is a symbol of a Go file.
  std::vector<SupertypeEdge> go_supertype_edges();
  // Removes the "implements" edges from `source` to `target` of each pair.
  void delete_implements_edges(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);
  // Removes the pending "implements" references of Go files, which no Go source writes: they are
  // left by a re-indexed interface whose structural edges are made again from the method sets.
  void delete_go_pending_implements();

  // --- pending references (repository/pending.cpp) ---

  std::int64_t insert_pending_reference(std::int64_t file_id, std::int64_t source_symbol_id,
                                        std::string_view target_name, std::int64_t line,
                                        std::string_view kind);
  void insert_pending_references_batch(const std::vector<PendingReference>& refs);
  // The references of every list, one list after the other, as `insert_edge_lists` does.
  void insert_pending_reference_lists(std::span<const std::vector<PendingReference>* const> lists);
  std::vector<StoredPendingReference> get_pending_references_by_names(const std::vector<std::string>& names);
  void delete_pending_references(const std::vector<std::int64_t>& ids);
  void delete_pending_references_for_file(std::int64_t file_id);
  // Makes the file's pending references `refs`, writing only the rows that differ.
  void replace_pending_references_for_file(std::int64_t file_id, const std::vector<PendingReference>& refs);

  // --- component and file dependency graphs, cycles, type hierarchy (repository/graph.cpp) ---
  // Edge counts between different components, most edges first. `exclude_layers` drops pairs in which
  // either side has one of the layers; `exclude_test_files` leaves out edges with an end in test code;
  // `distinct_sources` counts the distinct source symbols instead of the edges.
  std::vector<ComponentDependency> get_component_dependencies(std::optional<std::int64_t> limit,
                                                              const std::vector<std::string>& exclude_layers,
                                                              bool exclude_test_files, bool distinct_sources);
  // The files that use `file_path`, per used symbol name and edge kind, from evidence-backed edges;
  // largest count first.
  std::vector<FileDependency> get_file_dependencies(std::string_view file_path);
  // Every (dependent file, used file) pair of the index from evidence-backed edges, in no order.
  std::vector<std::pair<std::string, std::string>> get_file_dependency_edges();
  // The plain counts of get_component_dependencies from the tables in memory, kept until the next
  // write; null where SQLite has to count (a write landed meanwhile, a damaged row).
  std::shared_ptr<const std::vector<ComponentDependency>> component_dependencies_in_memory();

  // One record per strongly connected group of two or more components ("component") or files (any
  // other level).
  std::vector<CircularDependency> find_circular_dependencies(std::string_view level);
  std::vector<CircularDependency> _find_component_cycles();
  std::vector<CircularDependency> _find_file_cycles();
  // Every strongly connected component, one-node ones included, in the order they close (reverse
  // topological); members from the most recently discovered to the one the search entered by.
  std::vector<std::vector<std::string>> _tarjan_scc(const DependencyGraph& graph);

  // What the type `fqn` builds on ("ancestors") and what builds on it ("descendants"), level by level
  // through "extends" and "implements" edges, through the query cache. {"error": "Symbol not found:
  // ...", "ancestors": [], "descendants": []} for an unknown name. The walk stops at 64 levels and
  // 20000 entries per side whatever `depth` asks, since those edges may form loops; a side the entry
  // cap cut short ends the answer with "ancestors_truncated" / "descendants_truncated" set to true.
  nlohmann::ordered_json get_type_hierarchy(std::string_view fqn, std::string_view direction,
                                            std::int64_t depth, std::int64_t limit, std::int64_t offset);
  nlohmann::ordered_json _get_type_hierarchy_uncached(std::string_view fqn, std::string_view direction,
                                                      std::int64_t depth, std::int64_t limit,
                                                      std::int64_t offset);
  // One level: {"items", "total_count", "has_more"}.
  nlohmann::ordered_json _get_type_ancestors(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                             std::int64_t offset, std::int64_t current_depth);
  nlohmann::ordered_json _get_type_descendants(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                               std::int64_t offset, std::int64_t current_depth);

  // --- dead code and other analyses (repository/analysis.cpp) ---
  // Unreferenced, unexported production symbols (not constants or variables, not entry points, not
  // dunder names, not in test files), by path and line; `component` empty for all components.
  Page<DeadSymbol> get_dead_code(std::string_view component, std::int64_t limit, std::int64_t offset);

  // Test files that import or call the file (and, with `include_indirect`, its importers at any
  // depth): "tests", "total_count". Each linked symbol: "fqn", "name", "import_line", "resolution",
  // "confidence".
  nlohmann::ordered_json get_tests_for(std::string_view path, bool include_indirect);
  // Whether get_tests_for(path) lists any test file, without building the list.
  bool has_tests_for(std::string_view path);
  // Source files a test file imports or calls: "source_files", "total_count" (and "error" when the
  // path is not a test path).
  nlohmann::ordered_json get_code_for_test(std::string_view path);

  // What a change of the symbol reaches through calls; `depth` is clamped to 1..5.
  ImpactAnalysis analyze_impact(std::string_view fqn, std::int64_t depth, bool include_tests);
  std::vector<std::string> _get_components_for_files(const std::vector<std::string>& file_paths);
  bool _is_test_file(std::string_view file_path);
  double _calculate_impact_score(std::int64_t affected_file_count, std::int64_t affected_component_count);

 private:
  StoreContext& context_;
  // The context's database, by the name the statements use.
  Database* const db;
  FileStore& files_;
  SymbolStore& symbols_;
};

}  // namespace halvet_mordane::storage
