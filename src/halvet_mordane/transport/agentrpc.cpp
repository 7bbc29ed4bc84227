/*
 * Serves JSON-RPC tool calls to an agent, one message per line, over a pair of file descriptors or
 * line by line through `handle_line`. A line is decoded strictly, checked as a request, dispatched
 * to built-in answers or to the registered handlers, and turned into at most one response. Over
 * descriptors a single loop reads lines and starts one task per request, so answers can leave in
 * another order than the requests came and are matched by id. Those tasks share a session holding
 * both streams, a write lock and the flag that the output has closed. Handlers must be registered
 * before the requests that need them arrive.
 */
#include "halvet_mordane/transport/agentrpc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cmath>
#include <csignal>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::transport {

using Json = nlohmann::ordered_json;
namespace aio = utils::aio;

// The first entry is also the fallback that `initialize_result` offers, so the order matters and
// the list must not become empty.
const std::vector<std::string> kSupportedProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                             "2024-11-05"};

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.transport.agentrpc");
  return log;
}

// Error codes reserved by JSON-RPC 2.0. The parse error also covers lines refused before parsing:
// too long, not UTF-8 or nested too deeply.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// A request that is answered with a JSON-RPC error object rather than a result.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

Json error_response(const Json& id, int code, const std::string& message) {
  Json error = {{"code", code}, {"message", message}};
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

Json result_response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Null, booleans, arrays and objects are refused. A float must be finite because the id is echoed
// in the response, and JSON cannot write infinity or NaN.
bool is_valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer() ||
         (id.is_number_float() && std::isfinite(id.get<double>()));
}

// The reason an id is refused, for the id of a message that has one.
std::string id_fault(const Json& id) {
  // Called only for an id that `is_valid_id` refused, so a float that gets here is a non-finite
  // one.
  if (id.is_number_float()) return "Invalid Request: \"id\" must be a finite number";
  return "Invalid Request: \"id\" must be a string or a number";
}

// Nesting depth of JSON text, brackets inside strings not counted; stops counting past `limit`.
int nesting_depth(std::string_view text, int limit) {
  // The result is at most limit + 1: with a limit of 2, "[[[[" gives 3. Unbalanced closing
  // brackets only lower `depth`; refusing them is left to the parser.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that the quote in \" does not end the string and expose
      // brackets after it to the count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Builds the value as the library's own parser does and notes what that value cannot show: whether
// the top-level "id" was written as an integer too large for 64 bits, which arrives as a float.
class RequestReader {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  // The false turns the library's exceptions off: bad input makes the parse return false instead
  // of throwing, which is what `decode_agent_line` tests.
  explicit RequestReader(Json& result) : dom_(result, false) {}

  bool big_integer_id() const noexcept { return big_integer_id_; }

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    // The lexer hands over an integer that fits no 64-bit type as a float, but its text still has
    // no point or exponent: 18446744073709551617 is caught, 1.0 and 1e3 are not. Kept as a double,
    // that id would be echoed rounded and the client could not match the answer.
    if (depth_ == 1 && at_id_ && text.find_first_of(".eE") == std::string::npos) big_integer_id_ = true;
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) {
    // Arrays raise the depth as well, so numbers inside "id": [...] sit at depth 2 and are not
    // mistaken for the id itself.
    ++depth_;
    return dom_.start_object(size);
  }
  bool key(std::string& name) {
    // Recomputed at every key, so an "id" inside "params" (depth 2) clears the mark rather than
    // setting it.
    at_id_ = depth_ == 1 && name == "id";
    return dom_.key(name);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    ++depth_;
    return dom_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  Dom dom_;
  int depth_ = 0;
  bool at_id_ = false;
  bool big_integer_id_ = false;
};

Json tool_record(AgentTool tool) {
  // Checked before the name is moved out, since the message needs it. The exception leaves
  // `list_tools_result`, so one tool with a bad schema makes the whole tools/list request fail
  // with an internal error.
  if (!tool.input_schema || !tool.input_schema->is_object() ||
      tool.input_schema->value("type", Json()) != "object")
    throw std::invalid_argument("the input schema of tool '" + tool.name +
                                "' is not a JSON object of type \"object\"");
  Json record = {{"name", std::move(tool.name)},
                 {"description", std::move(tool.description)},
                 {"inputSchema", *tool.input_schema}};
  if (tool.annotations) record["annotations"] = *tool.annotations;
  return record;
}

// Must be called while an exception is being handled: the bare rethrow has nothing to throw
// otherwise, and the process would terminate.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string encode_message(const Json& message) {
  utils::pyjson::DumpOptions options;
  options.item_separator = ",";
  options.key_separator = ":";
  // NaN and infinity make the encoding fail instead of producing text that is not JSON;
  // `encode_response` then turns that failure into an error response.
  options.allow_nan = false;
  return utils::pyjson::dumps(message, options);
}

