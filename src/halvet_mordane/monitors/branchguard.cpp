/*
 * Watches the checked-out git branch by polling and keeps one index file per branch, each in its
 * own directory, within limits on age, count and size. A spawned loop compares HEAD with the last
 * branch seen, records the time of a switch in memory and calls the callback. The clean-ups prefer
 * those recorded times to file times. Users of an index hold a shared lock on a file beside it;
 * removal and replacement try the exclusive side without waiting and leave an index in use alone.
 * Copies are written to a temporary file and renamed into place.
 */
#include "halvet_mordane/monitors/branchguard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/utils/vcskit.h"

namespace halvet_mordane::monitors {

// Holds the handle of the spawned loop. Branchguard owns it through a pointer that is null again
// once stop() has finished.
struct PollTask {
  utils::aio::Task<void> task;
};

namespace {

namespace fs = std::filesystem;
namespace timefmt = utils::timefmt;
using timefmt::Micros;
using timefmt::to_micros;

journalkit::Logger& branch_log() {
  static journalkit::Logger& logger = journalkit::get_logger("halvet_mordane.monitors.branchguard");
  return logger;
}

// HEAD holds this prefix and the name while a branch is checked out: "ref: refs/heads/feature/x"
// gives "feature/x".
constexpr std::string_view kHeadsPrefix = "ref: refs/heads/";
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

std::string show(const std::optional<std::string>& value) {
  return value ? *value : "None";
}

// Entries without a time come first.
bool accessed_before(const BranchInfo& a, const BranchInfo& b) {
  // Testing b first makes two entries without a time equal, neither before the other, as the
  // strict weak ordering of the sort requires.
  if (!b.last_accessed) return false;
  if (!a.last_accessed) return true;
  return to_micros(*a.last_accessed) < to_micros(*b.last_accessed);
}

// Equal times keep their listing order.
void sort_oldest_first(std::vector<BranchInfo>& entries) {
  std::stable_sort(entries.begin(), entries.end(), accessed_before);
}

// An operating-system failure as "[Errno N] ", the system's text and the quoted path:
// "[Errno 13] Permission denied: 'x'".
std::string error_text(const std::exception& error) {
  // Only the first path is shown, even for an operation such as a rename that carries two. Other
  // exceptions keep their own text.
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error)) {
    const std::optional<std::string> path =
        fs_error->path1().empty() ? std::nullopt : std::optional<std::string>(fs_error->path1().string());
    return utils::OSError(fs_error->code().value(), fs_error->code().message(), path).what();
  }
  return error.what();
}

// The whole file as text; OSError when it cannot be read.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw utils::OSError::from_errno("open", path.string());
  std::ostringstream content;
  // An empty file inserts nothing here and sets failbit on `content` alone, so the result is empty
  // text.
  content << in.rdbuf();
  if (in.bad()) throw utils::OSError(EIO, "Input/output error", path.string());
  return content.str();
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  // With the error_code overload a lookup that fails, for example on a directory without search
  // permission, reads as "not there" and does not throw.
  return fs::exists(path, error);
}

// A branch name from HEAD that could lead a loose-reference lookup out of "refs/heads" (git
// itself never writes such a name).
bool leaves_refs_directory(std::string_view branch) {
  // Joining a path with an absolute one drops the left side, so a leading slash would replace the
  // whole refs path. Below, only whole parts count: "a/../b" is refused and "a..b" passes.
  if (branch.starts_with('/')) return true;
  for (const auto& part : utils::text::split(branch, "/")) {
    if (part == "..") return true;
  }
  return false;
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The exclusive side of the index lock, taken without waiting before a directory is removed or
// its index replaced. `held` is false when someone else holds the index; a lock file that cannot be
// opened at all gives no lock and no objection (then nobody can hold it either).
struct ExclusiveLock {
  // The directory must already exist, since open() creates only the file. O_NOFOLLOW refuses a
  // symbolic link under the lock's name, and O_CLOEXEC keeps the descriptor, and the lock with it,
  // out of programs started later.
  explicit ExclusiveLock(const fs::path& directory) {
    const fs::path path = directory / kIndexLockName;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, utils::safe_open::kPrivateFileMode);
    if (fd < 0) return;
    try {
      utils::safe_open::make_owner_only(fd, path);
    } catch (const utils::OSError&) {
      // The lock works whatever its mode; hold_branch_index tries again.
    }
    // Success ends the loop with `held` still false. EWOULDBLOCK means that another open of the
    // file has the lock. That may be a lease in this same process, because flock locks belong to
    // the open file and not to the process.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      held = errno == EWOULDBLOCK;
      break;
    }
  }
  // Closing the descriptor gives the lock up, so the object must live as long as the work it
  // guards.
  ~ExclusiveLock() { close_quietly(fd); }
  // A copy would close the same descriptor number twice.
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  int fd = -1;
  bool held = false;
};

