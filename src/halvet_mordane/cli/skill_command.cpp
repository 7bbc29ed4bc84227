// `halvet-mordane skill install` and `skill status`: the agent skills of the repository around the
// current directory, or of the user's home.

#include <iostream>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/setup/skill.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/vcskit.h"

namespace halvet_mordane::cli {

namespace {

// Joins with a comma and a space before each name but the first: {"a", "b"} gives "a, b", and an
// empty list gives an empty text.
std::string agent_list(const std::vector<std::string>& agents) {
  std::string text;
  for (const std::string& agent : agents) text += (text.empty() ? "" : ", ") + agent;
  return text;
}

// A user-scope copy hides the project's from the agents that read both. Only advice: a directory that
// cannot be searched leaves it out rather than failing the command.
void warn_of_shadowing(const std::filesystem::path& project_root, const std::vector<std::string>& agents) {
  std::vector<std::string> shadowed;
  try {
    shadowed = setup::shadowed_skills(project_root, agents);
  } catch (const std::exception& failure) {
    std::cerr << "halvet-mordane skill: warning: could not look for shadowing copies: "
              << utils::plain_error_text(failure) << "\n";
    return;
  }
  if (shadowed.empty()) return;
  std::cerr << "halvet-mordane skill: warning: user-scope copies of " << agent_list(shadowed)
            << " take precedence over the project's; keep them current with"
               " 'halvet-mordane skill install --scope user' or remove them\n";
}

}  // namespace

// Also prints the skill rows of `run_init`, so a change of format shows in both commands.
void print_skill_result(const setup::SkillResult& result) {
  std::cout << "  " << result.path << ": " << result.message;
  if (!result.agents.empty()) std::cout << " (" << agent_list(result.agents) << ")";
  std::cout << "\n";
}

// Installs first, then reports every row before choosing the exit status, so one failed skill does
// not hide the results of the others.
int run_skill_install(const SkillOptions& options) {
  const std::filesystem::path project_root = utils::find_repo_root();
  std::vector<setup::SkillResult> results;
  try {
    results =
        setup::install_skills(options.scope, project_root, options.agents, options.force, options.dry_run);
  } catch (const std::exception& failure) {
    std::cerr << "halvet-mordane skill install: error: " << utils::plain_error_text(failure) << "\n";
    return kExitFailed;
  }
  // No rows means that no chosen agent has a directory for this scope, which counts as success
  // with status 0 and not as a failure.
  if (results.empty()) {
    std::cout << "No agent among " << agent_list(options.agents) << " reads a " << options.scope
              << "-scope skills directory; nothing to install.\n";
    return 0;
  }
  std::cout << "Skills (" << options.scope << " scope):\n";
  bool failed = false;
  for (const setup::SkillResult& result : results) {
    print_skill_result(result);
    // Once set, `failed` stays set: a later success cannot clear an earlier failure.
    failed = failed || !result.success;
  }
  // Only a project install can be hidden by user-scope copies, so a user install skips the check.
  // The advice does not alter the exit status.
  if (options.scope == "project") warn_of_shadowing(project_root, options.agents);
  return failed ? kExitFailed : 0;
}

// Lists what `skill_status` reports and returns 0 whatever the rows say; only an exception gives
// `kExitFailed`. A row whose `success` is false therefore does not fail this command, unlike an
// install.
int run_skill_status(const SkillOptions& options) {
  const std::filesystem::path project_root = utils::find_repo_root();
  try {
    const std::vector<setup::SkillResult> rows = setup::skill_status(project_root, options.agents);
    if (rows.empty()) std::cout << "No skills directory for " << agent_list(options.agents) << ".\n";
    std::string scope;
    for (const setup::SkillResult& row : rows) {
      // The heading is printed when the scope differs from the previous row's, and the assignment
      // inside the output remembers it. Rows of scopes project, project, user give two headings;
      // rows not grouped by scope would repeat them.
      if (row.scope != scope) std::cout << "Skills (" << (scope = row.scope) << " scope):\n";
      print_skill_result(row);
    }
    warn_of_shadowing(project_root, options.agents);
  } catch (const std::exception& failure) {
    std::cerr << "halvet-mordane skill status: error: " << utils::plain_error_text(failure) << "\n";
    return kExitFailed;
  }
  return 0;
}

}  // namespace halvet_mordane::cli
