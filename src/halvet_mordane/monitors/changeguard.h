#pragma once

// The file watcher of one repository's working tree: the operating system's change notifications
// become `FileEvent` records, filtered by the shared scope rules and the watcher's wildcard
// patterns, debounced per path on the owner's event loop and handed to the owner's callback one
// record per call. The owner passes the lists it receives to the indexer's event pass.
//
// Three layers, from the bottom:
// - the notification service: an `Observer` calls a `NotificationHandler` from a thread of its own
//   with created, modified, deleted and moved notifications (and a rescan request when it lost
//   some). `make_inotify_observer` is the Linux one: it watches every directory of the tree,
//   including directories that appear later, pairs the two halves of a rename by their cookie, and
//   after a queue overflow rebuilds its watches and asks for a rescan. Tests put a fake in its place.
// - `DebouncedEventHandler`: builds the records on the notification thread, then hands them to the
//   bound loop, where the latest record per path waits until the path has been quiet for the debounce
//   interval. All debounce state lives on the loop thread, without a lock. Bound to no loop, it calls
//   the callback at once on the notification thread.
// - `Changeguard`: owns the handler for its whole life and one observer per start-stop period.
//
// Records go to the logger "halvet_mordane.monitors.changeguard".

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio {
class io_context;
}

namespace halvet_mordane::monitors {

// --- records ------------------------------------------------------------------------------------------

enum class FileEventType { CREATED, MODIFIED, DELETED, MOVED };

// "created", "modified", "deleted" or "moved".
std::string_view to_string(FileEventType type);
// The member whose text is `value`, or nullopt.
std::optional<FileEventType> file_event_type_from(std::string_view value);
// A member compares equal to its text.
inline bool operator==(FileEventType type, std::string_view value) {
  return to_string(type) == value;
}

// One file change below a watched root. `path` is as the notification service reported it (absolute
// when the watched root is); for a move it is the destination and `old_path` the source.
struct FileEvent {
  FileEvent(FileEventType event_type_in, std::filesystem::path path_in, bool is_directory_in = false,
            std::optional<std::filesystem::path> old_path_in = std::nullopt)
      : event_type(event_type_in),
        path(std::move(path_in)),
        is_directory(is_directory_in),
        old_path(std::move(old_path_in)) {}

  FileEventType event_type;
  std::filesystem::path path;
  bool is_directory = false;
  std::optional<std::filesystem::path> old_path;

