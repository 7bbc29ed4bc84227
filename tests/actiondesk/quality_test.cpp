// The quality and test-mapping handlers over real indexes of small Python repositories: dead symbols,
// dependency cycles, the reach of a change, likely copies, and which tests exercise which code.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::IndexedRepo;
using Names = std::vector<std::string>;

// Seven-line functions that differ in their names only.
const std::string kFormatterBody =
    "(order, currency):\n"
    "    lines = []\n"
    "    for item in order.items:\n"
    "        lines.append(item.name)\n"
    "        lines.append(str(item.price))\n"
    "    total = sum(i.price for i in order.items)\n"
    "    lines.append(currency + str(total))\n"
    "    return \"\\n\".join(lines)\n";
// Four-line ones, below the default of five lines.
const std::string kSummaryBody =
    "(order):\n"
    "    total = 0\n"
    "    for item in order.items:\n"
    "        total += item.price\n"
    "    return total\n";

// Components handlers, models, services, utils and tests. models and services use each other; the two
// utils files use each other inside their component. Calls reach tax_rate over four levels:
// price_of and checkout call it, place_order calls price_of, test_checkout calls checkout, submit
// calls place_order, route calls submit. Two private functions of production code are never used; a
// third lives in a test file. Four near-copies of a formatter (one in a test file, one with a name of
// its own) and two short copies of a summary.
void write_shop(IndexedRepo& repo) {
  // tax_rate calls round_rate and round_rate calls tax_floor, so the two files depend on each
  // other although no function ends up calling itself.
  repo.write("src/utils/tax.py",
             "from utils.rounding import round_rate\n\n\n"
             "def tax_rate(item):\n    return round_rate(item) / 10\n\n\n"
             "def tax_floor(rate):\n    return max(rate, 0)\n");
  repo.write("src/utils/rounding.py",
             "from utils.tax import tax_floor\n\n\n"
             "def round_rate(item):\n    return tax_floor(item)\n");
  repo.write("src/models/pricing.py",
             "from services.orders import audit\nfrom utils.tax import tax_rate\n\n\n"
             "def price_of(item):\n    audit(item)\n    return tax_rate(item) * 3\n\n\n"
             "def _unused_in_models():\n    return 1\n");
  repo.write("src/services/orders.py",
             "from models.pricing import price_of\n\n\n"
             "def place_order(item):\n    return price_of(item)\n\n\n"
             "def audit(item):\n    return item\n\n\n"
             "def _unused_helper():\n    return 0\n");
  // checkout reaches tax_rate at distance 1 by its own call and at distance 3 through place_order
  // and price_of, which tests that a caller is listed once, at its shortest distance.
  repo.write("src/handlers/checkout.py",
             "from services.orders import place_order\nfrom utils.tax import tax_rate\n\n\n"
             "def checkout(item):\n    tax_rate(item)\n    return place_order(item)\n");
  // route sits at distance 4 from tax_rate, past the default depth of 3. Nothing calls it, yet the
  // dead-code test expects it to be left out, as its name has no leading underscore.
  repo.write("src/handlers/api.py",
             "from services.orders import place_order\n\n\n"
             "def submit(item):\n    return place_order(item)\n\n\n"
             "def route():\n    return submit(1)\n");
  // _unused_fixture is as unused as the two private functions of production code, but must not be
  // reported because it lives in a test file.
  repo.write("tests/test_checkout.py",
             "from handlers.checkout import checkout\n\n\n"
             "def _unused_fixture():\n    return 1\n\n\n"
             "def test_checkout():\n    assert checkout(1) == 6\n");
  repo.write("src/utils/format_a.py", "def format_invoice" + kFormatterBody);
  repo.write("src/utils/format_b.py", "def format_invoices" + kFormatterBody);
  repo.write("src/utils/receipt.py", "def render_receipt" + kFormatterBody);
  repo.write("tests/test_format.py", "def format_invoice_text" + kFormatterBody);
  // The duplicate tests count a function's lines without its def line: this body has four, so a
  // minimum of 5 leaves the summaries out and a minimum of 4 lets them in.
  repo.write("src/utils/summary_a.py", "def summarize_total" + kSummaryBody);
  repo.write("src/utils/summary_b.py", "def summarize_totals" + kSummaryBody);
}

// Enough private two-line functions, in ten files, to pass both the dead-code page size and the
// duplicate search's cap of 10000 candidates; nothing uses anything.
constexpr int kManyFunctions = 10001;

