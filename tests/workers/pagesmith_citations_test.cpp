// Citations and claim checks of the page-set builder over a real index of a small fixture repository:
// the inline citation scrub (fenced code left alone), the citation records, the minimum of cited
// files, the Sources and Related sections, the candidate count of a page, the identifiers of a page,
// their resolution (cached per build) and the claim scores of page files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::IndexedRepo;
using test_support::LogCapture;
using test_support::write_file;
using Names = std::set<std::string>;

// Logger name handed to LogCapture in the scrub, validation and claim-score tests, which then
// require that nothing was captured: dropping a citation or failing to resolve a name is ordinary
// work and must stay silent.
constexpr std::string_view kLogger = "halvet_mordane.workers.pagesmith";

// Eleven lines holding the symbols Parser, parse, load_config and helper. Both facts carry
// expectations below: L11 is the last line that can be cited and L12 is past the end, and the
// claim tests resolve these names. Adding or removing a line shifts the range cases.
constexpr std::string_view kParserModule =
    "class Parser:\n"
    "    def parse(self, text):\n"
    "        return text\n"
    "\n"
    "\n"
    "def load_config(path):\n"
    "    return path\n"
    "\n"
    "\n"
    "def helper():\n"
    "    return 1\n";

// Indexed: src/a.py, a.py, B.py, x.py, z.py, w.py, v.py, Makefile and docs/guide.md; y.py is not.
void write_fixture(IndexedRepo& repo) {
  repo.write("src/a.py", kParserModule);
  // a.py and src/a.py share a file name, so a lookup by anything less than the full path would mix
  // up their records.
  repo.write("a.py", "def run():\n    return 0\n");
  // The capital letter matters: `[b.py:L2]` in the scrub cases names no indexed file because paths
  // compare by case, and B.py sorts before a.py in the Sources list.
  repo.write("B.py", "def big():\n    return 0\n");
  repo.write("x.py", "def xray():\n    return 0\n");
  repo.write("z.py", "def zulu():\n    return 0\n");
  repo.write("w.py", "def whisky():\n    return 0\n");
  repo.write("v.py", "def victor():\n    return 0\n");
  // Indexed, yet `[Makefile:L3]` is no citation candidate below: being in the index does not help
  // a name without an extension.
  repo.write("Makefile", "all:\n\techo hi\n");
  repo.write("docs/guide.md", "# Guide\n\nHow to use it.\n");
}

// Builds an expected record with its keys in the order path, line_start, line_end. Json is
// ordered_json, whose objects compare as sequences of pairs, so equal values in another key order
// would not count as equal.
Json record(const std::string& path, std::int64_t first, std::int64_t last) {
  return Json{{"path", path}, {"line_start", first}, {"line_end", last}};
}

config::WikiConfig wiki_with_minimum(std::int64_t minimum) {
  config::WikiConfig section;
  section.set("min_citations_per_page", minimum);
  return section;
}

// Shares one indexed repository among the tests of the suite, which read the index and leave it as
// it is. A test that changes rows needs a repository of its own, as SymbolResolutionTest has.
// Builders are made anew on each call, so cached answers do not pass from one test to the next.
class PagesmithCitationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo();
    write_fixture(*repo_);
    repo_->index();
    repo_->repo().upsert_wiki_page("main", "intro", "Intro");
    // Stored under dev while builder() works on main, so the Related cases can show that a page of
    // another branch is left out.
    repo_->repo().upsert_wiki_page("dev", "elsewhere", "Elsewhere");
  }
  static void TearDownTestSuite() { delete repo_; }

  // The citation and claim methods tested here run with both pointer arguments null. A test that
  // needs other settings passes its own WikiConfig, which is moved on into the builder.
  static std::unique_ptr<Pagesmith> builder(config::WikiConfig wiki = config::WikiConfig()) {
    return std::make_unique<Pagesmith>(repo_->repo(), repo_->root(), "main", nullptr, nullptr,
                                       std::move(wiki), config::GenerationConfig());
  }

  static IndexedRepo* repo_;
};

IndexedRepo* PagesmithCitationsTest::repo_ = nullptr;

