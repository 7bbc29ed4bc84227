// The semantic symbol search of the standalone tool server over a repository with planted
// credentials, the agent's query holding credentials of its own: the query goes to the HTTP embedding
// service and, with the shortlist's docstrings and signatures, to the decision model's rerank. Neither
// loopback service may receive any planted value.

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

// An agent that pastes what it found into its question.
std::string query_with_secrets() {
  return "which billing client signs in with the token " + planted("GitHub classic token") +
         " and password=\"" + planted("password in a docstring") +
         "\" against postgres://billing:" + planted("database URL password") + "@db.internal/prod";
}

TEST(SemanticRedaction, TheQueryAndTheRerankListingReachTheServicesOnlyRedacted) {
  test_support::PlantedServices services("  search_rerank: true\n");
  ASSERT_GT(services.embed_symbols(), 0u);

  const Json result =
      services.call("search", Json{{"action", "semantic"}, {"query", query_with_secrets()}, {"limit", 5}});

  ASSERT_FALSE(result.value("results", Json::array()).empty()) << result;
  EXPECT_TRUE(result.contains("decisions")) << result;
  const std::vector<std::string> queries = services.embedded_alone("which billing client signs in");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_NE(queries[0].find("[REDACTED]"), std::string::npos) << queries[0];
  const std::vector<Json> reranks = services.decider().requests();
  ASSERT_EQ(reranks.size(), 1u);
  const Json& state = reranks[0]["state"];
  EXPECT_NE(state["query"].get<std::string>().find("[REDACTED]"), std::string::npos) << state.dump(2);
  EXPECT_FALSE(state["candidates"].empty()) << state.dump(2);
  services.expect_nothing_leaked();
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
