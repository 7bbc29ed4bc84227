// The page grounding that stands beside a page's own symbols: the business context (made once by
// the scripted chat server, kept in business-context.json and rendered for each kind of page), the
// page digests and their block, the file-level edge blocks, the covering tests and the component
// cycles, over real indexes of small Python repositories.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/workers/briefsmith.h"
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

constexpr const char* kLogger = "halvet_mordane.workers.pagesmith";
const std::string kAwsKeyId = "AKIAIOSFODNN7EXAMPLE";

// Components handlers, models, services, utils and tests: models and services use each other (the one
// component cycle), handlers use services and utils, two test files exercise the handlers and the
// models.
void write_shop(IndexedRepo& repo) {
  repo.write("README.md", "# Shop\n\nPrices items and places orders.\n\nDeploy key: " + kAwsKeyId + "\n");
  repo.write(
      "src/utils/tax.py",
      "def tax_rate(item):\n    return item / 10\n\n\ndef tax_floor(rate):\n    return max(rate, 0)\n");
  repo.write("src/models/pricing.py",
             "from services.orders import audit\nfrom utils.tax import tax_rate\n\n\n"
             "def price_of(item):\n    audit(item)\n    return tax_rate(item) * 3\n");
  repo.write("src/services/orders.py",
             "from models.pricing import price_of\n\n\n"
             "def place_order(item):\n    return price_of(item)\n\n\n"
             "def audit(item):\n    return item\n");
  repo.write("src/handlers/checkout.py",
             "from services.orders import place_order\nfrom utils.tax import tax_rate\n\n\n"
             "def checkout(item):\n    tax_rate(item)\n    return place_order(item)\n");
  repo.write("tests/test_checkout.py",
             "from handlers.checkout import checkout\n\n\n"
             "def test_checkout():\n    assert checkout(1) == 6\n");
  repo.write("tests/test_pricing.py",
             "from models.pricing import price_of\nfrom utils.tax import tax_rate, tax_floor\n\n\n"
             "def test_price():\n    assert price_of(10) == tax_rate(10) * 3\n\n\n"
             "def test_floor():\n    assert tax_floor(-1) == 0\n");
}

// The four opening lines of every file-level edge block as text.
std::string edge_header() {
  std::string text;
  for (std::string_view line : Pagesmith::_EDGE_BLOCK_HEADER) (text += line) += "\n";
  return text;
}

PagePlan plan_of(std::string page_id, std::string level, std::vector<std::string> files = {},
                 std::vector<std::string> children = {}) {
  PagePlan plan;
  plan.page_id = std::move(page_id);
  plan.title = "Title of " + plan.page_id;
  plan.level = std::move(level);
  plan.description = "About " + plan.page_id;
  plan.source_files = std::move(files);
  plan.children = std::move(children);
  return plan;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The user message of a request the chat server received.
std::string user_message(const test_support::ReceivedRequest& request) {
  const Json body = Json::parse(request.body);
  return body.at("messages").at(1).at("content").get<std::string>();
}

// A page grounder of branch "main" made alone, with everything it is handed: the test sets the run's
// values itself.
struct StandaloneGrounder {
  explicit StandaloneGrounder(IndexedRepo& repo)
      : facts(repo.repo(), false,
              [this](std::string_view path) { return steering_excludes(run._steering, path); }),
        probes(repo.repo(), facts, repo.root()),
        diagrams(repo.repo(), facts, nullptr, generation_config.max_output_tokens(), warnings),
        grounder(GrounderParts{
            .repository = repo.repo(),
            .paths = PageSetPaths::of(
                repo.root(), "main",
                static_cast<std::uint64_t>(config::IndexConfig().max_file_size_mb()) * 1024 * 1024),
            .facts = facts,
            .probes = probes,
            .diagrams = diagrams,
            .warnings = warnings,
            .llm_client = nullptr,
            .embedding_engine = nullptr,
            .wiki_config = wiki_config,
            .generation_config = generation_config,
            .run = run,
        }) {}

  BuildRun run;
  const config::WikiConfig wiki_config;
  const config::GenerationConfig generation_config;
  BlockWarnings warnings;
  IndexFacts facts;
  RepositoryProbes probes;
  DiagramMaker diagrams;
  PageGrounder grounder;
};

class PagesmithContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shop_ = new IndexedRepo();
    write_shop(*shop_);
    shop_->index();
  }
  static void TearDownTestSuite() { delete shop_; }

  void SetUp() override { fs::remove_all(shop_->root() / "memory"); }
  void TearDown() override { fs::remove_all(shop_->root() / "memory"); }

  static std::unique_ptr<Pagesmith> builder(const engines::LLMClient* client = nullptr) {
    return std::make_unique<Pagesmith>(shop_->repo(), shop_->root(), "main",
                                       const_cast<engines::LLMClient*>(client), nullptr, config::WikiConfig(),
                                       config::GenerationConfig());
  }
  static fs::path wiki_dir() { return shop_->root() / "memory" / "lorebook" / "main"; }
  static fs::path context_file() { return wiki_dir() / "business-context.json"; }
  static fs::path digests_file() { return wiki_dir() / "digests.json"; }

  static IndexedRepo* shop_;
};

IndexedRepo* PagesmithContextTest::shop_ = nullptr;

// --- business context: built once, then reused --------------------------------------------------------

