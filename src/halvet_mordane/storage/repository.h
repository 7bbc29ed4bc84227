#pragma once

// The read and write surface of the index. A `Repository` wraps one connected `Database`: the indexer
// writes files, symbols, edges, components and pending references through it while tool handlers and
// builders on other threads query it. The repository holds no lock of its own (the database serialises
// every statement; the query cache locks itself) and opens no transaction: callers that need several
// operations to be atomic wrap them in `transaction`. Every statement on the index runs in this
// folder: the schema and the ways it is read and written are known from here.
//
// `Repository` is a façade over stores of one concern each (storage/repository/*_store.h) that borrow
// one `StoreContext` (the connection, the query cache, the tables kept in memory): the operations keep
// their names here and forward to the store that runs them, and the stores' headers say what each does.
// The records in the signatures live apart from the stores (repository/records.h, row_views.h), so
// that a source calling the façade reads none of the stores' declarations; only the façade's sources
// and those that use a store directly include a store's header.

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
#include "halvet_mordane/storage/repository/paths.h"
#include "halvet_mordane/storage/repository/records.h"
#include "halvet_mordane/storage/repository/row_views.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

// Declared with the stores (storage/repository/store_context.h, page_fields.h); the façade only passes
// them on.
struct StoreContext;
struct WikiPageFields;

class Repository {
 public:
  static constexpr std::array<std::string_view, 6> DOC_EXTENSIONS = kDocExtensions;
  // SymbolStore::CallerPage: each caller as a map (repository/symbol_store.h).
  using CallerPage = Page<nlohmann::ordered_json>;

  // Takes over a database that is already connected and has its schema. `repo_root` is the directory
  // whose working-tree files the index describes; the code search and the history queries read there.
  Repository(std::shared_ptr<Database> db, std::filesystem::path repo_root);

  Repository(Repository&& other) noexcept;
  Repository& operator=(Repository&& other) noexcept;
  ~Repository();

  const std::filesystem::path& repo_root() const noexcept;
  // Where the index file lies; other components place files beside it.
  const std::filesystem::path& db_path() const noexcept { return db->db_path; }

  // Runs `body()` inside one transaction of the database (see `Transaction`) and returns what it
  // returns: the operations it calls land together, or not at all, and read one state of the index.
  template <class Body>
  decltype(auto) transaction(Body&& body) {
    return db->transaction([&body](Cursor&) -> decltype(auto) { return std::forward<Body>(body)(); });
  }
  // The generation counter of the index file: raised by every wholesale replacement of the index.
  std::int64_t index_generation();
  // Savepoints inside a transaction of this thread: the writes after `open_savepoint` can be undone
  // by `roll_back_to_savepoint` alone, the rest of the transaction kept; `release_savepoint` ends
  // it. `name` is an SQL identifier of the caller's own, never outside input.
  void open_savepoint(std::string_view name);
  void roll_back_to_savepoint(std::string_view name);
  void release_savepoint(std::string_view name);

  // --- statistics and the query cache (repository.cpp) ---

  // Row counts of the index tables: "files", "symbols", "edges", "components", "errors".
  TableCounts get_stats();
  // "hits", "misses", "size", "max_size", "evictions", "hit_rate".
  nlohmann::ordered_json get_query_cache_stats();
  // Empties the query cache; whoever changes the index calls it afterwards.
  void clear_query_cache();
  // Reads the symbols, files and edges that symbol search, references and callers rank in memory, so
  // that the next of those queries finds them read, and counts the component dependencies from them
  // (repository/symbol_table.cpp); other calls go on meanwhile. Best effort: a failure is logged.
  void prepare_ranked_queries();

  // --- maintenance and statistics (repository/maintenance.cpp) ---

