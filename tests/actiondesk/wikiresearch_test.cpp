// Multi-step research over a real page set: chunks stored in a real index with TF-IDF vectors, each
// step's chat call answered by the scripted loopback chat endpoint, follow-up hits screened by a real
// decision client against the loopback decision endpoint. What each call was shown is read back from
// the requests the endpoints received.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actiondesk/wiki_support.h"
#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/promptbook.h"
#include "support/chat_server.h"
#include "support/decision_server.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"

namespace halvet_mordane::actiondesk {
namespace {

namespace promptbook = workers::promptbook;
using test_support::chat_reply;
using test_support::chat_settings;
using test_support::ChatReply;
using test_support::ChatServer;
using test_support::cite;
using test_support::decision_reply;
using test_support::DecisionServer;
using test_support::FailingTfidf;
using test_support::gate_config;
using test_support::IndexedRepo;
using test_support::keys_of;
using test_support::noul_answers;
using test_support::user_prompts;
using testing::HasSubstr;
using testing::Not;
using Texts = std::vector<std::string>;

// These tests drive _wiki_deep_research, which alternates chat calls with follow-up searches and
// ends in a synthesis call. The fixture stores three pages and does the first retrieval; a test
// then scripts the chat replies in call order, runs the research and checks the result along with
// the prompts the server received. A reply's NEXT_QUERY line steers the loop: it is embedded,
// searched and, with a decision client, screened, and the hits join the evidence for the next
// step. Replies pile up as findings, and these are what the synthesis is given.
const std::string kQuestion = "How does an order become an invoice?";
const std::string kOrdersText = "Orders are placed by place_order in the shop module.";
const std::string kBillingText = "Invoices are billed by bill once the payment of an order clears.";

// Gives the token estimator the plain signature that _wiki_context_text takes as an argument; the
// budget test uses it to check its own sizes.
std::int64_t estimate(std::string_view value) {
  return workers::estimate_tokens(value);
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string result;
  for (std::size_t i = 0; i < times; ++i) result += unit;
  return result;
}

// Rebuilds the user message of a follow-up call with the same builders the research uses.
// Comparing with it fixes which sections and findings a step was shown, without tying the tests to
// the prompt's wording.
std::string followup_prompt(const std::vector<Json>& sections, const std::string& findings,
                            std::int64_t budget = 6000) {
  return promptbook::build_deep_followup_messages(kQuestion, _wiki_context_text(sections, budget, estimate),
                                                  findings)[1]
      .content;
}

// Takes no sections: the synthesis prompt consists of the question and the findings, so evidence
// that no reply took up does not reach the final call.
std::string synthesis_prompt(const std::string& findings) {
  return promptbook::build_deep_synthesis_messages(kQuestion, findings)[1].content;
}

// A failed call uses up one entry of the script. The tests put the reply for the following call
// right behind it, so a client that repeated the request would take that reply and upset the
// expected tokens.
const ChatReply kRefused = {.status = 400,
                            .body = R"({"error": {"message": "model overloaded, try later"}})"};

// Three one-chunk pages on "main"; the first retrieval found the orders page.
class ResearchTest : public ::testing::Test {
 protected:
  ResearchTest() {
    test_support::store_page(
        store(), engine_, "main", "orders", "Orders",
        {{"Placing orders", kOrdersText, Json::array({cite("src/shop/orders.py", 8, 12)})}});
    test_support::store_page(store(), engine_, "main", "billing", "Billing",
                             {{"Invoices", kBillingText, Json::array({cite("src/shop/billing.py", 4, 5)})}});
    test_support::store_page(store(), engine_, "main", "refunds", "Refunds",
                             {{"Refunds", "Refunds reverse a payment through refund.",
                               Json::array({cite("src/shop/refunds.py", 1, 2)})}});
    // The query shares its words with the orders page, and the limit of 1 keeps the other two
    // pages out. The sections found this way are the evidence each research starts from.
    initial_ = _wiki_sections_from_chunks(store().search_wiki_chunks(vector("placing orders"), "main", 1));
    // The same search that a follow-up query of "invoices billed" triggers, done in advance so
    // that tests can name the sections it should add.
    billing_ = _wiki_sections_from_chunks(store().search_wiki_chunks(vector("invoices billed"), "main", 1));
    // Comes last because storing the pages and both searches go through the same backend;
    // embeddings() is to count only what happens afterwards.
    embeddings_before_ = backend_->calls;
  }

