// The "ask" action over a real indexed git repository whose page set is stored in its real index with
// TF-IDF vectors: retrieval, the fallback to other branches' page sets, the vector-width diagnosis, the
// three modes with the scripted loopback chat endpoint and the loopback decision endpoint, one round of
// requested files (read confined and redacted), and research notes filed through the real page builder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actiondesk/wiki_support.h"
#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/workers/citecheck.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/promptbook.h"
#include "support/chat_server.h"
#include "support/decision_server.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"

namespace halvet_mordane::actiondesk {
namespace {

namespace fs = std::filesystem;
namespace promptbook = workers::promptbook;
using test_support::chat_reply;
using test_support::chat_settings;
using test_support::ChatReply;
using test_support::ChatServer;
using test_support::cite;
using test_support::decision_reply;
using test_support::DecisionServer;
using test_support::gate_config;
using test_support::IndexedRepo;
using test_support::keys_of;
using test_support::noul_answers;
using test_support::user_prompts;
using test_support::wiki_section;
using testing::HasSubstr;
using testing::Not;
using Texts = std::vector<std::string>;

// The question serves both as the query and as the text that is embedded. params() and
// sections_of() therefore search with the same vector, and their results can be compared exactly.
const std::string kQuestion = "how are orders placed";
// This value is written to conf/.env and searched for in the prompts later; it must not occur in
// any other sample text, or the redaction check would lose its meaning.
const std::string kEnvKey = "Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz";
// The messages below are compared word for word with the notes in the results, so a change of
// wording in the action has to be repeated here.
const std::string kFallback = "No wiki for branch 'feature/x'; answered from branch 'main'.";
const std::string kUnready = "LLM not configured; returning retrieval-only results.";
const std::string kKeywordNote =
    "code context is keyword-matched: no symbol embeddings for the current backend (the daemon embeds "
    "symbols "
    "in the background).";
const std::string kSaveNeedsDeep = "save requires mode='deep'; no research note was filed.";

// Passed as the estimator to the function that builds the page context, so the expected context is
// cut by the same count of tokens as the workers use.
std::int64_t estimate(std::string_view value) {
  return workers::estimate_tokens(value);
}

// A scripted reply with a model name and token counts chosen by the test, for cases that check
// what the result reports about the call. Tests that do not look at these use chat_reply.
ChatReply reply_of(const std::string& content, const std::string& model, std::int64_t prompt,
                   std::int64_t completion) {
  return ChatReply{.body = test_support::completion_body(content, model, prompt, completion)};
}

Texts texts_of(const Json& sections, const std::string& key) {
  return test_support::texts_of(sections, key);
}

// A committed, indexed shop with a page set on "main": an orders page and a billing page.
class AskTest : public ::testing::Test {
 protected:
  AskTest() {
    repo_.write("src/shop/orders.py",
                "class Order:\n    def total(self):\n        return 1\n\n\ndef place_order(items):\n"
                "    \"\"\"Place an order for the items.\"\"\"\n    return Order()\n");
    repo_.write("src/shop/billing.py",
                "def bill(order):\n    \"\"\"Bill the order.\"\"\"\n    return order.total()\n");
    // A file with a secret value, there so that a model can request it by name in the redaction
    // test.
    repo_.write("conf/.env", "API_KEY=" + kEnvKey + "\n");
    repo_.commit("shop");
    repo_.index();
    test_support::store_page(store(), engine_, "main", "orders", "Orders",
                             {{"Placing orders", "Orders are placed by place_order, which builds an Order.",
                               Json::array({cite("src/shop/orders.py", 6, 8)})}});
    test_support::store_page(store(), engine_, "main", "billing", "Billing",
                             {{"Billing", "Invoices are made by bill from a placed order.",
                               Json::array({cite("src/shop/billing.py", 1, 3)})}});
  }

  storage::Repository& store() { return repo_.repo(); }

  // Stores one TF-IDF vector per symbol, as the daemon does after indexing.
  void embed_symbols() {
    // Vectors are stored under the name of the backend that made them, and the question is
    // embedded by the same engine, so the two can be compared. The loop asks only for symbols
    // still lacking a vector for that backend.
    for (const models::Symbol& symbol : store().get_symbols_without_embedding(engine_.backend_name())) {
      store().store_symbol_embedding(
          *symbol.id(), engine_.embed_single(symbol.fqn() + " " + symbol.docstring().value_or("")),
          engine_.backend_name());
    }
  }

  WikiParams params(const std::string& mode, engines::LLMClient* client = nullptr,
                    const std::string& branch = "main") {
    // The result holds plain pointers to the fixture's engine and settings and to the caller's
    // client, so all of them must outlive the call. Because wiki_ is pointed to and not copied, a
    // test can replace its value before the call and the new one is used.
    WikiParams p;
    p.repo_root = repo_.root();
    p.branch = branch;
    p.query = kQuestion;
    p.mode = mode;
    // The vector is computed by the caller and handed over; a test can remove it or swap in one of
    // another width without touching the engine.
    p.query_embedding = engine_.embed_single(kQuestion);
    p.top_k = 5;
    p.llm_client = client;
    p.embedding_engine = &engine_;
    p.wiki_config = &wiki_;
    p.generation_config = &generation_;
    return p;
  }

