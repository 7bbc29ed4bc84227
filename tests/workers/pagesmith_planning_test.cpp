// The page planners of the page-set builder over real indexes of small fixture repositories: the
// catalogue of project pages and the page budget, steering-declared pages, module pages by directory,
// the split of oversized modules, the anchors of the flows page, and module pages grouped by a chat
// model on a loopback server, reconciled onto the real files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/chat_server.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::chat_reply;
using test_support::chat_settings;
using test_support::ChatReply;
using test_support::ChatServer;
using test_support::completion_body;
using test_support::IndexedRepo;
using test_support::LogCapture;
using Texts = std::vector<std::string>;

// Name of the logger whose entries the log captures below collect. It has to match the logger the
// planners write to: with another name, a test that expects no warnings would pass without
// checking anything.
constexpr std::string_view kLogger = "halvet_mordane.workers.pagesmith";

// Applies the given keys one by one over a default section, so a test states just the settings it
// varies. An empty object leaves the defaults in force, among them the cap of 40 files per page
// that the splitting tests count on.
config::WikiConfig wiki(const Json& values = Json::object()) {
  config::WikiConfig section;
  for (const auto& [key, value] : values.items()) section.set(key, value);
  return section;
}

// Makes a builder for branch "main". Without a client the module pages come from the directory
// planner, which is how the structural tests stay free of any model. The client is passed as a
// pointer, so the caller has to keep it alive as long as the builder is used.
std::unique_ptr<Pagesmith> builder_for(IndexedRepo& repo, const Json& wiki_values = Json::object(),
                                       engines::LLMClient* client = nullptr) {
  // The generation settings stay at their defaults, which lets a later test compare the requested
  // output cap with that of a freshly made GenerationConfig.
  return std::make_unique<Pagesmith>(repo.repo(), repo.root(), "main", client, nullptr, wiki(wiki_values),
                                     config::GenerationConfig());
}

// A page planner of branch "main" made alone, with the facts, probes and run it is handed: the test sets
// the run's values itself. The facts leave out what the run's steering excludes, as a builder's do.
struct StandalonePlanner {
  // The exclusion callback looks up run._steering when it is called, not when it is made, so
  // steering assigned after construction still takes effect. It captures this, so the object must
  // stay at its address; steered hands it around in a unique_ptr for that reason.
  explicit StandalonePlanner(IndexedRepo& repo)
      : facts(repo.repo(), false,
              [this](std::string_view path) { return steering_excludes(run._steering, path); }),
        probes(repo.repo(), facts, repo.root()),
        planner(repo.repo(), repo.root(), facts, probes, nullptr, wiki_config, generation_config, run) {}

  // Members are initialised in the order of their declaration, whatever the initialiser list says.
  // The run and both configurations come first because the facts, probes and planner below are
  // handed them or reach into them; moving them down would pass on objects that are not built yet.
  BuildRun run;
  // Not const, unlike the generation settings: a test may still change a value after construction,
  // as the one that sets max_files_per_page to 2 does before it plans.
  config::WikiConfig wiki_config;
  const config::GenerationConfig generation_config;
  IndexFacts facts;
  RepositoryProbes probes;
  PagePlanner planner;
};

// Keeps the order of the plans, so comparing the result with a list checks the order of the pages
// as well as their ids.
Texts ids_of(const std::vector<PagePlan>& plans) {
  Texts ids;
  for (const PagePlan& plan : plans) ids.push_back(plan.page_id);
  return ids;
}

// Returns a reference into the vector it is given, so the vector must outlive the result. A
// missing id throws, which fails the test with the name of the page instead of dereferencing the
// end iterator. Among equal ids the first one wins.
const PagePlan& page(const std::vector<PagePlan>& plans, const std::string& id) {
  const auto found =
      std::find_if(plans.begin(), plans.end(), [&](const PagePlan& p) { return p.page_id == id; });
  if (found == plans.end()) throw std::runtime_error("no page " + id);
  return *found;
}

// Picks the entries of exactly the warning level, in the order they were logged. Messages of other
// levels, errors included, do not show up in the result.
Texts warnings_of(const LogCapture& log) {
  Texts out;
  for (const auto& entry : log.entries()) {
    if (entry.level == journalkit::Level::warning) out.push_back(entry.message);
  }
  return out;
}

// Source of a file with one top-level function that calls nothing, so a fixture file adds a symbol
// to import without adding calls or dependencies of its own.
std::string py_function(const std::string& name) {
  return "def " + name + "():\n    return 1\n";
}

// Builds a plan by hand, so that splitting can be tested without planning first. The children, the
// related pages and the catch-all flag keep their defaults; a test that needs a catch-all page
// sets the flag afterwards.
PagePlan module_plan(const std::string& id, Texts files, std::string level = "module") {
  return PagePlan{.page_id = id,
                  .title = id + " module",
                  .level = std::move(level),
                  .importance = "high",
                  .description = "d",
                  .topic = "t",
                  .source_files = std::move(files),
                  .parent_section = "Components"};
}

// The number is padded to three digits so that sorting by name equals sorting by number. The
// expected runs depend on it: in "files 1-21" the last file is f021.py, while unpadded names would
// put f10.py before f2.py.
Texts numbered(const std::string& dir, int count, int from = 1) {
  Texts files;
  for (int i = from; i < from + count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.py", i);
    files.push_back(dir + "/" + name);
  }
  return files;
}

// --- ids, module names, dominant directories ------------------------------------------------------------

TEST(PlanningIdsTest, UniqueIdTakesTheFirstFreeSuffixAndRecordsIt) {
  // Numbering starts at 2 and gaps are filled. The first call finds -2 taken and takes -3. The
  // second call finds -2, the -3 just recorded and -4 taken, and so takes -5. Without the
  // recording both calls would return the same id.
  std::set<std::string> used = {"module-x", "module-x-2", "module-x-4"};
  EXPECT_EQ(Pagesmith::_unique_id("module-x", used), "module-x-3");
  EXPECT_EQ(Pagesmith::_unique_id("module-x", used), "module-x-5");
  EXPECT_EQ(Pagesmith::_unique_id("fresh", used), "fresh");
  EXPECT_TRUE(used.contains("module-x-3") && used.contains("module-x-5") && used.contains("fresh"));
}

TEST(PlanningIdsTest, ModuleNamesAndDominantDirectories) {
  struct Case {
    std::string parent;
    std::string name;
  };
  // Empty and "." segments go first, then a leading "src"; if nothing is left the name is "core".
  // So "./src/a" loses both segments and becomes "a", while "lib/src/x" stays whole because its
  // "src" does not lead.
  for (const Case& c : std::vector<Case>{{".", "core"},
                                         {"src", "core"},
                                         {"src/net/tcp", "net/tcp"},
                                         {"lib/src/x", "lib/src/x"},
                                         {"./src/a", "a"},
                                         {"a//b/./c", "a/b/c"}}) {
    EXPECT_EQ(Pagesmith::_module_name(c.parent), c.name) << c.parent;
  }

  struct DirCase {
    Texts paths;
    std::string dominant;
  };
  // The directory holding the most files wins, and a tie goes to the name that sorts first, not to
  // the one seen first: "a/bb" is listed before "a/b" and still loses. A root file and a file
  // right under src both count as "core", and an empty list gives "module".
  for (const DirCase& c : std::vector<DirCase>{{{}, "module"},
                                               {{"a/bb/x.py", "a/b/y.py"}, "a/b"},
                                               {{"x/1.py", "y/2.py"}, "x"},
                                               {{"y/1.py", "x/2.py", "x/3.py"}, "x"},
                                               {{"main.py", "src/app.py"}, "core"}}) {
    EXPECT_EQ(Pagesmith::_dominant_dir(c.paths), c.dominant) << testing::PrintToString(c.paths);
  }
}

// --- module pages by directory ------------------------------------------------------------------------

