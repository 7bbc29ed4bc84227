// Checks a tool request's arguments against the published parameters, so that a handler never
// meets a value of the wrong kind and an agent learns which argument it got wrong.

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::paramcatalog {
namespace {

using Json = nlohmann::ordered_json;

// Gives the messages about a parameter their common opening, so the problem text must read on from
// the name, as "is required" does. Being noreturn, it lets checked_integer end in a refusal
// without a return.
[[noreturn]] void refuse(const Param& param, const std::string& problem) {
  throw ParamError("Parameter " + utils::text::repr(param.name) + " " + problem);
}

// Only the kind of the value is named, not its content, so a very long text still gives a short
// message: "must be an integer, got string".
[[noreturn]] void refuse_kind(const Param& param, const std::string& expected, const Json& value) {
  refuse(param, "must be " + expected + ", got " + json_kind_of(value));
}

// 2^63 as a double: the first real that no int64 holds.
constexpr double kInt64Limit = 9223372036854775808.0;

// An integer parameter accepts a JSON integer within int64, or a real with an integral value (some
// clients send every number as a real); the latter comes back as that integer.
Json checked_integer(const Param& param, const Json& value) {
  // This test has to come first, because is_number_integer is also true for unsigned values.
  // Without it, 9223372036854775808 would pass and turn negative when read as int64.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      refuse(param, "is out of range, got " + utils::pyjson::repr(value));
    }
    return Json(value.get<std::int64_t>());
  }
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    const double real = value.get<double>();
    // The range is tested before the cast, since casting a real outside int64 is undefined. The
    // upper end is exclusive and the lower inclusive, as -2^63 fits and 2^63 does not. 5.0 becomes
    // 5; 5.5, NaN and 1e300 fall through to the refusal.
    if (std::isfinite(real) && std::trunc(real) == real && real >= -kInt64Limit && real < kInt64Limit) {
      return Json(static_cast<std::int64_t>(real));
    }
  }
  refuse_kind(param, "an integer", value);
}

// Returns the value to store in the request. Only the integer branch can change it; the others
// hand back a copy of what came in.
Json checked_value(const Param& param, const Json& value) {
  const std::string& type = param.type;
  if (type == "string") {
    if (!value.is_string()) refuse_kind(param, "a string", value);
    return value;
  }
  if (type == "integer") return checked_integer(param, value);
  if (type == "number") {
    // Integers are accepted too and stay integers: 3 is not turned into 3.0.
    if (!value.is_number()) refuse_kind(param, "a number", value);
    return value;
  }
  if (type == "boolean") {
    if (!value.is_boolean()) refuse_kind(param, "a boolean", value);
    return value;
  }
  if (type == "array") {
    if (!value.is_array()) refuse_kind(param, "an array", value);
    // An array parameter without items_type compares unequal here, so its items go unchecked.
    // Items are counted from 0: ["a", 2] reports item 1.
    if (param.items_type == "string") {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
          refuse(param,
                 "must be an array of strings, item " + std::to_string(i) + " is " + json_kind_of(value[i]));
        }
      }
    }
    return value;
  }
  return value;
}

std::string bound_text(const ParamBound& bound) {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return utils::text::float_repr(v); }
  };
  return std::visit(Visitor{}, bound);
}

// -1, 0 or 1 as the value is below, at or above the bound. Two integers compare exactly.
int compare(const Json& value, const ParamBound& bound) {
  // Kept apart from the real comparison because doubles lose whole numbers above 2^53:
  // 9007199254740993 would become 9007199254740992 and seem equal to it.
  if (value.is_number_integer() && std::holds_alternative<std::int64_t>(bound)) {
    const std::int64_t a = value.get<std::int64_t>();
    const std::int64_t b = std::get<std::int64_t>(bound);
    // Yields the sign without subtracting the operands, which could overflow: 5 against 3 gives 1
    // - 0 = 1, and 3 against 5 gives 0 - 1 = -1.
    return (a > b) - (a < b);
  }
  const double a = value.get<double>();
  const double b = std::visit([](auto v) { return static_cast<double>(v); }, bound);
  return (a > b) - (a < b);
}

