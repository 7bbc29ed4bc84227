// The worker's life: binding the repository socket, opening the index that `rebuild` writes, and the
// orderly stop that releases both.

#include "halvet_mordane/repoworker/repo_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/journalkit/worker_executor.h"
#include "halvet_mordane/repoworker/impl.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/restage.h"

namespace halvet_mordane::repoworker {

namespace {

namespace aio = utils::aio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stop returns within 10 s: this much for telling clients and ending tasks, the rest for releasing.
constexpr auto kStopTasksTimeout = 7s;
constexpr auto kGoodbyesTimeout = 2s;

// How often a worker set aside looks whether its last calls have ended.
constexpr auto kCallsEndedPoll = std::chrono::milliseconds(20);

// Workers gone from their daemon whose calls still run on their own pools.
std::atomic<std::size_t> set_aside_count{0};

// The index `rebuild` writes, created or migrated on open. The index is derived data: a file that
// SQLite finds is no database or corrupt is moved aside under the writers' lock and made afresh.
std::unique_ptr<storage::Repository> open_served_index(const fs::path& repo) {
  workers::prepare_index_directory(repo);
  const fs::path db_path = workers::index_db_path(repo);
  std::unique_ptr<storage::Repository> repository;
  try {
    repository = std::make_unique<storage::Repository>(storage::create_repository(db_path, repo));
  } catch (const std::exception& error) {
    if (!workers::is_damaged_index_error(error)) throw;
  }
  if (!repository) {
    const workers::IndexLock held = workers::lock_index(repo);
    workers::OpenedIndex opened = workers::open_index_or_move_aside(held, db_path, repo);
    repository = std::make_unique<storage::Repository>(std::move(opened.repository));
  }
  repository->enlarge_cache_for_serving();
  return repository;
}

// The worker's own log, "worker.log" in a directory named after the repository's hash (as its
// socket is) below the log directory, at the level and rotation of the `service` settings. Returns
// the worker's log identifier; empty when the log could not be set up, and the worker's records then
// go to the daemon's log with everyone else's.
std::string set_up_worker_log(const fs::path& repo) {
  try {
    const config::Config global = config::load_global_config();
    journalkit::LogSettings settings;
    settings.log_level = global.service.log_level();
    settings.log_max_size_mb = global.service.log_max_size_mb();
    settings.log_backup_count = static_cast<int>(global.service.log_backup_count());
    settings.log_queue_size = global.service.log_queue_size();
    const std::string id = transport::get_repo_hash(repo);
    journalkit::setup_worker_logging(settings, journalkit::get_log_dir(), id);
    return id;
  } catch (const std::exception& error) {
    worker_log().warning("No log of its own for the worker of %s: %s", repo.string(), error.what());
    return {};
  }
}

// Every thread of `pool` logs as the worker `log_id` for the rest of its life: the tool calls and the
// opening of the index that run there are the worker's. One task per thread, each held until all
// have started, so that no thread takes two; the hold is bounded, so that a pool stopped before every
// task ran is never left waiting.
void bind_pool_to_log(asio::thread_pool& pool, std::size_t threads, const std::string& log_id) {
  struct Arrivals {
    std::mutex lock;
    std::condition_variable all_in;
    std::size_t count = 0;
  };
  static constexpr auto kHold = 5s;
  auto arrivals = std::make_shared<Arrivals>();
  auto id = std::make_shared<const std::string>(log_id);
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(pool, [arrivals, id, threads] {
      thread_local std::optional<journalkit::WorkerLogScope> scope;
      scope.emplace(id);
      std::unique_lock guard(arrivals->lock);
      if (++arrivals->count == threads) arrivals->all_in.notify_all();
      arrivals->all_in.wait_for(guard, kHold, [&] { return arrivals->count >= threads; });
    });
  }
}

asio::awaitable<void> end_tasks(RepoWorker::Impl* impl) {
  co_await impl->stop_builds();
  co_await impl->stop_upkeep();
  co_await impl->end_connections();
  if (impl->tools) co_await impl->tools->cleanup();
}

// Runs `body` within `limit`; a failure or time-out is logged, since stop must go on regardless.
asio::awaitable<void> bounded(asio::awaitable<void> body, aio::Clock::duration limit, std::string what) {
  try {
    co_await aio::with_timeout(std::move(body), limit);
  } catch (const aio::TimeoutError&) {
    worker_log().warning("Worker stop: %s did not finish in time", what);
  } catch (const std::exception& error) {
    if (aio::is_cancellation(std::current_exception())) throw;
    worker_log().warning("Worker stop: %s failed: %s", what, error.what());
  }
}

// Keeps a stopped worker whose calls still run until they end, then lets it go on the loop: its pool
// is joined only once it has nothing left to wait for.
asio::awaitable<void> end_when_calls_end(std::shared_ptr<RepoWorker::Impl> impl) {
  try {
    while (impl->tools->calls_off_loop() > 0) co_await aio::sleep(kCallsEndedPoll);
  } catch (const std::exception& error) {
    worker_log().warning("Worker of %s set aside: %s", impl->repo.string(), error.what());
  }
}

}  // namespace

