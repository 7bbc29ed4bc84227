#include "halvet_mordane/utils/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::utils {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

// A new file beside `path` that nobody else has opened; returns its descriptor and sets `temporary`.
// O_EXCL with O_CREAT never follows a link at the name, and a name already taken is simply skipped.
int create_temporary(const fs::path& path, fs::path& temporary) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (int attempt = 0;; ++attempt) {
    temporary = dir / fmt::format(".{}.{}.tmp", path.filename().string(), random_suffix());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt >= 16) throw OSError::from_errno("open", temporary.string());
  }
}

// The permission bits of the regular file at `path`, or nullopt when none is there (a link counts as
// none: its target's mode is not ours to copy).
std::optional<mode_t> replaced_mode(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return status.st_mode & 07777;
}

void write_all(int fd, std::string_view content, const fs::path& temporary) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw OSError::from_errno("write", temporary.string());
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content,
                           const AtomicWriteOptions& options) {
  fs::path temporary;
  int fd = create_temporary(path, temporary);
  try {
    if (std::optional<mode_t> mode = replaced_mode(path); mode && ::fchmod(fd, *mode) != 0) {
      throw OSError::from_errno("fchmod", temporary.string());
    }
    write_all(fd, content, temporary);
    if (options.sync && ::fsync(fd) != 0) throw OSError::from_errno("fsync", temporary.string());
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw OSError::from_errno("close", temporary.string());
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw OSError::from_errno("rename", path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());  // a failure to remove it changes nothing for the caller
    throw;
  }
}

}  // namespace halvet_mordane::utils
