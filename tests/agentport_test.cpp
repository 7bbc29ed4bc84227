// The standalone server object over a real index of a real git repository: its tool list, the call
// boundary, the dispatch of every tool, the records it validates and the model clients it builds.

#include "halvet_mordane/agentport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actiondesk/wiki_support.h"
#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/packwright.h"
#include "support/chat_server.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::agentport {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh instance: a temporary home, an indexed git repository with two Python
// files, and environment overrides that are in place before the test body builds its server. The
// servers are built in the tests themselves, because the root, the pool and the budget differ from
// test to test.
class AgentportTest : public ::testing::Test {
 protected:
  // C++ initialises members in declaration order, whatever order this list has. home is left out
  // of the list but is declared first, so its path exists when config_home uses it. The two model
  // keys are given std::nullopt instead of a value; a test that needs a chat key sets its own.
  AgentportTest()
      : repo(true),
        config_home("XDG_CONFIG_HOME", (home.path() / "config").string()),
        embedding_key("HALVET_LLM_EMBEDDING_API_KEY", std::nullopt),
        chat_key("HALVET_LLM_API_KEY", std::nullopt) {
    // These two files are the numbers the tests count on: two files, two symbols (helper and main)
    // and one caller of helper, since main calls it. Changing them changes the expected totals,
    // for instance files_indexed 2 in the status test and the 601 callers in the budget test.
    repo.write("pkg/core.py", "def helper():\n    return 1\n")
        .write("pkg/app.py", "from pkg.core import helper\n\n\ndef main():\n    return helper()\n");
    // The commit gives the git tools a history: the hotspot test expects both files on the day of
    // this commit, and the branch diff starts from it.
    repo.commit("initial");
    repo.index();
    // The timing collector is reached through a global function and not through a server, so
    // counts would otherwise run on from one test to the next in the same process. Tests that
    // expect an exact count or error number depend on this reset.
    utils::reset_timing_collector();
  }

  // The text item the agent receives for one call.
  std::string call(Agentport& server, const std::string& name, const Json& arguments) {
    // The loop lives for this one call and runs it to its end, so the references handed to the
    // coroutine stay valid throughout. A test that must await a background reindex keeps a loop of
    // its own, because the task has to go on running after the reply.
    utils::aio::Loop loop;
    return loop.run_until_complete(server.call_tool(name, arguments)).text;
  }

  // Parses the reply and drops its is_error flag, so tests that check the flag use call_tool
  // directly. A "tool" key in the result marks an error written at the call boundary; an error
  // object from a tool's own handler has no such key, and many tests tell the two apart by it.
  Json call_json(Agentport& server, const std::string& name, const Json& arguments = Json::object()) {
    return utils::pyjson::loads(call(server, name, arguments));
  }

  // home must stay ahead of config_home, which reads its path during construction. Destruction
  // runs in reverse, so the environment overrides end before the directory they point into is
  // destroyed.
  test_support::TempDir home;
  test_support::IndexedRepo repo;
  test_support::ScopedEnv config_home;
  test_support::ScopedEnv embedding_key;
  test_support::ScopedEnv chat_key;
};

// Compares the server's typed tool list with the JSON catalogue entry by entry, so order counts as
// well as content.
TEST_F(AgentportTest, ListsTheCatalogueToolsInOrder) {
  Agentport server(repo.repo(), repo.root());
  const std::vector<transport::AgentTool> tools = server.list_tools();
  const Json catalogue = paramcatalog::get_mcp_tools_list();
  // Both sizes are fatal checks, because the loop below indexes the two lists with the same i. A
  // tool added to the catalogue needs this number raised.
  ASSERT_EQ(tools.size(), 14u);
  ASSERT_EQ(catalogue.size(), tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, catalogue[i]["name"]);
    EXPECT_EQ(tools[i].description, catalogue[i]["description"]);
    // The schema is held by pointer and compared by value on the next line, so a null one must
    // stop the test first.
    ASSERT_NE(tools[i].input_schema, nullptr);
    EXPECT_EQ(*tools[i].input_schema, catalogue[i]["inputSchema"]);
    // Checks only that annotations are present on both sides or absent on both; their content is
    // not compared.
    EXPECT_EQ(tools[i].annotations != nullptr, catalogue[i].contains("annotations"));
  }
}

