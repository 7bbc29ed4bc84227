// The correction pass over a real index of a small Python repository: which stored pages it flags and
// in which order, the corrective grounding it hands the rebuilds, the accounting of rebuilt and failed
// pages (errors and tokens in the build result), and the gap-target grounding and path resolution.
// The rebuilds run the real page build against the scripted loopback chat server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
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

// The name LogCapture is opened with. Every expected log line in this file is counted under this
// logger.
constexpr const char* kLogger = "halvet_mordane.workers.pagesmith";
// Compared whole, as the tail of both an error entry and a log line. It names page 'weak', so it
// fits only a failure of that page.
constexpr const char* kEmptyBody =
    "LLM produced an empty body for page 'weak' (no prose after sanitize/scrub); refusing to write a "
    "body-less "
    "stub";

// The tests lean on details of this source. Two files are called stock.py and each defines
// `check_stock`, so lookups by file name or by symbol have a choice to make. No other file imports
// `audit_trail`, which makes it a recognisable answer to a declared gap. The handler reaches
// `OrderBook`, whose place in the prompt is compared with that of `audit_trail`.
void write_shop(IndexedRepo& repo) {
  repo.write("src/shop/stock.py",
             "def check_stock(item):\n    return item is not None\n\n\ndef restock(item, count):\n    return "
             "count\n");
  repo.write(
      "src/shop/pricing.py",
      "from shop.stock import check_stock\n\n\ndef price_of(item):\n    check_stock(item)\n    return 3\n");
  repo.write("src/shop/orders.py",
             "from shop.stock import check_stock\n\n\nclass OrderBook:\n    def place_order(self, item):\n"
             "        check_stock(item)\n        return 1\n");
  repo.write("src/legacy/stock.py", "def check_stock(item):\n    return True\n");
  repo.write("src/audit/trail.py", "def audit_trail(entry):\n    return [entry]\n");
  repo.write("src/api/handler.py",
             "from shop.orders import OrderBook\n\n\ndef handle(request):\n    return "
             "OrderBook().place_order(request)\n");
}

// Pairs a scripted server with a client pointed at it. The server must stay declared before the
// client: members are initialised in declaration order, and the client's settings need the
// server's base_url(). Destruction runs in reverse, so the client goes first.
struct Model {
  explicit Model(std::vector<ChatReply> script)
      : server(std::move(script)), client(chat_settings(server.base_url())) {}
  ChatServer server;
  engines::LLMClient client;
  // Reads the second entry of "messages" in each recorded request. The at() calls throw if a
  // request has another shape, so a changed prompt layout fails the test instead of yielding empty
  // text.
  std::vector<std::string> user_messages() const {
    std::vector<std::string> out;
    for (const auto& request : server.requests())
      out.push_back(Json::parse(request.body).at("messages").at(1).at("content").get<std::string>());
    return out;
  }
  // Which page each request was for, by the title the prompt carries.
  std::vector<std::string> titles() const {
    // A message without the marker is skipped, so this list can be shorter than user_messages().
    // From "Page title: Page of weak" followed by a line break it takes "weak".
    std::vector<std::string> out;
    for (const std::string& message : user_messages()) {
      const std::string marker = "Page title: Page of ";
      const auto at = message.find(marker);
      if (at != std::string::npos)
        out.push_back(message.substr(at + marker.size(), message.find('\n', at) - at - marker.size()));
    }
    return out;
  }
};

// The title must keep the "Page of " prefix, because Model::titles() searches for it to recover
// the page id from a prompt.
PagePlan plan_of(const std::string& id, std::string level, std::vector<std::string> files) {
  PagePlan plan;
  plan.page_id = id;
  plan.title = "Page of " + id;
  plan.level = std::move(level);
  plan.importance = "medium";
  plan.description = "About " + id + ".";
  plan.topic = id;
  plan.source_files = std::move(files);
  return plan;
}

const std::string kRebuilt = "## Overview\n\nRebuilt around `OrderBook` [src/shop/orders.py:L4-L7].\n";

// The index and the embedding engine are built once and shared by every test, while stored pages
// and wiki files are wiped around each one. Tests may therefore add pages freely but must not
// change the indexed source.
class CorrectionTest : public ::testing::Test {
 protected:
  // The source files have to be written before index() runs, since the symbols the tests look up
  // come from that run.
  static void SetUpTestSuite() {
    shop_ = new IndexedRepo();
    write_shop(*shop_);
    shop_->index();
    engine_ = new engines::EmbeddingEngine(Json{{"backend", "tfidf"}});
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete shop_;
  }
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  // Removes both halves of a stored page, its file under "memory" and its row for the branch.
  // Tests that run several passes call it between them too, so that pages rebuilt by one pass are
  // not judged by the next. remove_all accepts a directory that does not exist.
  static void clean() {
    fs::remove_all(shop_->root() / "memory");
    for (const Json& row : repo().get_wiki_pages("main"))
      repo().delete_wiki_page("main", row.at("page_id").get<std::string>());
  }

