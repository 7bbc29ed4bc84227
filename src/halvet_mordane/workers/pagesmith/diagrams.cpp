// The deterministic diagrams of a page: which ones a page gets, the gate that drops diagrams showing
// too little structure, the text form of a diagram list that enters the grounding hash and the check
// of a list read back from a build cache; and the two graphs drawn here, the files of one module and
// the components of the product.

#include "halvet_mordane/workers/pagesmith/diagrams.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::workers {

namespace {

// A module page draws at most this many files, the component graph at most this many components:
// beyond that the diagram stops being readable.
constexpr std::size_t kModuleMaxNodes = 12;
constexpr std::size_t kComponentMaxNodes = 25;

constexpr std::string_view kIndent = "    ";

bool is_label_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_';
}

std::string join_lines(const std::vector<std::string>& lines) {
  return utils::text::join(lines, "\n");
}

std::string node_line(std::string_view id, std::string_view label) {
  std::string line(kIndent);
  line.append(id).append("[\"").append(label).append("\"]");
  return line;
}

std::string edge_line(std::string_view from, std::string_view to) {
  std::string line(kIndent);
  line.append(from).append(" --> ").append(to);
  return line;
}

}  // namespace

const utils::regex::Regex& _DET_EDGE_RE() {
  static const utils::regex::Regex pattern(R"(-->|<\|--)");
  return pattern;
}

std::string short_label(std::string_view name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view tail(path);
  if (const std::size_t slash = tail.rfind('/'); slash != std::string_view::npos)
    tail.remove_prefix(slash + 1);
  if (const std::size_t dot = tail.rfind('.'); dot != std::string_view::npos) tail.remove_prefix(dot + 1);
  // One "_" per code point, so that a letter outside ASCII is one character of the label, not two or
  // three.
  std::string label;
  for (char32_t c : utils::text::to_u32(tail)) label.push_back(is_label_char(c) ? static_cast<char>(c) : '_');
  return label.empty() ? "n" : label;
}

std::string _file_label(std::string_view path) {
  std::string label(path);
  std::replace(label.begin(), label.end(), '\\', '/');
  while (!label.empty() && label.back() == '/') label.pop_back();
  if (const std::size_t slash = label.rfind('/'); slash != std::string::npos) label.erase(0, slash + 1);
  // A double quote would close the node label early, and a line break (any control character) in a
  // committed file name would end the node line and turn the rest of the name into diagram statements.
  for (char& c : label) {
    if (c == '"') {
      c = '\'';
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '_';
    }
  }
  return label.empty() ? "file" : label;
}

bool _diagram_is_meaningful(std::optional<std::string_view> mermaid, int min_edges) {
  if (!mermaid || mermaid->empty()) return false;
  int edges = 0;
  _DET_EDGE_RE().for_each(*mermaid, [&](const utils::regex::Match&) {
    ++edges;
    return edges < min_edges;
  });
  return edges >= min_edges;
}

std::string _serialize_diagrams(const DiagramList& diagrams) {
  std::vector<std::string> pieces;
  pieces.reserve(diagrams.size());
  for (const auto& [heading, mermaid] : diagrams) pieces.push_back(heading + "\n" + mermaid);
  return join_lines(pieces);
}

std::optional<DiagramList> _coerce_cached_diagrams(const PageJson* raw) {
  if (raw == nullptr || !raw->is_array()) return std::nullopt;
  DiagramList diagrams;
  diagrams.reserve(raw->size());
  for (const PageJson& item : *raw) {
    // The page build writes texts only: anything else is a damaged cache, and a page rebuilt is
    // better than one shown with a number or a null for its heading.
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) {
      return std::nullopt;
    }
    diagrams.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return diagrams;
}

DiagramMaker::DiagramMaker(storage::Repository& repository, IndexFacts& facts, engines::LLMClient* llm_client,
                           std::int64_t max_output_tokens, BlockWarnings& warnings)
    : _repository(repository),
      _facts(facts),
      _llm_client(llm_client),
      _max_output_tokens(max_output_tokens),
      _warnings(warnings) {}

void DiagramMaker::reset() {
  const std::lock_guard guard(_system_dataflow_lock);
  _system_dataflow_drawn.reset();
}

