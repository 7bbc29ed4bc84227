// The explore tool over real indexes: keyword rules, the ranking of symbols that several keywords found,
// what each depth and scope runs, the token budget, the catalogue summary, failing steps, and the bound on
// the number of keyword searches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"

namespace halvet_mordane::actiondesk {
namespace {

using storage::testing::StatementCounter;
using test_support::IndexedRepo;
using test_support::LogCapture;
using Texts = std::vector<std::string>;

// Keys come back in the order the object holds them. The expected lists in these tests are not
// alphabetical, so they check the order in which the fields were added as well as their presence.
Texts keys_of(const Json& object) {
  Texts keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// An entry without an "fqn" makes at() throw, so a malformed entry cannot slip through as a
// shorter list.
Texts fqns_of(const Json& entries) {
  Texts fqns;
  for (const Json& entry : entries) fqns.push_back(entry.at("fqn").get<std::string>());
  return fqns;
}

// `count` junk words that match no symbol name, then `tail`.
std::string junk_then(int count, const std::string& tail) {
  // The number in each word keeps the words distinct. That matters because a repeated keyword
  // counts as a further search that found the same name. The trailing space separates the last
  // junk word from the tail, so the query has `count` keywords plus those of the tail.
  std::string query;
  for (int i = 0; i < count; ++i) query += "qqjunk" + std::to_string(i) + " ";
  return query + tail;
}

// The step that replaces the usual suggestions once the budget is used up. It has no "args", and
// comparisons with it are exact, including the dash in the reason.
Json budget_step() {
  return {{"tool", "explore"}, {"reason", "Budget exhausted \u2014 re-run with higher token_budget"}};
}

// What is suggested when no symbol qualifies, whether nothing matched or the search itself failed.
Json no_symbol_steps() {
  return Json::array({Json{{"tool", "search"},
                           {"args", {{"action", "code"}}},
                           {"reason", "Try full-text code search instead"}},
                      Json{{"tool", "files"}, {"reason", "Browse files to find relevant code"}}});
}

// Handlers that call one another across files and a component, a file of private helpers, token functions
// that several keywords share, symbols under docs/ and wiki/, and a file with more than twenty matches.
struct ExploreRepo {
  // Several tests depend on exact counts and orders in these files. A new function whose name
  // holds "handler", "token", "step" or "widget" would change their expected results.
  ExploreRepo() {
    // Three public functions, of which two hold "handler" in their names. `unrelated` is not found
    // by that keyword but does belong to the file's structure, so damaging its row breaks the
    // structure step and leaves the search working.
    indexed.write("src/handlers/http_handler.py",
                  "def handler_entry(request):\n"
                  "    return route_handler(request)\n"
                  "\n"
                  "\n"
                  "def route_handler(request):\n"
                  "    return request\n"
                  "\n"
                  "\n"
                  "def unrelated():\n"
                  "    pass\n");
    // The call to handler_entry from another file and another component makes register_handler the
    // one caller the deep exploration should report.
    indexed.write("src/services/handler_registry.py",
                  "from src.handlers.http_handler import handler_entry\n"
                  "\n"
                  "\n"
                  "def register_handler(handler):\n"
                  "    return handler_entry(handler)\n");
    // Both names start with an underscore, so the file has no public symbol and exercises the
    // fallback that lists private ones.
    indexed.write("src/handlers/cache.py",
                  "def _handler_cache():\n"
                  "    pass\n"
                  "\n"
                  "\n"
                  "def _handler_purge():\n"
                  "    pass\n");
    // The names overlap on purpose: "user", "token" and "refresh" together occur in one name and
    // in pairs in two others. get_user and getXuser differ in the one character that "_" stands
    // for in a name pattern.
    indexed.write("src/auth/tokens.py",
                  "def validate_token(token):\n"
                  "    return token\n"
                  "\n"
                  "\n"
                  "def refresh_user_token(user):\n"
                  "    return validate_token(user)\n"
                  "\n"
                  "\n"
                  "def user_token_store():\n"
                  "    return {}\n"
                  "\n"
                  "\n"
                  "def refresh_token(token):\n"
                  "    return token\n"
                  "\n"
                  "\n"
                  "def login_user(name):\n"
                  "    return name\n"
                  "\n"
                  "\n"
                  "def check_signature(token):\n"
                  "    return True\n"
                  "\n"
                  "\n"
                  "class AuthSession:\n"
                  "    pass\n"
                  "\n"
                  "\n"
                  "def get_user():\n"
                  "    pass\n"
                  "\n"
                  "\n"
                  "def getXuser():\n"
                  "    pass\n");
    // widget_demo calls widget, so the best match for "widget" lies under docs/ and has a caller,
    // while the suggested next steps must point elsewhere.
    indexed.write("docs/widget_guide.py",
                  "def widget():\n"
                  "    pass\n"
                  "\n"
                  "\n"
                  "def widget_demo():\n"
                  "    return widget()\n");
    indexed.write("wiki/widget_notes.py", "def widget_about():\n    pass\n");
    indexed.write("src/ui/widgets.py", "def widget_factory():\n    return 1\n");
    // Twenty-five matches exceed both limits under test, twenty symbols in an answer and ten in a
    // file structure. Numbering from 10 to 34 keeps every number at two digits, so ordering by
    // text and by number agree.
    std::string steps;
    for (int i = 0; i < 25; ++i) steps += "def step_" + std::to_string(10 + i) + "():\n    pass\n\n\n";
    indexed.write("src/gen/steps.py", steps);
    // A symbol of its own for the failing search: the other keywords used in these tests do not
    // match its name, so damaging it affects no other query.
    indexed.write("src/gen/broken.py", "def zzbroken():\n    pass\n");
    // Indexing comes after the last write, because the expected symbols, calls and components are
    // read from this index.
    indexed.index();
  }

  storage::Repository& repo() { return indexed.repo(); }

  // What the explore tool's name search gives for one keyword.
  std::vector<Json> search(const std::string& keyword) {
    // The keyword goes between the wildcards unescaped, so an underscore inside it still matches
    // any one character, as the ranking test expects. Results are compared with this list in its
    // own order.
    const Json found =
        handle_search_symbols(repo(), "%" + keyword + "%", std::nullopt, 50, 0, false, std::nullopt, true);
    return std::vector<Json>(found.at("symbols").begin(), found.at("symbols").end());
  }

  // A row the indexer would never write: a line number stored as text, so that reading the symbol
  // fails while statements that do not build it still succeed.
  void break_symbol(const std::string& name) {
    // The row is chosen by bare name, so every symbol of that name would be damaged. The names
    // used here, zzbroken and unrelated, each occur once in the repository. The change goes
    // straight to the database, past the repository's own methods.
    testing_database(repo()).execute("UPDATE symbols SET start_line = 'broken' WHERE name = ?", {name});
  }

  IndexedRepo indexed;
};

// Each test gets a newly built and indexed repository, so tests may rename tables or damage rows
// without restoring them. Keeping ExploreRepo separate from the gtest fixture lets a test that
// needs several repositories create them itself.
class ExploreIndex : public ::testing::Test, protected ExploreRepo {};

// --- auxiliary functions -------------------------------------------------------------------------------

TEST(ExploreKeywords, FollowTheAsciiWordRule) {
  struct Case {
    std::string query;
    Texts keywords;
  };
  // A keyword is a lower-cased run of ASCII letters, digits and underscores. Any other character
  // splits words, so the accented letter leaves "na" and "ve". Single characters and stop words
  // are dropped, the latter whatever their case. Repeats are kept, because the ranking counts
  // them.
  const std::vector<Case> cases = {
      {"caf\u00e9 auth", {"caf", "auth"}},
      {"getUser", {"getuser"}},
      {"get_user", {"get_user"}},
      {"auth auth", {"auth", "auth"}},
      {"How does the Login flow work?", {"login", "flow", "work"}},
      {"x-y 42 v2", {"42", "v2"}},
      {"na\u00efve-Parser", {"na", "ve", "parser"}},
      {"ABOUT What WHICH into", {}},
      {"is a the", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(_extract_keywords(c.query), c.keywords) << c.query;
}

TEST(ExploreEstimate, CountsCodePointsOfThePythonJsonTextByFour) {
  struct Case {
    Json value;
    std::int64_t tokens;
  };
  // The text measured has Python's separators, a space after each colon and comma. {"a": 1} is
  // therefore 8 characters and 2 tokens, where the compact form of 7 would give 1. Quotes count
  // too, and the division rounds down, so short values cost nothing.
  const std::vector<Case> cases = {
      {"", 0},                                      // ""
      {"ab", 1},                                    // "ab"
      {Json{{"a", 1}}, 2},                          // {"a": 1}
      {Json::array({1, 2}), 1},                     // [1, 2]
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 2},  // 8 characters, 14 bytes
      {Json{{"k", nullptr}, {"b", true}}, 5},       // {"k": null, "b": true}
      {1.0, 0},                                     // 1.0
  };
  for (const Case& c : cases) EXPECT_EQ(_estimate_tokens(c.value), c.tokens) << c.value.dump();
}

TEST(ExploreFiles, AreTheDistinctNonEmptyFilesInOrder) {
  // The input covers a null file, a missing key, an empty name and a repeat. The first three are
  // skipped without an error, and the order is that of first appearance, not alphabetical.
  const std::vector<Json> symbols = {Json{{"file", "b.py"}}, Json{{"file", nullptr}}, Json::object(),
                                     Json{{"file", ""}},     Json{{"file", "a.py"}},  Json{{"file", "b.py"}}};
  EXPECT_EQ(_unique_files_from_symbols(symbols), (Texts{"b.py", "a.py"}));
  EXPECT_TRUE(_unique_files_from_symbols({}).empty());
}

// --- early answers -------------------------------------------------------------------------------------

TEST_F(ExploreIndex, AQueryAboutTheToolsIsAnsweredWithTheCatalogueWithoutReadingTheIndex) {
  // With the symbols table gone, any read of the index would fail.
  testing_database(repo()).execute("ALTER TABLE symbols RENAME TO symbols_gone");
  // Eight core and six extended names make up the total of 14 expected below, so a tool added to a
  // tier changes both the list and the total.
  const Json tiers = {{"core", {"explore", "file", "files", "git", "remember", "search", "status", "symbol"}},
                      {"extended", {"architecture", "config", "context", "quality", "tests", "wiki"}}};
  const Json steps = Json::array(
      {Json{{"tool", "explore"}, {"reason", "Search for specific code patterns"}},
       Json{{"tool", "context"}, {"args", {{"action", "task"}}}, {"reason", "Get full project context"}}});
  // The phrase is recognised in any case and inside a longer sentence, and the query is echoed
  // exactly as it was given.
  for (const std::string query : {"What tools are available?", "Show me the TOOL LIST", "any more tools?"}) {
    const Json expected = {
        {"query", query}, {"total_tools", 14}, {"tiers", tiers}, {"tokens_used", 0}, {"next_steps", steps}};
    // The budget is zero here, which would end an ordinary query with the budget step. The
    // catalogue answer must therefore be chosen before the budget is looked at.
    EXPECT_EQ(handle_explore(repo(), query, "module", "standard", 0), expected) << query;
  }
}

TEST_F(ExploreIndex, ToolsAloneIsAnOrdinaryQuery) {
  // The single word is not enough to ask for the catalogue. This call also leaves scope and depth
  // to their defaults, which shows that the default scope is "module".
  const Json result = handle_explore(repo(), "tools");
  EXPECT_FALSE(result.contains("total_tools"));
  EXPECT_EQ(result.at("scope"), "module");
}

TEST_F(ExploreIndex, AQueryWithoutKeywordsIsAnsweredWithTheHint) {
  // The three queries lose their keywords in different ways: stop words alone, no text at all, and
  // punctuation alone. The budget is ample, so the answer can only come from the missing keywords.
  for (const std::string query : {"is a the", "", "?! -"}) {
    const Json expected = {
        {"query", query},
        {"error", "Could not extract meaningful keywords from query"},
        {"hint", "Try a more specific query like 'authentication middleware' or 'database connection pool'"}};
    EXPECT_EQ(handle_explore(repo(), query, "module", "deep", 2000), expected) << query;
  }
}

TEST_F(ExploreIndex, ABudgetOfZeroOrLessLeavesBeforeAnySearch) {
  for (const std::int64_t budget : {0, -5}) {
    // The counter is created inside the loop, just before the call, so it covers that one
    // exploration and none of the setup.
    StatementCounter statements(testing_database(repo()));
    // Neither "symbols" nor "symbol_count" may appear: their absence tells a caller that no search
    // ran, as opposed to a search that found nothing.
    const Json expected = {{"query", "handler"},
                           {"scope", "project"},
                           {"depth", "deep"},
                           {"next_steps", Json::array({budget_step()})},
                           {"tokens_used", 0}};
    EXPECT_EQ(handle_explore(repo(), "handler", "project", "deep", budget), expected) << budget;
    EXPECT_EQ(statements.count(), 0) << budget;
  }
}

// --- symbol search and ranking -------------------------------------------------------------------------

TEST_F(ExploreIndex, OneKeywordKeepsTheFirstTwentyMatchesAsTheSearchOrdersThem) {
  const Json result = handle_explore(repo(), "step", "module", "quick", 8000);
  const std::vector<Json> found = search("step");
  // This has to be an assertion that stops the test, because the iterator begin() + 20 below is
  // valid only when that many matches exist.
  ASSERT_GT(found.size(), 20u);
  // The count is taken after the cut to twenty, so it does not reveal that the search found more.
  EXPECT_EQ(result.at("symbol_count"), 20);
  EXPECT_EQ(result.at("symbols"), Json(std::vector<Json>(found.begin(), found.begin() + 20)));
}

TEST_F(ExploreIndex, SeveralKeywordsKeepOnlyNamesThatTwoSearchesFoundMostFoundFirst) {
  struct Case {
    std::string query;
    Texts fqns;  // empty: nothing found
  };
  // Keywords are searched one by one and a name qualifies when at least two searches return it. In
  // the last case "get_user" finds both get_user and getXuser, while "getxuser" finds only the
  // latter, so getXuser is the one found twice.
  const std::vector<Case> cases = {
      // Found by three searches, then the two found by two, in the order the walk met them; login_user
      // and validate_token were found by one search only.
      {"user token refresh",
       {"src.auth.tokens.refresh_user_token", "src.auth.tokens.user_token_store",
        "src.auth.tokens.refresh_token"}},
      {"validate token", {"src.auth.tokens.validate_token"}},
      // No name holds both words; what one keyword found alone is not a fallback.
      {"signature session", {}},
      // "_" is a one-character wildcard of the name pattern.
      {"get_user getxuser", {"src.auth.tokens.getXuser"}},
  };
  for (const Case& c : cases) {
    const Json result = handle_explore(repo(), c.query, "module", "quick", 8000);
    // An empty result is shown by leaving the keys out, not by an empty list, and it costs no
    // tokens.
    if (c.fqns.empty()) {
      EXPECT_FALSE(result.contains("symbols")) << c.query;
      EXPECT_FALSE(result.contains("symbol_count")) << c.query;
      EXPECT_EQ(result.at("next_steps"), no_symbol_steps()) << c.query;
      EXPECT_EQ(result.at("tokens_used"), 0) << c.query;
    } else {
      EXPECT_EQ(fqns_of(result.at("symbols")), c.fqns) << c.query;
      EXPECT_EQ(result.at("symbol_count"), c.fqns.size()) << c.query;
    }
  }
}

TEST_F(ExploreIndex, ARepeatedKeywordCountsTwiceSoEveryNameItFindsQualifies) {
  // Four names hold "token", and each is found by both identical searches. Their counts are equal,
  // so the answer must keep the order of the single search; a ranking that did not keep ties in
  // place would fail here.
  const std::vector<Json> found = search("token");
  const Json result = handle_explore(repo(), "token token", "module", "quick", 8000);
  EXPECT_EQ(result.at("symbols"), Json(found));
}

TEST_F(ExploreIndex, OnlyTheFirstTenKeywordsAreSearched) {
  struct Case {
    int junk;  // junk keywords before "handler entry"
    bool found;
  };
  // With nine junk words "entry" is the eleventh keyword: searching it would let handler_entry qualify.
  for (const Case& c : std::vector<Case>{{8, true}, {9, false}, {40, false}}) {
    const Json result = handle_explore(repo(), junk_then(c.junk, "handler entry"), "file", "quick", 8000);
    EXPECT_EQ(result.contains("symbols"), c.found) << c.junk;
    if (c.found) {
      EXPECT_EQ(fqns_of(result.at("symbols")), Texts{"src.handlers.http_handler.handler_entry"});
    }
  }
}

TEST_F(ExploreIndex, TheWorkOfTheSearchStopsGrowingAfterTenKeywords) {
  // The symbols that searches rank in memory are read once, by the first of them: not counted here.
  repo().prepare_ranked_queries();
  // The junk words match nothing, and scope "file" looks up no components. What differs between
  // two runs is therefore the number of keyword searches, and the statement count follows it
  // directly.
  auto statements_for = [&](int keywords) {
    StatementCounter statements(testing_database(repo()));
    handle_explore(repo(), junk_then(keywords, ""), "file", "quick", 8000);
    return statements.count();
  };
  const int nine = statements_for(9);
  const int ten = statements_for(10);
  // Without this check the equalities below would also hold if the counter missed the searches
  // altogether. It proves that one more keyword is visible in the count up to the limit.
  EXPECT_GT(ten, nine);
  EXPECT_EQ(statements_for(11), ten);
  EXPECT_EQ(statements_for(200), ten);
}

// --- depths and scopes ---------------------------------------------------------------------------------

TEST_F(ExploreIndex, EachDepthAndScopeRunsItsStrategies) {
  const Texts all_handlers = {"src.handlers.http_handler.handler_entry",
                              "src.services.handler_registry.register_handler",
                              "src.handlers.http_handler.route_handler", "src.handlers.cache._handler_cache",
                              "src.handlers.cache._handler_purge"};
  const Texts all_files = {"src/handlers/http_handler.py", "src/services/handler_registry.py",
                           "src/handlers/cache.py"};
  // The expected order is confirmed against the plain search first, so a change in search ranking
  // is reported here and not as a failure of every depth and scope below.
  ASSERT_EQ(fqns_of(Json(search("handler"))), all_handlers);
  // Of the detected components ("handlers", "services") only one holds the keyword.
  Json handlers_component;
  const Json components = handle_get_components(repo());
  for (const Json& component : components.at("components")) {
    // The expected component is taken from the live listing, so the test compares whole entries
    // without repeating the fields that detection fills in.
    if (component.at("name") == "handlers") handlers_component = component;
  }
  // If detection found no such component, the variable would still be null and the comparisons
  // below would mislead.
  ASSERT_TRUE(handlers_component.is_object());
  struct Case {
    std::string depth;
    std::string scope;
    Texts fqns;
    Texts structure_files;
    bool callers;
    bool components;
  };
  // Scope "file" keeps the symbols that share a file with the best match, which here is
  // handler_entry. The other handlers, in the registry and the cache, drop out.
  const Texts one_file_handlers = {"src.handlers.http_handler.handler_entry",
                                   "src.handlers.http_handler.route_handler"};
  // Depth decides about structures and callers, scope about narrowing and components. The row
  // "deep"/"file" shows that narrowing does not reach the callers: register_handler is still
  // reported although its file was excluded from the symbols.
  const std::vector<Case> cases = {
      {"quick", "module", all_handlers, {}, false, true},
      {"standard", "module", all_handlers, all_files, false, true},
      {"deep", "module", all_handlers, all_files, true, true},
      {"deep", "project", all_handlers, all_files, true, true},
      {"deep", "file", one_file_handlers, {"src/handlers/http_handler.py"}, true, false},
      // Other values narrow nothing and look up no components; another depth runs as "quick".
      {"standard", "repository", all_handlers, all_files, false, false},
      {"thorough", "module", all_handlers, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth + "/" + c.scope);
    const Json result = handle_explore(repo(), "handler", c.scope, c.depth, 8000);
    EXPECT_EQ(fqns_of(result.at("symbols")), c.fqns);
    EXPECT_EQ(result.at("symbol_count"), c.fqns.size());
    Texts structure_files;
    // The key is absent when no structure was built, so an empty list here stands for "no
    // structures" and the lookup must not be made unconditionally.
    if (result.contains("file_structures")) structure_files = keys_of(result.at("file_structures"));
    EXPECT_EQ(structure_files, c.structure_files);
    if (c.callers) {
      EXPECT_EQ(fqns_of(result.at("callers")), Texts{"src.services.handler_registry.register_handler"});
    } else {
      EXPECT_FALSE(result.contains("callers"));
    }
    if (c.components) {
      EXPECT_EQ(result.at("components"), Json::array({handlers_component}));
    } else {
      EXPECT_FALSE(result.contains("components"));
    }
    // A step that fails leaves a warning and lets the exploration continue, so this line is what
    // shows that an expected absence above was a choice and not a failure.
    EXPECT_FALSE(result.contains("warnings"));
  }
}

TEST_F(ExploreIndex, AFileStructureShowsTenPublicSymbolsOrAllWhenNoneIsPublic) {
  const Json result = handle_explore(repo(), "handler", "module", "standard", 8000);
  const Json& structures = result.at("file_structures");
  const Json http = handle_get_file_symbols(repo(), "src/handlers/http_handler.py");
  // "total" counts the symbols of the whole file, including `unrelated`, which the keyword did not
  // match. A structure describes the file and not the search result.
  EXPECT_EQ(structures.at("src/handlers/http_handler.py"),
            (Json{{"symbols", http.at("symbols")}, {"total", 3}}));
  const Json cache = handle_get_file_symbols(repo(), "src/handlers/cache.py");
  // Neither function is public, so filtering would leave an empty list; the full list is shown
  // instead.
  EXPECT_EQ(structures.at("src/handlers/cache.py"), (Json{{"symbols", cache.at("symbols")}, {"total", 2}}));
  EXPECT_EQ(fqns_of(structures.at("src/handlers/cache.py").at("symbols")),
            (Texts{"src.handlers.cache._handler_cache", "src.handlers.cache._handler_purge"}));

  const Json steps = handle_explore(repo(), "step", "module", "standard", 8000).at("file_structures");
  const Json listed = handle_get_file_symbols(repo(), "src/gen/steps.py");
  // The list stops at ten while the total stays 25, which lets a reader see that more symbols
  // exist.
  EXPECT_EQ(
      steps.at("src/gen/steps.py"),
      (Json{{"symbols", std::vector<Json>(listed.at("symbols").begin(), listed.at("symbols").begin() + 10)},
            {"total", 25}}));
}

TEST_F(ExploreIndex, TokensUsedAddsTheEstimatesOfSymbolsStructuresAndCallers) {
  const Json result = handle_explore(repo(), "handler", "module", "deep", 8000);
  // The sum has to be built the way the tool charges: callers as one list, symbols and structures
  // one by one. Every estimate rounds down, so estimating the symbols as a single list could give
  // a different number. Components and next steps are in the answer but not in the total.
  std::int64_t expected = _estimate_tokens(result.at("callers"));
  for (const Json& entry : result.at("symbols")) expected += _estimate_tokens(entry);
  for (const auto& [path, structure] : result.at("file_structures").items())
    expected += _estimate_tokens(structure);
  EXPECT_EQ(result.at("tokens_used"), expected);
  EXPECT_EQ(keys_of(result), (Texts{"query", "scope", "depth", "symbols", "symbol_count", "file_structures",
                                    "callers", "components", "next_steps", "tokens_used"}));
}

// --- budget --------------------------------------------------------------------------------------------

TEST_F(ExploreIndex, SymbolsFillAThirdOfTheBudgetAndTheFirstThatDoesNotFitEndsTheList) {
  // Scope "file" keeps the symbols of the best symbol's file.
  std::vector<Json> found;
  for (const Json& entry : search("handler")) {
    if (entry.at("file") == "src/handlers/http_handler.py") found.push_back(entry);
  }
  // The cases below index both entries and compute budgets from them, so the test cannot continue
  // with fewer.
  ASSERT_EQ(found.size(), 2u);
  const std::int64_t first = _estimate_tokens(found[0]);
  const std::int64_t second = _estimate_tokens(found[1]);
  struct Case {
    std::int64_t budget;
    std::size_t kept;
    std::int64_t tokens_used;
  };
  // The share is the budget divided by three, rounded down. If the two estimates were 40 and 50, a
  // budget of 270 or 272 would give 90 and keep both, 269 would give 89 and keep the first, and
  // 119 would give 39 and keep none.
  const std::vector<Case> cases = {
      {3 * (first + second), 2, first + second},      // the second brings the share exactly to full
      {3 * (first + second) + 2, 2, first + second},  // the remainder of the division is dropped
      {3 * (first + second) - 1, 1, first},           // the second would pass the share by one
      {3 * first - 1, 0, 0},
  };
  for (const Case& c : cases) {
    const Json result = handle_explore(repo(), "handler", "file", "quick", c.budget);
    EXPECT_EQ(result.at("symbols"), Json(std::vector<Json>(found.begin(), found.begin() + c.kept)))
        << c.budget;
    // The count is taken before the budget cuts the list, so it stays 2 even when no entry fits.
    // Comparing it with the list's length tells a caller that something was left out.
    EXPECT_EQ(result.at("symbol_count"), 2) << c.budget;  // the one file's symbols
    EXPECT_EQ(result.at("tokens_used"), c.tokens_used) << c.budget;
  }
}

TEST_F(ExploreIndex, AStructureThatOverdrawsTheBudgetIsKeptAndEndsTheExploration) {
  // A budget of 2 gives the symbols a share of 2 / 3 = 0, so none is listed, yet nothing has been
  // spent and the structures still begin. The first one costs more than is left and is kept whole.
  const Json result = handle_explore(repo(), "handler", "module", "deep", 2);
  const Json structure = {
      {"symbols", handle_get_file_symbols(repo(), "src/handlers/http_handler.py").at("symbols")},
      {"total", 3}};
  // The remaining files, the callers and the components are missing, and the usual steps give way
  // to the budget step. "tokens_used" reports the real cost, which is above the budget that was
  // asked for.
  const Json expected = {{"query", "handler"},
                         {"scope", "module"},
                         {"depth", "deep"},
                         {"symbols", Json::array()},
                         {"symbol_count", 5},
                         {"file_structures", {{"src/handlers/http_handler.py", structure}}},
                         {"next_steps", Json::array({budget_step()})},
                         {"tokens_used", _estimate_tokens(structure)}};
  EXPECT_EQ(result, expected);
}

// --- next steps ----------------------------------------------------------------------------------------

TEST_F(ExploreIndex, TheStepsNameTheFirstSymbolOutsideDocsAndWikiWhileCallersFollowTheFirst) {
  // Three of the four matches lie under docs/ or wiki/ and the one in the source tree ranks last,
  // so the steps have to skip past all three.
  ASSERT_EQ(fqns_of(Json(search("widget"))),
            (Texts{"docs.widget_guide.widget", "wiki.widget_notes.widget_about",
                   "docs.widget_guide.widget_demo", "src.ui.widgets.widget_factory"}));
  const Json result = handle_explore(repo(), "widget", "module", "deep", 8000);
  // The caller found is that of docs.widget_guide.widget, the first match, and not of the symbol
  // the steps name.
  EXPECT_EQ(fqns_of(result.at("callers")), Texts{"docs.widget_guide.widget_demo"});
  const std::string best = "src.ui.widgets.widget_factory";
  const Json expected_steps = Json::array({Json{{"tool", "symbol"},
                                                {"args", {{"action", "detail"}, {"fqn", best}}},
                                                {"reason", "Get full details for " + best}},
                                           Json{{"tool", "symbol"},
                                                {"args", {{"action", "references"}, {"fqn", best}}},
                                                {"reason", "Find all usages of " + best}}});
  EXPECT_EQ(result.at("next_steps"), expected_steps);
}

// --- failing steps -------------------------------------------------------------------------------------

TEST_F(ExploreIndex, AFailedKeywordSearchDiscardsWhatTheOthersFound) {
  // "handler" still succeeds on its own. The search for "zzbroken" fails when its damaged row is
  // read, and the result must then hold no symbols at all, not a partial ranking built from the
  // first keyword.
  break_symbol("zzbroken");
  LogCapture log("halvet_mordane.actiondesk");
  const Json result = handle_explore(repo(), "handler zzbroken", "module", "deep", 8000);
  // Without found symbols only the components are looked up.
  EXPECT_EQ(keys_of(result),
            (Texts{"query", "scope", "depth", "warnings", "components", "next_steps", "tokens_used"}));
  ASSERT_EQ(result.at("warnings").size(), 1u);
  EXPECT_THAT(result.at("warnings").at(0).get<std::string>(), testing::StartsWith("Symbol search failed: "));
  EXPECT_EQ(result.at("next_steps"), no_symbol_steps());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, journalkit::Level::warning);
  EXPECT_THAT(log.entries()[0].message,
              testing::StartsWith("explore: symbol search failed for query=handler zzbroken: "));
  // The log entry carries a trace of the error besides its message, while the answer to the caller
  // shows the failure as one line of text.
  EXPECT_FALSE(log.traces()[0].empty());
}

TEST(ExploreFailures, AFailedStepIsReportedAndTheOthersGoOn) {
  struct Case {
    std::string name;
    std::function<void(ExploreRepo&)> damage;
    Texts keys;
    std::string warning_start;
    std::string log_start;
  };
  // Each case damages something that one step alone depends on. The place of "warnings" among the
  // keys tells when the step failed: before "file_structures" when the very first file fails,
  // after it for callers, and after "callers" for components.
  const std::vector<Case> cases = {
      {"file structure",
       [](ExploreRepo& f) { f.break_symbol("unrelated"); },
       {"query", "scope", "depth", "symbols", "symbol_count", "warnings", "file_structures", "callers",
        "components", "next_steps", "tokens_used"},
       "File structure failed for src/handlers/http_handler.py: ",
       "explore: file structure failed for src/handlers/http_handler.py: "},
      {"callers",
       [](ExploreRepo& f) { testing_database(f.repo()).execute("ALTER TABLE edges RENAME TO edges_gone"); },
       {"query", "scope", "depth", "symbols", "symbol_count", "file_structures", "warnings", "components",
        "next_steps", "tokens_used"},
       "Caller analysis failed: ",
       "explore: caller analysis failed for fqn=src.handlers.http_handler.handler_entry: "},
      {"components",
       [](ExploreRepo& f) {
         testing_database(f.repo()).execute("ALTER TABLE components RENAME TO components_gone");
       },
       {"query", "scope", "depth", "symbols", "symbol_count", "file_structures", "callers", "warnings",
        "next_steps", "tokens_used"},
       "Component analysis failed: ",
       "explore: component analysis failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage is permanent for a repository, so each case builds its own; a shared one would
    // carry the earlier failures into the later cases.
    ExploreRepo fixture;
    c.damage(fixture);
    // Capturing starts after the damage is done, so the single entry expected below belongs to the
    // exploration.
    LogCapture log("halvet_mordane.actiondesk");
    const Json result = handle_explore(fixture.repo(), "handler", "module", "deep", 8000);
    EXPECT_EQ(keys_of(result), c.keys);
    ASSERT_EQ(result.at("warnings").size(), 1u);
    EXPECT_THAT(result.at("warnings").at(0).get<std::string>(), testing::StartsWith(c.warning_start));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_THAT(log.entries()[0].message, testing::StartsWith(c.log_start));
    // The suggested steps depend on the found symbols only, so they stay useful whichever later
    // step failed.
    EXPECT_EQ(result.at("next_steps").at(0).at("args").at("fqn"), "src.handlers.http_handler.handler_entry");
  }
}

TEST_F(ExploreIndex, AFailedStructureChargesNothingAndTheNextFileGetsOne) {
  break_symbol("unrelated");
  const Json result = handle_explore(repo(), "handler", "module", "standard", 8000);
  // The damaged row belongs to the first file, http_handler.py. Its structure is left out
  // entirely, and the loop goes on to the two files after it.
  EXPECT_EQ(keys_of(result.at("file_structures")),
            (Texts{"src/services/handler_registry.py", "src/handlers/cache.py"}));
  std::int64_t expected = 0;
  for (const Json& entry : result.at("symbols")) expected += _estimate_tokens(entry);
  for (const auto& [path, structure] : result.at("file_structures").items())
    expected += _estimate_tokens(structure);
  // The sum covers what the answer contains, so an estimate charged for the failed file would make
  // the two sides differ. At depth "standard" there are no callers to add.
  EXPECT_EQ(result.at("tokens_used"), expected);
}

// --- questions in plain words ---------------------------------------------------------------------------

// The words of a question are inflected where names hold their stems, and a name rarely holds every
// word: sign_session_cookie holds all three terms of "session cookies signed", sign holds "sign" and its
// file "session", and the others one term each.
struct QuestionRepo {
  // No name holds "cookies" or "parsed" in that form, so searches for the words as typed miss
  // them. `sign` lies in session.py so that a file path can supply a second term, and
  // signed_integer matches one word exactly without answering any question.
  QuestionRepo() {
    indexed.write("src/web/cookies.py",
                  "def sign_session_cookie(value):\n"
                  "    return value\n"
                  "\n"
                  "\n"
                  "def parse_cookie_header(header):\n"
                  "    return header\n");
    indexed.write("src/web/session.py",
                  "def load_session(request):\n"
                  "    return request\n"
                  "\n"
                  "\n"
                  "def sign(value):\n"
                  "    return value\n");
    indexed.write("src/util/numbers.py", "def signed_integer(value):\n    return value\n");
    indexed.index();
  }

  IndexedRepo indexed;
};

TEST(ExploreQuestion, APlainQuestionFindsTheSymbolsThatHoldTheMostOfItsTerms) {
  QuestionRepo question;
  struct Case {
    std::string query;
    Texts fqns;
    std::vector<Texts> matched;
  };
  // The terms are shortened words: "cookies" becomes "cook", "signed" becomes "sign" and "parsed"
  // becomes "pars". More matched terms rank higher, so three come before two. For the last query
  // load_session and signed_integer each hold one term, the latter through its file, and neither
  // qualifies.
  const std::vector<Case> cases = {
      {"where are session cookies signed",
       {"src.web.cookies.sign_session_cookie", "src.web.session.sign"},
       {{"session", "cook", "sign"}, {"session", "sign"}}},
      {"How are headers of cookies parsed?",
       {"src.web.cookies.parse_cookie_header"},
       {{"header", "cook", "pars"}}},
      // Only a name or file that holds two of the terms answers a question of several.
      {"which numbers are loaded", {}, {}},
  };
  for (const Case& c : cases) {
    const Json result = handle_explore(question.indexed.repo(), c.query, "module", "quick", 8000);
    if (c.fqns.empty()) {
      EXPECT_FALSE(result.contains("symbols")) << c.query << result;
      EXPECT_EQ(result.at("next_steps"), no_symbol_steps()) << c.query;
      continue;
    }
    // This stops the test when the key is missing, with the whole answer printed, since the
    // lookups below would otherwise throw with less to go on.
    ASSERT_TRUE(result.contains("symbols")) << c.query << result;
    EXPECT_EQ(fqns_of(result.at("symbols")), c.fqns) << c.query;
    // Matched terms follow the order of the question, not of the name: sign_session_cookie reports
    // "session", "cook", "sign".
    for (std::size_t i = 0; i < c.matched.size(); ++i)
      EXPECT_EQ(result.at("symbols")[i].at("matched_terms"), Json(c.matched[i])) << c.query;
    EXPECT_EQ(result.at("next_steps")[0].at("args").at("fqn"), c.fqns.front()) << c.query;
  }
}

// A question whose keywords two names already share as they stand keeps the keyword ranking.
TEST(ExploreQuestion, KeywordsThatNamesHoldAsTheyStandNeedNoQuestionPass) {
  QuestionRepo question;
  const Json result = handle_explore(question.indexed.repo(), "sign session cookie", "module", "quick", 8000);
  // The three keyword searches meet in sign_session_cookie alone. The function `sign` is absent,
  // although the question pass above accepts it through its file name, because the keyword ranking
  // looks at symbol names only.
  EXPECT_EQ(fqns_of(result.at("symbols")), Texts{"src.web.cookies.sign_session_cookie"});
  // The field is added by the question pass, so its absence shows which of the two rankings gave
  // the answer.
  EXPECT_FALSE(result.at("symbols")[0].contains("matched_terms"));
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
