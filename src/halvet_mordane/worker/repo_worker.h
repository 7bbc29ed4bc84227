#pragma once

// The per-repository worker that the daemon hosts: one per repository, serving every agent session
// of that repository from one live, incrementally updated index over the repository's socket.
// The daemon constructs it from the repository key on its own event loop, awaits `start` and
// `stop`, and reads `last_activity`; nothing else of it is the daemon's business.

#include <asio.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace halvet_mordane::worker {

class RepoWorker {
 public:
  // `repo_path`: the repository key, the canonical absolute path of the repository root.
  explicit RepoWorker(std::filesystem::path repo_path);
  virtual ~RepoWorker();
  RepoWorker(const RepoWorker&) = delete;
  RepoWorker& operator=(const RepoWorker&) = delete;

  // Binds the repository's socket and serves frames before it returns. A failure raises and
  // leaves nothing bound or running.
  virtual asio::awaitable<void> start();
  // Stops serving and releases everything; repeatable, and returns within 10 s. Connected clients
  // are told goodbye ("shutdown") only when `daemon_stopping`, so that shims reconnect after any
  // other stop (a restart, an idle stop, an eviction).
  virtual asio::awaitable<void> stop(bool daemon_stopping = false);
  // Local ISO time (no zone) of the last frame received, pings included; absent before the first.
  virtual std::optional<std::string> last_activity() const;

  const std::filesystem::path& repo_path() const noexcept { return repo_path_; }

 private:
  std::filesystem::path repo_path_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvet_mordane::worker