// Seven directories of the planner pool: app (5 files), lib/util (3, imported by app), and five of one
// file each, of which a/b is imported and so outranks a-b; tests stay out of the pool.
class ModulePlanningTest : public ::testing::Test {
 protected:
  // Runs once per suite, because the tests only read the index. ModelPlanningTest inherits it, and
  // there googletest calls it again for that suite, which gives lab_ a new repository after the
  // earlier one was deleted.
  static void SetUpTestSuite() {
    lab_ = new IndexedRepo();
    // The import of a.b.y is what ranks a/b above a-b. Without it both directories would tie with
    // one file each, pool order would put a-b first ("-" sorts before "/"), and the two numbered
    // ids would swap their files.
    lab_->write(
        "app/a1.py",
        "from lib.util.u1 import one\nfrom a.b.y import why\n\n\ndef a1():\n    return one() + why()\n");
    // These four files import from u2 and u3, which lifts lib/util above the mean rank. That is
    // why a directory of just three files is expected to get high importance.
    for (const char* name : {"a2", "a3", "a4", "a5"}) {
      lab_->write(std::string("app/") + name + ".py",
                  "from lib.util.u2 import two\nfrom lib.util.u3 import three\n\n\ndef " + std::string(name) +
                      "():\n    return two() + three()\n");
    }
    // The pool holds 13 files: five in app, three in lib/util and one in each of five more
    // directories. Names collide on purpose: a/b and a-b share a slug, the root and src are both
    // called "core", and "additional" competes with the id of the catch-all page. A new file here
    // changes the counts in many tests.
    lab_->write("lib/util/u1.py", py_function("one"))
        .write("lib/util/u2.py", py_function("two"))
        .write("lib/util/u3.py", py_function("three"))
        .write("a/b/y.py", py_function("why"))
        .write("a-b/x.py", py_function("ex"))
        .write("additional/extra.py", py_function("extra"))
        .write("main.py", py_function("start"))
        .write("src/boot.py", py_function("boot"))
        .write("tests/test_app.py", "def test_app():\n    assert True\n")
        .index();
  }
  static void TearDownTestSuite() { delete lab_; }
  // One of the inheriting tests writes a steering file below memory/. The repository is shared by
  // the suite, so without this removal that file could steer the tests that run after it.
  void SetUp() override { fs::remove_all(lab_->root() / "memory"); }

  static IndexedRepo* lab_;
};

IndexedRepo* ModulePlanningTest::lab_ = nullptr;

TEST_F(ModulePlanningTest, EveryDirectoryGetsItsPageWhenTheBudgetAllows) {
  auto smith = builder_for(*lab_);
  // The budget equals the number of directories, so each gets a page of its own and no catch-all
  // is needed; with one less, the next test shows two directories being merged.
  const std::vector<PagePlan> pages = smith->_plan_module_pages(7);
  // Larger directories first; among equal sizes the higher ranked (a/b is imported) first, then pool
  // order. Alike slugs and alike module names get numbered ids.
  EXPECT_EQ(ids_of(pages), (Texts{"module-app", "module-lib-util", "module-a-b", "module-a-b-2",
                                  "module-additional", "module-core", "module-core-2"}));
  EXPECT_EQ(page(pages, "module-a-b").source_files, (Texts{"a/b/y.py"}));
  EXPECT_EQ(page(pages, "module-a-b-2").source_files, (Texts{"a-b/x.py"}));
  EXPECT_EQ(page(pages, "module-core").source_files, (Texts{"main.py"}));
  // Only the id is numbered. The titles of both "core" pages stay the same, so a page has to be
  // told apart by its id.
  EXPECT_EQ(page(pages, "module-core-2").title, "core module");
  EXPECT_EQ(page(pages, "module-core-2").source_files, (Texts{"src/boot.py"}));

  const PagePlan& app = page(pages, "module-app");
  EXPECT_EQ(app.title, "app module");
  EXPECT_EQ(app.level, "module");
  EXPECT_EQ(app.importance, "high");
  EXPECT_EQ(app.description, "The app module (5 files).");
  // The topic is built from the module name, fixed words and the base names of the files. This
  // list is short enough to appear whole; a page with 21 files further down shows that it stops
  // after eight names.
  EXPECT_EQ(app.topic, "app module responsibilities key classes functions a1.py a2.py a3.py a4.py a5.py");
  EXPECT_EQ(app.parent_section, "Components");
  EXPECT_FALSE(app.catch_all);
  // Three files, but ranked above the mean of the directories; one-file directories are not.
  EXPECT_EQ(page(pages, "module-lib-util").importance, "high");
  EXPECT_EQ(page(pages, "module-core").importance, "medium");
  for (const PagePlan& plan : pages) EXPECT_FALSE(plan.catch_all) << plan.page_id;
}

TEST_F(ModulePlanningTest, OverflowDirectoriesMergeIntoOneCatchAllPage) {
  auto smith = builder_for(*lab_);
  // Seven directories do not fit into six slots. One slot is set aside for the catch-all, so five
  // directories keep their own page and the two left over, the root and src, share the last one.
  const std::vector<PagePlan> six = smith->_plan_module_pages(6);
  // Five direct pages and the catch-all in the last slot, holding the two smallest directories; a
  // directory named "additional" already took the catch-all's plain id.
  EXPECT_EQ(ids_of(six), (Texts{"module-app", "module-lib-util", "module-a-b", "module-a-b-2",
                                "module-additional", "module-additional-2"}));
  const PagePlan& rest = six.back();
  EXPECT_TRUE(rest.catch_all);
  EXPECT_EQ(rest.title, "Additional Modules");
  EXPECT_EQ(rest.importance, "low");
  EXPECT_EQ(rest.source_files, (Texts{"main.py", "src/boot.py"}));
  EXPECT_EQ(rest.description, "Remaining modules and files (2 files).");
  EXPECT_EQ(rest.topic, "additional modules utilities helpers main.py boot.py");

  // With a single slot there is no direct page at all and the catch-all takes the entire pool. Its
  // plain id is free this time, because the directory "additional" got no page that could have
  // claimed it.
  const std::vector<PagePlan> one = smith->_plan_module_pages(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].page_id, "module-additional");
  EXPECT_TRUE(one[0].catch_all);
  EXPECT_EQ(one[0].source_files.size(), 13u);
  EXPECT_TRUE(std::is_sorted(one[0].source_files.begin(), one[0].source_files.end()));
}

TEST_F(ModulePlanningTest, NoBudgetPlansNothingAndEveryPoolFileLandsInExactlyOnePage) {
  auto smith = builder_for(*lab_);
  EXPECT_TRUE(smith->_plan_module_pages(0).empty());
  EXPECT_TRUE(smith->_plan_module_pages(-3).empty());
  // The production paths are fetched on demand and then held, so an unset value proves that
  // planning returned before it touched the index. The check has to come before the loop below,
  // which does load them.
  EXPECT_FALSE(smith->facts().held().production_paths) << "no budget reads nothing from the index";

  // The budgets cover a lone catch-all (1), several overflows (2, 4 and 6), an exact fit (7) and
  // room to spare (30).
  for (std::int64_t budget : {1, 2, 4, 6, 7, 30}) {
    Texts covered;
    for (const PagePlan& plan : smith->_plan_module_pages(budget))
      covered.insert(covered.end(), plan.source_files.begin(), plan.source_files.end());
    // Sorted lists are compared rather than sets. A file placed on two pages would appear twice
    // and a forgotten one not at all, and both make the lists differ; a set would hide the
    // duplicate.
    std::sort(covered.begin(), covered.end());
    Texts pool = smith->_planner_paths();
    std::sort(pool.begin(), pool.end());
    EXPECT_EQ(covered, pool) << budget;
  }
}

TEST_F(ModulePlanningTest, StructuralPlansAreRepeatable) {
  // Both plans come from fresh builders, so the second cannot agree merely because it reuses facts
  // that the first one has already held.
  const auto first = builder_for(*lab_)->_plan_pages();
  const auto second = builder_for(*lab_)->_plan_pages();
  // This must stop the test on a mismatch, since the loop below uses one index for both vectors.
  ASSERT_EQ(ids_of(first), ids_of(second));
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].source_files, second[i].source_files);
    EXPECT_EQ(first[i].related_pages, second[i].related_pages);
  }
}

// --- oversized modules -------------------------------------------------------------------------------

class DecompositionTest : public ::testing::Test {
 protected:
  // The repository stays empty and is never indexed. Splitting works on the files named in the
  // plans it is given, so the directories used in these cases need not exist.
  static void SetUpTestSuite() { empty_ = new IndexedRepo(); }
  static void TearDownTestSuite() { delete empty_; }
  static IndexedRepo* empty_;
};

IndexedRepo* DecompositionTest::empty_ = nullptr;

