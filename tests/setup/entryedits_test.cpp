// The service's entry in files that already hold the user's writing: an entry of the service's name
// that the user changed stays theirs, JSON with comments keeps its comments, and Codex's TOML keeps
// every byte of the user's tables.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "halvet_mordane/setup/agentwire.h"
#include "halvet_mordane/setup/agentwire/internal.h"
#include "halvet_mordane/utils/pyjson.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::setup {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::read_file;
using test_support::write_file;

// Whether `inner` can be had from `outer` by deleting bytes: an edit that only inserted text.
bool only_inserted_into(const std::string& inner, const std::string& outer) {
  // Greedy subsequence match: `at` counts how many bytes of `inner` have been found in order. With
  // inner "ac" and outer "abc" it goes 1, 1, 2 and the check passes. Taking the earliest match for
  // each byte is enough, because a later one could never leave more of `outer` for the rest.
  std::size_t at = 0;
  for (char c : outer) {
    if (at < inner.size() && inner[at] == c) ++at;
  }
  // A byte of `inner` that was deleted, altered or moved out of order leaves `at` short of the
  // end. An empty `inner` passes with whatever `outer` holds.
  return at == inner.size();
}

// JSON with comments read as the agents read it.
json read_jsonc(const std::string& text) {
  // Blanking comes first because the JSON parser is then given plain JSON. An empty optional means
  // a comment or string ran to the end of the text, and the throw turns that into a test failure
  // instead of a comparison with nothing.
  const std::optional<std::string> blanked = detail::blank_jsonc(text);
  if (!blanked) throw std::invalid_argument("unclosed comment or string");
  return utils::pyjson::loads(*blanked);
}

// The `json` alias here is the ordered kind, whose equality depends on key order. Passing both
// sides through plain `nlohmann::json` sorts the keys, so only the values count, while the order
// inside arrays still matters.
bool same_value(const json& left, const json& right) {
  return nlohmann::json::parse(left.dump()) == nlohmann::json::parse(right.dump());
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary directory. Within one test the cases share that directory, and often the same file
// path.
class EntryEditTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path(); }
  test_support::TempDir dir;
};

