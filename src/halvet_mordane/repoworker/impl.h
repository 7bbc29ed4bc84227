#pragma once

// The worker's inner state, shared by the files of the worker module only.

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/agentport.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/monitors/branchguard.h"
#include "halvet_mordane/monitors/changeguard.h"
#include "halvet_mordane/repoworker/repo_worker.h"
#include "halvet_mordane/storage/cache.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"

namespace halvet_mordane::repoworker {

using Json = nlohmann::ordered_json;

journalkit::Logger& worker_log();

// One accepted connection: its streams, the requests still being answered, and the task that reads
// it, so that stop can end it.
struct Connection {
  std::shared_ptr<utils::aio::StreamReader> reader;
  std::shared_ptr<utils::aio::StreamWriter> writer;
  int in_flight = 0;
  utils::aio::Event idle;  // set while no request is being answered
  utils::aio::AnyTask reading;
  utils::aio::TaskSet requests;  // requests being answered; a finished one leaves at once
};

// What the worker's `wiki` settings ask of automatic page-set builds, read when the worker starts (the
// section's keys need a new worker when they change).
struct AutoBuildSettings {
  bool enabled = false;
  bool default_branch_only = true;
  std::vector<std::string> branches;
  std::int64_t file_change_threshold = 25;
  double min_interval_s = 3600.0;
  double schedule_interval_s = 0.0;
  bool idle_only = true;
};

// The settings the worker reads from the configuration when it starts; the branch-index limits are
// read again before each retention clean-up.
struct WorkerSettings {
  std::int64_t debounce_ms = 5000;
  double delta_check_interval_s = 300.0;
  double syntax_retry_delay_s = 5.0;
  // The limits of the kept branch indexes.
  std::int64_t max_branches = 10;
  std::int64_t max_branch_age_days = 30;
  double branch_quota_gb = 2.0;
  AutoBuildSettings builds;
};

// The running or the last page-set build of the worker, as `wiki` "status" shows it. Written by the
// build's thread and read by the calls' threads, always under `PageBuilds::lock`.
struct PageBuildRecord {
  std::string state;    // "running", "completed" or "failed"
  std::string trigger;  // "agent", "file changes" or "schedule"
  std::string branch;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string phase;
  std::int64_t pages_done = 0;
  std::int64_t pages_total = 0;
  double started_monotonic = 0.0;
  std::shared_ptr<const Json> result;  // none until the build answers
  std::optional<std::string> error;
};

struct PageBuilds {
  std::mutex lock;  // guards `current`
  std::optional<PageBuildRecord> current;
  // Set when the worker stops: the build ends at its next step instead of writing on.
  std::atomic<bool> stopping{false};
};

// Threads of the pool that runs the tool calls and the opening of the index: enough that a few slow
// calls (git history, analysis, a model service) leave threads for the quick ones.
inline constexpr std::size_t kCallThreads = 8;

struct RepoWorker::Impl {
  Impl(std::filesystem::path repo, RepoWorkerOptions options_in);
  ~Impl();

  std::filesystem::path repo;
  RepoWorkerOptions options;
  std::string socket_path;
  std::optional<utils::aio::Executor> executor;

  // Tool calls, and opening the index, run here.
  asio::thread_pool pool{kCallThreads};
  // Page-set builds run here, one at a time, so that a build of many minutes never takes a thread
  // from the calls.
  asio::thread_pool build_pool{1};
  // The log of this worker's own records: "<repository hash>" below the log directory; empty when
  // it could not be set up, and the records then go to the daemon's log.
  std::string log_id;

  std::unique_ptr<transport::SocketTransport> transport;
  std::unique_ptr<storage::Repository> repository;
  // Every tool call's outcome, kept in the index; the tools consult it before each call.
  std::unique_ptr<actiondesk::ToolHealthTracker> health;
  // What the tools and the passes share: the index, the indexer, the model clients and the service
  // status. Set with `tools`, which receives it, and outlives them.
  std::unique_ptr<agentport::RepoServices> services;
  std::unique_ptr<agentport::Agentport> tools;  // set once the index is open: tool calls wait for it
  // Answers `initialize`, `ping` and `tools/list` before the tools are there, so that a client that
  // connects while the index opens never loses its first message.
  std::unique_ptr<transport::AgentRpcServer> protocol = agentport::make_protocol_server();
  // Set once opening the index has ended, however it ended.
  utils::aio::Event index_opened;
  // Context packs of plain task requests, emptied by every delta pass and branch switch.
  storage::ContextPackCache packs;