TEST_F(AgentportTest, UnknownToolIsACompactErrorCountedAsFailureAndLoggedTwice) {
  Agentport server(repo.repo(), repo.root());
  // The first three names differ from real tools by case or by a trailing space, so they show that
  // names are matched exactly, without folding or trimming.
  for (const std::string name : {"Search", "WIKI", "status ", "nope"}) {
    // Built inside the loop, so each name starts with an empty log and the count of two lines
    // belongs to that name.
    test_support::LogCapture log("halvet_mordane.agentport");
    utils::aio::Loop loop;
    const transport::AgentToolResult reply = loop.run_until_complete(server.call_tool(name, Json::object()));
    EXPECT_EQ(reply.text, utils::pyjson::dumps(Json{{"error", "Unknown tool: " + name}, {"tool", name}}));
    EXPECT_TRUE(reply.is_error);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << name;
    // The text after this prefix holds the elapsed time, which varies, so the check is a "starts
    // with": rfind with position 0 can match only at the beginning.
    EXPECT_EQ(lines[0].rfind("ERROR - Tool " + name + " failed after ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "WARNING - Tool " + name + " validation error: Unknown tool: " + name);
    const utils::ToolStatsSnapshot stats = utils::get_timing_collector().get_stats(name);
    // A failed call raises errors and leaves count alone. The numbers are kept under the name as
    // the caller gave it, even when no such tool exists.
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(stats.count, 0);
  }
}

// A handler that returns an error object has done its work as far as timing goes: the call is
// counted, errors stays 0 and no "tool" key is added. Compare the unknown tool above, which raises
// errors and not count.
TEST_F(AgentportTest, HandlerErrorObjectIsAnIndentedSuccess) {
  Agentport server(repo.repo(), repo.root());
  const std::string text = call(server, "symbol", Json{{"action", "bogus"}});
  const Json result = utils::pyjson::loads(text);
  ASSERT_TRUE(result.contains("error"));
  EXPECT_FALSE(result.contains("tool"));
  // A line break and two spaces before the key appear in the indented form. The compact form used
  // for boundary errors begins with the key directly after the brace, so it cannot match.
  EXPECT_NE(text.find("\n  \"error\": "), std::string::npos) << text;
  EXPECT_EQ(utils::get_timing_collector().get_stats("symbol").count, 1);
  EXPECT_EQ(utils::get_timing_collector().get_stats("symbol").errors, 0);
}

TEST_F(AgentportTest, WrongTypedArgumentIsReportedWithItsOwnText) {
  Agentport server(repo.repo(), repo.root());
  // The search has no action, so the type check on limit must work without one being named.
  const Json result = call_json(server, "search", Json{{"query", "helper"}, {"limit", "ten"}});
  EXPECT_EQ(result["tool"], "search");
  EXPECT_NE(result["error"].get<std::string>().find("limit"), std::string::npos) << result;
  EXPECT_EQ(utils::get_timing_collector().get_stats("search").errors, 1);
}

// Every caller (the standalone server, the daemon's worker, the query command) reaches the tools
// through call_tool, so this is where one vocabulary and the published bounds are checked.
TEST_F(AgentportTest, WrongArgumentsAreRefusedAtTheDoorWithOneMessageEach) {
  Agentport server(repo.repo(), repo.root());
  struct Case {
    std::string tool;
    Json arguments;
    std::string error;
  };
  // The bounds belong to a tool and its parameter: limit ends at 200 for search and at 500 for
  // files, so 501 is just past the files bound. A limit of -1 has its own case because it must not
  // pass as "no limit". The offset 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit
  // integer, so it is reported as out of range instead of being compared with a bound. Bounds of a
  // fractional parameter print with their decimals, as in 0.0 and 1.0.
  const std::vector<Case> cases = {
      {"search", {{"action", "symbols"}, {"query", 5}}, "Parameter 'query' must be a string, got integer"},
      {"search",
       {{"action", "code"}, {"query", "x"}, {"limit", "5"}},
       "Parameter 'limit' must be an integer, got string"},
      {"search",
       {{"action", "symbols"}, {"query", "helper"}, {"limit", 100000}},
       "Parameter 'limit' must be between 1 and 200, got 100000"},
      {"search",
       {{"action", "symbols"}, {"query", "helper"}, {"limit", -5}},
       "Parameter 'limit' must be between 1 and 200, got -5"},
      {"search",
       {{"action", "symbols"}, {"query", "helper"}, {"limit", -1}},
       "Parameter 'limit' must be between 1 and 200, got -1"},
      {"search",
       {{"action", "symbols"}, {"query", "helper"}, {"offset", -5}},
       "Parameter 'offset' must be at least 0, got -5"},
      {"search",
       {{"action", "code"}, {"query", "x"}, {"context_lines", 11}},
       "Parameter 'context_lines' must be between 0 and 10, got 11"},
      {"files", {{"limit", 501}}, "Parameter 'limit' must be between 1 and 500, got 501"},
      {"files", {{"include_stats", "yes"}}, "Parameter 'include_stats' must be a boolean, got string"},
      {"file",
       {{"action", "symbols"}, {"path", "pkg/core.py"}, {"kinds", Json::array({1})}},
       "Parameter 'kinds' must be an array of strings, item 0 is integer"},
      {"symbol",
       {{"action", "similar"}, {"fqn", "pkg.core.helper"}, {"similarity_threshold", 2.0}},
       "Parameter 'similarity_threshold' must be between 0.0 and 1.0, got 2.0"},
      {"quality",
       {{"action", "duplicates"}, {"offset", 18446744073709551615ULL}},
       "Parameter 'offset' is out of range, got 18446744073709551615"},
      {"git",
       {{"action", "diff"}, {"base_branch", 7}},
       "Parameter 'base_branch' must be a string, got integer"},
  };
  // Goes through call_tool instead of the helper because the is_error flag is checked too. The
  // whole reply is compared, so an extra key would fail the case.
  for (const Case& c : cases) {
    utils::aio::Loop loop;
    const transport::AgentToolResult reply = loop.run_until_complete(server.call_tool(c.tool, c.arguments));
    EXPECT_TRUE(reply.is_error) << c.arguments;
    EXPECT_EQ(utils::pyjson::loads(reply.text), (Json{{"error", c.error}, {"tool", c.tool}})) << c.arguments;
  }
}

TEST_F(AgentportTest, ExtremeOffsetsGiveAnEmptyLastPage) {
  Agentport server(repo.repo(), repo.root());
  // The largest signed 64-bit value: adding any positive limit to it, such as 200, would overflow.
  // The offset passes the door, which sets it no upper bound below this, so the paging arithmetic
  // behind it has to cope.
  const std::int64_t far = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<std::string, Json>> calls = {
      {"search", {{"action", "symbols"}, {"query", "helper"}, {"offset", far}, {"limit", 200}}},
      {"search", {{"action", "code"}, {"query", "helper"}, {"offset", far}, {"limit", 200}}},
      {"quality", {{"action", "duplicates"}, {"min_lines", 1}, {"offset", far}, {"limit", 500}}},
      {"files", {{"offset", far}, {"limit", 500}}},
  };
  for (const auto& [tool, arguments] : calls) {
    const Json result = call_json(server, tool, arguments);
    EXPECT_FALSE(result.contains("error")) << tool << " " << result;
    // The default of true makes a missing has_more fail the test, so the field must be present and
    // false.
    EXPECT_EQ(result.value("has_more", true), false) << tool << " " << result;
  }
}

// The flag follows the content of the answer as well as exceptions: here the handler returns an
// error object without a "tool" key, and the reply is still marked as an error for the client.
TEST_F(AgentportTest, AFailedCallIsFlaggedAndAnAnswerIsNot) {
  Agentport server(repo.repo(), repo.root());
  utils::aio::Loop loop;
  const transport::AgentToolResult refused =
      loop.run_until_complete(server.call_tool("quality", Json{{"action", "impact"}}));
  EXPECT_EQ(utils::pyjson::loads(refused.text), (Json{{"error", "fqn is required for impact analysis"}}));
  EXPECT_TRUE(refused.is_error);
  const transport::AgentToolResult answered =
      loop.run_until_complete(server.call_tool("search", Json{{"action", "symbols"}, {"query", "helper"}}));
  EXPECT_FALSE(utils::pyjson::loads(answered.text).contains("error")) << answered.text;
  EXPECT_FALSE(answered.is_error);
}

TEST_F(AgentportTest, BranchDiffWithoutABaseComparesWithTheDefaultBranchWhateverItsName) {
  // A fatal assertion inside a lambda leaves the lambda and not the test, so after a failed git
  // command the body runs on with the failure recorded.
  const auto git = [this](const std::vector<std::string>& args) {
    ASSERT_EQ(utils::run_git_command(repo.root(), args).code, 0) << args.front();
  };
  // The order matters. The default branch is renamed, a remote-tracking ref is made for it by
  // hand, origin's HEAD is pointed at that ref, and only then is feature created. Both branches
  // start at the first commit, so trunk stays behind when the next commit is made. No remote is
  // contacted for any of this.
  git({"branch", "-m", "trunk"});
  git({"update-ref", "refs/remotes/origin/trunk", "HEAD"});
  git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  git({"checkout", "-q", "-b", "feature"});
  repo.write("pkg/extra.py", "def extra():\n    return 2\n");
  // This commit is on feature alone, and its one new file is the files_changed of 1 expected
  // below.
  repo.commit("extra");
  Agentport server(repo.repo(), repo.root());
  const Json diff = call_json(server, "git", Json{{"action", "diff"}});
  EXPECT_EQ(diff["base_branch"], "trunk") << diff;
  EXPECT_EQ(diff["head_branch"], "feature") << diff;
  EXPECT_EQ(diff["files_changed"], 1) << diff;
}

TEST_F(AgentportTest, EveryAnswerFitsTheBudgetWhicheverHandlerWroteIt) {
  // Six hundred callers of one function: impact, references and a wide code search each hold far more
  // than an agent takes, and only some of their handlers cut their own lists.
  for (int file = 0; file < 60; ++file) {
    // Each file imports helper once and defines ten functions that call it, so 60 files give 600
    // callers. The long names make every entry costly, so the lists pass the budget.
    std::string text = "from pkg.core import helper\n";
    for (int function = 0; function < 10; ++function) {
      text += "\n\ndef caller_with_a_rather_long_descriptive_name_" + std::to_string(function) +
              "():\n    return helper()\n";
    }
    repo.write("pkg/callers/module_with_a_long_name_" + std::to_string(file) + ".py", text);
  }
  repo.commit("callers");
  // The fixture indexed the repository before these files existed, so without a second pass the
  // tools would still know of one caller.
  repo.index();
  Agentport server(repo.repo(), repo.root());
  // list names the array in the answer that has to be shortened; it differs with the tool.
  struct Case {
    const char* tool;
    Json arguments;
    const char* list;
  };
  const Case cases[] = {
      {"quality", {{"action", "impact"}, {"fqn", "pkg.core.helper"}}, "direct_callers"},
      {"symbol", {{"action", "references"}, {"fqn", "pkg.core.helper"}, {"limit", 200}}, "references"},
      {"search", {{"action", "code"}, {"query", "helper"}, {"limit", 200}, {"context_lines", 10}}, "matches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string text = call(server, c.tool, c.arguments);
    // size() counts bytes, which is the unit of the budget, so the limit holds for the text as
    // sent and not for a number of entries.
    EXPECT_LE(text.size(), replyforms::kAnswerBudgetBytes);
    const Json answer = utils::pyjson::loads(text);
    ASSERT_FALSE(answer.contains("error")) << text.substr(0, 300);
    EXPECT_EQ(answer["truncated"], true);
    // An empty list would also fit the budget, so the cut must leave at least one entry.
    EXPECT_GE(answer[c.list].size(), 1u);
    // The impact answer is expected to describe its cut in numbers of callers, while the other two
    // tell the agent to page on with offset and limit.
    EXPECT_NE(
        answer.value("hint", "")
            .find(std::string(c.list) == "direct_callers" ? " direct callers and " : "Use offset/limit"),
        std::string::npos)
        << answer.value("hint", "");
  }
  // The impact answer says how many callers there were (these and main), although it lists fewer.
  const Json impact = call_json(server, "quality", Json{{"action", "impact"}, {"fqn", "pkg.core.helper"}});
  EXPECT_NE(impact["hint"].get<std::string>().find(" of 601"), std::string::npos) << impact["hint"];
}

// Closing the repository under the server makes the next status call throw something that is no
// validation error. The agent gets a fixed sentence, and the cause is left to the log.
TEST_F(AgentportTest, InternalErrorsHideTheirText) {
  Agentport server(repo.repo(), repo.root());
  repo.repo().close();
  test_support::LogCapture log("halvet_mordane.agentport");
  EXPECT_EQ(call(server, "status", Json::object()),
            "{\"error\": \"An internal error occurred\", \"tool\": \"status\"}");
  // Fatal, because the next checks index the second entry of both the lines and the traces.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "ERROR - Tool status unexpected error");
  // The reason is found in the trace attached to the second log entry, and not in the logged line
  // or the reply.
  EXPECT_NE(log.traces()[1].find("closed"), std::string::npos) << log.traces()[1];
}

TEST_F(AgentportTest, SharedQueryToolsAnswerFromTheIndexWithDefaults) {
  Agentport server(repo.repo(), repo.root());
  // With no action given, search answers with symbols.
  const Json search = call_json(server, "search", Json{{"query", "helper"}});
  ASSERT_TRUE(search.contains("symbols")) << search;
  EXPECT_EQ(search["symbols"][0]["fqn"], "pkg.core.helper");
  const Json symbol = call_json(server, "symbol", Json{{"fqn", "pkg.core.helper"}});
  EXPECT_EQ(symbol["fqn"], "pkg.core.helper") << symbol;
  const Json file = call_json(server, "file", Json{{"path", "pkg/app.py"}});
  EXPECT_FALSE(file.contains("error")) << file;
  // The files tool has no action: an action key changes nothing.
  const Json files = call_json(server, "files");
  // The two answers are compared whole, so the ignored key may not change the listing, the totals
  // or the paging fields.
  EXPECT_EQ(call_json(server, "files", Json{{"action", "whatever"}}), files);
  EXPECT_EQ(files["total_count"], 2) << files;
  for (const std::string tool : {"architecture", "git", "quality", "context", "tests"}) {
    // One argument object serves five tools: context takes the task, others can use the path, and
    // what a tool does not use must not make its call fail at the boundary.
    const Json result = call_json(server, tool, Json{{"task", "helper"}, {"path", "pkg/core.py"}});
    EXPECT_FALSE(result.contains("tool")) << tool << ": " << result;
  }
  for (const std::string tool :
       {"search", "symbol", "file", "files", "architecture", "git", "quality", "context", "tests"}) {
    // At least one and not exactly one, because files was called twice above.
    EXPECT_GE(utils::get_timing_collector().get_stats(tool).count, 1) << tool;
  }
}

TEST_F(AgentportTest, SemanticSearchAnswersOnAFreshIndexByEmbeddingOnTheFirstCall) {
  Agentport server(repo.repo(), repo.root());
  // Nothing embedded the index: the first semantic call does, with the built-in backend.
  ASSERT_FALSE(repo.repo().get_symbols_without_embedding("tfidf:sparse", 10).empty());
  // This one call does two things: it embeds the symbols that have no vector for the backend yet,
  // and then it ranks them. The repository query before and after it shows the first part, the
  // results show the second.
  const Json found =
      call_json(server, "search", Json{{"action", "semantic"}, {"query", "the helper function"}});
  EXPECT_EQ(found["backend"], "tfidf:sparse") << found;
  ASSERT_FALSE(found["results"].empty()) << found;
  EXPECT_EQ(found["results"][0]["fqn"], "pkg.core.helper");
  EXPECT_FALSE(found.contains("note")) << found;
  EXPECT_TRUE(repo.repo().get_symbols_without_embedding("tfidf:sparse", 10).empty());
  // A symbol that indexing adds later is embedded by the next semantic call.
  repo.write("pkg/extra.py", "def render_page():\n    return 2\n");
  // Indexing reads the working tree, so the new file needs no commit to be found.
  repo.index();
  const Json again = call_json(server, "search", Json{{"action", "semantic"}, {"query", "render a page"}});
  ASSERT_FALSE(again["results"].empty()) << again;
  EXPECT_EQ(again["results"][0]["fqn"], "pkg.extra.render_page");
}

// A hotspot window in a form the tool does not document is a failed call that names the accepted forms,
// not an empty list of some other window.
TEST_F(AgentportTest, HotspotsWithAnUnknownWindowFailNamingTheForms) {
  // Both values look like windows, a number with a unit, but are not among the accepted forms. The
  // expected message is built from the same constant and the same quoting function the library
  // offers, so a change to the list of forms does not break the test.
  Agentport server(repo.repo(), repo.root());
  for (const std::string since : {"20y", "6months"}) {
    utils::aio::Loop loop;
    const transport::AgentToolResult reply =
        loop.run_until_complete(server.call_tool("git", Json{{"action", "hotspots"}, {"since", since}}));
    EXPECT_TRUE(reply.is_error) << since;
    const Json answer = utils::pyjson::loads(reply.text);
    EXPECT_EQ(answer, (Json{{"error", "Unknown time window " + utils::text::repr(since) + ": " +
                                          std::string(utils::kTimeWindowForms)},
                            {"tool", "git"}}));
  }
  // Documented windows answer: the day of the fixture's commit holds both files, the last week none.
  const std::string commit_day = std::string(test_support::kDefaultCommitDate).substr(0, 10);
  // The first ten characters of the fixed commit date are its day, and the window takes in that
  // day itself, so both files of the commit are counted.
  const Json since_commit = call_json(server, "git", Json{{"action", "hotspots"}, {"since", commit_day}});
  EXPECT_EQ(since_commit["since"], commit_day);
  EXPECT_EQ(since_commit["total_count"], 2) << since_commit;
  // This window is relative to the present, while the fixture's commit date is fixed, so an empty
  // total is the right answer and not an error.
  const Json week = call_json(server, "git", Json{{"action", "hotspots"}, {"since", "1w"}});
  EXPECT_FALSE(week.contains("error")) << week;
  EXPECT_EQ(week["total_count"], 0) << week;
}

TEST_F(AgentportTest, ServerWithoutRootAnswersGitAndReportWithoutOne) {
  // Without a root the server still answers from the repository object. What differs is tool by
  // tool: git gives an answer of its own, while the report is refused because it needs a directory
  // to write into.
  Agentport server(repo.repo());
  const Json git = call_json(server, "git");
  EXPECT_FALSE(git.contains("tool")) << git;
  EXPECT_EQ(call_json(server, "status", Json{{"action", "report"}}),
            (Json{{"error", "repo_root not configured; cannot generate report"}}));
  // The refusal must come before any writing, so no report may appear in the real root either.
  EXPECT_FALSE(fs::exists(repo.root() / "memory/codebase-index/REPORT.md"));
}

TEST_F(AgentportTest, StatusActions) {
  Agentport server(repo.repo(), repo.root());
  // No progress is passed, and the ready state reports 100 below.
  server.set_status("ready", "trunk");
  const Json check = call_json(server, "status");
  // The full object is compared, so a field added to the status answer has to be added here.
  // Fields without a value are present as null and not left out.
  const Json expected = {{"status", "ready"},
                         {"health", "healthy"},
                         {"branch", "trunk"},
                         {"progress", 100},
                         {"files_indexed", 2},
                         {"symbols_indexed", 2},
                         {"last_updated", nullptr},
                         {"errors_count", 0},
                         {"last_index", nullptr},
                         {"phase", nullptr},
                         {"phase_detail", nullptr},
                         {"files_skipped", {{"name_not_utf8", 0}, {"too_large", 0}, {"unreadable", 0}}}};
  EXPECT_EQ(check, expected);
  EXPECT_EQ(call_json(server, "status", Json{{"action", "check"}}), expected);
  // Actions are matched by exact case, and the refusal is the handler's own object, without a
  // "tool" key.
  EXPECT_EQ(call_json(server, "status", Json{{"action", "Check"}}),
            (Json{{"error", "Unknown status action: Check"}}));
  const Json report = call_json(server, "status", Json{{"action", "report"}});
  EXPECT_EQ(report["generated"], true) << report;
  EXPECT_TRUE(fs::is_regular_file(repo.root() / "memory/codebase-index/REPORT.md"));
}

// The counts of left-out files are those the last pass recorded with the index, whichever process ran
// it: a pass of another process (here written as such a pass writes them) shows in this server's answer.
TEST_F(AgentportTest, StatusShowsTheFilesTheLastPassLeftOut) {
  Agentport server(repo.repo(), repo.root());
  server.set_status("ready", "trunk");
  // Three different numbers in the order name_not_utf8, too_large, unreadable, so two swapped
  // counters would show.
  repo.repo().record_skipped_files({2, 1, 3});
  const Json check = call_json(server, "status");
  EXPECT_EQ(check["files_skipped"], (Json{{"name_not_utf8", 2}, {"too_large", 1}, {"unreadable", 3}}));
  // Added after every field the answer had.
  std::vector<std::string> keys;
  for (const auto& [key, value] : check.items()) keys.push_back(key);
  EXPECT_EQ(keys.back(), "files_skipped");
}

TEST_F(AgentportTest, StatusOutsideTheRecordIsRefused) {
  Agentport server(repo.repo(), repo.root());
  // set_status takes the bad value without complaint; the refusal appears when the status is next
  // asked for, as an error from the call boundary. The two calls separate the causes: an unknown
  // state with a valid progress, then a known state with a progress one past 100.
  server.set_status("busy", "main", 100);
  EXPECT_EQ(call_json(server, "status")["tool"], "status");
  server.set_status("indexing", "main", 101);
  EXPECT_EQ(call_json(server, "status")["tool"], "status");
}

TEST_F(AgentportTest, SetStatusTellsTheContextPackBuilder) {
  Agentport server(repo.repo(), repo.root());
  // The context tool has to learn of the state through set_status. Progress is 0 in both calls
  // while the flag changes from true to false, so the flag follows the state and not the progress.
  server.set_status("indexing", "main", 0);
  const Json indexing = call_json(server, "context", Json{{"task", "helper"}});
  EXPECT_EQ(indexing["indexing_in_progress"], true) << indexing;
  server.set_status("error", "main", 0);
  EXPECT_EQ(call_json(server, "context", Json{{"task", "helper"}})["indexing_in_progress"], false);
}

// While a first index is being built, answers say they cover only part of the repository; after a
// failed pass the status says so and what to do. So they do when the calls run off the loop, where the
// loop still adds the note that reads its own status.
TEST_F(AgentportTest, AnswersOfAFirstBuildAndAFailedPassSaySo) {
  asio::thread_pool pool(2);
  // The cast gives both list elements one type; a bare nullptr beside a pointer would leave the
  // list without a common type to deduce. The first round runs with no pool and the second with
  // two threads.
  for (asio::thread_pool* worker_pool : {static_cast<asio::thread_pool*>(nullptr), &pool}) {
    const std::string where = worker_pool ? "off the loop" : "on the loop";
    Agentport server(repo.repo(), repo.root(), worker_pool);
    // true marks the pass as a first build, the case in which answers must warn that they cover
    // part of the repository.
    server.services().begin_pass(true);
    const Json search = call_json(server, "search", Json{{"query", "helper"}});
    EXPECT_EQ(search["indexing_in_progress"], true) << where << search;
    EXPECT_NE(search["index_note"].get<std::string>().find("still being built"), std::string::npos) << where;
    EXPECT_NE(call_json(server, "status")["message"].get<std::string>().find("first time"), std::string::npos)
        << where;

    // Ending the pass with a message marks it as failed. Search then drops its note, since nothing
    // is being built any more, and the message is kept for the status answer.
    server.services().end_pass("database or disk is full");
    EXPECT_FALSE(call_json(server, "search", Json{{"query", "helper"}}).contains("indexing_in_progress"))
        << where;
    const Json status = call_json(server, "status");
    EXPECT_EQ(status["status"], "error") << where;
    EXPECT_NE(status["message"].get<std::string>().find("database or disk is full"), std::string::npos)
        << where;
  }
  // The servers of both rounds are gone by now, as each lives inside the loop body, so no server
  // still holds the pool when it is joined.
  pool.join();
}

TEST_F(AgentportTest, PerfStatsListsEarlierCallsByName) {
  Agentport server(repo.repo(), repo.root());
  // A call is counted when it ends, so the first perf_stats does not see itself. The second one
  // below sees this one, which is why status stands there with a count of 1 and not 2.
  EXPECT_EQ(call_json(server, "status", Json{{"action", "perf_stats"}}), (Json{{"tools", Json::array()}}));
  call(server, "search", Json{{"query", "helper"}});
  call(server, "nope", Json::object());
  const Json stats = call_json(server, "status", Json{{"action", "perf_stats"}});
  // The entries come sorted by name and not by time: nope, search, status, although status was
  // called first. The unknown tool is listed too, with 0 calls and 1 error.
  ASSERT_EQ(stats["tools"].size(), 3u) << stats;
  EXPECT_EQ(stats["tools"][0]["name"], "nope");
  EXPECT_EQ(stats["tools"][0]["count"], 0);
  EXPECT_EQ(stats["tools"][0]["errors"], 1);
  EXPECT_EQ(stats["tools"][1]["name"], "search");
  EXPECT_EQ(stats["tools"][2]["name"], "status");
  EXPECT_EQ(stats["tools"][2]["count"], 1);
  // The JSON object keeps its keys in the order they were added, so the order of the fields in the
  // answer can be checked as part of its form.
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats["tools"][1].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "count", "avg_ms", "p95_ms", "min_ms", "max_ms", "errors"}));
}

