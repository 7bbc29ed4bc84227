#include "halvet_mordane/transport/protocol.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <utility>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::transport {

using Json = nlohmann::ordered_json;
namespace aio = utils::aio;
namespace pyjson = utils::pyjson;

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.transport.protocol");
  return log;
}

// A text as it is, anything else in its printed form (5, 5.0, True, None).
std::string python_str(const Json& value) {
  return value.is_string() ? value.get<std::string>() : pyjson::repr(value);
}

// A limit in seconds as the loop's clock counts it. Beyond a few centuries the count would
// overflow; such a limit is as good as none.
std::optional<aio::Clock::duration> to_duration(double seconds) {
  if (std::isnan(seconds)) throw utils::ValueError("timeout must be a number, not nan");
  if (seconds > utils::kLongestWaitSeconds) return std::nullopt;
  return utils::to_duration<aio::Clock::duration>(seconds);
}

// ---------------------------------------------------------------------------------------------
// Frame codec

std::string too_large_text(std::size_t length) {
  return fmt::format("Message too large: {} bytes (max {})", length, MAX_MESSAGE_SIZE);
}

// The stream can no longer be read as frames: part of a frame is consumed and the rest is not.
// Ending it makes every later read see the end of the stream instead of taking garbage for a frame.
void drop_connection(aio::StreamReader& reader) {
  reader.close();
}

// What one frame's reads may wait for, in seconds; nullopt: without limit.
struct ReadLimits {
  std::optional<double> timeout;  // the header, and then the body, each as a whole
  std::optional<double> stall;    // each wait for more of a frame that has begun
};

[[noreturn]] void raise_read_timeout(double seconds, std::string_view label) {
  std::throw_with_nested(ProtocolError(
      fmt::format("Read timeout after {}s waiting for message {}", utils::text::float_repr(seconds), label)));
}

// Waits until `count` bytes are buffered or the stream has ended. Each wait for more bytes of a
// frame that has begun is bounded by the stall limit, so a peer that announced a frame and stopped
// sending is told apart from one that sends slowly. The wait for the first byte of a frame is not
// (the connection is idle then, not stalled). A stalled frame ends the connection.
asio::awaitable<void> await_arrival(std::shared_ptr<aio::StreamReader> reader, std::size_t count,
                                    double stall_seconds, aio::Clock::duration stall, bool begun,
                                    std::string_view label) {
  while (reader->buffered() < count) {
    bool more = false;
    if (!begun && reader->buffered() == 0) {
      more = co_await reader->read_more();
    } else {
      try {
        more = co_await aio::with_timeout(reader->read_more(), stall);
      } catch (const aio::TimeoutError&) {
        drop_connection(*reader);
        raise_read_timeout(stall_seconds, label);
      }
    }
    if (!more) co_return;
  }
}

// `begun`: bytes of this frame were received before (the body's header).
asio::awaitable<std::string> read_exactly_within(std::shared_ptr<aio::StreamReader> reader, std::size_t count,
                                                 ReadLimits limits, std::string_view label, bool begun) {
  const auto limit = limits.timeout ? to_duration(*limits.timeout) : std::nullopt;
  const auto stall = limits.stall ? to_duration(*limits.stall) : std::nullopt;
  // Bytes already buffered cannot keep a read waiting; skipping the timer keeps small frames cheap.
  if ((!limit && !stall) || reader->buffered() >= count) co_return co_await reader->readexactly(count);
  try {
    if (!stall) co_return co_await aio::with_timeout(reader->readexactly(count), *limit);
    asio::awaitable<void> arrival = await_arrival(reader, count, *limits.stall, *stall, begun, label);
    if (limit) {
      co_await aio::with_timeout(std::move(arrival), *limit);
    } else {
      co_await std::move(arrival);
    }
  } catch (const aio::TimeoutError&) {
    raise_read_timeout(*limits.timeout, label);
  }
  // Every byte is buffered now, or the stream ended and this raises what it holds.
  co_return co_await reader->readexactly(count);
}

