// Test linkage in both directions through import and call edges.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using json = nlohmann::ordered_json;

// Exercises the repository's lookups between source files and the test files whose symbols link to
// them, in both directions. The constructor registers six files and keeps their ids; each test
// then adds symbols to those files and joins them with edges, source symbol first and target
// second, before it queries by path. GoogleTest builds a new fixture object for each test, so the
// ids are set before a test body runs. Queries return ordered JSON, so comparing whole objects
// checks the key order as well as the values.
class TestLinksTest : public RepositoryTest {
 protected:
  TestLinksTest() {
    core = add_file("src/core.py");
    util = add_file("src/util.py");
    test_core = add_file("tests/test_core.py");
    test_util = add_file("tests/test_util.py");
    helpers = add_file("tests/helpers.py");
    // Registered as markdown despite its path, so links to or from this file show that the stored
    // language decides what counts.
    ruby_test = add_file("spec/core_spec.js", "markdown");
  }
  // The bare name doubles as the fqn, which lets assertions on "fqn" use short names. The start
  // line matters because a link reports it as import_line.
  std::int64_t fn(std::int64_t file, const std::string& name, std::int64_t line = 1) {
    return add_symbol(file, name, {.start_line = line, .fqn = name});
  }
  // Keeps the order of the records, so comparing the result with a vector also checks sorting.
  // Each record must have a "path" key, since reading a missing key from const JSON is undefined.
  static std::vector<std::string> paths(const json& records) {
    std::vector<std::string> out;
    for (const json& record : records) out.push_back(record["path"]);
    return out;
  }

  std::int64_t core, util, test_core, test_util, helpers, ruby_test;
};

TEST_F(TestLinksTest, UnknownPathsAndNonTestPaths) {
  EXPECT_EQ(repo.get_tests_for("src/none.py"), (json{{"tests", json::array()}, {"total_count", 0}}));
  json refusal{{"source_files", json::array()},
               {"total_count", 0},
               {"error", "File does not appear to be a test file"}};
  // The refusal depends on the path alone: an unknown file and a known source file get the same
  // answer. An unknown path that looks like a test gets an empty result without an error.
  EXPECT_EQ(repo.get_code_for_test("src/none.py"), refusal);
  EXPECT_EQ(repo.get_code_for_test("src/core.py"), refusal);
  EXPECT_EQ(repo.get_code_for_test("tests/test_none.py"),
            (json{{"source_files", json::array()}, {"total_count", 0}}));
}

TEST_F(TestLinksTest, TestsOfAFileListFiveImportedSymbolsAndTheFullCount) {
  std::vector<std::int64_t> targets;
  for (int i = 0; i < 4; ++i) targets.push_back(fn(core, "c" + std::to_string(i), 10 * (i + 1)));
  std::int64_t t1 = fn(test_core, "test_one", 5);
  std::int64_t t2 = fn(test_core, "test_two", 20);
  // Four links from test_one, all with import_line 5, the start line of the test symbol.
  for (std::int64_t target : targets) add_edge(t1, target);
  add_edge(t2, targets[0], "import");
  add_edge(t2, targets[1], "call");
  add_edge(t2, targets[1], "import");  // same target from the same symbol: one record
  add_edge(t2, targets[2], "type");    // not a link
  std::int64_t ruby = fn(ruby_test, "spec_core");
  add_edge(ruby, targets[0]);  // outside the source languages
  std::int64_t other = fn(util, "util_fn");
  add_edge(other, targets[0]);  // production code is no test

  json result = repo.get_tests_for("src/core.py");
  ASSERT_EQ(result["total_count"], 1);
  json test = result["tests"][0];
  EXPECT_EQ(test["path"], "tests/test_core.py");
  // Four links from test_one plus c0 and c1 from test_two make 6. The list stops at five, so
  // symbols_count holds the full number and the flag marks the cut.
  EXPECT_EQ(test["symbols_count"], 6);
  EXPECT_EQ(test["symbols_truncated"], true);
  ASSERT_EQ(test["imported_symbols"].size(), 5u);
  EXPECT_EQ(test["imported_symbols"][0]["import_line"], 5);
  EXPECT_EQ(test["imported_symbols"][4]["import_line"], 20);
  // Links are ordered by import_line, so test_two's link to c0 takes the fifth place and its link
  // to c1 is dropped. Comparing the dumped text pins the key order and the explicit null.
  EXPECT_EQ(test["imported_symbols"][4].dump(),
            R"({"fqn":"c0","name":"c0","import_line":20,"resolution":"legacy","confidence":null})");
  // Back-slashed paths find the file too.
  EXPECT_EQ(repo.get_tests_for("src\\core.py"), result);
}