// Refusals come from three layers here: the shared door (wrong type, with a "tool" key), the
// request record ("Invalid request: ", alone in its object), and the handler (a missing value, in
// other words). The error count at the end shows that the door's refusal is the one counted as a
// failure.
TEST_F(AgentportTest, RememberValidatesThenStoresAndRecalls) {
  Agentport server(repo.repo(), repo.root());
  const std::vector<Json> refused = {Json::object(), Json{{"action", "delete"}},
                                     Json{{"action", "list"}, {"category", nullptr}}};
  for (const Json& arguments : refused) {
    const Json result = call_json(server, "remember", arguments);
    // A single key means the error stands alone, without the "tool" key that a boundary error has.
    ASSERT_EQ(result.size(), 1u) << result;
    EXPECT_EQ(result["error"].get<std::string>().rfind("Invalid request: ", 0), 0u) << result;
  }
  // A value of the wrong kind is refused at the door every tool shares, in its words.
  EXPECT_EQ(call_json(server, "remember", Json{{"action", "store"}, {"key", 5}}),
            (Json{{"error", "Parameter 'key' must be a string, got integer"}, {"tool", "remember"}}));
  // The record accepts a store request without a value; the handler is what turns it down, hence
  // the check that the prefix is absent.
  const Json missing_value = call_json(server, "remember", Json{{"action", "store"}, {"key", "k"}});
  EXPECT_TRUE(missing_value.contains("error"));
  EXPECT_EQ(missing_value["error"].get<std::string>().find("Invalid request"), std::string::npos);
  call(server, "remember", Json{{"action", "store"}, {"key", "k"}, {"value", "kept"}});
  const Json listed = call_json(server, "remember", Json{{"action", "list"}});
  // Searches the whole answer as text, so the test does not depend on where in the listing the
  // value stands.
  EXPECT_NE(utils::pyjson::dumps(listed).find("kept"), std::string::npos) << listed;
  // Only the refusal at the door failed; the records' refusals are answers.
  EXPECT_EQ(utils::get_timing_collector().get_stats("remember").errors, 1);
}