void write_many(IndexedRepo& repo) {
  constexpr int kFiles = 10;
  std::vector<std::string> files(kFiles);
  for (int i = 0; i < kManyFunctions; ++i) {
    // Functions are dealt out in turn, so file 0 gets _copy_0, _copy_10 and so on. With 10001
    // functions it holds 1001 and each other file 1000. The running number keeps every name
    // unique.
    files[i % kFiles] += "def _copy_" + std::to_string(i) + "(value):\n    return value\n\n\n";
  }
  for (int f = 0; f < kFiles; ++f) repo.write("src/lib/many_" + std::to_string(f) + ".py", files[f]);
}

// Indexes both repositories once and shares them among all tests of the suite, because indexing
// ten thousand functions for each test would be slow. A test must therefore only read them: a
// change would be seen by whichever tests run after it. Tests that need another repository build
// their own.
class QualityTest : public ::testing::Test {
 protected:
  // The files have to be on disk before index() runs, as the tests see only what was indexed.
  static void SetUpTestSuite() {
    shop_ = new IndexedRepo();
    write_shop(*shop_);
    shop_->index();
    many_ = new IndexedRepo();
    write_many(*many_);
    many_->index();
  }
  // If the set-up stopped halfway, many_ is still null here, and deleting a null pointer does
  // nothing.
  static void TearDownTestSuite() {
    delete shop_;
    delete many_;
  }

  static storage::Repository& shop() { return shop_->repo(); }
  static storage::Repository& many() { return many_->repo(); }

  static IndexedRepo* shop_;
  static IndexedRepo* many_;
};

// Static members that are not inline need a definition outside the class. They stay null until the
// suite's set-up, so shop() and many() may be called from tests only, not from static
// initialisers.
IndexedRepo* QualityTest::shop_ = nullptr;
IndexedRepo* QualityTest::many_ = nullptr;

// Keeps the order of the entries, so a comparison without sorted() also checks the order of the
// answer. An entry without the key makes at() throw, which fails the test.
Names names_of(const Json& entries, const char* key = "name") {
  Names names;
  for (const Json& entry : entries) names.push_back(entry.at(key).get<std::string>());
  return names;
}

// Takes its argument by value and so leaves the caller's list as it was. It is for places where
// the order of names is not what the test is about.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Json keeps its members in insertion order, so comparing with a list checks the order in which an
// agent reads the keys as well as their presence.
Names keys_of(const Json& object) {
  Names keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// --- dead code ---------------------------------------------------------------------------------------

TEST_F(QualityTest, DeadCodeListsUnusedProductionSymbolsAsFiveKeyEntries) {
  const Json dead = handle_get_dead_code(shop());
  // Comparing the dumped text fixes the order of the keys, the order of the entries by path, and
  // the line numbers, which follow from the texts in write_shop.
  EXPECT_EQ(dead.dump(),
            R"({"dead_symbols":[)"
            R"({"fqn":"src.models.pricing._unused_in_models","name":"_unused_in_models","kind":"function",)"
            R"("file":"src/models/pricing.py","line":10},)"
            R"({"fqn":"src.services.orders._unused_helper","name":"_unused_helper","kind":"function",)"
            R"("file":"src/services/orders.py","line":12}],)"
            R"("total_count":2,"truncated":false,"has_more":false,"offset":0})");
}

TEST_F(QualityTest, DeadCodePagesAndFiltersByComponent) {
  struct Case {
    OptionalText component;
    std::int64_t limit;
    std::int64_t offset;
    Names names;
    std::int64_t total;
    bool has_more;
  };
  // More remains when offset plus limit is below the total: 0 + 1 < 2 holds, 1 + 1 < 2 does not.
  // An offset past the end gives an empty page that still reports the full total. An unknown
  // component is an empty answer, not an error.
  const std::vector<Case> cases = {
      {std::nullopt, 1, 0, {"_unused_in_models"}, 2, true},
      {std::nullopt, 1, 1, {"_unused_helper"}, 2, false},
      {std::nullopt, 10, 5, {}, 2, false},
      {"services", 100, 0, {"_unused_helper"}, 1, false},
      {"tests", 100, 0, {}, 0, false},
      {"no such component", 100, 0, {}, 0, false},
  };
  for (const Case& c : cases) {
    const std::string where = c.component.value_or("-") + " " + std::to_string(c.offset);
    const Json page = handle_get_dead_code(shop(), c.component, c.limit, c.offset);
    EXPECT_EQ(names_of(page["dead_symbols"]), c.names) << where;
    EXPECT_EQ(page["total_count"], c.total) << where;
    EXPECT_EQ(page["has_more"], c.has_more) << where;
    EXPECT_EQ(page["truncated"], c.has_more) << where;
    EXPECT_EQ(page["offset"], c.offset) << where;
    // The hint is present only while more remains, so it is tested with contains() and not read
    // like the members that every page has.
    EXPECT_EQ(page.contains("hint"), c.has_more) << where;
  }
  EXPECT_EQ(handle_get_dead_code(shop(), std::nullopt, 1, 0)["hint"],
            "Showing 1 of 2. Use offset/limit to paginate.");
}

TEST_F(QualityTest, DeadCodeByDefaultShowsTheFirstHundred) {
  const Json page = handle_get_dead_code(many());
  ASSERT_EQ(page["dead_symbols"].size(), 100u);
  // The total counts all matches and not only the hundred shown; every function in this repository
  // is private and unused.
  EXPECT_EQ(page["total_count"], kManyFunctions);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["offset"], 0);
  // Ordered by path, then line: the first file's first function leads.
  EXPECT_EQ(page["dead_symbols"][0]["name"], "_copy_0");
  EXPECT_EQ(page["dead_symbols"][0]["line"], 1);
}