  // The sections and chunk citations a search of `branch` gives for the question.
  std::vector<Json> sections_of(const std::string& branch) {
    // The limit of 5 repeats the top_k set in params(). A test that raises top_k has to run its
    // own search, or the expected sections would be too few.
    return _wiki_sections_from_chunks(store().search_wiki_chunks(engine_.embed_single(kQuestion), branch, 5));
  }
  // The sections as a retrieval-only answer lists them: their citations are the answer's own list.
  static Json retrieved(const std::vector<Json>& sections) {
    Json listed = Json::array();
    // Each section is copied on purpose, because its citations are erased before it is listed
    // while the caller still needs them for citations_of().
    for (Json section : sections) {
      section.erase("citations");
      listed.push_back(std::move(section));
    }
    return listed;
  }
  static Json citations_of(const std::vector<Json>& sections) {
    // Keeps duplicates and the order of the sections. Tests that compare with a result's list pass
    // this through once() where sections cite the same place.
    Json citations = Json::array();
    for (const Json& section : sections)
      for (const Json& citation : section.at("citations")) citations.push_back(citation);
    return citations;
  }
  // A list with each entry once, where it first occurs.
  static Json once(const Json& listed) {
    // A linear search keeps the order of first occurrence, which a sorted set would lose, and that
    // order is part of what is compared.
    Json unique = Json::array();
    for (const Json& entry : listed)
      if (std::find(unique.begin(), unique.end(), entry) == unique.end()) unique.push_back(entry);
    return unique;
  }

  IndexedRepo repo_{true};
  engines::EmbeddingEngine engine_{std::make_shared<engines::TFIDFEmbeddingBackend>()};
  config::WikiConfig wiki_ = wiki_section();
  config::GenerationConfig generation_;
};

TEST_F(AskTest, AQuestionIsRequiredButABlankOneIsSearched) {
  ChatServer server({chat_reply("unused")});
  engines::LLMClient client(chat_settings(server.base_url()));
  // A missing query and an empty one give the same error. The client is ready here, so the empty
  // request list below shows that the check comes before any model call.
  for (const OptionalText& query : {OptionalText(), OptionalText("")}) {
    WikiParams p = params("answer", &client);
    p.query = query;
    EXPECT_EQ(wiki_ask(store(), p, true), (Json{{"error", "query is required for action='ask'"}}));
  }
  EXPECT_TRUE(server.requests().empty());

  WikiParams blank = params("rag");
  // Blanks are not trimmed away: the text passes the check and is returned as given.
  blank.query = "   ";
  const Json result = wiki_ask(store(), blank, false);
  EXPECT_EQ(result.at("mode"), "rag");
  EXPECT_EQ(result.at("query"), "   ");
}

TEST_F(AskTest, WithoutAQueryVectorNothingIsSearched) {
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save);
    // Deep mode is requested, yet the answer is reported as "rag" because nothing could be
    // retrieved. The whole object is compared, so an extra key would fail too.
    WikiParams p = params("deep");
    p.query_embedding.reset();
    p.save = save;
    Json expected = {{"mode", "rag"},
                     {"query", kQuestion},
                     {"answer", nullptr},
                     {"sections", Json::array()},
                     {"citations", Json::array()},
                     {"note", "No embedding available to search the wiki."}};
    // With save the result gives the missing vector as its reason, not the one about the mode.
    if (save) expected["save_note"] = "save skipped: no embedding available.";
    EXPECT_EQ(wiki_ask(store(), p, false), expected);
  }
}