TEST_F(EntryEditTest, AnEntryTheUserChangedIsKeptByteForByteAndSaidSo) {
  struct Case {
    std::string agent;
    std::string file;
    std::string content;
  };
  // Each entry carries the service's name but differs from what setup writes. The Codex ones, for
  // instance, lack the "--answer-budget" arguments found in `kCodexTable`, one is written as an
  // inline table, and one has a further `env` table below it.
  const std::vector<Case> cases = {
      // The standalone server the README shows.
      {"claude", ".mcp.json",
       R"({"mcpServers": {"halvet-mordane": {"command": "halvet-mordane", "args": ["mcp"]}}})"},
      // A command path of the user's own.
      {"claude", ".mcp.json",
       "{\n  \"mcpServers\": {\n    \"halvet-mordane\": {\"command\": \"/opt/hm/bin/halvet-mordane\", "
       "\"args\": [\"shim\"]}\n  }\n}\n"},
      // The absolute entry scripts/run prints.
      {"cursor-agent", ".cursor/mcp.json",
       R"({"mcpServers": {"halvet-mordane": {"command": "/src/hm/build/halvet-mordane", "args": ["mcp", "--repo", "/src/app"]}}})"},
      {"copilot", ".vscode/mcp.json",
       "{\n  // pinned to the release build\n  \"servers\": {\n    \"halvet-mordane\": {\"type\": \"stdio\", "
       "\"command\": \"hm\", \"args\": [\"shim\"]},\n  },\n}\n"},
      {"gemini", ".gemini/settings.json",
       R"({"mcpServers": {"halvet-mordane": {"command": "halvet-mordane", "args": ["shim"], "env": {"A": "1"}}}})"},
      // Switched off in OpenCode by the user.
      {"opencode", "opencode.json",
       R"({"mcp": {"halvet-mordane": {"type": "local", "command": ["halvet-mordane", "shim"], "enabled": false}}})"},
      {"codex", ".codex/config.toml",
       "[mcp_servers.halvet-mordane]\ncommand = \"/opt/hm/bin/halvet-mordane\"\nargs = [\"shim\"]\n"},
      {"codex", ".codex/config.toml", "[mcp_servers]\nhalvet-mordane = { command = \"halvet-mordane\" }\n"},
      {"codex", ".codex/config.toml",
       "[mcp_servers.halvet-mordane]\ncommand = \"halvet-mordane\"\nargs = [\"shim\"]\n\n"
       "[mcp_servers.halvet-mordane.env]\nRUST_LOG = \"debug\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const fs::path path = root() / c.file;
    write_file(path, c.content);
    // Declared inside the loop so that each case has its own capture and a failure is reported
    // against the content that caused it.
    test_support::LogCapture log("halvet_mordane.setup.agentwire");
    // The second run shows that keeping the entry is a stable decision: the first run must not
    // leave anything behind that changes the outcome.
    for (int run = 0; run < 2; ++run) {
      const SetupResult result = configure_agent(c.agent, root());
      // Keeping a user's entry counts as success with `skipped` set, not as an error. The message
      // checked below is what tells it apart from an entry that is already ours, which is also
      // skipped.
      EXPECT_TRUE(result.success && result.skipped);
      EXPECT_FALSE(result.created || result.updated);
      EXPECT_EQ(result.message, "Kept your own halvet-mordane entry in " + path.string());
      EXPECT_EQ(result.config_path, path);
      EXPECT_EQ(read_file(path), c.content);
    }
    // Keeping the entry must be reported through the result alone, with nothing logged. The
    // streamed `front()` is evaluated only when the expectation fails, so it is not reached while
    // the log is empty.
    EXPECT_TRUE(log.entries().empty()) << log.lines().front();
    fs::remove(path);
  }
}

TEST_F(EntryEditTest, CommentedFilesGetTheEntryAsInsertedTextAndKeepEveryComment) {
  struct Case {
    std::string agent;
    std::string file;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"copilot", ".vscode/mcp.json",
       "{\n  // my servers\n  \"servers\": {\n    \"other\": {\"command\": \"x\"}, // note on other\n  },\n"
       "  /* inputs, kept */\n  \"inputs\": [],\n}\n"},
      {"copilot", ".vscode/mcp.json",
       "{\n  \"servers\": {\n    \"other\": {\"command\": \"x\"} // no comma after me\n  }\n}\n"},
      {"copilot", ".vscode/mcp.json", "// servers come later\n{\n  \"inputs\": [],\n}\n"},
      {"copilot", ".vscode/mcp.json", "{\n\t\"servers\": { // none yet\n\t},\n}\n"},
      {"copilot", ".vscode/mcp.json",
       "\xEF\xBB\xBF{\"servers\": {\"a\": {\"url\": \"http://x/*y*/\"}}} // end\n"},
      {"copilot", ".vscode/mcp.json", "{\"servers\": {\"a\": {\"command\": \"a\"} /* , */}}"},
      {"gemini", ".gemini/settings.json", "{\n  // theme first\n  \"theme\": \"dark\",\n}\n"},
      {"opencode", "opencode.json",
       "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  // local tools\n  \"mcp\": {},\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const fs::path path = root() / c.file;
    write_file(path, c.content);
    const AgentConfig& agent = *get_agent_config(c.agent);
    const SetupResult result = configure_agent(c.agent, root());
    EXPECT_TRUE(result.success && !result.skipped && !result.created) << result.message;
    EXPECT_EQ(result.message, "Configured " + path.string());
    const std::string written = read_file(path);
    // This check and the value check below need each other. Insertion alone would also accept an
    // entry placed inside a comment, and equal values alone would accept a file whose comments
    // were lost.
    EXPECT_TRUE(only_inserted_into(c.content, written)) << written;
    json expected = read_jsonc(c.content);
    // Some cases lack the agent's server key, such as the file holding only "inputs". There the
    // edit has to add the enclosing object as well as the entry.
    if (!expected.contains(agent.mcp_key)) expected[agent.mcp_key] = json::object();
    expected[agent.mcp_key]["halvet-mordane"] = get_agentport_entry_for(agent);
    EXPECT_TRUE(same_value(read_jsonc(written), expected)) << written;

    // A second run must recognise the entry just inserted as its own, so it reports "Already
    // configured" rather than "Kept your own" and adds no duplicate.
    const SetupResult again = configure_agent(c.agent, root());
    EXPECT_TRUE(again.success && again.skipped);
    EXPECT_EQ(again.message, "Already configured in " + path.string());
    EXPECT_EQ(read_file(path), written);
    fs::remove(path);
  }
}

// The first two agents take strict JSON, so a comment or a trailing comma is an error for them.
// The last two cases use an agent that accepts both, yet an unclosed comment or string still
// fails. In every case the file must stay as it was.
TEST_F(EntryEditTest, CommentsStayInvalidWhereTheAgentRejectsThemAndBrokenCommentsAnywhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude", "{\n  // Claude Code reads plain JSON\n  \"mcpServers\": {}\n}\n"},
      {"cursor-agent", "{\"mcpServers\": {},}"},
      {"copilot", "{\n  /* never closed\n  \"servers\": {}\n}\n"},
      {"copilot", "{\"servers\": {\"a\": \"never closed}}"},
  };
  for (const auto& [agent, content] : cases) {
    SCOPED_TRACE(content);
    const fs::path path = *get_workspace_config_path(root(), agent);
    write_file(path, content);
    const SetupResult result = configure_agent(agent, root());
    EXPECT_FALSE(result.success || result.skipped || result.created);
    // Only the prefix is fixed, since the parser's own description of the fault follows the colon.
    EXPECT_TRUE(result.message.starts_with("Invalid JSON in " + path.string() + ": ")) << result.message;
    EXPECT_EQ(read_file(path), content);
  }
  // Where the agent reads comments, the fault shown is the one that remains without them.
  const fs::path path = root() / ".vscode/mcp.json";
  write_file(path, "{ // ours\n  \"servers\": {\"a\": 1 \"b\": 2}}");
  const SetupResult misplaced = configure_agent("copilot", root());
  EXPECT_NE(misplaced.message.find(" at line 2, column "), std::string::npos) << misplaced.message;
  // The JSON value is complete before the comment opens, so a parser would have no position to
  // complain about. The unclosed comment therefore has a message of its own.
  write_file(path, "{\"servers\": {}} /* open");
  EXPECT_EQ(configure_agent("copilot", root()).message,
            "Invalid JSON in " + path.string() + ": a block comment or a string is never closed");
}

// The exact text expected for the Codex table, with line feed endings. It serves both for a newly
// created file and for a table appended to an existing one.
const std::string kCodexTable =
    "[mcp_servers.halvet-mordane]\ncommand = \"halvet-mordane\"\nargs = [\"shim\", \"--answer-budget\", "
    "\"12000\"]\n";

TEST_F(EntryEditTest, CodexTableIsAppendedAndTheUsersTomlKeptByteForByte) {
  const fs::path path = root() / ".codex/config.toml";
  const SetupResult created = configure_agent("codex", root());
  EXPECT_TRUE(created.success && created.created);
  EXPECT_EQ(created.message, "Created " + path.string());
  EXPECT_EQ(read_file(path), kCodexTable);
  fs::remove(path);

  struct Case {
    std::string content;
    std::string joint;  // between the user's bytes and the table
  };
  // The joint ends an unfinished last line and then leaves one blank line. Content without a final
  // line feed needs "\n\n", content that has one needs "\n", an empty file needs nothing, and a
  // file with "\r\n" endings gets "\r\n".
  const std::vector<Case> cases = {
      // Other tables, comments, an array over several lines holding "=", a multi-line string that
      // holds what looks like our header, and no line feed at the end.
      {"model = \"o3\"  # mine\n\n[mcp_servers.other]\ncommand = \"x\"\nargs = [\"--a=b\", # why\n  \"d\"]\n"
       "[profiles.fast]\nnote = \"\"\"\n[mcp_servers.halvet-mordane]\n\"\"\"\nlit = '''\n[x]\n'''",
       "\n\n"},
      {"[mcp_servers.github]\ncommand = \"gh-mcp\"\nenv = { TOKEN = \"t\" }\n", "\n"},
      {"", ""},
      {"# only a comment\r\n[tui]\r\nnotifications = true\r\n", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path, c.content);
    const SetupResult result = configure_agent("codex", root());
    EXPECT_TRUE(result.success && !result.skipped) << result.message;
    // `kCodexTable` has plain line feeds, so for the "\r\n" case the table is rendered again with
    // that ending. The appended lines must follow the file's own line endings.
    const std::string expected_table =
        c.joint == "\r\n"
            ? detail::render_toml_server("mcp_servers", "halvet-mordane",
                                         get_agentport_entry_for(*get_agent_config("codex")), "\r\n")
            : kCodexTable;
    EXPECT_EQ(read_file(path), c.content + c.joint + expected_table);
    const SetupResult again = configure_agent("codex", root());
    EXPECT_TRUE(again.success && again.skipped);
    EXPECT_EQ(again.message, "Already configured in " + path.string());
    EXPECT_EQ(read_file(path), c.content + c.joint + expected_table);
  }

  // Our table however it is spelled is ours, and is left as it is.
  for (const std::string& same :
       {std::string(
            "[ mcp_servers . \"halvet-mordane\" ]  # ours\nargs = [ 'shim', '--answer-budget', '12000' ]\n"
            "command = 'halvet-mordane'\n"),
        "model = \"o3\"\n\n" + kCodexTable + "\n[tui]\nx = 1\n"}) {
    // Recognition goes by parsed values, not by text. The first spelling has spaces in the header,
    // a quoted key, single-quoted strings and `args` before `command`; the second has our table
    // between the user's own. Neither may be rewritten or appended to.
    write_file(path, same);
    EXPECT_EQ(configure_agent("codex", root()).message, "Already configured in " + path.string());
    EXPECT_EQ(read_file(path), same);
  }
}

TEST_F(EntryEditTest, TomlThatCannotTakeTheTableIsRefusedWithTheReasonAndUnchanged) {
  const fs::path path = root() / ".codex/config.toml";
  // The first two are valid TOML with no room for the table: an inline table cannot be extended by
  // a later header, and after `[[mcp_servers]]` the header would fall inside the last array
  // element. The next four do not parse, and the byte 0xFF never occurs in UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mcp_servers = { other = { command = \"x\" } }\n", " gives mcp_servers as a value"},
      {"[[mcp_servers]]\nname = \"x\"\n", " gives mcp_servers as a value"},
      {"model = \"o3\n", "Invalid TOML in "},
      {"args = [\"a\",\n", "Invalid TOML in "},
      {"note = \"\"\"\nnever closed\n", "Invalid TOML in "},
      {"just words\n", "Invalid TOML in "},
      {"model = \"\xff\"\n", "Not valid UTF-8"},
  };
  for (const auto& [content, reason] : cases) {
    SCOPED_TRACE(content);
    write_file(path, content);
    const SetupResult result = configure_agent("codex", root());
    EXPECT_FALSE(result.success || result.skipped || result.created);
    EXPECT_NE(result.message.find(reason), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(path.string()), std::string::npos) << result.message;
    EXPECT_EQ(read_file(path), content);
  }
  // Where the table cannot go, the report shows what to add by hand.
  write_file(path, "mcp_servers = { other = { command = \"x\" } }\n");
  const SetupResult inline_value = configure_agent("codex", root());
  // A fatal assertion, because the optional is dereferenced below.
  ASSERT_TRUE(inline_value.snippet);
  // The snippet is a key with an inline table, not a `[mcp_servers...]` header, so that it fits
  // between the braces of the user's existing value.
  const std::string snippet =
      "halvet-mordane = { command = \"halvet-mordane\", args = [\"shim\", \"--answer-budget\", \"12000\"] "
      "}\n";
  EXPECT_EQ(*inline_value.snippet, snippet);
  std::ostringstream out;
  print_setup_results({inline_value}, std::nullopt, out);
  // The printed report must show the failure line and, directly under it, the snippet indented by
  // six spaces.
  EXPECT_NE(out.str().find("  [x] Codex: " + inline_value.message + "\n      " + snippet), std::string::npos)
      << out.str();
}

TEST_F(EntryEditTest, DryRunDecidesAsARealRunAndWritesNothing) {
  write_file(root() / ".codex/config.toml", "model = \"o3\"\n");
  write_file(root() / ".vscode/mcp.json", "{\n  // c\n  \"servers\": {},\n}\n");
  const std::string codex = read_file(root() / ".codex/config.toml");
  const std::string vscode = read_file(root() / ".vscode/mcp.json");
  // Codex and Copilot have files without our entry, while OpenCode has no file at all. The third
  // argument asks for the dry run, and all three must report "Would create", even where the file
  // already exists.
  for (const char* agent : {"codex", "copilot", "opencode"}) {
    const SetupResult result = configure_agent(agent, root(), true);
    EXPECT_TRUE(result.success && !result.skipped) << agent << result.message;
    EXPECT_TRUE(result.message.starts_with("Would create ")) << result.message;
  }
  EXPECT_EQ(read_file(root() / ".codex/config.toml"), codex);
  EXPECT_EQ(read_file(root() / ".vscode/mcp.json"), vscode);
  // The dry run must not leave a new file behind either, not even an empty one.
  EXPECT_FALSE(fs::exists(root() / "opencode.json"));
}

}  // namespace
}  // namespace halvet_mordane::setup
