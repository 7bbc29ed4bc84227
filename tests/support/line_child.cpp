/*
 * Starts the binary under test with two pipes as its standard input and output and talks to it
 * line by line. Requests are built as JSON lines by the free functions at the end, written whole,
 * and answered lines are cut out of a buffer that keeps whatever was read beyond them. The process
 * belongs to the object: unless a wait has already collected it, the destructor kills and reaps
 * it.
 */
#include "support/line_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "halvet_mordane/utils/pyjson.h"
#include "support/spawned_program.h"

namespace halvet_mordane::test_support {

using Json = nlohmann::ordered_json;

LineChild::LineChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of started programs. A child that inherited the
  // write end of its own input would never see that input end, even after close_input().
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  SpawnRequest request;
  request.argv = {HM_BINARY_PATH};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  for (const auto& [name, value] : env) request.env[name] = value;
  // The child reads from the first pipe and writes to the second; its standard error is not
  // redirected here.
  request.descriptors = {{to_child[0], STDIN_FILENO}, {from_child[1], STDOUT_FILENO}};
  try {
    pid_ = spawn_program(request);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the four descriptors
    // are closed here before the error goes on.
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    throw;
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The child's ends are closed in this process by now. Were the write end of the output pipe
  // still open here, read_line() would never see the end of output.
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
  const std::optional<std::string> line = read_line();
  // An empty line yields null just as the end of output does; a caller that must tell them apart
  // uses read_line().
  return !line || line->empty() ? Json() : Json::parse(*line);
}

std::optional<std::string> LineChild::read_line() {
  // Lines already buffered are handed out before anything is read, because one read may bring
  // several. If "a\nb\nc" arrives at once, the first two calls return "a" and "b" without touching
  // the pipe, and "c" waits for its newline or the end of output.
  for (;;) {
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // A hang guard, never a speed check: a server that stopped answering fails the test here, with
    // its pid, instead of holding the whole test program until its time runs out.
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(kAnswerGuard.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      ADD_FAILURE() << "process " << pid_ << " wrote no line for " << kAnswerGuard.count() / 1000 << " s";
      return std::nullopt;
    }
    char buffer[65536];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // At the end of output a last line without a newline is still returned once; emptying the
    // buffer makes the next call report the end.
    if (n <= 0) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, std::string());
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

Json LineChild::call(int id, const std::string& tool, const Json& arguments) {
  send(tool_call_line(id, tool, arguments));
  Json response = read_message();
  // At the end of output the response is null, and looking up "id" turns it into an object with a
  // null id, so the check fails the test instead of throwing.
  EXPECT_EQ(response["id"], id) << response;
  return response;
}

void LineChild::close_input() {
  if (input_ >= 0) ::close(input_);
  // The reset makes a second call harmless, such as the destructor's after a test closed the input
  // itself.
  input_ = -1;
}

int LineChild::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the pid may be given to another process, so it is forgotten before the destructor
  // could signal it.
  pid_ = -1;
  return status;
}

std::optional<int> LineChild::wait_at_most(std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // On giving up, the pid is kept: the process still runs, and a later wait or the destructor
    // has to collect it.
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

// The second line is a notification without an id, which gets no response under JSON-RPC, so a
// test reads one message back after sending both.
std::string initialize_lines() {
  return request_line(1, "initialize",
                      Json{{"protocolVersion", "2025-06-18"},
                           {"capabilities", Json::object()},
                           {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}}) +
         "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n";
}

}  // namespace halvet_mordane::test_support
