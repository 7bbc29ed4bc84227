// The index status answer over real indexes, and the tool timing statistics of the process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::keys_of;

using test_support::IndexedRepo;

// Compares the JSON of the two status handlers with exact expected values, building real indexes
// for one and filling the process's timing collector for the other. The IndexStatus tests share
// one 40-file index and only read it, while tests that record errors, drop a table or need other
// files build their own. Expected hints come from the constant and helper below, so a change of
// wording in the handler has to be repeated there. The timing tests share global state, which
// their fixture empties before and after each test.
constexpr std::string_view kOrientation =
    "For orientation read memory/codebase-index/REPORT.md; for subsystem questions use "
    "wiki(action=\"ask\", query=...).";

// The caller supplies the percent sign in `progress`, and a leading "~" when the figure is an
// estimate rather than one passed to the handler.
std::string indexing_hint(std::string_view progress, std::string_view wait) {
  return "Full index in progress (" + std::string(progress) +
         "). Check status(action=\"check\") again after " + std::string(wait) + " for completion.";
}

// A repository of `files` small Python modules, indexed.
void index_modules(IndexedRepo& repo, int files) {
  // The number goes into the path, function and class names, so no two modules share a definition.
  // Each file yields at least a function and a class, which the symbol count check below relies
  // on.
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    repo.write("pkg/mod" + n + ".py", "def work" + n + "(x):\n    return x + " + n + "\n\n\nclass Box" + n +
                                          ":\n    def get(self):\n        return " + n + "\n");
  }
  repo.index();
}

// The table name is joined into the SQL text, as a bound parameter cannot name a table. COUNT(*)
// without GROUP BY returns exactly one row even for an empty table, so there is a row to
// dereference.
std::int64_t rows_in(storage::Repository& repo, const char* table) {
  return storage::as_int((*testing_database(repo).fetchone(std::string("SELECT COUNT(*) FROM ") + table))[0]);
}

// The index is static and shared by the whole suite, so tests on this fixture must not change it:
// one recorded error would alter the counts that the others expect.
class IndexStatus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    indexed_ = new IndexedRepo();
    index_modules(*indexed_, 40);
  }
  static void TearDownTestSuite() {
    delete indexed_;
    indexed_ = nullptr;
  }
  static storage::Repository& repo() { return indexed_->repo(); }

  static IndexedRepo* indexed_;
};
IndexedRepo* IndexStatus::indexed_ = nullptr;

// --- handle_index_status ---------------------------------------------------------------------------------

TEST_F(IndexStatus, ReadyByDefaultWithTheIndexCountsAndTheOrientationHint) {
  // With the repository alone, the status defaults to "ready" and progress to 100.
  const Json status = handle_index_status(repo());
  // The comparison covers key order as well as presence. Values that are unknown stay as null
  // keys, while phase and phase_detail are absent altogether.
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"status", "health", "branch", "progress", "files_indexed",
                                      "symbols_indexed", "last_updated", "errors_count", "last_index",
                                      "session_hint", "files_skipped"}));
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["health"], "healthy");
  EXPECT_TRUE(status["branch"].is_null());
  EXPECT_EQ(status["progress"], 100);
  EXPECT_EQ(status["files_indexed"], 40);
  EXPECT_EQ(status["symbols_indexed"], rows_in(repo(), "symbols"));
  // 40 modules with at least one function and one class each give 80. It is a lower bound, so it
  // holds whether or not the methods are counted as symbols.
  EXPECT_GE(status["symbols_indexed"].get<std::int64_t>(), 80);
  EXPECT_TRUE(status["last_updated"].is_null());
  EXPECT_EQ(status["errors_count"], 0);
  EXPECT_TRUE(status["last_index"].is_null());
  EXPECT_EQ(status["session_hint"], kOrientation);
  EXPECT_EQ(status["files_skipped"], (Json{{"name_not_utf8", 0}, {"too_large", 0}, {"unreadable", 0}}));
}

