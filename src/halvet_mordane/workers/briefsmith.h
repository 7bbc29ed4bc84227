#pragma once

// The static report of one repository: `REPORT.md`, a Markdown overview that an agent reads in one
// file read, and `graph.json`, the production file dependency graph, both in the repository's
// memory/codebase-index directory.
//
// Four layers, one file each under workers/briefsmith/: the read-only views over the index
// (queries.cpp), the graph document (graph.cpp), the report text (document.cpp) and the writer that
// publishes both files atomically, one coalescing and rate-limited run per repository at a time
// (writer.cpp). Everything here blocks on SQL and git: callers on an event loop run it on a worker
// thread.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

// --- report queries (briefsmith/queries.cpp) ---------------------------------------------------------
//
// Every view but the tests overview and the edge provenance keeps to the production surface: files of
// a source language whose path is not test code. Rankings count only evidence-backed edges.

inline constexpr std::int64_t kMaxHotspots = 10;

// One file-to-file coupling: the symbol-level edges of one resolution from `source` to `target`.
struct FileDependencyRow {
  std::string source;
  std::string target;
  std::int64_t weight = 0;
  std::string resolution;

  bool operator==(const FileDependencyRow&) const = default;
};

// A ranked or listed symbol. Rankings fill the count of their direction; entry points fill `fan_out`.
struct SymbolRow {
  std::string name;
  std::string kind;
  std::string path;
  std::int64_t line = 0;
  std::optional<std::int64_t> fan_in;
  std::optional<std::int64_t> fan_out;

  bool operator==(const SymbolRow&) const = default;
};

struct DirectoryRow {
  std::string dir;
  std::int64_t files = 0;
  std::int64_t symbols = 0;

  bool operator==(const DirectoryRow&) const = default;
};

struct FileTally {
  std::int64_t files = 0;
  std::int64_t symbols = 0;

  bool operator==(const FileTally&) const = default;
};

struct TestsOverview {
  std::int64_t files = 0;
  std::int64_t test_functions = 0;
  std::vector<std::pair<std::string, FileTally>> dirs;        // most files first
  std::vector<std::pair<std::string, std::int64_t>> largest;  // at most five, most symbols first

  bool operator==(const TestsOverview&) const = default;
};

// Resolution name -> edge count, in ascending resolution text.
using EdgeProvenance = std::vector<std::pair<std::string, std::int64_t>>;

// The source-language condition on alias "f" with its parameters (the source languages in order).
std::pair<std::string, storage::Params> _source_lang_filter();
// The condition that keeps rows whose `alias` file is not test code; `via` "id" or "path".
std::pair<std::string, storage::Params> _non_test_filter(std::string_view alias = "f",
                                                         std::string_view via = "path");

// Weighted file-to-file rows between production files, heaviest first (ties by path and resolution).
// `paths` keeps the edges with either end among them (an empty list answers at once with nothing);
// `include_tests` lets test files be ends too.
std::vector<FileDependencyRow> file_dependency_edges(
    storage::Repository& repository, const std::optional<std::vector<std::string>>& paths = std::nullopt,
    std::optional<std::int64_t> limit = std::nullopt, bool include_tests = false);
// Functions, classes and methods by evidence-backed fan-in (`direction` "in") or fan-out (any other).
std::vector<SymbolRow> _top_symbols(storage::Repository& repository, std::string_view direction,
                                    std::int64_t limit);
// Exported top-level functions, classes and methods that nothing but legacy edges reaches; none, with a
// warning logged, when names crafted to nest in too many ways make the nesting test pass its bound.
std::vector<SymbolRow> _entry_points(storage::Repository& repository, std::int64_t limit);
EdgeProvenance _edge_provenance(storage::Repository& repository);
std::int64_t _production_file_count(storage::Repository& repository);
// Production files grouped by their first two directories below "src", most symbols first.
std::vector<DirectoryRow> _directory_map(storage::Repository& repository, std::int64_t limit);
// Nothing when the index holds no test file of a source language.
std::optional<TestsOverview> _tests_overview(storage::Repository& repository);
// The most changed files of the last 30 days as the repository's hotspot records (a JSON array);
// an empty array on any failure.
nlohmann::ordered_json _hotspots(storage::Repository& repository, const std::filesystem::path& repo_root);
// The newest `indexed_at` of the files as stored, or nothing for an index without files.
std::optional<std::string> _index_freshness(storage::Repository& repository);