// Guards the assumptions of the tables below: if the indexer skipped one of these files, the cases
// citing it would fail for the wrong reason. y.py is not written at all and serves as a planned
// file that the index does not hold.
TEST_F(PagesmithCitationsTest, FixtureIndexesTheCitedFilesOnly) {
  for (const char* path :
       {"src/a.py", "a.py", "B.py", "x.py", "z.py", "w.py", "v.py", "Makefile", "docs/guide.md"})
    EXPECT_TRUE(repo_->repo().get_file_by_path(path)) << path;
  EXPECT_FALSE(repo_->repo().get_file_by_path("y.py"));
}

// --- the scrub -----------------------------------------------------------------------------------------

TEST_F(PagesmithCitationsTest, ScrubKeepsTheFirstEntryOfIndexedFilesAndRemovesTheRest) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The first entry of a bracket decides: `[a.py:L1, b.py:L2]` is cut down to `[a.py:L1]`, while
  // `[b.py:L2, a.py:L1]` goes entirely although a.py is indexed. The match is wide enough to take
  // `[12:30]` for a citation of an unknown file. A bracket broken by a line feed is left alone. A
  // removed one leaves the blanks on both sides behind, so `keep  [ghost.py:L3]  spacing` ends up
  // with four.
  const std::vector<Case> cases = {
      {"[a.py:L1, b.py:L2]", "[a.py:L1]"},
      {"[b.py:L2, a.py:L1]", ""},
      {"[ a.py:L1 ]", "[a.py:L1]"},
      {"[pkg.mod.Class.attr:L1]", ""},
      {"[12:30]", ""},
      {"a link [see b.py:L10](../b.py) here", "a link (../b.py) here"},
      {"[a.py:L1\n] stays", "[a.py:L1\n] stays"},
      {"[no line numbers] and [a.py] stay", "[no line numbers] and [a.py] stay"},
      {"keep  [ghost.py:L3]  spacing", "keep    spacing"},
      {"[src\\a.py:L3-L4, extra]", "[src\\a.py:L3-L4]"},
      {"[src/a.py:L3 - L4] and [docs/guide.md:2]", "[src/a.py:L3 - L4] and [docs/guide.md:2]"},
      // A path is only looked up in the index: a file beside the repository is no citation.
      {"[../outside.py:L1][/etc/hosts.py:L1]", ""},
  };
  // The file really exists at the place `../outside.py` points to, so a check against the disk
  // would keep that citation and fail the last case.
  write_file(repo_->root().parent_path() / "outside.py", "def outside():\n    return 0\n");
  // Has to be alive before the scrub runs, or entries written by it would escape the check at the
  // end.
  LogCapture log(kLogger);
  const auto smith = builder();
  for (const Case& c : cases) EXPECT_EQ(smith->_scrub_inline_citations(c.text), c.expected) << c.text;
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(PagesmithCitationsTest, ScrubLeavesFencedCodeAsItIs) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // `x[1:3]` has the very shape the scrub removes: `y[2:4]` after a closed fence comes out as `y`.
  // Skipping fences is what keeps slices in sample code whole. Because an unclosed fence protects
  // the rest of the text, the second `[b.py:L1]` of the third case survives while the first one
  // goes.
  const std::vector<Case> cases = {
      {"slice in a closed fence, prose after it scrubbed",
       "Use [b.py:L2] here.\n```python\nx[1:3]\nd[key:1]\n```\nThen [b.py:L9] and [a.py:L1, c.py:L2].\n",
       "Use  here.\n```python\nx[1:3]\nd[key:1]\n```\nThen  and [a.py:L1].\n"},
      {"a tilde line closes a backtick fence", "```\nx[1:3]\n~~~\ny[2:4]\n", "```\nx[1:3]\n~~~\ny\n"},
      {"an unclosed fence runs to the end", "[b.py:L1]\n   ```\nx[1:3]\n\n[b.py:L1]\n",
       "\n   ```\nx[1:3]\n\n[b.py:L1]\n"},
      {"a fence line itself is never scrubbed", "```[b.py:L1]\nx[1:3]\n```\n", "```[b.py:L1]\nx[1:3]\n```\n"},
      {"CR LF line ends", "```\r\nx[1:3]\r\n```\r\n[b.py:L1]\r\n", "```\r\nx[1:3]\r\n```\r\n\r\n"},
      {"two fenced blocks", "```\na[0:1]\n```\n[b.py:L1]\n~~~\nb[1:2]\n~~~\n",
       "```\na[0:1]\n```\n\n~~~\nb[1:2]\n~~~\n"},
  };
  const auto smith = builder();
  for (const Case& c : cases) EXPECT_EQ(smith->_scrub_inline_citations(c.text), c.expected) << c.name;
}

