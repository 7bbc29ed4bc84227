/*
 * Runs the repository's code search over small files recorded through a QueryIndex and checks the
 * JSON it answers with. Files are recorded before the search that should see them; the result then
 * gives the matches of one page, a total, the paging flags and sometimes a warning. The total
 * covers everything searched, not just the page, so a page can be empty while the total is not.
 * Later tests compare the search with itself over different thread counts and page sizes, because
 * counting a file and searching it line by line must agree. Bounds are passed per call in a
 * CodeSearchLimits, so a few small files are enough to reach them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_queries_index.h"
#include "support/temp_repo.h"

namespace halvet_mordane::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::QueryIndex;

// (file, line, column) of every match of a result, in order.
std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> hits_of(const ordered_json& result) {
  // Keeps the order of the result, so comparing the returned list also checks that matches come by
  // file path and then by line.
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> hits;
  for (const ordered_json& match : result["matches"])
    hits.emplace_back(match["file"], match["line"], match["column"]);
  return hits;
}

using Hits = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

class CodeSearchTest : public ::testing::Test {
 protected:
  // A fresh index for each test, so paths and totals from one test cannot leak into another.
  QueryIndex index;
};

TEST_F(CodeSearchTest, ReturnsMatchingLinesWithContextLanguageComponentAndEnclosingSymbol) {
  const std::int64_t core = index.component("core");
  const std::int64_t shapes = index.source("src/shapes.py",
                                           "class Shape:\n"
                                           "    def area(self):\n"
                                           "        return compute_area(self)  # compute_area twice\n"
                                           "\n"
                                           "compute_area = None\n",
                                           "python", core);
  index.symbol(shapes, "Shape", "class", 1, 3);
  index.symbol(shapes, "area", "method", 2, 3);

  const ordered_json result = index.repo().search_code("compute_area");
  const ordered_json expected = {
      {"query", "compute_area"},
      {"is_regex", false},
      {"matches",
       {{{"file", "src/shapes.py"},
         {"line", 3},
         {"column", 15},
         {"content", "return compute_area(self)  # compute_area twice"},
         {"context_before",
          {{{"line", 1}, {"content", "class Shape:"}}, {{"line", 2}, {"content", "    def area(self):"}}}},
         {"context_after",
          {{{"line", 4}, {"content", ""}}, {{"line", 5}, {"content", "compute_area = None"}}}},
         {"language", "python"},
         {"component", "core"},
         {"symbol", {{"name", "area"}, {"kind", "method"}, {"fqn", std::to_string(shapes) + ".area.2"}}}},
        {{"file", "src/shapes.py"},
         {"line", 5},
         {"column", 0},
         {"content", "compute_area = None"},
         {"context_before",
          {{{"line", 3}, {"content", "        return compute_area(self)  # compute_area twice"}},
           {{"line", 4}, {"content", ""}}}},
         {"context_after", ordered_json::array()},
         {"language", "python"},
         {"component", "core"},
         {"symbol", nullptr}}}},
      {"total_count", 2},
      {"truncated", false},
      {"has_more", false},
      {"offset", 0}};
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(result.dump(), expected.dump());
}

TEST_F(CodeSearchTest, ContextStopsAtTheEdgesOfTheFile) {
  index.source("a.py", "hit one\nmiddle\nhit two\n");
  const ordered_json result = index.repo().search_code("hit", false, "", "", true, 2);
  EXPECT_EQ(result["matches"][0]["context_before"], ordered_json::array());
  EXPECT_EQ(result["matches"][0]["context_after"].size(), 2u);
  // The newline that ends the file opens no further line; otherwise the last hit would have an
  // empty line as context.
  EXPECT_EQ(result["matches"][1]["context_after"], ordered_json::array());
  const ordered_json none = index.repo().search_code("hit", false, "", "", true, 0);
  EXPECT_EQ(none["matches"][0]["context_before"], ordered_json::array());
  EXPECT_EQ(none["matches"][0]["context_after"], ordered_json::array());
}

TEST_F(CodeSearchTest, PagingKeepsTheTotalExact) {
  index.source("a.py", "x = 1\nx = 2\n");
  index.source("b.py", "nothing\nx = 3\n");
  struct Case {
    std::int64_t limit;
    std::int64_t offset;
    Hits hits;
    bool truncated;
    bool has_more;
  };
  // There are three matches, two in a.py and one in b.py. A page of two leaves one over, so both
  // flags are true; an offset of 5 lies past the end and gives an empty page with both flags
  // false; a limit of 0 returns nothing but still reports that more remains.
  const std::vector<Case> cases = {
      {2, 0, {{"a.py", 1, 0}, {"a.py", 2, 0}}, true, true},
      {2, 2, {{"b.py", 2, 0}}, false, false},
      {2, 5, {}, false, false},
      {0, 0, {}, true, true},
  };
  for (const Case& c : cases) {
    const ordered_json result = index.repo().search_code("x =", false, "", "", true, 2, c.limit, c.offset);
    EXPECT_EQ(hits_of(result), c.hits) << c.limit << "/" << c.offset;
    // The total stays 3 on every page, including the empty ones.
    EXPECT_EQ(result["total_count"], 3);
    EXPECT_EQ(result["truncated"], c.truncated) << c.limit << "/" << c.offset;
    EXPECT_EQ(result["has_more"], c.has_more) << c.limit << "/" << c.offset;
    EXPECT_EQ(result["offset"], c.offset);
  }
}

TEST_F(CodeSearchTest, ColumnsCountCodePointsOfTheComparedLine) {
  index.source("u.py", "ÉÉ foo FOO\n5 \u212A\nİİ foo\n");
  // "É" takes two bytes in UTF-8, so a byte count would put the first hit at 5. Counted in code
  // points it is at 3.
  EXPECT_EQ(hits_of(index.repo().search_code("foo")), (Hits{{"u.py", 1, 3}, {"u.py", 3, 3}}));
  EXPECT_EQ(hits_of(index.repo().search_code("FOO")), (Hits{{"u.py", 1, 7}}));
  // Case-insensitive search lower-cases with the full Unicode mapping: the Kelvin sign is a "k", and
  // "İ" becomes two code points, which moves the column in the compared line.
  EXPECT_EQ(hits_of(index.repo().search_code("k", false, "", "", false)), (Hits{{"u.py", 2, 2}}));
  EXPECT_EQ(hits_of(index.repo().search_code("FOO", false, "", "", false)),
            (Hits{{"u.py", 1, 3}, {"u.py", 3, 5}}));
  EXPECT_EQ(hits_of(index.repo().search_code("éé", false, "", "", false)), (Hits{{"u.py", 1, 0}}));
}

TEST_F(CodeSearchTest, LinesSplitAtEveryPythonLineBoundary) {
  // The literal is broken after the hex escapes because the "f" of "foo" is itself a hex digit and
  // would be read as part of the escape. "\r\n" counts as one boundary, which makes nine lines in
  // all.
  index.source("b.py",
               "foo\r\nfoo\rfoo\x0b"
               "foo\x0c"
               "foo\x1c"
               "foo\xc2\x85"
               "foo\xe2\x80\xa8"
               "foo\xe2\x80\xa9"
               "foo\n");
  const ordered_json result = index.repo().search_code("foo");
  EXPECT_EQ(result["total_count"], 9);
  EXPECT_EQ(result["matches"][8]["line"], 9);
  // The last entry before the match is the nearest line, and it comes without the separator
  // character that ended it.
  EXPECT_EQ(result["matches"][8]["context_before"][1]["content"], "foo");
  // Every line, empty ones included, holds the empty text; the final boundary adds no line.
  index.source("c.py", "a\n\nb\n");
  EXPECT_EQ(index.repo().search_code("", false, "c.py")["total_count"], 3);
  // No line holds a line break.
  EXPECT_EQ(index.repo().search_code("foo\nfoo")["total_count"], 0);
}

TEST_F(CodeSearchTest, UndecodableBytesAreReplacedNotFatal) {
  // Neither byte can start a UTF-8 sequence, so each becomes one U+FFFD. Two of those and a space
  // put "foo" at column 3.
  index.source("bin.py", "\xff\xfe foo\n");
  const ordered_json match = index.repo().search_code("foo")["matches"][0];
  EXPECT_EQ(match["column"], 3);
  EXPECT_EQ(match["content"], "\xEF\xBF\xBD\xEF\xBF\xBD foo");
  // The query is compared with the decoded text, so searching for the replacement character finds
  // the place where bad bytes were.
  EXPECT_EQ(index.repo().search_code("\xEF\xBF\xBD foo")["total_count"], 1);
  EXPECT_EQ(index.repo().search_code("F.O", true, "", "", false)["matches"][0]["column"], 3);
}

TEST_F(CodeSearchTest, RegularExpressionsMatchPerLine) {
  index.source("r.py", "def a():\n    def inner():\nclass B:\n  pass\n");
  EXPECT_EQ(hits_of(index.repo().search_code("^def", true)), (Hits{{"r.py", 1, 0}}));
  EXPECT_EQ(hits_of(index.repo().search_code("DEF \\w+", true, "", "", false)),
            (Hits{{"r.py", 1, 0}, {"r.py", 2, 4}}));
  EXPECT_EQ(hits_of(index.repo().search_code(":$", true)),
            (Hits{{"r.py", 1, 7}, {"r.py", 2, 15}, {"r.py", 3, 7}}));

  // A pattern that does not compile is reported in the result, not thrown. This answer has only
  // these three keys, so a caller has to look for "error" before reading the paging fields.
  const ordered_json error = index.repo().search_code("(unclosed", true);
  EXPECT_EQ(
      error.dump(),
      R"({"error":"Invalid regex pattern: missing ), unterminated subpattern at position 0","matches":[],)"
      R"("total_count":0})");
}

TEST_F(CodeSearchTest, FilePatternComponentAndSourceOnlyNarrowTheCandidates) {
  const std::int64_t core = index.component("core");
  for (std::string path :
       {"src/a.py", "src/deep/B.PY", "docs/guide.md", "notes.TXT", "config.yaml", "what?.js"}) {
    // All files are recorded as "python", whatever their ending, and only src/a.py belongs to the
    // component. The source-only search below can therefore not be choosing by language.
    index.source(path, "needle\n", "python", path == "src/a.py" ? std::optional(core) : std::nullopt);
  }
  const auto files = [](const ordered_json& result) {
    std::vector<std::string> out;
    for (const ordered_json& match : result["matches"]) out.push_back(match["file"]);
    return out;
  };
  // The file pattern ignores case, since it also finds "B.PY", and it reaches into nested
  // directories.
  EXPECT_EQ(files(index.repo().search_code("needle", false, "**/*.py")),
            (std::vector<std::string>{"src/a.py", "src/deep/B.PY"}));
  EXPECT_EQ(files(index.repo().search_code("needle", false, "what?.js")),
            (std::vector<std::string>{"what?.js"}));
  // A question mark in the file pattern stands for itself. "what?.js" is found by its exact name,
  // but "?hat?.js" finds nothing, because the first "?" does not match the "w".
  EXPECT_EQ(files(index.repo().search_code("needle", false, "?hat?.js")), (std::vector<std::string>{}));
  EXPECT_EQ(files(index.repo().search_code("needle", false, "", "core")),
            (std::vector<std::string>{"src/a.py"}));
  // Source-only leaves out guide.md and notes.TXT by their endings, the upper-case one too, and
  // keeps config.yaml.
  EXPECT_EQ(files(index.repo().search_code("needle", false, "", "", true, 2, 50, 0, true)),
            (std::vector<std::string>{"config.yaml", "src/a.py", "src/deep/B.PY", "what?.js"}));
}

