#pragma once

// Writing files that set-up keeps in directories others control (a repository's agent folders, the
// user's home). Files are replaced whole, so a link planted at the target is replaced rather than
// written through, and below a project root no directory on the way may be a link: a committed
// `.claude -> ~/.ssh` must not turn a set-up write into a write outside the repository.

#include <filesystem>
#include <string>
#include <string_view>

#include "halvet_mordane/utils/safe_open.h"

namespace halvet_mordane::setup {

// The directory `relative` below `root`, opened for use with the *at calls. With `create`, missing
// directories are made (an existing one is accepted). With `confine`, each component is opened without
// following links: a link, "..", or an absolute path is refused with utils::ValueError; without it
// the directories are the user's own and their links are followed. Other failures are utils::OSError
// naming the directory (ENOTDIR when a file stands where a directory should).
utils::safe_open::FileDescriptor open_directory(const std::filesystem::path& root,
                                                const std::filesystem::path& relative, bool create,
                                                bool confine);

// Replaces `relative` below `root` with `content` through utils::write_file_atomically, after making
// its missing directories and refusing, with `confine`, a link anywhere on the way as open_directory
// does. The replaced file's mode is kept.
void write_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                   std::string_view content, bool confine);

}  // namespace halvet_mordane::setup
