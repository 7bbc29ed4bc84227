// The edge rebinding pass over an index of a repository with planted credentials: the candidates'
// signatures carry secret default arguments and the referencing body a key of its own, and the
// loopback decision endpoint must receive none of them, only their redacted forms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/workers/linkarbiter.h"
#include "support/decision_leaks.h"
#include "support/decision_server.h"
#include "support/indexed_repo.h"
#include "support/model_server.h"

namespace halvet_mordane::workers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::planted;

// The planted repository, a second module that defines `make_client` and `connect` again with other
// secrets as defaults, and a job that calls both names without importing either: the indexer can only
// guess between app/client.py and app/legacy.py, so the pass asks about every candidate's signature.
// The job's file sorts after both modules, so that both definitions are known when it is indexed.
void write_ambiguous_planted_repo(test_support::IndexedRepo& repo) {
  test_support::write_planted_secrets(repo.root());
  repo.write("app/legacy.py", "def make_client(token=\"" + planted("GitHub classic token") +
                                  "\", password=\"" + planted("password in a docstring") +
                                  "\"):\n    return None\n\n\n"
                                  "def connect(url=\"postgres://billing:" +
                                  planted("database URL password") + "@db.legacy/prod\", password=\"" +
                                  planted("short password") + "\"):\n    return url\n");
  repo.write("tasks/nightly.py",
             "def nightly():\n    key_id = \"" + planted("AWS access key id") +
                 "\"\n    client = make_client()\n    return connect() or client or key_id\n");
}

engines::DecisionConfig resolving(const std::string& url) {
  engines::DecisionConfig config;
  config.enabled = true;
  config.base_url = url;
  config.model = "edge-model";
  config.api_key = "sk-edge-test";
  config.max_retries = 0;
  config.send_source = true;
  config.resolve_edges = true;
  return config;
}

// The option texts of the candidates (every criterion but "external").
std::vector<std::string> candidate_texts(const Json& request) {
  std::vector<std::string> texts;
  for (const auto& [id, text] : request["questions"]["target"]["criteria"].items()) {
    if (id != EXTERNAL) texts.push_back(text.get<std::string>());
  }
  return texts;
}

TEST(LinkarbiterRedaction, CandidateSignaturesAndTheBodyReachTheModelOnlyRedacted) {
  test_support::IndexedRepo repo;
  write_ambiguous_planted_repo(repo);
  repo.index();
  test_support::DecisionServer server(test_support::no_opinion);

  const ResolveSummary summary =
      resolve_ambiguous_edges(repo.repo(), repo.root(), engines::DecisionClient(resolving(server.url())));

  const std::vector<Json> requests = server.requests();
  ASSERT_FALSE(requests.empty()) << summary.as_dict();
  test_support::expect_no_planted_secret_sent(requests);
  std::set<std::string> asked;
  for (const Json& request : requests) {
    const std::string name = request["state"]["referenced_name"];
    asked.insert(name);
    // The signatures still go, with their secrets replaced: a pass that dropped them would not show
    // that the redaction works, and would leave the model nothing to choose by.
    if (name != "make_client" && name != "connect") continue;
    const std::vector<std::string> candidates = candidate_texts(request);
    ASSERT_EQ(candidates.size(), 2u) << request.dump(2);
    for (const std::string& text : candidates) {
      EXPECT_NE(text.find("def " + name + "("), std::string::npos) << text;
      EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(asked.contains("make_client"));
  EXPECT_TRUE(asked.contains("connect"));
}

}  // namespace
}  // namespace halvet_mordane::workers
