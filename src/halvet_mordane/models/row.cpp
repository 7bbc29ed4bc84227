/*
 * Reads typed values out of a database row and turns a mismatch into an error that names the
 * column. Each typed reader fetches the cell with the bounds-checked at(), tests which alternative
 * the variant holds and returns a copy of it. On a mismatch it ends in one shared thrower. The
 * truth read stands apart: it has an answer for every alternative, so it has no type error to
 * raise.
 */
#include "halvet_mordane/models/row.h"

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::models {

std::string_view row_value_type(const RowValue& value) {
  // The order must follow the alternatives of RowValue, because index() picks the name: an int64
  // is alternative 1 and gives "integer".
  static constexpr std::string_view kNames[] = {"null", "integer", "real", "text"};
  return kNames[value.index()];
}

namespace columns {
namespace {

// Being noreturn lets the readers end in this call without a return value.
[[noreturn]] void wrong_type(const Row& row, const Column& column, std::string_view expected) {
  throw utils::TypeError(std::string(column.record) + ".from_row column " + std::to_string(column.index) +
                         " (" + std::string(column.name) + ") must be " + std::string(expected) + ", got " +
                         std::string(row_value_type(row.at(column.index))));
}

}  // namespace

std::int64_t integer(const Row& row, const Column& column) {
  if (const auto* value = std::get_if<std::int64_t>(&row.at(column.index))) return *value;
  wrong_type(row, column, "an integer");
}

std::optional<std::int64_t> optional_integer(const Row& row, const Column& column) {
  const RowValue& value = row.at(column.index);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  wrong_type(row, column, "an integer or null");
}

std::optional<double> optional_real(const Row& row, const Column& column) {
  const RowValue& value = row.at(column.index);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const auto* real = std::get_if<double>(&value)) return *real;
  // 3 becomes 3.0; integers beyond 2^53 may be rounded.
  if (const auto* number = std::get_if<std::int64_t>(&value)) return static_cast<double>(*number);
  wrong_type(row, column, "a number or null");
}

std::string text(const Row& row, const Column& column) {
  if (const auto* value = std::get_if<std::string>(&row.at(column.index))) return *value;
  wrong_type(row, column, "text");
}

std::optional<std::string> optional_text(const Row& row, const Column& column) {
  const RowValue& value = row.at(column.index);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const auto* string = std::get_if<std::string>(&value)) return *string;
  wrong_type(row, column, "text or null");
}

bool truth(const Row& row, std::size_t index) {
  struct Truth {
    bool operator()(std::monostate) const { return false; }
    bool operator()(std::int64_t value) const { return value != 0; }
    bool operator()(double value) const { return value != 0.0; }
    // Only the length counts, so the text "0" is true.
    bool operator()(const std::string& value) const { return !value.empty(); }
  };
  return std::visit(Truth{}, row.at(index));
}

}  // namespace columns
}  // namespace halvet_mordane::models
