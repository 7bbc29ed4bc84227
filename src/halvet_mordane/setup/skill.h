#pragma once

// The agent skills: three Markdown files with a short frontmatter that coding agents load on demand.
// This module carries their texts, plans the fewest skills directories that every chosen agent reads
// once, installs the texts there stamped with the running version, and reports what is installed and
// which user-scope copies shadow the project's.

#include <array>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/version.h"

namespace halvet_mordane::utils::regex {
class Regex;
}

namespace halvet_mordane::setup {

// --- the skill set --------------------------------------------------------------------------------

// Each name is also the skill's directory under a skills root and its frontmatter `name`.
inline constexpr std::string_view SKILL_DIR_NAME = "mordane";
inline constexpr std::string_view MAP_SKILL_DIR_NAME = "mordane-map";
inline constexpr std::string_view WIKI_SKILL_DIR_NAME = "mordane-wiki";

// The texts, each with the one placeholder "{version}" in its frontmatter.
extern const std::string_view _SKILL_TEMPLATE;
extern const std::string_view _MAP_SKILL_TEMPLATE;
extern const std::string_view _WIKI_SKILL_TEMPLATE;

// Skill name to template, in the order every operation walks the skills.
using SkillTemplates = std::array<std::pair<std::string_view, std::string_view>, 3>;
extern const SkillTemplates SKILL_TEMPLATES;

// The agents that skill operations serve when none are named: Claude Code alone.
extern const std::vector<std::string> DEFAULT_AGENTS;

// Finds a version stamp line (multi-line mode); group 1 is the stamped version.
const utils::regex::Regex& _VERSION_RE();

// The template of `skill_name` with its placeholder replaced by `version`, verbatim. Throws
// utils::KeyError for a name that is not in SKILL_TEMPLATES.
std::string render_skill_md(std::string_view version = kVersion,
                            std::string_view skill_name = SKILL_DIR_NAME);

// Outcome of a skill install/status operation.
struct SkillResult {
  bool success;
  std::string scope;
  std::string path;
  std::string message;
  bool installed = false;
  std::vector<std::string> agents;
};

// --- directory planning ---------------------------------------------------------------------------

// Agent key to the agent's skills directories for one scope, native directory first, in the order the
// keys were requested.
using AgentRoots = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Skills directory to the requested agents that read it, in ascending directory order.
using SkillDirPlan = std::vector<std::pair<std::string, std::vector<std::string>>>;

// How good a selection of directories is; smaller is better, compared member by member.
struct _Score {
  std::size_t duplicates = 0;   // further copies that agents see beyond their first
  std::size_t native_rank = 0;  // summed position of each agent's first selected root
  std::size_t size = 0;
  std::vector<std::string> selection;
  auto operator<=>(const _Score&) const = default;
};

inline constexpr std::size_t _EXHAUSTIVE_SEARCH_LIMIT = 12;

// The agent table's keys of agents that have project-scope skills directories, in table order.
std::vector<std::string> skill_capable_agents();
// The roots that the agent table gives the requested agents: repeats and unknown keys dropped, and
// agents without a root for the scope left out. "user" selects the user-scope roots; any other text
// the project-scope ones.
AgentRoots _agent_roots(const std::vector<std::string>& agent_keys, std::string_view scope);
// Nothing when some agent has none of its roots in `selection`.
std::optional<_Score> _score(const std::vector<std::string>& selection, const AgentRoots& agent_roots);
// The directories to install into for these roots, ascending: the best-scoring selection, or above
// _EXHAUSTIVE_SEARCH_LIMIT candidates each uncovered agent's native root in request order.
std::vector<std::string> resolve_for_roots(const AgentRoots& agent_roots);
std::vector<std::string> resolve_skill_dirs(const std::vector<std::string>& agent_keys,
                                            std::string_view scope = "project");
// The planned directories for these roots, each with the agents of `agent_roots` that read it.
SkillDirPlan plan_for_roots(const AgentRoots& agent_roots);
SkillDirPlan skill_dir_plan(const std::vector<std::string>& agent_keys, std::string_view scope = "project");

// --- installation ---------------------------------------------------------------------------------

inline constexpr std::string_view kDefaultSkillsDir = ".claude/skills";

// The directory a scope's skills directories are relative to: the home directory for "user", the
// project root (default: the current directory) for "project". Throws std::invalid_argument
// "unknown skill scope: '<scope>' (use 'user' or 'project')" for any other scope.
std::filesystem::path _scope_base(std::string_view scope,
                                  const std::optional<std::filesystem::path>& project_root = std::nullopt);
std::filesystem::path skill_target_path(
    std::string_view scope, const std::optional<std::filesystem::path>& project_root = std::nullopt,
    std::string_view skill_name = SKILL_DIR_NAME, std::string_view skills_dir = kDefaultSkillsDir);

// The stamped version within the first 2000 characters of the skill file at `path`, or nothing when
// it cannot be read or holds no stamp. Bytes that are not UTF-8 read as U+FFFD. With `confine_to`, a
// symbolic link on the way from that directory to the file is refused with utils::ValueError rather
// than followed; without it the file is the user's own and links are followed. Never blocks on a FIFO.
std::optional<std::string> _installed_version(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& confine_to = std::nullopt);
// The numeric key of a version text: one element per "."-separated piece, its leading digits or 0.
std::vector<unsigned long long> _version_tuple(std::string_view v);

struct InstallOptions {
  bool force = false;
  bool dry_run = false;
  std::string_view skill_name = SKILL_DIR_NAME;
  std::string_view skills_dir = kDefaultSkillsDir;
  std::vector<std::string> agents;
};

// Writes one skill file unless a same-or-newer stamped copy is there (or `force`). The file is
// replaced through a new temporary file in its directory, never written through a link; in project
// scope a link anywhere below the project root is refused as a failed result.
SkillResult install_skill(std::string_view scope = "user",
                          const std::optional<std::filesystem::path>& project_root = std::nullopt,
                          const InstallOptions& options = {});

// Every skill into every directory that skill_dir_plan gives for `agents` and `scope`: directory
// major, three results per directory. Throws std::invalid_argument for an unknown scope when the plan
// has a directory.
std::vector<SkillResult> install_skills(
    std::string_view scope = "user", const std::optional<std::filesystem::path>& project_root = std::nullopt,
    const std::vector<std::string>& agents = DEFAULT_AGENTS, bool force = false, bool dry_run = false);

// --- status ---------------------------------------------------------------------------------------

// The requested agents of `agent_roots` whose directories include `skills_dir`.
std::vector<std::string> _reading_agents(std::string_view skills_dir, const AgentRoots& agent_roots);

// The installed versions, user scope first: a row for every skill in every planned directory, and for
// every other directory an agent reads that holds a stamped copy.
std::vector<SkillResult> skill_status(const std::optional<std::filesystem::path>& project_root = std::nullopt,
                                      const std::vector<std::string>& agents = DEFAULT_AGENTS);

// The skills that some requested agent would load from user scope while it also reads a project copy.
std::vector<std::string> shadowed_skills(
    const std::optional<std::filesystem::path>& project_root = std::nullopt,
    const std::vector<std::string>& agents = DEFAULT_AGENTS);

}  // namespace halvet_mordane::setup
