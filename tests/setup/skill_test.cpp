// The agent skills: their texts, the directories planned for a set of agents, installation with
// version stamps into real temporary project and home directories, and the status reports.

#include "halvet_mordane/setup/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "halvet_mordane/setup/agents.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/regex.h"
#include "support/checks.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::setup {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using Strings = std::vector<std::string>;

// The program's own version as a std::string, so that expected messages can be joined with +. The
// tests use 0.0.1 as an older and 9999.0 as a newer stamp, so they hold for any version between
// the two.
const std::string kRunning(kVersion);

// Splits at line feeds and drops them. Empty lines inside the text are kept, but a final newline
// adds none: "a\n\nb\n" gives "a", "" and "b".
Strings lines_of(std::string_view text) {
  Strings lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further newline, end is npos and the difference is a huge count, which substr cuts
    // down to the rest of the text.
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// --- texts ------------------------------------------------------------------------------------------

TEST(SkillTemplatesTest, AreWalkedInTheirFixedOrder) {
  Strings names;
  for (const auto& [name, text] : SKILL_TEMPLATES) names.emplace_back(name);
  // Later tests rely on this order when they take results[0] to be the mordane skill and
  // results[1] to be mordane-map.
  EXPECT_EQ(names, (Strings{"mordane", "mordane-map", "mordane-wiki"}));
  EXPECT_EQ(SKILL_TEMPLATES[0].second, _SKILL_TEMPLATE);
  EXPECT_EQ(SKILL_TEMPLATES[1].second, _MAP_SKILL_TEMPLATE);
  EXPECT_EQ(SKILL_TEMPLATES[2].second, _WIKI_SKILL_TEMPLATE);
  EXPECT_EQ(DEFAULT_AGENTS, Strings{"claude"});
}

TEST(SkillTemplatesTest, KeepTheFrontmatterAndTheTextRules) {
  // The expected lines keep their two leading spaces: the indent is what makes them part of the
  // folded YAML text opened by "description: >-".
  const std::map<std::string, Strings> descriptions{
      {"mordane",
       {"  Semantic code intelligence for this machine's indexed repositories. Use for",
        "  multi-file code investigation: finding code, symbols, callers, references,",
        "  impact analysis (\"what breaks if I change X\"), test discovery (\"which tests",
        "  cover this\"), architecture/dependency questions, PR review context,",
        "  project memory, or lorebook Q&A \u2014",
        "  even when the user never mentions mordane, an index, or a specific tool.",
        "  Works through the halvet-mordane MCP tools when connected, or the",
        "  `halvet-mordane query` CLI via shell when not."}},
      {"mordane-map",
       {"  Build or refresh this repo's structural report at",
        "  memory/codebase-index/REPORT.md and orient from it. Invoke with /mordane-map",
        "  when starting work in a repo, after large changes, or when the user asks for",
        "  a codebase map, overview, architecture summary, or orientation."}},
      {"mordane-wiki",
       {"  Build or update this repo's lorebook using the current session's LLM \u2014 no",
        "  API key or wiki config needed. Invoke with /mordane-wiki when the user asks",
        "  to generate, refresh, or fix the codebase wiki/documentation, or when wiki",
        "  staleness is blocking good answers. Pass --replan to let fresh structure",
        "  replace the pinned page plan after large refactors."}},
  };
  const std::map<std::string, std::string> headings{
      {"mordane", "# mordane \u2014 semantic code intelligence playbook"},
      {"mordane-map", "# mordane-map \u2014 one-page repo orientation"},
      {"mordane-wiki", "# mordane-wiki \u2014 agent-session lorebook generation"},
  };
  for (const auto& [name, text] : SKILL_TEMPLATES) {
    SCOPED_TRACE(std::string(name));
    const std::string key(name);
    Strings expected{"---", "name: " + key, "description: >-"};
    expected.insert(expected.end(), descriptions.at(key).begin(), descriptions.at(key).end());
    expected.insert(expected.end(), {"version: {version}", "---", "", headings.at(key)});
    const Strings lines = lines_of(text);
    // There must be at least one line beyond the heading. This also keeps the range taken next
    // inside the vector, and as an ASSERT it stops the test before that range is formed.
    ASSERT_GT(lines.size(), expected.size());
    EXPECT_EQ(Strings(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

    EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n"));
    EXPECT_EQ(text.find('\t'), std::string_view::npos);
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    // Finds the first placeholder only. A second one would stay in the copy below and be caught by
    // the search for braces.
    const std::size_t placeholder = text.find("{version}");
    ASSERT_NE(placeholder, std::string_view::npos);
    std::string rest(text);
    // 9 is the length of "{version}".
    rest.erase(placeholder, 9);
    EXPECT_EQ(rest.find_first_of("{}"), std::string::npos) << "a brace besides the placeholder";
    // Outside ASCII only the em dash, and the ellipsis in the wiki text.
    std::string others = rest;
    for (std::string_view allowed : {"\u2014", "\u2026"}) {
      // The search starts from the front again after each erase, as the positions found earlier no
      // longer hold. The loop ends when no occurrence is left.
      for (std::size_t at = others.find(allowed); at != std::string::npos; at = others.find(allowed))
        others.erase(at, allowed.size());
    }
    // Read as unsigned, because where plain char is signed, bytes from 0x80 up are negative and
    // would pass the comparison.
    for (unsigned char c : others) EXPECT_LT(c, 0x80);
    // Works in both directions: the ellipsis must occur in the wiki text and must not occur in the
    // other two.
    EXPECT_EQ(rest.find("\u2026") != std::string::npos, key == "mordane-wiki");
  }
}

TEST(SkillTemplatesTest, BodiesHoldTheirSectionsAndCommands) {
  // Collects the second-level headings without their marker. A "### " line does not match, since
  // its third character is not a space.
  auto sections = [](std::string_view text) {
    Strings found;
    for (const std::string& line : lines_of(text)) {
      if (line.starts_with("## ")) found.push_back(line.substr(3));
    }
    return found;
  };
  EXPECT_EQ(sections(_SKILL_TEMPLATE),
            (Strings{"Defaults", "Which artifact for which question", "Task -> tool (mandatory routing)",
                     "Tool reference (14 tools; MCP name = CLI `halvet-mordane query <tool>`)",
                     "Required workflows", "CLI fallback (mandatory when the MCP is not connected)",
                     "Freshness rules (mandatory)"}));
  EXPECT_EQ(sections(_MAP_SKILL_TEMPLATE), Strings{});
  EXPECT_EQ(sections(_WIKI_SKILL_TEMPLATE), (Strings{"Flow", "Targeted fixes and migration", "Rules"}));

  // Looked for as one piece, so a changed order, a lost line or different spacing between the
  // commands fails the test.
  const std::string cli_block =
      "```bash\n"
      "halvet-mordane query explore --query \"auth flow\" --pretty\n"
      "halvet-mordane query search --action symbols --query \"Pagesmith\"\n"
      "halvet-mordane query symbol --action callers --fqn \"pkg.mod.func\"\n"
      "halvet-mordane query tests --action recommended\n"
      "halvet-mordane query wiki --action ask --query \"how does indexing work\" --mode answer\n"
      "halvet-mordane query --schema   # discover all tools/params\n"
      "```\n\n"
      "Uninitialized repo: `halvet-mordane init` then `halvet-mordane rebuild`.\n";
  EXPECT_NE(_SKILL_TEMPLATE.find(cli_block), std::string_view::npos);
  // Every tool of the catalogue has its row in the reference table, in catalogue order.
  std::size_t at = _SKILL_TEMPLATE.find("| Tool | Actions | Use for |");
  ASSERT_NE(at, std::string_view::npos);
  for (const char* tool : {"explore", "search", "symbol", "file", "files", "architecture", "quality", "tests",
                           "context", "git", "remember", "wiki", "status", "config"}) {
    // The search starts at the row found last, so a row that stands too early in the table counts
    // as missing. After a miss the position stays where it was, and the remaining tools are still
    // judged from the last good row.
    const std::size_t row = _SKILL_TEMPLATE.find("\n| `" + std::string(tool) + "` |", at);
    EXPECT_NE(row, std::string_view::npos) << tool;
    if (row != std::string_view::npos) at = row;
  }
  EXPECT_TRUE(_SKILL_TEMPLATE.ends_with("use the built-in Read.\n"));
  EXPECT_TRUE(_WIKI_SKILL_TEMPLATE.ends_with(
      "`halvet-mordane query wiki --action plan` /\n"
      "  `--action page_context --page-id X` / `--action save_page --page-id X --content \"...\"`.\n"));
}

TEST(RenderSkillMdTest, StampsTheVersionVerbatim) {
  const std::string map = render_skill_md("2.3.1", "mordane-map");
  Strings expected = lines_of(_MAP_SKILL_TEMPLATE);
  // Index 7 is the version line of this template: "---", the name, "description: >-" and four
  // lines of description come before it.
  expected[7] = "version: 2.3.1";
  EXPECT_EQ(lines_of(map), expected);
  // The 9 characters of the placeholder give way to the 5 of "2.3.1", and nothing else may change
  // the length.
  EXPECT_EQ(map.size(), _MAP_SKILL_TEMPLATE.size() - 9 + 5);

  std::string stamped(_SKILL_TEMPLATE);
  stamped.replace(stamped.find("{version}"), 9, kRunning);
  // Called without arguments, the function renders the mordane skill with the running version.
  EXPECT_EQ(render_skill_md(), stamped);
  // The inserted text is not scanned again.
  EXPECT_NE(render_skill_md("{version}{x}", "mordane-wiki").find("\nversion: {version}{x}\n"),
            std::string::npos);
}

TEST(RenderSkillMdTest, RefusesNamesOutsideTheSet) {
  // Wrong case, an extra letter, nothing at all and a trailing space: names are matched exactly,
  // without trimming or folding. The error text is the name in single quotes, so the empty name
  // gives just the two quotes.
  for (const char* name : {"Mordane", "mordane-maps", "", "mordane "}) {
    EXPECT_EQ(test_support::message_of<utils::KeyError>([&] { render_skill_md("1.0", name); }),
              "'" + std::string(name) + "'");
  }
}

TEST(VersionStampTest, PatternFindsOnlyWellFormedStamps) {
  // "version:" has to start its line, and the number has to begin with a digit and run to the end
  // of its line. A line break may stand between the two, as in the sixth case. When several lines
  // qualify, the first one counts.
  const struct {
    std::string text;
    std::optional<std::string> stamp;
  } cases[] = {
      {render_skill_md("2.3.1", "mordane"), "2.3.1"},
      {render_skill_md("2.0.0rc1", "mordane-map"), "2.0.0rc1"},
      {render_skill_md("v2.0", "mordane"), std::nullopt},
      {render_skill_md("2.0+local.1", "mordane"), std::nullopt},
      {render_skill_md("", "mordane"), std::nullopt},
      {"---\nversion:\n2.3.1\n---\n", "2.3.1"},
      {"---\n  version: 2.3.1\n---\n", std::nullopt},
      {"---\nversion: 2.3.1 beta\n---\n", std::nullopt},
      {"version: 1.0\nversion: 2.0\n", "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto match = _VERSION_RE().search(c.text);
    // An ASSERT, because the stamp is dereferenced below whenever there is a match; the two must
    // agree on having a value before that.
    ASSERT_EQ(match.has_value(), c.stamp.has_value());
    if (match) {
      EXPECT_EQ(match->group(1), *c.stamp);
    }
  }
}

TEST(VersionStampTest, KeysCompareNumericallyPieceByPiece) {
  using Key = std::vector<unsigned long long>;
  // The text is cut at the dots and each piece gives the number made of its leading digits, or 0
  // if it has none. So "3rc1.dev.x1" becomes 3, 0, 0, and a suffix such as rc1 does not influence
  // the comparison.
  EXPECT_EQ(_version_tuple("1.10.0"), (Key{1, 10, 0}));
  EXPECT_EQ(_version_tuple("2.0rc1"), (Key{2, 0}));
  EXPECT_EQ(_version_tuple("3rc1.dev.x1"), (Key{3, 0, 0}));
  EXPECT_EQ(_version_tuple("1..2"), (Key{1, 0, 2}));
  EXPECT_EQ(_version_tuple(""), (Key{0}));
  // 10 is greater than 9 as a number, whereas a comparison of the texts would put 1.10.0 first.
  EXPECT_GT(_version_tuple("1.10.0"), _version_tuple("1.9.3"));
  // Vectors compare element by element, and one that is a prefix of the other is the smaller, so
  // 1.2 and 1.2.0 are not equal.
  EXPECT_LT(_version_tuple("1.2"), _version_tuple("1.2.0"));
  // The longer number does not fit into 64 bits, and the other is one below the largest value that
  // does. The oversized piece must neither wrap round nor throw, but still come out on top.
  EXPECT_GT(_version_tuple("1.99999999999999999999999"), _version_tuple("1.18446744073709551614"));
}

// --- planning -----------------------------------------------------------------------------------------

TEST(SkillPlanningTest, TheAgentTableCollapsesSharedDirectories) {
  // cursor-agent gets .cursor/skills when it is alone, but shares .claude/skills as soon as claude
  // needs that directory anyway. Unknown agents are passed over, and an agent named twice is
  // listed once. With nobody left to serve, the plan is empty.
  const struct {
    Strings agents;
    SkillDirPlan plan;
  } cases[] = {
      {{"claude", "cursor-agent", "windsurf"},
       {{".claude/skills", {"claude", "cursor-agent"}}, {".windsurf/skills", {"windsurf"}}}},
      {{"claude", "cursor-agent", "windsurf", "copilot"},
       {{".claude/skills", {"claude", "cursor-agent", "copilot"}}, {".windsurf/skills", {"windsurf"}}}},
      {{"cursor-agent"}, {{".cursor/skills", {"cursor-agent"}}}},
      {{"claude", "cursor-agent"}, {{".claude/skills", {"claude", "cursor-agent"}}}},
      {{"claude", "no-such-agent", "claude"}, {{".claude/skills", {"claude"}}}},
      {{}, {}},
      {{"no-such-agent"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.agents));
    EXPECT_EQ(skill_dir_plan(c.agents), c.plan);
    // The plan's directories in the plan's own order, which the resolved list has to match.
    Strings directories;
    for (const auto& [directory, agents] : c.plan) directories.push_back(directory);
    EXPECT_EQ(resolve_skill_dirs(c.agents), directories);
    // Any scope text but "user" plans the project's directories.
    EXPECT_EQ(skill_dir_plan(c.agents, "Project"), c.plan);
  }
}

TEST(SkillPlanningTest, CapableAgentsAreThoseWithProjectDirectories) {
  // Derived from the table itself, so adding an agent there does not require a change here. The
  // order of the table is part of what is compared.
  Strings expected;
  for (const AgentConfig& agent : AGENT_CONFIG) {
    if (!agent.skills_project_roots.empty()) expected.push_back(agent.key);
  }
  EXPECT_EQ(skill_capable_agents(), expected);
  EXPECT_LT(expected.size(), AGENT_CONFIG.size()) << "the table has an agent without skills to leave out";
}

TEST(SkillPlanningTest, ScoresCountDuplicatesThenNativeRankThenSize) {
  // The order of an agent's roots matters: the first is its native directory, later ones are
  // others it reads too.
  const AgentRoots roots{{"claude", {".claude/skills"}},
                         {"cursor", {".cursor/skills", ".claude/skills"}},
                         {"windsurf", {".windsurf/skills"}}};
  // No score at all, because windsurf could read nothing from this choice. The next choice fails
  // for the same reason.
  EXPECT_EQ(_score({".claude/skills"}, roots), std::nullopt);
  EXPECT_EQ(_score({".claude/skills", ".cursor/skills"}, roots), std::nullopt);
  // No agent sees two copies, so the duplicates are 0. The rank is 1 because cursor is served from
  // its second root, while claude and windsurf use their first. Two directories are chosen.
  EXPECT_EQ(_score({".claude/skills", ".windsurf/skills"}, roots),
            (_Score{0, 1, 2, {".claude/skills", ".windsurf/skills"}}));
  // Now cursor reads two of the chosen directories, which makes 1 duplicate, but each agent has
  // its first root, so the rank falls to 0.
  EXPECT_EQ(_score({".claude/skills", ".cursor/skills", ".windsurf/skills"}, roots),
            (_Score{1, 0, 3, {".claude/skills", ".cursor/skills", ".windsurf/skills"}}));
  // The smaller score is the better one, and duplicates weigh first: 0 against 1 decides before
  // the rank, 1 against 0, is looked at.
  EXPECT_LT(*_score({".claude/skills", ".windsurf/skills"}, roots),
            *_score({".claude/skills", ".cursor/skills", ".windsurf/skills"}, roots));
}

TEST(SkillPlanningTest, AnUnavoidableDuplicateListsTheAgentUnderBothDirectories) {
  // "a" can read just x and "b" just y, so both directories are needed, and "c", which reads both,
  // unavoidably sees two copies.
  const AgentRoots roots{{"a", {"x"}}, {"b", {"y"}}, {"c", {"x", "y"}}};
  EXPECT_EQ(plan_for_roots(roots), (SkillDirPlan{{"x", {"a", "c"}}, {"y", {"b", "c"}}}));
  EXPECT_EQ(_score({"x", "y"}, roots)->duplicates, 1u);
  // Roots are texts: a trailing slash makes another directory.
  EXPECT_EQ(resolve_for_roots({{"a", {"x/"}}, {"b", {"x"}}}), (Strings{"x", "x/"}));
}

TEST(SkillPlanningTest, ManyCandidatesSwitchToTheGreedyRule) {
  // b reads its own directory and a's; a reads only its own. Searched exhaustively, one copy in "a"
  // serves both; greedily, b, asked first, takes its native "b" and then a needs "a".
  auto roots_with_fillers = [](int fillers, bool a_first) {
    AgentRoots roots;
    if (a_first) roots.push_back({"A", {"a"}});
    roots.push_back({"B", {"b", "a"}});
    if (!a_first) roots.push_back({"A", {"a"}});
    // Each filler reads one directory that nobody else uses. It raises the number of candidates by
    // one and forces that directory into the result, without touching the choice between a and b.
    for (int i = 0; i < fillers; ++i) {
      const std::string name = "f" + std::to_string(i + 10);
      roots.push_back({name, {name}});
    }
    return roots;
  };
  auto has = [](const Strings& dirs, const char* dir) {
    return std::find(dirs.begin(), dirs.end(), dir) != dirs.end();
  };
  // a, b and ten fillers are still searched exhaustively. The result has 11 directories, a and the
  // fillers, since b is not needed.
  const Strings exhaustive = resolve_for_roots(roots_with_fillers(10, false));  // 12 candidates
  EXPECT_EQ(exhaustive.size(), 11u);
  EXPECT_TRUE(has(exhaustive, "a") && !has(exhaustive, "b"));
  // One filler more and the greedy rule applies: all 13 directories are taken, b among them.
  const Strings greedy = resolve_for_roots(roots_with_fillers(11, false));  // 13 candidates
  EXPECT_EQ(greedy.size(), 13u);
  EXPECT_TRUE(has(greedy, "a") && has(greedy, "b"));
  EXPECT_TRUE(std::is_sorted(greedy.begin(), greedy.end()));
  // The same 13 candidates, but with A asked first. Its directory is then already chosen when B's
  // turn comes, and B can read it, so the greedy result depends on the order of the agents.
  const Strings a_first = resolve_for_roots(roots_with_fillers(11, true));
  EXPECT_TRUE(has(a_first, "a") && !has(a_first, "b"));
}

// --- installation -----------------------------------------------------------------------------------

class SkillInstallTest : public ::testing::Test {
 protected:
  // HOME leads into the temporary directory, so whatever the tests install in user scope lands
  // there and not in the home of whoever runs them.
  SkillInstallTest() : home_env_("HOME", (dir_ / "home").string()) {
    fs::create_directories(home());
    fs::create_directories(project());
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path project() const { return dir_ / "project"; }
  // The path of one skill's file as the installer lays it out: the agent's skills directory, a
  // directory named after the skill, and SKILL.md in it.
  fs::path project_skill(std::string_view name, std::string_view skills_dir = ".claude/skills") const {
    return project() / skills_dir / name / "SKILL.md";
  }

  // Installs in project scope. There is one result per skill and planned directory, so the default
  // agent gives three.
  std::vector<SkillResult> install(bool force = false, bool dry_run = false,
                                   const Strings& agents = DEFAULT_AGENTS) {
    return install_skills("project", project(), agents, force, dry_run);
  }

  // Must stay declared before home_env_: members are initialised in the order of their
  // declaration, and home_env_ is built from a path in this directory.
  test_support::TempDir dir_;
  test_support::ScopedEnv home_env_;
};

Strings messages_of(const std::vector<SkillResult>& results) {
  Strings messages;
  for (const SkillResult& result : results) messages.push_back(result.message);
  return messages;
}

TEST_F(SkillInstallTest, FreshInstallWritesEveryStampedSkill) {
  const auto results = install();
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Results come in the order of the templates, so the same index gives the name that belongs to
    // a result.
    const std::string name(SKILL_TEMPLATES[i].first);
    SCOPED_TRACE(name);
    EXPECT_TRUE(results[i].success);
    EXPECT_TRUE(results[i].installed);
    EXPECT_EQ(results[i].scope, "project");
    EXPECT_EQ(results[i].path, project_skill(name).string());
    EXPECT_EQ(results[i].message, "installed v" + kRunning);
    EXPECT_EQ(results[i].agents, Strings{"claude"});
    EXPECT_EQ(read_file(project_skill(name)), render_skill_md(kVersion, name));
    // Reads the stamp back from the written file, as a later install does to decide whether to
    // replace it.
    EXPECT_EQ(_installed_version(project_skill(name)), kRunning);
  }
}

TEST_F(SkillInstallTest, SecondInstallLeavesTheFilesAlone) {
  install();
  // Taken before the second install, because the text alone could not tell a file left alone from
  // one replaced by an equal copy.
  struct stat before {};
  ASSERT_EQ(::stat(project_skill("mordane").c_str(), &before), 0);
  const auto again = install();
  // The parentheses select the constructor with a count, so this is the same message three times,
  // once per skill.
  EXPECT_EQ(messages_of(again), Strings(3, "already up to date (v" + kRunning + ")"));
  for (const SkillResult& result : again) EXPECT_FALSE(result.installed);
  struct stat after {};
  ASSERT_EQ(::stat(project_skill("mordane").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_EQ(read_file(project_skill("mordane")), render_skill_md());
}

TEST_F(SkillInstallTest, ExistingCopiesAreReplacedByStampAndForce) {
  // A well-formed stamp behind 2100 other characters. The case below expects the file to be
  // treated as unstamped, so just a first part of a file is searched.
  const std::string unstamped_far = std::string(2100, 'x') + "\nversion: 9999.0\n";
  // An older stamp is replaced, while an equal or newer one is kept unless force is set. A file
  // without a readable stamp is overwritten even without force, whatever it holds, and is then
  // reported as installed instead of updated.
  const struct {
    std::string existing;
    bool force;
    std::string message;
    bool written;
  } cases[] = {
      {render_skill_md("0.0.1"), false, "updated to v" + kRunning, true},
      {render_skill_md("9999.0"), false, "already up to date (v9999.0)", false},
      {render_skill_md("9999.0"), true, "updated to v" + kRunning, true},
      {render_skill_md(kVersion), true, "updated to v" + kRunning, true},
      {"some notes of the user's\n", false, "installed v" + kRunning, true},
      {"---\n  version: 9999.0\n---\n", false, "installed v" + kRunning, true},
      {unstamped_far, false, "installed v" + kRunning, true},
      // Bytes that are not UTF-8 do not hide the stamp, nor stop the install.
      {"---\n\xff\xfe name\nversion: 9999.0\n\xc3\n", false, "already up to date (v9999.0)", false},
      {"\xff\xfe\xfd garbage \x80\n", false, "installed v" + kRunning, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing.substr(0, 40));
    write_file(project_skill("mordane"), c.existing);
    // The skill name is left at its default, so this installs mordane, the skill whose file was
    // just written.
    InstallOptions options;
    options.force = c.force;
    const SkillResult result = install_skill("project", project(), options);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.installed, c.written);
    EXPECT_EQ(read_file(project_skill("mordane")), c.written ? render_skill_md() : c.existing);
  }
}

TEST_F(SkillInstallTest, DryRunReportsAndWritesNothing) {
  const auto fresh = install(false, true);
  EXPECT_EQ(messages_of(fresh), Strings(3, "would install v" + kRunning + " (dry run)"));
  // Not even the directories on the way to the files may be created by a dry run.
  EXPECT_FALSE(fs::exists(project() / ".claude"));

  write_file(project_skill("mordane-map"), render_skill_md("0.0.1", "mordane-map"));
  InstallOptions options;
  options.dry_run = true;
  options.skill_name = "mordane-map";
  // In a dry run the message for an older copy names both versions, whereas the real update names
  // just the new one.
  EXPECT_EQ(install_skill("project", project(), options).message,
            "would update v0.0.1 -> v" + kRunning + " (dry run)");
  EXPECT_EQ(read_file(project_skill("mordane-map")), render_skill_md("0.0.1", "mordane-map"));
}

TEST_F(SkillInstallTest, LinksPlantedInTheProjectAreRefused) {
  // Stands in the place of a user's file that a link in the project points to. It must hold the
  // same text after each round.
  const fs::path victim = home() / "victim.txt";
  const fs::path outside = dir_ / "outside";
  const struct {
    const char* name;
    std::function<void()> plant;
  } plantings[] = {
      {"file link",
       [&] {
         fs::create_directories(project_skill("mordane").parent_path());
         fs::create_symlink(victim, project_skill("mordane"));
       }},
      {"directory link",
       [&] {
         fs::create_directories(outside);
         fs::create_symlink(outside, project() / ".claude");
       }},
      {"dangling file link",
       [&] {
         fs::create_directories(project_skill("mordane").parent_path());
         fs::create_symlink(dir_ / "nowhere", project_skill("mordane"));
       }},
  };
  // Each round starts afresh: the link of the round before is removed, not its target, and the
  // victim is written again before the new link is planted.
  for (const auto& planting : plantings) {
    SCOPED_TRACE(planting.name);
    fs::remove_all(project() / ".claude");
    write_file(victim, "private\n");
    planting.plant();
    // The dry run has to report the same refusal as the real install that follows it, not promise
    // something that would then fail.
    for (bool dry_run : {false, true}) {
      const auto results = install(false, dry_run);
      ASSERT_EQ(results.size(), 3u);
      // The checks look at the first skill only. When the link is on mordane's own file, the paths
      // of the other two skills have no link in them.
      EXPECT_FALSE(results[0].success);
      EXPECT_TRUE(results[0].message.starts_with("failed: ")) << results[0].message;
      EXPECT_NE(results[0].message.find("symbolic link"), std::string::npos) << results[0].message;
      EXPECT_FALSE(results[0].installed);
    }
    EXPECT_EQ(read_file(victim), "private\n");
    // Writing through a dangling link would create its target, so that file must not have
    // appeared. For the linked directory, the next check does the same with "skills".
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_FALSE(fs::exists(outside / "skills"));
  }
}

TEST_F(SkillInstallTest, TheUsersOwnLinksInTheHomeDirectoryAreFollowedButNotWrittenThrough) {
  // Dotfiles kept elsewhere and linked in: the skills land in the linked directory.
  const fs::path dotfiles = dir_ / "dotfiles/claude";
  fs::create_directories(dotfiles);
  fs::create_symlink(dotfiles, home() / ".claude");
  const fs::path kept = dir_ / "kept.md";
  // An old stamped copy kept elsewhere. Its skill file in the dotfiles is a link to it, unlike the
  // link on the directory above, which is simply followed.
  write_file(kept, render_skill_md("0.0.1", "mordane-map"));
  fs::create_directories(dotfiles / "skills/mordane-map");
  fs::create_symlink(kept, dotfiles / "skills/mordane-map/SKILL.md");

  const auto results = install_skills("user");
  // "updated" for mordane-map shows that the old stamp was read through the link before the link
  // was replaced.
  EXPECT_EQ(messages_of(results),
            (Strings{"installed v" + kRunning, "updated to v" + kRunning, "installed v" + kRunning}));
  // The path is reported as reached from the home directory, not resolved to where the dotfiles
  // lie.
  EXPECT_EQ(results[0].path, (home() / ".claude/skills/mordane/SKILL.md").string());
  EXPECT_EQ(read_file(dotfiles / "skills/mordane/SKILL.md"), render_skill_md());
  // The link was replaced by the new file; the file it pointed at is unchanged.
  EXPECT_FALSE(fs::is_symlink(dotfiles / "skills/mordane-map/SKILL.md"));
  EXPECT_EQ(read_file(kept), render_skill_md("0.0.1", "mordane-map"));
}

TEST_F(SkillInstallTest, AFifoIsNeitherWaitedOnNorWrittenInto) {
  fs::create_directories(project_skill("mordane").parent_path());
  ASSERT_EQ(::mkfifo(project_skill("mordane").c_str(), 0600), 0);  // nobody writes: a read would block
  const auto results = install();
  // "installed" and not "updated": a FIFO counts as a copy without a stamp.
  EXPECT_EQ(results[0].message, "installed v" + kRunning);
  // symlink_status does not follow links, so this asks about the entry itself: the FIFO has made
  // way for a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(project_skill("mordane"))));
}

TEST_F(SkillInstallTest, AFailedSkillDoesNotStopTheOthers) {
  // A plain file takes the place of mordane's directory, so that directory cannot be made. The
  // directories of the other two skills are not affected.
  write_file(project() / ".claude/skills/mordane", "a file where a directory belongs\n");
  const auto results = install();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].success);
  EXPECT_TRUE(results[0].message.starts_with("failed: ")) << results[0].message;
  EXPECT_NE(results[0].message.find(".claude/skills/mordane"), std::string::npos) << results[0].message;
  EXPECT_TRUE(results[1].installed);
  EXPECT_TRUE(results[2].installed);
  EXPECT_EQ(read_file(project() / ".claude/skills/mordane"), "a file where a directory belongs\n");
}

TEST_F(SkillInstallTest, SeveralAgentsGetOneCopyPerPlannedDirectory) {
  const auto results = install(false, false, {"claude", "cursor-agent", "windsurf"});
  // Three skills in each of two directories. The results are grouped by directory: 0 to 2 belong
  // to .claude/skills and 3 to 5 to .windsurf/skills.
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0].agents, (Strings{"claude", "cursor-agent"}));
  EXPECT_EQ(results[3].path, project_skill("mordane", ".windsurf/skills").string());
  EXPECT_EQ(results[3].agents, Strings{"windsurf"});
  EXPECT_FALSE(fs::exists(project() / ".cursor"));
  // An unknown agent leads to an empty plan and so to no results, which is not treated as an
  // error.
  EXPECT_TRUE(install(false, false, {"no-such-agent"}).empty());
}

TEST_F(SkillInstallTest, ScopesAreCheckedAndTheProjectDefaultsToTheWorkingDirectory) {
  // Unlike planning, which takes any text but "user" for the project, installing accepts the two
  // scopes in exactly this spelling.
  EXPECT_EQ(test_support::message_of<std::invalid_argument>([&] { install_skills("Project", project()); }),
            "unknown skill scope: 'Project' (use 'user' or 'project')");
  EXPECT_FALSE(fs::exists(project() / ".claude"));
  // Nothing planned: the scope is never looked at.
  EXPECT_TRUE(install_skills("Project", project(), {"no-such-agent"}).empty());

  const fs::path previous = fs::current_path();
  fs::current_path(project());
  const auto results = install_skills("project");
  // The working directory belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  fs::current_path(previous);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].installed);
  EXPECT_EQ(read_file(project_skill("mordane")), render_skill_md());
  EXPECT_EQ(skill_target_path("user"), home() / ".claude/skills/mordane/SKILL.md");
}

// --- status ------------------------------------------------------------------------------------------

struct Row {
  std::string scope;
  std::string path;
  std::string message;
  Strings agents;
  // Compares all four members, which lets EXPECT_EQ work on whole vectors of rows.
  bool operator==(const Row&) const = default;
};

// Reduces the results to what the status tests compare. The two flags are checked on the way,
// since a status report succeeds without installing anything. As they are EXPECTs, a wrong flag is
// reported and the row is compared all the same.
std::vector<Row> rows_of(const std::vector<SkillResult>& results) {
  std::vector<Row> rows;
  for (const SkillResult& result : results) {
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.installed);
    rows.push_back({result.scope, result.path, result.message, result.agents});
  }
  return rows;
}

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of Row.
// Without it a failed comparison would show the rows as raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.scope << " " << row.path << " " << row.message << " " << ::testing::PrintToString(row.agents);
}

