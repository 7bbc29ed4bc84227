// Test recommendation over real git repositories with real indexes: the change set from the caller, the
// working tree or a branch diff, the three ways a test is linked to a change, and what failures answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "support/indexed_repo.h"
#include "support/temp_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;
using test_support::IndexedRepo;
using Names = std::vector<std::string>;

Names paths_of(const Json& entries) {
  Names paths;
  for (const Json& entry : entries) paths.push_back(entry.at("path").get<std::string>());
  return paths;
}

Json entry(const std::string& path, const std::string& priority, const Names& reasons, const Names& covers) {
  return Json{{"path", path}, {"priority", priority}, {"reasons", reasons}, {"covers", covers}};
}

const Json kNoChangeSet{{"tests", Json::array()},
                        {"total_count", 0},
                        {"message", "No changed files detected. Provide changed_files or base_branch."}};

TEST(IsTestFile, WholeSegmentsPrefixesAndSuffixes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tests/unit/parser.py", true},
      {"src/api/tests/handlers.py", true},
      {"C:\\repo\\src\\Test\\Foo.cs", true},
      {"web/__tests__/App.jsx", true},
      {"docs/specs/overview.md", true},
      {"spec/models/user.rb", true},
      {"test_parser.py", true},
      {"src/Test_Parser.py", true},
      {"pkg/parser_test.go", true},
      {"src/app.test.ts", true},
      {"lib/user_spec.rb", true},
      {"src/app.spec.js", true},
      {"parser_test", true},
      {"contest.py", false},
      {"src/config/latest_config.py", false},
      {"test.py", false},
      {"tests.py", false},
      {"conftest.py", false},
      {"src/FooTest.cs", false},
      {"testing/utils.py", false},
      {"src/test", false},
      {"a/parser.test", false},
      {"parser_test.py.bak", false},
      {"", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(_is_test_file(path), expected) << path;
}

// checkout calls place_order, which calls price_of. tests/test_checkout.py imports and calls checkout;
// src/handlers/checkout_spec.py calls it too but is test code only by this handler's rule, not the
// index's. main holds all of it; "feature", checked out and indexed, changes orders.py.
void write_shop(IndexedRepo& repo) {
  repo.write("src/models/pricing.py", "def price_of(item):\n    return item * 3\n");
  repo.write("src/services/orders.py",
             "from models.pricing import price_of\n\n\n"
             "def place_order(item):\n    return price_of(item)\n\n\n"
             "def audit(item):\n    return item\n");
  repo.write("src/handlers/checkout.py",
             "from services.orders import place_order\n\n\n"
             "def checkout(item):\n    return place_order(item)\n");
  repo.write("src/handlers/checkout_spec.py",
             "from handlers.checkout import checkout\n\n\ndef verify():\n    return checkout(1)\n");
  repo.write(
      "tests/test_checkout.py",
      "from handlers.checkout import checkout\n\n\ndef test_checkout():\n    assert checkout(1) == 3\n");
}

// The shop committed on the default branch, then a "feature" branch that changes the orders service
// (a body edited, a function added), committed and indexed.
void index_shop_on_a_feature_branch(IndexedRepo& r) {
  write_shop(r);
  r.commit("shop");
  ts::git(r.root(), {"checkout", "-q", "-b", "feature"});
  r.write("src/services/orders.py",
          "from models.pricing import price_of\n\n\n"
          "def place_order(item):\n    return price_of(item) + 1\n\n\n"
          "def audit(item):\n    return item\n");
  r.commit("feature");
  r.index();
}

class RecommendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo(/*git=*/true);
    index_shop_on_a_feature_branch(*repo_);
  }
  static void TearDownTestSuite() { delete repo_; }

  static storage::Repository& repo() { return repo_->repo(); }
  static const fs::path& root() { return repo_->root(); }
  static Json recommend(const Names& changed, bool include_transitive = true, std::int64_t limit = 50) {
    return handle_get_recommended_tests(repo(), root(), changed, std::nullopt, include_transitive, limit);
  }

  static IndexedRepo* repo_;
};

IndexedRepo* RecommendTest::repo_ = nullptr;

