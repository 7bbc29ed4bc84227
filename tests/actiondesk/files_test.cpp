// The file handlers over real indexes: symbols of a file, imports, related files, the file listing
// and the code text search.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::keys_of;
using test_support::texts_of;

using test_support::IndexedRepo;

// A small repository: a module with a public and a private function, a service that imports it (in
// the "services" component), its test, a TypeScript module with an unexported function, a guide.
class FileHandlers : public ::testing::Test {
 protected:
  // The index is built last because the handlers read the store, not the written files. The test
  // framework constructs a new fixture for each test, so a test may write more files, delete rows
  // or close the store without affecting the others.
  FileHandlers() {
    indexed.write("src/a.py",
                  "def load(path):\n"
                  "    return _parse(path)\n"
                  "\n"
                  "\n"
                  "def _parse(path):\n"
                  "    return path\n");
    indexed.write("src/services/billing.py",
                  "from src.a import load\n"
                  "\n"
                  "\n"
                  "def charge(amount):\n"
                  "    return load(amount)\n");
    // The text "load(" occurs twice here, since "test_load(" contains it, and plain "load" occurs
    // three times. The search tests count on both numbers.
    indexed.write("tests/test_a.py",
                  "from src.a import load\n"
                  "\n"
                  "\n"
                  "def test_load():\n"
                  "    load('y')\n");
    indexed.write("src/routes.ts",
                  "export function getUser() {}\n"
                  "function hidden() {}\n"
                  "export class Orders {}\n");
    indexed.write("docs/guide.md",
                  "# Guide\n"
                  "\n"
                  "Call load(path) to read a file.\n"
                  "Never LOAD( twice.\n");
    indexed.index();
  }

  // Returns the repository behind the index by reference, so a test that closes it or deletes rows
  // acts on the same store the handlers then read.
  storage::Repository& repo() { return indexed.repo(); }

  IndexedRepo indexed;
};

// --- symbols of a file ----------------------------------------------------------------------------------

TEST_F(FileHandlers, FileSymbolsApplyTheKindAndPrivacyFiltersAndCountAfterThem) {
  struct Case {
    // No value and an empty list both mean no kind filter, as the first and fourth cases show. A
    // list naming only kinds the file lacks gives an empty result rather than an error.
    OptionalTexts kinds;
    bool include_private;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, {"load", "_parse"}},
      {std::nullopt, false, {"load"}},
      {std::vector<std::string>{"class"}, true, {}},
      {std::vector<std::string>{}, true, {"load", "_parse"}},
      {std::vector<std::string>{"class", "function"}, false, {"load"}},
  };
  for (const Case& c : cases) {
    Json result = handle_get_file_symbols(repo(), "src/a.py", c.kinds, c.include_private);
    // Prints the whole answer when a check below fails, which also shows which case of the table
    // was running.
    SCOPED_TRACE(result.dump());
    // An answer that holds the whole listing has exactly these keys. The paging keys "has_more"
    // and "offset" are absent here, though the long module in the paging test gets them.
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"path", "symbols", "total_count"}));
    EXPECT_EQ(texts_of(result["symbols"], "name"), c.names);
    // The count is taken after filtering: with private symbols left out, src/a.py reports 1 and
    // not the 2 symbols it stores.
    EXPECT_EQ(result["total_count"], c.names.size());
  }
}

TEST_F(FileHandlers, FileSymbolsAreTheStoredSymbolsInStorageOrderShapedAsFileSymbols) {
  Json expected = Json::array();
  for (const models::Symbol& symbol :
       repo().get_symbols_by_file(*repo().get_file_by_path("src/routes.ts")->id())) {
    expected.push_back(replyforms::build_file_symbol(symbol));
  }
  // Guards the comparison below, which would also pass if both sides were empty. The three symbols
  // are getUser, hidden and Orders.
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(handle_get_file_symbols(repo(), "src/routes.ts")["symbols"], expected);
}

