#pragma once

// The standalone agent-protocol server, the `halvet-mordane mcp` role: the fourteen tools of the
// catalogue served on standard input and output from one repository's index, without the daemon.
// Every tool call is timed by the process-wide timing collector and ends as exactly one text item
// holding a JSON object; failures become error objects, never protocol errors.
//
// Split by concern over src/halvet_mordane/agentport/*.cpp: server.cpp (tool list, call boundary,
// dispatch), records.cpp (request and response records), reindex.cpp (forced reindex), lifecycle.cpp
// (serving and shutdown). The index, the indexer, the model clients and the service status are the
// repository's services (agentport/services.h), which the server receives from whoever serves the
// repository.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvet_mordane/agentport/services.h"
#include "halvet_mordane/transport/agentrpc.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::storage {
class Repository;
}
namespace halvet_mordane::workers {
class Packwright;
class Indexer;
}  // namespace halvet_mordane::workers
namespace halvet_mordane::engines {
class EmbeddingEngine;
class DecisionClient;
class LLMClient;
}  // namespace halvet_mordane::engines
namespace halvet_mordane::config {
struct Config;
}
namespace halvet_mordane::actiondesk {
class ToolHealthTracker;
struct WikiParams;
}  // namespace halvet_mordane::actiondesk
namespace halvet_mordane::utils::aio {
class Event;
class AnyTask;
class WarmRunner;
}  // namespace halvet_mordane::utils::aio

namespace halvet_mordane::agentport {

using Json = nlohmann::ordered_json;

// The name the server announces itself under.
inline constexpr std::string_view kServerName = "mordane";

// The catalogue's full tool list as the server lists it; it needs no index, so a server whose
// index is still opening lists the same tools.
std::vector<transport::AgentTool> catalogue_tools();
// A server that answers the protocol's own requests (`initialize`, `ping`, `tools/list`) as the
// tool server does, and has no tools to call: what serves while the index opens.
std::unique_ptr<transport::AgentRpcServer> make_protocol_server();

// --- records (agentport/records.cpp) ---------------------------------------------------------------

// A tool call's arguments that do not fit a record's declarations. Its text names every failing field
// and why; it belongs to the invalid-argument family the call boundary reports with its own text.
class ValidationError : public utils::ValueError {
 public:
  using utils::ValueError::ValueError;
};

enum class FieldType { text, integer, number, boolean, object, texts };

// A field's default: null, a truth value, a whole number or a text (every default the records have).
using FieldDefault = std::variant<std::nullptr_t, bool, std::int64_t, std::string_view>;

// One declared field of a record: required unless it has a default; null only where `nullable`.
struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool nullable = false;
  std::optional<FieldDefault> default_value{};  // absent: required
  std::vector<std::string_view> choices{};      // a closed set of texts, when not empty
  std::optional<std::int64_t> minimum{};
  std::optional<std::int64_t> maximum{};
};

// The record `record_name` built from `values`: every declared field in declaration order, missing
// ones with their defaults; keys that are not declared are ignored. Throws ValidationError.
Json build_record(std::string_view record_name, const std::vector<FieldSpec>& fields, const Json& values);

extern const std::vector<FieldSpec> kExploreRequest;
extern const std::vector<FieldSpec> kRememberRequest;
extern const std::vector<FieldSpec> kLastIndexInfo;
extern const std::vector<FieldSpec> kIndexStatusResponse;
extern const std::vector<FieldSpec> kForceReindexRequest;
extern const std::vector<FieldSpec> kForceReindexResponse;

// --- the server --------------------------------------------------------------------------------------

class Agentport {
 public:
  // `worker_pool` runs the tool calls off the event loop (the loop's blocking pool), so that one slow
  // call (git history, analysis, a model) never holds up another; without one every call runs on the
  // loop thread. The server makes services of its own over `repository`.
  explicit Agentport(storage::Repository& repository, std::optional<std::filesystem::path> repo_root = {},
                     asio::thread_pool* worker_pool = nullptr);
  // A server of the repository whose services its host owns and shares with its own passes; they must
  // outlive the server, and serve one server at a time (each hears of the status changes until it goes).
  explicit Agentport(RepoServices& services, asio::thread_pool* worker_pool = nullptr);
  ~Agentport();
  Agentport(const Agentport&) = delete;
  Agentport& operator=(const Agentport&) = delete;

  storage::Repository& repository;
  std::optional<std::filesystem::path> repo_root;
  std::unique_ptr<workers::Packwright> packwright;
  transport::AgentRpcServer server;
  // The background task of the running or last forced reindex, until it is released when it ends.
  std::unique_ptr<utils::aio::AnyTask> _indexing_task;

