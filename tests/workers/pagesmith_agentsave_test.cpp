// The page store's writes for agents and readers over a real indexed git repository: README.md and
// manifest.json with the quality score, research notes (new, refiled, told apart, their sources and
// their cap) and the agent page save (citation check, page file, row, chunks, digest, stale mark,
// refresh), with a real TF-IDF embedding engine, one that fails, and a write lock held by another
// real process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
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
using test_support::message_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using Texts = std::vector<std::string>;

// Given to LogCapture by the tests that count log messages, such as the filed-note line and the
// warning after a failed refresh. The name has to match the logger the page store writes to, or
// those counts come out as zero.
constexpr std::string_view kLogger = "halvet_mordane.workers.pagesmith";

// Starts from a default section and sets just the keys handed in, so a test names the one setting
// it is about. With no argument the result is the plain default configuration.
config::WikiConfig wiki(const Json& values = Json::object()) {
  config::WikiConfig section;
  for (const auto& [key, value] : values.items()) section.set(key, value);
  return section;
}

// The real TF-IDF backend, or a backend that is down.
class SwitchableTfidf : public engines::EmbeddingBackend {
 public:
  const std::string& name() const override { return inner_.name(); }
  int dimension() const override { return inner_.dimension(); }
  // The counter goes up before the failure check, so a call that throws is counted as well. The
  // note cap test relies on this: a count of 0 proves that the engine was not even asked.
  std::vector<engines::Embedding> embed(const std::vector<std::string>& texts) override {
    ++calls;
    if (fail) throw std::runtime_error("embedding backend down");
    return inner_.embed(texts);
  }

  // Read on each embed call, so a test can switch the backend off and on between two saves without
  // building a new engine. The fixture keeps its own pointer to the object the engine uses.
  bool fail = false;
  int calls = 0;

 private:
  engines::TFIDFEmbeddingBackend inner_{64};
};

// ordered_json keeps insertion order, so comparing this list with a literal checks which keys are
// present and also the order in which they are written out.
Texts keys_of(const Json& object) {
  Texts keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The keys are given in the order path, line_start, line_end. ordered_json compares objects as
// ordered lists, so a stored citation equals this one only when its keys come in the same order.
Json citation(const std::string& path, std::int64_t start, std::int64_t end) {
  return Json{{"path", path}, {"line_start", start}, {"line_end", end}};
}

// Six production files, one test file and one vendored file, committed and indexed.
// A page-set store of branch "main" made alone, with the facts and run it is handed: the test sets the
// run's values itself. The facts leave out what the run's steering excludes, as a builder's do.
struct StandaloneStore {
  // The facts take a callback instead of a copy of the steering. It reads run._steering each time
  // it is asked about a path, so a test may set the steering after construction. The callback
  // captures this, so an instance must stay where it was built and not be copied or moved.
  StandaloneStore(IndexedRepo& repo, config::WikiConfig settings)
      : wiki_config(std::move(settings)),
        facts(repo.repo(), wiki_config.include_tests(),
              [this](std::string_view path) { return steering_excludes(run._steering, path); }),
        store(repo.repo(),
              PageSetPaths::of(
                  repo.root(), "main",
                  static_cast<std::uint64_t>(config::IndexConfig().max_file_size_mb()) * 1024 * 1024),
              nullptr, wiki_config, facts, run) {}

  // Members are initialised in declaration order, whatever the initialiser list says. run and
  // wiki_config come before facts, which reads the settings, and facts comes before store, which
  // is handed references to both. Reordering these four lines would pass objects on before they
  // are constructed.
  BuildRun run;
  const config::WikiConfig wiki_config;
  IndexFacts facts;
  PageSetStore store;
};

class AgentSaveTest : public ::testing::Test {
 protected:
  // The git repository is built, committed and indexed once for the whole suite, since that is the
  // slow part. Tests share it and must not change the source files or the index; what they write
  // goes into the wiki directory and two tables, which clear() empties.
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo(true);
    repo_->write("src/shop/orders.py",
                 "class Order:\n    def total(self):\n        return 1\n\n\ndef place_order(items):\n"
                 "    return Order()\n");
    repo_->write("src/shop/billing.py",
                 "from src.shop.orders import Order\n\n\ndef bill(order):\n"
                 "    return order.total()\n");
    repo_->write("src/shop/refunds.py", "def refund(order):\n    return -1\n");
    repo_->write("src/util/text.py", "def slugify(text):\n    return text.lower()\n");
    repo_->write("src/util/numbers.py",
                 "def clamp(value, low, high):\n    return max(low, min(value, high))\n");
    // Counts as the sixth production file wherever coverage is worked out, next to the three shop
    // files and the two util files. One test excludes it through steering.
    repo_->write("src/vendor/lib.py", "def vendored():\n    return 0\n");
    repo_->write("tests/test_orders.py", "def test_place():\n    assert True\n");
    // The hash is kept because the manifest and the build state are later compared with it. The
    // commit comes before indexing, so the index describes committed content.
    commit_ = repo_->commit("fixture");
    repo_->index();
  }
  static void TearDownTestSuite() { delete repo_; }
  // Clearing before and after each test means that a test that stopped halfway cannot hand its
  // rows or files to the next one.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }

  // Removes what a page set leaves behind: the output directory, including a steering file a test
  // may have put under memory, and the page and state rows. The file index stays, so nothing has
  // to be indexed again. Table-driven tests also call this between cases.
  static void clear() {
    fs::remove_all(repo_->root() / "memory");
    testing_database(repo_->repo()).execute("DELETE FROM wiki_pages");
    testing_database(repo_->repo()).execute("DELETE FROM wiki_state");
  }

  // Returns a new object per call, so a test that calls it twice shows that the second call works
  // from the database and the files, not from values kept in memory. The engine is passed as a
  // pointer to a fixture member, which outlives the returned object within a test.
  std::unique_ptr<Pagesmith> builder(const Json& wiki_values = Json::object()) {
    return std::make_unique<Pagesmith>(repo_->repo(), repo_->root(), "main", nullptr, &engine_,
                                       wiki(wiki_values), config::GenerationConfig());
  }

  static fs::path wiki_dir() { return repo_->root() / "memory" / "lorebook" / "main"; }
  static storage::Repository& store() { return repo_->repo(); }
  static std::map<std::string, Json> rows() {
    std::map<std::string, Json> by_id;
    for (Json& row : store().get_wiki_pages("main")) by_id[row.at("page_id").get<std::string>()] = row;
    return by_id;
  }
  // Throws with the page id when the row is missing, so the failure names the page instead of
  // dereferencing an empty optional. Tests that expect no row ask the store directly or look at
  // rows().
  static Json row(const std::string& page_id) {
    const std::optional<Json> found = store().get_wiki_page("main", page_id);
    if (!found) throw std::runtime_error("no row " + page_id);
    return *found;
  }
  // The stored chunks of a page: heading and content of each, in order.
  static std::vector<std::pair<std::string, std::string>> chunks_of(const std::string& page_id) {
    std::vector<std::pair<std::string, std::string>> chunks;
    // Chunks refer to the numeric id of the page row and not to the textual page id, so the row is
    // looked up first. A page without a row makes this throw.
    const std::int64_t page_fk = row(page_id).at("id").get<std::int64_t>();
    for (const storage::Row& chunk :
         testing_database(store())
             .execute("SELECT heading, content, model_name FROM wiki_chunks WHERE page_fk = ? ORDER BY id",
                      {page_fk})
             .fetchall()) {
      // Checked here so that each test that reads chunks also confirms that they were embedded by
      // the TF-IDF backend, without repeating the check.
      EXPECT_EQ(storage::as_text(chunk[2]), "tfidf");
      chunks.emplace_back(storage::as_text(chunk[0]), storage::as_text(chunk[1]));
    }
    return chunks;
  }

  // A stored page row as the store gives it back, for the functions that take rows.
  static Json stored(const std::string& page_id, const std::string& title, storage::WikiPageFields fields) {
    // Writes and then reads back, because the row also carries columns the fields do not set, such
    // as id and generated_at. Calling it again with the same page id replaces the values of that
    // page, which the failed-citation test uses to swap a good page for a bad one.
    store().upsert_wiki_page("main", page_id, title, fields);
    return row(page_id);
  }

  static IndexedRepo* repo_;
  static std::string commit_;
  // Declared before engine_, which is initialised from it. Both share one backend object, so
  // setting fail or reading calls here acts on what the engine uses.
  std::shared_ptr<SwitchableTfidf> backend_ = std::make_shared<SwitchableTfidf>();
  engines::EmbeddingEngine engine_{backend_};
};

IndexedRepo* AgentSaveTest::repo_ = nullptr;
std::string AgentSaveTest::commit_;

// --- quality score ------------------------------------------------------------------------------------

storage::WikiPageFields cited_fields(std::size_t citations) {
  storage::WikiPageFields fields;
  fields.citations = std::vector<Json>{};
  for (std::size_t i = 0; i < citations; ++i)
    fields.citations->push_back(
        citation("src/shop/orders.py", static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(i + 1)));
  return fields;
}

