#pragma once

// Both ends of a connected Unix socket pair as the streams of the event loop, for tests of what
// speaks over a connection without a listener in between.

#include <cstddef>

#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"

namespace halvet_mordane::test_support {

struct StreamConnection {
  utils::aio::StreamPair near;
  utils::aio::StreamPair far;
};

// The near end's reader holds at most `reader_limit` bytes and its writer pauses above `high_water`;
// the far end has the streams' defaults.
asio::awaitable<StreamConnection> stream_socket_pair(std::size_t reader_limit = 65536,
                                                     std::size_t high_water = 65536);

}  // namespace halvet_mordane::test_support
