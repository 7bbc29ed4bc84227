// The call graph seen from a callee (direct callers, or chains of callers up to five levels), and
// where a bare name is defined.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_map>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/symbol_store.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

constexpr std::int64_t kMaxCallerDepth = 5;
constexpr std::int64_t kMaxCallerPage = 200;

// From the columns id, file_id, name, kind, fqn, start_line and path.
nlohmann::ordered_json caller_entry(const Row& row, std::int64_t depth) {
  return {{"id", as_int(row[0])},    {"file_id", as_int(row[1])},
          {"name", as_text(row[2])}, {"kind", as_text(row[3])},
          {"fqn", as_text(row[4])},  {"line", as_int(row[5])},
          {"file", as_text(row[6])}, {"depth", depth}};
}

// A listed caller with the keys the page is ordered by.
struct Caller {
  std::int64_t depth;
  std::uint32_t path_rank;
  std::int64_t line;
  std::int64_t tie;    // the edge id for direct callers (the index's order), the symbol id beyond
  std::size_t symbol;  // position in the symbol table
};

bool listed(const SymbolTable& symbols, std::size_t at, bool source_only) {
  return !source_only || symbols.in_source[at];
}

Caller caller_at(const SymbolTable& symbols, std::size_t at, std::int64_t depth, std::int64_t tie) {
  return {depth, symbols.path_ranks[at], symbols.start_lines[at], tie, at};
}

// The depth at which a walk first met each symbol: by id in an array where the ids are dense, in a map
// otherwise.
class Reached {
 public:
  explicit Reached(const EdgeTable& edges) {
    if (!edges.begins_by_id.empty()) by_id_.assign(static_cast<std::size_t>(edges.largest_id) + 1, 0);
  }

  // Records `id` at `depth` unless it was met before.
  bool first_time(std::int64_t id, std::int64_t depth) {
    if (by_id_.empty()) return by_map_.emplace(id, depth).second;
    std::uint8_t& known = by_id_[static_cast<std::size_t>(id)];
    if (known != 0) return false;
    known = static_cast<std::uint8_t>(depth);
    return true;
  }

  std::int64_t depth(std::int64_t id) const {
    return by_id_.empty() ? by_map_.at(id) : by_id_[static_cast<std::size_t>(id)];
  }

  // The depth at which `id` was met, or nothing when the walk never met it.
  std::optional<std::int64_t> depth_if_met(std::int64_t id) const {
    if (by_id_.empty()) {
      auto found = by_map_.find(id);
      return found == by_map_.end() ? std::nullopt : std::optional(found->second);
    }
    if (id < 0 || static_cast<std::size_t>(id) >= by_id_.size() || by_id_[static_cast<std::size_t>(id)] == 0)
      return std::nullopt;
    return by_id_[static_cast<std::size_t>(id)];
  }

 private:
  std::vector<std::uint8_t> by_id_;  // 0 for not met; depths are 1 to kMaxCallerDepth
  std::unordered_map<std::int64_t, std::int64_t> by_map_;
};

// The depth at which a walk first met a symbol, or nothing; a direct listing meets none.
using DepthOf = std::function<std::optional<std::int64_t>(std::int64_t)>;

// Adds to each listed caller how the call edge that brought it in was bound: into the callee itself
// at depth 1, into a caller of the level before beyond. A caller reached at its depth over several
// edges shows the strongest of them (evidence before a guess), whichever the walk happened to meet
// first: the item says that it calls the level before, and its strongest edge is what vouches for
// that. How the rest of the chain was bound is what the items of the levels before show.
void add_reaching_edges(Database& db, std::int64_t callee, std::vector<nlohmann::ordered_json>& items,
                        const DepthOf& depth_of) {
  std::unordered_map<std::int64_t, std::int64_t> listed_depth;
  std::vector<std::int64_t> ids;
  for (const nlohmann::ordered_json& item : items) {
    const auto id = item.at("id").get<std::int64_t>();
    if (listed_depth.emplace(id, item.at("depth").get<std::int64_t>()).second) ids.push_back(id);
  }
  std::unordered_map<std::int64_t, EdgeProvenance> best;
  for_each_chunk(ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    const std::string sql = fmt::format(
        "SELECT source_id, target_id, resolution, confidence FROM edges WHERE kind = 'call' AND source_id IN "
        "({})",
        in_chunk(chunk, params));
    for (const Row& row : db.fetchall(sql, params)) {
      const std::int64_t source = as_int(row[0]);
      const std::int64_t target = as_int(row[1]);
      const std::int64_t depth = listed_depth.at(source);
      const bool reached_it = depth == 1 ? target == callee : depth_of && depth_of(target) == depth - 1;
      if (!reached_it) continue;
      EdgeProvenance provenance = provenance_from(row[2], row[3]);
      auto [at, added] = best.try_emplace(source, provenance);
      if (!added && stronger(provenance, at->second)) at->second = std::move(provenance);
    }
  });
  // An edge gone since the walk read the tables (a write in between) leaves nothing to vouch for its
  // caller, which then shows what an edge stored without provenance shows.
  for (nlohmann::ordered_json& item : items) {
    auto found = best.find(item.at("id").get<std::int64_t>());
    add_provenance(item, found == best.end() ? EdgeProvenance{} : found->second);
  }
}

