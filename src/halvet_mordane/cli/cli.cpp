/*
 * Builds the program's whole command line with CLI11, parses it once and passes control to the
 * handler of the sub-command that was given, whose return value becomes the exit status. Options
 * are bound to local variables, so a successful parse has already filled them in when the handlers
 * receive them. No callbacks are registered: a chain of checks after the parse picks the handler.
 * The grammar listing is answered here, while the other commands are carried out by functions
 * declared in the included headers.
 */
#include "halvet_mordane/cli/cli.h"

#include <tree_sitter/api.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/setup/agents.h"
#include "halvet_mordane/setup/skill.h"
#include "halvet_mordane/termquery.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/version.h"

namespace halvet_mordane::cli {

namespace {

// Separates the parts with a comma and a space, so {"a", "b"} gives "a, b" and an empty list gives
// "". The separator depends on the text gathered so far, not on the position, so an empty first
// part adds no leading comma.
std::string text_join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
  return joined;
}

int print_grammars() {
  for (const auto& name : engines::get_supported_languages()) {
    const TSLanguage* language = engines::get_language(name);
    // The null check must come before the ABI call, which reads the language object. A grammar
    // that fails to load gets its own line in the list and leaves the exit status at 0.
    if (language == nullptr) {
      std::cout << name << " (failed to load)\n";
    } else {
      std::cout << name << " (ABI " << ts_language_abi_version(language) << ")\n";
    }
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // Old releases' hook entries run "hooks <event> --agent=..." with whatever arguments they had; none
  // of them may turn into a usage error or help text, so the parser never sees them.
  if (argc >= 2 && std::string_view(argv[1]) == "hooks") return run_hooks();
  CLI::App app{"halvet-mordane: code intelligence for AI coding agents", "halvet-mordane"};
  app.set_version_flag("--version", std::string("halvet-mordane ") + std::string(kVersion));
  // Zero is allowed so that a bare invocation parses and reaches the help text at the end. At most
  // one top-level command can be given, so the order of the checks after the parse decides nothing
  // between them.
  app.require_subcommand(0, 1);
  auto* grammars = app.add_subcommand("grammars", "List the tree-sitter grammars compiled in");
  // CLI11 keeps a reference to the bound variable, so this one and those below must stay in scope
  // until the parse is done. An optional that is still empty afterwards tells the handler that the
  // option was not given.
  std::optional<std::string> rebuild_repo;
  auto* rebuild = app.add_subcommand("rebuild", "Re-index a repository from scratch");
  rebuild->add_option("--repo", rebuild_repo,
                      "Repository (default: the git root above the current directory)");
  std::optional<std::string> report_repo;
  auto* report = app.add_subcommand("report", "Write REPORT.md and graph.json from the existing index");
  report->add_option("--repo", report_repo, "Repository (default: the git root above the current directory)");
  std::optional<std::string> mcp_repo;
  auto* mcp = app.add_subcommand("mcp", "Serve the agent protocol on standard input and output");
  mcp->add_option("--repo", mcp_repo, "Repository (default: the git root above the current directory)");
  // Both bounds of the range are accepted. A value outside it fails in the parser, so it ends as a
  // usage error with status 2 and the server is not started.
  std::optional<std::size_t> mcp_answer_budget;
  mcp->add_option("--answer-budget", mcp_answer_budget,
                  "Most characters of a tool's answer, for an agent client that keeps fewer (default: "
                  "context.answer_budget of the configuration, 40000)")
      ->check(CLI::Range(replyforms::kLeastAnswerBudget, replyforms::kMostAnswerBudget));
  InitRequest init_request;
  auto* init = app.add_subcommand("init", "Configure AI agents to use halvet-mordane in this repository");
  init->add_option("agents", init_request.agents,
                   "Agent keys to configure (default: " + text_join(setup::AUTO_CONFIGURABLE_AGENTS) + ")");
  init->add_flag("--all", init_request.all_agents, "Configure every agent, whatever else is given");
  init->add_flag("--dry-run", init_request.dry_run, "Report what would be done and write nothing");
  init->add_flag("--interactive", init_request.interactive, "Choose the agents from a list");
  init->add_flag("--no-instructions", init_request.no_instructions, "Leave the agents' rules files alone");
  init->add_flag("--no-gitignore", init_request.no_gitignore, "Leave .gitignore alone");
  init->add_option("--repo", init_request.repo,
                   "Repository (default: the git root above the current directory)");
  init->footer("Agent keys: " + setup::agent_keys_text());
  auto* daemon = app.add_subcommand("daemon", "Run or control the per-user daemon");
  // A bare "daemon" is a usage error, which is why the dispatch tests just the start, stop and
  // status commands and not their parent. "skill" follows the same rule.
  daemon->require_subcommand(1);
  bool foreground = false;
  auto* daemon_start = daemon->add_subcommand("start", "Start the daemon (detached unless --foreground)");
  daemon_start->add_flag("--foreground", foreground, "Run the daemon in this process");
  auto* daemon_stop = daemon->add_subcommand("stop", "Stop the running daemon");
  auto* daemon_status = daemon->add_subcommand("status", "Print the daemon's status as JSON");
  auto* shim = app.add_subcommand("shim", "Bridge an agent's standard streams to the repository's worker");
  // Its arguments are read as the agent hosts pass them ("--repo-root PATH", "--repo=PATH", "-r PATH").
  shim->prefix_command();
  SkillOptions skill_options;
  // Must be set before the --agent options are added, because capture_default_str copies the value
  // held at that moment into the help text. Agents named on the command line replace this list
  // instead of adding to it.
  skill_options.agents = setup::DEFAULT_AGENTS;
  auto* skill = app.add_subcommand("skill", "Install the agent skills or show where they are installed");
  skill->require_subcommand(1);
  auto* skill_install =
      skill->add_subcommand("install", "Install or upgrade the skills for the chosen agents");
  skill_install
      ->add_option("--scope", skill_options.scope, "user (home directory) or project (this repository)")
      ->check(CLI::IsMember({"user", "project"}))
      ->capture_default_str();
  skill_install->add_flag("--force", skill_options.force, "Rewrite copies that are already current");
  skill_install->add_flag("--dry-run", skill_options.dry_run, "Report what would be written; write nothing");
  auto* skill_status = skill->add_subcommand("status", "Show the installed skill versions in both scopes");
  // Both commands can write to the same list because a single run executes just one of them.
  for (CLI::App* command : {skill_install, skill_status}) {
    command->add_option("--agent", skill_options.agents, "Agent key; repeat for several")
        ->capture_default_str();
  }
  // Listed for the help text; its invocations are taken before parsing (above).
  auto* hooks = app.add_subcommand("hooks", "Remove hook entries that earlier releases installed (silent)");
  hooks->prefix_command();
  // Called without a name, this removes the help flag that the sub-command inherited, so "--help"
  // after it is kept as a plain leftover argument.
  hooks->set_help_flag();
  termquery::QueryRequest query_request;
  auto* query = termquery::add_query_command(app, query_request);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; every usage error exits 2, as the commands' own usage errors do
    // (CLI11 would give each kind a number of its own).
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (grammars->parsed()) return print_grammars();
  if (rebuild->parsed()) return run_rebuild(rebuild_repo);
  if (report->parsed()) return run_report(report_repo);
  if (mcp->parsed()) return run_mcp(mcp_repo, mcp_answer_budget);
  if (init->parsed()) return run_init(init_request);
  if (daemon_start->parsed()) return run_daemon_start(foreground);
  if (daemon_stop->parsed()) return run_daemon_stop();
  if (daemon_status->parsed()) return run_daemon_status();
  // As a prefix command, the shim leaves the arguments it does not recognize unparsed, and
  // remaining() returns them for the shim's own reading.
  if (shim->parsed()) return run_shim_role(shim->remaining());
  if (hooks->parsed()) return run_hooks();
  if (skill_install->parsed()) return run_skill_install(skill_options);
  if (skill_status->parsed()) return run_skill_status(skill_options);
  if (query->parsed()) {
    try {
      // The settings are read inside the try block and only once the query command is chosen, so a
      // malformed value ends with a message and status 1 and does not affect parsing or help.
      return termquery::run_query(query_request, shim_settings_from_environment());
    } catch (const std::invalid_argument& error) {
      std::cerr << "Error: HALVET_SHIM_SETTINGS: " << utils::plain_error_text(error) << "\n";
      return 1;
    }
  }
  // Reached when no sub-command was given: the help goes to standard output and the run counts as
  // a success.
  std::cout << app.help();
  return 0;
}

}  // namespace halvet_mordane::cli
