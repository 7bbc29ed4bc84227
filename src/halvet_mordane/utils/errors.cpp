#include "halvet_mordane/utils/errors.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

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

OSError OSError::from_errno(const std::string& /*what*/, std::optional<std::string> path) {
  const int error_number = errno;
  // The GNU strerror_r is thread-safe and returns either `buffer` or a static text.
  char buffer[256];
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return OSError(error_number, description, std::move(path));
}

}  // namespace halvet_mordane::utils
