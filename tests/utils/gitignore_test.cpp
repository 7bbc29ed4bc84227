#include "halvet_mordane/utils/gitignore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_repo.h"

namespace {

using halvet_mordane::utils::GitIgnore;
using halvet_mordane::utils::wildmatch;
namespace ts = halvet_mordane::test_support;

struct Case {
  std::vector<std::string> lines;
  std::string path;  // a trailing "/" marks a directory
  bool ignored;
};

// Each case is also put to git itself below, so the expectations are git's, not ours.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {{"*.log"}, "a.log", true},
      {{"*.log"}, "deep/down/a.log", true},
      {{"*.log"}, "a.log.txt", false},
      {{"build/"}, "build/", true},
      {{"build/"}, "build", false},  // a file named build is no directory
      {{"build/"}, "src/build/", true},
      {{"build/"}, "build/out.py", true},
      {{"build/"}, "src/build/x/y.py", true},
      {{"/build"}, "build", true},
      {{"/build"}, "src/build", false},
      {{"doc/*.txt"}, "doc/a.txt", true},
      {{"doc/*.txt"}, "doc/sub/a.txt", false},
      {{"doc/*.txt"}, "x/doc/a.txt", false},
      {{"**/logs"}, "logs/", true},
      {{"**/logs"}, "a/b/logs/", true},
      {{"**/logs/x.py"}, "a/logs/x.py", true},
      {{"a/**/b"}, "a/b", true},
      {{"a/**/b"}, "a/x/y/b", true},
      {{"a/**"}, "a/x/y.py", true},
      {{"a/**"}, "a", false},
      {{"a**b"}, "axxb", true},
      {{"a*"}, "ab/c.py", true},  // the directory ab matches
      {{"?.py"}, "a.py", true},
      {{"?.py"}, "ab.py", false},
      {{"[abc].py"}, "b.py", true},
      {{"[!abc].py"}, "b.py", false},
      {{"[!abc].py"}, "d.py", true},
      {{"[a-c]x"}, "bx", true},
      {{"[a-c]x"}, "dx", false},
      {{"[[:digit:]]*.md"}, "1intro.md", true},
      {{"[[:digit:]]*.md"}, "intro.md", false},
      {{"*.py", "!keep.py"}, "keep.py", false},
      {{"*.py", "!keep.py"}, "other.py", true},
      {{"!keep.py", "*.py"}, "keep.py", true},                // the last matching line decides
      {{"build/", "!build/keep.py"}, "build/keep.py", true},  // nothing below an ignored directory comes back
      {{"build/*", "!build/keep.py"}, "build/keep.py", false},
      {{"build/*", "!build/keep.py"}, "build/drop.py", true},
      {{"# comment", "", "x.py"}, "# comment", false},
      {{"\\#hash"}, "#hash", true},
      {{"\\!bang"}, "!bang", true},
      {{"trailing.py   "}, "trailing.py", true},
      {{"space\\ "}, "space ", true},
      {{"Makefile"}, "makefile", false},  // case-sensitive
      {{"*.PY"}, "a.py", false},
      {{"naïve*"}, "naïve.py", true},
      {{"?"}, "é", true},  // one character, not one byte
  };
  return table;
}

TEST(GitIgnore, CasesMatchTheTable) {
  for (const auto& c : cases()) {
    const GitIgnore matcher(c.lines);
    EXPECT_EQ(matcher.match_file(c.path), c.ignored) << "lines[0]=" << c.lines.front() << " path=" << c.path;
  }
}

// git check-ignore with --no-index reads a root .gitignore exactly as the walk's matcher should.
TEST(GitIgnore, TableAgreesWithGit) {
  for (const auto& c : cases()) {
    if (c.lines.front() == "?") continue;  // git counts bytes here; we count characters
    ts::TempDir dir;
    ts::init_repo(dir.path());
    std::string content;
    for (const auto& line : c.lines) content += line + "\n";
    ts::write_file(dir / ".gitignore", content);
    const bool is_directory = c.path.ends_with('/');
    std::string path = c.path;
    if (is_directory) {
      path.pop_back();
      std::filesystem::create_directories(dir / path);
    }
    bool git_says_ignored = true;
    try {
      ts::git(dir.path(), {"check-ignore", "-q", "--no-index", is_directory ? path + "/" : path});
    } catch (const std::runtime_error&) {
      git_says_ignored = false;  // exit status 1: not ignored
    }
    EXPECT_EQ(git_says_ignored, c.ignored)
        << "git disagrees with the table: " << c.lines.front() << " / " << c.path;
  }
}

TEST(GitIgnore, CommentsBlankLinesAndBareSlashesAreNoPatterns) {
  EXPECT_EQ(GitIgnore({"# a", "", "   ", "/", "!", "x"}).size(), 1u);
  EXPECT_FALSE(GitIgnore{}.match_file("anything"));
}

TEST(GitIgnore, WildmatchStarsAndSlashes) {
  EXPECT_TRUE(wildmatch(U"*.py", U"a.py"));
  EXPECT_FALSE(wildmatch(U"*.py", U"a/b.py"));
  EXPECT_TRUE(wildmatch(U"**/b.py", U"a/b.py"));
  EXPECT_TRUE(wildmatch(U"**/b.py", U"b.py"));
  EXPECT_TRUE(wildmatch(U"a/**", U"a/b/c"));
  EXPECT_FALSE(wildmatch(U"[a", U"a"));  // an unclosed set matches nothing
  EXPECT_TRUE(wildmatch(U"[]]", U"]"));
  EXPECT_FALSE(wildmatch(U"a?b", U"a/b"));
}

}  // namespace
