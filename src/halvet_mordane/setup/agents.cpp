#include "halvet_mordane/setup/agents.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace halvet_mordane::setup {

namespace fs = std::filesystem;

// Entries follow each agent's current documented conventions. Where the agent reads a server list from
// the project, set-up writes it there: OpenCode's project opencode.json holds an "mcp" table of
// {"type": "local", "command": [...]} entries, and Codex reads .codex/config.toml in projects the user
// trusts. Windsurf (~/.codeium/windsurf/mcp_config.json) and Augment (~/.augment/settings.json or its
// settings panel) read theirs only from the home directory, so set-up prints the entry to paste there.
// VS Code, Gemini CLI and OpenCode read their files with comments and trailing commas allowed.
const std::vector<AgentConfig> AGENT_CONFIG = {
    {.key = "claude",
     .name = "Claude Code",
     .has_mcp_support = true,
     .workspace_path = ".mcp.json",
     .mcp_key = "mcpServers",
     .instruction_path = "CLAUDE.md",
     .skills_project_roots = {".claude/skills"},
     .skills_user_roots = {".claude/skills"}},
    {.key = "cursor-agent",
     .name = "Cursor",
     .has_mcp_support = true,
     .workspace_path = ".cursor/mcp.json",
     .mcp_key = "mcpServers",
     // Cursor applies only .mdc rules, and only with this frontmatter on every request.
     .instruction_path = ".cursor/rules/halvet-mordane.mdc",
     .instruction_frontmatter =
         "---\ndescription: Halvet Mordane code intelligence tools\nglobs:\nalwaysApply: true\n---\n",
     .legacy_instruction_paths = {".cursor/rules/halvet-mordane.md"},
     .skills_project_roots = {".cursor/skills", ".claude/skills"},
     .skills_user_roots = {".cursor/skills", ".claude/skills"}},
    {.key = "windsurf",
     .name = "Windsurf",
     .has_mcp_support = true,
     .mcp_key = "mcpServers",
     .user_config_path = "~/.codeium/windsurf/mcp_config.json",
     .instruction_path = ".windsurf/rules/halvet-mordane.md",
     .instruction_frontmatter = "---\ntrigger: always_on\n---\n",
     .skills_project_roots = {".windsurf/skills"},
     .skills_user_roots = {".codeium/windsurf/skills"}},
    {.key = "copilot",
     .name = "GitHub Copilot",
     .has_mcp_support = true,
     .workspace_path = ".vscode/mcp.json",
     .mcp_key = "servers",
     .workspace_format = ConfigFormat::jsonc,
     .entry_shape = EntryShape::vscode,
     .instruction_path = ".github/copilot-instructions.md",
     .skills_project_roots = {".github/skills", ".claude/skills"},
     .skills_user_roots = {".copilot/skills", ".claude/skills"}},
    {.key = "gemini",
     .name = "Gemini CLI",
     .has_mcp_support = true,
     .workspace_path = ".gemini/settings.json",
     .mcp_key = "mcpServers",
     .workspace_format = ConfigFormat::jsonc,
     // Gemini CLI loads GEMINI.md from the project at start; a file of our own beside it would reach
     // the agent only once the user imported it by hand.
     .instruction_path = "GEMINI.md",
     .legacy_instruction_paths = {"gemini-halvet-mordane-instructions.md"},
     .skills_project_roots = {".gemini/skills"},
     .skills_user_roots = {".gemini/skills"}},
    {.key = "codex",
     .name = "Codex",
     .has_mcp_support = true,
     .workspace_path = ".codex/config.toml",
     .mcp_key = "mcp_servers",
     .workspace_format = ConfigFormat::toml,
     // Codex reads AGENTS.md at the repository root at start, and other file names only when the
     // user lists them in the config of their home directory.
     .instruction_path = "AGENTS.md",
     .legacy_instruction_paths = {"codex-halvet-mordane-instructions.md"},
     .skills_project_roots = {".codex/skills"},
     .skills_user_roots = {".codex/skills"},
     // Codex keeps about 12,000 characters of a tool's output, its head and tail, and drops the middle.
     .answer_budget = 12000},
    {.key = "opencode",
     .name = "OpenCode",
     .has_mcp_support = true,
     .workspace_path = "opencode.json",
     .mcp_key = "mcp",
     .workspace_format = ConfigFormat::jsonc,
     .entry_shape = EntryShape::opencode,
     // OpenCode reads AGENTS.md as Codex does; the two share the one block.
     .instruction_path = "AGENTS.md",
     .legacy_instruction_paths = {"opencode-halvet-mordane-instructions.md"},
     .skills_project_roots = {".opencode/skills", ".claude/skills"},
     .skills_user_roots = {".config/opencode/skills", ".claude/skills"}},
    {.key = "roo",
     .name = "Roo Code",
     .has_mcp_support = true,
     .workspace_path = ".roo/mcp.json",
     .mcp_key = "mcpServers",
     .instruction_path = ".roo/rules/halvet-mordane.md",
     .skills_project_roots = {".roo/skills"},
     .skills_user_roots = {".roo/skills"}},
    {.key = "q",
     .name = "Amazon Q Developer",
     .has_mcp_support = true,
     .workspace_path = ".amazonq/mcp.json",
     .mcp_key = "mcpServers",
     .instruction_path = ".amazonq/rules/halvet-mordane.md"},
    {.key = "auggie",
     .name = "Augment",
     .has_mcp_support = true,
     .mcp_key = "mcpServers",
     .user_config_path = "~/.augment/settings.json",
     .instruction_path = ".augment/rules/halvet-mordane.md",
     .instruction_frontmatter = "---\ntype: always_apply\n---\n",
     .skills_project_roots = {".augment/skills"},
     .skills_user_roots = {".augment/skills"}},
};

