// `halvet-mordane init`: writes the chosen agents' configuration into the repository so that they find
// and use the service.

#include <algorithm>
#include <iostream>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/setup/agentwire.h"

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
  options.all_agents = request.all_agents;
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

  // Skill installation and the clean-up of hook entries that earlier releases left in agents' settings
  // belong here, once they exist: install_skills for the chosen agents, then prune_halvet_hooks.

  setup::print_setup_results(run.mcp_results, run.instruction_results, std::cout);
  if (run.gitignore_result) std::cout << "\n.gitignore: " << run.gitignore_result->message << "\n";
  if (permission_added) {
    std::cout << (request.dry_run ? "Would allow " : "Allowed ") << setup::_MORDANE_PERMISSION << " in "
              << setup::_CLAUDE_SETTINGS_PATH << "\n";
  }

  const auto failed = [](const auto& result) { return !result.success; };
  const bool any_failed =
      std::any_of(run.mcp_results.begin(), run.mcp_results.end(), failed) ||
      std::any_of(run.instruction_results.begin(), run.instruction_results.end(), failed) ||
      (run.gitignore_result && !run.gitignore_result->success);
  return any_failed ? kExitFailed : 0;
}

}  // namespace halvet_mordane::cli
