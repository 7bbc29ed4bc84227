// Relevance ranking: seeds first in their order, then keyword candidates by name match, export status
// and how much of the index points at them, weighted by kind.

#include <algorithm>
#include <array>
#include <tuple>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"

namespace halvet_mordane::workers {

namespace text = utils::text;

// Types and callables carry a task best; variables and fields rarely explain anything on their own.
const std::map<std::string, double, std::less<>> Packwright::KIND_WEIGHTS{
    {"class", 2.5},    {"interface", 2.5}, {"struct", 2.5}, {"trait", 2.2},     {"enum", 2.0},
    {"function", 1.8}, {"method", 1.8},    {"module", 1.5}, {"namespace", 1.5}, {"type", 1.6},
    {"variable", 0.3}, {"constant", 0.35}, {"field", 0.35}, {"property", 0.4}};

// Second part of the sort key in _rank_symbols, never part of the score. The order is not quite
// that of KIND_WEIGHTS: constant and field both weigh 0.35, yet field (15) goes before constant
// (10) on a tie.
const std::map<std::string, int, std::less<>> Packwright::KIND_PRIORITY{
    {"class", 100},   {"interface", 100}, {"struct", 100}, {"trait", 90},     {"enum", 85},
    {"function", 80}, {"method", 80},     {"module", 70},  {"namespace", 70}, {"type", 75},
    {"variable", 5},  {"constant", 10},   {"field", 15},   {"property", 20}};

namespace {

// Multiplies the kind weight of a preferred kind: a preferred function gets 1.8 * 1.5 = 2.7 and so
// overtakes a class at 2.5 with the same total.
constexpr double kPreferredKindBoost = 1.5;
// Incoming edges at which centrality is full.
constexpr double kFullCentralityEdges = 20.0;

// Backslash markers are for paths recorded on Windows; the last two have no separator in front.
constexpr std::array<std::string_view, 14> kTestPathMarkers{
    "/tests/",       "/test/", "\\tests\\", "\\test\\", "/spec/", "\\spec\\", "/__tests__/",
    "\\__tests__\\", ".test.", ".spec.",    "_test.",   "_spec.", "tests\\",  "test\\"};

// A kind missing from the table weighs a neutral 1.0, which puts it above variables, constants,
// fields and properties but below the types and callables.
double kind_weight(std::string_view kind) {
  auto found = Packwright::KIND_WEIGHTS.find(kind);
  return found == Packwright::KIND_WEIGHTS.end() ? 1.0 : found->second;
}

// A kind missing from the table gets 0, below the lowest listed priority (5), so it comes last
// among equal scores.
int kind_priority(std::string_view kind) {
  auto found = Packwright::KIND_PRIORITY.find(kind);
  return found == Packwright::KIND_PRIORITY.end() ? 0 : found->second;
}

bool contains(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::vector<std::string> lowered(const std::vector<std::string>& keywords) {
  std::vector<std::string> result;
  result.reserve(keywords.size());
  for (const std::string& keyword : keywords) result.push_back(text::lower(keyword));
  return result;
}

// The name match against keywords already lower-cased, so that ranking lower-cases each keyword once
// rather than once per candidate.
double name_match(const models::Symbol& symbol, const std::vector<std::string>& keywords_lower) {
  const std::string name_lower = text::lower(symbol.name());
  const std::string fqn_lower = text::lower(symbol.fqn());
  // The best single keyword counts, not the sum, so several weak hits cannot beat one exact match.
  // For the name "OrderService", "order" gives 0.8 as a prefix and "service" 0.6 as a substring;
  // the result is 0.8.
  double max_score = 0.0;
  for (const std::string& keyword_lower : keywords_lower) {
    double value = 0.0;
    if (keyword_lower == name_lower) {
      value = 1.0;
    } else if (name_lower.starts_with(keyword_lower)) {
      value = 0.8;
    } else if (name_lower.find(keyword_lower) != std::string::npos) {
      value = 0.6;
    } else if (fqn_lower.find(keyword_lower) != std::string::npos) {
      value = 0.4;
    }
    max_score = std::max(max_score, value);
  }
  return max_score;
}

// Grows linearly and is then capped: 5 incoming edges give 0.25, 20 or more give 1.0, so heavily
// used symbols gain nothing further.
double centrality_of(std::int64_t incoming_edges) {
  return std::min(1.0, static_cast<double>(incoming_edges) / kFullCentralityEdges);
}

double relevance_score(const models::Symbol& symbol, const std::vector<std::string>& keywords_lower,
                       const std::vector<std::string>& prefer_kinds, double centrality) {
  const double name_score = name_match(symbol, keywords_lower);
  const double export_score = symbol.is_export() ? 1.0 : 0.0;
  const double total = name_score * Packwright::NAME_MATCH_WEIGHT + export_score * Packwright::EXPORT_WEIGHT +
                       centrality * Packwright::CENTRALITY_WEIGHT;
  // The kind weight scales the whole weighted sum, so a symbol with no name match, no export and
  // no incoming edges scores 0 whatever its kind.
  double weight = kind_weight(symbol.kind());
  if (contains(prefer_kinds, symbol.kind())) weight *= kPreferredKindBoost;
  return total * weight;
}

// What ranking decided for one candidate before scoring.
struct Admitted {
  // Points into the caller's candidates, so that vector must stay unchanged until ranking has
  // finished.
  const models::Symbol* symbol;
  // Empty when the candidate has no id or the repository returned no path for it.
  std::optional<std::string> file_path;
  // Set only for seeds; its presence selects the seed formula over the relevance score.
  std::optional<std::int64_t> seed_position;
};

}  // namespace

std::vector<RankedSymbol> Packwright::_rank_symbols(const std::vector<models::Symbol>& candidates,
                                                    const std::vector<std::string>& keywords,
                                                    bool include_tests,
                                                    const std::vector<std::string>& prefer_kinds,
                                                    const SeedRank& seed_rank) {
  // Nothing to rank, so neither repository query is made.
  if (candidates.empty()) return {};
  const std::unordered_map<std::int64_t, std::string> symbol_to_path =
      repository.get_file_paths_batch(candidates);

  std::vector<Admitted> admitted;
  std::vector<std::int64_t> scored_ids;
  for (const models::Symbol& candidate : candidates) {
    std::optional<std::string> file_path;
    if (candidate.id()) {
      if (auto found = symbol_to_path.find(*candidate.id()); found != symbol_to_path.end())
        file_path = found->second;
    }
    // Seeds are dropped here too when they lie in a test file and the task shows no test intent. A
    // candidate without a known path cannot be judged and stays.
    if (!include_tests && file_path && !file_path->empty() && _is_test_file(*file_path)) continue;

    std::optional<std::int64_t> seed_position;
    if (candidate.id()) {
      if (auto seed = seed_rank.find(*candidate.id()); seed != seed_rank.end()) seed_position = seed->second;
    }
    // Seeds are left out of the edge count because their score depends on position alone.
    if (!seed_position && candidate.id()) scored_ids.push_back(*candidate.id());
    admitted.push_back({&candidate, std::move(file_path), seed_position});
  }

  // One count query for all scored candidates instead of one per candidate.
  const std::unordered_map<std::int64_t, std::int64_t> edge_counts =
      repository.get_incoming_edge_counts(scored_ids);

  const std::vector<std::string> keywords_lower = lowered(keywords);
  std::vector<RankedSymbol> ranked;
  for (Admitted& entry : admitted) {
    const models::Symbol& symbol = *entry.symbol;
    double score = 0.0;
    if (entry.seed_position) {
      // The first seed (position 0) gets the full base score and each later one SEED_RANK_STEP
      // less. Name match, kind weight and the minimum score play no part for seeds.
      score = SEED_BASE_SCORE - static_cast<double>(*entry.seed_position) * SEED_RANK_STEP;
    } else {
      // at() relies on the batch result holding an entry for every id asked, also for symbols with
      // zero edges; a missing id would throw std::out_of_range.
      const double centrality = symbol.id() ? centrality_of(edge_counts.at(*symbol.id())) : 0.0;
      score = relevance_score(symbol, keywords_lower, prefer_kinds, centrality);
      if (score < MIN_RELEVANCE_SCORE) continue;
    }
    ranked.push_back({symbol, score, std::move(entry.file_path)});
  }

  // Kind priority only decides between scores equal at four decimals; equal keys keep candidate order.
  auto sort_key = [](const RankedSymbol& item) {
    // Rounding makes near-equal scores tie: 2.00004 and 2.0 both become 2.0, and then a class
    // (100) goes before a function (80).
    return std::make_tuple(text::round_half_even(item.score, 4), kind_priority(item.symbol.kind()));
  };
  // Comparing with > puts the highest score first and, within a tie, the highest priority. The
  // sort has to be stable for candidate order to survive equal keys.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](const RankedSymbol& a, const RankedSymbol& b) { return sort_key(a) > sort_key(b); });
  return ranked;
}

bool Packwright::_is_test_file(std::string_view file_path) {
  const std::string path_lower = text::lower(file_path);
  for (std::string_view marker : kTestPathMarkers) {
    // Without its leading separators a marker also matches at the start of a relative path:
    // "/tests/" becomes "tests/" and catches "tests/unit/a.py". Every marker needs at least one
    // character that is not a separator, or substr would throw.
    const std::string_view leading = marker.substr(marker.find_first_not_of("/\\"));
    if (path_lower.find(marker) != std::string::npos || path_lower.starts_with(leading)) return true;
  }
  return false;
}

double Packwright::_calculate_relevance_score(const models::Symbol& symbol,
                                              const std::vector<std::string>& keywords,
                                              const std::vector<std::string>& prefer_kinds) {
  // Scores one symbol with the same formula as _rank_symbols, but runs its own edge query on each
  // call and knows neither seeds nor the minimum score.
  return relevance_score(symbol, lowered(keywords), prefer_kinds, _calculate_centrality(symbol));
}

double Packwright::_calculate_name_match(const models::Symbol& symbol,
                                         const std::vector<std::string>& keywords) {
  return name_match(symbol, lowered(keywords));
}

double Packwright::_calculate_centrality(const models::Symbol& symbol) {
  // Edges are looked up by id, so a symbol without one counts as having none.
  if (!symbol.id()) return 0.0;
  return centrality_of(repository.get_incoming_edge_count(*symbol.id()));
}

}  // namespace halvet_mordane::workers
