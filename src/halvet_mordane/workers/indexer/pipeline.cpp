// The parse-and-write pipeline of the full pass and of the streaming delta pass: a pool of parser
// threads reads and parses files without touching the database, one writer thread stores them in
// batches (one transaction per file), and the coordinator on the event loop takes the parse results in
// the order they finish, counts, logs and broadcasts progress. Edges are created only after every file
// of the pass has its symbols, and one pending-reference resolution over the names written ends it.

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/passes.h"

namespace halvet_mordane::workers {

namespace indexer_passes {

void name_this_thread(const char* prefix) {
  thread_local bool named = false;
  if (named) return;
  named = true;
  static std::atomic<int> counter{0};
  // Linux keeps 15 characters of a thread name.
  const std::string name = fmt::format("{}_{}", prefix, counter.fetch_add(1)).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

void lower_this_thread_priority(int steps) {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // Linux keeps a nice value per thread; raising one's own needs no privilege. Failing leaves the
  // thread as it was, which only costs speed.
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, thread, std::min(current + steps, 19));
}

}  // namespace indexer_passes

using indexer_detail::logger;
using indexer_passes::NamedPool;
using indexer_passes::now_seconds;
using indexer_passes::yield_to_loop;

namespace {

// What one parse job produced: its result, or the failure it raised.
struct ParseCompletion {
  std::filesystem::path path;  // names the file in the log when its parse raised
  std::optional<ParsedFileResult> result;
  std::exception_ptr failure;
};

// Parse jobs hand their completions to the loop in the order they finish. Touched on the loop only.
struct CompletionQueue {
  std::deque<ParseCompletion> done;
  utils::aio::Event ready;
};

// A file of the pass that failed before it reached the writer, whose index error the writer records.
struct FileFailure {
  std::string relative_path;
  std::string error_type;
  std::string message;
};

// What one writer job committed: the merged results of the files it stored and how many of the
// results it was handed it went through. Read by the loop only once the job has ended.
struct FlushProgress {
  BatchInsertResult merged;
  std::size_t written = 0;
};

// Edge-creation records per writer job when their edges are made as they are stored, and edges and
// pending references per job when they were planned beforehand.
constexpr std::size_t kEdgeRecordsPerJob = 100;
constexpr std::size_t kEdgeRowsPerJob = 20'000;
// How far below the writer's priority the parser threads run: as far as it goes, since two parsers
// share each core and even a few steps below, the writer sharing a core with them lost a fifth of it.
// The loop that answers requests keeps its priority too.
constexpr int kParserNiceSteps = 19;
// From this many files on, a delta's edge stage reads a snapshot too.
constexpr std::size_t kSnapshotMinimumFiles = 500;

// Plans the edges of every record from the snapshot on `threads` threads, each taking the next
// record not yet taken. A failure is raised once every thread has stopped.
void plan_in_parallel(Indexer& indexer, const std::vector<EdgeCreationInfo>& infos,
                      std::vector<EdgePlan>& plans, const TargetSnapshot& snapshot, std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (std::size_t i = next.fetch_add(1); i < infos.size(); i = next.fetch_add(1)) {
        const EdgeCreationInfo& info = infos[i];
        plans[i] = indexer._plan_edges(info.references, info.inserted_symbols, info.file_id, true, &snapshot);
      }
    } catch (...) {
      std::lock_guard guard(failure_lock);
      if (!failure) failure = std::current_exception();
      next = infos.size();
    }
  };
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < std::min(threads, infos.size()); ++t) pool.emplace_back(work);
  work();
  pool.clear();
  if (failure) std::rethrow_exception(failure);
}

// The store keeps the first edge of a source, target and kind and ignores the rest; dropping the
// repeats in file order beforehand keeps the same edges without the writer looking each one up.
void drop_repeated_edges(std::vector<EdgePlan>& plans) {
  // Keys own their kind: dropping an edge moves the ones after it, and a view into a short kind
  // would then read another edge's text.
  using Key = std::tuple<std::int64_t, std::int64_t, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      const auto& [source, target, kind] = key;
      std::size_t hash = std::hash<std::int64_t>{}(source);
      hash = hash * 1'000'003 ^ std::hash<std::int64_t>{}(target);
      return hash * 1'000'003 ^ std::hash<std::string>{}(kind);
    }
  };
  std::unordered_set<Key, KeyHash> seen;
  for (EdgePlan& plan : plans) {
    std::erase_if(plan.edges, [&](const models::Edge& edge) {
      return !seen.emplace(edge.source_id(), edge.target_id(), edge.kind()).second;
    });
  }
}