std::string random_suffix() {
  // One generator per thread, seeded on first use, needs no lock. The width is fixed at 16 hex
  // digits with leading zeros: 255 gives "00000000000000ff".
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

// The source file's permission bits and access and modification times, onto `target`.
// Without `with_times` only the permission bits: the copy is then as new as its writing.
void copy_file_attributes(const fs::path& source, const fs::path& target, bool with_times = true) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) throw utils::OSError::from_errno("stat", source.string());
  // The mask drops the file-type bits that st_mode also carries: 0100640 becomes 0640.
  if (::chmod(target.c_str(), info.st_mode & 07777) != 0)
    throw utils::OSError::from_errno("chmod", target.string());
  if (!with_times) return;
  // utimensat takes the access time first and the modification time second.
  const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times.data(), 0) != 0) {
    throw utils::OSError::from_errno("utimensat", target.string());
  }
}

timefmt::DateTime modification_time(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw utils::OSError::from_errno("stat", path.string());
  // Joins whole seconds and nanoseconds: 5 s and 500000000 ns give 5.5.
  const double seconds =
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  return timefmt::from_timestamp(seconds, false);
}

std::int64_t index_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw utils::OSError::from_errno("stat", path.string());
  // Counts the index file alone, so the lock file and any log beside it do not enter the disk
  // quota.
  return static_cast<std::int64_t>(info.st_size);
}

// --- create_branchguard settings ------------------------------------------------------------------

double number_setting(const nlohmann::ordered_json& config, const char* key, double fallback) {
  const auto it = config.find(key);
  // Only a missing key takes the fallback. A key that is present with null is not a number and
  // throws. Integers are accepted and converted.
  if (it == config.end()) return fallback;
  if (!it->is_number()) {
    throw utils::TypeError(fmt::format("{} must be a number, not {}", key, it->type_name()));
  }
  return it->get<double>();
}

std::int64_t integer_setting(const nlohmann::ordered_json& config, const char* key, std::int64_t fallback) {
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // Accepts a float that spells a whole number, so 5.0 gives 5 while 5.5 falls through to the
    // error. The bound stays below 2^63 (about 9.22e18), past which the cast would be undefined.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9e18) {
      return static_cast<std::int64_t>(value);
    }
  }
  throw utils::TypeError(fmt::format("{} must be an integer, not {}", key, it->dump()));
}

}  // namespace

void copy_index_database(const fs::path& source, const fs::path& target) {
  // Takes no lock here; _copy_index puts the lock, the temporary file and the rename around the
  // same backup call.
  storage::backup_index_file(source, target);
}

// --- leases -------------------------------------------------------------------------------------------

BranchIndexLease::BranchIndexLease(BranchIndexLease&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), index_path_(std::move(other.index_path_)) {}

BranchIndexLease& BranchIndexLease::operator=(BranchIndexLease&& other) noexcept {
  // Without this test, assigning a lease to itself would release the lock it is meant to keep.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    index_path_ = std::move(other.index_path_);
  }
  return *this;
}

BranchIndexLease::~BranchIndexLease() {
  release();
}

void BranchIndexLease::release() noexcept {
  // The field is set to -1 before the close, so a second release, or the destructor after a
  // release or a move, closes nothing. Closing drops the shared lock.
  close_quietly(std::exchange(fd_, -1));
}

