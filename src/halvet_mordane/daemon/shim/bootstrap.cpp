// Making sure the per-user daemon and the repository's worker run before a client talks to the
// worker: the daemon is started as a detached child, the worker is asked of the daemon.

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "fmt/format.h"
#include "halvet_mordane/daemon/shim.h"
#include "halvet_mordane/daemon/shim/internal.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::daemon {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using shim_internal::logger;
using shim_internal::seconds;

// Polls `socket_path` until it answers; false after `settings.startup_polls` tries.
asio::awaitable<bool> poll_until_available(std::string socket_path, ShimSettings settings) {
  for (int poll = 0; poll < settings.startup_polls; ++poll) {
    co_await utils::aio::sleep(seconds(settings.startup_poll_pause));
    const bool available = co_await transport::is_socket_available(socket_path);
    if (available) co_return true;
  }
  co_return false;
}

// Why a worker.start reply gave no worker, in the daemon's own words where it sent some: the person
// reading the line needs the reason ("Path is not a git repository: /x"), not the frame.
std::string reply_text(const std::optional<Json>& reply, const std::string& socket_path) {
  if (!reply) return "the daemon closed the connection without answering";
  if (reply->is_object() && reply->contains("error")) {
    const Json& error = reply->at("error");
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      return error["message"].get<std::string>();
    }
    if (error.is_string()) return error.get<std::string>();
    return "the daemon refused without saying why: " + utils::pyjson::dumps(error);
  }
  if (!socket_path.empty()) return "the worker did not answer at " + socket_path;
  return "the daemon's answer named no worker socket: " + utils::pyjson::dumps(*reply);
}

// The daemon's refusal of the repository itself: an invalid-params error names what is wrong with
// the path (no directory, no git repository, outside the allowed bases), which no retry changes.
std::optional<std::string> refusal_of(const std::optional<Json>& reply) {
  if (!reply || !reply->is_object() || !reply->contains("error")) return std::nullopt;
  const Json& error = reply->at("error");
  if (!error.is_object() || error.value("code", Json()) != transport::INVALID_PARAMS) return std::nullopt;
  const Json message = error.value("message", Json());
  if (!message.is_string() || message.get<std::string>().empty()) return std::nullopt;
  return message.get<std::string>();
}

struct WorkerReply {
  std::optional<std::string> endpoint;
  std::optional<std::string> refusal;
};

asio::awaitable<WorkerReply> obtain_worker(fs::path repo_root, ShimSettings settings);

// Another user's file, or one of the wrong kind, at the daemon's socket or lock path.
std::optional<std::string> daemon_obstacle() {
  if (auto obstacle = transport::endpoint_obstacle(transport::get_daemon_socket_path())) return obstacle;
  return transport::lock_obstacle(transport::get_daemon_lock_path());
}

// Why no daemon answers, when nothing blocks its paths: a process holds its lock without serving
// (a daemon still starting, or one that hangs), or the daemon that was started ended, which its log
// tells.
void explain_missing_daemon(WorkerBootstrap& outcome) {
  const std::string lock_path = transport::get_daemon_lock_path();
  const std::string socket_path = transport::get_daemon_socket_path();
  if (const auto holder = transport::flock_holder(lock_path)) {
    outcome.lock_holder = holder;
    outcome.failure += fmt::format(": the daemon lock {} is held by process {}, but no daemon answers at {}",
                                   lock_path, *holder, socket_path);
    return;
  }
  std::string log;
  try {
    log = (journalkit::get_log_dir() / "daemon.log").string();
  } catch (const std::exception&) {
    log = "daemon.log";
  }
  outcome.failure +=
      fmt::format(": no daemon holds the lock {} or answers at {}; see {}", lock_path, socket_path, log);
}

}  // namespace

asio::awaitable<bool> ensure_daemon_running(ShimSettings settings) {
  const std::string socket_path = transport::get_daemon_socket_path();
  const bool running = co_await transport::is_socket_available(socket_path, 5.0);
  if (running) co_return true;
  // A daemon started now would only find the same file in its way, and say so where nobody reads.
  if (const auto obstacle = daemon_obstacle()) {
    logger().error("Cannot start daemon: %s", *obstacle);
    co_return false;
  }
  logger().info("Daemon not running, attempting to start...");
  const std::vector<std::string> command =
      settings.daemon_command.empty() ? default_daemon_command() : settings.daemon_command;
  if (command.empty()) {
    logger().error(
        "halvet-mordane console script not found in PATH. Ensure package is installed: "
        "install the halvet-mordane program on an absolute PATH entry");
    co_return false;
  }
  try {
    utils::process::spawn_detached(command);
    const bool started = co_await poll_until_available(socket_path, settings);
    if (started) {
      logger().info("Daemon started successfully");
      co_return true;
    }
    logger().error("Daemon failed to start within timeout");
  } catch (const std::system_error& error) {
    if (utils::aio::is_cancellation(error)) throw;
    logger().error("Failed to start daemon: %s", utils::plain_error_text(error));
  } catch (const std::exception& error) {
    logger().error("Failed to start daemon: %s", utils::plain_error_text(error));
  }
  co_return false;
}