TEST_F(IndexStatus, PassesTheCallersStateThrough) {
  const Json last_index{{"completed_at", "2024-01-15T12:00:00"}, {"files", 40}, {"errors", nullptr}};
  const Json status = handle_index_status(repo(), "stopped", "feature/x", 40, last_index, "idle", "0/0");
  // When given, the phase keys sit between errors_count and last_index.
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"status", "health", "branch", "progress", "files_indexed",
                                      "symbols_indexed", "last_updated", "errors_count", "phase",
                                      "phase_detail", "last_index", "session_hint", "files_skipped"}));
  EXPECT_EQ(status["status"], "stopped");
  EXPECT_EQ(status["branch"], "feature/x");
  EXPECT_EQ(status["progress"], 40);
  EXPECT_EQ(status["phase"], "idle");
  EXPECT_EQ(status["phase_detail"], "0/0");
  EXPECT_EQ(status["last_index"], last_index);
  EXPECT_EQ(status["session_hint"], kOrientation);
}

// An empty string is treated like a missing phase. With no progress passed either, the estimate is
// 50, which falls in the "30 seconds" band.
TEST_F(IndexStatus, EmptyPhaseTextsLeaveTheirKeysOut) {
  const Json status =
      handle_index_status(repo(), "indexing", std::nullopt, std::nullopt, std::nullopt, "", "");
  EXPECT_FALSE(status.contains("phase"));
  EXPECT_FALSE(status.contains("phase_detail"));
  EXPECT_EQ(status["session_hint"], indexing_hint("~50%", "30 seconds"));
}

TEST_F(IndexStatus, TheWaitHintFollowsThePhaseBeforeTheProgress) {
  struct Case {
    // Without a value the handler estimates, and the hint marks that with "~".
    std::optional<std::int64_t> progress;
    OptionalText phase;
    std::string_view progress_text;
    std::string_view wait;
  };
  // Three late phases give "a few seconds" and "idle" gives "2-3 minutes" whatever the progress: 5
  // with "finalizing" is still a few seconds. Other phases, or none, go by progress, with steps at
  // 25, 50, 70 and 90; the pairs 24/25, 49/50, 69/70 and 89/90 pin both sides of each. Values
  // outside 0 to 100 are reported unclamped.
  const std::vector<Case> cases = {
      {std::nullopt, "indexing files", "~50%", "30 seconds"},
      {95, "creating edges", "95%", "a few seconds"},
      {5, "finalizing", "5%", "a few seconds"},
      {10, "resolving references", "10%", "a few seconds"},
      {95, "idle", "95%", "2-3 minutes"},
      {20, std::nullopt, "20%", "2-3 minutes"},
      {24, "indexing files", "24%", "2-3 minutes"},
      {25, std::nullopt, "25%", "1-2 minutes"},
      {49, std::nullopt, "49%", "1-2 minutes"},
      {50, std::nullopt, "50%", "30 seconds"},
      {69, std::nullopt, "69%", "30 seconds"},
      {70, std::nullopt, "70%", "10-15 seconds"},
      {89, std::nullopt, "89%", "10-15 seconds"},
      {90, std::nullopt, "90%", "a few seconds"},
      {150, "unknown phase", "150%", "a few seconds"},
      {-5, std::nullopt, "-5%", "2-3 minutes"},
  };
  for (const Case& c : cases) {
    const Json status =
        handle_index_status(repo(), "indexing", std::nullopt, c.progress, std::nullopt, c.phase);
    // 50 is the estimate for a non-empty index while indexing.
    EXPECT_EQ(status["progress"], c.progress.value_or(50)) << c.progress_text;
    EXPECT_EQ(status["session_hint"], indexing_hint(c.progress_text, c.wait))
        << c.progress_text << " " << c.phase.value_or("<none>");
  }
}

TEST_F(IndexStatus, OnlyIndexingGivesAWaitHint) {
  // The match is case-sensitive, so "Indexing" gets the orientation text too. Progress and phase
  // are passed here to show that they do not bring on a wait hint by themselves.
  for (const char* status_text : {"ready", "error", "stopped", "not_initialized", "Indexing"}) {
    const Json status =
        handle_index_status(repo(), status_text, std::nullopt, 40, std::nullopt, "creating edges");
    EXPECT_EQ(status["status"], status_text);
    EXPECT_EQ(status["progress"], 40);
    EXPECT_EQ(status["session_hint"], kOrientation) << status_text;
  }
}

