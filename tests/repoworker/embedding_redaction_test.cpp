// Symbol embeddings of a repository with planted credentials, made by an HTTP embedding service: the
// worker's own background pass with the OpenAI-compatible backend its configuration chooses, and the
// generic backend driven through the engine. Names, signatures and docstrings carry the credentials;
// the loopback service must receive none of them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/repoworker/repo_worker.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/own_user.h"
#include "support/scoped_env.h"
#include "support/secret_leaks.h"

namespace halvet_mordane::repoworker {
namespace {

namespace aio = utils::aio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::LogCapture;
using test_support::ModelServer;
using test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view kLogger = "halvet_mordane.daemon.worker";
// Bounds a wait for something that must happen; never reached when the code is right.
constexpr auto kHangBound = 30s;

// The symbol texts the server received that describe `fqn`.
std::vector<std::string> texts_about(const ModelServer& server, const std::string& fqn) {
  std::vector<std::string> found;
  for (const std::string& text : server.embedded_texts()) {
    if (text.find(" " + fqn + "\n") != std::string::npos) found.push_back(text);
  }
  return found;
}

// make_client's signature holds two secret defaults and its docstring a third: its text must have
// gone, with every one of them replaced.
void expect_make_client_sent_redacted(const ModelServer& server) {
  const std::vector<std::string> texts = texts_about(server, "app.client.make_client");
  ASSERT_EQ(texts.size(), 1u) << server.embedded_texts().size() << " texts embedded";
  EXPECT_NE(texts[0].find("def make_client("), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("[REDACTED]"), std::string::npos) << texts[0];
}

class EmbeddingRedactionTest : public ::testing::Test {
 protected:
  EmbeddingRedactionTest() {
    test_support::write_planted_secrets(repo_.root());
    repo_.commit("planted");
    root_ = fs::canonical(repo_.root());
  }

  test_support::OwnUser user_{"hmer"};
  test_support::IndexedRepo repo_{/*git=*/true};
  fs::path root_;
};

bool embedded(const LogCapture& log) {
  for (const LogCapture::Entry& entry : log.entries()) {
    if (entry.message.starts_with("Embedded ")) return true;
  }
  return false;
}

asio::awaitable<void> run_until_embedded(RepoWorker* worker, const LogCapture* log) {
  co_await worker->start();
  const auto deadline = aio::Clock::now() + kHangBound;
  while (!embedded(*log) && aio::Clock::now() < deadline) co_await aio::sleep(5ms);
  co_await worker->stop();
}

TEST_F(EmbeddingRedactionTest, TheWorkersPassSendsSymbolsToTheOpenAIServiceOnlyRedacted) {
  ModelServer server;
  const ScopedEnv backend("HALVET_EMBEDDING_BACKEND", "openai");
  const ScopedEnv base_url("HALVET_LLM_BASE_URL", server.base_url());
  const ScopedEnv model("HALVET_LLM_EMBEDDING_MODEL", "test-embedding");
  const ScopedEnv key("HALVET_LLM_EMBEDDING_API_KEY", "sk-embed-test");
  LogCapture log(kLogger);
  RepoWorkerOptions options;
  options.watch_files = false;
  options.poll_branches = false;
  options.resolve_edges = false;
  // The loop outlives the worker: a job of the worker's pool that ends after its stop still posts its
  // completion to the loop, and the worker's destruction waits for such jobs.
  aio::Loop loop;
  RepoWorker worker(root_, options);
  loop.run_until_complete(run_until_embedded(&worker, &log));

  ASSERT_TRUE(embedded(log)) << testing::PrintToString(log.lines());
  ASSERT_FALSE(server.embedding_requests().empty());
  for (const test_support::ReceivedRequest& request : server.embedding_requests())
    EXPECT_EQ(request.path, "/v1/embeddings");
  expect_make_client_sent_redacted(server);
  test_support::expect_no_planted_secret_sent(server.requests());
}

// The worker builds its engine from the configuration, which has no `api_url` to give the generic
// backend; the engine is driven here with the texts the pass makes of each symbol (kind and name,
// signature, docstring), read from a real index.
TEST_F(EmbeddingRedactionTest, TheGenericEndpointReceivesSymbolTextsOnlyRedacted) {
  repo_.index();
  ModelServer server;
  engines::EmbeddingEngine engine(Json{{"backend", "api"}, {"api_url", server.api_url()}});
  const std::vector<models::Symbol> symbols =
      repo_.repo().get_symbols_without_embedding(engine.backend_name(), 1000);
  ASSERT_FALSE(symbols.empty());
  std::vector<std::string> texts;
  for (const models::Symbol& symbol : symbols) {
    std::string text = symbol.kind() + " " + symbol.fqn();
    if (symbol.signature()) text += "\n" + *symbol.signature();
    if (symbol.docstring()) text += "\n" + *symbol.docstring();
    texts.push_back(std::move(text));
  }

  const std::vector<engines::Embedding> vectors = engine.embed(texts);

  EXPECT_EQ(engine.backend_name(), "api:api");
  EXPECT_EQ(vectors.size(), texts.size());
  expect_make_client_sent_redacted(server);
  test_support::expect_no_planted_secret_sent(server.requests());
}

}  // namespace
}  // namespace halvet_mordane::repoworker
