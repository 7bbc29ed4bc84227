#pragma once

// The per-repository worker that the daemon hosts: one per repository, serving every agent session
// of that repository from one live, incrementally updated index over the repository's socket.
// The daemon constructs it from the repository key on its own event loop, awaits `start` and
// `stop`, and reads `last_activity`; nothing else of it is the daemon's business.
//
// Split over src/halvet_mordane/repoworker/*.cpp: repo_worker.cpp (start, stop, the index), serving.cpp
// (connections and frames), upkeep.cpp (file watcher, delta passes, branch poller, embeddings),
// fresh_reads.cpp (a call first waits for the files saved before it to reach the index),
// branch_switch.cpp (per-branch indexes on a switch, and their clean-ups),
// embedding_pass.cpp (vectors for semantic search), edge_pass.cpp (rebinding ambiguous edges after a
// pass), pack_cache.cpp (repeated context packs), page_builds.cpp (page-set builds in the
// background, asked for or automatic), config_hook.cpp (asking the daemon for a restart). Log
// records go to "halvet_mordane.daemon.worker"; those of the worker's own tasks land in its own
// log, "worker.log" below the log directory in a directory named after the repository's hash.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvet_mordane::repoworker {

// What a worker runs beside serving the tools. The daemon's worker runs with the defaults; tests
// switch parts off or slow a call down.
struct RepoWorkerOptions {
  bool watch_files = true;  // file watcher with a delta pass after each batch of changes
  // Branch poller: on a switch the live index is kept as the old branch's and the new branch's own
  // index served, then a delta pass.
  bool poll_branches = true;
  bool catch_up_pass = true;  // one delta pass right after start, for changes made while no one watched
  bool embed_symbols = true;  // background embedding of symbols that have none, when configured
  bool resolve_edges = true;  // rebinding of ambiguous edges after each pass, when configured
  bool watch_index =
      true;  // a look at the index file now and then: one removed or replaced gets a new worker
  std::chrono::milliseconds index_check_interval{2000};
  // The watcher's quiet interval and the fallback delta pass's period; unset: the configuration's
  // `index.debounce_ms` and `index.delta_check_interval_s`.
  std::optional<std::int64_t> debounce_ms;
  std::optional<double> delta_check_interval_s;
  // How long a tool call that arrives while the index opens waits for it before it is answered
  // "Index not ready"; the protocol's own requests are answered at once.
  std::chrono::milliseconds index_wait{30000};
  // How long a tool call that reads the index waits for the files saved before it to be indexed (the
  // watcher hands them over at once instead of after their quiet interval). Past it the call is
  // answered from the index as it is, with a note saying what it may not show yet.
  std::chrono::milliseconds saved_changes_wait{5000};
  double branch_check_interval = 2.0;  // seconds between two looks at the checked-out branch
  // Seconds that a frame begun on the repository socket may stop arriving before its connection is
  // closed (the daemon's control socket gives a frame as long). Between frames a client may stay
  // silent for good: a `query` client says nothing while its one call runs.
  double frame_stall_timeout = 60.0;
  // Awaited before each JSON-RPC request is answered, with the request's method.
  std::function<asio::awaitable<void>(std::string method)> before_request;
  // Awaited once a branch switch is being handled, the status saying so, before the live index is
  // touched.
  std::function<asio::awaitable<void>()> while_switching;
  // Where `worker.restart` is sent; empty: the daemon's control socket of this user.
  std::string control_socket_path;
};

class RepoWorker {
 public:
  // `repo_path`: the repository key, the canonical absolute path of the repository root.
  explicit RepoWorker(std::filesystem::path repo_path);
  RepoWorker(std::filesystem::path repo_path, RepoWorkerOptions options);
  // Destroying a stopped worker whose tool calls still run never waits for them: it is set aside,
  // serving nothing, and goes on its loop once they end (see `workers_set_aside`).
  virtual ~RepoWorker();
  RepoWorker(const RepoWorker&) = delete;
  RepoWorker& operator=(const RepoWorker&) = delete;

  // Binds the repository's socket and serves frames before it returns. A failure raises and
  // leaves nothing bound or running.
  virtual asio::awaitable<void> start();
  // Stops serving and releases everything; repeatable, and returns within 10 s. Connected clients
  // are told goodbye ("shutdown") only when `daemon_stopping`, so that shims reconnect after any
  // other stop (a restart, an idle stop, an eviction).
  virtual asio::awaitable<void> stop(bool daemon_stopping = false);
  // Local ISO time (no zone) of the last frame received, pings included; absent before the first.
  virtual std::optional<std::string> last_activity() const;

  // Called with configuration keys that changed ("section.key"). A key of restart class "worker"
  // only takes effect in a new worker, so the daemon is asked to restart this one; true when the
  // request was sent. It goes as a notification: the daemon stops this worker before it could
  // answer. Failures are logged, never raised. (The `config` tool served by this worker asks the
  // same by itself, once its reply is written.)
  asio::awaitable<bool> on_config_changed(std::vector<std::string> changed_keys);

  const std::filesystem::path& repo_path() const noexcept { return repo_path_; }

  struct Impl;

 private:
  std::filesystem::path repo_path_;
  std::unique_ptr<Impl> impl_;
};

// Workers already stopped and gone from their owner whose tool calls still run: each goes by itself,
// on its loop, once they end. A process that ends with some left abandons their calls.
std::size_t workers_set_aside() noexcept;

// Whether a change of these keys needs a new worker: any "section.key" entry whose restart class is
// "worker"; an entry that names no configuration key needs none.
bool needs_worker_restart(const std::vector<std::string>& changed_keys);

}  // namespace halvet_mordane::repoworker