bool is_unchanged(const InsertResult& result) {
  return result.files_processed == 1 && result.files_added == 0 && result.files_updated == 0 &&
         !result.error && !result.edge_info;
}

}  // namespace

void Indexer::_record_unchanged_mtime(const ParsedFileResult& result) {
  // Best effort: without it the file is only selected and re-hashed again by the next delta pass.
  try {
    repository.db->execute(
        "UPDATE files SET file_mtime = ? WHERE path = ? AND content_hash = ? "
        "AND (file_mtime IS NULL OR file_mtime <> ?)",
        {result.file_mtime, result.relative_path, result.content_hash, result.file_mtime});
  } catch (const std::exception& error) {
    logger().warning("Failed to record modification time of %s: %s", result.relative_path, error.what());
  }
}

namespace {

// One run of the pipeline. Members that writer or parser jobs read are declared before the pools, so
// that leaving the run, by any way, waits for those jobs before the members go.
class PipelineRun {
 public:
  PipelineRun(Indexer& indexer, Indexer::PipelineKind kind) : indexer_(indexer), kind_(kind) {}

  asio::awaitable<void> run(std::vector<std::filesystem::path> paths);

 private:
  asio::awaitable<void> parse_and_write(const std::vector<std::filesystem::path>& paths, NamedPool& writer);
  void handle_result(const ParsedFileResult& result);
  void note_failure(const std::filesystem::path& path, std::string error_type, std::string message);
  asio::awaitable<void> flush(NamedPool& writer, bool mid_stage);
  void apply(BatchInsertResult& batch);
  void release_off_loop(std::vector<ParsedFileResult>& results);
  asio::awaitable<std::int64_t> create_edges(NamedPool& writer);
  asio::awaitable<std::int64_t> resolve_pending(NamedPool& writer);

  Indexer& indexer_;
  const Indexer::PipelineKind kind_;
  IndexStats& stats() { return indexer_.stats; }

