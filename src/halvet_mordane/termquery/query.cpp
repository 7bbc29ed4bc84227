// One tool call from a terminal: options to arguments, one tools/call frame to the worker, the
// result printed as JSON.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/blurbtable.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/termquery.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/errors.h"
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

// The sub-command's one-line summary in the tool list; its own help shows the whole description.
std::string tool_summary(const std::string& tool) {
  const blurbtable::ToolDescription* description = blurbtable::BLURBTABLE.find(tool);
  return description ? description->short_() : tool;
}

// A tool's help opens with the description an agent reads in its tool list, not with one line.
class ToolHelp : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    const std::string full = blurbtable::get_full_description(app->get_name());
    if (full.empty()) return CLI::Formatter::make_description(app);
    return full + "\n\n";
  }
  // Only the value's label beside the name: a boolean's pairing with its "--no-" form is said in
  // their help texts, not as the parser's "Excludes:" notes.
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_type_size() == 0 || option->get_type_name().empty()) return "";
    return " " + get_label(option->get_type_name());
  }
};

// How the option's value is written, for its help: a list is given as comma-separated items, and a
// choice names its allowed values.
std::string value_label(const paramcatalog::Param& param) {
  if (param.type == "array") return "LIST";
  if (param.type == "integer") return "INTEGER";
  if (param.type == "number") return "NUMBER";
  if (param.enum_ && !param.enum_->empty()) {
    std::string label = "TEXT:{";
    for (std::size_t i = 0; i < param.enum_->size(); ++i) label += (i ? "," : "") + (*param.enum_)[i];
    return label + "}";
  }
  return "TEXT";
}

std::string boolean_text(bool value) {
  return value ? "true" : "false";
}

// One option per parameter, and for each boolean a "--no-" twin: a flag that is on by default can
// only be turned off by one, and "--flag=false" is not something a user guesses.
void add_tool_options(CLI::App& command, const std::string& tool, QueryRequest& request) {
  const std::vector<paramcatalog::CliParam> rows = paramcatalog::get_cli_params(tool);
  const std::vector<paramcatalog::Param>& params = paramcatalog::PARAMCATALOG.at(tool).params;
  for (std::size_t i = 0; i < rows.size() && i < params.size(); ++i) {
    const paramcatalog::CliParam& row = rows[i];
    const paramcatalog::Param& param = params[i];
    const std::string name = param_name_of(row.cli_name);
    // Required parameters are checked by the worker, so that --schema works without them.
    const std::string required = row.required ? " (required)" : "";
    if (row.type != paramcatalog::ValueKind::boolean) {
      command
          .add_option_function<std::string>(
              row.cli_name, [&request, name](const std::string& text) { request.options[name] = text; },
              row.help_text + required)
          ->type_name(value_label(param));
      continue;
    }
    // The catalogue leaves a boolean's default for the command line to state, which knows its "--no-".
    const bool* fallback = param.default_ ? std::get_if<bool>(&*param.default_) : nullptr;
    const bool on_by_default = fallback != nullptr && *fallback;
    std::string help = row.help_text;
    if (fallback != nullptr) help += " (default: " + boolean_text(*fallback) + ")";
    // "--flag" alone means true; "--flag=false" says it explicitly.
    CLI::Option* flag = command.add_flag_function(
        row.cli_name,
        [&request, name](std::int64_t count) { request.options[name] = boolean_text(count > 0); },
        help + required);
    const std::string negated = "--no-" + row.cli_name.substr(2);
    const std::string negated_help =
        on_by_default ? "Turn " + row.cli_name + " off" : "Send " + row.cli_name + " as false";
    // Both at once is a usage error: the parser runs option callbacks in their declared order, not
    // in the order given, so neither could be said to win.
    command
        .add_flag_function(
            negated, [&request, name](std::int64_t) { request.options[name] = "false"; }, negated_help)
        ->excludes(flag);
  }
}

std::string tool_list() {
  std::string names;
  for (const std::string& tool : paramcatalog::ALL_TOOLS) names += (names.empty() ? "" : ", ") + tool;
  return names;
}

