// Typed reads of a tool request's named parameters, with messages in the words the parameter
// catalogue uses for the same mistakes, so that an agent reads one vocabulary whichever layer refused.

#include "halvet_mordane/actiondesk/named_params.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::actiondesk {

namespace {

// Throws on every path, and [[noreturn]] lets a typed read end in a refusal without a return after
// it, as the integer read does.
[[noreturn]] void refuse(std::string_view name, const std::string& problem) {
  throw utils::ValueError("Parameter " + utils::text::repr(name) + " " + problem);
}

[[noreturn]] void refuse_kind(std::string_view name, std::string_view expected, const Json& value) {
  refuse(name, "must be " + std::string(expected) + ", got " + paramcatalog::json_kind_of(value));
}

// 2^63 as a double: the first real that no int64 holds.
constexpr double kInt64Limit = 9223372036854775808.0;

// The static gives a request without parameters an object that outlives any view, since params_ is
// a reference and would dangle if bound to a temporary.
const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

}  // namespace

// Both branches of the conditional are const Json lvalues, so params_ binds to the caller's object
// or the shared empty one without a copy.
NamedParams::NamedParams(const Json& params, std::string_view tool)
    : params_(params.is_null() ? empty_object() : params), tool_(tool) {
  // A find on an array or a string reports no member, so without this check such a request would
  // pass as one that gives no parameters and run on defaults.
  if (!params_.is_object()) {
    throw utils::ValueError("Tool parameters must be an object, got " + paramcatalog::json_kind_of(params_));
  }
}

const Json* NamedParams::given(std::string_view name) const {
  const auto member = params_.find(name);
  if (member == params_.end() || member->is_null()) return nullptr;
  return &*member;
}

// A parameter that is listed but has no default ends in the same throw as an unknown tool or name.
Json NamedParams::published(std::string_view name) const {
  if (const paramcatalog::ToolSchema* schema = paramcatalog::PARAMCATALOG.find(tool_)) {
    for (const paramcatalog::Param& param : schema->params) {
      if (param.name == name && param.default_) return paramcatalog::published_default(param);
    }
  }
  throw std::logic_error("the catalogue publishes no default for " + tool_ + "." + std::string(name));
}

std::string NamedParams::text(std::string_view name) const {
  if (OptionalText given_text = optional_text(name)) return std::move(*given_text);
  return published(name).get<std::string>();
}

std::int64_t NamedParams::integer(std::string_view name) const {
  // The published default is fetched before the request is looked at, so a parameter without one
  // throws even when the request gives a value; the text and flag reads ask for it only when the
  // member is missing.
  return integer(name, published(name).get<std::int64_t>());
}

double NamedParams::real(std::string_view name) const {
  return real(name, published(name).get<double>());
}

bool NamedParams::flag(std::string_view name) const {
  if (std::optional<bool> given_flag = optional_flag(name)) return *given_flag;
  return published(name).get<bool>();
}

std::string NamedParams::text(std::string_view name, std::string_view fallback) const {
  return optional_text(name).value_or(std::string(fallback));
}

OptionalText NamedParams::optional_text(std::string_view name) const {
  const Json* value = given(name);
  if (!value) return std::nullopt;
  if (!value->is_string()) refuse_kind(name, "a string", *value);
  // An empty string counts as given, so it comes back as it is and no fallback replaces it.
  return value->get<std::string>();
}

std::int64_t NamedParams::integer(std::string_view name, std::int64_t fallback) const {
  const Json* value = given(name);
  if (!value) return fallback;
  // This test comes first because is_number_integer also holds for unsigned values:
  // 9223372036854775808 would reach the plain read below and wrap to a negative number.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      refuse(name, "is out of range, got " + utils::pyjson::repr(*value));
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double real = value->get<double>();
    // The range is half-open because -2^63 fits an int64 and 2^63 does not, and casting a real
    // outside it is undefined. So 20.0 gives 20, while 2.5 and 1e19 fall through to the refusal
    // below.
    if (std::isfinite(real) && std::trunc(real) == real && real >= -kInt64Limit && real < kInt64Limit) {
      return static_cast<std::int64_t>(real);
    }
  }
  refuse_kind(name, "an integer", *value);
}

double NamedParams::real(std::string_view name, double fallback) const {
  const Json* value = given(name);
  if (!value) return fallback;
  // Integers pass too, so 1 is read as 1.0.
  if (!value->is_number()) refuse_kind(name, "a number", *value);
  const double real = value->get<double>();
  if (!std::isfinite(real)) refuse(name, "must be a finite number, got " + utils::pyjson::repr(*value));
  return real;
}

bool NamedParams::flag(std::string_view name, bool fallback) const {
  return optional_flag(name).value_or(fallback);
}

std::optional<bool> NamedParams::optional_flag(std::string_view name) const {
  const Json* value = given(name);
  if (!value) return std::nullopt;
  // Nothing is converted: 0, 1 and "true" are refused.
  if (!value->is_boolean()) refuse_kind(name, "a boolean", *value);
  return value->get<bool>();
}

OptionalTexts NamedParams::optional_texts(std::string_view name) const {
  const Json* value = given(name);
  // An absent list gives nullopt but [] gives an empty vector, so the caller can tell them apart.
  if (!value) return std::nullopt;
  if (!value->is_array()) refuse_kind(name, "an array", *value);
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    if (!item.is_string()) {
      // Items count from zero and the first bad one refuses the whole list: ["a", 3] is reported
      // at item 1.
      refuse(name, "must be an array of strings, item " + std::to_string(i) + " is " +
                       paramcatalog::json_kind_of(item));
    }
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

Json NamedParams::passed_on(std::string_view name, Json fallback) const {
  const Json* value = given(name);
  // The test is on the pointer, not the value, so a given false, 0 or empty list is passed on.
  return value ? *value : fallback;
}

}  // namespace halvet_mordane::actiondesk
