// The page-set question of the standalone tool server over a repository with planted credentials: an
// agent saved a page quoting them and asks a question that quotes more. The page's chunks and the
// question go to the HTTP embedding service, the retrieved chunks and the question to the decision
// model's ask filter, the grounded prompt to the chat model; no loopback service may receive any
// planted value.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actiondesk/planted_services.h"
#include "support/secret_leaks.h"

namespace halvet_mordane::actiondesk {
namespace {

using Json = nlohmann::ordered_json;
using test_support::planted;

std::string page_quoting_secrets() {
  return "# Billing client\n\nThe client signs in with `make_client(token=\"" +
         planted("token as a default argument") + "\", password=\"" +
         planted("password as a default argument") + "\")` and the deploy token " +
         planted("GitHub OAuth token") +
         " [app/client.py:L15-L17].\n\n"
         "## Keys\n\n`API_KEY = \"" +
         planted("API key constant") + "\"` and `GITHUB_TOKEN = \"" + planted("GitHub classic token") +
         "\"`; the database is postgres://billing:" + planted("database URL password") +
         "@db.internal:5432/prod; run with `DB_PASSWORD=" + planted(".env password") +
         "` [app/client.py:L8-L12].\n";
}

std::string question_with_secrets() {
  return "how does the billing client use the key " + planted("AWS access key id") + " and password=\"" +
         planted("password in a docstring") + "\"?";
}

// The id of a module page of the plan the tool reports.
std::string module_page(const Json& plan) {
  for (const Json& page : plan.value("pages", Json::array())) {
    const std::string id = page.value("page_id", "");
    if (id.starts_with("module-")) return id;
  }
  return {};
}

TEST(WikigateRedaction, SavedChunksAndTheQuestionReachTheServicesOnlyRedacted) {
  test_support::PlantedServices services("  ask_filter: true\n", "  min_citations_per_page: 1\n");
  const Json plan = services.call("wiki", Json{{"action", "plan"}});
  const std::string page_id = module_page(plan);
  ASSERT_FALSE(page_id.empty()) << plan;
  const Json saved = services.call(
      "wiki", Json{{"action", "save_page"}, {"page_id", page_id}, {"content", page_quoting_secrets()}});
  ASSERT_EQ(saved.value("saved", false), true) << saved;

  const Json answer =
      services.call("wiki", Json{{"action", "ask"}, {"query", question_with_secrets()}, {"mode", "answer"}});

  EXPECT_EQ(answer.value("mode", ""), "answer") << answer;
  EXPECT_TRUE(answer.contains("decisions")) << answer;
  const std::vector<std::string> questions = services.embedded_alone("how does the billing client use");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("[REDACTED]"), std::string::npos) << questions[0];
  const std::vector<Json> gates = services.decider().requests();
  ASSERT_EQ(gates.size(), 1u);
  const Json& state = gates[0]["state"];
  EXPECT_NE(state["query"].get<std::string>().find("[REDACTED]"), std::string::npos) << state.dump(2);
  ASSERT_FALSE(state["chunks"].empty()) << state.dump(2);
  bool redacted_chunk = false;
  for (const auto& [id, chunk] : state["chunks"].items())
    redacted_chunk =
        redacted_chunk || chunk["content"].get<std::string>().find("[REDACTED]") != std::string::npos;
  EXPECT_TRUE(redacted_chunk) << state.dump(2);
  services.expect_nothing_leaked();
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
