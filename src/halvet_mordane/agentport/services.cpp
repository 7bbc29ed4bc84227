// The services one repository's tools and passes share. The model clients are left unbuilt until a
// call needs them, so that a server that only answers index queries never reads the configuration or
// reaches a model service; once built they are kept for the services' life (a configuration change
// reaches them only after a restart).

#include "halvet_mordane/agentport/services.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"

namespace halvet_mordane::agentport {

namespace {

using Json = nlohmann::ordered_json;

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

RepoServices::RepoServices(storage::Repository& repository, std::optional<std::filesystem::path> repo_root)
    : repository_(repository), repo_root_(std::move(repo_root)) {}

RepoServices::~RepoServices() = default;

workers::Indexer& RepoServices::replace_indexer() {
  if (!repo_root_) throw std::logic_error("an indexer needs the repository root");
  indexer_ = std::make_unique<workers::Indexer>(repository_, *repo_root_);
  indexer_->follow_configuration();
  return *indexer_;
}

workers::Indexer& RepoServices::current_indexer() {
  return indexer_ ? *indexer_ : replace_indexer();
}

void RepoServices::ensure_model_clients() {
  // The documentation tool reaches here from a worker thread and a semantic search from the loop:
  // one lock over the whole build, so that each client is built once and seen only whole.
  const std::lock_guard<std::mutex> guard(clients_lock_);
  if (!config_) config_ = std::make_unique<config::Config>(load_configuration(repo_root_));
  if (!embedding_engine_) embedding_engine_ = build_embedding_engine(*config_);
  if (!llm_client_) {
    llm_client_ = std::make_unique<engines::LLMClient>(engines::build_llm_client_from_config(*config_));
  }
  if (!decision_client_) {
    auto cache = std::make_shared<engines::RepositoryDecisionCache>(repository_);
    decision_client_ = std::make_unique<engines::DecisionClient>(
        engines::build_decision_client_from_config(*config_, std::move(cache)));
  }
}

void RepoServices::set_status(std::string status, std::string branch, std::int64_t progress) {
  const bool in_progress = status == "indexing";
  status_ = std::move(status);
  branch_ = std::move(branch);
  progress_ = progress;
  if (status_listener_) status_listener_(in_progress, progress);
}

void RepoServices::set_branch(std::string branch) {
  set_status(status_, std::move(branch), progress_);
}

void RepoServices::set_status_listener(
    std::function<void(bool in_progress, std::int64_t progress)> listener) {
  status_listener_ = std::move(listener);
}

void RepoServices::begin_pass(bool first_index) {
  building_first_index_ = first_index;
  set_status("indexing", branch_, 0);
}

void RepoServices::end_pass(std::optional<std::string> failure) {
  building_first_index_ = false;
  last_pass_error_ = std::move(failure);
  if (last_pass_error_) {
    set_status("error", branch_, 0);
  } else {
    set_status("ready", branch_, 100);
  }
}

void RepoServices::set_edge_resolution(const Json& summary) {
  edge_resolution_ = std::make_unique<const Json>(summary);
}

}  // namespace halvet_mordane::agentport