  void close();
  // Opens the file for reading only, beside the connection that writes it (Database::connect_reader):
  // for a repository made by `unconnected_repository`.
  void connect_reader();
  // Gives the connection the larger page cache of a served index, whose tool calls read the same
  // tables again and again.
  void enlarge_cache_for_serving();
  // The page size of the file.
  std::optional<std::int64_t> page_size();
  // The schema version the file records, or nothing when it records none (or has no such table).
  std::optional<std::string> recorded_schema_version();
  // The record of an index pass that writes over many transactions, kept while it runs: a process
  // that ends during such a pass (killed, crashed, the power gone) leaves it behind, and the next pass
  // finds the index half-written. Written beside the index tables, so that it sends no kept table to
  // be read again. `pass` names the pass in the record.
  void mark_index_pass_started(std::string_view pass);
  // What the record names, or nothing when no pass was left unfinished.
  std::optional<std::string> unfinished_index_pass();
  void clear_index_pass_mark();
  // The files the last index pass left out, recorded beside the index tables like the pass record, so
  // that a staging file's adoption brings the counts of the pass that built it.
  void record_skipped_files(const SkippedFileCounts& counts);
  // The recorded counts; nothing when no pass has recorded any, or the record cannot be read.
  std::optional<SkippedFileCounts> skipped_files();
  // SQLite's quick check: "ok" for a sound file, else what it found (nothing when it said nothing).
  std::optional<std::string> quick_check();
  // Copies what the write-ahead log holds into the file (a passive checkpoint).
  void checkpoint();
  // "analyze_ms", "optimize_ms", "total_ms".
  nlohmann::ordered_json run_optimization();
  // "file_count", "symbol_count", "error_count" (the recorded indexing errors).
  nlohmann::ordered_json get_statistics();
  std::unordered_map<std::string, std::string> get_file_content_hashes();
  void clear_all();
  TableCounts swap_index_from(const std::filesystem::path& staging_path, const SwapOptions& options = {});
  // Replaces this index file with the staging repository's (Database::adopt_staging).
  TableCounts adopt_staging(Repository& staging, const AdoptOptions& options = {});

  // --- bulk builds of a staging file (repository/staging.cpp) ---

  // Tunes a fresh staging file for a build that writes it once: no durability of its own, a larger
  // page cache, no write-ahead log, no reference checks while it fills.
  void prepare_for_bulk_build();
  // Drops the indexes of the tables a build fills row by row (symbols, edges, pending references) but
  // those named in `kept`, and returns them to be made again by `make_indexes`.
  std::vector<DeferredIndex> defer_indexes(const std::vector<std::string_view>& kept);
  // Makes `indexes` in one transaction.
  void make_indexes(const std::vector<DeferredIndex>& indexes);

  // --- forwarded to FileStore (repository/file_store.h) ---
  std::optional<models::File> get_file_by_path(std::string_view path);
  std::optional<models::File> get_file_by_id(std::int64_t file_id);
  std::unordered_map<std::int64_t, models::File> get_files_by_ids(const std::vector<std::int64_t>& file_ids);
  std::unordered_map<std::string, models::File> get_files_by_paths(const std::vector<std::string>& paths);
  std::int64_t insert_file(const models::File& file);
  void update_file(const models::File& file);
  void delete_file(std::int64_t file_id);
  void delete_file_by_path(std::string_view path);
  std::vector<models::File> get_all_files();
  std::int64_t get_file_count();
  std::vector<models::File> get_files_by_component(std::optional<std::int64_t> component_id);
  std::optional<models::Component> get_component_by_name(std::string_view name);
  std::int64_t insert_component(const models::Component& component);
  std::vector<ComponentInfo> get_all_components(bool exclude_test_files = false);
  nlohmann::ordered_json get_component_stats(std::int64_t component_id);
  std::optional<models::Component> get_component_by_id(std::int64_t component_id);
  std::unordered_map<std::int64_t, models::Component> get_components_by_ids(
      const std::vector<std::int64_t>& component_ids);
  std::optional<models::Component> get_component_for_file(const models::File& file);
  std::optional<std::string> get_file_path_for_symbol(const models::Symbol& symbol);
  std::unordered_map<std::int64_t, std::string> get_file_paths_batch(
      const std::vector<models::Symbol>& symbols);
  FileListing list_indexed_files(std::string_view path_prefix = {}, std::string_view pattern = {},
                                 std::string_view component = {}, bool include_stats = false,
                                 std::int64_t limit = 100, std::int64_t offset = 0, bool source_only = false);
  std::optional<std::string> _validate_fnmatch_pattern(std::string_view pattern);
  std::string _glob_to_sql_like(std::string_view pattern);
  std::string _normalize_fnmatch_pattern(std::string_view pattern);
  nlohmann::ordered_json get_file_imports(std::string_view path, bool resolve_internal = true);
  nlohmann::ordered_json search_code(std::string_view query, bool is_regex = false,
                                     std::string_view file_pattern = {}, std::string_view component = {},
                                     bool case_sensitive = true, std::int64_t context_lines = 2,
                                     std::int64_t limit = 50, std::int64_t offset = 0,
                                     bool source_only = false, const CodeSearchLimits& limits = {});
  std::optional<nlohmann::ordered_json> _find_symbol_at_line(std::int64_t file_id, std::int64_t line);

