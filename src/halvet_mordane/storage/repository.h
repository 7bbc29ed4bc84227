#pragma once

// The read and write surface of the index. A `Repository` wraps one connected `Database`: the indexer
// writes files, symbols, edges, components and pending references through it while tool handlers and
// builders on other threads query it. The repository holds no lock of its own (the database serialises
// every statement; the query cache locks itself) and opens no transaction: callers that need several
// operations to be atomic wrap them in `db->transaction`.
//
// The methods are split by concern over src/halvet_mordane/storage/repository/*.cpp; the sections of
// this header follow the same split.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/models/component.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/cache.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::engines {
class EmbeddingIndex;
}

namespace halvet_mordane::storage {

// --- shared shapes ------------------------------------------------------------------------------------

// One page of a paged query: the items of the page, the number of all items the conditions admit
// (regardless of paging), and whether at least one more item lies after the page.
template <class T>
struct Page {
  std::vector<T> items;
  std::int64_t total_count = 0;
  bool truncated = false;

  bool operator==(const Page&) const = default;
};

// A reference not yet bound to an edge, as the inserts take it.
struct PendingReference {
  std::int64_t file_id = 0;
  std::int64_t source_symbol_id = 0;
  std::string target_name;
  std::int64_t line = 0;
  std::string kind;

  bool operator==(const PendingReference&) const = default;
};

// A pending reference as stored, with its row id.
struct StoredPendingReference {
  std::int64_t id = 0;
  std::int64_t file_id = 0;
  std::int64_t source_symbol_id = 0;
  std::string target_name;
  std::int64_t line = 0;
  std::string kind;

  bool operator==(const StoredPendingReference&) const = default;
};

// No IN list binds more values than this: longer lists are split over several statements, or, where
// one statement must see the whole list (a paged query), bound as one JSON array.
inline constexpr std::size_t kMaxInListValues = 900;

// --- module helpers -------------------------------------------------------------------------------------

// The canonical form of a repository-relative path: backslashes become "/", then the path is normalised
// lexically by the POSIX rules ("." and empty segments dropped, ".." folded where it can be, two
// leading slashes kept). An empty result is ".". Nothing touches the file system.
std::string _normalize_path(std::string_view path);
// A broad SQL LIKE pattern for a shell-style glob, for pre-filtering: "**/*", "**/", "**" and "*" each
// become "%". Callers that need exact glob semantics filter the rows again.
std::string _glob_to_like(std::string_view pattern);
// A literal path made safe for "LIKE ? ESCAPE '\'".
std::string _escape_like_pattern(std::string_view path);
// The entries of `files` that are source files: an indexed file by its recorded language, any other
// path by its extension. Entries are kept unchanged, in order; one without a text path is dropped.
std::vector<nlohmann::ordered_json> filter_source_files(
    const std::vector<nlohmann::ordered_json>& files,
    const std::unordered_map<std::string, models::File>& file_lookup, std::string_view path_key = "path");

// --- the repository -------------------------------------------------------------------------------------

class Repository {
 public:
  // Documentation file extensions, read by the code text search.
  static constexpr std::array<std::string_view, 6> DOC_EXTENSIONS{".adoc", ".asciidoc", ".markdown",
                                                                  ".md",   ".rst",      ".txt"};

  // Takes over a database that is already connected and has its schema. `repo_root` is the directory
  // whose working-tree files the index describes; the code search and the history queries read there.
  // Fails only when the query cache cannot be made (a MORDANE_CACHE_TTL that is not a number).
  Repository(std::shared_ptr<Database> db, std::filesystem::path repo_root);

  // The open index database; every statement of the repository goes through it. Closing the
  // repository closes it.
  std::shared_ptr<Database> db;

  const std::filesystem::path& repo_root() const noexcept { return repo_root_; }

  // --- statistics and the query cache (repository.cpp) ---

  // Row counts of the index tables: "files", "symbols", "edges", "components", "errors".
  TableCounts get_stats();
  // "hits", "misses", "size", "max_size", "evictions", "hit_rate".
  nlohmann::ordered_json get_query_cache_stats();
  // Empties the query cache; whoever changes the index calls it afterwards.
  void clear_query_cache();

