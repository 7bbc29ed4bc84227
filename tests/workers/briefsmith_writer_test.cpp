// The report writer: artifact locations, atomic replacement, one run per repository with trailing
// passes, the rate limit of unforced refreshes, failures, and forced calls that meet a running run.
// The writer's clock is a fake one moved by the tests; generators are stand-ins that count their
// calls, block where a test holds them, or fail.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "halvet_mordane/workers/briefsmith.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"
#include "workers/briefsmith_fixture.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ReportIndex;
using test_support::write_file;

// The logger that LogCapture listens to in this file. Tests that expect a count of 0 depend on
// this name as much as those that expect 1, since a wrong name would make them pass without
// checking anything.
constexpr const char* kLogger = "halvet_mordane.workers.briefsmith";

// Time stands still until a test calls `advance`, so limits and deadlines are reached exactly and
// no test sleeps for them. `lock_` guards only this class's own fields and is separate from the
// mutex that the writer hands to `wait_until`.
class FakeClock : public WriterClock {
 public:
  double monotonic() override {
    std::lock_guard guard(lock_);
    return now_;
  }
  void advance(double seconds) {
    std::lock_guard guard(lock_);
    now_ += seconds;
  }
  // Waits briefly for real; the caller re-checks its state and this clock's time.
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, double) override {
    {
      // `lock_` is given up before the wait below. Held across it, it would block `monotonic` and
      // `advance` for the whole wait, and could deadlock with a thread that holds the other mutex
      // and asks for the time.
      std::lock_guard guard(lock_);
      waiters_.insert(std::this_thread::get_id());
    }
    // The deadline argument is ignored and the wait lasts at most a millisecond, because `advance`
    // does not notify `changed`. The short poll is what lets a waiter see that fake time has
    // moved.
    changed.wait_for(lock, std::chrono::milliseconds(1));
  }
  // How many threads have waited on this clock so far.
  std::size_t waiters() {
    std::lock_guard guard(lock_);
    return waiters_.size();
  }

 private:
  std::mutex lock_;
  double now_ = 1000.0;
  // Ids are added and never taken out, so a thread that polls a hundred times counts once. The
  // tests read a growing size as "a new thread has begun to wait".
  std::set<std::thread::id> waiters_;
};

