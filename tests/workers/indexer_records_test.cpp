// The records between the stages of a pass, and the progress record of the running pass.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/indexer.h"

namespace halvet_mordane::workers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These tests exercise plain in-memory records, without an index or files on disk. InsertResult
// values, each carrying a SymbolIdMap when edges are still to be made, are folded by merge into
// one BatchInsertResult. IndexStats derives its percentage, phase text and detail from its
// counters on request. Its record_completion stores a summary of the pass that outlives reset.
TEST(SymbolIdMapTest, KeepsFirstPositionAndLatestId) {
  SymbolIdMap map;
  map.set("b", 1);
  map.set("a", 2);
  // Setting "b" again replaces its id 1 with 3 but leaves it ahead of "a", so the order is that of
  // first insertion and the size counts distinct names.
  map.set("b", 3);
  EXPECT_EQ(map.entries(), (std::vector<std::pair<std::string, std::int64_t>>{{"b", 3}, {"a", 2}}));
  EXPECT_EQ(map.get("b"), 3);
  EXPECT_EQ(map.get("c"), std::nullopt);
  EXPECT_EQ(map.size(), 2u);
}

TEST(BatchInsertResultTest, MergeAddsCountersAndKeepsWork) {
  BatchInsertResult batch;
  // A default result must add nothing, so that merging it leaves the batch as it was.
  batch.merge(InsertResult{});
  EXPECT_EQ(batch.files_processed + batch.files_failed, 0);

  SymbolIdMap first;
  first.set("shared", 1);
  first.set("one", 2);
  SymbolIdMap second;
  second.set("shared", 3);
  const StoredSymbols stored{
      10, true, {models::Symbol(1, 10, "shared", "function", "a.shared", 1, 2)}, "a.py"};
  // The values are positional: edge info, then files processed, added and updated, symbols added
  // and edges added, then error message, error type, file path and stored symbols. Swapping two
  // neighbouring counters would still compile.
  batch.merge(InsertResult{EdgeCreationInfo{10, {}, first}, 1, 1, 0, 2, 0, std::nullopt, std::nullopt,
                           std::nullopt, stored});
  batch.merge(InsertResult{EdgeCreationInfo{11, {}, second}, 1, 0, 1, 1, 0, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt});
  // An empty symbol map still yields an edge_infos entry, which is why three are expected below.
  batch.merge(InsertResult{EdgeCreationInfo{12, {}, {}}, 1, 1, 0, 0, 0, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt});
  // This is the one result with both an error and a non-empty path, so it alone counts as failed.
  batch.merge(InsertResult{std::nullopt, 1, 0, 0, 0, 0, "Integrity error: x", "db_integrity_error", "bad.py",
                           std::nullopt});
  // With an empty path the error is not listed as a failed file, yet the counters still add up:
  // one more file processed and five edges.
  batch.merge(InsertResult{std::nullopt, 1, 0, 0, 0, 5, "Unexpected error: y", "db_unexpected_error", "",
                           std::nullopt});
  batch.merge(InsertResult{std::nullopt, 0, 0, 0, 0, 0, "Unexpected error: z", "db_unexpected_error",
                           std::nullopt, std::nullopt});

  // Five of the six results above carry a processed count of 1, and the last carries 0.
  EXPECT_EQ(batch.files_processed, 5);
  EXPECT_EQ(batch.files_added, 2);
  EXPECT_EQ(batch.files_updated, 1);
  EXPECT_EQ(batch.symbols_added, 3);
  EXPECT_EQ(batch.edges_added, 5);
  EXPECT_EQ(batch.files_failed, 1);
  EXPECT_THAT(batch.failed_files,
              ElementsAre(std::pair<std::string, std::string>{"bad.py", "Integrity error: x"}));
  ASSERT_EQ(batch.edge_infos.size(), 3u);
  EXPECT_EQ(batch.edge_infos[2].file_id, 12);
  // The names are a union over the symbol maps: "shared" occurs in two of them with ids 1 and 3
  // and is listed once.
  EXPECT_EQ(batch.inserted_names, (std::set<std::string>{"one", "shared"}));
  EXPECT_EQ(batch.stored, std::vector<StoredSymbols>{stored});
}

TEST(ParsedFileResultTest, DefaultsAreFreshPerRecord) {
  ParsedFileResult a;
  ParsedFileResult b;
  a.parse_errors.push_back("x");
  EXPECT_THAT(b.parse_errors, IsEmpty());
  // A new record starts as a success without an error, so code reporting a failure has to set
  // success itself.
  EXPECT_TRUE(b.success);
  EXPECT_FALSE(b.error);
}

// The first seven fields are copied into an IndexStats, and the last three are the answers
// expected from it.
struct ProgressCase {
  std::int64_t total, processed;
  bool finalizing;
  std::string phase;
  std::int64_t finalize_total, finalize_processed;
  bool completed;
  int progress;
  std::string description;
  std::optional<std::string> detail;
};

