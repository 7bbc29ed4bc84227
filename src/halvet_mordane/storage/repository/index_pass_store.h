#pragma once

// The reads and writes of an index pass and of the workers around it that no general query covers:
// the definition search that binds references, the reads a pass plans from, the bookkeeping of its
// files and failures, the report's small counts and its whole-table scans.
//
// One of the stores behind `Repository` (storage/repository.h), which forwards to it by the same names;
// the defaults of the arguments are the façade's.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/models/component.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository/store_context.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

// --- shapes of the bulk builds and of a pass's bookkeeping
// ------------------------------------------------------

// An index of the schema dropped for a bulk build, with the statement that makes it again.
struct DeferredIndex {
  std::string name;
  std::string table;
  std::string statement;
};

// How many files an index pass left out of the index, by reason: names that are not UTF-8 (no path
// of the index can hold them), files over the read cap, and files the operating system would not let
// the pass read (permissions, I/O errors).
struct SkippedFileCounts {
  std::int64_t name_not_utf8 = 0;
  std::int64_t too_large = 0;
  std::int64_t unreadable = 0;

  bool operator==(const SkippedFileCounts&) const = default;
};

// What an index holds of a file's state on disk, by path.
struct FileStamp {
  std::string path;
  std::optional<double> mtime;
  std::string content_hash;
};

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

class IndexPassStore {
 public:
  explicit IndexPassStore(StoreContext& context) : context_(context), db(context.db.get()) {}

  // --- whole-table scans for the report's snapshot (repository/scans.cpp) ---
  // Each runs in a transaction of its own; a caller that needs the tables as of one state wraps its
  // scans in `transaction`.

  // "id, path, language, component_id" of every file.
  void scan_files(const std::function<void(const ScanRow&)>& each);
  // "id, file_id, kind = 'file'" of every symbol, with `details` then "name, kind, fqn, start_line,
  // is_export".
  void scan_symbols(bool details, const std::function<void(const ScanRow&)>& each);
  // "source_id, target_id, resolution" of every edge.
  void scan_edges(const std::function<void(const ScanRow&)>& each);
  // "id, name, layer" of every component.
  void scan_components(const std::function<void(const ScanRow&)>& each);

  // --- the indexer's and the workers' reads and writes (repository/indexing.cpp) ---

  bool has_symbols();
  std::int64_t count_symbols();
  // COUNT(*) and MAX(id) of the symbols named `name`.
  NameCount count_symbols_named(const std::string& name);
  // COUNT(*) of the symbols named `name` with an id up to `up_to`.
  std::int64_t count_symbols_named_up_to(const std::string& name, std::int64_t up_to);
  // The rows of `queries.candidates()` for `name`.
  std::vector<DefinitionCandidate> definition_candidates(const DefinitionQueries& queries,
                                                         const std::string& name);
  // The rows of `queries.candidates_between()` for `name`.
  // Whether a function or method of `file_id` stored before `id` holds the lines `start_line` to
  // `end_line`: a definition there is that function's own.
  bool inside_function_body(std::int64_t file_id, std::int64_t id, std::int64_t start_line,
                            std::int64_t end_line);
  // "id, kind, start_line, end_line" of every symbol of the file, in id order.
  std::vector<SymbolSpan> symbol_spans_of_file(std::int64_t file_id);
  std::vector<DefinitionCandidate> definition_candidates_between(const DefinitionQueries& queries,
                                                                 const std::string& name, std::int64_t after,
                                                                 std::int64_t up_to);
  // "file_id, id, kind, fqn, start_line, end_line" of the classes, interfaces, enums and types of the
  // files, in id order within each slice of kMaxInListValues files.
  std::vector<TypeSpan> type_rows_of_files(const std::vector<std::int64_t>& file_ids);
  // "fqn, id, path" (path '' without a file) of the symbols holding one of `fqns`, one statement
  // for all of them: callers pad the list with NULL to a length the connection keeps prepared.
  std::vector<FqnHolder> fqn_holders(const Params& fqns);
  void set_symbol_fqn(std::int64_t symbol_id, const std::string& fqn);
  // "SELECT id, language, path FROM files", row by row.
  void for_each_file_language(const std::function<void(const FileLanguageRow&)>& each);
  // "file_id, COUNT(*)" of the symbols per file, row by row.
  void for_each_symbol_count_by_file(const std::function<void(const SymbolCountRow&)>& each);
  // "id, file_id, name, kind, fqn, start_line, end_line, is_export, signature" of every symbol in id
  // order, row by row.
  void for_each_symbol_definition(const std::function<void(const SymbolDefinitionRow&)>& each);
  // "id, signature" of each of the symbols, in no order; ids that name no symbol give nothing.
  std::vector<SymbolSignature> signatures_of_symbols(const std::vector<std::int64_t>& ids);
  // "id, path, file_mtime" of every file, in the table's order, row by row.
  void for_each_file_mtime(const std::function<void(const FileMtimeRow&)>& each);
  // Path, modification time and content hash of every file, in the table's order.
  std::vector<FileStamp> file_stamps();
  // Sets the modification time of each file row whose path and content hash are the stamp's, in one
  // transaction.
  void restamp_files(const std::vector<FileStamp>& stamps);
  // Records `mtime` for the file's row when it still holds `content_hash` and another time.
  void record_unchanged_mtime(const std::string& path, const std::string& content_hash, double mtime);
  // COUNT(*) and COALESCE(MAX(id), 0) of the files.
  FilesCountAndNewest files_count_and_newest_id();
  // "path" of every file.
  std::vector<std::string> file_path_rows();
  // "id, path_pattern" of every component in id order.
  std::vector<ComponentPattern> component_pattern_rows();
  // Replaces the file's index errors with this one, in one transaction.
  void replace_index_error(const std::string& file_path, std::string_view error_type,
                           const std::string& message);
  void clear_index_errors(const std::string& file_path);
  // Every file path with an index error.
  std::vector<std::string> index_error_paths();
  void clear_index_errors_of(const std::vector<Params>& file_paths);
  // "file_id" of the files that import one of `names` (by edge or by pending reference), one
  // statement for all of them.
  std::vector<std::int64_t> files_importing_names(const std::vector<std::string>& names);
  // "name, kind" of the symbols named one of `names`, one statement for all of them.
  std::vector<NameKind> kinds_of_names(const std::vector<std::string>& names);
  // "file_id, fqn" of the target of every call edge, with the caller's file, row by row.
  void for_each_call_target(const std::function<void(const CallTargetRow&)>& each);
  // "file_id" of the files with an edge to a definition of one of `names` (but a local edge within
  // the definition's own file) or a pending reference naming one, one statement for all of them.
  std::vector<std::int64_t> files_open_to_names(const std::vector<std::string>& names);
  // "name" of what the file imports, by edge or by pending reference.
  std::vector<std::string> names_imported_by_file(std::int64_t file_id);
  // "resolution, COUNT(*)" of the edges.
  std::vector<ResolutionCount> edge_resolution_counts();
  // MAX(indexed_at) of the files.
  Value newest_indexed_at();
  // The first stored vector's model name, as stored; nothing without vectors.
  std::optional<Value> any_embedding_model();

 private:
  StoreContext& context_;
  // The context's database, by the name the statements use.
  Database* const db;
};

}  // namespace halvet_mordane::storage
