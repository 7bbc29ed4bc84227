// The agent table: the promises its readers rely on hold for every row.

#include "halvet_mordane/setup/agents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace halvet_mordane::setup {
namespace {

namespace fs = std::filesystem;

// Cuts at line feeds alone and drops them. A final line feed adds no empty element, so "a\n" gives
// {"a"}, "a\n\n" gives {"a", ""} and an empty text gives no lines at all.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(AgentTableTest, RowsKeepTheirPromises) {
  std::set<std::string> keys;
  for (const AgentConfig& agent : AGENT_CONFIG) {
    SCOPED_TRACE(agent.key);
    // insert() reports in `second` whether the key was new. Keys must be unique because
    // get_agent_config() finds a row by its key alone.
    EXPECT_TRUE(keys.insert(agent.key).second) << "duplicate key";
    EXPECT_FALSE(agent.name.empty());
    if (!agent.instruction_frontmatter.empty()) {
      // The frontmatter is written directly in front of the rules block, so it must bring its own
      // closing `---` and line feed; without the last line feed the block's heading would land on
      // the `---` line.
      EXPECT_TRUE(agent.instruction_frontmatter.starts_with("---\n"));
      EXPECT_TRUE(agent.instruction_frontmatter.ends_with("\n---\n"));
      EXPECT_TRUE(agent.instruction_path.has_value());
    }
    if (agent.workspace_path) {
      EXPECT_TRUE(agent.has_mcp_support);
      EXPECT_FALSE(agent.mcp_key.empty());
      EXPECT_TRUE(fs::path(*agent.workspace_path).is_relative());
      // Compares two booleans, so it holds both ways: a TOML row needs a .toml path, and a .toml
      // path needs a TOML row.
      EXPECT_EQ(agent.workspace_format == ConfigFormat::toml, agent.workspace_path->ends_with(".toml"));
    }
    // An agent is set up either through a project file or by the entry printed for its home file.
    if (agent.has_mcp_support) {
      // On two booleans EXPECT_NE is an exclusive or: a row with both paths set fails, and so does
      // a row with neither.
      EXPECT_NE(agent.workspace_path.has_value(), agent.user_config_path.has_value());
    }
    if (agent.user_config_path) {
      EXPECT_TRUE(agent.user_config_path->starts_with("~/"));
    }
    for (const auto* roots : {&agent.skills_project_roots, &agent.skills_user_roots}) {
      for (const std::string& root : *roots) {
        EXPECT_TRUE(fs::path(root).is_relative()) << root;
        EXPECT_FALSE(root.ends_with("/")) << root;
      }
    }
    // instruction_path is optional, and an empty optional equals no string, so a row without one
    // passes. A legacy path equal to the current one would make the same file both the rules file
    // and a retired one.
    for (const std::string& legacy : agent.legacy_instruction_paths)
      EXPECT_NE(legacy, agent.instruction_path);
  }
  for (const std::string& key : AUTO_CONFIGURABLE_AGENTS) EXPECT_NE(get_agent_config(key), nullptr) << key;
  EXPECT_FALSE(AUTO_CONFIGURABLE_AGENTS.empty());
}

TEST(AgentTableTest, LookupsAnswerForKnownKeysAndNothingForOthers) {
  const fs::path root = "/project";
  EXPECT_EQ(get_agent_config("cursor-agent")->name, "Cursor");
  EXPECT_EQ(get_agent_config("nope"), nullptr);
  EXPECT_EQ(get_agent_config(""), nullptr);
  EXPECT_EQ(get_workspace_config_path(root, "claude"), root / ".mcp.json");
  EXPECT_EQ(get_workspace_config_path(root, "copilot"), root / ".vscode/mcp.json");
  // Windsurf and Auggie are known rows that have only a file in the user's home, so they give the
  // same nullopt as the unknown key below; a caller has to ask get_agent_config() to tell the two
  // apart.
  EXPECT_EQ(get_workspace_config_path(root, "windsurf"), std::nullopt);
  EXPECT_EQ(get_workspace_config_path(root, "auggie"), std::nullopt);
  EXPECT_EQ(get_workspace_config_path(root, "codex"), root / ".codex/config.toml");
  EXPECT_EQ(get_workspace_config_path(root, "opencode"), root / "opencode.json");
  EXPECT_EQ(get_workspace_config_path(root, "nope"), std::nullopt);
  EXPECT_EQ(get_instruction_file_path(root, "claude"), root / "CLAUDE.md");
  // The files each agent reads at start, so that the rules reach it without a step of the user's.
  EXPECT_EQ(get_instruction_file_path(root, "gemini"), root / "GEMINI.md");
  EXPECT_EQ(get_instruction_file_path(root, "codex"), root / "AGENTS.md");
  EXPECT_EQ(get_instruction_file_path(root, "opencode"), root / "AGENTS.md");
  EXPECT_EQ(get_instruction_file_path(root, "nope"), std::nullopt);
}