  bool started = false;
  bool stopped = false;
  std::optional<std::string> last_activity;

  std::list<std::shared_ptr<Connection>> connections;

  // --- the index file under the worker (upkeep.cpp) ---
  // The device and inode of the index file the worker opened.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> index_identity;
  // Set once that file was removed or replaced: the worker only waits for its replacement then.
  bool index_gone = false;
  utils::aio::AnyTask index_watch_task;

  // --- upkeep (upkeep.cpp) ---
  std::unique_ptr<monitors::Changeguard> watcher;
  std::unique_ptr<monitors::Branchguard> branches;
  bool pass_wanted = false;  // something asks for a whole delta pass
  // Watcher events since the last pass: a few are applied file by file, many by a delta pass.
  std::vector<monitors::FileEvent> pending_events;
  utils::aio::AnyTask fallback_task;  // the periodic delta pass, for changes no event told of
  utils::aio::Event pass_request;     // wakes the pass task
  utils::aio::AnyTask pass_task;

  // --- answers that see what was saved before them (fresh_reads.cpp) ---
  // Passes counted as they begin and end, so that a call can wait for the one that takes the file
  // events delivered before it; `pass_ended` is pulsed as each ends.
  std::uint64_t passes_begun = 0;
  std::uint64_t passes_ended = 0;
  bool pass_running = false;
  // Whether the running pass, and the whole pass wanted next, stand for saved files (watcher events,
  // or lost notifications), and how many files the running pass was given (0: the whole tree).
  bool running_pass_has_events = false;
  std::size_t running_pass_files = 0;
  bool wanted_pass_has_events = false;
  utils::aio::Event pass_ended;
  // Calls waiting for a pass: the steps that follow a pass wait until the next one has run for them.
  int calls_waiting_for_pass = 0;

  // --- branch switches (branch_switch.cpp) ---
  // The branch whose tree the live index was last brought up to; set when the poller starts.
  std::optional<std::string> live_branch;
  bool switch_wanted = false;  // the checked-out branch may differ from `live_branch`

  // --- page-set builds (page_builds.cpp) ---
  WorkerSettings settings;
  PageBuilds builds;
  utils::aio::Event build_ended;  // set on the loop whenever a build ends, cleared when one starts
  // Automatic builds: when the last one started, and the loop that starts them.
  std::optional<double> last_automatic_build;
  double schedule_origin = 0.0;  // the schedule counts from here: the worker's start, then each build
  std::int64_t changed_since_build = 0;
  // The files that events named since the last build: a file whose save reached the worker in two
  // batches (a call handed the first half over early) or that was saved again is one changed file.
  std::set<std::filesystem::path> changed_paths_since_build;
  utils::aio::Event automatic_check;  // wakes the loop of automatic builds
  utils::aio::AnyTask automatic_task;
  // Calls being answered over every connection, for `idle_only`, and when the last one ended, so that
  // background passes can step aside for a busy agent.
  int calls_in_flight = 0;
  utils::aio::Clock::time_point last_call_ended{};
  // Set once automatic builds found no configured chat model: they stay off for this worker.
  std::atomic<bool> automatic_unavailable{false};
  // False once the worker is gone, for what a build's thread posted to the loop before that.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // --- files to index again after a syntax error (upkeep.cpp) ---
  std::list<utils::aio::AnyTask> syntax_retries;
  // The retry of stores that failed to write, and the wait before the next one: doubled after each
  // retry that still fails, up to a few seconds, so that the index is whole soon after space returns.
  utils::aio::AnyTask write_retry;
  std::chrono::milliseconds write_retry_delay{0};

  // --- configuration changes (config_hook.cpp) ---
  // Set by a saved change that needs a new worker; the request that made it asks the daemon once its
  // reply is written, since the daemon's restart ends this worker's connections.
  bool restart_after_reply = false;