// A one-shot signal between threads.
class Signal {
 public:
  // A promise can be fulfilled once, and a second call would throw. That is why the hooks below
  // raise a signal only for one given pass number.
  void raise() { promise_.set_value(); }
  // Returns at once if the signal was raised earlier, so it does not matter which thread gets
  // there first.
  void wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  // Must stay below `promise_`: members are initialised in the order of declaration, and this one
  // is taken from the promise.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Spins with no time limit, so a condition that never comes true hangs the test instead of failing
// it.
void wait_for(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

// Stand-in generators: each pass writes its number into both files and runs the test's hook first.
struct Passes {
  // Goes up when the report generator starts, not when a pass succeeds. The graph generator runs
  // first and therefore writes `count + 1`. In the first pass it sees 0 and writes 1, then the
  // report generator raises the count to 1, so both files carry the same number.
  std::atomic<int> count = 0;
  // The hooks default to empty functions so that the generators can call them unchecked. They are
  // read by the thread that runs the pass, so a test replaces them only while no run is going on.
  std::function<void(int pass)> before_report = [](int) {};
  std::function<void(int pass)> before_graph = [](int) {};

  // Both lambdas capture `this`, so the object must outlive any writer that was given them.
  ReportGenerators generators() {
    return {[this](storage::Repository&, const fs::path&) {
              int pass = count + 1;
              before_graph(pass);
              return "{\"pass\": " + std::to_string(pass) + "}";
            },
            [this](storage::Repository&, const fs::path&) {
              // Counted before the hook runs, so a pass whose hook throws has still used up its
              // number: after a success and a failure the count is 2.
              int pass = ++count;
              before_report(pass);
              return "pass " + std::to_string(pass) + " — ü\n";
            }};
  }
};

// Members are built in the order of declaration and destroyed in reverse. `writer` comes last
// because it takes the clock and the generators that point into `passes`, and it must be gone
// before they are.
class WriterTest : public ::testing::Test {
 protected:
  fs::path root() const { return index.root(); }
  fs::path report() const { return report_path(index.root()); }
  fs::path graph() const { return graph_path(index.root()); }

  // Many tests lean on the default options being forced and swallowing errors. Two plain `write()`
  // calls without a clock step make two passes, and a failure comes back as an empty optional.
  std::optional<fs::path> write(WriteReportOptions options = {}) {
    return writer.write_report(index.repository(), root(), options);
  }

  ReportIndex index;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Passes passes;
  ReportWriter writer{clock, passes.generators()};
};

// --- locations and atomic writes ----------------------------------------------------------------------

TEST(ArtifactLocationsTest, JoinOnlyLexically) {
  // None of these paths needs to exist. The third one keeps its `..`, where normalising would have
  // given `x/memory/...`, and a relative root gives a relative result.
  EXPECT_EQ(report_path("/r/x"), fs::path("/r/x/memory/codebase-index/REPORT.md"));
  EXPECT_EQ(graph_path("/r/x"), fs::path("/r/x/memory/codebase-index/graph.json"));
  EXPECT_EQ(index_db_path("rel/../x"), fs::path("rel/../x/memory/codebase-index/index.db"));
  EXPECT_TRUE(report_path("relative").is_relative());
}

// Sorted because a directory iterator promises no order. Hidden names are included, so a temporary
// file left behind shows up in whole-list comparisons.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A repository that commits `memory` as a link to a directory of its choice gets no report there.
TEST(StagedReportTest, AnIndexDirectoryReachedThroughALinkIsRefused) {
  test_support::TempDir temp;
  const fs::path root = temp / "repo";
  fs::create_directories(root);
  fs::create_directories(temp / "outside");
  fs::create_directory_symlink(temp / "outside", root / "memory");
  // The constructor itself must refuse, before it creates anything. The check after it would find
  // a directory or temporary file made through the link.
  EXPECT_THROW(StagedReport(root, "graph", "report"), utils::ValueError);
  EXPECT_TRUE(fs::is_empty(temp / "outside"));
}

// The report of a rebuild is written before its index is adopted and appears only once that has
// committed: until `publish` the old files stand; a staged report never published leaves no trace.
TEST(StagedReportTest, OldFilesStandUntilPublishedAndNothingIsLeftBehind) {
  test_support::TempDir temp;
  const fs::path root = temp / "repo";
  const fs::path dir = root / "memory" / "codebase-index";
  write_file(graph_path(root), "old graph");
  write_file(report_path(root), "old report");
  {
    StagedReport staged(root, "new graph", "new report");
    EXPECT_EQ(read_file(graph_path(root)), "old graph");
    EXPECT_EQ(read_file(report_path(root)), "old report");
    // The two old files and the two staged ones: staging happens in the target directory itself.
    EXPECT_EQ(names_in(dir).size(), 4u);
  }
  // The first object went out of scope unpublished, and its destructor removed both temporaries.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"REPORT.md", "graph.json"}));
  EXPECT_EQ(read_file(report_path(root)), "old report");

  StagedReport staged(root, "new graph", "new report");
  EXPECT_EQ(staged.publish(), report_path(root));
  EXPECT_EQ(read_file(graph_path(root)), "new graph");
  EXPECT_EQ(read_file(report_path(root)), "new report");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"REPORT.md", "graph.json"}));
  // An object can be published once; a repeated call is treated as a programming error and not as
  // a harmless repeat.
  EXPECT_THROW(staged.publish(), std::logic_error);
}

TEST(StagedReportTest, AFailedMoveKeepsTheGraphItMadeAndLeavesNoTemporary) {
  test_support::TempDir temp;
  const fs::path root = temp / "repo";
  // Writing a file below REPORT.md makes that name a non-empty directory, which a file cannot
  // replace. The graph's move, which comes first, still succeeds.
  write_file(report_path(root) / "inside", "a directory stands where the report should go");
  StagedReport staged(root, "new graph", "new report");
  EXPECT_THROW(staged.publish(), std::system_error);
  EXPECT_EQ(read_file(graph_path(root)), "new graph");
  // Checked while `staged` is still alive, so the failed `publish` has cleaned up by itself and
  // did not leave that to the destructor.
  EXPECT_EQ(names_in(root / "memory" / "codebase-index"),
            (std::vector<std::string>{"REPORT.md", "graph.json"}));
  EXPECT_TRUE(fs::is_directory(report_path(root)));
}

// --- runs, passes and the rate limit ----------------------------------------------------------------------

