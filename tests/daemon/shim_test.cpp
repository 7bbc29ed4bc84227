// The stdio shim as a real child process between pipes and a fake daemon and worker that this test
// serves on real Unix sockets, plus its bootstrap, context and entry helpers in process.

#include "halvet_mordane/daemon/shim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "support/background_servers.h"
#include "support/log_capture.h"
#include "support/own_user.h"
#include "support/planted_file.h"
#include "support/scoped_env.h"
#include "support/spawned_program.h"

namespace halvet_mordane::daemon {
namespace {

namespace fs = std::filesystem;
namespace aio = utils::aio;
using Json = nlohmann::ordered_json;
using test_support::ScopedEnv;
using namespace std::chrono_literals;

// A bound on waits that only guards against a hang; nothing is timed by it.
constexpr auto kPatience = 20s;

// A user of its own, so that no real daemon's endpoints are ever touched, with a repository in its
// directory.
class Sandbox {
 public:
  Sandbox() { fs::create_directories(user_ / "repo" / ".git"); }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove(transport::get_daemon_socket_path(), ignored);
  }
  fs::path repo() const { return user_ / "repo"; }
  std::string worker_socket() const { return (user_ / "w.sock").string(); }
  const fs::path& dir() const { return user_.dir(); }

 private:
  test_support::OwnUser user_{"shimt"};
};

// What the fake daemon and worker saw, shared with the test thread.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Json> worker_frames;
  std::vector<Json> daemon_requests;
  int worker_connections = 0;  // connections that carried at least one frame

  void add(std::vector<Json>& list, Json frame) {
    std::lock_guard guard(lock);
    list.push_back(std::move(frame));
    changed.notify_all();
  }
  // Waits until `ready` holds; false after kPatience.
  bool wait_for(const std::function<bool()>& ready) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, kPatience, ready);
  }
  int count_method(const std::string& method) {
    int count = 0;
    for (const auto& frame : worker_frames) count += frame.is_object() && frame.value("method", "") == method;
    return count;
  }
};

Json answer(const Json& id, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

// The worker's side of one connection. Requests are echoed; a few methods act out faults.
asio::awaitable<void> serve_worker(std::shared_ptr<aio::StreamReader> reader,
                                   std::shared_ptr<aio::StreamWriter> writer, Seen* seen) {
  bool counted = false;
  bool mute = false;
  try {
    for (;;) {
      const std::optional<Json> received = co_await transport::read_message(reader, std::nullopt);
      if (!received) break;
      const Json message = *received;
      if (!counted) {
        // Liveness probes connect and leave without a frame: only links that carry one count.
        std::lock_guard guard(seen->lock);
        ++seen->worker_connections;
        counted = true;
      }
      seen->add(seen->worker_frames, message);
      if (transport::is_ping_message(message)) {
        if (mute) continue;
        Json pong = transport::create_pong_message(message["params"]["id"], message["params"]["ts"]);
        co_await transport::write_message(writer, std::move(pong));
        continue;
      }
      if (!message.is_object() || !message.contains("method")) continue;
      const std::string method = message["method"].get<std::string>();
      const Json id = message.value("id", Json());
      if (method == "hold" || transport::is_internal_message(message)) continue;
      if (method == "drop") break;
      if (method == "goodbye") {
        Json goodbye = transport::create_goodbye_message(message["params"]["reason"].get<std::string>());
        co_await transport::write_message(writer, std::move(goodbye));
        break;
      }
      if (method == "ping_me") {
        Json ping = transport::create_ping_message("p1");
        ping["params"]["ts"] = 1.5;
        co_await transport::write_message(writer, std::move(ping));
      }
      if (method == "mute") mute = true;
      if (method == "slow") co_await aio::sleep(300ms);
      if (method == "array") {
        Json array = Json::array({1, "two"});
        co_await transport::write_message(writer, std::move(array));
      }
      if (method == "cut_frame") {
        // A header announcing more than is ever sent: the stream is out of step from here on.
        writer->write(std::string("\x00\x00\x00\x64{\"jsonrpc\"", 14));
        co_await writer->drain();
        co_await aio::sleep(std::chrono::hours(1));
      }
      if (method == "not_finite") {
        // Frames may carry NaN and Infinity; JSON on the agent's side may not.
        Json reply = answer(id, Json{{"value", std::numeric_limits<double>::infinity()}});
        co_await transport::write_message(writer, std::move(reply));
        continue;
      }
      Json reply = answer(id, Json{{"echo", message.value("params", Json())}});
      co_await transport::write_message(writer, std::move(reply));
    }
  } catch (const std::exception&) {
  }
  writer->close();
}

// The daemon's side: answers "worker.start" with `reply` (the worker endpoint by default).
asio::awaitable<void> serve_daemon(std::shared_ptr<aio::StreamReader> reader,
                                   std::shared_ptr<aio::StreamWriter> writer, Seen* seen, Json reply) {
  try {
    const std::optional<Json> request = co_await transport::read_message(reader, 5.0);
    if (request) {
      seen->add(seen->daemon_requests, *request);
      co_await transport::write_message(writer, reply);
    }
  } catch (const std::exception&) {
  }
  writer->close();
}

// The fake daemon and worker, served from a loop on a thread of their own.
class FakeServices {
 public:
  FakeServices(std::string worker_socket, std::optional<Json> daemon_reply = std::nullopt)
      : servers_(handlers(std::move(worker_socket), std::move(daemon_reply), &seen)) {}

  Seen seen;

 private:
  static std::vector<std::pair<std::string, transport::ClientHandler>> handlers(
      std::string worker_socket, std::optional<Json> daemon_reply, Seen* seen) {
    const Json reply =
        daemon_reply.value_or(answer(1, Json{{"status", "started"}, {"socket_path", worker_socket}}));
    transport::ClientHandler daemon_handler = [seen, reply](auto reader, auto writer) {
      return serve_daemon(reader, writer, seen, reply);
    };
    transport::ClientHandler worker_handler = [seen](auto reader, auto writer) {
      return serve_worker(reader, writer, seen);
    };
    return {{transport::get_daemon_socket_path(), daemon_handler}, {worker_socket, worker_handler}};
  }

  test_support::BackgroundServers servers_;
};

// Short timings so that keepalive and reconnection happen within a test.
const char* kFastSettings =
    R"({"keepalive_interval": 0.1, "keepalive_timeout": 5, "reconnect_base_delay": 0.05,
        "reconnect_max_delay": 0.2, "max_reconnect_attempts": 2, "startup_polls": 3,
        "startup_poll_pause": 0.01, "drain_timeout": 10})";

