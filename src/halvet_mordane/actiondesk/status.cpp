// Where the index stands and how long the tools have been taking: the index counts and health joined
// with the live service state its caller knows, the files the last pass left out, and the process's
// per-tool timing statistics.

#include "halvet_mordane/models/status.h"

#include <array>
#include <nlohmann/json.hpp>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::actiondesk {

const std::set<std::string, std::less<>> _FAST_INDEXING_PHASES{"finalizing", "creating edges",
                                                               "resolving references"};

namespace {

struct WaitByProgress {
  std::int64_t at_least;
  std::string_view wait;
};

// The later a pass is, the sooner it ends; the first row the progress reaches applies.
constexpr std::array<WaitByProgress, 4> kWaitByProgress{{
    {90, "a few seconds"},
    {70, "10-15 seconds"},
    {50, "30 seconds"},
    {25, "1-2 minutes"},
}};
constexpr std::string_view kLongWait = "2-3 minutes";

// The phase knows better than the percentage: after parsing, only quick steps remain, and an idle
// phase during a pass means the file walk has not even started.
std::string_view wait_hint(const OptionalText& phase, std::int64_t progress) {
  if (phase && _FAST_INDEXING_PHASES.contains(*phase)) return kWaitByProgress.front().wait;
  if (phase == "idle") return kLongWait;
  for (const WaitByProgress& row : kWaitByProgress) {
    if (progress >= row.at_least) return row.wait;
  }
  return kLongWait;
}

std::string indexing_hint(const OptionalText& phase, std::int64_t progress, bool estimated) {
  const std::string progress_text = (estimated ? "~" : "") + std::to_string(progress) + "%";
  return "Full index in progress (" + progress_text + "). Check status(action=\"check\") again after " +
         std::string(wait_hint(phase, progress)) + " for completion.";
}

constexpr std::string_view kOrientationHint =
    "For orientation read memory/codebase-index/REPORT.md; for subsystem questions use "
    "wiki(action=\"ask\", query=...).";

// Without a figure from the caller: a running pass with files in the index is taken as half done.
std::int64_t estimated_progress(std::string_view status, std::int64_t file_count) {
  if (file_count <= 0) return 0;
  return status == "indexing" ? 50 : 100;
}

Json tool_entry(const utils::ToolStatsSnapshot& stats) {
  Json entry = Json::object();
  entry["name"] = stats.name;
  entry["count"] = stats.count;
  entry["avg_ms"] = stats.avg_ms;
  entry["p95_ms"] = stats.p95_ms;
  entry["min_ms"] = stats.min_ms;
  entry["max_ms"] = stats.max_ms;
  entry["errors"] = stats.errors;
  return entry;
}

}  // namespace

Json files_skipped(storage::Repository& repository) {
  const storage::SkippedFileCounts counts = repository.skipped_files().value_or(storage::SkippedFileCounts{});
  Json answer = Json::object();
  answer["name_not_utf8"] = counts.name_not_utf8;
  answer["too_large"] = counts.too_large;
  answer["unreadable"] = counts.unreadable;
  return answer;
}

Json handle_index_status(storage::Repository& repository, std::string status, OptionalText branch,
                         std::optional<std::int64_t> progress) {
  return handle_index_status(repository, std::move(status), std::move(branch), progress, std::nullopt);
}

Json handle_index_status(storage::Repository& repository, std::string status, OptionalText branch,
                         std::optional<std::int64_t> progress, std::optional<Json> last_index,
                         OptionalText phase, OptionalText phase_detail) {
  const Json stats = repository.get_statistics();
  const auto file_count = stats.value<std::int64_t>("file_count", 0);
  const auto symbol_count = stats.value<std::int64_t>("symbol_count", 0);
  const auto error_count = stats.value<std::int64_t>("error_count", 0);

  const bool estimated = !progress;
  const std::int64_t shown_progress = progress.value_or(estimated_progress(status, file_count));
  const bool indexing = status == "indexing";

  Json response = replyforms::build_index_status_response(
      std::move(status), std::string(models::calculate_health_status(file_count, error_count)),
      std::move(branch), shown_progress, file_count, symbol_count, std::nullopt, error_count, phase,
      std::move(phase_detail));
  response["last_index"] = last_index ? std::move(*last_index) : Json(nullptr);
  response["session_hint"] =
      indexing ? indexing_hint(phase, shown_progress, estimated) : std::string(kOrientationHint);
  response["files_skipped"] = files_skipped(repository);
  return response;
}

Json handle_get_tool_performance_stats() {
  Json tools = Json::array();
  for (const utils::ToolStatsSnapshot& stats : utils::get_timing_collector().get_all_stats()) {
    tools.push_back(tool_entry(stats));
  }
  Json response = Json::object();
  response["tools"] = std::move(tools);
  return response;
}

}  // namespace halvet_mordane::actiondesk
