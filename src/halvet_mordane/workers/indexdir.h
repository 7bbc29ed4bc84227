#pragma once

// The repository's index directory, memory/codebase-index below its root, as every writer of it
// shares it. Repositories come from strangers, so a committed symbolic link on the way must never
// carry our writes elsewhere: the directory is made only when no component of it below the root is a
// link, and each file in it is opened without following one. The files there may quote the
// repository's source (the index, its staging files, the report files, the error log), so they are
// readable by their owner only. Whoever replaces the index or writes the report holds the directory's
// write lock for the whole of it, so that two writers never share a staging file or interleave their
// report files.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "halvet_mordane/utils/safe_open.h"

namespace halvet_mordane::workers {

// The file in the index directory whose exclusive flock the index's writers hold. Not branchguard's
// "index.lock": that one is shared by everyone who has a branch index open, and a rebuild must not
// wait for every reader of the index to go away.
inline constexpr std::string_view kIndexWriteLockName = "index.write.lock";

// The mode of the files that may hold source text.
inline constexpr mode_t kPrivateFileMode = utils::safe_open::kPrivateFileMode;

// The index directory of `repo_root` (index_db_path's directory).
std::filesystem::path index_directory(const std::filesystem::path& repo_root);

// Refuses the index directory of `repo_root` when one of its components below the root is a symbolic
// link, with utils::ValueError "Path contains a symbolic link: " + the link. Creates nothing.
void verify_index_directory(const std::filesystem::path& repo_root);

// The index directory of `repo_root`, created with its missing parents once verify_index_directory
// has accepted it (before and after the creation). Throws what that throws, and utils::OSError when
// the directory cannot be made.
std::filesystem::path prepare_index_directory(const std::filesystem::path& repo_root);

using utils::safe_open::create_private_file;
using utils::safe_open::make_owner_only;

// The write lock of one index directory, held until the object goes (the kernel drops it with the
// descriptor, also when the process dies, so a crashed holder never leaves it taken).
class IndexLock {
 public:
  explicit IndexLock(utils::safe_open::FileDescriptor fd) noexcept : fd_(std::move(fd)) {}

 private:
  utils::safe_open::FileDescriptor fd_;
};

// Takes the write lock of the index directory of `repo_root`, which must exist, creating its lock
// file (mode 0600, never through a link) when missing. When another holder has it, in this process or
// another, calls `before_waiting` once and waits until it is free. Throws what verify_index_directory
// throws, models::SymlinkError when the lock file is a link, utils::ValueError when it is not a
// regular file, and utils::OSError when it cannot be opened or locked.
IndexLock lock_index(const std::filesystem::path& repo_root,
                     const std::function<void()>& before_waiting = {});

// lock_index without the wait, for a caller that answers "busy" instead: nothing when another holder
// has the lock, in this process or another. Throws what lock_index throws.
std::optional<IndexLock> try_lock_index(const std::filesystem::path& repo_root);

}  // namespace halvet_mordane::workers
