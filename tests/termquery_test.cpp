// `halvet-mordane query`: option texts to tool arguments, and one tool call as a real child process
// against a fake daemon and worker served by this test on real Unix sockets.

#include "halvet_mordane/termquery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "halvet_mordane/blurbtable.h"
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

// The caller passes texts only; the JSON type follows from the tool's parameter, so "5" becomes a
// number and "true" a boolean.
TEST(TermqueryArgumentsTest, ConvertsOptionTextsByParameterKind) {
  const Json arguments = build_arguments(
      "symbol",
      {{"action", "callers"}, {"limit", "5"}, {"similarity_threshold", "0.25"}, {"source_only", "true"}});
  // ordered_json compares objects member by member in order, so the arguments must also keep the
  // order in which the options were given.
  EXPECT_EQ(arguments, Json::parse(R"({"action": "callers", "limit": 5, "similarity_threshold": 0.25,
                                       "source_only": true})"));
  // A list is split at commas, blanks around an item are trimmed and empty items dropped: the text
  // here has four parts between commas and gives three items.
  EXPECT_EQ(build_arguments("file", {{"kinds", " function, class,,method "}})["kinds"],
            Json::array({"function", "class", "method"}));
}

TEST(TermqueryArgumentsTest, RefusesTextsThatDoNotConvert) {
  // "5x" shows that a number at the start is not enough, and "nan" that a text which many float
  // parsers accept is refused all the same, as JSON has no such number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"limit", "5x"}, {"limit", ""}, {"similarity_threshold", "nan"}, {"source_only", "maybe"}};
  for (const auto& [name, text] : cases) {
    EXPECT_THROW(build_arguments("symbol", {{name, text}}), std::invalid_argument) << name << "=" << text;
  }
}

TEST(TermqueryArgumentsTest, PayloadIsTheParsedTextItem) {
  // The text item is JSON inside a JSON string and so is parsed a second time. A text that does
  // not parse, as in the second half, is returned as it stands.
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
    // No message, or one with another method, gets no reply; the connection is just closed.
    if (call && (*call)["method"] == "tools/call") {
      const Json& params = (*call)["params"];
      // A call without an action yields "" here and is echoed like any other.
      const bool fail = params["arguments"].value("action", "") == "fail";
      // Echoing the parameters lets a test read from the program's output what the program sent.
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
  // Reached after an exception too, so that the program sees the connection end instead of waiting
  // for a reply.
  writer->close();
}

// Points the program at the fake worker by handing out its socket path. worker_socket is a value
// parameter: the coroutine's frame keeps its own copy while the connection is served.
asio::awaitable<void> serve_daemon(std::shared_ptr<aio::StreamReader> reader,
                                   std::shared_ptr<aio::StreamWriter> writer, std::string worker_socket) {
  try {
    const std::optional<Json> request = co_await transport::read_message(reader, 5.0);
    // The id is the constant 1 here, whereas the worker copies the id of the request it answers.
    Json reply = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"status", "started"}, {"socket_path", worker_socket}}}};
    // A repository named "refused" is refused as the real daemon refuses a directory outside git.
    const std::string repo_path = request ? (*request)["params"].value("repo_path", "") : "";
    if (fs::path(repo_path).filename() == "refused") {
      reply = transport::create_error_response(1, transport::INVALID_PARAMS,
                                               "Path is not a git repository: " + repo_path);
    }
    if (request) co_await transport::write_message(writer, std::move(reply));
  } catch (const std::exception&) {
  }
  writer->close();
}

