/*
 * Exercises a debouncing file watcher from its parts up to the whole: records and filters, the
 * handler without and with a loop, the watcher over a fake observer, then the inotify observer and
 * the watcher on real files. A notification enters through dispatch(), is filtered and turned into
 * a FileEvent, and waits under its path for the quiet interval if a loop is bound; otherwise it
 * reaches the callback within dispatch(). Where a test runs the loop itself, a dispatched record
 * counts as waiting only after the loop has had a turn. Where an observer or loop has its own
 * thread, results are gathered in a Recorder and awaited up to a deadline.
 */
#include "halvet_mordane/monitors/changeguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace {

namespace fs = std::filesystem;
namespace ts = halvet_mordane::test_support;
namespace jk = halvet_mordane::journalkit;
namespace aio = halvet_mordane::utils::aio;
using namespace halvet_mordane::monitors;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;  // generous: only a broken watcher ever waits this long

// Leaving out `dest` makes note("moved", src) a move whose destination is unknown, a case the
// handler has to cope with.
FileSystemNotification note(std::string kind, std::string src, std::optional<std::string> dest = std::nullopt,
                            bool is_directory = false) {
  return {std::move(kind), std::move(src), std::move(dest), is_directory};
}

// For a move the arguments run the other way round than in note(): `path` is the destination and
// `old` the source. The directory flag is fixed to false because directory notifications yield no
// record.
FileEvent event(FileEventType type, const std::string& path, std::optional<std::string> old = std::nullopt) {
  return FileEvent{type, path, false, old ? std::optional<fs::path>(*old) : std::nullopt};
}

// Records delivered by different timers come in no fixed order.
void sort_by_path(std::vector<FileEvent>& events) {
  // Only the path is compared, so two records for one path would end in unspecified order. The
  // tests that sort expect at most one record per path.
  std::sort(events.begin(), events.end(),
            [](const FileEvent& x, const FileEvent& y) { return x.path < y.path; });
}