// After a pass over a repository (git's listing or the walk) holding a source file whose name is
// Latin-1, one over the read cap and one of mode 000, the answer counts each of them under its
// reason, whoever answers: root reads the file of mode 000, which then indexes and is not counted. A
// Latin-1 name that is no source file counts for nothing. An index no pass has recorded counts are 0.
TEST(IndexStatusSkipped, CountsTheFilesTheLastPassLeftOutByReason) {
  for (const bool git : {true, false}) {
    SCOPED_TRACE(git ? "git listing" : "walk");
    IndexedRepo indexed(git);
    EXPECT_EQ(handle_index_status(indexed.repo())["files_skipped"],
              (Json{{"name_not_utf8", 0}, {"too_large", 0}, {"unreadable", 0}}));
    // A hex escape takes in all hex digits that follow it, so the character after \xe9 must not be
    // one; here it is a dot or a "t". The huge file is a single byte over the cap.
    indexed.write("pkg/ok.py", "def ok():\n    return 1\n")
        .write("pkg/caf\xe9.py", "def cafe():\n    return 1\n")
        .write("docs/\xe9t\xe9.txt", "no source file\n")
        .write("pkg/huge.py", std::string(workers::kMaxReadBytes + 1, '#'))
        .write("pkg/secret.py", "def hidden():\n    return 1\n");
    if (git) indexed.commit("files");
    // Permissions are dropped only after the commit, since git has to read the file's content to
    // store it.
    std::filesystem::permissions(indexed.root() / "pkg/secret.py", std::filesystem::perms::none);
    const std::int64_t unreadable = ::geteuid() == 0 ? 0 : 1;

    indexed.index(/*parallel=*/true);
    const Json skipped{{"name_not_utf8", 1}, {"too_large", 1}, {"unreadable", unreadable}};
    const Json status = handle_index_status(indexed.repo());
    EXPECT_EQ(status["files_skipped"], skipped);
    // Only ok.py and secret.py can be indexed: 2 - 1 = 1 for an ordinary user, 2 - 0 = 2 for root.
    EXPECT_EQ(status["files_indexed"], 2 - unreadable);
    EXPECT_EQ(keys_of(status).back(), "files_skipped");
    // The counts come from the last recorded pass, so they also show while the caller reports a
    // new one.
    EXPECT_EQ(handle_index_status(indexed.repo(), "indexing", "main", 10)["files_skipped"], skipped);
  }
}

// With no files the estimate is 0 for both statuses, instead of 100 for "ready" and 50 for
// "indexing", and zero errors over zero files still counts as healthy.
TEST(IndexStatusEmpty, AnEmptyIndexEstimatesNoProgressAndIsHealthy) {
  IndexedRepo indexed;
  indexed.index();
  for (const char* status_text : {"ready", "indexing"}) {
    const Json status =
        handle_index_status(indexed.repo(), status_text, std::nullopt, std::nullopt, std::nullopt, "idle");
    EXPECT_EQ(status["progress"], 0) << status_text;
    EXPECT_EQ(status["health"], "healthy");
    EXPECT_EQ(status["files_indexed"], 0);
    EXPECT_EQ(status["symbols_indexed"], 0);
  }
  EXPECT_EQ(handle_index_status(indexed.repo(), "indexing", std::nullopt, std::nullopt, std::nullopt,
                                "idle")["session_hint"],
            indexing_hint("~0%", "2-3 minutes"));
}

TEST(IndexStatusHealth, HealthFollowsTheShareOfRecordedErrors) {
  IndexedRepo indexed;
  index_modules(indexed, 20);
  struct Step {
    int add_errors;
    std::int64_t errors;
    std::string_view health;
  };
  // The indexer writes its failures to its log file, not to the errors table, so the errors a
  // damaged pass would leave are recorded here by hand.
  const std::vector<Step> steps = {
      {0, 0, "healthy"}, {1, 1, "healthy"}, {1, 2, "degraded"}, {2, 4, "degraded"}, {1, 5, "unhealthy"},
  };
  // Errors add up across the steps, so their order matters; `errors` is the running total. Over 20
  // files, 1 error (5%) is healthy, 2 and 4 (10% and 20%) are degraded, and 5 (25%) is unhealthy.
  // Repeated errors for the same path each count.
  for (const Step& step : steps) {
    for (int i = 0; i < step.add_errors; ++i)
      testing_database(indexed.repo()).record_error("pkg/broken.py", "parse_error");
    const Json status = handle_index_status(indexed.repo());
    EXPECT_EQ(status["errors_count"], step.errors);
    EXPECT_EQ(status["health"], step.health) << step.errors << " errors in 20 files";
  }
}