TEST_F(WriterTest, ForcedRunWritesGraphThenReportAndClearsPending) {
  test_support::LogCapture log(kLogger);
  // The hook runs before the report's text exists, so finding the graph on disk at this moment
  // proves the order of the two writes.
  passes.before_report = [&](int) { EXPECT_EQ(read_file(graph()), "{\"pass\": 1}"); };
  EXPECT_FALSE(writer.refresh_pending(root()));
  EXPECT_EQ(write(), report());
  EXPECT_EQ(read_file(report()), "pass 1 — ü\n");
  // The writer also leaves a `.gitignore` beside the two artifacts, which a bare StagedReport does
  // not.
  EXPECT_EQ(names_in(report().parent_path()),
            (std::vector<std::string>{".gitignore", "REPORT.md", "graph.json"}));
  EXPECT_EQ(log.count("Repo report written to " + report().string() + " (graph: " + graph().string() + ")"),
            1);
  EXPECT_FALSE(writer.refresh_pending(root()));
}

// The clock starts at 1000.0. At 1059.9 the call is put off, and at 1060.0 it runs, so a full
// sixty seconds is enough. The forced call at the end comes with no clock step after the second
// pass.
TEST_F(WriterTest, UnforcedRefreshesRunAtMostOncePerMinute) {
  EXPECT_EQ(write({.force = false}), report());  // the first one runs at once
  EXPECT_EQ(passes.count, 1);

  clock->advance(59.9);
  EXPECT_EQ(write({.force = false}), report());  // deferred: the existing report answers
  EXPECT_EQ(passes.count, 1);
  EXPECT_TRUE(writer.refresh_pending(root()));

  clock->advance(0.1);
  EXPECT_EQ(write({.force = false}), report());
  EXPECT_EQ(passes.count, 2);
  EXPECT_FALSE(writer.refresh_pending(root()));

  EXPECT_EQ(write({.force = true}), report());  // forced calls ignore the limit
  EXPECT_EQ(passes.count, 3);
}

TEST_F(WriterTest, DeferredCallWithoutReportFileAnswersNothing) {
  EXPECT_EQ(write({.force = false}), report());
  fs::remove(report());
  // The clock has not moved since the first run, so this call is deferred. The lost file does not
  // make it generate again; it only leaves the refresh pending.
  EXPECT_EQ(write({.force = false}), std::nullopt);
  EXPECT_TRUE(writer.refresh_pending(root()));
  EXPECT_EQ(write({.force = true}), report());  // what the next quiet index pass does
  EXPECT_FALSE(writer.refresh_pending(root()));
}

// The rate limit is kept per path text. The second spelling names the same directory, yet it runs
// at once with the clock unmoved, and the returned path keeps its `/.`.
TEST_F(WriterTest, DifferentPathTextsAreDifferentRepositories) {
  EXPECT_EQ(write({.force = false}), report());
  const fs::path other_spelling = root() / ".";
  EXPECT_EQ(writer.write_report(index.repository(), other_spelling, {.force = false}),
            report_path(other_spelling));
  EXPECT_EQ(passes.count, 2);
}

// The first pass is held inside the report generator while two more calls arrive. Both are
// answered without waiting, and together they cause one extra pass, so the count ends at 2 and not
// 3. The trailing pass is not held back by the rate limit, as fake time never moves.
TEST_F(WriterTest, CallDuringRunFoldsIntoOneTrailingPass) {
  Signal in_pass, release;
  passes.before_report = [&](int pass) {
    if (pass == 1) {
      in_pass.raise();
      release.wait();
    }
  };
  auto first = std::async(std::launch::async, [&] { return write({.force = false}); });
  in_pass.wait();
  EXPECT_EQ(write({.force = false}), std::nullopt);  // no report file yet
  EXPECT_EQ(write({.force = false}), std::nullopt);  // a second request folds into the same pass
  release.raise();
  EXPECT_EQ(first.get(), report());
  EXPECT_EQ(passes.count, 2);
  EXPECT_EQ(read_file(report()), "pass 2 — ü\n");
  EXPECT_FALSE(writer.refresh_pending(root()));
}

