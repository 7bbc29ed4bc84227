#pragma once

// Shared by the files of workers/pagesmith/ only.

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::workers::pagesmith_detail {

// The module's one logger.
journalkit::Logger& logger();

}  // namespace halvet_mordane::workers::pagesmith_detail
