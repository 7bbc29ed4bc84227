#pragma once

// The progress record of the running pass and the summary of the last completed one (stats.cpp).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace halvet_mordane::workers {

// The live progress record of one indexer and the summary of its last completed pass. Written and
// read on the event loop only.
// Writes into the index have been failing since `since` (local ISO time), the latest with `message`;
// `files` wait to be stored again.
struct WriteFailure {
  std::string message;
  std::string since;
  std::size_t files = 0;
};

struct IndexStats {
  std::int64_t total_files = 0;
  std::int64_t files_processed = 0;
  std::int64_t files_added = 0;
  std::int64_t files_updated = 0;
  std::int64_t files_deleted = 0;
  std::int64_t symbols_added = 0;
  std::int64_t edges_added = 0;
  std::int64_t errors = 0;
  std::optional<std::string> last_updated;
  bool finalizing = false;
  std::string finalize_phase;  // "edges", "pending_refs" or anything else
  std::int64_t finalize_total = 0;
  std::int64_t finalize_processed = 0;
  bool completed = false;
  std::optional<std::string> last_index_type;  // "full" or "delta"
  std::optional<std::string> last_index_completed_at;
  std::optional<double> last_index_duration_seconds;
  std::optional<std::int64_t> last_index_files_processed;
  std::optional<double> last_index_files_per_second;
  std::optional<std::int64_t> last_index_errors;
  double FILE_WEIGHT = 0.8;
  double EDGE_WEIGHT = 0.15;
  double PENDING_WEIGHT = 0.05;

  // 0..79 in the file phase, up to 99 while finalizing, 100 once completed.
  int progress() const;
  // "idle", "indexing files", "creating edges", "resolving references" or "finalizing".
  std::string phase_description() const;
  // "done/total" of the finalize phase, or nothing.
  std::optional<std::string> phase_progress_detail() const;
  // Clears the current pass; keeps `last_updated` and the last completed pass.
  void reset();
  void record_completion(std::string_view index_type, double duration_seconds, std::int64_t files_processed,
                         std::int64_t errors);
  // "type", "completed_at", "duration_seconds", "files_processed", "files_per_second", "errors";
  // nothing before the first completed pass.
  std::optional<nlohmann::ordered_json> get_last_index_info() const;
};

}  // namespace halvet_mordane::workers
