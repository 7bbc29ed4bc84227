/*
 * Drives the frame codec, the keepalive messages and metrics, the error responses and
 * `FramedProtocol` through real sockets and pipes. Most cases come in two parts: a coroutine
 * holding the checks, and a TEST that hands it to `run`, which gives it an event loop of its own.
 * Within a coroutine both ends of the connection live on that one loop, so a step that needs the
 * other side to act is spawned as a task or ordered so that the bytes are already on their way.
 * The helpers build frames by hand, so that reading is checked against bytes the codec did not
 * produce. Metrics are tested without a loop, on a clock the test moves.
 */
#include "halvet_mordane/transport/protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/pyjson.h"
#include "support/json_checks.h"
#include "support/log_capture.h"
#include "support/stream_pair.h"

namespace aio = halvet_mordane::utils::aio;
namespace pyjson = halvet_mordane::utils::pyjson;
using namespace halvet_mordane::transport;
using halvet_mordane::test_support::keys_of;
using halvet_mordane::test_support::LogCapture;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::local::stream_protocol;

namespace {

// Bridges gtest's plain functions to coroutines. An awaitable does nothing until it is awaited or
// spawned, so the checks inside `main` run only here; `return` also works when `T` is void. The
// new loop on each call keeps one case's tasks and timers out of the next.
template <typename T>
T run(awaitable<T> main) {
  aio::Loop loop;
  return loop.run_until_complete(std::move(main));
}

using halvet_mordane::test_support::StreamConnection;

// Not a coroutine itself: it passes on the awaitable of the support function. In the result,
// `near` and `far` are the two ends, and in each `first` is the reader and `second` the writer, so
// bytes written to `c.far.second` arrive at `c.near.first`.
awaitable<StreamConnection> socket_pair(std::size_t reader_limit = 65536, std::size_t high_water = 65536) {
  return halvet_mordane::test_support::stream_socket_pair(reader_limit, high_water);
}

// One pipe: the reading end and the writing end.
awaitable<aio::StreamPair> pipe_pair() {
  // The descriptors must belong to the loop that runs this coroutine, or their completions would
  // be delivered on some other one.
  auto executor = co_await asio::this_coro::executor;
  int fds[2];
  // EXPECT and not ASSERT, here and in the other coroutines: a failing ASSERT executes a plain
  // `return`, which a coroutine may not contain.
  EXPECT_EQ(::pipe(fds), 0);
  // `pipe` puts the reading end in `fds[0]` and the writing end in `fds[1]`. Each
  // `stream_descriptor` takes ownership of its descriptor, so no explicit close of the numbers is
  // needed.
  auto reader = std::make_shared<aio::StreamReader>(
      aio::make_channel(asio::posix::stream_descriptor(executor, fds[0])));
  auto writer = std::make_shared<aio::StreamWriter>(
      aio::make_channel(asio::posix::stream_descriptor(executor, fds[1])));
  co_return aio::StreamPair(reader, writer);
}

// Four bytes, most significant first, whatever the byte order of the machine: `header(20)` gives
// 00 00 00 14, and a length of 16777217 gives 01 00 00 01. Any 32-bit length is accepted, also
// those the codec must refuse.
std::string header(std::uint32_t length) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((length >> shift) & 0xFF);
  return bytes;
}

// The length counts bytes, not characters, and the body is taken as it is. Empty, non-UTF-8 and
// non-JSON bodies can therefore be framed correctly, which `write_message` would not produce.
std::string raw_frame(const std::string& body) {
  return header(static_cast<std::uint32_t>(body.size())) + body;
}

// Both parameters are taken by value because the coroutine may be spawned: its frame then owns the
// bytes and a share of the writer, even when the caller's variables are gone before it runs.
awaitable<void> send(std::shared_ptr<aio::StreamWriter> writer, std::string bytes) {
  writer->write(bytes);
  co_await writer->drain();
}

// Each piece in a write of its own, with a pause between, so the reader sees them arrive apart.
awaitable<void> send_in_pieces(std::shared_ptr<aio::StreamWriter> writer, std::vector<std::string> pieces) {
  for (const auto& piece : pieces) {
    // The sleep gives the loop back, so the reading task can take in the piece before it. Without
    // it several pieces could pile up in the socket and arrive as one.
    co_await aio::sleep(1ms);
    co_await send(writer, piece);
  }
}

// The message of the ProtocolError the body raises; "no error" when it raises none.
template <typename T>
awaitable<std::string> protocol_error_of(awaitable<T> body) {
  // The awaited result is dropped, so a body that succeeds gives "no error" and fails a comparison
  // with an expected text. Only `ProtocolError` is caught; a cancellation or stream error passes
  // through to the test.
  std::string message = "no error";
  try {
    co_await std::move(body);
  } catch (const ProtocolError& error) {
    message = error.what();
  }
  co_return message;
}

// Whether the stream has been closed by our side (every later read is the end of the stream).
bool closed_here(const aio::StreamReader& reader) {
  // This looks at our channel only. A peer that closes its end leaves it open, which is why a test
  // can tell an ordinary end of the stream from a stream the codec gave up.
  return !reader.channel()->is_open();
}

// ---------------------------------------------------------------------------------------------
// Frame codec: writing

awaitable<void> written_frame_is_python_json_in_ascii() {
  auto c = co_await socket_pair();
  Json message = {
      {"jsonrpc", "2.0"}, {"method", "z"}, {"params", {{"b", 1.0}, {"a", "caf\xc3\xa9 \xf0\x9f\x98\x80"}}}};
  co_await write_message(c.near.second, message);
  const std::string head = co_await c.far.first->readexactly(HEADER_SIZE);
  const std::string expected =
      R"({"jsonrpc": "2.0", "method": "z", "params": {"b": 1.0, "a": "caf\u00e9 \ud83d\ude00"}})";
  // The length is that of the escaped text. The accented letter, two bytes in memory, counts as
  // the six bytes of its escape.
  EXPECT_EQ(head, header(static_cast<std::uint32_t>(expected.size())));
  EXPECT_EQ(co_await c.far.first->readexactly(expected.size()), expected);
}

TEST(WriteMessage, WritesPythonJsonTextWithEscapesAndKeptOrder) {
  run(written_frame_is_python_json_in_ascii());
}

awaitable<void> values_round_trip() {
  auto c = co_await socket_pair();
  // One more than 2^53 is in the list because a double cannot hold it: a number that passed
  // through floating point would come back as 9007199254740992. Top-level arrays, strings and
  // numbers show that a frame need not hold an object.
  const std::vector<Json> messages = {
      Json{{"z", nullptr}, {"a", true}, {"m", Json::array({1, -2, 3.5, "x"})}},
      Json{{"text", "\xe2\x82\xac\n\"\\"}, {"big", 9007199254740993LL}, {"tiny", 1e-300}},
      Json::array({1, 2}),
      Json("just text"),
      Json(42),
  };
  // All frames are written before the first is read. They are small enough to wait in the buffers,
  // and reading them back in order shows that each length marks exactly where the next frame
  // starts.
  for (const Json& message : messages) co_await write_message(c.near.second, message);
  for (const Json& message : messages) {
    const auto back = co_await read_message(c.far.first);
    EXPECT_EQ(back, message);
    if (back && back->is_object()) {
      EXPECT_EQ(keys_of(*back), keys_of(message));
    }
  }
  // Kept apart from the list above because NaN is unequal to itself, so an equality check would
  // fail even on a correct round trip.
  Json non_finite = {{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}};
  co_await write_message(c.near.second, non_finite);
  const auto back = co_await read_message(c.far.first);
  // `back &&` comes first so that an empty result fails the check instead of being dereferenced.
  EXPECT_TRUE(back && std::isnan((*back)["nan"].get<double>()));
  EXPECT_TRUE(back && std::isinf((*back)["inf"].get<double>()));
}

TEST(WriteMessage, WhatIsWrittenReadsBackEqualNonFiniteNumbersIncluded) {
  run(values_round_trip());
}

