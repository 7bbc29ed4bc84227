#include "halvet_mordane/workers/indexdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/workers/briefsmith.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using utils::safe_open::FileDescriptor;

namespace {

// A directory removed and made again while we waited gives a new lock file, which someone else may
// lock meanwhile; the lock is then taken again on the file that is there now, this many times at most.
constexpr int kLockAttempts = 100;

FileDescriptor open_lock_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    FileDescriptor opened(fd);
    // Made by an older release, it may be readable by anyone.
    make_owner_only(opened.get(), path);
    return opened;
  }
  if (errno == ELOOP) {
    throw models::SymlinkError(std::string(utils::safe_open::kDefaultSymlinkPrefix) + path.string(),
                               std::make_exception_ptr(utils::OSError::from_errno("open", path.string())));
  }
  throw utils::OSError::from_errno("open", path.string());
}

// False when another holder has the lock and `wait` is false.
bool take_flock(const FileDescriptor& fd, bool wait, const fs::path& path) {
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && !wait) return false;
    throw utils::OSError::from_errno("flock", path.string());
  }
  return true;
}

// Whether the locked descriptor is still the file at `path`.
bool still_named(const FileDescriptor& fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

fs::path index_directory(const fs::path& repo_root) {
  return index_db_path(repo_root).parent_path();
}

void verify_index_directory(const fs::path& repo_root) {
  utils::safe_open::verify_no_symlinks_below(repo_root, index_directory(repo_root));
}

fs::path prepare_index_directory(const fs::path& repo_root) {
  const fs::path directory = index_directory(repo_root);
  verify_index_directory(repo_root);
  std::error_code error;
  const bool made = fs::create_directories(directory, error);
  if (error) throw utils::OSError(error.value(), error.message(), directory.string());
  // A link put in place while the directories were made would have been followed; nothing has been
  // written through it yet.
  verify_index_directory(repo_root);
  // Git's own clean-ups (`git stash -u`, `git clean -fd`) then leave the index alone even in a
  // repository whose ignore rules do not name it. Only a directory made here gets one: an existing
  // directory is the user's to arrange.
  if (made) {
    utils::AtomicWriteOptions options;
    options.mode = 0600;  // like every file of the index directory
    utils::write_file_atomically(directory / ".gitignore", "*\n", options);
  }
  return directory;
}

// Waiting is what a second rebuild or report wants: it is started by a person or a hook that expects
// it to do its work, and the holder's run ends (or dies, which frees the lock) on its own. A run that
// failed at once would leave the caller to retry by hand.
namespace {

// The lock as lock_index takes it; with `wait` false nothing when another holder has it.
std::optional<IndexLock> take_index_lock(const fs::path& repo_root, bool wait,
                                         const std::function<void()>& before_waiting) {
  verify_index_directory(repo_root);
  const fs::path path = index_directory(repo_root) / kIndexWriteLockName;
  bool told = false;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    FileDescriptor fd = open_lock_file(path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throw utils::OSError::from_errno("fstat", path.string());
    if (!S_ISREG(status.st_mode)) throw utils::ValueError("Not a regular file: " + path.string());
    if (!take_flock(fd, false, path)) {
      if (!wait) return std::nullopt;
      if (!told && before_waiting) before_waiting();
      told = true;
      take_flock(fd, true, path);
    }
    if (still_named(fd, path)) return IndexLock(std::move(fd));
  }
  throw utils::OSError(EAGAIN, "Resource temporarily unavailable", path.string());
}

}  // namespace

IndexLock lock_index(const fs::path& repo_root, const std::function<void()>& before_waiting) {
  return *take_index_lock(repo_root, true, before_waiting);
}

std::optional<IndexLock> try_lock_index(const fs::path& repo_root) {
  return take_index_lock(repo_root, false, {});
}

}  // namespace halvet_mordane::workers
