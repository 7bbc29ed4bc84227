// Duplicate detection: candidates, buckets, greedy groups, ranking and paging.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using testing::StatementCounter;
using json = nlohmann::ordered_json;

// Starts each test with one source file, and sym() adds symbols to it unless another file id is
// given.
class DuplicatesTest : public RepositoryTest {
 protected:
  DuplicatesTest() { file = add_file("src/a.py"); }
  std::int64_t sym(const std::string& name, std::int64_t start, std::int64_t end,
                   std::optional<std::string> signature = std::nullopt, const std::string& kind = "function",
                   std::optional<std::int64_t> in_file = std::nullopt) {
    // The running number keeps fqns apart when several symbols share a name: the first symbol a
    // test makes as "alpha" becomes "alpha@1", which is the value expected in the member rows.
    return repo.insert_symbol(models::Symbol(std::nullopt, in_file.value_or(file), name, kind,
                                             name + "@" + std::to_string(++made), start, end, signature));
  }
  // Reduces a result to the names in each group, keeping the order of groups and of members, so a
  // comparison checks ranking as well as membership.
  static std::vector<std::vector<std::string>> member_names(const json& result) {
    std::vector<std::vector<std::string>> groups;
    for (const json& group : result["duplicate_groups"]) {
      std::vector<std::string> names;
      for (const json& member : group["members"]) names.push_back(member["name"]);
      groups.push_back(names);
    }
    return groups;
  }
  std::int64_t file;
  int made = 0;
};

TEST_F(DuplicatesTest, NoCandidatesGiveTheFiveKeys) {
  // The offset that was asked for is handed back even when nothing is found, hence the 3.
  json empty{{"duplicate_groups", json::array()},
             {"total_count", 0},
             {"truncated", false},
             {"has_more", false},
             {"offset", 3}};
  EXPECT_EQ(repo.find_duplicates(0.7, 5, std::nullopt, std::nullopt, false, 50, 3), empty);
  // Spans are end minus start, here 19 and 20, so both symbols pass the minimum of 5. The empty
  // results below therefore come from the filters and not from a lack of candidates.
  sym("abc", 1, 20);
  sym("abd", 30, 50);
  // An empty list is a filter that admits nothing, while nullopt means no filter at all. The two
  // must not be treated alike.
  EXPECT_EQ(repo.find_duplicates(0.7, 5, std::vector<std::string>{}, std::nullopt, false, 50, 3), empty);
  EXPECT_EQ(repo.find_duplicates(0.7, 5, std::nullopt, "nobody", false, 50, 3), empty);
  // An empty string in the fourth argument does not filter, unlike "nobody" above. At threshold
  // 0.0 the two symbols then form one group.
  EXPECT_EQ(repo.find_duplicates(0.0, 5, std::nullopt, "", false, 50, 3)["total_count"], 1);
}

TEST_F(DuplicatesTest, AnchorGathersMatchesInBucketOrderAndAverages) {
  // Without signatures and edges: 0.3 name + 0.2 size ratio + 0.4 * 0.5.
  sym("alpha", 1, 101);                       // span 100, anchor
  sym("alphb", 200, 290);                     // name 4/5 -> 0.24 + 0.18 + 0.2 = 0.62
  sym("alpha", 300, 380);                     // same name -> 0.3 + 0.16 + 0.2 = 0.66
  sym("zzzzz", 400, 480);                     // unrelated
  sym("alpha", 500, 510, "def alpha(a, b)");  // two parameters: another bucket
  // "zzzzz" gets nothing for its name and scores 0 + 0.2 * 80/100 + 0.2 = 0.36 against the anchor,
  // so 0.55 keeps it out while 0.62 and 0.66 get in.
  json result = repo.find_duplicates(0.55);
  EXPECT_EQ(member_names(result), (std::vector<std::vector<std::string>>{{"alpha", "alphb", "alpha"}}));
  json group = result["duplicate_groups"][0];
  // The average covers the scores of the matches against the anchor, (0.62 + 0.66) / 2 = 0.64. The
  // anchor does not count itself as a 1.0.
  EXPECT_EQ(group["avg_similarity"], 0.64);
  EXPECT_EQ(group["member_count"], 3);
  // The member's "lines" is the span, 101 - 1 = 100, not the inclusive number of lines.
  EXPECT_EQ(group["members"][0], (json{{"fqn", "alpha@1"},
                                       {"name", "alpha"},
                                       {"kind", "function"},
                                       {"file", "src/a.py"},
                                       {"lines", 100}}));
  // A pair scoring exactly the threshold joins.
  EXPECT_EQ(repo.find_duplicates(0.66)["total_count"], 1);
}

