// Page plan reconciliation: pinning fresh plans against stored rows (ids, families, notes, replans),
// the drift warning, plans rebuilt from rows and the plan log.

#include "halvet_mordane/workers/pageroster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::TempDir;
using Files = std::vector<std::string>;
using Existing = std::map<std::string, PageJson>;

// Builds a fresh module-level page. The files are sorted here, so a test may list them in any
// order and still compare against a sorted expected list. The description and topic say "fresh"
// while row() says "stored", which lets a test tell which side a field came from.
PagePlan module(std::string id, Files files, std::string title = "") {
  std::sort(files.begin(), files.end());
  // The default title has to be built before the return statement, because the initializer there
  // moves id away. For "module-api" it gives "module-api title".
  if (title.empty()) title = id + " title";
  return PagePlan{.page_id = std::move(id),
                  .title = title,
                  .level = "module",
                  .importance = "medium",
                  .description = "fresh description",
                  .topic = "fresh topic",
                  .source_files = std::move(files),
                  .parent_section = "Components"};
}

// Builds a page of any level with a fixed title, description and topic. Unlike module(), it keeps
// the files in the order given and sets no parent section.
PagePlan page(std::string id, std::string level, Files files = {}) {
  return PagePlan{.page_id = std::move(id),
                  .title = "T",
                  .level = std::move(level),
                  .importance = "high",
                  .description = "d",
                  .topic = "t",
                  .source_files = std::move(files)};
}

// A decomposed family as the planner makes it: the parent, then its children.
std::vector<PagePlan> family(const std::string& parent_id,
                             const std::vector<std::pair<std::string, Files>>& kids) {
  // The parent starts without files, because the children own them all. Its default title, such as
  // "module-core title", becomes the parent_section of each child below.
  PagePlan parent = module(parent_id, {});
  std::vector<PagePlan> out;
  for (const auto& [id, files] : kids) {
    PagePlan child = module(id, files);
    child.parent_section = parent.title;
    parent.children.push_back(id);
    out.push_back(child);
  }
  // A parent names its children twice, in children and in related_pages, and the family tests
  // check that the two lists stay equal.
  parent.related_pages = parent.children;
  // insert copies the parent, so this has to come after the loop has filled its child list.
  // Putting it at the front gives the order parent, then children.
  out.insert(out.begin(), parent);
  return out;
}

// A stored row as the store hands it back.
PageJson row(const std::string& id, const Files& files, const std::string& level = "module",
             const Files& related = {}) {
  // The title is derived from the id, so "module-a" is stored as "Stored module-a", which differs
  // from module()'s default title. A row has no field for children: a parent is written with empty
  // files and its children's ids in related.
  return PageJson{{"page_id", id},         {"title", "Stored " + id}, {"description", "stored description"},
                  {"importance", "high"},  {"level", level},          {"parent_section", "Components"},
                  {"source_files", files}, {"related_pages", related}};
}

// Keys the rows by page id, so iteration runs in id order and not in the order listed. emplace
// keeps the first row if an id is listed twice.
Existing rows(const std::vector<PageJson>& list) {
  Existing out;
  for (const PageJson& r : list) out.emplace(r["page_id"].get<std::string>(), r);
  return out;
}

// Collects the files of all the plans given, whatever their level, as the set of paths that still
// exist. A stored file outside this set counts as gone, so a test that needs a different set
// passes one by hand.
std::set<std::string> live_of(const std::vector<PagePlan>& plans) {
  std::set<std::string> live;
  for (const PagePlan& plan : plans) live.insert(plan.source_files.begin(), plan.source_files.end());
  return live;
}

// Keeps plan order, so comparing the result checks the sequence of pages as well as which ids are
// present.
Files ids(const std::vector<PagePlan>& plans) {
  Files out;
  for (const PagePlan& plan : plans) out.push_back(plan.page_id);
  return out;
}

// The result refers into plans, so the vector passed in must outlive it. Callers pass the plans of
// a named PinnedPlan, not a temporary.
const PagePlan& find(const std::vector<PagePlan>& plans, const std::string& id) {
  const auto it =
      std::find_if(plans.begin(), plans.end(), [&](const PagePlan& p) { return p.page_id == id; });
  // Throwing makes a missing page fail the test with its id, where dereferencing the end iterator
  // would be undefined behaviour.
  if (it == plans.end()) throw std::runtime_error("no page " + id);
  return *it;
}

// (action, page id) of each amendment, in order.
std::vector<std::pair<std::string, std::string>> actions(const std::vector<PageJson>& amendments) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PageJson& a : amendments) out.emplace_back(a["action"], a["page_id"]);
  return out;
}

// --- a real store: rows written from the pinned plan, read back as every caller reads them ---

class StoredPlanTest : public ::testing::Test {
 protected:
  StoredPlanTest() : db(open()), repo(db, dir.path()) {}

  // Runs from the constructor's initializer list, so it may use dir but not db or repo, which are
  // not constructed yet. The connection has to be open before the schema is created.
  std::shared_ptr<storage::Database> open() {
    auto database = std::make_shared<storage::Database>(dir / "memory/codebase-index/index.db");
    database->connect();
    database->create_schema();
    return database;
  }

  // What a build leaves behind: one row per planned page, files from `stored_source_files`, a parent's
  // children as its related pages.
  void store(const std::vector<PagePlan>& plans) {
    // This loop writes one row per plan and deletes none, so the row of a page missing from plans
    // would stay in the store. No catch_all value is written either.
    for (const PagePlan& plan : plans)
      repo.upsert_wiki_page("main", plan.page_id, plan.title,
                            {.description = plan.description,
                             .importance = plan.importance,
                             .level = plan.level,
                             .parent_section = plan.parent_section,
                             .rel_path = "pages/" + plan.page_id + ".md",
                             .source_files = plan.stored_source_files(),
                             .related_pages = plan.children.empty() ? plan.related_pages : plan.children});
  }
  Existing existing() {
    Existing out;
    // Taking the key and moving the row in one call works because std::move is only a cast: get()
    // copies the id out before emplace builds the pair and empties the row. The name "main" has to
    // match the one store() writes under.
    for (PageJson& r : repo.get_wiki_pages("main"))
      out.emplace(r["page_id"].get<std::string>(), std::move(r));
    return out;
  }