// Thread-safe list of values with a wait for a condition, bounded by a deadline.
template <typename T>
class Recorder {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Hands out a copy, so a test can walk the values without the lock while another thread goes on
  // adding.
  std::vector<T> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  // True when `done` held for the values before the deadline.
  bool wait_for(const std::function<bool(const std::vector<T>&)>& done) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so values added earlier count as well. `done`
    // runs with the mutex held and must not call add() or values() on the same recorder, which
    // would lock the mutex a second time.
    return changed_.wait_for(lock, kDeadline, [&] { return done(values_); });
  }
  // More than `count` values also satisfy this; a test that needs an exact number has to check it
  // afterwards.
  bool wait_for_count(std::size_t count) {
    return wait_for([count](const std::vector<T>& values) { return values.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// Info-level records of the module's logger as "LEVEL message" lines.
class LogScope {
 public:
  std::vector<std::string> lines() const { return capture_.lines(" "); }

 private:
  // Capturing begins with the construction of the scope, so a test creates it before the actions
  // whose log lines it compares.
  halvet_mordane::test_support::LogCapture capture_{"halvet_mordane.monitors.changeguard", jk::Level::info};
};

// An event loop run by a thread of its own, as the owner's loop runs beside the notification thread.
class LoopThread {
 public:
  // The work guard keeps run() from returning while the loop has nothing to do. Without it the
  // thread could end before a test posts its first piece of work.
  LoopThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~LoopThread() {
    guard_.reset();
    // stop() makes run() return even if timers or handlers are still queued; these are not run any
    // more. The join then has to finish before the members are destroyed, since the thread is
    // using the context.
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }
  // Runs `callable` on the loop and waits for it.
  template <typename F>
  auto call(F callable) {
    // Blocks the calling thread until the result is there, so it is meant for threads other than
    // the loop's own. Whatever `callable` returns is passed on, which lets a test read loop-side
    // state without sharing it.
    return aio::call_on_loop(context_, std::move(callable)).get();
  }

 private:
  // The declaration order matters: members are initialised from top to bottom, and the thread,
  // which uses the context at once, has to come last.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// --- records -------------------------------------------------------------------------------------------

TEST(FileEvents, TypesCompareEqualToTheirText) {
  EXPECT_TRUE(FileEventType::MOVED == "moved");
  EXPECT_FALSE(FileEventType::MOVED == "MOVED");
  for (const auto type :
       {FileEventType::CREATED, FileEventType::MODIFIED, FileEventType::DELETED, FileEventType::MOVED}) {
    // Each type must survive the way to text and back; a text that names no type gives nullopt
    // rather than an error.
    EXPECT_EQ(file_event_type_from(to_string(type)), type);
  }
  EXPECT_EQ(file_event_type_from("closed"), std::nullopt);
}

TEST(FileEvents, DefaultsAndEquality) {
  const FileEvent record{FileEventType::CREATED, "/r/a.py"};
  EXPECT_FALSE(record.is_directory);
  EXPECT_EQ(record.old_path, std::nullopt);
  EXPECT_EQ(record, (FileEvent{FileEventType::CREATED, "/r/a.py"}));
  EXPECT_NE(record, (FileEvent{FileEventType::MODIFIED, "/r/a.py"}));
}

// --- filtering -------------------------------------------------------------------------------------------

TEST(Filtering, ScopeRulesThenIgnoreThenInclude) {
  // With both lists given, a path must pass three tests: its directories are in scope, no ignore
  // pattern meets it, and an include pattern does.
  const DebouncedEventHandler handler([](const std::vector<FileEvent>&) {}, 500,
                                      std::vector<std::string>{"*.log"}, std::vector<std::string>{"*.py"});
  // Each row shows which rule decides. a.log meets the ignore pattern; a.txt meets none but is not
  // a *.py file; node_modules/x.py would be included, yet its directory rules it out. .github is a
  // hidden directory that is let through all the same, and a.PY fails because the include pattern
  // is case-sensitive too.
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {
      {"/r/src/a.py", false},
      {"/r/src/a.log", true},
      {"/r/src/a.txt", true},
      {"/r/node_modules/x.py", true},
      {"/r/.hidden/x.py", true},
      {"/r/__pycache__/x.py", true},
      {"/r/.github/workflows/ci.py", false},
      {"/r/src/a.PY", true},
      // The scope rules are for directories: a file's own name is judged by the patterns alone, as
      // discovery lists such files.
      {"/r/src/__init__.py", false},
      {"/r/src/__main__.py", false},
      {"/r/src/.eslintrc.py", false},
  };
  for (const auto& c : cases) EXPECT_EQ(handler._should_ignore(c.path), c.ignored) << c.path;

  const DebouncedEventHandler by_path(
      [](const std::vector<FileEvent>&) {}, 500,
      std::vector<std::string>{"*/generated/*", "package-lock.json", "*.pyc"});
  EXPECT_TRUE(by_path._should_ignore("/r/src/generated/x.py"));  // a pattern with "/" meets the whole path
  // A pattern without "/" is compared with the file name, wherever the file lies, and has to cover
  // the name to its end: with ".bak" appended it no longer matches.
  EXPECT_TRUE(by_path._should_ignore("/r/web/package-lock.json"));
  EXPECT_FALSE(by_path._should_ignore("/r/web/package-lock.json.bak"));
  EXPECT_FALSE(by_path._should_ignore("/r/src/CACHE.PYC"));  // case-sensitive

  // An empty include list means everything, not nothing: it is replaced by the single pattern "*".
  const DebouncedEventHandler everything([](const std::vector<FileEvent>&) {}, 500, std::nullopt,
                                         std::vector<std::string>{});
  EXPECT_EQ(everything.include_patterns, (std::vector<std::string>{"*"}));
  EXPECT_FALSE(everything._should_ignore("/r/notes.txt"));
  // The directory rules look at the whole absolute path, including the part above the watched
  // root, so ".cache" rules out everything beneath it.
  EXPECT_TRUE(everything._should_ignore("/home/u/.cache/r/a.py"));  // a root below a rejected directory
}

TEST(Filtering, EventsFromNotifications) {
  const DebouncedEventHandler handler([](const std::vector<FileEvent>&) {});
  EXPECT_EQ(handler._create_event(note("created", "/r/a.py")), event(FileEventType::CREATED, "/r/a.py"));
  // A move is recorded under its destination, with the source as the old path.
  EXPECT_EQ(handler._create_event(note("moved", "/r/a.py", "/r/b.py")),
            event(FileEventType::MOVED, "/r/b.py", "/r/a.py"));
  // With no destination given, the source stands in for it, so the record has the same path at
  // both ends.
  EXPECT_EQ(handler._create_event(note("moved", "/r/a.py")),
            event(FileEventType::MOVED, "/r/a.py", "/r/a.py"));
  // Directories and unknown kinds of notification give no record at all; the caller has to expect
  // nullopt.
  EXPECT_EQ(handler._create_event(note("created", "/r/d", std::nullopt, true)), std::nullopt);
  EXPECT_EQ(handler._create_event(note("closed", "/r/a.py")), std::nullopt);
}

// --- the handler without a loop ---------------------------------------------------------------------------

TEST(UnboundHandler, EveryAcceptedNotificationIsDeliveredAtOnce) {
  std::vector<std::vector<FileEvent>> calls;
  // Without a loop the 500 ms interval plays no part: the callback runs inside dispatch(), which
  // is why the calls can be counted right after the last one without waiting.
  auto handler = std::make_shared<DebouncedEventHandler>(
      [&](const std::vector<FileEvent>& events) { calls.push_back(events); }, 500,
      std::vector<std::string>{"*.pyc"});
  // Three equal notifications stay three calls, as nothing merges them when there is no waiting
  // period.
  for (int i = 0; i < 3; ++i) handler->dispatch(note("modified", "/r/a.py"));
  // A new directory, a moved directory and a file that meets an ignore pattern must add nothing to
  // the three calls.
  handler->dispatch(note("created", "/r/dir", std::nullopt, true));
  handler->dispatch(note("moved", "/r/d1", "/r/d2", true));
  handler->dispatch(note("modified", "/r/a.pyc"));
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls)
    EXPECT_EQ(call, (std::vector<FileEvent>{event(FileEventType::MODIFIED, "/r/a.py")}));
  EXPECT_TRUE(handler->pending_keys().empty());
}

TEST(UnboundHandler, MovesAreJudgedByBothEnds) {
  // Collects the records of all calls in one list, so that the order across calls is compared as
  // well.
  std::vector<FileEvent> delivered;
  // An accepted destination gives a MOVED record that keeps its source, even if the source alone
  // would have been rejected. If only the source is accepted, the file has left and DELETED is
  // recorded for it. If neither end is accepted nothing is delivered, so the six moves below give
  // five records.
  auto handler = std::make_shared<DebouncedEventHandler>(
      [&](const std::vector<FileEvent>& events) {
        delivered.insert(delivered.end(), events.begin(), events.end());
      },
      500, std::vector<std::string>{"*.swp", "*~"});
  handler->dispatch(note("moved", "/r/.foo.py.tmp", "/r/foo.py"));      // an editor's save
  handler->dispatch(note("moved", "/r/foo.py.swp", "/r/foo.py"));       // from an ignored name
  handler->dispatch(note("moved", "/r/node_modules/x.py", "/r/x.py"));  // from out of scope
  handler->dispatch(note("moved", "/r/foo.py", "/r/foo.py~"));          // a backup rename: the file left
  handler->dispatch(note("moved", "/r/a.swp", "/r/b.swp"));             // never in scope
  handler->dispatch(note("moved", "/r/a.py", "/r/b.py"));
  EXPECT_EQ(delivered, (std::vector<FileEvent>{
                           event(FileEventType::MOVED, "/r/foo.py", "/r/.foo.py.tmp"),
                           event(FileEventType::MOVED, "/r/foo.py", "/r/foo.py.swp"),
                           event(FileEventType::MOVED, "/r/x.py", "/r/node_modules/x.py"),
                           event(FileEventType::DELETED, "/r/foo.py"),
                           event(FileEventType::MOVED, "/r/b.py", "/r/a.py"),
                       }));
}

// --- the handler on a loop
// ----------------------------------------------------------------------------------

struct BoundHandler : ::testing::Test {
  // This loop has no thread of its own: it runs on the test's thread, and only inside
  // run_until_complete(). Callbacks therefore run there too, and `calls` needs no lock.
  aio::Loop loop;
  Recorder<FileEvent> delivered;
  std::shared_ptr<DebouncedEventHandler> handler;
  int calls = 0;

  // `extra` runs last, after the record has been counted and stored. A test can let it throw and
  // still wait for that record with run_until().
  void bind(std::int64_t debounce_ms, std::function<void(const FileEvent&)> extra = {}) {
    handler = std::make_shared<DebouncedEventHandler>(
        [this, extra](const std::vector<FileEvent>& events) {
          ++calls;
          // On a loop too, each call carries exactly one record, so the number of calls equals the
          // number of records.
          EXPECT_EQ(events.size(), 1u);
          delivered.add(events.front());
          if (extra) extra(events.front());
        },
        debounce_ms);
    handler->set_loop(loop.context());
  }

  // Runs the loop until `count` records have been delivered, then `settle` longer so that a
  // record delivered by mistake would show.
  void run_until(std::size_t count, std::chrono::milliseconds settle = 0ms) {
    // `count` is the total since the start of the test, not the number still to come. With 0 the
    // loop simply runs for `settle`.
    loop.run_until_complete(wait_for(count, settle));
  }

  // A member coroutine rather than a lambda: a lambda's captures die with the temporary closure.
  asio::awaitable<void> wait_for(std::size_t count, std::chrono::milliseconds settle) {
    // Running out of time is not reported here; the expectation that follows in the test then
    // fails on the missing record.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (delivered.values().size() < count && std::chrono::steady_clock::now() < deadline) {
      // Sleeping in the coroutine gives the loop its turn to run hand-offs and timers. A blocking
      // wait such as Recorder::wait_for would hold up the very thread that has to deliver the
      // records.
      co_await aio::sleep(5ms);
    }
    co_await aio::sleep(settle);
  }

  // Writes `writes` times, 1 ms apart as far as the machine allows; `longest_gap` is the longest time
  // that passed between two writes (on a loaded machine it can exceed the quiet interval).
  asio::awaitable<void> write_burst(const std::string& path, int writes) {
    // Starting from the present time makes the first gap practically zero, so only real pauses
    // between writes raise `longest_gap`.
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < writes; ++i) {
      const auto now = std::chrono::steady_clock::now();
      longest_gap = std::max(longest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
      last = now;
      handler->dispatch(note("modified", path));
      // Besides spacing the writes, this lets the loop take in the hand-off just made and fire any
      // timer that is due.
      co_await aio::sleep(1ms);
    }
  }
  std::chrono::milliseconds longest_gap{0};
};

TEST_F(BoundHandler, TheLatestRecordPerPathWinsAfterTheQuietInterval) {
  // Five notifications for three paths must end in three records: "created" gives way to
  // "modified" for a.py and to "deleted" for b.py.
  bind(50);
  handler->dispatch(note("created", "/r/a.py"));
  handler->dispatch(note("modified", "/r/a.py"));
  handler->dispatch(note("created", "/r/b.py"));
  handler->dispatch(note("deleted", "/r/b.py"));
  handler->dispatch(note("modified", "/r/c.py"));
  // The extra 200 ms are four quiet intervals, long enough for the timer of a replaced record to
  // show itself if it were still running.
  run_until(3, 200ms);
  const auto values = delivered.values();
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(calls, 3);
  // Each path has its own timer, so the records are looked up one by one instead of compared in
  // order.
  EXPECT_NE(std::find(values.begin(), values.end(), event(FileEventType::MODIFIED, "/r/a.py")), values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), event(FileEventType::DELETED, "/r/b.py")), values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), event(FileEventType::MODIFIED, "/r/c.py")), values.end());
  EXPECT_TRUE(handler->pending_keys().empty());
}

