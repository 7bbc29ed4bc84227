#pragma once

// Shared by the set-up writer's files only.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::setup::detail {

journalkit::Logger& logger();

// A warning with the exception being handled written under it (call it inside a catch block).
template <typename... Args>
void warn_with_trace(std::string_view format, const Args&... args) {
  logger().log_message(journalkit::Level::warning,
                       journalkit::format_printf(format, {journalkit::make_printf_arg(args)...}),
                       std::current_exception());
}

// Whether the exception being handled is an operating-system refusal of access.
bool is_permission_error(const std::exception& error);

// Writes `content` to `path` below `project_root` atomically, refusing a symbolic link among the
// directories from the root down (a committed link must not carry the write out of the project).
void write_project_file(const std::filesystem::path& project_root, const std::filesystem::path& path,
                        std::string_view content);

// Text decoded from `bytes` (invalid sequences become U+FFFD) and whether it was valid UTF-8.
struct DecodedText {
  std::string text;
  bool valid = true;
};
DecodedText decode_text(std::string_view bytes);

// lines[begin, end) joined with line feeds, none after the last.
std::string join_lines(const std::vector<std::string>& lines, std::size_t begin, std::size_t end);

}  // namespace halvet_mordane::setup::detail