TEST_F(PagesmithContextTest, BusinessContextIsBuiltOnceFromARedactedSummaryAndThenReused) {
  ChatServer server(
      {chat_reply("Here is the context:\n```json\n"
                  R"({"project_name": "Shop", "problem_solved": "Prices items", )"
                  R"("glossary": [{"term": "Café", "definition": "a shop"}], "use_cases": []})"
                  "\n```\nDone.",
                  120, 45)});
  const engines::LLMClient client(chat_settings(server.base_url()));

  const Pagesmith::BusinessContextResult first =
      builder(&client)->_load_or_build_business_context(true, false);
  ASSERT_TRUE(first.record);
  EXPECT_EQ(first.record->dump(), R"({"project_name":"Shop","problem_solved":"Prices items",)"
                                  R"("glossary":[{"term":"Café","definition":"a shop"}],"use_cases":[]})");
  EXPECT_EQ(first.tokens_in, 120);
  EXPECT_EQ(first.tokens_out, 45);
  EXPECT_EQ(read_file(context_file()),
            "{\n"
            "  \"project_name\": \"Shop\",\n"
            "  \"problem_solved\": \"Prices items\",\n"
            "  \"glossary\": [\n"
            "    {\n"
            "      \"term\": \"Café\",\n"
            "      \"definition\": \"a shop\"\n"
            "    }\n"
            "  ],\n"
            "  \"use_cases\": []\n"
            "}");

  // The summary: the README (its secret redacted) and the component facts, between the prompt's
  // markers; the output cap of the generation section.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = user_message(server.requests()[0]);
  EXPECT_NE(sent.find("## README (README.md)\n# Shop\n\nPrices items and places orders."), std::string::npos)
      << sent;
  EXPECT_EQ(sent.find(kAwsKeyId), std::string::npos) << sent;
  EXPECT_NE(sent.find("[REDACTED]"), std::string::npos) << sent;
  EXPECT_NE(sent.find("## Components"), std::string::npos) << sent;
  EXPECT_EQ(Json::parse(server.requests()[0].body).at("max_tokens"),
            config::GenerationConfig().max_output_tokens());

  // A later builder, even one allowed to call the model, reads the file and makes no call.
  const Pagesmith::BusinessContextResult again =
      builder(&client)->_load_or_build_business_context(true, false);
  EXPECT_EQ(again.record, first.record);
  EXPECT_EQ(again.tokens_in, 0);
  EXPECT_EQ(again.tokens_out, 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PagesmithContextTest, LongReadmeContributesItsFirstFourThousandCharacters) {
  IndexedRepo repo;
  repo.write("README.md", std::string(3999, 'a') + "bc");
  repo.write("src/app.py", "def main():\n    return 0\n");
  repo.index();
  ChatServer server({chat_reply("{}")});
  const engines::LLMClient client(chat_settings(server.base_url()));
  Pagesmith smith(repo.repo(), repo.root(), "main", const_cast<engines::LLMClient*>(&client), nullptr,
                  config::WikiConfig(), config::GenerationConfig());

  const Pagesmith::BusinessContextResult result = smith._build_business_context();
  EXPECT_EQ(result.record, Json::object());
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = user_message(server.requests()[0]);
  EXPECT_NE(sent.find("## README (README.md)\n" + std::string(3999, 'a') + "b"), std::string::npos);
  EXPECT_EQ(sent.find("bc"), std::string::npos);
}

// What the loader returns and leaves on disk, case by case. "stored" is the file's text beforehand
// (absent when empty), "reply" the model's answer ("" for a refused call).
TEST_F(PagesmithContextTest, LoaderOutcomes) {
  const std::string old_record = R"({"project_name": "Old"})";
  struct Case {
    const char* name;
    std::string stored;
    bool force;
    bool use_llm;
    std::string reply;
    std::optional<std::string> expected;  // the returned record, compact
    std::int64_t tokens_in;
    bool calls_model;
    std::string file_after;  // "" when no file
    std::string log;         // the one expected WARNING/DEBUG line of the module's logger, or ""
  };
  const std::string new_file = "{\n  \"project_name\": \"New\"\n}";
  const std::vector<Case> cases = {
      {"stored object, not forced", old_record, false, true, R"({"project_name": "New"})",
       R"({"project_name":"Old"})", 0, false, old_record, ""},
      {"stored empty object is reused", "{}", false, true, R"({"project_name": "New"})", "{}", 0, false, "{}",
       ""},
      {"stored list is rebuilt", "[1, 2]", false, true, R"({"project_name": "New"})",
       R"({"project_name":"New"})", 11, true, new_file, ""},
      {"stored malformed text is rebuilt", "{\"project_name\": ", false, true, R"({"project_name": "New"})",
       R"({"project_name":"New"})", 11, true, new_file, "DEBUG Could not read "},
      {"forced, reply in prose", old_record, true, true, "Sure! {\"project_name\": \"New\"} Hope it helps.",
       R"({"project_name":"New"})", 11, true, new_file, ""},
      {"forced, reply without an object", old_record, true, true, "I cannot tell.",
       R"({"project_name":"Old"})", 0, true, old_record, ""},
      {"forced, empty object reply", "", true, true, "{}", std::nullopt, 0, true, "", ""},
      {"forced, model refused", old_record, true, true, "", R"({"project_name":"Old"})", 0, true, old_record,
       "WARNING Business-context generation failed: "},
      {"model not allowed, no file", "", false, false, R"({"project_name": "New"})", std::nullopt, 0, false,
       "", ""},
      {"model not allowed, forced", old_record, true, false, R"({"project_name": "New"})",
       R"({"project_name":"Old"})", 0, false, old_record, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shop_->root() / "memory");
    if (!c.stored.empty()) write_file(context_file(), c.stored);
    ChatServer server({c.reply.empty()
                           ? ChatReply{.status = 400, .body = R"({"error": {"message": "refused"}})"}
                           : chat_reply(c.reply)});
    const engines::LLMClient client(chat_settings(server.base_url()));
    LogCapture log(kLogger);

    const Pagesmith::BusinessContextResult result =
        builder(&client)->_load_or_build_business_context(c.use_llm, c.force);

    EXPECT_EQ(result.record ? std::optional<std::string>(result.record->dump()) : std::nullopt, c.expected);
    EXPECT_EQ(result.tokens_in, c.tokens_in);
    EXPECT_EQ(result.tokens_out, c.tokens_in == 0 ? 0 : 7);
    EXPECT_EQ(server.requests().size(), c.calls_model ? 1u : 0u);
    EXPECT_EQ(fs::exists(context_file()) ? read_file(context_file()) : "", c.file_after);
    std::vector<std::string> lines;
    for (const std::string& line : log.lines(" ")) {
      if (line.rfind("WARNING ", 0) == 0 || line.rfind("DEBUG Could not", 0) == 0) lines.push_back(line);
    }
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
    }
  }
}

TEST_F(PagesmithContextTest, UnwritablePageSetDirectoryDiscardsTheNewRecordWithAWarning) {
  // The page-set directory's place is taken by a file: nothing can be written below it.
  write_file(shop_->root() / "memory" / "lorebook" / "main", "not a directory");
  ChatServer server({chat_reply(R"({"project_name": "New"})")});
  const engines::LLMClient client(chat_settings(server.base_url()));
  LogCapture log(kLogger);

  const Pagesmith::BusinessContextResult result =
      builder(&client)->_load_or_build_business_context(true, true);

  EXPECT_FALSE(result.record);
  EXPECT_EQ(result.tokens_in, 0);
  EXPECT_EQ(server.requests().size(), 1u);
  const auto entries = log.entries();
  ASSERT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) {
                            return e.level == journalkit::Level::warning &&
                                   e.message.rfind("Business-context generation failed: ", 0) == 0;
                          }),
            1);
}

// --- business context: rendering ----------------------------------------------------------------------