// The header, or nullopt when the stream ended cleanly before it. A cancelled or timed-out
// read leaves any header bytes already received in the reader, so the stream stays in step.
asio::awaitable<std::optional<std::string>> read_header(std::shared_ptr<aio::StreamReader> reader,
                                                        ReadLimits limits) {
  try {
    co_return co_await read_exactly_within(reader, HEADER_SIZE, limits, "header", /*begun=*/false);
  } catch (const aio::IncompleteReadError& error) {
    if (error.partial().empty()) co_return std::nullopt;
    drop_connection(*reader);
    throw ProtocolError(
        fmt::format("Incomplete header: got {} bytes, expected {}", error.partial().size(), HEADER_SIZE));
  }
}

std::uint32_t decode_length(const std::string& header) {
  std::uint32_t length = 0;
  for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  return length;
}

void append_length(std::string& frame, std::size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
}

// Refused from the header alone, so an oversize frame costs no body buffer.
void check_declared_length(aio::StreamReader& reader, std::uint32_t length) {
  if (length > MAX_MESSAGE_SIZE) {
    drop_connection(reader);
    throw ProtocolError(too_large_text(length));
  }
  if (length == 0) throw ProtocolError("Empty message");
}

asio::awaitable<std::string> read_body(std::shared_ptr<aio::StreamReader> reader, std::uint32_t length,
                                       ReadLimits limits) {
  try {
    co_return co_await read_exactly_within(reader, length, limits, "body", /*begun=*/true);
  } catch (const aio::IncompleteReadError& error) {
    drop_connection(*reader);
    std::throw_with_nested(ProtocolError(fmt::format(
        "Connection closed mid-message: got {} bytes, expected {}", error.partial().size(), length)));
  } catch (...) {
    // A time-out or cancellation here leaves the header consumed and the body unread.
    drop_connection(*reader);
    throw;
  }
}

Json decode_body(const std::string& body) {
  try {
    return pyjson::loads(body);
  } catch (const std::invalid_argument& error) {
    // loads checks the encoding before it parses, so on invalid bytes its error is the decoder's.
    const char* prefix = utils::text::is_valid_utf8(body) ? "Invalid JSON: " : "Invalid UTF-8: ";
    std::throw_with_nested(ProtocolError(prefix + std::string(error.what())));
  }
}

