/*
 * Tests a JSON-RPC tool server on two levels: single messages through handle_message() and
 * handle_line(), and whole sessions through serve_stdio() over pipes. make_server() supplies two
 * listed tools and a call handler that echoes its input. serve() feeds a session's text to the
 * server and gathers the output, with a thread at each outer end of the pipes. Requests run
 * concurrently and may be answered in another order, so tests look answers up by id or sort them.
 * Tests that cancel serving or close the output early run the loop themselves instead of calling
 * serve().
 */
#include "halvet_mordane/transport/agentrpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/utils/aio.h"

namespace halvet_mordane::transport {
namespace {

using Json = nlohmann::ordered_json;
namespace aio = utils::aio;

// A tool record's JSON member.
std::shared_ptr<const Json> shared(Json value) {
  return std::make_shared<const Json>(std::move(value));
}

// A pipe whose ends close with the object unless closed earlier.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    // Makes a second close do nothing. Without it the destructor would close the same number
    // again, which by then may belong to another file.
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  // A value of -1 marks an end that is closed or was never opened.
  int read_end = -1;
  int write_end = -1;
};

// write() may take only part of the text, so done moves on by what was accepted until all of it is
// out. An error other than EINTR ends the writing without a report.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Returns at the end of the stream, which comes only when no write end of the pipe is open any
// more; a caller has to close its own first. A read error also ends it, with what was read so far.
std::string read_all(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// Returns the lines without their newlines. Text after the last newline is not returned but fails
// the test: for "abc\nde" start ends at 4 while the size is 6. Empty text gives no lines and
// passes.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a newline";
  return lines;
}

// A server with two tools; the call handler answers with the name and the compact arguments and
// fails on request.
AgentRpcServer make_server() {
  AgentRpcServer server("mordane", "1.2.3");
  server.on_list_tools([]() -> asio::awaitable<std::vector<AgentTool>> {
    std::vector<AgentTool> tools;
    tools.push_back(AgentTool{"search", "Find things",
                              shared(Json::parse(R"({"type":"object","properties":{}})")),
                              shared(Json::parse(R"({"readOnlyHint":true})"))});
    // This tool has no annotations; the case "tools_list" expects the member to be left out for it
    // rather than written as null.
    tools.push_back(
        AgentTool{"status", "Say how things are", shared(Json::parse(R"({"type":"object"})")), nullptr});
    co_return tools;
  });
  server.on_call_tool([](std::string name, Json arguments) -> asio::awaitable<AgentToolResult> {
    // Two kinds of failure can be asked for by name: "boom" throws, which becomes an error
    // response, while "fail" returns normally with its flag set, which becomes a result with
    // "isError" true.
    if (name == "boom") throw std::runtime_error("the handler broke");
    co_await aio::sleep(std::chrono::milliseconds(0));
    co_return AgentToolResult{name + " " + arguments.dump(), name == "fail"};
  });
  return server;
}

// Serves `input` through real pipes on a real loop and returns every byte written to the output.
std::string serve(AgentRpcServer& server, const std::string& input, StdioOptions options = {}) {
  Pipe in;
  Pipe out;
  // The writer needs a thread because a pipe holds only a limited amount: with a larger input it
  // would block before the loop had started to read. The reader has one for the same reason on the
  // output side.
  std::thread writer([&] {
    write_all(in.write_end, input);
    // Gives the server the end of its input, without which serve_stdio() would go on waiting for
    // more lines.
    in.close_write();
  });
  std::string output;
  std::thread reader([&] { output = read_all(out.read_end); });
  aio::Loop loop;
  loop.run_until_complete(server.serve_stdio(in.read_end, out.write_end, options));
  writer.join();
  // Has to come before reader.join(): read_all() returns only at the end of the stream, so joining
  // first would wait for ever.
  out.close_write();
  reader.join();
  return output;
}

// The responses of a session by the compact text of their id; every line must be a response.
std::map<std::string, Json> responses_by_id(const std::string& output) {
  std::map<std::string, Json> by_id;
  for (const std::string& line : split_lines(output)) {
    const Json response = Json::parse(line);
    // Encoding the parsed line again must give the same bytes; a stray blank or an unescaped
    // non-ASCII character would show as a difference.
    EXPECT_EQ(encode_message(response), line) << "not compact";
    EXPECT_EQ(response.at("jsonrpc"), "2.0");
    // True only when exactly one of the two is there.
    EXPECT_TRUE(response.contains("result") != response.contains("error")) << line;
    // dump() keeps the types apart: the number 1 is filed under 1, the text "1" under its quoted
    // form and a null id under null. A second answer with the same id replaces the first, so the
    // map's size counts distinct ids, not lines.
    by_id[response.at("id").dump()] = response;
  }
  return by_id;
}

// The id is pasted in as raw JSON: ping("6") has the number 6 as its id, and a text id must bring
// its own quotes.
std::string ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" + "\n";
}

