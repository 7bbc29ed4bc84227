// The daemon's records and its state file "daemon.json".

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/daemon/manager/internal.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::daemon {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Converts the daemon's record to and from JSON and keeps it in a file that the worker code
// updates by loading, changing and saving it again. Loading favours carrying on: a missing, blank
// or unreadable file gives a default state, and fields of the wrong type are passed over one by
// one. Saving logs file errors instead of throwing them. The list here limits which repositories
// may be started; while empty, it sets no limit.
std::vector<fs::path> ALLOWED_REPO_BASES;

namespace detail {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.daemon.manager");
  return log;
}

}  // namespace detail

using detail::logger;

namespace {

// An empty optional becomes null, so the key is still written; from_dict finds no matching type
// there and leaves the field empty.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A shared or exclusive flock, taken without waiting first and then waiting: readers only ever
// wait for a writer's short rename, never for a daemon's life.
void lock_file(int fd, bool exclusive) {
  const int kind = exclusive ? LOCK_EX : LOCK_SH;
  // Any failure here, a lock held elsewhere included, falls through to the waiting call, which
  // reports real errors and retries after an interrupting signal.
  if (::flock(fd, kind | LOCK_NB) == 0) return;
  while (::flock(fd, kind) != 0) {
    if (errno != EINTR) throw utils::OSError::from_errno("flock");
  }
}

void unlock_file(int fd) {
  ::flock(fd, LOCK_UN);
}

}  // namespace

std::string local_time_text(const utils::timefmt::DateTime& value) {
  return utils::timefmt::isoformat(value);
}

DaemonState::DaemonState() : workers_(std::make_unique<Json>(Json::object())) {}

// Copies the JSON object itself, so changing the workers of one state leaves the other alone.
DaemonState::DaemonState(const DaemonState& other)
    : status(other.status),
      pid(other.pid),
      identity(other.identity),
      started_at(other.started_at),
      workers_(std::make_unique<Json>(*other.workers_)) {}

DaemonState& DaemonState::operator=(const DaemonState& other) {
  if (this != &other) {
    status = other.status;
    pid = other.pid;
    identity = other.identity;
    started_at = other.started_at;
    *workers_ = *other.workers_;
  }
  return *this;
}

// Defined where Json is a complete type, which the deleter of unique_ptr needs.
DaemonState::~DaemonState() = default;

Json& DaemonState::workers() {
  return *workers_;
}

const Json& DaemonState::workers() const {
  return *workers_;
}

// The ordered JSON type keeps the keys in the order written here, so the file's layout stays the
// same from save to save.
Json DaemonState::to_dict() const {
  return Json{{"status", status},
              {"pid", optional_json(pid)},
              {"identity", optional_json(identity)},
              {"started_at", optional_json(started_at)},
              {"workers", *workers_}};
}

// Given {"status": "running", "pid": "12"}, status is taken while pid stays unset, because text is
// not an integer.
DaemonState DaemonState::from_dict(const Json& data) {
  DaemonState state;
  if (!data.is_object()) return state;
  if (auto it = data.find("status"); it != data.end() && it->is_string())
    state.status = it->get<std::string>();
  if (auto it = data.find("pid"); it != data.end() && it->is_number_integer())
    state.pid = it->get<std::int64_t>();
  if (auto it = data.find("identity"); it != data.end() && it->is_string())
    state.identity = it->get<std::string>();
  if (auto it = data.find("started_at"); it != data.end() && it->is_string())
    state.started_at = it->get<std::string>();
  // Anything but an object is ignored, since callers index and erase workers() by repository path.
  if (auto it = data.find("workers"); it != data.end() && it->is_object()) state.workers() = *it;
  return state;
}

void WorkerHandle::update_activity() {
  last_activity = local_time_text(utils::timefmt::now_local());
}

// Counts first, then compares: with max_restarts at 3, three calls return true and the fourth, at
// count 4, returns false.
bool WorkerHandle::record_restart() {
  ++restart_count;
  return restart_count <= max_restarts;
}

DaemonState DaemonManager::load_state() const {
  std::error_code error;
  if (!fs::exists(state_file, error)) return DaemonState{};
  try {
    // O_NOFOLLOW makes the open fail if the state file itself is a symbolic link.
    const int fd = ::open(state_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw utils::OSError::from_errno("open", state_file.string());
    std::string content;
    try {
      lock_file(fd, false);
      char buffer[8192];
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
          if (errno == EINTR) continue;
          throw utils::OSError::from_errno("read", state_file.string());
        }
        content.append(buffer, static_cast<std::size_t>(got));
      }
    } catch (...) {
      unlock_file(fd);
      ::close(fd);
      // Rethrown after unlocking and closing, to be logged by the outer handler.
      throw;
    }
    unlock_file(fd);
    ::close(fd);
    // A blank file counts as no state and raises no warning.
    if (content.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return DaemonState{};
    return DaemonState::from_dict(utils::pyjson::loads(content));
  } catch (const std::exception& e) {
    logger().warning("Failed to load daemon state: %s", e.what());
    return DaemonState{};
  }
}

void DaemonManager::save_state(const DaemonState& state) const {
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  const std::string text = utils::pyjson::dumps(state.to_dict(), options);
  try {
    fs::create_directories(state_file.parent_path());
    // Owner-only: the file names the user's repositories and the daemon's process.
    utils::AtomicWriteOptions options;
    options.mode = 0600;
    utils::write_file_atomically(state_file, text, options);
  } catch (const std::system_error& e) {
    // Callers carry on after this, so the file may lag behind the worker table.
    logger().error("Failed to save daemon state: %s", e.what());
  }
}

}  // namespace halvet_mordane::daemon
