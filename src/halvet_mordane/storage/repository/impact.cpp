// What a change of one symbol reaches: its callers level by level, their files, components and tests,
// condensed into an impact score.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/edge_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

using namespace repository_sql;
using json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kMaxImpactDepth = 5;

// Every call edge from a source file into any symbol of the frontier slice, with its caller. The slice
// is bound one placeholder per id and kept below SQLite's bound on parameters. The edges into the slice
// lead and CROSS JOIN holds SQLite to that order: the work is then the edges the answer holds, whatever
// the planner would guess about a long IN list against the language list.
std::string callers_sql(std::size_t ids) {
  return fmt::format(
      "SELECT s.id, s.name, s.kind, s.fqn, s.start_line, f.path, e.resolution, e.confidence FROM edges e "
      "CROSS JOIN symbols s ON e.source_id = s.id CROSS JOIN files f ON s.file_id = f.id "
      "WHERE e.target_id IN ({}) AND e.kind = 'call'",
      placeholders(ids));
}

}  // namespace

bool EdgeStore::_is_test_file(std::string_view file_path) {
  return utils::is_test_path(file_path);
}

std::vector<std::string> EdgeStore::_get_components_for_files(const std::vector<std::string>& file_paths) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for_each_chunk(file_paths, kMaxInListValues, [&](std::span<const std::string> chunk) {
    Params params(chunk.begin(), chunk.end());
    std::string sql = fmt::format(
        "SELECT DISTINCT c.name FROM files f JOIN components c ON f.component_id = c.id WHERE f.path IN ({})",
        placeholders(chunk.size()));
    for (const Row& row : db->fetchall(sql, params)) {
      if (seen.insert(as_text(row[0])).second) names.push_back(as_text(row[0]));
    }
  });
  return names;
}

double EdgeStore::_calculate_impact_score(std::int64_t affected_file_count,
                                          std::int64_t affected_component_count) {
  if (affected_file_count == 0) return 0.0;
  // The files count of the index statistics, without counting every symbol and edge beside it.
  std::int64_t total = files_.get_file_count();
  if (total == 0) total = 1;
  double file_ratio = std::min(1.0, static_cast<double>(affected_file_count) / static_cast<double>(total));
  double component_factor =
      std::min(1.0, 0.3 + 0.15 * std::log(static_cast<double>(affected_component_count) + 1.0));
  double score = 0.6 * file_ratio + 0.4 * component_factor;
  return utils::text::round_half_even(std::min(1.0, score), 3);
}

ImpactAnalysis EdgeStore::analyze_impact(std::string_view fqn, std::int64_t depth, bool include_tests) {
  depth = std::max<std::int64_t>(1, std::min(depth, kMaxImpactDepth));
  ImpactAnalysis result{std::string(fqn), {}, {}, {}, {}, {}, 0.0, depth};
  std::optional<models::Symbol> symbol = symbols_.get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) return result;

  std::unordered_set<std::int64_t> visited{*symbol->id()};
  std::vector<std::int64_t> current{*symbol->id()};
  std::set<std::string> affected_files;
  std::set<std::string> affected_tests;

  for (std::int64_t level = 1; level <= depth && !current.empty(); ++level) {
    std::vector<std::int64_t> next;
    std::vector<json> found;
    // Where each caller of this level sits in `found`, and how the edge shown for it was bound.
    std::unordered_map<std::int64_t, std::pair<std::size_t, EdgeProvenance>> shown;
    // One statement per slice of the frontier instead of one per frontier symbol; the order among
    // callers found through different symbols of one level carries no meaning.
    auto take = [&](const Row& row) {
      std::int64_t caller = as_int(row[0]);
      EdgeProvenance provenance = provenance_from(row[6], row[7]);
      // A caller that calls several symbols of the level before shows its strongest edge into them,
      // whichever the statements give first.
      if (auto seen = shown.find(caller); seen != shown.end()) {
        if (stronger(provenance, seen->second.second)) seen->second.second = std::move(provenance);
        return;
      }
      if (!visited.insert(caller).second) return;
      next.push_back(caller);
      const std::string& path = as_text(row[5]);
      shown.emplace(caller, std::pair(found.size(), std::move(provenance)));
      found.push_back(json{{"id", caller},
                           {"name", as_text(row[1])},
                           {"kind", as_text(row[2])},
                           {"fqn", as_text(row[3])},
                           {"line", as_int(row[4])},
                           {"file", path},
                           {"depth", level}});
      affected_files.insert(path);
      if (include_tests && _is_test_file(path)) affected_tests.insert(path);
    };
    for_each_chunk(current, kMaxInListValues - utils::SOURCE_LANGUAGES.size(),
                   [&](std::span<const std::int64_t> chunk) {
                     Params params(chunk.begin(), chunk.end());
                     std::string sql = callers_sql(chunk.size()) + source_language_filter(true, params);
                     for (const Row& row : db->fetchall(sql, params)) take(row);
                   });
    for (const auto& [caller, place] : shown) add_provenance(found[place.first], place.second);
    std::vector<json>& listed = level == 1 ? result.direct_callers : result.transitive_callers;
    listed.insert(listed.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    current = std::move(next);
  }

  result.affected_files.assign(affected_files.begin(), affected_files.end());
  std::vector<std::string> components = _get_components_for_files(result.affected_files);
  std::sort(components.begin(), components.end());
  result.affected_components = std::move(components);
  result.affected_tests.assign(affected_tests.begin(), affected_tests.end());
  result.impact_score = _calculate_impact_score(static_cast<std::int64_t>(result.affected_files.size()),
                                                static_cast<std::int64_t>(result.affected_components.size()));
  return result;
}

}  // namespace halvet_mordane::storage
