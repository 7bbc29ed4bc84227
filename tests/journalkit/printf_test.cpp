/*
 * Checks that format_printf reproduces Python's percent formatting against literal expected
 * strings, and that it throws std::invalid_argument when format and arguments do not fit. Both
 * tests go through one helper that wraps plain C++ values first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::journalkit {
namespace {

template <typename... Args>
std::string py_format(std::string_view format, const Args&... args) {
  return format_printf(format, {make_printf_arg(args)...});
}

TEST(FormatPrintf, FollowsPythonPercentFormatting) {
  EXPECT_EQ(py_format("Opened %s (%d tables)", std::string("a.db"), 14), "Opened a.db (14 tables)");
  // Under %s, 2.0 keeps its ".0" and true becomes "True", unlike C++ stream output.
  EXPECT_EQ(py_format("%s %s %s %s", 5, 2.0, true, 0.1), "5 2.0 True 0.1");
  EXPECT_EQ(py_format("%r and %r", std::string("it's"), 3), "\"it's\" and 3");
  EXPECT_EQ(py_format("%5.1f|%-4d|%03d|%x", 3.14159, 7, 5, 255), "  3.1|7   |005|ff");
  EXPECT_EQ(py_format("%d%% done", 79), "79% done");
  // %d truncates a double instead of rounding it, so 2.9 gives 2.
  EXPECT_EQ(py_format("%d", 2.9), "2");
  EXPECT_EQ(py_format("%.2f", 1), "1.00");
  EXPECT_EQ(py_format("%s", std::filesystem::path("/tmp/x")), "/tmp/x");
  EXPECT_EQ(py_format("%ld items in %.3s", 12L, "abcdef"), "12 items in abc");
}

TEST(FormatPrintf, RejectsMismatchedArguments) {
  EXPECT_THROW(py_format("%s %s", 1), std::invalid_argument);
  // Surplus arguments are an error too, not silently dropped.
  EXPECT_THROW(py_format("%s", 1, 2), std::invalid_argument);
  EXPECT_THROW(py_format("%d", std::string("x")), std::invalid_argument);
  EXPECT_THROW(py_format("trailing %", 1), std::invalid_argument);
  EXPECT_THROW(py_format("%y", 1), std::invalid_argument);
}

}  // namespace
}  // namespace halvet_mordane::journalkit