// `halvet-mordane shim` over pipes; standard error is collected as it comes, by a thread of its own.
class ShimProcess {
 public:
  explicit ShimProcess(const fs::path& repo, const std::string& settings = kFastSettings) {
    int in[2], out[2], err[2];
    // Close-on-exec: err() waits for the end of the shim's standard error, so no other child of this
    // test may hold it open. dup2 clears the flag on the shim's own copies.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    test_support::SpawnRequest request;
    request.argv = {HM_BINARY_PATH, "shim", "--repo-root", repo.string()};
    request.env["HALVET_SHIM_SETTINGS"] = settings;
    request.descriptors = {{in[0], STDIN_FILENO}, {out[1], STDOUT_FILENO}, {err[1], STDERR_FILENO}};
    pid_ = test_support::spawn_program(request);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    stderr_thread_ = std::thread([this, fd = err[0]] {
      char buffer[4096];
      for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        std::lock_guard guard(err_lock_);
        err_.append(buffer, static_cast<std::size_t>(count));
      }
      ::close(fd);
      std::lock_guard guard(err_lock_);
      err_ended_ = true;
      err_changed_.notify_all();
    });
  }
  ~ShimProcess() {
    close_input();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stderr_thread_.join();
    ::close(output_);
  }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t written = ::write(input_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(written, 0);
      done += static_cast<std::size_t>(written);
    }
  }
  void send_json(const Json& message) { send(utils::pyjson::dumps(message) + "\n"); }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next raw line of standard output without its newline; nullopt at its end or after kPatience.
  std::optional<std::string> read_line() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (auto newline = out_.find('\n'); newline != std::string::npos) {
        std::string line = out_.substr(0, newline);
        out_.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd waiting{output_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[65536];
      const ssize_t count = ::read(output_, buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      out_.append(buffer, static_cast<std::size_t>(count));
    }
  }
  Json read_message() {
    const std::optional<std::string> line = read_line();
    return line ? Json::parse(*line) : Json();
  }

  // The exit status, or -1 when the shim is still running after kPatience.
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Everything on standard output until its end.
  std::string rest_of_output() {
    std::string all;
    while (auto line = read_line()) all += *line + "\n";
    return all;
  }
  // Everything on standard error, read to its end. The shim's last lines can still sit in the pipe
  // after it has exited and been reaped, so what the thread has collected by then is not all of it.
  std::string err() {
    std::unique_lock guard(err_lock_);
    if (!err_changed_.wait_for(guard, kPatience, [this] { return err_ended_; })) {
      ADD_FAILURE() << "the shim's standard error is still open after " << kPatience.count() << " s";
    }
    return err_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  int output_ = -1;
  std::string out_;
  std::mutex err_lock_;  // guards err_ and err_ended_
  std::condition_variable err_changed_;
  std::string err_;
  bool err_ended_ = false;
  std::thread stderr_thread_;
};

Json request(const Json& id, const std::string& method, const Json& params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

Json error_of(const Json& response) {
  return response.value("error", Json());
}

// The last line of `text` without its newline; empty when `text` does not end with one.
std::string last_line(const std::string& text) {
  if (!text.ends_with('\n')) return "";
  const std::string body = text.substr(0, text.size() - 1);
  const std::size_t newline = body.rfind('\n');
  return newline == std::string::npos ? body : body.substr(newline + 1);
}

// The shim's log file in the sandbox's state directory.
std::string shim_log(const Sandbox& sandbox) {
  std::ifstream file(sandbox.dir() / "state" / "halvet-mordane" / "logs" / "mcp.log");
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------------
// Forwarding

TEST(ShimProcessTest, CarriesRequestsToTheWorkerAndAnswersBackAsPythonFormLines) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo());
  shim.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"s":"é"}}})"
            "\n");
  const std::optional<std::string> line = shim.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      R"({"jsonrpc": "2.0", "id": 1, "result": {"echo": {"name": "x", "arguments": {"s": "\u00e9"}}}})");
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0) << shim.err();
  EXPECT_EQ(shim.rest_of_output(), "");

  std::lock_guard guard(services.seen.lock);
  ASSERT_EQ(services.seen.daemon_requests.size(), 1u);
  const Json& start = services.seen.daemon_requests[0];
  EXPECT_EQ(start["id"], 1);
  EXPECT_EQ(start["method"], "worker.start");
  EXPECT_EQ(start["params"]["repo_path"], fs::canonical(sandbox.repo()).string());
  ASSERT_FALSE(services.seen.worker_frames.empty());
  EXPECT_EQ(services.seen.worker_frames[0]["params"]["arguments"]["s"], "é");
}