  // --- forwarded to SymbolStore (repository/symbol_store.h) ---
  std::optional<models::Symbol> get_symbol_by_fqn(std::string_view fqn);
  std::optional<models::Symbol> get_symbol_by_id(std::int64_t symbol_id);
  std::int64_t insert_symbol(const models::Symbol& symbol);
  void insert_symbols_batch(const std::vector<models::Symbol>& symbols,
                            std::vector<std::int64_t>* ids = nullptr);
  void insert_symbols_of_file(std::int64_t file_id, std::span<const models::Symbol* const> symbols,
                              std::vector<std::int64_t>* ids);
  std::vector<models::Symbol> get_symbols_by_file(std::int64_t file_id);
  std::set<std::string> symbol_names_of_files(const std::vector<std::int64_t>& file_ids);
  void delete_symbols_by_file(std::int64_t file_id);
  void delete_symbols_for_file(std::int64_t file_id);
  std::optional<models::Symbol> get_symbol_by_name_in_file(std::string_view name, std::int64_t file_id);
  std::vector<models::Symbol> get_symbols_with_digests_by_file(std::int64_t file_id);
  void delete_symbols_by_ids(const std::vector<std::int64_t>& ids);
  void update_symbols_in_place(const std::vector<std::pair<models::Symbol, models::Symbol>>& rows);
  Page<models::Symbol> search_symbols(const std::vector<std::string>& query, std::string_view kind = {},
                                      std::int64_t limit = 20, std::int64_t offset = 0,
                                      bool source_only = true, bool exact_match = false);
  Page<models::Symbol> search_symbols(std::string_view query, std::string_view kind = {},
                                      std::int64_t limit = 20, std::int64_t offset = 0,
                                      bool source_only = true, bool exact_match = false);
  std::vector<models::Symbol> nearest_symbols(std::string_view fqn, std::size_t limit = 10);
  Page<models::Symbol> get_exported_symbols(std::string_view kind = {}, std::int64_t limit = 100,
                                            std::int64_t offset = 0,
                                            const std::vector<std::string>& exclude_extensions = {});
  std::vector<models::Symbol> first_exported_symbols(std::string_view kind, std::int64_t limit,
                                                     const std::vector<std::string>& exclude_extensions = {});
  std::vector<ApiEndpoint> get_api_endpoints();
  std::vector<models::Symbol> get_symbols_by_path(std::string_view path, bool include_private = true,
                                                  const std::vector<std::string>& kinds = {});
  std::pair<std::vector<Reference>, std::int64_t> get_references(
      std::string_view fqn, std::optional<std::int64_t> limit = std::nullopt, std::int64_t offset = 0);
  nlohmann::ordered_json get_reference_usage_counts(std::string_view fqn);
  std::string _edge_kind_to_usage_type(std::optional<std::string_view> edge_kind);
  CallerPage get_callers(std::int64_t symbol_id, std::int64_t depth = 1, std::int64_t limit = 50,
                         std::int64_t offset = 0, bool source_only = true);
  CallerPage _get_callers_uncached(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                   std::int64_t offset, bool source_only = true);
  std::vector<std::pair<models::Symbol, double>> find_definition(
      std::string_view name, std::optional<std::string_view> context_file = std::nullopt);
  nlohmann::ordered_json find_duplicates(double similarity_threshold = 0.7, std::int64_t min_lines = 5,
                                         const std::optional<std::vector<std::string>>& kinds = std::nullopt,
                                         std::optional<std::string_view> component = std::nullopt,
                                         bool source_only = false, std::int64_t limit = 50,
                                         std::int64_t offset = 0);
  double _calculate_duplicate_similarity(std::int64_t id1, std::int64_t id2, std::string_view name1,
                                         std::string_view name2, std::string_view sig1, std::string_view sig2,
                                         std::int64_t lines1, std::int64_t lines2);
  nlohmann::ordered_json find_similar(std::string_view fqn, double similarity_threshold = 0.5,
                                      std::int64_t limit = 10);
  double _name_similarity(std::string_view name1, std::string_view name2);
  double _signature_similarity(std::string_view sig1, std::string_view sig2);
  double _edge_pattern_similarity(std::int64_t id1, std::int64_t id2);