TEST_F(AgentSaveTest, QualityScoreWeighsCoverageCitationsCitedPagesAndBusinessContext) {
  // The score is 100 times the sum of 0.45 for coverage, 0.35 for average citations over the
  // minimum, 0.1 for the share of pages with citations and 0.1 for a business context. In the
  // capped case all four terms are full: 0.45 + 0.35 + 0.1 + 0.1 gives 100. With no pages and a
  // context just the last term is left, giving 10.
  struct Case {
    const char* name;
    std::vector<std::size_t> citations;  // per page
    std::int64_t files_covered;
    std::int64_t min_citations;
    bool business_context;
    // Verification scores by page id. An empty map must leave the avg_verification key out
    // altogether, while a filled one adds the mean: (1.0 + 0.25 + 0.3335) / 3 is 0.5278, stored as
    // 0.528.
    std::map<std::string, double> verify;
    // Steers away both source trees, leaving zero production files. Dividing by at least one file
    // gives 1/1 coverage, so the score is 0.45 + 0.35 + 0.1, which is 90.
    bool exclude_everything;
    Json expected;
  };
  // Six production files (the test file is not one of them).
  const std::vector<Case> cases = {
      {"no pages",
       {},
       0,
       5,
       false,
       {},
       false,
       {{"score", 0},
        {"coverage", 0.0},
        {"avg_citations_per_page", 0.0},
        {"pages_with_citations", 0},
        {"business_context", false}}},
      {"no pages, business context",
       {},
       0,
       5,
       true,
       {},
       false,
       {{"score", 10},
        {"coverage", 0.0},
        {"avg_citations_per_page", 0.0},
        {"pages_with_citations", 0},
        {"business_context", true}}},
      // 0.45 * 2/6 + 0.35 * (1.5 / 4) + 0.1 * 1/2 = 0.15 + 0.13125 + 0.05
      {"partial",
       {3, 0},
       2,
       4,
       false,
       {},
       false,
       {{"score", 33},
        {"coverage", 0.333},
        {"avg_citations_per_page", 1.5},
        {"pages_with_citations", 1},
        {"business_context", false}}},
      // Coverage caps at 1.0, a minimum of 0 counts as 1 and an average above it as a full ratio.
      {"capped",
       {6, 7},
       12,
       0,
       true,
       {},
       false,
       {{"score", 100},
        {"coverage", 1.0},
        {"avg_citations_per_page", 6.5},
        {"pages_with_citations", 2},
        {"business_context", true}}},
      // 0.45 * 2/6 + 0.35 * (2/3 / 5) + 0.1 * 1/3 = 0.15 + 0.046667 + 0.033333; coverage and the
      // average rounded to 3 and 2 places, verification averaged and rounded to 3.
      {"rounded, verified",
       {2, 0, 0},
       2,
       5,
       false,
       {{"a", 1.0}, {"b", 0.25}, {"c", 0.3335}},
       false,
       {{"score", 23},
        {"coverage", 0.333},
        {"avg_citations_per_page", 0.67},
        {"pages_with_citations", 1},
        {"business_context", false},
        {"avg_verification", 0.528}}},
      // Nothing left to document: the share is taken of one file.
      {"no production files",
       {1},
       1,
       1,
       false,
       {},
       true,
       {{"score", 90},
        {"coverage", 1.0},
        {"avg_citations_per_page", 1.0},
        {"pages_with_citations", 1},
        {"business_context", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandaloneStore parts(*repo_, wiki({{"min_citations_per_page", c.min_citations}}));
    // Context and steering are set on the run after the store exists. This works because the store
    // and the facts refer to the run instead of copying it.
    if (c.business_context) parts.run._business_context = Json{{"domain", "shop"}};
    if (c.exclude_everything) parts.run._steering = Json{{"exclude_paths", {"src", "tests"}}};
    std::vector<Json> pages;
    for (std::size_t i = 0; i < c.citations.size(); ++i)
      pages.push_back(stored("page-" + std::to_string(i), "Page", cited_fields(c.citations[i])));
    WikiBuildResult result;
    result.files_covered = c.files_covered;
    const Json quality = parts.store._quality_score(pages, result, c.verify);
    EXPECT_EQ(quality, c.expected);
    EXPECT_EQ(keys_of(quality), keys_of(c.expected));
    // nlohmann compares 0 and 0.0 as equal, so the comparison above would accept an integer. The
    // type matters for the written manifest, where a float prints as 0.0 and an integer as 0.
    EXPECT_TRUE(quality.at("coverage").is_number_float());
    EXPECT_TRUE(quality.at("avg_citations_per_page").is_number_float());
    clear();
  }
}

// --- README and manifest ---------------------------------------------------------------------------------

TEST_F(AgentSaveTest, AnEmptyPageSetGetsTheTitleBadgeAndNavigationOnly) {
  for (const bool business_context : {false, true}) {
    SCOPED_TRACE(business_context);
    auto smith = builder();
    // The business context is part of the state of a build run and no constructor argument, so the
    // test reaches into that state. With no pages it is worth the 10 points seen in the README
    // badge.
    if (business_context) BuildStateAccess::of(*smith)._business_context = Json{{"domain", "shop"}};
    // A file from an earlier layout: writing the page set has to remove it, as the check on
    // index.md below confirms.
    write_file(wiki_dir() / "index.md", "left over");
    WikiBuildResult result;
    result.git_commit = commit_;
    smith->_write_index_and_manifest({}, result);

    // The wiki's title is the name of the repository's root directory, which for a temporary
    // repository differs from run to run, so the expected text is built around it.
    const std::string title = repo_->root().filename().string();
    EXPECT_EQ(read_file(wiki_dir() / "README.md"),
              "# " + title + " — Lorebook\n\n> Auto-generated for branch `main`. Quality score: **" +
                  (business_context ? "10" : "0") +
                  "/100** (0% file coverage, 0.0 citations/page).\n\n## Quick Navigation\n");
    EXPECT_FALSE(fs::exists(wiki_dir() / "index.md"));
    const Json manifest = utils::pyjson::loads(read_file(wiki_dir() / "manifest.json"));
    EXPECT_EQ(keys_of(manifest),
              (Texts{"schema_version", "branch", "title", "description", "view", "generated_at", "model",
                     "embedding_backend", "git_commit", "sections", "stats", "pages"}));
    EXPECT_EQ(manifest.at("schema_version"), 1);
    EXPECT_EQ(manifest.at("branch"), "main");
    EXPECT_EQ(manifest.at("title"), title);
    EXPECT_EQ(manifest.at("description"), "Auto-generated lorebook for " + title);
    EXPECT_EQ(manifest.at("view"), "comprehensive");
    // This result has used_llm unset, so the manifest names "structural" and not the configured
    // model.
    EXPECT_EQ(manifest.at("model"), "structural");
    EXPECT_EQ(manifest.at("embedding_backend"), "tfidf");
    EXPECT_EQ(manifest.at("git_commit"), commit_);
    EXPECT_EQ(manifest.at("sections"), Json::array());
    EXPECT_EQ(manifest.at("pages"), Json::array());
    EXPECT_EQ(keys_of(manifest.at("stats")),
              (Texts{"pages", "files_covered", "tokens_in", "tokens_out", "quality", "lint"}));
    EXPECT_EQ(manifest.at("stats").at("pages"), 0);
    EXPECT_EQ(manifest.at("stats").at("quality").at("score"), business_context ? 10 : 0);
    // The fraction is optional in the pattern, so a stamp with or without six fractional digits
    // passes, but the offset must be written as +00:00.
    EXPECT_TRUE(utils::regex::Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")
                    .fullmatch(manifest.at("generated_at").get_ref<const std::string&>()));
    clear();
  }
}

TEST_F(AgentSaveTest, ReadmeAndManifestListEveryStoredPageBySection) {
  // The five rows differ on purpose: one is planned with another section than it has stored, one
  // is planned with an empty section, and three are not planned. The expected README therefore
  // shows where a section name comes from: the plan first, then the row, then "Pages" when neither
  // gives one.
  storage::WikiPageFields overview = cited_fields(4);
  overview.importance = "high";
  overview.level = "project";
  overview.parent_section = "Stored Section";
  overview.rel_path = "pages/overview.md";
  // The pipe and the line break would end a cell or a row of the Markdown table. The README
  // escapes the first and turns the second into a space, whereas the manifest keeps the
  // description exactly as stored.
  overview.description = "What the shop does | and why\nin short";
  overview.source_files = Texts{"src/shop/orders.py"};
  overview.content_hash = "h1";
  overview.model = "agent-session";
  overview.status = "ok";
  stored("overview", "Shop [core] | Ov\nerview", overview);
  storage::WikiPageFields orders = cited_fields(2);
  orders.parent_section = "Stored Section";
  orders.rel_path = "pages/module-orders.md";
  orders.description = "Bestellungen – Übersicht";
  orders.related_pages = Texts{"overview"};
  orders.symbols = Texts{"place_order"};
  stored("module-orders", "Bestellungen ✓", orders);
  storage::WikiPageFields note;
  note.importance = "low";
  note.level = "note";
  note.parent_section = "Research Notes";
  note.rel_path = "notes/note-why.md";
  stored("note-why", "Why?", note);
  storage::WikiPageFields untitled;
  untitled.importance = "low";
  untitled.rel_path = "pages/untitled.md";
  // An empty title would make a link without text, so the README shows the page id instead. The
  // empty title also sorts this page before "Odd" among those of low importance.
  stored("untitled", "", untitled);
  storage::WikiPageFields odd;
  odd.importance = "low";
  // A section name with no letter or digit gives an empty slug, so its anchor and its section id
  // fall back to "page".
  odd.parent_section = "???";
  odd.rel_path = "pages/odd.md";
  stored("odd", "Odd", odd);

  // The plan puts the overview under "Overview", the module page under no section; the note, the
  // untitled page and "odd" are not planned.
  std::vector<PagePlan> plans(2);
  plans[0].page_id = "overview";
  plans[0].parent_section = "Overview";
  plans[1].page_id = "module-orders";
  plans[1].parent_section = "";
  auto smith = builder();
  WikiBuildResult result;
  result.files_covered = 1;
  result.tokens_in = 7;
  result.tokens_out = 9;
  result.git_commit = commit_;
  // The lint findings are handed over as a shared, constant object and must come out under stats
  // unchanged.
  result.lint = std::make_shared<const Json>(Json{{"pages", 5}, {"findings", 0}});
  smith->_write_index_and_manifest(plans, result);

  // Store order: high, then medium, then low by title ("", "Odd", "Why?").
  const std::string title = repo_->root().filename().string();
  EXPECT_EQ(
      read_file(wiki_dir() / "README.md"),
      "# " + title +
          " — Lorebook\n\n> Auto-generated for branch `main`. Quality score: **20/100** (17% file coverage, "
          "1.2 citations/page).\n\n## Quick Navigation\n\n- [Overview](#overview)\n- [Pages](#pages)\n"
          "- [???](#page)\n- [Research Notes](#research-notes)\n\n## Overview\n\n| Page | What it covers |\n"
          "|---|---|\n| [Shop \\[core\\] \\| Ov erview](pages/overview.md) | What the shop does \\| and why "
          "in short |\n\n## Pages\n\n| Page | What it covers |\n|---|---|\n| [Bestellungen ✓]"
          "(pages/module-orders.md) | Bestellungen – Übersicht |\n| [untitled](pages/untitled.md) |  |\n\n"
          "## ???\n\n| Page | What it covers |\n|---|---|\n| [Odd](pages/odd.md) |  |\n\n## Research "
          "Notes\n\n"
          "| Page | What it covers |\n|---|---|\n| [Why?](notes/note-why.md) |  |\n");

  const std::string text = read_file(wiki_dir() / "manifest.json");
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\"title\": \"Bestellungen \\u2713\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"sections\": [\n    {\n      \"id\": \"overview\",\n"), std::string::npos)
      << text;
  const Json manifest = utils::pyjson::loads(text);
  EXPECT_EQ(manifest.at("sections"),
            Json::parse(R"([{"id": "overview", "title": "Overview", "pages": ["overview"]},
                            {"id": "pages", "title": "Pages", "pages": ["module-orders", "untitled"]},
                            {"id": "page", "title": "???", "pages": ["odd"]},
                            {"id": "research-notes", "title": "Research Notes", "pages": ["note-why"]}])"));
  const Json& stats = manifest.at("stats");
  EXPECT_EQ(stats.at("pages"), 5);
  EXPECT_EQ(stats.at("files_covered"), 1);
  EXPECT_EQ(stats.at("tokens_in"), 7);
  EXPECT_EQ(stats.at("tokens_out"), 9);
  EXPECT_EQ(stats.at("lint"), *result.lint);
  // Coverage is 1 of 6 files and the citations are 4 + 2 over 5 pages, an average of 1.2 against
  // the default minimum of 5. So 0.45 * 1/6 + 0.35 * 1.2/5 + 0.1 * 2/5 = 0.075 + 0.084 + 0.04 =
  // 0.199, which rounds to 20.
  EXPECT_EQ(stats.at("quality").at("score"), 20);
  EXPECT_FALSE(stats.at("quality").contains("avg_verification"));

  const Json& pages = manifest.at("pages");
  ASSERT_EQ(pages.size(), 5u);
  Texts ids;
  for (const Json& page : pages) ids.push_back(page.at("id").get<std::string>());
  // The manifest lists pages in the same order as the sections show them, by importance and then
  // by title.
  EXPECT_EQ(ids, (Texts{"overview", "module-orders", "untitled", "odd", "note-why"}));
  const Json first = pages.at(0);
  EXPECT_EQ(keys_of(first), (Texts{"id", "title", "description", "importance", "level", "path",
                                   "parent_section", "source_files", "related_pages", "symbols", "citations",
                                   "content_hash", "generated_at", "model", "status"}));
  const Json stored_overview = row("overview");
  EXPECT_EQ(first.at("path"), "pages/overview.md");
  EXPECT_EQ(first.at("parent_section"), "Stored Section");  // the row's, not the section listed under
  for (const char* key : {"title", "description", "importance", "level", "source_files", "citations",
                          "content_hash", "generated_at", "model", "status"})
    EXPECT_EQ(first.at(key), stored_overview.at(key)) << key;
  EXPECT_EQ(pages.at(1).at("related_pages"), Json::array({"overview"}));
  EXPECT_EQ(pages.at(1).at("symbols"), Json::array({"place_order"}));
}

// With a model-written build and enrichment on, each page with a readable file gets its claim score;
// a page whose file is missing, a link or not a regular file counts as having none.
TEST_F(AgentSaveTest, VerificationScoresOnlyForModelBuildsWithEnrichmentAndRealPageFiles) {
  // The titles A to D and equal importance fix the order of the manifest's page list, so the
  // positions 0 to 3 checked below stand for a.md to d.md.
  storage::WikiPageFields fields;
  fields.rel_path = "pages/a.md";
  stored("a", "A", fields);
  fields.rel_path = "pages/b.md";
  stored("b", "B", fields);
  fields.rel_path = "pages/c.md";
  stored("c", "C", fields);
  fields.rel_path = "pages/d.md";
  stored("d", "D", fields);
  // One of the two names in backticks exists in the index and the other does not, so the claim
  // score is 1/2, the 0.5 expected below.
  write_file(wiki_dir() / "pages/a.md", "Uses `place_order` and `no_such_thing_here`.\n");
  // b.md is missing, c.md a link to a file outside, d.md a FIFO that nobody writes.
  TempDir outside;
  write_file(outside / "c.md", "Uses `place_order`.\n");
  // The target names a real symbol, so following the link would yield a score. That none appears
  // for this page shows the link was not read.
  fs::create_symlink(outside / "c.md", wiki_dir() / "pages/c.md");
  // Opening a FIFO for reading blocks until a writer turns up, and none does here. Code that
  // opened the file before checking its type would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((wiki_dir() / "pages/d.md").c_str(), 0600), 0);

  struct Case {
    const char* name;
    bool used_llm;
    bool enrich;
    bool scored;
  };
  for (const Case& c : std::vector<Case>{{"agent path", false, true, false},
                                         {"model build without enrichment", true, false, false},
                                         {"model build with enrichment", true, true, true}}) {
    SCOPED_TRACE(c.name);
    auto smith = builder({{"enrich", c.enrich}});
    WikiBuildResult result;
    result.used_llm = c.used_llm;
    smith->_write_index_and_manifest({}, result);
    const Json manifest = utils::pyjson::loads(read_file(wiki_dir() / "manifest.json"));
    const Json& pages = manifest.at("pages");
    EXPECT_EQ(pages.at(0).contains("verification_score"), c.scored);
    if (c.scored) {
      EXPECT_EQ(pages.at(0).at("verification_score"), 0.5);
    }
    EXPECT_FALSE(pages.at(1).contains("verification_score"));
    EXPECT_FALSE(pages.at(2).contains("verification_score"));
    EXPECT_FALSE(pages.at(3).contains("verification_score"));
    EXPECT_EQ(manifest.at("stats").at("quality").contains("avg_verification"), c.scored);
    EXPECT_EQ(manifest.at("model"), c.used_llm ? config::GenerationConfig().model() : "structural");
  }
}

// The two files are replaced whole: a link planted in their place is replaced, never written through.
TEST_F(AgentSaveTest, LinksPlantedAsReadmeManifestOrIndexAreReplacedNotFollowed) {
  // The targets live outside the repository and hold a known word, so a write that went through
  // one of the links would show up as changed content.
  TempDir outside;
  for (const char* name : {"README.md", "manifest.json", "index.md"}) {
    write_file(outside / name, "precious");
    fs::create_directories(wiki_dir());
    fs::create_symlink(outside / name, wiki_dir() / name);
  }
  builder()->_write_index_and_manifest({}, WikiBuildResult{});
  for (const char* name : {"README.md", "manifest.json"}) {
    EXPECT_FALSE(fs::is_symlink(wiki_dir() / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(wiki_dir() / name)) << name;
  }
  // Asks about the link itself. fs::exists on the plain path follows links, so it would say
  // nothing about a link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wiki_dir() / "index.md")));
  for (const char* name : {"README.md", "manifest.json", "index.md"})
    EXPECT_EQ(read_file(outside / name), "precious");
}

TEST_F(AgentSaveTest, StoredFilesCoveredCountsWrittenProductionPagesOnly) {
  storage::WikiPageFields written;
  written.content_hash = "h";
  // Four paths but two that count: the backslashed one is matched to the indexed
  // src/shop/billing.py, and the last two are a test file and a path the index does not know.
  written.source_files =
      Texts{"src/shop/orders.py", "src\\shop\\billing.py", "tests/test_orders.py", "gone.py"};
  stored("module-shop", "Shop", written);
  // No content_hash is set, which is what makes this a page that was planned but not yet written.
  // Its source file must not add to the count.
  storage::WikiPageFields skeleton;
  skeleton.source_files = Texts{"src/util/text.py"};
  stored("module-util", "Util", skeleton);
  storage::WikiPageFields note;
  // The note has a content hash like a written page, so its level alone is what keeps numbers.py
  // out of the count.
  note.level = "note";
  note.content_hash = "h";
  note.source_files = Texts{"src/util/numbers.py"};
  stored("note-numbers", "Numbers", note);
  // orders.py and billing.py: the test file is no production file, "gone.py" no indexed one, and
  // neither the skeleton row nor the note documents anything.
  EXPECT_EQ(builder()->_stored_files_covered(), 2);
}

// --- research notes -------------------------------------------------------------------------------------

std::string question_hash(const std::string& one_line_lower) {
  // Expects the question already normalised, with whitespace collapsed to single spaces and
  // letters in lower case, since differences in either must not lead to another hash. The first 8
  // hex digits of the SHA-256 become the suffix of the page id.
  return utils::digest::sha256_hex(one_line_lower).substr(0, 8);
}

const utils::regex::Regex& provenance_time() {
  // Compiled once on first use and returned by reference, so the tests share one pattern.
  static const utils::regex::Regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  return re;
}

TEST_F(AgentSaveTest, ANewNoteIsAFileARowAndChunks) {
  LogCapture logs(kLogger);
  auto smith = builder();
  // The second record has a backslashed path, no line_end and an extra key, to show what filing
  // changes in a citation, namely the path, and what it leaves as it was.
  const std::vector<Json> cited = {
      citation("src/shop/orders.py", 6, 7),
      Json{{"path", "src\\shop\\billing.py"}, {"line_start", 4}, {"extra", true}}};
  // The question has repeated spaces and a line break, and the answer has blank space at both
  // ends. The title and the body checked below show the first collapsed and the second trimmed.
  const Json result =
      smith->file_research_note("How are   orders\n placed?",
                                "\n  Orders are placed by `place_order` [src/shop/orders.py:L6-L7].\n\n## "
                                "Details\n\nBilling follows.  \n",
                                cited, std::string("gpt-x"));

  const std::string page_id = "note-how-are-orders-placed";
  EXPECT_EQ(result, (Json{{"page_id", page_id},
                          {"rel_path", "notes/" + page_id + ".md"},
                          {"source_files", {"src/shop/orders.py", "src/shop/billing.py"}}}));
  // The file holds the time of filing, which cannot be predicted. The text is therefore cut in
  // three: a fixed head, a stamp that is matched by pattern, and a tail that is compared
  // literally.
  const std::string text = read_file(wiki_dir() / "notes" / (page_id + ".md"));
  const std::string head = "# How are orders placed?\n\n> Research note from `wiki ask deep` — ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::size_t stamp_end = text.find(", model `gpt-x`.\n\n");
  ASSERT_NE(stamp_end, std::string::npos) << text;
  const std::string stamp = text.substr(head.size(), stamp_end - head.size());
  EXPECT_TRUE(provenance_time().fullmatch(stamp)) << text;
  // The Sources block is sorted by path, so billing comes first here, while source_files keeps the
  // ranking with orders first. The links climb four levels because the note lies in
  // memory/lorebook/main/notes below the repository root.
  EXPECT_EQ(
      text.substr(stamp_end),
      ", model `gpt-x`.\n\nOrders are placed by `place_order` [src/shop/orders.py:L6-L7].\n\n## Details\n\n"
      "Billing follows.\n\n## Sources\n\n- [src/shop/billing.py](../../../../src/shop/billing.py)\n"
      "- [src/shop/orders.py](../../../../src/shop/orders.py)\n");

  const Json stored_row = row(page_id);
  EXPECT_EQ(stored_row.at("title"), "How are orders placed?");
  EXPECT_EQ(stored_row.at("level"), "note");
  EXPECT_EQ(stored_row.at("importance"), "low");
  EXPECT_EQ(stored_row.at("description"), "Research note: How are orders placed?");
  EXPECT_EQ(stored_row.at("parent_section"), "Research Notes");
  EXPECT_EQ(stored_row.at("rel_path"), "notes/" + page_id + ".md");
  EXPECT_EQ(stored_row.at("source_files"), Json::array({"src/shop/orders.py", "src/shop/billing.py"}));
  Json hashes = Json::object();
  for (const char* path : {"src/shop/orders.py", "src/shop/billing.py"})
    hashes[path] = store().get_file_by_path(path)->content_hash();
  EXPECT_EQ(stored_row.at("source_hashes"), hashes);
  // The inline-cited file first; the backslashed path stored with "/" and its other keys kept.
  EXPECT_EQ(
      stored_row.at("citations"),
      Json::array({cited[0], Json{{"path", "src/shop/billing.py"}, {"line_start", 4}, {"extra", true}}}));
  // The hash covers the whole file as written, with its heading, filing time and Sources block,
  // and not just the answer.
  EXPECT_EQ(stored_row.at("content_hash"), utils::digest::sha256_hex(text));
  EXPECT_EQ(stored_row.at("model"), "gpt-x");
  EXPECT_EQ(stored_row.at("status"), "built");
  // The summary is the first paragraph of the answer, citation token included. The Details part is
  // left out.
  EXPECT_EQ(stored_row.at("summary"), "Orders are placed by `place_order` [src/shop/orders.py:L6-L7].");
  EXPECT_EQ(stored_row.at("symbols"), Json::array());

  // The text is split at its headings, giving one chunk under the title, one for Details and one
  // for Sources.
  const auto chunks = chunks_of(page_id);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].first, "How are orders placed?");
  EXPECT_EQ(chunks[1], (std::pair<std::string, std::string>{"Details", "## Details\n\nBilling follows."}));
  EXPECT_EQ(chunks[2].first, "Sources");

  EXPECT_EQ(logs.count("Filed research note '" + page_id + "' (2 source files)"), 1);
  EXPECT_NE(read_file(wiki_dir() / "log.md").find("] note | filed " + page_id + " (2 source files)"),
            std::string::npos);
  // Filing a note leaves the page set's other files alone.
  EXPECT_FALSE(fs::exists(wiki_dir() / "manifest.json"));
  EXPECT_FALSE(fs::exists(wiki_dir() / "README.md"));
}