  bool operator==(const FileEvent&) const = default;
};

// The owner's callback: every call carries exactly one record.
using FileEventCallback = std::function<void(const std::vector<FileEvent>&)>;

// --- notification service -----------------------------------------------------------------------------

// One raw notification: its kind ("created", "modified", "deleted", "moved"; any other kind, such
// as "closed", leads to no record), the path it concerns and, for a move, where it went.
struct FileSystemNotification {
  std::string event_type;
  std::string src_path;
  std::optional<std::string> dest_path;
  bool is_directory = false;
};

// What an observer calls, from its own thread.
class NotificationHandler {
 public:
  virtual ~NotificationHandler();
  virtual void on_created(const FileSystemNotification& /*event*/) {}
  virtual void on_modified(const FileSystemNotification& /*event*/) {}
  virtual void on_deleted(const FileSystemNotification& /*event*/) {}
  virtual void on_moved(const FileSystemNotification& /*event*/) {}
  // The service lost notifications (its queue overflowed, or a directory left the tree without a
  // notification for each of its files): only a full re-examination of the tree is reliable now.
  virtual void on_rescan() {}
  // Calls the entry point of the notification's kind; other kinds go nowhere.
  void dispatch(const FileSystemNotification& event);
};

class Observer {
 public:
  virtual ~Observer();
  // The one handler and directory of this observer; `recursive` watches the whole tree below it.
  virtual void schedule(std::shared_ptr<NotificationHandler> handler, const std::string& path,
                        bool recursive) = 0;
  // Starts watching; failures (a directory that does not exist) are thrown as utils::OSError.
  virtual void start() = 0;
  // Asks the observer's thread to end; returns at once.
  virtual void stop() = 0;
  // Waits up to `timeout_seconds` for the thread to end; true when it has.
  virtual bool join(double timeout_seconds) = 0;
  // Runs `done` once every change that the operating system noted before this call has been handed to
  // the handler, on the observer's thread (or on the calling one, when no thread runs); returns at once.
  // A service that hands each change over as it happens has nothing to catch up with: by default
  // `done` runs at once.
  virtual void sync(std::function<void()> done) { done(); }
};

using ObserverFactory = std::function<std::unique_ptr<Observer>()>;

struct InotifyOptions {
  // Directories for which this is true (given the name and the path of the directory holding it)
  // get no watch, and nothing below them is reported. Only for directories whose every
  // notification the handler would drop anyway.
  std::function<bool(std::string_view name, std::string_view parent)> skip_directory;
  // How long the first half of a rename waits for its second half before it counts as a move out
  // of the tree.
  double move_pair_wait_seconds = 0.05;
};

// The Linux notification service over inotify.
std::unique_ptr<Observer> make_inotify_observer(InotifyOptions options = {});

// --- debounced handler ----------------------------------------------------------------------------------

// Must be owned by a std::shared_ptr once bound to a loop: hand-offs to the loop keep it alive.
class DebouncedEventHandler : public NotificationHandler,
                              public std::enable_shared_from_this<DebouncedEventHandler> {
 public:
  // An absent or empty `ignore_patterns` is no pattern; an absent or empty `include_patterns` is
  // {"*"}.
  explicit DebouncedEventHandler(FileEventCallback callback, std::int64_t debounce_ms = 500,
                                 std::optional<std::vector<std::string>> ignore_patterns = std::nullopt,
                                 std::optional<std::vector<std::string>> include_patterns = std::nullopt);
  ~DebouncedEventHandler() override;

  // Binds the handler to `loop` (before the observer starts); never undone, replaced by a later call.
  void set_loop(asio::io_context& loop);
  asio::io_context* loop() const { return _loop.load(); }

  void on_created(const FileSystemNotification& event) override { _handle_event(event); }
  void on_modified(const FileSystemNotification& event) override { _handle_event(event); }
  void on_deleted(const FileSystemNotification& event) override { _handle_event(event); }
  void on_moved(const FileSystemNotification& event) override { _handle_event(event); }
  // Logs a warning and runs `rescan_callback` (on the bound loop's thread when there is one).
  void on_rescan() override;

  // Filters and builds the record on the calling (notification) thread, then hands it to the loop,
  // or calls the callback at once when no loop is bound.
  void _handle_event(const FileSystemNotification& event);
  // Whether a path is dropped: the scope rules on every component, then the ignore patterns, then
  // the include patterns, each tried on the last component and on the whole text.
  bool _should_ignore(std::string_view path) const;
  // The record of a notification, or nullopt for directories and unknown kinds.
  std::optional<FileEvent> _create_event(const FileSystemNotification& event) const;
  // On the loop thread: the latest record for `key` replaces the waiting one and restarts its timer.
  void _schedule_debounce(const std::string& key, FileEvent event);
  // On the loop thread (or with no loop running): drops every waiting record without delivering it.
  // Requests handed to the loop before this call and run after it are dropped too.
  void cancel_pending();
  // On the loop thread: delivers every waiting record now, in the order they were scheduled, as if
  // each quiet interval had just ended; returns how many went to the callback.
  std::size_t deliver_pending();

  // Loop thread only: the keys with a waiting record, and the waiting record of one key.
  std::vector<std::string> pending_keys() const;
  std::optional<FileEvent> pending_event(const std::string& key) const;

  FileEventCallback callback;
  double debounce_s;
  // Shell-style wildcards (utils::fnmatchcase), fixed at construction.
  const std::vector<std::string> ignore_patterns;
  const std::vector<std::string> include_patterns;
  // Told when notifications were lost, so that the owner can re-examine the whole tree. Set it
  // before the observer starts.
  std::function<void()> rescan_callback;

 private:
  friend struct DebounceAccess;
  struct State;

  void _deliver(const std::string& key, std::uint64_t generation);
  // The callback with one record; its failure is logged, never raised.
  void call_back(FileEvent event);

  std::unique_ptr<State> state_;
  std::atomic<asio::io_context*> _loop{nullptr};
  // Raised by cancel_pending; a hand-off made before it is dropped when it reaches the loop.
  std::atomic<std::uint64_t> epoch_{0};
};

// --- the watcher ------------------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 14> kDefaultIgnores = {
    "*.pyc", "*.pyo",  "*.class",           "*.o",       "*.so",       "*.dll", "*.swp", "*.swo", "*~",
    "*.log", "*.lock", "package-lock.json", "yarn.lock", "poetry.lock"};

