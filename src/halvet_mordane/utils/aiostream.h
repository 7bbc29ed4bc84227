#pragma once

// Byte streams for the event loop, a reader with a buffer and a writer with flow control: the
// framed protocol, the shim, the worker and the socket transport read and write connections and
// pipes through them.
//
// Reading keeps what it has received in its own buffer, so a read that is cancelled or timed out
// (through `with_timeout`) consumes nothing: the next read sees every byte. Writing never waits:
// `write` appends to an outgoing buffer that a flusher task of the loop hands to the stream, and
// `drain` waits until that buffer has fallen to its limit. A caller that writes a whole message in
// one `write` therefore never interleaves with another task writing to the same writer.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "halvet_mordane/utils/aio.h"

namespace halvet_mordane::utils::aio {

// The stream ended before `expected` bytes arrived; `partial` holds what did (consumed).
class IncompleteReadError : public std::runtime_error {
 public:
  IncompleteReadError(std::string partial, std::size_t expected);
  const std::string& partial() const noexcept { return partial_; }
  std::size_t expected() const noexcept { return expected_; }

 private:
  std::string partial_;
  std::size_t expected_;
};

// A line did not end within the reader's limit. The over-long line is skipped up to and
// including its end, so the next `readline` starts on the following line.
class LimitOverrunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One connected socket or one end of a pipe. Reads and writes report the operating system's
// errors; end of stream is a read of zero bytes.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // Waits for at least one byte; returns the count read and the error, if any, so that bytes
  // received together with an error are never dropped. End of stream: (0, eof).
  virtual asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<void> write_all(asio::const_buffer buffer) = 0;
  // Ends the sending direction (a socket's shutdown; a pipe is closed).
  virtual void shutdown_send() noexcept = 0;
  virtual void close() noexcept = 0;
  virtual bool is_open() const noexcept = 0;
  virtual int native_handle() noexcept = 0;
  virtual Executor executor() = 0;
};

namespace detail {

template <typename Stream>
class AsioChannel final : public ByteChannel {
 public:
  explicit AsioChannel(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    auto [error, count] =
        co_await stream_.async_read_some(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::pair<std::error_code, std::size_t>(error, count);
  }

  asio::awaitable<void> write_all(asio::const_buffer buffer) override {
    co_await asio::async_write(stream_, buffer, asio::use_awaitable);
  }

  void shutdown_send() noexcept override {
    std::error_code ignored;
    if constexpr (requires { stream_.shutdown(asio::socket_base::shutdown_send, ignored); }) {
      stream_.shutdown(asio::socket_base::shutdown_send, ignored);
    } else {
      stream_.close(ignored);
    }
  }

  void close() noexcept override {
    std::error_code ignored;
    stream_.close(ignored);
  }

  bool is_open() const noexcept override { return stream_.is_open(); }
  int native_handle() noexcept override { return stream_.is_open() ? stream_.native_handle() : -1; }
  Executor executor() override { return stream_.get_executor(); }

  Stream& stream() noexcept { return stream_; }

 private:
  Stream stream_;
};

}  // namespace detail

// Wraps a connected Asio socket or stream descriptor.
template <typename Stream>
std::shared_ptr<ByteChannel> make_channel(Stream stream) {
  return std::make_shared<detail::AsioChannel<Stream>>(std::move(stream));
}

class StreamReader {
 public:
  // `limit` bounds `readline` (64 KiB by default).
  explicit StreamReader(std::shared_ptr<ByteChannel> channel, std::size_t limit = 65536);

  // Between 1 and `n` bytes as soon as any are there; "" at end of stream (or when `n` is 0).
  asio::awaitable<std::string> read(std::size_t n);
  // Exactly `n` bytes; IncompleteReadError at end of stream first. The buffer grows as the bytes
  // arrive, never by `n` ahead of them.
  asio::awaitable<std::string> readexactly(std::size_t n);
  // One line with its "\n"; at end of stream what is left, possibly "". LimitOverrunError when
  // no line end comes within `limit` bytes.
  asio::awaitable<std::string> readline();

  // Waits for the next bytes of the stream and keeps them buffered, consuming nothing; false at end
  // of stream. Lets a caller bound each wait for progress on its own, as `with_timeout` around
  // `readexactly` bounds only the whole read.
  asio::awaitable<bool> read_more();

  // Ends the stream here: drops the buffered bytes and closes the channel, so that every later
  // read, and one waiting now, sees the end of the stream. For a stream that can no longer be
  // trusted, such as a framed stream whose frame boundaries are lost.
  void close() noexcept;

  // The stream has ended and every buffered byte was read.
  bool at_eof() const noexcept { return eof_ && buffered() == 0; }
  // Bytes received and not yet read (the room of a read still in flight is not counted).
  std::size_t buffered() const noexcept { return buffer_.size() - start_ - room_; }
  std::size_t limit() const noexcept { return limit_; }
  // The memory the buffer holds, received bytes and room for the next read: what a peer has made
  // this reader reserve.
  std::size_t capacity() const noexcept { return buffer_.capacity(); }
  const std::shared_ptr<ByteChannel>& channel() const noexcept { return channel_; }

 private:
  // Reads once more from the channel into the buffer; false at end of stream.
  asio::awaitable<bool> fill();
  std::string take(std::size_t n);

  std::shared_ptr<ByteChannel> channel_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t room_ = 0;  // the end of the buffer that a read in flight is filling
  bool eof_ = false;
  bool closed_ = false;
  bool skipping_line_ = false;
};

class StreamWriter {
 public:
  // `high_water`: the outgoing bytes above which `drain` waits (64 KiB by default).
  explicit StreamWriter(std::shared_ptr<ByteChannel> channel, std::size_t high_water = 65536);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Queues the bytes without waiting; ignored once the writer is closing or has failed (the
  // failure is raised by `drain`). Call on the loop thread.
  void write(std::string_view bytes);
  // Waits until the queued bytes have fallen to the high-water mark. Raises the stream's write
  // error, or a broken-pipe error once the writer is closing.
  asio::awaitable<void> drain();
  // Ends the sending direction once the queued bytes are out.
  void write_eof();
  // Closes the stream once the queued bytes are out (at once when nothing is queued).
  void close();
  // Closes the stream now, dropping whatever is queued.
  void abort() noexcept;
  // Returns once the stream is closed.
  asio::awaitable<void> wait_closed();

  bool is_closing() const noexcept;
  std::size_t pending() const noexcept;
  const std::shared_ptr<ByteChannel>& channel() const noexcept { return channel_; }

  struct State;

 private:
  std::shared_ptr<ByteChannel> channel_;
  std::shared_ptr<State> state_;
};

using StreamPair = std::pair<std::shared_ptr<StreamReader>, std::shared_ptr<StreamWriter>>;

// The reader and writer of one connection, sharing its channel.
StreamPair open_streams(std::shared_ptr<ByteChannel> channel);

}  // namespace halvet_mordane::utils::aio