  BatchSizeController* controller_ = nullptr;
  int progress_interval_ = 1;
  std::vector<ParsedFileResult> pending_;
  // Parse failures waiting for the next flush: the writer is the one thread that writes the database.
  std::vector<FileFailure> failures_;
  std::vector<EdgeCreationInfo> edge_infos_;
  std::set<std::string> inserted_names_;
  std::optional<TargetSnapshot> snapshot_;
  // The snapshot built from what the writer stored, file after file on a thread of its own
  // (`snapshot_pool_`) while the parsers and the writer work. Abandoned after a failure, and the
  // snapshot then read once the files are stored.
  std::unique_ptr<TargetSnapshotBuilder> snapshot_builder_;
  std::atomic<bool> snapshot_builder_failed_{false};
  NamedPool* snapshot_pool_ = nullptr;
  // Frees the results the writer has stored. Their memory comes from the parsers' threads, so freeing
  // it waits on their allocator's locks; on the loop, that wait kept the next batch from the writer.
  NamedPool* release_pool_ = nullptr;
  std::vector<EdgePlan> plans_;
  std::int64_t processed_ = 0;
  double batch_start_ = 0.0;
};

asio::awaitable<void> PipelineRun::run(std::vector<std::filesystem::path> paths) {
  const bool full = kind_ == Indexer::PipelineKind::full;
  const int workers = indexer_.parse_workers();
  progress_interval_ = indexer_.progress_interval();
  controller_ = &indexer_._init_batch_controller(static_cast<std::int64_t>(paths.size()));
  logger().info(full ? "Starting streaming index: %d files, %d parse workers, initial batch size %d"
                     : "Starting streaming delta index: %d files, %d parse workers, batch size %d",
                paths.size(), workers, controller_->current_batch_size);

  const double start = now_seconds();
  // Declared before the pools: it outlives every job of the writer, which reads it.
  struct KeepStoredSymbols {
    Indexer& indexer;
    ~KeepStoredSymbols() { indexer._keep_stored_symbols = false; }
  } keep_stored{indexer_};
  NamedPool writer("db_writer", 1);
  std::optional<NamedPool> snapshot_pool;
  if (full) {
    // Over a store that holds no symbol yet, nothing a symbol of the snapshot holds changes once it is
    // stored: the snapshot is built from what the writer stores, beside the parsers and the writer,
    // instead of read from the store after them.
    Indexer* indexer = &indexer_;
    const bool empty = co_await writer.run(
        [indexer] { return !indexer->repository.db->fetchone("SELECT 1 FROM symbols LIMIT 1").has_value(); });
    if (empty) {
      snapshot_builder_ = std::make_unique<TargetSnapshotBuilder>(indexer_);
      snapshot_pool_ = &snapshot_pool.emplace("edge_snapshot", 1);
      indexer_._keep_stored_symbols = true;
    }
  }

  co_await parse_and_write(paths, writer);
  const double parse_time = now_seconds() - start;
  if (full) {
    logger().info("Parse/insert complete: %d files, %d errors in %.2fs. Creating edges...", processed_,
                  stats().errors, parse_time);
  }

  const double edge_start = now_seconds();
  std::int64_t edges = co_await create_edges(writer);
  const double edge_time = now_seconds() - edge_start;

  const double pending_start = now_seconds();
  edges += co_await resolve_pending(writer);
  const double pending_time = now_seconds() - pending_start;

  stats().edges_added += edges;
  stats().finalizing = false;
  stats().finalize_phase.clear();
  stats().finalize_total = 0;
  stats().finalize_processed = 0;
  logger().info(full ? "Parallel index phases: parse/insert %.2fs, edges %.2fs, pending refs %.2fs"
                     : "Streaming delta phases: parse/insert %.2fs, edges %.2fs, pending refs %.2fs",
                parse_time, edge_time, pending_time);
  if (full) stats().last_updated = utils::timefmt::isoformat(utils::timefmt::now_local());
}

asio::awaitable<void> PipelineRun::parse_and_write(const std::vector<std::filesystem::path>& paths,
                                                   NamedPool& writer) {
  auto queue = std::make_shared<CompletionQueue>();
  const auto executor = co_await asio::this_coro::executor;
  // Counted as work of the loop while parse jobs are out, so that their results always find it running.
  auto loop = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  NamedPool parsers("parser", static_cast<std::size_t>(indexer_.parse_workers()));
  NamedPool release_pool("result_release", 1);
  release_pool_ = &release_pool;
  struct ForgetPool {
    NamedPool*& pool;
    ~ForgetPool() { pool = nullptr; }
  } forget_pool{release_pool_};
  Indexer* indexer = &indexer_;
  for (const std::filesystem::path& path : paths) {
    asio::post(parsers.executor(), parsers.named([indexer, queue, loop, path] {
      // There are more parsers than cores: at the writer's own priority the one writer thread gets
      // no more of a core than each parser does, and the pass ends up waiting on it. Below it,
      // parsers still take every core the writer and the loop leave idle.
      indexer_passes::lower_this_thread_priority(kParserNiceSteps);
      ParseCompletion completion;
      completion.path = path;
      try {
        completion.result = indexer->_parse_file_only(path);
      } catch (...) {
        completion.failure = std::current_exception();
      }
      asio::post(loop, [queue, completion = std::move(completion)]() mutable {
        queue->done.push_back(std::move(completion));
        queue->ready.set();
      });
    }));
  }
  pending_.clear();
  processed_ = 0;
  batch_start_ = now_seconds();

  for (std::size_t taken = 0; taken < paths.size(); ++taken) {
    while (queue->done.empty()) {
      queue->ready.clear();
      co_await queue->ready.wait();
    }
    ParseCompletion completion = std::move(queue->done.front());
    queue->done.pop_front();

    const std::string label = completion.path.string();
    const bool parse_raised = static_cast<bool>(completion.failure);
    std::exception_ptr failure;
    std::string message;
    try {
      if (completion.failure) std::rethrow_exception(completion.failure);
      const ParsedFileResult& result = *completion.result;
      handle_result(result);
      if (result.success) pending_.push_back(std::move(*completion.result));
      // Near the end of the parse a full batch would reach the writer only after the last file, and
      // the pass would wait for all of it: what is pending goes as soon as it is as many as the files
      // still to come, so that the batches shrink toward the end.
      const std::size_t to_come = paths.size() - taken - 1;
      if (static_cast<std::int64_t>(pending_.size()) >= controller_->current_batch_size ||
          (to_come > 0 && pending_.size() >= to_come)) {
        co_await flush(writer, true);
      }
    } catch (const std::exception& error) {
      failure = std::current_exception();
      message = error.what();
    } catch (...) {
      failure = std::current_exception();
      message = "unknown error";
    }
    if (failure) {
      if (utils::aio::is_cancellation(failure)) std::rethrow_exception(failure);
      logger().log_message(
          journalkit::Level::error,
          journalkit::format_printf("Error processing file %s: %s", {journalkit::make_printf_arg(label),
                                                                     journalkit::make_printf_arg(message)}),
          failure);
      stats().errors += 1;
      // Raised by the read itself: not a regular file, or larger than the read cap.
      if (parse_raised) note_failure(completion.path, "read_error", message);
    }

    processed_ += 1;
    if (processed_ % progress_interval_ == 0) {
      co_await indexer_._invoke_progress_callback();
      co_await yield_to_loop();
    }
  }
  if (!pending_.empty() || !failures_.empty()) co_await flush(writer, false);
}

void PipelineRun::handle_result(const ParsedFileResult& result) {
  const std::string path = result.file_path.string();
  if (result.error && !result.error->empty()) {
    stats().files_processed += 1;
    if (*result.error == "symlink" || *result.error == "unsupported_language") return;
    stats().errors += 1;
    ErrorDetails details;
    if (!result.language.empty()) details.emplace_back("language", result.language);
    indexer_.error_logger.log_error(path, *result.error, "Failed to process file: " + *result.error, details);
    auto [type, message] = indexer_detail::split_error(*result.error);
    note_failure(result.file_path, std::move(type), std::move(message));
    return;
  }
  for (const std::string& warning : result.parse_errors) {
    indexer_.error_logger.log_error(path, "parse_warning", warning, {{"language", result.language}});
  }
}

void PipelineRun::note_failure(const std::filesystem::path& path, std::string error_type,
                               std::string message) {
  // A path outside the repository is no file of the index.
  if (std::optional<std::string> relative = indexer_._relative_inside_repo(path)) {
    failures_.push_back({std::move(*relative), std::move(error_type), std::move(message)});
  }
}

asio::awaitable<void> PipelineRun::flush(NamedPool& writer, bool mid_stage) {
  auto progress = std::make_shared<FlushProgress>();
  // The writer thread gets the pending lists themselves; the loop leaves them alone until the job has
  // ended.
  std::vector<ParsedFileResult>* results = &pending_;
  const std::vector<FileFailure>* failures = &failures_;
  Indexer* indexer = &indexer_;
  // The batch is one transaction with a savepoint per file: a file whose write fails is rolled back to
  // its savepoint and costs only itself, while the batch pays for one commit instead of one per file.
  // What the job did is published only once the batch has committed; when anything escapes, the whole
  // batch has rolled back and every result is handed to the writer again, edge work included.
  auto write = [indexer, results, failures, progress] {
    FlushProgress done;
    indexer->repository.db->transaction([&](storage::Cursor& batch) {
      for (const FileFailure& failed : *failures) {
        indexer->_record_index_error(failed.relative_path, failed.error_type, failed.message);
      }
      for (; done.written < results->size(); ++done.written) {
        const ParsedFileResult& result = (*results)[done.written];
        if (!result.success) {
          done.merged.files_processed += 1;
          continue;
        }
        if (indexer->_before_pipeline_write) indexer->_before_pipeline_write(result);
        batch.execute("SAVEPOINT pipeline_file");
        InsertResult outcome = indexer->_insert_parsed_result_sync_safe(result, false);
        if (outcome.error) batch.execute("ROLLBACK TO pipeline_file");
        batch.execute("RELEASE pipeline_file");
        if (outcome.error)
          indexer->_record_index_error(result.relative_path, *outcome.error_type, *outcome.error);
        if (is_unchanged(outcome)) indexer->_record_unchanged_mtime(result);
        done.merged.merge(std::move(outcome));
      }
    });
    *progress = std::move(done);
  };
  std::exception_ptr failure;
  try {
    co_await writer.run(std::move(write));
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled wait leaves the job running: nothing of its progress may be read.
  if (failure && utils::aio::is_cancellation(failure)) std::rethrow_exception(failure);

  // Only what the writer committed is counted; the rest is handed to it again at the next flush.
  apply(progress->merged);
  if (failure) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(progress->written));
    std::rethrow_exception(failure);
  }
  failures_.clear();
  const double elapsed = now_seconds() - batch_start_;
  // The last flush gives the controller no sample: its batch was cut short by the end of the files.
  if (mid_stage) {
    controller_->record_batch(static_cast<std::int64_t>(pending_.size()), elapsed,
                              progress->merged.files_failed > 0);
  }
  for (const auto& [path, error] : progress->merged.failed_files) {
    logger().warning("Failed to insert %s: %s", path, error);
  }
  if (!mid_stage) co_return;
  release_off_loop(pending_);
  batch_start_ = now_seconds();
}