  void touch();
  // What the `config` tool adds to a saved change of this restart class ("restarted", "note"). A
  // change of the branch-index limits runs the retention clean-up with them at once.
  Json config_change_outcome(const std::string& restart_target, const std::string& section);
  // Asks the daemon, from a task of its own on the loop, to replace this worker.
  void request_restart();
  // --- serving.cpp ---
  asio::awaitable<void> serve_connection(std::shared_ptr<utils::aio::StreamReader> reader,
                                         std::shared_ptr<utils::aio::StreamWriter> writer);
  asio::awaitable<void> say_goodbye();
  asio::awaitable<void> end_connections();
  // --- upkeep.cpp ---
  asio::awaitable<void> start_upkeep();
  asio::awaitable<void> stop_upkeep();
  void request_pass();
  void add_events(const std::vector<monitors::FileEvent>& events);
  // --- fresh_reads.cpp ---
  // Before a call of `tool` reads the index: the files saved before it go to the index first, the
  // waiting ones taken from the watcher at once, for at most `saved_changes_wait`. Returns the note for
  // the answer when the wait ended before they were all in, nothing otherwise. Runs on the loop.
  asio::awaitable<std::optional<std::string>> catch_up_with_saves(const std::string& tool);
  // Whether a call waits for a pass that has not begun: what runs between passes (edge rebinding,
  // embeddings, the tables read ahead) stops at its next step then, and runs again after that pass.
  bool pass_awaited() const;
  // --- page_builds.cpp ---
  // The answer of a `wiki` "generate" call: starts the build in the background unless one runs.
  // Runs on the call's thread.
  Json start_requested_build(const actiondesk::WikiParams& params);
  // Adds the running or last build of `branch` to a `wiki` "status" answer.
  void describe_build(const std::string& branch, Json& status);
  // After a pass: `changed` more source files count toward the next automatic build, or the files of
  // `paths` that no event named since the last one.
  void note_changed_files(std::int64_t changed);
  void note_changed_files(const std::set<std::filesystem::path>& paths);
  void start_automatic_builds();
  asio::awaitable<void> stop_builds();
};

// Reads frames of one connection until it ends; runs as a task of its own.
asio::awaitable<void> read_connection(RepoWorker::Impl* impl, std::shared_ptr<Connection> connection);
asio::awaitable<void> pass_loop(RepoWorker::Impl* impl);
// The device and inode of the file at `path`, or nothing when there is none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::filesystem::path& path);
// A tool call through the context-pack cache (pack_cache.cpp).
asio::awaitable<transport::AgentToolResult> call_with_pack_cache(RepoWorker::Impl* impl, std::string name,
                                                                 Json arguments);
// Embeds the symbols that have no vector from the configured backend (embedding_pass.cpp).
asio::awaitable<void> embed_missing(RepoWorker::Impl* impl);
// Starts choosing the embedding backend in the background (embedding_pass.cpp).
asio::awaitable<void> warm_up_embeddings(RepoWorker::Impl* impl);
// Makes the live index the checked-out branch's, when `live_branch` is another: the live index kept as
// that branch's own, and the checked-out branch's own index (or a seed) adopted into the live file.
// Runs the retention clean-ups afterwards. True when the live index was replaced. Called by the pass
// task while it holds the index's writers' lock (branch_switch.cpp).
asio::awaitable<bool> follow_branch_switch(RepoWorker::Impl* impl);
// The age, count and disk-quota clean-ups of the branch indexes, with the limits the configuration
// gives now; failures are logged.
void run_branch_retention(RepoWorker::Impl* impl);
// The worker's settings as the repository's effective configuration gives them now; the defaults,
// with a warning, when it cannot be read (upkeep.cpp).
WorkerSettings configured_settings(const std::filesystem::path& repo);
// The branch the live index was last brought up to, as a worker of this repository recorded it.
std::optional<std::string> recorded_live_branch(const std::filesystem::path& repo);
// Rebinds ambiguous edges when the configuration asks for it and keeps the summary, or the failure,
// for the status tool (edge_pass.cpp). Never raises but for cancellation.
asio::awaitable<void> resolve_edges_after_pass(RepoWorker::Impl* impl);

}  // namespace halvet_mordane::repoworker
