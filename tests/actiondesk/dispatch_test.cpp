// The action dispatchers of the consolidated tools over one real, git-backed index. Each route is checked
// against the handler called directly with the arguments the tool must pass, and, where a default or an
// adjustment of the tool differs from the handler's own, against the call a misread parameter would
// make: the fixture is built so that each of those calls gives another answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/packwright.h"
#include "storage/repository_queries_index.h"
#include "support/checks.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"
#include "support/temp_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

namespace fs = std::filesystem;
using test_support::IndexedRepo;
using Texts = std::vector<std::string>;

// A commit date `days` before now. The windows of these tests are days wide, so a slow run cannot move
// a commit across one.
std::string days_ago(int days) {
  const auto now = std::chrono::system_clock::now();
  // The age is taken off in whole 24-hour steps and cut to seconds, so days_ago(2) is 172800
  // seconds before now whatever the local time zone does in between.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      (now - std::chrono::hours(24 * days)).time_since_epoch());
  // Git reads a number after "@" as seconds since the epoch, so the date does not depend on how a
  // plain number would be interpreted. The zero offset keeps it in UTC.
  return "@" + std::to_string(seconds.count()) + " +0000";
}

// Two copies of a six-line function that calls a target of its own: a duplicate group per module, and
// no group across modules, since the copies of different modules call different targets.
std::string pair_module(int i) {
  // The number goes into every name: pair_module(0) defines target_0, copy_0_a and copy_0_b. It
  // also sets the return value of the target, so the targets differ between modules too.
  const std::string n = std::to_string(i);
  std::string module = "def target_" + n + "():\n    return " + n + "\n";
  for (const char* side : {"a", "b"}) {
    // The two copies differ in their name alone. Each is exactly six lines long, which passes the
    // min_lines of 5 used by most duplicate routes and fails the 7 of one route. Each ends in
    // "return value", so the 51 modules under src/pairs give 102 matches to the code search for
    // that text.
    module += "\n\ndef copy_" + n + "_" + side +
              "(value):\n    first = value + 1\n    second = first * 2\n    third = second - 3\n    target_" +
              n + "()\n    return value\n";
  }
  return module;
}

// A function whose body is worth about 600 tokens, defined once per bulk module: packs of it with
// snippets outgrow every budget the context tests tell apart.
std::string bulky_module() {
  std::string module = "def bulky(first, second):\n";
  // The counter goes into both the variable name and the sum, so the 40 lines of a body all differ
  // from each other while the body as a whole is the same in every bulk module.
  for (int line = 0; line < 40; ++line) {
    module += "    running_total_" + std::to_string(line) + " = first + second + " + std::to_string(line) +
              "  # keeps the body long\n";
  }
  return module + "    return first\n";
}
// Twenty bodies of about 600 tokens come to about 12000, more than the 10000 that the capped
// budget is compared with. With fewer modules a pack could fit whole, and the budgets would no
// longer give different answers.
constexpr int kBulkModules = 20;

// More duplicate groups than the duplicate handler's own page (50), more similar symbols than its own
// page (10), more code matches than the tool's search page (20) and more changed files than the
// hotspot handler's page (20).
constexpr int kPairModules = 51;

constexpr std::string_view kOrders =
    "from src.shop.pricing import price_of\n"
    "\n\n"
    "class Base:\n"
    "    def describe(self):\n"
    "        return 'base'\n"
    "\n\n"
    "class Middle(Base):\n"
    "    pass\n"
    "\n\n"
    "def total(items):\n"
    "    return sum(price_of(item) for item in items)\n"
    "\n\n"
    "def place_order(items):\n"
    "    return total(items)\n"
    "\n\n"
    "def checkout(cart):\n"
    "    return place_order(cart)\n"
    "\n\n"
    "def _private_note():\n"
    "    return 'internal'\n"
    "\n\n"
    "def helper():\n"
    "    return 1\n";

// create_order lengthens the call chain of orders.py across a component border. _audit and _trace
// are called from nowhere in the fixture, which gives the dead code routes of the api component
// more than one candidate. The controller class lets the endpoints route with kind "class" differ
// from the one without it.
constexpr std::string_view kRoutes =
    "from src.shop.orders import place_order\n"
    "\n\n"
    "def list_orders():\n"
    "    return []\n"
    "\n\n"
    "def create_order(data):\n"
    "    return place_order(data)\n"
    "\n\n"
    "def _audit():\n"
    "    return None\n"
    "\n\n"
    "def _trace():\n"
    "    return None\n"
    "\n\n"
    "class OrderController:\n"
    "    def show(self):\n"
    "        return None\n";

// Shape has two direct subclasses, so a page with limit 1 and offset 1 still has something to
// show. Tile is two levels below it, so a hierarchy of depth 1 from Shape leaves it out, while one
// upwards from Tile with depth 3 passes Square and reaches Shape.
constexpr std::string_view kShapes =
    "export class Shape {}\n"
    "\n"
    "export class Square extends Shape {}\n"
    "\n"
    "export class Circle extends Shape {}\n"
    "\n"
    "export class Tile extends Square {}\n";

// On the default branch "master": 20 days ago legacy code and the README; 2 days ago everything else.
// The branch "topic", checked out and indexed, adds two files a day ago.
class DispatchTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one checkout and one index and have to leave
  // alone whatever other tests compare. The order of the steps is fixed: each commit takes in the
  // files written since the last one, and the index is built at the end, when the topic branch is
  // checked out.
  static void SetUpTestSuite() {
    indexed_ = new IndexedRepo(/*git=*/true);
    IndexedRepo& r = *indexed_;
    // This function shares its name with helper in orders.py, so a definition lookup has to use
    // context_file to choose between them. The README repeats the texts "place_order" and "return
    // value" outside source code, which is what makes source_only change the result of a code
    // search.
    r.write("src/legacy.py", "def helper():\n    return 2\n")
        .write("README.md", "# Orders\n\nplace_order return value docs\n");
    r.commit("legacy", days_ago(20));
    // A default branch that is not "main": the branch diff must find it, not assume it.
    test_support::git(r.root(), {"branch", "-m", "main", "master"});
    // orders.py and pricing.py import from each other, which is the cycle for the circular
    // dependency routes. The tests import orders.py and not pricing.py, so pricing.py is covered
    // by them just indirectly. The pair with number 99 gives the tests component a duplicate group
    // of its own and cannot share a target with the pairs numbered 0 to 50.
    r.write("src/shop/orders.py", kOrders)
        .write("src/shop/pricing.py",
               "from src.shop.orders import helper\n\n\ndef price_of(item):\n"
               "    return helper() + item\n")
        .write("src/api/routes.py", kRoutes)
        .write("tests/test_orders.py",
               "from src.shop.orders import place_order, checkout\n\n\ndef test_place_order():\n"
               "    assert place_order([1]) == 1\n\n\ndef test_checkout():\n    assert checkout([1]) == 1\n")
        .write(
            "tests/test_routes.py",
            "from src.api.routes import list_orders\n\n\ndef test_list():\n    assert list_orders() == []\n")
        .write("tests/test_pairs.py", pair_module(99))
        .write("web/app.ts",
               "export function formatLabel(x: string): string {\n  return x;\n}\n\nexport class Widget {\n"
               "  run(): string { return formatLabel('a'); }\n}\n")
        .write("web/view.tsx",
               "import { formatLabel } from './app';\n\nexport function placeView() {\n"
               "  return formatLabel('v');\n}\n")
        .write("web/shapes.ts", kShapes)
        .write("docs/guide.md", "# Guide\n");
    // The modules are named p0 to p50. The pattern src/pairs/p1* of the search routes therefore
    // covers p1 and p10 to p19, eleven of the 51.
    for (int i = 0; i < kPairModules; ++i) r.write("src/pairs/p" + std::to_string(i) + ".py", pair_module(i));
    for (int i = 0; i < kBulkModules; ++i) r.write("src/bulk/b" + std::to_string(i) + ".py", bulky_module());
    // This commit alone changes more than 50 files, the 51 pair modules and 20 bulk modules among
    // them, so a page of 50 hotspots is full and differs from a page of 20.
    r.commit("shop", days_ago(2));
    test_support::git(r.root(), {"checkout", "-b", "topic"});
    // One source file and one Markdown file make up the whole difference between topic and master.
    // Paging with limit 1 and the source_only filter therefore both change the diff.
    r.write("src/shop/extra.py", "def extra():\n    return 3\n").write("src/shop/notes.md", "# Notes\n");
    r.commit("topic work", days_ago(1));
    r.index();
    // The packwright is built from the repository of indexed_, so it is created after it and has
    // to be deleted before it.
    packwright_ = new workers::Packwright(r.repo());
  }
  static void TearDownTestSuite() {
    delete packwright_;
    delete indexed_;
  }

  static storage::Repository& repo() { return indexed_->repo(); }
  static const fs::path& root() { return indexed_->root(); }
  // The packwright member keeps its default here, while with_builder() sets it as well. Tests
  // choose between the two to control which services an entry finds, and the pointer handed out by
  // with_builder() stays owned by the suite.
  static ToolServices with_root() { return ToolServices{.repo_root = root()}; }
  static ToolServices with_builder() { return ToolServices{.packwright = packwright_, .repo_root = root()}; }

  static IndexedRepo* indexed_;
  static workers::Packwright* packwright_;
};