TEST_F(CodeSearchTest, FilesMissingOnDiskAreSkipped) {
  index.source("a.py", "needle\n");
  // Records the path without writing a file, like a file deleted since it was indexed. The search
  // must go on to z.py instead of failing or stopping there.
  index.file("gone.py");
  index.source("z.py", "needle\n");
  EXPECT_EQ(index.repo().search_code("needle")["total_count"], 2);
}

// The root comes from the repository, not from where the index file lies: a per-branch index or a
// server data directory sits at another depth.
TEST(CodeSearchRootTest, TheIndexMayLieAnywhere) {
  for (std::string db_path : {"index.db", "data/branches/feature/x/index.db"}) {
    QueryIndex index(db_path);
    index.source("src/a.py", "needle\n");
    EXPECT_EQ(index.repo().search_code("needle")["total_count"], 1) << db_path;
  }
}

TEST_F(CodeSearchTest, StoredPathsNeverLeadOutOfTheRoot) {
  test_support::TempDir outside;
  test_support::write_file(outside / "secret.py", "needle\n");
  test_support::write_file(outside / "dir/secret.py", "needle\n");
  fs::create_symlink(outside / "secret.py", index.root() / "link.py");
  fs::create_symlink(outside / "dir", index.root() / "linked_dir");
  fs::create_directories(index.root() / "sub");
  // The paths cover a linked file, a file below a linked directory, a climb through "..", an
  // absolute path, and a climb that first enters a real directory.
  const std::vector<std::string> escaping = {"link.py", "linked_dir/secret.py",
                                             "../" + outside.path().filename().string() + "/secret.py",
                                             (outside / "secret.py").string(), "sub/../../secret.py"};
  for (const std::string& path : escaping) index.file(path);
  // One ordinary file shows that the search did run; without it, a search that found nothing at
  // all would pass too.
  index.source("inside.py", "needle\n");
  const ordered_json result = index.repo().search_code("needle");
  EXPECT_EQ(hits_of(result), (Hits{{"inside.py", 1, 0}}));
}

