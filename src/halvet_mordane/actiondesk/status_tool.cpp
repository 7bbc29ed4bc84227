// The status tool. "check" and "perf_stats" are answered from the index and the process; "reindex" and
// "report" need what only the serving process holds (its indexer, its checkout, its background tasks),
// so for them the entry returns a marker that the process acts on before it answers the agent.

#include <nlohmann/json.hpp>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/actiondesk/named_params.h"

namespace halvet_mordane::actiondesk {

namespace {

// A caller in the middle of an index pass passes its live state, so that "check" never reports a
// ready index while files are still being parsed.
Json index_check(storage::Repository& repository, const std::optional<IndexingState>& live) {
  if (!live) return handle_index_status(repository);
  std::optional<Json> last_index;
  if (live->last_index) last_index = *live->last_index;
  return handle_index_status(repository, live->status, live->branch, live->progress, std::move(last_index),
                             live->phase, live->phase_detail);
}

// The paths and the flag go to the reindexing caller as given: it alone knows which paths it can
// index, and it checks them.
Json reindex_marker(const Json& params) {
  const NamedParams named(params);
  Json marker = Json::object();
  marker["_requires_reindex"] = true;
  marker["paths"] = named.passed_on("paths", nullptr);
  marker["clear_existing"] = named.passed_on("clear_existing", false);
  return marker;
}

Json report_marker() {
  Json marker = Json::object();
  marker["_requires_report"] = true;
  return marker;
}

}  // namespace

Json handle_status(storage::Repository& repository, std::string_view action) {
  return handle_status(repository, action, Json::object());
}

Json handle_status(storage::Repository& repository, std::string_view action, const Json& params,
                   const std::optional<IndexingState>& live) {
  if (action == "check") {
    Json result = index_check(repository, live);
    _add_next_steps(result, "status", action);
    return result;
  }
  if (action == "reindex") return reindex_marker(params);
  if (action == "perf_stats") {
    Json result = handle_get_tool_performance_stats();
    _add_next_steps(result, "status", action);
    return result;
  }
  if (action == "report") return report_marker();
  Json error = Json::object();
  error["error"] =
      "Unknown action: " + std::string(action) + ". Must be one of: check, reindex, perf_stats, report";
  return error;
}

}  // namespace halvet_mordane::actiondesk