TEST_F(PagesmithContextTest, BusinessContextBlockAndAnchorAreRenderedExactly) {
  Json features = Json::array();
  for (int i = 1; i <= 9; ++i)
    features.push_back({{"feature", "F" + std::to_string(i)}, {"business_value", "v"}});
  features[1] = {{"feature", "Bare"}, {"business_value", ""}};
  features[2] = "Plain feature";
  Json glossary = Json::array();
  for (int i = 1; i <= 13; ++i) glossary.push_back({{"term", "T" + std::to_string(i)}, {"definition", "d"}});
  glossary[1] = "Loose term";
  glossary[2] = {{"definition", "orphan"}};
  glossary[3] = {{"term", "Empty"}, {"definition", ""}};
  const Json bc = {
      {"project_name", "  Shop  "},
      {"problem_solved", "Prices items\n  and   places orders"},
      {"key_features", features},
      {"domain_entities",
       Json::array(
           {{{"name", "Price"}, {"responsibility", "computes"}, {"location", "src\\models\\pricing.py"}},
            {{"name", "Ghost"}, {"responsibility", "haunts"}, {"location", "src/ghost.py"}},
            {{"name", "Order"}, {"responsibility", ""}},
            {{"name", "Cart"}, {"responsibility", ""}, {"location", "src/services/orders.py"}},
            "Customer"})},
      {"business_rules", Json::array({{{"rule", "Tax never negative"}, {"enforced_in", "src/utils/tax.py"}},
                                      {{"rule", "Unchecked"}}})},
      {"glossary", glossary},
      {"use_cases", Json::array({"Buy"})}};

  const auto smith = builder();
  EXPECT_EQ(smith->_format_business_context(bc),
            "## Business Context (grounding)\n"
            "Project:   Shop  \n"
            "Problem solved: Prices items\n  and   places orders\n"
            "Key features:\n"
            "- F1: v\n"
            "- Bare\n"
            "- Plain feature\n"
            "- F4: v\n- F5: v\n- F6: v\n- F7: v\n- F8: v\n"
            "Domain entities:\n"
            "- Price: computes [src/models/pricing.py]\n"
            "- Ghost: haunts (src/ghost.py)\n"
            "- Order:\n"
            "- Cart:  [src/services/orders.py]\n"
            "- Customer\n"
            "Business rules:\n"
            "- Tax never negative [src/utils/tax.py]\n"
            "- Unchecked\n"
            "Glossary:\n"
            "- T1: d\n"
            "- : orphan\n"
            "- Empty\n"
            "- T5: d\n- T6: d\n- T7: d\n- T8: d\n- T9: d\n- T10: d\n- T11: d\n- T12: d");
  EXPECT_EQ(smith->_format_business_anchor(bc),
            "## Project Context (anchor)\n"
            "Project: Shop \u2014 Prices items and places orders\n"
            "Glossary: T1 = d; Loose term; Empty; T5 = d; T6 = d; T7 = d; T8 = d; T9 = d; T10 = d; T11 = d; "
            "T12 = d");

  // The framing is cut to 240 characters; a name alone makes two lines of each rendering.
  const Json long_problem = {{"problem_solved", std::string(300, 'x')}};
  EXPECT_EQ(smith->_format_business_anchor(long_problem),
            "## Project Context (anchor)\nProject: " + std::string(240, 'x'));
  const Json name_only = {{"project_name", "Shop"}};
  EXPECT_EQ(smith->_format_business_context(name_only), "## Business Context (grounding)\nProject: Shop");
  EXPECT_EQ(smith->_format_business_anchor(name_only), "## Project Context (anchor)\nProject: Shop");
  const Json cases_only = {{"use_cases", Json::array({"Buy"})}};
  EXPECT_EQ(smith->_format_business_context(cases_only), "");
  EXPECT_EQ(smith->_format_business_anchor(cases_only), "");
}