// --- dependency cycles ----------------------------------------------------------------------------------

TEST_F(QualityTest, ComponentsThatUseEachOtherFormTheOnlyComponentCycle) {
  const Json result = handle_find_circular_dependencies(shop());
  EXPECT_EQ(keys_of(result), (Names{"cycles", "cycle_count"}));
  ASSERT_EQ(result["cycle_count"], 1);
  ASSERT_EQ(result["cycles"].size(), 1u);
  const Json& cycle = result["cycles"][0];
  EXPECT_EQ(keys_of(cycle), (Names{"nodes", "type"}));
  // utils uses itself only, which is no cycle.
  EXPECT_EQ(sorted(cycle["nodes"].get<Names>()), (Names{"models", "services"}));
  EXPECT_EQ(cycle["type"], "component");
}

TEST_F(QualityTest, AnyOtherLevelSearchesFileCyclesInTheRepositorysOrder) {
  // The handler is held to the repository's own order, and the fixed groups at the end of the test
  // check the repository's result itself. Without that second step, both could be wrong in the
  // same way.
  const std::vector<storage::CircularDependency> expected = shop().find_circular_dependencies("file");
  ASSERT_EQ(expected.size(), 2u);
  // "modules" is no known level; it must fall back to the file search and also report its cycles
  // with the type "file".
  for (const char* level : {"file", "modules"}) {
    const Json result = handle_find_circular_dependencies(shop(), level);
    ASSERT_EQ(result["cycle_count"], 2) << level;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(result["cycles"][i]["nodes"].get<Names>(), expected[i].nodes) << level;
      EXPECT_EQ(result["cycles"][i]["type"], "file") << level;
    }
  }
  std::vector<Names> groups;
  for (const storage::CircularDependency& cycle : expected) groups.push_back(sorted(cycle.nodes));
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<Names>{{"src/models/pricing.py", "src/services/orders.py"},
                                        {"src/utils/rounding.py", "src/utils/tax.py"}}));
}

TEST_F(QualityTest, AnIndexWithoutCyclesHasNone) {
  for (const char* level : {"component", "file"}) {
    // With no cycles, the list is still there and empty, so a reader need not check for a missing
    // member.
    EXPECT_EQ(handle_find_circular_dependencies(many(), level).dump(), R"({"cycles":[],"cycle_count":0})");
  }
}

// --- impact ------------------------------------------------------------------------------------------------

constexpr const char* kTaxRate = "src.utils.tax.tax_rate";

