/*
 * Pins the behaviour of an edge between two ids: which kind and resolution texts are listed, what
 * construction refuses, how a database row becomes an edge and what equality covers. Refusals go
 * through error_of, which runs a callable and gives back the ValueError text, so a test compares
 * whole messages. The row tests build their expected edges with the constructor, so they depend on
 * the constructor and on equality working. No test changes shared state, so they can run in any
 * order.
 */
#include "halvet_mordane/models/edge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "support/checks.h"

namespace halvet_mordane::models {
namespace {

// Used for direct construction and for rows, so both ways must refuse with the same text.
constexpr const char* kSelfReference = "source_id and target_id must be different (no self-references)";

constexpr auto* error_of = &test_support::message_of<utils::ValueError>;

TEST(EdgeKind, ListsNineKindsWithPluralAndSingularApart) {
  const std::vector<std::string_view> expected{"imports", "calls", "extends", "implements",    "uses",
                                               "import",  "call",  "type",    "type_reference"};
  // Copying both sides into vectors makes the comparison cover order as well as content.
  EXPECT_EQ(std::vector<std::string_view>(EdgeKind::kValues.begin(), EdgeKind::kValues.end()), expected);
  EXPECT_NE(EdgeKind::kCalls, EdgeKind::kCall);
}

TEST(EdgeResolution, ListsSixResolutionsAndThreeTrustedOnes) {
  const std::vector<std::string_view> expected{"local", "import", "unique", "ambiguous", "model", "legacy"};
  EXPECT_EQ(std::vector<std::string_view>(EdgeResolution::kValues.begin(), EdgeResolution::kValues.end()),
            expected);
  EXPECT_EQ(std::vector<std::string_view>(TRUSTED_RESOLUTIONS.begin(), TRUSTED_RESOLUTIONS.end()),
            (std::vector<std::string_view>{"local", "import", "unique"}));
}

TEST(EvidenceResolutionSql, NamesExactlyTheTrustedResolutions) {
  EXPECT_EQ(EVIDENCE_RESOLUTION_SQL, "resolution IN ('local', 'import', 'unique')");
  // The same comparison at compile time also requires the constant to stay usable in constant
  // expressions.
  static_assert(EVIDENCE_RESOLUTION_SQL == "resolution IN ('local', 'import', 'unique')");
  for (std::string_view untrusted : {"ambiguous", "model", "legacy"}) {
    // The quotes are part of the search, so only a complete SQL literal such as 'model' would
    // match, not a longer word that contains it.
    EXPECT_EQ(EVIDENCE_RESOLUTION_SQL.find("'" + std::string(untrusted) + "'"), std::string_view::npos);
  }
}

TEST(Edge, SelfReferencesAreRefused) {
  EXPECT_EQ(error_of([] { Edge(std::nullopt, 7, 7, "calls"); }), kSelfReference);
  const Edge forward(std::nullopt, 7, 8, "calls");
  const Edge backward(std::nullopt, 8, 7, "calls");
  // Direction is part of an edge's identity: 7 to 8 and 8 to 7 are both accepted and differ.
  EXPECT_NE(forward, backward);
}

TEST(Edge, DefaultsToLegacyWithoutConfidence) {
  const Edge edge(std::nullopt, 1, 2, "imports");
  EXPECT_FALSE(edge.id().has_value());
  EXPECT_EQ(edge.source_id(), 1);
  EXPECT_EQ(edge.target_id(), 2);
  EXPECT_EQ(edge.kind(), "imports");
  EXPECT_EQ(edge.resolution(), "legacy");
  EXPECT_FALSE(edge.confidence().has_value());
}

// The texts "inherits" and "guessed" are in neither list, and 1.7 and -0.5 lie outside 0 to 1, yet
// they come back as given. A caller that needs a listed kind has to check it beforehand.
TEST(Edge, TextsAndConfidenceAreKeptUnchecked) {
  const Edge odd(4, 1, 2, "inherits", "guessed", 1.7);
  EXPECT_EQ(odd.kind(), "inherits");
  EXPECT_EQ(odd.resolution(), "guessed");
  EXPECT_EQ(odd.confidence(), 1.7);
  EXPECT_EQ(Edge(4, 1, 2, "call", "local", -0.5).confidence(), -0.5);
}

TEST(Edge, FromRowTakesFourToSixColumns) {
  const Edge four =
      Edge::from_row({std::int64_t{10}, std::int64_t{1}, std::int64_t{2}, std::string("calls")});
  EXPECT_EQ(four, Edge(10, 1, 2, "calls", "legacy", std::nullopt));

  const Edge five = Edge::from_row(
      {std::int64_t{10}, std::int64_t{1}, std::int64_t{2}, std::string("calls"), std::string("import")});
  EXPECT_EQ(five, Edge(10, 1, 2, "calls", "import", std::nullopt));

  const Edge six = Edge::from_row(
      {std::int64_t{10}, std::int64_t{1}, std::int64_t{2}, std::string("call"), std::string("model"), 0.82});
  EXPECT_EQ(six, Edge(10, 1, 2, "call", "model", 0.82));

  // A monostate is a null column: in column 0 it gives an edge without id, in column 5 one without
  // confidence.
  const Edge odd = Edge::from_row({std::monostate{}, std::int64_t{1}, std::int64_t{2}, std::string("weird"),
                                   std::string("unknown"), std::monostate{}});
  EXPECT_EQ(odd, Edge(std::nullopt, 1, 2, "weird", "unknown"));
}

TEST(Edge, FromRowTreatsANullResolutionAsLegacy) {
  // A null in column 4 gets the same default as a row that ends before that column.
  const Edge edge = Edge::from_row(
      {std::int64_t{1}, std::int64_t{1}, std::int64_t{2}, std::string("uses"), std::monostate{}});
  EXPECT_EQ(edge.resolution(), "legacy");
}

TEST(Edge, FromRowRefusesOtherLengthsAndSelfReferences) {
  for (std::size_t length : {0u, 3u, 7u}) {
    // Row(length) holds nothing but nulls, so the length must be checked before the columns are
    // read; otherwise a null id would be reported first.
    EXPECT_EQ(error_of([&] { Edge::from_row(Row(length)); }),
              "Edge.from_row requires 4 to 6 elements, got " + std::to_string(length));
  }
  Row row{std::int64_t{1}, std::int64_t{5}, std::int64_t{5}, std::string("calls")};
  // The same row is tried with 4, 5 and 6 columns, as a resolution and then a confidence are
  // appended, so no accepted length skips the self-reference check.
  for (int extra = 0; extra < 3; ++extra) {
    EXPECT_EQ(error_of([&] { Edge::from_row(row); }), kSelfReference);
    row.emplace_back(extra == 0 ? RowValue(std::string("local")) : RowValue(0.5));
  }
}

TEST(Edge, EqualityAndHashCoverEveryField) {
  const Edge base(1, 2, 3, "calls", "model", 0.9);
  const Edge same(1, 2, 3, "calls", "model", 0.9);
  // Each variant differs from base in one field, and confidence is varied twice, as another number
  // and as absent. A field added to Edge needs a variant here, or equality could ignore it
  // unnoticed.
  const std::vector<Edge> variants{Edge(std::nullopt, 2, 3, "calls", "model", 0.9),
                                   Edge(1, 4, 3, "calls", "model", 0.9),
                                   Edge(1, 2, 4, "calls", "model", 0.9),
                                   Edge(1, 2, 3, "call", "model", 0.9),
                                   Edge(1, 2, 3, "calls", "local", 0.9),
                                   Edge(1, 2, 3, "calls", "model", 0.8),
                                   Edge(1, 2, 3, "calls", "model", std::nullopt)};
  test_support::expect_equality_and_hash_cover_every_field(base, same, variants);
}

}  // namespace
}  // namespace halvet_mordane::models