TEST_F(BoundHandler, ABurstOfWritesEndsInOneRecord) {
  // Twenty writes about 1 ms apart take some 20 ms, far less than this interval, so each write
  // restarts the wait before it can end.
  constexpr auto kQuiet = 200ms;
  bind(kQuiet.count());
  loop.run_until_complete(write_burst("/r/a.py", 20));
  // Only a machine that stalled the burst for a whole quiet interval may have seen a record already.
  if (longest_gap < kQuiet) {
    EXPECT_EQ(calls, 0);  // still inside the quiet interval of the last write
    EXPECT_EQ(handler->pending_keys(), (std::vector<std::string>{"/r/a.py"}));
  }
  // What was written since the last record delivered ends in one more.
  const int before = calls;
  // In the usual run `before` is 0 and a record is waiting, so exactly one more call is expected.
  // After a stall some calls may already have been made, and the last write may have been
  // delivered too; then nothing waits and the number must stay as it is.
  const bool waiting = !handler->pending_keys().empty();
  if (waiting) run_until(static_cast<std::size_t>(before) + 1, 2 * kQuiet);
  EXPECT_EQ(calls, before + (waiting ? 1 : 0));
  // Guards against the opposite mistake: restarting the wait must not lose the burst altogether.
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(handler->pending_keys().empty());
}

TEST_F(BoundHandler, AFailingCallbackIsLoggedAndTheNextRecordStillArrives) {
  LogScope log;
  bind(20, [](const FileEvent& record) {
    if (record.path == "/r/bad.py") throw std::runtime_error("index exploded");
  });
  handler->dispatch(note("modified", "/r/bad.py"));
  // The failing record is delivered before the next is dispatched, so the second one shows that
  // the handler still works after an exception.
  run_until(1);
  handler->dispatch(note("modified", "/r/good.py"));
  run_until(2);
  EXPECT_EQ(delivered.values().back(), event(FileEventType::MODIFIED, "/r/good.py"));
  // Exactly one line, carrying the exception's own text. That run_until() returned normally shows
  // that the exception did not travel up through the loop.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR Error in file event callback: index exploded"}));
}

TEST_F(BoundHandler, CancelPendingDropsEverythingWaiting) {
  bind(50);
  for (const char* path : {"/r/a.py", "/r/b.py", "/r/c.py"}) handler->dispatch(note("modified", path));
  loop.run_until_complete(aio::sleep(0ms));  // the hand-offs reach the loop
  EXPECT_EQ(handler->pending_keys().size(), 3u);
  handler->cancel_pending();
  // A second cancellation finds nothing waiting and must do no harm.
  handler->cancel_pending();
  EXPECT_TRUE(handler->pending_keys().empty());
  // Cancelling does not shut the handler down: a later notification is scheduled and delivered as
  // usual. The 200 ms afterwards would reveal any of the three dropped records.
  handler->dispatch(note("modified", "/r/d.py"));
  run_until(1, 200ms);
  EXPECT_EQ(delivered.values(), (std::vector<FileEvent>{event(FileEventType::MODIFIED, "/r/d.py")}));
}

TEST_F(BoundHandler, HandOffsMadeBeforeACancelAreDroppedToo) {
  bind(20);
  handler->dispatch(note("modified", "/r/late.py"));  // posted, not yet run
  // No record is waiting yet at this point, so clearing the waiting ones would not be enough. The
  // hand-off already posted must also find itself cancelled when it runs, or a record would still
  // arrive after the cancellation.
  handler->cancel_pending();
  // Waits for no record and merely runs the loop for more than seven quiet intervals, in which the
  // hand-off and any timer it started would have shown.
  run_until(0, 150ms);
  EXPECT_EQ(calls, 0);
}

// An owner that must see every change at once takes what waits without waiting for the quiet
// intervals: each record once, in the order scheduled, a move's left-behind source included; what comes
// afterwards waits for its own interval again.
TEST_F(BoundHandler, DeliverPendingHandsOverEverythingWaitingInScheduleOrder) {
  // An interval of one hour: no timer can fire during the test, so every delivery seen comes from
  // deliver_pending().
  bind(3'600'000);
  handler->dispatch(note("created", "/r/a.py"));
  handler->dispatch(note("modified", "/r/b.py"));
  handler->dispatch(note("moved", "/r/c.py", "/r/d.py"));
  handler->dispatch(note("deleted", "/r/d.py"));  // the move's source is left to delete
  // Scheduling a path again moves it to the end. The order therefore goes from a, b, d to b, d, c,
  // a: the deletion of d.py replaces the waiting move and adds one for its source c.py, and then
  // a.py goes behind them.
  handler->dispatch(note("modified", "/r/a.py"));
  loop.run_until_complete(aio::sleep(0ms));  // the hand-offs reach the loop
  ASSERT_EQ(handler->pending_keys().size(), 4u);
  EXPECT_EQ(handler->deliver_pending(), 4u);
  EXPECT_EQ(delivered.values(),
            (std::vector<FileEvent>{
                event(FileEventType::MODIFIED, "/r/b.py"), event(FileEventType::DELETED, "/r/d.py"),
                event(FileEventType::DELETED, "/r/c.py"), event(FileEventType::MODIFIED, "/r/a.py")}));
  EXPECT_TRUE(handler->pending_keys().empty());
  // With nothing waiting the call returns 0 and does not invoke the callback.
  EXPECT_EQ(handler->deliver_pending(), 0u);
  handler->dispatch(note("modified", "/r/b.py"));
  loop.run_until_complete(aio::sleep(50ms));
  EXPECT_EQ(handler->pending_keys(), (std::vector<std::string>{"/r/b.py"}));
  // Still the four calls from before: the new record for b.py waits for its own hour, as the early
  // delivery does not switch debouncing off.
  EXPECT_EQ(calls, 4);
}

// The timers of records taken early never deliver them a second time.
TEST_F(BoundHandler, RecordsDeliveredEarlyAreNotDeliveredAgainByTheirTimers) {
  LogScope log;
  bind(30, [](const FileEvent& record) {
    if (record.path == "/r/bad.py") throw std::runtime_error("index exploded");
  });
  handler->dispatch(note("modified", "/r/bad.py"));
  handler->dispatch(note("modified", "/r/good.py"));
  loop.run_until_complete(aio::sleep(0ms));
  // The bad record throws during this delivery as well, and the good one behind it must still be
  // handed over.
  const std::size_t early = handler->deliver_pending();
  run_until(2, 300ms);  // ten intervals: a timer left running would have fired
  EXPECT_EQ(calls, 2);
  EXPECT_LE(early, 2u);  // a machine slow enough lets the timers win; they still deliver once
  // A single log line shows that the failed record is not tried again when its timer would have
  // been due.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR Error in file event callback: index exploded"}));
}

// What waited at a move's source happened to a file that is gone: the move alone is delivered.
TEST_F(BoundHandler, AModificationBeforeAMoveGivesWayToTheMove) {
  bind(50);
  handler->dispatch(note("modified", "/r/a.py"));
  handler->dispatch(note("moved", "/r/a.py", "/r/b.py"));
  // One record is awaited, then three more intervals pass in which a separate record for a.py
  // would turn up.
  run_until(1, 150ms);
  EXPECT_EQ(delivered.values(), (std::vector<FileEvent>{event(FileEventType::MOVED, "/r/b.py", "/r/a.py")}));
}