TEST_F(QualityTest, ImpactListsTrimmedCallersByLevel) {
  const Json impact = handle_analyze_impact(shop(), kTaxRate);
  EXPECT_EQ(keys_of(impact), (Names{"fqn", "direct_callers", "transitive_callers", "affected_files",
                                    "affected_components", "affected_tests", "impact_score", "depth"}));
  EXPECT_EQ(impact["fqn"], kTaxRate);
  // checkout calls tax_rate directly and through place_order and price_of: listed once, at level 1.
  EXPECT_EQ(sorted(names_of(impact["direct_callers"])), (Names{"checkout", "price_of"}));
  EXPECT_EQ(sorted(names_of(impact["transitive_callers"])),
            (Names{"place_order", "submit", "test_checkout"}));
  // Levels are the shortest call distance to tax_rate: place_order goes through price_of and
  // test_checkout through checkout, so both are at 2, and submit goes through place_order, at 3.
  const std::map<std::string, std::int64_t> levels = {
      {"checkout", 1}, {"price_of", 1}, {"place_order", 2}, {"test_checkout", 2}, {"submit", 3}};
  for (const char* list : {"direct_callers", "transitive_callers"}) {
    for (const Json& caller : impact[list]) {
      EXPECT_EQ(keys_of(caller),
                (Names{"name", "kind", "fqn", "line", "file", "depth", "resolution", "confidence"}))
          << caller.dump();
      // levels.at() throws for a name that is not in the map, so an unexpected caller fails the
      // test as well as a wrong depth.
      EXPECT_EQ(caller["depth"], levels.at(caller["name"])) << caller.dump();
    }
  }

  // Everything else is the repository's analysis, and the caller lists keep its order.
  const storage::ImpactAnalysis analysis = shop().analyze_impact(kTaxRate, 3, false);
  // The handler's entries differ from the repository's only by the missing id. The list is taken
  // by value, which leaves the analysis unchanged for the checks that follow.
  const auto without_id = [](std::vector<Json> callers) {
    for (Json& caller : callers) caller.erase("id");
    return Json(callers);
  };
  EXPECT_EQ(impact["direct_callers"], without_id(analysis.direct_callers));
  EXPECT_EQ(impact["transitive_callers"], without_id(analysis.transitive_callers));
  // The file that defines tax_rate is not among the affected ones; the test file is, even though
  // tests were not asked for.
  EXPECT_EQ(impact["affected_files"],
            (Names{"src/handlers/api.py", "src/handlers/checkout.py", "src/models/pricing.py",
                   "src/services/orders.py", "tests/test_checkout.py"}));
  EXPECT_EQ(impact["affected_components"], (Names{"handlers", "models", "services", "tests"}));
  EXPECT_EQ(impact["impact_score"], analysis.impact_score);
  // Keeps the equality above from passing with zero on both sides.
  EXPECT_GT(analysis.impact_score, 0.0);
  EXPECT_EQ(impact["depth"], 3);
}

TEST_F(QualityTest, ImpactDepthIsClampedAndDefaultsToThree) {
  struct Case {
    std::optional<std::int64_t> depth;
    std::int64_t used;
    Names transitive;
  };
  // Depth is held between 1 and 5: -3 and 0 become 1, and 9 becomes 5. route, at distance 4,
  // appears only in the last case, and nothing lies at distance 5.
  const std::vector<Case> cases = {
      {-3, 1, {}},
      {0, 1, {}},
      {2, 2, {"place_order", "test_checkout"}},
      {std::nullopt, 3, {"place_order", "submit", "test_checkout"}},
      {9, 5, {"place_order", "route", "submit", "test_checkout"}},
  };
  for (const Case& c : cases) {
    // Without a depth the shorter call is made, so that the handler's own default argument is what
    // gets tested.
    const Json impact =
        c.depth ? handle_analyze_impact(shop(), kTaxRate, *c.depth) : handle_analyze_impact(shop(), kTaxRate);
    const std::string where = c.depth ? std::to_string(*c.depth) : "default";
    EXPECT_EQ(impact["depth"], c.used) << where;
    EXPECT_EQ(sorted(names_of(impact["direct_callers"])), (Names{"checkout", "price_of"})) << where;
    EXPECT_EQ(sorted(names_of(impact["transitive_callers"])), c.transitive) << where;
    for (const Json& caller : impact["transitive_callers"]) EXPECT_LE(caller["depth"], c.used) << where;
  }
}

TEST_F(QualityTest, ImpactListsTestsOnlyWhenAsked) {
  const Json quiet = handle_analyze_impact(shop(), kTaxRate);
  EXPECT_EQ(quiet["affected_tests"], Json::array());
  EXPECT_NE(
      std::find(quiet["affected_files"].begin(), quiet["affected_files"].end(), "tests/test_checkout.py"),
      quiet["affected_files"].end());
  // Asking for tests fills affected_tests; the previous check shows that affected_files names the
  // test file without it.
  const Json asked = handle_analyze_impact(shop(), kTaxRate, 3, true);
  EXPECT_EQ(asked["affected_tests"], (Names{"tests/test_checkout.py"}));
}

