// What a deep queue of unanswered requests costs each message: N pings are written before any answer
// is read, so that the answers back up behind a full pipe or socket and up to N requests wait inside
// the server at once, then every answer is read. A server that rescans its waiting requests for each
// new one pays O(N) per message; a flat per-message cost from 1,000 to 100,000 shows that it does not.
//
// Two paths, as an agent or a shim meets them:
//   stdio   `halvet-mordane mcp --repo <repository>` as a child on two pipes (newline-delimited);
//   worker  the repository worker's socket, reached through the per-user daemon ("worker.start"),
//           spoken to in frames as the shim does (run it with a daemon of its own: see the script).
//
// Usage: request_queue_bench <halvet-mordane> <repository> <stdio|worker> [N ...]   (default 1000 10000
// 100000) Prints, for each N, the wall time from the first byte written to the last answer read, the cost per
// message, and at the end the ratio of the largest N's cost per message to the smallest N's.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/utils/aio.h"
#include "support/stdio_child.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  bench_support::fail("request_queue_bench", message);
}

std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("write failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// Reads exactly `size` bytes; a peer that ends first fails the benchmark.
void read_exactly(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the worker closed the connection");
    done += static_cast<std::size_t>(n);
  }
}

// One answer, checked: a figure measured past a wrong answer would mean nothing.
void check_answer(const std::string& text, int expected_id) {
  const Json answer = Json::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.contains("result") || answer.value("id", Json()) != expected_id)
    fail("unexpected answer " + text.substr(0, 200) + " for ping " + std::to_string(expected_id));
}

double stdio_seconds(const std::string& program, const fs::path& repository, int count) {
  bench_support::StdioChild child({program, "mcp", "--repo", repository.string()});
  // Warm: the server has opened its index before the clock starts.
  if (!child.send(ping(-1))) fail("the server does not read its input");
  if (!child.receive_line(60'000)) fail("no answer to the first ping");
  std::string batch;
  for (int id = 0; id < count; ++id) batch += ping(id) + "\n";
  const auto start = Clock::now();
  // The whole queue goes in before any answer is read: the server keeps reading while its answers
  // wait behind the full output pipe.
  batch.pop_back();
  if (!child.send(batch)) fail("the server stopped reading its input");
  for (int id = 0; id < count; ++id) {
    const std::optional<std::string> line = child.receive_line(600'000);
    if (!line) fail("no answer to ping " + std::to_string(id));
    check_answer(*line, id);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  child.finish();
  return seconds;
}

std::string frame(const std::string& body) {
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size()));
  std::string bytes(reinterpret_cast<const char*>(&length), 4);
  return bytes + body;
}

// The next frame that is not a keepalive message of the worker.
std::string next_answer(int fd) {
  for (;;) {
    std::uint32_t length = 0;
    read_exactly(fd, reinterpret_cast<char*>(&length), 4);
    std::string body(ntohl(length), '\0');
    read_exactly(fd, body.data(), body.size());
    if (body.find("\"internal.") == std::string::npos) return body;
  }
}

std::string worker_socket(const fs::path& repository) {
  halvet_mordane::utils::aio::Loop loop;
  const Json params = {{"repo_path", repository.string()}};
  const Json reply =
      loop.run_until_complete(halvet_mordane::daemon::send_control_request("worker.start", params));
  const Json result = reply.value("result", Json());
  if (!result.is_object() || !result.contains("socket_path")) fail("no worker: " + reply.dump());
  return result["socket_path"].get<std::string>();
}

double worker_seconds(const std::string& socket_path, int count) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("cannot connect to " + socket_path + ": " + std::strerror(errno));
  write_all(fd, frame(ping(-1)));
  check_answer(next_answer(fd), -1);
  std::string batch;
  for (int id = 0; id < count; ++id) batch += frame(ping(id));
  const auto start = Clock::now();
  write_all(fd, batch);
  for (int id = 0; id < count; ++id) check_answer(next_answer(fd), id);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: request_queue_bench <halvet-mordane> <repository> <stdio|worker> [N ...]");
  const std::string program = argv[1];
  const fs::path repository = fs::absolute(argv[2]);
  const std::string path = argv[3];
  if (path != "stdio" && path != "worker") fail("the path is stdio or worker, not " + path);
  std::vector<int> counts;
  for (int i = 4; i < argc; ++i) counts.push_back(std::stoi(argv[i]));
  if (counts.empty()) counts = {1'000, 10'000, 100'000};
  const std::string socket_path = path == "worker" ? worker_socket(repository) : std::string();
  std::vector<double> per_message_us;
  for (const int count : counts) {
    const double seconds =
        path == "stdio" ? stdio_seconds(program, repository, count) : worker_seconds(socket_path, count);
    per_message_us.push_back(seconds * 1e6 / count);
    std::printf("%s  N=%-7d  %8.3f s  %7.2f us/message\n", path.c_str(), count, seconds,
                per_message_us.back());
    std::fflush(stdout);
  }
  std::printf("%s  cost per message at N=%d / at N=%d: %.2f\n", path.c_str(), counts.back(), counts.front(),
              per_message_us.back() / per_message_us.front());
  return 0;
}
