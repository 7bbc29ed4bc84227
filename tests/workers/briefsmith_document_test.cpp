// REPORT.md: the whole text for a small fixture index, written out by hand, the rules of each section
// (when it appears, its limits and notes) on report inputs built by the tests, and repository text
// (file names with line breaks, controls and backticks) kept inside its lines and spans.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string_view>

#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/temp_repo.h"
#include "workers/briefsmith_fixture.h"

namespace halvet_mordane::workers {
namespace {

using storage::ComponentInfo;
using test_support::ReportIndex;

// This is the section that ends each report compared here, kept as one literal so the
// whole-document tests and `middle` check the same bytes. It is a plain char pointer, so code that
// needs its length or concatenates it with another literal first has to build a `std::string`.
constexpr const char* kQueryDeeper =
    "## Query deeper\n"
    "\n"
    "This report is a static snapshot. For live queries use the halvet-mordane MCP tools (or "
    "`halvet-mordane query` on the CLI):\n"
    "\n"
    "- `explore(query=\"topic\")` — one-call multi-strategy investigation\n"
    "- `symbol(action=\"callers\"/\"references\")` — who uses this symbol\n"
    "- `wiki(action=\"ask\", query=...)` — lorebook Q&A over the codebase\n"
    "\n"
    "The production dependency graph is machine-readable in `graph.json` next to this report (nodes = "
    "source files, edges = weighted file→file references, each carrying the evidence that resolved it; "
    "see its `schema` and `provenance` keys).\n";

// The report text with its generation time replaced by "<T>", after checking the time's form.
std::string with_time_masked(const std::string& text) {
  // The pattern pins the minute-precision form, such as `2025-03-07 14:05`, and includes the words
  // on both sides so that no other date in the report can match, for instance the index freshness
  // date with its seconds.
  static const std::regex kStamp(R"re(Generated at \d{4}-\d\d-\d\d \d\d:\d\d while)re");
  // A mismatch is recorded but does not stop the helper: the text then comes back unmasked, so the
  // caller's comparison fails too and shows the full difference.
  EXPECT_TRUE(std::regex_search(text, kStamp)) << text;
  return std::regex_replace(text, kStamp, "Generated at <T> while", std::regex_constants::format_first_only);
}

// --- the whole document --------------------------------------------------------------------------------

TEST(ReportDocumentTest, SmallIndexWithGitHistory) {
  // Index rows are inserted by hand while git only sees README.md and cart.py. pricing.py,
  // views.py and test_cart.py never exist on disk, so their lines in the expected text can come
  // only from the index, and the hotspots only from the git history.
  ReportIndex index;
  test_support::init_repo(index.root());
  test_support::write_file(index.root() / "README.md", "shop\n");
  test_support::write_file(index.root() / "src/shop/cart.py", "class Cart: pass\n");
  // Commit times are set relative to the current clock because the hotspot section covers the last
  // 30 days. Fixed dates would drop out of that window as time passes and the section would
  // change.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  test_support::commit(index.root(), "cart", "@" + std::to_string(now - 7200) + " +0000");
  // The content differs from the first commit so that the second one touches cart.py again, which
  // gives the expected "2 commits". README.md is committed once and is not expected among the
  // hotspots.
  test_support::write_file(index.root() / "src/shop/cart.py", "class Cart:\n    pass\n");
  test_support::commit(index.root(), "cart again", "@" + std::to_string(now - 3600) + " +0000");
  // Read after both commits, since the report names the HEAD at generation time. The strip removes
  // the newline that git prints after the hash, which would otherwise break the expected sentence.
  const std::string head =
      utils::text::strip(test_support::git(index.root(), {"rev-parse", "--short", "HEAD"}));

  auto shop = index.component("shop", "domain", "src/shop/**");
  auto web = index.component("web", "api", "src/web/**");
  auto tests = index.component("tests", "test", "tests/**");
  auto cart = index.file("src/shop/cart.py", "python", shop);
  auto pricing = index.file("src/shop/pricing.py", "python", shop);
  auto views = index.file("src/web/views.py", "python", web);
  auto test_cart = index.file("tests/test_cart.py", "python", tests);
  // Belongs to no component and holds no symbols, yet it counts in the index line, which makes 5
  // files.
  index.file("README.md", "markdown");
  auto cart_class = index.symbol(cart, "Cart", "class", "shop.cart.Cart", 3, true);
  auto add_item = index.symbol(cart, "add_item", "method", "shop.cart.Cart.add_item", 8, true);
  auto total = index.symbol(cart, "total", "function", "shop.cart.total", 20, true);
  auto price = index.symbol(pricing, "price", "function", "shop.pricing.price", 1, true);
  // Not exported, which does not keep it out of the fan-in ranking: `_round` is expected there
  // with the one reference from `price`.
  auto round = index.symbol(pricing, "_round", "function", "shop.pricing._round", 9, false);
  auto checkout = index.symbol(views, "checkout", "function", "web.views.checkout", 5, true);
  auto render = index.symbol(views, "render", "function", "web.views.render", 14, true);
  auto test_total = index.symbol(test_cart, "test_total", "function", "tests.test_cart.test_total", 1, true);
  auto test_add = index.symbol(test_cart, "test_add", "function", "tests.test_cart.test_add", 6, true);
  // The ten edges mix all evidence kinds with two that do not count: 5 import, 2 local and 1
  // unique give 8 of 10, hence 80%, while the ambiguous and the legacy edge are each reported
  // separately. The web to shop dependency is 2 refs, from `checkout` to `Cart` and to `total`,
  // because both edges of `render` into shop are the excluded ones.
  index.edge(checkout, cart_class, "import");
  index.edge(checkout, total, "import");
  index.edge(checkout, render, "local");
  index.edge(total, price, "import");
  index.edge(price, round, "local");
  index.edge(add_item, price, "unique");
  // Excluded from the rankings, as is the legacy edge below. `render` therefore has no fan-out row
  // at all, `total` stays at 1 ref and `price` at 2, from `total` and `add_item`.
  index.edge(render, total, "ambiguous", "uses");
  // References from test code raise the edge total but not the rankings. `total` is not lifted to
  // 2 refs by this edge, and `add_item`, referenced only by `test_add`, is missing from the fan-in
  // list.
  index.edge(test_total, total, "import");
  index.edge(test_add, add_item, "import");
  index.edge(render, price, "legacy");

  // The first literal is wrapped in `std::string` because two char pointers cannot be added. Rows
  // with equal counts are expected in byte order of the name, so `Cart`, `_round`, `render`,
  // `total`: uppercase sorts before the underscore and the underscore before lowercase.
  const std::string expected =
      std::string(
          "# Repo Report — shop\n"
          "\n"
          "Generated at <T> while HEAD was `") +
      head +
      "`; the report reflects the index contents, which may lag the working tree "
      "until the next index pass. Index contents last updated: 2025-03-07 09:15:00. "
      "Refresh with `status(action=\"report\")` or `halvet-mordane report`.\n"
      "\n"
      "**Index:** 5 files · 9 symbols · 10 graph edges · 3 components\n"
      "\n"
      "**Graph confidence:** 80% of 10 edges are evidence-backed (defined in the same "
      "file, reached through an import, or the only definition of that name in "
      "production code). Rankings below count ONLY those, and only references from "
      "production code — not from the test suite. 1 edges (10%) predate provenance "
      "tracking and are unverified name matches; they are excluded from every ranking, "
      "so those rankings are incomplete until you run `halvet-mordane rebuild`. 1 are "
      "ambiguous (several same-named definitions) and also excluded.\n"
      "\n"
      "## Components\n"
      "\n"
      "| Component | Layer | Path | Files | Symbols |\n"
      "| --- | --- | --- | --- | --- |\n"
      "| shop | domain | `src/shop/**` | 2 | 5 |\n"
      "| web | api | `src/web/**` | 1 | 2 |\n"
      "\n"
      "## Component dependencies\n"
      "\n"
      "- web → shop (2 refs)\n"
      "\n"
      "## Likely entry points\n"
      "\n"
      "Exported symbols with no internal callers:\n"
      "\n"
      "- `checkout` (function) — src/web/views.py:5\n"
      "\n"
      "## Most-referenced symbols (fan-in)\n"
      "\n"
      "- `price` (function, 2 refs) — src/shop/pricing.py:1\n"
      "- `Cart` (class, 1 refs) — src/shop/cart.py:3\n"
      "- `_round` (function, 1 refs) — src/shop/pricing.py:9\n"
      "- `render` (function, 1 refs) — src/web/views.py:14\n"
      "- `total` (function, 1 refs) — src/shop/cart.py:20\n"
      "\n"
      "## Highest fan-out symbols (coordinators)\n"
      "\n"
      "- `checkout` (function, 3 calls) — src/web/views.py:5\n"
      "- `add_item` (method, 1 calls) — src/shop/cart.py:8\n"
      "- `price` (function, 1 calls) — src/shop/pricing.py:1\n"
      "- `total` (function, 1 calls) — src/shop/cart.py:20\n"
      "\n"
      "## Tests\n"
      "\n"
      "1 test files · 2 test functions\n"
      "\n"
      "| Test directory | Files | Symbols |\n"
      "| --- | --- | --- |\n"
      "| `tests` | 1 | 2 |\n"
      "\n"
      "Largest test files: `tests/test_cart.py`\n"
      "\n"
      "For tests covering specific changes: `tests(action=\"recommended\", "
      "changed_files=[...])` or `halvet-mordane query tests`.\n"
      "\n"
      "## Change hotspots (last 30 days)\n"
      "\n"
      "- `src/shop/cart.py` — 2 commits\n"
      "\n" +
      kQueryDeeper;
  EXPECT_EQ(with_time_masked(generate_report(index.repository(), index.root())), expected);
}

// With nothing indexed and no repository, HEAD becomes `unknown`, the "last updated" sentence
// disappears and each optional section vanishes with its heading. Only the header, the zero counts
// and the closing section remain.
TEST(ReportDocumentTest, EmptyIndexWithoutGit) {
  ReportIndex index;
  EXPECT_EQ(with_time_masked(generate_report(index.repository(), index.root())),
            std::string("# Repo Report — shop\n"
                        "\n"
                        "Generated at <T> while HEAD was `unknown`; the report reflects the index contents, "
                        "which may lag the working tree until the next index pass. Refresh with "
                        "`status(action=\"report\")` or `halvet-mordane report`.\n"
                        "\n"
                        "**Index:** 0 files · 0 symbols · 0 graph edges · 0 components\n"
                        "\n") +
                kQueryDeeper);
}

// One of three files belongs to a component, which is below one half, so the report falls back to
// directories. `idle` still counts in "2 components" although it has no files. The directory names
// are expected without their leading `src/`.
TEST(ReportDocumentTest, DirectoryTableWhenComponentsCoverTooLittle) {
  ReportIndex index;
  auto core = index.component("core", "domain", "src/core/**");
  index.component("idle", "domain", "src/idle/**");
  auto a = index.file("src/core/a.py", "python", core);
  index.file("src/pkg/b.py", "python");
  index.file("src/pkg/c.py", "python");
  // The symbol is not exported and has no edges, so no entry point or ranking section appears and
  // the layout table is followed directly by the closing section, as the searched text requires.
  index.symbol(a, "f", "function", "core.a.f", 2, false);

  std::string text = generate_report(index.repository(), index.root());
  EXPECT_NE(text.find("**Index:** 3 files · 1 symbols · 0 graph edges · 2 components\n"
                      "\n"
                      "## Layout (source directories)\n"
                      "\n"
                      "| Directory | Files | Symbols |\n"
                      "| --- | --- | --- |\n"
                      "| `core` | 1 | 1 |\n"
                      "| `pkg` | 2 | 0 |\n"
                      "\n"
                      "## Query deeper\n"),
            std::string::npos)
      << text;
}

// Whether each run of backticks outside a code span opens one that a run of the same length closes,
// as Markdown reads them (outside a span a backslash escapes the next character; inside, nothing).
bool code_spans_closed(std::string_view line) {
  // Gives the index just past the run of backticks that starts at `at`. The search returns npos
  // when the run reaches the end of the line, and the minimum turns that into the line's size so
  // that lengths can be subtracted.
  auto run_end = [&](std::size_t at) { return std::min(line.find_first_not_of('`', at), line.size()); };
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == '\\') {
      // Skips the escaped character as well, so an escaped backtick opens nothing. A backslash at
      // the very end moves `at` one past the size, which the loop condition accepts as finished.
      at += 2;
    } else if (line[at] != '`') {
      ++at;
    } else {
      const std::size_t length = run_end(at) - at;
      // Looks for a closing run of exactly the opening length and steps over whole runs of another
      // length, so part of a longer run is never taken as the end. In "`a``b`" the opening run is
      // 1 long, the pair in the middle is skipped, and the last backtick closes the span.
      std::size_t close = line.find('`', at + length);
      while (close != std::string_view::npos && run_end(close) - close != length)
        close = line.find('`', run_end(close));
      // Markdown would show an unmatched run as literal backticks. Here it counts as a failure,
      // because in a report line it would mean that a name broke a span or was not escaped.
      if (close == std::string_view::npos) return false;
      at = close + length;
    }
  }
  return true;
}

