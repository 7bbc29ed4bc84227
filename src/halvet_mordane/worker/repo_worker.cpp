// The worker's life: binding the repository socket, opening the index that `rebuild` writes, and the
// orderly stop that releases both.

#include "halvet_mordane/worker/repo_worker.h"

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/worker/impl.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/restage.h"

namespace halvet_mordane::worker {

namespace {

namespace aio = utils::aio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stop returns within 10 s: this much for telling clients and ending tasks, the rest for releasing.
constexpr auto kStopTasksTimeout = 7s;
constexpr auto kGoodbyesTimeout = 2s;

// Searches walk whole tables; SQLite's default 2 MB cache would read them from the file each time.
constexpr std::string_view kServedCacheSize = "PRAGMA cache_size=-65536";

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
  repository->db->execute(kServedCacheSize);
  return repository;
}

asio::awaitable<void> end_tasks(RepoWorker::Impl* impl) {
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

}  // namespace

journalkit::Logger& worker_log() {
  return journalkit::get_logger("halvet_mordane.daemon.worker");
}

RepoWorker::Impl::Impl(fs::path repo_in, RepoWorkerOptions options_in)
    : repo(std::move(repo_in)),
      options(std::move(options_in)),
      socket_path(transport::get_socket_path(repo)) {}

RepoWorker::Impl::~Impl() {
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

RepoWorker::~RepoWorker() = default;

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
    std::rethrow_exception(failure);
  }
  impl->index_identity = file_identity(workers::index_db_path(impl->repo));
  impl->tools = std::make_unique<agentport::Agentport>(*impl->repository, impl->repo, &impl->pool);
  impl->health = std::make_unique<actiondesk::ToolHealthTracker>(*impl->repository);
  impl->tools->health = impl->health.get();
  transport::CallToolHandler cached_call = [impl](std::string name, Json arguments) {
    return call_with_pack_cache(impl, std::move(name), std::move(arguments));
  };
  impl->tools->server.on_call_tool(std::move(cached_call));
  // A saved configuration change is acted on here rather than left to the agent: the daemon can
  // replace this worker, which the standalone server cannot do for itself.
  impl->tools->config_restart = [impl](const std::string& restart_target, const std::string&,
                                       const std::string&) {
    return impl->config_change_outcome(restart_target);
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
}

std::optional<std::string> RepoWorker::last_activity() const {
  return impl_->last_activity;
}

}  // namespace halvet_mordane::worker
