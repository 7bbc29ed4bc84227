// Impact analysis: callers level by level, affected files, components and tests, and the score.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using json = nlohmann::ordered_json;

class ImpactTest : public RepositoryTest {
 protected:
  // The fqn is the bare name, so a test can ask for target directly; names must therefore be
  // unique within a test, even across files.
  std::int64_t fn(std::int64_t file, const std::string& name, std::int64_t line = 1) {
    return add_symbol(file, name, {.start_line = line, .fqn = name});
  }
  // Sorted, because the tests pin which callers a level holds and not their order within it.
  static std::vector<std::string> fqns(const std::vector<json>& callers) {
    std::vector<std::string> names;
    for (const json& caller : callers) names.push_back(caller["fqn"]);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ImpactTest, UnknownSymbolGivesTheEmptyResultWithTheClampedDepth) {
  // The pairs show the clamp to the range 1 to 5: 0 and -3 become 1, 3 stays, 9 becomes 5. An
  // unknown symbol raises no error, and the depth used is still reported.
  for (auto [asked, used] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {-3, 1}, {3, 3}, {9, 5}}) {
    ImpactAnalysis result = repo.analyze_impact("nope", asked);
    EXPECT_EQ(result, (ImpactAnalysis{"nope", {}, {}, {}, {}, {}, 0.0, used}));
  }
}

TEST_F(ImpactTest, CallersAreListedOnceAtTheirLowestLevelAndCyclesEnd) {
  std::int64_t core = add_component("core");
  std::int64_t api = add_component("api");
  std::int64_t a = add_file("src/core/a.py", "python", core);
  std::int64_t b = add_file("src/api/b.py", "python", api);
  std::int64_t c = add_file("tests/test_b.py");
  std::int64_t docs = add_file("docs/guide.md", "markdown");
  std::int64_t target = fn(a, "target");
  std::int64_t f = fn(b, "f");
  std::int64_t g = fn(b, "g", 10);
  std::int64_t h = fn(c, "test_h");
  std::int64_t md = fn(docs, "md");
  // target calls itself, and must not come out as its own caller.
  db->execute("INSERT INTO edges (source_id, target_id, kind) VALUES (?, ?, 'call')", {target, target});
  add_edge(f, target);
  add_edge(g, f);
  add_edge(g, target);  // g reaches target directly and through f
  add_edge(target, g);  // cycle back
  add_edge(h, g);
  add_edge(md, target);           // not a source language
  add_edge(h, target, "import");  // only calls count

  // Level 1 finds f and g. Level 2 meets g again through f, and target through the cycle, both
  // already seen, and adds test_h. Level 3 finds nobody calling test_h. md drops out by its file's
  // language, and the import edge does not lift test_h to level 1.
  ImpactAnalysis result = repo.analyze_impact("target", 3, true);
  EXPECT_EQ(fqns(result.direct_callers), (std::vector<std::string>{"f", "g"}));
  ASSERT_EQ(result.transitive_callers.size(), 1u);
  // The edge from test_h to g was added without naming a resolution; it is reported as legacy,
  // with a null confidence.
  EXPECT_EQ(result.transitive_callers[0], (json{{"id", h},
                                                {"name", "test_h"},
                                                {"kind", "function"},
                                                {"fqn", "test_h"},
                                                {"line", 1},
                                                {"file", "tests/test_b.py"},
                                                {"depth", 2},
                                                {"resolution", "legacy"},
                                                {"confidence", nullptr}}));
  EXPECT_EQ(result.direct_callers[0]["depth"], 1);
  // src/core/a.py and its component core are missing because they hold the target but no caller.
  // tests/test_b.py is affected but belongs to no component.
  EXPECT_EQ(result.affected_files, (std::vector<std::string>{"src/api/b.py", "tests/test_b.py"}));
  EXPECT_EQ(result.affected_components, (std::vector<std::string>{"api"}));
  EXPECT_EQ(result.affected_tests, (std::vector<std::string>{"tests/test_b.py"}));
  EXPECT_EQ(result.depth, 3);
  // 2 of 4 files, one component: 0.6 * 0.5 + 0.4 * (0.3 + 0.15 ln 2).
  EXPECT_DOUBLE_EQ(result.impact_score, 0.462);

  // At depth 1 test_h is not reached, so its file leaves the affected files as well. The tests
  // were not asked for this time.
  ImpactAnalysis without_tests = repo.analyze_impact("target", 1);
  EXPECT_TRUE(without_tests.affected_tests.empty());
  EXPECT_TRUE(without_tests.transitive_callers.empty());
  EXPECT_EQ(without_tests.affected_files, (std::vector<std::string>{"src/api/b.py"}));
}