// A stored business-context.json is committed text and a model's answer: members of any type load and
// render without failing the page, each in a readable form or not at all.
TEST_F(PagesmithContextTest, StoredBusinessContextOfWrongTypesRendersWithoutFailing) {
  struct Case {
    const char* stored;
    std::optional<std::string> block;  // nothing: the file is not taken as a record
    std::string anchor;
  };
  const std::vector<Case> cases = {
      {"[1, 2]", std::nullopt, ""},
      {"\"text\"", std::nullopt, ""},
      {"42", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {R"({"project_name": null, "problem_solved": 42, "key_features": "fast", "glossary": {"a": "b"}})",
       "## Business Context (grounding)\nProblem solved: 42", "## Project Context (anchor)\nProject: 42"},
      {R"({"project_name": ["A", "B"], "domain_entities": [{"name": 7, "responsibility": null, "location": 12},)"
       R"( "Cart", 3], "business_rules": [{"rule": {"x": 1}, "enforced_in": ["src/utils/tax.py"]}, null]})",
       "## Business Context (grounding)\nProject: ['A', 'B']\nDomain entities:\n- 7:\n- Cart\nBusiness "
       "rules:\n"
       "- {'x': 1}",
       "## Project Context (anchor)\nProject: ['A', 'B']"},
      {R"({"key_features": [1, 2.5, true], "glossary": [{"term": 5, "definition": false}, {"definition": "o"},)"
       R"( "Plain", [1]], "domain_entities": {"name": "x"}, "business_rules": "none"})",
       "## Business Context (grounding)\nKey features:\nGlossary:\n- 5: False\n- : o",
       "## Project Context (anchor)\nGlossary: 5 = False; Plain"},
      {R"({"project_name": false, "problem_solved": 0, "glossary": [], "use_cases": "x"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    write_file(context_file(), c.stored);
    const auto smith = builder();
    const Pagesmith::BusinessContextResult loaded = smith->_load_or_build_business_context(false, false);
    ASSERT_EQ(loaded.record.has_value(), c.block.has_value());
    if (!loaded.record) continue;
    EXPECT_EQ(smith->_format_business_context(*loaded.record), *c.block);
    EXPECT_EQ(smith->_format_business_anchor(*loaded.record), c.anchor);
  }
}

// --- page digests -------------------------------------------------------------------------------------

TEST_F(PagesmithContextTest, DigestOfABuiltPageKeepsTheFirstCitationsWithAPath) {
  PagePlan plan = plan_of("pricing", "module", {"src/models/pricing.py"});
  for (int i = 1; i <= 14; ++i) plan.symbols.push_back("s" + std::to_string(i));
  std::vector<Json> citations;
  for (int i = 1; i <= 10; ++i)
    citations.push_back({{"path", "src/f" + std::to_string(i) + ".py"},
                         {"line_start", i},
                         {"line_end", i + 1},
                         {"note", "x"}});
  citations[1] = {{"line_start", 2}};
  citations[2] = {{"path", "src/bare.py"}};
  const std::string body = "# Pricing\n\n```python\ncode\n```\n\n  " + std::string(300, 'a') + "\n  and\t" +
                           std::string(300, 'b') + "  \n\nSecond paragraph.";

  const Json digest = Pagesmith::_page_digest(plan, body, citations);
  EXPECT_EQ(digest["page_id"], "pricing");
  EXPECT_EQ(digest["title"], "Title of pricing");
  EXPECT_EQ(digest["purpose"], "About pricing");
  EXPECT_EQ(digest["summary"], std::string(300, 'a') + " and " + std::string(95, 'b'));
  EXPECT_EQ(digest["key_symbols"].size(), 12u);
  EXPECT_EQ(digest["source_files"], Json::array({"src/models/pricing.py"}));
  // Ten citations, the second without a path: seven of the first eight remain.
  ASSERT_EQ(digest["citations"].size(), 7u);
  EXPECT_EQ(digest["citations"][0].dump(), R"({"path":"src/f1.py","line_start":1,"line_end":2})");
  EXPECT_EQ(digest["citations"][1].dump(), R"({"path":"src/bare.py","line_start":0,"line_end":0})");
  EXPECT_EQ(digest["citations"][6]["path"], "src/f8.py");

  EXPECT_EQ(Pagesmith::_page_digest(plan, "# Only\n\n```\nfence\n```", {})["summary"], "");
}

TEST_F(PagesmithContextTest, ReconcileKeepsLeafModulesCarriesStoredRowsOverAndPersistsOnRequest) {
  // Stored rows as the index keeps them: b1 with empty title and summary, a with a new title.
  storage::Repository& repo = shop_->repo();
  repo.upsert_wiki_page(
      "main", "b1", "",
      {.description = "", .citations = std::vector<Json>{{{"path", "src/utils/tax.py"}, {"line_start", 1}}}});
  repo.upsert_wiki_page("main", "a", "A renamed", {.summary = "new summary"});
  std::map<std::string, Json> existing;
  for (const Json& row : repo.get_wiki_pages("main")) existing[row["page_id"].get<std::string>()] = row;

  const auto parts = std::make_unique<StandaloneGrounder>(*shop_);
  parts->run._page_digests = {{"b", {{"page_id", "b"}}}, {"a", {{"page_id", "a"}, {"title", "A – café"}}}};
  const std::vector<PagePlan> plans = {plan_of("overview", "project"), plan_of("a", "module"),
                                       plan_of("b", "module", {}, {"b1", "b2"}), plan_of("b1", "module"),
                                       plan_of("b2", "module")};

  parts->grounder._reconcile_digests(plans, existing, /*persist=*/false);
  EXPECT_FALSE(fs::exists(digests_file()));
  EXPECT_EQ(
      parts->run._page_digests.dump(),
      R"({"a":{"page_id":"a","title":"A – café"},)"
      R"("b1":{"page_id":"b1","title":"Title of b1","purpose":"About b1","summary":"","key_symbols":[],)"
      R"("citations":[{"path":"src/utils/tax.py","line_start":1,"line_end":0}],"source_files":[]}})");

  parts->grounder._reconcile_digests(plans, existing);
  EXPECT_EQ(read_file(digests_file()),
            "{\n"
            "  \"a\": {\n"
            "    \"page_id\": \"a\",\n"
            "    \"title\": \"A – café\"\n"
            "  },\n"
            "  \"b1\": {\n"
            "    \"page_id\": \"b1\",\n"
            "    \"title\": \"Title of b1\",\n"
            "    \"purpose\": \"About b1\",\n"
            "    \"summary\": \"\",\n"
            "    \"key_symbols\": [],\n"
            "    \"citations\": [\n"
            "      {\n"
            "        \"path\": \"src/utils/tax.py\",\n"
            "        \"line_start\": 1,\n"
            "        \"line_end\": 0\n"
            "      }\n"
            "    ],\n"
            "    \"source_files\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(StandaloneGrounder(*shop_).grounder._load_digests(), parts->run._page_digests);
  repo.delete_wiki_page("main", "a");
  repo.delete_wiki_page("main", "b1");
}

TEST_F(PagesmithContextTest, StoredDigestsOfWrongTypesLoadAndRenderWithoutFailing) {
  struct Case {
    const char* stored;
    std::vector<std::string> loaded_ids;
    std::string block;  // the overview's digest block
  };
  const std::string heading =
      "## Module Digests (grounding \u2014 summaries of the detail pages; cite the source files shown, not "
      "other "
      "wiki pages)\n";
  const std::vector<Case> cases = {
      {"[1, 2]", {}, ""},
      {"{\"a\": ", {}, ""},
      {"\"digests\"", {}, ""},
      {R"({"a": {"title": 5, "purpose": null, "summary": ["x"], "key_symbols": "abc", "citations": {"path": "x"}},)"
       R"( "b": "text", "c": {"page_id": "c", "key_symbols": [1, null, "k"], "citations": ["src/models/pricing.py",)"
       R"( {"path": 3}, 7, {"path": "src/models/pricing.py", "line_start": "12", "line_end": -4},)"
       R"( {"path": "src/models/pricing.py", "line_start": 3.0, "line_end": 1e300}]}, "d": null, "e": []})",
       {"a", "c"},
       heading + "### 5\n['x']\n### c\nKey symbols: 1, , k\n"
                 "Sources: [src/models/pricing.py:L0] [src/models/pricing.py:L3-L3]"},
      {R"({"x": {"title": {"t": 1}, "citations": [{"path": ["src/utils/tax.py"]}, {"path": null}]}})",
       {"x"},
       heading + "### {'t': 1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    write_file(digests_file(), c.stored);
    const auto parts = std::make_unique<StandaloneGrounder>(*shop_);
    parts->run._page_digests = parts->grounder._load_digests();
    std::vector<std::string> ids;
    for (const auto& [id, entry] : parts->run._page_digests.items()) ids.push_back(id);
    EXPECT_EQ(ids, c.loaded_ids);
    EXPECT_EQ(parts->grounder._format_digests(plan_of("overview", "project")).block, c.block);
  }
}

TEST_F(PagesmithContextTest, FailedDigestWriteIsLoggedAndLeavesWhatWasThere) {
  // A directory with content where digests.json belongs: no rename can replace it, whoever runs this.
  write_file(digests_file() / "kept.txt", "kept");
  const auto parts = std::make_unique<StandaloneGrounder>(*shop_);
  parts->run._page_digests = {{"a", {{"page_id", "a"}}}};
  LogCapture log(kLogger);

  parts->grounder._persist_digests();

  EXPECT_EQ(read_file(digests_file() / "kept.txt"), "kept");
  const auto lines = log.lines(" ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("DEBUG Could not persist digests: ", 0), 0u) << lines[0];
  EXPECT_EQ(parts->run._page_digests.dump(), R"({"a":{"page_id":"a"}})");
  // Nothing half-written is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(wiki_dir()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"digests.json"});
}

// --- digest block --------------------------------------------------------------------------------------

TEST_F(PagesmithContextTest, DigestBlockRendersSelectedDigestsAndSeedsOnlyIndexedFiles) {
  const auto parts = std::make_unique<StandaloneGrounder>(*shop_);
  Json citations = Json::array({{{"path", "src\\models\\pricing.py"}, {"line_start", 10}, {"line_end", 42}},
                                {{"path", "src/models/pricing.py"}, {"line_start", 7}},
                                {{"path", "src/gone.py"}, {"line_start", 1}, {"line_end", 2}},
                                {{"path", ""}, {"line_start", 1}},
                                {{"path", "src/utils/tax.py"}}});
  for (int i = 1; i <= 4; ++i)
    citations.push_back({{"path", "src/utils/tax.py"}, {"line_start", i}, {"line_end", i}});
  Json symbols = Json::array();
  for (int i = 1; i <= 12; ++i) symbols.push_back("s" + std::to_string(i));
  parts->run._page_digests = {{"b",
                               {{"page_id", "b"},
                                {"title", "Parser"},
                                {"purpose", "Parses bodies"},
                                {"summary", "Reads once."},
                                {"key_symbols", symbols},
                                {"citations", citations}}},
                              {"a", {{"page_id", "a"}, {"title", ""}}},
                              {"overview", {{"page_id", "overview"}, {"title", "Self"}}},
                              {"c", Json::object()}};

  const PageGrounder::DigestGrounding all = parts->grounder._format_digests(plan_of("overview", "project"));
  EXPECT_EQ(
      all.block,
      "## Module Digests (grounding \u2014 summaries of the detail pages; cite the source files shown, not "
      "other wiki pages)\n"
      "### a\n"
      "### Parser\n"
      "Parses bodies\n"
      "Reads once.\n"
      "Key symbols: s1, s2, s3, s4, s5, s6, s7, s8, s9, s10\n"
      "Sources: [src/models/pricing.py:L10-L42] [src/models/pricing.py:L7-L7] [src/utils/tax.py:L0] "
      "[src/utils/tax.py:L1-L1] [src/utils/tax.py:L2-L2] [src/utils/tax.py:L3-L3]\n"
      "### ");
  EXPECT_EQ(all.source_files, (std::set<std::string>{"src/models/pricing.py", "src/utils/tax.py"}));
  Json seeds = Json::array();
  for (const Json& seed : all.seed_citations) seeds.push_back(seed);
  EXPECT_EQ(seeds.dump(), R"([{"path":"src/models/pricing.py","line_start":10,"line_end":42},)"
                          R"({"path":"src/models/pricing.py","line_start":7,"line_end":7},)"
                          R"({"path":"src/utils/tax.py","line_start":0,"line_end":0},)"
                          R"({"path":"src/utils/tax.py","line_start":1,"line_end":1},)"
                          R"({"path":"src/utils/tax.py","line_start":2,"line_end":2},)"
                          R"({"path":"src/utils/tax.py","line_start":3,"line_end":3},)"
                          R"({"path":"src/utils/tax.py","line_start":4,"line_end":4}])");

  // A decomposed parent sees its own children only; one whose children have no digest gets nothing.
  const PageGrounder::DigestGrounding parent =
      parts->grounder._format_digests(plan_of("p", "module", {}, {"a", "m9"}));
  EXPECT_EQ(parent.block.substr(parent.block.find('\n') + 1), "### a");
  EXPECT_TRUE(parent.seed_citations.empty());
  const PageGrounder::DigestGrounding none =
      parts->grounder._format_digests(plan_of("q", "module", {}, {"m8", "m9"}));
  EXPECT_EQ(none.block, "");
  EXPECT_TRUE(none.source_files.empty());
  EXPECT_TRUE(none.seed_citations.empty());
}

// --- file-level edges ----------------------------------------------------------------------------------

// pricing.py imports both names it calls, so its edges are bound by that evidence, whichever file the
// index happened to store first.
TEST_F(PagesmithContextTest, EdgeBlockOfAModulePageShowsBothDirectionsWithResolutions) {
  const auto smith = builder();
  const std::string block =
      smith->_dependency_edges_block(plan_of("pricing", "module", {"src\\models\\pricing.py"}));
  EXPECT_EQ(block, edge_header() +
                       "### This page's files depend on\n"
                       "- `src/models/pricing.py` -> `src/services/orders.py` \u2014 2 refs (2 import)\n"
                       "- `src/models/pricing.py` -> `src/utils/tax.py` \u2014 2 refs (2 import)\n"
                       "\n"
                       "### Depended on by\n"
                       "- `src/services/orders.py` -> `src/models/pricing.py` \u2014 2 refs (2 import)\n"
                       "\n");
}

TEST_F(PagesmithContextTest, EdgeBlockGoesOnlyToAnchoredPagesAndTheArchitecturePage) {
  const auto smith = builder();
  std::vector<FileDependencyRow> heaviest = file_dependency_edges(shop_->repo(), std::nullopt, 60);
  ASSERT_FALSE(heaviest.empty());
  EXPECT_EQ(smith->_dependency_edges_block(plan_of("architecture", "project")),
            Pagesmith::_global_edges_block(heaviest));
  EXPECT_EQ(smith->_dependency_edges_block(plan_of("api", "api", {"src/models/pricing.py"})), "");
  EXPECT_EQ(smith->_dependency_edges_block(plan_of("overview", "project", {"src/models/pricing.py"})), "");
  EXPECT_EQ(smith->_dependency_edges_block(plan_of("empty", "module")), "");
  // With files of its own the architecture page gets the per-page block, whatever its level.
  EXPECT_EQ(smith->_dependency_edges_block(plan_of("architecture", "project", {"src/models/pricing.py"})),
            smith->_dependency_edges_block(plan_of("pricing", "module", {"src/models/pricing.py"})));
  // Every edge inside the page: no block.
  EXPECT_EQ(smith->_dependency_edges_block(plan_of("all", "module",
                                                   {"src/models/pricing.py", "src/services/orders.py",
                                                    "src/utils/tax.py", "src/handlers/checkout.py"})),
            "");
}

TEST(PagesmithEdgesTest, HeaviestEdgesMergeResolutionsAndKeepTwelvePairs) {
  using Rows = std::vector<FileDependencyRow>;
  const std::string head = edge_header() + "### Heaviest edges in the repo\n";
  EXPECT_EQ(Pagesmith::_global_edges_block({}), "");
  EXPECT_EQ(Pagesmith::_global_edges_block(Rows{{"a.py", "b.py", 7, "import"},
                                                {"b.py", "a.py", 5, "unique"},
                                                {"c.py", "d.py", 5, "local"},
                                                {"a.py", "b.py", 3, "ambiguous"},
                                                {"c.py", "d.py", 5, "legacy"}}),
            head +
                "- `a.py` -> `b.py` \u2014 10 refs (7 import, 3 ambiguous)\n"
                "- `c.py` -> `d.py` \u2014 10 refs (5 local, 5 legacy)\n"
                "- `b.py` -> `a.py` \u2014 5 refs (5 unique)\n"
                "\n");
  Rows twenty;
  std::string expected = head;
  for (int i = 0; i < 20; ++i) {
    twenty.push_back({"s" + std::to_string(i) + ".py", "t.py", 20 - i, "import"});
    if (i < 12)
      expected += "- `s" + std::to_string(i) + ".py` -> `t.py` \u2014 " + std::to_string(20 - i) + " refs (" +
                  std::to_string(20 - i) + " import)\n";
  }
  EXPECT_EQ(Pagesmith::_global_edges_block(twenty), expected + "\n");
}

TEST(PagesmithEdgesTest, EachSectionIsCappedAtTwelvePairsWithAnOverflowLine) {
  IndexedRepo repo;
  repo.write("src/core/engine.py", "def run(x):\n    return x\n");
  for (int i = 0; i < 13; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    repo.write("src/app/m" + n + ".py",
               "from core.engine import run\n\n\ndef f" + n + "():\n    return run(1)\n");
  }
  repo.index();
  Pagesmith smith(repo.repo(), repo.root(), "main", nullptr, nullptr, config::WikiConfig(),
                  config::GenerationConfig());

  const std::string block =
      smith._dependency_edges_block(plan_of("engine", "module", {"src/core/engine.py"}));
  const std::string prefix = edge_header() + "### Depended on by\n";
  ASSERT_EQ(block.rfind(prefix, 0), 0u) << block;
  const std::string rows = block.substr(prefix.size());
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 14);
  EXPECT_NE(rows.find("- `src/app/m00.py` -> `src/core/engine.py` \u2014 "), std::string::npos) << rows;
  EXPECT_TRUE(rows.ends_with("\n- _...and 1 more_\n\n")) << rows;
}

// The couplings between files, the component dependencies and the endpoints are each read from the
// whole index once per build and shared by its pages, so that every page of a build sees one state of
// them; a build starts from a reset state, so the next build sees what was indexed in between.
TEST(PagesmithBuildReadsTest, WholeIndexReadsLastOneBuildAndTheNextReadsThemAgain) {
  IndexedRepo repo;
  repo.write("src/models/engine.py", "def run(x):\n    return x\n")
      .write("src/services/a.py", "from models.engine import run\n\n\ndef f():\n    return run(1)\n")
      .index();
  const auto builder = [&] {
    return std::make_unique<Pagesmith>(repo.repo(), repo.root(), "main", nullptr, nullptr,
                                       config::WikiConfig(), config::GenerationConfig());
  };
  const auto smith = builder();
  const PagePlan engine = plan_of("engine", "module", {"src/models/engine.py"});
  const std::string edges = smith->_dependency_edges_block(engine);
  ASSERT_NE(edges.find("src/services/a.py"), std::string::npos) << edges;
  const std::vector<storage::ComponentDependency> dependencies = smith->_prod_component_deps();
  ASSERT_FALSE(smith->_has_endpoints());
  const std::vector<std::string> flows = smith->_flow_source_files();

  repo.write("src/handlers/b.py", "from models.engine import run\n\n\ndef g():\n    return run(2)\n")
      .write("src/handlers/api/user_controller.py", "class UserController:\n    pass\n")
      .index();
  const auto fresh = builder();
  ASSERT_NE(fresh->_dependency_edges_block(engine), edges);
  ASSERT_NE(fresh->_prod_component_deps(), dependencies);
  ASSERT_TRUE(fresh->_has_endpoints());
  ASSERT_NE(fresh->_flow_source_files(), flows);

  EXPECT_EQ(smith->_dependency_edges_block(engine), edges);
  EXPECT_EQ(smith->_prod_component_deps(), dependencies);
  EXPECT_FALSE(smith->_has_endpoints());
  EXPECT_EQ(smith->_flow_source_files(), flows);

  smith->_reset_build_state();
  EXPECT_EQ(smith->_dependency_edges_block(engine), fresh->_dependency_edges_block(engine));
  EXPECT_EQ(smith->_prod_component_deps(), fresh->_prod_component_deps());
  EXPECT_TRUE(smith->_has_endpoints());
  EXPECT_EQ(smith->_flow_source_files(), fresh->_flow_source_files());
}

// --- failures of evidence queries --------------------------------------------------------------------

TEST(PagesmithEvidenceFailureTest, FailedQueriesLeaveTheBlockOutAndWarnOncePerKind) {
  IndexedRepo repo;
  repo.write("src/app.py", "from lib import helper\n\n\ndef main():\n    return helper()\n");
  repo.write("src/lib.py", "def helper():\n    return 1\n");
  repo.write("tests/test_app.py", "from app import main\n\n\ndef test_main():\n    assert main() == 1\n");
  repo.index();
  Pagesmith smith(repo.repo(), repo.root(), "main", nullptr, nullptr, config::WikiConfig(),
                  config::GenerationConfig());
  const PagePlan module = plan_of("app", "module", {"src/app.py", "src/lib.py"});
  const PagePlan dependencies = plan_of("dependencies", "dependencies", {"src/app.py"});
  // Found nothing is no failure: nothing is logged.
  {
    LogCapture log(kLogger);
    EXPECT_EQ(smith._cycles_block(dependencies), "");
    EXPECT_TRUE(log.entries().empty());
  }

  testing_database(repo.repo()).execute("DROP TABLE edges");
  LogCapture log(kLogger);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(smith._dependency_edges_block(module), "");
    EXPECT_EQ(smith._tests_block(module), "");
    EXPECT_EQ(smith._cycles_block(dependencies), "");
  }
  std::vector<std::string> warnings;
  for (const auto& entry : log.entries()) {
    if (entry.level == journalkit::Level::warning)
      warnings.push_back(entry.message.substr(0, entry.message.find(" failed")));
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Grounding block dependency edges", "Grounding block covering tests",
                                      "Grounding block dependency cycles"}));
}

// --- covering tests and cycles ---------------------------------------------------------------------------

TEST_F(PagesmithContextTest, TestsBlockListsEachCoveringTestOnceWithTheSymbolsItUses) {
  const auto smith = builder();
  EXPECT_EQ(
      smith->_tests_block(plan_of(
          "pricing", "module", {"src\\models\\pricing.py", "src/utils/tax.py", "src/handlers/checkout.py"})),
      "## Tests covering this code\n"
      "- tests/test_pricing.py (exercises price_of)\n"
      "- tests/test_checkout.py (exercises checkout)\n");
  for (const char* level : {"project", "api", "guide"}) {
    EXPECT_EQ(smith->_tests_block(plan_of("x", level, {"src/models/pricing.py"})), "") << level;
  }
  EXPECT_EQ(smith->_tests_block(plan_of("flow", "flow")), "");
  EXPECT_EQ(smith->_tests_block(plan_of("orders", "module", {"src/services/orders.py"})), "");
}

// Eight feature files, each with its own test; twelve tests of one engine. A page asks for the tests of
// its first six files only and lists ten tests at most.
TEST(PagesmithTestsBlockTest, AsksForSixFilesAndListsTenTestsAtMost) {
  IndexedRepo repo;
  repo.write("src/core/engine.py", "def run(x):\n    return x\n\n\ndef stop(x):\n    return x\n");
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    repo.write("src/feat/f" + n + ".py", "def feature" + n + "():\n    return " + n + "\n");
    repo.write("tests/test_f" + n + ".py", "from feat.f" + n + " import feature" + n +
                                               "\n\n\ndef test_f():\n    assert feature" + n + "() == " + n +
                                               "\n");
  }
  for (int i = 10; i < 22; ++i) {
    repo.write("tests/test_engine_" + std::to_string(i) + ".py",
               "from core.engine import run, stop\n\n\ndef test_run():\n    assert run(stop(1)) == 1\n");
  }
  repo.index();
  Pagesmith smith(repo.repo(), repo.root(), "main", nullptr, nullptr, config::WikiConfig(),
                  config::GenerationConfig());

  std::vector<std::string> features;
  for (int i = 0; i < 8; ++i) features.push_back("src/feat/f" + std::to_string(i) + ".py");
  std::string expected = "## Tests covering this code\n";
  for (int i = 0; i < 6; ++i)
    expected += "- tests/test_f" + std::to_string(i) + ".py (exercises feature" + std::to_string(i) + ")\n";
  EXPECT_EQ(smith._tests_block(plan_of("features", "examples", features)), expected);

  expected = "## Tests covering this code\n";
  for (int i = 10; i < 20; ++i)
    expected += "- tests/test_engine_" + std::to_string(i) + ".py (exercises run, stop)\n";
  EXPECT_EQ(smith._tests_block(plan_of("engine", "flow", {"src/core/engine.py", "src/feat/f0.py"})),
            expected);
}

