/*
 * Runs the repository's history queries (recent changes, hotspots, branch diffs) against a real
 * git repository made for each test, and its related-files query against the index alone. A
 * history test first commits files through change(), then adds matching rows to the index where it
 * needs them, then asks the repository, which brings the two together by relative path. Nothing
 * else links them, so a path must be spelled the same on both sides, and a file that is committed
 * but not indexed is a case of its own. Several results are compared as dumped JSON text, where
 * the order of the keys counts too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_queries_index.h"
#include "support/temp_repo.h"

namespace halvet_mordane::storage {
namespace {

using nlohmann::ordered_json;
using testing::QueryIndex;
namespace ts = test_support;

// Every commit of these tests lies in 2024; this window holds them all.
constexpr const char* kSince = "2023-01-01";

// Reduces a list of result entries to one field, so that a test compares values and order at once.
// Each entry must be an object with a string under key: on a const value nlohmann's operator[]
// cannot add a missing key, and looking one up is undefined. A null list loops zero times and
// gives the same empty vector as [], so tests that care about the difference compare with
// ordered_json::array() instead.
std::vector<std::string> paths_of(const ordered_json& files, const char* key = "path") {
  std::vector<std::string> paths;
  for (const ordered_json& file : files) paths.push_back(file[key]);
  return paths;
}

// A git repository of its own beside the index, so that the index file is not part of its history.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::init_repo(git.path()); }

  // Commits all the paths together under the given date. The date is part of the content, so a
  // second change() of a file with another date is a real modification: with the default text the
  // file has two lines, and the later commit replaces the date line, one added and one deleted.
  // The same paths, date and text twice would leave git nothing to commit.
  void change(const std::vector<std::string>& paths, const std::string& date, const std::string& text = "x") {
    for (const std::string& path : paths) ts::write_file(git / path, text + "\n" + date + "\n");
    ts::commit(git.path(), "change " + date, date);
  }

  QueryIndex index;
  ts::TempDir git;
};

// --- recent changes
// ------------------------------------------------------------------------------------------

TEST_F(HistoryTest, RecentChangesWithoutHistoryAreEmpty) {
  // The repository is initialised but has no commit yet. That is not an error: the branch is still
  // named and every count is zero.
  const ordered_json result = index.repo().get_recent_changes(git.path(), kSince);
  EXPECT_EQ(result.dump(),
            R"({"since":"2023-01-01","branch":"main","commit_count":0,"files_changed":0,"files":[],)"
            R"("total_count":0,"truncated":false,"has_more":false,"offset":0})");
}

TEST_F(HistoryTest, RecentChangesRankFilesByCommitsWithTheirChangeTypes) {
  change({"b.py", "c.py"}, "2024-01-01T10:00:00+00:00");
  change({"a.py", "b.py"}, "2024-01-02T10:00:00+00:00");
  const ordered_json result = index.repo().get_recent_changes(git.path(), kSince);
  EXPECT_EQ(result["commit_count"], 2);
  // b.py is in both commits and leads; a.py and c.py tie at one commit and follow by path. Change
  // types run from the newest commit to the oldest: b.py was added on the first day and modified
  // on the second, hence M before A. Symbols are null because they were not asked for.
  EXPECT_EQ(result["files"].dump(), R"([{"path":"b.py","commits":2,"change_types":["M","A"],"symbols":null},)"
                                    R"({"path":"a.py","commits":1,"change_types":["A"],"symbols":null},)"
                                    R"({"path":"c.py","commits":1,"change_types":["A"],"symbols":null}])");
  // Distinct files are counted: the two commits hold four file changes, but b.py is in both.
  EXPECT_EQ(result["files_changed"], 3);
  EXPECT_FALSE(result.contains("hint"));
}

TEST_F(HistoryTest, RecentChangesAttachMainSymbolsOfIndexedFiles) {
  change({"a.py", "b.py", "notes.md"}, "2024-01-01T10:00:00+00:00");
  const std::int64_t a = index.file("a.py");
  index.symbol(a, "Shape", "class", 1, 9);
  index.symbol(a, "area", "method", 2, 3);
  // Of the kinds indexed here, the constant is the one that does not count as a main symbol.
  index.symbol(a, "LIMIT", "constant", 10, 10);
  index.symbol(a, "Drawable", "interface", 11, 12);
  index.symbol(a, "helper", "function", 13, 14);
  index.file("notes.md", "markdown");

  const ordered_json result = index.repo().get_recent_changes(git.path(), kSince, std::nullopt, true);
  // The three files tie at one commit, so path order fixes the positions that the checks below
  // rely on. An ASSERT, since after a wrong order they would look at the wrong file.
  ASSERT_EQ(paths_of(result["files"]), (std::vector<std::string>{"a.py", "b.py", "notes.md"}));
  EXPECT_EQ(paths_of(result["files"][0]["symbols"], "name"),
            (std::vector<std::string>{"Shape", "area", "Drawable", "helper"}));
  // The test index builds an fqn from the file's row id, the name and the start line, such as
  // 7.Shape.1 for row 7, so the id has to be spliced into the expected text.
  EXPECT_EQ(result["files"][0]["symbols"][0].dump(),
            R"({"name":"Shape","kind":"class","fqn":")" + std::to_string(a) + R"(.Shape.1"})");
  // b.py was committed but has no row in the index. When symbols are asked for, that gives an
  // empty list; null is kept for not having asked.
  EXPECT_EQ(result["files"][1]["symbols"], ordered_json::array());

  // Source only: the Markdown file goes, by its indexed language; the commit count stays.
  const ordered_json sources =
      index.repo().get_recent_changes(git.path(), kSince, std::nullopt, false, 50, 0, true);
  EXPECT_EQ(paths_of(sources["files"]), (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_EQ(sources["commit_count"], 1);
}

TEST_F(HistoryTest, RecentChangesShareTheSymbolBudgetAmongFiles) {
  std::vector<std::string> paths = {"a.py", "b.py", "c.py"};
  change(paths, "2024-01-01T10:00:00+00:00");
  for (const std::string& path : paths) {
    const std::int64_t file = index.file(path);
    for (int i = 1; i <= 100; ++i) index.symbol(file, "f" + std::to_string(i), "function", i, i);
  }
  const ordered_json result = index.repo().get_recent_changes(git.path(), kSince, std::nullopt, true);
  // Each file has 100 candidates and gets 66, so the three together take 198: the budget is split
  // evenly beforehand, not used up by the first files. A change to the budget or to the rounding
  // of a share moves this number.
  for (const ordered_json& file : result["files"]) EXPECT_EQ(file["symbols"].size(), 66u) << file["path"];
}

TEST_F(HistoryTest, RecentChangesPage) {
  change({"a.py", "b.py", "c.py", "d.py", "e.py"}, "2024-01-01T10:00:00+00:00");
  // Limit 2 and offset 2 over five files tied at one commit: a.py and b.py are skipped, c.py and
  // d.py shown, and e.py is left over, hence has_more.
  const ordered_json page = index.repo().get_recent_changes(git.path(), kSince, std::nullopt, false, 2, 2);
  EXPECT_EQ(paths_of(page["files"]), (std::vector<std::string>{"c.py", "d.py"}));
  // Here files_changed counts the files on the page, while total_count counts them before paging.
  // A branch diff differs: its files_changed covers the whole diff.
  EXPECT_EQ(page["files_changed"], 2);
  EXPECT_EQ(page["total_count"], 5);
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["offset"], 2);
  // The readable hint is the tool handler's to add, not the index's.
  EXPECT_FALSE(page.contains("hint"));
  // An offset past the end gives an empty page, not an error, and nothing is left to fetch.
  const ordered_json beyond = index.repo().get_recent_changes(git.path(), kSince, std::nullopt, false, 2, 9);
  EXPECT_EQ(beyond["files"], ordered_json::array());
  EXPECT_EQ(beyond["has_more"], false);
  EXPECT_EQ(beyond["truncated"], false);
}

TEST_F(HistoryTest, AGivenBranchIsEchoedWithoutAskingGit) {
  change({"a.py"}, "2024-01-01T10:00:00+00:00");
  // A branch that git does not know gives an empty history under the name asked for, not an error.
  const ordered_json missing = index.repo().get_recent_changes(git.path(), kSince, "no-such-branch");
  EXPECT_EQ(missing["branch"], "no-such-branch");
  EXPECT_EQ(missing["total_count"], 0);
  // An empty name is echoed as it stands instead of being replaced by the current branch's name,
  // yet the history is still read and the committed file found.
  const ordered_json empty = index.repo().get_recent_changes(git.path(), kSince, "");
  EXPECT_EQ(empty["branch"], "");
  EXPECT_EQ(empty["total_count"], 1);
}

// --- hotspots
// --------------------------------------------------------------------------------------------------

TEST_F(HistoryTest, HotspotsRankFilesWithRiskScores) {
  change({"a.py", "b.py", "README.md"}, "2024-01-01T10:00:00+00:00");
  // a.py goes from two lines to three, with none in common: the first commit adds 2, this one adds
  // 3 and deletes 2, which makes the 5 and 2 expected below.
  change({"a.py"}, "2024-01-02T10:00:00+00:00", "y\ny");
  const std::int64_t core = index.component("core");
  index.file("a.py", "python", core);

  const ordered_json result = index.repo().get_hotspots(git.path(), kSince);
  // README.md is absent because hotspots keep to source files unless told otherwise. b.py has no
  // row in the index, but stays in the ranking with a null component. The expected scores follow
  // the commits, 0.05 for each.
  EXPECT_EQ(result.dump(),
            R"({"since":"2023-01-01","branch":"main","group_by":"file","hotspots":[)"
            R"({"name":"a.py","type":"file","commits":2,"additions":5,"deletions":2,"component":"core",)"
            R"("risk_score":0.1},)"
            R"({"name":"b.py","type":"file","commits":1,"additions":2,"deletions":0,"component":null,)"
            R"("risk_score":0.05}],"total_count":2,"truncated":false,"has_more":false,"offset":0})");

  // Grouping goes by the exact word: Component with a capital is echoed, but the result is the
  // ranking by file. The last argument lets other files in again, so README.md returns; it ties
  // with b.py and precedes it because an upper-case R sorts before a lower-case b.
  const ordered_json all =
      index.repo().get_hotspots(git.path(), kSince, std::nullopt, "Component", 20, 0, false);
  EXPECT_EQ(all["group_by"], "Component");
  EXPECT_EQ(paths_of(all["hotspots"], "name"), (std::vector<std::string>{"a.py", "README.md", "b.py"}));
}

TEST_F(HistoryTest, HotspotsGroupByComponentWithUnknownForTheRest) {
  change({"a.py", "b.py", "c.py"}, "2024-01-01T10:00:00+00:00");
  change({"a.py", "c.py"}, "2024-01-02T10:00:00+00:00");
  const std::int64_t core = index.component("core");
  index.file("a.py", "python", core);
  index.file("b.py", "python", core);

  const ordered_json result = index.repo().get_hotspots(git.path(), kSince, std::nullopt, "component");
  // A component sums its files: a.py has 2 commits and 3 added lines, b.py has 1 and 2, so core
  // shows 3 and 5. Commits are added up per file, so the first one, which touches both, counts
  // twice. c.py has no component and goes under unknown. The expected score is 0.02 for each
  // commit, against 0.05 when grouping by file.
  EXPECT_EQ(
      result["hotspots"].dump(),
      R"([{"name":"core","type":"component","commits":3,"additions":5,"deletions":1,"files":2,)"
      R"("risk_score":0.06},{"name":"unknown","type":"component","commits":2,"additions":3,"deletions":1,)"
      R"("files":1,"risk_score":0.04}])");
  EXPECT_EQ(result["total_count"], 2);

  // Paging applies to the groups: one of the two components fills the page and the other is still
  // to come.
  const ordered_json page = index.repo().get_hotspots(git.path(), kSince, std::nullopt, "component", 1, 0);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["total_count"], 2);
  EXPECT_FALSE(page.contains("hint"));
}

TEST_F(HistoryTest, HotspotsOfNoHistoryAreEmpty) {
  const ordered_json result = index.repo().get_hotspots(git.path(), kSince, "");
  EXPECT_EQ(result["branch"], "");
  EXPECT_EQ(result["hotspots"], ordered_json::array());
  EXPECT_EQ(result["total_count"], 0);
  EXPECT_FALSE(result.contains("hint"));
}

// --- branch diff
// -------------------------------------------------------------------------------------------------

class BranchDiffTest : public HistoryTest {
 protected:
  // The base SetUp must run first, as it makes the repository that change() commits to. Afterwards
  // main holds base.py alone, and feature is checked out one commit ahead with seven new files,
  // five of them Python. Tests that name no head depend on feature being the current branch.
  void SetUp() override {
    HistoryTest::SetUp();
    change({"base.py"}, "2024-01-01T10:00:00+00:00");
    ts::git(git.path(), {"checkout", "-q", "-b", "feature"});
    change({"a.py", "b.py", "c.py", "d.md", "e.py", "f.py", "g.txt"}, "2024-01-02T10:00:00+00:00");
  }
};

TEST_F(BranchDiffTest, TheSameBranchIsANoteAndAnUnknownBaseAnError) {
  // Comparing a branch with itself keeps the usual fields, with zero counts, so a caller can read
  // the answer like any other and show the note.
  const ordered_json same = index.repo().get_branch_diff(git.path(), "feature", "feature");
  EXPECT_EQ(
      same.dump(),
      R"({"base_branch":"feature","head_branch":"feature","files_changed":0,"commit_count":0,"files":[],)"
      R"("note":"Already on base branch","total_count":0,"truncated":false,"has_more":false,"offset":0})");
  // An error answer holds that one key, with no paging fields beside it. Its wording is not pinned
  // here.
  const ordered_json unknown = index.repo().get_branch_diff(git.path(), "nope");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_TRUE(unknown.contains("error"));
}

TEST_F(BranchDiffTest, WithoutABaseTheDefaultBranchIsDetected) {
  // No "main" to fall back on: the base must come from detection.
  ts::git(git.path(), {"branch", "-m", "main", "master"});
  // An absent base and an empty one both ask for detection, unlike the empty branch name of the
  // recent changes and hotspots, which is echoed.
  for (const std::optional<std::string>& base :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const ordered_json diff = index.repo().get_branch_diff(git.path(), base);
    EXPECT_EQ(diff["base_branch"], "master") << diff.dump();
    EXPECT_EQ(diff["head_branch"], "feature");
    EXPECT_EQ(diff["total_count"], 7);
  }
}

TEST_F(BranchDiffTest, PagesTheChangedFiles) {
  // Of seven files in path order, a page of 3 from offset 3 skips a.py to c.py and leaves g.txt
  // for the next one.
  const ordered_json middle = index.repo().get_branch_diff(git.path(), "main", std::nullopt, false, 3, 3);
  EXPECT_EQ(middle["files_changed"], 7);
  EXPECT_EQ(middle["commit_count"], 1);
  EXPECT_EQ(paths_of(middle["files"]), (std::vector<std::string>{"d.md", "e.py", "f.py"}));
  EXPECT_EQ(middle["total_count"], 7);
  EXPECT_EQ(middle["truncated"], true);
  EXPECT_EQ(middle["has_more"], true);
  EXPECT_EQ(middle["offset"], 3);
  EXPECT_FALSE(middle.contains("hint"));
  // Without a request for symbols the key is missing altogether, where recent changes put a null.
  EXPECT_FALSE(middle["files"][0].contains("symbols"));

  const ordered_json last = index.repo().get_branch_diff(git.path(), "main", std::nullopt, false, 3, 6);
  EXPECT_EQ(paths_of(last["files"]), (std::vector<std::string>{"g.txt"}));
  EXPECT_EQ(last["has_more"], false);
  EXPECT_FALSE(last.contains("hint"));

  const ordered_json sources =
      index.repo().get_branch_diff(git.path(), "main", "feature", false, 50, 0, true);
  // Keeping to source files drops d.md and g.txt, so total_count falls to 5, while files_changed
  // still describes the whole diff.
  EXPECT_EQ(sources["files_changed"], 7);
  EXPECT_EQ(sources["total_count"], 5);
}

TEST_F(BranchDiffTest, AttachesAtMostFiveOfTheDefinitionsTheBranchTouches) {
  // a.py is new on the branch: every definition of it is touched, and five are shown.
  ts::write_file(git / "a.py", "x\nx\nx\nx\nx\nx\nx\nx\nx\n");
  ts::commit(git.path(), "longer a", "2024-01-03T10:00:00+00:00");
  const std::int64_t a = index.file("a.py");
  index.symbol(a, "m", "method", 1, 1);
  for (int i = 1; i <= 8; ++i) index.symbol(a, "f" + std::to_string(i), "function", i + 1, i + 1);
  // The limit of 2 keeps a.py and b.py on the page. b.py is not indexed and gets an empty list.
  const ordered_json diff = index.repo().get_branch_diff(git.path(), "main", std::nullopt, true, 2);
  EXPECT_EQ(paths_of(diff["files"][0]["symbols"], "name"),
            (std::vector<std::string>{"m", "f1", "f2", "f3", "f4"}));
  EXPECT_EQ(diff["files"][1]["symbols"], ordered_json::array());
}

// The symbols of a diff are those whose lines its hunks touch, the innermost of them, with those added
// on the branch; not the file's first ones.
TEST_F(HistoryTest, BranchDiffNamesTheSymbolsItsHunksTouch) {
  const std::string before =
      "class C:\n"           // 1
      "    def m1(self):\n"  // 2
      "        return 1\n"   // 3
      "\n"                   // 4
      "    def m2(self):\n"  // 5
      "        return 2\n"   // 6
      "\n"                   // 7
      "def f1():\n"          // 8
      "    x = 1\n"          // 9
      "    return x\n"       // 10
      "\n"                   // 11
      "def f2():\n"          // 12
      "    return 3\n";      // 13
  ts::write_file(git / "mod.py", before);
  ts::commit(git.path(), "base", "2024-01-01T10:00:00+00:00");
  ts::git(git.path(), {"checkout", "-q", "-b", "topic"});
  // m2's body changes, a line of f1 goes, f3 is added at the end; C's own lines, m1 and f2 stay.
  const std::string after =
      "class C:\n"           // 1
      "    def m1(self):\n"  // 2
      "        return 1\n"   // 3
      "\n"                   // 4
      "    def m2(self):\n"  // 5
      "        return 22\n"  // 6
      "\n"                   // 7
      "def f1():\n"          // 8
      "    return 1\n"       // 9
      "\n"                   // 10
      "def f2():\n"          // 11
      "    return 3\n"       // 12
      "\n"                   // 13
      "\n"                   // 14
      "def f3():\n"          // 15
      "    return 4\n";      // 16
  ts::write_file(git / "mod.py", after);
  ts::commit(git.path(), "topic", "2024-01-02T10:00:00+00:00");

  const std::int64_t file = index.file("mod.py");
  index.symbol(file, "C", "class", 1, 6);
  index.symbol(file, "m1", "method", 2, 3);
  index.symbol(file, "m2", "method", 5, 6);
  index.symbol(file, "f1", "function", 8, 9);
  index.symbol(file, "f2", "function", 11, 12);
  index.symbol(file, "f3", "function", 15, 16);
  const ordered_json diff = index.repo().get_branch_diff(git.path(), "main", std::nullopt, true);
  ASSERT_EQ(diff["files"].size(), 1U) << diff.dump();
  EXPECT_EQ(paths_of(diff["files"][0]["symbols"], "name"), (std::vector<std::string>{"m2", "f1", "f3"}))
      << diff.dump();

  // Compared from another branch, the index's lines are not the head's: the file's first definitions
  // stand in.
  ts::git(git.path(), {"checkout", "-q", "main"});
  const ordered_json other = index.repo().get_branch_diff(git.path(), "main", "topic", true);
  EXPECT_EQ(paths_of(other["files"][0]["symbols"], "name"), (std::vector<std::string>{"C", "f1", "f2", "f3"}))
      << other.dump();
}

// --- related files
// ---------------------------------------------------------------------------------------------

class RelatedFilesTest : public ::testing::Test {
 protected:
  // Joins each entry's path and relationship into one string, paired with its confidence, and
  // sorts the pairs, so tests pin the set of answers and not their order. Leaving types out asks
  // for every relationship, whereas an empty list asks for none.
  std::vector<std::pair<std::string, double>> related(
      const std::string& path, std::optional<std::vector<std::string>> types = std::nullopt) {
    std::vector<std::pair<std::string, double>> out;
    const ordered_json result = index.repo().get_related_files(path, types);
    for (const ordered_json& entry : result["related"]) {
      out.emplace_back(entry["path"].get<std::string>() + " " + entry["relationship"].get<std::string>(),
                       entry["confidence"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  QueryIndex index;
};

TEST_F(RelatedFilesTest, UnknownPathsAreNotFound) {
  // The error comes with an empty related list, so reading that list works for unknown paths too.
  EXPECT_EQ(index.repo().get_related_files("nope.py").dump(),
            R"({"error":"File not found: nope.py","related":[]})");
}

TEST_F(RelatedFilesTest, FindsTestsConfigurationAndCompanionsOfASourceFile) {
  for (std::string path :
       {"src/foo.py", "tests/test_foo.py", "foo_test.py", "test_foo_utils.py", "foo_tests.py",
        "conf/foo.yaml", "foo.settings.json", "src/foo.h", "lib/foo.h", "src/bar.py", "test_foo.yaml"}) {
    index.file(path);
  }
  using Related = std::vector<std::pair<std::string, double>>;
  // The exact forms test_foo and foo_test score 0.9, looser ones such as foo_tests and
  // test_foo_utils 0.7. test_foo.yaml is listed once, as configuration, despite its test name.
  // src/foo.h is a companion because it shares the directory; lib/foo.h does not and is left out.
  EXPECT_EQ(related("src/foo.py"), (Related{{"conf/foo.yaml config", 0.7},
                                            {"foo.settings.json config", 0.7},
                                            {"foo_test.py test", 0.9},
                                            {"foo_tests.py test", 0.7},
                                            {"src/foo.h companion", 0.6},
                                            {"test_foo.yaml config", 0.7},
                                            {"test_foo_utils.py test", 0.7},
                                            {"tests/test_foo.py test", 0.9}}));
  EXPECT_EQ(
      related("src/foo.py", std::vector<std::string>{"config"}),
      (Related{
          {"conf/foo.yaml config", 0.7}, {"foo.settings.json config", 0.7}, {"test_foo.yaml config", 0.7}}));
  EXPECT_TRUE(related("src/foo.py", std::vector<std::string>{"imports"}).empty());
  EXPECT_TRUE(related("src/foo.py", std::vector<std::string>{}).empty());
}

TEST_F(RelatedFilesTest, TestFilesPointBackToTheirSources) {
  for (std::string path :
       {"test_foo.py", "foo.py", "FooTest.java", "Foo.java", "FooTests.java", "foo_test.go", "foo.go"}) {
    index.file(path);
  }
  using Related = std::vector<std::pair<std::string, double>>;
  // The extension plays no part in finding a source, so foo.go comes back beside foo.py, but
  // Foo.java does not, as case counts in this direction. The filter word is test both ways, though
  // the entries found here are labelled source.
  EXPECT_EQ(related("test_foo.py", std::vector<std::string>{"test"}),
            (Related{{"foo.go source", 0.9}, {"foo.py source", 0.9}}));
  EXPECT_EQ(related("FooTest.java", std::vector<std::string>{"test"}), (Related{{"Foo.java source", 0.9}}));
  // Test names are compared without regard to case.
  EXPECT_EQ(related("Foo.java", std::vector<std::string>{"test"}), (Related{{"FooTest.java test", 0.9},
                                                                            {"FooTests.java test", 0.9},
                                                                            {"foo_test.go test", 0.9},
                                                                            {"test_foo.py test", 0.9}}));
  EXPECT_TRUE(related("foo_test.go", std::vector<std::string>{"test"}).empty());
}

TEST_F(RelatedFilesTest, ImportedFilesCountOnlyFromTheRequestedFile) {
  const std::int64_t main = index.file("main.py");
  const std::int64_t util = index.file("util.py");
  const std::int64_t user = index.file("user.py");
  // An import edge runs from the importing symbol to the imported one. main.py is the source of
  // the first edge and the target of the second, so util.py is listed and user.py is not. The file
  // names have nothing in common, which keeps the name rules out of the result.
  const std::int64_t imp = index.symbol(main, "imp", "import");
  index.edge(imp, index.symbol(util, "helper"), "import");
  index.edge(index.symbol(user, "u"), index.symbol(main, "m", "function", 2, 2), "import");
  using Related = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(related("main.py"), (Related{{"util.py imports", 0.8}}));
}

TEST_F(RelatedFilesTest, KeepsTheTwentyMostConfident) {
  index.file("foo.py");
  for (int i = 0; i < 25; ++i) index.file("dir" + std::to_string(i) + "/test_foo.py");
  // With this file there are 26 candidates, 25 tests at 0.9 and one configuration file at 0.7. The
  // cut to 20 must go by confidence, so no 0.7 may remain.
  index.file("foo.json");
  const ordered_json result = index.repo().get_related_files("foo.py");
  ASSERT_EQ(result["related"].size(), 20u);
  for (const ordered_json& entry : result["related"]) EXPECT_EQ(entry["confidence"], 0.9);
}

}  // namespace
}  // namespace halvet_mordane::storage
