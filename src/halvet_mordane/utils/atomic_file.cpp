#include "halvet_mordane/utils/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::utils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".tmp";
// A temporary file older than this was left by a writer that crashed or was killed: one is written and
// renamed in moments, or kept by a caller that stages it for a short while before publishing.
constexpr std::chrono::minutes kAbandonedAge{10};

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

std::string temporary_name(const fs::path& path, std::string_view random) {
  return fmt::format(".{}.{}{}", path.filename().string(), random, kSuffix);
}

// A new file beside `path` that nobody else has opened; returns its descriptor and sets `temporary`.
// O_EXCL with O_CREAT never follows a link at the name, and a name already taken is simply skipped.
int create_temporary(const fs::path& path, fs::path& temporary) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (int attempt = 0;; ++attempt) {
    temporary = dir / temporary_name(path, random_suffix());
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

// Whether `name` is a temporary file of `path` as create_temporary names them.
bool is_temporary_of(const std::string& name, const fs::path& path) {
  const std::string pattern = temporary_name(path, "");
  const std::size_t random_at = pattern.size() - kSuffix.size();
  if (name.size() != pattern.size() + 16 || !name.starts_with(pattern.substr(0, random_at)) ||
      !name.ends_with(kSuffix))
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(random_at),
                     name.end() - static_cast<std::ptrdiff_t>(kSuffix.size()),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_abandoned_temporaries(const fs::path& path) {
  const auto now = fs::file_time_type::clock::now();
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    std::error_code ignored;
    if (!is_temporary_of(entry.path().filename().string(), path)) continue;
    if (entry.symlink_status(ignored).type() != fs::file_type::regular) continue;
    const fs::file_time_type written = entry.last_write_time(ignored);
    if (ignored || now - written < kAbandonedAge) continue;
    fs::remove(entry.path(), ignored);
  }
}

}  // namespace

fs::path write_temporary_beside(const fs::path& path, std::string_view content,
                                const AtomicWriteOptions& options) {
  if (options.create_parents && path.has_parent_path()) fs::create_directories(path.parent_path());
  if (options.remove_abandoned) remove_abandoned_temporaries(path);
  fs::path temporary;
  int fd = create_temporary(path, temporary);
  try {
    const std::optional<mode_t> mode =
        options.mode ? std::optional<mode_t>(*options.mode) : replaced_mode(path);
    if (mode && ::fchmod(fd, *mode) != 0) throw OSError::from_errno("fchmod", temporary.string());
    write_all(fd, content, temporary);
    if (options.sync && ::fsync(fd) != 0) throw OSError::from_errno("fsync", temporary.string());
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw OSError::from_errno("close", temporary.string());
    return temporary;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());  // a failure to remove it changes nothing for the caller
    throw;
  }
}

void move_into_place(fs::path& temporary, const fs::path& path) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const OSError error = OSError::from_errno("rename", path.string());
    ::unlink(temporary.c_str());
    temporary.clear();
    throw error;
  }
  temporary.clear();
}

void sync_to_disk(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
  if (fd < 0) throw OSError::from_errno("open", path.string());
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw OSError(saved, "fsync failed", path.string());
}

bool start_writing_to_disk(const fs::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Only the start of the write-out: the pages are not waited for, nor the file's metadata written.
  const int rc = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
  return rc == 0;
}

void write_file_atomically(const fs::path& path, std::string_view content,
                           const AtomicWriteOptions& options) {
  fs::path temporary = write_temporary_beside(path, content, options);
  move_into_place(temporary, path);
}

}  // namespace halvet_mordane::utils