TEST_F(AgentportTest, ExploreValidatesItsBounds) {
  Agentport server(repo.repo(), repo.root());
  // Each value is one step outside the range; the two edges themselves, 500 and 8000, are accepted
  // at the end of the test.
  for (const int budget : {499, 8001}) {
    EXPECT_EQ(call_json(server, "explore", Json{{"query", "helper"}, {"token_budget", budget}}),
              (Json{{"error",
                     "Parameter 'token_budget' must be between 500 and 8000, got " + std::to_string(budget)},
                    {"tool", "explore"}}));
  }
  // These pass the door and fail in the request record: no query, a null budget, and words the
  // scope and depth fields do not know. A null budget is therefore not the same as leaving the
  // budget out.
  const std::vector<Json> refused = {Json::object(), Json{{"query", "helper"}, {"token_budget", nullptr}},
                                     Json{{"query", "helper"}, {"scope", "repo"}},
                                     Json{{"query", "helper"}, {"depth", "full"}}};
  for (const Json& arguments : refused) {
    const Json result = call_json(server, "explore", arguments);
    ASSERT_EQ(result.size(), 1u) << arguments << " -> " << result;
    EXPECT_EQ(result["error"].get<std::string>().rfind("Invalid request: ", 0), 0u) << result;
  }
  for (const int budget : {500, 8000}) {
    const Json result =
        call_json(server, "explore", Json{{"query", "helper"}, {"token_budget", budget}, {"x", 1}});
    EXPECT_FALSE(result.contains("error")) << result;
  }
}

// Returns the keys in the order of the object, so comparing the result with a list checks the
// names, their number and their order in one step.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(AgentportTest, ConfigReadsAddNoRestartNote) {
  Agentport server(repo.repo(), repo.root());
  const Json listing = call_json(server, "config");
  EXPECT_EQ(keys_of(listing), std::vector<std::string>{"sections"});
  EXPECT_EQ(listing["sections"]["wiki"]["retrieval_top_k"]["value"], 30);
  // Listing the configuration through the tool leaves the repository's file on disk. Building the
  // model clients reads the same settings without creating it, as a later test shows.
  EXPECT_TRUE(fs::exists(repo.root() / "memory/codebase-index/config.yaml"));
  const Json read =
      call_json(server, "config", Json{{"action", "get"}, {"section", "wiki"}, {"key", "max_pages"}});
  EXPECT_EQ(keys_of(read), (std::vector<std::string>{"section", "key", "value", "restart_target", "scope"}));
  EXPECT_EQ(utils::get_timing_collector().get_stats("config").count, 2);
}

TEST_F(AgentportTest, SavedConfigChangesTellThatTheServerDoesNotRestart) {
  Agentport server(repo.repo(), repo.root());
  struct Case {
    Json arguments;
    std::string note;
  };
  // The dash is written as an escape, so the expected text does not depend on the encoding of this
  // source file.
  const std::string no_restart =
      "; the standalone MCP server does not auto-restart \u2014 restart it to apply this change.";
  // One case for each restart answer: nothing to restart, the worker, and the daemon. Only the
  // last two carry the extra sentence, since the first takes effect by itself. The third is a
  // reset, which is saved and reported just as a set is.
  const std::vector<Case> cases = {
      {Json{{"action", "set"}, {"section", "index"}, {"key", "git_timeout_s"}, {"value", "45"}},
       "Saved; takes effect on the next operation."},
      {Json{{"action", "set"}, {"section", "wiki"}, {"key", "max_pages"}, {"value", "12"}},
       "Saved. restart_target=worker" + no_restart},
      {Json{{"action", "reset"}, {"section", "daemon"}, {"key", "max_workers"}},
       "Saved. restart_target=daemon" + no_restart},
  };
  for (const Case& c : cases) {
    const Json result = call_json(server, "config", c.arguments);
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"section", "key", "old", "new", "restart_target",
                                                         "scope", "restarted", "note"}))
        << result;
    EXPECT_EQ(result["restarted"], false);
    EXPECT_EQ(result["note"], c.note) << c.arguments;
  }
  // Read back from disk, which shows that the changes were saved and not just reported. The values
  // were sent as text, "12" and "45", and come back as numbers.
  const config::Config stored = config::load_config(repo.root() / "memory/codebase-index/config.yaml");
  EXPECT_EQ(stored.wiki.max_pages(), 12);
  EXPECT_EQ(stored.index.git_timeout_s(), 45.0);
}