TEST_F(AgentSaveTest, TheModelNameAppearsOnlyWhenGiven) {
  // The file treats a missing and an empty model name alike and mentions neither, but the row
  // tells them apart: null for none given, an empty string for an empty one.
  struct Case {
    std::optional<std::string> model;
    std::string tail;
    Json stored_model;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, ".\n\nAnswer.\n", nullptr},
                                         {std::string(), ".\n\nAnswer.\n", ""},
                                         {std::string("m-1"), ", model `m-1`.\n\nAnswer.\n", "m-1"}}) {
    SCOPED_TRACE(c.stored_model.dump());
    // Nothing is cleared between the cases, so the later two refile the same question and their
    // model value must overwrite the one stored before.
    const Json result = builder()->file_research_note("Why?", "Answer.", {}, c.model);
    const std::string text = read_file(wiki_dir() / result.at("rel_path").get<std::string>());
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
    EXPECT_EQ(text.find("## Sources"), std::string::npos);
    const Json stored_row = row("note-why");
    EXPECT_EQ(stored_row.at("model"), c.stored_model);
    EXPECT_EQ(stored_row.at("source_files"), Json::array());
    EXPECT_EQ(stored_row.at("source_hashes"), Json::object());
    EXPECT_EQ(stored_row.at("citations"), Json::array());
  }
}