TEST_F(FileHandlers, OnlyALeadingUnderscoreMakesASymbolPrivate) {
  // "hidden" is not exported, yet its name does not mark it private.
  Json result = handle_get_file_symbols(repo(), "src/routes.ts", std::nullopt, false);
  EXPECT_EQ(texts_of(result["symbols"], "name"), (std::vector<std::string>{"getUser", "hidden", "Orders"}));
  EXPECT_FALSE(result["symbols"][1]["is_export"].get<bool>());
}

TEST_F(FileHandlers, FileSymbolsFindTheFileUnderAnotherSpellingAndEchoThePathAsPassed) {
  // Each spelling must lead to the stored path src/a.py. The last one passes through src/x, a
  // directory the fixture never writes, so the lookup cannot depend on every step of the path
  // existing.
  for (std::string path : {"./src/a.py", "src//a.py", "src\\a.py", "src/x/../a.py"}) {
    Json result = handle_get_file_symbols(repo(), path);
    EXPECT_EQ(result["path"], path);
    EXPECT_EQ(result["total_count"], 2) << path;
  }
}

TEST_F(FileHandlers, FileSymbolsAnswerAMissingPathAndAnUnknownFileAsData) {
  // Comparing the dumped text fixes the key order as well as the values. Neither failure throws,
  // and "total_count" is left out of both answers, so a caller has to look at "error" before
  // reading the count.
  EXPECT_EQ(handle_get_file_symbols(repo(), "").dump(),
            R"({"path":"","symbols":[],"error":"Path is required"})");
  EXPECT_EQ(handle_get_file_symbols(repo(), "src/missing.py").dump(),
            R"({"path":"src/missing.py","symbols":[],"error":"File not found"})");
}

// --- imports and related files --------------------------------------------------------------------------

// A long module with documented functions holds several answers' worth of symbols: the default
// answer fits the budget, and paging by its offset gives every symbol once, in storage order.
TEST(FileSymbolPaging, ALongModuleIsPagedByTheAnswerSize) {
  IndexedRepo indexed;
  constexpr int kFunctions = 400;
  std::string module;
  for (int i = 0; i < kFunctions; ++i) {
    // Each function carries a 240-character docstring, about 96,000 characters over all 400, so
    // that the answer size rather than a count of entries decides where a page ends.
    module += "def step_" + std::to_string(i) + "(order, invoice, ledger):\n    \"\"\"" +
              std::string(240, 'd') + "\"\"\"\n    return order\n\n\n";
  }
  indexed.write("src/steps.py", module);
  indexed.index();

  const Json first = handle_get_file_symbols(indexed.repo(), "src/steps.py");
  EXPECT_LE(replyforms::answer_bytes(first), replyforms::kAnswerBudgetBytes);
  // Makes sure the answer really was cut. If all 400 symbols fitted, the paging loop below would
  // finish in one step and prove nothing about offsets.
  ASSERT_LT(first.at("symbols").size(), static_cast<std::size_t>(kFunctions));
  EXPECT_EQ(first.at("total_count"), kFunctions);
  EXPECT_EQ(first.at("has_more"), true);
  EXPECT_EQ(first.at("offset"), 0);

  std::vector<std::string> names;
  std::int64_t offset = 0;
  // The offset ends the loop in the normal case. The page bound is a backstop: 400 pages of at
  // least one symbol are enough for the whole module.
  for (int page = 0; page < kFunctions && offset < kFunctions; ++page) {
    const Json result = handle_get_file_symbols(indexed.repo(), "src/steps.py", std::nullopt, true, offset);
    EXPECT_LE(replyforms::answer_bytes(result), replyforms::kAnswerBudgetBytes);
    EXPECT_EQ(result.at("total_count"), kFunctions);
    const Json& listed = result.at("symbols");
    // An empty page would leave the offset where it is and repeat the same request, so the test
    // stops at once.
    ASSERT_FALSE(listed.empty());
    for (const Json& entry : listed) names.push_back(entry.at("name").get<std::string>());
    // Pages are cut by size, so their length is not known beforehand. The next offset has to grow
    // by the number of entries received: after a first page of n symbols, the next request starts
    // at n.
    offset += static_cast<std::int64_t>(listed.size());
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kFunctions; ++i) expected.push_back("step_" + std::to_string(i));
  // Comparing the full lists catches gaps, repeats and reordering together. The order is that of
  // the source and not alphabetical, which would put step_10 before step_2.
  EXPECT_EQ(names, expected);
}

