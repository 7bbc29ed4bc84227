// Whole page-set builds over a real indexed git repository: with the scripted loopback chat server as
// the model and without a model, the carry-forward of the lint summary by a build that changed
// nothing, the write lock held by another process, a failing page, the per-build cap's coverage, the
// heartbeat between pipeline steps, a pipeline error, and the fan-out's recording of outcomes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/chat_server.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "workers/page_lock_holder.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using test_support::PageLockHolder;
using Json = nlohmann::ordered_json;
using test_support::ChatReply;
using test_support::ChatServer;
using test_support::completion_body;
using test_support::IndexedRepo;
using test_support::LogCapture;

constexpr const char* kLogger = "halvet_mordane.workers.pagesmith";

// Every request of a build gets this reply: a page body that cites indexed files. The business
// context and the planner find no JSON object in it and fall back; every page accepts it.
ChatReply page_reply() {
  const std::string body =
      "## Overview\n\nThe `OrderBook` keeps every open order in arrival order "
      "[src/shop/orders.py:L5-L15].\n\n## Pricing\n\nPrices come from `price_of` "
      "[src/shop/pricing.py:L4-L6].\n";
  return ChatReply{.body = completion_body(body, "test-model", 11, 7)};
}

struct Model {
  Model() : server({page_reply()}), client(test_support::chat_settings(server.base_url())) {}
  ChatServer server;
  engines::LLMClient client;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shop_ = new IndexedRepo(/*git=*/true);
    shop_->write("src/shop/stock.py",
                 "def check_stock(item):\n    \"\"\"True when the item can be sold.\"\"\"\n    return item "
                 "is not None\n"
                 "\n\ndef restock(item, count):\n    return count\n");
    shop_->write(
        "src/shop/pricing.py",
        "from shop.stock import check_stock\n\n\ndef price_of(item):\n    check_stock(item)\n    return 3\n");
    shop_->write("src/shop/orders.py",
                 "from shop.stock import check_stock, restock\nfrom shop.pricing import price_of\n\n\n"
                 "class OrderBook:\n    \"\"\"Keeps the open orders.\"\"\"\n\n"
                 "    def __init__(self):\n        self.orders = []\n\n"
                 "    def place_order(self, item):\n        check_stock(item)\n        restock(item, 1)\n"
                 "        self.orders.append(price_of(item))\n        return len(self.orders)\n");
    shop_->write("src/api/handler.py",
                 "from shop.orders import OrderBook\n\n\ndef handle(request):\n    return "
                 "OrderBook().place_order(request)\n");
    shop_->write("src/api/routes.py",
                 "from api.handler import handle\n\n\ndef route(path):\n    return handle(path)\n");
    shop_->write("README.md", "# Shop\n\nA small shop.\n");
    commit_ = new std::string(shop_->commit("shop"));
    shop_->index();
    engine_ = new engines::EmbeddingEngine(std::make_shared<engines::TFIDFEmbeddingBackend>());
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete commit_;
    delete shop_;
  }
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    fs::remove_all(shop_->root() / "memory");
    for (const Json& row : repo().get_wiki_pages("main"))
      repo().delete_wiki_page("main", row.at("page_id").get<std::string>());
  }

  static storage::Repository& repo() { return shop_->repo(); }
  static fs::path wiki_dir() { return shop_->root() / "memory" / "lorebook" / "main"; }

  static config::WikiConfig wiki(const Json& values = Json::object()) {
    config::WikiConfig config;
    config.set("concurrency", 2);
    for (const auto& [key, value] : values.items()) config.set(key, value);
    return config;
  }
  static config::GenerationConfig generation() {
    config::GenerationConfig config;
    config.set("model", "test-model");
    return config;
  }
  static std::unique_ptr<Pagesmith> builder(engines::LLMClient* client = nullptr,
                                            const Json& values = Json::object()) {
    return std::make_unique<Pagesmith>(repo(), shop_->root(), "main", client, engine_, wiki(values),
                                       generation());
  }
  static WikiBuildResult build(engines::LLMClient* client = nullptr, const Json& values = Json::object(),
                               const WikiBuildOptions& options = {}) {
    return build_wiki(repo(), shop_->root(), "main", client, engine_, wiki(values), generation(), options);
  }

  static std::map<std::string, Json> rows() {
    std::map<std::string, Json> by_id;
    for (Json& row : repo().get_wiki_pages("main")) by_id[row.at("page_id").get<std::string>()] = row;
    return by_id;
  }
  static std::int64_t counted(const WikiBuildResult& r) {
    return r.pages_built + r.pages_unchanged + r.pages_skipped + r.pages_failed;
  }
  static Json manifest() { return utils::pyjson::loads(read_file(wiki_dir() / "manifest.json")); }
  // Replaces the lint summary a previous build left in the manifest.
  static void plant_lint_summary(const Json& summary) {
    Json m = manifest();
    m["stats"]["lint"] = summary;
    std::ofstream(wiki_dir() / "manifest.json", std::ios::binary | std::ios::trunc)
        << utils::pyjson::dumps(m);
  }
  static std::string last_log_entry() {
    const std::string log = read_file(wiki_dir() / "log.md");
    const auto at = log.rfind("## [");
    return at == std::string::npos ? "" : log.substr(at);
  }

  static IndexedRepo* shop_;
  static std::string* commit_;
  static engines::EmbeddingEngine* engine_;
};