TEST_F(CodeSearchTest, BoundsOnFilesBytesAndResultsAreReported) {
  index.source("a.py", "needle\nneedle\n");
  index.source("big.py", std::string(2000, 'x') + " needle\n");
  index.source("c.py", "needle\n");

  CodeSearchLimits small_files;
  // big.py has 2008 bytes, so it is left out and named in the warning, while the matches of the
  // files around it, two and one, still count.
  small_files.max_file_bytes = 1000;
  ordered_json result = index.repo().search_code("needle", false, "", "", true, 2, 50, 0, false, small_files);
  EXPECT_EQ(result["total_count"], 3);
  EXPECT_EQ(result["warning"],
            "1 files larger than 1000 bytes were not searched; total_count covers only what was searched");

  CodeSearchLimits few_bytes;
  // a.py takes 14 of the 20 bytes. The next file in path order would go over the budget, so the
  // reading stops there and two matches remain. The warning names the bytes read, not the budget.
  few_bytes.max_total_bytes = 20;
  result = index.repo().search_code("needle", false, "", "", true, 2, 50, 0, false, few_bytes);
  EXPECT_EQ(result["total_count"], 2);
  EXPECT_EQ(result["warning"], "stopped after reading 14 bytes; total_count covers only what was searched");

  CodeSearchLimits one_file;
  // Only the first file in path order is searched, and a.py holds two matches.
  one_file.max_files = 1;
  EXPECT_EQ(index.repo().search_code("needle", false, "", "", true, 2, 50, 0, false, one_file)["total_count"],
            2);

  CodeSearchLimits few_results;
  // The request asks for a million results but the cap allows two.
  few_results.max_results = 2;
  few_results.max_context_lines = 1;
  result = index.repo().search_code("needle", false, "", "", true, 1000, 1'000'000, 0, false, few_results);
  EXPECT_EQ(result["matches"].size(), 2u);
  EXPECT_EQ(result["matches"][1]["context_before"].size(), 1u);
  EXPECT_EQ(result["total_count"], 4);
  // The two flags part here. Four matches fit within the million asked for, so the page is not
  // truncated by the request, yet only two came back, so more remain.
  EXPECT_EQ(result["has_more"], true);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_TRUE(result.contains("warning"));
  EXPECT_FALSE(index.repo().search_code("needle").contains("warning"));
}

