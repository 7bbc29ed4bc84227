/*
 * Runs stream readers and writers over connected socket pairs and a pipe, and checks what reads,
 * drains and closes give when data comes split, joined, late or not at all. Each test body is a
 * coroutine that a short TEST wrapper hands to run, because a TEST body cannot use co_await
 * itself. A connection has a near and a far end, each with its reader in first and its writer in
 * second, so what far.second writes comes out of near.first. Where both sides must progress at
 * once, one is spawned as a task, and the body waits for that task before it returns. Checks
 * inside the coroutines use EXPECT and ADD_FAILURE, since the ASSERT macros contain a plain
 * return, which a coroutine does not allow.
 */
#include "halvet_mordane/utils/aiostream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/stream_pair.h"

namespace aio = halvet_mordane::utils::aio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::local::stream_protocol;

namespace {

// Every call builds its own loop, so work left pending by one test cannot run in the next. The
// awaitable has to be moved in because it cannot be copied.
template <typename T>
T run(awaitable<T> main) {
  aio::Loop loop;
  return loop.run_until_complete(std::move(main));
}

using halvet_mordane::test_support::StreamConnection;

// Not a coroutine itself: it just passes on the awaitable of the helper. Tests lower one of the
// two 64 KiB defaults when they want to reach that limit with little data.
awaitable<StreamConnection> socket_pair(std::size_t reader_limit = 65536, std::size_t high_water = 65536) {
  return halvet_mordane::test_support::stream_socket_pair(reader_limit, high_water);
}

// Both parameters are taken by value on purpose. When this is spawned as a task, the caller's
// temporaries are gone before the body runs on, so a reference to the bytes would dangle, and the
// shared pointer keeps the writer alive until drain has returned.
awaitable<void> send(std::shared_ptr<aio::StreamWriter> writer, std::string bytes) {
  writer->write(bytes);
  co_await writer->drain();
}

// The pause before each piece lets a reader empty its buffer and start waiting again, so the
// pieces tend to arrive one by one. Tests should still expect results that also hold when the
// pieces arrive joined.
awaitable<void> send_slowly(std::shared_ptr<aio::StreamWriter> writer, std::vector<std::string> pieces) {
  for (const auto& piece : pieces) {
    co_await aio::sleep(1ms);
    co_await send(writer, piece);
  }
}

// What an exact read ends with: the bytes, or how many arrived before the end of the stream.
awaitable<std::string> exact_read_outcome(std::shared_ptr<aio::StreamReader> reader, std::size_t n) {
  // Turning the error into text lets a spawned read be checked by comparing one string, for
  // instance "incomplete after 0" when no bytes were left to hand over.
  std::string outcome;
  try {
    outcome = co_await reader->readexactly(n);
  } catch (const aio::IncompleteReadError& error) {
    outcome = "incomplete after " + std::to_string(error.partial().size());
  }
  co_return outcome;
}

// ---------------------------------------------------------------------------------------------
// Reading

awaitable<void> exact_reads_across_split_and_joined_deliveries() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  // Sixteen bytes in all, cut so that no read ends where a piece ends. The read of 4 takes "ab",
  // "c" and the "d" of the third piece, the read of 10 takes "efgh" and six bytes of the last, and
  // "op" remains.
  std::vector<std::string> pieces{"ab", "c", "defgh", "ijklmnop"};
  auto sender = aio::spawn(executor, send_slowly(c.far.second, pieces));
  EXPECT_EQ(co_await c.near.first->readexactly(4), "abcd");
  EXPECT_EQ(co_await c.near.first->readexactly(10), "efghijklmn");
  co_await sender.wait();
  // Whatever is there, up to the count asked for.
  EXPECT_EQ(co_await c.near.first->read(100), "op");
  c.far.second->close();
  EXPECT_EQ(co_await c.near.first->read(100), "");
  EXPECT_TRUE(c.near.first->at_eof());
}

TEST(StreamReaderTest, ExactReadsAcrossSplitAndJoinedDeliveries) {
  run(exact_reads_across_split_and_joined_deliveries());
}