IndexedRepo* DispatchTest::indexed_ = nullptr;
workers::Packwright* DispatchTest::packwright_ = nullptr;

// Takes its argument by value, so the caller's answer keeps its hints. Erasing a key that is not
// there does nothing, so an answer without hints passes through unchanged.
Json without_hints(Json result) {
  result.erase("next_steps");
  return result;
}

// One route of a tool: the entry's answer must be the handler's result with the tool's hints, and must
// differ from `unlike`, the handler call that a lost or misread parameter would make.
struct Route {
  // The label goes into the scoped trace, which is what tells a failing route from the others in
  // its table.
  std::string label;
  std::function<Json()> through_tool;
  std::function<Json()> direct;
  // The tool and action names are not used to make the call. They choose the hints that are added
  // to the direct result, so they have to match the action that through_tool runs.
  std::string tool;
  std::string action;
  // Left empty for a route without a telling counterpart, and the check is then skipped.
  std::function<Json()> unlike = {};
};

// The direct result gets its hints from the same function and must then equal the tool's answer
// exactly. The separate check for next_steps is needed because, if no hints were added on either
// side, the equality alone would still hold.
void expect_routes(const std::vector<Route>& routes) {
  for (const Route& route : routes) {
    SCOPED_TRACE(route.label);
    const Json answer = route.through_tool();
    Json expected = route.direct();
    _add_next_steps(expected, route.tool, route.action);
    EXPECT_TRUE(answer.contains("next_steps"));
    EXPECT_EQ(answer, expected);
    // The hints are removed before this comparison. The handler's result carries none, so with
    // them left in the two would differ in every case and the check would prove nothing.
    if (route.unlike) {
      EXPECT_NE(without_hints(answer), route.unlike());
    }
  }
}

// --- routes of every action -------------------------------------------------------------------------------

TEST_F(DispatchTest, SearchActionsReachTheirHandlers) {
  auto& r = repo();
  const auto search = [&](std::string_view action, Json params) {
    // The action and the parameters are captured by copy, because the returned function runs
    // later, inside expect_routes, after this call and its arguments are gone. The repository
    // belongs to the suite, so a reference is enough.
    return [&r, action, params] { return handle_search(r, action, params); };
  };
  using std::nullopt;
  // In the direct calls to handle_search_code the arguments after the query are, in order,
  // is_regex, file_pattern, component, case_sensitive, context_lines, limit, offset and
  // source_only. The tool passes a limit of 20 and a source_only of false by default, and the two
  // routes about these defaults compare with a call that leaves the limit to the handler or sets
  // source_only to true. A query for "return value" has more than 20 matches, so the page size
  // shows in the answer.
  expect_routes({
      {"symbols with defaults", search("symbols", {{"query", "copy"}}),
       [&] { return handle_search_symbols(r, "copy"); }, "search", "symbols"},
      {"symbols kind", search("symbols", {{"query", "o"}, {"kind", "class"}}),
       [&] { return handle_search_symbols(r, "o", "class"); }, "search", "symbols",
       [&] { return handle_search_symbols(r, "o"); }},
      {"symbols limit", search("symbols", {{"query", "copy"}, {"limit", 3}}),
       [&] { return handle_search_symbols(r, "copy", nullopt, 3); }, "search", "symbols",
       [&] { return handle_search_symbols(r, "copy"); }},
      {"symbols offset", search("symbols", {{"query", "copy"}, {"offset", 5}}),
       [&] { return handle_search_symbols(r, "copy", nullopt, 20, 5); }, "search", "symbols",
       [&] { return handle_search_symbols(r, "copy"); }},
      // With a kind, an absent source_only keeps to source files: the .tsx view is left out.
      {"symbols source_only absent stays absent",
       search("symbols", {{"query", "View"}, {"kind", "function"}}),
       [&] { return handle_search_symbols(r, "View", "function", 20, 0, false, nullopt, nullopt); }, "search",
       "symbols", [&] { return handle_search_symbols(r, "View", "function", 20, 0, false, nullopt, false); }},
      {"symbols source_only false",
       search("symbols", {{"query", "View"}, {"kind", "function"}, {"source_only", false}}),
       [&] { return handle_search_symbols(r, "View", "function", 20, 0, false, nullopt, false); }, "search",
       "symbols", [&] { return handle_search_symbols(r, "View", "function"); }},
      {"symbols source_only true", search("symbols", {{"query", "View"}, {"source_only", true}}),
       [&] { return handle_search_symbols(r, "View", nullopt, 20, 0, false, nullopt, true); }, "search",
       "symbols", [&] { return handle_search_symbols(r, "View"); }},
      {"code pages 20 matches by default", search("code", {{"query", "return value"}}),
       [&] { return handle_search_code(r, "return value", false, nullopt, nullopt, true, 2, 20, 0, false); },
       "search", "code", [&] { return handle_search_code(r, "return value"); }},
      {"code source_only absent is false", search("code", {{"query", "place_order"}}),
       [&] { return handle_search_code(r, "place_order", false, nullopt, nullopt, true, 2, 20, 0, false); },
       "search", "code",
       [&] { return handle_search_code(r, "place_order", false, nullopt, nullopt, true, 2, 20, 0, true); }},
      {"code source_only true", search("code", {{"query", "place_order"}, {"source_only", true}}),
       [&] { return handle_search_code(r, "place_order", false, nullopt, nullopt, true, 2, 20, 0, true); },
       "search", "code",
       [&] { return handle_search_code(r, "place_order", false, nullopt, nullopt, true, 2, 20); }},
      {"code is_regex", search("code", {{"query", "copy_[0-9]+_a"}, {"is_regex", true}}),
       [&] { return handle_search_code(r, "copy_[0-9]+_a", true, nullopt, nullopt, true, 2, 20); }, "search",
       "code", [&] { return handle_search_code(r, "copy_[0-9]+_a", false, nullopt, nullopt, true, 2, 20); }},
      {"code file_pattern", search("code", {{"query", "return value"}, {"file_pattern", "src/pairs/p1*"}}),
       [&] { return handle_search_code(r, "return value", false, "src/pairs/p1*", nullopt, true, 2, 20); },
       "search", "code",
       [&] { return handle_search_code(r, "return value", false, nullopt, nullopt, true, 2, 20); }},
      {"code component", search("code", {{"query", "place_order"}, {"component", "tests"}}),
       [&] { return handle_search_code(r, "place_order", false, nullopt, "tests", true, 2, 20); }, "search",
       "code", [&] { return handle_search_code(r, "place_order", false, nullopt, nullopt, true, 2, 20); }},
      {"code case_sensitive", search("code", {{"query", "PLACE_ORDER"}, {"case_sensitive", false}}),
       [&] { return handle_search_code(r, "PLACE_ORDER", false, nullopt, nullopt, false, 2, 20); }, "search",
       "code", [&] { return handle_search_code(r, "PLACE_ORDER", false, nullopt, nullopt, true, 2, 20); }},
      {"code context_lines", search("code", {{"query", "place_order"}, {"context_lines", 0}}),
       [&] { return handle_search_code(r, "place_order", false, nullopt, nullopt, true, 0, 20); }, "search",
       "code", [&] { return handle_search_code(r, "place_order", false, nullopt, nullopt, true, 2, 20); }},
      {"code limit and offset", search("code", {{"query", "place_order"}, {"limit", 2}, {"offset", 1}}),
       [&] { return handle_search_code(r, "place_order", false, nullopt, nullopt, true, 2, 2, 1); }, "search",
       "code", [&] { return handle_search_code(r, "place_order", false, nullopt, nullopt, true, 2, 20); }},
      {"definition of the query", search("definition", {{"query", "helper"}}),
       [&] { return handle_get_definition(r, "helper"); }, "search", "definition"},
      {"definition context_file",
       search("definition", {{"query", "helper"}, {"context_file", "src/legacy.py"}}),
       [&] { return handle_get_definition(r, "helper", "src/legacy.py"); }, "search", "definition",
       [&] { return handle_get_definition(r, "helper"); }},
  });
}

