// Similar symbols and the three similarity measures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using json = nlohmann::ordered_json;

// Checks the scores behind find_similar, first one measure at a time and then combined. sym stores
// a symbol whose qualified name equals its name, so tests can look it up by the bare name, and
// puts it in src/a.py unless told otherwise. The measures for names and signatures take plain
// strings, while the one for edges needs stored symbols with their edges. The find_similar tests
// then cover the reported score, the threshold, the limit, the order of ties and which candidates
// are left out.
class SimilarTest : public RepositoryTest {
 protected:
  SimilarTest() { file = add_file("src/a.py"); }
  std::int64_t sym(const std::string& name, std::int64_t start, std::int64_t end,
                   std::optional<std::string> signature = std::nullopt, const std::string& kind = "function",
                   std::optional<std::int64_t> in_file = std::nullopt) {
    return repo.insert_symbol(
        models::Symbol(std::nullopt, in_file.value_or(file), name, kind, name, start, end, signature));
  }
  std::int64_t file;
};

TEST_F(SimilarTest, NameSimilarityIsAJaccardRatioOfLowerCasedCharacters) {
  // Lower-cased, the names have the letters {g,e,t,u,s,r} and {s,e,t,u,r}: 5 shared out of 6.
  // Repeated letters count once.
  EXPECT_NEAR(repo._name_similarity("getUser", "setUser"), 5.0 / 6.0, 1e-12);
  EXPECT_EQ(repo._name_similarity("parse", "Parse"), 1.0);
  EXPECT_EQ(repo._name_similarity("abc", "xyz"), 0.0);
  // An empty name scores 0 against a non-empty one.
  EXPECT_EQ(repo._name_similarity("", "abc"), 0.0);
  EXPECT_EQ(repo._name_similarity("same", "same"), 1.0);
  // The underscore counts as a character: 6 shared out of 7.
  EXPECT_NEAR(repo._name_similarity("get_user", "set_user"), 6.0 / 7.0, 1e-12);
  // Characters are compared, not bytes: {é,t} against {é,t,s} gives 2/3, whereas the raw bytes
  // would give another ratio. Lower-casing has to reach beyond ASCII for É to equal é. The hex
  // escapes end where they should because t and s are not hex digits.
  EXPECT_NEAR(repo._name_similarity("\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9s"), 2.0 / 3.0,
              1e-12);  // Été, étés
}

TEST_F(SimilarTest, SignatureSimilarityComparesParameterTypesByPosition) {
  struct Case {
    std::string a, b;
    double expected;
  };
  // Matches are divided by the longer list: [int] against [int, User] gives 1/2. Two empty lists
  // score 1, an empty one against a filled one 0.5. The split is at plain commas, so Dict[str,
  // int] makes two pieces and a trailing comma adds an empty third, hence 2/3. A default value
  // stays part of the type, so "int = 5" differs from "int".
  for (const Case& c : std::vector<Case>{
           {"def f(x: int)", "def g(y: int, u: User)", 0.5},
           {"def f()", "def g()", 1.0},
           {"def f()", "def g(a)", 0.5},
           {"no parens", "def g(a)", 0.5},
           {"def foo(x: int, y: str)", "def foo(a: int, b: str)", 1.0},
           {"def foo(self, x: int = 5)", "def foo(self, x: int)", 0.5},
           {"def f(x: Dict[str, int])", "def g(a: Dict[str, b: int])", 1.0},
           {"func (r *Repo) Get(id int) error", "func (r *Repo) Put(x int) error", 1.0},
           {"def foo(a, b,)", "def foo(a, b)", 2.0 / 3.0},
           // The section must close on its own line.
           {"def f(a,\n b)", "def g()", 1.0},
       }) {
    EXPECT_NEAR(repo._signature_similarity(c.a, c.b), c.expected, 1e-12) << c.a << " / " << c.b;
  }
}

