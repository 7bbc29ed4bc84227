#pragma once

// Small helpers for tests that need files and git repositories on disk: a temporary directory
// removed with everything in it, file writing, and git repositories with fixed identities and dates.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet_mordane::test_support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes `content` (bytes) to `path`, creating missing parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

using Env = std::vector<std::pair<std::string, std::string>>;

// The author and committer date that commit() uses when given none.
inline constexpr const char* kDefaultCommitDate = "2024-01-15T12:00:00+00:00";

// Runs git in `repo` without the user's global or system configuration and with a fixed identity;
// returns its standard output. Throws std::runtime_error with git's messages when git fails.
std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args, const Env& env = {});

// Creates `dir` when missing and makes it a repository whose first branch is `branch`.
void init_repo(const std::filesystem::path& dir, const std::string& branch = "main");

// Stages everything and commits it (also when nothing changed) with `message` as author and
// committer date `date` (any form git accepts, e.g. "@1700000000 +0000"); returns the full hash.
std::string commit(const std::filesystem::path& repo, const std::string& message,
                   const std::string& date = kDefaultCommitDate);

}  // namespace halvet_mordane::test_support