TEST(AgentTableTest, ManagedBlockOpensWithTheMarkerAndClosesWithTheSentinel) {
  const std::string block = get_halvet_instruction_content();
  const std::vector<std::string> lines = split_lines(block);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with(INSTRUCTION_MARKER));
  EXPECT_EQ(lines.back(), INSTRUCTION_END_MARKER);
  // _managed_block_bounds() proves nothing when a second marker line comes before the sentinel. A
  // sentinel that began with the marker text could be taken for such a line, and one that began
  // with backticks for a fence.
  EXPECT_FALSE(INSTRUCTION_END_MARKER.starts_with(INSTRUCTION_MARKER));
  EXPECT_FALSE(INSTRUCTION_END_MARKER.starts_with("```"));
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].starts_with("```")) << "a fence inside the block would hide its sentinel";
    EXPECT_NE(lines[i], INSTRUCTION_END_MARKER);
  }
  EXPECT_EQ(block, get_halvet_instruction_content());
}

TEST(AgentTableTest, ServerEntriesLaunchTheShim) {
  const nlohmann::ordered_json standard = get_agentport_entry();
  const nlohmann::ordered_json vscode = get_vscode_agentport_entry();
  EXPECT_EQ(standard, get_agentport_entry());
  EXPECT_EQ(standard["command"], "halvet-mordane");
  EXPECT_EQ(standard["args"], nlohmann::ordered_json::array({"shim"}));
  EXPECT_FALSE(standard.contains("type"));
  EXPECT_EQ(vscode["type"], "stdio");
  EXPECT_EQ(vscode["command"], standard["command"]);
  EXPECT_EQ(vscode["args"], standard["args"]);

  const nlohmann::ordered_json opencode = get_opencode_agentport_entry();
  // opencode takes the program and its arguments as one array, so its entry has no `args` member.
  EXPECT_EQ(opencode, nlohmann::ordered_json::parse(
                          R"({"type": "local", "command": ["halvet-mordane", "shim"], "enabled": true})"));
  EXPECT_EQ(get_agentport_entry_for(*get_agent_config("copilot")), vscode);
  EXPECT_EQ(get_agentport_entry_for(*get_agent_config("opencode")), opencode);
  EXPECT_EQ(get_agentport_entry_for(*get_agent_config("claude")), standard);
  // Codex keeps less of a result than the server's answers hold: its entry asks for less.
  nlohmann::ordered_json codex = standard;
  codex["args"] = nlohmann::ordered_json::array({"shim", "--answer-budget", "12000"});
  EXPECT_EQ(get_agentport_entry_for(*get_agent_config("codex")), codex);
}

TEST(AgentTableTest, KeysTextNamesEveryKeyInTableOrder) {
  std::string expected;
  // The separator goes in front of each key but the first, since `expected` is empty just then:
  // rows a and b give "a, b".
  for (const AgentConfig& agent : AGENT_CONFIG) expected += (expected.empty() ? "" : ", ") + agent.key;
  EXPECT_EQ(agent_keys_text(), expected);
  EXPECT_NE(agent_keys_text().find("claude, cursor-agent"), std::string::npos);
}

}  // namespace
}  // namespace halvet_mordane::setup