TEST_F(SimilarTest, EdgePatternSimilarityIsAJaccardRatioOfTargets) {
  std::int64_t a = sym("a", 1, 2), b = sym("b", 3, 4), t1 = sym("t1", 5, 6), t2 = sym("t2", 7, 8),
               t3 = sym("t3", 9, 10), t4 = sym("t4", 11, 12);
  // With no edges on either side there is nothing to compare, and the score is a neutral 0.5; once
  // one side has an edge, as below, it falls to 0.
  EXPECT_EQ(repo._edge_pattern_similarity(a, b), 0.5);
  add_edge(a, t1);
  EXPECT_EQ(repo._edge_pattern_similarity(a, b), 0.0);
  add_edge(a, t2);
  add_edge(a, t3, "import");
  // A second edge to t3 with another kind does not count twice: targets are compared as sets,
  // {t1,t2,t3} against {t2,t3,t4}, which is 2 shared out of 4.
  add_edge(a, t3, "call");
  add_edge(b, t2);
  add_edge(b, t3);
  add_edge(b, t4);
  EXPECT_EQ(repo._edge_pattern_similarity(a, b), 0.5);
}

TEST_F(SimilarTest, UnknownSymbolGivesExactlyErrorAndEmptyList) {
  // The whole object is compared, so an additional key such as fqn would fail the test.
  EXPECT_EQ(repo.find_similar("missing"),
            (json{{"error", "Symbol not found: missing"}, {"similar", json::array()}}));
}

TEST_F(SimilarTest, WorkedExampleWithSignatures) {
  std::int64_t get = sym("get_user", 1, 5, "def get_user(user_id: int) -> User");
  std::int64_t set = sym("set_user", 10, 20, "def set_user(user_id: int, user: User)");
  std::vector<std::int64_t> t;
  for (int i = 0; i < 4; ++i)
    t.push_back(sym("t" + std::to_string(i), 100 + i, 100 + i, std::nullopt, "class"));
  // The target sets are {t0,t1,t2} and {t1,t2,t3}, an edge score of 2/4. The names score 6/7, and
  // the parameter types, [int] against [int, User], 1/2.
  for (int i : {0, 1, 2}) add_edge(get, t[i]);
  for (int i : {1, 2, 3}) add_edge(set, t[i]);
  // A threshold of 0 keeps weak candidates in, so the single result is due to the filters on kind
  // and on the symbol itself.
  json result = repo.find_similar("get_user", 0.0);
  ASSERT_EQ(result["similar"].size(), 1u);  // the classes are of another kind, the symbol itself is left out
  EXPECT_EQ(result["similar"][0], (json{{"fqn", "set_user"},
                                        {"name", "set_user"},
                                        {"kind", "function"},
                                        {"file", "src/a.py"},
                                        {"line", 10},
                                        {"score", 0.61}}));
  EXPECT_EQ(result["fqn"], "get_user");
}

TEST_F(SimilarTest, WorkedExampleWithoutSignaturesAndTheThreshold) {
  sym("load", 1, 11);
  sym("save", 20, 60);
  // The names share just the a, 1 letter out of 7, and neither symbol has a signature or an edge.
  EXPECT_EQ(repo.find_similar("load", 0.0)["similar"][0]["score"], 0.29);
  // 0.2929 is reported as 0.29 but stays below a threshold of 0.293.
  EXPECT_TRUE(repo.find_similar("load", 0.293)["similar"].empty());
  EXPECT_TRUE(repo.find_similar("load", 1.01)["similar"].empty());
  // A limit of 0 gives an empty list; it does not mean "no limit".
  EXPECT_TRUE(repo.find_similar("load", 0.0, 0)["similar"].empty());
}

TEST_F(SimilarTest, EqualScoresKeepCandidateOrderAndLimitCuts) {
  std::int64_t other = add_file("docs/x.md", "markdown");
  sym("abcd", 1, 1);
  sym("abce", 2, 2);
  sym("abcf", 3, 3);
  sym("zzzz", 4, 4);
  // Its name is as close to abcd as abce and abcf are, 3 letters out of 5, so its absence comes
  // from the file's language and not from its score.
  sym("abcg", 5, 5, std::nullopt, "function", other);  // not a source language
  json similar = repo.find_similar("abcd", 0.1)["similar"];
  std::vector<std::string> names;
  for (const json& entry : similar) names.push_back(entry["name"]);
  // abce and abcf tie and stay in insertion order. zzzz shares no letter with abcd, yet the other
  // measures lift it over 0.1.
  EXPECT_EQ(names, (std::vector<std::string>{"abce", "abcf", "zzzz"}));
  EXPECT_EQ(repo.find_similar("abcd", 0.1, 1)["similar"].size(), 1u);
}

}  // namespace
}  // namespace halvet_mordane::storage