TEST(IndexStatsTest, ProgressPhaseAndDetail) {
  // The expected values fit 80 points for files, cut to whole numbers and held at 79 until
  // finalizing: 1 of 3 gives 26.67, so 26. Edges add up to 15: 100 of 200 gives 80 + 7.5, so 87,
  // and 3 of 7 files with 1 of 3 edges gives 34.3 + 5, so 39. Pending references run from 95 to
  // 99. Finalizing outranks completed, and zero files stay at 0 even when completed.
  const std::vector<ProgressCase> cases = {
      {0, 0, false, "", 0, 0, false, 0, "idle", std::nullopt},
      {1000, 500, false, "", 0, 0, false, 40, "indexing files", std::nullopt},
      {1000, 1000, false, "", 0, 0, false, 79, "indexing files", std::nullopt},
      {1000, 1200, false, "", 0, 0, false, 79, "indexing files", std::nullopt},
      {3, 1, false, "", 0, 0, false, 26, "indexing files", std::nullopt},
      {10, 10, false, "", 0, 0, true, 100, "indexing files", std::nullopt},
      {0, 0, false, "", 0, 0, true, 0, "idle", std::nullopt},
      {100, 100, true, "edges", 0, 0, false, 80, "creating edges", std::nullopt},
      {100, 100, true, "edges", 200, 100, false, 87, "creating edges", "100/200"},
      {100, 100, true, "edges", 200, 200, false, 95, "creating edges", "200/200"},
      {7, 3, true, "edges", 3, 1, false, 39, "creating edges", "1/3"},
      {100, 100, true, "pending_refs", 1, 0, false, 95, "resolving references", "0/1"},
      {100, 100, true, "pending_refs", 1, 1, true, 99, "resolving references", "1/1"},
      {100, 100, true, "", 0, 0, false, 80, "finalizing", std::nullopt},
      {100, 100, true, "other", 4, 2, false, 80, "finalizing", "2/4"},
  };
  for (const ProgressCase& c : cases) {
    IndexStats stats;
    stats.total_files = c.total;
    stats.files_processed = c.processed;
    stats.finalizing = c.finalizing;
    stats.finalize_phase = c.phase;
    stats.finalize_total = c.finalize_total;
    stats.finalize_processed = c.finalize_processed;
    stats.completed = c.completed;
    EXPECT_EQ(stats.progress(), c.progress) << c.total << "/" << c.processed << " " << c.phase;
    EXPECT_EQ(stats.phase_description(), c.description);
    // The detail depends on finalize_total alone: it is absent at zero and present even for an
    // unknown phase, as "2/4" shows.
    EXPECT_EQ(stats.phase_progress_detail(), c.detail);
  }
}

TEST(IndexStatsTest, CompletionAndReset) {
  IndexStats stats;
  EXPECT_FALSE(stats.get_last_index_info());
  stats.total_files = 1500;
  stats.files_processed = 1500;
  stats.errors = 2;
  stats.last_updated = "2025-01-31T09:15:02";
  stats.record_completion("full", 12.3456, 1500, 2);
  auto info = stats.get_last_index_info();
  ASSERT_TRUE(info);
  // The key order is checked as well, so the JSON type must keep insertion order. A sorted object
  // would put "completed_at" before "type".
  std::vector<std::string> keys;
  for (const auto& item : info->items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("type", "completed_at", "duration_seconds", "files_processed",
                                "files_per_second", "errors"));
  EXPECT_EQ((*info)["type"], "full");
  EXPECT_EQ((*info)["duration_seconds"], 12.35);
  // 1500 files in 12.3456 seconds is about 121.5 per second.
  EXPECT_EQ((*info)["files_per_second"], 121.5);
  EXPECT_EQ((*info)["files_processed"], 1500);
  EXPECT_EQ((*info)["errors"], 2);
  // The time comes from the clock, so only its format can be checked.
  EXPECT_NO_THROW(utils::timefmt::fromisoformat((*info)["completed_at"].get<std::string>()));
  EXPECT_EQ(stats.progress(), 100);

  // Reset clears the counters and the completed flag for the next pass, while the last summary and
  // last_updated remain readable.
  stats.reset();
  EXPECT_EQ(stats.total_files, 0);
  EXPECT_FALSE(stats.completed);
  EXPECT_EQ(stats.phase_description(), "idle");
  EXPECT_EQ(stats.get_last_index_info(), info);
  EXPECT_EQ(stats.last_updated, "2025-01-31T09:15:02");
}

TEST(IndexStatsTest, ThroughputNeedsTimeAndFiles) {
  IndexStats stats;
  // The duration is above zero but too short for a meaningful rate, so the rate is null although
  // ten files were processed.
  stats.record_completion("delta", 0.0005, 10, 0);
  EXPECT_TRUE((*stats.get_last_index_info())["files_per_second"].is_null());
  // Without files the rate is null too, not 0.
  stats.record_completion("delta", 2.5, 0, 0);
  EXPECT_TRUE((*stats.get_last_index_info())["files_per_second"].is_null());
  stats.record_completion("delta", 12.3456, 100, 0);
  EXPECT_EQ((*stats.get_last_index_info())["files_per_second"], 8.1);
  EXPECT_EQ(stats.last_index_type, "delta");
}

}  // namespace
}  // namespace halvet_mordane::workers
