/*
 * Runs parallel_map, named_thread_starter and lower_this_thread_priority on real threads and
 * checks results, thread counts, names and priorities. The map tests vary the number of items and
 * threads, and several pass in a starter that counts requests and can refuse them, so running out
 * of threads is reproduced on demand. Items record which thread ran them, and the tests read those
 * records after the map has returned. Failure tests check what reaches the caller and that no item
 * is still running by then. The priority test works in a thread of its own and compares it with
 * the calling thread.
 */
#include "halvet_mordane/utils/background.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "halvet_mordane/utils/process.h"

namespace hm = halvet_mordane::utils;

namespace {

// A starter that starts real threads until `allowed` have started, then fails as the system does
// when it has no thread to give; it counts the starts it was asked for and made.
struct RationedStarter {
  std::size_t allowed = SIZE_MAX;
  // The counters sit behind shared pointers because the starter captures copies: both copies point
  // at the same count, so the test can read it after the map is done.
  std::shared_ptr<std::atomic<std::size_t>> asked = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> made = std::make_shared<std::atomic<std::size_t>>(0);

  // Copies `allowed` into the starter, so the limit has to be set before this call; changing the
  // field later has no effect on a starter already handed out.
  hm::ThreadStarter starter() const {
    return [allowed = allowed, asked = asked, made = made](std::function<void()> body) {
      // Counted before the limit is checked, so a refused request shows in `asked` but not in
      // `made`. With 3 allowed and 6 wanted, the fourth request is refused, leaving asked at 4 and
      // made at 3.
      ++*asked;
      if (*made >= allowed) throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
      ++*made;
      return std::thread(std::move(body));
    };
  }
};

// Which threads ran items of a map, guarded by its own lock.
struct ThreadLog {
  std::mutex lock;
  std::set<std::thread::id> ids;
  // Called from inside items, so inserts can come from several threads at once, which std::set
  // does not allow without the lock. The tests read `ids` without it, once the map has returned.
  void note() {
    const std::lock_guard guard(lock);
    ids.insert(std::this_thread::get_id());
  }
};

// The expected result of mapping i to i * i, with slot i holding the square of i, so an equal
// vector proves both the values and their order.
std::vector<std::size_t> squares(std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(i * i);
  return out;
}

TEST(ParallelMap, ResultsComeInIndexOrderOnTheThreadsAskedFor) {
  struct Case {
    std::size_t items;
    std::size_t threads;
    std::size_t started;  // threads the map starts
  };
  // The expected number of starts is the smaller of items and threads, with 0 threads raised to 1:
  // 3 items on 8 threads start 3, and 100 items on 0 threads start 1. Asking for one thread still
  // starts one instead of using the caller.
  const std::vector<Case> cases = {
      {100, 4, 4}, {100, 1, 1}, {3, 8, 3}, {1, 4, 1}, {100, 0, 1},  // 0 threads asked: one
  };
  for (const Case& c : cases) {
    RationedStarter rationed;
    ThreadLog log;
    const auto results = hm::parallel_map(
        c.items, c.threads,
        [&](std::size_t i) {
          log.note();
          return i * i;
        },
        rationed.starter());
    EXPECT_EQ(results, squares(c.items)) << c.items << " items on " << c.threads;
    EXPECT_EQ(*rationed.made, c.started) << c.items << " items on " << c.threads;
    // At most, not exactly: a thread may find that the others have taken every item before it gets
    // one, and then it never logs its id.
    EXPECT_LE(log.ids.size(), c.started);
    // The caller waits while the started threads work.
    EXPECT_FALSE(log.ids.contains(std::this_thread::get_id()));
  }
}

TEST(ParallelMap, NoItemsStartNoThread) {
  RationedStarter rationed;
  std::atomic<int> calls{0};
  const auto results = hm::parallel_map(
      0, 4, [&](std::size_t) { return ++calls; }, rationed.starter());
  // The item returns an int here, so the empty result is a vector of int; `asked` at 0 shows that
  // no start was even attempted.
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*rationed.asked, 0u);
}