TEST_F(FileHandlers, FileImportsAreTheRepositoryAnswerWithResolvedPathsOnRequest) {
  Json resolved = handle_get_file_imports(repo(), "src/services/billing.py");
  // The handler was called without the flag, so equality with the repository call that passes true
  // also fixes resolving as the default.
  EXPECT_EQ(resolved, repo().get_file_imports("src/services/billing.py", true));
  ASSERT_EQ(resolved["imports"].size(), 1u);
  EXPECT_EQ(resolved["imports"][0]["fqn"], "src.a.load");
  EXPECT_EQ(resolved["imports"][0]["resolved_path"], "src/a.py");

  Json unresolved = handle_get_file_imports(repo(), "src/services/billing.py", false);
  ASSERT_EQ(unresolved["imports"].size(), 1u);
  EXPECT_FALSE(unresolved["imports"][0].contains("resolved_path"));
}

TEST_F(FileHandlers, FileImportsAnswerAMissingPathAndAnUnknownFile) {
  // The two answers have different shapes. An empty path gives "error" with "internal" and
  // "external", while an unknown file gives empty "imports" and "external_dependencies" and no
  // error, just as a file without imports might.
  EXPECT_EQ(handle_get_file_imports(repo(), "").dump(),
            R"({"error":"Path is required","internal":[],"external":[]})");
  EXPECT_EQ(handle_get_file_imports(repo(), "src/missing.py").dump(),
            R"({"imports":[],"external_dependencies":[]})");
}

TEST_F(FileHandlers, RelatedFilesPassTheRelationshipFilterToTheRepository) {
  Json of_module = handle_get_related_files(repo(), "src/a.py");
  EXPECT_EQ(of_module, repo().get_related_files("src/a.py"));
  EXPECT_EQ(of_module["path"], "src/a.py");
  EXPECT_EQ(of_module["related"][0].dump(),
            R"({"path":"tests/test_a.py","relationship":"test","confidence":0.9})");

  // The filter word and the reported label differ: callers ask for "import", and the entries come
  // back with the relationship "imports".
  Json imported =
      handle_get_related_files(repo(), "src/services/billing.py", std::vector<std::string>{"import"});
  EXPECT_EQ(texts_of(imported["related"], "path"), (std::vector<std::string>{"src/a.py"}));
  EXPECT_EQ(texts_of(imported["related"], "relationship"), (std::vector<std::string>{"imports"}));
  Json no_tests =
      handle_get_related_files(repo(), "src/services/billing.py", std::vector<std::string>{"test"});
  EXPECT_EQ(no_tests["related"], Json::array());
}

TEST_F(FileHandlers, RelatedFilesAnswerAMissingPathAndAnUnknownFile) {
  // The key of the empty list depends on the failure: "related_files" for a missing path,
  // "related" for an unknown file. Successful answers use "related" too.
  EXPECT_EQ(handle_get_related_files(repo(), "").dump(),
            R"({"error":"Path is required","related_files":[]})");
  EXPECT_EQ(handle_get_related_files(repo(), "src/missing.py").dump(),
            R"({"error":"File not found: src/missing.py","related":[]})");
}

TEST_F(FileHandlers, FixedAnswersAreFreshForEveryCall) {
  Json first = handle_get_file_symbols(repo(), "");
  // Changes the returned answer by adding a key and a list entry, then asks again. If the handler
  // handed out shared state, the second answer would show these changes.
  first["next_steps"] = Json::array();
  first["symbols"].push_back(1);
  EXPECT_EQ(handle_get_file_symbols(repo(), "").dump(),
            R"({"path":"","symbols":[],"error":"Path is required"})");
  Json search = handle_search_code(repo(), "");
  search["matches"].push_back(1);
  EXPECT_EQ(handle_search_code(repo(), "")["matches"], Json::array());
}

