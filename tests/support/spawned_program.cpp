#include "support/spawned_program.h"

#include <spawn.h>
#include <string.h>

#include <stdexcept>
#include <string_view>

extern char** environ;

namespace halvet_mordane::test_support {

std::vector<std::string> spawn_environment(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (env.find(std::string(name)) == env.end()) entries.emplace_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

pid_t spawn_program(const SpawnRequest& request) {
  if (request.argv.empty()) throw std::runtime_error("spawn_program: no program");
  std::vector<std::string> argv_text = request.argv;
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = spawn_environment(request.env);
  std::vector<char*> env;
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto the child's numbers clears close-on-exec there; the parent's descriptors should carry it,
  // so that no other child of the test keeps this one's pipes open.
  for (const auto& [fd, target] : request.descriptors) posix_spawn_file_actions_adddup2(&actions, fd, target);
  if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("spawn_program: cannot start " + argv_text[0] + ": " + ::strerror(rc));
  return pid;
}

}  // namespace halvet_mordane::test_support
