/*
 * Pins the text helpers to Python's string behaviour, where text is UTF-8 in byte strings but
 * positions, separators and character sets work on code points. Most tests walk a local table of
 * rows and put repr of the input in the failure message, so a broken repr also blurs the other
 * tests' output. The float rows are compared through float_repr, which has its own table. Later
 * groups cover predicates, printed forms, rounding and number parsing, including the exact error
 * texts.
 */
#include "halvet_mordane/utils/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/utils/errors.h"

// Expected values are Python 3.11's results for the same inputs. Stray bytes in the inputs stand
// for the surrogate-escaped characters Python would hold ("\x80" <-> '\udc80').

namespace halvet_mordane::utils::text {
namespace {

using namespace std::string_view_literals;
using Strings = std::vector<std::string>;

TEST(TextCodePoints, LengthCountsCodePointsAndStrayBytes) {
  struct Case {
    std::string_view text;
    std::size_t length;
  };
  // A byte that is not part of a well-formed sequence counts as one. The cut sequence in
  // "a\xe2\x82" therefore gives 1 + 2 = 3, and "\xed\xa0\x80", an encoded surrogate and so not
  // valid UTF-8, gives 3 rather than 1.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"héllo", 5},
      {"€", 1},
      {"😀x", 2},
      {"a\xe2\x82", 3},
      {"\x80", 1},
      {"\xff\xfe", 2},
      {"\xed\xa0\x80", 3},
      {"日本語テキスト", 7},
      {"xxxxxxxxxéyyyyyyyyy", 19},
  };
  for (const auto& c : cases) EXPECT_EQ(cp_len(c.text), c.length) << repr(c.text);
}

TEST(TextCodePoints, ByteAndCodePointOffsetsConvert) {
  const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  // The characters take 1, 2, 3, 4 and 1 bytes, so they start at 0, 1, 3, 6 and 10. The sixth
  // entry, 11, is the end of the text, which must convert both ways as well.
  const std::size_t byte_of_cp[] = {0, 1, 3, 6, 10, 11};
  for (std::size_t cp = 0; cp < std::size(byte_of_cp); ++cp) {
    EXPECT_EQ(cp_to_byte(text, cp), byte_of_cp[cp]);
    EXPECT_EQ(byte_to_cp(text, byte_of_cp[cp]), cp);
  }
  // Offsets past the end are clamped instead of failing: 99 becomes the 11 bytes of the text here
  // and its 5 code points on the next line.
  EXPECT_EQ(cp_to_byte(text, 99), text.size());
  EXPECT_EQ(byte_to_cp(text, 99), 5u);
  // A byte offset inside a character belongs to that character.
  EXPECT_EQ(byte_to_cp(text, 2), 1u);
  // The emoji fills bytes 6 to 9, so byte 8 maps back to index 3, not forward to the "z".
  EXPECT_EQ(byte_to_cp(text, 8), 3u);
  // Long ASCII runs take the word-at-a-time path; the answer must not change at its edges.
  const std::string long_text = std::string(21, 'x') + "\xc3\xa9" + std::string(17, 'y');
  // The text has 21 + 1 + 17 = 39 code points in 40 bytes, and the loop includes the end position.
  // The "é" starts at byte 21 and takes two bytes, so positions after it are one byte further on:
  // code point 22 is byte 23. Neither ASCII run is a multiple of eight long, so both leave a
  // remainder.
  for (std::size_t cp = 0; cp <= 39; ++cp) {
    const std::size_t byte = cp <= 21 ? cp : cp + 1;
    EXPECT_EQ(cp_to_byte(long_text, cp), byte) << cp;
    EXPECT_EQ(byte_to_cp(long_text, byte), cp) << cp;
  }
}

TEST(TextCodePoints, SliceFollowsPythonIndexRules) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> stop;
    std::string_view expected;
  };
  // A negative bound has the length added and both bounds are then clamped to the text. With six
  // code points, [-3:-1] becomes [3:5] and yields "😀b", while -100 becomes 0. A start at or after
  // the stop gives an empty result, not an error. The last two rows show that stray bytes can be
  // sliced apart singly.
  const Case cases[] = {
      {"aé€😀bc", std::nullopt, std::nullopt, "aé€😀bc"},
      {"aé€😀bc", 1, std::nullopt, "é€😀bc"},
      {"aé€😀bc", std::nullopt, 3, "aé€"},
      {"aé€😀bc", 1, 3, "é€"},
      {"aé€😀bc", -2, std::nullopt, "bc"},
      {"aé€😀bc", std::nullopt, -1, "aé€😀b"},
      {"aé€😀bc", -3, -1, "😀b"},
      {"aé€😀bc", 2, 1, ""},
      {"aé€😀bc", -100, 2, "aé"},
      {"aé€😀bc", 3, 100, "😀bc"},
      {"aé€😀bc", 0, 0, ""},
      {"aé€😀bc", 5, -5, ""},
      {"aé€😀bc", -1, std::nullopt, "c"},
      {"\xe2\x82"
       "a\xff",
       1, 3,
       "\x82"
       "a"},
      {"\xe2\x82"
       "a\xff",
       -2, std::nullopt, "a\xff"},
  };
  for (const auto& c : cases) {
    // The 999 stands for an absent bound in the failure message only; cp_slice itself receives the
    // empty optional.
    EXPECT_EQ(cp_slice(c.text, c.start, c.stop), c.expected)
        << repr(c.text) << " [" << c.start.value_or(999) << ":" << c.stop.value_or(999) << "]";
  }
  // The limit counts code points, so two of them keep three bytes here. A limit beyond the end
  // returns the whole text.
  EXPECT_EQ(cp_cut("a\xc3\xa9\xe2\x82\xac", 2), "a\xc3\xa9");
  EXPECT_EQ(cp_cut("ab", 5), "ab");
  EXPECT_EQ(cp_cut("ab", 0), "");
}

