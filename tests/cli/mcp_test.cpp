// `halvet-mordane mcp` as a real child process speaking the agent protocol over pipes, on a temporary
// git repository indexed by `rebuild`.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "nlohmann/json.hpp"
#include "support/chat_server.h"
#include "support/held_history.h"
#include "support/line_child.h"
#include "support/spawned_program.h"
#include "support/temp_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

utils::process::RunResult hm(const std::vector<std::string>& args, const fs::path& cwd,
                             const std::optional<std::string>& input = std::nullopt) {
  std::vector<std::string> argv{HM_BINARY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  utils::process::RunOptions options;
  options.cwd = cwd.string();
  options.input = input;
  options.timeout = std::chrono::milliseconds(120'000);
  // A user-wide configuration of the machine running the tests must not reach the server.
  options.env = {{"XDG_CONFIG_HOME", (cwd / "config-home").string()}};
  return utils::process::run(argv, options);
}

std::string tool_call(int id, const std::string& name, const Json& arguments) {
  return test_support::tool_call_line(id, name, arguments);
}

std::string initialize() {
  return test_support::initialize_lines();
}

// The responses on standard output by id; every line must be one JSON-RPC message.
std::map<Json, Json> responses_by_id(const std::string& out) {
  std::map<Json, Json> responses;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const Json message = Json::parse(line);
    EXPECT_EQ(message["jsonrpc"], "2.0") << line;
    EXPECT_FALSE(responses.contains(message["id"])) << line;
    responses[message["id"]] = message;
  }
  return responses;
}

// The JSON object in the one text item of a tool call's result.
Json tool_result(const Json& response) {
  const Json& content = response.at("result").at("content");
  EXPECT_EQ(content.size(), 1u) << response;
  EXPECT_EQ(content[0]["type"], "text");
  return utils::pyjson::loads(content[0]["text"].get<std::string>());
}

class McpTest : public ::testing::Test {
 protected:
  McpTest() : root(dir.path() / "repo") {
    test_support::init_repo(root);
    test_support::write_file(root / "pkg/core.py", "def helper():\n    return 1\n");
    test_support::write_file(root / "pkg/app.py",
                             "from pkg.core import helper\n\n\ndef main():\n    return helper()\n");
    test_support::commit(root, "initial");
  }

  void rebuild() {
    const auto built = hm({"rebuild", "--repo", root.string()}, dir.path());
    ASSERT_EQ(built.exit_code, 0) << built.err;
  }

  // 150 modules that call the helper, committed and indexed: a pass over them takes a while.
  void rebuild_with_many_callers() {
    for (int i = 0; i < 150; ++i) {
      test_support::write_file(
          root / fmt::format("pkg/mod{}.py", i),
          fmt::format("from pkg.core import helper\n\n\ndef use_{}():\n    return helper()\n", i));
    }
    test_support::commit(root, "modules");
    rebuild();
  }

  // A server held open for a conversation.
  test_support::LineChild serving() {
    return test_support::LineChild({"mcp", "--repo", root.string()},
                                   {{"XDG_CONFIG_HOME", (dir.path() / "config-home").string()}});
  }

  utils::process::RunResult serve(const std::string& input) {
    return hm({"mcp", "--repo", root.string()}, dir.path(), input);
  }

  test_support::TempDir dir;
  fs::path root;
};

TEST_F(McpTest, ServesEveryToolUntilTheInputEnds) {
  rebuild();
  const std::vector<std::pair<std::string, Json>> calls = {
      {"status", Json::object()},
      {"search", Json{{"query", "helper"}}},
      {"symbol", Json{{"fqn", "pkg.core.helper"}}},
      {"file", Json{{"path", "pkg/app.py"}}},
      {"files", Json::object()},
      {"architecture", Json::object()},
      {"git", Json::object()},
      {"quality", Json::object()},
      {"context", Json{{"task", "helper"}}},
      {"tests", Json{{"action", "for_file"}, {"path", "pkg/core.py"}}},
      {"explore", Json{{"query", "helper"}}},
      {"remember", Json{{"action", "store"}, {"key", "owner"}, {"value", "the platform team"}}},
      {"wiki", Json{{"action", "status"}}},
      {"config", Json{{"action", "list"}}},
  };
  std::string input = initialize() + test_support::request_line(2, "tools/list", Json::object());
  for (std::size_t i = 0; i < calls.size(); ++i)
    input += tool_call(10 + static_cast<int>(i), calls[i].first, calls[i].second);
  input += "{\"jsonrpc\": \"2.0\", \"id\": 99, \"method\": \n";
  input += tool_call(100, "Search", Json::object());

  const auto served = serve(input);
  ASSERT_EQ(served.exit_code, 0) << served.err;
  std::map<Json, Json> responses = responses_by_id(served.out);
  ASSERT_EQ(responses.size(), 2 + calls.size() + 2) << served.out;

  EXPECT_EQ(responses[1]["result"]["serverInfo"]["name"], "mordane");
  const Json& tools = responses[2]["result"]["tools"];
  ASSERT_EQ(tools.size(), 14u);
  std::vector<std::string> listed;
  for (const Json& tool : tools) listed.push_back(tool["name"]);
  for (const auto& [name, arguments] : calls) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  }

  std::map<std::string, Json> results;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json result = tool_result(responses[Json(10 + static_cast<int>(i))]);
    ASSERT_TRUE(result.is_object()) << calls[i].first;
    EXPECT_EQ(responses[Json(10 + static_cast<int>(i))]["result"]["isError"], false) << calls[i].first;
    EXPECT_FALSE(result.contains("error")) << calls[i].first << ": " << result;
    results[calls[i].first] = result;
  }
  EXPECT_EQ(results["status"]["status"], "ready");
  EXPECT_EQ(results["status"]["branch"], "main");
  EXPECT_EQ(results["status"]["files_indexed"], 2);
  EXPECT_EQ(results["search"]["symbols"][0]["fqn"], "pkg.core.helper");
  EXPECT_EQ(results["files"]["total_count"], 2);
  EXPECT_EQ(results["wiki"]["built"], false);
  EXPECT_EQ(results["wiki"]["total_sources"], 2);
  EXPECT_EQ(results["config"]["sections"]["wiki"]["retrieval_top_k"]["value"], 30);
  EXPECT_TRUE(fs::exists(root / "memory/codebase-index/config.yaml"));

  // The malformed line gets a parse error and the lines after it are still answered.
  EXPECT_EQ(responses[Json(nullptr)]["error"]["code"], -32700);
  EXPECT_EQ(tool_result(responses[100]), (Json{{"error", "Unknown tool: Search"}, {"tool", "Search"}}));
  // Only the server's own error objects are flagged; a handler's error result is an ordinary answer.
  EXPECT_EQ(responses[100]["result"]["isError"], true);
  EXPECT_NE(served.err.find("Tool Search validation error"), std::string::npos) << served.err;

  // What one server stored, the next one recalls from the same index file.
  const auto again =
      serve(initialize() + tool_call(2, "remember", Json{{"action", "recall"}, {"key", "owner"}}));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  std::map<Json, Json> recalled = responses_by_id(again.out);
  EXPECT_NE(tool_result(recalled[2]).dump().find("the platform team"), std::string::npos) << again.out;
}

