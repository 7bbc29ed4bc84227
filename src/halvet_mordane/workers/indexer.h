#pragma once

// The incremental indexer of one repository: reads and parses source files, stores their rows and
// symbols one transaction per file, turns their references into edges between symbols and keeps
// the references it cannot resolve yet as pending references that later passes retry.
//
// The `Indexer` is split by concern over src/halvet_mordane/workers/indexer/*.cpp:
//   construction.cpp  construction, settings read from the environment, content hash, change check,
//                     progress callback
//   records.cpp       the records that carry one file's results between threads
//   stats.cpp         the progress record of the running pass
//   errorlog.cpp      the append-only error log errors.jsonl
//   batching.cpp      the adaptive batch size of the database writer
//   reading.cpp       the no-follow read, language classification and the parse-only step
//   insertion.cpp     storing parsed files, batches that isolate a failing file, and the store of
//                     their symbols (`FileSymbolStore`, file_symbol_store.h)
//   edges.cpp         edge planning and creation from a file's references (`EdgePlanner`,
//                     edge_planner.h), and the store of the edge plans (`EdgePlanStore`,
//                     edge_plan_store.h)
//   modules.cpp       the module index and the files a file imports
//   rust_paths.cpp    where a Rust reference written through a path of modules leads
//   targets.cpp       candidate definitions of a name and the choice of one target
//   pending.cpp       the notes the writes take for other files' references, and the pending pass
//                     (`PendingPass`, pending_pass.h): the retry of pending references, the
//                     replanning of stored files and the marked pass
//   single_file.cpp   the single-file pass and its deferred twin
//   components.cpp    component detection and the component of a path
//   failures.cpp      the rows of `index_errors` of the files that failed to index, and the record
//                     of the files the passes left out
// The passes over many files (full, delta, streaming, events, deletion) build on these.
//
// The indexer owns the parts that keep state of their own, each in a header beside these sources:
// `TargetResolver` (target_resolver.h: kept candidates, module index, manifests, Go packages),
// `ReexportIndex` (reexport_index.h: re-export tables read and kept on disk), `FailureNotes`
// (failure_notes.h: syntax errors, failing writes, skipped files) and `ReferenceNotes`
// (reference_notes.h: what the writes of a pass note for other files' references, the Go link
// state). A delta pass is a `DeltaPass` (delta_pass.h) and the pipeline of the full and the streaming
// delta pass an `IndexPipeline` (pipeline.h); each is handed the parts it borrows and the indexer's
// steps it takes (`PassParts`, `PassSteps`: pass_steps.h; the indexer's adapter is in steps.cpp). What the
// indexer reads of its environment and configuration is in settings.h; the records a pass hands between its
// stages are in records.h, stats.h, errorlog.h, batching.h, manifests.h, snapshot.h and reference_changes.h.
//
// Threads: the passes run on one event loop. Parsing may run on a pool (`_parse_file_only` touches
// no database and no shared state); every database write of a pass runs on one thread at a time,
// and work done off the loop returns counter deltas (`InsertResult`, `BatchInsertResult`, edge
// counts) that the loop applies to `stats`.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/treesitter.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexer/edge_plan_store.h"
#include "halvet_mordane/workers/indexer/edge_planner.h"
#include "halvet_mordane/workers/indexer/errorlog.h"
#include "halvet_mordane/workers/indexer/failure_notes.h"
#include "halvet_mordane/workers/indexer/file_symbol_store.h"
#include "halvet_mordane/workers/indexer/full_pass.h"
#include "halvet_mordane/workers/indexer/manifests.h"
#include "halvet_mordane/workers/indexer/pass_steps.h"
#include "halvet_mordane/workers/indexer/pending_pass.h"
#include "halvet_mordane/workers/indexer/records.h"
#include "halvet_mordane/workers/indexer/reexport_index.h"
#include "halvet_mordane/workers/indexer/reference_notes.h"
#include "halvet_mordane/workers/indexer/settings.h"
#include "halvet_mordane/workers/indexer/snapshot.h"
#include "halvet_mordane/workers/indexer/stats.h"
#include "halvet_mordane/workers/indexer/target_resolver.h"

