#pragma once

// Helpers shared by the chat client's source files: reading replies, plain and streamed.

#include <string>
#include <string_view>
#include <utility>

#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::engines::llm_internal {

inline journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.engines.llm");
  return log;
}

// The completion in a non-streamed reply body; LLMError when the body is not one. The reply's texts
// are scrubbed of `secret` (the API key) before anything is read out of them.
LLMResult parse_completion(std::string_view body, std::string_view secret);

// A stream that ended before its completion did: the connection was cut mid-reply, a transient
// failure like a 5xx, so the client tries again.
class TruncatedStream : public LLMError {
 public:
  using LLMError::LLMError;
};

// Builds a completion from a server-sent event stream fed piece by piece as it arrives. A server
// that ignored "stream" and sent one JSON completion is read as such. Each event is scrubbed of
// `secret` before anything is read out of it; the joined content can still hold a key that arrived
// split over two deltas, which is the client's to scrub.
class StreamReader {
 public:
  explicit StreamReader(std::string secret) : secret_(std::move(secret)) {}
  // LLMError for an unreadable event or an error the stream reports.
  void feed(std::string_view chunk);
  // The completion; TruncatedStream when the stream ended before it was complete.
  LLMResult finish();

 private:
  void take_line(std::string_view line);
  void dispatch_event();
  void take_chunk(std::string_view data);

  std::string secret_;
  std::string pending_;  // bytes after the last complete line
  std::string event_data_;
  bool has_event_data_ = false;
  bool saw_event_ = false;
  bool done_ = false;
  // Every byte while no event has been seen yet, for a server that does not stream.
  std::string unframed_;
  LLMResult result_;
};

}  // namespace halvet_mordane::engines::llm_internal