// The composite actions about a change, through the server: the checked-out branch against main.

// A client that keeps fewer characters of a result asks for them, and every answer fits, saying first
// that it was cut.
TEST_F(McpTest, AnswersFitTheBudgetTheClientAsksFor) {
  rebuild_with_many_callers();
  constexpr std::size_t kBudget = 4000;
  const std::string input =
      initialize() +
      tool_call(10, "symbol", Json{{"action", "references"}, {"fqn", "pkg.core.helper"}, {"limit", 200}}) +
      tool_call(11, "quality", Json{{"action", "impact"}, {"fqn", "pkg.core.helper"}});
  const auto served =
      hm({"mcp", "--repo", root.string(), "--answer-budget", std::to_string(kBudget)}, dir.path(), input);
  ASSERT_EQ(served.exit_code, 0) << served.err;
  std::map<Json, Json> responses = responses_by_id(served.out);
  for (int id : {10, 11}) {
    const std::string text = responses[Json(id)]["result"]["content"][0]["text"].get<std::string>();
    EXPECT_LE(text.size(), kBudget) << id;
    const Json result = utils::pyjson::loads(text);
    EXPECT_EQ(result.begin().key(), "truncated") << text.substr(0, 300);
    EXPECT_EQ(result["truncated"], true) << id;
  }
  const auto refused =
      hm({"mcp", "--repo", root.string(), "--answer-budget", "10"}, dir.path(), initialize());
  EXPECT_NE(refused.exit_code, 0);
}

// Without the flag, the budget is the configuration's `context.answer_budget`, read as each call runs;
// the flag wins over it, and a setting outside the budgets a client may ask for gives the default.
TEST_F(McpTest, AnswersFitTheBudgetTheConfigurationGivesUnlessTheFlagSaysOtherwise) {
  rebuild_with_many_callers();
  const std::string input =
      initialize() +
      tool_call(10, "symbol", Json{{"action", "references"}, {"fqn", "pkg.core.helper"}, {"limit", 200}});
  const auto answer_text = [this, &input](const std::vector<std::string>& flag) {
    std::vector<std::string> args{"mcp", "--repo", root.string()};
    args.insert(args.end(), flag.begin(), flag.end());
    const auto served = hm(args, dir.path(), input);
    EXPECT_EQ(served.exit_code, 0) << served.err;
    std::map<Json, Json> responses = responses_by_id(served.out);
    return responses[Json(10)]["result"]["content"][0]["text"].get<std::string>();
  };
  const std::size_t whole = answer_text({"--answer-budget", "1000000"}).size();
  ASSERT_GT(whole, 8000u);  // the references of 150 callers: more than any budget below
  struct Case {
    std::string setting;
    std::vector<std::string> flag;
    std::size_t budget;
  };
  const std::vector<Case> cases = {
      {"4000", {}, 4000},
      {"4000", {"--answer-budget", "6000"}, 6000},
      {"10", {}, std::min<std::size_t>(whole, 40000)},
  };
  const fs::path config = root / "memory" / "codebase-index" / "config.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + (c.flag.empty() ? "" : " with --answer-budget " + c.flag[1]));
    test_support::write_file(config, "context:\n  answer_budget: " + c.setting + "\n");
    const std::string text = answer_text(c.flag);
    EXPECT_LE(text.size(), c.budget);
    // Cut to that budget, not to a smaller one: what is left is most of it.
    EXPECT_GE(text.size(), c.budget * 4 / 5);
  }
}