TEST_F(DispatchTest, SymbolActionsReachTheirHandlers) {
  auto& r = repo();
  const auto symbol = [&](std::string_view action, Json params) {
    // Works like the search helper above: the parameters are copied into the function, since
    // expect_routes calls it after this lambda has returned.
    return [&r, action, params] { return handle_symbol(r, action, params); };
  };
  // The function has a chain of callers: place_order calls it, and checkout and create_order call
  // place_order. A depth of 3 therefore finds more than a depth of 1, and a page with limit 1 and
  // offset 1 is not empty.
  constexpr std::string_view kTotal = "src.shop.orders.total";
  // One of the 102 nearly identical functions of the pair modules. So many are similar to it that
  // the tool's limit of 50 gives another answer than the handler's own smaller page, and a limit
  // of 3 gives yet another.
  constexpr std::string_view kCopy = "src.pairs.p0.copy_0_a";
  // Where the tool's default differs from the handler's, the direct call spells the tool's value
  // out: depth 1 for hierarchy, and threshold 0.5 with limit 50 for similar. The counterpart
  // leaves the same argument to the handler, so a tool that forgot to pass its default would fail.
  expect_routes({
      {"detail", symbol("detail", {{"fqn", kTotal}}), [&] { return handle_get_symbol(r, kTotal); }, "symbol",
       "detail"},
      {"detail of an unknown symbol is an error that keeps its hints", symbol("detail", {{"fqn", "no.such"}}),
       [&] {
         // The expected answer starts from the handler's own result, so any keys it already has
         // must survive. The tool puts the error, the hint and an empty candidate list on top, and
         // expect_routes then adds the next steps, which this error answer keeps.
         Json expected = handle_get_symbol(r, "no.such");
         expected["error"] = "Symbol not found: no.such";
         expected["hint"] =
             "No symbol of the index has this fully qualified name or one like it; find it with search "
             "symbols, then call again with its fqn.";
         expected["candidates"] = Json::array();
         return expected;
       },
       "symbol", "detail"},
      {"references", symbol("references", {{"fqn", "src.shop.orders.place_order"}}),
       [&] { return handle_get_references(r, "src.shop.orders.place_order"); }, "symbol", "references"},
      {"references limit and offset",
       symbol("references", {{"fqn", "src.shop.orders.place_order"}, {"limit", 1}, {"offset", 1}}),
       [&] { return handle_get_references(r, "src.shop.orders.place_order", 1, 1); }, "symbol", "references",
       [&] { return handle_get_references(r, "src.shop.orders.place_order"); }},
      {"callers", symbol("callers", {{"fqn", kTotal}}), [&] { return handle_get_callers(r, kTotal); },
       "symbol", "callers"},
      {"callers depth", symbol("callers", {{"fqn", kTotal}, {"depth", 3}}),
       [&] { return handle_get_callers(r, kTotal, 3); }, "symbol", "callers",
       [&] { return handle_get_callers(r, kTotal); }},
      {"callers limit and offset",
       symbol("callers", {{"fqn", kTotal}, {"depth", 3}, {"limit", 1}, {"offset", 1}}),
       [&] { return handle_get_callers(r, kTotal, 3, 1, 1); }, "symbol", "callers",
       [&] { return handle_get_callers(r, kTotal, 3); }},
      {"callers source_only", symbol("callers", {{"fqn", "web.app.formatLabel"}, {"source_only", false}}),
       [&] { return handle_get_callers(r, "web.app.formatLabel", 1, 50, 0, false); }, "symbol", "callers",
       [&] { return handle_get_callers(r, "web.app.formatLabel"); }},
      {"hierarchy is one level deep by default", symbol("hierarchy", {{"fqn", "web.shapes.Shape"}}),
       [&] { return handle_get_type_hierarchy(r, "web.shapes.Shape", "both", 1); }, "symbol", "hierarchy",
       [&] { return handle_get_type_hierarchy(r, "web.shapes.Shape"); }},
      {"hierarchy direction and depth",
       symbol("hierarchy", {{"fqn", "web.shapes.Tile"}, {"direction", "ancestors"}, {"depth", 3}}),
       [&] { return handle_get_type_hierarchy(r, "web.shapes.Tile", "ancestors", 3); }, "symbol", "hierarchy",
       [&] { return handle_get_type_hierarchy(r, "web.shapes.Tile", "both", 1); }},
      {"hierarchy limit and offset",
       symbol("hierarchy", {{"fqn", "web.shapes.Shape"}, {"limit", 1}, {"offset", 1}}),
       [&] { return handle_get_type_hierarchy(r, "web.shapes.Shape", "both", 1, 1, 1); }, "symbol",
       "hierarchy", [&] { return handle_get_type_hierarchy(r, "web.shapes.Shape", "both", 1); }},
      {"similar returns up to 50 by default", symbol("similar", {{"fqn", kCopy}}),
       [&] { return handle_find_similar(r, kCopy, 0.5, 50); }, "symbol", "similar",
       [&] { return handle_find_similar(r, kCopy); }},
      {"similar threshold and limit",
       symbol("similar", {{"fqn", kCopy}, {"similarity_threshold", 0.9}, {"limit", 3}}),
       [&] { return handle_find_similar(r, kCopy, 0.9, 3); }, "symbol", "similar",
       [&] { return handle_find_similar(r, kCopy, 0.5, 50); }},
  });
}

TEST_F(DispatchTest, FileActionsReachTheirHandlers) {
  auto& r = repo();
  const auto file = [&](std::string_view action, Json params) {
    return [&r, action, params] { return handle_file_tool(r, action, params); };
  };
  // This path suits each kind of route: the file holds classes and functions for the kinds filter,
  // one private function for include_private, and it has both tests and importers for the related
  // files.
  constexpr std::string_view kOrdersPath = "src/shop/orders.py";
  // A braced value such as {"class"} becomes a JSON array with one string, which is the form that
  // kinds and relationship_types take. The direct calls pass the same list as a vector of strings.
  expect_routes({
      {"symbols", file("symbols", {{"path", kOrdersPath}}),
       [&] { return handle_get_file_symbols(r, kOrdersPath); }, "file", "symbols"},
      {"symbols kinds", file("symbols", {{"path", kOrdersPath}, {"kinds", {"class"}}}),
       [&] { return handle_get_file_symbols(r, kOrdersPath, Texts{"class"}); }, "file", "symbols",
       [&] { return handle_get_file_symbols(r, kOrdersPath); }},
      {"symbols include_private", file("symbols", {{"path", kOrdersPath}, {"include_private", false}}),
       [&] { return handle_get_file_symbols(r, kOrdersPath, std::nullopt, false); }, "file", "symbols",
       [&] { return handle_get_file_symbols(r, kOrdersPath); }},
      {"imports", file("imports", {{"path", "src/api/routes.py"}}),
       [&] { return handle_get_file_imports(r, "src/api/routes.py"); }, "file", "imports"},
      {"imports resolve_internal",
       file("imports", {{"path", "src/api/routes.py"}, {"resolve_internal", false}}),
       [&] { return handle_get_file_imports(r, "src/api/routes.py", false); }, "file", "imports",
       [&] { return handle_get_file_imports(r, "src/api/routes.py"); }},
      {"related", file("related", {{"path", kOrdersPath}}),
       [&] { return handle_get_related_files(r, kOrdersPath); }, "file", "related"},
      {"related relationship_types",
       file("related", {{"path", kOrdersPath}, {"relationship_types", {"test"}}}),
       [&] { return handle_get_related_files(r, kOrdersPath, Texts{"test"}); }, "file", "related",
       [&] { return handle_get_related_files(r, kOrdersPath); }},
  });
}

TEST_F(DispatchTest, ArchitectureActionsReachTheirHandlers) {
  auto& r = repo();
  const auto architecture = [&](std::string_view action, Json params) {
    return [&r, action, params] { return handle_architecture(r, action, params); };
  };
  // Actions without parameters are given an explicit empty object. The limited endpoints route
  // skips the first endpoint and shows one, so it needs at least two in the index to differ from
  // an empty page.
  expect_routes({
      {"components", architecture("components", Json::object()), [&] { return handle_get_components(r); },
       "architecture", "components"},
      {"dependencies", architecture("dependencies", Json::object()),
       [&] { return handle_get_dependencies(r); }, "architecture", "dependencies"},
      {"dependencies of a component", architecture("dependencies", {{"component", "api"}}),
       [&] { return handle_get_dependencies(r, "api"); }, "architecture", "dependencies",
       [&] { return handle_get_dependencies(r); }},
      {"endpoints", architecture("endpoints", Json::object()), [&] { return handle_get_api_endpoints(r); },
       "architecture", "endpoints"},
      {"endpoints kind", architecture("endpoints", {{"kind", "class"}}),
       [&] { return handle_get_api_endpoints(r, "class"); }, "architecture", "endpoints",
       [&] { return handle_get_api_endpoints(r); }},
      {"endpoints limit and offset", architecture("endpoints", {{"limit", 1}, {"offset", 1}}),
       [&] { return handle_get_api_endpoints(r, std::nullopt, 1, 1); }, "architecture", "endpoints",
       [&] { return handle_get_api_endpoints(r); }},
  });
}

