/*
 * Checks the text and the parts carried by the error types, then how plain_error_text rewords them
 * for people. The first tests build or throw the errors directly and compare what() with Python's
 * wording, including its quoting of keys and paths. The later ones raise OS, filesystem, JSON and
 * plain runtime errors and expect text without errno numbers or Python quoting.
 */
#include "halvet_mordane/utils/errors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "halvet_mordane/utils/pyjson.h"
#include "nlohmann/json.hpp"

// Expected messages are Python 3.11's str() of the same exceptions.

namespace halvet_mordane::utils {
namespace {

TEST(Errors, KeyErrorShowsTheKeyQuoted) {
  struct Case {
    std::string_view key, what;
  };
  // Quoting follows Python's repr: single quotes, unless the text holds a single quote and no
  // double quote, as in "it's". With both kinds present, single quotes stay and the inner one is
  // escaped. Valid UTF-8 is shown as it is.
  const Case cases[] = {
      {"a", "'a'"},          {"", "''"},
      {"it's", "\"it's\""},  {"a\"b'c", "'a\"b\\'c'"},
      {"tab\t", "'tab\\t'"}, {"\xc3\xa9", "'\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    const KeyError error{std::string(c.key)};
    EXPECT_EQ(std::string_view(error.what()), c.what);
    EXPECT_EQ(error.key(), c.key);
  }
}

TEST(Errors, OSErrorReadsLikePython) {
  struct Case {
    int error_number;
    std::string_view message;
    // Without a path, the message ends after the error text, with no colon or quotes.
    std::optional<std::string> path;
    std::string_view what;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory", "a'b", "[Errno 2] No such file or directory: \"a'b\""},
      {EACCES, "Permission denied", "dir/\xc3\xa9\xff",
       "[Errno 13] Permission denied: 'dir/\xc3\xa9\\udcff'"},
      {EEXIST, "File exists", std::nullopt, "[Errno 17] File exists"},
  };
  for (const auto& c : cases) {
    const OSError error(c.error_number, std::string(c.message), c.path);
    EXPECT_EQ(std::string_view(error.what()), c.what);
    EXPECT_EQ(error.error_number(), c.error_number);
    EXPECT_EQ(error.code(), std::error_code(c.error_number, std::generic_category()));
    EXPECT_EQ(error.path(), c.path);
  }
}

TEST(Errors, OSErrorWithItsOwnText) {
  // The given text replaces the whole message, so no "[Errno 2]" and no quoted path are added, yet
  // number and path can still be read separately.
  const OSError error = OSError::with_text(ENOENT, "Staging database not found: /tmp/s.db", "/tmp/s.db");
  EXPECT_STREQ(error.what(), "Staging database not found: /tmp/s.db");
  EXPECT_EQ(error.error_number(), ENOENT);
  EXPECT_EQ(error.path(), "/tmp/s.db");
  // An empty text is kept as empty and does not fall back to the errno form.
  EXPECT_EQ(OSError::with_text(EIO, "").what(), std::string());
}

TEST(Errors, FromErrnoTakesTheCurrentErrno) {
  const std::string path = "/nonexistent-dir-for-errors-test/x";
  // This failed open sets the errno that from_errno reads, so no other system call belongs between
  // the two.
  ASSERT_EQ(::open(path.c_str(), O_RDONLY), -1);
  const OSError error = OSError::from_errno("open", path);
  EXPECT_EQ(error.error_number(), ENOENT);
  EXPECT_EQ(std::string_view(error.what()),
            "[Errno 2] No such file or directory: '/nonexistent-dir-for-errors-test/x'");
  EXPECT_EQ(error.path(), path);

  errno = EBADF;
  // The name of the operation, here "close", does not appear in the message.
  EXPECT_EQ(std::string_view(OSError::from_errno("close").what()), "[Errno 9] Bad file descriptor");
}

TEST(Errors, FamiliesCatchAsTheStandardTypes) {
  EXPECT_THROW(throw ValueError("v"), std::invalid_argument);
  EXPECT_THROW(throw TypeError("t"), std::invalid_argument);
  EXPECT_THROW(throw KeyError("k"), std::out_of_range);
  EXPECT_THROW(throw OSError(EIO, "Input/output error"), std::system_error);
  // Catching by reference keeps the derived object, and with it the derived what(); catching by
  // value would slice it down to the base.
  try {
    throw OSError(ENOSPC, "No space left on device", "f");
  } catch (const std::system_error& e) {
    // Caught by its base, the message is still Python's.
    EXPECT_STREQ(e.what(), "[Errno 28] No space left on device: 'f'");
    EXPECT_EQ(e.code().value(), ENOSPC);
  }
}

}  // namespace
}  // namespace halvet_mordane::utils