awaitable<void> refused_messages_write_nothing() {
  auto c = co_await socket_pair();
  Json binary = {{"data", Json::binary({1, 2, 3})}};
  EXPECT_EQ(co_await protocol_error_of(write_message(c.near.second, binary)),
            "Cannot serialize message: Object of type bytes is not JSON serializable");
  // Each pass wraps the value in one more array, giving 2001 levels in all. Only the start of the
  // error is compared, as the rest of its wording is not fixed here.
  Json deep = Json::array();
  for (int i = 0; i < 2000; ++i) deep = Json::array({deep});
  const std::string deep_error = co_await protocol_error_of(write_message(c.near.second, deep));
  EXPECT_TRUE(deep_error.starts_with("Cannot serialize message: maximum recursion depth")) << deep_error;
  // The body is the text in quotes: two bytes more than the limit.
  Json too_large = std::string(MAX_MESSAGE_SIZE, 'a');
  EXPECT_EQ(co_await protocol_error_of(write_message(c.near.second, too_large)),
            "Message too large: 16777218 bytes (max 16777216)");
  // Refusal must come before the header is queued. Otherwise the far side would wait for a body
  // that does not follow. `pending()` shows that nothing is queued, and the empty read after the
  // close shows that nothing had been sent by any of the three attempts.
  EXPECT_EQ(c.near.second->pending(), 0u);
  c.near.second->close();
  EXPECT_EQ(co_await c.far.first->read(100), "");
}

TEST(WriteMessage, UnserialisableOrOversizeMessagesAreRefusedAndNothingIsWritten) {
  run(refused_messages_write_nothing());
}

// A frame of this size is sixteen times the default limits of `socket_pair`, so one writer does
// not simply finish before the next begins.
awaitable<void> write_large(std::shared_ptr<aio::StreamWriter> writer, char fill) {
  Json message = {{"fill", std::string(1 << 20, fill)}};
  co_await write_message(writer, message);
}

awaitable<void> concurrent_writers_never_interleave() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  // Four writers share one `StreamWriter`. Should a piece of one frame land inside another, a
  // header would be read from fill bytes or a body would hold two letters.
  std::vector<aio::Task<void>> writers;
  for (char fill : std::string("abcd"))
    writers.push_back(aio::spawn(executor, write_large(c.near.second, fill)));
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    const auto message = co_await read_message(c.far.first);
    const std::string fill = message ? (*message)["fill"].get<std::string>() : "";
    EXPECT_EQ(fill.size(), 1u << 20);
    // Looks for a byte that differs from the first one; `npos` means the whole body came from one
    // writer. An empty `fill` fails the size check but does no harm here.
    EXPECT_EQ(fill.find_first_not_of(fill.substr(0, 1)), std::string::npos);
    seen += fill.substr(0, 1);
  }
  // The reads come before this wait on purpose: frames this large need the far side emptied before
  // the writers can finish, so waiting for them first could block for good.
  co_await aio::gather(std::move(writers));
  // Which writer gets through first is not promised, so the letters are sorted; what counts is
  // that each appears once.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, "abcd");
}

TEST(WriteMessage, ConcurrentWritersOnOneWriterProduceWholeFrames) {
  run(concurrent_writers_never_interleave());
}

// ---------------------------------------------------------------------------------------------
// Frame codec: reading

awaitable<void> split_and_joined_deliveries() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  const std::string first = R"({"n": 1, "text": "split"})";
  const std::string second = R"({"n": 2})";
  const std::string third = R"({"n": 3})";
  std::string both = raw_frame(second) + raw_frame(third);
  // The first header a byte at a time, its body in two parts, then two frames in one write.
  const std::string h = header(static_cast<std::uint32_t>(first.size()));
  // These pieces cover both ways in which a frame and a delivery can disagree: a header and a body
  // spread over several reads, and one read that holds two frames. In the last case the surplus
  // bytes must be kept for the next `read_message`.
  std::vector<std::string> pieces = {h.substr(0, 1),
                                     h.substr(1, 1),
                                     h.substr(2, 1),
                                     h.substr(3, 1),
                                     first.substr(0, 5),
                                     first.substr(5),
                                     both};
  auto sender = aio::spawn(executor, send_in_pieces(c.far.second, pieces));
  for (int n = 1; n <= 3; ++n) {
    // The 30 seconds are a guard: a lost piece ends in an error instead of a hanging test.
    const auto message = co_await read_message(c.near.first, 30.0);
    // When no message came, `value_or` gives a null value, and indexing it yields null, which
    // compares unequal to `n`. The check fails without touching an empty optional.
    EXPECT_EQ(message.value_or(Json())["n"], n);
  }
  co_await sender.wait();
  c.far.second->close();
  // An end of the stream at a frame boundary is reported as an empty result, and the codec leaves
  // closing the reader to its owner.
  EXPECT_EQ(co_await read_message(c.near.first), std::nullopt);
  EXPECT_FALSE(closed_here(*c.near.first));
}

TEST(ReadMessage, ReadsFramesWhateverWayTheirBytesArrive) {
  run(split_and_joined_deliveries());
}

awaitable<void> stream_ends_between_frames() {
  auto c = co_await socket_pair();
  c.far.second->close();
  EXPECT_EQ(co_await read_message(c.near.first), std::nullopt);
  // The second read shows that the end is lasting: asking again gives the same empty result, not
  // an error or a wait.
  EXPECT_EQ(co_await read_message(c.near.first), std::nullopt);
}

TEST(ReadMessage, EndOfStreamBeforeAHeaderIsNoError) {
  run(stream_ends_between_frames());
}

// Bytes the peer sends before closing, and what reading a frame from them raises.
struct BrokenFrameCase {
  const char* name;
  std::string bytes;
  std::string error;
};

// The cases follow the point where the frame breaks: inside the header, inside the body, or at a
// length over the limit. In the case with "{}" body bytes are present, yet the length alone
// decides. The largest length also shows that the header is read as unsigned: as a signed number
// it would be -1 and pass a simple upper limit.
const std::vector<BrokenFrameCase> kBrokenFrames = {
    {"two header bytes", header(20).substr(0, 2), "Incomplete header: got 2 bytes, expected 4"},
    {"three header bytes", header(20).substr(0, 3), "Incomplete header: got 3 bytes, expected 4"},
    {"body cut off", header(20) + std::string(10, 'x'),
     "Connection closed mid-message: got 10 bytes, expected 20"},
    {"no body at all", header(20), "Connection closed mid-message: got 0 bytes, expected 20"},
    {"one byte over the limit", header(MAX_MESSAGE_SIZE + 1) + "{}",
     "Message too large: 16777217 bytes (max 16777216)"},
    {"largest length", header(0xFFFFFFFF), "Message too large: 4294967295 bytes (max 16777216)"},
};

// Carries no state; deriving from `TestWithParam` gives each case a test of its own, so one
// failing case does not hide the others.
class BrokenFrame : public testing::TestWithParam<BrokenFrameCase> {};

// These failures leave part of a frame consumed: the codec closes the stream, so a later read
// finds its end instead of taking body bytes for a header.
awaitable<void> broken_frame_closes_the_stream(BrokenFrameCase broken) {
  auto c = co_await socket_pair();
  // No drain stands between the write and the close, so the case relies on written bytes reaching
  // the peer before the end of the stream. Otherwise "body cut off" could not report its 10 bytes.
  c.far.second->write(broken.bytes);
  c.far.second->close();
  EXPECT_EQ(co_await protocol_error_of(read_message(c.near.first)), broken.error);
  EXPECT_TRUE(closed_here(*c.near.first));
  // After the failure the reader reports a plain end. For "body cut off" this means that a loop
  // over `read_message` stops instead of meeting the same broken frame again.
  EXPECT_EQ(co_await read_message(c.near.first), std::nullopt);
}

// A case's name as a test name: its words joined by underscores.
struct case_name {
  // A template, so that one functor serves every case struct that has a `name`. gtest allows only
  // letters, digits and underscores in these names and wants them unique within a suite, so two
  // names in a list must not differ merely by space and underscore.
  template <class Info>
  std::string operator()(const Info& info) const {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
  }
};

