#pragma once

// The branch poller of one repository, and the per-branch index databases it names.
//
// `Branchguard` learns the current branch by re-reading ".git/HEAD" after a fixed pause (it reads
// git's files directly and never starts git) and tells its owner of every switch. Each branch has
// its own index at <data_dir>/branches/<branch directory name>/index.db; the directory name comes
// from the one shared branch-name sanitiser of the version-control utilities. The retention
// operations list those indexes, prune them by age, count and disk quota, and seed a new branch's
// index from an existing one.
//
// Open indexes are protected across processes: whoever has a branch index open holds a lease on it
// (`hold_branch_index`): a shared flock on the file "index.lock" in the branch's directory. The
// clean-ups and the seeding copy take the exclusive lock without waiting before they touch a
// directory, and leave it alone when it is held. The kernel drops the lock with the last descriptor,
// so a crashed holder leaves no stale marker behind.
//
// Everything runs on the owner's event loop thread, without locks of its own; the retention
// operations block on file-system work and are called by the owner when it sees fit. Records go to
// the logger "halvet_mordane.monitors.branchguard".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/utils/timefmt.h"

namespace halvet_mordane::monitors {

// One per-branch index.
struct BranchInfo {
  std::string name;  // the branch directory name
  std::optional<std::string> commit_hash;
  std::optional<utils::timefmt::DateTime> last_accessed;  // local wall-clock time
  std::optional<std::filesystem::path> index_path;

  bool operator==(const BranchInfo&) const = default;
};

// The file whose flock marks a branch index as open.
inline constexpr std::string_view kIndexLockName = "index.lock";

// A shared lock on a branch index for as long as it lives; retention leaves the index alone
// meanwhile. Movable, not copyable.
class BranchIndexLease {
 public:
  BranchIndexLease(BranchIndexLease&& other) noexcept;
  BranchIndexLease& operator=(BranchIndexLease&& other) noexcept;
  ~BranchIndexLease();
  BranchIndexLease(const BranchIndexLease&) = delete;
  BranchIndexLease& operator=(const BranchIndexLease&) = delete;

  const std::filesystem::path& index_path() const { return index_path_; }
  bool held() const { return fd_ >= 0; }
  void release() noexcept;

 private:
  friend BranchIndexLease hold_branch_index(const std::filesystem::path& index_path);
  BranchIndexLease(int fd, std::filesystem::path index_path) : fd_(fd), index_path_(std::move(index_path)) {}

  int fd_ = -1;
  std::filesystem::path index_path_;
};

// Takes a lease on the index at `index_path`, creating its directory when missing. Waits while a
// clean-up is removing that directory, then starts over in the fresh one. Throws utils::OSError.
BranchIndexLease hold_branch_index(const std::filesystem::path& index_path);

// Writes a consistent snapshot of the SQLite database at `source` to the new file `target`, through
// SQLite's online backup, which works while other connections read and write the source. Throws
// std::runtime_error when either file cannot be opened or the copy fails.
void copy_index_database(const std::filesystem::path& source, const std::filesystem::path& target);

// (new branch, never empty; the branch seen before, if any).
using BranchChangeCallback =
    std::function<void(const std::string& new_branch, const std::optional<std::string>& old_branch)>;

struct PollTask;

class Branchguard {
 public:
  // Validates nothing beyond turning the quota into bytes: utils::ValueError when `disk_quota_gb`
  // is not finite.
  Branchguard(std::filesystem::path repo_root, std::filesystem::path data_dir,
              BranchChangeCallback on_branch_change = {}, double check_interval = 2.0,
              std::int64_t max_branches = 10, std::int64_t max_age_days = 30, double disk_quota_gb = 2.0);
  virtual ~Branchguard();
  Branchguard(const Branchguard&) = delete;
  Branchguard& operator=(const Branchguard&) = delete;

  // --- branch and paths (may be called at any time; they read git's files afresh) ---------------

  // The branch "ref: refs/heads/" names in HEAD (possibly empty), else the first 8 characters of
  // HEAD (a detached commit), or nullopt without a readable .git/HEAD.
  std::optional<std::string> get_current_branch() const;
  // The commit of the current branch from its loose reference, else from "packed-refs".
  std::optional<std::string> get_current_commit() const;
  // <data_dir>/branches/<directory name>/index.db of `branch`, or of the current branch (or
  // "main" when there is none or it is empty). Creates nothing.
  std::filesystem::path get_branch_db_path(const std::optional<std::string>& branch = std::nullopt) const;
  // The shared branch-name sanitiser of the version-control utilities.
  static std::string _sanitize_branch_name(std::string_view branch);
  // Records `branch` (by its directory name) as in use at `clock()`, as a switch to it does: the age
  // and count clean-ups go by this time. The owner calls it for the branch it served until it followed
  // a switch away from it. On the owner's loop thread, as the polling task.
  void note_branch_used(std::string_view branch);

  // --- polling ------------------------------------------------------------------------------------