// ---------------------------------------------------------------------------------------------
// handle_message and handle_line

struct MessageCase {
  // Becomes part of the test's name, for which GoogleTest takes only letters, digits and
  // underscores, and no label twice.
  const char* label;
  const char* request;
  const char* response;  // compact text; "" when no reply is due
};

// The cases below run as the suite "Cases/HandleMessage", so the plain tests named HandleMessage
// form a suite of their own.
class HandleMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(HandleMessage, AnswersAsTheProtocolSays) {
  const MessageCase& c = GetParam();
  // Server and loop are new for each case, so nothing carries over; the tool methods are thus also
  // shown to answer without an "initialize" before them.
  AgentRpcServer server = make_server();
  aio::Loop loop;
  const std::optional<Json> response = loop.run_until_complete(server.handle_line(c.request));
  if (std::string(c.response).empty()) {
    // The text after << is evaluated only when the check fails, so an empty response is never
    // dereferenced.
    EXPECT_FALSE(response.has_value()) << encode_message(*response);
  } else {
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(encode_message(*response), c.response);
  }
}

// Answers are compared byte for byte, so the order of members counts. A known protocol version is
// echoed; an unknown, missing or non-text one gets 2025-11-25. A message without an id gets no
// answer even when its handler throws, and neither does a client's own response. An id that is
// null, a boolean, an object or an integer beyond 64 bits is answered with id null, whereas a
// wrong "jsonrpc" or "method" keeps the id, 8 in these cases. Only the request's own id is held to
// 64 bits, not a member of that name deeper inside.
const MessageCase kMessageCases[] = {
    {"initialize_known_version",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"0"}}})",
     R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"mordane","version":"1.2.3"}}})"},
    {"initialize_oldest_version",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
     R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"mordane","version":"1.2.3"}}})"},
    {"initialize_unknown_version",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
     R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"mordane","version":"1.2.3"}}})"},
    {"initialize_version_not_text",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":5}})",
     R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"mordane","version":"1.2.3"}}})"},
    {"initialize_without_params", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
     R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"mordane","version":"1.2.3"}}})"},
    {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
    {"ping_null_params", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":null})",
     R"({"jsonrpc":"2.0","id":2,"result":{}})"},
    {"tools_list", R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"x"}})",
     R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"search","description":"Find things","inputSchema":{"type":"object","properties":{}},"annotations":{"readOnlyHint":true}},{"name":"status","description":"Say how things are","inputSchema":{"type":"object"}}]}})"},
    {"tools_call",
     R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search","arguments":{"q":"x","n":2}}})",
     R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"search {\"q\":\"x\",\"n\":2}"}],"isError":false}})"},
    {"tools_call_reports_error", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fail"}})",
     R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"fail {}"}],"isError":true}})"},
    {"tools_call_null_arguments",
     R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x","arguments":null}})",
     R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"x {}"}],"isError":false}})"},
    {"tools_call_non_ascii_text", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"é😀"}})",
     R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"\u00e9\ud83d\ude00 {}"}],"isError":false}})"},
    {"tools_call_array_arguments",
     R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"x","arguments":[1]}})",
     R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: \"arguments\" must be an object"}})"},
    {"tools_call_text_arguments",
     R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"x","arguments":"{}"}})",
     R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: \"arguments\" must be an object"}})"},
    {"tools_call_without_name", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{}}})",
     R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: tools/call needs a text \"name\""}})"},
    {"tools_call_numeric_name", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":7}})",
     R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: tools/call needs a text \"name\""}})"},
    {"tools_call_without_params", R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})",
     R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: tools/call needs a text \"name\""}})"},
    {"params_not_object", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":["x"]})",
     R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: \"params\" must be an object"}})"},
    {"handler_raises", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"boom"}})",
     R"({"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"Internal error: the handler broke"}})"},
    {"unknown_method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
     R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
    {"notification_initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
    {"notification_cancelled",
     R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4,"reason":"x"}})", ""},
    {"request_without_id", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"boom"}})", ""},
    {"client_response", R"({"jsonrpc":"2.0","id":9,"result":{}})", ""},
    {"client_error_response", R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"no"}})", ""},
    {"id_null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string or a number"}})"},
    {"id_bool", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string or a number"}})"},
    {"id_object", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string or a number"}})"},
    {"missing_jsonrpc", R"({"id":8,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""}})"},
    {"wrong_jsonrpc", R"({"jsonrpc":"1.0","id":8,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""}})"},
    {"missing_method", R"({"jsonrpc":"2.0","id":8})",
     R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request: \"method\" is missing"}})"},
    {"method_not_text", R"({"jsonrpc":"2.0","id":8,"method":3})",
     R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request: \"method\" must be text"}})"},
    {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
    {"empty_batch", R"([])",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
    {"number", R"(42)",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: not a JSON object"}})"},
    {"text", R"("ping")",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: not a JSON object"}})"},
    {"not_json", R"({"jsonrpc":"2.0",)",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})"},
    {"nan_is_not_json",
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"a":NaN}}})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})"},
    {"id_beyond_64_bits", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: \"id\" is an integer beyond 64 bits"}})"},
    {"id_one_past_unsigned_64_bits", R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: \"id\" is an integer beyond 64 bits"}})"},
    {"id_one_below_signed_64_bits", R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: \"id\" is an integer beyond 64 bits"}})"},
    {"id_largest_unsigned", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
    {"id_smallest_signed", R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
    {"id_large_float_is_a_float", R"({"jsonrpc":"2.0","id":1e20,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":1e+20,"result":{}})"},
    {"big_integer_elsewhere_is_no_id",
     R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":{"id":123456789012345678901234567890}}})",
     R"({"jsonrpc":"2.0","id":2,"result":{}})"},
    {"id_overflowing_float", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})"},
    {"id_infinity", R"({"jsonrpc":"2.0","id":Infinity,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})"},
    {"not_utf8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid UTF-8"}})"},
};