  // The declaration order matters, because members are initialized in this order: open() needs
  // dir, and repo needs both db and dir. They are destroyed in reverse, so the directory outlives
  // the database.
  TempDir dir;
  std::shared_ptr<storage::Database> db;
  storage::Repository repo;
};

TEST_F(StoredPlanTest, IdsStayStableAcrossPlansWithRenamedAndAddedFiles) {
  const std::vector<PagePlan> first = {page("overview", "project"),
                                       module("module-api", {"api/a.py", "api/b.py"}),
                                       module("module-core", {"src/x.py", "src/y.py"})};
  // The store is still empty here, so the first plan is pinned against no rows. Its result becomes
  // the plan of record that the second plan is compared with.
  store(pin_plan(first, existing(), live_of(first)).plans);

  // The second plan: api/b.py renamed to api/c.py, a root file whose module name collides with the
  // stored core page (the planner now calls the src page module-core-2), and a new cli directory.
  const std::vector<PagePlan> second = {page("overview", "project"), module("module-core", {"main.py"}),
                                        module("module-core-2", {"src/x.py", "src/y.py", "src/z.py"}),
                                        module("module-api", {"api/a.py", "api/c.py"}),
                                        module("module-cli", {"cli/run.py"})};
  // Matching goes by shared files and not by id. The fresh module-core-2 shares src/x.py and
  // src/y.py with the stored module-core and takes over that id, while the fresh module-core holds
  // just main.py, matches no row and has to give the name up.
  const PinnedPlan pinned = pin_plan(second, existing(), live_of(second));

  // The order is that of the fresh plan, with each page under its pinned id. The two core pages
  // therefore look swapped: main.py comes first, now as module-core-2.
  EXPECT_EQ(ids(pinned.plans),
            (Files{"overview", "module-core-2", "module-core", "module-api", "module-cli"}));
  EXPECT_EQ(find(pinned.plans, "module-core").source_files, (Files{"src/x.py", "src/y.py", "src/z.py"}));
  EXPECT_EQ(find(pinned.plans, "module-core-2").source_files, (Files{"main.py"}));
  EXPECT_EQ(find(pinned.plans, "module-api").source_files, (Files{"api/a.py", "api/c.py"}));
  // The stored identity wins over the fresh wording; the fresh topic grounds the page.
  EXPECT_EQ(find(pinned.plans, "module-core").title, "module-core title");
  // The topic comes from the fresh plan, unlike the title. store() does not write a topic, so no
  // row could supply one.
  EXPECT_EQ(find(pinned.plans, "module-core").topic, "fresh topic");
  // A remap is the product of a replan, and pin_plan was called here without its replan argument.
  EXPECT_TRUE(pinned.remap.empty());

  // Amendments follow the order of the pinned pages, and an extend lists just the files that
  // joined. The loss of api/b.py gets no record of its own, because module-api still has a live
  // file.
  const std::vector<PageJson> expected = {
      amendment("add", "module-core-2", "new page in the plan", "module", Files{"main.py"}),
      amendment("extend", "module-core", "new source files join the page of record", "module",
                Files{"src/z.py"}),
      amendment("extend", "module-api", "new source files join the page of record", "module",
                Files{"api/c.py"}),
      amendment("add", "module-cli", "new page in the plan", "module", Files{"cli/run.py"}),
  };
  EXPECT_EQ(pinned.amendments, expected);

  // Once the pinned plan is the plan of record, the same fresh plan changes nothing any more.
  store(pinned.plans);
  // The fresh ids still disagree with the stored ones, but each page now finds its own files in a
  // row: main.py under module-core-2 and the src files under module-core. The same swap happens
  // again, with nothing left to amend.
  const PinnedPlan again = pin_plan(second, existing(), live_of(second));
  EXPECT_EQ(ids(again.plans), ids(pinned.plans));
  EXPECT_TRUE(again.amendments.empty()) << PageJson(again.amendments).dump();
}

TEST_F(StoredPlanTest, AFileMovedByTheBudgetCutStaysOnItsStoredPage) {
  // A directory that had its own page falls into the catch-all in a later plan: the stored page keeps it.
  const std::vector<PagePlan> first = {module("module-a", {"a/1.py", "a/2.py"}),
                                       module("module-b", {"b/1.py"}),
                                       module("module-additional", {"c/1.py"})};
  // The first plan is copied so that its last page can be flagged as the catch-all before it is
  // pinned and stored.
  std::vector<PagePlan> seeded = first;
  seeded.back().catch_all = true;
  store(pin_plan(seeded, existing(), live_of(seeded)).plans);

  // In this plan b/1.py has lost its own page and sits in the catch-all, next to c/1.py and the
  // new d/1.py.
  std::vector<PagePlan> second = {module("module-a", {"a/1.py", "a/2.py", "a/3.py"}),
                                  module("module-additional", {"b/1.py", "c/1.py", "d/1.py"})};
  second.back().catch_all = true;
  const PinnedPlan pinned = pin_plan(second, existing(), live_of(second));

  // No fresh page ends up as module-b, yet b/1.py is still live, so the stored page stays and is
  // placed after the pages the fresh plan gave.
  EXPECT_EQ(ids(pinned.plans), (Files{"module-a", "module-additional", "module-b"}));
  EXPECT_EQ(find(pinned.plans, "module-b").source_files, (Files{"b/1.py"}));
  // b/1.py and c/1.py tie for the catch-all fresh page: the smaller stored id (module-additional
  // holds c/1.py, module-b holds b/1.py) wins the new file d/1.py.
  EXPECT_EQ(find(pinned.plans, "module-additional").source_files, (Files{"c/1.py", "d/1.py"}));
  EXPECT_TRUE(find(pinned.plans, "module-additional").catch_all);
  // module-b has no amendment, because keeping a stored page with unchanged files is not a change
  // to the plan.
  EXPECT_EQ(actions(pinned.amendments), (std::vector<std::pair<std::string, std::string>>{
                                            {"extend", "module-a"}, {"extend", "module-additional"}}));
}

