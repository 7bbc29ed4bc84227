// Dependency graphs lifted from the symbol edges (components, files), their cycles, and the type
// hierarchy of one symbol.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/edge_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/scopegate.h"

namespace halvet_mordane::storage {

namespace {

using nlohmann::ordered_json;

// Levels of the type hierarchy walked at most, and entries each side of one answer holds at most:
// supertype edges may form loops (a bad binding, or code that does not compile), and each level
// multiplies the entries, so an agent's depth must not be able to exhaust the stack or the memory of
// the process.
constexpr std::int64_t kMaxHierarchyDepth = 64;
constexpr std::int64_t kMaxHierarchyEntries = 20'000;

// Which way a hierarchy level walk follows the "extends" and "implements" edges: from a type to what
// its header names, or back. Plain "type" edges record any mention of a type (a parameter, a field)
// and say nothing of inheritance.
struct HierarchySide {
  std::string_view count_sql;
  std::string_view page_sql;
  std::string_view items_key;        // "ancestors" / "descendants"
  std::string_view total_count_key;  // "<items_key>_total_count"
  std::string_view has_more_key;     // "<items_key>_has_more"
};

constexpr HierarchySide kAncestors{
    "SELECT COUNT(*) FROM edges e JOIN symbols t ON e.target_id = t.id WHERE e.source_id = ? AND e.kind IN "
    "('extends', 'implements')",
    "SELECT t.id, t.name, t.kind, t.fqn, f.path FROM edges e JOIN symbols t ON e.target_id = t.id "
    "JOIN files f ON t.file_id = f.id WHERE e.source_id = ? AND e.kind IN ('extends', 'implements') "
    "ORDER BY t.name LIMIT ? OFFSET ?",
    "ancestors", "ancestors_total_count", "ancestors_has_more"};

// A Rust enum implements traits as a struct does.
constexpr HierarchySide kDescendants{
    "SELECT COUNT(*) FROM edges e JOIN symbols s ON e.source_id = s.id WHERE e.target_id = ? AND e.kind IN "
    "('extends', 'implements') AND s.kind IN ('class', 'interface', 'enum')",
    "SELECT s.id, s.name, s.kind, s.fqn, f.path FROM edges e JOIN symbols s ON e.source_id = s.id "
    "JOIN files f ON s.file_id = f.id WHERE e.target_id = ? AND e.kind IN ('extends', 'implements') "
    "AND s.kind IN ('class', 'interface', 'enum') ORDER BY s.name LIMIT ? OFFSET ?",
    "descendants", "descendants_total_count", "descendants_has_more"};

// What one side of an answer may still hold. Each side has its own, so that a wide ancestry cannot
// starve the descendants; `cut` records that the cap, not the index, ended the walk somewhere.
struct HierarchyBudget {
  std::int64_t entries_left = kMaxHierarchyEntries;
  bool cut = false;
};

// One level of the hierarchy around `symbol_id`; a level the budget cannot pay for is left unwalked
// like one past the depth, and the budget says so.
ordered_json walk_level(Database& db, const HierarchySide& side, std::int64_t symbol_id, std::int64_t depth,
                        std::int64_t limit, std::int64_t offset, std::int64_t current_depth,
                        HierarchyBudget& budget) {
  ordered_json level = {{"items", ordered_json::array()}, {"total_count", 0}, {"has_more", false}};
  const std::int64_t last_depth = std::min(depth, kMaxHierarchyDepth);
  if (current_depth >= last_depth) return level;
  const std::int64_t total = repository_sql::count_of(db.fetchone(side.count_sql, {symbol_id}));
  const std::int64_t page_size = std::min(limit, budget.entries_left);
  std::vector<Row> rows = db.fetchall(side.page_sql, {symbol_id, page_size, offset});
  const std::int64_t fetched = static_cast<std::int64_t>(rows.size());
  budget.entries_left -= fetched;
  // A page the budget shortened hides rows that paging by `limit` would have shown.
  if (page_size < limit && query_support::saturating_add(offset, fetched) < total) budget.cut = true;
  ordered_json& items = level["items"];
  for (const Row& row : rows) {
    ordered_json entry = {{"id", as_int(row[0])},   {"name", as_text(row[1])}, {"kind", as_text(row[2])},
                          {"fqn", as_text(row[3])}, {"file", as_text(row[4])}, {"depth", current_depth + 1}};
    const bool expandable = current_depth + 1 < last_depth;
    if (expandable && budget.entries_left > 0) {
      ordered_json next = walk_level(db, side, as_int(row[0]), depth, limit, 0, current_depth + 1, budget);
      entry[side.items_key] = std::move(next["items"]);
      entry[side.total_count_key] = next["total_count"];
      entry[side.has_more_key] = next["has_more"];
    } else {
      // An unexpanded entry looks like a leaf, so the budget is only marked cut once one that has
      // relations of its own is found; one count per entry until then, never more than the side holds.
      if (expandable && !budget.cut &&
          repository_sql::count_of(db.fetchone(side.count_sql, {as_int(row[0])})) > 0)
        budget.cut = true;
      entry[side.items_key] = ordered_json::array();
    }
    items.push_back(std::move(entry));
  }
  level["total_count"] = total;
  level["has_more"] = query_support::saturating_add(offset, static_cast<std::int64_t>(items.size())) < total;
  return level;
}

// The cache key's text fields may hold ":" themselves; escaping the direction keeps two different
// requests from sharing a key (the fqn is then the only free-form part left).
std::string escape_key_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}

// Every strongly connected component of two or more members is one cycle record.
std::vector<CircularDependency> cycles_of(std::vector<std::vector<std::string>> components,
                                          std::string_view type) {
  std::vector<CircularDependency> cycles;
  for (auto& members : components) {
    if (members.size() > 1) cycles.push_back({std::move(members), std::string(type)});
  }
  return cycles;
}

// The components of the files, read in the state the tables were read in, or nothing when a write has
// landed since (the counts are then left to SQLite).
struct FileComponents {
  std::unordered_map<std::int64_t, std::int64_t> component_of_file;  // files with a component
  std::unordered_map<std::int64_t, std::string> name_of_component;
};

std::optional<FileComponents> file_components(Database& db, const repository_sql::IndexTables& tables) {
  return db.transaction([&](Cursor&) -> std::optional<FileComponents> {
    if (repository_sql::write_stamp(db) != tables.symbols->read_at ||
        tables.edges->read_at != tables.symbols->read_at)
      return std::nullopt;
    FileComponents components;
    for (const Row& row : db.fetchall("SELECT id, component_id FROM files WHERE component_id IS NOT NULL"))
      components.component_of_file.emplace(as_int(row[0]), as_int(row[1]));
    for (const Row& row : db.fetchall("SELECT id, name FROM components"))
      components.name_of_component.emplace(as_int(row[0]), as_text(row[1]));
    return components;
  });
}

// The counts of the join over every edge, from the tables in memory: an edge whose ends are both
// symbols of stored files in two different stored components counts for the pair of their names.
// SQLite groups the pairs by name (byte order) and then sorts by count, which keeps the groups' order
// among equal counts; so does the stable sort here.
std::optional<repository_sql::ComponentDependencies> count_component_dependencies(
    Database& db, const repository_sql::IndexTables& tables) {
  if (!tables.regular()) return std::nullopt;
  std::optional<FileComponents> components;
  try {
    components = file_components(db, tables);
  } catch (const utils::TypeError&) {
    return std::nullopt;  // a damaged row: SQLite answers, and fails only where it reads one
  }
  if (!components) return std::nullopt;
  const repository_sql::SymbolTable& symbols = *tables.symbols;
  const repository_sql::EdgeTable& edges = *tables.edges;
  // A symbol's component, or 0 where its file has none that is stored (ids of stored rows are positive).
  auto component_at = [&](std::int64_t symbol_id) -> std::int64_t {
    const std::optional<std::size_t> at = symbols.position(symbol_id);
    if (!at) return 0;
    const auto component = components->component_of_file.find(symbols.file_ids[*at]);
    if (component == components->component_of_file.end() ||
        !components->name_of_component.contains(component->second))
      return 0;
    return component->second;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> by_ids;
  for (std::size_t t = 0; t < edges.targets.size(); ++t) {
    const std::int64_t target = component_at(edges.targets[t]);
    if (target == 0) continue;
    for (std::size_t e = edges.begins[t]; e < edges.begins[t + 1]; ++e) {
      const std::int64_t source = component_at(edges.sources[e]);
      if (source != 0 && source != target) ++by_ids[{source, target}];
    }
  }
  std::map<std::pair<std::string, std::string>, std::int64_t> by_names;
  for (const auto& [pair, count] : by_ids) {
    by_names[{components->name_of_component.at(pair.first), components->name_of_component.at(pair.second)}] +=
        count;
  }
  repository_sql::ComponentDependencies dependencies;
  for (const auto& [names, count] : by_names) dependencies.push_back({names.first, names.second, count});
  std::stable_sort(
      dependencies.begin(), dependencies.end(),
      [](const ComponentDependency& a, const ComponentDependency& b) { return a.count > b.count; });
  return dependencies;
}

}  // namespace

// --- dependency graph ----------------------------------------------------------------------------------

DependencyGraph DependencyGraph::from_arcs(const std::vector<std::pair<std::string, std::string>>& arcs) {
  DependencyGraph graph;
  for (const auto& arc : arcs) graph.node_id(arc.first);
  for (const auto& arc : arcs) graph.node_id(arc.second);
  const std::size_t n = graph.nodes_.size();
  graph.successors_.resize(n);
  std::unordered_set<std::uint64_t> seen;
  for (const auto& [source, target] : arcs) {
    const std::size_t from = graph.ids_.at(source);
    const std::size_t to = graph.ids_.at(target);
    if (seen.insert(static_cast<std::uint64_t>(from) * n + to).second) graph.successors_[from].push_back(to);
  }
  return graph;
}

std::size_t DependencyGraph::node_id(const std::string& name) {
  auto [found, added] = ids_.emplace(name, nodes_.size());
  if (added) nodes_.push_back(name);
  return found->second;
}

// --- component and file dependencies -----------------------------------------------------------------

std::vector<ComponentDependency> EdgeStore::get_component_dependencies(
    std::optional<std::int64_t> limit, const std::vector<std::string>& exclude_layers,
    bool exclude_test_files, bool distinct_sources) {
  // The plain counts, which the architecture tool and the cycle search ask for, come from the tables
  // in memory and are kept beside them until the next write.
  if (exclude_layers.empty() && !exclude_test_files && !distinct_sources && (!limit || *limit >= 0)) {
    if (std::shared_ptr<const repository_sql::ComponentDependencies> all =
            component_dependencies_in_memory()) {
      const std::size_t kept = limit ? std::min(all->size(), static_cast<std::size_t>(*limit)) : all->size();
      return {all->begin(), all->begin() + static_cast<std::ptrdiff_t>(kept)};
    }
  }
  Params params;
  std::string conditions;
  if (!exclude_layers.empty()) {
    conditions += " AND c1.layer NOT IN " + query_support::in_list(exclude_layers, params);
    conditions += " AND c2.layer NOT IN " + query_support::in_list(exclude_layers, params);
  }
  if (exclude_test_files) {
    for (std::string_view alias : {"f1", "f2"}) {
      conditions += " AND " + utils::sql_test_scopegate(true, alias).first;
    }
  }
  if (limit) params.emplace_back(*limit);
  const std::string sql = std::string("SELECT c1.name as source_component, c2.name as target_component, ") +
                          (distinct_sources ? "COUNT(DISTINCT e.source_id)" : "COUNT(*)") +
                          " as dependency_count FROM edges e JOIN symbols s1 ON e.source_id = s1.id "
                          "JOIN symbols s2 ON e.target_id = s2.id JOIN files f1 ON s1.file_id = f1.id "
                          "JOIN files f2 ON s2.file_id = f2.id JOIN components c1 ON f1.component_id = c1.id "
                          "JOIN components c2 ON f2.component_id = c2.id WHERE c1.id != c2.id" +
                          conditions + " GROUP BY c1.name, c2.name ORDER BY dependency_count DESC" +
                          (limit ? " LIMIT ?" : "");
  std::vector<ComponentDependency> dependencies;
  for (const Row& row : db->fetchall(sql, params)) {
    dependencies.push_back({as_text(row[0]), as_text(row[1]), as_int(row[2])});
  }
  return dependencies;
}

std::shared_ptr<const repository_sql::ComponentDependencies> EdgeStore::component_dependencies_in_memory() {
  const repository_sql::IndexTables tables = repository_sql::index_tables(*db, *context_.symbol_names);
  if (auto kept = repository_sql::kept_component_dependencies(*context_.symbol_names, *tables.edges))
    return kept;
  std::optional<repository_sql::ComponentDependencies> counted = count_component_dependencies(*db, tables);
  if (!counted) return nullptr;
  auto dependencies = std::make_shared<const repository_sql::ComponentDependencies>(std::move(*counted));
  repository_sql::keep_component_dependencies(*context_.symbol_names, *tables.edges, dependencies);
  return dependencies;
}

// The resolution list is kept out of the plan (unary plus): it holds most edges, and a plan led by
// idx_edges_resolution reads nearly all of them for the few that reach one file.
std::vector<FileDependency> EdgeStore::get_file_dependencies(std::string_view file_path) {
  const std::string sql =
      "SELECT f2.path as dependent_file, s1.name as exported_symbol, e.kind as dependency_kind, "
      "COUNT(*) as usage_count FROM files f1 JOIN symbols s1 ON s1.file_id = f1.id "
      "JOIN edges e ON e.target_id = s1.id JOIN symbols s2 ON e.source_id = s2.id "
      "JOIN files f2 ON s2.file_id = f2.id WHERE f1.path = ? AND f1.id != f2.id AND +e." +
      std::string(models::EVIDENCE_RESOLUTION_SQL) +
      " GROUP BY f2.path, s1.name, e.kind ORDER BY usage_count DESC";
  std::vector<FileDependency> dependencies;
  for (const Row& row : db->fetchall(sql, {_normalize_path(file_path)})) {
    dependencies.push_back({as_text(row[0]), as_text(row[1]), as_text(row[2]), as_int(row[3])});
  }
  return dependencies;
}

std::vector<std::pair<std::string, std::string>> EdgeStore::get_file_dependency_edges() {
  const std::string sql =
      "SELECT DISTINCT f2.path, f1.path FROM edges e JOIN symbols s1 ON e.target_id = s1.id "
      "JOIN files f1 ON s1.file_id = f1.id JOIN symbols s2 ON e.source_id = s2.id "
      "JOIN files f2 ON s2.file_id = f2.id WHERE f1.id != f2.id AND e." +
      std::string(models::EVIDENCE_RESOLUTION_SQL);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Row& row : db->fetchall(sql)) pairs.emplace_back(as_text(row[0]), as_text(row[1]));
  return pairs;
}

