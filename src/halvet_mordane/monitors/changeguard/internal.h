#pragma once

// Shared by the files of the file watcher.

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::monitors {

// The logger "halvet_mordane.monitors.changeguard".
journalkit::Logger& changeguard_log();

}  // namespace halvet_mordane::monitors
