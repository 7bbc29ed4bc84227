/*
 * Checks fnmatchcase and the compiled Pattern against Python's answers, from a table of wildcard
 * and set rules through names that are not valid UTF-8. The last two tests use patterns with many
 * stars over names that just fail or just match, where both the answer and finishing quickly
 * matter.
 */
#include "halvet_mordane/utils/fnmatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet_mordane::utils::fnmatch {
namespace {

// The name comes before the pattern, as in fnmatchcase; both are strings, so swapping them in a
// table row still compiles.
struct Case {
  std::string name;
  std::string pattern;
  bool expected;
};

// Expected answers are those of Python 3.11's fnmatch.fnmatchcase for the same arguments.
TEST(FnmatchTest, AgreesWithPythonOnWildcardsSetsRangesAndBackslashes) {
  // Unlike a shell glob, "*" also crosses "/", so "*.py" matches "src/b.py". A "]" right after "["
  // or "[!" is a member of the set, and a "[" that is never closed is an ordinary character. A
  // reversed range is empty: "[c-a]" matches nothing, "[!b-a]" matches any one character, and
  // "[d-ca-b]" still has a to b. In "[a-c-e]" the second "-" is a plain member, so "d" fails while
  // "-" and "e" match.
  const std::vector<Case> cases = {
      {"a.py", "*.py", true},
      {"src/b.py", "*.py", true},
      {"src/b.py", "?.py", false},
      {"a.py", "?.py", true},
      {"a\nb", "a?b", true},
      {"a\nb", "a*b", true},
      {"x", "[!a]", true},
      {"a", "[!a]", false},
      {"!", "[!a]", true},
      {"]", "[]]", true},
      {"]", "[!]]", false},
      {"a", "[!]]", true},
      {"[", "[[a]", true},
      {"a", "[[a]", true},
      {"[a", "[a", true},
      {"[abc", "[abc", true},
      {"b", "[a-c]", true},
      {"-", "[a-c]", false},
      {"-", "[a-]", true},
      {"-", "[-a]", true},
      {"b", "[c-a]", false},
      {"a", "[c-a]", false},
      {"-", "[a-b-c]", true},
      {"c", "[a-b-c]", true},
      {"b", "[a-b-c]", true},
      {"z", "[!b-a]", true},
      {"\\", "[\\]", true},
      {"a\\b", "a\\b", true},
      {"ab", "a\\b", false},
      {"a", "a\\", false},
      {"^", "[^a]", true},
      {"b", "[^a]", false},
      {"tests/test_a.py", "*/test_?.py", true},
      {"test_a.py", "*/test_?.py", false},
      {"é", "?", true},
      {"é", "[é]", true},
      {"ß", "[a-z]", false},
      {"abc", "a*c", true},
      {"abbbc", "a*b*c", true},
      {"ac", "a*b*c", false},
      {"", "*", true},
      {"", "?", false},
      {"aXbXc", "a*X*c", true},
      {"A.py", "*.PY", false},
      {"x", "[!]", false},
      {"[!]", "[!]", true},
      {"&", "[&&]", true},
      {"|", "[a|]", true},
      {"b", "[a-c-e]", true},
      {"d", "[a-c-e]", false},
      {"-", "[a-c-e]", true},
      {"e", "[a-c-e]", true},
      {"x", "[]-a]", false},
      {"]", "[]-a]", true},
      {"b", "[]-a]", false},
      {"m", "[!A-Z]", true},
      {"-", "[!-]", false},
      {"a", "[!-]", true},
      {"a-b", "a[--]b", true},
      {"a-b", "a[---]b", true},
      {",", "[+--]", true},
      {"b", "[a-cb-a]", true},
      {"x", "[d-ca-b]", false},
      {"a", "[d-ca-b]", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fnmatchcase(c.name, c.pattern), c.expected)
        << "name '" << c.name << "' pattern '" << c.pattern << "'";
  }
}

TEST(FnmatchTest, ACompiledPatternMatchesManyNames) {
  const Pattern pattern("src/*/test_[a-c]?.py");
  EXPECT_TRUE(pattern.matches("src/x/test_ab.py"));
  // The star takes "x/y", slash included.
  EXPECT_TRUE(pattern.matches("src/x/y/test_c9.py"));
  EXPECT_FALSE(pattern.matches("src/x/test_d1.py"));
  // The pattern needs two slashes and this name has one, so no choice for the star helps.
  EXPECT_FALSE(pattern.matches("src/test_a1.py"));
}

TEST(FnmatchTest, InvalidUtf8BytesMatchOnlyThemselvesOrWildcards) {
  // A byte that is not valid UTF-8 counts as one character, which "?" can match.
  EXPECT_TRUE(fnmatchcase("a\xff", "a?"));
  EXPECT_TRUE(fnmatchcase("a\xff", "a\xff"));
  // Two different invalid bytes must stay different; replacing both with one placeholder character
  // would make them match.
  EXPECT_FALSE(fnmatchcase("a\xfe", "a\xff"));
}

// A long run of stars over a name that nearly matches stays cheap: each star backtracks one
// character at a time instead of trying every split.
TEST(FnmatchTest, ManyStarsOverALongNameFinishQuickly) {
  const std::string name(20000, 'a');
  // The name has no "b" at all, so every way of placing the stars fails; the next line adds one
  // and must match.
  EXPECT_FALSE(fnmatchcase(name, "*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(fnmatchcase(name + "b", "*a*a*a*a*a*a*a*a*a*a*b"));
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Near misses that would send a matcher retrying every star through every split of the name; that
// they finish at all is the test, and the answers on both sides of the miss must hold.
TEST(FnmatchTest, PatternsThatDefeatBacktrackingAnswerAtOnce) {
  const std::string as(40, 'a');
  const std::vector<Case> cases = {
      {as, repeated("*a", 30) + "b", false},
      {as + "b", repeated("*a", 30) + "b", true},
      {as + "/", repeated("*a", 30) + "b", false},
      {repeated("a/", 20) + "c", repeated("*/", 30) + "b", false},
      {std::string(100, 'a'), repeated("*?[a-z]", 30) + "x", false},
      {std::string(100, 'a') + "x", repeated("*?[a-z]", 30) + "x", true},
      {std::string(200, 'a'), repeated("?", 60) + "*b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fnmatchcase(c.name, c.pattern), c.expected) << "pattern '" << c.pattern << "'";
  }
}

}  // namespace
}  // namespace halvet_mordane::utils::fnmatch