// Any number of leases can share an index, and the call blocks while someone has the exclusive
// side. It creates the directory and the lock file when missing; the index itself need not exist
// yet.
BranchIndexLease hold_branch_index(const fs::path& index_path) {
  const fs::path directory = index_path.parent_path();
  const fs::path lock_path = directory / kIndexLockName;
  // A clean-up that removed the directory while we waited leaves us holding an unlinked file:
  // start again in the directory that exists now.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) throw utils::OSError(error.value(), error.message(), directory.string());
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          utils::safe_open::kPrivateFileMode);
    if (fd < 0) throw utils::OSError::from_errno("open", lock_path.string());
    try {
      // Made by an older release, it may be readable by anyone.
      utils::safe_open::make_owner_only(fd, lock_path);
    } catch (...) {
      ::close(fd);
      // No lease owns the descriptor yet, so each failure path has to close it before throwing.
      throw;
    }
    while (::flock(fd, LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int saved = errno;
      ::close(fd);
      throw utils::OSError(saved, std::generic_category().message(saved), lock_path.string());
    }
    struct stat held {};
    struct stat current {};
    // Compares the locked file with the one now under the path, by device and inode. After a
    // removal the path is missing or names a new file, and a lock on the old one would keep nobody
    // out, so the loop tries again.
    if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &current) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      return BranchIndexLease(fd, index_path);
    }
    ::close(fd);
  }
  // Reached only when all 100 rounds ended with a lock file that had been replaced or removed.
  throw utils::OSError(EAGAIN, "Resource temporarily unavailable", lock_path.string());
}

// --- construction -------------------------------------------------------------------------------------

Branchguard::Branchguard(fs::path repo_root_in, fs::path data_dir_in,
                         BranchChangeCallback on_branch_change_in, double check_interval_in,
                         std::int64_t max_branches_in, std::int64_t max_age_days_in, double disk_quota_gb)
    : repo_root(std::move(repo_root_in)),
      data_dir(std::move(data_dir_in)),
      on_branch_change(std::move(on_branch_change_in)),
      check_interval(check_interval_in),
      clock(timefmt::now_local) {
  // Goes through the same check as a later change, so a quota that is not finite makes
  // construction throw.
  set_retention_limits(max_branches_in, max_age_days_in, disk_quota_gb);
}

void Branchguard::set_retention_limits(std::int64_t max_branches_in, std::int64_t max_age_days_in,
                                       double disk_quota_gb) {
  // The quota is in units of 2^30 bytes and may be a fraction: 0.5 gives 536870912.
  const double bytes = disk_quota_gb * static_cast<double>(kGiB);
  // Also catches NaN, and keeps the cast below within the range of int64.
  if (!std::isfinite(bytes) || std::fabs(bytes) >= 9.2e18) {
    throw utils::ValueError(fmt::format("disk_quota_gb must be a finite number, not {}", disk_quota_gb));
  }
  // Assigned only after the check, so a rejected quota leaves all three earlier limits as they
  // were.
  max_branches = max_branches_in;
  max_age_days = max_age_days_in;
  disk_quota_bytes = static_cast<std::int64_t>(bytes);
}

// A task still running refers to this poller; cancelled here it ends at its next suspension
// without touching the poller again.
Branchguard::~Branchguard() {
  if (_task && !_task->task.done()) _task->task.cancel();
}

std::unique_ptr<Branchguard> create_branchguard(const fs::path& repo_root, const fs::path& data_dir,
                                                BranchChangeCallback on_branch_change) {
  return create_branchguard(repo_root, data_dir, std::move(on_branch_change),
                            nlohmann::ordered_json::object());
}

std::unique_ptr<Branchguard> create_branchguard(const fs::path& repo_root, const fs::path& data_dir,
                                                BranchChangeCallback on_branch_change,
                                                const nlohmann::ordered_json& config) {
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
  // Null counts as "no settings" and gives the defaults; another non-object, such as a list, is an
  // error. Keys other than the four read below are ignored.
  if (!config.is_null() && !config.is_object()) {
    throw utils::TypeError(fmt::format("branchguard settings must be a mapping, not {}", config.type_name()));
  }
  const nlohmann::ordered_json& settings = config.is_object() ? config : kEmpty;
  const BranchguardSettings defaults;
  return create_branchguard(
      repo_root, data_dir, std::move(on_branch_change),
      BranchguardSettings{
          .check_interval = number_setting(settings, "check_interval", defaults.check_interval),
          .max_branches = integer_setting(settings, "max_branches", defaults.max_branches),
          .max_age_days = integer_setting(settings, "max_age_days", defaults.max_age_days),
          .disk_quota_gb = number_setting(settings, "disk_quota_gb", defaults.disk_quota_gb)});
}

