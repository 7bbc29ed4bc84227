#pragma once

// The index's files and components: rows by path and id, the indexed file listing with its glob
// filters, the file imports, and the code text search over the working tree the files describe.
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
#include "halvet_mordane/storage/repository/paths.h"
#include "halvet_mordane/storage/repository/records.h"
#include "halvet_mordane/storage/repository/store_context.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

class FileStore {
 public:
  explicit FileStore(StoreContext& context) : context_(context), db(context.db.get()) {}

  // The directory whose working-tree files the index describes.
  const std::filesystem::path& repo_root() const noexcept { return context_.repo_root; }

  // Documentation file extensions, read by the code text search.
  static constexpr std::array<std::string_view, 6> DOC_EXTENSIONS = kDocExtensions;

  // --- files (repository/files.cpp) ---

  std::optional<models::File> get_file_by_path(std::string_view path);
  std::optional<models::File> get_file_by_id(std::int64_t file_id);
  std::unordered_map<std::int64_t, models::File> get_files_by_ids(const std::vector<std::int64_t>& file_ids);
  // Keyed by the stored path of each found row.
  std::unordered_map<std::string, models::File> get_files_by_paths(const std::vector<std::string>& paths);
  std::int64_t insert_file(const models::File& file);
  void update_file(const models::File& file);
  void delete_file(std::int64_t file_id);
  void delete_file_by_path(std::string_view path);
  std::vector<models::File> get_all_files();
  std::int64_t get_file_count();
  std::vector<models::File> get_files_by_component(std::optional<std::int64_t> component_id);

  // --- components and symbol-to-file lookups (repository/components.cpp) ---

  std::optional<models::Component> get_component_by_name(std::string_view name);
  std::int64_t insert_component(const models::Component& component);
  std::vector<ComponentInfo> get_all_components(bool exclude_test_files);
  // "file_count", "symbol_count".
  nlohmann::ordered_json get_component_stats(std::int64_t component_id);
  std::optional<models::Component> get_component_by_id(std::int64_t component_id);
  // The components of the ids that exist, keyed by id; one statement per kMaxInListValues ids.
  std::unordered_map<std::int64_t, models::Component> get_components_by_ids(
      const std::vector<std::int64_t>& component_ids);
  std::optional<models::Component> get_component_for_file(const models::File& file);
  std::optional<std::string> get_file_path_for_symbol(const models::Symbol& symbol);
  std::unordered_map<std::int64_t, std::string> get_file_paths_batch(
      const std::vector<models::Symbol>& symbols);

  // --- indexed file listing and file imports (repository/filelist.cpp) ---
  // Indexed files by path prefix, glob pattern (utils::fnmatchcase: "*" also crosses "/"), component
  // and language.
  FileListing list_indexed_files(std::string_view path_prefix, std::string_view pattern,
                                 std::string_view component, bool include_stats, std::int64_t limit,
                                 std::int64_t offset, bool source_only);
  // "INVALID_PATTERN: ..." for unbalanced or empty brackets.
  std::optional<std::string> _validate_fnmatch_pattern(std::string_view pattern);
  // A LIKE pattern that admits at least every path the glob admits.
  std::string _glob_to_sql_like(std::string_view pattern);
  // The glob for the exact match: backslashes to "/", "**/" to "*/", "**" to "*".
  std::string _normalize_fnmatch_pattern(std::string_view pattern);

  // {"imports": [{"name", "fqn", "line"[, "resolved_path"]}], "external_dependencies": []}.
  nlohmann::ordered_json get_file_imports(std::string_view path, bool resolve_internal);

  // --- code text search (repository/codesearch.cpp) ---
  // The lines of the indexed files under `repo_root()` that hold `query` (a literal, or a regular
  // expression in utils::regex syntax), paged, with context and the enclosing symbol: {"query",
  // "is_regex", "matches", "total_count", "truncated", "has_more", "offset"[, "warning"]}, or
  // {"error", "matches", "total_count"} for a pattern that does not compile. Columns count code points.
  nlohmann::ordered_json search_code(std::string_view query, bool is_regex, std::string_view file_pattern,
                                     std::string_view component, bool case_sensitive,
                                     std::int64_t context_lines, std::int64_t limit, std::int64_t offset,
                                     bool source_only, const CodeSearchLimits& limits);
  // {"name", "kind", "fqn"} of the smallest symbol of the file whose lines hold `line`.
  std::optional<nlohmann::ordered_json> _find_symbol_at_line(std::int64_t file_id, std::int64_t line);

 private:
  StoreContext& context_;
  // The context's database, by the name the statements use.
  Database* const db;
};

}  // namespace halvet_mordane::storage
