// The symbol evidence of documentation pages over real indexes of small fixture repositories: own-file
// and nearest-topic symbol records and their merging, symbol blocks and their selection under a
// budget, recent churn from a real git history, the deep set, snippets read from the working tree
// (confined to the repository and redacted), static callees, and the product's components.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::IndexedRepo;
using test_support::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Texts = std::vector<std::string>;

constexpr std::string_view kLogger = "halvet_mordane.workers.pagesmith";

std::unique_ptr<Pagesmith> builder_for(IndexedRepo& r, engines::EmbeddingEngine* engine = nullptr,
                                       config::WikiConfig wiki = config::WikiConfig(),
                                       const config::IndexConfig& index = config::IndexConfig()) {
  return std::make_unique<Pagesmith>(r.repo(), r.root(), "main", nullptr, engine, std::move(wiki),
                                     config::GenerationConfig(), index);
}

std::int64_t sid_of(IndexedRepo& r, const std::string& fqn) {
  const std::optional<models::Symbol> symbol = r.repo().get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) throw std::runtime_error("not in the index: " + fqn);
  return *symbol->id();
}

Texts fqns_of(const std::vector<Json>& records) {
  Texts fqns;
  for (const Json& record : records) fqns.push_back(record.value("fqn", ""));
  return fqns;
}

Texts keys_of(const Json& record) {
  Texts keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// "line 1\nline 2\n..." up to `count` lines, each ended by a line feed.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += fmt::format("line {}\n", i);
  return text;
}

// The numbered lines `first`..`last` as a snippet shows them: joined, without a final line end.
std::string numbered_snippet(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += fmt::format("{}line {}", i == first ? "" : "\n", i);
  return text;
}