IndexedRepo* DriverTest::shop_ = nullptr;
std::string* DriverTest::commit_ = nullptr;
engines::EmbeddingEngine* DriverTest::engine_ = nullptr;

// Checks shared by a first build of any kind: every planned page written, and the records after it.
void expect_complete_first_build(storage::Repository& repo, const fs::path& root,
                                 const WikiBuildResult& result, const std::map<std::string, Json>& stored,
                                 const fs::path& wiki_dir, const std::string& model,
                                 const std::string& commit) {
  EXPECT_EQ(result.pages_failed, 0);
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_GT(result.pages_built, 1);
  EXPECT_EQ(result.pages_skipped, 0);
  EXPECT_EQ(result.pages_built + result.pages_unchanged, static_cast<std::int64_t>(stored.size()));
  EXPECT_EQ(result.git_commit, commit);
  for (const auto& [page_id, row] : stored) {
    EXPECT_FALSE(row.at("content_hash").get<std::string>().empty()) << page_id;
    EXPECT_TRUE(fs::is_regular_file(wiki_dir / row.at("rel_path").get<std::string>())) << page_id;
  }
  // Every production file lies in some page of this small repository.
  EXPECT_EQ(result.files_covered, 5);

  const Json m = utils::pyjson::loads(read_file(wiki_dir / "manifest.json"));
  ASSERT_TRUE(result.lint);
  EXPECT_EQ(m.at("stats").at("lint"), *result.lint);
  EXPECT_TRUE(fs::is_regular_file(wiki_dir / "README.md"));
  EXPECT_TRUE(fs::is_regular_file(wiki_dir / "digests.json"));

  // The structural checks find nothing wrong: no broken link, orphan, dead citation, stale page or
  // coverage gap.
  EXPECT_EQ(result.lint->at("pages"), static_cast<std::int64_t>(stored.size()));
  EXPECT_EQ(result.lint->at("llm_tier"), false);
  const Json report = lint_wiki(repo, "main", wiki_dir, root);
  EXPECT_EQ(report.at("summary"), *result.lint);
  EXPECT_EQ(report.at("findings"), Json::array()) << report.dump(2);

  const std::string log = read_file(wiki_dir / "log.md");
  const std::string expected = "build | model=" + model + " built=" + std::to_string(result.pages_built) +
                               " unchanged=0 skipped=0 failed=0 pruned=0 corrected=0 files=5 lint_findings=" +
                               std::to_string(result.lint->at("findings").get<std::int64_t>()) +
                               " duration_s=";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST_F(DriverTest, AModelBuildWritesEveryPageAndTheRecordsOfTheSet) {
  Model model;
  LogCapture log(kLogger);
  const WikiBuildResult result = build(&model.client);

  EXPECT_TRUE(result.used_llm);
  const auto stored = rows();
  expect_complete_first_build(repo(), shop_->root(), result, stored, wiki_dir(), "llm", *commit_);
  // Every page, the business context and the planner were answered by the model and paid for.
  EXPECT_GE(static_cast<std::int64_t>(model.server.requests().size()), result.pages_built);
  EXPECT_GE(result.tokens_in, 11 * result.pages_built);
  EXPECT_GE(result.tokens_out, 7 * result.pages_built);
  for (const auto& [page_id, row] : stored) {
    const std::string text = read_file(wiki_dir() / row.at("rel_path").get<std::string>());
    EXPECT_NE(text.find("OrderBook"), std::string::npos) << page_id;
  }

  const Json state = *repo().get_wiki_state("main");
  EXPECT_EQ(state.at("model"), "test-model");
  EXPECT_EQ(state.at("last_commit"), *commit_);
  EXPECT_EQ(state.at("changed_since_build"), 0);
  EXPECT_EQ(state.at("page_count"), static_cast<std::int64_t>(stored.size()));
  EXPECT_EQ(state.at("manifest_hash"), _text_hash(read_file(wiki_dir() / "manifest.json")));
  const std::string done =
      "INFO - Wiki build done: branch=main used_llm=True built=" + std::to_string(result.pages_built) +
      " unchanged=0 skipped=0 failed=0 pruned=0 corrected=0 files=5 " +
      "tokens_in=" + std::to_string(result.tokens_in) + " tokens_out=" + std::to_string(result.tokens_out) +
      " citations_kept=";
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(done, 0) == 0; }),
            1)
      << ::testing::PrintToString(lines);
  // The lock is given back.
  EXPECT_FALSE(fs::exists(wiki_dir() / ".write.lock"));
}

