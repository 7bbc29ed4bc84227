// The files the key-flows page is anchored on: the entry point, what it calls over a few call levels,
// and the handlers of the API endpoints.

#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/pagesmith.h"

namespace halvet_mordane::workers {

namespace {

constexpr std::int64_t kEntrySearchLimit = 3;
constexpr std::size_t kEntryRoots = 2;
constexpr std::size_t kFrontierWidth = 16;

}  // namespace

std::vector<std::string> Pagesmith::_flow_source_files() {
  std::vector<models::Symbol> collected;
  std::set<std::int64_t> visited;
  std::vector<std::int64_t> frontier;
  try {
    for (models::Symbol& symbol :
         repository.search_symbols(std::string_view("main"), "function", kEntrySearchLimit, 0, true, true)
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
        edges = repository.get_outgoing_edges(id);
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
    if (path.empty() || seen.contains(path) || _is_excluded(path)) return;
    seen.insert(path);
    out.push_back(path);
  };
  if (!collected.empty()) {
    const auto paths = repository.get_file_paths_batch(collected);
    for (const models::Symbol& symbol : collected) {
      const auto found = symbol.id() ? paths.find(*symbol.id()) : paths.end();
      accept(found == paths.end() ? std::string() : _norm(found->second));
      if (out.size() >= _FLOW_MAX_FILES) return out;
    }
  }

  if (out.size() < _FLOW_MAX_FILES && _has_endpoints()) {
    try {
      const actiondesk::Json params = {{"limit", static_cast<std::int64_t>(_FLOW_MAX_FILES)}};
      const actiondesk::Json answer = actiondesk::handle_architecture(repository, "endpoints", params);
      if (answer.is_object()) {
        const auto endpoints = answer.find("endpoints");
        if (endpoints != answer.end() && endpoints->is_array()) {
          for (const actiondesk::Json& item : *endpoints) {
            std::string file;
            if (item.is_object()) {
              const auto member = item.find("file");
              if (member != item.end() && member->is_string()) file = _norm(member->get<std::string>());
            }
            accept(file);
            if (out.size() >= _FLOW_MAX_FILES) break;
          }
        }
      }
    } catch (const std::exception&) {
      // The call-graph files found so far still anchor the page.
    }
  }
  return out;
}

}  // namespace halvet_mordane::workers
