#include "support/line_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::test_support {

using Json = nlohmann::ordered_json;

LineChild::LineChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{HM_BINARY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
}

LineChild::~LineChild() {
  close_input();
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void LineChild::send(const std::string& lines) {
  ASSERT_EQ(::write(input_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
}

Json LineChild::read_message() {
  std::string line;
  char c = 0;
  while (::read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line.empty() ? Json() : Json::parse(line);
}

std::optional<std::string> LineChild::read_line() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(output_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

Json LineChild::call(int id, const std::string& tool, const Json& arguments) {
  send(tool_call_line(id, tool, arguments));
  Json response = read_message();
  EXPECT_EQ(response["id"], id) << response;
  return response;
}

void LineChild::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

int LineChild::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::optional<int> LineChild::wait_at_most(std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    ::usleep(10'000);
  }
  pid_ = -1;
  return status;
}

std::string request_line(int id, const std::string& method, const Json& params) {
  return utils::pyjson::dumps(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}) +
         "\n";
}

std::string tool_call_line(int id, const std::string& name, const Json& arguments) {
  return request_line(id, "tools/call", Json{{"name", name}, {"arguments", arguments}});
}

std::string initialize_lines() {
  return request_line(1, "initialize",
                      Json{{"protocolVersion", "2025-06-18"},
                           {"capabilities", Json::object()},
                           {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}}) +
         "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n";
}

}  // namespace halvet_mordane::test_support
