#pragma once

// Starts a program for a test without running any code of this process in the child. A test process
// often has threads (loopback servers, readers of a child's output): a child forked from it that
// allocates or sets a variable before exec can block for ever on a lock some thread held at the fork,
// which the sanitizers' allocator makes likely. posix_spawn builds the child from prepared arrays.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvet_mordane::test_support {

struct SpawnRequest {
  // argv[0] is the program's path.
  std::vector<std::string> argv;
  // Set on top of this process's environment; a value of nothing removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  // The child's descriptors: {fd of this process, the number it gets in the child}.
  std::vector<std::pair<int, int>> descriptors;
  std::optional<std::filesystem::path> cwd;
};

// The environment `request` asks for, as "NAME=value" entries.
std::vector<std::string> spawn_environment(const std::map<std::string, std::optional<std::string>>& env);

// The child's pid; throws std::runtime_error when it cannot start.
pid_t spawn_program(const SpawnRequest& request);

}  // namespace halvet_mordane::test_support
