#include "support/loopback_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "halvet_mordane/utils/text.h"
#include "support/http_serving.h"

namespace halvet_mordane::test_support {

namespace {

std::string lower(const std::string& text) {
  return utils::text::lower(text);
}

}  // namespace

bool ReceivedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return lower(header.first) == lower(name); });
}

std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

// --- scripted HTTP server ---------------------------------------------------------------------------

struct LoopbackServer::State {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Guards `requests`, `script` and `closing`, which the server's threads and the test's thread
  // both touch.
  mutable std::mutex mutex;
  std::condition_variable released;
  bool closing = false;
  std::deque<Reply> script;
  Answerer answerer;
  std::vector<ReceivedRequest> requests;

  // The request is recorded before its reply is worked out, so a test that has its answer also
  // finds the request in requests(). A set answerer takes precedence over the script.
  Reply next(const httplib::Request& request) {
    ReceivedRequest received{request.path, request.body, {request.headers.begin(), request.headers.end()}};
    {
      std::lock_guard lock(mutex);
      requests.push_back(received);
      if (!answerer) {
        // The script must hold at least one reply. The last one is never removed: with replies A
        // and B, the requests get A, B, B and so on.
        Reply reply = script.front();
        if (script.size() > 1) script.pop_front();
        return reply;
      }
    }
    // Outside the lock: answers to concurrent requests are worked out side by side.
    return answerer(received);
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    Reply reply = next(request);
    if (reply.stall) {
      std::unique_lock lock(mutex);
      // Waiting gives up the mutex, so other requests are still served meanwhile. stop_serving()
      // sets `closing` and wakes this wait; the 60 seconds bound it if that never happens.
      released.wait_for(lock, std::chrono::seconds(60), [this] { return closing; });
      return;
    }
    response.status = reply.status;
    if (reply.break_off) {
      // For a body of 10 bytes the headers promise 11, so the client is still waiting for one more
      // byte when the connection drops and has to treat the answer as incomplete.
      response.set_content_provider(reply.body.size() + 1, reply.content_type,
                                    [body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write(body.data(), body.size());
                                      return false;  // drops the connection short of the declared length
                                    });
      return;
    }
    if (reply.chunked) {
      response.set_chunked_content_provider(
          reply.content_type, [body = reply.body](std::size_t offset, httplib::DataSink& sink) {
            // At most 65536 bytes go out per call: a body of 100000 bytes is sent as 65536, then
            // 34464, and the next call finds nothing left and ends the stream. An empty body ends
            // on the first call.
            const std::size_t piece = std::min<std::size_t>(body.size() - offset, 1 << 16);
            if (piece > 0) return sink.write(body.data() + offset, piece);
            sink.done();
            return true;
          });
      return;
    }
    response.set_content(reply.body, reply.content_type.c_str());
  }
};

LoopbackServer::LoopbackServer(std::vector<Reply> script) : state_(std::make_unique<State>()) {
  state_->script.assign(script.begin(), script.end());
  start_serving(*state_);
}

LoopbackServer::LoopbackServer(Answerer answer) : state_(std::make_unique<State>()) {
  state_->answerer = std::move(answer);
  start_serving(*state_);
}

LoopbackServer::~LoopbackServer() {
  stop_serving(*state_);
}

int LoopbackServer::port() const {
  return state_->port;
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// --- raw socket server ------------------------------------------------------------------------------

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int descriptor) : fd(descriptor) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads until the headers and the body their Content-Length declares are in, or the peer stops.
void read_request(int fd) {
  std::string data;
  char buffer[4096];
  // npos means that the headers are not complete yet, so the total size is still unknown.
  std::size_t wanted = std::string::npos;
  while (wanted == std::string::npos || data.size() < wanted) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    data.append(buffer, static_cast<std::size_t>(got));
    const std::size_t head_end = data.find("\r\n\r\n");
    // Once the total is known, the headers are not parsed again; the loop only collects the rest
    // of the body.
    if (wanted != std::string::npos || head_end == std::string::npos) continue;
    const std::string head = lower(data.substr(0, head_end));
    const std::size_t length_at = head.find("content-length:");
    const std::size_t length =
        length_at == std::string::npos ? 0 : std::strtoull(head.c_str() + length_at + 15, nullptr, 10);
    // The 4 is the blank line's "\r\n\r\n". With headers ending at 50 and a declared length of 20,
    // reading goes on until 74 bytes are in; without a Content-Length, 54 are enough.
    wanted = head_end + 4 + length;
  }
}

int bound_listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address was zeroed, so the port asked for is 0 and the system picks a free one;
  // getsockname() then writes the chosen port back into `address`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind/listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

struct RawReplyServer::State {
  std::string reply;
  int port = 0;
  int listener = -1;
  std::atomic<int> connections = 0;
  std::thread thread;

  void serve() {
    for (;;) {
      Fd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.fd < 0) return;  // the listener was shut down
      ++connections;
      read_request(client.fd);
      // MSG_NOSIGNAL turns a peer that has already gone into an ignored error; otherwise SIGPIPE
      // would end the whole test program.
      if (!reply.empty()) (void)::send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(client.fd, SHUT_RDWR);
    }
  }
};

RawReplyServer::RawReplyServer(std::string reply) : state_(std::make_unique<State>()) {
  state_->reply = std::move(reply);
  state_->listener = bound_listener(state_->port);
  // The thread starts last, after the reply and the listener it reads are in place.
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

RawReplyServer::~RawReplyServer() {
  ::shutdown(state_->listener, SHUT_RDWR);
  // The shutdown makes the blocked accept fail, which ends serve(). The descriptor is closed only
  // after the join, so the thread cannot accept on a number that has been reused.
  state_->thread.join();
  ::close(state_->listener);
}

std::string RawReplyServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}

int RawReplyServer::connections() const {
  return state_->connections.load();
}

// Binding and closing at once yields a port that was free a moment ago. Nothing reserves it
// afterwards, so it should be used soon.
int closed_port() {
  int port = 0;
  ::close(bound_listener(port));
  return port;
}

}  // namespace halvet_mordane::test_support
