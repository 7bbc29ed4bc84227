// The `wiki` tool's entry over a real indexed git repository: dispatch, the status report and its
// coverage, the page list window, reading one page (also when a hostile clone planted its file), the
// lint and its log line, the default-branch rule, a whole structural build with the TF-IDF embedding
// engine, and the agent's own page writing through plan, page context and save. Chat models are the
// scripted loopback server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actiondesk/page_traps.h"
#include "actiondesk/wiki_support.h"
#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/chat_server.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::keys_of;
using test_support::wiki_section;

namespace fs = std::filesystem;
using test_support::chat_reply;
using test_support::chat_settings;
using test_support::ChatServer;
using test_support::IndexedRepo;
using test_support::TempDir;
using test_support::write_file;
using Texts = std::vector<std::string>;
using Hashes = std::vector<std::pair<std::string, std::string>>;

// Follows "Unknown action: " and the rejected name directly, so it opens with the full stop; an
// empty action gives "Unknown action: . Must be one of: ...". The dispatch test compares the whole
// reply, so the wording and the order of the ten names are both fixed here.
constexpr const char* kUnknownSuffix =
    ". Must be one of: ask, generate, status, list, read, export, lint, plan, page_context, save_page";
// Expected reply when generate is allowed on the branch but lacks the engine or one of the two
// config sections. It is compared as a whole object, so a change of wording in the tool has to be
// repeated here.
const Json kGenerateUnavailable = {
    {"status", "unavailable"},
    {"message",
     "generate requires the embedding engine and configuration; use the daemon (it runs generation in the "
     "background)."}};
// The one refusal that plan, page_context and save_page share. It differs from the generate
// refusal in its message, so the tests can tell which group of actions answered.
const Json kAgentUnavailable = {
    {"status", "unavailable"},
    {"message", "wiki agent actions require the embedding engine and configuration"}};

// Log entries are appended, so the last line belongs to the newest call. An empty log yields an
// empty string, which makes the ends_with checks fail cleanly, where back() on an empty vector
// would be undefined.
std::string last_line(const fs::path& path) {
  const std::vector<std::string> lines = utils::text::splitlines(test_support::read_file(path));
  return lines.empty() ? std::string() : lines.back();
}

// Describes one stored page for put_row. The defaults make {.page_id = "p"} a written module page
// of medium importance without source files. Cases fill it with designated initializers, which
// must follow the declaration order, so moving a member breaks the initializers that name it.
struct Row {
  std::string page_id;
  std::string title{};
  std::vector<std::string> files{};
  std::string level = "module";
  bool written = true;  // false: a plan skeleton row, no prose yet
  std::string summary{};
  std::string importance = "medium";
};

// Stores the database row and nothing else: rel_path names a markdown file that the test must
// write itself if it wants page text. An empty title falls back to the page id, an empty file list
// leaves source_files unset, and the content hash is what sets a written page apart from a plan
// skeleton.
void put_row(storage::Repository& repo, const Row& row, const std::string& branch = "main") {
  storage::WikiPageFields fields;
  fields.level = row.level;
  fields.importance = row.importance;
  fields.rel_path = "pages/" + row.page_id + ".md";
  fields.summary = row.summary;
  if (!row.files.empty()) fields.source_files = row.files;
  if (row.written) fields.content_hash = "c-" + row.page_id;
  repo.upsert_wiki_page(branch, row.page_id, row.title.empty() ? row.page_id : row.title, fields);
}

// Sixteen production files in four packages and one test file, committed on "main" and indexed once
// for the suite; every test starts without pages, build state or page-set files.
class WikiToolTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The files are written and committed before index() runs, so
  // the index and the git history describe the same tree. The tests share this repository and
  // engine, so whatever a test changes outside the page sets it has to undo itself.
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo(/*git=*/true);
    for (const std::string package : {"shop", "billing", "util", "api"}) {
      for (const std::string module : {"alpha", "beta", "gamma", "delta"}) {
        repo_->write("src/" + package + "/" + module + ".py",
                     "def " + module + "_" + package + "(value):\n    \"\"\"Handles " + package +
                         " values.\"\"\"\n    return value\n\n\nclass " + module + "_" + package +
                         "_store:\n    def keep(self, value):\n        return " + module + "_" + package +
                         "(value)\n");
      }
    }
    // The seventeenth source file. It enters the coverage total when include_tests is set, which
    // is why the expected totals are 16 by default and 17 on request.
    repo_->write("tests/test_alpha.py", "def test_alpha():\n    assert True\n");
    repo_->commit("fixture");
    repo_->index();
    engine_ = new engines::EmbeddingEngine(std::make_shared<engines::TFIDFEmbeddingBackend>());
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete repo_;
  }
  // Clearing both before and after means a test neither inherits page sets nor leaves them behind,
  // even when one of its assertions ended it early.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() { repo_->clear_page_sets(); }

  static storage::Repository& store() { return repo_->repo(); }
  static const fs::path& root() { return repo_->root(); }
  // Each branch has its own directory below memory/lorebook, and a branch such as feature/x
  // becomes two nested levels. steering.yaml sits one level higher, beside the branch directories.
  static fs::path wiki_dir(const std::string& branch = "main") {
    return root() / "memory" / "lorebook" / branch;
  }

  // The bare request: repository root, branch and page directory, with no engine, config section
  // or chat client set. Tests add what a case needs, so a test that uses this helper alone also
  // shows that the action works without those.
  static WikiParams params(const std::string& branch = "main") {
    WikiParams p;
    p.repo_root = root();
    p.branch = branch;
    p.wiki_dir = wiki_dir(branch);
    return p;
  }
  // Params that let a build or an agent action run: the engine and both sections.
  static WikiParams equipped(const config::WikiConfig& wiki_config, const std::string& branch = "main") {
    WikiParams p = params(branch);
    p.embedding_engine = engine_;
    // The params keep the address of the caller's section, not a copy. The section must therefore
    // be a named variable that outlives the params; a temporary passed to this helper would leave
    // a dangling pointer.
    p.wiki_config = &wiki_config;
    p.generation_config = &generation_;
    return p;
  }
  // Goes through the public entry with the suite's shared store, so each test covers the dispatch
  // by name as well as the action behind it.
  static Json call(std::string_view action, const WikiParams& p) { return handle_wiki(store(), action, p); }

  static IndexedRepo* repo_;
  static engines::EmbeddingEngine* engine_;
  // A default generation section is enough for the builds here: equipped() sets no chat client,
  // and the build tests expect used_llm to be false.
  static const config::GenerationConfig generation_;
};

IndexedRepo* WikiToolTest::repo_ = nullptr;
engines::EmbeddingEngine* WikiToolTest::engine_ = nullptr;
const config::GenerationConfig WikiToolTest::generation_;

// --- dispatch ---------------------------------------------------------------------------------------------