TEST_F(DriverTest, AStructuralBuildWithoutAModelWritesTheSameRecords) {
  const WikiBuildResult result = build();
  EXPECT_FALSE(result.used_llm);
  EXPECT_EQ(result.tokens_in, 0);
  expect_complete_first_build(repo(), shop_->root(), result, rows(), wiki_dir(), "structural", *commit_);
  EXPECT_EQ(repo().get_wiki_state("main")->at("model"), "structural");
}

TEST_F(DriverTest, AClientThatIsNotConfiguredBuildsStructurally) {
  engines::LLMClient unconfigured(engines::LLMSettings{});
  const WikiBuildResult result = build(&unconfigured, {{"enrich", true}});
  EXPECT_FALSE(result.used_llm);
  EXPECT_EQ(result.pages_corrected, 0);
  EXPECT_EQ(last_log_entry().find("model=structural"), last_log_entry().find("model="));
  EXPECT_NE(last_log_entry().find("model=structural"), std::string::npos);
}

TEST_F(DriverTest, ABuildThatChangesNothingKeepsThePagesAndCarriesTheLintSummaryForward) {
  const WikiBuildResult first = build();
  std::map<std::string, std::string> texts;
  for (const auto& [page_id, row] : rows())
    texts[page_id] = read_file(wiki_dir() / row.at("rel_path").get<std::string>());
  // A summary no lint produces: only a carry-forward can put it into the result.
  const Json planted = {{"pages", 99}, {"findings", 7}, {"by_severity", Json::object()}};
  plant_lint_summary(planted);

  LogCapture log(kLogger);
  const WikiBuildResult second = build();
  EXPECT_EQ(second.pages_built, 0);
  EXPECT_EQ(second.pages_failed, 0);
  EXPECT_EQ(second.pages_skipped, counted(first));
  EXPECT_EQ(second.files_covered, first.files_covered);
  ASSERT_TRUE(second.lint);
  EXPECT_EQ(*second.lint, planted);
  EXPECT_EQ(manifest().at("stats").at("lint"), planted);
  for (const auto& [page_id, row] : rows())
    EXPECT_EQ(read_file(wiki_dir() / row.at("rel_path").get<std::string>()), texts.at(page_id)) << page_id;
  EXPECT_NE(last_log_entry().find("built=0 unchanged=0 skipped=" + std::to_string(counted(first)) +
                                  " failed=0 pruned=0 corrected=0 files=5 lint_findings=7"),
            std::string::npos)
      << last_log_entry();
}