TEST_F(SkillInstallTest, StatusListsPlannedDirectoriesAndStampedCopiesElsewhere) {
  const Strings agents{"claude", "cursor-agent"};
  install_skills("project", project(), agents);
  // Cursor's own user directory is not planned, but a stamped copy there is live for it.
  write_file(home() / ".cursor/skills/mordane/SKILL.md", render_skill_md("0.0.1"));
  // A copy without a stamp in a directory outside the plan. It gets no row, while in a planned
  // directory a missing copy is listed as "not installed".
  write_file(home() / ".cursor/skills/mordane-map/SKILL.md", "no stamp\n");
  // Newer than the running version, so its row shows the plain version without the note about an
  // update.
  write_file(home() / ".claude/skills/mordane-wiki/SKILL.md", render_skill_md("9999.1", "mordane-wiki"));

  const Strings both{"claude", "cursor-agent"};
  auto user = [&](std::string_view dir, std::string_view name) {
    return (home() / dir / name / "SKILL.md").string();
  };
  auto in_project = [&](std::string_view name) { return project_skill(name).string(); };
  // User scope comes before project scope, planned directories before the others, and within a
  // directory the skills keep the order of the templates. The .cursor row names cursor-agent
  // alone, because claude does not read that directory.
  const std::vector<Row> expected{
      {"user", user(".claude/skills", "mordane"), "not installed", both},
      {"user", user(".claude/skills", "mordane-map"), "not installed", both},
      {"user", user(".claude/skills", "mordane-wiki"), "v9999.1", both},
      {"user",
       user(".cursor/skills", "mordane"),
       "v0.0.1 (update available: v" + kRunning + ")",
       {"cursor-agent"}},
      {"project", in_project("mordane"), "v" + kRunning, both},
      {"project", in_project("mordane-map"), "v" + kRunning, both},
      {"project", in_project("mordane-wiki"), "v" + kRunning, both},
  };
  EXPECT_EQ(rows_of(skill_status(project(), agents)), expected);
  EXPECT_TRUE(skill_status(project(), {"no-such-agent"}).empty());
}

