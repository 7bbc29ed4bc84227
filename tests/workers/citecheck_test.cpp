// The citation check over a real index of two small Python files: the faults of a cited range, the
// failed citations of a text, and the repair of prose that cited what is not there.

#include "halvet_mordane/workers/citecheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::workers {
namespace {

using test_support::IndexedRepo;

// src/store.py: 11 lines; class Store on lines 1-7 (method add on 5-7), load_store on 10-11.
constexpr std::string_view kStore =
    "class Store:\n"
    "    def __init__(self):\n"
    "        self.items = []\n"
    "\n"
    "    def add(self, item):\n"
    "        self.items.append(item)\n"
    "        return len(self.items)\n"
    "\n"
    "\n"
    "def load_store(path):\n"
    "    return Store()\n";

// src/app.py: 6 lines; it imports load_store on line 1 and calls it on line 5.
constexpr std::string_view kApp =
    "from store import load_store\n"
    "\n"
    "\n"
    "def main():\n"
    "    store = load_store(\"x\")\n"
    "    return store.add(1)\n";

// The index is built once and shared by the tests, which only read it. A test that changes files
// on disk must build its own IndexedRepo, as the last one does, or it would alter what the others
// see.
class CitationCheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo();
    repo_->write("src/store.py", kStore);
    repo_->write("src/app.py", kApp);
    repo_->index();
  }
  static void TearDownTestSuite() { delete repo_; }

  // Makes a fresh checker for each call, so nothing that one test's checker remembers can reach
  // another.
  static CitationChecker checker() { return CitationChecker(repo_->repo(), repo_->root()); }
  // Where the index says `name` is defined, as a citation token.
  static std::string place_of(const std::string& name) {
    // The path in the result is fixed, so this works only for names defined in src/store.py. For
    // `load_store` it gives `[src/store.py:L10-L11]`, and for `add` it gives
    // `[src/store.py:L5-L7]`.
    const auto found = repo_->repo().search_symbols(name, {}, 1, 0, true, true).items;
    EXPECT_EQ(found.size(), 1u) << name;
    // `at` throws when nothing was found, whereas an index operator on the empty list would be
    // undefined behaviour, since the expectation above does not stop the function.
    const models::Symbol& symbol = found.at(0);
    return "[src/store.py:L" + std::to_string(symbol.start_line()) + "-L" +
           std::to_string(symbol.end_line()) + "]";
  }

  static IndexedRepo* repo_;
};

IndexedRepo* CitationCheckerTest::repo_ = nullptr;

TEST_F(CitationCheckerTest, RangesHoldWithinTheFileAndRunForwards) {
  struct Case {
    std::string path;
    std::int64_t first;
    std::int64_t last;
    std::optional<CitationFault> expected;
  };
  const std::vector<Case> cases = {
      {"src/store.py", 1, 11, std::nullopt},
      {"src/store.py", 11, 11, std::nullopt},
      {"src/store.py", 0, 0, std::nullopt},  // the whole file
      {"src\\store.py", 3, 4, std::nullopt},
      {"src/store.py", 12, 12, CitationFault::past_end},
      {"src/store.py", 5, 99999, CitationFault::past_end},
      {"src/store.py", 7, 5, CitationFault::inverted_range},
      {"src/store.py", 0, 4, CitationFault::inverted_range},
      {"src/ghost.py", 1, 1, CitationFault::missing_file},
  };
  CitationChecker check = checker();
  for (const Case& c : cases)
    EXPECT_EQ(check.range_fault(c.path, c.first, c.last), c.expected)
        << c.path << ":" << c.first << "-" << c.last;
  // The newline that ends the file does not open a twelfth line. An unknown file has no count at
  // all, which is different from a count of 0.
  EXPECT_EQ(check.line_count("src/store.py"), 11);
  EXPECT_EQ(check.line_count("src/app.py"), 6);
  EXPECT_EQ(check.line_count("src/ghost.py"), std::nullopt);
}

