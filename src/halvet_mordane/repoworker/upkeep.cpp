// What keeps the served index in step with the working tree: the file watcher hands its debounced
// events over, the branch poller and a periodic fallback ask for a delta pass, and one task runs the
// passes one at a time. A few events are applied file by file; many, a directory's, or any other
// request make a delta pass over the tree. A pass that finds more changes waiting runs again, so a
// burst of saves costs at most one extra pass. The indexer refreshes the report after each delta
// pass that changed something. A tool call that needs the saved files in the index has the watcher
// hand its waiting events over at once and waits for the pass that takes them (fresh_reads.cpp); what
// follows a pass then waits until that pass has run.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/monitors/changeguard.h"
#include "halvet_mordane/repoworker/impl.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/indexer.h"

namespace halvet_mordane::repoworker {

namespace {

namespace aio = utils::aio;
using namespace std::chrono_literals;

// How long a pass waits before trying again while another writer (a forced reindex, `rebuild`)
// holds the index.
constexpr auto kBusyIndexRetry = 1s;

// From this many watcher events on, one delta pass costs less than applying them one by one.
constexpr std::size_t kEventsPerFilePass = 64;

std::int64_t changed_files(const workers::IndexStats& stats) {
  return stats.files_added + stats.files_updated + stats.files_deleted;
}

// The source files that `events` name: files of an indexed language, outside the worker's own
// output below "memory" (the page set a build writes must not count toward the next build).
std::set<std::filesystem::path> changed_source_files(const RepoWorker::Impl* impl,
                                                     const workers::Indexer& indexer,
                                                     const std::vector<monitors::FileEvent>& events) {
  std::set<std::filesystem::path> paths;
  for (const monitors::FileEvent& event : events) {
    if (event.is_directory) continue;
    const std::filesystem::path relative = event.path.lexically_relative(impl->repo);
    if (relative.empty() || *relative.begin() == "memory" || *relative.begin() == "..") continue;
    if (indexer.is_supported(event.path)) paths.insert(event.path);
  }
  return paths;
}

// An editor may save a file half-written; the watcher may see only that save. The files whose
// parse met syntax errors are indexed again after the configured delay, so that the index catches
// the finished text without waiting for the next save; a file found unchanged then is not tried
// again.
asio::awaitable<void> retry_after_syntax_errors(RepoWorker::Impl* impl, std::vector<std::string> files) {
  const auto delay = utils::to_duration<aio::Clock::duration>(impl->settings.syntax_retry_delay_s);
  co_await aio::sleep(delay);
  worker_log().info("Indexing %d files of %s again after syntax errors", files.size(), impl->repo.string());
  std::vector<monitors::FileEvent> events;
  for (const std::string& path : files)
    events.emplace_back(monitors::FileEventType::MODIFIED, impl->repo / path);
  impl->add_events(events);
}

// Stores that failed to write (a full disk, a read-only file) are tried again after a wait that
// doubles while they keep failing: the noted files as events, or a whole pass when a pass failed.
constexpr std::chrono::milliseconds kFirstWriteRetry{500};
constexpr std::chrono::milliseconds kLongestWriteRetry{4000};
// The name a whole pass is noted under among the files that failed to write.
const std::string kWholePass;

asio::awaitable<void> retry_failed_writes(RepoWorker::Impl* impl, std::chrono::milliseconds delay) {
  co_await aio::sleep(delay);
  if (impl->stopped || !impl->services || !impl->services->indexer()) co_return;
  const std::vector<std::string> files = impl->services->indexer()->failures.write_failed_files();
  worker_log().info("Storing %d files of %s again after failed writes", files.size(), impl->repo.string());
  if (files.empty() || std::find(files.begin(), files.end(), kWholePass) != files.end()) {
    impl->request_pass();
    co_return;
  }
  std::vector<monitors::FileEvent> events;
  for (const std::string& path : files)
    events.emplace_back(monitors::FileEventType::MODIFIED, impl->repo / path);
  impl->add_events(events);
}

void schedule_write_retry(RepoWorker::Impl* impl, workers::Indexer& indexer) {
  if (!indexer.failures.write_failure()) {
    impl->write_retry_delay = std::chrono::milliseconds{0};
    return;
  }
  if (impl->stopped || (impl->write_retry.valid() && !impl->write_retry.done())) return;
  impl->write_retry_delay = impl->write_retry_delay.count() == 0
                                ? kFirstWriteRetry
                                : std::min(impl->write_retry_delay * 2, kLongestWriteRetry);
  impl->write_retry = aio::spawn(*impl->executor, retry_failed_writes(impl, impl->write_retry_delay));
}

// One pass: the watcher's `events` applied file by file, or, without them, a delta pass over the
// whole tree.
asio::awaitable<void> run_pass(RepoWorker::Impl* impl,
                               std::optional<std::vector<monitors::FileEvent>> events) {
  agentport::RepoServices& services = *impl->services;
  services.begin_pass(!events && impl->repository->get_file_count() == 0);
  // The status reads the progress, phase and last pass of the services' indexer, as it does for a
  // forced reindex. No reindex can replace it now: this pass holds the index's writers' lock.
  workers::Indexer& indexer = services.current_indexer();
  // Counted before the events go to the indexer.
  const std::set<std::filesystem::path> changed =
      events ? changed_source_files(impl, indexer, *events) : std::set<std::filesystem::path>();
  std::optional<std::string> failure;
  try {
    if (events) {
      const std::size_t count = events->size();
      co_await indexer.handle_events(std::move(*events));
      worker_log().info("Applied %d file events to the index of %s", count, impl->repo.string());
    } else {
      const workers::IndexStats& stats = (co_await indexer.delta_index()).get();
      worker_log().info("Delta pass of %s: %d files processed, %d symbols added", impl->repo.string(),
                        stats.files_processed, stats.symbols_added);
    }
  } catch (const std::exception& error) {
    if (aio::is_cancellation(std::current_exception())) throw;
    worker_log().exception("%s of %s failed", events ? "Applying file events" : "Delta pass",
                           impl->repo.string());
    failure = error.what();
    if (workers::Indexer::is_write_failure(error))
      indexer.failures.note_write_failure(kWholePass, error.what());
  }
  if (!failure) indexer.failures.settle_write_retry(kWholePass);
  schedule_write_retry(impl, indexer);
  // Packs built before the pass may name symbols it removed or miss ones it added.
  impl->packs.invalidate_all();
  // A failed pass may have stored part of what it found: the status must not call that ready.
  services.end_pass(failure);
  if (events) {
    impl->note_changed_files(changed);
  } else {
    impl->note_changed_files(changed_files(indexer.stats));
  }
  // Events alone never finish what a pass left unfinished (one that failed, or the process before
  // this one): only a whole pass plans every file again, and until it has, the status says so.
  try {
    if (events && !impl->stopped && impl->repository->unfinished_index_pass()) impl->request_pass();
  } catch (const std::exception& error) {
    worker_log().warning("Whether a pass of %s was left unfinished could not be read: %s",
                         impl->repo.string(), error.what());
  }
  if (std::vector<std::string> broken = indexer.failures.take_syntax_error_files();
      !broken.empty() && !impl->stopped) {
    std::erase_if(impl->syntax_retries, [](const aio::AnyTask& task) { return task.done(); });
    impl->syntax_retries.push_back(
        aio::spawn(*impl->executor, retry_after_syntax_errors(impl, std::move(broken))));
  }
}

// Asks for a delta pass now and then: changes the watcher missed (a full event queue, a file system
// that tells nothing) reach the index within the period.
asio::awaitable<void> fallback_passes(RepoWorker::Impl* impl, double interval_s) {
  const auto interval = utils::to_duration<aio::Clock::duration>(interval_s);
  for (;;) {
    co_await aio::sleep(interval);
    impl->request_pass();
  }
}

asio::awaitable<void> run_embedding_pass(RepoWorker::Impl* impl) {
  try {
    co_await embed_missing(impl);
  } catch (const std::exception&) {
    if (aio::is_cancellation(std::current_exception())) throw;
    worker_log().exception("Embedding symbols of %s failed", impl->repo.string());
  }
}

// The pass moved the index's write stamp: the next search, references or callers call would read the
// tables they rank in memory on its request path. They are read here instead, off the loop, as the
// standalone server reads them at start; one that the pass left unchanged is not read again.
asio::awaitable<void> prepare_ranked_queries(RepoWorker::Impl* impl) {
  storage::Repository* repository = impl->repository.get();
  auto prepare = [repository] { repository->prepare_ranked_queries(); };
  co_await aio::run_blocking(impl->pool, std::move(prepare));
}

// The index directory removed (`git clean -fdx`, `git stash -u`, `rm -rf memory`) or the index
// file replaced: the open file is not the repository's index any more, and writes into it are lost.
// A new worker opens (and, when needed, makes afresh) the index where it belongs; the daemon starts
// it. Until then tool calls are told why they get no answer.
asio::awaitable<void> watch_index_file(RepoWorker::Impl* impl) {
  const std::filesystem::path db_path = workers::index_db_path(impl->repo);
  for (;;) {
    co_await aio::sleep(impl->options.index_check_interval);
    if (impl->index_gone || !impl->index_identity) continue;
    if (file_identity(db_path) == impl->index_identity) continue;
    impl->index_gone = true;
    worker_log().warning(
        "The index of %s was removed or replaced while it was served; a new worker makes it afresh",
        impl->repo.string());
    impl->packs.invalidate_all();
    if (impl->services) impl->services->set_status("error", impl->services->branch(), 0);
    impl->request_restart();
  }
}

asio::awaitable<void> await_cancelled(aio::AnyTask task) {
  if (!task.valid()) co_return;
  task.cancel();
  try {
    co_await task.wait_done();
  } catch (const std::exception&) {
    if (!aio::is_cancellation(std::current_exception())) throw;
  }
}

}  // namespace

// The options override the watcher's.
WorkerSettings configured_settings(const std::filesystem::path& repo) {
  WorkerSettings settings;
  try {
    config::EffectiveConfigOptions options;
    options.create_if_missing = false;  // serving never writes into the repository's configuration
    const config::Config config = config::load_effective_config(repo, options);
    settings.debounce_ms = config.index.debounce_ms();
    settings.delta_check_interval_s = config.index.delta_check_interval_s();
    settings.syntax_retry_delay_s = config.index.syntax_retry_delay_s();
    settings.max_branches = config.branches.max_count();
    settings.max_branch_age_days = config.branches.max_age_days();
    settings.branch_quota_gb = config.branches.disk_quota_gb();
    AutoBuildSettings& builds = settings.builds;
    builds.enabled = config.wiki.enabled();
    builds.default_branch_only = config.wiki.default_branch_only();
    builds.branches = config.wiki.branches();
    builds.file_change_threshold = config.wiki.file_change_threshold();
    builds.min_interval_s = config.wiki.min_interval_s();
    builds.schedule_interval_s = config.wiki.schedule_interval_s();
    builds.idle_only = config.wiki.idle_only();
  } catch (const std::exception& error) {
    worker_log().warning("Configuration of %s not read, default worker settings kept: %s", repo.string(),
                         error.what());
  }
  return settings;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(status.st_dev, status.st_ino);
}

// Counts a pass from its start to its end, however it ends, and wakes the calls waiting for it.
class CountedPass {
 public:
  CountedPass(RepoWorker::Impl* impl, bool has_events, std::size_t files) : impl_(impl) {
    ++impl->passes_begun;
    impl->pass_running = true;
    impl->running_pass_has_events = has_events;
    impl->running_pass_files = files;
  }
  CountedPass(const CountedPass&) = delete;
  CountedPass& operator=(const CountedPass&) = delete;
  ~CountedPass() {
    ++impl_->passes_ended;
    impl_->pass_running = false;
    impl_->running_pass_has_events = false;
    impl_->running_pass_files = 0;
    impl_->pass_ended.set();
    impl_->pass_ended.clear();
  }