TEST_F(RecommendTest, DirectTestsAndTestsThatCallChangedSymbols) {
  const std::string checkout = "src/handlers/checkout.py";
  EXPECT_EQ(
      recommend({checkout}),
      (Json{{"tests",
             {entry("tests/test_checkout.py", "high",
                    {"directly tests " + checkout, "calls checkout from " + checkout}, {checkout}),
              // Found through its calls alone: medium, and covering nothing.
              entry("src/handlers/checkout_spec.py", "medium", {"calls checkout from " + checkout}, {})}},
            {"total_count", 2},
            {"changed_files_analyzed", 1}}));
  // Without transitive links only direct tests and changed test files remain, all of them high.
  EXPECT_EQ(recommend({checkout}, false)["tests"],
            (Json{entry("tests/test_checkout.py", "high", {"directly tests " + checkout}, {checkout})}));
}

TEST_F(RecommendTest, IndirectTestsAreMediumUntilATestIsFoundDirectly) {
  const std::string orders = "src/services/orders.py";
  const std::string checkout = "src/handlers/checkout.py";
  EXPECT_EQ(recommend({orders})["tests"],
            (Json{entry("tests/test_checkout.py", "medium", {"indirectly covers " + orders}, {orders})}));
  EXPECT_EQ(
      recommend({orders, checkout})["tests"][0],
      entry("tests/test_checkout.py", "high",
            {"indirectly covers " + orders, "directly tests " + checkout, "calls checkout from " + checkout},
            {orders, checkout}));
}

TEST_F(RecommendTest, ChangedTestFilesAndTheGivenListAsItIs) {
  const std::string checkout = "src/handlers/checkout.py";
  EXPECT_EQ(recommend({"tests/test_checkout.py"}),
            (Json{{"tests", {entry("tests/test_checkout.py", "high", {"Test file was modified"}, {})}},
                  {"total_count", 1},
                  {"changed_files_analyzed", 1}}));
  // The entry already exists when the test file itself comes up, so its reason is not added.
  EXPECT_EQ(recommend({checkout, "tests/test_checkout.py"}, false)["tests"],
            (Json{entry("tests/test_checkout.py", "high", {"directly tests " + checkout}, {checkout})}));
  // Repeats stay in the change set and are counted; reasons are never repeated.
  const Json twice = recommend({checkout, checkout}, false);
  EXPECT_EQ(twice["changed_files_analyzed"], 2);
  EXPECT_EQ(twice["tests"][0]["reasons"], (Json{"directly tests " + checkout}));
  // A file the index does not hold yields no tests.
  EXPECT_EQ(recommend({"src/missing.py"}),
            (Json{{"tests", Json::array()}, {"total_count", 0}, {"changed_files_analyzed", 1}}));
  EXPECT_EQ(recommend({checkout}, true, 1)["tests"].size(), 1u);
  EXPECT_EQ(recommend({checkout}, true, 1)["total_count"], 1);

  // An empty list is a change set too: git is not asked and the base branch is not used.
  EXPECT_EQ(handle_get_recommended_tests(repo(), root(), Names{}, "main"), kNoChangeSet);
}

TEST_F(RecommendTest, AChangeSetLongerThanTheCapIsCutAndSaysSo) {
  Names changed;
  for (int i = 0; i < 1500; ++i) changed.push_back("src/gen/m" + std::to_string(i) + ".py");
  changed.push_back("tests/test_checkout.py");
  const Json answer = recommend(changed, false);
  EXPECT_EQ(answer["changed_files_analyzed"], 1000);
  EXPECT_EQ(answer["changed_files_truncated"], true);
  // The test file came after the cut.
  EXPECT_EQ(answer["tests"], Json::array());
  EXPECT_FALSE(recommend({"tests/test_checkout.py"}).contains("changed_files_truncated"));
}