TEST_F(AgentSaveTest, RefilingTheSameQuestionUpdatesItsNoteInPlace) {
  auto smith = builder();
  const Json first =
      smith->file_research_note("How does billing work?", "Billing calls `bill` [src/shop/billing.py:L4].",
                                {citation("src/shop/billing.py", 4, 4)});
  // Kept to prove that refiling updates this row. Deleting and inserting would give the same page
  // id but another numeric id.
  const std::int64_t row_id = row("note-how-does-billing-work").at("id").get<std::int64_t>();

  // Case and spacing do not make another question.
  const Json second =
      builder()->file_research_note("how  does BILLING\twork?", "Refunds too [src/shop/refunds.py:L1].",
                                    {citation("src/shop/refunds.py", 1, 1)});
  EXPECT_EQ(second.at("page_id"), first.at("page_id"));
  const Json stored_row = row("note-how-does-billing-work");
  EXPECT_EQ(stored_row.at("id"), row_id);
  // The latest wording becomes the title, with its letter case kept and its whitespace collapsed,
  // even though case is ignored when the question is matched.
  EXPECT_EQ(stored_row.at("title"), "how does BILLING work?");
  EXPECT_EQ(stored_row.at("source_files"), Json::array({"src/shop/refunds.py"}));
  const std::string text = read_file(wiki_dir() / "notes/note-how-does-billing-work.md");
  EXPECT_TRUE(text.starts_with("# how does BILLING work?\n")) << text;
  EXPECT_NE(text.find("Refunds too"), std::string::npos);
  EXPECT_EQ(text.find("Billing calls"), std::string::npos);
  // The chunks of the old answer must be gone too; otherwise a search could still return text that
  // is no longer in the note.
  for (const auto& [heading, content] : chunks_of("note-how-does-billing-work"))
    EXPECT_EQ(content.find("Billing calls"), std::string::npos) << content;
  EXPECT_EQ(rows().size(), 1u);
  // Exactly one entry in the directory means that neither a second note nor a temporary file was
  // left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(wiki_dir() / "notes"), fs::directory_iterator()), 1);
}