// Sets up a user of its own, a fake daemon and a fake worker for each test, which then starts the
// real program as a child. The order of the members matters: user_ comes before servers_, so it
// exists before the sockets are served and is destroyed after the servers.
class QueryProcessTest : public ::testing::Test {
 protected:
  QueryProcessTest() {
    // Only "repo" is created. The path that refused() returns is never made; the fake daemon goes
    // by its last component alone.
    fs::create_directories(user_ / "repo" / ".git");
    const std::string worker_socket = (user_ / "w.sock").string();
    transport::ClientHandler daemon_handler = [worker_socket](auto reader, auto writer) {
      return serve_daemon(reader, writer, worker_socket);
    };
    transport::ClientHandler worker_handler = [](auto reader, auto writer) {
      return serve_worker(reader, writer);
    };
    // Filled in the constructor's body because the list needs the worker's socket path, which is
    // built from user_. By then user_ is complete, also for the call that asks for the daemon's
    // path.
    servers_.emplace(std::vector<std::pair<std::string, transport::ClientHandler>>{
        {transport::get_daemon_socket_path(), daemon_handler}, {worker_socket, worker_handler}});
  }
  // Puts "--repo" before the tool's name; tests that need it elsewhere build the whole command
  // line and call run().
  utils::process::RunResult query(const std::vector<std::string>& args) {
    std::vector<std::string> all{"query", "--repo", repo()};
    all.insert(all.end(), args.begin(), args.end());
    return run(all);
  }
  // The program with exactly these arguments.
  utils::process::RunResult run(
      const std::vector<std::string>& args,
      const std::string& settings = R"({"startup_polls": 3, "startup_poll_pause": 0.01})") {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    // Bounds a program that hangs, for instance while it waits for a reply that never comes.
    options.timeout = std::chrono::milliseconds(60'000);
    // The settings travel as text in the environment, so a test can also hand over text that is
    // not JSON.
    options.env = {{"HALVET_SHIM_SETTINGS", settings}};
    return utils::process::run(argv, options);
  }
  std::string repo() const { return (user_ / "repo").string(); }
  // A repository that the fake daemon refuses.
  std::string refused() const { return (user_ / "refused").string(); }

 private:
  test_support::OwnUser user_{"tqt"};
  std::optional<test_support::BackgroundServers> servers_;
};

// Follows one call all the way: "--limit 5" has to arrive as a number, the bare flag "--is-regex"
// as true under the name is_regex, and the non-ASCII query unchanged.
TEST_F(QueryProcessTest, SendsOneToolCallAndPrintsItsResult) {
  const auto run = query({"search", "--action", "code", "--query", "é x", "--limit", "5", "--is-regex"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Parsing both sides leaves spacing and escapes out of the comparison.
  EXPECT_EQ(Json::parse(run.out),
            Json::parse(R"({"name": "search", "arguments": {"action": "code", "query": "é x", "limit": 5,
                                                              "is_regex": true}})"));
}

TEST_F(QueryProcessTest, PrettyIndentsTheResult) {
  const auto run = query({"status", "--pretty"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Compared as text, since the layout is the point: two blanks per level, an empty object kept as
  // {} and one newline at the end.
  EXPECT_EQ(run.out, "{\n  \"name\": \"status\",\n  \"arguments\": {}\n}\n");
}

// The call itself succeeds here; status 1 stems from "isError" in the worker's result. The payload
// still goes to standard output, where a caller can read the reason.
TEST_F(QueryProcessTest, AToolErrorExitsOne) {
  const auto run = query({"search", "--action", "fail", "--query", "q"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"error": "boom"})"));
}

TEST_F(QueryProcessTest, AnOptionThatDoesNotConvertExitsOneWithoutACall) {
  const auto run = query({"search", "--action", "code", "--query", "q", "--limit", "many"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Error: --limit: invalid value 'many'"), std::string::npos) << run.err;
  // The worker would have echoed a call, so empty output goes with none having been made.
  EXPECT_EQ(run.out, "");
}

TEST_F(QueryProcessTest, SchemaIsPrintedWithoutAnyCall) {
  const auto run = query({"symbol", "--schema"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The expected schema comes from the catalogue itself, so a new parameter needs no change here.
  EXPECT_EQ(Json::parse(run.out), paramcatalog::get_mcp_schema("symbol"));
}

// "--repo" is taken before the tool and after it, in both spellings; the refused repository shows
// that the one given is the one used.
TEST_F(QueryProcessTest, RepoMayStandBeforeOrAfterTheTool) {
  using Spelling = std::function<std::vector<std::string>(const std::string&)>;
  // Each entry builds a command line around a given path, so the same spelling can be tried with
  // the accepted and with the refused repository.
  const std::vector<Spelling> spellings = {
      [](const std::string& r) {
        return std::vector<std::string>{"query", "--repo", r, "status", "--action", "check"};
      },
      [](const std::string& r) {
        return std::vector<std::string>{"query", "status", "--action", "check", "--repo", r};
      },
      [](const std::string& r) {
        return std::vector<std::string>{"query", "status", "--repo=" + r, "--action", "check"};
      },
  };
  for (const Spelling& spelling : spellings) {
    const auto accepted = run(spelling(repo()));
    SCOPED_TRACE(::testing::PrintToString(spelling(repo())));
    EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
    EXPECT_EQ(Json::parse(accepted.out),
              Json::parse(R"({"name": "status", "arguments": {"action": "check"}})"));
    // The worker's echo names no repository, so the run above cannot tell which path was used; the
    // refusal quotes it.
    const auto refusal = run(spelling(refused()));
    EXPECT_EQ(refusal.exit_code, 1);
    EXPECT_EQ(refusal.err,
              "Error: Failed to start worker: Path is not a git repository: " + refused() + "\n");
    EXPECT_EQ(refusal.out, "");
  }
}

// A name that is no tool is named back with the list of tools; so is a missing one. Nothing is called.
TEST_F(QueryProcessTest, AnUnknownOrMissingToolListsTheTools) {
  // "Search" differs from a real tool only in its capital letter: names are matched with their
  // case.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"query", "nosuchtool", "--query", "x"}, "Unknown tool: nosuchtool"},
      {{"query", "--repo", "/tmp", "Search"}, "Unknown tool: Search"},
      {{"query"}, "Name the tool to call"},
  };
  for (const auto& [args, start] : cases) {
    const auto ran = run(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    // Status 2 stands for a command line that cannot be understood; a value that does not convert,
    // a refusal by the daemon and a tool error end with 1.
    EXPECT_EQ(ran.exit_code, 2);
    // Pins the wording and the first three names in their order; the loop below then looks for
    // every tool without regard to order.
    EXPECT_TRUE(ran.err.starts_with(start + "; the tools: status, search, symbol,")) << ran.err;
    for (const std::string& tool : paramcatalog::ALL_TOOLS) {
      EXPECT_NE(ran.err.find(" " + tool), std::string::npos) << tool << " missing from: " << ran.err;
    }
    EXPECT_EQ(ran.out, "");
  }
  // An option of neither "query" nor the tool is still refused, wherever it stands.
  const std::vector<std::vector<std::string>> misplaced = {{"query", "--bogus", "status"},
                                                           {"query", "status", "--bogus"}};
  for (const auto& args : misplaced) {
    const auto ran = run(args);
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_NE(ran.err.find("--bogus"), std::string::npos) << ran.err;
  }
}

// The entry of `option` in `help`: its line (indented by two blanks, the option name and a blank) and
// the lines below it that carry on its description, which are indented deeper.
std::string help_entry(const std::string& help, const std::string& option) {
  std::istringstream lines(help);
  std::string line, entry;
  bool inside = false;
  while (std::getline(lines, line)) {
    // Four blanks or more mark a continuation. An option's own line has two, so it never counts as
    // one.
    const bool continues = line.starts_with("    ");
    if (inside && continues) {
      entry += "\n" + line;
    } else if (inside) {
      // The first line that is not indented deeper ends the entry, and nothing after it is looked
      // at.
      break;
    } else if (line.starts_with("  " + option + " ")) {
      // The blank after the name in the match keeps a shorter name from finding a longer one:
      // "--is" does not find "--is-regex".
      entry = line;
      inside = true;
    }
  }
  // Empty when the option is not listed; callers compare with "" to find that out.
  return entry;
}

// Each tool's help opens with the description agents read, and shows every option with its type,
// its default and, for a boolean, the "--no-" form that turns it off.
TEST_F(QueryProcessTest, ToolHelpShowsTheDescriptionTypesDefaultsAndNegations) {
  for (const std::string& tool : paramcatalog::ALL_TOOLS) {
    SCOPED_TRACE(tool);
    const auto ran = run({"query", tool, "--help"});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with(blurbtable::get_full_description(tool) + "\n")) << ran.out;
    EXPECT_NE(help_entry(ran.out, "--repo"), "") << ran.out;
    for (const auto& row : paramcatalog::get_cli_params(tool)) {
      const std::string line = help_entry(ran.out, row.cli_name);
      // help_entry() keeps line breaks and indentation, so the help text has to stand on one line
      // to be found.
      EXPECT_NE(line.find(row.help_text), std::string::npos) << row.cli_name << " in:\n" << ran.out;
      if (row.type == paramcatalog::ValueKind::boolean) {
        // substr(2) drops the leading dashes: "--is-regex" becomes "--no-is-regex".
        EXPECT_NE(help_entry(ran.out, "--no-" + row.cli_name.substr(2)), "") << row.cli_name;
      }
    }
  }
  // The loop above takes its expectations from the catalogue. These are spelled out, so they also
  // notice a change in the catalogue itself, such as another default for "--limit".
  const std::string search = run({"query", "search", "--help"}).out;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"--limit", "--limit INTEGER"},
      {"--limit", "(default: 20)"},
      {"--action", "--action TEXT:{symbols,code,definition,semantic}"},
      {"--action", "(required)"},
      {"--query", "--query TEXT"},
      {"--case-sensitive", "Case-sensitive search (code only) (default: true)"},
      {"--no-case-sensitive", "Turn --case-sensitive off"},
      {"--is-regex", "(default: false)"},
  };
  for (const auto& [option, text] : expected) {
    EXPECT_NE(help_entry(search, option).find(text), std::string::npos) << option << ": " << text << "\n"
                                                                        << search;
  }
  EXPECT_NE(help_entry(run({"query", "file", "--help"}).out, "--kinds").find("--kinds LIST"),
            std::string::npos);
  // The tool list keeps one line per tool: the description's first line.
  const std::string list = run({"query", "--help"}).out;
  for (const std::string& tool : paramcatalog::ALL_TOOLS) {
    EXPECT_NE(help_entry(list, tool).find(blurbtable::BLURBTABLE.at(tool).short_()), std::string::npos)
        << tool << "\n"
        << list;
  }
}

// A boolean option and its "--no-" form send true and false; giving both is a usage error.
TEST_F(QueryProcessTest, NegatedFlagsSendFalse) {
  // Covers the bare flag, the "--no-" form and an explicit "=false", with two different options,
  // so that a negation tied to one name would show.
  const std::vector<std::pair<std::string, bool>> cases = {{"--case-sensitive", true},
                                                           {"--no-case-sensitive", false},
                                                           {"--case-sensitive=false", false},
                                                           {"--no-is-regex", false}};
  for (const auto& [flag, sent] : cases) {
    const auto ran = query({"search", "--action", "code", "--query", "q", flag});
    SCOPED_TRACE(flag);
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    const Json arguments = Json::parse(ran.out)["arguments"];
    // Only "--no-is-regex" concerns is_regex; the other three cases set case_sensitive.
    const std::string name = flag.starts_with("--no-is") ? "is_regex" : "case_sensitive";
    EXPECT_EQ(arguments[name], sent) << ran.out;
  }
  // The negated form stands first, so a rule by which the last one wins would send true; the
  // program must refuse instead.
  const auto both =
      query({"search", "--action", "code", "--query", "q", "--no-case-sensitive", "--case-sensitive"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
  EXPECT_EQ(both.out, "");
}

// Settings that are not JSON are refused with the place and the reason in words.
TEST_F(QueryProcessTest, MalformedSettingsAreExplainedInPlainWords) {
  // The text goes wrong in its second line: after two blanks the first slash stands in column 3,
  // counted from 1.
  const auto ran = run({"query", "--repo", repo(), "status"}, "{\n  // fast\n}");
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(
      ran.err,
      "Error: HALVET_SHIM_SETTINGS: not valid JSON at line 2, column 3: expected a member name in double "
      "quotes (JSON allows no comments and no trailing commas)\n");
}

}  // namespace
}  // namespace halvet_mordane::termquery