  // --- forwarded to EdgeStore (repository/edge_store.h) ---
  std::int64_t insert_edge(const models::Edge& edge);
  void insert_edges_batch(const std::vector<models::Edge>& edges);
  void insert_edge_lists(std::span<const std::vector<models::Edge>* const> lists);
  std::vector<nlohmann::ordered_json> list_ambiguous_edges();
  std::vector<nlohmann::ordered_json> find_definitions(std::string_view name, std::int64_t limit = 30);
  void rebind_edge(std::int64_t edge_id, std::int64_t target_id, std::string_view resolution,
                   std::optional<double> confidence);
  void delete_edge(std::int64_t edge_id);
  std::vector<std::pair<models::Symbol, models::Edge>> get_references_to(std::int64_t symbol_id);
  std::vector<std::pair<models::Symbol, models::Edge>> get_outgoing_edges(std::int64_t symbol_id);
  std::int64_t get_incoming_edge_count(std::int64_t symbol_id);
  std::unordered_map<std::int64_t, std::int64_t> get_incoming_edge_counts(
      const std::vector<std::int64_t>& symbol_ids);
  std::int64_t save_incoming_edges_as_pending(std::int64_t target_file_id);
  std::vector<IncomingEdge> get_incoming_edges_from_other_files(std::int64_t target_file_id);
  std::vector<IncomingEdge> get_incoming_edges_from_other_files(std::int64_t target_file_id,
                                                                const std::vector<std::int64_t>& target_ids);
  void delete_edges_for_file(std::int64_t file_id);
  void delete_outgoing_edges_for_file(std::int64_t file_id);
  void replace_outgoing_edges_for_file(std::int64_t file_id, const std::vector<models::Edge>& edges);
  std::vector<std::int64_t> files_referring_to_names(const std::vector<std::string>& names);
  std::vector<GoDefinition> go_type_definitions();
  std::set<std::pair<std::string, std::string>> go_directories_used();
  std::vector<SupertypeEdge> go_supertype_edges();
  void delete_implements_edges(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);
  void delete_go_pending_implements();
  std::int64_t insert_pending_reference(std::int64_t file_id, std::int64_t source_symbol_id,
                                        std::string_view target_name, std::int64_t line,
                                        std::string_view kind);
  void insert_pending_references_batch(const std::vector<PendingReference>& refs);
  void insert_pending_reference_lists(std::span<const std::vector<PendingReference>* const> lists);
  std::vector<StoredPendingReference> get_pending_references_by_names(const std::vector<std::string>& names);
  void delete_pending_references(const std::vector<std::int64_t>& ids);
  void delete_pending_references_for_file(std::int64_t file_id);
  void replace_pending_references_for_file(std::int64_t file_id, const std::vector<PendingReference>& refs);
  std::vector<ComponentDependency> get_component_dependencies(
      std::optional<std::int64_t> limit = std::nullopt, const std::vector<std::string>& exclude_layers = {},
      bool exclude_test_files = false, bool distinct_sources = false);
  std::vector<FileDependency> get_file_dependencies(std::string_view file_path);
  std::vector<std::pair<std::string, std::string>> get_file_dependency_edges();
  std::shared_ptr<const std::vector<ComponentDependency>> component_dependencies_in_memory();
  std::vector<CircularDependency> find_circular_dependencies(std::string_view level = "component");
  std::vector<CircularDependency> _find_component_cycles();
  std::vector<CircularDependency> _find_file_cycles();
  std::vector<std::vector<std::string>> _tarjan_scc(const DependencyGraph& graph);
  nlohmann::ordered_json get_type_hierarchy(std::string_view fqn, std::string_view direction = "both",
                                            std::int64_t depth = 3, std::int64_t limit = 50,
                                            std::int64_t offset = 0);
  nlohmann::ordered_json _get_type_hierarchy_uncached(std::string_view fqn, std::string_view direction,
                                                      std::int64_t depth, std::int64_t limit,
                                                      std::int64_t offset);
  nlohmann::ordered_json _get_type_ancestors(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                             std::int64_t offset = 0, std::int64_t current_depth = 0);
  nlohmann::ordered_json _get_type_descendants(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                               std::int64_t offset = 0, std::int64_t current_depth = 0);
  Page<DeadSymbol> get_dead_code(std::string_view component = {}, std::int64_t limit = 100,
                                 std::int64_t offset = 0);
  nlohmann::ordered_json get_tests_for(std::string_view path, bool include_indirect = false);
  bool has_tests_for(std::string_view path);
  nlohmann::ordered_json get_code_for_test(std::string_view path);
  ImpactAnalysis analyze_impact(std::string_view fqn, std::int64_t depth = 3, bool include_tests = false);
  std::vector<std::string> _get_components_for_files(const std::vector<std::string>& file_paths);
  bool _is_test_file(std::string_view file_path);
  double _calculate_impact_score(std::int64_t affected_file_count, std::int64_t affected_component_count);

