#pragma once

// What the passes over many files (the pipeline, a delta pass) are handed: the parts they borrow from
// the indexer that runs them, and the indexer's own steps they take, behind an interface so that a
// pass names the steps it takes and reaches into nothing else.
//
// Threads: the steps say where they may run; the rest runs where the indexer's passes run, on its
// event loop or on the one thread that writes the pass's database.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexer/records.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::engines {
struct ParseResult;
struct ReferenceInfo;
}  // namespace halvet_mordane::engines

namespace halvet_mordane::models {
class File;
class Symbol;
}  // namespace halvet_mordane::models

namespace halvet_mordane::workers {

namespace indexer_detail {
struct ReplacedFile;
}

class BatchSizeController;
class ErrorLogger;
class FailureNotes;
class TargetSnapshotBuilder;
struct EdgePlan;
struct GoneDefinitions;
struct IndexStats;
struct PipelineHooks;
struct ReferenceChanges;
struct TargetSnapshot;

// The indexer's steps that a pass over many files takes; each is the indexer's operation of the
// same purpose (indexer.h says what each does).
class PassSteps {
 public:
  // Reading and storing one file. `parse_file` touches no database and may run on any thread.
  virtual ParsedFileResult parse_file(const std::filesystem::path& file_path) const = 0;
  virtual InsertResult store_file(const ParsedFileResult& result, bool create_edges) = 0;
  // Never raises an ordinary error: a failed file is rolled back and reported in the result.
  virtual InsertResult store_file_safely(const ParsedFileResult& result, bool create_edges) = 0;
  virtual void delete_stored_file(std::int64_t file_id) = 0;
  virtual std::optional<std::string> relative_inside_repo(const std::filesystem::path& file_path) const = 0;

  // What a pass records of the files it could not index or left out.
  virtual void record_index_error(const std::string& relative_path, std::string_view error_type,
                                  std::string_view message) = 0;
  virtual void record_index_error_at(const std::filesystem::path& file_path, std::string_view error_type,
                                     std::string_view message) = 0;
  virtual void clear_index_errors_except(const std::unordered_set<std::string_view>& kept) = 0;
  virtual void note_skipped_file(SkipReason reason, const std::filesystem::path& file_path,
                                 std::string_view detail) = 0;
  virtual void record_skipped_files() = 0;

  // Edges: planned (from a snapshot on any thread), stored, or both at once on the writer.
  virtual EdgePlan plan_edges(const std::vector<engines::ReferenceInfo>& references,
                              const SymbolIdMap& source_symbols, std::int64_t file_id, bool track_pending,
                              const TargetSnapshot* snapshot) = 0;
  virtual std::int64_t store_edge_plans(std::span<const EdgePlan> plans) = 0;
  virtual std::int64_t create_edges(const std::vector<engines::ReferenceInfo>& references,
                                    const SymbolIdMap& source_symbols, std::int64_t file_id) = 0;
  virtual TargetSnapshot load_target_snapshot() = 0;
  virtual bool snapshot_pays_for(std::size_t files) = 0;
  virtual std::unique_ptr<TargetSnapshotBuilder> make_snapshot_builder() = 0;

  // The references of the other files, and the mark of a pass that writes in many transactions.
  virtual std::int64_t resolve_pending(const std::set<std::string>& new_symbol_names) = 0;
  virtual bool begin_marked_pass(std::string_view pass) = 0;
  virtual std::int64_t end_marked_pass(bool recovering) = 0;
  // What the pending pass asks of the indexer when it plans files again: a fresh parse of a stored
  // file whose content is still the one indexed (any thread), its plan with the re-export tables its
  // imports need read side by side, the names the noted files pass on, those of `names` whose
  // candidates hold a definition of `files` (or held one of `gone`), and the Go "implements" links.
  virtual std::optional<engines::ParseResult> reparse_as_indexed(const models::File& file) const = 0;
  virtual EdgePlan plan_edges_reading_ahead(const std::vector<engines::ReferenceInfo>& references,
                                            const SymbolIdMap& source_symbols, std::int64_t file_id,
                                            bool track_pending, const TargetSnapshot* snapshot) = 0;
  virtual std::set<std::string> passed_on_names(ReferenceChanges& changes) = 0;
  virtual std::set<std::string> names_reaching(const std::set<std::string>& names,
                                               const std::unordered_set<std::int64_t>& files,
                                               const GoneDefinitions* gone) = 0;
  virtual std::int64_t link_go_implementations() = 0;
  // What the symbol store (file_symbol_store.h) asks of the indexer when a stored file's symbols are
  // replaced: the edges other files had into them brought over to the new ones or left waiting, which
  // of `names` the file defined as types before, and the names whose definitions changed, with those
  // `names_reaching` finds among their candidates as `reaching`.
  virtual void restore_incoming_edges(const indexer_detail::ReplacedFile& replaced, bool code_before,
                                      bool code_now) = 0;
  virtual void note_type_names_before(
      const std::set<std::string>& names,
      const std::map<std::string, std::vector<const models::Symbol*>>& definitions_before) = 0;
  virtual void note_changed_definitions(const std::set<std::string>& names,
                                        std::set<std::string> reaching) = 0;

  // What a delta pass does around its files.
  virtual void refresh_settings() = 0;
  virtual std::vector<DiscoveredFile> discover_with_mtimes(bool* stopped_early) = 0;
  virtual void detect_components(const std::vector<std::filesystem::path>& paths) = 0;
  virtual std::pair<std::size_t, std::size_t> recall_replaced_reexports(
      const std::vector<std::int64_t>& file_ids) = 0;
  virtual void save_kept_tables(bool forget_gone_files) = 0;
  virtual bool refreshes_report() const = 0;
  virtual asio::awaitable<void> refresh_report(bool force) = 0;

  // The pass's tuning and its progress record's callback.
  virtual int parse_workers() const = 0;
  virtual int progress_interval() const = 0;
  virtual int delta_streaming_threshold() const = 0;
  virtual BatchSizeController& batch_controller(std::int64_t repo_file_count) = 0;
  virtual asio::awaitable<void> report_progress() = 0;

 protected:
  ~PassSteps() = default;
};

// The parts a pass borrows from the indexer that runs it; they outlive the pass.
struct PassParts {
  storage::Repository& repository;
  const std::filesystem::path& repo_root;
  IndexStats& stats;
  const ErrorLogger& errors;
  FailureNotes& failures;
  PipelineHooks& hooks;
  PassSteps& steps;
};

}  // namespace halvet_mordane::workers
