/*
 * Checks how the repository lists indexed files and a file's imports, using a small index that
 * each test builds for itself. A glob pattern is first validated, then turned into a broad SQL
 * LIKE pattern for the database; where LIKE cannot express it exactly, the rows are matched again
 * in memory. Paging therefore happens in either place, and both must give the same kind of page,
 * total and truncated flag. Several results are compared as dumped JSON, so key order and null
 * values count too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_queries_index.h"

namespace halvet_mordane::storage {
namespace {

using nlohmann::ordered_json;
using testing::QueryIndex;

// Keeps the listing's order, so comparisons with its result check sorting as well as content.
std::vector<std::string> paths_of(const FileListing& listing) {
  std::vector<std::string> paths;
  for (const ordered_json& entry : listing.files) paths.push_back(entry["path"]);
  return paths;
}

// An unmatched ']' wins over an empty class: in "a[]]" the first ']' closes the class and the
// second, at position 3, is what gets reported. Positions count characters, not bytes: "é" takes
// two bytes in UTF-8, yet the bracket after it is at position 1. In "[[a]" the single ']' closes
// one of two openings, which leaves the pattern unclosed.
TEST(GlobPatternTest, ValidationReportsTheFirstFault) {
  QueryIndex index;
  struct Case {
    std::string pattern;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"*.py", std::nullopt},
      {"[ab]?.py", std::nullopt},
      {"a]b", "INVALID_PATTERN: Unmatched ']' at position 1"},
      {"é]", "INVALID_PATTERN: Unmatched ']' at position 1"},
      {"[abc", "INVALID_PATTERN: Unclosed '[' in pattern"},
      {"[[a]", "INVALID_PATTERN: Unclosed '[' in pattern"},
      {"[]", "INVALID_PATTERN: Empty character class '[]'"},
      {"x[]y", "INVALID_PATTERN: Empty character class '[]'"},
      {"a[]]", "INVALID_PATTERN: Unmatched ']' at position 3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(index.repo()._validate_fnmatch_pattern(c.pattern), c.error) << c.pattern;
}

TEST(GlobPatternTest, LikePatternAndExactGlob) {
  QueryIndex index;
  EXPECT_EQ(index.repo()._glob_to_sql_like("**/test_?.py"), "%test__.py");
  // A whole character class becomes a single "_", which forgets the characters it allowed.
  EXPECT_EQ(index.repo()._glob_to_sql_like("src/[ab]*.[ch]"), "src/_%._");
  EXPECT_EQ(index.repo()._glob_to_sql_like("src\\*.py"), "src/%.py");
  // The form for exact matching uses forward slashes and folds "**" into "*", but keeps the slash
  // after "**", unlike the LIKE form.
  EXPECT_EQ(index.repo()._normalize_fnmatch_pattern("src\\**\\**"), "src/*/*");
  EXPECT_EQ(index.repo()._normalize_fnmatch_pattern("**/x/**.py"), "*/x/*.py");
}

// Eight files, of which only src/app.py has a component and symbols and only README.md is not
// Python. The upper-case extension of c.PY and the sibling directory src2 are there for the case
// and prefix tests.
class FileListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::int64_t core = index.component("core");
    const std::int64_t app = index.file("src/app.py", "python", core);
    index.symbol(app, "a");
    index.symbol(app, "b", "function", 2, 2);
    for (std::string path :
         {"a.py", "test_a.py", "test_ab.py", "tests/test_a.py", "src/deep/c.PY", "src2/z.py"}) {
      index.file(path);
    }
    index.file("README.md", "markdown");
  }

  QueryIndex index;
};