namespace halvet_mordane::utils {
namespace {

// What the command line prints for an error: the Python forms that peers compare stay in what(),
// and people get the failure, its path and, for a refused access, what to check.
TEST(PlainErrorText, SaysWhatFailedWithoutPythonForms) {
  struct Case {
    std::string name;
    // A function and not a stored exception, so each error is thrown with its real type inside the
    // loop's try block.
    std::function<void()> raise;
    std::string plain;
  };
  // The permission hint appears for refused access only, not for a refused connection. An "[Errno
  // 111] " inside a longer message is cut out as well. JSON columns count from 1: in "[1 2]" the
  // value 2, where a comma was expected, is at column 4.
  const Case cases[] = {
      {"refused access to a path", [] { throw OSError(EACCES, "Permission denied", "/x/memory"); },
       "Permission denied: /x/memory (check the owner and permissions of that path)"},
      {"a missing path", [] { throw OSError(ENOENT, "No such file or directory", "/x/it's"); },
       "No such file or directory: /x/it's"},
      {"no path", [] { throw OSError(ECONNREFUSED, "Connection refused"); }, "Connection refused"},
      {"a message that quotes an OSError",
       [] { throw OSError::with_text(ECONNREFUSED, "Cannot connect to /s: [Errno 111] Connection refused"); },
       "Cannot connect to /s: Connection refused"},
      {"a filesystem error",
       [] {
         // The error's own description, "cannot create directories", is left out of the plain
         // text; the wording comes from the error code.
         throw std::filesystem::filesystem_error("cannot create directories", "/x/logs",
                                                 std::make_error_code(std::errc::permission_denied));
       },
       "Permission denied: /x/logs (check the owner and permissions of that path)"},
      {"a filesystem error with two paths",
       [] {
         throw std::filesystem::filesystem_error("cannot rename", "/a", "/b",
                                                 std::make_error_code(std::errc::no_such_file_or_directory));
       },
       "No such file or directory: /a and /b"},
      {"a comment in JSON", [] { pyjson::loads("{\n  // mine\n}"); },
       "not valid JSON at line 2, column 3: expected a member name in double quotes (JSON allows no comments "
       "and no trailing commas)"},
      {"a missing comma", [] { pyjson::loads("[1 2]"); },
       "not valid JSON at line 1, column 4: expected a comma"},
      {"an empty text", [] { pyjson::loads(""); }, "not valid JSON at line 1, column 1: expected a value"},
      {"a broken \\u escape", [] { pyjson::loads("\"\\u12\""); },
       "not valid JSON at line 1, column 3: an invalid \\u escape"},
      {"any other error", [] { throw std::runtime_error("Failed to start daemon"); },
       "Failed to start daemon"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "nothing raised: " << c.name;
    } catch (const std::exception& error) {
      // The argument is a plain std::exception reference here, so the function has to find the
      // actual type at run time.
      EXPECT_EQ(plain_error_text(error), c.plain) << c.name;
    }
  }
}

TEST(PlainErrorText, TheDecodeErrorKeepsPythonsTextAndItsParts) {
  try {
    pyjson::loads("{\n  \"a\": 1,\n}");
    FAIL() << "no error";
  } catch (const pyjson::JSONDecodeError& error) {
    EXPECT_STREQ(error.what(),
                 "Expecting property name enclosed in double quotes: line 3 column 1 (char 12)");
    EXPECT_EQ(error.reason(), "Expecting property name enclosed in double quotes");
    EXPECT_EQ(error.line(), 3u);
    EXPECT_EQ(error.column(), 1u);
  }
}

}  // namespace
}  // namespace halvet_mordane::utils
