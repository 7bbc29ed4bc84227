#pragma once

// Stand-ins for model services in tests: a real HTTP server on 127.0.0.1 that answers from a
// script, a raw socket server that answers with bytes that are not (or not all of) HTTP, and a log
// of back-off pauses that records instead of sleeping.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/httpkit.h"

namespace halvet_mordane::test_support {

// One scripted answer. `stall` holds the request open, sending nothing, until the server goes;
// `break_off` sends the status line and headers, declares `body.size() + 1` bytes of body, sends
// `body` and drops the connection; `chunked` sends `body` in chunks without declaring its length.
struct Reply {
  int status = 200;
  std::string body = {};
  bool stall = false;
  std::string content_type = "application/json";
  bool break_off = false;
  bool chunked = false;
};

struct ReceivedRequest {
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Header names compare without regard to letter case, as HTTP has it.
  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;
};

// Works out the reply to one request from what it was sent.
using Answerer = std::function<Reply(const ReceivedRequest& request)>;

// A real HTTP server on 127.0.0.1 and a free port. Each POST takes the next reply of the script; the
// last reply repeats once the script is used up.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<Reply> script);
  // For callers whose replies depend on the request, or that ask from several threads at once, so
  // that a script in arrival order could not say which request gets which reply. `answer` runs on the
  // server's threads, one call per request; it must be safe to call from several.
  explicit LoopbackServer(Answerer answer);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  std::string url(const std::string& path = "/embed") const;
  std::vector<ReceivedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A TCP server on 127.0.0.1 that reads each request whole (headers and the declared body), writes
// `reply` as it is and closes the connection: "" hangs up without an answer, other bytes stand for
// a peer that does not speak HTTP.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply);
  ~RawReplyServer();
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  std::string url(const std::string& path = "/") const;
  int connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 where nothing listens (a server was there a moment ago).
int closed_port();

// Records the back-off pauses instead of sleeping.
struct SleepLog {
  std::shared_ptr<std::vector<double>> delays = std::make_shared<std::vector<double>>();
  // Clients that ask from several threads at once sleep from each of them: the list is read once they
  // are done, and written under this lock.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  utils::httpkit::RetrySleep sleeper() const {
    return [delays = delays, lock = lock](double seconds) {
      std::lock_guard guard(*lock);
      delays->push_back(seconds);
    };
  }
};

}  // namespace halvet_mordane::test_support
