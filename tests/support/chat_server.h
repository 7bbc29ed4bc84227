#pragma once

// A stand-in for an OpenAI-compatible chat endpoint in tests: a real HTTP server on 127.0.0.1 that
// answers each POST with the next reply of a script, as a whole JSON body or as a stream of
// server-sent events, with the headers a throttling server sends.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/llm.h"
#include "support/loopback_server.h"

namespace halvet_mordane::test_support {

// One scripted answer. With `events` not empty the reply is a chunked "text/event-stream", one
// "data: <event>" per entry, each written in two pieces so that lines arrive split; `trickle` then
// keeps the stream open with a comment line every few milliseconds and never ends it.
struct ChatReply {
  int status = 200;
  std::string body = {};
  std::vector<std::string> events = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool trickle = false;
};

// A non-streamed completion body.
std::string completion_body(const std::string& content, const std::string& model, std::int64_t prompt_tokens,
                            std::int64_t completion_tokens, const std::string& finish_reason = "stop");

// The events of a streamed completion: one delta per piece (the first with the role), a closing
// event with the finish reason, a usage event without choices, and "[DONE]".
std::vector<std::string> completion_events(const std::vector<std::string>& pieces, const std::string& model,
                                           std::int64_t prompt_tokens, std::int64_t completion_tokens,
                                           const std::string& finish_reason = "stop");

// A whole reply of model "test-model" carrying `content` and the token counts given.
ChatReply chat_reply(const std::string& content, std::int64_t prompt_tokens = 11,
                     std::int64_t completion_tokens = 7);

// Settings of a client of the server at `base_url`: model "test-model", a key, no retries (a scripted
// failure is seen as it is), no streaming, and a deadline that only bounds a hang.
engines::LLMSettings chat_settings(const std::string& base_url);

// Each POST takes the next reply; the last one repeats once the script is used up.
class ChatServer {
 public:
  explicit ChatServer(std::vector<ChatReply> script);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // The base URL a client is configured with ("http://127.0.0.1:<port>/v1").
  std::string base_url() const;
  std::vector<ReceivedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvet_mordane::test_support