// --- the dependency graph file (briefsmith/graph.cpp) --------------------------------------------------

inline constexpr std::string_view kGraphScope = "production source files; test files are excluded";

// The graph document: "repo", "generated_at", "commit", "scope", "schema", "provenance", "nodes",
// "edges", in that order.
nlohmann::ordered_json generate_graph(storage::Repository& repository,
                                      const std::filesystem::path& repo_root);
// The document's text as `graph.json` holds it: one line, ", " and ": ", non-ASCII kept as UTF-8.
std::string serialize_graph(const nlohmann::ordered_json& graph);

// --- the report document (briefsmith/document.cpp) -----------------------------------------------------

inline constexpr std::size_t kMaxComponents = 20;
inline constexpr std::size_t kMaxDependencies = 20;
inline constexpr std::int64_t MAX_SYMBOLS = 15;
inline constexpr double kMinComponentCoverage = 0.5;
inline constexpr std::size_t kMaxTestDirs = 10;

struct DependencyLine {
  std::string source;
  std::string target;
  std::int64_t count = 0;

  bool operator==(const DependencyLine&) const = default;
};

struct HotspotLine {
  std::string name;
  std::int64_t commits = 0;

  bool operator==(const HotspotLine&) const = default;
};

// Everything the report shows, read from the index, git and the clock; rendering it reads nothing.
struct ReportInputs {
  std::string repo_name;
  std::string generated_at;           // local time, "%Y-%m-%d %H:%M"
  std::optional<std::string> commit;  // abbreviated HEAD; nothing or empty reads "unknown"
  std::optional<std::string> freshness;
  std::int64_t files = 0;
  std::int64_t symbols = 0;
  std::int64_t edges = 0;
  std::int64_t components = 0;
  EdgeProvenance provenance;
  std::vector<storage::ComponentInfo> component_listing;  // production-file counts, listing order
  std::int64_t production_files = 0;
  std::vector<DirectoryRow> directories;  // read only when the component table is not used
  std::vector<DependencyLine> dependencies;
  std::vector<SymbolRow> entry_points;
  std::vector<SymbolRow> fan_in;
  std::vector<SymbolRow> fan_out;
  std::optional<TestsOverview> tests;
  std::vector<HotspotLine> hotspots;
};

// Whether the components with production files cover enough of the production source files for the
// layout to be shown as the component table.
bool uses_component_table(const std::vector<storage::ComponentInfo>& component_listing,
                          std::int64_t production_files);

ReportInputs gather_report_inputs(storage::Repository& repository, const std::filesystem::path& repo_root);
std::string render_report(const ReportInputs& inputs);
// The whole `REPORT.md` text for the current index.
std::string generate_report(storage::Repository& repository, const std::filesystem::path& repo_root);

// Asks git now what the next report of `repo_root` in this process needs of it (HEAD and the recent
// changes), for that report to use if it comes within a couple of minutes: a rebuild asks while it
// indexes, rather than after.
void prefetch_report_history(const std::filesystem::path& repo_root);

std::vector<std::string> _confidence_note(const EdgeProvenance& prov);
std::string _truncation_note(std::size_t shown, std::size_t total, std::string_view what);
// `count_key` is "fan_in" or "fan_out"; a row without that count gets no count part.
std::vector<std::string> _symbol_section(std::string_view title, const std::vector<SymbolRow>& rows,
                                         std::string_view count_key, std::string_view unit);
std::vector<std::string> _symbol_section_rows(const std::vector<SymbolRow>& rows);

