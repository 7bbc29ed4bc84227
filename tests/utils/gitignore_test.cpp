#include "halvet_mordane/utils/gitignore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvet_mordane/utils/text.h"
#include "support/temp_repo.h"

namespace {

using halvet_mordane::utils::GitIgnore;
using halvet_mordane::utils::wildmatch;
namespace text = halvet_mordane::utils::text;
namespace ts = halvet_mordane::test_support;

struct Case {
  std::vector<std::string> lines;
  std::string path;  // a trailing "/" marks a directory
  bool ignored;
};

// Each case is also put to git itself below, so the expectations are git's, not ours.
const std::vector<Case>& cases() {
  static const std::vector<Case> kTable = {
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
      // "**" as whole components: leading, trailing, inner, zero directories.
      {{"**/foo"}, "foo", true},
      {{"**/foo"}, "a/b/foo", true},
      {{"**/foo"}, "afoo", false},
      {{"/**/x"}, "a/x", true},
      {{"foo/**"}, "foo/", false},  // the directory itself is not below itself
      {{"foo/**"}, "foo/a/b.py", true},
      {{"a/**/b"}, "a/b/", true},
      {{"a/**/**/b"}, "a/b", true},
      {{"a/***/b"}, "a/x/y/b", true},
      {{"doc/**/*.pdf"}, "doc/a.pdf", true},
      {{"doc/**/*.pdf"}, "doc/x/y/a.pdf", true},
      {{"doc/**/*.pdf"}, "doc/x/a.txt", false},
      {{"**/"}, "x/y.py", true},  // every directory, so everything below one
      {{"**/"}, "y.py", false},
      // "**" that is not a whole component is one "*".
      {{"x/**b"}, "x/cb", true},
      {{"x/**b"}, "x/c/d/b", false},
      {{"x/b**/d"}, "x/b/c/d", true},  // git starts wildmatch after "x/b", so this "**" is whole
      {{"a**/b"}, "ax/y/b", true},
      {{"x/a**/b"}, "x/ac/d/b", true},
      // A backslash before the "/" that follows "**" keeps "**" whole but allows no zero directories.
      {{"x/**\\/b"}, "x/b", false},
      {{"x/**\\/b"}, "x/y/b", true},
      {{"a\\/**/b"}, "a/b", true},
      // Directory-only lines, anchoring and negation.
      {{"/a/b/"}, "a/b/", true},
      {{"/a/b/"}, "a/b", false},
      {{"/a/b/"}, "x/a/b/", false},
      {{"logs/", "!logs/"}, "logs/a.txt", false},
      {{"*", "!*/", "!*.py"}, "a.py", false},
      {{"*", "!*/", "!*.py"}, "a.txt", true},
      {{"*", "!*/", "!*.py"}, "d/", false},
      {{"*", "!*/", "!*.py"}, "d/a.py", false},
      {{"*", "!*/", "!*.py"}, "d/a.txt", true},
      {{"*.log", "!important.log"}, "x/important.log", false},
      {{"*.log", "!important.log"}, "x/other.log", true},
      // Sets, escapes and patterns git cannot parse.
      {{"x/a?b"}, "x/a/b", false},
      {{"a[/]b"}, "a/b", false},  // no set holds "/"
      {{"[]a]x"}, "]x", true},
      {{"[!]a]x"}, "]x", false},
      {{"[a-]x"}, "-x", true},
      {{"[a-c-e]x"}, "-x", true},
      {{"[a-c-e]x"}, "dx", false},
      {{"[\\]]x"}, "]x", true},
      {{"[^a]x"}, "bx", true},
      {{"[[:alpha:]-z]x"}, "-x", true},
      {{"[[:upper:][:digit:]]x"}, "7x", true},
      {{"[[:upper:][:digit:]]x"}, "ax", false},
      {{"[[:bogus:]]*"}, "bx", false},  // an unknown class spoils the whole line
      {{"[a*"}, "[ab", false},          // so does a set without "]"
      {{"\\*.py"}, "*.py", true},
      {{"\\*.py"}, "a.py", false},
      {{"a\\"}, "a", false},  // a trailing backslash matches nothing
  };
  return kTable;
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
    std::string path = c.path;
    if (path.ends_with('/')) {
      // git learns it is a directory from the disk, as in its own walk; a trailing "/" on the
      // argument would instead make check-ignore match an empty last component.
      path.pop_back();
      std::filesystem::create_directories(dir / path);
    }
    bool git_says_ignored = true;
    try {
      ts::git(dir.path(), {"check-ignore", "-q", "--no-index", "--", path});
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

struct WildCase {
  std::u32string pattern;
  std::u32string text;
  bool matches;
};

// git's wildmatch itself, without the ignore file's literal start. Checked once against git through
// an anchored ignore line wherever that reaches wildmatch unchanged; git compares bytes where we
// compare code points, so it disagrees on the set of accented letters only.
TEST(GitIgnore, WildmatchFollowsGitsRules) {
  const std::vector<WildCase> cases = {
      {U"a/**/b", U"a/b", true},
      {U"a/**/b", U"a/x/y/b", true},
      {U"a/**/b", U"a/xb", false},
      {U"a/**/b", U"ab", false},
      {U"**/b", U"b", true},
      {U"**/b", U"/b", true},
      {U"**/b", U"xb", false},
      {U"a/**", U"a/", true},
      {U"a/**", U"a", false},
      {U"**", U"", true},
      {U"**", U"a/b/c", true},
      {U"**/", U"", true},
      {U"**/", U"a", false},
      {U"**/", U"a/b/", true},
      {U"/**/", U"/b", false},
      {U"a**b", U"axb", true},
      {U"a**b", U"ax/b", false},  // not a whole component: one "*"
      {U"a/**b", U"a/x/b", false},
      {U"**b", U"a/b", false},
      {U"b**", U"b/c", false},
      {U"a/**\\/b", U"a/b", false},  // no zero directories before an escaped "/"
      {U"a/**\\/b", U"a/x/b", true},
      {U"a\\/**/b", U"a/b", true},
      {U"*/b", U"a/b", true},
      {U"*/b", U"a/c/b", false},
      {U"*", U"a/b", false},
      {U"a/*", U"a/", true},
      {U"?", U"/", false},
      {U"[/]", U"/", false},
      {U"[!a]", U"/", false},
      {U"[^a]", U"b", true},
      {U"[c-a]", U"b", false},
      {U"[]a]", U"]", true},
      {U"[!]a]", U"]", false},
      {U"[a-c-e]", U"d", false},
      {U"[a-c-e]", U"-", true},
      {U"[\\]]", U"]", true},
      {U"[a\\-c]", U"b", false},
      {U"[a\\-c]", U"-", true},
      {U"[a-\\c]", U"b", true},
      {U"[[:alpha:]]", U"Q", true},
      {U"[![:space:]]", U" ", false},
      {U"[[:digit:][:upper:]]", U"a", false},
      {U"[[:alpha:]-z]", U"-", true},
      {U"[[:]", U":", true},  // no ":]": the "[" is an ordinary member
      {U"[[:a]", U"a", true},
      {U"[[::]]", U":", false},  // an empty class name spoils the pattern
      {U"[[:bogus:]]", U"b", false},
      {U"[a", U"[a", false},  // so does a set without "]"
      {U"a\\", U"a\\", false},
      {U"\\*", U"*", true},
      {U"\\*", U"a", false},
      {U"\\[a]", U"[a]", true},
      {U"*.c", U"é.c", true},
      {U"[à-ü]", U"é", true},
      {U"-*-*-12-*-m", U"-x-y--12-120-m", true},
      {U"-*-*-12-*-m", U"-x-y--12-120-n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches)
        << "pattern=" << text::from_u32(c.pattern) << " text=" << text::from_u32(c.text);
  }
}

std::u32string repeated(std::u32string_view piece, std::size_t times) {
  std::u32string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Patterns that send a backtracking matcher through every way of splitting the text; each near
// miss here would take it hours, so finishing at all is the test, and the answers must still be
// right on both sides of the miss.
TEST(GitIgnore, PathologicalPatternsAnswerAtOnce) {
  const std::u32string as(40, U'a');
  const std::u32string dirs = repeated(U"a/", 20);
  const std::vector<WildCase> cases = {
      {repeated(U"*a", 30) + U"b", as, false},
      {repeated(U"*a", 30) + U"b", as + U"b", true},
      {repeated(U"*a", 30) + U"b", as + U"/", false},
      {repeated(U"*a", 30) + U"b", as + U"/b", false},
      {repeated(U"**a", 30) + U"b", as + U"/", false},
      {repeated(U"**/", 30) + U"b", dirs + U"c", false},
      {repeated(U"**/", 30) + U"b", dirs + U"b", true},
      {U"a" + repeated(U"/**", 30) + U"/b", dirs + U"c", false},
      {U"a" + repeated(U"/**", 30) + U"/b", dirs + U"b", true},
      {repeated(U"*?[a-z]", 30) + U"x", std::u32string(100, U'a'), false},
      {repeated(U"*?[a-z]", 30) + U"x", std::u32string(100, U'a') + U"x", true},
      {repeated(U"?", 60) + U"*b", std::u32string(200, U'a'), false},
      {repeated(U"[[:alpha:]]*", 30) + U"/", as + U"b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches)
        << "pattern=" << text::from_u32(c.pattern) << " text=" << text::from_u32(c.text);

  // The same through an ignore file, where every directory on the way is tried as well.
  const std::string line = "x/" + text::from_u32(repeated(U"*a", 30)) + "b";
  const GitIgnore matcher({line, "**/" + text::from_u32(repeated(U"**/", 30)) + "b"});
  EXPECT_FALSE(matcher.match_file("x/" + std::string(40, 'a') + "/" + std::string(40, 'a') + ".py"));
  EXPECT_TRUE(matcher.match_file("x/" + std::string(40, 'a') + "b/c.py"));
  EXPECT_TRUE(matcher.match_file(text::from_u32(dirs) + "b"));
}

}  // namespace