TEST_P(BrokenFrame, FailsAndClosesTheStream) {
  run(broken_frame_closes_the_stream(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenFrame, testing::ValuesIn(kBrokenFrames), case_name());

awaitable<void> cut_body_carries_its_cause() {
  auto c = co_await socket_pair();
  c.far.second->write(header(20) + std::string(10, 'x'));
  c.far.second->close();
  // The flag turns true only if a nested exception exists, has the expected type and holds the ten
  // bytes received. `rethrow_if_nested` simply returns when there is no cause, so a bare
  // `ProtocolError` leaves it false.
  bool nested_incomplete_read = false;
  try {
    co_await read_message(c.near.first);
  } catch (const ProtocolError& error) {
    try {
      std::rethrow_if_nested(error);
    } catch (const aio::IncompleteReadError& cause) {
      nested_incomplete_read = cause.partial() == std::string(10, 'x');
    }
  }
  EXPECT_TRUE(nested_incomplete_read);
}

TEST(ReadMessage, ACutOffBodyCarriesTheIncompleteReadAsCause) {
  run(cut_body_carries_its_cause());
}

// The stream stays open and sends no body: a codec that tried to read one would wait for it and
// fail with a body time-out instead.
awaitable<void> oversize_length_refused_before_the_body() {
  auto c = co_await socket_pair();
  co_await send(c.far.second, header(MAX_MESSAGE_SIZE + 1));
  EXPECT_EQ(co_await protocol_error_of(read_message(c.near.first, 30.0)),
            "Message too large: 16777217 bytes (max 16777216)");
  EXPECT_TRUE(closed_here(*c.near.first));
}

TEST(ReadMessage, AnOversizeLengthIsRefusedBeforeAnyBodyByteIsRead) {
  run(oversize_length_refused_before_the_body());
}

awaitable<void> largest_frame_accepted() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  Json largest = std::string(MAX_MESSAGE_SIZE - 2, 'q');  // with its quotes exactly the limit
  // Writing runs as a task of its own because the frame is far larger than the buffers between the
  // ends: awaiting the write before reading would leave nobody to empty them.
  auto writer = aio::spawn(executor, write_message(c.near.second, largest));
  const auto back = co_await read_message(c.far.first, 60.0);
  co_await writer.wait();
  // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch does not print two strings of 16 MiB.
  EXPECT_TRUE(back && *back == largest);
}

TEST(ReadMessage, AFrameOfExactlyTheLimitIsWrittenAndRead) {
  run(largest_frame_accepted());
}

// Bodies that are read whole but are not a JSON value: the stream stays at a frame boundary.
struct BadBodyCase {
  const char* name;
  std::string body;
  std::string error;
};

// Positions in the expected texts count from 0, columns from 1: in `{} {}` the surplus starts at
// char 3, column 4. In the cut sequence seven bytes precede 0xc3, and the quote that follows it is
// no continuation byte. ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids, so the
// decoder rejects it at its first byte. An empty body has an error of its own and does not reach
// the JSON parser.
const std::vector<BadBodyCase> kBadBodies = {
    {"empty", "", "Empty message"},
    {"invalid start byte", "\xff{}",
     "Invalid UTF-8: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
    {"cut sequence", "{\"a\": \"\xc3\"}",
     "Invalid UTF-8: 'utf-8' codec can't decode byte 0xc3 in position 7: invalid continuation byte"},
    {"encoded surrogate", "\"\xed\xa0\x80\"",
     "Invalid UTF-8: 'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
    {"not json", "hello", "Invalid JSON: Expecting value: line 1 column 1 (char 0)"},
    {"extra data", "{} {}", "Invalid JSON: Extra data: line 1 column 4 (char 3)"},
    {"unterminated string", "{\"a\": \"b",
     "Invalid JSON: Unterminated string starting at: line 1 column 7 (char 6)"},
};

class BadBody : public testing::TestWithParam<BadBodyCase> {};

awaitable<void> bad_body_keeps_the_stream(BadBodyCase bad) {
  auto c = co_await socket_pair();
  // The good frame follows in the same write. It can be read only if the failing call consumed
  // exactly the bad body, no more and no less.
  c.far.second->write(raw_frame(bad.body) + raw_frame(R"({"next": true})"));
  EXPECT_EQ(co_await protocol_error_of(read_message(c.near.first)), bad.error);
  EXPECT_FALSE(closed_here(*c.near.first));
  const auto next = co_await read_message(c.near.first);
  EXPECT_EQ(next.value_or(Json()), (Json{{"next", true}}));
}

TEST_P(BadBody, FailsAndTheNextFrameIsStillRead) {
  run(bad_body_keeps_the_stream(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadBody, testing::ValuesIn(kBadBodies), case_name());

// ---------------------------------------------------------------------------------------------
// Frame codec: time-outs. The limits are short; the assertions never depend on how long a step took.

awaitable<void> idle_connection_times_out_at_the_header() {
  // One connection goes through three header time-outs and then a complete frame, so anything an
  // earlier time-out consumed or left running would spoil the last read.
  auto c = co_await socket_pair();
  EXPECT_EQ(co_await protocol_error_of(read_message(c.near.first, 0.05)),
            "Read timeout after 0.05s waiting for message header");
  // A whole-valued limit keeps its ".0"; a zero limit fires at once on a silent stream.
  EXPECT_EQ(co_await protocol_error_of(read_message(c.near.first, 0.0)),
            "Read timeout after 0.0s waiting for message header");
  // No byte of a frame had been taken, so the stream still stands at a boundary and may be kept.
  // Compare `stalled_body_times_out_and_closes`, where the header is already gone.
  EXPECT_FALSE(closed_here(*c.near.first));
  // Half a header arrives before the next time-out: nothing is lost, the frame reads whole later.
  const std::string frame = raw_frame(R"({"after": "timeout"})");
  co_await send(c.far.second, frame.substr(0, 2));
  // The two bytes must stay in the reader's buffer. The frame starts 00 00 00 14 7b 22; had the
  // first two bytes been dropped, the next read would take 00 14 7b 22 as the header and expect
  // 1342242 bytes.
  EXPECT_EQ(co_await protocol_error_of(read_message(c.near.first, 0.05)),
            "Read timeout after 0.05s waiting for message header");
  co_await send(c.far.second, frame.substr(2));
  const auto message = co_await read_message(c.near.first, 30.0);
  EXPECT_EQ(message.value_or(Json()), (Json{{"after", "timeout"}}));
}

TEST(ReadMessage, AHeaderTimeOutKeepsTheConnectionInStep) {
  run(idle_connection_times_out_at_the_header());
}

awaitable<void> stalled_body_times_out_and_closes() {
  auto c = co_await socket_pair();
  // Five of the twenty announced bytes arrive. The header has been consumed by the time the limit
  // passes, so a retry could not find the start of a frame and the connection has to end.
  co_await send(c.far.second, header(20) + "{\"par");
  bool timeout_cause = false;
  std::string text;
  try {
    co_await read_message(c.near.first, 0.05);
  } catch (const ProtocolError& error) {
    text = error.what();
    try {
      // The cause lets a caller tell a time-out from other protocol errors by type, without
      // reading the message text.
      std::rethrow_if_nested(error);
    } catch (const aio::TimeoutError&) {
      timeout_cause = true;
    }
  }
  EXPECT_EQ(text, "Read timeout after 0.05s waiting for message body");
  EXPECT_TRUE(timeout_cause);
  EXPECT_TRUE(closed_here(*c.near.first));
  EXPECT_EQ(co_await c.far.first->read(10), "");  // the peer sees the connection end
}

TEST(ReadMessage, ABodyTimeOutClosesTheConnection) {
  run(stalled_body_times_out_and_closes());
}

awaitable<void> no_limit_waits() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  auto reading = aio::spawn(executor, read_message(c.near.first, std::nullopt));
  // Long enough for a hidden default limit of a few milliseconds to show. The task must still be
  // waiting, and then complete normally once a frame arrives.
  co_await aio::sleep(50ms);
  EXPECT_FALSE(reading.done());
  co_await send(c.far.second, raw_frame("[1]"));
  const Json one = Json::array({1});
  EXPECT_EQ(co_await reading.wait(), one);
}

TEST(ReadMessage, WithoutALimitASilentStreamIsAwaited) {
  run(no_limit_waits());
}

awaitable<void> cancelled_mid_body_closes() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  co_await send(c.far.second, header(10) + "{");
  auto reading = aio::spawn(executor, read_message(c.near.first, std::nullopt));
  // Gives the reading task time to take the header and settle in the wait for the body. Cancelled
  // before that, it would not yet have consumed anything, which is a different case.
  co_await aio::sleep(20ms);
  reading.cancel();
  // `wait_done` only waits for the task to finish, whereas `wait` would raise the cancellation
  // here.
  co_await reading.wait_done();
  EXPECT_TRUE(reading.cancelled());
  EXPECT_TRUE(closed_here(*c.near.first));
}

TEST(ReadMessage, CancellationAfterTheHeaderClosesTheStream) {
  run(cancelled_mid_body_closes());
}

// A pipe runs one way, so this process writes at `pipe.second` and reads at `pipe.first`. The
// first frame is small enough for the pipe to hold, which lets the write finish before anyone
// reads.
awaitable<void> frames_over_pipes() {
  auto pipe = co_await pipe_pair();
  Json message = {{"over", "a pipe"}};
  co_await write_message(pipe.second, message);
  EXPECT_EQ(co_await read_message(pipe.first), message);
  co_await send(pipe.second, header(MAX_MESSAGE_SIZE + 5));
  EXPECT_EQ(co_await protocol_error_of(read_message(pipe.first)),
            "Message too large: 16777221 bytes (max 16777216)");
  EXPECT_TRUE(closed_here(*pipe.first));
}

TEST(ReadMessage, FramesOverAPipeAndAnOutOfStepPipeIsClosed) {
  run(frames_over_pipes());
}

// ---------------------------------------------------------------------------------------------
// Frame codec: a stall limit for connections that may stay silent between frames

// What a peer sent of a frame before it stopped, and the part the time-out names.
struct StalledFrameCase {
  const char* name;
  std::string sent;
  // Ends the expected error text: "header" when fewer than four bytes came, "body" once the length
  // is known.
  std::string part;
};

// The last case announces exactly the limit, so the size check lets it pass and only the stall
// limit can end the wait.
const std::vector<StalledFrameCase> kStalledFrames = {
    {"half a header", header(20).substr(0, 2), "header"},
    {"header alone", header(20), "body"},
    {"largest header and one byte", header(MAX_MESSAGE_SIZE) + "\"", "body"},
};

class StalledFrame : public testing::TestWithParam<StalledFrameCase> {};

awaitable<void> stalled_frame_times_out_and_closes(StalledFrameCase stalled) {
  auto c = co_await socket_pair();
  co_await send(c.far.second, stalled.sent);
  bool timeout_cause = false;
  std::string text = "no error";
  try {
    // The second argument is the idle limit, here none, and the third the stall limit. The sleep
    // of a silent connection would be unlimited; it is the bytes already received that set the
    // 0.05 seconds running.
    co_await read_message(c.near.first, std::nullopt, 0.05);
  } catch (const ProtocolError& error) {
    text = error.what();
    try {
      std::rethrow_if_nested(error);
    } catch (const aio::TimeoutError&) {
      timeout_cause = true;
    }
  }
  EXPECT_EQ(text, "Read timeout after 0.05s waiting for message " + stalled.part);
  EXPECT_TRUE(timeout_cause);
  // Holds for half a header as well. An idle time-out keeps such a connection, as
  // `idle_connection_times_out_at_the_header` shows, but a stall means the peer stopped inside a
  // frame, so the stream is given up.
  EXPECT_TRUE(closed_here(*c.near.first));
  EXPECT_EQ(co_await c.far.first->read(10), "");  // the peer sees the connection end
}

TEST_P(StalledFrame, TimesOutWithoutAnIdleLimitAndClosesTheConnection) {
  run(stalled_frame_times_out_and_closes(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledFrame, testing::ValuesIn(kStalledFrames), case_name());

// Silence between frames is no stall, however long it lasts; the idle limit, when there is one,
// still applies and keeps the stream in step.
awaitable<void> silence_between_frames_is_no_stall() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  // The silence that follows is ten times the stall limit of 0.01 seconds. The task survives it
  // only because that limit does not run before the first byte of a frame.
  auto reading = aio::spawn(executor, read_message(c.near.first, std::nullopt, 0.01));
  co_await aio::sleep(100ms);
  EXPECT_FALSE(reading.done());
  co_await send(c.far.second, raw_frame("[1]"));
  const Json one = Json::array({1});
  EXPECT_EQ(co_await reading.wait(), one);
  // Both limits are set, and the shorter idle one must fire: the text names 0.05 seconds, not 30.
  EXPECT_EQ(co_await protocol_error_of(read_message(c.near.first, 0.05, 30.0)),
            "Read timeout after 0.05s waiting for message header");
  EXPECT_FALSE(closed_here(*c.near.first));
}

TEST(ReadMessage, SilenceBetweenFramesIsNoStall) {
  run(silence_between_frames_is_no_stall());
}

// Every pause is far below the stall limit, while the frame as a whole takes longer than it.
awaitable<void> slow_but_steady_sender(std::shared_ptr<aio::StreamWriter> writer, std::string frame,
                                       aio::Clock::duration whole) {
  // The division rounds down, and the extra millisecond makes the sum of the pauses exceed
  // `whole`. For the 49-byte frame of the test below, 1 s / 49 is about 20.4 ms, so each pause is
  // about 21.4 ms and the frame takes about 1.05 s. `frame` must not be empty, as its size is the
  // divisor.
  const auto pause = std::chrono::duration_cast<aio::Clock::duration>(whole / frame.size()) + 1ms;
  for (const char byte : frame) {
    co_await aio::sleep(pause);
    co_await send(writer, std::string(1, byte));
  }
}

awaitable<void> slow_sender_is_read_to_the_end() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  const Json message = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "slow"}};
  const double stall = 0.5;
  auto sender = aio::spawn(executor, slow_but_steady_sender(c.far.second, encode_frame(message), 1s));
  const auto start = aio::Clock::now();
  // With a stall limit of 0.5 seconds and a frame that takes more than one, this succeeds only if
  // the limit starts anew as bytes arrive instead of covering the whole frame.
  const auto back = co_await read_message(c.near.first, std::nullopt, stall);
  co_await sender.wait();
  EXPECT_EQ(back.value_or(Json()), message);
  // Only a check that the case is what it says: the frame took longer than the stall limit.
  EXPECT_GT(aio::Clock::now() - start, std::chrono::duration<double>(stall));
}

TEST(ReadMessage, ASlowSenderThatKeepsSendingIsReadToTheEnd) {
  run(slow_sender_is_read_to_the_end());
}

// A peer that announces the largest frame and sends a byte of it makes the reader hold about what
// it sent, not what it announced; once the frame is read the large buffer is given back.
awaitable<void> frame_memory_grows_with_its_bytes() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  // The two quotes bring the body to exactly the limit, the largest length a header may announce.
  // Only the opening quote is sent at first.
  const std::string body = "\"" + std::string(MAX_MESSAGE_SIZE - 2, 'm') + "\"";
  co_await send(c.far.second, header(MAX_MESSAGE_SIZE) + body.substr(0, 1));
  auto reading = aio::spawn(executor, read_message(c.near.first, std::nullopt));
  // Polls until bytes are buffered, for at most 20 seconds, so that a reader that takes in nothing
  // ends in a failed check instead of an endless loop.
  const auto patience = aio::Clock::now() + 20s;
  while (c.near.first->buffered() < 1 && aio::Clock::now() < patience) co_await aio::sleep(1ms);
  // One byte is left because the four header bytes have been consumed: the reader is now waiting
  // inside the body.
  EXPECT_EQ(c.near.first->buffered(), 1u);
  constexpr std::size_t kRoom = 1 << 20;  // generous: one read's room is 64 KiB
  // Announced are 16 MiB, received is one byte. A reader that reserved room from the header would
  // exceed this bound, and a peer could cost it that memory with five bytes.
  EXPECT_LT(c.near.first->capacity(), kRoom);
  // Sent from a task because the remaining bytes do not fit in the buffers; the reader has to
  // empty them meanwhile.
  auto rest = aio::spawn(executor, send(c.far.second, body.substr(1)));
  const auto back = co_await reading.wait();
  co_await rest.wait();
  EXPECT_EQ(back.value_or(Json()).get_ref<const std::string&>().size(), MAX_MESSAGE_SIZE - 2);
  // The same bound after a frame of 16 MiB: the buffer grew for it and must have been released, or
  // a connection would hold its largest frame's memory for as long as it lives.
  EXPECT_LT(c.near.first->capacity(), kRoom);
}