 private:
  RepoWorker::Impl* impl_;
};

asio::awaitable<void> pass_loop(RepoWorker::Impl* impl) {
  // What follows a pass (the report after a switch, edge rebinding, embeddings, the tables read ahead)
  // is put off while a call waits for the next pass, and follows that one instead.
  bool report_due = false;
  for (;;) {
    if ((!impl->pass_wanted && impl->pending_events.empty()) || impl->index_gone) {
      impl->pass_request.clear();
      co_await impl->pass_request.wait();
      continue;
    }
    std::optional<workers::IndexLock> lock;
    try {
      lock = workers::try_lock_index(impl->repo);
    } catch (const std::exception& error) {
      worker_log().warning("Cannot lock the index of %s: %s", impl->repo.string(), error.what());
    }
    if (!lock) {
      co_await aio::sleep(kBusyIndexRetry);
      continue;
    }
    // The switch comes first: the pass after it starts from the new branch's own index.
    bool replaced = false;
    if (std::exchange(impl->switch_wanted, false) && impl->branches) {
      try {
        replaced = co_await follow_branch_switch(impl);
      } catch (const std::exception& error) {
        if (aio::is_cancellation(std::current_exception())) throw;
        worker_log().exception("Branch switch of %s failed; the delta pass works on the live index",
                               impl->repo.string());
      }
      if (replaced) impl->pass_wanted = true;
    }
    std::vector<monitors::FileEvent> events = std::exchange(impl->pending_events, {});
    const bool has_events = !events.empty() || std::exchange(impl->wanted_pass_has_events, false);
    const bool whole =
        std::exchange(impl->pass_wanted, false) || events.size() > kEventsPerFilePass ||
        std::ranges::any_of(events, [](const monitors::FileEvent& event) { return event.is_directory; });
    // Named, not a temporary of the awaited call: the compiler's coroutines mishandle a conditional
    // temporary there.
    std::optional<std::vector<monitors::FileEvent>> applied;
    if (!whole) applied = std::move(events);
    {
      const CountedPass counted(impl, has_events, applied ? applied->size() : 0);
      co_await run_pass(impl, std::move(applied));
    }
    report_due = report_due || replaced;
    // Each step below runs after every pass that is not followed at once by another for a waiting call;
    // one put off here runs after that next pass.
    if (impl->pass_awaited() && !impl->index_gone) continue;
    // The report described the old branch's index; a delta pass that found little to do would leave
    // it so.
    if (std::exchange(report_due, false) && impl->services->indexer())
      co_await impl->services->indexer()->refresh_report(true);
    if (impl->options.resolve_edges && !impl->pass_awaited()) co_await resolve_edges_after_pass(impl);
    // It stops between two batches by itself when a call comes to wait.
    if (impl->options.embed_symbols && !impl->pass_awaited()) co_await run_embedding_pass(impl);
    if (!impl->pass_awaited()) co_await prepare_ranked_queries(impl);
  }
}

void RepoWorker::Impl::add_events(const std::vector<monitors::FileEvent>& events) {
  if (stopped || events.empty()) return;
  // Beyond the number a delta pass takes over, the events themselves are not needed any more.
  if (!pass_wanted) {
    pending_events.insert(pending_events.end(), events.begin(), events.end());
    if (pending_events.size() > kEventsPerFilePass) {
      pending_events.clear();
      pass_wanted = true;
      wanted_pass_has_events = true;
    }
  } else {
    wanted_pass_has_events = true;
  }
  pass_request.set();
}

void RepoWorker::Impl::request_pass() {
  if (stopped) return;
  pass_wanted = true;
  pass_request.set();
}

asio::awaitable<void> RepoWorker::Impl::start_upkeep() {
  const aio::Executor loop = *executor;
  if (options.embed_symbols) {
    try {
      co_await warm_up_embeddings(this);
    } catch (const std::exception&) {
      if (aio::is_cancellation(std::current_exception())) throw;
      worker_log().exception("Embedding backend of %s not prepared", repo.string());
    }
  }
  const std::filesystem::path root = repo;
  auto read_settings = [root] { return configured_settings(root); };
  settings = co_await aio::run_blocking(pool, std::move(read_settings));
  const WorkerSettings& times = settings;
  pass_task = aio::spawn(loop, pass_loop(this));
  start_automatic_builds();
  if (options.watch_files) {
    const double interval = options.delta_check_interval_s.value_or(times.delta_check_interval_s);
    if (interval > 0) fallback_task = aio::spawn(loop, fallback_passes(this, interval));
  }
  if (options.watch_index) index_watch_task = aio::spawn(loop, watch_index_file(this));
  if (options.catch_up_pass) request_pass();
  if (options.watch_files) {
    monitors::FileEventCallback on_change = [this](const std::vector<monitors::FileEvent>& events) {
      add_events(events);
    };
    watcher = monitors::create_changeguard(
        repo, std::move(on_change),
        monitors::ChangeguardSettings{.debounce_ms = options.debounce_ms.value_or(times.debounce_ms)});
    // Lost notifications arrive on the watcher's thread; the pass is asked for on the loop.
    watcher->set_rescan_callback([this, loop] {
      asio::post(loop, [this] {
        // The pass stands for the changes whose notifications were lost: calls wait for it.
        if (!stopped) wanted_pass_has_events = true;
        request_pass();
      });
    });
    auto& context = static_cast<asio::io_context&>(asio::query(loop, asio::execution::context));
    watcher->start(&context);
  }
  if (options.poll_branches) {
    monitors::BranchChangeCallback on_switch = [this](const std::string& branch,
                                                      const std::optional<std::string>&) {
      if (!services) return;
      worker_log().info("Branch of %s is now %s", repo.string(), branch);
      services->set_branch(branch);
      packs.invalidate_all();
      switch_wanted = true;
      request_pass();
    };
    branches = monitors::create_branchguard(repo, workers::index_directory(repo), std::move(on_switch),
                                            monitors::BranchguardSettings{
                                                .check_interval = options.branch_check_interval,
                                                .max_branches = times.max_branches,
                                                .max_age_days = times.max_branch_age_days,
                                                .disk_quota_gb = times.branch_quota_gb,
                                            });
    co_await branches->start();
    std::optional<std::string> branch = branches->get_current_branch();
    if (!branch || branch->empty()) branch = "main";
    services->set_branch(*branch);
    // A switch made while no worker served the repository is followed as any other: the live index
    // still belongs to the branch it was last brought up to.
    live_branch = recorded_live_branch(repo).value_or(*branch);
    if (*live_branch != *branch) {
      switch_wanted = true;
      request_pass();
    }
    run_branch_retention(this);
  }
}

asio::awaitable<void> RepoWorker::Impl::stop_upkeep() {
  if (watcher) watcher->stop();
  if (branches) co_await branches->stop();
  co_await await_cancelled(pass_task);
  co_await await_cancelled(index_watch_task);
  co_await await_cancelled(fallback_task);
  for (const aio::AnyTask& retry : std::exchange(syntax_retries, {})) co_await await_cancelled(retry);
  co_await await_cancelled(write_retry);
}

}  // namespace halvet_mordane::repoworker
