#pragma once

// The read and write surface of the index. A `Repository` wraps one connected `Database`: the indexer
// writes files, symbols, edges, components and pending references through it while tool handlers and
// builders on other threads query it. The repository holds no lock of its own (the database serialises
// every statement; the query cache locks itself) and opens no transaction: callers that need several
// operations to be atomic wrap them in `transaction`. Every statement on the index runs here: the
// schema and the ways it is read and written are known from this folder.
//
// The methods are split by concern over src/halvet_mordane/storage/repository/*.cpp; the sections of
// this header follow the same split.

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
#include "halvet_mordane/storage/cache.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

// --- shared shapes ------------------------------------------------------------------------------------

// An edge into a file's symbols from another file, as it stood before the file was re-indexed.
struct IncomingEdge {
  std::int64_t source_file_id = 0;
  std::int64_t source_id = 0;
  std::int64_t target_id = 0;
  std::string kind;
  std::string resolution;
  std::optional<double> confidence;

  bool operator==(const IncomingEdge&) const = default;
};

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
// A Go definition as the method-set comparison reads it: a type, or a method of a type.
struct GoDefinition {
  std::int64_t id = 0;
  std::string path;          // of its file
  std::string content_hash;  // of its file as indexed
  std::string name;
  std::string kind;
  std::string fqn;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::optional<std::string> signature;
};

// One supertype edge by its ends.
struct SupertypeEdge {
  std::int64_t source_id = 0;
  std::int64_t target_id = 0;
  std::string kind;
};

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
// A relative path that `_normalize_path` leaves as it is: no leading "/", no backslash and no empty,
// "." or ".." component, as every path git lists is.
bool is_plain_relative_path(std::string_view path);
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

// --- shapes of the graph, listing and search queries ----------------------------------------------------

// Edges from symbols of one component to symbols of another.
struct ComponentDependency {
  std::string source;
  std::string target;
  std::int64_t count = 0;

  bool operator==(const ComponentDependency&) const = default;
};

// Uses of one symbol of a file by another file, per edge kind.
struct FileDependency {
  std::string file;    // the using file
  std::string symbol;  // the used symbol's name
  std::string kind;    // the edge kind
  std::int64_t count = 0;

  bool operator==(const FileDependency&) const = default;
};

// A directed graph of names: nodes numbered in the order they became keys (every source in the order
// of its first arc, then the nodes met only as targets), each node's successors in the order first
// added, without duplicates.
class DependencyGraph {
 public:
  static DependencyGraph from_arcs(const std::vector<std::pair<std::string, std::string>>& arcs);

  std::size_t size() const { return nodes_.size(); }
  const std::string& name(std::size_t node) const { return nodes_[node]; }
  const std::vector<std::size_t>& successors(std::size_t node) const { return successors_[node]; }

 private:
  std::size_t node_id(const std::string& name);

  std::vector<std::string> nodes_;
  std::unordered_map<std::string, std::size_t> ids_;
  std::vector<std::vector<std::size_t>> successors_;
};

// One page of the indexed file listing; `error` holds the text of a malformed glob pattern.
struct FileListing {
  // "path", "language", "component" (null without one) and, on request, "symbol_count".
  std::vector<nlohmann::ordered_json> files;
  std::int64_t total_count = 0;
  bool truncated = false;
  std::optional<std::string> error;
};

// Bounds on the work of one code search. An agent's pattern runs over every line of every candidate
// file, so the files, bytes, returned matches, context and regular-expression backtracking it may cost
// are all capped; a search stopped by a cap says so in its "warning".
struct CodeSearchLimits {
  std::uint64_t max_file_bytes = 8ULL << 20;    // larger files are left out
  std::uint64_t max_total_bytes = 1ULL << 30;   // the search stops before reading more
  std::int64_t max_files = 200'000;             // the search stops after reading this many
  std::int64_t max_results = 1'000;             // matches returned in one page at most
  std::int64_t max_context_lines = 50;          // context lines on each side at most
  std::uint32_t regex_match_limit = 1'000'000;  // backtracking steps per line
  std::int64_t max_regex_limit_hits = 10;       // lines that may run into that limit before the search stops
  std::int64_t threads = 0;                     // files searched at once; 0: one per hardware thread
};

