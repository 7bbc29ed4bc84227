#pragma once

// What the tools of one repository and the passes that keep its index share: the index, the indexer
// whose progress the status reports, the model clients and the service status. Whoever serves the
// repository owns one (the daemon's worker, the standalone `mcp` entry) and hands it to the tool server
// by reference, so that the passes change the status through these methods instead of reaching into
// the tool server.
//
// Threading: the status, the indexer and the edge-resolution summary belong to the event-loop thread:
// the passes, the forced reindex and the status tool read and write them there, between suspension
// points, so that one status answer never mixes two states. Only `building_first_index` is read by the
// calls off the loop too, and is atomic. The model clients are built once, under one lock, from
// whichever thread needs them first (a call on the pool, a page build, the loop); once built they are
// never replaced, so a caller that has returned from `ensure_model_clients` reads them without a lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace halvet_mordane::storage {
class Repository;
}
namespace halvet_mordane::workers {
class Indexer;
}
namespace halvet_mordane::engines {
class EmbeddingEngine;
class DecisionClient;
class LLMClient;
}  // namespace halvet_mordane::engines
namespace halvet_mordane::config {
struct Config;
}

namespace halvet_mordane::agentport {

class RepoServices {
 public:
  // `repository` is borrowed and must outlive the services; `repo_root` absent: a server of an index
  // without its repository (no reindex, no passes, the user-wide configuration).
  explicit RepoServices(storage::Repository& repository,
                        std::optional<std::filesystem::path> repo_root = std::nullopt);
  ~RepoServices();
  RepoServices(const RepoServices&) = delete;
  RepoServices& operator=(const RepoServices&) = delete;

  storage::Repository& repository() const noexcept { return repository_; }
  const std::optional<std::filesystem::path>& repo_root() const noexcept { return repo_root_; }

  // --- the indexer (loop thread) -----------------------------------------------------------------------

  // The indexer of the latest pass or reindex, whose progress, phase and last pass the status reports;
  // none until the first.
  workers::Indexer* indexer() const noexcept { return indexer_.get(); }
  // A new indexer over the index, following the repository's configuration, in place of the one before
  // (whose record of completed passes the status then stops reporting). Needs the repository root.
  workers::Indexer& replace_indexer();
  // The current indexer, made as `replace_indexer` makes one when there is none.
  workers::Indexer& current_indexer();

  // --- the model clients (any thread) --------------------------------------------------------------------

  // Builds whichever of the configuration, embedding engine, chat client and decision client is still
  // missing, in this order, once each; a failed step leaves those after it missing, and the next call
  // tries them again. The configuration is the repository's effective one (never created), or the
  // user-wide one without a root.
  void ensure_model_clients();
  // Each none until `ensure_model_clients` has built it.
  config::Config* config() const noexcept { return config_.get(); }
  engines::EmbeddingEngine* embedding_engine() const noexcept { return embedding_engine_.get(); }
  engines::LLMClient* llm_client() const noexcept { return llm_client_.get(); }
  engines::DecisionClient* decision_client() const noexcept { return decision_client_.get(); }

  // --- the service status (loop thread) -----------------------------------------------------------------

  // "ready", "indexing" or "error".
  const std::string& status() const noexcept { return status_; }
  // The branch the status reports: "main" until the host sets the one it serves.
  const std::string& branch() const noexcept { return branch_; }
  // Percent: 100 when idle or after a pass that ended well, 0 from the start of a pass until it ends
  // and after a failed one.
  std::int64_t progress() const noexcept { return progress_; }
  // Stores the three, then tells the status listener.
  void set_status(std::string status, std::string branch, std::int64_t progress = 100);
  // The served branch changed; the status word and progress stay.
  void set_branch(std::string branch);
  // Called with whether the status is "indexing" and the progress on every change of the status; the
  // tool server passes it on to its context-pack builder. One at a time: a later one replaces it.
  // Empty: nobody is told.
  void set_status_listener(std::function<void(bool in_progress, std::int64_t progress)> listener);

  // A pass begins: "indexing" at 0 on the current branch; `first_index` when the index held no file as
  // it began, so that answers meanwhile say they come from part of the repository only.
  void begin_pass(bool first_index);
  // A pass ended: "ready" at 100, or "error" at 0 with `failure` kept for the status until a pass ends
  // well. A failed pass may have stored part of what it found: the status must not call that ready.
  void end_pass(std::optional<std::string> failure);
  // Read by the calls off the loop too.
  bool building_first_index() const noexcept { return building_first_index_.load(); }
  // Why the latest pass failed, until a pass ends well.
  const std::optional<std::string>& last_pass_error() const noexcept { return last_pass_error_; }

  // The last rebinding of ambiguous edges (its summary, or an object holding its "error"), shown by
  // the index status once set; none before.
  const nlohmann::ordered_json* edge_resolution() const noexcept { return edge_resolution_.get(); }
  void set_edge_resolution(const nlohmann::ordered_json& summary);

 private:
  storage::Repository& repository_;
  const std::optional<std::filesystem::path> repo_root_;

  std::unique_ptr<workers::Indexer> indexer_;

  std::mutex clients_lock_;  // held while the four clients below are built
  std::unique_ptr<config::Config> config_;
  std::unique_ptr<engines::EmbeddingEngine> embedding_engine_;
  std::unique_ptr<engines::LLMClient> llm_client_;
  std::unique_ptr<engines::DecisionClient> decision_client_;

  std::string status_ = "ready";
  std::string branch_ = "main";
  std::int64_t progress_ = 100;
  std::function<void(bool, std::int64_t)> status_listener_;
  std::atomic<bool> building_first_index_ = false;
  std::optional<std::string> last_pass_error_;
  std::unique_ptr<const nlohmann::ordered_json> edge_resolution_;
};

}  // namespace halvet_mordane::agentport