// A hub whose callers fill more than an answer holds, in twenty files: `direct` callers in each, each
// called by `outer` functions of its own.
void write_hub(IndexedRepo& repo, int direct, int outer) {
  repo.write("src/core/hub.py", "def hub(value):\n    return value\n");
  for (int f = 0; f < 20; ++f) {
    std::string text = "from core.hub import hub\n\n\n";
    for (int i = 0; i < direct; ++i) {
      // The file number is part of the name, so functions stay distinct across files: caller 2 of
      // file 3 is direct_3_2, and its own callers are outer_3_2_0 and up.
      const std::string n = std::to_string(f) + "_" + std::to_string(i);
      text += "def direct_" + n + "(value):\n    return hub(value)\n\n\n";
      // Outer functions call only their direct caller and never hub, which puts all of them at
      // distance 2.
      for (int o = 0; o < outer; ++o)
        text +=
            "def outer_" + n + "_" + std::to_string(o) + "(value):\n    return direct_" + n + "(value)\n\n\n";
    }
    repo.write("src/users/user_" + std::to_string(f) + ".py", text);
  }
}

TEST(QualityImpactFit, DirectCallersKeepTheRoomBeforeTransitiveOnes) {
  struct Case {
    int direct;
    int outer;
    bool all_direct_shown;
  };
  // 600 direct callers do not fit; 100 do, with room left for some of their 500 callers.
  for (const Case& c : {Case{30, 1, false}, Case{5, 5, true}}) {
    // Each case needs a graph of its own size, so the suite's shared repositories are not used.
    IndexedRepo repo;
    write_hub(repo, c.direct, c.outer);
    repo.index();
    const std::string where = std::to_string(c.direct) + "x" + std::to_string(c.outer);
    // Depth 2 covers the whole graph, and the unshortened analysis supplies the true totals: 600
    // direct and 600 transitive callers in the first case, 100 and 500 in the second.
    const storage::ImpactAnalysis analysis = repo.repo().analyze_impact("src.core.hub.hub", 2, false);
    const std::size_t direct_total = analysis.direct_callers.size();
    const std::size_t transitive_total = analysis.transitive_callers.size();
    // These checks stop the test on failure, because the comparisons of shown with total below
    // mean nothing if the graph is not the intended one.
    ASSERT_EQ(direct_total, static_cast<std::size_t>(20 * c.direct)) << where;
    ASSERT_EQ(transitive_total, static_cast<std::size_t>(20 * c.direct * c.outer)) << where;

    const Json impact = handle_analyze_impact(repo.repo(), "src.core.hub.hub", 2);
    EXPECT_LE(replyforms::answer_bytes(impact), replyforms::kAnswerBudgetBytes) << where;
    const std::size_t direct = impact["direct_callers"].size();
    const std::size_t transitive = impact["transitive_callers"].size();
    EXPECT_EQ(direct == direct_total, c.all_direct_shown) << where;
    // No transitive caller is shown while a direct one is left out, and the room is used.
    if (direct < direct_total) {
      EXPECT_EQ(transitive, 0U) << where;
    }
    // In the second case the direct callers number exactly 100, so going above 100 proves that
    // transitive callers filled the room left. In the first, it shows that the direct list was not
    // cut far more than needed.
    EXPECT_GT(direct + transitive, 100U) << where;
    EXPECT_LT(transitive, transitive_total) << where;
    for (const Json& caller : impact["direct_callers"]) EXPECT_EQ(caller["depth"], 1) << caller.dump();
    for (const Json& caller : impact["transitive_callers"]) EXPECT_EQ(caller["depth"], 2) << caller.dump();
    // The totals count what exists, not what is shown, so a reader can tell how much was left out
    // of either list.
    EXPECT_EQ(impact["direct_callers_total"], direct_total) << where;
    EXPECT_EQ(impact["transitive_callers_total"], transitive_total) << where;
    EXPECT_EQ(impact["truncated"], true) << where;
    const std::string hint = impact["hint"].get<std::string>();
    EXPECT_NE(hint.find("Showing " + std::to_string(direct) + " of " + std::to_string(direct_total) +
                        " direct callers and " + std::to_string(transitive) + " of " +
                        std::to_string(transitive_total) + " transitive callers"),
              std::string::npos)
        << hint;
    // What is not a caller list stays whole, and the server's last guard finds nothing left to cut.
    EXPECT_EQ(impact["affected_files"].size(), 20U) << where;
    // fit_answer may shorten the answer it is given, so it gets a copy. A false result means that
    // it cut nothing.
    Json guarded = impact;
    EXPECT_FALSE(replyforms::fit_answer(guarded, 0)) << where;
  }
}