// Saved, moved and saved again within the quiet interval: the source still leaves the index.
TEST_F(BoundHandler, ASaveMoveSaveKeepsTheMove) {
  bind(50);
  handler->dispatch(note("modified", "/r/a.py"));
  handler->dispatch(note("moved", "/r/a.py", "/r/b.py"));
  handler->dispatch(note("modified", "/r/b.py"));
  run_until(1, 150ms);
  // A plain MODIFIED for b.py would have hidden that a.py is gone, so the waiting move outlives
  // the later save.
  EXPECT_EQ(delivered.values(), (std::vector<FileEvent>{event(FileEventType::MOVED, "/r/b.py", "/r/a.py")}));
}

// Moved twice: the first move's source is removed, the second's destination indexed.
TEST_F(BoundHandler, AMoveThatWaitedAtTheSourceStillRemovesItsOwnSource) {
  bind(50);
  handler->dispatch(note("moved", "/r/a.py", "/r/b.py"));
  // The first move waits under b.py, with a.py as its source. The second takes that record away
  // and waits under c.py with b.py as source. Nothing would mention a.py any more, so a DELETED
  // record is put in for it.
  handler->dispatch(note("moved", "/r/b.py", "/r/c.py"));
  run_until(2, 150ms);
  auto values = delivered.values();
  sort_by_path(values);
  EXPECT_EQ(values, (std::vector<FileEvent>{event(FileEventType::DELETED, "/r/a.py"),
                                            event(FileEventType::MOVED, "/r/c.py", "/r/b.py")}));
  EXPECT_TRUE(handler->pending_keys().empty());
}

// Moves that chain, swap and come back within the quiet interval: each record is waiting under its
// own path, and what is delivered leaves the index as a rebuild of the final tree would find it.
TEST_F(BoundHandler, ChainedSwappedAndReturningMovesLeaveEachPathAsItEnds) {
  struct Case {
    const char* name;
    std::vector<FileSystemNotification> notes;
    std::vector<FileEvent> expected;  // sorted by path
  };
  // In the swap, t.py holds "from a" and a.py holds "from b" when t.py moves on to b.py. The
  // record at t.py is dropped, but its source a.py already has a record and gets no deletion. In
  // the second case the new file at a.py is spared likewise. In the third, both x.py and k.py lose
  // a waiting move, so their sources s1.py and s2.py are each recorded as deleted.
  const std::vector<Case> cases = {
      {"a swap through a temporary file",
       {note("moved", "/r/a.py", "/r/t.py"), note("moved", "/r/b.py", "/r/a.py"),
        note("moved", "/r/t.py", "/r/b.py")},
       {event(FileEventType::MOVED, "/r/a.py", "/r/b.py"),
        event(FileEventType::MOVED, "/r/b.py", "/r/t.py")}},
      {"moved, a new file at the source, moved on",
       {note("moved", "/r/a.py", "/r/b.py"), note("created", "/r/a.py"), note("moved", "/r/b.py", "/r/c.py")},
       {event(FileEventType::CREATED, "/r/a.py"), event(FileEventType::MOVED, "/r/c.py", "/r/b.py")}},
      {"two moves onto one path",
       {note("moved", "/r/s1.py", "/r/x.py"), note("moved", "/r/s2.py", "/r/k.py"),
        note("moved", "/r/x.py", "/r/k.py")},
       {event(FileEventType::MOVED, "/r/k.py", "/r/x.py"), event(FileEventType::DELETED, "/r/s1.py"),
        event(FileEventType::DELETED, "/r/s2.py")}},
  };
  bind(50);
  // The fixture goes on collecting across the cases; `seen` marks where the records of the current
  // case begin.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    for (const FileSystemNotification& n : c.notes) handler->dispatch(n);
    loop.run_until_complete(aio::sleep(0ms));
    // Every record waits under the path it is for.
    for (const std::string& key : handler->pending_keys()) {
      // Must stop the test on failure, because the next line reads through the result.
      ASSERT_TRUE(handler->pending_event(key)) << c.name;
      EXPECT_EQ(handler->pending_event(key)->path.native(), key) << c.name;
    }
    // Also empties the handler before the next case: the cases reuse the same names, and a record
    // left waiting would mix with the new moves.
    run_until(seen + c.expected.size(), 150ms);
    const std::vector<FileEvent> all = delivered.values();
    std::vector<FileEvent> values(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    sort_by_path(values);
    EXPECT_EQ(values, c.expected) << c.name;
  }
}

// A waiting move is the only mention of its source: later records for the destination keep it.
TEST_F(BoundHandler, AMoveKeepsItsSourceWhenTheDestinationChangesAgain) {
  bind(50);
  handler->dispatch(note("moved", "/r/a.py", "/r/b.py"));
  handler->dispatch(note("modified", "/r/b.py"));
  run_until(1, 150ms);
  EXPECT_EQ(delivered.values(), (std::vector<FileEvent>{event(FileEventType::MOVED, "/r/b.py", "/r/a.py")}));
}

TEST_F(BoundHandler, AMovedFileDeletedAtOnceLeavesBothPlaces) {
  bind(50);
  handler->dispatch(note("moved", "/r/a.py", "/r/b.py"));
  // The deletion replaces the move that waited under b.py. It must not swallow the move's source,
  // so a second deletion is recorded for a.py.
  handler->dispatch(note("deleted", "/r/b.py"));
  run_until(2, 150ms);
  auto values = delivered.values();
  sort_by_path(values);
  EXPECT_EQ(values, (std::vector<FileEvent>{event(FileEventType::DELETED, "/r/a.py"),
                                            event(FileEventType::DELETED, "/r/b.py")}));
}

TEST_F(BoundHandler, ANewRecordAtTheSourceTakesPrecedence) {
  bind(50);
  handler->dispatch(note("moved", "/r/a.py", "/r/b.py"));
  handler->dispatch(note("created", "/r/a.py"));  // a new file where the old one was
  // Deleting b.py would normally record its source a.py as deleted too. A record already waiting
  // for a.py wins, otherwise the new file there would be lost from the index.
  handler->dispatch(note("deleted", "/r/b.py"));
  run_until(2, 150ms);
  auto values = delivered.values();
  sort_by_path(values);
  EXPECT_EQ(values, (std::vector<FileEvent>{event(FileEventType::CREATED, "/r/a.py"),
                                            event(FileEventType::DELETED, "/r/b.py")}));
}

TEST_F(BoundHandler, RescanRequestsReachTheOwnerOnTheLoop) {
  LogScope log;
  bind(50);
  // A default id belongs to no thread, so the comparison below also fails if the callback was
  // never called.
  std::thread::id seen;
  handler->rescan_callback = [&] { seen = std::this_thread::get_id(); };
  // The request comes from another thread, which has ended before the loop gets its turn. The
  // callback can therefore have this thread's id only if it was posted to the loop and not called
  // directly.
  std::thread notifier([&] { handler->on_rescan(); });
  notifier.join();
  loop.run_until_complete(aio::sleep(0ms));
  EXPECT_EQ(seen, std::this_thread::get_id());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING File change notifications were lost; changes may have been missed"}));
}

// --- the watcher with a fake observer ---------------------------------------------------------------------