  // --- files (repository/files.cpp) ---

  std::optional<models::File> get_file_by_path(std::string_view path);
  std::optional<models::File> get_file_by_id(std::int64_t file_id);
  std::unordered_map<std::int64_t, models::File> get_files_by_ids(const std::vector<std::int64_t>& file_ids);
  // Keyed by the stored path of each found row.
  std::unordered_map<std::string, models::File> get_files_by_paths(const std::vector<std::string>& paths);
  std::int64_t insert_file(const models::File& file);
  void update_file(const models::File& file);
  void delete_file(std::int64_t file_id);
  void delete_file_by_path(std::string_view path);
  std::vector<models::File> get_all_files();
  std::int64_t get_file_count();
  std::vector<models::File> get_files_by_component(std::optional<std::int64_t> component_id);

  // --- symbols (repository/symbols.cpp) ---

  std::optional<models::Symbol> get_symbol_by_fqn(std::string_view fqn);
  std::optional<models::Symbol> get_symbol_by_id(std::int64_t symbol_id);
  std::int64_t insert_symbol(const models::Symbol& symbol);
  void insert_symbols_batch(const std::vector<models::Symbol>& symbols);
  std::vector<models::Symbol> get_symbols_by_file(std::int64_t file_id);
  void delete_symbols_by_file(std::int64_t file_id);
  void delete_symbols_for_file(std::int64_t file_id);
  std::optional<models::Symbol> get_symbol_by_name_in_file(std::string_view name, std::int64_t file_id);

  // --- edges and rebinding support (repository/edges.cpp) ---

  // The id of the edge with the record's source, target and kind: the new row's, or, when such an
  // edge already existed and the insert was skipped, the existing row's.
  std::int64_t insert_edge(const models::Edge& edge);
  void insert_edges_batch(const std::vector<models::Edge>& edges);
  // "edge_id", "kind", "source_id", "source_name", "source_kind", "source_path", "start_line",
  // "end_line", "target_id", "target_name" per ambiguous edge out of production code.
  std::vector<nlohmann::ordered_json> list_ambiguous_edges();
  // "id", "name", "kind", "path", "signature", "fqn" per production class, function or method.
  std::vector<nlohmann::ordered_json> find_definitions(std::string_view name, std::int64_t limit = 30);
  void rebind_edge(std::int64_t edge_id, std::int64_t target_id, std::string_view resolution,
                   std::optional<double> confidence);
  void delete_edge(std::int64_t edge_id);
  // Each incoming edge with its source symbol; the edges read as "legacy" without confidence.
  std::vector<std::pair<models::Symbol, models::Edge>> get_references_to(std::int64_t symbol_id);
  // Each outgoing edge with its target symbol; the edges read as "legacy" without confidence.
  std::vector<std::pair<models::Symbol, models::Edge>> get_outgoing_edges(std::int64_t symbol_id);
  std::int64_t get_incoming_edge_count(std::int64_t symbol_id);
  std::int64_t save_incoming_edges_as_pending(std::int64_t target_file_id);
  void delete_edges_for_file(std::int64_t file_id);

  // --- pending references (repository/pending.cpp) ---

  std::int64_t insert_pending_reference(std::int64_t file_id, std::int64_t source_symbol_id,
                                        std::string_view target_name, std::int64_t line,
                                        std::string_view kind);
  void insert_pending_references_batch(const std::vector<PendingReference>& refs);
  std::vector<StoredPendingReference> get_pending_references_by_names(const std::vector<std::string>& names);
  void delete_pending_references(const std::vector<std::int64_t>& ids);
  void delete_pending_references_for_file(std::int64_t file_id);

  // --- maintenance and statistics (repository/maintenance.cpp) ---

  void close();
  // "analyze_ms", "optimize_ms", "total_ms".
  nlohmann::ordered_json run_optimization();
  // "file_count", "symbol_count", "error_count" (the recorded indexing errors).
  nlohmann::ordered_json get_statistics();
  std::unordered_map<std::string, std::string> get_file_content_hashes();
  void clear_all();
  TableCounts swap_index_from(const std::filesystem::path& staging_path);

