#include "halvet_mordane/utils/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "halvet_mordane/utils/errors.h"
#include "support/checks.h"
#include "support/temp_repo.h"

namespace halvet_mordane::utils::safe_open {
namespace {

namespace fs = std::filesystem;

class SafeOpen : public testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  test_support::TempDir tmp_;
  const fs::path root_ = tmp_.path();
};

using test_support::message_of;

TEST_F(SafeOpen, ReadsARegularFileWhole) {
  const std::string content(200000, 'q');  // several 64 KiB blocks
  EXPECT_EQ(read_no_follow(file("big.txt", content), 10485760), content);
  EXPECT_EQ(read_no_follow(file("empty.txt", ""), 10485760), "");
}

TEST_F(SafeOpen, TheCapAppliesToTheReportedSize) {
  const std::string at_cap = file("at_cap.bin", std::string(1000, 'a'));
  EXPECT_EQ(read_no_follow(at_cap, 1000).size(), 1000u);
  const std::string over = file("over.bin", std::string(1001, 'a'));
  EXPECT_EQ(message_of<ValueError>([&] { read_no_follow(over, 1000); }),
            "File too large (1001 bytes): " + over);
}

TEST_F(SafeOpen, ASymlinkIsRefusedByTheOpenWithTheCallersMessage) {
  const std::string target = file("target.py", "print(1)\n");
  const fs::path link = root_ / "link.py";
  fs::create_symlink(target, link);
  try {
    read_no_follow(link.string(), 1000);
    FAIL() << "link was followed";
  } catch (const models::SymlinkError& error) {
    EXPECT_EQ(error.what(), "Path is a symlink: " + link.string());
    try {
      std::rethrow_exception(error.cause());
    } catch (const OSError& cause) {
      EXPECT_EQ(cause.error_number(), ELOOP);
    }
  }
  EXPECT_EQ(message_of<models::SymlinkError>(
                [&] { open_regular_no_follow(link.string(), "Path is a symlink (not allowed): "); }),
            "Path is a symlink (not allowed): " + link.string());

  const fs::path dangling = root_ / "dangling";
  fs::create_symlink(root_ / "nowhere", dangling);
  EXPECT_THROW(read_no_follow(dangling.string(), 1000), models::SymlinkError);
}

TEST_F(SafeOpen, LinkedDirectoriesOnTheWayAreFollowedButLoopsAreRefused) {
  fs::create_directory(root_ / "real");
  file("real/a.txt", "through the link");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  EXPECT_EQ(read_no_follow((root_ / "alias" / "a.txt").string(), 1000), "through the link");

  fs::create_directory_symlink(root_ / "loop_b", root_ / "loop_a");
  fs::create_directory_symlink(root_ / "loop_a", root_ / "loop_b");
  EXPECT_THROW(read_no_follow((root_ / "loop_a" / "x.txt").string(), 1000), models::SymlinkError);
}

TEST_F(SafeOpen, SpecialFilesAreRefusedWithoutBlocking) {
  const std::string fifo = (root_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer is attached: an open without O_NONBLOCK would wait here for ever.
  EXPECT_EQ(message_of<ValueError>([&] { read_no_follow(fifo, 1000); }), "Not a regular file: " + fifo);
  EXPECT_EQ(message_of<ValueError>([&] { read_no_follow(root_.string(), 1000); }),
            "Not a regular file: " + root_.string());
  EXPECT_THROW(read_no_follow("/dev/null", 1000), ValueError);
}

TEST_F(SafeOpen, OtherFailuresAreOperatingSystemErrorsWithTheirNumber) {
  const std::string missing = (root_ / "missing.txt").string();
  try {
    read_no_follow(missing, 1000);
    FAIL() << "no error";
  } catch (const models::SymlinkError&) {
    FAIL() << "a missing file is no symlink";
  } catch (const OSError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
  if (::geteuid() != 0) {
    const std::string locked = file("locked.txt", "secret");
    fs::permissions(locked, fs::perms::none);
    try {
      read_no_follow(locked, 1000);
      FAIL() << "no error";
    } catch (const OSError& error) {
      EXPECT_EQ(error.error_number(), EACCES);
    }
  }
}

TEST_F(SafeOpen, OpenedFileReportsItsStatusAndClosesItsDescriptor) {
  const std::string path = file("a.txt", "12345");
  int fd = -1;
  {
    const OpenedFile opened = open_regular_no_follow(path);
    EXPECT_EQ(opened.size, 5u);
    EXPECT_GT(opened.mtime, 0.0);
    fd = opened.fd.get();
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace halvet_mordane::utils::safe_open