// Repository text (paths, names, kinds, layers, the commit) as the report writes it into Markdown:
// controls, line and paragraph separators, bidirectional controls and bytes that are no UTF-8 as
// escapes ("\n", "\x1b", "\u2028"); in running text a backslash before punctuation, "`", "<" and a
// leading block marker ("#", ">", "-", "1.", ...) behind a backslash; "|" escaped in a table cell.
// Emphasis and link characters stay: they may restyle a name but not reshape the document. Ordinary
// names come out unchanged.
std::string markdown_text(std::string_view text, bool table_cell = false);
// The same text as a code span whose fence is longer than any run of backticks in it.
std::string markdown_code(std::string_view text, bool table_cell = false);

// --- the writer and the artifact locations (briefsmith/writer.cpp) -----------------------------------

inline constexpr std::string_view REPORT_FILENAME = "REPORT.md";
inline constexpr std::string_view GRAPH_FILENAME = "graph.json";

// memory/codebase-index/<name> below `repo_root`, joined lexically (nothing resolved or created).
std::filesystem::path report_path(const std::filesystem::path& repo_root);
std::filesystem::path graph_path(const std::filesystem::path& repo_root);
std::filesystem::path index_db_path(const std::filesystem::path& repo_root);

// Least time between the end of the last successful pass and the start of an unforced run.
inline constexpr double kMinRegenIntervalS = 60.0;
// Most passes of one writer run: the first and at most two for requests that arrived meanwhile.
inline constexpr int kMaxWriterPasses = 3;
// How long a forced call waits for another caller's run to produce a report that covers it.
inline constexpr double kForcedWaitS = 15.0;

// Both report files written beside their places and synced, and moved into place only by `publish`:
// for a caller whose report must not appear before the index it describes has committed, and which
// would rather not wait for the disk then. Files not published are removed with the object. Throws
// what workers::prepare_index_directory throws when the index directory leads through a link.
class StagedReport {
 public:
  StagedReport(const std::filesystem::path& repo_root, std::string_view graph_text,
               std::string_view report_text);
  ~StagedReport();
  StagedReport(const StagedReport&) = delete;
  StagedReport& operator=(const StagedReport&) = delete;

  // Moves the graph, then the report into place; returns the report's path. Once only.
  std::filesystem::path publish();

 private:
  std::filesystem::path graph_;
  std::filesystem::path report_;
  std::filesystem::path graph_written_;
  std::filesystem::path report_written_;
};

// The monotonic clock of the rate limit and of forced waits; tests inject their own.
class WriterClock {
 public:
  virtual ~WriterClock() = default;
  // Seconds on a monotonic scale.
  virtual double monotonic() = 0;
  // Blocks on `changed` with `lock` held on entry and on return, until notified or until `deadline`
  // (on this clock) has passed; may return early. Callers re-check their condition and the time.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                          double deadline) = 0;
};
std::shared_ptr<WriterClock> steady_writer_clock();

// What a writer pass publishes. The defaults are generate_graph + serialize_graph and generate_report,
// sharing one read of the index and of git per pass: the report takes over what the graph of the same
// pass read.
struct ReportGenerators {
  std::function<std::string(storage::Repository&, const std::filesystem::path&)> graph_text;
  std::function<std::string(storage::Repository&, const std::filesystem::path&)> report_text;
};
ReportGenerators default_report_generators();

// The texts the default generators give for the index `repository` holds (graph, then report). The
// index is read before this returns; the texts are worked out on a thread of their own, which reads
// the repository's counts and source files once more, so `repository` stays open until the future is
// ready.
std::future<std::pair<std::string, std::string>> start_report_texts(storage::Repository& repository,
                                                                    const std::filesystem::path& repo_root);