TEST_F(CitationCheckerTest, RepairCutsFailedCitationsWithTheProseThatLeanedOnThem) {
  // `removed` counts the citations cut and `corrected` those moved to other lines; a citation that
  // held adds to neither.
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
    std::int64_t removed;
    std::int64_t corrected;
  };
  // Taken from the index and not written out, so the expected text follows wherever the index
  // places these symbols.
  const std::string load_store = place_of("load_store");
  const std::string add = place_of("add");
  const std::vector<Case> cases = {
      {"valid citations stay", "The `Store` class keeps items [src/store.py:L1-L7].",
       "The `Store` class keeps items [src/store.py:L1-L7].", 0, 0},
      {"a use of a symbol is a valid citation of its caller", "`main` calls `load_store` [src/app.py:L5].",
       "`main` calls `load_store` [src/app.py:L5].", 0, 0},
      {"a missing file takes its sentence", "Intro. The cache lives in [src/ghost.py:L3]. Outro.",
       "Intro. Outro.", 1, 0},
      {"a line left empty goes",
       "First [src/store.py:L1].\nItems are appended [src/store.py:L90-L95].\nLast.",
       "First [src/store.py:L1].\nLast.", 1, 0},
      {"an inverted range takes its clause",
       "Adding works [src/store.py:L7-L5]; loading is separate [src/store.py:L10-L11].",
       "loading is separate [src/store.py:L10-L11].", 1, 0},
      {"a last clause goes with its semicolon",
       "Adding works [src/store.py:L5-L7]; loading too [src/store.py:L10-L90].",
       "Adding works [src/store.py:L5-L7].", 1, 0},
      {"a known symbol cited at another file's lines moves to its own",
       "`load_store` builds the store [src/app.py:L2-L3].",
       "`load_store` builds the store " + load_store + ".", 0, 1},
      {"a known symbol cited past the end moves to its lines", "`Store.add` appends [src/store.py:L500].",
       "`Store.add` appends " + add + ".", 0, 1},
      {"a known symbol cited in a missing file moves too", "`load_store` reads [src/loader.py:L3].",
       "`load_store` reads " + load_store + ".", 0, 1},
      {"an invented symbol takes its sentence",
       "Kept [src/store.py:L1]. `GhostCache` holds entries [src/store.py:L1-L3].", "Kept [src/store.py:L1].",
       1, 0},
      {"beside a citation that stays only the token goes", "See [src/store.py:L1], [src/ghost.py:L2].",
       "See [src/store.py:L1].", 1, 0},
      {"a parenthesis goes whole", "Main calls the loader (see [src/ghost.py:L4]) first.",
       "Main calls the loader first.", 1, 0},
      {"a table cell keeps its place", "| Store | [src/ghost.py:L1] |", "| Store | \u2014 |", 1, 0},
      {"a list item left empty goes", "- The cache lives in [src/ghost.py:L3].\n- Next.", "- Next.", 1, 0},
      {"a heading keeps its words", "## Store [src/ghost.py:L1]\n", "## Store\n", 1, 0},
      {"the first entry of a crowded bracket decides", "It lives in [src/ghost.py:L1, src/store.py:L2].", "",
       1, 0},
      {"fenced code is quoted, not checked", "```\n[src/ghost.py:L3]\n```\n", "```\n[src/ghost.py:L3]\n```\n",
       0, 0},
      {"a line beyond any integer", "Huge [src/store.py:L99999999999999999999].\nNext.", "Next.", 1, 0},
      {"CR LF line ends stay", "Gone [src/ghost.py:L1].\r\nKept [src/app.py:L4].\r\n",
       "Kept [src/app.py:L4].\r\n", 1, 0},
  };
  CitationChecker check = checker();
  for (const Case& c : cases) {
    // Adds the case's name to each failure message inside the loop, as the expectations themselves
    // do not say which case they belong to.
    SCOPED_TRACE(c.name);
    const CitationRepair repair = check.repair(c.text);
    EXPECT_EQ(repair.text, c.expected);
    EXPECT_EQ(repair.removed(), c.removed);
    EXPECT_EQ(repair.corrected(), c.corrected);
    // Whatever was cut, no sentence is left hanging on a removed citation.
    EXPECT_EQ(repair.text.find(" ."), std::string::npos);
    // This is what cutting only the token from "lives in [src/ghost.py:L3]." would leave behind.
    EXPECT_EQ(repair.text.find("in ."), std::string::npos);
    // And what is left holds.
    EXPECT_TRUE(check.problems(repair.text).empty()) << repair.text;
  }
}

// The text holds six citations, and the one inside the code fence is not examined, which leaves
// five problems in the order of the text. The last of them cites a line that exists, so its fault
// lies in the symbol alone.
TEST_F(CitationCheckerTest, ProblemsNameEachFailedCitationWithoutChangingTheText) {
  const std::string text =
      "Loads [src/store.py:L99999]. Lives in [src/ghost.py:L3]. `load_store` is here [src/app.py:L2-L3]. "
      "Backwards [src/store.py:L9-L2]. `NoSuchThing` does it [src/app.py:L4].\n```\n[src/ghost.py:L1]\n```\n";
  CitationChecker check = checker();
  const std::vector<CitationProblem> problems = check.problems(text);
  // Stops the test here on a wrong size, as the lines below index into the vector.
  ASSERT_EQ(problems.size(), 5u);
  EXPECT_EQ(problems[0].citation, "[src/store.py:L99999]");
  EXPECT_EQ(problems[0].fault, CitationFault::past_end);
  EXPECT_EQ(problems[0].detail, "src/store.py has 11 lines");
  EXPECT_EQ(problems[1].fault, CitationFault::missing_file);
  EXPECT_EQ(problems[2].fault, CitationFault::symbol_elsewhere);
  // The suggested place is a whole citation token in the same form as `place_of` builds it, ready
  // to stand in for the old one.
  EXPECT_EQ(problems[2].corrected_to, place_of("load_store"));
  EXPECT_EQ(problems[3].fault, CitationFault::inverted_range);
  EXPECT_EQ(problems[4].fault, CitationFault::missing_symbol);
  // A name that the index does not know has no place to be moved to.
  EXPECT_FALSE(problems[4].corrected_to.has_value());
  for (const CitationProblem& problem : problems) EXPECT_FALSE(citation_fault_text(problem.fault).empty());
}

TEST_F(CitationCheckerTest, AFileThatCannotBeReadHasNoKnownLength) {
  // Indexed, then removed from disk: present in the index, so only its range's order is judged.
  IndexedRepo repo;
  repo.write("src/gone.py", "def gone():\n    return 0\n");
  repo.index();
  // Must come after `index()`, so that the index still knows the file when the disk no longer has
  // it.
  std::filesystem::remove(repo.root() / "src" / "gone.py");
  CitationChecker check(repo.repo(), repo.root());
  EXPECT_EQ(check.line_count("src/gone.py"), std::nullopt);
  // The file had two lines, so 400-401 would be past the end if its length were known. With no
  // length to compare against, the range is let through, while 4-1 is wrong by itself.
  EXPECT_EQ(check.range_fault("src/gone.py", 400, 401), std::nullopt);
  EXPECT_EQ(check.range_fault("src/gone.py", 4, 1), CitationFault::inverted_range);
}

}  // namespace
}  // namespace halvet_mordane::workers