TEST_F(AgentportTest, RefusedConfigChangesAreTheHandlersErrorObjectAlone) {
  Agentport server(repo.repo(), repo.root());
  // The first names a key that does not exist and the second leaves out the section; the other two
  // name a section and a key and are refused all the same. None of them may gain the restarted and
  // note fields of a saved change.
  const std::vector<Json> refused = {
      Json{{"action", "set"}, {"section", "wiki"}, {"key", "nope"}, {"value", "1"}},
      Json{{"action", "set"}, {"key", "max_pages"}, {"value", "1"}},
      Json{{"action", "reset"}, {"section", "generation"}, {"key", "base_url"}},
      Json{{"action", "set"}, {"section", "decision"}, {"key", "send_source"}, {"value", "true"}},
  };
  for (const Json& arguments : refused) {
    utils::aio::Loop loop;
    const transport::AgentToolResult reply = loop.run_until_complete(server.call_tool("config", arguments));
    // A refusal is a failed call to the agent's client.
    EXPECT_TRUE(reply.is_error) << arguments;
    EXPECT_EQ(keys_of(utils::pyjson::loads(reply.text)), std::vector<std::string>{"error"}) << reply.text;
  }
}

TEST_F(AgentportTest, ConfigTextArgumentsOfAnotherKindAreRefusedByName) {
  Agentport server(repo.repo(), repo.root());
  struct Case {
    Json arguments;
    std::string error;
  };
  // The first two cases show that a null action is a wrong type and is not replaced by the default
  // action. Null is treated differently for section and key, as the last check shows.
  const std::vector<Case> cases = {
      {Json{{"action", 5}}, "Parameter 'action' must be a string, got integer"},
      {Json{{"action", nullptr}}, "Parameter 'action' must be a string, got null"},
      {Json{{"action", "get"}, {"section", Json::array({"wiki"})}, {"key", "max_pages"}},
       "Parameter 'section' must be a string, got array"},
      {Json{{"action", "get"}, {"section", "wiki"}, {"key", true}},
       "Parameter 'key' must be a string, got boolean"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call_json(server, "config", c.arguments), (Json{{"error", c.error}, {"tool", "config"}}))
        << c.arguments;
  }
  // A null section or key is a missing one.
  EXPECT_EQ(call_json(server, "config", Json{{"action", "get"}, {"section", nullptr}, {"key", "max_pages"}}),
            (Json{{"error", "section and key are required for action='get'"}}));
}

TEST_F(AgentportTest, AHostThatCanRestartAnswersForTheSavedChange) {
  Agentport server(repo.repo(), repo.root());
  std::vector<std::vector<std::string>> asked;
  // The callback replaces the fixed "does not restart" answer: the fields it returns become
  // restarted and note in the reply. It records its arguments, so the test can tell when it was
  // asked and for what.
  server.config_restart = [&asked](const std::string& restart_target, const std::string& section,
                                   const std::string& key) {
    asked.push_back({restart_target, section, key});
    return Json{{"restarted", true}, {"note", "restarting"}};
  };
  call_json(server, "config");
  call_json(server, "config", Json{{"action", "set"}, {"section", "wiki"}, {"key", "nope"}, {"value", "1"}});
  // A listing and a refused change have nothing to apply, so neither may reach the callback.
  EXPECT_TRUE(asked.empty());
  const Json result = call_json(
      server, "config", Json{{"action", "set"}, {"section", "wiki"}, {"key", "max_pages"}, {"value", "9"}});
  EXPECT_EQ(result["restarted"], true);
  EXPECT_EQ(result["note"], "restarting");
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"worker", "wiki", "max_pages"}}));
}

TEST_F(AgentportTest, ConfigWithoutRepositoryRootReachesOnlyTheUserWideFile) {
  Agentport server(repo.repo());
  // The listing needs the repository's own file, so without a root it ends as an internal error.
  // Setting a daemon key works, because that section is stored in the user-wide file.
  EXPECT_EQ(call(server, "config", Json::object()),
            "{\"error\": \"An internal error occurred\", \"tool\": \"config\"}");
  const Json changed =
      call_json(server, "config",
                Json{{"action", "set"}, {"section", "daemon"}, {"key", "max_workers"}, {"value", "3"}});
  EXPECT_EQ(changed["new"], 3) << changed;
  // The user-wide file lies under the configuration home that the fixture points into its
  // temporary directory, so the test does not write into the settings of whoever runs it.
  EXPECT_EQ(config::load_global_config().daemon.max_workers(), 3);
  EXPECT_FALSE(fs::exists(repo.root() / "memory/codebase-index/config.yaml"));
}

// The export of a generated wiki is one bundle of every page beside a manifest of them: past the
// budget the bundle keeps its head, and the answer begins by saying it was cut and how much of the
// bundle it shows.
TEST_F(AgentportTest, AWikiExportPastTheBudgetKeepsTheHeadOfItsBundle) {
  // Twelve modules of thirty documented functions, 360 in all, so the generated pages make a
  // bundle large enough to be cut.
  for (int file = 0; file < 12; ++file) {
    std::string text =
        "\"\"\"Ledger module " + std::to_string(file) + ": postings, balances and their reports.\"\"\"\n";
    for (int function = 0; function < 30; ++function) {
      text += "\n\ndef post_entry_" + std::to_string(function) +
              "(book, amount):\n    \"\"\"Posts one amount to the book and returns the new balance.\"\"\"\n"
              "    return book + amount\n";
    }
    repo.write("ledger/module_" + std::to_string(file) + ".py", text);
  }
  repo.commit("ledger");
  repo.index();
  Agentport whole(repo.repo(), repo.root());
  // A budget of fifty million bytes leaves this server's answer whole. Its bundle is the reference
  // that the shortened one is compared with.
  whole.answer_budget = 50'000'000;
  // The export reads pages that were generated before, so this has to come first. The second
  // server exports the same page set without generating anew.
  const Json generated = call_json(whole, "wiki", Json{{"action", "generate"}});
  ASSERT_FALSE(generated.contains("error")) << generated;
  const Json full = call_json(whole, "wiki", Json{{"action", "export"}});
  const std::string bundle = full.at("markdown_bundle").get<std::string>();
  ASSERT_GT(bundle.size(), 4'000u) << "the fixture's wiki is too small to show a cut";
  // Room for about half the bundle and little else: the page manifest beside it is cut as well.
  const std::size_t budget = bundle.size() / 2 + 2'000;
  // If the full answer already fitted, nothing would be cut and the checks below would prove
  // nothing.
  ASSERT_GT(replyforms::answer_text(full).size(), budget);

  Agentport fitted(repo.repo(), repo.root());
  fitted.answer_budget = budget;
  const std::string text = call(fitted, "wiki", Json{{"action", "export"}});
  EXPECT_LE(text.size(), budget);
  const Json answer = utils::pyjson::loads(text);
  // The order is checked because a reader of a long answer should meet the notice before the
  // shortened text.
  EXPECT_EQ(answer.begin().key(), "truncated");
  EXPECT_EQ(std::next(answer.begin()).key(), "hint");
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["status"], full["status"]);
  const std::string kept = answer.at("markdown_bundle").get<std::string>();
  ASSERT_FALSE(kept.empty()) << text;
  EXPECT_LT(kept.size(), bundle.size());
  // What is kept must be an exact prefix: nothing left out of the middle, and no marker written
  // into the text itself.
  EXPECT_EQ(bundle.substr(0, kept.size()), kept);
  EXPECT_NE(answer["hint"].get<std::string>().find("markdown_bundle shows the first "), std::string::npos)
      << answer["hint"];
}

TEST_F(AgentportTest, WikiRunsOnTheWorkerPool) {
  asio::thread_pool pool(1);
  // The pool is declared before the server and so outlives it, which the server needs because it
  // is handed only a pointer.
  Agentport server(repo.repo(), repo.root(), &pool);
  const Json status = call_json(server, "wiki", Json{{"action", "status"}});
  EXPECT_EQ(status["built"], false) << status;
  EXPECT_EQ(status["branch"], "main");
  EXPECT_EQ(status["total_sources"], 2);
  // The call moves to a pool thread and back, and still counts once.
  EXPECT_EQ(utils::get_timing_collector().get_stats("wiki").count, 1);
  pool.join();
}

TEST_F(AgentportTest, WikiWithoutARepositoryRootRefusesEveryActionAndReadsNoConfiguration) {
  Agentport server(repo.repo(), std::nullopt);
  // Three kinds of request, a plain status, a question and a build, get the same refusal, so the
  // missing root is noticed before the action is looked at.
  for (const Json& arguments :
       {Json::object(), Json{{"action", "ask"}, {"query", "where"}}, Json{{"action", "generate"}}}) {
    EXPECT_EQ(call_json(server, "wiki", arguments),
              (Json{{"error", "repo_root is required for the wiki tool"}}))
        << arguments;
  }
  // Both pointers still null means the refusal came before any configuration was loaded or any
  // engine built.
  EXPECT_EQ(server._global_config(), nullptr);
  EXPECT_EQ(server._embedding_engine(), nullptr);
}

