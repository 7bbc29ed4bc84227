// Sequence diagrams of the page-set builder: which pages earn one, how a diagram is read out of a
// model reply, when it counts as grounded, and the one model request made to the scripted loopback
// chat server.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/promptbook.h"
#include "support/chat_server.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"

namespace halvet_mordane::workers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::chat_reply;
using test_support::chat_settings;
using test_support::ChatReply;
using test_support::ChatServer;
using test_support::completion_body;
using test_support::IndexedRepo;
using test_support::LogCapture;

constexpr std::string_view kLogger = "halvet_mordane.workers.pagesmith";

PagePlan plan_of(const std::string& page_id, const std::string& level,
                 const std::string& importance = "medium") {
  PagePlan plan;
  plan.page_id = page_id;
  plan.title = "Title of " + page_id;
  plan.level = level;
  plan.importance = importance;
  plan.description = "How " + page_id + " works";
  return plan;
}

ChatReply reply(const std::string& content) {
  return chat_reply(content, 321, 54);
}

class SequenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { repo_ = new IndexedRepo(); }
  static void TearDownTestSuite() { delete repo_; }

  static std::unique_ptr<Pagesmith> builder(
      engines::LLMClient* client = nullptr,
      config::GenerationConfig generation = config::GenerationConfig()) {
    return std::make_unique<Pagesmith>(repo_->repo(), repo_->root(), "main", client, nullptr,
                                       config::WikiConfig(), std::move(generation));
  }

  static IndexedRepo* repo_;
};

IndexedRepo* SequenceTest::repo_ = nullptr;

const std::string kGrounding =
    "## Symbols\n- OrderService.place (services/orders.py)\n- PricingEngine.quote (models/pricing.py)\n"
    "- Inventory checks stock levels\n";

const std::string kGrounded =
    "sequenceDiagram\n"
    "    participant Client\n"
    "    participant OrderService\n"
    "    Client->>OrderService: place(order)\n"
    "    OrderService->>PricingEngine: quote(items)\n"
    "    PricingEngine-->>OrderService: price\n"
    "    OrderService-->>Client: receipt";

TEST_F(SequenceTest, OnlyTheArchitectureFlowAndHighImportanceModulePagesEarnOne) {
  struct Case {
    PagePlan plan;
    bool earns;
  };
  const std::vector<Case> cases = {
      {plan_of("architecture", "project"), true},
      {plan_of("overview", "project", "high"), false},
      {plan_of("checkout-flow", "flow", "low"), true},
      {plan_of("module-orders", "module", "high"), true},
      {plan_of("module-orders", "module", "medium"), false},
      {plan_of("module-orders", "module", "High"), false},
      {plan_of("architecture", "guide"), false},
      {plan_of("api", "api", "high"), false},
  };
  auto smith = builder();
  for (const Case& c : cases) {
    EXPECT_EQ(smith->_should_add_sequence(c.plan), c.earns)
        << c.plan.page_id << " " << c.plan.level << " " << c.plan.importance;
  }
}

TEST_F(SequenceTest, TheDiagramIsReadFromTheFirstMermaidBlockOrAFencedOrBareDiagram) {
  const std::string diagram = "sequenceDiagram\n    A->>B: hi";
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"prose then a mermaid block", "Here it is:\n```mermaid\n  " + diagram + "  \n```\nDone.", diagram},
      {"empty mermaid block", "```mermaid\n```", std::nullopt},
      {"flowchart first, sequence second",
       "```mermaid\nflowchart TD\n  A-->B\n```\n```mermaid\n" + diagram + "\n```", std::nullopt},
      {"plain fence", "```\n" + diagram + "\n```", diagram},
      {"capitalised language word", "```Mermaid\n" + diagram + "\n```", diagram},
      {"mermaid block never closed", "```mermaid\n" + diagram, diagram},
      {"bare diagram", "\n  " + diagram + "\n\n", diagram},
      {"prose only", "I cannot draw that.", std::nullopt},
      {"another diagram type", "classDiagram\n  A <|-- B", std::nullopt},
      {"keyword not at the start", "Diagram: sequenceDiagram\n A->>B: x", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Pagesmith::_extract_mermaid_sequence(c.reply), c.expected) << c.name;
}