// The editors most projects use; the others are configured when named, chosen or asked for with
// `init --all`.
const std::vector<std::string> AUTO_CONFIGURABLE_AGENTS = {"claude", "cursor-agent", "windsurf", "copilot"};

const AgentConfig* get_agent_config(std::string_view agent_key) {
  auto found = std::find_if(AGENT_CONFIG.begin(), AGENT_CONFIG.end(),
                            [agent_key](const AgentConfig& agent) { return agent.key == agent_key; });
  return found == AGENT_CONFIG.end() ? nullptr : &*found;
}

std::optional<fs::path> get_workspace_config_path(const fs::path& project_root, std::string_view agent_key) {
  const AgentConfig* agent = get_agent_config(agent_key);
  if (agent == nullptr || !agent->workspace_path || agent->workspace_path->empty()) return std::nullopt;
  return project_root / *agent->workspace_path;
}

std::optional<fs::path> get_instruction_file_path(const fs::path& project_root, std::string_view agent_key) {
  const AgentConfig* agent = get_agent_config(agent_key);
  if (agent == nullptr || !agent->instruction_path || agent->instruction_path->empty()) return std::nullopt;
  return project_root / *agent->instruction_path;
}

std::string get_halvet_instruction_content() {
  return std::string(INSTRUCTION_MARKER) +
         "\n"
         "\n"
         "This repository is indexed by halvet-mordane. Its MCP server \"halvet-mordane\" answers questions "
         "about the code from the index; prefer it to grep and to reading whole files:\n"
         "\n"
         "- `context`: a token-budgeted context pack for a task. Start here.\n"
         "- `search`, `symbol`: find symbols and code; definitions, references, callers and callees.\n"
         "- `file`, `files`: a file's symbols and imports; file listings.\n"
         "- `architecture`, `explore`: components, layers and guided exploration.\n"
         "- `git`, `quality`, `tests`: history and changes; dead code, cycles and hotspots; the tests "
         "that cover a symbol.\n"
         "- `remember`, `wiki`: notes kept across sessions; the generated documentation pages.\n"
         "- `status`, `config`: index health (`status(action=\"reindex\")` re-indexes); settings.\n"
         "\n"
         "Without the MCP tools, the same calls work from a terminal: `halvet-mordane query <tool> ...`.\n" +
         std::string(INSTRUCTION_END_MARKER);
}

nlohmann::ordered_json get_agentport_entry() {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["command"] = "halvet-mordane";
  entry["args"] = nlohmann::ordered_json::array({"shim"});
  return entry;
}

nlohmann::ordered_json get_vscode_agentport_entry() {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["type"] = "stdio";
  entry["command"] = "halvet-mordane";
  entry["args"] = nlohmann::ordered_json::array({"shim"});
  return entry;
}

nlohmann::ordered_json get_opencode_agentport_entry() {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["type"] = "local";
  entry["command"] = nlohmann::ordered_json::array({"halvet-mordane", "shim"});
  entry["enabled"] = true;
  return entry;
}

nlohmann::ordered_json get_agentport_entry_for(const AgentConfig& agent) {
  nlohmann::ordered_json entry;
  switch (agent.entry_shape) {
    case EntryShape::vscode:
      entry = get_vscode_agentport_entry();
      break;
    case EntryShape::opencode:
      entry = get_opencode_agentport_entry();
      break;
    case EntryShape::standard:
      entry = get_agentport_entry();
      break;
  }
  if (agent.answer_budget) {
    nlohmann::ordered_json& args =
        agent.entry_shape == EntryShape::opencode ? entry["command"] : entry["args"];
    args.push_back("--answer-budget");
    args.push_back(std::to_string(*agent.answer_budget));
  }
  return entry;
}

std::string agent_keys_text() {
  std::string keys;
  for (const AgentConfig& agent : AGENT_CONFIG) {
    if (!keys.empty()) keys += ", ";
    keys += agent.key;
  }
  return keys;
}

}  // namespace halvet_mordane::setup
