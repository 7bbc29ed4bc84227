// Start-up, serving and shutdown of the standalone server. No index pass runs here: the server answers
// from the index file as it finds it.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "halvet_mordane/agentport.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/restage.h"

namespace halvet_mordane::agentport {

namespace {

namespace fs = std::filesystem;

// Awaits a task that was asked to stop; its cancellation is expected, any other failure is not.
asio::awaitable<void> await_cancelled(utils::aio::AnyTask task) {
  try {
    co_await task.wait_done();
  } catch (const std::exception& error) {
    if (!utils::aio::is_cancellation(std::current_exception())) throw;
  }
}

asio::awaitable<void> wait_for_event(utils::aio::Event* event) {
  co_await event->wait();
}

asio::awaitable<void> serve(Agentport* server) {
  co_await server->run();
}

// Serves until the input ends or the shutdown event is set, whichever comes first; the other one is
// cancelled and awaited.
asio::awaitable<void> run_with_shutdown(Agentport* server, utils::aio::Event* shutdown_event) {
  const utils::aio::Executor executor = co_await asio::this_coro::executor;
  utils::aio::Task<void> serving = utils::aio::spawn(executor, serve(server));
  if (shutdown_event == nullptr) {
    co_await serving.wait();
    co_return;
  }
  utils::aio::Task<void> waiter = utils::aio::spawn(executor, wait_for_event(shutdown_event));
  std::vector<utils::aio::AnyTask> tasks{serving, waiter};
  co_await utils::aio::wait_for_first(std::move(tasks));
  const std::vector<utils::aio::AnyTask> both{serving, waiter};
  for (const utils::aio::AnyTask& task : both) {
    if (task.done()) continue;
    task.cancel();
    co_await await_cancelled(task);
  }
}

// The served index, created or migrated on open. The index is derived data, so a file that SQLite finds
// is no database or corrupt is moved aside under the writers' lock and made afresh, as `rebuild` does,
// rather than leaving the agent without a server.
storage::Repository open_index(const fs::path& db_path, const std::optional<fs::path>& repo_root,
                               const fs::path& data_dir) {
  try {
    return storage::create_repository(db_path, repo_root.value_or(data_dir));
  } catch (const std::exception& error) {
    if (!repo_root || !workers::is_damaged_index_error(error)) throw;
  }
  const workers::IndexLock held = workers::lock_index(*repo_root);
  workers::OpenedIndex opened = workers::open_index_or_move_aside(held, db_path, *repo_root);
  return std::move(opened.repository);
}

storage::Repository open_served_index(const fs::path& db_path, const std::optional<fs::path>& repo_root,
                                      const fs::path& data_dir) {
  storage::Repository repository = open_index(db_path, repo_root, data_dir);
  repository.enlarge_cache_for_serving();
  return repository;
}

// How often a server that waits for its last calls off the loop looks whether they have ended.
constexpr auto kCallsEndedPoll = std::chrono::milliseconds(20);

// The calls still running on the worker pool use the server and the index, which go next: they are
// abandoned when the host says so, else waited for.
asio::awaitable<void> end_calls_off_loop(const Agentport& server, const ServiceManager& manager) {
  const std::size_t running = server.calls_off_loop();
  if (running > 0 && manager.abandon_calls) manager.abandon_calls(running);
  while (server.calls_off_loop() > 0) co_await utils::aio::sleep(kCallsEndedPoll);
}

}  // namespace

asio::awaitable<void> Agentport::run() {
  co_await server.serve_stdio(STDIN_FILENO, STDOUT_FILENO);
}

asio::awaitable<void> run_agentport(ServiceManager manager, asio::thread_pool* worker_pool) {
  if (!manager.data_dir) throw std::invalid_argument("Service data directory not configured");
  storage::Repository repository =
      open_served_index(*manager.data_dir / "index.db", manager.repo_root, *manager.data_dir);
  // The entry owns what the tools share, as the daemon's worker owns its own; they outlive the server.
  RepoServices services(repository, manager.repo_root);
  Agentport server(services, worker_pool);
  if (manager.answer_budget) server.answer_budget = *manager.answer_budget;
  // What searches, references and callers rank in memory is read off the loop while the agent begins
  // its session, so that its first such call seldom waits for it; the loop serves meanwhile.
  std::jthread prepared([&repository] { repository.prepare_ranked_queries(); });
  const std::string branch = manager.branch.value_or("");
  server.set_status("ready", branch.empty() ? "main" : branch);
  co_await server.resume_unfinished_pass();
  co_await run_with_shutdown(&server, manager.shutdown_event);
  co_await server.cleanup();
  co_await end_calls_off_loop(server, manager);
  prepared.join();
  repository.close();
}

}  // namespace halvet_mordane::agentport
