/*
 * Holds the regex wrapper to the results of Python's re module: which text matches, where, and
 * with what error. A pattern is compiled by constructing a Regex; its searches give Match objects,
 * which are then asked for groups and for spans in bytes or code points, and sub, split and
 * findall are checked on top of the same matching. Bad patterns fail at construction, bad
 * templates when sub is called, and exceeded limits while matching. The subject must outlive its
 * matches, so searches on temporary strings are ruled out at compile time. One test shares a
 * single Regex between threads.
 */
#include "halvet_mordane/utils/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/errors.h"

namespace re = halvet_mordane::utils::regex;
using halvet_mordane::utils::ValueError;

namespace {

// Expected values are what Python 3.11's re module gives for the same pattern and text.

std::vector<re::Span> cp_spans(const re::Regex& r, std::string_view subject) {
  // Gathers code-point spans, since Python's offsets count characters and the table below is
  // written in them.
  std::vector<re::Span> out;
  for (const re::Match& m : r.finditer(subject)) out.push_back(m.cp_span());
  return out;
}

std::vector<std::string> texts(const re::Regex& r, std::string_view subject) {
  // Copies the matched texts into strings of their own, so the result does not depend on the
  // subject.
  std::vector<std::string> out;
  for (const re::Match& m : r.finditer(subject)) out.emplace_back(m.group());
  return out;
}

// Matches returning Match objects refuse temporaries, whose text would be gone.
template <class S>
concept Searchable = requires(const re::Regex& r, S&& s) {
  // The forward matters: a named parameter is an lvalue, so passing s alone would test a
  // std::string temporary as if it were a variable and the refusal would not show.
  r.search(std::forward<S>(s));
};
template <class S>
concept Scannable = requires(const re::Regex& r, S&& s) {
  r.finditer(std::forward<S>(s));
};
// A failure here stops the build. An owning temporary is refused, while a string variable, a C
// string and a string_view are taken, because the characters they refer to live elsewhere.
static_assert(!Searchable<std::string>);
static_assert(!Scannable<std::string>);
static_assert(Searchable<const std::string&>);
static_assert(Searchable<std::string&>);
static_assert(Searchable<const char*>);
static_assert(Searchable<std::string_view>);

TEST(Regex, PythonSyntaxAndSemantics) {
  struct Case {
    const char* pattern;
    unsigned flags;
    // A std::string and not a C string, because one subject ends in a zero byte that has to be
    // part of the text.
    std::string subject;
    std::vector<re::Span> spans;  // code points
    std::vector<std::string> matched;
  };
  // A few rows look alike but differ. a\Z needs the true end, while a$ also matches before a final
  // newline. With x* on "abxd" an empty match may follow directly on "x", at 3. With \b|x an empty
  // match at 0 is followed by the longer "x" from the same place. ß does not fold to "SS", so only
  // the second word matches. \101 is octal, 64 + 1 = 65, the letter A. A lone surrogate compiles
  // but matches nothing.
  const Case cases[] = {
      {R"(\w+)",
       0,
       "h\u00e9llo w\u00f6rld \U0001F600 x_1",
       {{0, 5}, {6, 11}, {14, 17}},
       {"h\u00e9llo", "w\u00f6rld", "x_1"}},
      {R"(\d+)", 0, "a12\u06634b", {{1, 5}}, {"12\u06634"}},
      {R"((?a)\w+)", 0, "h\u00e9llo", {{0, 1}, {2, 5}}, {"h", "llo"}},
      {R"(\w+)", re::kAscii, "h\u00e9llo", {{0, 1}, {2, 5}}, {"h", "llo"}},
      {R"(a\Z)", 0, "a\n", {}, {}},
      {R"(a$)", 0, "a\n", {{0, 1}}, {"a"}},
      {R"(\v|\x41|\u00e9|\U0001F600|\N{GREEK SMALL LETTER SIGMA})",
       0,
       "A\x0b\u00e9\U0001F600\u03c3",
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}},
       {"A", "\x0b", "\u00e9", "\U0001F600", "\u03c3"}},
      {R"(\101\0)", 0, std::string("A\0", 2), {{0, 2}}, {std::string("A\0", 2)}},
      {R"(ba{,2})", 0, "baaab", {{0, 3}, {4, 5}}, {"baa", "b"}},
      {R"([[:a]+)", 0, "[:a]", {{0, 3}}, {"[:a"}},
      {R"((?P<é>\w)(?P=é))", 0, "abbcdd", {{1, 3}, {4, 6}}, {"bb", "dd"}},
      {R"re((?P<q>")?\w+(?(q)"))re", 0, R"("ab" cd "ef)", {{0, 4}, {5, 7}, {9, 11}}, {R"("ab")", "cd", "ef"}},
      {"(?x) a [ ]b  # comment with [ and ( \n | c", 0, "a b c ab", {{0, 3}, {4, 5}}, {"a b", "c"}},
      {R"((?x: a b ) c)", 0, "ab cab c", {{0, 4}, {4, 8}}, {"ab c", "ab c"}},
      {"a [ ]b # c", re::kVerbose, "a b", {{0, 3}}, {"a b"}},
      {R"((?i)straße|σ)",
       0,
       "STRASSE Stra\u00dfe \u03a3 \u03c2",
       {{8, 14}, {15, 16}, {17, 18}},
       {"Stra\u00dfe", "\u03a3", "\u03c2"}},
      {R"(^\w)", re::kMultiline, "ab\ncd\n", {{0, 1}, {3, 4}}, {"a", "c"}},
      {R"(^)", re::kMultiline, "a\n", {{0, 0}, {2, 2}}, {"", ""}},
      {R"(a.b)", re::kDotall, "a\nb", {{0, 3}}, {"a\nb"}},
      {R"(a.b)", 0, "a\nb axb", {{4, 7}}, {"axb"}},
      {R"(x*)", 0, "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}, {"", "", "x", "", ""}},
      {R"(\b|x)", 0, "x y", {{0, 0}, {0, 1}, {1, 1}, {2, 2}, {3, 3}}, {"", "x", "", "", ""}},
      {R"(\ud800|a)", 0, "ba", {{1, 2}}, {"a"}},
  };
  for (const Case& c : cases) {
    const re::Regex r(c.pattern, c.flags);
    // The same Regex scans the subject twice, so the first scan must leave nothing behind that
    // changes the second.
    EXPECT_EQ(cp_spans(r, c.subject), c.spans) << c.pattern;
    EXPECT_EQ(texts(r, c.subject), c.matched) << c.pattern;
  }
}

