// The log directory and the removal of old log files.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/utils/userhome.h"

namespace halvet_mordane::journalkit {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, as for the configuration home.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The two name patterns of log files and their backups, in the order they are searched.
bool matches_log_name(std::string_view name, int pattern) {
  return pattern == 0 ? name.ends_with(".log") : name.find(".log.") != std::string_view::npos;
}

bool is_absence(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::too_many_symbolic_link_levels;
}

// Deletes `path` when it is a regular file (following links) modified more than `max_age_seconds`
// before `now`. Whether it was deleted.
bool delete_if_old(const fs::path& path, double now, double max_age_seconds) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && !is_absence(error)) throw fs::filesystem_error("cannot examine log file", path, error);
  if (error || !fs::is_regular_file(status)) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const double modified =
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  if (now - modified <= max_age_seconds) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

fs::path get_log_dir() {
  const char* state_home = non_empty_env("XDG_STATE_HOME");
  const fs::path base =
      state_home != nullptr ? fs::path(state_home) : utils::home_directory() / ".local" / "state";
  return base / "halvet-mordane" / "logs";
}

int cleanup_old_logs(std::optional<fs::path> log_dir, int retention_days, std::optional<double> now_seconds) {
  const fs::path dir = log_dir ? *log_dir : get_log_dir();
  std::error_code error;
  const bool exists = fs::exists(dir, error);
  if (error) throw fs::filesystem_error("cannot examine log directory", dir, error);
  if (!exists) return 0;
  const double now = now_seconds ? *now_seconds : utils::wall_seconds();
  const double max_age_seconds = static_cast<double>(retention_days) * 24 * 60 * 60;
  int deleted = 0;
  for (int pattern = 0; pattern < 2; ++pattern) {
    // Symbolic links to directories are not followed; unreadable directories are passed over.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const fs::path& path = it->path();
      if (!matches_log_name(path.filename().native(), pattern)) continue;
      if (delete_if_old(path, now, max_age_seconds)) ++deleted;
    }
    error.clear();
  }
  return deleted;
}

}  // namespace halvet_mordane::journalkit