awaitable<void> exact_read_at_end_of_stream() {
  auto c = co_await socket_pair();
  co_await send(c.far.second, "abc");
  c.far.second->close();
  try {
    co_await c.near.first->readexactly(10);
    ADD_FAILURE() << "no error";
  } catch (const aio::IncompleteReadError& e) {
    EXPECT_EQ(e.partial(), "abc");
    // The error carries the full count asked for, 10, and not the 7 bytes still missing.
    EXPECT_EQ(e.expected(), 10u);
  }
  // Zero bytes can be delivered even after the end of the stream, so this gives an empty string
  // and no error.
  EXPECT_EQ(co_await c.near.first->readexactly(0), "");
}

TEST(StreamReaderTest, ExactReadAtEndOfStreamCarriesThePartialData) {
  run(exact_read_at_end_of_stream());
}

awaitable<void> timed_out_read_keeps_partial_data() {
  auto c = co_await socket_pair();
  co_await send(c.far.second, "0123");
  try {
    co_await aio::with_timeout(c.near.first->readexactly(10), 20ms);
    ADD_FAILURE() << "no time-out";
  } catch (const aio::TimeoutError&) {
  }
  EXPECT_EQ(c.near.first->buffered(), 4u);
  // With the 4 bytes kept from the timed-out read this makes 13: the next exact read takes 10 and
  // leaves "xyz". Had the time-out consumed anything, the digits would no longer start at 0.
  co_await send(c.far.second, "456789xyz");
  EXPECT_EQ(co_await c.near.first->readexactly(10), "0123456789");
  EXPECT_EQ(co_await c.near.first->read(10), "xyz");
}

TEST(StreamReaderTest, ATimedOutExactReadConsumesNothing) {
  run(timed_out_read_keeps_partial_data());
}

awaitable<void> lines_with_limit() {
  auto c = co_await socket_pair(/*reader_limit=*/16);
  // Against the limit of 16, the lines of 5, 4 and 6 bytes fit and the run of 40 does not. The ten
  // final bytes have no newline, so they come back as a last line once the stream has ended.
  co_await send(c.far.second, "one\r\ntwo\n" + std::string(40, 'x') + "\nthree\n" + std::string(10, 'y'));
  c.far.second->close();
  auto& reader = *c.near.first;
  EXPECT_EQ(co_await reader.readline(), "one\r\n");
  EXPECT_EQ(co_await reader.readline(), "two\n");
  EXPECT_THROW(co_await reader.readline(), aio::LimitOverrunError);
  // The over-long line is skipped whole, so the stream stays in step.
  EXPECT_EQ(co_await reader.readline(), "three\n");
  EXPECT_EQ(co_await reader.readline(), std::string(10, 'y'));
  EXPECT_EQ(co_await reader.readline(), "");
}

TEST(StreamReaderTest, LinesAndAnOverLongLineThatIsSkipped) {
  run(lines_with_limit());
}

awaitable<void> overlong_line_arriving_in_pieces() {
  auto c = co_await socket_pair(/*reader_limit=*/8);
  auto executor = co_await asio::this_coro::executor;
  // The first piece alone, 10 bytes without a newline, is past the limit of 8, while the newline
  // comes only in the third. The remains "klmnop" and "qr" must be skipped too, or the next
  // readline would return them in place of "ok".
  std::vector<std::string> pieces{"abcdefghij", "klmnop", "qr\nok\n"};
  auto sender = aio::spawn(executor, send_slowly(c.far.second, pieces));
  EXPECT_THROW(co_await c.near.first->readline(), aio::LimitOverrunError);
  EXPECT_EQ(co_await c.near.first->readline(), "ok\n");
  co_await sender.wait();
}

TEST(StreamReaderTest, AnOverLongLineArrivingInPiecesIsSkippedToItsEnd) {
  run(overlong_line_arriving_in_pieces());
}

