#pragma once

// The system's own error types.

#include <exception>
#include <string>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::models {

// A read refused a symbolic link. A kind of utils::OSError, so a handler of every file-operation
// failure also catches it; a handler of SymlinkError catches refused links only. It has no error
// number of its own (error_number() is 0): the ELOOP stays on the cause, the error of the no-follow
// open that the raiser attaches. what() is exactly the message given at construction.
class SymlinkError : public utils::OSError {
 public:
  explicit SymlinkError(const std::string& message, std::exception_ptr cause = nullptr);

  // The error this one was raised from, or null when none was attached.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

}  // namespace halvet_mordane::models