TEST(TextCodePoints, WideStringsRoundTripAnyBytes) {
  const std::string_view text = "a\xc3\xa9\xf0\x9f\x98\x80\xff\xe2\x82z";
  const std::u32string wide = to_u32(text);
  EXPECT_EQ(wide, (std::u32string{U'a', U'\u00e9', U'\U0001F600', 0xDCFF, 0xDCE2, 0xDC82, U'z'}));
  // Going back turns units from 0xDC80 to 0xDCFF into single bytes again, so even malformed input
  // survives the round trip unchanged.
  EXPECT_EQ(from_u32(wide), text);
  std::string out;
  append_utf8(out, 0xD800);    // not an escaped byte: no UTF-8 form
  append_utf8(out, 0x110000);  // beyond Unicode
  append_utf8(out, 0x7FF);
  append_utf8(out, 0x800);
  append_utf8(out, 0x10FFFF);
  // The two values without a UTF-8 form each become U+FFFD, the bytes EF BF BD. 0x7FF is the last
  // code point of two bytes and 0x800 the first of three, so an encoder that is off by one at that
  // border fails here.
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd\xdf\xbf\xe0\xa0\x80\xf4\x8f\xbf\xbf");
}

TEST(TextUtf8, DecodeReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view decoded;
    bool valid;
  };
  // A sequence that is well formed as far as it goes but is cut short yields one U+FFFD:
  // "\xe2\x82" gives one. When the second byte is not allowed after the first, each byte is
  // replaced by itself: A0 may not follow ED, so "\xed\xa0\x80" gives three. F5 to FF and C0, C1
  // never start a sequence.
  const Case cases[] = {
      {"plain", "plain", true},
      {"café", "café", true},
      {"\xe2\x82", "�", false},
      {"\xe2\x82"
       "a",
       "�a", false},
      {"\xed\xa0\x80", "���", false},
      {"\xc0\xaf", "��", false},
      {"\xc1\x81", "��", false},
      {"\xe0\x80\x80", "���", false},
      {"\xf0\x80\x80\x80", "����", false},
      {"\xf4\x90\x80\x80", "����", false},
      {"\xf5\x80", "��", false},
      {"\xff", "�", false},
      {"\x80\xbf", "��", false},
      {"\xf0\x9f\x98", "�", false},
      {"😀", "😀", true},
      {"a\xf1\x80\x80z", "a�z", false},
      {"�", "�", true},
      {"\xe1\x80က", "�က", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_replace(c.bytes), c.decoded) << repr(c.bytes);
    // Validity has to be judged on the input bytes. The row whose text is already a genuine U+FFFD
    // is valid, so looking for that character in the decoded result would give the wrong answer.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << repr(c.bytes);
  }
}

TEST(TextNewlines, CarriageReturnsReadAsTextModeReadsThem) {
  // "\r\n" is taken as one break before a lone "\r" is considered. In "a\r\r\nb" the first "\r"
  // stands alone and the other two characters form a pair, giving two breaks. The reverse order,
  // "\n\r", is two breaks and not a pair.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\r\r\nb", "a\n\nb"},
      {"a\n\rb", "a\n\nb"},
      {"end\r", "end\n"},
      {"\r\n\r\n", "\n\n"},
      {"no breaks", "no breaks"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(universal_newlines(given), expected) << repr(given);
}

TEST(TextStrip, WhiteSpaceIsPythonsIsspace) {
  struct Case {
    std::string_view text, strip, lstrip, rstrip;
  };
  // The separators U+001C to U+001F, U+0085 and the Unicode spaces are stripped, while the zero
  // width space U+200B is not. In the last row "\xa0" is a stray byte, not the no-break space
  // U+00A0 (which is "\xc2\xa0"), so it stays and shields the spaces inside it.
  const Case cases[] = {
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\x0b"
       "\x0c\r\x1c"
       "\x1d"
       "\x1e"
       "\x1fx\xc2\x85"
       "\xc2\xa0"
       "\xe1\x9a\x80"
       "\xe2\x80\x80"
       "\xe2\x80\x8a"
       "\xe2\x80\xa8"
       "\xe2\x80\xa9"
       "\xe2\x80\xaf"
       "\xe2\x81\x9f"
       "\xe3\x80\x80",
       "x",
       "x\xc2\x85"
       "\xc2\xa0"
       "\xe1\x9a\x80"
       "\xe2\x80\x80"
       "\xe2\x80\x8a"
       "\xe2\x80\xa8"
       "\xe2\x80\xa9"
       "\xe2\x80\xaf"
       "\xe2\x81\x9f"
       "\xe3\x80\x80",
       "\t\n\x0b"
       "\x0c\r\x1c"
       "\x1d"
       "\x1e"
       "\x1fx"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b",
       "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"\xa0 x \xa0", "\xa0 x \xa0", "\xa0 x \xa0", "\xa0 x \xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.text), c.strip) << repr(c.text);
    EXPECT_EQ(lstrip(c.text), c.lstrip) << repr(c.text);
    EXPECT_EQ(rstrip(c.text), c.rstrip) << repr(c.text);
  }
}

