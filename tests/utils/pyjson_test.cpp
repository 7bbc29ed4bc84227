/*
 * Checks pyjson against fixed texts: what dumps writes under different layouts, what dumped_size
 * counts for the same value, what loads accepts and how it words its errors, and how repr spells a
 * value. Most tests walk a table of inputs and expected results and attach the input or a name to
 * a failure. Errors are compared by whole message, so a changed word or position breaks them.
 * sample_document and indent serve both the layout test and the round trip through loads. The
 * tests share no changing state and can run in any order.
 */
#include "halvet_mordane/utils/pyjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/utils/errors.h"

namespace pyjson = halvet_mordane::utils::pyjson;
using halvet_mordane::utils::TypeError;
using halvet_mordane::utils::ValueError;
using Json = nlohmann::ordered_json;

namespace {

// Expected texts below are what Python 3.11's json.dumps / json.loads / repr produce.

Json sample_document() {
  // Json is the ordered variant, so the keys stay in the order a, b, c, d set here, and the
  // expected texts of the layout test depend on it.
  Json doc = Json::object();
  doc["a"] = Json::array({1, 2.5, nullptr, true, false, "x"});
  doc["b"] = Json::object();
  doc["c"] = Json::array();
  doc["d"] = Json::object();
  // This is an array holding one empty array. When indented, the outer one opens over several
  // lines while the inner one stays "[]" on its own line.
  doc["d"]["e"] = Json::array({Json::array()});
  return doc;
}

// Sets only the indent and leaves the rest at its defaults, so a caller can still change
// separators afterwards. An indent that was never set differs from 0: the first writes a single
// line, the second breaks lines without leading spaces.
pyjson::DumpOptions indent(int n) {
  pyjson::DumpOptions o;
  o.indent = n;
  return o;
}

TEST(PyJsonDumps, LayoutFollowsIndentAndSeparators) {
  struct Case {
    const char* name;
    pyjson::DumpOptions options;
    std::string expected;
  };
  pyjson::DumpOptions compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  // Separators set by hand are kept as they are when indenting. The ", " here leaves a space
  // before the line break, "1, \n", whereas indent(2) with untouched separators writes "1,\n". The
  // default item separator therefore depends on whether an indent is set.
  pyjson::DumpOptions odd = indent(1);
  odd.item_separator = ", ";
  odd.key_separator = " = ";
  const Case cases[] = {
      {"default", {}, R"({"a": [1, 2.5, null, true, false, "x"], "b": {}, "c": [], "d": {"e": [[]]}})"},
      {"indent 2", indent(2),
       "{\n  \"a\": [\n    1,\n    2.5,\n    null,\n    true,\n    false,\n    \"x\"\n  ],\n  \"b\": {},\n  "
       "\"c\": [],\n"
       "  \"d\": {\n    \"e\": [\n      []\n    ]\n  }\n}"},
      {"indent 0", indent(0),
       "{\n\"a\": [\n1,\n2.5,\nnull,\ntrue,\nfalse,\n\"x\"\n],\n\"b\": {},\n\"c\": [],\n\"d\": {\n\"e\": "
       "[\n[]\n]\n}\n}"},
      {"compact", compact, R"({"a":[1,2.5,null,true,false,"x"],"b":{},"c":[],"d":{"e":[[]]}})"},
      {"indent with separators", odd,
       "{\n \"a\" = [\n  1, \n  2.5, \n  null, \n  true, \n  false, \n  \"x\"\n ], \n \"b\" = {}, \n \"c\" = "
       "[], \n"
       " \"d\" = {\n  \"e\" = [\n   []\n  ]\n }\n}"},
  };
  const Json doc = sample_document();
  for (const Case& c : cases) {
    EXPECT_EQ(pyjson::dumps(doc, c.options), c.expected) << c.name;
  }
  // A negative indent is Python's ' ' * -1: newlines without indentation.
  EXPECT_EQ(pyjson::dumps(Json::array({1, Json::array({2})}), indent(-1)), "[\n1,\n[\n2\n]\n]");
  // Line breaks belong between the brackets of a container that has elements. A scalar or an empty
  // container comes out the same at any of these indents.
  EXPECT_EQ(pyjson::dumps(Json("x"), indent(2)), "\"x\"");
  EXPECT_EQ(pyjson::dumps(Json::array(), indent(4)), "[]");
  EXPECT_EQ(pyjson::dumps(Json::object(), indent(4)), "{}");
}

TEST(PyJsonDumps, SortKeysUsesCodePointOrder) {
  Json keys = Json::object();
  keys["b"] = 1;
  keys["a"] = 2;
  keys["\u00e9"] = 3;
  keys["B"] = 4;
  keys["aa"] = 5;
  // Together with U+FFFF this key tells the orders apart. By code point U+FFFF comes first, but by
  // UTF-16 units the leading surrogate 0xD83D would sort below 0xFFFF and swap the two.
  keys["\U0001F600"] = 6;
  keys["\uffff"] = 7;
  pyjson::DumpOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(pyjson::dumps(keys, sorted),
            R"({"B": 4, "a": 2, "aa": 5, "b": 1, "\u00e9": 3, "\uffff": 7, "\ud83d\ude00": 6})");
  // The order must not change with the escaping: the keys are compared as text, not in the form
  // they are written in.
  sorted.ensure_ascii = false;
  EXPECT_EQ(pyjson::dumps(keys, sorted),
            "{\"B\": 4, \"a\": 2, \"aa\": 5, \"b\": 1, \"\u00e9\": 3, \"\uffff\": 7, \"\U0001F600\": 6}");
  // Without sort_keys the insertion order stays.
  EXPECT_EQ(pyjson::dumps(keys).substr(0, 16), R"({"b": 1, "a": 2,)");
}

// Runs each input twice, with default options and with ensure_ascii off. Control characters below
// 0x20, quotes and backslashes are escaped in both runs. U+007F, U+2028 and letters beyond ASCII
// are escaped only in the first, and "/" in neither.
TEST(PyJsonDumps, StringEscapes) {
  struct Case {
    std::string input;
    std::string ascii;
    std::string raw;
  };
  // The input with a zero byte is built with an explicit length of 3, since a string made from the
  // bare literal would end before that byte.
  const Case cases[] = {
      {"\u00e9", R"("\u00e9")", "\"\u00e9\""},
      {"\U0001F600", R"("\ud83d\ude00")", "\"\U0001F600\""},
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"\x01\x1f", R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"\"\\\n\r\t\b\f/", R"("\"\\\n\r\t\b\f/")", R"("\"\\\n\r\t\b\f/")"},
      {"\u2028", R"("\u2028")", "\"\u2028\""},
      {"plain", R"("plain")", R"("plain")"},
      {"", R"("")", R"("")"},
      {"\u00e9\U0001F600x", R"("\u00e9\ud83d\ude00x")", "\"\u00e9\U0001F600x\""},
      {std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")"},
  };
  pyjson::DumpOptions raw;
  raw.ensure_ascii = false;
  for (const Case& c : cases) {
    EXPECT_EQ(pyjson::dumps(Json(c.input)), c.ascii) << c.ascii;
    EXPECT_EQ(pyjson::dumps(Json(c.input), raw), c.raw) << c.ascii;
  }
}