std::unique_ptr<Branchguard> create_branchguard(const fs::path& repo_root, const fs::path& data_dir,
                                                BranchChangeCallback on_branch_change,
                                                const BranchguardSettings& settings) {
  return std::make_unique<Branchguard>(repo_root, data_dir, std::move(on_branch_change),
                                       settings.check_interval, settings.max_branches, settings.max_age_days,
                                       settings.disk_quota_gb);
}

// --- branch and paths ---------------------------------------------------------------------------------

std::optional<std::string> Branchguard::get_current_branch() const {
  // Where .git is a file, as in a linked worktree, this path does not exist and the result is
  // nullopt.
  const fs::path head = repo_root / ".git" / "HEAD";
  if (!path_exists(head)) return std::nullopt;
  std::string content;
  try {
    content = utils::text::strip(read_text(head));
  } catch (const utils::OSError&) {
    // HEAD may vanish or be unreadable after the test above; that too counts as no branch.
    return std::nullopt;
  }
  if (content.starts_with(kHeadsPrefix)) return content.substr(kHeadsPrefix.size());
  // HEAD without the prefix is detached and holds a commit hash. Its first eight characters then
  // serve as the branch name, and so also name an index directory.
  return utils::text::cp_cut(content, 8);
}

std::optional<std::string> Branchguard::get_current_commit() const {
  const auto branch = get_current_branch();
  if (!branch) return std::nullopt;
  const fs::path git_dir = repo_root / ".git";
  if (!leaves_refs_directory(*branch)) {
    // The loose file comes first because git writes updates there, while packed-refs may still
    // list an older commit for the same branch.
    const fs::path loose = git_dir / "refs" / "heads" / *branch;
    if (path_exists(loose)) {
      try {
        return utils::text::strip(read_text(loose));
      } catch (const utils::OSError&) {
        // fall back to the packed references
      }
    }
  }
  const fs::path packed = git_dir / "packed-refs";
  if (!path_exists(packed)) return std::nullopt;
  std::string content;
  try {
    content = read_text(packed);
  } catch (const utils::OSError&) {
    return std::nullopt;
  }
  const std::string wanted = "refs/heads/" + *branch;
  for (const auto& raw : utils::text::splitlines(content)) {
    const std::string line = utils::text::strip(raw);
    // A line reads "<hash> refs/heads/main". Matching with the prefix keeps "refs/heads/x-main"
    // from passing for "main".
    if (!line.ends_with(wanted)) continue;
    // The hash is the first field.
    const auto fields = utils::text::split(line);
    if (!fields.empty()) return fields.front();
  }
  return std::nullopt;
}

std::string Branchguard::_sanitize_branch_name(std::string_view branch) {
  return utils::sanitize_branch_name(branch);
}

void Branchguard::note_branch_used(std::string_view branch) {
  // Keyed by the sanitized name, because list_branch_indexes looks times up by directory name. A
  // raw key such as "feature/x" could never match one.
  _branch_access_times[_sanitize_branch_name(branch)] = clock();
}

fs::path Branchguard::get_branch_db_path(const std::optional<std::string>& branch) const {
  std::optional<std::string> name = branch;
  // A missing or empty name means the current branch, and "main" stands in when that is unknown
  // too, so a path always results.
  if (!name || name->empty()) name = get_current_branch();
  if (!name || name->empty()) name = "main";
  return data_dir / "branches" / _sanitize_branch_name(*name) / "index.db";
}

BranchIndexLease Branchguard::hold_branch_index(const std::optional<std::string>& branch) const {
  return monitors::hold_branch_index(get_branch_db_path(branch));
}

// --- polling ------------------------------------------------------------------------------------------