struct FakeObservers {
  struct Fake : Observer {
    explicit Fake(FakeObservers& owner_in) : owner(owner_in) {}
    void schedule(std::shared_ptr<NotificationHandler> handler_in, const std::string& path_in,
                  bool recursive_in) override {
      handler = std::move(handler_in);
      path = path_in;
      recursive = recursive_in;
    }
    void start() override {
      // Thrown before `started` is set, like a service that cannot watch its root.
      if (owner.fail_start) throw halvet_mordane::utils::OSError(ENOENT, "No such file or directory", path);
      started = true;
    }
    void stop() override { stopped = true; }
    bool join(double timeout) override {
      // Noted with the owner and not in the fake, because the watcher lets go of the fake once it
      // has stopped.
      owner.join_timeouts.push_back(timeout);
      // False tells the watcher that the observer's thread has not ended within the timeout.
      return !owner.hang;
    }
    // The fake calls back into its owner, so in each test the FakeObservers object is declared
    // before the watcher and outlives it.
    FakeObservers& owner;
    std::shared_ptr<NotificationHandler> handler;
    std::string path;
    bool recursive = false;
    bool started = false;
    bool stopped = false;
  };

  ObserverFactory factory() {
    return [this] {
      auto fake = std::make_unique<Fake>(*this);
      // The plain pointer is noted before ownership passes to the watcher. It is good only while
      // the watcher holds the observer, so tests use it before calling stop().
      made.push_back(fake.get());
      return fake;
    };
  }

  std::vector<Fake*> made;  // owned by the watcher while it runs
  std::vector<double> join_timeouts;
  bool fail_start = false;
  bool hang = false;
};

TEST(Watcher, PatternListsAndConstruction) {
  // Ignore patterns passed in are added in front of the defaults, not put in their place: 1 + 14 =
  // 15. An empty include list becomes "*", as it does in the handler.
  const Changeguard guard("/r", {}, 500, std::vector<std::string>{"*.tmp"}, std::vector<std::string>{});
  ASSERT_EQ(guard.ignore_patterns.size(), 15u);
  EXPECT_EQ(guard.ignore_patterns.front(), "*.tmp");
  EXPECT_EQ(std::vector<std::string>(guard.ignore_patterns.begin() + 1, guard.ignore_patterns.end()),
            default_ignores());
  EXPECT_EQ(guard.include_patterns, (std::vector<std::string>{"*"}));
  EXPECT_EQ(guard._handler->ignore_patterns, guard.ignore_patterns);
  // The watcher is given milliseconds and the handler keeps seconds: 500 ms become 0.5.
  EXPECT_EQ(guard._handler->debounce_s, 0.5);
  EXPECT_FALSE(guard.is_running());
  EXPECT_EQ(default_ignores().size(), 14u);
  EXPECT_EQ(default_ignores()[12], "yarn.lock");
}

TEST(Watcher, CreateFromAPlainMap) {
  const auto plain = create_changeguard("/r", {});
  EXPECT_EQ(plain->debounce_ms, 500);
  EXPECT_EQ(plain->ignore_patterns, default_ignores());
  EXPECT_EQ(plain->include_patterns, (std::vector<std::string>{"*"}));
  EXPECT_EQ(create_changeguard("/r", {}, {{"debounce_ms", 100}})->debounce_ms, 100);
  // Keys that are not known are passed over without an error.
  EXPECT_EQ(create_changeguard("/r", {}, {{"unrelated", 1}})->debounce_ms, 500);
  const auto custom =
      create_changeguard("/r", {}, {{"ignore_patterns", {"*.md"}}, {"include_patterns", {"*.py"}}});
  EXPECT_EQ(custom->ignore_patterns.front(), "*.md");
  EXPECT_EQ(custom->include_patterns, (std::vector<std::string>{"*.py"}));
  // A value of the wrong type is refused, not converted or replaced by the default. The same goes
  // for a single string where a list of patterns is expected.
  EXPECT_THROW(create_changeguard("/r", {}, {{"debounce_ms", "soon"}}), halvet_mordane::utils::TypeError);
  EXPECT_THROW(create_changeguard("/r", {}, {{"ignore_patterns", "*.md"}}), halvet_mordane::utils::TypeError);
}

TEST(Watcher, CreateFromSettingsAlreadyRead) {
  // Settings with no field set must give the same watcher as no settings at all, so both are built
  // and compared field by field.
  const auto defaults = create_changeguard("/r", {}, halvet_mordane::monitors::ChangeguardSettings{});
  const auto plain = create_changeguard("/r", {});
  EXPECT_EQ(defaults->debounce_ms, plain->debounce_ms);
  EXPECT_EQ(defaults->ignore_patterns, plain->ignore_patterns);
  EXPECT_EQ(defaults->include_patterns, plain->include_patterns);
  const auto custom = create_changeguard(
      "/r", {},
      halvet_mordane::monitors::ChangeguardSettings{.debounce_ms = 5000,
                                                    .ignore_patterns = std::vector<std::string>{"*.md"},
                                                    .include_patterns = std::vector<std::string>{"*.py"}});
  EXPECT_EQ(custom->debounce_ms, 5000);
  EXPECT_EQ(custom->ignore_patterns.front(), "*.md");
  EXPECT_EQ(custom->include_patterns, (std::vector<std::string>{"*.py"}));
}

TEST(Watcher, StartTwiceStopTwiceAndRestart) {
  FakeObservers fakes;
  LogScope log;
  Changeguard guard("/r", {}, 500, std::nullopt, std::nullopt, fakes.factory());
  guard.stop();  // not running: nothing at all
  guard.start();
  // A second start while running makes no second observer, as the count below shows.
  guard.start();
  ASSERT_EQ(fakes.made.size(), 1u);
  EXPECT_TRUE(fakes.made[0]->started);
  EXPECT_EQ(fakes.made[0]->path, "/r");
  EXPECT_TRUE(fakes.made[0]->recursive);
  EXPECT_EQ(fakes.made[0]->handler, guard._handler);
  EXPECT_TRUE(guard.is_running());
  guard.stop();
  guard.stop();
  EXPECT_FALSE(guard.is_running());
  EXPECT_EQ(guard._observer, nullptr);
  // stop() has been called three times by now, but only the one that ended a running period waited
  // for the observer, with a limit of 5 seconds.
  EXPECT_EQ(fakes.join_timeouts, (std::vector<double>{5.0}));
  // Each period gets a new observer, while the handler is kept.
  guard.start();
  ASSERT_EQ(fakes.made.size(), 2u);
  EXPECT_EQ(fakes.made[1]->handler, guard._handler);  // the same handler across periods
  guard.stop();
  // Four lines for two periods: the calls that had no effect log nothing.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO Started watching /r for file changes", "INFO Stopped watching for file changes",
                "INFO Started watching /r for file changes", "INFO Stopped watching for file changes"}));
}

TEST(Watcher, AFailedStartLeavesItStopped) {
  FakeObservers fakes;
  fakes.fail_start = true;
  Changeguard guard("/missing", {}, 500, std::nullopt, std::nullopt, fakes.factory());
  // The observer's error reaches the caller unchanged in type.
  EXPECT_THROW(guard.start(), halvet_mordane::utils::OSError);
  EXPECT_FALSE(guard.is_running());
  // The observer made for the failed start stays in place even though the watcher does not count
  // as running.
  EXPECT_NE(guard._observer, nullptr);
  guard.stop();
  EXPECT_NE(guard._observer, nullptr);  // stop does nothing while not running
}

TEST(Watcher, AnObserverThatDoesNotEndIsDropped) {
  FakeObservers fakes;
  fakes.hang = true;
  LogScope log;
  Changeguard guard("/r", {}, 500, std::nullopt, std::nullopt, fakes.factory());
  guard.start();
  // The join reports failure, yet stop() still completes: the watcher lets the observer go and
  // counts as stopped instead of waiting on.
  guard.stop();
  EXPECT_FALSE(guard.is_running());
  EXPECT_EQ(guard._observer, nullptr);
  // Only the last line is compared, which leaves open what is logged about the failed join.
  EXPECT_EQ(log.lines().back(), "INFO Stopped watching for file changes");
}