// --- circular dependencies -----------------------------------------------------------------------------

std::vector<CircularDependency> EdgeStore::find_circular_dependencies(std::string_view level) {
  return level == "component" ? _find_component_cycles() : _find_file_cycles();
}

std::vector<CircularDependency> EdgeStore::_find_component_cycles() {
  std::vector<std::pair<std::string, std::string>> arcs;
  for (ComponentDependency& row : get_component_dependencies(std::nullopt, {}, false, false)) {
    arcs.emplace_back(std::move(row.source), std::move(row.target));
  }
  const DependencyGraph graph = DependencyGraph::from_arcs(arcs);
  return cycles_of(_tarjan_scc(graph), "component");
}

std::vector<CircularDependency> EdgeStore::_find_file_cycles() {
  std::vector<std::pair<std::string, std::string>> arcs;
  for (const Row& row :
       db->fetchall("SELECT DISTINCT sf.path as source_path, tf.path as target_path FROM edges e "
                    "JOIN symbols ss ON e.source_id = ss.id JOIN symbols ts ON e.target_id = ts.id "
                    "JOIN files sf ON ss.file_id = sf.id JOIN files tf ON ts.file_id = tf.id WHERE sf.path "
                    "!= tf.path")) {
    arcs.emplace_back(as_text(row[0]), as_text(row[1]));
  }
  const DependencyGraph graph = DependencyGraph::from_arcs(arcs);
  return cycles_of(_tarjan_scc(graph), "file");
}

