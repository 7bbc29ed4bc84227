// No secret of a repository reaches the chat model through the page-set builder or the lint: a real
// indexed git repository with credentials planted in code, docstrings, default arguments and
// configuration, owner steering whose notes and emphasis hold more, and committed page-set files
// (digests, business context) that quote them. Every request the loopback chat server records is
// searched for each planted value, and each feature must have called it. The agent's page context of
// the same repository carries no planted value either, while still naming the code it grounds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/chat_server.h"
#include "support/planted_suite.h"
#include "support/secret_leaks.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::chat_reply;
using test_support::chat_settings;
using test_support::ChatServer;
using test_support::leaked_secrets;
using test_support::leaks_in_context;
using test_support::message_of;
using test_support::planted;
using test_support::quoted_planted_files;
using test_support::ReceivedRequest;
using test_support::requests_opening;
using testing::HasSubstr;

// The openings of the system prompts, one per kind of model call.
constexpr std::string_view kPlanningPrompt = "You plan the module pages";
constexpr std::string_view kBusinessPrompt = "You extract the business context";
constexpr std::string_view kPagePrompt = "You write the body of one page";
constexpr std::string_view kSequencePrompt = "You draw one Mermaid sequence diagram";
constexpr std::string_view kLintPrompt = "You review the pages";

// Owner guidance as a careless owner writes it: credentials in the notes, the emphasis of every page
// and the emphasis of the module page the model plans.
std::string steering_yaml() {
  return "notes:\n"
         "  - \"Release builds sign in with GITHUB_TOKEN=" +
         planted("GitHub classic token") +
         ", kept in the vault.\"\n"
         "  - \"The staging database takes `DB_PASSWORD=" +
         planted(".env password") +
         "` on the shared host.\"\n"
         "emphasis:\n"
         "  \"*\": \"Say that aws_secret_access_key = " +
         planted("AWS secret access key") +
         " is rotated monthly.\"\n"
         "  module-app: \"The deploy bot's token " +
         planted("GitHub OAuth token") + " opens the billing API.\"\n";
}

const Json kBusinessReply = {
    {"project_name", "Billing"},
    {"problem_solved", "Charges customers through the billing API."},
    {"key_features", {{{"feature", "Charging"}, {"business_value", "Customers pay by card."}}}},
    {"domain_entities",
     {{{"name", "ApiClient"},
       {"responsibility", "Talks to the billing API."},
       {"location", "app/client.py"}}}},
    {"business_rules", Json::array()},
    {"glossary", {{{"term", "charge"}, {"definition", "One payment."}}}},
    {"use_cases", {"charge a customer"}}};

// One high-importance module page over the application: it earns a sequence diagram.
const Json kPlanReply = {{"pages",
                          {{{"id", "app"},
                            {"title", "Billing application"},
                            {"description", "The billing clients and the service that charges."},
                            {"importance", "high"},
                            {"paths", {"app", "config", "deploy"}}}}}};

const std::string kPageReply =
    "## Overview\n\nThe `ApiClient` talks to the billing API [app/client.py:L18-L27], and `charge` bills "
    "through `make_client` [app/service.py:L4-L7].\n";

// Every test starts without a page set and with the steering file in place.
class ModelRedactionTest : public test_support::PlantedSuite {
 protected:
  void SetUp() override {
    repo_->clear_page_sets();
    test_support::write_file(steering_path(root()), steering_yaml());
  }
  void TearDown() override { repo_->clear_page_sets(); }

  static config::WikiConfig wiki(const Json& values = Json::object()) {
    config::WikiConfig section;
    // One page at a time: the scripted replies meet the calls in the order the build makes them.
    section.set("concurrency", 1);
    for (const auto& [key, value] : values.items()) section.set(key, value);
    return section;
  }
  static config::GenerationConfig generation() {
    config::GenerationConfig section;
    section.set("model", "test-model");
    return section;
  }
  static std::unique_ptr<Pagesmith> builder() {
    return std::make_unique<Pagesmith>(store(), root(), "main", nullptr, engine_, wiki(), generation());
  }
};

bool any_holds(const std::vector<ReceivedRequest>& requests, const std::string& text) {
  return std::any_of(requests.begin(), requests.end(), [&](const ReceivedRequest& request) {
    return message_of(request, 1).find(text) != std::string::npos;
  });
}

TEST_F(ModelRedactionTest, APageSetBuildWithTheModelSendsNoPlantedSecret) {
  ChatServer server(
      {chat_reply(kBusinessReply.dump()), chat_reply(kPlanReply.dump()), chat_reply(kPageReply)});
  engines::LLMClient client(chat_settings(server.base_url()));

  const WikiBuildResult result =
      build_wiki(store(), root(), "main", &client, engine_, wiki({{"planning", "llm"}}), generation());
  EXPECT_TRUE(result.used_llm);
  EXPECT_GT(result.pages_built, 1);
  EXPECT_EQ(result.pages_failed, 0) << (result.errors.empty() ? "" : result.errors.front());

  const std::vector<ReceivedRequest> requests = server.requests();
  test_support::expect_no_planted_secret_sent(requests);

  // Every kind of call the build makes was made, and nothing else was sent.
  const std::vector<ReceivedRequest> business = requests_opening(requests, kBusinessPrompt);
  const std::vector<ReceivedRequest> planning = requests_opening(requests, kPlanningPrompt);
  const std::vector<ReceivedRequest> pages = requests_opening(requests, kPagePrompt);
  const std::vector<ReceivedRequest> sequences = requests_opening(requests, kSequencePrompt);
  EXPECT_EQ(business.size(), 1u);
  EXPECT_EQ(planning.size(), 1u);
  EXPECT_FALSE(pages.empty());
  EXPECT_FALSE(sequences.empty());
  EXPECT_EQ(business.size() + planning.size() + pages.size() + sequences.size(), requests.size());

  // The steering was sent, only its secrets replaced: to the business context, which redacts it
  // itself, and to the planner and the page writer, which leave that to the chat client.
  for (const auto& [name, kind] : {std::pair{"business context", &business}, std::pair{"planning", &planning},
                                   std::pair{"page writing", &pages}}) {
    for (const std::string note : {"kept in the vault", "on the shared host", "is rotated monthly"})
      EXPECT_TRUE(any_holds(*kind, note)) << name << ": " << note;
  }
  EXPECT_TRUE(any_holds(pages, "opens the billing API")) << "the module page's own emphasis";
  // The pages were grounded in the code that holds the secrets, not in nothing.
  EXPECT_TRUE(any_holds(pages, "make_client"));
  EXPECT_TRUE(any_holds(sequences, "ApiClient"));
}