TEST_F(DecompositionTest, SplitsByDirectoryOrIntoAlphabeticalRuns) {
  struct Child {
    std::string id;
    std::size_t files;
  };
  struct Case {
    std::string name;
    Json wiki;
    PagePlan plan;
    std::vector<Child> children;  // none: passes through unchanged
  };
  // The larger directory is listed first, yet its child is expected second, which shows that the
  // children are ordered by directory and not by input. That child keeps its 60 files although the
  // cap is 40: a split by directory is not split again.
  Texts two_dirs = numbered("srv/big", 60);
  const Texts small = numbered("srv/api", 10);
  two_dirs.insert(two_dirs.end(), small.begin(), small.end());
  // With 500 files this page is far above the cap and is still expected to come back whole,
  // because a catch-all page is exempt from splitting.
  PagePlan catch_all = module_plan("module-additional", numbered("x", 500));
  catch_all.catch_all = true;
  // A single directory is cut into as few runs as the cap allows, of nearly equal size. For 100
  // files and a cap of 40 that is three runs of 100/3 rounded up, so 34, 34 and 32 rather than 40,
  // 40 and 20. For 41 files it is 21 and 20. A cap of 0 behaves like 1.
  const std::vector<Case> cases = {
      {"at the cap", Json::object(), module_plan("mod", numbered("d", 40)), {}},
      {"one over the cap",
       Json::object(),
       module_plan("mod", numbered("d", 41)),
       {{"mod-files-1-21", 21}, {"mod-files-22-41", 20}}},
      {"hundred files",
       Json::object(),
       module_plan("core", numbered("d", 100)),
       {{"core-files-1-34", 34}, {"core-files-35-68", 34}, {"core-files-69-100", 32}}},
      {"two directories",
       Json::object(),
       module_plan("server", two_dirs),
       {{"server-srv-api", 10}, {"server-srv-big", 60}}},
      {"cap below one",
       Json{{"max_files_per_page", 0}},
       module_plan("m", numbered("d", 3)),
       {{"m-files-1-1", 1}, {"m-files-2-2", 1}, {"m-files-3-3", 1}}},
      {"other level", Json::object(), module_plan("flows", numbered("d", 500), "flow"), {}},
      {"catch-all", Json::object(), catch_all, {}},
  };
  for (const Case& c : cases) {
    auto smith = builder_for(*empty_, c.wiki);
    // The small pages on both sides show that children are inserted right behind their parent and
    // that the neighbours keep their places. The input is a named vector because its parent record
    // is examined again after the call.
    std::vector<PagePlan> input = {module_plan("before", {"b.py"}), c.plan, module_plan("after", {"a.py"})};
    const std::vector<PagePlan> out = smith->_decompose_oversized(input);
    ASSERT_EQ(out.size(), 3 + c.children.size()) << c.name;
    EXPECT_EQ(out.front().page_id, "before") << c.name;
    EXPECT_EQ(out.back().page_id, "after") << c.name;
    const PagePlan& parent = out[1];
    // Cases without children have to leave the plan as it was: the same files, in the same order,
    // and no links to children.
    if (c.children.empty()) {
      EXPECT_EQ(parent.source_files, c.plan.source_files) << c.name;
      EXPECT_TRUE(parent.children.empty()) << c.name;
      continue;
    }
    Texts child_ids;
    Texts all_files;
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      const PagePlan& child = out[2 + i];
      child_ids.push_back(child.page_id);
      EXPECT_EQ(child.page_id, c.children[i].id) << c.name;
      EXPECT_EQ(child.source_files.size(), c.children[i].files) << c.name;
      // A child is filed under the title of its parent, not under the parent's own section
      // "Components"; that is what nests it below the parent page.
      EXPECT_EQ(child.parent_section, c.plan.title) << c.name;
      EXPECT_EQ(child.importance, c.plan.importance) << c.name;
      EXPECT_EQ(child.level, "module") << c.name;
      all_files.insert(all_files.end(), child.source_files.begin(), child.source_files.end());
    }
    Texts expected_files = c.plan.source_files;
    // The children regroup the files, so both lists are sorted before they are compared. Equal
    // lists mean that no file was lost and none was given to two children.
    std::sort(expected_files.begin(), expected_files.end());
    std::sort(all_files.begin(), all_files.end());
    EXPECT_EQ(all_files, expected_files) << c.name << ": the children own every file";
    EXPECT_EQ(parent.children, child_ids) << c.name;
    // The parent gives up its files and refers to its children instead. The same ids stand in
    // children and in related_pages, so the family is known as one and the parent page links to
    // it.
    EXPECT_EQ(parent.related_pages, child_ids) << c.name;
    EXPECT_TRUE(parent.source_files.empty()) << c.name;
    EXPECT_TRUE(parent.stored_source_files().empty()) << c.name;
    // The caller's parent record is the one changed.
    EXPECT_EQ(input[1].children, child_ids) << c.name;
  }
}

TEST_F(DecompositionTest, ChildFieldsAndIdsThatCollideWithInputPages) {
  auto smith = builder_for(*empty_);
  // The first page already bears the id that the first run of "mod" would get. Input ids count as
  // used from the start, so the child moves on to "mod-files-1-21-2", while the second run finds
  // its id free and keeps it.
  std::vector<PagePlan> input = {module_plan("mod-files-1-21", {"z.py"}),
                                 module_plan("mod", numbered("d", 41))};
  const std::vector<PagePlan> out = smith->_decompose_oversized(input);
  ASSERT_EQ(ids_of(out), (Texts{"mod-files-1-21", "mod", "mod-files-1-21-2", "mod-files-22-41"}));
  const PagePlan& first = out[2];
  EXPECT_EQ(first.title, "mod module: files 1-21");
  EXPECT_EQ(first.description, "mod module — files 1-21 (21 files).");
  // The run has 21 files, but the topic names only the first eight, f001.py to f008.py.
  EXPECT_EQ(
      first.topic,
      "mod module files 1-21 responsibilities key classes f001.py f002.py f003.py f004.py f005.py f006.py "
      "f007.py f008.py");
  EXPECT_EQ(first.source_files.front(), "d/f001.py");
  EXPECT_EQ(first.source_files.back(), "d/f021.py");
  EXPECT_TRUE(first.children.empty() && first.related_pages.empty());
  EXPECT_FALSE(first.catch_all);
}

// --- the page plan -----------------------------------------------------------------------------------

// A repository that earns every catalogue page: a README, a configuration file, a manifest, an error
// class, an entry point calling into other files, an endpoint controller and tests.
class PagePlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shop_ = new IndexedRepo();
    // Several of these files earn a page by their place or name alone. main calls run and run
    // calls helper, which gives the flows page calls to follow, and PaymentError derives from
    // Exception, which makes it an error class.
    shop_->write("README.md", "# Shop\n")
        .write("pyproject.toml", "[project]\nname = 'shop'\n")
        .write("config/settings.py", "DEBUG = False\n")
        .write("app/errors.py", "class PaymentError(Exception):\n    pass\n")
        .write("app/main.py", "from app.service import run\n\n\ndef main():\n    return run()\n")
        .write("app/service.py", "from app.helpers import helper\n\n\ndef run():\n    return helper()\n")
        .write("app/helpers.py", py_function("helper"))
        .write("web/api/user_controller.py",
               "class UserController:\n    def show(self):\n        return 1\n");
    // Two more files than the examples page accepts, so the cut at 60 becomes visible. The
    // two-digit numbers keep name order and numeric order the same, which makes test_59.py the
    // expected last file.
    for (int i = 0; i < 62; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "tests/test_%02d.py", i);
      shop_->write(name, "def test_it():\n    assert True\n");
    }
    shop_->index();
  }
  static void TearDownTestSuite() { delete shop_; }
  void SetUp() override { fs::remove_all(shop_->root() / "memory"); }
  void TearDown() override { fs::remove_all(shop_->root() / "memory"); }

  static IndexedRepo* shop_;
};

IndexedRepo* PagePlanTest::shop_ = nullptr;