// Names each test after its label instead of its index, so moving a case does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(Cases, HandleMessage, testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Framed peers write NaN and Infinity, so a worker can be handed such an id; an answer carrying it
// back would be no JSON.
TEST(HandleMessage, RefusesANonFiniteIdWithIdNull) {
  AgentRpcServer server = make_server();
  aio::Loop loop;
  for (const double id : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
    // Handed over as an object, because as text such an id would not get this far: handle_line()
    // already refuses NaN and Infinity as a parse error.
    Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}};
    const std::optional<Json> response = loop.run_until_complete(server.handle_message(std::move(request)));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(
        encode_message(*response),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: \"id\" must be a finite number"}})");
  }
}

TEST(HandleLine, NestingAtTheLimitIsServedAndOneDeeperRefused) {
  AgentRpcServer server = make_server();
  aio::Loop loop;
  // The request object is one level; its params and the value inside make up the rest.
  const auto request_nested = [](int depth) {
    // The request and its params are two levels, hence depth - 2 brackets: for a depth of 5 there
    // are three, and 2 + 3 = 5.
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
  };
  const auto at_limit = loop.run_until_complete(server.handle_line(request_nested(kMaxNestingDepth)));
  ASSERT_TRUE(at_limit.has_value());
  // ping ignores its params, so an empty result shows that the nested value got through the
  // parser.
  EXPECT_EQ(at_limit->at("result"), Json::object()) << encode_message(*at_limit);
  const auto past = loop.run_until_complete(server.handle_line(request_nested(kMaxNestingDepth + 1)));
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->at("error").at("message"), "Parse error: the message is nested too deeply");
}