TEST(Watcher, WithoutALoopRecordsArriveOnTheNotificationThread) {
  FakeObservers fakes;
  Recorder<std::thread::id> threads;
  Changeguard guard(
      "/r", [&](const std::vector<FileEvent>&) { threads.add(std::this_thread::get_id()); }, 500,
      std::nullopt, std::nullopt, fakes.factory());
  guard.start();
  std::thread notifier([&] {
    for (int i = 0; i < 3; ++i) fakes.made[0]->handler->dispatch(note("modified", "/r/a.py"));
  });
  // Read before join(), since a joined thread object no longer has an id.
  const auto notifier_id = notifier.get_id();
  notifier.join();
  // Three equal ids mean that no notification was merged and each callback ran within dispatch()
  // on the notifying thread.
  EXPECT_EQ(threads.values(), (std::vector<std::thread::id>(3, notifier_id)));
  guard.stop();
}

TEST(Watcher, StopFromAnotherThreadPostsTheCancellation) {
  FakeObservers fakes;
  int calls = 0;
  // Nothing runs this loop in the background; it advances only in poll() and run_for(), which lets
  // the test look at the state between the steps.
  asio::io_context loop;
  Changeguard guard(
      "/r", [&](const std::vector<FileEvent>&) { ++calls; }, 20, std::nullopt, std::nullopt, fakes.factory());
  guard.start(&loop);
  fakes.made[0]->handler->dispatch(note("modified", "/r/a.py"));
  loop.poll();  // the hand-off runs: one record waits
  ASSERT_EQ(guard._handler->pending_keys().size(), 1u);
  guard.stop();  // this thread is not running the loop: the cancellation is posted
  // The waiting records are handled on the loop, so stop() leaves them alone from here and the
  // record is still there.
  EXPECT_EQ(guard._handler->pending_keys().size(), 1u);
  // The posted cancellation runs first and the record is gone; 200 ms are ten intervals, in which
  // its timer would otherwise have called back.
  loop.run_for(200ms);
  EXPECT_TRUE(guard._handler->pending_keys().empty());
  EXPECT_EQ(calls, 0);
}

TEST(Watcher, StopWithAStoppedLoopCancelsAtOnce) {
  FakeObservers fakes;
  asio::io_context loop;
  Changeguard guard("/r", {}, 20, std::nullopt, std::nullopt, fakes.factory());
  guard.start(&loop);
  fakes.made[0]->handler->dispatch(note("modified", "/r/a.py"));
  loop.poll();
  ASSERT_EQ(guard._handler->pending_keys().size(), 1u);
  // A stopped loop would not run a posted cancellation. stop() therefore has to cancel by itself,
  // which the check below sees without running the loop again.
  loop.stop();
  guard.stop();
  EXPECT_TRUE(guard._handler->pending_keys().empty());
}

TEST(Watcher, StopOnTheLoopThreadCancelsAtOnce) {
  FakeObservers fakes;
  asio::io_context loop;
  Changeguard guard("/r", {}, 1000, std::nullopt, std::nullopt, fakes.factory());
  guard.start(&loop);
  fakes.made[0]->handler->dispatch(note("modified", "/r/a.py"));
  // A number the test cannot produce otherwise, so that a 0 at the end proves the posted function
  // ran.
  std::size_t after_stop = 99;
  // Posted after the hand-off above, so the record is already waiting when stop() is called. The
  // interval of 1000 ms is longer than the whole run, which rules out that the timer emptied the
  // list.
  asio::post(loop, [&] {
    guard.stop();
    after_stop = guard._handler->pending_keys().size();
  });
  loop.run_for(100ms);
  EXPECT_EQ(after_stop, 0u);
}

// A flush on the loop: the observer catches up first (a fake has nothing to catch up with), then the
// waiting records reach the callback on the loop, and `done` is told their number after them.
TEST(Watcher, FlushDeliversTheWaitingRecordsOnTheLoopThenSaysHowMany) {
  FakeObservers fakes;
  aio::Loop loop;
  std::vector<std::string> seen;
  Changeguard guard(
      "/r", [&](const std::vector<FileEvent>& events) { seen.push_back(events.front().path.string()); },
      3'600'000, std::nullopt, std::nullopt, fakes.factory());
  guard.start(&loop.context());
  for (const char* path : {"/r/a.py", "/r/b.py"}) fakes.made[0]->handler->dispatch(note("modified", path));
  std::optional<std::size_t> told;
  std::vector<std::string> seen_when_told;
  // The lambda is a named local and lives until the loop has finished the coroutine, so its
  // captures stay valid across the wait.
  auto flush = [&]() -> asio::awaitable<void> {
    aio::Event done;
    guard.flush([&](std::size_t count) {
      told = count;
      // A copy taken at the moment of the answer: comparing it later shows that the records had
      // arrived before `done` was called, not merely by the end of the test.
      seen_when_told = seen;
      done.set();
    });
    // `done` is a local that the flush callback sets, so the coroutine stays until that has
    // happened; the timeout keeps a missing answer from hanging the test.
    co_await aio::with_timeout(done.wait(), kDeadline);
  };
  loop.run_until_complete(flush());
  EXPECT_EQ(told, 2u);
  EXPECT_EQ(seen_when_told, (std::vector<std::string>{"/r/a.py", "/r/b.py"}));
  EXPECT_TRUE(guard._handler->pending_keys().empty());
  guard.stop();
  // Stopped: nothing waits, and `done` is told so at once.
  told.reset();
  // The loop is not run again after this, so the answer must come from within flush() itself.
  guard.flush([&](std::size_t count) { told = count; });
  EXPECT_EQ(told, 0u);
}

// --- the Linux notification service on real files
// -----------------------------------------------------------

// Raw notifications as the observer reports them, on its own thread.
class RecordingHandler : public NotificationHandler {
 public:
  void on_created(const FileSystemNotification& event) override { record(event); }
  void on_modified(const FileSystemNotification& event) override { record(event); }
  void on_deleted(const FileSystemNotification& event) override { record(event); }
  void on_moved(const FileSystemNotification& event) override { record(event); }
  // A rescan has no path, so it is noted as an entry with an empty one and tests look for it with
  // saw("rescan", "").
  void on_rescan() override { notes.add({"rescan", "", std::nullopt, false}); }

  // Searches everything reported so far and waits for more until the deadline. It proves that a
  // notification came, not when or how often. The destination is compared only if one is given.
  bool saw(const std::string& kind, const std::string& path,
           const std::optional<std::string>& dest = std::nullopt) {
    return notes.wait_for([&](const std::vector<FileSystemNotification>& all) {
      return std::any_of(all.begin(), all.end(), [&](const FileSystemNotification& n) {
        return n.event_type == kind && n.src_path == path && (!dest || n.dest_path == dest);
      });
    });
  }

  Recorder<FileSystemNotification> notes;

 private:
  // Virtual so that a derived handler can hold up the observer's thread before a notification is
  // noted.
  virtual void record(const FileSystemNotification& event) { notes.add(event); }
};

struct RealTree : ::testing::Test {
  ts::TempDir dir;
  std::string root;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::unique_ptr<Observer> observer;

  void SetUp() override { root = dir.path().string(); }
  // The observer's thread reports to the handler, so it is stopped and joined before the fixture
  // goes away. This also covers tests that end early on a failed assertion.
  void TearDown() override {
    if (observer) {
      observer->stop();
      EXPECT_TRUE(observer->join(10.0));
    }
  }
  // Called by each test after its starting files are in place, so that these are not reported as
  // new.
  void watch(InotifyOptions options = {}) {
    observer = make_inotify_observer(std::move(options));
    observer->schedule(handler, root, true);
    observer->start();
  }
  std::string at(const std::string& relative) const { return root + "/" + relative; }
};

