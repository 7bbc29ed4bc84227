// Following the configuration files of a running process.

#include "halvet_mordane/config/watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::config {

namespace {

journalkit::Logger& watch_log() {
  return journalkit::get_logger("halvet_mordane.config");
}

// Longer than any file system's time stamp tick (a jiffy on Linux, two seconds on FAT).
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

}  // namespace

ConfigWatch::ConfigWatch(std::optional<std::filesystem::path> repo_root) : repo_root_(std::move(repo_root)) {}

ConfigWatch::Marks ConfigWatch::marks_now() const {
  // The change time and inode too: an editor that writes a new file and renames it over the old one
  // within one tick of the clock, at the same size, still counts as a change.
  const auto mark = [](const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileMark{};
    return FileMark{
        .present = true,
        .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
        .status_changed_ns =
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
        .size = static_cast<std::uintmax_t>(info.st_size),
        .inode = static_cast<std::uintmax_t>(info.st_ino),
    };
  };
  Marks marks;
  if (repo_root_) marks.repo_file = mark(get_default_config_path(*repo_root_));
  marks.user_file = mark(get_global_config_path());
  return marks;
}

bool ConfigWatch::is_current(const Marks& now) const {
  return loaded_marks_ && *loaded_marks_ == now && !loaded_racy_ && config_;
}

std::shared_ptr<const Config> ConfigWatch::current() {
  const Marks now = marks_now();
  {
    std::lock_guard guard(lock_);
    if (is_current(now)) return config_;
  }
  // Loaded outside the lock: two threads that both see the change both load, and the later one wins.
  std::shared_ptr<const Config> loaded;
  try {
    if (repo_root_) {
      EffectiveConfigOptions options;
      options.create_if_missing = false;
      loaded = std::make_shared<const Config>(load_effective_config(*repo_root_, options));
    } else {
      loaded = std::make_shared<const Config>(load_global_config());
    }
  } catch (const std::exception& error) {
    watch_log().warning("Configuration of %s not loaded again; the last one read stays in force: %s",
                        repo_root_ ? repo_root_->string() : std::string("the user"), error.what());
  }
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::int64_t newest_write = std::max({now.repo_file.modified_ns, now.repo_file.status_changed_ns,
                                              now.user_file.modified_ns, now.user_file.status_changed_ns});
  std::lock_guard guard(lock_);
  loaded_marks_ = now;
  loaded_racy_ = now_ns - newest_write < kRacyWindowNs;
  if (loaded) {
    config_ = std::move(loaded);
  } else if (!config_) {
    config_ = std::make_shared<const Config>();
  }
  return config_;
}

}  // namespace halvet_mordane::config
