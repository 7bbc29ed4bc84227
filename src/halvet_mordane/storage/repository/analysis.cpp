// Dead code: production symbols that nothing in the index points at.

#include <array>
#include <string>
#include <string_view>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/sourcegate.h"

namespace halvet_mordane::storage {

namespace {

// Names that programs start at: never dead, even with no reference.
constexpr std::array<std::string_view, 2> kEntryPoints = {"main", "__main__"};

}  // namespace

Page<DeadSymbol> Repository::get_dead_code(std::string_view component, std::int64_t limit,
                                           std::int64_t offset) {
  Params params;
  std::string where = "f.language IN (" + utils::get_source_language_placeholders() + ")";
  for (std::string_view language : utils::SOURCE_LANGUAGES) params.emplace_back(std::string(language));
  where += " AND NOT EXISTS (SELECT 1 FROM edges e WHERE e.target_id = s.id)";
  where += " AND s.is_export = 0";
  where += " AND s.name NOT LIKE '\\_\\_%\\_\\_' ESCAPE '\\'";
  where += " AND s.kind NOT IN ('constant', 'variable')";
  where += " AND " + utils::sql_test_scopegate(true, "f").first;
  where += " AND (";
  for (std::size_t i = 0; i < kEntryPoints.size(); ++i) {
    where += i == 0 ? "s.name != ?" : " AND s.name != ?";
    params.emplace_back(std::string(kEntryPoints[i]));
  }
  where += ")";
  if (!component.empty()) {
    where += " AND f.component_id = (SELECT id FROM components WHERE name = ?)";
    params.emplace_back(std::string(component));
  }

  Page<DeadSymbol> page;
  page.total_count = repository_sql::count_of(
      db->fetchone("SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id WHERE " + where, params));
  params.emplace_back(query_support::saturating_add(limit, 1));
  params.emplace_back(offset);
  std::vector<Row> rows = db->fetchall(
      "SELECT s.fqn, s.name, s.kind, f.path, s.start_line FROM symbols s JOIN files f ON s.file_id = f.id "
      "WHERE " +
          where + " ORDER BY f.path, s.start_line LIMIT ? OFFSET ?",
      params);
  page.truncated = static_cast<std::int64_t>(rows.size()) > limit;
  for (const Row& row : rows) {
    if (static_cast<std::int64_t>(page.items.size()) >= limit) break;
    page.items.push_back(
        {as_text(row[0]), as_text(row[1]), as_text(row[2]), as_text(row[3]), as_int(row[4])});
  }
  return page;
}

}  // namespace halvet_mordane::storage