// Allowed values are tested under full alone, number limits in every call. The caller skips this
// function for kinds.
void check_allowed(const Param& param, const Json& value, ArgumentChecks checks) {
  if (checks == ArgumentChecks::full && param.enum_ && !param.enum_->empty() && value.is_string()) {
    const auto& allowed = *param.enum_;
    if (std::find(allowed.begin(), allowed.end(), value.get<std::string>()) == allowed.end()) {
      refuse(param,
             "must be one of: " + utils::text::join(allowed, ", ") + "; got " + utils::pyjson::repr(value));
    }
  }
  if (!value.is_number()) return;
  // Must precede the bounds: NaN is neither above nor below anything, so compare would return 0
  // and let it through.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    refuse(param, "must be a finite number, got " + utils::pyjson::repr(value));
  }
  // With both bounds set, one message gives the whole range: 500 against 1 and 200 says "must be
  // between 1 and 200, got 500". The two tests below then matter only for parameters with a single
  // bound.
  if (param.minimum && param.maximum &&
      (compare(value, *param.minimum) < 0 || compare(value, *param.maximum) > 0)) {
    refuse(param, "must be between " + bound_text(*param.minimum) + " and " + bound_text(*param.maximum) +
                      ", got " + utils::pyjson::repr(value));
  }
  if (param.minimum && compare(value, *param.minimum) < 0) {
    refuse(param, "must be at least " + bound_text(*param.minimum) + ", got " + utils::pyjson::repr(value));
  }
  if (param.maximum && compare(value, *param.maximum) > 0) {
    refuse(param, "must be at most " + bound_text(*param.maximum) + ", got " + utils::pyjson::repr(value));
  }
}

}  // namespace

// The stored type decides, not the numeric value: 5 is "integer" and 5.0 is "number". Signed and
// unsigned storage share one name.
std::string json_kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Works on a copy, so the caller's arguments stay unchanged. Parameters are checked in table order
// and the first misfit throws, so one error is reported at a time.
Json validate_arguments(std::string_view tool_name, const Json& arguments, ArgumentChecks checks) {
  if (!arguments.is_null() && !arguments.is_object()) {
    throw ParamError("Tool arguments must be an object, got " + json_kind_of(arguments));
  }
  Json checked = arguments.is_null() ? Json::object() : arguments;
  const ToolSchema* schema = PARAMCATALOG.find(tool_name);
  if (!schema) return checked;

  for (const Param& param : schema->params) {
    auto found = checked.find(param.name);
    // A null counts as not given but is left in the result as null, not erased.
    const bool given = found != checked.end() && !found->is_null();
    if (!given) {
      if (param.required && checks == ArgumentChecks::full) refuse(param, "is required");
      continue;
    }
    *found = checked_value(param, *found);
    // Runs on the converted value, so 5.0 for an integer parameter is already 5 when it meets the
    // bounds.
    if (checks != ArgumentChecks::kinds) check_allowed(param, *found, checks);
  }
  return checked;
}

Json published_default(const Param& param) {
  if (!param.default_) return Json();
  // The visit keeps the stored alternative, so a boolean default becomes a JSON boolean and an
  // integer one a JSON integer.
  return std::visit([](const auto& value) { return Json(value); }, *param.default_);
}

Json prepare_arguments(std::string_view tool_name, const Json& arguments) {
  // Under bounds, a missing required parameter does not throw; without a default it is simply
  // absent from the record.
  Json checked = validate_arguments(tool_name, arguments, ArgumentChecks::bounds);
  const ToolSchema* schema = PARAMCATALOG.find(tool_name);
  if (!schema) return checked;
  // Built afresh rather than edited, which drops undeclared keys and puts the rest in table order.
  Json record = Json::object();
  for (const Param& param : schema->params) {
    auto found = checked.find(param.name);
    // Tests presence, not null: with a default of 20, {"limit": null} keeps the null, while {}
    // gets 20.
    if (found != checked.end()) {
      record[param.name] = std::move(*found);
    } else if (param.default_) {
      record[param.name] = published_default(param);
    }
  }
  return record;
}

}  // namespace halvet_mordane::paramcatalog