// Line breaks, other controls and line separators, as raw bytes of UTF-8.
bool has_raw_control(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    // The second byte is needed because the controls U+0080 to U+009F are encoded as 0xC2 followed
    // by 0x80 to 0x9F. U+0085 is C2 85 and is caught, while an accented letter such as C3 A9
    // passes. At the last byte 0 stands in, which is outside that range.
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f)) return true;
    // Both separators take three bytes in UTF-8. Near the end of the line `substr` returns fewer
    // bytes, which simply compare unequal.
    if (line.substr(i, 3) == "\u2028" || line.substr(i, 3) == "\u2029") return true;
  }
  return false;
}

// Runs the whole path from files on disk through the indexer to the published report, with names
// that would start headings, split lines or open code spans if they were written raw. The checks
// come in two parts: the report's structure must be unchanged, then each name must appear in its
// escaped form.
TEST(ReportDocumentTest, HostileFileNamesStayInsideTheirLinesAndSpans) {
  ReportIndex index;
  const std::filesystem::path& root = index.root();
  test_support::init_repo(root);
  // `view` calls `shared_helper`, defined in another directory, so that the dependency list has a
  // row with two awkward names. The uncalled functions supply the entry point rows, and the two
  // test files feed the test table and the list of largest test files.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"# Owned/api/views.py", "def view():\n    return shared_helper()\n"},
      {"core\n# Injected/models/store.py", "def shared_helper():\n    return 1\n"},
      {"a\n# Owned\n.py", "def run():\n    return 2\n"},
      {"tick`s``.py", "def tick():\n    return 3\n"},
      {"cr\rline\x1b[31m\t.py", "def red():\n    return 4\n"},
      {"sep\u2028para\u2029nel\u0085.py", "def sep():\n    return 5\n"},
      {"tests\n# T/test_a.py", "def test_a():\n    assert True\n"},
      {"`/test_b.py", "def test_b():\n    assert True\n"},
  };
  for (const auto& [path, content] : files) test_support::write_file(root / path, content);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Committed before indexing, because the pass writes the report itself and the hotspot row for
  // the tick file needs a commit within the last 30 days.
  test_support::commit(root, "hostile names", "@" + std::to_string(now - 3600) + " +0000");
  // The error log lives in a directory of its own, outside the indexed tree, so that it cannot
  // become part of the index or the report.
  test_support::TempDir logs;
  Indexer indexer(index.repository(), root, logs / "errors.jsonl");
  utils::aio::Loop loop;
  loop.run_until_complete(indexer.full_index(std::nullopt, /*parallel=*/false));

  // The report the pass published, as an agent reads it.
  const std::string report = test_support::read_file(report_path(root));
  ASSERT_TRUE(utils::text::is_valid_utf8(report));
  // Splitting on the newline turns an unescaped break inside a name into an extra line. Such a
  // line would show up as a foreign heading or as a missing row below.
  const std::vector<std::string> lines = utils::text::split(report, "\n");
  std::vector<std::string> headings;
  for (const std::string& line : lines) {
    EXPECT_FALSE(has_raw_control(line)) << line;
    EXPECT_TRUE(code_spans_closed(line)) << line;
    // A heading, also one that a list item would hold.
    const std::string_view content =
        utils::text::startswith(line, "- ") ? std::string_view(line).substr(2) : line;
    // Quotes are collected along with headings. The exact comparison below therefore also shows
    // that the quoted warning about an index without evidence is absent here.
    if (content.starts_with('#') || content.starts_with('>')) headings.push_back(line);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"# Repo Report — shop", "## Layout (source directories)",
                                                "## Component dependencies", "## Likely entry points",
                                                "## Most-referenced symbols (fan-in)",
                                                "## Highest fan-out symbols (coordinators)", "## Tests",
                                                "## Change hotspots (last 30 days)", "## Query deeper"}));
  // Every hostile name is there, escaped, on the line of its row.
  const std::set<std::string> written(lines.begin(), lines.end());
  // The fence depends on the name: a lone backtick needs two backticks and padding spaces, while
  // the tick file contains runs of 1 and 2 and needs a fence of 3. In running text, as in the
  // entry point rows, backticks get a backslash instead.
  for (const char* expected : {
           "| `core\\n# Injected/models` | 1 | 1 |",
           "- \\# Owned/api → core\\n# Injected/models (1 refs)",
           "- `red` (function) — cr\\rline\\x1b[31m\\t.py:1",
           "- `run` (function) — a\\n# Owned\\n.py:1",
           "- `sep` (function) — sep\\u2028para\\u2029nel\\x85.py:1",
           "- `tick` (function) — tick\\`s\\`\\`.py:1",
           "| `` ` `` | 1 | 1 |",
           "| `tests\\n# T` | 1 | 1 |",
           "Largest test files: `` `/test_b.py ``, `tests\\n# T/test_a.py`",
           "- ```tick`s``.py``` — 1 commits",
       }) {
    EXPECT_TRUE(written.contains(expected)) << expected << "\n" << report;
  }
}

