// The build of one page over a real index of a small Python repository, with the scripted loopback
// chat server as the model and the TF-IDF embedding backend for the chunks: the build modes and what
// each stores, the refusal of an empty body, the build cache, the citation counters, the digests, the
// page-id check and the order of chunking, file and row.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/workers/citecheck.h"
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

// The logger that the captures below listen to; the build-mode line and the citation-count line
// are both looked for there.
constexpr const char* kLogger = "halvet_mordane.workers.pagesmith";
// A sentence that stands in page_body() and in none of the replacement bodies. Finding it in a
// page or a prompt shows that the stored prose was kept or handed back, so it must stay out of the
// replies that stand for fresh or revised text.
constexpr const char* kProse = "The `OrderBook` keeps every open order in arrival order.";

// A shop whose orders module has three files that use one another, and a handler outside it.
void write_shop(IndexedRepo& repo) {
  repo.write(
      "src/shop/stock.py",
      "def check_stock(item):\n    \"\"\"True when the item can be sold.\"\"\"\n    return item is not None\n"
      "\n\ndef restock(item, count):\n    return count\n");
  repo.write("src/shop/pricing.py",
             "from shop.stock import check_stock\n\n\n"
             "def price_of(item):\n    check_stock(item)\n    return 3\n");
  repo.write("src/shop/orders.py",
             "from shop.stock import check_stock, restock\nfrom shop.pricing import price_of\n\n\n"
             "class OrderBook:\n    \"\"\"Keeps the open orders.\"\"\"\n\n"
             "    def __init__(self):\n        self.orders = []\n\n"
             "    def place_order(self, item):\n        check_stock(item)\n        restock(item, 1)\n"
             "        self.orders.append(price_of(item))\n        return len(self.orders)\n");
  // Uses `OrderBook` from outside the module, and is not among the plan's source files.
  repo.write("src/api/handler.py",
             "from shop.orders import OrderBook\n\n\n"
             "def handle(request):\n    return OrderBook().place_order(request)\n");
}

// Every call returns the same plan, so two builds that start from it agree on everything the plan
// adds to the grounding hash. The symbols are left empty for the build to fill in. Importance
// stays at medium because the tests that raise it to high get a second model request for a
// sequence diagram.
PagePlan orders_plan() {
  PagePlan plan;
  plan.page_id = "orders";
  plan.title = "Orders";
  plan.level = "module";
  plan.importance = "medium";
  plan.description = "How orders are placed and priced.";
  plan.topic = "orders stock pricing";
  plan.source_files = {"src/shop/orders.py", "src/shop/pricing.py", "src/shop/stock.py"};
  return plan;
}

std::string page_body() {
  return std::string("## Overview\n\n") + kProse +
         " It checks the stock first [src/shop/orders.py:L11-L15].\n\n" +
         "## Pricing\n\nPrices come from `price_of` [src/shop/pricing.py:L4-L6].\n";
}

// The scripted chat server and a client of it.
struct Model {
  // The client is built from the address of the server, and members are initialised in the order
  // they are declared, so `server` has to stay above `client`.
  explicit Model(std::vector<ChatReply> script)
      : server(std::move(script)), client(chat_settings(server.base_url())) {}
  ChatServer server;
  engines::LLMClient client;
  engines::LLMClient* get() { return &client; }
  // Returns the second entry of the `messages` array in the request with this index. The at()
  // calls throw when there is no such request or message, so a test that expected a prompt fails
  // there instead of comparing an empty string.
  std::string user_message(std::size_t index) const {
    return Json::parse(server.requests().at(index).body)
        .at("messages")
        .at(1)
        .at("content")
        .get<std::string>();
  }
};

// TF-IDF vectors, or a failure while `failing` is set.
class SwitchableBackend : public engines::EmbeddingBackend {
 public:
  // Forwards the inner name, which is why chunks stored through this wrapper carry the model name
  // "tfidf".
  const std::string& name() const override { return inner_.name(); }
  int dimension() const override { return inner_.dimension(); }
  std::vector<engines::Embedding> embed(const std::vector<std::string>& texts) override {
    // Thrown before the inner backend sees the texts. The message comes out again, unchanged, as
    // the text of the PageBuildFailed the embedding test catches.
    if (failing) throw std::runtime_error("embedding backend unavailable");
    return inner_.embed(texts);
  }
  // The backend is shared by the whole suite, so a value left at true would reach the next test;
  // clean() sets it back.
  std::atomic<bool> failing{false};

 private:
  engines::TFIDFEmbeddingBackend inner_;
};

// Reads in binary so that the bytes hashed by the tests are the bytes on disk. A file that cannot
// be opened gives an empty string, so a search that must find nothing says little unless something
// else shows the page exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Spells out the log line a build of the orders page is expected to write. For example,
// mode_line("revise", false, true) gives "Wiki page 'orders': build mode=revise
// (grounding_match=False, has_prior_prose=True)".
std::string mode_line(const std::string& mode, bool match, bool prose) {
  return std::string("Wiki page 'orders': build mode=") + mode +
         " (grounding_match=" + (match ? "True" : "False") +
         ", has_prior_prose=" + (prose ? "True" : "False") + ")";
}

bool has_line(const LogCapture& log, const std::string& line) {
  return log.count(line) > 0;
}

// Indexing the shop and making the embedding engine happen once for the suite, while stored pages
// are cleared around each test. Tests may therefore change pages freely but must leave the sources
// and their index as they are.
class PageBuildTest : public ::testing::Test {
 protected:
  // The sources have to be written before index() runs, since the builds read the index. The
  // backend is kept beside the engine so that a test can make embedding fail from outside.
  static void SetUpTestSuite() {
    shop_ = new IndexedRepo();
    write_shop(*shop_);
    shop_->index();
    backend_ = std::make_shared<SwitchableBackend>();
    engine_ = new engines::EmbeddingEngine(backend_);
  }
  // Released in the reverse of the order they were made in.
  static void TearDownTestSuite() {
    delete engine_;
    backend_.reset();
    delete shop_;
  }