// An index that holds nothing yet answers every tool empty: each answer says why, until it is built.
TEST_F(McpTest, AnswersFromAnIndexThatHoldsNothingSaySo) {
  const std::vector<std::pair<std::string, Json>> calls = {
      {"search", Json{{"query", "helper"}}},
      {"symbol", Json{{"action", "callers"}, {"fqn", "pkg.core.helper"}}},
      {"files", Json::object()},
  };
  const auto ask = [&] {
    std::string input = initialize();
    for (std::size_t i = 0; i < calls.size(); ++i)
      input += tool_call(10 + static_cast<int>(i), calls[i].first, calls[i].second);
    const auto served = serve(input);
    EXPECT_EQ(served.exit_code, 0) << served.err;
    return responses_by_id(served.out);
  };
  std::map<Json, Json> before = ask();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json result = tool_result(before[Json(10 + static_cast<int>(i))]);
    EXPECT_NE(result.value("index_note", "").find("holds no files yet"), std::string::npos)
        << calls[i].first << ": " << result.dump();
  }
  rebuild();
  std::map<Json, Json> after = ask();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json result = tool_result(after[Json(10 + static_cast<int>(i))]);
    EXPECT_FALSE(result.contains("index_note")) << calls[i].first << ": " << result.dump();
  }
}

// An agent that names a symbol by its short name, or with a typo, gets an error it can act on: the
// symbols of the nearest names, with the fully qualified name to call again with.
TEST_F(McpTest, AMissingSymbolIsAnErrorThatNamesTheNearestOnes) {
  rebuild();
  const std::vector<std::pair<std::string, Json>> calls = {
      {"symbol", Json{{"action", "callers"}, {"fqn", "helper"}}},
      {"quality", Json{{"action", "impact"}, {"fqn", "pkg.core.helpr"}}},
  };
  std::string input = initialize();
  for (std::size_t i = 0; i < calls.size(); ++i)
    input += tool_call(10 + static_cast<int>(i), calls[i].first, calls[i].second);
  const auto served = serve(input);
  ASSERT_EQ(served.exit_code, 0) << served.err;
  std::map<Json, Json> responses = responses_by_id(served.out);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& response = responses[Json(10 + static_cast<int>(i))];
    EXPECT_EQ(response["result"]["isError"], true) << calls[i].first << ": " << response.dump();
    const Json result = tool_result(response);
    EXPECT_NE(result.value("error", "").find(calls[i].second["fqn"].get<std::string>()), std::string::npos)
        << result.dump();
    ASSERT_FALSE(result["candidates"].empty()) << result.dump();
    EXPECT_EQ(result["candidates"][0]["fqn"], "pkg.core.helper") << result.dump();
  }
}
TEST_F(McpTest, ChangeAwarePackAndRecommendedTests) {
  test_support::write_file(root / "tests/test_core.py",
                           "from pkg.core import helper\n\n\ndef test_helper():\n    assert helper() == 1\n");
  test_support::commit(root, "tests");
  test_support::git(root, {"checkout", "-q", "-b", "feature"});
  test_support::write_file(root / "pkg/core.py", "def helper():\n    return 2\n");
  test_support::commit(root, "change");
  rebuild();

  const auto served =
      serve(initialize() + tool_call(2, "context", Json{{"action", "delta"}, {"base_branch", "main"}}) +
            tool_call(3, "tests", Json{{"action", "recommended"}, {"changed_files", {"pkg/core.py"}}}));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  std::map<Json, Json> responses = responses_by_id(served.out);

  const Json pack = tool_result(responses[2]);
  EXPECT_EQ(pack["affected_files"], (Json{"pkg/core.py"})) << pack;
  EXPECT_EQ(pack["symbols"][0]["fqn"], "pkg.core.helper");
  std::vector<std::string> callers;
  for (const Json& caller : pack["callers"]) callers.push_back(caller["name"]);
  EXPECT_EQ(callers, (std::vector<std::string>{"main", "test_helper"}));
  EXPECT_EQ(pack["base_branch"], "main");
  EXPECT_EQ(pack["next_steps"][0]["tool"], "tests");

  const Json tests = tool_result(responses[3]);
  EXPECT_EQ(tests["tests"],
            (Json{{{"path", "tests/test_core.py"},
                   {"priority", "high"},
                   {"reasons", {"directly tests pkg/core.py", "calls helper from pkg/core.py"}},
                   {"covers", {"pkg/core.py"}}}}))
      << tests;
  EXPECT_EQ(tests["changed_files_analyzed"], 1);
}