// --- the rules on plain rows ---

TEST(PinPlan, StoredModulesWithEveryFileGoneRetireAndPartlyGoneOnesKeepTheRest) {
  // live_of(fresh) holds just k/a.py. That leaves module-old with no live file and module-keep
  // with one of its two.
  const Existing existing =
      rows({row("module-old", {"old/a.py", "old/b.py"}), row("module-keep", {"k/a.py", "k/gone.py"})});
  const std::vector<PagePlan> fresh = {module("module-k", {"k/a.py"})};
  const PinnedPlan pinned = pin_plan(fresh, existing, live_of(fresh));

  // One shared file is enough for a match, so the fresh module-k is pinned under the stored id
  // module-keep.
  EXPECT_EQ(ids(pinned.plans), (Files{"module-keep"}));
  EXPECT_EQ(pinned.plans[0].source_files, (Files{"k/a.py"}));
  // The only amendment is the retirement. Dropping k/gone.py from a page that lives on is not
  // reported.
  ASSERT_EQ(pinned.amendments.size(), 1u);
  // The record lists the files the retired page used to own, taken from its row, since none of
  // them is in the index any more.
  EXPECT_EQ(pinned.amendments[0],
            amendment("retire", "module-old", "all of its source files are gone from the index", "module",
                      Files{"old/a.py", "old/b.py"}));
}

TEST(PinPlan, StoredPagesNoFreshPageMatchesStayAfterTheLastModulePage) {
  const Existing existing = rows({row("module-a", {"a/1.py"}), row("module-z", {"z/1.py"})});
  const std::vector<PagePlan> fresh = {page("overview", "project"), module("module-a", {"a/1.py"}),
                                       page("flows", "flow")};
  // z/1.py is passed as live although no fresh page lists it. That is what keeps module-z: with
  // live_of(fresh) its one file would count as gone and the page would retire.
  const PinnedPlan pinned = pin_plan(fresh, existing, {"a/1.py", "z/1.py"});
  // The kept page goes after the last module page and not at the end of the list, so the flow page
  // still comes last.
  EXPECT_EQ(ids(pinned.plans), (Files{"overview", "module-a", "module-z", "flows"}));
  // An unmatched page has no fresh topic, so one is made from the row: the title "Stored
  // module-z", a space, then "stored description".
  EXPECT_EQ(find(pinned.plans, "module-z").topic, "Stored module-z stored description");
  EXPECT_TRUE(pinned.amendments.empty());
}

TEST(PinPlan, NotesAreNeverTouchedAndTheirIdsNeverReused) {
  // The second row has a module-style id but the level "note", so the test shows that the level
  // decides and not the id prefix.
  const Existing existing = rows({row("note-cache", {"gone.py"}, "note"), row("module-x", {"x.py"}, "note")});
  const std::vector<PagePlan> fresh = {module("module-x", {"x.py"})};
  const PinnedPlan pinned = pin_plan(fresh, existing, live_of(fresh));

  // The note holds x.py too, but a note is no match for a module page. Its id counts as taken, so
  // the fresh page gets the suffix -2 and is reported as an add.
  EXPECT_EQ(ids(pinned.plans), (Files{"module-x-2"}));
  // The only file of note-cache is gone, which would retire a module page. For a note it leads to
  // no amendment.
  for (const PageJson& a : pinned.amendments) EXPECT_NE(a["page_id"], "note-cache");
  EXPECT_EQ(actions(pinned.amendments),
            (std::vector<std::pair<std::string, std::string>>{{"add", "module-x-2"}}));
}

TEST(PinPlan, NonModulePagesAndSteeringPagesPassThroughWithTheirOwnIds) {
  // A module row that shares an id with a fresh non-module page belongs to that page.
  const Existing existing = rows({row("architecture", {"a.py"}), row("custom-auth", {"auth/x.py"}),
                                  row("module-auth", {"auth/x.py", "auth/y.py"})});
  // module-other shares auth/y.py with the stored module-auth and is pinned to that id. The other
  // three pages come through under the ids they have here.
  const std::vector<PagePlan> fresh = {
      page("architecture", "project", {"a.py"}), module("custom-auth", {"auth/x.py"}),
      module("module-other", {"auth/y.py"}), page("configuration", "config", {"auth/x.py"})};
  // The steering page's files are not planner paths, so they are not live for the module pages.
  const PinnedPlan pinned = pin_plan(fresh, existing, {"a.py", "auth/y.py"});

  EXPECT_EQ(ids(pinned.plans), (Files{"architecture", "custom-auth", "module-auth", "configuration"}));
  // The steering page keeps auth/x.py although that path is not in the live set, while
  // module-auth, which stored the same path, loses it.
  EXPECT_EQ(find(pinned.plans, "custom-auth").source_files, (Files{"auth/x.py"}));
  EXPECT_EQ(find(pinned.plans, "module-auth").source_files, (Files{"auth/y.py"}));
  // The stored row has the level "module", but the fresh page decides, so the page stays at
  // "project".
  EXPECT_EQ(find(pinned.plans, "architecture").level, "project");
  EXPECT_TRUE(pinned.amendments.empty());
}