// The quick question has the list's answer: a test file's link counts, production code, other
// languages, edges that are no link and unknown paths do not.
TEST_F(TestLinksTest, HasTestsForAnswersWhetherTheListHoldsATest) {
  const std::int64_t c = fn(core, "c", 3);
  const std::int64_t u = fn(util, "u", 4);
  add_edge(fn(util, "uses_c", 9), c);
  add_edge(fn(ruby_test, "spec_u"), u);
  add_edge(fn(test_core, "test_u"), u, "type");
  // Checks the yes/no query against the full list for one path, then returns the list's answer so
  // that the caller can also assert the expected value.
  const auto agree = [&](const std::string& path) {
    const bool listed = !repo.get_tests_for(path)["tests"].empty();
    EXPECT_EQ(repo.has_tests_for(path), listed) << path;
    return listed;
  };
  EXPECT_FALSE(agree("src/core.py"));
  EXPECT_FALSE(agree("src/util.py"));
  EXPECT_FALSE(agree("src/none.py"));
  add_edge(fn(test_util, "test_c", 2), c, "import");
  EXPECT_TRUE(agree("src/core.py"));
  EXPECT_TRUE(agree("src\\core.py"));
  EXPECT_FALSE(agree("src/util.py"));
  add_edge(fn(helpers, "helper_u"), u);
  // Compares with the classifier instead of a fixed value: the new link from helpers.py counts
  // exactly when that path is deemed a test file.
  EXPECT_EQ(agree("src/util.py"), repo._is_test_file("tests/helpers.py"));
}

TEST_F(TestLinksTest, IndirectTestsComeThroughImportersAndCyclesEnd) {
  std::int64_t base = fn(core, "base");
  std::int64_t mid = fn(util, "mid");
  std::int64_t back = fn(core, "back", 30);
  add_edge(mid, base, "import");
  add_edge(back, mid, "call");  // core and util import each other
  std::int64_t test = fn(test_util, "test_mid");
  add_edge(test, mid);

  // The only test links to mid in util.py, so core.py has no direct test.
  EXPECT_EQ(repo.get_tests_for("src/core.py")["total_count"], 0);
  // The walk goes from core.py to its importer util.py and finds the test there. Since util.py
  // leads back to core.py through "back", the walk has to cope with files it has already reached.
  json indirect = repo.get_tests_for("src/core.py", true);
  ASSERT_EQ(paths(indirect["tests"]), (std::vector<std::string>{"tests/test_util.py"}));
  // The record names the symbol the test really links to, which lies in the importer and not in
  // the queried file.
  EXPECT_EQ(indirect["tests"][0]["imported_symbols"][0]["fqn"], "mid");
}

TEST_F(TestLinksTest, ATestFilesOwnPathListsItWhenItsSymbolsCallEachOther) {
  std::int64_t a = fn(test_core, "helper");
  std::int64_t b = fn(test_core, "test_x", 9);
  // Both ends of this edge lie in one file, and such a link is still reported.
  add_edge(b, a);
  EXPECT_EQ(paths(repo.get_tests_for("tests/test_core.py")["tests"]),
            (std::vector<std::string>{"tests/test_core.py"}));
}

TEST_F(TestLinksTest, CodeForATestSkipsTestUtilitiesAndOtherLanguages) {
  std::int64_t u1 = fn(util, "u1", 3);
  std::int64_t c1 = fn(core, "c1", 7);
  std::int64_t h = fn(helpers, "make_fixture");
  std::int64_t doc = fn(ruby_test, "doc");
  std::int64_t t1 = fn(test_core, "test_a", 2);
  std::int64_t t2 = fn(test_core, "test_b", 8);
  // The edge from the later symbol is added first, so the order asserted below cannot come from
  // insertion order: files sort by path and links by import_line.
  add_edge(t2, u1);
  add_edge(t1, c1);
  add_edge(t1, u1, "import");
  add_edge(t1, h);
  add_edge(t1, doc);
  json result = repo.get_code_for_test("tests/test_core.py");
  EXPECT_EQ(result["total_count"], 2);
  EXPECT_EQ(paths(result["source_files"]), (std::vector<std::string>{"src/core.py", "src/util.py"}));
  json util_record = result["source_files"][1];
  ASSERT_EQ(util_record["imported_symbols"].size(), 2u);
  EXPECT_EQ(util_record["imported_symbols"][0]["import_line"], 2);
  EXPECT_EQ(util_record["imported_symbols"][1]["import_line"], 8);

  std::int64_t only_helpers = fn(test_util, "test_h");
  add_edge(only_helpers, h);
  // A test that reaches nothing but helpers gets an empty result without the error key, unlike a
  // path that is refused.
  EXPECT_EQ(repo.get_code_for_test("tests/test_util.py"),
            (json{{"source_files", json::array()}, {"total_count", 0}}));
}