TEST_F(WikiToolTest, AnActionOutsideTheTenIsRefusedByName) {
  // Near misses of real names: other letter case, a trailing blank, a hyphen for the underscore,
  // camel case. Each must be refused with its spelling echoed unchanged, which shows that the
  // dispatch neither trims nor folds the name.
  for (const std::string action : {"Status", "STATUS", "", "delete", "ask ", "page-context", "savePage"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(call(action, params()), (Json{{"error", "Unknown action: " + action + kUnknownSuffix}}));
  }
}

// --- status -----------------------------------------------------------------------------------------------

TEST_F(WikiToolTest, StatusOfABranchWithoutPagesAndWithoutConfiguration) {
  const Json status = call("status", params());
  // The full report is compared, so an added or dropped key fails here. The total is 16 although
  // 17 files were committed, because the test file is left out by default. Without a stored build
  // state, last_built and model are null, not absent.
  EXPECT_EQ(status, (Json{{"built", false},
                          {"branch", "main"},
                          {"enabled", false},
                          {"configured", false},
                          {"pages", 0},
                          {"files_covered", 0},
                          {"total_sources", 16},
                          {"coverage_pct", 0.0},
                          {"last_built", nullptr},
                          {"model", nullptr},
                          {"stale_pages", Json::array()}}));
  // The JSON library treats the integer 0 and the float 0.0 as equal, so the comparison above
  // would accept either. This check pins the type that clients receive.
  EXPECT_TRUE(status.at("coverage_pct").is_number_float());
}

TEST_F(WikiToolTest, StatusCoverageCountsDocumentedProductionFiles) {
  // Mixes three spellings of an exclusion: a directory, a directory with a trailing slash, and a
  // single file. Billing, util and api remove twelve files and shop/beta.py one more, so 16 - 13 =
  // 3 sources remain.
  const std::string steering =
      "exclude_paths:\n  - src/billing\n  - src/util\n  - src/api/\n  - src/shop/beta.py\n";
  // wiki_values separates two situations: none passes a null section to the tool, while an empty
  // object passes a section with its default values. Both must apply steering.yaml; the value
  // steering: false turns it off.
  struct Case {
    std::string name;
    std::optional<Json> wiki_values;  // none: no wiki section
    std::string steering;             // steering.yaml, "" for none
    std::vector<Row> rows;
    std::int64_t covered;
    std::int64_t total;
    double pct;
  };
  // The percentage is covered / total with one decimal: 1/16 is 6.25 and gives 6.2, 2/17 is 11.76
  // and gives 11.8. Coverage counts distinct files that are in the total, so in "three of eight"
  // src/util/alpha.py adds nothing because steering excludes util. An empty total gives 0.0 and no
  // division by zero.
  const std::vector<Case> cases = {
      {"one of sixteen: a tie rounds to the even digit",
       std::nullopt,
       "",
       {{.page_id = "p", .files = {"src/shop/alpha.py"}}},
       1,
       16,
       6.2},
      {"six of sixteen, a file shared by two pages counted once",
       Json::object(),
       "",
       {{.page_id = "p", .files = {"src/shop/alpha.py", "src/shop/beta.py", "src/shop/gamma.py"}},
        {.page_id = "q",
         .files = {"src/shop/gamma.py", "src/util/alpha.py", "src/util/beta.py", "src/api/alpha.py"}}},
       6,
       16,
       37.5},
      {"three of eight",
       Json::object(),
       "exclude_paths: [src/billing, src/util]\n",
       {{.page_id = "p",
         .files = {"src/shop/alpha.py", "src/api/beta.py", "src/api/gamma.py", "src/util/alpha.py"}}},
       3,
       8,
       37.5},
      {"one of three once steering excludes thirteen",
       Json::object(),
       steering,
       {{.page_id = "p", .files = {"src/shop/alpha.py", "src/billing/alpha.py"}}},
       1,
       3,
       33.3},
      {"no wiki section: steering applies",
       std::nullopt,
       steering,
       {{.page_id = "p", .files = {"src/shop/alpha.py", "src/billing/alpha.py"}}},
       1,
       3,
       33.3},
      {"steering switched off",
       Json{{"steering", false}},
       steering,
       {{.page_id = "p", .files = {"src/shop/alpha.py", "src/billing/alpha.py"}}},
       2,
       16,
       12.5},
      {"tests excluded by default",
       Json::object(),
       "",
       {{.page_id = "p", .files = {"src/shop/alpha.py", "tests/test_alpha.py"}}},
       1,
       16,
       6.2},
      {"tests included on request",
       Json{{"include_tests", true}},
       "",
       {{.page_id = "p", .files = {"src/shop/alpha.py", "tests/test_alpha.py"}}},
       2,
       17,
       11.8},
      {"files the index does not hold",
       Json::object(),
       "",
       {{.page_id = "p", .files = {"src/gone.py", "README.md"}}},
       0,
       16,
       0.0},
      {"research notes and plan skeletons document nothing",
       Json::object(),
       "",
       {{.page_id = "note-x", .files = {"src/shop/alpha.py"}, .level = "note"},
        {.page_id = "planned", .files = {"src/shop/beta.py"}, .written = false}},
       0,
       16,
       0.0},
      {"nothing documentable",
       Json::object(),
       "exclude_paths: [src]\n",
       {{.page_id = "p", .files = {"src/shop/alpha.py"}}},
       0,
       0,
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the branch, the page id "p" and one steering.yaml. Without this reset a case
    // would see the rows and exclusions of the case before it; "tests excluded by default", for
    // example, expects 16 sources right after cases that wrote a steering file.
    clear();
    if (!c.steering.empty()) write_file(root() / "memory/lorebook/steering.yaml", c.steering);
    for (const Row& row : c.rows) put_row(store(), row);
    // Held in a variable of the loop body because the params take its address below; it has to
    // stay alive until the call returns.
    const std::optional<config::WikiConfig> section =
        c.wiki_values ? std::optional<config::WikiConfig>(wiki_section(*c.wiki_values)) : std::nullopt;
    WikiParams p = params();
    p.wiki_config = section ? &*section : nullptr;

    const Json status = call("status", p);

    EXPECT_EQ(status.at("built"), true);
    // Rows of each kind count as pages. In the case with a note and a skeleton the report says
    // built with 2 pages, while files_covered stays 0.
    EXPECT_EQ(status.at("pages"), c.rows.size());
    EXPECT_EQ(status.at("files_covered"), c.covered);
    EXPECT_EQ(status.at("total_sources"), c.total);
    // An exact comparison of doubles: the tool has to return the rounded value itself, such as
    // 6.2, and not an unrounded 6.25 for the client to format.
    EXPECT_EQ(status.at("coverage_pct").get<double>(), c.pct);
  }
}

TEST_F(WikiToolTest, StatusReportsTheBuildStateStalePagesAndTheChatClient) {
  // Taken from the index, so the page stored with it counts as up to date. A page is stale when a
  // hash stored with it differs from the one the index holds now.
  const std::string hash = store().get_file_content_hashes().at("src/shop/alpha.py");
  storage::WikiPageFields current;
  current.source_files = Texts{"src/shop/alpha.py"};
  current.source_hashes = Hashes{{"src/shop/alpha.py", hash}};
  current.content_hash = "c1";
  store().upsert_wiki_page("main", "current", "Current", current);
  // A copy of the current page with one field changed, so the source hash is the only thing that
  // can make it stale. Both pages document the same file, which keeps files_covered at 1.
  storage::WikiPageFields outdated = current;
  outdated.source_hashes = Hashes{{"src/shop/alpha.py", "an older hash"}};
  store().upsert_wiki_page("main", "outdated", "Outdated", outdated);
  store().upsert_wiki_state("main", {.last_built_at = "2026-03-04T05:06:07+00:00", .model = "test-model"});

  ChatServer server({chat_reply("unused")});
  engines::LLMClient configured(chat_settings(server.base_url()));
  engines::LLMSettings keyless = chat_settings(server.base_url());
  // The address of the server stays set, so the missing key alone decides that this client does
  // not count as configured.
  keyless.api_key.reset();
  engines::LLMClient unconfigured(keyless);
  const config::WikiConfig section = wiki_section({{"enabled", true}, {"steering", false}});

  struct Case {
    std::string name;
    engines::LLMClient* client;
    bool configured;
  };
  for (const Case& c : std::vector<Case>{{"configured client", &configured, true},
                                         {"client without a key", &unconfigured, false},
                                         {"no client", nullptr, false}}) {
    SCOPED_TRACE(c.name);
    WikiParams p = params();
    p.llm_client = c.client;
    p.wiki_config = &section;
    // The expected model comes from the stored build state: it is reported even in the case
    // without any client. The three cases differ in the configured flag alone.
    EXPECT_EQ(call("status", p), (Json{{"built", true},
                                       {"branch", "main"},
                                       {"enabled", true},
                                       {"configured", c.configured},
                                       {"pages", 2},
                                       {"files_covered", 1},
                                       {"total_sources", 16},
                                       {"coverage_pct", 6.2},
                                       {"last_built", "2026-03-04T05:06:07+00:00"},
                                       {"model", "test-model"},
                                       {"stale_pages", {"outdated"}}}));
  }
  EXPECT_TRUE(server.requests().empty());  // being configured is a setting, not a call
}

// --- list -------------------------------------------------------------------------------------------------

TEST_F(WikiToolTest, ListCutsItsWindowFromThePagesInOrder) {
  // Three digits with leading zeros make the text order of the ids equal to their numeric order,
  // so page-100 is at position 100 whether rows are sorted by id or by insertion. The buffer holds
  // the eight characters and the terminator with room to spare.
  char id[16];
  for (int i = 0; i < 120; ++i) {
    std::snprintf(id, sizeof id, "page-%03d", i);
    put_row(store(), {.page_id = id, .title = std::string("Title ") + id}, "listing");
  }
  // offset and limit are what the caller asks for; reported_offset is what the answer must state.
  // They part when the request is negative: -5 is reported as 0, while 500 is past the end and
  // still comes back as 500.
  struct Case {
    std::int64_t offset;
    std::int64_t limit;
    std::size_t items;
    std::string first;  // "" when there are no items
    bool truncated;
    bool has_more;
    std::int64_t reported_offset;
  };
  // The pair 70 and 69 tests the edge: 70 + 50 = 120 reaches the last page, so nothing is left,
  // while 69 + 50 = 119 leaves one page and sets both flags. A limit of 0 at offset 10 returns no
  // items yet still reports more, since 110 pages follow.
  const std::vector<Case> cases = {
      {0, 50, 50, "page-000", true, true, 0},
      {100, 50, 20, "page-100", false, false, 100},
      {70, 50, 50, "page-070", false, false, 70},
      {69, 50, 50, "page-069", true, true, 69},
      {120, 50, 0, "", false, false, 120},
      {500, 10, 0, "", false, false, 500},
      {0, 200, 120, "page-000", false, false, 0},
      // Outside the schema: no window counted from the end.
      {-5, 3, 3, "page-000", true, true, 0},
      {10, 0, 0, "", true, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    WikiParams p = params("listing");
    p.offset = c.offset;
    p.limit = c.limit;
    const Json listed = call("list", p);
    // Compares the order of the keys as well as their names.
    EXPECT_EQ(keys_of(listed), (Texts{"pages", "total_count", "offset", "truncated", "has_more"}));
    // Stops the test on a wrong size, because front() below must not be called on an empty array.
    ASSERT_EQ(listed.at("pages").size(), c.items);
    if (c.items > 0) {
      EXPECT_EQ(listed.at("pages").front().at("page_id"), c.first);
    }
    EXPECT_EQ(listed.at("total_count"), 120);
    EXPECT_EQ(listed.at("offset"), c.reported_offset);
    EXPECT_EQ(listed.at("truncated"), c.truncated);
    EXPECT_EQ(listed.at("has_more"), c.has_more);
  }
}

TEST_F(WikiToolTest, ListItemsCarryTheRowsFieldsAndTheirFileCount) {
  storage::WikiPageFields fields;
  fields.level = "api";
  fields.importance = "high";
  fields.parent_section = "Interfaces";
  fields.source_files = Texts{"src/api/alpha.py", "src/api/beta.py"};
  // The file count in the list item is derived from source_files: two paths stored here, 2
  // expected below. The paths themselves are not part of the item.
  store().upsert_wiki_page("main", "api-surface", "API surface", fields);
  put_row(store(), {.page_id = "bare", .title = "Bare", .importance = "low"});

  const Json pages = call("list", params()).at("pages");
  // The time of storing is not known in advance, so the expected generated_at is read from the
  // row.
  const Json first = *store().get_wiki_page("main", "api-surface");
  ASSERT_EQ(pages.size(), 2U);
  EXPECT_EQ(pages[0], (Json{{"page_id", "api-surface"},
                            {"title", "API surface"},
                            {"level", "api"},
                            {"importance", "high"},
                            {"parent_section", "Interfaces"},
                            {"source_files_count", 2},
                            {"generated_at", first.at("generated_at")}}));
  EXPECT_EQ(pages[1].at("page_id"), "bare");
  // at() throws for a missing key, so this also shows that an unset section is delivered as null
  // and not left out.
  EXPECT_EQ(pages[1].at("parent_section"), nullptr);
  EXPECT_EQ(pages[1].at("source_files_count"), 0);
}

// --- read -------------------------------------------------------------------------------------------------

TEST_F(WikiToolTest, ReadReturnsThePageTextDecodedWithItsLists) {
  storage::WikiPageFields fields;
  fields.rel_path = "pages/orders.md";
  // A marker: this text would turn up as the content if the tool fell back to the summary although
  // the page file can be read.
  fields.summary = "not used";
  fields.source_files = Texts{"src/shop/alpha.py"};
  fields.related_pages = Texts{"overview"};
  fields.citations = std::vector<Json>{{{"path", "src/shop/alpha.py"}, {"line_start", 1}, {"line_end", 3}}};
  store().upsert_wiki_page("main", "orders", "Orders", fields);
  // Covers three decodings at once. The CRLF becomes one newline, each of the two lone carriage
  // returns becomes its own newline, and the byte A3, which is not valid UTF-8 by itself, becomes
  // the replacement character U+FFFD.
  write_file(wiki_dir() / "pages/orders.md", "# Orders\r\nPrices in \xa3\r\rend");

  WikiParams p = params();
  p.page_id = "orders";
  // Full equality also shows that a page fitting in one answer carries no offset, content_chars or
  // has_more keys; the large page of the next test does.
  EXPECT_EQ(call("read", p),
            (Json{{"page_id", "orders"},
                  {"title", "Orders"},
                  {"content", "# Orders\nPrices in \uFFFD\n\nend"},
                  {"citations", {{{"path", "src/shop/alpha.py"}, {"line_start", 1}, {"line_end", 3}}}},
                  {"source_files", {"src/shop/alpha.py"}},
                  {"related_pages", {"overview"}}}));
}

// A page of a megabyte, with characters that the answer's text escapes, read a slice at a time.
TEST_F(WikiToolTest, ReadOfALargePageComesInSlicesThatFitAndJoinToThePage) {
  std::string page;
  // Stops with the first line that brings the text to 1,048,576 bytes. Each line mixes characters
  // of two and four bytes with quotes, backslashes and tabs, so bytes, characters and the escaped
  // JSON length all differ, and a slice measured in the wrong unit shows up.
  for (int line = 0; page.size() < (1u << 20); ++line)
    page += "Line " + std::to_string(line) + ": caf\u00e9 \"quoted\" \\ tab\there \U0001F600 done.\n";
  store().upsert_wiki_page("main", "large", "Large", {.rel_path = "pages/large.md"});
  write_file(wiki_dir() / "pages/large.md", page);

  WikiParams p = params();
  p.page_id = "large";
  std::string joined;
  std::int64_t total = 0;
  // The loop normally leaves through the break; the bound keeps a has_more that stays true from
  // hanging the suite.
  for (int slices = 0; slices < 1000; ++slices) {
    // Offsets count code points, not bytes. The word "café" is four characters but five bytes, so
    // using joined.size() would skip text after the first slice.
    p.offset = static_cast<std::int64_t>(utils::text::cp_len(joined));
    const Json slice = call("read", p);
    // The budget applies to the answer as a whole, with its keys, hint and escapes, and not to the
    // page text alone.
    EXPECT_LE(replyforms::answer_bytes(slice), replyforms::kAnswerBudgetBytes);
    EXPECT_EQ(slice.at("offset"), p.offset);
    total = slice.at("content_chars").get<std::int64_t>();
    joined += slice.at("content").get<std::string>();
    if (!slice.at("has_more").get<bool>()) {
      EXPECT_FALSE(slice.contains("hint"));
      break;
    }
    const auto end = static_cast<std::int64_t>(utils::text::cp_len(joined));
    // The range in the hint counts from 1 and includes its end, while offset counts from 0, so the
    // same number serves twice: a first slice of 1000 characters reads "1-1000" and continues with
    // offset=1000.
    EXPECT_EQ(slice.at("hint"), "Showing characters " + std::to_string(p.offset + 1) + "-" +
                                    std::to_string(end) + " of " + std::to_string(total) +
                                    ". Use offset=" + std::to_string(end) + " to read on.");
  }
  // Byte equality after joining proves that the slices leave no gap, do not overlap and do not cut
  // a character in two.
  EXPECT_EQ(joined, page);
  EXPECT_EQ(total, static_cast<std::int64_t>(utils::text::cp_len(page)));

  // A negative offset reads from the start; one past the end reads nothing and has nothing more.
  p.offset = -5;
  const Json from_start = call("read", p);
  EXPECT_EQ(from_start.at("offset"), 0);
  // rfind with position 0 tests for a prefix: the slice must be the beginning of the page.
  EXPECT_EQ(page.rfind(from_start.at("content").get<std::string>(), 0), 0u);
  p.offset = total + 10;
  const Json past = call("read", p);
  EXPECT_EQ(past.at("content"), "");
  EXPECT_EQ(past.at("has_more"), false);
}

TEST_F(WikiToolTest, ReadRefusesAMissingPageId) {
  put_row(store(), {.page_id = "known"});
  struct Case {
    OptionalText page_id;
    Json expected;
  };
  // An absent id and an empty one are the same mistake and get the same message. An id that was
  // given but not found is echoed in page_id, and the last case shows that the lookup is case
  // sensitive although "known" exists.
  const std::vector<Case> cases = {
      {std::nullopt, {{"error", "page_id is required for action='read'"}}},
      {"", {{"error", "page_id is required for action='read'"}}},
      {"unknown", {{"error", "Wiki page not found: unknown"}, {"page_id", "unknown"}}},
      {"KNOWN", {{"error", "Wiki page not found: KNOWN"}, {"page_id", "KNOWN"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_id.value_or("<absent>"));
    WikiParams p = params();
    p.page_id = c.page_id;
    EXPECT_EQ(call("read", p), c.expected);
  }
}

TEST_F(WikiToolTest, ReadOfAnUnreadableOrPlantedPageFileGivesTheStoredSummary) {
  TempDir outside;
  for (const test_support::PageTrap& trap : test_support::page_traps()) {
    SCOPED_TRACE(trap.page_id);
    // The trap sets up its file first and returns the path that the row must carry. The read then
    // follows that path from the stored row, just as it would for an ordinary page.
    const std::string rel_path = trap.plant(root(), wiki_dir(), outside.path());
    storage::WikiPageFields fields;
    fields.rel_path = rel_path;
    fields.summary = "summary of " + trap.page_id;
    store().upsert_wiki_page("main", trap.page_id, "Trap", fields);
    WikiParams p = params();
    p.page_id = trap.page_id;
    const Json page = call("read", p);
    // The call answers with the summary and without an error, so a page whose file cannot be used
    // stays readable in short form. The lists were left unset in the row and come back as empty
    // arrays, not null.
    EXPECT_EQ(page.at("content"), "summary of " + trap.page_id);
    EXPECT_EQ(page.at("citations"), Json::array());
    EXPECT_EQ(page.at("source_files"), Json::array());
    EXPECT_EQ(page.at("related_pages"), Json::array());
  }
  // Neither a page file nor a summary exists for this row, so the fallback itself has nothing to
  // give; the content must then be an empty string.
  put_row(store(), {.page_id = "no-summary"});
  WikiParams p = params();
  p.page_id = "no-summary";
  EXPECT_EQ(call("read", p).at("content"), "");
}

// --- export through the entry ----------------------------------------------------------------------------

TEST_F(WikiToolTest, ExportNeedsNeitherClientNorConfiguration) {
  put_row(store(), {.page_id = "guide", .title = "Guide", .summary = "How to."});
  write_file(wiki_dir() / "pages/guide.md", "# Guide\n\nStep one.\n");
  write_file(wiki_dir() / "manifest.json", R"({"branch": "main"})");
  // The bundle holds the text of the page file and not the summary. The manifest comes back as a
  // parsed object, not as the file's text. With one page the bundle equals that page exactly.
  EXPECT_EQ(call("export", params()), (Json{{"status", "ok"},
                                            {"branch", "main"},
                                            {"pages", 1},
                                            {"markdown_bundle", "# Guide\n\nStep one.\n"},
                                            {"manifest", {{"branch", "main"}}}}));
}

// --- lint -------------------------------------------------------------------------------------------------

TEST_F(WikiToolTest, LintOfABranchWithoutPagesLogsZeroFindings) {
  const Json result = call("lint", params());
  // Without pages the summary has two keys; by_severity and llm_tier are missing from the result,
  // although the log line below still spells both out with empty values.
  EXPECT_EQ(
      result,
      (Json{{"branch", "main"}, {"findings", Json::array()}, {"summary", {{"pages", 0}, {"findings", 0}}}}));
  EXPECT_TRUE(
      last_line(wiki_dir() / "log.md").ends_with("] lint | findings=0 by_severity={} llm_tier=False"));
}

TEST_F(WikiToolTest, LintLogLineSpellsTheSummaryAsPythonPrintsIt) {
  // Two pages under one title, one of them without its file: findings of more than one severity.
  put_row(store(), {.page_id = "alpha", .title = "Same", .files = {"src/shop/alpha.py"}});
  // This row gets no page file, while the next line writes one for alpha alone. The shared title
  // and the missing file are what bring up findings of different severities.
  put_row(store(), {.page_id = "beta", .title = "Same", .files = {"src/shop/beta.py"}});
  write_file(wiki_dir() / "pages/alpha.md", "# Same\n\nText.\n");

  const Json summary = call("lint", params()).at("summary");

  const Json& by_severity = summary.at("by_severity");
  // With a single severity the separator between entries would not be tested, so the case insists
  // on at least two.
  ASSERT_GE(by_severity.size(), 2U);
  std::string severities;
  // Rebuilds the expected text from the returned counts in their own order, so the test does not
  // fix how many findings the lint reports. Two severities x and y with counts 1 and 2 give 'x':
  // 1, 'y': 2, with single quotes and a comma plus blank as Python prints a dict.
  for (const auto& [severity, count] : by_severity.items()) {
    if (!severities.empty()) severities += ", ";
    severities += "'" + severity + "': " + std::to_string(count.get<int>());
  }
  const std::string expected = "findings=" + std::to_string(summary.at("findings").get<int>()) +
                               " by_severity={" + severities + "} llm_tier=False";
  // Compares the end of the line, since the entry begins with a timestamp in brackets that the
  // test cannot predict.
  EXPECT_TRUE(last_line(wiki_dir() / "log.md").ends_with("] lint | " + expected))
      << last_line(wiki_dir() / "log.md");
}

TEST_F(WikiToolTest, LintAsksTheChatModelOnlyWhenSwitchedOnAndConfigured) {
  put_row(store(),
          {.page_id = "alpha", .title = "Alpha", .files = {"src/shop/alpha.py"}, .summary = "Keeps orders."});
  put_row(store(),
          {.page_id = "beta", .title = "Beta", .files = {"src/shop/alpha.py"}, .summary = "Prices orders."});
  ChatServer server({chat_reply(R"({"findings": []})")});
  engines::LLMClient configured(chat_settings(server.base_url()));
  engines::LLMSettings keyless = chat_settings(server.base_url());
  keyless.api_key.reset();
  engines::LLMClient unconfigured(keyless);

  struct Case {
    std::string name;
    engines::LLMClient* client;
    std::optional<Json> wiki_values;
    bool tier;
  };
  // The model is asked when the client has a key and lint_llm is on. Each of the other four cases
  // takes away one of these conditions, and the case without a wiki section shows that the switch
  // is off by default.
  const std::vector<Case> cases = {
      {"configured and switched on", &configured, Json{{"lint_llm", true}}, true},
      {"configured, switched off", &configured, Json{{"lint_llm", false}}, false},
      {"configured, no wiki section", &configured, std::nullopt, false},
      {"no key, switched on", &unconfigured, Json{{"lint_llm", true}}, false},
      {"no client, switched on", nullptr, Json{{"lint_llm", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases and keeps its requests, so each case measures the
    // difference and not the total.
    const std::size_t before = server.requests().size();
    const std::optional<config::WikiConfig> section =
        c.wiki_values ? std::optional<config::WikiConfig>(wiki_section(*c.wiki_values)) : std::nullopt;
    WikiParams p = params();
    p.llm_client = c.client;
    p.wiki_config = section ? &*section : nullptr;

    const Json result = call("lint", p);

    EXPECT_EQ(result.at("summary").at("llm_tier"), c.tier);
    // One request serves both pages. A client without a key must not reach the server at all.
    EXPECT_EQ(server.requests().size() - before, c.tier ? 1U : 0U);
    EXPECT_TRUE(last_line(wiki_dir() / "log.md").ends_with(c.tier ? "llm_tier=True" : "llm_tier=False"));
    EXPECT_FALSE(result.contains("next_steps"));
  }
}

// --- the default-branch rule ------------------------------------------------------------------------------

TEST_F(WikiToolTest, WritingActionsOffTheDefaultBranchAreSkippedBeforeTheAvailabilityCheck) {
  const config::WikiConfig only_default = wiki_section();
  // The section that lifts the rule. With it the same calls get past the branch check and reach
  // the availability check, which shows the order of the two.
  const config::WikiConfig any_branch = wiki_section({{"default_branch_only", false}});
  const auto skip_of = [](const std::string& branch, const std::string& default_branch) {
    return wiki_default_branch_skip(branch, default_branch);
  };
  struct Case {
    std::string name;
    std::string action;
    std::string branch;
    const config::WikiConfig* section;
    bool engine;
    Json expected;
  };
  // Where the rule applies, the skip wins even if the engine or configuration is missing too.
  // Params here lack a generation section, so calls that pass the rule end in the unavailable
  // reply even when an engine is given. page_context does not write and so is not held back by its
  // branch.
  const std::vector<Case> cases = {
      {"generate, no configuration at all", "generate", "feature/x", nullptr, false,
       skip_of("feature/x", "main")},
      {"generate, rule on, engine given", "generate", "feature/x", &only_default, true,
       skip_of("feature/x", "main")},
      {"plan", "plan", "feature/x", nullptr, false, skip_of("feature/x", "main")},
      {"save_page", "save_page", "feature/x", &only_default, false, skip_of("feature/x", "main")},
      {"generate, rule off", "generate", "feature/x", &any_branch, true, kGenerateUnavailable},
      {"plan, rule off", "plan", "feature/x", &any_branch, false, kAgentUnavailable},
      {"generate on the default branch", "generate", "main", nullptr, true, kGenerateUnavailable},
      {"page_context only reads", "page_context", "feature/x", nullptr, false, kAgentUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WikiParams p = params(c.branch);
    p.wiki_config = c.section;
    p.embedding_engine = c.engine ? engine_ : nullptr;
    // Given in each case so that a missing page id cannot be the reason for a refusal.
    p.page_id = "some-page";
    EXPECT_EQ(call(c.action, p), c.expected);
  }
  // Neither a skipped nor an unavailable call may leave rows behind on the branch.
  EXPECT_TRUE(store().get_wiki_pages("feature/x").empty());
}

TEST_F(WikiToolTest, TheDefaultBranchIsWhatTheRepositoryNames) {
  // Points the remote's HEAD at trunk, which makes trunk the default branch in place of main. Git
  // accepts the symbolic ref although no such remote branch was fetched.
  test_support::git(root(), {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  const config::WikiConfig section = wiki_section();
  const Json on_main = call("generate", equipped(section));
  const Json on_trunk = call("plan", equipped(section, "trunk"));
  // Removed before the first expectation, so a failing check cannot leave the ref in the shared
  // repository. With it in place, later tests that build on main would be skipped as off the
  // default branch.
  test_support::git(root(), {"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});

  EXPECT_EQ(on_main, wiki_default_branch_skip("main", "trunk"));
  // A skip would not start with this key; the plan's answer does.
  EXPECT_EQ(keys_of(on_trunk).front(), "pages");  // planned: trunk is the default branch
}

// --- generate ---------------------------------------------------------------------------------------------

TEST_F(WikiToolTest, GenerateBuildsThePageSetAndReportsTheBuildAfterItsStatus) {
  const config::WikiConfig section = wiki_section({{"concurrency", 2}});
  const Json result = call("generate", equipped(section));

  // The order of the keys is part of the check: status comes first and the figures of the build
  // follow.
  EXPECT_EQ(keys_of(result),
            (Texts{"status", "pages_built", "pages_skipped", "pages_unchanged", "pages_failed",
                   "pages_pruned", "pages_corrected", "files_covered", "tokens_in", "tokens_out",
                   "duration_s", "git_commit", "used_llm", "errors", "lint", "amendments"}));
  EXPECT_EQ(result.at("status"), "completed");
  EXPECT_GT(result.at("pages_built").get<int>(), 0);
  EXPECT_EQ(result.at("pages_failed"), 0);
  EXPECT_EQ(result.at("used_llm"), false);

  // The status report reads the page set the build stored.
  const std::vector<Json> rows = store().get_wiki_pages("main");
  EXPECT_FALSE(rows.empty());
  const Json status = call("status", params());
  EXPECT_EQ(status.at("pages"), rows.size());
  // The report computes its coverage from the stored rows, while the build returns its own count.
  // Their agreement shows that the files the build claims to cover are the ones it saved. The
  // status call needs no config section for that.
  EXPECT_EQ(status.at("files_covered"), result.at("files_covered"));
  EXPECT_NE(status.at("last_built"), nullptr);
}

// A build while another writer holds the page set's lock answers with the reason, as plan does, and
// changes nothing; once the lock is free the same call builds.
TEST_F(WikiToolTest, GenerateWhileAnotherWriterHoldsTheLockSaysSo) {
  const config::WikiConfig section = wiki_section();
  auto holder =
      std::make_unique<workers::Pagesmith>(store(), root(), "main", nullptr, engine_, section, generation_);
  // The lock is taken by a second object in the same process, and the calls below are still
  // refused. So the lock belongs to its holder, not to the process, and a build cannot slip in
  // because the test happens to run beside it.
  holder->_acquire_write_lock();

  const Json generated = call("generate", equipped(section));
  const Json planned = call("plan", equipped(section));
  // The reply holds the error and nothing else: no status and no counts that could pass for a
  // build. The assertion also protects the read of "error" below.
  ASSERT_EQ(keys_of(generated), Texts{"error"}) << generated.dump();
  ASSERT_TRUE(planned.contains("error")) << planned.dump();
  const std::string reason = generated.at("error");
  EXPECT_TRUE(reason.starts_with("another process is writing this wiki")) << reason;
  EXPECT_NE(reason.find("retry when it completes"), std::string::npos) << reason;
  const std::string plan_reason = planned.at("error");
  // The text from ", held by" on describes the holder and is cut away before comparing, so the two
  // actions need to agree on the reason alone. If the phrase is missing, find returns npos and
  // substr keeps the whole text.
  EXPECT_EQ(reason.substr(0, reason.find(", held by")), plan_reason.substr(0, plan_reason.find(", held by")));
  EXPECT_TRUE(store().get_wiki_pages("main").empty());

  holder->_release_write_lock();
  // The refusal left nothing behind that blocks the retry: an identical call completes as soon as
  // the lock is free.
  EXPECT_EQ(call("generate", equipped(section)).at("status"), "completed");
}

// --- agent actions ----------------------------------------------------------------------------------------

TEST_F(WikiToolTest, AgentActionsNeedTheEngineAndBothSections) {
  const config::WikiConfig section = wiki_section();
  struct Case {
    std::string name;
    // Removes one requirement from params that are otherwise complete, so each refusal can be
    // traced to that one gap.
    std::function<void(WikiParams&)> take_away;
  };
  const std::vector<Case> cases = {
      {"no engine", [](WikiParams& p) { p.embedding_engine = nullptr; }},
      {"no wiki section", [](WikiParams& p) { p.wiki_config = nullptr; }},
      {"no generation section", [](WikiParams& p) { p.generation_config = nullptr; }},
  };
  for (const Case& c : cases) {
    for (const std::string action : {"plan", "page_context", "save_page"}) {
      SCOPED_TRACE(c.name + ", " + action);
      WikiParams p = equipped(section);
      c.take_away(p);
      EXPECT_EQ(call(action, p), kAgentUnavailable);
    }
    WikiParams p = equipped(section);
    // take_away runs after equipped() has filled the params; in the other order its effect would
    // be overwritten.
    c.take_away(p);
    EXPECT_EQ(call("generate", p), kGenerateUnavailable);
  }
  EXPECT_TRUE(store().get_wiki_pages("main").empty());
}

TEST_F(WikiToolTest, PageContextAndSavePageNeedAPageId) {
  const config::WikiConfig section = wiki_section();
  for (const OptionalText& page_id : {OptionalText(), OptionalText("")}) {
    WikiParams p = equipped(section);
    p.page_id = page_id;
    // Content is supplied so that save_page has one thing to object to, the id. An absent id and
    // an empty one get the same reply, which names the action that was called.
    p.content = "# Some page\n";
    EXPECT_EQ(call("page_context", p), (Json{{"error", "page_id is required for page_context"}}));
    EXPECT_EQ(call("save_page", p), (Json{{"error", "page_id is required for save_page"}}));
  }
}

TEST_F(WikiToolTest, AnAgentPlansGroundsAndSavesAPageThatThenReadsBack) {
  // Asks for two citations per page, which is the number the page text below contains.
  const config::WikiConfig section = wiki_section({{"min_citations_per_page", 2}});
  const Json plan = call("plan", equipped(section));
  ASSERT_TRUE(plan.contains("pages")) << plan.dump();
  // Looks for a module page that has source files, because the page written below must cite a real
  // file. The assertion on end() comes before the iterator is used.
  const auto module = std::find_if(plan.at("pages").begin(), plan.at("pages").end(), [](const Json& page) {
    return page.at("level") == "module" && !page.at("source_files").empty();
  });
  ASSERT_NE(module, plan.at("pages").end()) << plan.dump();
  const std::string page_id = module->at("page_id").get<std::string>();
  const std::string file = module->at("source_files").front().get<std::string>();

  WikiParams p = equipped(section);
  p.page_id = page_id;
  const Json context = call("page_context", p);
  EXPECT_EQ(context.at("page_id"), page_id);
  EXPECT_TRUE(context.at("grounding").is_string());

  // Without content the builder's own refusal comes back unchanged.
  EXPECT_EQ(call("save_page", p), (Json{{"error", "content is required"}}));

  const std::string content = "# " + page_id + "\n\nThe value passes through [" + file +
                              ":L1-L3] and is kept [" + file + ":L6-L8].\n";
  p.content = content;
  const Json saved = call("save_page", p);
  EXPECT_EQ(saved.at("saved"), true) << saved.dump();
  EXPECT_EQ(saved.at("page_id"), page_id);

  // Fresh params without engine or sections: reading a page that an agent saved needs no more than
  // reading any stored page.
  WikiParams read = params();
  read.page_id = page_id;
  // The saved text comes back unchanged, down to the final newline.
  EXPECT_EQ(call("read", read).at("content"), content);

  // A page past the size bound is refused whole: the stored page stays the one saved before.
  std::string huge = content;
  while (huge.size() <= workers::kWikiPageMaxBytes) huge += "More of the same [" + file + ":L1-L3].\n";
  // The filler lines carry valid citations, so size is the one thing wrong with this text. The
  // loop stops with the first line that passes the bound, which tests the limit from just above
  // it.
  p.content = huge;
  const Json refused = call("save_page", p);
  // The message counts bytes and names both the actual size and the bound, so a caller can see how
  // much to cut.
  EXPECT_EQ(refused,
            (Json{{"error", "content is " + std::to_string(huge.size()) + " bytes; a page holds at most " +
                                std::to_string(workers::kWikiPageMaxBytes) +
                                " bytes. Shorten it, or move detail into the pages of its sources."}}));
  EXPECT_EQ(call("read", read).at("content"), content);
}

TEST_F(WikiToolTest, PageContextIsServedOnAnyBranch) {
  const config::WikiConfig section = wiki_section();
  const Json plan = call("plan", equipped(section));
  ASSERT_TRUE(plan.contains("pages")) << plan.dump();
  const std::string page_id = plan.at("pages").front().at("page_id").get<std::string>();

  // The plan was made on main, and its page id is now used on feature/x. The same params go to
  // page_context, which answers, and to plan, which is skipped, so the difference lies in the
  // action alone.
  WikiParams p = equipped(section, "feature/x");
  p.page_id = page_id;
  const Json context = call("page_context", p);
  EXPECT_EQ(context.at("page_id"), page_id);
  EXPECT_FALSE(context.contains("status"));
  EXPECT_EQ(call("plan", p), wiki_default_branch_skip("feature/x", "main"));
}

// --- ask ------------------------------------------------------------------------------------------------

TEST_F(WikiToolTest, AskIsAnsweredWithTheChatModelOnlyWhenItsClientIsConfigured) {
  // Stores a page with one section whose text fits the question asked below, so each case has
  // something to retrieve and the cases differ in what the chat client does with it.
  test_support::store_page(store(), *engine_, "main", "values", "Values",
                           {{.heading = "Handling",
                             .content = "Alpha values pass through the shop unchanged.",
                             .citations = Json::array({test_support::cite("src/shop/alpha.py", 1, 3)})}});
  ChatServer server({chat_reply("They pass through unchanged.")});
  engines::LLMClient configured(chat_settings(server.base_url()));
  engines::LLMSettings keyless = chat_settings(server.base_url());
  keyless.api_key.reset();
  engines::LLMClient unconfigured(keyless);

  struct Case {
    std::string name;
    engines::LLMClient* client;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"configured client", &configured, "answer"},
      {"client without a key", &unconfigured, "rag"},
      {"no client", nullptr, "rag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    WikiParams p = params();
    p.query = "How are alpha values handled?";
    // The tool takes the query vector from its caller. It must come from the same engine that
    // embedded the stored section, or the two vectors cannot be compared. The query is set one
    // line earlier, so the dereference is valid.
    p.query_embedding = engine_->embed_single(*p.query);
    // Each case asks for an answer; the mode in the result tells what was done. Without a usable
    // client the tool falls back to "rag", returning the sections it found and a null answer.
    p.mode = "answer";
    p.llm_client = c.client;

    const Json result = call("ask", p);

    EXPECT_EQ(result.at("mode"), c.mode);
    EXPECT_EQ(result.at("query"), "How are alpha values handled?");
    ASSERT_FALSE(result.at("sections").empty());
    EXPECT_EQ(result.at("sections").front().at("page_id"), "values");
    // Checks whether the model was called, not how often.
    EXPECT_EQ(server.requests().size() > before, c.mode == "answer");
    if (c.mode == "answer") {
      EXPECT_EQ(result.at("answer"), "They pass through unchanged.");
    } else {
      EXPECT_EQ(result.at("answer"), nullptr);
    }
  }
}

// A model call that fails in the answer or the deep mode gives a result that says so, with the
// provider's reason, in place of an unexplained failure of the tool.
TEST_F(WikiToolTest, AskWhoseModelCallFailsGivesTheReason) {
  test_support::store_page(store(), *engine_, "main", "values", "Values",
                           {{.heading = "Handling",
                             .content = "Alpha values pass through the shop unchanged.",
                             .citations = Json::array({test_support::cite("src/shop/alpha.py", 1, 3)})}});
  const test_support::ChatReply refused{.status = 401, .body = "invalid key"};
  const std::string provider_reason = test_support::chat_error_of(refused);
  // One scripted refusal serves both modes of the loop.
  ChatServer server({refused});
  engines::LLMClient client(chat_settings(server.base_url()));
  for (const std::string mode : {"answer", "deep"}) {
    SCOPED_TRACE(mode);
    WikiParams p = params();
    p.query = "How are alpha values handled?";
    p.query_embedding = engine_->embed_single(*p.query);
    p.mode = mode;
    p.llm_client = &client;

    const Json result = call("ask", p);

    ASSERT_TRUE(result.contains("error")) << result.dump();
    const std::string error = result.at("error");
    // The message is put together from a fixed opening, the provider's own reason and the HTTP
    // status, so a reader can tell a rejected key from a tool failure.
    EXPECT_TRUE(error.starts_with("The model call for the answer failed: ")) << error;
    EXPECT_NE(error.find(provider_reason), std::string::npos) << error;
    EXPECT_NE(error.find("HTTP 401"), std::string::npos) << error;
    // A failed call keeps the requested mode. This differs from a missing client, where the result
    // switches to "rag" and carries no error.
    EXPECT_EQ(result.at("mode"), mode);
    EXPECT_EQ(result.at("query"), "How are alpha values handled?");
  }
}

// --- no hints ---------------------------------------------------------------------------------------------

TEST_F(WikiToolTest, NoResultCarriesNextSteps) {
  put_row(store(), {.page_id = "guide"});
  WikiParams p = params();
  p.page_id = "guide";
  // One set of params serves all five actions; the page id matters to read and does no harm to the
  // others. The check for a non-empty result keeps an empty object from passing as free of hints.
  for (const std::string action : {"status", "list", "read", "lint", "export"}) {
    SCOPED_TRACE(action);
    const Json result = call(action, p);
    EXPECT_FALSE(result.empty());
    EXPECT_FALSE(result.contains("next_steps"));
  }
}

// --- a build that did not finish, and a repository config that hides the user's ------------------------

// The status reads a build that never wrote its end from the log: the start of a build whose process
// is gone, with no live holder of the lock. A build that ended, or one that runs now, is no such build.
TEST_F(WikiToolTest, StatusSaysABuildThatNeverFinishedWasInterrupted) {
  // Writes the opening entry of a build with no closing entry after it, which is the trace that an
  // aborted build leaves.
  workers::append_wiki_log(wiki_dir(), workers::kBuildStartedKind, "pid=1");
  const Json interrupted = call("status", params());
  ASSERT_TRUE(interrupted.contains("build")) << interrupted.dump();
  const Json& build = interrupted.at("build");
  EXPECT_EQ(build.at("state"), "interrupted");
  const std::string started_at = build.at("started_at");
  // The reported time is the text of the log heading itself, not a reformatted one, so it can be
  // searched for in the log.
  EXPECT_NE(test_support::read_file(wiki_dir() / "log.md").find("## [" + started_at + "] build-started"),
            std::string::npos);
  EXPECT_NE(build.at("message").get<std::string>().find("The next build resumes it"), std::string::npos);

  // A writer of this moment holds the lock: the start is its own.
  const config::WikiConfig section = wiki_section();
  workers::Pagesmith holder(store(), root(), "main", nullptr, engine_, section, generation_);
  // The log is unchanged since the call above; holding the lock is the one difference, and it
  // turns the same open entry from an interrupted build into a running one.
  holder._acquire_write_lock();
  EXPECT_FALSE(call("status", params()).contains("build"));
  // Has to happen before the next step, since generate is refused while another writer holds the
  // lock.
  holder._release_write_lock();

  // The next build ends with its own entry, and the mark is gone.
  ASSERT_EQ(call("generate", equipped(section)).at("status"), "completed");
  EXPECT_FALSE(call("status", params()).contains("build"));
  workers::append_wiki_log(wiki_dir(), workers::kBuildStartedKind, "pid=1");
  // A failure entry closes the start before it just as a completed build does. The build ended, so
  // it is not reported as interrupted.
  workers::append_wiki_log(wiki_dir(), workers::kBuildFailedKind, "boom");
  EXPECT_FALSE(call("status", params()).contains("build"));
}

TEST_F(WikiToolTest, GenerateWhosePagesAllFailIsAFailedBuild) {
  const config::WikiConfig section = wiki_section();
  // The first build stores the rows and writes the page files, which gives the loop below real
  // paths to block.
  ASSERT_EQ(call("generate", equipped(section)).at("status"), "completed");
  const std::vector<Json> rows = store().get_wiki_pages("main");
  for (const Json& row : rows) {
    const fs::path file = wiki_dir() / row.at("rel_path").get<std::string>();
    fs::remove(file);
    // Puts a directory where the page file was, and a child inside so that it is not empty.
    // Writing the page or renaming a finished file onto that path then fails, for each page of the
    // set.
    fs::create_directories(file / "blocker");
  }
  WikiParams p = equipped(section);
  // The sources have not changed since the first build, so the pages are forced to be built again;
  // the point is to attempt each write and see it fail.
  p.force = true;
  const Json result = call("generate", p);
  EXPECT_EQ(result.at("status"), "failed");
  EXPECT_EQ(result.at("pages_failed"), rows.size());
  EXPECT_EQ(result.at("pages_built"), 0);
  const std::string error = result.at("error");
  const std::string first = result.at("errors").front();
  // The summary error names the number of failed pages and quotes the first entry of errors, so
  // with three pages it begins "every page of the build failed (3); the first: ".
  EXPECT_EQ(error,
            "every page of the build failed (" + std::to_string(rows.size()) + "); the first: " + first);
}

// The user configured a model and switched the page set on; the repository's own file sets one
// other key and so replaces all of that.
TEST_F(WikiToolTest, AnswersThatLackTheUsersSettingsNameTheRepositoryFileInForce) {
  const TempDir user_home;
  // Sends the lookup of the user's config to the temporary directory, so the settings of the
  // machine that runs the test play no part. It is declared after the directory and so is restored
  // before the directory is deleted.
  const test_support::ScopedEnv xdg("XDG_CONFIG_HOME", user_home.path().string());
  const fs::path user_file = user_home.path() / "halvet-mordane" / "config.yaml";
  const fs::path repo_file = root() / "memory" / "codebase-index" / "config.yaml";
  write_file(user_file, "generation:\n  model: user-model\nwiki:\n  enabled: true\n");
  // Sets a single key that has nothing to do with the user's two, yet the file as a whole takes
  // the place of the user's file. That is why both of those keys end up hidden.
  write_file(repo_file, "index:\n  max_file_size_mb: 2\n");
  const Json hidden = Json::array({"generation.model", "wiki.enabled"});
  const auto expect_named = [&](const Json& result, const std::string& what) {
    // ASSERT returns from this lambda alone, so the caller's test goes on to its next step. It
    // still keeps the at() calls below from throwing on a missing key.
    ASSERT_TRUE(result.contains("config_in_force")) << what << ": " << result.dump();
    const Json& in_force = result.at("config_in_force");
    EXPECT_EQ(in_force.at("file"), repo_file.string()) << what;
    EXPECT_EQ(in_force.at("shadows"), user_file.string()) << what;
    EXPECT_EQ(in_force.at("hidden_keys"), hidden) << what;
  };

  // The same notice is expected from four entries: status, a structural build, an ask that falls
  // back, and a config lookup. The second argument tells them apart in a failure message.
  expect_named(call("status", params()), "status");
  const config::WikiConfig section = wiki_section();
  const Json built = call("generate", equipped(section));
  EXPECT_EQ(built.at("used_llm"), false);
  expect_named(built, "structural build");

  test_support::store_page(
      store(), *engine_, "main", "values", "Values",
      {{.heading = "Handling", .content = "Alpha values pass through the shop unchanged."}});
  WikiParams asking = params();
  asking.query = "How are alpha values handled?";
  asking.query_embedding = engine_->embed_single(*asking.query);
  asking.mode = "answer";
  const Json answer = call("ask", asking);
  // No client is set, so the requested answer falls back to retrieval. The note then gives the
  // likely reason: the repository file and the user's keys that it hides.
  EXPECT_EQ(answer.at("mode"), "rag");
  expect_named(answer, "ask");
  const std::string note = answer.at("note");
  EXPECT_NE(note.find("returning retrieval-only results. The repository config " + repo_file.string()),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("generation.model, wiki.enabled"), std::string::npos) << note;

  ConfigToolArgs get;
  get.repo_root = root();
  get.section = "generation";
  get.key = "model";
  const Json got = handle_config("get", get);
  // The value in force is the built-in default, not user-model, because the repository file does
  // not set a model and the user's file is not merged in.
  EXPECT_EQ(got.at("value"), config::GenerationConfig().model());
  expect_named(got, "config get");

  // Once the repository file carries the user's keys, nothing is hidden and nothing is said.
  write_file(repo_file,
             "index:\n  max_file_size_mb: 2\ngeneration:\n  model: user-model\nwiki:\n  enabled: true\n");
  // The notice depends on the user's keys being absent from the repository file, not on the
  // presence of that file. It still replaces the user's file here, but it no longer hides a
  // setting.
  EXPECT_FALSE(call("status", params()).contains("config_in_force"));
  EXPECT_FALSE(handle_config("get", get).contains("config_in_force"));
  // The repository is shared by the suite, so this file must not remain to affect tests that run
  // later.
  fs::remove(repo_file);
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