TEST_F(PagePlanTest, ComprehensiveCatalogueInOrderThenModules) {
  auto smith = builder_for(*shop_);
  const std::vector<PagePlan> plan = smith->_plan_pages();
  // The architecture page depends on what the index yields as components or dependencies between
  // them. The test asks the same question instead of assuming an answer, so it holds in both
  // cases.
  const bool architecture = !smith->_prod_components().empty() || !smith->_prod_component_deps().empty();
  Texts expected = {"overview"};
  if (architecture) expected.push_back("architecture");
  for (const char* id : {"getting-started", "api-endpoints", "data-models", "configuration", "dependencies",
                         "errors", "flows", "examples"})
    expected.push_back(id);
  const Texts ids = ids_of(plan);
  // Has to stop the test when the plan is too short, because the next line moves an iterator by
  // expected.size().
  ASSERT_GE(ids.size(), expected.size());
  EXPECT_EQ(Texts(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

  const PagePlan& overview = page(plan, "overview");
  EXPECT_EQ(overview.level, "project");
  EXPECT_EQ(overview.parent_section, "Introduction");
  EXPECT_EQ(overview.description,
            "High-level overview of what this repository does and how it is organized.");
  EXPECT_EQ(page(plan, "getting-started").source_files, (Texts{"README.md"}));
  EXPECT_EQ(page(plan, "getting-started").level, "guide");
  EXPECT_EQ(page(plan, "api-endpoints").title, "API & Endpoints");
  EXPECT_EQ(page(plan, "configuration").source_files, (Texts{"config/settings.py"}));
  EXPECT_TRUE(page(plan, "dependencies").source_files.empty()) << "manifests ground it when it is built";
  EXPECT_EQ(page(plan, "errors").title, "Errors & Exceptions");
  EXPECT_EQ(page(plan, "flows").parent_section, "Flows");
  // Compared with the builder's own computation, since the order of those files is tested
  // separately further down. What counts here is that the plan takes over that list unchanged.
  EXPECT_EQ(page(plan, "flows").source_files, smith->_flow_source_files());
  // 62 test files: the first 60 in index order.
  const PagePlan& examples = page(plan, "examples");
  EXPECT_EQ(examples.importance, "low");
  ASSERT_EQ(examples.source_files.size(), 60u);
  EXPECT_EQ(examples.source_files.front(), "tests/test_00.py");
  EXPECT_EQ(examples.source_files.back(), "tests/test_59.py");

  // The module pages follow; the architecture page lists them, and the overview lists every catalogue
  // page before them, so that the lint finds no page that nothing links to.
  Texts modules(ids.begin() + static_cast<std::ptrdiff_t>(expected.size()), ids.end());
  EXPECT_FALSE(modules.empty());
  for (const std::string& id : modules) EXPECT_TRUE(id.starts_with("module-")) << id;
  // Skips the first id, which is the overview itself: the page links to the others but not to
  // itself.
  Texts overview_related(expected.begin() + 1, expected.end());
  overview_related.insert(overview_related.end(), modules.begin(), modules.end());
  EXPECT_EQ(overview.related_pages, overview_related);
  if (architecture) {
    EXPECT_EQ(page(plan, "architecture").related_pages, modules);
  }
  for (const PagePlan& plan_page : plan) {
    // The check is limited to module pages, because the examples page is meant to hold files below
    // tests/.
    if (!plan_page.page_id.starts_with("module-")) continue;
    for (const std::string& file : plan_page.source_files) EXPECT_FALSE(file.starts_with("tests/")) << file;
  }
}

TEST_F(PagePlanTest, ConciseViewPlansOnlyTheIntroductionAndThreeModulePages) {
  auto smith = builder_for(*shop_, {{"view", "concise"}});
  const std::vector<PagePlan> plan = smith->_plan_pages();
  const Texts ids = ids_of(plan);
  for (const char* id :
       {"api-endpoints", "data-models", "configuration", "dependencies", "errors", "flows", "examples"}) {
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;
  }
  // The reference probes are not even asked.
  EXPECT_FALSE(smith->probes().held().has_endpoints);
  EXPECT_FALSE(smith->probes().held().manifest_files);
  // Modules are counted by their id prefix. The upper bound is the limit of the concise view; the
  // lower one makes sure that the limit does not remove the module pages altogether.
  std::size_t modules = 0;
  for (const PagePlan& p : plan) modules += p.page_id.starts_with("module-") ? 1 : 0;
  EXPECT_LE(modules, 3u);
  EXPECT_GE(modules, 1u);
}

TEST_F(PagePlanTest, TheBudgetCutsTheCatalogueAndLeavesNoRoomForModules) {
  struct Case {
    std::int64_t max_pages;
    std::size_t size;
  };
  // A budget of zero or less plans nothing, not even the overview. With 1 or 3 the catalogue alone
  // uses up the budget, so the modules are left with nothing.
  for (const Case& c : std::vector<Case>{{0, 0}, {-2, 0}, {1, 1}, {3, 3}}) {
    auto smith = builder_for(*shop_, {{"max_pages", c.max_pages}});
    const std::vector<PagePlan> plan = smith->_plan_pages();
    ASSERT_EQ(plan.size(), c.size) << c.max_pages;
    for (const PagePlan& p : plan) EXPECT_FALSE(p.page_id.starts_with("module-")) << c.max_pages;
    // The plans for 0 and -2 are empty, and front() on an empty vector is undefined.
    if (!plan.empty()) {
      EXPECT_EQ(plan.front().page_id, "overview");
      // With no room for modules the overview must not link to any either, or its links would lead
      // to pages that do not exist.
      for (const std::string& id : plan.front().related_pages) EXPECT_FALSE(id.starts_with("module-")) << id;
    }
  }
}

TEST(PagePlanCatalogueTest, AnIndexWithNothingToShowPlansTheOverviewAndDataModels) {
  IndexedRepo repo;
  // The file holds one assignment, with no function, class, entry point or endpoint. The
  // data-models page is planned all the same, which shows that it does not depend on any such
  // finding.
  repo.write("lib/shapes.py", "WIDTH = 3\n").index();
  auto smith = builder_for(repo);
  const std::vector<PagePlan> plan = smith->_plan_pages();
  const bool architecture = !smith->_prod_components().empty() || !smith->_prod_component_deps().empty();
  Texts expected = {"overview"};
  if (architecture) expected.push_back("architecture");
  expected.push_back("data-models");
  expected.push_back("module-lib");
  EXPECT_EQ(ids_of(plan), expected);

  auto concise = builder_for(repo, {{"view", "concise"}});
  // The two views differ here by the data-models page alone; the overview, an architecture page if
  // there is one, and the module page are in both.
  expected.erase(std::find(expected.begin(), expected.end(), "data-models"));
  EXPECT_EQ(ids_of(concise->_plan_pages()), expected);
}

TEST(PagePlanCatalogueTest, FlowsNeedEndpointsOrAnEntryPoint) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool flows;
  };
  // The last two cases use the same path and differ only in the function name, so it is the
  // function main that makes the entry point and not the file name cli.py.
  const std::vector<Case> cases = {
      {"endpoints, no entry",
       {{"web/api/orders_controller.py", "class OrdersController:\n    pass\n"}},
       true},
      {"entry, no endpoints", {{"app/cli.py", "def main():\n    return 0\n"}}, true},
      {"neither", {{"app/cli.py", "def run():\n    return 0\n"}}, false},
  };
  for (const Case& c : cases) {
    IndexedRepo repo;
    for (const auto& [path, text] : c.files) repo.write(path, text);
    repo.index();
    const Texts ids = ids_of(builder_for(repo)->_plan_pages());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "flows"), c.flows ? 1 : 0) << c.name;
  }
}

// The page budget must not cut a decomposed family in two: a parent naming children that are not
// planned, or children planned without their parent, leave files undocumented or links dangling.
TEST(PagePlanFamilyTest, TheBudgetKeepsOrDropsADecomposedFamilyWhole) {
  // With a cap of two files per page, big is split into files 1-2 and 3-3, and with its parent it
  // makes a family of three pages. small stays a single page, so four module pages are planned in
  // all.
  IndexedRepo repo;
  repo.write("big/b1.py", py_function("b1"))
      .write("big/b2.py", py_function("b2"))
      .write("big/b3.py", py_function("b3"))
      .write("small/s1.py", py_function("s1"))
      .index();
  // The concise view keeps the catalogue short. Its limit of three module pages does not
  // interfere, because there are just two directories and the children of a split are added
  // afterwards.
  const Json base = {{"view", "concise"}, {"max_files_per_page", 2}};
  // With room for everything the family is planned whole.
  Json roomy = base;
  roomy["max_pages"] = 30;
  const std::vector<PagePlan> full = builder_for(repo, roomy)->_plan_pages();
  const Texts full_ids = ids_of(full);
  const auto parent = std::find(full_ids.begin(), full_ids.end(), "module-big");
  ASSERT_NE(parent, full_ids.end());
  // The position of the first module page is the number of catalogue pages. Measuring it keeps the
  // test valid whether or not an architecture page is planned.
  const std::size_t catalogue = static_cast<std::size_t>(parent - full_ids.begin());
  EXPECT_EQ(Texts(parent, full_ids.end()),
            (Texts{"module-big", "module-big-files-1-2", "module-big-files-3-3", "module-small"}));
  EXPECT_EQ(page(full, "overview").related_pages, Texts(parent, full_ids.end()));

  // The module budget follows the room left; the split then adds children beyond it. A family that no
  // longer fits is dropped whole and a later page that fits is still kept.
  struct Case {
    std::size_t room;
    Texts modules;
  };
  // With room for one, both directories merge into the catch-all. With two, big and small are
  // planned, but the split turns big into three pages, so its family is dropped and small remains.
  // With three the family fits and leaves nothing for small. With four everything fits.
  const std::vector<Case> cases = {
      {1, {"module-additional"}},
      {2, {"module-small"}},
      {3, {"module-big", "module-big-files-1-2", "module-big-files-3-3"}},
      {4, {"module-big", "module-big-files-1-2", "module-big-files-3-3", "module-small"}},
  };
  for (const Case& c : cases) {
    Json tight = base;
    // The budget covers the catalogue plus the room of the case, so what is cut are module pages
    // and the catalogue stays complete, as the first comparison below confirms.
    tight["max_pages"] = static_cast<std::int64_t>(catalogue + c.room);
    const std::vector<PagePlan> plan = builder_for(repo, tight)->_plan_pages();
    const Texts ids = ids_of(plan);
    ASSERT_GE(ids.size(), catalogue) << c.room;
    EXPECT_EQ(Texts(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(catalogue)),
              Texts(full_ids.begin(), parent))
        << c.room;
    EXPECT_EQ(Texts(ids.begin() + static_cast<std::ptrdiff_t>(catalogue), ids.end()), c.modules) << c.room;
    // The overview names every module page planned before the cut.
    if (c.room >= 2) {
      EXPECT_EQ(page(plan, "overview").related_pages, Texts(parent, full_ids.end())) << c.room;
    }
  }
}

