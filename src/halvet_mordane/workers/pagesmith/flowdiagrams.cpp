// Data-flow diagrams between subsystems, the external systems the repository talks to, and class
// diagrams from the type hierarchy: Mermaid drawn from the index alone, no model asked.

#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"

namespace halvet_mordane::workers {

namespace {

// Kept small enough to read on a page.
constexpr std::size_t kMaxSystemEdges = 30;
// Applied to each side separately, so a module diagram has at most 6 providers and 6 consumers
// around its own node.
constexpr std::size_t kMaxNeighbours = 6;
constexpr std::size_t kMaxClasses = 15;

constexpr std::string_view kIndent = "    ";

// The label is written between the quotes as given, so callers shorten names with `short_label`
// first.
std::string rectangle(std::string_view id, std::string_view label) {
  return std::string(kIndent) + std::string(id) + "[\"" + std::string(label) + "\"]";
}

// The rounded shape marks the external systems in the system diagram and the page's own node in a
// module diagram.
std::string stadium(std::string_view id, std::string_view label) {
  return std::string(kIndent) + std::string(id) + "([\"" + std::string(label) + "\"])";
}

std::string arrow(std::string_view from, std::string_view to) {
  return std::string(kIndent) + std::string(from) + " --> " + std::string(to);
}

// A missing key and a value that is not a string both read as empty text, so callers need only one
// check.
std::string text_member(const PageJson& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The first `limit` names in ascending byte order, which for UTF-8 is code-point order.
std::vector<std::string> first_sorted(const std::set<std::string>& names, std::size_t limit) {
  std::vector<std::string> kept(names.begin(), names.end());
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

}  // namespace

// Guesses external systems from file names alone, without reading contents. Results go through a
// set, so many files of one subsystem pointing at the same system in the same direction give one
// entry, and the order is stable.
std::vector<DiagramMaker::ExternalSystem> DiagramMaker::_external_systems() {
  std::set<ExternalSystem> found;
  for (const PageJson& row : _facts.source_files()) {
    const std::string path = forward_slashed(text_member(row, "path"));
    const std::size_t slash = path.rfind('/');
    // Matching is on the lower-cased last path part, so directory names cannot trigger a hint; a
    // path without a slash is used whole.
    const std::string basename = utils::text::lower(
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
    const std::string subsystem = subsystem_of(path);
    // There is no early exit: a name that contains several fragments yields an entry for each.
    for (const ExternalHint& hint : _EXTERNAL_HINTS) {
      if (basename.find(hint.fragment) != std::string::npos) {
        found.insert({std::string(hint.label), subsystem, std::string(hint.direction)});
      }
    }
    // SQLite has its own rule beside the hints: any file of the storage subsystem counts, and
    // elsewhere the name decides, so `Users_DB.py` matches once lower-cased.
    if (subsystem == "storage" || basename.find("sqlite") != std::string::npos ||
        basename.ends_with("_db.py")) {
      found.insert({"SQLite", subsystem, "out"});
    }
  }
  return {found.begin(), found.end()};
}

// Draws the repository-wide diagram once and hands out the stored text afterwards. The lock is
// held through the whole drawing, so page builds running side by side wait for the first one
// instead of repeating its work.
std::optional<std::string> DiagramMaker::_system_dataflow() {
  const std::lock_guard guard(_system_dataflow_lock);
  if (_system_dataflow_drawn) return *_system_dataflow_drawn;
  // The edge set is ordered by (a, b) already, the order in which the first edges are kept.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::string> names;
  for (const auto& [user, provider] : _facts.module_edges()) {
    if (_NOISE_SUBS.contains(user) || _NOISE_SUBS.contains(provider)) continue;
    pairs.emplace_back(user, provider);
    names.insert(user);
    names.insert(provider);
  }
  if (names.empty()) {
    // The stored value is an optional inside an optional: the outer one says the drawing was done,
    // the inner one whether there is a diagram. Assigning a plain `nullopt` would clear the outer
    // one and the work would be repeated on each call.
    _system_dataflow_drawn.emplace(std::nullopt);
    return std::nullopt;
  }
  std::vector<std::string> lines = {"flowchart LR"};
  std::map<std::string, std::string> ids;
  for (const std::string& name : names) {
    // The size is read before the insertion, so names in sorted order become s0, s1, s2 without
    // gaps.
    const std::string id = "s" + std::to_string(ids.size());
    ids.emplace(name, id);
    lines.push_back(rectangle(id, short_label(name)));
  }
  // Only arrows are cut. The nodes are already written, so a subsystem whose edges all fall past
  // the thirtieth still shows as a box on its own.
  if (pairs.size() > kMaxSystemEdges) pairs.resize(kMaxSystemEdges);
  // An edge says who uses whom, while the arrow shows data moving, so it is turned round: workers
  // using storage is drawn as storage --> workers.
  for (const auto& [user, provider] : pairs) lines.push_back(arrow(ids.at(provider), ids.at(user)));
  std::map<std::string, std::string> external_ids;
  for (const ExternalSystem& external : _external_systems()) {
    const auto subsystem = ids.find(external.subsystem);
    // A subsystem without a node, because it is noise or has no edge kept above, gets no external
    // arrow either.
    if (subsystem == ids.end()) continue;
    // Several subsystems may share one external system. The first gives the label its id and node;
    // later ones get the same id back and add just an arrow.
    const auto [entry, fresh] =
        external_ids.try_emplace(external.label, "x" + std::to_string(external_ids.size()));
    if (fresh) lines.push_back(stadium(entry->second, external.label));
    lines.push_back(external.direction == "in" ? arrow(entry->second, subsystem->second)
                                               : arrow(subsystem->second, entry->second));
  }
  _system_dataflow_drawn.emplace(utils::text::join(lines, "\n"));
  return *_system_dataflow_drawn;
}

// Draws one page's module with its direct neighbours: providers point into the node M, and M
// points to consumers.
std::optional<std::string> DiagramMaker::_module_dataflow(const PagePlan& plan) {
  const auto& edges = _facts.module_edges();
  std::set<std::string> own;
  // A page's files may span several subsystems; all of them count as the module itself, and edges
  // among them are not drawn.
  for (const std::string& path : plan.source_files) own.insert(subsystem_of(forward_slashed(path)));
  if (own.empty()) return std::nullopt;
  const auto _keep = [&](const std::string& name) {
    return !own.contains(name) && !_NOISE_SUBS.contains(name);
  };
  std::set<std::string> provider_names;
  std::set<std::string> consumer_names;
  for (const auto& [user, provider] : edges) {
    // Both tests run for each edge, and a neighbour used in both directions lands in both sets. It
    // then appears twice, under a p id and a c id.
    if (own.contains(user) && _keep(provider)) provider_names.insert(provider);
    if (own.contains(provider) && _keep(user)) consumer_names.insert(user);
  }
  // The cut is alphabetical, not by importance: of eight providers the last two by name are left
  // out.
  const std::vector<std::string> providers = first_sorted(provider_names, kMaxNeighbours);
  const std::vector<std::string> consumers = first_sorted(consumer_names, kMaxNeighbours);
  if (providers.empty() && consumers.empty()) return std::nullopt;
  std::vector<std::string> lines = {"flowchart LR", stadium("M", short_label(plan.title))};
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const std::string id = "p" + std::to_string(i);
    lines.push_back(rectangle(id, short_label(providers[i])));
    lines.push_back(arrow(id, "M"));
  }
  for (std::size_t i = 0; i < consumers.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    lines.push_back(rectangle(id, short_label(consumers[i])));
    lines.push_back(arrow("M", id));
  }
  return utils::text::join(lines, "\n");
}

// Asks the context pack for types on the page's topic, then draws each one with its direct
// supertypes. Types without supertypes still make a diagram.
std::optional<std::string> DiagramMaker::_class_diagram(const PagePlan& plan, std::int64_t answer_budget) {
  Packwright packer(_repository);
  ContextPackOptions options;
  options.token_budget = answer_budget;
  // Only names and kinds are read below, so the snippets would be wasted.
  options.include_snippets = false;
  options.prefer_kinds = {"class", "interface"};
  options.source_only = true;
  const ContextPack pack = packer.build_context_pack(plan.topic, options);

  std::vector<std::string> classes;
  for (const PageJson& symbol : pack.symbols) {
    if (classes.size() == kMaxClasses) break;
    const std::string fqn = text_member(symbol, "fqn");
    // The preferred kinds are only passed as an option, so the kind is checked again here; other
    // symbols do not use up the limit of 15.
    if (!fqn.empty() && _CLASS_KINDS.contains(text_member(symbol, "kind"))) classes.push_back(fqn);
  }
  if (classes.empty()) return std::nullopt;

  std::vector<std::string> lines = {"classDiagram"};
  std::set<std::string> drawn;
  std::set<std::pair<std::string, std::string>> edges;
  for (const std::string& fqn : classes) {
    const std::string child = short_label(fqn);
    // Two full names can shorten to the same label, which is then declared once.
    if (drawn.insert(child).second) lines.push_back(std::string(kIndent) + "class " + child);
    PageJson hierarchy;
    try {
      // Depth 1 keeps to immediate parents; a grandparent shows up only if the type between is
      // among the chosen classes.
      hierarchy = _repository.get_type_hierarchy(fqn, "ancestors", 1);
    } catch (const std::exception&) {
      // A lookup that fails costs this class its supertypes, not the page its diagram.
      continue;
    }
    const auto ancestors = hierarchy.find("ancestors");
    if (ancestors == hierarchy.end() || !ancestors->is_array()) continue;
    for (const PageJson& ancestor : *ancestors) {
      if (!ancestor.is_object()) continue;
      std::string name = text_member(ancestor, "name");
      if (name.empty()) name = text_member(ancestor, "fqn");
      const std::string parent = short_label(name);
      // The pair set stops a repeated relation when types share a label. The parent needs no class
      // line of its own, since Mermaid creates it from the relation.
      if (edges.emplace(parent, child).second) {
        lines.push_back(std::string(kIndent) + parent + " <|-- " + child);
      }
    }
  }
  return utils::text::join(lines, "\n");
}

}  // namespace halvet_mordane::workers
