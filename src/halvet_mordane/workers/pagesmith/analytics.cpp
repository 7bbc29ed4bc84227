// File dependency analytics over the index's edge graph: who depends on each production file, which
// coarse subsystems depend on which, and a PageRank of files. One bulk query per build feeds all three.

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/pagesmith.h"

namespace halvet_mordane::workers {

namespace {

constexpr double kDamping = 0.85;
// A fixed count, part of the result: the scores are those after exactly this many rounds.
constexpr int kPageRankIterations = 20;

}  // namespace

const std::map<std::string, std::vector<std::string>>& PagesmithCore::_file_dependents_map() {
  if (_state()._file_deps_cache) return *_state()._file_deps_cache;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const std::string& path : _production_paths()) dependents.try_emplace(path);
  for (const auto& [dependent, target] : repository.get_file_dependency_edges()) {
    const std::string to = _norm(target);
    const std::string from = _norm(dependent);
    const auto entry = dependents.find(to);
    if (entry == dependents.end() || !dependents.contains(from)) continue;
    entry->second.push_back(from);
  }
  _state()._file_deps_cache = std::move(dependents);
  return *_state()._file_deps_cache;
}

const std::set<std::pair<std::string, std::string>>& PagesmithCore::_module_edges() {
  if (_state()._mod_edges_cache) return *_state()._mod_edges_cache;
  const auto& dependents = _file_dependents_map();
  std::map<std::string, std::string> labels;
  for (const auto& entry : dependents) labels.emplace(entry.first, _subsystem(entry.first));
  std::set<std::pair<std::string, std::string>> edges;
  for (const auto& [path, users] : dependents) {
    const std::string& target_label = labels.at(path);
    for (const std::string& user : users) {
      const std::string& user_label = labels.at(user);
      if (user_label != target_label) edges.emplace(user_label, target_label);
    }
  }
  _state()._mod_edges_cache = std::move(edges);
  return *_state()._mod_edges_cache;
}

const std::map<std::string, double>& PagesmithCore::_file_pagerank() {
  if (_state()._pagerank_cache) return *_state()._pagerank_cache;
  const auto& dependents = _file_dependents_map();
  // Nodes in the order of the production surface, each once, so that equal inputs sum their floating
  // shares in the same order and give the same last digits on every run.
  std::vector<std::string> nodes;
  std::map<std::string, std::size_t> index;
  for (const std::string& path : _production_paths()) {
    if (index.try_emplace(path, nodes.size()).second) nodes.push_back(path);
  }
  const std::size_t n = nodes.size();
  std::map<std::string, double> ranks;
  if (n == 0) {
    _state()._pagerank_cache = std::move(ranks);
    return *_state()._pagerank_cache;
  }
  // A link from a file to each file it depends on: rank flows towards definitions.
  std::vector<std::vector<std::size_t>> out_links(n);
  for (std::size_t target = 0; target < n; ++target) {
    for (const std::string& user : dependents.at(nodes[target])) {
      const std::size_t from = index.at(user);
      if (from != target) out_links[from].push_back(target);
    }
  }
  const double count = static_cast<double>(n);
  std::vector<double> scores(n, 1.0 / count);
  for (int round = 0; round < kPageRankIterations; ++round) {
    double dangling = 0.0;
    for (std::size_t node = 0; node < n; ++node) {
      if (out_links[node].empty()) dangling += scores[node];
    }
    dangling /= count;
    std::vector<double> next(n, (1.0 - kDamping) / count + kDamping * dangling);
    for (std::size_t node = 0; node < n; ++node) {
      if (out_links[node].empty()) continue;
      const double share = kDamping * scores[node] / static_cast<double>(out_links[node].size());
      for (std::size_t target : out_links[node]) next[target] += share;
    }
    scores = std::move(next);
  }
  for (std::size_t node = 0; node < n; ++node) ranks.emplace(nodes[node], scores[node]);
  _state()._pagerank_cache = std::move(ranks);
  return *_state()._pagerank_cache;
}

std::string PagesmithCore::_subsystem(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    start = slash + 1;
  }
  if (segments.size() < 2) return "root";
  const std::size_t last = segments.size() - 1;
  if (segments[last - 1] == "src" || (segments.size() >= 3 && segments[last - 2] == "src")) return "core";
  return std::string(segments[last - 1]);
}

}  // namespace halvet_mordane::workers