  static storage::Repository& repo() { return shop_->repo(); }
  // Has to match the directory the page build itself uses, because the digests.json checks look
  // here.
  static fs::path wiki_dir() { return shop_->root() / "memory" / "lorebook" / "main"; }

  // Tests that only resolve paths or fetch symbols pass a null client, as those calls need no
  // model.
  static std::unique_ptr<Pagesmith> builder(engines::LLMClient* client, config::WikiConfig wiki = {}) {
    return std::make_unique<Pagesmith>(repo(), shop_->root(), "main", client, engine_, std::move(wiki),
                                       config::GenerationConfig());
  }

  // A page as an earlier build stored it: its file and its row.
  static void store(const std::string& id, const std::string& markdown, const std::string& level = "module") {
    fs::create_directories(wiki_dir() / "pages");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its row is stored. Binary mode keeps the line breaks as given.
    std::ofstream(wiki_dir() / "pages" / (id + ".md"), std::ios::binary) << markdown;
    // No content hash is given here. Later tests read a null "content_hash" as "not rebuilt" and a
    // value as "rebuilt".
    repo().upsert_wiki_page("main", id, "Page of " + id, {.level = level, .rel_path = "pages/" + id + ".md"});
  }

  // Four pages of the plan and one that left it: "good" resolves every identifier, "weak" a third of
  // them, "hedgy" hedges, "gappy" declared a gap in this build, "stray" hedges but is not planned.
  static std::vector<PagePlan> store_set(Pagesmith& smith) {
    store("good", "# Good\n\n`OrderBook` calls `check_stock`.\n");
    store("weak", "# Weak\n\n`OrderBook` uses `Phantom` and `Ghost`.\n");
    store("hedgy", "# Hedgy\n\nThe retry limit is not shown in the provided context.\n", "guide");
    // `price_of` is in the index, so this page is flagged for its declared gap and not for its
    // score.
    store("gappy", "# Gappy\n\nPrices come from `price_of`.\n");
    store("stray", "# Stray\n\nThe owner is not shown in the provided context.\n");
    // Needs live in the builder and not in the stored page, so the correction pass must run on the
    // same Pagesmith that was handed in here.
    BuildStateAccess::of(smith)._page_needs["gappy"] = {"Audit.audit_trail"};
    // The plan order differs from the expected rebuild order: "good" comes first and "gappy" last.
    // A pass that merely followed the plan would fail the order checks.
    return {plan_of("good", "module", {"src/shop/orders.py"}),
            plan_of("weak", "module", {"src/shop/orders.py"}),
            plan_of("hedgy", "guide", {"src/shop/pricing.py"}),
            plan_of("gappy", "module", {"src/api/handler.py"})};
  }

  static IndexedRepo* shop_;
  static engines::EmbeddingEngine* engine_;
};

IndexedRepo* CorrectionTest::shop_ = nullptr;
engines::EmbeddingEngine* CorrectionTest::engine_ = nullptr;

TEST_F(CorrectionTest, WeakPagesOfThePlanAreRebuiltGapsAndHedgesFirst) {
  Model model({chat_reply(kRebuilt)});
  config::WikiConfig wiki;
  // With a single worker the requests reach the server in selection order, which is what lets
  // titles() show the ranking.
  wiki.set("concurrency", 1);
  auto smith = builder(&model.client, wiki);
  auto plans = store_set(*smith);
  WikiBuildResult result;
  LogCapture log(kLogger);
  smith->_enrich_correct_pages(plans, result);

  EXPECT_EQ(model.titles(), (std::vector<std::string>{"gappy", "hedgy", "weak"}));
  EXPECT_EQ(result.pages_corrected, 3);
  // The sums cover all three rebuilds: 3 times 11 tokens in, and 3 times 7 tokens out on the next
  // line.
  EXPECT_EQ(result.tokens_in, 33);
  EXPECT_EQ(result.tokens_out, 21);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(log.count("Wiki enrichment corrected 3 page(s) on branch 'main'"), 1);
  // The per-page corrections are emptied when the pass ends, so they cannot steer a later build by
  // the same object.
  EXPECT_TRUE(BuildStateAccess::of(*smith)._correction_symbols.empty());
  EXPECT_TRUE(BuildStateAccess::of(*smith)._correction_avoid.empty());
  // A corrected module page has its digest written for the whole pass.
  EXPECT_TRUE(fs::exists(wiki_dir() / "digests.json"));
  EXPECT_NE(std::ifstream(wiki_dir() / "pages" / "weak.md").peek(), EOF);
}