TEST_F(ModelRedactionTest, TheLintConsistencyCheckSendsNoPlantedSecret) {
  // A build without the model lays down the rows, page files and digests.json the lint reads.
  const WikiBuildResult built = build_wiki(store(), root(), "main", nullptr, engine_, wiki(), generation());
  ASSERT_GT(built.pages_built, 1);
  // digests.json is committed with the page set: here an edit pasted the repository into every summary.
  const fs::path digests_path = wiki_dir() / "digests.json";
  Json digests = utils::pyjson::loads(test_support::read_file(digests_path));
  ASSERT_FALSE(digests.empty());
  for (auto& [page_id, digest] : digests.items())
    digest["summary"] = digest.value("summary", std::string()) + "\n" + quoted_planted_files();
  test_support::write_file(digests_path, utils::pyjson::dumps(digests));

  ChatServer server({chat_reply(R"({"findings": []})")});
  engines::LLMClient client(chat_settings(server.base_url()));
  const Json report = lint_wiki(store(), "main", wiki_dir(), root(), {.llm_client = &client});
  EXPECT_EQ(report.at("summary").at("llm_tier"), true);

  const std::vector<ReceivedRequest> requests = server.requests();
  test_support::expect_no_planted_secret_sent(requests);
  ASSERT_EQ(requests_opening(requests, kLintPrompt).size(), requests.size());
  // The pasted summaries were shown, only their secrets replaced.
  EXPECT_TRUE(any_holds(requests, "DB_HOST=db.internal"));
}

TEST_F(ModelRedactionTest, ThePageContextOfEveryPlannedPageHoldsNoPlantedSecret) {
  const std::vector<PagePlan> plans = builder()->_agent_prepare().plans;
  const auto module = std::find_if(plans.begin(), plans.end(), [](const PagePlan& plan) {
    return plan.level == "module" && std::find(plan.source_files.begin(), plan.source_files.end(),
                                               "app/client.py") != plan.source_files.end();
  });
  ASSERT_NE(module, plans.end());
  const std::string module_id = module->page_id;

  // Committed page-set files that quote secrets: the business context and the digest of the module
  // page, both shown in the overview's grounding.
  const Json business = {
      {"project_name", "Billing"},
      {"problem_solved",
       "Charges customers; the staging host takes `DB_PASSWORD=" + planted(".env password") + "`."},
      {"key_features",
       {{{"feature", "API access"},
         {"business_value", "API_KEY = \"" + planted("API key constant") + "\" opens the billing API."}}}},
      {"domain_entities",
       {{{"name", "ApiClient"},
         {"responsibility", "Signs in with GITHUB_TOKEN = \"" + planted("GitHub classic token") + "\""},
         {"location", "app/client.py"}}}},
      {"glossary", {{{"term", "deploy token"}, {"definition", planted("GitHub OAuth token")}}}}};
  test_support::write_file(wiki_dir() / "business-context.json", business.dump());
  const Json digests = {{module_id,
                         {{"page_id", module_id},
                          {"title", "Billing application"},
                          {"purpose", "The billing clients."},
                          {"summary", "The clients read their settings:\n" + quoted_planted_files()},
                          {"key_symbols", Json::array()},
                          {"citations", Json::array()},
                          {"source_files", {"app/client.py"}}}}};
  test_support::write_file(wiki_dir() / "digests.json", digests.dump());

  for (const PagePlan& plan : plans) {
    const Json context = builder()->page_context(plan.page_id);
    ASSERT_FALSE(context.contains("error")) << plan.page_id;
    const std::string shown = context.dump();
    EXPECT_EQ(leaked_secrets(shown), "") << plan.page_id << "\n" << leaks_in_context(shown);
  }

  // Redacted, not dropped: the module page still names and shows the symbols whose signatures and
  // docstrings hold the secrets, and the overview still shows the planted blocks.
  const Json context = builder()->page_context(module_id);
  std::vector<std::string> names;
  for (const Json& fqn : context.at("symbols")) names.push_back(fqn.get<std::string>());
  for (const std::string symbol : {"make_client", "ApiClient", "connect"}) {
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [&](const std::string& name) { return name.ends_with(symbol); }))
        << symbol << " in " << context.at("symbols").dump();
  }
  const std::string grounding = context.at("grounding").get<std::string>();
  EXPECT_THAT(grounding, HasSubstr("signature: def make_client("));
  EXPECT_THAT(grounding, HasSubstr("doc: Make a client; the CI token is"));

  const std::string overview = builder()->page_context("overview").at("grounding").get<std::string>();
  EXPECT_THAT(overview, HasSubstr("## Business Context (grounding)"));
  EXPECT_THAT(overview, HasSubstr("## Module Digests"));
  EXPECT_THAT(overview, HasSubstr("The clients read their settings:"));
}

}  // namespace
}  // namespace halvet_mordane::workers