awaitable<void> closing_own_connection_ends_pending_read() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  auto reading = aio::spawn(executor, c.near.first->read(10));
  // Gives the spawned read time to start waiting, so that the close meets a pending read and not
  // one that begins afterwards.
  co_await aio::sleep(5ms);
  c.near.second->close();
  EXPECT_EQ(co_await reading.wait(), "");
  co_await c.near.second->wait_closed();
  EXPECT_TRUE(c.near.second->is_closing());
}

TEST(StreamReaderTest, ClosingTheConnectionEndsAPendingReadAsEndOfStream) {
  run(closing_own_connection_ends_pending_read());
}

// The first read of a reader finds the end of the stream: each read form returns what it
// returns at the end instead of crashing on its resumption.
awaitable<void> first_reads_at_end_of_stream() {
  // Each read form gets its own connection, since a reader has only one first read.
  auto c = co_await socket_pair();
  c.far.second->close();
  EXPECT_EQ(co_await c.near.first->read(10), "");
  auto d = co_await socket_pair();
  d.far.second->close();
  EXPECT_EQ(co_await d.near.first->readline(), "");
  auto e = co_await socket_pair();
  e.far.second->write("ab");
  e.far.second->close();
  std::string partial = "none";
  try {
    co_await e.near.first->readexactly(4);
  } catch (const aio::IncompleteReadError& error) {
    partial = error.partial();
  }
  EXPECT_EQ(partial, "ab");
}

TEST(StreamReaderTest, FirstReadsAtEndOfStream) {
  run(first_reads_at_end_of_stream());
}

// Closing the reader drops what it buffered: nothing read later can be a leftover.
awaitable<void> closed_reader_drops_buffered_bytes() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  co_await send(c.far.second, "abcdef");
  EXPECT_EQ(co_await c.near.first->readexactly(2), "ab");
  // Four bytes, "cdef", are buffered when this read of 10 starts waiting. Closing the reader drops
  // them, so the outcome counts 0 bytes and not 4.
  auto waiting = aio::spawn(executor, exact_read_outcome(c.near.first, 10));
  co_await aio::sleep(5ms);
  c.near.first->close();
  EXPECT_EQ(co_await waiting.wait(), "incomplete after 0");
  EXPECT_EQ(c.near.first->buffered(), 0u);
  EXPECT_TRUE(c.near.first->at_eof());
  EXPECT_EQ(co_await c.near.first->read(10), "");
  EXPECT_EQ(co_await c.far.first->read(10), "");  // the peer sees the connection end
}

TEST(StreamReaderTest, CloseDropsBufferedBytesAndEndsTheStream) {
  run(closed_reader_drops_buffered_bytes());
}

awaitable<void> cancelled_read_raises_cancellation() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  auto reading = aio::spawn(executor, c.near.first->readexactly(3));
  co_await aio::sleep(5ms);
  reading.cancel();
  try {
    co_await reading.wait();
    ADD_FAILURE() << "not cancelled";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(aio::is_cancellation(e));
  }
  // The same reader is used again after the cancellation: it must still deliver all three bytes in
  // order.
  co_await send(c.far.second, "abc");
  EXPECT_EQ(co_await c.near.first->readexactly(3), "abc");
}

TEST(StreamReaderTest, ACancelledReadRaisesCancellationAndLosesNothing) {
  run(cancelled_read_raises_cancellation());
}

// Each kind of read waits on an empty buffer, is woken by data of the peer and carries on; the
// server side of a loopback connection crashed here when a read resumed from inside its condition.
awaitable<void> reads_resume_after_waiting_for_data() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::string> pieces{"x", "yz", "line\n", "tail"};
  auto sender = aio::spawn(executor, send_slowly(c.far.second, pieces));
  EXPECT_EQ(co_await c.near.first->read(1), "x");
  EXPECT_EQ(co_await c.near.first->readexactly(2), "yz");
  EXPECT_EQ(co_await c.near.first->readline(), "line\n");
  co_await sender.wait();
  // The close has to come before the next readline: "tail" has no newline, so only the end of the
  // stream can complete that line.
  c.far.second->close();
  EXPECT_EQ(co_await c.near.first->readline(), "tail");
  EXPECT_EQ(co_await c.near.first->read(1), "");
}

