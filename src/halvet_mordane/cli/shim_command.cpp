// `halvet-mordane shim`: the agent host's entry to a repository worker.

#include <cstdlib>
#include <exception>
#include <iostream>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/daemon/shim.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::cli {

daemon::ShimSettings shim_settings_from_environment() {
  // Shorter timings for tests that drive the shim as a process; never needed in use.
  const char* overrides = std::getenv("HALVET_SHIM_SETTINGS");
  if (overrides == nullptr || *overrides == '\0') return {};
  return daemon::ShimSettings::from_json_text(overrides);
}

int run_shim_role(const std::vector<std::string>& args) {
  daemon::ShimSettings settings;
  try {
    settings = shim_settings_from_environment();
  } catch (const std::exception& error) {
    std::cerr << "Error: HALVET_SHIM_SETTINGS: " << utils::plain_error_text(error) << "\n";
    return 1;
  }
  return daemon::main(args, std::move(settings));
}

}  // namespace halvet_mordane::cli