TEST_F(FileListingTest, ListsEveryFileInPathOrderWithItsComponent) {
  const FileListing listing = index.repo().list_indexed_files();
  // Paths are ordered by character code: "R" comes before the lower-case letters, and "src/"
  // before "src2/" because "/" is lower than "2".
  EXPECT_EQ(paths_of(listing),
            (std::vector<std::string>{"README.md", "a.py", "src/app.py", "src/deep/c.PY", "src2/z.py",
                                      "test_a.py", "test_ab.py", "tests/test_a.py"}));
  EXPECT_EQ(listing.total_count, 8);
  EXPECT_FALSE(listing.truncated);
  EXPECT_EQ(listing.error, std::nullopt);
  EXPECT_EQ(listing.files[2].dump(), R"({"path":"src/app.py","language":"python","component":"core"})");
  // A file without a component keeps the key with a null value, so readers need not test for its
  // presence.
  EXPECT_EQ(listing.files[1].dump(), R"({"path":"a.py","language":"python","component":null})");
}

TEST_F(FileListingTest, PatternsFilterBroadlyInTheDatabaseAndExactlyInMemory) {
  struct Case {
    std::string pattern;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      // "*" crosses "/" and the LIKE pre-selection ignores ASCII case.
      {"*.py",
       {"a.py", "src/app.py", "src/deep/c.PY", "src2/z.py", "test_a.py", "test_ab.py", "tests/test_a.py"}},
      // "?" is exactly one character of the whole path, case-sensitively.
      {"?.py", {"a.py"}},
      {"test_?.py", {"test_a.py"}},
      {"**/test_?.py", {"tests/test_a.py"}},
      {"test_[!b]?.py", {"test_ab.py"}},
      {"",
       {"README.md", "a.py", "src/app.py", "src/deep/c.PY", "src2/z.py", "test_a.py", "test_ab.py",
        "tests/test_a.py"}},
  };
  for (const Case& c : cases) {
    const FileListing listing = index.repo().list_indexed_files("", c.pattern);
    EXPECT_EQ(paths_of(listing), c.paths) << c.pattern;
    // The total counts the files left after exact matching, not the wider set that LIKE selected.
    EXPECT_EQ(listing.total_count, static_cast<std::int64_t>(c.paths.size())) << c.pattern;
  }
}

TEST_F(FileListingTest, MalformedPatternsAreReportedWithoutAQuery) {
  // The error text is what tells a malformed pattern from a valid one that matches no file; the
  // other fields look the same in both cases.
  const FileListing listing = index.repo().list_indexed_files("", "src/[abc");
  EXPECT_TRUE(listing.files.empty());
  EXPECT_EQ(listing.total_count, 0);
  EXPECT_FALSE(listing.truncated);
  EXPECT_EQ(listing.error, "INVALID_PATTERN: Unclosed '[' in pattern");
}

TEST_F(FileListingTest, PagesInTheDatabaseAndInMemory) {
  // Without "?" or a class, this pattern is paged in the database. Its "_" acts as a LIKE
  // wildcard, so "tests/test_a.py" matches as well and the total is 3. The last two arguments are
  // limit and offset.
  FileListing first = index.repo().list_indexed_files("", "test_*.py", "", false, 1, 0);
  EXPECT_EQ(paths_of(first), (std::vector<std::string>{"test_a.py"}));
  EXPECT_EQ(first.total_count, 3);
  EXPECT_TRUE(first.truncated);
  // Offset 2 plus the one file returned reaches the total of 3, so nothing is left and truncated
  // is false, although the limit was 2.
  FileListing last = index.repo().list_indexed_files("", "test_*.py", "", false, 2, 2);
  EXPECT_EQ(paths_of(last), (std::vector<std::string>{"tests/test_a.py"}));
  EXPECT_FALSE(last.truncated);

  // The "?" forces exact matching in memory. The pattern finds the same three files, so this route
  // must cut its pages just as the database does.
  FileListing exact = index.repo().list_indexed_files("", "*test_?*.py", "", false, 2, 0);
  EXPECT_EQ(paths_of(exact), (std::vector<std::string>{"test_a.py", "test_ab.py"}));
  EXPECT_EQ(exact.total_count, 3);
  EXPECT_TRUE(exact.truncated);
  exact = index.repo().list_indexed_files("", "*test_?*.py", "", false, 2, 2);
  EXPECT_EQ(paths_of(exact), (std::vector<std::string>{"tests/test_a.py"}));
  EXPECT_FALSE(exact.truncated);

  // Extreme paging values from an agent neither wrap around nor fail.
  const FileListing huge = index.repo().list_indexed_files("", "", "", false, INT64_MAX, 0);
  EXPECT_EQ(huge.files.size(), 8u);
  EXPECT_FALSE(huge.truncated);
  // Limit and offset would overflow if added together. One file matches, so an offset past it must
  // give an empty page.
  EXPECT_EQ(index.repo().list_indexed_files("", "?.py", "", false, INT64_MAX, INT64_MAX).files.size(), 0u);
}

