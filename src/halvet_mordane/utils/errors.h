#pragma once

// The project's exception hierarchy. Components derive their own error types from these, so that a
// caller can catch a whole family (every invalid value, every operating-system failure) at once.

#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace halvet_mordane::utils {

// An argument or value that is not acceptable.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of the wrong kind.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A missing key in a mapping. `key()` is the key as given; `what()` is the key in its quoted form
// ("'name'").
class KeyError : public std::out_of_range {
 public:
  explicit KeyError(std::string key);
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// A failed operating-system call. Carries the errno in `code()` and, when the failure concerns a
// file, its path. `message` is the description of the error (strerror's text); `what()` is the
// errno tag, the description and the quoted path: "[Errno 2] No such file or directory: 'path'".
class OSError : public std::system_error {
 public:
  OSError(int error_number, const std::string& message, std::optional<std::string> path = std::nullopt);
  int error_number() const noexcept { return code().value(); }
  const std::optional<std::string>& path() const noexcept { return path_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // An OSError for the current errno, e.g. `OSError::from_errno("open", path)`. `what` names the
  // failed call for the reader of the calling code; the message shows only the errno, its
  // description and the path.
  static OSError from_errno(const std::string& what, std::optional<std::string> path = std::nullopt);

  // An OSError whose `what()` is `text` alone, without errno tag or path ("Staging database not
  // found: ...").
  static OSError with_text(int error_number, std::string text,
                           std::optional<std::string> path = std::nullopt);

 private:
  struct TextTag {};
  OSError(TextTag, int error_number, std::string text, std::optional<std::string> path);

  std::optional<std::string> path_;
  std::string text_;
};

// A read refused a symbolic link. A kind of OSError, so a handler of every file-operation failure
// also catches it; a handler of SymlinkError catches refused links only. It has no error number of
// its own (error_number() is 0): the ELOOP stays on the cause, the error of the no-follow open that
// the raiser attaches. what() is exactly the message given at construction. It lives here, beside
// OSError, because the confined reader (utils/safe_open) raises it; models/exceptions names it for
// the code that catches it.
class SymlinkError : public OSError {
 public:
  explicit SymlinkError(const std::string& message, std::exception_ptr cause = nullptr);

  // The error this one was raised from, or null when none was attached.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The error in plain words for the person at a terminal or reading a log: what failed, on which
// path, and for a refused access what to check. The texts that peers compare keep their own form (an
// OSError's "[Errno 13] Permission denied: 'x'", a JSON decoder's "Expecting value: line 1 column 1
// (char 0)"); this is what the command line prints instead: "Permission denied: x (check the owner
// and permissions of that path)", "not valid JSON at line 1, column 1: expected a value".
std::string plain_error_text(const std::exception& error);

}  // namespace halvet_mordane::utils
