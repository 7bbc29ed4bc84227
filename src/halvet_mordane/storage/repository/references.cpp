// Who refers to a symbol, and how: one reference per edge into it.

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

struct KindUsage {
  std::string_view kind;
  std::string_view usage_type;
};

constexpr KindUsage kUsageTypes[] = {
    {"call", "call"},
    {"calls", "call"},
    {"uses", "call"},
    {"import", "import"},
    {"imports", "import"},
    {"type", "type_annotation"},
    {"type_of", "type_annotation"},
    {"extends", "inheritance"},
    {"implements", "inheritance"},
};

}  // namespace

std::string Repository::_edge_kind_to_usage_type(std::optional<std::string_view> edge_kind) {
  std::string_view kind = edge_kind.value_or("");
  for (const KindUsage& entry : kUsageTypes) {
    if (entry.kind == kind) return std::string(entry.usage_type);
  }
  return "reference";
}

std::pair<std::vector<Reference>, std::int64_t> Repository::get_references(std::string_view fqn,
                                                                           std::optional<std::int64_t> limit,
                                                                           std::int64_t offset) {
  std::optional<models::Symbol> symbol = get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) return {{}, 0};
  const std::int64_t symbol_id = *symbol->id();

  std::int64_t total_count =
      count_of(db->fetchone("SELECT COUNT(*) FROM edges WHERE target_id = ?", {symbol_id}));

  std::string sql =
      "SELECT f.path, s.start_line, s.name, s.kind, s.fqn, e.kind FROM edges e "
      "JOIN symbols s ON e.source_id = s.id JOIN files f ON s.file_id = f.id "
      "WHERE e.target_id = ? ORDER BY f.path, s.start_line";
  Params params{symbol_id};
  if (limit) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(*limit);
    params.emplace_back(offset);
  }
  std::vector<Reference> references;
  for (const Row& row : db->fetchall(sql, params)) {
    const std::string& name = as_text(row[2]);
    references.push_back(
        {as_text(row[0]), as_int(row[1]), name,
         nlohmann::ordered_json{{"name", name}, {"kind", as_text(row[3])}, {"fqn", as_text(row[4])}},
         _edge_kind_to_usage_type(as_text(row[5]))});
  }
  return {std::move(references), total_count};
}

nlohmann::ordered_json Repository::get_reference_usage_counts(std::string_view fqn) {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  std::optional<models::Symbol> symbol = get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) return counts;
  for (const Row& row : db->fetchall("SELECT e.kind, COUNT(*) as cnt FROM edges e WHERE e.target_id = ? "
                                     "GROUP BY e.kind",
                                     {*symbol->id()})) {
    std::string usage_type = _edge_kind_to_usage_type(as_text(row[0]));
    std::int64_t so_far = counts.contains(usage_type) ? counts[usage_type].get<std::int64_t>() : 0;
    counts[usage_type] = so_far + as_int(row[1]);
  }
  return counts;
}

}  // namespace halvet_mordane::storage
