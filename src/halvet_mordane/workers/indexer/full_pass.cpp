// The full pass: every given (or discovered) file indexed in one go, parsed in parallel and written by
// one writer, then the query cache emptied, the pass recorded and the report regenerated.

#include <future>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/passes.h"
#include "halvet_mordane/workers/indexer/pipeline.h"

namespace halvet_mordane::workers {

using indexer_detail::logger;
using indexer_passes::now_seconds;
using indexer_passes::yield_to_loop;

std::vector<std::filesystem::path> Indexer::_discover_files(bool* stopped_early) {
  const std::shared_ptr<const Settings> settings = _settings();
  const config::Config* config = settings->config ? &*settings->config : nullptr;
  const DiscoveryLimits limits = _discovery_limits ? _discovery_limits() : discovery_limits(config);
  std::vector<std::string> names_not_utf8;
  std::vector<std::filesystem::path> files =
      discover_files(repo_root, config, limits, stopped_early, &names_not_utf8);
  _restart_skipped_files(names_not_utf8);
  return files;
}

std::vector<DiscoveredFile> Indexer::_discover_files_with_mtimes(bool* stopped_early) {
  const std::shared_ptr<const Settings> settings = _settings();
  const config::Config* config = settings->config ? &*settings->config : nullptr;
  const DiscoveryLimits limits = _discovery_limits ? _discovery_limits() : discovery_limits(config);
  std::vector<std::string> names_not_utf8;
  std::vector<DiscoveredFile> files =
      discover_files_with_mtimes(repo_root, config, limits, stopped_early, &names_not_utf8);
  _restart_skipped_files(names_not_utf8);
  return files;
}

asio::awaitable<std::reference_wrapper<IndexStats>> Indexer::full_index(
    std::optional<std::vector<std::filesystem::path>> paths, bool parallel) {
  _refresh_settings();
  stats.reset();
  const double total_start = now_seconds();
  double discovery_time = 0.0;
  if (!paths) {
    const double discovery_start = now_seconds();
    auto discover = [this] { return _discover_files(); };
    paths = co_await indexer_passes::run_off_loop("discovery", std::move(discover));
    discovery_time = now_seconds() - discovery_start;
  }
  if (paths->empty()) {
    logger().info("Full index: no files to index");
    co_await indexer_passes::run_off_loop("db_writer", [this] { record_skipped_files(); });
    co_return std::ref(stats);
  }

  stats.total_files = static_cast<std::int64_t>(paths->size());
  co_await yield_to_loop();

  const double component_start = now_seconds();
  _detect_components(*paths);
  const double component_time = now_seconds() - component_start;
  co_await yield_to_loop();

  const double index_start = now_seconds();
  // The tables kept by the last pass are read at the first file stored, which on the one writer held
  // up the whole pass: they are read beside the first parses instead.
  std::future<void> kept_tables = utils::in_background([this] { _reexports.load_kept_tables(); });
  // Marked while it writes: the edges of its files are made only once all of them are stored.
  auto begin = [this] { return _pending.begin_marked_pass("full"); };
  const bool recovering = co_await indexer_passes::run_off_loop("db_writer", std::move(begin));
  if (parallel && paths->size() > 1) {
    co_await _full_index_parallel(*paths);
  } else {
    // File by file, each file's edges are planned as it is stored: the definition search reads the
    // indexes a staging build would make only before its pipeline plans edges, and without them every
    // name looked up scans the whole symbol table.
    auto make_indexes = [this] {
      if (_while_edges_are_planned) _while_edges_are_planned();
      if (_before_pending_resolution) _before_pending_resolution();
    };
    co_await indexer_passes::run_off_loop("db_writer", std::move(make_indexes));
    for (std::size_t i = 0; i < paths->size(); ++i) {
      co_await index_file((*paths)[i]);
      if (i % 10 == 0) co_await yield_to_loop();
    }
  }
  auto end = [this, recovering] {
    record_skipped_files();
    const std::int64_t made = _pending.end_marked_pass(recovering);
    // For the next process: what every file's imports pass on.
    _save_kept_tables(true);
    return made;
  };
  stats.edges_added += co_await indexer_passes::run_off_loop("db_writer", std::move(end));
  const double index_time = now_seconds() - index_start;

  repository.clear_query_cache();
  const double total_time = now_seconds() - total_start;
  stats.record_completion("full", total_time, stats.files_processed, stats.errors);
  logger().info(
      "Full index complete: %d files, %d symbols, %d edges, %d errors in %.2fs (discovery: %.2fs, "
      "components: "
      "%.2fs, indexing: %.2fs)",
      stats.files_processed, stats.symbols_added, stats.edges_added, stats.errors, total_time, discovery_time,
      component_time, index_time);
  co_await _refresh_report(true);
  co_return std::ref(stats);
}

asio::awaitable<void> Indexer::_full_index_parallel(std::vector<std::filesystem::path> paths) {
  co_await IndexPipeline(_pass_parts()).run(std::move(paths), PipelineKind::full);
}

}  // namespace halvet_mordane::workers
