#pragma once

// The stdio shim: one process per agent connection that makes sure the per-user daemon and the
// repository's worker run, then carries the agent's newline-delimited JSON-RPC between standard
// input and output and the worker's socket, with keepalive, metrics and reconnection.
//
// Standard output carries nothing but JSON-RPC lines, each written in one piece; the shim's own
// failures reach the user as "Error: ..." lines on standard error.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/utils/aio.h"

namespace halvet_mordane::transport {
class SocketTransport;
}

namespace halvet_mordane::daemon {

// Timing constants of the shim (seconds unless said otherwise).
inline constexpr double KEEPALIVE_INTERVAL = 30.0;
inline constexpr double KEEPALIVE_TIMEOUT = 90.0;
inline constexpr double READ_TIMEOUT = KEEPALIVE_TIMEOUT;
inline constexpr int MAX_RECONNECT_ATTEMPTS = 5;
inline constexpr double RECONNECT_BASE_DELAY = 1.0;
inline constexpr double RECONNECT_BACKOFF_FACTOR = 2.0;
inline constexpr double RECONNECT_MAX_DELAY = 30.0;
inline constexpr double METRICS_LOG_INTERVAL = 300.0;
// After the end of standard input: the longest wait for answers still owed by the worker.
inline constexpr double kDrainTimeout = 30.0;
// The longest input line, newline excluded: a frame body holds no more.
inline constexpr std::size_t kMaxLineBytes = transport::MAX_MESSAGE_SIZE;
// The error message for a request whose link to the worker dropped before it was answered.
inline constexpr std::string_view kRetryMessage = "worker restarted; retry";

// Everything a test may want shorter than the defaults, and the daemon's command line.
struct ShimSettings {
  double keepalive_interval = KEEPALIVE_INTERVAL;
  double keepalive_timeout = KEEPALIVE_TIMEOUT;
  double read_timeout = READ_TIMEOUT;
  int max_reconnect_attempts = MAX_RECONNECT_ATTEMPTS;
  double reconnect_base_delay = RECONNECT_BASE_DELAY;
  double reconnect_backoff_factor = RECONNECT_BACKOFF_FACTOR;
  double reconnect_max_delay = RECONNECT_MAX_DELAY;
  double metrics_log_interval = METRICS_LOG_INTERVAL;
  double drain_timeout = kDrainTimeout;
  // How often, in seconds, the shim looks whether the agent that started it still lives; 0: never.
  double parent_check_interval = 1.0;
  // Polls of an endpoint after starting the daemon or asking for a worker, 0.1 s apart.
  int startup_polls = 50;
  double startup_poll_pause = 0.1;
  // The daemon's command line; empty means default_daemon_command().
  std::vector<std::string> daemon_command;
  // The most bytes of a tool's answer text, for an agent client that keeps less than the worker's
  // answers hold ("--answer-budget N"); answers past it are cut again here. 0: as the worker sends them.
  std::size_t answer_budget = 0;

  // The defaults with the overrides of a JSON object of the field names above (numbers only);
  // std::invalid_argument for anything else.
  static ShimSettings from_json_text(const std::string& text);
};

// This program in its daemon role: the running executable, else "halvet-mordane" from the absolute
// entries of PATH (a relative or empty entry would run a program out of the working directory);
// empty when neither is found.
std::vector<std::string> default_daemon_command();

// ---------------------------------------------------------------------------------------------
// Bootstrap

// True when the daemon's control endpoint answers, at once or after starting the daemon.
asio::awaitable<bool> ensure_daemon_running(ShimSettings settings);
// The worker endpoint of `repo_root`, asking the daemon ("worker.start") unless the worker already
// answers; nullopt when no running worker could be obtained. Does not start the daemon.
asio::awaitable<std::optional<std::string>> ensure_worker_running(std::filesystem::path repo_root,
                                                                  ShimSettings settings);

// How making sure of the daemon and the worker ended: the worker's endpoint, or what went wrong as the
// user reads it ("Failed to start daemon" or "Failed to start worker", followed by the cause when one
// is known). A final failure is one that trying again cannot mend: the daemon refused the repository
// (not a git repository, for instance), or a file that this user cannot serve blocks an endpoint.
// A daemon lock held by a process whose control socket does not answer names that process in
// `lock_holder`: it may be a daemon still starting, so only the same holder found again at the next
// try makes the failure final.
struct WorkerBootstrap {
  std::optional<std::string> endpoint;
  std::string failure;
  bool final = false;
  std::optional<long> lock_holder;
};
// ensure_daemon_running, then ensure_worker_running, with the cause of a failure found out.
asio::awaitable<WorkerBootstrap> bootstrap_worker(std::filesystem::path repo_root, ShimSettings settings);
// Closes a client transport within 2 s; operating-system, connection and time-out errors are
// swallowed.
asio::awaitable<void> _safe_close_transport(std::shared_ptr<transport::SocketTransport> transport);

// ---------------------------------------------------------------------------------------------
// Context

class ShimContext {
 public:
  explicit ShimContext(ShimSettings settings = {});

