// Replacing files whole on a real file system: modes carried over, planted names and links left alone.

#include "halvet_mordane/utils/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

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

// A writer that publishes files which may hold source text (the static report): owner-only whatever
// the file replaced, its directories made, and the temporaries a crashed writer left cleaned up.
const AtomicWriteOptions kReportLike{.mode = 0600, .create_parents = true, .remove_abandoned = true};

TEST(AtomicWriteTest, CreatesDirectoriesAndReplacesWithOwnerOnlyFile) {
  test_support::TempDir temp;
  const fs::path target = temp / "a" / "b" / "REPORT.md";
  write_file_atomically(target, "first", kReportLike);
  write_file_atomically(target, "second — ü\nno newline added", kReportLike);
  EXPECT_EQ(read_file(target), "second — ü\nno newline added");
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"REPORT.md"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicWriteTest, FailedRenameRemovesTheTemporaryFile) {
  test_support::TempDir temp;
  const fs::path target = temp / "out" / "REPORT.md";
  write_file(target / "inside", "a directory stands where the file should go");
  EXPECT_THROW(write_file_atomically(target, "text", kReportLike), std::system_error);
  EXPECT_EQ(names_in(temp / "out"), std::set<std::string>{"REPORT.md"});
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(AtomicWriteTest, UncreatableDirectoryFails) {
  test_support::TempDir temp;
  write_file(temp / "blocker", "a file, not a directory");
  EXPECT_THROW(write_file_atomically(temp / "blocker" / "REPORT.md", "text", kReportLike), std::system_error);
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

  write_file_atomically(dir / "REPORT.md", "text", kReportLike);
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{".REPORT.md.0123456789ABCDEF.tmp", ".REPORT.md.0123456789abcdef0.tmp",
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
  write_file_atomically(temp / "index" / "REPORT.md", "text", kReportLike);
  EXPECT_EQ(read_file(temp / "victim"), "kept");
  EXPECT_FALSE(fs::is_symlink(temp / "index" / "REPORT.md"));
  EXPECT_EQ(read_file(temp / "index" / "REPORT.md"), "text");
}

// A sync that could not reach the device must say so: the rename it guards would otherwise be trusted
// to outlast a power loss. Links are refused, so that a planted one is never synced in its target's place.
TEST(AtomicFileTest, SyncToDiskReachesFilesAndDirectoriesAndRefusesWhatItCannotOpen) {
  test_support::TempDir dir;
  write_file_atomically(dir / "index.db", "rows");
  EXPECT_NO_THROW(sync_to_disk(dir / "index.db"));
  EXPECT_NO_THROW(sync_to_disk(dir.path(), true));
  fs::create_symlink(dir / "index.db", dir / "link.db");
  const struct {
    fs::path path;
    bool directory;
    int error;
  } refused[] = {{dir / "missing.db", false, ENOENT},
                 {dir / "link.db", false, ELOOP},
                 {dir / "index.db", true, ENOTDIR}};
  for (const auto& c : refused) {
    try {
      sync_to_disk(c.path, c.directory);
      ADD_FAILURE() << c.path << " was synced";
    } catch (const OSError& error) {
      EXPECT_EQ(error.error_number(), c.error) << c.path;
    }
  }
}

// The early write-out is only a hint: it reports whether it could be asked and never throws, and like
// the sync it never follows a link, so a planted one cannot make it touch another file.
TEST(AtomicFileTest, StartWritingToDiskAsksForFilesOnlyAndNeverThrows) {
  test_support::TempDir dir;
  write_file_atomically(dir / "index.db", std::string(1 << 16, 'r'));
  fs::create_symlink(dir / "index.db", dir / "link.db");
  EXPECT_TRUE(start_writing_to_disk(dir / "index.db"));
  EXPECT_FALSE(start_writing_to_disk(dir / "missing.db"));
  EXPECT_FALSE(start_writing_to_disk(dir / "link.db"));
  // What was asked for is still what the file holds, and a full sync after it succeeds.
  EXPECT_EQ(read_file(dir / "index.db"), std::string(1 << 16, 'r'));
  EXPECT_NO_THROW(sync_to_disk(dir / "index.db"));
}

}  // namespace
}  // namespace halvet_mordane::utils