TEST(StreamReaderTest, ReadsResumeAfterWaitingForData) {
  run(reads_resume_after_waiting_for_data());
}

// An exact read of many bytes holds about what arrived, not what it asked for, also while it waits;
// a large buffer, once read out, is given back.
awaitable<void> exact_read_grows_with_what_arrives() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  constexpr std::size_t kAsked = 8 << 20;
  constexpr std::size_t kRoom = 1 << 20;  // generous: one read's room is 64 KiB
  auto reading = aio::spawn(executor, c.near.first->readexactly(kAsked));
  co_await send(c.far.second, "abc");
  // Polling with a deadline lets a stalled delivery show up as a failed check below instead of a
  // test that hangs.
  const auto patience = aio::Clock::now() + 20s;
  while (c.near.first->buffered() < 3 && aio::Clock::now() < patience) co_await aio::sleep(1ms);
  EXPECT_EQ(c.near.first->buffered(), 3u);  // the room of the read in flight is not counted
  EXPECT_LT(c.near.first->capacity(), kRoom);
  auto rest = aio::spawn(executor, send(c.far.second, std::string(kAsked - 3, 'z')));
  const std::string got = co_await reading.wait();
  co_await rest.wait();
  EXPECT_EQ(got.size(), kAsked);
  // Looks at the seam between the three early bytes and the 8 MiB less 3 that followed: nothing
  // was lost or repeated there.
  EXPECT_EQ(got.substr(0, 4), "abcz");
  EXPECT_LT(c.near.first->capacity(), kRoom);
}

TEST(StreamReaderTest, AnExactReadGrowsWithWhatArrivesNotWithWhatItAsks) {
  run(exact_read_grows_with_what_arrives());
}

awaitable<void> read_more_consumes_nothing() {
  auto c = co_await socket_pair();
  co_await send(c.far.second, "xy");
  EXPECT_TRUE(co_await c.near.first->read_more());
  EXPECT_EQ(c.near.first->buffered(), 2u);
  c.far.second->close();
  // Bytes already buffered stay readable after the peer has closed. Only when they are used up
  // does read_more report the end by returning false.
  EXPECT_EQ(co_await c.near.first->readexactly(2), "xy");
  EXPECT_FALSE(co_await c.near.first->read_more());
  EXPECT_TRUE(c.near.first->at_eof());
}

TEST(StreamReaderTest, ReadMoreBuffersWithoutConsumingAndSeesTheEnd) {
  run(read_more_consumes_nothing());
}

// ---------------------------------------------------------------------------------------------
// Writing

awaitable<void> write_message(std::shared_ptr<aio::StreamWriter> writer, char fill, std::size_t size,
                              int count) {
  // Each message is a single write call, which is the unit that must arrive unbroken.
  for (int i = 0; i < count; ++i) co_await send(writer, std::string(size, fill));
}

awaitable<void> concurrent_writers_never_interleave() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  constexpr std::size_t kSize = 300000;  // several times the socket buffer and the high-water mark
  auto a = aio::spawn(executor, write_message(c.near.second, 'a', kSize, 3));
  auto b = aio::spawn(executor, write_message(c.near.second, 'b', kSize, 3));
  // Two writers with three messages each make six. The order in which they arrive is left open; a
  // block of kSize bytes holding two different letters means that writes were mixed.
  for (int i = 0; i < 6; ++i) {
    std::string message = co_await c.far.first->readexactly(kSize);
    EXPECT_EQ(message.find_first_not_of(message[0]), std::string::npos) << "message " << i << " is mixed";
  }
  co_await a.wait();
  co_await b.wait();
}

TEST(StreamWriterTest, ConcurrentWritersNeverInterleaveTheirWrites) {
  run(concurrent_writers_never_interleave());
}

