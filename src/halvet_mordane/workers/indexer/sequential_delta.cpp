// The sequential delta pass: a handful of files read, parsed and written one after the other on the
// loop thread, their edges created once all of them are written; the delta pass retries the pending
// references once its removals are done too.

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/delta_pass.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/passes.h"
#include "halvet_mordane/workers/indexer/pipeline.h"

namespace halvet_mordane::workers {

using indexer_detail::logger;
using indexer_detail::split_error;
using indexer_passes::yield_to_loop;

// Stores one file's row and symbols without its edges. Unlike the pipeline's writer it runs on the
// loop thread and lets a store error end the pass; a file that cannot be read or parsed is logged,
// recorded as an index error and counted as an error, and a file whose content is unchanged gets its
// new modification time.
std::optional<EdgeCreationInfo> DeltaPass::index_file(const std::filesystem::path& file_path) {
  const std::string path_text = file_path.string();
  ParsedFileResult result;
  try {
    result = steps_.parse_file(file_path);
  } catch (const std::exception& error) {
    // Not a regular file, or larger than the read cap.
    logger().error("Error processing file %s: %s", path_text, error.what());
    errors_.log_error(path_text, "read_error", error.what());
    steps_.record_index_error_at(file_path, "read_error", error.what());
    stats_.errors += 1;
    if (const std::optional<SkipReason> reason = skip_reason_of(error))
      steps_.note_skipped_file(*reason, file_path, error.what());
    return std::nullopt;
  }
  if (!result.success) {
    stats_.files_processed += 1;
    const std::string error = result.error.value_or("");
    if (error == "symlink") {
      logger().debug("Skipping symlink: %s", path_text);
    } else if (error != "unsupported_language") {
      auto [type, message] = split_error(error);
      ErrorDetails details;
      if (!result.language.empty()) details.emplace_back("language", result.language);
      errors_.log_error(path_text, type, message, details);
      steps_.record_index_error_at(file_path, type, message);
      stats_.errors += 1;
      if (result.skip_reason) steps_.note_skipped_file(*result.skip_reason, file_path, error);
    }
    return std::nullopt;
  }
  for (const std::string& warning : result.parse_errors) {
    errors_.log_error(path_text, "parse_warning", warning, {{"language", result.language}});
  }

  InsertResult outcome = steps_.store_file(result, false);
  stats_.files_processed += outcome.files_processed;
  stats_.files_added += outcome.files_added;
  stats_.files_updated += outcome.files_updated;
  stats_.symbols_added += outcome.symbols_added;
  if (outcome.edge_info) {
    stats_.last_updated = utils::timefmt::isoformat(utils::timefmt::now_local());
    return std::move(outcome.edge_info);
  }
  if (outcome.files_added == 0 && outcome.files_updated == 0) record_unchanged_mtime(repository_, result);
  return std::nullopt;
}

asio::awaitable<std::set<std::string>> DeltaPass::index_sequential(
    std::vector<std::filesystem::path> files_to_index) {
  std::vector<EdgeCreationInfo> edge_infos;
  for (std::size_t i = 0; i < files_to_index.size(); ++i) {
    if (std::optional<EdgeCreationInfo> info = index_file(files_to_index[i])) {
      edge_infos.push_back(std::move(*info));
    }
    if (i % 10 == 0) co_await yield_to_loop();
  }

  stats_.finalizing = true;
  stats_.finalize_phase = "edges";
  stats_.finalize_total = static_cast<std::int64_t>(edge_infos.size());
  stats_.finalize_processed = 0;
  std::set<std::string> all_inserted_names;
  for (std::size_t i = 0; i < edge_infos.size(); ++i) {
    const EdgeCreationInfo& info = edge_infos[i];
    // One transaction per file: its edges and pending references are many statements of a few rows.
    stats_.edges_added += repository_.transaction(
        [&] { return steps_.create_edges(info.references, info.inserted_symbols, info.file_id); });
    for (const auto& [name, id] : info.inserted_symbols) all_inserted_names.insert(name);
    stats_.finalize_processed = static_cast<std::int64_t>(i + 1);
    if (i % 50 == 0) co_await yield_to_loop();
  }

  stats_.finalizing = false;
  stats_.finalize_phase.clear();
  stats_.finalize_total = 0;
  stats_.finalize_processed = 0;
  co_return all_inserted_names;
}

}  // namespace halvet_mordane::workers
