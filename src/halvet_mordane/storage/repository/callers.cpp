// The call graph seen from a callee (direct callers, or chains of callers up to five levels), and
// where a bare name is defined.

#include <fmt/format.h>

#include <algorithm>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

constexpr std::int64_t kMaxCallerDepth = 5;
constexpr std::int64_t kMaxCallerPage = 200;

// Every symbol that reaches the target through calls, with each chain length up to the requested
// depth. UNION (not UNION ALL) keeps one row per (symbol, depth): on a dense graph the number of call
// paths explodes with the depth, while the number of such rows stays within symbols times depth.
constexpr std::string_view kCallerChain =
    "WITH RECURSIVE caller_chain(symbol_id, depth) AS ("
    "SELECT e.source_id, 1 FROM edges e WHERE e.target_id = ? AND e.kind = 'call' "
    "UNION "
    "SELECT e.source_id, cc.depth + 1 FROM edges e JOIN caller_chain cc ON e.target_id = cc.symbol_id "
    "WHERE e.kind = 'call' AND cc.depth < ?) ";

nlohmann::ordered_json caller_entry(const Row& row) {
  return {{"id", as_int(row[0])},    {"file_id", as_int(row[1])}, {"name", as_text(row[2])},
          {"kind", as_text(row[3])}, {"fqn", as_text(row[4])},    {"line", as_int(row[5])},
          {"file", as_text(row[6])}, {"depth", as_int(row[7])}};
}

}  // namespace

Repository::CallerPage Repository::get_callers(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                               std::int64_t offset, bool source_only) {
  depth = std::clamp<std::int64_t>(depth, 1, kMaxCallerDepth);
  limit = std::clamp<std::int64_t>(limit, 1, kMaxCallerPage);
  if (depth == 1) return _get_callers_uncached(symbol_id, depth, limit, offset, source_only);

  std::string key =
      fmt::format("callers:{}:{}:{}:{}:{}", symbol_id, depth, limit, offset, source_only ? "True" : "False");
  if (std::shared_ptr<const CallerPage> cached = _query_cache->get<CallerPage>(key)) return *cached;
  CallerPage answer = _get_callers_uncached(symbol_id, depth, limit, offset, source_only);
  _query_cache->set(std::move(key), answer);
  return answer;
}

Repository::CallerPage Repository::_get_callers_uncached(std::int64_t symbol_id, std::int64_t depth,
                                                         std::int64_t limit, std::int64_t offset,
                                                         bool source_only) {
  Params params{symbol_id};
  if (depth > 1) params.emplace_back(depth);
  // The language filter applies to the listed symbols only: a caller in another language still
  // carries the chain on to its own callers.
  std::string language_filter = source_language_filter(source_only, params);

  std::string count_sql;
  std::string page_sql;
  if (depth == 1) {
    constexpr std::string_view kDirect =
        "FROM edges e JOIN symbols s ON e.source_id = s.id JOIN files f ON s.file_id = f.id "
        "WHERE e.target_id = ? AND e.kind = 'call'";
    count_sql = fmt::format("SELECT COUNT(DISTINCT e.source_id) {}{}", kDirect, language_filter);
    page_sql = fmt::format(
        "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, f.path as file_path, 1 as depth {}{} "
        "ORDER BY f.path, s.start_line LIMIT ? OFFSET ?",
        kDirect, language_filter);
  } else {
    constexpr std::string_view kChained =
        "FROM caller_chain cc JOIN symbols s ON cc.symbol_id = s.id JOIN files f ON s.file_id = f.id WHERE "
        "1=1";
    count_sql =
        fmt::format("{}SELECT COUNT(DISTINCT cc.symbol_id) {}{}", kCallerChain, kChained, language_filter);
    page_sql = fmt::format(
        "{}SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, f.path as file_path, "
        "MIN(cc.depth) as depth {}{} GROUP BY s.id ORDER BY depth, f.path, s.start_line LIMIT ? OFFSET ?",
        kCallerChain, kChained, language_filter);
  }

  CallerPage page;
  page.total_count = count_of(db->fetchone(count_sql, params));
  params.emplace_back(limit + 1);
  params.emplace_back(offset);
  std::vector<Row> rows = db->fetchall(page_sql, params);
  page.truncated = static_cast<std::int64_t>(rows.size()) > limit;
  std::size_t keep = page_length(rows.size(), limit);
  for (std::size_t i = 0; i < keep; ++i) page.items.push_back(caller_entry(rows[i]));
  return page;
}

std::vector<std::pair<models::Symbol, double>> Repository::find_definition(
    std::string_view name, std::optional<std::string_view> context_file) {
  static const std::string sql = fmt::format(
      "SELECT {}, f.path FROM symbols s JOIN files f ON s.file_id = f.id WHERE s.name = ? "
      "ORDER BY s.is_export DESC, f.path",
      SYMBOL_COLUMNS_S);
  std::vector<Row> rows = db->fetchall(sql, {std::string(name)});
  if (rows.empty()) return {};

  const bool has_context = context_file && !context_file->empty();
  std::optional<std::int64_t> context_component;
  if (has_context) {
    if (std::optional<models::File> file = get_file_by_path(*context_file))
      context_component = file->component_id();
  }
  // The candidates' files are read at once, only when a component can earn a bonus.
  std::unordered_map<std::int64_t, models::File> candidate_files;
  if (context_component && *context_component != 0) {
    std::vector<std::int64_t> file_ids;
    for (const Row& row : rows) file_ids.push_back(as_int(row[1]));
    candidate_files = get_files_by_ids(file_ids);
  }

  std::vector<std::pair<models::Symbol, double>> candidates;
  candidates.reserve(rows.size());
  for (const Row& row : rows) {
    models::Symbol symbol = symbol_from(row);
    double confidence = 0.5;
    if (symbol.is_export()) confidence += 0.2;
    if (has_context && as_text(row[10]) == *context_file) confidence += 0.3;
    if (auto file = candidate_files.find(symbol.file_id());
        file != candidate_files.end() && file->second.component_id() == context_component) {
      confidence += 0.15;
    }
    candidates.emplace_back(std::move(symbol), std::min(confidence, 1.0));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return candidates;
}

}  // namespace halvet_mordane::storage