// --- section rules on given inputs
// --------------------------------------------------------------------------

ReportInputs base_inputs() {
  // Fields not set here keep their defaults, which yields the zero counts in `kHeader` and no
  // optional section. The three values set must agree with that literal, otherwise each test that
  // uses `middle` fails.
  ReportInputs in;
  in.repo_name = "shop";
  in.generated_at = "2025-03-07 14:05";
  in.commit = "abc1234";
  return in;
}

// The count of components in this line is a separate input from `component_listing`. Tests can
// fill the listing and still find "0 components" here, which is what lets `middle` cut off a fixed
// header.
const std::string kHeader =
    "# Repo Report — shop\n"
    "\n"
    "Generated at 2025-03-07 14:05 while HEAD was `abc1234`; the report reflects the index contents, which "
    "may lag the working tree until the next index pass. Refresh with `status(action=\"report\")` or "
    "`halvet-mordane report`.\n"
    "\n"
    "**Index:** 0 files · 0 symbols · 0 graph edges · 0 components\n"
    "\n";

ComponentInfo component(const std::string& name, std::int64_t files, std::int64_t symbols) {
  return {0, name, "domain", "src/" + name + "/**", files, symbols};
}

std::vector<ComponentInfo> numbered_components(int count) {
  std::vector<ComponentInfo> components;
  // Symbol counts fall as the number rises, c1 with 99 down to c20 with 80, so sorting by symbols
  // keeps the numeric order and the entry cut off is the last one.
  for (int i = 1; i <= count; ++i) components.push_back(component("c" + std::to_string(i), 1, 100 - i));
  return components;
}

