#include "halvet_mordane/utils/regex_requirement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "halvet_mordane/utils/regex.h"

namespace re = halvet_mordane::utils::regex;

namespace {

// The requirement in a short form: "none", the literals joined by spaces, or "run N of" the ASCII
// bytes of the set and "+high" when it takes every byte beyond ASCII.
std::string described(const re::Requirement& r) {
  switch (r.kind) {
    case re::Requirement::Kind::kNone:
      return "none";
    case re::Requirement::Kind::kLiterals: {
      std::string out;
      for (const std::string& literal : r.literals) out += (out.empty() ? "" : " ") + literal;
      return out;
    }
    case re::Requirement::Kind::kRun: {
      std::string out = "run " + std::to_string(r.run_length) + " of ";
      for (int b = 0x20; b < 0x7F; ++b) {
        if (r.run_bytes.test(static_cast<std::size_t>(b))) out += static_cast<char>(b);
      }
      bool high = true;
      for (int b = 0x80; b < 0x100; ++b) high = high && r.run_bytes.test(static_cast<std::size_t>(b));
      return high ? out + "+high" : out;
    }
  }
  return "?";
}

TEST(RegexRequirement, FindsWhatEveryMatchHoldsWhereverItSits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Literals at the start, in the middle, at the end, split by assertions.
      {R"(def \w+_impl\()", "_impl("},
      {R"(\w+_impl\()", "_impl("},
      {R"(import\s+os)", "import"},
      {R"(\bself\.\w+\s*=)", "self."},
      {R"(\(\)$)", "()"},
      {R"(^\s+return\b)", "return"},
      {"def(?!test)ine", "define"},
      {R"(x\.y)", "x.y"},
      // Alternations give one literal per alternative, joined with what is around them.
      {R"((get|set)_\w+\()", "get_ set_"},
      {"foo|bar", "bar foo"},
      {"^(?:from|import) ", "from  import "},
      {R"(\w+(?:Error|Warning)\b)", "Error Warning"},
      {"(?P<kind>get|set)ter", "getter setter"},
      {"(?:a|b)(?:c|d)", "ac ad bc bd"},
      // Optional and counted parts: a literal that holds another adds nothing.
      {"def_?", "def"},
      {"def{2}", "deff"},
      {"a{,2}b", "b"},
      {"(?:ab){2,}", "abab"},
      {"x(?:yz)+", "xyz"},
      {R"(if\b.*:\s*$)", "if"},
      {R"(\w+ = (?:None|True))", " = None  = True"},
      // Runs of bytes from one set.
      {R"(\d{4,})", "run 4 of 0123456789+high"},
      {"[A-Z]{3,}", "run 3 of ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"[0-9a-f]{8}", "run 8 of 0123456789abcdef"},
      {R"(\w{30,})", "run 16 of 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz+high"},
      {"(\\d){3}", "run 3 of 0123456789+high"},
      // Nothing known: no literal, an alternative without one, or a construct not read.
      {".", "none"},
      {"x*", "none"},
      {"^$", "none"},
      {R"(\s+$)", "none"},
      {"foo|\\w+", "none"},
      {"(?i:def)x", "none"},
      {"(?#comment)def", "none"},
      {R"((\w+)=\1)", "none"},
      {"(?P<q>x)y(?P=q)", "none"},
      {"(a)?(?(1)b|c)", "none"},
      {"\\u00e9", "none"},
      {"\xc3\xa9t\xc3\xa9", "t"},
      {"[^\\x00-\\x7f]{2,}", "none"},
      {"", "none"},
  };
  for (const auto& [pattern, expected] : cases) {
    EXPECT_EQ(described(re::required_text(pattern)), expected) << pattern;
  }
}

// The bound on a line without the requirement is what lets a line be passed over: it grows with the
// number of ways the parts before the required text can match, and is none where they can match in
// more ways than the reading counts.
TEST(RegexRequirement, BoundsTheWorkOfAnAttemptOnALineWithoutIt) {
  const auto at_risk = [](const std::string& pattern) {
    return re::required_text(pattern).shortest_at_risk(1'000'000);
  };
  // A leading literal fails at once at every position; a repetition before it costs a path per length.
  EXPECT_GT(at_risk("def x"), 10'000u);
  EXPECT_GT(at_risk(R"(\w+_impl\()"), 80u);
  EXPECT_LT(at_risk(R"(\w+_impl\()"), at_risk("def x"));
  EXPECT_LT(at_risk(R"(\w+\w+_impl\()"), at_risk(R"(\w+_impl\()"));
  EXPECT_GT(at_risk(R"(\w+\w+_impl\()"), 0u);
  // A repeated group before the literal has no bound: its lines are never passed over.
  EXPECT_EQ(at_risk(R"((?:\w+\s)+_impl)"), 0u);
  EXPECT_EQ(at_risk(R"((?:\w|\s)+\w*_impl)"), 0u);
  // Unless the group itself requires text, which fails its first repetition on such a line.
  EXPECT_GT(at_risk(R"((?:\w+\.){3,}x)"), 80u);
  EXPECT_GT(at_risk("(?:a+)+_impl"), 10'000u);
  // After the required text, anything may follow.
  EXPECT_GT(at_risk(R"(_impl(?:a+)+)"), 10'000u);

  const re::Requirement none = re::required_text("x*");
  EXPECT_EQ(none.shortest_at_risk(1'000'000), 0u);
  EXPECT_EQ(none.max_steps(3), std::numeric_limits<std::uint64_t>::max());
  const re::Requirement some = re::required_text(R"(\w+_impl\()");
  const std::size_t edge = some.shortest_at_risk(5'000);
  ASSERT_GT(edge, 0u);
  EXPECT_LE(some.max_steps(edge - 1), 5'000u);
  EXPECT_GT(some.max_steps(edge), 5'000u);
}

// Checked against the matcher itself on many generated lines: every line that matches holds the
// requirement, and a line that does not hold it never runs into a limit of max_steps of its length.
TEST(RegexRequirement, HoldsForEveryMatchAndItsBoundHoldsForTheMatcher) {
  const std::vector<std::string> patterns = {
      R"(\w+_impl\()", R"((get|set)_\w+\()", R"(\d{4,})",        R"(\w+\w+_x)",     R"(\w*\w*\w*_x)",
      R"(a+b+c)",      "(?:ab|a)+?c",        R"(\bdef\s+\w+\()", "[a-c]{3,}",       R"(x(?=y)\w*z)",
      R"(.*.*=x)",     "(a|aa|aaa)(b|bb)c",  R"(\s+#\s*TODO)",   R"((?<=_)impl\b)", "a{2,5}b{,3}_",
      R"(\W+\d{2})",   "(?:x|)y+z",          R"([xyz]{2,}\()",   "a*?a*+_",         R"(\w+(?:Error|Warning))",
  };
  std::mt19937 random(7);
  const std::string alphabet = "aaabbcxyz__012349  (.=#\t";
  const std::vector<std::string> words = {
      "_impl(",           "get_", "set_", "1234", "def ", "TODO", "Error", "\xc3\xa9",
      "\xd9\xa3\xd9\xa4", "_x",   "yz",   "abc"};
  for (const std::string& pattern : patterns) {
    const re::Requirement required = re::required_text(pattern);
    ASSERT_NE(required.kind, re::Requirement::Kind::kNone) << pattern;
    const re::Regex unbounded(pattern);
    int without = 0;
    for (int line = 0; line < 400; ++line) {
      std::string subject;
      const std::size_t length = random() % (line < 300 ? 40 : 400);
      while (subject.size() < length) {
        if (random() % 9 == 0) {
          subject += words[random() % words.size()];
        } else {
          subject += alphabet[random() % alphabet.size()];
        }
      }
      const bool held = required.held_by(subject);
      if (unbounded.search(subject)) {
        EXPECT_TRUE(held) << pattern << " on " << subject;
      }
      const std::uint64_t steps = required.max_steps(subject.size());
      if (held || steps > std::numeric_limits<std::uint32_t>::max()) continue;
      ++without;
      re::Limits limits;
      limits.match_limit = static_cast<std::uint32_t>(steps);
      EXPECT_NO_THROW((void)re::Regex(pattern, 0, limits).search(subject)) << pattern << " on " << subject;
    }
    EXPECT_GT(without, 20) << pattern;
  }
}

// Deep nesting and long alternations are given up on, never followed into a deep recursion.
TEST(RegexRequirement, GivesUpOnPatternsTooDeepOrTooWide) {
  std::string deep;
  for (int k = 0; k < 5000; ++k) deep += "(?:";
  deep += "x";
  for (int k = 0; k < 5000; ++k) deep += ")";
  EXPECT_EQ(re::required_text(deep).kind, re::Requirement::Kind::kNone);
  std::string wide = "w0_";
  for (int k = 1; k < 40; ++k) wide += "|w" + std::to_string(k) + "_";
  EXPECT_EQ(re::required_text(wide).kind, re::Requirement::Kind::kNone);
  EXPECT_EQ(described(re::required_text("(?:" + wide + ")_x")), "_x");
}

}  // namespace