// Questions the slug alone cannot tell apart get the question's hash in their page id; each keeps its
// own note, and refiling any of them updates that one.
TEST_F(AgentSaveTest, QuestionsWhoseSlugsCollideKeepTheirOwnNotes) {
  // The two long questions share the first 60 characters of their slug, which ends inside the word
  // "then", at "and-t". The cut slug cannot tell them apart, so the hash of the full question has
  // to.
  const std::string long_a =
      "Which modules take part when an order is placed, billed and then refunded by the shop "
      "system today, and why?";
  const std::string long_b =
      "Which modules take part when an order is placed, billed and then refunded by the shop "
      "system tomorrow?";
  // The slug is 59 letters, a hyphen and "bbb", so a cut at 60 characters ends on the hyphen. It
  // has to be dropped before the hash is joined on, or the id would contain a double hyphen, which
  // is_page_id rejects.
  const std::string cut_after_hyphen = std::string(59, 'a') + " bbb";
  struct Case {
    const char* name;
    std::string query;
    std::string page_id;
  };
  // A plain slug goes to the first question that uses it, and later ones with the same slug get a
  // hash. Two kinds carry the hash from the start: slugs that were cut, and questions without
  // ASCII letters or digits, which fall back to "page". That is why "Page?" can still have
  // note-page although two such questions were filed before it.
  const std::vector<Case> cases = {
      {"the first of its slug", "What is an order?", "note-what-is-an-order"},
      {"differs only in punctuation", "What is an order!",
       "note-what-is-an-order-" + question_hash("what is an order!")},
      {"differs only in punctuation, again", "What is an order?!",
       "note-what-is-an-order-" + question_hash("what is an order?!")},
      {"no ASCII letter or digit", "注文とは何ですか？", "note-page-" + question_hash("注文とは何ですか？")},
      {"another without", "Что такое заказ?", "note-page-" + question_hash("что такое заказ?")},
      {"a question about pages", "Page?", "note-page"},
      {"long", long_a,
       "note-which-modules-take-part-when-an-order-is-placed-billed-and-t-" +
           question_hash(utils::text::lower(long_a))},
      {"long, same first 60", long_b,
       "note-which-modules-take-part-when-an-order-is-placed-billed-and-t-" +
           question_hash(utils::text::lower(long_b))},
      {"cut right after a hyphen", cut_after_hyphen,
       "note-" + std::string(59, 'a') + "-" + question_hash(cut_after_hyphen)},
  };
  // Remembers the numeric row id of each note, so the second round can tell an update in place
  // from a note that was created anew under the same page id.
  std::map<std::string, std::int64_t> row_ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = builder()->file_research_note(c.query, std::string("Answer to ") + c.name, {});
    EXPECT_EQ(result.at("page_id"), c.page_id);
    EXPECT_TRUE(is_page_id(c.page_id));
    row_ids[c.page_id] = row(c.page_id).at("id").get<std::int64_t>();
  }
  EXPECT_EQ(rows().size(), cases.size());
  // Case 6 is the first long question. Its title is cut to 100 characters, counted in code points
  // and including the three dots, so the title alone no longer holds the whole question.
  const std::string long_title = row(cases[6].page_id).at("title").get<std::string>();
  EXPECT_EQ(utils::text::cp_len(long_title), 100u);
  EXPECT_TRUE(long_title.ends_with("..."));

  // Refiled in reverse order, every question finds its own note again.
  for (auto c = cases.rbegin(); c != cases.rend(); ++c) {
    SCOPED_TRACE(c->name);
    const Json result = builder()->file_research_note(c->query, std::string("New answer to ") + c->name, {});
    EXPECT_EQ(result.at("page_id"), c->page_id);
    EXPECT_EQ(row(c->page_id).at("id"), row_ids[c->page_id]);
    EXPECT_NE(
        read_file(wiki_dir() / "notes" / (c->page_id + ".md")).find(std::string("New answer to ") + c->name),
        std::string::npos);
  }
  EXPECT_EQ(rows().size(), cases.size());
}

TEST_F(AgentSaveTest, SourcesAreRankedInlineFirstThenByCountThenByPathAndCapped) {
  // Steering is read from the directory above the branch's own. The file excludes the vendored
  // tree, and clear() removes it together with the memory directory.
  write_file(repo_->root() / "memory/lorebook/steering.yaml", "exclude_paths:\n  - src/vendor\n");
  // Ranking, traced: text.py is cited inline and comes first, billing.py has three records,
  // orders.py two, and the rest one apiece. Those go by path, where docs sorts before src, so a00
  // to a16 fill the remaining 17 of 20 places, and a17 to a21, refunds.py and numbers.py fall out.
  std::vector<Json> cited;
  for (int i = 0; i < 22; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "docs/a%02d.md", i);
    cited.push_back(citation(name, 1, 2));
  }
  cited.push_back(citation("src/shop/refunds.py", 1, 1));
  cited.push_back(citation("src/util/numbers.py", 1, 1));
  // Four records are more than any other file has, so without the exclusion lib.py would stand
  // second, ahead of billing.py with three.
  cited.push_back(citation("src/vendor/lib.py", 1, 1));
  cited.push_back(citation("src/vendor/lib.py", 2, 2));
  cited.push_back(citation("src/vendor/lib.py", 3, 3));
  cited.push_back(citation("src/vendor/lib.py", 4, 4));
  cited.push_back(citation("src/shop/orders.py", 6, 7));
  // The backslashed spelling counts as the same file, which gives orders.py two records. Counted
  // separately, it would tie with the files cited once and sort after the docs entries.
  cited.push_back(Json{{"path", "src\\shop\\orders.py"}, {"line_start", 1}});
  cited.push_back(citation("src/shop/billing.py", 4, 5));
  cited.push_back(citation("src/shop/billing.py", 1, 1));
  cited.push_back(citation("src/shop/billing.py", 2, 2));
  cited.push_back(citation("src/util/text.py", 1, 2));
  // Records without a path, or with an empty one, name no file. They must be skipped without
  // failing the note or taking one of the places.
  cited.push_back(Json{{"line_start", 3}});
  cited.push_back(Json{{"path", ""}});
  // The answer also cites docs/zz.md inline, but no record in the list names it, so it gains no
  // place. The inline tokens rank the given records and do not add new ones.
  const Json result = builder()->file_research_note(
      "Where is text handled?", "In `slugify` [src/util/text.py:L1-L2] and [docs/zz.md:L1].", cited);

  const Json stored_row = row(result.at("page_id").get<std::string>());
  const Json& selected = stored_row.at("citations");
  ASSERT_EQ(selected.size(), 20u);
  EXPECT_EQ(selected.at(0), citation("src/util/text.py", 1, 2));
  EXPECT_EQ(selected.at(1), citation("src/shop/billing.py", 4, 5));  // the first record of a path
  EXPECT_EQ(selected.at(2), citation("src/shop/orders.py", 6, 7));
  for (int i = 0; i < 17; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "docs/a%02d.md", i);
    EXPECT_EQ(selected.at(3 + i).at("path"), name);
  }
  // Only indexed files become source files; the excluded file is gone altogether.
  EXPECT_EQ(result.at("source_files"),
            Json::array({"src/util/text.py", "src/shop/billing.py", "src/shop/orders.py"}));
  EXPECT_EQ(keys_of(stored_row.at("source_hashes")),
            (Texts{"src/util/text.py", "src/shop/billing.py", "src/shop/orders.py"}));
  const std::string text = read_file(wiki_dir() / result.at("rel_path").get<std::string>());
  EXPECT_EQ(text.find("vendor"), std::string::npos);
  const std::size_t sources = text.find("\n## Sources\n\n");
  ASSERT_NE(sources, std::string::npos);
  std::string expected_block = "\n## Sources\n\n";
  // The list in the file is in plain path order, so the inline-cited text.py, first in the
  // ranking, ends up last here. The docs files are listed although they are not in the index; that
  // limits source_files but not this block.
  for (int i = 0; i < 17; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "- [docs/a%02d.md](../../../../docs/a%02d.md)\n", i, i);
    expected_block += line;
  }
  expected_block +=
      "- [src/shop/billing.py](../../../../src/shop/billing.py)\n- "
      "[src/shop/orders.py](../../../../src/shop/orders.py)\n"
      "- [src/util/text.py](../../../../src/util/text.py)\n";
  EXPECT_EQ(text.substr(sources), expected_block);
}