TEST_F(AgentportTest, WikiBranchIsNormalisedAndItsPageSetDirectoryIsOneSafeName) {
  Agentport server(repo.repo(), repo.root());
  // A remote name, a full local ref, surrounding blanks and a full remote ref are all reduced to
  // the plain branch name.
  for (const std::string given : {"origin/main", "refs/heads/main", "  main  ", "refs/remotes/origin/main"}) {
    EXPECT_EQ(call_json(server, "wiki", Json{{"branch", given}})["branch"], "main") << given;
  }
  // The branch keeps its slash for the page set's rows; its directory does not.
  fs::create_directories(repo.root() / "memory/lorebook/feature__x");
  // The slash becomes two underscores in the directory name, so feature/x uses feature__x. Without
  // that, the branch would make a directory "feature" with another inside it, which the last check
  // here rules out.
  const Json linted = call_json(server, "wiki", Json{{"action", "lint"}, {"branch", "feature/x"}});
  EXPECT_EQ(linted["branch"], "feature/x") << linted;
  EXPECT_TRUE(fs::exists(repo.root() / "memory/lorebook/feature__x/log.md"));
  EXPECT_FALSE(fs::exists(repo.root() / "memory/lorebook/feature"));

  // Without a branch: the one origin's head names.
  test_support::git(repo.root(), {"update-ref", "refs/remotes/origin/develop", "HEAD"});
  // The local branch is still main, so an answer of develop shows that origin's head is preferred
  // to the branch that is checked out. A branch of blanks counts as none.
  test_support::git(repo.root(), {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
  for (const Json& arguments : {Json::object(), Json{{"branch", "   "}}}) {
    EXPECT_EQ(call_json(server, "wiki", arguments)["branch"], "develop") << arguments;
  }
}

TEST_F(AgentportTest, WikiListWindowStartsAtZeroOrLater) {
  Agentport server(repo.repo(), repo.root());
  for (const int offset : {0, 7}) {
    // No wiki has been generated here, so even an offset of 7 lies past the end; the window asked
    // for is echoed all the same.
    const Json listed = call_json(server, "wiki", Json{{"action", "list"}, {"offset", offset}});
    EXPECT_EQ(listed["offset"], offset) << listed;
  }
  // A window before the first page is the agent's mistake, not a silent first page.
  EXPECT_EQ(call_json(server, "wiki", Json{{"action", "list"}, {"offset", -3}}),
            (Json{{"error", "Parameter 'offset' must be at least 0, got -3"}, {"tool", "wiki"}}));
  const Json refused = call_json(server, "wiki", Json{{"action", "list"}, {"limit", "many"}});
  EXPECT_EQ(refused["tool"], "wiki");
  EXPECT_NE(refused["error"].get<std::string>().find("limit"), std::string::npos) << refused;
}

// A page set of `count` chunks on "main", embedded as the server's TF-IDF engine embeds a question.
void store_chunks(storage::Repository& repository, int count) {
  Json mapping = Json::object();
  // The backend is named explicitly so that these vectors and those of the server, whose
  // configuration file names the same backend, can be compared.
  mapping["backend"] = "tfidf";
  engines::EmbeddingEngine engine(mapping);
  std::vector<test_support::ChunkSpec> chunks;
  for (int i = 0; i < count; ++i) {
    // The chunks differ in their number only and all contain the words "alpha helper", so any of
    // them can match the question and the number returned is set by top_k alone.
    chunks.push_back({"Section " + std::to_string(i), "alpha helper notes number " + std::to_string(i)});
  }
  test_support::store_page(repository, engine, "main", "overview", "Overview", chunks);
}

// The standalone server asks with the configured retrieval size and research depth (30 and 8 by
// default); the shared entry on its own keeps its smaller defaults (20 and 4).
TEST_F(AgentportTest, WikiAskUsesTheConfiguredRetrievalSizeAndResearchDepth) {
  // The reply proposes a next query, so the research has something to go on with, and the number
  // of requests shows the configured depth and not an early end.
  test_support::ChatServer chat({test_support::chat_reply("a finding\nNEXT_QUERY: more about alpha")});
  // With streaming and retries off, one research step makes one request, which lets the request
  // counts below be exact. The address of the local chat server goes into the user-wide file and
  // the other settings into the repository's.
  test_support::write_file(repo.root() / "memory/codebase-index/config.yaml",
                           "daemon:\n  embedding_backend: tfidf\ngeneration:\n  provider: openai\n"
                           "  model: test-model\n  stream: false\n  max_retries: 0\n");
  test_support::write_file(home.path() / "config/halvet-mordane/config.yaml",
                           "generation:\n  base_url: " + chat.base_url() + "\n");
  // Set before the server is asked anything, since the model clients are built on first use. It
  // overrides the fixture's setting for the rest of this test.
  const test_support::ScopedEnv key("HALVET_LLM_API_KEY", "sk-test");
  // Forty is more than the largest retrieval size expected here, 30, so the counts are limits and
  // not simply everything there is.
  store_chunks(repo.repo(), 40);
  Agentport server(repo.repo(), repo.root());

  const Json ask = Json{{"action", "ask"}, {"query", "alpha helper"}};
  // A null stands for "send no top_k", which brings the configured 30 into play; an explicit 5
  // takes precedence over it.
  for (const auto& [top_k, sections] : std::vector<std::pair<Json, std::size_t>>{{nullptr, 30}, {5, 5}}) {
    Json arguments = ask;
    if (!top_k.is_null()) arguments["top_k"] = top_k;
    const Json answer = call_json(server, "wiki", arguments);
    EXPECT_EQ(answer["mode"], "rag") << answer;
    EXPECT_EQ(answer["sections"].size(), sections) << top_k;
  }
  // The plain mode returned its sections without asking the chat model, so the count for the deep
  // mode starts at zero.
  EXPECT_TRUE(chat.requests().empty());

  Json deep = ask;
  deep["mode"] = "deep";
  deep["top_k"] = 3;
  const Json researched = call_json(server, "wiki", deep);
  EXPECT_EQ(researched["mode"], "deep") << researched;
  EXPECT_EQ(chat.requests().size(), 9u);  // eight steps and the synthesis

  // Calls the shared entry without the server, to show that 30 and 8 come from the server's
  // configuration and not from the handler.
  actiondesk::WikiParams params;
  params.repo_root = repo.root();
  params.branch = "main";
  params.wiki_dir = repo.root() / "memory/lorebook/main";
  params.query = "alpha helper";
  // The question must be embedded by an engine like the one that embedded the chunks. The engine
  // and the chat client are borrowed from the server, which built them while answering above, so
  // it has to outlive these calls.
  params.query_embedding = server._embedding_engine()->embed_single("alpha helper");
  EXPECT_EQ(actiondesk::handle_wiki(repo.repo(), "ask", params)["sections"].size(), 20u);
  params.mode = "deep";
  params.llm_client = server._llm_client();
  params.embedding_engine = server._embedding_engine();
  actiondesk::handle_wiki(repo.repo(), "ask", params);
  EXPECT_EQ(chat.requests().size(), 9u + 5u);  // four steps and the synthesis
}

TEST_F(AgentportTest, WikiAskWithoutAQuestionOrInAnotherCaseIsRefused) {
  // Naming the backend settles which engine the server builds, so the refusals do not depend on a
  // default.
  test_support::write_file(repo.root() / "memory/codebase-index/config.yaml",
                           "daemon:\n  embedding_backend: tfidf\n");
  Agentport server(repo.repo(), repo.root());
  // A missing question and an empty one are the same mistake and get the same answer from the
  // handler. The bound on top_k is checked at the door, hence the "tool" key further down.
  for (const Json& arguments : {Json{{"action", "ask"}}, Json{{"action", "ask"}, {"query", ""}}}) {
    EXPECT_EQ(call_json(server, "wiki", arguments), (Json{{"error", "query is required for action='ask'"}}))
        << arguments;
  }
  EXPECT_EQ(call_json(server, "wiki", Json{{"action", "ask"}, {"query", "alpha"}, {"top_k", 0}}),
            (Json{{"error", "Parameter 'top_k' must be between 1 and 50, got 0"}, {"tool", "wiki"}}));
  const Json upper = call_json(server, "wiki", Json{{"action", "ASK"}, {"query", "alpha"}});
  EXPECT_EQ(upper["error"].get<std::string>().rfind("Unknown action: ASK. Must be one of: ", 0), 0u) << upper;
}

TEST_F(AgentportTest, WikiActionThatIsNoTextIsRefusedByName) {
  Agentport server(repo.repo(), repo.root());
  struct Case {
    Json action;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nullptr, "Parameter 'action' must be a string, got null"},
      {5, "Parameter 'action' must be a string, got integer"},
      {Json::array({"status"}), "Parameter 'action' must be a string, got array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call_json(server, "wiki", Json{{"action", c.action}}),
              (Json{{"error", c.error}, {"tool", "wiki"}}))
        << c.action;
  }
  // A null action is no request for the status: none of the calls was answered.
  EXPECT_EQ(utils::get_timing_collector().get_stats("wiki").count, 0);
  EXPECT_EQ(utils::get_timing_collector().get_stats("wiki").errors, 3);
}

TEST_F(AgentportTest, WikiGenerateAnswersWhenTheBuildHasEnded) {
  test_support::write_file(repo.root() / "memory/codebase-index/config.yaml",
                           "daemon:\n  embedding_backend: tfidf\n");
  Agentport server(repo.repo(), repo.root());
  // The checked-out branch is main, so a build for feature/x is skipped: the answer is a status
  // and not an error.
  const Json skipped = call_json(server, "wiki", Json{{"action", "generate"}, {"branch", "feature/x"}});
  EXPECT_EQ(skipped["status"], "skipped") << skipped;
  // The reply arrives after the build is over and already holds its outcome, unlike a reindex,
  // which answers "accepted" and goes on in the background.
  const Json built = call_json(server, "wiki", Json{{"action", "generate"}, {"force", true}});
  ASSERT_EQ(built["status"], "completed") << built;
  EXPECT_GT(built["pages_built"].get<int>(), 0) << built;
  EXPECT_EQ(built["used_llm"], false);
  const Json status = call_json(server, "wiki", Json::object());
  EXPECT_EQ(status["built"], true) << status;
  EXPECT_EQ(status["files_covered"], 2) << status;
  EXPECT_TRUE(fs::exists(repo.root() / "memory/lorebook/main/manifest.json"));

  // `force` is a boolean: false leaves the unchanged pages alone, true rebuilds them.
  for (const auto& [force, rebuilt] : std::vector<std::pair<Json, bool>>{{false, false}, {true, true}}) {
    const Json again = call_json(server, "wiki", Json{{"action", "generate"}, {"force", force}});
    ASSERT_EQ(again["status"], "completed") << again;
    EXPECT_EQ(again["pages_built"].get<int>() > 0, rebuilt) << force << again;
  }
}

TEST_F(AgentportTest, ModelClientsAreBuiltOnlyForASemanticSearchWithAQuery) {
  test_support::write_file(repo.root() / "memory/codebase-index/config.yaml",
                           "daemon:\n  embedding_backend: tfidf\n");
  Agentport server(repo.repo(), repo.root());
  // None of these needs a model: no query, an empty query, an action in another case, and a plain
  // symbol search. Building the clients for them would add cost to calls that never use them, so
  // the pointers must stay null after each.
  for (const Json& arguments :
       {Json{{"action", "semantic"}}, Json{{"action", "semantic"}, {"query", ""}},
        Json{{"action", "Semantic"}, {"query", "helper"}}, Json{{"query", "helper"}}}) {
    call(server, "search", arguments);
    EXPECT_EQ(server._global_config(), nullptr) << arguments;
    EXPECT_EQ(server._embedding_engine(), nullptr) << arguments;
  }
  const Json semantic = call_json(server, "search", Json{{"action", "semantic"}, {"query", "helper"}});
  EXPECT_FALSE(semantic.contains("tool")) << semantic;
  // Fatal, because the engine is dereferenced a few lines below.
  ASSERT_NE(server._embedding_engine(), nullptr);
  EXPECT_NE(server._llm_client(), nullptr);
  EXPECT_NE(server._decision_client(), nullptr);
  EXPECT_EQ(server._embedding_engine()->backend_name(), "tfidf:sparse");
  engines::EmbeddingEngine* engine = server._embedding_engine();
  call(server, "search", Json{{"action", "semantic"}, {"query", "main"}});
  // The same pointer after a second search shows that the engine is built once and then kept.
  EXPECT_EQ(server._embedding_engine(), engine);
}

TEST_F(AgentportTest, ConfigurationIsReadWithoutCreatingTheRepositoryFile) {
  Agentport server(repo.repo(), repo.root());
  // Called directly, so the loading of the configuration is tested apart from any tool. With no
  // file in the repository, the result must equal the user-wide configuration.
  server._ensure_wiki_components();
  ASSERT_NE(server._global_config(), nullptr);
  EXPECT_FALSE(fs::exists(repo.root() / "memory/codebase-index/config.yaml"));
  EXPECT_EQ(*server._global_config(), config::load_global_config());
}

// Calls `status` with `arguments` and, when a reindex was started, awaits its end; returns the reply
// and the index status seen at once after the reply.
struct ReindexRun {
  Json reply;
  Json status_while_running;
};

// The server is passed by pointer and must outlive the coroutine; the arguments are taken by
// value, so they live in the coroutine's frame across its suspensions.
asio::awaitable<ReindexRun> reindex_and_wait(Agentport* server, Json arguments) {
  ReindexRun run;
  const std::string status_tool = "status";
  const transport::AgentToolResult reply = co_await server->call_tool(status_tool, arguments);
  run.reply = utils::pyjson::loads(reply.text);
  const Json check = Json::object();
  // Asked before the task is awaited, so it catches the state in which the pass has been accepted
  // and is not finished.
  const transport::AgentToolResult status = co_await server->call_tool(status_tool, check);
  run.status_while_running = utils::pyjson::loads(status.text);
  // Null when the request was refused or the pass has already ended; then there is nothing to wait
  // for.
  if (server->_indexing_task) {
    // A copy of the handle, because the server sets _indexing_task back to null once the pass has
    // ended, and this coroutine is still waiting on it at that moment.
    const utils::aio::AnyTask task = *server->_indexing_task;
    co_await task.wait_done();
  }
  co_return run;
}

TEST_F(AgentportTest, ReindexWithoutPathsRemovesFilesThatLeftTheRepository) {
  fs::remove(repo.root() / "pkg/app.py");
  // Neither the removal nor the new file is committed: the pass goes by what is on disk.
  repo.write("pkg/fresh.py", "def fresh():\n    return 4\n");
  Agentport server(repo.repo(), repo.root());
  utils::aio::Loop loop;
  const ReindexRun run = loop.run_until_complete(reindex_and_wait(&server, Json{{"action", "reindex"}}));
  EXPECT_EQ(run.reply["status"], "accepted");
  EXPECT_FALSE(repo.repo().get_file_by_path("pkg/app.py").has_value());
  EXPECT_TRUE(repo.repo().get_file_by_path("pkg/fresh.py").has_value());
  EXPECT_EQ(call_json(server, "status")["status"], "ready");
}

TEST_F(AgentportTest, ReindexOfNamedPathsRunsInTheBackground) {
  repo.write("pkg/core.py", "def helper():\n    return 1\n\n\ndef added_later():\n    return 2\n");
  repo.write("pkg/extra/more.py", "def more():\n    return 3\n");
  Agentport server(repo.repo(), repo.root());
  // One loop carries the call and its background task to the end. The call helper's loop would be
  // gone as soon as the reply was given.
  utils::aio::Loop loop;
  // The list mixes a path relative to the root with an absolute one, and a file with a directory;
  // all these forms are accepted.
  const ReindexRun run = loop.run_until_complete(reindex_and_wait(
      &server, Json{{"action", "reindex"}, {"paths", {"pkg/core.py", repo.root().string() + "/pkg/extra"}}}));
  EXPECT_EQ(run.reply, (Json{{"status", "accepted"},
                             {"message", "Reindexing started in background."},
                             {"clear_existing", nullptr},
                             {"error", nullptr}}));
  EXPECT_EQ(run.status_while_running["status"], "indexing");
  EXPECT_EQ(run.status_while_running["progress"], 0);
  EXPECT_TRUE(run.status_while_running["phase"].is_string()) << run.status_while_running;
  // The server clears its own handle when the pass ends, which is what allows the next reindex to
  // start.
  EXPECT_EQ(server._indexing_task, nullptr);
  const Json after = call_json(server, "status");
  EXPECT_EQ(after["status"], "ready");
  EXPECT_EQ(after["progress"], 100);
  EXPECT_EQ(after["phase"], nullptr);
  // A pass over named paths is recorded with the type "full" as well, so the type does not tell
  // the two kinds apart; the number of files does.
  EXPECT_EQ(after["last_index"]["type"], "full") << after;
  // Two files were processed, core.py and more.py. app.py was not named and stays in the index, so
  // the listing below has three.
  EXPECT_EQ(after["last_index"]["files_processed"], 2) << after;
  EXPECT_EQ(call_json(server, "symbol", Json{{"fqn", "pkg.core.added_later"}})["name"], "added_later");
  EXPECT_EQ(call_json(server, "files")["total_count"], 3);
}

// Named paths pass the scope rules of discovery: the repository root or a directory expands to what a
// full pass would list, and a file named inside a skipped directory is left out as well.
TEST_F(AgentportTest, ReindexOfNamedPathsSkipsWhatDiscoverySkips) {
  // One ordinary file and five that discovery leaves out. node_modules appears both at the root
  // and inside pkg, which shows that the rule applies at any depth.
  repo.write("pkg/extra/more.py", "def more():\n    return 3\n")
      .write(".venv/lib/site.py", "def site():\n    return 0\n")
      .write("node_modules/left/index.js", "function left() {}\n")
      .write("pkg/node_modules/inner/index.js", "function inner() {}\n")
      .write("memory/notes/scratch.py", "def scratch():\n    return 0\n")
      .write("pkg/__pycache__/cached.py", "def cached():\n    return 0\n");
  // The third request yields three files from pkg and none from its other entries. Naming a
  // skipped file outright does not bring it in, and it does not make the request fail either.
  const std::vector<Json> requests = {
      Json::array({"."}),
      Json::array({repo.root().string()}),
      Json::array({"pkg", ".venv/lib/site.py", "memory/notes", "node_modules/left/index.js"}),
  };
  for (const Json& paths : requests) {
    Agentport server(repo.repo(), repo.root());
    utils::aio::Loop loop;
    const ReindexRun run =
        loop.run_until_complete(reindex_and_wait(&server, Json{{"action", "reindex"}, {"paths", paths}}));
    ASSERT_EQ(run.reply["status"], "accepted") << paths << run.reply;
    const Json listing = call_json(server, "files");
    std::vector<std::string> listed;
    for (const Json& file : listing["files"]) listed.push_back(file["path"]);
    EXPECT_EQ(listed, (std::vector<std::string>{"pkg/app.py", "pkg/core.py", "pkg/extra/more.py"})) << paths;
    const Json after = call_json(server, "status");
    // The index is shared by the three rounds, so in the later ones the files are already indexed
    // and unchanged; they still count as processed.
    EXPECT_EQ(after["last_index"]["files_processed"], 3) << paths << after;
  }
}

TEST_F(AgentportTest, ClearingReindexReplacesTheWholeIndexAndKeepsTheNotes) {
  // The server runs its reindex on the loop of its first call, so the note comes from another one.
  Agentport note_taker(repo.repo(), repo.root());
  call_json(note_taker, "remember", Json{{"action", "store"}, {"key", "kept"}, {"value", "a note"}});
  Agentport server(repo.repo(), repo.root());
  fs::remove(repo.root() / "pkg/app.py");
  // One file leaves and one arrives, so files_indexed stays at 2 below. The lookups by path are
  // what prove that the old content was replaced.
  repo.write("pkg/fresh.py", "def fresh():\n    return 4\n");
  utils::aio::Loop loop;
  const ReindexRun run = loop.run_until_complete(
      reindex_and_wait(&server, Json{{"action", "reindex"}, {"clear_existing", true}}));
  EXPECT_EQ(run.reply["status"], "accepted") << run.reply;
  // The old index stays readable during the rebuild, since status is answered from the server
  // while the pass runs.
  EXPECT_EQ(run.status_while_running["status"], "indexing");
  EXPECT_FALSE(repo.repo().get_file_by_path("pkg/app.py").has_value());
  EXPECT_TRUE(repo.repo().get_file_by_path("pkg/fresh.py").has_value());
  EXPECT_TRUE(repo.repo().get_symbol_by_fqn("pkg.core.helper").has_value());
  const Json status = call_json(server, "status");
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["progress"], 100);
  EXPECT_EQ(status["files_indexed"], 2);
  // The finished pass is the staging build's, kept as its statistics alone.
  EXPECT_TRUE(status["last_index"].is_object()) << status;
  // The notes are not derived from source files and could not be rebuilt by a pass, so a clearing
  // reindex has to carry them over.
  EXPECT_EQ(call_json(server, "remember", Json{{"action", "recall"}, {"key", "kept"}})["value"], "a note");
  // Nothing of the staging build is left beside the index.
  for (const auto& entry : fs::directory_iterator(testing_database(repo.repo()).db_path.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find("staging"), std::string::npos) << entry.path();
  }
}

