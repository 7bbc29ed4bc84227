#include "halvet_mordane/utils/safe_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::utils::safe_open {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr std::size_t kBlockSize = 65536;

// openat, again after a signal interrupted it; -1 with errno set on failure.
int retry_open(int directory, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(directory, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

[[noreturn]] void too_large(std::uint64_t size, const std::string& path) {
  throw FileTooLargeError("File too large (" + std::to_string(size) + " bytes): " + path);
}

// The type, size and time of an opened file; only a regular file is accepted.
OpenedFile describe(FileDescriptor fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw OSError::from_errno("fstat", path);
  if (!S_ISREG(status.st_mode)) throw ValueError("Not a regular file: " + path);
  OpenedFile opened{std::move(fd)};
  opened.size = static_cast<std::uint64_t>(status.st_size);
  opened.mtime =
      static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
  return opened;
}

}  // namespace

OpenedFile open_regular_no_follow(const std::string& path, std::string_view symlink_prefix) {
  const int fd = retry_open(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const bool is_link = errno == ELOOP;
    OSError cause = OSError::from_errno("open", path);
    if (is_link) throw SymlinkError(std::string(symlink_prefix) + path, std::make_exception_ptr(cause));
    throw cause;
  }
  return describe(FileDescriptor(fd), path);
}

std::string read_opened(OpenedFile& opened, std::uint64_t max_bytes, const std::string& path) {
  if (opened.size > max_bytes) too_large(opened.size, path);
  std::string content;
  std::size_t filled = 0;
  for (;;) {
    content.resize(filled + kBlockSize);
    const ssize_t count = ::read(opened.fd.get(), content.data() + filled, kBlockSize);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw OSError::from_errno("read", path);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
    // The cap was checked against the reported size; a file that grows while it is read must
    // still not be read without bound.
    if (filled > max_bytes) too_large(filled, path);
  }
  content.resize(filled);
  return content;
}

std::string read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  const int fd = retry_open(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw OSError::from_errno("open", path);
  OpenedFile opened = describe(FileDescriptor(fd), path);
  return read_opened(opened, max_bytes, path);
}

std::string read_no_follow(const std::string& path, std::uint64_t max_bytes,
                           std::string_view symlink_prefix) {
  OpenedFile opened = open_regular_no_follow(path, symlink_prefix);
  return read_opened(opened, max_bytes, path);
}

// --- files beneath a root ---------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Set once a kernel has answered that it has no openat2; every later open walks the components.
std::atomic<bool> openat2_missing{false};

[[noreturn]] void escapes(std::string_view relative) {
  throw ValueError("Path escapes the repository: " + std::string(relative));
}

// No empty, absolute or NUL-holding path, and no ".." component: the kernel refuses a way out as
// well, but a path that names one is refused before anything is opened.
void check_relative(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos)
    escapes(relative);
  std::size_t begin = 0;
  while (begin <= relative.size()) {
    std::size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(begin, end - begin) == "..") escapes(relative);
    begin = end + 1;
  }
}

// One component at a time, no link followed: each directory is opened from the one before it.
// Returns -1 with errno set on failure.
int open_by_components(int root_fd, std::string_view relative) {
  FileDescriptor directory;
  int current = root_fd;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = relative.find('/', begin);
    const bool last = end == std::string_view::npos;
    if (last) end = relative.size();
    const std::string part(relative.substr(begin, end - begin));
    begin = end + 1;
    if (last) return retry_open(current, part.empty() ? "." : part, kReadFlags);
    if (part.empty() || part == ".") continue;
    const int next = retry_open(current, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A link opened as a directory without following it fails as "not a directory"; it is a link
      // on the way all the same, as openat2 would say.
      const int error = errno;
      struct stat status {};
      const bool link = error == ENOTDIR &&
                        ::fstatat(current, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(status.st_mode);
      errno = link ? ELOOP : error;
      return -1;
    }
    directory = FileDescriptor(next);
    current = next;
  }
}

int open_by_openat2(int root_fd, std::string_view relative) {
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(relative);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

}  // namespace