// --- derived stores: argument shapes (repository/pages.cpp, repository/buildstate.cpp) ---------------

// The optional columns of a page row: storage/repository/page_fields.h.
struct WikiPageFields;

// A page set's build state; every write stores all of it, the change counter included.
struct WikiStateFields {
  std::optional<std::string> last_built_at{};
  std::optional<std::string> last_commit{};
  std::int64_t changed_since_build = 0;
  std::optional<std::string> model{};
  std::int64_t page_count = 0;
  std::optional<std::string> manifest_hash{};
};

// Where one citation of a stored page pointed when the page was stored: enough to tell later whether
// an edit of the cited file touched or shifted the cited lines, or left them alone.
struct CitationAnchor {
  std::string path;             // the cited file, repository-relative as the index holds it
  std::int64_t line_start = 0;  // 0 and 0: the whole file
  std::int64_t line_end = 0;
  std::string file_hash;     // the file's content hash in the index when the page was stored
  std::string lines_digest;  // digest of the cited lines then; "" for a whole file or unreadable lines
  std::optional<std::string> symbol;  // fqn of the symbol the cited lines held, when they held one
  std::int64_t symbol_start = 0;      // that symbol's lines then
  std::int64_t symbol_end = 0;

  bool operator==(const CitationAnchor&) const = default;
};

// The column list every page read selects, in the order `_row_to_wiki_page` reads it.
inline constexpr std::string_view _WIKI_PAGE_COLUMNS =
    "id, branch, page_id, title, description, importance, level, parent_section, rel_path, source_files, "
    "source_hashes, symbols, related_pages, citations, content_hash, model, status, summary, generated_at, "
    "build_cache";

// The page dictionary of a row in _WIKI_PAGE_COLUMNS order. Malformed JSON in a list or map column is
// a utils::ValueError; a bad build cache only reads as absent.
nlohmann::ordered_json _row_to_wiki_page(const Row& row);
// The stored build cache as a JSON object, or nothing (with a warning) for anything else.
std::optional<nlohmann::ordered_json> _decode_build_cache(const Value& raw);

// --- shapes of the indexer's and the workers' own reads and writes (repository/indexing.cpp) ------------

// An index of the schema dropped for a bulk build, with the statement that makes it again.
struct DeferredIndex {
  std::string name;
  std::string table;
  std::string statement;
};

// How many files an index pass left out of the index, by reason: names that are not UTF-8 (no path
// of the index can hold them), files over the read cap, and files the operating system would not let
// the pass read (permissions, I/O errors).
struct SkippedFileCounts {
  std::int64_t name_not_utf8 = 0;
  std::int64_t too_large = 0;
  std::int64_t unreadable = 0;

  bool operator==(const SkippedFileCounts&) const = default;
};

// What an index holds of a file's state on disk, by path.
struct FileStamp {
  std::string path;
  std::optional<double> mtime;
  std::string content_hash;
};

// A row of a whole-table scan, read where the statement stands with SQLite's own conversions (an
// integer reads as text, text as a number); valid only while the callback it is passed to runs.
class ScanRow {
 public:
  explicit ScanRow(sqlite3_stmt* statement) : statement_(statement) {}
  bool is_integer(int column) const;
  bool is_real(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  // Nothing for NULL.
  std::optional<std::string> text(int column) const;

 private:
  sqlite3_stmt* statement_;
};

// The statements of the indexer's definition search, made once for the languages whose files hold
// code. Every definition of one name, with its rank (exported first, then names outside test code)
// and path, in the search's order; which of them lie inside a function's body the indexer tells from
// `kInsideBody` or from the lines of the file's functions.
class DefinitionQueries {
 public:
  // Qualified names matching one of these (SQL LIKE patterns) are ranked below the others, in the
  // search and in the indexer's snapshot, which ranks the same way.
  static constexpr std::array<std::string_view, 2> kTestNamePatterns = {"%test%", "%Test%"};

  explicit DefinitionQueries(const std::vector<std::string_view>& code_languages);

