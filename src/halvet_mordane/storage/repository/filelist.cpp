// The indexed file listing with its glob patterns, and the imports of one file.

#include <string>
#include <string_view>
#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/file_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/utils/fnmatch.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

namespace {

using nlohmann::ordered_json;

// A file entry of the listing from a row of id, path, language, component[, symbol_count].
ordered_json file_entry(const Row& row, bool include_stats) {
  ordered_json entry = {{"path", as_text(row[1])}, {"language", as_text(row[2])}};
  // The listing query LEFT JOINs components, so a file with no component arrives with a null name
  // and keeps an explicit null in its entry.
  entry["component"] = is_null(row[3]) ? ordered_json(nullptr) : ordered_json(as_text(row[3]));
  // The fifth column is selected only when stats are asked for, so this flag must be the same one
  // that built the SQL.
  if (include_stats) entry["symbol_count"] = as_int(row[4]);
  return entry;
}

}  // namespace

// --- glob patterns ----------------------------------------------------------------------------------------

std::optional<std::string> FileStore::_validate_fnmatch_pattern(std::string_view pattern) {
  std::int64_t depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[') {
      ++depth;
    } else if (pattern[i] == ']') {
      if (depth == 0) {
        // The position counts code points, so text with multi-byte characters before the bracket
        // still gives the place a reader sees: "é]" reports 1, not 2.
        return "INVALID_PATTERN: Unmatched ']' at position " +
               std::to_string(utils::text::byte_to_cp(pattern, i));
      }
      --depth;
    }
  }
  if (depth > 0) return "INVALID_PATTERN: Unclosed '[' in pattern";
  // "[]" is balanced and passes the depth count, so it needs a check of its own.
  if (pattern.find("[]") != std::string_view::npos) return "INVALID_PATTERN: Empty character class '[]'";
  return std::nullopt;
}

// LIKE has no character classes, so each bracket group is widened to the one-character wildcard:
// "[ab].py" becomes "_.py", which also lets "c.py" through. Callers that need the exact set must
// match the glob again on the rows.
std::string FileStore::_glob_to_sql_like(std::string_view pattern) {
  const std::string like = utils::text::replace(_glob_to_like(pattern), "?", "_");
  std::string out;
  out.reserve(like.size());
  std::size_t i = 0;
  while (i < like.size()) {
    // npos stands both for an ordinary character and for a "[" that is never closed; either is
    // copied as it is.
    const std::size_t close = like[i] == '[' ? like.find(']', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out += like[i++];
    } else {
      out += '_';
      i = close + 1;
    }
  }
  return out;
}

std::string FileStore::_normalize_fnmatch_pattern(std::string_view pattern) {
  std::string glob = utils::text::replace(pattern, "\\", "/");
  glob = utils::text::replace(glob, "**/", "*/");
  return utils::text::replace(glob, "**", "*");
}

// --- file listing -----------------------------------------------------------------------------------------

