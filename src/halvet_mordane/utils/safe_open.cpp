#include "halvet_mordane/utils/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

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

[[noreturn]] void too_large(std::uint64_t size, const std::string& path) {
  throw ValueError("File too large (" + std::to_string(size) + " bytes): " + path);
}

}  // namespace

OpenedFile open_regular_no_follow(const std::string& path, std::string_view symlink_prefix) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const bool is_link = errno == ELOOP;
    OSError cause = OSError::from_errno("open", path);
    if (is_link)
      throw models::SymlinkError(std::string(symlink_prefix) + path, std::make_exception_ptr(cause));
    throw cause;
  }
  OpenedFile opened{FileDescriptor(fd)};
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw OSError::from_errno("fstat", path);
  if (!S_ISREG(status.st_mode)) throw ValueError("Not a regular file: " + path);
  opened.size = static_cast<std::uint64_t>(status.st_size);
  opened.mtime =
      static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
  return opened;
}

std::string read_no_follow(const std::string& path, std::uint64_t max_bytes,
                           std::string_view symlink_prefix) {
  OpenedFile opened = open_regular_no_follow(path, symlink_prefix);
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

}  // namespace halvet_mordane::utils::safe_open
