#pragma once

// The framed protocol that the processes of the service speak over their local sockets: each
// message is a 4-byte big-endian length and a JSON body in the shared text form of utils::pyjson.
// Beside the frame codec this module holds the keepalive messages of the "internal." namespace, the metrics
// of one keepalive-watched connection, the JSON-RPC error codes and error responses, and `FramedProtocol`,
// one end of a JSON-RPC conversation over one connection.
//
// A length prefix rather than a delimiter: a body can never collide with a separator, and a reader
// can refuse an oversize frame before it reads a byte of it.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::utils::aio {
class StreamReader;
class StreamWriter;
}  // namespace halvet_mordane::utils::aio

namespace halvet_mordane::transport {

// ---------------------------------------------------------------------------------------------
// Frame codec

inline constexpr std::string_view HEADER_FORMAT = ">I";  // big-endian unsigned 32-bit
inline constexpr std::size_t HEADER_SIZE = 4;
inline constexpr std::size_t MAX_MESSAGE_SIZE = 16777216;  // body bytes, inclusive; header not counted
inline constexpr double kDefaultReadTimeout = 60.0;

// A frame that cannot be read or written, or a request that failed or timed out. Where an
// underlying error caused it, that error is attached as a nested exception (std::rethrow_if_nested).
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer stopped answering keepalive pings (raised by the keepalive owner, not by this module).
class ConnectionLostError : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// The next frame's message; nullopt when the stream ended cleanly between frames. `timeout` bounds
// the header read and the body read each (seconds; nullopt waits without limit), so one frame may
// take twice as long. A failure that leaves the stream out of step with the frames (an oversize
// length, a cut-off header or body, a time-out or cancellation once the header is consumed) closes
// the reader's channel: nothing after it could be trusted as a frame. A time-out while waiting for
// a header consumes nothing, and reading may go on.
//
// `stall_timeout` (seconds) bounds, once a frame's first byte has arrived, every wait for more of
// it: a frame whose bytes stop coming fails with the same read time-out, for the part it stalled
// in, and closes the channel, while a slow sender that keeps sending is read to the end. A server
// whose clients may stay silent between frames for good passes no `timeout` and a stall limit.
// The memory a frame takes grows with the bytes that arrived, whatever its header announced.
asio::awaitable<std::optional<nlohmann::ordered_json>> read_message(
    std::shared_ptr<utils::aio::StreamReader> reader, std::optional<double> timeout = kDefaultReadTimeout,
    std::optional<double> stall_timeout = std::nullopt);

// Writes the message as one frame in one write, so frames of several tasks sharing the writer never
// interleave, then waits for the drain. Nothing is written when the message cannot be serialised or
// its body would exceed MAX_MESSAGE_SIZE.
asio::awaitable<void> write_message(std::shared_ptr<utils::aio::StreamWriter> writer,
                                    nlohmann::ordered_json message);

// The whole frame (header and body) of a message, as `write_message` sends it.
std::string encode_frame(const nlohmann::ordered_json& message);

// ---------------------------------------------------------------------------------------------
// Keepalive messages: JSON-RPC notifications whose correlation id travels inside "params".
// Timestamps are seconds of the monotonic clock of the process that built the message.

inline constexpr std::string_view PING_METHOD = "internal.ping";
inline constexpr std::string_view PONG_METHOD = "internal.pong";
inline constexpr std::string_view GOODBYE_METHOD = "internal.goodbye";

// The first 8 hexadecimal digits of a fresh random version-4 UUID.
std::string generate_ping_id();
// A ping with `ping_id`, or with a generated id when none is given (an empty id stays empty).
nlohmann::ordered_json create_ping_message(std::optional<std::string> ping_id = std::nullopt);
// The pong for a ping; "ping_ts" only when the ping's timestamp is given.
nlohmann::ordered_json create_pong_message(const nlohmann::ordered_json& ping_id);
nlohmann::ordered_json create_pong_message(const nlohmann::ordered_json& ping_id,
                                           const std::optional<nlohmann::ordered_json>& ping_ts);
nlohmann::ordered_json create_goodbye_message(std::string_view reason = "shutdown");

// Predicates on a received message. A value that is not a JSON object (a frame may hold an array or
// a number) matches none of them.
bool is_ping_message(const nlohmann::ordered_json& message);
bool is_pong_message(const nlohmann::ordered_json& message);
bool is_goodbye_message(const nlohmann::ordered_json& message);
// Any method of the "internal." namespace, also one not defined here.
bool is_internal_message(const nlohmann::ordered_json& message);

// The "id" of a ping's or pong's parameters as sent; nullopt when missing or null.
std::optional<nlohmann::ordered_json> get_ping_id(const nlohmann::ordered_json& message);
// The "ts" of a ping's parameters as sent; nullopt when missing or null.
std::optional<nlohmann::ordered_json> get_ping_timestamp(const nlohmann::ordered_json& message);
// The goodbye's reason in its text form ("5" for the number 5); "unknown" when there is none.
std::string get_goodbye_reason(const nlohmann::ordered_json& message);

// ---------------------------------------------------------------------------------------------
// JSON-RPC error codes: the five of JSON-RPC 2.0, then the service's own from -32000 downwards.

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int INDEX_NOT_READY = -32000;
inline constexpr int FILE_PARSE_ERROR = -32001;
inline constexpr int DATABASE_ERROR = -32002;
inline constexpr int BRANCH_NOT_FOUND = -32003;
inline constexpr int INVALID_QUERY = -32004;

// {"jsonrpc": "2.0", "id": request_id, "error": {"code", "message"[, "data"]}}; "data" only when it
// is truthy (not null, false, zero or empty).
nlohmann::ordered_json create_error_response(const nlohmann::ordered_json& request_id, int code,
                                             const std::string& message);
nlohmann::ordered_json create_error_response(const nlohmann::ordered_json& request_id, int code,
                                             const std::string& message, const nlohmann::ordered_json& data);

// ---------------------------------------------------------------------------------------------
// Keepalive metrics

inline constexpr double DEFAULT_PING_RATE_LIMIT = 0.1;          // seconds between two pongs sent
inline constexpr double LATENCY_WARNING_THRESHOLD_MS = 1000.0;  // mean ping latency
inline constexpr double PACKET_LOSS_WARNING_THRESHOLD = 0.1;    // share of pings left unanswered

// The keepalive traffic of one connection. Belongs to one event loop; nothing in it waits. Times
// are seconds of `clock` (the monotonic clock unless a test gives its own); latencies milliseconds.
struct KeepaliveMetrics {
  explicit KeepaliveMetrics(utils::SecondsClock clock = utils::monotonic_seconds);

