/*
 * Runs the symbol handlers against small repositories that are written to disk and indexed, and
 * compares the JSON they answer with fixed expectations. The SymbolHandlersTest cases share one
 * index built before the first of them, so they only read from it; cases that swap files, count
 * statements over many definitions or need a large answer build their own repository. Several
 * expectations compare dump() text, which pins key order and number formatting as well as values.
 * Line numbers, caller lists and confidences in the expectations all derive from the source
 * literals near the top, so editing a literal can move results in several tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"
#include "support/temp_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::keys_of;

namespace fs = std::filesystem;
using storage::testing::StatementCounter;
using test_support::IndexedRepo;
using test_support::TempDir;
using test_support::write_file;

// --- the shared fixture repository ---------------------------------------------------------------------

constexpr std::string_view kBilling =
    "def parse(text):\n"
    "    return text.strip()\n"
    "\n"
    "\n"
    "def charge(account):\n"
    "    total = parse(account)\n"
    "    return total\n"
    "\n"
    "\n"
    "def refund(account):\n"
    "    return parse(account)\n"
    "\n"
    "\n"
    "class Invoice:\n"
    "    \"\"\"An invoice.\"\"\"\n"
    "\n"
    "    def render(self):\n"
    "        return charge(self)\n";

// The six names drive the paging cases, which rely on a total of 6. The last one has an "X" where
// the others have an underscore, so it shows up for the query "step_" only while "_" acts as a
// wildcard.
constexpr std::string_view kSteps =
    "def step_a():\n    pass\n\n\ndef step_b():\n    pass\n\n\ndef step_c():\n    pass\n\n\n"
    "def step_d():\n    pass\n\n\ndef step_e():\n    pass\n\n\ndef stepXf():\n    pass\n";

// formatLabel is called here from a ".ts" file and in the next literal from a ".tsx" file. The
// caller tests use that pair to tell the default language filter from the unfiltered answer.
constexpr std::string_view kApp =
    "export function formatLabel(x: string): string {\n"
    "  return x;\n"
    "}\n"
    "\n"
    "export class Widget {\n"
    "  run(): string { return formatLabel('a'); }\n"
    "}\n";

constexpr std::string_view kView =
    "import { formatLabel } from './app';\n"
    "\n"
    "export function View() {\n"
    "  return formatLabel('v');\n"
    "}\n";

// Square sits in the middle, with Shape above and Cube below, so one query sees both directions.
// Cube has two direct bases, Square and Solid, which the one-level ancestor query must both
// return.
constexpr std::string_view kShapes =
    "export interface Shape {\n"
    "  area(): number;\n"
    "}\n"
    "\n"
    "export interface Solid extends Shape {}\n"
    "\n"
    "export class Square implements Shape {\n"
    "  area(): number { return 1; }\n"
    "}\n"
    "\n"
    "export class Cube extends Square implements Solid {}\n";

// "_load" is defined in places that earn every combination of the definition bonuses: exported or not
// (TypeScript's "export"; a Python name with a leading underscore is private), in the context file or
// not, in the context file's component ("services") or not ("lib", or none under "web").
constexpr std::string_view kFeed =
    "export function _load(): number {\n  return 1;\n}\n\nclass Cache {\n  _load(): number {\n    return "
    "2;\n  }\n}\n";
// Exported and in the "services" component but not in feed.ts, so with feed.ts as context it earns
// the export and component bonuses without the same-file one.
constexpr std::string_view kStream = "export function _load(): number {\n  return 4;\n}\n";
// The exported function and the class method share a file outside any component. With this file as
// the context they show the same-file bonus alone, with and without the export bonus.
constexpr std::string_view kLoader =
    "export function _load(): number {\n  return 6;\n}\n\nclass Local {\n  _load(): number {\n    return "
    "7;\n  }\n}\n";

// Holds one indexed repository for the whole suite, since indexing per test would repeat the same
// work. Tests must leave its files and index as they are, because later tests read the same ones.
class SymbolHandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns this object through a raw static pointer: it exists from here until
    // TearDownTestSuite, so repo() and root() may be called from test bodies but not from static
    // initialisers.
    indexed_ = new IndexedRepo();
    // index() closes the chain because it has to see the files written before it; a file added
    // after it would not be in the results.
    indexed_->write("src/services/billing.py", kBilling)
        .write("lib/steps.py", kSteps)
        .write("web/app.ts", kApp)
        .write("web/view.tsx", kView)
        .write("web/shapes.ts", kShapes)
        .write("src/services/feed.ts", kFeed)
        .write("src/services/stream.ts", kStream)
        .write("src/services/ledger.py", "def _load():\n    return 3\n")
        .write("lib/store.py", "def _load():\n    return 5\n")
        .write("web/loader.ts", kLoader)
        .write("README.md", "# Billing Overview\n\nHow charges are parsed.\n")
        .index();
  }
  static void TearDownTestSuite() {
    delete indexed_;
    indexed_ = nullptr;
  }

  static storage::Repository& repo() { return indexed_->repo(); }
  static const fs::path& root() { return indexed_->root(); }

  static IndexedRepo* indexed_;
};

IndexedRepo* SymbolHandlersTest::indexed_ = nullptr;

// Keeps order and duplicates, so comparing its result also checks the ranking or page order. Only
// the entries at the top level are read; nested hierarchy entries are not visited. at() throws on
// an entry without "fqn", which fails the test.
std::vector<std::string> fqns_of(const Json& items) {
  std::vector<std::string> fqns;
  for (const Json& item : items) fqns.push_back(item.at("fqn").get<std::string>());
  return fqns;
}

// A set drops order and duplicates, so callers that care about repeated entries have to check a
// count beside it, as the query test does with total_count.
std::set<std::string> names_of(const Json& items) {
  std::set<std::string> names;
  for (const Json& item : items) names.insert(item.at("name").get<std::string>());
  return names;
}

// --- empty required arguments ------------------------------------------------------------------------------

// Every handler answers an empty required argument with its fixed map, without a statement, and each
// answer is the caller's own to extend.
TEST_F(SymbolHandlersTest, EmptyRequiredArgumentsAreAnsweredWithoutTheIndex) {
  // Unlike the other fixed maps this one has no "error" key. Its offset is 0 although the call
  // below passes 3, so the early answer does not echo the paging arguments.
  const std::string empty_references =
      R"({"references":[],"total_count":0,"truncated":false,"has_more":false,"offset":0,"usage_counts":{}})";
  // The calls are stored as functions, not as results, because each one has to run twice. The
  // lambdas need no capture since repo() and root() are static.
  const std::vector<std::pair<std::function<Json()>, std::string>> cases{
      {[] { return handle_search_symbols(repo(), "", "class", 5, 3, true, root(), true); },
       R"({"symbols":[],"error":"Query is required","total_count":0})"},
      {[] { return handle_get_symbol(repo(), ""); }, R"({"found":false,"message":"FQN is required"})"},
      {[] { return handle_get_references(repo(), "", 5, 3); }, empty_references},
      {[] { return handle_get_definition(repo(), "", "src/services/feed.ts"); },
       R"({"definitions":[],"error":"Name is required"})"},
      {[] { return handle_get_callers(repo(), "", 2, 5, 3); },
       R"({"callers":[],"total_count":0,"truncated":false,"has_more":false,"offset":0,"error":"FQN is required"})"},
      {[] { return handle_get_type_hierarchy(repo(), ""); },
       R"({"error":"FQN is required","ancestors":[],"descendants":[]})"},
      {[] { return handle_find_similar(repo(), ""); }, R"({"error":"FQN is required","similar":[]})"},
  };
  // Counting starts here and spans both calls of each case, so the zero at the end also rules out
  // a statement on the repeated call.
  StatementCounter statements(testing_database(repo()));
  for (const auto& [call, expected] : cases) {
    Json first = call();
    EXPECT_EQ(first.dump(), expected);
    // Changes the first answer before calling again. If a handler handed out one shared object,
    // the added key would turn up in the second dump.
    first["next_steps"] = "added by a dispatcher";
    EXPECT_EQ(call().dump(), expected);
  }
  EXPECT_EQ(statements.count(), 0);
}

// --- symbol search -----------------------------------------------------------------------------------------

TEST_F(SymbolHandlersTest, QueriesBecomeLikeTerms) {
  struct Case {
    std::string query;
    std::set<std::string> names;
  };
  // A query without "%" is split at the bar and each word is wrapped in "%": "arg" becomes "%arg%"
  // and finds charge. A query with "%" is used whole, so "charge%|refund" would need a name
  // containing a bar. In "%step_%" the underscore stands for one character of any kind, which is
  // why stepXf matches.
  const std::vector<Case> cases{
      {"charge|refund", {"charge", "refund"}},
      {" charge | ", {"charge"}},  // blanks trimmed, empty words dropped
      {"arg", {"charge"}},         // a word is a substring
      {"%arge", {"charge"}},       // the caller's pattern, no wildcards added
      {"charge%|refund", {}},      // with "%" the bar is literal
      {"step_", {"step_a", "step_b", "step_c", "step_d", "step_e", "stepXf"}},  // "_" stays a wildcard
      {"|", {}},    // "%|%", not "%%" (which would match everything)
      {" | ", {}},  // "% | %", untrimmed
  };
  for (const Case& c : cases) {
    // The limit of 50 is above the largest expected set, so the listed names are the full result
    // and can be compared with total_count. The count also catches a symbol listed twice for two
    // matching words.
    Json result = handle_search_symbols(repo(), c.query, std::nullopt, 50);
    EXPECT_EQ(names_of(result["symbols"]), c.names) << c.query;
    EXPECT_EQ(result["total_count"], c.names.size()) << c.query;
  }
}

TEST_F(SymbolHandlersTest, AKindKeepsTheSearchToSourceFilesUnlessToldOtherwise) {
  // The markdown heading is indexed as a "function" of a documentation file.
  struct Case {
    OptionalText kind;
    std::optional<bool> source_only;
    bool finds_heading;
  };
  // With no explicit flag, the presence of a kind decides: even an empty kind narrows the search
  // to source files. An explicit flag wins in both directions, as the last two rows show.
  const std::vector<Case> cases{{std::nullopt, std::nullopt, true},
                                {"function", std::nullopt, false},
                                {"", std::nullopt, false},
                                {"function", false, true},
                                {std::nullopt, true, false}};
  for (const Case& c : cases) {
    Json result =
        handle_search_symbols(repo(), "Overview", c.kind, 20, 0, false, std::nullopt, c.source_only);
    EXPECT_EQ(result["total_count"], c.finds_heading ? 1 : 0)
        << c.kind.value_or("(none)") << " " << (c.source_only ? std::to_string(*c.source_only) : "(none)");
  }
}

TEST_F(SymbolHandlersTest, SearchEntriesCarryTheirFileAndPagesSayWhatFollows) {
  Json first = handle_search_symbols(repo(), "charge");
  // Stops the test here on a wrong size, because the next line takes element 0.
  ASSERT_EQ(first["symbols"].size(), 1u);
  const Json& charge = first["symbols"][0];
  // The list has no "snippet" key: without a request for snippets the key is absent rather than
  // null.
  EXPECT_EQ(keys_of(charge), (std::vector<std::string>{"fqn", "name", "kind", "file", "line", "signature",
                                                       "docstring", "docstring_truncated"}));
  EXPECT_EQ(charge["fqn"], "src.services.billing.charge");
  EXPECT_EQ(charge["file"], "src/services/billing.py");
  EXPECT_EQ(charge["line"], 5);
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"symbols", "total_count", "truncated", "has_more", "offset"}));

  // Limit 2 and offset 2 over six functions give the third and fourth, hence "3-4 of 6" in the
  // hint. More follows because 2 + 2 is below 6.
  Json middle = handle_search_symbols(repo(), "step", "function", 2, 2);
  EXPECT_EQ(middle["symbols"].size(), 2u);
  EXPECT_EQ(middle["total_count"], 6);
  EXPECT_TRUE(middle["truncated"]);
  EXPECT_TRUE(middle["has_more"]);
  EXPECT_EQ(middle["offset"], 2);
  EXPECT_EQ(middle["hint"], "Showing 3-4 of 6. Use offset/limit to paginate.");

  // Offset 4 plus two entries reaches the total of 6, so nothing follows and the hint is left out.
  Json last = handle_search_symbols(repo(), "step", "function", 2, 4);
  EXPECT_EQ(last["symbols"].size(), 2u);
  EXPECT_FALSE(last["has_more"]);
  EXPECT_FALSE(last.contains("hint"));

  // An offset past the end is not an error and is not clamped: the list is empty and the offset
  // comes back as given.
  Json beyond = handle_search_symbols(repo(), "step", "function", 2, 50);
  EXPECT_TRUE(beyond["symbols"].empty());
  EXPECT_FALSE(beyond["has_more"]);
  EXPECT_EQ(beyond["offset"], 50);
}

TEST_F(SymbolHandlersTest, SnippetsOnlyWhenAskedAndTheRootIsKnown) {
  Json with = handle_search_symbols(repo(), "charge", std::nullopt, 20, 0, true, root());
  // The text runs from the symbol's first to its last line, 5 to 7 of the file, without the final
  // line break.
  EXPECT_EQ(with["symbols"][0]["snippet"],
            "def charge(account):\n    total = parse(account)\n    return total");
  // Snippets requested but no root given: the key is absent, which differs from the null given for
  // a file that cannot be read. The call after it covers the reverse, a root without the request.
  EXPECT_FALSE(
      handle_search_symbols(repo(), "charge", std::nullopt, 20, 0, true)["symbols"][0].contains("snippet"));
  EXPECT_FALSE(
      handle_search_symbols(repo(), "charge", std::nullopt, 20, 0, false, root())["symbols"][0].contains(
          "snippet"));
}

TEST(SymbolSearchSnippets, AFileThatCannotBeReadGivesANullSnippetAndTheSearchGoesOn) {
  // A separate temporary directory, so that the link target lies outside the indexed root.
  TempDir outside;
  write_file(outside / "secret.py", "def keep():\n    return 'secret'\n");
  IndexedRepo indexed;
  indexed.write("gone.py", "def keep_gone():\n    pass\n")
      .write("linked.py", "def keep_linked():\n    pass\n")
      .write("plain.py", "def keep_plain():\n    pass\n")
      .index();
  // The files are changed after index() on purpose: the index still lists their symbols, so the
  // search finds them and meets the problem only when it reads the text.
  fs::remove(indexed.root() / "gone.py");
  // The indexed file is swapped for a link to a file outside the repository.
  fs::remove(indexed.root() / "linked.py");
  fs::create_symlink(outside / "secret.py", indexed.root() / "linked.py");

  Json result = handle_search_symbols(indexed.repo(), "keep", std::nullopt, 20, 0, true, indexed.root());
  std::map<std::string, Json> snippets;
  // at() throws when the key is missing, so an entry that lacks "snippet" cannot pass for one that
  // carries null.
  for (const Json& entry : result["symbols"]) snippets[entry["name"]] = entry.at("snippet");
  EXPECT_EQ(snippets["keep_gone"], nullptr);
  EXPECT_EQ(snippets["keep_linked"], nullptr);
  EXPECT_EQ(snippets["keep_plain"], "def keep_plain():\n    pass");
}

// --- snippets --------------------------------------------------------------------------------------------

std::string numbered_lines(int count) {
  // Each line carries its own number and ends with a line break, so a snippet cut one line off is
  // visible in the text.
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

std::string lines_between(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += (i == first ? "" : "\n") + ("line " + std::to_string(i));
  return text;
}

TEST(ExtractSnippet, CutsTheRangeItsHeadFirst) {
  TempDir root;
  write_file(root / "src/long.py", numbered_lines(100));
  write_file(root / "blank_tail.py", "a\n  b\n\n   \n\t\n");
  write_file(root / "crlf.py", "x\r\ny\r\n\r\n");
  // The byte 0xFF cannot occur in valid UTF-8, so the reader has to replace it for the text to go
  // into JSON.
  write_file(root / "bad.py", "ok\xff\n");
  struct Case {
    std::string path;
    std::int64_t start;
    std::int64_t end;
    std::int64_t max_lines;
    std::string expected;
  };
  // The line cap counts from the start: 10 with at most 30 lines ends at 10 + 30 - 1 = 39,
  // although 100 was asked for. A reversed range such as 7 to 3 gives empty text, just like a
  // start past the end.
  const std::vector<Case> cases{
      {"src/long.py", 10, 100, 30, lines_between(10, 39)},  // at most 30 lines, from the start
      {"src/long.py", 10, 12, 30, lines_between(10, 12)},
      {"src/long.py", 0, 2, 30, lines_between(1, 2)},        // line 0 reads as line 1
      {"src/long.py", 99, 500, 30, lines_between(99, 100)},  // an end past the file stops at its end
      {"src/long.py", 5, 9, 2, lines_between(5, 6)},
      {"src/long.py", 101, 120, 30, ""},  // a range past the end is empty text
      {"src/long.py", 7, 3, 30, ""},
      {"blank_tail.py", 1, 5, 30, "a\n  b"},  // trailing blank lines and the last line break go
      {"crlf.py", 1, 3, 30, "x\ny"},
      {"bad.py", 1, 1, 30, "ok\xEF\xBF\xBD"},  // undecodable bytes read as U+FFFD
  };
  for (const Case& c : cases) {
    // The result is an optional, and an empty string is not equal to nullopt. The rows that expect
    // "" therefore also check that the file was read and simply had nothing in the range.
    EXPECT_EQ(_extract_snippet(root.path(), c.path, c.start, c.end, c.max_lines), c.expected)
        << c.path << " " << c.start << ".." << c.end;
  }
  EXPECT_EQ(_extract_snippet(root.path(), "src/long.py", 1, 100), lines_between(1, 30));  // default 30
}

TEST(ExtractSnippet, ReadsOnlyRegularFilesBeneathTheRootWithoutFollowingLinks) {
  // The root is a subdirectory of the temporary directory, so that real files exist next to it for
  // the ".." paths and links to reach.
  TempDir base;
  const fs::path root = base / "repo";
  write_file(root / "src/a.py", "inside\n");
  write_file(base / "outside.py", "outside\n");
  fs::create_directories(base / "elsewhere");
  write_file(base / "elsewhere/b.py", "elsewhere\n");
  fs::create_symlink(base / "outside.py", root / "out_link.py");
  fs::create_symlink(root / "src/a.py", root / "in_link.py");  // even a link to a file of the root
  fs::create_symlink(base / "elsewhere", root / "linked_dir");
  // Opening a pipe for reading normally waits until a writer opens it, so a reader that did not
  // turn it down would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0600), 0);  // nobody writes: a read would block

  // Shows first that an ordinary file under this root is readable; otherwise the refusals below
  // could come from a root that does not work at all.
  ASSERT_EQ(_extract_snippet(root, "src/a.py", 1, 1), "inside");
  // Besides links and the pipe, the list has a directory, missing files, paths that climb out
  // directly or by way of an existing directory, an absolute path to an existing file, and the
  // empty path. All must give nullopt, not empty text.
  const std::vector<std::string> refused{"out_link.py",
                                         "in_link.py",
                                         "linked_dir/b.py",
                                         "pipe.py",
                                         "src",
                                         "missing.py",
                                         "src/missing.py",
                                         "../outside.py",
                                         "src/../../outside.py",
                                         (base / "outside.py").string(),
                                         ""};
  for (const std::string& path : refused) {
    EXPECT_EQ(_extract_snippet(root, path, 1, 1), std::nullopt) << path;
  }
  EXPECT_EQ(_extract_snippet(base / "no-such-root", "src/a.py", 1, 1), std::nullopt);
}

TEST(ExtractSnippet, FilesOverTenMebibytesAreNotRead) {
  // 10 * 1024 * 1024 is 10485760 bytes. The limit is inclusive: a file of exactly this size is
  // read, one byte more is refused.
  constexpr std::uintmax_t kCap = 10ULL * 1024 * 1024;
  TempDir root;
  write_file(root / "at_cap.py", "first\nsecond\n");
  fs::resize_file(root / "at_cap.py", kCap);
  write_file(root / "over_cap.py", "first\nsecond\n");
  fs::resize_file(root / "over_cap.py", kCap + 1);
  EXPECT_EQ(_extract_snippet(root.path(), "at_cap.py", 1, 1), "first");
  EXPECT_EQ(_extract_snippet(root.path(), "over_cap.py", 1, 1), std::nullopt);
}

// --- one symbol and its references -------------------------------------------------------------------------

TEST_F(SymbolHandlersTest, GetSymbol) {
  EXPECT_EQ(handle_get_symbol(repo(), "a.b").dump(), R"({"found":false,"message":"Symbol not found: a.b"})");

  Json found = handle_get_symbol(repo(), "src.services.billing.Invoice");
  EXPECT_EQ(keys_of(found),
            (std::vector<std::string>{"found", "fqn", "name", "kind", "file", "start_line", "end_line",
                                      "signature", "is_export", "docstring", "docstring_truncated"}));
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["file"], "src/services/billing.py");
  EXPECT_EQ(found["kind"], "class");
  EXPECT_EQ(found["start_line"], 14);
  EXPECT_EQ(found["end_line"], 18);
  EXPECT_EQ(found["docstring"], "An invoice.");
}

TEST_F(SymbolHandlersTest, ReferencesArePagedWithUsageCountsOverAllOfThem) {
  const std::string parse = "src.services.billing.parse";
  // parse is used twice, in charge and in refund, so a limit of 1 splits the references over two
  // pages.
  Json first = handle_get_references(repo(), parse, 1, 0);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"references", "total_count", "truncated", "has_more",
                                                      "offset", "usage_counts"}));
  ASSERT_EQ(first["references"].size(), 1u);
  EXPECT_EQ(first["references"][0].dump(),
            R"({"file":"src/services/billing.py","line":5,"context":"charge",)"
            R"("caller_symbol":{"name":"charge","kind":"function","fqn":"src.services.billing.charge"},)"
            R"("usage_type":"call","resolution":"local","confidence":null})");
  EXPECT_EQ(first["total_count"], 2);
  EXPECT_TRUE(first["truncated"]);
  EXPECT_TRUE(first["has_more"]);
  // Counts both uses although the page holds one. The second page must report the same counts,
  // which shows they do not depend on limit or offset.
  EXPECT_EQ(first["usage_counts"].dump(), R"({"call":2})");

  Json second = handle_get_references(repo(), parse, 1, 1);
  EXPECT_EQ(second["references"][0]["context"], "refund");
  EXPECT_FALSE(second["truncated"]);
  EXPECT_FALSE(second["has_more"]);
  EXPECT_EQ(second["offset"], 1);
  EXPECT_FALSE(second.contains("hint"));
  EXPECT_EQ(second["usage_counts"].dump(), R"({"call":2})");

  // An unknown symbol gives the same map as an empty name, with no error text. handle_get_callers
  // differs here and names the symbol it did not find.
  EXPECT_EQ(
      handle_get_references(repo(), "no.such.symbol").dump(),
      R"({"references":[],"total_count":0,"truncated":false,"has_more":false,"offset":0,"usage_counts":{}})");
}

// --- definitions -------------------------------------------------------------------------------------------

TEST_F(SymbolHandlersTest, DefinitionsAreRankedByExportContextFileAndComponent) {
  // One row of the expected ranking. The rows below start with confidence 0 as a filler, since the
  // real value depends on the context file and is set by the at lambda.
  struct Expected {
    std::string fqn;
    std::string file;
    std::int64_t line;
    double confidence;
  };
  const Expected feed{"src.services.feed._load", "src/services/feed.ts", 1, 0};
  const Expected cache{"src.services.feed.Cache._load", "src/services/feed.ts", 6, 0};
  const Expected stream{"src.services.stream._load", "src/services/stream.ts", 1, 0};
  const Expected ledger{"src.services.ledger._load", "src/services/ledger.py", 1, 0};
  const Expected store{"lib.store._load", "lib/store.py", 1, 0};
  const Expected loader{"web.loader._load", "web/loader.ts", 1, 0};
  const Expected local{"web.loader.Local._load", "web/loader.ts", 6, 0};
  // Takes the entry by value, so the named rows stay unchanged and can be reused in each case with
  // another confidence.
  auto at = [](Expected entry, double confidence) {
    entry.confidence = confidence;
    return entry;
  };
  struct Case {
    OptionalText context;
    std::vector<Expected> expected;
  };
  // The expected values add up from 0.5, with 0.2 for an export, 0.3 for the same file and 0.15
  // for the same component, capped at 1.0. With feed.ts as context, the exported function there
  // would reach 1.15 and gives 1.0, the method in Cache gives 0.95, stream 0.85 and ledger 0.65.
  // Equal confidences are ordered by path. The long tail of digits in one value is the rounding of
  // the double sum, which dump() prints.
  const std::vector<Case> cases{
      // Exported first, then by path.
      {std::nullopt,
       {at(feed, 0.7), at(stream, 0.7), at(loader, 0.7), at(store, 0.5), at(cache, 0.5), at(ledger, 0.5),
        at(local, 0.5)}},
      {"src/services/feed.ts",
       {at(feed, 1.0), at(cache, 0.9500000000000001), at(stream, 0.85), at(loader, 0.7), at(ledger, 0.65),
        at(store, 0.5), at(local, 0.5)}},
      // The component is found through the normalised path, the same file only by equal text.
      {"./src/services/feed.ts",
       {at(feed, 0.85), at(stream, 0.85), at(loader, 0.7), at(cache, 0.65), at(ledger, 0.65), at(store, 0.5),
        at(local, 0.5)}},
      // A context file without a component.
      {"web/loader.ts",
       {at(loader, 1.0), at(local, 0.8), at(feed, 0.7), at(stream, 0.7), at(store, 0.5), at(cache, 0.5),
        at(ledger, 0.5)}},
  };
  for (const Case& c : cases) {
    Json result = handle_get_definition(repo(), "_load", c.context);
    // A list that fits into one answer carries no paging keys at all; they appear only when the
    // answer is cut.
    ASSERT_EQ(keys_of(result), std::vector<std::string>{"definitions"});
    // Starts as an array, because a default Json would be null and an empty expectation would dump
    // as "null" instead of "[]".
    Json expected = Json::array();
    for (const Expected& e : c.expected) {
      expected.push_back({{"fqn", e.fqn}, {"file", e.file}, {"line", e.line}, {"confidence", e.confidence}});
    }
    EXPECT_EQ(result["definitions"].dump(), expected.dump()) << c.context.value_or("(no context)");
  }
}

TEST_F(SymbolHandlersTest, ANameWithoutDefinitionsIsAnEmptyList) {
  // A name that is not found is a normal answer without an "error" key, unlike an empty name.
  EXPECT_EQ(handle_get_definition(repo(), "nowhere_defined").dump(), R"({"definitions":[]})");
}

// The fault this guards against: one file lookup per candidate, in the handler and in the ranking, so that
// a name defined in many files cost two statements per definition.
TEST(SymbolDefinitions, StatementsDoNotGrowWithTheCandidates) {
  IndexedRepo indexed;
  // main.py defines both names, so the two measured lookups share the same context file and differ
  // only in how many candidates they find.
  indexed.write("src/services/main.py", "def handler():\n    pass\n\n\ndef single():\n    pass\n");
  for (int i = 0; i < 40; ++i) {
    indexed.write("src/services/h" + std::to_string(i) + ".py", "def handler():\n    pass\n");
  }
  indexed.index();

  // The counter lives inside the lambda, so each lookup is counted on its own and the statements
  // of indexing are left out.
  auto statements_for = [&](std::string_view name, std::size_t expected_definitions) {
    StatementCounter statements(testing_database(indexed.repo()));
    Json result = handle_get_definition(indexed.repo(), name, "src/services/main.py");
    EXPECT_EQ(result["definitions"].size(), expected_definitions);
    for (const Json& entry : result["definitions"]) {
      EXPECT_TRUE(entry["file"].is_string()) << entry.dump();
      // These are public Python names and count as exported: 0.5 + 0.2 + 0.15 gives 0.85 for
      // another file in "services", and the same-file bonus takes main.py to the cap.
      EXPECT_EQ(entry["confidence"], entry["file"] == "src/services/main.py" ? 1.0 : 0.85);
    }
    return statements.count();
  };
  // Compares 41 candidates with 1 instead of naming a number, so the test holds when the fixed
  // cost of a lookup changes but not when the cost depends on the candidates.
  EXPECT_EQ(statements_for("handler", 41), statements_for("single", 1));
}

// A name defined in hundreds of files lists more places than an agent takes in one answer: the
// default answer fits the budget and says so, and the pages from its offset give every place once,
// in the ranked order.
TEST(SymbolDefinitions, AManyTimesDefinedNameIsPagedByTheAnswerSize) {
  IndexedRepo indexed;
  constexpr int kFiles = 420;
  // The long directory name appears in the fqn and in the file of each entry, which pushes the
  // full list over the answer budget with 420 files.
  const std::string dir = "src/services/a_rather_long_directory_name_that_every_module_shares/";
  for (int i = 0; i < kFiles; ++i)
    indexed.write(dir + "handler_module_" + std::to_string(i) + ".py", "def handler():\n    pass\n");
  indexed.index();
  // The repository's own uncut list serves as the reference, both for the number of definitions
  // and for their order across pages.
  const auto ranked = indexed.repo().find_definition("handler", std::nullopt);
  ASSERT_EQ(ranked.size(), static_cast<std::size_t>(kFiles));

  const Json first = handle_get_definition(indexed.repo(), "handler");
  EXPECT_LE(replyforms::answer_bytes(first), replyforms::kAnswerBudgetBytes);
  // Makes sure the answer really was cut; if everything fitted, the paging loop below would prove
  // nothing.
  ASSERT_LT(first.at("definitions").size(), ranked.size());
  EXPECT_EQ(first.at("has_more"), true);
  EXPECT_EQ(first.at("truncated"), true);
  EXPECT_EQ(first.at("total_count"), kFiles);
  EXPECT_EQ(first.at("offset"), 0);

  std::vector<std::string> fqns;
  std::int64_t offset = 0;
  // Each page must list at least one entry, so 420 rounds are enough for 420 definitions. The
  // bound keeps the loop finite if the offset should stop advancing.
  for (int page = 0; page < kFiles && offset < kFiles; ++page) {
    const Json result = handle_get_definition(indexed.repo(), "handler", std::nullopt, offset);
    EXPECT_LE(replyforms::answer_bytes(result), replyforms::kAnswerBudgetBytes);
    const Json& listed = result.at("definitions");
    ASSERT_FALSE(listed.empty());
    for (const Json& entry : listed) fqns.push_back(entry.at("fqn").get<std::string>());
    // Advances by the number of entries received, not by a fixed limit, because the size of a page
    // depends on how many entries fit into the budget.
    offset += static_cast<std::int64_t>(listed.size());
    // value() with a default reads a missing key as "nothing follows", so a last page may leave
    // the key out.
    EXPECT_EQ(result.value("has_more", false), offset < kFiles);
  }
  std::vector<std::string> expected;
  for (const auto& [symbol, confidence] : ranked) expected.push_back(symbol.fqn());
  // One comparison of the whole sequence finds a skipped entry, a repeated one and a change of
  // order between pages.
  EXPECT_EQ(fqns, expected);
  EXPECT_EQ(handle_get_definition(indexed.repo(), "handler", std::nullopt, kFiles + 5).at("definitions"),
            Json::array());
}

// --- callers, type hierarchy, similar symbols
// ----------------------------------------------------------------

TEST_F(SymbolHandlersTest, CallersByDepth) {
  Json direct = handle_get_callers(repo(), "src.services.billing.parse");
  EXPECT_EQ(
      direct.dump(),
      R"({"callers":[{"fqn":"src.services.billing.charge","file":"src/services/billing.py","line":5,"depth":1,)"
      R"("resolution":"local","confidence":null},)"
      R"({"fqn":"src.services.billing.refund","file":"src/services/billing.py","line":10,"depth":1,)"
      R"("resolution":"local","confidence":null}],)"
      R"("total_count":2,"truncated":false,"has_more":false,"offset":0})");

  // render calls charge, which calls parse, so it is found at depth 2, after the direct callers.
  // Nothing calls render, so allowing depth 3 adds no further entry.
  Json deep = handle_get_callers(repo(), "src.services.billing.parse", 3);
  EXPECT_EQ(fqns_of(deep["callers"]),
            (std::vector<std::string>{"src.services.billing.charge", "src.services.billing.refund",
                                      "src.services.billing.Invoice.render"}));
  EXPECT_EQ(deep["callers"][2]["depth"], 2);
  // Invoice.render reaches parse through the calls of its own file.
  EXPECT_EQ(deep["callers"][2]["resolution"], "local");
  EXPECT_EQ(keys_of(deep["callers"][2]),
            (std::vector<std::string>{"fqn", "file", "line", "depth", "resolution", "confidence"}));
}

TEST_F(SymbolHandlersTest, CallersFromFilesOutsideTheSourceLanguagesOnlyOnRequest) {
  // ".tsx" files have a language of their own, which is not among the source languages.
  EXPECT_EQ(fqns_of(handle_get_callers(repo(), "web.app.formatLabel")["callers"]),
            std::vector<std::string>{"web.app.Widget.run"});
  // The last argument turns off the source-language filter. Depth 1, limit 50 and offset 0 are
  // spelled out only to reach it.
  EXPECT_EQ(fqns_of(handle_get_callers(repo(), "web.app.formatLabel", 1, 50, 0, false)["callers"]),
            (std::vector<std::string>{"web.app.Widget.run", "web.view.View"}));
}

TEST_F(SymbolHandlersTest, CallerPages) {
  Json first = handle_get_callers(repo(), "src.services.billing.parse", 1, 1, 0);
  EXPECT_EQ(fqns_of(first["callers"]), std::vector<std::string>{"src.services.billing.charge"});
  EXPECT_TRUE(first["has_more"]);
  // A page with a single entry is described by one number, not by a range such as "1-1".
  EXPECT_EQ(first["hint"], "Showing 1 of 2. Use offset/limit to paginate.");
  Json second = handle_get_callers(repo(), "src.services.billing.parse", 1, 1, 1);
  EXPECT_EQ(fqns_of(second["callers"]), std::vector<std::string>{"src.services.billing.refund"});
  EXPECT_FALSE(second["has_more"]);
  EXPECT_FALSE(second.contains("hint"));
  EXPECT_EQ(second["offset"], 1);
}

TEST_F(SymbolHandlersTest, CallersOfAnUnknownSymbol) {
  // The call passes offset 7 but the answer says 0: for an unknown symbol the fixed empty map is
  // returned and the offset is not echoed.
  EXPECT_EQ(handle_get_callers(repo(), "no.such", 1, 50, 7).dump(),
            R"({"callers":[],"total_count":0,"truncated":false,"has_more":false,"offset":0,)"
            R"("error":"Symbol not found: no.such"})");
}

// Six interfaces, each extending the five others: every level of the walk is five times the one
// before, so depth five lists thousands of entries.
std::string interlocked_interfaces() {
  // Interface 0 extends 1 to 5, interface 1 extends 0 and 2 to 5, and so on. With five relations
  // per entry the levels hold 5, 25, 125, 625 and 3125 entries, 3905 in total on one side at depth
  // five.
  std::string source;
  for (int i = 0; i < 6; ++i) {
    source += "export interface InterlockedContractNumber" + std::to_string(i) + " extends ";
    bool first = true;
    for (int j = 0; j < 6; ++j) {
      if (j == i) continue;
      source += (first ? "" : ", ") + std::string("InterlockedContractNumber") + std::to_string(j);
      first = false;
    }
    source += " {}\n";
  }
  return source;
}

// Returns the largest "depth" in a nested list, or 0 for an empty one. It follows the same side
// key at each level, and since the entries are const that key has to be present in all of them,
// even where the list under it is empty.
std::int64_t deepest(const Json& entries, const char* side) {
  std::int64_t depth = 0;
  for (const Json& entry : entries) {
    depth = std::max(depth, entry["depth"].get<std::int64_t>());
    depth = std::max(depth, deepest(entry[side], side));
  }
  return depth;
}

TEST(TypeHierarchyBudget, AWideDeepWalkKeepsWholeLevelsThatFitAndSaysWhereMoreIs) {
  IndexedRepo indexed;
  indexed.write("web/contracts.ts", interlocked_interfaces()).index();
  const std::string fqn = "web.contracts.InterlockedContractNumber0";
  const Json full = indexed.repo().get_type_hierarchy(fqn, "both", 5, 50, 0);
  // Confirms that the uncut walk is over the budget, so that the handler has a reason to cut.
  ASSERT_GT(replyforms::answer_bytes(full), replyforms::kAnswerBudgetBytes);

  const Json cut = handle_get_type_hierarchy(indexed.repo(), fqn, "both", 5);
  EXPECT_LE(replyforms::answer_bytes(cut), replyforms::kAnswerBudgetBytes);
  ASSERT_TRUE(cut.contains("hint"));
  for (const char* side : {"ancestors", "descendants"}) {
    EXPECT_EQ(cut[std::string(side) + "_truncated"], true) << side;
    ASSERT_EQ(cut[side].size(), 5u) << side;
    // The level at which the cut was made is read from the answer instead of being fixed here, so
    // the test does not depend on the exact budget. It must be at least 1 and below the 5 asked
    // for.
    const std::int64_t kept = deepest(cut[side], side);
    EXPECT_GE(kept, 1) << side;
    EXPECT_LT(kept, 5) << side;
    // Every entry at the last level kept says that more lies below it.
    std::function<void(const Json&)> check = [&](const Json& entries) {
      // Walks down until it meets the last level kept. The entries there have an empty list but
      // still report a total of 5, the other interfaces, so a reader can tell a cut from a real
      // end.
      for (const Json& entry : entries) {
        if (entry["depth"] == kept) {
          EXPECT_TRUE(entry[side].empty());
          EXPECT_EQ(entry[std::string(side) + "_has_more"], true);
          EXPECT_EQ(entry[std::string(side) + "_total_count"], 5);
        } else {
          check(entry[side]);
        }
      }
    };
    check(cut[side]);
  }

  // A walk that fits is the repository's answer unchanged.
  EXPECT_EQ(handle_get_type_hierarchy(indexed.repo(), fqn, "both", 2),
            indexed.repo().get_type_hierarchy(fqn, "both", 2, 50, 0));
}

TEST_F(SymbolHandlersTest, TypeHierarchyIsTheRepositorysAnswer) {
  Json both = handle_get_type_hierarchy(repo(), "web.shapes.Square");
  // Spells out the handler's defaults: both directions, depth 3, limit 50 and offset 0.
  EXPECT_EQ(both, repo().get_type_hierarchy("web.shapes.Square", "both", 3, 50, 0));
  EXPECT_EQ(fqns_of(both["ancestors"]), std::vector<std::string>{"web.shapes.Shape"});
  EXPECT_EQ(fqns_of(both["descendants"]), std::vector<std::string>{"web.shapes.Cube"});
  EXPECT_TRUE(both.contains("descendants_total_count"));

  Json up = handle_get_type_hierarchy(repo(), "web.shapes.Cube", "ancestors", 1);
  EXPECT_EQ(up, repo().get_type_hierarchy("web.shapes.Cube", "ancestors", 1, 50, 0));
  const std::vector<std::string> bases = fqns_of(up["ancestors"]);
  // Compared as a set, so the test does not fix an order between the two bases.
  EXPECT_EQ(std::set<std::string>(bases.begin(), bases.end()),
            (std::set<std::string>{"web.shapes.Solid", "web.shapes.Square"}));
  // A direction that was not asked for leaves no keys behind, not even a count of zero.
  EXPECT_FALSE(up.contains("descendants_total_count"));

  EXPECT_EQ(handle_get_type_hierarchy(repo(), "no.such")["error"], "Symbol not found: no.such");
}

TEST_F(SymbolHandlersTest, SimilarSymbolsAreTheRepositorysAnswer) {
  Json similar = handle_find_similar(repo(), "lib.steps.step_a");
  // Spells out the defaults, a minimum score of 0.5 and at most 10 results; the two checks on size
  // and score below test the same bounds on the answer itself.
  EXPECT_EQ(similar, repo().find_similar("lib.steps.step_a", 0.5, 10));
  // Without this the loop over the scores would pass on an empty list.
  ASSERT_FALSE(similar["similar"].empty());
  EXPECT_LE(similar["similar"].size(), 10u);
  for (const Json& entry : similar["similar"]) EXPECT_GE(entry["score"].get<double>(), 0.5) << entry.dump();

  // A minimum score of 0.0 lets weak matches in, so more than two candidates are available and the
  // limit alone sets the count.
  EXPECT_EQ(handle_find_similar(repo(), "lib.steps.step_a", 0.0, 2)["similar"].size(), 2u);
  EXPECT_EQ(handle_find_similar(repo(), "no.such").dump(),
            R"({"error":"Symbol not found: no.such","similar":[]})");
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
