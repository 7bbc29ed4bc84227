/*
 * Joins two Unix sockets on the current executor into one connection and wraps each end as a
 * reader and a writer, so that what one end writes the other reads.
 */
#include "support/stream_pair.h"

#include <memory>

namespace halvet_mordane::test_support {

namespace aio = utils::aio;

asio::awaitable<StreamConnection> stream_socket_pair(std::size_t reader_limit, std::size_t high_water) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket a(executor);
  asio::local::stream_protocol::socket b(executor);
  asio::local::connect_pair(a, b);
  auto near_channel = aio::make_channel(std::move(a));
  StreamConnection connection;
  // Reader and writer share one channel, since both directions run over the same socket.
  connection.near = {std::make_shared<aio::StreamReader>(near_channel, reader_limit),
                     std::make_shared<aio::StreamWriter>(near_channel, high_water)};
  connection.far = aio::open_streams(aio::make_channel(std::move(b)));
  co_return connection;
}

}  // namespace halvet_mordane::test_support