TEST(TextStrip, CharsAreASetOfCodePoints) {
  struct Case {
    std::string_view text, chars, strip, lstrip, rstrip;
  };
  // The order within chars is irrelevant: "€é" removes "é€" from both ends. An empty set removes
  // nothing, unlike the call without a set, which strips white space. The literals are split since
  // a \x escape takes in all hex digits after it, so "\xe2ab" would be read as one number too
  // large for a char.
  const Case cases[] = {
      {"xxhixx", "x", "hi", "hixx", "xxhi"},
      {"é€aé€", "€é", "a", "aé€", "é€a"},
      {"abcba", "", "abcba", "abcba", "abcba"},
      {"😀a😀", "😀", "a", "a😀", "😀a"},
      {"aaa", "a", "", "", ""},
      {"\xe2"
       "ab\xe2",
       "\xe2", "ab", "ab\xe2",
       "\xe2"
       "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.text, c.chars), c.strip) << repr(c.text);
    EXPECT_EQ(lstrip(c.text, c.chars), c.lstrip) << repr(c.text);
    EXPECT_EQ(rstrip(c.text, c.chars), c.rstrip) << repr(c.text);
  }
}

TEST(TextSplit, WhiteSpaceRuns) {
  struct Case {
    std::string_view text;
    int maxsplit;
    Strings split, rsplit;
  };
  // Runs of white space count as one separator and never produce empty strings. A limit of -1
  // means no limit. When the limit is reached, the rest is kept as it stands except for white
  // space on the side where scanning stopped: "  a  b  c  " with limit 1 gives "b  c  " from the
  // left and "  a  b" from the right. A limit of 0 still trims that one side.
  const Case cases[] = {
      {"  a  b\tc\n", -1, {"a", "b", "c"}, {"a", "b", "c"}},
      {"a b c", 1, {"a", "b c"}, {"a b", "c"}},
      {"  a  b  c  ", 1, {"a", "b  c  "}, {"  a  b", "c"}},
      {"", -1, {}, {}},
      {"   ", -1, {}, {}},
      {"a\xe3\x80\x80"
       "b\xc2\xa0"
       "c\xe2\x80\x8b"
       "d",
       -1,
       {"a", "b",
        "c\xe2\x80\x8b"
        "d"},
       {"a", "b",
        "c\xe2\x80\x8b"
        "d"}},
      {"a\x1c"
       "b\xc2\x85"
       "c",
       -1,
       {"a", "b", "c"},
       {"a", "b", "c"}},
      {"a b", 0, {"a b"}, {"a b"}},
      {"  a b  ", 0, {"a b  "}, {"  a b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, c.maxsplit), c.split) << repr(c.text) << " " << c.maxsplit;
    EXPECT_EQ(rsplit(c.text, c.maxsplit), c.rsplit) << repr(c.text) << " " << c.maxsplit;
  }
}

TEST(TextSplit, Separator) {
  struct Case {
    std::string_view text, sep;
    int maxsplit;
    Strings split, rsplit;
  };
  // With an explicit separator empty pieces are kept, so an empty text gives one empty string
  // where the white space form gives none. The direction matters when matches could overlap: in
  // "aaa" the left scan takes the first "aa" and leaves "a" at the end, the right scan takes the
  // last "aa" and leaves it in front. The byte "\xe2" splits where it is stray, but not inside a
  // whole "€".
  const Case cases[] = {
      {"a,b,,c", ",", -1, {"a", "b", "", "c"}, {"a", "b", "", "c"}},
      {"a,b,c", ",", 1, {"a", "b,c"}, {"a,b", "c"}},
      {"", ",", -1, {""}, {""}},
      {",", ",", -1, {"", ""}, {"", ""}},
      {"aaa", "aa", -1, {"", "a"}, {"a", ""}},
      {"a::b::c", "::", 1, {"a", "b::c"}, {"a::b", "c"}},
      {"x€y€z", "€", -1, {"x", "y", "z"}, {"x", "y", "z"}},
      {"a\xe2\x82"
       "b",
       "\xe2",
       -1,
       {"a",
        "\x82"
        "b"},
       {"a",
        "\x82"
        "b"}},
      {"€", "\xe2", -1, {"€"}, {"€"}},
      {"abc", "abc", -1, {"", ""}, {"", ""}},
      {"a,b,c", ",", 0, {"a,b,c"}, {"a,b,c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, c.sep, c.maxsplit), c.split) << repr(c.text) << " " << repr(c.sep);
    EXPECT_EQ(rsplit(c.text, c.sep, c.maxsplit), c.rsplit) << repr(c.text) << " " << repr(c.sep);
  }
}

TEST(TextSplit, EmptySeparatorIsAValueError) {
  try {
    split("a b", "");
    // FAIL returns from the test, so the rsplit check below is not reached if split accepts the
    // empty separator.
    FAIL() << "split accepted an empty separator";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "empty separator");
  }
  EXPECT_THROW(rsplit("a b", ""), ValueError);
}

TEST(TextSplit, LinesOnEveryPythonBoundary) {
  struct Case {
    std::string_view text;
    Strings lines, with_ends;
  };
  // A break ends a line instead of separating two, so "a\n" is one line and an empty text has
  // none. "\r\n" is one break, kept whole when the ends are asked for. "\x1f" does not break a
  // line although strip treats it as white space.
  const Case cases[] = {
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}, {"a\n", "b\r\n", "c\r", "d"}},
      {"a\n", {"a"}, {"a\n"}},
      {"\n", {""}, {"\n"}},
      {"", {}, {}},
      {"x\x0by\x0cz\x1cq\x1dr\x1es\xc2\x85t\xe2\x80\xa8u\xe2\x80\xa9v",
       {"x", "y", "z", "q", "r", "s", "t", "u", "v"},
       {"x\x0b", "y\x0c", "z\x1c", "q\x1d", "r\x1e", "s\xc2\x85", "t\xe2\x80\xa8", "u\xe2\x80\xa9", "v"}},
      {"a\r\n\r\nb", {"a", "", "b"}, {"a\r\n", "\r\n", "b"}},
      {"no end", {"no end"}, {"no end"}},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"},
       {"a\x1f"
        "b"}},
      {"\r", {""}, {"\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitlines(c.text), c.lines) << repr(c.text);
    EXPECT_EQ(splitlines(c.text, true), c.with_ends) << repr(c.text);
  }
}

TEST(TextCase, FullUnicodeMappings) {
  struct Case {
    std::string_view text, lower, upper, casefold;
  };
  // Mappings may change the length: "ß" becomes "SS" and "İ" becomes "i" plus a combining dot.
  // Lower-casing sigma depends on its neighbours: in "ΣΑ Σ ΑΣ." the first two stay "σ", and the
  // last becomes "ς" because a letter comes before it and none follows, the full stop
  // notwithstanding. casefold ignores that context and gives "σ". A stray byte is copied unchanged
  // and also ends a word.
  const Case cases[] = {
      {"Hello World", "hello world", "HELLO WORLD", "hello world"},
      {"straße", "straße", "STRASSE", "strasse"},
      {"İstanbul", "i̇stanbul", "İSTANBUL", "i̇stanbul"},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς", "ΟΔΥΣΣΕΥΣ", "οδυσσευσ"},
      {"ΣΑ Σ ΑΣ.", "σα σ ας.", "ΣΑ Σ ΑΣ.", "σα σ ασ."},
      {"ǅungla", "ǆungla", "ǄUNGLA", "ǆungla"},
      {"ﬃ", "ﬃ", "FFI", "ffi"},
      {"ŉ", "ŉ", "ʼN", "ʼn"},
      {"ΐ", "ΐ", "Ϊ́", "ΐ"},
      {"ÀÉÎõü", "àéîõü", "ÀÉÎÕÜ", "àéîõü"},
      {"x\xc3y", "x\xc3y", "X\xc3Y", "x\xc3y"},
      {"AΣ\xff"
       "B",
       "aς\xff"
       "b",
       "AΣ\xff"
       "B",
       "aσ\xff"
       "b"},
      {"Ꭰꭰ", "ꭰꭰ", "ᎠᎠ", "ᎠᎠ"},
      {"ß", "ß", "SS", "ss"},
      {"ǰ", "ǰ", "J̌", "ǰ"},
      {"MİX", "mi̇x", "MİX", "mi̇x"},
      // ASCII and non-ASCII runs take different paths; a sigma's context may be ASCII.
      {"abcdefghijAΣ ÉTÉ", "abcdefghijaς été", "ABCDEFGHIJAΣ ÉTÉ", "abcdefghijaσ été"},
      {"XΣ1", "xς1", "XΣ1", "xσ1"},
      {"Long ASCII prefix here, then \xc3\x9cn\xc3\xaf"
       "c\xc3\xb6"
       "d\xc3\xa9 and \xef\xac\x81ne \xce\x90",
       "long ascii prefix here, then \xc3\xbcn\xc3\xaf"
       "c\xc3\xb6"
       "d\xc3\xa9 and \xef\xac\x81ne \xce\x90",
       "LONG ASCII PREFIX HERE, THEN \xc3\x9cN\xc3\x8f"
       "C\xc3\x96"
       "D\xc3\x89 AND FINE \xce\x99\xcc\x88\xcc\x81",
       "long ascii prefix here, then \xc3\xbcn\xc3\xaf"
       "c\xc3\xb6"
       "d\xc3\xa9 and fine \xce\xb9\xcc\x88\xcc\x81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.text), c.lower) << repr(c.text);
    EXPECT_EQ(upper(c.text), c.upper) << repr(c.text);
    EXPECT_EQ(casefold(c.text), c.casefold) << repr(c.text);
  }
}

TEST(TextCase, LongAsciiAndMixedText) {
  // The punctuation includes the neighbours of the letter ranges: "[" follows "Z", "`" precedes
  // "a" and "{" follows "z". A range test that is off by one would change one of them.
  const std::string ascii = "The Quick Brown Fox Jumps Over The Lazy Dog 0123456789 [\\]^_`{|}~";
  EXPECT_EQ(lower(ascii), "the quick brown fox jumps over the lazy dog 0123456789 [\\]^_`{|}~");
  EXPECT_EQ(upper(ascii), "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 [\\]^_`{|}~");
  // One non-ASCII character at the end must not alter the result for the long ASCII run in front
  // of it.
  EXPECT_EQ(lower(ascii + "\xc3\x89"),
            "the quick brown fox jumps over the lazy dog 0123456789 [\\]^_`{|}~\xc3\xa9");
}

TEST(TextOther, ReplaceJoinAffixes) {
  struct Case {
    std::string_view text, old, replacement;
    int count;
    std::string_view expected;
  };
  // An empty old string matches before each code point and at the end, so "abc" has four places
  // and a count of 2 fills the first two. In "é€" the places lie between characters, never between
  // their bytes. Matches do not overlap: "aaaa" holds two of "aa". A count of -1 means no limit.
  const Case cases[] = {
      {"aaa", "a", "b", -1, "bbb"},
      {"aaa", "a", "b", 2, "bba"},
      {"abc", "", "-", -1, "-a-b-c-"},
      {"abc", "", "-", 2, "-a-bc"},
      {"é€", "", "|", -1, "|é|€|"},
      {"", "", "x", -1, "x"},
      {"xyx", "y", "", -1, "xx"},
      {"aaaa", "aa", "b", -1, "bb"},
      {"a\xe2\x82"
       "b",
       "\xe2", "X", -1,
       "aX\x82"
       "b"},
      {"€", "\xe2", "X", -1, "€"},
      {"abc", "z", "y", -1, "abc"},
      {"abc", "b", "b", 0, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace(c.text, c.old, c.replacement, c.count), c.expected)
        << repr(c.text) << " " << repr(c.old);
  }
  // Empty items keep their separators, so two of them stand side by side around the missing text.
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"x"}, "-"), "x");
  EXPECT_TRUE(
      startswith("\xe2\x82\xac"
                 "x",
                 "\xe2\x82\xac"));
  EXPECT_TRUE(startswith("abc", ""));
  EXPECT_FALSE(startswith("ab", "abc"));
  EXPECT_FALSE(startswith("\xe2\x82\xac", "\xe2"));  // half a character is not a prefix
  EXPECT_TRUE(
      startswith("\xe2"
                 "a",
                 "\xe2"));
  EXPECT_TRUE(endswith("x\xe2\x82\xac", "\xe2\x82\xac"));
  // "\xac" is the last byte of "€" and so not a suffix by code points, whereas in the next line
  // the same byte is stray and counts as a character.
  EXPECT_FALSE(endswith("\xe2\x82\xac", "\xac"));
  EXPECT_TRUE(endswith("a\xac", "\xac"));
}

// find_bytes is a faster find: on texts and needles of every length and byte, near every edge of the
// sixteen-byte blocks it reads, its answer is std::string_view::find's.
TEST(TextOther, FindBytesAnswersAsFind) {
  // The fixed seed makes the inputs the same on each run, so a failure can be repeated. The small
  // alphabet makes near matches frequent, and its last two bytes are above 0x7F, where a signed
  // char is negative.
  std::mt19937 random(11);
  const std::string alphabet = "ab_(\n\x80\xff";
  const auto text_of = [&](std::size_t length) {
    std::string out;
    for (std::size_t k = 0; k < length; ++k) out += alphabet[random() % alphabet.size()];
    return out;
  };
  for (int round = 0; round < 4000; ++round) {
    // Lengths run from 0 to 69, which covers texts shorter than one block, several full blocks and
    // a partial block at the end.
    const std::string haystack = text_of(random() % 70);
    std::string needle = text_of(1 + random() % 5);
    if (round % 3 == 0 && !haystack.empty()) {
      // A needle taken from the text, so that it is found, at the end of the text one time in four.
      const std::size_t length = std::min<std::size_t>(haystack.size(), 1 + random() % 20);
      // The length is at most the size of the text, so the divisor is at least 1 and the position
      // always leaves room for the needle. Needles of up to 20 bytes can be longer than one block.
      const std::size_t at =
          round % 4 == 0 ? haystack.size() - length : random() % (haystack.size() - length + 1);
      needle = haystack.substr(at, length);
    }
    // The start may lie up to two bytes past the end, where the search has to answer npos without
    // reading the text.
    const std::size_t from = random() % (haystack.size() + 3);
    EXPECT_EQ(find_bytes(haystack, needle, from), std::string_view(haystack).find(needle, from))
        << repr(haystack) << " " << repr(needle) << " " << from;
  }
  // An empty needle is found at the start position as long as that is not past the end, so 3
  // succeeds in a text of three bytes and 4 does not.
  EXPECT_EQ(find_bytes("abc", "", 3), 3u);
  EXPECT_EQ(find_bytes("abc", "", 4), std::string_view::npos);
  EXPECT_EQ(find_bytes("", "a"), std::string_view::npos);
  EXPECT_EQ(find_bytes(std::string(100, 'a') + "b", "ab"), 99u);
  // The match begins at 98, the last place with two "a" before the "b". Starting there finds it,
  // starting one byte later must not look back.
  EXPECT_EQ(find_bytes(std::string(100, 'a') + "b", "aab", 98), 98u);
  EXPECT_EQ(find_bytes(std::string(100, 'a') + "b", "aab", 99), std::string_view::npos);
}

TEST(TextPredicates, WholeStringsAsPython) {
  struct Case {
    std::string_view text;
    // The rows fill these flags by position, and swapping two names here would still compile while
    // comparing the wrong columns.
    bool isspace, isalpha, isalnum, isdecimal, isdigit, isnumeric, isupper, islower, isidentifier,
        isprintable;
  };
  // An empty text fails each class except isprintable. The number classes nest: "²" is a digit but
  // not a decimal, "½" is numeric alone. isupper and islower need at least one cased character and
  // none of another case, so "ABC1" is upper, "123" is neither, and the title case "ǅ" is neither.
  // Case does not imply a letter: "Ⅻ" is upper and "ⓐ" lower although isalpha rejects both.
  const Case cases[] = {
      {"", false, false, false, false, false, false, false, false, false, true},
      {" ", true, false, false, false, false, false, false, false, false, true},
      {"\t\n", true, false, false, false, false, false, false, false, false, false},
      {"\xe3\x80\x80"
       "\xe2\x80\xa8",
       true, false, false, false, false, false, false, false, false, false},
      {"\xe2\x80\x8b", false, false, false, false, false, false, false, false, false, false},
      {"abc", false, true, true, false, false, false, false, true, true, true},
      {"aBc", false, true, true, false, false, false, false, false, true, true},
      {"ABC", false, true, true, false, false, false, true, false, true, true},
      {"ABC1", false, false, true, false, false, false, true, false, true, true},
      {"abc1", false, false, true, false, false, false, false, true, true, true},
      {"123", false, false, true, true, true, true, false, false, false, true},
      {"٣", false, false, true, true, true, true, false, false, false, true},
      {"²", false, false, true, false, true, true, false, false, false, true},
      {"½", false, false, true, false, false, true, false, false, false, true},
      {"Ⅻ", false, false, true, false, false, true, true, false, true, true},
      {"一", false, true, true, false, false, true, false, false, true, true},
      {"ǅ", false, true, true, false, false, false, false, false, true, true},
      {"ǅa", false, true, true, false, false, false, false, false, true, true},
      {"Σσ", false, true, true, false, false, false, false, false, true, true},
      {"_x1", false, false, false, false, false, false, false, true, true, true},
      {"1x", false, false, true, false, false, false, false, true, false, true},
      {"é", false, true, true, false, false, false, false, true, true, true},
      {"ª", false, true, true, false, false, false, false, true, true, true},
      {"ʰ", false, true, true, false, false, false, false, true, true, true},
      {"a b", false, false, false, false, false, false, false, true, false, true},
      {"x\x80", false, false, false, false, false, false, false, true, false, false},
      {"𝟘", false, false, true, true, true, true, false, false, false, true},
      {"١٢", false, false, true, true, true, true, false, false, false, true},
      {"Ⅷ", false, false, true, false, false, true, true, false, true, true},
      {"ᾈ", false, true, true, false, false, false, false, false, true, true},
      {"ⓐ", false, false, false, false, false, false, false, true, false, true},
  };
  for (const auto& c : cases) {
    // The trace adds the input to the message of any check that fails in this pass, which the
    // checks themselves do not print.
    SCOPED_TRACE(repr(c.text));
    EXPECT_EQ(isspace(c.text), c.isspace);
    EXPECT_EQ(isalpha(c.text), c.isalpha);
    EXPECT_EQ(isalnum(c.text), c.isalnum);
    EXPECT_EQ(isdecimal(c.text), c.isdecimal);
    EXPECT_EQ(isdigit(c.text), c.isdigit);
    EXPECT_EQ(isnumeric(c.text), c.isnumeric);
    EXPECT_EQ(isupper(c.text), c.isupper);
    EXPECT_EQ(islower(c.text), c.islower);
    EXPECT_EQ(isidentifier(c.text), c.isidentifier);
    EXPECT_EQ(isprintable(c.text), c.isprintable);
  }
}

TEST(TextPredicates, CharactersPythonsDatabaseDoesNotKnow) {
  // Assigned after Unicode 14.0: Python 3.11 reports them unassigned, so no class holds.
  EXPECT_FALSE(is_digit_cp(0x1E4F0));  // NAG MUNDARI DIGIT ZERO
  EXPECT_FALSE(is_alpha_cp(0x11F04));  // KAWI LETTER A
  EXPECT_FALSE(is_printable_cp(0x11F04));
  EXPECT_FALSE(is_lower_cp(0x1E030));  // MODIFIER LETTER CYRILLIC SMALL A
  // Existing letters that only later Unicode versions call lower case.
  EXPECT_FALSE(is_lower_cp(0x10FC));
  EXPECT_FALSE(is_lower_cp(0xAB69));
  // U+02B0 is a modifier letter too, so the rejections above cannot be met by excluding that whole
  // category.
  EXPECT_TRUE(is_lower_cp(0x2B0));
  EXPECT_EQ(decimal_value(0x0663), 3);   // ARABIC-INDIC DIGIT THREE
  EXPECT_EQ(decimal_value(0x00B2), -1);  // SUPERSCRIPT TWO is a digit, not a decimal
  EXPECT_EQ(decimal_value(U'7'), 7);
}

TEST(TextPredicates, GeneralCategory) {
  struct Case {
    char32_t c;
    std::string_view category;
  };
  // Code points are passed as numbers, so a lone surrogate such as U+D800 can be asked about and
  // is "Cs". The last row and U+0378 are unassigned or noncharacters, and U+1E030 has to be "Cn"
  // here to agree with is_lower_cp rejecting it.
  const Case cases[] = {
      {0x41, "Lu"},    {0x61, "Ll"},    {0x1C5, "Lt"},   {0x2B0, "Lm"},    {0x4E00, "Lo"}, {0x301, "Mn"},
      {0x20DD, "Me"},  {0x903, "Mc"},   {0x30, "Nd"},    {0x2160, "Nl"},   {0xBD, "No"},   {0x20, "Zs"},
      {0x2028, "Zl"},  {0x2029, "Zp"},  {0x0, "Cc"},     {0xAD, "Cf"},     {0xE000, "Co"}, {0xD800, "Cs"},
      {0x2D, "Pd"},    {0x28, "Ps"},    {0x29, "Pe"},    {0x5F, "Pc"},     {0x21, "Po"},   {0x2B, "Sm"},
      {0x24, "Sc"},    {0x5E, "Sk"},    {0xA9, "So"},    {0xAB, "Pi"},     {0xBB, "Pf"},   {0x378, "Cn"},
      {0x1E030, "Cn"}, {0x1D2C0, "Cn"}, {0x11F50, "Cn"}, {0x10FFFF, "Cn"}, {0xFFFE, "Cn"},
  };
  // The cast makes the message show the code point as a hexadecimal number instead of handing the
  // stream a character type.
  for (const auto& c : cases) EXPECT_EQ(category(c.c), c.category) << std::hex << static_cast<unsigned>(c.c);
}

TEST(TextForms, StringRepr) {
  struct Case {
    std::string_view text, repr;
  };
  const Case cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {"\x00"
       "\x07"
       "\x1b"
       "\x7f"sv,
       "'\\x00\\x07\\x1b\\x7f'"},
      {"\xc2\x80"
       "\xc2\x9f"
       "\xc2\xa0"
       "\xc2\xad",
       "'\\x80\\x9f\\xa0\\xad'"},
      {"é€😀", "'é€😀'"},
      {"\xe2\x80\x8b"
       "\xe2\x80\xa8"
       "\xef\xbb\xbf",
       "'\\u200b\\u2028\\ufeff'"},
      {"\xf3\xa0\x80\x81"
       "\xf4\x8f\xbf\xbf",
       "'\\U000e0001\\U0010ffff'"},
      {"\xee\x80\x80", "'\\ue000'"},
      {"\xcd\xb8", "'\\u0378'"},
      {"\x80\xff", "'\\udc80\\udcff'"},
      {"\xe3\x80\x80 \xc2\xa0", "'\\u3000 \\xa0'"},
      {"\xf0\x9e\x80\xb0", "'\\U0001e030'"},
      {"ﬀ", "'ﬀ'"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.text), c.repr);
}

