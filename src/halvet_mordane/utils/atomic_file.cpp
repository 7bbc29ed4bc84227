// Atomic replacement of files through synced temporary files of unique names.

#include "halvet_mordane/utils/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <system_error>

namespace halvet_mordane::utils::atomic_file {

namespace fs = std::filesystem;

namespace {

std::string random_part() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

[[noreturn]] void raise_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A temporary file older than this was left by a writer that crashed or was killed: one is written and
// renamed in moments, or kept by a caller that stages it for a short while before publishing.
constexpr std::chrono::minutes kStaleTemporaryAge{10};

std::string temporary_name(const fs::path& path, std::string_view random) {
  return fmt::format(".{}.{}.tmp", path.filename().string(), random);
}

// A new file beside `path` that no one else has opened; returns its descriptor.
int create_temporary(const fs::path& path, fs::path& temporary, unsigned mode) {
  const fs::path dir = path.parent_path();
  for (int attempt = 0;; ++attempt) {
    temporary = dir / temporary_name(path, random_part());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt >= 16) raise_errno("Cannot create temporary file " + temporary.string());
  }
}

void write_all(int fd, std::string_view content, const fs::path& temporary) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      raise_errno("Cannot write " + temporary.string());
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Whether `name` is a temporary file of `path` as create_temporary names them.
bool is_temporary_of(const std::string& name, const fs::path& path) {
  const std::string pattern = temporary_name(path, "");
  const std::size_t random_at = pattern.size() - std::string_view(".tmp").size();
  if (name.size() != pattern.size() + 16 || !name.starts_with(pattern.substr(0, random_at)) ||
      !name.ends_with(".tmp"))
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(random_at),
                     name.end() - static_cast<std::ptrdiff_t>(std::string_view(".tmp").size()),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Temporary files of `path` that a writer which crashed or was killed left behind. Another process
// may be writing one right now, so only those older than kStaleTemporaryAge are taken for abandoned,
// and only regular files of our own names are removed.
void remove_stale_temporaries(const fs::path& path) {
  const auto now = fs::file_time_type::clock::now();
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(path.parent_path(), error)) {
    std::error_code ignored;
    if (!is_temporary_of(entry.path().filename().string(), path)) continue;
    if (entry.symlink_status(ignored).type() != fs::file_type::regular) continue;
    const fs::file_time_type written = entry.last_write_time(ignored);
    if (ignored || now - written < kStaleTemporaryAge) continue;
    fs::remove(entry.path(), ignored);
  }
}

}  // namespace

fs::path write_synced_temporary(const fs::path& path, std::string_view content, unsigned mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  remove_stale_temporaries(path);
  fs::path temporary;
  int fd = create_temporary(path, temporary, mode);
  try {
    write_all(fd, content, temporary);
    if (::fsync(fd) != 0) raise_errno("Cannot sync " + temporary.string());
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) raise_errno("Cannot close " + temporary.string());
    return temporary;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());  // a failure to remove it changes nothing for the caller
    throw;
  }
}

void move_into_place(fs::path& temporary, const fs::path& path) {
  try {
    fs::rename(temporary, path);
  } catch (...) {
    ::unlink(temporary.c_str());
    temporary.clear();
    throw;
  }
  temporary.clear();
}

void atomic_write(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path temporary = write_synced_temporary(path, content, mode);
  move_into_place(temporary, path);
}

}  // namespace halvet_mordane::utils::atomic_file