TEST_F(CodeSearchTest, APatternThatKeepsHittingTheBacktrackingLimitIsGivenUp) {
  std::string content;
  for (int i = 0; i < 5; ++i) content += std::string(40, 'a') + "b\n";
  content += "aaa\n";
  index.source("a.py", content);
  CodeSearchLimits limits;
  limits.regex_match_limit = 10'000;
  limits.max_regex_limit_hits = 3;
  const ordered_json result = index.repo().search_code("(a+)+$", true, "", "", true, 2, 50, 0, false, limits);
  EXPECT_EQ(result["total_count"], 0);
  EXPECT_EQ(
      result["warning"],
      "the pattern ran into its backtracking limit 3 times and the search was stopped; total_count covers "
      "only what was searched");
  limits.max_regex_limit_hits = 100;
  const ordered_json later = index.repo().search_code("(a+)+$", true, "", "", true, 2, 50, 0, false, limits);
  EXPECT_EQ(hits_of(later), (Hits{{"a.py", 6, 0}}));
  EXPECT_EQ(later["warning"],
            "5 lines ran into the pattern's backtracking limit and count as not matching; total_count covers "
            "only what was searched");
}

TEST_F(CodeSearchTest, AnUnreadableRootIsReportedInsteadOfSilentlyFindingNothing) {
  auto db = std::make_shared<Database>(index.root() / "elsewhere.db");
  db->connect();
  db->create_schema();
  db->execute("INSERT INTO files (path, language, content_hash) VALUES ('a.py', 'python', ?)",
              {std::string(64, 'a')});
  // The index is readable but the root directory does not exist. The recorded file makes sure
  // there is something to search, and the warning tells this case apart from a search without
  // matches.
  Repository repo(db, index.root() / "no-such-dir");
  const ordered_json result = repo.search_code("x");
  EXPECT_EQ(result["total_count"], 0);
  EXPECT_TRUE(result["warning"].get<std::string>().find("cannot be opened") != std::string::npos);
}

