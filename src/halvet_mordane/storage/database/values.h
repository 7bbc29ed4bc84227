#pragma once

// The values a statement of the index database binds and reads back: one SQL value as SQLite holds
// it, the parameters of a statement, and the rows of its result, kept (`Row`) or read in place while
// the statement stands on them (`RowView`). Defined with the connection (database/connection.cpp).
//
// Threading: plain values with no synchronisation of their own; a `RowView` lives only as long as the
// callback it is handed to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvet_mordane/models/row.h"

struct sqlite3_stmt;

namespace halvet_mordane::storage {

// A byte string, kept apart from text so that it binds and reads back as an SQLite BLOB.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One SQL value as SQLite holds it: NULL, INTEGER, REAL, TEXT or BLOB. No conversion by declared
// column type happens on the way in or out.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
// The values bound, in order, to a statement's "?" placeholders.
using Params = std::vector<Value>;
// A value bound where the caller keeps it: text is read in place, never copied into a `Value`.
using ValueView = std::variant<std::monostate, std::int64_t, double, std::string_view>;
// The values of `views` as parameters that hold their own text.
Params owned_values(const std::vector<ValueView>& views);

inline constexpr std::monostate kNull{};

// An optional field as a parameter: the value, or NULL when it is absent.
template <class T>
Value value_or_null(const std::optional<T>& field) {
  if (!field) return kNull;
  return Value(*field);
}

bool is_null(const Value& value);
// Typed reads; a value of another SQLite type is a utils::TypeError (as_real also takes integers).
std::int64_t as_int(const Value& value);
double as_real(const Value& value);
const std::string& as_text(const Value& value);
std::optional<std::string> as_optional_text(const Value& value);

// One result row, readable by position from 0 or by the column name the statement gave the column
// (matched without regard to ASCII case). An unknown position or name is std::out_of_range.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t index) const;
  const Value& operator[](std::string_view column) const;
  const std::vector<std::string>& keys() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }
  // The values as the records' `from_row` factories take them; a BLOB becomes text holding its bytes.
  models::Row to_model_row() const&;
  models::Row to_model_row() &&;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// The row a statement stands on, read in place: what a `Row` would hold, without building it. Valid only
// while the callback it was passed to runs. The typed reads follow `as_int` and `as_text`: a value of
// another SQLite type is a utils::TypeError, a position past the last column std::out_of_range.
class RowView {
 public:
  std::size_t size() const { return columns_; }
  Value operator[](std::size_t index) const;
  std::int64_t as_int(std::size_t index) const;
  // The text as the statement holds it, until the next row.
  std::string_view as_text(std::size_t index) const;

 private:
  friend class Database;
  explicit RowView(sqlite3_stmt* stmt);
  int column(std::size_t index) const;

  sqlite3_stmt* stmt_;
  std::size_t columns_;
};

// Row counts per table, in a fixed key order.
using TableCounts = std::vector<std::pair<std::string, std::int64_t>>;

}  // namespace halvet_mordane::storage