TEST(PyJsonDumps, InvalidUtf8BecomesReplacementCharacters) {
  // Python: b"a\xffb\xe4\xb8c\xed\xa0\x80".decode("utf-8", "replace"), then dumped.
  const std::string bad =
      "a\xff"
      "b\xe4\xb8"
      "c\xed\xa0\x80";
  // The bytes give 1 + 1 + 3 replacements. 0xff stands alone; 0xe4 0xb8 is one sequence cut short
  // by "c" and becomes a single character; after 0xed the byte 0xa0 is not allowed, so the last
  // three bytes are replaced one by one.
  EXPECT_EQ(pyjson::dumps(Json(bad)), R"("a\ufffdb\ufffdc\ufffd\ufffd\ufffd")");
  pyjson::DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(pyjson::dumps(Json(bad), raw), "\"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD\"");
  // Keys take the same path as values: a lead byte with nothing after it becomes one U+FFFD.
  Json keyed = Json::object();
  keyed["k\xc3"] = 1;
  EXPECT_EQ(pyjson::dumps(keyed), R"({"k\ufffd": 1})");
}

TEST(PyJsonDumps, NumbersUsePythonSpelling) {
  const double inf = std::numeric_limits<double>::infinity();
  // The values sit on both sides of the switch to exponent form: 0.0001 is written out but 1e-05
  // is not, and 1e16 already has an exponent. A whole float keeps its ".0", so it reads back as a
  // float, and an exponent has a sign and at least two digits.
  const Json floats = Json::array({1.0, 1e-05, 1e16, 0.1, -0.0, 1.5e300, 123456789.123, 5e-324,
                                   std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e22, 0.0001});
  EXPECT_EQ(
      pyjson::dumps(floats),
      "[1.0, 1e-05, 1e+16, 0.1, -0.0, 1.5e+300, 123456789.123, 5e-324, NaN, Infinity, -Infinity, 1e+22, "
      "0.0001]");
  // The lowest signed and the highest unsigned 64-bit values are the two ends of the integer
  // range, and they must come out digit for digit, not through a double.
  const Json ints = Json::array(
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0, -1});
  EXPECT_EQ(pyjson::dumps(ints), "[-9223372036854775808, 18446744073709551615, 0, -1]");
}