asio::awaitable<void> Branchguard::start() {
  // A second start while running does nothing, so there is one loop at a time.
  if (_running) co_return;
  // Read before the loop starts, so the branch found at start is not reported as a change and the
  // callback does not run for it.
  _current_branch = get_current_branch();
  // Must be set before the spawn, since the loop tests it before its first poll.
  _running = true;
  const auto executor = co_await asio::this_coro::executor;
  _task = std::make_unique<PollTask>(PollTask{utils::aio::spawn(executor, _watch_loop())});
  branch_log().info("Started branchguard on branch: %s", show(_current_branch));
}

asio::awaitable<void> Branchguard::stop() {
  _running = false;
  if (_task) {
    // A copy of the handle, so the wait below does not depend on `_task` staying in place while
    // this coroutine is suspended.
    const utils::aio::Task<void> task = _task->task;
    // Clearing the flag alone would let the loop sleep out its interval; the cancellation wakes
    // it. Waiting for the end means the loop no longer uses this object when stop() returns.
    task.cancel();
    co_await task.wait_done();
    _task.reset();
  }
  branch_log().info("Stopped branchguard");
}

void Branchguard::_poll_once() {
  const std::optional<std::string> current = get_current_branch();
  if (current == _current_branch) return;
  const std::optional<std::string> old = _current_branch;
  // Stored before the callback runs. If the callback throws, the loop logs it and the same change
  // is not reported again.
  _current_branch = current;
  const bool named = current && !current->empty();
  if (named) note_branch_used(*current);
  branch_log().info("Branch changed: %s -> %s", show(old), show(current));
  // The callback gets a usable name even when HEAD cannot be read: "main" takes its place. The old
  // branch is passed as it was, possibly nullopt.
  if (on_branch_change) on_branch_change(named ? *current : std::string("main"), old);
}

asio::awaitable<void> Branchguard::_watch_loop() {
  // Computed once, so a change of check_interval has no effect on a loop already running.
  const auto interval = utils::to_duration<utils::aio::Clock::duration>(check_interval);
  while (_running) {
    bool failed = false;
    try {
      _poll_once();
      // Inside the guard, so a cancellation during the normal pause lands in the handler below and
      // ends the loop without an error.
      co_await utils::aio::sleep(interval);
    } catch (const std::exception& e) {
      if (utils::aio::is_cancellation(std::current_exception())) co_return;
      branch_log().error("Error in branchguard: %s", e.what());
      // C++ forbids co_await inside a catch handler, so the handler only sets a flag and the pause
      // follows after it.
      failed = true;
    }
    // After a failure the pause is outside the guard: a cancellation there ends the task as
    // cancelled.
    if (failed) co_await utils::aio::sleep(interval);
  }
}

// --- retention ----------------------------------------------------------------------------------------

std::vector<BranchInfo> Branchguard::list_branch_indexes() const {
  const fs::path branches = data_dir / "branches";
  std::vector<BranchInfo> entries;
  if (!path_exists(branches)) return entries;
  // The entries come in no set order, so callers that need one sort them. An error while opening
  // or walking the directory is thrown to the caller.
  for (const auto& entry : fs::directory_iterator(branches)) {
    // A link is never taken for a branch directory, so no clean-up removes through it.
    if (entry.is_symlink() || !entry.is_directory()) continue;
    const fs::path index = entry.path() / "index.db";
    // A directory left with only a lock file is not listed and so does not count toward the
    // limits.
    if (!path_exists(index)) continue;
    BranchInfo info;
    info.name = entry.path().filename().string();
    info.index_path = index;
    const auto recorded = _branch_access_times.find(info.name);
    // Recorded times live only in memory. After a restart the file's modification time decides
    // until the branch is switched to again.
    info.last_accessed = recorded != _branch_access_times.end() ? recorded->second : modification_time(index);
    entries.push_back(std::move(info));
  }
  return entries;
}

std::optional<std::string> Branchguard::_protected_name() const {
  const auto current = get_current_branch();
  // Sanitized so that it compares equal to a directory name.
  if (current && !current->empty()) return _sanitize_branch_name(*current);
  return std::nullopt;
}

