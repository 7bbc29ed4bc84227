// The set-up writer on real project directories: server entries, managed rules blocks, .gitignore,
// the Claude permission, the dialogue, the report and the whole run.

#include "halvet_mordane/setup/agentwire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "support/json_checks.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::setup {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::keys_of;
using test_support::read_file;
using test_support::write_file;

// The block as the writer is expected to store it. Its text ends with the sentinel and no line
// feed, so expected file contents add "\n" after it themselves.
const std::string kBlock = get_halvet_instruction_content();
const std::string kMarker(INSTRUCTION_MARKER);
const std::string kSentinel(INSTRUCTION_END_MARKER);

// Everything below `root`: files with their bytes, directories and links marked, so that a test can
// say "nothing changed".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by path relative to the root and sorted by the map, so two snapshots compare equal
  // whatever order the directory iterator delivers.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // symlink_status() describes the link itself. With status() a link to a file would be recorded
    // with its target's bytes, and a link replaced by an equal regular file would go unnoticed.
    const fs::file_type type = entry.symlink_status().type();
    const std::string name = fs::relative(entry.path(), root).string();
    if (type == fs::file_type::regular) {
      entries[name] = read_file(entry.path());
    } else if (type == fs::file_type::symlink) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else {
      // Whatever is neither a regular file nor a link lands here, so a FIFO would also be recorded
      // as "directory".
      entries[name] = "directory";
    }
  }
  return entries;
}

// GoogleTest builds a new fixture object for each TEST_F, so each test starts with a temporary
// project directory of its own and no files left by another test.
class SetupTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path(); }
  test_support::TempDir dir;
};

// --- result records ---------------------------------------------------------------------------------

TEST(SetupResultsTest, RecordsDefaultToNoPathNoFlagsAndAnEmptyEntryList) {
  const SetupResult setup{.agent_key = "claude", .success = true, .message = "m"};
  // The optional path counts as true when it holds a value, so this one expectation fails as soon
  // as the path or any of the three flags is set by default.
  EXPECT_FALSE(setup.config_path || setup.created || setup.updated || setup.skipped);
  const InstructionResult instruction{.agent_key = "claude", .success = true, .message = "m"};
  EXPECT_FALSE(instruction.instruction_path || instruction.note || instruction.created ||
               instruction.appended || instruction.skipped);
  const GitignoreResult ignore{.success = true, .message = "m"};
  EXPECT_TRUE(ignore.entries_added.empty());
  EXPECT_FALSE(ignore.gitignore_path);
}

// --- managed block ----------------------------------------------------------------------------------

struct BoundsCase {
  std::string name;
  std::vector<std::string> lines;
  std::optional<BlockBounds> bounds;
};

TEST(ManagedBlockTest, BoundsAreProvenOnlyOutsideFencesAndOnlyByTheBlocksOwnSentinel) {
  // A line that starts with three backticks flips between inside and outside a fence, whatever its
  // length. In "fenced sentinel inside a real block" index 1 opens with four backticks, the
  // sentinel at 2 is hidden, index 3 closes with three, and the sentinel at 5 counts, which gives
  // {0, 6}. A scanner that matched fence lengths would still be inside the fence at 5 and find no
  // end.
  const std::vector<BoundsCase> cases = {
      {"no marker", {"# Mine", "text"}, std::nullopt},
      {"fenced example only", {"```markdown", kMarker, "x", kSentinel, "```"}, std::nullopt},
      {"fenced example above a real block",
       {"```markdown", kMarker, kSentinel, "```", kMarker, "body", kSentinel, "after"},
       BlockBounds{4, 7}},
      {"fenced sentinel inside a real block",
       {kMarker, "````", kSentinel, "```", "more", kSentinel},
       BlockBounds{0, 6}},
      {"second marker before any sentinel", {kMarker, "a", kMarker + " again", "b", kSentinel}, std::nullopt},
      {"indented and padded sentinel closes", {kMarker, "a", "   " + kSentinel + "  "}, BlockBounds{0, 3}},
      {"sentinel with text after does not close", {kMarker, "a", kSentinel + " trailing"}, std::nullopt},
      {"marker with text after the heading", {"intro", kMarker + " (v2)", kSentinel}, BlockBounds{1, 3}},
      {"indented heading is no marker", {"  " + kMarker, kSentinel}, std::nullopt},
      {"unclosed fence after the marker hides the sentinel", {kMarker, "```", kSentinel}, std::nullopt},
  };
  for (const BoundsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_managed_block_bounds(c.lines), c.bounds);
    std::string content;
    for (const std::string& line : c.lines) content += line + "\n";
    // The marker test asks for less than the bounds. It is also true for the second marker, the
    // sentinel with trailing text and the unclosed fence, where the bounds are nullopt. The writer
    // needs this difference: no marker means that a block may be appended, while a marker without
    // bounds means that there is a block it must not rewrite.
    EXPECT_EQ(_has_unfenced_marker(content), c.name != "no marker" && c.name != "fenced example only" &&
                                                 c.name != "indented heading is no marker");
  }
}

TEST(ManagedBlockTest, LinesSplitAtEveryBoundaryAndLoseLeadingByteOrderMarks) {
  // The literal is cut into pieces because a hex escape takes in all hex digits that follow, so
  // "\xBF" directly before "a" would be read as one longer escape. The text itself holds two
  // byte-order marks, then CRLF, a lone CR, the record separator, U+2028 and LF as line ends.
  EXPECT_EQ(_content_lines("\xEF\xBB\xBF\xEF\xBB\xBF"
                           "a\r\nb\rc\x1e"
                           "d\xE2\x80\xA8"
                           "e\n"),
            (LineList{"a", "b", "c", "d", "e"}));
  // An empty text has no lines, but a lone line feed ends one empty line. The two must stay apart,
  // or a file with a single blank line would look like an empty one.
  EXPECT_EQ(_content_lines(""), LineList{});
  EXPECT_EQ(_content_lines("\n"), LineList{""});
  // The unit separator 0x1F does not end a line, although its neighbour 0x1E in the first check
  // does.
  EXPECT_EQ(_content_lines("a\x1f"
                           "b"),
            LineList{"a\x1f"
                     "b"});
}

TEST(ManagedBlockTest, DigestIgnoresTrailingSpaceButNotWords) {
  const std::string base = "## H\n  indented\nline";
  // Blank lines around the text and white space at line ends drop out before hashing, so an editor
  // that trims or pads lines does not make a block look edited. Leading spaces stay in, as the
  // next check shows.
  EXPECT_EQ(_block_digest(base), _block_digest("\n\n## H   \n  indented\t\nline  \n\n"));
  EXPECT_NE(_block_digest(base), _block_digest("## H\nindented\nline"));
  EXPECT_NE(_block_digest(base), _block_digest("## H\n  indented\nLine"));
  EXPECT_EQ(_block_digest(base).size(), 64u);
}