std::string encode_response(const Json& response) {
  try {
    return encode_message(response);
  } catch (const std::exception& e) {
    logger().error("Cannot encode a response: %s", e.what());
    // The substitute keeps nothing of the failed response but its id, and that only if valid, so a
    // non-finite id cannot make the second encoding fail as the first did. Without a usable id the
    // client gets null.
    const Json id = response.is_object() ? response.value("id", Json()) : Json();
    return encode_message(
        error_response(is_valid_id(id) ? id : Json(), kInternalError,
                       std::string("Internal error: the response cannot be encoded as JSON: ") + e.what()));
  }
}

// For a refused line, `value` holds the finished error response with a null id; for a message, the
// parsed JSON. A blank line carries a null value, so the pointer is set in all cases.
AgentLine decode_agent_line(std::string_view line) {
  const auto refused = [](int code, const std::string& message) {
    return AgentLine{AgentLine::Kind::refused,
                     std::make_shared<Json>(error_response(nullptr, code, message))};
  };
  if (is_blank(line)) return AgentLine{AgentLine::Kind::blank, std::make_shared<Json>()};
  if (!utils::text::is_valid_utf8(line))
    return refused(kParseError, "Parse error: the message is not valid UTF-8");
  // Measured on the raw text, before any nested value is built from it.
  if (nesting_depth(line, kMaxNestingDepth) > kMaxNestingDepth)
    return refused(kParseError, "Parse error: the message is nested too deeply");
  Json message;
  RequestReader reader(message);
  // Strict JSON: NaN and Infinity are no JSON, and an answer must never carry them back.
  if (!Json::sax_parse(line, &reader) || message.is_discarded())
    return refused(kParseError, "Parse error: the message is not valid JSON");
  if (reader.big_integer_id())
    return refused(kInvalidRequest, "Invalid Request: \"id\" is an integer beyond 64 bits");
  return AgentLine{AgentLine::Kind::message, std::make_shared<Json>(std::move(message))};
}

