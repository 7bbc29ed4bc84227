// Choosing the fewest skills directories in which every requested agent finds each skill once.

#include <algorithm>
#include <set>

#include "halvet_mordane/setup/agents.h"
#include "halvet_mordane/setup/skill.h"

namespace halvet_mordane::setup {

namespace {

// The set removes roots that several agents share and sorts the rest, which makes the selections
// built from them ascending too.
std::vector<std::string> candidates_of(const AgentRoots& agent_roots) {
  std::set<std::string> all;
  for (const auto& [key, roots] : agent_roots) all.insert(roots.begin(), roots.end());
  return {all.begin(), all.end()};
}

bool holds(const std::vector<std::string>& roots, std::string_view directory) {
  return std::find(roots.begin(), roots.end(), directory) != roots.end();
}

// Request order matters here. With one agent reading only x and another reading y then x, asking
// for the first one first gives just x; the other way round y is taken first and x must be added,
// so the second agent reads both.
std::vector<std::string> greedy_selection(const AgentRoots& agent_roots) {
  std::set<std::string> chosen;
  for (const auto& [key, roots] : agent_roots) {
    const bool served =
        std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return chosen.count(r); });
    // front() needs a non-empty list, which _agent_roots ensures by leaving out agents without
    // roots.
    if (!served) chosen.insert(roots.front());
  }
  return {chosen.begin(), chosen.end()};
}

// Every non-empty subset of the candidates; the score's last member makes the best one unique.
std::vector<std::string> exhaustive_selection(const std::vector<std::string>& candidates,
                                              const AgentRoots& agent_roots) {
  std::optional<_Score> best;
  const std::size_t n = candidates.size();
  for (std::size_t size = 1; size <= n; ++size) {
    // The mask starts with its true values in front, the highest arrangement, and prev_permutation
    // steps down until none is left. For n = 3 and size = 2 that visits 110, 101 and 011. At the
    // limit of 12 candidates the sizes together come to 4095 subsets.
    std::vector<bool> mask(n, false);
    std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(size), true);
    do {
      std::vector<std::string> selection;
      for (std::size_t i = 0; i < n; ++i) {
        if (mask[i]) selection.push_back(candidates[i]);
      }
      std::optional<_Score> score = _score(selection, agent_roots);
      if (score && (!best || *score < *best)) best = std::move(score);
    } while (std::prev_permutation(mask.begin(), mask.end()));
  }
  // Stays empty when no subset serves everyone, as when an entry has no roots at all.
  return best ? best->selection : std::vector<std::string>{};
}

}  // namespace

std::vector<std::string> skill_capable_agents() {
  std::vector<std::string> keys;
  for (const AgentConfig& agent : AGENT_CONFIG) {
    if (!agent.skills_project_roots.empty()) keys.push_back(agent.key);
  }
  return keys;
}

AgentRoots _agent_roots(const std::vector<std::string>& agent_keys, std::string_view scope) {
  AgentRoots agent_roots;
  std::set<std::string> seen;
  for (const std::string& key : agent_keys) {
    if (!seen.insert(key).second) continue;
    const AgentConfig* agent = get_agent_config(key);
    if (agent == nullptr) continue;
    const std::vector<std::string>& roots =
        scope == "user" ? agent->skills_user_roots : agent->skills_project_roots;
    if (!roots.empty()) agent_roots.emplace_back(key, roots);
  }
  return agent_roots;
}

// Take one agent with roots a, b and another with b, c. Selecting b gives 0 duplicates, rank 1 + 0
// = 1 and size 1; a with c gives 0, 0 + 1 = 1 and size 2, so b wins on size. Selecting a with b
// costs one duplicate, and a alone leaves the second agent unserved.
std::optional<_Score> _score(const std::vector<std::string>& selection, const AgentRoots& agent_roots) {
  const std::set<std::string> chosen(selection.begin(), selection.end());
  _Score score;
  for (const auto& [key, roots] : agent_roots) {
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (chosen.count(roots[i])) hits.push_back(i);
    }
    if (hits.empty()) return std::nullopt;
    score.duplicates += hits.size() - 1;
    // The hits are gathered in root order, so the first is the agent's most native selected root.
    score.native_rank += hits.front();
  }
  score.size = selection.size();
  score.selection = selection;
  return score;
}

std::vector<std::string> resolve_for_roots(const AgentRoots& agent_roots) {
  if (agent_roots.empty()) return {};
  const std::vector<std::string> candidates = candidates_of(agent_roots);
  // Exactly 12 candidates are still searched in full; 13 go to the greedy choice.
  if (candidates.size() > _EXHAUSTIVE_SEARCH_LIMIT) return greedy_selection(agent_roots);
  return exhaustive_selection(candidates, agent_roots);
}

std::vector<std::string> resolve_skill_dirs(const std::vector<std::string>& agent_keys,
                                            std::string_view scope) {
  return resolve_for_roots(_agent_roots(agent_keys, scope));
}

SkillDirPlan plan_for_roots(const AgentRoots& agent_roots) {
  SkillDirPlan plan;
  for (const std::string& directory : resolve_for_roots(agent_roots)) {
    // Lists whoever reads the directory, not just the agent it was chosen for, so one agent can
    // appear under several directories.
    plan.emplace_back(directory, _reading_agents(directory, agent_roots));
  }
  return plan;
}

SkillDirPlan skill_dir_plan(const std::vector<std::string>& agent_keys, std::string_view scope) {
  return plan_for_roots(_agent_roots(agent_keys, scope));
}

std::vector<std::string> _reading_agents(std::string_view skills_dir, const AgentRoots& agent_roots) {
  std::vector<std::string> keys;
  for (const auto& [key, roots] : agent_roots) {
    if (holds(roots, skills_dir)) keys.push_back(key);
  }
  return keys;
}

}  // namespace halvet_mordane::setup
