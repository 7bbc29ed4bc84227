#pragma once

// Replacing a file that others may read in one step: the new content goes to a temporary file of a
// unique name beside the target, is synced to disk and renamed over the target, so a reader sees the
// old or the new content and never a mixture, and a crash never leaves a half-written target. The
// temporary file is removed when anything after its creation fails.

#include <filesystem>
#include <string_view>

namespace halvet_mordane::utils::atomic_file {

// The mode a new file is created with before the process umask applies: owner-only for files that may
// hold source text, and the umask's choice for files committed with a repository.
inline constexpr unsigned kOwnerOnlyMode = 0600;
inline constexpr unsigned kUmaskMode = 0666;

// Writes `content` to a new temporary file beside `path` (named ".<name>.<16 hex digits>.tmp", never
// through a link, created with `mode` under the umask) and syncs it; returns that file. Creates the
// missing parent directories first and removes temporaries of `path` that a crashed writer left
// (older than ten minutes). Nothing is left behind when this fails (std::system_error or
// std::filesystem::filesystem_error).
std::filesystem::path write_synced_temporary(const std::filesystem::path& path, std::string_view content,
                                             unsigned mode = kOwnerOnlyMode);

// Renames `temporary` over `path` and clears `temporary`; on failure removes it, clears it and throws.
void move_into_place(std::filesystem::path& temporary, const std::filesystem::path& path);

// Both steps at once. A link standing at `path` is replaced, never written through.
void atomic_write(const std::filesystem::path& path, std::string_view content,
                  unsigned mode = kOwnerOnlyMode);

}  // namespace halvet_mordane::utils::atomic_file
