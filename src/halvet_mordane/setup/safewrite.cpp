/*
 * Opens a directory under a root, making missing levels on request, and replaces files there. With
 * confinement the walk takes one component at a time, each opened relative to the descriptor of
 * the one before, so a link at any step below the root stops it; without it the joined path is
 * opened whole and links are followed. Writing first opens the target's parent, for the
 * directories and refusals that brings, and then passes the path to the atomic writer. Failures
 * leave as exceptions.
 */
#include "halvet_mordane/setup/safewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::setup {

namespace fs = std::filesystem;
using utils::safe_open::FileDescriptor;

namespace {

FileDescriptor open_root(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw utils::OSError::from_errno("open", path.string());
  return FileDescriptor(fd);
}

bool is_link_at(int directory, const std::string& name) {
  struct stat status {};
  return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// One component below `parent`, made first when `create` says so and it is missing.
FileDescriptor open_component(const FileDescriptor& parent, const std::string& name, bool create,
                              const fs::path& shown) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent.get(), name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means that something else made the entry after the first openat; the second openat
    // then decides whether it is a usable directory.
    if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      throw utils::OSError::from_errno("mkdir", shown.string());
    fd = ::openat(parent.get(), name.c_str(), kFlags);
  }
  if (fd >= 0) return FileDescriptor(fd);
  // The fstatat in is_link_at may overwrite errno, so the open's own error is kept here and put
  // back before from_errno builds the exception.
  const int saved = errno;
  // ENOTDIR can stand for a plain file as well as a link, so the entry itself is looked at to
  // choose the message; the open has failed either way.
  if ((saved == ELOOP || saved == ENOTDIR) && is_link_at(parent.get(), name))
    throw utils::ValueError("Path contains a symbolic link: " + shown.string());
  errno = saved;
  throw utils::OSError::from_errno("open", shown.string());
}

}  // namespace

FileDescriptor open_directory(const fs::path& root, const fs::path& relative, bool create, bool confine) {
  if (!confine) {
    const fs::path full = root / relative;
    if (create) {
      std::error_code error;
      fs::create_directories(full, error);
      if (error) throw utils::OSError(error.value(), error.message(), full.string());
    }
    return open_root(full);
  }
  FileDescriptor current = open_root(root);
  fs::path shown = root;
  // Normalising folds inner steps first: a/../b becomes b and is accepted, while ../b keeps its
  // leading ".." and is refused below.
  for (const fs::path& part : relative.lexically_normal()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (part.is_absolute() || name == ".." || name == "/")
      throw utils::ValueError("Path escapes " + root.string() + ": " + relative.string());
    shown /= part;
    current = open_component(current, name, create, shown);
  }
  return current;
}

void write_beneath(const fs::path& root, const fs::path& relative, std::string_view content, bool confine) {
  open_directory(root, relative.parent_path(), true, confine);
  utils::write_file_atomically(root / relative, content);
}

}  // namespace halvet_mordane::setup
