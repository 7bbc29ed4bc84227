// The page store's upkeep and the agent operations of the page-set builder over real indexes of small
// fixture repositories: skeleton rows of the plan of record, retirement pruning and the guard that
// keeps pages an unfinished index cannot vouch for, the application of a replan to the store, the
// agent's plan report (under the write lock, refused while another real process holds it) and the
// context of one page, with committed links never followed.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/workers/pageroster.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/checks.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"
#include "workers/page_lock_holder.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using test_support::PageLockHolder;
using Json = nlohmann::ordered_json;
using test_support::IndexedRepo;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using Texts = std::vector<std::string>;
using IdSet = std::set<std::string>;
using Rows = std::map<std::string, Json>;

// The name handed to LogCapture and LogHook. It has to equal the name the page builder logs under;
// with another name the captures would stay empty and the tests that expect warnings would fail.
constexpr std::string_view kLogger = "halvet_mordane.workers.pagesmith";
// Stops right before the holder's process id, because the id and the time the lock has been held
// differ on each run. The busy-lock test appends the id and " for ", then checks the tail of the
// message separately.
constexpr std::string_view kBusyPrefix =
    "another process is writing this wiki (build or agent save in progress, held by pid ";
// Pruning and replanning have separate texts for the same condition, and the tests compare them
// whole, so a changed wording in the builder has to be repeated here.
constexpr std::string_view kEmptyIndexPrune =
    "wiki prune skipped: the index is empty, so the plan is not authoritative (index the repo first)";
constexpr std::string_view kEmptyIndexReplan =
    "wiki replan pruned nothing: the index is empty, so the plan is not authoritative (index the repo first)";

// Each key goes through the section's own setter, so a test names just the settings it changes. An
// empty object leaves the section as it was default-constructed.
config::WikiConfig wiki(const Json& values = Json::object()) {
  config::WikiConfig section;
  for (const auto& [key, value] : values.items()) section.set(key, value);
  return section;
}

// Each call gives a new builder over the same repository, so nothing one builder has loaded
// (steering, stored rows, agent mode) carries over into the next call. The branch "main" must
// agree with the branch used by store_row, rows_of and pages_dir.
std::unique_ptr<Pagesmith> builder_for(IndexedRepo& repo, const Json& wiki_values = Json::object()) {
  return std::make_unique<Pagesmith>(repo.repo(), repo.root(), "main", nullptr, nullptr, wiki(wiki_values),
                                     config::GenerationConfig());
}

// The number counts files that are absent from the index and present on disk, not the files of the
// page. A page with late/one.py on disk and two files found nowhere gives 1, not 3.
std::string guard_warning(const std::string& page_id, int on_disk) {
  return "wiki prune skipped for '" + page_id + "': " + std::to_string(on_disk) +
         " of its source files are missing from the index but still on disk — the index is incomplete, not "
         "the page retired";
}

// Expected for pages that are not module pages and have no source files of their own. With no file
// to look up in the index or on disk, the count used by guard_warning has no meaning for them.
std::string catalogue_warning(const std::string& page_id) {
  return "wiki prune skipped for '" + page_id +
         "': a catalogue page without source files of its own is planned by probes of the index, which an "
         "incomplete index fails — the page is kept, not retired";
}

// Keeps the order of logging, so a comparison with a list also fixes the order in which pages were
// judged. Entries of other levels, errors included, are dropped.
Texts warnings_of(const LogCapture& log) {
  Texts out;
  for (const auto& entry : log.entries()) {
    if (entry.level == journalkit::Level::warning) out.push_back(entry.message);
  }
  return out;
}

// --- stored rows and page files ---------------------------------------------------------------------------

struct RowSpec {
  std::string page_id;
  std::string level = "module";
  Texts files{};
  Texts related{};
  std::string importance = "medium";
  // An empty title makes store_row use the page id. Tests that depend on the store's ordering set
  // it, since rows of equal importance are ordered by title.
  std::string title{};
};

// Writes the row and no page file; store_with_file adds the file. The content hash and the model
// are filled in, which sets these rows apart from skeleton rows, where both are null. Source
// hashes are left unset.
void store_row(IndexedRepo& repo, const RowSpec& spec) {
  storage::WikiPageFields fields;
  fields.level = spec.level;
  fields.importance = spec.importance;
  fields.source_files = spec.files;
  fields.related_pages = spec.related;
  fields.rel_path = "pages/" + spec.page_id + ".md";
  fields.content_hash = "c-" + spec.page_id;
  fields.model = "agent-session";
  repo.repo().upsert_wiki_page("main", spec.page_id, spec.title.empty() ? spec.page_id : spec.title, fields);
}

// Reads the store anew on each call, so a result kept in a variable is a snapshot that later
// writes do not change. The map sorts by page id and thereby loses the order in which the store
// returned the rows.
Rows rows_of(IndexedRepo& repo) {
  Rows rows;
  for (Json& row : repo.repo().get_wiki_pages("main")) rows[row.at("page_id").get<std::string>()] = row;
  return rows;
}

// The set form is for stored rows, where order does not matter. The overload for plans returns a
// vector, because the order of a plan is part of what is tested.
IdSet ids_of(const Rows& rows) {
  IdSet ids;
  for (const auto& [id, row] : rows) ids.insert(id);
  return ids;
}

Texts ids_of(const std::vector<PagePlan>& plans) {
  Texts ids;
  for (const PagePlan& plan : plans) ids.push_back(plan.page_id);
  return ids;
}

// The layout the builder is expected to use below the repository root. It spells out the branch
// directory "main", so it fits builders made by builder_for and no other branch.
fs::path pages_dir(IndexedRepo& repo) {
  return repo.root() / "memory" / "lorebook" / "main" / "pages";
}

fs::path page_file(IndexedRepo& repo, const std::string& page_id) {
  return pages_dir(repo) / (page_id + ".md");
}

// The JSON type keeps insertion order, so comparing this array with a literal list checks which
// keys exist and also the order in which they are written.
Json keys_of(const Json& mapping) {
  Json keys = Json::array();
  for (const auto& item : mapping.items()) keys.push_back(item.key());
  return keys;
}

// Throws when the id is not found, so the returned reference is valid as long as the vector is. A
// caller that passes a temporary vector must copy the plan within the same statement.
const PagePlan& plan_named(const std::vector<PagePlan>& plans, const std::string& id) {
  const auto found =
      std::find_if(plans.begin(), plans.end(), [&](const PagePlan& p) { return p.page_id == id; });
  if (found == plans.end()) throw std::runtime_error("no planned page " + id);
  return *found;
}

// The exception ends the test with the name of the page it lacked, instead of letting later checks
// read an unrelated page. The reference points into the report passed in.
const Json& report_page(const Json& report, const std::string& id) {
  for (const Json& page : report.at("pages")) {
    if (page.at("page_id") == id) return page;
  }
  throw std::runtime_error("no reported page " + id);
}

// Derives title and description from the id, so a test can tell which plan a stored text came
// from: "module-app" gives "module-app title" and "about module-app". Children and related pages
// stay unset, and tests add them to the returned copy.
PagePlan module_plan(const std::string& id, Texts files) {
  return PagePlan{.page_id = id,
                  .title = id + " title",
                  .level = "module",
                  .importance = "high",
                  .description = "about " + id,
                  .topic = "t",
                  .source_files = std::move(files),
                  .parent_section = "Components"};
}

// Runs a callback for every record the module logs, on the logging thread, while it lives: lets a test
// act at the moment the code under test reaches a logged step.
class LogHook {
 public:
  // The old level is read in the initialiser list, before the body lowers the level to debug;
  // reading it later would save the lowered level and the destructor would restore nothing. It is
  // read through logger_, so logger_ must stay declared before old_level_.
  explicit LogHook(std::function<void(const std::string&)> callback)
      : logger_(journalkit::get_logger(kLogger)),
        old_level_(logger_.level()),
        handler_(std::make_shared<Hook>(std::move(callback))) {
    logger_.set_level(journalkit::Level::debug);
    logger_.add_handler(handler_);
  }
  // The handler goes first, so the callback no longer runs once the level is restored. Callbacks
  // capture locals of the test by reference, which is why the tests give the hook a scope of its
  // own that ends before those locals do.
  ~LogHook() {
    logger_.remove_handler(handler_);
    logger_.set_level(old_level_);
  }
  // A copy would hold the same handler and the same saved level, and its destruction would detach
  // the hook while the first object still lives.
  LogHook(const LogHook&) = delete;
  LogHook& operator=(const LogHook&) = delete;

 private:
  struct Hook : journalkit::Handler {
    explicit Hook(std::function<void(const std::string&)> callback) : callback_(std::move(callback)) {}

   protected:
    // Runs inside the logging call, so the code under test stands still at that step until the
    // callback returns. That is what lets a test look at the lock file while the upkeep is in
    // progress.
    void emit(const journalkit::Record& record) override { callback_(record.message); }

   private:
    std::function<void(const std::string&)> callback_;
  };

  journalkit::Logger& logger_;
  journalkit::Level old_level_;
  // Kept so that the destructor can pass the very handler that was added; the logger needs the
  // same object to find and remove it.
  std::shared_ptr<Hook> handler_;
};

// --- fixtures -------------------------------------------------------------------------------------------

