// Architecture questions: the components of the index, the dependencies between them, and the symbols
// that look like entry points of a web or service API.

#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/endpoints.h"
#include "halvet_mordane/storage/repository/query_support.h"

namespace halvet_mordane::actiondesk {

namespace {

// File id -> component name for the endpoints' files that still exist and belong to a stored
// component. Two statements whatever the number of endpoints: the files, then their components.
std::unordered_map<std::int64_t, std::string> component_names(
    storage::Repository& repository, const std::vector<storage::EndpointSymbol>& endpoints) {
  std::vector<std::int64_t> file_ids;
  std::unordered_set<std::int64_t> seen_files;
  for (const storage::EndpointSymbol& endpoint : endpoints) {
    // insert().second is true just for the first sight of an id, so endpoints in files 7, 7 and 9
    // ask for files 7 and 9 once each.
    if (seen_files.insert(endpoint.symbol.file_id()).second) file_ids.push_back(endpoint.symbol.file_id());
  }
  const std::unordered_map<std::int64_t, models::File> files = repository.get_files_by_ids(file_ids);

  std::vector<std::int64_t> component_ids;
  std::unordered_set<std::int64_t> seen_components;
  for (const auto& [file_id, file] : files) {
    const std::optional<std::int64_t>& component_id = file.component_id();
    // A missing component id and the id 0 both mean that the file has no component, and neither
    // reaches the second lookup.
    if (component_id && *component_id != 0 && seen_components.insert(*component_id).second) {
      component_ids.push_back(*component_id);
    }
  }
  const std::unordered_map<std::int64_t, models::Component> components =
      repository.get_components_by_ids(component_ids);

  std::unordered_map<std::int64_t, std::string> names;
  // The map is keyed by file, so two files of one component each get an entry. A file whose
  // component row was not returned gets none, and callers must treat an absent key as "no
  // component".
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
  // An absent filter and an empty one both list the dependencies of all components.
  const bool filtered = component && !component->empty();
  Json dependencies = Json::array();
  for (const storage::ComponentDependency& dependency : repository.get_component_dependencies()) {
    // The filter looks at the source side alone and needs an exact match: for "core", the edge
    // core -> util is kept and util -> core is dropped.
    if (filtered && dependency.source != *component) continue;
    dependencies.push_back(
        {{"source", dependency.source}, {"target", dependency.target}, {"count", dependency.count}});
  }
  return {{"dependencies", std::move(dependencies)}};
}

Json handle_get_api_endpoints(storage::Repository& repository, OptionalText kind, std::int64_t limit,
                              std::int64_t offset) {
  // The whole list of matches is needed, not just the page, because its size is the total reported
  // at the end. Component names are then looked up for the page's files alone, which keeps the two
  // queries small.
  const std::vector<storage::EndpointSymbol> endpoints = storage::find_endpoint_symbols(repository, kind);
  const std::vector<storage::EndpointSymbol> page = storage::query_support::page_of(endpoints, offset, limit);
  const std::unordered_map<std::int64_t, std::string> component_of_file = component_names(repository, page);
  Json entries = Json::array();
  for (const storage::EndpointSymbol& endpoint : page) {
    OptionalText component;
    // An endpoint without a known component stays in the page and is passed on with an empty
    // optional, so the page length still matches the paging.
    if (auto found = component_of_file.find(endpoint.symbol.file_id()); found != component_of_file.end()) {
      component = found->second;
    }
    entries.push_back(replyforms::build_api_endpoint(endpoint.symbol, endpoint.file_path, component));
  }
  return replyforms::build_paginated_response(std::move(entries), static_cast<std::int64_t>(endpoints.size()),
                                              offset, "endpoints");
}

bool _is_api_endpoint(const models::Symbol& symbol, const OptionalText& file_path) {
  return storage::is_api_endpoint(symbol, file_path);
}

}  // namespace halvet_mordane::actiondesk
