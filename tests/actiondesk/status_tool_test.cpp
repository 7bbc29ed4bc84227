// The status tool over a real index: the index check (with the caller's live state while it indexes),
// the timing statistics, and the reindex and report markers that the serving process acts on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/timing.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::keys_of;

using test_support::IndexedRepo;

class StatusToolTest : public ::testing::Test {
 protected:
  StatusToolTest() {
    r.write("src/app.py", "def start():\n    return 1\n").write("README.md", "# App\n").index();
  }

  IndexedRepo r;
};

TEST_F(StatusToolTest, CheckWithoutLiveStateIsTheIndexAloneReady) {
  const Json answer = handle_status(r.repo(), "check");
  Json expected = handle_index_status(r.repo());
  _add_next_steps(expected, "status");
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(answer["status"], "ready");
  EXPECT_EQ(answer["files_indexed"], 2);
  EXPECT_TRUE(answer.contains("next_steps"));
}

// The caller in the middle of an index pass passes what it knows; the check reports that, not "ready".
TEST_F(StatusToolTest, CheckReportsTheCallersLiveState) {
  const IndexingState live{.status = "indexing",
                           .branch = "main",
                           .progress = 40,
                           .last_index = std::make_shared<const Json>(Json{{"files", 2}}),
                           .phase = "parsing",
                           .phase_detail = "1/2 files"};
  const Json answer = handle_status(r.repo(), "check", Json::object(), live);
  Json expected =
      handle_index_status(r.repo(), "indexing", "main", 40, Json{{"files", 2}}, "parsing", "1/2 files");
  _add_next_steps(expected, "status");
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(answer["status"], "indexing");
  EXPECT_EQ(answer["progress"], 40);
  EXPECT_EQ(answer["phase"], "parsing");
  EXPECT_NE(answer, handle_status(r.repo(), "check"));

  // A caller that is idle passes its state too: its branch shows, its status stays "ready".
  const Json idle = handle_status(r.repo(), "check", Json::object(), IndexingState{.branch = "main"});
  EXPECT_EQ(idle["status"], "ready");
  EXPECT_EQ(idle["branch"], "main");
}

TEST_F(StatusToolTest, PerfStatsAreTheProcesssTimingsWithHints) {
  utils::reset_timing_collector();
  utils::get_timing_collector().record("search", 12.0);
  const Json answer = handle_status(r.repo(), "perf_stats", {{"paths", {"ignored"}}});
  Json expected = handle_get_tool_performance_stats();
  _add_next_steps(expected, "status", "perf_stats");
  EXPECT_EQ(answer, expected);
  ASSERT_EQ(answer["tools"].size(), 1u);
  EXPECT_EQ(answer["tools"][0]["name"], "search");
  // The tool has one list of hints for every action.
  EXPECT_EQ(answer["next_steps"], handle_status(r.repo(), "check")["next_steps"]);
}

TEST_F(StatusToolTest, MarkersCarryTheRequestForTheServingProcess) {
  struct Case {
    std::string label;
    std::string action;
    Json params;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"reindex of the whole repository", "reindex", Json::object(),
       R"({"_requires_reindex":true,"paths":null,"clear_existing":false})"},
      {"reindex with null parameters",
       "reindex",
       {{"paths", nullptr}, {"clear_existing", nullptr}},
       R"({"_requires_reindex":true,"paths":null,"clear_existing":false})"},
      {"reindex of two paths from empty",
       "reindex",
       {{"paths", {"src", "lib/a.py"}}, {"clear_existing", true}},
       R"({"_requires_reindex":true,"paths":["src","lib/a.py"],"clear_existing":true})"},
      // The reindexing caller checks what it is asked for; the entry passes it on unread.
      {"reindex passes odd values on",
       "reindex",
       {{"paths", "src"}, {"clear_existing", "yes"}},
       R"({"_requires_reindex":true,"paths":"src","clear_existing":"yes"})"},
      {"report", "report", {{"paths", {"src"}}}, R"({"_requires_report":true})"},
      {"another action", "Check", Json::object(),
       R"({"error":"Unknown action: Check. Must be one of: check, reindex, perf_stats, report"})"},
      {"a trailing blank", "report ", Json::object(),
       R"({"error":"Unknown action: report . Must be one of: check, reindex, perf_stats, report"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(handle_status(r.repo(), c.action, c.params).dump(), c.expected);
  }
}

TEST_F(StatusToolTest, EveryMarkerIsTheCallersOwn) {
  Json first = handle_status(r.repo(), "report");
  first["seen"] = true;
  EXPECT_EQ(handle_status(r.repo(), "report"), (Json{{"_requires_report", true}}));
  EXPECT_EQ(keys_of(handle_status(r.repo(), "reindex")),
            (std::vector<std::string>{"_requires_reindex", "paths", "clear_existing"}));
}

TEST_F(StatusToolTest, OnlyMarkersCarryMarkerKeys) {
  for (const char* action : {"check", "perf_stats", "unknown"}) {
    const Json answer = handle_status(r.repo(), action);
    EXPECT_FALSE(answer.contains("_requires_reindex")) << action;
    EXPECT_FALSE(answer.contains("_requires_report")) << action;
  }
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