TEST(Regex, SpansInBytesAndCodePoints) {
  const re::Regex r(R"((?P<word>\w+)(?P<tail>!)?)");
  const std::string subject = "\u00e9\U0001F600 \u00fcber!";
  const auto m = r.search(subject, 1);  // byte 1 is inside "é": the search starts after it
  ASSERT_TRUE(m);
  // In bytes é takes 0 to 2, the emoji 2 to 6 and the space 6 to 7, so the match runs from 7 to
  // 13. In code points those three are one each, which gives 3 to 8.
  EXPECT_EQ(m->span(), (re::Span{7, 13}));
  EXPECT_EQ(m->cp_span(), (re::Span{3, 8}));
  EXPECT_EQ(m->group("word"), "\u00fcber");
  EXPECT_EQ(m->cp_span("tail"), (re::Span{7, 8}));
  EXPECT_EQ(m->group_number("tail"), 2U);
  EXPECT_EQ(m->group_count(), 2U);
  // The pattern has two groups, so 3 does not exist and throws. A group that exists but took no
  // part is no error.
  EXPECT_THROW((void)m->group(3), std::out_of_range);
  EXPECT_THROW((void)m->group("nope"), std::out_of_range);

  // Code-point offsets stay right for every match of a long scan.
  std::string line;
  // Each word with its space is 4 code points and 6 bytes, and the word alone 3 and 5. Match 10
  // thus spans 40 to 43 in code points and 60 to 65 in bytes. A miscount in an early match would
  // shift the later ones.
  for (int i = 0; i < 50; ++i) line += "\u00e9t\u00e9 ";
  const re::Regex word(R"(\w+)");
  const std::vector<re::Match> all = word.finditer(line);
  ASSERT_EQ(all.size(), 50U);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].cp_span(),
              (re::Span{static_cast<std::ptrdiff_t>(4 * i), static_cast<std::ptrdiff_t>(4 * i + 3)}));
    EXPECT_EQ(all[i].span(),
              (re::Span{static_cast<std::ptrdiff_t>(6 * i), static_cast<std::ptrdiff_t>(6 * i + 5)}));
  }
}

