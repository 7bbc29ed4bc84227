#pragma once

// The per-user daemon: it holds the singleton lock named after the same identity as its control
// socket (transport::get_daemon_lock_path), records itself in "daemon.json", answers framed JSON-RPC control
// requests on its control socket, and hosts one repository worker per repository inside its own process,
// which it starts, restarts when its socket dies, retires when idle and evicts when the table is full.
//
// Everything here runs on the daemon's single event loop. `_workers_lock` guards the worker
// table; methods named `..._locked` expect the caller to hold it, `_stop_worker` takes no lock.
//
// The names with a leading underscore are the daemon's internals; they are public so that tests
// can drive one health check or one idle pass without waiting for the loops.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/timefmt.h"

namespace halvet_mordane::transport {
class SocketTransport;
class FramedProtocol;
}  // namespace halvet_mordane::transport

namespace halvet_mordane::utils::aio {
class StreamReader;
class StreamWriter;
}  // namespace halvet_mordane::utils::aio

namespace halvet_mordane::repoworker {
class RepoWorker;
}  // namespace halvet_mordane::repoworker

namespace halvet_mordane::config {
class ConfigWatch;
}

namespace halvet_mordane::daemon {

// Directories under which repositories may be served; empty means no restriction.
extern std::vector<std::filesystem::path> ALLOWED_REPO_BASES;

// Another daemon instance already runs (its lock or its control socket is held). The process that
// gets it must end without stopping anything: every step would act on the running daemon's state.
class DaemonAlreadyRunningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What "daemon.json" holds.
struct DaemonState {
  DaemonState();
  DaemonState(const DaemonState& other);
  DaemonState& operator=(const DaemonState& other);
  ~DaemonState();

  std::string status = "stopped";  // "running", "stopping" or "stopped"
  std::optional<std::int64_t> pid;
  std::optional<std::string> identity;
  std::optional<std::string> started_at;
  // repository key -> {"socket_path", "started_at"}, in the order added; kept as the file has it.
  nlohmann::ordered_json& workers();
  const nlohmann::ordered_json& workers() const;

  nlohmann::ordered_json to_dict() const;
  // Missing keys take their defaults; values of the wrong kind count as missing.
  static DaemonState from_dict(const nlohmann::ordered_json& data);

 private:
  // Never none; held apart so that this header needs only JSON's declaration. A copy copies it.
  std::unique_ptr<nlohmann::ordered_json> workers_;
};

// One running worker of the table.
struct WorkerHandle {
  std::string repo_path;
  std::string socket_path;
  std::shared_ptr<repoworker::RepoWorker> worker;
  std::string started_at;
  std::string last_activity;
  int restart_count = 0;
  int max_restarts = 3;
  // The repository's own configuration, which may keep its worker for another idle time than the
  // daemon's: made when first asked for.
  std::shared_ptr<config::ConfigWatch> repo_config;

  void update_activity();
  // Counts one restart; false once the count passes `max_restarts`.
  bool record_restart();
  void reset_restart_count() { restart_count = 0; }
};

// The "delay_s" of a "worker.restart" request in seconds: default 0.5, a number or text holding
// one; ValueError for text that is no number and for a non-finite value, clamped to 0..60.
double parse_restart_delay(const nlohmann::ordered_json& params);

// The local ISO 8601 text (no zone) of the daemon's time stamps.
std::string local_time_text(const utils::timefmt::DateTime& value);

class DaemonManager {
 public:
  static constexpr int MAX_CONTROL_REBIND_FAILURES = 3;

  using WorkerFactory = std::function<std::unique_ptr<repoworker::RepoWorker>(const std::filesystem::path&)>;
  using Handler = asio::awaitable<nlohmann::ordered_json> (DaemonManager::*)(nlohmann::ordered_json);

  explicit DaemonManager(std::optional<config::DaemonConfig> config = std::nullopt);
  ~DaemonManager();
  DaemonManager(const DaemonManager&) = delete;
  DaemonManager& operator=(const DaemonManager&) = delete;

  // Serves the control socket and returns true; DaemonAlreadyRunningError when another daemon
  // holds the lock or the socket. Installs SIGTERM/SIGINT handlers on the running loop.
  asio::awaitable<bool> start();
  // Returns once a signal, "daemon.stop" or a hopeless control-socket rebind asked for shutdown.
  asio::awaitable<void> wait_for_shutdown();
  // Cancels the loops and restarts, stops every worker, closes the control socket and releases the
  // lock. Always true.
  asio::awaitable<bool> stop();

  DaemonState load_state() const;
  // Atomic replace; a file-system failure is logged, never raised.
  void save_state(const DaemonState& state) const;

  config::DaemonConfig config;
  std::string socket_path;
  // The singleton lock: held by an open file for the daemon's life, never written or removed.
  std::string lock_path;
  std::filesystem::path state_dir;
  std::filesystem::path state_file;