TEST_F(QualityTest, ImpactOfSymbolsWithoutCallers) {
  for (const char* fqn : {"src.handlers.api.route", "no.such.symbol"}) {
    // The depth of 7 comes back as 5, so the clamp applies even when there is nothing to walk. An
    // unknown symbol gets the same empty answer as one without callers, so the answer alone does
    // not tell them apart.
    const Json impact = handle_analyze_impact(shop(), fqn, 7);
    EXPECT_EQ(impact.dump(),
              std::string(R"({"fqn":")") + fqn +
                  R"(","direct_callers":[],"transitive_callers":[],"affected_files":[],)"
                  R"("affected_components":[],"affected_tests":[],"impact_score":0.0,"depth":5})");
  }
}

TEST_F(QualityTest, ImpactNeedsAnFqn) {
  Json first = handle_analyze_impact(shop(), "");
  EXPECT_EQ(first.dump(), R"({"error":"FQN is required"})");
  // Changes the first answer before asking again: if the handler returned a shared object, the
  // added member would show up in the second answer.
  first["next_steps"] = Json::array();
  EXPECT_EQ(handle_analyze_impact(shop(), "").dump(), R"({"error":"FQN is required"})");
}

// --- duplicates --------------------------------------------------------------------------------------------

TEST_F(QualityTest, DuplicatesByDefault) {
  const Json found = handle_get_duplicate_code(shop());
  EXPECT_EQ(keys_of(found), (Names{"duplicate_groups", "total_count", "truncated", "has_more", "offset"}));
  // Threshold 0.7 keeps render_receipt out, five lines the summaries; the test file's copy counts.
  ASSERT_EQ(found["total_count"], 1);
  ASSERT_EQ(found["duplicate_groups"].size(), 1u);
  const Json& group = found["duplicate_groups"][0];
  EXPECT_EQ(keys_of(group), (Names{"members", "avg_similarity", "member_count"}));
  EXPECT_EQ(sorted(names_of(group["members"])),
            (Names{"format_invoice", "format_invoice_text", "format_invoices"}));
  EXPECT_EQ(group["member_count"], 3);
  EXPECT_EQ(found["truncated"], false);
  EXPECT_EQ(found["has_more"], false);
  EXPECT_EQ(found["offset"], 0);

  // Spelling out every setting fixes the handler's defaults: threshold 0.7, five lines, no kind or
  // component filter, test files included, and a page of 50 from offset 0.
  const Json repository = shop().find_duplicates(0.7, 5, std::nullopt, std::nullopt, false, 50, 0);
  EXPECT_EQ(found, repository);
}

TEST_F(QualityTest, DuplicateSettingsReachTheSearch) {
  struct Case {
    const char* what;
    double threshold;
    std::int64_t min_lines;
    OptionalTexts kinds;
    OptionalText component;
    bool source_only;
    std::vector<Names> groups;
  };
  const Names formatters = {"format_invoice", "format_invoice_text", "format_invoices"};
  // Each row changes one setting from the defaults, so a setting that is dropped or swapped on its
  // way to the search shows in the groups. The component and source-only rows give the same groups
  // for different reasons: the test file's copy lies outside utils, and it is not production code.
  const std::vector<Case> cases = {
      {"lower threshold",
       0.5,
       5,
       std::nullopt,
       std::nullopt,
       false,
       {{"format_invoice", "format_invoice_text", "format_invoices", "render_receipt"}}},
      {"higher threshold", 0.9, 5, std::nullopt, std::nullopt, false, {}},
      {"fewer lines",
       0.7,
       4,
       std::nullopt,
       std::nullopt,
       false,
       {{"summarize_total", "summarize_totals"}, formatters}},
      {"methods only", 0.7, 5, Names{"method"}, std::nullopt, false, {}},
      {"one component", 0.7, 5, std::nullopt, "utils", false, {{"format_invoice", "format_invoices"}}},
      {"source only", 0.7, 5, std::nullopt, std::nullopt, true, {{"format_invoice", "format_invoices"}}},
  };
  for (const Case& c : cases) {
    const Json found =
        handle_get_duplicate_code(shop(), c.threshold, c.min_lines, c.kinds, c.component, c.source_only);
    std::vector<Names> groups;
    // Only the members are sorted. The order of the groups stays as answered, so the row with
    // fewer lines also requires the summaries to come before the formatters.
    for (const Json& group : found["duplicate_groups"]) groups.push_back(sorted(names_of(group["members"])));
    EXPECT_EQ(groups, c.groups) << c.what;
    EXPECT_EQ(found["total_count"], c.groups.size()) << c.what;
  }
}