// Each caller says how the call edge that reached it was bound. One that calls several symbols of the
// level before shows its strongest edge into them, whatever order the edges were stored in.
TEST_F(ImpactTest, CallersCarryTheResolutionOfTheEdgeThatReachedThem) {
  std::int64_t a = add_file("src/a.py");
  std::int64_t b = add_file("src/b.py");
  std::int64_t target = fn(a, "target");
  std::int64_t guessed = fn(b, "guessed");
  std::int64_t chosen = fn(b, "chosen", 5);
  std::int64_t imported = fn(b, "imported", 9);
  std::int64_t both = fn(b, "both", 20);
  add_edge(guessed, target, "call", "ambiguous");
  add_edge(chosen, target, "call", "model", 0.75);
  add_edge(imported, target, "call", "import");
  // Stored weakest first: a walk that kept the first edge it met would show "ambiguous".
  add_edge(both, guessed, "call", "ambiguous");
  add_edge(both, chosen, "call", "model", 0.75);
  add_edge(both, imported, "call", "import");

  const ImpactAnalysis result = repo.analyze_impact("target", 2);
  // Both levels go into one map: a caller is listed once, so no entry overwrites another.
  // Comparing the whole map also catches a caller that should not be there.
  std::map<std::string, std::pair<json, json>> bound;
  for (const auto* callers : {&result.direct_callers, &result.transitive_callers}) {
    for (const json& caller : *callers) bound[caller["fqn"]] = {caller["resolution"], caller["confidence"]};
  }
  EXPECT_EQ(bound, (std::map<std::string, std::pair<json, json>>{{"both", {"import", nullptr}},
                                                                 {"chosen", {"model", 0.75}},
                                                                 {"guessed", {"ambiguous", nullptr}},
                                                                 {"imported", {"import", nullptr}}}));
  ASSERT_EQ(result.transitive_callers.size(), 1u);
  // The new keys follow the ones the item had.
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this pins the order in which the keys were added.
  for (const auto& [key, value] : result.transitive_callers[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "fqn", "line", "file", "depth",
                                            "resolution", "confidence"}));
}

TEST_F(ImpactTest, TestFilesAreThoseOfTheSharedRuleOnly) {
  // The name latest_config.py contains test_config, so a plain substring search would take it for
  // a test.
  EXPECT_FALSE(repo._is_test_file("src/config/latest_config.py"));
  // helpers.py says nothing of tests in its name; its directory makes it one.
  EXPECT_TRUE(repo._is_test_file("pkg/tests/helpers.py"));
  EXPECT_TRUE(repo._is_test_file("src/test_parser.py"));
}

TEST_F(ImpactTest, ScoreExamples) {
  struct Case {
    std::int64_t files, components, indexed;
    double score;
  };
  // For n components the component part is 0.3 + 0.15 ln(1 + n), and the score is rounded to three
  // digits: 5 of 100 files and 2 components give 0.6 * 0.05 + 0.4 * 0.4648 = 0.216. For 120
  // components that part would be 1.02 and is capped at 1. With nothing indexed the file share
  // counts as full, so the sixth case is 0.6 + 0.162. Without affected files the score is 0,
  // whatever the components.
  for (const Case& c : std::vector<Case>{{1, 0, 100, 0.126},
                                         {5, 2, 100, 0.216},
                                         {10, 3, 40, 0.353},
                                         {50, 10, 50, 0.864},
                                         {100, 120, 100, 1.0},
                                         {3, 1, 0, 0.762},
                                         {0, 7, 10, 0.0}}) {
    // The number of indexed files is read from the table, so each case has to start from an empty
    // one.
    db->execute("DELETE FROM files");
    for (std::int64_t i = 0; i < c.indexed; ++i) add_file("f" + std::to_string(i) + ".py");
    EXPECT_DOUBLE_EQ(repo._calculate_impact_score(c.files, c.components), c.score)
        << c.files << " files, " << c.components << " components, " << c.indexed << " indexed";
  }
}

TEST_F(ImpactTest, ComponentsOfManyPathsAreReadInSlicesAndUnited) {
  std::int64_t x = add_component("x");
  std::int64_t y = add_component("y");
  std::vector<std::string> paths;
  for (int i = 0; i < 2100; ++i) {
    std::string path = "src/m" + std::to_string(i) + ".py";
    // y belongs to file 2050 alone, near the end of the list, so it is lost if a later slice is
    // not read. x recurs throughout and must still come out once.
    add_file(path, "python", i == 5 ? x : i == 2050 ? y : std::optional<std::int64_t>(x));
    paths.push_back(path);
  }
  // A path without a row is passed over and adds no name.
  paths.push_back("not/indexed.py");
  std::vector<std::string> names = repo._get_components_for_files(paths);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(repo._get_components_for_files({}).empty());
}

TEST_F(ImpactTest, AWideFrontierIsQueriedInSlices) {
  std::int64_t file = add_file("src/wide.py");
  std::int64_t target = fn(file, "target");
  std::vector<std::int64_t> level1;
  // One transaction holds the roughly 1500 symbols and 3000 edges. Outside of one, SQLite would
  // commit each insert by itself, which is far slower.
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 1500; ++i) {
      std::int64_t caller = fn(file, "c" + std::to_string(i), 10 + i);
      add_edge(caller, target);
      level1.push_back(caller);
    }
    std::int64_t top = fn(file, "top", 5000);
    // top calls all 1500 callers of level 1, so several slices of that frontier can find it, and
    // it must still be listed once.
    for (std::int64_t caller : level1) add_edge(top, caller);
  });
  ImpactAnalysis result = repo.analyze_impact("target", 2);
  EXPECT_EQ(result.direct_callers.size(), 1500u);
  ASSERT_EQ(result.transitive_callers.size(), 1u);
  EXPECT_EQ(result.transitive_callers[0]["fqn"], "top");
}

}  // namespace
}  // namespace halvet_mordane::storage