TEST_F(DuplicatesTest, SpansKindsAndTestFiles) {
  std::int64_t tests = add_file("tests/test_a.py");
  // This path holds the letters "test" but is no test file, so its symbol must survive the filter
  // that drops test files.
  std::int64_t contest = add_file("contest/a.py");
  sym("f", 10, 14);  // span 4: below min_lines
  // A span of exactly 5 meets the default minimum; the limit is inclusive.
  sym("f", 20, 25);
  sym("f", 30, 35, std::nullopt, "method");  // a method never meets a function
  sym("f", 40, 45, std::nullopt, "function", tests);
  sym("f", 50, 55, std::nullopt, "function", contest);
  // Equal names and spans without signatures or edges score 0.3 + 0.2 + 0.2.
  EXPECT_EQ(member_names(repo.find_duplicates(0.7)),
            (std::vector<std::vector<std::string>>{{"f", "f", "f"}}));
  // The fifth argument leaves out test files. Of the three functions grouped above, the ones in
  // src/a.py and contest/a.py remain.
  json source_only = repo.find_duplicates(0.7, 5, std::nullopt, std::nullopt, true);
  ASSERT_EQ(source_only["total_count"], 1);
  EXPECT_EQ(source_only["duplicate_groups"][0]["member_count"], 2);
  for (const json& member : source_only["duplicate_groups"][0]["members"])
    EXPECT_NE(member["file"], "tests/test_a.py");
  // Lines 10 to 14 join at min_lines 4 (span ratio 4/5: 0.66).
  EXPECT_EQ(repo.find_duplicates(0.65, 4)["duplicate_groups"][0]["member_count"], 4);
}

TEST_F(DuplicatesTest, GroupsRankByAverageThenSizeAndPage) {
  // Signatures with one parameter of equal type: 0.3 name + 0.3 + 0.2 edges-less.
  for (const char* name : {"aa", "aa"}) sym(name, 1, 10, "def f(x: int)");
  // Added after "aa" and yet ranked first, because this group has four members against two. The
  // three signatures have one, two and three parameters, so the names also sit in separate
  // buckets.
  for (const char* name : {"bb", "bb", "bb", "bb"}) sym(name, 1, 10, "def f(x: str, y)");
  for (const char* name : {"cc", "cc"}) sym(name, 1, 10, "def f(x, y, z)");
  json all = repo.find_duplicates(0.7, 5, std::nullopt, std::nullopt, false, 50, 0);
  EXPECT_EQ(all["total_count"], 3);
  std::vector<std::int64_t> sizes;
  for (const json& group : all["duplicate_groups"]) sizes.push_back(group["member_count"]);
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{4, 2, 2}));
  // "aa" and "cc" are equal in size, and between such groups the order of discovery decides, which
  // keeps paging stable from call to call.
  EXPECT_EQ(member_names(all)[1][0], "aa");  // found before "cc"

  // The ranking is bb, aa, cc. A limit of 1 at offset 1 yields aa and leaves cc, which is why
  // truncated and has_more are both true.
  json page = repo.find_duplicates(0.7, 5, std::nullopt, std::nullopt, false, 1, 1);
  EXPECT_EQ(member_names(page), (std::vector<std::vector<std::string>>{{"aa", "aa"}}));
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["has_more"], true);
  // An offset past the last group is no error: the page is empty, nothing more is announced, and
  // total_count still reports all three groups.
  json beyond = repo.find_duplicates(0.7, 5, std::nullopt, std::nullopt, false, 10, 7);
  EXPECT_TRUE(beyond["duplicate_groups"].empty());
  EXPECT_EQ(beyond["total_count"], 3);
  EXPECT_EQ(beyond["truncated"], false);
  EXPECT_EQ(beyond["has_more"], false);
  EXPECT_EQ(beyond["offset"], 7);
}

