#pragma once

// The user's home directory, as the daemon, the logs and the skill installer look it up, and the
// daemon's state directory beneath the configuration home.

#include <filesystem>

namespace halvet_mordane::utils {

// HOME when it is set and not empty, else the home directory of the user's password entry. Throws
// utils::OSError (ENOENT) when neither gives one. (Paths in the configuration files expand "~"
// differently: there an empty HOME stands for "/".)
std::filesystem::path home_directory();

// "halvet-mordane" in XDG_CONFIG_HOME when that is set (even empty: then the path is relative to the
// working directory), else in HOME's ".config". Nothing is created or examined on disk: the daemon
// keeps its state there, and its lock and sockets are named after it, so every process that asks
// must get the same answer.
std::filesystem::path daemon_state_directory();

}  // namespace halvet_mordane::utils
