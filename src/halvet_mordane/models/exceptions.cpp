/*
 * Builds the link error from its message and keeps the exception that caused it.
 */
#include "halvet_mordane/models/exceptions.h"

#include <utility>

namespace halvet_mordane::models {

SymlinkError::SymlinkError(const std::string& message, std::exception_ptr cause)
    : utils::OSError(utils::OSError::with_text(0, message)), cause_(std::move(cause)) {}

}  // namespace halvet_mordane::models