// Tarjan's algorithm with an explicit stack of frames (node, position of the next successor), so that
// a dependency chain of any length runs on the heap instead of the thread's stack.
std::vector<std::vector<std::string>> EdgeStore::_tarjan_scc(const DependencyGraph& graph) {
  constexpr std::int64_t kUnvisited = -1;
  const std::size_t n = graph.size();
  std::vector<std::int64_t> index(n, kUnvisited);
  std::vector<std::int64_t> lowlink(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  std::vector<std::vector<std::string>> sccs;
  std::vector<std::pair<std::size_t, std::size_t>> call_stack;
  std::int64_t index_counter = 0;

  for (std::size_t start = 0; start < n; ++start) {
    if (index[start] != kUnvisited) continue;
    call_stack.emplace_back(start, 0);
    while (!call_stack.empty()) {
      auto [node, position] = call_stack.back();
      call_stack.pop_back();
      if (position == 0) {
        if (index[node] != kUnvisited) continue;
        index[node] = lowlink[node] = index_counter++;
        stack.push_back(node);
        on_stack[node] = true;
      }
      const std::vector<std::size_t>& successors = graph.successors(node);
      bool descended = false;
      while (position < successors.size()) {
        const std::size_t successor = successors[position++];
        if (index[successor] == kUnvisited) {
          call_stack.emplace_back(node, position);
          call_stack.emplace_back(successor, 0);
          descended = true;
          break;
        }
        if (on_stack[successor]) lowlink[node] = std::min(lowlink[node], index[successor]);
      }
      if (descended) continue;
      if (lowlink[node] == index[node]) {
        std::vector<std::string> component;
        std::size_t member;
        do {
          member = stack.back();
          stack.pop_back();
          on_stack[member] = false;
          component.push_back(graph.name(member));
        } while (member != node);
        sccs.push_back(std::move(component));
      }
      if (!call_stack.empty()) {
        const std::size_t parent = call_stack.back().first;
        lowlink[parent] = std::min(lowlink[parent], lowlink[node]);
      }
    }
  }
  return sccs;
}

// --- type hierarchy ----------------------------------------------------------------------------------------

ordered_json EdgeStore::get_type_hierarchy(std::string_view fqn, std::string_view direction,
                                           std::int64_t depth, std::int64_t limit, std::int64_t offset) {
  const std::string key = "hierarchy:" + std::string(fqn) + ":" + escape_key_part(direction) + ":" +
                          std::to_string(depth) + ":" + std::to_string(limit) + ":" + std::to_string(offset);
  if (auto cached = context_.query_cache->get<ordered_json>(key)) return *cached;
  ordered_json answer = _get_type_hierarchy_uncached(fqn, direction, depth, limit, offset);
  context_.query_cache->set(key, answer);
  return answer;
}

ordered_json EdgeStore::_get_type_hierarchy_uncached(std::string_view fqn, std::string_view direction,
                                                     std::int64_t depth, std::int64_t limit,
                                                     std::int64_t offset) {
  const std::optional<models::Symbol> symbol = symbols_.get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) {
    return {{"error", "Symbol not found: " + std::string(fqn)},
            {"ancestors", ordered_json::array()},
            {"descendants", ordered_json::array()}};
  }
  ordered_json answer = {{"fqn", std::string(fqn)},
                         {"name", symbol->name()},
                         {"kind", symbol->kind()},
                         {"ancestors", ordered_json::array()},
                         {"descendants", ordered_json::array()},
                         {"offset", offset}};
  std::vector<std::string_view> cut_flags;
  const auto add_side = [&](const HierarchySide& side, std::string_view offset_key,
                            std::string_view truncated_key) {
    HierarchyBudget budget;
    ordered_json level = walk_level(*db, side, *symbol->id(), depth, limit, offset, 0, budget);
    answer[side.items_key] = std::move(level["items"]);
    answer[side.total_count_key] = level["total_count"];
    answer[side.has_more_key] = level["has_more"];
    answer[offset_key] = offset;
    if (budget.cut) cut_flags.push_back(truncated_key);
  };
  if (direction == "ancestors" || direction == "both")
    add_side(kAncestors, "ancestors_offset", "ancestors_truncated");
  if (direction == "descendants" || direction == "both")
    add_side(kDescendants, "descendants_offset", "descendants_truncated");
  // The flags come after every other key, and only on a cut side, so uncut answers keep their text.
  for (std::string_view key : cut_flags) answer[key] = true;
  return answer;
}

ordered_json EdgeStore::_get_type_ancestors(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                            std::int64_t offset, std::int64_t current_depth) {
  HierarchyBudget budget;
  return walk_level(*db, kAncestors, symbol_id, depth, limit, offset, current_depth, budget);
}

ordered_json EdgeStore::_get_type_descendants(std::int64_t symbol_id, std::int64_t depth, std::int64_t limit,
                                              std::int64_t offset, std::int64_t current_depth) {
  HierarchyBudget budget;
  return walk_level(*db, kDescendants, symbol_id, depth, limit, offset, current_depth, budget);
}

}  // namespace halvet_mordane::storage
