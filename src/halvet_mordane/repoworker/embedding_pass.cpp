// Semantic search finds only symbols that have a vector from the active embedding backend. After each
// delta pass the worker embeds the symbols that have none, in batches off the loop, so that a
// long model call never holds up the tools. The backend is chosen ahead of time, when the worker
// starts (warm_up_embeddings), so that loading a local model never waits for the first pass.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/repoworker/impl.h"

namespace halvet_mordane::repoworker {

namespace {

namespace aio = utils::aio;

constexpr std::int64_t kEmbeddingBatch = 64;
// A batch holds the database for its read and its write, and a tool call arriving then waits for it:
// batches start only once no call has been answered for a moment. A busy agent still sees the pass
// move on by one batch at least this often.
constexpr auto kQuietBeforeBatch = std::chrono::milliseconds(20);
constexpr auto kLongestYield = std::chrono::seconds(1);

struct Batch {
  std::int64_t read = 0;
  // The id the next batch starts after, so that it begins where this one ended.
  std::int64_t last_id = 0;
};

// One batch: the next symbols after `after_id` still without a vector, embedded and stored.
Batch embed_batch(engines::EmbeddingEngine& engine, storage::Repository& repository, std::int64_t after_id) {
  const std::string model = engine.backend_name();
  const std::vector<models::Symbol> symbols =
      repository.get_symbols_without_embedding(model, kEmbeddingBatch, after_id);
  if (symbols.empty()) return {0, after_id};
  std::vector<std::string> texts;
  texts.reserve(symbols.size());
  for (const models::Symbol& symbol : symbols) texts.push_back(engines::symbol_embedding_text(symbol));
  const std::vector<engines::Embedding> vectors = engine.embed(texts);
  if (vectors.size() != symbols.size())
    throw std::runtime_error("the embedding backend answered a wrong count");
  std::vector<std::pair<std::int64_t, std::vector<double>>> stored;
  stored.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i].id()) stored.emplace_back(*symbols[i].id(), vectors[i]);
  }
  repository.store_symbol_embeddings(stored, model);
  return {static_cast<std::int64_t>(symbols.size()), symbols.back().id().value_or(after_id)};
}

asio::awaitable<void> yield_to_calls(RepoWorker::Impl* impl) {
  const aio::Clock::time_point started = aio::Clock::now();
  while (aio::Clock::now() - started < kLongestYield) {
    const aio::Clock::time_point now = aio::Clock::now();
    if (impl->calls_in_flight == 0 && now - impl->last_call_ended >= kQuietBeforeBatch) co_return;
    // A call that waits for the next pass is held up by this pass, not by its batches' hold on the
    // database: yielding to it would only keep it waiting.
    if (impl->pass_awaited()) co_return;
    co_await aio::sleep(kQuietBeforeBatch);
  }
}

}  // namespace

asio::awaitable<void> embed_missing(RepoWorker::Impl* impl) {
  const std::filesystem::path repo = impl->repo;
  agentport::RepoServices* services = impl->services.get();
  // The engine semantic search uses, so that the vectors carry the name its queries look for. Every
  // backend embeds, the built-in fallback too: without vectors semantic search answers nothing.
  auto prepare = [services] { services->ensure_model_clients(); };
  co_await aio::run_blocking(impl->pool, std::move(prepare));
  engines::EmbeddingEngine* engine = services->embedding_engine();
  storage::Repository* repository = impl->repository.get();
  // Vectors of another backend are never compared with this one's: the symbols that hold only those
  // are embedded again below, as symbols without a vector of this backend.
  auto migrated = [engine, repository] { return engine->check_backend_migration(*repository); };
  if (co_await aio::run_blocking(impl->pool, std::move(migrated))) {
    worker_log().info("Symbols of %s are embedded again with %s", repo.string(), engine->backend_name());
  }
  std::int64_t embedded = 0;
  std::int64_t after_id = 0;
  for (;;) {
    co_await yield_to_calls(impl);
    // The rest waits for the pass after the one a call waits for; that pass's embeddings take it.
    if (impl->pass_awaited()) break;
    auto batch = [engine, repository, after_id] { return embed_batch(*engine, *repository, after_id); };
    const Batch done = co_await aio::run_blocking(impl->pool, std::move(batch));
    embedded += done.read;
    after_id = done.last_id;
    // A short batch was the last: symbols that could not be stored are not asked for again.
    if (done.read < kEmbeddingBatch) break;
  }
  if (embedded > 0) worker_log().info("Embedded %d symbols of %s", embedded, repo.string());
}

asio::awaitable<void> warm_up_embeddings(RepoWorker::Impl* impl) {
  agentport::RepoServices* services = impl->services.get();
  auto warm_up = [services] {
    services->ensure_model_clients();
    services->embedding_engine()->warm_up_async();
  };
  co_await aio::run_blocking(impl->pool, std::move(warm_up));
}

}  // namespace halvet_mordane::repoworker
