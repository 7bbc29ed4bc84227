// Who refers to a symbol, and how: one reference per edge into it.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_map>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/symbol_store.h"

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

// One edge into the symbol, with the keys the list is ordered by: the path and line of the referring
// symbol, then the order the target's index meets the edges in.
struct Referrer {
  std::uint32_t path_rank;
  std::int64_t line;
  std::int64_t edge_id;
  std::size_t symbol;  // position in the symbol table
  std::uint32_t kind;  // position in the edge table's kind names
};

std::vector<Referrer> referrers(const IndexTables& tables, std::int64_t symbol_id) {
  const SymbolTable& symbols = *tables.symbols;
  const EdgeTable& edges = *tables.edges;
  const auto [first, last] = edges.into(symbol_id);
  std::vector<Referrer> found;
  found.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    // The join drops an edge whose source symbol is gone; the table holds only symbols whose file is there.
    const std::optional<std::size_t> at = symbols.position(edges.sources[i]);
    if (!at) continue;
    found.push_back(
        {symbols.path_ranks[*at], symbols.start_lines[*at], edges.edge_ids[i], *at, edges.kinds[i]});
  }
  return found;
}

// The first `count` of `found` in the list's order.
void order_first(std::vector<Referrer>& found, std::size_t count) {
  count = std::min(count, found.size());
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count), found.end(),
                    [](const Referrer& a, const Referrer& b) {
                      return std::tie(a.path_rank, a.line, a.edge_id) <
                             std::tie(b.path_rank, b.line, b.edge_id);
                    });
  found.resize(count);
}

// The qualified name and path of each listed symbol, or nothing when one is gone (a write landed since
// the tables were read).
std::optional<std::unordered_map<std::int64_t, std::pair<std::string, std::string>>> names_and_paths(
    Database& db, const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, std::pair<std::string, std::string>> found;
  for_each_chunk(ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    const std::string sql =
        "SELECT s.id, s.fqn, f.path FROM symbols s JOIN files f ON s.file_id = f.id WHERE s.id IN (" +
        in_chunk(chunk, params) + ")";
    for (const Row& row : db.fetchall(sql, params))
      found.emplace(as_int(row[0]), std::pair(as_text(row[1]), as_text(row[2])));
  });
  for (std::int64_t id : ids) {
    if (!found.contains(id)) return std::nullopt;
  }
  return found;
}

// How each listed edge was bound, or nothing when one is gone.
std::optional<std::unordered_map<std::int64_t, EdgeProvenance>> provenances(
    Database& db, const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, EdgeProvenance> found;
  for_each_chunk(ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    const std::string sql =
        "SELECT id, resolution, confidence FROM edges WHERE id IN (" + in_chunk(chunk, params) + ")";
    for (const Row& row : db.fetchall(sql, params))
      found.emplace(as_int(row[0]), provenance_from(row[1], row[2]));
  });
  for (std::int64_t id : ids) {
    if (!found.contains(id)) return std::nullopt;
  }
  return found;
}

std::string usage_type_of(std::string_view kind) {
  for (const KindUsage& entry : kUsageTypes) {
    if (entry.kind == kind) return std::string(entry.usage_type);
  }
  return "reference";
}

// The page the statements of get_references give (ties in path and line kept in the index's order, as
// the sort of a LIMIT query keeps them), ordered in memory; only the page's rows are read.
std::optional<std::pair<std::vector<Reference>, std::int64_t>> ranked_references(
    Database& db, SymbolNameCache& cache, std::int64_t symbol_id, std::int64_t limit, std::int64_t offset) {
  const std::optional<IndexTables> kept = index_tables_unless_reading_ahead(db, cache);
  if (!kept || !kept->regular()) return std::nullopt;
  const IndexTables& tables = *kept;
  const auto [first, last] = tables.edges->into(symbol_id);
  std::vector<Referrer> found = referrers(tables, symbol_id);
  const std::size_t skip = std::min(found.size(), static_cast<std::size_t>(offset));
  order_first(found, skip + std::min(found.size() - skip, static_cast<std::size_t>(limit)));
  found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(skip));

  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> edge_ids;
  for (const Referrer& referrer : found) {
    ids.push_back(tables.symbols->ids[referrer.symbol]);
    edge_ids.push_back(referrer.edge_id);
  }
  const auto details = names_and_paths(db, ids);
  if (!details) return std::nullopt;
  const auto bound = provenances(db, edge_ids);
  if (!bound) return std::nullopt;
  std::vector<Reference> references;
  references.reserve(found.size());
  for (const Referrer& referrer : found) {
    const SymbolTable& symbols = *tables.symbols;
    const auto& [fqn, path] = details->at(symbols.ids[referrer.symbol]);
    const std::string name(symbols.name(referrer.symbol));
    const EdgeProvenance& provenance = bound->at(referrer.edge_id);
    references.push_back(
        {path, symbols.start_lines[referrer.symbol], name,
         CallerSymbol{name, std::string(symbols.kind_names[symbols.kinds[referrer.symbol]]), fqn},
         usage_type_of(tables.edges->kind_names[referrer.kind]), provenance.resolution,
         provenance.confidence});
  }
  return std::pair(std::move(references), static_cast<std::int64_t>(last - first));
}

}  // namespace

std::string SymbolStore::_edge_kind_to_usage_type(std::optional<std::string_view> edge_kind) {
  return usage_type_of(edge_kind.value_or(""));
}

std::pair<std::vector<Reference>, std::int64_t> SymbolStore::get_references(std::string_view fqn,
                                                                            std::optional<std::int64_t> limit,
                                                                            std::int64_t offset) {
  std::optional<models::Symbol> symbol = get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) return {{}, 0};
  const std::int64_t symbol_id = *symbol->id();
  if (limit && *limit >= 0 && offset >= 0) {
    if (auto page = ranked_references(*db, *context_.symbol_names, symbol_id, *limit, offset))
      return std::move(*page);
  }

  std::int64_t total_count =
      count_of(db->fetchone("SELECT COUNT(*) FROM edges WHERE target_id = ?", {symbol_id}));

  std::string sql =
      "SELECT f.path, s.start_line, s.name, s.kind, s.fqn, e.kind, e.resolution, e.confidence FROM edges e "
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
    EdgeProvenance provenance = provenance_from(row[6], row[7]);
    references.push_back(
        {as_text(row[0]), as_int(row[1]), name, CallerSymbol{name, as_text(row[3]), as_text(row[4])},
         _edge_kind_to_usage_type(as_text(row[5])), std::move(provenance.resolution), provenance.confidence});
  }
  return {std::move(references), total_count};
}

nlohmann::ordered_json SymbolStore::get_reference_usage_counts(std::string_view fqn) {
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