// A question in plain words, none of whose words a name holds as it stands, finds the symbol whose name
// holds their stems.
TEST_F(McpTest, ExploreAnswersAQuestionInPlainWords) {
  test_support::write_file(root / "web/cookies.py",
                           "def sign_session_cookie(value):\n    return value\n\n\n"
                           "def parse_cookie_header(header):\n    return header\n");
  test_support::commit(root, "cookies");
  rebuild();

  const auto served =
      serve(initialize() + tool_call(2, "explore", Json{{"query", "where are session cookies signed"}}));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  const Json answer = tool_result(responses_by_id(served.out)[2]);
  ASSERT_TRUE(answer.contains("symbols")) << answer;
  EXPECT_EQ(answer["symbols"][0]["fqn"], "web.cookies.sign_session_cookie") << answer;
  EXPECT_EQ(answer["symbols"][0]["matched_terms"], (Json{"session", "cook", "sign"})) << answer;
  EXPECT_EQ(answer["next_steps"][0]["args"]["fqn"], "web.cookies.sign_session_cookie") << answer;
}

// A branch with one file changed in a commit and another edited but not committed: asked with the base
// branch, the recommendation covers both.
TEST_F(McpTest, RecommendedTestsSinceTheBaseBranchTakeCommittedAndUncommittedChanges) {
  test_support::write_file(root / "tests/test_core.py",
                           "from pkg.core import helper\n\n\ndef test_helper():\n    assert helper() == 1\n");
  test_support::write_file(root / "tests/test_app.py",
                           "from pkg.app import main\n\n\ndef test_main():\n    assert main() == 1\n");
  test_support::commit(root, "tests");
  test_support::git(root, {"checkout", "-q", "-b", "feature"});
  test_support::write_file(root / "pkg/core.py", "def helper():\n    return 2\n");
  test_support::commit(root, "change");
  rebuild();
  test_support::write_file(root / "pkg/app.py",
                           "from pkg.core import helper\n\n\ndef main():\n    return helper() + 1\n");

  const auto served =
      serve(initialize() + tool_call(2, "tests", Json{{"action", "recommended"}, {"base_branch", "main"}}) +
            tool_call(3, "tests", Json{{"action", "recommended"}}));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  std::map<Json, Json> responses = responses_by_id(served.out);

  const Json since_base = tool_result(responses[2]);
  EXPECT_EQ(since_base["changed_files_analyzed"], 2) << since_base;
  std::map<std::string, Json> covers;
  for (const Json& test : since_base["tests"]) covers[test["path"]] = test["covers"];
  EXPECT_EQ(covers["tests/test_core.py"], (Json{"pkg/core.py"})) << since_base;
  // The app's test reaches the core through the app.
  EXPECT_EQ(covers["tests/test_app.py"], (Json{"pkg/app.py", "pkg/core.py"})) << since_base;

  // Without the base branch the uncommitted edit alone is the change.
  const Json uncommitted = tool_result(responses[3]);
  EXPECT_EQ(uncommitted["changed_files_analyzed"], 1) << uncommitted;
  EXPECT_EQ(uncommitted["tests"][0]["covers"], (Json{"pkg/app.py"})) << uncommitted;
}

// A module that hundreds of test files cover: through the server, each answer stays within what an
// agent accepts and the offset the hint names reaches the next page.
TEST_F(McpTest, TestsOfAWidelyCoveredFileComeInPagesAnAgentAccepts) {
  std::string core;
  std::string imports = "from pkg.core import helper";
  for (int i = 0; i < 5; ++i) {
    core += "def helper_with_a_long_descriptive_name_" + std::to_string(i) + "():\n    return 1\n\n\n";
    imports += ", helper_with_a_long_descriptive_name_" + std::to_string(i);
  }
  test_support::write_file(root / "pkg/core.py", "def helper():\n    return 1\n\n\n" + core);
  constexpr int kTests = 250;
  for (int t = 0; t < kTests; ++t) {
    test_support::write_file(root / ("tests/test_core_behaviour_" + std::to_string(t) + ".py"),
                             imports + "\n\n\ndef test_case():\n    assert helper() == 1\n");
  }
  test_support::commit(root, "many tests");
  rebuild();

  const auto first_call =
      serve(initialize() +
            tool_call(2, "tests", Json{{"action", "for_file"}, {"path", "pkg/core.py"}, {"limit", 200}}));
  ASSERT_EQ(first_call.exit_code, 0) << first_call.err;
  std::map<Json, Json> responses = responses_by_id(first_call.out);
  // About 25,000 tokens is what agent clients take; four bytes a token is generous for this text.
  constexpr std::size_t kAgentLimitBytes = 25'000 * 4;
  EXPECT_LT(responses[2]["result"]["content"][0]["text"].get<std::string>().size(), kAgentLimitBytes);
  const Json first = tool_result(responses[2]);
  EXPECT_EQ(first["total_count"], kTests) << first;
  EXPECT_EQ(first["has_more"], true);
  const auto shown = static_cast<std::int64_t>(first["tests"].size());
  ASSERT_GT(shown, 0);
  ASSERT_LT(shown, 200);
  EXPECT_EQ(first["hint"], "Showing " + std::to_string(shown) + " of 250. Use offset/limit to paginate.");

  const auto second_call = serve(
      initialize() +
      tool_call(2, "tests",
                Json{{"action", "for_file"}, {"path", "pkg/core.py"}, {"limit", 200}, {"offset", shown}}));
  ASSERT_EQ(second_call.exit_code, 0) << second_call.err;
  const Json second = tool_result(responses_by_id(second_call.out)[2]);
  EXPECT_EQ(second["offset"], shown) << second;
  ASSERT_FALSE(second["tests"].empty());
  for (const Json& test : second["tests"]) {
    for (const Json& earlier : first["tests"]) EXPECT_NE(test["path"], earlier["path"]);
  }
}

