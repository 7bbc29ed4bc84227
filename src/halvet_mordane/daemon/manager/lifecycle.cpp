// The daemon's spine: construction, singleton lock, start, shutdown request and stop.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/daemon/manager/internal.h"
#include "halvet_mordane/repoworker/repo_worker.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/userhome.h"

namespace halvet_mordane::daemon {

namespace fs = std::filesystem;
namespace aio = utils::aio;
using detail::logger;

namespace {

std::string new_identity() {
  std::random_device device;
  std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
  std::uint64_t high = generator();
  std::uint64_t low = generator();
  high = (high & ~0xF000ULL) | 0x4000ULL;                // version 4
  low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

std::unique_ptr<repoworker::RepoWorker> make_repo_worker(const fs::path& repo_path) {
  return std::make_unique<repoworker::RepoWorker>(repo_path);
}

}  // namespace

DaemonManager::DaemonManager(std::optional<config::DaemonConfig> daemon_config)
    : config(daemon_config ? std::move(*daemon_config) : config::DaemonConfig{}),
      socket_path(transport::get_daemon_socket_path()),
      lock_path(transport::get_daemon_lock_path()),
      state_dir(_get_state_dir()),
      state_file(state_dir / "daemon.json"),
      worker_factory(make_repo_worker),
      _identity(new_identity()) {}

DaemonManager::~DaemonManager() {
  if (_signals) {
    std::error_code ignored;
    _signals->cancel(ignored);
  }
  _release_singleton_lock();
}

fs::path DaemonManager::_get_state_dir() const {
  fs::path directory = utils::daemon_state_directory();
  // It holds the daemon's state beside the user's settings: the owner's alone.
  utils::safe_open::create_private_directories(directory);
  return directory;
}

bool DaemonManager::_acquire_singleton_lock() {
  int fd = -1;
  try {
    fd = utils::safe_open::open_private_append(lock_path).release();
  } catch (const utils::OSError& error) {
    logger().error("Cannot open singleton lock file %s: %s", lock_path, std::strerror(error.error_number()));
    return false;
  }
  // The lock sits in /tmp beside the control socket, where anyone may make a file: another user's
  // file there is refused, never shared (the open already refused a link).
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    logger().error("Cannot open singleton lock file %s: %s", lock_path,
                   transport::lock_obstacle(lock_path).value_or("not a regular file of this user"));
    ::close(fd);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  _singleton_lock_fd = fd;
  return true;
}

void DaemonManager::_release_singleton_lock() {
  if (_singleton_lock_fd < 0) return;
  const int fd = _singleton_lock_fd;
  _singleton_lock_fd = -1;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

void DaemonManager::_handle_signal(int signum) {
  logger().info("Received signal %d, initiating shutdown", signum);
  if (_shutdown_event) _shutdown_event->set();
}

void DaemonManager::_setup_signal_handlers(const aio::Executor& executor) {
  _signals = std::make_unique<asio::signal_set>(executor, SIGTERM, SIGINT);
  // Re-arms itself after each signal until the set is cancelled at stop.
  struct Rearm {
    DaemonManager* manager;
    void operator()(const std::error_code& error, int signum) const {
      if (error || !manager->_signals) return;
      manager->_handle_signal(signum);
      manager->_signals->async_wait(*this);
    }
  };
  _signals->async_wait(Rearm{this});
}

asio::awaitable<void> DaemonManager::_run_with_restart(std::function<asio::awaitable<void>()> task_factory,
                                                       std::string task_name, int max_restarts) {
  int failures = 0;
  while (failures <= max_restarts) {
    std::exception_ptr failure;
    try {
      co_await task_factory();
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (aio::is_cancellation(failure)) {
      logger().debug("Task %s cancelled", task_name);
      std::rethrow_exception(failure);
    }
    ++failures;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception&) {
      if (failures > max_restarts) {
        logger().exception("Task %s failed after %d restarts, giving up", task_name, max_restarts);
        co_return;
      }
      logger().exception("Task %s failed, restarting (attempt %d/%d)", task_name, failures, max_restarts);
    }
    co_await aio::sleep(detail::seconds(loop_restart_delay_s));
  }
}

asio::awaitable<bool> DaemonManager::start() {
  if (configure_logging) _setup_file_logging();
  if (!_acquire_singleton_lock()) {
    logger().info("Daemon already running (singleton lock held)");
    throw DaemonAlreadyRunningError("Daemon singleton lock is held by a running daemon");
  }
  std::exception_ptr failure;
  try {
    DaemonState state = load_state();
    if (state.status == "running" && state.pid && *state.pid != 0) {
      logger().warning("Stale state from dead daemon (PID %s), cleaning up", *state.pid);
      // Only a socket that nothing answers on goes: the record may be older than a daemon that serves
      // there now without holding this process's lock (one of an older release, for instance).
      co_await transport::remove_stale_socket(socket_path);
    }
    _shutdown_event = std::make_unique<aio::Event>();
    const aio::Executor executor = co_await asio::this_coro::executor;
    _setup_signal_handlers(executor);

    _transport = std::make_unique<transport::SocketTransport>(socket_path);
    transport::ClientHandler handler = [this](std::shared_ptr<utils::aio::StreamReader> reader,
                                              std::shared_ptr<utils::aio::StreamWriter> writer) {
      return _handle_client(std::move(reader), std::move(writer));
    };
    std::optional<std::string> already_served;
    try {
      co_await _transport->start_server(std::move(handler), true);
    } catch (const transport::AlreadyServingError& e) {
      already_served = e.what();
    }
    if (already_served) {
      _transport.reset();
      logger().info("Daemon already running (control socket held): %s", *already_served);
      throw DaemonAlreadyRunningError(*already_served);
    }

    state.status = "running";
    state.pid = ::getpid();
    state.identity = _identity;
    state.started_at = local_time_text(clock());
    save_state(state);

    std::function<asio::awaitable<void>()> health = [this] { return _health_check_loop(); };
    std::function<asio::awaitable<void>()> cleanup = [this] { return _cleanup_loop(); };
    _health_task = aio::spawn(executor, _run_with_restart(std::move(health), "health_check"));
    _cleanup_task = aio::spawn(executor, _run_with_restart(std::move(cleanup), "cleanup"));
    logger().info("Daemon started with PID %d", *state.pid);
    _enable_fault_log();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    _release_singleton_lock();
    std::rethrow_exception(failure);
  }
  co_return true;
}

asio::awaitable<void> DaemonManager::wait_for_shutdown() {
  if (!_shutdown_event) co_return;
  co_await _shutdown_event->wait();
}

namespace {

asio::awaitable<void> cancel_and_wait(aio::AnyTask task) {
  task.cancel();
  try {
    co_await task.wait_done();
  } catch (...) {
    // The task's own end (cancelled or failed) is no concern of the stop.
  }
}

}  // namespace

asio::awaitable<bool> DaemonManager::stop() {
  DaemonState state = load_state();
  // The file only says what to write: a daemon whose state never reached the file (a failed save at
  // start) must still release its socket, workers and lock.
  const bool holds_resources = _holds_singleton_lock() || _transport != nullptr || !_workers.empty();
  if (state.status == "stopped" && !holds_resources) {
    logger().info("Daemon already stopped");
    co_return true;
  }
  const std::int64_t own_pid = ::getpid();
  const bool owns_state = _holds_singleton_lock() && (!state.pid || *state.pid == own_pid);
  if (owns_state) {
    state.status = "stopping";
    save_state(state);
  } else {
    logger().warning(
        "Not the recorded daemon (state PID %s, own PID %d); stopping local resources without touching "
        "shared "
        "state",
        state.pid ? std::to_string(*state.pid) : std::string("None"), own_pid);
  }
  if (_shutdown_event) _shutdown_event->set();
  if (_signals) {
    std::error_code ignored;
    _signals->cancel(ignored);
    _signals.reset();
  }
  if (_health_task) co_await cancel_and_wait(*_health_task);
  if (_cleanup_task) co_await cancel_and_wait(*_cleanup_task);
  std::vector<aio::AnyTask> restarts;
  for (const auto& [id, task] : _restart_tasks) restarts.push_back(task);
  for (const aio::AnyTask& task : restarts) co_await cancel_and_wait(task);
  _restart_tasks.clear();
  {
    auto guard = co_await _workers_lock.lock();
    const WorkerTable snapshot = _workers;
    for (const auto& [key, handle] : snapshot) co_await _stop_worker(handle, true);
    _workers.clear();
  }
  if (_transport) {
    co_await _transport->stop_server();
    _transport.reset();
  }
  if (owns_state) {
    state.status = "stopped";
    state.pid.reset();
    state.identity.reset();
    state.workers() = nlohmann::ordered_json::object();
    save_state(state);
  }
  _release_singleton_lock();
  logger().info("Daemon stopped");
  co_return true;
}

}  // namespace halvet_mordane::daemon
