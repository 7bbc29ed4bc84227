// The page set's cross-process write lock: taken by creating the lock file exclusively and holding its
// flock, judged stale by that flock (or, where the file system has none, by the holder's pid and the
// age of its stamp), re-stamped by replacing the file with a new held one, and given back by removing
// the file while it is still this holder's.

#include "halvet_mordane/workers/pagesmith/write_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using utils::safe_open::FileDescriptor;

struct PageSetWriteLock::Held {
  FileDescriptor fd;
};

namespace {

constexpr std::string_view kWriteLockName = ".write.lock";
constexpr int kAcquireAttempts = 3;
// A lock file holds a few dozen bytes; anything near this is not one of ours.
constexpr std::uint64_t kLockFileCap = 64 * 1024;

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.pagesmith");
  return log;
}

// --- process liveness -------------------------------------------------------------------------------

// The state letter of /proc/<pid>/stat, or nothing when the file cannot be read.
std::optional<char> proc_state(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The command name in parentheses may itself hold ") ", so the state follows the last one.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// --- the lock file ----------------------------------------------------------------------------------

std::string lock_payload(double at, const std::string& nonce) {
  PageJson payload = PageJson::object();
  payload["pid"] = static_cast<std::int64_t>(::getpid());
  payload["at"] = at;
  payload["nonce"] = nonce;
  return utils::pyjson::dumps(payload);
}

// The holder's pid and stamp as the file gives them; nothing for content that is not a JSON object
// of readable numbers (an empty or half-written file included).
struct LockStamp {
  std::int64_t pid = 0;
  double at = 0.0;
};

std::optional<PageJson> parse_lock(const std::string& bytes) {
  if (!utils::text::is_valid_utf8(bytes)) return std::nullopt;
  try {
    PageJson value = utils::pyjson::loads(bytes);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> pid_member(const PageJson& lock) {
  if (!lock.contains("pid")) return 0;
  const PageJson& pid = lock.at("pid");
  try {
    if (pid.is_number_integer()) return pid.get<std::int64_t>();
    if (pid.is_number_float()) {
      const double value = pid.get<double>();
      // Beyond the range of a pid anyway; refused rather than converted with undefined behaviour.
      if (!std::isfinite(value) || std::fabs(value) > 1e15) return std::nullopt;
      return static_cast<std::int64_t>(value);
    }
    if (pid.is_string()) return utils::text::parse_int(pid.get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> at_member(const PageJson& lock) {
  if (!lock.contains("at")) return 0.0;
  const PageJson& at = lock.at("at");
  std::optional<double> value;
  try {
    if (at.is_number()) value = at.get<double>();
    if (at.is_string()) value = utils::text::parse_float(at.get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A stamp that is not a finite time could never age out.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<LockStamp> stamp_of(const std::string& bytes) {
  const std::optional<PageJson> lock = parse_lock(bytes);
  if (!lock) return std::nullopt;
  const std::optional<std::int64_t> pid = pid_member(*lock);
  const std::optional<double> at = at_member(*lock);
  if (!pid || !at) return std::nullopt;
  return LockStamp{*pid, *at};
}

// Opens the lock file for reading without following a link or blocking on a FIFO.
std::optional<utils::safe_open::OpenedFile> open_lock(const fs::path& path) {
  try {
    return utils::safe_open::open_regular_no_follow(path.string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether some open description of the file holds its flock: the holder keeps it for as long as it
// holds the lock, and the kernel drops it when the holder exits, in whatever PID namespace or on
// whichever host sharing the file system the holder runs.
enum class FlockState { held, free, unknown };

FlockState probe_flock(const FileDescriptor& fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FlockState::held;
    return FlockState::unknown;  // a file system without flock: the pid has to do
  }
  ::flock(fd.get(), LOCK_UN);
  return FlockState::free;
}

bool take_flock(const FileDescriptor& fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void write_all(const FileDescriptor& fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd.get(), data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("write", path.string());
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// --- process liveness -------------------------------------------------------------------------------

bool is_process_alive(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (const std::optional<char> state = proc_state(pid)) {
    // Z: exited, waiting to be reaped; X: being torn down. Neither will write again.
    return *state != 'Z' && *state != 'X' && *state != 'x';
  }
  std::error_code error;
  if (fs::exists("/proc/self/stat", error)) return false;
  // No /proc to ask: a signal probe, which cannot tell a zombie from a live process.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// --- the lock file ----------------------------------------------------------------------------------

fs::path PageSetWriteLock::path_in(const fs::path& wiki_dir) {
  return wiki_dir / kWriteLockName;
}

std::optional<std::string> PageSetWriteLock::read_bytes(const fs::path& path) {
  std::optional<utils::safe_open::OpenedFile> opened = open_lock(path);
  if (!opened) return std::nullopt;
  try {
    return utils::safe_open::read_opened(*opened, kLockFileCap, path.string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> PageSetWriteLock::nonce_of(const fs::path& path) {
  const std::optional<std::string> bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  const std::optional<PageJson> lock = parse_lock(*bytes);
  if (!lock || !lock->contains("nonce")) return std::nullopt;
  const PageJson& nonce = lock->at("nonce");
  if (!utils::pyjson::truthy(nonce)) return std::nullopt;
  if (nonce.is_string()) return nonce.get<std::string>();
  return utils::pyjson::dumps(nonce);
}

bool PageSetWriteLock::is_stale(const fs::path& path) {
  std::optional<utils::safe_open::OpenedFile> opened = open_lock(path);
  if (!opened) return true;
  std::string bytes;
  try {
    bytes = utils::safe_open::read_opened(*opened, kLockFileCap, path.string());
  } catch (const std::exception&) {
    return true;
  }
  const std::optional<LockStamp> stamp = stamp_of(bytes);
  if (!stamp || stamp->pid <= 0) return true;
  // The flock of the very file whose content was judged decides whether its holder lives: a held flock
  // is a live holder however old its stamp, since one model call of a build can outlast any heartbeat.
  // Only where the file system offers no flock do the pid, which another namespace or host cannot
  // vouch for, and the age of the stamp decide.
  switch (probe_flock(opened->fd)) {
    case FlockState::free:
      return true;
    case FlockState::held:
      return false;
    case FlockState::unknown:
      break;
  }
  if (!is_process_alive(stamp->pid)) return true;
  return utils::wall_seconds() - stamp->at > static_cast<double>(_WRITE_LOCK_STALE_S);
}

std::string PageSetWriteLock::holder_of(const fs::path& path) {
  const std::optional<std::string> bytes = read_bytes(path);
  if (!bytes) return "";
  const std::optional<LockStamp> stamp = stamp_of(*bytes);
  if (!stamp || stamp->pid <= 0) return "";
  const double held = std::max(0.0, std::trunc(utils::wall_seconds() - stamp->at));
  return ", held by pid " + std::to_string(stamp->pid) + " for " +
         std::to_string(static_cast<std::int64_t>(held)) + "s";
}

bool PageSetWriteLock::steal(const fs::path& path, std::string_view judged) {
  fs::path aside = path;
  aside += ".stale-" + utils::digest::uuid4_hex(false);
  std::error_code error;
  fs::rename(path, aside, error);
  if (error) return false;
  const std::optional<std::string> moved = read_bytes(aside);
  if (!moved || *moved != judged) {
    // A fresh lock somebody took after the judgment: it goes back where it was.
    fs::rename(aside, path, error);
    return false;
  }
  fs::remove(aside, error);
  return true;
}

void PageSetWriteLock::refuse_linked_page_set(const fs::path& repo_root, const fs::path& wiki_dir) {
  utils::safe_open::verify_no_symlinks_below(repo_root, wiki_dir / "pages");
  utils::safe_open::verify_no_symlinks_below(repo_root, wiki_dir / "notes");
}

// --- holding ----------------------------------------------------------------------------------------

PageSetWriteLock::PageSetWriteLock(const fs::path& repo_root, const fs::path& wiki_dir, Clock clock)
    : _path(path_in(wiki_dir)), _clock(clock ? std::move(clock) : Clock(utils::wall_seconds)) {
  refuse_linked_page_set(repo_root, wiki_dir);
  fs::create_directories(_path.parent_path());
  const std::string nonce = utils::digest::uuid4_hex(false);
  const std::string payload = lock_payload(_clock(), nonce);
  for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
    const int raw = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           utils::safe_open::kPrivateFileMode);
    if (raw >= 0) {
      FileDescriptor fd(raw);
      // Locked before the payload is written: whoever reads a whole payload finds it held. Only a
      // contender's probe can hold the flock of a file this new, and then it is a lost race.
      if (!take_flock(fd)) continue;
      write_all(fd, payload, _path);
      if (nonce_of(_path) != nonce) continue;  // taken over while it was still empty
      _held = std::make_unique<Held>(Held{std::move(fd)});
      _nonce = nonce;
      _refreshed_at = _clock();
      return;
    }
    if (errno != EEXIST) throw utils::OSError::from_errno("open", _path.string());
    const std::optional<std::string> judged = read_bytes(_path);
    if (!judged) continue;  // gone meanwhile
    if (!is_stale(_path)) {
      throw _WikiBusy("another process is writing this wiki (build or agent save in progress" +
                      holder_of(_path) + "); retry when it completes");
    }
    steal(_path, *judged);
  }
  throw _WikiBusy("could not acquire the wiki write lock");
}

PageSetWriteLock::~PageSetWriteLock() {
  const std::lock_guard guard(_mutex);
  // The descriptor is dropped only after the file is gone, so nobody can judge the lock abandoned
  // while it still stands.
  const std::unique_ptr<Held> held = std::move(_held);
  if (nonce_of(_path) != _nonce) return;
  std::error_code ignored;
  fs::remove(_path, ignored);
}

double PageSetWriteLock::refreshed_at() const {
  const std::lock_guard guard(_mutex);
  return _refreshed_at;
}

void PageSetWriteLock::refresh() {
  // Page threads of one build beat together; one at a time keeps the stamp and the held descriptor
  // consistent.
  const std::lock_guard guard(_mutex);
  const double now = _clock();
  if (now - _refreshed_at < _WRITE_LOCK_REFRESH_S) return;
  // After a take-over the file is another writer's lock.
  if (nonce_of(_path) != _nonce) return;
  try {
    fs::path temporary = utils::write_temporary_beside(_path, lock_payload(now, _nonce));
    // The new file is locked before it takes the lock's name, so that it is never seen unheld.
    const int raw = ::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    FileDescriptor fd(raw);
    if (raw < 0 || !take_flock(fd)) {
      const utils::OSError error = utils::OSError::from_errno("flock", temporary.string());
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw error;
    }
    utils::move_into_place(temporary, _path);
    _held = std::make_unique<Held>(Held{std::move(fd)});
    _refreshed_at = now;
  } catch (const std::system_error&) {
    logger().log_message(journalkit::Level::debug, "wiki write-lock heartbeat failed",
                         std::current_exception());
  }
}

}  // namespace halvet_mordane::workers