// The page and its extra row, as "LIMIT limit + 1 OFFSET offset" cuts them from the ordered callers,
// with only the page's rows read from the file; nothing when one of them is gone (a write landed since
// the tables were read).
std::optional<SymbolStore::CallerPage> caller_page(Database& db, const SymbolTable& symbols,
                                                   std::vector<Caller>& callers, std::int64_t total_count,
                                                   std::int64_t limit, std::int64_t offset) {
  const std::size_t first = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, callers.size()));
  const std::size_t fetched =
      std::min<std::size_t>(callers.size() - first, static_cast<std::size_t>(limit) + 1);
  std::partial_sort(callers.begin(), callers.begin() + static_cast<std::ptrdiff_t>(first + fetched),
                    callers.end(), [](const Caller& a, const Caller& b) {
                      return std::tie(a.depth, a.path_rank, a.line, a.tie) <
                             std::tie(b.depth, b.path_rank, b.line, b.tie);
                    });
  SymbolStore::CallerPage page;
  page.total_count = total_count;
  page.truncated = static_cast<std::int64_t>(fetched) > limit;
  const std::size_t keep = page_length(fetched, limit);
  std::vector<std::int64_t> ids;
  for (std::size_t i = first; i < first + keep; ++i) ids.push_back(symbols.ids[callers[i].symbol]);
  std::unordered_map<std::int64_t, Row> rows;
  for_each_chunk(ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    const std::string sql = fmt::format(
        "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, f.path as file_path FROM symbols s "
        "JOIN files f ON s.file_id = f.id WHERE s.id IN ({})",
        in_chunk(chunk, params));
    for (Row& row : db.fetchall(sql, params)) rows.emplace(as_int(row[0]), std::move(row));
  });
  for (std::size_t i = first; i < first + keep; ++i) {
    const auto row = rows.find(symbols.ids[callers[i].symbol]);
    if (row == rows.end()) return std::nullopt;
    page.items.push_back(caller_entry(row->second, callers[i].depth));
  }
  return page;
}

}  // namespace

SymbolStore::CallerPage SymbolStore::get_callers(std::int64_t symbol_id, std::int64_t depth,
                                                 std::int64_t limit, std::int64_t offset, bool source_only) {
  depth = std::clamp<std::int64_t>(depth, 1, kMaxCallerDepth);
  limit = std::clamp<std::int64_t>(limit, 1, kMaxCallerPage);
  if (depth == 1) return _get_callers_uncached(symbol_id, depth, limit, offset, source_only);

  std::string key =
      fmt::format("callers:{}:{}:{}:{}:{}", symbol_id, depth, limit, offset, source_only ? "True" : "False");
  if (std::shared_ptr<const CallerPage> cached = context_.query_cache->get<CallerPage>(key)) return *cached;
  CallerPage answer = _get_callers_uncached(symbol_id, depth, limit, offset, source_only);
  context_.query_cache->set(std::move(key), answer);
  return answer;
}

SymbolStore::CallerPage SymbolStore::_get_callers_uncached(std::int64_t symbol_id, std::int64_t depth,
                                                           std::int64_t limit, std::int64_t offset,
                                                           bool source_only) {
  if (depth <= 1) {
    CallerPage page = direct_callers(symbol_id, limit, offset, source_only);
    add_reaching_edges(*db, symbol_id, page.items, nullptr);
    return page;
  }
  return chained_callers(symbol_id, depth, limit, offset, source_only);
}

