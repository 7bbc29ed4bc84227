// The documentation pack over real checkouts in temporary directories: which documents are packed,
// how they are cut to the budget, what the README summary says, and that links, FIFOs, huge files and
// an oversized `include` never cost a read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"
#include "support/temp_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

namespace fs = std::filesystem;
using test_support::IndexedRepo;
using test_support::keys_of;
using test_support::texts_of;
using Texts = std::vector<std::string>;

// Gives a test a fresh checkout, since gtest builds a new fixture object per test. A test writes
// files, packs them through the real handler and mostly compares the outline, so one line per
// document shows selection and order together. Content, token counts and summary are checked
// separately where a test is about them.
class DocsTest : public ::testing::Test {
 protected:
  // Returns the repository so that writes can be chained. A second write to the same path replaces
  // the file, which the summary test relies on when it rewrites README.md for each case.
  IndexedRepo& write(const std::string& path, std::string_view content) {
    return checkout.write(path, content);
  }
  // Leaving `include` at nullopt asks for the default selection, while an empty list asks for
  // nothing at all. The budget is in tokens of four characters, so 2000 stands for 8000
  // characters.
  Json pack(const OptionalTexts& include = std::nullopt, std::int64_t budget = 2000) {
    return handle_build_doc_pack(checkout.repo(), checkout.root(), include, budget);
  }
  // "type path" per entry.
  static Texts outline(const Json& result) {
    // The lookups use at(), which throws when a key is missing. An answer that holds an error
    // instead of documents therefore fails the test loudly and cannot pass as an empty outline.
    Texts lines;
    for (const Json& doc : result.at("docs")) {
      lines.push_back(doc.at("type").get<std::string>() + " " + doc.at("path").get<std::string>());
    }
    return lines;
  }

  IndexedRepo checkout;
};

TEST_F(DocsTest, EveryTypeAndTheDocumentationDirectoriesArePackedByDefault) {
  write("README.md", "# Shop\n\nSells things.\nFast.\n")
      .write("pyproject.toml", "[project]\nname = \"shop\"\n")
      .write("package.json", "{}\n")
      .write("docs/architecture.md", "# Architecture\n")
      .write("CONTRIBUTING.md", "Be kind.\n")
      .write("CHANGELOG.md", "## 1.0\n")
      .write("docs/api.md", "# API\n")
      .write("docs/guide.md", "# Guide\n")
      .write("wiki/notes.md", "# Notes\n")
      .write("documentation/readme.txt", "not markdown\n");
  // Ten files are written and eight come back. One type takes one file, so package.json loses to
  // pyproject.toml, and the text file under documentation/ is passed over by the markdown scan.
  // The documents follow the order of the types, with the scanned ones last.
  const Json result = pack();
  EXPECT_EQ(keys_of(result), (Texts{"docs", "summary", "tokens_used", "types_found", "total_files"}));
  EXPECT_EQ(outline(result),
            (Texts{"readme README.md", "config pyproject.toml", "architecture docs/architecture.md",
                   "contributing CONTRIBUTING.md", "changelog CHANGELOG.md", "api docs/api.md",
                   "additional docs/guide.md", "additional wiki/notes.md"}));
  const Json& readme = result["docs"][0];
  EXPECT_EQ(keys_of(readme), (Texts{"type", "path", "content", "tokens"}));
  EXPECT_EQ(readme["content"], "# Shop\n\nSells things.\nFast.\n");
  EXPECT_EQ(readme["tokens"], 7);  // 28 characters
  std::int64_t sum = 0;
  for (const Json& doc : result["docs"]) {
    EXPECT_EQ(doc["tokens"], estimate_tokens(doc["content"].get<std::string>())) << doc;
    sum += doc["tokens"].get<std::int64_t>();
  }
  EXPECT_EQ(result["tokens_used"], sum);
  // The heading is left out and the two lines below it are joined with a space.
  EXPECT_EQ(result["summary"], "Sells things. Fast.");
  EXPECT_EQ(result["types_found"],
            (Json{"readme", "config", "architecture", "contributing", "changelog", "api", "additional"}));
  EXPECT_EQ(result["total_files"], 8);
}