TEST(ManagedBlockTest, ReplacementKeepsEveryLineAroundTheBlock) {
  const std::string stale = kMarker + "\nold advice\n" + kSentinel;
  const std::string head = "# My rules  \n\n- keep tabs\t\n\n";
  // Only the end of the whole file is trimmed: "more  " loses its two spaces, while "# My rules  "
  // and the tab in the head keep theirs.
  const std::string tail = "\n\n## My section\nmore  \n";  // the tail begins with an empty line
  const std::optional<std::string> refreshed = replace_managed_block(head + stale + tail, kBlock);
  ASSERT_TRUE(refreshed);
  // The rewrite puts one empty line between the block and the text after it, and the tail's own
  // empty line stays too, which makes two. This does not grow from run to run, because a block
  // that is already current gives nullopt and no rewrite.
  EXPECT_EQ(*refreshed, head + kBlock + "\n\n\n## My section\nmore\n");
  // At the end of the file the block is followed by nothing but one line feed.
  EXPECT_EQ(replace_managed_block(head + stale + "\n\n  \n", kBlock), head + kBlock + "\n");
  // Current already, whatever the line ends: nothing to do.
  std::string crlf = "intro\r\n" + utils::text::replace(kBlock, "\n", "\r\n") + "\r\n";
  // nullopt stands for "leave the file alone", both for a current block and for an unproven one. A
  // caller that needs to know which of the two it was has to look at the bounds.
  EXPECT_EQ(replace_managed_block(crlf, kBlock), std::nullopt);
  // A byte-order mark in front of a marker on the first line: found, and dropped from the rewrite.
  EXPECT_EQ(replace_managed_block("\xEF\xBB\xBF" + stale, kBlock), kBlock + "\n");
  // An unproven block is never touched.
  EXPECT_EQ(replace_managed_block(kMarker + "\nhand edited, no sentinel\n", kBlock), std::nullopt);
}

// --- server entries ---------------------------------------------------------------------------------

TEST_F(SetupTest, MissingServerFileIsCreatedWithOnlyTheEntry) {
  const SetupResult result = configure_agent("cursor-agent", root());
  const fs::path path = root() / ".cursor/mcp.json";
  // `created` and `updated` are separate flags: a file that did not exist before sets only
  // `created`.
  EXPECT_TRUE(result.success && result.created && !result.updated && !result.skipped);
  EXPECT_EQ(result.message, "Created " + path.string());
  EXPECT_EQ(result.config_path, path);
  const json written = json::parse(read_file(path));
  EXPECT_EQ(written, json({{"mcpServers", {{"halvet-mordane", get_agentport_entry()}}}}));
  // Dumping the parsed file again gives the same bytes, so the file has exactly the layout of
  // dump_setup_json() and not merely equal content.
  EXPECT_EQ(read_file(path), dump_setup_json(written));
  EXPECT_TRUE(read_file(path).ends_with("}\n"));
}

TEST_F(SetupTest, ExistingServerFileKeepsTheUsersMembersInOrder) {
  const fs::path path = root() / ".vscode/mcp.json";
  write_file(path,
             R"({"inputs": [], "servers": {"zeta": {"command": "z"}, "alpha": {"url": "http://x"}},
                 "name": "caf\u00e9 \ud83d\ude00", "n": 1.0})");
  const SetupResult result = configure_agent("copilot", root());
  // An entry added to an existing file leaves all three flags off. Success without a flag is thus
  // a valid outcome, and code that reads the flags must not take it for "nothing done".
  EXPECT_TRUE(result.success && !result.updated && !result.created && !result.skipped);
  EXPECT_EQ(result.message, "Configured " + path.string());
  const std::string text = read_file(path);
  const json written = json::parse(text);
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"inputs", "servers", "name", "n"}));
  EXPECT_EQ(keys_of(written["servers"]), (std::vector<std::string>{"zeta", "alpha", "halvet-mordane"}));
  EXPECT_EQ(written["servers"]["halvet-mordane"], get_vscode_agentport_entry());
  EXPECT_NE(text.find(R"("caf\u00e9 \ud83d\ude00")"), std::string::npos) << text;
  // A number written as 1.0 must not come back as 1.
  EXPECT_NE(text.find("\"n\": 1.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"inputs\": [],"), std::string::npos) << text;

  // Added to a table without it: last member; the table itself goes last when missing.
  write_file(root() / ".mcp.json", R"({"other": true, "mcpServers": {"x": {"command": "x"}}})");
  EXPECT_EQ(configure_agent("claude", root()).message, "Configured " + (root() / ".mcp.json").string());
  EXPECT_EQ(keys_of(json::parse(read_file(root() / ".mcp.json"))["mcpServers"]),
            (std::vector<std::string>{"x", "halvet-mordane"}));
  // There is no "mcpServers" table here, so the writer has to create it, and it goes after the
  // member that the user already had.
  write_file(root() / ".roo/mcp.json", R"({"other": true})");
  configure_agent("roo", root());
  EXPECT_EQ(keys_of(json::parse(read_file(root() / ".roo/mcp.json"))),
            (std::vector<std::string>{"other", "mcpServers"}));
}

TEST_F(SetupTest, EqualEntryInAnyLayoutIsLeftAlone) {
  const std::string text =
      "{\"mcpServers\":{\"halvet-mordane\":{\"args\":[\"shim\"],\"command\":\"halvet-mordane\"}}}";
  write_file(root() / ".mcp.json", text);
  const SetupResult result = configure_agent("claude", root());
  EXPECT_TRUE(result.success && result.skipped);
  EXPECT_EQ(result.message, "Already configured in " + (root() / ".mcp.json").string());
  EXPECT_EQ(read_file(root() / ".mcp.json"), text);
}

// The user fixes the file by hand: the message names the place and the fault in words, not in the
// decoder's "Expecting ',' delimiter: line 1 column 19 (char 18)".
TEST_F(SetupTest, MalformedServerFileIsExplainedInPlainWords) {
  const fs::path path = root() / ".mcp.json";
  write_file(path, "{\n  \"mcpServers\": {} \"x\": 1\n}");
  const SetupResult result = configure_agent("claude", root());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message,
            "Invalid JSON in " + path.string() + ": not valid JSON at line 2, column 20: expected a comma");
}

