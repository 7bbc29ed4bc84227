/*
 * Runs socket servers on an event loop in a second thread for as long as the object lives. The
 * constructor blocks until serve reports through a promise that every server has started, or
 * passes on the exception that prevented it. The destructor sets the stop event, whereupon serve
 * stops the servers in reverse order and the thread ends.
 */
#include "support/background_servers.h"

#include <future>
#include <memory>

namespace halvet_mordane::test_support {

namespace aio = utils::aio;

BackgroundServers::BackgroundServers(std::vector<std::pair<std::string, transport::ClientHandler>> servers)
    : servers_(std::move(servers)) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    try {
      loop_.run_until_complete(serve(&started));
    } catch (...) {
      // A server that cannot bind reports it to the constructor, which rethrows it.
    }
  });
  try {
    ready.get();
  } catch (...) {
    // Destroying a joinable std::thread terminates the process, and the destructor does not run
    // after a throwing constructor.
    thread_.join();
    throw;
  }
}

BackgroundServers::~BackgroundServers() {
  aio::call_on_loop(loop_.context(), [this] { stop_->set(); }).wait();
  thread_.join();
}

asio::awaitable<void> BackgroundServers::serve(std::promise<void>* started) {
  aio::Event stop;
  // The event lives in the coroutine's frame; stop_ is set before the promise is fulfilled, so the
  // destructor finds it valid.
  stop_ = &stop;
  std::vector<std::unique_ptr<transport::SocketTransport>> transports;
  try {
    for (auto& [path, handler] : servers_) {
      transports.push_back(std::make_unique<transport::SocketTransport>(path));
      co_await transports.back()->start_server(handler);
    }
  } catch (...) {
    started->set_exception(std::current_exception());
    co_return;
  }
  started->set_value();
  co_await stop.wait();
  for (auto it = transports.rbegin(); it != transports.rend(); ++it) co_await (*it)->stop_server();
}

}  // namespace halvet_mordane::test_support
