// Frames of the framed protocol between two processes over a Unix socket, as the shim and a worker
// exchange them: a forked child reads every frame and writes its message back. Round trips of one
// request at a time (median and 99th percentile), and the throughput of small frames sent back to
// back through one connection.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/utils/pyjson.h"

namespace aio = halvet_mordane::utils::aio;
using namespace halvet_mordane::transport;
using Json = nlohmann::ordered_json;
using asio::awaitable;
using asio::local::stream_protocol;

namespace {

aio::StreamPair streams_of(const aio::Executor& executor, int fd) {
  return aio::open_streams(aio::make_channel(stream_protocol::socket(executor, stream_protocol(), fd)));
}

awaitable<void> echo_frames(int fd) {
  auto [reader, writer] = streams_of(co_await asio::this_coro::executor, fd);
  while (auto message = co_await read_message(reader, std::nullopt)) {
    co_await write_message(writer, std::move(*message));
  }
  writer->close();
  co_await writer->wait_closed();
}

// The other process: it echoes every frame until the connection ends.
struct EchoChild {
  pid_t pid = -1;
  int fd = -1;

  EchoChild() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      aio::Loop loop;
      loop.run_until_complete(echo_frames(fds[1]));
      ::_exit(0);
    }
    ::close(fds[1]);
    fd = fds[0];
  }

  ~EchoChild() {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

Json request_of_size(std::size_t body_size) {
  Json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "echo"}, {"params", {{"text", ""}}}};
  const std::size_t overhead = encode_frame(message).size() - HEADER_SIZE;
  message["params"]["text"] = std::string(body_size - overhead, 'x');
  return message;
}

double percentile(std::vector<double> samples, double share) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1));
  return samples[index];
}

awaitable<void> round_trips(int fd, benchmark::State* state, std::vector<double>* samples) {
  auto [reader, writer] = streams_of(co_await asio::this_coro::executor, fd);
  const Json message = request_of_size(static_cast<std::size_t>(state->range(0)));
  for (auto _ : *state) {
    // A caller hands its message over; the copy made for that is not part of the round trip.
    state->PauseTiming();
    Json request = message;
    state->ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    co_await write_message(writer, std::move(request));
    const auto echoed = co_await read_message(reader, std::nullopt);
    samples->push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(echoed);
  }
  writer->close();
  co_await writer->wait_closed();
}

void BM_FrameRoundTrip(benchmark::State& state) {
  EchoChild child;
  std::vector<double> samples;
  aio::Loop loop;
  loop.run_until_complete(round_trips(child.fd, &state, &samples));
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_FrameRoundTrip)->Arg(1024)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameRoundTrip)->Arg(1 << 20)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

awaitable<std::int64_t> count_echoes(std::shared_ptr<aio::StreamReader> reader) {
  std::int64_t count = 0;
  while (co_await read_message(reader, std::nullopt)) ++count;
  co_return count;
}

// Small frames back to back: the writer is held back only by the drain, the echoes are read by a
// task of their own. Rated by the time until the last echo is in.
awaitable<void> stream_small_frames(int fd, benchmark::State* state, double* seconds) {
  auto executor = co_await asio::this_coro::executor;
  auto [reader, writer] = streams_of(executor, fd);
  const Json ping = create_ping_message("0123abcd");
  const auto start = std::chrono::steady_clock::now();
  auto echoes = aio::spawn(executor, count_echoes(reader));
  for (auto _ : *state) co_await write_message(writer, ping);
  writer->write_eof();
  const std::int64_t received = co_await echoes.wait();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (received != state->iterations()) state->SkipWithError("echoes went missing");
}

void BM_SmallFrameThroughput(benchmark::State& state) {
  EchoChild child;
  double seconds = 0.0;
  aio::Loop loop;
  loop.run_until_complete(stream_small_frames(child.fd, &state, &seconds));
  state.counters["frames_per_s"] = static_cast<double>(state.iterations()) / seconds;
  state.counters["frame_bytes"] = static_cast<double>(encode_frame(create_ping_message("0123abcd")).size());
}
BENCHMARK(BM_SmallFrameThroughput)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where a large frame's time goes without the socket: the text of the message both ways.
void BM_EncodeFrame(benchmark::State& state) {
  const Json message = request_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encode_frame(message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Arg(1024)->Arg(1 << 20);

void BM_ParseBody(benchmark::State& state) {
  const std::string body =
      encode_frame(request_of_size(static_cast<std::size_t>(state.range(0)))).substr(HEADER_SIZE);
  for (auto _ : state) benchmark::DoNotOptimize(halvet_mordane::utils::pyjson::loads(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseBody)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