TEST_F(DocsTest, AHugeReadmeIsCutTwiceAndEndsThePack) {
  write("README.md", "# Big\n\n" + std::string(9000, 'x'))
      .write("pyproject.toml", "x")
      .write("docs/guide.md", "# G\n");
  // The README has 7 + 9000 characters. Reading keeps 8000 of them, 7 + 7993, and appends a note
  // of the full length. That text is longer than the 8000 characters of the budget, so it is cut
  // again at 8000, which drops the first note and adds the second.
  const Json result = pack();
  ASSERT_EQ(outline(result), Texts{"readme README.md"});
  const std::string expected = "# Big\n\n" + std::string(7993, 'x') + "\n\n... (truncated to fit budget)";
  EXPECT_EQ(result["docs"][0]["content"], expected);
  // The closing note is 31 characters long and comes on top of the cut, so 8031 / 4 gives 2007
  // tokens. The total may thus pass the budget of 2000 by the length of the note, and the other
  // two files are not packed.
  EXPECT_EQ(result["docs"][0]["tokens"], 2007);
  EXPECT_EQ(result["tokens_used"], 2007);
}

TEST_F(DocsTest, ReadingCutsLongDocumentsWithANoteOfTheirLength) {
  write("CHANGELOG.md", std::string(8001, 'c'))
      .write("CONTRIBUTING.md", std::string(8000, 'k'))
      .write("docs/long.md", std::string(2500, 'l'));
  // The budget of 16000 tokens is far above what the three files need, so the cuts seen here come
  // from reading alone. The limit is 8000 characters for a document found by type and 2000 for a
  // scanned one. A text of exactly 8000 stays whole and carries no note.
  const Json result = pack(std::nullopt, 16000);
  ASSERT_EQ(outline(result),
            (Texts{"contributing CONTRIBUTING.md", "changelog CHANGELOG.md", "additional docs/long.md"}));
  EXPECT_EQ(result["docs"][0]["content"], std::string(8000, 'k'));
  EXPECT_EQ(result["docs"][1]["content"], std::string(8000, 'c') + "\n\n... (truncated, 8001 total chars)");
  EXPECT_EQ(result["docs"][2]["content"], std::string(2000, 'l') + "\n\n... (truncated, 2500 total chars)");
}

TEST_F(DocsTest, ACandidateThatNoLongerFitsGivesWayToTheNextOne) {
  // 97 tokens of README leave 3 tokens (12 characters): too few to cut config.yaml, enough for go.mod.
  write("README.md", std::string(390, 'r'))
      .write("config.yaml", std::string(300, 'y'))
      .write("go.mod", "module x");
  // 390 / 4 is rounded down to 97. config.yaml would cost 75 tokens and go.mod costs 8 / 4 = 2,
  // which brings the total to 99.
  const Json result = pack(Texts{"readme", "config"}, 100);
  EXPECT_EQ(outline(result), (Texts{"readme README.md", "config go.mod"}));
  EXPECT_EQ(result["tokens_used"], 99);

  // With more than 200 characters of budget left, the document is cut to fit instead.
  const Json cut = pack(Texts{"config"}, 60);
  ASSERT_EQ(outline(cut), Texts{"config config.yaml"});
  EXPECT_EQ(cut["docs"][0]["content"], std::string(240, 'y') + "\n\n... (truncated to fit budget)");
}

TEST_F(DocsTest, EmptyAndUnreadableCandidatesAreSkipped) {
  // An empty file does not use up its type: the search moves on to the next candidate name, here
  // README.rst.
  write("README.md", "").write("README.rst", "Title\n=====\n");
  EXPECT_EQ(outline(pack(Texts{"readme"})), Texts{"readme README.rst"});
}