TEST(PinPlan, AFreshPageMatchesTheStoredPageSharingTheMostFilesTiesToTheSmallerId) {
  struct Case {
    const char* name;
    Files fresh_files;
    std::string expected;
  };
  // module-b is listed before module-a on purpose: a tie settled by listing order would pick
  // module-b, while the rule picks the smaller id.
  const Existing existing =
      rows({row("module-b", {"s/1.py", "s/2.py"}), row("module-a", {"s/3.py", "s/4.py"}),
            row("module-c", {"s/5.py", "s/6.py", "s/7.py"})});
  // In the first case the fresh page shares one file with module-b and two with module-c, so
  // module-c wins 2 to 1. In the second it shares one each with module-b and module-a, and
  // module-a wins as the smaller id.
  const std::vector<Case> cases = {
      {"most shared files", {"s/1.py", "s/5.py", "s/6.py", "new.py"}, "module-c"},
      {"tie goes to the smaller id", {"s/1.py", "s/3.py", "new.py"}, "module-a"},
      {"one shared file is a match", {"s/2.py", "new.py"}, "module-b"},
  };
  // Every stored file counts as live, so none of the three stored pages can retire. That is why
  // each case expects three pages.
  std::set<std::string> live;
  for (const auto& [id, r] : existing)
    for (const auto& f : r["source_files"]) live.insert(f.get<std::string>());
  live.insert("new.py");
  for (const Case& c : cases) {
    const PinnedPlan pinned = pin_plan({module("module-fresh", c.fresh_files)}, existing, live);
    const PagePlan& target = find(pinned.plans, c.expected);
    // new.py is in no row, so the page it lands on shows which stored page the fresh one was
    // matched to.
    EXPECT_TRUE(std::count(target.source_files.begin(), target.source_files.end(), "new.py")) << c.name;
    EXPECT_EQ(ids(pinned.plans).size(), 3u) << c.name;
    // The matched page takes the place of the fresh page, ahead of the stored pages that were
    // merely kept.
    EXPECT_EQ(pinned.plans[0].page_id, c.expected) << c.name;
  }
}

// --- families ---

TEST(PinPlan, StoredFamiliesStayOrAreReplacedByTheirSplit) {
  // The parent row owns no files and lists two children, and each child is a row of its own with
  // two files.
  const Existing stored =
      rows({row("module-core", {}, "module", {"module-core-files-1-2", "module-core-files-3-4"}),
            row("module-core-files-1-2", {"c/1.py", "c/2.py"}),
            row("module-core-files-3-4", {"c/3.py", "c/4.py"})});
  struct Case {
    const char* name;
    std::vector<PagePlan> fresh;
    Files expected_ids;
    std::vector<std::pair<std::string, std::string>> expected_actions;
  };
  // A family is compared by how it divides the files, not by its child ids. A child with the same
  // files keeps its id, as c/1.py and c/2.py do in the third case. A child that grows from c/3.py
  // and c/4.py to include c/5.py is replaced by an add and a retire, not extended.
  const std::vector<Case> cases = {
      {"same split under other ids: the stored family stays",
       family("module-core",
              {{"module-core-part-a", {"c/1.py", "c/2.py"}}, {"module-core-part-b", {"c/3.py", "c/4.py"}}}),
       {"module-core", "module-core-files-1-2", "module-core-files-3-4"},
       {}},
      {"a new file shifts the chunks: the stored children retire",
       family("module-core", {{"module-core-files-1-3", {"c/1.py", "c/2.py", "c/3.py"}},
                              {"module-core-files-4-5", {"c/4.py", "c/5.py"}}}),
       {"module-core", "module-core-files-1-3", "module-core-files-4-5"},
       {{"note", "module-core"},
        {"add", "module-core-files-1-3"},
        {"add", "module-core-files-4-5"},
        {"retire", "module-core-files-1-2"},
        {"retire", "module-core-files-3-4"}}},
      {"a child whose files survive keeps its id",
       family("module-core", {{"module-core-files-1-2", {"c/1.py", "c/2.py"}},
                              {"module-core-files-3-5", {"c/3.py", "c/4.py", "c/5.py"}}}),
       {"module-core", "module-core-files-1-2", "module-core-files-3-5"},
       {{"note", "module-core"}, {"add", "module-core-files-3-5"}, {"retire", "module-core-files-3-4"}}},
      {"a fresh child id equal to a retiring stored one is made unique",
       family("module-core", {{"module-core-files-1-2", {"c/1.py", "c/5.py"}},
                              {"module-core-files-3-4", {"c/2.py", "c/3.py", "c/4.py"}}}),
       {"module-core", "module-core-files-1-2-2", "module-core-files-3-4-2"},
       {{"note", "module-core"},
        {"add", "module-core-files-1-2-2"},
        {"add", "module-core-files-3-4-2"},
        {"retire", "module-core-files-1-2"},
        {"retire", "module-core-files-3-4"}}},
      {"an undivided fresh page keeps the stored family; its new file joins the closest child",
       {module("module-core", {"c/1.py", "c/2.py", "c/3.py", "c/4.py", "c/5.py"})},
       {"module-core", "module-core-files-1-2", "module-core-files-3-4"},
       {{"extend", "module-core-files-1-2"}}},
  };
  for (const Case& c : cases) {
    // The live set comes from the case's own plan, so c/1.py to c/4.py are live in all of them. A
    // child that retires here does so because the split changed, not because its files are gone.
    const PinnedPlan pinned = pin_plan(c.fresh, stored, live_of(c.fresh));
    EXPECT_EQ(ids(pinned.plans), c.expected_ids) << c.name;
    EXPECT_EQ(actions(pinned.amendments), c.expected_actions) << c.name;
    // The family shape holds: the parent owns no files and lists its children, which name it.
    const PagePlan& parent = pinned.plans[0];
    EXPECT_TRUE(parent.stored_source_files().empty()) << c.name;
    // The first expected id is the parent, so the rest has to equal its child list in the same
    // order.
    EXPECT_EQ(parent.children, Files(c.expected_ids.begin() + 1, c.expected_ids.end())) << c.name;
    EXPECT_EQ(parent.related_pages, parent.children) << c.name;
    for (std::size_t i = 1; i < pinned.plans.size(); ++i)
      EXPECT_EQ(pinned.plans[i].parent_section, parent.title) << c.name;
  }
}