TEST_F(DriverTest, AnEmptyEarlierLintSummaryIsLintedAgain) {
  const WikiBuildResult first = build();
  plant_lint_summary(Json::object());
  const WikiBuildResult second = build();
  EXPECT_EQ(second.pages_built, 0);
  ASSERT_TRUE(second.lint && first.lint);
  EXPECT_EQ(*second.lint, *first.lint);
  EXPECT_FALSE(second.lint->empty());
}

TEST_F(DriverTest, ForceRebuildsEveryPlannedPage) {
  const WikiBuildResult first = build();
  const WikiBuildResult forced = build(nullptr, {}, {.force = true});
  EXPECT_EQ(forced.pages_skipped, 0);
  EXPECT_EQ(forced.pages_built + forced.pages_unchanged, counted(first));
}

// A reported change rebuilds the synthesis pages without children even when no file hash changed.
TEST_F(DriverTest, ChangedPathsRebuildTheSynthesisPages) {
  const WikiBuildResult first = build();
  std::set<std::string> synthesis;
  for (const PagePlan& plan : builder()->_plan_pages())
    if (_is_synthesis_page(plan) && plan.children.empty()) synthesis.insert(plan.page_id);
  ASSERT_FALSE(synthesis.empty());
  const WikiBuildResult second =
      build(nullptr, {}, {.changed_paths = std::vector<std::string>{"src\\shop\\stock.py"}});
  EXPECT_EQ(second.pages_built + second.pages_unchanged, static_cast<std::int64_t>(synthesis.size()));
  EXPECT_EQ(second.pages_skipped, counted(first) - static_cast<std::int64_t>(synthesis.size()));
}

// A second build on the same builder starts from the state the first left, as a fresh builder would.
TEST_F(DriverTest, ASecondBuildOnTheSameBuilderMatchesAFreshBuilder) {
  std::unique_ptr<Pagesmith> smith = builder();
  smith->generate();
  Json again = smith->generate().to_dict();
  Json fresh = builder()->generate().to_dict();
  again.erase("duration_s");
  fresh.erase("duration_s");
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(again.at("pages_built"), 0);
}

TEST_F(DriverTest, AnotherProcessHoldingTheLockMakesTheBuildBusyAndWritesNothing) {
  PageLockHolder holder([] { return builder(); });
  ASSERT_EQ(holder.reported(), 'y');
  const std::string lock = read_file(wiki_dir() / ".write.lock");

  EXPECT_THROW(build(), _WikiBusy);
  EXPECT_EQ(read_file(wiki_dir() / ".write.lock"), lock);
  EXPECT_FALSE(fs::exists(wiki_dir() / "pages"));
  EXPECT_FALSE(fs::exists(wiki_dir() / "manifest.json"));
  EXPECT_FALSE(fs::exists(wiki_dir() / "log.md"));
  EXPECT_TRUE(repo().get_wiki_pages("main").empty());
}