TEST_F(DispatchTest, GitActionsReachTheirHandlers) {
  auto& r = repo();
  const fs::path checkout = root();
  const auto git = [&](std::string_view action, Json params) {
    // Every git route gets the checkout through the services. The action and the parameters are
    // copied for the later call.
    return [&r, action, params] { return handle_git(r, action, params, with_root()); };
  };
  using std::nullopt;
  // The commits are 20, 2 and 1 days old, so windows of 7 and 14 days hold the last two and one of
  // 30 days holds all three. Hotspots turn "7d" into "30d" even when it is given explicitly, while
  // "14d" stays as it is. The master branch lacks the topic commit, so naming it removes extra.py
  // and notes.md from the answer. A diff with base "topic" compares the checked-out branch with
  // itself.
  expect_routes({
      {"changes of the last week by default", git("changes", Json::object()),
       [&] { return handle_get_recent_changes(r, checkout, "7d"); }, "git", "changes",
       [&] { return handle_get_recent_changes(r, checkout, "30d"); }},
      {"changes since", git("changes", {{"since", "30d"}}),
       [&] { return handle_get_recent_changes(r, checkout, "30d"); }, "git", "changes",
       [&] { return handle_get_recent_changes(r, checkout); }},
      {"changes branch", git("changes", {{"since", "30d"}, {"branch", "master"}}),
       [&] { return handle_get_recent_changes(r, checkout, "30d", "master"); }, "git", "changes",
       [&] { return handle_get_recent_changes(r, checkout, "30d"); }},
      {"changes include_symbols", git("changes", {{"include_symbols", true}}),
       [&] { return handle_get_recent_changes(r, checkout, "7d", nullopt, true); }, "git", "changes",
       [&] { return handle_get_recent_changes(r, checkout); }},
      {"changes limit and offset", git("changes", {{"limit", 1}, {"offset", 1}}),
       [&] { return handle_get_recent_changes(r, checkout, "7d", nullopt, false, 1, 1); }, "git", "changes",
       [&] { return handle_get_recent_changes(r, checkout); }},
      {"changes source_only", git("changes", {{"source_only", true}}),
       [&] { return handle_get_recent_changes(r, checkout, "7d", nullopt, false, 50, 0, true); }, "git",
       "changes", [&] { return handle_get_recent_changes(r, checkout); }},
      {"hotspots of a month, 50 files of every kind by default", git("hotspots", Json::object()),
       [&] { return handle_get_hotspots(r, checkout, "30d", nullopt, "file", 50, 0, false); }, "git",
       "hotspots", [&] { return handle_get_hotspots(r, checkout); }},
      {"hotspots: an explicit week is a month too", git("hotspots", {{"since", "7d"}}),
       [&] { return handle_get_hotspots(r, checkout, "30d", nullopt, "file", 50, 0, false); }, "git",
       "hotspots", [&] { return handle_get_hotspots(r, checkout, "7d", nullopt, "file", 50, 0, false); }},
      {"hotspots: another window is kept", git("hotspots", {{"since", "14d"}}),
       [&] { return handle_get_hotspots(r, checkout, "14d", nullopt, "file", 50, 0, false); }, "git",
       "hotspots", [&] { return handle_get_hotspots(r, checkout, "30d", nullopt, "file", 50, 0, false); }},
      {"hotspots branch", git("hotspots", {{"branch", "master"}}),
       [&] { return handle_get_hotspots(r, checkout, "30d", "master", "file", 50, 0, false); }, "git",
       "hotspots", [&] { return handle_get_hotspots(r, checkout, "30d", nullopt, "file", 50, 0, false); }},
      {"hotspots group_by", git("hotspots", {{"group_by", "component"}}),
       [&] { return handle_get_hotspots(r, checkout, "30d", nullopt, "component", 50, 0, false); }, "git",
       "hotspots", [&] { return handle_get_hotspots(r, checkout, "30d", nullopt, "file", 50, 0, false); }},
      {"hotspots limit, offset, source_only",
       git("hotspots", {{"limit", 2}, {"offset", 1}, {"source_only", true}}),
       [&] { return handle_get_hotspots(r, checkout, "30d", nullopt, "file", 2, 1, true); }, "git",
       "hotspots", [&] { return handle_get_hotspots(r, checkout, "30d", nullopt, "file", 50, 0, false); }},
      // The default branch here is "master": a base of "main" would be an error.
      {"diff against the detected default branch", git("diff", Json::object()),
       [&] { return handle_get_branch_diff(r, checkout); }, "git", "diff",
       [&] { return handle_get_branch_diff(r, checkout, "main"); }},
      {"diff base_branch", git("diff", {{"base_branch", "topic"}}),
       [&] { return handle_get_branch_diff(r, checkout, "topic"); }, "git", "diff",
       [&] { return handle_get_branch_diff(r, checkout); }},
      {"diff head_branch", git("diff", {{"head_branch", "master"}}),
       [&] { return handle_get_branch_diff(r, checkout, nullopt, "master"); }, "git", "diff",
       [&] { return handle_get_branch_diff(r, checkout); }},
      {"diff include_symbols", git("diff", {{"include_symbols", true}}),
       [&] { return handle_get_branch_diff(r, checkout, nullopt, nullopt, true); }, "git", "diff",
       [&] { return handle_get_branch_diff(r, checkout); }},
      {"diff limit, offset, source_only", git("diff", {{"limit", 1}, {"offset", 1}, {"source_only", true}}),
       [&] { return handle_get_branch_diff(r, checkout, nullopt, nullopt, false, 1, 1, true); }, "git",
       "diff", [&] { return handle_get_branch_diff(r, checkout); }},
  });
  // What an agent sends for "no base branch" is the detected default branch too.
  EXPECT_EQ(handle_git(r, "diff", {{"base_branch", ""}}, with_root()),
            handle_git(r, "diff", {}, with_root()));
  // Pins the detected name itself. The equality above would also hold if both calls agreed on a
  // wrong branch.
  EXPECT_EQ(handle_git(r, "diff", {}, with_root())["base_branch"], "master");
}