TEST(Regex, GroupsGroupdictAndExpand) {
  const std::string subject = "h\u00e9 w\u00f6";
  // The Regex is a temporary that is gone after this statement, yet the match is still asked for
  // groups and expanded below. A Match must therefore keep whatever it needs from the pattern.
  const auto m = re::Regex(R"((?P<first>\w+) (?P<second>\w+)?)").search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->groups(), (std::vector<std::optional<std::string>>{"h\u00e9", "w\u00f6"}));
  EXPECT_EQ(m->cp_span(), (re::Span{0, 5}));
  EXPECT_EQ(m->cp_span(2), (re::Span{3, 5}));
  EXPECT_EQ(m->expand(R"(\g<second>-\1)"), "w\u00f6-h\u00e9");

  // \d+ can't match "w", and the group is optional, so the match succeeds with the first word and
  // the space alone.
  const auto n = re::Regex(R"((?P<first>\w+) (?P<second>\d+)?)").search(subject);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->groups(), (std::vector<std::optional<std::string>>{"h\u00e9", std::nullopt}));
  // The entries come by position, first before second, and a group that took no part is listed
  // with no value instead of being left out.
  const auto dict = n->groupdict();
  ASSERT_EQ(dict.size(), 2U);
  EXPECT_EQ(dict[0], (std::pair<std::string, std::optional<std::string>>{"first", "h\u00e9"}));
  EXPECT_EQ(dict[1], (std::pair<std::string, std::optional<std::string>>{"second", std::nullopt}));
  // Three ways to see a group that took no part: matched is false and the spans are -1, -1, but
  // group gives "", which alone can't be told from an empty match.
  EXPECT_FALSE(n->matched("second"));
  EXPECT_EQ(n->span(2), (re::Span{-1, -1}));
  EXPECT_EQ(n->cp_span(2), (re::Span{-1, -1}));
  EXPECT_EQ(n->group(2), "");
}

TEST(Regex, AnchoredForms) {
  const re::Regex alt("a|ab");
  // Alternatives are tried from the left, so match settles for "a". fullmatch has to go on to
  // "ab", because the whole text must be used.
  EXPECT_EQ(alt.fullmatch("ab")->span(), (re::Span{0, 2}));
  EXPECT_EQ(alt.match("ab")->span(), (re::Span{0, 1}));
  EXPECT_EQ(alt.search("xab")->span(), (re::Span{1, 2}));
  EXPECT_FALSE(alt.match("xab"));
  EXPECT_FALSE(alt.fullmatch("abc"));

  // '^' is the real start even when the search starts later; look-behind sees earlier text.
  const re::Regex b(R"(^b|(?<=a)b)");
  // At position 1 the '^' alternative fails, since that is not the start of the text, and the
  // look-behind finds the "a" before it.
  EXPECT_EQ(b.search("ab", 1)->span(), (re::Span{1, 2}));
  EXPECT_EQ(b.match("ab", 1)->span(), (re::Span{1, 2}));
  EXPECT_FALSE(re::Regex("^b").search("ab", 1));
  EXPECT_EQ(re::Regex("").search("abc", 99)->span(), (re::Span{3, 3}));  // start is clamped
}

TEST(Regex, SubSplitFindall) {
  // The matches are empty at 0 and 1, "x" at 2 to 3, then empty at 3 and 4. The "x" and the empty
  // match after it give the two dashes side by side.
  EXPECT_EQ(re::Regex("x*").sub("-", "abxd"), "-a-b--d-");
  // The first match is "a1" with both groups set. The second is "b" without a digit, so \2 and
  // \g<d> put in nothing.
  EXPECT_EQ(re::Regex(R"((\w)(?P<d>\d)?)").sub(R"([\2|\g<d>|\g<0>|\1])", "a1b"), "[1|1|a1|a][||b|b]");
  // In a template \n becomes a line break and a doubled backslash a single one. A backslash before
  // "&" or "é" stays in the text, since only unknown escapes of ASCII letters are errors, as \q
  // shows further down.
  EXPECT_EQ(re::Regex("a").subn(R"(\n\\\&\é)", "aa"),
            (std::pair<std::string, std::size_t>{"\n\\\\&\\\u00e9\n\\\\&\\\u00e9", 2}));
  EXPECT_EQ(re::Regex("a").sub("b", "aaaa", 2), "bbaa");
  EXPECT_EQ(
      re::Regex(R"(\d+)").sub([](const re::Match& m) { return "<" + std::string(m.group()) + ">"; }, "a1b22"),
      "a<1>b<22>");

  // Empty matches split too. The piece between "x" and the empty match right after it is the "" in
  // the middle, and the matches at both ends give the outer ones.
  EXPECT_EQ(re::Regex("x*").split("axbc"), (std::vector<std::string>{"", "a", "", "b", "c", ""}));
  // Python gives None for the group that took no part; here it is "".
  EXPECT_EQ(re::Regex("(a)|b").split("1a2b3"), (std::vector<std::string>{"1", "a", "2", "", "3"}));
  // After one split the rest is returned whole, with its later spaces untouched.
  EXPECT_EQ(re::Regex(R"(\s+)").split(" a b  c ", 1), (std::vector<std::string>{"", "a b  c "}));
  EXPECT_EQ(re::Regex(",").split("a,b,c", 2), (std::vector<std::string>{"a", "b", "c"}));

  // What findall returns depends on the pattern: the group's text when there is one group, with ""
  // if it took no part, and the whole match when there is none. Several groups are covered by
  // findall_groups.
  EXPECT_EQ(re::Regex("a(b)?").findall("ab a"), (std::vector<std::string>{"b", ""}));
  EXPECT_EQ(re::Regex(R"(\w+)").findall("ab c"), (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ(re::Regex("(a)(b)?").findall_groups("ab a"),
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"a", ""}}));
}