FileListing FileStore::list_indexed_files(std::string_view path_prefix, std::string_view pattern,
                                          std::string_view component, bool include_stats, std::int64_t limit,
                                          std::int64_t offset, bool source_only) {
  FileListing listing;
  if (!pattern.empty()) {
    if (std::optional<std::string> error = _validate_fnmatch_pattern(pattern)) {
      listing.error = std::move(error);
      return listing;
    }
  }
  // Only "?" and "[" call for a second match in memory; other patterns are counted and paged by
  // SQL alone.
  const bool exact_match = !pattern.empty() && pattern.find_first_of("?[") != std::string_view::npos;

  Params params;
  // The always-true condition lets every filter below append itself with AND. Values bind by
  // position, so each must enter params in the order its placeholder enters the text.
  std::string conditions = " WHERE 1=1";
  if (!path_prefix.empty()) {
    conditions += " AND f.path LIKE ?";
    params.emplace_back(_normalize_path(path_prefix) + "%");
  }
  if (!pattern.empty()) {
    conditions += " AND f.path LIKE ?";
    params.emplace_back(_glob_to_sql_like(pattern));
  }
  if (!component.empty()) {
    conditions += " AND c.name = ?";
    params.emplace_back(std::string(component));
  }
  if (source_only) conditions += repository_sql::source_language_filter(true, params);

  constexpr std::string_view kSource = " FROM files f LEFT JOIN components c ON f.component_id = c.id";
  std::string sql = "SELECT f.id, f.path, f.language, c.name as component";
  // A subquery rather than a join keeps one row per file and gives 0 for a file without symbols.
  if (include_stats) sql += ", (SELECT COUNT(*) FROM symbols s WHERE s.file_id = f.id) as symbol_count";
  sql += std::string(kSource) + conditions + " ORDER BY f.path";

  std::vector<Row> rows;
  if (!exact_match) {
    listing.total_count =
        repository_sql::count_of(db->fetchone("SELECT COUNT(*)" + std::string(kSource) + conditions, params));
    // The count above binds only the filter values, so limit and offset go into a copy, last, as
    // LIMIT and OFFSET end the statement.
    Params page_params = params;
    page_params.emplace_back(query_support::saturating_add(limit, 1));
    page_params.emplace_back(offset);
    rows = db->fetchall(sql + " LIMIT ? OFFSET ?", page_params);
  } else {
    const utils::fnmatch::Pattern glob(_normalize_fnmatch_pattern(pattern));
    std::vector<Row> kept;
    // Paging must wait until the glob has run: with 120 rows admitted by LIKE and 30 by the glob,
    // the total is 30 and offsets count within those 30.
    for (Row& row : db->fetchall(sql, params)) {
      if (glob.matches(utils::text::replace(as_text(row[1]), "\\", "/"))) kept.push_back(std::move(row));
    }
    listing.total_count = static_cast<std::int64_t>(kept.size());
    rows = query_support::page_of(kept, offset, query_support::saturating_add(limit, 1));
  }
  // One row more than the limit was requested: with limit 50, a 51st row proves that more follow,
  // and the loop below leaves it out.
  listing.truncated = static_cast<std::int64_t>(rows.size()) > limit;
  for (const Row& row : rows) {
    if (static_cast<std::int64_t>(listing.files.size()) >= limit) break;
    listing.files.push_back(file_entry(row, include_stats));
  }
  return listing;
}

// --- file imports -----------------------------------------------------------------------------------------

ordered_json FileStore::get_file_imports(std::string_view path, bool resolve_internal) {
  ordered_json result = {{"imports", ordered_json::array()},
                         {"external_dependencies", ordered_json::array()}};
  const std::optional<models::File> file = get_file_by_path(path);
  // An unknown path gives the two empty arrays, not an error.
  if (!file || !file->id()) return result;
  // The file id goes first because its placeholder precedes the language list in the SQL.
  Params params{*file->id()};
  for (std::string_view language : utils::SOURCE_LANGUAGES) params.emplace_back(std::string(language));
  const std::string sql =
      "SELECT DISTINCT e.target_id, t.name as target_name, t.fqn as target_fqn, s.start_line as import_line, "
      "tf.path as target_path FROM edges e JOIN symbols s ON e.source_id = s.id "
      "JOIN symbols t ON e.target_id = t.id LEFT JOIN files tf ON t.file_id = tf.id "
      "WHERE s.file_id = ? AND e.kind = 'import' AND (tf.language IS NULL OR tf.language IN (" +
      utils::get_source_language_placeholders() + ")) ORDER BY s.start_line";
  std::unordered_set<std::string> seen;
  // ordered_json stores its members in a vector, so adding a key to result while this reference is
  // in use could leave it dangling.
  ordered_json& imports = result["imports"];
  for (const Row& row : db->fetchall(sql, params)) {
    const std::string& fqn = as_text(row[2]);
    if (!seen.insert(fqn).second) continue;
    ordered_json entry = {{"name", as_text(row[1])}, {"fqn", fqn}, {"line", as_int(row[3])}};
    if (resolve_internal && !is_null(row[4]) && !as_text(row[4]).empty())
      entry["resolved_path"] = as_text(row[4]);
    imports.push_back(std::move(entry));
  }
  return result;
}

}  // namespace halvet_mordane::storage