// The rows of an index that a full pass has stopped changing once it plans its edges (files, symbols,
// components and the components' production counts), read ahead for the report of that pass: the
// edges are read once the pass has ended. Taken by the start_report_texts that is given them.
struct ReportRowsAhead;
std::shared_ptr<ReportRowsAhead> read_report_rows_ahead(storage::Repository& repository);
// start_report_texts with the rows read ahead (nothing: reads them all now).
std::future<std::pair<std::string, std::string>> start_report_texts(storage::Repository& repository,
                                                                    const std::filesystem::path& repo_root,
                                                                    std::shared_ptr<ReportRowsAhead> ahead);

struct WriteReportOptions {
  // Forced refreshes skip the rate limit and wait for a running writer to cover them.
  bool force = true;
  // When true a failure is logged and answered with no path; when false it reaches the caller.
  bool swallow_errors = true;
};

// A forced call waited kForcedWaitS for another caller's run without seeing a report that covers it.
class ReportWaitTimeout : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Publishes the two artifacts of any number of repositories, one run per repository key at a time.
// The process uses one instance (process_report_writer); tests make their own with their own clock.
class ReportWriter {
 public:
  explicit ReportWriter(std::shared_ptr<WriterClock> clock = steady_writer_clock(),
                        ReportGenerators generators = default_report_generators());
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // Refreshes the artifacts, or folds the request into a running refresh, or (unforced, within the
  // rate limit) defers it. Returns the report path when a report file exists that the call may rely
  // on, nothing otherwise (a failure with `swallow_errors`, a deferred call without a report file).
  // A forced call returns the path only when a pass that started after it wrote both files.
  std::optional<std::filesystem::path> write_report(storage::Repository& repository,
                                                    const std::filesystem::path& repo_root,
                                                    WriteReportOptions options = {});
  // Whether a refresh of the repository was deferred, cut off or failed and no run has started since.
  bool refresh_pending(const std::filesystem::path& repo_root);
  // The status tool's answer: {"generated", "report_path", "graph_path"}, or
  // {"error": "report generation failed (see log)"}.
  nlohmann::ordered_json report_result(storage::Repository& repository,
                                       const std::filesystem::path& repo_root);
  // One pass: the graph file, then the report file. Returns the report path; failures propagate.
  std::filesystem::path _write_report_once(storage::Repository& repository,
                                           const std::filesystem::path& repo_root);

 private:
  struct WriterState {
    bool running = false;
    bool dirty = false;
    bool pending = false;
    // End of the last successful pass on the writer clock; nothing before the first one, so a
    // repository's first unforced refresh is never held back.
    std::optional<double> last_write;
    // Passes started and the number of the last pass that wrote both files, counted over the life
    // of the record: a forced caller knows its request is covered once a pass numbered after the
    // ones started before it has written.
    std::uint64_t passes_started = 0;
    std::uint64_t passes_written = 0;
    std::uint64_t failed_runs = 0;
    std::exception_ptr last_error;
  };

  std::optional<std::filesystem::path> run_writer(storage::Repository& repository,
                                                  const std::filesystem::path& repo_root,
                                                  const std::string& key, bool swallow_errors);
  std::optional<std::filesystem::path> wait_for_running(std::unique_lock<std::mutex>& lock,
                                                        WriterState& state, const std::filesystem::path& path,
                                                        bool swallow_errors, bool& claimed);

  std::shared_ptr<WriterClock> clock_;
  ReportGenerators generators_;
  // Guards _report_state and every record in it; held only for reads and updates of the records.
  std::mutex _report_lock;
  // Notified whenever a record's run or pass state changes, for forced callers waiting on a run.
  std::condition_variable _state_changed;
  // Keyed by the repository root as the caller spelled it.
  std::unordered_map<std::string, WriterState> _report_state;
};

// The writer every caller of this process shares.
ReportWriter& process_report_writer();

std::optional<std::filesystem::path> write_report(storage::Repository& repository,
                                                  const std::filesystem::path& repo_root,
                                                  WriteReportOptions options = {});
bool refresh_pending(const std::filesystem::path& repo_root);
nlohmann::ordered_json report_result(storage::Repository& repository, const std::filesystem::path& repo_root);

}  // namespace halvet_mordane::workers