TEST_F(RealTree, CreateModifyDeleteRename) {
  ts::write_file(dir / "old.py", "x");
  watch();
  ts::write_file(dir / "a.py", "print(1)\n");
  // Waiting here before the rename lets the observer finish with the new file under its first
  // name.
  EXPECT_TRUE(handler->saw("created", at("a.py")));
  EXPECT_TRUE(handler->saw("modified", at("a.py")));
  fs::rename(dir / "a.py", dir / "b.py");
  EXPECT_TRUE(handler->saw("moved", at("a.py"), at("b.py")));
  fs::remove(dir / "old.py");
  EXPECT_TRUE(handler->saw("deleted", at("old.py")));
}

TEST_F(RealTree, NewDirectoriesAreWatchedAndTheirContentsReported) {
  watch();
  fs::create_directories(dir / "pkg" / "sub");
  // inotify watches single directories, not trees. The file may be written before `sub` has a
  // watch, so the observer has to look through a new directory for what is already in it.
  ts::write_file(dir / "pkg" / "sub" / "early.py", "x");
  EXPECT_TRUE(handler->saw("created", at("pkg/sub/early.py")));
  // The new directories have watches of their own by now.
  ts::write_file(dir / "pkg" / "sub" / "later.py", "x");
  EXPECT_TRUE(handler->saw("created", at("pkg/sub/later.py")));
  ts::write_file(dir / "pkg" / "sub" / "later.py", "y");
  EXPECT_TRUE(handler->saw("modified", at("pkg/sub/later.py")));
}

TEST_F(RealTree, ADirectoryMovedWithinTheTreeReportsItsFilesMovedAndKeepsWatching) {
  ts::write_file(dir / "old" / "inner" / "m.py", "x");
  watch();
  // The kernel reports one rename, that of the directory. The moves of the files below it have to
  // be worked out by the observer.
  fs::rename(dir / "old", dir / "new");
  EXPECT_TRUE(handler->saw("moved", at("old"), at("new")));
  EXPECT_TRUE(handler->saw("moved", at("old/inner/m.py"), at("new/inner/m.py")));
  // An inotify watch stays with the directory when it is renamed. The event must nevertheless
  // carry the new path, so the observer has to update the paths it keeps for its watches.
  ts::write_file(dir / "new" / "inner" / "m.py", "changed");
  EXPECT_TRUE(handler->saw("modified", at("new/inner/m.py")));
}

TEST_F(RealTree, MovesInAndOutOfTheTree) {
  // A rename works only within one file system, so both temporary directories have to lie on the
  // same one.
  ts::TempDir outside;
  ts::write_file(outside / "in.py", "x");
  ts::write_file(outside / "pkg" / "p.py", "x");
  ts::write_file(dir / "out.py", "x");
  ts::write_file(dir / "gone" / "g.py", "x");
  watch();
  // The kernel reports only the arriving half of such a move, with no source inside the tree, so
  // it counts as a creation. For a directory moved in, the files it brings are reported too.
  fs::rename(outside / "in.py", dir / "in.py");
  EXPECT_TRUE(handler->saw("created", at("in.py")));
  fs::rename(outside / "pkg", dir / "pkg");
  EXPECT_TRUE(handler->saw("created", at("pkg/p.py")));
  // Only the leaving half is seen here, so the file counts as deleted.
  fs::rename(dir / "out.py", outside / "out.py");
  EXPECT_TRUE(handler->saw("deleted", at("out.py")));
  // A directory leaving the tree takes its files along unreported: only a rescan can tell.
  fs::rename(dir / "gone", outside / "gone");
  EXPECT_TRUE(handler->saw("deleted", at("gone")));
  EXPECT_TRUE(handler->saw("rescan", ""));
}

// A request to catch up is answered only once every change made before it has been reported; a move
// out of the tree is settled then instead of after its wait for a second half.
TEST_F(RealTree, ASyncIsAnsweredAfterEverythingQueuedBeforeIt) {
  ts::TempDir outside;
  ts::write_file(dir / "leaving.py", "x");
  InotifyOptions options;
  options.move_pair_wait_seconds = 3600;  // only the catch-up can settle the move out
  watch(std::move(options));
  for (int round = 0; round < 3; ++round) {
    const std::string name = "file" + std::to_string(round) + ".py";
    ts::write_file(dir / name, "x");
    // Only the last round has a move without a second half; the first two show that plain changes
    // are caught up with, and that a sync can be repeated.
    if (round == 2) fs::rename(dir / "leaving.py", outside / "leaving.py");
    Recorder<std::vector<FileSystemNotification>> answered;
    // The list is copied at the moment of the answer. What is reported afterwards cannot make up
    // for something missing from it.
    observer->sync([&] { answered.add(handler->notes.values()); });
    ASSERT_TRUE(answered.wait_for_count(1));
    const std::vector<FileSystemNotification> before = answered.values().front();
    auto reported = [&](const std::string& kind, const std::string& path) {
      return std::any_of(before.begin(), before.end(), [&](const FileSystemNotification& n) {
        return n.event_type == kind && n.src_path == path;
      });
    };
    EXPECT_TRUE(reported("created", at(name))) << round;
    if (round == 2) {
      EXPECT_TRUE(reported("deleted", at("leaving.py")));
    }
  }
  // Once the thread has ended, a request is answered at once.
  observer->stop();
  ASSERT_TRUE(observer->join(10.0));
  bool answered_at_once = false;
  // A plain bool is enough: the answer comes within the call, on this thread, as the observer's
  // thread has ended.
  observer->sync([&] { answered_at_once = true; });
  EXPECT_TRUE(answered_at_once);
}

TEST_F(RealTree, SkippedDirectoriesGetNoWatch) {
  ts::write_file(dir / "node_modules" / "dep" / "x.js", "x");
  InotifyOptions options;
  // Returning true for a directory's name keeps it, and with it everything below, from being
  // watched.
  options.skip_directory = [](std::string_view name, std::string_view) { return name == "node_modules"; };
  watch(std::move(options));
  ts::write_file(dir / "node_modules" / "dep" / "x.js", "changed");
  // Serves as an end mark. inotify delivers events in order, so once the marker has been reported,
  // anything from node_modules written before it would be in the list as well.
  ts::write_file(dir / "marker.py", "x");
  ASSERT_TRUE(handler->saw("created", at("marker.py")));
  for (const auto& n : handler->notes.values())
    EXPECT_FALSE(n.src_path.starts_with(at("node_modules/"))) << n.src_path;
}

TEST_F(RealTree, AMissingRootFailsTheStart) {
  observer = make_inotify_observer();
  observer->schedule(handler, at("missing"), true);
  EXPECT_THROW(observer->start(), halvet_mordane::utils::OSError);
  // The observer was not started successfully; without it TearDown has nothing to stop or join.
  observer.reset();
}

// A handler that holds the observer's thread on its first notification, so that the kernel's queue
// overflows meanwhile.
class BlockingHandler : public RecordingHandler {
 public:
  // Held by the test while the queue is to fill up; releasing it lets the observer's thread go on.
  std::mutex gate;

 private:
  // The lock is taken and given back at once, since it serves only as a barrier. When the gate is
  // open, notifications pass straight through.
  void record(const FileSystemNotification& event) override {
    { std::lock_guard wait(gate); }
    notes.add(event);
  }
};

