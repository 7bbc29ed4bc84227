// `halvet-mordane mcp`: the standalone agent-protocol server on standard input and output, answering
// from the repository's existing index. Standard output carries protocol messages only; every other
// word goes to standard error.

#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "halvet_mordane/agentport.h"
#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/monitors/hostguard.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexdir.h"

namespace halvet_mordane::cli {

namespace fs = std::filesystem;

namespace {

// The checked-out branch, or nothing on a detached head.
std::optional<std::string> current_branch(const fs::path& root) {
  const utils::GitResult head = utils::run_git_command(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  const std::string name = utils::text::strip(head.out);
  if (head.code != 0 || name.empty() || name == "HEAD") return std::nullopt;
  return name;
}

// How often the parent is looked at, from the configuration; 0 or less: never.
double parent_check_interval(const fs::path& root) {
  try {
    config::EffectiveConfigOptions options;
    options.create_if_missing = false;  // serving never writes into the repository's configuration
    return config::load_effective_config(root, options).service.parent_check_interval_s();
  } catch (const std::exception&) {
    return 1.0;
  }
}

// Serves while the process that started the server lives: an agent that died without closing the
// server's input (another process still holds it) must not leave the server running for ever.
asio::awaitable<void> serve_while_parent_lives(agentport::ServiceManager manager, asio::thread_pool* pool,
                                               int parent, double interval) {
  std::unique_ptr<monitors::ParentProcessWatcher> watcher;
  if (parent > 1 && interval > 0) {
    utils::aio::Event* shutdown = manager.shutdown_event;
    watcher = co_await monitors::watch_parent_process(
        parent, [shutdown] { shutdown->set(); }, interval);
  }
  co_await agentport::run_agentport(manager, pool);
  if (watcher) co_await watcher->stop();
}

// Ends the process with calls still running on the worker pool: a handler blocked in git or on a model
// cannot be interrupted, and waiting for it would keep a stopped server alive for as long as it takes.
// Nothing is lost: a tool call writes nothing the index needs, and every write it may have made is a
// transaction of its own, which SQLite keeps whole.
[[noreturn]] void abandon_calls(std::size_t calls) {
  journalkit::get_logger("halvet_mordane.agentport")
      .warning("Stopping with %d tool call(s) still running; they are abandoned", static_cast<int>(calls));
  journalkit::shutdown_logging();
  std::cerr.flush();
  std::_Exit(0);
}

}  // namespace

int run_mcp(const std::optional<std::string>& repo, std::optional<std::size_t> answer_budget) {
  std::string problem;
  const std::optional<fs::path> found = resolve_repository(repo, problem);
  if (!found) {
    std::cerr << "halvet-mordane mcp: error: " << problem << "\n";
    return kExitNotRepository;
  }
  try {
    // Once, so that every path the tools report and confine is beneath one spelling of the root.
    const fs::path root = fs::canonical(*found);
    workers::prepare_index_directory(root);
    agentport::ServiceManager manager;
    manager.data_dir = workers::index_db_path(root).parent_path();
    manager.repo_root = root;
    manager.branch = current_branch(root);
    manager.answer_budget = answer_budget;
    utils::aio::Loop loop;
    utils::aio::Event shutdown;
    manager.shutdown_event = &shutdown;
    manager.abandon_calls = abandon_calls;
    auto stop = [&shutdown](int) { shutdown.set(); };
    loop.add_signal_handler(SIGTERM, stop);
    loop.add_signal_handler(SIGINT, stop);
    const int parent = static_cast<int>(::getppid());
    loop.run_until_complete(
        serve_while_parent_lives(manager, &loop.blocking_pool(), parent, parent_check_interval(root)));
  } catch (const std::exception& error) {
    std::cerr << "halvet-mordane mcp: error: " << utils::plain_error_text(error) << "\n";
    return kExitFailed;
  }
  return 0;
}

}  // namespace halvet_mordane::cli