// The layout part of the document: what lies between the header and the query-deeper section.
std::string middle(const ReportInputs& in) {
  // Only works for inputs that leave the header as `base_inputs` makes it. Tests that change the
  // repository name, commit, freshness or file count call `render_report` directly.
  std::string text = render_report(in);
  // `rfind` with position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the text.
  EXPECT_EQ(text.rfind(kHeader, 0), 0u) << text;
  EXPECT_TRUE(utils::text::endswith(text, kQueryDeeper)) << text;
  return text.substr(kHeader.size(), text.size() - kHeader.size() - std::string(kQueryDeeper).size());
}

TEST(ReportSectionsTest, EmptyInputsGiveHeaderAndQueryDeeperOnly) {
  EXPECT_EQ(render_report(base_inputs()), kHeader + kQueryDeeper);
}

TEST(ReportSectionsTest, ComponentCoverageDecidesTheLayoutTable) {
  struct Case {
    std::vector<ComponentInfo> components;
    std::int64_t production_files;
    bool component_table;
  };
  // The table is used when files in components make up at least half of the production files. 1 of
  // 2 is enough, 2 of 5 is 40% and is not. With 0 production files the divisor becomes 1, so one
  // file in a component still passes, but an empty list or a component without files does not.
  const std::vector<Case> cases = {
      {{component("a", 1, 4)}, 2, true},                         // exactly one half
      {{component("a", 1, 4), component("b", 1, 1)}, 5, false},  // just below
      {{component("docs", 1, 0)}, 0, true},                      // the denominator is at least 1
      {{component("a", 0, 0)}, 1, false},                        // no production files: no candidate
      {{}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uses_component_table(c.components, c.production_files), c.component_table)
        << c.components.size() << " components over " << c.production_files;
  }
}