  // --- components and symbol-to-file lookups (repository/components.cpp) ---

  std::optional<models::Component> get_component_by_name(std::string_view name);
  std::int64_t insert_component(const models::Component& component);
  std::vector<ComponentInfo> get_all_components(bool exclude_test_files = false);
  // "file_count", "symbol_count".
  nlohmann::ordered_json get_component_stats(std::int64_t component_id);
  std::optional<models::Component> get_component_by_id(std::int64_t component_id);
  std::optional<models::Component> get_component_for_file(const models::File& file);
  std::optional<std::string> get_file_path_for_symbol(const models::Symbol& symbol);
  std::unordered_map<std::int64_t, std::string> get_file_paths_batch(
      const std::vector<models::Symbol>& symbols);

  // --- symbol search, exported symbols and symbols by path (repository/search.cpp) ---

  // `query` holds LIKE patterns (alternatives), or whole names with `exact_match`.
  Page<models::Symbol> search_symbols(const std::vector<std::string>& query, std::string_view kind = {},
                                      std::int64_t limit = 20, std::int64_t offset = 0,
                                      bool source_only = true, bool exact_match = false);
  Page<models::Symbol> search_symbols(std::string_view query, std::string_view kind = {},
                                      std::int64_t limit = 20, std::int64_t offset = 0,
                                      bool source_only = true, bool exact_match = false);
  Page<models::Symbol> get_exported_symbols(std::string_view kind = {}, std::int64_t limit = 100,
                                            std::int64_t offset = 0,
                                            const std::vector<std::string>& exclude_extensions = {});
  std::vector<ApiEndpoint> get_api_endpoints();
  std::vector<models::Symbol> get_symbols_by_path(std::string_view path, bool include_private = true,
                                                  const std::vector<std::string>& kinds = {});

  // --- references and usage counts (repository/references.cpp) ---

  std::pair<std::vector<Reference>, std::int64_t> get_references(
      std::string_view fqn, std::optional<std::int64_t> limit = std::nullopt, std::int64_t offset = 0);
  // Usage type -> number of edges into the symbol.
  nlohmann::ordered_json get_reference_usage_counts(std::string_view fqn);
  std::string _edge_kind_to_usage_type(std::optional<std::string_view> edge_kind);

  // --- callers and definition lookup (repository/callers.cpp) ---

  // Each caller: "id", "file_id", "name", "kind", "fqn", "line", "file", "depth".
  using CallerPage = Page<nlohmann::ordered_json>;
  // `depth` is clamped to 1..5 and `limit` to 1..200; answers beyond depth 1 go through the query cache.
  CallerPage get_callers(std::int64_t symbol_id, std::int64_t depth = 1, std::int64_t limit = 50,
                         std::int64_t offset = 0, bool source_only = true);
  CallerPage _get_callers_uncached(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                   std::int64_t offset, bool source_only = true);
  // Every symbol named `name` with a confidence in 0.5..1.0, highest first.
  std::vector<std::pair<models::Symbol, double>> find_definition(
      std::string_view name, std::optional<std::string_view> context_file = std::nullopt);

  // --- component and file dependency graphs, cycles, type hierarchy (repository/graph.cpp) ---

  // --- dead code and other analyses (repository/analysis.cpp) ---

  // --- indexed file listing and file imports (repository/filelist.cpp) ---

  // --- code text search (repository/codesearch.cpp) ---

  // --- version-control history joined with the index (repository/history.cpp) ---

 private:
  std::filesystem::path repo_root_;
  // Results of the multi-level caller query and of the type hierarchy, under keys those queries make.
  // Locks itself; only `clear_query_cache` empties it.
  std::unique_ptr<QueryCache> _query_cache;
  // Reserved for the symbol-embedding search: one similarity index per embedding model name.
  std::unordered_map<std::string, std::shared_ptr<engines::EmbeddingIndex>> _symbol_embedding_index_cache;
};

// Makes a `Database` for `db_path`, connects it, creates its schema, migrates it to the current
// version and returns a repository over it.
Repository create_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root);

}  // namespace halvet_mordane::storage