TEST(ParallelMap, ThreadsThatCannotStartLeaveTheWorkToThoseThatDid) {
  // Six threads are wanted below, so each of these limits is reached: no thread at all, a single
  // one, and half of them.
  for (const std::size_t allowed : {0u, 1u, 3u}) {
    RationedStarter rationed;
    rationed.allowed = allowed;
    ThreadLog log;
    const auto results = hm::parallel_map(
        50, 6,
        [&](std::size_t i) {
          log.note();
          return i * i;
        },
        rationed.starter());
    EXPECT_EQ(results, squares(50)) << allowed << " threads allowed";
    EXPECT_EQ(*rationed.made, allowed);
    // Asking stops at the first refusal: a system out of threads is not asked again and again.
    EXPECT_EQ(*rationed.asked, allowed + 1);
    // With no thread to wait for, the caller has to run all 50 items itself, so its id is the only
    // one logged. As soon as one thread has started, the caller runs none.
    if (allowed == 0) {
      EXPECT_EQ(log.ids, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      EXPECT_LE(log.ids.size(), allowed);
      EXPECT_FALSE(log.ids.contains(std::this_thread::get_id()));
    }
  }
}

TEST(ParallelMap, AStarterThrowingAnythingElseIsAlsoNoThread) {
  // The return type is spelled out because the body only throws: the lambda would otherwise return
  // void and not convert to a starter that yields a std::thread.
  const hm::ThreadStarter refusing = [](std::function<void()>) -> std::thread {
    throw std::runtime_error("no threads here");
  };
  const auto results = hm::parallel_map(
      10, 4, [](std::size_t i) { return i * i; }, refusing);
  EXPECT_EQ(results, squares(10));
}

TEST(ParallelMap, AFailingItemIsRaisedToTheCallerAfterEveryThreadStopped) {
  // Covers a failure raised in the caller's own thread (0), in a single worker (1), and with all
  // four workers running (4).
  for (const std::size_t allowed : {0u, 1u, 4u}) {
    RationedStarter rationed;
    rationed.allowed = allowed;
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    try {
      hm::parallel_map(
          40, 4,
          [&](std::size_t i) {
            ++running;
            if (i == 7) {
              // Taken back by hand before the throw, since the decrement below is skipped on this
              // path. Without it `running` would stay at 1 and the check after the catch would
              // fail.
              --running;
              throw std::invalid_argument("item 7 is bad");
            }
            --running;
            ++finished;
            return i;
          },
          rationed.starter());
      // Records the failure without leaving the test, so the remaining limits are still tried.
      ADD_FAILURE() << "the failure of item 7 was not raised";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "item 7 is bad");
    }
    // Nothing runs any more once the exception is here: the threads were joined.
    EXPECT_EQ(running, 0);
    // Item 7 throws before it is counted, so at most 39 items can finish. How many of the others
    // ran depends on timing, so no closer bound is checked.
    EXPECT_LT(finished, 40);
  }
}

TEST(ParallelMap, OnOneThreadTheFirstFailureStopsTheItemsAfterIt) {
  std::vector<std::size_t> ran;  // one thread: no lock needed
  EXPECT_THROW(hm::parallel_map(10, 1,
                                [&](std::size_t i) {
                                  // Recorded before the throw, so the failing item 3 is itself in
                                  // the list.
                                  ran.push_back(i);
                                  if (i == 3) throw std::runtime_error("stop");
                                }),
               std::runtime_error);
  // The parentheses around the vector are needed: the preprocessor would split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(ParallelMap, FailuresFoldedIntoTheResultNeverStopTheMap) {
  struct Outcome {
    std::size_t index = 0;
    std::string error;
  };
  // The exception is caught within the item, so the map sees an ordinary return value and all 20
  // items run; items 0, 5, 10 and 15 carry an error text.
  const auto outcomes = hm::parallel_map(20, 3, [](std::size_t i) {
    Outcome outcome{i, ""};
    try {
      if (i % 5 == 0) throw std::runtime_error("bad " + std::to_string(i));
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    return outcome;
  });
  ASSERT_EQ(outcomes.size(), 20u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].index, i);
    EXPECT_EQ(outcomes[i].error, i % 5 == 0 ? "bad " + std::to_string(i) : "");
  }
}

