// After each index pass the worker asks the decision model to rebind the edges the indexer could only
// guess, when the owner has switched that on and consented to sending source. The pass blocks on model
// calls, so it runs on the blocking pool; it runs after a pass has ended and while the writers' lock
// is still held, so that no index pass writes edges beside it.

#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/repoworker/impl.h"
#include "halvet_mordane/workers/linkarbiter.h"

namespace halvet_mordane::repoworker {

namespace {

namespace aio = utils::aio;

// The pass's summary, or nothing when the configuration does not ask for it.
std::optional<Json> resolve_now(const std::filesystem::path& repo, storage::Repository& repository) {
  config::EffectiveConfigOptions options;
  options.create_if_missing = false;  // serving never writes into the repository's configuration
  const config::Config config = config::load_effective_config(repo, options);
  auto cache = std::make_shared<engines::RepositoryDecisionCache>(repository);
  const engines::DecisionClient client = engines::build_decision_client_from_config(config, std::move(cache));
  if (!client.feature_enabled("resolve_edges") || !client.config().send_source) return std::nullopt;
  return workers::resolve_ambiguous_edges(repository, repo, client).as_dict();
}

}  // namespace

asio::awaitable<void> resolve_edges_after_pass(RepoWorker::Impl* impl) {
  const std::filesystem::path repo = impl->repo;
  storage::Repository* repository = impl->repository.get();
  agentport::RepoServices* services = impl->services.get();
  try {
    auto run = [repo, repository] { return resolve_now(repo, *repository); };
    std::optional<Json> summary = co_await aio::run_blocking(impl->pool, std::move(run));
    if (summary) services->set_edge_resolution(*summary);
  } catch (const std::exception& error) {
    if (aio::is_cancellation(std::current_exception())) throw;
    worker_log().exception("Resolving ambiguous edges of %s failed", repo.string());
    Json failed = Json::object();
    failed["error"] = error.what();
    services->set_edge_resolution(failed);
  }
}

}  // namespace halvet_mordane::repoworker