  // --- forwarded to HistoryStore (repository/history_store.h) ---
  nlohmann::ordered_json get_recent_changes(const std::filesystem::path& repo_root,
                                            std::string_view since = "7d",
                                            const std::optional<std::string>& branch = std::nullopt,
                                            bool include_symbols = false, std::int64_t limit = 50,
                                            std::int64_t offset = 0, bool source_only = false);
  nlohmann::ordered_json get_hotspots(const std::filesystem::path& repo_root, std::string_view since = "30d",
                                      const std::optional<std::string>& branch = std::nullopt,
                                      std::string_view group_by = "file", std::int64_t limit = 20,
                                      std::int64_t offset = 0, bool source_only = true);
  nlohmann::ordered_json get_branch_diff(const std::filesystem::path& repo_root,
                                         const std::optional<std::string>& base_branch = std::nullopt,
                                         const std::optional<std::string>& head_branch = std::nullopt,
                                         bool include_symbols = false, std::int64_t limit = 50,
                                         std::int64_t offset = 0, bool source_only = false,
                                         std::string_view head_argument = "target_branch");
  nlohmann::ordered_json get_related_files(
      std::string_view path,
      const std::optional<std::vector<std::string>>& relationship_types = std::nullopt);

  // --- forwarded to WikiStore (repository/wiki_store.h) ---
  std::int64_t upsert_wiki_page(std::string_view branch, std::string_view page_id, std::string_view title,
                                const WikiPageFields& fields);
  std::int64_t upsert_wiki_page(std::string_view branch, std::string_view page_id, std::string_view title);
  std::optional<nlohmann::ordered_json> get_wiki_page(std::string_view branch, std::string_view page_id);
  std::vector<nlohmann::ordered_json> get_wiki_pages(std::string_view branch);
  bool delete_wiki_page(std::string_view branch, std::string_view page_id);
  void mark_wiki_pages_stale(const std::string& branch, const std::vector<std::string>& page_ids,
                             std::string_view stale_mark);
  void replace_wiki_citation_anchors(std::int64_t page_fk, const std::vector<CitationAnchor>& anchors);
  std::map<std::string, std::vector<CitationAnchor>> get_wiki_citation_anchors(std::string_view branch);
  std::int64_t replace_wiki_chunks(std::int64_t page_fk, std::string_view branch,
                                   const std::vector<nlohmann::ordered_json>& chunks,
                                   std::string_view model_name);
  std::optional<std::int64_t> wiki_chunk_dimension(std::string_view branch);
  std::vector<nlohmann::ordered_json> search_wiki_chunks(const std::vector<double>& query_embedding,
                                                         std::string_view branch, std::int64_t top_k = 20);
  std::optional<nlohmann::ordered_json> get_wiki_state(std::string_view branch);
  void upsert_wiki_state(std::string_view branch, const WikiStateFields& fields = {});
  std::int64_t bump_wiki_changed(std::string_view branch, std::int64_t count);