TEST_F(DocsTest, TheIncludeListChoosesTypesAndTheScan) {
  write("README.md", "# Shop\n\nSells things.\n")
      .write("go.mod", "module shop\n")
      .write("docs/guide.md", "# G\n");
  struct Case {
    std::string label;
    OptionalTexts include;
    Texts expected;
    bool summary;
  };
  // The expected lists fix two rules that are easy to break. The scan runs after the named types
  // wherever "additional" stands in the list, and a repeated name is not merged, so the README is
  // packed and counted twice.
  const std::vector<Case> cases{
      {"nothing", Texts{}, {}, false},
      {"the scan alone", Texts{"additional"}, {"additional docs/guide.md"}, false},
      {"no readme, no summary", Texts{"config"}, {"config go.mod"}, false},
      {"unknown names are ignored", Texts{"bogus", "readme"}, {"readme README.md"}, true},
      {"a name twice packs twice", Texts{"readme", "readme"}, {"readme README.md", "readme README.md"}, true},
      {"order of the list",
       Texts{"config", "additional", "readme"},
       {"config go.mod", "readme README.md", "additional docs/guide.md"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Json result = pack(c.include);
    EXPECT_EQ(outline(result), c.expected);
    // The summary is null exactly in the cases that pack no README, even though README.md exists
    // in the checkout throughout.
    EXPECT_EQ(result["summary"].is_null(), !c.summary);
    EXPECT_EQ(result["total_files"], c.expected.size());
  }
  // An empty list still gives the full set of fields, so a caller can read them without testing
  // for their presence.
  EXPECT_EQ(pack(Texts{}), (Json{{"docs", Json::array()},
                                 {"summary", nullptr},
                                 {"tokens_used", 0},
                                 {"types_found", Json::array()},
                                 {"total_files", 0}}));
}

TEST_F(DocsTest, TheIncludeListIsBounded) {
  write("README.md", "# R\n");
  // The limit itself is accepted: 32 copies of a one-token README fit easily into 2000 tokens. One
  // name more turns the whole answer into an error.
  EXPECT_EQ(outline(pack(Texts(kMaxDocTypes, "readme"))).size(), kMaxDocTypes);
  EXPECT_EQ(pack(Texts(kMaxDocTypes + 1, "readme")),
            (Json{{"error", "include may name at most 32 document types"}}));
  // One overlong entry refuses the request even though "readme" beside it is valid. At exactly 64
  // characters the entry is merely an unknown name and is ignored.
  EXPECT_EQ(pack(Texts{"readme", std::string(kMaxDocTypeChars + 1, 'r')}),
            (Json{{"error", "include entries may be at most 64 characters long"}}));
  EXPECT_EQ(outline(pack(Texts{std::string(kMaxDocTypeChars, 'r'), "readme"})), Texts{"readme README.md"});
}

TEST_F(DocsTest, TheScanTakesFiveMarkdownFilesPerDirectoryWithinTheBudget) {
  write("docs/a.md", "a").write("docs/c.md", "c").write("docs/d.md", "d").write("docs/e.md", "e");
  write("docs/f.md", "f").write("docs/g.md", "g").write("docs/notes.txt", "n");
  fs::create_directories(checkout.root() / "docs/b.md");
  write("documentation/big.md", std::string(420, 'b')).write("documentation/small.md", "s");
  // In name order the first five entries of docs/ are a, b, c, d and e, so f.md and g.md are left
  // out. big.md costs 420 / 4 = 105 tokens against a budget of 100. The scan skips it without
  // cutting it and still takes small.md, which comes later.
  const Json result = pack(Texts{"additional"}, 100);
  // "b.md" is a directory: it counts among the five and is skipped; "big.md" costs more than is left.
  EXPECT_EQ(outline(result), (Texts{"additional docs/a.md", "additional docs/c.md", "additional docs/d.md",
                                    "additional docs/e.md", "additional documentation/small.md"}));
  // Five documents share the type, yet it is listed once.
  EXPECT_EQ(result["types_found"], Json::array({"additional"}));
}

TEST_F(DocsTest, TheScanRunsOnlyBelowFourFifthsOfTheBudget) {
  write("README.md", std::string(320, 'r')).write("docs/guide.md", "guide");
  // The comparison is strict: 80 tokens are exactly four fifths of 100, so the scan stays off.
  // With a budget of 101 the threshold is 80.8 and the guide is packed.
  EXPECT_EQ(outline(pack(Texts{"readme", "additional"}, 100)), Texts{"readme README.md"});  // 80 of 100 used
  EXPECT_EQ(outline(pack(Texts{"readme", "additional"}, 101)),
            (Texts{"readme README.md", "additional docs/guide.md"}));
}

TEST_F(DocsTest, LinksFifosAndHugeFilesAreNeverRead) {
  test_support::TempDir outside;
  test_support::write_file(outside.path() / "secret.md", "# Secret\n\nprivate key\n");
  write("README.rst", "Safe readme\n").write("docs/real.md", "# Real\n");
  fs::create_symlink(outside.path() / "secret.md", checkout.root() / "README.md");
  // A link that stays inside the checkout is refused too: the confined reader follows no link.
  fs::create_symlink(checkout.root() / "docs/real.md", checkout.root() / "ARCHITECTURE.md");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // plainly would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((checkout.root() / "CONTRIBUTING.md").c_str(), 0600), 0);
  // One byte over the limit is enough to pass over CHANGELOG.md, and CHANGES.md then takes its
  // place as the next candidate of the same type.
  write("CHANGELOG.md", std::string(kMaxDocFileBytes + 1, 'h')).write("CHANGES.md", "## 2.0\n");
  fs::create_directories(outside.path() / "wiki");
  test_support::write_file(outside.path() / "wiki/leak.md", "# Leak\n");
  fs::create_directory_symlink(outside.path() / "wiki", checkout.root() / "wiki");

  const Json result = pack();
  EXPECT_EQ(outline(result), (Texts{"readme README.rst", "changelog CHANGES.md", "additional docs/real.md"}));
  // The whole answer is searched as text, so a leak through the summary or an error message would
  // show up as well as one through a document.
  EXPECT_EQ(result.dump().find("private key"), std::string::npos);
  EXPECT_EQ(result.dump().find("Leak"), std::string::npos);
}

TEST_F(DocsTest, TextIsDecodedWithReplacementsAndUnifiedLineEnds) {
  // The input mixes CRLF, a lone CR and a byte that is not valid UTF-8. Both line ends become one
  // newline, and the bad byte becomes U+FFFD, whose UTF-8 form is the three bytes expected below.
  write("README.md", "# T\r\n\r\nbad \xff byte\rnext\r\n");
  const Json result = pack(Texts{"readme"});
  EXPECT_EQ(result["docs"][0]["content"], "# T\n\nbad \xEF\xBF\xBD byte\nnext\n");
  EXPECT_EQ(result["summary"], "bad \xEF\xBF\xBD byte next");

  // Characters, not bytes, are counted and cut.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
  write("README.md", accents);
  // Forty accented letters take 80 bytes. Counting characters gives 40 / 4 = 10 tokens, where
  // counting bytes would give 20.
  EXPECT_EQ(pack(Texts{"readme"})["docs"][0]["tokens"], 10);
}

TEST_F(DocsTest, TheSummaryIsTheFirstParagraphAfterAHeadingOrBadge) {
  struct Case {
    std::string label;
    std::string readme;
    Json summary;
  };
  // Collection begins after a heading or badge and takes up to three trimmed lines, so a README
  // with neither has a null summary. In the last case the joined text is 300 + 1 + 300 characters
  // long, and cutting at 500 leaves 199 of the second letter.
  const std::vector<Case> cases{
      {"no heading", "Just text.\nMore text.\n", nullptr},
      {"three of four lines", "# T\n\n  one  \ntwo\nthree\nfour\n", "one two three"},
      {"a badge opens it", "[![ci](x.svg)](y)\nBadge text.\n", "Badge text."},
      {"text before the heading is skipped", "preface\n# T\nbody\n", "body"},
      {"a blank line ends the paragraph", "# T\nfirst\n\nsecond\n", "first"},
      {"a heading inside it is skipped", "# T\nfirst\n## Sub\nsecond\n", "first second"},
      {"an indented hash is no heading", "intro\n  # not a heading\n", nullptr},
      {"only headings", "# T\n## U\n", nullptr},
      {"cut to 500 characters", "# T\n" + std::string(300, 'a') + "\n" + std::string(300, 'b') + "\n",
       std::string(300, 'a') + " " + std::string(199, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write("README.md", c.readme);
    EXPECT_EQ(pack(Texts{"readme"})["summary"], c.summary);
  }
}

TEST_F(DocsTest, ADocumentPackedByTypeIsNotPackedAgainByTheScan) {
  write("docs/architecture.md", "# A\n").write("docs/zeta.md", "# Z\n");
  // The default selection reaches docs/architecture.md twice, first as a type and then in the scan
  // of docs/. It must appear once, under its type.
  EXPECT_EQ(outline(pack()), (Texts{"architecture docs/architecture.md", "additional docs/zeta.md"}));
}

TEST_F(DocsTest, AMissingCheckoutPacksNothing) {
  // A root that does not exist is answered like an empty checkout, with no exception for the
  // caller to handle.
  const Json result = handle_build_doc_pack(checkout.repo(), checkout.root() / "gone");
  EXPECT_EQ(result["docs"], Json::array());
  EXPECT_EQ(result["total_files"], 0);
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
