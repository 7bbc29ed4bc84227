// No secret reaches the chat model through the `wiki` tool's questions: a real indexed git repository
// with credentials planted in code, docstrings, default arguments and configuration, symbol vectors
// as the daemon stores them, and a page set whose sections quote those credentials, asked through the
// tool's entry by an agent whose question holds secrets too. The answer mode (code layer and one
// round of requested files) and deep research (follow-up steps and the synthesis) each must call the
// loopback chat server, and every body it records is searched for each planted value.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actiondesk/wiki_support.h"
#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "support/chat_server.h"
#include "support/planted_suite.h"
#include "support/secret_leaks.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::chat_reply;
using test_support::chat_settings;
using test_support::ChatServer;
using test_support::cite;
using test_support::message_of;
using test_support::planted;
using test_support::ReceivedRequest;
using test_support::requests_opening;
using testing::HasSubstr;

constexpr std::string_view kAskPrompt = "You answer questions about a software repository";
constexpr std::string_view kFollowupPrompt = "You research a question about a software repository";
constexpr std::string_view kSynthesisPrompt = "You write the final answer to a research question";

// The agent pasted credentials into its question; the scanner knows both forms.
std::string question() {
  return "Does ApiClient still sign in with GITHUB_TOKEN=" + planted("GitHub classic token") +
         " and the key " + planted("AWS access key id") + " when make_client connects?";
}

// Beside the planted repository, symbol vectors and a page set on "main" whose pages quote the
// credentials, as hand-written or pasted pages do; built once for the suite.
class WikiQuestionRedactionTest : public test_support::PlantedSuite {
 protected:
  static void SetUpTestSuite() {
    PlantedSuite::SetUpTestSuite();
    for (const models::Symbol& symbol : store().get_symbols_without_embedding(engine_->backend_name())) {
      store().store_symbol_embedding(
          *symbol.id(), engine_->embed_single(symbol.fqn() + " " + symbol.docstring().value_or("")),
          engine_->backend_name());
    }
    test_support::store_page(
        store(), *engine_, "main", "clients", "Clients",
        {{"Signing in",
          "ApiClient signs in with the deploy token " + planted("GitHub OAuth token") +
              "; make_client defaults to token=\"" + planted("token as a default argument") +
              "\" and password=\"" + planted("password as a default argument") + "\", and connect opens " +
              "postgres://billing:" + planted("database URL password") + "@db.internal/prod.",
          nlohmann::ordered_json::array({cite("app/client.py", 15, 17)})}});
    test_support::store_page(
        store(), *engine_, "main", "configuration", "Configuration",
        {{"Database password settings",
          "The database password settings as committed:\n" + test_support::quoted_planted_files(),
          nlohmann::ordered_json::array({cite("config/settings.yaml", 1, 4)})}});
  }

  static WikiParams params(const std::string& mode, engines::LLMClient& client) {
    WikiParams p;
    p.repo_root = root();
    p.branch = "main";
    p.wiki_dir = wiki_dir();
    p.query = question();
    p.mode = mode;
    p.query_embedding = engine_->embed_single(question());
    p.top_k = 5;
    p.llm_client = &client;
    p.embedding_engine = engine_;
    p.wiki_config = &wiki_;
    p.generation_config = &generation_;
    return p;
  }

  static inline config::WikiConfig wiki_ = test_support::wiki_section();
  static inline config::GenerationConfig generation_{};
};

TEST_F(WikiQuestionRedactionTest, AnAnswerWithItsCodeLayerAndRequestedFilesSendsNoPlantedSecret) {
  const std::string files = R"({"need_files": ["app/client.py", "app/service.py", "README.md", )"
                            R"("config/settings.yaml", ".env", "deploy/key.pem"]})";
  ChatServer server(
      {chat_reply(files), chat_reply("ApiClient signs in with a token [app/client.py:L18-L27].")});
  engines::LLMClient client(chat_settings(server.base_url()));

  const Json result = handle_wiki(store(), "ask", params("answer", client));
  ASSERT_EQ(result.at("mode"), "answer") << result.dump(2);
  EXPECT_THAT(result.at("note").get<std::string>(), HasSubstr("requested file(s)"));

  const std::vector<ReceivedRequest> requests = server.requests();
  test_support::expect_no_planted_secret_sent(requests);
  ASSERT_EQ(requests_opening(requests, kAskPrompt).size(), 2u);
  ASSERT_EQ(requests.size(), 2u);
  // Each layer was sent, only its secrets replaced: the question, the page sections, the code layer,
  // then the requested files.
  for (const ReceivedRequest& request : requests) {
    const std::string user = message_of(request, 1);
    EXPECT_THAT(user, HasSubstr("when make_client connects?"));
    EXPECT_THAT(user, HasSubstr("The database password settings as committed:"));
    EXPECT_THAT(user, HasSubstr("=== CODE SYMBOLS & SNIPPETS"));
  }
  const std::string followup = message_of(requests[1], 1);
  EXPECT_THAT(followup, HasSubstr("=== REQUESTED SOURCE FILES"));
  EXPECT_THAT(followup, HasSubstr("#### app/client.py"));
}

TEST_F(WikiQuestionRedactionTest, DeepResearchStepsAndTheSynthesisSendNoPlantedSecret) {
  ChatServer server({
      chat_reply("ApiClient reads its token from the settings [app/client.py:L18-L27].\n"
                 "NEXT_QUERY: database password settings"),
      chat_reply("The settings hold the database password [config/settings.yaml:L1-L4].\nNEXT_QUERY: DONE"),
      chat_reply("## Executive Summary\n\nApiClient signs in with a token [app/client.py:L18-L27].\n"),
  });
  engines::LLMClient client(chat_settings(server.base_url()));

  // One section per search, so that the second step's evidence is the follow-up search's own.
  WikiParams p = params("deep", client);
  p.top_k = 1;
  p.deep_max_steps = 3;
  const Json result = handle_wiki(store(), "ask", p);
  ASSERT_EQ(result.at("mode"), "deep") << result.dump(2);

  const std::vector<ReceivedRequest> requests = server.requests();
  test_support::expect_no_planted_secret_sent(requests);
  const std::vector<ReceivedRequest> steps = requests_opening(requests, kFollowupPrompt);
  const std::vector<ReceivedRequest> synthesis = requests_opening(requests, kSynthesisPrompt);
  ASSERT_EQ(steps.size(), 2u);
  ASSERT_EQ(synthesis.size(), 1u);
  ASSERT_EQ(requests.size(), 3u);
  for (const ReceivedRequest& request : requests)
    EXPECT_THAT(message_of(request, 1), HasSubstr("when make_client connects?"));
  // The second step also saw what the follow-up search found, quoted credentials and all.
  ASSERT_EQ(result.at("sections").size(), 2u);
  for (const std::string shown : {"ApiClient signs in with the deploy token", "as committed:"})
    EXPECT_THAT(message_of(steps[1], 1), HasSubstr(shown));
  EXPECT_THAT(message_of(steps[1], 1), HasSubstr("NEXT_QUERY: database password settings"));
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