// --- candidates of the citation pass -------------------------------------------------------------------

TEST(CitationCandidatesTest, CountsDistinctTokensOutsideFencedCode) {
  struct Case {
    std::string text;
    std::size_t expected;
  };
  // citation_candidates takes text alone and knows no index, so ghost.py counts like a.py. A token
  // is told apart by path, first line and last line: `[a.py:L1-L1]` and `[a.py:L1 - 1]` are both
  // a.py, 1, 1 and count once, and `[a.py:L1]` without a last line makes the second. A comma list
  // is no token as it stands.
  const std::vector<Case> cases = {
      {"", 0},
      {"[a.py:L1] twice [a.py:L1] and [ghost.py:L2]", 2},
      // The group texts decide: "L" is not part of the first line, an absent last line differs from "1".
      {"[a.py:L1] [a.py:1]", 1},
      {"[a.py:L1] [a.py:L1-L1] [a.py:L1 - 1]", 2},
      {"[a.py:l7] [Makefile:L3] [my file.py:L3] [a.py:L1, b.py:L2]", 0},
      {"```\n[a.py:L9]\n```\n[a.py:L1]\n", 1},
      {"[a.py:L1]\n~~~\n[a.py:L2]\n[a.py:L3]\n", 1},
      {"```\n[a.py:L1]\n```\n```\n[a.py:L2]\n```\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(citation_candidates(c.text), c.expected) << c.text;
}

// --- citation records ----------------------------------------------------------------------------------

TEST_F(PagesmithCitationsTest, ValidationKeepsInlineCitationsOfIndexedFilesThenNewSeeds) {
  struct Case {
    std::string name;
    std::string markdown;
    std::vector<Json> seeds;
    std::vector<Json> expected;
  };
  const std::vector<Case> cases = {
      // src/a.py has eleven lines.
      {"range", "See [src/a.py:L2-L7].", {}, {record("src/a.py", 2, 7)}},
      {"one line without L", "[src/a.py:10]", {}, {record("src/a.py", 10, 10)}},
      {"the last line", "[src/a.py:L11]", {}, {record("src/a.py", 11, 11)}},
      {"reversed range is no citation", "[src/a.py:L7-L2]", {}, {}},
      {"line zero cites the whole file", "[src/a.py:L0]", {}, {record("src/a.py", 0, 0)}},
      {"beyond the end of the file", "[src/a.py:L12] [src/a.py:L5000] [src/a.py:L10-L20]", {}, {}},
      {"blanks around the hyphen", "[src/a.py:L1 - L3]", {}, {record("src/a.py", 1, 3)}},
      {"backslash path", "[src\\a.py:L3]", {}, {record("src/a.py", 3, 3)}},
      {"dotted path kept as written", "[./src/a.py:L3]", {}, {record("./src/a.py", 3, 3)}},
      {"non-source indexed file", "[docs/guide.md:L1]", {}, {record("docs/guide.md", 1, 1)}},
      {"other decimal digits", "[src/a.py:L\u0661\u0660]", {}, {record("src/a.py", 10, 10)}},
      {"repeats keep the first place",
       "[a.py:L1] [src/a.py:L2] [a.py:L1] [a.py:L1] [src/a.py:L3]",
       {},
       {record("a.py", 1, 1), record("src/a.py", 2, 2), record("src/a.py", 3, 3)}},
      {"not citations, or not indexed",
       "[src/a.py:l7] [src/a.py: L7] [Makefile:L3] [my file.py:L3] [a.py:L1, B.py:L2] [ghost.py:L1] "
       "[../outside.py:L1]",
       {},
       {}},
      {"a line beyond any integer", "[src/a.py:L99999999999999999999] [a.py:L2]", {}, {record("a.py", 2, 2)}},
      {"seeds after inline citations, repeats and unknown files passed over",
       "[a.py:L1]",
       {Json{{"path", "a.py"}, {"line_start", 1}, {"line_end", 1}}, Json{{"path", "x.py"}},
        Json{{"path", "ghost.py"}, {"line_start", 1}, {"line_end", 2}}, Json{{"path", ""}, {"line_start", 3}},
        Json::object(), Json{{"path", "src\\a.py"}, {"line_start", 4}, {"line_end", 6}},
        Json{{"path", "z.py"}, {"line_start", "1"}, {"line_end", 2.0}},
        Json{{"path", "w.py"}, {"line_start", 7}, {"line_end", 8}}},
       // w.py has two lines: a seed past its end is no record either.
       {record("a.py", 1, 1), record("x.py", 0, 0), record("src/a.py", 4, 6), record("z.py", 1, 2)}},
  };
  LogCapture log(kLogger);
  const auto smith = builder();
  for (const Case& c : cases) {
    const std::vector<Json> records = smith->_validate_citations(c.markdown, c.seeds);
    EXPECT_EQ(Json(records), Json(c.expected)) << c.name;
  }
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(PagesmithCitationsTest, SeedWithALineThatIsNoNumberIsAnError) {
  const auto smith = builder();
  // Text that is no number is rejected, unlike the "1" in the table above, which is converted.
  const std::vector<Json> seeds = {Json{{"path", "a.py"}, {"line_start", "first"}, {"line_end", 1}}};
  EXPECT_THROW(smith->_validate_citations("", seeds), utils::ValueError);
  // An explicit null differs from a missing key: the bare x.py seed above has no line_start and
  // gets 0, but null throws.
  const std::vector<Json> null_line = {Json{{"path", "a.py"}, {"line_start", nullptr}}};
  EXPECT_THROW(smith->_validate_citations("", null_line), utils::ValueError);
  // A seed of a file the index does not hold is passed over before its lines are read.
  const std::vector<Json> unknown = {Json{{"path", "ghost.py"}, {"line_start", "first"}}};
  EXPECT_TRUE(smith->_validate_citations("", unknown).empty());
}

TEST_F(PagesmithCitationsTest, CitationPassCountsKeptAndDroppedCandidates) {
  // What a page's citation pass adds to the build's counters: records kept, candidates not kept.
  const std::string body = "[a.py:L1] then [a.py:L1] and [ghost.py:L2]\n```\n[B.py:L2]\n```\n";
  // A minimum of zero switches the top-up off, so x.py, offered below as a source file, must not
  // show up in the result.
  const auto smith = builder(wiki_with_minimum(0));
  // Counted on the raw body. After the scrub the ghost.py token is gone and the count would be 1
  // instead of 2, which would hide a dropped candidate.
  const std::size_t candidates = citation_candidates(body);
  const std::string scrubbed = smith->_scrub_inline_citations(body);
  EXPECT_EQ(scrubbed, "[a.py:L1] then [a.py:L1] and \n```\n[B.py:L2]\n```\n");
  std::vector<Json> citations = smith->_validate_citations(scrubbed, {});
  smith->_ensure_min_citations(citations, {"x.py"});
  EXPECT_EQ(candidates, 2u);
  // The citation inside the code block is quoted code, neither a candidate nor scrubbed; it is only read
  // where the whole page is validated.
  EXPECT_EQ(Json(citations), Json({record("a.py", 1, 1), record("B.py", 2, 2)}));

  const std::vector<Json> seeds = {Json{{"path", "x.py"}, {"line_start", 0}, {"line_end", 0}},
                                   Json{{"path", "z.py"}, {"line_start", 1}, {"line_end", 2}}};
  const std::vector<Json> seeded = smith->_validate_citations("[a.py:L1] [a.py:L1] [ghost.py:L2]", seeds);
  // Two of the three inline tokens are the same and ghost.py is not indexed, which leaves one
  // record; the x.py and z.py seeds add two more.
  EXPECT_EQ(seeded.size(), 3u);
}

// --- the minimum of cited files ------------------------------------------------------------------------

TEST_F(PagesmithCitationsTest, TopUpAddsWholeFilesOfThePlanUntilTheMinimum) {
  struct Case {
    std::string name;
    std::int64_t minimum;
    std::vector<std::string> source_files;
    std::vector<Json> added;
  };
  // Distinct files count towards the minimum, not records. With two files cited, a minimum of 5
  // leaves three places: x.py, z.py and w.py fill them, a.py is already cited, y.py is not indexed
  // and v.py comes too late. With a minimum of 9 the plan runs out first and the result simply
  // stays short: the backslash path equals the cited src/a.py and x.py is taken once.
  const std::vector<Case> cases = {
      {"indexed files not yet cited, in plan order, up to the minimum",
       5,
       {"x.py", "a.py", "y.py", "z.py", "w.py", "v.py"},
       {record("x.py", 0, 0), record("z.py", 0, 0), record("w.py", 0, 0)}},
      {"minimum already met", 2, {"x.py"}, {}},
      {"minimum zero", 0, {"x.py"}, {}},
      {"no source files", 5, {}, {}},
      {"backslashes and repeats", 9, {"src\\a.py", "x.py", "x.py", "..\\outside.py"}, {record("x.py", 0, 0)}},
  };
  for (const Case& c : cases) {
    const auto smith = builder(wiki_with_minimum(c.minimum));
    // Three records but two files, which is the count each case starts from.
    std::vector<Json> citations = {record("a.py", 1, 2), record("src/a.py", 3, 3), record("a.py", 5, 5)};
    std::vector<Json> expected = citations;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // The vector is extended in place and handed back by reference, which the address check below
    // pins.
    std::vector<Json>& returned = smith->_ensure_min_citations(citations, c.source_files);
    EXPECT_EQ(&returned, &citations) << c.name;
    EXPECT_EQ(Json(citations), Json(expected)) << c.name;
  }
}

// --- Sources and Related -------------------------------------------------------------------------------

TEST_F(PagesmithCitationsTest, SourcesAndRelatedSections) {
  struct Case {
    std::string name;
    std::string markdown;
    std::vector<Json> citations;
    std::vector<std::string> related;
    std::string expected;
  };
  // Links climb four levels because a page file lies in memory/lorebook/main/pages. Capital B has
  // a lower code point than a, hence B.py first. The two src/a.py records merge into one link
  // without line numbers, but a repeated related page is listed twice. Trailing white space goes
  // before a section is added, and a body with nothing to add still ends in one line feed.
  const std::vector<Case> cases = {
      {"nothing to add", "Body.\n\n  \n", {}, {"missing", "elsewhere"}, "Body.\n"},
      {"one line per file in code-point order, related pages that are stored",
       "# T\n\nBody.\n\n",
       {record("src/a.py", 1, 2), record("a.py", 3, 3), record("src/a.py", 5, 5), record("B.py", 0, 0)},
       {"intro", "missing", "elsewhere", "intro"},
       "# T\n\nBody.\n\n## Sources\n\n- [B.py](../../../../B.py)\n- [a.py](../../../../a.py)\n"
       "- [src/a.py](../../../../src/a.py)\n\n## Related\n\n- [intro](./intro.md)\n- [intro](./intro.md)\n"},
      {"related without sources", "Body.", {}, {"intro"}, "Body.\n\n## Related\n\n- [intro](./intro.md)\n"},
      {"a page that has a Sources section gets another",
       "Body.\n\n## Sources\n\n- [a.py](../../../../a.py)\n",
       {record("a.py", 0, 0)},
       {},
       "Body.\n\n## Sources\n\n- [a.py](../../../../a.py)\n\n## Sources\n\n- [a.py](../../../../a.py)\n"},
  };
  const auto smith = builder();
  for (const Case& c : cases) {
    PagePlan plan{
        .page_id = "p", .title = "P", .level = "module", .importance = "low", .description = "", .topic = ""};
    plan.related_pages = c.related;
    EXPECT_EQ(smith->_append_sources(c.markdown, c.citations, plan), c.expected) << c.name;
  }
}

// --- identifiers and claim scores -----------------------------------------------------------------------

TEST(CandidateIdentifiersTest, BackticksOfNamesThatAreNotFileNames) {
  struct Case {
    std::string markdown;
    Names expected;
  };
  // The part after the last dot is the name, so `os.path.join` gives join and `Parser.parse`
  // merges with `parse`. Three characters are enough, as in `_x1`, and two are not. Source-like
  // file endings are sorted out whatever their case, but .csv is not among them, which leaves csv
  // as a name. `np.` ends in its dot, so its last part is the empty string and still counts.
  // Fenced code is searched too, unlike in the scrub.
  const std::vector<Case> cases = {
      {"No code here.", {}},
      {"`ab` `1abc` `foo()` `a-b` `a b` `src/a.py` `x:y`", {}},
      {"`_x1` and `abc`", {"_x1", "abc"}},
      {"`os.path.join`", {"join"}},
      {"`Parser.parse` calls `parse`", {"parse"}},
      {"`config.yaml` `README.MD` `main.go` `styles.css` `helper.PY`", {}},
      {"`data.csv`", {"csv"}},
      {"`np.`", {""}},
      {"# `Heading`\n```\n`in_code`\n```\n| `cell` |", {"Heading", "in_code", "cell"}},
  };
  // Nothing is written or indexed, because picking names out of Markdown needs the text alone.
  IndexedRepo repo;
  const Pagesmith smith(repo.repo(), repo.root(), "main", nullptr, nullptr, config::WikiConfig(),
                        config::GenerationConfig());
  for (const Case& c : cases) EXPECT_EQ(smith._candidate_identifiers(c.markdown), c.expected) << c.markdown;
}

TEST_F(PagesmithCitationsTest, ClaimScoreIsTheShareOfResolvingNamesToThreeDecimals) {
  std::string ghosts15;
  Names ghost_names;
  // Fifteen unknown names beside helper give 1 of 16, or 0.0625. That value is exact in binary and
  // lies halfway between two results of three decimals, so the expected 0.062 pins rounding to the
  // even digit; rounding halves up would give 0.063.
  for (int i = 1; i <= 15; ++i) {
    ghost_names.insert("ghost" + std::to_string(i));
    ghosts15 += " `ghost" + std::to_string(i) + "`";
  }
  struct Case {
    std::string markdown;
    double score;
    Names unresolved;
  };
  // A page without names scores 1.0, so the division by zero names has to be avoided. Names form a
  // set: `Parser.parse` and `parse` are one name, found, hence 1 of 1. Case matters, so `Parse`
  // fails beside `parse`. The empty name from `np.` is counted and does not resolve, which halves
  // the score beside zulu.
  const std::vector<Case> cases = {
      {"Plain prose.", 1.0, {}},
      {"`Parser` `parse` `nothing_here`", 0.667, {"nothing_here"}},
      {"`helper`" + ghosts15, 0.062, ghost_names},
      {"`ghost1` `ghost2` `ghost3` `ghost4`", 0.0, {"ghost1", "ghost2", "ghost3", "ghost4"}},
      {"`run` `big` `xray` `mod.Parser.load_config`", 1.0, {}},
      {"`Parser.parse` and `parse`", 1.0, {}},
      {"`Parse` is not `parse`", 0.5, {"Parse"}},
      {"`np.` then `zulu`", 0.5, {""}},
  };
  LogCapture log(kLogger);
  const auto smith = builder();
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(smith->_verify_page_claims(c.markdown), c.score) << c.markdown;
    // Score and names come from separate calls on the same text and have to agree: 0.667 is 2 of
    // 3, with exactly one name listed.
    EXPECT_EQ(smith->_unresolved_identifiers(c.markdown), c.unresolved) << c.markdown;
  }
  EXPECT_TRUE(log.entries().empty());
}

// Uses its own repository because it rewrites rows and renames a table. The steps depend on their
// order: each lookup leaves an answer in the cache that the later steps and the final cache size
// rely on.
TEST(SymbolResolutionTest, AnswersAreCachedForTheBuildIncludingFailedLookups) {
  IndexedRepo repo;
  repo.write("src/a.py", kParserModule);
  repo.write("other/lang.py", "def only_elsewhere():\n    return 0\n");
  repo.index();
  Pagesmith smith(repo.repo(), repo.root(), "main", nullptr, nullptr, config::WikiConfig(),
                  config::GenerationConfig());
  storage::Database& db = testing_database(repo.repo());

  // Only symbols of source-language files count.
  db.execute("UPDATE files SET language = 'markdown' WHERE path = 'other/lang.py'");
  // The symbol is in the index, but its file now counts as markdown, so this false comes from the
  // language filter. It is also the answer held in the cache from here on.
  EXPECT_FALSE(smith._symbol_resolves("only_elsewhere"));
  EXPECT_TRUE(smith._symbol_resolves("parse"));
  EXPECT_FALSE(smith._symbol_resolves("Parse"));

  // Once answered, a name is not looked up again in the build: the index can change under it.
  db.execute("UPDATE files SET language = 'python' WHERE path = 'other/lang.py'");
  // The tables now contradict both cached answers: parse is gone and only_elsewhere would resolve.
  db.execute("UPDATE symbols SET name = 'renamed' WHERE name = 'parse'");
  EXPECT_FALSE(smith._symbol_resolves("only_elsewhere"));
  EXPECT_TRUE(smith._symbol_resolves("parse"));
  // Scoring goes through the same cache: `pkg.parse` is reduced to parse, still true, and
  // only_elsewhere is still false, so 1 of 2.
  EXPECT_DOUBLE_EQ(smith._verify_page_claims("`pkg.parse` `only_elsewhere`"), 0.5);

  // A failed lookup answers false for the rest of the build, on later pages too.
  db.execute("ALTER TABLE files RENAME TO files_away");
  // With the files table renamed the query fails, and the failure comes back as false instead of
  // an exception.
  EXPECT_FALSE(smith._symbol_resolves("helper"));
  db.execute("ALTER TABLE files_away RENAME TO files");
  // The table is back and helper is in the index, so this false can come only from the cache.
  EXPECT_FALSE(smith._symbol_resolves("helper"));
  // load_config is looked up for the first time here, after the table's return, and resolves, so
  // one failed lookup does not affect other names.
  EXPECT_EQ(smith._unresolved_identifiers("`helper` `load_config`"), (Names{"helper"}));
  // The five are only_elsewhere, parse, Parse, helper and load_config: a false answer takes an
  // entry just as a true one does.
  EXPECT_EQ(BuildStateAccess::of(smith)._symbol_resolve_cache.size(), 5u);

  // The next build asks again.
  smith._reset_build_state();
  EXPECT_TRUE(BuildStateAccess::of(smith)._symbol_resolve_cache.empty());
  // After the reset the answers follow the changed rows: helper was there all along,
  // only_elsewhere belongs to a python file again, and parse has been renamed.
  EXPECT_TRUE(smith._symbol_resolves("helper"));
  EXPECT_TRUE(smith._symbol_resolves("only_elsewhere"));
  EXPECT_FALSE(smith._symbol_resolves("parse"));
}

// --- claim scores of the page files --------------------------------------------------------------------

class VerifyAllPagesTest : public ::testing::Test {
 protected:
  // Builds a fresh repository for each test, since these tests leave page files, links and a pipe
  // in its tree.
  void SetUp() override {
    repo_.write("src/a.py", kParserModule);
    repo_.write("a.py", "def run():\n    return 0\n");
    repo_.index();
  }

  // The directory for main, whatever branch builder() is given. A rel_path is taken from its
  // parent, which is why rows begin with pages/.
  fs::path pages() const { return repo_.root() / "memory/lorebook/main/pages"; }
  std::unique_ptr<Pagesmith> builder(const std::string& branch = "main") {
    return std::make_unique<Pagesmith>(repo_.repo(), repo_.root(), branch, nullptr, nullptr,
                                       config::WikiConfig(), config::GenerationConfig());
  }
  static Json row(const std::string& page_id, const std::string& rel_path) {
    return Json{{"page_id", page_id}, {"rel_path", rel_path}};
  }

  IndexedRepo repo_;
};

TEST_F(VerifyAllPagesTest, ScoresRegularPageFilesAndLeavesOutTheRest) {
  write_file(pages() / "good.md", "# Good\n\nUses `parse` and `ghost_fn`.\n");
  write_file(pages() / "plain.md", "# Plain\n\nNo identifiers.\n");
  // An empty file gets no score at all, unlike plain.md, whose text without names scores 1.0.
  write_file(pages() / "empty.md", "");
  write_file(pages() / "target.md", "`parse`\n");
  // The target is relative to the link's own directory. target.md has no row of its own; if the
  // link were followed, its `parse` would add a score of 1.0 under the id link.
  fs::create_symlink("target.md", pages() / "link.md");
  // An ordinary open of a pipe for reading waits until someone opens it for writing, so reading
  // this page without checking the file type would hang the test. ASSERT ends the test if the pipe
  // cannot be made, as its row would then prove nothing.
  ASSERT_EQ(::mkfifo((pages() / "fifo.md").c_str(), 0600), 0);
  fs::create_directories(pages() / "dir.md");

  const std::vector<Json> rows = {
      row("good", "pages/good.md"),
      row("plain", "pages/plain.md"),
      row("empty", "pages/empty.md"),
      row("missing", "pages/missing.md"),
      row("no-path", ""),
      Json{{"page_id", "no-key"}},
      row("link", "pages/link.md"),
      row("fifo", "pages/fifo.md"),
      row("dir", "pages/dir.md"),
      // Stored rows are repository data: none may lead out of the page set's tree or the repository.
      row("climb", "../../../a.py"),
      row("absolute", (repo_.root() / "a.py").string()),
      // Without a page id, but also without a file: nothing to score, nothing to fail.
      Json{{"rel_path", "pages/missing.md"}},
  };
  // Rows that are passed over leave no entry rather than a zero, so an unscored page can be told
  // from a bad one.
  const std::map<std::string, double> scores = builder()->_verify_all_pages(rows);
  EXPECT_EQ(scores, (std::map<std::string, double>{{"good", 0.5}, {"plain", 1.0}}));
}

TEST_F(VerifyAllPagesTest, LinkedPageSetDirectoryCountsAsAbsent) {
  write_file(pages() / "good.md", "`parse`\n");
  fs::create_directory_symlink("main", repo_.root() / "memory/lorebook/linked");
  // The same row scores through the real directory, so the empty result on the next line is due to
  // the link and not to the page.
  EXPECT_EQ(builder("main")->_verify_all_pages({row("good", "pages/good.md")}).size(), 1u);
  EXPECT_TRUE(builder("linked")->_verify_all_pages({row("good", "pages/good.md")}).empty());
}

TEST_F(VerifyAllPagesTest, ScoresTheFirstTwoHundredThousandCharacters) {
  // Two-byte characters: a cut by bytes would fall before the identifier at character 150,000.
  std::string filler;
  // `ghost_a` starts after 8 + 150,000 + 1 characters, within the limit, but after more than
  // 300,000 bytes. Counting bytes would lose it and raise the score from 0.5 to 1.0.
  for (int i = 0; i < 150000; ++i) filler += "\xc3\xa9";
  write_file(pages() / "within.md", "`parse` " + filler + " `ghost_a`\n");
  std::string long_filler;
  // Here 8 + 199,990 + 1 = 199,999 characters precede `ghost_b`, so the cut falls right after its
  // opening backtick. A lone backtick marks no name, which leaves parse alone with 1 of 1.
  for (int i = 0; i < 199990; ++i) long_filler += "\xc3\xa9";
  write_file(pages() / "beyond.md", "`parse` " + long_filler + " `ghost_b`\n");
  const std::map<std::string, double> scores =
      builder()->_verify_all_pages({row("within", "pages/within.md"), row("beyond", "pages/beyond.md")});
  EXPECT_EQ(scores, (std::map<std::string, double>{{"beyond", 1.0}, {"within", 0.5}}));
}

TEST_F(VerifyAllPagesTest, RowWithTextButNoPageIdIsAnError) {
  write_file(pages() / "good.md", "`parse`\n");
  // The id is needed once there is text to score; the row without one in the table above passes
  // because its file is missing. nlohmann's own out_of_range does not derive from
  // std::out_of_range, so a plain at() on the row would not meet this expectation.
  EXPECT_THROW(builder()->_verify_all_pages({Json{{"rel_path", "pages/good.md"}}}), std::out_of_range);
}

}  // namespace
}  // namespace halvet_mordane::workers