// The composite context actions through the whole server: the trace is mapped with the served checkout
// as its root, and the documentation pack reads that checkout.
TEST_F(McpTest, ContextMapsTracesAndPacksDocumentation) {
  test_support::write_file(root / "README.md", "# Pkg\n\nHelpers for the app.\n");
  rebuild();
  const std::string trace = "Traceback (most recent call last):\n  File \"" + (root / "pkg/app.py").string() +
                            "\", line 5, in main\n  File \"" + (root / "pkg/core.py").string() +
                            "\", line 2, in helper\nValueError: boom\n";
  const auto served =
      serve(initialize() +
            tool_call(2, "context", Json{{"action", "trace"}, {"trace", trace}, {"include_callers", true}}) +
            tool_call(3, "context", Json{{"action", "docs"}, {"include", {"readme"}}}));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  std::map<Json, Json> responses = responses_by_id(served.out);

  const Json mapped = tool_result(responses[2]);
  ASSERT_EQ(mapped["total_matched"], 2) << mapped;
  EXPECT_EQ(mapped["matches"][0]["file"], "pkg/app.py");
  EXPECT_EQ(mapped["matches"][0]["symbol"]["fqn"], "pkg.app.main");
  EXPECT_EQ(mapped["matches"][1]["symbol"]["fqn"], "pkg.core.helper");
  EXPECT_EQ(mapped["matches"][1]["callers"][0]["fqn"], "pkg.app.main");
  EXPECT_EQ(mapped["unmatched_lines"], (Json{"Traceback (most recent call last):", "ValueError: boom"}));
  EXPECT_TRUE(mapped.contains("next_steps"));

  const Json docs = tool_result(responses[3]);
  ASSERT_EQ(docs["total_files"], 1) << docs;
  EXPECT_EQ(docs["docs"][0]["path"], "README.md");
  EXPECT_EQ(docs["summary"], "Helpers for the app.");
}

// The input may end while a forced reindex still runs: it is stopped and the server exits cleanly, with
// the index file whole.
TEST_F(McpTest, InputEndingDuringAReindexStopsItCleanly) {
  rebuild();
  const auto served = serve(initialize() + tool_call(2, "status", Json{{"action", "reindex"}}));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  std::map<Json, Json> responses = responses_by_id(served.out);
  EXPECT_EQ(tool_result(responses[2])["status"], "accepted");
  const auto after = serve(initialize() + tool_call(2, "status", Json::object()));
  ASSERT_EQ(after.exit_code, 0) << after.err;
  std::map<Json, Json> checked = responses_by_id(after.out);
  EXPECT_EQ(tool_result(checked[2])["status"], "ready");
  EXPECT_GE(tool_result(checked[2])["files_indexed"], 2);
}