  // Every definition of the name, ranked: "id, file_id, name, kind, fqn, start_line, end_line,
  // is_export, rank, path".
  const std::string& candidates() const { return candidates_; }
  // The same columns for the definitions of the name with `after < id <= up_to`, unordered.
  const std::string& candidates_between() const { return candidates_between_; }
  // A row when a function or method of file ? stored before id ? holds lines ? to ?.
  static constexpr std::string_view kInsideBody =
      "SELECT 1 FROM symbols WHERE file_id = ? AND kind IN ('function', 'method') AND id < ? AND start_line "
      "<= ? AND end_line >= ? LIMIT 1";

 private:
  std::string candidates_;
  std::string candidates_between_;
};

// Holds the loaded symbol-embedding indexes of one repository; defined in repository/embeddings.cpp.
struct SymbolEmbeddingCache;
std::shared_ptr<SymbolEmbeddingCache> make_symbol_embedding_cache();
// Holds every symbol name of one repository for the symbol search; defined in repository/search.cpp.
struct SymbolNameCache;
std::shared_ptr<SymbolNameCache> make_symbol_name_cache();

// --- the repository -------------------------------------------------------------------------------------

class Repository {
 public:
  // Documentation file extensions, read by the code text search.
  static constexpr std::array<std::string_view, 6> DOC_EXTENSIONS{".adoc", ".asciidoc", ".markdown",
                                                                  ".md",   ".rst",      ".txt"};

  // Takes over a database that is already connected and has its schema. `repo_root` is the directory
  // whose working-tree files the index describes; the code search and the history queries read there.
  Repository(std::shared_ptr<Database> db, std::filesystem::path repo_root);

  const std::filesystem::path& repo_root() const noexcept { return repo_root_; }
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
  // (repository/symbol_table.cpp). The tables are read in slices with the database's lock free between
  // them, so that calls go on meanwhile. Best effort: a failure is logged, never raised.
  void prepare_ranked_queries();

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
  // With `ids`, the id of each stored symbol is appended to it, in the order of `symbols`.
  void insert_symbols_batch(const std::vector<models::Symbol>& symbols,
                            std::vector<std::int64_t>* ids = nullptr);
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
  std::vector<nlohmann::ordered_json> find_definitions(std::string_view name, std::int64_t limit = 30);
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
  // that a staging file's adoption brings the counts of the pass that built it. A record that is the
  // same as the stored one writes nothing.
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

  // --- components and symbol-to-file lookups (repository/components.cpp) ---

