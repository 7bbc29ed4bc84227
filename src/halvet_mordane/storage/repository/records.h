#pragma once

// The records the index's operations take and return, apart from the stores that run them: the
// `Repository` façade (storage/repository.h) and each store declare their operations with these, so
// that a source calling the façade reads none of the stores' own declarations.
//
// Plain values with no synchronisation of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvet_mordane::storage {

// Documentation file extensions, read by the code text search.
inline constexpr std::array<std::string_view, 6> kDocExtensions{".adoc", ".asciidoc", ".markdown",
                                                                ".md",   ".rst",      ".txt"};

// One page of a paged query: the items of the page, the number of all items the conditions admit
// (regardless of paging), and whether at least one more item lies after the page.
template <class T>
struct Page {
  std::vector<T> items;
  std::int64_t total_count = 0;
  bool truncated = false;

  bool operator==(const Page&) const = default;
};

// No IN list binds more values than this: longer lists are split over several statements, or, where
// one statement must see the whole list (a paged query), bound as one JSON array.
inline constexpr std::size_t kMaxInListValues = 900;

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

}  // namespace halvet_mordane::storage