// Two indexed modules and, written after indexing, files the index has not reached: "late/" source files
// and a Markdown guide.
class StoreUpkeepTest : public ::testing::Test {
 protected:
  // The order of writing and indexing creates the states the tests need. Files under app and lib
  // are indexed; those under late, and docs/guide.md, are on disk but unknown to the index; paths
  // such as old/x.py exist nowhere. The repository is shared by the whole suite, so a test that
  // indexed again would take these states away from the tests after it.
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo();
    repo_->write("app/main.py", "from app.service import run\n\n\ndef main():\n    return run()\n")
        .write("app/service.py", "def run():\n    return 1\n")
        .write("lib/util.py", "def helper():\n    return 2\n")
        .index();
    repo_->write("late/one.py", "def one():\n    return 1\n")
        .write("late/two.py", "def two():\n    return 2\n")
        .write("docs/guide.md", "# Guide\n");
  }
  static void TearDownTestSuite() { delete repo_; }
  // Cleaning before and after each test keeps rows and page files of one test out of the next,
  // since the repository itself lives on.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }

  // Removes the page set and the page rows but leaves the index of source files, which is built
  // once for the suite. Table tests also call it between their cases.
  static void clear() {
    fs::remove_all(repo_->root() / "memory");
    testing_database(repo_->repo()).execute("DELETE FROM wiki_pages");
  }
  // The file body repeats the page id as its heading. After a replan has copied files, that
  // heading shows which page a copy came from.
  static void store_with_file(const RowSpec& spec) {
    store_row(*repo_, spec);
    write_file(page_file(*repo_, spec.page_id), "# " + spec.page_id + "\n");
  }

  static IndexedRepo* repo_;
};

IndexedRepo* StoreUpkeepTest::repo_ = nullptr;

// --- plan-of-record skeleton -------------------------------------------------------------------------------

TEST_F(StoreUpkeepTest, SkeletonRowsForUnstoredModulePagesWithFilesOrChildren) {
  // Of the nine plans below, five give a row. The overview is not of module level, module-empty
  // has neither files nor children, custom-owner has files and module level but an id without the
  // "module-" prefix, and module-kept is stored already. That leaves module-app, its two children,
  // module-lib and module-bare.
  store_with_file({.page_id = "module-kept", .files = {"lib/util.py"}, .title = "Stored title"});
  const Json kept_before = rows_of(*repo_).at("module-kept");

  // This parent has files, children and a related page at once. Its row is expected to drop the
  // files and to list the children as related pages in place of "ignored".
  PagePlan parent = module_plan("module-app", {"app/main.py", "app/service.py"});
  parent.children = {"module-app-main", "module-app-service"};
  parent.related_pages = {"ignored"};
  // A page without files still gets a row when it has children, even though module-x is not part
  // of this plan. The cleared fields show the defaults: an empty description stays empty, an empty
  // importance becomes "medium", and an unset parent section becomes null.
  PagePlan bare = module_plan("module-bare", {});
  bare.description.clear();
  bare.importance.clear();
  bare.parent_section.reset();
  bare.children = {"module-x"};
  PagePlan overview = module_plan("overview", {"app/main.py"});
  overview.level = "project";
  PagePlan related = module_plan("module-lib", {"lib/util.py"});
  related.related_pages = {"overview"};
  const std::vector<PagePlan> plans = {
      overview,
      parent,
      module_plan("module-app-main", {"app/main.py"}),
      module_plan("module-app-service", {"app/service.py"}),
      module_plan("module-empty", {}),
      module_plan("custom-owner", {"app/main.py"}),
      module_plan("module-kept", {"app/main.py", "app/service.py"}),
      related,
      bare,
  };

  auto smith = builder_for(*repo_);
  // Normally loaded by the builder's own preparation; here the test calls the skeleton step
  // directly and has to supply the stored rows itself. This snapshot is how the step knows that
  // module-kept exists.
  BuildStateAccess::of(*smith)._existing = rows_of(*repo_);
  EXPECT_EQ(smith->_persist_plan_skeleton(plans), 5);

  const Rows rows = rows_of(*repo_);
  EXPECT_EQ(ids_of(rows), (IdSet{"module-app", "module-app-main", "module-app-service", "module-bare",
                                 "module-kept", "module-lib"}));
  EXPECT_EQ(rows.at("module-kept"), kept_before) << "a stored row is never overwritten";

  const Json& family = rows.at("module-app");
  EXPECT_EQ(family.at("title"), "module-app title");
  EXPECT_EQ(family.at("description"), "about module-app");
  EXPECT_EQ(family.at("importance"), "high");
  EXPECT_EQ(family.at("level"), "module");
  EXPECT_EQ(family.at("parent_section"), "Components");
  EXPECT_EQ(family.at("rel_path"), "pages/module-app.md");
  EXPECT_EQ(family.at("source_files"), Json::array()) << "a decomposed parent owns no files";
  EXPECT_EQ(family.at("related_pages"), (Json{"module-app-main", "module-app-service"}));
  EXPECT_EQ(family.at("source_hashes"), Json::object());
  EXPECT_EQ(family.at("symbols"), Json::array());
  EXPECT_EQ(family.at("citations"), Json::array());
  // A stale row with null content hash and model, and no source hashes, stands for a page that is
  // planned but has no text yet. The plan report later shows such a page as stale, no longer as
  // new.
  EXPECT_EQ(family.at("status"), "stale");
  EXPECT_TRUE(family.at("content_hash").is_null());
  EXPECT_TRUE(family.at("model").is_null());
  EXPECT_TRUE(family.at("build_cache").is_null());
  EXPECT_EQ(family.at("summary"), "");

  EXPECT_EQ(rows.at("module-app-main").at("source_files"), (Json{"app/main.py"}));
  EXPECT_EQ(rows.at("module-lib").at("related_pages"), (Json{"overview"}));
  EXPECT_EQ(rows.at("module-bare").at("description"), "");
  EXPECT_EQ(rows.at("module-bare").at("importance"), "medium");
  EXPECT_TRUE(rows.at("module-bare").at("parent_section").is_null());
  EXPECT_FALSE(fs::exists(page_file(*repo_, "module-app"))) << "no page file is written";

  // The snapshot is the caller's: it is not refreshed, so a second call writes the same rows again.
  EXPECT_EQ(BuildStateAccess::of(*smith)._existing.size(), 1u);
}

TEST_F(StoreUpkeepTest, SkeletonOfAPlanWithoutModulePagesWritesNothing) {
  // Both pages have source files, so it is their kind and not a lack of files that keeps them out.
  // The empty plan must give zero without an error as well.
  PagePlan overview = module_plan("overview", {"app/main.py"});
  overview.level = "project";
  PagePlan flows = module_plan("flows", {"app/main.py"});
  flows.level = "flow";
  auto smith = builder_for(*repo_);
  EXPECT_EQ(smith->_persist_plan_skeleton({overview, flows}), 0);
  EXPECT_EQ(smith->_persist_plan_skeleton({}), 0);
  EXPECT_TRUE(rows_of(*repo_).empty());
}

