// A worker reads most of its configuration once, when it starts: a saved change of a key of restart
// class "worker" reaches the agent only through a new worker, which the daemon makes on
// "worker.restart". Keys of class "daemon" are read by the daemon itself, which never restarts on its
// own. Keys of class "none" are read when the operation that uses them runs.

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/repoworker/impl.h"
#include "halvet_mordane/transport/protocol.h"

namespace halvet_mordane::repoworker {

namespace {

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

// True when the request went out; a daemon that cannot be reached is logged, never raised.
asio::awaitable<bool> ask_daemon_to_restart(std::string control_path, std::string repo_key) {
  try {
    co_await send_restart(control_path, repo_key);
  } catch (const std::exception& error) {
    if (utils::aio::is_cancellation(std::current_exception())) throw;
    worker_log().warning("Could not ask the daemon to restart the worker of %s: %s", repo_key, error.what());
    co_return false;
  }
  worker_log().info("Asked the daemon to restart the worker of %s", repo_key);
  co_return true;
}

std::string control_path_of(const RepoWorkerOptions& options) {
  return options.control_socket_path.empty() ? transport::get_daemon_socket_path()
                                             : options.control_socket_path;
}

// The restart class of a "section.key" entry; empty for an entry that names no configuration key.
std::string restart_class_of(const std::string& entry) {
  const std::size_t dot = entry.find('.');
  if (dot == std::string::npos) return {};
  try {
    return config::restart_target(entry.substr(0, dot), entry.substr(dot + 1));
  } catch (const config::ConfigKeyError&) {
    return {};
  }
}

Json outcome(bool restarted, std::string note) {
  Json result = Json::object();
  result["restarted"] = restarted;
  result["note"] = std::move(note);
  return result;
}

}  // namespace

bool needs_worker_restart(const std::vector<std::string>& changed_keys) {
  return std::any_of(changed_keys.begin(), changed_keys.end(),
                     [](const std::string& entry) { return restart_class_of(entry) == "worker"; });
}

asio::awaitable<bool> RepoWorker::on_config_changed(std::vector<std::string> changed_keys) {
  if (!needs_worker_restart(changed_keys)) co_return false;
  co_return co_await ask_daemon_to_restart(control_path_of(impl_->options), impl_->repo.string());
}

Json RepoWorker::Impl::config_change_outcome(const std::string& restart_target, const std::string& section) {
  if (restart_target == "worker") {
    restart_after_reply = true;
    return outcome(true, "Saved; this repository's worker restarts to apply this change.");
  }
  if (restart_target == "daemon") {
    return outcome(false,
                   "Saved; the daemon reads this setting only when it starts and does not restart by "
                   "itself. Ask the user to run `halvet-mordane daemon stop`; the next session starts the "
                   "daemon again with this change.");
  }
  // The other settings of this class are read by each operation as it starts; the clean-up of the
  // branch indexes otherwise runs only at a branch switch, so a new limit is applied here, on the loop
  // that owns the branch poller, once the change is saved.
  if (section == "branches") run_branch_retention(this);
  return outcome(false, "Saved; takes effect on the next operation.");
}

void RepoWorker::Impl::request_restart() {
  if (!executor) return;
  // Detached: the daemon's restart stops this worker, which must not wait for it.
  utils::aio::spawn(*executor, ask_daemon_to_restart(control_path_of(options), repo.string()));
}

}  // namespace halvet_mordane::repoworker