// The local date `days` before today, as an ISO 8601 date.
std::string iso_date_days_ago(int days) {
  // Counts back in steps of 86400 seconds and formats the result in local time, so a clock change
  // can move the date by a day near midnight. The dates used here are 10 days away from the age of
  // the legacy commit on either side, far more than that.
  const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm local{};
  ::localtime_r(&then, &local);
  // The format gives ten characters and a terminating null, which fit into the 16.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The hotspot window reaches exactly as far back as its unit says (the legacy commit is 20 days old,
// the others younger), and a window in any other form is refused with the accepted forms named, not
// answered as some other window.
TEST_F(DispatchTest, HotspotsReadTheirWindowInTheDocumentedForms) {
  auto& r = repo();
  struct Case {
    std::string since;
    bool reaches_legacy;
  };
  // The values lie on both sides of the 20-day-old commit in each unit: 3w is 21 days and 2w is
  // 14, 500h is about 20.8 days and 400h about 16.7, 30000m is about 20.8 days and 20000m about
  // 13.9. The last minute row also shows that "m" is not read as months, since 20000 months would
  // reach the legacy commit.
  const std::vector<Case> cases = {
      {"25d", true},
      {"15d", false},
      {"3w", true},
      {"2w", false},
      {"500h", true},
      {"400h", false},
      {"30000m", true},
      {"20000m", false},
      {iso_date_days_ago(30), true},
      {iso_date_days_ago(10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    // One page for every changed file: the legacy file, as old as its window, ranks last.
    const Json answer = handle_git(r, "hotspots", {{"since", c.since}, {"limit", 200}}, with_root());
    // Confirms that the 200 rows hold every changed file. Otherwise a missing legacy file could
    // simply be on the next page, and the rows that expect it to be absent would pass for the
    // wrong reason.
    EXPECT_EQ(answer["has_more"], false);
    EXPECT_EQ(answer["since"], c.since);
    std::vector<std::string> names;
    for (const Json& hotspot : answer["hotspots"]) names.push_back(hotspot["name"].get<std::string>());
    // The rows that expect no legacy file would also pass on an empty answer, so the younger files
    // must be there.
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(std::find(names.begin(), names.end(), "src/legacy.py") != names.end(), c.reaches_legacy);
  }
  // The refused forms are an unknown unit, a spelled-out unit, an upper-case unit, a fraction and
  // an empty text. An empty window is not a missing one: a null since takes the default, while ""
  // raises the error.
  for (const std::string since : {"20y", "3months", "7D", "1.5h", ""}) {
    // The error is thrown as a ValueError and not returned as an error object. It quotes the
    // window as it was given and then lists the accepted forms from the same constant that the
    // expectation uses, so a change in their wording needs no change here.
    EXPECT_EQ(test_support::message_of<utils::ValueError>([&] {
                handle_git(r, "hotspots", {{"since", since}}, with_root());
              }),
              "Unknown time window " + utils::text::repr(since) + ": " + std::string(utils::kTimeWindowForms))
        << since;
  }
}

TEST_F(DispatchTest, GitPassesAMissingCheckoutOnAsTheCallerGaveIt) {
  // No services are passed, so the entry has no checkout. It must not answer with an error of its
  // own: the result has to equal the handler's answer for an empty path, with the usual hints
  // added.
  Json answer = handle_git(repo(), "changes", Json::object());
  Json expected = handle_get_recent_changes(repo(), fs::path());
  _add_next_steps(expected, "git", "changes");
  EXPECT_EQ(answer, expected);
}

TEST_F(DispatchTest, QualityActionsReachTheirHandlers) {
  auto& r = repo();
  const auto quality = [&](std::string_view action, Json params) {
    return [&r, action, params] { return handle_quality(r, action, params); };
  };
  using std::nullopt;
  // The same function as in the symbol routes. Its indirect callers make an impact of depth 1
  // differ from the default, and the tests of orders.py reach it through place_order, which gives
  // include_tests something to add.
  constexpr std::string_view kTotal = "src.shop.orders.total";
  // The 51 pair modules and the pair in the tests give at least 52 duplicate groups, so the tool's
  // page of 100 differs from the handler's own 50. A min_lines of 7 drops the six-line copies, and
  // none of the copies is a method. For circular_deps the level "file" brings out the mutual
  // imports of orders.py and pricing.py.
  expect_routes({
      {"dead_code", quality("dead_code", Json::object()), [&] { return handle_get_dead_code(r); }, "quality",
       "dead_code"},
      {"dead_code component", quality("dead_code", {{"component", "api"}}),
       [&] { return handle_get_dead_code(r, "api"); }, "quality", "dead_code",
       [&] { return handle_get_dead_code(r); }},
      {"dead_code limit and offset", quality("dead_code", {{"limit", 1}, {"offset", 1}}),
       [&] { return handle_get_dead_code(r, nullopt, 1, 1); }, "quality", "dead_code",
       [&] { return handle_get_dead_code(r); }},
      {"duplicates: 100 groups by default", quality("duplicates", Json::object()),
       [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, nullopt, false, 100, 0); }, "quality",
       "duplicates", [&] { return handle_get_duplicate_code(r); }},
      {"duplicates similarity_threshold", quality("duplicates", {{"similarity_threshold", 0.5}}),
       [&] { return handle_get_duplicate_code(r, 0.5, 5, nullopt, nullopt, false, 100); }, "quality",
       "duplicates", [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, nullopt, false, 100); }},
      {"duplicates min_lines", quality("duplicates", {{"min_lines", 7}}),
       [&] { return handle_get_duplicate_code(r, 0.7, 7, nullopt, nullopt, false, 100); }, "quality",
       "duplicates", [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, nullopt, false, 100); }},
      {"duplicates kinds", quality("duplicates", {{"kinds", {"method"}}}),
       [&] { return handle_get_duplicate_code(r, 0.7, 5, Texts{"method"}, nullopt, false, 100); }, "quality",
       "duplicates", [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, nullopt, false, 100); }},
      {"duplicates component", quality("duplicates", {{"component", "tests"}}),
       [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, "tests", false, 100); }, "quality",
       "duplicates", [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, nullopt, false, 100); }},
      {"duplicates source_only", quality("duplicates", {{"source_only", true}}),
       [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, nullopt, true, 100); }, "quality",
       "duplicates", [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, nullopt, false, 100); }},
      {"duplicates limit and offset", quality("duplicates", {{"limit", 3}, {"offset", 2}}),
       [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, nullopt, false, 3, 2); }, "quality",
       "duplicates", [&] { return handle_get_duplicate_code(r, 0.7, 5, nullopt, nullopt, false, 100); }},
      {"circular_deps", quality("circular_deps", Json::object()),
       [&] { return handle_find_circular_dependencies(r); }, "quality", "circular_deps"},
      {"circular_deps level", quality("circular_deps", {{"level", "file"}}),
       [&] { return handle_find_circular_dependencies(r, "file"); }, "quality", "circular_deps",
       [&] { return handle_find_circular_dependencies(r); }},
      {"impact", quality("impact", {{"fqn", kTotal}}), [&] { return handle_analyze_impact(r, kTotal); },
       "quality", "impact"},
      {"impact depth", quality("impact", {{"fqn", kTotal}, {"depth", 1}}),
       [&] { return handle_analyze_impact(r, kTotal, 1); }, "quality", "impact",
       [&] { return handle_analyze_impact(r, kTotal); }},
      {"impact include_tests", quality("impact", {{"fqn", kTotal}, {"include_tests", true}}),
       [&] { return handle_analyze_impact(r, kTotal, 3, true); }, "quality", "impact",
       [&] { return handle_analyze_impact(r, kTotal); }},
  });
}

TEST_F(DispatchTest, ContextTaskReachesTheBuilderWithItsBudgetCapped) {
  auto& r = repo();
  workers::Packwright& pw = *packwright_;
  const fs::path checkout = root();
  // The services default to the shared builder and the checkout, so a route names just its
  // parameters. Both are copied into the returned function, which runs after this call has ended.
  const auto context = [&](Json params, ToolServices services = with_builder()) {
    return [&r, params, services] { return handle_context(r, "task", params, services); };
  };
  using std::nullopt;
  // Only snippets of the bulky functions make packs large enough for the budgets to show.
  const auto bulky = [&](std::int64_t budget) {
    // The budget is captured by value, because each use of bulky() in the table returns a function
    // of its own that runs after bulky() has returned.
    return [&pw, checkout, budget] {
      return handle_build_context_pack(pw, "bulky", budget, nullopt, true, checkout);
    };
  };
  // These words match functions of orders.py, tests and classes alike, so a component filter and a
  // preference for classes can both change the pack.
  constexpr std::string_view kTask = "checkout total shape";
  // The handler does not cap the budget, the tool does: a request for 10000 must equal a direct
  // call with 4000 and differ from one with 10000. A request for 1500 stays 1500 and is not raised
  // to the default of 2000. The counterpart without a checkout shows that snippets need the root
  // that the tool passes on.
  expect_routes({
      {"a 2000-token pack by default", context({{"task", "bulky"}, {"include_snippets", true}}), bulky(2000),
       "context", "task", bulky(800)},
      {"a larger budget is cut to 4000",
       context({{"task", "bulky"}, {"include_snippets", true}, {"token_budget", 10000}}), bulky(4000),
       "context", "task", bulky(10000)},
      {"a smaller budget is kept",
       context({{"task", "bulky"}, {"include_snippets", true}, {"token_budget", 1500}}), bulky(1500),
       "context", "task", bulky(2000)},
      {"no snippets by default", context({{"task", kTask}}),
       [&] { return handle_build_context_pack(pw, kTask, 2000, nullopt, false, checkout); }, "context",
       "task", [&] { return handle_build_context_pack(pw, kTask, 2000, nullopt, true, checkout); }},
      {"snippets from the caller's checkout", context({{"task", kTask}, {"include_snippets", true}}),
       [&] { return handle_build_context_pack(pw, kTask, 2000, nullopt, true, checkout); }, "context", "task",
       [&] { return handle_build_context_pack(pw, kTask, 2000, nullopt, true, nullopt); }},
      {"component_filter", context({{"task", kTask}, {"component_filter", "tests"}}),
       [&] { return handle_build_context_pack(pw, kTask, 2000, "tests", false, checkout); }, "context",
       "task", [&] { return handle_build_context_pack(pw, kTask, 2000, nullopt, false, checkout); }},
      {"prefer_kinds", context({{"task", kTask}, {"prefer_kinds", {"class"}}}),
       [&] { return handle_build_context_pack(pw, kTask, 2000, nullopt, false, checkout, Texts{"class"}); },
       "context", "task",
       [&] { return handle_build_context_pack(pw, kTask, 2000, nullopt, false, checkout); }},
      {"source_only", context({{"task", "placeView"}, {"source_only", false}}),
       [&] {
         // placeView is defined in a .tsx file, which a source_only pack leaves out. The false in
         // the last place is what lets it in, and the counterpart leaves that argument to the
         // handler.
         return handle_build_context_pack(pw, "placeView", 2000, nullopt, false, checkout, nullopt, false);
       },
       "context", "task",
       [&] { return handle_build_context_pack(pw, "placeView", 2000, nullopt, false, checkout); }},
  });
}