  // How workers are made; the real RepoWorker unless a test puts its own.
  WorkerFactory worker_factory;
  // The wall clock of worker time stamps and idle judgement.
  std::function<utils::timefmt::DateTime()> clock = utils::timefmt::now_local;
  // Bounds on a worker's own start and stop, so that one hung worker cannot hold the table lock.
  std::chrono::milliseconds worker_start_timeout{30'000};
  std::chrono::milliseconds worker_stop_timeout{10'000};
  // Pause between idle passes; pause after a failed background loop.
  double cleanup_interval_s = 60.0;
  double loop_restart_delay_s = 5.0;
  // Whether start takes over the process's root log handlers (off in tests that share a process).
  bool configure_logging = true;

  // --- internals ------------------------------------------------------------------------------
  using WorkerTable = std::vector<std::pair<std::string, std::shared_ptr<WorkerHandle>>>;

  std::string _identity;
  std::unique_ptr<transport::SocketTransport> _transport;
  std::unique_ptr<utils::aio::Event> _shutdown_event;
  WorkerTable _workers;
  utils::aio::Lock _workers_lock;
  std::optional<utils::aio::Task<void>> _health_task;
  std::optional<utils::aio::Task<void>> _cleanup_task;
  std::map<std::uint64_t, utils::aio::Task<void>> _restart_tasks;
  std::uint64_t _next_restart_id = 0;
  int _singleton_lock_fd = -1;
  int _control_rebind_failures = 0;
  std::FILE* _fault_log = nullptr;
  std::unique_ptr<asio::signal_set> _signals;
  // Lets coroutine frames that outlive the manager (destroyed with the loop) know it is gone.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

  std::shared_ptr<WorkerHandle> _find_worker(const std::string& key) const;
  void _erase_worker(const std::string& key);

  std::filesystem::path _get_state_dir() const;
  bool _acquire_singleton_lock();
  void _release_singleton_lock();
  bool _holds_singleton_lock() const { return _singleton_lock_fd >= 0; }
  void _setup_signal_handlers(const utils::aio::Executor& executor);
  void _handle_signal(int signum);
  asio::awaitable<void> _run_with_restart(std::function<asio::awaitable<void>()> task_factory,
                                          std::string task_name, int max_restarts = 3);
  void _setup_file_logging();
  void _enable_fault_log();

  asio::awaitable<void> _handle_client(std::shared_ptr<utils::aio::StreamReader> reader,
                                       std::shared_ptr<utils::aio::StreamWriter> writer);
  asio::awaitable<void> _handle_message(transport::FramedProtocol& protocol, nlohmann::ordered_json message);
  Handler _get_handler(const nlohmann::ordered_json& method) const;
  asio::awaitable<nlohmann::ordered_json> _handle_ping(nlohmann::ordered_json params);
  asio::awaitable<nlohmann::ordered_json> _handle_status(nlohmann::ordered_json params);
  asio::awaitable<nlohmann::ordered_json> _handle_stop(nlohmann::ordered_json params);
  asio::awaitable<void> _ensure_control_server();

  std::string _validate_repo_path(const nlohmann::ordered_json& repo_path) const;
  std::string _normalize_repo_path(const nlohmann::ordered_json& repo_path) const;
  asio::awaitable<nlohmann::ordered_json> _handle_worker_start(nlohmann::ordered_json params);
  asio::awaitable<nlohmann::ordered_json> _handle_worker_stop(nlohmann::ordered_json params);
  asio::awaitable<nlohmann::ordered_json> _handle_worker_restart(nlohmann::ordered_json params);
  asio::awaitable<nlohmann::ordered_json> _handle_worker_status(nlohmann::ordered_json params);
  asio::awaitable<nlohmann::ordered_json> _handle_worker_list(nlohmann::ordered_json params);
  asio::awaitable<void> _deferred_worker_restart(std::string key, double delay_s, std::uint64_t task_id);

  asio::awaitable<std::shared_ptr<WorkerHandle>> _start_worker_locked(std::string repo_path,
                                                                      int restart_count = 0);
  asio::awaitable<void> _stop_worker(std::shared_ptr<WorkerHandle> handle, bool daemon_stopping = false);
  asio::awaitable<void> _health_check_loop();
  // One health check after the pause: control listener, probes, restarts.
  asio::awaitable<void> _health_check_cycle();
  asio::awaitable<void> _cleanup_loop();
  asio::awaitable<void> _cleanup_idle_workers();
  asio::awaitable<void> _cleanup_idle_workers_locked();
  asio::awaitable<void> _evict_lru_worker_locked();
  // The worker's own last activity when it reports one, else the handle's.
  std::string _activity_text(const WorkerHandle& handle) const;
};

// --- probes for clients ----------------------------------------------------------------------------

// Whether the daemon's control socket accepts a connection within `timeout` seconds.
asio::awaitable<bool> is_daemon_running(double timeout = 5.0);
// The same, logging how to start the daemon when it is down. Starts nothing.
asio::awaitable<bool> start_daemon_if_needed();
// Sends one framed request (id 1) to the daemon's control socket and returns the whole reply
// message. Raises the transport's ConnectionError when no daemon answers, ProtocolError on a bad
// or missing reply.
asio::awaitable<nlohmann::ordered_json> send_control_request(std::string method);
asio::awaitable<nlohmann::ordered_json> send_control_request(std::string method,
                                                             nlohmann::ordered_json params,
                                                             double timeout = 30.0);

}  // namespace halvet_mordane::daemon
