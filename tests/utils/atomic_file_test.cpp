// Replacing files whole on a real file system: modes carried over, planted names and links left alone.

#include "halvet_mordane/utils/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "halvet_mordane/utils/errors.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::utils {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(AtomicFileTest, ReplacesTheFileAndKeepsItsMode) {
  test_support::ScopedUmask umask(022);
  test_support::TempDir dir;
  for (int mode : {0600, 0640, 0755}) {
    SCOPED_TRACE(mode);
    const fs::path target = dir / "settings.json";
    write_file(target, "old");
    fs::permissions(target, static_cast<fs::perms>(mode));
    write_file_atomically(target, "new\ncontent \xc3\xa9");
    EXPECT_EQ(read_file(target), "new\ncontent \xc3\xa9");
    EXPECT_EQ(mode_of(target.c_str()), mode);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
  }
}

TEST(AtomicFileTest, NewFileGetsTheDefaultPermissions) {
  test_support::ScopedUmask umask(027);
  test_support::TempDir dir;
  write_file_atomically(dir / "fresh.txt", "");
  EXPECT_EQ(read_file(dir / "fresh.txt"), "");
  EXPECT_EQ(mode_of((dir / "fresh.txt").c_str()), 0640);
}

TEST(AtomicFileTest, PlantedTemporaryNameAndLinkedTargetAreNeverWrittenThrough) {
  test_support::TempDir dir;
  const fs::path victim = dir / "victim.txt";
  write_file(victim, "precious");
  // The names a fixed-name writer would use, and the target itself, all point at the victim.
  fs::create_symlink(victim, dir / ".mcp.json.tmp");
  fs::create_symlink(victim, dir / "mcp.json.tmp");
  fs::create_symlink(victim, dir / "mcp.json");
  write_file_atomically(dir / "mcp.json", "{}\n");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "mcp.json"));
  EXPECT_EQ(read_file(dir / "mcp.json"), "{}\n");
  EXPECT_TRUE(fs::is_symlink(dir / "mcp.json.tmp"));
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{".mcp.json.tmp", "mcp.json", "mcp.json.tmp", "victim.txt"}));
}

TEST(AtomicFileTest, FailedRenameLeavesNothingBehind) {
  test_support::TempDir dir;
  fs::create_directory(dir / "target");
  write_file(dir / "target/inside", "x");
  try {
    write_file_atomically(dir / "target", "text");
    FAIL() << "the rename over a directory succeeded";
  } catch (const OSError& error) {
    EXPECT_EQ(error.error_number(), EISDIR);
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_file(dir / "target/inside"), "x");
}

TEST(AtomicFileTest, MissingDirectoryIsAnError) {
  test_support::TempDir dir;
  EXPECT_THROW(write_file_atomically(dir / "absent/file", "x"), OSError);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
}  // namespace halvet_mordane::utils
