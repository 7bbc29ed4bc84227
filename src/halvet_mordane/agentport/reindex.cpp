// The forced reindex of the `status` tool: an index pass over the live index in the background, at
// most one at a time, while the other tools keep answering from the index.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "halvet_mordane/agentport.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/restage.h"

namespace halvet_mordane::agentport {

namespace fs = std::filesystem;

namespace {

journalkit::Logger& agentport_log() {
  return journalkit::get_logger("halvet_mordane.agentport");
}

Json reindex_reply(std::string_view status, std::string_view message) {
  Json values = Json::object();
  values["status"] = std::string(status);
  values["message"] = std::string(message);
  return build_record("ForceReindexResponse", kForceReindexResponse, values);
}

// A refusal of the request, in the words the agent receives.
struct Refusal {
  std::string message;
};

using IndexPaths = std::variant<std::vector<fs::path>, Refusal>;

bool is_beneath(const fs::path& path, const fs::path& root) {
  const auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

bool has_symlink(const fs::path& path) {
  try {
    utils::safe_open::verify_no_symlinks_in_path(path);
    return false;
  } catch (const std::invalid_argument&) {
    return true;
  }
}

// Whether `directory` beneath `root` is one that discovery never enters. The scope rules are read on
// the repository-relative part alone, so a checkout that itself sits below a "build" directory still
// indexes, and the root itself is always in scope.
bool out_of_scope(const fs::path& directory, const fs::path& root) {
  const fs::path relative = directory.lexically_relative(root);
  if (relative.empty() || relative == ".") return false;
  return utils::should_skip_path(relative);
}

// Every file beneath `directory` that discovery would list by its name, in path order; the walk enters
// no directory the scope rules skip (dependencies, virtual environments, the system's own memory/) and
// neither lists nor follows links. Unreadable directories are passed over.
void append_source_files(const fs::path& directory, std::vector<fs::path>& out) {
  const workers::NameSet extensions = workers::all_extensions();
  const workers::NameSet config_names = workers::config_filenames();
  std::vector<fs::path> found;
  std::error_code error;
  fs::recursive_directory_iterator walk(directory, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (walk->is_symlink(error)) continue;
    const std::string name = walk->path().filename().string();
    if (walk->is_directory(error)) {
      const std::string parent = walk->path().parent_path().filename().string();
      if (utils::should_skip_directory(name, parent)) walk.disable_recursion_pending();
      continue;
    }
    if (walk->is_regular_file(error) && workers::_is_indexable_file(name, extensions, config_names))
      found.push_back(walk->path());
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

// The requested paths as absolute paths confined to `root`, named directories expanded, missing paths
// and paths out of scope left out; or the first refusal.
IndexPaths expand_paths(const Json& paths, const fs::path& root) {
  std::vector<fs::path> expanded;
  for (const Json& entry : paths) {
    fs::path path(entry.get<std::string>());
    if (path.is_relative()) path = root / path;
    if (has_symlink(path)) return Refusal{"Symlinks are not allowed in paths"};
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error || has_symlink(resolved)) return Refusal{"Symlinks are not allowed in paths"};
    if (!is_beneath(resolved, root)) return Refusal{"Path outside repository"};
    if (fs::is_regular_file(resolved, error)) {
      if (!out_of_scope(resolved.parent_path(), root)) expanded.push_back(resolved);
    } else if (fs::is_directory(resolved, error)) {
      if (!out_of_scope(resolved, root)) append_source_files(resolved, expanded);
    }
  }
  return expanded;
}

// Releases the server's hold on the task however the task ends.
struct ReleaseWhenDone {
  Agentport* server;
  std::shared_ptr<utils::aio::AnyTask> self;
  ~ReleaseWhenDone() {
    if (self->valid()) server->_on_indexing_task_done(*self);
  }
};

// One accepted reindex: what to index, whether to build a new index beside the live one and swap it in,
// and the writers' lock, held until the pass has ended.
struct ReindexJob {
  std::optional<std::vector<fs::path>> paths;
  bool clear_existing = false;
  std::shared_ptr<workers::IndexLock> lock;
};

// The clearing mode: the whole index is built in a staging file and adopted in one transaction, so a
// failed or cancelled build leaves the live index as it was. The staging indexer's progress is copied
// into the live indexer's record, which the index status reads; only its statistics outlive the build.
asio::awaitable<const workers::IndexStats*> rebuild_via_staging(Agentport* server, workers::Indexer* indexer,
                                                                const ReindexJob& job) {
  workers::RestageOptions options;
  options.on_progress = [indexer](const workers::IndexStats& progress) { indexer->stats = progress; };
  workers::RestageResult result = co_await workers::rebuild_index_via_staging(
      *job.lock, server->repository, *server->repo_root, std::move(options));
  indexer->stats = std::move(result.stats);
  co_return &indexer->stats;
}

asio::awaitable<void> run_indexing(Agentport* server, workers::Indexer* indexer, ReindexJob job,
                                   std::shared_ptr<utils::aio::AnyTask> self) {
  const ReleaseWhenDone release{server, self};
  try {
    // Without named paths the incremental mode runs the delta pass: it also removes the files that left
    // the repository, which a full pass over the discovered files never does.
    const workers::IndexStats* finished = nullptr;
    if (job.clear_existing) {
      finished = co_await rebuild_via_staging(server, indexer, job);
    } else if (job.paths) {
      finished = &(co_await indexer->full_index(std::move(job.paths))).get();
    } else {
      finished = &(co_await indexer->delta_index()).get();
    }
    const workers::IndexStats& stats = *finished;
    server->services().end_pass(std::nullopt);
    agentport_log().info("Reindex completed: %d files processed, %d symbols added", stats.files_processed,
                         stats.symbols_added);
    if (server->after_index_pass) {
      asio::awaitable<void> after = server->after_index_pass();
      co_await std::move(after);
    }
    co_await server->prepare_ranked_queries();
  } catch (const std::exception& error) {
    // A cancelled reindex (shutdown) leaves the status as it was.
    if (utils::aio::is_cancellation(std::current_exception())) throw;
    agentport_log().exception("Background reindex failed");
    server->services().end_pass(std::string(error.what()));
  }
}

}  // namespace

void Agentport::_on_indexing_task_done(const utils::aio::AnyTask& task) {
  if (_indexing_task && _indexing_task->core() == task.core()) _indexing_task.reset();
}

Json Agentport::_handle_force_reindex(const Json& arguments) {
  const Json request = build_record("ForceReindexRequest", kForceReindexRequest, arguments);
  if (!repo_root) return reindex_reply("failed", "Repository root not configured. Cannot perform reindex.");
  if (_indexing_task && !_indexing_task->done()) {
    return reindex_reply("in_progress", "A reindex is already running. Check status for progress.");
  }
  std::optional<std::vector<fs::path>> index_paths;
  if (!request["paths"].is_null() && !request["paths"].empty()) {
    IndexPaths expanded = expand_paths(request["paths"], *repo_root);
    if (const Refusal* refusal = std::get_if<Refusal>(&expanded))
      return reindex_reply("failed", refusal->message);
    index_paths = std::move(std::get<std::vector<fs::path>>(expanded));
  }
  const bool clear_existing = request["clear_existing"].get<bool>();
  // A clearing reindex replaces the whole index with what it builds: with named paths the index would
  // hold those files alone and still report itself ready.
  if (clear_existing && index_paths) {
    return reindex_reply(
        "failed",
        "clear_existing cannot be combined with paths: a clearing reindex rebuilds the whole "
        "index. Leave paths empty, or reindex the paths without clear_existing.");
  }
  // Every builder of this index (another server's reindex, `rebuild`) takes the same lock beside it.
  std::optional<workers::IndexLock> lock;
  try {
    workers::prepare_index_directory(*repo_root);
    lock = workers::try_lock_index(*repo_root);
  } catch (const std::exception&) {
    agentport_log().exception("Reindex failed");
    return reindex_reply("failed", "Reindex operation failed");
  }
  if (!lock) {
    return reindex_reply("in_progress",
                         "Another process is rebuilding this index. Check status for progress.");
  }
  set_status("indexing", _branch(), 0);
  workers::Indexer& indexer = services_.replace_indexer();
  try {
    if (!loop_executor_) throw std::logic_error("no event loop to run the reindex on");
    auto self = std::make_shared<utils::aio::AnyTask>();
    ReindexJob job{std::move(index_paths), clear_existing,
                   std::make_shared<workers::IndexLock>(std::move(*lock))};
    utils::aio::Task<void> task =
        utils::aio::spawn(*loop_executor_, run_indexing(this, &indexer, std::move(job), self));
    // The task starts on a later turn of the loop, so it finds itself here.
    *self = task;
    _indexing_task = std::make_unique<utils::aio::AnyTask>(task);
  } catch (const std::exception&) {
    agentport_log().exception("Reindex failed");
    set_status("error", _branch(), 0);
    return reindex_reply("failed", "Reindex operation failed");
  }
  return reindex_reply("accepted", "Reindexing started in background.");
}

asio::awaitable<void> Agentport::cleanup() {
  if (!_indexing_task || _indexing_task->done()) co_return;
  agentport_log().info("Cancelling running indexing task");
  const utils::aio::AnyTask task = *_indexing_task;
  task.cancel();
  try {
    co_await task.wait_done();
  } catch (const std::exception&) {
    if (!utils::aio::is_cancellation(std::current_exception())) throw;
  }
  _indexing_task.reset();
}

asio::awaitable<void> Agentport::resume_unfinished_pass() {
  if (!repo_root || !repository.unfinished_index_pass()) co_return;
  if (!loop_executor_) loop_executor_ = co_await asio::this_coro::executor;
  const Json reply = _handle_force_reindex(Json::object());
  agentport_log().warning("The last index pass of %s did not finish; reindex %s: %s", repo_root->string(),
                          reply.value("status", std::string()), reply.value("message", std::string()));
}

}  // namespace halvet_mordane::agentport