// The documentation pack reads the caller's checkout; trace mapping strips it from absolute paths.
TEST_F(DispatchTest, ContextDocsAndTraceReachTheirHandlers) {
  auto& r = repo();
  const auto context = [&](std::string_view action, Json params) {
    // The services here hold the checkout but no packwright, so these routes also show that docs
    // and trace work without one.
    return [&r, action, params] { return handle_context(r, action, params, with_root()); };
  };
  // One frame names its file by absolute path and the other by a path relative to the root. Both
  // must lead to src/shop/orders.py, which for the first one needs the root to be passed. The line
  // numbers are those of the bodies of place_order and total in kOrders.
  const std::string trace = "File '" + root().string() +
                            "/src/shop/orders.py', line 18, in place_order\n"
                            "File 'src/shop/orders.py', line 14, in total\n";
  // The trace routes fix the tool's default budget at 2000 and show that an explicit 0 is passed
  // on and not taken for a missing value. The docs routes compare the whole pack with the part
  // named "additional" and with a budget of 5.
  expect_routes({
      {"docs", context("docs", Json::object()), [&] { return handle_build_doc_pack(r, root()); }, "context",
       "docs", [&] { return handle_build_doc_pack(r, root(), Texts{"additional"}); }},
      {"docs include", context("docs", {{"include", {"additional"}}}),
       [&] { return handle_build_doc_pack(r, root(), Texts{"additional"}); }, "context", "docs",
       [&] { return handle_build_doc_pack(r, root()); }},
      {"docs token_budget", context("docs", {{"token_budget", 5}}),
       [&] { return handle_build_doc_pack(r, root(), std::nullopt, 5); }, "context", "docs",
       [&] { return handle_build_doc_pack(r, root()); }},
      {"trace", context("trace", {{"trace", trace}}),
       [&] { return handle_map_trace_to_symbols(r, trace, false, 2000, root()); }, "context", "trace",
       [&] { return handle_map_trace_to_symbols(r, trace, false, 0, root()); }},
      {"trace include_callers", context("trace", {{"trace", trace}, {"include_callers", true}}),
       [&] { return handle_map_trace_to_symbols(r, trace, true, 2000, root()); }, "context", "trace",
       [&] { return handle_map_trace_to_symbols(r, trace, false, 2000, root()); }},
      {"trace token_budget", context("trace", {{"trace", trace}, {"token_budget", 0}}),
       [&] { return handle_map_trace_to_symbols(r, trace, false, 0, root()); }, "context", "trace",
       [&] { return handle_map_trace_to_symbols(r, trace, false, 2000, root()); }},
  });
  // A blank trace gets past the tool's check and is the handler's to answer.
  EXPECT_EQ(without_hints(handle_context(r, "trace", {{"trace", "  \n "}}, with_root())),
            handle_map_trace_to_symbols(r, "  \n "));
}

TEST_F(DispatchTest, TestsActionsReachTheirHandlers) {
  auto& r = repo();
  const auto tests = [&](std::string_view action, Json params) {
    // The tool gets the checkout, while the direct calls take no root for these two actions, so
    // the root must not change their answers.
    return [&r, action, params] { return handle_tests(r, action, params, with_root()); };
  };
  // No test imports pricing.py itself. The tests reach it through orders.py, so include_indirect
  // makes a difference for this file.
  expect_routes({
      {"for_file", tests("for_file", {{"path", "src/shop/pricing.py"}}),
       [&] { return handle_get_tests_for(r, "src/shop/pricing.py"); }, "tests", "for_file"},
      {"for_file include_indirect",
       tests("for_file", {{"path", "src/shop/pricing.py"}, {"include_indirect", true}}),
       [&] { return handle_get_tests_for(r, "src/shop/pricing.py", true); }, "tests", "for_file",
       [&] { return handle_get_tests_for(r, "src/shop/pricing.py"); }},
      {"code_for_test", tests("code_for_test", {{"path", "tests/test_orders.py"}}),
       [&] { return handle_get_code_for_test(r, "tests/test_orders.py"); }, "tests", "code_for_test"},
  });
}

// --- results the entries make themselves
// ---------------------------------------------------------------------