TEST(HandleLine, RefusesDeepNestingButCountsBracketsInStringsAsText) {
  AgentRpcServer server = make_server();
  aio::Loop loop;
  // Far beyond the limit, at a depth where a parser that recurses once per level could run out of
  // stack. The answer must be the same refusal as for one level too many.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto refused = loop.run_until_complete(server.handle_line(deep));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->at("error").at("code"), -32700);
  EXPECT_EQ(refused->at("error").at("message"), "Parse error: the message is nested too deeply");

  const std::string brackets(100000, '[');
  // The same number of brackets inside a string adds no depth. The escaped quote after them
  // belongs to the text: a scan that took it for the end of the string would misread what follows.
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"q":")" + brackets +
      R"(\""}}})";
  const auto answered = loop.run_until_complete(server.handle_line(call));
  ASSERT_TRUE(answered.has_value());
  Json arguments = Json::object();
  // The handler answers with its arguments dumped again, so the expected text is built the same
  // way, with the quote unescaped here and escaped by dump().
  arguments["q"] = brackets + "\"";
  EXPECT_EQ(answered->at("result").at("content").at(0).at("text"), "t " + arguments.dump());
}

TEST(HandleMessage, ListHandlerFailuresAndMissingHandlersBecomeInternalErrors) {
  aio::Loop loop;
  const Json list = Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const Json call = Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})");

  // No handler is registered at all. Each method names the one it lacks, and the answer is still a
  // proper error response.
  AgentRpcServer bare("s", "0");
  auto no_list = loop.run_until_complete(bare.handle_message(list));
  EXPECT_EQ(no_list->at("error").at("code"), -32603);
  EXPECT_EQ(no_list->at("error").at("message"), "Internal error: no tool-list handler is registered");
  auto no_call = loop.run_until_complete(bare.handle_message(call));
  EXPECT_EQ(no_call->at("error").at("message"), "Internal error: no tool-call handler is registered");

  AgentRpcServer bad_schema("s", "0");
  bad_schema.on_list_tools([]() -> asio::awaitable<std::vector<AgentTool>> {
    // The type must be "object"; with "array" the request for the list fails with an error that
    // names the tool.
    co_return std::vector<AgentTool>{
        AgentTool{"t", "d", shared(Json::parse(R"({"type":"array"})")), nullptr}};
  });
  auto refused = loop.run_until_complete(bad_schema.handle_message(list));
  EXPECT_EQ(refused->at("error").at("code"), -32603);
  EXPECT_EQ(refused->at("error").at("message"),
            "Internal error: the input schema of tool 't' is not a JSON object of type \"object\"");

  AgentRpcServer throws_odd("s", "0");
  throws_odd.on_list_tools([]() -> asio::awaitable<std::vector<AgentTool>> {
    // An int is no std::exception and so has no message to pass on; the answer carries a fixed
    // text instead.
    throw 42;
    // Never reached, but it makes the lambda a coroutine. Without it the body would be a plain
    // function that throws when it is called, not when its result is awaited.
    co_return std::vector<AgentTool>{};
  });
  auto odd = loop.run_until_complete(throws_odd.handle_message(list));
  EXPECT_EQ(odd->at("error").at("message"), "Internal error: unknown exception");
}

TEST(HandleMessage, CancellationOfTheCallerIsNotTurnedIntoAResponse) {
  AgentRpcServer server("s", "0");
  server.on_call_tool([](std::string, Json) -> asio::awaitable<AgentToolResult> {
    // Far longer than any test run, so only cancellation can end this handler.
    co_await aio::sleep(std::chrono::hours(1000));
    co_return AgentToolResult{"never", false};
  });
  aio::Loop loop;
  const Json call = Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})");
  auto task = aio::spawn(loop.executor(), server.handle_message(call));
  auto cancel_soon = [&]() -> asio::awaitable<void> {
    // Gives the spawned task a turn before it is cancelled, so that the cancellation meets a call
    // under way.
    co_await aio::sleep(std::chrono::milliseconds(0));
    task.cancel();
    // The outcome is read below, so the task has to be finished first.
    co_await task.wait_done();
  };
  loop.run_until_complete(cancel_soon());
  // Had the cancellation been treated like a failure of the handler, the task would have ended
  // normally with an "Internal error" response.
  EXPECT_TRUE(task.cancelled());
}

