// Semantic search finds only symbols that have a vector from the active embedding backend. After each
// delta pass the worker embeds the symbols that have none, in batches off the loop, so that a
// long model call never holds up the tools.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/worker/impl.h"

namespace halvet_mordane::worker {

namespace {

namespace aio = utils::aio;

constexpr std::int64_t kEmbeddingBatch = 64;

// An explicit backend in the configuration (or its environment override). Left at "auto", detection
// would settle on the built-in TF-IDF fallback on most machines, whose vectors are not worth the
// writes; such a repository is embedded only once someone chooses a backend.
bool embeddings_configured(const std::filesystem::path& repo) {
  config::EffectiveConfigOptions options;
  options.create_if_missing = false;  // serving never writes into the repository's configuration
  return config::load_effective_config(repo, options).daemon.embedding_backend() != "auto";
}

std::string embedding_text(const models::Symbol& symbol) {
  std::string text = symbol.kind() + " " + symbol.fqn();
  if (symbol.signature()) text += "\n" + *symbol.signature();
  if (symbol.docstring()) text += "\n" + *symbol.docstring();
  return text;
}

// One batch: the symbols still without a vector, embedded and stored; how many were read.
std::int64_t embed_batch(engines::EmbeddingEngine& engine, storage::Repository& repository) {
  const std::string model = engine.backend_name();
  const std::vector<models::Symbol> symbols =
      repository.get_symbols_without_embedding(model, kEmbeddingBatch);
  if (symbols.empty()) return 0;
  std::vector<std::string> texts;
  texts.reserve(symbols.size());
  for (const models::Symbol& symbol : symbols) texts.push_back(embedding_text(symbol));
  const std::vector<engines::Embedding> vectors = engine.embed(texts);
  if (vectors.size() != symbols.size())
    throw std::runtime_error("the embedding backend answered a wrong count");
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i].id()) repository.store_symbol_embedding(*symbols[i].id(), vectors[i], model);
  }
  return static_cast<std::int64_t>(symbols.size());
}

}  // namespace

asio::awaitable<void> embed_missing(RepoWorker::Impl* impl) {
  const std::filesystem::path repo = impl->repo;
  auto configured = [repo] { return embeddings_configured(repo); };
  const bool wanted = co_await aio::run_blocking(impl->pool, std::move(configured));
  if (!wanted) {
    worker_log().debug("No embedding backend chosen for %s; symbols are not embedded", repo.string());
    co_return;
  }
  agentport::Agentport* tools = impl->tools.get();
  // The engine semantic search uses, so that the vectors carry the name its queries look for.
  auto prepare = [tools] { tools->_ensure_wiki_components(); };
  co_await aio::run_blocking(impl->pool, std::move(prepare));
  engines::EmbeddingEngine* engine = tools->_embedding_engine.get();
  storage::Repository* repository = impl->repository.get();
  std::int64_t embedded = 0;
  for (;;) {
    auto batch = [engine, repository] { return embed_batch(*engine, *repository); };
    const std::int64_t count = co_await aio::run_blocking(impl->pool, std::move(batch));
    embedded += count;
    // A short batch was the last: symbols that could not be stored are not asked for again.
    if (count < kEmbeddingBatch) break;
  }
  if (embedded > 0) worker_log().info("Embedded %d symbols of %s", embedded, repo.string());
}

}  // namespace halvet_mordane::worker
