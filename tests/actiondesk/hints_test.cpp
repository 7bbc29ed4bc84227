// The follow-up suggestions added to tool results and the example names taken from them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "halvet_mordane/actiondesk.h"

namespace halvet_mordane::actiondesk {
namespace {

// The name is what follows the last dot. Without a dot rfind returns npos, and adding 1 wraps to
// 0, so "b" is its own name.
Json symbol(const std::string& fqn) {
  return Json{{"fqn", fqn}, {"name", fqn.substr(fqn.rfind('.') + 1)}};
}

Json symbols(std::initializer_list<std::string> fqns) {
  // Starts as an array because a default Json is null, which an empty list would otherwise stay.
  Json list = Json::array();
  for (const std::string& fqn : fqns) list.push_back(symbol(fqn));
  return list;
}

// Leaves the example_fqn key out altogether. Since whole objects are compared, a suggestion that
// carries an unexpected example, even a null one, fails the test.
Json step(std::string_view tool, std::string_view reason) {
  return Json{{"tool", tool}, {"reason", reason}};
}

// The form for suggestions that are expected to carry an example.
Json step(std::string_view tool, std::string_view reason, std::string_view example) {
  return Json{{"tool", tool}, {"reason", reason}, {"example_fqn", example}};
}

// --- the table -------------------------------------------------------------------------------------------

TEST(NextSteps, KeysAreUniqueAndOnlyToolsWithoutEntriesAreMissing) {
  std::set<std::string_view> keys;
  for (const auto& [key, steps] : NEXT_STEPS) {
    // insert reports false in second when the key is already in the set, so a repeated table entry
    // is named in the failure.
    EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << key;
    EXPECT_FALSE(steps.empty()) << key;
  }
  // Adding or removing a table entry means changing this count.
  EXPECT_EQ(keys.size(), 17u);
  // Looks up the bare tool names; calls that also give an action are covered by
  // ToolsWithoutAnEntryLeaveTheResultUnchanged.
  for (std::string_view tool : {"explore", "remember", "wiki", "config"}) EXPECT_FALSE(keys.contains(tool));
}

// --- _extract_fqns_from_result ---------------------------------------------------------------------------

TEST(ExtractFqns, TakesNamesFromTheTopLevelKeysInTheirOrderOfPrecedence) {
  struct Case {
    const char* what;
    Json response;
    std::vector<std::string> expected;
  };
  // At most three names come back, and a top-level fqn uses one of the places, leaving two for
  // symbols. The limit applies to entries looked at, not names found: "x.late" is fourth and is
  // missed although the first three gave nothing. An empty symbols array blocks results, while
  // files are still tried whenever no name was found.
  const std::vector<Case> cases = {
      {"nothing to take", Json::object(), {}},
      {"a single symbol", {{"found", true}, {"fqn", "app.main"}}, {"app.main"}},
      {"fqn that is not text", {{"fqn", 7}}, {}},
      {"the first three symbols",
       {{"symbols", symbols({"a.f", "a.g", "a.h", "a.i"})}},
       {"a.f", "a.g", "a.h"}},
      {"the fqn first, then two of five symbols, not de-duplicated",
       {{"fqn", "a.f"}, {"symbols", symbols({"a.f", "b", "c", "d", "e"})}},
       {"a.f", "a.f", "b"}},
      {"results when there are no symbols", {{"results", symbols({"r.one", "r.two"})}}, {"r.one", "r.two"}},
      {"an empty symbols list stops the search before results",
       {{"symbols", Json::array()}, {"results", symbols({"r.one"})}},
       {}},
      {"symbols that are not a list are skipped for results",
       {{"symbols", "many"}, {"results", symbols({"r.one"})}},
       {"r.one"}},
      {"only the first three entries are looked at",
       {{"symbols", Json::array({1, Json{{"name", "no fqn"}}, "text", symbol("x.late")})}},
       {}},
      {"file paths as text", {{"files", {"a.py", "b.py"}}}, {"a.py", "b.py"}},
      {"file entries as maps, mixed with text",
       {{"files", Json::array({Json{{"path", "src/a.py"}}, "b.py", Json{{"name", "c"}}, "d.py"})}},
       {"src/a.py", "b.py"}},
      {"changed files when there is no file list",
       {{"changed_files", Json::array({Json{{"path", "x.go"}, {"additions", 3}}})}},
       {"x.go"}},
      {"files that are not a list are skipped for changed files",
       {{"files", 3}, {"changed_files", {"y.go"}}},
       {"y.go"}},
      {"files are not read once a symbol name was found",
       {{"symbols", symbols({"s.one"})}, {"files", {"a.py"}}},
       {"s.one"}},
      {"files are read when the symbol list gave nothing",
       {{"symbols", Json::array({Json{{"name", "anonymous"}}})}, {"files", {"a.py"}}},
       {"a.py"}},
      {"nested names are not searched", {{"result", {{"fqn", "deep.name"}}}}, {}},
  };
  // The comparison is on the whole list, so order and repeated names count too.
  for (const Case& c : cases) EXPECT_EQ(_extract_fqns_from_result(c.response), c.expected) << c.what;
}

TEST(ExtractFqns, NeverRaisesForValuesThatAreNotMaps) {
  // A key lookup does not fit these JSON types, so the function has to give an empty list for them
  // instead of letting a type error reach the tool's answer.
  for (const Json& value : {Json(nullptr), Json::array({1, 2}), Json("text"), Json(3.5)}) {
    EXPECT_TRUE(_extract_fqns_from_result(value).empty()) << value.dump();
  }
}

// --- _add_next_steps -------------------------------------------------------------------------------------

TEST(AddNextSteps, AnActionListReplacesTheToolListAndEveryExampleToolGetsTheFirstName) {
  // Two symbols, so the test can tell that both suggestions take the first name rather than one
  // each.
  Json response{{"symbols", symbols({"pkg.mod.first", "pkg.mod.second"})}, {"total_count", 2}};
  Json& returned = _add_next_steps(response, "search", "symbols");
  // The response is changed in place and the same object is returned, not a copy.
  EXPECT_EQ(&returned, &response);
  EXPECT_EQ(response["next_steps"],
            Json::array({step("symbol", "Get full details for a matched symbol", "pkg.mod.first"),
                         step("symbol", "Find who calls a matched symbol", "pkg.mod.first")}));
  // The keys that were already in the answer stay as they were.
  EXPECT_EQ(response["total_count"], 2);
}

TEST(AddNextSteps, ChoosesTheListByToolAndAction) {
  const Json result{{"symbols", symbols({"m.f"})}};
  struct Case {
    std::string_view tool;
    // No action, an empty one and one without a list of its own are different inputs: for search,
    // "code" and "" both give the tool's general list, while "symbols" in the test above gives
    // another.
    std::optional<std::string_view> action;
    Json expected;
  };
  // A name is available in every case, so a missing example comes from the suggested tool: symbol,
  // file and tests carry one here, while quality, search and context do not.
  const std::vector<Case> cases = {
      {"search",
       "code",
       {step("symbol", "Get full details for a matched symbol", "m.f"),
        step("file", "See other symbols in matched files", "m.f")}},
      {"search",
       "",
       {step("symbol", "Get full details for a matched symbol", "m.f"),
        step("file", "See other symbols in matched files", "m.f")}},
      {"symbol",
       std::nullopt,
       {step("symbol", "Traverse call graph deeper (callers/references)", "m.f"),
        step("file", "See other symbols in the same file", "m.f"),
        step("quality", "Analyze blast radius of changes")}},
      {"symbol",
       "callers",
       {step("quality", "Full blast-radius analysis including transitive callers"),
        step("symbol", "Find all usage types, not just calls", "m.f")}},
      {"quality", "dead_code", {step("symbol", "Verify a symbol truly has zero references", "m.f")}},
      {"status",
       "check",
       {step("search", "Search for symbols in the codebase"),
        step("context", "Build context pack for a task")}},
      {"context", std::nullopt, {step("tests", "Find recommended tests", "m.f")}},
  };
  for (const Case& c : cases) {
    // Copied for each case because the call writes next_steps into its argument.
    Json response = result;
    _add_next_steps(response, c.tool, c.action);
    EXPECT_EQ(response["next_steps"], c.expected) << c.tool << ":" << c.action.value_or("<none>");
  }
}

TEST(AddNextSteps, ToolsWithoutAnEntryLeaveTheResultUnchanged) {
  // Holds a symbol name on purpose: an example could be taken, so the missing table entry is what
  // keeps the suggestions away.
  const Json original{{"answer", "text"}, {"symbols", symbols({"m.f"})}};
  for (auto [tool, action] :
       std::vector<std::pair<std::string_view, std::optional<std::string_view>>>{{"wiki", "ask"},
                                                                                 {"explore", std::nullopt},
                                                                                 {"remember", "save"},
                                                                                 {"config", ""},
                                                                                 {"unknown", "x"}}) {
    Json response = original;
    _add_next_steps(response, tool, action);
    // Equality with the original also rules out an empty or null next_steps key.
    EXPECT_EQ(response, original) << tool;
  }
}

TEST(AddNextSteps, ChangedFilesGiveTheExampleOnlyToToolsThatTakeOne) {
  // There are no symbols here, so the example falls back to the path of the first file,
  // src/app.py.
  Json response{{"files", Json::array({Json{{"path", "src/app.py"}, {"additions", 4}, {"deletions", 1}},
                                       Json{{"path", "src/db.py"}, {"additions", 1}, {"deletions", 0}}})}};
  _add_next_steps(response, "git", "diff");
  EXPECT_EQ(response["next_steps"],
            Json::array({step("context", "Get token-budgeted context for PR review"),
                         step("tests", "Find tests to run for changed files", "src/app.py")}));
}

TEST(AddNextSteps, WithoutAnExampleNoSuggestionCarriesOne) {
  // The components key is not a source of names, so the extraction finds nothing.
  Json response{{"components", Json::array({Json{{"name", "core"}}})}};
  _add_next_steps(response, "tests");
  // Both file and symbol carry an example when a name was found; here the key is left out rather
  // than set to null or empty text.
  EXPECT_EQ(response["next_steps"], Json::array({step("file", "Inspect symbols in test files"),
                                                 step("symbol", "Get details of tested symbols")}));
}

TEST(AddNextSteps, ReplacesEarlierSuggestions) {
  // The old value is text, not a list, so it has to be overwritten; appending to it could not
  // work.
  Json response{{"next_steps", "stale"}, {"fqn", "a.b"}, {"found", true}};
  _add_next_steps(response, "files");
  EXPECT_EQ(response["next_steps"], Json::array({step("file", "Inspect symbols in a matched file", "a.b")}));
  // Still next_steps, fqn and found: the suggestions took the place of the old key and nothing
  // else was added.
  EXPECT_EQ(response.size(), 3u);
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