void PipelineRun::release_off_loop(std::vector<ParsedFileResult>& results) {
  if (release_pool_ == nullptr) {
    results.clear();
    return;
  }
  std::vector<ParsedFileResult> spent;
  spent.swap(results);
  asio::post(release_pool_->executor(), [spent = std::move(spent)]() mutable { spent.clear(); });
}

void PipelineRun::apply(BatchInsertResult& batch) {
  if (snapshot_pool_ != nullptr && !batch.stored.empty()) {
    asio::post(snapshot_pool_->executor(),
               snapshot_pool_->named([builder = snapshot_builder_.get(), failed = &snapshot_builder_failed_,
                                      files = std::move(batch.stored)] {
                 if (*failed) return;
                 try {
                   for (const StoredSymbols& file : files) builder->add(file);
                 } catch (...) {
                   *failed = true;
                 }
               }));
  }
  stats().files_processed += batch.files_processed;
  stats().files_added += batch.files_added;
  stats().files_updated += batch.files_updated;
  stats().symbols_added += batch.symbols_added;
  stats().errors += batch.files_failed;
  edge_infos_.insert(edge_infos_.end(), std::make_move_iterator(batch.edge_infos.begin()),
                     std::make_move_iterator(batch.edge_infos.end()));
  inserted_names_.merge(batch.inserted_names);
}