TEST(ParallelMap, ResultsWithoutADefaultOrPackedInBitsKeepTheirSlots) {
  // Without a default constructor, the result vector cannot be sized first and assigned to later.
  struct NoDefault {
    explicit NoDefault(std::size_t v) : value(v) {}
    std::size_t value;
  };
  const auto built = hm::parallel_map(64, 4, [](std::size_t i) { return NoDefault(i * 3); });
  ASSERT_EQ(built.size(), 64u);
  for (std::size_t i = 0; i < built.size(); ++i) EXPECT_EQ(built[i].value, i * 3);

  // Neighbouring bools written from different threads must not share a word.
  const std::vector<bool> odd = hm::parallel_map(1000, 8, [](std::size_t i) { return i % 2 == 1; });
  ASSERT_EQ(odd.size(), 1000u);
  for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(odd[i], i % 2 == 1);

  // A unique_ptr cannot be copied, so this compiles only if results are moved all the way to the
  // caller.
  const auto owned = hm::parallel_map(10, 2, [](std::size_t i) { return std::make_unique<std::size_t>(i); });
  for (std::size_t i = 0; i < owned.size(); ++i) EXPECT_EQ(*owned[i], i);
}

TEST(ParallelMap, VoidItemsRunOnceEach) {
  // Sized once and never grown, since atomics can be neither copied nor moved. A skipped item
  // would leave its count at 0 and a repeated one at 2.
  std::vector<std::atomic<int>> runs(200);
  hm::parallel_map(runs.size(), 5, [&](std::size_t i) { ++runs[i]; });
  for (const std::atomic<int>& count : runs) EXPECT_EQ(count.load(), 1);
}

std::string thread_name() {
  // Linux thread names take at most 16 bytes with the terminator, so 32 is enough; the zero fill
  // makes the result an empty string if the call fails.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(NamedThreadStarter, NamesEachThreadWithItsNumber) {
  std::mutex lock;
  std::set<std::string> names;
  hm::parallel_map(
      30, 3,
      [&](std::size_t) {
        const std::lock_guard guard(lock);
        names.insert(thread_name());
      },
      hm::named_thread_starter("pool-"));
  ASSERT_FALSE(names.empty());
  const std::set<std::string> allowed = {"pool-0", "pool-1", "pool-2"};
  // Checks that each name seen is an expected one, not that all three were seen, because a fast
  // thread may take every item.
  for (const std::string& name : names) EXPECT_TRUE(allowed.contains(name)) << name;
}

TEST(NamedThreadStarter, ANameTooLongLeavesTheThreadRunningUnnamed) {
  // 34 bytes, over the 15 that Linux accepts for a thread name, so setting it is refused.
  const std::string prefix = "a-prefix-far-beyond-fifteen-bytes-";
  const auto names = hm::parallel_map(
      4, 2, [](std::size_t) { return thread_name(); }, hm::named_thread_starter(prefix));
  ASSERT_EQ(names.size(), 4u);
  for (const std::string& name : names) EXPECT_EQ(name.find(prefix), std::string::npos);
}

// Background work at a lower priority must also push down the programs it runs (git for the report's
// history), and asking twice must not push the thread lower again.
TEST(ThreadPriority, LoweredOncePerThreadAndInheritedByTheProgramsItRuns) {
  int before = 0;
  int after = 0;
  int again = 0;
  std::string child;
  // A separate thread takes the lowering, because an unprivileged thread usually cannot raise its
  // priority again and later tests would inherit it. The join comes before the values are read, so
  // plain variables suffice.
  std::thread([&] {
    // On Linux each thread has its own nice value, and PRIO_PROCESS with a thread id reads that
    // thread's value.
    before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    hm::lower_this_thread_priority(3);
    after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    hm::lower_this_thread_priority(3);
    again = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // Run without arguments, `nice` prints the niceness it inherited.
    child = hm::process::run({"nice"}).out;
  }).join();
  // 19 is the highest nice value on Linux: starting from 0 gives 3, while starting from 18 gives
  // 19 and not 21.
  const int expected = std::min(before + 3, 19);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(again, expected);
  EXPECT_EQ(std::stoi(child), expected);
  // The thread that asked is the only one lowered.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

}  // namespace