TEST(EncodeMessage, IsCompactAsciiAndRefusesNonFiniteNumbers) {
  // Pairs that begin with a text become members of an object; {1, 2.5} does not begin with one and
  // becomes an array.
  Json message = {{"a", "é"}, {"b", {1, 2.5}}};
  EXPECT_EQ(encode_message(message), R"({"a":"\u00e9","b":[1,2.5]})");
  message["c"] = std::nan("");
  // nlohmann's own dump() would write null for NaN, which changes the message unnoticed;
  // encode_message() throws instead.
  EXPECT_THROW(encode_message(message), std::invalid_argument);
}

// Keeps the id, so that the client can still match the failure to its request; "result" gives way
// to "error".
TEST(EncodeResponse, ReplacesAnUnencodableResponseWithAnInternalErrorOfTheSameId) {
  Json response = {{"jsonrpc", "2.0"}, {"id", "q"}, {"result", {{"x", std::nan("")}}}};
  EXPECT_EQ(
      encode_response(response),
      R"({"jsonrpc":"2.0","id":"q","error":{"code":-32603,"message":"Internal error: the response cannot be )"
      R"(encoded as JSON: Out of range float values are not JSON compliant"}})");
  // The same message with a number that JSON can hold passes unchanged, so the replacement above
  // was due to the NaN alone.
  response["result"] = {{"x", 1}};
  EXPECT_EQ(encode_response(response), R"({"jsonrpc":"2.0","id":"q","result":{"x":1}})");
}

// ---------------------------------------------------------------------------------------------
// serve_stdio over real pipes

TEST(ServeStdio, AnswersAToolListThatCannotBeEncodedWithAnInternalError) {
  AgentRpcServer server("s", "0");
  server.on_list_tools([]() -> asio::awaitable<std::vector<AgentTool>> {
    // The type is "object", so the schema is accepted when the list is built; the infinite number
    // is found only when the response is encoded.
    Json schema = {{"type", "object"}, {"maximum", std::numeric_limits<double>::infinity()}};
    co_return std::vector<AgentTool>{AgentTool{"t", "d", shared(schema), nullptr}};
  });
  const auto by_id = responses_by_id(serve(server, R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"
                                                   "\n" +
                                                       ping("6")));
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id.at("5").at("error").at("code"), -32603);
  // The request after the failed one is answered as usual: a response that cannot be encoded does
  // not end the session.
  EXPECT_EQ(by_id.at("6").at("result"), Json::object());
}

TEST(ServeStdio, AnswersAWholeSessionOneCompactLinePerResponse) {
  AgentRpcServer server = make_server();
  // The newlines stand in literals of their own because a raw string would take \n as two
  // characters.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search","arguments":{"q":"a b"}}})"
      "\n" +
      ping("4");
  const auto by_id = responses_by_id(serve(server, input));
  // Five messages go in and four answers come out, as the notification gets none.
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id.at("1").at("result").at("protocolVersion"), "2025-03-26");
  EXPECT_EQ(by_id.at("2").at("result").at("tools").size(), 2u);
  EXPECT_EQ(by_id.at("3").at("result").at("content").at(0).at("text"), R"(search {"q":"a b"})");
  EXPECT_EQ(by_id.at("4").at("result"), Json::object());
}

