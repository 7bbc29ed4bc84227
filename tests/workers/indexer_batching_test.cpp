// The batch size of the database writer: the starting size by repository size and environment, and
// its adjustment to measured throughput and failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/batching.h"
#include "support/log_capture.h"

namespace halvet_mordane::workers {
namespace {

// Clears the three batch size variables on both sides of a test, so that neither the shell that
// runs the tests nor a value set by an earlier one reaches from_env.
class BatchingTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (std::string_view name : {kBatchSizeMinEnv, kBatchSizeMaxEnv, kBatchSizeInitialEnv}) {
      ::unsetenv(std::string(name).c_str());
    }
  }
  // The view is copied into a string because setenv needs a terminated name; the final 1 lets a
  // test set the same variable again with a new value.
  static void set(std::string_view name, const char* value) { ::setenv(std::string(name).c_str(), value, 1); }
};

TEST_F(BatchingTest, InitialSizeFollowsRepositorySize) {
  // Each bound belongs to the larger band: 99 files start at 5 and 100 at 10, 999 at 10 and 1000
  // at 25. A count of zero or below gives 10, not the 5 of the smallest band.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 10}, {-3, 10}, {50, 5}, {99, 5}, {100, 10}, {999, 10}, {1000, 25}, {9999, 25}, {10000, 50}};
  for (const auto& [files, size] : cases) {
    EXPECT_EQ(AdaptiveBatchConfig::from_env(files).initial_batch_size, size) << files;
  }
}

TEST_F(BatchingTest, EnvironmentOverridesAndClamps) {
  set(kBatchSizeInitialEnv, "letters");
  // A value that is no number still counts as set: the result is 10, not the 50 that 20000 files
  // would give on their own.
  EXPECT_EQ(AdaptiveBatchConfig::from_env(20000).initial_batch_size, 10);
  set(kBatchSizeInitialEnv, "500");
  // 500 is above the default maximum of 100 and is cut to it.
  EXPECT_EQ(AdaptiveBatchConfig::from_env(0).initial_batch_size, 100);
  clear();

  set(kBatchSizeMinEnv, "0");
  EXPECT_EQ(AdaptiveBatchConfig::from_env().min_batch_size, 1);
  set(kBatchSizeMinEnv, "50");
  set(kBatchSizeMaxEnv, "20");
  // With the minimum (50) above the maximum (20) the maximum wins: the minimum comes down to 20,
  // and the starting size has nowhere else to go.
  AdaptiveBatchConfig both = AdaptiveBatchConfig::from_env();
  EXPECT_EQ(both.min_batch_size, 20);
  EXPECT_EQ(both.max_batch_size, 20);
  EXPECT_EQ(both.initial_batch_size, 20);
  clear();

  set(kBatchSizeMinEnv, " 8 ");
  // Fifty files would start at 5; the minimum of 8, read despite the spaces around it, lifts that
  // to 8.
  EXPECT_EQ(AdaptiveBatchConfig::from_env(50).initial_batch_size, 8);
  set(kBatchSizeMaxEnv, "2.5");
  EXPECT_EQ(AdaptiveBatchConfig::from_env(50).max_batch_size, 100);
}

// Feeds batches of `files` at `seconds` each and returns the sizes seen after each batch.
std::vector<std::int64_t> sizes_after(BatchSizeController& controller, int batches, double seconds,
                                      bool errors = false) {
  std::vector<std::int64_t> sizes;
  for (int i = 0; i < batches; ++i) {
    // The file count is fixed at 10 whatever the current size, so the throughput depends on the
    // seconds alone: 0.1 gives 100 files per second, 10.0 gives 1.
    controller.record_batch(10, seconds, errors);
    sizes.push_back(controller.current_batch_size);
  }
  return sizes;
}

