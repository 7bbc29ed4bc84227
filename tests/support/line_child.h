#pragma once

// A child process of the binary under test held open for a conversation over its standard streams:
// one JSON line out, one JSON line back.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace halvet_mordane::test_support {

class LineChild {
 public:
  // Runs HM_BINARY_PATH with `args`, the environment of this process plus `env`.
  LineChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  void send(const std::string& lines);
  // The next line of standard output, parsed; null at the end of output.
  nlohmann::ordered_json read_message();
  // The next line of standard output as written, without its newline; nothing at the end of output.
  std::optional<std::string> read_line();
  // Sends one tools/call and returns the response, which must carry `id`.
  nlohmann::ordered_json call(int id, const std::string& tool, const nlohmann::ordered_json& arguments);
  void close_input();
  // Waits for the process and returns its wait status.
  int wait();
  // The same, but gives up after `guard` (a hang guard, never a speed check) and returns nothing.
  std::optional<int> wait_at_most(std::chrono::milliseconds guard);
  pid_t pid() const { return pid_; }

 private:
  static constexpr std::chrono::milliseconds kAnswerGuard{300'000};
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  // Read past the last line handed out.
  std::string pending_;
};

// One request line in the Python text form, and the initialize exchange an agent opens with.
std::string request_line(int id, const std::string& method, const nlohmann::ordered_json& params);
std::string tool_call_line(int id, const std::string& name, const nlohmann::ordered_json& arguments);
std::string initialize_lines();

}  // namespace halvet_mordane::test_support
