#pragma once

// Timing of coroutines: include this header where a callable returning asio::awaitable is wrapped
// with TimingCollector::track or track_timing.

#include <asio.hpp>

#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::utils::timing_detail {

template <typename T, typename Executor>
struct AsyncTiming<asio::awaitable<T, Executor>> {
  // Awaits `inner` and records its elapsed time, suspensions included. The clock starts when this
  // coroutine first runs (when it is awaited), not when the wrapper was called. A cancelled run
  // records nothing; an ordinary failure counts one error and propagates.
  static asio::awaitable<T, Executor> time(TimingCollector& collector, std::string name,
                                           asio::awaitable<T, Executor> inner) {
    const double start = collector.now();
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        collector.record(name, (collector.now() - start) * 1000.0);
        co_return;
      } else {
        T result = co_await std::move(inner);
        collector.record(name, (collector.now() - start) * 1000.0);
        co_return result;
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    // co_await is not allowed inside a handler, so the cancellation state is read out here.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none || is_cancellation(failure);
    if (!cancelled) collector.record_error(name);
    std::rethrow_exception(failure);
  }
};

}  // namespace halvet_mordane::utils::timing_detail
