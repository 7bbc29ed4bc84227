// `daemon start [--foreground]`, `daemon stop` and `daemon status`.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/repoworker/repo_worker.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::cli {

namespace fs = std::filesystem;
namespace aio = utils::aio;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Seconds that a detached start waits for the new daemon's control socket, and that a stop waits
// for it to go away.
constexpr int kStartWaitPolls = 100;
constexpr int kStopWaitPolls = 300;
constexpr auto kPollPause = 100ms;

// The program to start the daemon with: this very program, else "halvet-mordane" along the
// absolute entries of PATH (a relative entry would run whatever the working directory holds).
std::optional<std::string> daemon_program() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error && fs::exists(self, error)) return self.string();
  std::string absolute_entries;
  std::istringstream entries(utils::process::default_search_path());
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    if (entry.empty() || entry.front() != '/') continue;
    if (!absolute_entries.empty()) absolute_entries += ':';
    absolute_entries += entry;
  }
  if (absolute_entries.empty()) return std::nullopt;
  return utils::process::find_executable("halvet-mordane", absolute_entries);
}

// Ends the stopped daemon while workers it let go still have tool calls running: a call blocked in git
// or on a model cannot be interrupted, and the process would live on for as long as it runs. Nothing
// the index needs is lost: it is written only by the indexers' transactions, which ended with the
// workers, and a write a call may still make is a transaction of its own, which SQLite keeps whole.
[[noreturn]] void abandon_calls(std::size_t workers) {
  journalkit::get_logger("halvet_mordane.daemon")
      .warning("Daemon stopped with tool calls still running in %d worker(s); they are abandoned",
               static_cast<int>(workers));
  journalkit::shutdown_logging();
  std::cerr.flush();
  std::cout.flush();
  std::_Exit(0);
}

asio::awaitable<int> run_foreground() {
  std::optional<config::DaemonConfig> daemon_config;
  try {
    daemon_config = config::load_global_config().daemon;
  } catch (const std::exception& e) {
    std::cerr << "Error: cannot read the configuration: " << utils::plain_error_text(e) << "\n";
  }
  daemon::DaemonManager manager(std::move(daemon_config));
  std::optional<std::string> refused;
  try {
    co_await manager.start();
  } catch (const daemon::DaemonAlreadyRunningError& e) {
    refused = e.what();
  }
  // Another daemon runs: nothing here may touch its state, so no stop.
  if (refused) {
    std::cerr << "Daemon already running: " << *refused << "\n";
    co_return 0;
  }
  co_await manager.wait_for_shutdown();
  co_await manager.stop();
  if (repoworker::workers_set_aside() > 0) abandon_calls(repoworker::workers_set_aside());
  co_return 0;
}

asio::awaitable<bool> wait_until_running(bool wanted, int polls) {
  for (int i = 0; i < polls; ++i) {
    const bool running = co_await daemon::is_daemon_running(1.0);
    if (running == wanted) co_return true;
    co_await aio::sleep(kPollPause);
  }
  co_return false;
}

// Whether process `pid` has ended: gone, or a zombie that whoever adopted it has not reaped yet.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = content.rfind(')');
  return name_end != std::string::npos && name_end + 2 < content.size() && content[name_end + 2] == 'Z';
}

// Waits for a daemon to answer on the control socket, giving up early once the process started as
// `pid` has ended: a daemon that failed on its first steps would otherwise cost the whole wait.
asio::awaitable<bool> wait_for_start(pid_t pid) {
  for (int i = 0; i < kStartWaitPolls; ++i) {
    const bool running = co_await daemon::is_daemon_running(1.0);
    if (running) co_return true;
    // Another start may have won the race and be the one serving.
    if (process_ended(pid)) co_return co_await daemon::is_daemon_running(1.0);
    co_await aio::sleep(kPollPause);
  }
  co_return false;
}

asio::awaitable<int> run_detached() {
  const bool running = co_await daemon::is_daemon_running();
  if (running) {
    std::cout << "Daemon already running\n";
    co_return 0;
  }
  // A detached daemon would meet the same file, and say so only to a standard error nobody reads.
  auto obstacle = transport::endpoint_obstacle(transport::get_daemon_socket_path());
  if (!obstacle) obstacle = transport::lock_obstacle(transport::get_daemon_lock_path());
  if (obstacle) {
    std::cerr << "Error: Failed to start daemon: " << *obstacle << "\n";
    co_return 1;
  }
  const std::optional<std::string> program = daemon_program();
  if (!program) {
    std::cerr << "Error: cannot find the halvet-mordane program to start the daemon with\n";
    co_return 1;
  }
  const pid_t pid = utils::process::spawn_detached({*program, "daemon", "start", "--foreground"});
  const bool up = co_await wait_for_start(pid);
  if (!up) {
    // Its standard error went nowhere: the same start in the foreground says what stopped it.
    if (process_ended(pid)) {
      std::cerr << "Error: the daemon (PID " << pid
                << ") ended before it opened its control socket; `halvet-mordane daemon start "
                   "--foreground` shows why\n";
    } else {
      std::cerr << "Error: the daemon (PID " << pid << ") did not open its control socket\n";
    }
    co_return 1;
  }
  std::cout << "Daemon started (PID " << pid << ")\n";
  co_return 0;
}

asio::awaitable<int> run_stop() {
  const bool running = co_await daemon::is_daemon_running();
  if (!running) {
    std::cout << "Daemon not running\n";
    co_return 1;
  }
  const Json reply = co_await daemon::send_control_request("daemon.stop");
  if (reply.contains("error")) {
    std::cerr << "Error: " << utils::pyjson::dumps(reply["error"]) << "\n";
    co_return 1;
  }
  const bool gone = co_await wait_until_running(false, kStopWaitPolls);
  if (!gone) {
    std::cerr << "Error: the daemon did not stop\n";
    co_return 1;
  }
  // The daemon closes its control socket before it records that it stopped: "stopped" is said once the
  // record says so too (or its process is gone), so that whoever reads the record next finds it.
  const daemon::DaemonManager reader;
  for (int i = 0; i < kStopWaitPolls; ++i) {
    const daemon::DaemonState state = reader.load_state();
    if (state.status != "stopping") break;
    if (state.pid && ::kill(static_cast<pid_t>(*state.pid), 0) != 0 && errno == ESRCH) break;
    co_await aio::sleep(kPollPause);
  }
  std::cout << "Daemon stopped\n";
  co_return 0;
}

asio::awaitable<int> run_status() {
  const bool running = co_await daemon::is_daemon_running();
  if (!running) {
    std::cout << "Daemon not running\n";
    co_return 1;
  }
  const Json reply = co_await daemon::send_control_request("daemon.status");
  if (!reply.contains("result")) {
    std::cerr << "Error: " << utils::pyjson::dumps(reply.value("error", Json(nullptr))) << "\n";
    co_return 1;
  }
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  std::cout << utils::pyjson::dumps(reply["result"], options) << "\n";
  co_return 0;
}

int run_on_loop(asio::awaitable<int> main) {
  try {
    aio::Loop loop;
    return loop.run_until_complete(std::move(main));
  } catch (const std::exception& e) {
    std::cerr << "Error: " << utils::plain_error_text(e) << "\n";
    return 1;
  }
}

}  // namespace

int run_daemon_start(bool foreground) {
  return run_on_loop(foreground ? run_foreground() : run_detached());
}

int run_daemon_stop() {
  return run_on_loop(run_stop());
}

int run_daemon_status() {
  return run_on_loop(run_status());
}

}  // namespace halvet_mordane::cli