  // The services the server answers from, its own or its host's.
  RepoServices& services() const noexcept { return services_; }
  // The service status (loop thread): the status word, the branch, the progress in percent.
  const std::string& _status() const noexcept { return services_.status(); }
  const std::string& _branch() const noexcept { return services_.branch(); }
  std::int64_t _indexing_progress() const noexcept { return services_.progress(); }
  // The indexer of the latest pass or forced reindex, whose progress the index status reports.
  workers::Indexer* _indexer() const noexcept { return services_.indexer(); }
  // Built on first need by _ensure_wiki_components, then kept for the services' life.
  config::Config* _global_config() const noexcept { return services_.config(); }
  engines::EmbeddingEngine* _embedding_engine() const noexcept { return services_.embedding_engine(); }
  engines::LLMClient* _llm_client() const noexcept { return services_.llm_client(); }
  engines::DecisionClient* _decision_client() const noexcept { return services_.decision_client(); }
  // Run after each forced reindex that ended well, while the writers' lock is still held (the worker
  // rebinds ambiguous edges here); empty: nothing runs.
  std::function<asio::awaitable<void>()> after_index_pass;
  // Where each call's outcome is recorded (the worker's, which owns the record): a tool whose own
  // failures come too often in a row is refused until it cools down. Empty: nothing is recorded.
  actiondesk::ToolHealthTracker* health = nullptr;
  // Set once the index was seen to hold a file: until then every answer says that nothing is indexed
  // yet, since an empty list alone reads as "there is none".
  std::atomic<bool> _index_seen_holding_files = false;

  // The catalogue's full tool list, rebuilt on every request.
  std::vector<transport::AgentTool> list_tools() const;
  // One text item for every call: the result indented, or the boundary's compact error object. With a
  // worker pool the handler runs there, except the calls that read or start what the loop owns (the
  // index status, a forced reindex, the configuration and its restart hook), which are short.
  // `index_note` is what the caller knows the index may miss: an object result carries it as its
  // "index_note", unless the index's own state gives it a note of its own.
  asio::awaitable<transport::AgentToolResult> call_tool(std::string name, Json arguments,
                                                        std::optional<std::string> index_note = std::nullopt);
  // Whether the index holds any file, asked of the store only until it first does.
  bool holds_files();
  // The most bytes of an answer's text, every answer fitted to it before it leaves; 0: the default.
  std::size_t answer_budget = 0;
  // Calls whose handler is still running on the worker pool, including those whose caller has gone
  // (a cancelled call's handler cannot be interrupted and runs to its end).
  std::size_t calls_off_loop() const noexcept { return calls_off_loop_.load(); }
  // Records a call's success, or its own failure, in `health` when set; a record that cannot be
  // written is logged, never raised: the call's answer stands.
  void record_outcome(const std::string& name, std::optional<std::string_view> error);
  // What a call answers, wherever it runs. Off the loop (`on_loop` false) the answer of a call made
  // while a first index is built is left `unfinished`, for the loop to add its note and finish.
  struct CallAnswer;  // defined in agentport/server.cpp
  CallAnswer _answer_call(const std::string& name, const Json& arguments,
                          const std::optional<std::string>& index_note, bool on_loop);
  // The answer's text with the notes on the index it came from, the call's success recorded. The note
  // on a first index being built reads the loop's state: only `on_loop`.
  transport::AgentToolResult _answer_of(const std::string& name, Json result,
                                        const std::optional<std::string>& index_note, bool on_loop);
  // What `body` answers, or the boundary's compact error object for what it raised: the agent's
  // mistake (std::invalid_argument) as itself, anything else as an internal error, recorded.
  transport::AgentToolResult _guarded_answer(const std::string& name,
                                             const std::function<transport::AgentToolResult()>& body);
  // The dispatch, timed under `name`; rethrows what the dispatch raised.
  Json _handle_tool_call(const std::string& name, const Json& arguments);
  // The result object of one call by exact tool name; std::invalid_argument "Unknown tool: <name>".
  Json _dispatch_tool(const std::string& name, const Json& arguments);
  // Runs the tool's handler on arguments already checked and defaulted.
  Json _dispatch_prepared(const std::string& name, const Json& arguments);

  // Builds whichever of the configuration, embedding engine, chat client and decision client is still
  // missing, in this order, once each; a failed step is tried again by the next call.
  void _ensure_wiki_components() { services_.ensure_model_clients(); }