TEST(ReadMessage, AFramesMemoryGrowsWithItsBytesNotWithItsHeader) {
  run(frame_memory_grows_with_its_bytes());
}

// ---------------------------------------------------------------------------------------------
// Keepalive messages

TEST(KeepaliveMessages, PingIdsAreEightLowerCaseHexDigitsAndRandom) {
  const std::string first = generate_ping_id();
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  // Two evenly random ids of eight hex digits agree about once in four billion draws, so a failure
  // here practically means that the id is constant.
  EXPECT_NE(generate_ping_id(), first);
}

TEST(KeepaliveMessages, BuildersGiveTheDocumentedShapes) {
  const Json ping = create_ping_message();
  EXPECT_EQ(keys_of(ping), (std::vector<std::string>{"jsonrpc", "method", "params"}));
  EXPECT_EQ(ping["method"], "internal.ping");
  EXPECT_EQ(keys_of(ping["params"]), (std::vector<std::string>{"id", "ts"}));
  EXPECT_EQ(ping["params"]["id"].get<std::string>().size(), 8u);
  EXPECT_TRUE(ping["params"]["ts"].is_number_float());
  EXPECT_EQ(create_ping_message("abc")["params"]["id"], "abc");
  // An empty id given on purpose is kept. Only a call without an argument gets a generated one, so
  // the builder must not test for emptiness.
  EXPECT_EQ(create_ping_message("")["params"]["id"], "");

  // Without the ping's timestamp the `ping_ts` key is left out altogether, not written as null;
  // the key lists here and below tell the two forms apart.
  const Json bare_pong = create_pong_message("abc");
  EXPECT_EQ(bare_pong["method"], "internal.pong");
  EXPECT_EQ(keys_of(bare_pong["params"]), (std::vector<std::string>{"id", "pong_ts"}));
  const Json pong = create_pong_message("abc", Json(12.5));
  EXPECT_EQ(keys_of(pong["params"]), (std::vector<std::string>{"id", "ping_ts", "pong_ts"}));
  EXPECT_EQ(pong["params"]["ping_ts"], 12.5);
  // The pong was built after the ping, but a coarse clock may give both the same reading, hence
  // "greater or equal".
  EXPECT_GE(pong["params"]["pong_ts"].get<double>(), ping["params"]["ts"].get<double>());

  const Json goodbye = create_goodbye_message();
  EXPECT_EQ(goodbye["method"], "internal.goodbye");
  EXPECT_EQ(keys_of(goodbye["params"]), (std::vector<std::string>{"reason", "ts"}));
  EXPECT_EQ(goodbye["params"]["reason"], "shutdown");
  EXPECT_EQ(create_goodbye_message("timeout")["params"]["reason"], "timeout");

  // The id of a ping sits inside `params`. None of these messages has one at the top level, so by
  // JSON-RPC they are notifications and the other side owes no response.
  for (const Json& message : {ping, bare_pong, pong, goodbye}) {
    EXPECT_EQ(message["jsonrpc"], "2.0");
    EXPECT_FALSE(message.contains("id"));
  }
}