// --- steering-declared pages -------------------------------------------------------------------------

class SteeringPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo();
    // src/pay and src/payroll share the beginning of their names, which would expose a comparison
    // of bare text prefixes. The guide is in the repository but is not a file that a steering page
    // can claim.
    repo_->write("src/pay/card.py", py_function("card"))
        .write("src/pay/bank.py", py_function("bank"))
        .write("src/payroll/run.py", py_function("run"))
        .write("src/ship.py", py_function("ship"))
        .write("docs/guide.md", "# Guide\n")
        .index();
  }
  static void TearDownTestSuite() { delete repo_; }
  void SetUp() override { fs::remove_all(repo_->root() / "memory"); }
  void TearDown() override { fs::remove_all(repo_->root() / "memory"); }

  // Writes the steering file and puts the parsed result into the run by hand, in place of the
  // build step that loads it. The planner may be made before that, since it reads the steering
  // through the run. Calling it again rewrites the same file, so each case gets its own steering.
  static std::unique_ptr<StandalonePlanner> steered(const std::string& yaml) {
    repo_->write("memory/lorebook/steering.yaml", yaml);
    auto parts = std::make_unique<StandalonePlanner>(*repo_);
    std::tie(parts->run._steering, parts->run._steering_hash) = parse_steering(repo_->root());
    return parts;
  }

  static IndexedRepo* repo_;
};

IndexedRepo* SteeringPagesTest::repo_ = nullptr;

TEST_F(SteeringPagesTest, DeclaredPathsClaimFilesAndDirectoriesAtPathBoundaries) {
  // "Payments" and "payments!" reduce to the same slug, so the later page gets a number.
  // src/pay/card.py is claimed by the first two pages on purpose: declared pages may share a file.
  auto parts = steered(
      "pages:\n"
      "  - {id: Payments, title: Payments, description: Money in, importance: high, paths: [src/pay]}\n"
      "  - {id: ship, title: Shipping, paths: [src/ship.py, src/pay/card.py]}\n"
      "  - {id: payments!, title: Again, paths: [src/pay/bank.py]}\n");
  LogCapture log(kLogger);
  const std::vector<PagePlan> pages = parts->planner._plan_steering_pages();
  ASSERT_EQ(ids_of(pages), (Texts{"custom-payments", "custom-ship", "custom-payments-2"}));
  const PagePlan& pay = pages[0];
  EXPECT_EQ(pay.source_files, (Texts{"src/pay/bank.py", "src/pay/card.py"})) << "not src/payroll";
  EXPECT_EQ(pay.title, "Payments");
  EXPECT_EQ(pay.importance, "high");
  EXPECT_EQ(pay.level, "module");
  EXPECT_EQ(pay.topic, "Payments Money in");
  EXPECT_EQ(pay.parent_section, "Components");
  EXPECT_EQ(pages[1].source_files, (Texts{"src/pay/card.py", "src/ship.py"}));
  EXPECT_EQ(pages[1].importance, "medium");
  // The claims are recorded as a set, so the shared files appear once although several pages name
  // them.
  EXPECT_EQ(parts->run._steering_page_files,
            (std::set<std::string>{"src/pay/bank.py", "src/pay/card.py", "src/ship.py"}));
  // Depends on the call above, which records the claims. The planner pool leaves claimed files
  // out, so the module pages will not cover them a second time; only the payroll file is left.
  EXPECT_EQ(parts->planner._planner_paths(), (Texts{"src/payroll/run.py"}));
  EXPECT_TRUE(warnings_of(log).empty());
}

TEST_F(SteeringPagesTest, DefinitionsThatMatchNothingAreSkippedAndUseNoId) {
  // Paths are compared as written: no "./" is removed, case matters, and "src/pa" does not match
  // part of the name "src/pay". The final entry has the same slug as the first, and gets it
  // without a number because the skipped page had not reserved it.
  auto parts = steered(
      "pages:\n"
      "  - {id: docs, title: Docs, paths: [docs]}\n"
      "  - {id: dotted, title: Dotted, paths: [./src/ship.py]}\n"
      "  - {id: cased, title: Cased, paths: [SRC/ship.py]}\n"
      "  - {id: partial, title: Partial, paths: [src/pa]}\n"
      "  - {id: Docs, title: Shipping, paths: [src/ship.py]}\n");
  LogCapture log(kLogger);
  const std::vector<PagePlan> pages = parts->planner._plan_steering_pages();
  EXPECT_EQ(ids_of(pages), (Texts{"custom-docs"}));
  EXPECT_EQ(pages[0].title, "Shipping");
  // The warnings follow the order of declaration and quote the id as the owner wrote it, not the
  // slug, so the entry can be found in the steering file.
  EXPECT_EQ(warnings_of(log), (Texts{"Steering page 'docs' matches no indexed files; skipped",
                                     "Steering page 'dotted' matches no indexed files; skipped",
                                     "Steering page 'cased' matches no indexed files; skipped",
                                     "Steering page 'partial' matches no indexed files; skipped"}));
}

TEST_F(SteeringPagesTest, NoSteeringPlansNoPagesAndLeavesTheClaimsAlone) {
  StandalonePlanner parts(*repo_);
  // A value is planted first, so that the test can tell claims that were left alone from claims
  // that were cleared or rebuilt as empty.
  parts.run._steering_page_files = {"kept.py"};
  EXPECT_TRUE(parts.planner._plan_steering_pages().empty());
  EXPECT_EQ(parts.run._steering_page_files, (std::set<std::string>{"kept.py"}));
}

// Ids and titles come from a committed file, and ids name page files: whatever the owner writes,
// the id is a plain slug and the title one line.
TEST_F(SteeringPagesTest, CommittedIdsBecomeSafeFileNamesAndTitlesStayOnOneLine) {
  struct Case {
    std::string id_yaml;
    std::string title_yaml;
    std::string page_id;
    std::string title;
  };
  // The id is lowercased, each run of other characters becomes one hyphen, and hyphens at the ends
  // are dropped. Letters outside ASCII count as other characters: in the third case the leading
  // letter vanishes, the next one becomes a hyphen, and the blank and the letter after it share
  // one. If nothing is left, as with the stars, the slug is "page".
  const std::vector<Case> cases = {
      {"'../../etc/passwd'", "Up", "custom-etc-passwd", "Up"},
      {"'a/b\\\\c'", "Slashes", "custom-a-b-c", "Slashes"},
      {"'Ünïcode Ωmega'", "Wide", "custom-n-code-mega", "Wide"},
      {"'***'", "Stars", "custom-page", "Stars"},
      {"'.hidden'", "\"Two\\nlines\\tand\\r\\nmore\"", "custom-hidden", "Two lines and more"},
      {"\"x\\ty\"", "\"Bell\\a ring\\u2028next\"", "custom-x-y", "Bell ring next"},
  };
  // Page files are named by the id.
  const utils::regex::Regex page_id_form("^[a-z0-9]+(-[a-z0-9]+)*$");
  for (const Case& c : cases) {
    // The values are pasted into the YAML as they are, so the quotes in each case belong to it.
    // They decide whether YAML resolves the escapes, which is how line breaks, the bell and U+2028
    // get into the titles.
    auto parts = steered("pages:\n  - id: " + c.id_yaml + "\n    title: " + c.title_yaml +
                         "\n    paths: [src/ship.py]\n");
    const std::vector<PagePlan> pages = parts->planner._plan_steering_pages();
    ASSERT_EQ(pages.size(), 1u) << c.id_yaml;
    EXPECT_EQ(pages[0].page_id, c.page_id) << c.id_yaml;
    EXPECT_TRUE(page_id_form.search(pages[0].page_id)) << pages[0].page_id;
    EXPECT_EQ(pages[0].title, c.title) << c.title_yaml;
  }
}