// An empty result means "not refused", which covers valid requests, notifications and a client's
// own responses; `handle_message` tells them apart. Until the id has passed its check, refusals
// carry a null id; after that they echo it.
std::optional<Json> refuse_malformed(const Json& message) {
  if (message.is_array())
    return error_response(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
  if (!message.is_object())
    return error_response(nullptr, kInvalidRequest, "Invalid Request: not a JSON object");
  const auto id = message.find("id");
  // Notifications (initialized, cancelled, progress, ...) need no reply.
  if (id == message.end()) return std::nullopt;
  // An explicit "id": null ends here as an error; only a message with no "id" key at all counts as
  // a notification.
  if (!is_valid_id(*id)) return error_response(nullptr, kInvalidRequest, id_fault(*id));
  const auto method = message.find("method");
  if (method == message.end()) {
    // A response of the client; this server sends no requests, so there is nothing to match it to.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return error_response(*id, kInvalidRequest, "Invalid Request: \"method\" is missing");
  }
  // A missing "jsonrpc" compares as null and is refused too. Notifications have already returned,
  // so their version is not looked at.
  if (message.value("jsonrpc", Json()) != "2.0")
    return error_response(*id, kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  if (!method->is_string())
    return error_response(*id, kInvalidRequest, "Invalid Request: \"method\" must be text");
  const auto params = message.find("params");
  // Null passes here and becomes an empty object in `handle_message`. Positional parameters, an
  // array, are refused because the methods look parameters up by name.
  if (params != message.end() && !params->is_null() && !params->is_object())
    return error_response(*id, kInvalidParams, "Invalid params: \"params\" must be an object");
  return std::nullopt;
}

// The id is null because a line this long is dropped without being parsed.
Json refuse_long_line(std::size_t limit) {
  return error_response(nullptr, kParseError,
                        "Parse error: a message is longer than " + std::to_string(limit) + " bytes");
}

AgentRpcServer::AgentRpcServer(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

void AgentRpcServer::on_list_tools(ListToolsHandler handler) {
  list_tools_ = std::move(handler);
}

void AgentRpcServer::on_call_tool(CallToolHandler handler) {
  call_tool_ = std::move(handler);
}

Json AgentRpcServer::initialize_result(const Json& params) const {
  // `params` must be an object, as `value` throws on other types; `handle_message` ensures it.
  const Json requested = params.value("protocolVersion", Json());
  // A client asking for "2024-11-05" gets that version back; one asking for an unlisted version,
  // or sending none or a non-string, is offered "2025-11-25" and may decide for itself.
  std::string version = kSupportedProtocolVersions.front();
  if (requested.is_string() && std::ranges::find(kSupportedProtocolVersions, requested.get<std::string>()) !=
                                   kSupportedProtocolVersions.end())
    version = requested.get<std::string>();
  Json tools = {{"listChanged", false}};
  Json capabilities = {{"tools", std::move(tools)}};
  Json server_info = {{"name", name_}, {"version", version_}};
  return Json{
      {"protocolVersion", version}, {"capabilities", std::move(capabilities)}, {"serverInfo", server_info}};
}

asio::awaitable<Json> AgentRpcServer::list_tools_result() {
  // A plain exception rather than an `RpcError`, so the client sees an internal error: the gap is
  // on the server's side, not in the request.
  if (!list_tools_) throw std::logic_error("no tool-list handler is registered");
  std::vector<AgentTool> tools = co_await list_tools_();
  Json records = Json::array();
  for (AgentTool& tool : tools) records.push_back(tool_record(std::move(tool)));
  co_return Json{{"tools", std::move(records)}};
}

asio::awaitable<Json> AgentRpcServer::call_tool_result(Json params) {
  // The iterator points into `params`, which is taken by value so that it lives in the coroutine's
  // frame until the handler has been called.
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    throw RpcError(kInvalidParams, "Invalid params: tools/call needs a text \"name\"");
  Json arguments = params.value("arguments", Json());
  // Absent and null arguments both reach the handler as an empty object.
  if (arguments.is_null()) arguments = Json::object();
  if (!arguments.is_object())
    throw RpcError(kInvalidParams, "Invalid params: \"arguments\" must be an object");
  if (!call_tool_) throw std::logic_error("no tool-call handler is registered");
  AgentToolResult result = co_await call_tool_(name->get<std::string>(), std::move(arguments));
  Json item = {{"type", "text"}, {"text", std::move(result.text)}};
  Json content = Json::array();
  content.push_back(std::move(item));
  // A tool that reports failure still yields a result, with "isError" true; a JSON-RPC error is
  // sent only when an exception escapes.
  co_return Json{{"content", std::move(content)}, {"isError", result.is_error}};
}

asio::awaitable<Json> AgentRpcServer::dispatch(std::string method, Json params) {
  if (method == "initialize") co_return initialize_result(params);
  if (method == "ping") co_return Json::object();
  if (method == "tools/list") co_return co_await list_tools_result();
  if (method == "tools/call") co_return co_await call_tool_result(std::move(params));
  throw RpcError(kMethodNotFound, "Method not found: " + method);
}

asio::awaitable<std::optional<Json>> AgentRpcServer::handle_message(Json message) {
  // Everything below relies on this check: the message is an object, and if it has both an id and
  // a method, the id is valid, the method is a string and the parameters are an object, null or
  // absent.
  if (std::optional<Json> refusal = refuse_malformed(message)) co_return refusal;
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (id == message.end() || method == message.end()) {
    if (method != message.end() && method->is_string())
      logger().debug("Notification %s", method->get<std::string>());
    co_return std::nullopt;
  }
  // `value` returns a copy, so moving `params` into the dispatch leaves `message`, and the `id`
  // iterator used afterwards, intact.
  Json params = message.value("params", Json());
  if (params.is_null()) params = Json::object();

  const std::string method_name = method->get<std::string>();
  std::optional<Json> response;
  try {
    Json result = co_await dispatch(method_name, std::move(params));
    response = result_response(*id, std::move(result));
  } catch (const RpcError& e) {
    response = error_response(*id, e.code(), e.what());
  } catch (...) {
    // A cancellation has to travel on to whoever cancelled the task; answered as an internal
    // error, it would look like a finished request.
    if (aio::is_cancellation(std::current_exception())) throw;
    logger().exception("Request %s failed", method_name);
    response = error_response(*id, kInternalError, "Internal error: " + describe_current_exception());
  }
  co_return response;
}

asio::awaitable<std::optional<Json>> AgentRpcServer::handle_line(std::string line) {
  AgentLine decoded = decode_agent_line(line);
  if (decoded.kind == AgentLine::Kind::blank) co_return std::nullopt;
  // The refusal is already a complete response and goes out as it is.
  if (decoded.kind == AgentLine::Kind::refused) co_return std::move(*decoded.value);
  co_return co_await handle_message(std::move(*decoded.value));
}

// ---------------------------------------------------------------------------------------------
// Standard input and output

namespace {

// One item of the input: a line (terminator removed), a line refused for its length, or the end.
struct InputItem {
  enum class Kind { line, too_long, end } kind;
  std::string text;
};

// Splits the input into lines, holding at most one line's worth of bytes: the rest of a line
// found too long is skipped as it arrives.
class LineReader {
 public:
  LineReader(asio::posix::stream_descriptor& input, std::size_t max_line_bytes)
      : input_(input), max_line_bytes_(max_line_bytes) {}

  asio::awaitable<InputItem> next() {
    for (;;) {
      if (auto item = take_buffered()) co_return std::move(*item);
      // Looked at only after `take_buffered` came back empty-handed, so complete lines that
      // arrived before the end are still delivered.
      if (at_end_) co_return take_last();
      co_await read_more();
    }
  }

 private:
  std::optional<InputItem> take_buffered() {
    const std::size_t newline = buffer_.find('\n', scanned_);
    if (newline == std::string::npos) {
      // Each byte is searched for a newline once, even when a line spans many reads: the next
      // search starts in the newly arrived chunk.
      scanned_ = buffer_.size();
      return refuse_if_too_long();
    }
    std::string line = buffer_.substr(start_, newline - start_);
    start_ = scanned_ = newline + 1;
    if (skipping_) {
      skipping_ = false;
      return std::nullopt;
    }
    // The carriage return goes before the length check, so "\r\n" and "\n" input have the same
    // limit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_line_bytes_) return InputItem{InputItem::Kind::too_long, {}};
    return InputItem{InputItem::Kind::line, std::move(line)};
  }

  // Without a newline in sight: a pending line past the limit (one byte of slack for a "\r") is
  // refused now, and its bytes dropped until its newline arrives.
  std::optional<InputItem> refuse_if_too_long() {
    if (skipping_) {
      drop_pending();
      return std::nullopt;
    }
    // With a limit of 10, 11 pending bytes may still be a full line plus "\r" and are kept; 12
    // cannot be and are refused.
    if (buffer_.size() - start_ <= max_line_bytes_ + 1) return std::nullopt;
    drop_pending();
    skipping_ = true;
    return InputItem{InputItem::Kind::too_long, {}};
  }

  void drop_pending() {
    buffer_.clear();
    start_ = scanned_ = 0;
  }

  // A last line without a newline still counts.
  InputItem take_last() {
    std::string rest = buffer_.substr(start_);
    drop_pending();
    // The tail of a line already refused is not reported a second time. Once the buffer is empty,
    // further calls keep returning the end.
    if (rest.empty() || skipping_) return InputItem{InputItem::Kind::end, {}};
    if (rest.back() == '\r') rest.pop_back();
    if (rest.size() > max_line_bytes_) return InputItem{InputItem::Kind::too_long, {}};
    return InputItem{InputItem::Kind::line, std::move(rest)};
  }

  asio::awaitable<void> read_more() {
    // Handed-out bytes are dropped only here, once per read rather than once per line. `scanned_`
    // must be shifted before `start_` is reset: 100 and 150 become 0 and 50.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    const std::size_t old_size = buffer_.size();
    // The buffer grows by a whole chunk for the read and is cut back to the bytes received. That
    // happens before the error is examined, so a failed read leaves no filler bytes behind.
    buffer_.resize(old_size + kChunk);
    auto target = asio::buffer(buffer_.data() + old_size, kChunk);
    asio::error_code error;
    const std::size_t count =
        co_await input_.async_read_some(target, asio::redirect_error(asio::use_awaitable, error));
    buffer_.resize(old_size + count);
    if (error == asio::error::eof) {
      at_end_ = true;
    } else if (error) {
      throw std::system_error(error);
    }
  }

  static constexpr std::size_t kChunk = 64 * 1024;
  asio::posix::stream_descriptor& input_;
  const std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes before this hold no newline
  bool skipping_ = false;    // inside a line already refused as too long
  bool at_end_ = false;
};

// The caller owns the copy; in a session the stream descriptor closes it, while the descriptor
// passed to `serve_stdio` stays open.
int duplicate(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "cannot duplicate descriptor");
  return copy;
}

// The state that the reading loop shares with the request tasks.
// Asio switches a descriptor to non-blocking mode, which changes it for every process sharing
// it (a terminal's stderr among them); the session hands it back as it found it.
class FlagsRestorer {
 public:
  // A failed query yields -1, and the destructor then leaves the descriptor alone. The flags
  // belong to the open file that duplicates share, so setting them through `fd` also undoes a
  // change made through a copy. `fd` must stay open until then.
  explicit FlagsRestorer(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {}
  ~FlagsRestorer() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  FlagsRestorer(const FlagsRestorer&) = delete;
  FlagsRestorer& operator=(const FlagsRestorer&) = delete;

 private:
  int fd_;
  int flags_;
};

// Held by shared pointer in the reading loop and in each request task, so the streams and the lock
// outlive whichever finishes first.
struct StdioSession {
  StdioSession(const aio::Executor& executor, int read_fd, int write_fd)
      : input_flags(read_fd),
        output_flags(write_fd),
        input(executor, duplicate(read_fd)),
        output(executor, duplicate(write_fd)) {}

  // Declared first so that they act after the descriptors are closed.
  FlagsRestorer input_flags;
  // Both sets of flags are read before either stream exists, so an input and output on the same
  // terminal are both recorded in their original state.
  FlagsRestorer output_flags;

  asio::posix::stream_descriptor input;
  asio::posix::stream_descriptor output;
  aio::Lock write_lock;  // one whole message at a time on `output`
  bool output_closed = false;
  aio::TaskSet requests;  // running request tasks
};

// Writes one message as one line; a reader that went away ends the session instead.
asio::awaitable<void> send(std::shared_ptr<StdioSession> session, Json message) {
  // Encoded before the lock is taken, so a large response does not hold up others that are ready
  // to be written. The text stays in this coroutine's frame because the write buffer only refers
  // to it.
  std::string text = encode_response(message);
  text += '\n';
  // Held until the write is complete: one `async_write` may take several partial writes, and
  // another message must not land between them.
  auto guard = co_await session->write_lock.lock();
  // Checked under the lock, so responses that queued behind a failed write are dropped instead of
  // failing in turn.
  if (session->output_closed) co_return;
  auto target = asio::buffer(text);
  asio::error_code error;
  co_await asio::async_write(session->output, target, asio::redirect_error(asio::use_awaitable, error));
  if (!error) co_return;
  // An aborted write means this task was cancelled, not that the reader left, so the session is
  // not marked closed.
  if (error == asio::error::operation_aborted) throw aio::CancelledError();
  if (error == asio::error::broken_pipe) {
    logger().info("The reader closed the output; serving ends");
  } else {
    logger().warning("Cannot write a response: %s; serving ends", error.message());
  }
  // Set before the read is cancelled: the reading loop uses this flag to tell the aborted read
  // from a real failure.
  session->output_closed = true;
  asio::error_code ignored;
  session->input.cancel(ignored);  // wakes the reading loop so that it can end
}

asio::awaitable<void> answer_line(AgentRpcServer* server, std::shared_ptr<StdioSession> session,
                                  std::string line) {
  std::optional<Json> response = co_await server->handle_line(std::move(line));
  if (response) co_await send(session, std::move(*response));
}

asio::awaitable<void> answer_long_line(std::shared_ptr<StdioSession> session, std::size_t limit) {
  Json response = refuse_long_line(limit);
  co_await send(session, std::move(response));
}

// The setting is process-wide and remains after serving ends; programs started later inherit it.
void ignore_sigpipe() {
  // A write to a closed pipe must come back as EPIPE, not end the process.
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// Reads until the input ends or the output closes, starting one task per request line.
asio::awaitable<void> read_requests(AgentRpcServer* server, std::shared_ptr<StdioSession> session,
                                    std::size_t max_line_bytes) {
  const aio::Executor executor = co_await asio::this_coro::executor;
  LineReader reader(session->input, max_line_bytes);
  while (!session->output_closed) {
    InputItem item;
    try {
      item = co_await reader.next();
    } catch (const std::system_error& e) {
      // Tested first, because the read that `send` aborts also arrives here as an exception and
      // should end the loop quietly, neither rethrown as a cancellation nor logged as a read
      // failure.
      if (session->output_closed) break;
      if (aio::is_cancellation(e)) throw;
      logger().warning("Cannot read the input: %s; serving ends", e.what());
      break;
    }
    if (item.kind == InputItem::Kind::end) break;
    if (item.kind == InputItem::Kind::too_long) {
      // The refusal is written from a task as well, so a slow reader of the output does not stop
      // the input from being read.
      session->requests.add(aio::spawn(executor, answer_long_line(session, max_line_bytes)));
    } else if (!is_blank(item.text)) {
      // The task keeps the bare `server` pointer, so the server must outlive it.
      session->requests.add(aio::spawn(executor, answer_line(server, session, std::move(item.text))));
    }
  }
}

}  // namespace

asio::awaitable<void> AgentRpcServer::serve_stdio(int read_fd, int write_fd, StdioOptions options) {
  ignore_sigpipe();
  const aio::Executor executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<StdioSession>(executor, read_fd, write_fd);
  std::exception_ptr cancelled;
  try {
    co_await read_requests(this, session, options.max_line_bytes);
  } catch (...) {
    if (!aio::is_cancellation(std::current_exception())) throw;
    // Kept for later because `co_await` is not allowed inside a catch handler, and the running
    // tasks still have to be awaited.
    cancelled = std::current_exception();
  }
  // Unanswered requests are pointless once nobody reads the answers, or once serving is cancelled.
  if (cancelled || session->output_closed) {
    session->requests.cancel_all();
    co_await aio::clear_cancellation();
  }
  // When the input simply ends, requests already read are still answered before serving returns.
  // After a cancellation this waits for the cancelled tasks to unwind, since they use this server,
  // and only then is the cancellation passed on.
  co_await session->requests.wait_empty();
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace halvet_mordane::transport
