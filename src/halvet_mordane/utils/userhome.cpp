/*
 * Finds both directories from the environment on each call, caching nothing; only the home lookup
 * falls back on the password database.
 */
#include "halvet_mordane/utils/userhome.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::utils {

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buffer, so the path must copy the text before buffer is destroyed.
    return found->pw_dir;
  }
  throw OSError(ENOENT, "Could not determine home directory");
}

std::filesystem::path daemon_state_directory() {
  std::filesystem::path home;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
    home = xdg;
  } else {
    const char* user_home = std::getenv("HOME");
    // With HOME unset or empty this is the relative path ".config".
    home = std::filesystem::path(user_home ? user_home : "") / ".config";
  }
  return home / "halvet-mordane";
}

}  // namespace halvet_mordane::utils