TEST(Regex, BadPatternsAndTemplates) {
  struct Case {
    std::string pattern;
    std::string message;
  };
  // Positions count from 0, and line and column are added when the pattern holds a line break.
  // Some rows, such as \Q, \p{L}, (?| and (*UTF), are valid PCRE2 syntax but not Python's, so they
  // must be refused and not handed on to the engine.
  const Case python_errors[] = {
      {"(", "missing ), unterminated subpattern at position 0"},
      {"a)", "unbalanced parenthesis at position 1"},
      {R"(\q)", R"(bad escape \q at position 0)"},
      {"[a", "unterminated character set at position 0"},
      {"(?P<a>x)(?P<a>y)", "redefinition of group name 'a' as group 2; was group 1 at position 12"},
      {R"(\10)", "invalid group reference 10 at position 1"},
      {"(*UTF)a", "nothing to repeat at position 1"},
      {"(?<n>a)", "unknown extension ?<n at position 1"},
      {"a(?i)b", "global flags not at the start of the expression at position 1"},
      {"a\n(b", "missing ), unterminated subpattern at position 2 (line 2, column 1)"},
      {"(?P=n)", "unknown group name 'n' at position 4"},
      {R"(\N{nope})", "undefined character name 'nope' at position 0"},
      {R"([\8])", R"(bad escape \8 at position 1)"},
      {R"(\Qa\E)", R"(bad escape \Q at position 0)"},
      {R"(\p{L})", R"(bad escape \p at position 0)"},
      {"(?|a)", "unknown extension ?| at position 1"},
  };
  for (const Case& c : python_errors) {
    try {
      re::Regex r(c.pattern);
      ADD_FAILURE() << "compiled " << c.pattern;
    } catch (const re::RegexError& e) {
      EXPECT_EQ(e.what(), c.message) << c.pattern;
      // The error carries the pattern as the caller wrote it, not a translated form.
      EXPECT_EQ(e.pattern(), c.pattern);
    }
  }
  // Errors PCRE2 finds: the common ones in Python's words, at the position in the pattern as written
  // (in code points); the rest keep PCRE2's message.
  const Case engine_errors[] = {
      {"*a", "nothing to repeat at position 0"},
      {"a|+", "nothing to repeat at position 2"},
      {"^*", "nothing to repeat at position 1"},
      {"a**", "multiple repeat at position 2"},
      {"a{2}*", "multiple repeat at position 4"},
      {"[z-a]", "bad character range z-a at position 1"},
      {"é[b\\-z-a]", "bad character range z-a at position 5"},
      {R"(x[\u00e9-a])", R"(bad character range \u00e9-a at position 2)"},
      {R"(\u00e9x{2,1})", "min repeat greater than max repeat at position 8"},
      {"(?<=a+)b", "look-behind requires fixed-width pattern"},
      {"(?<=a)(?<!b*)", "look-behind requires fixed-width pattern"},
  };
  for (const Case& c : engine_errors) {
    try {
      re::Regex r(c.pattern);
      ADD_FAILURE() << "compiled " << c.pattern;
    } catch (const re::RegexError& e) {
      EXPECT_EQ(e.what(), c.message) << c.pattern;
    }
  }

  // Two groups, one of them named, so \3 is the first number that does not exist.
  const re::Regex r(R"((a)(?P<n>b))");
  const Case template_errors[] = {
      {R"(\q)", R"(bad escape \q at position 0)"},
      {R"(\3)", "invalid group reference 3 at position 1"},
      {R"(\g<nope>)", "unknown group name 'nope' at position 3"},
      {R"(\g<1)", "missing >, unterminated name at position 3"},
      {"\\", "bad escape (end of pattern) at position 0"},
  };
  for (const Case& c : template_errors) {
    try {
      // "ab" matches the pattern, so the template would really be used here.
      r.sub(c.pattern, "ab");
      ADD_FAILURE() << "accepted " << c.pattern;
    } catch (const re::RegexError& e) {
      EXPECT_EQ(e.what(), c.message) << c.pattern;
    }
  }
}