std::size_t workers_set_aside() noexcept {
  return set_aside_count.load();
}

journalkit::Logger& worker_log() {
  return journalkit::get_logger("halvet_mordane.daemon.worker");
}

RepoWorker::Impl::Impl(fs::path repo_in, RepoWorkerOptions options_in)
    : repo(std::move(repo_in)),
      options(std::move(options_in)),
      socket_path(transport::get_socket_path(repo)) {}

RepoWorker::Impl::~Impl() {
  alive->store(false);
  builds.stopping = true;
  // A build still running uses the index and the tools' clients: it ends before they go. One only
  // queued never starts.
  build_pool.stop();
  build_pool.join();
  if (watcher) watcher->stop();
  // Calls still running on the pool use the index: they end before it goes.
  pool.stop();
  pool.join();
}

void RepoWorker::Impl::touch() {
  last_activity = utils::timefmt::isoformat(utils::timefmt::now_local());
}

RepoWorker::RepoWorker(fs::path repo_path) : RepoWorker(std::move(repo_path), RepoWorkerOptions{}) {}

RepoWorker::RepoWorker(fs::path repo_path, RepoWorkerOptions options)
    : repo_path_(std::move(repo_path)), impl_(std::make_unique<Impl>(repo_path_, std::move(options))) {}

RepoWorker::~RepoWorker() {
  Impl* impl = impl_.get();
  // A git history or a model call cannot be interrupted, and joining the pool here would hold up the
  // loop, and every other repository the process serves on it, for as long as it runs. The stopped
  // worker is set aside instead: it serves nothing, and goes once its calls have ended.
  if (!impl->stopped || !impl->executor || !impl->tools || impl->tools->calls_off_loop() == 0) return;
  auto& context = static_cast<asio::io_context&>(asio::query(*impl->executor, asio::execution::context));
  if (context.stopped()) return;
  ++set_aside_count;
  std::shared_ptr<Impl> kept(impl_.release(), [](Impl* gone) {
    delete gone;
    --set_aside_count;
  });
  worker_log().info("Worker of %s goes once its %d running call(s) end", kept->repo.string(),
                    static_cast<int>(kept->tools->calls_off_loop()));
  asio::co_spawn(context.get_executor(), end_when_calls_end(std::move(kept)), asio::detached);
}

