/*
 * Checks the Symbol record through its two ways in, the constructor and from_row, then the values
 * derived from its fields. The row tests start from the well-formed row of row_of, change columns
 * by index and read the result back through the accessors. Refusals go through error_of, which
 * yields the text of a thrown ValueError, so the wording of those messages is fixed here too.
 */
#include "halvet_mordane/models/symbol.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "halvet_mordane/utils/errors.h"
#include "support/checks.h"

namespace halvet_mordane::models {
namespace {

Symbol make(std::int64_t start_line, std::int64_t end_line) {
  return Symbol(std::nullopt, 1, "run", "function", "pkg.run", start_line, end_line);
}

constexpr auto* error_of = &test_support::message_of<utils::ValueError>;

// The ten leading columns are id, file_id, name, kind, fqn, start_line, end_line, signature,
// is_export and docstring, in that order. Tests overwrite them by index, so a column moved here
// changes what row[5] or row[8] means below.
Row row_of(std::size_t length) {
  Row row{std::int64_t{5},      std::int64_t{2},   std::string("run"), std::string("method"),
          std::string("A.run"), std::int64_t{3},   std::int64_t{9},    std::string("def run(self)"),
          std::int64_t{1},      std::string("Doc")};
  // Index 10 is the digest. A length of 11 adds it and nothing more, 10 skips it, and a greater
  // length is filled up with nulls.
  if (length >= 11) row.emplace_back(std::string("if; return"));
  while (row.size() < length) row.emplace_back(std::monostate{});
  row.resize(length);
  return row;
}

TEST(SymbolKind, ListsTheElevenKindsInOrder) {
  const std::vector<std::string_view> expected{"class",    "function",  "method", "variable",
                                               "constant", "interface", "module", "enum",
                                               "type",     "file",      "import"};
  EXPECT_EQ(std::vector<std::string_view>(SymbolKind::kValues.begin(), SymbolKind::kValues.end()), expected);
}

TEST(Symbol, ConstructionKeepsEveryFieldAndDefaultsTheOptionalOnes) {
  const Symbol plain(std::nullopt, 4, "x", "no-such-kind", "", 1, 1);
  EXPECT_FALSE(plain.id().has_value());
  EXPECT_EQ(plain.kind(), "no-such-kind");  // kinds are never checked
  EXPECT_EQ(plain.fqn(), "");
  EXPECT_FALSE(plain.signature().has_value());
  EXPECT_FALSE(plain.is_export());
  EXPECT_FALSE(plain.docstring().has_value());
  EXPECT_FALSE(plain.body_digest().has_value());

  const Symbol full(7, 4, "Run", "class", "m.Run", 2, 30, "class Run:", true, "Doc.", "for; return");
  EXPECT_EQ(full.id(), 7);
  EXPECT_EQ(full.file_id(), 4);
  EXPECT_EQ(full.start_line(), 2);
  EXPECT_EQ(full.end_line(), 30);
  EXPECT_EQ(full.signature(), "class Run:");
  EXPECT_TRUE(full.is_export());
  EXPECT_EQ(full.docstring(), "Doc.");
  EXPECT_EQ(full.body_digest(), "for; return");
}

TEST(Symbol, LineChecksRunInOrderWithExactMessages) {
  EXPECT_NO_THROW(make(1, 1));
  EXPECT_NO_THROW(make(5, 5));
  // 0 <= 5 passes the order check, so the minimum check is the one that speaks; the same goes for
  // -3 with -3.
  EXPECT_EQ(error_of([] { make(0, 5); }), "start_line must be >= 1, got 0");
  EXPECT_EQ(error_of([] { make(-3, -3); }), "start_line must be >= 1, got -3");
  EXPECT_EQ(error_of([] { make(7, 3); }), "start_line (7) must be <= end_line (3)");
  // Order comes before the minimum.
  EXPECT_EQ(error_of([] { make(0, -1); }), "start_line (0) must be <= end_line (-1)");
}

TEST(Symbol, FromRowRefusesOtherLengthsNamingTheCount) {
  // Empty, and just outside the accepted pair on both sides. The elements keep their default
  // values, yet the count message comes out, so the length is checked before the columns are read.
  for (std::size_t length : {0u, 9u, 12u}) {
    EXPECT_EQ(error_of([&] { Symbol::from_row(Row(length)); }),
              "Symbol.from_row requires 10 or 11 elements, got " + std::to_string(length));
  }
}

TEST(Symbol, FromRowMapsColumnsByPosition) {
  const Symbol ten = Symbol::from_row(row_of(10));
  EXPECT_EQ(ten, Symbol(5, 2, "run", "method", "A.run", 3, 9, "def run(self)", true, "Doc"));
  EXPECT_FALSE(ten.body_digest().has_value());

  const Symbol eleven = Symbol::from_row(row_of(11));
  EXPECT_EQ(eleven.body_digest(), "if; return");
  EXPECT_EQ(eleven.id(), 5);
}

TEST(Symbol, FromRowTakesIsExportByItsTruthAndNullsAsAbsent) {
  struct Case {
    RowValue value;
    bool expected;
  };
  // Zero and null give false while -2 gives true: the column is tested for being non-zero, not
  // compared with 1.
  for (const auto& [value, expected] : std::vector<Case>{{std::int64_t{1}, true},
                                                         {std::int64_t{0}, false},
                                                         {std::int64_t{-2}, true},
                                                         {std::monostate{}, false}}) {
    Row row = row_of(10);
    row[8] = value;
    EXPECT_EQ(Symbol::from_row(row).is_export(), expected);
  }
  Row row = row_of(11);
  row[0] = std::monostate{};
  row[7] = std::monostate{};
  row[9] = std::monostate{};
  row[10] = std::monostate{};
  // Text is taken as it stands, with the blanks at both ends kept.
  row[2] = std::string("  spaced  ");
  const Symbol symbol = Symbol::from_row(row);
  EXPECT_FALSE(symbol.id().has_value());
  EXPECT_FALSE(symbol.signature().has_value());
  EXPECT_FALSE(symbol.docstring().has_value());
  EXPECT_FALSE(symbol.body_digest().has_value());
  EXPECT_EQ(symbol.name(), "  spaced  ");
}

TEST(Symbol, FromRowRunsTheConstructorChecks) {
  Row row = row_of(10);
  // Index 5 is start_line. end_line stays 9, so the order check passes and the minimum check
  // refuses the 0.
  row[5] = std::int64_t{0};
  EXPECT_EQ(error_of([&] { Symbol::from_row(row); }), "start_line must be >= 1, got 0");
}

// The text measured is the fqn, a blank, the kind and, if there is one, a blank and the signature.
// Its length is divided by 4, rounded down, with 1 as the floor. The name argument takes no part:
// "fun function" would be 12 characters and 3 tokens, not the 5 expected below.
TEST(Symbol, TokenCountCountsCodePointsOfNameKindAndSignature) {
  // "T type" is 6 characters: 6 / 4 = 1.
  EXPECT_EQ(Symbol(std::nullopt, 1, "T", "type", "T", 1, 1).token_count(), 1);
  // An 11-character fqn with "function": 20 characters.
  const std::string fqn = "pkg.mod.fun";
  EXPECT_EQ(Symbol(std::nullopt, 1, "fun", "function", fqn, 1, 1).token_count(), 5);
  // Adding a 21-character signature makes 42 characters.
  EXPECT_EQ(Symbol(std::nullopt, 1, "fun", "function", fqn, 1, 1, "def fun(a, b, c, de):").token_count(), 10);
  // An empty signature adds nothing, not even the blank; docstring and digest never count.
  EXPECT_EQ(Symbol(std::nullopt, 1, "fun", "function", fqn, 1, 1, "", false, std::string(400, 'd'),
                   std::string(400, 'b'))
                .token_count(),
            5);
  // Never below 1.
  EXPECT_EQ(Symbol(std::nullopt, 1, "", "", "", 1, 1).token_count(), 1);
}

// Counting bytes would give other results: 17 + 9 = 26 bytes make 6 tokens instead of 5, and 24 +
// 5 = 29 bytes make 7 instead of 3.
TEST(Symbol, TokenCountCountsEachNonAsciiLetterOnce) {
  // "größenänderung" is 14 letters (17 bytes); with " function" 23 characters: 5 tokens.
  EXPECT_EQ(Symbol(std::nullopt, 1, "x", "function", "größenänderung", 1, 1).token_count(), 5);
  // 8 CJK characters (24 bytes) plus " type": 13 characters, 3 tokens.
  EXPECT_EQ(Symbol(std::nullopt, 1, "x", "type", "漢字漢字漢字漢字", 1, 1).token_count(), 3);
}

TEST(Symbol, DocstringTruncatedOnlyForThreeFullStops) {
  auto with_doc = [](std::optional<std::string> doc) {
    return Symbol(std::nullopt, 1, "f", "function", "f", 1, 1, std::nullopt, false, std::move(doc));
  };
  EXPECT_FALSE(with_doc(std::nullopt).docstring_truncated());
  EXPECT_FALSE(with_doc("").docstring_truncated());
  EXPECT_FALSE(with_doc("Complete.").docstring_truncated());
  // The ellipsis character U+2026 is a single code point and does not count as three full stops.
  EXPECT_FALSE(with_doc("Cut\u2026").docstring_truncated());
  EXPECT_TRUE(with_doc("Cut here...").docstring_truncated());
  EXPECT_TRUE(with_doc("...").docstring_truncated());
}

TEST(Symbol, EqualityAndHashCoverEveryField) {
  const Symbol base(1, 2, "n", "function", "m.n", 3, 4, "sig", true, "doc", "dig");
  const Symbol same(1, 2, "n", "function", "m.n", 3, 4, "sig", true, "doc", "dig");
  // Each variant differs from base in one field alone, so a field left out of the comparison
  // leaves one entry equal to base. The id has two variants, absent and another number. A new
  // field needs its own entry here.
  const std::vector<Symbol> variants{
      Symbol(std::nullopt, 2, "n", "function", "m.n", 3, 4, "sig", true, "doc", "dig"),
      Symbol(9, 2, "n", "function", "m.n", 3, 4, "sig", true, "doc", "dig"),
      Symbol(1, 9, "n", "function", "m.n", 3, 4, "sig", true, "doc", "dig"),
      Symbol(1, 2, "o", "function", "m.n", 3, 4, "sig", true, "doc", "dig"),
      Symbol(1, 2, "n", "method", "m.n", 3, 4, "sig", true, "doc", "dig"),
      Symbol(1, 2, "n", "function", "m.o", 3, 4, "sig", true, "doc", "dig"),
      Symbol(1, 2, "n", "function", "m.n", 2, 4, "sig", true, "doc", "dig"),
      Symbol(1, 2, "n", "function", "m.n", 3, 5, "sig", true, "doc", "dig"),
      Symbol(1, 2, "n", "function", "m.n", 3, 4, std::nullopt, true, "doc", "dig"),
      Symbol(1, 2, "n", "function", "m.n", 3, 4, "sig", false, "doc", "dig"),
      Symbol(1, 2, "n", "function", "m.n", 3, 4, "sig", true, std::nullopt, "dig"),
      Symbol(1, 2, "n", "function", "m.n", 3, 4, "sig", true, "doc", std::nullopt),
  };
  test_support::expect_equality_and_hash_cover_every_field(base, same, variants);
}

TEST(Symbol, FieldsCannotBeChanged) {
  // Accessors hand out read-only views; there is no setter.
  static_assert(!std::is_assignable_v<decltype(std::declval<const Symbol&>().name()), std::string>);
  static_assert(!std::is_assignable_v<decltype(std::declval<const Symbol&>().docstring()), std::string>);
  // An integer returned by value cannot be assigned to anyway, so the check is that no reference
  // to the stored field gets out, even from a non-const Symbol.
  static_assert(!std::is_lvalue_reference_v<decltype(std::declval<Symbol&>().start_line())>);
  // Assigning to a temporary std::optional compiles unless it is const, so this also requires id()
  // to return something const.
  static_assert(!std::is_assignable_v<decltype(std::declval<Symbol&>().id()), std::int64_t>);
  // A copy is a separate value: replacing it leaves the original record as it was built.
  const Symbol original = make(1, 2);
  Symbol copy = original;
  copy = make(3, 4);
  EXPECT_EQ(original.start_line(), 1);
  EXPECT_EQ(copy.start_line(), 3);
}

}  // namespace
}  // namespace halvet_mordane::models