// Files of mixed text for the tests of the searching threads and the tallies: many files so that
// several threads have work, lines that hold a pattern's required text and lines that do not,
// undecodable bytes, every kind of line boundary, lines that run into a small backtracking limit,
// empty files and a file larger than the per-file cap.
class CodeSearchPassTest : public CodeSearchTest {
 protected:
  void SetUp() override {
    const std::vector<std::string> pieces = {
        "def __init__(self):\n",
        "    self.assertEqual(a, b)\n",
        "import os\n",
        "import  os, sys\r\n",
        "def run_impl(x):\n",
        "\tdef nested_impl(y):  # TODO\n",
        "class Foo(Bar):\n",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab\n",
        "daaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab\n",
        "dddddddddddddddddddddddddddddddddddddddddddddddddddddd\n",
        "x|y de f? def\x0b",
        "caf\xc3\xa9 \xe2\x84\xaa STRASSE stra\xc3\x9f"
        "e\xe2\x80\xa8",
        "\xff\xfe def __init__ \xc3\x28\n",
        "return None\x1c",
        "\n",
        "(x) [y] {z}\xc2\x85",
        "    value = get_value(2024) or set_default_impl(1999)\n",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa_y(7)\n",
        "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4 = 12 + 345\n",
    };
    // The texts come from fixed arithmetic, so each run sees the same files. File f gets (f × 7) %
    // 23 lines, which leaves files 0, 23 and 46 empty and gives 660 lines in all. File 1, for
    // example, takes pieces 5, 8, 11, 14, 17, 1 and 4.
    for (int f = 0; f < 60; ++f) {
      std::string content;
      for (int line = 0; line < (f * 7) % 23; ++line)
        content += pieces[static_cast<std::size_t>(f * 5 + line * 3) % pieces.size()];
      char name[32];
      // Spreading the files over three directories makes path order differ from the order of
      // recording: pkg0/m03.py is recorded fourth but sorts second.
      std::snprintf(name, sizeof name, "pkg%d/m%02d.py", f % 3, f);
      index.source(name, content);
    }
    // 6016 bytes, over the 5000-byte cap the tests set. Its first line would match many of the
    // queries, so searching it by mistake would change the totals.
    index.source("pkg1/big.py", std::string(3000, 'd') + " def __init__\n" + std::string(3000, 'a') + "b\n");
  }

  struct Case {
    std::string query;
    bool is_regex;
    bool case_sensitive = true;
    std::string file_pattern = "";
  };

  static std::vector<Case> cases() {
    std::vector<Case> out = {
        {"def __init__", false},
        {"self.assert", false},
        {"DEF", false, false},
        {"", false},
        {"import", false},
        {"\xc3\xa9", false},
        {"stra\xc3\x9f"
         "e",
         false, false},
        {"\xef\xbf\xbd", false},
        {"o", false, true, "pkg1/*"},
    };
    // The patterns differ in what plain text a match must hold. Some have a fixed part at the
    // start, middle or end; others, such as "x|y" or "^$", offer none; and some backtrack heavily
    // on the long runs of "a". An optional letter, as in "def?", must not be taken as required.
    for (const std::string pattern : {R"(def \w+_impl\()",
                                      R"(import\s+os)",
                                      "^def",
                                      R"(\bdef\b)",
                                      "de f?",
                                      "def?",
                                      "x|y",
                                      "x\\|y",
                                      R"([|]y)",
                                      "(?:d|x)e",
                                      "a(a+)+b$",
                                      "d(a+)+$",
                                      "(a+)+$",
                                      R"(\w+_impl\()",
                                      "^$",
                                      "(?i)DEF",
                                      R"(\(x\))",
                                      "def{1}",
                                      R"(\Aimport)",
                                      "\\bstra",
                                      "caf.",
                                      "e$",
                                      "TODO",
                                      R"((get|set)_\w+\()",
                                      R"(\d{4,})",
                                      R"(\w+\w+_y)",
                                      R"(\w*\w*\w*_x)",
                                      R"(\w+(?:_impl|_value)\()",
                                      "[a-z]{5,}",
                                      R"(\s\d{3,}\))"}) {
      // Each pattern runs in both case modes, since text required in one case may appear in
      // another when case is ignored.
      out.push_back({pattern, true});
      out.push_back({pattern, true, false});
    }
    return out;
  }

