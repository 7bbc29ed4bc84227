#pragma once

// Reading repository files without following symbolic links. The refusal of a link and the open are
// one system call (O_NOFOLLOW), so no link can be slipped in between a check and the read, and the
// open never blocks on a FIFO or device (O_NONBLOCK) before the descriptor's type is checked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::utils::safe_open {

// An owned file descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept;
  void reset() noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  FileDescriptor fd;
  std::uint64_t size = 0;  // bytes, as the opened file's status reported them
  double mtime = 0.0;      // modification time of the opened file, seconds since the epoch
};

inline constexpr std::string_view kDefaultSymlinkPrefix = "Path is a symlink: ";

// The refusal of a file over a read's size cap. A utils::ValueError, so that callers catching those
// still catch it; its own type lets a caller tell a file too large to read from other refusals.
class FileTooLargeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Opens `path` read-only with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and checks with fstat that it is a
// regular file. Throws SymlinkError(symlink_prefix + path) when the open fails with ELOOP
// (the last component is a link, or the directories loop), with the open's OSError as its cause;
// utils::ValueError "Not a regular file: " + path for a directory, FIFO, socket or device; utils::OSError
// (with errno and path) for any other failure.
OpenedFile open_regular_no_follow(const std::string& path,
                                  std::string_view symlink_prefix = kDefaultSymlinkPrefix);

// The whole content of the regular file at `path`, opened as above and read in 64 KiB blocks.
// Throws FileTooLargeError "File too large (" + size + " bytes): " + path when the reported size
// exceeds `max_bytes`, or when the file grows past it while it is read (the size then is the number
// of bytes read so far); otherwise the errors of open_regular_no_follow, and utils::OSError for a
// failed read.
std::string read_no_follow(const std::string& path, std::uint64_t max_bytes,
                           std::string_view symlink_prefix = kDefaultSymlinkPrefix);

// The whole content of the regular file at `path`, following links: for the user's own files only,
// which may be links of theirs. Opened without blocking and capped as read_no_follow is.
std::string read_regular_file(const std::string& path, std::uint64_t max_bytes);

// The rest of an opened file, read to its end in 64 KiB blocks, with read_no_follow's cap and errors
// (`path` names the file in them).
std::string read_opened(OpenedFile& opened, std::uint64_t max_bytes, const std::string& path);

// --- files beneath a root ---------------------------------------------------------------------------

// The cap for the small text files a repository may commit for us to read (ignore files, its
// configuration file): a link to /dev/zero or a huge file must not exhaust memory.
inline constexpr std::uint64_t kSmallTextFileCap = 1024 * 1024;

// A directory under which repository-relative paths are opened by the kernel in one step
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): neither "..", an absolute path nor a symbolic
// link anywhere on the way can lead outside it, and no directory swapped for a link between a check
// and the open can either, since there is no separate check. Kernels without openat2 get the same
// refusal from an open of each component in turn without following links. Immutable once made; may
// be shared by threads.
class ConfinedRoot {
 public:
  // Opens `root` as the anchor of every later open. Throws utils::OSError when it cannot be opened.
  explicit ConfinedRoot(const std::filesystem::path& root);

  const std::filesystem::path& path() const noexcept { return root_; }

  // Opens `relative` ("/"-separated, below the root) read-only and non-blocking, and checks that it is
  // a regular file. Throws SymlinkError(symlink_prefix + full path) when any component is a
  // link; utils::ValueError "Path escapes the repository: " + relative for an empty, absolute or
  // NUL-holding path, a ".." component, or any other way out; otherwise the errors of
  // open_regular_no_follow.
  OpenedFile open_regular(std::string_view relative,
                          std::string_view symlink_prefix = kDefaultSymlinkPrefix) const;

  // The whole content of the file opened as open_regular does, capped as read_no_follow caps it.
  std::string read(std::string_view relative, std::uint64_t max_bytes,
                   std::string_view symlink_prefix = kDefaultSymlinkPrefix) const;

  // The path of `path` (absolute, or relative to the current directory) below the root, "/"-separated,
  // judged lexically; nullopt when it does not lie strictly below the root.
  std::optional<std::string> relative_of(const std::filesystem::path& path) const;

  // Test seam: resolve component by component as on kernels without openat2.
  bool _use_openat2 = true;

 private:
  std::filesystem::path root_;
  FileDescriptor root_fd_;
};

// The content of `path`, which must lie below `root`, read through a ConfinedRoot at `root` with the
// cap `max_bytes`; the errors of ConfinedRoot::open_regular and read (a path outside `root` is a
// utils::ValueError).
std::string read_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                         std::uint64_t max_bytes);

// --- files of our own ------------------------------------------------------------------------------

// The mode of the files that may hold source text: the owner's alone.
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `path` as a new empty file of mode kPrivateFileMode, never through a link and never over
// anything already there (utils::OSError EEXIST then).
void create_private_file(const std::filesystem::path& path);

// Takes the group and other permissions off the open regular file `fd` when this user owns it and it
// has any; a file of someone else's is left as it is. Throws utils::OSError (naming `path`) when that
// fails.
void make_owner_only(int fd, const std::filesystem::path& path);

// make_owner_only for the file at `path`, opened without following a link; nothing when there is no
// file. Throws SymlinkError for a link, utils::ValueError for anything but a regular file.
void make_owner_only(const std::filesystem::path& path);

// Opens `path` write-only for appending, never through a link (utils::OSError ELOOP): a missing file
// is created with kPrivateFileMode, and an existing one of this user's is made owner-only before
// anything is written to it, since logs and locks made by older releases may be readable by anyone.
// Throws utils::OSError naming `path`.
FileDescriptor open_private_append(const std::filesystem::path& path);

// The mode of the directories made for our logs and locks: the owner's alone.
inline constexpr unsigned kPrivateDirectoryMode = 0700;

// Creates the directory `path` and each missing one above it with kPrivateDirectoryMode, whatever the
// umask. Directories that exist already are left as they are: one of them may be a place the user
// chose and shares. Throws std::filesystem::filesystem_error, as std::filesystem::create_directories
// does, naming the first directory that cannot be made (ENOTDIR for something else in its place).
void create_private_directories(const std::filesystem::path& path);

// --- symbolic links on a path ----------------------------------------------------------------------

// Refuses `path` when it or any of its parent directories is a symbolic link, with utils::ValueError
// "Path contains a symbolic link: " + the first linked component. Components that do not exist are
// accepted (nothing can be followed through them yet).
void verify_no_symlinks_in_path(const std::filesystem::path& path);

// The same refusal for the components of `path` below `root` only (`root` itself and its parents are
// the user's choice); `path` must lie below or at `root` (utils::ValueError otherwise).
void verify_no_symlinks_below(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace halvet_mordane::utils::safe_open