DiagramList DiagramMaker::_build_diagrams(const PagePlan& plan, std::int64_t answer_budget) {
  // A builder may have found nothing to draw: absent and empty texts are both left out.
  std::vector<std::pair<std::string, std::optional<std::string>>> candidates;
  if (plan.level == "project" && plan.page_id == "architecture") {
    candidates.emplace_back("Component Dependencies", _component_graph());
    candidates.emplace_back("System Data Flow", _system_dataflow());
  } else if (plan.level == "data") {
    candidates.emplace_back("Class Diagram", _class_diagram(plan, answer_budget));
  } else if (plan.level == "dependencies") {
    candidates.emplace_back("Component Dependencies", _component_graph());
  } else if (plan.level == "errors") {
    candidates.emplace_back("Error Hierarchy", _class_diagram(plan, answer_budget));
  } else if (plan.level == "module") {
    // A module without internal structure shows its classes instead; the class diagram is built
    // only then.
    std::optional<std::string> modules = _module_diagram(plan);
    if (modules && _diagram_is_meaningful(*modules)) {
      candidates.emplace_back("Module Dependencies", std::move(modules));
    } else {
      candidates.emplace_back("Class Diagram", _class_diagram(plan, answer_budget));
    }
    candidates.emplace_back("Data Flow", _module_dataflow(plan));
  }
  DiagramList diagrams;
  for (auto& [heading, mermaid] : candidates) {
    if (mermaid && _diagram_is_meaningful(*mermaid))
      diagrams.emplace_back(std::move(heading), std::move(*mermaid));
  }
  return diagrams;
}

std::optional<std::string> DiagramMaker::_module_diagram(const PagePlan& plan) {
  std::vector<std::string> files;
  files.reserve(plan.source_files.size());
  for (const std::string& path : plan.source_files) files.push_back(forward_slashed(path));
  const std::set<std::string> members(files.begin(), files.end());
  if (members.size() < 2) return std::nullopt;

  // Sorted by dependent, then by the file it uses: the same module always gives the same text.
  std::set<std::pair<std::string, std::string>> edges;
  for (const std::string& file : files) {
    for (const storage::FileDependency& row : _repository.get_file_dependencies(file)) {
      std::string dependent = forward_slashed(row.file);
      if (dependent != file && members.contains(dependent)) edges.emplace(std::move(dependent), file);
    }
  }
  if (edges.empty()) return std::nullopt;

  std::map<std::string, std::string> ids;
  std::vector<std::string> lines = {"graph TD"};
  const auto add_node = [&](const std::string& path) {
    if (ids.size() >= kModuleMaxNodes || ids.contains(path)) return;
    std::string id = "f" + std::to_string(ids.size());
    lines.push_back(node_line(id, _file_label(path)));
    ids.emplace(path, std::move(id));
  };
  for (const auto& [dependent, used] : edges) {
    add_node(dependent);
    add_node(used);
  }
  for (const auto& [dependent, used] : edges) {
    const auto from = ids.find(dependent);
    const auto to = ids.find(used);
    if (from != ids.end() && to != ids.end()) lines.push_back(edge_line(from->second, to->second));
  }
  return join_lines(lines);
}

std::optional<std::string> DiagramMaker::_component_graph() {
  const std::vector<storage::ComponentDependency> dependencies = _facts.prod_component_deps();
  const std::vector<storage::ComponentInfo> components = _facts.prod_components();

  std::map<std::string, std::string> ids;
  std::vector<std::string> lines = {"graph TD"};
  // Components first, then endpoints of dependencies that are not components themselves, while they
  // fit.
  const auto add_node = [&](const std::string& name) {
    if (name.empty() || ids.size() >= kComponentMaxNodes || ids.contains(name)) return;
    std::string id = "c" + std::to_string(ids.size());
    lines.push_back(node_line(id, short_label(name)));
    ids.emplace(name, std::move(id));
  };
  for (const storage::ComponentInfo& component : components) add_node(component.name);
  for (const storage::ComponentDependency& dependency : dependencies) {
    add_node(dependency.source);
    add_node(dependency.target);
  }
  if (ids.empty()) return std::nullopt;

  std::set<std::pair<std::string, std::string>> drawn;
  for (const storage::ComponentDependency& dependency : dependencies) {
    const auto from = ids.find(dependency.source);
    const auto to = ids.find(dependency.target);
    if (from == ids.end() || to == ids.end() || dependency.source == dependency.target) continue;
    if (!drawn.emplace(dependency.source, dependency.target).second) continue;
    lines.push_back(edge_line(from->second, to->second));
  }
  return join_lines(lines);
}

}  // namespace halvet_mordane::workers