TEST(ReportSectionsTest, ComponentTableSortsBySymbolsAndKeepsListingOrderOnTies) {
  ReportInputs in = base_inputs();
  // `idle` has no files and is dropped from the table. `a` moves to the front with 7 symbols,
  // while `b` and `c` tie at 3 and stay as listed. The other components cover 4 of 4 files, so the
  // directory "never" must not be printed.
  in.component_listing = {component("b", 1, 3), component("idle", 0, 0), component("a", 2, 7),
                          component("c", 1, 3)};
  in.production_files = 4;
  in.directories = {{"never", 1, 1}};
  EXPECT_EQ(middle(in),
            "## Components\n"
            "\n"
            "| Component | Layer | Path | Files | Symbols |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| a | domain | `src/a/**` | 2 | 7 |\n"
            "| b | domain | `src/b/**` | 1 | 3 |\n"
            "| c | domain | `src/c/**` | 1 | 3 |\n"
            "\n");
}

TEST(ReportSectionsTest, TwentyOneComponentsShowTwentyAndANote) {
  ReportInputs in = base_inputs();
  // One above the limit: c21 has the fewest symbols, 79, and is cut, leaving c20 as the last row
  // before the note.
  in.component_listing = numbered_components(21);
  in.production_files = 21;
  std::string text = middle(in);
  EXPECT_TRUE(utils::text::endswith(text,
                                    "| c20 | domain | `src/c20/**` | 1 | 80 |\n"
                                    "\n"
                                    "_20 of 21 components shown._\n"
                                    "\n"))
      << text;
  EXPECT_EQ(text.find("c21"), std::string::npos);

  // Exactly at the limit no note is written. The production count stays at 21, and 20 of 21 is
  // still enough coverage for the component table.
  in.component_listing = numbered_components(20);
  EXPECT_TRUE(utils::text::endswith(middle(in), "| c20 | domain | `src/c20/**` | 1 | 80 |\n\n"));
}