ConfinedRoot::ConfinedRoot(const fs::path& root) : root_(root) {
  const int fd = retry_open(AT_FDCWD, root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OSError::from_errno("open", root.string());
  root_fd_ = FileDescriptor(fd);
}

OpenedFile ConfinedRoot::open_regular(std::string_view relative, std::string_view symlink_prefix) const {
  check_relative(relative);
  int fd = -1;
  bool walked = !_use_openat2 || openat2_missing.load(std::memory_order_relaxed);
  if (!walked) {
    fd = open_by_openat2(root_fd_.get(), relative);
    if (fd < 0 && errno == ENOSYS) {
      openat2_missing.store(true, std::memory_order_relaxed);
      walked = true;
    }
  }
  if (walked) fd = open_by_components(root_fd_.get(), relative);
  const std::string full = (root_ / relative).string();
  if (fd < 0) {
    const int error = errno;
    if (error == EXDEV) escapes(relative);
    OSError cause(error, std::generic_category().message(error), full);
    if (error == ELOOP)
      throw SymlinkError(std::string(symlink_prefix) + full, std::make_exception_ptr(cause));
    throw cause;
  }
  return describe(FileDescriptor(fd), full);
}

std::string ConfinedRoot::read(std::string_view relative, std::uint64_t max_bytes,
                               std::string_view symlink_prefix) const {
  OpenedFile opened = open_regular(relative, symlink_prefix);
  return read_opened(opened, max_bytes, (root_ / relative).string());
}

std::optional<std::string> ConfinedRoot::relative_of(const fs::path& path) const {
  std::error_code ignored;
  const fs::path relative = fs::absolute(path, ignored)
                                .lexically_normal()
                                .lexically_relative(fs::absolute(root_, ignored).lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
  return relative.generic_string();
}

std::string read_beneath(const fs::path& root, const fs::path& path, std::uint64_t max_bytes) {
  const ConfinedRoot confined(root);
  const std::optional<std::string> relative = confined.relative_of(path);
  if (!relative) escapes(path.string());
  return confined.read(*relative, max_bytes);
}

// --- files of our own ------------------------------------------------------------------------------

void create_private_file(const fs::path& path) {
  const int fd =
      retry_open(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) throw OSError::from_errno("open", path.string());
  // The umask may have taken bits off the mode, never added any: the new file is owner-only already.
  ::close(fd);
}

void make_owner_only(int fd, const fs::path& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw OSError::from_errno("fstat", path.string());
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) == 0) return;
  if (::fchmod(fd, status.st_mode & 0700) != 0) throw OSError::from_errno("fchmod", path.string());
}

void make_owner_only(const fs::path& path) {
  OpenedFile opened;
  try {
    opened = open_regular_no_follow(path.string());
  } catch (const SymlinkError&) {
    throw;
  } catch (const OSError& error) {
    if (error.error_number() == ENOENT) return;
    throw;
  }
  make_owner_only(opened.fd.get(), path);
}

FileDescriptor open_private_append(const fs::path& path) {
  const int fd =
      retry_open(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) throw OSError::from_errno("open", path.string());
  FileDescriptor opened(fd);
  make_owner_only(opened.get(), path);
  return opened;
}

namespace {

[[noreturn]] void directory_failure(const char* what, const fs::path& path, int error_number) {
  throw fs::filesystem_error(what, path, std::error_code(error_number, std::generic_category()));
}

}  // namespace

void create_private_directories(const fs::path& path) {
  fs::path current;
  for (const fs::path& component : path) {
    if (component.empty()) continue;  // the end of a path with a trailing "/"
    current /= component;
    if (::mkdir(current.c_str(), kPrivateDirectoryMode) == 0) {
      // The umask may have taken the owner's own bits too.
      if (::chmod(current.c_str(), kPrivateDirectoryMode) != 0) directory_failure("chmod", current, errno);
      continue;
    }
    if (errno != EEXIST) directory_failure("mkdir", current, errno);
    // Followed like the user's own links on the way to a directory they chose.
    struct stat status {};
    if (::stat(current.c_str(), &status) != 0) directory_failure("stat", current, errno);
    if (!S_ISDIR(status.st_mode)) directory_failure("mkdir", current, ENOTDIR);
  }
}

// --- symbolic links on a path ----------------------------------------------------------------------

namespace {

// The first existing component from `from` (excluded) down to `path` that is a link.
void refuse_links(const fs::path& from, const fs::path& path) {
  fs::path current = from;
  for (const fs::path& part : path.lexically_relative(from)) {
    if (part.empty() || part == ".") continue;
    current /= part;
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;
      throw OSError::from_errno("lstat", current.string());
    }
    if (S_ISLNK(status.st_mode)) throw ValueError("Path contains a symbolic link: " + current.string());
  }
}

}  // namespace

void verify_no_symlinks_in_path(const fs::path& path) {
  const fs::path normal = fs::absolute(path).lexically_normal();
  refuse_links(normal.root_path(), normal);
}

void verify_no_symlinks_below(const fs::path& root, const fs::path& path) {
  const fs::path normal_root = fs::absolute(root).lexically_normal();
  const fs::path normal = fs::absolute(path).lexically_normal();
  const fs::path relative = normal.lexically_relative(normal_root);
  if (relative.empty() || *relative.begin() == "..")
    throw ValueError("Path is not inside " + normal_root.string() + ": " + normal.string());
  refuse_links(normal_root, normal);
}

}  // namespace halvet_mordane::utils::safe_open