// An empty index is made to serve from, and the status says that nothing is indexed yet and how to
// index, rather than "ready" and "healthy".
TEST_F(McpTest, RepositoryWithoutAnIndexServesAnEmptyOneAndSaysSo) {
  const auto served = serve(initialize() + tool_call(2, "status", Json::object()));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  std::map<Json, Json> responses = responses_by_id(served.out);
  const Json status = tool_result(responses[2]);
  EXPECT_EQ(status["files_indexed"], 0);
  EXPECT_EQ(status["status"], "not_initialized");
  EXPECT_EQ(status["health"], "unknown");
  EXPECT_NE(status["message"].get<std::string>().find("rebuild"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(root / "memory/codebase-index/index.db"));
}

TEST_F(McpTest, DamagedIndexIsMovedAsideAndServedAfresh) {
  const fs::path index = root / "memory/codebase-index/index.db";
  test_support::write_file(index, std::string(8192, '\x5a'));
  const auto served = serve(initialize() + tool_call(2, "status", Json::object()));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  std::map<Json, Json> responses = responses_by_id(served.out);
  EXPECT_EQ(tool_result(responses[2])["files_indexed"], 0);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(index.parent_path())) {
    if (entry.path().filename().string().starts_with("index.db.corrupt-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test_support::read_file(aside[0]), std::string(8192, '\x5a'));
}

TEST_F(McpTest, PathThatIsNoRepositoryExitsWithoutCreatingAnything) {
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  const auto served = hm({"mcp", "--repo", plain.string()}, dir.path(), initialize());
  EXPECT_EQ(served.exit_code, 2);
  EXPECT_NE(served.err.find("not a git repository"), std::string::npos) << served.err;
  EXPECT_TRUE(served.out.empty()) << served.out;
  EXPECT_TRUE(fs::is_empty(plain));
}

// A terminating signal ends serving while the agent still holds standard input open: the server shuts
// down in order and exits with status 0.
TEST_F(McpTest, TerminationSignalEndsServingCleanly) {
  rebuild();
  test_support::LineChild server = serving();
  server.send(initialize());
  // The answer to initialize shows that the server is serving before the signal arrives.
  EXPECT_EQ(server.read_message()["result"]["serverInfo"]["name"], "mordane");
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const int status = server.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The process that started the server dies while another process still holds the server's input
// open: the server sees its parent gone and ends on its own. The test adopts the orphaned server
// (a subreaper), so that it can wait for it.
TEST_F(McpTest, TheServerEndsWhenItsParentDies) {
  rebuild();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  // Made before the fork: a child of a process with threads runs nothing that may take a lock.
  std::vector<std::string> env_text =
      test_support::spawn_environment({{"XDG_CONFIG_HOME", (dir.path() / "config-home").string()}});
  std::vector<char*> env;
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string binary = HM_BINARY_PATH;
  std::string mcp = "mcp";
  std::string repo_flag = "--repo";
  std::string repo_text = root.string();
  std::vector<char*> argv{binary.data(), mcp.data(), repo_flag.data(), repo_text.data(), nullptr};
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const pid_t server = ::fork();
    if (server == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      ::close(input[1]);
      ::close(output[0]);
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(127);
    }
    // Stands for the agent: it lives until the test ends it.
    for (;;) ::pause();
  }
  ::close(input[0]);
  ::close(output[1]);
  const std::string hello = initialize();
  ASSERT_EQ(::write(input[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  // The answer to initialize shows that the server serves, and watches its parent, before it dies.
  std::string line;
  char c = 0;
  while (::read(output[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  EXPECT_NE(line.find("mordane"), std::string::npos) << line;

  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  // The orphaned server is now this process's child; its input stays open here. The bound is only
  // for a server that never ends, which is the fault.
  pid_t ended = 0;
  for (int tries = 0; tries < 600 && ended == 0; ++tries) {
    ended = ::waitpid(-1, &status, WNOHANG);
    if (ended == 0) ::usleep(100 * 1000);
  }
  if (ended == 0) {
    // Its input ending stops it, so that no process is left behind.
    ::close(input[1]);
    input[1] = -1;
    ended = ::waitpid(-1, &status, 0);
    ADD_FAILURE() << "the server outlived its parent";
  }
  if (input[1] >= 0) ::close(input[1]);
  ::close(output[0]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(ended, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The documentation tool end to end: a page set built without a model in one session, then a
// question answered by the chat model in the next, grounded in those pages and the index.
TEST_F(McpTest, PageSetBuiltThenAQuestionAnsweredFromIt) {
  rebuild();
  test_support::write_file(root / "memory/codebase-index/config.yaml",
                           "daemon:\n  embedding_backend: tfidf\ngeneration:\n  provider: openai\n"
                           "  model: test-model\n  stream: false\n  max_retries: 0\n");
  const std::map<std::string, std::string> home = {
      {"XDG_CONFIG_HOME", (dir.path() / "config-home").string()}};
  {
    test_support::LineChild server({"mcp", "--repo", root.string()}, home);
    server.send(initialize());
    ASSERT_EQ(server.read_message()["id"], 1);
    const Json built = tool_result(server.call(2, "wiki", Json{{"action", "generate"}}));
    ASSERT_EQ(built["status"], "completed") << built;
    EXPECT_EQ(built["used_llm"], false) << built;
    const Json listed = tool_result(server.call(3, "wiki", Json{{"action", "list"}}));
    ASSERT_GT(listed["total_count"].get<int>(), 0) << listed;
    const Json page = tool_result(
        server.call(4, "wiki", Json{{"action", "read"}, {"page_id", listed["pages"][0]["page_id"]}}));
    EXPECT_FALSE(page["content"].get<std::string>().empty()) << page;
    server.close_input();
    ASSERT_EQ(WEXITSTATUS(server.wait()), 0);
  }

  test_support::ChatServer chat({test_support::chat_reply("`helper` in pkg/core.py returns 1.", 120, 9)});
  test_support::write_file(dir.path() / "config-home/halvet-mordane/config.yaml",
                           "generation:\n  base_url: " + chat.base_url() + "\n");
  std::map<std::string, std::string> keyed = home;
  keyed["HALVET_LLM_API_KEY"] = "sk-test";
  test_support::LineChild server({"mcp", "--repo", root.string()}, keyed);
  server.send(initialize());
  ASSERT_EQ(server.read_message()["id"], 1);
  const Json status = tool_result(server.call(2, "wiki", Json::object()));
  EXPECT_EQ(status["configured"], true) << status;
  EXPECT_EQ(status["built"], true) << status;
  const Json answer = tool_result(server.call(
      3, "wiki", Json{{"action", "ask"}, {"mode", "answer"}, {"query", "What does helper return?"}}));
  EXPECT_EQ(answer["mode"], "answer") << answer;
  EXPECT_EQ(answer["answer"], "`helper` in pkg/core.py returns 1.") << answer;
  EXPECT_EQ(answer["tokens"], (Json{{"prompt", 120}, {"completion", 9}})) << answer;
  EXPECT_FALSE(answer["sections"].empty()) << answer;
  ASSERT_EQ(chat.requests().size(), 1u);
  // The model saw the page text and the index's code layer.
  EXPECT_NE(chat.requests()[0].body.find("CODE SYMBOLS & SNIPPETS"), std::string::npos);
  const Json refused = tool_result(server.call(
      4, "config",
      Json{{"action", "set"}, {"section", "generation"}, {"key", "base_url"}, {"value", "http://x"}}));
  EXPECT_NE(refused["error"].get<std::string>().find("generation.base_url"), std::string::npos) << refused;
  server.close_input();
  EXPECT_EQ(WEXITSTATUS(server.wait()), 0);
}

// A clearing reindex builds beside the live index: calls made meanwhile keep answering from the old
// index, and once it is adopted they answer from the new one, which holds what changed meanwhile.
TEST_F(McpTest, ForcedReindexWhileCallsContinue) {
  rebuild_with_many_callers();
  test_support::write_file(root / "pkg/late.py", "def arrived_late():\n    return 2\n");

  test_support::LineChild server = serving();
  server.send(initialize());
  ASSERT_EQ(server.read_message()["id"], 1);
  const Json accepted =
      tool_result(server.call(2, "status", Json{{"action", "reindex"}, {"clear_existing", true}}));
  ASSERT_EQ(accepted["status"], "accepted") << accepted;

  int id = 3;
  int calls_while_indexing = 0;
  std::string status;
  for (int round = 0; round < 2000 && status != "ready"; ++round) {
    const Json found = tool_result(server.call(id++, "search", Json{{"query", "helper"}}));
    ASSERT_FALSE(found.contains("error")) << found;
    ASSERT_FALSE(found.value("symbols", Json::array()).empty()) << found;
    EXPECT_EQ(found["symbols"][0]["fqn"], "pkg.core.helper") << found;
    const Json callers =
        tool_result(server.call(id++, "symbol", Json{{"fqn", "pkg.core.helper"}, {"action", "callers"}}));
    ASSERT_FALSE(callers.contains("error")) << callers;
    EXPECT_GE(callers["total_count"], 151) << callers;
    const Json state = tool_result(server.call(id++, "status", Json::object()));
    status = state["status"];
    if (status != "ready") ++calls_while_indexing;
  }
  ASSERT_EQ(status, "ready");
  const Json late = tool_result(server.call(id++, "search", Json{{"query", "arrived_late"}}));
  ASSERT_FALSE(late.value("symbols", Json::array()).empty()) << late;
  EXPECT_EQ(late["symbols"][0]["fqn"], "pkg.late.arrived_late") << late;
  const Json state = tool_result(server.call(id++, "status", Json::object()));
  EXPECT_EQ(state["files_indexed"], 153) << state;
  server.close_input();
  const int exit_status = server.wait();
  ASSERT_TRUE(WIFEXITED(exit_status)) << exit_status;
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
  // How many calls overlapped the build depends on the machine; the answers above hold either way.
  RecordProperty("calls_while_indexing", calls_while_indexing);
}

// Runs `sql` on the index file with a connection of its own; false when SQLite refused it.
bool run_on_index(const fs::path& db_path, const std::string& sql) {
  sqlite3* handle = nullptr;
  bool done = sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(handle);
  return done;
}

// An index left as a pass killed in its edge stage leaves it: every file and symbol stored, no edge
// made, the pass's mark still there. The server started over it never calls it ready while the edges
// are missing, and brings it back to what a rebuild holds by itself.
TEST_F(McpTest, AnIndexWhosePassDidNotFinishIsMadeWholeBeforeItIsCalledReady) {
  rebuild_with_many_callers();
  const fs::path index = root / "memory/codebase-index/index.db";
  ASSERT_TRUE(run_on_index(index,
                           "DELETE FROM edges; INSERT INTO schema_info (key, value) "
                           "VALUES ('index_pass_unfinished', 'delta')"));

  test_support::LineChild server = serving();
  server.send(initialize());
  ASSERT_EQ(server.read_message()["id"], 1);
  int id = 2;
  std::string status;
  for (int round = 0; round < 2000 && status != "ready"; ++round) {
    const Json state = tool_result(server.call(id++, "status", Json::object()));
    status = state["status"];
    const Json callers =
        tool_result(server.call(id++, "symbol", Json{{"fqn", "pkg.core.helper"}, {"action", "callers"}}));
    if (status == "ready") {
      EXPECT_EQ(callers["total_count"], 151) << "ready over a half-made graph: " << state << callers;
    } else {
      EXPECT_EQ(status, "indexing") << state;
      ::usleep(20'000);
    }
  }
  ASSERT_EQ(status, "ready");
  const Json state = tool_result(server.call(id++, "status", Json::object()));
  EXPECT_FALSE(state.contains("message")) << state;
  server.close_input();
  const int exit_status = server.wait();
  ASSERT_TRUE(WIFEXITED(exit_status)) << exit_status;
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
}

// The row of `PRAGMA wal_checkpoint(TRUNCATE)` on the index: busy, log frames, frames checkpointed.
std::vector<int> truncating_checkpoint(const fs::path& db_path) {
  sqlite3* handle = nullptr;
  std::vector<int> row;
  if (sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      for (int column = 0; column < 3; ++column) row.push_back(sqlite3_column_int(stmt, column));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return row;
}

class McpSlowCallTest : public McpTest {
 protected:
  McpSlowCallTest() : history(dir.path()) {}

  test_support::LineChild serving_with_held_history() {
    return test_support::LineChild(
        {"mcp", "--repo", root.string()},
        {{"XDG_CONFIG_HOME", (dir.path() / "config-home").string()}, {"PATH", history.path()}});
  }

  test_support::HeldHistory history;
};

// A call that waits on git's history does not hold up the others: a status and a search sent while it
// is held are both answered before it, and it is answered in full once git goes on.
TEST_F(McpSlowCallTest, CallsAreAnsweredWhileASlowOneWaits) {
  rebuild();
  test_support::LineChild server = serving_with_held_history();
  server.send(initialize());
  ASSERT_EQ(server.read_message()["id"], 1);
  server.send(tool_call(2, "git", Json{{"action", "hotspots"}, {"since", "5000d"}}));
  ASSERT_TRUE(history.wait_until_held());
  history.release_at_the_latest_after(std::chrono::seconds(30));
  server.send(tool_call(3, "status", Json::object()));
  const Json status = server.read_message();
  ASSERT_EQ(status["id"], 3) << status;
  EXPECT_EQ(tool_result(status)["status"], "ready") << status;
  server.send(tool_call(4, "search", Json{{"query", "helper"}}));
  const Json found = server.read_message();
  ASSERT_EQ(found["id"], 4) << found;
  EXPECT_EQ(tool_result(found)["symbols"][0]["fqn"], "pkg.core.helper") << found;
  // A write meanwhile, then a checkpoint from another connection: it can fold the whole log back into
  // the file only when no statement of the server still holds a read snapshot, so the log cannot grow
  // without bound while the slow call runs.
  server.send(tool_call(5, "remember", Json{{"action", "store"}, {"key", "k"}, {"value", "v"}}));
  const Json stored = server.read_message();
  ASSERT_EQ(stored["id"], 5) << stored;
  EXPECT_FALSE(tool_result(stored).contains("error")) << stored;
  const std::vector<int> checkpoint = truncating_checkpoint(workers::index_db_path(root));
  EXPECT_EQ(checkpoint, (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(history.held());

  history.release();
  const Json hotspots = server.read_message();
  ASSERT_EQ(hotspots["id"], 2) << hotspots;
  const Json ranked = tool_result(hotspots);
  ASSERT_FALSE(ranked.contains("error")) << ranked;
  std::vector<std::string> names;
  for (const Json& entry : ranked["hotspots"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"pkg/app.py", "pkg/core.py"})) << ranked;
  server.close_input();
  const int exit_status = server.wait();
  ASSERT_TRUE(WIFEXITED(exit_status)) << exit_status;
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
}

// A terminating signal that arrives while a call waits on git ends the server while git is still held:
// the call is abandoned, not waited for, and the index opens and serves afterwards.
TEST_F(McpSlowCallTest, TerminationSignalDoesNotWaitForAHeldCall) {
  rebuild();
  test_support::LineChild server = serving_with_held_history();
  server.send(initialize());
  ASSERT_EQ(server.read_message()["id"], 1);
  server.send(tool_call(2, "git", Json{{"action", "hotspots"}}));
  ASSERT_TRUE(history.wait_until_held());
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  // The bound only keeps a broken server from hanging the suite; the wait ends at the exit.
  const std::optional<int> status = server.wait_at_most(std::chrono::seconds(30));
  EXPECT_TRUE(history.held());
  history.release();
  ASSERT_TRUE(status.has_value()) << "the server did not exit while its call was held";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  const auto answered = serve(initialize() + tool_call(2, "status", Json::object()));
  ASSERT_EQ(answered.exit_code, 0) << answered.err;
  const Json after = tool_result(responses_by_id(answered.out).at(2));
  EXPECT_EQ(after["files_indexed"], 2) << after;
}

}  // namespace
}  // namespace halvet_mordane::cli