  // Cleaning before as well as after means a test does not depend on how the one before it ended.
  // Tests that loop over cases also call clean() themselves, because SetUp runs only once for the
  // whole loop.
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  // Clears what a build leaves behind: the written files, the page rows and the failure switch.
  // The index of the shop is kept.
  static void clean() {
    backend_->failing = false;
    // A missing directory is no error here, so a test that wrote nothing passes through. A
    // symbolic link below it is removed as a link; what it points to is left alone.
    fs::remove_all(shop_->root() / "memory");
    for (const Json& row : repo().get_wiki_pages("main"))
      repo().delete_wiki_page("main", row.at("page_id").get<std::string>());
  }

  static storage::Repository& repo() { return shop_->repo(); }
  // The "main" in this path is the branch name that builder() passes on and that the row queries
  // use, so all three have to change together.
  static fs::path pages_dir() { return shop_->root() / "memory" / "lorebook" / "main" / "pages"; }

  // A builder as a build starts it: the stored rows of the branch loaded into `_existing`.
  static std::unique_ptr<Pagesmith> builder(engines::LLMClient* client, config::WikiConfig wiki = {}) {
    // Only the model name is set. It ends up in the `model` column of a stored page, and every
    // other setting keeps its default, which the max_tokens check relies on.
    config::GenerationConfig generation;
    generation.set("model", "test-model");
    auto smith = std::make_unique<Pagesmith>(repo(), shop_->root(), "main", client, engine_, std::move(wiki),
                                             generation);
    // The rows are copied when the builder is made. A page stored later is not in this copy, and a
    // test that edits `_existing` changes what this builder sees without touching the database.
    for (const Json& row : repo().get_wiki_pages("main"))
      BuildStateAccess::of(*smith)._existing[row.at("page_id").get<std::string>()] = row;
    return smith;
  }

  // Reads the chunk rows directly, ordered by id. Equal lists before and after a build mean the
  // rows were kept; new ids mean they were written again. A page without chunks, or no page at
  // all, gives an empty list.
  static std::vector<std::int64_t> chunk_ids(const std::string& page_id = "orders") {
    std::vector<std::int64_t> ids;
    for (const auto& row : testing_database(repo()).fetchall(
             "SELECT c.id FROM wiki_chunks c JOIN wiki_pages p ON p.id = c.page_fk "
             "WHERE p.page_id = ? ORDER BY c.id",
             {page_id}))
      ids.push_back(storage::as_int(row[0]));
    return ids;
  }
  // Holds nothing when the page has no stored row, which is how the refusal tests show that a
  // failed build stored nothing.
  static std::optional<Json> row(const std::string& page_id = "orders") {
    return repo().get_wiki_page("main", page_id);
  }

  // One model build of the orders page, as a first build leaves it stored.
  static void build_once(const std::string& body = page_body()) {
    // One scripted reply is enough, because a medium page with this body asks the model once. The
    // server and the client end with this function, so the next build's requests are counted on a
    // server of its own.
    Model model({chat_reply(body)});
    PagePlan plan = orders_plan();
    builder(model.get())->_build_page(plan, true);
  }

  static IndexedRepo* shop_;
  static std::shared_ptr<SwitchableBackend> backend_;
  static engines::EmbeddingEngine* engine_;
};

IndexedRepo* PageBuildTest::shop_ = nullptr;
std::shared_ptr<SwitchableBackend> PageBuildTest::backend_;
engines::EmbeddingEngine* PageBuildTest::engine_ = nullptr;

// "overview" and "architecture" share the level "project" and still need different aspects, so
// there the id decides. For "orders" or "getting-started" the id plays no part and the level is
// the aspect.
TEST(PageAspectTest, ProjectPagesAreKeyedByIdEveryOtherPageByLevel) {
  const struct {
    std::string page_id, level, aspect;
  } cases[] = {
      {"overview", "project", "overview"}, {"architecture", "project", "architecture"},
      {"orders", "module", "module"},      {"getting-started", "guide", "guide"},
      {"errors", "errors", "errors"},
  };
  for (const auto& c : cases) {
    PagePlan plan;
    plan.page_id = c.page_id;
    plan.level = c.level;
    EXPECT_EQ(_page_aspect(plan), c.aspect) << c.page_id;
  }
}

// With a null client the page is still written, stored and chunked, at no token cost. The mode is
// "full" with both flags False because no earlier row exists to compare with.
TEST_F(PageBuildTest, WithoutAModelThePageIsStructural) {
  LogCapture log(kLogger);
  PagePlan plan = orders_plan();
  const auto outcome = builder(nullptr)->_build_page(plan, false);

  EXPECT_EQ(outcome.tokens_in, 0);
  EXPECT_EQ(outcome.tokens_out, 0);
  EXPECT_EQ(outcome.status, "built");
  EXPECT_TRUE(has_line(log, mode_line("full", false, false)));
  const std::string markdown = read_file(pages_dir() / "orders.md");
  ASSERT_FALSE(markdown.empty());
  const auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["model"], "structural");
  EXPECT_EQ((*stored)["status"], "built");
  EXPECT_EQ((*stored)["rel_path"], "pages/orders.md");
  // The hash covers the whole file as written, so row and file can be checked against each other
  // later.
  EXPECT_EQ((*stored)["content_hash"], _text_hash(markdown));
  EXPECT_EQ((*stored)["summary"], plan.description);
  // orders_plan() sets no symbols; the build fills them into the caller's plan, and the row holds
  // the same list.
  EXPECT_EQ((*stored)["symbols"], Json(plan.symbols));
  EXPECT_FALSE(plan.symbols.empty());
  EXPECT_FALSE(chunk_ids().empty());
  const auto model_names = testing_database(repo()).fetchall("SELECT DISTINCT model_name FROM wiki_chunks");
  ASSERT_EQ(model_names.size(), 1u);
  EXPECT_EQ(storage::as_text(model_names[0][0]), "tfidf");
}

