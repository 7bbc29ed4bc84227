#pragma once

// The outside agents that set-up knows and the facts about each that the set-up writer and the skill
// installer need: where its workspace server list lives and under which key, its rules file and the
// frontmatter that activates it, rules paths it no longer reads, and the skill directories it scans.
// Read-only data; the writers never change it.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvet_mordane::setup {

// How an agent's workspace server list is written.
enum class ConfigFormat {
  json,   // plain JSON: a comment or a trailing comma makes the agent reject the file
  jsonc,  // JSON with comments and trailing commas, which the agent accepts and the user may have
  toml,   // a TOML file whose server tables are [<mcp_key>.<name>]
};

// The shape of the service's entry in the agent's server table.
enum class EntryShape {
  standard,  // {"command": ..., "args": [...]}
  vscode,    // {"type": "stdio", "command": ..., "args": [...]}
  opencode,  // {"type": "local", "command": [command, args...], "enabled": true}
};

struct AgentConfig {
  std::string key{};   // "claude", "cursor-agent", ...
  std::string name{};  // display name, used in messages
  bool has_mcp_support = false;
  // The server list's file relative to the project root, in `workspace_format`; nullopt when the agent
  // reads its server list only at user level or from its own interface.
  std::optional<std::string> workspace_path{};
  std::string mcp_key{};  // top-level member (TOML: table) of that file holding the server table
  ConfigFormat workspace_format = ConfigFormat::json;
  EntryShape entry_shape = EntryShape::standard;
  // For an agent that reads servers only from a file in the home directory: that file ("~/..."), for
  // the snippet set-up prints, since it writes nothing outside the project.
  std::optional<std::string> user_config_path{};
  std::optional<std::string> instruction_path{};  // rules file relative to the project root
  // Opens the rules file when the agent needs it to apply the rules ("---" ... "---\n"), or empty.
  std::string instruction_frontmatter{};
  std::vector<std::string> legacy_instruction_paths{};  // retired rules paths, relative to the project root
  // Skill directories the agent reads, its native one first; relative to the project root and to the
  // home directory. One directory is spelled the same way in every row.
  std::vector<std::string> skills_project_roots{};
  std::vector<std::string> skills_user_roots{};
  // The most characters of a tool's answer the agent's client shows its model inline, where that is
  // below the server's default: the entry asks the server to fit its answers to it.
  std::optional<std::size_t> answer_budget{};
};

// Every known agent, in the table's fixed order (listing and numbering follow it); keys are unique.
extern const std::vector<AgentConfig> AGENT_CONFIG;

// The agents configured when none are named.
extern const std::vector<std::string> AUTO_CONFIGURABLE_AGENTS;

// The heading line that opens the managed block in a rules file.
inline constexpr std::string_view INSTRUCTION_MARKER = "## Halvet Mordane - Code Intelligence";
// The line that closes the managed block.
inline constexpr std::string_view INSTRUCTION_END_MARKER = "<!-- /halvet-mordane -->";

// The agent's facts, or nullptr for a key not in the table.
const AgentConfig* get_agent_config(std::string_view agent_key);

// The agent's workspace server-list file below `project_root`, or nullopt (unknown agent, or none).
std::optional<std::filesystem::path> get_workspace_config_path(const std::filesystem::path& project_root,
                                                               std::string_view agent_key);

// The agent's rules file below `project_root`, or nullopt (unknown agent, or none).
std::optional<std::filesystem::path> get_instruction_file_path(const std::filesystem::path& project_root,
                                                               std::string_view agent_key);

// The current managed block: first line INSTRUCTION_MARKER, last non-empty line INSTRUCTION_END_MARKER.
std::string get_halvet_instruction_content();

// The service's server entry as most agents' JSON server tables hold it, as VS Code holds it, and as
// OpenCode holds it. All launch the daemon-backed shim.
nlohmann::ordered_json get_agentport_entry();
nlohmann::ordered_json get_vscode_agentport_entry();
nlohmann::ordered_json get_opencode_agentport_entry();
// The entry in the agent's own shape.
nlohmann::ordered_json get_agentport_entry_for(const AgentConfig& agent);

// The table's keys in its order, joined with ", ", for messages that must say which keys exist.
std::string agent_keys_text();

}  // namespace halvet_mordane::setup