TEST(OneLineTest, BreaksAndInvisibleCharactersBecomeOneBlank) {
  struct Case {
    std::string text;
    std::string line;
  };
  // Breaks, controls, zero-width characters and invalid bytes count as blanks, and a run of them
  // shrinks to one: "bad \xff byte" has three in a row and keeps one. A zero-width space separates
  // words instead of vanishing. Printable characters beyond ASCII stay, private-use ones included,
  // and text of breaks alone becomes empty.
  const std::vector<Case> cases = {
      {"  Plain title  ", "Plain title"},
      {"Two\n\n# lines", "Two # lines"},
      {"tab\tand\u00a0space", "tab and space"},
      {"zero\u200bwidth and \u2029para", "zero width and para"},
      {"bad \xff byte", "bad byte"},
      {"Caf\u00e9 \U0001F389 \ue000 kept", "Caf\u00e9 \U0001F389 \ue000 kept"},
      {"\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(one_line(c.text), c.line) << c.text;
}

TEST_F(SteeringPagesTest, SteeringPagesCountAgainstTheBudgetAndAreSplitLikeModules) {
  auto parts = steered("pages:\n  - {id: pay, title: Payments, paths: [src/pay, src/payroll]}\n");
  // The page claims three files, one above this cap, and so has to be split. They lie in two
  // directories, so the split goes by directory and not by runs.
  parts->wiki_config.set("max_files_per_page", 2);
  const std::vector<PagePlan> plan = parts->planner._plan_pages();
  const Texts ids = ids_of(plan);
  const auto custom = std::find(ids.begin(), ids.end(), "custom-pay");
  ASSERT_NE(custom, ids.end());
  // Two directories: a child per directory, then the module pages over what is left.
  EXPECT_EQ(Texts(custom, ids.end()),
            (Texts{"custom-pay", "custom-pay-pay", "custom-pay-payroll", "module-core"}));
  EXPECT_EQ(page(plan, "custom-pay-pay").parent_section, "Payments");
  // The three files claimed by the steering page are gone from the pool, so the module pages cover
  // just the one that is left. It lies right under src and therefore lands on "module-core".
  EXPECT_EQ(page(plan, "module-core").source_files, (Texts{"src/ship.py"}));
}

// --- the flows page anchors -----------------------------------------------------------------------------

TEST(FlowSourceFilesTest, EntryPointThenCalleesBreadthFirstThenEndpointHandlers) {
  IndexedRepo repo;
  // load.py is the sole way to parse.py and on to deep.py, while save.py calls back into main.py
  // and closes a cycle. The walk has to handle both.
  repo.write("app/main.py",
             "from app.load import load\nfrom app.save import save\n\n\ndef main():\n    load()\n    return "
             "save()\n")
      .write("app/load.py", "from app.parse import parse\n\n\ndef load():\n    return parse()\n")
      .write("app/save.py", "from app.main import main\n\n\ndef save():\n    return main()\n")
      .write("app/parse.py", "from app.deep import deep\n\n\ndef parse():\n    return deep()\n")
      .write("app/deep.py", "from app.deeper import deeper\n\n\ndef deep():\n    return deeper()\n")
      .write("app/deeper.py", py_function("deeper"))
      .write("web/api/user_controller.py", "class UserController:\n    pass\n")
      .index();
  auto smith = builder_for(repo);
  // Three call levels from main: load and save, then parse (save's call back into main adds
  // nothing), then deep; deeper is four hops away.
  EXPECT_EQ(smith->_flow_source_files(), (Texts{"app/main.py", "app/load.py", "app/save.py", "app/parse.py",
                                                "app/deep.py", "web/api/user_controller.py"}));

  // The steering is changed after the first call, and the second call follows it. Leaving out
  // load.py does not end the walk there: parse.py and deep.py are reached through it and stay in
  // the result. The entry "web" covers the entire directory.
  BuildStateAccess::of(*smith)._steering = Json{{"exclude_paths", {"app/load.py", "web"}}};
  EXPECT_EQ(smith->_flow_source_files(),
            (Texts{"app/main.py", "app/save.py", "app/parse.py", "app/deep.py"}));
}

TEST(FlowSourceFilesTest, WithoutEntryPointOnlyEndpointsAndAtMostEightFiles) {
  IndexedRepo repo;
  // Ten handlers against a limit of eight files. No file defines main, so the endpoints are the
  // sole source of anchors.
  for (int i = 0; i < 10; ++i) {
    repo.write("web/api/c" + std::to_string(i) + "_controller.py",
               "class C" + std::to_string(i) + "Controller:\n    pass\n");
  }
  repo.write("lib/x.py", py_function("helper")).index();
  const Texts files = builder_for(repo)->_flow_source_files();
  EXPECT_EQ(files.size(), 8u);
  for (const std::string& file : files) EXPECT_TRUE(file.starts_with("web/api/")) << file;

  IndexedRepo plain;
  plain.write("lib/x.py", py_function("helper")).index();
  EXPECT_TRUE(builder_for(plain)->_flow_source_files().empty());
}

// --- model-assisted planning ----------------------------------------------------------------------------

ChatReply reply(const std::string& content) {
  return chat_reply(content, 10, 5);
}

class ModelPlanningTest : public ModulePlanningTest {
 protected:
  // Plans through the model by default. The builder is given the address of the client, so the
  // client has to be declared before it and outlive it.
  static std::unique_ptr<Pagesmith> planner(engines::LLMClient& client,
                                            const Json& values = {{"planning", "llm"}}) {
    return builder_for(*lab_, values, &client);
  }
};

TEST_F(ModelPlanningTest, WhenTheModelIsAsked) {
  ChatServer server({reply("{}")});
  engines::LLMClient configured(chat_settings(server.base_url()));
  engines::LLMSettings without_key = chat_settings(server.base_url());
  // A client without a key counts as not configured, which has to turn model planning off although
  // a client object is present.
  without_key.api_key.reset();
  engines::LLMClient unconfigured(without_key);
  struct Case {
    std::string planning;
    engines::LLMClient* client;
    bool agent;
    bool model;
  };
  // The model is used when the setting is "auto" or "llm", a configured client is there and the
  // run is not in agent mode. The last three cases break one of the last two conditions each; the
  // first breaks the setting.
  const std::vector<Case> cases = {
      {"structural", &configured, false, false}, {"auto", &configured, false, true},
      {"llm", &configured, false, true},         {"llm", nullptr, false, false},
      {"auto", &unconfigured, false, false},     {"llm", &configured, true, false},
  };
  for (const Case& c : cases) {
    auto smith = builder_for(*lab_, {{"planning", c.planning}}, c.client);
    BuildStateAccess::of(*smith)._agent_mode = c.agent;
    EXPECT_EQ(smith->_use_llm_planning(), c.model) << c.planning << " agent=" << c.agent;
  }
  // Deciding whether to ask must not itself contact the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelPlanningTest, AGoodPlanKeepsItsGroupsDropsInventedFilesAndCollectsTheRest) {
  // The first two groups hold five files each: app, and lib/util with a/b and a-b. Neither path of
  // the third exists in the pool, so that group ends up empty and gets no page. "High" tests the
  // lowercasing of the importance, "urgent" the fallback to medium.
  const Json proposal = {
      {"pages",
       {{{"id", "application"},
         {"title", "Application"},
         {"paths", {"app"}},
         {"importance", "High"},
         {"description", "The app."}},
        {{"title", "Libraries"}, {"paths", {"lib/util", "a", "a-b"}}, {"importance", "urgent"}},
        {{"title", "Ghost"}, {"paths", {"ghost/invented.py", "app/nothere.py"}}}}}};
  // The JSON comes wrapped in prose and a code fence, so the planner has to find the object inside
  // the reply instead of parsing the text as a whole.
  ChatServer server({reply("Here is my plan:\n```json\n" + proposal.dump() + "\n```\n")});
  engines::LLMClient client(chat_settings(server.base_url()));
  auto smith = planner(client);
  const std::vector<PagePlan> pages = smith->_plan_module_pages_llm(10);

  // Equal sizes keep the order in which the pool reaches each group (a-b/x.py comes first).
  ASSERT_EQ(ids_of(pages), (Texts{"module-lib-util", "module-app", "module-additional"}));
  const PagePlan& app = pages[1];
  EXPECT_EQ(app.title, "Application");
  EXPECT_EQ(app.importance, "high");
  EXPECT_EQ(app.description, "The app.");
  EXPECT_EQ(app.source_files, (Texts{"app/a1.py", "app/a2.py", "app/a3.py", "app/a4.py", "app/a5.py"}));
  EXPECT_EQ(app.topic,
            "Application module responsibilities key classes functions a1.py a2.py a3.py a4.py a5.py");
  const PagePlan& lib = pages[0];
  EXPECT_EQ(lib.importance, "medium");
  // The model gave no description here, so one is made from the title and the number of files
  // matched, not from the number of paths proposed.
  EXPECT_EQ(lib.description, "Libraries (5 files).");
  EXPECT_EQ(lib.source_files,
            (Texts{"a-b/x.py", "a/b/y.py", "lib/util/u1.py", "lib/util/u2.py", "lib/util/u3.py"}));
  // Files the model left out go to the catch-all; files it invented reach no page.
  const PagePlan& rest = pages[2];
  EXPECT_TRUE(rest.catch_all);
  // The two groups claim 10 of the 13 files. The other three must still be documented, so they go
  // to the catch-all.
  EXPECT_EQ(rest.source_files, (Texts{"additional/extra.py", "main.py", "src/boot.py"}));
  for (const PagePlan& p : pages) {
    for (const std::string& file : p.source_files) EXPECT_FALSE(file.starts_with("ghost/")) << file;
  }

  // One call, asking for a JSON object within the output cap, over the structure summary.
  ASSERT_EQ(server.requests().size(), 1u);
  const Json body = Json::parse(server.requests()[0].body);
  EXPECT_EQ(body.at("max_tokens"), config::GenerationConfig().max_output_tokens());
  EXPECT_EQ(body.at("response_format"), (Json{{"type", "json_object"}}));
  const std::string user = body.at("messages").at(1).at("content").get<std::string>();
  EXPECT_NE(user.find("Propose at most 10"), std::string::npos) << user;
  EXPECT_NE(user.find(smith->_build_structure_summary()), std::string::npos) << user;
}

TEST_F(ModelPlanningTest, OwnerGuidanceLeadsThePlanningRequest) {
  lab_->write("memory/lorebook/steering.yaml", "notes: [Keep storage apart]\n");
  // The paths cover all 13 files of the pool, which leaves nothing for a catch-all page.
  ChatServer server({reply(R"({"pages": [{"title": "All", "paths": ["app", "lib", "a", "a-b", "additional",
                                          "main.py", "src"]}]})")});
  engines::LLMClient client(chat_settings(server.base_url()));
  auto smith = planner(client);
  // The module planner reads the steering from the state of the build and not from the file. The
  // step that normally loads it is not run here, so its two results are stored by hand; without
  // this the guidance would be missing from the request.
  std::tie(BuildStateAccess::of(*smith)._steering, BuildStateAccess::of(*smith)._steering_hash) =
      smith->_load_steering();
  const std::vector<PagePlan> pages = smith->_plan_module_pages_llm(4);
  ASSERT_EQ(pages.size(), 1u) << "every file claimed: no catch-all";
  EXPECT_EQ(pages[0].source_files.size(), 13u);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string user =
      Json::parse(server.requests()[0].body).at("messages").at(1).at("content").get<std::string>();
  EXPECT_TRUE(
      user.starts_with("Repository-owner guidance (consider when grouping):\n- Keep storage apart\n\n"))
      << user;
}

