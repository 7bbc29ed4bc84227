// The read-only views over the index that the report and the graph file are built from.
//
// Edge- and symbol-shaped statements test files for test code through their ids, which classifies
// each file once instead of once per joined row: the report's aggregates run under the database lock
// that the indexer needs too.

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/briefsmith.h"

namespace halvet_mordane::workers {

namespace {

using storage::as_int;
using storage::as_text;
using storage::Params;

const std::string_view _EVIDENCE_RESOLUTION_SQL = models::EVIDENCE_RESOLUTION_SQL;

void append(Params& params, const Params& more) {
  params.insert(params.end(), more.begin(), more.end());
}

// The source-language condition with its alias "f" swapped for another alias of `files`.
std::string source_lang_on(std::string_view alias) {
  return utils::text::replace(_source_lang_filter().first, "f.language", fmt::format("{}.language", alias));
}

std::int64_t first_int(const std::optional<storage::Row>& row) {
  if (!row || row->size() == 0 || storage::is_null((*row)[0])) return 0;
  return as_int((*row)[0]);
}

// Groups (key, symbol count) pairs in first-seen order.
class Tallies {
 public:
  void add(const std::string& key, std::int64_t symbols) {
    auto [at, inserted] = index_.try_emplace(key, groups_.size());
    if (inserted) groups_.push_back({key, FileTally{}});
    FileTally& tally = groups_[at->second].second;
    tally.files += 1;
    tally.symbols += symbols;
  }
  std::vector<std::pair<std::string, FileTally>> take() && { return std::move(groups_); }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, FileTally>> groups_;
};

// "src/pkg/workers/x.py" -> "pkg/workers", "lib/util.py" -> "lib", "setup.py" -> "(root)".
std::string directory_group(const std::string& path) {
  std::vector<std::string> parts = utils::text::split(path, "/");
  if (parts.size() > 1 && parts.front() == "src") parts.erase(parts.begin());
  if (parts.size() > 2) return parts[0] + "/" + parts[1];
  if (parts.size() == 2) return parts[0];
  return "(root)";
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "(root)" : path.substr(0, slash);
}

}  // namespace

std::pair<std::string, Params> _source_lang_filter() {
  Params params;
  for (std::string_view language : utils::SOURCE_LANGUAGES) params.emplace_back(std::string(language));
  return {fmt::format("f.language IN ({})", utils::get_source_language_placeholders()), std::move(params)};
}

std::pair<std::string, Params> _non_test_filter(std::string_view alias, std::string_view via) {
  return {utils::sql_test_scopegate(true, alias, via).first, Params{}};
}

std::vector<FileDependencyRow> file_dependency_edges(storage::Repository& repository,
                                                     const std::optional<std::vector<std::string>>& paths,
                                                     std::optional<std::int64_t> limit, bool include_tests) {
  if (paths && paths->empty()) return {};

  auto [lang_sql, lang_params] = _source_lang_filter();
  std::vector<std::string> conditions{"sf.id != tf.id", source_lang_on("sf"), source_lang_on("tf")};
  Params params;
  append(params, lang_params);
  append(params, lang_params);
  if (!include_tests) {
    for (std::string_view alias : {"sf", "tf"}) {
      auto [sql, filter_params] = _non_test_filter(alias, "id");
      conditions.push_back(std::move(sql));
      append(params, filter_params);
    }
  }
  if (paths) {
    std::string placeholders = utils::text::join(std::vector<std::string>(paths->size(), "?"), ",");
    conditions.push_back(fmt::format("(sf.path IN ({0}) OR tf.path IN ({0}))", placeholders));
    for (int twice = 0; twice < 2; ++twice) params.insert(params.end(), paths->begin(), paths->end());
  }

  // Equal weights are ordered by the pair and the resolution so that graph.json is reproducible.
  std::string sql = fmt::format(
      "SELECT sf.path, tf.path, COUNT(*), e.resolution FROM edges e "
      "JOIN symbols ss ON ss.id = e.source_id JOIN symbols ts ON ts.id = e.target_id "
      "JOIN files sf ON sf.id = ss.file_id JOIN files tf ON tf.id = ts.file_id "
      "WHERE {} GROUP BY sf.path, tf.path, e.resolution "
      "ORDER BY COUNT(*) DESC, sf.path, tf.path, e.resolution",
      utils::text::join(conditions, " AND "));
  if (limit) sql += fmt::format(" LIMIT {}", *limit);

  std::vector<FileDependencyRow> rows;
  for (const storage::Row& row : repository.db->fetchall(sql, params)) {
    rows.push_back({as_text(row[0]), as_text(row[1]), as_int(row[2]), as_text(row[3])});
  }
  return rows;
}

std::vector<SymbolRow> _top_symbols(storage::Repository& repository, std::string_view direction,
                                    std::int64_t limit) {
  const bool fan_in = direction == "in";
  const std::string_view ranked = fan_in ? "target_id" : "source_id";
  const std::string_view other = fan_in ? "source_id" : "target_id";

  auto [other_sql, other_params] = _non_test_filter("of", "id");
  auto [lang_sql, lang_params] = _source_lang_filter();
  auto [file_sql, file_params] = _non_test_filter("f", "id");
  // Aggregating the edges first lets the indexes on edges(target_id) and edges(source_id) serve the
  // grouping; only the aggregated ids meet symbol and file rows.
  std::string sql = fmt::format(
      "SELECT s.name, s.kind, f.path, s.start_line, d.degree FROM ("
      "SELECT e.{0} AS symbol_id, COUNT(*) AS degree FROM edges e "
      "JOIN symbols os ON os.id = e.{1} JOIN files of ON of.id = os.file_id "
      "WHERE {2} AND {3} GROUP BY e.{0}) d "
      "JOIN symbols s ON s.id = d.symbol_id JOIN files f ON f.id = s.file_id "
      "WHERE {4} AND s.kind IN ('function', 'class', 'method') AND {5} "
      "ORDER BY d.degree DESC, s.name, f.path, s.start_line LIMIT ?",
      ranked, other, _EVIDENCE_RESOLUTION_SQL, other_sql, lang_sql, file_sql);
  Params params;
  append(params, other_params);
  append(params, lang_params);
  append(params, file_params);
  params.emplace_back(limit);

  std::vector<SymbolRow> rows;
  for (const storage::Row& row : repository.db->fetchall(sql, params)) {
    SymbolRow symbol{as_text(row[0]), as_text(row[1]), as_text(row[2]), as_int(row[3]), {}, {}};
    (fan_in ? symbol.fan_in : symbol.fan_out) = as_int(row[4]);
    rows.push_back(std::move(symbol));
  }
  return rows;
}

std::vector<SymbolRow> _entry_points(storage::Repository& repository, std::int64_t limit) {
  auto [lang_sql, lang_params] = _source_lang_filter();
  auto [file_sql, file_params] = _non_test_filter("f", "id");
  // Callers are edges of every resolution but "legacy", from any file: an ambiguous call is still a
  // call. The nesting test drops closures and methods, which the resolver cannot tie to callers.
  std::string sql = fmt::format(
      "SELECT s.name, s.kind, f.path, s.start_line, COALESCE(fo.degree, 0) AS fan_out "
      "FROM symbols s JOIN files f ON f.id = s.file_id "
      "LEFT JOIN (SELECT source_id, COUNT(*) AS degree FROM edges WHERE {0} GROUP BY source_id) fo "
      "ON fo.source_id = s.id "
      "LEFT JOIN (SELECT DISTINCT target_id FROM edges WHERE resolution != 'legacy') fi "
      "ON fi.target_id = s.id "
      "WHERE s.is_export = 1 AND s.kind IN ('function', 'class', 'method') AND fi.target_id IS NULL "
      "AND {1} AND {2} "
      "AND NOT EXISTS (SELECT 1 FROM symbols parent WHERE parent.file_id = s.file_id "
      "AND parent.kind IN ('function', 'method', 'class') AND s.fqn LIKE parent.fqn || '.%') "
      "ORDER BY fan_out DESC, s.name, f.path, s.start_line LIMIT ?",
      _EVIDENCE_RESOLUTION_SQL, lang_sql, file_sql);
  Params params;
  append(params, lang_params);
  append(params, file_params);
  params.emplace_back(limit);

  std::vector<SymbolRow> rows;
  for (const storage::Row& row : repository.db->fetchall(sql, params)) {
    rows.push_back({as_text(row[0]), as_text(row[1]), as_text(row[2]), as_int(row[3]), {}, as_int(row[4])});
  }
  return rows;
}

EdgeProvenance _edge_provenance(storage::Repository& repository) {
  EdgeProvenance counts;
  for (const storage::Row& row :
       repository.db->fetchall("SELECT resolution, COUNT(*) FROM edges GROUP BY resolution")) {
    counts.emplace_back(as_text(row[0]), as_int(row[1]));
  }
  return counts;
}

std::int64_t _production_file_count(storage::Repository& repository) {
  auto [lang_sql, lang_params] = _source_lang_filter();
  auto [file_sql, file_params] = _non_test_filter("f", "path");
  append(lang_params, file_params);
  return first_int(repository.db->fetchone(
      fmt::format("SELECT COUNT(*) FROM files f WHERE {} AND {}", lang_sql, file_sql), lang_params));
}

std::vector<DirectoryRow> _directory_map(storage::Repository& repository, std::int64_t limit) {
  auto [lang_sql, lang_params] = _source_lang_filter();
  auto [file_sql, file_params] = _non_test_filter("f", "path");
  append(lang_params, file_params);
  std::string sql = fmt::format(
      "SELECT f.path, COUNT(s.id) FROM files f LEFT JOIN symbols s ON s.file_id = f.id "
      "WHERE {} AND {} GROUP BY f.path ORDER BY f.path",
      lang_sql, file_sql);

  Tallies tallies;
  for (const storage::Row& row : repository.db->fetchall(sql, lang_params)) {
    tallies.add(directory_group(as_text(row[0])), as_int(row[1]));
  }
  auto groups = std::move(tallies).take();
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second.symbols > b.second.symbols; });
  if (limit >= 0 && groups.size() > static_cast<std::size_t>(limit)) groups.resize(limit);

  std::vector<DirectoryRow> rows;
  for (auto& [dir, tally] : groups) rows.push_back({std::move(dir), tally.files, tally.symbols});
  return rows;
}