  ordered_json search(const Case& c, std::int64_t limit, std::int64_t offset,
                      const CodeSearchLimits& limits) {
    return index.repo().search_code(c.query, c.is_regex, c.file_pattern, "", c.case_sensitive, 1, limit,
                                    offset, false, limits);
  }

  static CodeSearchLimits capped(std::int64_t threads) {
    CodeSearchLimits limits;
    limits.threads = threads;
    limits.max_file_bytes = 5000;  // big.py is left out
    // As large as the biggest page the tests ask for, so a page of everything is not cut short by
    // the cap.
    limits.max_results = 100'000;
    // Small enough for the long runs of "a" to reach it, while the next limit is high, so that
    // those lines are counted in the warning and do not end the search.
    limits.regex_match_limit = 3'000;
    limits.max_regex_limit_hits = 1'000;
    return limits;
  }
};

// One thread or many, the same answer: the pass takes the files in path order whoever searched them.
TEST_F(CodeSearchPassTest, AnswersDoNotDependOnTheNumberOfThreads) {
  for (const Case& c : cases()) {
    // The second page starts deep in the list. For the empty query, which matches all 660 lines,
    // it falls inside the list; for rare queries it lies past the end.
    for (const auto& [limit, offset] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{50, 0}, {3, 400}}) {
      // The next three limits end the pass early: at a number of backtracking hits, of bytes or of
      // files. This is where threads could matter most, since one of them may already have
      // searched a file beyond the stopping point, and that work must not show in the answer.
      CodeSearchLimits stopping = capped(1);
      stopping.max_regex_limit_hits = 4;
      CodeSearchLimits few_bytes = capped(1);
      few_bytes.max_total_bytes = 2'000;
      CodeSearchLimits few_files = capped(1);
      few_files.max_files = 17;
      for (CodeSearchLimits limits : {capped(1), stopping, few_bytes, few_files}) {
        const std::string one = search(c, limit, offset, limits).dump();
        // 64 is more than the 61 files, so some threads may find nothing to do.
        for (const std::int64_t threads : {3, 64}) {
          limits.threads = threads;
          // Comparing the whole dump covers matches, context, flags and the warning, not just the
          // total.
          EXPECT_EQ(search(c, limit, offset, limits).dump(), one)
              << c.query << " regex=" << c.is_regex << " threads=" << threads << " limit=" << limit
              << " offset=" << offset;
        }
      }
    }
  }
}

// Files off the page are only counted, and a regular expression's required text passes over the
// lines without it; files on the page are searched line by line. Counting everything (a page of
// nothing) and searching everything (a page of everything) give the same total and warning, and every
// page is the matching slice of the whole list.
TEST_F(CodeSearchPassTest, CountedFilesAgreeWithFilesSearchedLineByLine) {
  for (const Case& c : cases()) {
    for (const std::int64_t threads : {1, 4}) {
      const CodeSearchLimits limits = capped(threads);
      const ordered_json everything = search(c, 100'000, 0, limits);
      // A limit of 0 puts no file on the page, so the total and the warning come from counting
      // alone.
      const ordered_json counted = search(c, 0, 0, limits);
      EXPECT_EQ(counted["total_count"], everything["total_count"]) << c.query << " regex=" << c.is_regex;
      // The warning is absent when nothing was left out, so a missing one is read as empty text on
      // both sides.
      EXPECT_EQ(counted.value("warning", ""), everything.value("warning", "")) << c.query;
      const ordered_json& all = everything["matches"];
      // The slices below are taken from this list, so they mean something only if it holds every
      // match. That is why a shortfall ends the test here.
      ASSERT_EQ(static_cast<std::int64_t>(all.size()), everything["total_count"].get<std::int64_t>())
          << c.query;
      // The offset stays below the size of the list, which keeps the subtraction further down from
      // wrapping around. With 25 matches the pages start at 0, 11 and 22, and the last one holds
      // min(4, 3) = 3.
      for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(all.size()); offset += 11) {
        const ordered_json page = search(c, 4, offset, limits);
        EXPECT_EQ(page["total_count"], everything["total_count"]) << c.query << " offset=" << offset;
        for (std::size_t k = 0; k < page["matches"].size(); ++k) {
          EXPECT_EQ(page["matches"][k].dump(), all[static_cast<std::size_t>(offset) + k].dump())
              << c.query << " offset=" << offset;
        }
        EXPECT_EQ(page["matches"].size(),
                  std::min<std::size_t>(4, all.size() - static_cast<std::size_t>(offset)));
      }
    }
  }
}