TEST(ShimProcessTest, PingsTheWorkerAnswersItsPingsAndLogsTheMetrics) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo());
  EXPECT_TRUE(services.seen.wait_for([&] { return services.seen.count_method("internal.ping") >= 3; }));
  shim.send_json(request(2, "ping_me"));
  EXPECT_EQ(shim.read_message()["id"], 2);  // the worker's ping itself never reaches the agent
  EXPECT_TRUE(services.seen.wait_for([&] { return services.seen.count_method("internal.pong") >= 1; }));
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0);
  EXPECT_EQ(shim.rest_of_output(), "");
  {
    std::lock_guard guard(services.seen.lock);
    for (const auto& frame : services.seen.worker_frames) {
      if (!transport::is_pong_message(frame)) continue;
      EXPECT_EQ(frame["params"]["id"], "p1");
      EXPECT_EQ(frame["params"]["ping_ts"], 1.5);
    }
  }
  std::smatch match;
  // The metrics line is INFO: the log file has it, standard error does not.
  const std::string log = shim_log(sandbox);
  ASSERT_TRUE(std::regex_search(log, match, std::regex("'pongs_received': (\\d+)"))) << log;
  EXPECT_GE(std::stoi(match[1]), 2);
}

TEST(ShimProcessTest, EndOfInputStillDeliversAnswersInFlight) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo());
  shim.send_json(request(1, "slow"));
  shim.send_json(request(2, "slow"));
  shim.close_input();
  EXPECT_EQ(shim.read_message()["id"], 1);
  EXPECT_EQ(shim.read_message()["id"], 2);
  EXPECT_EQ(shim.wait_exit(), 0) << shim.err();
}

TEST(ShimProcessTest, BadLinesGetAnErrorWithNullIdAndTheShimGoesOn) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo());
  struct Case {
    std::string line;
    int code;
  };
  const std::vector<Case> cases = {
      {"not json\n", transport::PARSE_ERROR},
      {"{\"jsonrpc\": \"2.0\", \"id\": 3, \"method\": \"m\", \"params\": {\"s\": \"\xff\xfe\"}}\n",
       transport::PARSE_ERROR},
      {std::string(kMaxLineBytes + 10, 'x') + "\n", transport::PARSE_ERROR},
  };
  for (const auto& c : cases) {
    shim.send(c.line);
    const Json reply = shim.read_message();
    EXPECT_TRUE(reply.contains("id") && reply["id"].is_null()) << reply;
    EXPECT_EQ(error_of(reply).value("code", 0), c.code) << reply;
  }
  shim.send("\n   \n");  // blank lines are no requests: skipped without a reply
  shim.send_json(request(4, "tools/call"));
  EXPECT_EQ(shim.read_message()["id"], 4);
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0);
}

TEST(ShimProcessTest, AWorkerAnswerThatIsNoJsonBecomesAnInternalErrorForTheSameRequest) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo());
  shim.send_json(request(5, "not_finite"));
  const std::optional<std::string> line = shim.read_line();
  ASSERT_TRUE(line.has_value());
  // Strict JSON: nlohmann's parser refuses Infinity.
  const Json reply = Json::parse(*line, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << *line;
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(error_of(reply).value("code", 0), transport::INTERNAL_ERROR) << reply;
  shim.send_json(request(6, "tools/call"));
  EXPECT_EQ(shim.read_message()["id"], 6);
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0);
}