TEST_F(QualityTest, DuplicatePagingIsTheRepositorys) {
  // A minimum of 4 lines yields two groups, the summaries and the formatters. Offset 5 lies past
  // both, so the page is empty while the total stays 2.
  const Json beyond = handle_get_duplicate_code(shop(), 0.7, 4, std::nullopt, std::nullopt, false, 50, 5);
  EXPECT_EQ(beyond.dump(),
            R"({"duplicate_groups":[],"total_count":2,"truncated":false,"has_more":false,"offset":5})");
  const Json first = handle_get_duplicate_code(shop(), 0.7, 4, std::nullopt, std::nullopt, false, 1, 0);
  EXPECT_EQ(first["duplicate_groups"].size(), 1u);
  // One group is shown of two, so more remains.
  EXPECT_EQ(first["has_more"], true);
  // No paging hint of the handlers' own is added.
  EXPECT_FALSE(first.contains("hint"));
}

TEST_F(QualityTest, TheCandidateCapHintReachesTheCaller) {
  // Threshold 0 puts every candidate in the first group, so the search stays linear.
  const Json found = handle_get_duplicate_code(many(), 0.0, 1, std::nullopt, std::nullopt, false, 1, 0);
  EXPECT_EQ(keys_of(found),
            (Names{"duplicate_groups", "total_count", "truncated", "has_more", "offset", "hint"}));
  EXPECT_EQ(found["hint"],
            "Analysis limited to 10000 largest symbols. Use component filter or increase min_lines to narrow "
            "scope.");
  // Of the 10001 functions one falls to the cap, and the other 10000 form a single group. The
  // minimum of one line is needed because these functions have just one line below their def.
  EXPECT_EQ(found["duplicate_groups"][0]["member_count"], 10000);
}

// --- test mapping ------------------------------------------------------------------------------------------

TEST_F(QualityTest, TestsForASourceFile) {
  const Json direct = handle_get_tests_for(shop(), "src/handlers/checkout.py");
  // Only the lists are compared, because the handler adds paging members of its own around the
  // repository's tests.
  EXPECT_EQ(direct["tests"], shop().get_tests_for("src/handlers/checkout.py", false)["tests"]);
  EXPECT_EQ(names_of(direct["tests"], "path"), (Names{"tests/test_checkout.py"}));
  EXPECT_EQ(direct["total_count"], 1);

  // The test reaches orders.py only through checkout.py.
  EXPECT_EQ(handle_get_tests_for(shop(), "src/services/orders.py").dump(),
            R"({"tests":[],"total_count":0,"truncated":false,"has_more":false,"offset":0})");
  // The third argument also follows imports through other files: test_checkout.py imports
  // checkout.py, which imports orders.py.
  const Json indirect = handle_get_tests_for(shop(), "src/services/orders.py", true);
  EXPECT_EQ(names_of(indirect["tests"], "path"), (Names{"tests/test_checkout.py"}));

  // A path that is not in the index is answered like a file without tests, not with an error.
  EXPECT_EQ(handle_get_tests_for(shop(), "src/missing.py").dump(),
            R"({"tests":[],"total_count":0,"truncated":false,"has_more":false,"offset":0})");
}

// A module that a hundred and twenty test files import five functions of each: its list of tests
// runs past one answer at the highest limit.
constexpr int kCoveringTests = 120;

