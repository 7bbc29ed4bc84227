#include "halvet_mordane/utils/background.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>

namespace halvet_mordane::utils {

std::thread start_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

ThreadStarter named_thread_starter(std::string prefix) {
  auto started = std::make_shared<std::size_t>(0);
  return [prefix = std::move(prefix), started](std::function<void()> body) {
    std::string name = prefix + std::to_string(*started);
    std::thread thread([name = std::move(name), body = std::move(body)] {
      // A name too long is refused with ERANGE; the thread then runs unnamed, which costs nothing.
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
    ++*started;  // counted once the thread exists, so that a failed start leaves no gap
    return thread;
  };
}

void lower_this_thread_priority(int steps) {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // Linux keeps a nice value per thread; raising one's own needs no privilege. Failing leaves the
  // thread as it was, which only costs speed.
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, thread, std::min(current + steps, 19));
}

namespace background_detail {

namespace {

// The items of one map: which comes next, and the first failure, which stops the handing out.
class ItemShare {
 public:
  ItemShare(std::size_t n, const std::function<void(std::size_t)>& item) : n_(n), item_(item) {}

  // Takes items until none is left or one has failed; never throws.
  void run() {
    while (!stopped_.load(std::memory_order_acquire)) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= n_) return;
      try {
        item_(i);
      } catch (...) {
        const std::lock_guard guard(failure_lock_);
        if (!failure_) failure_ = std::current_exception();
        stopped_.store(true, std::memory_order_release);
      }
    }
  }

  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  const std::size_t n_;
  const std::function<void(std::size_t)>& item_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::mutex failure_lock_;  // guards failure_ while threads run
  std::exception_ptr failure_;
};

// Joins every thread started, however the map is left.
struct JoinAll {
  std::vector<std::thread>& threads;
  ~JoinAll() {
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
  }
};

}  // namespace

void run_items(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& item,
               const ThreadStarter& start) {
  if (n == 0) return;
  ItemShare share(n, item);
  const std::size_t wanted = std::clamp<std::size_t>(threads, 1, n);
  std::vector<std::thread> started;
  started.reserve(wanted);
  {
    const JoinAll join{started};
    for (std::size_t t = 0; t < wanted; ++t) {
      std::thread thread;
      try {
        thread = start([&share] { share.run(); });
      } catch (...) {
        break;  // no more threads to be had now: those started take the rest
      }
      if (!thread.joinable()) break;
      started.push_back(std::move(thread));
    }
    if (started.empty()) share.run();
  }
  share.rethrow_failure();
}

}  // namespace background_detail

}  // namespace halvet_mordane::utils