TEST_F(SetupTest, UnreadableOrMalformedServerFilesFailAndStayUnchanged) {
  const fs::path path = root() / ".mcp.json";
  // An empty file counts as broken JSON and not as a missing file, so it is not filled in.
  // Comments, a trailing comma and a byte-order mark are refused as well: rewriting a file the
  // strict parser cannot read would lose what the user wrote. The second field is only the start
  // of the message, up to the path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Invalid JSON in "},
      {"// comment\n{}", "Invalid JSON in "},
      {R"({"mcpServers": {},})", "Invalid JSON in "},
      {"\xEF\xBB\xBF{}", "Invalid JSON in "},
      {"[1, 2]", "Not a JSON object: "},
      {R"({"mcpServers": null})", "Member \"mcpServers\" is not a JSON object in "},
      {"{\"a\": \"\xff\"}", "Invalid JSON in "},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    write_file(path, content);
    const SetupResult result = configure_agent("claude", root());
    // A failure carries no flag at all, so `skipped` can be read as "nothing needed doing" without
    // a look at the cause.
    EXPECT_FALSE(result.success || result.created || result.updated || result.skipped);
    EXPECT_TRUE(result.message.starts_with(message + path.string())) << result.message;
    EXPECT_EQ(result.config_path, path);
    EXPECT_EQ(read_file(path), content);
  }
  // A directory there, a FIFO there, a link to someone else's file: refused, nothing read or written.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_TRUE(configure_agent("claude", root()).message.starts_with("Error writing " + path.string() + ": "));
  fs::remove(path);
  // Opening a FIFO for reading normally blocks until a writer turns up, so a set-up that simply
  // opened the path would hang here instead of failing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(configure_agent("claude", root()).success);
  fs::remove(path);
  write_file(root() / "elsewhere.json", "{}");
  // The target holds "{}", which would be a fine server file. The refusal is therefore due to the
  // link alone and not to the content behind it.
  fs::create_symlink(root() / "elsewhere.json", path);
  EXPECT_FALSE(configure_agent("claude", root()).success);
  EXPECT_EQ(read_file(root() / "elsewhere.json"), "{}");
}

TEST_F(SetupTest, LinksOnTheWayAreRefusedButADanglingLinkIsReplaced) {
  test_support::TempDir outside;
  // Here the parent directory is the link, not the file. Checking only the last path component
  // would let the writer create mcp.json outside the project.
  fs::create_directory_symlink(outside.path(), root() / ".cursor");
  const SetupResult linked = configure_agent("cursor-agent", root());
  EXPECT_FALSE(linked.success);
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // The target does not exist, so no content of anybody's is at stake. The link gives way to a
  // regular file, and nothing appears at the place it pointed to.
  fs::create_symlink(outside / "gone.json", root() / ".mcp.json");
  const SetupResult dangling = configure_agent("claude", root());
  EXPECT_TRUE(dangling.success && dangling.created);
  EXPECT_FALSE(fs::is_symlink(root() / ".mcp.json"));
  EXPECT_FALSE(fs::exists(outside / "gone.json"));
}

TEST_F(SetupTest, PlantedTemporaryLinkIsNeverWrittenThrough) {
  test_support::TempDir outside;
  write_file(outside / "victim", "precious");
  // These are the names a writer would use if it simply added ".tmp" to its target. Opening such a
  // name for writing would follow the link and overwrite the victim.
  for (const char* name : {".mcp.json.tmp", "CLAUDE.md.tmp", ".gitignore.tmp"})
    fs::create_symlink(outside / "victim", root() / name);
  fs::create_directories(root() / ".claude");
  fs::create_symlink(outside / "victim", root() / ".claude/settings.json.tmp");
  const SetupRun run = setup_mcp(root(), {.agents = std::vector<std::string>{"claude"}});
  EXPECT_TRUE(configure_claude_permissions(root()));
  // at() throws when the run returned fewer results than expected, which fails the test;
  // operator[] would read past the end.
  EXPECT_TRUE(run.mcp_results.at(0).created);
  EXPECT_TRUE(run.instruction_results.at(0).created);
  EXPECT_TRUE(run.gitignore_result->created);
  EXPECT_EQ(read_file(outside / "victim"), "precious");
  // The planted link is still in place, so the writer neither wrote through this name nor cleared
  // it away to use it.
  EXPECT_TRUE(fs::is_symlink(root() / ".mcp.json.tmp"));
}

TEST_F(SetupTest, DryRunReportsAsARealRunAndWritesNothing) {
  write_file(root() / ".mcp.json", R"({"mcpServers": {"other": {"command": "old"}}})");
  write_file(root() / ".cursor/rules/halvet-mordane.md", kBlock + "\n");
  write_file(root() / ".github/copilot-instructions.md", "# Mine\n");
  // Taken after the three files are planted and compared after both dry calls, so it covers new
  // directories and removed files as well as changed bytes.
  const auto before = snapshot(root());
  const SetupRun run = setup_mcp(
      root(), {.agents = std::vector<std::string>{"claude", "cursor-agent", "copilot"}, .dry_run = true});
  EXPECT_TRUE(configure_claude_permissions(root(), true));
  EXPECT_EQ(snapshot(root()), before);
  ASSERT_EQ(run.mcp_results.size(), 3u);
  EXPECT_EQ(run.mcp_results[0].message, "Would create " + (root() / ".mcp.json").string());
  // The message starts with "Would create" although the file exists. `created` tells the cases
  // apart: it is false here and true for cursor-agent below, whose file is missing.
  EXPECT_FALSE(run.mcp_results[0].created || run.mcp_results[0].skipped);
  EXPECT_TRUE(run.mcp_results[1].created);
  EXPECT_EQ(run.instruction_results[0].message, "Would create " + (root() / "CLAUDE.md").string());
  // The note about the retired file has the wording of a real run, past tense included, while the
  // snapshot above shows that the file is still there.
  EXPECT_EQ(run.instruction_results[1].note, "Removed retired rules file " +
                                                 (root() / ".cursor/rules/halvet-mordane.md").string() +
                                                 " (superseded path)");
  EXPECT_EQ(run.instruction_results[2].message,
            "Would append to " + (root() / ".github/copilot-instructions.md").string());
  EXPECT_EQ(run.gitignore_result->message, "Would create .gitignore with: memory/codebase-index/");
  // Unlike the server result of cursor-agent, the .gitignore result keeps `created` false in a dry
  // run. The planned lines are found in entries_added.
  EXPECT_FALSE(run.gitignore_result->created);
  EXPECT_EQ(run.gitignore_result->entries_added, GITIGNORE_ENTRIES);
}

