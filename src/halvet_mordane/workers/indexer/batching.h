#pragma once

// The adaptive batch size of the database writer (batching.cpp).

#include <cstdint>
#include <string_view>
#include <vector>

namespace halvet_mordane::workers {

inline constexpr std::string_view kBatchSizeMinEnv = "MORDANE_BATCH_SIZE_MIN";
inline constexpr std::string_view kBatchSizeMaxEnv = "MORDANE_BATCH_SIZE_MAX";
inline constexpr std::string_view kBatchSizeInitialEnv = "MORDANE_BATCH_SIZE_INITIAL";

struct AdaptiveBatchConfig {
  std::int64_t min_batch_size = 1;
  std::int64_t max_batch_size = 100;
  std::int64_t initial_batch_size = 10;
  double target_throughput_low = 10.0;   // files per second below which the size shrinks
  double target_throughput_high = 50.0;  // files per second above which the size grows
  double increase_factor = 1.5;
  double decrease_factor = 0.7;
  double error_decrease_factor = 0.5;
  std::int64_t min_samples_for_adjustment = 3;
  std::int64_t cooldown_batches = 2;

  // The defaults with the environment's overrides; the initial size follows the repository's size
  // unless the environment sets it.
  static AdaptiveBatchConfig from_env(std::int64_t repo_file_count = 0);
};

// Grows the batch while the writer's throughput is high, shrinks it while low, halves it after a
// batch with a failed file. Used from one thread only.
class BatchSizeController {
 public:
  explicit BatchSizeController(AdaptiveBatchConfig config);

  AdaptiveBatchConfig config;
  std::int64_t current_batch_size;
  std::vector<double> _samples;  // throughputs since the last adjustment, oldest first
  std::int64_t _batches_since_adjustment = 0;

  void record_batch(std::int64_t files_processed, double elapsed_seconds, bool had_errors = false);
};

}  // namespace halvet_mordane::workers
