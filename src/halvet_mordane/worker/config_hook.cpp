// Keys of the "worker" section are read once, when a worker starts: a change of one reaches the
// agent only through a new worker, which the daemon makes on "worker.restart".

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/worker/impl.h"

namespace halvet_mordane::worker {

namespace {

constexpr std::string_view kWorkerSection = "worker.";
constexpr double kControlTimeout = 30.0;

asio::awaitable<void> send_restart(std::string control_path, std::string repo_key) {
  transport::SocketTransport control(control_path);
  utils::aio::StreamPair streams = co_await control.connect();
  transport::FramedProtocol peer(streams.first, streams.second, kControlTimeout);
  Json params = Json::object();
  params["repo_path"] = repo_key;
  // The daemon answers only after this worker has been stopped: the reply is not awaited here, or
  // the stop would wait for its own request.
  asio::awaitable<void> send = peer.send_notification("worker.restart", std::move(params));
  co_await std::move(send);
  co_await peer.close();
}

}  // namespace

bool needs_worker_restart(const std::vector<std::string>& changed_keys) {
  for (const std::string& key : changed_keys) {
    if (key.rfind(kWorkerSection, 0) == 0) return true;
  }
  return false;
}

asio::awaitable<bool> RepoWorker::on_config_changed(std::vector<std::string> changed_keys) {
  if (!needs_worker_restart(changed_keys)) co_return false;
  const std::string control_path = impl_->options.control_socket_path.empty()
                                       ? transport::get_daemon_socket_path()
                                       : impl_->options.control_socket_path;
  try {
    co_await send_restart(control_path, impl_->repo.string());
  } catch (const std::exception& error) {
    if (utils::aio::is_cancellation(std::current_exception())) throw;
    worker_log().warning("Could not ask the daemon to restart the worker of %s: %s", impl_->repo.string(),
                         error.what());
    co_return false;
  }
  worker_log().info("Asked the daemon to restart the worker of %s", impl_->repo.string());
  co_return true;
}

}  // namespace halvet_mordane::worker
