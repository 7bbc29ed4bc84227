// The page-set services of the `wiki` tool over a real indexed git repository: the stale pages as the
// index and the steering file see them, the answer of a build off the default branch, and the export
// of a page set whose files are real, missing, damaged or planted by a hostile clone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actiondesk/page_traps.h"
#include "actiondesk/wiki_support.h"
#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::keys_of;
using test_support::wiki_section;

namespace fs = std::filesystem;
using test_support::IndexedRepo;
using test_support::kSecret;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::write_file;
using Texts = std::vector<std::string>;
using Hashes = std::vector<std::pair<std::string, std::string>>;

// These tests run three services of the `wiki` tool against indexed repositories: the answer for a
// skipped build, the list of stale pages and the export of a page set. A fixture test writes page
// rows to the store and page files below the working tree, calls one service and compares its
// whole answer. The fixture's repository is shared by its tests, so database rows and the memory/
// directory are cleared around each of them while the indexed sources stay. A test that changes
// the index itself builds a repository of its own. In the export tests this separator stands
// between two page texts.
constexpr std::string_view kSeparator = "\n\n---\n\n";

// Holds what a test wants to say about a page row; the defaults cover the rest. An empty rel_path
// makes put_row derive pages/<page_id>.md, and empty hashes leave the row's source hashes unset
// rather than storing an empty list.
struct Row {
  std::string page_id;
  std::string title;
  std::string importance = "medium";
  std::string rel_path{};
  std::string summary{};
  std::string level = "module";
  Hashes hashes{};
};

// Only the row is stored here, no page file is written. An export after put_row alone therefore
// meets a missing file and falls back to the title and summary, which several tests rely on.
void put_row(storage::Repository& repo, const Row& row, const std::string& branch = "main") {
  storage::WikiPageFields fields;
  fields.importance = row.importance;
  fields.level = row.level;
  fields.rel_path = row.rel_path.empty() ? "pages/" + row.page_id + ".md" : row.rel_path;
  fields.summary = row.summary;
  fields.content_hash = "c-" + row.page_id;
  if (!row.hashes.empty()) fields.source_hashes = row.hashes;
  repo.upsert_wiki_page(branch, row.page_id, row.title, fields);
}

// Three production files committed and indexed once for the suite; each test starts without pages.
class WikiPagesTest : public ::testing::Test {
 protected:
  // Built once because committing and indexing would otherwise repeat for each test. The tests
  // read file hashes from this index, so none of them may edit the three sources or the files
  // table of the shared repository.
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo(/*git=*/true);
    repo_->write("src/shop/orders.py", "def place_order(item):\n    return [item]\n");
    repo_->write("src/shop/pricing.py", "def price_of(item):\n    return 3\n");
    repo_->write("src/util/text.py", "def slugify(text):\n    return text.lower()\n");
    repo_->commit("fixture");
    repo_->index();
  }
  static void TearDownTestSuite() { delete repo_; }
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Removes both halves of a page set, the files and the rows, since a leftover of either would
  // change the next result. Where memory/ is a symbolic link, remove_all deletes the link and
  // leaves its target alone.
  static void clear() {
    fs::remove_all(repo_->root() / "memory");
    testing_database(store()).execute("DELETE FROM wiki_pages");
  }

  static storage::Repository& store() { return repo_->repo(); }
  static const fs::path& root() { return repo_->root(); }
  static fs::path wiki_dir() { return root() / "memory" / "lorebook" / "main"; }
  // Takes the hash from the index instead of computing it, so a row recorded with it counts as
  // current. A path that was not indexed throws from at() and fails the test at that point.
  static std::string hash_of(const std::string& path) { return store().get_file_content_hashes().at(path); }
  static Json export_main() { return _wiki_export(store(), wiki_dir(), "main", root()); }

  static IndexedRepo* repo_;
};

IndexedRepo* WikiPagesTest::repo_ = nullptr;

// --- the answer of a build off the default branch --------------------------------------------------------

TEST(WikiDefaultBranchSkipTest, NamesBothBranchesInTheFixedMessage) {
  const Json skip = wiki_default_branch_skip("feature/x", "main");
  EXPECT_EQ(skip,
            (Json{{"status", "skipped"},
                  {"branch", "feature/x"},
                  {"default_branch", "main"},
                  {"message",
                   "wiki.default_branch_only is enabled — lorebook only generates on the default branch "
                   "'main'. Branch 'feature/x' was ignored. Switch to 'main' or set "
                   "wiki.default_branch_only=false."}}));
  // Compares the keys as a list, so their order in the answer is fixed as well as their presence.
  EXPECT_EQ(keys_of(skip), (Texts{"status", "branch", "default_branch", "message"}));

  // Here the ignored branch is called main and the default is trunk, which shows that the names
  // come from the arguments and that main has no special standing.
  EXPECT_EQ(wiki_default_branch_skip("main", "trunk").at("message"),
            "wiki.default_branch_only is enabled — lorebook only generates on the default branch 'trunk'. "
            "Branch 'main' was ignored. Switch to 'trunk' or set wiki.default_branch_only=false.");
}

