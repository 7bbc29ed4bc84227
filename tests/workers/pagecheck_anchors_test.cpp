// Citation anchors over real page sets: pages built by the page-set builder with the scripted loopback
// chat server as the model (and saved by an agent) over a real indexed git repository, then an edit
// of a cited file that is not among a page's sources, judged by the stale selection and the lint.
// Also the two pure pieces the judgement rests on: the digest of cited lines and the symbol that
// cited lines hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/chat_server.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using IdSet = std::set<std::string>;
using test_support::ChatReply;
using test_support::ChatServer;
using test_support::completion_body;
using test_support::IndexedRepo;

// --- the digest of cited lines ---------------------------------------------------------------------------

TEST(CitedLinesDigest, CoversExactlyTheCitedLinesAndNothingPastTheEnd) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t first;
    std::int64_t last;
    std::string slice;  // the text the digest is of; "" for no digest
  };
  for (const Case& c : std::vector<Case>{
           {"one line", "a\nb\nc\n", 2, 2, "b\n"},
           {"a range", "a\nb\nc\n", 2, 3, "b\nc\n"},
           {"the last line without a line feed", "a\nb", 2, 2, "b"},
           {"past the end", "a\nb\nc\n", 3, 4, ""},
           {"a final line feed opens no line", "a\n", 2, 2, ""},
           {"line zero", "a\nb\n", 0, 1, ""},
           {"a reversed range", "a\nb\n", 2, 1, ""},
           {"carriage returns stay in the line", "a\r\nb\r\n", 1, 1, "a\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.slice.empty() ? "" : utils::digest::sha256_hex(c.slice);
    EXPECT_EQ(pagecheck::cited_lines_digest(c.text, c.first, c.last), expected);
  }
  // The same lines read alike wherever the file around them changed.
  EXPECT_EQ(pagecheck::cited_lines_digest("x\ny\nb\n", 3, 3), pagecheck::cited_lines_digest("b\nq\n", 1, 1));
}

// --- the symbol that cited lines hold --------------------------------------------------------------------

TEST(SymbolAtLines, TheSymbolTheRangeShowsMostOfIsNamed) {
  // A class on lines 5-15 with methods on 8-9 and 11-15, and a function on 18-19.
  const std::vector<models::Symbol> symbols = {
      models::Symbol(1, 1, "OrderBook", "class", "orders.OrderBook", 5, 15),
      models::Symbol(2, 1, "__init__", "method", "orders.OrderBook.__init__", 8, 9),
      models::Symbol(3, 1, "place_order", "method", "orders.OrderBook.place_order", 11, 15),
      models::Symbol(4, 1, "audit", "function", "orders.audit", 18, 19),
  };
  struct Case {
    const char* name;
    std::int64_t first;
    std::int64_t last;
    std::optional<std::string> fqn;
  };
  for (const Case& c : std::vector<Case>{
           {"the class exactly", 5, 15, "orders.OrderBook"},
           {"one method exactly", 11, 15, "orders.OrderBook.place_order"},
           {"a method with a line around it", 7, 10, "orders.OrderBook.__init__"},
           {"the class and some lines above: 11 of 20 lines", 1, 20, "orders.OrderBook"},
           {"the whole file: 11 of 40 lines is too little", 1, 40, std::nullopt},
           {"lines inside a body, no first line of a symbol", 12, 14, std::nullopt},
           {"the class head only: 4 of 11 lines", 5, 8, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const models::Symbol* named = pagecheck::symbol_at_lines(symbols, c.first, c.last);
    EXPECT_EQ(named ? std::optional<std::string>(named->fqn()) : std::nullopt, c.fqn);
  }
}

// --- page sets over a real index ---------------------------------------------------------------------

// orders.py holds the class OrderBook on lines 5-15; every page the model writes cites exactly those
// lines, and the pricing function, whichever module the page is about. The pages of the api module
// therefore cite orders.py without having it among their sources.
constexpr const char* kOrders =
    "from shop.stock import check_stock, restock\nfrom shop.pricing import price_of\n\n\n"
    "class OrderBook:\n    \"\"\"Keeps the open orders.\"\"\"\n\n"
    "    def __init__(self):\n        self.orders = []\n\n"
    "    def place_order(self, item):\n        check_stock(item)\n        restock(item, 1)\n"
    "        self.orders.append(price_of(item))\n        return len(self.orders)\n";

ChatReply page_reply() {
  const std::string body =
      "## Overview\n\nThe `OrderBook` keeps every open order in arrival order "
      "[src/shop/orders.py:L5-L15].\n\n## Pricing\n\nPrices come from `price_of` "
      "[src/shop/pricing.py:L4-L6].\n";
  return ChatReply{.body = completion_body(body, "test-model", 11, 7)};
}

class CitedEditTest : public ::testing::Test {
 protected:
  CitedEditTest()
      : shop(/*git=*/true),
        server({page_reply()}),
        client(test_support::chat_settings(server.base_url())),
        engine(std::make_shared<engines::TFIDFEmbeddingBackend>()) {}

  void SetUp() override {
    shop.write(
        "src/shop/stock.py",
        "def check_stock(item):\n    return item is not None\n\n\ndef restock(item, count):\n    return "
        "count\n");
    shop.write(
        "src/shop/pricing.py",
        "from shop.stock import check_stock\n\n\ndef price_of(item):\n    check_stock(item)\n    return "
        "3\n");
    shop.write("src/shop/orders.py", kOrders);
    shop.write("src/api/handler.py",
               "from shop.orders import OrderBook\n\n\ndef handle(request):\n    return "
               "OrderBook().place_order(request)\n");
    shop.write("src/api/routes.py",
               "from api.handler import handle\n\n\ndef route(path):\n    return handle(path)\n");
    shop.commit("shop");
    shop.index();
  }

  config::WikiConfig wiki(const Json& values = Json::object()) {
    config::WikiConfig config;
    config.set("concurrency", 2);
    for (const auto& [key, value] : values.items()) config.set(key, value);
    return config;
  }
  config::GenerationConfig generation() {
    config::GenerationConfig config;
    config.set("model", "test-model");
    return config;
  }
  std::unique_ptr<Pagesmith> builder(engines::LLMClient* with = nullptr) {
    return std::make_unique<Pagesmith>(shop.repo(), shop.root(), "main", with, &engine, wiki(), generation());
  }
  WikiBuildResult build() {
    return build_wiki(shop.repo(), shop.root(), "main", &client, &engine, wiki(), generation());
  }
  fs::path wiki_dir() const { return shop.root() / "memory" / "lorebook" / "main"; }

  // The pages that cite orders.py although it is none of their sources, and that follow no other
  // page (no synthesis page, no decomposed parent): only their citations can make them stale.
  IdSet citing_without_source() {
    IdSet ids;
    for (const Json& row : shop.repo().get_wiki_pages("main")) {
      const std::string page_id = row.at("page_id").get<std::string>();
      if (page_id == "overview" || page_id == "architecture" || row.at("level") == "guide") continue;
      const Json& sources = row.at("source_files");
      if (std::find(sources.begin(), sources.end(), Json("src/shop/orders.py")) != sources.end()) continue;
      if (sources.empty()) continue;
      const Json& citations = row.at("citations");
      if (std::any_of(citations.begin(), citations.end(),
                      [](const Json& c) { return c.at("path") == "src/shop/orders.py"; }))
        ids.insert(page_id);
    }
    return ids;
  }

  IdSet stale_now() { return builder()->_agent_prepare().stale; }

  std::vector<Json> moved_citation_findings() {
    std::vector<Json> found;
    const Json report = lint_wiki(shop.repo(), "main", wiki_dir(), shop.root());
    for (const Json& finding : report.at("findings")) {
      if (finding.at("kind") == "moved-citation") found.push_back(finding);
    }
    return found;
  }

  models::Symbol order_book() {
    const auto file = shop.repo().get_file_by_path("src/shop/orders.py");
    return *shop.repo().get_symbol_by_name_in_file("OrderBook", *file->id());
  }

  void rewrite_orders(const std::function<std::string(std::string)>& edit) {
    shop.write("src/shop/orders.py", edit(kOrders));
    shop.index();
  }

  IndexedRepo shop;
  ChatServer server;
  engines::LLMClient client;
  engines::EmbeddingEngine engine;
};

// The pages of one build share what their anchors are read from (the cited files' hashes, lines and
// symbols): each page must hold the anchors a judge of its own finds for its citations.
TEST_F(CitedEditTest, EveryPageOfABuildHoldsTheAnchorsOfItsOwnCitations) {
  ASSERT_EQ(build().pages_failed, 0);
  const auto stored = shop.repo().get_wiki_citation_anchors("main");
  std::map<std::string, int> pages_citing;
  std::size_t compared = 0;
  for (const Json& row : shop.repo().get_wiki_pages("main")) {
    const std::string page_id = row.at("page_id").get<std::string>();
    SCOPED_TRACE(page_id);
    const std::vector<Json> citations = row.at("citations");
    std::unordered_map<std::string, std::string> hashes;
    std::set<std::string> paths;
    for (const Json& citation : citations) paths.insert(citation.at("path").get<std::string>());
    for (const std::string& path : paths) {
      ++pages_citing[path];
      if (const auto file = shop.repo().get_file_by_path(path)) hashes.emplace(path, file->content_hash());
    }
    pagecheck::CitationJudge judge(shop.repo(), shop.root(), hashes);
    const std::vector<storage::CitationAnchor> own = judge.anchors_of(citations);
    const auto held = stored.find(page_id);
    EXPECT_EQ(held == stored.end() ? std::vector<storage::CitationAnchor>{} : held->second, own);
    compared += own.size();
  }
  EXPECT_GT(compared, 0u);
  // Shared only if some file is cited by more than one page.
  EXPECT_TRUE(std::any_of(pages_citing.begin(), pages_citing.end(),
                          [](const auto& entry) { return entry.second > 1; }));
}

TEST_F(CitedEditTest, ABuiltPageRecordsWhereItsCitationsPoint) {
  const WikiBuildResult result = build();
  ASSERT_EQ(result.pages_failed, 0);
  const IdSet pages = citing_without_source();
  // The fixture shows the fault only if some page cites a file outside its sources.
  ASSERT_FALSE(pages.empty());

  const auto anchors = shop.repo().get_wiki_citation_anchors("main");
  const models::Symbol book = order_book();
  for (const std::string& page_id : pages) {
    SCOPED_TRACE(page_id);
    ASSERT_TRUE(anchors.contains(page_id));
    const auto& held = anchors.at(page_id);
    const auto cited = std::find_if(held.begin(), held.end(), [](const storage::CitationAnchor& anchor) {
      return anchor.path == "src/shop/orders.py" && anchor.line_start == 5;
    });
    ASSERT_NE(cited, held.end());
    EXPECT_EQ(cited->line_end, 15);
    EXPECT_EQ(cited->file_hash, shop.repo().get_file_by_path("src/shop/orders.py")->content_hash());
    EXPECT_EQ(cited->symbol, book.fqn());
    EXPECT_EQ(cited->symbol_start, book.start_line());
    EXPECT_EQ(cited->symbol_end, book.end_line());
    // Lines 5-15 are the class to the end of the file.
    const std::string orders(kOrders);
    const std::string lines = orders.substr(orders.find("class OrderBook"));
    EXPECT_EQ(cited->lines_digest, utils::digest::sha256_hex(lines));
  }
  // Nothing changed since the build: nothing is stale and no citation moved.
  EXPECT_EQ(stale_now(), IdSet{});
  EXPECT_TRUE(moved_citation_findings().empty());
}

// An edit of a cited file that is none of the page's sources: whether the page goes stale, and
// whether the lint names the moved citation with the lines to cite instead.
TEST_F(CitedEditTest, AnEditStalesThePageExactlyWhenItTouchesOrShiftsTheCitedLines) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    bool stale;
    std::int64_t shift;  // how far the class moved; 0: the lint finds no moved citation
  };
  const std::vector<Case> cases = {
      {"five lines inserted above the class",
       [](std::string text) {
         return text.insert(text.find("class OrderBook"), "# one\n# two\n# three\n# four\n# five\n");
       },
       true, 5},
      {"a function added below the class",
       [](std::string text) { return text + "\n\ndef audit(book):\n    return len(book.orders)\n"; }, false,
       0},
      {"a cited line rewritten in place",
       [](std::string text) {
         const std::string old_doc = "Keeps the open orders.";
         return text.replace(text.find(old_doc), old_doc.size(), "Holds every open order.");
       },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shop.clear_page_sets();
    rewrite_orders([](std::string text) { return text; });
    ASSERT_EQ(build().pages_failed, 0);
    const IdSet pages = citing_without_source();
    ASSERT_FALSE(pages.empty());
    const models::Symbol before = order_book();

    rewrite_orders(c.edit);

    const IdSet stale = stale_now();
    for (const std::string& page_id : pages) EXPECT_EQ(stale.contains(page_id), c.stale) << page_id;

    const std::vector<Json> moved = moved_citation_findings();
    if (c.shift == 0) {
      EXPECT_TRUE(moved.empty()) << Json(moved).dump(2);
      continue;
    }
    const models::Symbol after = order_book();
    EXPECT_EQ(after.start_line(), before.start_line() + c.shift);
    EXPECT_EQ(after.end_line(), before.end_line() + c.shift);
    const std::string fix =
        "src/shop/orders.py:L" + std::to_string(after.start_line()) + "-L" + std::to_string(after.end_line());
    IdSet reported;
    for (const Json& finding : moved) {
      EXPECT_EQ(finding.at("severity"), "medium");
      ASSERT_EQ(finding.at("pages").size(), 1u);
      const std::string detail = finding.at("detail").get<std::string>();
      if (detail.find("src/shop/orders.py:L5-L15") == std::string::npos) continue;
      reported.insert(finding.at("pages")[0].get<std::string>());
      EXPECT_EQ(detail, "cites src/shop/orders.py:L5-L15 for `" + before.fqn() + "`, which now lies at L" +
                            std::to_string(after.start_line()) + "-L" + std::to_string(after.end_line()) +
                            "; cite [" + fix + "] instead.");
    }
    for (const std::string& page_id : pages) EXPECT_TRUE(reported.contains(page_id)) << page_id;
  }
}

// A rebuild of the stale page stamps its anchors again, so the same edit makes nothing stale twice.
TEST_F(CitedEditTest, ARebuildAfterTheEditLeavesNothingStale) {
  ASSERT_EQ(build().pages_failed, 0);
  const IdSet pages = citing_without_source();
  ASSERT_FALSE(pages.empty());
  rewrite_orders([](std::string text) { return text.insert(text.find("class OrderBook"), "\n\n\n\n\n"); });
  ASSERT_FALSE(stale_now().empty());
  ASSERT_EQ(build().pages_failed, 0);
  EXPECT_EQ(stale_now(), IdSet{});
}

// The agent's save records anchors the same way, so its page goes stale on the same edit.
TEST_F(CitedEditTest, AnAgentSavedPageGoesStaleWhenTheClassItCitesMoves) {
  auto smith = builder();
  const Json report = smith->plan_report();
  ASSERT_FALSE(report.contains("error")) << report.dump();
  std::string target;
  for (const PagePlan& plan : smith->_agent_prepare().plans) {
    const auto& files = plan.source_files;
    if (plan.children.empty() && !files.empty() && files.front().starts_with("src/api/"))
      target = plan.page_id;
  }
  ASSERT_FALSE(target.empty());
  std::string content =
      "# Api\n\nThe handler hands requests to the `OrderBook` [src/shop/orders.py:L5-L15].\n";
  for (const char* path : {"src/api/handler.py:L4-L5", "src/api/routes.py:L4-L5", "src/shop/pricing.py:L4-L6",
                           "src/shop/stock.py:L1-L2"})
    content += "\n- [" + std::string(path) + "]\n";
  const Json saved = builder()->save_agent_page(target, content);
  ASSERT_EQ(saved.value("saved", false), true) << saved.dump();

  const auto anchors = shop.repo().get_wiki_citation_anchors("main").at(target);
  const auto cited = std::find_if(anchors.begin(), anchors.end(), [](const storage::CitationAnchor& anchor) {
    return anchor.path == "src/shop/orders.py";
  });
  ASSERT_NE(cited, anchors.end());
  EXPECT_EQ(cited->symbol, order_book().fqn());
  EXPECT_FALSE(stale_now().contains(target));

  rewrite_orders([](std::string text) { return text.insert(text.find("class OrderBook"), "\n\n\n\n\n"); });
  EXPECT_TRUE(stale_now().contains(target));
}

}  // namespace
}  // namespace halvet_mordane::workers