// --- file listing ---------------------------------------------------------------------------------------

TEST_F(FileHandlers, ListingWithoutArgumentsHoldsEveryFileInPathOrderWithANullComponentWhereThereIsNone) {
  Json result = handle_list_files(repo());
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"files", "total_count", "truncated", "has_more", "offset"}));
  EXPECT_EQ(texts_of(result["files"], "path"),
            (std::vector<std::string>{"docs/guide.md", "src/a.py", "src/routes.ts", "src/services/billing.py",
                                      "tests/test_a.py"}));
  EXPECT_EQ(result["total_count"], 5);
  EXPECT_FALSE(result["has_more"].get<bool>());
  // The entries are the repository's own: a file outside every component keeps "component": null.
  EXPECT_EQ(result["files"][1].dump(), R"({"path":"src/a.py","language":"python","component":null})");
  EXPECT_EQ(result["files"][3].dump(),
            R"({"path":"src/services/billing.py","language":"python","component":"services"})");
}

TEST_F(FileHandlers, ListingFiltersByPrefixPatternComponentAndSourceLanguage) {
  struct Case {
    OptionalText path, pattern, component;
    bool source_only;
    std::vector<std::string> paths;
  };
  // The cases set one filter at a time. An unknown component gives an empty listing without an
  // error, the source filter drops only the guide and keeps the test file, and empty strings
  // behave like absent filters.
  const std::vector<Case> cases = {
      {"src/", std::nullopt, std::nullopt, false, {"src/a.py", "src/routes.ts", "src/services/billing.py"}},
      {std::nullopt,
       "**/*.py",
       std::nullopt,
       false,
       {"src/a.py", "src/services/billing.py", "tests/test_a.py"}},
      {std::nullopt, std::nullopt, "services", false, {"src/services/billing.py"}},
      {std::nullopt, std::nullopt, "nowhere", false, {}},
      {std::nullopt,
       std::nullopt,
       std::nullopt,
       true,
       {"src/a.py", "src/routes.ts", "src/services/billing.py", "tests/test_a.py"}},
      {"",
       "",
       "",
       false,
       {"docs/guide.md", "src/a.py", "src/routes.ts", "src/services/billing.py", "tests/test_a.py"}},
  };
  for (const Case& c : cases) {
    Json result = handle_list_files(repo(), c.path, c.pattern, c.component, false, 100, 0, c.source_only);
    SCOPED_TRACE(result.dump());
    EXPECT_EQ(texts_of(result["files"], "path"), c.paths);
    EXPECT_EQ(result["total_count"], c.paths.size());
    EXPECT_FALSE(result.contains("error"));
  }
}

TEST_F(FileHandlers, ListingCarriesAMalformedPatternAsTheLastKeyOfAnEmptyPage) {
  // A malformed pattern is answered as data with the usual listing keys, so a caller that reads
  // only "files" sees an empty page. The reason appears in "error" alone.
  EXPECT_EQ(handle_list_files(repo(), std::nullopt, "[abc").dump(),
            R"({"files":[],"total_count":0,"truncated":false,"has_more":false,"offset":0,)"
            R"("error":"INVALID_PATTERN: Unclosed '[' in pattern"})");
}

TEST_F(FileHandlers, ListingCountsSymbolsOnRequest) {
  // Every indexed file holds at least its own file symbol; a file without any is made by hand.
  testing_database(repo()).execute("DELETE FROM symbols WHERE file_id = ?",
                                   {*repo().get_file_by_path("docs/guide.md")->id()});
  // The rows were deleted after indexing, so the listing has to report the store as it is now: 0
  // for the guide, which sorts first, and 2 for src/a.py after it.
  Json result = handle_list_files(repo(), std::nullopt, std::nullopt, std::nullopt, true);
  for (const Json& entry : result["files"]) {
    std::int64_t file_id = *repo().get_file_by_path(entry["path"].get<std::string>())->id();
    EXPECT_EQ(entry["symbol_count"], repo().get_symbols_by_file(file_id).size()) << entry.dump();
  }
  EXPECT_EQ(result["files"][0]["symbol_count"], 0);
  EXPECT_EQ(result["files"][1]["symbol_count"], 2);
}