TEST(PinPlan, AStoredFamilyWithADeadChildKeepsTheRest) {
  // gone.py is the only file of module-core-b and is not in the fresh plan, so that child has no
  // live file left. The undivided fresh page below holds the one file that survives.
  const Existing stored = rows({row("module-core", {}, "module", {"module-core-a", "module-core-b"}),
                                row("module-core-a", {"c/1.py"}), row("module-core-b", {"gone.py"})});
  const std::vector<PagePlan> fresh = {module("module-core", {"c/1.py"})};
  const PinnedPlan pinned = pin_plan(fresh, stored, live_of(fresh));
  EXPECT_EQ(ids(pinned.plans), (Files{"module-core", "module-core-a"}));
  // The dead child has to leave the parent's list as well, or the parent would name a page that is
  // not in the plan. The parent itself gets no amendment for this.
  EXPECT_EQ(pinned.plans[0].children, (Files{"module-core-a"}));
  EXPECT_EQ(actions(pinned.amendments),
            (std::vector<std::pair<std::string, std::string>>{{"retire", "module-core-b"}}));
}

TEST(PinPlan, AStoredPageThatOutgrewOnePageBecomesTheParentOfTheFreshSplit) {
  const Existing stored = rows({row("module-core", {"c/1.py", "c/2.py", "c/3.py"})});
  const std::vector<PagePlan> fresh = family(
      "module-core",
      {{"module-core-files-1-2", {"c/1.py", "c/2.py"}}, {"module-core-files-3-4", {"c/3.py", "c/4.py"}}});
  // The stored page has files but no children, and the fresh plan has split it. It keeps its id
  // and becomes the parent, and its three files pass to the children together with the new c/4.py.
  const PinnedPlan pinned = pin_plan(fresh, stored, live_of(fresh));
  EXPECT_EQ(ids(pinned.plans), (Files{"module-core", "module-core-files-1-2", "module-core-files-3-4"}));
  // The title comes from the row and not from the fresh family, so the page keeps its identity
  // through the change of shape.
  EXPECT_EQ(pinned.plans[0].title, "Stored module-core");
  EXPECT_TRUE(pinned.plans[0].stored_source_files().empty());
  EXPECT_EQ(pinned.plans[2].source_files, (Files{"c/3.py", "c/4.py"}));
  EXPECT_EQ(
      actions(pinned.amendments),
      (std::vector<std::pair<std::string, std::string>>{
          {"note", "module-core"}, {"add", "module-core-files-1-2"}, {"add", "module-core-files-3-4"}}));
}

// An agent can save a decomposed parent before any plan report stored its children's rows: the
// fresh family keeps the parent's id (and so its prose) instead of retiring it for a renamed copy.
TEST(PinPlan, AStoredParentWhoseChildrenWereNeverStoredKeepsItsIdForTheFreshFamily) {
  // The row names two children that have no rows. It has no files either, so no file overlap can
  // link it to the fresh family; the shared id is what remains.
  const Existing stored = rows({row("module-core", {}, "module", {"module-core-a", "module-core-b"})});
  const std::vector<PagePlan> fresh =
      family("module-core", {{"module-core-a", {"c/1.py"}}, {"module-core-b", {"c/2.py"}}});
  const PinnedPlan pinned = pin_plan(fresh, stored, live_of(fresh));
  EXPECT_EQ(ids(pinned.plans), (Files{"module-core", "module-core-a", "module-core-b"}));
  EXPECT_EQ(pinned.plans[0].children, (Files{"module-core-a", "module-core-b"}));
  for (const auto& [action, page_id] : actions(pinned.amendments)) {
    SCOPED_TRACE(action + " " + page_id);
    EXPECT_NE(action, "retire");
  }
}

TEST(PinPlan, FilesFreedByAReplacedPageNeverFallOutOfTheStoredFamilyThatKeptItsSplit) {
  // The fresh core family splits like the stored one once c/5 (held by module-d) is set aside; then
  // module-d is replaced by a fresh family, which frees c/5 without taking it.
  const Existing stored =
      rows({row("module-core", {}, "module", {"module-core-a", "module-core-b"}),
            row("module-core-a", {"c/1.py", "c/2.py"}), row("module-core-b", {"c/3.py", "c/4.py"}),
            row("module-d", {"c/5.py", "d/1.py"})});
  std::vector<PagePlan> fresh = family("module-core", {{"module-core-x", {"c/1.py", "c/2.py"}},
                                                       {"module-core-y", {"c/3.py", "c/4.py", "c/5.py"}}});
  // The loop walks a temporary vector, which the range-for keeps alive until it ends. The parent
  // is appended first and then its children, as family() orders them.
  for (PagePlan& p : family("module-d", {{"module-d-1", {"d/1.py"}}, {"module-d-2", {"d/2.py"}}}))
    fresh.push_back(p);
  const PinnedPlan pinned = pin_plan(fresh, stored, live_of(fresh));

  EXPECT_EQ(ids(pinned.plans),
            (Files{"module-core", "module-core-a", "module-core-b", "module-d", "module-d-1", "module-d-2"}));
  // The freed c/5.py joins module-core-a, although the fresh plan grouped it with c/3.py and
  // c/4.py. The test pins down that the file ends on a stored child and is not lost.
  EXPECT_EQ(find(pinned.plans, "module-core-a").source_files, (Files{"c/1.py", "c/2.py", "c/5.py"}));
  EXPECT_EQ(
      actions(pinned.amendments),
      (std::vector<std::pair<std::string, std::string>>{
          {"extend", "module-core-a"}, {"note", "module-d"}, {"add", "module-d-1"}, {"add", "module-d-2"}}));
}

// --- no two pages ever share an id ---

