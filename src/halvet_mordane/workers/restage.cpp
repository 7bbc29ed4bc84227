#include "halvet_mordane/workers/restage.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/workers/briefsmith.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;

namespace {

journalkit::Logger& logger() {
  return journalkit::get_logger("halvet_mordane.workers.restage");
}

std::string random_hex() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

// Each run stages into a file of its own, so that no two runs ever write one file, and the file of
// a run that crashed is known by its name.
fs::path new_staging_path(const fs::path& live) {
  return fs::path(fmt::format("{}.staging-{}-{}", live.string(), ::getpid(), random_hex()));
}

bool all_of_digits(std::string_view text, bool hex) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
  });
}

// Whether `name` is a staging file of the index `live_name` or one of its SQLite side files:
// "<live>.staging-<pid>-<16 hex digits>", or "<live>.staging" as older releases named it.
bool is_staging_name(std::string_view name, std::string_view live_name) {
  const std::string prefix = std::string(live_name) + ".staging";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  for (std::string_view suffix : kIndexSideFileSuffixes) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (name.empty()) return true;
  if (!name.starts_with('-')) return false;
  name.remove_prefix(1);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view random = name.substr(dash + 1);
  return all_of_digits(name.substr(0, dash), false) && random.size() == 16 && all_of_digits(random, true);
}

// The staging files of runs that crashed or were killed. Called under the index lock, when no other
// run can be using one. Only regular files of our own names go: whatever else a repository commits
// there, a link above all, is left alone.
void remove_abandoned_staging_files(const fs::path& live) {
  const std::string live_name = live.filename().string();
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(live.parent_path(), error)) {
    std::error_code ignored;
    if (!is_staging_name(entry.path().filename().string(), live_name)) continue;
    if (entry.symlink_status(ignored).type() != fs::file_type::regular) continue;
    fs::remove(entry.path(), ignored);
  }
}

fs::path side_file(const fs::path& db_path, std::string_view suffix) {
  return fs::path(db_path.string().append(suffix));
}

asio::awaitable<void> report_progress(const IndexStats* stats, std::shared_ptr<bool> finished,
                                      std::function<void(const IndexStats&)> on_progress,
                                      std::chrono::milliseconds interval) {
  while (!*finished) {
    on_progress(*stats);
    co_await utils::aio::sleep(interval);
  }
}

// Indexes kept while the build stores files and edges. It reads two of them: the symbols of a file, and
// the edge key that lets a repeated edge be ignored; definitions are looked up by name only once the
// edges are planned. The other three grow in the order the symbols are stored, file by file (the export
// index holds one value, the kind index a dozen, each growing at its end), so that keeping them costs
// appends while the files are parsed, where the writer shares the cores with the parsers, instead of
// sorts of the whole table on the one writer between the parse and the edges, when everything waits on
// it.
constexpr std::array<std::string_view, 5> kIndexesKeptDuringTheBuild = {
    "idx_symbols_file", "idx_edges_unique", "idx_symbols_file_lines", "idx_symbols_export",
    "idx_symbols_kind"};

using storage::DeferredIndex;

// Makes the deferred indexes `wanted` selects, in one transaction, and takes them off the list.
template <class Wanted>
void make_indexes(storage::Repository& staging, std::vector<DeferredIndex>& deferred, Wanted&& wanted) {
  std::vector<DeferredIndex> now;
  std::vector<DeferredIndex> later;
  for (DeferredIndex& index : deferred) (wanted(index) ? now : later).push_back(std::move(index));
  deferred = std::move(later);
  staging.make_indexes(now);
}

// What the pass reads once its edges are stored: waiting references by name, and the symbols' own
// indexes if they were not made while the edges were planned. The indexes of edges and waiting
// references are made after the pass, beside the reads of the finished file; the pass's last step adds
// edges and removes waiting references, which they would only slow.
bool wanted_by_the_pending_pass(const DeferredIndex& index) {
  return index.table == "symbols" || index.name == "idx_pending_refs_target_name";
}

void warn_report_failed(const std::exception& error) {
  logger().warning("Report of the rebuilt index failed: %s", error.what());
}

// The report's reader of the staging file, connected by whichever of its users comes first.
void connect_once(storage::Repository& report_source, bool& connected) {
  if (connected) return;
  report_source.connect_reader();
  connected = true;
}

// The report's rows that the pass no longer changes once it plans its edges; nothing when they could
// not be read, for the report to read them with the edges.
std::shared_ptr<ReportRowsAhead> read_rows_ahead(storage::Repository& report_source, bool& connected) {
  try {
    connect_once(report_source, connected);
    return read_report_rows_ahead(report_source);
  } catch (const std::exception& error) {
    logger().debug("The report's rows were not read ahead: %s", error.what());
    return nullptr;
  }
}

