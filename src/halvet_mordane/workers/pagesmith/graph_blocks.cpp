// Graph evidence of a page: which files its files depend on and which depend on them (with how the
// indexer resolved each reference, so that guesses are not stated as facts), the repository's
// heaviest couplings for an architecture page without files, the component cycles, and the tests
// that exercise the page's files.
//
// Evidence is best effort: a block whose query fails is left out and the page is built without it,
// but the failure is logged once per block kind and build, so that a broken index does not pass for
// one without dependencies or tests.

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"

namespace halvet_mordane::workers {

using pagesmith_detail::list_member;
using pagesmith_detail::member;
using pagesmith_detail::text_of;

namespace {

constexpr std::int64_t kGlobalEdgeRows = 60;
constexpr std::size_t kTestSourceFiles = 6;
constexpr std::size_t kTestRows = 10;
constexpr std::size_t kTestSymbolNames = 5;
constexpr std::size_t kCycleRows = 8;

// Resolution to weight of one file pair, in first-insertion order.
using ResolutionMix = std::vector<std::pair<std::string, std::int64_t>>;

// File pairs in first-insertion order, each with its resolutions.
class PairMap {
 public:
  // Sets (never adds to) the pair's weight for the resolution: the query gives one row for each.
  void set(const FileDependencyRow& row) {
    const std::pair<std::string, std::string> key(row.source, row.target);
    auto [slot, inserted] = index_.try_emplace(key, pairs_.size());
    if (inserted) pairs_.push_back({key, {}});
    ResolutionMix& mix = pairs_[slot->second].second;
    const auto found =
        std::find_if(mix.begin(), mix.end(), [&](const auto& e) { return e.first == row.resolution; });
    if (found == mix.end()) {
      mix.emplace_back(row.resolution, row.weight);
    } else {
      found->second = row.weight;
    }
  }

  bool empty() const { return pairs_.empty(); }
  std::size_t size() const { return pairs_.size(); }

  // Pair rows of the heaviest `cap` pairs: a stable sort by total weight keeps the query's order among
  // equals.
  std::vector<std::string> ranked_rows(std::size_t cap) const {
    std::vector<std::pair<const Entry*, std::int64_t>> ranked;
    for (const Entry& entry : pairs_) {
      std::int64_t total = 0;
      for (const auto& [resolution, weight] : entry.second) total += weight;
      ranked.emplace_back(&entry, total);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < ranked.size() && i < cap; ++i)
      rows.push_back(pair_row(*ranked[i].first, ranked[i].second));
    return rows;
  }

 private:
  using Entry = std::pair<std::pair<std::string, std::string>, ResolutionMix>;

