#pragma once

// Work off the caller's thread: one task in the background, or an ordered parallel map over many
// items. Neither ends the process when the system has no thread to give: the work then runs on the
// threads that could be had, or on the caller's own.

#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvet_mordane::utils {

// Runs `work` on a thread of its own, or on the caller's thread when it asks for the result if no thread
// can be had. The future waits for the thread when destroyed, also when the caller leaves by an
// exception, so `work` may use the caller's references.
template <class Work>
auto in_background(Work work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

// Starts a thread that runs `body`; throws (std::system_error when the system has no thread to
// give) instead. A starter other than `start_thread` names or prepares its threads, or fails on
// purpose in tests.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
std::thread start_thread(std::function<void()> body);
// A starter whose threads are named `prefix` followed by a number counted from 0 in the order they
// start ("edge-resolve-0", ...). Linux keeps 15 bytes of a name; a longer one leaves it unnamed.
ThreadStarter named_thread_starter(std::string prefix);

// Lowers the calling thread's scheduling priority by `steps` nice steps (at most to 19), once per
// thread; the processes the thread starts afterwards inherit it.
void lower_this_thread_priority(int steps);

namespace background_detail {

// Runs item(i) once for every i in [0, n) as parallel_map describes.
void run_items(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& item,
               const ThreadStarter& start);

}  // namespace background_detail

// Runs f(i) for every i in [0, n) on up to `threads` threads started for it (at least one; none when
// n is 0) while the caller waits, each thread taking the next item not yet taken, and returns the
// results in index order whatever order they finished in (nothing for an `f` returning void).
//
// Failure. The first item to throw stops the handing out of items; those already running finish,
// every thread is joined, and then that exception is raised here. An `f` that folds its failures
// into its result never stops the map. A thread that cannot be started is no failure: the threads
// that did start do the remaining work, and when none did, the caller's thread does it all.
//
// `f` runs concurrently with itself and must be safe to; it may use the caller's references, which
// outlive every thread of the map.
template <class F>
auto parallel_map(std::size_t n, std::size_t threads, F&& f, const ThreadStarter& start = start_thread) {
  using Result = std::invoke_result_t<F&, std::size_t>;
  if constexpr (std::is_void_v<Result>) {
    const auto item = [&f](std::size_t i) { f(i); };
    background_detail::run_items(n, threads, item, start);
  } else if constexpr (std::is_default_constructible_v<Result> && !std::is_same_v<Result, bool>) {
    // A slot per item; bool is excluded because std::vector<bool> packs neighbours into one word.
    std::vector<Result> results(n);
    const auto item = [&](std::size_t i) { results[i] = f(i); };
    background_detail::run_items(n, threads, item, start);
    return results;
  } else {
    std::vector<std::optional<Result>> slots(n);
    const auto item = [&](std::size_t i) { slots[i].emplace(f(i)); };
    background_detail::run_items(n, threads, item, start);
    std::vector<Result> results;
    results.reserve(n);
    for (std::optional<Result>& slot : slots) results.push_back(std::move(*slot));
    return results;
  }
}

}  // namespace halvet_mordane::utils