// A failed query must surface as an exception, not as an answer with zero errors. The table is
// dropped in a repository of this test's own.
TEST(IndexStatusErrors, AFailingStatisticsQueryReachesTheCaller) {
  IndexedRepo indexed;
  testing_database(indexed.repo()).execute("DROP TABLE index_errors");
  EXPECT_THROW(handle_index_status(indexed.repo()), storage::OperationalError);
}

// --- handle_get_tool_performance_stats -------------------------------------------------------------------

class ToolPerformance : public ::testing::Test {
 protected:
  // The collector is the process's own: start every test from an empty one.
  void SetUp() override { utils::reset_timing_collector(); }
  // Clearing afterwards as well keeps these timings out of later tests in the same process.
  void TearDown() override { utils::reset_timing_collector(); }
};

TEST_F(ToolPerformance, EmptyBeforeAnyCallWasTimed) {
  EXPECT_EQ(handle_get_tool_performance_stats(), (Json{{"tools", Json::array()}}));
}

TEST_F(ToolPerformance, OneEntryPerToolSortedByNameWithTheCollectorsFigures) {
  utils::TimingCollector& collector = utils::get_timing_collector();
  collector.record("symbol", 10.0);
  collector.record("symbol", 30.0);
  // The mean is 60.004 / 3 = 20.0013..., so the expected avg_ms of 20.0 shows that figures are
  // rounded.
  collector.record("symbol", 20.004);
  collector.record_error("symbol");
  collector.record_error("files");
  collector.record_error("files");
  collector.record("context", 1.5);

  const Json tools = handle_get_tool_performance_stats()["tools"];
  // An assertion that stops the test, because the entries are then read by position.
  ASSERT_EQ(tools.size(), 3u);
  const std::vector<std::string> keys{"name", "count", "avg_ms", "p95_ms", "min_ms", "max_ms", "errors"};
  for (const Json& entry : tools) EXPECT_EQ(keys_of(entry), keys) << entry.dump();

  // Recorded last but listed first, since entries are ordered by name.
  EXPECT_EQ(tools[0], (Json{{"name", "context"},
                            {"count", 1},
                            {"avg_ms", 1.5},
                            {"p95_ms", 1.5},
                            {"min_ms", 1.5},
                            {"max_ms", 1.5},
                            {"errors", 0}}));
  // Only failures: no durations, the failures counted.
  EXPECT_EQ(tools[1], (Json{{"name", "files"},
                            {"count", 0},
                            {"avg_ms", 0.0},
                            {"p95_ms", 0.0},
                            {"min_ms", 0.0},
                            {"max_ms", 0.0},
                            {"errors", 2}}));
  // The failure raises `errors` but not `count`, which stays at the three timed calls. The p95 of
  // so few samples is the largest one, 30.
  EXPECT_EQ(tools[2], (Json{{"name", "symbol"},
                            {"count", 3},
                            {"avg_ms", 20.0},
                            {"p95_ms", 30.0},
                            {"min_ms", 10.0},
                            {"max_ms", 30.0},
                            {"errors", 1}}));
}

TEST_F(ToolPerformance, TimedCallsOfTheProcessShowUpAndRepeatedReadsAgree) {
  const auto timed = utils::track_timing("search")([](int x) { return x * 2; });
  EXPECT_EQ(timed(21), 42);
  // The wrapper lets the exception through and records an error, leaving `count` at the one call
  // that returned.
  const auto failing = utils::track_timing("search")([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing(), std::runtime_error);

  const Json first = handle_get_tool_performance_stats();
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["tools"][0]["name"], "search");
  EXPECT_EQ(first["tools"][0]["count"], 1);
  EXPECT_EQ(first["tools"][0]["errors"], 1);
  // Reading the figures neither resets the collector nor adds a timing of its own.
  EXPECT_EQ(handle_get_tool_performance_stats(), first);
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