namespace halvet_mordane::storage {
class Repository;
struct SkippedFileCounts;
}  // namespace halvet_mordane::storage

namespace halvet_mordane::monitors {
struct FileEvent;
}

namespace halvet_mordane::config {
class ConfigWatch;
}

namespace halvet_mordane::workers {

// --- the indexer ---------------------------------------------------------------------------------

// An asynchronous function that receives the live progress record.
using ProgressCallback = std::function<asio::awaitable<void>(IndexStats&)>;

namespace indexer_detail {
struct ReplacedFile;
}  // namespace indexer_detail
class BatchSizeController;

class Indexer : public PipelineHooks {
 public:
  // Languages whose symbols may be edge targets.
  static constexpr std::array<std::string_view, 11> kCodeLanguages{
      "python", "javascript", "typescript", "tsx", "java", "go", "csharp", "rust", "ruby", "php", "sql"};
  // Leading directories that a flat layout imports below.
  static constexpr std::array<std::string_view, 2> kSourceRootDirs{"src", "lib"};
  // The number of definitions of a name below which its candidates count as few: every definition
  // outside a function body is a candidate, however many there are.
  static constexpr std::int64_t kCandidateLimit = 10;
  // The extension map, built once.
  static const std::map<std::string, std::string>& LANGUAGE_EXTENSIONS();

  // `error_log_path` empty or absent: errors.jsonl in memory/codebase-index below `repo_root`. Without
  // a configuration the no-parser languages are kDefaultNoParserLanguages. Creating the error
  // log's directory may fail; nothing else does.
  Indexer(storage::Repository& repository, std::filesystem::path repo_root,
          std::optional<std::filesystem::path> error_log_path = std::nullopt,
          std::optional<config::Config> config = std::nullopt, bool refresh_report = true);
  // Writes the re-export tables read since the last pass (`_save_kept_tables`).
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  storage::Repository& repository;
  const std::filesystem::path repo_root;
  const bool _refresh_report_enabled;
  engines::TreeSitterEngine engine;
  IndexStats stats;
  ErrorLogger error_logger;
  // What a pass reads of the configuration (IndexerSettings).
  using Settings = IndexerSettings;
  std::shared_ptr<const Settings> _settings() const;
  std::unordered_set<std::string> _no_parser_languages() const { return _settings()->no_parser_languages; }
  // From now on every pass begins with the repository's configuration as its files say then (the
  // worker's and the tools' indexers), so that a setting saved while the worker runs counts from the
  // next pass on. Without it the configuration given to the constructor stays.
  void follow_configuration();
  // At the start of each pass: the followed files read again when one changed.
  void _refresh_settings();
  ProgressCallback _progress_callback;
  mutable std::mutex _settings_lock;
  std::shared_ptr<const Settings> _settings_now;
  std::shared_ptr<config::ConfigWatch> _config_watch;
  std::shared_ptr<const config::Config> _followed_config;
  // Syntax errors, failing writes and skipped files noted by the passes, which whoever runs the
  // passes reads (FailureNotes: safe from any thread).
  FailureNotes failures;
  int _progress_callback_failures = 0;
  const int _progress_callback_max_failures = 3;
  std::unique_ptr<BatchSizeController> _batch_controller;
  // Every repository file is opened from this descriptor of the root; absent when the root could not be
  // opened at construction, and then opened again at each read to report why.
  std::optional<utils::safe_open::ConfinedRoot> _confined_root;

  // --- construction.cpp ---

  // SHA-256 of the bytes as 64 lower-case hex digits.
  static std::string compute_hash(std::string_view content);
  // Whether the file's modification time differs from the recorded one; false for a file that cannot
  // be stat'ed or lies outside `repo_root`, true for a file not indexed yet.
  bool needs_reindex(const std::filesystem::path& file_path);
  // Read from the environment at every call; a malformed value gives the default, an out-of-range
  // one the nearest bound.
  int parse_workers() const;
  int progress_interval() const;
  int delta_streaming_threshold() const;
  // Installs the callback (or none) and forgets earlier failures.
  void set_progress_callback(ProgressCallback callback);
  // Awaits the callback with `stats`; an ordinary failure is logged and counted, and three in a row
  // disable the callback until the next `set_progress_callback`. Cancellation passes through.
  asio::awaitable<void> _invoke_progress_callback();

