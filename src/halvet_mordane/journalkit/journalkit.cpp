/*
 * Carries a log call from a Logger to its output. A Logger builds one Record and walks from itself
 * up to the root, offering it to the handlers at each step; on a thread inside a WorkerLogScope
 * with a registered route, that route's handlers stand in for the root's. With the queued set-up,
 * a QueueHandler puts the record on a shared LogQueue and one QueueListener thread passes it to
 * the file and console handlers, while init_logging attaches a file handler straight to the root.
 * Where both are needed, the set-up lock is taken before the route table lock.
 */
#include "halvet_mordane/journalkit/journalkit.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::journalkit {

namespace fs = std::filesystem;

// --- levels --------------------------------------------------------------------------------------

namespace {

struct NamedLevel {
  std::string_view name;
  Level level;
};

// FATAL and WARN are aliases accepted on input only: "WARN" reads as Level::warning, which
// level_name writes back as "WARNING". Matching is exact and case-sensitive, so callers bring the
// name to upper case first, as parse_level does.
constexpr NamedLevel kLevelNames[] = {
    {"CRITICAL", Level::critical}, {"FATAL", Level::critical}, {"ERROR", Level::error},
    {"WARNING", Level::warning},   {"WARN", Level::warning},   {"INFO", Level::info},
    {"DEBUG", Level::debug},       {"NOTSET", Level::notset},
};

}  // namespace

std::string level_name(Level level) {
  switch (level) {
    case Level::critical:
      return "CRITICAL";
    case Level::error:
      return "ERROR";
    case Level::warning:
      return "WARNING";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::notset:
      return "NOTSET";
  }
  // Reached for a value that is none of the enumerators, for example 25, which gives "Level 25".
  return "Level " + std::to_string(static_cast<int>(level));
}

std::optional<Level> level_from_name(std::string_view name) {
  for (const NamedLevel& entry : kLevelNames) {
    if (entry.name == name) return entry.level;
  }
  return std::nullopt;
}

// --- formatting ----------------------------------------------------------------------------------

Formatter::Formatter(std::string_view format, std::string_view date_format) : date_format_(date_format) {
  // These are the only field names a format may use; any other name makes the constructor throw,
  // so a bad format fails when it is built and not while a record is being written.
  static constexpr std::pair<std::string_view, Field> kFields[] = {{"asctime", Field::asctime},
                                                                   {"name", Field::name},
                                                                   {"levelname", Field::levelname},
                                                                   {"message", Field::message}};
  std::string literal;
  // Closes the run of plain text gathered so far as one segment. The clear() puts the moved-from
  // string back into a known empty state before it is reused.
  const auto flush_literal = [&] {
    if (!literal.empty()) segments_.push_back({Field::literal, std::move(literal)});
    literal.clear();
  };
  std::size_t i = 0;
  while (i < format.size()) {
    // "%%" is tested before "%(", so "%%(name)s" yields the literal text "%(name)s" and not a
    // field. A "%" followed by anything else falls to the last branch and is kept as it is.
    if (format.substr(i).starts_with("%%")) {
      literal.push_back('%');
      i += 2;
    } else if (format.substr(i).starts_with("%(")) {
      const std::size_t close = format.find(")s", i + 2);
      if (close == std::string_view::npos) throw std::invalid_argument("unterminated field in log format");
      // For "%(name)s" at i = 0, close is 6, so the key is the 4 characters from index 2, "name",
      // and parsing goes on at index 8.
      const std::string_view key = format.substr(i + 2, close - i - 2);
      const auto* field = std::find_if(std::begin(kFields), std::end(kFields),
                                       [&](const auto& entry) { return entry.first == key; });
      if (field == std::end(kFields))
        throw std::invalid_argument("unknown log format field: " + std::string(key));
      // The pending text must be stored before the field, because format() writes the segments in
      // the order they were added.
      flush_literal();
      segments_.push_back({field->second, {}});
      i = close + 2;
    } else {
      literal.push_back(format[i++]);
    }
  }
  flush_literal();
}

Formatter Formatter::with_default_time(std::string_view format) {
  Formatter formatter(format, DATE_FORMAT);
  formatter.milliseconds_ = true;
  return formatter;
}

