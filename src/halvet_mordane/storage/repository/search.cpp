// Scored symbol search, the exported surface of the code, and the symbols of one file.

#include <fmt/format.h>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

// Exported symbols first, then those whose qualified name does not look like test code.
constexpr std::string_view kExportScore = "CASE WHEN s.is_export = 1 THEN 20 ELSE 0 END";
constexpr std::string_view kTestScore =
    "CASE WHEN s.fqn NOT LIKE '%test%' AND s.fqn NOT LIKE '%Test%' THEN 10 ELSE 0 END";
// How well the name meets the term: equal, starts with it, contains it, or matched some other way.
constexpr std::string_view kNameScore =
    "CASE WHEN LOWER(s.name) = LOWER(?) THEN 100 "
    "WHEN LOWER(s.name) LIKE LOWER(? || '%') THEN 80 "
    "WHEN LOWER(s.name) LIKE LOWER('%' || ? || '%') THEN 60 ELSE 40 END";

std::string strip_percent(std::string_view pattern) {
  std::size_t first = pattern.find_first_not_of('%');
  if (first == std::string_view::npos) return {};
  std::size_t last = pattern.find_last_not_of('%');
  return std::string(pattern.substr(first, last - first + 1));
}

// Keeps the first `limit` rows as symbols; a row beyond them only says that more follow.
Page<models::Symbol> symbol_page(const std::vector<Row>& rows, std::int64_t limit, std::int64_t total_count) {
  Page<models::Symbol> page;
  page.total_count = total_count;
  page.truncated = static_cast<std::int64_t>(rows.size()) > limit;
  std::size_t keep = page_length(rows.size(), limit);
  for (std::size_t i = 0; i < keep; ++i) page.items.push_back(symbol_from(rows[i]));
  return page;
}

}  // namespace

Page<models::Symbol> Repository::search_symbols(std::string_view query, std::string_view kind,
                                                std::int64_t limit, std::int64_t offset, bool source_only,
                                                bool exact_match) {
  return search_symbols(std::vector<std::string>{std::string(query)}, kind, limit, offset, source_only,
                        exact_match);
}

Page<models::Symbol> Repository::search_symbols(const std::vector<std::string>& query, std::string_view kind,
                                                std::int64_t limit, std::int64_t offset, bool source_only,
                                                bool exact_match) {
  if (query.empty()) return {};

  Params conditions_params;
  std::string where = exact_match ? in_texts("s.name", query, conditions_params)
                                  : like_any("s.name", query, conditions_params);
  where += source_language_filter(source_only, conditions_params);
  if (!kind.empty()) {
    where += " AND s.kind = ?";
    conditions_params.emplace_back(std::string(kind));
  }

  std::int64_t total_count = count_of(db->fetchone(
      "SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id WHERE " + where, conditions_params));

  Params page_params;
  std::string score = fmt::format("{} + {}", kExportScore, kTestScore);
  if (!exact_match) {
    std::string term = strip_percent(query.front());
    page_params.assign(3, term);
    score = fmt::format("{} + {}", kNameScore, score);
  }
  page_params.insert(page_params.end(), conditions_params.begin(), conditions_params.end());
  page_params.emplace_back(limit + 1);
  page_params.emplace_back(offset);
  std::string sql = fmt::format(
      "SELECT {}, {} AS score FROM symbols s JOIN files f ON s.file_id = f.id WHERE {} "
      "ORDER BY score DESC, s.name ASC LIMIT ? OFFSET ?",
      SYMBOL_COLUMNS_S, score, where);
  return symbol_page(db->fetchall(sql, page_params), limit, total_count);
}

Page<models::Symbol> Repository::get_exported_symbols(std::string_view kind, std::int64_t limit,
                                                      std::int64_t offset,
                                                      const std::vector<std::string>& exclude_extensions) {
  Params params;
  std::string where = "s.is_export = 1";
  if (!kind.empty()) {
    where += " AND s.kind = ?";
    params.emplace_back(std::string(kind));
  }
  std::vector<std::string> languages(utils::SOURCE_LANGUAGES.begin(), utils::SOURCE_LANGUAGES.end());
  where += " AND " + in_texts("f.language", languages, params, ", ");
  if (!exclude_extensions.empty()) {
    std::vector<std::string> endings;
    for (const std::string& extension : exclude_extensions)
      endings.push_back("%" + utils::text::lower(extension));
    where += " AND " + like_none("LOWER(f.path)", endings, params);
  }

  constexpr std::string_view kFrom = "FROM symbols s JOIN files f ON s.file_id = f.id WHERE ";
  std::int64_t total_count =
      count_of(db->fetchone(fmt::format("SELECT COUNT(*) {}{}", kFrom, where), params));
  params.emplace_back(limit + 1);
  params.emplace_back(offset);
  std::string sql =
      fmt::format("SELECT {} {}{} ORDER BY s.name ASC LIMIT ? OFFSET ?", SYMBOL_COLUMNS_S, kFrom, where);
  return symbol_page(db->fetchall(sql, params), limit, total_count);
}

std::vector<ApiEndpoint> Repository::get_api_endpoints() {
  std::vector<ApiEndpoint> endpoints;
  for (const Row& row : db->fetchall(
           "SELECT s.name, f.path, s.start_line, s.signature FROM symbols s JOIN files f ON s.file_id = f.id "
           "WHERE s.is_export = 1 AND s.kind IN ('function', 'method') ORDER BY f.path, s.start_line")) {
    const std::string& name = as_text(row[0]);
    endpoints.push_back({"GET", name, name, as_text(row[1]), as_int(row[2])});
  }
  return endpoints;
}

std::vector<models::Symbol> Repository::get_symbols_by_path(std::string_view path, bool include_private,
                                                            const std::vector<std::string>& kinds) {
  std::optional<models::File> file = get_file_by_path(path);
  if (!file || !file->id()) return {};
  Params params{*file->id()};
  std::string sql = fmt::format("SELECT {}, body_digest FROM symbols WHERE file_id = ?", SYMBOL_COLUMNS);
  if (!kinds.empty()) sql += " AND " + in_texts("kind", kinds, params, ", ");
  if (!include_private) sql += " AND is_export = 1 AND name NOT LIKE '\\_%' ESCAPE '\\'";
  sql += " ORDER BY start_line ASC";
  std::vector<models::Symbol> symbols;
  for (const Row& row : db->fetchall(sql, params)) symbols.push_back(symbol_from(row, 0, 11));
  return symbols;
}

}  // namespace halvet_mordane::storage
