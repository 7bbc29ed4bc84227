#pragma once

// Socket servers of a test's own (a fake daemon, a fake worker) served from an event loop on a
// thread of their own, so that a process under test can talk to them while the test waits on it.

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"

namespace halvet_mordane::test_support {

class BackgroundServers {
 public:
  // Every socket path is served with its handler before the constructor returns.
  explicit BackgroundServers(std::vector<std::pair<std::string, transport::ClientHandler>> servers);
  // Stops serving and joins the thread.
  ~BackgroundServers();
  BackgroundServers(const BackgroundServers&) = delete;
  BackgroundServers& operator=(const BackgroundServers&) = delete;

 private:
  asio::awaitable<void> serve(std::promise<void>* started);

  std::vector<std::pair<std::string, transport::ClientHandler>> servers_;
  utils::aio::Loop loop_;
  utils::aio::Event* stop_ = nullptr;
  std::thread thread_;
};

}  // namespace halvet_mordane::test_support
