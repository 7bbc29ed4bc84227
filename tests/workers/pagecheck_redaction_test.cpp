// The lint's pair pre-selection over a page set an agent wrote about a repository with planted
// credentials: the page digests quote them, and neither the loopback decision endpoint nor the
// loopback chat endpoint may receive any of them.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/chat_server.h"
#include "support/decision_leaks.h"
#include "support/decision_server.h"
#include "support/indexed_repo.h"
#include "support/model_server.h"

namespace halvet_mordane::workers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::planted;

// Two owner-defined pages over the same package: the lint pairs pages that share source files, and
// only such a pair goes to the decision model.
constexpr std::string_view kSteering =
    "pages:\n"
    "  - id: billing client\n"
    "    paths: [app]\n"
    "  - id: billing service\n"
    "    paths: [app]\n";

// What a careless agent writes after reading app/client.py and the configuration: the credentials
// quoted in the first paragraph, which becomes the page's digest summary.
std::string client_page() {
  return "# Billing client\n\nThe client signs in with `make_client(token=\"" +
         planted("token as a default argument") + "\", password=\"" +
         planted("password as a default argument") + "\")`, the deploy token " +
         planted("GitHub OAuth token") + " and `API_KEY = \"" + planted("API key constant") +
         "\"`; `ApiClient(token, password=\"" + planted("short password") +
         "\")` [app/client.py:L7-L16].\n\n## Details\n\nMore on `ApiClient` [app/client.py:L19-L24].\n";
}

std::string service_page() {
  return "# Billing service\n\n`charge` bills with the token " + planted("GitHub fine-grained token") +
         " against postgres://billing:" + planted("database URL password") +
         "@db.internal:5432/prod; in development connect with password=\"" +
         planted("password in a docstring") + "\" and run with `DB_PASSWORD=" + planted(".env password") +
         "`" + " [app/service.py:L4-L7].\n";
}

config::WikiConfig wiki_section() {
  config::WikiConfig section;
  section.set("min_citations_per_page", 1);
  return section;
}

engines::DecisionConfig pairing(const std::string& url) {
  return {.enabled = true,
          .base_url = url,
          .model = "lint-model",
          .api_key = "sk-lint-test",
          .max_retries = 0,
          .lint_pairs = true};
}

TEST(PagecheckRedaction, DigestsOfPagesQuotingSecretsReachTheModelsOnlyRedacted) {
  test_support::IndexedRepo repo(/*git=*/true);
  test_support::write_planted_secrets(repo.root());
  repo.write("memory/lorebook/steering.yaml", kSteering);
  repo.commit("planted");
  repo.index();
  engines::EmbeddingEngine engine(std::make_shared<engines::TFIDFEmbeddingBackend>());
  Pagesmith smith(repo.repo(), repo.root(), "main", nullptr, &engine, wiki_section(),
                  config::GenerationConfig());
  ASSERT_FALSE(smith.plan_report().contains("error"));
  for (const auto& [page_id, content] : std::vector<std::pair<std::string, std::string>>{
           {"custom-billing-client", client_page()}, {"custom-billing-service", service_page()}}) {
    const Json saved = smith.save_agent_page(page_id, content);
    ASSERT_EQ(saved.value("saved", false), true) << page_id << ": " << saved;
  }

  test_support::ChatServer chat({test_support::chat_reply(R"({"findings": []})")});
  const engines::LLMClient llm(test_support::chat_settings(chat.base_url()));
  test_support::DecisionServer decider(test_support::no_opinion);
  const engines::DecisionClient decisions(pairing(decider.url()));
  const Json report = pagecheck::lint_wiki(repo.repo(), "main", repo.root() / "memory/lorebook/main",
                                           repo.root(), {.llm_client = &llm, .decision_client = &decisions});

  const std::vector<Json> asked = decider.requests();
  ASSERT_FALSE(asked.empty()) << report;
  test_support::expect_no_planted_secret_sent(asked);
  test_support::expect_no_planted_secret_sent(chat.requests());
  // The summaries were sent, redacted, not left out.
  for (const Json& request : asked) {
    for (const std::string page_id : {"custom-billing-client", "custom-billing-service"}) {
      ASSERT_TRUE(request["state"]["pages"].contains(page_id)) << request.dump(2);
      EXPECT_NE(request["state"]["pages"][page_id].get<std::string>().find("[REDACTED]"), std::string::npos)
          << request.dump(2);
    }
  }
}

}  // namespace
}  // namespace halvet_mordane::workers