TEST_F(DuplicatesTest, ParameterCountsDecideTheBuckets) {
  // Each signature pairs with the plain count it should have; a pair only groups inside one bucket.
  struct Case {
    std::string signature;
    std::string same_bucket;
  };
  // Commas inside brackets do not separate parameters, so "x: Dict[str, int], y" counts as two.
  // "self" counts like any other parameter. A list that is never closed counts as zero. In "a=x<y,
  // b" the "<" opens a bracket that nothing closes, which hides the comma and gives one.
  for (const Case& c : std::vector<Case>{{"def f(x: Dict[str, int], y)", "def g(a, b)"},
                                         {"def f(cb: Callable[[int], str], n)", "def g(a, b)"},
                                         {"function f(a, b = (1, 2))", "def g(a, b)"},
                                         {"void m(Map<K, V> a, int b)", "def g(a, b)"},
                                         {"def f(a, b", "def g()"},
                                         {"def f(a=x<y, b)", "def g(a)"},
                                         {"def foo(self, a)", "def g(a, b)"},
                                         {"", "def g()"}}) {
    // Symbols of the previous case share the name "same" and could form a second group, so the
    // table is emptied for each case.
    db->execute("DELETE FROM symbols");
    sym("same", 1, 10, c.signature);
    sym("same", 20, 29, c.same_bucket);
    // At threshold 0.0 no score can keep the pair apart, so a missing group means that the two
    // counts differ.
    EXPECT_EQ(repo.find_duplicates(0.0)["total_count"], 1) << c.signature;
  }
}

TEST_F(DuplicatesTest, CandidateCapGivesTheHint) {
  // One transaction around the 10001 inserts avoids a commit for each row.
  db->transaction([&](Cursor& tx) {
    for (int i = 0; i < 10001; ++i) {
      tx.execute(
          "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (?, ?, 'function', ?, "
          "1, ?)",
          {file, "n" + std::to_string(i), "q" + std::to_string(i), std::int64_t{10 + i}});
    }
  });
  // No pair worked out in this file scores above 0.9, so a threshold of 2.0 keeps groups out of
  // the result and leaves the cap as the subject.
  json capped = repo.find_duplicates(2.0);
  EXPECT_EQ(capped["hint"],
            "Analysis limited to 10000 largest symbols. Use component filter or increase min_lines to narrow "
            "scope.");
  // This removes one symbol and leaves exactly 10000, which is still within the cap: the hint
  // appears from 10001 on.
  db->execute("DELETE FROM symbols WHERE fqn = 'q0'");
  EXPECT_FALSE(repo.find_duplicates(2.0).contains("hint"));
}

// Every pair used to cost two statements; the edges are now read once per slice of candidates.
TEST_F(DuplicatesTest, EdgesAreNotReadPerPair) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(sym("same", 100 * i + 1, 100 * i + 20));
  // Its span of 1 is below the minimum, so the target is not a candidate itself. It only gives all
  // 60 functions the same outgoing edge.
  std::int64_t target = sym("t", 9000, 9001, std::nullopt, "class");
  for (std::int64_t id : ids) add_edge(id, target);
  // Created after the setup so that the inserts are not counted.
  StatementCounter counter(*db);
  // Equal names, equal spans and equal edges give 0.3 + 0.2 + 0.4 = 0.9, just enough to join.
  json result = repo.find_duplicates(0.9);
  EXPECT_EQ(result["duplicate_groups"][0]["member_count"], 60);
  // Comparing the anchor with the other 59 at two statements a pair would take 118, so a limit of
  // 3 shows at once if reads per pair return.
  EXPECT_LE(counter.count(), 3);
  // The pair score through the public measure agrees with the in-memory one.
  EXPECT_DOUBLE_EQ(repo._calculate_duplicate_similarity(ids[0], ids[1], "same", "same", "", "", 19, 19), 0.9);
}

}  // namespace
}  // namespace halvet_mordane::storage