asio::awaitable<std::optional<std::string>> ensure_worker_running(fs::path repo_root, ShimSettings settings) {
  const WorkerReply reply = co_await obtain_worker(std::move(repo_root), std::move(settings));
  co_return reply.endpoint;
}

asio::awaitable<WorkerBootstrap> bootstrap_worker(fs::path repo_root, ShimSettings settings) {
  WorkerBootstrap outcome;
  const bool daemon_running = co_await ensure_daemon_running(settings);
  if (!daemon_running) {
    outcome.failure = "Failed to start daemon";
    if (const auto obstacle = daemon_obstacle()) {
      outcome.failure += ": " + *obstacle;
      outcome.final = true;
    } else {
      explain_missing_daemon(outcome);
    }
    co_return outcome;
  }
  const WorkerReply reply = co_await obtain_worker(repo_root, settings);
  if (reply.endpoint && !reply.endpoint->empty()) {
    outcome.endpoint = reply.endpoint;
    co_return outcome;
  }
  outcome.failure = "Failed to start worker";
  std::optional<std::string> cause = reply.refusal;
  // The worker runs inside the daemon, whose complaint about its socket path goes only to its log.
  if (!cause) cause = transport::endpoint_obstacle(transport::get_socket_path(repo_root));
  if (cause) {
    outcome.failure += ": " + *cause;
    outcome.final = true;
  }
  co_return outcome;
}

namespace {

asio::awaitable<WorkerReply> obtain_worker(fs::path repo_root, ShimSettings settings) {
  const std::string local_endpoint = transport::get_socket_path(repo_root);
  const bool serving = co_await transport::is_socket_available(local_endpoint);
  WorkerReply outcome;
  if (serving) {
    outcome.endpoint = local_endpoint;
    co_return outcome;
  }
  auto control = std::make_shared<transport::SocketTransport>(transport::get_daemon_socket_path());
  std::exception_ptr cancellation;
  try {
    auto streams = co_await control->connect(5.0);
    auto reader = streams.first;
    auto writer = streams.second;
    std::error_code ignored;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(repo_root), ignored);
    Json request = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "worker.start"},
                    {"params", Json{{"repo_path", (ignored ? fs::absolute(repo_root) : resolved).string()}}}};
    co_await transport::write_message(writer, std::move(request));
    const std::optional<Json> reply = co_await transport::read_message(reader, 30.0);
    std::string socket_path;
    if (reply && reply->is_object() && !reply->empty() && reply->contains("result")) {
      const Json& result = reply->at("result");
      if (!result.is_object()) throw transport::ProtocolError("worker.start result is not an object");
      if (result.contains("socket_path") && result["socket_path"].is_string()) {
        socket_path = result["socket_path"].get<std::string>();
      }
    }
    bool available = false;
    if (!socket_path.empty()) available = co_await poll_until_available(socket_path, settings);
    if (available) {
      outcome.endpoint = socket_path;
    } else {
      outcome.refusal = refusal_of(reply);
      logger().error("Failed to start worker: %s", reply_text(reply, socket_path));
    }
  } catch (const std::system_error& error) {
    if (utils::aio::is_cancellation(error)) {
      cancellation = std::current_exception();
    } else {
      logger().error("Failed to request worker start: %s", utils::plain_error_text(error));
    }
  } catch (const std::exception& error) {
    logger().error("Failed to request worker start: %s", utils::plain_error_text(error));
  }
  if (cancellation) co_await utils::aio::clear_cancellation();
  co_await _safe_close_transport(control);
  if (cancellation) std::rethrow_exception(cancellation);
  co_return outcome;
}

}  // namespace

asio::awaitable<void> _safe_close_transport(std::shared_ptr<transport::SocketTransport> transport) {
  try {
    auto closing = transport->close();
    co_await utils::aio::with_timeout(std::move(closing), std::chrono::seconds(2));
  } catch (const std::system_error&) {
  } catch (const utils::aio::TimeoutError&) {
  }
}

}  // namespace halvet_mordane::daemon
