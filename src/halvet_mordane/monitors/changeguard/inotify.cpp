// The Linux notification service: one inotify instance and one thread per observer.
//
// inotify watches single directories, so the observer keeps one watch per directory of the tree
// and adds watches as directories appear (created, or moved in), reporting what a new directory
// already holds as created. A rename arrives in two halves that share a cookie; the first half
// waits briefly for the second, and one that stays alone was a move out of the tree (a deletion).
// A directory moved within the tree keeps its watches under the new path and each entry below it
// is reported as moved. When the kernel's queue overflows, notifications are lost: the watches are
// rebuilt from the tree and the handler is asked for a rescan. An owner that asks to catch up (`sync`)
// is answered once the thread has read everything the kernel queued before the request.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/monitors/changeguard.h"
#include "halvet_mordane/monitors/changeguard/internal.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::monitors {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Links are never followed below the root, and events of unlinked files still open are not wanted.
constexpr std::uint32_t kDirectoryMask = kEventMask | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string join(const std::string& directory, std::string_view name) {
  std::string out = directory;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool within(const std::string& path, const std::string& directory) {
  return path == directory ||
         (path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/');
}

// The state of one observer, shared with its thread so that a thread that outlives a stop time-out
// never touches freed memory.
struct Watcher {
  struct PendingMove {
    std::uint32_t cookie;
    std::string path;
    bool is_directory;
    SteadyClock::time_point deadline;
  };

  InotifyOptions options;
  std::shared_ptr<NotificationHandler> handler;
  std::string root;
  bool recursive = true;
  int inotify_fd = -1;
  int wake_fd = -1;
  int sync_fd = -1;  // counts requests to catch up

  // Only the observer's thread touches these once it runs.
  std::unordered_map<int, std::string> paths;  // watch descriptor -> directory
  std::map<std::string, int> watches;          // directory -> watch descriptor, ordered for subtrees
  std::deque<PendingMove> pending;             // first halves of renames, oldest first
  bool limit_warned = false;

  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  std::vector<std::function<void()>> syncs;  // under `mutex`: waiting for the next catch-up

  ~Watcher() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (sync_fd >= 0) ::close(sync_fd);
  }

  bool skip(std::string_view name, std::string_view parent) const {
    return options.skip_directory && options.skip_directory(name, parent);
  }

  // The handler's failures never end the observer's thread.
  void emit(const char* kind, const std::string& path, std::optional<std::string> destination,
            bool is_directory) {
    try {
      handler->dispatch(FileSystemNotification{kind, path, std::move(destination), is_directory});
    } catch (const std::exception& e) {
      changeguard_log().error("Error in file change handler: %s", e.what());
    } catch (...) {
      changeguard_log().error("Error in file change handler: %s", "unknown error");
    }
  }

  void request_rescan() {
    try {
      handler->on_rescan();
    } catch (const std::exception& e) {
      changeguard_log().error("Error in file change handler: %s", e.what());
    }
  }

  // The root may be given through a link; below it links are never followed.
  std::uint32_t mask_for(const std::string& directory) const {
    return directory == root ? kEventMask | IN_ONLYDIR : kDirectoryMask;
  }

  std::optional<int> add_watch(const std::string& directory) {
    const int wd = ::inotify_add_watch(inotify_fd, directory.c_str(), mask_for(directory));
    if (wd < 0) {
      if (errno == ENOSPC && !limit_warned) {
        limit_warned = true;
        changeguard_log().warning(
            "The inotify watch limit is reached: %s and later directories are not watched (raise "
            "fs.inotify.max_user_watches)",
            directory);
      }
      return std::nullopt;  // otherwise gone already, or not a directory any more
    }
    remember(wd, directory);
    return wd;
  }

  void remember(int wd, const std::string& directory) {
    // The same directory (inode) watched under another path before: keep only the new path.
    if (const auto known = paths.find(wd); known != paths.end() && known->second != directory) {
      if (const auto old = watches.find(known->second); old != watches.end() && old->second == wd)
        watches.erase(old);
    }
    paths[wd] = directory;
    watches[directory] = wd;
  }

  void forget(int wd) {
    const auto known = paths.find(wd);
    if (known == paths.end()) return;
    if (const auto entry = watches.find(known->second); entry != watches.end() && entry->second == wd) {
      watches.erase(entry);
    }
    paths.erase(known);
  }

  std::vector<std::pair<std::string, int>> subtree(const std::string& directory) const {
    std::vector<std::pair<std::string, int>> found;
    if (const auto top = watches.find(directory); top != watches.end()) found.emplace_back(*top);
    const std::string prefix = directory + "/";
    for (auto it = watches.lower_bound(prefix); it != watches.end() && it->first.starts_with(prefix); ++it) {
      found.emplace_back(*it);
    }
    return found;
  }

  // Removes the watches of a directory that left the tree; true when there were any.
  bool drop_subtree(const std::string& directory) {
    const auto found = subtree(directory);
    for (const auto& [path, wd] : found) {
      ::inotify_rm_watch(inotify_fd, wd);
      forget(wd);
    }
    return !found.empty();
  }

  void rename_subtree(const std::string& from, const std::string& to) {
    const auto found = subtree(from);
    for (const auto& [path, wd] : found) watches.erase(path);
    for (const auto& [path, wd] : found) remember(wd, to + path.substr(from.size()));
  }

  // Watches `directory` and every directory below it that is in scope. With `report`, everything
  // found there is reported as created: it may have appeared before its watch existed.
  void add_tree(const std::string& directory, bool report) {
    if (!add_watch(directory)) return;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      const std::string child = join(directory, name);
      std::error_code status_error;
      const bool is_directory = fs::is_directory(it->symlink_status(status_error));
      if (status_error) continue;
      if (report) emit("created", child, std::nullopt, is_directory);
      if (is_directory && !skip(name, directory)) add_tree(child, report);
    }
  }

  // Every entry below a directory that moved within the tree, reported as moved from its old place.
  void report_moved_contents(const std::string& from, const std::string& to) {
    std::error_code error;
    for (fs::directory_iterator it(to, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      std::error_code status_error;
      const bool is_directory = fs::is_directory(it->symlink_status(status_error));
      if (status_error) continue;
      emit("moved", join(from, name), join(to, name), is_directory);
      if (is_directory && !skip(name, to)) report_moved_contents(join(from, name), join(to, name));
    }
  }

  // A first half that found no second half: the entry left the tree. A watched directory took its
  // files along without a notification for each of them, so only a rescan can tell which.
  void settle(const PendingMove& move) {
    emit("deleted", move.path, std::nullopt, move.is_directory);
    if (move.is_directory && drop_subtree(move.path)) request_rescan();
  }

  // Settles the moves away from `path` (or from around it) before something new happens there, so
  // that a late deletion cannot overtake it.
  void settle_at(const std::string& path) {
    for (auto it = pending.begin(); it != pending.end();) {
      if (within(path, it->path) || within(it->path, path)) {
        const PendingMove move = *it;
        it = pending.erase(it);
        settle(move);
      } else {
        ++it;
      }
    }
  }

  void settle_expired(SteadyClock::time_point now) {
    while (!pending.empty() && pending.front().deadline <= now) {
      const PendingMove move = pending.front();
      pending.pop_front();
      settle(move);
    }
  }

  void appeared(const std::string& path, std::string_view name, const std::string& parent,
                bool is_directory) {
    emit("created", path, std::nullopt, is_directory);
    if (is_directory && recursive && !skip(name, parent)) add_tree(path, true);
  }

  void moved(const std::string& from, const std::string& to, std::string_view name, const std::string& parent,
             bool is_directory) {
    emit("moved", from, to, is_directory);
    if (!is_directory || !recursive) return;
    const bool in_scope = !skip(name, parent);
    if (watches.contains(from)) {
      rename_subtree(from, to);
      report_moved_contents(from, to);
      if (!in_scope) drop_subtree(to);
    } else if (in_scope) {
      add_tree(to, true);  // it came from a directory nobody watched
    }
  }

  // After an overflow nothing about the tree can be trusted: watch what is there now, forget the
  // rest, and have the handler re-examine everything.
  void resynchronise() {
    for (const auto& move : pending) emit("deleted", move.path, std::nullopt, move.is_directory);
    pending.clear();
    const std::unordered_map<int, std::string> before = paths;
    std::unordered_set<int> seen;
    if (const auto wd = add_watch(root)) seen.insert(*wd);
    if (recursive) collect_tree(root, seen);
    for (const auto& [wd, path] : before) {
      if (seen.contains(wd)) continue;
      ::inotify_rm_watch(inotify_fd, wd);
      forget(wd);
    }
    request_rescan();
  }

  void collect_tree(const std::string& directory, std::unordered_set<int>& seen) {
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      std::error_code status_error;
      if (!fs::is_directory(it->symlink_status(status_error)) || status_error) continue;
      const std::string name = it->path().filename().string();
      if (skip(name, directory)) continue;
      const std::string child = join(directory, name);
      if (const auto wd = add_watch(child)) {
        seen.insert(*wd);
        collect_tree(child, seen);
      }
    }
  }

  void process(const inotify_event& event, SteadyClock::time_point now) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      resynchronise();
      return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      forget(event.wd);
      return;
    }
    const auto directory = paths.find(event.wd);
    // Events about a watched directory itself come with no name; its parent reports them.
    if (directory == paths.end() || event.len == 0) return;
    const std::string parent = directory->second;
    const std::string name(event.name);
    const std::string path = join(parent, name);
    const bool is_directory = (event.mask & IN_ISDIR) != 0;

    if ((event.mask & IN_MOVED_TO) != 0) {
      const auto first = std::find_if(pending.begin(), pending.end(),
                                      [&](const PendingMove& move) { return move.cookie == event.cookie; });
      std::optional<PendingMove> source;
      if (first != pending.end()) {
        source = *first;
        pending.erase(first);
      }
      settle_at(path);
      if (!paths.contains(event.wd)) return;
      if (source) {
        moved(source->path, path, name, parent, is_directory);
      } else {
        appeared(path, name, parent, is_directory);
      }
      return;
    }
    settle_at(path);
    if (!paths.contains(event.wd)) return;  // its directory has just left the tree
    if ((event.mask & IN_MOVED_FROM) != 0) {
      const auto wait = utils::to_duration<SteadyClock::duration>(options.move_pair_wait_seconds);
      pending.push_back(PendingMove{event.cookie, path, is_directory, now + wait});
    } else if ((event.mask & IN_CREATE) != 0) {
      appeared(path, name, parent, is_directory);
    } else if ((event.mask & IN_DELETE) != 0) {
      emit("deleted", path, std::nullopt, is_directory);
    } else if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
      emit("modified", path, std::nullopt, is_directory);
    }
  }

  void run() {
    try {
      loop();
    } catch (const std::exception& e) {
      changeguard_log().error("File change notifications stopped: %s", e.what());
    }
    std::vector<std::function<void()>> unanswered;
    {
      std::lock_guard lock(mutex);
      finished = true;
      unanswered.swap(syncs);
      ended.notify_all();
    }
    // Nothing more will be reported: those who asked have all there is.
    answer(unanswered);
  }

  static void answer(const std::vector<std::function<void()>>& requests) {
    for (const auto& done : requests) {
      try {
        done();
      } catch (const std::exception& e) {
        changeguard_log().error("Error in file change handler: %s", e.what());
      }
    }
  }

  // One read of what the kernel queued; false when nothing was there.
  bool read_once(char* buffer, std::size_t size) {
    const ssize_t count = ::read(inotify_fd, buffer, size);
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) return false;
      throw utils::OSError::from_errno("read");
    }
    const auto now = SteadyClock::now();
    for (ssize_t offset = 0; offset < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      process(*event, now);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return count > 0;
  }

  // Everything queued before the requests came is read and handed on before they are answered. The
  // two halves of a rename are queued together, so a first half still alone now moved out of the tree.
  void catch_up(char* buffer, std::size_t size) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t taken = ::read(sync_fd, &count, sizeof count);
    std::vector<std::function<void()>> requests;
    {
      std::lock_guard lock(mutex);
      requests.swap(syncs);
    }
    while (read_once(buffer, size)) {
    }
    while (!pending.empty()) {
      const PendingMove move = pending.front();
      pending.pop_front();
      settle(move);
    }
    answer(requests);
  }

  void loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[3] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {sync_fd, POLLIN, 0}};
    while (true) {
      int timeout = -1;
      if (!pending.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - SteadyClock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        throw utils::OSError::from_errno("poll");
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0) read_once(buffer, sizeof buffer);
      settle_expired(SteadyClock::now());
      if (fds[2].revents != 0) catch_up(buffer, sizeof buffer);
    }
  }
};