TEST_F(SkillInstallTest, StatusSkipsLinkedCopiesAndReadsDamagedOnes) {
  write_file(dir_ / "elsewhere.md", render_skill_md("1.0"));
  fs::create_directories(project_skill("mordane").parent_path());
  fs::create_symlink(dir_ / "elsewhere.md", project_skill("mordane"));
  // The stamp follows a line of bytes that are not UTF-8 and still has to be found.
  write_file(project_skill("mordane-map"), "\xff\xfe\nversion: 0.0.2\n");
  const std::vector<SkillResult> rows = skill_status(project());
  Strings project_rows;
  for (const SkillResult& row : rows) {
    // The home directory is empty in this test, so its rows say nothing about linked or damaged
    // copies and are left out.
    if (row.scope == "project") project_rows.push_back(row.path + " " + row.message);
  }
  // The linked mordane has no row at all, neither with the version of its target nor as "not
  // installed".
  EXPECT_EQ(project_rows,
            (Strings{project_skill("mordane-map").string() + " v0.0.2 (update available: v" + kRunning + ")",
                     project_skill("mordane-wiki").string() + " not installed"}));
}

TEST_F(SkillInstallTest, ShadowingIsAPropertyOfOneAgent) {
  // A skill is shadowed when one and the same agent can read a copy in the home directory and
  // another in the project. The directories may differ, as for cursor-agent, which reads
  // .claude/skills at home and .cursor/skills in the project. Copies that two agents see
  // separately do not count, nor does an agent named twice. The names come in template order, not
  // in the order of the copies.
  const struct {
    const char* name;
    Strings agents;
    std::vector<fs::path> copies;
    Strings shadowed;
  } cases[] = {
      {"same agent, same directory name",
       {"claude"},
       {home() / ".claude/skills/mordane", project() / ".claude/skills/mordane"},
       {"mordane"}},
      {"same agent, different directory names",
       {"cursor-agent"},
       {home() / ".claude/skills/mordane-wiki", project() / ".cursor/skills/mordane-wiki"},
       {"mordane-wiki"}},
      {"copies read by different agents",
       {"windsurf", "claude"},
       {home() / ".codeium/windsurf/skills/mordane", project() / ".claude/skills/mordane"},
       {}},
      {"user copy only", {"claude", "claude"}, {home() / ".claude/skills/mordane-map"}, {}},
      {"two skills, template order",
       {"claude"},
       {home() / ".claude/skills/mordane-wiki", project() / ".claude/skills/mordane-wiki",
        home() / ".claude/skills/mordane", project() / ".claude/skills/mordane"},
       {"mordane", "mordane-wiki"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These are the directories that the cases plant copies in. A copy left from an earlier case
    // could make a pair with one from the current case.
    fs::remove_all(home() / ".claude");
    fs::remove_all(home() / ".codeium");
    fs::remove_all(project() / ".claude");
    fs::remove_all(project() / ".cursor");
    // Any entry counts, even a directory named like the file.
    for (const fs::path& copy : c.copies) fs::create_directories(copy / "SKILL.md");
    EXPECT_EQ(shadowed_skills(project(), c.agents), c.shadowed);
  }
}

}  // namespace
}  // namespace halvet_mordane::setup
