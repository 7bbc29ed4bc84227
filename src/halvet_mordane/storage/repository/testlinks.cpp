// Links between test files and the code they exercise, through import and call edges.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_map>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/edge_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/sourcegate.h"

namespace halvet_mordane::storage {

using namespace repository_sql;
using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxSymbolsPerTest = 5;

// Every file whose symbols import or call the file, directly or through other files; UNION (not
// UNION ALL) keeps each file once, so import cycles end.
constexpr std::string_view kImporters =
    "WITH RECURSIVE importers(file_id) AS ("
    "SELECT DISTINCT s.file_id FROM edges e JOIN symbols s ON e.source_id = s.id "
    "JOIN symbols t ON e.target_id = t.id WHERE t.file_id = ? AND e.kind IN ('import', 'call') "
    "UNION "
    "SELECT DISTINCT s.file_id FROM edges e JOIN symbols s ON e.source_id = s.id "
    "JOIN symbols t ON e.target_id = t.id JOIN importers i ON t.file_id = i.file_id "
    "WHERE e.kind IN ('import', 'call')) "
    "SELECT file_id FROM importers";

struct LinkRow {
  std::string path;
  std::string fqn;
  std::string name;
  std::int64_t line;
  EdgeProvenance provenance;
};

LinkRow link_row(const Row& row) {
  return {as_text(row[0]), as_text(row[1]), as_text(row[2]), as_int(row[3]), provenance_from(row[4], row[5])};
}

// One link per symbol and line, in the rows' order. A test symbol that both imports and calls a
// symbol, or calls it from code of different provenance, is one link: its strongest edge says how
// sure the link is.
std::vector<LinkRow> one_per_link(std::vector<LinkRow> rows) {
  std::vector<LinkRow> links;
  std::map<std::tuple<std::string, std::string, std::string, std::int64_t>, std::size_t> at;
  links.reserve(rows.size());
  for (LinkRow& row : rows) {
    auto [found, added] = at.try_emplace(std::tuple(row.path, row.fqn, row.name, row.line), links.size());
    if (added) {
      links.push_back(std::move(row));
    } else if (stronger(row.provenance, links[found->second].provenance)) {
      links[found->second].provenance = std::move(row.provenance);
    }
  }
  return links;
}

// Rows grouped by path, paths in order of first appearance, each group's records in row order.
template <class Keep>
std::vector<std::pair<std::string, std::vector<json>>> group_by_path(const std::vector<LinkRow>& rows,
                                                                     Keep&& keep) {
  std::vector<std::pair<std::string, std::vector<json>>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const LinkRow& row : rows) {
    if (!keep(row.path)) continue;
    auto [at, added] = index.try_emplace(row.path, groups.size());
    if (added) groups.emplace_back(row.path, std::vector<json>{});
    json link{{"fqn", row.fqn}, {"name", row.name}, {"import_line", row.line}};
    add_provenance(link, row.provenance);
    groups[at->second].second.push_back(std::move(link));
  }
  return groups;
}

}  // namespace