// A clone can ship pages/ as a link out of the repository: the page is refused, not written there.
TEST_F(PageBuildTest, APagesDirectoryThatIsALinkIsNeverWrittenThrough) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const fs::path outside = fs::path(::testing::TempDir()) / ("linked-pages-" + std::to_string(::getpid()));
  fs::remove_all(outside);
  fs::create_directories(outside);
  // Only the parent is created, because the link itself has to take the name `pages` and could not
  // if a directory already stood there.
  fs::create_directories(pages_dir().parent_path());
  fs::create_directory_symlink(outside, pages_dir());
  PagePlan plan = orders_plan();
  EXPECT_THROW(builder(nullptr)->_build_page(plan, false), utils::ValueError);
  EXPECT_TRUE(fs::is_empty(outside));
  // The refusal leaves no row either, so the database does not name a page that was never written.
  EXPECT_FALSE(row());
  fs::remove_all(outside);
}

TEST_F(PageBuildTest, AModelBuildStoresTheModelsPage) {
  Model model({chat_reply(page_body(), 120, 45)});
  PagePlan plan = orders_plan();
  const auto outcome = builder(model.get())->_build_page(plan, true);

  EXPECT_EQ(outcome.tokens_in, 120);
  EXPECT_EQ(outcome.tokens_out, 45);
  EXPECT_EQ(outcome.status, "built");
  ASSERT_EQ(model.server.requests().size(), 1u);
  // The builder sets nothing but the model name, so the limit sent with the request must equal
  // that of a default configuration.
  EXPECT_EQ(Json::parse(model.server.requests()[0].body).at("max_tokens"),
            config::GenerationConfig().max_output_tokens());
  const std::string markdown = read_file(pages_dir() / "orders.md");
  EXPECT_NE(markdown.find(kProse), std::string::npos);
  const auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["model"], "test-model");
  EXPECT_EQ((*stored)["content_hash"], _text_hash(markdown));
  EXPECT_EQ((*stored)["source_files"], Json(plan.source_files));
}

// A model that writes a megabyte for one page: the page stored is cut at a line within the page bound
// and says so, and its row and chunks describe the text that was written.
TEST_F(PageBuildTest, APageTheModelRunsOnWithIsCutAtALineWithinTheBound) {
  std::string body = page_body();
  // Adds numbered sections until the body reaches 1,048,576 bytes. Each heading differs, while the
  // cited range is valid in all of them.
  for (int part = 0; body.size() < (std::size_t{1} << 20); ++part) {
    body += "\n## Part " + std::to_string(part) + "\n\nPrices come from `price_of` and the stock check " +
            "decides what is sold [src/shop/pricing.py:L4-L6].\n";
  }
  Model model({chat_reply(body)});
  PagePlan plan = orders_plan();
  EXPECT_EQ(builder(model.get())->_build_page(plan, true).status, "built");

  const std::string markdown = read_file(pages_dir() / "orders.md");
  EXPECT_LE(markdown.size(), kWikiPageMaxBytes);
  EXPECT_NE(markdown.find(kProse), std::string::npos);
  const std::string note = "*(This page was cut: the text written for it ran past the page size bound.)*";
  const std::size_t at = markdown.find(note);
  // Must stop the test when the note is missing: substr(0, npos) would otherwise take the whole
  // page as the text before it.
  ASSERT_NE(at, std::string::npos);
  // What comes before the note ends with a whole line of the model's text.
  const std::string before = markdown.substr(0, at);
  // Guards the subtraction below, which would wrap round for a text shorter than two bytes.
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(before.substr(before.size() - 2), "\n\n");
  const std::string text = before.substr(0, before.size() - 2);
  // When the text holds no newline, rfind gives npos and adding 1 wraps to 0, so the whole text
  // counts as the last line.
  const std::string last_line = text.substr(text.rfind('\n') + 1);
  // The newlines on both sides make this a test for a whole line. A cut in the middle, such as
  // "Prices come from `pri", does occur in the body but is not followed by a newline there.
  EXPECT_NE(body.find("\n" + last_line + "\n"), std::string::npos) << last_line;
  const auto stored = row();
  ASSERT_TRUE(stored);
  // The hash is taken after the cut, so it matches the shorter file and not the model's full
  // reply.
  EXPECT_EQ((*stored)["content_hash"], _text_hash(markdown));
}

