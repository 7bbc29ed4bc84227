// `halvet-mordane skill install` and `skill status` run as real processes on a temporary project, with
// HOME at a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvet_mordane/setup/skill.h"
#include "halvet_mordane/utils/process.h"
#include "support/temp_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;

// Drives the built program end to end. The fixture lays out a home and a repository under one
// temporary directory, hm() starts the binary inside that repository, and the tests compare exit
// codes, output streams and files on disk with the text that the setup library renders in this
// process. Every test has its own fixture, so installs do not carry over between tests, while
// successive hm() calls within a test share the disk and depend on their order.
const std::string kRunning(kVersion);

class SkillCommandTest : public ::testing::Test {
 protected:
  SkillCommandTest() {
    fs::create_directories(home());
    test_support::init_repo(project());
    // hm() uses this directory as its working directory, so it has to exist before the first run.
    // Expecting paths under project() then also shows that the program finds the project root from
    // a subdirectory.
    fs::create_directories(project() / "lib");
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path project() const { return dir_ / "project"; }
  fs::path skill_file(std::string_view name) const {
    return project() / ".claude/skills" / name / "SKILL.md";
  }

  // Runs the program from a directory inside the project.
  utils::process::RunResult hm(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.cwd = (project() / "lib").string();
    // User scope resolves through HOME, so this keeps installs out of the home directory of
    // whoever runs the tests.
    options.env = {{"HOME", home().string()}};
    options.timeout = std::chrono::milliseconds(120'000);
    return utils::process::run(argv, options);
  }

  test_support::TempDir dir_;
};

TEST_F(SkillCommandTest, ProjectInstallWritesOnceAndThenReportsCurrentCopies) {
  const auto first = hm({"skill", "install", "--scope", "project"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Comparing the whole output also fixes the order of the three skills and rules out extra lines.
  EXPECT_EQ(first.out,
            "Skills (project scope):\n"
            "  " +
                skill_file("mordane").string() + ": installed v" + kRunning +
                " (claude)\n"
                "  " +
                skill_file("mordane-map").string() + ": installed v" + kRunning +
                " (claude)\n"
                "  " +
                skill_file("mordane-wiki").string() + ": installed v" + kRunning + " (claude)\n");
  for (const auto& [name, text] : setup::SKILL_TEMPLATES) {
    EXPECT_EQ(test_support::read_file(skill_file(name)), setup::render_skill_md(kVersion, name));
  }
  EXPECT_FALSE(fs::exists(home() / ".claude")) << "project scope touches nothing in the home directory";

  const auto second = hm({"skill", "install", "--scope", "project"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find(skill_file("mordane-wiki").string() + ": already up to date (v" + kRunning + ")"),
            std::string::npos)
      << second.out;

  // Without a scope argument, status reports both scopes, so the user copies appear as not
  // installed beside the project ones.
  const auto status = hm({"skill", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(
      status.out.find("Skills (user scope):\n  " + (home() / ".claude/skills/mordane/SKILL.md").string() +
                      ": not installed (claude)\n"),
      std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find(skill_file("mordane").string() + ": v" + kRunning + " (claude)\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.err, "");
}

TEST_F(SkillCommandTest, UserCopiesThatShadowTheProjectsAreReported) {
  ASSERT_EQ(hm({"skill", "install", "--scope", "user"}).exit_code, 0);
  // The call without arguments has to give the text of the plain mordane skill at the running
  // version.
  EXPECT_EQ(test_support::read_file(home() / ".claude/skills/mordane/SKILL.md"), setup::render_skill_md());
  const auto project_install = hm({"skill", "install", "--scope", "project"});
  ASSERT_EQ(project_install.exit_code, 0) << project_install.err;
  // The shadowing notice goes to the error stream and does not turn the install into a failure.
  EXPECT_NE(
      project_install.err.find("user-scope copies of mordane, mordane-map, mordane-wiki take precedence"),
      std::string::npos)
      << project_install.err;
}

TEST_F(SkillCommandTest, APlantedLinkFailsTheInstallAndLeavesItsTargetAlone) {
  const fs::path victim = home() / ".bashrc";
  test_support::write_file(victim, "export PATH=/usr/bin\n");
  // The link needs an existing parent directory, which the install would otherwise have made
  // itself.
  fs::create_directories(skill_file("mordane").parent_path());
  fs::create_symlink(victim, skill_file("mordane"));

  const auto result = hm({"skill", "install", "--scope", "project"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find(skill_file("mordane").string() + ": failed: "), std::string::npos) << result.out;
  EXPECT_EQ(test_support::read_file(victim), "export PATH=/usr/bin\n");
  EXPECT_TRUE(fs::is_symlink(skill_file("mordane")));
  // One failed skill does not stop the others: mordane-map is written although the exit code is 1.
  EXPECT_EQ(test_support::read_file(skill_file("mordane-map")),
            setup::render_skill_md(kVersion, "mordane-map"));
}

TEST_F(SkillCommandTest, ScopeAndAgentsAreChecked) {
  const auto bad = hm({"skill", "install", "--scope", "everywhere"});
  EXPECT_NE(bad.exit_code, 0);
  // A bad scope is rejected before a directory is made.
  EXPECT_FALSE(fs::exists(project() / ".claude"));

  // An agent name that matches nothing counts as an empty selection, not an error, hence exit code
  // 0.
  const auto none = hm({"skill", "install", "--scope", "project", "--agent", "no-such-agent"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.out.find("nothing to install"), std::string::npos) << none.out;

  const auto dry = hm({"skill", "install", "--scope", "project", "--agent", "cursor-agent", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find((project() / ".cursor/skills/mordane/SKILL.md").string() + ": would install v" +
                         kRunning + " (dry run) (cursor-agent)"),
            std::string::npos)
      << dry.out;
  // The dry run names the path it would write but does not even create the agent's directory.
  EXPECT_FALSE(fs::exists(project() / ".cursor"));
}

}  // namespace
}  // namespace halvet_mordane::cli