struct PredicateCase {
  Json message;
  // The expected answers of the four predicates. `internal` is the wider one: it also holds for
  // "internal.custom", which matches none of the other three.
  bool ping, pong, goodbye, internal;
};

// The comparison is case-sensitive, as "Internal.ping" shows. A method that is not a string, an
// array holding a ping, and the bare text "internal.ping" must all give false without raising,
// because the receive loop passes on frames of any JSON type.
TEST(KeepaliveMessages, PredicatesLookAtTheMethodOfObjectsOnly) {
  const std::vector<PredicateCase> cases = {
      {Json{{"method", "internal.ping"}}, true, false, false, true},
      {Json{{"method", "internal.pong"}}, false, true, false, true},
      {Json{{"method", "internal.goodbye"}}, false, false, true, true},
      {Json{{"method", "internal.custom"}}, false, false, false, true},
      {Json{{"method", "Internal.ping"}}, false, false, false, false},
      {Json{{"method", "search"}}, false, false, false, false},
      {Json{{"id", 1}, {"result", nullptr}}, false, false, false, false},
      {Json{{"method", 5}}, false, false, false, false},
      {Json::array({"internal.ping"}), false, false, false, false},
      {Json::array({Json{{"method", "internal.ping"}}}), false, false, false, false},
      {Json(3), false, false, false, false},
      {Json("internal.ping"), false, false, false, false},
      {Json(nullptr), false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ping_message(c.message), c.ping) << c.message;
    EXPECT_EQ(is_pong_message(c.message), c.pong) << c.message;
    EXPECT_EQ(is_goodbye_message(c.message), c.goodbye) << c.message;
    EXPECT_EQ(is_internal_message(c.message), c.internal) << c.message;
  }
}

TEST(KeepaliveMessages, ParameterReadersTolerateMissingOrOddParams) {
  const Json ping = create_ping_message("feedbeef");
  EXPECT_EQ(get_ping_id(ping), Json("feedbeef"));
  EXPECT_EQ(get_ping_timestamp(ping), ping["params"]["ts"]);
  // Ids come back as JSON values, so the number 7 stays a number and is not turned into text. The
  // reader looks at `params` only and so works on a pong too.
  EXPECT_EQ(get_ping_id(create_pong_message(Json(7))), Json(7));

  // Covers each level at which the value can be absent: no params, params of another type, a null
  // inside proper params, and a message that is no object. A null counts as absent, so it gives an
  // empty result or "unknown".
  const std::vector<Json> without_params = {
      Json{{"method", "internal.goodbye"}},
      Json{{"method", "internal.goodbye"}, {"params", Json::array({1})}},
      Json{{"method", "internal.goodbye"}, {"params", nullptr}},
      Json{{"method", "internal.goodbye"}, {"params", "text"}},
      Json{{"method", "internal.goodbye"}, {"params", {{"reason", nullptr}, {"id", nullptr}}}},
      Json::array({1, 2}),
      Json(4),
  };
  for (const Json& message : without_params) {
    EXPECT_EQ(get_ping_id(message), std::nullopt) << message;
    EXPECT_EQ(get_ping_timestamp(message), std::nullopt) << message;
    EXPECT_EQ(get_goodbye_reason(message), "unknown") << message;
  }
  const auto goodbye_with = [](Json reason) {
    return Json{{"method", "internal.goodbye"}, {"params", {{"reason", std::move(reason)}}}};
  };
  // A reason that is not text is rendered as Python would print it, so true becomes "True" and not
  // the JSON "true". The empty string stays empty: "unknown" stands in for an absent or null
  // reason only.
  EXPECT_EQ(get_goodbye_reason(goodbye_with(5)), "5");
  EXPECT_EQ(get_goodbye_reason(goodbye_with(true)), "True");
  EXPECT_EQ(get_goodbye_reason(goodbye_with("")), "");
  EXPECT_EQ(get_goodbye_reason(create_goodbye_message("error")), "error");
}

// ---------------------------------------------------------------------------------------------
// Error codes and error responses

TEST(ErrorResponses, CodesHaveTheirJsonRpcAndServiceValues) {
  const std::vector<int> codes = {PARSE_ERROR,      INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS,
                                  INTERNAL_ERROR,   INDEX_NOT_READY, FILE_PARSE_ERROR, DATABASE_ERROR,
                                  BRANCH_NOT_FOUND, INVALID_QUERY};
  // The first five values are fixed by the JSON-RPC standard; the others lie in the range from
  // -32000 to -32099 that it leaves to servers. Peers compare these numbers, so changing one
  // breaks the protocol even if both lists here are changed together.
  EXPECT_EQ(codes, (std::vector<int>{-32700, -32600, -32601, -32602, -32603, -32000, -32001, -32002, -32003,
                                     -32004}));
}

TEST(ErrorResponses, ResponseCarriesIdCodeAndMessageInOrder) {
  // Comparing the dumped text also fixes the order of the keys, which a lookup by key would not
  // show. A null id is written out and not dropped.
  EXPECT_EQ(pyjson::dumps(create_error_response(7, METHOD_NOT_FOUND, "Method not found: x")),
            R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "Method not found: x"}})");
  EXPECT_EQ(pyjson::dumps(create_error_response(nullptr, PARSE_ERROR, "bad")),
            R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "bad"}})");
  // The id keeps its type, text here, since the requester matches on it. The code is not limited
  // to the named constants.
  EXPECT_EQ(create_error_response("7", -1, "odd")["id"], "7");
  EXPECT_EQ(create_error_response("7", -1, "odd")["error"]["code"], -1);
}

TEST(ErrorResponses, DataIsAddedOnlyWhenTruthy) {
  // These are the values Python counts as false: null, false, zero of either kind, and empty text,
  // array or object. For all of them the "data" key is absent, not null.
  const std::vector<Json> falsy = {nullptr, false, 0, 0.0, "", Json::array(), Json::object()};
  for (const Json& data : falsy) {
    EXPECT_EQ(keys_of(create_error_response(1, INTERNAL_ERROR, "x", data)["error"]),
              (std::vector<std::string>{"code", "message"}))
        << data;
  }
  // A container counts by having elements, whatever they are: [0] and {"k": null} are kept
  // although their contents are falsy.
  const std::vector<Json> truthy = {"detail", Json::array({0}), Json{{"k", nullptr}}, -3, 0.5, true};
  for (const Json& data : truthy) {
    const Json error = create_error_response(1, INTERNAL_ERROR, "x", data)["error"];
    EXPECT_EQ(keys_of(error), (std::vector<std::string>{"code", "message", "data"})) << data;
    EXPECT_EQ(error["data"], data);
  }
}