  static std::string pair_row(const Entry& entry, std::int64_t total) {
    ResolutionMix mix = entry.second;
    std::stable_sort(mix.begin(), mix.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> parts;
    for (const auto& [resolution, weight] : mix) parts.push_back(std::to_string(weight) + " " + resolution);
    return "- `" + entry.first.first + "` -> `" + entry.first.second + "` \u2014 " + std::to_string(total) +
           " refs (" + utils::text::join(parts, ", ") + ")";
  }

  std::vector<Entry> pairs_;
  std::map<std::pair<std::string, std::string>, std::size_t> index_;
};

// One section of the per-page block: its pair rows and, past the cap, how many pairs were left out.
std::vector<std::string> section_rows(const PairMap& pairs, std::size_t cap) {
  std::vector<std::string> rows = pairs.ranked_rows(cap);
  if (pairs.size() > cap) rows.push_back("- _...and " + std::to_string(pairs.size() - cap) + " more_");
  return rows;
}

// The header's lines, then the given lines, each ended by a newline, and one newline more.
std::string edge_block(const std::vector<std::string>& lines) {
  std::string text;
  for (std::string_view line : DiagramMaker::_EDGE_BLOCK_HEADER) (text += line) += "\n";
  for (const std::string& line : lines) text += line + "\n";
  return text + "\n";
}

}  // namespace

std::string DiagramMaker::_global_edges_block(const std::vector<FileDependencyRow>& edges) {
  PairMap merged;
  for (const FileDependencyRow& row : edges) merged.set(row);
  if (merged.empty()) return {};
  std::vector<std::string> lines = {"### Heaviest edges in the repo"};
  for (std::string& row : merged.ranked_rows(_MAX_EDGE_ROWS)) lines.push_back(std::move(row));
  return edge_block(lines);
}

std::string DiagramMaker::_dependency_edges_block(const PagePlan& plan) {
  std::vector<std::string> scope;
  for (const std::string& path : plan.source_files) scope.push_back(forward_slashed(path));
  const bool is_architecture = plan.page_id == "architecture";
  if (!is_architecture && (scope.empty() || !_ANCHOR_LEVELS.contains(plan.level))) return {};

  // The couplings come from one read of every edge of the index: read for each page, it cost more than
  // all the rest of the page's grounding on a large repository. Kept in the order the query gives,
  // every page's share of them is in that order too.
  const std::vector<FileDependencyRow>* read = nullptr;
  try {
    read = &_facts.file_couplings();
  } catch (const std::exception& error) {
    _warnings.warn("dependency edges", error);
    return {};
  }
  const std::vector<FileDependencyRow>& couplings = *read;
  if (scope.empty()) {
    const auto heaviest =
        static_cast<std::ptrdiff_t>(std::min(couplings.size(), static_cast<std::size_t>(kGlobalEdgeRows)));
    return _global_edges_block(
        std::vector<FileDependencyRow>(couplings.begin(), couplings.begin() + heaviest));
  }

  const std::set<std::string> in_scope(scope.begin(), scope.end());
  PairMap outgoing;
  PairMap incoming;
  for (const FileDependencyRow& row : couplings) {
    const bool source_in = in_scope.contains(row.source);
    // A coupling with neither end among the page's files is not the page's; one with both is inside it.
    if (source_in == in_scope.contains(row.target)) continue;
    (source_in ? outgoing : incoming).set(row);
  }
  const std::vector<std::string> out_rows = section_rows(outgoing, _MAX_EDGE_ROWS);
  const std::vector<std::string> in_rows = section_rows(incoming, _MAX_EDGE_ROWS);
  if (out_rows.empty() && in_rows.empty()) return {};

  std::vector<std::string> lines;
  if (!out_rows.empty()) {
    lines.emplace_back("### This page's files depend on");
    lines.insert(lines.end(), out_rows.begin(), out_rows.end());
    lines.emplace_back();
  }
  if (!in_rows.empty()) {
    lines.emplace_back("### Depended on by");
    lines.insert(lines.end(), in_rows.begin(), in_rows.end());
    lines.emplace_back();
  }
  // The sections end with their own empty line; the header's composition adds the final one.
  lines.pop_back();
  return edge_block(lines);
}

std::string DiagramMaker::_tests_block(const PagePlan& plan) {
  static const std::set<std::string, std::less<>> kLevels = {"module", "examples", "flow"};
  if (plan.source_files.empty() || !kLevels.contains(plan.level)) return {};

  std::set<std::string> seen;
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < plan.source_files.size() && i < kTestSourceFiles && rows.size() < kTestRows;
       ++i) {
    PageJson found;
    try {
      found = _repository.get_tests_for(forward_slashed(plan.source_files[i]));
    } catch (const std::exception& error) {
      _warnings.warn("covering tests", error);
      continue;
    }
    for (const PageJson& test : list_member(found, "tests")) {
      const std::string path = forward_slashed(text_of(member(test, "path")));
      if (path.empty() || !seen.insert(path).second) continue;
      std::vector<std::string> names;
      std::size_t taken = 0;
      for (const PageJson& symbol : list_member(test, "imported_symbols")) {
        if (taken++ == kTestSymbolNames) break;
        if (std::string name = pagesmith_detail::set_text(symbol, "name"); !name.empty())
          names.push_back(std::move(name));
      }
      rows.push_back(names.empty() ? "- " + path
                                   : "- " + path + " (exercises " + utils::text::join(names, ", ") + ")");
      if (rows.size() == kTestRows) break;
    }
  }
  if (rows.empty()) return {};
  std::string text = "## Tests covering this code\n";
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

std::string DiagramMaker::_cycles_block(const PagePlan& plan) {
  if (plan.page_id != "architecture" && plan.page_id != "dependencies") return {};
  std::vector<storage::CircularDependency> found;
  try {
    found = _repository.find_circular_dependencies("component");
  } catch (const std::exception& error) {
    _warnings.warn("dependency cycles", error);
    return {};
  }
  std::vector<std::string> rows;
  std::size_t taken = 0;
  for (const storage::CircularDependency& cycle : found) {
    if (taken++ == kCycleRows) break;
    if (cycle.nodes.empty()) continue;
    rows.push_back("- " + utils::text::join(cycle.nodes, " -> "));
  }
  if (rows.empty()) return {};
  std::string text = "## Dependency cycles (component level)\n";
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

}  // namespace halvet_mordane::workers
