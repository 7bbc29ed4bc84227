// REPORT.md: the whole text for a small fixture index, written out by hand, and the rules of each
// section (when it appears, its limits and notes) on report inputs built by the tests.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "support/temp_repo.h"
#include "workers/briefsmith_fixture.h"

namespace halvet_mordane::workers {
namespace {

using storage::ComponentInfo;
using test_support::ReportIndex;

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
  static const std::regex kStamp(R"re(Generated at \d{4}-\d\d-\d\d \d\d:\d\d while)re");
  EXPECT_TRUE(std::regex_search(text, kStamp)) << text;
  return std::regex_replace(text, kStamp, "Generated at <T> while", std::regex_constants::format_first_only);
}

// --- the whole document --------------------------------------------------------------------------------

TEST(ReportDocumentTest, SmallIndexWithGitHistory) {
  ReportIndex index;
  test_support::init_repo(index.root());
  test_support::write_file(index.root() / "README.md", "shop\n");
  test_support::write_file(index.root() / "src/shop/cart.py", "class Cart: pass\n");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  test_support::commit(index.root(), "cart", "@" + std::to_string(now - 7200) + " +0000");
  test_support::write_file(index.root() / "src/shop/cart.py", "class Cart:\n    pass\n");
  test_support::commit(index.root(), "cart again", "@" + std::to_string(now - 3600) + " +0000");
  const std::string head =
      utils::text::strip(test_support::git(index.root(), {"rev-parse", "--short", "HEAD"}));

  auto shop = index.component("shop", "domain", "src/shop/**");
  auto web = index.component("web", "api", "src/web/**");
  auto tests = index.component("tests", "test", "tests/**");
  auto cart = index.file("src/shop/cart.py", "python", shop);
  auto pricing = index.file("src/shop/pricing.py", "python", shop);
  auto views = index.file("src/web/views.py", "python", web);
  auto test_cart = index.file("tests/test_cart.py", "python", tests);
  index.file("README.md", "markdown");
  auto cart_class = index.symbol(cart, "Cart", "class", "shop.cart.Cart", 3, true);
  auto add_item = index.symbol(cart, "add_item", "method", "shop.cart.Cart.add_item", 8, true);
  auto total = index.symbol(cart, "total", "function", "shop.cart.total", 20, true);
  auto price = index.symbol(pricing, "price", "function", "shop.pricing.price", 1, true);
  auto round = index.symbol(pricing, "_round", "function", "shop.pricing._round", 9, false);
  auto checkout = index.symbol(views, "checkout", "function", "web.views.checkout", 5, true);
  auto render = index.symbol(views, "render", "function", "web.views.render", 14, true);
  auto test_total = index.symbol(test_cart, "test_total", "function", "tests.test_cart.test_total", 1, true);
  auto test_add = index.symbol(test_cart, "test_add", "function", "tests.test_cart.test_add", 6, true);
  index.edge(checkout, cart_class, "import");
  index.edge(checkout, total, "import");
  index.edge(checkout, render, "local");
  index.edge(total, price, "import");
  index.edge(price, round, "local");
  index.edge(add_item, price, "unique");
  index.edge(render, total, "ambiguous", "uses");
  index.edge(test_total, total, "import");
  index.edge(test_add, add_item, "import");
  index.edge(render, price, "legacy");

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

TEST(ReportDocumentTest, DirectoryTableWhenComponentsCoverTooLittle) {
  ReportIndex index;
  auto core = index.component("core", "domain", "src/core/**");
  index.component("idle", "domain", "src/idle/**");
  auto a = index.file("src/core/a.py", "python", core);
  index.file("src/pkg/b.py", "python");
  index.file("src/pkg/c.py", "python");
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

// --- section rules on given inputs
// --------------------------------------------------------------------------

ReportInputs base_inputs() {
  ReportInputs in;
  in.repo_name = "shop";
  in.generated_at = "2025-03-07 14:05";
  in.commit = "abc1234";
  return in;
}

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
  for (int i = 1; i <= count; ++i) components.push_back(component("c" + std::to_string(i), 1, 100 - i));
  return components;
}

// The layout part of the document: what lies between the header and the query-deeper section.
std::string middle(const ReportInputs& in) {
  std::string text = render_report(in);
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

  in.component_listing = numbered_components(20);
  EXPECT_TRUE(utils::text::endswith(middle(in), "| c20 | domain | `src/c20/**` | 1 | 80 |\n\n"));
}

TEST(ReportSectionsTest, DependencyListShowsTwentyAndNotesMore) {
  ReportInputs in = base_inputs();
  for (int i = 1; i <= 21; ++i) in.dependencies.push_back({"s" + std::to_string(i), "t", 30 - i});
  std::string text = middle(in);
  EXPECT_EQ(text.rfind("## Component dependencies\n\n- s1 → t (29 refs)\n", 0), 0u) << text;
  EXPECT_TRUE(utils::text::endswith(text, "- s20 → t (10 refs)\n\n_First 20 dependencies shown._\n\n"))
      << text;

  in.dependencies.pop_back();
  EXPECT_TRUE(utils::text::endswith(middle(in), "- s20 → t (10 refs)\n\n"));
}

TEST(ReportSectionsTest, ConfidenceNotePercentagesAndVariants) {
  EXPECT_TRUE(_confidence_note({}).empty());
  EXPECT_TRUE(_confidence_note({{"import", 0}}).empty());
  EXPECT_EQ(
      _confidence_note({{"legacy", 4}}),
      (std::vector<std::string>{
          "> **The rankings below are empty or unreliable.** No edge in this index carries evidence of "
          "how it was resolved — the graph predates provenance tracking. Run `halvet-mordane rebuild` to "
          "resolve every reference, then regenerate this report.",
          ""}));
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
  std::vector<SymbolRow> rows = {{"run", "function", "src/a.py", 3, 4, std::nullopt},
                                 {"Cart", "class", "src/b.py", 7, std::nullopt, 2}};
  EXPECT_EQ(_symbol_section("Most-referenced symbols (fan-in)", rows, "fan_in", "refs"),
            (std::vector<std::string>{"## Most-referenced symbols (fan-in)", "",
                                      "- `run` (function, 4 refs) — src/a.py:3",
                                      "- `Cart` (class) — src/b.py:7", ""}));
  EXPECT_TRUE(_symbol_section("Anything", {}, "fan_in", "refs").empty());
  EXPECT_EQ(_symbol_section_rows(rows),
            (std::vector<std::string>{"- `run` (function) — src/a.py:3", "- `Cart` (class) — src/b.py:7"}));
  EXPECT_EQ(_truncation_note(20, 20, "components"), "");
  EXPECT_EQ(_truncation_note(3, 9, "things"), "\n_3 of 9 things shown._\n");
}

TEST(ReportSectionsTest, TestsSectionListsTenDirectoriesAndRawTexts) {
  ReportInputs in = base_inputs();
  TestsOverview tests;
  tests.files = 12;
  tests.test_functions = 30;
  for (int i = 1; i <= 12; ++i) tests.dirs.push_back({"t" + std::to_string(i), {1, i}});
  tests.largest = {{"t1/test_a.py", 9}, {"t2/test_b.py", 4}};
  in.tests = tests;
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

TEST(ReportSectionsTest, HeaderFreshnessAndUnknownCommit) {
  ReportInputs in = base_inputs();
  in.commit = "";
  in.freshness = "2025-03-07 09:15:00";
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