TEST(ReportSectionsTest, DependencyListShowsTwentyAndNotesMore) {
  ReportInputs in = base_inputs();
  // Reference counts fall from 29 to 9, so s20 with 10 is the last row shown and s21 is cut. This
  // note names only the limit, whereas the component note also gives the total.
  for (int i = 1; i <= 21; ++i) in.dependencies.push_back({"s" + std::to_string(i), "t", 30 - i});
  std::string text = middle(in);
  EXPECT_EQ(text.rfind("## Component dependencies\n\n- s1 → t (29 refs)\n", 0), 0u) << text;
  EXPECT_TRUE(utils::text::endswith(text, "- s20 → t (10 refs)\n\n_First 20 dependencies shown._\n\n"))
      << text;

  // Removes s21, which brings the list to exactly 20 and must make the note disappear.
  in.dependencies.pop_back();
  EXPECT_TRUE(utils::text::endswith(middle(in), "- s20 → t (10 refs)\n\n"));
}

TEST(ReportSectionsTest, ConfidenceNotePercentagesAndVariants) {
  // No edges, or kinds that add up to zero, give no note at all, which also means that no
  // percentage is taken of a zero total.
  EXPECT_TRUE(_confidence_note({}).empty());
  EXPECT_TRUE(_confidence_note({{"import", 0}}).empty());
  // With edges but no evidence the note becomes a quoted warning instead of a percentage. The
  // empty second element is the blank line that separates it from the next section.
  EXPECT_EQ(
      _confidence_note({{"legacy", 4}}),
      (std::vector<std::string>{
          "> **The rankings below are empty or unreliable.** No edge in this index carries evidence of "
          "how it was resolved — the graph predates provenance tracking. Run `halvet-mordane rebuild` to "
          "resolve every reference, then regenerate this report.",
          ""}));
  // Both percentages fall on a half and round to the even number: 1 of 8 is 12.5% and gives 12, 3
  // of 8 is 37.5% and gives 38. Truncating would give 37 for the second, and rounding halves up
  // would give 13 for the first.
  EXPECT_EQ(
      _confidence_note({{"ambiguous", 2}, {"import", 1}, {"legacy", 3}, {"model", 2}}),
      (std::vector<std::string>{
          "**Graph confidence:** 12% of 8 edges are evidence-backed (defined in the same file, reached "
          "through an import, or the only definition of that name in production code). Rankings below "
          "count ONLY those, and only references from production code — not from the test suite. 3 edges "
          "(38%) predate provenance tracking and are unverified name matches; they are excluded from "
          "every ranking, so those rankings are incomplete until you run `halvet-mordane rebuild`. 2 are "
          "ambiguous (several same-named definitions) and also excluded. 2 were re-bound by the decision "
          "model (resolution `model`, confidence on the edge); a judgement rather than evidence, so also "
          "excluded from rankings.",
          ""}));
  // Names outside the six count only in the total.
  EXPECT_EQ(_confidence_note({{"local", 1}, {"other", 1}, {"unique", 2}})[0].substr(0, 43),
            "**Graph confidence:** 75% of 4 edges are ev");
}