TEST_F(SetupTest, AgentsWithOnlyAUserFileGetTheEntryToPaste) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"windsurf", "~/.codeium/windsurf/mcp_config.json"},
      {"auggie", "~/.augment/settings.json"},
  };
  for (const auto& [key, file] : cases) {
    SCOPED_TRACE(key);
    const SetupResult result = configure_agent(key, root());
    EXPECT_TRUE(result.success && result.skipped);
    // No path is reported because no file in the project belongs to this agent. The home file is
    // only named in the message, and the entry itself comes in `snippet`.
    EXPECT_FALSE(result.config_path);
    EXPECT_NE(result.message.find(file), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("\"mcpServers\""), std::string::npos) << result.message;
    ASSERT_TRUE(result.snippet);
    // The snippet is a whole file's worth that the agent can read as it is; the user-level file serves
    // every project, so the entry names this one.
    const json pasted = json::parse(*result.snippet);
    // Starts from the standard entry and adds two arguments, which makes the expected list
    // {"shim", "--repo", <project root>}.
    json expected = get_agentport_entry();
    expected["args"].push_back("--repo");
    expected["args"].push_back(root().string());
    EXPECT_EQ(pasted, json({{"mcpServers", {{"halvet-mordane", expected}}}}));
  }
  const SetupResult unknown = configure_agent("vim", root());
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.message, "Unknown agent: vim");
  // Checked after both home-file agents and the unknown one, so none of the three calls left even
  // an empty directory in the project.
  EXPECT_TRUE(fs::is_empty(root()));

  std::ostringstream out;
  print_setup_results({configure_agent("windsurf", root())}, std::nullopt, out);
  // The report shifts the snippet by six spaces on each line, not just the first: the inner
  // member, two spaces deep in the JSON, stands at eight.
  EXPECT_NE(out.str().find("\n      {\n        \"mcpServers\": {\n"), std::string::npos) << out.str();
}

// --- rules files ------------------------------------------------------------------------------------

TEST_F(SetupTest, NewRulesFileHoldsFrontmatterThenBlock) {
  const InstructionResult cursor = configure_instruction_file("cursor-agent", root());
  const fs::path path = root() / ".cursor/rules/halvet-mordane.mdc";
  EXPECT_TRUE(cursor.success && cursor.created);
  EXPECT_EQ(cursor.message, "Created " + path.string());
  // There is no empty line between frontmatter and block, since the frontmatter's own last line
  // feed already ends its closing line.
  EXPECT_EQ(read_file(path), get_agent_config("cursor-agent")->instruction_frontmatter + kBlock + "\n");
  const InstructionResult gemini = configure_instruction_file("gemini", root());
  // GEMINI.md is what Gemini CLI loads, so nothing is left for the user to wire up.
  EXPECT_EQ(read_file(root() / "GEMINI.md"), kBlock + "\n");
  EXPECT_EQ(gemini.note, std::nullopt);
}

TEST_F(SetupTest, AppendKeepsTheUsersTextAndASecondRunChangesNothing) {
  // Mixes a byte-order mark, CRLF line ends and trailing white space. An append must keep the
  // first two as bytes and may trim only the white space at the very end of the file, because the
  // block follows there after one empty line.
  const std::string mine = "\xEF\xBB\xBF# Project rules\r\n\r\nUse tabs.  \r\n\n\n  ";
  write_file(root() / "CLAUDE.md", mine);
  const InstructionResult first = configure_instruction_file("claude", root());
  EXPECT_TRUE(first.appended);
  EXPECT_EQ(first.message, "Appended to " + (root() / "CLAUDE.md").string());
  EXPECT_EQ(read_file(root() / "CLAUDE.md"),
            "\xEF\xBB\xBF# Project rules\r\n\r\nUse tabs.\n\n" + kBlock + "\n");
  const std::string after = read_file(root() / "CLAUDE.md");
  // The second run has to recognise the block below CRLF text and behind a byte-order mark. If it
  // did not, each run would add one more copy.
  const InstructionResult second = configure_instruction_file("claude", root());
  EXPECT_TRUE(second.success && second.skipped);
  EXPECT_EQ(second.message, "Instructions already current in " + (root() / "CLAUDE.md").string());
  EXPECT_EQ(read_file(root() / "CLAUDE.md"), after);
}

TEST_F(SetupTest, EditedBlockIsRefreshedWithoutTouchingTheTextAroundIt) {
  const std::string above = "# Rules\n\n- mine  \n";
  const std::string below = "## Later section\ntext\n";
  // `below` follows the sentinel line directly. In the result one empty line separates them, which
  // the rewrite inserts.
  write_file(root() / "CLAUDE.md", above + kMarker + "\nan edited line\n" + kSentinel + "\n" + below);
  const InstructionResult result = configure_instruction_file("claude", root());
  // A refresh also sets `appended`, though nothing is added at the end of the file. Only the
  // message tells a refresh from a first append.
  EXPECT_TRUE(result.success && result.appended);
  EXPECT_EQ(result.message, "Refreshed halvet instructions in " + (root() / "CLAUDE.md").string());
  EXPECT_EQ(read_file(root() / "CLAUDE.md"), above + kBlock + "\n\n" + below);
  EXPECT_FALSE(result.note);
}

TEST_F(SetupTest, UnclosedFenceIsClosedBeforeTheBlockSoItIsAppendedOnce) {
  write_file(root() / "CLAUDE.md", "# Notes\n\n```bash\nmake all\n");
  configure_instruction_file("claude", root());
  const std::string once = read_file(root() / "CLAUDE.md");
  // The writer adds the closing backticks itself. Without them the block would sit inside the
  // user's fence, the marker would not be seen, and the next run would append a second block.
  EXPECT_EQ(once, "# Notes\n\n```bash\nmake all\n```\n\n" + kBlock + "\n");
  EXPECT_TRUE(_has_unfenced_marker(once));
  EXPECT_TRUE(configure_instruction_file("claude", root()).skipped);
  EXPECT_EQ(read_file(root() / "CLAUDE.md"), once);
}