  // Records the current branch and starts the polling task on the calling coroutine's loop; does
  // nothing when already running. Has no suspension point.
  asio::awaitable<void> start();
  // Ends polling and waits until the task has finished. Always logs "Stopped branchguard".
  asio::awaitable<void> stop();
  // One poll: reads the branch and, when it changed, records the switch and calls the callback.
  void _poll_once();
  // Whether a polling task is held (between start and stop).
  bool has_task() const { return _task != nullptr; }

  // --- retention ----------------------------------------------------------------------------------

  // One entry per directory under <data_dir>/branches holding an "index.db", in listing order.
  std::vector<BranchInfo> list_branch_indexes() const;
  // The limits the clean-ups below apply from now on, as the constructor takes them; nothing changes
  // when it throws (utils::ValueError for a quota that is not finite). The worker gives the
  // configuration's current ones before each clean-up, so that a saved change counts at the next.
  void set_retention_limits(std::int64_t max_branches, std::int64_t max_age_days, double disk_quota_gb);
  // Removes branch directories older than `max_age_days` and beyond `max_branches`, oldest first,
  // never the current branch's nor one that is held; returns how many were removed.
  int cleanup_old_branches();
  // Removes the oldest branch directories until the "index.db" sizes fit `disk_quota_bytes`;
  // returns the bytes freed.
  std::int64_t cleanup_disk_quota();
  // "main", "master" or "develop" when indexed (in this order), else any indexed directory name.
  std::optional<std::string> get_merge_base_branch(std::string_view _branch = {}) const;
  // Seeds `target_branch`'s index with a consistent copy of `source_branch`'s, carrying the source
  // file's mode and times. False, without a message, when the source has no index; false with an
  // error record when the copy fails or the target index is held.
  bool copy_branch_index(const std::string& source_branch, const std::string& target_branch);
  // A lease on `branch`'s index (default: the current branch's), for the code that opens it.
  BranchIndexLease hold_branch_index(const std::optional<std::string>& branch = std::nullopt) const;
  // Keeps a consistent copy of the database at `source_index` (the live index of the tree that was
  // checked out) as `branch`'s index, in place of the one it had, the way the seeding copy writes.
  // Reads only the paths fixed at construction, so the owner may run it off its loop. False with an
  // error record when the copy fails or the branch's index is held.
  bool save_branch_index(const std::filesystem::path& source_index, const std::string& branch) const;
  // Removes `branch`'s index directory, as the clean-ups do, unless someone holds it; whether it went.
  bool remove_branch_index(const std::string& branch);

  // --- state --------------------------------------------------------------------------------------

  std::filesystem::path repo_root;
  std::filesystem::path data_dir;
  BranchChangeCallback on_branch_change;
  double check_interval;
  std::int64_t max_branches;
  std::int64_t max_age_days;
  std::int64_t disk_quota_bytes;
  std::optional<std::string> _current_branch;
  bool _running = false;
  // Time of the last switch to each branch directory name; read by the listing.
  std::map<std::string, utils::timefmt::DateTime> _branch_access_times;
  // Local wall-clock time for the switch records and the age test.
  std::function<utils::timefmt::DateTime()> clock;

 protected:
  // Removes one branch directory with everything in it; throws std::system_error on failure.
  virtual void _remove_branch_dir(const std::filesystem::path& directory);

 private:
  asio::awaitable<void> _watch_loop();
  std::optional<std::string> _protected_name() const;
  // Removes the directory of a branch's index unless a worker holds its lock; whether it went.
  // Failures are logged.
  bool _remove_unless_in_use(const BranchInfo& entry);
  // Replaces the index at `target` with a consistent copy of the database at `source` under the
  // directory's exclusive lock, with the source's permission bits and, `with_times`, its access and
  // modification times; throws when that fails or the target is held.
  static void _copy_index(const std::filesystem::path& source, const std::filesystem::path& target,
                          bool with_times);

  std::unique_ptr<PollTask> _task;
};

// What a poller is made with, each field at the poller's own default.
struct BranchguardSettings {
  double check_interval = 2.0;  // seconds between looks at the checked-out branch
  std::int64_t max_branches = 10;
  std::int64_t max_age_days = 30;
  double disk_quota_gb = 2.0;
};

// A poller from a plain map of settings: "check_interval" (2.0), "max_branches" (10),
// "max_age_days" (30) and "disk_quota_gb" (2.0); other keys are ignored, null or an empty map means
// no key is set. A value of the wrong kind throws utils::TypeError.
std::unique_ptr<Branchguard> create_branchguard(const std::filesystem::path& repo_root,
                                                const std::filesystem::path& data_dir,
                                                BranchChangeCallback on_branch_change = {});
std::unique_ptr<Branchguard> create_branchguard(const std::filesystem::path& repo_root,
                                                const std::filesystem::path& data_dir,
                                                BranchChangeCallback on_branch_change,
                                                const nlohmann::ordered_json& config);
// The same from settings already read.
std::unique_ptr<Branchguard> create_branchguard(const std::filesystem::path& repo_root,
                                                const std::filesystem::path& data_dir,
                                                BranchChangeCallback on_branch_change,
                                                const BranchguardSettings& settings);

}  // namespace halvet_mordane::monitors
