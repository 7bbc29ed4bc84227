// Atomic replacement of files: directories created, the target replaced whole, temporaries removed
// on failure and abandoned ones cleaned up, links at the target replaced rather than followed.

#include "halvet_mordane/utils/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::utils::atomic_file {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWriteTest, CreatesDirectoriesAndReplacesWithOwnerOnlyFile) {
  test_support::TempDir temp;
  const fs::path target = temp / "a" / "b" / "REPORT.md";
  atomic_write(target, "first");
  atomic_write(target, "second — ü\nno newline added");
  EXPECT_EQ(read_file(target), "second — ü\nno newline added");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"REPORT.md"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicWriteTest, FailedRenameRemovesTheTemporaryFile) {
  test_support::TempDir temp;
  const fs::path target = temp / "out" / "REPORT.md";
  write_file(target / "inside", "a directory stands where the file should go");
  EXPECT_THROW(atomic_write(target, "text"), std::system_error);
  EXPECT_EQ(names_in(temp / "out"), std::vector<std::string>{"REPORT.md"});
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(AtomicWriteTest, UncreatableDirectoryFails) {
  test_support::TempDir temp;
  write_file(temp / "blocker", "a file, not a directory");
  EXPECT_THROW(atomic_write(temp / "blocker" / "REPORT.md", "text"), std::system_error);
}

// A writer that crashed or was killed leaves its temporary files behind. The next write of the same
// file removes those old enough to be abandoned, and nothing that is not one of them.
TEST(AtomicWriteTest, AbandonedTemporariesOfTheFileAreRemoved) {
  test_support::TempDir temp;
  const fs::path dir = temp / "index";
  const auto a_day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  auto make_old = [&](const fs::path& path) {
    if (!fs::exists(path)) write_file(path, "x");
    fs::last_write_time(path, a_day_ago);
  };
  make_old(dir / ".REPORT.md.0123456789abcdef.tmp");
  write_file(dir / ".REPORT.md.fedcba9876543210.tmp", "another writer's, being written");
  make_old(dir / ".graph.json.0123456789abcdef.tmp");  // the graph's own writes take it
  make_old(dir / ".REPORT.md.tmp");
  make_old(dir / ".REPORT.md.0123456789ABCDEF.tmp");
  make_old(dir / ".REPORT.md.0123456789abcdef0.tmp");
  fs::create_directory(dir / ".REPORT.md.1111111111111111.tmp");
  make_old(dir / ".REPORT.md.1111111111111111.tmp");
  make_old(temp / "victim");
  fs::create_symlink(temp / "victim", dir / ".REPORT.md.2222222222222222.tmp");

  atomic_write(dir / "REPORT.md", "text");
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{".REPORT.md.0123456789ABCDEF.tmp", ".REPORT.md.0123456789abcdef0.tmp",
                                      ".REPORT.md.1111111111111111.tmp", ".REPORT.md.2222222222222222.tmp",
                                      ".REPORT.md.fedcba9876543210.tmp", ".REPORT.md.tmp",
                                      ".graph.json.0123456789abcdef.tmp", "REPORT.md"}));
  EXPECT_TRUE(fs::exists(temp / "victim"));
}

TEST(AtomicWriteTest, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  test_support::TempDir temp;
  write_file(temp / "victim", "kept");
  fs::create_directories(temp / "index");
  fs::create_symlink(temp / "victim", temp / "index" / "REPORT.md");
  atomic_write(temp / "index" / "REPORT.md", "text");
  EXPECT_EQ(read_file(temp / "victim"), "kept");
  EXPECT_FALSE(fs::is_symlink(temp / "index" / "REPORT.md"));
  EXPECT_EQ(read_file(temp / "index" / "REPORT.md"), "text");
}

// Files committed with a repository take the mode the user's umask gives, not the owner-only one.
TEST(AtomicWriteTest, TheUmaskModeFollowsTheProcessMask) {
  test_support::TempDir temp;
  for (const auto& [mask, expected] : {std::pair{mode_t{022}, 0644}, std::pair{mode_t{077}, 0600}}) {
    test_support::ScopedUmask umask(mask);
    const fs::path target = temp / ("page-" + std::to_string(expected) + ".md");
    atomic_write(target, "text", kUmaskMode);
    EXPECT_EQ(test_support::mode_of(target.c_str()), expected);
  }
}

}  // namespace
}  // namespace halvet_mordane::utils::atomic_file