TEST_F(AgentportTest, ReindexWhileAnotherBuilderHoldsTheLockIsInProgress) {
  Agentport server(repo.repo(), repo.root());
  // The index directory is prepared before the lock is taken on the index inside it.
  workers::prepare_index_directory(repo.root());
  // The lock is held for as long as this object lives, here to the end of the test, so it has to
  // be a named variable; a temporary would release it at once.
  const workers::IndexLock held = workers::lock_index(repo.root());
  const Json reply = call_json(server, "status", Json{{"action", "reindex"}});
  EXPECT_EQ(reply["status"], "in_progress") << reply;
  EXPECT_EQ(reply["message"], "Another process is rebuilding this index. Check status for progress.");
  EXPECT_EQ(server._indexing_task, nullptr);
}

TEST_F(AgentportTest, ReindexRefusalsChangeNothing) {
  fs::create_directories(home.path() / "elsewhere");
  // The link itself lies inside the repository but leads out of it, so a check of the written path
  // alone would let linked/a.py through. The file behind it does not exist and need not.
  fs::create_directory_symlink(home.path() / "elsewhere", repo.root() / "linked");
  Agentport server(repo.repo(), repo.root());
  // Each entry is a different reason: a path that climbs out, a path through a link, and a
  // combination that contradicts itself, since clearing covers the whole index.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {Json{{"paths", {"../outside.py"}}}, "Path outside repository"},
      {Json{{"paths", {"linked/a.py"}}}, "Symlinks are not allowed in paths"},
      {Json{{"clear_existing", true}, {"paths", {"pkg/core.py"}}},
       "clear_existing cannot be combined with paths: a clearing reindex rebuilds the whole index. Leave "
       "paths empty, or reindex the paths without clear_existing."},
  };
  for (const auto& [arguments, message] : refusals) {
    Json request = arguments;
    request["action"] = "reindex";
    const Json reply = call_json(server, "status", request);
    EXPECT_EQ(reply["status"], "failed") << arguments;
    EXPECT_EQ(reply["message"], message) << arguments;
    EXPECT_EQ(server._indexing_task, nullptr);
    // No status was set in this test, so "ready" is the state a new server starts with. A refused
    // reindex must not turn it into "indexing" or "error".
    EXPECT_EQ(call_json(server, "status")["status"], "ready");
  }
  // A plain string where a list is expected is a type error, refused at the door with a "tool"
  // key. The refusals above have the form of a reindex reply, with status "failed".
  const Json wrong = call_json(server, "status", Json{{"action", "reindex"}, {"paths", "pkg"}});
  EXPECT_EQ(wrong["tool"], "status") << wrong;
  EXPECT_NE(wrong["error"].get<std::string>().find("paths"), std::string::npos) << wrong;
  Agentport rootless(repo.repo());
  EXPECT_EQ(call_json(rootless, "status", Json{{"action", "reindex"}})["message"],
            "Repository root not configured. Cannot perform reindex.");
}