TEST_F(ModelPlanningTest, UnusableRepliesFallBackToTheDirectoryPlannerWithOneWarning) {
  struct Case {
    std::string name;
    ChatReply answer;
    std::string reason;
  };
  // Where the reason is empty, only the beginning and the end of the warning are checked and the
  // wording in between is left open.
  const std::vector<Case> cases = {
      {"empty list", reply(R"({"pages": []})"), "empty or malformed plan"},
      {"not a list", reply(R"({"pages": "app"})"), "empty or malformed plan"},
      {"no pages key", reply(R"({"modules": [{"paths": ["app"]}]})"), "empty or malformed plan"},
      {"no JSON", reply("I cannot help with that."), ""},
      {"bad paths", reply(R"({"pages": [{"title": "X", "paths": 5}]})"), ""},
      {"server error", ChatReply{.status = 500, .body = "{\"error\": \"down\"}"}, ""},
  };
  // The plan to fall back on is computed without a client and with the same budget of 4, since
  // another budget would merge the directories differently.
  const Texts structural = ids_of(builder_for(*lab_)->_plan_module_pages(4));
  for (const Case& c : cases) {
    ChatServer server({c.answer});
    engines::LLMClient client(chat_settings(server.base_url()));
    auto smith = planner(client);
    LogCapture log(kLogger);
    const std::vector<PagePlan> pages = smith->_plan_module_pages_llm(4);
    EXPECT_EQ(ids_of(pages), structural) << c.name;
    const Texts warnings = warnings_of(log);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with("LLM structure planning failed (")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("); using directory planner")) << warnings[0];
    if (!c.reason.empty()) {
      EXPECT_EQ(warnings[0], "LLM structure planning failed (" + c.reason + "); using directory planner");
    }
    // One request per case, the one answered with status 500 included: a failed plan is replaced
    // by the directory planner and not asked for again.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST_F(ModelPlanningTest, NoBudgetOrTheAgentPathNeverAsksTheModel) {
  ChatServer server({reply(R"({"pages": [{"title": "All", "paths": ["app"]}]})")});
  engines::LLMClient client(chat_settings(server.base_url()));
  // With nothing to plan, a request would be wasted, so the budget is checked before the model is
  // asked.
  EXPECT_TRUE(planner(client)->_plan_module_pages_llm(0).empty());

  auto agent = planner(client);
  BuildStateAccess::of(*agent)._agent_mode = true;
  const std::vector<PagePlan> plan = agent->_plan_pages();
  EXPECT_FALSE(plan.empty());
  EXPECT_TRUE(server.requests().empty());
  // On the build path the same configuration does ask.
  planner(client)->_plan_pages();
  // The two checks before this sent nothing, so the single request belongs to the call just above.
  // It also shows that agent mode, and not some other setting, kept the model out.
  EXPECT_EQ(server.requests().size(), 1u);
}

// --- reconciliation of model proposals ------------------------------------------------------------------

TEST_F(ModelPlanningTest, ProposalsClaimFilesByTheMostSpecificPrefixAtPathBoundaries) {
  struct Case {
    std::string name;
    Json proposed;
    std::int64_t budget;
    std::vector<Texts> files;  // files of each page in result order, the catch-all last when there is one
    bool catch_all;
  };
  const Texts app = {"app/a1.py", "app/a2.py", "app/a3.py", "app/a4.py", "app/a5.py"};
  const Texts lib = {"lib/util/u1.py", "lib/util/u2.py", "lib/util/u3.py"};
  // The longest matching prefix decides: u1.py goes to the proposal that names it, although "lib"
  // in the other one matches too. With equal prefixes the earlier proposal wins, and one left
  // without files disappears. "a" claims a/b/y.py, but neither a-b/x.py nor anything in app, and
  // "lib/ut" claims nothing. Under a budget of 3, five proposals shrink to the two largest, and
  // the files of the others move to the catch-all.
  const std::vector<Case> cases = {
      {"trailing slash and backslash",
       Json::array({{{"paths", {"app/"}}}, {{"paths", {"lib\\util"}}}}),
       10,
       {app, lib, {"a-b/x.py", "a/b/y.py", "additional/extra.py", "main.py", "src/boot.py"}},
       true},
      {"more specific prefix wins",
       Json::array({{{"paths", {"lib", "app"}}}, {{"paths", {"lib/util/u1.py"}}}}),
       10,
       {{"app/a1.py", "app/a2.py", "app/a3.py", "app/a4.py", "app/a5.py", "lib/util/u2.py", "lib/util/u3.py"},
        {"lib/util/u1.py"},
        {"a-b/x.py", "a/b/y.py", "additional/extra.py", "main.py", "src/boot.py"}},
       true},
      {"a prefix is no partial name",
       Json::array({{{"paths", {"app", "lib/ut", "a"}}}, {{"paths", {"lib/util"}}}}),
       10,
       {{"a/b/y.py", "app/a1.py", "app/a2.py", "app/a3.py", "app/a4.py", "app/a5.py"},
        lib,
        {"a-b/x.py", "additional/extra.py", "main.py", "src/boot.py"}},
       true},
      {"same prefix: the earlier proposal",
       Json::array({{{"paths", {"app", "lib"}}}, {{"paths", {"lib"}}}}),
       10,
       {{"app/a1.py", "app/a2.py", "app/a3.py", "app/a4.py", "app/a5.py", "lib/util/u1.py", "lib/util/u2.py",
         "lib/util/u3.py"},
        {"a-b/x.py", "a/b/y.py", "additional/extra.py", "main.py", "src/boot.py"}},
       true},
      {"rejected elements and blank paths",
       Json::array({"text",
                    5,
                    {{"paths", Json::array()}},
                    {{"paths", {" ", ""}}},
                    {{"title", "none"}},
                    {{"paths", {"app", "lib", "a", "a-b", "additional", "main.py", "src"}}}}),
       10,
       {{"a-b/x.py", "a/b/y.py", "additional/extra.py", "app/a1.py", "app/a2.py", "app/a3.py", "app/a4.py",
         "app/a5.py", "lib/util/u1.py", "lib/util/u2.py", "lib/util/u3.py", "main.py", "src/boot.py"}},
       false},
      {"budget of one with two proposals",
       Json::array({{{"paths", {"app"}}}, {{"paths", {"lib"}}}}),
       1,
       {{"a-b/x.py", "a/b/y.py", "additional/extra.py", "app/a1.py", "app/a2.py", "app/a3.py", "app/a4.py",
         "app/a5.py", "lib/util/u1.py", "lib/util/u2.py", "lib/util/u3.py", "main.py", "src/boot.py"}},
       true},
      {"budget cut keeps the largest",
       Json::array({{{"paths", {"a"}}},
                    {{"paths", {"lib"}}},
                    {{"paths", {"app"}}},
                    {{"paths", {"src"}}},
                    {{"paths", {"main.py"}}}}),
       3,
       {app, lib, {"a-b/x.py", "a/b/y.py", "additional/extra.py", "main.py", "src/boot.py"}},
       true},
      {"the catch-all is not counted when all proposals fit",
       Json::array({{{"paths", {"app"}}}, {{"paths", {"lib"}}}}),
       2,
       {app, lib, {"a-b/x.py", "a/b/y.py", "additional/extra.py", "main.py", "src/boot.py"}},
       true},
  };
  for (const Case& c : cases) {
    // The reply is never needed, because the proposals are handed straight to the reconciliation.
    // The server just gives the client an address to be configured with.
    ChatServer server({reply("{}")});
    engines::LLMClient client(chat_settings(server.base_url()));
    const std::vector<PagePlan> pages = planner(client)->_reconcile_llm_plan(c.proposed, c.budget);
    // Has to stop the test on a mismatch, as the loop below uses the same index for the pages and
    // the expected lists.
    ASSERT_EQ(pages.size(), c.files.size()) << c.name << ": " << testing::PrintToString(ids_of(pages));
    for (std::size_t i = 0; i < pages.size(); ++i)
      EXPECT_EQ(pages[i].source_files, c.files[i]) << c.name << " #" << i;
    EXPECT_EQ(pages.back().catch_all, c.catch_all) << c.name;
    for (std::size_t i = 0; i + 1 < pages.size(); ++i) EXPECT_FALSE(pages[i].catch_all) << c.name;
  }
}