void write_widely_tested(IndexedRepo& repo) {
  std::string core;
  std::string imports = "from lib.core import ";
  for (int i = 0; i < 5; ++i) {
    core +=
        "def helper_with_a_long_descriptive_name_" + std::to_string(i) + "(value):\n    return value\n\n\n";
    // The string on the right makes this a concatenation; the choice on the left is only a
    // character pointer. Five long names in each test file make the entries large enough for a
    // page to reach the byte budget.
    imports += (i > 0 ? ", " : "") + std::string("helper_with_a_long_descriptive_name_") + std::to_string(i);
  }
  repo.write("src/lib/core.py", core);
  for (int t = 0; t < kCoveringTests; ++t) {
    repo.write(
        "tests/test_core_behaviour_" + std::to_string(t) + ".py",
        imports + "\n\n\ndef test_case():\n    assert helper_with_a_long_descriptive_name_0(1) == 1\n");
  }
}

TEST(TestsForPaging, PagesCoverEveryTestOnceAndEachFitsTheAnswerBudget) {
  IndexedRepo repo;
  write_widely_tested(repo);
  repo.index();

  const Json first = handle_get_tests_for(repo.repo(), "src/lib/core.py", false, 10);
  EXPECT_EQ(first["tests"].size(), 10u);
  EXPECT_EQ(first["total_count"], kCoveringTests);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["hint"], "Showing 10 of 120. Use offset/limit to paginate.");

  // At the highest limit the budget, not the limit, ends each page.
  std::set<std::string> seen;
  std::int64_t offset = 0;
  // Each page must hold at least one test, so 120 rounds are enough for any page size, and the
  // bound ends the loop if has_more never turns false.
  for (int pages = 0; pages < kCoveringTests; ++pages) {
    const Json page = handle_get_tests_for(repo.repo(), "src/lib/core.py", false, 200, offset);
    EXPECT_LE(replyforms::answer_bytes(page), replyforms::kAnswerBudgetBytes);
    EXPECT_EQ(page["offset"], offset);
    // An empty page would leave the offset where it is and repeat the same request, so the test
    // stops here.
    ASSERT_FALSE(page["tests"].empty());
    // insert() reports false for a path seen before, so overlapping pages fail here. The final
    // count then shows that none was skipped.
    for (const Json& test : page["tests"]) EXPECT_TRUE(seen.insert(test["path"].get<std::string>()).second);
    // Moves on by the number of tests received, not by the limit. A page cut to 40 tests by the
    // budget must be followed by offset 40; adding 200 would step over the rest.
    offset += static_cast<std::int64_t>(page["tests"].size());
    if (!page["has_more"].get<bool>()) break;
    EXPECT_LT(page["tests"].size(), 200u);
    EXPECT_TRUE(page.contains("hint"));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCoveringTests));
}

TEST_F(QualityTest, CodeForATestFile) {
  const Json code = handle_get_code_for_test(shop(), "tests/test_checkout.py");
  // The repository's answer is passed on whole, without the paging members that the opposite
  // lookup adds.
  EXPECT_EQ(code, shop().get_code_for_test("tests/test_checkout.py"));
  // Only what the test imports itself is listed: orders.py, which it reaches through checkout.py,
  // is not.
  EXPECT_EQ(names_of(code["source_files"], "path"), (Names{"src/handlers/checkout.py"}));
  EXPECT_EQ(code["total_count"], 1);

  EXPECT_EQ(handle_get_code_for_test(shop(), "src/handlers/checkout.py").dump(),
            R"({"source_files":[],"total_count":0,"error":"File does not appear to be a test file"})");
}

TEST_F(QualityTest, TestMappingNeedsAPathAndAnswersWithFreshMaps) {
  Json tests = handle_get_tests_for(shop(), "");
  EXPECT_EQ(tests.dump(), R"({"error":"Path is required","tests":[],"total_count":0})");
  // Changes the returned list and then asks again, so an error answer kept and shared between
  // calls would show the added entry.
  tests["tests"].push_back("changed by the caller");
  EXPECT_EQ(handle_get_tests_for(shop(), "", true).dump(),
            R"({"error":"Path is required","tests":[],"total_count":0})");

  Json code = handle_get_code_for_test(shop(), "");
  // Same error as above, but the empty list carries this lookup's own key, source_files, so a
  // reader of either answer finds the list it expects.
  EXPECT_EQ(code.dump(), R"({"error":"Path is required","source_files":[],"total_count":0})");
  code["source_files"].push_back("changed by the caller");
  EXPECT_EQ(handle_get_code_for_test(shop(), "").dump(),
            R"({"error":"Path is required","source_files":[],"total_count":0})");
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
