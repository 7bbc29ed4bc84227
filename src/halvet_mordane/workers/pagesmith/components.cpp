// The product's components and their dependencies without the test suite, and their summary block.
//
// Tests are left out twice: components at the "test" layer (tests in a directory of their own) and,
// through the production-only counts, test files that live beside the code they exercise, which
// would otherwise bring the test suite into every production component.

#include <algorithm>
#include <memory>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/core.h"
#include "halvet_mordane/workers/pagesmith/grounding.h"

namespace halvet_mordane::workers {

namespace {

constexpr std::size_t kSummaryComponents = 20;
constexpr std::size_t kSummaryDependencies = 30;

}  // namespace

std::vector<storage::ComponentInfo> PagesmithCore::_prod_components() {
  return _facts.prod_components();
}

std::vector<storage::ComponentDependency> PagesmithCore::_prod_component_deps() {
  return _facts.prod_component_deps();
}

std::string PagesmithCore::_components_summary() {
  return components_summary(_facts);
}

std::string components_summary(IndexFacts& facts) {
  std::vector<storage::ComponentInfo> components = facts.prod_components();
  if (components.empty()) return "";
  std::vector<std::string> parts{"## Components\n"};
  std::stable_sort(components.begin(), components.end(),
                   [](const auto& a, const auto& b) { return a.symbol_count > b.symbol_count; });
  for (std::size_t i = 0; i < components.size() && i < kSummaryComponents; ++i) {
    parts.push_back("- **" + components[i].name + "** (layer: " + components[i].layer + ", " +
                    std::to_string(components[i].symbol_count) + " symbols)");
  }
  const std::vector<storage::ComponentDependency> dependencies = facts.prod_component_deps();
  if (!dependencies.empty()) {
    parts.push_back("\n## Dependencies\n");
    for (std::size_t i = 0; i < dependencies.size() && i < kSummaryDependencies; ++i) {
      parts.push_back("- " + dependencies[i].source + " → " + dependencies[i].target + " (" +
                      std::to_string(dependencies[i].count) + ")");
    }
  }
  return utils::text::join(parts, "\n");
}

}  // namespace halvet_mordane::workers
