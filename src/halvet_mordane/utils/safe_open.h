#pragma once

// Reading repository files without following symbolic links. The refusal of a link and the open are
// one system call (O_NOFOLLOW), so no link can be slipped in between a check and the read, and the
// open never blocks on a FIFO or device (O_NONBLOCK) before the descriptor's type is checked.

#include <cstdint>
#include <string>
#include <string_view>

#include "halvet_mordane/models/exceptions.h"

namespace halvet_mordane::utils::safe_open {

// An owned file descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept;
  void reset() noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  FileDescriptor fd;
  std::uint64_t size = 0;  // bytes, as the opened file's status reported them
  double mtime = 0.0;      // modification time of the opened file, seconds since the epoch
};

inline constexpr std::string_view kDefaultSymlinkPrefix = "Path is a symlink: ";

// Opens `path` read-only with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and checks with fstat that it is a
// regular file. Throws models::SymlinkError(symlink_prefix + path) when the open fails with ELOOP
// (the last component is a link, or the directories loop), with the open's OSError as its cause;
// utils::ValueError "Not a regular file: " + path for a directory, FIFO, socket or device; utils::OSError
// (with errno and path) for any other failure.
OpenedFile open_regular_no_follow(const std::string& path,
                                  std::string_view symlink_prefix = kDefaultSymlinkPrefix);

// The whole content of the regular file at `path`, opened as above and read in 64 KiB blocks.
// Throws utils::ValueError "File too large (" + size + " bytes): " + path when the reported size
// exceeds `max_bytes`, or when the file grows past it while it is read (the size then is the number
// of bytes read so far); otherwise the errors of open_regular_no_follow, and utils::OSError for a
// failed read.
std::string read_no_follow(const std::string& path, std::uint64_t max_bytes,
                           std::string_view symlink_prefix = kDefaultSymlinkPrefix);

}  // namespace halvet_mordane::utils::safe_open