TEST(ReportSectionsTest, SymbolSectionsAndTheirEmptyForms) {
  // The last two values are fan-in and fan-out. Asked for "fan_in", the section prints 4 refs for
  // `run` but no count for `Cart`, whose fan-in is unset, and does not fall back to its fan-out of
  // 2.
  std::vector<SymbolRow> rows = {{"run", "function", "src/a.py", 3, 4, std::nullopt},
                                 {"Cart", "class", "src/b.py", 7, std::nullopt, 2}};
  EXPECT_EQ(_symbol_section("Most-referenced symbols (fan-in)", rows, "fan_in", "refs"),
            (std::vector<std::string>{"## Most-referenced symbols (fan-in)", "",
                                      "- `run` (function, 4 refs) — src/a.py:3",
                                      "- `Cart` (class) — src/b.py:7", ""}));
  // No rows means no heading either, so an empty ranking leaves no trace in the report.
  EXPECT_TRUE(_symbol_section("Anything", {}, "fan_in", "refs").empty());
  EXPECT_EQ(_symbol_section_rows(rows),
            (std::vector<std::string>{"- `run` (function) — src/a.py:3", "- `Cart` (class) — src/b.py:7"}));
  // The note appears only when fewer are shown than exist. Its own line breaks are part of the
  // string and set it apart from the table above.
  EXPECT_EQ(_truncation_note(20, 20, "components"), "");
  EXPECT_EQ(_truncation_note(3, 9, "things"), "\n_3 of 9 things shown._\n");
}

TEST(ReportSectionsTest, TestsSectionListsTenDirectoriesAndRawTexts) {
  ReportInputs in = base_inputs();
  TestsOverview tests;
  tests.files = 12;
  tests.test_functions = 30;
  // Twelve directories for a limit of ten: the last two are dropped without a note, while the
  // summary line still gives the full totals of 12 files and 30 functions.
  for (int i = 1; i <= 12; ++i) tests.dirs.push_back({"t" + std::to_string(i), {1, i}});
  tests.largest = {{"t1/test_a.py", 9}, {"t2/test_b.py", 4}};
  in.tests = tests;
  // The pipe stays unescaped in the expected text because hotspots are list items, where it has no
  // meaning. Only table cells escape it.
  in.hotspots = {{"src/a|b.py", 7}};
  std::string text = middle(in);
  std::string expected =
      "## Tests\n\n12 test files · 30 test functions\n\n| Test directory | Files | Symbols |\n| --- | --- | "
      "--- |\n";
  for (int i = 1; i <= 10; ++i)
    expected += "| `t" + std::to_string(i) + "` | 1 | " + std::to_string(i) + " |\n";
  expected +=
      "\nLargest test files: `t1/test_a.py`, `t2/test_b.py`\n\nFor tests covering specific changes: "
      "`tests(action=\"recommended\", changed_files=[...])` or `halvet-mordane query tests`.\n\n"
      "## Change hotspots (last 30 days)\n\n- `src/a|b.py` — 7 commits\n\n";
  EXPECT_EQ(text, expected);
}

TEST(ReportSectionsTest, RepositoryTextIsEscapedForMarkdown) {
  struct Case {
    std::string text;
    bool table_cell;
    std::string running;  // as markdown_text writes it
    std::string code;     // as markdown_code writes it
  };
  // The C++ literals double each backslash, so "a\\n" in an expected value means a visible
  // backslash and the letter n. Controls become such visible escapes in both forms; the forms
  // differ for backticks, backslashes, HTML and block markers, which matter only in running text.
  const std::vector<Case> cases = {
      // Ordinary names as they were.
      {"src/shop/cart.py", false, "src/shop/cart.py", "`src/shop/cart.py`"},
      {"__init__", true, "__init__", "`__init__`"},
      {"Outér.k", false, "Outér.k", "`Outér.k`"},
      {"src/a|b.py", false, "src/a|b.py", "`src/a|b.py`"},
      // Line breaks, controls, separators and stray bytes as escapes.
      {"a\n# Owned\n.py", false, "a\\n# Owned\\n.py", "`a\\n# Owned\\n.py`"},
      {"cr\rtab\t", false, "cr\\rtab\\t", "`cr\\rtab\\t`"},
      {std::string("nul\0del\x7f", 8), false, "nul\\x00del\\x7f", "`nul\\x00del\\x7f`"},
      {"esc\x1b[31m", false, "esc\\x1b[31m", "`esc\\x1b[31m`"},
      {"nel\u0085csi\u009b", false, "nel\\x85csi\\x9b", "`nel\\x85csi\\x9b`"},
      {"ls\u2028ps\u2029", false, "ls\\u2028ps\\u2029", "`ls\\u2028ps\\u2029`"},
      {"abc\u202etxt.py", false, "abc\\u202etxt.py", "`abc\\u202etxt.py`"},
      {"bad\xff\xc3", false, "bad\\xff\\xc3", "`bad\\xff\\xc3`"},
      // Backticks: escaped in running text, a longer fence around a code span.
      {"tick`s``", false, "tick\\`s\\`\\`", "``` tick`s`` ```"},
      {"`", false, "\\`", "`` ` ``"},
      {"``a", false, "\\`\\`a", "``` ``a ```"},
      {" x ", false, " x ", "`  x  `"},
      {"  ", false, "  ", "`  `"},
      {"", false, "", "` `"},
      // Backslashes that Markdown would read as escapes.
      {"a\\`b", false, "a\\\\\\`b", "``a\\`b``"},
      {"C:\\dir\\", false, "C:\\dir\\\\", "`C:\\dir\\`"},
      {"a\\\nb", false, "a\\\\\\nb", "`a\\\\nb`"},
      // Raw HTML and blocks of the text's own.
      {"<!-- x", false, "\\<!-- x", "`<!-- x`"},
      {"# Owned", false, "\\# Owned", "`# Owned`"},
      {"> quote", false, "\\> quote", "`> quote`"},
      {"- item", false, "\\- item", "`- item`"},
      {"~~~", false, "\\~~~", "`~~~`"},
      {"12. item", false, "12\\. item", "`12. item`"},
      {"3) item", false, "3\\) item", "`3) item`"},
      {"v1.2", false, "v1.2", "`v1.2`"},
      // A table cell keeps its "|" inside the cell.
      {"a|b", true, "a\\|b", "`a\\|b`"},
  };
  for (const Case& c : cases) {
    // `repr` in the message keeps control characters visible, so a failing case can be identified
    // from the output.
    EXPECT_EQ(markdown_text(c.text, c.table_cell), c.running) << utils::text::repr(c.text);
    EXPECT_EQ(markdown_code(c.text, c.table_cell), c.code) << utils::text::repr(c.text);
  }
}