TEST_F(PagesmithContextTest, CyclesBlockNamesComponentCyclesOnStructurePagesOnly) {
  const auto smith = builder();
  const std::string block = smith->_cycles_block(plan_of("dependencies", "dependencies"));
  EXPECT_TRUE(block == "## Dependency cycles (component level)\n- models -> services\n" ||
              block == "## Dependency cycles (component level)\n- services -> models\n")
      << block;
  EXPECT_EQ(smith->_cycles_block(plan_of("architecture", "project")), block);
  EXPECT_EQ(smith->_cycles_block(plan_of("overview", "project")), "");
  EXPECT_EQ(smith->_cycles_block(plan_of("models", "module", {"src/models/pricing.py"})), "");
}

// --- the assembly ----------------------------------------------------------------------------------------

TEST(PagesmithAssemblyTest, PageWithoutEvidenceGetsNothing) {
  IndexedRepo repo;
  repo.write("docs/notes.md", "# Notes\n\nNothing to build.\n");
  repo.index();
  Pagesmith smith(repo.repo(), repo.root(), "main", nullptr, nullptr, config::WikiConfig(),
                  config::GenerationConfig());
  PagePlan plan = plan_of("api", "api");
  plan.topic = "notes";
  const Pagesmith::PageGrounding grounding = smith._gather_context(plan);
  EXPECT_EQ(grounding.grounding_text, "");
  EXPECT_TRUE(grounding.symbol_fqns.empty());
  EXPECT_TRUE(grounding.source_files.empty());
  EXPECT_TRUE(grounding.seed_citations.empty());
}

