#pragma once

// `halvet-mordane query TOOL ...`: one tool call from a terminal. Each tool is a sub-command whose
// options come from the parameter catalogue's command-line rows; the call goes to the repository's
// worker as the shim's would, starting the daemon and the worker when needed.

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "halvet_mordane/daemon/shim.h"

namespace CLI {
class App;
}

namespace halvet_mordane::termquery {

// What the command line asked for.
struct QueryRequest {
  std::string tool;
  // Option texts by parameter name, as given.
  std::map<std::string, std::string> options;
  bool schema = false;
  bool pretty = false;
  std::optional<std::string> repo;
};

// Adds the "query" command with one sub-command per tool; the parse fills `request`. Returns the
// "query" command.
CLI::App* add_query_command(CLI::App& app, QueryRequest& request);

// The tool's arguments from option texts: integers, real numbers and booleans converted, array
// parameters split at commas. std::invalid_argument names an option whose text does not convert.
nlohmann::ordered_json build_arguments(const std::string& tool,
                                       const std::map<std::string, std::string>& options);

// The tool's result as JSON: the text of its one text item parsed, else the result as sent.
nlohmann::ordered_json tool_payload(const nlohmann::ordered_json& result);

// Runs the request and prints the result (or the schema) on standard output. 0 on success, 1 when
// the call failed or the tool reported an error.
int run_query(const QueryRequest& request, daemon::ShimSettings settings = {});

}  // namespace halvet_mordane::termquery
