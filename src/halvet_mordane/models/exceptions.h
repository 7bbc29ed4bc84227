#pragma once

// The system's own error types. `SymlinkError` is defined in utils/errors.h, beside the OSError it
// refines, because the confined reader in utils raises it; this header names it for the modules
// above that catch it as `models::SymlinkError`.

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::models {

using utils::SymlinkError;

}  // namespace halvet_mordane::models