// The required text is a shortcut, never a change of answer: lines without it are not matched, and
// lines that hold it are matched by the whole pattern, wherever in the pattern the text sits.
TEST_F(CodeSearchTest, TheRequiredTextOnlyPassesOverLinesThatCannotMatch) {
  index.source("l.py", "define x\nde fine\ndef\nxdef y\n(def) z\n  def\tq\n");
  const std::vector<std::pair<std::string, Hits>> cases = {
      {"def ", {{"l.py", 4, 1}}},
      {"def?",
       {{"l.py", 1, 0}, {"l.py", 2, 0}, {"l.py", 3, 0}, {"l.py", 4, 1}, {"l.py", 5, 1}, {"l.py", 6, 2}}},
      {"^def", {{"l.py", 1, 0}, {"l.py", 3, 0}}},
      {R"(\bdef\b)", {{"l.py", 3, 0}, {"l.py", 5, 1}, {"l.py", 6, 2}}},
      {R"(\(def\))", {{"l.py", 5, 0}}},
      {"fine|q", {{"l.py", 1, 2}, {"l.py", 2, 3}, {"l.py", 6, 6}}},
      {"x(?:def)? ", {{"l.py", 4, 0}}},
      {"de[f ]",
       {{"l.py", 1, 0}, {"l.py", 2, 0}, {"l.py", 3, 0}, {"l.py", 4, 1}, {"l.py", 5, 1}, {"l.py", 6, 2}}},
      {"def{2}", {}},
      {R"(\w+ine\b)", {{"l.py", 1, 0}, {"l.py", 2, 3}}},
      {"(?:de|x)f[a-z]+", {{"l.py", 1, 0}}},
      {R"(\w\s\w)", {{"l.py", 1, 5}, {"l.py", 2, 1}, {"l.py", 4, 3}, {"l.py", 6, 4}}},
      {R"([a-z]{4,})", {{"l.py", 1, 0}, {"l.py", 2, 3}, {"l.py", 4, 0}}},
      {R"(\(\w+\)\s*z)", {{"l.py", 5, 0}}},
  };
  for (const auto& [pattern, hits] : cases) {
    EXPECT_EQ(hits_of(index.repo().search_code(pattern, true, "", "", true, 0, 50)), hits) << pattern;
    // The same on a page of nothing, where only the tallies count.
    EXPECT_EQ(index.repo().search_code(pattern, true, "", "", true, 0, 0)["total_count"], hits.size())
        << pattern;
  }
}

// A line without the required text is passed over only when it is too short to reach the
// backtracking limit: long lines that lack it still run into the limit, and are counted as such.
TEST_F(CodeSearchTest, LongLinesWithoutTheRequiredTextStillCountTheirLimitHits) {
  // The four long lines lack "_x", so they could be ruled out without running the pattern. That
  // would leave the total right but lose the limit hits from the warning. "short" lacks the text
  // too but is too short to reach the limit, and "b_x" is the single match.
  std::string content;
  for (int i = 0; i < 4; ++i) content += std::string(600, 'a') + "x\n";
  content += "short\nb_x\n";
  index.source("long.py", content);
  CodeSearchLimits limits;
  limits.regex_match_limit = 20'000;
  // The first page searches the file line by line and the second only counts it. Both must report
  // the same total and the same four limit hits.
  for (const std::int64_t page : {50, 0}) {
    const ordered_json result =
        index.repo().search_code(R"(\w*\w*\w*_x)", true, "", "", true, 0, page, 0, false, limits);
    EXPECT_EQ(result["total_count"], 1) << page;
    EXPECT_EQ(result["warning"],
              "4 lines ran into the pattern's backtracking limit and count as not matching; total_count "
              "covers only what was searched")
        << page;
  }
}

}  // namespace
}  // namespace halvet_mordane::storage