TEST(PinPlan, GeneratedPlansNeverGiveTwoPagesOneIdAndLoseNoFile) {
  // The fixed seed makes a failing round repeatable. The standard fixes the engine's output but
  // not the distribution's algorithm, so another standard library may generate different plans.
  std::mt19937 random(20240515);
  const Files dirs = {"a", "b", "c", "src", "lib/x", "lib-x"};
  // Gives an index from 0 to n - 1. n must be at least 1, because 0 - 1 wraps round to the largest
  // size_t.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  // This map carries over from round to round, so each plan is pinned against the result of the
  // one before. The note and the overview row are there to show that they survive.
  Existing existing = rows({row("note-one", {"a/0.py"}, "note"), row("overview", {}, "project")});
  for (int round = 0; round < 60; ++round) {
    // A fresh plan: per directory some files, one page or a family; ids drawn from a small set so that
    // they collide with stored ids, with each other and with the catch-all form.
    std::vector<PagePlan> fresh = {page("overview", "project")};
    std::set<std::string> live;
    for (const std::string& dir : dirs) {
      Files files;
      // The count n is drawn once, from 1 to 6. The file numbers run from 0 to 8 and may repeat.
      for (std::size_t f = 0, n = 1 + pick(6); f < n; ++f)
        files.push_back(dir + "/" + std::to_string(pick(9)) + ".py");
      // std::unique removes only neighbouring duplicates, so the list has to be sorted first.
      std::sort(files.begin(), files.end());
      files.erase(std::unique(files.begin(), files.end()), files.end());
      live.insert(files.begin(), files.end());
      // There are just four possible ids for six directories, so at least two directories share an
      // id in every round.
      const std::string id = pick(4) == 0 ? "module-additional" : "module-" + std::to_string(pick(3));
      if (files.size() >= 4 && pick(2) == 0) {
        // With at least four files, both halves hold two or more. Five files split into two and
        // three.
        const std::size_t half = files.size() / 2;
        for (PagePlan& p : family(id, {{id + "-files-1", Files(files.begin(), files.begin() + half)},
                                       {id + "-files-2", Files(files.begin() + half, files.end())}}))
          fresh.push_back(p);
      } else {
        fresh.push_back(module(id, files));
      }
    }
    // Every seventh round is a replan: 6, 13 and so on up to 55, eight of the 60. The checks below
    // must hold in both modes.
    const PinnedPlan pinned = pin_plan(fresh, existing, live, round % 7 == 6);

    const Files got = ids(pinned.plans);
    // A set drops duplicates, so equal sizes mean that no id occurs twice.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "round " << round;
    EXPECT_FALSE(std::count(got.begin(), got.end(), "note-one")) << "round " << round;
    std::set<std::string> covered;
    for (const PagePlan& p : pinned.plans) covered.insert(p.source_files.begin(), p.source_files.end());
    // This checks that each live file is on some page. It does not check that the file is on just
    // one.
    for (const std::string& file : live) EXPECT_TRUE(covered.contains(file)) << file << " round " << round;
    for (const PageJson& a : pinned.amendments)
      if (a["action"] == "retire") {
        // A retired id must not also be the id of a planned page, or the same page would be both
        // removed and kept.
        EXPECT_FALSE(std::count(got.begin(), got.end(), a["page_id"])) << a.dump();
      }

    // The pinned plan becomes the plan of record, as a build leaves it.
    for (auto it = existing.begin(); it != existing.end();)
      it = it->second["level"] == "module" ? existing.erase(it) : std::next(it);
    // The module rows have been erased by now, so a page that left the plan leaves no row behind.
    // Rows of other levels stay as they were.
    for (const PagePlan& p : pinned.plans)
      if (p.level == "module")
        existing[p.page_id] = row(p.page_id, p.stored_source_files(), "module",
                                  p.children.empty() ? p.related_pages : p.children);
  }
}

// --- replan ---

TEST(PinPlan, ReplanKeepsTheFreshIdsAndMapsEachModulePageToItsPredecessor) {
  // module-gone is the only module row whose file is missing from the fresh plan. note-x shares
  // c/1.py with a fresh page but is a note, so it must not turn up as a predecessor.
  const Existing existing = rows({row("module-core", {"c/1.py", "c/2.py", "c/3.py", "c/4.py"}),
                                  row("module-util", {"u/1.py"}), row("module-gone", {"g/1.py"}),
                                  row("note-x", {"c/1.py"}, "note"), row("overview", {}, "project")});
  const std::vector<PagePlan> fresh = {
      page("overview", "project"), module("module-core-read", {"c/1.py", "c/2.py"}),
      module("module-core-write", {"c/3.py", "c/4.py", "u/1.py"}),
      module("module-util", {"u/1.py", "u/2.py"}), module("module-new", {"n/1.py"})};
  // The last argument asks for a replan, which turns the rule round: the fresh ids and file lists
  // stand, and the old pages are only looked up as predecessors.
  const PinnedPlan pinned = pin_plan(fresh, existing, live_of(fresh), true);

  EXPECT_EQ(ids(pinned.plans), ids(fresh));
  EXPECT_EQ(pinned.plans[2].source_files, fresh[2].source_files);
  // module-util keeps its own row: a page is never mapped onto itself.
  EXPECT_EQ(pinned.remap, (std::vector<std::pair<std::string, std::string>>{
                              {"module-core-read", "module-core"}, {"module-core-write", "module-core"}}));
  // module-core-write shares two files with module-core and one with module-util, so it maps to
  // module-core, which may serve two fresh pages. module-core itself is not retired. module-new
  // shares no file with any row and is an add, and the retirement comes last.
  EXPECT_EQ(actions(pinned.amendments),
            (std::vector<std::pair<std::string, std::string>>{{"remap", "module-core-read"},
                                                              {"remap", "module-core-write"},
                                                              {"add", "module-new"},
                                                              {"retire", "module-gone"}}));
  const PageJson& remap = pinned.amendments[0];
  EXPECT_EQ(remap["from_page"], "module-core");
  EXPECT_EQ(remap["level"], "module");
  // The keys are compared in order, and they are not alphabetical, so this also checks that
  // PageJson keeps insertion order and that from_page is appended after the common fields.
  Files keys;
  for (const auto& [key, value] : remap.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Files{"action", "page_id", "reason", "level", "source_files", "from_page"}));
}