TEST_F(WriterTest, RunStopsAfterThreePassesAndLeavesTheRestPending) {
  // The hook calls the writer from within its own run, which would deadlock if the writer kept its
  // lock while generating. Each pass asks for another: passes 2 and 3 answer the first two
  // requests, and the third request stays pending.
  passes.before_report = [&](int pass) {
    // Folded in: answered at once with the report of the previous pass, when there is one.
    EXPECT_EQ(write({.force = false}).has_value(), pass > 1);
  };
  EXPECT_EQ(write(), report());
  EXPECT_EQ(passes.count, 3);
  EXPECT_TRUE(writer.refresh_pending(root()));
}

// --- failures ---------------------------------------------------------------------------------------------

TEST_F(WriterTest, FailureIsLoggedAndAnsweredWithNothing) {
  EXPECT_EQ(write(), report());
  test_support::LogCapture log(kLogger);
  // The second pass fails after its graph was written, which is why the graph says 2 while the
  // report still says 1.
  passes.before_report = [](int) { throw std::runtime_error("database is locked"); };
  EXPECT_EQ(write(), std::nullopt);
  EXPECT_EQ(log.count("Repo report generation failed"), 1);
  EXPECT_TRUE(writer.refresh_pending(root()));
  // The new graph stands beside the previous report.
  EXPECT_EQ(read_file(graph()), "{\"pass\": 2}");
  EXPECT_EQ(read_file(report()), "pass 1 — ü\n");
  // The answer is a fixed text; the exception's own message appears in the log's domain and not
  // here.
  EXPECT_EQ(writer.report_result(index.repository(), root()),
            nlohmann::ordered_json({{"error", "report generation failed (see log)"}}));
}

TEST_F(WriterTest, GraphFailureLeavesBothArtifactsUntouched) {
  EXPECT_EQ(write(), report());
  // The throw comes before anything of this pass is written, and before the count goes up, so both
  // files keep the number 1.
  passes.before_graph = [](int) { throw std::runtime_error("no such table: edges"); };
  EXPECT_EQ(write(), std::nullopt);
  EXPECT_EQ(read_file(graph()), "{\"pass\": 1}");
  EXPECT_EQ(read_file(report()), "pass 1 — ü\n");
}