TEST_F(DriverTest, AFailingPageIsRecordedAndTheBuildGoesOn) {
  const WikiBuildResult first = build();
  const auto stored = rows();
  // One page lost its row and its file can no longer be written: a directory stands in its place.
  const std::string victim = stored.begin()->first;
  const fs::path victim_file = wiki_dir() / stored.begin()->second.at("rel_path").get<std::string>();
  repo().delete_wiki_page("main", victim);
  fs::remove(victim_file);
  fs::create_directories(victim_file / "blocker");
  plant_lint_summary({{"pages", 99}, {"findings", 7}});

  LogCapture log(kLogger);
  const WikiBuildResult second = build();
  EXPECT_EQ(second.pages_failed, 1);
  ASSERT_EQ(second.errors.size(), 1u);
  EXPECT_EQ(second.errors[0].rfind(victim + ": ", 0), 0u) << second.errors[0];
  EXPECT_GT(second.errors[0].size(), victim.size() + 2);
  EXPECT_EQ(log.count("Wiki page '" + victim + "' failed: " + second.errors[0].substr(victim.size() + 2)), 1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(counted(second), counted(first));
  // Something failed, so the set was linted again instead of carrying the planted summary.
  ASSERT_TRUE(second.lint);
  EXPECT_EQ(second.lint->at("pages"), static_cast<std::int64_t>(stored.size()) - 1);
  EXPECT_NE(last_log_entry().find("failed=1"), std::string::npos) << last_log_entry();
  EXPECT_FALSE(fs::exists(wiki_dir() / ".write.lock"));
}

// A build in which every page fails leaves the earlier pages stored, and the coverage the build reports,
// the manifest and the README count what those stored pages document.
TEST_F(DriverTest, ABuildInWhichEveryPageFailsStillCountsTheStoredCoverage) {
  const WikiBuildResult first = build();
  ASSERT_EQ(first.files_covered, 5);
  const auto stored = rows();
  for (const auto& [page_id, row] : stored) {
    const fs::path file = wiki_dir() / row.at("rel_path").get<std::string>();
    fs::remove(file);
    fs::create_directories(file / "blocker");
  }

  const WikiBuildResult second = build(nullptr, {}, {.force = true});
  EXPECT_EQ(second.pages_built + second.pages_unchanged, 0);
  EXPECT_EQ(second.pages_failed, static_cast<std::int64_t>(stored.size()));
  EXPECT_EQ(rows().size(), stored.size());
  EXPECT_EQ(second.files_covered, 5);
  const Json m = manifest();
  EXPECT_EQ(m.at("stats").at("files_covered"), 5);
  EXPECT_EQ(m.at("stats").at("quality").at("coverage"), 1.0);
  const std::string readme = read_file(wiki_dir() / "README.md");
  EXPECT_NE(readme.find("(100% file coverage, "), std::string::npos) << readme;
  EXPECT_NE(last_log_entry().find("files=5 "), std::string::npos) << last_log_entry();
}

// Pages the per-build cap holds back were never written, so their planned files are no coverage.
TEST_F(DriverTest, PagesSkippedBeforeTheyWereEverWrittenCoverNoFiles) {
  for (const int cap : {0, 1}) {
    clean();
    const WikiBuildResult result = build(nullptr, {{"max_pages_per_build", cap}});
    EXPECT_EQ(result.pages_built, cap);
    EXPECT_GT(result.pages_skipped, 0);
    const std::set<std::string> documented = documented_source_paths(repo().get_wiki_pages("main"));
    EXPECT_EQ(result.files_covered, static_cast<std::int64_t>(documented.size())) << "cap " << cap;
    if (cap == 0) {
      EXPECT_EQ(result.files_covered, 0);
    }
  }
}

// Skeleton rows of an agent's plan have no prose: a build that skips them counts none of their files.
TEST_F(DriverTest, SkippedSkeletonRowsCoverNoFiles) {
  std::unique_ptr<Pagesmith> agent = builder();
  const AgentPreparation prepared = agent->_agent_prepare();
  ASSERT_GT(agent->_persist_plan_skeleton(prepared.plans), 0);

  const WikiBuildResult result = build(nullptr, {{"max_pages_per_build", 0}});
  EXPECT_EQ(result.pages_built, 0);
  EXPECT_EQ(result.files_covered, 0);
}

// The heartbeat also beats between the pipeline's steps: a build in which no page is built still
// re-stamps a lock whose last stamp is old.
TEST_F(DriverTest, TheLockIsReStampedBetweenPipelineStepsWithoutAnyPageBuild) {
  build();
  std::unique_ptr<Pagesmith> smith = builder();
  double now = utils::wall_seconds();
  smith->_acquire_write_lock([&now] { return now; });
  const double acquired = smith->_lock_refreshed_at();
  now += _WRITE_LOCK_REFRESH_S;
  const WikiBuildResult result = smith->_generate_locked(std::nullopt, false, false);
  EXPECT_EQ(result.pages_built + result.pages_unchanged + result.pages_failed, 0);
  EXPECT_GT(smith->_lock_refreshed_at(), acquired);
  const Json lock = utils::pyjson::loads(read_file(wiki_dir() / ".write.lock"));
  EXPECT_DOUBLE_EQ(lock.at("at").get<double>(), smith->_lock_refreshed_at());
  smith->_release_write_lock();
}

TEST_F(DriverTest, APipelineErrorReleasesTheLockAndWritesNoStateOrLogEntry) {
  const std::optional<Json> state_before = repo().get_wiki_state("main");
  fs::create_directories(wiki_dir() / "manifest.json" / "blocker");
  std::unique_ptr<Pagesmith> smith = builder();
  EXPECT_ANY_THROW(smith->generate());
  EXPECT_FALSE(fs::exists(wiki_dir() / ".write.lock"));
  EXPECT_EQ(repo().get_wiki_state("main"), state_before);
  EXPECT_EQ(read_file(wiki_dir() / "log.md").find("| build |"), std::string::npos);
  // The pages written before the failing step stay.
  EXPECT_FALSE(repo().get_wiki_pages("main").empty());
}

TEST_F(DriverTest, TheBuildLogSummaryHasTheCountsLintFindingsAndRoundedDuration) {
  WikiBuildResult result;
  result.pages_built = 3;
  result.pages_unchanged = 1;
  result.pages_skipped = 12;
  result.files_covered = 57;
  result.lint = std::make_shared<const Json>(Json{{"pages", 16}, {"findings", 4}});
  result.duration_s = 83.214;
  EXPECT_EQ(Pagesmith::_build_log_summary(result, true),
            "model=llm built=3 unchanged=1 skipped=12 failed=0 pruned=0 corrected=0 files=57 lint_findings=4 "
            "duration_s=83.214");
  result.lint = std::make_shared<const Json>(Json::object());
  result.duration_s = 2.0;
  const std::string without_findings =
      "model=structural built=3 unchanged=1 skipped=12 failed=0 pruned=0 corrected=0 files=57 "
      "lint_findings=0 "
      "duration_s=2.0";
  EXPECT_EQ(Pagesmith::_build_log_summary(result, false), without_findings);
  // A result that never held a summary counts no findings either.
  result.lint = nullptr;
  EXPECT_EQ(Pagesmith::_build_log_summary(result, false), without_findings);
}

TEST_F(DriverTest, RecordingFoldsEachOutcomeIntoTheResult) {
  std::unique_ptr<Pagesmith> smith = builder();
  const auto plan_of = [](const std::string& id, std::vector<std::string> files) {
    PagePlan plan;
    plan.page_id = id;
    plan.source_files = std::move(files);
    return plan;
  };
  const std::vector<PageOutcome> outcomes = {
      {plan_of("a", {"src\\a.py"}), 5, 2, "built", std::nullopt},
      {plan_of("b", {"src/b.py"}), 3, 1, "unchanged", std::nullopt},
      {plan_of("c", {"src/c.py"}), 0, 0, "failed", std::string("boom")},
      {plan_of("d", {"src/d.py"}), 1, 1, "odd", std::nullopt},
  };
  WikiBuildResult result;
  LogCapture log(kLogger);
  smith->_record(outcomes, result);
  EXPECT_EQ(result.pages_built, 2);
  EXPECT_EQ(result.pages_unchanged, 1);
  EXPECT_EQ(result.pages_failed, 1);
  EXPECT_EQ(result.errors, std::vector<std::string>{"c: boom"});
  EXPECT_EQ(result.tokens_in, 9);
  EXPECT_EQ(result.tokens_out, 4);
  EXPECT_EQ(log.count("Wiki page 'c' failed: boom"), 1u);
}

// Outcomes come back in batch order, with and without a pool; a page that cannot be built fails alone.
TEST_F(DriverTest, TheFanOutReturnsOutcomesInBatchOrder) {
  for (const int concurrency : {1, 0, -2, 4}) {
    clean();
    std::unique_ptr<Pagesmith> smith = builder(nullptr, {{"concurrency", concurrency}});
    std::vector<PagePlan> plans = smith->_plan_pages();
    PagePlan bad;
    bad.page_id = "Not A Page Id";
    bad.title = "Bad";
    bad.level = "module";
    plans.insert(plans.begin() + 1, bad);
    std::vector<PagePlan*> batch;
    for (PagePlan& plan : plans) batch.push_back(&plan);

    const std::vector<PageOutcome> outcomes = smith->_run(batch, false);
    ASSERT_EQ(outcomes.size(), plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) EXPECT_EQ(outcomes[i].plan.page_id, plans[i].page_id);
    EXPECT_EQ(outcomes[1].status, "failed");
    EXPECT_TRUE(outcomes[1].error.has_value());
    EXPECT_EQ(outcomes[1].tokens_in, 0);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (i == 1) continue;
      EXPECT_FALSE(outcomes[i].error.has_value())
          << plans[i].page_id << ": " << outcomes[i].error.value_or("");
    }
  }
  std::unique_ptr<Pagesmith> smith = builder();
  EXPECT_TRUE(smith->_run({}, false).empty());
}