TEST(PinPlan, ReplanTiesGoToTheSmallerOldIdAndAFreshParentMatchesByItsChildren) {
  const Existing existing = rows({row("module-b", {"x/1.py"}), row("module-a", {"x/2.py"})});
  // The fresh parent has no files of its own, so it is matched through those of its children.
  // x/1.py points to module-b and x/2.py to module-a, a tie of one each, and the smaller id
  // module-a wins.
  std::vector<PagePlan> fresh =
      family("module-x", {{"module-x-files-1-1", {"x/1.py"}}, {"module-x-files-2-2", {"x/2.py"}}});
  const PinnedPlan pinned = pin_plan(fresh, existing, live_of(fresh), true);
  EXPECT_EQ(
      pinned.remap,
      (std::vector<std::pair<std::string, std::string>>{
          {"module-x", "module-a"}, {"module-x-files-1-1", "module-b"}, {"module-x-files-2-2", "module-a"}}));
}

// --- drift ---

TEST(DriftSignal, CountsStructuralAmendmentsOfPinnedLevelsAgainstAThirdOfThePlan) {
  // Repeats one record n times, since the signal depends on how many amendments there are and not
  // on which pages they name.
  auto many = [](std::size_t n, const PageJson& record) { return std::vector<PageJson>(n, record); };
  const PageJson add = amendment("add", "p", "r", "module");
  struct Case {
    const char* name;
    std::vector<PageJson> amendments;
    std::int64_t plan_size;
    bool warns;
  };
  // The cases fit a threshold of three or a third of the plan, whichever is larger, with the
  // division rounded down. A plan of 5 gives 1, so the floor of 3 applies; 30 and 32 both give 10,
  // so ten adds warn and nine do not.
  const std::vector<Case> cases = {
      {"three is the floor", many(3, add), 5, true},
      {"below the floor", many(2, add), 5, false},
      {"a third of a large plan", many(10, add), 30, true},
      {"just under a third", many(9, add), 30, false},
      {"integer division", many(10, add), 32, true},
      {"extend and note do not count",
       {amendment("extend", "p", "r", "module"), amendment("note", "p", "r"), add, add},
       3,
       false},
      {"a missing or empty level counts as module",
       {amendment("retire", "p", "r"), amendment("remap", "p", "r", ""), add},
       3,
       true},
      {"other levels do not count", many(5, amendment("add", "p", "r", "guide")), 3, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(drift_signal(c.amendments, c.plan_size).has_value(), c.warns) << c.name;

  // Four amendments meet the threshold of 12 / 3 = 4 exactly. Comparing the optional with the text
  // also fails if there is no warning at all.
  EXPECT_EQ(drift_signal(many(4, add), 12),
            "4 structural amendments against a 12-page plan — the pinned structure is churning; consider a "
            "full replan (wiki(action=\"generate\", replan=true) or /mordane-wiki --replan).");
}

// --- plans from rows ---

TEST(PlanFromRow, KeepsTheStoredIdentityAndMarksTheCatchAllByItsId) {
  // The id has to match as a whole: "module-additional", alone or followed by a dash and digits. A
  // dash without digits, other letters or a prefix in front rule it out.
  const std::vector<std::pair<std::string, bool>> catch_all_ids = {
      {"module-additional", true},    {"module-additional-2", true}, {"module-additional-13", true},
      {"module-additional-x", false}, {"module-additionals", false}, {"x-module-additional", false},
      {"module-additional-", false}};
  for (const auto& [id, expected] : catch_all_ids) {
    // search may match anywhere in a string, so the refusal of "x-module-additional" shows that
    // the pattern itself is anchored.
    EXPECT_EQ(_CATCH_ALL_RE().search(id).has_value(), expected) << id;
    EXPECT_EQ(_plan_from_row(row(id, {"a.py"})).catch_all, expected) << id;
  }

  // The C++ literal stands for a\1.py, with one backslash. The plan turns it into a forward slash,
  // so the path can equal one written in the other form.
  const PagePlan plain = _plan_from_row(row("module-a", {"a\\1.py", "a/2.py"}));
  EXPECT_EQ(plain.title, "Stored module-a");
  EXPECT_EQ(plain.importance, "high");
  EXPECT_EQ(plain.source_files, (Files{"a/1.py", "a/2.py"}));
  EXPECT_EQ(plain.parent_section, "Components");
  EXPECT_TRUE(plain.children.empty());

  // A row without files but with related pages is read as a parent, and the related ids become its
  // children.
  const PagePlan parent = _plan_from_row(row("module-p", {}, "module", {"module-p-a", "module-p-b"}));
  EXPECT_EQ(parent.children, (Files{"module-p-a", "module-p-b"}));
  EXPECT_EQ(parent.related_pages, parent.children);

  // This row lacks most fields. The title falls back to the page id, the level to "module" and the
  // importance to "medium", while a null parent section becomes an empty optional, not an empty
  // string.
  const PagePlan bare = _plan_from_row(PageJson{{"page_id", "module-q"}, {"parent_section", nullptr}});
  EXPECT_EQ(bare.title, "module-q");
  EXPECT_EQ(bare.level, "module");
  EXPECT_EQ(bare.importance, "medium");
  EXPECT_FALSE(bare.parent_section.has_value());
}

// --- the plan log ---

class PlanLogTest : public ::testing::Test {
 protected:
  fs::path log_path() const { return dir / "wiki" / "plan-log.jsonl"; }
  // Splits the log at line feeds. A final line feed adds no empty entry, and an empty file gives
  // no lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = test_support::read_file(log_path());
    std::size_t start = 0;
    // end is assigned in the loop condition, before the body and the step read it, so it needs no
    // initial value.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    // Text left after the last line feed counts as a line too, which the test with an unterminated
    // last line relies on.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  }
  // Each line carries its own index from 0, so the first line left after a trim shows how many
  // were dropped.
  void prefill(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "{\"n\": " + std::to_string(i) + "}\n";
    test_support::write_file(log_path(), text);
  }

  TempDir dir;
  // The id contains a non-ASCII letter, so comparing a logged line with this record also checks
  // that such text survives writing and parsing.
  const std::vector<PageJson> amendments = {
      amendment("add", "module-ü", "new page in the plan", "module", Files{"a.py"})};
};

TEST_F(PlanLogTest, AppendsOneLineWithTimeReplanAndAmendmentsCreatingTheDirectory) {
  // The first call passes replan as true and the second leaves it out, so the two lines show both
  // the set value and the default.
  append_plan_log(dir / "wiki", amendments, true);
  append_plan_log(dir / "wiki", amendments);
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  const PageJson first = utils::pyjson::loads(got[0]);
  Files keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Files{"at", "replan", "amendments"}));
  const std::string at = first["at"];
  // fullmatch requires the whole value to fit, so the time has whole seconds and no fraction or
  // zone suffix.
  EXPECT_TRUE(utils::regex::Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)").fullmatch(at)) << at;
  EXPECT_EQ(first["replan"], true);
  EXPECT_EQ(first["amendments"], PageJson(amendments));
  EXPECT_EQ(utils::pyjson::loads(got[1])["replan"], false);
  // Checks the raw text, not the parsed value: the time comes first, and a space follows the
  // colon.
  EXPECT_TRUE(got[0].starts_with("{\"at\": \"")) << got[0];
}