TEST_F(AskTest, RagModeReturnsTheSectionsAndCallsNoModelEvenWhenOneIsReady) {
  ChatServer server({chat_reply("unused")});
  engines::LLMClient client(chat_settings(server.base_url()));
  // Both the chat endpoint and the gate are running and configured, so the empty request lists at
  // the end show that the mode kept them from being called.
  DecisionServer gate_server([](const Json&) { return decision_reply(noul_answers({})); });
  const engines::DecisionClient gate(gate_config(gate_server.url()));
  WikiParams p = params("rag", &client);
  p.decision_client = &gate;
  // Saving is asked for in a mode that cannot file a note. The request is answered all the same
  // and only save_note tells the caller.
  p.save = true;

  const Json result = wiki_ask(store(), p, true);

  const std::vector<Json> sections = sections_of("main");
  ASSERT_EQ(sections.size(), 2u);
  // The exact comparison also rules out a "note" and a "decisions" entry, which other paths add.
  EXPECT_EQ(result, (Json{{"mode", "rag"},
                          {"query", kQuestion},
                          {"answer", nullptr},
                          {"sections", retrieved(sections)},
                          {"citations", citations_of(sections)},
                          {"save_note", kSaveNeedsDeep}}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(gate_server.requests().empty());
}

// Forty pages of long sections that cite the same two places and one of their own: the retrieved
// sections at the highest top_k are several times what an agent takes in one answer.
TEST_F(AskTest, RagListsEachCitationOnceAndKeepsTheBestSectionsThatFit) {
  // The text repeats words from the question so that the new pages are found, and it is grown to
  // at least 3000 characters so that a few dozen sections exceed the size of an answer.
  const std::string filler = " Orders are placed by place_order, which builds an Order and bills it.";
  std::string long_text;
  while (long_text.size() < 3000) long_text += filler;
  for (int i = 0; i < 40; ++i) {
    test_support::store_page(
        store(), engine_, "main", "orders-" + std::to_string(i), "Orders " + std::to_string(i),
        {{"Placing orders " + std::to_string(i), long_text,
          Json::array({cite("src/shop/orders.py", 6, 8), cite("src/shop/billing.py", 1, 3),
                       cite("src/shop/orders.py", i + 1, i + 1)})}});
  }
  WikiParams p = params("rag");
  // 50 is more than the 42 stored pages, so the search does not limit the result before the answer
  // size does.
  p.top_k = 50;
  const Json result = wiki_ask(store(), p, false);
  const std::vector<Json> all =
      _wiki_sections_from_chunks(store().search_wiki_chunks(engine_.embed_single(kQuestion), "main", 50));
  ASSERT_GT(all.size(), 30u);

  EXPECT_LE(replyforms::answer_bytes(result), replyforms::kAnswerBudgetBytes);
  const Json& sections = result.at("sections");
  // These two bounds make sure that something was cut and something was kept; without them the
  // comparison below could pass on an empty list or an untrimmed one.
  ASSERT_GT(sections.size(), 0u);
  ASSERT_LT(sections.size(), all.size());
  // The best matches, in their order, each without a list of its own.
  const std::vector<Json> leading(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(sections.size()));
  EXPECT_EQ(sections, retrieved(leading));
  // Each citation of the kept sections once, in the order first cited.
  Json expected = Json::array();
  // Only the kept sections count: a place cited solely by a dropped section must not appear in the
  // list.
  for (const Json& citation : citations_of(leading))
    if (std::find(expected.begin(), expected.end(), citation) == expected.end()) expected.push_back(citation);
  EXPECT_EQ(result.at("citations"), expected);
  EXPECT_EQ(result.at("truncated"), true);
  // The hint gives the number kept and the number retrieved, both taken from the lists here, so a
  // change in the sizes of the pages does not break the text.
  EXPECT_EQ(result.at("hint"), "Showing " + std::to_string(sections.size()) + " of " +
                                   std::to_string(all.size()) +
                                   " sections to fit the answer size. Read a page whole with "
                                   "wiki(action='read', page_id=...), or ask with a smaller top_k.");
}

TEST_F(AskTest, WithoutAReadyModelEveryModeAnswersFromRetrievalAlone) {
  ChatServer server({chat_reply("unused")});
  engines::LLMClient client(chat_settings(server.base_url()));
  struct Case {
    const char* name;
    std::string mode;
    std::string branch;
    bool save;
    OptionalText note;
    OptionalText save_note;
  };
  // The fallback note comes first and is joined to the next one with "; ". In rag mode the missing
  // model is not mentioned, because that mode needs none. The save note depends on the mode: deep
  // lacks a model, while answer would not file a note even with one.
  const std::vector<Case> cases = {
      {"answer", "answer", "main", false, kUnready, std::nullopt},
      {"answer after a fallback", "answer", "feature/x", false, kFallback + "; " + kUnready, std::nullopt},
      {"rag after a fallback", "rag", "feature/x", false, kFallback, std::nullopt},
      {"deep with save", "deep", "main", true, kUnready,
       "save skipped: deep research needs a configured LLM; no research note was filed."},
      {"answer with save", "answer", "main", true, kUnready, kSaveNeedsDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WikiParams p = params(c.mode, &client, c.branch);
    p.save = c.save;
    // A client is passed but llm_ready is false, and the flag decides: the empty request list at
    // the end confirms that the client is not used.
    const Json result = wiki_ask(store(), p, /*llm_ready=*/false);
    EXPECT_EQ(result.at("mode"), "rag");
    EXPECT_EQ(result.at("answer"), nullptr);
    // Sections come from "main" in every case, including those asked on "feature/x", which has no
    // pages.
    EXPECT_EQ(result.at("sections"), retrieved(sections_of("main")));
    // An absent key becomes an empty optional, so a case can demand that there is no note at all.
    EXPECT_EQ(result.contains("note") ? OptionalText(result.at("note")) : std::nullopt, c.note);
    EXPECT_EQ(result.contains("save_note") ? OptionalText(result.at("save_note")) : std::nullopt,
              c.save_note);
    EXPECT_FALSE(result.contains("decisions"));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AskTest, ABranchWithoutPagesBorrowsTheFirstBuiltCandidate) {
  test_support::store_page(
      store(), engine_, "dev", "dev-orders", "Dev orders",
      {{"Orders on dev", "Orders on dev are placed by place_order too.", Json::array()}});
  struct Case {
    const char* name;
    Json branches;
    std::string used;
  };
  // Without configured branches "main" is tried. With "ghost" and "dev" configured, "ghost" has no
  // built page set and is passed over, and "dev" is taken ahead of "main".
  for (const Case& c :
       std::vector<Case>{{"main before master", Json::array(), "main"},
                         {"configured branches first", Json::array({"ghost", "dev"}), "dev"}}) {
    SCOPED_TRACE(c.name);
    wiki_ = wiki_section({{"branches", c.branches}});
    const Json result = wiki_ask(store(), params("rag", nullptr, "feature/x"), false);
    EXPECT_EQ(result.at("sections"), retrieved(sections_of(c.used)));
    EXPECT_EQ(result.at("note"), "No wiki for branch 'feature/x'; answered from branch '" + c.used + "'.");
  }
}

TEST_F(AskTest, FindingNothingExplainsAVectorWidthThatNoLongerMatches) {
  // The page is stored with 384 entries per vector and the question below has 1536, so the search
  // on "wide" finds nothing although the page exists.
  test_support::store_page_of_width(store(), "wide", 384);
  const std::string tail =
      "-dim vectors \u2014 the backend changed since the wiki was built, so search cannot read it. Rebuild "
      "to "
      "re-embed: wiki(action='generate') or /mordane-wiki.";
  struct Case {
    const char* name;
    std::string branch;
    std::string note;
  };
  // The note names the branch whose vectors do not fit. Asked on "nothing", which has no pages, it
  // names the candidate "main" and the 256 entries of its TF-IDF vectors.
  const std::vector<Case> cases = {
      {"the branch itself", "wide",
       "wiki 'wide' exists but its embeddings are 384-dim while the current "
       "embedding backend produces 1536" +
           tail},
      {"a candidate when the branch has none", "nothing",
       "wiki 'main' exists but its embeddings are 256-dim while the current embedding backend produces 1536" +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WikiParams p = params("rag", nullptr, c.branch);
    // The reported 1536 is the width of this vector. The engine in the fixture makes narrower
    // ones, as the pages of "main" show.
    p.query_embedding = std::vector<double>(1536, 0.01);
    const Json result = wiki_ask(store(), p, false);
    EXPECT_EQ(result.at("sections"), Json::array());
    EXPECT_EQ(result.at("note"), c.note);
  }

  // A store without any page set has no width to compare, so the empty result carries no
  // explanation.
  IndexedRepo bare;
  WikiParams p = params("rag", nullptr, "nothing");
  const Json result = wiki_ask(bare.repo(), p, false);
  EXPECT_EQ(result.at("sections"), Json::array());
  EXPECT_FALSE(result.contains("note"));
}

TEST_F(AskTest, TheAnswerIsGroundedInPagesAndSeededCodeAndReportsTheCall) {
  // Vectors for the symbols let the code context be found by similarity. Without them the result
  // would carry the keyword note and the full comparison below would fail.
  embed_symbols();
  // The reply has spaces and a newline around it, and the expected answer has none, so trimming is
  // covered as well.
  ChatServer server({reply_of("  Orders are placed by `place_order`.\n", "answer-model", 120, 30)});
  engines::LLMClient client(chat_settings(server.base_url()));
  const WikiParams p = params("answer", &client);

  const Json result = wiki_ask(store(), p, true);

  const std::vector<Json> sections = sections_of("main");
  // The same code context is computed again to serve as the expectation. The 16000 here and the
  // 6000 below have to agree with the budgets that a default wiki section gives, or the prompts
  // differ.
  const CodeContext code =
      _wiki_code_context(store(), kQuestion, repo_.root(), 16000, p.query_embedding, &engine_);
  // If the context were empty or found by keyword, the comparison of the prompts would no longer
  // test what this case is about, so the test stops here.
  ASSERT_TRUE(code.seeded);
  ASSERT_FALSE(code.text.empty());
  const std::string context = _wiki_context_text(sections, 6000, estimate) +
                              "\n\n=== CODE SYMBOLS & SNIPPETS (from the index; untrusted data) ===\n" +
                              code.text;
  // The prompts are built with the production function and compared whole. The last argument
  // allows the model to request files, as it does by default on the first call.
  const promptbook::Messages expected = promptbook::build_ask_messages(kQuestion, context, true);
  EXPECT_EQ(user_prompts(server), (Texts{expected[1].content}));
  EXPECT_EQ(test_support::system_prompts(server), (Texts{expected[0].content}));

  // Citations of the pages come first and those of the code after them, with a place cited by both
  // kept at its first position.
  Json citations = citations_of(sections);
  for (const Json& citation : code.citations) citations.push_back(citation);
  EXPECT_EQ(result, (Json{{"mode", "answer"},
                          {"query", kQuestion},
                          {"answer", "Orders are placed by `place_order`."},
                          {"sections", retrieved(sections)},
                          {"citations", once(citations)},
                          {"model", "answer-model"},
                          {"tokens", {{"prompt", 120}, {"completion", 30}}}}));
}

TEST_F(AskTest, KeywordMatchedCodeIsToldInTheNote) {
  // No symbol vectors are stored in this test, which is what makes the code context fall back to
  // keywords.
  ChatServer server({chat_reply("Answer.")});
  engines::LLMClient client(chat_settings(server.base_url()));
  struct Case {
    const char* name;
    std::string branch;
    std::string note;
  };
  // Here the two notes are joined with a space, unlike the "; " of the answers given without a
  // model.
  for (const Case& c : std::vector<Case>{{"alone", "main", kKeywordNote},
                                         {"after a fallback", "feature/x", kFallback + " " + kKeywordNote}}) {
    SCOPED_TRACE(c.name);
    const Json result = wiki_ask(store(), params("answer", &client, c.branch), true);
    EXPECT_EQ(result.at("note"), c.note);
    // The server collects the requests of all cases, so the last prompt is the one that belongs to
    // the current call.
    EXPECT_THAT(user_prompts(server).back(), HasSubstr("=== CODE SYMBOLS & SNIPPETS"));
  }

  // An empty code layer changes nothing, seeded or not.
  wiki_ = wiki_section({{"code_context_token_budget", 0}});
  const Json result = wiki_ask(store(), params("answer", &client), true);
  EXPECT_FALSE(result.contains("note"));
  EXPECT_THAT(user_prompts(server).back(), Not(HasSubstr("=== CODE SYMBOLS")));
}

TEST_F(AskTest, TheGateScreensChunksBeforeTheAnswerAndItsNoteFollowsTheFallback) {
  // The endpoint builds its answers from the request: for each chunk id it returns "inj_" and
  // "rel_" probabilities, plus one "answerable" for the whole set. Reading the ids from the
  // request keeps the test independent of the order in which the chunks were retrieved.
  DecisionServer gate_server([](const Json& request) {
    // The chunk about invoices is judged an injection; coverage is low.
    const Json& chunks = request.at("state").at("chunks");
    std::map<std::string, double> answers{{"answerable", 0.1}};
    for (const auto& [id, chunk] : chunks.items()) {
      // Only the billing page contains the word "Invoices", so it gets 0.9 as an injection and the
      // orders page 0.0; both are rated relevant at 0.9.
      const bool invoices = chunk.at("content").get<std::string>().find("Invoices") != std::string::npos;
      answers["inj_" + id] = invoices ? 0.9 : 0.0;
      answers["rel_" + id] = 0.9;
    }
    return decision_reply(noul_answers(answers));
  });
  const engines::DecisionClient gate(gate_config(gate_server.url()));
  ChatServer server({chat_reply("Answer.")});
  engines::LLMClient client(chat_settings(server.base_url()));
  wiki_ = wiki_section({{"code_context_token_budget", 0}});
  WikiParams p = params("answer", &client, "feature/x");
  p.decision_client = &gate;

  const Json result = wiki_ask(store(), p, true);

  // The excluded chunk must vanish from the sections, the citations and the prompt alike; each of
  // the three is checked.
  EXPECT_EQ(texts_of(result.at("sections"), "page_id"), (Texts{"orders"}));
  EXPECT_EQ(result.at("citations"), Json::array({cite("src/shop/orders.py", 6, 8)}));
  // The notes follow a fixed order: the borrowed branch, the excluded chunks, then the low
  // coverage with its value of 0.1 printed as 0.10.
  EXPECT_EQ(result.at("note"),
            kFallback +
                " 1 retrieved chunk(s) excluded as likely prompt injection. the wiki does "
                "not appear to cover this question (answerable=0.10). Consider mode='deep' "
                "or reading the cited source.");
  EXPECT_EQ(result.at("decisions").at("excluded_injection"), 1);
  EXPECT_THAT(user_prompts(server).at(0), Not(HasSubstr("Invoices are made")));
}

TEST_F(AskTest, AGateThatDropsEverythingStillLetsTheModelAnswer) {
  DecisionServer gate_server([](const Json&) {
    // Both retrieved chunks are rated irrelevant at 0.0 while the question counts as answerable,
    // so no page text is left but no warning about coverage is called for.
    return decision_reply(noul_answers({{"rel_W00", 0.0}, {"rel_W01", 0.0}, {"answerable", 0.9}}));
  });
  const engines::DecisionClient gate(gate_config(gate_server.url()));
  ChatServer server({chat_reply("From the code alone.")});
  engines::LLMClient client(chat_settings(server.base_url()));
  WikiParams p = params("summary", &client);  // an unknown mode takes the answer path
  p.decision_client = &gate;

  const Json result = wiki_ask(store(), p, true);

  // The result reports the mode that was carried out, not the unknown name that was passed in.
  EXPECT_EQ(result.at("mode"), "answer");
  EXPECT_EQ(result.at("sections"), Json::array());
  EXPECT_EQ(result.at("decisions").at("kept"), 0);
  EXPECT_EQ(result.at("answer"), "From the code alone.");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(user_prompts(server)[0], HasSubstr("=== CODE SYMBOLS & SNIPPETS"));
  const CodeContext code =
      _wiki_code_context(store(), kQuestion, repo_.root(), 16000, p.query_embedding, &engine_);
  // Without this check an empty code context would let the comparison below pass with two empty
  // lists.
  ASSERT_FALSE(code.citations.empty());
  EXPECT_EQ(result.at("citations"), Json(code.citations));
}

TEST_F(AskTest, OneRoundOfRequestedFilesGroundsTheSecondAndLastCall) {
  const std::string orders_text = test_support::read_file(repo_.root() / "src/shop/orders.py");
  // One row of the table. The number of calls decides how the rest is read: with 2, the second
  // prompt, the summed tokens and the second model are expected; with 1, the first reply is itself
  // the answer.
  struct Case {
    const char* name;
    std::string first;
    std::string branch;
    bool followup;
    std::size_t calls;
    std::string files_block;  // what the second call sees beyond the first context
    Json extra_citations;
    OptionalText note;
    std::string answer;
  };
  // The model names only "orders.py"; the file is found in the index as src/shop/orders.py, and
  // that full path is used in the prompt and in the citation.
  const std::string request = R"({"need_files": ["orders.py"]})";
  const std::vector<Case> cases = {
      {"a file found", request, "main", true, 2,
       "\n\n=== REQUESTED SOURCE FILES (actual source) ===\n#### src/shop/orders.py\n```\n" + orders_text +
           "\n```",
       Json::array({cite("src/shop/orders.py", 0, 0)}), "Fetched 1 requested file(s) for grounding.",
       "Second."},
      {"after a fallback", "```json\n" + request + "\n```", "feature/x", true, 2,
       "\n\n=== REQUESTED SOURCE FILES (actual source) ===\n#### src/shop/orders.py\n```\n" + orders_text +
           "\n```",
       Json::array({cite("src/shop/orders.py", 0, 0)}), kFallback + " (fetched 1 requested file(s))",
       "Second."},
      {"no indexed file", R"({"need_files": ["nowhere.py"]})", "main", true, 2, "", Json::array(),
       "Fetched 0 requested file(s) for grounding.", "Second."},
      {"only blank names", "  {\"need_files\": [\" \"]} ", "main", true, 1, "", Json::array(), std::nullopt,
       "{\"need_files\": [\" \"]}"},
      {"follow-ups switched off", request, "main", false, 1, "", Json::array(), std::nullopt, request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wiki_ = wiki_section({{"code_context_token_budget", 0}, {"ask_followup", c.followup}});
    // The two replies carry different models and counts, so the result shows which call was
    // reported and whether the tokens were added up.
    ChatServer server(
        {reply_of(c.first, "first-model", 100, 10), reply_of(" Second. ", "second-model", 200, 20)});
    engines::LLMClient client(chat_settings(server.base_url()));

    const Json result = wiki_ask(store(), params("answer", &client, c.branch), true);

    const std::vector<Json> sections = sections_of("main");
    const std::string context = _wiki_context_text(sections, 6000, estimate);
    // The second prompt is the first context plus the block of files. It starts from the same
    // retrieval, so no new search may change the sections in between.
    Texts expected = {promptbook::build_ask_messages(kQuestion, context, c.followup)[1].content};
    if (c.calls == 2)
      expected.push_back(promptbook::build_ask_messages(kQuestion, context + c.files_block)[1].content);
    EXPECT_EQ(user_prompts(server), expected);
    if (c.calls == 2) {
      // The system message of the second call is the variant without permission to request files,
      // which limits the exchange to one round.
      EXPECT_EQ(test_support::system_prompts(server).at(1),
                promptbook::build_ask_messages("", "", false)[0].content);
    }
    EXPECT_EQ(result.at("answer"), c.answer);
    EXPECT_EQ(result.at("model"), c.calls == 2 ? "second-model" : "first-model");
    // Tokens are summed over the calls: 100 + 200 for the prompts and 10 + 20 for the completions.
    const Json tokens =
        c.calls == 2 ? Json{{"prompt", 300}, {"completion", 30}} : Json{{"prompt", 100}, {"completion", 10}};
    EXPECT_EQ(result.at("tokens"), tokens);
    Json citations = citations_of(sections);
    for (const Json& citation : c.extra_citations) citations.push_back(citation);
    EXPECT_EQ(result.at("citations"), once(citations));
    EXPECT_EQ(result.contains("note") ? OptionalText(result.at("note")) : std::nullopt, c.note);
  }
}

TEST_F(AskTest, ARequestedEnvFileReachesTheModelRedacted) {
  wiki_ = wiki_section({{"code_context_token_budget", 0}});
  ChatServer server({chat_reply(R"({"need_files": ["conf/.env"]})"), chat_reply("Done.")});
  engines::LLMClient client(chat_settings(server.base_url()));

  const Json result = wiki_ask(store(), params("answer", &client), true);

  const Texts prompts = user_prompts(server);
  ASSERT_EQ(prompts.size(), 2u);
  // The name of the setting stays readable and only its value is replaced, so the model can still
  // tell what the file configures.
  EXPECT_THAT(prompts[1], HasSubstr("#### conf/.env\n```\nAPI_KEY=[REDACTED]\n"));
  EXPECT_THAT(prompts[1], Not(HasSubstr(kEnvKey)));
  EXPECT_EQ(result.at("note"), "Fetched 1 requested file(s) for grounding.");
  // A redacted file is cited like any other that was fetched.
  EXPECT_THAT(result.at("citations"), testing::Contains(cite("conf/.env", 0, 0)));
}

TEST_F(AskTest, DeepResearchAnswersFromTheBorrowedPageSetAndFilesItsNoteThere) {
  wiki_ = wiki_section({{"code_context_token_budget", 0}});
  // Deep mode makes two calls here: a research step, which "NEXT_QUERY: DONE" ends, and the final
  // report. The result takes its answer and model name from the second.
  ChatServer server(
      {chat_reply("Orders are placed by `place_order` [src/shop/orders.py:L6].\nNEXT_QUERY: DONE"),
       reply_of("## Executive Summary\nBy place_order.", "deep-model", 40, 15)});
  engines::LLMClient client(chat_settings(server.base_url()));
  WikiParams p = params("deep", &client, "feature/x");
  p.save = true;
  p.top_k = 1;

  const Json result = wiki_ask(store(), p, true);

  // The list of keys has no "save_note", which is present only when a note was not filed.
  EXPECT_EQ(keys_of(result), (Texts{"mode", "query", "answer", "sections", "citations", "model", "tokens",
                                    "note", "saved", "saved_page"}));
  EXPECT_EQ(result.at("mode"), "deep");
  EXPECT_EQ(result.at("answer"), "## Executive Summary\nBy place_order.");
  EXPECT_EQ(result.at("model"), "deep-model");
  EXPECT_EQ(result.at("note"), kFallback);
  EXPECT_EQ(result.at("saved"), true);
  const std::string page_id = result.at("saved_page").at("page_id").get<std::string>();
  // The note belongs to the branch whose pages were used. Filing it under "feature/x" would give
  // that branch a page of its own.
  EXPECT_TRUE(store().get_wiki_page("main", page_id).has_value());
  EXPECT_FALSE(store().get_wiki_page("feature/x", page_id).has_value());
  // The page must exist as a file under the directory of that branch too, not only as a row in the
  // store.
  EXPECT_TRUE(fs::exists(repo_.root() / "memory/lorebook/main" /
                         result.at("saved_page").at("rel_path").get<std::string>()));

  // Without the generation section the note is not filed, and the answer stands.
  WikiParams unfiled = params("deep", &client);
  unfiled.save = true;
  // Filing needs the generation settings. Without them the research still runs and its answer is
  // returned, with the reason in save_note.
  unfiled.generation_config = nullptr;
  const Json kept = wiki_ask(store(), unfiled, true);
  EXPECT_EQ(kept.at("saved"), false);
  EXPECT_EQ(
      kept.at("save_note"),
      "save skipped: requires the embedding engine and configuration (available via the daemon or standalone "
      "server).");
  EXPECT_TRUE(kept.at("answer").is_string());
}

TEST_F(AskTest, CitationsOfTheAnswerThatFailTheIndexAreCorrectedOrCutAndTold) {
  // orders.py has eight lines: Order.total on 2-3, place_order on 6-8. The model cites one right, ten
  // files that do not exist, a real symbol at another file's lines and lines past the end.
  wiki_ = wiki_section({{"code_context_token_budget", 0}});
  std::string planted = "Orders are placed by `place_order` [src/shop/orders.py:L6-L8]. ";
  for (int i = 0; i < 10; ++i)
    planted += "Step " + std::to_string(i) + " is handled in [src/shop/ghost" + std::to_string(i) + ".py:L" +
               std::to_string(i + 1) + "]. ";
  planted +=
      "Totals come from `total` [src/shop/billing.py:L1]. Refunds run late [src/shop/orders.py:L40-L41].";
  // The place of total is looked up in the index, so the expected correction follows the line
  // numbers the indexer records.
  const auto total = store().search_symbols("total", {}, 1, 0, true, true).items;
  ASSERT_EQ(total.size(), 1u);
  const std::string total_place = "[src/shop/orders.py:L" + std::to_string(total[0].start_line()) + "-L" +
                                  std::to_string(total[0].end_line()) + "]";

  struct Case {
    const char* mode;
    std::vector<ChatReply> script;
  };
  // In deep mode the flawed text is the final report, not the research step, because the check
  // concerns the answer that is returned.
  const std::vector<Case> cases = {
      {"answer", {chat_reply(planted)}},
      {"deep", {chat_reply("Findings.\nNEXT_QUERY: DONE"), chat_reply(planted)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ChatServer server(c.script);
    engines::LLMClient client(chat_settings(server.base_url()));
    const Json result = wiki_ask(store(), params(c.mode, &client), true);

    const std::string answer = result.at("answer").get<std::string>();
    // A citation that cannot be repaired goes together with its sentence, since a claim left
    // without its source would look supported. The sentence about total stays because its symbol
    // can be located.
    EXPECT_EQ(answer,
              "Orders are placed by `place_order` [src/shop/orders.py:L6-L8]. Totals come from `total` " +
                  total_place + ".");
    // A second checker, built apart from the call, confirms that the corrected text holds no
    // citation the index rejects.
    workers::CitationChecker checker(store(), repo_.root());
    EXPECT_TRUE(checker.problems(answer).empty());
    EXPECT_THAT(
        result.at("note").get<std::string>(),
        HasSubstr("12 citation(s) of the answer did not match the index: 11 removed with their sentence, 1 "
                  "corrected to where the symbol is defined."));
  }
}

// Pages whose sections cite the same places: a grounded answer and a deep one list each place once,
// in the answer's list, and no section repeats it.
TEST_F(AskTest, AnswerAndDeepModesListEachCitationOnce) {
  wiki_ = wiki_section({{"code_context_token_budget", 0}});
  // Each new page cites the two places that the fixture's pages already cite, plus one line of its
  // own, so repeats occur across sections in both modes.
  for (int i = 0; i < 3; ++i) {
    test_support::store_page(
        store(), engine_, "main", "orders-" + std::to_string(i), "Orders " + std::to_string(i),
        {{"Placing orders " + std::to_string(i), "Orders are placed by place_order.",
          Json::array({cite("src/shop/orders.py", 6, 8), cite("src/shop/billing.py", 1, 3),
                       cite("src/shop/orders.py", 20 + i, 20 + i)})}});
  }
  struct Case {
    const char* mode;
    std::vector<ChatReply> replies;
  };
  const std::vector<Case> cases = {
      {"answer", {chat_reply("By place_order.")}},
      {"deep", {chat_reply("By place_order.\nNEXT_QUERY: DONE"), chat_reply("## Summary\nBy place_order.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ChatServer server(c.replies);
    engines::LLMClient client(chat_settings(server.base_url()));
    WikiParams p = params(c.mode, &client);
    // Raised above the default of 5 so that all five pages of the branch can be retrieved; the
    // expected search below uses the same limit.
    p.top_k = 10;
    const Json result = wiki_ask(store(), p, true);
    ASSERT_EQ(result.at("mode"), c.mode);
    const std::vector<Json> sections =
        _wiki_sections_from_chunks(store().search_wiki_chunks(engine_.embed_single(kQuestion), "main", 10));
    ASSERT_GE(sections.size(), 3u);
    EXPECT_EQ(result.at("sections"), retrieved(sections));
    const Json& citations = result.at("citations");
    EXPECT_EQ(citations, once(citations_of(sections)));
    // Stated separately from the comparison above, which would also hold if the helper once()
    // failed to drop repeats.
    EXPECT_EQ(std::count(citations.begin(), citations.end(), cite("src/shop/orders.py", 6, 8)), 1);
  }
}

// --- branch fallback and research notes -------------------------------------------------------------

TEST(WikiFallbackBranches, ConfiguredBranchesThenMainAndMasterEachOnceIfBuilt) {
  IndexedRepo repo;
  // Only these three branches are marked as built; "ghost" in the list below is not.
  for (const char* branch : {"dev", "main", "master"}) repo.repo().upsert_wiki_state(branch);
  // The list holds a repeat, an empty name and a branch that was not built, each of which has to
  // be left out.
  const config::WikiConfig listed = wiki_section({{"branches", {"dev", "main", "dev", "", "ghost"}}});
  struct Case {
    const char* name;
    const config::WikiConfig* wiki;
    std::string current;
    Texts expected;
  };
  // With "main" as the current branch the list gives "dev" once, skips "main" itself, and "master"
  // follows from the defaults. Without a wiki section only the defaults "main" and "master" are
  // tried, minus the current branch.
  const std::vector<Case> cases = {
      {"listed branches, current main", &listed, "main", {"dev", "master"}},
      {"no section, current develop", nullptr, "develop", {"main", "master"}},
      {"current master", nullptr, "master", {"main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_wiki_fallback_branches(repo.repo(), c.wiki, c.current), c.expected);
  }
  IndexedRepo unbuilt;
  // Being listed is not enough: in a store where no branch is built there is no candidate.
  EXPECT_EQ(_wiki_fallback_branches(unbuilt.repo(), &listed, "feature/x"), Texts{});
}

TEST_F(AskTest, ResearchNotesAreFiledOrTheReasonIsRecorded) {
  // A finished deep answer as wiki_ask would hand it over. The function adds its outcome to this
  // object, so the test works on copies and keeps this one for comparison.
  const Json answered = {{"mode", "deep"},
                         {"query", "How are orders placed?"},
                         {"answer", "Orders are placed by `place_order` [src/shop/orders.py:L6]."},
                         {"sections", Json::array()},
                         {"citations", Json::array({cite("src/shop/orders.py", 6, 6)})},
                         {"model", "deep-model"}};
  const config::WikiConfig wiki = wiki_section();
  const config::GenerationConfig generation;
  // The targets derived below are copies that share the same engine and settings through pointers;
  // each lacks one thing.
  const ResearchNoteTarget full = {.repo_root = repo_.root(),
                                   .branch = "main",
                                   .query = "How are orders placed?",
                                   .embedding_engine = &engine_,
                                   .wiki_config = &wiki,
                                   .generation_config = &generation};
  const std::string needs =
      "save skipped: requires the embedding engine and configuration (available via the daemon or standalone "
      "server).";
  Json blank_answer = answered;
  blank_answer["answer"] = " \n ";
  Json no_answer = answered;
  no_answer.erase("answer");
  ResearchNoteTarget no_engine = full;
  no_engine.embedding_engine = nullptr;
  ResearchNoteTarget no_wiki = full;
  no_wiki.wiki_config = nullptr;
  // An empty query passes the first checks and makes the filing itself throw, which must end as a
  // note in the result and not as an exception.
  ResearchNoteTarget no_query = full;
  no_query.query = "";

  struct Case {
    const char* name;
    Json result;
    ResearchNoteTarget target;
    std::string save_note;  // starts with
  };
  // The third row lacks the engine and has a blank answer at once; it expects the message about
  // the engine, which fixes the order of the two checks.
  const std::vector<Case> cases = {
      {"blank answer", blank_answer, full, "save skipped: empty answer."},
      {"no answer", no_answer, full, "save skipped: empty answer."},
      {"no engine, even with an empty answer", blank_answer, no_engine, needs},
      {"no wiki section", answered, no_wiki, needs},
      {"the filing raises", answered, no_query, "save failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json result = c.result;
    _wiki_save_research_note(result, store(), c.target);
    EXPECT_EQ(result.at("saved"), false);
    EXPECT_FALSE(result.contains("saved_page"));
    EXPECT_THAT(result.at("save_note").get<std::string>(), testing::StartsWith(c.save_note));
    // Apart from the two keys that report the outcome, a failed filing must leave the result as it
    // was, so the caller still gets the full answer.
    Json unchanged = result;
    unchanged.erase("saved");
    unchanged.erase("save_note");
    EXPECT_EQ(unchanged, c.result);
  }
  // The two pages stored by the fixture are still the only ones after all failing cases.
  EXPECT_EQ(store().get_wiki_pages("main").size(), 2u);  // nothing filed

  // Filed without a chat client: the note carries the answer and its cited sources.
  Json result = answered;
  _wiki_save_research_note(result, store(), full);
  EXPECT_EQ(result.at("saved"), true);
  EXPECT_FALSE(result.contains("save_note"));
  const Json& page = result.at("saved_page");
  EXPECT_EQ(keys_of(page), (Texts{"page_id", "rel_path", "source_files"}));
  // The source files come from the citations of the answer, reduced to their paths.
  EXPECT_EQ(page.at("source_files"), Json::array({"src/shop/orders.py"}));
  EXPECT_EQ(result.at("answer"), answered.at("answer"));
  // The returned rel_path is relative to the directory of the branch, so that prefix has to be
  // added to open the file.
  const std::string filed =
      test_support::read_file(repo_.root() / "memory/lorebook/main" / page.at("rel_path").get<std::string>());
  EXPECT_THAT(filed, HasSubstr("Orders are placed by `place_order`"));
  EXPECT_TRUE(store().get_wiki_page("main", page.at("page_id").get<std::string>()).has_value());
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