TEST_F(SequenceTest, ADiagramPassesWithThreeMessagesAndEnoughGroundedParticipants) {
  struct Case {
    const char* name;
    std::string diagram;
    std::string grounding;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"grounded", kGrounded, kGrounding, true},
      {"two messages, all grounded",
       "sequenceDiagram\n OrderService->>PricingEngine: a\n PricingEngine-->>OrderService: b", kGrounding,
       false},
      {"no sequenceDiagram keyword", "graph\n A->>B: 1\n B->>C: 2\n C->>A: 3", "a b c", false},
      // Activation marks and async arrows are not messages: two of the four count.
      {"activation and async arrows",
       "sequenceDiagram\n Client->>+Api: a\n Api-)Client: b\n Client->>Api: c\n "
       "Api-->>Client: d",
       "", false},
      {"spaced and dashed arrows count",
       "sequenceDiagram\n Client ->> Api: a\n Api-->>Client: b\n Client->>Api: c", "", true},
      // Web-Front->>Store reads as Front->>Store: "web" grounds nothing, "front" does.
      {"hyphenated name, prefix grounded",
       "sequenceDiagram\n Web-Front->>Store: q\n Store-->>Front: r\n "
       "Front->>Store: s",
       "web", false},
      {"hyphenated name, name grounded",
       "sequenceDiagram\n Web-Front->>Store: q\n Store-->>Front: r\n "
       "Front->>Store: s",
       "front", true},
      // Client is generic: one known of three meets the threshold of one.
      {"one of three known",
       "sequenceDiagram\n Client->>Parser: a\n Parser->>Emitter: b\n Emitter-->>Client: c",
       "nothing relevant", true},
      {"one of four known",
       "sequenceDiagram\n Client->>Parser: a\n Parser->>Emitter: b\n Emitter->>Writer: c", "nothing relevant",
       false},
      {"two of four known",
       "sequenceDiagram\n Client->>Parser: a\n Parser->>Emitter: b\n Emitter->>Writer: c", "the parser",
       true},
      {"two of five known",
       "sequenceDiagram\n Client->>Parser: a\n Parser->>Emitter: b\n Emitter->>Writer: c\n "
       "Writer->>Sink: d",
       "the parser", false},
      {"three of five known",
       "sequenceDiagram\n Client->>Parser: a\n Parser->>Emitter: b\n Emitter->>Writer: c\n "
       "Writer->>Sink: d",
       "the parser and the SINK", true},
      // Users is no generic actor but occurs in the evidence; Cache is generic without being mentioned.
      {"plural found in the evidence",
       "sequenceDiagram\n Users->>Parser: a\n Parser->>Emitter: b\n Emitter->>Writer: c", "all users of it",
       false},
      {"plural and generic", "sequenceDiagram\n Users->>Cache: a\n Cache->>Emitter: b\n Emitter->>Writer: c",
       "all users of it", true},
      // A declared participant without messages raises the number needed.
      {"declared idle participant",
       "sequenceDiagram\n participant Ghost as Long Name\n Client->>Api: a\n "
       "Api->>Client: b\n Client->>Api: c\n participant Phantom\n participant Spirit",
       "", false},
      // Alpha and alpha are two participants: five of them need three known, not two of four.
      {"case-sensitive names",
       "sequenceDiagram\n Alpha->>alpha: a\n alpha->>Client: b\n Client->>Api: c\n "
       "Api->>Xeno: d",
       "", false},
  };
  auto smith = builder();
  for (const Case& c : cases)
    EXPECT_EQ(smith->_validate_sequence(c.diagram, c.grounding), c.passes) << c.name;
}

TEST_F(SequenceTest, OneRequestToTheChatModelGivesTheDiagramAndItsTokens) {
  ChatServer server({reply("Here you go:\n```mermaid\n" + kGrounded + "\n```")});
  engines::LLMClient client(chat_settings(server.base_url()));
  config::GenerationConfig generation;
  generation.set("max_output_tokens", 1234);
  auto smith = builder(&client, generation);
  const PagePlan plan = plan_of("architecture", "project");
  LogCapture log(kLogger);

  const std::optional<Pagesmith::SequenceDiagram> diagram = smith->_sequence_diagram(plan, kGrounding);

  ASSERT_TRUE(diagram);
  EXPECT_EQ(diagram->mermaid, kGrounded);
  EXPECT_EQ(diagram->prompt_tokens, 321);
  EXPECT_EQ(diagram->completion_tokens, 54);
  EXPECT_TRUE(log.entries().empty());

  ASSERT_EQ(server.requests().size(), 1u);
  const Json body = Json::parse(server.requests()[0].body);
  EXPECT_EQ(body.at("max_tokens"), 1234);
  EXPECT_FALSE(body.contains("response_format"));
  const promptbook::Messages expected =
      promptbook::build_sequence_diagram_messages(plan.title, plan.description, kGrounding);
  ASSERT_EQ(body.at("messages").size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(body.at("messages").at(i).at("role"), expected[i].role);
    EXPECT_EQ(body.at("messages").at(i).at("content"), expected[i].content);
  }
}

// Every way a proposal can fall short leaves the page without a sequence diagram; only a failed call
// is logged.
TEST_F(SequenceTest, ARejectedProposalOrAFailedCallGivesNothing) {
  struct Case {
    const char* name;
    ChatReply reply;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"too few messages", reply("```mermaid\nsequenceDiagram\n Client->>OrderService: a\n```"), false},
      {"ungrounded participants",
       reply("```mermaid\nsequenceDiagram\n Alpha->>Beta: a\n Beta->>Gamma: b\n Gamma->>Delta: c\n```"),
       false},
      {"empty mermaid block", reply("```mermaid\n```"), false},
      {"prose only", reply("No diagram applies here."), false},
      {"chat error", ChatReply{.status = 400, .body = R"({"error": {"message": "model refused"}})"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatServer server({c.reply});
    engines::LLMClient client(chat_settings(server.base_url()));
    auto smith = builder(&client);
    LogCapture log(kLogger);

    EXPECT_EQ(smith->_sequence_diagram(plan_of("checkout-flow", "flow"), kGrounding), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1u);
    const std::vector<LogCapture::Entry> entries = log.entries();
    if (c.warns) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, journalkit::Level::warning);
      EXPECT_TRUE(entries[0].message.starts_with("Sequence diagram for 'checkout-flow' failed: "))
          << entries[0].message;
      EXPECT_GT(entries[0].message.size(),
                std::string("Sequence diagram for 'checkout-flow' failed: ").size());
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
}

TEST_F(SequenceTest, WithoutAChatClientNothingIsAskedOrLogged) {
  LogCapture log(kLogger);
  EXPECT_EQ(builder()->_sequence_diagram(plan_of("architecture", "project"), kGrounding), std::nullopt);
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace halvet_mordane::workers
