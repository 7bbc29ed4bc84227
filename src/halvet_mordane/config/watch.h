#pragma once

// A configuration that a long-lived process follows: settings whose change counts from the next
// operation on reach a worker or server that was started before the change.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "halvet_mordane/config/config.h"

namespace halvet_mordane::config {

// The effective configuration of one repository (or the user-wide one), parsed again only when a
// file it comes from changed: every operation may ask for it, and two `stat` calls cost far less than
// reading and validating the files. Safe to call from any thread.
class ConfigWatch {
 public:
  // `repo_root` absent: the user-wide file and the environment alone. The repository's file is never
  // created by the watch.
  explicit ConfigWatch(std::optional<std::filesystem::path> repo_root = std::nullopt);

  // The configuration as its files say now. When they cannot be loaded, the last configuration that
  // could be (the defaults before any) stays in force, with one warning per change of the files.
  std::shared_ptr<const Config> current();

 private:
  struct FileMark {
    bool present = false;
    std::int64_t modified_ns = 0;
    std::int64_t status_changed_ns = 0;
    std::uintmax_t size = 0;
    std::uintmax_t inode = 0;
    bool operator==(const FileMark&) const = default;
  };
  struct Marks {
    FileMark repo_file;
    FileMark user_file;
    bool operator==(const Marks&) const = default;
  };
  Marks marks_now() const;
  bool is_current(const Marks& now) const;

  const std::optional<std::filesystem::path> repo_root_;
  mutable std::mutex lock_;
  std::optional<Marks> loaded_marks_;
  // The files were loaded so soon after they were last written that a second write within the clock
  // tick of the file system would leave the same marks: such a load is not trusted to stay current.
  bool loaded_racy_ = false;
  std::shared_ptr<const Config> config_;
};

}  // namespace halvet_mordane::config