  storage::Repository& store() { return repo_.repo(); }
  // Each use is a real embedding call and raises the count that embeddings() reports.
  std::vector<double> vector(const std::string& text) { return engine_.embed_single(text); }
  // Embedding calls made since the fixture was set up.
  int embeddings() const { return backend_->calls - embeddings_before_; }

  // The request points to the client and the engine without owning them, so the client has to
  // outlive the research. With top_k at 1 a follow-up search adds at most one section, which keeps
  // the expected evidence easy to write down.
  DeepResearchRequest request(engines::LLMClient& client) {
    return {.query = kQuestion,
            .sections = initial_,
            .branch = "main",
            .llm_client = &client,
            .embedding_engine = &engine_,
            .top_k = 1,
            .token_budget = 6000,
            .max_steps = 3};
  }

  // Flattens in section order and keeps duplicates, so a section that was added twice contributes
  // its citations twice.
  static Json citations_of(const std::vector<Json>& sections) {
    Json citations = Json::array();
    for (const Json& section : sections)
      for (const Json& citation : section.at("citations")) citations.push_back(citation);
    return citations;
  }

  IndexedRepo repo_;
  // Declared before engine_, which is initialised from it; members are built in the order of
  // declaration. The tests keep this pointer to count calls and to switch failures on.
  std::shared_ptr<FailingTfidf> backend_ = std::make_shared<FailingTfidf>();
  engines::EmbeddingEngine engine_{backend_};
  std::vector<Json> initial_;
  std::vector<Json> billing_;
  int embeddings_before_ = 0;
};

TEST_F(ResearchTest, ADoneReplyGoesStraightToTheSynthesisWithBothCallsCounted) {
  ASSERT_EQ(initial_.at(0).at("page_id"), "orders");
  const std::string first = "Orders are placed by `place_order` [src/shop/orders.py:L8].\nnext_query: done";
  // The blanks around both replies check the trimming: the findings and the answer are expected
  // without them. The keyword and the word done are in lower case on purpose.
  ChatServer server(
      {chat_reply("  " + first + "\n", 30, 12), chat_reply("\n## Executive Summary\nIt is.\n", 50, 20)});
  engines::LLMClient client(chat_settings(server.base_url()));
  DeepResearchRequest asked = request(client);
  asked.note = "No wiki for branch 'dev'; answered from branch 'main'.";

  const Json result = _wiki_deep_research(store(), asked);

  EXPECT_EQ(keys_of(result),
            (Texts{"mode", "query", "answer", "sections", "citations", "model", "tokens", "note"}));
  EXPECT_EQ(result.at("mode"), "deep");
  EXPECT_EQ(result.at("query"), kQuestion);
  EXPECT_EQ(result.at("answer"), "## Executive Summary\nIt is.");
  EXPECT_EQ(result.at("sections"), Json(initial_));
  EXPECT_EQ(result.at("citations"), citations_of(initial_));
  EXPECT_EQ(result.at("model"), "test-model");
  // The sums over both calls: 30 + 50 prompt tokens and 12 + 20 completion tokens.
  EXPECT_EQ(result.at("tokens"), (Json{{"prompt", 80}, {"completion", 32}}));
  EXPECT_EQ(result.at("note"), "No wiki for branch 'dev'; answered from branch 'main'.");
  // Two prompts although three steps were allowed. The reply goes into the findings whole, with
  // its next_query line.
  EXPECT_EQ(user_prompts(server), (Texts{followup_prompt(initial_, ""), synthesis_prompt(first)}));
  // The stop comes before the query is embedded, so not even one embedding call is spent on
  // "done".
  EXPECT_EQ(embeddings(), 0);
}

TEST_F(ResearchTest, AStepCountBelowOneRunsOneStep) {
  for (const std::int64_t steps : {0, -3}) {
    SCOPED_TRACE(steps);
    ChatServer server({chat_reply("Orders lead to invoices.\nNEXT_QUERY: invoices billed")});
    engines::LLMClient client(chat_settings(server.base_url()));
    DeepResearchRequest asked = request(client);
    asked.max_steps = steps;
    // The fixture's counter runs on across the loop and stands at 1 when the second round begins,
    // so each round measures its own difference.
    const int embeddings_before = embeddings();

    const Json result = _wiki_deep_research(store(), asked);

    // One step and the synthesis: zero and negative step counts are raised to one instead of
    // skipping the research.
    EXPECT_EQ(server.requests().size(), 2u);
    // The single step also carries out its follow-up search, which is why the billing section is
    // expected below.
    EXPECT_EQ(embeddings() - embeddings_before, 1);
    std::vector<Json> expected = initial_;
    expected.insert(expected.end(), billing_.begin(), billing_.end());
    EXPECT_EQ(result.at("sections"), Json(expected));
  }
}

TEST_F(ResearchTest, TheFirstWellFormedNextQueryLineIsSearchedAndScreened) {
  // The keyword has to start its line after optional blanks, in any case, and the query is what
  // follows the first colon, trimmed. "NEXT_QUERY: billing: invoices" thus searches for "billing:
  // invoices", while a line starting with "**" or "- " does not count.
  struct Case {
    const char* name;
    std::string reply;
    OptionalText searched;  // none: the research stops after the step
  };
  const std::vector<Case> cases = {
      {"nothing after the colon", "A.\nNEXT_QUERY:   ", std::nullopt},
      {"done in capitals", "A.\nNEXT_QUERY: DONE", std::nullopt},
      {"the first of two lines", "A.\nNEXT_QUERY: invoices billed\nNEXT_QUERY: refunds", "invoices billed"},
      {"any case, leading blanks", "A.\n   next_Query:   invoices billed  ", "invoices billed"},
      {"a colon inside the query", "A.\nNEXT_QUERY: billing: invoices", "billing: invoices"},
      {"emphasis before the keyword", "A.\n**NEXT_QUERY:** invoices billed", std::nullopt},
      {"a list marker before the keyword", "A.\n- NEXT_QUERY: invoices billed", std::nullopt},
      {"no keyword line", "Just findings.", std::nullopt},
      {"an empty reply", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A call to this server is proof that a search took place, and its recorded state shows the
    // query as it was parsed.
    DecisionServer gate_server([](const Json&) { return decision_reply(noul_answers({})); });
    const engines::DecisionClient gate(gate_config(gate_server.url()));
    ChatServer server({chat_reply(c.reply), chat_reply("Answer.")});
    engines::LLMClient client(chat_settings(server.base_url()));
    DeepResearchRequest asked = request(client);
    // With one step there is at most one follow-up, so the gate receives either no request or a
    // single one.
    asked.max_steps = 1;
    asked.decision_client = &gate;

    const Json result = _wiki_deep_research(store(), asked);

    // The synthesis runs in each of the cases, even after an empty reply, and its text is then the
    // only answer there is.
    EXPECT_EQ(server.requests().size(), 2u);
    const std::vector<Json> screened = gate_server.requests();
    if (!c.searched) {
      // Without a search there are no hits to screen, and the result leaves the decisions key out
      // instead of reporting zeros.
      EXPECT_TRUE(screened.empty());
      EXPECT_FALSE(result.contains("decisions"));
      continue;
    }
    ASSERT_EQ(screened.size(), 1u);
    // The gate judges the hits against the follow-up query, not the question asked.
    EXPECT_EQ(screened[0].at("state").at("query"), *c.searched);
    EXPECT_EQ(result.at("decisions").at("retrieved"), 1);
  }
}

TEST_F(ResearchTest, WithoutAnEmbeddingEngineOneStepAndTheSynthesisRun) {
  ChatServer server({chat_reply("Orders.\nNEXT_QUERY: invoices billed")});
  engines::LLMClient client(chat_settings(server.base_url()));
  DeepResearchRequest asked = request(client);
  // Follow-up queries cannot be embedded without an engine, so the query in the reply is ignored
  // and the remaining three steps are not run: another chat call would see the same evidence
  // again.
  asked.embedding_engine = nullptr;
  asked.max_steps = 4;

  const Json result = _wiki_deep_research(store(), asked);

  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(result.at("sections"), Json(initial_));
  EXPECT_EQ(embeddings(), 0);
}

TEST_F(ResearchTest, StepsGrowTheEvidenceAndARepeatedHitIsAddedAgain) {
  const std::string first = "Orders come first.\nNEXT_QUERY: invoices billed";
  const std::string second = "Billing follows.\nNEXT_QUERY: invoices billed";
  const std::string third = "Nothing more.\nNEXT_QUERY: DONE";
  ChatServer server({chat_reply(first), chat_reply(second), chat_reply(third), chat_reply("Final.")});
  engines::LLMClient client(chat_settings(server.base_url()));

  const Json result = _wiki_deep_research(store(), request(client));

  // Evidence grows in the order of the searches: orders, then billing, then billing once more,
  // because the second reply asks for the same thing and hits are not checked for duplicates.
  std::vector<Json> after_one = initial_;
  after_one.insert(after_one.end(), billing_.begin(), billing_.end());
  std::vector<Json> after_two = after_one;
  after_two.insert(after_two.end(), billing_.begin(), billing_.end());
  EXPECT_EQ(result.at("sections"), Json(after_two));
  EXPECT_EQ(result.at("citations"), citations_of(after_two));
  // Step by step: the first call sees no findings, the second sees the first reply and the billing
  // section, the third sees two replies joined by a blank line and billing twice. The synthesis
  // gets the three replies.
  EXPECT_EQ(user_prompts(server), (Texts{followup_prompt(initial_, ""), followup_prompt(after_one, first),
                                         followup_prompt(after_two, first + "\n\n" + second),
                                         synthesis_prompt(first + "\n\n" + second + "\n\n" + third)}));
  // Both sides of the comparison above come from the same builder, so this checks separately that
  // the text of the new chunk really is in the prompt.
  EXPECT_THAT(user_prompts(server)[1], HasSubstr(kBillingText));
  // Four calls with the same default usage, so the totals are four times 11 and four times 7.
  EXPECT_EQ(result.at("tokens"), (Json{{"prompt", 44}, {"completion", 28}}));
  EXPECT_EQ(result.at("answer"), "Final.");
}

TEST_F(ResearchTest, TheLastStepStillRetrievesAndItsGateCountsMerge) {
  // The gate rates the hit as hardly answering the query, and the hit is still kept: the low value
  // alone does not drop a section.
  DecisionServer gate_server([](const Json&) {
    return decision_reply(noul_answers({{"answerable", 0.2}}), /*input_tokens=*/40);
  });
  const engines::DecisionClient gate(gate_config(gate_server.url()));
  ChatServer server({chat_reply("Orders.\nNEXT_QUERY: invoices billed"), chat_reply("Final.")});
  engines::LLMClient client(chat_settings(server.base_url()));
  DeepResearchRequest asked = request(client);
  asked.max_steps = 1;
  asked.decision_client = &gate;
  // Stands for the screening of the first retrieval, done before the research. The follow-up's
  // counts are added to these rather than replacing them.
  asked.decisions = std::make_shared<const Json>(Json{{"calls", 1},
                                                      {"cache_hits", 0},
                                                      {"input_tokens", 100},
                                                      {"cost_usd", 0.5},
                                                      {"retrieved", 2},
                                                      {"kept", 1},
                                                      {"dropped_irrelevant", 1},
                                                      {"excluded_injection", 0},
                                                      {"answerable", 0.9}});

  const Json result = _wiki_deep_research(store(), asked);

  std::vector<Json> expected = initial_;
  expected.insert(expected.end(), billing_.begin(), billing_.end());
  EXPECT_EQ(result.at("sections"), Json(expected));
  EXPECT_EQ(result.at("citations"), citations_of(expected));
  const Json& decisions = result.at("decisions");
  // One call before plus one here, and likewise 100 + 40 input tokens, 2 + 1 retrieved and 1 + 1
  // kept.
  EXPECT_EQ(decisions.at("calls"), 2);
  EXPECT_EQ(decisions.at("input_tokens"), 140);
  EXPECT_EQ(decisions.at("retrieved"), 3);
  EXPECT_EQ(decisions.at("kept"), 2);
  // This value is not summed: the 0.9 from the first retrieval stays and the follow-up's 0.2 does
  // not replace it.
  EXPECT_EQ(decisions.at("answerable"), 0.9);
  // No chat call saw the last hit: the synthesis sees the findings only.
  EXPECT_EQ(user_prompts(server).at(1), synthesis_prompt("Orders.\nNEXT_QUERY: invoices billed"));
  EXPECT_FALSE(result.contains("note"));
}

TEST_F(ResearchTest, AWhitespaceSynthesisGivesAnEmptyAnswer) {
  ChatServer server({chat_reply("Orders.\nNEXT_QUERY: DONE"), chat_reply(" \n\t ")});
  engines::LLMClient client(chat_settings(server.base_url()));
  const Json result = _wiki_deep_research(store(), request(client));
  // A synthesis that succeeds but holds only blanks is trimmed to nothing and taken as the answer;
  // the findings step in only when the call fails.
  EXPECT_EQ(result.at("answer"), "");
  EXPECT_FALSE(result.contains("decisions"));
}

TEST_F(ResearchTest, FindingsAreHeldToTheBudgetByDroppingTheOldestWholeReplies) {
  // 40 tokens hold one 120-character reply but not two.
  const std::string r1 = repeat("a", 120) + "\nNEXT_QUERY: invoices billed";
  const std::string r2 = repeat("b", 120) + "\nNEXT_QUERY: invoices billed";
  const std::string r3 = repeat("c", 120) + "\nNEXT_QUERY: DONE";
  // These two checks hold the premise of the test. If the estimator changed, they would fail here
  // instead of leaving a puzzling mismatch in the prompts below.
  ASSERT_LE(estimate(r1), 40);
  ASSERT_GT(estimate(r1 + "\n\n" + r2), 40);
  ChatServer server({chat_reply(r1), chat_reply(r2), chat_reply(r3), chat_reply("Final.")});
  engines::LLMClient client(chat_settings(server.base_url()));
  DeepResearchRequest asked = request(client);
  // With this budget each new reply pushes out the one before it: r1 and r2 joined are too long,
  // so the third step sees r2 alone and the synthesis sees r3 alone.
  asked.token_budget = 40;

  _wiki_deep_research(store(), asked);

  const Texts prompts = user_prompts(server);
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_THAT(prompts[1], HasSubstr(r1));
  EXPECT_THAT(prompts[2], HasSubstr(r2));
  // The run of 120 letters belongs to the first reply only, so its absence shows that the reply
  // was dropped.
  EXPECT_THAT(prompts[2], Not(HasSubstr(repeat("a", 120))));
  EXPECT_EQ(prompts[3], synthesis_prompt(r3));

  // The latest reply stays whole, however far it exceeds the budget.
  const std::string long_reply = repeat("d", 400) + "\nNEXT_QUERY: DONE";
  ChatServer long_server({chat_reply(long_reply), chat_reply("Final.")});
  engines::LLMClient long_client(chat_settings(long_server.base_url()));
  DeepResearchRequest tight = request(long_client);
  tight.token_budget = 10;
  _wiki_deep_research(store(), tight);
  EXPECT_EQ(user_prompts(long_server).at(1), synthesis_prompt(long_reply));
}

TEST_F(ResearchTest, AStepThatFailsAfterFindingsEndsTheResearchAndSaysWhy) {
  // Read from the refused reply itself, so the expected note carries the same error text as the
  // client reports.
  const std::string chat_error = test_support::chat_error_of(kRefused);
  const std::string first = "Orders come first.\nNEXT_QUERY: invoices billed";
  // break_it runs before the research starts but after the fixture's retrieval, so it can only hit
  // follow-up work. An empty sentence means that the expected text has to be found out at run
  // time.
  struct Case {
    const char* name;
    std::vector<ChatReply> script;
    std::function<void()> break_it;
    std::string sentence;
    std::vector<Json> sections;
    Json tokens;
  };
  std::vector<Json> with_billing = initial_;
  with_billing.insert(with_billing.end(), billing_.begin(), billing_.end());
  // The order matters: the last case drops the chunk table, after which no search in this test can
  // succeed. When the second chat call fails, the first search has already added billing; in the
  // other two cases the evidence stays as it was.
  const std::vector<Case> cases = {
      {"the second chat call",
       {chat_reply(first, 10, 5), kRefused, chat_reply("Final.", 20, 8)},
       [] {},
       "deep research stopped at step 2 of 3: the follow-up chat call failed (" + chat_error +
           "); the answer draws on the findings gathered before.",
       with_billing,
       Json{{"prompt", 30}, {"completion", 13}}},
      {"the first follow-up embedding",
       {chat_reply(first, 10, 5), chat_reply("Final.", 20, 8)},
       [this] { backend_->fail_from_now(); },
       "deep research stopped at step 1 of 3: embedding the follow-up query failed (embedding service "
       "unreachable); the answer draws on the findings gathered before.",
       initial_,
       Json{{"prompt", 30}, {"completion", 13}}},
      {"the first follow-up search",
       {chat_reply(first, 10, 5), chat_reply("Final.", 20, 8)},
       [this] { testing_database(store()).execute("DROP TABLE wiki_chunks"); },
       "",  // the store's own error text, read below
       initial_,
       Json{{"prompt", 30}, {"completion", 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lifts the failure armed by the embedding case. Without this the search case would already
    // stop at the embedding and report the wrong reason.
    backend_->fail_from = 0;
    c.break_it();
    std::string sentence = c.sentence;
    if (sentence.empty()) {
      try {
        // Makes the same search fail once beforehand to learn the store's message, so the test
        // does not depend on the database's wording.
        store().search_wiki_chunks(vector("probe"), "main", 1);
        FAIL() << "the search did not fail";
      } catch (const std::exception& error) {
        sentence = std::string("deep research stopped at step 1 of 3: the follow-up search failed (") +
                   error.what() + "); the answer draws on the findings gathered before.";
      }
    }
    ChatServer server(c.script);
    engines::LLMClient client(chat_settings(server.base_url()));
    DeepResearchRequest asked = request(client);
    asked.note = "Carried note.";

    const Json result = _wiki_deep_research(store(), asked);

    EXPECT_EQ(result.at("answer"), "Final.");
    // A note that came with the request is kept and the reason follows after a space, so neither
    // message is lost.
    EXPECT_EQ(result.at("note"), "Carried note. " + sentence);
    EXPECT_EQ(result.at("sections"), Json(c.sections));
    // The refused call adds nothing: 10 + 20 prompt and 5 + 8 completion tokens come from the two
    // calls that succeeded.
    EXPECT_EQ(result.at("tokens"), c.tokens);
    // The last prompt is the synthesis in each case, built from the one reply that was gathered
    // before the failure.
    EXPECT_EQ(user_prompts(server).back(), synthesis_prompt(first));
  }
}

TEST_F(ResearchTest, AFailedSynthesisAnswersWithTheFindings) {
  const std::string first = "Orders come first.\nNEXT_QUERY: invoices billed";
  const std::string second = "Billing follows.\nNEXT_QUERY: DONE";
  ChatServer server({chat_reply(first, 10, 5), chat_reply(second, 12, 6), kRefused});
  engines::LLMClient client(chat_settings(server.base_url()));

  const Json result = _wiki_deep_research(store(), request(client));

  // The fallback answer is the findings exactly as the synthesis would have received them, joined
  // by a blank line and with their NEXT_QUERY lines.
  EXPECT_EQ(result.at("answer"), first + "\n\n" + second);
  // Only the two steps count, 10 + 12 and 5 + 6, and the model is still named although the final
  // call failed.
  EXPECT_EQ(result.at("tokens"), (Json{{"prompt", 22}, {"completion", 11}}));
  EXPECT_EQ(result.at("model"), "test-model");
  EXPECT_EQ(result.at("note"), "the synthesis call failed (" + test_support::chat_error_of(kRefused) +
                                   "); the answer is the research findings as gathered.");
  EXPECT_EQ(result.at("sections").size(), initial_.size() + billing_.size());
}

TEST_F(ResearchTest, WithNothingGatheredAFailurePropagatesAndCancellationAlways) {
  {
    ChatServer server({kRefused});
    engines::LLMClient client(chat_settings(server.base_url()));
    // The very first call fails, so there are no findings to fall back on and the client's error
    // reaches the caller unchanged.
    EXPECT_THROW(_wiki_deep_research(store(), request(client)), engines::LLMError);
  }
  {
    // An empty first reply gathers nothing: the synthesis failure is the research's.
    ChatServer server({chat_reply("  "), kRefused});
    engines::LLMClient client(chat_settings(server.base_url()));
    EXPECT_THROW(_wiki_deep_research(store(), request(client)), engines::LLMError);
  }
  {
    ChatServer server({chat_reply("Orders.\nNEXT_QUERY: invoices billed"), chat_reply("Final.")});
    engines::LLMClient client(chat_settings(server.base_url()));
    // The same failing point as the embedding case above, but raised as a cancellation. It must
    // not be turned into a note, even though a finding has been gathered by then.
    backend_->fail_from_now(/*as_cancellation=*/true);
    EXPECT_THROW(_wiki_deep_research(store(), request(client)), utils::aio::CancelledError);
    // One request means that the synthesis was not called: after a cancellation no further chat
    // call is made.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