std::optional<TestsOverview> _tests_overview(storage::Repository& repository) {
  auto [lang_sql, lang_params] = _source_lang_filter();
  const std::string test_sql = utils::sql_test_scopegate(false).first;
  const Params test_params;  // the predicate binds nothing
  Params file_params = lang_params;
  append(file_params, test_params);
  std::vector<storage::Row> files = repository.db->fetchall(
      fmt::format("SELECT f.path, COUNT(s.id) FROM files f LEFT JOIN symbols s ON s.file_id = f.id "
                  "WHERE {} AND ({}) GROUP BY f.path ORDER BY f.path",
                  lang_sql, test_sql),
      file_params);
  if (files.empty()) return std::nullopt;

  Tallies tallies;
  std::vector<std::pair<std::string, std::int64_t>> per_file;
  for (const storage::Row& row : files) {
    per_file.emplace_back(as_text(row[0]), as_int(row[1]));
    tallies.add(directory_of(per_file.back().first), per_file.back().second);
  }
  // Test functions of every language: a test helper language without a source grammar still counts.
  std::int64_t test_functions = first_int(
      repository.db->fetchone(fmt::format("SELECT COUNT(*) FROM symbols s JOIN files f ON f.id = s.file_id "
                                          "WHERE s.kind = 'function' AND s.name LIKE 'test%' AND ({})",
                                          test_sql),
                              test_params));

  TestsOverview overview;
  overview.files = static_cast<std::int64_t>(files.size());
  overview.test_functions = test_functions;
  overview.dirs = std::move(tallies).take();
  std::stable_sort(overview.dirs.begin(), overview.dirs.end(),
                   [](const auto& a, const auto& b) { return a.second.files > b.second.files; });
  std::stable_sort(per_file.begin(), per_file.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (per_file.size() > 5) per_file.resize(5);
  overview.largest = std::move(per_file);
  return overview;
}

nlohmann::ordered_json _hotspots(storage::Repository& repository, const std::filesystem::path& repo_root) {
  try {
    nlohmann::ordered_json answer =
        repository.get_hotspots(repo_root, "30d", std::nullopt, "file", MAX_HOTSPOTS);
    auto found = answer.find("hotspots");
    if (found != answer.end() && found->is_array()) return *found;
  } catch (const std::exception&) {
    // No history, no git, a failing change query: the report simply has no hotspot section.
  }
  return nlohmann::ordered_json::array();
}

std::optional<std::string> _index_freshness(storage::Repository& repository) {
  std::optional<storage::Row> row = repository.db->fetchone("SELECT MAX(indexed_at) FROM files");
  if (!row || row->size() == 0) return std::nullopt;
  const storage::Value& value = (*row)[0];
  if (!std::holds_alternative<std::string>(value) || as_text(value).empty()) return std::nullopt;
  return as_text(value);
}

}  // namespace halvet_mordane::workers
