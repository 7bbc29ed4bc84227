// The model clients of the standalone server. It starts without any, so that a server that only
// answers index queries never reads the configuration or reaches a model service; the first call that
// needs them builds them, and they are kept for the server's life (a configuration change reaches them
// only after a restart).

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "halvet_mordane/agentport.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"

namespace halvet_mordane::agentport {

namespace {

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The embedding key: its own variable when set and not empty, else the chat key, which may be unset.
Json openai_embedding_key() {
  const std::optional<std::string> own = environment_value("HALVET_LLM_EMBEDDING_API_KEY");
  if (own && !own->empty()) return *own;
  const std::optional<std::string> shared = environment_value("HALVET_LLM_API_KEY");
  return shared ? Json(*shared) : Json(nullptr);
}

std::unique_ptr<engines::EmbeddingEngine> build_embedding_engine(const config::Config& config) {
  const std::string backend = config.daemon.embedding_backend();
  // "auto" lets the engine detect its backend on first use.
  if (backend == "auto") return std::make_unique<engines::EmbeddingEngine>();
  Json mapping = Json::object();
  mapping["backend"] = backend;
  if (backend == "openai") {
    // Embeddings come from the same endpoint that serves the chat completions.
    mapping["base_url"] = config.generation.base_url();
    const Json key = openai_embedding_key();
    if (!key.is_null()) mapping["api_key"] = key;
    const std::string model = config.generation.embedding_model();
    mapping["model_name"] = model.empty() ? std::string("text-embedding-3-small") : model;
  }
  return std::make_unique<engines::EmbeddingEngine>(mapping);
}

config::Config load_configuration(const std::optional<std::filesystem::path>& repo_root) {
  if (!repo_root) return config::load_global_config();
  config::EffectiveConfigOptions options;
  // Serving never writes into the repository's configuration.
  options.create_if_missing = false;
  return config::load_effective_config(*repo_root, options);
}

}  // namespace

void Agentport::_ensure_wiki_components() {
  // The documentation tool reaches here from a worker thread and a semantic search from the loop:
  // one lock over the whole build, so that each field is built once and seen only whole.
  const std::lock_guard<std::mutex> guard(clients_lock_);
  if (!_global_config) _global_config = std::make_unique<config::Config>(load_configuration(repo_root));
  if (!_embedding_engine) _embedding_engine = build_embedding_engine(*_global_config);
  if (!_llm_client) {
    _llm_client =
        std::make_unique<engines::LLMClient>(engines::build_llm_client_from_config(*_global_config));
  }
  if (!_decision_client) {
    auto cache = std::make_shared<engines::RepositoryDecisionCache>(repository);
    _decision_client = std::make_unique<engines::DecisionClient>(
        engines::build_decision_client_from_config(*_global_config, std::move(cache)));
  }
}

}  // namespace halvet_mordane::agentport
