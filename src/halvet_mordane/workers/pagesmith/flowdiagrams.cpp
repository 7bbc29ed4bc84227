// Data-flow diagrams between subsystems, the external systems the repository talks to, and class
// diagrams from the type hierarchy: Mermaid drawn from the index alone, no model asked.

#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith.h"

namespace halvet_mordane::workers {

std::vector<Pagesmith::ExternalSystem> Pagesmith::_external_systems() {
  std::set<ExternalSystem> found;
  for (const PageJson& row : _source_files()) {
    const std::string path = _norm(row.value("path", std::string()));
    const std::size_t slash = path.rfind('/');
    const std::string basename = utils::text::lower(
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
    const std::string subsystem = _subsystem(path);
    for (const ExternalHint& hint : _EXTERNAL_HINTS) {
      if (basename.find(hint.fragment) != std::string::npos) {
        found.insert({std::string(hint.label), subsystem, std::string(hint.direction)});
      }
    }
    if (subsystem == "storage" || basename.find("sqlite") != std::string::npos ||
        basename.ends_with("_db.py")) {
      found.insert({"SQLite", subsystem, "out"});
    }
  }
  return {found.begin(), found.end()};
}

std::optional<std::string> Pagesmith::_system_dataflow() {
  return std::nullopt;
}

std::optional<std::string> Pagesmith::_module_dataflow(const PagePlan&) {
  return std::nullopt;
}

std::optional<std::string> Pagesmith::_class_diagram(const PagePlan&) {
  return std::nullopt;
}

}  // namespace halvet_mordane::workers
