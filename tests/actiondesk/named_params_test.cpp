// Typed reads of a request's named parameters: defaults for absent and null members, the accepted JSON
// forms of each type, and a refusal that names the parameter for every other form.

#include "halvet_mordane/actiondesk/named_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/utils/errors.h"
#include "support/checks.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::message_of;
using Texts = std::vector<std::string>;

// Runs a read that is expected to throw a ValueError and hands back its message, so that the tests
// below compare whole texts and not only the fact of a refusal.
std::string refusal(const std::function<void()>& read) {
  return message_of<utils::ValueError>(read);
}

TEST(NamedParams, AbsentAndNullMembersTakeTheDefault) {
  const Json params{{"text", nullptr}, {"number", nullptr}, {"flag", nullptr}, {"list", nullptr}};
  // Three ways of giving nothing must act alike: no members at all, members set to null, and a
  // null in place of the whole object. The last one is accepted here, while any other non-object
  // is refused in the final test.
  for (const Json& request : {Json::object(), params, Json(nullptr)}) {
    SCOPED_TRACE(request.dump());
    const NamedParams named(request);
    EXPECT_EQ(named.text("text", "fallback"), "fallback");
    EXPECT_EQ(named.optional_text("text"), std::nullopt);
    EXPECT_EQ(named.integer("number", 7), 7);
    EXPECT_EQ(named.real("number", 0.5), 0.5);
    // Both defaults are tried, since a flag that ignored its default and returned a fixed value
    // would pass one of the two lines.
    EXPECT_TRUE(named.flag("flag", true));
    EXPECT_FALSE(named.flag("flag", false));
    EXPECT_EQ(named.optional_flag("flag"), std::nullopt);
    EXPECT_EQ(named.optional_texts("list"), std::nullopt);
    // A null member counts as absent even for the untyped read, so a caller cannot hand null
    // through on purpose.
    EXPECT_EQ(named.passed_on("list", "kept"), "kept");
  }
}

TEST(NamedParams, ValuesOfTheirOwnTypeAreReadAsGiven) {
  const Json request{{"text", ""},
                     {"count", -3},
                     {"real_count", 12.0},
                     {"big", INT64_MAX},
                     {"ratio", 0.25},
                     {"whole_ratio", 1},
                     {"flag", false},
                     {"list", {"a", "b"}},
                     {"empty_list", Json::array()},
                     {"anything", {{"nested", true}}}};
  const NamedParams named(request);
  // An empty string is a given value and wins over the fallback; only absence and null bring the
  // default in.
  EXPECT_EQ(named.text("text", "fallback"), "");
  EXPECT_EQ(named.optional_text("text"), std::string());
  EXPECT_EQ(named.integer("count", 0), -3);
  // Some clients send every number as a real.
  EXPECT_EQ(named.integer("real_count", 0), 12);
  // The largest 64-bit integer has to come back exactly. Read through a double it would round up
  // to 2^63, which no longer fits.
  EXPECT_EQ(named.integer("big", 0), INT64_MAX);
  EXPECT_EQ(named.real("ratio", 0.0), 0.25);
  EXPECT_EQ(named.real("whole_ratio", 0.0), 1.0);
  // The default is the opposite of the stored value, so the false can only come from the request.
  EXPECT_FALSE(named.flag("flag", true));
  EXPECT_EQ(named.optional_flag("flag"), false);
  EXPECT_EQ(named.optional_texts("list"), (Texts{"a", "b"}));
  // An empty list gives an optional that holds no items, which differs from the nullopt of an
  // absent list.
  EXPECT_EQ(named.optional_texts("empty_list"), Texts{});
  EXPECT_EQ(named.passed_on("anything", nullptr), (Json{{"nested", true}}));
}

TEST(NamedParams, OtherFormsAreRefusedByName) {
  // Each member is wrong for at least one read below. 1e19 is a whole number, but it lies above
  // INT64_MAX (about 9.22e18), so the exception made for reals such as 12.0 must not reach it.
  const Json request{{"number_text", "3"},
                     {"fraction", 1.5},
                     {"huge", std::numeric_limits<std::uint64_t>::max()},
                     {"too_large_real", 1e19},
                     {"boolean", true},
                     {"integer", 1},
                     {"text", "yes"},
                     {"not_a_number", std::nan("")},
                     {"infinite", std::numeric_limits<double>::infinity()},
                     {"list", {"a", nullptr}},
                     {"object", Json::object()}};
  const NamedParams named(request);
  struct Case {
    std::function<void()> read;
    std::string message;
  };
  // The messages name the JSON form that was found: 1 is an integer, 1.5 a number. Nothing is
  // converted between forms, so "3" is no integer, true is not 1 and 1 is not true. Items are
  // counted from zero: in {"a", null} the null is item 1.
  const std::vector<Case> cases{
      {[&] { named.text("integer", ""); }, "Parameter 'integer' must be a string, got integer"},
      {[&] { named.optional_text("list"); }, "Parameter 'list' must be a string, got array"},
      {[&] { named.integer("number_text", 0); }, "Parameter 'number_text' must be an integer, got string"},
      {[&] { named.integer("fraction", 0); }, "Parameter 'fraction' must be an integer, got number"},
      {[&] { named.integer("boolean", 0); }, "Parameter 'boolean' must be an integer, got boolean"},
      {[&] { named.integer("huge", 0); }, "Parameter 'huge' is out of range, got 18446744073709551615"},
      {[&] { named.integer("too_large_real", 0); },
       "Parameter 'too_large_real' must be an integer, got number"},
      {[&] { named.real("text", 0.0); }, "Parameter 'text' must be a number, got string"},
      {[&] { named.real("boolean", 0.0); }, "Parameter 'boolean' must be a number, got boolean"},
      {[&] { named.real("not_a_number", 0.0); }, "Parameter 'not_a_number' must be a finite number, got nan"},
      {[&] { named.real("infinite", 0.0); }, "Parameter 'infinite' must be a finite number, got inf"},
      {[&] { named.flag("integer", false); }, "Parameter 'integer' must be a boolean, got integer"},
      {[&] { named.optional_flag("text"); }, "Parameter 'text' must be a boolean, got string"},
      {[&] { named.optional_texts("text"); }, "Parameter 'text' must be an array, got string"},
      {[&] { named.optional_texts("list"); }, "Parameter 'list' must be an array of strings, item 1 is null"},
      {[&] { named.optional_texts("object"); }, "Parameter 'object' must be an array, got object"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.read), c.message);
}

TEST(NamedParams, ParametersThatAreNoObjectAreRefused) {
  const std::vector<std::pair<Json, std::string>> cases{
      {Json::array({"fqn"}), "Tool parameters must be an object, got array"},
      {Json("fqn"), "Tool parameters must be an object, got string"},
      {Json(3), "Tool parameters must be an object, got integer"},
  };
  for (const auto& [params, message] : cases) {
    // The constructor itself refuses, before any member is read.
    EXPECT_EQ(refusal([&] { NamedParams named(params); }), message);
  }
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