asio::awaitable<std::int64_t> PipelineRun::create_edges(NamedPool& writer) {
  stats().finalizing = true;
  stats().finalize_phase = "edges";
  stats().finalize_total = static_cast<std::int64_t>(edge_infos_.size());
  stats().finalize_processed = 0;
  std::int64_t edges = 0;
  Indexer* indexer = &indexer_;
  // Many files read the same names and files: one snapshot answers them all, where a lookup per file
  // cost more than the rest of a full pass together. A few files of a delta read less than a snapshot
  // of a large index would load.
  const TargetSnapshot* snapshot = nullptr;
  if (!edge_infos_.empty() &&
      (kind_ == Indexer::PipelineKind::full || edge_infos_.size() >= kSnapshotMinimumFiles)) {
    if (snapshot_builder_) {
      // After every file's symbols: the pool runs its jobs in the order they came.
      TargetSnapshotBuilder* builder = snapshot_builder_.get();
      std::atomic<bool>* failed = &snapshot_builder_failed_;
      snapshot_ = co_await snapshot_pool_->run([builder, failed]() -> std::optional<TargetSnapshot> {
        if (*failed) return std::nullopt;
        return builder->finish();
      });
      if (!snapshot_)
        logger().warning("Building the edge snapshot during the pass failed; reading it instead");
    }
    if (!snapshot_) snapshot_ = co_await writer.run([indexer] { return indexer->_load_target_snapshot(); });
    snapshot = &*snapshot_;
  }
  // With a snapshot nothing but the snapshot is read, so the edges are worked out on every core and
  // the writer only stores them.
  if (snapshot != nullptr) {
    plans_.resize(edge_infos_.size());
    const std::vector<EdgeCreationInfo>* infos = &edge_infos_;
    std::vector<EdgePlan>* planned = &plans_;
    const auto threads = static_cast<std::size_t>(std::max(1, indexer_.parse_workers()));
    // The writer would idle meanwhile; the hook has it to itself.
    std::shared_ptr<std::promise<void>> hooked;
    if (indexer_._while_edges_are_planned) {
      hooked = std::make_shared<std::promise<void>>();
      asio::post(writer.executor(), writer.named([indexer, hooked] {
        try {
          indexer->_while_edges_are_planned();
          hooked->set_value();
        } catch (...) {
          hooked->set_exception(std::current_exception());
        }
      }));
    }
    // Named before it is awaited: g++ 12 destroys a capturing lambda that is a temporary of a co_await
    // expression twice, and this one shares the hook's promise.
    auto plan = [indexer, infos, planned, snapshot, threads, hooked] {
      std::exception_ptr failure;
      try {
        plan_in_parallel(*indexer, *infos, *planned, *snapshot, threads);
        drop_repeated_edges(*planned);
      } catch (...) {
        failure = std::current_exception();
      }
      // The writer's job reads nothing of the planning's, but it must have ended before the pass
      // moves on, whichever failed.
      if (hooked) {
        std::future<void> done = hooked->get_future();
        done.wait();
        if (!failure) done.get();
      }
      if (failure) std::rethrow_exception(failure);
    };
    co_await indexer_passes::run_off_loop("edge_planner", std::move(plan));
  }
  // The records go to the writer in jobs of one transaction each: committing every file's edges on
  // its own made the store's commits the larger part of a whole rebuild, and every commit writes the
  // index pages it touched once more. Planned records are cut by the rows they hold, the others a
  // hundred files at a time.
  const std::size_t total = edge_infos_.size();
  for (std::size_t begin = 0; begin < total;) {
    std::size_t end = std::min(total, begin + kEdgeRecordsPerJob);
    if (snapshot != nullptr) {
      std::size_t rows = 0;
      for (end = begin; end < total && (end == begin || rows < kEdgeRowsPerJob); ++end) {
        rows += plans_[end].edges.size() + plans_[end].pending.size();
      }
    }
    const std::vector<EdgeCreationInfo>* infos = &edge_infos_;
    const std::vector<EdgePlan>* planned = snapshot != nullptr ? &plans_ : nullptr;
    auto job = [indexer, infos, planned, begin, end] {
      return indexer->repository.db->transaction([&](storage::Cursor&) {
        std::int64_t created = 0;
        for (std::size_t i = begin; i < end; ++i) {
          if (planned != nullptr) {
            created += indexer->_store_edge_plan((*planned)[i]);
            continue;
          }
          const EdgeCreationInfo& info = (*infos)[i];
          created += indexer->_create_edges_from_references(info.references, info.inserted_symbols,
                                                            info.file_id, true);
        }
        return created;
      });
    };
    edges += co_await writer.run(std::move(job));
    stats().finalize_processed = static_cast<std::int64_t>(end);
    if (end < total) {
      co_await indexer_._invoke_progress_callback();
      co_await yield_to_loop();
    }
    begin = end;
  }
  snapshot_.reset();
  snapshot_builder_.reset();
  plans_.clear();
  co_return edges;
}