void Branchguard::_remove_branch_dir(const fs::path& directory) {
  // The lock file goes with the rest. A hold_branch_index that was waiting on it sees the inode
  // mismatch and starts again.
  fs::remove_all(directory);
}

int Branchguard::cleanup_old_branches() {
  std::vector<BranchInfo> entries = list_branch_indexes();
  if (entries.empty()) return 0;
  const auto protected_name = _protected_name();
  // Oldest first, so that the count limit takes the least recently used branches. With 5 entries
  // and a limit of 3, the counts 5 and 4 each remove one, and at 3 the rest stay unless too old.
  sort_oldest_first(entries);
  const Micros now = to_micros(clock());
  const auto total = static_cast<std::int64_t>(entries.size());
  int removed = 0;
  for (const auto& entry : entries) {
    // An empty protected name equals no entry, so nothing is spared when the current branch is
    // unknown.
    if (entry.name == protected_name) continue;
    bool marked = false;
    if (entry.last_accessed) {
      const auto elapsed = now - to_micros(*entry.last_accessed);
      // Whole days, rounded down: 7 days and 23 hours count as 7, which a limit of 7 still allows.
      // A time in the future gives a negative age and never exceeds a limit of 0 or more.
      const std::int64_t age = std::chrono::floor<std::chrono::days>(elapsed).count();
      if (age > max_age_days) {
        marked = true;
        branch_log().info("Branch %s exceeds max age (%d days)", entry.name, age);
      }
    }
    // Only real removals lower this. A branch that is protected, in use or failed to go still
    // counts, so a newer one may be removed in its place.
    const std::int64_t remaining = total - removed;
    if (remaining > max_branches) {
      marked = true;
      branch_log().info("Branch %s exceeds max count (%d/%d)", entry.name, remaining, max_branches);
    }
    // The removal comes last in the test, so it is tried only for a marked entry.
    if (!marked || !entry.index_path || !_remove_unless_in_use(entry)) continue;
    ++removed;
    branch_log().info("Deleted branch index: %s", entry.name);
  }
  return removed;
}

bool Branchguard::_remove_unless_in_use(const BranchInfo& entry) {
  const fs::path directory = entry.index_path->parent_path();
  try {
    // Lives until the function returns, so the exclusive side is kept during the whole removal.
    const ExclusiveLock lock(directory);
    if (lock.held) {
      branch_log().info("Branch %s index is in use; kept", entry.name);
      return false;
    }
    _remove_branch_dir(directory);
    // True means the directory is gone. An index in use and a failed removal both give false, and
    // the clean-ups then go on to the next entry.
    return true;
  } catch (const std::system_error& e) {
    branch_log().error("Failed to delete branch %s: %s", entry.name, error_text(e));
    return false;
  }
}

std::int64_t Branchguard::cleanup_disk_quota() {
  std::vector<BranchInfo> entries = list_branch_indexes();
  if (entries.empty()) return 0;
  const auto protected_name = _protected_name();
  // Each entry with the size of its index.
  std::vector<std::pair<BranchInfo, std::int64_t>> sized;
  std::int64_t total = 0;
  for (auto& entry : entries) {
    // Checked again because the index may have disappeared since it was listed.
    if (!entry.index_path || !path_exists(*entry.index_path)) continue;
    const std::int64_t size = index_size(*entry.index_path);
    total += size;
    sized.emplace_back(std::move(entry), size);
  }
  // A total equal to the quota is within it.
  if (total <= disk_quota_bytes) return 0;
  std::stable_sort(sized.begin(), sized.end(),
                   [](const auto& a, const auto& b) { return accessed_before(a.first, b.first); });
  std::int64_t freed = 0;
  // Removes from the oldest on until the rest fits. With sizes of 4, 3 and 2 GiB and a quota of 6,
  // dropping the first leaves 5 and the loop stops, returning 4 GiB in bytes.
  for (const auto& [entry, size] : sized) {
    if (total - freed <= disk_quota_bytes) break;
    // Skipped entries keep their share of the total, so the result may still be above the quota
    // when the protected branch or indexes in use are large.
    if (entry.name == protected_name || !_remove_unless_in_use(entry)) continue;
    freed += size;
    branch_log().info("Freed %d bytes by deleting branch: %s", size, entry.name);
  }
  return freed;
}