// A commit date `days` before now, so that it lies inside the churn window whenever the test runs.
std::string days_ago(int days) {
  const auto now = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  return fmt::format("@{} +0000",
                     std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

PagePlan plan_of(const std::string& page_id, const std::string& level, Texts source_files = {}) {
  PagePlan plan;
  plan.page_id = page_id;
  plan.level = level;
  plan.source_files = std::move(source_files);
  return plan;
}

// Points a symbol at a file row that does not exist, as a half-written index may.
void orphan(IndexedRepo& r, const std::string& fqn) {
  testing_database(r.repo()).execute("PRAGMA foreign_keys=OFF");
  testing_database(r.repo()).execute("UPDATE symbols SET file_id = 999999 WHERE fqn = ?", {fqn});
  testing_database(r.repo()).execute("PRAGMA foreign_keys=ON");
}

// --- kinds and merging -------------------------------------------------------------------------------

TEST(PagesmithSymbols, PreferredKindsFollowTheLevelExactly) {
  const Texts fallback{"class", "function", "method"};
  const std::vector<std::pair<std::string, Texts>> cases = {
      {"data", {"class", "interface", "struct", "enum"}},
      {"api", {"function", "method", "class"}},
      {"Data", fallback},
      {"flow", fallback},
      {"", fallback},
  };
  for (const auto& [level, kinds] : cases) EXPECT_EQ(Pagesmith::_prefer_kinds_for(level), kinds) << level;
}

TEST(PagesmithSymbols, MergeKeepsTheFirstRecordOfEachFileAndName) {
  const std::vector<Json> records = {
      {{"fqn", "A"}, {"file", "x.py"}, {"line", 1}},
      {{"fqn", "B"}, {"file", "x.py"}},
      {{"fqn", "A"}, {"file", "x.py"}, {"line", 9}, {"snippet", "other"}},
      {{"fqn", "A"}, {"file", "y.py"}},
      {{"kind", "function"}},
      {{"line", 3}},
  };
  const std::vector<Json> merged = Pagesmith::_dedupe_symbols(records);
  EXPECT_EQ(merged, (std::vector<Json>{records[0], records[1], records[3], records[4]}));
  EXPECT_THAT(Pagesmith::_dedupe_symbols({}), IsEmpty());
}

// --- own-file records ----------------------------------------------------------------------------------

void write_models(IndexedRepo& r) {
  r.write("app/models.py",
          "class Order:\n"
          "    \"\"\"An order of goods.\"\"\"\n"
          "\n"
          "    def total(self, rate):\n"
          "        return rate * 2\n"
          "\n"
          "\n"
          "def _hidden():\n"
          "    return 2\n"
          "\n"
          "\n"
          "def make_order(n):\n"
          "    return Order()\n");
  r.write("app/extra.py",
          "def first():\n"
          "    return 1\n"
          "\n"
          "\n"
          "def second():\n"
          "    return 2\n");
}

TEST(PagesmithSymbols, OwnFileRecordsAreTheExportedSymbolsInPathAndLineOrder) {
  IndexedRepo r;
  write_models(r);
  r.index();
  auto smith = builder_for(r);

  const std::vector<Json> records =
      smith->_symbols_for_files({"app\\models.py", "app/missing.py", "app/extra.py"});
  EXPECT_EQ(fqns_of(records), (Texts{"app.models.Order", "app.models.Order.total", "app.models.make_order",
                                     "app.extra.first", "app.extra.second"}));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(keys_of(records[0]), (Texts{"fqn", "file", "kind", "line", "end_line", "sid", "signature",
                                        "docstring", "body_digest"}));
  EXPECT_EQ(records[0]["file"], "app/models.py");
  EXPECT_EQ(records[0]["kind"], "class");
  EXPECT_EQ(records[0]["line"], 1);
  EXPECT_EQ(records[0]["end_line"], 5);
  EXPECT_EQ(records[0]["sid"], sid_of(r, "app.models.Order"));
  EXPECT_EQ(records[0]["docstring"], "An order of goods.");

  // The walk stops at the limit without reading further files; a path listed twice counts twice.
  EXPECT_EQ(fqns_of(smith->_symbols_for_files({"app/models.py", "app/extra.py"}, 2)),
            (Texts{"app.models.Order", "app.models.Order.total"}));
  EXPECT_EQ(fqns_of(smith->_symbols_for_files({"app/extra.py", "app/extra.py"}, 3)),
            (Texts{"app.extra.first", "app.extra.second", "app.extra.first"}));
}

// --- nearest-topic records -------------------------------------------------------------------------------

// A backend that answers from a table of texts, counting its calls, or fails on demand.
class TableBackend : public engines::EmbeddingBackend {
 public:
  explicit TableBackend(std::map<std::string, engines::Embedding> table) : table_(std::move(table)) {}
  const std::string& name() const override { return name_; }
  int dimension() const override { return 3; }
  std::vector<engines::Embedding> embed(const std::vector<std::string>& texts) override {
    ++calls;
    if (fail) throw std::runtime_error("embedding service unreachable");
    std::vector<engines::Embedding> vectors;
    for (const std::string& text : texts)
      vectors.push_back(table_.count(text) ? table_.at(text) : engines::Embedding{0, 0, 1});
    return vectors;
  }

  int calls = 0;
  bool fail = false;

 private:
  std::string name_ = "table:v1";
  std::map<std::string, engines::Embedding> table_;
};

TEST(PagesmithSymbols, NearestTopicRecordsComeMostSimilarFirst) {
  IndexedRepo r;
  write_models(r);
  r.index();
  r.repo().store_symbol_embedding(sid_of(r, "app.models.Order"), {1, 0, 0}, "table:v1");
  r.repo().store_symbol_embedding(sid_of(r, "app.models.make_order"), {0.9, 0.3, 0}, "table:v1");
  r.repo().store_symbol_embedding(sid_of(r, "app.extra.first"), {0, 1, 0}, "table:v1");
  r.repo().store_symbol_embedding(sid_of(r, "app.extra.second"), {1, 0, 0}, "older:v0");
  auto backend =
      std::make_shared<TableBackend>(std::map<std::string, engines::Embedding>{{"orders", {1, 0, 0}}});
  engines::EmbeddingEngine engine(backend);
  auto smith = builder_for(r, &engine);

  const std::vector<Json> found = smith->_hybrid_symbol_candidates("orders", 2);
  EXPECT_EQ(fqns_of(found), (Texts{"app.models.Order", "app.models.make_order"}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1], (Json{{"fqn", "app.models.make_order"},
                            {"file", "app/models.py"},
                            {"kind", "function"},
                            {"line", 12},
                            {"end_line", 13},
                            {"sid", sid_of(r, "app.models.make_order")},
                            {"signature", found[1]["signature"]},
                            {"docstring", ""},
                            {"body_digest", found[1]["body_digest"]}}));
  EXPECT_EQ(fqns_of(smith->_hybrid_symbol_candidates("orders")),
            (Texts{"app.models.Order", "app.models.make_order", "app.extra.first"}));

  // The topic is embedded once, ahead of the search, and the search itself never calls the engine:
  // a page build embeds before it takes the builder's lock.
  backend->calls = 0;
  const std::optional<Pagesmith::TopicVector> topic = smith->_embed_topic("orders");
  ASSERT_TRUE(topic.has_value());
  EXPECT_EQ(topic->model_name, "table:v1");
  EXPECT_EQ(backend->calls, 1);
  EXPECT_EQ(fqns_of(smith->_hybrid_symbol_candidates_from(topic, 1)), (Texts{"app.models.Order"}));
  EXPECT_EQ(backend->calls, 1);
  EXPECT_THAT(smith->_hybrid_symbol_candidates_from(std::nullopt), IsEmpty());

  // A candidate whose file the index lost keeps its record, without a file.
  orphan(r, "app.models.make_order");
  const std::vector<Json> orphaned = smith->_hybrid_symbol_candidates_from(topic, 2);
  ASSERT_EQ(orphaned.size(), 2u);
  EXPECT_EQ(orphaned[1]["fqn"], "app.models.make_order");
  EXPECT_EQ(orphaned[1]["file"], "");
}

TEST(PagesmithSymbols, NoNearestTopicRecordsWithoutEngineTopicOrVectors) {
  IndexedRepo r;
  write_models(r);
  r.index();
  auto backend = std::make_shared<TableBackend>(std::map<std::string, engines::Embedding>{});
  engines::EmbeddingEngine engine(backend);

  EXPECT_THAT(builder_for(r)->_hybrid_symbol_candidates("orders"), IsEmpty());
  auto smith = builder_for(r, &engine);
  EXPECT_THAT(smith->_hybrid_symbol_candidates("   "), IsEmpty());
  EXPECT_EQ(backend->calls, 0);
  // Vectors stored under another backend name do not take part.
  r.repo().store_symbol_embedding(sid_of(r, "app.models.Order"), {0, 0, 1}, "older:v0");
  EXPECT_THAT(smith->_hybrid_symbol_candidates("orders"), IsEmpty());
}

TEST(PagesmithSymbols, AFailingEmbeddingBackendIsWarnedOncePerBuild) {
  IndexedRepo r;
  write_models(r);
  r.index();
  auto backend = std::make_shared<TableBackend>(std::map<std::string, engines::Embedding>{});
  backend->fail = true;
  engines::EmbeddingEngine engine(backend);
  auto smith = builder_for(r, &engine);
  LogCapture log(kLogger, journalkit::Level::warning);

  EXPECT_THAT(smith->_hybrid_symbol_candidates("orders"), IsEmpty());
  EXPECT_THAT(smith->_hybrid_symbol_candidates("orders again"), IsEmpty());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_THAT(log.entries()[0].message, ::testing::HasSubstr("embedding service unreachable"));
  smith->_reset_build_state();
  EXPECT_THAT(smith->_hybrid_symbol_candidates("orders"), IsEmpty());
  EXPECT_EQ(log.entries().size(), 2u);
}

// --- symbol blocks ---------------------------------------------------------------------------------------

TEST(PagesmithBlocks, BlocksRenderTheRecordsEvidenceInFixedOrder) {
  IndexedRepo r;
  r.write("app/a.py", "x = 1\n").index();
  auto smith = builder_for(r);
  struct Case {
    std::string name;
    Json record;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"heading only", {{"fqn", "a.b"}, {"kind", "function"}}, "", "### a.b (function) — :L0"},
      {"everything",
       {{"fqn", "app.run"},
        {"kind", "function"},
        {"file", "app\\run.py"},
        {"line", 12},
        {"signature", "def run(items, limit)"},
        {"parameters",
         {{{"name", "items"}, {"type", "list"}},
          {{"name", "limit"}, {"type", ""}},
          {{"description", "unnamed"}}}},
        {"docstring", "Runs the items."},
        {"snippet", "def run(items, limit):\n    return items[:limit]"},
        {"body_digest", "return slice"},
        {"callees", {"helper [app/util.py:L3]", "finish"}},
        {"usage_example", "run([1], 1)"},
        {"related",
         {{{"fqn", "app.stop"}, {"kind", "function"}}, {{"kind", "class"}}, {{"fqn", "app.Task"}}}},
        {"has_tests", true}},
       "app/run.py",
       "### app.run (function) — app/run.py:L12\n"
       "signature: def run(items, limit)\n"
       "params: items: list, limit\n"
       "doc: Runs the items.\n"
       "```\n"
       "def run(items, limit):\n"
       "    return items[:limit]\n"
       "```\n"
       "calls (static): helper [app/util.py:L3], finish\n"
       "usage: run([1], 1)\n"
       "related: app.stop, app.Task\n"
       "has_tests: yes"},
      {"skeleton without snippet",
       {{"fqn", "app.x"},
        {"kind", "method"},
        {"line", 4},
        {"body_digest", "if ready:\n  go()"},
        {"snippet", ""}},
       "app/x.py",
       "### app.x (method) — app/x.py:L4\nlogic skeleton:\n```\nif ready:\n  go()\n```"},
      {"empty lists and false flags",
       {{"fqn", "app.y"},
        {"kind", "class"},
        {"line", 2},
        {"parameters", {{{"type", "int"}}}},
        {"related", {{{"kind", "class"}}}},
        {"callees", Json::array()},
        {"has_tests", false}},
       "app/y.py",
       "### app.y (class) — app/y.py:L2"},
      {"secrets in source text",
       {{"fqn", "app.k"}, {"kind", "variable"}, {"line", 1}, {"snippet", "KEY = \"AKIAABCDEFGHIJKLMNOP\""}},
       "app/k.py",
       "### app.k (variable) — app/k.py:L1\n```\nKEY = \"[REDACTED]\"\n```"},
      {"secrets in the lines around the source",
       {{"fqn", "app.connect"},
        {"kind", "function"},
        {"line", 3},
        {"signature", "def connect(password=\"Sup3rS3cr3tPass\")"},
        {"parameters", {{{"name", "key"}, {"type", "AKIAABCDEFGHIJKLMNOP"}}}},
        {"docstring", "Signs in with ghp_R8mKq2Lw9Xz4Vb7Nc1Hd5Tf3Gj6Ys0Pa8Ue2."},
        {"usage_example", "connect(password=\"Sup3rS3cr3tPass\")"}},
       "app/c.py",
       "### app.connect (function) — app/c.py:L3\n"
       "signature: def connect(password=\"[REDACTED]\")\n"
       "params: key: [REDACTED]\n"
       "doc: Signs in with [REDACTED].\n"
       "usage: connect(password=\"[REDACTED]\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(smith->_symbol_block(c.record, c.path), c.expected) << c.name;
}

TEST(PagesmithBlocks, WholeBlocksAreKeptWhileTheyFit) {
  auto block = [](int tokens) { return std::string(static_cast<std::size_t>(tokens) * 4, 'x'); };
  struct Case {
    std::vector<int> tokens;
    std::int64_t budget;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {{}, 100, 0},          {{5000}, 100, 1},         {{600, 500, 10}, 1000, 1},
      {{600, 400}, 1000, 2}, {{600, 400, 1}, 1000, 2}, {{10, 10}, 0, 1},
      {{10}, -5, 1},         {{1, 2, 3}, 100, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> blocks;
    for (int tokens : c.tokens) blocks.push_back(block(tokens));
    const std::vector<std::string> kept = Pagesmith::_assemble_blocks(blocks, c.budget);
    EXPECT_EQ(kept, std::vector<std::string>(blocks.begin(), blocks.begin() + static_cast<long>(c.kept)))
        << fmt::format("{} tokens, budget {}", fmt::join(c.tokens, "/"), c.budget);
  }
}

// --- churn ------------------------------------------------------------------------------------------------

class PagesmithChurn : public ::testing::Test {
 protected:
  PagesmithChurn() : r(true) {
    r.write("app/a.py", "def a():\n    return 1\n");
    r.write("app/b.py", "def b():\n    return 2\n\n\ndef c():\n    return 3\n");
    r.write("app/quiet.py", "def q():\n    return 0\n");
    r.write("README.md", "# Demo\n");
    r.commit("first", days_ago(3));
    r.write("app/a.py", "def a():\n    return 10\n\n\ndef a2():\n    return 20\n");
    r.write("README.md", "# Demo app\n");
    r.commit("second", days_ago(2));
    r.write("app/quiet.py", "def q():\n    return 0\n# uncommitted\n");
    r.index();
    smith = builder_for(r);
  }

  IndexedRepo r;
  std::unique_ptr<Pagesmith> smith;
};

TEST_F(PagesmithChurn, HotspotsHoldSourceFilesWithMostCommitsFirstOncePerBuild) {
  const Json& hotspots = smith->_hotspots();
  Texts keys;
  for (const auto& item : hotspots.items()) keys.push_back(item.key());
  // Only source files; quiet.py was committed once too.
  EXPECT_EQ(keys, (Texts{"app/a.py", "app/b.py", "app/quiet.py"}));
  EXPECT_EQ(hotspots["app/a.py"]["commits"], 2);
  EXPECT_EQ(hotspots["app/a.py"]["additions"], 7);
  EXPECT_EQ(hotspots["app/a.py"]["deletions"], 1);

  // Later commits do not show until the next build.
  r.write("app/b.py", "def b():\n    return 5\n");
  r.commit("third", days_ago(1));
  r.write("app/b.py", "def b():\n    return 6\n");
  r.commit("fourth", days_ago(1));
  EXPECT_EQ(&smith->_hotspots(), &hotspots);
  EXPECT_EQ(smith->_hotspots()["app/b.py"]["commits"], 1);
  smith->_reset_build_state();
  EXPECT_EQ(smith->_hotspots()["app/b.py"]["commits"], 3);
}

TEST_F(PagesmithChurn, ActivityBlockFollowsThePagesFilesOrItsRiskiestFiles) {
  struct Case {
    std::string level;
    Texts files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"module",
       {"app/b.py", "app/none.py", "app\\a.py", "app/b.py"},
       "## Recent activity (git, last 90d)\n"
       "- app/b.py: 1 commits, +6/-0 (risk 0.05)\n"
       "- app/a.py: 2 commits, +7/-1 (risk 0.1)\n"
       "- app/b.py: 1 commits, +6/-0 (risk 0.05)\n"},
      {"project",
       {},
       "## Recent activity (git, last 90d)\n"
       "- app/a.py: 2 commits, +7/-1 (risk 0.1)\n"
       "- app/b.py: 1 commits, +6/-0 (risk 0.05)\n"
       "- app/quiet.py: 1 commits, +2/-0 (risk 0.05)\n"},
      {"guide",
       {"app/quiet.py"},
       "## Recent activity (git, last 90d)\n- app/quiet.py: 1 commits, +2/-0 (risk 0.05)\n"},
      {"module", {"app/none.py"}, ""},
      {"flow", {"app/a.py"}, ""},
      {"config", {}, ""},
      {"errors", {"app/a.py"}, ""},
  };
  for (const Case& c : cases) {
    const PagePlan plan = plan_of("p", c.level, c.files);
    EXPECT_EQ(smith->_activity_block(plan), c.expected)
        << c.level << " " << fmt::format("{}", fmt::join(c.files, ","));
  }
}

TEST_F(PagesmithChurn, ProjectPagesShowTheEightRiskiestFiles) {
  // Commit k touches lib/m<i>.py for every i >= k, so lib/m<i>.py has i + 1 commits.
  for (int k = 0; k < 10; ++k) {
    for (int i = k; i < 10; ++i)
      r.write(fmt::format("lib/m{}.py", i), fmt::format("def f():\n    return {}\n", k));
    r.commit(fmt::format("round {}", k), days_ago(1));
  }
  r.index();
  smith->_reset_build_state();
  const std::string block = smith->_activity_block(plan_of("overview", "project"));
  EXPECT_EQ(block,
            "## Recent activity (git, last 90d)\n"
            "- lib/m9.py: 10 commits, +11/-9 (risk 0.5)\n"
            "- lib/m8.py: 9 commits, +10/-8 (risk 0.45)\n"
            "- lib/m7.py: 8 commits, +9/-7 (risk 0.4)\n"
            "- lib/m6.py: 7 commits, +8/-6 (risk 0.35)\n"
            "- lib/m5.py: 6 commits, +7/-5 (risk 0.3)\n"
            "- lib/m4.py: 5 commits, +6/-4 (risk 0.25)\n"
            "- lib/m3.py: 4 commits, +5/-3 (risk 0.2)\n"
            "- lib/m2.py: 3 commits, +4/-2 (risk 0.15)\n");
}

TEST_F(PagesmithChurn, AFailingChurnQueryLeavesTheBuildWithoutActivityAndOneWarning) {
  LogCapture log(kLogger, journalkit::Level::warning);
  r.repo().close();
  const PagePlan plan = plan_of("overview", "project");
  EXPECT_EQ(smith->_activity_block(plan), "");
  EXPECT_EQ(smith->_activity_block(plan), "");
  EXPECT_TRUE(smith->_hotspots().empty());
  EXPECT_EQ(log.entries().size(), 1u);
}

TEST(PagesmithChurnNoHistory, NoRepositoryHistoryGivesNoBlockAndNoWarning) {
  IndexedRepo r;
  r.write("app/a.py", "def a():\n    return 1\n").index();
  auto smith = builder_for(r);
  LogCapture log(kLogger, journalkit::Level::warning);
  EXPECT_EQ(smith->_activity_block(plan_of("overview", "project")), "");
  EXPECT_THAT(log.entries(), IsEmpty());
}

// --- deep treatment --------------------------------------------------------------------------------------

class PagesmithDeep : public ::testing::Test {
 protected:
  PagesmithDeep() {
    r.write("app/deep.py",
            "def popular():\n"
            "    return 1\n"
            "\n"
            "\n"
            "def caller_one():\n"
            "    return popular()\n"
            "\n"
            "\n"
            "def caller_two():\n"
            "    return popular()\n"
            "\n"
            "\n"
            "def caller_three():\n"
            "    return popular()\n"
            "\n"
            "\n"
            "def quiet():\n"
            "    return 0\n");
    // b.py is depended upon by a.py, so it ranks higher by PageRank.
    r.write("app/b.py", "def base():\n    return 1\n");
    r.write("app/a.py", "from app.b import base\n\n\ndef use():\n    return base()\n");
    r.index();
    smith = builder_for(r);
    popular = sid_of(r, "app.deep.popular");
    quiet = sid_of(r, "app.deep.quiet");
  }

  Json record(const std::string& fqn, std::int64_t sid, std::int64_t size, std::string file = "app/deep.py",
              std::string kind = "function") {
    return {{"fqn", fqn}, {"file", file}, {"kind", kind}, {"line", 1}, {"end_line", 1 + size}, {"sid", sid}};
  }

  IndexedRepo r;
  std::unique_ptr<Pagesmith> smith;
  std::int64_t popular = 0;
  std::int64_t quiet = 0;
};

TEST_F(PagesmithDeep, CallersLeadThenPageRankThenSizeThenName) {
  // Five records that outrank every contender take the first five places; the contenders compete
  // for the sixth.
  std::vector<Json> padding;
  for (int i = 1; i <= 5; ++i) padding.push_back(record(fmt::format("pad{}", i), popular, 1000));
  struct Case {
    std::string name;
    Json winner;
    Json loser;
  };
  const std::vector<Case> cases = {
      {"fan-in over size", record("m.called", popular, 2, "app/deep.py", "method"),
       record("m.long", quiet, 300)},
      {"page rank", record("m.a", quiet, 5, "app/b.py"), record("m.z", quiet, 5, "app/a.py")},
      {"size", record("m.a", quiet, 20), record("m.z", quiet, 10)},
      {"name, descending", record("m.b", quiet, 10), record("m.a", quiet, 10)},
  };
  for (const Case& c : cases) {
    for (bool winner_first : {true, false}) {
      std::vector<Json> symbols = padding;
      symbols.push_back(winner_first ? c.winner : c.loser);
      symbols.push_back(winner_first ? c.loser : c.winner);
      const std::set<std::string> deep = smith->_select_deep_treatment(symbols);
      EXPECT_EQ(deep.size(), 6u) << c.name;
      EXPECT_TRUE(deep.contains(c.winner["fqn"])) << c.name;
      EXPECT_FALSE(deep.contains(c.loser["fqn"])) << c.name;
    }
  }
}

TEST_F(PagesmithDeep, OnlyCallablesWithABodyAndAnIdQualify) {
  Json no_sid = record("m.no_sid", popular, 400);
  no_sid.erase("sid");
  Json null_sid = record("m.null_sid", popular, 400);
  null_sid["sid"] = nullptr;
  const std::vector<Json> symbols = {
      record("m.Klass", popular, 50, "app/deep.py", "class"),
      record("m.VALUE", popular, 50, "app/deep.py", "variable"),
      record("m.one_line", popular, 0),
      no_sid,
      null_sid,
  };
  EXPECT_THAT(smith->_select_deep_treatment(symbols), IsEmpty());
  EXPECT_EQ(smith->_select_deep_treatment({record("m.f", quiet, 1)}), (std::set<std::string>{"m.f"}));
}

TEST_F(PagesmithDeep, AnUnreadableFanInCountsAsNoCallersAndIsWarnedOnce) {
  LogCapture log(kLogger, journalkit::Level::warning);
  std::vector<Json> symbols = {record("m.bad_a", quiet, 5), record("m.bad_b", quiet, 5),
                               record("m.ok", quiet, 1)};
  symbols[0]["sid"] = "seven";
  symbols[1]["sid"] = "eight";
  EXPECT_EQ(smith->_select_deep_treatment(symbols), (std::set<std::string>{"m.bad_a", "m.bad_b", "m.ok"}));
  EXPECT_EQ(log.entries().size(), 1u);
}

// --- snippets and source reads -----------------------------------------------------------------------------

class PagesmithSnippets : public ::testing::Test {
 protected:
  PagesmithSnippets() {
    r.write("app/long.py", numbered_lines(3000));
    r.write("app/a.py", "x = 1\n").index();
    smith = builder_for(r);
  }

  static Json ranged(const std::string& fqn, std::int64_t line, std::int64_t end_line,
                     const std::string& file = "app/long.py") {
    return {{"fqn", fqn}, {"file", file}, {"kind", "function"}, {"line", line}, {"end_line", end_line}};
  }

  // The number of lines of each record's snippet, 0 for none.
  static std::vector<std::int64_t> snippet_lines(const std::vector<Json>& symbols) {
    std::vector<std::int64_t> counts;
    for (const Json& record : symbols) {
      const std::string snippet = record.value("snippet", "");
      counts.push_back(snippet.empty() ? 0 : std::count(snippet.begin(), snippet.end(), '\n') + 1);
    }
    return counts;
  }

  IndexedRepo r;
  std::unique_ptr<Pagesmith> smith;
};

TEST_F(PagesmithSnippets, LeadingRecordsShareOneLineBudget) {
  // Fourteen 80-line records and one more, none deep: fifty lines each, the fifteenth nothing.
  std::vector<Json> ordinary;
  for (int i = 0; i < 15; ++i) ordinary.push_back(ranged(fmt::format("m.f{}", i), 1 + i * 100, 80 + i * 100));
  smith->_attach_snippets(ordinary, {});
  std::vector<std::int64_t> expected(14, 50);
  expected.push_back(0);
  EXPECT_EQ(snippet_lines(ordinary), expected);
  EXPECT_EQ(ordinary[1]["snippet"], numbered_snippet(101, 150));

  // Five deep 300-line records at the head: 200 lines for four, the remaining 100 for the fifth,
  // nothing for the records after them.
  std::vector<Json> deep_head;
  std::set<std::string> deep;
  for (int i = 0; i < 7; ++i) {
    deep_head.push_back(ranged(fmt::format("m.d{}", i), 1 + i * 400, 300 + i * 400));
    if (i < 5) deep.insert(fmt::format("m.d{}", i));
  }
  smith->_attach_snippets(deep_head, deep);
  EXPECT_EQ(snippet_lines(deep_head), (std::vector<std::int64_t>{200, 200, 200, 200, 100, 0, 0}));
  EXPECT_EQ(deep_head[4]["snippet"], numbered_snippet(1601, 1700));
}

TEST_F(PagesmithSnippets, PositionExistingSnippetsAndRangesDecide) {
  std::vector<Json> symbols;
  for (int i = 0; i < 20; ++i) symbols.push_back(ranged(fmt::format("m.s{}", i), 1 + i * 10, 5 + i * 10));
  symbols[2] = ranged("m.deep_early", 1000, 1349);
  symbols[3]["snippet"] = "kept as it was";
  symbols[4] = ranged("m.line_zero", 0, 10);
  symbols[5] = ranged("m.past_the_end", 2998, 3100);
  symbols[6] = ranged("m.reversed", 30, 20);
  symbols[7] = ranged("m.missing_file", 1, 5, "app/nowhere.py");
  symbols.push_back(ranged("m.deep_late", 2000, 2300));
  smith->_attach_snippets(symbols, {"m.deep_early", "m.deep_late"});

  EXPECT_EQ(snippet_lines(symbols)[2], 200);
  EXPECT_EQ(symbols[3]["snippet"], "kept as it was");
  EXPECT_FALSE(symbols[4].contains("snippet"));
  EXPECT_EQ(symbols[5]["snippet"], numbered_snippet(2998, 3000));
  EXPECT_FALSE(symbols[6].contains("snippet"));
  EXPECT_FALSE(symbols[7].contains("snippet"));
  EXPECT_EQ(symbols[13]["snippet"], numbered_snippet(131, 135));
  EXPECT_FALSE(symbols[14].contains("snippet"));
  EXPECT_FALSE(symbols[20].contains("snippet"));
}

TEST_F(PagesmithSnippets, BodiesAreDecodedNormalisedAndRedacted) {
  r.write("app/crlf.py", "def a():\r\n    return 1\r\n\r\ndef b():\r    return 2\r");
  r.write("app/bad.py", "def a():\n    return '\xff\xfe'\n");
  r.write("app/blank.py", "x = 1\n   \n\t\n\ny = 2\n");
  r.write("app/secret.py", "def token():\n    return \"ghp_abcdefghijklmnopqrstuvwxyz0123456789\"\n");
  struct Case {
    std::string path;
    std::int64_t start;
    std::int64_t end;
    std::int64_t max_lines;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"app/crlf.py", 1, 5, 50, "def a():\n    return 1\n\ndef b():\n    return 2"},
      {"app/crlf.py", 4, 4, 50, "def b():"},
      {"app/bad.py", 1, 2, 50, "def a():\n    return '\xEF\xBF\xBD\xEF\xBF\xBD'"},
      {"app/blank.py", 2, 4, 50, std::nullopt},
      {"app/blank.py", 1, 4, 50, "x = 1"},
      {"app/secret.py", 1, 2, 50, "def token():\n    return \"[REDACTED]\""},
      {"app/long.py", 10, 500, 3, "line 10\nline 11\nline 12"},
      {"app/long.py", 3001, 3005, 50, std::nullopt},
      {"app/long.py", 0, 5, 50, std::nullopt},
      {"app/long.py", 5, 4, 50, std::nullopt},
      {"app", 1, 5, 50, std::nullopt},
      {"app/nowhere.py", 1, 5, 50, std::nullopt},
      {"../outside.py", 1, 5, 50, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smith->_read_body(c.path, c.start, c.end, c.max_lines), c.expected)
        << c.path << " " << c.start << ".." << c.end;
  }
}

TEST_F(PagesmithSnippets, LinksAreFollowedOnlyWhileTheyStayInTheRepository) {
  test_support::TempDir outside;
  test_support::write_file(outside / "id_rsa", "PRIVATE KEY MATERIAL\n");
  test_support::write_file(outside / "pkg/mod.py", "def outside():\n    return 1\n");
  fs::create_directories(r.root() / "links");
  fs::create_symlink(r.root() / "app/long.py", r.root() / "links/inside.py");
  fs::create_symlink("../app/long.py", r.root() / "links/relative.py");
  fs::create_directory_symlink(r.root() / "app", r.root() / "links/appdir");
  fs::create_symlink(outside / "id_rsa", r.root() / "links/key.py");
  fs::create_symlink(outside / "pkg", r.root() / "links/pkg");
  fs::create_symlink("/dev/zero", r.root() / "links/zero.py");
  ASSERT_EQ(::mkfifo((r.root() / "links/fifo.py").c_str(), 0600), 0);

  EXPECT_EQ(smith->_read_body("links/inside.py", 1, 2, 50), numbered_snippet(1, 2));
  EXPECT_EQ(smith->_read_body("links/relative.py", 3, 3, 50), "line 3");
  EXPECT_EQ(smith->_read_body("links/appdir/long.py", 4, 4, 50), "line 4");
  for (const char* refused : {"links/key.py", "links/pkg/mod.py", "links/zero.py", "links/fifo.py"}) {
    EXPECT_EQ(smith->_read_body(refused, 1, 2, 50), std::nullopt) << refused;
  }
  std::vector<Json> symbols = {ranged("m.key", 1, 1, "links/key.py"),
                               ranged("m.in", 1, 1, "links/inside.py")};
  smith->_attach_snippets(symbols, {});
  EXPECT_FALSE(symbols[0].contains("snippet"));
  EXPECT_EQ(symbols[1]["snippet"], "line 1");
}

TEST(PagesmithSnippetReads, OnlyTheWantedHeadOfALargeFileIsRead) {
  IndexedRepo r;
  r.write("app/a.py", "x = 1\n").index();
  // A file twice the index's size cap: its head is within reach, its tail is not.
  r.write("gen/big.py", numbered_lines(2) + std::string(2 * 1024 * 1024, '#') + "\nlast line\n");
  config::IndexConfig index;
  index.set("max_file_size_mb", 1);
  auto smith = builder_for(r, nullptr, config::WikiConfig(), index);
  EXPECT_EQ(smith->_read_body("gen/big.py", 1, 2, 50), numbered_snippet(1, 2));
  EXPECT_EQ(smith->_read_body("gen/big.py", 1, 4, 50), numbered_snippet(1, 2));
  EXPECT_EQ(smith->_read_body("gen/big.py", 4, 4, 50), std::nullopt);
}

// --- static callees
// ------------------------------------------------------------------------------------------

class PagesmithCallees : public ::testing::Test {
 protected:
  PagesmithCallees() {
    std::string steps;
    Texts names;
    for (int i = 1; i <= 12; ++i) {
      steps += fmt::format("def step_{:02}():\n    return {}\n\n\n", i, i);
      names.push_back(fmt::format("step_{:02}", i));
    }
    r.write("app/steps.py", steps);
    std::string flow =
        fmt::format("from app.steps import {}\n\n\ndef conductor():\n", fmt::join(names, ", "));
    for (const std::string& name : names) flow += fmt::format("    {}()\n", name);
    flow += "\n\ndef brief():\n    step_01()\n    return step_03()\n\n\ndef lonely():\n    return 0\n";
    r.write("app/flow.py", flow);
    r.index();
    smith = builder_for(r);
  }

  Json own(const std::string& fqn) {
    return {{"fqn", fqn}, {"file", "app/flow.py"}, {"kind", "function"}, {"sid", sid_of(r, fqn)}};
  }

  IndexedRepo r;
  std::unique_ptr<Pagesmith> smith;
};

TEST_F(PagesmithCallees, DeepFunctionsGetTheirFirstEightCallTargetsInOrder) {
  std::vector<Json> symbols = {own("app.flow.conductor"), own("app.flow.brief"), own("app.flow.lonely")};
  symbols[1]["callees"] = Json::array({"stale"});
  smith->_attach_callees(symbols, {"app.flow.conductor", "app.flow.brief", "app.flow.lonely"});

  Texts expected;
  for (int i = 1; i <= 8; ++i)
    expected.push_back(fmt::format("step_{:02} [app/steps.py:L{}]", i, 1 + (i - 1) * 4));
  EXPECT_EQ(symbols[0]["callees"].get<Texts>(), expected);
  EXPECT_EQ(symbols[1]["callees"].get<Texts>(),
            (Texts{"step_01 [app/steps.py:L1]", "step_03 [app/steps.py:L9]"}));
  EXPECT_FALSE(symbols[2].contains("callees"));

  // The block shows them after the code.
  EXPECT_EQ(smith->_symbol_block(symbols[1], "app/flow.py"),
            fmt::format("### app.flow.brief (function) — app/flow.py:L0\n"
                        "calls (static): step_01 [app/steps.py:L1], step_03 [app/steps.py:L9]"));
}

TEST_F(PagesmithCallees, ACalleeWithoutAFileIsNamedBare) {
  orphan(r, "app.steps.step_02");
  std::vector<Json> symbols = {own("app.flow.conductor")};
  smith->_attach_callees(symbols, {"app.flow.conductor"});
  ASSERT_EQ(symbols[0]["callees"].size(), 8u);
  EXPECT_EQ(symbols[0]["callees"][0], "step_01 [app/steps.py:L1]");
  EXPECT_EQ(symbols[0]["callees"][1], "step_02");
}

TEST_F(PagesmithCallees, OnlyDeepRecordsWithIdsAndCallEdgesChange) {
  // A "calls" edge is another kind than "call" and does not count.
  r.repo().insert_edge(
      models::Edge(std::nullopt, sid_of(r, "app.flow.lonely"), sid_of(r, "app.steps.step_05"), "calls"));
  Json no_sid = own("app.flow.brief");
  no_sid["sid"] = nullptr;
  std::vector<Json> symbols = {own("app.flow.conductor"), own("app.flow.lonely"), no_sid};
  const std::vector<Json> before = symbols;
  smith->_attach_callees(symbols, {"app.flow.lonely", "app.flow.brief"});
  EXPECT_EQ(symbols, before);
}

TEST_F(PagesmithCallees, AFailedEdgeReadSkipsOnlyThatRecord) {
  LogCapture log(kLogger, journalkit::Level::warning);
  std::vector<Json> symbols = {own("app.flow.conductor"), own("app.flow.brief")};
  symbols[0]["sid"] = "not a number";
  smith->_attach_callees(symbols, {"app.flow.conductor", "app.flow.brief"});
  EXPECT_FALSE(symbols[0].contains("callees"));
  EXPECT_EQ(symbols[1]["callees"].size(), 2u);
  EXPECT_EQ(log.entries().size(), 1u);
}

TEST(PagesmithPage, OwnRecordsDeepSetSnippetsAndCalleesRenderAsOneBlock) {
  IndexedRepo r;
  r.write("app/store.py", "def persist(record):\n    return record\n");
  r.write("app/service.py",
          "from app.store import persist\n"
          "\n"
          "\n"
          "def handle(request):\n"
          "    \"\"\"Handles one request.\"\"\"\n"
          "    record = dict(request)\n"
          "    return persist(record)\n");
  r.index();
  auto smith = builder_for(r);
  std::vector<Json> own = smith->_symbols_for_files({"app/service.py"}, 60);
  const std::set<std::string> deep = smith->_select_deep_treatment(own);
  smith->_attach_snippets(own, deep);
  smith->_attach_callees(own, deep);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(deep, (std::set<std::string>{"app.service.handle"}));
  EXPECT_EQ(smith->_symbol_block(own[0], "app/service.py"),
            "### app.service.handle (function) — app/service.py:L4\n"
            "signature: " +
                own[0]["signature"].get<std::string>() +
                "\n"
                "doc: Handles one request.\n"
                "```\n"
                "def handle(request):\n"
                "    \"\"\"Handles one request.\"\"\"\n"
                "    record = dict(request)\n"
                "    return persist(record)\n"
                "```\n"
                "calls (static): persist [app/store.py:L1]");
}

// --- components ------------------------------------------------------------------------------------------

void write_product(IndexedRepo& r) {
  r.write("src/models/item.py",
          "class Item:\n    pass\n\n\ndef make_item():\n    return Item()\n\n\ndef price():\n    return 1\n");
  r.write("src/services/orders.py",
          "from src.models.item import make_item\n\n\ndef place():\n    return make_item()\n");
  r.write("src/services/test_orders.py",
          "from src.models.item import price, make_item\n\n\ndef test_price():\n    return price() + "
          "make_item()\n");
  r.write("src/helpers/test_helpers.py", "def test_helper():\n    return 1\n");
  r.write("tests/test_item.py",
          "from src.models.item import make_item\n\n\ndef test_item():\n    return make_item()\n");
}

TEST(PagesmithComponents, TheProductLeavesOutTheTestSuite) {
  IndexedRepo r;
  write_product(r);
  r.index();
  auto smith = builder_for(r);

  Texts names;
  for (const storage::ComponentInfo& c : smith->_prod_components()) {
    names.push_back(fmt::format("{} {} {} {}", c.name, c.layer, c.file_count, c.symbol_count));
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("models domain 1 3", "services application 1 1"));
  const std::vector<storage::ComponentDependency> deps = smith->_prod_component_deps();
  EXPECT_EQ(deps, (std::vector<storage::ComponentDependency>{{"services", "models", 2}}));
  EXPECT_EQ(smith->_components_summary(),
            "## Components\n"
            "\n"
            "- **models** (layer: domain, 3 symbols)\n"
            "- **services** (layer: application, 1 symbols)\n"
            "\n"
            "## Dependencies\n"
            "\n"
            "- services → models (2)");

  config::WikiConfig with_tests;
  with_tests.set("include_tests", true);
  auto everything = builder_for(r, nullptr, with_tests);
  EXPECT_EQ(everything->_prod_components().size(), r.repo().get_all_components().size());
  EXPECT_GT(everything->_prod_components().size(), 2u);
  const std::vector<storage::ComponentDependency> all_deps = everything->_prod_component_deps();
  ASSERT_FALSE(all_deps.empty());
  EXPECT_EQ(all_deps[0].source, "services");
  // The colocated test file's import and call edges count now.
  EXPECT_EQ(all_deps[0].count, 6);
}

TEST(PagesmithComponents, ATestOnlyProjectKeepsItsComponentsAndNoComponentsGiveNoSummary) {
  IndexedRepo tests_only;
  tests_only.write("tests/test_a.py", "def test_a():\n    return 1\n\n\ndef test_b():\n    return 2\n")
      .index();
  auto smith = builder_for(tests_only);
  const std::vector<storage::ComponentInfo> components = smith->_prod_components();
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0].layer, "test");
  EXPECT_EQ(smith->_components_summary(), "## Components\n\n- **tests** (layer: test, 2 symbols)");

  IndexedRepo flat;
  flat.write("main.py", "def main():\n    return 0\n").index();
  EXPECT_THAT(builder_for(flat)->_prod_components(), IsEmpty());
  EXPECT_EQ(builder_for(flat)->_components_summary(), "");
}

