// The progress record of the running pass and the summary of the last completed one.

#include "halvet_mordane/workers/indexer/stats.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timefmt.h"

namespace halvet_mordane::workers {

namespace {

// The file phase never shows more than this, so that 80 and above always mean the edge phases.
constexpr int kFilePhaseCeiling = 79;
// Finalizing never shows 100: only a recorded completion does.
constexpr int kFinalizeCeiling = 99;

// Capping at 1.0 keeps a count that overruns its total from earning more than its phase's weight.
// The total must not be zero: progress() rules that out before each of its two calls.
double ratio(std::int64_t done, std::int64_t total) {
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

// Adds up weighted phase shares and truncates to a whole percent. With 50 of 200 files done the
// share is 0.25 * 0.8, shown as 20. With all files done and 1 of 2 edge steps finished, 0.8 +
// 0.075 is shown as 87.
int IndexStats::progress() const {
  if (total_files == 0) return 0;
  const double file_share = ratio(files_processed, total_files) * FILE_WEIGHT;
  // `finalizing` is tested before `completed`, so 100 appears only once `finalizing` is false as
  // well.
  if (!finalizing) {
    if (completed) return 100;
    return std::min(kFilePhaseCeiling, static_cast<int>(file_share * 100));
  }
  const double finalize_ratio = finalize_total > 0 ? ratio(finalize_processed, finalize_total) : 0.0;
  double finalize_share = 0.0;
  if (finalize_phase == "edges") {
    finalize_share = finalize_ratio * EDGE_WEIGHT;
  } else if (finalize_phase == "pending_refs") {
    // Starts from the full edge weight, so the figure does not drop when the phase changes: half
    // of the references resolved gives 0.8 + 0.15 + 0.025, shown as 97. A phase with another name
    // adds nothing to the file share.
    finalize_share = EDGE_WEIGHT + finalize_ratio * PENDING_WEIGHT;
  }
  return std::min(kFinalizeCeiling, static_cast<int>((file_share + finalize_share) * 100));
}

std::string IndexStats::phase_description() const {
  if (finalizing) {
    if (finalize_phase == "edges") return "creating edges";
    if (finalize_phase == "pending_refs") return "resolving references";
    return "finalizing";
  }
  return total_files == 0 ? "idle" : "indexing files";
}

std::optional<std::string> IndexStats::phase_progress_detail() const {
  if (!finalizing || finalize_total <= 0) return std::nullopt;
  return std::to_string(finalize_processed) + "/" + std::to_string(finalize_total);
}

void IndexStats::reset() {
  total_files = 0;
  files_processed = 0;
  files_added = 0;
  files_updated = 0;
  files_deleted = 0;
  symbols_added = 0;
  edges_added = 0;
  errors = 0;
  finalizing = false;
  finalize_phase.clear();
  finalize_total = 0;
  finalize_processed = 0;
  completed = false;
}

void IndexStats::record_completion(std::string_view index_type, double duration_seconds,
                                   std::int64_t processed, std::int64_t error_count) {
  // get_last_index_info() takes this field as the sign that a pass was recorded.
  last_index_type = std::string(index_type);
  last_index_completed_at = utils::timefmt::isoformat(utils::timefmt::now_local());
  last_index_duration_seconds = utils::text::round_half_even(duration_seconds, 2);
  last_index_files_processed = processed;
  last_index_errors = error_count;
  // Below a millisecond the throughput says nothing but the clock's resolution.
  if (duration_seconds > 0.001 && processed > 0) {
    // Divides by the unrounded duration: 120 files in 8 seconds give 15.0.
    last_index_files_per_second =
        utils::text::round_half_even(static_cast<double>(processed) / duration_seconds, 1);
  } else {
    // Cleared so that the rate of an earlier pass does not stand beside the counts of this one.
    last_index_files_per_second = std::nullopt;
  }
  completed = true;
}

std::optional<nlohmann::ordered_json> IndexStats::get_last_index_info() const {
  if (!last_index_type) return std::nullopt;
  // An absent value becomes JSON null, so the six keys are present whenever an object is returned.
  auto value_or_null = [](const auto& field) -> nlohmann::ordered_json {
    if (!field) return nullptr;
    return *field;
  };
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["type"] = *last_index_type;
  info["completed_at"] = value_or_null(last_index_completed_at);
  info["duration_seconds"] = value_or_null(last_index_duration_seconds);
  info["files_processed"] = value_or_null(last_index_files_processed);
  info["files_per_second"] = value_or_null(last_index_files_per_second);
  info["errors"] = value_or_null(last_index_errors);
  return info;
}

}  // namespace halvet_mordane::workers