TEST_F(WriterTest, AnIndexDirectoryReachedThroughALinkGetsNoReport) {
  test_support::TempDir outside;
  // This works only while a fresh index root has no `memory` entry of its own, since creating a
  // link over an existing name fails.
  fs::create_directory_symlink(outside.path(), root() / "memory");
  EXPECT_THROW(write({.force = true, .swallow_errors = false}), utils::ValueError);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// `std::out_of_range` is chosen because wrapping it in a general runtime error would fail the
// check. An error handed to the caller is not logged as well, but the refresh still counts as
// pending.
TEST_F(WriterTest, UnswallowedFailureReachesTheCallerUnchanged) {
  test_support::LogCapture log(kLogger);
  passes.before_report = [](int) { throw std::out_of_range("generator broke"); };
  EXPECT_THROW(write({.force = false, .swallow_errors = false}), std::out_of_range);
  EXPECT_EQ(log.count("Repo report generation failed"), 0);
  EXPECT_TRUE(writer.refresh_pending(root()));
  passes.before_report = [](int) {};
  // If the failed run were still marked as running, this forced call would wait for it on a clock
  // that nobody advances, and the test would hang.
  EXPECT_EQ(write(), report());  // the record is free again
}

// --- forced calls meeting a running run --------------------------------------------------------------------

class ForcedDuringRunTest : public WriterTest {
 protected:
  void SetUp() override {
    EXPECT_EQ(write(), report());  // an old report exists from here on
    passes.before_report = [this](int pass) {
      if (pass == 2) {
        in_pass.raise();
        release.wait();
        // Read only after `release`, so a test may set the flag at any time before it raises that
        // signal.
        if (fail_held_pass) throw std::runtime_error("database is locked");
      }
    };
    running = std::async(std::launch::async, [this] { return write(); });
    in_pass.wait();
  }

  // Starts a forced call and returns once it is waiting for the running run.
  std::future<std::optional<fs::path>> forced_call(bool swallow_errors = true) {
    // Taken before the thread starts, so that a higher number can only come from the new call.
    std::size_t waiters_before = clock->waiters();
    // `swallow_errors` is captured by value because the thread goes on after this function has
    // returned and its parameter is gone.
    auto call = std::async(std::launch::async, [this, swallow_errors] {
      return write({.force = true, .swallow_errors = swallow_errors});
    });
    // Without this wait a test could release the held pass before the forced call arrived, and
    // that call would then start a run of its own.
    wait_for([&] { return clock->waiters() > waiters_before; });
    return call;
  }

  Signal in_pass, release;
  bool fail_held_pass = false;
  // Declared last and so destroyed first: its destructor waits for the thread while the signals
  // that the hook uses still exist.
  std::future<std::optional<fs::path>> running;
};

// Pass 2 had begun before the forced call, so its result may predate what the caller wants
// covered. The call is answered only after pass 3, which the same run adds.
TEST_F(ForcedDuringRunTest, WaitsForTheTrailingPassThatCoversIt) {
  auto forced = forced_call();
  release.raise();
  EXPECT_EQ(forced.get(), report());
  EXPECT_EQ(running.get(), report());
  EXPECT_EQ(passes.count, 3);  // the held pass and the one the forced call asked for
  EXPECT_EQ(read_file(report()), "pass 3 — ü\n");
}

TEST_F(ForcedDuringRunTest, FailedRunIsAFailureOfTheWaitingCallToo) {
  test_support::LogCapture log(kLogger);
  fail_held_pass = true;
  auto forced = forced_call();
  release.raise();
  EXPECT_EQ(forced.get(), std::nullopt);  // although the old report is still there
  EXPECT_EQ(running.get(), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(report()));
  EXPECT_EQ(read_file(report()), "pass 1 — ü\n");
  // One record from the run that failed and one from the call that waited for it.
  EXPECT_EQ(log.count("Repo report generation failed"), 2);
  EXPECT_TRUE(writer.refresh_pending(root()));
}

// The failure crosses from the running thread to the waiter, which asked to see errors. The
// running call swallows the same failure and answers with nothing.
TEST_F(ForcedDuringRunTest, FailedRunReachesAnUnswallowingWaiter) {
  fail_held_pass = true;
  auto forced = forced_call(/*swallow_errors=*/false);
  release.raise();
  EXPECT_THROW(forced.get(), std::runtime_error);
  EXPECT_EQ(running.get(), std::nullopt);
}

TEST_F(ForcedDuringRunTest, WaitThatRunsOutIsAFailure) {
  auto forced = forced_call();
  auto strict = forced_call(/*swallow_errors=*/false);
  // Advancing by exactly the limit is enough to end both waits. `release` is still down, so
  // neither call can have been answered by the end of the run.
  clock->advance(kForcedWaitS);
  EXPECT_EQ(forced.get(), std::nullopt);
  EXPECT_THROW(strict.get(), ReportWaitTimeout);
  release.raise();
  // Waiters that gave up do not disturb the run, which still finishes with a report.
  EXPECT_EQ(running.get(), report());
}

// The status answer waits like a forced call. It is started by hand because its result type
// differs from that of `forced_call`.
TEST_F(ForcedDuringRunTest, StatusAnswerReportsTheFailedRun) {
  fail_held_pass = true;
  std::size_t waiters_before = clock->waiters();
  auto answer =
      std::async(std::launch::async, [this] { return writer.report_result(index.repository(), root()); });
  wait_for([&] { return clock->waiters() > waiters_before; });
  release.raise();
  EXPECT_EQ(answer.get(), nlohmann::ordered_json({{"error", "report generation failed (see log)"}}));
  running.get();
}

// Passes 1 and 2 each ask for another, which brings the run to its limit of three. The forced call
// arrives during pass 3, and no trailing pass may follow, so the waiter wakes and makes pass 4
// itself.
TEST_F(WriterTest, ForcedCallLeftOverByThePassLimitRunsItself) {
  Signal in_third, release;
  std::future<std::optional<fs::path>> forced;
  passes.before_report = [&](int pass) {
    if (pass < 3) write({.force = false});  // keep the run busy
    if (pass == 3) {
      in_third.raise();
      release.wait();
    }
  };
  auto running = std::async(std::launch::async, [&] { return write(); });
  in_third.wait();
  std::size_t waiters_before = clock->waiters();
  forced = std::async(std::launch::async, [&] { return write({.force = true}); });
  wait_for([&] { return clock->waiters() > waiters_before; });
  release.raise();
  EXPECT_EQ(running.get(), report());
  EXPECT_EQ(forced.get(), report());
  EXPECT_EQ(passes.count, 4);
  EXPECT_EQ(read_file(report()), "pass 4 — ü\n");
  EXPECT_FALSE(writer.refresh_pending(root()));
}

// --- the status answer and the real generators
// --------------------------------------------------------------

TEST_F(WriterTest, StatusAnswerOnSuccess) {
  nlohmann::ordered_json answer = writer.report_result(index.repository(), root());
  // Compared as dumped text, so the order of the keys counts along with their values.
  EXPECT_EQ(answer.dump(),
            nlohmann::ordered_json(
                {{"generated", true}, {"report_path", report().string()}, {"graph_path", graph().string()}})
                .dump());
}

TEST(DefaultWriterTest, PublishesTheGeneratedArtifacts) {
  ReportIndex index;
  auto file = index.file("src/ü.py", "python");
  index.symbol(file, "f", "function", "u.f", 1, true);
  ReportWriter writer;
  ASSERT_EQ(writer.write_report(index.repository(), index.root()), report_path(index.root()));

  std::string graph = read_file(graph_path(index.root()));
  EXPECT_NE(graph.find(R"({"path": "src/ü.py", "language": "python", "symbols": 1, "component": null})"),
            std::string::npos)
      << graph;
  EXPECT_NE(graph.back(), '\n');
  std::string report = read_file(report_path(index.root()));
  EXPECT_EQ(report.rfind("# Repo Report — shop\n", 0), 0u);
  EXPECT_NE(report.find("- `f` (function) — src/ü.py:1\n"), std::string::npos) << report;
  for (const fs::path& artifact : {graph_path(index.root()), report_path(index.root())}) {
    // The word `struct` is needed, as `stat` is also the name of a function.
    struct stat info {};
    ASSERT_EQ(::stat(artifact.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner and
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST(DefaultWriterTest, EveryPassReadsTheIndexAfresh) {
  ReportIndex index;
  auto file = index.file("src/a.py", "python");
  index.symbol(file, "first", "function", "a.first", 1, true);
  ReportWriter writer;
  ASSERT_EQ(writer.write_report(index.repository(), index.root()), report_path(index.root()));
  // Added between two forced writes by the same writer. Index reads kept from the first pass would
  // miss it in the report and leave the graph's count at 1.
  index.symbol(file, "second", "function", "a.second", 2, true);
  ASSERT_EQ(writer.write_report(index.repository(), index.root()), report_path(index.root()));

  std::string report = read_file(report_path(index.root()));
  EXPECT_NE(report.find("- `second` (function) — src/a.py:2\n"), std::string::npos) << report;
  EXPECT_NE(
      read_file(graph_path(index.root())).find(R"("path": "src/a.py", "language": "python", "symbols": 2)"),
      std::string::npos);
}

TEST(DefaultWriterTest, AGraphOfOneRepositoryNeverFeedsTheReportOfAnother) {
  ReportIndex first;
  ReportIndex second;
  first.symbol(first.file("src/one.py", "python"), "one", "function", "one.one", 1, true);
  second.symbol(second.file("src/two.py", "python"), "two", "function", "two.two", 1, true);
  ReportGenerators generators = default_report_generators();

  // The text is thrown away; the call matters for the reads it leaves for the report of the same
  // repository. The other repository's report is then asked for without a graph of its own first.
  generators.graph_text(first.repository(), first.root());
  std::string report = generators.report_text(second.repository(), second.root());
  EXPECT_NE(report.find("- `two` (function) — src/two.py:1\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("src/one.py"), std::string::npos) << report;
  // The first repository's reads still wait for its own report.
  report = generators.report_text(first.repository(), first.root());
  EXPECT_NE(report.find("- `one` (function) — src/one.py:1\n"), std::string::npos) << report;
}

TEST(DefaultWriterTest, ProcessWriterSwallowsADatabaseFailure) {
  ReportIndex index;
  // With the database closed the first read fails, so the graph is never written. This test uses
  // the free functions, which share one writer for the process, in place of a writer of its own.
  index.db().close();
  test_support::LogCapture log(kLogger);
  EXPECT_EQ(write_report(index.repository(), index.root()), std::nullopt);
  EXPECT_EQ(log.count("Repo report generation failed"), 1);
  EXPECT_TRUE(refresh_pending(index.root()));
  EXPECT_FALSE(fs::exists(report_path(index.root()).parent_path() / "graph.json"));
  EXPECT_THROW(write_report(index.repository(), index.root(), {.swallow_errors = false}), std::exception);
}

}  // namespace
}  // namespace halvet_mordane::workers