  // --- reading.cpp ---

  // The bytes of a regular file below `repo_root`, opened from the root by the confined reader (no
  // symbolic link on the way, no way out of the root) and without blocking: models::SymlinkError
  // "Path is a symlink: <path>", utils::ValueError "Not a regular file: <path>", "File too large
  // (<size> bytes): <path>" or "Path escapes the repository: <path>", utils::OSError for other failures.
  std::string _read_file_no_follow(const std::filesystem::path& file_path) const;
  // The same read with the opened file's modification time, taken from the descriptor that was read.
  std::pair<std::string, double> _read_file_with_mtime(const std::filesystem::path& file_path) const;
  // The registry's language name for the path, or nothing.
  std::optional<std::string> get_language(const std::filesystem::path& file_path) const;
  bool is_supported(const std::filesystem::path& file_path) const;
  // The path relative to `repo_root` when it lies lexically below the root; nothing otherwise. Links on
  // the way are the confined reader's to refuse, at the open itself.
  std::optional<std::string> _relative_inside_repo(const std::filesystem::path& file_path) const;
  // Read, hash, classify and parse one file; no database, no counters, no error log. Raises the
  // read's ValueErrors (too large, not a regular file).
  ParsedFileResult _parse_file_only(const std::filesystem::path& file_path) const;

  // --- single_file.cpp ---

  // Brings one file up to date: false when skipped or failed, true when indexed or unchanged. Any
  // unexpected failure is logged ("index_error") and counted in `stats.errors`. Never suspends.
  asio::awaitable<bool> index_file(std::filesystem::path file_path);
  asio::awaitable<bool> _index_file_impl(std::filesystem::path file_path);
  // Stores the row and symbols only; the caller creates the edges and retries pending references.
  asio::awaitable<std::optional<EdgeCreationInfo>> _index_file_impl_deferred(std::filesystem::path file_path);
  // The same passes run directly on the calling thread.
  bool index_file_sync(const std::filesystem::path& file_path);
  bool _index_file_impl_sync(const std::filesystem::path& file_path);
  std::optional<EdgeCreationInfo> _index_file_impl_deferred_sync(const std::filesystem::path& file_path);

  // --- insertion.cpp ---

  InsertResult _insert_parsed_result_sync(const ParsedFileResult& result, bool create_edges = true);
  InsertResult _insert_parsed_result_sync_no_tx(const ParsedFileResult& result, bool create_edges = true);
  // Never raises an ordinary error: a failed file is rolled back, logged and reported in the result;
  // recording its index error is left to the caller.
  InsertResult _insert_parsed_result_sync_safe(const ParsedFileResult& result, bool create_edges = true);
  // One transaction per file; a failing file costs only itself and gets its index error.
  BatchInsertResult _insert_batch_with_isolation(const std::vector<ParsedFileResult>& results,
                                                 bool create_edges = false);
  // The indexer's batch controller, made on the first call and kept.
  BatchSizeController& _init_batch_controller(std::int64_t repo_file_count);
  // Stores the symbols of a parsed file as the indexer's symbol store does
  // (FileSymbolStore::_insert_symbols_for_file).
  std::pair<SymbolIdMap, std::int64_t> _insert_symbols_for_file(
      std::int64_t file_id, const std::vector<models::Symbol>& parsed_symbols, std::string_view relative_path,
      std::string_view filename, const std::vector<engines::ReferenceInfo>& references,
      std::vector<models::Symbol>* stored = nullptr);

  // --- edges.cpp ---

  // Turns the references of a stored file into edges (and, with `track_pending`, unresolved ones into
  // pending references); returns the number of edges handed to the store.
  // With a snapshot, every lookup is answered from it instead of the store. The `_edge_planner`'s.
  std::int64_t _create_edges_from_references(const std::vector<engines::ReferenceInfo>& references,
                                             const SymbolIdMap& source_symbols, std::int64_t file_id,
                                             bool track_pending = true,
                                             const TargetSnapshot* snapshot = nullptr);
  // Where the plans are stored (edge_plan_store.h).
  EdgePlanStore _edge_plans{repository};