TEST_F(FileListingTest, PrefixComponentSourceOnlyAndStats) {
  // The prefix is normalised (its trailing slash dropped), so "src/" also lists "src2/".
  EXPECT_EQ(paths_of(index.repo().list_indexed_files("src/")),
            (std::vector<std::string>{"src/app.py", "src/deep/c.PY", "src2/z.py"}));
  EXPECT_EQ(paths_of(index.repo().list_indexed_files("", "", "core")),
            (std::vector<std::string>{"src/app.py"}));
  // The last argument keeps source files only, which leaves out README.md: 7 of 8.
  EXPECT_EQ(index.repo().list_indexed_files("", "", "", false, 100, 0, true).total_count, 7);

  const FileListing stats = index.repo().list_indexed_files("src/", "", "", true);
  EXPECT_EQ(stats.files[0]["symbol_count"], 2);
  // With statistics on, a file without symbols reports 0 and does not lose the key; with them off,
  // as checked below, the key is absent.
  EXPECT_EQ(stats.files[1]["symbol_count"], 0);
  EXPECT_FALSE(index.repo().list_indexed_files("src/").files[0].contains("symbol_count"));
}

// --- file imports
// -------------------------------------------------------------------------------------------

TEST(FileImportsTest, ListsEachImportedNameOnceWithItsFirstLine) {
  QueryIndex index;
  const std::int64_t main = index.file("src/main.py");
  const std::int64_t lib = index.file("src/lib.py");
  const std::int64_t other = index.file("other/lib.py");
  const std::int64_t docs = index.file("docs/api.md", "markdown");
  const std::int64_t early = index.symbol(main, "early", "import", 3, 3);
  const std::int64_t mid = index.symbol(main, "mid", "import", 5, 5);
  const std::int64_t late = index.symbol(main, "late", "import", 9, 9);
  const std::int64_t helper = index.symbol(lib, "helper", "function", 1, 1, false, "lib.helper");
  // Shares its name with the other helper but not its qualified name, so the two must stay
  // separate entries.
  const std::int64_t helper2 = index.symbol(other, "helper", "function", 1, 1, false, "other.helper");
  const std::int64_t heading = index.symbol(docs, "Heading", "module", 1, 1, false, "docs.Heading");
  index.edge(late, helper, "import");
  index.edge(early, helper, "import");
  index.edge(mid, helper2, "import");
  // This import of a symbol in a Markdown file must not show up in the result.
  index.edge(mid, heading, "import");
  index.edge(late, helper2, "calls");

  const ordered_json imports = index.repo().get_file_imports("src/main.py");
  EXPECT_EQ(imports.dump(),
            R"({"imports":[{"name":"helper","fqn":"lib.helper","line":3,"resolved_path":"src/lib.py"},)"
            R"({"name":"helper","fqn":"other.helper","line":5,"resolved_path":"other/lib.py"}],)"
            R"("external_dependencies":[]})");
  const ordered_json unresolved = index.repo().get_file_imports("src/main.py", false);
  // With path resolution off, the key is left out altogether, not set to null.
  EXPECT_FALSE(unresolved["imports"][0].contains("resolved_path"));
  // src/lib.py is imported by others but imports nothing, so edges count for the importing side
  // only. An unknown path gives the same empty result, not an error.
  EXPECT_EQ(index.repo().get_file_imports("src/lib.py").dump(),
            R"({"imports":[],"external_dependencies":[]})");
  EXPECT_EQ(index.repo().get_file_imports("nowhere.py").dump(),
            R"({"imports":[],"external_dependencies":[]})");
}

}  // namespace
}  // namespace halvet_mordane::storage