TEST_F(SetupTest, FrontmatterIsAddedOnlyWhenTheFileHasNone) {
  const std::string frontmatter = get_agent_config("windsurf")->instruction_frontmatter;
  const fs::path path = root() / ".windsurf/rules/halvet-mordane.md";
  struct Case {
    std::string name;
    std::string content;
    std::string expected;
    std::string message;
  };
  // Any frontmatter of the user's counts, also behind blank lines or a byte-order mark and also
  // with other values: `trigger: manual` is not turned into the table's own setting. The last case
  // shows that the two repairs are independent: frontmatter goes on top while the unproven block
  // below keeps its bytes.
  const std::vector<Case> cases = {
      {"current block without frontmatter", kBlock + "\n", frontmatter + kBlock + "\n",
       "Refreshed halvet instructions in "},
      {"own frontmatter after blank lines", "\n\n---\ntrigger: manual\n---\n" + kBlock + "\n",
       "\n\n---\ntrigger: manual\n---\n" + kBlock + "\n", "Instructions already current in "},
      {"byte-order mark before frontmatter", "\xEF\xBB\xBF---\nx: 1\n---\n" + kBlock + "\n",
       "\xEF\xBB\xBF---\nx: 1\n---\n" + kBlock + "\n", "Instructions already current in "},
      {"unproven block gets frontmatter only", kMarker + "\nhand edited\n",
       frontmatter + kMarker + "\nhand edited\n", "Added activation frontmatter to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content);
    const InstructionResult result = configure_instruction_file("windsurf", root());
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, c.message + path.string());
    EXPECT_EQ(read_file(path), c.expected);
  }
  // An existing file without a block gets the block at its end and advice about its frontmatter.
  write_file(path, "my rule\n");
  const InstructionResult appended = configure_instruction_file("windsurf", root());
  // The text was the user's before the block came, so no frontmatter is put in front of it. The
  // note says what to check instead.
  EXPECT_EQ(read_file(path), "my rule\n\n" + kBlock + "\n");
  EXPECT_EQ(appended.note,
            "NOTE: " + path.string() +
                " already existed — check its frontmatter activates the rule for Windsurf (expected: "
                "---\ntrigger: always_on\n---)");
}

TEST_F(SetupTest, UnprovenBlockIsLeftUntouchedWithAdvice) {
  // The marker is there but no sentinel follows, so the end of the block is unknown and "## Other"
  // might be lost in a rewrite. The run counts this as success with `skipped`, and the note
  // carries the advice.
  const std::string content = "intro\n" + kMarker + "\nmy own words\n\n## Other\n";
  write_file(root() / "CLAUDE.md", content);
  const InstructionResult result = configure_instruction_file("claude", root());
  EXPECT_TRUE(result.success && result.skipped);
  EXPECT_EQ(result.message, "Left the halvet block in " + (root() / "CLAUDE.md").string() + " untouched");
  ASSERT_TRUE(result.note);
  EXPECT_TRUE(result.note->starts_with("NOTE: the halvet block in "));
  EXPECT_EQ(read_file(root() / "CLAUDE.md"), content);
}

TEST_F(SetupTest, RulesFilesThatCannotBeReadSafelyFailWithoutChange) {
  const fs::path path = root() / "CLAUDE.md";
  test_support::TempDir outside;
  write_file(outside / "AGENTS.md", "theirs\n");
  fs::create_symlink(outside / "AGENTS.md", path);
  const InstructionResult linked = configure_instruction_file("claude", root());
  // A failed read gives no note, since nothing was learnt about the content that advice could rest
  // on.
  EXPECT_FALSE(linked.success || linked.note);
  EXPECT_TRUE(linked.message.starts_with("Error writing " + path.string() + ": ")) << linked.message;
  EXPECT_EQ(read_file(outside / "AGENTS.md"), "theirs\n");
  fs::remove(path);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(configure_instruction_file("claude", root()).success);
  fs::remove(path);

  fs::create_directory(path);
  EXPECT_TRUE(
      configure_instruction_file("claude", root()).message.starts_with("Error writing " + path.string()));
  fs::remove(path);

  // One byte above the read limit. The length is built from the constant, so the test keeps to the
  // edge when the limit changes.
  write_file(path, std::string(kSetupReadCap + 1, 'x'));
  EXPECT_FALSE(configure_instruction_file("claude", root()).success);
}

TEST_F(SetupTest, InvalidUtf8RulesFileNeverThrowsAndKeepsItsBytes) {
  const fs::path path = root() / "CLAUDE.md";
  // In UTF-8 the byte 0xE8 opens a sequence of three bytes, and "g" cannot continue it, so the
  // whole file is invalid as UTF-8.
  const std::string latin1 = "R\xe8gles du projet\n";
  write_file(path, latin1);
  const InstructionResult appended = configure_instruction_file("claude", root());
  EXPECT_TRUE(appended.appended);
  // An append needs no decoding: the old bytes are kept as they are and the block goes behind
  // them.
  EXPECT_EQ(read_file(path), "R\xe8gles du projet\n\n" + kBlock + "\n");
  EXPECT_TRUE(configure_instruction_file("claude", root()).skipped);

  const std::string stale = latin1 + kMarker + "\nold\n" + kSentinel + "\n";
  write_file(path, stale);
  const InstructionResult refresh = configure_instruction_file("claude", root());
  EXPECT_FALSE(refresh.success);
  // A refresh has to take the text apart and put it together again, and it refuses to do so with
  // bytes it cannot decode. The same file with a current block was only skipped above, so the
  // refusal comes only when a rewrite is due.
  EXPECT_EQ(refresh.message, "Error writing " + path.string() + ": not valid UTF-8, left unchanged");
  EXPECT_EQ(read_file(path), stale);
}

TEST_F(SetupTest, RetiredRulesPathsLoseTheBlockAndOnlyProvablyOwnFilesAreDeleted) {
  const std::string frontmatter = get_agent_config("cursor-agent")->instruction_frontmatter;
  const fs::path retired = root() / ".cursor/rules/halvet-mordane.md";
  const std::string shown = retired.string();
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> left;  // nullopt: deleted
    std::string note;
  };
  // The file is deleted only when nothing but the block, or the agent's own frontmatter and the
  // block, is in it. One differing description line makes the frontmatter the user's, and then
  // only the block goes. In "user's text and block" the line feed after the sentinel goes too,
  // which leaves "mine\n\nafter\n".
  const std::vector<Case> cases = {
      {"block alone", kBlock + "\n", std::nullopt,
       "Removed retired rules file " + shown + " (superseded path)"},
      {"agent's frontmatter and block", frontmatter + kBlock + "\n", std::nullopt,
       "Removed retired rules file " + shown + " (superseded path)"},
      {"user's own frontmatter and block", "---\ndescription: my rule\n---\n" + kBlock + "\n",
       "---\ndescription: my rule\n---\n", "Removed the stale halvet block from retired rules path " + shown},
      {"user's text and block", "mine\n\n" + kBlock + "\nafter\n", "mine\n\nafter\n",
       "Removed the stale halvet block from retired rules path " + shown},
      {"unproven block", kMarker + "\nedited\n", kMarker + "\nedited\n",
       "NOTE: " + shown +
           " is a retired rules path with a halvet block that matches no block halvet-mordane wrote; delete "
           "it by "
           "hand — its content is stale."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the new .mdc file of the previous case as well, so that the last check of the loop
    // proves the file was written in this round.
    fs::remove_all(root() / ".cursor");
    write_file(retired, c.content);
    const InstructionResult result = configure_instruction_file("cursor-agent", root());
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.note, c.note);
    if (c.left) {
      EXPECT_EQ(read_file(retired), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(retired));
    }
    // The current rules file is written in each case, even where the retired one is left alone
    // with a note.
    EXPECT_TRUE(fs::exists(root() / ".cursor/rules/halvet-mordane.mdc"));
  }
}