TEST(ShimProcessTest, CarriesATwoMebibyteRequestLine) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo());
  const std::string big(2 * 1024 * 1024, 'a');
  shim.send_json(request(1, "tools/call", Json{{"text", big}}));
  const Json reply = shim.read_message();
  EXPECT_EQ(reply["result"]["echo"]["text"], big);
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0);
}

TEST(ShimProcessTest, PrintsAWorkerFrameThatIsNotAnObject) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo());
  shim.send_json(request(1, "array"));
  EXPECT_EQ(shim.read_line(), std::optional<std::string>("[1, \"two\"]"));
  EXPECT_EQ(shim.read_message()["id"], 1);
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0);
}

// ---------------------------------------------------------------------------------------------
// Lost links and reconnection

TEST(ShimProcessTest, ADroppedWorkerIsReconnectedAndUnansweredRequestsAreToldToRetry) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo());
  shim.send_json(request(7, "hold"));
  shim.send_json(request("eight", "drop"));
  std::map<Json, Json> replies;
  for (int i = 0; i < 2; ++i) {
    const Json reply = shim.read_message();
    replies[reply["id"]] = reply;
  }
  for (const Json& id : {Json(7), Json("eight")}) {
    ASSERT_TRUE(replies.contains(id));
    EXPECT_EQ(error_of(replies[id]).value("code", 0), transport::INTERNAL_ERROR);
    EXPECT_EQ(error_of(replies[id]).value("message", ""), kRetryMessage);
  }
  shim.send_json(request(9, "tools/call"));
  EXPECT_EQ(shim.read_message()["id"], 9);
  EXPECT_EQ(services.seen.worker_connections, 2);
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0);
}

TEST(ShimProcessTest, AWorkerThatStopsAnsweringPingsIsALostLink) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo(), R"({"keepalive_interval": 0.1, "keepalive_timeout": 0.5,
                                       "reconnect_base_delay": 0.05})");
  shim.send_json(request(1, "mute"));
  EXPECT_EQ(shim.read_message()["id"], 1);
  shim.send_json(request(2, "hold"));
  const Json owed = shim.read_message();
  EXPECT_EQ(owed["id"], 2);
  EXPECT_EQ(error_of(owed).value("message", ""), kRetryMessage);
  shim.send_json(request(3, "tools/call"));
  EXPECT_EQ(shim.read_message()["id"], 3);
  EXPECT_EQ(services.seen.worker_connections, 2);
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0);
  const std::string err = shim.err();
  EXPECT_NE(err.find("Connection lost: No pong received for "), std::string::npos) << err;
}

TEST(ShimProcessTest, ACutOffFrameBodyIsALostLinkNotAStreamToReadOn) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo(),
                   R"({"keepalive_interval": 30, "read_timeout": 0.3, "reconnect_base_delay": 0.05})");
  shim.send_json(request(1, "cut_frame"));
  const Json reply = shim.read_message();
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(error_of(reply).value("message", ""), kRetryMessage);
  shim.send_json(request(2, "tools/call"));
  EXPECT_EQ(shim.read_message()["id"], 2);
  EXPECT_EQ(services.seen.worker_connections, 2);
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0);
}

// A worker that restarts, or goes down with its daemon (a logout, an upgrade), is connected to again:
// the agent keeps its tool server for the rest of its session.
TEST(ShimProcessTest, GoodbyeOfARestartOrAStoppedDaemonIsFollowedByANewLink) {
  struct Case {
    std::string reason;
    bool reconnects;
  };
  for (const Case& c : {Case{"shutdown", true}, Case{"restart", true}}) {
    SCOPED_TRACE(c.reason);
    Sandbox sandbox;
    FakeServices services(sandbox.worker_socket());
    ShimProcess shim(sandbox.repo());
    shim.send_json(request(1, "goodbye", Json{{"reason", c.reason}}));
    const Json owed = shim.read_message();
    EXPECT_EQ(owed["id"], 1);
    EXPECT_EQ(error_of(owed).value("code", 0), transport::INTERNAL_ERROR);
    if (c.reconnects) {
      shim.send_json(request(2, "tools/call"));
      EXPECT_EQ(shim.read_message()["id"], 2);
      EXPECT_EQ(services.seen.worker_connections, 2);
      shim.close_input();
    }
    EXPECT_EQ(shim.wait_exit(), 0) << shim.err();
    if (!c.reconnects) {
      EXPECT_EQ(services.seen.worker_connections, 1);
    }
  }
}

