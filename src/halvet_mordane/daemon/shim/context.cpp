// The per-process state of a shim shared by its connection loop and the tasks of each link, the
// settings, and the standard streams.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fmt/format.h"
#include "halvet_mordane/daemon/shim.h"
#include "halvet_mordane/daemon/shim/internal.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::daemon {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using shim_internal::logger;

// Keeps writing until every byte is out, since write() may take only part of them. An interrupted
// call is repeated, and other failures throw. The pipe thread of open_stdin_reader and the
// standard error writer use it too.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write to standard output");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Request ids as map keys: their JSON text keeps 1 and "1" apart.
std::string id_key(const Json& id) {
  return utils::pyjson::dumps(id);
}

// A message without an id, or with a null one, is a notification: nobody waits for its answer, so
// it must not enter pending_requests.
bool is_request(const Json& message) {
  return message.is_object() && message.contains("method") && message.contains("id") &&
         !message["id"].is_null();
}

bool is_response(const Json& message) {
  return message.is_object() && !message.contains("method") && message.contains("id") &&
         (message.contains("result") || message.contains("error"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

ShimSettings ShimSettings::from_json_text(const std::string& text) {
  const Json overrides = utils::pyjson::loads(text);
  if (!overrides.is_object()) throw std::invalid_argument("shim settings must be a JSON object");
  ShimSettings settings;
  // Both tables point into the local `settings`, so a match below writes straight into the result.
  // A new numeric field can be overridden only once it has an entry in one of them.
  const std::map<std::string, double*> reals = {
      {"keepalive_interval", &settings.keepalive_interval},
      {"keepalive_timeout", &settings.keepalive_timeout},
      {"read_timeout", &settings.read_timeout},
      {"reconnect_base_delay", &settings.reconnect_base_delay},
      {"reconnect_backoff_factor", &settings.reconnect_backoff_factor},
      {"reconnect_max_delay", &settings.reconnect_max_delay},
      {"metrics_log_interval", &settings.metrics_log_interval},
      {"drain_timeout", &settings.drain_timeout},
      {"startup_poll_pause", &settings.startup_poll_pause},
      {"parent_check_interval", &settings.parent_check_interval},
  };
  const std::map<std::string, int*> integers = {
      {"max_reconnect_attempts", &settings.max_reconnect_attempts},
      {"startup_polls", &settings.startup_polls},
  };
  for (const auto& [key, value] : overrides.items()) {
    // Checked before the key is looked up. Booleans are no numbers here, and zero is allowed.
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
      throw std::invalid_argument("shim setting " + key + " must be a non-negative number");
    }
    if (auto real = reals.find(key); real != reals.end()) {
      *real->second = value.get<double>();
    } else if (auto integer = integers.find(key); integer != integers.end()) {
      *integer->second = value.get<int>();
    } else {
      throw std::invalid_argument("unknown shim setting: " + key);
    }
  }
  return settings;
}

std::vector<std::string> default_daemon_command() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  std::optional<std::string> program;
  // On Linux the link of a deleted executable names a path that no longer exists, so the file is
  // checked before use; otherwise PATH is searched.
  if (!error && fs::is_regular_file(self, error)) program = self.string();
  if (!program) {
    std::string absolute_entries;
    const std::string search_path = utils::process::default_search_path();
    std::size_t begin = 0;
    // Keeps the absolute entries only: "/usr/bin::bin:/opt/x" becomes "/usr/bin:/opt/x". With <=
    // an empty last entry is still visited, and begin = end + 1 then passes the size and ends the
    // loop.
    while (begin <= search_path.size()) {
      std::size_t end = search_path.find(':', begin);
      if (end == std::string::npos) end = search_path.size();
      const std::string entry = search_path.substr(begin, end - begin);
      if (!entry.empty() && entry.front() == '/') {
        if (!absolute_entries.empty()) absolute_entries += ':';
        absolute_entries += entry;
      }
      begin = end + 1;
    }
    if (!absolute_entries.empty())
      program = utils::process::find_executable("halvet-mordane", absolute_entries);
  }
  if (!program) return {};
  // The daemon stays in the foreground of its own process because ensure_daemon_running already
  // detaches it with spawn_detached.
  return {*program, "daemon", "start", "--foreground"};
}

// ---------------------------------------------------------------------------------------------
// Context

ShimContext::ShimContext(ShimSettings settings_in)
    : settings(std::move(settings_in)), metrics(std::make_unique<transport::KeepaliveMetrics>()) {
  // Nothing is owed yet, so a wait for the answers must not block before the first request.
  all_answered.set();
}

// Only sets flags: running tasks go on until they look at them or cancel_all_tasks is called.
// reset_for_connection leaves both flags as they are, so a shutdown outlasts a new link.
void ShimContext::request_shutdown(const std::string& reason) {
  logger().info("Shutdown requested: %s", reason);
  should_reconnect = false;
  shutdown_requested = true;
}

// Cancels every unfinished task first and waits afterwards, so that they wind down side by side.
// The tasks stay in `tasks`.
asio::awaitable<void> ShimContext::cancel_all_tasks() {
  for (const auto& task : tasks) {
    if (!task.done()) task.cancel();
  }
  if (tasks.empty()) co_return;
  // Takes the list by value: the coroutine keeps its own copy while it is suspended, whatever
  // happens to `tasks` meanwhile.
  auto all_done = [](std::vector<utils::aio::AnyTask> waiting) -> asio::awaitable<void> {
    for (const auto& task : waiting) co_await task.wait_done();
  };
  auto waiting = all_done(tasks);
  try {
    // The 5 s cover all tasks together. When they run out the time-out is swallowed, so a return
    // does not prove that each task has ended.
    co_await utils::aio::with_timeout(std::move(waiting), std::chrono::seconds(5));
  } catch (const utils::aio::TimeoutError&) {
  }
}

void ShimContext::record_ping_sent(const std::string& ping_id) {
  pending_pings_[ping_id] = utils::monotonic_seconds();
  metrics->record_ping_sent(ping_id);
}

// Each ping can be matched once: a second pong with the same id, or one for a ping sent before
// reset_for_connection, is unknown and returns false.
bool ShimContext::record_pong_received(const std::string& ping_id) {
  const auto found = pending_pings_.find(ping_id);
  if (found == pending_pings_.end()) {
    logger().warning("Received pong for unknown ping: %s", ping_id);
    return false;
  }
  // Copied out first, because erasing the entry invalidates `found`.
  const double send_time = found->second;
  pending_pings_.erase(found);
  metrics->record_pong_received(ping_id, send_time);
  return true;
}

double ShimContext::get_last_pong_time() const {
  return metrics->last_pong_time;
}

// Exponential backoff with a ceiling. With the defaults, attempts 0 to 4 give 1, 2, 4, 8 and 16 s;
// attempt 5 would give 32 s and is cut to 30 s.
double ShimContext::get_reconnect_delay() const {
  const double delay =
      settings.reconnect_base_delay * std::pow(settings.reconnect_backoff_factor, reconnect_attempts);
  return std::min(delay, settings.reconnect_max_delay);
}

// Issues are logged as a warning whatever `force_info` says; it only lifts a report without issues
// from debug to info.
void ShimContext::log_metrics(bool force_info) {
  const Json map = metrics->to_dict();
  std::vector<std::string> issues;
  const double average = map["avg_latency_ms"].get<double>();
  if (average > transport::LATENCY_WARNING_THRESHOLD_MS)
    issues.push_back(fmt::format("high latency ({:.1f}ms)", average));
  const auto pings_sent = map["pings_sent"].get<std::int64_t>();
  // Guards the division before the first ping. A ping still under way counts as lost: 4 sent and 3
  // answered give a loss of 0.25, shown as 25.0%.
  if (pings_sent > 0) {
    const double loss = 1.0 - static_cast<double>(map["pongs_received"].get<std::int64_t>()) /
                                  static_cast<double>(pings_sent);
    if (loss > transport::PACKET_LOSS_WARNING_THRESHOLD) {
      issues.push_back(fmt::format("packet loss ({:.1f}%)", loss * 100.0));
    }
  }
  const std::string text = utils::pyjson::repr(map);
  if (!issues.empty()) {
    std::string joined;
    for (const auto& issue : issues) joined += (joined.empty() ? "" : ", ") + issue;
    logger().warning("Keepalive issues: %s - %s", joined, text);
  } else if (force_info) {
    logger().info("Keepalive metrics: %s", text);
  } else {
    logger().debug("Keepalive metrics: %s", text);
  }
}

// Owed requests are forgotten here without an answer, so fail_pending_requests has to run first if
// the agent is to hear of them. The shutdown and closed-stream flags survive.
void ShimContext::reset_for_connection() {
  reconnect_attempts = 0;
  metrics = std::make_unique<transport::KeepaliveMetrics>();
  pending_pings_.clear();
  pending_requests.clear();
  goodbye_reason.clear();
  all_answered.set();
}

// Takes a single message or a batch, whose items are noted one by one. A repeated id overwrites
// its entry, so one answer settles both.
void ShimContext::note_forwarded(const Json& message) {
  const auto note = [this](const Json& item) {
    if (!is_request(item)) return;
    // The id itself is kept beside its text key, so that an error response can return it with its
    // original type.
    pending_requests[id_key(item["id"])] = item["id"];
    all_answered.clear();
  };
  if (message.is_array()) {
    for (const auto& item : message) note(item);
  } else {
    note(message);
  }
}

// Counterpart of note_forwarded. A response whose id is not in the table changes nothing.
void ShimContext::note_answered(const Json& message) {
  const auto note = [this](const Json& item) {
    if (is_response(item)) pending_requests.erase(id_key(item["id"]));
  };
  if (message.is_array()) {
    for (const auto& item : message) note(item);
  } else {
    note(message);
  }
  // Checked once after the whole batch, which keeps the event in step with the table: set exactly
  // when nothing is owed.
  if (pending_requests.empty()) all_answered.set();
}

// Goes through the ids in the order of their text, so 10 comes before 2. A failed write throws out
// of the loop and leaves the table as it was.
void ShimContext::fail_pending_requests(std::string_view text) {
  for (const auto& [key, id] : pending_requests) {
    write_stdout_line(transport::create_error_response(id, transport::INTERNAL_ERROR, std::string(text)));
  }
  pending_requests.clear();
  all_answered.set();
}

// ---------------------------------------------------------------------------------------------
// Standard streams

namespace {

// An id is repeated in the fallback error only if strict JSON can hold it; a NaN id would make
// that encoding fail as well.
bool is_echoable_id(const Json& id) {
  return id.is_string() || id.is_number_integer() ||
         (id.is_number_float() && std::isfinite(id.get<double>()));
}

// The shared JSON layout (", " and ": " separators, ASCII only), but strict JSON: an agent's parser
// takes no NaN or Infinity. An answer holding one becomes an internal error for the same request,
// so that the agent still gets an answer.
std::string stdout_text(const Json& message) {
  utils::pyjson::DumpOptions strict;
  strict.allow_nan = false;
  try {
    return utils::pyjson::dumps(message, strict);
  } catch (const std::exception& error) {
    logger().error("Cannot write an answer as JSON: %s", error.what());
    // A batch has no id of its own, so one unencodable item turns the whole array into a single
    // error with a null id.
    const Json id = message.is_object() ? message.value("id", Json()) : Json();
    const Json fallback =
        transport::create_error_response(is_echoable_id(id) ? id : Json(), transport::INTERNAL_ERROR,
                                         "Internal error: the response cannot be encoded as JSON");
    return utils::pyjson::dumps(fallback, strict);
  }
}

}  // namespace

// The newline is joined to the text before writing, so that one write call carries the full line.
// Line breaks inside strings are escaped, so the newline marks the end of the message.
void write_stdout_line(const Json& message) {
  write_all(STDOUT_FILENO, stdout_text(message) + "\n");
}

void write_stderr_error(std::string_view text) {
  const std::string line = "Error: " + std::string(text) + "\n";
  try {
    write_all(STDERR_FILENO, line);
  } catch (const std::system_error&) {
    // Nobody is left to tell.
  }
}

std::shared_ptr<utils::aio::StreamReader> open_stdin_reader(utils::aio::Executor executor, int fd) {
  const std::size_t limit = kMaxLineBytes + 2;  // the newline and a carriage return
  struct stat status {};
  // If fstat fails, the input counts as not watchable and takes the thread path.
  const bool watchable = ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
  if (watchable) {
    // The stream owns and closes a duplicate, so the caller's `fd` stays open.
    asio::posix::stream_descriptor input(executor, ::dup(fd));
    return std::make_shared<utils::aio::StreamReader>(utils::aio::make_channel(std::move(input)), limit);
  }
  // The loop's poller refuses regular files and character devices: a thread copies them into a
  // pipe. It ends at the end of the input or when the shim no longer reads the pipe.
  int pipe_fds[2];
  // Close-on-exec matters for the write end: a started program that inherited it would keep the
  // reader from ever seeing the end of the input.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const int source = ::dup(fd);
  // Detached because a read may block for as long as the input stays open, and joining would block
  // with it. The thread captures only descriptor numbers, by value, since it outlives this
  // function.
  std::thread([source, sink = pipe_fds[1]] {
    char buffer[65536];
    for (;;) {
      // A failed dup is treated as input that has already ended.
      const ssize_t count = source < 0 ? 0 : ::read(source, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      try {
        // The write end is blocking, so a full pipe holds the copying back until the shim has read
        // some of it.
        write_all(sink, std::string_view(buffer, static_cast<std::size_t>(count)));
      } catch (const std::system_error&) {
        break;
      }
    }
    // Closing `sink` is what tells the reader that the input has ended, so each way out of the
    // loop leads here.
    if (source >= 0) ::close(source);
    ::close(sink);
  }).detach();
  asio::posix::stream_descriptor input(executor, pipe_fds[0]);
  return std::make_shared<utils::aio::StreamReader>(utils::aio::make_channel(std::move(input)), limit);
}

}  // namespace halvet_mordane::daemon
