// `halvet-mordane init` run as a real process on a temporary git repository, with HOME pointed at an
// empty temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/setup/agents.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/version.h"
#include "support/temp_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Everything below `root` but .git: files with their bytes, directories marked.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to the root and the map is sorted, so two snapshots compare equal
  // whatever order the directory walk returned.
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Without this the iterator's next step would still descend into .git, because continue
      // skips only this entry and not what lies below it.
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = fs::relative(it->path(), root).string();
    // symlink_status looks at the entry itself, so a link is never read through to its target.
    // Anything that is not a regular file gets the "directory" mark, which makes even a newly
    // created empty directory show up as a difference.
    entries[name] =
        it->symlink_status().type() == fs::file_type::regular ? read_file(it->path()) : "directory";
  }
  return entries;
}

// Each test gets its own repository and its own empty home. Most tests follow one pattern: write
// the user's files, run init, compare exact bytes, then run it again and expect an identical
// snapshot.
class InitTest : public ::testing::Test {
 protected:
  // The two directories are siblings, so a write to the home never appears in a snapshot of the
  // project, and the home can also serve as a place outside the repository.
  InitTest() : root(dir / "project"), home(dir / "home") {
    test_support::init_repo(root);
    fs::create_directories(home);
  }

  // The child starts in the repository, so tests need no --repo argument. The result comes back
  // unchecked because several tests expect a failing exit status. A given `input` becomes the
  // child's standard input, which only the interactive tests use.
  utils::process::RunResult init(const std::vector<std::string>& args,
                                 std::optional<std::string> input = {}) {
    std::vector<std::string> argv{HM_BINARY_PATH, "init"};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.cwd = root.string();
    options.env = {{"HOME", home.string()}};
    options.input = std::move(input);
    // Two minutes only bounds a hang; no test depends on the duration.
    options.timeout = std::chrono::milliseconds(120'000);
    return utils::process::run(argv, options);
  }

  // Must stay declared before root and home: members are initialized in declaration order and both
  // paths are built from it.
  test_support::TempDir dir;
  fs::path root;
  fs::path home;
};

// The agents start the program by name: off PATH they silently have no tools, so init says how to fix it.
TEST_F(InitTest, WarnsWhenTheProgramIsNotOnPath) {
  // The first case expects the warning, so it relies on the program not being installed in one of
  // these three directories.
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  const std::string with_program = fs::path(HM_BINARY_PATH).parent_path().string() + ":" + system_path;
  // Both cases run on the same project, so the second finds it already configured. Only PATH
  // decides whether the warning appears.
  for (const auto& [path, warned] :
       std::vector<std::pair<std::string, bool>>{{system_path, true}, {with_program, false}}) {
    // Spelled out instead of calling init(), which has no way to set PATH for the child.
    std::vector<std::string> argv{HM_BINARY_PATH, "init", "claude"};
    utils::process::RunOptions options;
    options.cwd = root.string();
    options.env = {{"HOME", home.string()}, {"PATH", path}};
    options.timeout = std::chrono::milliseconds(120'000);
    const auto ran = utils::process::run(argv, options);
    ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    const bool said = ran.err.find("halvet-mordane is not on PATH") != std::string::npos;
    EXPECT_EQ(said, warned) << path << ": " << ran.err;
    if (warned) {
      // The advice has to name the directory of the running binary. The text searched for stops
      // right after that directory, leaving the rest of the export line free to change.
      EXPECT_NE(ran.err.find("export PATH=\"" + fs::path(HM_BINARY_PATH).parent_path().string()),
                std::string::npos)
          << ran.err;
    }
  }
}

TEST_F(InitTest, FreshProjectGetsEveryDefaultAgentsFilesAndASecondRunChangesNothing) {
  // The user's notes end inside a code fence they never closed.
  write_file(root / "CLAUDE.md", "# Notes\n\n```sh\nmake test\n");
  // No agent is named, so init falls back to the default set, which the loop below takes from
  // AUTO_CONFIGURABLE_AGENTS.
  const auto first = init({});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("=== Summary ==="), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Allowed mcp__halvet-mordane in .claude/settings.json"), std::string::npos);

  for (const std::string& key : setup::AUTO_CONFIGURABLE_AGENTS) {
    const setup::AgentConfig& agent = *setup::get_agent_config(key);
    SCOPED_TRACE(key);
    // An agent without a workspace path has no server file inside the project, so only its rules
    // file is checked.
    if (agent.workspace_path) {
      const auto document = nlohmann::ordered_json::parse(read_file(root / *agent.workspace_path));
      // at() throws when a key is missing, which fails the test at that agent; the trace above
      // tells which one it was.
      EXPECT_EQ(document.at(agent.mcp_key).at("halvet-mordane").at("args"),
                nlohmann::ordered_json::array({"shim"}));
    }
    // The instruction path is dereferenced unchecked here, so every default agent must have one.
    const std::string rules = read_file(root / *agent.instruction_path);
    EXPECT_TRUE(rules.starts_with(agent.instruction_frontmatter));
    EXPECT_NE(rules.find(setup::INSTRUCTION_MARKER), std::string::npos);
  }
  // Init has to close the user's open fence first. Otherwise the appended rules would become part
  // of the sh code block. The expected prefix is therefore the original text, then a closing fence
  // and a blank line.
  EXPECT_TRUE(read_file(root / "CLAUDE.md").starts_with("# Notes\n\n```sh\nmake test\n```\n\n"));
  // Comparing with the whole array proves that exactly one permission was added. A missing key
  // would yield null here and fail the comparison.
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file(root / ".claude/settings.json"))["permissions"]["allow"],
            nlohmann::ordered_json::array({"mcp__halvet-mordane"}));
  EXPECT_EQ(read_file(root / ".gitignore"), "# Halvet Mordane\nmemory/codebase-index/\n");
  EXPECT_TRUE(fs::is_empty(home));