// The two report files' texts for the index `repository` holds, started: what `ahead` does not hold
// of the index is read now and the texts are worked out beside what the caller does next. No future
// when they cannot be made.
std::future<std::pair<std::string, std::string>> start_texts(storage::Repository& repository,
                                                             const fs::path& root,
                                                             std::shared_ptr<ReportRowsAhead> ahead) {
  try {
    return start_report_texts(repository, root, std::move(ahead));
  } catch (const std::exception& error) {
    warn_report_failed(error);
    return {};
  }
}

// The report files for the texts once worked out, written and synced beside their places, to be
// moved there once the index they describe has committed. Nothing when they could not be made; the
// report is then made from the live index as any other refresh is.
std::unique_ptr<StagedReport> stage_report(std::future<std::pair<std::string, std::string>> texts,
                                           const fs::path& root) {
  if (!texts.valid()) return nullptr;
  try {
    const auto [graph, report] = texts.get();
    return std::make_unique<StagedReport>(root, graph, report);
  } catch (const std::exception& error) {
    warn_report_failed(error);
    return nullptr;
  }
}

// Copies what the write-ahead log holds into the index file, on a connection of its own. The last
// connection to close does it anyway; done beside the rest of the rebuild's work, it costs the rebuild
// less. A failure leaves it to that close.
void checkpoint_index(const fs::path& db_path) {
  try {
    storage::Repository index = storage::connect_repository(db_path, {});
    index.checkpoint();
    index.close();
  } catch (const std::exception& error) {
    logger().debug("Checkpoint of %s left to its close: %s", db_path.string(), error.what());
  }
}

// Writes what the file at `path` holds to the disk; a failure leaves it to the sync that needs it.
void start_flush(const fs::path& path) {
  try {
    utils::sync_to_disk(path);
  } catch (const utils::OSError&) {
  }
}

// "20261231T235959Z": sortable, and free of characters a file name cannot hold.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  std::array<char, 32> text{};
  return std::string(text.data(), std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &parts));
}

// A name beside `db_path` that nothing has yet; under the index lock nobody else makes one.
fs::path unused_corrupt_name(const fs::path& db_path) {
  const std::string base = db_path.string() + ".corrupt-" + utc_stamp();
  std::error_code ignored;
  fs::path candidate = base;
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ignored)); ++n)
    candidate = fmt::format("{}-{}", base, n);
  return candidate;
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw utils::OSError::from_errno("rename", from.string());
}

// The side files go first: a log or journal left beside the fresh file would be played into it.
fs::path move_aside(const fs::path& db_path) {
  const fs::path target = unused_corrupt_name(db_path);
  std::error_code ignored;
  for (std::string_view suffix : kIndexSideFileSuffixes) {
    const fs::path side = side_file(db_path, suffix);
    if (fs::exists(fs::symlink_status(side, ignored))) rename_or_throw(side, side_file(target, suffix));
  }
  rename_or_throw(db_path, target);
  return target;
}

}  // namespace

void remove_index_files(const fs::path& db_path) {
  std::error_code ignored;
  fs::remove(db_path, ignored);
  for (std::string_view suffix : kIndexSideFileSuffixes) fs::remove(side_file(db_path, suffix), ignored);
}