TEST_F(PagesmithContextTest, ModulePageShowsItsEvidenceInOrderThenItsOwnSymbolsFirst) {
  const auto smith = builder();
  BuildStateAccess::of(*smith)._business_context =
      Json{{"project_name", "Shop"}, {"glossary", Json::array({"SKU"})}};
  PagePlan plan = plan_of("pricing", "module", {"src\\models\\pricing.py"});
  plan.topic = "order placement";

  const Pagesmith::PageGrounding grounding = smith->_gather_context(plan);

  const std::string non_symbol =
      smith->_format_business_anchor(*BuildStateAccess::of(*smith)._business_context) + "\n\n" +
      smith->_dependency_edges_block(plan) + "\n\n" + smith->_tests_block(plan) + "\n\n" +
      "## Files in scope\n- src\\models\\pricing.py\n";
  ASSERT_EQ(grounding.grounding_text.substr(0, non_symbol.size() + 2), non_symbol + "\n\n")
      << grounding.grounding_text;
  // Own symbols lead, ahead of the pack's (place_order lives in another file).
  ASSERT_FALSE(grounding.symbol_fqns.empty());
  EXPECT_NE(grounding.symbol_fqns[0].find("price_of"), std::string::npos) << grounding.symbol_fqns[0];
  EXPECT_EQ(std::count_if(grounding.symbol_fqns.begin(), grounding.symbol_fqns.end(),
                          [](const std::string& fqn) { return fqn.find("price_of") != std::string::npos; }),
            1);
  // The planned path unchanged in its listing and whole-file seed, in path form among the files.
  ASSERT_GE(grounding.seed_citations.size(), 2u);
  EXPECT_EQ(grounding.seed_citations[0].dump(),
            R"({"path":"src\\models\\pricing.py","line_start":0,"line_end":0})");
  EXPECT_EQ(grounding.seed_citations[1]["path"], "src/models/pricing.py");
  EXPECT_GT(grounding.seed_citations[1]["line_start"].get<std::int64_t>(), 0);
  EXPECT_TRUE(std::is_sorted(grounding.source_files.begin(), grounding.source_files.end()));
  EXPECT_NE(std::find(grounding.source_files.begin(), grounding.source_files.end(), "src/models/pricing.py"),
            grounding.source_files.end());
}