TEST(FileListing, PagesCountTheWholeListingAndHintWhileMoreFollow) {
  IndexedRepo indexed;
  for (int i = 0; i < 25; ++i) {
    // Two digits make path order equal to number order, so offset 10 lands on m10. Without the
    // padding, m10 to m19 would sort between m1 and m2, and offset 10 would land on m18.
    std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    indexed.write("pkg/m" + number + ".py", "def f" + number + "():\n    pass\n");
  }
  indexed.index();

  Json middle = handle_list_files(indexed.repo(), std::nullopt, std::nullopt, std::nullopt, false, 10, 10);
  EXPECT_EQ(texts_of(middle["files"], "path").front(), "pkg/m10.py");
  EXPECT_EQ(middle["files"].size(), 10u);
  EXPECT_EQ(middle["total_count"], 25);
  EXPECT_TRUE(middle["has_more"].get<bool>());
  // The range in the hint counts from one: offset 10 with 10 files on the page gives 11-20.
  EXPECT_EQ(middle["hint"], "Showing 11-20 of 25. Use offset/limit to paginate.");

  Json last = handle_list_files(indexed.repo(), std::nullopt, std::nullopt, std::nullopt, false, 10, 20);
  EXPECT_EQ(last["files"].size(), 5u);
  EXPECT_FALSE(last["has_more"].get<bool>());
  EXPECT_FALSE(last.contains("hint"));

  // An offset past the end is no error. The page is empty, the total remains 25, and the offset is
  // echoed as passed instead of being pulled back into range.
  Json beyond = handle_list_files(indexed.repo(), std::nullopt, std::nullopt, std::nullopt, false, 10, 40);
  EXPECT_EQ(beyond["files"], Json::array());
  EXPECT_EQ(beyond["total_count"], 25);
  EXPECT_FALSE(beyond["has_more"].get<bool>());
  EXPECT_EQ(beyond["offset"], 40);

  EXPECT_EQ(handle_list_files(indexed.repo())["files"].size(), 25u);
}

// --- code search ----------------------------------------------------------------------------------------

TEST_F(FileHandlers, CodeSearchDefaultsToCaseSensitivePlainTextOverDocumentationToo) {
  // "load(" would not compile as a regular expression; "LOAD(" differs only in case.
  Json result = handle_search_code(repo(), "load(");
  EXPECT_EQ(result["is_regex"], false);
  // The five matches are one each in the guide, src/a.py and the billing service, and two in the
  // test file. The import lines do not count, as no parenthesis follows the name there.
  EXPECT_EQ(result["total_count"], 5);
  EXPECT_EQ(texts_of(result["matches"], "file"),
            (std::vector<std::string>{"docs/guide.md", "src/a.py", "src/services/billing.py",
                                      "tests/test_a.py", "tests/test_a.py"}));
  const Json& guide = result["matches"][0];
  EXPECT_EQ(guide["line"], 3);
  EXPECT_EQ(guide["context_before"].size(), 2u);
  EXPECT_EQ(guide["context_after"].size(), 1u);
  // Spells out the defaults: plain text, no file pattern or component, case-sensitive, two context
  // lines, 50 matches from offset 0, documentation included.
  EXPECT_EQ(result, repo().search_code("load(", false, "", "", true, 2, 50, 0, false));
}

