#include "halvet_mordane/utils/aiostream.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace halvet_mordane::utils::aio {

namespace {

// What one read asks the operating system for. An exact read of many bytes asks for no more: the
// buffer grows with the bytes that arrive, never with the count a peer announced and may never send.
constexpr std::size_t kReadChunk = 65536;
// Consumed bytes at the front of the buffer are dropped once there are this many of them.
constexpr std::size_t kCompactAt = 1 << 20;
// A buffer emptied with more room than this (after a large message) is given back, so that an idle
// connection holds little more than one read's room.
constexpr std::size_t kKeptCapacity = 4 * kReadChunk;

}  // namespace

IncompleteReadError::IncompleteReadError(std::string partial, std::size_t expected)
    : std::runtime_error(
          fmt::format("{} bytes read on a total of {} expected bytes", partial.size(), expected)),
      partial_(std::move(partial)),
      expected_(expected) {}

// ---------------------------------------------------------------------------------------------
// StreamReader

StreamReader::StreamReader(std::shared_ptr<ByteChannel> channel, std::size_t limit)
    : channel_(std::move(channel)), limit_(limit) {}

std::string StreamReader::take(std::size_t n) {
  std::string out(buffer_, start_, n);
  start_ += n;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    if (buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
    start_ = 0;
  }
  return out;
}

asio::awaitable<bool> StreamReader::fill() {
  if (eof_) co_return false;
  if (start_ >= kCompactAt) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  // The read lands straight in the buffer; whatever way the await ends (cancellation included),
  // the buffer keeps exactly the bytes received.
  struct Trim {
    std::string& buffer;
    std::size_t& room;
    std::size_t keep;
    ~Trim() {
      buffer.resize(keep);
      room = 0;
    }
  } trim{buffer_, room_, buffer_.size()};
  const std::size_t before = buffer_.size();
  // Growing by one read's room at a time (the string's own growth stays geometric, so a long read
  // remains linear) bounds the buffer by about twice what actually arrived.
  const std::size_t room = kReadChunk;
  buffer_.resize(before + room);
  room_ = room;
  auto [error, count] = co_await channel_->read_some(asio::buffer(buffer_.data() + before, room));
  if (closed_) {
    trim.keep = 0;
    co_return false;
  }
  trim.keep = before + count;
  if (!error) co_return true;
  const bool closed_here = !channel_->is_open() &&
                           (error == asio::error::operation_aborted || error == asio::error::bad_descriptor);
  if (error == asio::error::eof || closed_here) {
    eof_ = true;
    co_return count > 0;
  }
  if (error == asio::error::operation_aborted) throw CancelledError();
  throw std::system_error(error);
}

asio::awaitable<bool> StreamReader::read_more() {
  co_return co_await fill();
}

void StreamReader::close() noexcept {
  closed_ = true;
  eof_ = true;
  skipping_line_ = false;
  buffer_.clear();
  start_ = 0;
  room_ = 0;
  channel_->close();
}

asio::awaitable<std::string> StreamReader::read(std::size_t n) {
  if (n == 0) co_return std::string();
  if (buffered() == 0) {
    const bool more = co_await fill();
    if (!more) co_return std::string();
  }
  co_return take(std::min(n, buffered()));
}

asio::awaitable<std::string> StreamReader::readexactly(std::size_t n) {
  while (buffered() < n) {
    const bool more = co_await fill();
    if (!more) {
      std::string partial = take(buffered());
      throw IncompleteReadError(std::move(partial), n);
    }
  }
  co_return take(n);
}

asio::awaitable<std::string> StreamReader::readline() {
  std::size_t searched = 0;  // bytes of the buffered data already searched for a line end
  for (;;) {
    const std::size_t end = buffer_.find('\n', start_ + searched);
    if (skipping_line_) {
      if (end == std::string::npos) {
        start_ = buffer_.size();
        searched = 0;
        const bool more = co_await fill();
        if (!more) co_return std::string();
        continue;
      }
      start_ = end + 1;
      skipping_line_ = false;
      searched = 0;
      continue;
    }
    if (end != std::string::npos) {
      const std::size_t length = end + 1 - start_;
      if (length > limit_) {
        start_ = end + 1;
        throw LimitOverrunError("a line is longer than the reader's limit");
      }
      co_return take(length);
    }
    searched = buffered();
    if (searched > limit_) {
      skipping_line_ = true;
      take(searched);
      throw LimitOverrunError("a line is longer than the reader's limit");
    }
    const bool more = co_await fill();
    if (!more) co_return take(buffered());
  }
}

