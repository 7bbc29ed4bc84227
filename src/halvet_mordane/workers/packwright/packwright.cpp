// The pack records, the token estimate and the build entry that runs the stages in order.

#include "halvet_mordane/workers/packwright.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::workers {

namespace {

// Words whose presence anywhere in the task, also inside a longer word, lets test code into the pack.
constexpr std::string_view kTestIntentWords[] = {"test", "tests", "testing", "spec", "unittest", "pytest"};

bool shows_test_intent(std::string_view task) {
  const std::string lowered = utils::text::lower(task);
  for (std::string_view word : kTestIntentWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// The seeds that have an id, each id once, in the order given, with their positions.
std::pair<std::vector<models::Symbol>, SeedRank> accepted_seeds(const std::vector<models::Symbol>& seeds) {
  std::vector<models::Symbol> seeded;
  SeedRank seed_rank;
  for (const models::Symbol& seed : seeds) {
    if (!seed.id() || seed_rank.contains(*seed.id())) continue;
    seed_rank.emplace(*seed.id(), static_cast<std::int64_t>(seed_rank.size()));
    seeded.push_back(seed);
  }
  return {std::move(seeded), std::move(seed_rank)};
}

// The caller's budget widened by 5 %, as whole tokens: 800 gives 840, 801 gives 841.
std::int64_t widened_budget(std::int64_t token_budget) {
  const double widened = std::trunc(static_cast<double>(token_budget) * 1.05);
  // Budgets near the integer limit are held there instead of overflowing.
  if (widened >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (widened <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(widened);
}

}  // namespace

std::int64_t estimate_tokens(std::string_view text, double chars_per_token) {
  if (text.empty()) return 0;
  if (chars_per_token == 0.0) throw std::domain_error("float division by zero");
  if (std::isnan(chars_per_token)) throw utils::ValueError("cannot convert float NaN to integer");
  const double quotient = std::trunc(static_cast<double>(utils::text::cp_len(text)) / chars_per_token);
  // A tiny positive ratio would overflow the integer; no text can be that many tokens anyway.
  if (quotient >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(quotient));
}

nlohmann::ordered_json ContextPack::to_dict() const {
  return nlohmann::ordered_json{{"symbols", symbols},
                                {"files", files},
                                {"recommendations", recommendations},
                                {"tokens_used", tokens_used},
                                {"indexing_in_progress", indexing_in_progress},
                                {"progress", progress}};
}

Packwright::Packwright(storage::Repository& repository) : repository(repository) {}

void Packwright::set_indexing_status(bool in_progress, std::int64_t progress) {
  std::lock_guard lock(status_lock_);
  _indexing_in_progress = in_progress;
  _indexing_progress = progress;
}

ContextPack Packwright::build_context_pack(std::string_view task, const ContextPackOptions& options) {
  const std::vector<std::string> keywords = _extract_keywords(task);
  const bool include_tests = shows_test_intent(task);
  std::vector<models::Symbol> candidates =
      _get_candidate_symbols(keywords, options.component_filter, options.source_only, options.wide_match);

  auto [seeded, seed_rank] = accepted_seeds(options.seed_symbols);
  if (!seed_rank.empty()) {
    for (models::Symbol& candidate : candidates) {
      if (!candidate.id() || !seed_rank.contains(*candidate.id())) seeded.push_back(std::move(candidate));
    }
    candidates = std::move(seeded);
  }

  const std::vector<RankedSymbol> ranked =
      _rank_symbols(candidates, keywords, include_tests, options.prefer_kinds, seed_rank);
  ContextPack pack = _build_pack(ranked, widened_budget(options.token_budget), options.include_snippets,
                                 options.repo_root, options.deep_fqns);
  pack.recommendations = _generate_recommendations(task, pack.symbols);

  std::lock_guard lock(status_lock_);
  pack.indexing_in_progress = _indexing_in_progress;
  pack.progress = _indexing_progress;
  return pack;
}

}  // namespace halvet_mordane::workers