TEST_F(RecommendTest, CleanTreeFallsBackToTheBranchDiff) {
  const std::string orders = "src/services/orders.py";
  EXPECT_EQ(
      handle_get_recommended_tests(repo(), root(), std::nullopt, "main"),
      (Json{{"tests", {entry("tests/test_checkout.py", "medium", {"indirectly covers " + orders}, {orders})}},
            {"total_count", 1},
            {"changed_files_analyzed", 1}}));
  EXPECT_EQ(handle_get_recommended_tests(repo(), root()), kNoChangeSet);
  // A mistyped base branch is an error, not an empty change set.
  EXPECT_EQ(
      handle_get_recommended_tests(repo(), root(), std::nullopt, "mian"),
      (Json{{"error",
             "Base branch 'mian' not found. Leave base_branch empty to auto-detect the default branch."},
            {"tests", Json::array()}}));
}

TEST_F(RecommendTest, TheTestsToolPassesItsParametersAndAddsHints) {
  const ToolServices services{.repo_root = root()};
  Json answer = handle_tests(repo(), "recommended",
                             {{"changed_files", {"src/handlers/checkout.py"}}, {"include_transitive", false}},
                             services);
  ASSERT_TRUE(answer.contains("next_steps")) << answer;
  EXPECT_EQ(answer["next_steps"][0]["tool"], "file");
  answer.erase("next_steps");
  EXPECT_EQ(answer, recommend({"src/handlers/checkout.py"}, false));
  EXPECT_EQ(handle_tests(repo(), "recommended", {{"base_branch", "main"}, {"limit", 1}}, services)["tests"],
            handle_get_recommended_tests(repo(), root(), std::nullopt, "main", true, 1)["tests"]);
}

// --- the working tree -------------------------------------------------------------------------------------

TEST(RecommendFromWorkingTree, UncommittedStagedAndUntrackedFilesOnceEachAsStored) {
  IndexedRepo r(/*git=*/true);
  r.write("tests/test_checkout.py", "def test_a():\n    pass\n")
      .write("tests/test_old.py", "def test_b():\n    pass\n")
      .write("tests/test_both.py", "def test_c():\n    pass\n");
  r.commit("base");
  r.index();
  // Modified only, staged, renamed (staged), modified and staged, untracked with a name outside ASCII.
  r.write("tests/test_checkout.py", "def test_a():\n    assert True\n");
  r.write("tests/test_staged.py", "def test_d():\n    pass\n");
  ts::git(r.root(), {"add", "tests/test_staged.py"});
  ts::git(r.root(), {"mv", "tests/test_old.py", "tests/test_new.py"});
  r.write("tests/test_both.py", "def test_c():\n    assert 1\n");
  ts::git(r.root(), {"add", "tests/test_both.py"});
  r.write("tests/test_na\u00efve.py", "def test_e():\n    pass\n");

  const Json answer = handle_get_recommended_tests(r.repo(), r.root(), std::nullopt, "main");
  EXPECT_EQ(paths_of(answer["tests"]),
            (Names{"tests/test_both.py", "tests/test_checkout.py", "tests/test_na\u00efve.py",
                   "tests/test_new.py", "tests/test_old.py", "tests/test_staged.py"}));
  EXPECT_EQ(answer["changed_files_analyzed"], 6);
  for (const Json& test : answer["tests"]) EXPECT_EQ(test["reasons"], (Json{"Test file was modified"}));
}

// The tool's own untracked files (the index and page set below memory/) and other out-of-scope trees
// are no change: they are neither counted nor do they keep a clean tree from the branch diff.
TEST(RecommendFromWorkingTree, FilesOutsideTheIndexScopeAreNoChanges) {
  IndexedRepo r(/*git=*/true);
  index_shop_on_a_feature_branch(r);
  r.write("memory/codebase-index/wiki/pages/tests/test_memory.md", "# Page\n")
      .write("memory/notes/test_scratch.py", "def test_scratch():\n    pass\n")
      .write("node_modules/left/test_left.js", "test('x', () => {});\n")
      .write(".venv/lib/test_site.py", "def test_site():\n    pass\n");

  const Json clean = handle_get_recommended_tests(r.repo(), r.root(), std::nullopt, "main");
  EXPECT_EQ(clean["changed_files_analyzed"], 1) << clean;
  EXPECT_EQ(paths_of(clean["tests"]), (Names{"tests/test_checkout.py"})) << clean;

  r.write("tests/test_checkout.py", "def test_checkout():\n    assert True\n");
  const Json changed = handle_get_recommended_tests(r.repo(), r.root());
  EXPECT_EQ(changed["changed_files_analyzed"], 1) << changed;
  EXPECT_EQ(paths_of(changed["tests"]), (Names{"tests/test_checkout.py"})) << changed;
  EXPECT_EQ(changed["tests"][0]["reasons"], (Json{"Test file was modified"})) << changed;
  // Since the base: the branch's commit and the edit, and still none of the files out of scope.
  const Json since_base = handle_get_recommended_tests(r.repo(), r.root(), std::nullopt, "main");
  EXPECT_EQ(since_base["changed_files_analyzed"], 2) << since_base;
  EXPECT_EQ(paths_of(since_base["tests"]), (Names{"tests/test_checkout.py"})) << since_base;
}