// ---------------------------------------------------------------------------------------------
// Keepalive metrics, on a clock the test sets

struct FakeClock {
  // Shared with every function `reader` hands out, so `set` moves the time of a metrics object
  // that has already been built. The captured copy of the pointer also keeps the value alive
  // beyond the clock itself.
  std::shared_ptr<double> now = std::make_shared<double>(0.0);
  halvet_mordane::utils::SecondsClock reader() const {
    return [now = now] { return *now; };
  }
  // Can be const because it changes the number pointed to, not the pointer.
  void set(double seconds) const { *now = seconds; }
};

TEST(KeepaliveMetrics, ANewRecordReportsZeros) {
  FakeClock clock;
  clock.set(100.0);
  KeepaliveMetrics metrics(clock.reader());
  // Uptime is reported with one decimal, so 0.04 seconds after creation still prints as 0.0.
  clock.set(100.04);
  EXPECT_EQ(pyjson::dumps(metrics.to_dict()),
            R"({"pings_sent": 0, "pongs_received": 0, "pongs_sent": 0, "pings_received": 0, )"
            R"("avg_latency_ms": 0.0, "max_latency_ms": 0.0, "min_latency_ms": 0, "uptime_seconds": 0.0, )"
            R"("goodbyes_sent": 0, "goodbyes_received": 0})");
  // Infinity is the starting minimum, so that the first latency recorded is smaller whatever it
  // is. It has no JSON form, and `to_dict` reports 0 in its place.
  EXPECT_TRUE(std::isinf(metrics.min_latency_ms));
  // With the real clock the uptime is small and not negative.
  KeepaliveMetrics real;
  EXPECT_GE(real.get_uptime_seconds(), 0.0);
  EXPECT_LT(real.get_uptime_seconds(), 60.0);
}

TEST(KeepaliveMetrics, PongRateLimitCountsFromTheLastPongSent) {
  FakeClock clock;
  KeepaliveMetrics metrics(clock.reader());
  // No pong has been sent yet, but the limit already applies, counted from 0 on this clock: 0.05
  // seconds is too early and 0.1 is enough with the default interval.
  clock.set(0.05);
  EXPECT_FALSE(metrics.can_send_pong());
  clock.set(0.1);
  EXPECT_TRUE(metrics.can_send_pong());
  clock.set(0.5);
  metrics.record_pong_sent();
  EXPECT_EQ(metrics.pongs_sent, 1);
  // With the last pong at 0.5 and an interval of 0.25, 0.125 seconds have passed here and 0.25 at
  // the next step. These fractions are exact in binary, so the test at the very limit does not
  // hang on rounding.
  clock.set(0.625);
  EXPECT_FALSE(metrics.can_send_pong(0.25));
  clock.set(0.75);  // exactly the limit later
  EXPECT_TRUE(metrics.can_send_pong(0.25));
  clock.set(1.0);
  EXPECT_TRUE(metrics.can_send_pong());
}

TEST(KeepaliveMetrics, LatencyOfOnePong) {
  FakeClock clock;
  KeepaliveMetrics metrics(clock.reader());
  clock.set(10.0);
  metrics.record_ping_sent("p1");
  EXPECT_EQ(metrics.pings_sent, 1);
  EXPECT_EQ(metrics.last_ping_time, 10.0);
  clock.set(10.025);
  // The latency comes from the timestamp given here and the clock: 10.025 - 10.0 is 0.025 seconds,
  // or 25 ms.
  metrics.record_pong_received("p1", 10.0);
  EXPECT_EQ(metrics.last_pong_time, 10.025);
  // The subtraction leaves a tiny binary error that the rounding in `to_dict` removes, so the
  // checks for exactly 25.0 are sound. The uptime of 10.025 seconds is cut to one decimal, 10.0.
  const Json figures = metrics.to_dict();
  EXPECT_EQ(figures["pongs_received"], 1);
  EXPECT_EQ(figures["avg_latency_ms"], 25.0);
  EXPECT_EQ(figures["max_latency_ms"], 25.0);
  EXPECT_EQ(figures["min_latency_ms"], 25.0);
  EXPECT_EQ(figures["uptime_seconds"], 10.0);
}

TEST(KeepaliveMetrics, MeanCoversTheNewestHundredMaximumCoversAll) {
  FakeClock clock;
  KeepaliveMetrics metrics(clock.reader());
  clock.set(1000.0);
  // Latencies of 101, 100, ... 1 ms: the oldest (and largest) leaves the window.
  for (int latency = 101; latency >= 1; --latency)
    metrics.record_pong_received("p", 1000.0 - latency / 1000.0);
  EXPECT_EQ(metrics.pongs_received, 101);
  // The newest hundred are 100 down to 1 ms, with a sum of 5050 and so a mean of 50.5. With the
  // first one still included it would be 5151 / 101 = 51. The maximum stays at 101 because it is
  // kept apart from the window.
  EXPECT_NEAR(metrics.avg_latency_ms, 50.5, 1e-6);
  EXPECT_NEAR(metrics.max_latency_ms, 101.0, 1e-6);
  EXPECT_NEAR(metrics.min_latency_ms, 1.0, 1e-6);
}

TEST(KeepaliveMetrics, AZeroLatencyNeverBecomesTheMinimum) {
  FakeClock clock;
  KeepaliveMetrics metrics(clock.reader());
  clock.set(5.0);
  metrics.record_pong_received("a", 4.5);  // 500 ms
  metrics.record_pong_received("b", 5.0);  // 0 ms
  // The 0 ms sample is left out of the minimum only. It does enter the mean, (500 + 0) / 2 = 250.
  EXPECT_EQ(metrics.min_latency_ms, 500.0);
  EXPECT_EQ(metrics.avg_latency_ms, 250.0);
  EXPECT_EQ(metrics.max_latency_ms, 500.0);
}

TEST(KeepaliveMetrics, FiguresAreRoundedHalfToEven) {
  FakeClock clock;
  KeepaliveMetrics metrics(clock.reader());
  clock.set(3.26);
  // Set directly to test the rounding in `to_dict` alone: two decimals for latencies, one for the
  // uptime. 2.675 is stored as slightly less, so it goes down to 2.67, while 41.236 goes up to
  // 41.24.
  metrics.avg_latency_ms = 41.236;
  metrics.min_latency_ms = 2.675;  // binary value below the half: 2.67
  const Json figures = metrics.to_dict();
  EXPECT_EQ(figures["uptime_seconds"], 3.3);
  EXPECT_EQ(figures["avg_latency_ms"], 41.24);
  EXPECT_EQ(figures["min_latency_ms"], 2.67);
}

TEST(KeepaliveMetrics, CountersOfEachDirection) {
  KeepaliveMetrics metrics;
  metrics.record_ping_received();
  metrics.record_ping_received();
  metrics.record_goodbye_sent();
  metrics.record_goodbye_received();
  // The id has no influence on the count, not even an empty one.
  metrics.record_ping_sent("");
  metrics.record_ping_sent("any id at all");
  const Json figures = metrics.to_dict();
  EXPECT_EQ(figures["pings_received"], 2);
  EXPECT_EQ(figures["pings_sent"], 2);
  EXPECT_EQ(figures["goodbyes_sent"], 1);
  EXPECT_EQ(figures["goodbyes_received"], 1);
  // The order of the keys is part of what is checked, since consumers see it in the dumped text.
  EXPECT_EQ(keys_of(figures),
            (std::vector<std::string>{"pings_sent", "pongs_received", "pongs_sent", "pings_received",
                                      "avg_latency_ms", "max_latency_ms", "min_latency_ms", "uptime_seconds",
                                      "goodbyes_sent", "goodbyes_received"}));
}

// ---------------------------------------------------------------------------------------------
// Framed JSON-RPC peer

// Reads every message of the peer's connection and routes responses, as the owner of a peer does;
// returns the messages that were not responses to its requests.
awaitable<std::vector<Json>> route_responses(FramedProtocol* peer) {
  std::vector<Json> others;
  // The loop ends on the empty result that marks the end of the stream; a `ProtocolError` from
  // `receive` leaves it and reaches whoever waits for this task. `peer` is a plain pointer, so a
  // test must wait for the task to finish before its `FramedProtocol` goes out of scope.
  while (auto message = co_await peer->receive(std::nullopt)) {
    if (!peer->handle_response(*message)) others.push_back(std::move(*message));
  }
  co_return others;
}