TEST_F(RealTree, AQueueOverflowRebuildsTheWatchesAndAsksForARescan) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  // Skipped as well when the limit is large, because the loop below makes twice as many changes as
  // the queue holds.
  if (!(limit_file >> limit) || limit <= 0 || limit > 200000) GTEST_SKIP() << "unknown inotify queue limit";
  auto blocking = std::make_shared<BlockingHandler>();
  handler = blocking;
  // Locked before the watch starts, so that the very first notification is held up. If the test
  // ends early, the lock is released on the way out and TearDown can still join the thread.
  std::unique_lock held(blocking->gate);
  watch();
  ts::write_file(dir / "first.py", "x");  // the observer's thread blocks on this one
  // Alternating between two files: the kernel merges an event only with an identical one just before.
  ts::write_file(dir / "a.txt", "x");
  ts::write_file(dir / "b.txt", "x");
  for (long i = 0; i <= 2 * limit; ++i) {  // twice: a read may have taken a bufferful already
    // The files alternate with each step and the mode with every second one: a 0600, b 0600, a
    // 0644, b 0644. Each change from the third on thus really alters the file's mode.
    ASSERT_EQ(::chmod((dir / (i % 2 == 0 ? "a.txt" : "b.txt")).c_str(), (i / 2) % 2 == 0 ? 0600 : 0644), 0);
  }
  held.unlock();
  EXPECT_TRUE(handler->saw("rescan", ""));
  ts::write_file(dir / "after.py", "x");
  // A new file is still noticed after the overflow, so the rebuilt watches work.
  EXPECT_TRUE(handler->saw("created", at("after.py")));
}

// --- the whole watcher on real files
// ------------------------------------------------------------------------------

struct WatchedRepository : ::testing::Test {
  ts::TempDir dir;
  LoopThread loop;
  Recorder<FileEvent> delivered;
  std::unique_ptr<Changeguard> guard;

  // Only builds the watcher. Each test starts it after laying out its files, and some replace it
  // with one of their own first.
  void SetUp() override {
    guard = std::make_unique<Changeguard>(
        dir.path(),
        [this](const std::vector<FileEvent>& events) {
          for (const auto& e : events) delivered.add(e);
        },
        50);
  }
  void TearDown() override { guard->stop(); }

  fs::path at(const std::string& relative) const { return dir.path() / relative; }
  bool arrives(const FileEvent& wanted) {
    // Compares whole records, including the old path, and also finds those that came before the
    // call.
    return delivered.wait_for([&](const std::vector<FileEvent>& all) {
      return std::find(all.begin(), all.end(), wanted) != all.end();
    });
  }
};

TEST_F(WatchedRepository, AnEditorSaveThroughAHiddenTemporaryFileReachesTheIndex) {
  ts::write_file(at("foo.py"), "old\n");
  guard->start(&loop.context());
  ts::write_file(at(".foo.py.tmp"), "new\n");
  fs::rename(at(".foo.py.tmp"), at("foo.py"));
  EXPECT_TRUE(arrives(FileEvent{FileEventType::MOVED, at("foo.py"), false, at(".foo.py.tmp")}));
  // The temporary name may appear as the old path of the move, but not as the path of any record.
  for (const auto& e : delivered.values()) EXPECT_NE(e.path, at(".foo.py.tmp"));
}

TEST_F(WatchedRepository, ABackupRenameSaveLeavesTheFileIndexed) {
  ts::write_file(at("foo.py"), "old\n");
  guard->start(&loop.context());
  // The rename counts as foo.py leaving. Its deletion waits out the quiet interval, and the file
  // written next under the same name replaces it before it is delivered.
  fs::rename(at("foo.py"), at("foo.py~"));
  ts::write_file(at("foo.py"), "new\n");
  fs::remove(at("foo.py~"));
  ASSERT_TRUE(delivered.wait_for([&](const std::vector<FileEvent>& all) {
    return std::any_of(all.begin(), all.end(), [&](const FileEvent& e) { return e.path == at("foo.py"); });
  }));
  const auto values = delivered.values();
  for (const auto& e : values) {
    EXPECT_NE(e.path, at("foo.py~"));
    if (e.path == at("foo.py")) {
      // A DELETED here would drop from the index a file that still exists.
      EXPECT_NE(e.event_type, FileEventType::DELETED);
    }
  }
}

// A save followed at once by a flush reaches the callback before `done`, with a quiet interval far
// longer than the test: the flush alone delivered it.
TEST_F(WatchedRepository, AFlushRightAfterASaveDeliversIt) {
  // Takes the place of the watcher built in SetUp, which has not been started.
  guard = std::make_unique<Changeguard>(
      dir.path(),
      [this](const std::vector<FileEvent>& events) {
        for (const auto& e : events) delivered.add(e);
      },
      3'600'000);
  ts::write_file(at("src/app.py"), "");
  guard->start(&loop.context());
  for (int round = 0; round < 3; ++round) {
    ts::write_file(at("src/app.py"), "version " + std::to_string(round));
    // A new file is first created and then written; the later record wins, which is why MODIFIED
    // is expected for it below.
    ts::write_file(at("src/new" + std::to_string(round) + ".py"), "x");
    Recorder<std::pair<std::size_t, std::vector<FileEvent>>> told;
    // flush() is called on the loop's thread. call() returns as soon as flush() does, and the
    // answer may come later, so `told` is awaited separately before it goes out of scope.
    loop.call([&] { guard->flush([&](std::size_t count) { told.add({count, delivered.values()}); }); });
    ASSERT_TRUE(told.wait_for_count(1));
    const auto [count, seen] = told.values().front();
    // Two files were written, so two records were waiting. The count covers this round alone,
    // while `seen` also holds the records of earlier rounds.
    EXPECT_EQ(count, 2u) << round;
    EXPECT_NE(std::find(seen.begin(), seen.end(), FileEvent{FileEventType::MODIFIED, at("src/app.py")}),
              seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        FileEvent{FileEventType::MODIFIED, at("src/new" + std::to_string(round) + ".py")}),
              seen.end());
  }
  // Asked on the loop's thread, where the handler's waiting records are changed.
  EXPECT_TRUE(loop.call([&] { return guard->_handler->pending_keys().empty(); }));
}

TEST_F(WatchedRepository, FileChangesArriveDebouncedOnTheLoopThread) {
  const auto loop_thread = loop.call([] { return std::this_thread::get_id(); });
  std::vector<std::thread::id> threads;
  // The callback adds ids on the loop's thread while the list belongs to the test's thread, so
  // both sides take this lock.
  std::mutex threads_lock;
  guard = std::make_unique<Changeguard>(
      dir.path(),
      [&](const std::vector<FileEvent>& events) {
        {
          std::lock_guard lock(threads_lock);
          threads.push_back(std::this_thread::get_id());
        }
        for (const auto& e : events) delivered.add(e);
      },
      50);
  ts::write_file(at("src/app.py"), "");
  guard->start(&loop.context());
  ts::write_file(at("src/app.py"), "a");
  ts::write_file(at("src/app.py"), "ab");
  ts::write_file(at("notes.log"), "ignored by default");
  ts::write_file(at("node_modules/x.js"), "out of scope");
  // Awaited before the rename: a modification still waiting at the source would give way to the
  // move and not be delivered.
  EXPECT_TRUE(arrives(FileEvent{FileEventType::MODIFIED, at("src/app.py")}));
  fs::rename(at("src/app.py"), at("src/main.py"));
  // Likewise awaited before the removal, which would otherwise turn the waiting move into two
  // deletions.
  EXPECT_TRUE(arrives(FileEvent{FileEventType::MOVED, at("src/main.py"), false, at("src/app.py")}));
  fs::remove(at("src/main.py"));
  EXPECT_TRUE(arrives(FileEvent{FileEventType::DELETED, at("src/main.py")}));
  // The callback refers to locals of this test, so the watcher is stopped here and not left to
  // TearDown.
  guard->stop();
  for (const auto& e : delivered.values()) {
    EXPECT_NE(e.path, at("notes.log"));
    EXPECT_NE(e.path, at("node_modules/x.js"));
  }
  std::lock_guard lock(threads_lock);
  // Every callback, whichever file it was for, must have run on the loop's thread and not on the
  // observer's.
  for (const auto& id : threads) EXPECT_EQ(id, loop_thread);
}

}  // namespace