// A shim whose agent died while another process still holds its input ends by itself.
TEST(ShimProcessTest, EndsWhenTheAgentThatStartedItIsGone) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  Json settings = Json::parse(kFastSettings);
  settings["parent_check_interval"] = 0.05;
  int in[2], out[2], control[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  // The agent stands in as a shell that starts the shim on its own input, says its pid, and exits
  // when the test says so.
  test_support::SpawnRequest spawn;
  spawn.argv = {"/bin/sh", "-c",
                "exec 3<&0; \"$0\" shim --repo-root \"$1\" <&3 >/dev/null 2>&1 & echo $!; read line <&4",
                HM_BINARY_PATH, sandbox.repo().string()};
  spawn.env["HALVET_SHIM_SETTINGS"] = settings.dump();
  spawn.descriptors = {{in[0], STDIN_FILENO}, {out[1], STDOUT_FILENO}, {control[0], 4}};
  const pid_t agent = test_support::spawn_program(spawn);
  ::close(in[0]);
  ::close(out[1]);
  ::close(control[0]);
  std::string said;
  for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) said += c;
  ::close(out[0]);
  const pid_t shim = static_cast<pid_t>(std::stol(said));
  // A request that reaches the worker shows the shim serving, and so watching its parent.
  const std::string line = utils::pyjson::dumps(request(1, "tools/call")) + "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(services.seen.wait_for([&] { return services.seen.worker_connections >= 1; }));
  ASSERT_EQ(::write(control[1], "\n", 1), 1);
  ::close(control[1]);
  ::waitpid(agent, nullptr, 0);
  // The input stays open all along: only the watch of the parent can end the shim.
  const auto alive = [shim] {
    std::ifstream stat("/proc/" + std::to_string(shim) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool ended = !alive();
  if (!ended) ::kill(shim, SIGKILL);
  ::close(in[1]);
  EXPECT_TRUE(ended);
}

TEST(ShimProcessTest, GivesUpReconnectingWithExitStatusOne) {
  Sandbox sandbox;
  // A worker that failed to start: unlike a refused repository, a later try may succeed.
  const Json failure =
      transport::create_error_response(1, transport::INTERNAL_ERROR, "Internal server error");
  FakeServices services(sandbox.worker_socket(), failure);
  ShimProcess shim(sandbox.repo());
  EXPECT_EQ(shim.wait_exit(), 1);
  const std::string err = shim.err();
  std::size_t failures = 0;
  for (std::size_t at = err.find("Error: Failed to start worker\n"); at != std::string::npos;
       at = err.find("Error: Failed to start worker\n", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 3u) << err;  // the first try and two reconnections
  EXPECT_EQ(last_line(err), "Error: Giving up after 2 reconnection attempts") << err;
  EXPECT_EQ(shim.rest_of_output(), "");
}

// However the shim ends in an error, the user's last word from it is the reason, on standard error,
// and its status is 1.
TEST(ShimProcessTest, EveryFailedEndLeavesItsReasonAsTheLastLineOnStandardError) {
  struct Case {
    std::string name;
    std::string settings;
    bool state_home_is_a_file;
    std::string last_line_start;
  };
  const std::vector<Case> cases = {
      {"settings that are no object", "[1]", false,
       "Error: HALVET_SHIM_SETTINGS: shim settings must be a JSON object"},
      {"no reconnection allowed",
       R"({"max_reconnect_attempts": 0, "startup_polls": 3, "startup_poll_pause": 0.01})", false,
       "Error: Giving up after 0 reconnection attempts"},
      {"a log directory that cannot be made", kFastSettings, true, "Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const fs::path state_file = sandbox.dir() / "state-file";
    std::ofstream(state_file).put('x');
    std::optional<ScopedEnv> state_home;
    if (c.state_home_is_a_file) state_home.emplace("XDG_STATE_HOME", state_file.string());
    const Json failure =
        transport::create_error_response(1, transport::INTERNAL_ERROR, "Internal server error");
    FakeServices services(sandbox.worker_socket(), failure);
    ShimProcess shim(sandbox.repo(), c.settings);
    EXPECT_EQ(shim.wait_exit(), 1);
    const std::string err = shim.err();
    EXPECT_TRUE(last_line(err).starts_with(c.last_line_start)) << err;
    if (c.state_home_is_a_file) {
      EXPECT_NE(last_line(err).find(state_file.string()), std::string::npos) << err;
    }
    EXPECT_EQ(shim.rest_of_output(), "");
  }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Sends the opening of an agent's session (initialize, its notification, a tool listing) and checks
// that each request is answered with `failure`, said once on standard error, without a second try.
void expect_refused_at_once(ShimProcess& shim, const std::string& failure) {
  shim.send_json(request(1, "initialize", Json{{"protocolVersion", "2024-11-05"}}));
  shim.send_json(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  shim.send_json(request("two", "tools/list"));
  for (const Json& id : {Json(1), Json("two")}) {
    const Json answer = shim.read_message();
    EXPECT_EQ(answer.value("id", Json()), id) << answer;
    EXPECT_EQ(error_of(answer).value("code", 0), transport::INTERNAL_ERROR) << answer;
    EXPECT_EQ(error_of(answer).value("message", ""), failure) << answer;
  }
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 1);
  EXPECT_EQ(shim.rest_of_output(), "");
  const std::string err = shim.err();
  EXPECT_EQ(count_of(err, "Error: " + failure + "\n"), 1u) << err;
  EXPECT_EQ(count_of(err, "Reconnecting in"), 0u) << err;
}

// What no retry can mend ends the bootstrap at once, with the cause on standard error and in the
// answer to every request the agent sends.
TEST(ShimProcessTest, AFailureThatNoRetryMendsIsSaidOnceAndAnswersEveryRequest) {
  struct Case {
    std::string name;
    bool plant_at_daemon = false;
    bool plant_at_worker = false;
    bool refuse_repository = false;
  };
  const std::vector<Case> cases = {
      {"the daemon refuses the repository", false, false, true},
      {"a file blocks the daemon's socket path", true, false, false},
      {"a file blocks the worker's socket path", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const std::string refusal_text = "Path is not a git repository: " + sandbox.repo().string();
    std::optional<test_support::PlantedFile> planted;
    if (c.plant_at_daemon) planted.emplace(transport::get_daemon_socket_path());
    if (c.plant_at_worker) planted.emplace(transport::get_socket_path(sandbox.repo()));
    // The daemon answers as it does when the worker itself could not start, or refuses the path.
    const Json reply =
        c.refuse_repository
            ? transport::create_error_response(1, transport::INVALID_PARAMS, refusal_text)
            : transport::create_error_response(1, transport::INTERNAL_ERROR, "Internal server error");
    std::optional<FakeServices> services;
    if (!c.plant_at_daemon) services.emplace(sandbox.worker_socket(), reply);
    ShimProcess shim(sandbox.repo());
    const std::string failure = c.plant_at_daemon     ? "Failed to start daemon: " + planted->cause()
                                : c.refuse_repository ? "Failed to start worker: " + refusal_text
                                                      : "Failed to start worker: " + planted->cause();
    expect_refused_at_once(shim, failure);
    if (services) {
      std::lock_guard guard(services->seen.lock);
      EXPECT_EQ(services->seen.daemon_requests.size(), 1u);
    } else {
      // Nothing was started that could only have met the same file.
      EXPECT_EQ(count_of(shim.err(), "attempting to start"), 0u) << shim.err();
    }
  }
}

// A process that holds the daemon's lock without serving its control socket (a daemon that hangs)
// keeps every daemon the shim starts from serving. The shim names the holder, the lock and the socket
// on standard error and, once the same holder is found silent at the next try, in the answer to the
// agent's requests.
TEST(ShimProcessTest, ADaemonLockHeldWithoutAnAnsweringDaemonIsNamedWithItsHolder) {
  Sandbox sandbox;
  const std::string lock_path = transport::get_daemon_lock_path();
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0) << lock_path;
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string failure = "Failed to start daemon: the daemon lock " + lock_path +
                              " is held by process " + std::to_string(::getpid()) +
                              ", but no daemon answers at " + transport::get_daemon_socket_path();
  ShimProcess shim(sandbox.repo(), R"({"startup_polls": 20, "startup_poll_pause": 0.05,
                                       "max_reconnect_attempts": 3, "reconnect_base_delay": 0.05})");
  shim.send_json(request(1, "initialize", Json{{"protocolVersion", "2024-11-05"}}));
  const Json answer = shim.read_message();
  EXPECT_EQ(answer.value("id", Json()), 1) << answer;
  EXPECT_EQ(error_of(answer).value("code", 0), transport::INTERNAL_ERROR) << answer;
  EXPECT_EQ(error_of(answer).value("message", ""), failure) << answer;
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 1);
  const std::string err = shim.err();
  EXPECT_EQ(count_of(err, "Error: " + failure + "\n"), 2u) << err;
  ::close(lock);
}

// The shim of an agent started outside any repository, with the real daemon behind it: the daemon's
// reason reaches the agent in its first answer.
TEST(ShimProcessTest, OutsideAGitRepositoryTheRealDaemonsReasonComesAtOnce) {
  Sandbox sandbox;
  const fs::path plain = fs::canonical(sandbox.dir()) / "plain";
  fs::create_directories(plain);
  struct StopDaemon {
    ~StopDaemon() { utils::process::run({HM_BINARY_PATH, "daemon", "stop"}); }
  } stop_daemon;
  // Polls generous enough for a real daemon to open its socket; no reconnection would be quick.
  ShimProcess shim(plain, R"({"startup_polls": 400, "startup_poll_pause": 0.05, "max_reconnect_attempts": 2,
                              "reconnect_base_delay": 0.05})");
  expect_refused_at_once(shim, "Failed to start worker: Path is not a git repository: " + plain.string());
}

// Agent hosts file a server's standard error as its errors: a normal start writes its INFO lines to
// the log file only.
TEST(ShimProcessTest, ANormalStartLogsInfoToTheFileAndNothingToStandardError) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  ShimProcess shim(sandbox.repo());
  shim.send_json(request(1, "tools/call"));
  EXPECT_EQ(shim.read_message()["id"], 1);
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 0);
  EXPECT_EQ(shim.err(), "");
  const std::string log = shim_log(sandbox);
  EXPECT_NE(log.find(" - INFO - Connected to worker at " + sandbox.worker_socket()), std::string::npos)
      << log;
  EXPECT_NE(log.find(" - INFO - Starting shim for "), std::string::npos) << log;
}