// A far end that answers each request it reads with a response from `answer`, in reverse order of
// arrival once `batch` requests are in.
awaitable<void> answer_in_reverse(aio::StreamPair far, int batch) {
  // Nothing is answered until `batch` requests have been read, which guarantees that they are all
  // pending at the same time. Fewer requests would leave this waiting or dereference an empty
  // result, so callers pass the exact number.
  std::vector<Json> requests;
  for (int i = 0; i < batch; ++i) requests.push_back(*co_await read_message(far.first));
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    Json response = {{"jsonrpc", "2.0"}, {"id", (*it)["id"]}, {"result", (*it)["params"]}};
    co_await write_message(far.second, response);
  }
}

// Owns the method and the parameters in its own frame. Spawned calls need that: in the test below
// `params` is a loop variable that is gone before the request has finished.
awaitable<Json> request(FramedProtocol* peer, std::string method, Json params) {
  co_return co_await peer->send_request(std::move(method), std::move(params));
}

awaitable<void> concurrent_requests_get_their_own_answers() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  FramedProtocol peer(c.near.first, c.near.second, 30.0);
  auto reader = aio::spawn(executor, route_responses(&peer));
  auto server = aio::spawn(executor, answer_in_reverse(c.far, 3));
  std::vector<aio::Task<Json>> calls;
  for (int n = 1; n <= 3; ++n) {
    Json params = {{"n", n}};
    calls.push_back(aio::spawn(executor, request(&peer, "echo", params)));
  }
  const std::vector<Json> results = co_await aio::gather(std::move(calls));
  // The answers arrive as 3, 2, 1, while `gather` gives the results in the order of the calls.
  // Each call therefore sees its own number only if responses are matched by id and not by
  // arrival.
  EXPECT_EQ(results, (std::vector<Json>{Json{{"n", 1}}, Json{{"n", 2}}, Json{{"n", 3}}}));
  EXPECT_EQ(peer.pending_count(), 0u);
  co_await server.wait();
  // Closing the far end is what lets `route_responses` return; without it the wait on the next
  // line would not finish. Its empty list shows that every frame was taken as a response.
  c.far.second->close();
  EXPECT_TRUE((co_await reader.wait()).empty());
}

TEST(FramedProtocol, ConcurrentRequestsAreMatchedToTheirResponsesById) {
  run(concurrent_requests_get_their_own_answers());
}

awaitable<void> requests_and_notifications_on_the_wire() {
  auto c = co_await socket_pair();
  // Nobody answers, so each request ends with a time-out after 0.01 seconds while its frame stays
  // in the stream to be read below. The ids 1, 2 and 3 also show that a timed-out request does not
  // give its number back.
  FramedProtocol peer(c.near.first, c.near.second, 0.01);
  // Requests time out quickly here: only what they write is looked at.
  co_await protocol_error_of(peer.send_request("first"));
  Json empty = Json::object();
  // An empty object is treated like absent parameters, as the expected text of the second request
  // shows.
  co_await protocol_error_of(peer.send_request("second", empty));
  Json params = {{"k", "v"}};
  co_await protocol_error_of(peer.send_request("third", params));
  co_await peer.send_notification("note");
  co_await peer.send_notification("note", params);
  std::vector<std::string> texts;
  for (int i = 0; i < 5; ++i) texts.push_back(pyjson::dumps(*co_await read_message(c.far.first)));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"jsonrpc": "2.0", "id": 1, "method": "first"})",
                       R"({"jsonrpc": "2.0", "id": 2, "method": "second"})",
                       R"({"jsonrpc": "2.0", "id": 3, "method": "third", "params": {"k": "v"}})",
                       R"({"jsonrpc": "2.0", "method": "note"})",
                       R"({"jsonrpc": "2.0", "method": "note", "params": {"k": "v"}})",
                   }));
  // Each connection counts its own ids.
  auto d = co_await socket_pair();
  FramedProtocol other(d.near.first, d.near.second);
  EXPECT_EQ(other.next_id(), 1);
  EXPECT_EQ(other.next_id(), 2);
}

TEST(FramedProtocol, RequestIdsCountFromOneAndEmptyParamsAreLeftOut) {
  run(requests_and_notifications_on_the_wire());
}

awaitable<void> responses_on_the_wire() {
  auto c = co_await socket_pair();
  FramedProtocol peer(c.near.first, c.near.second);
  Json ok = {{"ok", true}};
  co_await peer.send_response(5, ok);
  Json error = {{"code", METHOD_NOT_FOUND}, {"message", "Method not found: x"}};
  Json ignored = {{"ignored", true}};
  // An error that is given takes precedence and the result is dropped, since a JSON-RPC response
  // may carry only one of the two.
  co_await peer.send_response("abc", ignored, error);
  // An empty error object counts as no error, so the result is written, here as an explicit null.
  co_await peer.send_response(6, nullptr, Json::object());
  co_await peer.send_response(nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) texts.push_back(pyjson::dumps(*co_await read_message(c.far.first)));
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          R"({"jsonrpc": "2.0", "id": 5, "result": {"ok": true}})",
          R"({"jsonrpc": "2.0", "id": "abc", "error": {"code": -32601, "message": "Method not found: x"}})",
          R"({"jsonrpc": "2.0", "id": 6, "result": null})",
          R"({"jsonrpc": "2.0", "id": null, "result": null})",
      }));
}

TEST(FramedProtocol, ResponsesCarryEitherErrorOrResult) {
  run(responses_on_the_wire());
}

// What a request ends with when the far end answers it with `response` (its "id" filled in).
awaitable<std::string> outcome_of_answer(Json response) {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  // Short, because some answers are never routed and their request has to run into this limit.
  FramedProtocol peer(c.near.first, c.near.second, 0.2);
  auto reader = aio::spawn(executor, route_responses(&peer));
  auto call = aio::spawn(executor, request(&peer, "m", nullptr));
  const auto sent = co_await read_message(c.far.first);
  // Reading the request first makes its real id available. A case that brings an id of its own
  // keeps it, such as the text "1" where the request used the number 1.
  if (!response.contains("id")) response["id"] = (*sent)["id"];
  co_await write_message(c.far.second, response);
  std::string outcome;
  try {
    outcome = "result " + pyjson::dumps(co_await call.wait());
  } catch (const ProtocolError& error) {
    outcome = error.what();
  }
  c.far.second->close();
  // The outcome of the reader does not matter here, only that it has finished, because it holds a
  // pointer to `peer`.
  co_await reader.wait_done();
  co_return outcome;
}

TEST(FramedProtocol, ResultsAndErrorResponses) {
  // What counts is whether a key is present, not its value: a null result is a valid result, and a
  // null error is still an error. An error beats a result in the same message. Its text comes from
  // "message", from the error itself when that is a string, or else is "Unknown error".
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"jsonrpc", "2.0"}, {"result", nullptr}}, "result null"},
      {Json{{"jsonrpc", "2.0"}, {"result", {{"a", 1}}}}, R"(result {"a": 1})"},
      {Json{{"jsonrpc", "2.0"}, {"error", {{"code", -32602}, {"message", "bad params"}}}},
       "RPC error: bad params"},
      {Json{{"jsonrpc", "2.0"}, {"result", 1}, {"error", {{"message", "both"}}}}, "RPC error: both"},
      {Json{{"jsonrpc", "2.0"}, {"error", {{"code", 1}}}}, "RPC error: Unknown error"},
      {Json{{"jsonrpc", "2.0"}, {"error", "plain text"}}, "RPC error: plain text"},
      {Json{{"jsonrpc", "2.0"}, {"error", nullptr}}, "RPC error: Unknown error"},
      // Not responses: never routed, so the request runs out of time.
      {Json{{"jsonrpc", "2.0"}}, "Request timeout: m"},
      {Json{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", 1}}, "Request timeout: m"},
      {Json{{"jsonrpc", "2.0"}, {"method", "x"}, {"result", 1}}, "Request timeout: m"},
  };
  // Every case gets its own loop and connection, so a request left over from one cannot take the
  // answer of the next.
  for (const auto& [response, expected] : cases)
    EXPECT_EQ(run(outcome_of_answer(response)), expected) << response;
}