TEST_F(DispatchTest, SemanticResultsComeAsTheSearchGivesThemWithoutHints) {
  auto& r = repo();
  // Hand-stored vectors: the indexer does not embed symbols, the serving process does afterwards.
  engines::EmbeddingEngine engine(Json{{"backend", "tfidf"}});
  for (std::string_view fqn :
       {"src.shop.orders.total", "src.shop.orders.place_order", "src.shop.orders.checkout"}) {
    // The last component is the length of the name, so the three vectors differ: 21 for total, 27
    // for place_order and 24 for checkout. They are stored under the backend name of the engine
    // that the search is given. The rows stay in the shared index after this test.
    r.store_symbol_embedding(*r.get_symbol_by_fqn(fqn)->id(), {1.0, 0.5, static_cast<double>(fqn.size())},
                             engine.backend_name());
  }
  const std::vector<double> vector{1.0, 0.5, 20.0};
  // The services point to the local engine, which therefore has to live until the last case has
  // run. The query vector is passed ready-made, and its 20 lies nearest to the 21 of total.
  const ToolServices services{.embedding_engine = &engine, .query_embedding = vector};

  struct Case {
    std::string label;
    Json params;
    ToolServices services;
    std::function<Json()> direct;
  };
  // These cases do not go through expect_routes, because semantic answers carry no hints and that
  // helper demands them. A missing query reaches the handler as an empty string, and without an
  // engine it gets neither a vector nor an engine. The limit of 2 is below the three stored
  // vectors, so it cuts the result.
  const std::vector<Case> cases{
      {"defaults",
       {{"query", "orders"}},
       services,
       [&] { return handle_search_semantic(r, "orders", vector, &engine, 20); }},
      {"limit",
       {{"query", "orders"}, {"limit", 2}},
       services,
       [&] { return handle_search_semantic(r, "orders", vector, &engine, 2); }},
      {"no engine",
       {{"query", "orders"}},
       ToolServices{},
       [&] { return handle_search_semantic(r, "orders", std::nullopt, nullptr, 20); }},
      {"no query", Json::object(), services,
       [&] { return handle_search_semantic(r, "", vector, &engine, 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Json answer = handle_search(r, "semantic", c.params, c.services);
    EXPECT_EQ(answer, c.direct());
    // Checked separately so that a change which adds hints to semantic answers is reported by
    // name, and not just as a difference between two large objects.
    EXPECT_FALSE(answer.contains("next_steps"));
  }
}

TEST_F(DispatchTest, UnknownActionsNameTheToolsActions) {
  auto& r = repo();
  struct Case {
    std::string label;
    std::function<Json()> call;
    std::string error;
  };
  // Action names are matched exactly: another case or a trailing blank makes a name unknown, and
  // the message repeats it unchanged, as in "Unknown action: symbols ." with the blank before the
  // full stop. Each tool lists its own actions in a fixed order, so a new action has to be added
  // to the text here too.
  const std::vector<Case> cases{
      {"search",
       [&] {
         return handle_search(r, "find", {{"query", "x"}});
       },
       "Unknown action: find. Must be one of: symbols, code, definition, semantic"},
      {"search, another case",
       [&] {
         return handle_search(r, "Symbols", {{"query", "x"}});
       },
       "Unknown action: Symbols. Must be one of: symbols, code, definition, semantic"},
      {"search, trailing blank",
       [&] {
         return handle_search(r, "symbols ", {{"query", "x"}});
       },
       "Unknown action: symbols . Must be one of: symbols, code, definition, semantic"},
      {"symbol", [&] { return handle_symbol(r, "Detail"); },
       "Unknown action: Detail. Must be one of: detail, references, callers, hierarchy, similar"},
      {"file", [&] { return handle_file_tool(r, ""); },
       "Unknown action: . Must be one of: symbols, imports, related"},
      {"architecture", [&] { return handle_architecture(r, "layers"); },
       "Unknown action: layers. Must be one of: components, dependencies, endpoints"},
      {"git", [&] { return handle_git(r, "blame", {}, with_root()); },
       "Unknown action: blame. Must be one of: changes, hotspots, diff"},
      {"quality", [&] { return handle_quality(r, "lint"); },
       "Unknown action: lint. Must be one of: dead_code, duplicates, circular_deps, impact"},
      {"context", [&] { return handle_context(r, "pack", {}, with_builder()); },
       "Unknown action: pack. Must be one of: task, delta, docs, trace"},
      {"tests", [&] { return handle_tests(r, "run", {}, with_root()); },
       "Unknown action: run. Must be one of: recommended, for_file, code_for_test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole object is compared, so an unknown action must not bring next steps along.
    EXPECT_EQ(c.call(), (Json{{"error", c.error}}));
  }
}

// A missing parameter is answered before any handler runs, in the order of the action's checks, and a
// composite action that is not built yet says so only once its checks have passed. None of these
// answers carries hints.
TEST_F(DispatchTest, ChecksAndUnavailableActionsAnswerWithTheirErrorAlone) {
  auto& r = repo();
  const ToolServices none;
  // A builder without a root tells the two checks of delta apart: with neither of them the missing
  // packwright is named first, and with the builder alone the missing root is.
  const ToolServices builder_only{.packwright = packwright_};
  struct Case {
    std::string label;
    std::function<Json()> call;
    std::string error;
  };
  // Several rows leave two things out at once to fix which one is reported. A task call without
  // task and without builder names the task; once the task is there, the same services give the
  // message about the packwright. For text parameters a missing, a null and an empty value count
  // as the same, which the three impact rows show.
  const std::vector<Case> cases{
      {"impact without fqn", [&] { return handle_quality(r, "impact"); },
       "fqn is required for impact analysis"},
      {"impact with an empty fqn",
       [&] {
         return handle_quality(r, "impact", {{"fqn", ""}});
       },
       "fqn is required for impact analysis"},
      {"impact with a null fqn",
       [&] {
         return handle_quality(r, "impact", {{"fqn", nullptr}});
       },
       "fqn is required for impact analysis"},
      {"task: the task is checked before the builder", [&] { return handle_context(r, "task", {}, none); },
       "task is required for task context"},
      {"task: an empty task",
       [&] {
         return handle_context(r, "task", {{"task", ""}}, with_builder());
       },
       "task is required for task context"},
      {"task without a builder",
       [&] {
         return handle_context(r, "task", {{"task", "orders"}}, none);
       },
       "packwright not available"},
      {"delta with neither builder nor root", [&] { return handle_context(r, "delta", {}, none); },
       "packwright not available"},
      {"delta without a root", [&] { return handle_context(r, "delta", {}, builder_only); },
       "repo_root not available for delta context"},
      {"docs without a root", [&] { return handle_context(r, "docs", {}, builder_only); },
       "repo_root not available for docs context"},
      {"trace without a trace", [&] { return handle_context(r, "trace", {}, with_builder()); },
       "trace is required for trace mapping"},
      {"trace with an empty trace",
       [&] {
         return handle_context(r, "trace", {{"trace", ""}}, with_builder());
       },
       "trace is required for trace mapping"},
      {"recommended without a root, changed files or not",
       [&] {
         // The changed files are given, but the root is checked all the same, so they do not make
         // up for it.
         return handle_tests(r, "recommended", {{"changed_files", {"src/shop/orders.py"}}}, none);
       },
       "repo_root not available for recommended tests"},
      {"for_file without a path", [&] { return handle_tests(r, "for_file", {}, with_root()); },
       "path is required for for_file action"},
      {"for_file with an empty path",
       [&] {
         return handle_tests(r, "for_file", {{"path", ""}}, with_root());
       },
       "path is required for for_file action"},
      {"code_for_test with an empty path",
       [&] {
         return handle_tests(r, "code_for_test", {{"path", ""}}, none);
       },
       "path is required for code_for_test action"},
      {"code_for_test with a null path",
       [&] {
         return handle_tests(r, "code_for_test", {{"path", nullptr}}, none);
       },
       "path is required for code_for_test action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), (Json{{"error", c.error}}));
  }
}

// --- parameters
// ---------------------------------------------------------------------------------------------

TEST_F(DispatchTest, NullParametersTakeTheToolsDefaults) {
  // Each call with a null is compared with the same call without that key. For similar this gives
  // the tool's limit of 50 and for hotspots the 30-day window, so a null must not turn into 0 or
  // an empty text.
  auto& r = repo();
  EXPECT_EQ(handle_symbol(r, "similar", {{"fqn", "src.pairs.p0.copy_0_a"}, {"limit", nullptr}}),
            handle_symbol(r, "similar", {{"fqn", "src.pairs.p0.copy_0_a"}}));
  EXPECT_EQ(handle_git(r, "hotspots", {{"since", nullptr}, {"source_only", nullptr}}, with_root()),
            handle_git(r, "hotspots", {}, with_root()));
  // Here the parameters themselves are null. They count as an empty object, and the missing query
  // then counts as an empty one.
  EXPECT_EQ(handle_search(r, "code", nullptr), handle_search(r, "code", {{"query", ""}}));
  // Some clients send every number as a real.
  EXPECT_EQ(handle_search(r, "symbols", {{"query", "copy"}, {"limit", 3.0}}),
            handle_search(r, "symbols", {{"query", "copy"}, {"limit", 3}}));
}

TEST_F(DispatchTest, AParameterOfAnotherTypeIsRefusedByName) {
  auto& r = repo();
  struct Case {
    std::function<Json()> call;
    std::string message;
  };
  // A wrong type raises a ValueError that names the parameter and the JSON type found, which
  // differs from the error objects returned for missing parameters. Nothing is converted to fit:
  // the text "2" is not an integer and the number 1 is not a boolean.
  const std::vector<Case> cases{
      {[&] {
         return handle_search(r, "symbols", {{"query", 5}});
       },
       "Parameter 'query' must be a string, got integer"},
      {[&] {
         return handle_search(r, "code", {{"query", "x"}, {"source_only", "no"}});
       },
       "Parameter 'source_only' must be a boolean, got string"},
      {[&] {
         return handle_symbol(r, "callers", {{"fqn", "a.b"}, {"depth", "2"}});
       },
       "Parameter 'depth' must be an integer, got string"},
      {[&] {
         // Reals are accepted for an integer only when they are whole. The limit of 3.0 in the
         // test above passes, and 1.5 is refused as "number".
         return handle_symbol(r, "hierarchy", {{"fqn", "a.b"}, {"depth", 1.5}});
       },
       "Parameter 'depth' must be an integer, got number"},
      {[&] {
         return handle_symbol(r, "similar", {{"fqn", "a.b"}, {"similarity_threshold", "high"}});
       },
       "Parameter 'similarity_threshold' must be a number, got string"},
      {[&] {
         return handle_file_tool(r, "symbols", {{"path", "a.py"}, {"kinds", "class"}});
       },
       "Parameter 'kinds' must be an array, got string"},
      {[&] {
         // The items of a list are checked one by one and counted from 0, so the integer after
         // "test" is reported as item 1.
         return handle_file_tool(r, "related", {{"path", "a.py"}, {"relationship_types", {"test", 1}}});
       },
       "Parameter 'relationship_types' must be an array of strings, item 1 is integer"},
      {[&] {
         return handle_architecture(r, "endpoints", {{"limit", true}});
       },
       "Parameter 'limit' must be an integer, got boolean"},
      {[&] {
         return handle_git(r, "changes", {{"include_symbols", 1}}, with_root());
       },
       "Parameter 'include_symbols' must be a boolean, got integer"},
      {[&] {
         // The inner braces make a JSON array with one string and not a string, which is why the
         // message says "got array".
         return handle_quality(r, "impact", {{"fqn", {"a.b"}}});
       },
       "Parameter 'fqn' must be a string, got array"},
      {[&] {
         return handle_context(r, "task", {{"task", "orders"}, {"token_budget", "big"}}, with_builder());
       },
       "Parameter 'token_budget' must be an integer, got string"},
      {[&] {
         return handle_tests(r, "for_file", {{"path", Json::object()}}, with_root());
       },
       "Parameter 'path' must be a string, got object"},
      {[&] { return handle_symbol(r, "detail", Json::array({"fqn"})); },
       "Tool parameters must be an object, got array"},
  };
  for (const Case& c : cases) {
    // The returned answer is of no interest here. The expectation is met by the message of the
    // exception that the call throws.
    EXPECT_EQ(test_support::message_of<utils::ValueError>([&] { c.call(); }), c.message);
  }
}

TEST_F(DispatchTest, ErrorsRaisedBelowAnEntryReachItsCaller) {
  EXPECT_EQ(
      test_support::message_of<utils::ValueError>([&] {
        // The parameters themselves are valid, so the error arises below the entry, in the
        // builder. The entry must let it pass and not wrap it into an answer.
        handle_context(repo(), "task", {{"task", "orders"}, {"component_filter", "billing"}}, with_builder());
      }),
      "Unknown component: billing");
}

// Through the symbol tool, "both" at depth 6 over an ancestry that fills a side's cap on its own: the
// descendants still come back whole, and only the ancestors say they were cut.
TEST(SymbolHierarchyToolTest, BothSidesComeBackWhenTheAncestorsFillTheirCap) {
  // This test uses an index of its own, filled symbol by symbol. Its graph is far denser than the
  // shared fixture, where it would change what the other tests compare.
  storage::testing::QueryIndex index;
  const std::int64_t file = index.file("pkg/types.py");
  std::int64_t line = 0;
  const auto type = [&](const std::string& name) {
    ++line;
    // Each type gets the next line as both start and end, so no two symbols share a range in the
    // one file.
    return index.symbol(file, name, "class", line, line, false, "pkg." + name);
  };
  // Six levels of six types, each building on all six of the next: 6^6 paths at the last level alone.
  const std::int64_t up = type("Up");
  // The list holds the types of the level built last, which the next level becomes the supertypes
  // of. It starts with Up alone.
  std::vector<std::int64_t> below{up};
  for (int level = 0; level < 6; ++level) {
    std::vector<std::int64_t> current;
    // Names carry the level and the position, so L00 to L05 are the direct supertypes of Up and
    // L50 to L55 the topmost ones. The 36 types are joined by 6 + 5 * 36 = 186 edges, yet the
    // number of paths grows sixfold with each level, up to 46656 at the last.
    for (int k = 0; k < 6; ++k) current.push_back(type("L" + std::to_string(level) + std::to_string(k)));
    for (std::int64_t sub : below)
      for (std::int64_t super : current) index.edge(sub, super, "extends");
    // Moves the new level into place for the next round. It comes after the edges are drawn,
    // because those still need both levels.
    below = std::move(current);
  }
  // The other side is small: Child extends Up and Grandchild implements Child. Two kinds of edge
  // are used, so both must count as descent.
  const std::int64_t child = type("Child");
  index.edge(child, up, "extends");
  index.edge(type("Grandchild"), child, "implements");

  const Json answer = handle_symbol(index.repo(), "hierarchy", {{"fqn", "pkg.Up"}, {"depth", 6}});
  ASSERT_FALSE(answer.contains("error")) << answer.dump().substr(0, 300);
  // An assertion, because the lines below index the first descendant and need it to exist.
  ASSERT_EQ(answer["descendants"].size(), 1u);
  EXPECT_EQ(answer["descendants"][0]["name"], "Child");
  EXPECT_EQ(answer["descendants"][0]["descendants"][0]["name"], "Grandchild");
  // The total counts the direct descendants. Grandchild is nested inside Child and does not raise
  // it to 2.
  EXPECT_EQ(answer["descendants_total_count"], 1);
  // The flag is left out for a side that was not cut and is not given as false, so its absence is
  // what has to be tested.
  EXPECT_FALSE(answer.contains("descendants_truncated"));
  // All six direct supertypes are present although the side was cut, so the cut falls on deeper
  // levels and not on the first one.
  EXPECT_EQ(answer["ancestors"].size(), 6u);
  EXPECT_EQ(answer["ancestors_truncated"], true);
  // The flag and the hint follow every key the answer had before them; the tool's own hints still come
  // last.
  EXPECT_EQ(
      test_support::keys_of(answer),
      (Texts{"fqn", "name", "kind", "ancestors", "descendants", "offset", "ancestors_total_count",
             "ancestors_has_more", "ancestors_offset", "descendants_total_count", "descendants_has_more",
             "descendants_offset", "ancestors_truncated", "hint", "next_steps"}));
  // The capped walk is still far more than an answer holds: the tool keeps the levels that fit.
  const Json walked = index.repo().get_type_hierarchy("pkg.Up", "both", 6, 50, 0);
  // Shows that the size limit really applies: the repository's own walk, already capped, is larger
  // than an answer may be. If it fitted, the next comparison would say nothing about trimming.
  EXPECT_GT(replyforms::answer_bytes(walked), replyforms::kAnswerBudgetBytes);
  // The hints are removed before measuring, since the budget holds for the answer without them.
  // The test works on a copy and leaves the answer itself as it was.
  Json without_hints = answer;
  without_hints.erase("next_steps");
  EXPECT_LE(replyforms::answer_bytes(without_hints), replyforms::kAnswerBudgetBytes);
  // The trimming for size must come out of the ancestors alone. The descendants have to be the
  // same as in the untrimmed walk.
  EXPECT_EQ(answer["descendants"], walked["descendants"]);
}

// A call about a symbol the index lacks is an error whatever the action, with the symbols of the
// nearest names offered and the next steps built on the first of them.
TEST(MissingSymbol, IsAnErrorThatOffersTheNearestNames) {
  // A small repository of its own, so that the candidates come from a handful of names. It holds
  // getRepository, get_repository and test_get_repository, which are close enough to compete for
  // the first place, and a function that resembles none of the names asked for.
  IndexedRepo repo;
  repo.write("src/store/repo.py",
             "class Repository:\n    def get_repository(self):\n        return self\n\n\n"
             "def open_store():\n    return Repository()\n");
  repo.write("src/api/client.py", "def getRepository():\n    return 1\n\n\ndef unrelated():\n    return 2\n");
  repo.write("tests/test_repo.py", "def test_get_repository():\n    return 3\n");
  repo.index();
  storage::Repository& r = repo.repo();

  struct Case {
    std::string fqn;
    std::string first;  // the first candidate, or empty for none
  };
  const std::vector<Case> cases = {
      // A short name, as an agent writes it.
      {"getRepository", "src.api.client.getRepository"},
      // The right class with a typo in the method: the one a typo away, in the same class, leads.
      {"src.store.repo.Repository.get_repositry", "src.store.repo.Repository.get_repository"},
      // Another case and another separator.
      {"store::repo::repository", "src.store.repo.Repository"},
      {"src.nowhere.zzqqxxvv", ""},
  };
  // The same missing name goes through five actions of two tools. Each function takes the complete
  // parameters, so a further action that works on a symbol can join the table with one line.
  const std::vector<std::pair<std::string, std::function<Json(const Json&)>>> routes = {
      {"symbol detail", [&](const Json& p) { return handle_symbol(r, "detail", p); }},
      {"symbol callers", [&](const Json& p) { return handle_symbol(r, "callers", p); }},
      {"symbol references", [&](const Json& p) { return handle_symbol(r, "references", p); }},
      {"symbol hierarchy", [&](const Json& p) { return handle_symbol(r, "hierarchy", p); }},
      {"quality impact", [&](const Json& p) { return handle_quality(r, "impact", p); }},
  };
  for (const Case& c : cases) {
    for (const auto& [route, call] : routes) {
      const std::string where = route + " " + c.fqn;
      const Json answer = call({{"fqn", c.fqn}});
      // The assertion guards the lookups below, which need the keys to be there. The output is cut
      // to 300 characters because an answer may be long.
      ASSERT_TRUE(answer.contains("error")) << where << ": " << answer.dump().substr(0, 300);
      // The message must repeat the name as it was asked for and not the candidate found in its
      // place.
      EXPECT_NE(answer["error"].get<std::string>().find(c.fqn), std::string::npos) << where;
      const Json& candidates = answer.at("candidates");
      // For a name that resembles nothing the list must be present and empty, not missing. The
      // remaining checks look at the first candidate, so they are skipped.
      if (c.first.empty()) {
        EXPECT_EQ(candidates, Json::array()) << where;
        continue;
      }
      ASSERT_FALSE(candidates.empty()) << where;
      EXPECT_EQ(candidates[0]["fqn"], c.first) << where << ": " << candidates.dump();
      EXPECT_FALSE(candidates[0]["file"].is_null()) << where;
      // A next step that takes a symbol takes the first candidate, not the name that failed.
      for (const Json& step : answer.value("next_steps", Json::array())) {
        if (step.contains("example_fqn")) {
          EXPECT_EQ(step["example_fqn"], c.first) << where;
        }
      }
    }
  }
  // A symbol that exists is answered as before.
  for (const auto& [route, call] : routes) {
    // The same routes are called with a name that the index holds, to show that the candidates
    // belong to the failure alone.
    const Json answer = call({{"fqn", "src.store.repo.Repository"}});
    EXPECT_FALSE(answer.contains("candidates")) << route;
    // A handler may include an "error" key that is null on success, so both a missing and a null
    // error are accepted. The key is looked up only after contains() has confirmed it, as a const
    // Json requires.
    EXPECT_TRUE(!answer.contains("error") || answer["error"].is_null()) << route << ": " << answer.dump();
  }
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