TEST_F(CorrectionTest, TheSelectionIsCappedAndTheThresholdIsStrict) {
  // "weak" resolves one identifier of three, a score of 0.3333. That is not below 0.333 but is
  // below 0.334, so only the second threshold flags it. A threshold of 1.5 lies above even a full
  // score of 1, which brings in "good", ranked last. A negative cap acts like zero.
  const struct {
    std::string name;
    std::int64_t max_fixes;
    double threshold;
    std::vector<std::string> rebuilt;
  } cases[] = {
      {"one fix: a declared gap beats a low score", 1, 0.5, {"gappy"}},
      {"two fixes", 2, 0.5, {"gappy", "hedgy"}},
      {"no fixes", 0, 0.5, {}},
      {"negative cap", -3, 0.5, {}},
      {"score equal to the threshold", 8, 0.333, {"gappy", "hedgy"}},
      {"score just below the threshold", 8, 0.334, {"gappy", "hedgy", "weak"}},
      {"every page scores below", 8, 1.5, {"gappy", "hedgy", "weak", "good"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean();
    Model model({chat_reply(kRebuilt)});
    config::WikiConfig wiki;
    wiki.set("concurrency", 1);
    wiki.set("enrich_max_fixes", c.max_fixes);
    wiki.set("enrich_threshold", c.threshold);
    auto smith = builder(&model.client, wiki);
    auto plans = store_set(*smith);
    WikiBuildResult result;
    LogCapture log(kLogger);
    smith->_enrich_correct_pages(plans, result);

    EXPECT_EQ(model.titles(), c.rebuilt);
    EXPECT_EQ(result.pages_corrected, static_cast<std::int64_t>(c.rebuilt.size()));
    // With nothing selected the pass leaves no trace: no log entry, not even a summary, and no
    // digests file.
    if (c.rebuilt.empty()) {
      EXPECT_TRUE(log.entries().empty());
      EXPECT_FALSE(fs::exists(wiki_dir() / "digests.json"));
    }
  }
}

TEST_F(CorrectionTest, EqualPagesAreTakenInPageIdOrder) {
  Model model({chat_reply(kRebuilt)});
  config::WikiConfig wiki;
  wiki.set("concurrency", 1);
  // Both pages name a single unknown identifier and so tie. With room for one fix, the winner
  // shows the tie-break: "alpha" is taken although "zeta" is stored and planned first.
  wiki.set("enrich_max_fixes", 1);
  auto smith = builder(&model.client, wiki);
  store("zeta", "# Z\n\n`Phantom` only.\n");
  store("alpha", "# A\n\n`Ghost` only.\n");
  std::vector<PagePlan> plans = {plan_of("zeta", "module", {}), plan_of("alpha", "module", {})};
  WikiBuildResult result;
  smith->_enrich_correct_pages(plans, result);
  EXPECT_EQ(model.titles(), std::vector<std::string>{"alpha"});
}

TEST_F(CorrectionTest, TheRebuildGetsCorrectiveGroundingAndTheIdentifiersToAvoid) {
  // Built on its own, the handler page shows `audit_trail` after the symbols its topic retrieves;
  // corrected for its gap, the symbol answering the gap comes first after the page's own.
  const auto gap_symbol_first = [](const std::string& message) {
    // The space after each name ends the match there, so a longer symbol name with the same start
    // is not taken for it. If either heading is missing the answer is false.
    const auto gap = message.find("### src.audit.trail.audit_trail ");
    const auto other = message.find("### src.shop.orders.OrderBook ");
    return gap != std::string::npos && other != std::string::npos && gap < other;
  };
  {
    // The control case: an ordinary build of the same page must not already put the gap symbol
    // first, or the later check would prove nothing about the correction.
    Model plain({chat_reply(kRebuilt)});
    PagePlan plan = plan_of("gappy", "module", {"src/api/handler.py"});
    builder(&plain.client)->_build_page(plan, true);
    ASSERT_EQ(plain.user_messages().size(), 1u);
    ASSERT_FALSE(gap_symbol_first(plain.user_messages()[0]));
  }
  // The control build worked on "gappy" as well, so its results are cleared before the stored set
  // is laid down.
  clean();
  Model model({chat_reply(kRebuilt)});
  config::WikiConfig wiki;
  wiki.set("concurrency", 1);
  auto smith = builder(&model.client, wiki);
  auto plans = store_set(*smith);
  WikiBuildResult result;
  smith->_enrich_correct_pages(plans, result);

  const auto messages = model.user_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(gap_symbol_first(messages[0]));               // gappy
  EXPECT_NE(messages[2].find("Ghost"), std::string::npos);  // weak
  EXPECT_NE(messages[2].find("Phantom"), std::string::npos);
  // Identifiers to avoid belong to one page: those "weak" could not resolve must not appear in the
  // prompt for "gappy".
  EXPECT_EQ(messages[0].find("Phantom"), std::string::npos);
}

TEST_F(CorrectionTest, AFailedRebuildReachesTheErrorsAndStillCostsItsTokens) {
  // "weak" is the only flagged page; its rebuild comes back empty after the model was paid.
  Model model({chat_reply("```mermaid\ngraph TD\n    A --> B\n```\n", 30, 12)});
  auto smith = builder(&model.client);
  store("weak", "# Weak\n\n`OrderBook` uses `Phantom` and `Ghost`.\n");
  std::vector<PagePlan> plans = {plan_of("weak", "module", {"src/shop/orders.py"})};
  WikiBuildResult result;
  // An error from an earlier stage is planted to show that the pass appends to the list and does
  // not replace it.
  result.errors.push_back("earlier: failure");
  LogCapture log(kLogger);
  smith->_enrich_correct_pages(plans, result);

  EXPECT_EQ(result.errors,
            (std::vector<std::string>{"earlier: failure", std::string("weak: correction: ") + kEmptyBody}));
  EXPECT_EQ(result.tokens_in, 30);
  EXPECT_EQ(result.tokens_out, 12);
  EXPECT_EQ(result.pages_corrected, 0);
  EXPECT_EQ(log.count(std::string("Wiki correction for 'weak' failed: ") + kEmptyBody), 1);
  // The summary line is logged only when at least one page was corrected.
  EXPECT_EQ(log.count("Wiki enrichment corrected 0 page(s) on branch 'main'"), 0);
  EXPECT_TRUE(BuildStateAccess::of(*smith)._correction_symbols.empty());
  EXPECT_TRUE(BuildStateAccess::of(*smith)._correction_avoid.empty());
  EXPECT_FALSE(fs::exists(wiki_dir() / "digests.json"));
  // The stored page is left as the failed build found it.
  EXPECT_EQ((*repo().get_wiki_page("main", "weak"))["content_hash"], nullptr);
}

TEST_F(CorrectionTest, AFailedModelCallIsAnErrorWithoutTokens) {
  // The error body carries no token usage, so nothing is added to the totals, unlike a reply that
  // arrives and is then refused.
  Model model({ChatReply{.status = 400, .body = "{\"error\": {\"message\": \"bad request\"}}"}});
  auto smith = builder(&model.client);
  store("weak", "# Weak\n\n`Phantom`.\n");
  std::vector<PagePlan> plans = {plan_of("weak", "module", {})};
  WikiBuildResult result;
  smith->_enrich_correct_pages(plans, result);
  ASSERT_EQ(result.errors.size(), 1u);
  // rfind with position 0 tests for a prefix. Only the page id and stage are pinned, leaving the
  // wording of the client's error open.
  EXPECT_EQ(result.errors[0].rfind("weak: correction: ", 0), 0u);
  EXPECT_EQ(result.tokens_in, 0);
  EXPECT_EQ(result.pages_corrected, 0);
}

TEST_F(CorrectionTest, EveryPoolSizeRebuildsEverySelectedPage) {
  // Zero and negative values must still do the work, not leave the pass without a worker. Rebuild
  // order is not compared, since parallel workers may send their requests in any order.
  for (const std::int64_t concurrency : {4, 2, 1, 0, -2}) {
    SCOPED_TRACE(concurrency);
    clean();
    // A fresh server per round keeps the request count below from including earlier rounds.
    Model model({chat_reply(kRebuilt)});
    config::WikiConfig wiki;
    wiki.set("concurrency", concurrency);
    auto smith = builder(&model.client, wiki);
    auto plans = store_set(*smith);
    WikiBuildResult result;
    smith->_enrich_correct_pages(plans, result);
    EXPECT_EQ(result.pages_corrected, 3);
    EXPECT_EQ(model.user_messages().size(), 3u);
    EXPECT_TRUE(result.errors.empty());
    for (const char* id : {"gappy", "hedgy", "weak"})
      EXPECT_NE((*repo().get_wiki_page("main", id))["content_hash"], nullptr) << id;
  }
}

TEST_F(CorrectionTest, OnlyACorrectedModulePageWritesTheDigests) {
  Model model({chat_reply(kRebuilt)});
  auto smith = builder(&model.client);
  // A hedging "guide" page is corrected on its own, which separates a successful correction from
  // one that calls for digests.
  store("hedgy", "# Hedgy\n\nThe retry limit is not shown in the provided context.\n", "guide");
  std::vector<PagePlan> plans = {plan_of("hedgy", "guide", {"src/shop/pricing.py"})};
  WikiBuildResult result;
  smith->_enrich_correct_pages(plans, result);
  EXPECT_EQ(result.pages_corrected, 1);
  EXPECT_FALSE(fs::exists(wiki_dir() / "digests.json"));
}

TEST_F(CorrectionTest, FileTargetsResolveToIndexedPaths) {
  auto smith = builder(nullptr);
  // An exact path wins once backslashes are turned to slashes. Otherwise only the file name
  // counts: "src/other/pricing.py" finds the shop's pricing.py, and "STOCK.PY" fits two files, of
  // which src/legacy sorts before src/shop.
  const struct {
    std::string target;
    std::optional<std::string> path;
  } cases[] = {
      {"src/shop/stock.py", "src/shop/stock.py"},
      {"src\\shop\\orders.py", "src/shop/orders.py"},
      // Not indexed as given: the first source file of that name in path order, in any letter case.
      {"STOCK.PY", "src/legacy/stock.py"},
      {"src/other/pricing.py", "src/shop/pricing.py"},
      {"lib/nothing.py", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(smith->_resolve_indexed_path(c.target), c.path) << c.target;
}

// Joins name and file into one text, so that a comparison checks order and origin together. A
// missing key becomes an empty part instead of throwing.
std::vector<std::string> fqns_and_files(const std::vector<PageJson>& symbols) {
  std::vector<std::string> out;
  for (const PageJson& symbol : symbols)
    out.push_back(symbol.value("fqn", std::string()) + "@" + symbol.value("file", std::string()));
  return out;
}

TEST_F(CorrectionTest, GapTargetsFetchTheSymbolsTheyName) {
  auto smith = builder(nullptr);
  const auto stock = fqns_and_files(smith->_fetch_need_context({"src/shop/stock.py"}));
  EXPECT_EQ(stock, (std::vector<std::string>{"src.shop.stock.check_stock@src/shop/stock.py",
                                             "src.shop.stock.restock@src/shop/stock.py"}));
  // A dotted name is looked up by its last part; a file target that names no file gives nothing.
  const auto restock = fqns_and_files(smith->_fetch_need_context({"Stock.restock"}));
  EXPECT_EQ(restock, (std::vector<std::string>{"src.shop.stock.restock@src/shop/stock.py"}));
  // "notes.TXT" is taken as a file target despite its upper-case extension, and neither target
  // falls back to a symbol lookup.
  EXPECT_TRUE(smith->_fetch_need_context({"notes.TXT", "lib/gone.py"}).empty());
  // A file target and a name of the same symbol give it once, the file's symbols first.
  const auto both = fqns_and_files(smith->_fetch_need_context({"restock", "src/shop/stock.py"}));
  // The name is asked for first, yet the result equals the plain file lookup: `check_stock`, then
  // `restock` once.
  EXPECT_EQ(both, stock);
}

TEST_F(CorrectionTest, RetrievedNamesPreferThePagesOwnFiles) {
  auto smith = builder(nullptr);
  const auto in_scope = fqns_and_files(
      smith->_fetch_need_context({"check_stock"}, std::vector<std::string>{"src/legacy/stock.py"}));
  // `check_stock` exists in two files, but a match inside the page's own files shuts out the other
  // one.
  EXPECT_EQ(in_scope, (std::vector<std::string>{"src.legacy.stock.check_stock@src/legacy/stock.py"}));
  const auto elsewhere =
      smith->_fetch_need_context({"check_stock"}, std::vector<std::string>{"src/api/handler.py"});
  // The handler defines no `check_stock`, so the preference has nothing to hold on to and both
  // definitions come back.
  EXPECT_EQ(elsewhere.size(), 2u);
}

}  // namespace
}  // namespace halvet_mordane::workers