TEST(ServeStdio, ReportsMalformedLinesAndGoesOn) {
  AgentRpcServer server = make_server();
  // Five bad lines stand between four pings. "not json", the bytes C3 28, which are not UTF-8, and
  // the 600 opening braces give -32700; [1,2] and 7 are valid JSON but no request object and give
  // -32600.
  const std::string input = "not json\n" + ping("1") + "\xc3\x28\n" + ping("2") + "[1,2]\n" + ping("3") +
                            "7\n" + std::string(600, '{') + "\n" + ping("4");
  const std::vector<std::string> lines = split_lines(serve(server, input));
  std::vector<int> error_codes;
  std::map<std::string, Json> answered;
  for (const std::string& line : lines) {
    const Json response = Json::parse(line);
    if (response.contains("error")) {
      // None of the bad lines yields a usable id, so each error carries null.
      EXPECT_TRUE(response.at("id").is_null()) << line;
      error_codes.push_back(response.at("error").at("code").get<int>());
    } else {
      answered[response.at("id").dump()] = response;
    }
  }
  // The order of the answers is not fixed, so the codes are sorted; -32700 is the smaller number
  // and comes first.
  std::sort(error_codes.begin(), error_codes.end());
  EXPECT_EQ(error_codes, (std::vector<int>{-32700, -32700, -32700, -32600, -32600}));
  EXPECT_EQ(answered.size(), 4u);
}

TEST(ServeStdio, AcceptsCrlfSkipsBlankLinesAndTakesALastLineWithoutNewline) {
  AgentRpcServer server = make_server();
  std::string crlf = ping("1");
  // Puts the \r in front of the newline that ping() adds, which makes the line end in CRLF.
  crlf.insert(crlf.size() - 1, "\r");
  std::string last = ping("3");
  // Takes the newline away, so the input ends in the middle of a line that must still be answered.
  last.pop_back();
  // Lines of nothing but blanks, tabs or a \r stand before, between and after the requests. They
  // get no answer, not even a parse error.
  const std::string input = "\n\r\n   \n\t\r\n" + crlf + "\n\n" + ping("2") + "\r\n" + last;
  const std::string output = serve(server, input);
  const auto by_id = responses_by_id(output);
  // Counts raw lines, since the map would hide a second answer with the same id.
  EXPECT_EQ(split_lines(output).size(), 3u) << output;
  EXPECT_EQ(by_id.size(), 3u);
  for (const char* id : {"1", "2", "3"}) EXPECT_EQ(by_id.at(id).at("result"), Json::object()) << id;
}

TEST(ServeStdio, RefusesOverLongLinesAndReadsTheNextOne) {
  AgentRpcServer server = make_server();
  StdioOptions options;
  options.max_line_bytes = 100;
  // Exactly at the limit with a CRLF, one byte over, and a line many reads long.
  std::string at_limit = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // JSON allows blanks after a value, so the padding changes the length and nothing else. The line
  // is 100 bytes long, and the CRLF that follows does not count towards the limit.
  at_limit.append(100 - at_limit.size(), ' ');
  std::string over = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // One byte more than the limit allows.
  over.append(101 - over.size(), ' ');
  const std::string huge =
      R"({"jsonrpc":"2.0","id":3,"method":"ping","pad":")" + std::string(1 << 20, 'x') + "\"}";
  // huge comes twice, the second time as the last line without a newline. Together with over that
  // makes three refusals, and the two pings around them must still be answered.
  const std::string input = at_limit + "\r\n" + over + "\n" + huge + "\n" + ping("4") + huge;
  const std::vector<std::string> lines = split_lines(serve(server, input, options));
  int refused = 0;
  std::vector<std::string> ids;
  for (const std::string& line : lines) {
    const Json response = Json::parse(line);
    if (response.contains("error")) {
      EXPECT_EQ(response.at("error").at("code"), -32700);
      EXPECT_EQ(response.at("error").at("message"), "Parse error: a message is longer than 100 bytes");
      // The refused lines contain the ids 2 and 3, but the error does not take them over.
      EXPECT_TRUE(response.at("id").is_null());
      ++refused;
    } else {
      ids.push_back(response.at("id").dump());
    }
  }
  EXPECT_EQ(refused, 3);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "4"}));
}