asio::awaitable<std::int64_t> PipelineRun::resolve_pending(NamedPool& writer) {
  stats().finalize_phase = "pending_refs";
  stats().finalize_total = inserted_names_.empty() ? 0 : 1;
  stats().finalize_processed = 0;
  co_await indexer_._invoke_progress_callback();
  if (inserted_names_.empty()) co_return 0;
  Indexer* indexer = &indexer_;
  const std::set<std::string>* names = &inserted_names_;
  auto job = [indexer, names] {
    if (indexer->_before_pending_resolution) indexer->_before_pending_resolution();
    return indexer->_process_pending_references(*names);
  };
  const std::int64_t resolved = co_await writer.run(std::move(job));
  stats().finalize_processed = 1;
  if (resolved > 0) {
    logger().info(kind_ == Indexer::PipelineKind::full ? "Resolved %d pending references"
                                                       : "Resolved %d pending references in delta index",
                  resolved);
  }
  co_return resolved;
}

}  // namespace

asio::awaitable<void> Indexer::_run_pipeline(std::vector<std::filesystem::path> paths, PipelineKind kind) {
  PipelineRun run(*this, kind);
  co_await run.run(std::move(paths));
}

asio::awaitable<void> Indexer::_full_index_parallel(std::vector<std::filesystem::path> paths) {
  co_await _run_pipeline(std::move(paths), PipelineKind::full);
}

}  // namespace halvet_mordane::workers