// ---------------------------------------------------------------------------------------------
// StreamWriter

struct StreamWriter::State {
  std::shared_ptr<ByteChannel> channel;
  std::size_t high_water;
  std::string queued;  // not yet handed to the channel
  std::size_t in_flight = 0;
  bool flushing = false;
  bool closing = false;
  bool eof_requested = false;
  bool closed = false;
  std::exception_ptr error;
  Event progress;  // set whenever bytes left, the stream failed or closed
  Event closed_event;

  std::size_t pending() const noexcept { return queued.size() + in_flight; }

  void finish_close() noexcept {
    channel->close();
    closed = true;
    closed_event.set();
    progress.set();
  }
};

namespace {

// Hands the queued bytes to the channel until none are left, then carries out a close or
// end-of-stream that was asked for meanwhile. It runs as a task of its own, so a caller that is
// cancelled in `drain` never cuts a frame in half.
asio::awaitable<void> flush_queued(std::shared_ptr<StreamWriter::State> state) {
  std::string chunk;
  while (!state->queued.empty() && !state->error) {
    chunk.swap(state->queued);
    state->queued.clear();
    state->in_flight = chunk.size();
    try {
      co_await state->channel->write_all(asio::buffer(chunk));
    } catch (...) {
      state->error = std::current_exception();
      state->queued.clear();
    }
    state->in_flight = 0;
    chunk.clear();
    state->progress.set();
  }
  state->flushing = false;
  if (state->closing && !state->closed) {
    state->finish_close();
  } else if (state->eof_requested) {
    state->channel->shutdown_send();
  }
  state->progress.set();
}

}  // namespace

StreamWriter::StreamWriter(std::shared_ptr<ByteChannel> channel, std::size_t high_water)
    : channel_(std::move(channel)), state_(std::make_shared<State>()) {
  state_->channel = channel_;
  state_->high_water = high_water;
}

StreamWriter::~StreamWriter() = default;

void StreamWriter::write(std::string_view bytes) {
  State& state = *state_;
  if (bytes.empty() || state.closing || state.error) return;
  state.queued.append(bytes);
  if (!state.flushing) {
    state.flushing = true;
    spawn(channel_->executor(), flush_queued(state_));
  }
}

asio::awaitable<void> StreamWriter::drain() {
  auto state = state_;
  if (state->closing && !state->error) {
    throw std::system_error(std::make_error_code(std::errc::broken_pipe), "the stream is closing");
  }
  for (;;) {
    if (state->error) std::rethrow_exception(state->error);
    if (state->pending() <= state->high_water) co_return;
    if (state->closed) {
      throw std::system_error(std::make_error_code(std::errc::broken_pipe), "the stream was closed");
    }
    state->progress.clear();
    co_await state->progress.wait();
  }
}

void StreamWriter::write_eof() {
  if (state_->flushing) {
    state_->eof_requested = true;
  } else {
    channel_->shutdown_send();
  }
}

void StreamWriter::close() {
  State& state = *state_;
  if (state.closing) return;
  state.closing = true;
  if (!state.flushing) state.finish_close();
}

void StreamWriter::abort() noexcept {
  State& state = *state_;
  state.closing = true;
  state.queued.clear();
  if (!state.closed) state.finish_close();
}

asio::awaitable<void> StreamWriter::wait_closed() {
  auto state = state_;
  while (!state->closed) co_await state->closed_event.wait();
}

bool StreamWriter::is_closing() const noexcept {
  return state_->closing || state_->closed || state_->error || !channel_->is_open();
}

std::size_t StreamWriter::pending() const noexcept {
  return state_->pending();
}

StreamPair open_streams(std::shared_ptr<ByteChannel> channel) {
  auto reader = std::make_shared<StreamReader>(channel);
  auto writer = std::make_shared<StreamWriter>(std::move(channel));
  return {std::move(reader), std::move(writer)};
}

}  // namespace halvet_mordane::utils::aio
