#pragma once

// The standalone tool server over a committed, indexed repository with planted credentials, its
// user-wide configuration pointing every model client at a loopback service: embeddings and chat at
// one OpenAI-compatible ModelServer (both below `generation.base_url`, as the configuration has it),
// decisions at a DecisionServer that has no opinion. The tests call the tools as an agent does and
// check what the services received.

#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/agentport.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/pyjson.h"
#include "support/decision_leaks.h"
#include "support/decision_server.h"
#include "support/indexed_repo.h"
#include "support/model_server.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::test_support {

// Variables that would otherwise override the configuration written here.
inline const std::vector<std::string>& overriding_variables() {
  static const std::vector<std::string> names = {
      "HALVET_EMBEDDING_BACKEND", "HALVET_LLM_BASE_URL",        "HALVET_LLM_MODEL",
      "HALVET_LLM_PROVIDER",      "HALVET_LLM_EMBEDDING_MODEL", "HALVET_DECISION_ENABLED",
      "HALVET_DECISION_BASE_URL", "HALVET_DECISION_MODEL",      "HALVET_DECISION_SEND_SOURCE",
      "HALVET_WIKI_ENABLED",      "HALVET_PAGECHECK_LLM",
  };
  return names;
}

class PlantedServices {
 public:
  // `decision_lines` and `wiki_lines`: YAML lines, each indented by two spaces, added to the decision
  // and wiki sections (the decision features to switch on, wiki settings).
  explicit PlantedServices(const std::string& decision_lines, const std::string& wiki_lines = "")
      : config_home_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
        decision_key_("HALVET_DECISION_API_KEY", std::string("sk-decision-test")),
        chat_key_("HALVET_LLM_API_KEY", std::string("sk-chat-test")),
        embedding_key_("HALVET_LLM_EMBEDDING_API_KEY", std::string("sk-embedding-test")) {
    for (const std::string& name : overriding_variables()) cleared_.emplace_back(name, std::nullopt);
    write_planted_secrets(repo_.root());
    repo_.commit("planted");
    repo_.index();
    write_file(home_.path() / "config/halvet-mordane/config.yaml",
               "daemon:\n  embedding_backend: openai\n"
               "generation:\n  provider: openai\n  base_url: " +
                   models_.base_url() +
                   "\n  model: test-model\n  embedding_model: test-embedding\n  stream: false\n"
                   "  max_retries: 0\n"
                   "decision:\n  enabled: true\n  base_url: " +
                   decider_.url() + "\n  model: decision-test\n  max_retries: 0\n" + decision_lines +
                   "wiki:\n" + (wiki_lines.empty() ? "  enabled: false\n" : wiki_lines));
    server_.emplace(repo_.repo(), repo_.root());
  }

  const DecisionServer& decider() const { return decider_; }

  // The result object of one tool call, as the agent reads it.
  nlohmann::ordered_json call(const std::string& tool, const nlohmann::ordered_json& arguments) {
    utils::aio::Loop loop;
    return utils::pyjson::loads(loop.run_until_complete(server_->call_tool(tool, arguments)).text);
  }

  // A vector for every symbol under the engine the server's searches use, as the daemon's worker
  // stores them after indexing; the texts of that pass are the worker's tests' concern, here a
  // symbol's kind and name suffice. Returns how many symbols were embedded.
  std::size_t embed_symbols() {
    server_->_ensure_wiki_components();
    engines::EmbeddingEngine& engine = *server_->_embedding_engine();
    const std::vector<models::Symbol> symbols =
        repo_.repo().get_symbols_without_embedding(engine.backend_name(), 1000);
    std::vector<std::string> texts;
    for (const models::Symbol& symbol : symbols) texts.push_back(symbol.kind() + " " + symbol.fqn());
    const std::vector<engines::Embedding> vectors = engine.embed(texts);
    for (std::size_t i = 0; i < symbols.size(); ++i)
      repo_.repo().store_symbol_embedding(*symbols[i].id(), vectors[i], engine.backend_name());
    return symbols.size();
  }

  // No request to either service held a planted credential.
  void expect_nothing_leaked() const {
    expect_no_planted_secret_sent(decider_.requests());
    expect_no_planted_secret_sent(models_.requests());
  }

  // The texts, as sent, of the embedding requests that sent one text holding `marker`: what a query
  // embedded on its own looks like.
  std::vector<std::string> embedded_alone(const std::string& marker) const {
    std::vector<std::string> found;
    for (const ReceivedRequest& request : models_.embedding_requests()) {
      const std::vector<std::string> texts = texts_of_embedding_request(request.body);
      if (texts.size() == 1 && texts[0].find(marker) != std::string::npos) found.push_back(texts[0]);
    }
    return found;
  }

 private:
  TempDir home_;
  ScopedEnv config_home_;
  ScopedEnv decision_key_;
  ScopedEnv chat_key_;
  ScopedEnv embedding_key_;
  std::list<ScopedEnv> cleared_;
  IndexedRepo repo_{/*git=*/true};
  ModelServer models_;
  DecisionServer decider_{no_opinion};
  std::optional<agentport::Agentport> server_;
};

}  // namespace halvet_mordane::test_support