awaitable<void> routing_rules() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  LogCapture log("halvet_mordane.transport.protocol", halvet_mordane::journalkit::Level::warning);
  FramedProtocol peer(c.near.first, c.near.second, 30.0);
  // No reading task runs in this test. Messages are handed to `handle_response` directly, which
  // leaves the exact moment of each call under the test's control.
  auto call = aio::spawn(executor, request(&peer, "m", nullptr));
  co_await read_message(c.far.first);  // the request is written and pending under id 1
  EXPECT_EQ(peer.pending_count(), 1u);
  // Several of these carry the pending id 1 and are still refused, so the shape of a message is
  // judged before its id is looked up. They must leave the request pending and log nothing.
  const std::vector<Json> not_routed = {
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "m"}, {"result", 1}},  // a request of the other side
      Json{{"jsonrpc", "2.0"}, {"id", 1}},                                  // neither result nor error
      Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", 1}},             // no id: no warning
      Json{{"jsonrpc", "2.0"}, {"result", 1}},
      Json::array({Json{{"id", 1}, {"result", 1}}}),
      Json(1),
  };
  for (const Json& message : not_routed) EXPECT_FALSE(peer.handle_response(message)) << message;
  EXPECT_TRUE(log.lines().empty());
  // This one has the shape of a response, but the text "1" is not the number 1. It therefore
  // counts as unknown and causes the first of the two warnings expected below.
  Json wrong_kind = {{"jsonrpc", "2.0"}, {"id", "1"}, {"result", 1}};
  EXPECT_FALSE(peer.handle_response(wrong_kind));
  // The id compares as a number: 1.0 names request 1. A second answer before the caller resumes
  // changes nothing.
  Json first = {{"jsonrpc", "2.0"}, {"id", 1.0}, {"result", "first"}};
  Json second = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", "second"}};
  EXPECT_TRUE(peer.handle_response(first));
  // Nothing is awaited between the two calls, so the requester has not resumed and its entry still
  // exists. The second answer is accepted as belonging to it, but the first value stands.
  EXPECT_TRUE(peer.handle_response(second));
  EXPECT_EQ(co_await call.wait(), "first");
  EXPECT_EQ(peer.pending_count(), 0u);
  // Now the requester has taken its result and the entry is gone, so the same message is unknown
  // and causes the second warning.
  EXPECT_FALSE(peer.handle_response(second));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING - Received response for unknown request: 1",
                                                   "WARNING - Received response for unknown request: 1"}));
}

TEST(FramedProtocol, OnlyResponsesToPendingRequestsAreRouted) {
  run(routing_rules());
}

awaitable<void> request_times_out() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  LogCapture log("halvet_mordane.transport.protocol", halvet_mordane::journalkit::Level::warning);
  FramedProtocol peer(c.near.first, c.near.second, 0.05);
  auto reader = aio::spawn(executor, route_responses(&peer));
  EXPECT_EQ(co_await protocol_error_of(peer.send_request("slow.method")), "Request timeout: slow.method");
  // The time-out must remove the entry itself, or every unanswered request would stay in the table
  // for the life of the connection.
  EXPECT_EQ(peer.pending_count(), 0u);
  // The late answer is unknown now.
  co_await read_message(c.far.first);
  Json late = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", 1}};
  co_await write_message(c.far.second, late);
  c.far.second->close();
  // Ends once the far close is seen, which comes after the late response. The log is therefore
  // complete when it is compared.
  co_await reader.wait();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING - Received response for unknown request: 1"}));
}

TEST(FramedProtocol, ARequestWithoutAnswerTimesOutAndItsLateAnswerIsDropped) {
  run(request_times_out());
}

awaitable<void> close_cancels_waiting_requests() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  FramedProtocol peer(c.near.first, c.near.second, 30.0);
  auto one = aio::spawn(executor, request(&peer, "a", nullptr));
  auto two = aio::spawn(executor, request(&peer, "b", nullptr));
  // Two frames read on the far side prove that both requests are written and pending before the
  // close. Closing earlier would test requests that had not begun.
  co_await read_message(c.far.first);
  co_await read_message(c.far.first);
  EXPECT_EQ(peer.pending_count(), 2u);
  co_await peer.close();
  EXPECT_EQ(peer.pending_count(), 0u);
  EXPECT_TRUE(peer.writer()->is_closing());
  // Copies of a task are handles to the same running call, so waiting on them sees the results of
  // `one` and `two`.
  const std::vector<aio::Task<Json>> calls = {one, two};
  for (const auto& call : calls) {
    // Set afresh for each call, so that one cancelled request cannot vouch for the other. The
    // limit of 30 seconds is far off, so only `close` can have ended them.
    bool cancelled = false;
    try {
      co_await call.wait();
    } catch (const aio::CancelledError&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
  }
  // The far end sees the connection end; a send after close fails with the stream's error.
  EXPECT_EQ(co_await read_message(c.far.first), std::nullopt);
  bool refused = false;
  try {
    co_await peer.send_notification("late");
  } catch (const std::system_error&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
}

TEST(FramedProtocol, CloseCancelsTheRequestsStillWaiting) {
  run(close_cancels_waiting_requests());
}

// The owner's loop: route responses until the connection ends, then close the peer.
awaitable<void> serve_until_closed(FramedProtocol* peer) {
  // A broken frame is an ordinary way for a connection to end here, so the error is swallowed and
  // control goes on to `close`. That call stands after the handler because a catch block may not
  // contain `co_await`.
  try {
    co_await route_responses(peer);
  } catch (const ProtocolError&) {
  }
  co_await peer->close();
}

awaitable<void> peer_disconnects_mid_request() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  FramedProtocol peer(c.near.first, c.near.second, 30.0);
  auto owner = aio::spawn(executor, serve_until_closed(&peer));
  auto call = aio::spawn(executor, request(&peer, "work", nullptr));
  co_await read_message(c.far.first);
  // Half a response, then the far end goes away.
  co_await send(c.far.second, header(50) + "{\"jsonrpc\"");
  c.far.second->close();
  // Once the owner is done, `close` has run. The request must then end at once by cancellation,
  // not after its own 30 seconds.
  co_await owner.wait();
  bool cancelled = false;
  try {
    co_await call.wait();
  } catch (const aio::CancelledError&) {
    cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(peer.pending_count(), 0u);
}

TEST(FramedProtocol, APeerThatDisconnectsMidRequestEndsTheRequest) {
  run(peer_disconnects_mid_request());
}

awaitable<void> non_object_frames_do_not_end_the_loop() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  FramedProtocol peer(c.near.first, c.near.second, 30.0);
  auto reader = aio::spawn(executor, route_responses(&peer));
  auto call = aio::spawn(executor, request(&peer, "m", nullptr));
  co_await read_message(c.far.first);
  // Three frames that are not objects come ahead of the answer. It can reach the request only if
  // the loop handled each of them without raising.
  c.far.second->write(raw_frame("[1, 2]") + raw_frame("7") + raw_frame("\"internal.ping\"") +
                      raw_frame(R"({"jsonrpc": "2.0", "id": 1, "result": "after"})"));
  EXPECT_EQ(co_await call.wait(), "after");
  c.far.second->close();
  const std::vector<Json> others = co_await reader.wait();
  // The text "internal.ping" is handed on like any other value: a bare string is neither a
  // response nor a ping.
  EXPECT_EQ(others, (std::vector<Json>{Json::array({1, 2}), Json(7), Json("internal.ping")}));
}

TEST(FramedProtocol, FramesThatAreNotObjectsAreHandedOnAndTheLoopGoesOn) {
  run(non_object_frames_do_not_end_the_loop());
}

awaitable<void> out_of_step_receive_ends_the_connection() {
  // Input and output are separate pipes, unlike a socket, where both directions share one
  // connection. Closing the reader alone would leave the output open.
  auto pipe_in = co_await pipe_pair();
  auto pipe_out = co_await pipe_pair();
  FramedProtocol peer(pipe_in.first, pipe_out.second);
  co_await send(pipe_in.second, header(MAX_MESSAGE_SIZE + 1));
  EXPECT_EQ(co_await protocol_error_of(peer.receive()), "Message too large: 16777217 bytes (max 16777216)");
  // Both pipes of the connection are closed: the far reader sees the end of the stream.
  EXPECT_EQ(co_await read_message(pipe_out.first), std::nullopt);
  // An idle connection's time-out keeps it.
  auto c = co_await socket_pair();
  FramedProtocol idle(c.near.first, c.near.second);
  EXPECT_EQ(co_await protocol_error_of(idle.receive(0.01)),
            "Read timeout after 0.01s waiting for message header");
  // A successful send after the time-out shows that the writing side was left open as well, which
  // the text of the error alone would not prove.
  co_await idle.send_notification("still.here");
  const auto note = co_await read_message(c.far.first);
  EXPECT_EQ(note.value_or(Json())["method"], "still.here");
}

TEST(FramedProtocol, AReceiveThatLeavesTheStreamOutOfStepEndsTheConnection) {
  run(out_of_step_receive_ends_the_connection());
}

}  // namespace
