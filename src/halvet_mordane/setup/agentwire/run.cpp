// A whole set-up run: the chosen agents' server entries and rules files, then .gitignore.

#include <iostream>

#include "halvet_mordane/setup/agentwire.h"

namespace halvet_mordane::setup {

// The first matching option picks the agents: all_agents beats an explicit list, which beats the
// prompt. An explicit but empty list counts as not given and falls through.
SetupRun setup_mcp(const std::filesystem::path& project_root, const SetupOptions& options) {
  SetupRun run;
  std::vector<std::string> target_agents;
  if (options.all_agents) {
    target_agents = AUTO_CONFIGURABLE_AGENTS;
  } else if (options.agents && !options.agents->empty()) {
    target_agents = *options.agents;
  } else if (options.interactive) {
    target_agents = _interactive_select_agents(project_root, options.input ? *options.input : std::cin,
                                               options.output ? *options.output : std::cout);
  } else {
    target_agents = AUTO_CONFIGURABLE_AGENTS;
  }
  // Results keep the order of target_agents, and a key listed twice is configured twice. With
  // instructions on, instruction_results[i] belongs to the same agent as mcp_results[i].
  for (const std::string& key : target_agents) {
    run.mcp_results.push_back(configure_agent(key, project_root, options.dry_run));
    if (options.include_instructions)
      run.instruction_results.push_back(configure_instruction_file(key, project_root, options.dry_run));
  }
  if (options.include_gitignore) run.gitignore_result = configure_gitignore(project_root, options.dry_run);
  return run;
}

std::vector<std::pair<std::string, const AgentConfig*>> list_agents(bool mcp_only) {
  std::vector<std::pair<std::string, const AgentConfig*>> agents;
  for (const AgentConfig& agent : AGENT_CONFIG) {
    // The loop variable must stay a reference: &agent then points into AGENT_CONFIG itself, while
    // a by-value copy would leave every returned pointer dangling.
    if (!mcp_only || agent.has_mcp_support) agents.emplace_back(agent.key, &agent);
  }
  return agents;
}

}  // namespace halvet_mordane::setup
