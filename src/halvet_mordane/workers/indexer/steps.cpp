// The steps of the indexer that the passes over many files take, as the pipeline and a delta pass
// name them: each is the indexer's operation of the same purpose.

#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

PassParts Indexer::_pass_parts() {
  return PassParts{repository, repo_root, stats, error_logger, _failures, *this, *this};
}

ParsedFileResult Indexer::parse_file(const std::filesystem::path& file_path) const {
  return _parse_file_only(file_path);
}

InsertResult Indexer::store_file(const ParsedFileResult& result, bool create_edges) {
  return _insert_parsed_result_sync(result, create_edges);
}

InsertResult Indexer::store_file_safely(const ParsedFileResult& result, bool create_edges) {
  return _insert_parsed_result_sync_safe(result, create_edges);
}

void Indexer::delete_stored_file(std::int64_t file_id) {
  _delete_file_sync(file_id);
}

std::optional<std::string> Indexer::relative_inside_repo(const std::filesystem::path& file_path) const {
  return _relative_inside_repo(file_path);
}

void Indexer::record_index_error(const std::string& relative_path, std::string_view error_type,
                                 std::string_view message) {
  _record_index_error(relative_path, error_type, message);
}

void Indexer::record_index_error_at(const std::filesystem::path& file_path, std::string_view error_type,
                                    std::string_view message) {
  _record_index_error_at(file_path, error_type, message);
}

void Indexer::note_skipped_file(SkipReason reason, const std::filesystem::path& file_path,
                                std::string_view detail) {
  _note_skipped_file(reason, file_path, detail);
}

EdgePlan Indexer::plan_edges(const std::vector<engines::ReferenceInfo>& references,
                             const SymbolIdMap& source_symbols, std::int64_t file_id, bool track_pending,
                             const TargetSnapshot* snapshot) {
  return _plan_edges(references, source_symbols, file_id, track_pending, snapshot);
}

std::int64_t Indexer::store_edge_plans(std::span<const EdgePlan> plans) {
  return _store_edge_plans(plans);
}

std::int64_t Indexer::create_edges(const std::vector<engines::ReferenceInfo>& references,
                                   const SymbolIdMap& source_symbols, std::int64_t file_id) {
  return _create_edges_from_references(references, source_symbols, file_id);
}

TargetSnapshot Indexer::load_target_snapshot() {
  return _load_target_snapshot();
}

bool Indexer::snapshot_pays_for(std::size_t files) {
  return _snapshot_pays_for(files);
}

std::unique_ptr<TargetSnapshotBuilder> Indexer::make_snapshot_builder() {
  return std::make_unique<TargetSnapshotBuilder>(*this);
}

std::int64_t Indexer::resolve_pending(const std::set<std::string>& new_symbol_names) {
  return _process_pending_references(new_symbol_names);
}

void Indexer::refresh_settings() {
  _refresh_settings();
}

std::vector<DiscoveredFile> Indexer::discover_with_mtimes(bool* stopped_early) {
  return _discover_files_with_mtimes(stopped_early);
}

void Indexer::detect_components(const std::vector<std::filesystem::path>& paths) {
  _detect_components(paths);
}

void Indexer::save_kept_tables(bool forget_gone_files) {
  _save_kept_tables(forget_gone_files);
}

bool Indexer::refreshes_report() const {
  return _refresh_report_enabled;
}

BatchSizeController& Indexer::batch_controller(std::int64_t repo_file_count) {
  return _init_batch_controller(repo_file_count);
}

asio::awaitable<void> Indexer::report_progress() {
  return _invoke_progress_callback();
}

}  // namespace halvet_mordane::workers
