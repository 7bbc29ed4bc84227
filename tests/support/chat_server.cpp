/*
 * Serves scripted chat completions over HTTP and records what was asked. For each request
 * State::answer takes the next reply and sends it either as a whole JSON body or, when it has
 * events, through stream. The builder functions produce the bodies and events that a script is
 * made of. Server threads and the test share the script, the recorded requests and the closing
 * flag, all under one mutex.
 */
#include "support/chat_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/http_serving.h"

namespace halvet_mordane::test_support {

using json = nlohmann::ordered_json;

// No events are set, so the reply goes out as one JSON body with the default status 200.
ChatReply chat_reply(const std::string& content, std::int64_t prompt_tokens, std::int64_t completion_tokens) {
  return ChatReply{.body = completion_body(content, "test-model", prompt_tokens, completion_tokens)};
}

engines::LLMSettings chat_settings(const std::string& base_url) {
  engines::LLMSettings settings;
  settings.base_url = base_url;
  settings.model = "test-model";
  settings.api_key = std::string("test-key");
  settings.timeout_s = 300.0;
  settings.max_retries = 0;
  settings.stream = false;
  return settings;
}

std::string completion_body(const std::string& content, const std::string& model, std::int64_t prompt_tokens,
                            std::int64_t completion_tokens, const std::string& finish_reason) {
  // The JSON library reads a brace list of string-keyed pairs as an object; json::array keeps
  // choices a list, here of one object.
  json body = {{"id", "chatcmpl-1"},
               {"object", "chat.completion"},
               {"model", model},
               {"choices", json::array({{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", content}}},
                                         {"finish_reason", finish_reason}}})},
               {"usage",
                {{"prompt_tokens", prompt_tokens},
                 {"completion_tokens", completion_tokens},
                 {"total_tokens", prompt_tokens + completion_tokens}}}};
  return body.dump();
}

std::vector<std::string> completion_events(const std::vector<std::string>& pieces, const std::string& model,
                                           std::int64_t prompt_tokens, std::int64_t completion_tokens,
                                           const std::string& finish_reason) {
  std::vector<std::string> events;
  // finish is a JSON value rather than a string so that it can also be null.
  auto chunk = [&](json delta, json finish) {
    return json({{"id", "chatcmpl-1"},
                 {"object", "chat.completion.chunk"},
                 {"model", model},
                 {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}})
        .dump();
  };
  // The pieces "Hel" and "lo" give five events: two deltas, the finish, the usage and the end
  // mark. Without pieces the last three remain, and no event carries the role.
  for (std::size_t at = 0; at < pieces.size(); ++at) {
    json delta = {{"content", pieces[at]}};
    if (at == 0) delta["role"] = "assistant";
    events.push_back(chunk(delta, nullptr));
  }
  events.push_back(chunk(json::object(), finish_reason));
  events.push_back(json({{"id", "chatcmpl-1"},
                         {"object", "chat.completion.chunk"},
                         {"model", model},
                         {"choices", json::array()},
                         {"usage",
                          {{"prompt_tokens", prompt_tokens},
                           {"completion_tokens", completion_tokens},
                           {"total_tokens", prompt_tokens + completion_tokens}}}})
                       .dump());
  // The end mark is plain text, not JSON, so it bypasses dump, which would add quotes.
  events.push_back("[DONE]");
  return events;
}

struct ChatServer::State {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable released;
  bool closing = false;
  std::deque<ChatReply> script;
  std::vector<ReceivedRequest> requests;

  // Recording the request and choosing its reply under one lock keeps the nth request matched to
  // the nth reply when several threads serve. The script must hold at least one reply, since front
  // is read without a check.
  ChatReply next(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    requests.push_back({request.path, request.body, {request.headers.begin(), request.headers.end()}});
    ChatReply reply = script.front();
    // A script of A and B answers A, B, B and so on.
    if (script.size() > 1) script.pop_front();
    return reply;
  }

  // Waits a little between trickled lines; false once the server is going away.
  bool wait_a_little() {
    std::unique_lock lock(mutex);
    // wait_for returns the value of closing: false after a quiet 20 ms, which lets the trickle go
    // on, and true as soon as a wake-up finds the flag set.
    return !released.wait_for(lock, std::chrono::milliseconds(20), [this] { return closing; });
  }

  void stream(const ChatReply& reply, httplib::Response& response) {
    std::vector<std::string> frames;
    for (const std::string& event : reply.events) frames.push_back("data: " + event + "\n\n");
    // The library calls this provider after answer has returned and its reply is gone, so frames
    // and trickle are captured by value. sent lives in the closure and counts the frames written
    // across calls.
    response.set_chunked_content_provider(
        "text/event-stream", [this, frames, trickle = reply.trickle, sent = std::size_t{0}](
                                 std::size_t, httplib::DataSink& sink) mutable {
          if (sent < frames.size()) {
            const std::string& frame = frames[sent++];
            // For example, the ten bytes of "data: hi" with its two line ends go out as "data:"
            // and the remaining five. A failed first write skips the second and ends the response.
            const std::size_t half = frame.size() / 2;
            return sink.write(frame.data(), half) && sink.write(frame.data() + half, frame.size() - half);
          }
          if (trickle) {
            static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
            // Returning false drops the connection without a proper end, so an endless stream does
            // not outlast the closing server.
            return wait_a_little() && sink.write(kKeepAlive.data(), kKeepAlive.size());
          }
          sink.done();
          return true;
        });
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    const ChatReply reply = next(request);
    // Status and headers are set before the branch, so they apply to streamed replies as well.
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (!reply.events.empty()) {
      stream(reply, response);
      return;
    }
    response.set_content(reply.body, "application/json");
  }
};

ChatServer::ChatServer(std::vector<ChatReply> script) : state_(std::make_unique<State>()) {
  // The script is in place before serving starts, because a request may arrive at once.
  state_->script.assign(script.begin(), script.end());
  start_serving(*state_);
}

ChatServer::~ChatServer() {
  // Serving ends before State is destroyed, since the handlers use its mutex and script.
  stop_serving(*state_);
}

std::string ChatServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1";
}

std::vector<ReceivedRequest> ChatServer::requests() const {
  // Returns a copy made under the lock, as server threads may still be adding requests.
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace halvet_mordane::test_support