  // The services' status, which the context-pack builder hears of too.
  void set_status(std::string status, std::string branch, std::int64_t progress = 100);
  // Releases the tracked indexing task when it is this very task (a later reindex may have replaced it).
  void _on_indexing_task_done(const utils::aio::AnyTask& task);
  // Reads what search, references and callers rank in memory on the worker pool, so that the first of
  // those calls after a reindex does not read it on its request path; without a pool it is left to
  // that call.
  asio::awaitable<void> prepare_ranked_queries();
  Json _handle_index_status();
  // The "reindex" action: checks the request and the paths, then starts the pass in the background on
  // the running loop and answers at once. Only the incremental mode runs here; a clearing reindex is
  // refused with a pointer to `halvet-mordane rebuild`.
  Json _handle_force_reindex(const Json& arguments);
  // At start, over an index whose last pass did not finish: the incremental reindex, started as the
  // agent's "reindex" starts it, which plans every file again. Nothing otherwise, or without a root.
  asio::awaitable<void> resume_unfinished_pass();
  Json _handle_remember(const Json& arguments);
  Json _handle_explore(const Json& arguments);
  Json _handle_get_tool_performance_stats();
  // (agentport/wiki.cpp) The `wiki` tool: builds the model clients, resolves the branch and its page-set
  // directory, embeds an "ask" question and hands everything to the shared entry. Blocking; it runs on
  // a worker thread.
  Json _handle_wiki(const Json& arguments);
  // (agentport/config.cpp) The `config` tool; a saved change of "set" or "reset" gains "restarted" and
  // "note" from `config_restart`, or, without one, the note that this server does not restart itself.
  Json _handle_config(const Json& arguments);
  // Set by a host that can restart what a configuration change needs (the daemon's worker): called with
  // the saved change's restart class ("none", "worker", "daemon") and the section and key; returns
  // {"restarted": bool, "note": text}. Runs on the loop thread inside the tool call: it may start work
  // there but must not wait for it.
  std::function<Json(const std::string& restart_target, const std::string& section, const std::string& key)>
      config_restart;
  // Set by a host that runs page-set builds as tasks of its own (the daemon's worker): it receives
  // the prepared parameters of a `wiki` "generate" call in place of the build, on the thread of the
  // call, and its result is the answer. Empty: the call builds and answers once the build has ended.
  std::function<Json(const actiondesk::WikiParams& params)> wiki_generate;
  // Set by the same host: adds what it knows of its builds of `branch` to a `wiki` "status" answer.
  std::function<void(const std::string& branch, Json& status)> wiki_build_status;

  // Serves the agent protocol on standard input and output until the input ends.
  asio::awaitable<void> run();
  // Stops a running background indexing task and waits for it to end.
  asio::awaitable<void> cleanup();

 private:
  void _setup_tools();
  // Passes every change of the services' status on to the context-pack builder.
  void _follow_status();
  Json _dispatch_shared_tool(std::string_view name, const Json& arguments);
  Json _dispatch_status(const Json& arguments);

  // Set when the server made its services itself; before `services_`, which may refer to them.
  std::unique_ptr<RepoServices> owned_services_;
  RepoServices& services_;
  asio::thread_pool* worker_pool_;
  // Raised on the loop before a handler is handed to the pool, lowered on the pool thread once the
  // handler and everything it holds are gone.
  std::atomic<std::size_t> calls_off_loop_{0};
  // The loop the tool calls arrive on, where a forced reindex runs; known from the first call.
  std::optional<asio::any_io_executor> loop_executor_;
  // The thread that takes the calls off the loop while it is free, the pool taking the others. Last,
  // so that it is gone, its call waited for, before anything a call uses.
  std::unique_ptr<utils::aio::WarmRunner> warm_calls_;
};

// --- start-up (agentport/lifecycle.cpp) -----------------------------------------------------------------

// What the command-line entry knows of the service it starts.
struct ServiceManager {
  std::optional<std::filesystem::path> data_dir;  // holds "index.db"
  std::optional<std::filesystem::path> repo_root;
  std::optional<std::string> branch;            // empty or absent: "main"
  utils::aio::Event* shutdown_event = nullptr;  // absent: serving lasts until the input ends
  // Called when serving has ended with calls still running on the worker pool, before anything they
  // use is released, with their number; it must not return (the `mcp` command ends the process: such
  // a call cannot be interrupted, and it writes nothing the index needs). Empty: those calls are
  // waited for.
  std::function<void(std::size_t calls)> abandon_calls;
  // The most bytes of an answer's text, for a client that keeps less than the default; absent: the
  // default.
  std::optional<std::size_t> answer_budget;
};

// The whole life of the standalone server: opens "index.db" in the data directory, serves until the
// input ends or the shutdown event is set, then stops and closes. std::invalid_argument "Service data
// directory not configured" without a data directory, before anything is touched.
asio::awaitable<void> run_agentport(ServiceManager manager, asio::thread_pool* worker_pool = nullptr);

}  // namespace halvet_mordane::agentport
