// The grounding budget: a token budget that grows with the production surface, and the one cut rule
// that fits a text into it.

#include <algorithm>
#include <string>

#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/pagesmith/block_warnings.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/grounding.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/probes.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::workers {

namespace {

// Least budget of a page whatever the configuration and the scale say.
constexpr std::int64_t kMinAnswerBudget = 1000;
// Characters per token of the cut; the same ratio the estimate uses by default.
constexpr double kCutCharsPerToken = 4.0;

}  // namespace

double PageGrounder::_size_scale() {
  // Measured on the documented surface, so that adding tests never moves a repository up a bucket.
  const std::size_t paths = _facts.production_paths().size();
  if (paths < 25) return 0.5;
  if (paths < 150) return 0.75;
  return 1.0;
}

std::int64_t answer_budget(const config::WikiConfig& wiki_config, double budget_scale) {
  const auto scaled =
      static_cast<std::int64_t>(static_cast<double>(wiki_config.answer_token_budget()) * budget_scale);
  return std::max(scaled, kMinAnswerBudget);
}

std::string PageGrounder::_truncate_to_tokens(std::string_view text, std::int64_t budget) {
  if (estimate_tokens(text) <= budget) return std::string(text);
  const auto keep =
      static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(budget, 0)) * kCutCharsPerToken);
  return utils::text::cp_cut(text, static_cast<std::size_t>(keep));
}

}  // namespace halvet_mordane::workers