TEST(TextForms, FloatRepr) {
  struct Case {
    double value;
    std::string_view repr;
  };
  // The result has the fewest digits that read back as the same double. Exponent form starts at
  // 1e+16 and below 0.0001: 9999999999999998.0 and 0.0001 are written out, 1e-05 is not. Numbers
  // written out keep a ".0" when whole, and the sign of zero is kept.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.3333333333333333, "0.3333333333333333"},
      {1e+16, "1e+16"},
      {1000000000000000.0, "1000000000000000.0"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {0.00012345, "0.00012345"},
      {1.5e-07, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {2.5e-310, "2.5e-310"},
      {100.0, "100.0"},
      {1e+22, "1e+22"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {1234567890123456.8, "1234567890123456.8"},
      {9007199254740992.0, "9007199254740992.0"},
      {0.5, "0.5"},
      {1e+100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.repr);
}

TEST(TextForms, RoundHalfEvenOnTheExactValue) {
  struct Case {
    double value;
    int ndigits;
    double expected;
  };
  // Ties are judged on the stored binary value. 2.675 is stored slightly below the tie and gives
  // 2.67, while 0.125 is exact and goes to the even 0.12. Negative digits round to tens or
  // hundreds: 250 goes to 200, 350 to 400, and 251 is past the tie and goes to 300. A result of
  // zero keeps the sign of the input, and more digits than the value has leave it unchanged.
  const Case cases[] = {
      {2.675, 2, 2.67},
      {0.125, 2, 0.12},
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-2.5, 0, -2.0},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {250.0, -2, 200.0},
      {350.0, -2, 400.0},
      {251.0, -2, 300.0},
      {249.99, -2, 200.0},
      {-0.5, -1, std::copysign(0.0, -1.0)},
      {-4.0, -1, std::copysign(0.0, -1.0)},
      {12345.6789, -2, 12300.0},
      {12345.6789, 3, 12345.679},
      {1.005, 2, 1.0},
      {5e-324, 400, 5e-324},
      {1e-10, 5, 0.0},
      {-1e-10, 5, std::copysign(0.0, -1.0)},
      {123.456, 30, 123.456},
      {0.285, 2, 0.28},
      {1.0000000000000002, 15, 1.0},
      {1e+300, -300, 1e+300},
      {15.0, -1, 20.0},
      {25.0, -1, 20.0},
      {1e+308, -309, 0.0},
  };
  for (const auto& c : cases) {
    // Comparing the printed forms tells -0.0 from 0.0, which == on doubles treats as equal.
    EXPECT_EQ(float_repr(round_half_even(c.value, c.ndigits)), float_repr(c.expected))
        << float_repr(c.value) << " " << c.ndigits;
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(round_half_even(inf, 2), inf);
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  try {
    // To the nearest 1e308 this rounds up to 2e308, beyond the largest double of about 1.797e308.
    // The error is a std::overflow_error, not an infinite result.
    round_half_even(1.7e308, -308);
    FAIL() << "rounding past the largest double did not throw";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "rounded value too large to represent");
  }
}

TEST(TextParse, IntLiterals) {
  struct Case {
    std::string_view text;
    std::int64_t value;
    std::string_view error;
  };
  // Single underscores may stand between digits, not at either end or doubled. Digits of other
  // scripts are accepted, but "\x1c" is not skipped here although strip removes it. The smallest
  // value comes from numeric_limits because C++ has no negative literals: the digits would be read
  // first, as a number too large for the type.
  const Case cases[] = {
      {"0", 0LL, ""},
      {"42", 42LL, ""},
      {"-17", -17LL, ""},
      {"+5", 5LL, ""},
      {"  12  ", 12LL, ""},
      {"\t\n7\r\x0b"
       "\x0c",
       7LL, ""},
      {"1_000_000", 1000000LL, ""},
      {"0_7", 7LL, ""},
      {"007", 7LL, ""},
      {"-0", 0LL, ""},
      {"\xe3\x80\x80"
       "5\xe3\x80\x80",
       5LL, ""},
      {"\xc2\x85 9", 9LL, ""},
      {"٥٦", 56LL, ""},
      {"１２", 12LL, ""},
      {"9223372036854775807", 9223372036854775807LL, ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"", 0, "invalid literal for int() with base 10: ''"},
      {" ", 0, "invalid literal for int() with base 10: ' '"},
      {"abc", 0, "invalid literal for int() with base 10: 'abc'"},
      {"1.5", 0, "invalid literal for int() with base 10: '1.5'"},
      {"_1", 0, "invalid literal for int() with base 10: '_1'"},
      {"1_", 0, "invalid literal for int() with base 10: '1_'"},
      {"1__0", 0, "invalid literal for int() with base 10: '1__0'"},
      {"+ 5", 0, "invalid literal for int() with base 10: '+ 5'"},
      {"--5", 0, "invalid literal for int() with base 10: '--5'"},
      {"5\x00"sv, 0, "invalid literal for int() with base 10: '5\\x00'"},
      {"\x1c"
       "5",
       0, "invalid literal for int() with base 10: '\\x1c5'"},
      {"5\x1c", 0, "invalid literal for int() with base 10: '5\\x1c'"},
      {"0x10", 0, "invalid literal for int() with base 10: '0x10'"},
      {"1e3", 0, "invalid literal for int() with base 10: '1e3'"},
      {"١x", 0, "invalid literal for int() with base 10: '١x'"},
      {"1 2", 0, "invalid literal for int() with base 10: '1 2'"},
      {"\xe2\x80\x8b"
       "1",
       0, "invalid literal for int() with base 10: '\\u200b1'"},
      {"-", 0, "invalid literal for int() with base 10: '-'"},
  };
  for (const auto& c : cases) {
    // An empty error text marks a row that must parse; in the other rows the value is not looked
    // at.
    if (c.error.empty()) {
      EXPECT_EQ(parse_int(c.text), c.value) << repr(c.text);
      continue;
    }
    try {
      parse_int(c.text);
      // ADD_FAILURE does not leave the test, so the remaining rows are still tried.
      ADD_FAILURE() << "parse_int accepted " << repr(c.text);
    } catch (const ValueError& e) {
      // The view makes this compare the characters; two plain char pointers would be compared as
      // addresses.
      EXPECT_EQ(std::string_view(e.what()), c.error);
    }
  }
}

TEST(TextParse, IntErrorsShowAtMost200CharactersOfTheText) {
  try {
    parse_int(std::string(300, 'x'));
    FAIL();
  } catch (const ValueError& e) {
    // The text is quoted first and cut afterwards, so the expected message has the opening quote
    // but no closing one.
    EXPECT_EQ(std::string(e.what()),
              "invalid literal for int() with base 10: "
              "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
              "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
              "xxxxxxxxxxxx");
  }
}

TEST(TextParse, IntOutsideInt64IsAValueError) {
  // This and the next value lie one beyond the limits that IntLiterals accepts, so wrapping round
  // instead of throwing would show here.
  EXPECT_THROW(parse_int("9223372036854775808"), ValueError);
  EXPECT_THROW(parse_int("-9223372036854775809"), ValueError);
  EXPECT_THROW(parse_int("99999999999999999999999999"), ValueError);
}

TEST(TextParse, FloatLiterals) {
  struct Case {
    std::string_view text;
    double value;
    std::string_view error;
  };
  // Underscores follow the same rule as for integers, in the fraction and the exponent too. Too
  // large a number becomes infinity and too small a one zero, without an error.
  // 2.4703282292062328e-324 is just over half the smallest double, so it rounds up to 5e-324.
  // Forms that C's strtod takes, such as "0x10" and "nan(1)", are refused, and so is a valid
  // number with anything left after it.
  const Case cases[] = {
      {"1.5", 1.5, ""},
      {"  -2.25\n", -2.25, ""},
      {"1e3", 1000.0, ""},
      {"1E-3", 0.001, ""},
      {"1.e5", 100000.0, ""},
      {".5", 0.5, ""},
      {"5.", 5.0, ""},
      {"1_000.000_1", 1000.0001, ""},
      {"1e1_0", 10000000000.0, ""},
      {"inf", std::numeric_limits<double>::infinity(), ""},
      {"-Infinity", -std::numeric_limits<double>::infinity(), ""},
      {"+iNF", std::numeric_limits<double>::infinity(), ""},
      {"nan", std::numeric_limits<double>::quiet_NaN(), ""},
      {"-NaN", std::numeric_limits<double>::quiet_NaN(), ""},
      {"1e500", std::numeric_limits<double>::infinity(), ""},
      {"-1e500", -std::numeric_limits<double>::infinity(), ""},
      {"1e-500", 0.0, ""},
      {"٥.٥", 5.5, ""},
      {"\xe3\x80\x80 3.0", 3.0, ""},
      {"0", 0.0, ""},
      {"-0", -0.0, ""},
      {"4.9e-324", 5e-324, ""},
      {"2.4703282292062328e-324", 5e-324, ""},
      {"0.1", 0.1, ""},
      {"", 0.0, "could not convert string to float: ''"},
      {".", 0.0, "could not convert string to float: '.'"},
      {".e5", 0.0, "could not convert string to float: '.e5'"},
      {"e5", 0.0, "could not convert string to float: 'e5'"},
      {"1e", 0.0, "could not convert string to float: '1e'"},
      {"1e+", 0.0, "could not convert string to float: '1e+'"},
      {"1_.5", 0.0, "could not convert string to float: '1_.5'"},
      {"1._5", 0.0, "could not convert string to float: '1._5'"},
      {"_1", 0.0, "could not convert string to float: '_1'"},
      {"1__0", 0.0, "could not convert string to float: '1__0'"},
      {"0x10", 0.0, "could not convert string to float: '0x10'"},
      {"infinit", 0.0, "could not convert string to float: 'infinit'"},
      {"nan(1)", 0.0, "could not convert string to float: 'nan(1)'"},
      {"1.5f", 0.0, "could not convert string to float: '1.5f'"},
      {"\x1c"
       "1",
       0.0, "could not convert string to float: '\\x1c1'"},
      {"- 1", 0.0, "could not convert string to float: '- 1'"},
      {"++1", 0.0, "could not convert string to float: '++1'"},
      {"1,5", 0.0, "could not convert string to float: '1,5'"},
      {"i_nf", 0.0, "could not convert string to float: 'i_nf'"},
      {"in f", 0.0, "could not convert string to float: 'in f'"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      // The printed forms let NaN match NaN and keep -0.0 apart from 0.0.
      EXPECT_EQ(float_repr(parse_float(c.text)), float_repr(c.value)) << repr(c.text);
      continue;
    }
    try {
      parse_float(c.text);
      ADD_FAILURE() << "parse_float accepted " << repr(c.text);
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string_view(e.what()), c.error);
    }
  }
  EXPECT_TRUE(std::signbit(parse_float("-0")));
}

}  // namespace
}  // namespace halvet_mordane::utils::text
