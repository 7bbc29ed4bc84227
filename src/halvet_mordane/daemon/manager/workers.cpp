// The worker control requests and the worker table's upkeep: start, stop, deferred restart, health
// checks, idle clean-up and eviction.

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "halvet_mordane/config/watch.h"
#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/daemon/manager/internal.h"
#include "halvet_mordane/repoworker/repo_worker.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"

namespace halvet_mordane::daemon {

namespace fs = std::filesystem;
namespace aio = utils::aio;
namespace timefmt = utils::timefmt;
using Json = nlohmann::ordered_json;
using detail::logger;

namespace {

// Serves the requests to start, stop, restart and list repository workers, and runs the loops that
// restart unhealthy workers and stop idle ones. The worker table pairs a repository path with a
// shared handle, and one asynchronous lock guards it. Methods ending in _locked, like
// _stop_worker, are called here with that lock already held. Starting enters the worker in both
// the table and the state file, whereas stopping clears just the state file and leaves the table
// entry to the caller. Requests reduce paths to one canonical spelling first, so that the same
// repository gives the same key.
constexpr double kMaxRestartDelayS = 60.0;
constexpr double kDefaultRestartDelayS = 0.5;

// Keeps the fraction: 1500 ms gives 1.5.
double seconds_of(std::chrono::milliseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// The "repo_path" text of a request; a missing or empty one is refused before any path work.
std::string required_repo_path(const Json& params) {
  if (!params.is_object()) throw utils::TypeError("params must be an object");
  const auto it = params.find("repo_path");
  // A falsy value such as null or 0 counts as missing, while 5 gets past this line and fails the
  // text check below.
  if (it == params.end() || !utils::pyjson::truthy(*it)) throw utils::ValueError("repo_path is required");
  if (!it->is_string()) throw utils::TypeError("repo_path must be text");
  return it->get<std::string>();
}

fs::path absolute_unresolved(const std::string& text) {
  // A NUL would cut the path short inside the system calls and name another directory.
  if (text.find('\0') != std::string::npos) throw utils::ValueError("Path contains a NUL character");
  fs::path path(text);
  // A relative path is taken from the daemon's own working directory. Nothing is resolved yet, so
  // the symbolic link check still sees the path as it was given.
  return path.is_absolute() ? path : fs::current_path() / path;
}

// Component by component, as given: "/a/bc" does not lie below "/a/b".
bool lies_below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    // A path that ends before the base does is refused: "/a" is not below "/a/b". A path equal to
    // the base passes.
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Turns a parsing failure into an empty result, which lets clean-up and eviction choose their own
// fallback.
std::optional<timefmt::Micros> parse_time(const std::string& text) {
  try {
    return timefmt::to_micros(timefmt::fromisoformat(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// How long the worker may stay idle: the repository's own configuration when it sets another value
// than the built-in one (`config set` saves the key there, and a change counts from the next clean-up
// on), else the daemon's.
double idle_timeout_of(WorkerHandle& handle, const config::DaemonConfig& daemon_config) {
  // Created on first use and kept in the handle, so later clean-ups ask the same watch.
  if (!handle.repo_config)
    handle.repo_config = std::make_shared<config::ConfigWatch>(fs::path(handle.repo_path));
  try {
    const std::int64_t own = handle.repo_config->current()->daemon.idle_worker_timeout_s();
    if (own != config::DaemonConfig().idle_worker_timeout_s()) return static_cast<double>(own);
  } catch (const std::exception& error) {
    // A value of the wrong kind throws when it is read: the clean-up goes on with the daemon's.
    logger().warning("Idle time-out of %s not read from its configuration: %s", handle.repo_path,
                     error.what());
  }
  return static_cast<double>(daemon_config.idle_worker_timeout_s());
}

}  // namespace

// "delay_s" as a number, or a text spelling a decimal number (" 1.5 ", "1e1", "inf"), refused when
// not finite and clamped to 0..60 s so that a request cannot park a restart for ever.
double parse_restart_delay(const Json& params) {
  const auto it = params.find("delay_s");
  if (it == params.end()) return kDefaultRestartDelayS;
  double value = 0.0;
  // JSON booleans are not numbers here and end in the TypeError below.
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string text = it->get<std::string>();
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    const std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    char* end = nullptr;
    // strtod would accept hexadecimal such as "0x10". Skipping the call leaves end null, which the
    // next check reports as an error, and blank text takes the same way out.
    value = trimmed.empty() || trimmed.find_first_of("xX") != std::string::npos
                ? 0.0
                : std::strtod(trimmed.c_str(), &end);
    // The whole text must have been consumed: "1.5s" stops at the "s" and is refused.
    if (end == nullptr || end != trimmed.c_str() + trimmed.size())
      throw utils::ValueError("could not convert string to float: " + utils::pyjson::repr(*it));
  } else {
    throw utils::TypeError("delay_s must be a number");
  }
  // Has to come before the clamp, which would hand NaN through unchanged and turn infinity into
  // 60.
  if (!std::isfinite(value)) throw utils::ValueError("delay_s must be a finite number of seconds");
  // A delay of -3 becomes 0 and 90 becomes 60.
  return std::clamp(value, 0.0, kMaxRestartDelayS);
}

// Compares keys one by one and returns null when none matches. The shared pointer keeps the handle
// usable after its entry has been erased.
std::shared_ptr<WorkerHandle> DaemonManager::_find_worker(const std::string& key) const {
  for (const auto& [k, handle] : _workers)
    if (k == key) return handle;
  return nullptr;
}

void DaemonManager::_erase_worker(const std::string& key) {
  std::erase_if(_workers, [&](const auto& entry) { return entry.first == key; });
}

// The worker's own record of activity wins; the time stored in the handle serves when the worker
// has none or is absent.
std::string DaemonManager::_activity_text(const WorkerHandle& handle) const {
  std::optional<std::string> own = handle.worker ? handle.worker->last_activity() : std::nullopt;
  return own ? *own : handle.last_activity;
}

// --- repository paths ------------------------------------------------------------------------------

std::string DaemonManager::_validate_repo_path(const Json& repo_path) const {
  if (!repo_path.is_string()) throw utils::TypeError("repo_path must be text");
  const fs::path path = absolute_unresolved(repo_path.get<std::string>());
  // Must run before canonical(), which resolves links and would leave none to find.
  utils::safe_open::verify_no_symlinks_in_path(path);
  fs::path canonical;
  try {
    canonical = fs::canonical(path);
  } catch (const std::system_error&) {
    throw utils::ValueError("Path does not exist or is not accessible");
  }
  utils::safe_open::verify_no_symlinks_in_path(canonical);
  std::error_code error;
  if (!fs::is_directory(canonical, error))
    throw utils::ValueError("Path is not a directory: " + canonical.string());
  // Tests for existence alone, so a ".git" file, as found in linked worktrees and submodules,
  // passes as well.
  if (!fs::exists(canonical / ".git", error))
    throw utils::ValueError("Path is not a git repository: " + canonical.string());
  if (!ALLOWED_REPO_BASES.empty()) {
    const bool allowed = std::any_of(ALLOWED_REPO_BASES.begin(), ALLOWED_REPO_BASES.end(),
                                     [&](const fs::path& base) { return lies_below(canonical, base); });
    if (!allowed) throw utils::ValueError("Path not in allowed directories: " + canonical.string());
  }
  return canonical.string();
}

std::string DaemonManager::_normalize_repo_path(const Json& repo_path) const {
  if (!repo_path.is_string()) throw utils::TypeError("repo_path must be text");
  try {
    const fs::path path = absolute_unresolved(repo_path.get<std::string>());
    utils::safe_open::verify_no_symlinks_in_path(path);
    // Unlike canonical(), this accepts a path that no longer exists, so a worker whose repository
    // was deleted can still be found and stopped. For an existing path it gives the key that
    // _validate_repo_path produced at the start.
    return fs::weakly_canonical(path).lexically_normal().string();
  } catch (const std::invalid_argument&) {
    throw utils::ValueError("Invalid repository path");
  } catch (const std::system_error&) {
    throw utils::ValueError("Invalid repository path");
  }
}

// --- the worker requests ---------------------------------------------------------------------------

asio::awaitable<Json> DaemonManager::_handle_worker_start(Json params) {
  const std::string key = _validate_repo_path(Json(required_repo_path(params)));
  // Held until the worker is up, so a second request for the same repository waits and then finds
  // the first one's entry.
  auto guard = co_await _workers_lock.lock();
  if (auto existing = _find_worker(key))
    co_return Json{{"status", "already_running"}, {"socket_path", existing->socket_path}};
  // Without the lower bound of 0, a negative setting would turn into a huge unsigned ceiling.
  const auto ceiling = static_cast<std::size_t>(std::max<std::int64_t>(config.max_workers(), 0));
  if (_workers.size() >= ceiling) {
    co_await _cleanup_idle_workers_locked();
    // Evicts when the idle clean-up freed nothing. With a ceiling of 4 and four busy workers, one
    // is stopped and the new one becomes the fourth again.
    if (_workers.size() >= ceiling) co_await _evict_lru_worker_locked();
  }
  std::shared_ptr<WorkerHandle> handle = co_await _start_worker_locked(key, 0);
  co_return Json{{"status", "started"}, {"socket_path", handle->socket_path}};
}

asio::awaitable<Json> DaemonManager::_handle_worker_stop(Json params) {
  const std::string key = _normalize_repo_path(Json(required_repo_path(params)));
  auto guard = co_await _workers_lock.lock();
  std::shared_ptr<WorkerHandle> handle = _find_worker(key);
  if (!handle) co_return Json{{"status", "not_running"}};
  // A failed or timed-out stop is logged inside and does not throw, so the entry goes away in that
  // case too. Cancellation does throw and leaves the entry in place.
  co_await _stop_worker(handle);
  _erase_worker(key);
  co_return Json{{"status", "stopped"}};
}

asio::awaitable<Json> DaemonManager::_handle_worker_restart(Json params) {
  const std::string key = _normalize_repo_path(Json(required_repo_path(params)));
  {
    auto guard = co_await _workers_lock.lock();
    // The lock covers this check alone and is free again during the delay, which is why the
    // deferred task looks the worker up a second time.
    if (!_find_worker(key)) co_return Json{{"status", "not_running"}};
  }
  // Parsed before anything is scheduled, so a bad delay is reported to the client and leaves no
  // task behind.
  const double delay = parse_restart_delay(params);
  // Tasks are filed by number instead of path, so two restarts of one repository can be pending
  // side by side.
  const std::uint64_t id = ++_next_restart_id;
  const aio::Executor executor = co_await asio::this_coro::executor;
  _restart_tasks.emplace(id, aio::spawn(executor, _deferred_worker_restart(key, delay, id)));
  co_return Json{{"status", "restart_scheduled"}, {"repo_path", key}};
}

asio::awaitable<Json> DaemonManager::_handle_worker_status(Json params) {
  const std::string key = _normalize_repo_path(Json(required_repo_path(params)));
  auto guard = co_await _workers_lock.lock();
  std::shared_ptr<WorkerHandle> handle = _find_worker(key);
  if (!handle) co_return Json{{"status", "not_running"}};
  co_return Json{{"status", "running"},
                 {"socket_path", handle->socket_path},
                 {"started_at", handle->started_at},
                 {"last_activity", handle->last_activity}};
}

asio::awaitable<Json> DaemonManager::_handle_worker_list(Json) {
  // Holding the lock keeps the table from changing while it is copied into the reply.
  auto guard = co_await _workers_lock.lock();
  Json workers = Json::array();
  for (const auto& [key, handle] : _workers)
    workers.push_back(Json{{"repo_path", key},
                           {"socket_path", handle->socket_path},
                           {"started_at", handle->started_at},
                           {"last_activity", handle->last_activity}});
  co_return Json{{"workers", std::move(workers)}};
}

asio::awaitable<void> DaemonManager::_deferred_worker_restart(std::string key, double delay_s,
                                                              std::uint64_t task_id) {
  // Leaves the set of pending restarts however the task ends; the token keeps a frame destroyed
  // after its manager from touching it.
  struct Forget {
    std::weak_ptr<bool> alive;
    std::map<std::uint64_t, aio::Task<void>>* tasks;
    std::uint64_t id;
    ~Forget() {
      if (alive.lock()) tasks->erase(id);
    }
  } forget{_alive, &_restart_tasks, task_id};
  std::exception_ptr failure;
  try {
    co_await aio::sleep(detail::seconds(delay_s));
    auto guard = co_await _workers_lock.lock();
    std::shared_ptr<WorkerHandle> handle = _find_worker(key);
    // The worker may have been stopped during the delay; a restart must not bring it back.
    if (!handle) co_return;
    // Carried over to the new handle, so a restart for a configuration change neither uses up an
    // attempt nor clears the failures counted by the health check.
    const int restart_count = handle->restart_count;
    logger().info("Restarting worker %s to apply config change", key);
    co_await _stop_worker(handle);
    std::exception_ptr start_failure;
    try {
      co_await _start_worker_locked(key, restart_count);
    } catch (...) {
      start_failure = std::current_exception();
    }
    // A stopped worker left in the table would be reported "already_running" for a dead socket.
    if (start_failure) {
      _erase_worker(key);
      std::rethrow_exception(start_failure);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Cancellation has to reach whoever cancelled the task. Other failures end in the log, because
  // the client already received "restart_scheduled".
  if (aio::is_cancellation(failure)) std::rethrow_exception(failure);
  try {
    // Thrown again so that the logger is called while the exception is being handled.
    std::rethrow_exception(failure);
  } catch (const std::exception&) {
    logger().exception("Deferred worker restart failed for %s", key);
  }
}

// --- starting and stopping one worker --------------------------------------------------------------

asio::awaitable<std::shared_ptr<WorkerHandle>> DaemonManager::_start_worker_locked(std::string repo_path,
                                                                                   int restart_count) {
  // Expects the caller to hold _workers_lock. A failed start throws before the table or the state
  // file is touched, so a caller that is restarting a worker must remove the old entry itself.
  const fs::path path(repo_path);
  const std::string endpoint = transport::get_socket_path(path);
  std::shared_ptr<repoworker::RepoWorker> repo_worker = worker_factory(path);
  bool timed_out = false;
  try {
    auto body = repo_worker->start();
    co_await aio::with_timeout(std::move(body), worker_start_timeout);
  } catch (const aio::TimeoutError&) {
    // Just noted here, because C++ does not allow co_await inside a handler and the clean-up below
    // needs it.
    timed_out = true;
  }
  if (timed_out) {
    // What a hung start may have bound is released before the failure is reported.
    try {
      auto body = repo_worker->stop(false);
      co_await aio::with_timeout(std::move(body), worker_stop_timeout);
    } catch (const std::exception& e) {
      // Cancellation passes through; another error while stopping is only logged, so the time-out
      // remains the failure that is reported.
      if (aio::is_cancellation(std::current_exception())) throw;
      logger().warning("Error stopping worker %s: %s", repo_path, e.what());
    }
    // The "g" format drops needless zeros: 30000 ms reads "30s" and 1500 ms reads "1.5s".
    throw std::runtime_error(
        fmt::format("Worker start timed out after {:g}s: {}", seconds_of(worker_start_timeout), repo_path));
  }
  auto handle = std::make_shared<WorkerHandle>();
  handle->repo_path = repo_path;
  handle->socket_path = endpoint;
  handle->worker = std::move(repo_worker);
  handle->started_at = local_time_text(clock());
  handle->last_activity = local_time_text(clock());
  handle->restart_count = restart_count;
  bool replaced = false;
  // During a restart the old entry is still present and is replaced where it stands. Appending a
  // second one would leave _find_worker returning the stopped worker, since it takes the first
  // match.
  for (auto& [key, existing] : _workers) {
    if (key == repo_path) {
      existing = handle;
      replaced = true;
    }
  }
  if (!replaced) _workers.emplace_back(repo_path, handle);
  // Reads the file again so that the other fields and workers stored there survive the save.
  DaemonState state = load_state();
  state.workers()[repo_path] = Json{{"socket_path", endpoint}, {"started_at", handle->started_at}};
  save_state(state);
  logger().info("Started worker for %s at %s", repo_path, endpoint);
  co_return handle;
}

asio::awaitable<void> DaemonManager::_stop_worker(std::shared_ptr<WorkerHandle> handle,
                                                  bool daemon_stopping) {
  // Errors are collected instead of thrown: whatever the worker did, its record leaves the state
  // file, and the caller can then erase or replace the table entry.
  std::optional<std::string> problem;
  try {
    auto body = handle->worker->stop(daemon_stopping);
    co_await aio::with_timeout(std::move(body), worker_stop_timeout);
  } catch (const aio::TimeoutError&) {
    problem = fmt::format("stop timed out after {:g}s", seconds_of(worker_stop_timeout));
  } catch (const std::exception& e) {
    // Leaves before the state file is edited, so a cancelled stop keeps the worker on record.
    if (aio::is_cancellation(std::current_exception())) throw;
    problem = e.what();
  }
  if (problem) logger().error("Error stopping worker %s: %s", handle->repo_path, *problem);
  DaemonState state = load_state();
  // Matches the table key, as _start_worker_locked fills both from the same path. Erasing an
  // absent key does nothing.
  state.workers().erase(handle->repo_path);
  save_state(state);
  logger().info("Stopped worker for %s", handle->repo_path);
}

// --- upkeep ----------------------------------------------------------------------------------------

asio::awaitable<void> DaemonManager::_health_check_loop() {
  while (true) {
    // Sleeping first puts the first check one interval after the loop begins. The interval is read
    // anew on each round.
    co_await aio::sleep(detail::seconds(config.health_check_interval_s()));
    co_await _health_check_cycle();
  }
}

asio::awaitable<void> DaemonManager::_health_check_cycle() {
  co_await _ensure_control_server();
  // Keys and sockets are copied under the lock and probed without it, so a slow probe does not
  // hold up requests for workers.
  std::vector<std::pair<std::string, std::string>> snapshot;
  {
    auto guard = co_await _workers_lock.lock();
    for (const auto& [key, handle] : _workers) snapshot.emplace_back(key, handle->socket_path);
  }
  std::vector<std::pair<std::string, bool>> findings;
  for (const auto& [key, socket] : snapshot) {
    const bool healthy = co_await transport::is_socket_available(socket, 1.0);
    findings.emplace_back(key, healthy);
  }
  auto guard = co_await _workers_lock.lock();
  for (const auto& [key, healthy] : findings) {
    std::shared_ptr<WorkerHandle> handle = _find_worker(key);
    // Stopped by a request while the probes ran; there is nothing left to restart.
    if (!handle) continue;
    if (healthy) {
      // Clearing the count makes the limit apply to consecutive failures.
      handle->reset_restart_count();
      continue;
    }
    logger().warning("Worker %s unhealthy", key);
    // Counts this failure before deciding. With a limit of 3, three unhealthy rounds in a row each
    // bring a restart, and the fourth removes the worker.
    if (!handle->record_restart()) {
      logger().error("Worker %s exceeded restart limit (%d), removing", key, handle->max_restarts);
      co_await _stop_worker(handle);
      _erase_worker(key);
      continue;
    }
    logger().info("Restarting worker %s (attempt %d/%d)", key, handle->restart_count, handle->max_restarts);
    co_await _stop_worker(handle);
    std::optional<std::string> problem;
    try {
      // Handing the count on is what lets the limit be reached, since each start makes a new
      // handle.
      co_await _start_worker_locked(key, handle->restart_count);
    } catch (const std::exception& e) {
      if (aio::is_cancellation(std::current_exception())) throw;
      // Kept as text so that one worker's failure does not end the round for those after it.
      problem = e.what();
    }
    if (problem) {
      logger().error("Failed to restart worker %s: %s", key, *problem);
      // Its worker is stopped: keeping the entry would answer "already_running" for a dead socket.
      _erase_worker(key);
    }
  }
}

asio::awaitable<void> DaemonManager::_cleanup_loop() {
  while (true) {
    co_await aio::sleep(detail::seconds(cleanup_interval_s));
    co_await _cleanup_idle_workers();
  }
}

// Takes the lock and hands over to the _locked variant, which _handle_worker_start calls directly
// because it already holds the lock.
asio::awaitable<void> DaemonManager::_cleanup_idle_workers() {
  auto guard = co_await _workers_lock.lock();
  co_await _cleanup_idle_workers_locked();
}

asio::awaitable<void> DaemonManager::_cleanup_idle_workers_locked() {
  // One reading of the clock serves the whole pass, so time spent stopping one worker does not add
  // to the idle time of the next.
  const timefmt::Micros now = timefmt::to_micros(clock());
  // Loops over a copy because _erase_worker changes the table on the way; the copied pointers also
  // keep the handles alive.
  const WorkerTable snapshot = _workers;
  for (const auto& [key, handle] : snapshot) {
    const auto timeout = static_cast<double>(idle_timeout_of(*handle, config));
    std::optional<timefmt::Micros> activity = parse_time(_activity_text(*handle));
    if (!activity) {
      // Falls back on the start time, which makes the worker look idle since it began. If that
      // cannot be read either, it is stopped below, as its age cannot be told.
      activity = parse_time(handle->started_at);
      logger().warning("Invalid last_activity for worker %s, using started_at", key);
    }
    if (!activity) {
      logger().warning("Invalid timestamps for worker %s, forcing cleanup", key);
      co_await _stop_worker(handle);
      _erase_worker(key);
      continue;
    }
    const double idle = std::chrono::duration<double>(now - *activity).count();
    // Strictly greater: with a time-out of 600, a worker idle for exactly 600 s stays, while one
    // at 600.5 s is stopped and logged as 600s.
    if (idle > timeout) {
      logger().info("Stopping idle worker: %s (idle %ds)", key, static_cast<std::int64_t>(idle));
      co_await _stop_worker(handle);
      _erase_worker(key);
    }
  }
}

asio::awaitable<void> DaemonManager::_evict_lru_worker_locked() {
  if (_workers.empty()) co_return;
  std::shared_ptr<WorkerHandle> oldest;
  std::string oldest_key;
  timefmt::Micros oldest_time = timefmt::Micros::max();
  std::string oldest_text;
  for (const auto& [key, handle] : _workers) {
    const std::optional<timefmt::Micros> parsed = parse_time(_activity_text(*handle));
    // An unreadable time sorts before every real one, so that worker is evicted first.
    const timefmt::Micros time = parsed.value_or(timefmt::Micros::min());
    // The null test accepts the first entry whatever its time, and the strict comparison keeps the
    // earlier entry on a tie. Times of 10:05, 10:02 and 10:02 select the second.
    if (!oldest || time < oldest_time) {
      oldest = handle;
      oldest_key = key;
      oldest_time = time;
      oldest_text = parsed ? timefmt::isoformat(timefmt::from_micros(time), ' ') : "0001-01-01 00:00:00";
    }
  }
  logger().info("LRU eviction: stopping worker %s (last activity: %s)", oldest_key, oldest_text);
  // Stopped and erased after the loop, so the table is not changed while being walked.
  co_await _stop_worker(oldest);
  _erase_worker(oldest_key);
}

}  // namespace halvet_mordane::daemon
