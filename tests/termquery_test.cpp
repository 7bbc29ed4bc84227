// `halvet-mordane query`: option texts to tool arguments, and one tool call as a real child process
// against a fake daemon and worker served by this test on real Unix sockets.

#include "halvet_mordane/termquery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "support/background_servers.h"
#include "support/own_user.h"

namespace halvet_mordane::termquery {
namespace {

namespace fs = std::filesystem;
namespace aio = utils::aio;
using Json = nlohmann::ordered_json;

TEST(TermqueryArgumentsTest, ConvertsOptionTextsByParameterKind) {
  const Json arguments = build_arguments(
      "symbol",
      {{"action", "callers"}, {"limit", "5"}, {"similarity_threshold", "0.25"}, {"source_only", "true"}});
  EXPECT_EQ(arguments, Json::parse(R"({"action": "callers", "limit": 5, "similarity_threshold": 0.25,
                                       "source_only": true})"));
  EXPECT_EQ(build_arguments("file", {{"kinds", " function, class,,method "}})["kinds"],
            Json::array({"function", "class", "method"}));
}

TEST(TermqueryArgumentsTest, RefusesTextsThatDoNotConvert) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"limit", "5x"}, {"limit", ""}, {"similarity_threshold", "nan"}, {"source_only", "maybe"}};
  for (const auto& [name, text] : cases) {
    EXPECT_THROW(build_arguments("symbol", {{name, text}}), std::invalid_argument) << name << "=" << text;
  }
}

TEST(TermqueryArgumentsTest, PayloadIsTheParsedTextItem) {
  const Json result = Json::parse(R"({"content": [{"type": "text", "text": "{\"a\": 1}"}]})");
  EXPECT_EQ(tool_payload(result), Json::parse(R"({"a": 1})"));
  const Json plain = Json::parse(R"({"content": [{"type": "text", "text": "not json"}]})");
  EXPECT_EQ(tool_payload(plain), "not json");
}

// The worker answers a tool call with the call itself; a call with action "fail" is a tool error.
asio::awaitable<void> serve_worker(std::shared_ptr<aio::StreamReader> reader,
                                   std::shared_ptr<aio::StreamWriter> writer) {
  try {
    const std::optional<Json> call = co_await transport::read_message(reader, 5.0);
    if (call && (*call)["method"] == "tools/call") {
      const Json& params = (*call)["params"];
      const bool fail = params["arguments"].value("action", "") == "fail";
      const Json payload = fail ? Json{{"error", "boom"}} : params;
      Json reply = {
          {"jsonrpc", "2.0"},
          {"id", (*call)["id"]},
          {"result",
           {{"content", Json::array({Json{{"type", "text"}, {"text", utils::pyjson::dumps(payload)}}})},
            {"isError", fail}}}};
      co_await transport::write_message(writer, std::move(reply));
    }
  } catch (const std::exception&) {
  }
  writer->close();
}

asio::awaitable<void> serve_daemon(std::shared_ptr<aio::StreamReader> reader,
                                   std::shared_ptr<aio::StreamWriter> writer, std::string worker_socket) {
  try {
    const std::optional<Json> request = co_await transport::read_message(reader, 5.0);
    Json reply = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"status", "started"}, {"socket_path", worker_socket}}}};
    if (request) co_await transport::write_message(writer, std::move(reply));
  } catch (const std::exception&) {
  }
  writer->close();
}

class QueryProcessTest : public ::testing::Test {
 protected:
  QueryProcessTest() {
    fs::create_directories(user_ / "repo" / ".git");
    const std::string worker_socket = (user_ / "w.sock").string();
    transport::ClientHandler daemon_handler = [worker_socket](auto reader, auto writer) {
      return serve_daemon(reader, writer, worker_socket);
    };
    transport::ClientHandler worker_handler = [](auto reader, auto writer) {
      return serve_worker(reader, writer);
    };
    servers_.emplace(std::vector<std::pair<std::string, transport::ClientHandler>>{
        {transport::get_daemon_socket_path(), daemon_handler}, {worker_socket, worker_handler}});
  }
  utils::process::RunResult query(const std::vector<std::string>& args) {
    std::vector<std::string> argv{HM_BINARY_PATH, "query", "--repo", (user_ / "repo").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.timeout = std::chrono::milliseconds(60'000);
    options.env = {{"HALVET_SHIM_SETTINGS", R"({"startup_polls": 3, "startup_poll_pause": 0.01})"}};
    return utils::process::run(argv, options);
  }

 private:
  test_support::OwnUser user_{"tqt"};
  std::optional<test_support::BackgroundServers> servers_;
};

TEST_F(QueryProcessTest, SendsOneToolCallAndPrintsItsResult) {
  const auto run = query({"search", "--action", "code", "--query", "é x", "--limit", "5", "--is-regex"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out),
            Json::parse(R"({"name": "search", "arguments": {"action": "code", "query": "é x", "limit": 5,
                                                              "is_regex": true}})"));
}

TEST_F(QueryProcessTest, PrettyIndentsTheResult) {
  const auto run = query({"status", "--pretty"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"name\": \"status\",\n  \"arguments\": {}\n}\n");
}

TEST_F(QueryProcessTest, AToolErrorExitsOne) {
  const auto run = query({"search", "--action", "fail", "--query", "q"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"error": "boom"})"));
}

TEST_F(QueryProcessTest, AnOptionThatDoesNotConvertExitsOneWithoutACall) {
  const auto run = query({"search", "--action", "code", "--query", "q", "--limit", "many"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Error: --limit: invalid value 'many'"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(QueryProcessTest, SchemaIsPrintedWithoutAnyCall) {
  const auto run = query({"symbol", "--schema"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), paramcatalog::get_mcp_schema("symbol"));
}

}  // namespace
}  // namespace halvet_mordane::termquery
