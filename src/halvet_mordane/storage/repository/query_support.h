#pragma once

// Small pieces the read-side queries share: paging arithmetic that cannot overflow on an agent's
// extreme `limit` or `offset`, and lists bound to one statement whatever their length.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/storage/database.h"

namespace halvet_mordane::storage::query_support {

// a + b, held at the bounds of int64 instead of wrapping.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The items from position `offset` on, at most `limit` of them (none when `offset` is past the end;
// a negative limit or offset counts as 0).
template <class T>
std::vector<T> page_of(const std::vector<T>& items, std::int64_t offset, std::int64_t limit) {
  const auto size = static_cast<std::int64_t>(items.size());
  const std::int64_t begin = std::min(std::max<std::int64_t>(offset, 0), size);
  const std::int64_t end = std::min(saturating_add(begin, std::max<std::int64_t>(limit, 0)), size);
  return std::vector<T>(items.begin() + begin, items.begin() + end);
}

// Lists longer than this are bound as one JSON array instead of one placeholder per value, so that a
// statement that must see the whole list at once never exceeds SQLite's parameter limit.
inline constexpr std::size_t kInlineListValues = 400;

// The text after "IN " (or "NOT IN ") for `values`, with the bound values appended to `params`:
// "(?,?,...)" for a short list, "(SELECT value FROM json_each(?))" for a long one.
inline std::string in_list(const std::vector<std::string>& values, Params& params) {
  if (values.size() <= kInlineListValues) {
    std::string text = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
      text += i == 0 ? "?" : ",?";
      params.emplace_back(values[i]);
    }
    return text + ")";
  }
  params.emplace_back(nlohmann::json(values).dump());
  return "(SELECT value FROM json_each(?))";
}

}  // namespace halvet_mordane::storage::query_support