// Renders the creation time in the local zone. localtime_r fills a caller-owned struct, so threads
// formatting at the same moment do not share a buffer as they would with localtime.
std::string Formatter::format_time(const Record& record) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.created);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string out(64, '\0');
  while (true) {
    const std::size_t written = std::strftime(out.data(), out.size(), date_format_.c_str(), &local);
    // strftime returns 0 both when the buffer is too small and when the result is truly empty. An
    // empty format is therefore accepted at once, and otherwise the buffer doubles from 64 up to
    // 8192 before an empty result is taken as final.
    if (written > 0 || date_format_.empty() || out.size() > 4096) {
      out.resize(written);
      if (milliseconds_) {
        const auto since_epoch =
            std::chrono::duration_cast<std::chrono::milliseconds>(record.created.time_since_epoch());
        char millis[8];
        // Zero-padded to three digits: a count of 1700000000042 ms leaves 42 and appends ",042".
        std::snprintf(millis, sizeof millis, ",%03d", static_cast<int>(since_epoch.count() % 1000));
        out += millis;
      }
      return out;
    }
    out.resize(out.size() * 2);
  }
}

std::string Formatter::format(const Record& record) const {
  std::string out;
  for (const Segment& segment : segments_) {
    switch (segment.field) {
      case Field::literal:
        out += segment.text;
        break;
      case Field::asctime:
        out += format_time(record);
        break;
      case Field::name:
        out += record.logger_name;
        break;
      case Field::levelname:
        out += level_name(record.level);
        break;
      case Field::message:
        out += record.message;
        break;
    }
  }
  // The exception text follows on its own line after the whole formatted entry, whatever fields
  // the format names, and is left out when the record carries none.
  if (!record.exception_text.empty()) out.append("\n").append(record.exception_text);
  return out;
}

Formatter build_formatter() {
  return Formatter(LOG_FORMAT, DATE_FORMAT);
}

namespace {

// __cxa_demangle returns a malloc'd buffer, hence the std::free deleter. When it fails, the
// mangled name is returned so that there is still something to print.
std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

// Rethrows the pointer to learn the type and message of what it holds, then moves on to the
// exception nested inside it. Two levels give the outer line, then "Caused by: " and the inner
// line. A null pointer gives an empty string.
std::string describe_exception(const std::exception_ptr& error) {
  std::string text;
  std::exception_ptr current = error;
  // A chain of nested exceptions is written outermost first; the bound guards against a cycle.
  for (int depth = 0; current && depth < 32; ++depth) {
    // Set inside the catch block, where the exception object can be inspected, and used after it.
    // It stays null for an exception without a nested one or not derived from std::exception,
    // which ends the loop.
    std::exception_ptr next;
    std::string line;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      line = demangle(typeid(e).name()) + ": " + e.what();
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
    } catch (...) {
      // The type pointer can be null for an exception that did not come from C++, so it is checked
      // before its name is read.
      const std::type_info* type = abi::__cxa_current_exception_type();
      line = type ? demangle(type->name()) : "unknown exception";
    }
    if (!text.empty()) text += "\nCaused by: ";
    text += line;
    current = next;
  }
  return text;
}

// --- handlers ------------------------------------------------------------------------------------

