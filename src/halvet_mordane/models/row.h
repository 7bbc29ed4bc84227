#pragma once

// One row of an index table as the storage layer hands it to the records' `from_row` factories, and
// the typed column reads those factories share.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvet_mordane::models {

// A column value as SQLite returns it: NULL, INTEGER, REAL or TEXT (a BLOB arrives as text).
using RowValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<RowValue>;

// SQLite's name for the storage class of a value: "null", "integer", "real" or "text".
std::string_view row_value_type(const RowValue& value);

// Typed reads of column `index` for `Record.from_row`. A value of another storage class than the
// column holds throws utils::TypeError naming the record, the column and the class found; NULL is
// accepted only by the optional reads. Real columns also take an integer (SQLite may hand back an
// integral REAL that way).
namespace columns {
struct Column {
  std::string_view record;  // "Symbol", "File", ...
  std::size_t index;
  std::string_view name;  // the field the column fills
};
std::int64_t integer(const Row& row, const Column& column);
std::optional<std::int64_t> optional_integer(const Row& row, const Column& column);
std::optional<double> optional_real(const Row& row, const Column& column);
std::string text(const Row& row, const Column& column);
std::optional<std::string> optional_text(const Row& row, const Column& column);
// The value's truth: NULL, 0, 0.0 and the empty text are false, everything else true.
bool truth(const Row& row, std::size_t index);
}  // namespace columns

namespace detail {
// Mixes the hash of `value` into `seed` (the boost::hash_combine recipe).
template <typename T>
void hash_combine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace detail

}  // namespace halvet_mordane::models
