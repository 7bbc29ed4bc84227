// The steps of the indexer that the passes over many files take, as the pipeline and a delta pass
// name them: each is the indexer's operation of the same purpose. They live apart from the indexer
// so that its own interface keeps one name per operation.

#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

// Forwards each step of PassSteps to the indexer or to one of its parts, and keeps no state of its
// own beyond the reference. Being nested in Indexer, it can call the private operations without
// the indexer having to publish them. A change in what a step does therefore belongs in the
// operation it forwards to.
class Indexer::Steps final : public PassSteps {
 public:
  explicit Steps(Indexer& indexer) : indexer_(indexer) {}

  ParsedFileResult parse_file(const std::filesystem::path& file_path) const override {
    return indexer_._parse_file_only(file_path);
  }
  InsertResult store_file(const ParsedFileResult& result, bool create_edges) override {
    return indexer_._insert_parsed_result_sync(result, create_edges);
  }
  InsertResult store_file_safely(const ParsedFileResult& result, bool create_edges) override {
    return indexer_._insert_parsed_result_sync_safe(result, create_edges);
  }
  void delete_stored_file(std::int64_t file_id) override { indexer_._delete_file_sync(file_id); }
  std::optional<std::string> relative_inside_repo(const std::filesystem::path& file_path) const override {
    return indexer_._relative_inside_repo(file_path);
  }

  // Takes the path as a string already relative; record_index_error_at is the variant for callers
  // that hold a filesystem path.
  void record_index_error(const std::string& relative_path, std::string_view error_type,
                          std::string_view message) override {
    indexer_._record_index_error(relative_path, error_type, message);
  }
  void record_index_error_at(const std::filesystem::path& file_path, std::string_view error_type,
                             std::string_view message) override {
    indexer_._record_index_error_at(file_path, error_type, message);
  }
  // The set holds views, so the strings behind them must stay alive for the length of the call.
  void clear_index_errors_except(const std::unordered_set<std::string_view>& kept) override {
    indexer_.clear_index_errors_except(kept);
  }
  void note_skipped_file(SkipReason reason, const std::filesystem::path& file_path,
                         std::string_view detail) override {
    indexer_._note_skipped_file(reason, file_path, detail);
  }
  void record_skipped_files() override { indexer_.record_skipped_files(); }

  // Planning and storing are separate steps: the plan returned here is what store_edge_plans
  // takes, several at a time if the caller collected them. create_edges goes from references to
  // edges in one call instead.
  EdgePlan plan_edges(const std::vector<engines::ReferenceInfo>& references,
                      const SymbolIdMap& source_symbols, std::int64_t file_id, bool track_pending,
                      const TargetSnapshot* snapshot) override {
    return indexer_._edge_planner._plan_edges(references, source_symbols, file_id, track_pending, snapshot);
  }
  std::int64_t store_edge_plans(std::span<const EdgePlan> plans) override {
    return indexer_._edge_plans._store_edge_plans(plans);
  }
  std::int64_t create_edges(const std::vector<engines::ReferenceInfo>& references,
                            const SymbolIdMap& source_symbols, std::int64_t file_id) override {
    return indexer_._create_edges_from_references(references, source_symbols, file_id);
  }
  TargetSnapshot load_target_snapshot() override { return indexer_._edge_planner._load_target_snapshot(); }
  bool snapshot_pays_for(std::size_t files) override {
    return indexer_._edge_planner._snapshot_pays_for(files);
  }
  // Each call makes a new builder over the indexer's repository and target resolver, and the
  // caller owns it.
  std::unique_ptr<TargetSnapshotBuilder> make_snapshot_builder() override {
    return std::make_unique<TargetSnapshotBuilder>(indexer_.repository, indexer_._targets);
  }