TEST(PyJsonDumps, RefusedValues) {
  pyjson::DumpOptions strict;
  strict.allow_nan = false;
  for (const double x : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    try {
      pyjson::dumps(Json::array({1, x}), strict);
      // Reached only when dumps returned normally. It records the failure without throwing, so the
      // loop goes on to the next value.
      ADD_FAILURE() << "no error for " << x;
    } catch (const ValueError& e) {
      // Both sides are C strings, so EXPECT_STREQ is needed to compare the characters; EXPECT_EQ
      // would compare the pointers.
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
  // Strictness concerns only NaN and the infinities; a finite float passes unchanged.
  EXPECT_EQ(pyjson::dumps(Json(2.5), strict), "2.5");
  EXPECT_THROW(pyjson::dumps(Json::binary({1, 2})), TypeError);
}

// The counted size is that of the text, byte for byte and line end for line end, whatever the value
// and the layout: answers are measured by it against their budget before they are written.
TEST(PyJsonDumps, TheCountedSizeIsThatOfTheText) {
  const std::vector<Json> values = {
      nullptr,
      true,
      -12345678901234,
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      1e-05,
      "plain",
      "quote \" backslash \\ tab \t line\nbreak \x01 del \x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      std::string("bad \xff utf-8 \xc3"),
      Json::array(),
      Json::object(),
      Json::parse(R"({"b": [1, {"c": "d\n", "a": []}, [[]]], "a": {"x": null, "y": [true, false]}})"),
  };
  // The first layout keeps the defaults. The others vary indent, key order, escaping and
  // separators, because each of them can change the byte count or the way the count is reached.
  std::vector<pyjson::DumpOptions> layouts(6);
  layouts[1].indent = 2;
  layouts[2].indent = 0;
  layouts[3].indent = 4;
  layouts[3].sort_keys = true;
  layouts[3].ensure_ascii = false;
  // These separators contain line breaks themselves, so line_ends has to count them as well as the
  // breaks that come from an indent.
  layouts[4].item_separator = ",\n";
  layouts[4].key_separator = ":\n ";
  layouts[5].ensure_ascii = false;
  for (std::size_t layout = 0; layout < layouts.size(); ++layout) {
    for (const Json& value : values) {
      const std::string text = pyjson::dumps(value, layouts[layout]);
      const pyjson::DumpedSize size = pyjson::dumped_size(value, layouts[layout]);
      EXPECT_EQ(size.bytes, text.size()) << layout << " " << text;
      // Only real line breaks count. One inside a string value is written as a backslash and an
      // "n", adding two bytes but no line end.
      EXPECT_EQ(size.line_ends, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')))
          << layout << " " << text;
    }
  }
  pyjson::DumpOptions strict;
  strict.allow_nan = false;
  // Counting refuses the same value as writing does, so a size is never given for a text that
  // dumps would not produce.
  EXPECT_THROW(pyjson::dumped_size(Json(std::numeric_limits<double>::quiet_NaN()), strict), ValueError);
}

TEST(PyJsonLoads, ValuesAndRoundTrip) {
  const Json v =
      pyjson::loads(R"(  {"a" : [1, 2.5e3, "x"], "b": -0, "c": -0.0, "d": 1E5, "e": "\/\u00e9"}  )");
  EXPECT_EQ(pyjson::dumps(v), R"({"a": [1, 2500.0, "x"], "b": 0, "c": -0.0, "d": 100000.0, "e": "/\u00e9"})");
  // The spelling decides the type: digits alone give an integer, while a fraction or an exponent
  // gives a float. So 2.5e3 comes back as 2500.0 and 1E5 as 100000.0, and -0 is the integer 0
  // while -0.0 keeps its sign.
  EXPECT_TRUE(v["a"][0].is_number_integer());
  EXPECT_TRUE(v["a"][1].is_number_float());
  // The sign bit is read because -0.0 == 0.0 is true, and an equality check would pass without the
  // sign.
  EXPECT_TRUE(std::signbit(v["c"].get<double>()));

  // Floats out of range are accepted, unlike integers: 1e400 becomes infinity and -1e-400 becomes
  // negative zero.
  const Json specials = pyjson::loads("[NaN, Infinity, -Infinity, 1e400, -1e-400]");
  EXPECT_TRUE(std::isnan(specials[0].get<double>()));
  EXPECT_EQ(specials[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(specials[2].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(specials[3].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(specials[4].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(specials[4].get<double>()));

  const Json ints = pyjson::loads("[-9223372036854775808, 18446744073709551615]");
  EXPECT_EQ(ints[0].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ints[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // Beyond 64 bits no value here is exact: refused rather than handed back as another number.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"100000000000000000000", "Integer out of range (beyond 64 bits): line 1 column 1 (char 0)"},
           {"[1, 18446744073709551616]", "Integer out of range (beyond 64 bits): line 1 column 5 (char 4)"},
           {"{\"id\": -9223372036854775809}",
            "Integer out of range (beyond 64 bits): line 1 column 8 (char 7)"}}) {
    // The three numbers lie outside the signed and unsigned 64-bit ranges; 18446744073709551616 is
    // one above the top and -9223372036854775809 one below the bottom. The position is that of the
    // number's first character, minus sign included: in the last text that is char 7, hence column
    // 8.
    try {
      pyjson::loads(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  EXPECT_DOUBLE_EQ(pyjson::loads("1e22").get<double>(), 1e22);  // a float stays a float

  // Surrogate pairs join; a lone surrogate has no UTF-8 form and becomes U+FFFD.
  EXPECT_EQ(pyjson::loads(R"("\ud83d\ude00")").get<std::string>(), "\U0001F600");
  EXPECT_EQ(pyjson::loads(R"("\ud800x")").get<std::string>(), "\uFFFDx");
  // The second escape is no low surrogate, so it must be decoded on its own and not swallowed with
  // the first: the result is U+FFFD followed by "A".
  EXPECT_EQ(pyjson::loads(R"("\ud800\u0041")").get<std::string>(), "\uFFFDA");

  // A repeated key keeps its first place and its last value, as a Python dict does.
  EXPECT_EQ(pyjson::dumps(pyjson::loads(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");

  const Json doc = sample_document();
  // Indented text is used so that loads also has to skip line breaks and leading spaces between
  // tokens.
  EXPECT_EQ(pyjson::loads(pyjson::dumps(doc, indent(2))), doc);
}

TEST(PyJsonLoads, ErrorsCarryPythonMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {" ", "Expecting value: line 1 column 2 (char 1)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{a:1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {R"("abc)", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {R"("a\x")", "Invalid \\escape: line 1 column 3 (char 2)"},
      {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {R"("\u12G4")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"[1]x", "Extra data: line 1 column 4 (char 3)"},
      {"\xef\xbb\xbf"
       "1",
       "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"-Inf", "Expecting value: line 1 column 1 (char 0)"},
      {R"({"a":1 "b":2})", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"[", "Expecting value: line 1 column 2 (char 1)"},
      {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"({"a":)", "Expecting value: line 1 column 6 (char 5)"},
      {"tru", "Expecting value: line 1 column 1 (char 0)"},
      {"\n\n  [1,\n  x]", "Expecting value: line 4 column 3 (char 10)"},
      {"\"\u00e9\" x", "Extra data: line 1 column 5 (char 4)"},
      {"[1,2", "Expecting ',' delimiter: line 1 column 5 (char 4)"},
      {R"({"a":1)", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"\"\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"true false", "Extra data: line 1 column 6 (char 5)"},
      {"1e+", "Extra data: line 1 column 2 (char 1)"},
      // Bytes that are not UTF-8: Python's decoder message for json.loads(bytes).
      {"\"\xff\"", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
      {"\"\xe4\xb8", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
      {"\"\xe0\x80\"", "'utf-8' codec can't decode byte 0xe0 in position 1: invalid continuation byte"},
      {"\"\xf0\x9f\x98\"", "'utf-8' codec can't decode bytes in position 1-3: invalid continuation byte"},
  };
  for (const Case& c : cases) {
    try {
      pyjson::loads(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      // The expected message is a std::string, so this compares contents and not pointers.
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(PyJsonLoads, DeepNestingIsRefusedNotFatal) {
  const std::string shallow = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(pyjson::loads(shallow).size(), 1U);
  // The brackets balance, so depth is the only reason to refuse. Recursion without a limit could
  // exhaust the stack and end the process, so the refusal has to come as an ordinary ValueError.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  try {
    pyjson::loads(deep);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "maximum recursion depth exceeded while decoding a JSON array from a unicode string");
  }
  // Nested objects must count toward a limit too. The text is complete JSON with 5000 levels, so a
  // syntax error can't be what raises the exception.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "{\"a\": ";
    s += "1";
    for (int i = 0; i < 5000; ++i) s += "}";
    return s;
  }();
  EXPECT_THROW(pyjson::loads(deep_objects), ValueError);
}

TEST(PyJsonRepr, PythonValueForms) {
  // Reading the value with loads brings in floats that JSON proper lacks: 1e400 arrives as
  // infinity, next to NaN and -Infinity.
  const Json v = pyjson::loads(
      R"({"k": [1, -2, 2.5, "it's", "q\"", null, true, false, {}, [], 1e400, NaN, -Infinity], "\u00e9": "\n\u0001"})");
  // Strings take single quotes unless they hold a single quote and no double one, so "it's" gets
  // double quotes and q" gets single ones. A printable letter such as é stays as it is, while
  // U+0001 becomes \x01.
  EXPECT_EQ(pyjson::repr(v),
            "{'k': [1, -2, 2.5, \"it's\", 'q\"', None, True, False, {}, [], inf, nan, -inf], '\u00e9': "
            "'\\n\\x01'}");
  EXPECT_EQ(pyjson::repr(Json::array({1e16, 0.1, -0.0})), "[1e+16, 0.1, -0.0]");
  EXPECT_EQ(pyjson::repr(Json("text")), "'text'");
  EXPECT_EQ(pyjson::repr(Json(5)), "5");
  EXPECT_EQ(pyjson::repr(Json(5.0)), "5.0");
  EXPECT_EQ(pyjson::repr(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  // Bytes follow the same quoting rule: the single quote inside switches to double quotes, and
  // 0xff is written as a hex escape.
  EXPECT_EQ(pyjson::repr(Json::binary({'x', '\'', 0xff})), "b\"x'\\xff\"");
}

}  // namespace