namespace {

SymbolStore::CallerPage direct_callers_by_statement(Database& db, std::int64_t symbol_id, std::int64_t limit,
                                                    std::int64_t offset, bool source_only) {
  Params params{symbol_id};
  std::string language_filter = source_language_filter(source_only, params);
  constexpr std::string_view kDirect =
      "FROM edges e JOIN symbols s ON e.source_id = s.id JOIN files f ON s.file_id = f.id "
      "WHERE e.target_id = ? AND e.kind = 'call'";
  SymbolStore::CallerPage page;
  page.total_count = count_of(
      db.fetchone(fmt::format("SELECT COUNT(DISTINCT e.source_id) {}{}", kDirect, language_filter), params));
  params.emplace_back(limit + 1);
  params.emplace_back(offset);
  std::vector<Row> rows = db.fetchall(
      fmt::format("SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, f.path as file_path "
                  "{}{} ORDER BY f.path, s.start_line LIMIT ? OFFSET ?",
                  kDirect, language_filter),
      params);
  page.truncated = static_cast<std::int64_t>(rows.size()) > limit;
  std::size_t keep = page_length(rows.size(), limit);
  for (std::size_t i = 0; i < keep; ++i) page.items.push_back(caller_entry(rows[i], 1));
  return page;
}

}  // namespace

// Every call edge into the symbol, ordered by the caller's path and line and then as the target's index
// meets the edges, as the statements below give them; the count is of distinct callers.
SymbolStore::CallerPage SymbolStore::direct_callers(std::int64_t symbol_id, std::int64_t limit,
                                                    std::int64_t offset, bool source_only) {
  const std::optional<IndexTables> tables = index_tables_unless_reading_ahead(*db, *context_.symbol_names);
  if (offset >= 0 && tables && tables->regular()) {
    const SymbolTable& symbols = *tables->symbols;
    const EdgeTable& edges = *tables->edges;
    const std::uint32_t call = edges.kind_position("call");
    const auto [begin, end] = edges.into(symbol_id);
    std::vector<Caller> callers;
    std::vector<std::int64_t> distinct;
    for (std::size_t i = begin; i < end; ++i) {
      if (edges.kinds[i] != call) continue;
      const std::optional<std::size_t> at = symbols.position(edges.sources[i]);
      if (!at || !listed(symbols, *at, source_only)) continue;
      callers.push_back(caller_at(symbols, *at, 1, edges.edge_ids[i]));
      distinct.push_back(edges.sources[i]);
    }
    std::sort(distinct.begin(), distinct.end());
    const auto total =
        static_cast<std::int64_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    if (auto page = caller_page(*db, symbols, callers, total, limit, offset)) return std::move(*page);
  }
  return direct_callers_by_statement(*db, symbol_id, limit, offset, source_only);
}

namespace {

// A breadth-first walk up the call edges, one statement per level (and per chunk of the level), that
// expands every symbol once, at the depth it is first met: the work follows the number of symbols and
// edges reached, never the number of call paths, which a dense graph multiplies at every level.
SymbolStore::CallerPage chained_callers_by_statement(Database& db, std::int64_t symbol_id, std::int64_t depth,
                                                     std::int64_t limit, std::int64_t offset,
                                                     bool source_only) {
  std::unordered_map<std::int64_t, std::int64_t> depth_of;
  std::vector<std::int64_t> found;
  std::vector<std::int64_t> frontier{symbol_id};
  for (std::int64_t level = 1; level <= depth && !frontier.empty(); ++level) {
    std::vector<std::int64_t> next;
    for_each_chunk(frontier, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
      Params params;
      std::string sql = fmt::format("SELECT source_id FROM edges WHERE kind = 'call' AND target_id IN ({})",
                                    in_chunk(chunk, params));
      for (const Row& row : db.fetchall(sql, params)) {
        std::int64_t caller = as_int(row[0]);
        if (depth_of.emplace(caller, level).second) next.push_back(caller);
      }
    });
    found.insert(found.end(), next.begin(), next.end());
    frontier = std::move(next);
  }