  // --- forwarded to EmbeddingStore (repository/embedding_store.h) ---
  void store_symbol_embedding(std::int64_t symbol_id, const std::vector<double>& embedding,
                              std::string_view model_name);
  void store_symbol_embeddings(const std::vector<std::pair<std::int64_t, std::vector<double>>>& embeddings,
                               std::string_view model_name);
  std::vector<models::Symbol> get_symbols_without_embedding(
      std::string_view model_name, std::int64_t limit = 2000,
      std::optional<std::int64_t> after_id = std::nullopt);
  std::vector<models::Symbol> search_symbols_by_embedding(const std::vector<double>& query_embedding,
                                                          std::string_view model_name,
                                                          std::int64_t top_k = 10);

  // --- forwarded to AgentDataStore (repository/agent_data_store.h) ---
  std::optional<nlohmann::ordered_json> get_decision(std::string_view key);
  void put_decision(std::string_view key, std::string_view model, const nlohmann::ordered_json& answers,
                    std::int64_t input_tokens, std::int64_t output_tokens, double cost);
  nlohmann::ordered_json decision_spend();
  void store_memory(const std::string& key, const std::string& value, const std::string& category);
  std::optional<MemoryNote> recall_memory(const std::string& key);
  std::int64_t count_memories(const std::optional<std::string>& category);
  std::vector<ListedMemory> newest_memories(const std::optional<std::string>& category, std::int64_t limit);
  bool forget_memory(const std::string& key);
  void record_tool_success(std::string_view tool_name, const std::string& now);
  void record_tool_error(std::string_view tool_name, const std::string& error, std::int64_t disable_threshold,
                         const std::string& now);
  void expire_tool_cooldown(std::string_view tool_name, const std::string& now);
  std::optional<ToolDisabledState> tool_disabled_state(std::string_view tool_name);
  std::vector<ToolHealthRecord> tool_health_rows();