// The fourteen default ignore patterns, a fresh copy.
std::vector<std::string> default_ignores();

class Changeguard {
 public:
  // `ignore_patterns`: the caller's, then the defaults. `include_patterns`: the caller's, or {"*"}.
  // `observer_factory` makes the observer of each start; by default the inotify observer, which
  // leaves out-of-scope directories unwatched.
  Changeguard(std::filesystem::path root_path, FileEventCallback callback, std::int64_t debounce_ms = 500,
              std::optional<std::vector<std::string>> ignore_patterns = std::nullopt,
              std::optional<std::vector<std::string>> include_patterns = std::nullopt,
              ObserverFactory observer_factory = {});
  // Stops the observer (as stop does) when running.
  ~Changeguard();
  Changeguard(const Changeguard&) = delete;
  Changeguard& operator=(const Changeguard&) = delete;

  // Starts watching unless running. With `loop`, records are debounced on that loop and delivered
  // on its thread; without, the handler keeps the loop of an earlier start, if any, else records go
  // to the callback at once on the notification thread. The loop must outlive the watcher.
  void start(asio::io_context* loop = nullptr);
  // Stops the observer (waiting up to 5 s for its thread) and cancels the waiting records.
  void stop();
  bool is_running() const { return _running; }
  void _cancel_pending_debounce();
  // For an owner about to read what its callback fed: every change made before this call reaches the
  // callback now instead of after its quiet interval, the changes that the notification service has
  // noted but not yet reported included. Later changes are debounced as before. Call it on the bound
  // loop's thread, while that loop runs; the records go to the callback there, one per call, and
  // `done` runs there after them with their number. Returns at once. Without a loop the records are
  // delivered as they come anyway, and `done` runs once the service has caught up (on its thread).
  void flush(std::function<void(std::size_t)> done);

  // Called when notifications were lost (see NotificationHandler::on_rescan); set before start.
  void set_rescan_callback(std::function<void()> callback);

  std::filesystem::path root_path;
  std::int64_t debounce_ms;
  std::vector<std::string> ignore_patterns;
  std::vector<std::string> include_patterns;
  std::shared_ptr<DebouncedEventHandler> _handler;
  std::unique_ptr<Observer> _observer;

  static constexpr double kStopTimeoutSeconds = 5.0;

 private:
  ObserverFactory observer_factory_;
  bool _running = false;
};

// What a watcher is made with, each field at the watcher's own default.
struct ChangeguardSettings {
  std::int64_t debounce_ms = 500;
  std::optional<std::vector<std::string>> ignore_patterns{};   // absent: none
  std::optional<std::vector<std::string>> include_patterns{};  // absent: none
};

// A watcher from a plain map of settings: "debounce_ms" (500), "ignore_patterns" and
// "include_patterns" (lists of text; absent: none); other keys are ignored, null or an empty map
// means no key is set. A value of the wrong kind throws utils::TypeError. Does not start it.
std::unique_ptr<Changeguard> create_changeguard(const std::filesystem::path& root_path,
                                                FileEventCallback callback);
std::unique_ptr<Changeguard> create_changeguard(const std::filesystem::path& root_path,
                                                FileEventCallback callback,
                                                const nlohmann::ordered_json& config);
// The same from settings already read.
std::unique_ptr<Changeguard> create_changeguard(const std::filesystem::path& root_path,
                                                FileEventCallback callback, ChangeguardSettings settings);

}  // namespace halvet_mordane::monitors