TEST_F(PagesmithContextTest, OverviewIsGroundedInContextReadmeComponentsAndDigests) {
  const auto smith = builder();
  BuildStateAccess::of(*smith)._business_context = Json{{"project_name", "Shop"}};
  BuildStateAccess::of(*smith)._page_digests = {
      {"pricing",
       {{"page_id", "pricing"},
        {"title", "Pricing"},
        {"citations", Json::array({{{"path", "src/models/pricing.py"}, {"line_start", 5}}})}}}};

  const Pagesmith::PageGrounding grounding = smith->_gather_context(plan_of("overview", "project"));

  const Pagesmith::DigestGrounding digests = smith->_format_digests(plan_of("overview", "project"));
  const std::string expected =
      "## Business Context (grounding)\nProject: Shop\n\n"
      "## README (README.md)\n# Shop\n\nPrices items and places orders.\n\nDeploy key: [REDACTED]\n\n\n\n" +
      smith->_components_summary() + "\n\n" + digests.block;
  // The symbol blocks of the context pack follow the evidence.
  EXPECT_EQ(grounding.grounding_text.substr(0, expected.size() + 6), expected + "\n\n### ")
      << grounding.grounding_text;
  EXPECT_NE(std::find(grounding.source_files.begin(), grounding.source_files.end(), "README.md"),
            grounding.source_files.end());
  ASSERT_FALSE(grounding.seed_citations.empty());
  EXPECT_EQ(grounding.seed_citations[0].dump(),
            R"({"path":"src/models/pricing.py","line_start":5,"line_end":5})");
}