TEST_F(StoreUpkeepTest, ASkeletonIsStoredWholeOrNotAtAll) {
  // The trigger makes the third of five inserts fail, when module-a and module-b have been handled
  // already. An empty table afterwards shows that the rows are written in one transaction;
  // separate inserts would leave the first two behind.
  testing_database(repo_->repo())
      .execute(
          "CREATE TRIGGER refuse_third BEFORE INSERT ON wiki_pages WHEN NEW.page_id = 'module-c' "
          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  std::vector<PagePlan> plans;
  for (const char* id : {"module-a", "module-b", "module-c", "module-d", "module-e"})
    plans.push_back(module_plan(id, {"lib/util.py"}));
  auto smith = builder_for(*repo_);
  EXPECT_ANY_THROW(smith->_persist_plan_skeleton(plans));
  // The database is shared by the suite, so a trigger left in place would refuse module-c in other
  // tests too.
  testing_database(repo_->repo()).execute("DROP TRIGGER refuse_third");
  EXPECT_TRUE(rows_of(*repo_).empty());
}

// --- indexed paths and judged sources ---------------------------------------------------------------------

TEST_F(StoreUpkeepTest, IndexedPathsAreEverySourceFileTheIndexHoldsWhateverSteeringExcludes) {
  write_file(repo_->root() / "memory/lorebook/steering.yaml", "exclude_paths: [lib]\n");
  auto smith = builder_for(*repo_);
  std::tie(BuildStateAccess::of(*smith)._steering, BuildStateAccess::of(*smith)._steering_hash) =
      smith->_load_steering();
  // Asserted first to show that the exclusion is in force; otherwise the next check would pass
  // without proving that steering is left out. The files under late appear in neither result, as
  // they have not been indexed.
  ASSERT_EQ(smith->_production_paths(), (Texts{"app/main.py", "app/service.py"}));
  EXPECT_EQ(smith->_indexed_paths(), (IdSet{"app/main.py", "app/service.py", "lib/util.py"}));
}

TEST(JudgedSourcesTest, OwnFilesElseTheFilesOfTheStoredRelatedPages) {
  // The stored rows that related ids are looked up in. One child has a path with a backslash, one
  // has a single file and one has none, so normalisation and empty children are covered.
  const Rows existing = {
      {"child-a", Json{{"source_files", {"a\\one.py", "a/two.py"}}}},
      {"child-b", Json{{"source_files", {"b/three.py"}}}},
      {"child-c", Json{{"source_files", Json::array()}}},
  };
  struct Case {
    std::string name;
    Json row;
    Texts judged;
  };
  // Own files win outright: the first case does not add the files of child-a. Without own files
  // the related pages are followed in their listed order, so child-b comes before child-a, while
  // "gone" is not stored and child-c has no files. In the last case the entries 1 and null name no
  // file, so the row counts as having none and falls back to child-b.
  const std::vector<Case> cases = {
      {"own files, normalised",
       Json{{"source_files", {"x\\y.py", "z.py"}}, {"related_pages", {"child-a"}}},
       {"x/y.py", "z.py"}},
      {"children in related order",
       Json{{"source_files", Json::array()}, {"related_pages", {"child-b", "gone", "child-a", "child-c"}}},
       {"b/three.py", "a/one.py", "a/two.py"}},
      {"no files, no stored related page", Json{{"related_pages", {"gone"}}}, {}},
      {"nothing at all", Json::object(), {}},
      {"non-text entries name nothing",
       Json{{"source_files", {1, nullptr}}, {"related_pages", {"child-b"}}},
       {"b/three.py"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Pagesmith::_judged_sources(c.row, existing), c.judged) << c.name;
}

// --- retirement pruning
// -------------------------------------------------------------------------------------

TEST_F(StoreUpkeepTest, PruningDeletesRetiredPagesUnlessTheIndexIsBehind) {
  struct Case {
    std::string name;
    RowSpec row;
    bool deleted;
    Texts warnings;
  };
  // A page that left the plan is deleted if one of its files is indexed, or if none is found in
  // the index or on disk. It is kept with a warning if none is indexed but some are on disk. Notes
  // are kept silently, and a catalogue page is kept when it has no files of its own; with
  // app/service.py, which is indexed, it is deleted like a module page. Paths that lead outside
  // the repository do not count as being on disk.
  const std::vector<Case> cases = {
      {"indexed files, not planned", {.page_id = "module-gone", .files = {"app/main.py"}}, true, {}},
      {"no level counts as a module page",
       {.page_id = "module-nolevel", .level = "", .files = {"lib/util.py"}},
       true,
       {}},
      {"a note is never pruned", {.page_id = "note-x", .level = "note", .files = {"late/one.py"}}, false, {}},
      {"one of three files unindexed but on disk",
       {.page_id = "module-late", .files = {"late/one.py", "late/missing.py", "late/nothing.py"}},
       false,
       {guard_warning("module-late", 1)}},
      {"one file indexed, the others nowhere",
       {.page_id = "module-mixed", .files = {"app/main.py", "late/missing.py"}},
       true,
       {}},
      {"no file indexed nor on disk",
       {.page_id = "module-vanished", .files = {"old/x.py", "old/y.py"}},
       true,
       {}},
      {"judged by nothing", {.page_id = "module-empty", .related = {"not-stored"}}, true, {}},
      {"Markdown on disk is never indexed",
       {.page_id = "module-docs", .files = {"docs/guide.md"}},
       false,
       {guard_warning("module-docs", 1)}},
      {"a link to a file outside the repository is no source of it",
       {.page_id = "module-outside", .files = {"../outside.py", "/etc/hostname"}},
       true,
       {}},
      {"a catalogue page owning indexed files",
       {.page_id = "configuration", .level = "config", .files = {"app/service.py"}},
       true,
       {}},
      {"a catalogue page without files",
       {.page_id = "errors", .level = "errors"},
       false,
       {catalogue_warning("errors")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    store_with_file(c.row);
    // Its only file exists nowhere, so nothing but its place in the plan ids protects it. The
    // stray file written next has no row and must survive, because pruning goes by stored rows and
    // not by a listing of the directory.
    store_with_file({.page_id = "module-planned", .files = {"old/z.py"}});
    write_file(pages_dir(*repo_) / "stray.md", "no row behind it\n");
    // Created inside the loop, so each case starts with no captured warnings. An expected empty
    // list therefore also proves that a deletion raises no warning.
    LogCapture log(kLogger);
    auto smith = builder_for(*repo_);
    // Of the two stored rows one is planned, so the count can be 0 or 1. It covers deleted rows;
    // the stray file is not part of it.
    EXPECT_EQ(smith->_prune_retired_pages(rows_of(*repo_), {"module-planned"}), c.deleted ? 1 : 0);
    EXPECT_EQ(rows_of(*repo_).contains(c.row.page_id), !c.deleted);
    EXPECT_EQ(fs::exists(page_file(*repo_, c.row.page_id)), !c.deleted);
    EXPECT_TRUE(rows_of(*repo_).contains("module-planned"));
    EXPECT_TRUE(fs::exists(page_file(*repo_, "module-planned")));
    EXPECT_TRUE(fs::exists(pages_dir(*repo_) / "stray.md"));
    EXPECT_EQ(warnings_of(log), c.warnings);
  }
}

TEST_F(StoreUpkeepTest, PruningDeletesChunksWithTheRowAndCleansTheLegacyDiagrams) {
  store_with_file({.page_id = "module-gone", .files = {"app/main.py"}});
  // Chunks are attached to the numeric id of the row, not to the page id. It has to be read before
  // the prune, after which the row is gone.
  const std::int64_t row_id = rows_of(*repo_).at("module-gone").at("id").get<std::int64_t>();
  Json chunk = {{"content", "text"}, {"embedding", {0.5, 0.25}}};
  repo_->repo().replace_wiki_chunks(row_id, "main", {chunk}, "tfidf");
  // The diagrams directory is expected to vanish with its content in a normal prune. With an empty
  // index it stays, as a later test checks, because the skipped prune does not reach this cleanup.
  write_file(repo_->root() / "memory/lorebook/main/diagrams/old.mmd", "graph TD\n");

  auto smith = builder_for(*repo_);
  EXPECT_EQ(smith->_prune_retired_pages(rows_of(*repo_), {}), 1);
  EXPECT_TRUE(testing_database(repo_->repo()).fetchall("SELECT id FROM wiki_chunks", {}).empty());
  EXPECT_FALSE(fs::exists(repo_->root() / "memory/lorebook/main/diagrams"));
}

// A decomposed parent owns no files of its own and is judged by its children's.
TEST_F(StoreUpkeepTest, ARetiredFamilyWhoseFilesAreNotIndexedYetIsKeptWhole) {
  // The parent has no files, so it is judged by late/one.py and late/two.py from its two children.
  // Both are on disk and unindexed, which gives 2 in its warning and 1 in the warning of each
  // child. Without this rule the parent would count as having no sources and be deleted while its
  // children stayed.
  store_with_file({.page_id = "module-late", .related = {"module-late-one", "module-late-two"}});
  store_with_file({.page_id = "module-late-one", .files = {"late/one.py"}, .title = "a"});
  store_with_file({.page_id = "module-late-two", .files = {"late/two.py"}, .title = "b"});
  LogCapture log(kLogger);
  auto smith = builder_for(*repo_);
  EXPECT_EQ(smith->_prune_retired_pages(rows_of(*repo_), {}), 0);
  EXPECT_EQ(ids_of(rows_of(*repo_)), (IdSet{"module-late", "module-late-one", "module-late-two"}));
  // The store's page order: importance, then title ("a", "b", "module-late").
  EXPECT_EQ(warnings_of(log), (Texts{guard_warning("module-late-one", 1), guard_warning("module-late-two", 1),
                                     guard_warning("module-late", 2)}));
}

TEST_F(StoreUpkeepTest, ARowAlreadyGoneLeavesItsFileAndIsNotCounted) {
  store_with_file({.page_id = "module-gone", .files = {"app/main.py"}});
  // Taken before the row is deleted, so the prune works from a list that is out of date. The file
  // is removed only after a row has really been deleted, and with no row left to delete the count
  // stays 0 and the file remains.
  const Rows snapshot = rows_of(*repo_);
  repo_->repo().delete_wiki_page("main", "module-gone");
  auto smith = builder_for(*repo_);
  EXPECT_EQ(smith->_prune_retired_pages(snapshot, {}), 0);
  EXPECT_TRUE(fs::exists(page_file(*repo_, "module-gone")));
}

TEST(PruneEmptyIndexTest, AnIndexWithoutSourceFilesPrunesNothingAndKeepsTheLegacyDiagrams) {
  // A README alone gives no source files, so the index is empty as far as the plan is concerned.
  // The stored page names app/main.py, which is neither indexed nor on disk; with a filled index
  // that would be reason to delete it, so the refusal comes from the empty index alone.
  IndexedRepo repo;
  repo.write("README.md", "# Nothing to parse\n").index();
  store_row(repo, {.page_id = "module-gone", .files = {"app/main.py"}});
  write_file(repo.root() / "memory/lorebook/main/diagrams/old.mmd", "graph TD\n");
  LogCapture log(kLogger);
  auto smith = builder_for(repo);
  EXPECT_EQ(smith->_prune_retired_pages(rows_of(repo), {}), 0);
  EXPECT_TRUE(rows_of(repo).contains("module-gone"));
  EXPECT_TRUE(fs::exists(repo.root() / "memory/lorebook/main/diagrams/old.mmd"));
  EXPECT_EQ(warnings_of(log), Texts{std::string(kEmptyIndexPrune)});
}

// The page set is committed: a link in it must not carry a deletion outside it.
TEST_F(StoreUpkeepTest, DeletingARetiredPageNeverFollowsALinkOutOfThePageSet) {
  // The outside directory holds a file with the same name as the page. When a directory above the
  // page is a link, the ordinary page path leads to that file, and a plain delete by path would
  // remove it.
  TempDir outside;
  write_file(outside / "module-gone.md", "a user's file\n");
  write_file(outside / "secret.txt", "the target of a linked page\n");

  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // The links sit at three depths: the pages directory, the branch directory above it, and the
  // page file itself. Checking just the last part of the path would miss the first two.
  const std::vector<Case> cases = {
      {"the pages directory is a link",
       [&] {
         fs::create_directories(pages_dir(*repo_).parent_path());
         fs::create_directory_symlink(outside.path(), pages_dir(*repo_));
       }},
      {"the branch directory is a link",
       [&] {
         fs::create_directories(repo_->root() / "memory/lorebook");
         fs::create_directories(outside / "branch");
         fs::create_directory_symlink(outside / "branch", repo_->root() / "memory/lorebook/main");
         fs::create_directory_symlink(outside.path(), outside / "branch/pages");
       }},
      {"the page file is a link",
       [&] {
         fs::create_directories(pages_dir(*repo_));
         fs::create_symlink(outside / "secret.txt", page_file(*repo_, "module-gone"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recursive removal deletes links without entering them, so the links of one case disappear
    // while the files in the outside directory stay for the next.
    clear();
    fs::remove_all(outside / "branch");
    c.plant();
    // Only the row is stored here, because writing the page file would go through the planted link
    // and change the outside file. The row must be deleted and counted even where the file is out
    // of reach.
    store_row(*repo_, {.page_id = "module-gone", .files = {"app/main.py"}});
    auto smith = builder_for(*repo_);
    EXPECT_EQ(smith->_prune_retired_pages(rows_of(*repo_), {}), 1);
    EXPECT_FALSE(rows_of(*repo_).contains("module-gone"));
    EXPECT_EQ(read_file(outside / "module-gone.md"), "a user's file\n");
    EXPECT_EQ(read_file(outside / "secret.txt"), "the target of a linked page\n");
  }
  // A link that names the page is itself removed, and only it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(page_file(*repo_, "module-gone"))));
}

// --- replan application
// -------------------------------------------------------------------------------------

TEST_F(StoreUpkeepTest, ASuccessorInheritsTheOldRowWithoutHashesAndTheOldPageGoes) {
  // Fills the fields a row can carry with distinct values, so that a field lost on the way to the
  // successor shows up below.
  storage::WikiPageFields fields;
  fields.description = "old description";
  fields.importance = "high";
  fields.level = "module";
  fields.parent_section = "Components";
  fields.rel_path = "pages/module-old.md";
  fields.source_files = Texts{"app/main.py", "app/service.py"};
  fields.source_hashes = std::vector<std::pair<std::string, std::string>>{{"app/main.py", "h1"}};
  fields.symbols = Texts{"app.main.main"};
  fields.related_pages = Texts{"overview"};
  fields.citations = std::vector<Json>{Json{{"path", "app/main.py"}, {"line_start", 1}, {"line_end", 2}}};
  fields.content_hash = "body-hash";
  fields.model = "gpt-x";
  fields.status = "built";
  fields.summary = "what it does";
  fields.build_cache = R"({"diagrams": [], "note": "Ωmega"})";
  repo_->repo().upsert_wiki_page("main", "module-old", "Old title", fields);
  // The line break after the heading is CRLF. The copy is expected to have a plain newline there,
  // so the file is moved as text and not byte by byte.
  write_file(page_file(*repo_, "module-old"), "# Old\r\nprose\n");

  auto smith = builder_for(*repo_);
  // Pairs are ordered new id, then old id. The plan ids name just the successor, so the old row
  // and file are removed once their content has been carried over.
  smith->_apply_replan_to_store({{"module-app", "module-old"}}, {"module-app"});

  const Rows rows = rows_of(*repo_);
  EXPECT_EQ(ids_of(rows), (IdSet{"module-app"}));
  const Json& successor = rows.at("module-app");
  EXPECT_EQ(successor.at("title"), "Old title");
  EXPECT_EQ(successor.at("description"), "old description");
  EXPECT_EQ(successor.at("importance"), "high");
  EXPECT_EQ(successor.at("parent_section"), "Components");
  EXPECT_EQ(successor.at("rel_path"), "pages/module-app.md");
  EXPECT_EQ(successor.at("source_files"), (Json{"app/main.py", "app/service.py"}));
  // Dropping the hashes and setting the status to "stale" although the old page was "built" makes
  // the successor due for rewriting. The old text, symbols and citations remain available as a
  // starting point.
  EXPECT_EQ(successor.at("source_hashes"), Json::object());
  EXPECT_EQ(successor.at("symbols"), (Json{"app.main.main"}));
  EXPECT_EQ(successor.at("related_pages"), (Json{"overview"}));
  EXPECT_EQ(successor.at("citations"),
            (Json::array({{{"path", "app/main.py"}, {"line_start", 1}, {"line_end", 2}}})));
  EXPECT_EQ(successor.at("content_hash"), "body-hash");
  EXPECT_EQ(successor.at("model"), "gpt-x");
  EXPECT_EQ(successor.at("status"), "stale");
  EXPECT_EQ(successor.at("summary"), "what it does");
  EXPECT_EQ(successor.at("build_cache"), (Json{{"diagrams", Json::array()}, {"note", "Ωmega"}}));
  // Rows from the repository come with the cache already parsed, where an escaped and a literal
  // "Ω" look the same. Reading the column directly is the way to see how the text was written.
  const std::string raw_cache = std::get<std::string>(
      testing_database(repo_->repo())
          .fetchall("SELECT build_cache FROM wiki_pages WHERE page_id = 'module-app'", {})
          .at(0)[0]);
  EXPECT_EQ(raw_cache, R"({"diagrams": [], "note": "Ωmega"})") << "non-ASCII written as it is";

  EXPECT_EQ(read_file(page_file(*repo_, "module-app")), "# Old\nprose\n");
  EXPECT_FALSE(fs::exists(page_file(*repo_, "module-old")));
}

TEST_F(StoreUpkeepTest, ASuccessorOfASparseRowTakesTheFallbacks) {
  // The old row has an empty title, importance and level, and no model or content hash. The
  // successor gets its own id as title, then "medium", "module" and "agent-session". Its content
  // hash is an empty string, unlike a skeleton row, where it is null.
  storage::WikiPageFields fields;
  fields.importance = "";
  fields.level = "";
  repo_->repo().upsert_wiki_page("main", "module-old", "", fields);
  auto smith = builder_for(*repo_);
  // The old id stays in the plan, so this run deletes nothing and shows the fallbacks alone.
  smith->_apply_replan_to_store({{"module-new", "module-old"}}, {"module-new", "module-old"});
  const Json successor = rows_of(*repo_).at("module-new");
  EXPECT_EQ(successor.at("title"), "module-new");
  EXPECT_EQ(successor.at("importance"), "medium");
  EXPECT_EQ(successor.at("level"), "module");
  EXPECT_TRUE(successor.at("parent_section").is_null());
  EXPECT_EQ(successor.at("model"), "agent-session");
  EXPECT_EQ(successor.at("content_hash"), "");
  EXPECT_EQ(successor.at("build_cache"), Json::object());
  EXPECT_FALSE(fs::exists(page_file(*repo_, "module-new"))) << "no old file, no copy";
}

TEST_F(StoreUpkeepTest, ReplanRemapEntriesAndDeletions) {
  struct Case {
    std::string name;
    // Pairs of new id and old id, in the order in which they are applied.
    std::vector<std::pair<std::string, std::string>> remap;
    IdSet plan_ids;
    IdSet rows_after;
    // Names found by listing the directory, so an unexpected extra file fails the case as well.
    // The stray module-new.md appears in each expectation, either untouched or overwritten by a
    // copy.
    IdSet files_after;
    Texts warnings;
  };
  // Stored: module-old (indexed files), module-other (indexed), module-late (unindexed, on disk),
  // note-x and their files; a stray file module-new.md without a row.
  const std::vector<Case> cases = {
      {"no remap still deletes what the plan lost",
       {},
       {"module-other"},
       {"module-other", "module-late", "note-x"},
       {"module-other", "module-late", "note-x", "module-new"},
       {guard_warning("module-late", 1)}},
      {"an unknown old id and an already stored new id are skipped",
       {{"module-a", "module-missing"}, {"module-other", "module-old"}},
       {"module-a", "module-other", "module-old", "module-late"},
       {"module-old", "module-other", "module-late", "note-x"},
       {"module-old", "module-other", "module-late", "note-x", "module-new"},
       {}},
      {"an old page still planned keeps its row and file beside its successor",
       {{"module-new", "module-old"}},
       {"module-new", "module-old", "module-other", "module-late"},
       {"module-new", "module-old", "module-other", "module-late", "note-x"},
       {"module-new", "module-old", "module-other", "module-late", "note-x"},
       {}},
      {"two successors of one old page both get its row and file",
       {{"module-n1", "module-old"}, {"module-n2", "module-old"}},
       {"module-n1", "module-n2", "module-other", "module-late"},
       {"module-n1", "module-n2", "module-other", "module-late", "note-x"},
       {"module-n1", "module-n2", "module-other", "module-late", "note-x", "module-new"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    store_with_file({.page_id = "module-old", .files = {"app/main.py"}});
    store_with_file({.page_id = "module-other", .files = {"lib/util.py"}});
    store_with_file({.page_id = "module-late", .files = {"late/one.py"}});
    // Its source file exists nowhere and its id is in none of the plans, so the level "note" is
    // what keeps it.
    store_with_file({.page_id = "note-x", .level = "note", .files = {"old/gone.py"}});
    write_file(page_file(*repo_, "module-new"), "stray\n");
    LogCapture log(kLogger);
    auto smith = builder_for(*repo_);
    smith->_apply_replan_to_store(c.remap, c.plan_ids);
    EXPECT_EQ(ids_of(rows_of(*repo_)), c.rows_after);
    IdSet files;
    for (const auto& entry : fs::directory_iterator(pages_dir(*repo_)))
      files.insert(entry.path().stem().string());
    EXPECT_EQ(files, c.files_after);
    for (const auto& [new_id, old_id] : c.remap) {
      // Selects the pairs that took effect: the old page existed, the new row was expected, and
      // the new id had no row before. In the second case this skips module-a, whose old page was
      // not stored, and module-other, which is checked after the loop.
      if (old_id == "module-old" && c.rows_after.contains(new_id) && new_id != "module-other") {
        EXPECT_EQ(read_file(page_file(*repo_, new_id)), "# module-old\n") << new_id;
        EXPECT_EQ(rows_of(*repo_).at(new_id).at("source_hashes"), Json::object());
      }
    }
    // A new id that already had a row keeps its own row and its own file.
    EXPECT_EQ(read_file(page_file(*repo_, "module-other")), "# module-other\n");
    EXPECT_EQ(warnings_of(log), c.warnings);
  }
}

TEST_F(StoreUpkeepTest, ACopyOverwritesAStrayFileAndSkipsAMissingDirectoryOrLinkedOldPage) {
  // Four old pages with different things at their file path: a regular file for module-a, nothing
  // for module-b, a directory for module-c and a link to an outside file for module-d. The four
  // rows move alike; a page file is copied just for module-a.
  TempDir outside;
  write_file(outside / "credentials", "aws_secret_access_key = x\n");
  store_with_file({.page_id = "module-a", .files = {"app/main.py"}});
  store_row(*repo_, {.page_id = "module-b", .files = {"app/main.py"}});
  store_row(*repo_, {.page_id = "module-c", .files = {"app/main.py"}});
  store_row(*repo_, {.page_id = "module-d", .files = {"app/main.py"}});
  fs::create_directories(page_file(*repo_, "module-c"));
  fs::create_symlink(outside / "credentials", page_file(*repo_, "module-d"));
  // A file without a row belongs to no page the store knows, so the copy may replace it. A new id
  // that already had a row would be skipped instead.
  write_file(page_file(*repo_, "module-a2"), "stray without a row\n");

  auto smith = builder_for(*repo_);
  smith->_apply_replan_to_store({{"module-a2", "module-a"},
                                 {"module-b2", "module-b"},
                                 {"module-c2", "module-c"},
                                 {"module-d2", "module-d"}},
                                {"module-a2", "module-b2", "module-c2", "module-d2"});
  EXPECT_EQ(ids_of(rows_of(*repo_)), (IdSet{"module-a2", "module-b2", "module-c2", "module-d2"}));
  EXPECT_EQ(read_file(page_file(*repo_, "module-a2")), "# module-a\n");
  for (const char* id : {"module-b2", "module-c2", "module-d2"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(page_file(*repo_, id)))) << id;
  EXPECT_EQ(read_file(outside / "credentials"), "aws_secret_access_key = x\n");
}

TEST(ReplanEmptyIndexTest, SuccessorsAreWrittenAndNothingIsDeletedWithOneWarning) {
  // With an empty index the plan may add but not remove. The successor gets its row and text,
  // while module-old and module-other stay, though neither is in the plan. Two pages were due for
  // deletion, yet one warning covers both.
  IndexedRepo repo;
  repo.write("README.md", "# Nothing to parse\n").index();
  store_row(repo, {.page_id = "module-old", .files = {"app/main.py"}});
  store_row(repo, {.page_id = "module-other", .files = {"app/x.py"}});
  write_file(page_file(repo, "module-old"), "old prose\n");
  {
    // The scope ends this capture before the next one starts, so the second check sees only what
    // the second replan logs.
    LogCapture log(kLogger);
    builder_for(repo)->_apply_replan_to_store({{"module-new", "module-old"}}, {"module-new"});
    EXPECT_EQ(ids_of(rows_of(repo)), (IdSet{"module-new", "module-old", "module-other"}));
    EXPECT_EQ(read_file(page_file(repo, "module-new")), "old prose\n");
    EXPECT_EQ(warnings_of(log), Texts{std::string(kEmptyIndexReplan)});
  }
  // No stored row is a candidate: no warning.
  LogCapture log(kLogger);
  // Each stored row is in the plan ids, so there is nothing to delete and nothing to warn about,
  // although the index is still empty.
  builder_for(repo)->_apply_replan_to_store({}, {"module-new", "module-old", "module-other"});
  EXPECT_TRUE(warnings_of(log).empty());
}

TEST_F(StoreUpkeepTest, AFailedReplanLeavesNoRowChangedAndNoFileTouched) {
  store_with_file({.page_id = "module-old", .files = {"app/main.py"}});
  store_with_file({.page_id = "module-doomed", .files = {"lib/util.py"}});
  // The trigger refuses the deletion of module-doomed, a page without a successor. By then
  // module-new may have been inserted and module-old deleted, and both must be rolled back. The
  // files have to be left until the row changes have succeeded, because the database cannot undo a
  // copied or removed file.
  testing_database(repo_->repo())
      .execute(
          "CREATE TRIGGER refuse_delete BEFORE DELETE ON wiki_pages WHEN OLD.page_id = 'module-doomed' "
          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto smith = builder_for(*repo_);
  EXPECT_ANY_THROW(smith->_apply_replan_to_store({{"module-new", "module-old"}}, {"module-new"}));
  testing_database(repo_->repo()).execute("DROP TRIGGER refuse_delete");
  EXPECT_EQ(ids_of(rows_of(*repo_)), (IdSet{"module-doomed", "module-old"}));
  EXPECT_FALSE(fs::exists(page_file(*repo_, "module-new")));
  EXPECT_TRUE(fs::exists(page_file(*repo_, "module-old")));
  EXPECT_TRUE(fs::exists(page_file(*repo_, "module-doomed")));
}

// --- agent preparation and plan report ---------------------------------------------------------------------

// A small shop in a git repository: a README, an entry point calling a service, an error class and a
// library module.
void write_shop(IndexedRepo& repo) {
  // Two directories with sources lead to the pages module-app, with three files, and module-lib,
  // with one. The README is the source of the getting-started page, and the error class gives the
  // errors page something to find.
  repo.write("README.md", "# Shop\n")
      .write("app/main.py", "from app.service import run\n\n\ndef main():\n    return run()\n")
      .write("app/service.py", "def run():\n    \"\"\"Runs the shop.\"\"\"\n    return 1\n")
      .write("app/errors.py", "class PaymentError(Exception):\n    pass\n")
      .write("lib/util.py", "def helper():\n    return 2\n");
}

std::unique_ptr<IndexedRepo> indexed_shop() {
  // A new repository for each test, in contrast to the suite's shared one, so these tests may
  // edit, commit and index again without cleaning up. The files are committed before they are
  // indexed.
  auto repo = std::make_unique<IndexedRepo>(/*git=*/true);
  write_shop(*repo);
  repo->commit("shop");
  repo->index();
  return repo;
}

// Rows for every planned page whose hashes match the index as it is now: a page set just written.
void store_current_pages(IndexedRepo& repo) {
  // Plans and hashes come from the same builder, so the hashes include the steering as the
  // freshness check expects. The prepared plans do not pass through plan_report, so no skeleton
  // rows get in between.
  auto smith = builder_for(repo);
  const std::vector<PagePlan> plans = smith->_agent_prepare().plans;
  for (const PagePlan& plan : plans) {
    storage::WikiPageFields fields;
    fields.level = plan.level;
    fields.importance = plan.importance;
    fields.parent_section = plan.parent_section;
    fields.rel_path = "pages/" + plan.page_id + ".md";
    // The stored list and the hashed list are taken from different places: the row holds what the
    // plan says to store, while the hashes cover the plan's full source files. For a decomposed
    // parent the two differ.
    fields.source_files = plan.stored_source_files();
    fields.source_hashes = smith->_hashes_with_steering(plan.source_files);
    // The same rule as for skeleton rows: a parent lists its children, and other pages list their
    // related pages.
    fields.related_pages = plan.children.empty() ? plan.related_pages : plan.children;
    fields.content_hash = "c-" + plan.page_id;
    fields.model = "agent-session";
    repo.repo().upsert_wiki_page("main", plan.page_id, plan.title, fields);
  }
}

Texts build_order_of(const Json& report) {
  return report.at("build_order").get<Texts>();
}

Texts page_ids_of(const Json& report) {
  Texts ids;
  for (const Json& page : report.at("pages")) ids.push_back(page.at("page_id").get<std::string>());
  return ids;
}

// The lock lies beside the pages directory and not in it. A report can therefore take and release
// it without creating the pages directory, which the tests check.
fs::path lock_file(IndexedRepo& repo) {
  return repo.root() / "memory/lorebook/main/.write.lock";
}

TEST(PlanReportTest, AFreshStoreReportsEveryPageNewAndMakesTheModulePagesThePlanOfRecord) {
  auto repo = indexed_shop();
  auto smith = builder_for(*repo, {{"min_citations_per_page", 7}, {"max_pages_per_build", 12}});
  const Json report = smith->plan_report();
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(keys_of(report), (Json{"pages", "build_order", "amendments", "drift", "min_citations_per_page",
                                   "max_pages_per_build"}));
  EXPECT_EQ(report.at("min_citations_per_page"), 7);
  EXPECT_EQ(report.at("max_pages_per_build"), 12);
  EXPECT_TRUE(report.at("drift").is_null());
  EXPECT_TRUE(BuildStateAccess::of(*smith)._agent_mode);

  // Planned after the report, when the skeleton rows are already stored. Equal ids show that
  // pinning the plan to those rows gives back the plan they came from.
  const std::vector<PagePlan> plans = builder_for(*repo)->_agent_prepare().plans;
  const Texts ids = page_ids_of(report);
  EXPECT_EQ(ids, ids_of(plans));
  for (const char* id : {"overview", "getting-started", "data-models", "errors", "module-app", "module-lib"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;

  for (const Json& page : report.at("pages")) {
    EXPECT_EQ(keys_of(page), (Json{"page_id", "title", "level", "parent_section", "source_files", "status"}));
    // The module pages count as new as well, though their skeleton rows are in the store by the
    // time the report returns. The status describes the store before those rows were added; the
    // second report below finds them and says stale.
    EXPECT_EQ(page.at("status"), "new") << page.at("page_id");
  }
  const Json& app = report_page(report, "module-app");
  EXPECT_EQ(app.at("level"), "module");
  EXPECT_EQ(app.at("source_files"), (Json{"app/errors.py", "app/main.py", "app/service.py"}));
  EXPECT_EQ(report_page(report, "getting-started").at("source_files"), (Json{"README.md"}));

  // Everything is to be written, the detail pages before the synthesis pages, each in plan order.
  Texts detail;
  Texts synthesis;
  // Splits the plan into two lists and keeps the plan order within each. The overview comes first
  // in the plan and belongs to the synthesis pages, so joining the lists moves it behind the
  // detail pages.
  for (const PagePlan& plan : plans) (_is_synthesis_page(plan) ? synthesis : detail).push_back(plan.page_id);
  ASSERT_EQ(ids.front(), "overview");
  Texts expected = detail;
  expected.insert(expected.end(), synthesis.begin(), synthesis.end());
  EXPECT_EQ(build_order_of(report), expected);
  EXPECT_EQ(build_order_of(report).back(), synthesis.back());

  // Skeleton rows for the module pages only; no page file, no lock left behind.
  const Rows rows = rows_of(*repo);
  EXPECT_EQ(ids_of(rows), (IdSet{"module-app", "module-lib"}));
  EXPECT_EQ(rows.at("module-app").at("status"), "stale");
  EXPECT_FALSE(fs::exists(pages_dir(*repo)));
  EXPECT_FALSE(fs::exists(lock_file(*repo)));

  // The next call keeps the ids and finds the skeleton rows: stale, no longer new.
  const Json again = builder_for(*repo)->plan_report();
  EXPECT_EQ(page_ids_of(again), ids);
  EXPECT_EQ(report_page(again, "module-app").at("status"), "stale");
  EXPECT_EQ(report_page(again, "module-lib").at("status"), "stale");
  EXPECT_EQ(report_page(again, "overview").at("status"), "new");
  EXPECT_EQ(build_order_of(again), expected);
}

TEST(PlanReportTest, WrittenPagesAreFreshUntilTheirSourcesChangeAndSynthesisPagesFollowTheDetail) {
  auto repo = indexed_shop();
  store_current_pages(*repo);
  const Json quiet = builder_for(*repo)->plan_report();
  for (const Json& page : quiet.at("pages")) EXPECT_EQ(page.at("status"), "fresh") << page.at("page_id");
  EXPECT_EQ(build_order_of(quiet), Texts{});

  // One changed line in lib makes module-lib stale, and module-app, which shares no file with it,
  // must stay fresh. The index has to be renewed after the commit, since the stored hashes are
  // compared with what the index holds.
  repo->write("lib/util.py", "def helper():\n    return 3\n").commit("change");
  repo->index();
  const Json report = builder_for(*repo)->plan_report();
  EXPECT_EQ(report_page(report, "module-lib").at("status"), "stale");
  EXPECT_EQ(report_page(report, "module-app").at("status"), "fresh");
  EXPECT_EQ(report_page(report, "data-models").at("status"), "fresh");
  EXPECT_EQ(report_page(report, "overview").at("status"), "stale");
  const Texts order = build_order_of(report);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "module-lib") << "the overview leads the plan but follows its detail pages";
  // The overview may become due in more than one way, but it must be listed once. Fresh pages do
  // not appear in the order.
  EXPECT_EQ(std::count(order.begin(), order.end(), "overview"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "module-app"), 0);
}

TEST(PlanReportTest, AnIndexWithoutProductionSourcesIsRefusedBeforeAnyLock) {
  IndexedRepo repo;
  repo.write("README.md", "# Nothing to parse\n").index();
  // Another process holds the write lock during both calls. The expected answer is nevertheless
  // the one about the index, which shows that this check comes before the attempt to take the
  // lock. The assertion below makes sure that the lock is really held, without which the test
  // would prove nothing.
  PageLockHolder holder([&] { return builder_for(repo); });
  ASSERT_EQ(holder.reported(), 'y');
  for (const bool replan : {false, true}) {
    EXPECT_EQ(
        builder_for(repo)->plan_report(replan),
        (Json{{"error",
               "the index has no production source files — index the repo first (`halvet-mordane rebuild`, "
               "or status(action=\"reindex\")), then plan"}}));
  }
}

TEST(PlanReportTest, ABusyWriteLockIsReportedAndLeavesTheStoreAlone) {
  auto repo = indexed_shop();
  // This page is not planned and its file exists nowhere, so upkeep would delete it. While the
  // lock is held elsewhere it must stay; after the release the same call removes it and adds the
  // skeleton rows.
  store_row(*repo, {.page_id = "module-gone", .files = {"dead/gone.py"}});
  PageLockHolder holder([&] { return builder_for(*repo); });
  ASSERT_EQ(holder.reported(), 'y');
  // The content is kept for comparison, so a refused call that rewrote or took over the lock file
  // would be noticed, not just one that removed it.
  const std::string held = read_file(lock_file(*repo));
  for (const bool replan : {false, true}) {
    SCOPED_TRACE(replan);
    const Json report = builder_for(*repo)->plan_report(replan);
    // A brace list with one string is an array of one element, so this says that the report has
    // the single key "error" and no partial plan.
    ASSERT_EQ(keys_of(report), (Json{"error"}));
    const std::string text = report.at("error").get<std::string>();
    EXPECT_TRUE(text.starts_with(std::string(kBusyPrefix) + std::to_string(holder.pid()) + " for ")) << text;
    EXPECT_TRUE(text.ends_with("s); retry when it completes")) << text;
    EXPECT_EQ(ids_of(rows_of(*repo)), IdSet{"module-gone"});
    EXPECT_EQ(read_file(lock_file(*repo)), held);
  }
  holder.release();
  EXPECT_FALSE(fs::exists(lock_file(*repo)));
  const Json report = builder_for(*repo)->plan_report();
  EXPECT_FALSE(report.contains("error"));
  EXPECT_EQ(ids_of(rows_of(*repo)), (IdSet{"module-app", "module-lib"}));
}

// The upkeep runs while this process holds the lock, and the lock is gone when the report is.
TEST(PlanReportTest, TheUpkeepHoldsTheWriteLockAndReleasesIt) {
  auto repo = indexed_shop();
  // The file is written after indexing, so the page is kept with a guard warning. That warning is
  // logged in the middle of the upkeep and gives the hook below its moment to look at the lock.
  store_row(*repo, {.page_id = "module-late", .files = {"late/one.py"}});
  repo->write("late/one.py", "def one():\n    return 1\n");
  std::vector<std::string> holders;
  {
    LogHook hook([&](const std::string& message) {
      // Other log records are ignored, because the lock need not exist when they are written. The
      // check on the collected ids then proves two things: the warning came exactly once, and the
      // lock named this process at that time.
      if (message != guard_warning("module-late", 1)) return;
      const Json lock = utils::pyjson::loads(read_file(lock_file(*repo)));
      holders.push_back(std::to_string(lock.at("pid").get<std::int64_t>()));
    });
    EXPECT_FALSE(builder_for(*repo)->plan_report().contains("error"));
  }
  EXPECT_EQ(holders, Texts{std::to_string(::getpid())});
  EXPECT_TRUE(rows_of(*repo).contains("module-late"));
  EXPECT_FALSE(fs::exists(lock_file(*repo)));

  // An error inside the upkeep still releases the lock.
  testing_database(repo->repo())
      .execute(
          "CREATE TRIGGER refuse_skeleton BEFORE INSERT ON wiki_pages "
          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  testing_database(repo->repo()).execute("DELETE FROM wiki_pages");
  EXPECT_ANY_THROW(builder_for(*repo)->plan_report());
  EXPECT_FALSE(fs::exists(lock_file(*repo)));
}

// Calls `callback` with the SQL text of every statement the connection starts, for as long as it lives:
// lets a test act between two reads of the code under test.
class StatementHook {
 public:
  StatementHook(sqlite3* connection, std::function<void(std::string_view)> callback)
      : connection_(connection), callback_(std::move(callback)) {
    // SQLite keeps one trace callback per connection, so a second hook on the same connection
    // would replace the first. The object's address is given as context, which is why it must stay
    // in place until the destructor clears the callback.
    sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, &StatementHook::trampoline, this);
  }
  ~StatementHook() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  StatementHook(const StatementHook&) = delete;
  StatementHook& operator=(const StatementHook&) = delete;

 private:
  // For this kind of event SQLite passes the prepared statement and then its SQL text, with
  // placeholders not filled in. This is why the test can search for "branch = ?". The context is
  // the pointer given at registration.
  static int trampoline(unsigned, void* context, void*, void* sql) {
    static_cast<StatementHook*>(context)->callback_(static_cast<const char*>(sql));
    return 0;
  }

  sqlite3* connection_;
  std::function<void(std::string_view)> callback_;
};

// Another writer (its own connection, its own hold of the lock) that stores a page once this call has
// read the stored rows to pin its plan against: a plan derived before the lock would not know that
// page, and the prune under the lock would delete it.
TEST(PlanReportTest, PruningUsesAPlanDerivedUnderTheLock) {
  auto repo = indexed_shop();
  // A page of record, so that the preparation goes on to read the index after the rows.
  store_row(*repo, {.page_id = "module-lib", .files = {"lib/util.py"}});
  // The second writer stores its page over a connection of its own. The hook traces the first
  // connection, so those writes do not call it.
  auto other_db = std::make_shared<storage::Database>(testing_database(repo->repo()).db_path);
  other_db->connect();
  storage::Repository other_store(other_db, repo->root());
  auto other = builder_for(*repo);
  bool rows_read = false;
  bool other_tried = false;
  bool other_busy = false;
  {
    StatementHook hook(testing_database(repo->repo()).connection(), [&](std::string_view sql) {
      // Recognises the query that loads the stored rows. Its start merely sets a flag; the attempt
      // to write waits for the next statement, by which time the builder has read the rows and
      // goes on with its plan.
      if (sql.find("FROM wiki_pages WHERE branch = ? ORDER BY") != std::string_view::npos) {
        rows_read = true;
        return;
      }
      if (!rows_read || other_tried) return;
      // Set before the attempt, so that a statement the attempt itself runs on the traced
      // connection returns at the check above and does not start a second attempt.
      other_tried = true;
      try {
        // Both builders live in this process, so the lock has to tell holders apart by more than
        // the process. If the report holds it already, this throws and the callback ends;
        // otherwise the page is stored and the lock released before the report goes on.
        other->_acquire_write_lock();
      } catch (const _WikiBusy&) {
        other_busy = true;
        return;
      }
      storage::WikiPageFields fields;
      fields.source_files = Texts{"app/main.py"};
      fields.source_hashes = std::vector<std::pair<std::string, std::string>>{{"app/main.py", "h"}};
      fields.content_hash = "c";
      fields.model = "agent-session";
      other_store.upsert_wiki_page("main", "module-newer", "Another writer's page", fields);
      write_file(page_file(*repo, "module-newer"), "# Another writer's page\n");
      other->_release_write_lock();
    });
    EXPECT_FALSE(builder_for(*repo)->plan_report().contains("error"));
  }
  // Without this the test could pass for no reason: if the wording of the query changed, the hook
  // would never act and nothing would be tested.
  ASSERT_TRUE(other_tried);
  EXPECT_TRUE(other_busy) << "the rows were read before the lock was taken";
  // Runs when the first expectation has failed, and shows the damage: a plan made from the earlier
  // rows does not contain module-newer, so the prune deletes it.
  if (!other_busy) {
    EXPECT_TRUE(rows_of(*repo).contains("module-newer")) << "another writer's page was pruned";
    EXPECT_TRUE(fs::exists(page_file(*repo, "module-newer")));
  }
  other_db->close();
}

// A fresh clone whose first indexing pass is half done: the probes that plan the catalogue pages fail,
// and the committed prose of those pages must survive the first plan.
TEST(PlanReportTest, AHalfIndexedCloneKeepsItsCataloguePagesAndUnreachedModules) {
  IndexedRepo repo(/*git=*/true);
  write_shop(repo);
  repo.write("net/client.py", "def fetch():\n    return 0\n");
  repo.commit("shop");
  // Indexes two of the six source files. app/errors.py and net/client.py are on disk but not in
  // the index, so neither the errors page nor module-net can be planned yet.
  repo.index_in_order({"lib/util.py", "app/service.py"});
  for (const RowSpec& spec : std::vector<RowSpec>{{.page_id = "errors", .level = "errors"},
                                                  {.page_id = "api-endpoints", .level = "api"},
                                                  {.page_id = "module-net", .files = {"net/client.py"}}}) {
    store_row(repo, spec);
    write_file(page_file(repo, spec.page_id), "# committed prose\n");
  }
  store_row(repo, {.page_id = "architecture", .level = "project", .related = {"module-net"}});
  write_file(page_file(repo, "architecture"), "# committed prose\n");
  // Its file is neither indexed nor on disk. It shows that the guard spares the pages an
  // unfinished index may have missed and still lets a retired one go.
  store_row(repo, {.page_id = "module-dead", .files = {"dead/gone.py"}});
  write_file(page_file(repo, "module-dead"), "# retired\n");

  LogCapture log(kLogger);
  const Json report = builder_for(repo)->plan_report();
  ASSERT_FALSE(report.contains("error")) << report.dump();
  const Texts planned = page_ids_of(report);
  // The pages must be outside the plan for the rest to mean something; planned pages would be kept
  // without the guard having to act.
  for (const char* id : {"errors", "api-endpoints", "module-net"})
    EXPECT_EQ(std::count(planned.begin(), planned.end(), id), 0) << id << " is not planned";

  const Rows rows = rows_of(repo);
  for (const char* id : {"errors", "api-endpoints", "architecture", "module-net"}) {
    EXPECT_TRUE(rows.contains(id)) << id;
    EXPECT_EQ(read_file(page_file(repo, id)), "# committed prose\n") << id;
  }
  EXPECT_FALSE(rows.contains("module-dead"));
  EXPECT_FALSE(fs::exists(page_file(repo, "module-dead")));
  const Texts warnings = warnings_of(log);
  for (const std::string& expected :
       {catalogue_warning("errors"), catalogue_warning("api-endpoints"), guard_warning("module-net", 1)})
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), expected), 1) << expected;
  // Whether the architecture page is planned from so small an index is left open, and its prose
  // must survive either way. If it is not planned, the catalogue warning is due, although its
  // related page has a file on disk: a page of that kind is not judged by its related pages.
  if (std::find(planned.begin(), planned.end(), "architecture") == planned.end()) {
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), catalogue_warning("architecture")), 1);
  }
}

TEST(PlanReportTest, AReplanMovesProseToTheSuccessorAndReportsItStale) {
  auto repo = indexed_shop();
  storage::WikiPageFields fields;
  // The same three files that the plan gives to module-app, listed in another order. This overlap
  // is what makes the replan treat the old page as its predecessor.
  fields.source_files = Texts{"app/main.py", "app/service.py", "app/errors.py"};
  fields.content_hash = "body";
  fields.model = "agent-session";
  fields.build_cache = R"({"body": "kept"})";
  repo->repo().upsert_wiki_page("main", "module-shop-app", "Shop application", fields);
  write_file(page_file(*repo, "module-shop-app"), "# Shop application\n\nWritten by an agent.\n");

  const Json report = builder_for(*repo)->plan_report(/*replan=*/true);
  ASSERT_FALSE(report.contains("error")) << report.dump();
  // Stale and not new, because the page now has a row inherited from module-shop-app. Its source
  // hashes were dropped, so it is also due in the build order.
  EXPECT_EQ(report_page(report, "module-app").at("status"), "stale");
  const Texts order = build_order_of(report);
  EXPECT_EQ(std::count(order.begin(), order.end(), "module-app"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "module-shop-app"), 0);

  int remaps = 0;
  const Json& amendments = report.at("amendments");
  for (std::size_t i = 0; i < amendments.size(); ++i) {
    // Compares each pair of amendments once. A replan that recorded its remap both while planning
    // and while applying it would show up here.
    for (std::size_t j = i + 1; j < amendments.size(); ++j)
      EXPECT_NE(amendments[i], amendments[j]) << "an amendment is reported once";
    if (amendments[i].at("action") == "remap") {
      ++remaps;
      EXPECT_EQ(amendments[i].at("page_id"), "module-app");
      EXPECT_EQ(amendments[i].at("from_page"), "module-shop-app");
    }
  }
  EXPECT_EQ(remaps, 1);

  const Rows rows = rows_of(*repo);
  EXPECT_FALSE(rows.contains("module-shop-app"));
  // The title comes from the old row and not from the new plan, so a name an agent has given
  // survives the change of id.
  EXPECT_EQ(rows.at("module-app").at("title"), "Shop application");
  EXPECT_EQ(rows.at("module-app").at("source_hashes"), Json::object());
  EXPECT_EQ(rows.at("module-app").at("build_cache"), (Json{{"body", "kept"}}));
  EXPECT_TRUE(rows.contains("module-lib")) << "the skeleton of the replanned structure";
  EXPECT_EQ(read_file(page_file(*repo, "module-app")), "# Shop application\n\nWritten by an agent.\n");
  EXPECT_FALSE(fs::exists(page_file(*repo, "module-shop-app")));
  EXPECT_FALSE(fs::exists(lock_file(*repo)));

  // The next ordinary plan pins to the replanned ids.
  const Json next = builder_for(*repo)->plan_report();
  EXPECT_EQ(page_ids_of(next), page_ids_of(report));
}

// Renamed and added files do not move the ids handed out: they extend the pages of record.
TEST(PlanReportTest, IdsStayStableAcrossReportsWhenFilesAreRenamedAndAdded) {
  auto repo = indexed_shop();
  const Json first = builder_for(*repo)->plan_report();
  ASSERT_FALSE(first.contains("error"));

  fs::rename(repo->root() / "app/service.py", repo->root() / "app/engine.py");
  repo->repo().delete_file_by_path("app/service.py");
  repo->write("app/extra.py", "def extra():\n    return 4\n")
      .write("net/client.py", "def fetch():\n    return 0\n")
      .write("net/server.py", "def serve():\n    return 0\n");
  repo->commit("rename and add");
  repo->index();

  const Json second = builder_for(*repo)->plan_report();
  ASSERT_FALSE(second.contains("error"));
  const Texts before = page_ids_of(first);
  const Texts after = page_ids_of(second);
  for (const std::string& id : before)
    EXPECT_NE(std::find(after.begin(), after.end(), id), after.end()) << id << " kept its id";
  const Json app_files = report_page(second, "module-app").at("source_files");
  for (const char* file : {"app/engine.py", "app/extra.py", "app/main.py"})
    EXPECT_NE(std::find(app_files.begin(), app_files.end(), file), app_files.end()) << file;
  EXPECT_EQ(std::find(app_files.begin(), app_files.end(), "app/service.py"), app_files.end());
  // Finds the page that lists net/client.py, whatever id it was given. The final check that this
  // is not empty is needed, because an empty id is not among the earlier ids either and would pass
  // the count.
  std::string net_page;
  for (const Json& page : second.at("pages")) {
    const Json& files = page.at("source_files");
    if (std::find(files.begin(), files.end(), "net/client.py") != files.end())
      net_page = page.at("page_id").get<std::string>();
  }
  EXPECT_EQ(std::count(before.begin(), before.end(), net_page), 0) << "a new page for the new directory";
  EXPECT_FALSE(net_page.empty());

  // A third report on an unchanged repository hands out exactly the same ids, and every one of them
  // names a page the agent can ask for.
  const Json third = builder_for(*repo)->plan_report();
  EXPECT_EQ(page_ids_of(third), after);
  for (const std::string& id : after)
    EXPECT_FALSE(builder_for(*repo)->page_context(id).contains("error")) << id;
}

// --- page context -----------------------------------------------------------------------------------------

TEST(PageContextTest, APlannedPageComesWithItsGroundingSeedsAndNoPriorText) {
  auto repo = indexed_shop();
  auto smith = builder_for(*repo, {{"min_citations_per_page", 3}});
  const Json context = smith->page_context("module-app");
  EXPECT_EQ(keys_of(context),
            (Json{"page_id", "title", "level", "parent_section", "stale", "source_files", "symbols",
                  "grounding", "citation_seeds", "prior_markdown", "min_citations"}));
  EXPECT_EQ(context.at("page_id"), "module-app");
  EXPECT_EQ(context.at("level"), "module");
  // The plan is copied within this statement, since the builder and the vector it returned are
  // temporaries that end with it.
  const PagePlan plan = plan_named(builder_for(*repo)->_agent_prepare().plans, "module-app");
  EXPECT_EQ(context.at("title"), plan.title);
  EXPECT_EQ(context.at("parent_section"), *plan.parent_section);
  EXPECT_EQ(context.at("source_files"), (Json{"app/errors.py", "app/main.py", "app/service.py"}));
  EXPECT_EQ(context.at("stale"), true) << "no stored row";
  EXPECT_TRUE(context.at("prior_markdown").is_null());
  EXPECT_EQ(context.at("min_citations"), 3);

  // The checks on grounding, symbols and seeds ask just for a trace of the app sources, so the
  // exact wording and ranking can change without breaking the test.
  const std::string grounding = context.at("grounding").get<std::string>();
  EXPECT_NE(grounding.find("run"), std::string::npos) << grounding;
  const Json& symbols = context.at("symbols");
  ASSERT_TRUE(symbols.is_array());
  EXPECT_NE(std::find_if(symbols.begin(), symbols.end(),
                         [](const Json& s) { return s.get<std::string>().find("run") != std::string::npos; }),
            symbols.end())
      << symbols.dump();
  ASSERT_TRUE(context.at("citation_seeds").is_array());
  ASSERT_FALSE(context.at("citation_seeds").empty());
  const Json& seeds = context.at("citation_seeds");
  EXPECT_NE(
      std::find_if(seeds.begin(), seeds.end(),
                   [](const Json& seed) { return seed.at("path").get<std::string>().starts_with("app/"); }),
      seeds.end())
      << seeds.dump();

  // Read-only: no row, no file, no lock.
  EXPECT_TRUE(rows_of(*repo).empty());
  EXPECT_FALSE(fs::exists(repo->root() / "memory"));
}

TEST(PageContextTest, APagePlannedWithoutFilesReportsTheFilesOfItsGrounding) {
  auto repo = indexed_shop();
  const Json context = builder_for(*repo)->page_context("errors");
  auto smith = builder_for(*repo);
  const PagePlan plan = plan_named(smith->_agent_prepare().plans, "errors");
  // Confirms that the page is planned without files; otherwise the comparison would not show that
  // the files come from the gathered context.
  ASSERT_TRUE(plan.source_files.empty());
  const Texts grounded = smith->_gather_context(plan).source_files;
  ASSERT_FALSE(grounded.empty());
  EXPECT_EQ(context.at("source_files"), Json(grounded));
}

TEST(PageContextTest, StaleFollowsTheStoredHashes) {
  auto repo = indexed_shop();
  store_current_pages(*repo);
  // A new builder is used for each question, so the answer reflects the store and the index at
  // that moment and not something loaded earlier.
  EXPECT_EQ(builder_for(*repo)->page_context("module-lib").at("stale"), false);
  repo->write("lib/util.py", "def helper():\n    return 5\n").commit("edit");
  repo->index();
  EXPECT_EQ(builder_for(*repo)->page_context("module-lib").at("stale"), true);
  EXPECT_EQ(builder_for(*repo)->page_context("module-app").at("stale"), false);
}

TEST(PageContextTest, AnIdOutsideThePlanIsAnError) {
  auto repo = indexed_shop();
  // Ids are matched exactly: another case, an empty text, a path that would resolve to a page file
  // and an unknown name are refused alike. The id is repeated unchanged in the message, so the
  // empty one gives "page '' is not in the current plan".
  for (const std::string id : {"Module-App", "module-gone", "", "../module-app", "note-x"}) {
    EXPECT_EQ(builder_for(*repo)->page_context(id),
              (Json{{"error", "page '" + id + "' is not in the current plan"}}))
        << id;
  }
}

// The page set is committed with the repository: its files may be links planted by anyone.
TEST(PageContextTest, PriorTextIsTheSavedFileAndAnythingButARegularFileInThePageSetIsAbsent) {
  auto repo = indexed_shop();
  TempDir outside;
  write_file(outside / "credentials", "[default]\naws_secret_access_key = x\n");
  // Has the file name of the requested page, so with a linked pages directory the path leads to an
  // ordinary, readable file. Only looking at the directories on the way reveals the link.
  write_file(outside / "module-app.md", "# a page outside the page set\n");

  const std::string saved = "# App\n\nThe application. [app/main.py:1-5]\n";
  write_file(page_file(*repo, "module-app"), saved);
  EXPECT_EQ(builder_for(*repo)->page_context("module-app").at("prior_markdown"), saved);

  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // The file itself, the directory above it, and two things that exist at the path without being
  // regular files. The FIFO matters because opening one for reading normally waits for a writer,
  // so a reader that did not check the type first could hang here.
  const std::vector<Case> cases = {
      {"a link to a user's file",
       [&] {
         fs::remove(page_file(*repo, "module-app"));
         fs::create_symlink(outside / "credentials", page_file(*repo, "module-app"));
       }},
      {"a linked pages directory",
       [&] {
         fs::remove_all(pages_dir(*repo));
         fs::create_directory_symlink(outside.path(), pages_dir(*repo));
       }},
      {"a directory", [&] { fs::create_directories(page_file(*repo, "module-app")); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(page_file(*repo, "module-app").c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty pages directory. Recursive removal deletes a link and not
    // what it points to, so the outside files are still there for the next case.
    fs::remove_all(repo->root() / "memory");
    fs::create_directories(pages_dir(*repo));
    c.plant();
    const Json context = builder_for(*repo)->page_context("module-app");
    EXPECT_TRUE(context.at("prior_markdown").is_null()) << context.at("prior_markdown").dump();
  }
}

TEST(PageContextTest, TextThatIsNotUtf8IsAnError) {
  auto repo = indexed_shop();
  // The bytes ff and fe cannot occur in UTF-8. Unlike a link or a directory, which count as no
  // prior text, a regular file with such bytes raises an error, so damaged prose is not passed off
  // as missing.
  write_file(page_file(*repo, "module-app"), "# App \xff\xfe\n");
  EXPECT_THROW(builder_for(*repo)->page_context("module-app"), std::invalid_argument);
}

}  // namespace
}  // namespace halvet_mordane::workers