// After "query" is parsed: exactly one known tool, and nothing before it that "query" does not take.
void check_tool_chosen(const CLI::App& query) {
  const std::vector<std::string> extras = query.remaining();
  if (query.get_subcommands().empty()) {
    const auto named = std::find_if(extras.begin(), extras.end(),
                                    [](const std::string& arg) { return !arg.starts_with("-"); });
    if (named == extras.end()) throw CLI::ValidationError("Name the tool to call; the tools: " + tool_list());
    throw CLI::ValidationError("Unknown tool: " + *named + "; the tools: " + tool_list());
  }
  if (!extras.empty()) throw CLI::ExtrasError(extras);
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

// The start-up's own log lines, on standard error as the user's messages: a warning as it comes,
// an error kept as the reason for the one "Error:" line that ends a failed call.
class StartMessages : public journalkit::Handler {
 public:
  StartMessages() : journalkit::Handler(journalkit::Level::warning) {}
  // The last error logged, or `fallback` when there was none.
  std::string reason(const std::string& fallback) const {
    std::lock_guard guard(lock_);
    return last_error_.empty() ? fallback : last_error_;
  }

 protected:
  void emit(const journalkit::Record& record) override {
    if (record.level >= journalkit::Level::error) {
      std::lock_guard guard(lock_);
      last_error_ = record.message;
    } else {
      std::cerr << "Warning: " << record.message << "\n";
    }
  }

 private:
  mutable std::mutex lock_;  // guards last_error_
  std::string last_error_;
};

// Attaches a handler to the root logger for as long as the object lives.
class AttachedHandler {
 public:
  explicit AttachedHandler(std::shared_ptr<journalkit::Handler> handler) : handler_(std::move(handler)) {
    journalkit::root_logger().add_handler(handler_);
  }
  ~AttachedHandler() { journalkit::root_logger().remove_handler(handler_); }
  AttachedHandler(const AttachedHandler&) = delete;
  AttachedHandler& operator=(const AttachedHandler&) = delete;

 private:
  std::shared_ptr<journalkit::Handler> handler_;
};

asio::awaitable<Json> query_worker(fs::path repo_root, Json request, daemon::ShimSettings settings,
                                   const StartMessages& messages) {
  const daemon::WorkerBootstrap bootstrap = co_await daemon::bootstrap_worker(repo_root, settings);
  if (!bootstrap.endpoint) {
    // A cause found out (a file in the way, the daemon's refusal of the path) is the whole story; else
    // the start-up's last error says most, and a daemon that never came up has its log to read.
    if (bootstrap.final) throw std::runtime_error(bootstrap.failure);
    std::string reason = messages.reason(bootstrap.failure);
    if (bootstrap.failure.starts_with("Failed to start daemon")) {
      reason += "; its log is in " + journalkit::get_log_dir().string();
    }
    throw std::runtime_error(reason);
  }
  co_return co_await call_tool(*bootstrap.endpoint, std::move(request));
}

}  // namespace

CLI::App* add_query_command(CLI::App& app, QueryRequest& request) {
  CLI::App* query = app.add_subcommand("query", "Call one tool and print its JSON result");
  // Checked by the callback below, which names an unknown tool instead of asking for "a subcommand".
  query->require_subcommand(0, 1);
  const std::string repo_help = "Repository (default: the git root above the current directory)";
  query->add_option("--repo", request.repo, repo_help);
  auto help = std::make_shared<ToolHelp>();
  for (const std::string& tool : paramcatalog::ALL_TOOLS) {
    CLI::App* command = query->add_subcommand(tool, tool_summary(tool));
    command->formatter(help);
    // Before the tool or after it: "query status --repo X" is how one reads a command back.
    command->add_option("--repo", request.repo, repo_help);
    command->add_flag("--schema", request.schema, "Print the tool's input schema and exit");
    command->add_flag("--pretty", request.pretty, "Indent the JSON output");
    add_tool_options(*command, tool, request);
    command->callback([&request, tool] { request.tool = tool; });
  }
  // Set after the tools are added, so that each tool still refuses options it does not have: what
  // reaches "query" itself is an unknown tool name and whatever followed it.
  query->allow_extras();
  query->callback([query] { check_tool_chosen(*query); });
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
    auto messages = std::make_shared<StartMessages>();
    const AttachedHandler attached(messages);
    aio::Loop loop;
    const Json reply =
        loop.run_until_complete(query_worker(root, std::move(call), std::move(settings), *messages));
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
    std::cerr << "Error: " << utils::plain_error_text(error) << "\n";
    return 1;
  }
}

}  // namespace halvet_mordane::termquery
