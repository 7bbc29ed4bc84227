#pragma once

// Sets the process's file-creation mask for the life of the object and puts back the one before, so
// that a test of file modes sees the mask a user typically has.

#include <sys/stat.h>

namespace halvet_mordane::test_support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of the file at `path` itself (a link is not followed), or -1 when there is none.
inline int mode_of(const char* path) {
  struct stat status {};
  if (::lstat(path, &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

}  // namespace halvet_mordane::test_support