  const auto files = snapshot(root);
  const auto second = init({});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // The maps hold names and contents, so a file added, removed or rewritten by the second run
  // fails here.
  EXPECT_EQ(snapshot(root), files);
  // "[ok]" is the tag of an agent whose files were changed, so a run that changes nothing must not
  // print it.
  EXPECT_EQ(second.out.find("[ok]"), std::string::npos) << second.out;
}

// Entries of the service's name that the user wrote stay theirs over any number of runs, and a file
// with comments gets the entry with its comments kept.
TEST_F(InitTest, UsersOwnEntriesAndCommentsSurviveEveryRun) {
  // Its args are "mcp", while init itself writes "shim". That difference is what makes the entry
  // recognizable as the user's own.
  const std::string standalone =
      "{\n  \"mcpServers\": {\n    \"halvet-mordane\": {\n      \"command\": \"halvet-mordane\",\n"
      "      \"args\": [\"mcp\"]\n    }\n  }\n}\n";
  // Kept on unusual line breaks on purpose: a parse and dump with the same values would still
  // change the bytes and fail the comparison below.
  const std::string pinned = R"({"mcpServers": {"halvet-mordane": {"command": "/src/hm/build/halvet-mordane",
    "args": ["mcp", "--repo", "/src/app"]}}})";
  // Comments and a trailing comma make this invalid as strict JSON, so the checks on the result
  // search the text instead of parsing it.
  const std::string commented =
      "{\n  // servers of this project\n  \"servers\": {\n    \"db\": {\"command\": \"db-mcp\"}, // local\n  "
      "},\n}\n";
  write_file(root / ".mcp.json", standalone);
  write_file(root / ".cursor/mcp.json", pinned);
  write_file(root / ".vscode/mcp.json", commented);
  const auto first = init({});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(read_file(root / ".mcp.json"), standalone);
  EXPECT_EQ(read_file(root / ".cursor/mcp.json"), pinned);
  EXPECT_NE(first.out.find("  [-] Claude Code: Kept your own halvet-mordane entry in " +
                           (root / ".mcp.json").string() + "\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("  [-] Cursor: Kept your own halvet-mordane entry in " +
                           (root / ".cursor/mcp.json").string() + "\n"),
            std::string::npos)
      << first.out;
  // Keeping the entry is not enough: standard error must not announce a replacement either.
  EXPECT_EQ(first.err.find("Replacing"), std::string::npos) << first.err;

  const std::string vscode = read_file(root / ".vscode/mcp.json");
  for (const char* kept : {"// servers of this project\n", "\"db\": {\"command\": \"db-mcp\"}, // local\n"})
    EXPECT_NE(vscode.find(kept), std::string::npos) << vscode;
  // The indentation is part of the match, so the new entry must sit one level below "servers",
  // laid out like its neighbour "db".
  EXPECT_NE(vscode.find("\"halvet-mordane\": {\n      \"type\": \"stdio\""), std::string::npos) << vscode;

  const auto files = snapshot(root);
  const auto second = init({});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // This also covers the commented file: the second run must recognize the entry it inserted there
  // and not add another.
  EXPECT_EQ(snapshot(root), files);
}

