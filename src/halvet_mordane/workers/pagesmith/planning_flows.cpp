// The files the key-flows page is anchored on: the entry point, what it calls over a few call levels,
// and the handlers of the API endpoints.

#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/endpoints.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/page_set_paths.h"
#include "halvet_mordane/workers/pagesmith/planning.h"
#include "halvet_mordane/workers/pagesmith/probes.h"

namespace halvet_mordane::workers {

namespace {

constexpr std::int64_t kEntrySearchLimit = 3;
constexpr std::size_t kEntryRoots = 2;
constexpr std::size_t kFrontierWidth = 16;

}  // namespace

std::vector<std::string> PagePlanner::_flow_source_files() {
  std::vector<models::Symbol> collected;
  std::set<std::int64_t> visited;
  std::vector<std::int64_t> frontier;
  try {
    for (models::Symbol& symbol :
         _repository.search_symbols(std::string_view("main"), "function", kEntrySearchLimit, 0, true, true)
             .items) {
      if (collected.size() == kEntryRoots) break;
      if (!symbol.id()) continue;
      visited.insert(*symbol.id());
      frontier.push_back(*symbol.id());
      collected.push_back(std::move(symbol));
    }
  } catch (const std::exception&) {
    // No entry point to walk from; the endpoint handlers may still anchor the page.
  }

  for (int depth = 0; depth < _FLOW_MAX_DEPTH && !frontier.empty(); ++depth) {
    std::vector<std::int64_t> next;
    for (const std::int64_t id : frontier) {
      std::vector<std::pair<models::Symbol, models::Edge>> edges;
      try {
        edges = _repository.get_outgoing_edges(id);
      } catch (const std::exception&) {
        continue;
      }
      for (auto& [target, edge] : edges) {
        if (edge.kind() != "call" || !target.id() || visited.contains(*target.id())) continue;
        visited.insert(*target.id());
        next.push_back(*target.id());
        collected.push_back(std::move(target));
      }
    }
    if (next.size() > kFrontierWidth) next.resize(kFrontierWidth);
    frontier = std::move(next);
  }

  std::vector<std::string> out;
  std::set<std::string> seen;
  const auto accept = [&](const std::string& path) {
    if (path.empty() || seen.contains(path) || steering_excludes(_run._steering, path)) return;
    seen.insert(path);
    out.push_back(path);
  };
  if (!collected.empty()) {
    const auto paths = _repository.get_file_paths_batch(collected);
    for (const models::Symbol& symbol : collected) {
      const auto found = symbol.id() ? paths.find(*symbol.id()) : paths.end();
      accept(found == paths.end() ? std::string() : forward_slashed(found->second));
      if (out.size() >= _FLOW_MAX_FILES) return out;
    }
  }

  if (out.size() < _FLOW_MAX_FILES && _probes.has_endpoints()) {
    try {
      // The endpoints in the order the architecture tool lists them, at most one page of
      // _FLOW_MAX_FILES; one without a stored path names no file.
      const std::vector<storage::EndpointSymbol>& endpoints = _facts.endpoint_symbols();
      std::size_t taken = 0;
      for (const storage::EndpointSymbol& endpoint : endpoints) {
        if (taken++ == _FLOW_MAX_FILES) break;
        accept(forward_slashed(endpoint.file_path.value_or("")));
        if (out.size() >= _FLOW_MAX_FILES) break;
      }
    } catch (const std::exception&) {
      // The call-graph files found so far still anchor the page.
    }
  }
  return out;
}

}  // namespace halvet_mordane::workers