// --- .gitignore and the Claude permission -------------------------------------------------------------

TEST_F(SetupTest, GitignoreGainsTheEntryOnlyWhenNoLineHoldsIt) {
  const fs::path path = root() / ".gitignore";
  struct Case {
    std::string content;
    std::string expected;  // "" when the file must stay as it is
  };
  const std::vector<Case> cases = {
      {"node_modules/\nmemory/codebase-index/\n", ""},
      {"memory/codebase-index\nbuild/", ""},
      {"/memory/codebase-index/\n", "/memory/codebase-index/\nmemory/codebase-index/\n"},
      {"memory/codebase-index/*\n", "memory/codebase-index/*\nmemory/codebase-index/\n"},
      {"# memory/codebase-index/\n", "# memory/codebase-index/\nmemory/codebase-index/\n"},
      {"memory/codebase-index/ \n", "memory/codebase-index/\nmemory/codebase-index/\n"},
      {"a\r\nb\r\n\r\n  \t", "a\nb\nmemory/codebase-index/\n"},
      {"", "\nmemory/codebase-index/\n"},
      {"\xEF\xBB\xBFmemory/codebase-index/\n",
       "\xEF\xBB\xBFmemory/codebase-index/\nmemory/codebase-index/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path, c.content);
    const GitignoreResult result = configure_gitignore(root());
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.gitignore_path, path);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.skipped);
      EXPECT_EQ(result.message, "All entries already present in .gitignore");
      EXPECT_EQ(read_file(path), c.content);
    } else {
      EXPECT_TRUE(result.updated);
      EXPECT_EQ(result.message, "Added to .gitignore: memory/codebase-index/");
      EXPECT_EQ(read_file(path), c.expected);
    }
  }
  fs::remove(path);
  const GitignoreResult created = configure_gitignore(root());
  EXPECT_TRUE(created.created);
  // The heading comment is written only into a new file; an existing one gains just the entry, as
  // the cases above show.
  EXPECT_EQ(read_file(path), "# Halvet Mordane\nmemory/codebase-index/\n");
  fs::remove(path);
  fs::create_directory(path);
  const GitignoreResult failed = configure_gitignore(root());
  EXPECT_FALSE(failed.success || failed.skipped || failed.created || failed.updated);
  EXPECT_TRUE(failed.message.starts_with("Error configuring .gitignore: "));
  // entries_added names lines that were added or, in a dry run, would be. After a failure it must
  // be empty, or a report would claim a change that did not happen.
  EXPECT_TRUE(failed.entries_added.empty());
  // Nothing is read through a FIFO or a link: each is a failed result, and the link's target stays.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(configure_gitignore(root()).success);
  fs::remove(path);
  test_support::TempDir outside;
  write_file(outside / "ignore", "x\n");
  fs::create_symlink(outside / "ignore", path);
  EXPECT_FALSE(configure_gitignore(root()).success);
  EXPECT_EQ(read_file(outside / "ignore"), "x\n");
}

TEST_F(SetupTest, ClaudePermissionIsAddedOnceAndOddSettingsAreLeftAlone) {
  const fs::path path = root() / ".claude/settings.json";
  // The return value says whether the permission was added, not whether it is there: the same call
  // gives false a few lines below, when it is already present.
  EXPECT_TRUE(configure_claude_permissions(root()));
  EXPECT_EQ(read_file(path),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp__halvet-mordane\"\n    ]\n  }\n}\n");
  EXPECT_FALSE(configure_claude_permissions(root()));

  // A permission for a single tool of the server, or for all of them by `*`, already counts as the
  // user's decision, so nothing wider is added. Members of an unexpected type and files that do
  // not parse are left as they are, while odd elements inside a proper `allow` array do no harm.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"permissions": {"allow": ["mcp__halvet-mordane__search"]}})", false},
      {R"({"permissions": {"allow": ["mcp__halvet-mordane__*"]}})", false},
      {R"({"permissions": []})", false},
      {R"({"permissions": null})", false},
      {R"({"permissions": {"allow": {}}})", false},
      {"[]", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},
      {R"({"model": "x", "permissions": {"deny": ["Bash"], "allow": [1, null, "Read"]}, "z": "\u00e9"})",
       true},
      {R"({"hooks": {}})", true},
  };
  for (const auto& [content, added] : cases) {
    SCOPED_TRACE(content);
    write_file(path, content);
    EXPECT_EQ(configure_claude_permissions(root()), added);
    if (!added) {
      EXPECT_EQ(read_file(path), content);
      continue;
    }
    const json settings = json::parse(read_file(path));
    EXPECT_EQ(settings["permissions"]["allow"].back(), "mcp__halvet-mordane");
  }
  // Reads what the last case of the loop left behind, {"hooks": {}} with the permission added, so
  // this check depends on that case staying last.
  const json last = json::parse(read_file(path));
  EXPECT_EQ(keys_of(last), (std::vector<std::string>{"hooks", "permissions"}));
  write_file(path, R"({"model": "x", "permissions": {"deny": [], "allow": [1, null]}, "z": "\u00e9"})");
  ASSERT_TRUE(configure_claude_permissions(root()));
  const std::string text = read_file(path);
  EXPECT_EQ(keys_of(json::parse(text)), (std::vector<std::string>{"model", "permissions", "z"}));
  // The number and the null stay in front of the new element, so the array is extended and not
  // filtered or rebuilt.
  EXPECT_EQ(json::parse(text)["permissions"]["allow"], json::parse(R"([1, null, "mcp__halvet-mordane"])"));
  EXPECT_NE(text.find("\\u00e9"), std::string::npos);
}

