// Reading configuration YAML by YAML 1.1 rules and writing it back exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "halvet_mordane/config/internal.h"

namespace halvet_mordane::config::detail {
namespace {

// Puts the scalar behind a key in a small block mapping, so each case goes through the whole
// document parser. The newline is added here, so callers pass the scalar text without one.
json value_of(const std::string& scalar_text) {
  return parse_yaml("v: " + scalar_text + "\n")["v"];
}

TEST(YamlRead, PlainScalarsResolveByYaml11Rules) {
  // Three letter cases count for a keyword (`yes`, `Yes`, `YES` style), so `yEs` stays text. A
  // leading 0 means octal: `017` is 1*8+7 = 15, while `08` has no octal reading and stays text.
  // Colons are base 60: `1:30` is 1*60+30 = 90. An exponent needs both a dot and a sign, so
  // `-2.5e+3` is a number but `1e3` and `1.0e5` are text.
  const std::pair<const char*, json> cases[] = {
      {"yes", true},
      {"Yes", true},
      {"ON", true},
      {"true", true},
      {"no", false},
      {"Off", false},
      {"FALSE", false},
      {"yEs", "yEs"},
      {"y", "y"},
      {"~", nullptr},
      {"null", nullptr},
      {"NULL", nullptr},
      {"42", 42},
      {"-17", -17},
      {"+5", 5},
      {"1_000", 1000},
      {"0x1F", 31},
      {"0b101", 5},
      {"017", 15},
      {"0o17", "0o17"},  // YAML 1.2 octal: text under 1.1
      {"0", 0},
      {"1:30", 90},
      {"08", "08"},
      {"0x", "0x"},
      {"1.5", 1.5},
      {"1.", 1.0},
      {"-2.5e+3", -2500.0},
      {".5", 0.5},
      {"1_0.5", 10.5},
      {"1:30.5", 90.5},
      {"1e3", "1e3"},
      {"1.0e5", "1.0e5"},
      {"300.0", 300.0},
      {"on-demand", "on-demand"},
      {"claude-opus-4.8", "claude-opus-4.8"},
      {"https://x.io/v1", "https://x.io/v1"},
      {"2024-01-02", "2024-01-02"},
      {"99999999999999999999999", "99999999999999999999999"},
  };
  for (const auto& [text, expected] : cases) {
    const json got = value_of(text);
    EXPECT_EQ(got, expected) << text;
    // JSON equality converts between number kinds, so 300 equals 300.0. Without the type check,
    // `300.0` read as an integer would pass.
    EXPECT_EQ(got.type(), expected.type()) << text;
  }
  EXPECT_TRUE(std::isinf(value_of(".inf").get<double>()));
  EXPECT_LT(value_of("-.Inf").get<double>(), 0);
  // NaN is unequal to itself, so it could not stand in the table above, which compares with ==.
  EXPECT_TRUE(std::isnan(value_of(".NaN").get<double>()));
  // This is 2^64-1, the largest unsigned 64-bit value. It does not fit a signed integer, and the
  // 23-digit case in the table, which fits neither, stays text.
  EXPECT_TRUE(value_of("18446744073709551615").is_number_unsigned());
}

TEST(YamlRead, QuotedAndTaggedScalars) {
  EXPECT_EQ(value_of("'yes'"), "yes");
  EXPECT_EQ(value_of("\"5\""), "5");
  EXPECT_EQ(value_of("''"), "");
  EXPECT_EQ(value_of("!!str 5"), "5");
  // An explicit tag wins over the quotes: the quoted text is resolved as the tagged type, and text
  // that does not fit the type, such as `five`, is an error and not a string.
  EXPECT_EQ(value_of("!!int \"5\""), 5);
  EXPECT_TRUE(value_of("!!float 5").is_number_float());
  EXPECT_EQ(value_of("!!bool \"on\""), true);
  EXPECT_THROW(value_of("!!int five"), YamlError);
  EXPECT_THROW(value_of("!custom x"), YamlError);
  // A literal block is text whatever it contains, and it keeps its final newline.
  EXPECT_EQ(parse_yaml("v: |\n  yes\n")["v"], "yes\n");
}

TEST(YamlRead, DocumentsAndStructure) {
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n").is_null());
  EXPECT_EQ(parse_yaml("[1, a]"), json::array({1, "a"}));
  const json doc = parse_yaml("a:\n  x: 1\nb:\nc: []\nd: {}\na2:\n  - p\n  - q\n");
  // Comparing the dumped text pins the key order too: `a2` stays last, as in the source, and is
  // not sorted up behind `a`.
  EXPECT_EQ(doc.dump(), R"({"a":{"x":1},"b":null,"c":[],"d":{},"a2":["p","q"]})");
  // A repeated key keeps its first position and its last value.
  EXPECT_EQ(parse_yaml("x: 1\ny: 2\nx: 3\n").dump(), R"({"x":3,"y":2})");
  // The mapping's own `q: 3` wins over the merged `q: 2`, although the merge line stands first;
  // `p` comes in from the anchor.
  EXPECT_EQ(parse_yaml("base: &b {p: 1, q: 2}\nuse:\n  <<: *b\n  q: 3\n")["use"], json({{"q", 3}, {"p", 1}}));
}

TEST(YamlRead, BadDocumentsFailWithTheirOwnError) {
  EXPECT_THROW(parse_yaml("a: b: c"), YamlError);
  EXPECT_THROW(parse_yaml("a: [1, 2\n"), YamlError);
  EXPECT_THROW(parse_yaml("--- 1\n--- 2\n"), YamlError);
  // A JSON object has string keys, so a sequence used as a key cannot be represented and is
  // refused.
  EXPECT_THROW(parse_yaml("? [1, 2]\n: x\n"), YamlError);
}

// What the reference reader refuses or reads otherwise than yaml-cpp does on its own.
TEST(YamlRead, UnterminatedQuotesAndByteEscapes) {
  // In the last text the doubled quote is an escaped quote, not a closing one, so that scalar is
  // still open at the end of the input.
  for (const char* text :
       {"url: 'https://x\nother: 1\n", "url: \"https://x\nother: 1\n", "'key: 1\n", "a: 'it''s\n"}) {
    EXPECT_THROW(parse_yaml(text), YamlError) << text;
  }
  EXPECT_EQ(parse_yaml("a: 'it''s'\nb: \"q\\\"\"\n"), (json{{"a", "it's"}, {"b", "q\""}}));
  // A quoted scalar may span lines, the break folding into one space, so a quote left open at the
  // end of a line is not an error in itself.
  EXPECT_EQ(parse_yaml("a: 'two\n  lines'\nb: 1\n"), (json{{"a", "two lines"}, {"b", 1}}));
  // `\N` is U+0085 and `\_` is U+00A0. Each must come out as its two-byte UTF-8 form, not as a
  // lone byte; the next check asks the same of a key.
  EXPECT_EQ(parse_yaml("a: \"\\N\\_x\"\n")["a"], "\xc2\x85\xc2\xa0x");
  EXPECT_EQ(parse_yaml("\"\\_k\": v\n"), (json{{"\xc2\xa0k", "v"}}));
  EXPECT_EQ(parse_yaml("v: |\n  'open\n")["v"], "'open\n");  // a block scalar is no quote
}

TEST(YamlRead, AliasExpansionIsBounded) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it ten times: a0 holds 10 scalars, a1 100, and a8 would hold
  // 10^9, all from a text of well under a kilobyte. The parser has to refuse this instead of
  // expanding it.
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev +
            ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev +
            "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), YamlError);
}

TEST(YamlWrite, BlockStyleInKeyOrder) {
  json doc = json::object();
  // `zeta` before `alpha` and `b` before `a` would both change places if the writer sorted keys.
  // The value 2.0 must keep its point, or it would read back as an integer.
  doc["zeta"] = {{"b", 1}, {"a", 2.0}};
  doc["alpha"] = {{"list", {"x", "y"}}, {"empty", json::array()}, {"none", json::object()}};
  EXPECT_EQ(dump_yaml(doc),
            "zeta:\n"
            "  b: 1\n"
            "  a: 2.0\n"
            "alpha:\n"
            "  list:\n"
            "    - x\n"
            "    - y\n"
            "  empty: []\n"
            "  none: {}\n");
}

TEST(YamlWrite, ScalarsReadBackAsTheyWere) {
  // Most of the strings would turn into another type, break the syntax or lose characters if
  // written without quotes; the numbers sit at the edges of their ranges or need an exponent.
  const json values = {"plain",
                       "on-demand",
                       "https://api.example.com/v1?x=1",
                       "typesafe/jev-1.13",
                       "yes",
                       "No",
                       "null",
                       "~",
                       "",
                       " lead",
                       "trail ",
                       "12",
                       "0x1F",
                       "1.5",
                       ".inf",
                       "1:30",
                       "a: b",
                       "a #b",
                       "#x",
                       "- x",
                       "-",
                       "---",
                       "[x]",
                       "{x}",
                       "x,y",
                       "'q'",
                       "\"dq\"",
                       "@at",
                       "%p",
                       "!t",
                       "&a",
                       "*a",
                       "line\nbreak",
                       "tab\there",
                       "back\\slash",
                       "ctl\x01",
                       "caf\xc3\xa9",
                       "\xe2\x80\xa8",
                       "<<",
                       "k:",
                       5,
                       -7,
                       0,
                       9223372036854775807LL,
                       18446744073709551615ULL,
                       300.0,
                       0.2,
                       1e-05,
                       1e16,
                       -1.5e-7,
                       30.0,
                       true,
                       false,
                       nullptr};
  json doc = json::object();
  // Each value gets a key of its own, so a failure message names the case by its index.
  for (std::size_t i = 0; i < values.size(); ++i) doc["k" + std::to_string(i)] = values[i];
  doc["odd key: #1"] = "v";
  doc["nested"] = json::array({json::array({"a", 1}), json({{"m", "n"}}), json::array(), json::object()});
  const json back = parse_yaml(dump_yaml(doc));
  ASSERT_EQ(back.size(), doc.size());
  for (const auto& [key, value] : doc.items()) {
    // `back` is const, and indexing a const object with a missing key is undefined, so the lookup
    // has to be confirmed before the lines below.
    ASSERT_TRUE(back.contains(key)) << key;
    EXPECT_EQ(back[key], value) << key << " " << dump_yaml({{key, value}});
    EXPECT_EQ(back[key].type(), value.type()) << key;
  }
  // Writing the parsed document again must give the same text, so repeated load and save cycles do
  // not change a file.
  EXPECT_EQ(dump_yaml(back), dump_yaml(doc));
}

TEST(YamlWrite, NumbersKeepTheirSpelling) {
  EXPECT_EQ(dump_yaml({{"a", 300.0}}), "a: 300.0\n");
  // The mantissa gets `.0` because the 1.1 rules read `1e-05` as text; a float written that way
  // would come back as a string.
  EXPECT_EQ(dump_yaml({{"a", 1e-05}}), "a: 1.0e-05\n");
  EXPECT_EQ(dump_yaml({{"a", 1.5e16}}), "a: 1.5e+16\n");
  EXPECT_EQ(dump_yaml({{"a", std::numeric_limits<double>::infinity()}}), "a: .inf\n");
  EXPECT_EQ(dump_yaml({{"a", 300}}), "a: 300\n");
  EXPECT_EQ(dump_yaml({{"a", "12"}}), "a: \"12\"\n");
  EXPECT_EQ(dump_yaml({{"a", "INFO"}}), "a: INFO\n");
}

TEST(YamlWrite, InvalidUtf8IsRefusedBeforeAnythingIsWritten) {
  // The byte 0xff occurs nowhere in valid UTF-8. The failure is a ValueError, not the YamlError
  // that parsing throws.
  EXPECT_THROW(dump_yaml({{"a", std::string("bad\xff")}}), utils::ValueError);
}

}  // namespace
}  // namespace halvet_mordane::config::detail