  std::int64_t pings_sent = 0;
  std::int64_t pongs_received = 0;
  std::int64_t pongs_sent = 0;
  std::int64_t pings_received = 0;
  double last_ping_time = 0.0;
  double last_pong_time = 0.0;
  double avg_latency_ms = 0.0;  // over the newest kLatencyWindow samples
  double max_latency_ms = 0.0;  // over the life of the record
  double min_latency_ms;        // least positive latency; infinity while there is none
  double connection_start_time;
  std::int64_t goodbyes_sent = 0;
  std::int64_t goodbyes_received = 0;

  static constexpr std::size_t kLatencyWindow = 100;

  void record_ping_sent(std::string_view ping_id);
  // `send_time`: when the answered ping was sent. Matching pongs to pings is the caller's work.
  void record_pong_received(std::string_view ping_id, double send_time);
  void record_ping_received();
  void record_pong_sent();
  // Whether at least `rate_limit` seconds have passed since the last pong sent.
  bool can_send_pong(double rate_limit = DEFAULT_PING_RATE_LIMIT) const;
  void record_goodbye_sent();
  void record_goodbye_received();
  double get_uptime_seconds() const;
  // The figures for logging, rounded half to even: latencies to 2 places, uptime to 1.
  nlohmann::ordered_json to_dict() const;

 private:
  utils::SecondsClock clock_;
  double last_pong_sent_time_ = 0.0;
  std::deque<double> latency_samples_;  // oldest first
};

// ---------------------------------------------------------------------------------------------
// Framed JSON-RPC peer

inline constexpr double kDefaultRequestTimeout = 30.0;

// One end of a JSON-RPC 2.0 conversation over one connection. Several tasks of its loop may send
// at once; exactly one task should `receive` and pass each message to `handle_response`, without
// which no request ever gets its answer. The peer must outlive the calls made on it.
class FramedProtocol {
 public:
  // `request_timeout`: seconds that `send_request` waits for a response after its write.
  FramedProtocol(std::shared_ptr<utils::aio::StreamReader> reader,
                 std::shared_ptr<utils::aio::StreamWriter> writer,
                 double request_timeout = kDefaultRequestTimeout);
  ~FramedProtocol();
  FramedProtocol(const FramedProtocol&) = delete;
  FramedProtocol& operator=(const FramedProtocol&) = delete;

  // 1, 2, 3, ...: never reused on this connection.
  std::int64_t next_id();

  // The response's "result" ({} when it has none). ProtocolError "RPC error: ..." for an error
  // response, "Request timeout: <method>" when none arrives in time. Null or empty `params` are
  // left out of the request.
  asio::awaitable<nlohmann::ordered_json> send_request(std::string method);
  asio::awaitable<nlohmann::ordered_json> send_request(std::string method, nlohmann::ordered_json params);
  asio::awaitable<void> send_notification(std::string method);
  asio::awaitable<void> send_notification(std::string method, nlohmann::ordered_json params);
  // "error" when `error` is not empty, else "result" (null when none).
  asio::awaitable<void> send_response(nlohmann::ordered_json request_id);
  asio::awaitable<void> send_response(nlohmann::ordered_json request_id, nlohmann::ordered_json result);
  asio::awaitable<void> send_response(nlohmann::ordered_json request_id, nlohmann::ordered_json result,
                                      nlohmann::ordered_json error);

  // The next message of any kind; nullopt when the peer closed between frames. A failure that left
  // the stream out of step ends the connection in both directions.
  asio::awaitable<std::optional<nlohmann::ordered_json>> receive(
      std::optional<double> timeout = kDefaultReadTimeout);

  // Hands a response to the request waiting for it; false for anything that is not a response to a
  // pending request of this peer (requests, notifications, non-objects, unknown ids).
  bool handle_response(const nlohmann::ordered_json& message);

  // Closes the writer, waits for it, and cancels every request still waiting.
  asio::awaitable<void> close();

  std::size_t pending_count() const noexcept { return pending_.size(); }
  const std::shared_ptr<utils::aio::StreamReader>& reader() const noexcept { return reader_; }
  const std::shared_ptr<utils::aio::StreamWriter>& writer() const noexcept { return writer_; }

  struct ResponseSlot;

 private:
  asio::awaitable<nlohmann::ordered_json> await_response(std::shared_ptr<ResponseSlot> slot,
                                                         std::string method);

  std::shared_ptr<utils::aio::StreamReader> reader_;
  std::shared_ptr<utils::aio::StreamWriter> writer_;
  double request_timeout_;
  std::int64_t request_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<ResponseSlot>> pending_;
};

}  // namespace halvet_mordane::transport