// --- a provider that is down, and a build whose process dies -------------------------------------------

// What a provider that is down answers every call with.
ChatReply outage_reply() {
  return ChatReply{.status = 503, .body = R"({"error": {"message": "upstream provider unavailable"}})"};
}

// One page at a time, no business-context or diagram call: every model call of the build is a page's.
Json page_calls_only(std::int64_t limit) {
  return Json{{"concurrency", 1},
              {"business_context", false},
              {"sequence_diagrams", false},
              {"max_consecutive_model_failures", limit}};
}

TEST_F(DriverTest, ConsecutiveFailedModelCallsStopTheBuildWithTheProvidersError) {
  for (const std::int64_t limit : {1, 3}) {
    clean();
    const std::optional<Json> state_before = repo().get_wiki_state("main");
    ChatServer server({outage_reply()});
    engines::LLMClient client(test_support::chat_settings(server.base_url()));
    std::optional<std::string> stopped;
    try {
      build(&client, page_calls_only(limit));
    } catch (const ProviderOutage& error) {
      stopped = error.what();
    }
    ASSERT_TRUE(stopped.has_value()) << "limit " << limit;
    // The pages after the limit were never sent to the provider.
    EXPECT_EQ(static_cast<std::int64_t>(server.requests().size()), limit);
    EXPECT_NE(stopped->find(std::to_string(limit) + " calls in a row"), std::string::npos) << *stopped;
    EXPECT_NE(stopped->find("503"), std::string::npos) << *stopped;
    // The build ended before its records: no state row, a failed entry in the log, the lock given back.
    EXPECT_EQ(repo().get_wiki_state("main"), state_before);
    EXPECT_NE(last_log_entry().find("] build-failed | "), std::string::npos) << last_log_entry();
    EXPECT_FALSE(interrupted_build(wiki_dir()).has_value());
    EXPECT_FALSE(fs::exists(wiki_dir() / ".write.lock"));
  }
}

