// The services one repository's tools and passes share, over a real index of a real git repository:
// how passes move the status, what a tool server built over them answers, the indexer they keep and
// the model clients they build once.

#include "halvet_mordane/agentport/services.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvet_mordane/agentport.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::agentport {
namespace {

using Json = nlohmann::ordered_json;

class RepoServicesTest : public ::testing::Test {
 protected:
  RepoServicesTest()
      : repo(true),
        config_home("XDG_CONFIG_HOME", (home.path() / "config").string()),
        embedding_key("HALVET_LLM_EMBEDDING_API_KEY", std::nullopt),
        chat_key("HALVET_LLM_API_KEY", std::nullopt) {
    repo.write("pkg/core.py", "def helper():\n    return 1\n");
    repo.commit("initial");
    repo.index();
  }

  static Json call_json(Agentport& server, const std::string& name, const Json& arguments = Json::object()) {
    utils::aio::Loop loop;
    return utils::pyjson::loads(loop.run_until_complete(server.call_tool(name, arguments)).text);
  }

  test_support::TempDir home;
  test_support::IndexedRepo repo;
  test_support::ScopedEnv config_home;
  test_support::ScopedEnv embedding_key;
  test_support::ScopedEnv chat_key;
};

// Each step as a pass or the branch poller takes it, and the whole status after it. A failure is kept
// through the branch change and the next pass's start, until a pass ends well.
TEST_F(RepoServicesTest, PassesAndBranchChangesMoveTheStatusAndTellTheListener) {
  struct Step {
    std::string what;
    std::function<void(RepoServices&)> act;
    std::string status;
    std::string branch;
    std::int64_t progress;
    bool first_index;
    std::optional<std::string> error;
  };
  const std::vector<Step> steps = {
      {"first pass begins", [](RepoServices& s) { s.begin_pass(true); }, "indexing", "main", 0, true, {}},
      {"it fails", [](RepoServices& s) { s.end_pass("disk full"); }, "error", "main", 0, false, "disk full"},
      {"branch changes", [](RepoServices& s) { s.set_branch("dev"); }, "error", "dev", 0, false, "disk full"},
      {"next pass begins", [](RepoServices& s) { s.begin_pass(false); }, "indexing", "dev", 0, false,
       "disk full"},
      {"it ends well", [](RepoServices& s) { s.end_pass(std::nullopt); }, "ready", "dev", 100, false, {}},
  };
  RepoServices services(repo.repo(), repo.root());
  EXPECT_EQ(services.status(), "ready");
  EXPECT_EQ(services.branch(), "main");
  EXPECT_EQ(services.progress(), 100);
  std::vector<std::pair<bool, std::int64_t>> heard;
  services.set_status_listener(
      [&heard](bool in_progress, std::int64_t progress) { heard.emplace_back(in_progress, progress); });
  for (const Step& step : steps) {
    step.act(services);
    EXPECT_EQ(services.status(), step.status) << step.what;
    EXPECT_EQ(services.branch(), step.branch) << step.what;
    EXPECT_EQ(services.progress(), step.progress) << step.what;
    EXPECT_EQ(services.building_first_index(), step.first_index) << step.what;
    EXPECT_EQ(services.last_pass_error(), step.error) << step.what;
    ASSERT_FALSE(heard.empty()) << step.what;
    EXPECT_EQ(heard.back(), std::make_pair(step.status == "indexing", step.progress)) << step.what;
  }
  EXPECT_EQ(heard.size(), steps.size());
}

// The worker's case: the services are the host's, several servers may come and go over them, and
// what the host's passes set is what the tools answer.
TEST_F(RepoServicesTest, AServerOverBorrowedServicesAnswersWithTheirStatusAndLetsGoOfThem) {
  RepoServices services(repo.repo(), repo.root());
  services.set_branch("trunk");
  engines::EmbeddingEngine* engine = nullptr;
  {
    Agentport server(services);
    services.begin_pass(true);
    const Json building = call_json(server, "status");
    EXPECT_EQ(building["status"], "indexing") << building;
    EXPECT_EQ(building["branch"], "trunk") << building;
    EXPECT_NE(building["message"].get<std::string>().find("first time"), std::string::npos) << building;
    // The server's context-pack builder hears of the host's pass.
    EXPECT_EQ(call_json(server, "context", Json{{"task", "helper"}})["indexing_in_progress"], true);

    services.end_pass("database or disk is full");
    services.set_edge_resolution(Json{{"resolved", 2}});
    const Json failed = call_json(server, "status");
    EXPECT_EQ(failed["status"], "error") << failed;
    EXPECT_NE(failed["message"].get<std::string>().find("database or disk is full"), std::string::npos);
    EXPECT_EQ(failed["edge_resolution"], (Json{{"resolved", 2}})) << failed;
    EXPECT_EQ(call_json(server, "context", Json{{"task", "helper"}})["indexing_in_progress"], false);

    server._ensure_wiki_components();
    engine = services.embedding_engine();
    ASSERT_NE(engine, nullptr);
  }
  // The server that is gone hears nothing more; the next one finds the status and the clients as the
  // services kept them.
  services.end_pass(std::nullopt);
  Agentport next(services);
  EXPECT_EQ(next._embedding_engine(), engine);
  EXPECT_EQ(next._status(), "ready");
  EXPECT_EQ(call_json(next, "status")["branch"], "trunk");
}

TEST_F(RepoServicesTest, TheIndexerIsKeptUntilReplacedAndNeedsTheRoot) {
  RepoServices services(repo.repo(), repo.root());
  EXPECT_EQ(services.indexer(), nullptr);
  workers::Indexer& first = services.current_indexer();
  EXPECT_EQ(&services.current_indexer(), &first);
  first.stats.record_completion("full", 1.0, 1, 0);
  Agentport server(services);
  EXPECT_EQ(call_json(server, "status")["last_index"]["type"], "full");
  // A replacement starts with no completed pass, and the status reports it from then on.
  workers::Indexer& second = services.replace_indexer();
  EXPECT_EQ(services.indexer(), &second);
  EXPECT_EQ(call_json(server, "status")["last_index"], nullptr);

  RepoServices rootless(repo.repo());
  EXPECT_THROW(rootless.current_indexer(), std::logic_error);
  EXPECT_EQ(rootless.indexer(), nullptr);
}

// A call on the pool, a page build and the loop may all ask first: each client is built once, from the
// repository's configuration, and every caller sees the same ones.
TEST_F(RepoServicesTest, ModelClientsAreBuiltOnceWhicheverThreadAsksFirst) {
  test_support::write_file(repo.root() / "memory/codebase-index/config.yaml",
                           "daemon:\n  embedding_backend: tfidf\n");
  RepoServices services(repo.repo(), repo.root());
  EXPECT_EQ(services.config(), nullptr);
  EXPECT_EQ(services.embedding_engine(), nullptr);
  struct Seen {
    const void* config = nullptr;
    const void* engine = nullptr;
    const void* chat = nullptr;
    const void* decision = nullptr;
  };
  std::vector<Seen> seen(4);
  {
    std::vector<std::jthread> callers;
    for (Seen& mine : seen) {
      callers.emplace_back([&services, &mine] {
        services.ensure_model_clients();
        mine = Seen{services.config(), services.embedding_engine(), services.llm_client(),
                    services.decision_client()};
      });
    }
  }
  ASSERT_NE(services.embedding_engine(), nullptr);
  EXPECT_NE(services.llm_client(), nullptr);
  EXPECT_NE(services.decision_client(), nullptr);
  EXPECT_EQ(services.embedding_engine()->backend_name(), "tfidf:sparse");
  for (const Seen& one : seen) {
    EXPECT_EQ(one.config, services.config());
    EXPECT_EQ(one.engine, services.embedding_engine());
    EXPECT_EQ(one.chat, services.llm_client());
    EXPECT_EQ(one.decision, services.decision_client());
  }
}

}  // namespace
}  // namespace halvet_mordane::agentport