TEST_F(PlanLogTest, NoAmendmentsWriteNothing) {
  append_plan_log(dir / "wiki", {});
  // An empty list has to return before the directory is created, not just before a line is
  // written.
  EXPECT_FALSE(fs::exists(dir / "wiki"));
}

TEST_F(PlanLogTest, TrimsToTheNewestThousandLinesOnlyOncePastTwoThousand) {
  struct Case {
    std::size_t before;
    std::size_t after;
  };
  // The limit applies after the append. 1999 lines become 2000 and all stay; 2000 become 2001,
  // which is past the limit, and 1000 remain.
  for (const Case& c : {Case{1999, 2000}, Case{2000, 1000}, Case{2500, 1000}}) {
    prefill(c.before);
    append_plan_log(dir / "wiki", amendments);
    const auto got = lines();
    ASSERT_EQ(got.size(), c.after) << c.before;
    EXPECT_EQ(utils::pyjson::loads(got.back())["amendments"], PageJson(amendments)) << c.before;
    if (c.after == 1000) {
      // The new line takes one of the 1000 places, so 999 old ones stay. Of 2000 old lines, 0 to
      // 1999, those are 1001 to 1999, so the first index is 2000 - 999 = 1001.
      EXPECT_EQ(got.front(), "{\"n\": " + std::to_string(c.before - 999) + "}") << c.before;
    }
  }
}

TEST_F(PlanLogTest, ALastLineWithoutLineFeedCountsAsALine) {
  // Removing the last line feed leaves 2000 finished lines and an open one. The appended record
  // joins the open line, so the total stays at 2001, just past the limit.
  prefill(2001);
  std::string text = test_support::read_file(log_path());
  text.pop_back();
  test_support::write_file(log_path(), text);
  append_plan_log(dir / "wiki", amendments);
  const auto got = lines();
  // The unterminated line and the new one run together, as an append to such a file does.
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), "{\"n\": 1001}");
  EXPECT_TRUE(got.back().starts_with("{\"n\": 2000}{\"at\": ")) << got.back();
}

TEST_F(PlanLogTest, FailuresAreLoggedAndNeverRaised) {
  // The capture has to exist before the calls below, so that it sees both of their warnings.
  LogCapture log("halvet_mordane.workers.pageroster");
  // A page-set path that is a file, and a log name that is a link out of the page set.
  test_support::write_file(dir / "blocked", "x");
  // "blocked" is a regular file, so no directory can be created beneath it. The log step has to
  // report this and let the caller go on.
  EXPECT_NO_THROW(append_plan_log(dir / "blocked" / "wiki", amendments));
  test_support::write_file(dir / "outside.txt", "secret\n");
  fs::create_directories(dir / "wiki");
  // The log name now leads to a file outside the page set. The append has to refuse it, and the
  // unchanged content checked below shows that nothing was written through the link.
  fs::create_symlink(dir / "outside.txt", log_path());
  EXPECT_NO_THROW(append_plan_log(dir / "wiki", amendments));

  EXPECT_EQ(test_support::read_file(dir / "outside.txt"), "secret\n");
  // One warning for each of the two failed calls; neither is lost or reported twice.
  EXPECT_EQ(log.count("could not append wiki plan log"), 2);
  for (const auto& entry : log.entries()) EXPECT_EQ(entry.level, journalkit::Level::warning);
}

TEST_F(PlanLogTest, AnUnwritableDirectoryIsLoggedNotRaised) {
  // Root can write whatever the mode bits say, so the failure this test needs would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directories(dir / "wiki");
  // Read and execute without write lets the directory be listed and entered, but no file can be
  // created in it.
  fs::permissions(dir / "wiki", fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture log("halvet_mordane.workers.pageroster");
  EXPECT_NO_THROW(append_plan_log(dir / "wiki", amendments));
  // Write access is given back once the call is done. EXPECT_NO_THROW does not end the test on
  // failure, so this line is reached even if the append throws.
  fs::permissions(dir / "wiki", fs::perms::owner_all);
  EXPECT_EQ(log.count("could not append wiki plan log"), 1);
  EXPECT_FALSE(fs::exists(log_path()));
}

}  // namespace
}  // namespace halvet_mordane::workers
