#pragma once

// The user's home directory, as the daemon, the logs and the skill installer look it up.

#include <filesystem>

namespace halvet_mordane::utils {

// HOME when it is set and not empty, else the home directory of the user's password entry. Throws
// utils::OSError (ENOENT) when neither gives one. (The configuration files follow Python's
// expanduser instead, which takes an empty HOME for "/".)
std::filesystem::path home_directory();

}  // namespace halvet_mordane::utils