// A link says how sure it is: a test symbol that imports and calls one symbol, over edges bound in
// different ways, is one link with the strongest of them, seen from the code and from the test alike.
TEST_F(TestLinksTest, EachLinkCarriesTheStrongestResolutionOfItsEdges) {
  const std::int64_t guessed = fn(core, "guessed", 3);
  const std::int64_t chosen = fn(core, "chosen", 9);
  const std::int64_t t1 = fn(test_core, "test_a", 2);
  const std::int64_t t2 = fn(test_core, "test_b", 8);
  add_edge(t1, guessed, "call", "ambiguous");
  // Edges merge per pair of test symbol and target. For test_a the "import" edge outranks
  // "ambiguous", while test_b's own link to guessed stays "ambiguous".
  add_edge(t1, guessed, "import", "import");
  add_edge(t2, guessed, "call", "ambiguous");
  add_edge(t2, chosen, "call", "ambiguous");
  // The confidence comes with the winning edge: "model" beats "ambiguous" here, so the link
  // carries 0.7 where the others carry null.
  add_edge(t2, chosen, "import", "model", 0.7);

  // Flattens the links of all records into tuples, dropping the file paths, so that results from
  // both directions can be compared directly.
  auto bound = [](const json& records) {
    std::vector<std::tuple<std::string, std::int64_t, json, json>> links;
    for (const json& record : records) {
      for (const json& link : record["imported_symbols"])
        links.emplace_back(link["fqn"], link["import_line"], link["resolution"], link["confidence"]);
    }
    return links;
  };
  const std::vector<std::tuple<std::string, std::int64_t, json, json>> expected = {
      {"guessed", 2, "import", nullptr}, {"guessed", 8, "ambiguous", nullptr}, {"chosen", 8, "model", 0.7}};
  const json tests = repo.get_tests_for("src/core.py");
  EXPECT_EQ(tests["tests"][0]["symbols_count"], 3);
  std::vector<std::tuple<std::string, std::int64_t, json, json>> from_code = bound(tests["tests"]);
  std::vector<std::tuple<std::string, std::int64_t, json, json>> from_test =
      bound(repo.get_code_for_test("tests/test_core.py")["source_files"]);
  std::vector<std::tuple<std::string, std::int64_t, json, json>> sorted_expected = expected;
  // The loop goes over pointers because an initializer list of vectors would hold copies, and
  // sorting those would leave the originals unsorted. Sorting takes the order of links out of the
  // comparison.
  for (auto* links : {&from_code, &from_test, &sorted_expected}) std::sort(links->begin(), links->end());
  EXPECT_EQ(from_code, sorted_expected);
  EXPECT_EQ(from_test, sorted_expected);
}

// The fault this guards against: every importer's id was bound in one IN list, which fails beyond
// SQLite's limit on bound parameters in a large repository.
TEST_F(TestLinksTest, ThousandsOfIndirectImportersStayWithinTheParameterLimit) {
  std::int64_t base = fn(core, "base");
  std::int64_t last = 0;
  // More importers than SQLite's default bound of 32766 parameters per statement.
  db->transaction([&](Cursor& tx) {
    // Each round adds one file with one symbol that imports base, and "last" ends as the id of
    // g39999. One transaction spares a commit for every insert.
    for (int i = 0; i < 40000; ++i) {
      std::string n = std::to_string(i);
      std::int64_t file =
          tx.execute("INSERT INTO files (path, language, content_hash) VALUES (?, 'python', ?)",
                     {"src/gen/m" + n + ".py", testing::kHash})
              .lastrowid();
      last = tx.execute(
                   "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) "
                   "VALUES (?, ?, 'function', ?, 1, 2)",
                   {file, "g" + n, "g" + n})
                 .lastrowid();
      tx.execute("INSERT INTO edges (source_id, target_id, kind) VALUES (?, ?, 'import')", {last, base});
    }
  });
  // The test hangs on the final importer alone, so a walk that dropped the tail of the 40000
  // importers would miss it.
  add_edge(fn(test_util, "test_last"), last);
  json result = repo.get_tests_for("src/core.py", true);
  ASSERT_EQ(paths(result["tests"]), (std::vector<std::string>{"tests/test_util.py"}));
  EXPECT_EQ(result["tests"][0]["imported_symbols"][0]["fqn"], "g39999");
}

}  // namespace
}  // namespace halvet_mordane::storage
