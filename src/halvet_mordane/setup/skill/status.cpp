// What is installed where, and which user-scope copies hide the project's.

#include <set>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/setup/skill.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::setup {

namespace fs = std::filesystem;

namespace {

// These are the two scope texts that _scope_base accepts; their order puts user rows before
// project rows.
constexpr std::string_view kScopes[] = {"user", "project"};

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.setup.skill");
  return log;
}

std::string status_note(const std::optional<std::string>& stamp) {
  if (!stamp) return "not installed";
  const std::string running(kVersion);
  // Pieces compare as numbers, so 1.9 is older than 1.10. A shorter key that is otherwise equal
  // counts as older: 1.2 is below 1.2.0.
  if (_version_tuple(*stamp) < _version_tuple(running))
    return "v" + *stamp + " (update available: v" + running + ")";
  return "v" + *stamp;
}

// The roots of `agent` in one scope's map; none for an agent the map lacks.
const std::vector<std::string>* roots_of(const AgentRoots& agent_roots, const std::string& agent) {
  for (const auto& [key, roots] : agent_roots) {
    if (key == agent) return &roots;
  }
  return nullptr;
}

// Asks only whether a SKILL.md exists in one of the agent's roots, planned or not; the stamp plays
// no part, so an unstamped copy counts too. An agent without roots in this scope has nothing
// installed.
bool installed(const AgentRoots& agent_roots, const std::string& agent, std::string_view scope,
               std::string_view skill_name, const std::optional<fs::path>& project_root) {
  const std::vector<std::string>* roots = roots_of(agent_roots, agent);
  if (roots == nullptr) return false;
  for (const std::string& directory : *roots) {
    if (fs::exists(skill_target_path(scope, project_root, skill_name, directory))) return true;
  }
  return false;
}

}  // namespace

std::vector<SkillResult> skill_status(const std::optional<fs::path>& project_root,
                                      const std::vector<std::string>& agents) {
  std::vector<SkillResult> rows;
  for (std::string_view scope : kScopes) {
    const AgentRoots agent_roots = _agent_roots(agents, scope);
    const std::vector<std::string> planned = resolve_for_roots(agent_roots);
    const std::set<std::string> targets(planned.begin(), planned.end());
    // Wider than the planned targets: each root that a requested agent reads is looked at, so that
    // copies outside the plan turn up as well.
    std::set<std::string> directories;
    for (const auto& [key, roots] : agent_roots) directories.insert(roots.begin(), roots.end());
    // Only project paths are confined. With no value, _installed_version follows links, as it
    // should for the user's own home.
    const std::optional<fs::path> confine_to =
        scope == "project" ? std::optional<fs::path>(_scope_base(scope, project_root)) : std::nullopt;
    for (const std::string& directory : directories) {
      for (const auto& [name, text] : SKILL_TEMPLATES) {
        const fs::path path = skill_target_path(scope, project_root, name, directory);
        std::optional<std::string> stamp;
        try {
          stamp = _installed_version(path, confine_to);
        } catch (const utils::ValueError& refused) {
          // A link planted in the project: its target is not ours to read or report.
          logger().warning("skipping skill status of %s: %s", path.string(), refused.what());
          // Drops the row for this one skill; the remaining skills and directories are still
          // reported.
          continue;
        }
        // A missing copy is worth a row only where an install would put one. Elsewhere, a file
        // without a stamp is passed over.
        if (!stamp && !targets.count(directory)) continue;
        // The installed flag is false on each row, even for a copy that is present; whether and
        // what is installed is told by the message, such as "not installed" or the version.
        rows.push_back(SkillResult{true, std::string(scope), path.string(), status_note(stamp), false,
                                   _reading_agents(directory, agent_roots)});
      }
    }
  }
  return rows;
}

std::vector<std::string> shadowed_skills(const std::optional<fs::path>& project_root,
                                         const std::vector<std::string>& agents) {
  const AgentRoots user_roots = _agent_roots(agents, "user");
  const AgentRoots project_roots = _agent_roots(agents, "project");
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const std::string& key : agents) {
    if (seen.insert(key).second) keys.push_back(key);
  }
  std::vector<std::string> shadowed;
  for (const auto& [name, text] : SKILL_TEMPLATES) {
    for (const std::string& agent : keys) {
      // Both copies must be visible to the same agent. A user copy read by one agent and a project
      // copy read by another do not shadow each other.
      if (installed(user_roots, agent, "user", name, project_root) &&
          installed(project_roots, agent, "project", name, project_root)) {
        shadowed.emplace_back(name);
        // One affected agent is enough; going on could list the skill's name once more for each
        // further agent.
        break;
      }
    }
  }
  return shadowed;
}

}  // namespace halvet_mordane::setup