TEST_F(DriverTest, ASuccessfulCallBetweenFailuresKeepsTheBuildGoing) {
  // Failure, success, failure, ...: never two failures in a row.
  std::vector<ChatReply> script;
  for (int i = 0; i < 40; ++i) script.push_back(i % 2 == 0 ? outage_reply() : page_reply());
  ChatServer server(script);
  engines::LLMClient client(test_support::chat_settings(server.base_url()));
  const WikiBuildResult result = build(&client, page_calls_only(2));
  const auto calls = static_cast<std::int64_t>(server.requests().size());
  EXPECT_EQ(calls, result.pages_built + result.pages_failed);
  EXPECT_EQ(result.pages_failed, (calls + 1) / 2);
  EXPECT_EQ(result.pages_built, calls / 2);
  EXPECT_FALSE(every_page_failed(result));
}

TEST_F(DriverTest, ALimitOfZeroNeverStopsAndABuildWhosePagesAllFailedSaysSo) {
  ChatServer server({outage_reply()});
  engines::LLMClient client(test_support::chat_settings(server.base_url()));
  const WikiBuildResult result = build(&client, page_calls_only(0));
  EXPECT_GT(result.pages_failed, 1);
  EXPECT_EQ(static_cast<std::int64_t>(server.requests().size()), result.pages_failed);
  EXPECT_EQ(static_cast<std::int64_t>(result.errors.size()), result.pages_failed);
  EXPECT_TRUE(every_page_failed(result));
  // A build that wrote pages, or had nothing to build, did not fail.
  EXPECT_FALSE(every_page_failed(build()));
  EXPECT_FALSE(every_page_failed(build()));
}