  ShimSettings settings;
  bool shutdown_requested = false;
  std::unique_ptr<transport::KeepaliveMetrics> metrics;
  std::vector<utils::aio::AnyTask> tasks;
  int reconnect_attempts = 0;
  bool should_reconnect = true;
  // Set once standard input has ended; never reset: a shim without input has nothing to reconnect for.
  bool stdin_closed = false;
  // Set when writing to standard output failed: the agent is gone.
  bool stdout_closed = false;
  // The reason of the worker's goodbye on the current link, empty without one.
  std::string goodbye_reason;
  // Why this shim can never reach a worker (a final bootstrap failure); empty while it may.
  std::string refusal;
  // The holder of the daemon lock that the last failed bootstrap found not answering, if any.
  std::optional<long> silent_lock_holder;
  // Requests forwarded on the current link and not yet answered, by their id's JSON text.
  std::map<std::string, nlohmann::ordered_json> pending_requests;
  // Set whenever pending_requests is empty.
  utils::aio::Event all_answered;

  void request_shutdown(const std::string& reason = "shutdown");
  bool is_shutting_down() const { return shutdown_requested; }
  asio::awaitable<void> cancel_all_tasks();
  void record_ping_sent(const std::string& ping_id);
  bool record_pong_received(const std::string& ping_id);
  double get_last_pong_time() const;
  double get_reconnect_delay() const;
  void log_metrics(bool force_info = false);
  // Starts a fresh link: counters, pings and owed answers of the last one are dropped.
  void reset_for_connection();

  // Request bookkeeping for the messages that pass through the shim.
  void note_forwarded(const nlohmann::ordered_json& message);
  void note_answered(const nlohmann::ordered_json& message);
  // Answers every request still owed with an internal error `text` on standard output.
  void fail_pending_requests(std::string_view text);

 private:
  std::map<std::string, double> pending_pings_;
};

// ---------------------------------------------------------------------------------------------
// Standard streams

// Writes one JSON value as one line (the shared JSON text form, ASCII only) in one write to standard
// output; a value holding NaN or Infinity, which is no JSON, is replaced by an internal-error
// response. Raises std::system_error when the output is gone.
void write_stdout_line(const nlohmann::ordered_json& message);
// A line to standard error: "Error: " and the text.
void write_stderr_error(std::string_view text);

// Standard input as a line reader on the loop: a pipe or socket directly, anything the loop cannot
// watch (a regular file, /dev/null) through a pipe fed by a thread of its own.
std::shared_ptr<utils::aio::StreamReader> open_stdin_reader(utils::aio::Executor executor, int fd = 0);

// ---------------------------------------------------------------------------------------------
// Forwarding and connection loop

asio::awaitable<void> _forward_stdin_to_socket(std::shared_ptr<utils::aio::StreamReader> input,
                                               std::shared_ptr<utils::aio::StreamWriter> writer,
                                               ShimContext* ctx);
asio::awaitable<void> _forward_socket_to_stdout(std::shared_ptr<utils::aio::StreamReader> reader,
                                                std::shared_ptr<utils::aio::StreamWriter> writer,
                                                ShimContext* ctx);
asio::awaitable<void> _keepalive_sender(std::shared_ptr<utils::aio::StreamWriter> writer, ShimContext* ctx);
asio::awaitable<void> _metrics_logger(ShimContext* ctx);

// One link to the worker; the exit code of that link.
asio::awaitable<int> _run_shim_connection(std::filesystem::path repo_root,
                                          std::shared_ptr<utils::aio::StreamReader> input, ShimContext* ctx);
// Writes the goodbye notification unless the writer is closing; ordinary errors are swallowed.
asio::awaitable<void> _send_goodbye(std::shared_ptr<utils::aio::StreamWriter> writer, ShimContext* ctx,
                                    std::string reason);
// Serves the agent until its input ends, the worker says a final goodbye, or reconnecting fails
// too often. 0 after an orderly end, 1 otherwise. A shim that can never reach a worker says why at
// once and answers each request with that reason as a JSON-RPC error until its input ends.
asio::awaitable<int> run_shim(std::filesystem::path repo_root, ShimSettings settings = {});

// ---------------------------------------------------------------------------------------------
// Entry

// The repository root from "--repo-root PATH", "--repo PATH", "-r PATH", "--repo-root=PATH" or
// "--repo=PATH" (the first wins), else find_repo_root of the working directory.
std::filesystem::path get_repo_root_from_args(const std::vector<std::string>& args);
// The answer budget "--answer-budget N" (or "--answer-budget=N") asks for, 0 when none;
// std::invalid_argument for a value that is no number of at least 2000.
std::size_t get_answer_budget_from_args(const std::vector<std::string>& args);
// The nearest directory at or above `start` (resolved) holding a ".git" entry; `start` resolved
// when there is none.
std::filesystem::path find_repo_root(const std::filesystem::path& start);
// The shim role: logging to "mcp.log" and standard error, SIGPIPE ignored, then run_shim.
int main(const std::vector<std::string>& args, ShimSettings settings = {});

}  // namespace halvet_mordane::daemon