TEST_F(BatchingTest, SizeGrowsShrinksAndHalvesOnFailures) {
  // At 100 files per second, above the upper target of 50, each judged window grows the size by
  // half, rounded down: 10, 15, 22, 33.
  BatchSizeController fast{AdaptiveBatchConfig{}};
  // Two batches never adjust; every third judges the window.
  EXPECT_EQ(sizes_after(fast, 9, 0.1), (std::vector<std::int64_t>{10, 10, 15, 15, 15, 22, 22, 22, 33}));
  // Four more windows carry 33 past the maximum, where it is held at 100.
  sizes_after(fast, 12, 0.1);
  EXPECT_EQ(fast.current_batch_size, 100);

  BatchSizeController slow{AdaptiveBatchConfig{}};
  sizes_after(slow, 12, 10.0);
  EXPECT_EQ(slow.current_batch_size, 1);

  BatchSizeController failing{AdaptiveBatchConfig{}};
  // A failed batch halves the size at once instead of waiting for the third: 10 becomes 5, then 2,
  // then 1, and stays there.
  EXPECT_EQ(sizes_after(failing, 4, 1.0, true), (std::vector<std::int64_t>{5, 2, 1, 1}));
  EXPECT_TRUE(failing._samples.empty());
}

TEST_F(BatchingTest, SizeOfOneCannotGrowAndFailureAtOneStillLogs) {
  test_support::LogCapture log("halvet_mordane.workers.indexer");
  AdaptiveBatchConfig config;
  // Half of 1 is lost in rounding down, so a fast window leaves the size at 1 although the
  // increase is logged.
  config.initial_batch_size = 1;
  BatchSizeController controller(config);
  sizes_after(controller, 3, 0.01);
  EXPECT_EQ(controller.current_batch_size, 1);
  EXPECT_EQ(log.count("Batch size increased to 1 (throughput: 1000.0 files/s)"), 1);
  controller.record_batch(1, 1.0, true);
  EXPECT_EQ(log.count("Batch size decreased to 1 due to errors"), 1);
}

TEST_F(BatchingTest, NothingIsRecordedWithoutTimeOrFiles) {
  BatchSizeController controller{AdaptiveBatchConfig{}};
  // Without files or without positive time there is no throughput to compute, and the batch is
  // ignored before its error flag counts: the size stays 10 even with errors set.
  controller.record_batch(0, 1.0, true);
  controller.record_batch(10, 0.0, true);
  controller.record_batch(10, -1.0);
  EXPECT_EQ(controller.current_batch_size, 10);
  EXPECT_TRUE(controller._samples.empty());
  EXPECT_EQ(controller._batches_since_adjustment, 0);
}

// Both targets are compared strictly, so a throughput equal to one of them counts as inside the
// band.
TEST_F(BatchingTest, TargetsThemselvesChangeNothing) {
  BatchSizeController high{AdaptiveBatchConfig{}};
  sizes_after(high, 3, 0.2);  // exactly 50 files per second
  EXPECT_EQ(high.current_batch_size, 10);
  BatchSizeController low{AdaptiveBatchConfig{}};
  sizes_after(low, 3, 1.0);  // exactly 10 files per second
  EXPECT_EQ(low.current_batch_size, 10);
}

TEST_F(BatchingTest, InBandWindowIsCutToItsRecentSamples) {
  BatchSizeController controller{AdaptiveBatchConfig{}};
  // 20 files per second lies between the targets, so the size never moves and the samples pile up.
  for (int i = 0; i < 20; ++i) controller.record_batch(10, 0.5);
  EXPECT_EQ(controller._samples.size(), 20u);
  // The twenty-first sample makes the list shrink to its newest ten; this batch ran at 10 / 0.4 =
  // 25, which identifies it at the back.
  controller.record_batch(10, 0.4);
  ASSERT_EQ(controller._samples.size(), 10u);
  EXPECT_DOUBLE_EQ(controller._samples.back(), 25.0);
  EXPECT_EQ(controller.current_batch_size, 10);
}

}  // namespace
}  // namespace halvet_mordane::workers