TEST(ServeStdio, RefusesALineOverSixteenMebibytesByDefault) {
  AgentRpcServer server = make_server();
  std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  // Minus 2 leaves room for the closing quote and brace, so the finished line is exactly
  // kMaxLineBytes long.
  padded.append(kMaxLineBytes - padded.size() - 2, 'x');
  padded += "\"}";
  ASSERT_EQ(padded.size(), kMaxLineBytes);
  std::string too_long = padded;
  // Turning the id 1 into 22 makes the line one byte longer, just past the limit, and would give
  // an answer of its own if the line were served.
  too_long.replace(too_long.find("\"id\":1"), 6, "\"id\":22");
  const auto by_id = responses_by_id(serve(server, padded + "\n" + too_long + "\n" + ping("3")));
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id.at("1").at("result"), Json::object());
  // The refusal is filed under "null", as its id is null.
  EXPECT_EQ(by_id.at("null").at("error").at("code"), -32700);
  EXPECT_EQ(by_id.at("3").at("result"), Json::object());
}

TEST(ServeStdio, SendsNothingForNotifications) {
  AgentRpcServer server = make_server();
  // The last message calls the tool that throws, but has no id: not even the failure of its
  // handler is reported.
  const std::string input = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"notifications/whatever"})"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"boom"}})"
                            "\n";
  EXPECT_EQ(serve(server, input), "");
  // The same input followed by a ping shows that the silence above is not that of a server which
  // has stopped reading.
  EXPECT_EQ(serve(server, input + ping("1")), R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                              "\n");
}

TEST(ServeStdio, EchoesEveryIdExactly) {
  AgentRpcServer server = make_server();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would come back changed if ids
  // went through floating point. 18446744073709551615 is the largest unsigned 64-bit integer. The
  // non-ASCII id is given as an escape because the output is written in ASCII.
  const std::vector<std::string> ids = {R"("abc")", R"("")", R"("\u00e9")",      "0",
                                        "-3",       "1.5",   "9007199254740993", "18446744073709551615"};
  std::string input;
  for (const std::string& id : ids) input += ping(id);
  const std::string output = serve(server, input);
  for (const std::string& id : ids) {
    const std::string expected = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" + "\n";
    // The newline is part of the expected text, so an answer has to match to the end of its line.
    EXPECT_NE(output.find(expected), std::string::npos) << id << "\n" << output;
  }
  // One line per id: no error or second answer is mixed in.
  EXPECT_EQ(split_lines(output).size(), ids.size());
}

TEST(ServeStdio, ReturnsAtOnceOnEmptyInputAndLeavesTheDescriptorsAsTheyWere) {
  AgentRpcServer server = make_server();
  Pipe in;
  Pipe out;
  // With nothing written and the only write end closed, the server's first read already meets the
  // end of the input.
  in.close_write();
  const int in_flags = ::fcntl(in.read_end, F_GETFL);
  aio::Loop loop;
  loop.run_until_complete(server.serve_stdio(in.read_end, out.write_end));
  EXPECT_EQ(::fcntl(in.read_end, F_GETFL), in_flags);
  // O_NONBLOCK belongs to the open file, not to the descriptor, and so would affect every process
  // that shares it, such as the shell that started a program. It must not remain set after
  // serving.
  EXPECT_EQ(::fcntl(in.read_end, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(out.write_end, F_GETFL) & O_NONBLOCK, 0);
  // read_all() would wait for ever while this end is open.
  out.close_write();
  EXPECT_EQ(read_all(out.read_end), "");
}

// The first call waits for the second: answered only if requests run concurrently, and both are
// still answered although the input ends before either finishes.
TEST(ServeStdio, RunsRequestsConcurrentlyAndAnswersThoseRunningWhenInputEnds) {
  AgentRpcServer server("s", "0");
  // Captured by reference in the handler; serve() returns only after its loop has finished, so the
  // event outlives its use.
  aio::Event released;
  server.on_call_tool([&released](std::string name, Json) -> asio::awaitable<AgentToolResult> {
    if (name == "wait") co_await released.wait();
    if (name == "release") released.set();
    co_return AgentToolResult{name, false};
  });
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"release"}})"
                            "\n";
  const std::vector<std::string> lines = split_lines(serve(server, input));
  ASSERT_EQ(lines.size(), 2u);
  // The second request is answered first, since it waits for nothing; setting the event then lets
  // the first one go on. A server that took requests one by one would never reach the line that
  // sets it.
  EXPECT_EQ(Json::parse(lines[0]).at("id"), 2);
  EXPECT_EQ(Json::parse(lines[1]).at("id"), 1);
  EXPECT_EQ(Json::parse(lines[1]).at("result").at("content").at(0).at("text"), "wait");
}

