// Architecture questions: the components of the index, the dependencies between them, and the symbols
// that look like entry points of a web or service API.

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::actiondesk {

namespace {

// The index stores no notion of an endpoint, so candidates come from two bounded queries: names that
// hold "controller" in any case (LIKE ignores ASCII case; without the wildcards it would match only a
// whole name, and unexported controllers would never be found) and the exported surface. The bounds
// keep the cost independent of the repository's size.
constexpr std::string_view kControllerPattern = "%Controller%";
constexpr std::int64_t kControllerCandidates = 200;
constexpr std::int64_t kExportedCandidates = 300;

constexpr std::array<std::string_view, 6> kTestPathFragments = {"/tests/",  "\\tests\\", "/test/",
                                                                "\\test\\", ".test.",    "_test."};
constexpr std::array<std::string_view, 6> kRouteMarkers = {"[Http",       "[Route",       "[Api",
                                                           "@GetMapping", "@PostMapping", "@RequestMapping"};
constexpr std::array<std::string_view, 3> kApiDirectoryKinds = {"function", "class", "method"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& fragments) {
  return std::any_of(fragments.begin(), fragments.end(), [&](std::string_view fragment) {
    return text.find(fragment) != std::string_view::npos;
  });
}

// Controller-search hits first, then exported symbols; a symbol met twice keeps its first place.
std::vector<models::Symbol> endpoint_candidates(storage::Repository& repository, const OptionalText& kind) {
  const std::string kind_filter = kind.value_or("");
  std::vector<models::Symbol> candidates;
  std::unordered_set<std::string> seen;
  auto keep = [&](std::vector<models::Symbol> symbols) {
    for (models::Symbol& symbol : symbols) {
      if (seen.insert(symbol.fqn()).second) candidates.push_back(std::move(symbol));
    }
  };
  keep(repository.search_symbols(kControllerPattern, kind_filter, kControllerCandidates).items);
  const std::vector<std::string> non_api(utils::NON_API_EXTENSIONS.begin(), utils::NON_API_EXTENSIONS.end());
  keep(repository.get_exported_symbols(kind_filter, kExportedCandidates, 0, non_api).items);
  return candidates;
}

struct Endpoint {
  const models::Symbol* symbol;
  OptionalText file_path;
};

OptionalText stored_path(const models::Symbol& symbol,
                         const std::unordered_map<std::int64_t, std::string>& path_of_symbol) {
  if (!symbol.id() || *symbol.id() == 0) return std::nullopt;
  auto found = path_of_symbol.find(*symbol.id());
  if (found == path_of_symbol.end()) return std::nullopt;
  return found->second;
}

// File id -> component name for the endpoints' files that still exist and belong to a stored
// component. Two statements whatever the number of endpoints: the files, then their components.
std::unordered_map<std::int64_t, std::string> component_names(storage::Repository& repository,
                                                              const std::vector<Endpoint>& endpoints) {
  std::vector<std::int64_t> file_ids;
  std::unordered_set<std::int64_t> seen_files;
  for (const Endpoint& endpoint : endpoints) {
    if (seen_files.insert(endpoint.symbol->file_id()).second) file_ids.push_back(endpoint.symbol->file_id());
  }
  const std::unordered_map<std::int64_t, models::File> files = repository.get_files_by_ids(file_ids);

  std::vector<std::int64_t> component_ids;
  std::unordered_set<std::int64_t> seen_components;
  for (const auto& [file_id, file] : files) {
    const std::optional<std::int64_t>& component_id = file.component_id();
    if (component_id && *component_id != 0 && seen_components.insert(*component_id).second) {
      component_ids.push_back(*component_id);
    }
  }
  const std::unordered_map<std::int64_t, models::Component> components =
      repository.get_components_by_ids(component_ids);

  std::unordered_map<std::int64_t, std::string> names;
  for (const auto& [file_id, file] : files) {
    if (!file.component_id()) continue;
    if (auto component = components.find(*file.component_id()); component != components.end()) {
      names.emplace(file_id, component->second.name());
    }
  }
  return names;
}

}  // namespace

Json handle_get_components(storage::Repository& repository) {
  Json components = Json::array();
  for (const storage::ComponentInfo& component : repository.get_all_components()) {
    components.push_back(replyforms::build_component(component));
  }
  return {{"components", std::move(components)}};
}

Json handle_get_dependencies(storage::Repository& repository, OptionalText component) {
  const bool filtered = component && !component->empty();
  Json dependencies = Json::array();
  for (const storage::ComponentDependency& dependency : repository.get_component_dependencies()) {
    if (filtered && dependency.source != *component) continue;
    dependencies.push_back(
        {{"source", dependency.source}, {"target", dependency.target}, {"count", dependency.count}});
  }
  return {{"dependencies", std::move(dependencies)}};
}

Json handle_get_api_endpoints(storage::Repository& repository, OptionalText kind, std::int64_t limit,
                              std::int64_t offset) {
  const std::vector<models::Symbol> candidates = endpoint_candidates(repository, kind);
  const std::unordered_map<std::int64_t, std::string> path_of_symbol =
      repository.get_file_paths_batch(candidates);

  std::vector<Endpoint> endpoints;
  for (const models::Symbol& candidate : candidates) {
    OptionalText file_path = stored_path(candidate, path_of_symbol);
    if (_is_api_endpoint(candidate, file_path)) endpoints.push_back({&candidate, std::move(file_path)});
  }

  const std::vector<Endpoint> page = storage::query_support::page_of(endpoints, offset, limit);
  const std::unordered_map<std::int64_t, std::string> component_of_file = component_names(repository, page);
  Json entries = Json::array();
  for (const Endpoint& endpoint : page) {
    OptionalText component;
    if (auto found = component_of_file.find(endpoint.symbol->file_id()); found != component_of_file.end()) {
      component = found->second;
    }
    entries.push_back(replyforms::build_api_endpoint(*endpoint.symbol, endpoint.file_path, component));
  }
  return replyforms::build_paginated_response(std::move(entries), static_cast<std::int64_t>(endpoints.size()),
                                              offset, "endpoints");
}

bool _is_api_endpoint(const models::Symbol& symbol, const OptionalText& file_path) {
  const bool has_path = file_path && !file_path->empty();
  const std::string lowered = has_path ? utils::text::lower(*file_path) : std::string();
  if (has_path && utils::is_non_api_file(*file_path)) return false;
  if (has_path && contains_any(lowered, kTestPathFragments)) return false;
  if (symbol.name().find("Controller") != std::string::npos) return true;
  if (has_path && lowered.find("controller") != std::string::npos) return true;
  const bool in_api_directory =
      lowered.find("/api/") != std::string::npos || lowered.find("\\api\\") != std::string::npos;
  if (in_api_directory && std::find(kApiDirectoryKinds.begin(), kApiDirectoryKinds.end(), symbol.kind()) !=
                              kApiDirectoryKinds.end()) {
    return true;
  }
  return contains_any(symbol.signature().value_or(""), kRouteMarkers);
}

}  // namespace halvet_mordane::actiondesk