  // --- modules.cpp ---

  // The lookups of target resolution, which `_targets` answers (TargetResolver).
  std::unordered_set<std::int64_t> _imported_file_ids(const std::vector<engines::ReferenceInfo>& references,
                                                      const TargetCache& target_lookup,
                                                      std::string_view source_path,
                                                      const ModuleIndex* modules = nullptr,
                                                      const GoPackages* go_packages = nullptr);
  // The cached module index, rebuilt whenever the fingerprint of the files table changed.
  std::shared_ptr<const ModuleIndex> _module_index();
  // Notes a file set change when the stored file at `path` is a manifest whose content now differs;
  // whether it did, so that the caller drops the module index once the new content is stored.
  bool _note_manifest_rewrite(const models::File& stored, std::string_view path,
                              std::string_view content_hash);
  FilesFingerprint _files_fingerprint();

  // --- reexports.cpp (the lookups themselves are the TargetResolver's) ---

  // What a stored file's import lines pass on to the files that import it: the names they bring in
  // and the modules a line brings in whole. Before a file is replaced or removed, what it is stored
  // with now is noted (the names its imports bound or left pending, and the modules its last read
  // brought in whole); once its new content is stored, what changed is noted, and for a new file all
  // of it, read by the next `_process_pending_references`, which plans the importers of those names
  // again.
  void _note_stored_passed_on(std::int64_t file_id);
  // What the stored content of `files` passed on, read again where no parse of this process kept it
  // (after a start): from the text the file was indexed from, found in git (staged, at HEAD or at the
  // commit HEAD named before) by its content hash. Without it a replaced file counts every name its
  // imports named as moved, and the importers of all of them are planned again. Best effort: a file
  // whose text is found nowhere is left to that. Returns how many files' tables were read again.
  std::size_t _recall_stored_reexports(const std::vector<models::File>& files);
  // The same for those of the stored files `file_ids` whose content on disk differs from their row's;
  // returns how many were read again, and of how many that differ.
  std::pair<std::size_t, std::size_t> recall_replaced_reexports(const std::vector<std::int64_t>& file_ids);
  void _note_passed_on(std::int64_t file_id, std::string_view path, const std::string& content_hash,
                       const std::vector<engines::ReferenceInfo>& references);
  // Writes the re-export tables read since the last write to the file beside the index, for the next
  // process; `forget_gone_files` leaves out the tables of paths the index no longer holds. Best
  // effort: a failure is logged and the tables are written with the next pass.
  void _save_kept_tables(bool forget_gone_files);
  // The file they are kept in.
  std::filesystem::path _kept_tables_path() const { return _reexports.kept_tables_path(); }

  // --- targets.cpp ---

  // Definitions named exactly `name` in files of kCodeLanguages outside function bodies, exported and
  // non-test ones first, then by path, line and id; every one of them. Signatures and docstrings are
  // not read.
  std::vector<models::Symbol> _search_candidates(std::string_view name);
  // The same for many names at once: every name gets an entry, an empty list included.
  TargetCache _search_candidates_for(const std::vector<std::string>& names);
  // One target and how it was bound ("local", "import", "unique" or "ambiguous"), or nothing. A guess
  // prefers the search's rank, then the candidate nearest the source file (same directory, then the
  // longest common directory prefix), then path, line and id.
  static std::optional<std::pair<models::Symbol, std::string_view>> _resolve_reference_target(
      const std::vector<models::Symbol>& candidates, std::int64_t source_file_id, bool source_is_test,
      const std::unordered_set<std::int64_t>& imported_file_ids, const FilesById& files_by_id);
  // The candidate with the best (rank, path, line, id); `candidates` must not be empty.
  static const models::Symbol& _deterministic_pick(const std::vector<models::Symbol>& candidates,
                                                   const FilesById& files_by_id);

  // --- pending.cpp ---

