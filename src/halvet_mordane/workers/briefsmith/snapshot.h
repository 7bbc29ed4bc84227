#pragma once

// The index rows the report and the graph file are computed from, read once into memory.
//
// Every view of the report aggregates the same tables. Joined and grouped in SQL, each view walks the
// whole edge table again, with the test-path function called per joined row, and the nesting test of
// entry points becomes a LIKE scan per exported symbol; read once, the rows cost a few milliseconds and
// every view is a pass over vectors. The views answer as SQL over the tables would: LIKE with the
// database's own rules, rows naming no symbol or file joined to nothing, and rows equal in every
// ordered column kept in id order.

#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/briefsmith.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

class IndexSnapshot {
 public:
  static constexpr std::uint32_t kMissing = std::numeric_limits<std::uint32_t>::max();

  struct File {
    std::int64_t id = 0;
    std::string path;
    std::string language;
    std::optional<std::int64_t> component_id;
    bool source = false;  // of a source language
    bool test = false;    // test code by its path
    std::int64_t symbols = 0;
  };

  struct Symbol {
    std::int64_t id = 0;
    std::uint32_t file = kMissing;  // index into `files`; kMissing when the row names no stored file
    // Filled only when the snapshot was read with symbol details.
    std::string name;
    std::string kind;
    std::string fqn;
    std::int64_t start_line = 0;
    bool exported = false;
    // A symbol of kind "file": the file's top-level code, never ranked itself. Always filled.
    bool file_level = false;
  };

  struct Edge {
    std::uint32_t source = kMissing;  // indexes into `symbols`; kMissing for an id with no symbol row
    std::uint32_t target = kMissing;
    std::uint32_t resolution = 0;  // index into `resolutions`
  };

  struct Component {
    std::int64_t id = 0;
    std::string name;
    std::string layer;
  };

  enum Parts : unsigned {
    FILES = 1u << 0,
    SYMBOLS = 1u << 1,         // ids and files of the symbols (implies FILES)
    SYMBOL_DETAILS = 1u << 2,  // names, kinds, fqns, lines and export flags too (implies SYMBOLS)
    EDGES = 1u << 3,           // implies SYMBOLS
    COMPONENTS = 1u << 4,
  };

  // Reads the asked parts in one read transaction, so that they agree with each other.
  static IndexSnapshot load(storage::Repository& repository, unsigned parts);
  // Reads the edges into a snapshot read with its symbols and without its edges, in a read transaction
  // of its own: for an index whose other rows stopped changing before the read that made the snapshot,
  // as a full pass's do once it plans its edges. The edges join the symbols as `load` joins them.
  void load_edges(storage::Repository& repository);

  std::vector<File> files;
  std::vector<Symbol> symbols;
  std::vector<Edge> edges;
  std::vector<std::string> resolutions;  // distinct resolution texts in first-seen order
  std::vector<Component> components;
};

// The views over a snapshot; each has the semantics of the public function of the same name.
std::vector<FileDependencyRow> file_dependency_edges(const IndexSnapshot& index,
                                                     const std::optional<std::vector<std::string>>& paths,
                                                     std::optional<std::int64_t> limit, bool include_tests);
std::vector<SymbolRow> _top_symbols(const IndexSnapshot& index, std::string_view direction,
                                    std::int64_t limit);
// The nesting test of entry points worked out before the edges are known, for every exported function,
// class and method of a production file, whether it is called or not: the answer for each and the
// steps the test took on it. Not `complete` when testing all of them passed the test's work bound.
struct NestingAhead {
  bool complete = false;
  std::vector<std::uint64_t> steps;  // by symbol position
  std::vector<char> nested;          // by symbol position
};
NestingAhead nesting_ahead(const IndexSnapshot& index);
// With `ahead` worked out on the same symbols, the candidates are not tested again.
std::vector<SymbolRow> _entry_points(const IndexSnapshot& index, std::int64_t limit,
                                     const NestingAhead* ahead = nullptr);
EdgeProvenance _edge_provenance(const IndexSnapshot& index);
std::int64_t _production_file_count(const IndexSnapshot& index);
std::vector<DirectoryRow> _directory_map(const IndexSnapshot& index, std::int64_t limit);
std::optional<TestsOverview> _tests_overview(const IndexSnapshot& index);

// Component-to-component dependencies between production files, as the repository's component
// dependency query with test files excluded and distinct source symbols counted: most first, equal
// counts in ascending source and target name; at most `limit` rows unless it is negative.
std::vector<DependencyLine> production_component_dependencies(const IndexSnapshot& index, std::int64_t limit,
                                                              const std::vector<std::string>& exclude_layers);

// One graph node: a production source file.
struct GraphNode {
  const IndexSnapshot::File* file;
  std::optional<std::string> component;
};
// Production source files in ascending path order.
std::vector<GraphNode> graph_node_rows(const IndexSnapshot& index);

// --- the reads of one writer pass -----------------------------------------------------------------------

// What the graph and the report of one pass read: the index once, and from git the HEAD commit and the
// change counts the hotspot list starts from. The git reads run on threads of their own and touch
// nothing but git, so that reads abandoned by a failed pass never leave a thread on the repository.
struct ReportReads {
  IndexSnapshot index;
  // The components with their production counts, when they were read with the rows; otherwise the
  // report asks the repository for them.
  std::optional<std::vector<storage::ComponentInfo>> component_listing;
  // The nesting test of the entry points, when it was worked out with the rows.
  std::optional<NestingAhead> nesting;
  std::shared_future<std::optional<std::string>> head;  // abbreviated HEAD, nothing without one
  // The window's changes by commit; no commits when git could not be asked, as when nothing changed.
  std::shared_future<utils::WindowChanges> changes;
};

// Starts the git reads, then reads the index.
std::shared_ptr<ReportReads> start_report_reads(storage::Repository& repository,
                                                const std::filesystem::path& repo_root);
// The same with the rows `ahead` holds taken from it: only the edges are read from the index now.
// Nothing `ahead` (or an emptied one) reads everything.
std::shared_ptr<ReportReads> start_report_reads(storage::Repository& repository,
                                                const std::filesystem::path& repo_root,
                                                std::shared_ptr<ReportRowsAhead> ahead);

struct ReportRowsAhead {
  IndexSnapshot index;  // files, symbols with their details, components; no edges
  std::vector<storage::ComponentInfo> component_listing;
  NestingAhead nesting;
  bool taken = false;
};

// The artifacts from reads already made.
nlohmann::ordered_json generate_graph(const ReportReads& reads, const std::filesystem::path& repo_root);
std::string generate_report(storage::Repository& repository, const std::filesystem::path& repo_root,
                            const ReportReads& reads);

// The hotspot lines of the report, the repository's hotspot listing by file restricted to source files:
// the most commits first (equal counts in git's order), at most kMaxHotspots. Git counts the lines of
// only the files that can rank among them. Names are read unquoted, so that a file whose name git
// would quote (outside ASCII, or with a quote or a control character) ranks under its own path.
std::vector<HotspotLine> hotspot_lines(storage::Repository& repository,
                                       const std::filesystem::path& repo_root,
                                       const utils::WindowChanges& changes);

using utils::in_background;

}  // namespace halvet_mordane::workers
