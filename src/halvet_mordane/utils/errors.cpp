#include "halvet_mordane/utils/errors.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::utils {

KeyError::KeyError(std::string key) : std::out_of_range(text::repr(key)), key_(std::move(key)) {}

namespace {

std::string os_error_text(int error_number, const std::string& message,
                          const std::optional<std::string>& path) {
  std::string out = "[Errno " + std::to_string(error_number) + "] " + message;
  if (path) out += ": " + text::repr(*path);
  return out;
}

}  // namespace

OSError::OSError(int error_number, const std::string& message, std::optional<std::string> path)
    : std::system_error(error_number, std::generic_category(), message),
      path_(std::move(path)),
      text_(os_error_text(error_number, message, path_)) {}

OSError::OSError(TextTag, int error_number, std::string text, std::optional<std::string> path)
    : std::system_error(error_number, std::generic_category()),
      path_(std::move(path)),
      text_(std::move(text)) {}

OSError OSError::with_text(int error_number, std::string text, std::optional<std::string> path) {
  return OSError(TextTag{}, error_number, std::move(text), std::move(path));
}

SymlinkError::SymlinkError(const std::string& message, std::exception_ptr cause)
    : OSError(OSError::with_text(0, message)), cause_(std::move(cause)) {}

OSError OSError::from_errno(const std::string& /*what*/, std::optional<std::string> path) {
  const int error_number = errno;
  // The GNU strerror_r is thread-safe and returns either `buffer` or a static text.
  char buffer[256];
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return OSError(error_number, description, std::move(path));
}

namespace {

// The JSON decoder's reasons as a reader of a message would put them; one not listed is shown as
// the decoder words it.
constexpr std::pair<std::string_view, std::string_view> kJsonReasons[] = {
    {"Expecting value", "expected a value"},
    {"Extra data", "more text follows the JSON value"},
    {"Expecting ',' delimiter", "expected a comma"},
    {"Expecting ':' delimiter", "expected a colon"},
    // Where a hand-edited file most often goes wrong: JSON has neither comments nor trailing commas.
    {"Expecting property name enclosed in double quotes",
     "expected a member name in double quotes (JSON allows no comments and no trailing commas)"},
    {"Unterminated string starting at", "a string starts here and never ends"},
    {"Invalid control character at", "a control character inside a string"},
    {"Invalid \\escape", "an invalid backslash escape"},
    {"Invalid \\uXXXX escape", "an invalid \\u escape"},
    {"Unexpected UTF-8 BOM (decode using utf-8-sig)", "a byte-order mark before the JSON value"},
    {"Integer out of range (beyond 64 bits)", "an integer too large for 64 bits"},
};

std::string plain_json_text(const pyjson::JSONDecodeError& error) {
  std::string reason = error.reason();
  for (const auto& [python, plain] : kJsonReasons) {
    if (reason == python) reason = plain;
  }
  return "not valid JSON at line " + std::to_string(error.line()) + ", column " +
         std::to_string(error.column()) + ": " + reason;
}

// Drops every "[Errno N] " tag of the OSError form, also inside a message that quotes one.
std::string without_errno_tags(std::string text) {
  constexpr std::string_view tag = "[Errno ";
  for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at)) {
    std::size_t end = at + tag.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + tag.size() && text.compare(end, 2, "] ") == 0) {
      text.erase(at, end + 2 - at);
    } else {
      at = end;
    }
  }
  return text;
}

// A refused access is the one failure whose remedy lies with the user, not the program.
std::string with_access_hint(std::string text, int error_number, bool names_a_path) {
  if (names_a_path && (error_number == EACCES || error_number == EPERM)) {
    text += " (check the owner and permissions of that path)";
  }
  return text;
}

}  // namespace

std::string plain_error_text(const std::exception& error) {
  if (const auto* json = dynamic_cast<const pyjson::JSONDecodeError*>(&error)) return plain_json_text(*json);
  if (const auto* os = dynamic_cast<const OSError*>(&error)) {
    std::string text = os->what();
    if (os->path()) {
      const std::string quoted = ": " + text::repr(*os->path());
      if (const std::size_t at = text.rfind(quoted); at != std::string::npos) {
        text.replace(at, quoted.size(), ": " + *os->path());
      }
    }
    return with_access_hint(without_errno_tags(std::move(text)), os->error_number(), os->path().has_value());
  }
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    // Its what() reads "filesystem error: cannot create directories: Permission denied [/x]".
    std::string text = fs_error->code().message();
    if (!fs_error->path1().empty()) text += ": " + fs_error->path1().string();
    if (!fs_error->path2().empty()) text += " and " + fs_error->path2().string();
    return with_access_hint(std::move(text), fs_error->code().value(), !fs_error->path1().empty());
  }
  return without_errno_tags(error.what());
}

}  // namespace halvet_mordane::utils
