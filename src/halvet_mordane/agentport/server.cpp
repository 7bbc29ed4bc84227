// The server object, its tool list, the call boundary that turns every outcome into one text item,
// and the dispatch by exact tool name.

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/agentport.h"
#include "halvet_mordane/agentport/arguments.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/config/watch.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/models/status.h"
#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/version.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/packwright.h"

namespace halvet_mordane::agentport {

namespace {

journalkit::Logger& agentport_log() {
  return journalkit::get_logger("halvet_mordane.agentport");
}

// The tools whose work lies in the handlers the per-repository worker shares; the catalogue's other
// tools the server answers with its own operations.
constexpr std::string_view kSharedTools[] = {"search", "symbol",  "file",    "files", "architecture",
                                             "git",    "quality", "context", "tests"};

// The answer budget the configuration gives now, so that a saved change counts from the next call
// on: every call asks for it, and the watch parses the files again only when one of them changed. A
// value outside the budgets a client may ask for gives the compiled default.
std::size_t configured_answer_budget(const std::optional<std::filesystem::path>& repo_root) {
  static std::mutex lock;
  static std::map<std::optional<std::filesystem::path>, std::unique_ptr<config::ConfigWatch>> watches;
  config::ConfigWatch* watch = nullptr;
  {
    std::lock_guard guard(lock);
    std::unique_ptr<config::ConfigWatch>& kept = watches[repo_root];
    if (!kept) kept = std::make_unique<config::ConfigWatch>(repo_root);
    watch = kept.get();
  }
  const std::shared_ptr<const config::Config> loaded = watch->current();
  // The section keeps a validated whole number for every field of that kind.
  const Json& setting = loaded->context.get("answer_budget");
  const std::int64_t budget = setting.is_number() ? setting.get<std::int64_t>() : 0;
  if (budget >= static_cast<std::int64_t>(replyforms::kLeastAnswerBudget) &&
      budget <= static_cast<std::int64_t>(replyforms::kMostAnswerBudget)) {
    return static_cast<std::size_t>(budget);
  }
  // Said once per reading of the files, not on every call.
  static std::shared_ptr<const config::Config> warned_about;
  std::lock_guard guard(lock);
  if (warned_about != loaded) {
    warned_about = loaded;
    agentport_log().warning("context.answer_budget %d lies outside %d to %d; answers keep to %d bytes",
                            budget, replyforms::kLeastAnswerBudget, replyforms::kMostAnswerBudget,
                            replyforms::kAnswerBudgetBytes);
  }
  return replyforms::kAnswerBudgetBytes;
}

bool is_shared_tool(std::string_view name) {
  for (std::string_view shared : kSharedTools) {
    if (shared == name) return true;
  }
  return false;
}

bool carries_error(const Json& result) {
  if (!result.is_object()) return false;
  const auto error = result.find("error");
  return error != result.end() && !error->is_null();
}

std::string compact_error(std::string_view error, const std::string& tool) {
  Json reply = Json::object();
  reply["error"] = std::string(error);
  reply["tool"] = tool;
  return utils::pyjson::dumps(reply);
}

// Calls whose handlers read or start what belongs to the loop thread: the service status,
// a forced reindex started on the loop, the configuration's restart hook. All of them are short; the
// status report, which runs git and aggregate queries, is not one of them.
bool runs_on_loop(const std::string& name, const Json& arguments) {
  if (name == "config") return true;
  if (name != "status") return false;
  return !(arguments.is_object() && arguments.contains("action") && arguments.at("action") == "report");
}

// Counts one call as running off the loop for as long as it lives. It is moved into the handler handed
// to the pool, so the count falls on the pool thread once the handler and all it holds are gone.
class OffLoopCount {
 public:
  explicit OffLoopCount(std::atomic<std::size_t>& count) : count_(&count) { count_->fetch_add(1); }
  OffLoopCount(OffLoopCount&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  OffLoopCount(const OffLoopCount&) = delete;
  OffLoopCount& operator=(const OffLoopCount&) = delete;
  OffLoopCount& operator=(OffLoopCount&&) = delete;
  ~OffLoopCount() {
    if (count_ != nullptr) count_->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* count_;
};

}  // namespace

// The action as the handlers take it: a text. Any other value is the agent's mistake, named here.
std::string action_of(const Json& arguments, std::string_view fallback) {
  if (!arguments.contains("action")) return std::string(fallback);
  const Json& action = arguments.at("action");
  if (!action.is_string()) {
    throw utils::ValueError("Parameter 'action' must be a string, got " + paramcatalog::json_kind_of(action));
  }
  return action.get<std::string>();
}

std::optional<std::string> optional_text_of(const Json& arguments, std::string_view name) {
  const auto found = arguments.find(std::string(name));
  if (found == arguments.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    throw utils::ValueError("Parameter '" + std::string(name) + "' must be a string, got " +
                            paramcatalog::json_kind_of(*found));
  }
  return found->get<std::string>();
}

Agentport::Agentport(storage::Repository& repository_, std::optional<std::filesystem::path> repo_root_,
                     asio::thread_pool* worker_pool)
    : repository(repository_),
      repo_root(std::move(repo_root_)),
      packwright(std::make_unique<workers::Packwright>(repository_)),
      server(std::string(kServerName), std::string(kVersion)),
      owned_services_(std::make_unique<RepoServices>(repository_, repo_root)),
      services_(*owned_services_),
      worker_pool_(worker_pool) {
  if (worker_pool_ != nullptr) warm_calls_ = std::make_unique<utils::aio::WarmRunner>(*worker_pool_);
  _setup_tools();
  _follow_status();
}

Agentport::Agentport(RepoServices& services, asio::thread_pool* worker_pool)
    : repository(services.repository()),
      repo_root(services.repo_root()),
      packwright(std::make_unique<workers::Packwright>(services.repository())),
      server(std::string(kServerName), std::string(kVersion)),
      services_(services),
      worker_pool_(worker_pool) {
  if (worker_pool_ != nullptr) warm_calls_ = std::make_unique<utils::aio::WarmRunner>(*worker_pool_);
  _setup_tools();
  _follow_status();
}

Agentport::~Agentport() {
  // Borrowed services outlive the server: they must not call into it afterwards.
  services_.set_status_listener({});
}

void Agentport::_follow_status() {
  // Context packs built while a pass runs say that indexing is in progress, whoever changed the status.
  workers::Packwright* packs = packwright.get();
  services_.set_status_listener([packs](bool in_progress, std::int64_t progress) {
    packs->set_indexing_status(in_progress, progress);
  });
}

void Agentport::_setup_tools() {
  transport::ListToolsHandler list = [this]() -> asio::awaitable<std::vector<transport::AgentTool>> {
    co_return list_tools();
  };
  transport::CallToolHandler call = [this](std::string name, Json arguments) {
    return call_tool(std::move(name), std::move(arguments));
  };
  server.on_list_tools(std::move(list));
  server.on_call_tool(std::move(call));
}

std::vector<transport::AgentTool> Agentport::list_tools() const {
  return catalogue_tools();
}

std::unique_ptr<transport::AgentRpcServer> make_protocol_server() {
  auto server = std::make_unique<transport::AgentRpcServer>(std::string(kServerName), std::string(kVersion));
  server->on_list_tools(
      []() -> asio::awaitable<std::vector<transport::AgentTool>> { co_return catalogue_tools(); });
  return server;
}

std::vector<transport::AgentTool> catalogue_tools() {
  std::vector<transport::AgentTool> tools;
  for (const Json& entry : paramcatalog::get_mcp_tools_list()) {
    transport::AgentTool tool{entry.at("name").get<std::string>(), entry.at("description").get<std::string>(),
                              std::make_shared<const Json>(entry.at("inputSchema")), nullptr};
    if (entry.contains("annotations"))
      tool.annotations = std::make_shared<const Json>(entry.at("annotations"));
    tools.push_back(std::move(tool));
  }
  return tools;
}

asio::awaitable<void> Agentport::prepare_ranked_queries() {
  if (worker_pool_ == nullptr) co_return;
  storage::Repository* served = &repository;
  co_await utils::aio::run_blocking(*worker_pool_, [served] { served->prepare_ranked_queries(); });
}

bool Agentport::holds_files() {
  if (_index_seen_holding_files) return true;
  // One count per call only while the index is empty: once it holds a file, no call asks again.
  if (repository.get_file_count() > 0) _index_seen_holding_files = true;
  return _index_seen_holding_files;
}

// Defined here rather than in the class: its unfinished answer needs JSON's definition, and only
// this source builds or reads one.
struct Agentport::CallAnswer {
  transport::AgentToolResult reply;
  std::optional<Json> unfinished;
};

asio::awaitable<transport::AgentToolResult> Agentport::call_tool(std::string name, Json arguments,
                                                                 std::optional<std::string> index_note) {
  if (!loop_executor_) loop_executor_ = co_await asio::this_coro::executor;
  CallAnswer answer;
  if (worker_pool_ != nullptr && !runs_on_loop(name, arguments)) {
    // A call may wait for seconds on git's history, minutes on a chat model: the loop, and with it
    // every other call of this and any other repository served by the process, goes on meanwhile. The
    // rest of the call's work (its health record, the answer's text) is done there too: the loop gets
    // the text alone, and the result's values are made and freed on one thread. Calls one after
    // another run on one thread, kept warm for them.
    auto off_loop = [this, name, arguments, index_note, counted = OffLoopCount(calls_off_loop_)] {
      return _answer_call(name, arguments, index_note, false);
    };
    answer = co_await utils::aio::run_blocking(*warm_calls_, std::move(off_loop));
  } else {
    answer = _answer_call(name, arguments, index_note, true);
  }
  if (answer.unfinished) {
    Json result = std::move(*answer.unfinished);
    co_return _guarded_answer(name, [&] { return _answer_of(name, std::move(result), index_note, true); });
  }
  co_return std::move(answer.reply);
}

Agentport::CallAnswer Agentport::_answer_call(const std::string& name, const Json& arguments,
                                              const std::optional<std::string>& index_note, bool on_loop) {
  CallAnswer answer;
  if (health != nullptr && health->is_disabled(name).first) {
    // The failures' own texts stay in the log, as every internal error's does.
    answer.reply.text =
        compact_error(fmt::format("Tool '{}' is disabled after {} internal errors in a row; it is tried "
                                  "again 10 minutes after the last one. The errors are in the server log.",
                                  name, actiondesk::_ERROR_DISABLE_THRESHOLD),
                      name);
    answer.reply.is_error = true;
    return answer;
  }
  answer.reply = _guarded_answer(name, [&] {
    Json result = _handle_tool_call(name, arguments);
    // While a first index is built the note on the answer reads the loop's own state: the loop
    // finishes such an answer.
    if (!on_loop && services_.building_first_index()) {
      answer.unfinished = std::move(result);
      return transport::AgentToolResult{};
    }
    return _answer_of(name, std::move(result), index_note, on_loop);
  });
  return answer;
}

transport::AgentToolResult Agentport::_answer_of(const std::string& name, Json result,
                                                 const std::optional<std::string>& index_note, bool on_loop) {
  const bool noted = name != "status" && name != "config" && result.is_object();
  if (noted && on_loop && services_.building_first_index() && _status() == "indexing") {
    result["indexing_in_progress"] = true;
    result["index_note"] = fmt::format(
        "The index is still being built ({}% done): this answer covers only the files indexed so far.",
        _indexer() ? _indexer()->stats.progress() : 0);
  } else if (noted && !holds_files()) {
    result["index_note"] =
        "The index of this repository holds no files yet, so this answer is empty: build it with "
        "status(action=\"reindex\") or `halvet-mordane rebuild`, then ask again.";
  } else if (index_note && result.is_object()) {
    result["index_note"] = *index_note;
  }
  transport::AgentToolResult reply;
  reply.text = replyforms::answer_text(result);
  // A handler's refusal is still a failed call to the agent, whose client reads only the flag.
  reply.is_error = carries_error(result);
  record_outcome(name, std::nullopt);
  return reply;
}

transport::AgentToolResult Agentport::_guarded_answer(
    const std::string& name, const std::function<transport::AgentToolResult()>& body) {
  transport::AgentToolResult reply;
  try {
    return body();
  } catch (const std::invalid_argument& error) {
    // The agent's mistake, not the tool's: it never counts against the tool.
    agentport_log().warning("Tool %s validation error: %s", name, error.what());
    reply.text = compact_error(error.what(), name);
    reply.is_error = true;
  } catch (const std::exception& error) {
    if (utils::aio::is_cancellation(std::current_exception())) throw;
    // The error's own text may show paths or queries of the implementation; it stays in the log.
    agentport_log().exception("Tool %s unexpected error", name);
    reply.text = compact_error("An internal error occurred", name);
    reply.is_error = true;
    record_outcome(name, std::string_view(error.what()));
  }
  return reply;
}

void Agentport::record_outcome(const std::string& name, std::optional<std::string_view> error) {
  if (health == nullptr) return;
  try {
    error ? health->record_error(name, *error) : health->record_success(name);
  } catch (const std::exception&) {
    // The record is the index's: with the index failing, the call's own error is what matters.
    agentport_log().exception("Tool health of %s not recorded", name);
  }
}

Json Agentport::_handle_tool_call(const std::string& name, const Json& arguments) {
  utils::TimingCollector& collector = utils::get_timing_collector();
  const double start = utils::monotonic_seconds();
  try {
    Json result = _dispatch_tool(name, arguments);
    collector.record(name, (utils::monotonic_seconds() - start) * 1000.0);
    return result;
  } catch (const std::exception& error) {
    if (utils::aio::is_cancellation(std::current_exception())) throw;
    const double duration_ms = (utils::monotonic_seconds() - start) * 1000.0;
    collector.record_error(name);
    agentport_log().exception("Tool %s failed after %.2fms with args: %s", name, duration_ms,
                              utils::pyjson::dumps(arguments));
    throw;
  }
}

namespace {

// Without the daemon nothing embeds symbols in the background: the first semantic call embeds those
// that lack a vector (and later calls those that indexing added), when the built-in backend makes
// that a matter of moments. A failure leaves the search to answer from what is stored.
void embed_missing_for_search(engines::EmbeddingEngine& engine, storage::Repository& repository) {
  try {
    if (!engine.embeds_locally_fast()) return;
    if (repository.get_symbols_without_embedding(engine.backend_name(), 1).empty()) return;
    const std::int64_t embedded = engines::embed_missing_symbols(engine, repository);
    agentport_log().info("Embedded %d symbols for semantic search", embedded);
  } catch (const std::exception& error) {
    agentport_log().warning("Could not embed symbols for semantic search: %s", error.what());
  }
}

}  // namespace

Json Agentport::_dispatch_tool(const std::string& name, const Json& raw_arguments) {
  // The catalogue's fourteen tools are the server's; the exact name is matched, as the tool list spells it.
  if (!paramcatalog::PARAMCATALOG.contains(name)) throw std::invalid_argument("Unknown tool: " + name);
  // The one door for arguments: every call is checked against the schema the tool list publishes,
  // and its handler reads one record holding the published defaults, whoever called.
  const Json arguments = paramcatalog::prepare_arguments(name, raw_arguments);
  Json result = _dispatch_prepared(name, arguments);
  // Agents refuse or cut an answer past their context share, so none leaves larger than the budget,
  // whichever handler wrote it.
  const auto offset = arguments.find("offset");
  replyforms::fit_answer(
      result, offset != arguments.end() && offset->is_number_integer() ? offset->get<std::int64_t>() : 0,
      answer_budget > 0 ? answer_budget : configured_answer_budget(repo_root));
  return result;
}

Json Agentport::_dispatch_prepared(const std::string& name, const Json& arguments) {
  if (is_shared_tool(name)) return _dispatch_shared_tool(name, arguments);
  if (name == "status") return _dispatch_status(arguments);
  if (name == "explore") return _handle_explore(arguments);
  if (name == "remember") return _handle_remember(arguments);
  if (name == "wiki") return _handle_wiki(arguments);
  return _handle_config(arguments);
}

Json Agentport::_dispatch_shared_tool(std::string_view name, const Json& arguments) {
  if (name == "files") return actiondesk::handle_files(repository, arguments);
  const std::string action = action_of(arguments, actiondesk::fallback_action(name));
  actiondesk::ToolServices services;
  services.packwright = packwright.get();
  services.repo_root = repo_root;
  if (name == "search") {
    const auto query = arguments.find("query");
    if (action == "semantic" && query != arguments.end() && utils::pyjson::truthy(*query)) {
      _ensure_wiki_components();
      embed_missing_for_search(*_embedding_engine(), repository);
      services.query_embedding = _embedding_engine()->embed_single(query->get<std::string>());
    }
    services.embedding_engine = _embedding_engine();
    services.decision_client = _decision_client();
    return actiondesk::handle_search(repository, action, arguments, services);
  }
  if (name == "symbol") return actiondesk::handle_symbol(repository, action, arguments);
  if (name == "file") return actiondesk::handle_file_tool(repository, action, arguments);
  if (name == "architecture") return actiondesk::handle_architecture(repository, action, arguments);
  if (name == "git") return actiondesk::handle_git(repository, action, arguments, services);
  if (name == "quality") return actiondesk::handle_quality(repository, action, arguments);
  if (name == "context") return actiondesk::handle_context(repository, action, arguments, services);
  return actiondesk::handle_tests(repository, action, arguments, services);
}

Json Agentport::_dispatch_status(const Json& arguments) {
  const Json action = arguments.contains("action") ? arguments.at("action") : Json("check");
  if (action == "check") return _handle_index_status();
  if (action == "reindex") return _handle_force_reindex(arguments);
  if (action == "perf_stats") return _handle_get_tool_performance_stats();
  if (action == "report") {
    if (!repo_root) {
      Json result = Json::object();
      result["error"] = "repo_root not configured; cannot generate report";
      return result;
    }
    return workers::report_result(repository, *repo_root);
  }
  Json result = Json::object();
  result["error"] = "Unknown status action: " +
                    (action.is_string() ? action.get<std::string>() : utils::pyjson::repr(action));
  return result;
}

void Agentport::set_status(std::string status, std::string branch, std::int64_t progress) {
  services_.set_status(std::move(status), std::move(branch), progress);
}

Json Agentport::_handle_index_status() {
  workers::Indexer* indexer = _indexer();
  const storage::TableCounts stats = repository.get_stats();
  auto count_of = [&stats](std::string_view table) -> std::optional<std::int64_t> {
    for (const auto& [name, count] : stats) {
      if (name == table) return count;
    }
    return std::nullopt;
  };
  const std::optional<std::int64_t> files = count_of("files");
  const std::optional<std::int64_t> symbols = count_of("symbols");
  if (!files || !symbols) throw std::runtime_error("index statistics lack the files or symbols count");
  const std::int64_t errors = count_of("errors").value_or(0);
  // A pass that did not finish (its process was killed or died) left files without their edges and
  // references bound by half: never "ready" over that, until a pass has planned every file again.
  const bool unfinished = _status() == "ready" && repository.unfinished_index_pass().has_value();
  Json values = Json::object();
  values["status"] = unfinished ? std::string("indexing") : _status();
  // Writes that fail (a full disk) leave files the index no longer follows, however few errors the
  // index counts.
  const std::optional<workers::WriteFailure> write_failure =
      indexer ? indexer->failures.write_failure() : std::nullopt;
  std::string_view health = models::calculate_health_status(*files, errors);
  if (write_failure && health == models::HealthStatus::HEALTHY) health = models::HealthStatus::DEGRADED;
  values["health"] = std::string(health);
  values["branch"] = _branch();
  // While a pass runs, its own record knows how far it got.
  values["progress"] = unfinished                           ? std::int64_t{0}
                       : _status() == "indexing" && indexer ? std::int64_t{indexer->stats.progress()}
                                                            : _indexing_progress();
  values["files_indexed"] = *files;
  values["symbols_indexed"] = *symbols;
  values["errors_count"] = errors;
  values["last_index"] = nullptr;
  values["phase"] = nullptr;
  values["phase_detail"] = nullptr;
  if (indexer) {
    if (std::optional<Json> info = indexer->stats.get_last_index_info()) {
      values["last_index"] = build_record("LastIndexInfo", kLastIndexInfo, *info);
    }
    if (_status() == "indexing") {
      values["phase"] = indexer->stats.phase_description();
      const std::optional<std::string> detail = indexer->stats.phase_progress_detail();
      if (detail) values["phase_detail"] = *detail;
    }
  }
  const bool passed_here = indexer && indexer->stats.get_last_index_info();
  // An index no pass has filled serves nothing: "ready" and "healthy" would say otherwise.
  if (_status() == "ready" && *files == 0 && !passed_here) {
    values["status"] = "not_initialized";
    values["health"] = "unknown";
  }
  Json status = build_record("IndexStatusResponse", kIndexStatusResponse, values);
  if (const Json* edges = services_.edge_resolution()) status["edge_resolution"] = *edges;
  if (status["status"] == "not_initialized") {
    status["message"] =
        "Nothing is indexed yet. Run `halvet-mordane rebuild` in the repository, or call status with "
        "action \"reindex\".";
  } else if (write_failure) {
    status["message"] = "Index writes have been failing since " + write_failure->since + " (" +
                        write_failure->message + "): " + std::to_string(write_failure->files) +
                        " changed files are not in the index yet, and are stored as soon as writes succeed "
                        "again. Free disk space where the index lives.";
  } else if (unfinished) {
    status["message"] =
        "An index pass did not finish (its process ended during it): every file's edges and references "
        "are being made again, and answers may miss some until then.";
  } else if (const std::optional<std::string>& failure = services_.last_pass_error()) {
    status["message"] = "The last index pass failed (" + *failure +
                        "); the index holds what was stored before it failed. Call status with action "
                        "\"reindex\" to try again; the server log has the details.";
  } else if (services_.building_first_index() && _status() == "indexing") {
    status["message"] =
        "The index is being built for the first time; answers cover only the files indexed so far.";
  }
  // Recorded with the index by the pass that left them out, so that it is the last pass's whichever
  // process ran it (this server, a rebuild, the daemon's worker before a restart).
  status["files_skipped"] = actiondesk::files_skipped(repository);
  return status;
}

Json Agentport::_handle_remember(const Json& arguments) {
  Json request;
  try {
    request = build_record("RememberRequest", kRememberRequest, arguments);
  } catch (const ValidationError& error) {
    Json result = Json::object();
    result["error"] = std::string("Invalid request: ") + error.what();
    return result;
  }
  Json params = Json::object();
  params["key"] = request["key"];
  params["value"] = request["value"];
  params["category"] = request["category"];
  return actiondesk::handle_remember(repository, request["action"].get<std::string>(), params);
}

Json Agentport::_handle_explore(const Json& arguments) {
  Json request;
  try {
    request = build_record("ExploreRequest", kExploreRequest, arguments);
  } catch (const ValidationError& error) {
    Json result = Json::object();
    result["error"] = std::string("Invalid request: ") + error.what();
    return result;
  }
  // A question in plain words is also matched by meaning; the engine embeds it only when that runs.
  _ensure_wiki_components();
  actiondesk::ToolServices services;
  services.embedding_engine = _embedding_engine();
  return actiondesk::handle_explore(repository, request["query"].get<std::string>(),
                                    request["scope"].get<std::string>(), request["depth"].get<std::string>(),
                                    request["token_budget"].get<std::int64_t>(), services);
}

Json Agentport::_handle_get_tool_performance_stats() {
  Json tools = Json::array();
  for (const utils::ToolStatsSnapshot& stats : utils::get_timing_collector().get_all_stats()) {
    Json entry;
    utils::to_json(entry, stats);
    tools.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["tools"] = std::move(tools);
  return result;
}

}  // namespace halvet_mordane::agentport