TEST(Regex, InvalidUtf8SubjectsDoNotCrash) {
  const std::string subject =
      "a\xff"
      "b\xe4\xb8 c";
  const re::Regex word(R"(\w+)");
  // Stray bytes are not word characters, so they separate the words.
  EXPECT_EQ(word.findall(subject), (std::vector<std::string>{"a", "b", "c"}));
  const auto m = re::Regex("c").search(subject);
  ASSERT_TRUE(m);
  // Bytes: a, 0xff, b, 0xe4, 0xb8, space, then c at 6. Byte and code-point spans agree because
  // 0xe4 and 0xb8 count as one each, unlike in JSON output, where that pair becomes a single
  // replacement character.
  EXPECT_EQ(m->span(), (re::Span{6, 7}));
  EXPECT_EQ(m->cp_span(), (re::Span{6, 7}));  // each invalid byte counts as one code point
  // Bytes outside a match are copied through unchanged, including the invalid ones.
  EXPECT_EQ(re::Regex("b").sub("B", subject),
            "a\xff"
            "B\xe4\xb8 c");
  // Only subjects may hold invalid UTF-8; a pattern with it is refused at construction.
  EXPECT_THROW(re::Regex("\xff"), re::RegexError);
}

// A negated class under caseless matching is where the compiled matcher once read past a subject
// holding a stray byte; every span stays inside the subject and sub/split work on it.
TEST(Regex, StrayBytesKeepEverySpanInsideTheSubject) {
  const std::string subject =
      "a\x80"
      "b";
  for (const char* pattern : {"(?i)[^k]", "(?i)[^k]+", "[^x]", "(?i)\\W", "(?i)."}) {
    const re::Regex r(pattern);
    for (const re::Match& m : r.finditer(subject)) {
      // Offsets are signed, since -1 marks a group that took no part, hence the cast before
      // comparing with the size.
      EXPECT_LE(static_cast<std::size_t>(m.end()), subject.size()) << pattern;
      EXPECT_LE(m.start(), m.end()) << pattern;
    }
    EXPECT_NO_THROW(r.sub("-", subject)) << pattern;
    EXPECT_NO_THROW(r.split(subject)) << pattern;
  }
  // As everywhere, a stray byte is matched by nothing, not even a negated class.
  EXPECT_EQ(re::Regex("(?i)[^k]").findall(subject), (std::vector<std::string>{"a", "b"}));
  // Both letters are replaced and the stray byte between them is kept, so three bytes come out.
  EXPECT_EQ(re::Regex("(?i)[^k]").sub("-", subject),
            "-\x80"
            "-");
}

// \s is what Python's str.isspace() accepts: the information separators U+001C..U+001F are space,
// the Mongolian vowel separator U+180E is not; under (?a) only the six ASCII ones.
TEST(Regex, WhiteSpaceIsPythonsSet) {
  const std::string subject =
      "\x1c\x1f \t\xe1\xa0\x8e\xe3\x80\x80"
      "a";  // ..., U+180E, U+3000, a
  struct Case {
    const char* pattern;
    std::vector<std::string> found;
  };
  // The shorthand must give the same set alone and inside a class, and the negated forms exactly
  // the rest. Under (?a) the separators 0x1c and 0x1f drop out along with U+3000.
  const Case cases[] = {
      {R"(\s)", {"\x1c", "\x1f", " ", "\t", "\xe3\x80\x80"}},
      {R"([\s])", {"\x1c", "\x1f", " ", "\t", "\xe3\x80\x80"}},
      {R"([^\s])", {"\xe1\xa0\x8e", "a"}},
      {R"(\S)", {"\xe1\xa0\x8e", "a"}},
      {R"((?a)\s)", {" ", "\t"}},
  };
  for (const Case& c : cases) EXPECT_EQ(re::Regex(c.pattern).findall(subject), c.found) << c.pattern;
  // Verbose mode drops the blanks written in the pattern, but \s must still match a space in the
  // text: U+3000 followed by "a".
  EXPECT_EQ(re::Regex(R"((?x) \s a )").findall(subject), (std::vector<std::string>{"\xe3\x80\x80"
                                                                                   "a"}));
}

