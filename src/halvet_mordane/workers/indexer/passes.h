#pragma once

// Thread pools and loop helpers shared by the passes over many files; not part of the indexer's
// interface.

#include <asio/thread_pool.hpp>
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::workers::indexer_passes {

// Names the calling thread "<prefix>_<n>" the first time it runs a job, so that thread listings and
// debuggers show which pool a thread belongs to.
void name_this_thread(const char* prefix);

// A pool whose jobs run on threads named after `prefix`. Going away, it waits for every job handed
// to it, queued ones included, so that no job outlives the data of the pass that submitted it:
// declare it after that data.
class NamedPool {
 public:
  NamedPool(const char* prefix, std::size_t threads) : prefix_(prefix), pool_(threads) {}
  ~NamedPool() { pool_.join(); }
  NamedPool(const NamedPool&) = delete;
  NamedPool& operator=(const NamedPool&) = delete;

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // `fn` wrapped so that it names its thread before it runs.
  template <class F>
  auto named(F fn) const {
    return [prefix = prefix_, fn = std::move(fn)]() mutable {
      name_this_thread(prefix);
      return fn();
    };
  }

  // Runs `fn` on the pool and awaits it without holding the loop.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
    auto job = named(std::move(fn));
    return utils::aio::run_blocking(executor(), std::move(job));
  }

 private:
  const char* prefix_;
  asio::thread_pool pool_;
};

// Runs the blocking `fn` on a thread of its own and awaits it; the loop stays free meanwhile. When the
// awaiting pass is cancelled, leaving waits until `fn` has returned.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_off_loop(const char* prefix, F fn) {
  NamedPool pool(prefix, 1);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await pool.run(std::move(fn));
  } else {
    co_return co_await pool.run(std::move(fn));
  }
}

// Lets every other ready task of the loop run once.
inline asio::awaitable<void> yield_to_loop() {
  return utils::aio::sleep(std::chrono::steady_clock::duration::zero());
}

// Wall-clock seconds on a monotonic scale, for stage durations.
inline double now_seconds() {
  return utils::monotonic_seconds();
}

}  // namespace halvet_mordane::workers::indexer_passes