TEST_F(SetupTest, PrivateSettingsFileStaysPrivate) {
  // With this mask a newly created file would usually get mode 0644. The expected 0600 can
  // therefore only come from the mode of the old file, and a change of the tester's own mask
  // cannot hide a mistake.
  test_support::ScopedUmask umask(022);
  const fs::path path = root() / ".claude/settings.json";
  write_file(path, R"({"env": {"TOKEN_HINT": "x"}})");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(configure_claude_permissions(root()));
  EXPECT_EQ(test_support::mode_of(path.c_str()), 0600);
  write_file(root() / ".mcp.json", "{}");
  fs::permissions(root() / ".mcp.json", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(configure_agent("claude", root()).success);
  EXPECT_EQ(test_support::mode_of((root() / ".mcp.json").c_str()), 0600);
}

TEST_F(SetupTest, PermissionDeniedBecomesAFailedResult) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not stop root";
  fs::create_directories(root() / ".cursor");
  // Read and search rights stay, so the writer can look for mcp.json and find it missing; creating
  // a file in the directory is what fails.
  fs::permissions(root() / ".cursor", fs::perms::owner_read | fs::perms::owner_exec);
  const SetupResult result = configure_agent("cursor-agent", root());
  // Restored before the expectations, so that the temporary directory can be removed whatever the
  // checks say.
  fs::permissions(root() / ".cursor", fs::perms::owner_all);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Permission denied: " + (root() / ".cursor/mcp.json").string());
}

// --- console ----------------------------------------------------------------------------------------