  std::int64_t resolve_pending(const std::set<std::string>& new_symbol_names) override {
    return indexer_._pending._process_pending_references(new_symbol_names);
  }
  bool begin_marked_pass(std::string_view pass) override { return indexer_._pending.begin_marked_pass(pass); }
  std::int64_t end_marked_pass(bool recovering) override {
    return indexer_._pending.end_marked_pass(recovering);
  }
  std::optional<engines::ParseResult> reparse_as_indexed(const models::File& file) const override {
    return indexer_._reparse_as_indexed(file);
  }
  // Differs from plan_edges only in the trailing `true`, an argument that plan_edges leaves out; a
  // change to the other arguments has to be made in both.
  EdgePlan plan_edges_reading_ahead(const std::vector<engines::ReferenceInfo>& references,
                                    const SymbolIdMap& source_symbols, std::int64_t file_id,
                                    bool track_pending, const TargetSnapshot* snapshot) override {
    return indexer_._edge_planner._plan_edges(references, source_symbols, file_id, track_pending, snapshot,
                                              true);
  }
  // `changes` is passed on as a mutable reference, so the caller's object is the one the indexer
  // works on.
  std::set<std::string> passed_on_names(ReferenceChanges& changes) override {
    return indexer_._passed_on_names(changes);
  }
  std::set<std::string> names_reaching(const std::set<std::string>& names,
                                       const std::unordered_set<std::int64_t>& files,
                                       const GoneDefinitions* gone) override {
    return indexer_._names_reaching(names, files, gone);
  }
  std::int64_t link_go_implementations() override { return indexer_._link_go_implementations(); }
  void restore_incoming_edges(const indexer_detail::ReplacedFile& replaced, bool code_before,
                              bool code_now) override {
    indexer_._restore_incoming_edges(replaced, code_before, code_now);
  }
  void note_type_names_before(
      const std::set<std::string>& names,
      const std::map<std::string, std::vector<const models::Symbol*>>& definitions_before) override {
    indexer_._note_type_names_before(names, definitions_before);
  }
  // `reaching` is taken by value and moved on, so a caller that is finished with its set can move
  // it in and no copy is made.
  void note_changed_definitions(const std::set<std::string>& names, std::set<std::string> reaching) override {
    indexer_._note_changed_definitions(names, std::move(reaching));
  }

  void refresh_settings() override { indexer_._refresh_settings(); }
  std::vector<DiscoveredFile> discover_with_mtimes(bool* stopped_early) override {
    return indexer_._discover_files_with_mtimes(stopped_early);
  }
  void detect_components(const std::vector<std::filesystem::path>& paths) override {
    indexer_._detect_components(paths);
  }
  std::pair<std::size_t, std::size_t> recall_replaced_reexports(
      const std::vector<std::int64_t>& file_ids) override {
    return indexer_.recall_replaced_reexports(file_ids);
  }
  void save_kept_tables(bool forget_gone_files) override { indexer_._save_kept_tables(forget_gone_files); }
  // Read from the indexer at each call rather than copied at construction, so the answer follows
  // the indexer's current setting.
  bool refreshes_report() const override { return indexer_._refresh_report_enabled; }
  // Not a coroutine itself: it returns the indexer's awaitable as it is, and the caller has to
  // co_await it. report_progress does the same.
  asio::awaitable<void> refresh_report(bool force) override { return indexer_._refresh_report(force); }

  int parse_workers() const override { return indexer_.parse_workers(); }
  int progress_interval() const override { return indexer_.progress_interval(); }
  int delta_streaming_threshold() const override { return indexer_.delta_streaming_threshold(); }
  // Returns a reference to the controller the indexer supplies; the caller does not own it.
  BatchSizeController& batch_controller(std::int64_t repo_file_count) override {
    return indexer_._init_batch_controller(repo_file_count);
  }
  asio::awaitable<void> report_progress() override { return indexer_._invoke_progress_callback(); }

 private:
  // Borrowed from the indexer that _make_steps was called on. It is bound to that one object for
  // good, so the steps must not be used after that indexer is gone.
  Indexer& indexer_;
};

// Steps is defined only in this file, and deleting through a pointer needs the complete type. With
// this deleter the owning pointer can be held and destroyed where Steps is merely declared.
void Indexer::StepsDeleter::operator()(Steps* steps) const {
  delete steps;
}

// std::make_unique cannot produce a pointer with a custom deleter, hence the plain `new`, whose
// result the unique_ptr takes over at once. Constructing Steps only binds a reference and reads
// nothing from the indexer.
std::unique_ptr<Indexer::Steps, Indexer::StepsDeleter> Indexer::_make_steps() {
  return std::unique_ptr<Steps, StepsDeleter>(new Steps(*this));
}

// Hands out the interface, not the concrete class; `_steps` must already be set, since it is
// dereferenced unchecked.
PassSteps& Indexer::_pass_steps() {
  return *_steps;
}

// Bundles what a pass works with, so that DeltaPass and IndexPipeline can be built from one value.
// `_steps` has to be set before this is called. The initializers are matched by position, so their
// order must follow the declaration of PassParts.
PassParts Indexer::_pass_parts() {
  return PassParts{repository, repo_root, stats, error_logger, failures, *this, *_steps};
}

}  // namespace halvet_mordane::workers