// A daemon that refuses the worker is quoted in its own words, on standard error and in the log,
// never as the frame it sent.
TEST(ShimProcessTest, ARefusedWorkerIsReportedInTheDaemonsWords) {
  Sandbox sandbox;
  const Json refusal =
      transport::create_error_response(1, transport::INVALID_PARAMS, "Path is not a git repository: /x");
  FakeServices services(sandbox.worker_socket(), refusal);
  ShimProcess shim(sandbox.repo());
  // The refusal is final: the shim answers what comes with it and ends with its input.
  shim.close_input();
  EXPECT_EQ(shim.wait_exit(), 1);
  const std::string err = shim.err();
  EXPECT_NE(err.find(" - ERROR - Failed to start worker: Path is not a git repository: /x\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("'jsonrpc'"), std::string::npos) << err;
  EXPECT_EQ(err.find(" - INFO - "), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// In process: bootstrap, context, standard input, entry

TEST(ShimBootstrapTest, DaemonThatNeverAnswersGivesFalse) {
  Sandbox sandbox;
  ShimSettings settings;
  settings.daemon_command = {"/bin/true"};
  settings.startup_polls = 3;
  settings.startup_poll_pause = 0.01;
  aio::Loop loop;
  EXPECT_FALSE(loop.run_until_complete(ensure_daemon_running(settings)));
}

// The reasons a start gives no worker, as the log says them: the daemon's message, or what went wrong
// in words, never a dump of the reply.
TEST(ShimBootstrapTest, AWorkerStartThatGivesNoWorkerSaysWhy) {
  struct Case {
    std::string name;
    std::optional<Json> reply;  // nullopt: the daemon closes without answering
    std::string logged;
  };
  Sandbox sandbox;
  const std::string never_served = (sandbox.dir() / "none.sock").string();
  const std::vector<Case> cases = {
      {"an error object",
       transport::create_error_response(1, transport::INVALID_PARAMS, "Path is not a git repository: /x"),
       "Failed to start worker: Path is not a git repository: /x"},
      {"a socket that never answers", answer(1, Json{{"status", "started"}, {"socket_path", never_served}}),
       "Failed to start worker: the worker did not answer at " + never_served},
      {"no socket path", answer(1, Json{{"status", "started"}}),
       "Failed to start worker: the daemon's answer named no worker socket: "
       "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"status\": \"started\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices services(sandbox.worker_socket(), c.reply);
    test_support::LogCapture log("halvet_mordane.daemon.shim");
    ShimSettings settings;
    settings.startup_polls = 2;
    settings.startup_poll_pause = 0.01;
    aio::Loop loop;
    EXPECT_EQ(loop.run_until_complete(ensure_worker_running(sandbox.repo(), settings)), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR - " + c.logged});
  }
}

// A daemon program that cannot be run is named, with the reason in plain words.
TEST(ShimBootstrapTest, ADaemonProgramThatCannotBeRunIsNamed) {
  Sandbox sandbox;
  const fs::path program = sandbox.dir() / "not-executable";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  test_support::LogCapture log("halvet_mordane.daemon.shim");
  ShimSettings settings;
  settings.daemon_command = {program.string(), "daemon", "start", "--foreground"};
  aio::Loop loop;
  EXPECT_FALSE(loop.run_until_complete(ensure_daemon_running(settings)));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO - Daemon not running, attempting to start...",
                             "ERROR - Failed to start daemon: Permission denied: " + program.string() +
                                 " (check the owner and permissions of that path)"}));
}

TEST(ShimBootstrapTest, WorkerStartWithoutDaemonGivesNothing) {
  Sandbox sandbox;
  aio::Loop loop;
  EXPECT_EQ(loop.run_until_complete(ensure_worker_running(sandbox.repo(), ShimSettings{})), std::nullopt);
}

TEST(ShimBootstrapTest, WorkerEndpointComesFromTheDaemonsReply) {
  Sandbox sandbox;
  FakeServices services(sandbox.worker_socket());
  aio::Loop loop;
  const bool daemon = loop.run_until_complete(ensure_daemon_running(ShimSettings{}));
  EXPECT_TRUE(daemon);
  EXPECT_EQ(loop.run_until_complete(ensure_worker_running(sandbox.repo(), ShimSettings{})),
            std::optional<std::string>(sandbox.worker_socket()));
}

TEST(ShimBootstrapTest, DefaultDaemonCommandRunsThisProgramInForeground) {
  const std::vector<std::string> command = default_daemon_command();
  ASSERT_EQ(command.size(), 4u);
  EXPECT_EQ(command[0], fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end()),
            (std::vector<std::string>{"daemon", "start", "--foreground"}));
}

TEST(ShimContextTest, ReconnectDelayDoublesUpToItsCap) {
  ShimContext ctx;
  const std::vector<double> expected = {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0};
  for (std::size_t attempts = 0; attempts < expected.size(); ++attempts) {
    ctx.reconnect_attempts = static_cast<int>(attempts);
    EXPECT_EQ(ctx.get_reconnect_delay(), expected[attempts]);
  }
}

TEST(ShimContextTest, PongsMatchPendingPingsOnce) {
  ShimContext ctx;
  ctx.record_ping_sent("a");
  ctx.record_ping_sent("b");
  EXPECT_TRUE(ctx.record_pong_received("b"));
  EXPECT_FALSE(ctx.record_pong_received("b"));
  EXPECT_TRUE(ctx.record_pong_received("a"));
  EXPECT_EQ(ctx.metrics->pongs_received, 2);
  ctx.record_ping_sent("c");
  ctx.reset_for_connection();
  EXPECT_FALSE(ctx.record_pong_received("c"));
}

TEST(ShimContextTest, SettingsOverridesRefuseUnknownAndNonNumericFields) {
  EXPECT_EQ(ShimSettings::from_json_text(R"({"keepalive_interval": 0.5})").keepalive_interval, 0.5);
  for (const char* bad :
       {R"({"nope": 1})", R"({"keepalive_interval": "1"})", "[1]", R"({"drain_timeout": -1})"}) {
    EXPECT_THROW(ShimSettings::from_json_text(bad), std::invalid_argument) << bad;
  }
}

// Standard input that the loop cannot watch is read all the same, to its end.
TEST(ShimStdinTest, RegularFileAndNullDeviceAreReadToTheirEnd) {
  const fs::path file = fs::temp_directory_path() / ("shim-stdin-" + std::to_string(::getpid()));
  std::ofstream(file) << "{\"a\": 1}\nlast";
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  };
  for (const Case& c : {Case{file.string(), {"{\"a\": 1}\n", "last"}}, Case{"/dev/null", {}}}) {
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    aio::Loop loop;
    auto reader = open_stdin_reader(loop.executor(), fd);
    ::close(fd);
    auto read_all =
        [](std::shared_ptr<aio::StreamReader> input) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> lines;
      for (;;) {
        std::string line = co_await input->readline();
        if (line.empty()) break;
        lines.push_back(line);
      }
      co_return lines;
    };
    EXPECT_EQ(loop.run_until_complete(read_all(reader)), c.lines) << c.path;
  }
  fs::remove(file);
}