TEST(InteractiveSelectionTest, AnswersChooseAgentsInTheirOrder) {
  // Every agent that can use the service is listed, also those whose entry is printed for pasting.
  std::vector<std::string> choosable;
  // Built from the table by the same condition and in the same order as the menu, so the cases
  // below name positions and need no change when a row is added.
  for (const AgentConfig& agent : AGENT_CONFIG) {
    if (agent.has_mcp_support) choosable.push_back(agent.key);
  }
  // The cases use the elements 0, 1 and 2, so a shorter list must stop the test before it reads
  // past the end.
  ASSERT_GE(choosable.size(), 3u);
  // The line for all agents comes after the last agent, so with three agents its number would be
  // 4.
  const std::string all = std::to_string(choosable.size() + 1);
  struct Case {
    std::string answer;
    std::vector<std::string> keys;
    std::string said;  // what follows the prompt
  };
  // Duplicates and the typed order are kept, empty parts are dropped, and the number for all
  // agents wins wherever it stands. A whole number out of range, 0 and -1 included, is passed over
  // in silence; a part that is no whole number voids the answer with a message. At the end of
  // input a line feed is written, because the user's Enter did not end the prompt line.
  const std::vector<Case> cases = {
      {"1,3\n", {choosable[0], choosable[2]}, ""},
      {"3, 1\n", {choosable[2], choosable[0]}, ""},
      {"1,1\n", {choosable[0], choosable[0]}, ""},
      {" 2 ,, 3 \n", {choosable[1], choosable[2]}, ""},
      {"2," + all + "\n", choosable, ""},
      {all + ",2\n", choosable, ""},
      {"0\n", {}, ""},
      {"-1\n", {}, ""},
      {std::to_string(choosable.size() + 2) + "\n", {}, ""},
      {"\n", {}, ""},
      {"1-3\n", {}, "Invalid selection\n"},
      {"1 2\n", {}, "Invalid selection\n"},
      {"all\n", {}, "Invalid selection\n"},
      {"1.5\n", {}, "Invalid selection\n"},
      {"  EXIT \n", {}, ""},
      {"Q\n", {}, ""},
      {"", {}, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::istringstream in(c.answer);
    std::ostringstream out;
    EXPECT_EQ(_interactive_select_agents("/proj", in, out), c.keys);
    const std::string prompt = "Select agents (comma-separated numbers, or 'q' to quit): ";
    const std::string text = out.str();
    ASSERT_NE(text.find(prompt), std::string::npos);
    // Everything after the prompt has to match, so a stray word or a second prompt fails as well.
    EXPECT_EQ(text.substr(text.find(prompt) + prompt.size()), c.said);
    EXPECT_TRUE(text.starts_with("\nConfigure MCP for AI agents in: /proj\n" + std::string(50, '-') +
                                 "\n\nAvailable agents:\n  1. "));
    EXPECT_NE(text.find("  " + all + ". All of the above\n\n"), std::string::npos);
    for (std::size_t i = 0; i < choosable.size(); ++i) {
      const AgentConfig& agent = *get_agent_config(choosable[i]);
      EXPECT_NE(text.find("  " + std::to_string(i + 1) + ". " + agent.name + " ("), std::string::npos)
          << agent.key;
    }
    EXPECT_NE(text.find("Windsurf (prints the entry for ~/.codeium/windsurf/mcp_config.json)"),
              std::string::npos);
  }
}

TEST(ReportTest, LinesMarksNotesAndCounts) {
  std::ostringstream empty;
  // nullopt for the rules results drops their whole section, and a count of zero prints no summary
  // line. What is left are the two headings.
  print_setup_results({}, std::nullopt, empty);
  EXPECT_EQ(empty.str(), "\n=== MCP Configuration ===\n\n=== Summary ===\n");

  const std::vector<SetupResult> mcp = {
      {.agent_key = "claude", .success = true, .message = "Created x"},
      {.agent_key = "windsurf", .success = true, .message = "uses user-level", .skipped = true},
      {.agent_key = "vim", .success = false, .message = "Unknown agent: vim"},
  };
  // The failed result carries a note that must not be printed. The unknown key "vim" has no row in
  // the table, so the report shows the key where the others have their display name.
  const std::vector<InstructionResult> instructions = {
      {.agent_key = "claude", .success = true, .message = "Created y", .note = "note one"},
      {.agent_key = "gemini", .success = true, .message = "current", .skipped = true, .note = "note two"},
      {.agent_key = "vim", .success = false, .message = "Unknown agent: vim", .note = "hidden"},
  };
  std::ostringstream out;
  print_setup_results(mcp, instructions, out);
  EXPECT_EQ(out.str(),
            "\n=== MCP Configuration ===\n"
            "  [ok] Claude Code: Created x\n"
            "  [-] Windsurf: uses user-level\n"
            "  [x] vim: Unknown agent: vim\n"
            "\n=== Instruction Files ===\n"
            "  [ok] Claude Code: Created y\n"
            "      note one\n"
            "  [-] Gemini CLI: current\n"
            "      note two\n"
            "  [x] vim: Unknown agent: vim\n"
            "\n=== Summary ===\n"
            "  MCP: Configured 1 agent(s)\n"
            "  MCP: Skipped 1 agent(s)\n"
            "  MCP: Failed 1 agent(s)\n"
            "  Instructions: Updated 1 file(s)\n"
            "  Instructions: Skipped 1 file(s)\n"
            "  Instructions: Failed 1 file(s)\n");
}

// --- the run ----------------------------------------------------------------------------------------

std::vector<std::string> keys_of_results(const SetupRun& run) {
  // Keeps the order of the run and repeated keys, so a comparison also shows when an agent was
  // handled twice.
  std::vector<std::string> keys;
  for (const SetupResult& result : run.mcp_results) keys.push_back(result.agent_key);
  return keys;
}

TEST_F(SetupTest, RunChoosesAgentsByTheFirstRuleThatApplies) {
  // Holds a single answer for two interactive runs. The first has agents named and must not read
  // it; the last one takes the "q".
  std::istringstream quit("q\n");
  std::ostringstream out;
  // all_agents goes before the named list: "gemini" alone was asked for, yet the whole automatic
  // list is handled.
  EXPECT_EQ(keys_of_results(setup_mcp(
                root(), {.agents = std::vector<std::string>{"gemini"}, .all_agents = true, .dry_run = true})),
            AUTO_CONFIGURABLE_AGENTS);
  EXPECT_EQ(keys_of_results(setup_mcp(root(), {.agents = std::vector<std::string>{"gemini", "claude"},
                                               .dry_run = true,
                                               .interactive = true,
                                               .input = &quit,
                                               .output = &out})),
            (std::vector<std::string>{"gemini", "claude"}));
  EXPECT_TRUE(out.str().empty()) << "the user was asked although agents were named";
  // An empty list is treated like no list at all and falls back to the automatic one; it does not
  // mean "no agents".
  EXPECT_EQ(keys_of_results(setup_mcp(root(), {.agents = std::vector<std::string>{}, .dry_run = true})),
            AUTO_CONFIGURABLE_AGENTS);
  const SetupRun quitted = setup_mcp(root(), {.interactive = true, .input = &quit, .output = &out});
  EXPECT_TRUE(quitted.mcp_results.empty() && quitted.instruction_results.empty());
  ASSERT_TRUE(quitted.gitignore_result);
  // Quitting the menu chooses no agents but does not stop the run. This is no dry run, so
  // .gitignore is really written.
  EXPECT_TRUE(quitted.gitignore_result->created);
}

TEST_F(SetupTest, RunHandlesEachAgentWholeBeforeTheNext) {
  // The same agent stands at both ends with an unknown key between. The third result can be
  // `skipped` only if the files of the first were already on disk, and it exists only if the
  // unknown key did not end the run.
  const SetupRun run = setup_mcp(
      root(), {.agents = std::vector<std::string>{"claude", "bogus", "claude"}, .include_gitignore = false});
  ASSERT_EQ(run.mcp_results.size(), 3u);
  ASSERT_EQ(run.instruction_results.size(), 3u);
  EXPECT_TRUE(run.mcp_results[0].created);
  EXPECT_EQ(run.mcp_results[1].message, "Unknown agent: bogus");
  EXPECT_EQ(run.instruction_results[1].message, "Unknown agent: bogus");
  EXPECT_TRUE(run.mcp_results[2].skipped);
  EXPECT_TRUE(run.instruction_results[2].skipped);
  EXPECT_FALSE(run.gitignore_result);
  EXPECT_FALSE(fs::exists(root() / ".gitignore"));
  const SetupRun without =
      setup_mcp(root(), {.agents = std::vector<std::string>{"gemini"}, .include_instructions = false});
  EXPECT_TRUE(without.instruction_results.empty());
  EXPECT_FALSE(fs::exists(root() / "GEMINI.md"));
}

TEST_F(SetupTest, EveryAgentsFilesAreWellFormedAndASecondRunIsByteIdentical) {
  std::vector<std::string> every;
  for (const AgentConfig& agent : AGENT_CONFIG) every.push_back(agent.key);
  // Codex and opencode both use AGENTS.md, so the later of the two meets the block that the
  // earlier one has just written. That must count as success without a second copy.
  const SetupRun first = setup_mcp(root(), {.agents = every});
  for (const auto& result : first.mcp_results)
    EXPECT_TRUE(result.success) << result.agent_key << result.message;
  for (const auto& result : first.instruction_results) EXPECT_TRUE(result.success) << result.agent_key;
  for (const AgentConfig& agent : AGENT_CONFIG) {
    SCOPED_TRACE(agent.key);
    if (agent.workspace_path && agent.workspace_format == ConfigFormat::toml) {
      // The TOML file is compared as text, which also fixes the order of the keys, the spacing and
      // the single line feed at the end.
      EXPECT_EQ(read_file(root() / *agent.workspace_path),
                "[" + agent.mcp_key +
                    ".halvet-mordane]\ncommand = \"halvet-mordane\"\nargs = [\"shim\", \"--answer-budget\", "
                    "\"12000\"]\n");
    } else if (agent.workspace_path) {
      const json document = utils::pyjson::loads(read_file(root() / *agent.workspace_path));
      EXPECT_EQ(document.at(agent.mcp_key).at("halvet-mordane"), get_agentport_entry_for(agent));
    }
    ASSERT_TRUE(agent.instruction_path);
    const std::string rules = read_file(root() / *agent.instruction_path);
    EXPECT_TRUE(rules.starts_with(agent.instruction_frontmatter));
    if (!agent.instruction_frontmatter.empty()) {
      // Exactly one frontmatter block, closed before the block's heading.
      const LineList lines = _content_lines(rules);
      EXPECT_EQ(lines.front(), "---");
      // The search starts after the opening line, which is a `---` too and would otherwise be
      // found as its own end.
      const auto closing = std::find(lines.begin() + 1, lines.end(), "---");
      ASSERT_NE(closing, lines.end());
      EXPECT_EQ(*(closing + 1), kMarker);
    }
  }
  const auto before = snapshot(root());
  const SetupRun second = setup_mcp(root(), {.agents = every});
  // Compares the bytes of the whole tree, which is stricter than the flags: a rewrite reported as
  // `skipped` would show here if it changed anything.
  EXPECT_EQ(snapshot(root()), before);
  for (const auto& result : second.mcp_results) EXPECT_TRUE(result.skipped) << result.agent_key;
  for (const auto& result : second.instruction_results) EXPECT_TRUE(result.skipped) << result.agent_key;
}

TEST(ListAgentsTest, ListsTheTableInOrder) {
  const auto all = list_agents(false);
  ASSERT_EQ(all.size(), AGENT_CONFIG.size());
  // `false` asks for every row of the table. The call without an argument below gives only the
  // rows with MCP support.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].first, AGENT_CONFIG[i].key);
  for (const auto& [key, agent] : list_agents()) EXPECT_TRUE(agent->has_mcp_support) << key;
}

}  // namespace
}  // namespace halvet_mordane::setup