std::optional<std::string> Branchguard::get_merge_base_branch(std::string_view /*_branch*/) const {
  // Chosen from the indexes that exist, without looking at git history. The set is sorted, so the
  // last resort is the first directory name in byte order, whatever order the listing had.
  std::set<std::string> names;
  for (const auto& entry : list_branch_indexes()) names.insert(entry.name);
  if (names.empty()) return std::nullopt;
  for (const char* preferred : {"main", "master", "develop"}) {
    // Looked up in sanitized form, but returned as the plain branch name.
    if (names.contains(_sanitize_branch_name(preferred))) return std::string(preferred);
  }
  return *names.begin();
}

void Branchguard::_copy_index(const fs::path& source, const fs::path& target, bool with_times) {
  const fs::path directory = target.parent_path();
  std::optional<fs::path> temporary;
  try {
    // Tested before anything is created or locked.
    if (source == target) throw std::runtime_error("source and target are the same index");
    fs::create_directories(directory);
    // Kept until after the rename, so no lease can be granted on this lock file while the index is
    // replaced.
    const ExclusiveLock lock(directory);
    if (lock.held) throw std::runtime_error("the target index is in use");
    // In the target's own directory, because a rename replaces a file in one step only within a
    // file system. Readers of the path see the old index or the complete new one.
    temporary = directory / fmt::format(".index.db.{}.tmp", random_suffix());
    storage::backup_index_file(source, *temporary);
    // Set before the rename, so the index does not appear under its final name with other
    // permissions.
    copy_file_attributes(source, *temporary, with_times);
    // A log or journal left by the index being replaced would be replayed onto the copy.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::remove(fs::path(target.string() + suffix));
    }
    fs::rename(*temporary, target);
    // The temporary name no longer exists after the rename, so the handler must have nothing left
    // to delete.
    temporary.reset();
  } catch (...) {
    if (temporary) {
      // Errors of the clean-up are dropped, so that the caller sees the exception that stopped the
      // copy.
      std::error_code ignored;
      fs::remove(*temporary, ignored);
      fs::remove(fs::path(temporary->string() + "-journal"), ignored);
    }
    throw;
  }
}

bool Branchguard::copy_branch_index(const std::string& source_branch, const std::string& target_branch) {
  const fs::path source = get_branch_db_path(source_branch);
  if (!path_exists(source)) return false;
  try {
    // Keeps the source's times, so by file time the new index is as old as the one it came from.
    _copy_index(source, get_branch_db_path(target_branch), true);
  } catch (const std::exception& e) {
    branch_log().error("Failed to bootstrap branch %s: %s", target_branch, error_text(e));
    return false;
  }
  branch_log().info("Bootstrapped branch %s from %s", target_branch, source_branch);
  return true;
}

bool Branchguard::save_branch_index(const fs::path& source_index, const std::string& branch) const {
  try {
    // Thrown into the handler below, so a missing source is logged; copy_branch_index returns
    // false for one without a log line.
    if (!path_exists(source_index)) throw std::runtime_error("there is no index to save");
    // The live file's times tell when it was last checkpointed; the kept index is as old as this save,
    // which is what the clean-ups go by when no switch time is recorded.
    _copy_index(source_index, get_branch_db_path(branch), false);
  } catch (const std::exception& e) {
    branch_log().error("Failed to save the index of branch %s: %s", branch, error_text(e));
    return false;
  }
  branch_log().info("Saved the index of branch %s", branch);
  return true;
}

// Unlike the clean-ups, this does not spare the current branch; a lock held by someone else is
// what keeps an index.
bool Branchguard::remove_branch_index(const std::string& branch) {
  BranchInfo entry;
  entry.name = _sanitize_branch_name(branch);
  entry.index_path = get_branch_db_path(branch);
  // Tests the directory and not the index file, so a directory without an index is removed as
  // well.
  if (!path_exists(entry.index_path->parent_path())) return false;
  if (!_remove_unless_in_use(entry)) return false;
  branch_log().info("Deleted branch index: %s", entry.name);
  return true;
}

}  // namespace halvet_mordane::monitors