// The build runs in a child process that kills itself once its first page is stored, as a crash or
// an out-of-memory kill would end it.
TEST_F(DriverTest, ABuildKilledMidwayIsSeenAsInterruptedAndTheNextBuildResumesIt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      storage::Repository own = storage::connect_repository(repo().db_path(), shop_->root());
      WikiBuildOptions options;
      options.on_progress = [](const WikiBuildProgress& progress) {
        if (progress.pages_done >= 1) ::kill(::getpid(), SIGKILL);
      };
      build_wiki(own, shop_->root(), "main", nullptr, engine_, wiki({{"concurrency", 1}}), generation(),
                 options);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const auto written = rows();
  ASSERT_EQ(written.size(), 1u);
  const std::string first_page = written.begin()->first;
  const fs::path first_file = wiki_dir() / written.begin()->second.at("rel_path").get<std::string>();
  const std::string first_text = read_file(first_file);
  // The dead build's lock is left behind, but no live process holds it.
  EXPECT_TRUE(fs::exists(wiki_dir() / ".write.lock"));
  const std::optional<InterruptedBuild> interrupted = interrupted_build(wiki_dir());
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_NE(last_log_entry().find("## [" + interrupted->started_at +
                                  "] build-started | pid=" + std::to_string(child)),
            std::string::npos)
      << last_log_entry();

  LogCapture log(kLogger);
  const WikiBuildResult resumed = build(nullptr, {{"concurrency", 1}});
  const auto stored = rows();
  // The page written before the kill is kept as it was; every other planned page is built now.
  EXPECT_EQ(resumed.pages_failed, 0);
  EXPECT_EQ(resumed.pages_skipped, 1);
  EXPECT_EQ(resumed.pages_built, static_cast<std::int64_t>(stored.size()) - 1);
  EXPECT_EQ(stored.at(first_page).at("content_hash"), written.at(first_page).at("content_hash"));
  EXPECT_EQ(read_file(first_file), first_text);
  EXPECT_EQ(log.count("Resuming the page-set build of branch main interrupted since " +
                      interrupted->started_at + ": pages it wrote are kept"),
            1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(interrupted_build(wiki_dir()).has_value());
  EXPECT_NE(last_log_entry().find("] build | "), std::string::npos) << last_log_entry();
}

}  // namespace
}  // namespace halvet_mordane::workers
