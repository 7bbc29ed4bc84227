#pragma once

#include <future>
#include <system_error>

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

}  // namespace halvet_mordane::utils