// Every kind of page gets its blocks in the fixed order, and the same index and per-build state give
// the same grounding byte for byte from a second builder (the page build hashes this text).
TEST_F(PagesmithContextTest, EveryKindOfPageIsGroundedInItsOrderAndTheSameTextEveryTime) {
  struct Case {
    PagePlan plan;
    std::vector<std::string> headings;  // in this order; and only these of the set checked
  };
  const std::vector<std::string> checked = {"## Business Context (grounding)", "## README (", "## Manifest (",
                                            "## File-level dependencies", "## Files in scope"};
  const std::vector<Case> cases = {
      {plan_of("overview", "project"), {"## Business Context (grounding)", "## README ("}},
      {plan_of("architecture", "project"),
       {"## Business Context (grounding)", "## README (", "## File-level dependencies"}},
      {plan_of("getting-started", "guide"), {"## Business Context (grounding)", "## README ("}},
      {plan_of("pricing", "module", {"src/models/pricing.py"}),
       {"## File-level dependencies", "## Files in scope"}},
      {plan_of("configuration", "config", {"src/utils/tax.py"}),
       {"## File-level dependencies", "## Files in scope"}},
      {plan_of("flows", "flow", {"src/handlers/checkout.py"}),
       {"## File-level dependencies", "## Files in scope"}},
      {plan_of("examples", "examples", {"tests/test_checkout.py"}), {"## Files in scope"}},
      {plan_of("api", "api"), {}},
      {plan_of("data-models", "data"), {}},
      {plan_of("dependencies", "dependencies"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan.page_id);
    std::string texts[2];
    for (std::string& text : texts) {
      const auto smith = builder();
      BuildStateAccess::of(*smith)._business_context = Json{{"project_name", "Shop"}};
      text = smith->_gather_context(c.plan).grounding_text;
    }
    EXPECT_EQ(texts[0], texts[1]);
    std::size_t last = 0;
    for (const std::string& heading : checked) {
      const std::size_t at = texts[0].find(heading);
      const bool wanted = std::find(c.headings.begin(), c.headings.end(), heading) != c.headings.end();
      EXPECT_EQ(at != std::string::npos, wanted) << heading << "\n" << texts[0];
      if (at == std::string::npos) continue;
      EXPECT_GE(at, last) << heading;
      last = at;
    }
    // Pages that are not about the project get the business anchor, not the whole context.
    if (c.plan.level != "project" && c.plan.level != "guide") {
      EXPECT_TRUE(texts[0].starts_with(Pagesmith::_format_business_anchor(Json{{"project_name", "Shop"}})))
          << texts[0];
    }
  }
}

// The dependencies page reads the first six root manifests by name (an empty one among them gives no
// block and makes no room for a seventh) and cites those the index holds.
TEST(PagesmithAssemblyTest, DependenciesPageShowsTheFirstSixManifests) {
  IndexedRepo repo;
  repo.write("Gemfile", "");
  repo.write("cargo.toml", "[package]\nname = \"shop\"\n");
  repo.write("go.mod", "module shop\n");
  repo.write("package.json", "{\"name\": \"shop\"}\n");
  repo.write("pyproject.toml", "[project]\nname = \"shop\"\n");
  repo.write("requirements.txt", "requests==2.31.0\ntoken=" + kAwsKeyId + "\n");
  repo.write("setup.py", "def setup():\n    return None\n");
  repo.index();
  // The premise: the index holds the manifests but for the empty one and requirements.txt.
  ASSERT_TRUE(repo.repo().get_file_by_path("setup.py"));
  ASSERT_FALSE(repo.repo().get_file_by_path("requirements.txt"));
  Pagesmith smith(repo.repo(), repo.root(), "main", nullptr, nullptr, config::WikiConfig(),
                  config::GenerationConfig());

  const Pagesmith::PageGrounding grounding = smith._gather_context(plan_of("dependencies", "dependencies"));

  EXPECT_EQ(grounding.grounding_text.substr(0, grounding.grounding_text.find("\n\n### ")),
            "## Manifest (cargo.toml)\n[package]\nname = \"shop\"\n\n\n\n"
            "## Manifest (go.mod)\nmodule shop\n\n\n\n"
            "## Manifest (package.json)\n{\"name\": \"shop\"}\n\n\n\n"
            "## Manifest (pyproject.toml)\n[project]\nname = \"shop\"\n\n\n\n"
            "## Manifest (requirements.txt)\nrequests==2.31.0\ntoken=[REDACTED]\n\n");
  // Whole-file seeds and files for the indexed manifests shown; setup.py, the seventh, is not read.
  std::vector<std::string> whole_files;
  for (const Json& seed : grounding.seed_citations) {
    if (seed["line_start"] == 0) whole_files.push_back(seed["path"].get<std::string>());
  }
  EXPECT_EQ(whole_files,
            (std::vector<std::string>{"cargo.toml", "go.mod", "package.json", "pyproject.toml"}));
  EXPECT_EQ(std::count(grounding.source_files.begin(), grounding.source_files.end(), "requirements.txt"), 0);
  EXPECT_EQ(std::count(grounding.source_files.begin(), grounding.source_files.end(), "go.mod"), 1);
}

}  // namespace
}  // namespace halvet_mordane::workers