TEST(ShimEntryTest, RepositoryRootFromArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string root;
  };
  const std::vector<Case> cases = {
      {{"--repo", "A", "--repo-root", "B"}, "A"},
      {{"-r", "-dash"}, "-dash"},
      {{"--repo-root=x=y"}, "x=y"},
      {{"--verbose", "--repo=rel/path"}, "rel/path"},
      {{"--repo="}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(get_repo_root_from_args(c.args), fs::path(c.root));
}

TEST(ShimEntryTest, AnswerBudgetFromArguments) {
  const std::vector<std::pair<std::vector<std::string>, std::size_t>> cases = {
      {{"--repo", "A"}, 0},
      {{"--answer-budget", "12000"}, 12000},
      {{"--answer-budget=2000", "--repo", "A"}, 2000},
  };
  for (const auto& [args, budget] : cases) EXPECT_EQ(get_answer_budget_from_args(args), budget);
  for (const char* bad : {"12k", "-5", "1999", "", "99999999999999999999999"}) {
    EXPECT_THROW(get_answer_budget_from_args({"--answer-budget", bad}), std::invalid_argument) << bad;
  }
}

TEST(ShimEntryTest, FindsTheNearestGitEntryThroughLinks) {
  Sandbox sandbox;
  const fs::path nested = sandbox.repo() / "a" / "b";
  fs::create_directories(nested);
  fs::create_directories(sandbox.dir() / "plain" / "c");
  std::ofstream(sandbox.dir() / "plain" / "c" / "x");
  fs::create_directory_symlink(nested, sandbox.dir() / "link");
  const fs::path root = fs::canonical(sandbox.repo());
  EXPECT_EQ(find_repo_root(nested), root);
  EXPECT_EQ(find_repo_root(sandbox.dir() / "link"), root);
  // A linked work tree: ".git" is a file.
  fs::create_directories(sandbox.dir() / "linked" / "sub");
  std::ofstream(sandbox.dir() / "linked" / ".git") << "gitdir: elsewhere\n";
  EXPECT_EQ(find_repo_root(sandbox.dir() / "linked" / "sub"), fs::canonical(sandbox.dir() / "linked"));
  EXPECT_EQ(find_repo_root(sandbox.dir() / "plain" / "c"), fs::canonical(sandbox.dir() / "plain" / "c"));
  // the "-r=path" form is no option at all
  EXPECT_NE(get_repo_root_from_args({"-r=" + sandbox.repo().string()}), sandbox.repo());
}

}  // namespace
}  // namespace halvet_mordane::daemon