TEST(PagesmithComponents, TheSummaryListsTwentyComponentsAndThirtyDependencies) {
  // An index filled through the repository: 25 components, component i holding i / 2 + 1 symbols,
  // so that neighbours tie, and 40 component pairs with one call edge each.
  IndexedRepo r;
  storage::Repository& repo = r.repo();
  std::vector<std::int64_t> first_symbol;
  for (int i = 0; i < 25; ++i) {
    const std::string name = fmt::format("c{:02}", i);
    const std::int64_t component =
        repo.insert_component(models::Component(std::nullopt, name, "domain", name + "/**"));
    const std::int64_t file = repo.insert_file(models::File(std::nullopt, name + "/mod.py", "python",
                                                            std::string(64, 'a'), std::nullopt, component));
    for (int k = 0; k <= i / 2; ++k) {
      const std::int64_t id =
          repo.insert_symbol(models::Symbol(std::nullopt, file, fmt::format("f{}", k), "function",
                                            fmt::format("{}.f{}", name, k), k + 1, k + 1));
      if (k == 0) first_symbol.push_back(id);
    }
  }
  auto link = [&](int from, int to) {
    repo.insert_edge(models::Edge(std::nullopt, first_symbol[static_cast<std::size_t>(from)],
                                  first_symbol[static_cast<std::size_t>(to)], "call"));
  };
  for (int i = 0; i < 24; ++i) link(i, i + 1);
  for (int i = 0; i < 15; ++i) link(i, i + 2);
  link(24, 0);
  auto smith = builder_for(r);

  std::string expected = "## Components\n\n- **c24** (layer: domain, 13 symbols)";
  for (int i = 22; i >= 4; i -= 2) {
    expected += fmt::format("\n- **c{:02}** (layer: domain, {} symbols)", i, i / 2 + 1);
    if (i > 4) expected += fmt::format("\n- **c{:02}** (layer: domain, {} symbols)", i + 1, i / 2 + 1);
  }
  const std::vector<storage::ComponentDependency> rows = smith->_prod_component_deps();
  ASSERT_EQ(rows.size(), 40u);
  expected += "\n\n## Dependencies\n";
  for (std::size_t i = 0; i < 30; ++i)
    expected += fmt::format("\n- {} → {} (1)", rows[i].source, rows[i].target);
  EXPECT_EQ(smith->_components_summary(), expected);
}

}  // namespace
}  // namespace halvet_mordane::workers