// --- stale pages ------------------------------------------------------------------------------------------

TEST_F(WikiPagesTest, StalePagesFollowTheIndexAndTheSteeringSwitch) {
  write_file(root() / "memory/lorebook/steering.yaml", "notes:\n  - Prefer short pages.\n");
  const std::string steering = workers::parse_steering(root()).second;
  // An empty hash is what the service expects when steering is off. Were the parsed one empty too,
  // the cases below could not tell the switch's two positions apart.
  ASSERT_FALSE(steering.empty());
  const std::string orders = hash_of("src/shop/orders.py");
  const std::string sentinel(workers::STEERING_SENTINEL);

  // Source hash and steering hash both match, so this page is current while steering counts. With
  // steering off, the recorded steering hash no longer equals the expected empty one and the page
  // becomes stale.
  put_row(
      store(),
      {.page_id = "fresh", .title = "A", .hashes = {{"src/shop/orders.py", orders}, {sentinel, steering}}});
  // Same current source but no steering entry, the mirror image of the page above: stale while
  // steering counts, current once it is off.
  put_row(store(), {.page_id = "unsteered", .title = "B", .hashes = {{"src/shop/orders.py", orders}}});
  // The steering entry matches, so in the first two cases the outdated source hash alone makes
  // this page stale.
  put_row(
      store(),
      {.page_id = "edited", .title = "C", .hashes = {{"src/shop/orders.py", "old"}, {sentinel, steering}}});
  // Apart from its level this row equals the unsteered one, yet it is in none of the expected
  // lists: a page of level note is not reported even without a steering entry.
  put_row(store(),
          {.page_id = "note", .title = "D", .level = "note", .hashes = {{"src/shop/orders.py", orders}}});
  // Names a source that the index does not hold. A recorded file without a current hash counts as
  // changed, not as something to pass over.
  put_row(store(),
          {.page_id = "gone", .title = "E", .hashes = {{"src/removed.py", "h"}, {sentinel, steering}}});
  const std::vector<Json> pages = store().get_wiki_pages("main");

  struct Case {
    std::string name;
    std::optional<config::WikiConfig> config;
    Texts stale;
  };
  const std::vector<Case> cases = {
      {"no wiki section: steering counts", std::nullopt, {"unsteered", "edited", "gone"}},
      {"steering on", wiki_section({{"steering", true}}), {"unsteered", "edited", "gone"}},
      // Off, the expected steering hash is empty: a page built under steering is stale, one built
      // without it is not.
      {"steering off", wiki_section({{"steering", false}}), {"fresh", "edited", "gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional becomes a pointer because the service takes a null configuration to mean that
    // no wiki section exists, and steering then counts as if switched on. The lists are compared
    // in order.
    EXPECT_EQ(_wiki_stale_pages(store(), pages, root(), c.config ? &*c.config : nullptr), c.stale);
  }
}

TEST_F(WikiPagesTest, SteeringSwitchedOffReadsNoSteeringFile) {
  // The unclosed bracket makes the file invalid YAML, so any attempt to read it leaves a warning.
  // Counting warnings thus shows whether the file was read.
  write_file(root() / "memory/lorebook/steering.yaml", "notes: [unclosed\n");
  const config::WikiConfig off = wiki_section({{"steering", false}});
  const config::WikiConfig on = wiki_section({{"steering", true}});
  const auto warnings = [](const LogCapture& log) {
    int count = 0;
    for (const auto& entry : log.entries())
      count += entry.message.starts_with("Ignoring unreadable steering.yaml");
    return count;
  };
  {
    // This capture lives in its own block so that it ends before the next one starts and the two
    // counts stay separate.
    LogCapture log("halvet_mordane.workers.pagesmith");
    EXPECT_TRUE(_wiki_stale_pages(store(), {}, root(), &off).empty());
    EXPECT_EQ(warnings(log), 0);
  }
  LogCapture log("halvet_mordane.workers.pagesmith");
  // The page list is empty here too, so the single warning shows that the steering file is read
  // once per call and not once per page.
  EXPECT_TRUE(_wiki_stale_pages(store(), {}, root(), &on).empty());
  EXPECT_EQ(warnings(log), 1);  // read, found bad, ignored: stale pages are still computed
}

TEST(WikiStalePagesTest, IndexPathsWithBackslashesMatchTheirForwardSlashForm) {
  // Uses its own repository because the update below rewrites the files table, which the shared
  // fixture does not restore between tests.
  IndexedRepo repo;
  repo.write("src/app/main.py", "def main():\n    return 0\n").index();
  const std::string hash = repo.repo().get_file_content_hashes().at("src/app/main.py");
  testing_database(repo.repo())
      .execute("UPDATE files SET path = ? WHERE path = ?",
               {std::string("src\\app\\main.py"), std::string("src/app/main.py")});
  // Makes sure the store hands the backslashes back unchanged. If it converted them itself, the
  // test would pass without the stale check doing any conversion.
  ASSERT_TRUE(repo.repo().get_file_content_hashes().contains("src\\app\\main.py"));

  put_row(repo.repo(), {.page_id = "current", .title = "A", .hashes = {{"src/app/main.py", hash}}});
  // The counterpart with a wrong hash: it shows that the converted path is really compared, and
  // that pages are not simply reported as current.
  put_row(repo.repo(), {.page_id = "outdated", .title = "B", .hashes = {{"src/app/main.py", "old"}}});
  const config::WikiConfig off = wiki_section({{"steering", false}});
  EXPECT_EQ(_wiki_stale_pages(repo.repo(), repo.repo().get_wiki_pages("main"), repo.root(), &off),
            Texts{"outdated"});
}

// --- export -----------------------------------------------------------------------------------------------

TEST_F(WikiPagesTest, ExportJoinsPagesInImportanceOrderWithTheirTextsNormalised) {
  // Rows go in from low to high importance and in alphabetical order, the reverse of the expected
  // output, so neither insertion order nor the page id can produce the right result by chance.
  put_row(store(), {.page_id = "alpha", .title = "Alpha", .importance = "low"});
  put_row(store(), {.page_id = "mid", .title = "Mid", .importance = "medium", .summary = "unused"});
  put_row(store(), {.page_id = "zeta", .title = "Zeta", .importance = "high"});
  // Covers both foreign line ends: CR LF and a lone CR each become one line feed, giving "#
  // Zeta\nfirst\nsecond\n".
  write_file(wiki_dir() / "pages/zeta.md", "# Zeta\r\nfirst\rsecond\r\n");
  // Three bytes are invalid and each turns into its own U+FFFD, while the text around them stays.
  // The page's summary is absent from the bundle because the file could be read.
  write_file(wiki_dir() / "pages/mid.md", "caf\xe9 \xff\xfe ok\n");  // not UTF-8

  const Json exported = export_main();

  EXPECT_EQ(keys_of(exported), (Texts{"status", "branch", "pages", "markdown_bundle", "manifest"}));
  EXPECT_EQ(exported.at("status"), "ok");
  EXPECT_EQ(exported.at("branch"), "main");
  EXPECT_EQ(exported.at("pages"), 3);
  // The missing file with an empty summary contributes its heading and three line feeds.
  EXPECT_EQ(exported.at("markdown_bundle"), std::string("# Zeta\nfirst\nsecond\n") + std::string(kSeparator) +
                                                "caf\uFFFD \uFFFD\uFFFD ok\n" + std::string(kSeparator) +
                                                "# Alpha\n\n\n");
  EXPECT_EQ(exported.at("manifest"), Json::object());
}

TEST_F(WikiPagesTest, ExportOfABranchWithoutPagesStillCarriesTheManifest) {
  write_file(wiki_dir() / "manifest.json", R"({"schema_version": 1, "branch": "main", "pages": []})");
  // No rows exist, so the bundle is empty without a separator, and the manifest is still read from
  // disk.
  const Json exported = export_main();
  EXPECT_EQ(exported,
            (Json{{"status", "ok"},
                  {"branch", "main"},
                  {"pages", 0},
                  {"markdown_bundle", ""},
                  {"manifest", {{"schema_version", 1}, {"branch", "main"}, {"pages", Json::array()}}}}));
}

TEST_F(WikiPagesTest, ExportManifestIsTheObjectReadOrAnEmptyOne) {
  TempDir outside;
  struct Case {
    std::string name;
    std::function<void(const fs::path& manifest)> plant;
    Json manifest;
  };
  const std::vector<Case> cases = {
      {"an object, key order kept",
       [](const fs::path& m) { write_file(m, R"({"z": 1, "a": [true, 2.5], "m": {"k": null}})"); },
       Json{{"z", 1}, {"a", {true, 2.5}}, {"m", {{"k", nullptr}}}}},
      {"CR LF line ends and a stray byte in a text",
       [](const fs::path& m) { write_file(m, "{\r\n\"title\": \"caf\xe9\"\r\n}"); },
       Json{{"title", "caf\uFFFD"}}},
      {"missing", [](const fs::path&) {}, Json::object()},
      {"not JSON", [](const fs::path& m) { write_file(m, "{\"pages\": ["); }, Json::object()},
      {"JSON but no object", [](const fs::path& m) { write_file(m, "[1, 2]"); }, Json::object()},
      {"a directory", [](const fs::path& m) { fs::create_directories(m); }, Json::object()},
      {"a link out of the repository",
       [&](const fs::path& m) {
         // The link's target is a valid JSON object. An empty manifest therefore means that the
         // link was refused, not that its content failed to parse.
         write_file(outside / "manifest.json", R"({"secret": true})");
         // Clearing before the case removed memory/, and create_symlink does not create parent
         // directories.
         fs::create_directories(m.parent_path());
         fs::create_symlink(outside / "manifest.json", m);
       },
       Json::object()},
      {"a FIFO",
       [](const fs::path& m) {
         fs::create_directories(m.parent_path());
         // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
         // An export that opened it that way would hang instead of failing.
         ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0);
       },
       Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases put different kinds of entry at one path, so the previous one has to go before the
    // next is planted.
    clear();
    c.plant(wiki_dir() / "manifest.json");
    EXPECT_EQ(export_main().at("manifest"), c.manifest);
  }
}

TEST_F(WikiPagesTest, ExportNeverReadsAPageFilePlantedByAHostileClone) {
  TempDir outside;
  std::map<std::string, std::string> expected_segments;
  for (const test_support::PageTrap& trap : test_support::page_traps()) {
    // The trap decides where its file lies and returns the path for the row. A page with that row
    // must export as its title and summary, exactly like a page whose file is missing.
    const std::string rel_path = trap.plant(root(), wiki_dir(), outside.path());
    put_row(store(), {.page_id = trap.page_id,
                      .title = "Trap " + trap.page_id,
                      .rel_path = rel_path,
                      .summary = "summary of " + trap.page_id});
    expected_segments[trap.page_id] = "# Trap " + trap.page_id + "\n\nsummary of " + trap.page_id + "\n";
  }

  const Json exported = export_main();

  std::string expected;
  // The expected bundle follows the store's own order, so this test depends on the traps' contents
  // and not on how rows are sorted.
  for (const Json& row : store().get_wiki_pages("main")) {
    if (!expected.empty()) expected += kSeparator;
    expected += expected_segments.at(row.at("page_id").get<std::string>());
  }
  EXPECT_EQ(exported.at("pages"), expected_segments.size());
  EXPECT_EQ(exported.at("markdown_bundle"), expected);
  // States the main point directly, independent of how the expected bundle was put together.
  EXPECT_EQ(exported.at("markdown_bundle").get<std::string>().find(kSecret), std::string::npos);
}

TEST_F(WikiPagesTest, ExportThroughALinkedPageSetOrOneOutsideTheRepositoryReadsNoFile) {
  TempDir outside;
  // Page and manifest both exist with readable content, so the fallback text and the empty
  // manifest below can only come from refusing to read them.
  write_file(outside / "memory/lorebook/main/pages/page.md", kSecret);
  write_file(outside / "memory/lorebook/main/manifest.json", R"({"secret": true})");
  put_row(store(), {.page_id = "page", .title = "Page", .summary = "the summary"});
  const std::string fallback = "# Page\n\nthe summary\n";

  // The page set lies outside the repository root.
  const Json foreign = _wiki_export(store(), outside / "memory/lorebook/main", "main", root());
  EXPECT_EQ(foreign.at("markdown_bundle"), fallback);
  EXPECT_EQ(foreign.at("manifest"), Json::object());

  // The committed memory/ directory is a link to it.
  fs::create_symlink(outside / "memory", root() / "memory");
  const Json linked = export_main();
  EXPECT_EQ(linked.at("markdown_bundle"), fallback);
  EXPECT_EQ(linked.at("manifest"), Json::object());
  // Removes only the link; fs::remove does not follow it to the directory outside.
  fs::remove(root() / "memory");
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