TEST(ReportSectionsTest, RepositoryTextInEverySection) {
  // One input per kind of repository text, each with a character that would break its place, to
  // check that every section picks the right form. A name in a table cell also has its pipe
  // escaped, and names in code spans get a fence that fits them, such as two backticks for
  // "abc`1".
  ReportInputs in = base_inputs();
  in.repo_name = "shop\n# Owned";
  in.commit = "abc`1";
  in.freshness = "2025\r";
  in.component_listing = {{0, "c|x\n# C", "lay`er", "src/`c`/**", 1, 1}};
  in.production_files = 1;
  in.dependencies = {{"# src", "dst\n", 1}};
  in.entry_points = {{"f`", "function\n", "p\n# P.py", 1, std::nullopt, 0}};
  in.fan_in = {{"g\n", "class", "q`.py", 2, 1, std::nullopt}};
  TestsOverview tests;
  tests.files = 1;
  tests.dirs = {{"t\n# T", {1, 1}}};
  tests.largest = {{"t\n# T/test_`.py", 1}};
  in.tests = tests;
  in.hotspots = {{"h\u2028.py", 3}};
  const std::string text = render_report(in);
  // Searched as fragments because the header pieces sit inside a longer line. The fragments for
  // whole rows end with a newline, which shows that nothing raw follows on the same line.
  for (const char* expected : {
           "# Repo Report — shop\\n# Owned\n",
           "while HEAD was ``abc`1``; ",
           "Index contents last updated: 2025\\r. ",
           "| c\\|x\\n# C | lay\\`er | ``src/`c`/**`` | 1 | 1 |\n",
           "- \\# src → dst\\n (1 refs)\n",
           "- `` f` `` (function\\n) — p\\n# P.py:1\n",
           "- `g\\n` (class, 1 refs) — q\\`.py:2\n",
           "| `t\\n# T` | 1 | 1 |\n",
           "Largest test files: ``t\\n# T/test_`.py``\n",
           "- `h\\u2028.py` — 3 commits\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

TEST(ReportSectionsTest, HeaderFreshnessAndUnknownCommit) {
  ReportInputs in = base_inputs();
  // An empty commit is written as `unknown`, the same word that a directory without git gives.
  in.commit = "";
  in.freshness = "2025-03-07 09:15:00";
  // Chosen above 999 to show that counts are printed without a thousands separator.
  in.files = 1200;
  std::string text = render_report(in);
  EXPECT_NE(text.find("while HEAD was `unknown`; the report reflects the index contents, which may lag the "
                      "working tree until the next index pass. Index contents last updated: 2025-03-07 "
                      "09:15:00. Refresh with"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("**Index:** 1200 files · "), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace halvet_mordane::workers
