// One tool call from a terminal: options to arguments, one tools/call frame to the worker, the
// result printed as JSON.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/termquery.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::termquery {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace aio = utils::aio;

namespace {

// Seconds to wait for the worker's answer: tools that build reports may take long, but not forever.
constexpr double kCallTimeout = 600.0;

std::string param_name_of(const std::string& cli_name) {
  std::string name = cli_name.substr(2);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  if (auto mapped = paramcatalog::PARAM_NAME_MAPPINGS.find(name);
      mapped != paramcatalog::PARAM_NAME_MAPPINGS.end()) {
    return mapped->second;
  }
  return name;
}

paramcatalog::ValueKind kind_of(const std::string& tool, const std::string& name) {
  for (const auto& row : paramcatalog::get_cli_params(tool)) {
    if (param_name_of(row.cli_name) == name) return row.type;
  }
  return paramcatalog::ValueKind::text;
}

Json convert(const std::string& name, const std::string& text, paramcatalog::ValueKind kind) {
  const std::string refusal =
      "--" + paramcatalog::snake_to_kebab(name) + ": invalid value " + utils::pyjson::repr(text);
  std::size_t used = 0;
  switch (kind) {
    case paramcatalog::ValueKind::integer:
      try {
        const long long value = std::stoll(text, &used);
        if (used == text.size()) return value;
      } catch (const std::logic_error&) {
      }
      break;
    case paramcatalog::ValueKind::real:
      try {
        const double value = std::stod(text, &used);
        if (used == text.size() && std::isfinite(value)) return value;
      } catch (const std::logic_error&) {
      }
      break;
    case paramcatalog::ValueKind::boolean:
      if (text == "true" || text == "1" || text == "yes") return true;
      if (text == "false" || text == "0" || text == "no") return false;
      break;
    case paramcatalog::ValueKind::text:
      return text;
  }
  throw std::invalid_argument(refusal);
}

// One frame with id 1 from the worker, skipping keepalive traffic (pings are answered).
asio::awaitable<Json> call_tool(std::string endpoint, Json request) {
  auto worker = std::make_shared<transport::SocketTransport>(endpoint);
  std::optional<Json> reply;
  std::exception_ptr failure;
  try {
    auto streams = co_await worker->connect(5.0);
    co_await transport::write_message(streams.second, request);
    while (!reply) {
      const std::optional<Json> message = co_await transport::read_message(streams.first, kCallTimeout);
      if (!message) throw transport::ProtocolError("the worker closed the connection before answering");
      if (transport::is_ping_message(*message)) {
        Json pong = transport::create_pong_message(transport::get_ping_id(*message).value_or(Json("unknown")),
                                                   transport::get_ping_timestamp(*message));
        co_await transport::write_message(streams.second, std::move(pong));
        continue;
      }
      if (message->is_object() && message->value("id", Json()) == request["id"]) reply = *message;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await daemon::_safe_close_transport(worker);
  if (failure) std::rethrow_exception(failure);
  co_return *reply;
}

asio::awaitable<Json> query_worker(fs::path repo_root, Json request, daemon::ShimSettings settings) {
  const daemon::WorkerBootstrap bootstrap = co_await daemon::bootstrap_worker(repo_root, settings);
  if (!bootstrap.endpoint) throw std::runtime_error(bootstrap.failure);
  co_return co_await call_tool(*bootstrap.endpoint, std::move(request));
}

}  // namespace

CLI::App* add_query_command(CLI::App& app, QueryRequest& request) {
  CLI::App* query = app.add_subcommand("query", "Call one tool and print its JSON result");
  query->require_subcommand(1);
  query->add_option("--repo", request.repo, "Repository (default: the git root above the current directory)");
  for (const std::string& tool : paramcatalog::ALL_TOOLS) {
    CLI::App* command = query->add_subcommand(tool, "The " + tool + " tool");
    command->add_flag("--schema", request.schema, "Print the tool's input schema and exit");
    command->add_flag("--pretty", request.pretty, "Indent the JSON output");
    for (const auto& row : paramcatalog::get_cli_params(tool)) {
      const std::string name = param_name_of(row.cli_name);
      CLI::Option* option = nullptr;
      if (row.type == paramcatalog::ValueKind::boolean) {
        // "--flag" alone means true; "--flag=false" says it explicitly.
        option = command->add_flag_function(
            row.cli_name,
            [&request, name](std::int64_t count) { request.options[name] = count > 0 ? "true" : "false"; },
            row.help_text);
      } else {
        option = command->add_option_function<std::string>(
            row.cli_name, [&request, name](const std::string& text) { request.options[name] = text; },
            row.help_text);
      }
      // Required parameters are checked by the worker, so that --schema works without them.
      (void)option;
    }
    command->callback([&request, tool] { request.tool = tool; });
  }
  return query;
}

Json build_arguments(const std::string& tool, const std::map<std::string, std::string>& options) {
  const std::set<std::string> arrays = paramcatalog::get_array_params();
  // Arguments in the catalogue's order, as the agent's schema lists them.
  std::vector<std::string> order;
  for (const auto& row : paramcatalog::get_cli_params(tool)) order.push_back(param_name_of(row.cli_name));
  for (const auto& [name, text] : options) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  Json arguments = Json::object();
  for (const std::string& name : order) {
    const auto given = options.find(name);
    if (given == options.end()) continue;
    const std::string& text = given->second;
    if (arrays.contains(name)) {
      Json items = Json::array();
      std::size_t begin = 0;
      while (begin <= text.size()) {
        std::size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        const std::string item = utils::text::strip(std::string_view(text).substr(begin, end - begin));
        if (!item.empty()) items.push_back(item);
        begin = end + 1;
      }
      arguments[name] = std::move(items);
    } else {
      arguments[name] = convert(name, text, kind_of(tool, name));
    }
  }
  return arguments;
}

Json tool_payload(const Json& result) {
  if (result.is_object() && result.contains("content") && result["content"].is_array() &&
      result["content"].size() == 1 && result["content"][0].value("type", "") == "text") {
    const std::string text = result["content"][0].value("text", "");
    try {
      return utils::pyjson::loads(text);
    } catch (const std::exception&) {
      return text;
    }
  }
  return result;
}

int run_query(const QueryRequest& request, daemon::ShimSettings settings) {
  if (request.schema) {
    utils::pyjson::DumpOptions indented;
    indented.indent = 2;
    std::cout << utils::pyjson::dumps(paramcatalog::get_mcp_schema(request.tool), indented) << "\n";
    return 0;
  }
  try {
    Json arguments = build_arguments(request.tool, request.options);
    const fs::path root = request.repo ? fs::path(*request.repo) : daemon::find_repo_root(fs::current_path());
    Json call = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", Json{{"name", request.tool}, {"arguments", std::move(arguments)}}}};
    aio::Loop loop;
    const Json reply = loop.run_until_complete(query_worker(root, std::move(call), std::move(settings)));
    if (reply.contains("error")) {
      std::cerr << "Error: " << reply["error"].value("message", utils::pyjson::dumps(reply["error"])) << "\n";
      return 1;
    }
    const Json result = reply.value("result", Json());
    const Json payload = tool_payload(result);
    utils::pyjson::DumpOptions options;
    if (request.pretty) options.indent = 2;
    options.ensure_ascii = false;
    std::cout << utils::pyjson::dumps(payload, options) << "\n";
    const bool failed = (result.is_object() && result.value("isError", false)) ||
                        (payload.is_object() && payload.contains("error") && !payload["error"].is_null());
    return failed ? 1 : 0;
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace halvet_mordane::termquery