asio::awaitable<void> RepoWorker::start() {
  Impl* impl = impl_.get();
  if (impl->started) throw std::logic_error("the worker has already been started");
  impl->executor = co_await asio::this_coro::executor;
  auto transport = std::make_unique<transport::SocketTransport>(impl->socket_path);
  transport::ClientHandler handler = [impl](std::shared_ptr<aio::StreamReader> reader,
                                            std::shared_ptr<aio::StreamWriter> writer) {
    return impl->serve_connection(std::move(reader), std::move(writer));
  };
  // Exclusive: a worker of another daemon may serve this repository, and must be left alone.
  co_await transport->start_server(std::move(handler), true);
  impl->transport = std::move(transport);
  impl->started = true;
  {
    const fs::path repo = impl->repo;
    auto set_up = [repo] { return set_up_worker_log(repo); };
    impl->log_id = co_await aio::run_blocking(impl->pool, std::move(set_up));
  }
  if (!impl->log_id.empty()) {
    // The worker's tasks run on the daemon's loop beside every other worker's: an executor that
    // enters the worker's log at each step follows them across their suspensions.
    auto& context = static_cast<asio::io_context&>(asio::query(*impl->executor, asio::execution::context));
    impl->executor = journalkit::bind_worker_log(context.get_executor(), impl->log_id);
  }
  // Queued before the index opens there, so that both have run once it has.
  if (!impl->log_id.empty()) bind_pool_to_log(impl->pool, kCallThreads, impl->log_id);

  // Tool calls that arrive while the index opens wait for it, for a bounded time.
  std::exception_ptr failure;
  try {
    const fs::path repo = impl->repo;
    auto open = [repo] { return open_served_index(repo); };
    impl->repository = co_await aio::run_blocking(impl->pool, std::move(open));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // A stop that came while the index opened: the worker must not come to life behind it.
  if (!failure && impl->stopped) {
    impl->repository->close();
    failure = std::make_exception_ptr(std::runtime_error("the worker was stopped while it started"));
  }
  if (failure) {
    impl->index_opened.set();
    impl->stopped = true;
    co_await impl->end_connections();
    // A stop meanwhile has already released the socket, which may now be another worker's.
    if (impl->transport->is_serving()) co_await impl->transport->stop_server();
    impl->transport.reset();
    worker_log().error("Worker for %s could not open its index", impl->repo.string());
    if (!impl->log_id.empty()) journalkit::remove_worker_logging(impl->log_id);
    std::rethrow_exception(failure);
  }
  impl->index_identity = file_identity(workers::index_db_path(impl->repo));
  impl->services = std::make_unique<agentport::RepoServices>(*impl->repository, impl->repo);
  impl->tools = std::make_unique<agentport::Agentport>(*impl->services, &impl->pool);
  impl->health = std::make_unique<actiondesk::ToolHealthTracker>(*impl->repository);
  impl->tools->health = impl->health.get();
  transport::CallToolHandler cached_call = [impl](std::string name, Json arguments) {
    return call_with_pack_cache(impl, std::move(name), std::move(arguments));
  };
  impl->tools->server.on_call_tool(std::move(cached_call));
  // A saved configuration change is acted on here rather than left to the agent: the daemon can
  // replace this worker, which the standalone server cannot do for itself.
  impl->tools->config_restart = [impl](const std::string& restart_target, const std::string& section,
                                       const std::string&) {
    return impl->config_change_outcome(restart_target, section);
  };
  // Builds run as the worker's own tasks: the call that asks for one answers at once.
  impl->tools->wiki_generate = [impl](const actiondesk::WikiParams& params) {
    return impl->start_requested_build(params);
  };
  impl->tools->wiki_build_status = [impl](const std::string& branch, Json& status) {
    impl->describe_build(branch, status);
  };
  // A forced reindex through the status tool is a pass like the worker's own.
  if (impl->options.resolve_edges) {
    impl->tools->after_index_pass = [impl] { return resolve_edges_after_pass(impl); };
  }
  impl->index_opened.set();
  try {
    co_await impl->start_upkeep();
  } catch (const std::exception& error) {
    if (aio::is_cancellation(std::current_exception())) throw;
    // The tools serve without the watchers; the index then changes only by a forced reindex.
    worker_log().warning("Worker for %s runs without its monitors: %s", impl->repo.string(), error.what());
  }
  worker_log().info("Worker for %s serving on %s", impl->repo.string(), impl->socket_path);
}

asio::awaitable<void> RepoWorker::stop(bool daemon_stopping) {
  Impl* impl = impl_.get();
  if (!impl->started || impl->stopped) co_return;
  impl->stopped = true;
  if (daemon_stopping) co_await bounded(impl->say_goodbye(), kGoodbyesTimeout, "goodbye");
  co_await impl->transport->stop_server();
  co_await bounded(end_tasks(impl), kStopTasksTimeout, "ending tasks");
  // The tools stay until the worker goes: a model call still running on the pool uses them, and
  // the pool is joined only then. The index is closed now, so such a call fails instead of writing.
  if (impl->repository) impl->repository->close();
  worker_log().info("Worker for %s stopped", impl->repo.string());
  // A new worker of this repository may set up the same log next; what this one still logs on its
  // way out goes to the daemon's log.
  if (!impl->log_id.empty()) journalkit::remove_worker_logging(impl->log_id);
}

std::optional<std::string> RepoWorker::last_activity() const {
  return impl_->last_activity;
}

}  // namespace halvet_mordane::repoworker
