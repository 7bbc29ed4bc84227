#pragma once

// The page set's cross-process write lock (pagesmith/write_lock.cpp): wiki_dir/.write.lock holds one
// JSON object {"pid", "at", "nonce"} while a writer holds the page set. The holder also keeps an
// advisory flock on the file for as long as it holds it, so that a holder in another PID namespace or
// on another host is not mistaken for a dead one. Holding is the life of one `PageSetWriteLock`: the
// constructor takes the lock, the destructor gives it back.
//
// Threading: the lock is taken and given back by the build's (or agent call's) own thread; page
// threads only re-stamp it (`refresh`), one at a time under the lock's own mutex. The statics keep no
// state and may be called from any thread. Everything blocks on file-system calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvet_mordane::workers {

inline constexpr std::int64_t _WRITE_LOCK_STALE_S = 1800;
inline constexpr double _WRITE_LOCK_REFRESH_S = 60.0;

// True while a process of that id exists and has not exited; a zombie (exited, not yet reaped) reads
// as gone. False for ids below 1.
bool is_process_alive(std::int64_t pid);

class PageSetWriteLock {
 public:
  // Seconds since the epoch, as the stamps carry them; empty: the wall clock.
  using Clock = std::function<double()>;

  // Takes the lock of the page set in `wiki_dir` (below `repo_root`) or throws `_WikiBusy`; never
  // waits. Refuses (utils::ValueError) a page set whose directories are links, before anything is
  // written through them. File-system failures other than an existing lock propagate.
  PageSetWriteLock(const std::filesystem::path& repo_root, const std::filesystem::path& wiki_dir,
                   Clock clock = {});
  // Deletes the lock file when it is still this holder's; never throws.
  ~PageSetWriteLock();

  PageSetWriteLock(const PageSetWriteLock&) = delete;
  PageSetWriteLock& operator=(const PageSetWriteLock&) = delete;

  // Re-stamps the lock at most once per _WRITE_LOCK_REFRESH_S, and only while the file still carries
  // this holder's nonce: after a take-over it is another writer's lock. Failures are logged at debug
  // level, never thrown, and leave the stamp as it was, so that the next call tries again.
  void refresh();

  // The nonce this holder wrote, and the time of its last stamp (the acquire or a heartbeat).
  const std::string& nonce() const { return _nonce; }
  double refreshed_at() const;

  // wiki_dir/.write.lock.
  static std::filesystem::path path_in(const std::filesystem::path& wiki_dir);
  // The page set is committed with the repository, so a clone can ship its directories as links:
  // throws utils::ValueError when memory/, lorebook/, the branch directory, pages/ or notes/ is one.
  static void refuse_linked_page_set(const std::filesystem::path& repo_root,
                                     const std::filesystem::path& wiki_dir);
  // The file's bytes (a regular file, no link followed); nothing when it cannot be read.
  static std::optional<std::string> read_bytes(const std::filesystem::path& path);
  // The nonce the file carries; nothing when it carries none (or a falsy one) or cannot be read.
  static std::optional<std::string> nonce_of(const std::filesystem::path& path);
  // Corrupt, a non-positive pid or a holder whose flock is free; a held flock is never stale. Only
  // where flock cannot tell: a dead pid, or a stamp older than _WRITE_LOCK_STALE_S.
  static bool is_stale(const std::filesystem::path& path);
  // ", held by pid N for Ss", or "" when the file gives no holder.
  static std::string holder_of(const std::filesystem::path& path);
  // Removes the lock file only when its bytes are still `judged`; true when it did.
  static bool steal(const std::filesystem::path& path, std::string_view judged);

 private:
  // The descriptor that holds the lock file's flock.
  struct Held;

  const std::filesystem::path _path;
  const Clock _clock;
  std::string _nonce;
  // Guards the held descriptor and the stamp against heartbeats of page threads side by side.
  mutable std::mutex _mutex;
  std::unique_ptr<Held> _held;
  double _refreshed_at = 0.0;
};

}  // namespace halvet_mordane::workers
