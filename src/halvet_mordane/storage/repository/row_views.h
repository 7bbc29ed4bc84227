#pragma once

// The rows an index pass reads one at a time, and the statements of its definition search: named reads
// of the row a statement stands on, which `Repository` hands to a callback (storage/repository.h).
//
// Threading: a view is valid only on the thread whose callback it is passed to, while that runs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/storage/database.h"

namespace halvet_mordane::storage {

// A row of a whole-table scan, read where the statement stands with SQLite's own conversions (an
// integer reads as text, text as a number); valid only while the callback it is passed to runs.
class ScanRow {
 public:
  explicit ScanRow(sqlite3_stmt* statement) : statement_(statement) {}
  bool is_integer(int column) const;
  bool is_real(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  // Nothing for NULL.
  std::optional<std::string> text(int column) const;

 private:
  sqlite3_stmt* statement_;
};

// The statements of the indexer's definition search, made once for the languages whose files hold
// code. Every definition of one name, with its rank (exported first, then names outside test code)
// and path, in the search's order; which of them lie inside a function's body the indexer tells from
// `kInsideBody` or from the lines of the file's functions.
class DefinitionQueries {
 public:
  // Qualified names matching one of these (SQL LIKE patterns) are ranked below the others, in the
  // search and in the indexer's snapshot, which ranks the same way.
  static constexpr std::array<std::string_view, 2> kTestNamePatterns = {"%test%", "%Test%"};

  explicit DefinitionQueries(const std::vector<std::string_view>& code_languages);

  // Every definition of the name, ranked: "id, file_id, name, kind, fqn, start_line, end_line,
  // is_export, rank, path".
  const std::string& candidates() const { return candidates_; }
  // The same columns for the definitions of the name with `after < id <= up_to`, unordered.
  const std::string& candidates_between() const { return candidates_between_; }
  // A row when a function or method of file ? stored before id ? holds lines ? to ?.
  static constexpr std::string_view kInsideBody =
      "SELECT 1 FROM symbols WHERE file_id = ? AND kind IN ('function', 'method') AND id < ? AND start_line "
      "<= ? AND end_line >= ? LIMIT 1";

 private:
  std::string candidates_;
  std::string candidates_between_;
};

// The rows the per-row reads of a pass hand to their callback: named reads of the row the statement
// stands on, valid only while the callback runs. A column is read when it is asked for, as `RowView`
// reads it (a value of another type is a utils::TypeError); texts last until the next row.

// "id, language, path" of a file.
class FileLanguageRow {
 public:
  explicit FileLanguageRow(const RowView& row) : row_(row) {}
  std::int64_t id() const { return row_.as_int(0); }
  std::string_view language() const { return row_.as_text(1); }
  std::string_view path() const { return row_.as_text(2); }

 private:
  const RowView& row_;
};

// How many symbols a file has.
class SymbolCountRow {
 public:
  explicit SymbolCountRow(const RowView& row) : row_(row) {}
  std::int64_t file_id() const { return row_.as_int(0); }
  std::int64_t count() const { return row_.as_int(1); }

 private:
  const RowView& row_;
};

// A symbol's definition: what the binding of references reads of it.
class SymbolDefinitionRow {
 public:
  explicit SymbolDefinitionRow(const RowView& row) : row_(row) {}
  std::int64_t id() const { return row_.as_int(0); }
  std::int64_t file_id() const { return row_.as_int(1); }
  std::string_view name() const { return row_.as_text(2); }
  std::string_view kind() const { return row_.as_text(3); }
  std::string_view fqn() const { return row_.as_text(4); }
  std::int64_t start_line() const { return row_.as_int(5); }
  std::int64_t end_line() const { return row_.as_int(6); }
  bool is_export() const { return row_.as_int(7) == 1; }
  // Nothing for NULL.
  std::optional<std::string_view> signature() const {
    if (is_null(row_[8])) return std::nullopt;
    return row_.as_text(8);
  }

 private:
  const RowView& row_;
};

// A file's id, path and recorded modification time.
class FileMtimeRow {
 public:
  explicit FileMtimeRow(const RowView& row) : row_(row) {}
  std::int64_t id() const { return row_.as_int(0); }
  std::string_view path() const { return row_.as_text(1); }
  // Nothing for NULL; an integer reads as a number.
  std::optional<double> mtime() const {
    const Value mtime = row_[2];
    if (is_null(mtime)) return std::nullopt;
    return as_real(mtime);
  }

 private:
  const RowView& row_;
};

// The target of a call edge, by qualified name, with the caller's file.
class CallTargetRow {
 public:
  explicit CallTargetRow(const RowView& row) : row_(row) {}
  std::int64_t file_id() const { return row_.as_int(0); }
  std::string_view fqn() const { return row_.as_text(1); }

 private:
  const RowView& row_;
};

}  // namespace halvet_mordane::storage