  // The retry of pending references and the marked pass are the `_pending` pass's (declared last).
  //
  // Brings the Go "implements" edges to what the stored method sets give: an edge from each named
  // type to each interface of its package, or of a package its package uses, whose methods it has
  // (by name, and by the number of parameters where both signatures tell it). Run after the edges of
  // every pass are made (within a marked pass, once at its end); returns the number of edges added.
  std::int64_t _link_go_implementations();
  // A fresh parse of a stored file, when its content is still the one indexed. Any thread.
  std::optional<engines::ParseResult> _reparse_as_indexed(const models::File& file) const;
  // After a re-indexed file's new symbols are stored: the edges other files had into a name whose
  // definitions kept their number and order of rank go to the new definitions as they were bound,
  // since any rebinding would bind them so; the others wait as pending references, and their names are
  // noted as changed.
  void _restore_incoming_edges(const indexer_detail::ReplacedFile& replaced, bool code_before, bool code_now);
  // Notes taken by the writes of a pass for the next `_process_pending_references`. Called before a
  // file is added to or removed from the files table; the module index as it was is kept.
  void _note_file_set_change();
  // Notes `names` as changed where they reach their candidates, and the rest as changed past them.
  void _note_changed_definitions(const std::set<std::string>& names, std::set<std::string> reaching);
  // Notes which of `names` a replaced or removed file defined as a type.
  void _note_type_names_before(
      const std::set<std::string>& names,
      const std::map<std::string, std::vector<const models::Symbol*>>& definitions_before);

  // --- components.cpp ---

  // Stores a component for every new directory name of the component table met in `paths`.
  void _detect_components(const std::vector<std::filesystem::path>& paths);
  // The component whose pattern covers the path most specifically, or nothing.
  std::optional<std::int64_t> _find_component_for_path(std::string_view relative_path);

  // --- failures.cpp: the rows of `index_errors` and the record of skipped files. Each runs on the
  //     thread that writes the pass's database; a failure of its own never fails the pass. ---

  // Replaces the file's rows with one for its latest failure.
  void _record_index_error(const std::string& relative_path, std::string_view error_type,
                           std::string_view message);
  // The same for a path given to a pass; nothing for a path outside the repository.
  void _record_index_error_at(const std::filesystem::path& file_path, std::string_view error_type,
                              std::string_view message);
  // For a file that indexed cleanly, was found unchanged or left the index.
  void _clear_index_errors(const std::string& relative_path);
  // Removes the rows of every file whose path is not in `kept`.
  void clear_index_errors_except(const std::unordered_set<std::string_view>& kept);
  // Whether `error` is the store failing to write (a full disk or database, an I/O error, a file made
  // read-only): nothing was wrong with the file, which is worth trying again once writes succeed
  // (`failures.note_write_failure`).
  static bool is_write_failure(const std::exception& error);
  // The record of the files a pass leaves out (failures.cpp says who starts, adds to and stores it).
  void _restart_skipped_files(const std::vector<std::string>& names_not_utf8);
  void _note_skipped_file(SkipReason reason, const std::filesystem::path& file_path, std::string_view detail);
  storage::SkippedFileCounts skipped_file_counts();
  // Stores skipped_file_counts(); a failure is logged as a warning and never fails the pass.
  void record_skipped_files();

  // --- passes over many files: full_pass.cpp, pipeline.cpp, streaming_delta.cpp, delta.cpp,
  //     sequential_delta.cpp, report_refresh.cpp, events.cpp, deletion.cpp ---