TEST_F(AgentSaveTest, TheNoteCapRefusesNewQuestionsButNotRefiles) {
  // The rows are put straight into the store, which reaches the cap without filing and embedding
  // 200 notes. What marks them as notes is their level.
  storage::WikiPageFields note;
  note.level = "note";
  note.importance = "low";
  for (std::size_t i = 0; i < _MAX_NOTES; ++i) {
    note.rel_path = "notes/note-question-" + std::to_string(i) + ".md";
    store().upsert_wiki_page("main", "note-question-" + std::to_string(i), "Question " + std::to_string(i),
                             note);
  }
  storage::WikiPageFields page;
  store().upsert_wiki_page("main", "module-shop", "Shop", page);  // pages do not count

  const std::string cap_message =
      "research-note cap reached (200); delete stale notes (see wiki lint 'dead-note'/'stale-note' findings) "
      "before "
      "saving new ones";
  // "Question 7?" differs from the stored "Question 7" by its punctuation, which makes it a new
  // question. It would need a note of its own and is therefore refused like any other.
  for (const char* query : {"A new question", "Question 7?"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(message_of<utils::ValueError>([&] { builder()->file_research_note(query, "Answer.", {}); }),
              cap_message);
  }
  // The cap is checked before anything is embedded or written: the row count is unchanged, there
  // is no notes directory and the engine was not called.
  EXPECT_EQ(rows().size(), _MAX_NOTES + 1);
  EXPECT_FALSE(fs::exists(wiki_dir() / "notes"));
  EXPECT_EQ(backend_->calls, 0);

  // Apart from letter case this is the stored question 7, so it updates that note. The number of
  // notes does not grow, and the cap does not apply.
  const Json refiled = builder()->file_research_note("question 7", "Answer.", {});
  EXPECT_EQ(refiled.at("page_id"), "note-question-7");
  EXPECT_EQ(row("note-question-7").at("level"), "note");
  EXPECT_EQ(rows().size(), _MAX_NOTES + 1);
}

TEST_F(AgentSaveTest, ABlankQuestionOrAnswerOrAFailingEmbeddingLeavesNoTrace) {
  struct Case {
    const char* name;
    std::string query;
    std::string answer;
  };
  for (const Case& c :
       std::vector<Case>{{"blank question", " \n\t ", "Answer."}, {"blank answer", "Why?", "  \n"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of<utils::ValueError>([&] { builder()->file_research_note(c.query, c.answer, {}); }),
              "a research note needs a non-empty query and answer");
  }
  backend_->fail = true;
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              builder()->file_research_note("Why?", "Because [src/shop/orders.py:L1].",
                                            {citation("src/shop/orders.py", 1, 1)});
            }),
            "embedding backend down");
  // Embedding comes before the first write, so its failure leaves neither a row nor even the wiki
  // directory.
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(wiki_dir()));
}

// The note is written under a fresh temporary name: a link planted under the name a fixed temporary
// file would take, or as the note itself, is never written through.
TEST_F(AgentSaveTest, ANoteIsNeverWrittenThroughAPlantedLink) {
  TempDir outside;
  write_file(outside / "tmp-target", "precious");
  write_file(outside / "note-target", "precious");
  fs::create_directories(wiki_dir() / "notes");
  // This is the name a writer would use if it simply appended .tmp. Opening it for writing would
  // overwrite the file outside the repository.
  fs::create_symlink(outside / "tmp-target", wiki_dir() / "notes/note-why.md.tmp");
  fs::create_symlink(outside / "note-target", wiki_dir() / "notes/note-why.md");

  builder()->file_research_note("Why?", "Because.", {});

  EXPECT_EQ(read_file(outside / "tmp-target"), "precious");
  EXPECT_EQ(read_file(outside / "note-target"), "precious");
  // The planted .tmp link is still there, so the writer did not use or clean up that name. The
  // link in the note's own place was replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(wiki_dir() / "notes/note-why.md.tmp"));
  EXPECT_FALSE(fs::is_symlink(wiki_dir() / "notes/note-why.md"));
  EXPECT_NE(read_file(wiki_dir() / "notes/note-why.md").find("Because."), std::string::npos);
  Texts names;
  for (const auto& entry : fs::directory_iterator(wiki_dir() / "notes"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Just the note and the planted link are left, so the writer's own temporary file is gone after
  // the rename.
  EXPECT_EQ(names, (Texts{"note-why.md", "note-why.md.tmp"}));
}

// --- agent page save -------------------------------------------------------------------------------------

// A page citing lines 1..count of orders.py, one token each.
std::string page_citing(int count, const std::string& title = "Shop") {
  // The text has two headings, the title and Details, and so yields two chunks. Every citation
  // token is on another line number and counts separately; the count should stay at 7 or below, as
  // orders.py has no more lines.
  std::string text = "# " + title + "\n\nThe shop places, bills and refunds orders.\n\n## Details\n\n";
  for (int line = 1; line <= count; ++line)
    text += "- Step " + std::to_string(line) + " [src/shop/orders.py:L" + std::to_string(line) + "]\n";
  return text;
}

// The same error is returned for a well-formed id that is not planned and for an id that could not
// be a file name, so both are compared with this one object.
Json not_in_plan(const std::string& page_id) {
  return Json{{"error", "page '" + page_id + "' is not in the current plan"}};
}

TEST_F(AgentSaveTest, ASavedPageIsAFileARowChunksADigestAndARefreshedPageSet) {
  // Planning stores a skeleton row for each planned page, with no content hash as nothing is
  // written yet. The row's id is kept to show that the save fills that row instead of adding
  // another.
  ASSERT_FALSE(builder()->plan_report().contains("error"));
  const std::int64_t skeleton_id = row("module-shop").at("id").get<std::int64_t>();
  EXPECT_EQ(row("module-shop").at("content_hash"), nullptr);
  // A synthesis page written earlier; the architecture page has no row.
  storage::WikiPageFields overview;
  overview.level = "project";
  overview.rel_path = "pages/overview.md";
  overview.content_hash = "h";
  overview.source_hashes = std::vector<std::pair<std::string, std::string>>{{"src/util/text.py", "x"}};
  store().upsert_wiki_page("main", "overview", "Overview", overview);

  // Five single lines of orders.py and one range in billing.py make 6 citations. The non-ASCII
  // letters check that file and cache keep UTF-8 as it is.
  const std::string content = page_citing(5) + "\nUnicode stays: Übersicht ✓ [src/shop/billing.py:L4-L5]\n";
  const Json saved = builder()->save_agent_page("module-shop", content);

  EXPECT_EQ(saved, (Json{{"saved", true},
                         {"page_id", "module-shop"},
                         {"rel_path", "pages/module-shop.md"},
                         {"citations", 6}}));
  EXPECT_EQ(read_file(wiki_dir() / "pages/module-shop.md"), content);
  EXPECT_FALSE(fs::exists(wiki_dir() / ".write.lock"));

  const Json page = row("module-shop");
  EXPECT_EQ(page.at("id"), skeleton_id);  // the skeleton row filled in place
  // The title comes from the plan. The page's own heading, "Shop", is used for its first chunk.
  EXPECT_EQ(page.at("title"), "shop module");
  EXPECT_EQ(page.at("level"), "module");
  EXPECT_EQ(page.at("parent_section"), "Components");
  EXPECT_EQ(page.at("rel_path"), "pages/module-shop.md");
  // The source files are the ones planned for the page, not the ones it cites: refunds.py is
  // listed although the text has no citation to it.
  const Json files = Json::array({"src/shop/billing.py", "src/shop/orders.py", "src/shop/refunds.py"});
  EXPECT_EQ(page.at("source_files"), files);
  Json hashes = Json::object();
  for (const Json& path : files)
    hashes[path.get<std::string>()] = store().get_file_by_path(path.get<std::string>())->content_hash();
  EXPECT_EQ(page.at("source_hashes"), hashes);
  EXPECT_FALSE(page.at("symbols").empty());
  Json citations = Json::array();
  for (int line = 1; line <= 5; ++line) citations.push_back(citation("src/shop/orders.py", line, line));
  citations.push_back(citation("src/shop/billing.py", 4, 5));
  EXPECT_EQ(page.at("citations"), citations);
  EXPECT_EQ(page.at("content_hash"), utils::digest::sha256_hex(content));
  EXPECT_EQ(page.at("model"), "agent-session");
  EXPECT_EQ(page.at("status"), "ok");
  EXPECT_EQ(page.at("summary"), page.at("description"));
  // The cache holds the prose exactly as it was saved, followed by the diagrams as pairs and a
  // SHA-256 digest of the grounding in lower-case hex.
  const Json cache = page.at("build_cache");
  EXPECT_EQ(keys_of(cache), (Texts{"prose", "diagrams", "grounding_hash"}));
  EXPECT_EQ(cache.at("prose"), content);
  for (const Json& diagram : cache.at("diagrams")) EXPECT_EQ(diagram.size(), 2u);
  EXPECT_TRUE(utils::regex::Regex("[0-9a-f]{64}")
                  .fullmatch(cache.at("grounding_hash").get_ref<const std::string&>()));
  // Reads the column as raw text, since a parsed row would not show how it was written: keys in
  // order, a space after the colon and non-ASCII characters unescaped.
  const std::string raw_cache =
      storage::as_text(testing_database(store())
                           .execute("SELECT build_cache FROM wiki_pages WHERE page_id = 'module-shop'")
                           .fetchall()
                           .at(0)[0]);
  EXPECT_TRUE(raw_cache.starts_with("{\"prose\": \"# Shop")) << raw_cache;
  EXPECT_NE(raw_cache.find("Übersicht ✓"), std::string::npos);

  const auto chunks = chunks_of("module-shop");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].first, "Shop");
  EXPECT_EQ(chunks[1].first, "Details");

  const Json digests = utils::pyjson::loads(read_file(wiki_dir() / "digests.json"));
  EXPECT_TRUE(digests.contains("module-shop"));

  // Every synthesis page with a row is marked stale; none is created.
  EXPECT_EQ(row("overview").at("source_hashes"), (Json{{"__stale__", "pending"}}));
  EXPECT_FALSE(store().get_wiki_page("main", "architecture"));

  const Json manifest = utils::pyjson::loads(read_file(wiki_dir() / "manifest.json"));
  // The manifest names the model of a build, and no model ran here. The saving session is recorded
  // in the page row and in the build state, both as "agent-session".
  EXPECT_EQ(manifest.at("model"), "structural");
  EXPECT_EQ(manifest.at("git_commit"), commit_);
  EXPECT_EQ(manifest.at("stats").at("pages"), rows().size());
  EXPECT_EQ(manifest.at("stats").at("files_covered"), 3 + 0);  // the overview's sources are no written files
  Texts listed;
  for (const Json& entry : manifest.at("pages")) listed.push_back(entry.at("id").get<std::string>());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            (std::set<std::string>{"overview", "module-shop", "module-util", "module-vendor"}));
  EXPECT_NE(read_file(wiki_dir() / "README.md").find("| [shop module](pages/module-shop.md) |"),
            std::string::npos);

  const std::optional<Json> state = store().get_wiki_state("main");
  ASSERT_TRUE(state);
  // Unlike the stamps in the manifest and in notes, this one has neither a fraction nor an offset.
  EXPECT_TRUE(utils::regex::Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")
                  .fullmatch(state->at("last_built_at").get_ref<const std::string&>()))
      << state->dump();
  EXPECT_EQ(state->at("last_commit"), commit_);
  EXPECT_EQ(state->at("changed_since_build"), 0);
  EXPECT_EQ(state->at("model"), "agent-session");
  // Three module pages from the plan plus the overview stored by hand. Skeleton rows are counted
  // too.
  EXPECT_EQ(state->at("page_count"), 4);
  EXPECT_EQ(state->at("manifest_hash"), "");

  // The next plan finds the saved page fresh and the synthesis pages stale.
  const Json report = builder()->plan_report();
  // A page is fresh while its stored source hashes match the index, as they do right after the
  // save. The overview now carries the stale mark in place of hashes, so it cannot match.
  std::map<std::string, std::string> status;
  for (const Json& entry : report.at("pages"))
    status[entry.at("page_id").get<std::string>()] = entry.at("status").get<std::string>();
  EXPECT_EQ(status.at("module-shop"), "fresh");
  EXPECT_EQ(status.at("overview"), "stale");
}

