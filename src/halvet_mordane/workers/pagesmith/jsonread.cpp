/*
 * Turns JSON of uncertain shape into plain values by checking the type before each conversion and
 * falling back to a neutral value. The readers that take a key go through one lookup, which
 * returns a reference and copies nothing, then apply their own test to what it found. A separate
 * writer fixes the layout of the page set's JSON.
 */
#include "halvet_mordane/workers/pagesmith/jsonread.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::workers::pagesmith_detail {

const Json& member(const Json& record, std::string_view key) {
  // Shared by all failed lookups, so a reference can be returned. A found member is a reference
  // into `record` and lives no longer than it.
  static const Json kNull;
  if (!record.is_object()) return kNull;
  const auto found = record.find(key);
  return found == record.end() ? kNull : *found;
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return utils::pyjson::repr(value);
}

std::string set_text(const Json& record, std::string_view key) {
  const Json& value = member(record, key);
  return utils::pyjson::truthy(value) ? text_of(value) : std::string();
}

const Json& list_member(const Json& record, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& value = member(record, key);
  return value.is_array() ? value : kEmpty;
}

std::string string_member(const Json& record, std::string_view key) {
  const Json& value = member(record, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::int64_t line_member(const Json& record, std::string_view key) {
  const Json& value = member(record, key);
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // A value above INT64_MAX would turn negative in the cast, so it counts as no line.
    return n > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The range test comes before the cast, which is undefined for a double that does not fit; NaN
    // fails it too. 12.0 gives 12, 12.5 gives 0.
    if (d >= 0 && d < 9.0e15 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  }
  return 0;
}

std::string page_set_json(const Json& value) {
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  return utils::pyjson::dumps(value, options);
}

}  // namespace halvet_mordane::workers::pagesmith_detail