  std::optional<models::Component> get_component_by_name(std::string_view name);
  std::int64_t insert_component(const models::Component& component);
  std::vector<ComponentInfo> get_all_components(bool exclude_test_files = false);
  // "file_count", "symbol_count".
  nlohmann::ordered_json get_component_stats(std::int64_t component_id);
  std::optional<models::Component> get_component_by_id(std::int64_t component_id);
  // The components of the ids that exist, keyed by id; one statement per kMaxInListValues ids.
  std::unordered_map<std::int64_t, models::Component> get_components_by_ids(
      const std::vector<std::int64_t>& component_ids);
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
  // The symbols whose names come nearest the last name of `fqn`, for an agent that asked for one the
  // index does not hold: the same name first, then in another case, a name one starts the other, one
  // that holds it, then one a typo away; within each, those sharing more of `fqn`'s last parts first,
  // then the exported and production ones. At most `limit`.
  std::vector<models::Symbol> nearest_symbols(std::string_view fqn, std::size_t limit = 10);
  Page<models::Symbol> get_exported_symbols(std::string_view kind = {}, std::int64_t limit = 100,
                                            std::int64_t offset = 0,
                                            const std::vector<std::string>& exclude_extensions = {});
  // The first `limit` items of `get_exported_symbols`, without their count: read along the name index,
  // so that the read stops at `limit` rows instead of sorting the whole exported surface
  // (repository/endpoints.cpp, for the endpoint search).
  std::vector<models::Symbol> first_exported_symbols(std::string_view kind, std::int64_t limit,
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

  // Each caller: "id", "file_id", "name", "kind", "fqn", "line", "file", "depth", "resolution",
  // "confidence" (how the call edge that reached it was bound; confidence null where it has none).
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
  // Edge counts between different components, most edges first. `exclude_layers` drops pairs in which
  // either side has one of the layers; `exclude_test_files` leaves out edges with an end in test code;
  // `distinct_sources` counts the distinct source symbols instead of the edges.
  std::vector<ComponentDependency> get_component_dependencies(
      std::optional<std::int64_t> limit = std::nullopt, const std::vector<std::string>& exclude_layers = {},
      bool exclude_test_files = false, bool distinct_sources = false);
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
  std::vector<CircularDependency> find_circular_dependencies(std::string_view level = "component");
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
  nlohmann::ordered_json get_type_hierarchy(std::string_view fqn, std::string_view direction = "both",
                                            std::int64_t depth = 3, std::int64_t limit = 50,
                                            std::int64_t offset = 0);
  nlohmann::ordered_json _get_type_hierarchy_uncached(std::string_view fqn, std::string_view direction,
                                                      std::int64_t depth, std::int64_t limit,
                                                      std::int64_t offset);
  // One level: {"items", "total_count", "has_more"}.
  nlohmann::ordered_json _get_type_ancestors(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                             std::int64_t offset = 0, std::int64_t current_depth = 0);
  nlohmann::ordered_json _get_type_descendants(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                               std::int64_t offset = 0, std::int64_t current_depth = 0);

  // --- dead code and other analyses (repository/analysis.cpp) ---
  // Unreferenced, unexported production symbols (not constants or variables, not entry points, not
  // dunder names, not in test files), by path and line; `component` empty for all components.
  Page<DeadSymbol> get_dead_code(std::string_view component = {}, std::int64_t limit = 100,
                                 std::int64_t offset = 0);

  // --- indexed file listing and file imports (repository/filelist.cpp) ---
  // Indexed files by path prefix, glob pattern (utils::fnmatchcase: "*" also crosses "/"), component
  // and language.
  FileListing list_indexed_files(std::string_view path_prefix = {}, std::string_view pattern = {},
                                 std::string_view component = {}, bool include_stats = false,
                                 std::int64_t limit = 100, std::int64_t offset = 0, bool source_only = false);
  // "INVALID_PATTERN: ..." for unbalanced or empty brackets.
  std::optional<std::string> _validate_fnmatch_pattern(std::string_view pattern);
  // A LIKE pattern that admits at least every path the glob admits.
  std::string _glob_to_sql_like(std::string_view pattern);
  // The glob for the exact match: backslashes to "/", "**/" to "*/", "**" to "*".
  std::string _normalize_fnmatch_pattern(std::string_view pattern);

  // {"imports": [{"name", "fqn", "line"[, "resolved_path"]}], "external_dependencies": []}.
  nlohmann::ordered_json get_file_imports(std::string_view path, bool resolve_internal = true);

  // --- code text search (repository/codesearch.cpp) ---
  // The lines of the indexed files under `repo_root()` that hold `query` (a literal, or a regular
  // expression in utils::regex syntax), paged, with context and the enclosing symbol: {"query",
  // "is_regex", "matches", "total_count", "truncated", "has_more", "offset"[, "warning"]}, or
  // {"error", "matches", "total_count"} for a pattern that does not compile. Columns count code points.
  nlohmann::ordered_json search_code(std::string_view query, bool is_regex = false,
                                     std::string_view file_pattern = {}, std::string_view component = {},
                                     bool case_sensitive = true, std::int64_t context_lines = 2,
                                     std::int64_t limit = 50, std::int64_t offset = 0,
                                     bool source_only = false, const CodeSearchLimits& limits = {});
  // {"name", "kind", "fqn"} of the smallest symbol of the file whose lines hold `line`.
  std::optional<nlohmann::ordered_json> _find_symbol_at_line(std::int64_t file_id, std::int64_t line);

  // --- version-control history joined with the index (repository/history.cpp) ---
  // Paged results end with "total_count", "truncated", "has_more" and "offset"; the readable hint for
  // an agent is the tool handlers' to add.
  // Files changed in the window, most commits first, optionally with their main symbols, paged.
  nlohmann::ordered_json get_recent_changes(const std::filesystem::path& repo_root,
                                            std::string_view since = "7d",
                                            const std::optional<std::string>& branch = std::nullopt,
                                            bool include_symbols = false, std::int64_t limit = 50,
                                            std::int64_t offset = 0, bool source_only = false);
  // Files (or, with `group_by` "component", components) ranked by commits in the window, with a risk
  // score.
  nlohmann::ordered_json get_hotspots(const std::filesystem::path& repo_root, std::string_view since = "30d",
                                      const std::optional<std::string>& branch = std::nullopt,
                                      std::string_view group_by = "file", std::int64_t limit = 20,
                                      std::int64_t offset = 0, bool source_only = true);
  // The files `head_branch` changes against `base_branch`, paged, or git's {"error"} unchanged. A base
  // absent or empty is the repository's default branch, a head absent or empty the current branch.
  // An unknown head's error names `head_argument`, the caller's name for the head.
  nlohmann::ordered_json get_branch_diff(const std::filesystem::path& repo_root,
                                         const std::optional<std::string>& base_branch = std::nullopt,
                                         const std::optional<std::string>& head_branch = std::nullopt,
                                         bool include_symbols = false, std::int64_t limit = 50,
                                         std::int64_t offset = 0, bool source_only = false,
                                         std::string_view head_argument = "target_branch");
  // Tests, tested sources, imports, configuration and companions of an indexed file, best first, at
  // most 20; {"error": "File not found: ...", "related": []} for a path the index does not hold.
  nlohmann::ordered_json get_related_files(
      std::string_view path,
      const std::optional<std::vector<std::string>>& relationship_types = std::nullopt);

  // --- derived stores and their analyses -------------------------------------------------------------
  // (repository/{pages,chunks,buildstate,decisions,embeddings,duplicates,testlinks,impact,similar}.cpp)

  // Documentation pages, one row per branch and page id, upserted in place so that the row id (and the
  // chunks that refer to it) survive regeneration.
  std::int64_t upsert_wiki_page(std::string_view branch, std::string_view page_id, std::string_view title,
                                const WikiPageFields& fields);
  // The same with every optional column at its default.
  std::int64_t upsert_wiki_page(std::string_view branch, std::string_view page_id, std::string_view title);
  std::optional<nlohmann::ordered_json> get_wiki_page(std::string_view branch, std::string_view page_id);
  // Pages of the branch by importance ("high", "medium", "low", anything else), then title.
  std::vector<nlohmann::ordered_json> get_wiki_pages(std::string_view branch);
  bool delete_wiki_page(std::string_view branch, std::string_view page_id);
  // Marks the pages' source hashes with `stale_mark` (a JSON text), so that they read as out of date.
  void mark_wiki_pages_stale(const std::string& branch, const std::vector<std::string>& page_ids,
                             std::string_view stale_mark);

  // Makes `anchors` the citation anchors of the page row `page_fk`, in the given order, replacing
  // whatever it had; they go with the row when it is deleted.
  void replace_wiki_citation_anchors(std::int64_t page_fk, const std::vector<CitationAnchor>& anchors);
  // The citation anchors of the branch's pages by page id, each page's in the order they were stored;
  // pages stored without anchors have no entry.
  std::map<std::string, std::vector<CitationAnchor>> get_wiki_citation_anchors(std::string_view branch);

  // Replaces every chunk of the page; each chunk is a map with "content" and "embedding" (required) and
  // "anchor", "heading", "citations", "token_count". Returns the number of chunks given.
  std::int64_t replace_wiki_chunks(std::int64_t page_fk, std::string_view branch,
                                   const std::vector<nlohmann::ordered_json>& chunks,
                                   std::string_view model_name);
  // The vector width of the branch's most recently written chunk, or nothing without chunks.
  std::optional<std::int64_t> wiki_chunk_dimension(std::string_view branch);
  // Hits "page_id", "title", "rel_path", "heading", "content", "citations", "similarity", best first,
  // over the chunks whose vectors have the query's width.
  std::vector<nlohmann::ordered_json> search_wiki_chunks(const std::vector<double>& query_embedding,
                                                         std::string_view branch, std::int64_t top_k = 20);

  // "branch", "last_built_at", "last_commit", "changed_since_build", "model", "page_count",
  // "manifest_hash".
  std::optional<nlohmann::ordered_json> get_wiki_state(std::string_view branch);
  void upsert_wiki_state(std::string_view branch, const WikiStateFields& fields = {});
  // Adds `count` to the branch's change counter and returns the counter as this call left it.
  std::int64_t bump_wiki_changed(std::string_view branch, std::int64_t count);

  // The decision model's answer cache: "model", "answers", "input_tokens", "output_tokens", "cost".
  std::optional<nlohmann::ordered_json> get_decision(std::string_view key);
  void put_decision(std::string_view key, std::string_view model, const nlohmann::ordered_json& answers,
                    std::int64_t input_tokens, std::int64_t output_tokens, double cost);
  // "decisions", "input_tokens", "cost_usd".
  nlohmann::ordered_json decision_spend();

  // Symbol embeddings, one vector per symbol whatever the backend.
  void store_symbol_embedding(std::int64_t symbol_id, const std::vector<double>& embedding,
                              std::string_view model_name);
  // The vectors of a batch of symbols in one transaction: a pass that embeds a whole index holds the
  // database once per batch instead of once per symbol.
  void store_symbol_embeddings(const std::vector<std::pair<std::int64_t, std::vector<double>>>& embeddings,
                               std::string_view model_name);
  // Functions, methods, classes and interfaces without a vector from `model_name` (with body digests).
  // With `after_id`, only those of a larger id, in id order: a pass that walks the table batch by
  // batch then reads each row once, where asking from the start again reads every symbol already
  // embedded for every batch, under the lock that the tools' calls wait for.
  std::vector<models::Symbol> get_symbols_without_embedding(
      std::string_view model_name, std::int64_t limit = 2000,
      std::optional<std::int64_t> after_id = std::nullopt);
  // The symbols nearest the query among the vectors of `model_name` that have the query's width.
  std::vector<models::Symbol> search_symbols_by_embedding(const std::vector<double>& query_embedding,
                                                          std::string_view model_name,
                                                          std::int64_t top_k = 10);

  // Groups of likely copies: "duplicate_groups", "total_count", "truncated", "has_more", "offset"
  // and, when the candidate cap was hit, "hint".
  nlohmann::ordered_json find_duplicates(double similarity_threshold = 0.7, std::int64_t min_lines = 5,
                                         const std::optional<std::vector<std::string>>& kinds = std::nullopt,
                                         std::optional<std::string_view> component = std::nullopt,
                                         bool source_only = false, std::int64_t limit = 50,
                                         std::int64_t offset = 0);
  double _calculate_duplicate_similarity(std::int64_t id1, std::int64_t id2, std::string_view name1,
                                         std::string_view name2, std::string_view sig1, std::string_view sig2,
                                         std::int64_t lines1, std::int64_t lines2);

  // Test files that import or call the file (and, with `include_indirect`, its importers at any
  // depth): "tests", "total_count". Each linked symbol: "fqn", "name", "import_line", "resolution",
  // "confidence".
  nlohmann::ordered_json get_tests_for(std::string_view path, bool include_indirect = false);
  // Whether get_tests_for(path) lists any test file, without building the list.
  bool has_tests_for(std::string_view path);
  // Source files a test file imports or calls: "source_files", "total_count" (and "error" when the
  // path is not a test path).
  nlohmann::ordered_json get_code_for_test(std::string_view path);

  // What a change of the symbol reaches through calls; `depth` is clamped to 1..5.
  ImpactAnalysis analyze_impact(std::string_view fqn, std::int64_t depth = 3, bool include_tests = false);
  std::vector<std::string> _get_components_for_files(const std::vector<std::string>& file_paths);
  bool _is_test_file(std::string_view file_path);
  double _calculate_impact_score(std::int64_t affected_file_count, std::int64_t affected_component_count);

  // --- the agents' notes and the tools' health records (repository/agentdata.cpp) ---

  // Stores or replaces the note under `key` in one statement: concurrent stores of one key never
  // leave two rows or lose the first creation time.
  void store_memory(const std::string& key, const std::string& value, const std::string& category);
  // "key, value, category, created_at, updated_at" of the note.
  std::optional<MemoryNote> recall_memory(const std::string& key);
  // The notes of `category` (of every category without one).
  std::int64_t count_memories(const std::optional<std::string>& category);
  // "key, value, category, updated_at" of the newest `limit` notes of `category` (of all without
  // one); notes stored within the same second show the latest inserted first.
  std::vector<ListedMemory> newest_memories(const std::optional<std::string>& category, std::int64_t limit);
  // Whether a note was there to remove.
  bool forget_memory(const std::string& key);

  // The tool-health writes run beside the index (Database::write_beside_index). `now` is the UTC
  // text of the caller's clock.
  void record_tool_success(std::string_view tool_name, const std::string& now);
  // Counts a failure; the tool is disabled from now once `disable_threshold` errors follow one another.
  void record_tool_error(std::string_view tool_name, const std::string& error, std::int64_t disable_threshold,
                         const std::string& now);
  // Enables the tool again when its cooldown of ten minutes ended strictly before `now`.
  void expire_tool_cooldown(std::string_view tool_name, const std::string& now);
  // "disabled_at, last_error" of the tool.
  std::optional<ToolDisabledState> tool_disabled_state(std::string_view tool_name);
  // "tool_name, call_count, error_count, last_error, disabled_at, updated_at" of every tool, most
  // errors first, then most calls, then by name.
  std::vector<ToolHealthRecord> tool_health_rows();

  // --- whole-table scans for the report's snapshot (repository/scans.cpp) ---
  // Each runs in a transaction of its own; a caller that needs the tables as of one state wraps its
  // scans in `transaction`.

  // "id, path, language, component_id" of every file.
  void scan_files(const std::function<void(const ScanRow&)>& each);
  // "id, file_id, kind = 'file'" of every symbol, with `details` then "name, kind, fqn, start_line,
  // is_export".
  void scan_symbols(bool details, const std::function<void(const ScanRow&)>& each);
  // "source_id, target_id, resolution" of every edge.
  void scan_edges(const std::function<void(const ScanRow&)>& each);
  // "id, name, layer" of every component.
  void scan_components(const std::function<void(const ScanRow&)>& each);

  // --- the indexer's and the workers' reads and writes (repository/indexing.cpp) ---

  bool has_symbols();
  std::int64_t count_symbols();
  // COUNT(*) and MAX(id) of the symbols named `name`.
  NameCount count_symbols_named(const std::string& name);
  // COUNT(*) of the symbols named `name` with an id up to `up_to`.
  std::int64_t count_symbols_named_up_to(const std::string& name, std::int64_t up_to);
  // The rows of `queries.candidates()` for `name`.
  std::vector<DefinitionCandidate> definition_candidates(const DefinitionQueries& queries,
                                                         const std::string& name);
  // The rows of `queries.candidates_between()` for `name`.
  // Whether a function or method of `file_id` stored before `id` holds the lines `start_line` to
  // `end_line`: a definition there is that function's own.
  bool inside_function_body(std::int64_t file_id, std::int64_t id, std::int64_t start_line,
                            std::int64_t end_line);
  // "id, kind, start_line, end_line" of every symbol of the file, in id order.
  std::vector<SymbolSpan> symbol_spans_of_file(std::int64_t file_id);
  std::vector<DefinitionCandidate> definition_candidates_between(const DefinitionQueries& queries,
                                                                 const std::string& name, std::int64_t after,
                                                                 std::int64_t up_to);
  // "file_id, id, kind, fqn, start_line, end_line" of the classes, interfaces, enums and types of the
  // files, in id order within each slice of kMaxInListValues files.
  std::vector<TypeSpan> type_rows_of_files(const std::vector<std::int64_t>& file_ids);
  // "fqn, id, path" (path '' without a file) of the symbols holding one of `fqns`, one statement
  // for all of them: callers pad the list with NULL to a length the connection keeps prepared.
  std::vector<FqnHolder> fqn_holders(const Params& fqns);
  void set_symbol_fqn(std::int64_t symbol_id, const std::string& fqn);
  // "SELECT id, language, path FROM files", row by row.
  void for_each_file_language(const std::function<void(const RowView&)>& each);
  // "file_id, COUNT(*)" of the symbols per file, row by row.
  void for_each_symbol_count_by_file(const std::function<void(const RowView&)>& each);
  // "id, file_id, name, kind, fqn, start_line, end_line, is_export, signature" of every symbol in id
  // order, row by row.
  void for_each_symbol_definition(const std::function<void(const RowView&)>& each);
  // "id, signature" of each of the symbols, in no order; ids that name no symbol give nothing.
  std::vector<SymbolSignature> signatures_of_symbols(const std::vector<std::int64_t>& ids);
  // "id, path, file_mtime" of every file, in the table's order, row by row.
  void for_each_file_mtime(const std::function<void(const RowView&)>& each);
  // Path, modification time and content hash of every file, in the table's order.
  std::vector<FileStamp> file_stamps();
  // Sets the modification time of each file row whose path and content hash are the stamp's, in one
  // transaction.
  void restamp_files(const std::vector<FileStamp>& stamps);
  // Records `mtime` for the file's row when it still holds `content_hash` and another time.
  void record_unchanged_mtime(const std::string& path, const std::string& content_hash, double mtime);
  // COUNT(*) and COALESCE(MAX(id), 0) of the files.
  FilesCountAndNewest files_count_and_newest_id();
  // "path" of every file.
  std::vector<std::string> file_path_rows();
  // "id, path_pattern" of every component in id order.
  std::vector<ComponentPattern> component_pattern_rows();
  // Replaces the file's index errors with this one, in one transaction.
  void replace_index_error(const std::string& file_path, std::string_view error_type,
                           const std::string& message);
  void clear_index_errors(const std::string& file_path);
  // Every file path with an index error.
  std::vector<std::string> index_error_paths();
  void clear_index_errors_of(const std::vector<Params>& file_paths);
  // "file_id" of the files that import one of `names` (by edge or by pending reference), one
  // statement for all of them.
  std::vector<std::int64_t> files_importing_names(const std::vector<std::string>& names);
  // "name, kind" of the symbols named one of `names`, one statement for all of them.
  std::vector<NameKind> kinds_of_names(const std::vector<std::string>& names);
  // "file_id, fqn" of the target of every call edge, with the caller's file, row by row.
  void for_each_call_target(const std::function<void(const RowView&)>& each);
  // "file_id" of the files with an edge to a definition of one of `names` (but a local edge within
  // the definition's own file) or a pending reference naming one, one statement for all of them.
  std::vector<std::int64_t> files_open_to_names(const std::vector<std::string>& names);
  // "name" of what the file imports, by edge or by pending reference.
  std::vector<std::string> names_imported_by_file(std::int64_t file_id);
  // "resolution, COUNT(*)" of the edges.
  std::vector<ResolutionCount> edge_resolution_counts();
  // MAX(indexed_at) of the files.
  Value newest_indexed_at();
  // The first stored vector's model name, as stored; nothing without vectors.
  std::optional<Value> any_embedding_model();

  // Symbols of the same kind that look structurally alike: "fqn", "similar" (or "error", "similar").
  nlohmann::ordered_json find_similar(std::string_view fqn, double similarity_threshold = 0.5,
                                      std::int64_t limit = 10);
  double _name_similarity(std::string_view name1, std::string_view name2);
  double _signature_similarity(std::string_view sig1, std::string_view sig2);
  double _edge_pattern_similarity(std::int64_t id1, std::int64_t id2);

 private:
  friend Database& testing_database(Repository& repository);

  // The open index database; every statement of the repository goes through it. Closing the
  // repository closes it.
  std::shared_ptr<Database> db;

  CallerPage direct_callers(std::int64_t symbol_id, std::int64_t limit, std::int64_t offset,
                            bool source_only);
  CallerPage chained_callers(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                             std::int64_t offset, bool source_only);

  std::filesystem::path repo_root_;
  // Results of the multi-level caller query and of the type hierarchy, under keys those queries make.
  // Locks itself; only `clear_query_cache` empties it.
  std::unique_ptr<QueryCache> _query_cache;
  // The symbol-embedding search's loaded indexes per embedding model name, with the lock that guards
  // them and what they were loaded from (repository/embeddings.cpp).
  std::shared_ptr<SymbolEmbeddingCache> _symbol_embedding_index_cache = make_symbol_embedding_cache();
  // The symbols, files and edges that symbol search, references and callers rank in memory, and the
  // write stamp they were read at (repository/symbol_table.cpp).
  std::shared_ptr<SymbolNameCache> _symbol_name_cache = make_symbol_name_cache();
};

// Makes a `Database` for `db_path`, connects it (a new file with pages of `page_size` bytes), creates
// its schema, migrates it to the current version and returns a repository over it.
Repository create_repository(const std::filesystem::path& db_path, std::filesystem::path repo_root,
                             int page_size = Database::kNewFilePageSize);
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
