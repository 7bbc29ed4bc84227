// The read-only views over the index that the report and the graph file are built from.
//
// The views proper are computed from one in-memory read of the index (briefsmith/snapshot.cpp); the
// functions here read what each needs and answer alone, for callers that want a single view.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/briefsmith/snapshot.h"

namespace halvet_mordane::workers {

namespace {

using storage::as_text;
using storage::Params;

// Shared by the two symbol rankings, which need the symbols' details as well as the edges that are
// counted.
constexpr unsigned kRankingParts = IndexSnapshot::SYMBOL_DETAILS | IndexSnapshot::EDGES;

}  // namespace

// Returns an SQL condition and its parameters. The query must name the files table f and bind the
// parameters in the place where the condition stands; there has to be one parameter for each
// placeholder.
std::pair<std::string, Params> _source_lang_filter() {
  Params params;
  for (std::string_view language : utils::SOURCE_LANGUAGES) params.emplace_back(std::string(language));
  return {fmt::format("f.language IN ({})", utils::get_source_language_placeholders()), std::move(params)};
}

// Has the same shape as _source_lang_filter so that callers can combine both alike, though nothing
// needs binding here and the parameter list is empty.
std::pair<std::string, Params> _non_test_filter(std::string_view alias, std::string_view via) {
  return {utils::sql_test_scopegate(true, alias, via).first, Params{}};
}

std::vector<FileDependencyRow> file_dependency_edges(storage::Repository& repository,
                                                     const std::optional<std::vector<std::string>>& paths,
                                                     std::optional<std::int64_t> limit, bool include_tests) {
  // An absent list means no restriction, while an empty one can match nothing, so the answer is
  // known without loading the index.
  if (paths && paths->empty()) return {};
  return file_dependency_edges(IndexSnapshot::load(repository, IndexSnapshot::EDGES), paths, limit,
                               include_tests);
}

std::vector<SymbolRow> _top_symbols(storage::Repository& repository, std::string_view direction,
                                    std::int64_t limit) {
  return _top_symbols(IndexSnapshot::load(repository, kRankingParts), direction, limit);
}

std::vector<SymbolRow> _entry_points(storage::Repository& repository, std::int64_t limit) {
  return _entry_points(IndexSnapshot::load(repository, kRankingParts), limit);
}

// Asks the repository for the counts directly, so no snapshot has to be loaded for this one view.
EdgeProvenance _edge_provenance(storage::Repository& repository) {
  EdgeProvenance counts;
  for (storage::ResolutionCount& row : repository.edge_resolution_counts()) {
    counts.emplace_back(std::move(row.resolution), row.count);
  }
  return counts;
}

// Loads the file rows alone; each function here names just the parts that its view needs, as a
// full load would cost more than a single answer is worth.
std::int64_t _production_file_count(storage::Repository& repository) {
  return _production_file_count(IndexSnapshot::load(repository, IndexSnapshot::FILES));
}

std::vector<DirectoryRow> _directory_map(storage::Repository& repository, std::int64_t limit) {
  return _directory_map(IndexSnapshot::load(repository, IndexSnapshot::SYMBOLS), limit);
}

std::optional<TestsOverview> _tests_overview(storage::Repository& repository) {
  return _tests_overview(IndexSnapshot::load(repository, IndexSnapshot::SYMBOL_DETAILS));
}

namespace {

// The git side of a report, still running or finished. The futures are shared so that the report
// and the graph can both read them, and the start time lets a later taker judge their age.
struct HistoryReads {
  std::shared_future<std::optional<std::string>> head;
  std::shared_future<utils::WindowChanges> changes;
  std::chrono::steady_clock::time_point started;
};

HistoryReads start_history_reads(const std::filesystem::path& repo_root) {
  // The threads get copies only: they may outlive the pass that started them.
  const std::filesystem::path root = repo_root;
  HistoryReads reads;
  reads.head = in_background([root] { return utils::get_head_commit(root); }).share();
  // The exception is caught within the thread; otherwise the future would store it and throw it at
  // the get() in gather, and the whole report would fail.
  reads.changes = in_background([root] {
                    try {
                      return utils::get_window_changes(root, "30d", std::nullopt);
                    } catch (const std::exception&) {
                      // No git, no history: the report simply has no hotspot section.
                      return utils::WindowChanges{};
                    }
                  }).share();
  // The steady clock is not moved by changes to the system time, so the age computed from it is
  // reliable.
  reads.started = std::chrono::steady_clock::now();
  return reads;
}

// Reads started ahead of a report, by repository. Older ones than this no longer stand for the
// repository as the report finds it.
constexpr std::chrono::seconds kPrefetchLifetime{120};
// Guards the map that prefetched() returns. The accessor does not lock, so hold this around every
// use of the reference.
std::mutex prefetch_lock;
std::map<std::string, HistoryReads>& prefetched() {
  static std::map<std::string, HistoryReads> reads;
  return reads;
}

// Takes the entry out of the map, fresh or stale, so one prefetch serves at most one report. The
// key is the path as it is spelled; another spelling of the same directory misses and merely
// starts new reads.
HistoryReads take_history_reads(const std::filesystem::path& repo_root) {
  {
    std::lock_guard guard(prefetch_lock);
    auto found = prefetched().find(repo_root.native());
    if (found != prefetched().end()) {
      HistoryReads reads = std::move(found->second);
      prefetched().erase(found);
      // Reads started 90 seconds ago are used. After 121 seconds they are dropped, and new ones
      // are started below, once the lock has been released.
      if (std::chrono::steady_clock::now() - reads.started <= kPrefetchLifetime) return reads;
    }
  }
  return start_history_reads(repo_root);
}

}  // namespace

void prefetch_report_history(const std::filesystem::path& repo_root) {
  // The reads are started before the lock is taken, so other threads wait only for the insertion.
  // A second prefetch for the same path replaces the first.
  HistoryReads reads = start_history_reads(repo_root);
  std::lock_guard guard(prefetch_lock);
  prefetched().insert_or_assign(repo_root.native(), std::move(reads));
}

std::shared_ptr<ReportReads> start_report_reads(storage::Repository& repository,
                                                const std::filesystem::path& repo_root) {
  auto reads = std::make_shared<ReportReads>();
  // The history comes first so that git works in the background while this thread loads the index.
  HistoryReads history = take_history_reads(repo_root);
  reads->head = std::move(history.head);
  reads->changes = std::move(history.changes);
  reads->index = IndexSnapshot::load(
      repository, IndexSnapshot::SYMBOL_DETAILS | IndexSnapshot::EDGES | IndexSnapshot::COMPONENTS);
  return reads;
}

// Does the part of the work that does not depend on edges, for use before the edges are ready. The
// snapshot is therefore incomplete until start_report_reads loads them into it.
std::shared_ptr<ReportRowsAhead> read_report_rows_ahead(storage::Repository& repository) {
  auto ahead = std::make_shared<ReportRowsAhead>();
  ahead->index = IndexSnapshot::load(repository, IndexSnapshot::SYMBOL_DETAILS | IndexSnapshot::COMPONENTS);
  ahead->component_listing = repository.get_all_components(/*exclude_test_files=*/true);
  // Computed from the snapshot just loaded, so this has to follow the load.
  ahead->nesting = nesting_ahead(ahead->index);
  return ahead;
}

std::shared_ptr<ReportReads> start_report_reads(storage::Repository& repository,
                                                const std::filesystem::path& repo_root,
                                                std::shared_ptr<ReportRowsAhead> ahead) {
  // The rows are moved out below and can serve only once. Without rows, or with rows already used,
  // everything is read afresh.
  if (!ahead || ahead->taken) return start_report_reads(repository, repo_root);
  ahead->taken = true;
  auto reads = std::make_shared<ReportReads>();
  HistoryReads history = take_history_reads(repo_root);
  reads->head = std::move(history.head);
  reads->changes = std::move(history.changes);
  reads->index = std::move(ahead->index);
  reads->component_listing = std::move(ahead->component_listing);
  reads->nesting = std::move(ahead->nesting);
  // Completes the snapshot with the edges as they are now, which must happen before any view that
  // ranks or links symbols is computed.
  reads->index.load_edges(repository);
  return reads;
}

// Lists the changed paths once each, keeps those that count as source files, and only then has
// their changes counted, up to kMaxHotspots files. No changes give an empty list.
std::vector<HotspotLine> hotspot_lines(storage::Repository& repository,
                                       const std::filesystem::path& repo_root,
                                       const utils::WindowChanges& changes) {
  try {
    // As the repository's hotspot query decides which paths are source files.
    std::vector<nlohmann::ordered_json> entries;
    std::vector<std::string> paths;
    std::unordered_set<std::string> listed;
    for (const utils::WindowChanges::Commit& commit : changes.commits) {
      for (const std::string& path : commit.paths) {
        // A file changed in several commits is looked up once; the first appearance sets its place
        // in the list.
        if (!listed.insert(path).second) continue;
        // The filter works on JSON entries with a "path" key, so each path is wrapped in one.
        entries.push_back({{"path", path}});
        paths.push_back(path);
      }
    }
    std::unordered_set<std::string> kept;
    for (const nlohmann::ordered_json& entry :
         storage::filter_source_files(entries, repository.get_files_by_paths(paths))) {
      kept.insert(entry["path"].get<std::string>());
    }
    std::vector<HotspotLine> lines;
    for (utils::FileChangeCount& change :
         utils::top_file_change_counts(repo_root, changes, kept, static_cast<std::size_t>(kMaxHotspots))) {
      lines.push_back({std::move(change.path), change.commits});
    }
    return lines;
  } catch (const std::exception&) {
    // A failing path lookup costs the hotspot section, not the report.
    return {};
  }
}

// The same view as JSON, taken from the repository's own hotspot query. Callers get an array in
// every case, empty when the answer has no such list or the query throws.
nlohmann::ordered_json _hotspots(storage::Repository& repository, const std::filesystem::path& repo_root) {
  try {
    nlohmann::ordered_json answer =
        repository.get_hotspots(repo_root, "30d", std::nullopt, "file", kMaxHotspots);
    auto found = answer.find("hotspots");
    if (found != answer.end() && found->is_array()) return *found;
  } catch (const std::exception&) {
    // No history, no git, a failing change query: the report simply has no hotspot section.
  }
  return nlohmann::ordered_json::array();
}

std::optional<std::string> _index_freshness(storage::Repository& repository) {
  const storage::Value value = repository.newest_indexed_at();
  // Anything but a non-empty string counts as unknown, and the header then leaves its sentence
  // about the last update out.
  if (!std::holds_alternative<std::string>(value) || as_text(value).empty()) return std::nullopt;
  return as_text(value);
}

}  // namespace halvet_mordane::workers
