#pragma once

// The life of the scripted loopback HTTP servers of the tests: every POST goes to the state's `answer`,
// the server listens on a free loopback port on a thread of its own, and stopping releases the replies
// held back before the server stops and its thread is joined. A state has `server`, `thread`, `port`,
// `mutex`, `closing`, `released` and `answer(request, response)`.

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace halvet_mordane::test_support {

template <class State>
void start_serving(State& state) {
  state.server.Post(".*", [served = &state](const httplib::Request& request, httplib::Response& response) {
    served->answer(request, response);
  });
  state.port = state.server.bind_to_any_port("127.0.0.1");
  state.thread = std::thread([served = &state] { served->server.listen_after_bind(); });
  // `stop` only reaches a server whose accept loop runs; until then it would be lost.
  while (!state.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <class State>
void stop_serving(State& state) {
  {
    std::lock_guard lock(state.mutex);
    state.closing = true;
  }
  state.released.notify_all();
  state.server.stop();
  state.thread.join();
}

}  // namespace halvet_mordane::test_support
