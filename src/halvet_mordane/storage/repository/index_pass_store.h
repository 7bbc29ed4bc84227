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
#include "halvet_mordane/storage/repository/records.h"
#include "halvet_mordane/storage/repository/row_views.h"
#include "halvet_mordane/storage/repository/store_context.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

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
