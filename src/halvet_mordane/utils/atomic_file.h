#pragma once

// Replacing a file whole: readers see the old content or the new, never a mix or a truncated file. The
// one writer of such files in the system; callers choose the new file's mode, whether it is synced and
// whether missing directories are made.

#include <filesystem>
#include <optional>
#include <string_view>

namespace halvet_mordane::utils {

struct AtomicWriteOptions {
  // Flush the new content to the device before the rename, so that a crash cannot leave an empty file
  // where the old one was.
  bool sync = true;
  // The permission bits of the new file. Without them it takes those of the regular file it replaces
  // (a 0600 settings file stays 0600); with nothing to replace, or a link there, the process's default
  // permissions (0666 under the umask: what files committed with a repository should get).
  std::optional<unsigned> mode = std::nullopt;
  // Create the missing parent directories first (std::filesystem::filesystem_error when that fails).
  bool create_parents = false;
  // Remove temporary files of `path` that a writer which crashed or was killed left behind: only
  // regular files of this writer's own names, older than ten minutes, since another process may be
  // writing one right now.
  bool remove_abandoned = false;
};

// Replaces `path` with `content` (bytes, written as they are). The content goes to a new file beside
// `path`, created exclusively under a fresh random name (".<name>.<16 hex digits>.tmp") and never
// through a link, so that nothing planted beside the target (a link named like a temporary file, a
// left-over file) is ever opened or written. It is then renamed over `path`: a link at `path` is
// replaced, its target left alone. Throws utils::OSError (with errno and path) for every failure of the
// write; the temporary file is removed then, and `path` is unchanged.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           const AtomicWriteOptions& options = {});

// The two halves of write_file_atomically, for a caller that must not publish before something else
// happened: the written temporary file beside `path` (removed again when the write fails), and its
// rename over `path`, which clears `temporary` and removes the file when the rename fails.
std::filesystem::path write_temporary_beside(const std::filesystem::path& path, std::string_view content,
                                             const AtomicWriteOptions& options = {});
void move_into_place(std::filesystem::path& temporary, const std::filesystem::path& path);

// Writes what the file (or, with `directory`, the directory's entries) at `path` holds to the device,
// as a rename that must outlast a power loss needs for both the file and its directory. Throws
// utils::OSError (with errno and path) when it cannot be opened or synced; a link at `path` is refused.
void sync_to_disk(const std::filesystem::path& path, bool directory = false);

// Asks the system to start writing the file's changed pages to the device, without waiting for them:
// a later sync_to_disk of a large file then has only what changed since left to write. Returns
// whether it was asked; a file that cannot be opened, or a system without the call, is no error.
bool start_writing_to_disk(const std::filesystem::path& path) noexcept;

}  // namespace halvet_mordane::utils
