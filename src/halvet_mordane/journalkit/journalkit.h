#pragma once

// Logging for every process of the system: named loggers in a dotted hierarchy, the one line format,
// size-rotated UTF-8 log files, a bounded queue with one writer thread for the long-running
// processes, per-worker log files, the log directory and the removal of old logs.
//
// Every module logs through a logger named after its dotted module name:
//
//   static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.storage.database");
//   log.info("Opened %s (%d tables)", path, count);
//
// Messages are printf-style with %-operator meaning: %s takes strings, numbers (floats in
// their repr spelling, booleans as True/False) and anything fmt can format, %r gives a repr, and
// %d, %x, %f, %g and the rest take their flags, width and precision as printf does;
// a message without arguments is used as it is, so a literal "%" needs no escaping there. A message
// is formatted only when its level is enabled, and a bad format is reported on standard error,
// never thrown at the caller.
//
// Per-worker logs: repository workers live inside the daemon process, so a worker's log set-up must
// not take over the process's handlers. A worker's records are routed by a worker context instead:
// code running under a WorkerLogScope (a thread, or a coroutine bound with bind_worker_log from
// journalkit/worker_executor.h) logs to that worker's file; everything else goes to the handlers
// of the root logger.

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halvet_mordane::journalkit {

// --- levels --------------------------------------------------------------------------------------

enum class Level : int { notset = 0, debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET" ("Level N" for other values).
std::string level_name(Level level);
// The level of an exact upper-case name: the five above, "NOTSET", and "WARN" and "FATAL" as
// WARNING and CRITICAL.
std::optional<Level> level_from_name(std::string_view name);

// --- records and their line format ---------------------------------------------------------------

inline constexpr std::string_view LOG_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
inline constexpr std::string_view DATE_FORMAT = "%Y-%m-%d %H:%M:%S";

// One log record, prepared on the thread that logged: the message has its arguments merged and an
// attached exception is already rendered, so nothing of the caller is used afterwards.
struct Record {
  std::string_view logger_name;  // loggers live as long as the process
  Level level = Level::notset;
  std::chrono::system_clock::time_point created;
  std::string message;
  std::string exception_text;  // description of an attached exception, or empty
};

// Fills a %-style format of the fields asctime, name, levelname and message (as "%(field)s";
// "%%" is a literal "%"); the time in local time by a strftime format. A record with an exception
// is followed by its description on the next line.
class Formatter {
 public:
  explicit Formatter(std::string_view format = LOG_FORMAT, std::string_view date_format = DATE_FORMAT);
  // A formatter without a date format of its own: times read "2024-01-02 03:04:05,678", to the
  // millisecond, as a handler set up without one writes them.
  static Formatter with_default_time(std::string_view format = LOG_FORMAT);
  std::string format(const Record& record) const;
  std::string format_time(const Record& record) const;

 private:
  enum class Field { literal, asctime, name, levelname, message };
  struct Segment {
    Field field;
    std::string text;
  };
  std::vector<Segment> segments_;
  std::string date_format_;
  bool milliseconds_ = false;
};

// A new formatter for LOG_FORMAT and DATE_FORMAT.
Formatter build_formatter();

// The description of an exception as written under a record: its type and message, then those of
// the exceptions nested in it.
std::string describe_exception(const std::exception_ptr& error);

// --- handlers ------------------------------------------------------------------------------------

// Writes the records that reach its level, one entry each. A failure while writing never reaches
// the code that logged: it is reported on standard error and the record is lost.
class Handler {
 public:
  explicit Handler(Level level = Level::notset);
  virtual ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Level level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(Level level) { level_.store(level, std::memory_order_relaxed); }
  void set_formatter(Formatter formatter);

  // Emits `record` unless it is below this handler's level.
  void handle(const Record& record);

 protected:
  // Called under the handler's lock.
  virtual void emit(const Record& record) = 0;
  // The entry for `record`, without the line feed.
  std::string format(const Record& record) const { return formatter_.format(record); }

 private:
  std::atomic<Level> level_;
  Formatter formatter_;
  std::mutex lock_;  // serialises emit
};

using HandlerList = std::vector<std::shared_ptr<Handler>>;

// Writes each entry to standard error.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(Level level = Level::notset);

 protected:
  void emit(const Record& record) override;
};

// Appends UTF-8 entries to a file, flushed one by one, and rotates it by size: when the entry would
// take a non-empty file to `max_bytes` or past it, backup n becomes n + 1 (up to `backup_count`),
// the file becomes backup 1 and a new file takes the entry. `max_bytes` 0 never rotates;
// `backup_count` 0 keeps no backup and the file grows. The file is opened (created) at once, never
// through a link at its name.
class RotatingFileHandler : public Handler {
 public:
  RotatingFileHandler(std::filesystem::path path, std::int64_t max_bytes, int backup_count,
                      Level level = Level::notset);
  ~RotatingFileHandler() override;

  const std::filesystem::path& path() const { return path_; }

 protected:
  void emit(const Record& record) override;

 private:
  void rotate();
  void open_file();

  std::filesystem::path path_;
  std::int64_t max_bytes_;
  int backup_count_;
  int fd_ = -1;
};

// A size-rotated file handler on `log_path` with a formatter from build_formatter().
std::shared_ptr<RotatingFileHandler> make_rotating_handler(const std::filesystem::path& log_path,
                                                           std::int64_t max_bytes, int backup_count,
                                                           Level level);

// --- the bounded queue and its listener ----------------------------------------------------------

// A prepared record and the handlers that are to write it.
struct QueueItem {
  Record record;
  std::shared_ptr<const HandlerList> handlers;  // null only for the listener's stop marker
};

// First in, first out; safe for many producers and one consumer (the listener thread of the
// queued set-up). `max_size` 0 or less: no bound.
class LogQueue {
 public:
  explicit LogQueue(std::int64_t max_size);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Puts without waiting; false when the queue is full.
  bool try_put(QueueItem item);
  // Waits for the next item.
  QueueItem take();
  // Puts the listener's stop marker (an item without handlers), past the bound.
  void put_stop_marker();
  std::size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The root logger's handler in the queued set-up: puts each record on its queue for `handlers`,
// never waiting. A record that finds the queue full is dropped and counted; the count goes to
// standard error at most once per kOverflowWarningIntervalS (the first drop at once).
class QueueHandler : public Handler {
 public:
  QueueHandler(std::shared_ptr<LogQueue> queue, std::shared_ptr<const HandlerList> handlers,
               Level level = Level::notset);

  void enqueue(const Record& record);

 protected:
  void emit(const Record& record) override { enqueue(record); }

 private:
  std::shared_ptr<LogQueue> queue_;
  std::shared_ptr<const HandlerList> handlers_;
};

inline constexpr std::int64_t kDefaultQueueSize = 10000;
inline constexpr std::int64_t kDefaultLogMaxBytes = 10 * 1024 * 1024;
inline constexpr int kDefaultLogBackupCount = 3;
inline constexpr double kOverflowWarningIntervalS = 60.0;

// The wall clock (seconds) that paces the overflow warnings; tests pass their own, nullptr
// restores the system clock.
void set_overflow_clock(std::function<double()> clock);

// --- loggers -------------------------------------------------------------------------------------

// A named logger. There is one per name for the life of the process; its records go to its own
// handlers and those of its ancestors, ending at the root logger (or at the worker's handlers in
// place of the root's, for a record logged in a worker context). With no handler anywhere, records
// of WARNING and above go to standard error.
// One argument of a printf-style message, kept with its kind so that %s of a number reads as its
// printed form (5, 5.0, True).
struct PrintfArg {
  enum class Kind { text, boolean, signed_integer, unsigned_integer, real };
  Kind kind = Kind::text;
  std::string text;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double real_value = 0.0;
};

template <typename T>
PrintfArg make_printf_arg(const T& value) {
  PrintfArg arg;
  if constexpr (std::is_same_v<T, bool>) {
    arg.kind = PrintfArg::Kind::boolean;
    arg.signed_value = value ? 1 : 0;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    arg.kind = PrintfArg::Kind::signed_integer;
    arg.signed_value = value;
  } else if constexpr (std::is_integral_v<T>) {
    arg.kind = PrintfArg::Kind::unsigned_integer;
    arg.unsigned_value = value;
  } else if constexpr (std::is_floating_point_v<T>) {
    arg.kind = PrintfArg::Kind::real;
    arg.real_value = static_cast<double>(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    arg.text = std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    arg.text = value.string();
  } else {
    arg.text = fmt::format("{}", value);
  }
  return arg;
}

// Formats `format` with `args` by the conversions described at the top of this file; throws
// std::invalid_argument on a bad conversion or a wrong number of arguments.
std::string format_printf(std::string_view format, const std::vector<PrintfArg>& args);

class Logger {
 public:
  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  // The logger's own level; notset defers to the nearest ancestor that has one.
  Level level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level effective_level() const;
  bool is_enabled_for(Level level) const { return level >= effective_level(); }

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  // Detaches every handler (a handler nothing else holds is closed).
  void clear_handlers();
  std::shared_ptr<const HandlerList> handlers() const { return handlers_.load(); }

  template <typename... Args>
  void log(Level level, std::string_view format, const Args&... args) {
    if (is_enabled_for(level)) log_formatted(level, format, nullptr, args...);
  }
  template <typename... Args>
  void debug(std::string_view format, const Args&... args) {
    log(Level::debug, format, args...);
  }
  template <typename... Args>
  void info(std::string_view format, const Args&... args) {
    log(Level::info, format, args...);
  }
  template <typename... Args>
  void warning(std::string_view format, const Args&... args) {
    log(Level::warning, format, args...);
  }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) {
    log(Level::error, format, args...);
  }
  template <typename... Args>
  void critical(std::string_view format, const Args&... args) {
    log(Level::critical, format, args...);
  }
  // At ERROR, with the exception being handled (call it inside a catch block) written under it.
  template <typename... Args>
  void exception(std::string_view format, const Args&... args) {
    if (is_enabled_for(Level::error)) log_formatted(Level::error, format, std::current_exception(), args...);
  }

  // Hands a finished message on to the handlers (the level is checked again).
  void log_message(Level level, std::string message, const std::exception_ptr& error = nullptr);

 private:
  friend Logger& get_logger(std::string_view name);
  friend Logger& root_logger();
  Logger(std::string name, Logger* parent);

  template <typename... Args>
  void log_formatted(Level level, std::string_view format, const std::exception_ptr& error,
                     const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      log_message(level, std::string(format), error);
    } else {
      std::string message;
      try {
        message = format_printf(format, {make_printf_arg(args)...});
      } catch (const std::exception& e) {
        report_format_error(format, e);
        return;
      }
      log_message(level, std::move(message), error);
    }
  }
  void report_format_error(std::string_view format, const std::exception& error) const;

  const std::string name_;
  Logger* const parent_;
  std::atomic<Level> level_{Level::notset};
  std::atomic<std::shared_ptr<const HandlerList>> handlers_;
  std::mutex handlers_lock_;  // serialises changes of handlers_
};

// The logger of a dotted name (created on first use, with its ancestors); "" is the root logger,
// which bears the name "root" in log lines and starts at WARNING.
Logger& get_logger(std::string_view name);
Logger& root_logger();

// --- worker contexts -----------------------------------------------------------------------------

// While it lives, records logged on this thread belong to the worker `repo_id`: they go to the
// worker's log (set up by setup_worker_logging) instead of the root logger's handlers, at the
// worker's level. Scopes nest; a worker without a log set-up falls back to the root logger.
class WorkerLogScope {
 public:
  explicit WorkerLogScope(std::string repo_id);
  // Shares the identifier instead of copying it (bind_worker_log enters a scope for every handler).
  explicit WorkerLogScope(std::shared_ptr<const std::string> repo_id);
  ~WorkerLogScope();
  WorkerLogScope(const WorkerLogScope&) = delete;
  WorkerLogScope& operator=(const WorkerLogScope&) = delete;

 private:
  std::shared_ptr<const std::string> repo_id_;
  std::string_view previous_;
};

// The worker whose records this thread logs now, or empty text.
std::string_view current_worker_log();

// --- set-up --------------------------------------------------------------------------------------

// What the set-up reads of the configuration's `service` section, field by field.
struct LogSettings {
  std::string log_level = "INFO";  // a level name in any case; one that names no level gives INFO
  double log_max_size_mb = 10.0;   // rotation size in MiB, truncated to whole bytes; 0: no rotation
  int log_backup_count = 5;
  std::int64_t log_queue_size = kDefaultQueueSize;  // 0 or less: no bound
};

// The early, synchronous file log: on the first call that completes, a rotated file handler on
// get_log_dir() / log_name (kDefaultLogMaxBytes, kDefaultLogBackupCount) joins the root
// logger, which is set to `level`. Later calls only create the directory. Returns the file's path.
std::filesystem::path init_logging(std::string_view log_name = "service.log", Level level = Level::info);

// The queued set-up of a process: the root logger's handlers are replaced by one queue handler
// whose listener thread writes log_dir / log_name (and standard error when HALVET_LOG_CONSOLE is
// "1"). `log_dir` defaults to get_log_dir(). Drains and replaces an earlier queued set-up; the
// queue is drained at normal exit. Returns the root logger.
Logger& setup_logging(const LogSettings& settings,
                      std::optional<std::filesystem::path> log_dir = std::nullopt,
                      std::string_view log_name = "service.log");

// The log of one repository worker: "worker.log" in the subdirectory `repo_id` of `log_dir`,
// written through the process's queue. Only records logged in the worker's context go there; the
// root logger's handlers and level, and get_current_log_path(), are left as they are. A second call
// for the same worker replaces its log. `repo_id` must be one plain directory name
// (std::invalid_argument otherwise). Returns the root logger.
Logger& setup_worker_logging(const LogSettings& settings, const std::filesystem::path& log_dir,
                             std::string_view repo_id);

// Ends the worker's routing; records already queued for it are still written.
void remove_worker_logging(std::string_view repo_id);

// The file of the last process-wide set-up, or none before any and after a shutdown.
std::optional<std::filesystem::path> get_current_log_path();

// Resets the overflow count and time, drains and stops the listener, and forgets the queue and the
// current log path. The root logger keeps its handlers. Harmless without a set-up or twice.
void shutdown_logging();

// --- log directory and retention -----------------------------------------------------------------

// The state home joined with "halvet-mordane" and "logs": XDG_STATE_HOME when set and not empty,
// else ~/.local/state. Creates nothing.
std::filesystem::path get_log_dir();

// Deletes regular files (a symbolic link counts as its target; the link itself goes) named "*.log"
// or "*.log.*" anywhere under `log_dir` (default get_log_dir()) whose last modification is more
// than `retention_days` days before `now_seconds` (default: the wall clock when the call starts).
// Files that cannot be examined or deleted are skipped. Returns the number deleted; 0 when the
// directory does not exist.
int cleanup_old_logs(std::optional<std::filesystem::path> log_dir = std::nullopt, int retention_days = 7,
                     std::optional<double> now_seconds = std::nullopt);

}  // namespace halvet_mordane::journalkit