// The reader goes away while the input stays open: the server must see EPIPE (not die of
// SIGPIPE) and stop serving although the input never ends.
TEST(ServeStdio, EndsWhenTheReaderClosesTheOutput) {
  AgentRpcServer server = make_server();
  Pipe in;
  Pipe out;
  // Closed before serving starts, so already the first answer meets a pipe without a reader.
  out.close_read();
  // A single short line fits into the pipe's buffer, so it can be written before the loop runs and
  // without a thread.
  write_all(in.write_end, ping("1"));
  aio::Loop loop;
  loop.run_until_complete(server.serve_stdio(in.read_end, out.write_end));
  // The input is still open and readable: serving ended because of the output.
  EXPECT_GE(in.write_end, 0);
  // A write succeeds only while in.read_end is open, so this also shows that the server has not
  // closed the descriptor it was given.
  EXPECT_EQ(::write(in.write_end, "x", 1), 1);
}

// A request that is still running when the output closes is cancelled rather than awaited.
TEST(ServeStdio, CancelsRunningRequestsWhenTheOutputCloses) {
  AgentRpcServer server = make_server();
  // Turns true only if the handler's sleep runs to its end.
  bool finished = false;
  // Registered after the handler of make_server() and has to take its place, as that one would
  // answer at once.
  server.on_call_tool([&finished](std::string, Json) -> asio::awaitable<AgentToolResult> {
    co_await aio::sleep(std::chrono::hours(1000));
    finished = true;
    co_return AgentToolResult{"never", false};
  });
  Pipe in;
  Pipe out;
  out.close_read();
  // The slow call never produces an answer of its own accord; it is the answer to the ping that
  // runs into the closed output while the call is still asleep.
  write_all(in.write_end, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"
                          "\n" +
                              ping("2"));
  aio::Loop loop;
  // That this returns at all is the main check: waiting for the handler would take 1000 hours.
  loop.run_until_complete(server.serve_stdio(in.read_end, out.write_end));
  EXPECT_FALSE(finished);
}

TEST(ServeStdio, CancellingServingCancelsItsRequestsAndRaises) {
  AgentRpcServer server = make_server();
  bool finished = false;
  server.on_call_tool([&finished](std::string, Json) -> asio::awaitable<AgentToolResult> {
    co_await aio::sleep(std::chrono::hours(1000));
    finished = true;
    co_return AgentToolResult{"never", false};
  });
  Pipe in;
  Pipe out;
  // The write end stays open afterwards, so serving cannot end through the end of its input and
  // only the cancellation is left.
  write_all(in.write_end, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"
                          "\n");
  aio::Loop loop;
  // Run as a task so that a second coroutine on the same loop can cancel it.
  auto serving = aio::spawn(loop.executor(), server.serve_stdio(in.read_end, out.write_end));
  auto cancel_later = [&]() -> asio::awaitable<void> {
    // Ten turns of the loop give the server time to read the line and start the handler, so that a
    // request is running when the cancellation comes.
    for (int i = 0; i < 10; ++i) co_await aio::sleep(std::chrono::milliseconds(0));
    serving.cancel();
    co_await serving.wait_done();
  };
  loop.run_until_complete(cancel_later());
  // serve_stdio() must pass the cancellation on rather than return as if the session had ended
  // normally.
  EXPECT_TRUE(serving.cancelled());
  EXPECT_FALSE(finished);
  out.close_write();
  // The cancelled request leaves no trace in the output, neither a result nor an error.
  EXPECT_EQ(read_all(out.read_end), "");
}

}  // namespace
}  // namespace halvet_mordane::transport