class InotifyObserver : public Observer {
 public:
  explicit InotifyObserver(InotifyOptions options) : state_(std::make_shared<Watcher>()) {
    state_->options = std::move(options);
  }

  ~InotifyObserver() override {
    stop();
    if (!thread_.joinable()) return;
    std::unique_lock lock(state_->mutex);
    if (state_->finished) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();  // it holds the state it uses
    }
  }

  void schedule(std::shared_ptr<NotificationHandler> handler, const std::string& path,
                bool recursive) override {
    std::string root = path;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    state_->handler = std::move(handler);
    state_->root = std::move(root);
    state_->recursive = recursive;
  }

  void start() override {
    Watcher& watcher = *state_;
    if (!watcher.handler) throw std::logic_error("no handler is scheduled on the observer");
    if (thread_.joinable()) throw std::logic_error("the observer has been started already");
    watcher.inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcher.inotify_fd < 0) throw utils::OSError::from_errno("inotify_init1");
    watcher.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watcher.wake_fd < 0) throw utils::OSError::from_errno("eventfd");
    watcher.sync_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watcher.sync_fd < 0) throw utils::OSError::from_errno("eventfd");
    const int root_wd =
        ::inotify_add_watch(watcher.inotify_fd, watcher.root.c_str(), watcher.mask_for(watcher.root));
    if (root_wd < 0) throw utils::OSError::from_errno("inotify_add_watch", watcher.root);
    watcher.remember(root_wd, watcher.root);
    if (watcher.recursive) {
      std::unordered_set<int> seen;
      watcher.collect_tree(watcher.root, seen);
    }
    thread_ = std::thread([state = state_] { state->run(); });
  }

  void stop() override {
    if (state_->wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->wake_fd, &one, sizeof one);
  }

  void sync(std::function<void()> done) override {
    bool reading = false;
    {
      std::lock_guard lock(state_->mutex);
      // No thread reads any more, or none ever did: there is nothing to catch up with.
      reading = !state_->finished && thread_.joinable() && state_->sync_fd >= 0;
      if (reading) state_->syncs.push_back(std::move(done));
    }
    if (!reading) {
      done();
      return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->sync_fd, &one, sizeof one);
  }

  bool join(double timeout_seconds) override {
    if (!thread_.joinable()) return true;
    std::unique_lock lock(state_->mutex);
    const bool ended =
        state_->ended.wait_for(lock, utils::to_duration(timeout_seconds), [&] { return state_->finished; });
    lock.unlock();
    if (ended) thread_.join();
    return ended;
  }

 private:
  std::shared_ptr<Watcher> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Observer> make_inotify_observer(InotifyOptions options) {
  return std::make_unique<InotifyObserver>(std::move(options));
}

}  // namespace halvet_mordane::monitors