TEST_F(ModelPlanningTest, TooLittleCoverageOrUnmatchableEntriesGiveTheStructuralPlan) {
  // The reference uses the same budget as the calls below, so equal ids mean that the proposal was
  // discarded as a whole.
  const Texts structural = ids_of(builder_for(*lab_)->_plan_module_pages(5));
  struct Case {
    std::string name;
    Json proposed;
    bool structural;
  };
  // Six of 13 files are less than half and give the directory plan; seven are more than half and
  // keep the proposal. Paths are matched as written, so a leading blank, "./" and wildcards match
  // nothing. The text "app" is read as the prefixes a, p and p, of which "a" matches a/b/y.py
  // alone, far too little.
  const std::vector<Case> cases = {
      {"six of thirteen", Json::array({{{"paths", {"app", "a/b"}}}}), true},
      {"seven of thirteen", Json::array({{{"paths", {"app", "a/b"}}}, {{"paths", {"a-b"}}}}), false},
      {"leading blank and dot", Json::array({{{"paths", {" app", "./lib"}}}}), true},
      {"wildcards are plain text", Json::array({{{"paths", {"app/*", "lib/**"}}}}), true},
      {"a text counts its characters", Json::array({{{"paths", "app"}}}), true},
      {"nothing matches", Json::array({{{"paths", {"ghost"}}}}), true},
  };
  for (const Case& c : cases) {
    ChatServer server({reply("{}")});
    engines::LLMClient client(chat_settings(server.base_url()));
    LogCapture log(kLogger);
    const Texts ids = ids_of(planner(client)->_reconcile_llm_plan(c.proposed, 5));
    if (c.structural) {
      EXPECT_EQ(ids, structural) << c.name;
    } else {
      EXPECT_NE(ids, structural) << c.name;
    }
    EXPECT_TRUE(warnings_of(log).empty()) << c.name << ": the coverage fallback is silent";
  }

  ChatServer server({reply("{}")});
  engines::LLMClient client(chat_settings(server.base_url()));
  // A number or a boolean in place of the paths is an error here, unlike the merely unmatched
  // entries above. When the model's reply is planned as a whole, such an exception ends in the
  // single warning and the directory plan, as the "bad paths" case shows.
  EXPECT_THROW(planner(client)->_reconcile_llm_plan(Json::array({{{"paths", 5}}}), 5), std::exception);
  EXPECT_THROW(planner(client)->_reconcile_llm_plan(Json::array({{{"paths", true}}}), 5), std::exception);
}

TEST_F(ModelPlanningTest, IdsComeFromTheFilesAndTitlesFromTheProposal) {
  // Together the proposals claim 8 of 13 files, enough to be kept. The first has two files from
  // lib/util and one from app, so lib/util dominates and names it; the second lies in the same
  // directory and therefore gets a number.
  const Json proposed = Json::array({
      {{"id", "first"},
       {"paths", {"lib/util/u1.py", "lib/util/u2.py", "app/a1.py"}},
       {"importance", nullptr}},
      {{"paths", {"lib/util/u3.py"}}, {"importance", "LOW"}},
      {{"title", "Extra\nwith a break"}, {"id", "ignored"}, {"paths", {"additional"}}},
      {{"title", "   "}, {"paths", {"app/a4.py", "app/a5.py", "main.py"}}},
  });
  ChatServer server({reply("{}")});
  engines::LLMClient client(chat_settings(server.base_url()));
  const std::vector<PagePlan> pages = planner(client)->_reconcile_llm_plan(proposed, 10);
  // Larger first, equal sizes in the order the pool reaches them; ids follow each page's dominant directory,
  // never the model's ids, and a directory named "additional" pushes the catch-all to the next number.
  ASSERT_EQ(ids_of(pages), (Texts{"module-lib-util", "module-app", "module-additional", "module-lib-util-2",
                                  "module-additional-2"}));
  // This proposal has no title, so its id serves as one. The proposal that has neither ends up
  // with the plain title "module", as checked below.
  EXPECT_EQ(pages[0].title, "first");
  EXPECT_EQ(pages[0].importance, "medium");
  EXPECT_EQ(pages[1].title, "");
  EXPECT_EQ(pages[1].description, " (3 files).");
  EXPECT_EQ(pages[3].title, "module");
  EXPECT_EQ(pages[3].importance, "low");
  EXPECT_EQ(pages[2].title, "Extra with a break");
  EXPECT_FALSE(pages[2].catch_all) << "a kept page named after its directory is no catch-all";
  EXPECT_TRUE(pages[4].catch_all);
  EXPECT_EQ(pages[4].source_files, (Texts{"a-b/x.py", "a/b/y.py", "app/a2.py", "app/a3.py", "src/boot.py"}));
}

// --- the structure summary --------------------------------------------------------------------------------

TEST(StructureSummaryTest, DirectoriesBySizeSubsystemEdgesAndEntryFiles) {
  IndexedRepo repo;
  repo.write("pkg/alpha/a.py", "from pkg.beta.b import middle\n\n\ndef top():\n    return middle()\n")
      .write("pkg/beta/b.py", "from pkg.gamma.c import bottom\n\n\ndef middle():\n    return bottom()\n")
      .write("pkg/gamma/c.py", py_function("bottom"))
      .write("main.py", py_function("main"));
  // Thirteen files are one more than a line of the summary lists, which brings out "(+1 more)";
  // the twelve files of the next directory fit exactly and get no such note.
  for (int i = 0; i < 13; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/m%02d.py", i);
    repo.write(name, "X = 1\n");
  }
  // The files are written from the highest number down, so the ascending list expected below comes
  // from sorting and not from the order of writing.
  for (int i = 0; i < 12; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "dozen/d%02d.py", 11 - i);
    repo.write(name, "Y = 1\n");
  }
  repo.index();
  auto smith = builder_for(repo);
  // Directories come by size, equal sizes by path, and the root is shown as "./". The 29 files are
  // 13, 12 and four single ones. beta and gamma are missing from the top-level list because alpha
  // depends on beta and beta on gamma, while subsystems without any edge do count as top-level.
  // The project name is read from the fixture, whose directory name is not fixed here.
  const std::string expected = "project: " + repo.root().filename().string() +
                               "\n"
                               "directories: 6, source files: 29\n"
                               "\n"
                               "many/  [13 files]: m00.py, m01.py, m02.py, m03.py, m04.py, m05.py, m06.py, "
                               "m07.py, m08.py, m09.py, m10.py, "
                               "m11.py (+1 more)\n"
                               "dozen/  [12 files]: d00.py, d01.py, d02.py, d03.py, d04.py, d05.py, d06.py, "
                               "d07.py, d08.py, d09.py, d10.py, "
                               "d11.py\n"
                               "./  [1 files]: main.py\n"
                               "pkg/alpha/  [1 files]: a.py\n"
                               "pkg/beta/  [1 files]: b.py\n"
                               "pkg/gamma/  [1 files]: c.py\n"
                               "\n"
                               "subsystem dependencies (a -> b means a depends on b):\n"
                               "alpha -> beta\n"
                               "beta -> gamma\n"
                               "top-level subsystems (nothing depends on them — likely entry/orchestration "
                               "layers): alpha, dozen, many, "
                               "root\n"
                               "\n"
                               "entry-point files: main.py";
  EXPECT_EQ(smith->_build_structure_summary(), expected);
}

TEST(StructureSummaryTest, RootFilesOnlyWithoutEdgesOrEntryPoint) {
  IndexedRepo repo;
  // With no dependency and no entry point, both sections are left out together with their
  // headings, and the summary ends after the last directory without a line break.
  repo.write("b.py", "B = 1\n").write("a.py", "A = 1\n").index();
  EXPECT_EQ(builder_for(repo)->_build_structure_summary(),
            "project: " + repo.root().filename().string() +
                "\ndirectories: 1, source files: 2\n\n./  [2 files]: "
                "a.py, b.py");
}

}  // namespace
}  // namespace halvet_mordane::workers