bool is_damaged_index_error(const std::exception& error) noexcept {
  const auto* database_error = dynamic_cast<const storage::DatabaseError*>(&error);
  if (database_error == nullptr) return false;
  const int primary = database_error->code() & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

OpenedIndex open_index_or_move_aside(const IndexLock&, const fs::path& db_path, const fs::path& repo_root) {
  try {
    return {storage::create_repository(db_path, repo_root), std::nullopt};
  } catch (const std::exception& error) {
    if (!is_damaged_index_error(error)) throw;
    const fs::path aside = move_aside(db_path);
    logger().warning("The index %s could not be read (%s); it was moved to %s and is made afresh",
                     db_path.string(), error.what(), aside.string());
    return {storage::create_repository(db_path, repo_root), aside};
  }
}

namespace {

// The files a build indexes, as the indexer's own discovery lists them.
struct Listing {
  std::vector<fs::path> paths;
  bool cut_short = false;
  std::vector<std::string> names_not_utf8;
};

Listing list_files(const fs::path& repo_root, const config::Config& config) {
  Listing listing;
  listing.paths = discover_files(repo_root, &config, discovery_limits(&config), &listing.cut_short,
                                 &listing.names_not_utf8);
  return listing;
}

// Sets the flag the build's helper tasks stop at, however the build ends.
struct FinishedOnExit {
  std::shared_ptr<bool> finished;
  ~FinishedOnExit() { *finished = true; }
};

}  // namespace

asio::awaitable<RestageResult> rebuild_index_via_staging(const IndexLock&, storage::Repository& live,
                                                         fs::path repo_root, RestageOptions options) {
  const fs::path live_path = live.db_path();
  const fs::path staging_path = new_staging_path(live_path);
  remove_abandoned_staging_files(live_path);
  const utils::aio::Executor executor = co_await asio::this_coro::executor;
  // The report at the end needs git's view of the repository, which does not depend on the index,
  // and reading the history's line counts takes git about as long as the parse: it runs beside the
  // whole pass. While the files are parsed the index's one writer leaves cores idle, so it takes
  // little from the parsers; at their low priority it would wait for them, and on a busy machine
  // finish long after the pass.
  prefetch_report_history(repo_root);

  RestageResult result;
  std::future<void> checkpoint;
  // A reader of the finished staging file for the report, and the report's files made from what it
  // read: both outlive the staging file's adoption.
  storage::Repository report_source = storage::unconnected_repository(staging_path, repo_root);
  std::future<std::unique_ptr<StagedReport>> staged_report;
  // What the report reads of the files and symbols, read while the edges are planned: they no longer
  // change then, and the cores the planners leave idle read them. Nothing when it could not be read.
  std::future<std::shared_ptr<ReportRowsAhead>> rows_ahead;
  bool reader_connected = false;
  bool read_ahead = false;
  double pass_ended_at = 0;
  double staged_at = 0;
  double adopted_at = 0;
  std::unique_ptr<StagedReport> report;
  std::future<void> flushed;
  // The pages each phase of the pass leaves final go to the disk while the next phase runs, so that
  // the sync before the adoption finds little left to write. Only a hint: without a thread for it,
  // nothing is asked.
  std::vector<std::future<bool>> written_behind;
  const auto write_behind = [&staging_path, &written_behind] {
    written_behind.push_back(
        utils::in_background([&staging_path] { return utils::start_writing_to_disk(staging_path); }));
  };
  // The listing needs only the repository and its configuration: git lists the files while the
  // staging file is made.
  config::EffectiveConfigOptions config_options;
  config_options.create_if_missing = false;
  config::Config config = config::load_effective_config(repo_root, config_options);
  std::future<Listing> listing;
  if (!options.paths) {
    listing = utils::in_background([&repo_root, &config] { return list_files(repo_root, config); });
  }
  try {
    create_private_file(staging_path);
    // Its pages replace the live file's, so they must be of the same size; an index made by an
    // older release keeps its smaller pages.
    const std::optional<std::int64_t> live_page_size = live.page_size();
    storage::Repository staging = storage::create_bulk_build_repository(
        staging_path, repo_root,
        live_page_size ? static_cast<int>(*live_page_size) : storage::Database::kNewFilePageSize);
    std::vector<DeferredIndex> deferred = staging.defer_indexes(
        std::vector<std::string_view>(kIndexesKeptDuringTheBuild.begin(), kIndexesKeptDuringTheBuild.end()));
    // The report is published below, once the new index is in place.
    Indexer indexer(staging, repo_root, std::nullopt, config, false);
    // The symbols no longer change once the pass plans its edges.
    indexer._while_edges_are_planned = [&staging, &deferred, &rows_ahead, &report_source, &reader_connected,
                                        &write_behind] {
      if (!rows_ahead.valid()) {
        rows_ahead = std::async(std::launch::async, [&report_source, &reader_connected] {
          return read_rows_ahead(report_source, reader_connected);
        });
      }
      make_indexes(staging, deferred, [](const DeferredIndex& index) { return index.table == "symbols"; });
      write_behind();
    };
    indexer._before_pending_resolution = [&staging, &deferred, &write_behind] {
      make_indexes(staging, deferred, wanted_by_the_pending_pass);
      write_behind();
    };
    std::vector<fs::path> paths;
    if (options.paths) {
      paths = std::move(*options.paths);
    } else {
      Listing listed = listing.get();
      // A listing that discovery's limits cut short would replace the whole index with a part of it.
      if (listed.cut_short)
        throw std::runtime_error("file discovery stopped before it had listed the whole repository");
      indexer._restart_skipped_files(listed.names_not_utf8);
      paths = std::move(listed.paths);
    }
    {
      const FinishedOnExit pass{std::make_shared<bool>(false)};
      if (options.on_progress) {
        utils::aio::spawn(executor,
                          report_progress(&indexer.stats, pass.finished, std::move(options.on_progress),
                                          options.progress_interval));
      }
      co_await indexer.full_index(std::move(paths));
    }
    result.stats = indexer.stats;
    pass_ended_at = utils::monotonic_seconds();
    // The rows are final now. While the last indexes are made, two readers of the staging file check
    // its references and read what the report needs still; the report's files are written beside
    // their places as soon as their texts are ready, and moved there once the new index has committed.
    std::future<std::future<std::pair<std::string, std::string>>> reading = std::async(
        std::launch::async, [&report_source, &reader_connected, &read_ahead, &repo_root, &rows_ahead] {
          std::shared_ptr<ReportRowsAhead> ahead = rows_ahead.valid() ? rows_ahead.get() : nullptr;
          read_ahead = ahead != nullptr;
          try {
            connect_once(report_source, reader_connected);
          } catch (const std::exception& error) {
            warn_report_failed(error);
            return std::future<std::pair<std::string, std::string>>();
          }
          return start_texts(report_source, repo_root, std::move(ahead));
        });
    std::future<void> checking =
        std::async(std::launch::async, [&staging_path] { storage::check_index_references_of(staging_path); });
    // The report's files are written as soon as their texts are ready, beside the last indexes.
    staged_report =
        std::async(std::launch::async, [reading = std::move(reading), &repo_root, &staged_at]() mutable {
          std::future<std::pair<std::string, std::string>> texts;
          try {
            texts = reading.get();
          } catch (const std::exception& error) {
            warn_report_failed(error);
            return std::unique_ptr<StagedReport>();
          }
          std::unique_ptr<StagedReport> staged = stage_report(std::move(texts), repo_root);
          staged_at = utils::monotonic_seconds();
          return staged;
        });
    try {
      make_indexes(staging, deferred, [](const DeferredIndex&) { return true; });
      // Nearly every page of the staging file is final now: it goes to the disk while the report is
      // finished, so that the sync before the file takes the live file's name has little left to write.
      flushed = std::async(std::launch::async, [&staging_path] { start_flush(staging_path); });
      // Any other failure of the check leaves it to the adoption.
      bool references_checked = false;
      try {
        checking.get();
        references_checked = true;
      } catch (const storage::IntegrityError&) {
        throw;
      } catch (const std::exception&) {
      }
      // The staging file can take the live file's name only once nothing else reads it: the report
      // is done with it first.
      report = staged_report.valid() ? staged_report.get() : nullptr;
      report_source.close();
      flushed.wait();
      // The pending references move with the index: without them a name defined later would never
      // bind the references that wait for it. So do the index errors the pass recorded: the health of
      // the new index is that of its own files. The staging file is thrown away afterwards, so its
      // pages can become the live file's, with the live file's other tables carried into it, or it
      // can become the live file itself.
      result.stored = live.adopt_staging(staging, {.references_checked = references_checked,
                                                   .keep_live_tables = options.keep_live_tables,
                                                   .keep_staged_errors = true,
                                                   .may_rename_staging = true});
      adopted_at = utils::monotonic_seconds();
    } catch (...) {
      // Nothing may still read the staging file once it is removed, nor a report be left half made.
      if (checking.valid()) checking.wait();
      if (staged_report.valid()) staged_report.get();
      if (flushed.valid()) flushed.wait();
      throw;
    }
    live.clear_query_cache();
    // The new pages wait in the live file's log; they are copied into the file while the report is
    // published.
    checkpoint = std::async(std::launch::async, [&live_path] { checkpoint_index(live_path); });
    staging.close();
  } catch (...) {
    // Nothing may still read the staging file once it is removed.
    if (rows_ahead.valid()) rows_ahead.wait();
    remove_index_files(staging_path);
    throw;
  }
  // The staging file's pages are freed when its last connection closes, which takes a while for a
  // file of this size: it is done beside the checkpoint.
  std::future<void> removal = std::async(std::launch::async, [&report_source, &staging_path] {
    report_source.close();
    remove_index_files(staging_path);
  });
  bool published = false;
  if (report) {
    try {
      report->publish();
      published = true;
    } catch (const std::exception& error) {
      warn_report_failed(error);
    }
  }
  if (!published) {
    WriteReportOptions report_options;
    report_options.force = true;
    report_options.swallow_errors = true;
    write_report(live, repo_root, report_options);
  }
  // What the rebuild waits for its report once the new index is in place: a reader of the log sees
  // whether the report was ready by then.
  const double after_adoption_ms = (utils::monotonic_seconds() - adopted_at) * 1000;
  if (published) {
    logger().info(
        "Report of the rebuilt index staged %.0f ms after the pass, in place %.0f ms after the adoption (%s)",
        (staged_at - pass_ended_at) * 1000, after_adoption_ms,
        read_ahead ? "files and symbols read while the edges were planned" : "read after the pass");
  } else {
    logger().info("Report of the rebuilt index made from the live index, %.0f ms after the adoption",
                  after_adoption_ms);
  }
  if (checkpoint.valid()) checkpoint.wait();
  removal.wait();
  co_return result;
}

}  // namespace halvet_mordane::workers
