// An agent that saves a file and then asks about it must get an answer that holds the save, not one
// from before it: the watcher's quiet interval (seconds, so that a burst of saves costs one pass) would
// otherwise decide when the index learns of it. A call that reads the index first has the watcher hand
// over every change made before it, waiting or not yet reported, and waits for the pass that takes
// them: the same pass task, under the same writers' lock, as any debounced batch, so that no change is
// indexed twice or lost, and changes that arrive meanwhile wait for the next pass as before. The wait
// is bounded: past it the call answers from the index as it stands and says what it may not show. The
// bound is kept on the loop, so a pass step that holds the loop (applying events plans the referring
// files there) overruns it, and the call then answers once that pass is over, with the files in.
// Nothing a pass waits for waits on a call (the waiting call holds no lock and no thread of the
// pools), so the two can never wait on each other.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "halvet_mordane/repoworker/impl.h"
#include "halvet_mordane/utils/aio.h"

namespace halvet_mordane::repoworker {

namespace {

namespace aio = utils::aio;

// Calls that read nothing the passes write: the index status (whose answer tells of the passes
// itself) and the configuration.
bool reads_the_index(const std::string& tool) {
  return tool != "status" && tool != "config";
}

// Waits for `event` until `deadline`; false when the deadline came first.
asio::awaitable<bool> wait_until(aio::Event& event, aio::Clock::time_point deadline) {
  const aio::Clock::duration left = deadline - aio::Clock::now();
  if (left <= aio::Clock::duration::zero()) co_return false;
  try {
    co_await aio::with_timeout(event.wait(), left);
  } catch (const aio::TimeoutError&) {
    co_return false;
  }
  co_return true;
}

// Counts the call among those waiting for a pass while it lives.
class WaitingCall {
 public:
  explicit WaitingCall(int& count) : count_(count) { ++count_; }
  WaitingCall(const WaitingCall&) = delete;
  WaitingCall& operator=(const WaitingCall&) = delete;
  ~WaitingCall() { --count_; }

 private:
  int& count_;
};

}  // namespace

bool RepoWorker::Impl::pass_awaited() const {
  return calls_waiting_for_pass > 0 && (!pending_events.empty() || pass_wanted);
}

asio::awaitable<std::optional<std::string>> RepoWorker::Impl::catch_up_with_saves(const std::string& tool) {
  if (!reads_the_index(tool) || stopped || index_gone) co_return std::nullopt;
  // Without the pass task nothing would ever take the events.
  if (!pass_task.valid() || pass_task.done()) co_return std::nullopt;
  const WaitingCall waiting(calls_waiting_for_pass);
  const aio::Clock::time_point deadline = aio::Clock::now() + options.saved_changes_wait;
  bool in_time = true;
  if (watcher && watcher->is_running()) {
    // Shared with the watcher's hand-off, which may come after this call has given up on it.
    auto delivered = std::make_shared<aio::Event>();
    watcher->flush([delivered](std::size_t) { delivered->set(); });
    in_time = co_await wait_until(*delivered, deadline);
  }
  // The pass that takes what waits now is the next to begin; without anything waiting, the running
  // pass may still be storing files saved before this call.
  std::uint64_t needed = 0;
  if (!pending_events.empty() || wanted_pass_has_events) {
    needed = passes_begun + 1;
  } else if (pass_running && running_pass_has_events) {
    needed = passes_begun;
  }
  while (in_time && passes_ended < needed && !stopped && !index_gone) {
    in_time = co_await wait_until(pass_ended, deadline);
  }
  if (in_time || stopped || index_gone) co_return std::nullopt;
  std::size_t files = pending_events.size();
  if (pass_running && running_pass_has_events) files += running_pass_files;
  const bool whole =
      wanted_pass_has_events || (pass_running && running_pass_has_events && running_pass_files == 0);
  const std::string what = whole || files == 0 ? std::string("some of the files")
                           : files == 1        ? std::string("1 file")
                                               : fmt::format("{} files", files);
  const double waited_s = std::chrono::duration<double>(options.saved_changes_wait).count();
  co_return fmt::format(
      "This answer may not show {} saved shortly before the call: indexing them takes longer than the "
      "{:g} s a call waits for it, and goes on in the background. Ask again in a moment to see them.",
      what, waited_s);
}

}  // namespace halvet_mordane::repoworker
