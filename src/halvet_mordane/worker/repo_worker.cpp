#include "halvet_mordane/worker/repo_worker.h"

#include <stdexcept>

namespace halvet_mordane::worker {

struct RepoWorker::Impl {};

RepoWorker::RepoWorker(std::filesystem::path repo_path) : repo_path_(std::move(repo_path)) {}

RepoWorker::~RepoWorker() = default;

asio::awaitable<void> RepoWorker::start() {
  throw std::runtime_error("the repository worker cannot serve yet");
  co_return;
}

asio::awaitable<void> RepoWorker::stop(bool) {
  co_return;
}

std::optional<std::string> RepoWorker::last_activity() const {
  return std::nullopt;
}

}  // namespace halvet_mordane::worker
