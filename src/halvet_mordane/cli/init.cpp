// `halvet-mordane init`: writes the chosen agents' configuration into the repository so that they find
// and use the service.

#include <algorithm>
#include <iostream>
#include <system_error>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/setup/agentwire.h"
#include "halvet_mordane/setup/legacysweep.h"
#include "halvet_mordane/setup/skill.h"
#include "halvet_mordane/utils/process.h"

namespace halvet_mordane::cli {

namespace fs = std::filesystem;

int run_init(const InitRequest& request) {
  std::string problem;
  const std::optional<fs::path> root = resolve_repository(request.repo, problem);
  if (!root) {
    std::cerr << "halvet-mordane init: error: " << problem << "\n";
    return kExitNotRepository;
  }
  setup::SetupOptions options;
  if (!request.agents.empty()) options.agents = request.agents;
  // --all means every agent of the table; the run's own all-agents choice is the default set.
  if (request.all_agents) {
    std::vector<std::string> every;
    for (const auto& [key, agent] : setup::list_agents()) every.push_back(key);
    options.agents = std::move(every);
  }
  options.dry_run = request.dry_run;
  options.interactive = request.interactive;
  options.include_instructions = !request.no_instructions;
  options.include_gitignore = !request.no_gitignore;
  const setup::SetupRun run = setup::setup_mcp(*root, options);

  // Claude Code asks before every call of a server its settings do not allow.
  const bool claude_chosen =
      std::any_of(run.mcp_results.begin(), run.mcp_results.end(),
                  [](const setup::SetupResult& result) { return result.agent_key == "claude"; });
  const bool permission_added = claude_chosen && setup::configure_claude_permissions(*root, request.dry_run);

  // The chosen agents' skills go into the project, where every clone of it finds them; a copy of the
  // same or a newer version is left alone, so a second init writes nothing.
  std::vector<std::string> skill_agents;
  for (const setup::SetupResult& result : run.mcp_results) {
    if (setup::get_agent_config(result.agent_key) != nullptr &&
        std::find(skill_agents.begin(), skill_agents.end(), result.agent_key) == skill_agents.end()) {
      skill_agents.push_back(result.agent_key);
    }
  }
  std::vector<setup::SkillResult> skills;
  if (!skill_agents.empty()) {
    try {
      skills = setup::install_skills("project", *root, skill_agents, false, request.dry_run);
    } catch (const std::exception& failure) {
      skills.push_back({false, "project", ".", failure.what(), false, {}});
    }
  }
  // Hook entries that earlier releases left in agents' settings run a command that no longer exists.
  const std::vector<std::string> pruned = setup::prune_halvet_hooks(*root, request.dry_run);

  setup::print_setup_results(run.mcp_results, run.instruction_results, std::cout);
  // Every entry starts `halvet-mordane` by name: off PATH, the agent silently has no tools.
  if (!run.mcp_results.empty() && !utils::process::get_console_script_path()) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const std::string where =
        error ? std::string("the directory that holds it") : self.parent_path().string();
    std::cerr << "halvet-mordane init: warning: halvet-mordane is not on PATH, so the agents cannot start "
                 "it. Add its directory to PATH (export PATH=\""
              << where
              << ":$PATH\" in your shell's profile), or install it into a directory on PATH (cmake --install "
                 "build --prefix ~/.local, with ~/.local/bin on PATH).\n";
  }
  if (run.gitignore_result) std::cout << "\n.gitignore: " << run.gitignore_result->message << "\n";
  if (permission_added) {
    std::cout << (request.dry_run ? "Would allow " : "Allowed ") << setup::_MORDANE_PERMISSION << " in "
              << setup::_CLAUDE_SETTINGS_PATH << "\n";
  }

  if (!skills.empty()) {
    std::cout << "\nSkills (project scope):\n";
    for (const setup::SkillResult& result : skills) print_skill_result(result);
  }
  for (const std::string& entry : pruned)
    std::cout << (request.dry_run ? "Would remove stale hook entry: " : "Removed stale hook entry: ") << entry
              << "\n";

  for (const setup::SetupResult& result : run.mcp_results) {
    if (setup::get_agent_config(result.agent_key) == nullptr) {
      std::cerr << "halvet-mordane init: error: Unknown agent: " << result.agent_key
                << "; the agent keys are: " << setup::agent_keys_text() << "\n";
    }
  }

  const auto failed = [](const auto& result) { return !result.success; };
  const bool any_failed =
      std::any_of(run.mcp_results.begin(), run.mcp_results.end(), failed) ||
      std::any_of(run.instruction_results.begin(), run.instruction_results.end(), failed) ||
      (run.gitignore_result && !run.gitignore_result->success) ||
      std::any_of(skills.begin(), skills.end(), failed);
  return any_failed ? kExitFailed : 0;
}

}  // namespace halvet_mordane::cli
