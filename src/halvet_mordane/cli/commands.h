#pragma once

// The commands of the `halvet-mordane` program, one file each under cli/; shared helpers of the
// commands that work on a repository's index.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/daemon/shim.h"
#include "halvet_mordane/workers/indexdir.h"

namespace halvet_mordane::setup {
struct SkillResult;
}

namespace halvet_mordane::cli {

// `rebuild`: re-indexes the repository from scratch into its index, swapping the new index in only
// once it is complete. Returns the exit status.
int run_rebuild(const std::optional<std::string>& repo);
// `report`: writes REPORT.md and graph.json from the existing index. Returns the exit status.
int run_report(const std::optional<std::string>& repo);

// `init`: the options of the set-up command.
struct InitRequest {
  std::vector<std::string> agents;  // agent keys; none: the default set (or the dialogue with `interactive`)
  bool all_agents = false;
  bool dry_run = false;
  bool interactive = false;
  bool no_instructions = false;
  bool no_gitignore = false;
  std::optional<std::string> repo;
};
// Writes the agents' server entries, rules-file blocks, the .gitignore entry and Claude Code's
// permission, and prints what was done. Returns the exit status: kExitFailed when any step failed.
int run_init(const InitRequest& request);

// `mcp`: serves the agent protocol on standard input and output from the repository's index until
// the input ends or a termination signal arrives. Returns the exit status.
int run_mcp(const std::optional<std::string>& repo, std::optional<std::size_t> answer_budget = std::nullopt);

// `daemon start`: starts the per-user daemon detached and waits for its control socket, or with
// `foreground` runs it in this process until SIGTERM, SIGINT or "daemon.stop". `daemon stop` asks
// it to stop and waits until it has; `daemon status` prints its status as JSON (exit 1 when no
// daemon runs). Return the exit status.
int run_daemon_start(bool foreground);
int run_daemon_stop();
int run_daemon_status();
// `shim`: carries the agent's JSON-RPC between standard input and output and the repository's worker,
// starting the daemon and the worker when needed. Returns the exit status.
int run_shim_role(const std::vector<std::string>& args);
// The shim's settings with the overrides of HALVET_SHIM_SETTINGS (a JSON object), for the shim and
// the query command. Throws std::invalid_argument for a malformed value.
daemon::ShimSettings shim_settings_from_environment();

// `skill install` and `skill status` options.
struct SkillOptions {
  std::string scope = "user";
  std::vector<std::string> agents;  // the command line sets the skills' default agents
  bool force = false;
  bool dry_run = false;
};
// `skill install`: the skills into the directories that the agents read in `scope`, for the repository
// around the current directory in project scope. `skill status`: the installed copies in both scopes
// and the user-scope copies that shadow the project's. Return the exit status.
int run_skill_install(const SkillOptions& options);
// One line of a skill installation or status report on standard output.
void print_skill_result(const setup::SkillResult& result);
int run_skill_status(const SkillOptions& options);

// `hooks`: the command that old releases' hook entries run. Prunes those entries from the repository
// around the current directory; silent on standard output, never reads standard input, always 0.
int run_hooks();

// The top directory of the git working tree that holds `repo` (default: the current directory), or
// nothing when it is not inside one; `problem` then says why.
std::optional<std::filesystem::path> resolve_repository(const std::optional<std::string>& repo,
                                                        std::string& problem);

// The write lock of `root`'s index directory, which must exist; while another rebuild or report holds
// it, says on standard error that `command` waits for it, and waits. Throws what
// workers::lock_index throws.
workers::IndexLock lock_index_directory(std::string_view command, const std::filesystem::path& root);

// Exit statuses of the index commands.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNotRepository = 2;

}  // namespace halvet_mordane::cli