std::string serialise(const Json& message) {
  try {
    return pyjson::dumps(message);
  } catch (const std::invalid_argument& error) {
    std::throw_with_nested(ProtocolError(std::string("Cannot serialize message: ") + error.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// Keepalive messages

Json notification(std::string_view method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"method", std::string(method)}};
  if (pyjson::truthy(params)) message["params"] = std::move(params);
  return message;
}

const std::string* method_of(const Json& message) {
  if (!message.is_object()) return nullptr;
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return nullptr;
  return method->get_ptr<const std::string*>();
}

bool has_method(const Json& message, std::string_view expected) {
  const std::string* method = method_of(message);
  return method != nullptr && *method == expected;
}

// A member of the message's "params"; nullopt when there are no parameters (missing or not an
// object) or the member is missing or null.
std::optional<Json> parameter(const Json& message, const char* name) {
  if (!message.is_object()) return std::nullopt;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  const auto value = params->find(name);
  if (value == params->end() || value->is_null()) return std::nullopt;
  return *value;
}

// ---------------------------------------------------------------------------------------------
// Framed JSON-RPC peer

// The pending request a response id names. Ids are compared by numeric value, integer or float:
// 1.0 names request 1, the text "1" names none.
std::optional<std::int64_t> pending_key(const Json& id) {
  if (id.is_number_integer() && !id.is_number_unsigned()) return id.get<std::int64_t>();
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id.is_number_float()) {
    const double value = id.get<double>();
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

std::string rpc_error_text(const Json& error) {
  if (error.is_object()) {
    const auto message = error.find("message");
    return message == error.end() ? "Unknown error" : python_str(*message);
  }
  return error.is_null() ? "Unknown error" : python_str(error);
}

Json result_of(const Json& response) {
  const auto error = response.find("error");
  if (error != response.end()) throw ProtocolError("RPC error: " + rpc_error_text(*error));
  const auto result = response.find("result");
  return result == response.end() ? Json::object() : *result;
}

std::string request_timeout_text(const std::string& method) {
  return "Request timeout: " + method;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frame codec

asio::awaitable<std::optional<Json>> read_message(std::shared_ptr<aio::StreamReader> reader,
                                                  std::optional<double> timeout,
                                                  std::optional<double> stall_timeout) {
  const ReadLimits limits{timeout, stall_timeout};
  const auto header = co_await read_header(reader, limits);
  if (!header) co_return std::nullopt;
  const std::uint32_t length = decode_length(*header);
  check_declared_length(*reader, length);
  const std::string body = co_await read_body(reader, length, limits);
  Json message = decode_body(body);
  logger().debug("Received message: %d bytes", length);
  co_return message;
}

std::string encode_frame(const Json& message) {
  std::string frame = serialise(message);
  const std::size_t length = frame.size();
  if (length > MAX_MESSAGE_SIZE) throw ProtocolError(too_large_text(length));
  // The header goes in front of the text in place: the text's own buffer has room to spare, so a
  // large body is neither copied to a new buffer nor does it fault in fresh pages.
  std::string header;
  append_length(header, length);
  frame.insert(0, header);
  return frame;
}

asio::awaitable<void> write_message(std::shared_ptr<aio::StreamWriter> writer, Json message) {
  const std::string frame = encode_frame(message);
  writer->write(frame);
  co_await writer->drain();
  logger().debug("Sent message: %d bytes", frame.size() - HEADER_SIZE);
}

// ---------------------------------------------------------------------------------------------
// Keepalive messages

std::string generate_ping_id() {
  return utils::digest::uuid4_hex().substr(0, 8);
}

Json create_ping_message(std::optional<std::string> ping_id) {
  std::string id = ping_id ? std::move(*ping_id) : generate_ping_id();
  Json params = {{"id", std::move(id)}, {"ts", utils::monotonic_seconds()}};
  return notification(PING_METHOD, std::move(params));
}

Json create_pong_message(const Json& ping_id) {
  return create_pong_message(ping_id, std::nullopt);
}

Json create_pong_message(const Json& ping_id, const std::optional<Json>& ping_ts) {
  Json params = {{"id", ping_id}};
  if (ping_ts) params["ping_ts"] = *ping_ts;
  params["pong_ts"] = utils::monotonic_seconds();
  return notification(PONG_METHOD, std::move(params));
}

Json create_goodbye_message(std::string_view reason) {
  Json params = {{"reason", std::string(reason)}, {"ts", utils::monotonic_seconds()}};
  return notification(GOODBYE_METHOD, std::move(params));
}

bool is_ping_message(const Json& message) {
  return has_method(message, PING_METHOD);
}

bool is_pong_message(const Json& message) {
  return has_method(message, PONG_METHOD);
}

bool is_goodbye_message(const Json& message) {
  return has_method(message, GOODBYE_METHOD);
}

bool is_internal_message(const Json& message) {
  const std::string* method = method_of(message);
  return method != nullptr && method->starts_with("internal.");
}

std::optional<Json> get_ping_id(const Json& message) {
  return parameter(message, "id");
}

std::optional<Json> get_ping_timestamp(const Json& message) {
  return parameter(message, "ts");
}

std::string get_goodbye_reason(const Json& message) {
  const auto reason = parameter(message, "reason");
  return reason ? python_str(*reason) : "unknown";
}

// ---------------------------------------------------------------------------------------------
// Error responses

Json create_error_response(const Json& request_id, int code, const std::string& message) {
  return create_error_response(request_id, code, message, nullptr);
}

Json create_error_response(const Json& request_id, int code, const std::string& message, const Json& data) {
  Json error = {{"code", code}, {"message", message}};
  if (pyjson::truthy(data)) error["data"] = data;
  return Json{{"jsonrpc", "2.0"}, {"id", request_id}, {"error", std::move(error)}};
}

// ---------------------------------------------------------------------------------------------
// Keepalive metrics

KeepaliveMetrics::KeepaliveMetrics(utils::SecondsClock clock)
    : min_latency_ms(std::numeric_limits<double>::infinity()),
      connection_start_time(clock()),
      clock_(std::move(clock)) {}

void KeepaliveMetrics::record_ping_sent(std::string_view) {
  ++pings_sent;
  last_ping_time = clock_();
}

void KeepaliveMetrics::record_pong_received(std::string_view, double send_time) {
  ++pongs_received;
  last_pong_time = clock_();
  const double latency = (last_pong_time - send_time) * 1000.0;
  latency_samples_.push_back(latency);
  if (latency_samples_.size() > kLatencyWindow) latency_samples_.pop_front();
  double sum = 0.0;
  for (const double sample : latency_samples_) sum += sample;
  avg_latency_ms = sum / static_cast<double>(latency_samples_.size());
  max_latency_ms = std::max(max_latency_ms, latency);
  // A latency of zero says only that the clock did not tick; it is no fastest answer.
  if (latency > 0) min_latency_ms = std::min(min_latency_ms, latency);
}

void KeepaliveMetrics::record_ping_received() {
  ++pings_received;
}

void KeepaliveMetrics::record_pong_sent() {
  ++pongs_sent;
  last_pong_sent_time_ = clock_();
}

bool KeepaliveMetrics::can_send_pong(double rate_limit) const {
  return clock_() - last_pong_sent_time_ >= rate_limit;
}

void KeepaliveMetrics::record_goodbye_sent() {
  ++goodbyes_sent;
}

void KeepaliveMetrics::record_goodbye_received() {
  ++goodbyes_received;
}

double KeepaliveMetrics::get_uptime_seconds() const {
  return clock_() - connection_start_time;
}

Json KeepaliveMetrics::to_dict() const {
  using utils::text::round_half_even;
  const Json min_latency = std::isinf(min_latency_ms) ? Json(0) : Json(round_half_even(min_latency_ms, 2));
  return Json{{"pings_sent", pings_sent},
              {"pongs_received", pongs_received},
              {"pongs_sent", pongs_sent},
              {"pings_received", pings_received},
              {"avg_latency_ms", round_half_even(avg_latency_ms, 2)},
              {"max_latency_ms", round_half_even(max_latency_ms, 2)},
              {"min_latency_ms", min_latency},
              {"uptime_seconds", round_half_even(get_uptime_seconds(), 1)},
              {"goodbyes_sent", goodbyes_sent},
              {"goodbyes_received", goodbyes_received}};
}

// ---------------------------------------------------------------------------------------------
// Framed JSON-RPC peer

// Completed once with the whole response, or cancelled when the peer closes.
struct FramedProtocol::ResponseSlot {
  aio::Event settled;
  std::optional<Json> response;
  bool cancelled = false;

  bool done() const noexcept { return response.has_value() || cancelled; }
  void complete(const Json& message) {
    response = message;
    settled.set();
  }
  void cancel() {
    cancelled = true;
    settled.set();
  }
};

namespace {

using PendingTable = std::map<std::int64_t, std::shared_ptr<FramedProtocol::ResponseSlot>>;

// Removes a request's entry however its call ends; a response that arrives later is then unknown.
struct PendingEntry {
  PendingTable& table;
  std::int64_t id;
  ~PendingEntry() { table.erase(id); }
};

asio::awaitable<Json> wait_for_response(std::shared_ptr<FramedProtocol::ResponseSlot> slot) {
  co_await slot->settled.wait();
  if (slot->cancelled) throw aio::CancelledError();
  co_return *slot->response;
}

}  // namespace

FramedProtocol::FramedProtocol(std::shared_ptr<aio::StreamReader> reader,
                               std::shared_ptr<aio::StreamWriter> writer, double request_timeout)
    : reader_(std::move(reader)), writer_(std::move(writer)), request_timeout_(request_timeout) {}

FramedProtocol::~FramedProtocol() = default;

std::int64_t FramedProtocol::next_id() {
  return ++request_id_;
}

asio::awaitable<Json> FramedProtocol::send_request(std::string method) {
  return send_request(std::move(method), nullptr);
}

asio::awaitable<Json> FramedProtocol::send_request(std::string method, Json params) {
  const std::int64_t id = next_id();
  Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (pyjson::truthy(params)) request["params"] = std::move(params);
  // Entered before the write, so a response that arrives while the write drains finds its slot.
  auto slot = std::make_shared<ResponseSlot>();
  pending_[id] = slot;
  PendingEntry entry{pending_, id};
  try {
    co_await write_message(writer_, std::move(request));
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::timed_out) throw;
    throw ProtocolError(request_timeout_text(method));
  }
  Json response;
  try {
    const auto limit = to_duration(request_timeout_);
    if (limit) {
      response = co_await aio::with_timeout(wait_for_response(slot), *limit);
    } else {
      response = co_await wait_for_response(slot);
    }
  } catch (const aio::TimeoutError&) {
    throw ProtocolError(request_timeout_text(method));
  }
  co_return result_of(response);
}

asio::awaitable<void> FramedProtocol::send_notification(std::string method) {
  return send_notification(std::move(method), nullptr);
}

asio::awaitable<void> FramedProtocol::send_notification(std::string method, Json params) {
  co_await write_message(writer_, notification(method, std::move(params)));
}

asio::awaitable<void> FramedProtocol::send_response(Json request_id) {
  return send_response(std::move(request_id), nullptr, nullptr);
}

asio::awaitable<void> FramedProtocol::send_response(Json request_id, Json result) {
  return send_response(std::move(request_id), std::move(result), nullptr);
}

asio::awaitable<void> FramedProtocol::send_response(Json request_id, Json result, Json error) {
  Json response = {{"jsonrpc", "2.0"}, {"id", std::move(request_id)}};
  if (pyjson::truthy(error)) {
    response["error"] = std::move(error);
  } else {
    response["result"] = std::move(result);
  }
  co_await write_message(writer_, std::move(response));
}

asio::awaitable<std::optional<Json>> FramedProtocol::receive(std::optional<double> timeout) {
  try {
    co_return co_await read_message(reader_, timeout);
  } catch (...) {
    // The codec closes a stream it can no longer read as frames; the connection ends with it in
    // both directions, also where reader and writer are separate pipes.
    if (!reader_->channel()->is_open()) writer_->close();
    throw;
  }
}

bool FramedProtocol::handle_response(const Json& message) {
  if (!message.is_object() || message.contains("method")) return false;
  if (!message.contains("result") && !message.contains("error")) return false;
  const auto id = message.find("id");
  if (id == message.end() || id->is_null()) return false;
  const auto key = pending_key(*id);
  const auto entry = key ? pending_.find(*key) : pending_.end();
  if (entry == pending_.end()) {
    logger().warning("Received response for unknown request: %s", python_str(*id));
    return false;
  }
  if (!entry->second->done()) entry->second->complete(message);
  return true;
}

asio::awaitable<void> FramedProtocol::close() {
  writer_->close();
  try {
    co_await writer_->wait_closed();
  } catch (const std::system_error&) {
    // A peer that already reset the connection leaves nothing to wait for.
  }
  for (auto& [id, slot] : pending_) {
    if (!slot->done()) slot->cancel();
  }
  pending_.clear();
}

}  // namespace halvet_mordane::transport
