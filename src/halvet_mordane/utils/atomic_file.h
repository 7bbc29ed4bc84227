#pragma once

// Replacing a file whole: readers see the old content or the new, never a mix or a truncated file.

#include <filesystem>
#include <string_view>

namespace halvet_mordane::utils {

struct AtomicWriteOptions {
  // Flush the new content to the device before the rename, so that a crash cannot leave an empty file
  // where the old one was.
  bool sync = true;
};

// Replaces `path` with `content` (bytes, written as they are). The content goes to a new file beside
// `path`, created exclusively under a fresh random name and never through a link, so that nothing
// planted beside the target (a link named like a temporary file, a left-over file) is ever opened or
// written. The new file takes the permission bits of the regular file it replaces (a 0600 settings
// file stays 0600); with nothing to replace, or a link there, it gets the process's default
// permissions. It is then renamed over `path`: a link at `path` is replaced, its target left alone.
// The parent directory must exist. Throws utils::OSError (with errno and path) for every failure; the
// temporary file is removed then, and `path` is unchanged.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           const AtomicWriteOptions& options = {});

}  // namespace halvet_mordane::utils
