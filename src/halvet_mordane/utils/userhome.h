#pragma once

// The user's home directory, as the daemon, the logs and the skill installer look it up.

#include <filesystem>

namespace halvet_mordane::utils {

// HOME when it is set and not empty, else the home directory of the user's password entry. Throws
// utils::OSError (ENOENT) when neither gives one. (Paths in the configuration files expand "~"
// differently: there an empty HOME stands for "/".)
std::filesystem::path home_directory();

}  // namespace halvet_mordane::utils