awaitable<void> drain_waits_for_the_reader() {
  auto c = co_await socket_pair(65536, /*high_water=*/1024);
  auto executor = co_await asio::this_coro::executor;
  const std::string big(4 << 20, 'z');
  auto sending = aio::spawn(executor, send(c.near.second, big));
  co_await aio::sleep(10ms);
  // Nobody reads: the socket buffer is full and the writer holds the rest.
  EXPECT_FALSE(sending.done());
  EXPECT_GT(c.near.second->pending(), 1024u);
  EXPECT_EQ(co_await c.far.first->readexactly(big.size()), big);
  co_await sending.wait();
  // Drain promises only that the backlog is down to the high-water mark, so the check allows up to
  // 1024 bytes and does not demand an empty queue.
  EXPECT_LE(c.near.second->pending(), 1024u);
}

TEST(StreamWriterTest, DrainHoldsAFastWriterBackUntilTheReaderCatchesUp) {
  run(drain_waits_for_the_reader());
}

awaitable<void> close_flushes_then_closes() {
  auto c = co_await socket_pair();
  auto executor = co_await asio::this_coro::executor;
  const std::string big(1 << 20, 'q');
  c.near.second->write(big);
  c.near.second->close();
  EXPECT_TRUE(c.near.second->is_closing());
  // Writes after close are dropped, and drain says the stream is closing.
  c.near.second->write("late");
  EXPECT_THROW(co_await c.near.second->drain(), std::system_error);
  // The peer has to read while wait_closed waits: the queued 1 MiB may not fit into the socket
  // buffer, and awaiting the close first with nobody reading could then block for good.
  auto reading = aio::spawn(executor, c.far.first->readexactly(big.size()));
  co_await c.near.second->wait_closed();
  EXPECT_EQ(co_await reading.wait(), big);
  EXPECT_EQ(co_await c.far.first->read(10), "");
}

TEST(StreamWriterTest, CloseSendsWhatWasQueuedThenEndsTheStream) {
  run(close_flushes_then_closes());
}

awaitable<void> write_eof_half_closes() {
  auto c = co_await socket_pair();
  c.near.second->write("last words");
  c.near.second->write_eof();
  EXPECT_EQ(co_await c.far.first->readexactly(10), "last words");
  // An empty read means the end of the stream arrived, although the near side closed only its
  // sending direction.
  EXPECT_EQ(co_await c.far.first->read(10), "");
  // The other direction still works.
  co_await send(c.far.second, "reply");
  EXPECT_EQ(co_await c.near.first->readexactly(5), "reply");
}

TEST(StreamWriterTest, WriteEofEndsOnlyTheSendingDirection) {
  run(write_eof_half_closes());
}

awaitable<void> write_error_reaches_drain() {
  auto c = co_await socket_pair();
  c.far.second->abort();
  const std::string big(1 << 20, 'e');
  std::string seen;
  // A write error may surface only on a later write, so up to five are tried, and the loop stops
  // at the first error seen.
  for (int i = 0; i < 5 && seen.empty(); ++i) {
    try {
      co_await send(c.near.second, big);
    } catch (const std::system_error& e) {
      seen = e.code().message();
    }
  }
  EXPECT_FALSE(seen.empty()) << "writing to a closed peer never failed";
  EXPECT_TRUE(c.near.second->is_closing());
}

TEST(StreamWriterTest, AWriteErrorIsRaisedByDrain) {
  run(write_error_reaches_drain());
}

awaitable<void> pipe_round_trip() {
  auto executor = co_await asio::this_coro::executor;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // pipe puts the read end in fds[0] and the write end in fds[1]. Each descriptor object takes
  // over its end and closes it, so the test must not close them itself.
  aio::StreamReader reader(aio::make_channel(asio::posix::stream_descriptor(executor, fds[0])));
  auto writer = std::make_shared<aio::StreamWriter>(
      aio::make_channel(asio::posix::stream_descriptor(executor, fds[1])));
  co_await send(writer, "through a pipe\n");
  // Closing the write end is what lets the second readline return an empty string; otherwise it
  // would wait for more data.
  writer->close();
  EXPECT_EQ(co_await reader.readline(), "through a pipe\n");
  EXPECT_EQ(co_await reader.readline(), "");
}

TEST(StreamReaderTest, PipesCarryStreamsToo) {
  run(pipe_round_trip());
}

}  // namespace
