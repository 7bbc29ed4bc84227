/*
 * Pins down how Component is built, directly or from a database-style row, and which inputs it
 * refuses with a ValueError. Error tests compare the exact message, so rewording one breaks them.
 * The remaining tests cover the fixed layer list, equality with hashing, and read-only accessors.
 */
#include "halvet_mordane/models/component.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "support/checks.h"

namespace halvet_mordane::models {
namespace {

// Fixes the exception type, so tests pass just a callable and compare the resulting text.
constexpr auto* error_of = &test_support::message_of<utils::ValueError>;

TEST(Layer, ListsTheEightLayersInOrder) {
  // The vector comparison checks size and order, so adding, removing or moving a layer fails here.
  const std::vector<std::string_view> expected{"presentation", "application", "domain", "infrastructure",
                                               "test",         "shared",      "api",    "service"};
  EXPECT_EQ(std::vector<std::string_view>(Layer::kValues.begin(), Layer::kValues.end()), expected);
}

TEST(Component, BuildsWithAbsentIdAndKeepsAnyLayer) {
  // "persistence" is not among the listed layers, yet it is stored unchanged: the constructor does
  // not check against Layer::kValues.
  const Component component(std::nullopt, "storage", "persistence", "src/storage/**");
  EXPECT_FALSE(component.id().has_value());
  EXPECT_EQ(component.name(), "storage");
  EXPECT_EQ(component.layer(), "persistence");
  EXPECT_EQ(component.path_pattern(), "src/storage/**");
  EXPECT_NO_THROW(Component(1, " ", "domain", " "));  // blanks are not empty
}

TEST(Component, EmptyNameOrPatternIsRefusedNameFirst) {
  EXPECT_EQ(error_of([] { Component(1, "", "api", "src/**"); }), "Component name cannot be empty");
  // With both fields empty, the name is reported, which fixes the order of the two checks.
  EXPECT_EQ(error_of([] { Component(1, "", "api", ""); }), "Component name cannot be empty");
  EXPECT_EQ(error_of([] { Component(1, "api", "api", ""); }), "Component path_pattern cannot be empty");
}

TEST(Component, FromRowMapsFourColumns) {
  const Component component =
      Component::from_row({std::int64_t{12}, std::string("web"), std::string("ui"), std::string("web/**")});
  EXPECT_EQ(component, Component(12, "web", "ui", "web/**"));
  // A monostate cell in the id column becomes an absent id.
  EXPECT_EQ(
      Component::from_row({std::monostate{}, std::string("w"), std::string("api"), std::string("w/**")}).id(),
      std::nullopt);
  EXPECT_EQ(error_of([] {
              Component::from_row({std::int64_t{1}, std::string(""), std::string("api"), std::string("p")});
            }),
            "Component name cannot be empty");
}

TEST(Component, FromRowRefusesOtherLengths) {
  // Covers an empty row and the lengths either side of four. The message must report the count,
  // whatever the default cells hold.
  for (std::size_t length : {0u, 3u, 5u}) {
    EXPECT_EQ(error_of([&] { Component::from_row(Row(length)); }),
              "Component.from_row requires exactly 4 elements, got " + std::to_string(length));
  }
}

TEST(Component, EqualityAndHashCoverEveryField) {
  const Component base(1, "n", "domain", "n/**");
  const Component same(1, "n", "domain", "n/**");
  // Each variant differs from base in one field; the id is varied twice, as absent and as another
  // number.
  const std::vector<Component> variants{Component(std::nullopt, "n", "domain", "n/**"),
                                        Component(2, "n", "domain", "n/**"),
                                        Component(1, "m", "domain", "n/**"), Component(1, "n", "api", "n/**"),
                                        Component(1, "n", "domain", "m/**")};
  test_support::expect_equality_and_hash_cover_every_field(base, same, variants);
}

TEST(Component, FieldsCannotBeChanged) {
  // Checked at compile time. Returning a plain std::string by value would also fail, because a
  // temporary string can still be assigned to.
  static_assert(!std::is_assignable_v<decltype(std::declval<const Component&>().name()), std::string>);
  static_assert(!std::is_assignable_v<decltype(std::declval<Component&>().layer()), std::string>);
  static_assert(!std::is_assignable_v<decltype(std::declval<Component&>().id()), std::int64_t>);
  const Component component(1, "n", "domain", "n/**");
  EXPECT_EQ(component.name(), "n");
}

}  // namespace
}  // namespace halvet_mordane::models
