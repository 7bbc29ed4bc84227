/*
 * Checks how typed values are read from database rows: the names of the storage classes, which
 * classes each reader accepts, and the error for a wrong one. The first tests call the helpers
 * directly. The last goes through from_row of three models to show that the same kind of error
 * reaches their callers.
 */
#include "halvet_mordane/models/row.h"

#include <gtest/gtest.h>

#include <string>

#include "halvet_mordane/models/component.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::models {
namespace {

TEST(RowValue, NamesStorageClassesAsSqliteDoes) {
  // A default-made value is null, which is why a Row built from a length alone is a row of nulls.
  EXPECT_EQ(row_value_type(RowValue{}), "null");
  EXPECT_EQ(row_value_type(RowValue{std::int64_t{1}}), "integer");
  EXPECT_EQ(row_value_type(RowValue{1.5}), "real");
  EXPECT_EQ(row_value_type(RowValue{std::string("x")}), "text");
}

TEST(Columns, TypedReadsAcceptTheirClassAndNullWhereOptional) {
  const Row row{std::monostate{}, std::int64_t{7}, 2.5, std::string("t")};
  // Entry i points at column i of the row, which holds null, integer, real and text in that order.
  const columns::Column at[] = {{"R", 0, "a"}, {"R", 1, "b"}, {"R", 2, "c"}, {"R", 3, "d"}};
  EXPECT_EQ(columns::optional_integer(row, at[0]), std::nullopt);
  EXPECT_EQ(columns::integer(row, at[1]), 7);
  EXPECT_EQ(columns::optional_real(row, at[1]), 7.0);  // an integral REAL may come back as INTEGER
  EXPECT_EQ(columns::optional_real(row, at[2]), 2.5);
  EXPECT_EQ(columns::text(row, at[3]), "t");
  EXPECT_EQ(columns::optional_text(row, at[0]), std::nullopt);
  // Unlike the typed readers, truth takes all four classes: null, 0.0 and empty text are false,
  // other numbers and texts here are true.
  EXPECT_FALSE(columns::truth(row, 0));
  EXPECT_TRUE(columns::truth(row, 1));
  EXPECT_TRUE(columns::truth(row, 2));
  EXPECT_TRUE(columns::truth(row, 3));
  EXPECT_FALSE(columns::truth(Row{0.0, std::string()}, 0));
  EXPECT_FALSE(columns::truth(Row{0.0, std::string()}, 1));
}

TEST(Columns, AWrongStorageClassIsATypeErrorNamingTheColumn) {
  try {
    Component::from_row({std::int64_t{1}, std::int64_t{5}, std::string("api"), std::string("p/**")});
    FAIL() << "no error";
  } catch (const utils::TypeError& error) {
    // Columns count from 0, so the second value of the row is column 1.
    EXPECT_STREQ(error.what(), "Component.from_row column 1 (name) must be text, got integer");
  }
  EXPECT_THROW(Edge::from_row({std::int64_t{1}, std::monostate{}, std::int64_t{2}, std::string("calls")}),
               utils::TypeError);
  // Text is not converted: "1" is refused as an id.
  EXPECT_THROW(Edge::from_row({std::string("1"), std::int64_t{1}, std::int64_t{2}, std::string("calls")}),
               utils::TypeError);
  // The 2.0 in column 5 is refused although it is whole. The leniency runs one way: optional_real
  // takes an integer, but a real does not pass as an integer.
  Row symbol{
      std::int64_t{1}, std::int64_t{2},  std::string("n"), std::string("function"), std::string("n"), 2.0,
      std::int64_t{3}, std::monostate{}, std::int64_t{0},  std::monostate{}};
  EXPECT_THROW(Symbol::from_row(symbol), utils::TypeError);
  // Still an invalid-argument error for callers that catch that family.
  EXPECT_THROW(Symbol::from_row(symbol), std::invalid_argument);
}

}  // namespace
}  // namespace halvet_mordane::models