TEST_F(AgentSaveTest, OnlyValidCitationsWrittenInThePageCount) {
  struct Case {
    const char* name;
    std::int64_t minimum;
    std::string content;
    std::int64_t valid;
  };
  // Citations are counted as distinct path and range pairs. A repeated L2 adds nothing to two
  // valid ones, while L2-L3 is another range and brings them to three, even though both lines are
  // already cited.
  const std::vector<Case> cases = {
      {"exactly the minimum", 3, page_citing(3), 3},
      {"one fewer", 3, page_citing(2), 2},
      {"a repeated token counts once", 3, page_citing(2) + "Again [src/shop/orders.py:L2]\n", 2},
      {"a path without extension is no citation", 3, page_citing(2) + "See [src/shop/orders:L3]\n", 2},
      {"another line of a cited file counts", 3, page_citing(2) + "See [src/shop/orders.py:L2-L3]\n", 3},
      {"no minimum, no citation", 0, "# Shop\n\nNothing cited.\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is about the util files but cites orders.py, which is accepted: a citation needs a
    // file in the index, not one of the page's own source files.
    const Json result =
        builder({{"min_citations_per_page", c.minimum}})->save_agent_page("module-util", c.content);
    // The same minimum decides the expected outcome, and equality is enough. With a minimum of 0,
    // a page without citations is saved and its row holds an empty list.
    if (c.valid >= c.minimum) {
      EXPECT_EQ(result.at("saved"), true);
      EXPECT_EQ(result.at("citations"), c.valid);
      EXPECT_EQ(row("module-util").at("citations").size(), static_cast<std::size_t>(c.valid));
    } else {
      EXPECT_EQ(result,
                (Json{{"error", "page has " + std::to_string(c.valid) + " valid citation(s); at least " +
                                    std::to_string(c.minimum) +
                                    " required. Cite sources as [path/to/file.py:L10-L20] using paths "
                                    "that exist in the index."},
                      {"valid_citations", c.valid}}));
      // Nothing written: no page file, no row, no page-set files, no lock left.
      EXPECT_FALSE(fs::exists(wiki_dir() / "pages"));
      EXPECT_TRUE(rows().empty());
      EXPECT_FALSE(fs::exists(wiki_dir() / "manifest.json"));
      EXPECT_FALSE(fs::exists(wiki_dir() / ".write.lock"));
    }
    clear();
  }
  // A single line number is a range of one line.
  ASSERT_EQ(
      builder({{"min_citations_per_page", 1}})->save_agent_page("module-util", page_citing(1)).at("saved"),
      true);
  EXPECT_EQ(row("module-util").at("citations"), Json::array({citation("src/shop/orders.py", 1, 1)}));
}

TEST_F(AgentSaveTest, CitationsThatFailTheIndexRefuseTheSaveNamingEachOne) {
  // orders.py has seven lines: Order on 1-3, place_order on 6-7.
  struct Case {
    const char* name;
    std::string added;
    std::string citation;
    std::string reason;
  };
  // The reasons run from coarse to fine: the file, its length, the direction of the range, then
  // the symbol named beside the citation. In the last two cases file and lines are real, and it is
  // the name in backticks that fails.
  const std::vector<Case> cases = {
      {"an unknown file", "See [src/shop/nowhere.py:L1]\n", "[src/shop/nowhere.py:L1]",
       "file not in the index"},
      {"a line far past the end", "See [src/shop/orders.py:L99999]\n", "[src/shop/orders.py:L99999]",
       "past the end of the file"},
      {"a range that runs backwards", "See [src/shop/orders.py:L6-L2]\n", "[src/shop/orders.py:L6-L2]",
       "range does not run forwards"},
      {"an invented symbol", "`LedgerGhost` posts refunds [src/shop/refunds.py:L1-L2]\n",
       "[src/shop/refunds.py:L1-L2]", "symbol not in the index"},
      {"a real symbol at another file's lines", "`place_order` builds orders [src/shop/refunds.py:L1-L2]\n",
       "[src/shop/refunds.py:L1-L2]", "symbol is defined elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three good citations against a minimum of 1 would be plenty, so the refusal is due to the
    // added one alone. A single failed citation stops the save however many others hold.
    const Json result =
        builder({{"min_citations_per_page", 1}})->save_agent_page("module-util", page_citing(3) + c.added);
    ASSERT_TRUE(result.contains("error")) << result.dump();
    EXPECT_NE(result.at("error").get<std::string>().find(c.citation), std::string::npos);
    ASSERT_EQ(result.at("invalid_citations").size(), 1u);
    EXPECT_EQ(result.at("invalid_citations")[0].at("citation"), c.citation);
    EXPECT_EQ(result.at("invalid_citations")[0].at("reason"), c.reason);
    // Nothing written: no page file, no row, no lock left.
    EXPECT_FALSE(fs::exists(wiki_dir() / "pages"));
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(fs::exists(wiki_dir() / ".write.lock"));
    clear();
  }
  // The symbol cited at another file's lines is told where it is.
  const Json moved = builder({{"min_citations_per_page", 1}})
                         ->save_agent_page("module-util", page_citing(1) + cases.back().added);
  // The expected range is looked up in the index instead of being written out, so the suggestion
  // is compared with where the indexer places place_order.
  const auto found = store().search_symbols("place_order", {}, 1, 0, true, true).items;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(moved.at("invalid_citations")[0].at("suggested"),
            "[src/shop/orders.py:L" + std::to_string(found[0].start_line()) + "-L" +
                std::to_string(found[0].end_line()) + "]");
}

TEST_F(AgentSaveTest, AFailedCitationKeepsAPageSetBelowAFullQualityScore) {
  // Two pages, each citing real lines; then one of them cites a line orders.py does not have.
  auto smith = builder({{"min_citations_per_page", 1}});
  // Without a business context the best score would be 90. It is set so that the first check can
  // start from 100, with all six files covered and three citations per page against a minimum of
  // 1.
  BuildStateAccess::of(*smith)._business_context = Json{{"domain", "shop"}};
  std::vector<Json> pages = {stored("page-0", "Page", cited_fields(3)),
                             stored("page-1", "Page", cited_fields(3))};
  WikiBuildResult result;
  result.files_covered = 6;
  const Json full = smith->_quality_score(pages, result, {}, smith->_failed_citations(pages));
  EXPECT_EQ(full.at("score"), 100);
  EXPECT_FALSE(full.contains("failed_citations"));

  storage::WikiPageFields bad = cited_fields(3);
  bad.citations->push_back(citation("src/shop/orders.py", 400, 401));
  pages[1] = stored("page-1", "Page", bad);
  const std::int64_t failed = smith->_failed_citations(pages);
  EXPECT_EQ(failed, 1);
  const Json marked = smith->_quality_score(pages, result, {}, failed);
  EXPECT_LT(marked.at("score").get<std::int64_t>(), 100);
  EXPECT_EQ(marked.at("failed_citations"), 1);

  // Citations cut from a page's latest build count too, until the page is stored again without them.
  pages[1] = stored("page-1", "Page", cited_fields(3));
  // The rows hold no bad citation any more, so the 2 expected below comes entirely from this
  // per-page count of removed ones.
  BuildStateAccess::of(*smith)._page_citations_removed["page-1"] = 2;
  EXPECT_EQ(smith->_failed_citations(pages), 2);
  EXPECT_LT(smith->_quality_score(pages, result, {}, 2).at("score").get<std::int64_t>(), 100);
}

TEST_F(AgentSaveTest, PagesOutsideThePlanAndIdsThatAreNoFileNamesAreRefused) {
  struct Case {
    std::string page_id;
    bool file_name;
  };
  // The first two ids are well formed and refused for not being planned; the others fail
  // is_page_id as well. The last one is built with an explicit length of 7 to keep its embedded
  // zero byte, where a plain C string would end after "mod".
  const std::vector<Case> cases = {
      {"module-nope", true},
      {"module-shop-2", true},
      {"Module-Shop", false},
      {"../module-shop", false},
      {"module-shop/../x", false},
      {"", false},
      {"a--b", false},
      {"-module-shop", false},
      {"module-shop-", false},
      {"module shop", false},
      {"module-shop\n", false},
      {"module_shop", false},
      {"modülé", false},
      {std::string("mod\0ule", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_id);
    EXPECT_EQ(is_page_id(c.page_id), c.file_name);
    EXPECT_EQ(builder()->save_agent_page(c.page_id, page_citing(5)), not_in_plan(c.page_id));
  }
  // Digits are allowed in any position, and the ids of split pages end in a range of file numbers,
  // so these forms must pass.
  EXPECT_TRUE(is_page_id("module-shop-files-1-2"));
  EXPECT_TRUE(is_page_id("7"));
  EXPECT_FALSE(fs::exists(wiki_dir() / "pages"));
  EXPECT_FALSE(fs::exists(repo_->root() / "memory/lorebook/module-shop.md"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(AgentSaveTest, BlankContentIsRefusedWithoutTheLockAndABusyLockIsReported) {
  PageLockHolder holder([] {
    return std::make_unique<Pagesmith>(repo_->repo(), repo_->root(), "main", nullptr, nullptr,
                                       config::WikiConfig(), config::GenerationConfig());
  });
  ASSERT_TRUE(holder.holds());
  // Taken before the refused save and compared afterwards, to show that a process that fails to
  // get the lock leaves the holder's entry unchanged.
  const std::string held = read_file(wiki_dir() / ".write.lock");

  // The lock is held by the other process during these calls. Getting the content error and not
  // the busy one shows that blank text is turned away before the lock is tried.
  for (const std::string content : {"", "  \n\t\n "}) {
    EXPECT_EQ(builder()->save_agent_page("module-shop", content), (Json{{"error", "content is required"}}));
  }
  const Json busy = builder()->save_agent_page("module-shop", page_citing(5));
  ASSERT_EQ(keys_of(busy), Texts{"error"});
  const std::string message = busy.at("error").get<std::string>();
  EXPECT_TRUE(
      message.starts_with("another process is writing this wiki (build or agent save in progress, held by "
                          "pid " +
                          std::to_string(holder.pid()) + " for "))
      << message;
  EXPECT_TRUE(message.ends_with("); retry when it completes")) << message;
  EXPECT_EQ(read_file(wiki_dir() / ".write.lock"), held);
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(wiki_dir() / "pages"));

  // The same save goes through once the holder lets go, so the refusal came from the lock alone
  // and left nothing that blocks a retry.
  holder.release();
  EXPECT_EQ(builder()->save_agent_page("module-shop", page_citing(5)).at("saved"), true);
}

// The page is embedded before anything is written: when the embedding fails, the page file, its row
// and its chunks still describe the previous text, so the page is not taken for current.
TEST_F(AgentSaveTest, AFailingEmbeddingLeavesThePreviousPageWhole) {
  // The two versions differ in heading and in number of citations, 5 against 6, so a mix of old
  // and new state would show in the file, the row or the chunks.
  const std::string first = page_citing(5, "First");
  ASSERT_EQ(builder()->save_agent_page("module-shop", first).at("saved"), true);
  const Json before = row("module-shop");
  const auto chunks_before = chunks_of("module-shop");
  const std::string manifest_before = read_file(wiki_dir() / "manifest.json");

  backend_->fail = true;
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { builder()->save_agent_page("module-shop", page_citing(6, "Second")); }),
            "embedding backend down");

  EXPECT_EQ(read_file(wiki_dir() / "pages/module-shop.md"), first);
  const Json after = row("module-shop");
  EXPECT_EQ(after.at("content_hash"), utils::digest::sha256_hex(first));
  EXPECT_EQ(after.at("citations"), before.at("citations"));
  // An unchanged time means that the row was not touched at all, not merely written again with the
  // same text.
  EXPECT_EQ(after.at("generated_at"), before.at("generated_at"));
  EXPECT_EQ(chunks_of("module-shop"), chunks_before);
  EXPECT_EQ(read_file(wiki_dir() / "manifest.json"), manifest_before);
  EXPECT_FALSE(fs::exists(wiki_dir() / ".write.lock"));

  // Once the backend is back the same save goes through.
  backend_->fail = false;
  EXPECT_EQ(builder()->save_agent_page("module-shop", page_citing(6, "Second")).at("saved"), true);
  EXPECT_EQ(chunks_of("module-shop").at(0).first, "Second");
}

TEST_F(AgentSaveTest, AspectPagesTakeTheirGroundingFilesAndSynthesisPagesMarkNothing) {
  storage::WikiPageFields architecture;
  architecture.level = "project";
  architecture.source_hashes = std::vector<std::pair<std::string, std::string>>{{"src/util/text.py", "x"}};
  store().upsert_wiki_page("main", "architecture", "Architecture", architecture);

  // An aspect page planned without files records the files of its grounding, and their hashes.
  ASSERT_EQ(builder()->save_agent_page("data-models", page_citing(5, "Data")).at("saved"), true);
  const Json aspect = row("data-models");
  ASSERT_FALSE(aspect.at("source_files").empty());
  // Both lists must agree in content and order: each recorded source file has a hash, and no hash
  // belongs to a file that is not listed.
  Texts hashed = keys_of(aspect.at("source_hashes"));
  EXPECT_EQ(Json(hashed), aspect.at("source_files"));
  EXPECT_EQ(row("architecture").at("source_hashes"), (Json{{"__stale__", "pending"}}));
  // Not a module page: no digest.
  EXPECT_FALSE(fs::exists(wiki_dir() / "digests.json"));

  // Saving a synthesis page leaves the other synthesis pages as they are.
  store().upsert_wiki_page("main", "architecture", "Architecture", architecture);
  ASSERT_EQ(builder()->save_agent_page("overview", page_citing(5, "Overview")).at("saved"), true);
  // The row was stored again with its real hashes just before, because the aspect page's save had
  // marked it stale. Those hashes surviving shows that saving the overview sets no marks.
  EXPECT_EQ(row("architecture").at("source_hashes"), (Json{{"src/util/text.py", "x"}}));
  EXPECT_EQ(row("overview").at("level"), "project");
}

// A decomposed parent keeps its empty file list, the mark of its family, and gets no digest; its
// children are module pages like any other.
TEST_F(AgentSaveTest, ADecomposedParentKeepsItsEmptyFileList) {
  // The shop module has three files, more than the limit of 2, so it is split. Its children take
  // the files in path order, and the first covers files 1 to 2, billing.py and orders.py.
  const Json split = {{"max_files_per_page", 2}};
  ASSERT_FALSE(builder(split)->plan_report().contains("error"));
  ASSERT_EQ(builder(split)->save_agent_page("module-shop", page_citing(5)).at("saved"), true);
  const Json parent = row("module-shop");
  EXPECT_EQ(parent.at("source_files"), Json::array());
  EXPECT_FALSE(fs::exists(wiki_dir() / "digests.json"));

  ASSERT_EQ(builder(split)->save_agent_page("module-shop-files-1-2", page_citing(5)).at("saved"), true);
  EXPECT_EQ(row("module-shop-files-1-2").at("source_files"),
            Json::array({"src/shop/billing.py", "src/shop/orders.py"}));
  const Json digests = utils::pyjson::loads(read_file(wiki_dir() / "digests.json"));
  EXPECT_TRUE(digests.contains("module-shop-files-1-2"));
  // The parent's earlier save gave it no digest, and saving a child does not add one for it
  // either.
  EXPECT_FALSE(digests.contains("module-shop"));
  // The parent is a synthesis page: a child's save marks it stale.
  EXPECT_EQ(row("module-shop").at("source_hashes"), (Json{{"__stale__", "pending"}}));
}

TEST_F(AgentSaveTest, AFailedRefreshIsLoggedAndTheSaveStillSucceeds) {
  LogCapture logs(kLogger);
  fs::create_directories(wiki_dir() / "manifest.json");  // no file can be renamed over a directory
  const Json saved = builder()->save_agent_page("module-util", page_citing(5));
  EXPECT_EQ(saved.at("saved"), true);
  EXPECT_EQ(logs.count("post-save index/state refresh failed"), 1);
  const auto entries = logs.entries();
  const auto warning = std::find_if(entries.begin(), entries.end(), [](const LogCapture::Entry& entry) {
    return entry.message == "post-save index/state refresh failed";
  });
  // An ASSERT, because the lines below dereference the iterator and use its distance from the
  // start as an index into the traces, which run parallel to the entries.
  ASSERT_NE(warning, entries.end());
  EXPECT_EQ(warning->level, journalkit::Level::warning);
  EXPECT_FALSE(logs.traces().at(static_cast<std::size_t>(warning - entries.begin())).empty());
  // The row and the page file are written before the refresh begins, so its failure does not undo
  // them and the caller is still told that the page was saved.
  EXPECT_EQ(row("module-util").at("model"), "agent-session");
  EXPECT_EQ(read_file(wiki_dir() / "pages/module-util.md"), page_citing(5));
  // The README came first and is there; the build state, written after the manifest, is not.
  EXPECT_TRUE(fs::is_regular_file(wiki_dir() / "README.md"));
  EXPECT_FALSE(store().get_wiki_state("main"));
  EXPECT_FALSE(fs::exists(wiki_dir() / ".write.lock"));
}

}  // namespace
}  // namespace halvet_mordane::workers