// Each case starts from a page stored by a model build and changes one thing before the next build.
TEST_F(PageBuildTest, TheBuildModeFollowsTheStoredCacheAndTheSettings) {
  struct Case {
    std::string name;
    std::function<void(Pagesmith&)> change;
    bool use_llm;
    std::string mode;
    bool grounding_match;
    bool prior_prose;
  };
  // Reuse needs a model, incremental edits switched on, no forced or corrected build, a matching
  // hash, prose that is not blank, and a well-formed diagram list. With prose present, a changed
  // hash or unusable diagrams lead to "revise"; the other rows fall back to "full". The flags
  // report the cache alone, so a forced build still logs both as True.
  const std::vector<Case> cases = {
      {"unchanged", [](Pagesmith&) {}, true, "reuse", true, true},
      {"no model", [](Pagesmith&) {}, false, "full", true, true},
      {"incremental edits off", [](Pagesmith& s) { s.wiki_config.set("incremental_edits", false); }, true,
       "full", true, true},
      {"forced", [](Pagesmith& s) { BuildStateAccess::of(s)._force_full = true; }, true, "full", true, true},
      {"under correction", [](Pagesmith& s) { BuildStateAccess::of(s)._correction_symbols["orders"] = {}; },
       true, "full", true, true},
      {"blank prose",
       [](Pagesmith& s) { BuildStateAccess::of(s)._existing["orders"]["build_cache"]["prose"] = " \n\t "; },
       true, "full", true, false},
      {"cache not an object",
       [](Pagesmith& s) { BuildStateAccess::of(s)._existing["orders"]["build_cache"] = nullptr; }, true,
       "full", false, false},
      {"no stored row", [](Pagesmith& s) { BuildStateAccess::of(s)._existing.erase("orders"); }, true, "full",
       false, false},
      {"steering changed",
       [](Pagesmith& s) {
         // The steering text is part of the grounding hash, so the stored hash no longer matches
         // while the prose is still there to revise.
         BuildStateAccess::of(s)._steering = Json{{"notes", Json::array({"Explain the order flow first."})}};
       },
       true, "revise", false, true},
      {"cached diagrams malformed",
       [](Pagesmith& s) { BuildStateAccess::of(s)._existing["orders"]["build_cache"]["diagrams"] = "x"; },
       true, "revise", true, true},
      {"cached diagrams missing",
       [](Pagesmith& s) { BuildStateAccess::of(s)._existing["orders"]["build_cache"].erase("diagrams"); },
       true, "revise", true, true},
      {"cached diagrams empty",
       [](Pagesmith& s) {
         // An empty list is a valid record of a page without diagrams and allows reuse. The two
         // cases above, a string and a missing member, are not, although the hash matches in all
         // three.
         BuildStateAccess::of(s)._existing["orders"]["build_cache"]["diagrams"] = Json::array();
       },
       true, "reuse", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the page as the first build stored it, since the case before may have
    // replaced it.
    clean();
    build_once();
    Model model({chat_reply("## Overview\n\nA fresh body about `OrderBook` [src/shop/orders.py:L5-L6].\n")});
    auto smith = builder(c.use_llm ? model.get() : nullptr);
    c.change(*smith);
    // Capturing starts after build_once(), so the mode line of that first build cannot be mistaken
    // for the one under test.
    LogCapture log(kLogger);
    PagePlan plan = orders_plan();
    smith->_build_page(plan, c.use_llm);

    EXPECT_TRUE(has_line(log, mode_line(c.mode, c.grounding_match, c.prior_prose)));
    const std::size_t calls = model.server.requests().size();
    if (c.mode == "reuse") {
      EXPECT_EQ(calls, 0u);
      // The scripted reply does not contain this sentence, so it can only have come from the
      // cache.
      EXPECT_NE(read_file(pages_dir() / "orders.md").find(kProse), std::string::npos);
    } else if (c.use_llm) {
      ASSERT_GE(calls, 1u);
      // Only a revision hands the stored prose back to the model.
      EXPECT_EQ(model.user_message(0).find(kProse) != std::string::npos, c.mode == "revise");
    } else {
      EXPECT_EQ(calls, 0u);
    }
  }
}

TEST_F(PageBuildTest, AReusedUnchangedPageKeepsItsChunks) {
  build_once();
  const auto chunks_before = chunk_ids();
  const std::string markdown_before = read_file(pages_dir() / "orders.md");
  const Json row_before = *row();
  ASSERT_FALSE(chunks_before.empty());
  // With the file gone, its return shows that a reused page is written to disk again even when its
  // outcome is "unchanged".
  fs::remove(pages_dir() / "orders.md");

  Model model({chat_reply("unused")});
  PagePlan plan = orders_plan();
  const auto outcome = builder(model.get())->_build_page(plan, true);

  EXPECT_EQ(outcome.tokens_in, 0);
  EXPECT_EQ(outcome.tokens_out, 0);
  // "unchanged" is the outcome of this build only; the stored row keeps the status "built", as
  // checked below.
  EXPECT_EQ(outcome.status, "unchanged");
  EXPECT_TRUE(model.server.requests().empty());
  EXPECT_EQ(read_file(pages_dir() / "orders.md"), markdown_before);
  // The same ids mean the chunk rows were left in place and not deleted and inserted again.
  EXPECT_EQ(chunk_ids(), chunks_before);
  const Json row_after = *row();
  EXPECT_EQ(row_after["id"], row_before["id"]);
  EXPECT_EQ(row_after["status"], "built");
  EXPECT_EQ(row_after["build_cache"], row_before["build_cache"]);
}

TEST_F(PageBuildTest, AReusedPageWhoseClosingSectionsChangedIsStoredAgain) {
  build_once();
  const auto chunks_before = chunk_ids();
  // A related page that now exists adds a Related line to the closing sections, not to the prose.
  repo().upsert_wiki_page("main", "pricing", "Pricing", {.rel_path = "pages/pricing.md"});
  Model model({chat_reply("unused")});
  PagePlan plan = orders_plan();
  // Related pages are not part of the grounding hash, so the mode stays "reuse" while the finished
  // text, and with it the content hash, changes.
  plan.related_pages = {"pricing"};
  LogCapture log(kLogger);
  const auto outcome = builder(model.get())->_build_page(plan, true);

  EXPECT_TRUE(has_line(log, mode_line("reuse", true, true)));
  EXPECT_EQ(outcome.status, "built");
  EXPECT_TRUE(model.server.requests().empty());
  const std::string markdown = read_file(pages_dir() / "orders.md");
  EXPECT_NE(markdown.find(kProse), std::string::npos);
  EXPECT_EQ((*row())["content_hash"], _text_hash(markdown));
  const auto chunks_after = chunk_ids();
  ASSERT_FALSE(chunks_after.empty());
  // Both lists are sorted, so the smallest new id lying above the largest old one means that every
  // chunk was written anew.
  EXPECT_GT(chunks_after.front(), chunks_before.back());
}

// Everything the prompt is written from is in the grounding hash: a change of any of it revises.
TEST_F(PageBuildTest, AChangeOfWhatThePromptSaysRevisesThePage) {
  struct Case {
    std::string name;
    std::function<void(Pagesmith&, PagePlan&)> change;
  };
  // Each change reaches the hash by another way: through the builder's steering, the plan, or the
  // wiki settings. The related pages of the test above are the contrast, as they change the page
  // without changing the hash.
  const std::vector<Case> cases = {
      {"steering",
       [](Pagesmith& s, PagePlan&) {
         BuildStateAccess::of(s)._steering = Json{{"notes", Json::array({"Be brief."})}};
       }},
      {"title", [](Pagesmith&, PagePlan& p) { p.title = "Order Placement"; }},
      {"description", [](Pagesmith&, PagePlan& p) { p.description = "Placing orders, end to end."; }},
      {"level", [](Pagesmith&, PagePlan& p) { p.level = "api"; }},
      {"citation minimum", [](Pagesmith& s, PagePlan&) { s.wiki_config.set("min_citations_per_page", 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean();
    build_once();
    Model model({chat_reply("## Overview\n\nRevised text on `OrderBook` [src/shop/orders.py:L5-L6].\n")});
    auto smith = builder(model.get());
    PagePlan plan = orders_plan();
    // Applied after the builder has loaded the stored row and before the build, so the hash of the
    // new evidence meets the one stored by build_once().
    c.change(*smith, plan);
    LogCapture log(kLogger);
    const auto outcome = smith->_build_page(plan, true);

    EXPECT_TRUE(has_line(log, mode_line("revise", false, true)));
    EXPECT_EQ(outcome.status, "built");
    ASSERT_GE(model.server.requests().size(), 1u);
    // Here the stored prose is looked for in the prompt, which shows that the model is given its
    // earlier text to edit.
    EXPECT_NE(model.user_message(0).find(kProse), std::string::npos);
    EXPECT_NE(read_file(pages_dir() / "orders.md").find("Revised text"), std::string::npos);
  }
}

TEST_F(PageBuildTest, AnEmptyBodyIsRefusedAndNothingIsStored) {
  // The reply is one mermaid block and nothing else, so no prose is left once the body has been
  // cleaned.
  Model model({chat_reply("```mermaid\ngraph TD\n    A --> B\n```\n", 30, 12)});
  auto smith = builder(model.get());
  PagePlan plan = orders_plan();
  try {
    smith->_build_page(plan, true);
    FAIL() << "an empty body was accepted";
  } catch (const PageBuildFailed& error) {
    EXPECT_STREQ(error.what(),
                 "LLM produced an empty body for page 'orders' (no prose after sanitize/scrub); refusing to "
                 "write a body-less stub");
    // The model was paid although nothing was stored, so the error has to carry the counts; there
    // is no outcome to read them from.
    EXPECT_EQ(error.tokens_in, 30);
    EXPECT_EQ(error.tokens_out, 12);
  }
  EXPECT_FALSE(fs::exists(pages_dir() / "orders.md"));
  EXPECT_FALSE(row());
  EXPECT_TRUE(chunk_ids().empty());
  // A refused page leaves no trace in the builder's own records either, neither gap markers nor
  // citation counts.
  EXPECT_FALSE(BuildStateAccess::of(*smith)._page_needs.contains("orders"));
  EXPECT_EQ(BuildStateAccess::of(*smith)._citations_kept, 0);
  EXPECT_EQ(BuildStateAccess::of(*smith)._citations_dropped, 0);
}

TEST_F(PageBuildTest, AFailedModelCallCarriesNoTokensAndStoresNothing) {
  // The server answers with an error and no usage, and what reaches the caller is an LLMError, not
  // the PageBuildFailed that brings token counts along.
  Model model({ChatReply{.status = 400, .body = "{\"error\": {\"message\": \"bad request\"}}"}});
  PagePlan plan = orders_plan();
  EXPECT_THROW(builder(model.get())->_build_page(plan, true), engines::LLMError);
  EXPECT_FALSE(row());
}

TEST_F(PageBuildTest, TheBuildCacheTextHasItsThreeMembersInOrder) {
  // Quotes and newlines are escaped while the accented letter stays as raw UTF-8, and a space
  // follows each comma and colon between members. Each diagram is a pair of heading and source.
  EXPECT_EQ(build_cache_text("Caf\xc3\xa9 \"quoted\"\n", {{"Module Dependencies", "graph TD\n    a --> b"}},
                             "ab12"),
            "{\"prose\": \"Caf\xc3\xa9 \\\"quoted\\\"\\n\", \"diagrams\": [[\"Module Dependencies\", "
            "\"graph TD\\n    a --> b\"]], \"grounding_hash\": \"ab12\"}");
  // Empty parts are still written as members, so a cache read back has the same shape for each
  // page.
  EXPECT_EQ(build_cache_text("", {}, ""), "{\"prose\": \"\", \"diagrams\": [], \"grounding_hash\": \"\"}");
}

TEST_F(PageBuildTest, TheStoredCacheHoldsTheProseTheDiagramsAndTheGroundingHash) {
  build_once();
  const Json cache = (*row())["build_cache"];
  ASSERT_TRUE(cache.is_object());
  // The order can be checked because Json is the ordered variant of the library; the default one
  // would sort the keys and put "diagrams" first.
  EXPECT_EQ(std::vector<std::string>({"prose", "diagrams", "grounding_hash"}),
            std::vector<std::string>(
                {cache.begin().key(), std::next(cache.begin()).key(), std::next(cache.begin(), 2).key()}));
  const std::string prose = cache["prose"];
  EXPECT_NE(prose.find(kProse), std::string::npos);
  // The closing sections stay out of the cached prose. A reused page gets them built afresh, which
  // is how a new Related line can appear without a model call.
  EXPECT_EQ(prose.find("## Sources"), std::string::npos);

  // The same evidence hashed again gives the stored hash.
  auto smith = builder(nullptr);
  const PagePlan plan = orders_plan();
  std::string grounding;
  DiagramList diagrams;
  {
    // The lock is held for the two reads that gather evidence and released before the hash is
    // computed.
    std::lock_guard lock(BuildStateAccess::of(*smith)._db_lock);
    grounding = smith->_gather_context(plan).grounding_text;
    diagrams = smith->_build_diagrams(plan);
  }
  // The hash takes in the gathered text, the diagrams, the steering for this page, the plan and
  // the citation minimum. A new input to the prompt belongs here too, or a page would be reused
  // after that input changed.
  EXPECT_EQ(cache["grounding_hash"], grounding_hash(grounding, diagrams, smith->_steering_text("orders"),
                                                    plan, smith->wiki_config.min_citations_per_page()));
  // Makes the comparison below mean something: two empty lists would also be equal.
  ASSERT_FALSE(diagrams.empty());
  Json stored_diagrams = Json::array();
  for (const auto& [heading, mermaid] : diagrams) stored_diagrams.push_back(Json::array({heading, mermaid}));
  EXPECT_EQ(cache["diagrams"], stored_diagrams);
}

TEST_F(PageBuildTest, WithDiagramsOffThePageHasNone) {
  config::WikiConfig wiki;
  wiki.set("diagrams", false);
  Model model({chat_reply(page_body())});
  PagePlan plan = orders_plan();
  // High importance on a module page is what brings the second request in the sequence diagram
  // test, so a single request here shows that the switch covers that diagram as well.
  plan.importance = "high";
  builder(model.get(), wiki)->_build_page(plan, true);

  EXPECT_EQ(model.server.requests().size(), 1u);  // no sequence diagram request either
  EXPECT_EQ(read_file(pages_dir() / "orders.md").find("```mermaid"), std::string::npos);
  // An empty list is stored and not a missing member, which lets a later build reuse the page.
  EXPECT_EQ((*row())["build_cache"]["diagrams"], Json::array());
}

// A high-importance module page asks for a sequence diagram after its body; an accepted one joins
// the page and its cache, a rejected one adds nothing but its cost.
TEST_F(PageBuildTest, ASequenceDiagramIsKeptWhenGroundedAndPaidForEitherWay) {
  // `OrderBook`, `check_stock` and `place_order` are names from the shop. `Client` is not, and the
  // diagram is accepted all the same.
  const std::string grounded =
      "```mermaid\nsequenceDiagram\n    participant Client\n    participant OrderBook\n"
      "    Client->>OrderBook: place_order(item)\n    OrderBook->>check_stock: check_stock(item)\n"
      "    check_stock-->>OrderBook: True\n    OrderBook-->>Client: count\n```";
  // Neither participant exists in the repository, so the diagram is turned down.
  const std::string invented = "```mermaid\nsequenceDiagram\n    Martian->>Venusian: hello\n```";
  const struct {
    std::string name, reply;
    bool kept;
  } cases[] = {{"grounded", grounded, true}, {"invented", invented, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean();
    // The first reply is the body and the second the diagram. The outcome adds both up, 100 + 9
    // tokens in and 50 + 4 out, whether the diagram is kept or not.
    Model model({chat_reply(page_body(), 100, 50), chat_reply(c.reply, 9, 4)});
    PagePlan plan = orders_plan();
    plan.importance = "high";
    const auto outcome = builder(model.get())->_build_page(plan, true);

    EXPECT_EQ(model.server.requests().size(), 2u);
    EXPECT_EQ(outcome.tokens_in, 109);
    EXPECT_EQ(outcome.tokens_out, 54);
    const Json diagrams = (*row())["build_cache"]["diagrams"];
    // The list is not empty even when the sequence diagram is rejected, since the diagrams built
    // from the index are there. It also guards back() on the next line.
    ASSERT_FALSE(diagrams.empty());
    EXPECT_EQ(diagrams.back()[0] == "Sequence Diagram", c.kept);
    EXPECT_EQ(read_file(pages_dir() / "orders.md").find("Client->>OrderBook") != std::string::npos, c.kept);
  }
}

// A reused page keeps its stored sequence diagram without asking the model again.
TEST_F(PageBuildTest, AReusedPageKeepsItsSequenceDiagram) {
  const std::string grounded =
      "```mermaid\nsequenceDiagram\n    participant Client\n    participant OrderBook\n"
      "    Client->>OrderBook: place_order(item)\n    OrderBook->>check_stock: check_stock(item)\n"
      "    check_stock-->>OrderBook: True\n    OrderBook-->>Client: count\n```";
  {
    // Two replies, in the order the build asks for them: body, then diagram. The block ends this
    // server before the second build gets its own.
    Model model({chat_reply(page_body()), chat_reply(grounded)});
    PagePlan plan = orders_plan();
    plan.importance = "high";
    builder(model.get())->_build_page(plan, true);
  }
  Model model({chat_reply("unused")});
  PagePlan plan = orders_plan();
  plan.importance = "high";
  const auto outcome = builder(model.get())->_build_page(plan, true);
  // The diagram came from the model and could not be made again without a request, so an unchanged
  // page with no requests means it was taken from the cache.
  EXPECT_EQ(outcome.status, "unchanged");
  EXPECT_TRUE(model.server.requests().empty());
  EXPECT_NE(read_file(pages_dir() / "orders.md").find("Client->>OrderBook"), std::string::npos);
}

TEST_F(PageBuildTest, CitationCountersCountDistinctCitationsOutsideCode) {
  config::WikiConfig wiki;
  wiki.set("min_citations_per_page", 0);
  // The only citation in this body that names an indexed file. With the twelve below it makes 13
  // distinct candidates.
  std::string body = "## Overview\n\n" + std::string(kProse) + " [src/shop/orders.py:L5-L6]\n";
  // Twelve distinct candidates that name no indexed file, one of them twice.
  for (int i = 0; i < 12; ++i)
    body += "Step " + std::to_string(i) + " [gone/f" + std::to_string(i) + ".py:L1-L2].\n";
  // Repeats the first of the twelve, so it must not raise the count to 14.
  body += "Again [gone/f0.py:L1-L2].\n";
  body += "\n```python\nx = y[gone/in_code.py:L1-L9]\n```\n";
  Model model({chat_reply(body)});
  auto smith = builder(model.get(), wiki);
  PagePlan plan = orders_plan();
  LogCapture log(kLogger);
  smith->_build_page(plan, true);

  const auto kept = static_cast<std::int64_t>((*row())["citations"].size());
  ASSERT_GT(kept, 0);
  // At least one candidate has to fall away, or the dropped count below would be checked against
  // zero.
  ASSERT_LT(kept, 13);
  // The kept number is read from the stored row and not fixed here. If the row held 1 citation,
  // the counter would have to say 1 kept and 12 dropped.
  EXPECT_EQ(BuildStateAccess::of(*smith)._citations_kept, kept);
  // 13 candidates outside the fence; the cited line in the code block is not one.
  EXPECT_EQ(BuildStateAccess::of(*smith)._citations_dropped, 13 - kept);
  EXPECT_EQ(log.count("Wiki page 'orders': " + std::to_string(kept) + " citations kept, " +
                      std::to_string(13 - kept) + " candidates dropped"),
            1);
}

TEST_F(PageBuildTest, CitationsThatFailTheIndexAreCorrectedOrCutBeforeThePageIsStored) {
  // A model that cites what it was given and plants what is not there: a file that does not exist,
  // lines past the end of orders.py (15 lines), a range that runs backwards, a real symbol cited at
  // another file's empty lines, and a symbol nobody defined.
  const std::string body =
      "## Overview\n\n"
      "The `OrderBook` keeps open orders [src/shop/orders.py:L5-L15]. The cache lives in "
      "[src/shop/cache.py:L3]. Orders are priced late [src/shop/orders.py:L14-L900].\n\n"
      "## Stock\n\n"
      "`check_stock` guards every sale [src/shop/orders.py:L3-L4]. `restock` adds items "
      "[src/shop/stock.py:L9-L4]. `GhostLedger` records refunds [src/shop/stock.py:L1-L3].\n";
  Model model({chat_reply(body)});
  auto smith = builder(model.get());
  PagePlan plan = orders_plan();
  smith->_build_page(plan, true);

  const std::string page = read_file(pages_dir() / "orders.md");
  CitationChecker checker(repo(), shop_->root());
  // The finished page is read again with a checker of its own, which must find nothing left to
  // object to.
  EXPECT_TRUE(checker.problems(page).empty()) << page;
  const Json records = (*row())["citations"];
  // The citations stored in the row are checked as well as those in the text, since the two are
  // kept separately.
  for (const Json& record : records) {
    EXPECT_EQ(
        checker.range_fault(record.at("path").get<std::string>(), record.at("line_start").get<std::int64_t>(),
                            record.at("line_end").get<std::int64_t>()),
        std::nullopt)
        << record.dump();
  }
  // The real symbols moved to where the index has them; the rest went with their sentences.
  for (const char* name : {"check_stock", "restock"}) {
    const auto found = repo().search_symbols(name, {}, 1, 0, true, true).items;
    ASSERT_EQ(found.size(), 1u);
    // The expected range is taken from the index and not written out, so it follows write_shop()
    // if the functions move.
    const std::string place = "[src/shop/stock.py:L" + std::to_string(found[0].start_line()) + "-L" +
                              std::to_string(found[0].end_line()) + "]";
    EXPECT_NE(page.find("`" + std::string(name) + "`"), std::string::npos) << name;
    EXPECT_NE(page.find(place), std::string::npos) << place;
  }
  // A sentence with a valid citation comes through word for word.
  EXPECT_NE(page.find("The `OrderBook` keeps open orders [src/shop/orders.py:L5-L15]."), std::string::npos);
  // "lives in" shows that the sentence went and not just its citation. The last entry, a space
  // before a full stop, is what cutting only the brackets would leave behind.
  for (const char* gone : {"cache.py", "lives in", "L900", "GhostLedger", "L9-L4", " ."})
    EXPECT_EQ(page.find(gone), std::string::npos) << gone;
  // Removed and corrected citations are counted apart, for the build and, for the removed ones,
  // per page as well.
  EXPECT_EQ(BuildStateAccess::of(*smith)._citations_removed, 3);
  EXPECT_EQ(BuildStateAccess::of(*smith)._citations_corrected, 2);
  EXPECT_EQ(BuildStateAccess::of(*smith)._page_citations_removed.at("orders"), 3);
}

TEST_F(PageBuildTest, ExtraSeedCitationsNeverMakeTheDroppedCountNegative) {
  // The body cites nothing, so there are no candidates, yet the page still keeps citations that
  // the build adds. Candidates minus kept would then fall below zero; the count has to stop at 0.
  Model model({chat_reply("## Overview\n\n" + std::string(kProse) + "\n")});
  auto smith = builder(model.get());
  PagePlan plan = orders_plan();
  smith->_build_page(plan, true);
  EXPECT_GT(BuildStateAccess::of(*smith)._citations_kept, 0);
  EXPECT_EQ(BuildStateAccess::of(*smith)._citations_dropped, 0);
}

TEST_F(PageBuildTest, OnlyLeafModulePagesGetADigest) {
  // A digest needs both the module level and an empty list of children; each of the other rows
  // breaks one of the two.
  const struct {
    std::string level;
    std::vector<std::string> children;
    bool digest;
  } cases[] = {
      {"module", {}, true},
      {"module", {"orders-book"}, false},
      {"api", {}, false},
      {"guide", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + (c.children.empty() ? "" : " with children"));
    clean();
    auto smith = builder(nullptr);
    PagePlan plan = orders_plan();
    plan.level = c.level;
    plan.children = c.children;
    smith->_build_page(plan, false);
    // The digest is recorded in the builder during the build, and a structural page without a
    // model gets one too.
    EXPECT_EQ(BuildStateAccess::of(*smith)._page_digests.contains("orders"), c.digest);
  }
}

TEST_F(PageBuildTest, GapMarkersOfTheBodyAreRecordedForThePage) {
  Model model({chat_reply(
      "## Overview\n\n" + std::string(kProse) +
      "\n\nThe retry limit is <<NEED: src/shop/retry.py>>.\n\nTotals use <<NEED: Ledger.total>>.\n")});
  auto smith = builder(model.get());
  PagePlan plan = orders_plan();
  smith->_build_page(plan, true);
  // The markers are kept in the order they stand in the body, without the surrounding signs,
  // whether they name a file or a symbol.
  EXPECT_EQ(BuildStateAccess::of(*smith)._page_needs["orders"],
            (std::vector<std::string>{"src/shop/retry.py", "Ledger.total"}));
  // What is recorded for the builder is taken out of the page that readers see.
  EXPECT_EQ(read_file(pages_dir() / "orders.md").find("<<NEED"), std::string::npos);
}

TEST_F(PageBuildTest, PageIdsThatCannotBeFileNamesAreRefusedBeforeAnything) {
  // Each id breaks the form in one way or another: a path separator, a capital, a doubled, leading
  // or trailing hyphen, a space or newline, a dot, a letter outside ASCII, or nothing at all.
  for (const std::string id :
       {"../escape", "Orders", "a--b", "-a", "a-", "a/b", "", "a b", "a\nb", "a.md", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(id);
    // A working model is supplied, so the absence of requests below shows that the id is checked
    // before any tokens are spent.
    Model model({chat_reply(page_body())});
    PagePlan plan = orders_plan();
    plan.page_id = id;
    try {
      builder(model.get())->_build_page(plan, true);
      ADD_FAILURE() << "accepted";
    } catch (const utils::ValueError& error) {
      EXPECT_NE(std::string(error.what()).find("Invalid page id"), std::string::npos);
    }
    EXPECT_TRUE(model.server.requests().empty());
    EXPECT_TRUE(repo().get_wiki_pages("main").empty());
    // SetUp removed this directory, so finding it would mean that the build had made folders
    // before it looked at the id.
    EXPECT_FALSE(fs::exists(shop_->root() / "memory"));
  }
  // Lower-case letters and digits in groups joined by single hyphens. One character is enough, and
  // a digit may come first.
  for (const std::string id : {"orders", "a", "0", "getting-started", "v2-api-3"})
    EXPECT_NO_THROW(check_page_id(id)) << id;
}

TEST_F(PageBuildTest, AnEmbeddingFailureLeavesThePreviousPageWhole) {
  build_once();
  const std::string markdown_before = read_file(pages_dir() / "orders.md");
  const Json row_before = *row();
  const auto chunks_before = chunk_ids();

  // Set only after build_once(), whose chunks need working embeddings.
  backend_->failing = true;
  Model model({chat_reply("## Overview\n\nAn entirely new text on `OrderBook` [src/shop/orders.py:L5-L6].\n",
                          40, 20)});
  auto smith = builder(model.get());
  // Without this the hash would match and the stored prose would be reused, so the new text would
  // never reach the embedding step.
  BuildStateAccess::of(*smith)._force_full = true;
  PagePlan plan = orders_plan();
  try {
    smith->_build_page(plan, true);
    FAIL() << "the embedding failure was swallowed";
  } catch (const PageBuildFailed& error) {
    // The embedding error arrives as a PageBuildFailed with its own message, because the model
    // call before it succeeded and its 40 and 20 tokens still have to be accounted for.
    EXPECT_STREQ(error.what(), "embedding backend unavailable");
    EXPECT_EQ(error.tokens_in, 40);
    EXPECT_EQ(error.tokens_out, 20);
  }

  // The old file is intact, so embedding has to come before the file and the row are written. In
  // another order a failure could leave new text on disk beside an old row.
  EXPECT_EQ(read_file(pages_dir() / "orders.md"), markdown_before);
  const Json row_after = *row();
  EXPECT_EQ(row_after["content_hash"], row_before["content_hash"]);
  EXPECT_EQ(row_after["build_cache"], row_before["build_cache"]);
  // File and row still describe the same text, so the next build can start from them.
  EXPECT_EQ(row_after["content_hash"], _text_hash(read_file(pages_dir() / "orders.md")));
  EXPECT_EQ(chunk_ids(), chunks_before);
}

}  // namespace
}  // namespace halvet_mordane::workers