  // Indexes `paths`, or every discovered file when none are given, in parallel unless told otherwise;
  // returns the indexer's own `stats`.
  asio::awaitable<std::reference_wrapper<IndexStats>> full_index(
      std::optional<std::vector<std::filesystem::path>> paths = std::nullopt, bool parallel = true);
  // The parse pool and single writer thread of a full pass; the caller has reset `stats` and set
  // `total_files`.
  asio::awaitable<void> _full_index_parallel(std::vector<std::filesystem::path> paths);
  // Brings the index in line with the discovered files (a DeltaPass). Returns the indexer's own `stats`.
  asio::awaitable<std::reference_wrapper<IndexStats>> delta_index();
  // The sequential half of a delta pass alone (DeltaPass::index_sequential).
  asio::awaitable<std::set<std::string>> _delta_index_sequential(
      std::vector<std::filesystem::path> files_to_index);
  // Regenerates REPORT.md and graph.json off the loop unless this indexer's refresh is switched off.
  asio::awaitable<void> _refresh_report(bool force);
  // The same for whoever runs the passes, when the index changed under the report by other means (a
  // branch switch adopting another index).
  asio::awaitable<void> refresh_report(bool force) { return _refresh_report(force); }
  // The discovery step, run off the loop by the passes; `stopped_early` as discover_files sets it.
  // Starts the record of skipped files afresh.
  std::vector<std::filesystem::path> _discover_files(bool* stopped_early = nullptr);
  // The same, with the modification time each listed file had (for the delta pass's selection).
  std::vector<DiscoveredFile> _discover_files_with_mtimes(bool* stopped_early);
  // Applies watcher events in order: deletions, moves (removal, then indexing) and indexing.
  asio::awaitable<void> handle_events(std::vector<monitors::FileEvent> events);
  // Removes the file's rows; false when the path is outside the repository or not indexed. The
  // file's index errors go whether it was indexed or not.
  asio::awaitable<bool> delete_file(std::filesystem::path file_path);
  bool delete_file_sync(const std::filesystem::path& file_path);
  // Saves the incoming edges as pending references and removes the file's symbols, edges and row, all
  // in one transaction.
  void _delete_file_sync(std::int64_t file_id);

  // --- steps.cpp: what the pipeline (pipeline.h) and a DeltaPass borrow of the indexer, the steps
  //     they take of it among them (`PassSteps`); the hooks where tests and a rebuild step in are
  //     `PipelineHooks` ---

  PassParts _pass_parts();

 private:
  struct FileOutcome;
  FileOutcome _index_file_body(const std::filesystem::path& file_path, bool create_edges);

  // The steps the passes take of this indexer (steps.cpp), made with it.
  class Steps;
  struct StepsDeleter {
    void operator()(Steps* steps) const;
  };
  std::unique_ptr<Steps, StepsDeleter> _make_steps();
  std::unique_ptr<Steps, StepsDeleter> _steps{_make_steps()};
  PassSteps& _pass_steps();

  // The notes of the writes for `_process_pending_references`, and the Go link state.
  ReferenceNotes _reference_notes;
  // The names that the noted files pass on or passed on, for the pending pass.
  std::set<std::string> _passed_on_names(ReferenceChanges& changes);
  // Of `names`, those whose candidates hold a definition of one of `files` now, or held one of `gone`.
  std::set<std::string> _names_reaching(const std::set<std::string>& names,
                                        const std::unordered_set<std::int64_t>& files,
                                        const GoneDefinitions* gone);
  // Notes the names of a removed file that were among their candidates.
  void _note_removed_file(std::int64_t file_id, const std::string& path,
                          const std::vector<models::Symbol>& symbols);

  // The re-export tables read and kept; borrows `repository` and `repo_root`, declared before it.
  ReexportIndex _reexports{repository, repo_root};
  // The candidates, module index, manifests and Go packages that target resolution keeps.
  TargetResolver _targets{repository, repo_root, _reexports,
                          [this](const models::File& file) { return _reparse_as_indexed(file); },
                          [this] { return parse_workers(); }};
  // Where a parsed file's symbols are stored (file_symbol_store.h); it borrows the parts above.
  FileSymbolStore _symbol_store{repository, _pass_steps(), _reference_notes, _edge_plans, *this};

 public:
  // The pending pass (pending_pass.h), from the notes the writes of the passes take; it borrows the
  // parts above.
  PendingPass _pending{repository, repo_root, _pass_steps(), _targets, _reference_notes};
  // Edge planning and the snapshot it plans from (edge_planner.h).
  EdgePlanner _edge_planner{repository, _targets, _reference_notes, _edge_plans};
};

}  // namespace halvet_mordane::workers