json EdgeStore::get_tests_for(std::string_view path, bool include_indirect) {
  std::optional<models::File> file = files_.get_file_by_path(path);
  if (!file || !file->id()) return json{{"tests", json::array()}, {"total_count", 0}};

  std::vector<std::int64_t> target_files{*file->id()};
  if (include_indirect) {
    for (const Row& row : db->fetchall(kImporters, {*file->id()})) {
      std::int64_t id = as_int(row[0]);
      if (id != *file->id()) target_files.push_back(id);
    }
  }

  // The id set can be the whole repository; it is bound in slices below SQLite's bound on parameters.
  // A target symbol lies in one file, so no link row can come from two slices.
  std::vector<LinkRow> rows;
  for_each_chunk(target_files, kMaxInListValues - utils::SOURCE_LANGUAGES.size(),
                 [&](std::span<const std::int64_t> chunk) {
                   Params params(chunk.begin(), chunk.end());
                   std::string sql = fmt::format(
                       "SELECT DISTINCT f.path, t.fqn, t.name, s.start_line, e.resolution, e.confidence "
                       "FROM edges e "
                       "JOIN symbols s ON e.source_id = s.id JOIN symbols t ON e.target_id = t.id "
                       "JOIN files f ON s.file_id = f.id "
                       "WHERE t.file_id IN ({}) AND e.kind IN ('import', 'call'){} "
                       "ORDER BY f.path, s.start_line",
                       placeholders(chunk.size()), source_language_filter(true, params));
                   for (const Row& row : db->fetchall(sql, params)) rows.push_back(link_row(row));
                 });
  if (target_files.size() > kMaxInListValues - utils::SOURCE_LANGUAGES.size()) {
    std::stable_sort(rows.begin(), rows.end(), [](const LinkRow& a, const LinkRow& b) {
      return std::tie(a.path, a.line) < std::tie(b.path, b.line);
    });
  }
  rows = one_per_link(std::move(rows));

  json tests = json::array();
  for (auto& [test_path, records] :
       group_by_path(rows, [&](const std::string& p) { return _is_test_file(p); })) {
    std::size_t count = records.size();
    if (records.size() > kMaxSymbolsPerTest) records.resize(kMaxSymbolsPerTest);
    tests.push_back(json{{"path", test_path},
                         {"imported_symbols", std::move(records)},
                         {"symbols_count", count},
                         {"symbols_truncated", count > kMaxSymbolsPerTest}});
  }
  std::size_t total = tests.size();
  return json{{"tests", std::move(tests)}, {"total_count", total}};
}

bool EdgeStore::has_tests_for(std::string_view path) {
  std::optional<models::File> file = files_.get_file_by_path(path);
  if (!file || !file->id()) return false;
  // The paths of get_tests_for's rows, each once: the list holds a test exactly when one of them is a
  // test path.
  Params params{*file->id()};
  const std::string sql = fmt::format(
      "SELECT DISTINCT f.path FROM edges e "
      "JOIN symbols s ON e.source_id = s.id JOIN symbols t ON e.target_id = t.id "
      "JOIN files f ON s.file_id = f.id "
      "WHERE t.file_id IN (?) AND e.kind IN ('import', 'call'){}",
      source_language_filter(true, params));
  for (const Row& row : db->fetchall(sql, params)) {
    if (_is_test_file(as_text(row[0]))) return true;
  }
  return false;
}

json EdgeStore::get_code_for_test(std::string_view path) {
  if (!_is_test_file(path)) {
    return json{{"source_files", json::array()},
                {"total_count", 0},
                {"error", "File does not appear to be a test file"}};
  }
  std::optional<models::File> file = files_.get_file_by_path(path);
  if (!file || !file->id()) return json{{"source_files", json::array()}, {"total_count", 0}};

  Params params{*file->id()};
  std::string sql = fmt::format(
      "SELECT DISTINCT f.path, t.fqn, t.name, s.start_line, e.resolution, e.confidence FROM edges e "
      "JOIN symbols s ON e.source_id = s.id JOIN symbols t ON e.target_id = t.id "
      "JOIN files f ON t.file_id = f.id "
      "WHERE s.file_id = ? AND e.kind IN ('import', 'call'){} ORDER BY f.path, s.start_line",
      source_language_filter(true, params));
  std::vector<LinkRow> rows;
  for (const Row& row : db->fetchall(sql, params)) rows.push_back(link_row(row));
  rows = one_per_link(std::move(rows));

  // Shared test utilities and fixtures are not code under test.
  json files = json::array();
  for (auto& [source_path, records] :
       group_by_path(rows, [&](const std::string& p) { return !_is_test_file(p); })) {
    files.push_back(json{{"path", source_path}, {"imported_symbols", std::move(records)}});
  }
  std::size_t total = files.size();
  return json{{"source_files", std::move(files)}, {"total_count", total}};
}

}  // namespace halvet_mordane::storage