// Under (?ai) only ASCII letters fold, as in Python; without 'a' every letter does.
TEST(Regex, AsciiCaselessFoldsOnlyAsciiLetters) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {"(?ai)\xc3\xa9", "\xc3\x89", false},  // é against É
      {"(?ai)\\u00e9", "\xc3\x89", false},
      {"(?ai)\\\xc3\xa9", "\xc3\x89", false},  // an escaped é
      {"(?ai)\xc3\xa9+x", "\xc3\xa9\xc3\xa9X", true},
      {"(?ai)E", "e", true},
      {"(?i)\xc3\xa9", "\xc3\x89", true},
      {"(?a)\xc3\xa9", "\xc3\xa9", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(re::Regex(c.pattern).fullmatch(c.subject).has_value(), c.matches)
        << c.pattern << " " << c.subject;
}

TEST(Regex, MatchLimitIsAnErrorNotANoMatch) {
  re::Limits tight;
  tight.match_limit = 10000;
  const re::Regex catastrophic(R"((\w+\s?)+$)", 0, tight);
  // The final "!" keeps $ from matching, so the nested repetition tries the many ways of cutting
  // the words into pieces. Their number grows exponentially with the length and soon passes 10000.
  const std::string subject = "an ordinary sentence of words that ends badly!";
  try {
    (void)catastrophic.search(subject);
    ADD_FAILURE() << "no limit error";
  } catch (const re::RegexLimitError& e) {
    EXPECT_NE(std::string(e.what()).find("match limit"), std::string::npos) << e.what();
  }
  // The limit also reaches callers that catch only ValueError, and findall reports it as well as
  // search.
  EXPECT_THROW(catastrophic.findall(subject), ValueError);
  // The same pattern within its limits answers normally.
  EXPECT_EQ(catastrophic.search("two words")->span(), (re::Span{0, 9}));
  // Anchored matching runs the interpreter, which also honours the depth limit.
  re::Limits shallow;
  // The text does match the pattern, but 200 turns of the group go deeper than 10. The error shows
  // that the limit was hit, not that nothing matched.
  shallow.depth_limit = 10;
  const std::string long_run = std::string(200, 'a') + "c";
  EXPECT_THROW((void)re::Regex(R"((a|b)+c)", 0, shallow).match(long_run), re::RegexLimitError);
}

TEST(Regex, SharedAcrossThreads) {
  const re::Regex r(R"((?P<k>\w+)=(?P<v>\d+))");
  std::string subject;
  // An entry is 6 code points plus its number twice: 8 for the ten one-digit entries and 10 for
  // the others. Entry 99 therefore starts at 80 + 89 * 10 = 970, the offset the threads check.
  for (int i = 0; i < 100; ++i) subject += "k\u00e9y" + std::to_string(i) + "=" + std::to_string(i) + "; ";
  // The threads only count failures, and the single assertion runs in the main thread. The counter
  // is atomic because they may raise it at the same time.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        const std::vector<re::Match> all = r.finditer(subject);
        // The size is tested first, so entries 42 and 99 are read only when all 100 matches are
        // there.
        if (all.size() != 100 || all[42].group("v") != "42" || all[99].cp_span().start != 970) ++failures;
      }
    });
  }
  // The threads use r, subject and failures by reference, so they must end before the count is
  // read and before these variables go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Regex, Escape) {
  // Blanks, "-", "#", "~" and "&" are escaped as well as the usual operators, which keeps the
  // result literal in verbose mode and inside a class. é has no special meaning and stays bare.
  EXPECT_EQ(re::escape("a.b*c \u00e9-#\t~&"), "a\\.b\\*c\\ \u00e9\\-\\#\\\t\\~\\&");
  const std::string tricky = "(x+y)*[z]{2}$^|\\";
  // Escaping must give a pattern that matches exactly the original text, including its final
  // backslash, which unescaped would leave the pattern incomplete.
  EXPECT_TRUE(re::Regex(re::escape(tricky)).fullmatch(tricky));
}

}  // namespace