// On a branch with commits of its own and edits not yet committed, the change since the base is both.
TEST(RecommendFromWorkingTree, ABaseBranchTakesTheBranchsCommitsAndTheUncommittedEditsTogether) {
  IndexedRepo r(/*git=*/true);
  index_shop_on_a_feature_branch(r);  // orders.py changed in a commit of the branch
  const std::string checkout = "src/handlers/checkout.py";
  const std::string orders = "src/services/orders.py";
  r.write(checkout,
          "from services.orders import place_order\n\n\n"
          "def checkout(item):\n    return place_order(item) * 2\n");
  r.write("tests/test_refund.py", "def test_refund():\n    pass\n");  // untracked

  const Json answer = handle_get_recommended_tests(r.repo(), r.root(), std::nullopt, "main");
  EXPECT_EQ(answer["changed_files_analyzed"], 3) << answer;
  EXPECT_EQ(answer, handle_get_recommended_tests(r.repo(), r.root(),
                                                 Names{checkout, orders, "tests/test_refund.py"}));
  const Json& checkout_tests = answer["tests"][0];
  EXPECT_EQ(checkout_tests["path"], "tests/test_checkout.py");
  EXPECT_EQ(checkout_tests["covers"], (Json{checkout, orders}));

  // Without a base branch only the uncommitted files count, and a base git cannot find leaves it so.
  for (const OptionalText& base : {OptionalText(), OptionalText("mian"), OptionalText("--all")}) {
    const Json uncommitted = handle_get_recommended_tests(r.repo(), r.root(), std::nullopt, base);
    EXPECT_EQ(uncommitted["changed_files_analyzed"], 2) << uncommitted;
    EXPECT_EQ(uncommitted["tests"][0]["covers"], (Json{checkout})) << uncommitted;
  }

  // Staged and committed alike: a commit of the edit leaves the change set as it was.
  ts::git(r.root(), {"add", checkout});
  EXPECT_EQ(handle_get_recommended_tests(r.repo(), r.root(), std::nullopt, "main"), answer);
  r.commit("checkout");
  EXPECT_EQ(handle_get_recommended_tests(r.repo(), r.root(), std::nullopt, "main"), answer);
}

TEST(RecommendFromWorkingTree, GitThatFailsIsReportedNotTakenForNoChanges) {
  const ts::TempDir plain;
  IndexedRepo r(/*git=*/true);
  const Json not_a_repository = handle_get_recommended_tests(r.repo(), plain.path(), std::nullopt, "main");
  ASSERT_TRUE(not_a_repository.contains("error")) << not_a_repository;
  // git's first line gives the reason; the usage text it prints after it is left out.
  const std::string error = not_a_repository["error"];
  EXPECT_TRUE(error.starts_with("Git command failed: git diff --name-only HEAD returned ")) << error;
  EXPECT_NE(error.find("Not a git repository"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(not_a_repository["tests"], Json::array());
  EXPECT_EQ(not_a_repository.size(), 2u);

  const Json missing = handle_get_recommended_tests(r.repo(), plain / "gone");
  EXPECT_TRUE(
      missing["error"].get<std::string>().starts_with("Git command failed: git diff --name-only HEAD: "))
      << missing;
  EXPECT_EQ(missing["tests"], Json::array());

  // A given change set needs no git at all.
  EXPECT_EQ(handle_get_recommended_tests(r.repo(), plain / "gone", Names{"tests/test_x.py"})["total_count"],
            1);
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
