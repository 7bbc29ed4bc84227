#pragma once

// The agent-protocol (MCP) server: JSON-RPC 2.0 requests for initialisation, ping, the tool list
// and tool calls, answered through two handlers that the serving program registers. The core,
// `handle_message`, knows nothing of transports, so that the standalone server can serve it on
// standard input and output (`serve_stdio`) and the daemon's worker over its own frames.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvet_mordane::transport {

// One entry of the tool list. `input_schema` must be a JSON object of type "object". The JSON
// members are shared, never changed: a tool list is rebuilt, not edited.
struct AgentTool {
  std::string name;
  std::string description;
  std::shared_ptr<const nlohmann::ordered_json> input_schema;  // none: no schema, refused like a bad one
  std::shared_ptr<const nlohmann::ordered_json> annotations;   // none: the record carries none
};

// What a tool call answers: the text of its one content item and whether it reports a failure.
struct AgentToolResult {
  std::string text;
  bool is_error = false;
};

using ListToolsHandler = std::function<asio::awaitable<std::vector<AgentTool>>()>;
// Called with the tool name and the arguments object ({} when the request has none).
using CallToolHandler =
    std::function<asio::awaitable<AgentToolResult>(std::string name, nlohmann::ordered_json arguments)>;

// Protocol versions the server speaks, newest first; the first is offered to a client that asks
// for any other.
extern const std::vector<std::string> kSupportedProtocolVersions;

// A line of the stdio transport longer than this (terminator excluded) is refused unread.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Deeper documents are refused before parsing: handlers and log writers walk arguments
// recursively, and a line of nothing but "[" must not exhaust their stack.
inline constexpr int kMaxNestingDepth = 512;

// One line of an agent's input as both front ends read it (this server on standard input, and the
// shim that carries lines to a worker), so that the same line gets the same answer from either.
struct AgentLine {
  enum class Kind { blank, message, refused } kind;
  // The decoded message; for a refused line, the error response that answers it; null for a blank
  // line. Never none.
  std::shared_ptr<nlohmann::ordered_json> value;
};

// Decodes one line, its terminator removed. A line that is not UTF-8, is nested deeper than
// kMaxNestingDepth or is not strict JSON is refused as a parse error; a request whose id is an
// integer beyond 64 bits, which no value here holds exactly and so cannot be echoed, as an invalid
// request. Both with id null. A line of blanks is no message.
AgentLine decode_agent_line(std::string_view line);

// The error response that refuses `message` before any method runs: a batch, a value that is not
// an object, an id that is neither a string nor a finite number, a request with a wrong "jsonrpc",
// "method" or "params". Nullopt for a well-formed request, a notification and a client's response.
std::optional<nlohmann::ordered_json> refuse_malformed(const nlohmann::ordered_json& message);

// The error response to a line longer than `limit` bytes (terminator excluded), refused unread.
nlohmann::ordered_json refuse_long_line(std::size_t limit);

struct StdioOptions {
  std::size_t max_line_bytes = kMaxLineBytes;
};

class AgentRpcServer {
 public:
  AgentRpcServer(std::string name, std::string version);

  const std::string& name() const noexcept { return name_; }
  const std::string& version() const noexcept { return version_; }

  // Each replaces an earlier handler. A request arriving with no handler registered is answered
  // with an internal error.
  void on_list_tools(ListToolsHandler handler);
  void on_call_tool(CallToolHandler handler);

  // Answers one decoded JSON-RPC message: the response object for a request, nullopt for a
  // notification or a client's response. Never raises for bad input or a failing handler (those
  // become error responses); only the cancellation of the calling coroutine passes through.
  asio::awaitable<std::optional<nlohmann::ordered_json>> handle_message(nlohmann::ordered_json message);

  // Answers one line of text as `handle_message` does, replying with a parse error (id null) to
  // text that is not UTF-8 or not JSON.
  asio::awaitable<std::optional<nlohmann::ordered_json>> handle_line(std::string line);

  // Serves newline-delimited JSON-RPC on the two descriptors until the input ends or the output
  // is closed by its reader; requests are answered concurrently, and those still running when
  // the input ends are awaited and answered. The descriptors are duplicated, not taken over.
  // Nothing but responses is ever written to `write_fd`; SIGPIPE is ignored process-wide.
  asio::awaitable<void> serve_stdio(int read_fd, int write_fd, StdioOptions options = {});

 private:
  nlohmann::ordered_json initialize_result(const nlohmann::ordered_json& params) const;
  asio::awaitable<nlohmann::ordered_json> list_tools_result();
  asio::awaitable<nlohmann::ordered_json> call_tool_result(nlohmann::ordered_json params);
  asio::awaitable<nlohmann::ordered_json> dispatch(std::string method, nlohmann::ordered_json params);

  std::string name_;
  std::string version_;
  ListToolsHandler list_tools_;
  CallToolHandler call_tool_;
};

// The compact, strict JSON text of one message (no NaN or Infinity, ASCII only); raises
// std::invalid_argument for a value that JSON cannot represent.
std::string encode_message(const nlohmann::ordered_json& message);
// The text of a response as `encode_message` makes it, or, when the response cannot be encoded,
// of an internal-error response with the same id; never raises.
std::string encode_response(const nlohmann::ordered_json& response);

}  // namespace halvet_mordane::transport