TEST_F(FileHandlers, CodeSearchPassesEveryParameterOn) {
  Json result = handle_search_code(repo(), "LOAD\\(", true, "**/*.md", std::nullopt, false, 0, 1, 1, false);
  EXPECT_EQ(result, repo().search_code("LOAD\\(", true, "**/*.md", "", false, 0, 1, 1, false));
  EXPECT_EQ(result["total_count"], 2);
  ASSERT_EQ(result["matches"].size(), 1u);
  EXPECT_EQ(result["matches"][0]["line"], 4);
  EXPECT_EQ(result["matches"][0]["context_before"], Json::array());

  Json sources = handle_search_code(repo(), "load(", false, std::nullopt, "services", true, 2, 50, 0, true);
  EXPECT_EQ(texts_of(sources["matches"], "file"), (std::vector<std::string>{"src/services/billing.py"}));
}

TEST_F(FileHandlers, CodeSearchFirstPageHoldsFiftyMatches) {
  std::string lines;
  for (int i = 0; i < 55; ++i) lines += "needle\n";
  // The fixture has already built its index, so the new file can be found only after indexing
  // again.
  indexed.write("src/many.py", lines).index();
  Json result = handle_search_code(repo(), "needle");
  EXPECT_EQ(result["total_count"], 55);
  EXPECT_EQ(result["matches"].size(), 50u);
  EXPECT_TRUE(result["has_more"].get<bool>());
}

TEST_F(FileHandlers, CodeSearchAnswersAnEmptyQueryAndABadExpression) {
  // The empty query is refused in both modes with the same answer, so it is never treated as an
  // expression that matches everything.
  for (bool is_regex : {false, true}) {
    EXPECT_EQ(handle_search_code(repo(), "", is_regex).dump(),
              R"({"matches":[],"error":"Query is required","total_count":0})");
  }
  Json bad = handle_search_code(repo(), "load(", true);
  // Only the start of the message is compared, which leaves the wording of the detail after it
  // open.
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Invalid regex pattern: ")) << bad.dump();
  EXPECT_EQ(bad["matches"], Json::array());
  EXPECT_EQ(bad["total_count"], 0);
}

// A glob the listing refuses is refused by the search with the same reason, whether or not the query
// is a regular expression, and a valid glob still narrows the search.
TEST_F(FileHandlers, CodeSearchRefusesAMalformedFilePatternAsTheListingDoes) {
  for (const std::string pattern : {"[abc", "src/]a.py", "src/[]a.py", "**/[*.py"}) {
    const Json listed = handle_list_files(repo(), std::nullopt, pattern);
    // Shows that the listing really refuses this pattern before its reason is used as the expected
    // value for the search.
    ASSERT_TRUE(listed.contains("error")) << pattern;
    for (bool is_regex : {false, true}) {
      const Json searched = handle_search_code(repo(), "load", is_regex, pattern);
      EXPECT_EQ(searched["error"], listed["error"]) << pattern;
      EXPECT_EQ(searched["matches"], Json::array()) << pattern;
      EXPECT_EQ(searched["total_count"], 0) << pattern;
    }
  }
  const Json narrowed = handle_search_code(repo(), "load", false, "tests/*");
  EXPECT_FALSE(narrowed.contains("error")) << narrowed.dump();
  EXPECT_EQ(texts_of(narrowed["matches"], "file"),
            (std::vector<std::string>{"tests/test_a.py", "tests/test_a.py", "tests/test_a.py"}));
}

// --- store errors ---------------------------------------------------------------------------------------

TEST_F(FileHandlers, StoreErrorsReachTheCaller) {
  // Closing the store makes every later read fail. Unlike missing paths and bad patterns, which
  // come back as data, these failures must pass through the handlers as exceptions.
  repo().close();
  EXPECT_THROW(handle_get_file_symbols(repo(), "src/a.py"), std::runtime_error);
  EXPECT_THROW(handle_get_file_imports(repo(), "src/a.py"), std::runtime_error);
  EXPECT_THROW(handle_get_related_files(repo(), "src/a.py"), std::runtime_error);
  EXPECT_THROW(handle_list_files(repo()), std::runtime_error);
  EXPECT_THROW(handle_search_code(repo(), "load"), std::runtime_error);
  // The required-argument answers need no store.
  EXPECT_EQ(handle_get_file_symbols(repo(), "")["error"], "Path is required");
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