namespace {

// The logging facility's own report of a failure on the logging path: standard error, never the
// code that logged.
void report_logging_error(std::string_view what, std::string_view message) {
  // Built as one string and written straight to stderr without going through any logger, so a
  // failing handler cannot trigger another log call. repr is applied to the message, which may be
  // the very text that caused the trouble.
  std::string report = "--- Logging error ---\n";
  report.append(what).append("\nMessage: ").append(utils::text::repr(message)).append("\n");
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

// write may accept fewer bytes than asked: if 60 of 100 are taken, the loop goes round again with
// the remaining 40. A signal that interrupts the call before anything is written gives EINTR,
// which is retried and not treated as a failure.
void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("write", path.string());
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Handler::Handler(Level level) : level_(level), formatter_(build_formatter()) {}

Handler::~Handler() = default;

void Handler::set_formatter(Formatter formatter) {
  // handle() holds this same lock around emit, so a formatter is not replaced while an entry is
  // being formatted by it.
  std::lock_guard guard(lock_);
  formatter_ = std::move(formatter);
}

// Drops records below the handler's own level before taking the lock, then runs emit under it, so
// entries from several threads do not interleave within one handler. Exceptions from emit end here
// and are reported on stderr, so code that logs does not see them.
void Handler::handle(const Record& record) {
  if (record.level < level()) return;
  try {
    std::lock_guard guard(lock_);
    emit(record);
  } catch (const std::exception&) {
    report_logging_error(describe_exception(std::current_exception()), record.message);
  } catch (...) {
    report_logging_error("unknown exception", record.message);
  }
}

StreamHandler::StreamHandler(Level level) : Handler(level) {}

void StreamHandler::emit(const Record& record) {
  std::string entry = format(record);
  entry.push_back('\n');
  // The entry and its newline go out in a single call, so the line is not split by another thread
  // writing to stderr between the two.
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
}

// The file is opened during construction, so a handler that was built successfully already has its
// descriptor, and a failure to open surfaces in the set-up call and not at the first record.
RotatingFileHandler::RotatingFileHandler(fs::path path, std::int64_t max_bytes, int backup_count, Level level)
    : Handler(level), path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  open_file();
}

RotatingFileHandler::~RotatingFileHandler() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileHandler::open_file() {
  // Records quote requests, paths and source: owner-only, also in a file an older release made.
  fd_ = utils::safe_open::open_private_append(path_).release();
}

void RotatingFileHandler::emit(const Record& record) {
  std::string entry = format(record);
  entry.push_back('\n');
  if (fd_ < 0) open_file();  // a failed reopen after a rotation is retried here
  // A limit of zero or below turns size checking off, so the file grows without rotation.
  if (max_bytes_ > 0) {
    // The size is read from the descriptor for each entry, which also counts what was in the file
    // before this process opened it. With a limit of 100 and 60 bytes present, a 40-byte entry
    // rotates first because 60 + 40 reaches the limit, while a 39-byte one is still appended. An
    // entry larger than the limit is written whole into an empty file.
    struct stat status {};
    // An empty file is never rotated: the entry would only leave an empty backup behind.
    if (::fstat(fd_, &status) == 0 && status.st_size > 0 &&
        status.st_size + static_cast<std::int64_t>(entry.size()) >= max_bytes_) {
      rotate();
    }
  }
  write_all(fd_, entry, path_);
}

// Runs with the handler lock held, through emit. If a rename throws, the current entry is not
// written, handle() reports the error, and the next emit starts by opening the file again.
void RotatingFileHandler::rotate() {
  ::close(fd_);
  // Marks the file as closed before anything below can throw. Otherwise a later emit or the
  // destructor would use a descriptor number that may by then belong to another file.
  fd_ = -1;
  if (backup_count_ > 0) {
    const auto backup = [&](int n) { return path_.string() + "." + std::to_string(n); };
    // Goes from the highest number down so that no backup is overwritten before it has moved. With
    // a count of 3 the order is .2 to .3, .1 to .2, then the live file to .1. A missing backup
    // (ENOENT) is normal while fewer than the full number exist.
    for (int n = backup_count_ - 1; n >= 1; --n) {
      // rename replaces an existing target, so the oldest backup drops out here.
      if (::rename(backup(n).c_str(), backup(n + 1).c_str()) != 0 && errno != ENOENT) {
        throw utils::OSError::from_errno("rename", backup(n));
      }
    }
    if (::rename(path_.c_str(), backup(1).c_str()) != 0 && errno != ENOENT) {
      throw utils::OSError::from_errno("rename", path_.string());
    }
  }
  open_file();
}

std::shared_ptr<RotatingFileHandler> make_rotating_handler(const fs::path& log_path, std::int64_t max_bytes,
                                                           int backup_count, Level level) {
  auto handler = std::make_shared<RotatingFileHandler>(log_path, max_bytes, backup_count, level);
  handler->set_formatter(build_formatter());
  return handler;
}

// --- queue, listener and overflow ----------------------------------------------------------------

struct LogQueue::State {
  // Zero or a negative value means no limit.
  std::int64_t max_size;
  mutable std::mutex lock;  // guards items
  std::condition_variable not_empty;
  std::deque<QueueItem> items;
};

LogQueue::LogQueue(std::int64_t max_size) : state_(std::make_unique<State>()) {
  state_->max_size = max_size;
}

LogQueue::~LogQueue() = default;

// Never waits for room: a full queue returns false and the item is lost to the caller, which keeps
// logging threads from blocking on slow output.
bool LogQueue::try_put(QueueItem item) {
  {
    std::lock_guard guard(state_->lock);
    if (state_->max_size > 0 && static_cast<std::int64_t>(state_->items.size()) >= state_->max_size)
      return false;
    state_->items.push_back(std::move(item));
  }
  // Notified after the lock is released, so the woken thread does not at once have to wait for it.
  state_->not_empty.notify_one();
  return true;
}

// Blocks until an item is there. The predicate is checked under the lock, so a notification sent
// before the wait began is not missed and a spurious wake-up goes back to waiting.
QueueItem LogQueue::take() {
  std::unique_lock guard(state_->lock);
  state_->not_empty.wait(guard, [&] { return !state_->items.empty(); });
  QueueItem item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

void LogQueue::put_stop_marker() {
  {
    std::lock_guard guard(state_->lock);
    // An item with null handlers is the stop marker. It ignores max_size, because a stop refused
    // by a full queue would leave stop() waiting in join forever.
    state_->items.push_back(QueueItem{});
  }
  state_->not_empty.notify_one();
}

std::size_t LogQueue::size() const {
  std::lock_guard guard(state_->lock);
  return state_->items.size();
}

namespace {

// The writer thread of the queued set-up.
class QueueListener {
 public:
  explicit QueueListener(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {
    // Started in the constructor body, after queue_ has been initialised, because run() uses
    // queue_ at once.
    thread_ = std::thread([this] { run(); });
  }
  ~QueueListener() { stop(); }
  QueueListener(const QueueListener&) = delete;
  QueueListener& operator=(const QueueListener&) = delete;

  // Every record queued before the stop is written first.
  void stop() {
    // Makes a second call harmless, such as the destructor running after an explicit stop(). The
    // call must come from another thread, since a thread cannot join itself.
    if (!thread_.joinable()) return;
    queue_->put_stop_marker();
    thread_.join();
  }

 private:
  void run() {
    while (true) {
      QueueItem item = queue_->take();
      // The queue is first in, first out, so reaching the marker means that everything put before
      // it has been handled.
      if (!item.handlers) return;
      for (const auto& handler : *item.handlers) handler->handle(item.record);
    }
  }

  std::shared_ptr<LogQueue> queue_;
  std::thread thread_;
};

// Drops are counted process-wide, not per handler.
struct OverflowState {
  std::mutex lock;  // guards every field
  // At 0.0 the first drop measured on the wall clock is far past the interval, so it is reported
  // immediately.
  double last_warning_time = 0.0;
  std::int64_t drop_count = 0;
  std::function<double()> clock;
};

OverflowState& overflow_state() {
  static auto* state = new OverflowState();  // outlives exit-time logging
  return *state;
}

// The first drop warns with a count of 1. Later drops within the interval only raise the count,
// and the first one after the interval reports the total, itself included, and starts again from
// zero. A warning is triggered only by a drop, so a remaining count waits until the next one.
void note_dropped_record() {
  OverflowState& state = overflow_state();
  std::lock_guard guard(state.lock);
  ++state.drop_count;
  // The clock runs while the state lock is held, so it must not call set_overflow_clock or cause a
  // dropped record itself.
  const double now = state.clock ? state.clock() : utils::wall_seconds();
  if (now - state.last_warning_time >= kOverflowWarningIntervalS) {
    state.last_warning_time = now;
    const std::string warning = "WARNING: Log queue full, dropped " + std::to_string(state.drop_count) +
                                " messages. This may indicate a logging bottleneck.\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    std::fflush(stderr);
    state.drop_count = 0;
  }
}

void reset_overflow_state() {
  OverflowState& state = overflow_state();
  std::lock_guard guard(state.lock);
  state.drop_count = 0;
  state.last_warning_time = 0.0;
}

}  // namespace

void set_overflow_clock(std::function<double()> clock) {
  OverflowState& state = overflow_state();
  std::lock_guard guard(state.lock);
  state.clock = std::move(clock);
}

QueueHandler::QueueHandler(std::shared_ptr<LogQueue> queue, std::shared_ptr<const HandlerList> handlers,
                           Level level)
    : Handler(level), queue_(std::move(queue)), handlers_(std::move(handlers)) {}

// The item carries the record together with a shared pointer to its target handlers, so the
// listener can still write it after the route or logger that led here has let go of them.
void QueueHandler::enqueue(const Record& record) {
  if (!queue_->try_put(QueueItem{record, handlers_})) note_dropped_record();
}

// --- worker routes -------------------------------------------------------------------------------

namespace {

// Where the records of one worker go: its own handlers in place of the root logger's.
struct Route {
  Level level;
  std::shared_ptr<const HandlerList> targets;   // the file (and console) handlers
  std::shared_ptr<const HandlerList> handlers;  // the queue handler feeding `targets`
};

// std::less<> lets the map be searched with a string_view, so looking up the route for a log call
// builds no temporary string.
struct RouteTable {
  std::shared_mutex lock;  // guards routes
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes;
};

RouteTable& route_table() {
  static auto* table = new RouteTable();
  return *table;
}

// A view into a string owned by the innermost WorkerLogScope on this thread. A new thread starts
// with it empty and does not inherit the scope of the thread that created it.
thread_local std::string_view t_worker;

// Returns null outside any scope and for a name with no registered route; the caller then uses the
// root logger's own level and handlers. The shared pointer keeps the route alive even if it is
// removed or replaced right after the lock is released.
std::shared_ptr<const Route> current_route() {
  if (t_worker.empty()) return nullptr;
  RouteTable& table = route_table();
  std::shared_lock guard(table.lock);
  const auto it = table.routes.find(t_worker);
  return it == table.routes.end() ? nullptr : it->second;
}

std::shared_ptr<const Route> make_route(Level level, std::shared_ptr<const HandlerList> targets,
                                        const std::shared_ptr<LogQueue>& queue) {
  // Takes its own copy of targets, and must come before the next statement moves that pointer into
  // the Route.
  auto queue_handler = std::make_shared<QueueHandler>(queue, targets, level);
  return std::make_shared<const Route>(
      Route{level, std::move(targets), std::make_shared<const HandlerList>(HandlerList{queue_handler})});
}

}  // namespace

WorkerLogScope::WorkerLogScope(std::string repo_id)
    : WorkerLogScope(std::make_shared<const std::string>(std::move(repo_id))) {}

// repo_id_ keeps the string alive for as long as t_worker points into it. previous_ is only a view
// into the enclosing scope's string, so scopes must end in reverse order and on the thread that
// created them.
WorkerLogScope::WorkerLogScope(std::shared_ptr<const std::string> repo_id)
    : repo_id_(std::move(repo_id)), previous_(t_worker) {
  t_worker = *repo_id_;
}

WorkerLogScope::~WorkerLogScope() {
  t_worker = previous_;
}

std::string_view current_worker_log() {
  // The view is valid only while the scope that set it still exists.
  return t_worker;
}

// --- loggers -------------------------------------------------------------------------------------

namespace {

struct Registry {
  std::mutex lock;                                      // guards loggers
  std::map<std::string, Logger*, std::less<>> loggers;  // every logger but the root
};

// Loggers are never destroyed: modules keep references in statics, and code may log during exit.
Registry& registry();

}  // namespace

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {
  // Stores an empty list from the start, so that readers can dereference the loaded pointer
  // without a null check.
  handlers_.store(std::make_shared<const HandlerList>());
}

// The nearest logger below the root with a level other than notset decides, even on a worker
// thread. Only when the walk reaches the root does the worker route's level replace the root's. If
// "a.b" is notset and "a" is debug, the answer for "a.b" is debug whatever the route says.
Level Logger::effective_level() const {
  const Logger* logger = this;
  for (; logger->parent_ != nullptr; logger = logger->parent_) {
    const Level own = logger->level();
    if (own != Level::notset) return own;
  }
  if (const auto route = current_route()) return route->level;
  return logger->level();
}

// Lists are replaced as a whole and not edited in place: a copy is changed and then stored, so a
// thread in log_message can go on iterating the list it loaded without a lock. handlers_lock_
// keeps two writers from losing each other's change. Adding a handler already in the list has no
// effect.
void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard guard(handlers_lock_);
  HandlerList list = *handlers_.load();
  if (std::find(list.begin(), list.end(), handler) == list.end()) list.push_back(std::move(handler));
  handlers_.store(std::make_shared<const HandlerList>(std::move(list)));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard guard(handlers_lock_);
  HandlerList list = *handlers_.load();
  list.erase(std::remove(list.begin(), list.end(), handler), list.end());
  handlers_.store(std::make_shared<const HandlerList>(std::move(list)));
}

void Logger::clear_handlers() {
  std::lock_guard guard(handlers_lock_);
  handlers_.store(std::make_shared<const HandlerList>());
}

void Logger::log_message(Level level, std::string message, const std::exception_ptr& error) {
  // Looked up once for the whole call, so the record follows a single route even if the table
  // changes during the walk.
  const auto route = current_route();
  Record record{name_, level, std::chrono::system_clock::now(), std::move(message),
                error ? describe_exception(error) : std::string()};
  // Counts handlers the record was offered to, not those that wrote it. A handler that rejects the
  // record by level still counts and so suppresses the last-resort output.
  std::size_t handler_count = 0;
  for (const Logger* logger = this; logger != nullptr; logger = logger->parent_) {
    // A worker's records reach the worker's handlers in place of the root logger's.
    const bool routed = logger->parent_ == nullptr && route;
    const std::shared_ptr<const HandlerList> handlers = routed ? route->handlers : logger->handlers_.load();
    for (const auto& handler : *handlers) {
      ++handler_count;
      handler->handle(record);
    }
  }
  // With no handler at all, warnings and worse still reach standard error.
  if (handler_count == 0 && level >= Level::warning) {
    static auto* last_resort = new StreamHandler(Level::warning);  // usable during exit
    last_resort->handle(record);
  }
}

void Logger::report_format_error(std::string_view format, const std::exception& error) const {
  report_logging_error("bad log format in logger " + name_ + ": " + error.what(), format);
}

namespace {

Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

}  // namespace

Logger& root_logger() {
  // Created on first use and deliberately never deleted. It starts at warning, which applies until
  // a set-up call changes it.
  static Logger* root = [] {
    auto* created = new Logger("root", nullptr);
    created->set_level(Level::warning);
    return created;
  }();
  return *root;
}

// Returns the same object for the same name each time, and the root for "" or "root". The registry
// lock is held for the whole call, so two threads asking for a new name cannot both create it.
Logger& get_logger(std::string_view name) {
  if (name.empty() || name == "root") return root_logger();
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  if (const auto it = reg.loggers.find(name); it != reg.loggers.end()) return *it->second;
  // Ancestors are made with their descendants, so every logger's parent is fixed from the start.
  Logger* parent = &root_logger();
  std::size_t start = 0;
  // Visits each dotted prefix in turn: "a.b.c" finds or creates "a", then "a.b", then "a.b.c",
  // each taking the one before as its parent and "a" taking the root. At the last part dot is
  // npos, and substr then yields the full name.
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view prefix = name.substr(0, dot);
    auto it = reg.loggers.find(prefix);
    if (it == reg.loggers.end()) {
      it = reg.loggers.emplace(std::string(prefix), new Logger(std::string(prefix), parent)).first;
    }
    parent = it->second;
    if (dot == std::string_view::npos) return *parent;
    start = dot + 1;
  }
}

// --- set-up --------------------------------------------------------------------------------------

namespace {

// The process-wide state of the set-up operations.
struct SetupState {
  std::mutex lock;  // guards every field; set-up calls do not overlap
  std::unique_ptr<QueueListener> listener;
  std::shared_ptr<LogQueue> queue;
  std::optional<fs::path> current_log_path;
  bool atexit_registered = false;
  bool init_logging_done = false;
};

SetupState& setup_state() {
  static auto* state = new SetupState();  // the exit hook still needs it during exit
  return *state;
}

void shutdown_at_exit() {
  // An exception that leaves a function registered with atexit ends in std::terminate, so nothing
  // may escape from here.
  try {
    shutdown_logging();
  } catch (...) {
    // Nothing is left to report to at exit.
  }
}

// Caller holds the set-up lock.
void register_exit_hook(SetupState& state) {
  if (state.atexit_registered) return;
  std::atexit(shutdown_at_exit);
  state.atexit_registered = true;
}

// Points every worker route at `queue`, so that a new queue does not strand the workers' records
// on one that nothing drains any more.
void rebind_routes(const std::shared_ptr<LogQueue>& queue) {
  RouteTable& table = route_table();
  std::unique_lock guard(table.lock);
  // A QueueHandler keeps the queue it was built with, so each route is rebuilt around a new one.
  // Level and target handlers carry over, which keeps the log files open.
  for (auto& [repo_id, route] : table.routes) route = make_route(route->level, route->targets, queue);
}

// Caller holds the set-up lock. Replaces the queue and its listener; the old listener first writes
// every record queued on it.
void start_queue(SetupState& state, std::int64_t queue_size) {
  // Joins the old writer thread before a new one starts, so that records from the old queue reach
  // a shared file ahead of those from the new queue.
  state.listener.reset();
  state.queue = std::make_shared<LogQueue>(queue_size);
  state.listener = std::make_unique<QueueListener>(state.queue);
  rebind_routes(state.queue);
  register_exit_hook(state);
}

Level parse_level(const std::string& configured) {
  // Case does not matter, and an unknown name falls back to info instead of failing: "warn" gives
  // warning and "verbose" gives info.
  return level_from_name(utils::text::upper(configured)).value_or(Level::info);
}

std::int64_t max_bytes_of(double log_max_size_mb) {
  // The fraction of a byte is cut off: 1.5 gives 1572864. Zero or a negative size passes through
  // and switches rotation off in the file handler.
  const double bytes = std::trunc(log_max_size_mb * 1024 * 1024);
  // Converting a double outside the range of int64 is undefined behaviour, so NaN, infinities and
  // anything from 9.2e18 up, just under the int64 maximum, are rejected before the cast.
  if (!std::isfinite(bytes) || std::fabs(bytes) >= 9.2e18) {
    throw std::invalid_argument("log_max_size_mb is not a usable size: " + std::to_string(log_max_size_mb));
  }
  return static_cast<std::int64_t>(bytes);
}

// The handlers that write a queued log: its file, and standard error when HALVET_LOG_CONSOLE is "1".
std::shared_ptr<const HandlerList> make_log_targets(const fs::path& log_path, const LogSettings& settings,
                                                    Level level) {
  HandlerList handlers{make_rotating_handler(log_path, max_bytes_of(settings.log_max_size_mb),
                                             settings.log_backup_count, level)};
  const char* console = std::getenv("HALVET_LOG_CONSOLE");
  if (console != nullptr && std::string_view(console) == "1") {
    auto console_handler = std::make_shared<StreamHandler>(level);
    console_handler->set_formatter(build_formatter());
    handlers.push_back(std::move(console_handler));
  }
  return std::make_shared<const HandlerList>(std::move(handlers));
}

// The name becomes a single path component under the log directory. A slash or ".." would lead
// somewhere else, and an embedded NUL would cut the path short in system calls. A name such as
// "a..b" is accepted.
bool is_plain_directory_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

fs::path init_logging(std::string_view log_name, Level level) {
  const fs::path log_dir = get_log_dir();
  utils::safe_open::create_private_directories(log_dir);
  const fs::path log_path = log_dir / log_name;
  {
    SetupState& state = setup_state();
    std::lock_guard guard(state.lock);
    // Only the first successful call installs a handler and sets the level. The flag is set last,
    // so a call that throws on the way can be repeated.
    if (state.init_logging_done) return log_path;
    auto handler = make_rotating_handler(log_path, kDefaultLogMaxBytes, kDefaultLogBackupCount, level);
    Logger& root = root_logger();
    root.set_level(level);
    root.add_handler(std::move(handler));
    state.current_log_path = log_path;
    state.init_logging_done = true;
  }
  get_logger("halvet_mordane.journalkit").info("Logging initialized to %s", log_path.string());
  return log_path;
}

Logger& setup_logging(const LogSettings& settings, std::optional<fs::path> log_dir,
                      std::string_view log_name) {
  const fs::path dir = log_dir ? *log_dir : get_log_dir();
  utils::safe_open::create_private_directories(dir);
  const Level level = parse_level(settings.log_level);
  const fs::path log_path = dir / log_name;
  Logger& root = root_logger();
  {
    SetupState& state = setup_state();
    std::lock_guard guard(state.lock);
    state.current_log_path = log_path;
    // Built before the running queue is replaced: if the size is rejected or the file cannot be
    // opened, the old listener and the root's handlers are still in place.
    auto targets = make_log_targets(log_path, settings, level);
    start_queue(state, settings.log_queue_size);
    auto queue_handler = std::make_shared<QueueHandler>(state.queue, std::move(targets), level);
    root.set_level(level);
    // Drops whatever the root had, including a file handler from init_logging, so a record is not
    // written twice.
    root.clear_handlers();
    root.add_handler(std::move(queue_handler));
  }
  root.info("Logging initialized: %s (level=%s)", log_path.string(), settings.log_level);
  return root;
}

Logger& setup_worker_logging(const LogSettings& settings, const fs::path& log_dir, std::string_view repo_id) {
  if (!is_plain_directory_name(repo_id)) {
    throw std::invalid_argument("repository identifier is not a plain directory name: " +
                                utils::text::repr(repo_id));
  }
  const fs::path worker_dir = log_dir / repo_id;
  utils::safe_open::create_private_directories(worker_dir);
  const Level level = parse_level(settings.log_level);
  const fs::path log_path = worker_dir / "worker.log";
  {
    SetupState& state = setup_state();
    std::lock_guard guard(state.lock);
    auto targets = make_log_targets(log_path, settings, level);
    // Workers share one queue and listener with the main log, and the queue size in these settings
    // counts only when no queue exists yet.
    if (!state.queue) start_queue(state, settings.log_queue_size);
    auto route = make_route(level, std::move(targets), state.queue);
    RouteTable& table = route_table();
    std::unique_lock routes_guard(table.lock);
    // A repeated set-up for the same identifier replaces its route. Records already queued keep
    // the handlers they were queued with.
    table.routes.insert_or_assign(std::string(repo_id), std::move(route));
  }
  Logger& root = root_logger();
  // Puts this thread in the worker's scope for the rest of the function, so the message below goes
  // to the worker's own log and not to the root's handlers.
  WorkerLogScope scope{std::string(repo_id)};
  root.info("Logging initialized: %s (level=%s)", log_path.string(), settings.log_level);
  return root;
}

// Only the table entry goes; an unknown identifier is ignored. Queued records still hold the
// target handlers and are written, and the file closes when the last reference is released.
void remove_worker_logging(std::string_view repo_id) {
  RouteTable& table = route_table();
  std::unique_lock guard(table.lock);
  if (const auto it = table.routes.find(repo_id); it != table.routes.end()) table.routes.erase(it);
}

std::optional<fs::path> get_current_log_path() {
  SetupState& state = setup_state();
  std::lock_guard guard(state.lock);
  return state.current_log_path;
}

// Waits until the listener has written what was queued before the stop. Clearing the queue pointer
// lets a later setup_worker_logging start a new queue, to which start_queue then rebinds the
// remaining routes. Calling this twice is harmless, which matters because the exit hook may follow
// an explicit call.
void shutdown_logging() {
  reset_overflow_state();
  SetupState& state = setup_state();
  std::lock_guard guard(state.lock);
  if (state.listener) {
    state.listener->stop();
    state.listener.reset();
  }
  state.queue.reset();
  state.current_log_path.reset();
}

}  // namespace halvet_mordane::journalkit