  // --- forwarded to IndexPassStore (repository/index_pass_store.h) ---
  void scan_files(const std::function<void(const ScanRow&)>& each);
  void scan_symbols(bool details, const std::function<void(const ScanRow&)>& each);
  void scan_edges(const std::function<void(const ScanRow&)>& each);
  void scan_components(const std::function<void(const ScanRow&)>& each);
  bool has_symbols();
  std::int64_t count_symbols();
  NameCount count_symbols_named(const std::string& name);
  std::int64_t count_symbols_named_up_to(const std::string& name, std::int64_t up_to);
  std::vector<DefinitionCandidate> definition_candidates(const DefinitionQueries& queries,
                                                         const std::string& name);
  bool inside_function_body(std::int64_t file_id, std::int64_t id, std::int64_t start_line,
                            std::int64_t end_line);
  std::vector<SymbolSpan> symbol_spans_of_file(std::int64_t file_id);
  std::vector<DefinitionCandidate> definition_candidates_between(const DefinitionQueries& queries,
                                                                 const std::string& name, std::int64_t after,
                                                                 std::int64_t up_to);
  std::vector<TypeSpan> type_rows_of_files(const std::vector<std::int64_t>& file_ids);
  std::vector<FqnHolder> fqn_holders(const Params& fqns);
  void set_symbol_fqn(std::int64_t symbol_id, const std::string& fqn);
  void for_each_file_language(const std::function<void(const FileLanguageRow&)>& each);
  void for_each_symbol_count_by_file(const std::function<void(const SymbolCountRow&)>& each);
  void for_each_symbol_definition(const std::function<void(const SymbolDefinitionRow&)>& each);
  std::vector<SymbolSignature> signatures_of_symbols(const std::vector<std::int64_t>& ids);
  void for_each_file_mtime(const std::function<void(const FileMtimeRow&)>& each);
  std::vector<FileStamp> file_stamps();
  void restamp_files(const std::vector<FileStamp>& stamps);
  void record_unchanged_mtime(const std::string& path, const std::string& content_hash, double mtime);
  FilesCountAndNewest files_count_and_newest_id();
  std::vector<std::string> file_path_rows();
  std::vector<ComponentPattern> component_pattern_rows();
  void replace_index_error(const std::string& file_path, std::string_view error_type,
                           const std::string& message);
  void clear_index_errors(const std::string& file_path);
  std::vector<std::string> index_error_paths();
  void clear_index_errors_of(const std::vector<Params>& file_paths);
  std::vector<std::int64_t> files_importing_names(const std::vector<std::string>& names);
  std::vector<NameKind> kinds_of_names(const std::vector<std::string>& names);
  void for_each_call_target(const std::function<void(const CallTargetRow&)>& each);
  std::vector<std::int64_t> files_open_to_names(const std::vector<std::string>& names);
  std::vector<std::string> names_imported_by_file(std::int64_t file_id);
  std::vector<ResolutionCount> edge_resolution_counts();
  Value newest_indexed_at();
  std::optional<Value> any_embedding_model();

 private:
  friend Database& testing_database(Repository& repository);
  struct Stores;

  // The context the stores share, for the operations the façade runs itself.
  StoreContext& context();

  // The context and the stores, in the order they depend on each other; on the heap, so that the
  // references between them survive a move of the repository.
  std::unique_ptr<Stores> stores_;
  // The context's database: every statement of the façade's own operations goes through it.
  Database* db = nullptr;
};

// Makes a `Database` for `db_path`, connects it (a new file with pages of `page_size` bytes), creates
// its schema, migrates it to the current version and returns a repository over it.
Repository create_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root,
                             int page_size = Database::kNewFilePageSize);
// As `create_repository`, for a new staging file that a build writes once: tuned for it
// (`prepare_for_bulk_build`) before its schema is written.
Repository create_bulk_build_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root,
                                        int page_size);
// A repository over the file at `db_path` whose connection is opened later, by `connect_reader`.
Repository unconnected_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root);
// Connects to the file at `db_path` as it is: no schema is created or migrated.
Repository connect_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root);
// Opens the file at `db_path` for reading only (Database::connect_reader).
Repository open_repository_reader(const std::filesystem::path& db_path, std::filesystem::path repo_root);
// Raises IntegrityError when a row of the index tables of the file at `db_path` refers to a row that
// does not exist, read on a connection of its own (Database::check_index_references).
void check_index_references_of(const std::filesystem::path& db_path);

// The repository's database, for tests and benchmarks that set up or inspect states with statements
// of their own. Production code outside storage/ goes through the operations above.
Database& testing_database(Repository& repository);

}  // namespace halvet_mordane::storage
