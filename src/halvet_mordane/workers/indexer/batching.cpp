// The batch size of the database writer: a default by repository size that the environment can
// override, then adjusted to the throughput the writer achieves.

#include "halvet_mordane/workers/indexer/batching.h"

#include <algorithm>
#include <numeric>

#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

// Larger repositories amortise a transaction over more files.
std::int64_t initial_size_for(std::int64_t repo_file_count) {
  if (repo_file_count < 100) return 5;
  if (repo_file_count < 1000) return 10;
  if (repo_file_count < 10000) return 25;
  return 50;
}

// `size` times `factor`, truncated toward zero.
std::int64_t scaled(std::int64_t size, double factor) {
  return static_cast<std::int64_t>(static_cast<double>(size) * factor);
}

// A window that stays between the targets is cut back to its most recent samples.
constexpr std::size_t kMaxWindow = 20;
constexpr std::size_t kKeptWindow = 10;

}  // namespace

AdaptiveBatchConfig AdaptiveBatchConfig::from_env(std::int64_t repo_file_count) {
  using indexer_detail::env_integer;
  AdaptiveBatchConfig config;
  if (auto value = env_integer(kBatchSizeMinEnv)) config.min_batch_size = std::max<std::int64_t>(1, *value);
  if (auto value = env_integer(kBatchSizeMaxEnv)) config.max_batch_size = std::max<std::int64_t>(1, *value);
  config.min_batch_size = std::min(config.min_batch_size, config.max_batch_size);

  const char* initial = std::getenv(std::string(kBatchSizeInitialEnv).c_str());
  if (initial != nullptr && *initial != '\0') {
    // A value that does not parse keeps the plain default: the repository size is not consulted.
    if (auto value = env_integer(kBatchSizeInitialEnv)) {
      config.initial_batch_size = std::max<std::int64_t>(1, *value);
    }
  } else if (repo_file_count > 0) {
    config.initial_batch_size = initial_size_for(repo_file_count);
  }
  config.initial_batch_size =
      std::max(config.min_batch_size, std::min(config.initial_batch_size, config.max_batch_size));
  return config;
}

BatchSizeController::BatchSizeController(AdaptiveBatchConfig batch_config)
    : config(batch_config), current_batch_size(batch_config.initial_batch_size) {}

void BatchSizeController::record_batch(std::int64_t files_processed, double elapsed_seconds,
                                       bool had_errors) {
  if (elapsed_seconds <= 0 || files_processed <= 0) return;
  _samples.push_back(static_cast<double>(files_processed) / elapsed_seconds);
  _batches_since_adjustment += 1;
  auto& log = indexer_detail::logger();

  if (had_errors) {
    current_batch_size =
        std::max(config.min_batch_size, scaled(current_batch_size, config.error_decrease_factor));
    _samples.clear();
    _batches_since_adjustment = 0;
    log.debug("Batch size decreased to %d due to errors", current_batch_size);
    return;
  }
  if (static_cast<std::int64_t>(_samples.size()) < config.min_samples_for_adjustment) return;
  if (_batches_since_adjustment < config.cooldown_batches) return;

  const double average =
      std::accumulate(_samples.begin(), _samples.end(), 0.0) / static_cast<double>(_samples.size());
  if (average > config.target_throughput_high) {
    current_batch_size = std::min(config.max_batch_size, scaled(current_batch_size, config.increase_factor));
    log.debug("Batch size increased to %d (throughput: %.1f files/s)", current_batch_size, average);
    _samples.clear();
    _batches_since_adjustment = 0;
  } else if (average < config.target_throughput_low) {
    current_batch_size = std::max(config.min_batch_size, scaled(current_batch_size, config.decrease_factor));
    log.debug("Batch size decreased to %d (throughput: %.1f files/s)", current_batch_size, average);
    _samples.clear();
    _batches_since_adjustment = 0;
  }
  if (_samples.size() > kMaxWindow) _samples.erase(_samples.begin(), _samples.end() - kKeptWindow);
}

}  // namespace halvet_mordane::workers