asio::awaitable<std::vector<Json>> reindex_twice_then_stop(Agentport* server) {
  const std::string status_tool = "status";
  const Json reindex = Json{{"action", "reindex"}};
  std::vector<Json> replies;
  const transport::AgentToolResult first = co_await server->call_tool(status_tool, reindex);
  replies.push_back(utils::pyjson::loads(first.text));
  // Sent from the same coroutine straight after the first reply, while the accepted pass is still
  // open, so the second request meets a running task.
  const transport::AgentToolResult second = co_await server->call_tool(status_tool, reindex);
  replies.push_back(utils::pyjson::loads(second.text));
  // Ends the background task before the loop goes away; the caller then checks that the handle is
  // null and that the cancelling was logged once.
  co_await server->cleanup();
  co_return replies;
}

TEST_F(AgentportTest, OneReindexAtATimeAndCleanupCancelsIt) {
  Agentport server(repo.repo(), repo.root());
  test_support::LogCapture log("halvet_mordane.agentport");
  utils::aio::Loop loop;
  const std::vector<Json> replies = loop.run_until_complete(reindex_twice_then_stop(&server));
  EXPECT_EQ(replies[0]["status"], "accepted");
  EXPECT_EQ(replies[1]["status"], "in_progress");
  EXPECT_EQ(replies[1]["message"], "A reindex is already running. Check status for progress.");
  EXPECT_EQ(log.count("Cancelling running indexing task"), 1);
  EXPECT_EQ(server._indexing_task, nullptr);
  // A cancelled reindex leaves the status as it was.
  EXPECT_EQ(server._status(), "indexing");
}

TEST_F(AgentportTest, RunAgentportRefusesAMissingDataDirectory) {
  utils::aio::Loop loop;
  ServiceManager manager;
  // A manager as constructed has no data directory. The exception leaves the coroutine through
  // run_until_complete and reaches the caller.
  EXPECT_THROW(loop.run_until_complete(run_agentport(manager)), std::invalid_argument);
}

TEST_F(AgentportTest, RunAgentportStopsOnTheShutdownEvent) {
  utils::aio::Loop loop;
  utils::aio::Event shutdown;
  // Set before the server runs, so it starts, opens its storage, finds the event already set and
  // returns; otherwise the call below would wait for a client.
  shutdown.set();
  ServiceManager manager;
  manager.data_dir = home.path() / "data";
  manager.shutdown_event = &shutdown;
  loop.run_until_complete(run_agentport(manager));
  // Opens the database in the same data directory after the server has stopped, which shows that
  // the server closed its side and left a usable, empty index.
  storage::Repository created = storage::create_repository(home.path() / "data/index.db", home.path());
  EXPECT_EQ(created.get_stats()[0].second, 0);
  // Closed by hand, so the database file is no longer open when the temporary directory is
  // destroyed.
  created.close();
}

}  // namespace
}  // namespace halvet_mordane::agentport