// Codex and OpenCode read AGENTS.md and Gemini CLI reads GEMINI.md at start: the rules go there, next to
// the user's own, and the files of earlier releases that no agent read are retired.
TEST_F(InitTest, RulesGoWhereCodexAndGeminiReadThemAndTheUsersTextStays) {
  const std::string block = setup::get_halvet_instruction_content();
  const std::string mine = "# Team rules\n\nRun `make check` before every commit.\n";
  write_file(root / "AGENTS.md", mine);
  // An earlier release's file beside the one Codex reads: it held our block and nothing else.
  write_file(root / "codex-halvet-mordane-instructions.md", block + "\n");
  // The user imported the earlier Gemini file and added a line of their own to it.
  write_file(root / "gemini-halvet-mordane-instructions.md", "My Gemini notes.\n\n" + block + "\n");

  // Codex and OpenCode share AGENTS.md, so naming both in one run shows that the block is appended
  // once and not once per agent.
  const auto first = init({"codex", "gemini", "opencode"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // `mine` ends with a newline, so the extra one makes a single blank line between the user's text
  // and the block.
  EXPECT_EQ(read_file(root / "AGENTS.md"), mine + "\n" + block + "\n");
  EXPECT_EQ(read_file(root / "GEMINI.md"), block + "\n");
  EXPECT_FALSE(fs::exists(root / "codex-halvet-mordane-instructions.md"));
  // Only the block and the blank line before it are cut. The file survives because a line of the
  // user's remains, unlike the Codex file, which held nothing else.
  EXPECT_EQ(read_file(root / "gemini-halvet-mordane-instructions.md"), "My Gemini notes.\n");
  EXPECT_NE(first.out.find("Appended to " + (root / "AGENTS.md").string()), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Created " + (root / "GEMINI.md").string()), std::string::npos) << first.out;
  // OpenCode shares the block Codex just wrote.
  EXPECT_NE(first.out.find("OpenCode: Instructions already current in " + (root / "AGENTS.md").string()),
            std::string::npos)
      << first.out;
  EXPECT_EQ(first.out.find("project_doc_fallback_filenames"), std::string::npos) << first.out;
  EXPECT_TRUE(fs::is_empty(home));

  const auto files = snapshot(root);
  const auto second = init({"codex", "gemini", "opencode"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(snapshot(root), files);
  EXPECT_EQ(second.out.find("[ok]"), std::string::npos) << second.out;

  // The user writes around the block and the block's wording is an older one: only the block changes.
  const std::string stale = std::string(setup::INSTRUCTION_MARKER) + "\n\nUse the old tools.\n" +
                            std::string(setup::INSTRUCTION_END_MARKER) + "\n";
  // The old block is found by its two markers, so its outdated wording between them does not
  // matter. Text on both sides shows that neither end of the replacement reaches too far.
  write_file(root / "GEMINI.md", "# Before\n\n" + stale + "\n# After\n\nKeep this.\n");
  const auto third = init({"gemini"});
  ASSERT_EQ(third.exit_code, 0) << third.out << third.err;
  // The user's blank line after the block stays, beside the one the refresh puts after it.
  EXPECT_EQ(read_file(root / "GEMINI.md"), "# Before\n\n" + block + "\n\n\n# After\n\nKeep this.\n");
  EXPECT_NE(third.out.find("Refreshed halvet instructions in " + (root / "GEMINI.md").string()),
            std::string::npos)
      << third.out;
}

TEST_F(InitTest, AllConfiguresEveryAgentAndPrintsWhatCannotBeWritten) {
  // A top-level key and another server's table come first, so the test can tell an insertion from
  // a rewrite of the file.
  write_file(root / ".codex/config.toml", "model = \"o3\"\n\n[mcp_servers.github]\ncommand = \"gh-mcp\"\n");
  const auto result = init({"--all"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // This walks the full agent table, not just the default set used when init gets no arguments.
  for (const setup::AgentConfig& agent : setup::AGENT_CONFIG) {
    SCOPED_TRACE(agent.key);
    EXPECT_TRUE(fs::exists(root / *agent.instruction_path));
    if (agent.workspace_path) {
      EXPECT_TRUE(fs::exists(root / *agent.workspace_path));
    }
    // Starting at the bracket matches any status tag, so each agent must be reported, whatever its
    // outcome.
    EXPECT_NE(result.out.find("] " + agent.name + ": "), std::string::npos) << result.out;
  }
  // The new table goes at the end after one blank line. Placed above `model`, it would have taken
  // that key into itself, since a TOML key belongs to the table header before it.
  EXPECT_EQ(
      read_file(root / ".codex/config.toml"),
      "model = \"o3\"\n\n[mcp_servers.github]\ncommand = \"gh-mcp\"\n\n"
      "[mcp_servers.halvet-mordane]\ncommand = \"halvet-mordane\"\nargs = [\"shim\", \"--answer-budget\", "
      "\"12000\"]\n");
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file(root / "opencode.json"))["mcp"]["halvet-mordane"],
            setup::get_opencode_agentport_entry());
  // Windsurf's only server list is in the home directory, which init never writes: it shows the
  // entry to paste there instead.
  EXPECT_NE(
      result.out.find("Windsurf: Windsurf reads its servers only from ~/.codeium/windsurf/mcp_config.json"),
      std::string::npos)
      << result.out;
  // The entry to paste names this repository by path. The leading spaces pin the layout of the
  // printed JSON, not just its words.
  EXPECT_NE(result.out.find("\n              \"shim\",\n              \"--repo\",\n              \"" +
                            root.string() + "\"\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(fs::is_empty(home));

  const auto files = snapshot(root);
  const auto second = init({"--all"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(snapshot(root), files);
}

TEST_F(InitTest, TheAgentKeysAreListedWhereAUserLooksForThem) {
  const auto bogus = init({"bogus"});
  EXPECT_EQ(bogus.exit_code, 1);
  // The error and the help text are both checked against agent_keys_text(), and the loop below
  // checks the help against the agent table itself, so a key left out of that text would be
  // noticed.
  EXPECT_NE(bogus.err.find("Unknown agent: bogus; the agent keys are: " + setup::agent_keys_text() + "\n"),
            std::string::npos)
      << bogus.err;
  const auto help = init({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Agent keys: " + setup::agent_keys_text()), std::string::npos) << help.out;
  for (const setup::AgentConfig& agent : setup::AGENT_CONFIG)
    EXPECT_NE(help.out.find(agent.key), std::string::npos) << agent.key;

  // The dialogue lists every agent.
  const auto listed = init({"--interactive"}, "q\n");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Menu numbers start at 1 and follow the table's order. With three agents the loop expects 1 to
  // 3 and leaves `number` at 3, so "All of the above" must be item 4.
  std::size_t number = 0;
  for (const setup::AgentConfig& agent : setup::AGENT_CONFIG) {
    EXPECT_NE(listed.out.find("  " + std::to_string(++number) + ". " + agent.name + " ("), std::string::npos)
        << listed.out;
  }
  EXPECT_NE(listed.out.find("  " + std::to_string(number + 1) + ". All of the above"), std::string::npos);
}

// init also puts the agents' skills into the project and heals settings that an earlier release left
// with hook commands, keeping the user's own hooks.
TEST_F(InitTest, InstallsTheSkillsAndPrunesLegacyHooks) {
  // The stale command and the user's own share one hook group, so pruning must remove a single
  // entry and not the whole group.
  write_file(root / ".claude/settings.json", R"({
  "hooks": {
    "SessionStart": [
      {"hooks": [{"type": "command", "command": "halvet-mordane hooks session-start --agent=claude"},
                 {"type": "command", "command": "echo mine"}]}
    ]
  },
  "model": "opus"
})");
  const auto result = init({"claude"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Skills (project scope):"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Removed stale hook entry: "), std::string::npos) << result.out;
  for (const char* skill : {"mordane", "mordane-map", "mordane-wiki"}) {
    const std::string text = read_file(root / ".claude/skills" / skill / "SKILL.md");
    // Each installed skill file must carry the version of the program that wrote it.
    EXPECT_NE(text.find(std::string(kVersion)), std::string::npos) << skill;
  }
  const auto settings = nlohmann::ordered_json::parse(read_file(root / ".claude/settings.json"));
  // Searching the dumped document finds a leftover command at any depth, not only under
  // SessionStart.
  EXPECT_EQ(settings.dump().find("halvet-mordane hooks"), std::string::npos) << settings;
  EXPECT_NE(settings.dump().find("echo mine"), std::string::npos) << settings;
  EXPECT_EQ(settings["model"], "opus");
  EXPECT_TRUE(fs::is_empty(home));

  const auto files = snapshot(root);
  ASSERT_EQ(init({"claude"}).exit_code, 0);
  EXPECT_EQ(snapshot(root), files);
}

TEST_F(InitTest, DryRunWritesNothing) {
  // An existing .gitignore gives the dry run a file it would have to extend, not only files it
  // would create.
  write_file(root / ".gitignore", "build/\n");
  const auto before = snapshot(root);
  const auto result = init({"--dry-run", "claude", "cursor-agent", "gemini"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("Would create " + (root / ".mcp.json").string()), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Would add to .gitignore: memory/codebase-index/"), std::string::npos);
  EXPECT_NE(result.out.find("Would allow mcp__halvet-mordane"), std::string::npos);
  EXPECT_EQ(snapshot(root), before);
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(InitTest, OptionsNarrowWhatIsWritten) {
  const auto result = init({"--no-instructions", "--no-gitignore", "gemini"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The server entry and the agent's skills; no rules file, no .gitignore.
  std::set<std::string> written;
  for (const auto& [name, content] : snapshot(root)) written.insert(name);
  // The whole set is compared, so any extra file or directory fails. Directories count because the
  // snapshot lists them too.
  EXPECT_EQ(written,
            (std::set<std::string>{".gemini", ".gemini/settings.json", ".gemini/skills",
                                   ".gemini/skills/mordane", ".gemini/skills/mordane/SKILL.md",
                                   ".gemini/skills/mordane-map", ".gemini/skills/mordane-map/SKILL.md",
                                   ".gemini/skills/mordane-wiki", ".gemini/skills/mordane-wiki/SKILL.md"}));
  EXPECT_EQ(result.out.find("=== Instruction Files ==="), std::string::npos);

  // The dialogue with its input closed chooses nothing, and .gitignore is still handled.
  const auto interactive = init({"--interactive"});
  ASSERT_EQ(interactive.exit_code, 0) << interactive.err;
  EXPECT_NE(interactive.out.find("Select agents (comma-separated numbers, or 'q' to quit): "),
            std::string::npos);
  // The run before left .gitignore out, so its presence now comes from this dialogue run.
  EXPECT_TRUE(fs::exists(root / ".gitignore"));
  EXPECT_FALSE(fs::exists(root / ".mcp.json"));
  // Item 1 has to be Claude Code for .mcp.json to appear, so this depends on that agent staying
  // first in the table.
  const auto chosen = init({"--interactive"}, "1\n");
  ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  EXPECT_TRUE(fs::exists(root / ".mcp.json"));
}

TEST_F(InitTest, ExitStatusTellsFailuresApart) {
  const auto unknown = init({"claude", "no-such-agent"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.out.find("  [x] no-such-agent: Unknown agent: no-such-agent"), std::string::npos)
      << unknown.out;
  EXPECT_NE(unknown.err.find("Unknown agent: no-such-agent; the agent keys are: claude, "), std::string::npos)
      << unknown.err;
  // One unknown key makes the exit status 1 but does not stop the valid agent beside it from being
  // configured.
  EXPECT_TRUE(fs::exists(root / ".mcp.json"));

  write_file(root / ".cursor/mcp.json", "{not json");
  EXPECT_EQ(init({"cursor-agent"}).exit_code, 1);
  // A file that cannot be parsed is reported as a failure and left byte for byte as it was, not
  // replaced with a fresh one.
  EXPECT_EQ(read_file(root / ".cursor/mcp.json"), "{not json");

  // The option overrides the working directory, which is a valid repository. Status 2 sets this
  // case apart from the agent failures, which exit with 1.
  const auto outside = init({"--repo", home.string()});
  EXPECT_EQ(outside.exit_code, 2);
  EXPECT_NE(outside.err.find("not a git repository"), std::string::npos) << outside.err;
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(InitTest, PlantedTemporaryLinkLeavesItsTargetAlone) {
  write_file(home / "victim", "precious");
  // The link occupies the name formed by adding .tmp to the target file. Writing through it would
  // overwrite `victim`, outside the project.
  fs::create_symlink(home / "victim", root / ".mcp.json.tmp");
  const auto result = init({"claude"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(read_file(home / "victim"), "precious");
  // The link itself must also survive, neither deleted nor renamed into place, while the real
  // .mcp.json is still written.
  EXPECT_TRUE(fs::is_symlink(root / ".mcp.json.tmp"));
  EXPECT_TRUE(nlohmann::ordered_json::parse(read_file(root / ".mcp.json")).contains("mcpServers"));
}

}  // namespace
}  // namespace halvet_mordane::cli