  // Only the listed callers are filtered by language: one in another language still carried the walk.
  // The symbols come first (CROSS JOIN keeps SQLite to that order): with the language filter the
  // planner would otherwise start from every file of a source language and probe each for every id of
  // the chunk, which takes minutes once a walk reaches most of a large index.
  struct Found {
    Row row;
    std::int64_t depth;
  };
  std::vector<Found> callers;
  for_each_chunk(found, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    std::string ids = in_chunk(chunk, params);
    std::string sql = fmt::format(
        "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, f.path as file_path FROM symbols s "
        "CROSS JOIN files f ON s.file_id = f.id WHERE s.id IN ({}){}",
        ids, source_language_filter(source_only, params));
    for (Row& row : db.fetchall(sql, params)) {
      std::int64_t caller_depth = depth_of.at(as_int(row[0]));
      callers.push_back({std::move(row), caller_depth});
    }
  });
  std::sort(callers.begin(), callers.end(), [](const Found& a, const Found& b) {
    return std::forward_as_tuple(a.depth, as_text(a.row[6]), as_int(a.row[5]), as_int(a.row[0])) <
           std::forward_as_tuple(b.depth, as_text(b.row[6]), as_int(b.row[5]), as_int(b.row[0]));
  });

  SymbolStore::CallerPage page;
  page.total_count = static_cast<std::int64_t>(callers.size());
  // The page and its extra row, as "LIMIT limit + 1 OFFSET offset" would cut them.
  std::size_t first = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, page.total_count));
  std::size_t available = callers.size() - first;
  std::size_t fetched = limit + 1 < 0 ? available : std::min<std::size_t>(available, limit + 1);
  page.truncated = static_cast<std::int64_t>(fetched) > limit;
  std::size_t keep = page_length(fetched, limit);
  for (std::size_t i = first; i < first + keep; ++i) {
    page.items.push_back(caller_entry(callers[i].row, callers[i].depth));
  }
  add_reaching_edges(db, symbol_id, page.items, [&](std::int64_t id) -> std::optional<std::int64_t> {
    auto found = depth_of.find(id);
    return found == depth_of.end() ? std::nullopt : std::optional(found->second);
  });
  return page;
}

}  // namespace

// The same walk over the edges held in memory, and the same order, in which only the page's rows are
// read from the file.
SymbolStore::CallerPage SymbolStore::chained_callers(std::int64_t symbol_id, std::int64_t depth,
                                                     std::int64_t limit, std::int64_t offset,
                                                     bool source_only) {
  const std::optional<IndexTables> tables = index_tables_unless_reading_ahead(*db, *context_.symbol_names);
  if (!tables || !tables->regular())
    return chained_callers_by_statement(*db, symbol_id, depth, limit, offset, source_only);
  const SymbolTable& symbols = *tables->symbols;
  const EdgeTable& edges = *tables->edges;
  const std::uint32_t call = edges.kind_position("call");
  Reached reached(edges);
  std::vector<std::int64_t> found;
  std::vector<std::int64_t> frontier{symbol_id};
  for (std::int64_t level = 1; level <= depth && !frontier.empty(); ++level) {
    std::vector<std::int64_t> next;
    for (std::int64_t target : frontier) {
      const auto [begin, end] = edges.into(target);
      for (std::size_t i = begin; i < end; ++i) {
        if (edges.kinds[i] == call && reached.first_time(edges.sources[i], level))
          next.push_back(edges.sources[i]);
      }
    }
    found.insert(found.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  std::vector<Caller> callers;
  for (std::int64_t id : found) {
    const std::optional<std::size_t> at = symbols.position(id);
    if (at && listed(symbols, *at, source_only))
      callers.push_back(caller_at(symbols, *at, reached.depth(id), id));
  }
  const auto total = static_cast<std::int64_t>(callers.size());
  if (auto page = caller_page(*db, symbols, callers, total, limit, offset)) {
    add_reaching_edges(*db, symbol_id, page->items,
                       [&](std::int64_t id) { return reached.depth_if_met(id); });
    return std::move(*page);
  }
  return chained_callers_by_statement(*db, symbol_id, depth, limit, offset, source_only);
}

std::vector<std::pair<models::Symbol, double>> SymbolStore::find_definition(
    std::string_view name, std::optional<std::string_view> context_file) {
  static const std::string sql = fmt::format(
      "SELECT {}, f.path, f.component_id FROM symbols s JOIN files f ON s.file_id = f.id WHERE s.name = ? "
      "ORDER BY s.is_export DESC, f.path",
      kSymbolColumnsS);
  std::vector<Row> rows = db->fetchall(sql, {std::string(name)});
  if (rows.empty()) return {};

  const bool has_context = context_file && !context_file->empty();
  std::optional<std::int64_t> context_component;
  if (has_context) {
    if (std::optional<models::File> file = files_.get_file_by_path(*context_file))
      context_component = file->component_id();
  }
  // Each candidate's component comes with its row, so a name defined in many files costs no statement
  // per file.
  const bool component_bonus = context_component && *context_component != 0;

  std::vector<std::pair<models::Symbol, double>> candidates;
  candidates.reserve(rows.size());
  for (const Row& row : rows) {
    models::Symbol symbol = symbol_from(row);
    double confidence = 0.5;
    if (symbol.is_export()) confidence += 0.2;
    if (has_context && as_text(row[10]) == *context_file) confidence += 0.3;
    if (component_bonus && !is_null(row[11]) && as_int(row[11]) == *context_component) confidence += 0.15;
    candidates.emplace_back(std::move(symbol), std::min(confidence, 1.0));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return candidates;
}

}  // namespace halvet_mordane::storage
