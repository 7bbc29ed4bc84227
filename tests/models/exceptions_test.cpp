/*
 * Checks the error for a refused symbolic link: it can be caught as the general OSError, its
 * handler lets other OSErrors pass, and the original failure stays reachable as its cause. The
 * first tests use errors built in memory, while the last one provokes a refusal on disk. Both ways
 * must give a message made of a prefix and the path.
 */
#include "halvet_mordane/models/exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "support/temp_repo.h"

namespace halvet_mordane::models {
namespace {

// The cause holds the number and path while the outer error holds the message, so tests can check
// the two apart.
SymlinkError refused(const std::string& path) {
  return SymlinkError("Path is a symlink: " + path, std::make_exception_ptr(utils::OSError(
                                                        ELOOP, "Too many levels of symbolic links", path)));
}

TEST(SymlinkError, IsCaughtAsAnOperatingSystemError) {
  try {
    throw refused("src/link.py");
  } catch (const utils::OSError& error) {
    EXPECT_STREQ(error.what(), "Path is a symlink: src/link.py");
    // The handler binds by reference, so the object keeps its dynamic type and the cast can
    // succeed. Catching by value would slice it to OSError.
    EXPECT_NE(dynamic_cast<const SymlinkError*>(&error), nullptr);
    return;
  }
  FAIL() << "not caught as OSError";
}

TEST(SymlinkError, DoesNotCatchOtherOperatingSystemErrors) {
  for (int error_number : {ENOENT, EACCES}) {
    bool caught_as_symlink = false;
    bool caught_as_os_error = false;
    try {
      // The inner handler gets the first chance at the error; the error must pass it and reach the
      // outer one with its number unchanged.
      try {
        throw utils::OSError(error_number, "open failed", "missing.py");
      } catch (const SymlinkError&) {
        caught_as_symlink = true;
      }
    } catch (const utils::OSError& error) {
      caught_as_os_error = error.error_number() == error_number;
    }
    EXPECT_FALSE(caught_as_symlink);
    EXPECT_TRUE(caught_as_os_error);
  }
}

TEST(SymlinkError, KeepsItsMessageAndCarriesTheCause) {
  const SymlinkError error = refused("a/b");
  EXPECT_STREQ(error.what(), "Path is a symlink: a/b");
  EXPECT_EQ(error.error_number(), 0);  // the number stays on the cause
  ASSERT_TRUE(error.cause());
  try {
    std::rethrow_exception(error.cause());
  } catch (const utils::OSError& cause) {
    EXPECT_EQ(cause.error_number(), ELOOP);
    EXPECT_EQ(cause.path(), "a/b");
  }
  const SymlinkError copy = error;  // copies share message and cause
  EXPECT_STREQ(copy.what(), error.what());
  // Two non-null exception pointers are equal only when they refer to the same exception object,
  // so an equal-looking duplicate would fail here.
  EXPECT_EQ(copy.cause(), error.cause());
  EXPECT_FALSE(SymlinkError("no cause").cause());
}

// The confined reader in utils raises the error; code above catches it by this module's name.
TEST(SymlinkError, CatchesTheRefusalOfTheConfinedReader) {
  test_support::TempDir dir;
  test_support::write_file(dir / "real.py", "x = 1\n");
  std::filesystem::create_symlink(dir / "real.py", dir / "link.py");
  const std::string link = (dir / "link.py").string();
  try {
    utils::safe_open::read_no_follow(link, 1000);
    FAIL() << "the link was read";
  } catch (const SymlinkError& error) {
    EXPECT_EQ(std::string(error.what()), std::string(utils::safe_open::kDefaultSymlinkPrefix) + link);
    ASSERT_TRUE(error.cause());
  }
}

}  // namespace
}  // namespace halvet_mordane::models
