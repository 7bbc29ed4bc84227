#pragma once

// The documentation page-set builder of one branch: `Pagesmith` plans the pages of
// memory/lorebook/<branch>/, grounds each in evidence from the index, the working tree and git, has
// the chat model write it and keeps the set's records. One object serves one build or one agent
// operation on the page set and carries that run's per-build state.
//
// `Pagesmith` joins the parts of the builder, each a plain object in its own header under
// workers/pagesmith/ that names what it draws on in its constructor and states its threading:
// records.h (plans, results, progress, text helpers), core.h (collaborators, paths, the run, source
// surface, analytics), planning.h (PagePlanner), steering.h, grounding.h (PageGrounder: symbols,
// snippets, digests, churn, business context, assembly, budget), writing.h (PageWriter: clean-up,
// hedges, citations, claims), diagrams.h (DiagramMaker, owned by the core) and pagestore.h
// (PageSetStore: stale pages, chunks, README text, quality score, note ids, build log). The builder
// is built on the core and owns the parts in the order they depend on one another (planner,
// grounder, writer, store); no part calls another, and their operations are forwarded here under
// their own names. What is declared here is what crosses the parts: the build driver, a page build
// and the correction pass, the agent operations on the plan of record, agent saves, research notes
// and the manifest.
//
// Threading: a build runs on the caller's thread and, for its page batches, on page threads it makes
// for the batch; the caller waits for them. One builder serves one build at a time. Everything here
// blocks on SQL, git and file reads: callers on an event loop run it on a worker thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/workers/pagesmith/core.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/grounding.h"
#include "halvet_mordane/workers/pagesmith/pagestore.h"
#include "halvet_mordane/workers/pagesmith/planning.h"
#include "halvet_mordane/workers/pagesmith/records.h"
#include "halvet_mordane/workers/pagesmith/writing.h"

namespace halvet_mordane::workers {

// Builds or updates the page set of `branch` with a builder made for this one build. Every error,
// `_WikiBusy` among them, reaches the caller unchanged.
WikiBuildResult build_wiki(storage::Repository& repository, const std::filesystem::path& repo_root,
                           const std::string& branch, engines::LLMClient* llm_client,
                           engines::EmbeddingEngine* embedding_engine, const config::WikiConfig& wiki_config,
                           const config::GenerationConfig& generation_config,
                           const WikiBuildOptions& options = {});

class Pagesmith final : public PagesmithCore {
 public:
  // Touches no file, starts no thread and takes no lock. `llm_client` and `embedding_engine` may be
  // null and must outlive the builder, as `repository` must. `index_config` bounds whole-file reads.
  Pagesmith(storage::Repository& repository, const std::filesystem::path& repo_root, std::string branch,
            engines::LLMClient* llm_client, engines::EmbeddingEngine* embedding_engine,
            config::WikiConfig wiki_config, config::GenerationConfig generation_config,
            const config::IndexConfig& index_config = config::IndexConfig());

  // --- diagrams and graph evidence blocks, drawn by the core's DiagramMaker (pagesmith/diagrams.h) ---
  using ExternalHint = DiagramMaker::ExternalHint;
  using ExternalSystem = DiagramMaker::ExternalSystem;
  using SequenceDiagram = DiagramMaker::SequenceDiagram;
  static constexpr std::size_t _MAX_EDGE_ROWS = DiagramMaker::_MAX_EDGE_ROWS;
  static constexpr const auto& _EDGE_BLOCK_HEADER = DiagramMaker::_EDGE_BLOCK_HEADER;
  static constexpr const auto& _EXTERNAL_HINTS = DiagramMaker::_EXTERNAL_HINTS;
  static inline const auto& _NOISE_SUBS = DiagramMaker::_NOISE_SUBS;
  static inline const auto& _GENERIC_ACTORS = DiagramMaker::_GENERIC_ACTORS;
  // The class diagrams of a page are bounded by the page's answer budget of this build.
  DiagramList _build_diagrams(const PagePlan& plan) {
    return diagrams()._build_diagrams(plan, _answer_budget());
  }
  std::optional<std::string> _module_diagram(const PagePlan& plan) {
    return diagrams()._module_diagram(plan);
  }
  std::optional<std::string> _component_graph() { return diagrams()._component_graph(); }
  std::vector<ExternalSystem> _external_systems() { return diagrams()._external_systems(); }
  std::optional<std::string> _system_dataflow() { return diagrams()._system_dataflow(); }
  std::optional<std::string> _module_dataflow(const PagePlan& plan) {
    return diagrams()._module_dataflow(plan);
  }
  std::optional<std::string> _class_diagram(const PagePlan& plan) {
    return diagrams()._class_diagram(plan, _answer_budget());
  }
  bool _should_add_sequence(const PagePlan& plan) const { return diagrams()._should_add_sequence(plan); }
  std::optional<SequenceDiagram> _sequence_diagram(const PagePlan& plan, std::string_view grounding,
                                                   std::pair<std::int64_t, std::int64_t>* spent = nullptr) {
    return diagrams()._sequence_diagram(plan, grounding, spent);
  }
  static std::optional<std::string> _extract_mermaid_sequence(std::string_view reply) {
    return DiagramMaker::_extract_mermaid_sequence(reply);
  }
  bool _validate_sequence(std::string_view diagram, std::string_view grounding) const {
    return diagrams()._validate_sequence(diagram, grounding);
  }
  static std::string _global_edges_block(const std::vector<FileDependencyRow>& edges) {
    return DiagramMaker::_global_edges_block(edges);
  }
  std::string _dependency_edges_block(const PagePlan& plan) {
    return diagrams()._dependency_edges_block(plan);
  }
  std::string _tests_block(const PagePlan& plan) { return diagrams()._tests_block(plan); }
  std::string _cycles_block(const PagePlan& plan) { return diagrams()._cycles_block(plan); }

  // --- page planning (PagePlanner, pagesmith/planning.h), forwarded under its operations' names ---
  PagePlanner& planner() { return _planner; }
  std::vector<PagePlan> _plan_pages() { return _planner._plan_pages(); }
  std::vector<PagePlan> _plan_steering_pages() { return _planner._plan_steering_pages(); }
  std::vector<PagePlan> _decompose_oversized(std::vector<PagePlan>& plans) {
    return _planner._decompose_oversized(plans);
  }
  std::vector<std::string> _planner_paths() { return _planner._planner_paths(); }
  std::vector<PagePlan> _plan_module_pages(std::int64_t budget) {
    return _planner._plan_module_pages(budget);
  }
  static std::string _module_name(std::string_view parent) { return PagePlanner::_module_name(parent); }
  static std::string _dominant_dir(const std::vector<std::string>& paths) {
    return PagePlanner::_dominant_dir(paths);
  }
  static std::string _unique_id(std::string_view base, std::set<std::string>& used) {
    return PagePlanner::_unique_id(base, used);
  }
  bool _use_llm_planning() { return _planner._use_llm_planning(); }
  std::string _build_structure_summary() { return _planner._build_structure_summary(); }
  std::vector<PagePlan> _plan_module_pages_llm(std::int64_t budget) {
    return _planner._plan_module_pages_llm(budget);
  }
  std::vector<PagePlan> _reconcile_llm_plan(const PageJson& proposed, std::int64_t budget) {
    return _planner._reconcile_llm_plan(proposed, budget);
  }
  std::vector<std::string> _flow_source_files() { return _planner._flow_source_files(); }

  // --- the grounding of a page (PageGrounder, pagesmith/grounding.h), forwarded under its operations'
  // names ---
  using TopicVector = PageGrounder::TopicVector;
  using BusinessContextResult = PageGrounder::BusinessContextResult;
  using DigestGrounding = PageGrounder::DigestGrounding;
  using PageGrounding = PageGrounder::PageGrounding;
  PageGrounder& grounder() { return _grounder; }
  static const std::vector<std::string>& _prefer_kinds_for(std::string_view level) {
    return PageGrounder::_prefer_kinds_for(level);
  }
  static std::vector<PageJson> _dedupe_symbols(const std::vector<PageJson>& symbols) {
    return PageGrounder::_dedupe_symbols(symbols);
  }
  std::vector<PageJson> _symbols_for_files(const std::vector<std::string>& paths, std::int64_t limit = 40) {
    return _grounder._symbols_for_files(paths, limit);
  }
  std::optional<TopicVector> _embed_topic(std::string_view topic) { return _grounder._embed_topic(topic); }
  std::vector<PageJson> _hybrid_symbol_candidates(std::string_view topic, std::int64_t top_k = 10) {
    return _grounder._hybrid_symbol_candidates(topic, top_k);
  }
  std::vector<PageJson> _hybrid_symbol_candidates_from(const std::optional<TopicVector>& topic,
                                                       std::int64_t top_k = 10) {
    return _grounder._hybrid_symbol_candidates_from(topic, top_k);
  }
  std::string _symbol_block(const PageJson& record, std::string_view path) const {
    return _grounder._symbol_block(record, path);
  }
  static std::vector<std::string> _assemble_blocks(const std::vector<std::string>& blocks,
                                                   std::int64_t budget) {
    return PageGrounder::_assemble_blocks(blocks, budget);
  }
  const PageJson& _hotspots() { return _grounder._hotspots(); }
  std::string _activity_block(const PagePlan& plan) { return _grounder._activity_block(plan); }
  std::set<std::string> _select_deep_treatment(const std::vector<PageJson>& symbols) {
    return _grounder._select_deep_treatment(symbols);
  }
  std::optional<std::string> _read_body(std::string_view rel_path, std::int64_t start, std::int64_t end,
                                        std::int64_t max_lines) {
    return _grounder._read_body(rel_path, start, end, max_lines);
  }
  void _attach_snippets(std::vector<PageJson>& symbols, const std::set<std::string>& deep_fqns) {
    _grounder._attach_snippets(symbols, deep_fqns);
  }
  void _attach_callees(std::vector<PageJson>& symbols, const std::set<std::string>& deep_fqns) {
    _grounder._attach_callees(symbols, deep_fqns);
  }
  BusinessContextResult _load_or_build_business_context(bool use_llm, bool force) {
    return _grounder._load_or_build_business_context(use_llm, force);
  }
  BusinessContextResult _build_business_context() { return _grounder._build_business_context(); }
  std::string _format_business_context(const PageJson& bc) { return _grounder._format_business_context(bc); }
  static std::string _format_business_anchor(const PageJson& bc) {
    return PageGrounder::_format_business_anchor(bc);
  }
  std::string _loc_tag(std::string_view loc) { return _grounder._loc_tag(loc); }
  static PageJson _page_digest(const PagePlan& plan, std::string_view body,
                               const std::vector<PageJson>& citations) {
    return PageGrounder::_page_digest(plan, body, citations);
  }
  static PageJson _digest_from_row(const PagePlan& plan, const PageJson& row) {
    return PageGrounder::_digest_from_row(plan, row);
  }
  void _reconcile_digests(const std::vector<PagePlan>& plans, const std::map<std::string, PageJson>& existing,
                          bool persist = true) {
    _grounder._reconcile_digests(plans, existing, persist);
  }
  PageJson _load_digests() { return _grounder._load_digests(); }
  void _persist_digests() { _grounder._persist_digests(); }
  DigestGrounding _format_digests(const PagePlan& plan) { return _grounder._format_digests(plan); }
  PageGrounding _gather_context(const PagePlan& plan) { return _grounder._gather_context(plan); }
  PageGrounding _gather_context(const PagePlan& plan, const std::optional<TopicVector>& topic) {
    return _grounder._gather_context(plan, topic);
  }
  double _size_scale() { return _grounder._size_scale(); }
  static std::string _truncate_to_tokens(std::string_view text, std::int64_t budget) {
    return PageGrounder::_truncate_to_tokens(text, budget);
  }

  // --- the clean-up, citation and claim checks of a page (PageWriter, pagesmith/writing.h), forwarded
  // under their operations' names ---
  using PageBuildOutcome = PageWriter::PageBuildOutcome;
  using CorrectionOutcome = PageWriter::CorrectionOutcome;
  PageWriter& writer() { return _writer; }
  std::optional<std::string> _resolve_indexed_path(std::string_view target) {
    return _writer._resolve_indexed_path(target);
  }
  static std::string _sanitize_body(std::string_view body) { return PageWriter::_sanitize_body(body); }
  static std::string _structural_body(const PagePlan& plan, std::string_view grounding) {
    return PageWriter::_structural_body(plan, grounding);
  }
  static std::string _assemble(const PagePlan& plan, std::string_view body, const DiagramList& diagrams) {
    return PageWriter::_assemble(plan, body, diagrams);
  }
  std::string _scrub_inline_citations(std::string_view text) { return _writer._scrub_inline_citations(text); }
  CitationRepair _repair_citations(std::string_view body) { return _writer._repair_citations(body); }
  std::vector<PageJson> _validate_citations(std::string_view markdown, const std::vector<PageJson>& seeds) {
    return _writer._validate_citations(markdown, seeds);
  }
  std::vector<PageJson>& _ensure_min_citations(std::vector<PageJson>& citations,
                                               const std::vector<std::string>& source_files) {
    return _writer._ensure_min_citations(citations, source_files);
  }
  std::string _append_sources(std::string_view markdown, const std::vector<PageJson>& citations,
                              const PagePlan& plan) {
    return _writer._append_sources(markdown, citations, plan);
  }
  std::set<std::string> _candidate_identifiers(std::string_view markdown) const {
    return _writer._candidate_identifiers(markdown);
  }
  bool _symbol_resolves(const std::string& name) { return _writer._symbol_resolves(name); }
  double _verify_page_claims(std::string_view markdown) { return _writer._verify_page_claims(markdown); }
  std::set<std::string> _unresolved_identifiers(std::string_view markdown) {
    return _writer._unresolved_identifiers(markdown);
  }
  std::map<std::string, double> _verify_all_pages(const std::vector<PageJson>& pages) {
    return _writer._verify_all_pages(pages);
  }
  std::int64_t _failed_citations(const std::vector<PageJson>& pages) {
    return _writer._failed_citations(pages);
  }
  std::string _page_file_text(const PageJson& row) { return _writer._page_file_text(row); }

  // --- the page-set store (PageSetStore, pagesmith/pagestore.h), forwarded under its operations' names ---
  PageSetStore& store() { return _store; }
  std::vector<std::pair<std::string, std::string>> _source_hashes(
      const std::vector<std::string>& source_files) {
    return _store._source_hashes(source_files);
  }
  std::vector<std::pair<std::string, std::string>> _hashes_with_steering(
      const std::vector<std::string>& source_files) {
    return _store._hashes_with_steering(source_files);
  }
  std::set<std::string> _select_stale(const std::vector<PagePlan>& plans,
                                      const std::map<std::string, PageJson>& existing,
                                      const std::set<std::string>& changed, bool force) {
    return _store._select_stale(plans, existing, changed, force);
  }
  void _store_citation_anchors(std::int64_t page_fk, const std::vector<PageJson>& citations) {
    _store._store_citation_anchors(page_fk, citations);
  }
  void _add_drifted_citations(const std::vector<PagePlan>& plans,
                              const std::map<std::string, PageJson>& existing, std::set<std::string>& stale) {
    _store._add_drifted_citations(plans, existing, stale);
  }
  void _remove_legacy_diagrams_dir() { _store._remove_legacy_diagrams_dir(); }
  void _backfill_source_files(PagePlan& plan, const std::vector<std::string>& files) const {
    _store._backfill_source_files(plan, files);
  }
  std::vector<std::pair<std::string, std::string>> _split_sections(std::string_view markdown) const {
    return _store._split_sections(markdown);
  }
  std::vector<std::string> _window(std::string_view text) const { return _store._window(text); }
  std::vector<PageJson> _chunk_and_embed(std::string_view markdown, const std::vector<PageJson>& citations) {
    return _store._chunk_and_embed(markdown, citations);
  }
  PageJson _quality_score(const std::vector<PageJson>& pages, const WikiBuildResult& result,
                          const std::map<std::string, double>& verify_scores,
                          std::int64_t failed_citations = 0) {
    return _store._quality_score(pages, result, verify_scores, failed_citations);
  }
  std::string _build_readme(std::string_view title, const PageSections& by_section, const PageJson& quality) {
    return _store._build_readme(title, by_section, quality);
  }
  std::int64_t _stored_files_covered() { return _store._stored_files_covered(); }
  static PageSections _group_by_section(const std::vector<PageJson>& pages,
                                        const std::vector<PagePlan>& plans) {
    return PageSetStore::_group_by_section(pages, plans);
  }
  static std::string _note_page_id(std::string_view query, const std::map<std::string, PageJson>& rows) {
    return PageSetStore::_note_page_id(query, rows);
  }
  std::string _embedding_backend_name() const { return _store._embedding_backend_name(); }
  void _append_log(std::string_view kind, std::string_view summary) { _store._append_log(kind, summary); }
  PageJson _prior_lint_summary() { return _store._prior_lint_summary(); }

  // --- the work that crosses the parts: a page build and the correction pass (pagesmith/pagebuild.cpp,
  // pagesmith/correction.cpp), agent saves, research notes, README and manifest (pagesmith/agentsave.cpp,
  // agentsave_notes.cpp, agentsave_manifest.cpp) ---

  // Builds one page from its evidence to its file, row and chunks, reusing or revising the stored
  // prose when the build cache allows. Sets the plan's `symbols` (and may back-fill `source_files`).
  // Errors pass through; one raised after the model spent tokens arrives as `PageBuildFailed`.
  PageBuildOutcome _build_page(PagePlan& plan, bool use_llm);
  // Rebuilds the weakest stored pages of the plan (declared gaps, hedges, unresolved identifiers)
  // with corrective grounding, and adds their tokens, failures and count to `result`.
  void _enrich_correct_pages(std::vector<PagePlan>& plans, WikiBuildResult& result);
  // One page of the pass: lock heartbeat and rebuild; no ordinary error escapes it.
  CorrectionOutcome _fix(const std::string& page_id, const std::map<std::string, PagePlan*>& plan_by_id);
  // Symbols that answer a page's gap-marker targets: the symbols of targeted files, then the
  // retrieved symbols named by the other targets, those of `scope_files` preferred.
  std::vector<PageJson> _fetch_need_context(
      const std::vector<std::string>& targets,
      const std::optional<std::vector<std::string>>& scope_files = std::nullopt);

  // Stores one page an agent wrote, under the page set's write lock: {"saved", "page_id", "rel_path",
  // "citations"}, or {"error"} (empty content, a busy lock, a page outside the plan), {"error",
  // "invalid_citations"} (citations of missing files or symbols, or of lines the file does not have) or
  // {"error", "valid_citations"} (too few valid citations). Other failures propagate after the lock is
  // released.
  PageJson save_agent_page(const std::string& page_id, const std::string& content);
  // The save itself; the caller holds the write lock. The page is chunked and embedded before the
  // page file, its row and its chunks are written, so a failing embedding leaves the stored page as
  // it was.
  PageJson _save_agent_page_locked(const std::string& page_id, const std::string& content);
  // Rewrites README.md and manifest.json from the branch's stored page rows and removes a leftover
  // index.md. Errors of the store and of the file writes propagate.
  void _write_index_and_manifest(const std::vector<PagePlan>& plans, const WikiBuildResult& result);
  // Files a deep-research answer as a research note (file, row of level "note", chunks): {"page_id",
  // "rel_path", "source_files"}. Throws utils::ValueError for a blank question or answer and when the
  // branch holds _MAX_NOTES notes and this would be a new one; embedding, store and file failures
  // propagate. Takes no write lock.
  PageJson file_research_note(std::string_view query, std::string_view answer,
                              const std::vector<PageJson>& citations,
                              const std::optional<std::string>& model = std::nullopt);

  // --- build driver (pagesmith/driver.cpp) ---

  // One build of the branch's page set under the write lock, which is always given back. Throws
  // `_WikiBusy` while another writer holds it; any other error of the build passes through after the
  // release.
  WikiBuildResult generate(const std::optional<std::vector<std::string>>& changed_paths = std::nullopt,
                           bool force = false, bool replan = false);
  // The build itself; the caller holds the write lock.
  WikiBuildResult _generate_locked(const std::optional<std::vector<std::string>>& changed_paths, bool force,
                                   bool replan);

  // Heartbeat and one page build; a failure of the page becomes a "failed" outcome, never an error.
  PageOutcome _build(PagePlan& plan, bool use_llm);
  // Every page of the batch, on a pool of at most `concurrency` threads made for this batch (none
  // for a single worker); outcomes in batch order.
  std::vector<PageOutcome> _run(const std::vector<PagePlan*>& batch, bool use_llm);
  // Folds a batch's outcomes into the result's counts, tokens and errors.
  void _record(const std::vector<PageOutcome>& outcomes, WikiBuildResult& result);
  // Counts a page's model call: a failure (its text) adds one to the failures in a row, a success
  // (nothing) clears them. The failure that reaches the `max_consecutive_model_failures` setting (0 or
  // less: never) marks the provider as down. Called from page threads.
  void _note_model_call(const std::optional<std::string>& failure);
  // The provider's error once it is marked down in this build.
  std::optional<std::string> _provider_outage();
  // Throws ProviderOutage once the provider is marked down; run by the pipeline after each batch.
  void _stop_on_provider_outage();
  // Tells the observer, when there is one, that the build is at `phase`.
  void _tell_progress(std::string_view phase);
  // The one-line summary of the build's "build" entry in log.md.
  static std::string _build_log_summary(const WikiBuildResult& result, bool use_llm);

  // --- plan of record upkeep, pruning, replans, agent plan report and page context
  // (pagesmith/agentops.cpp) ---

  // Skeleton rows ("stale", no hashes, no page file) for the pinned-level pages of `plans` that have
  // files or children and no row in `_existing`, all in one transaction; the number written. Owner
  // ("custom-") pages get none.
  std::int64_t _persist_plan_skeleton(const std::vector<PagePlan>& plans);

  // The normalised paths of every indexed source file, steering exclusions included: what the indexer
  // has reached.
  std::set<std::string> _indexed_paths();
  // The files a stored page is judged by: its own, else those of the stored pages its related pages
  // name (a decomposed parent's children), in order.
  static std::vector<std::string> _judged_sources(const PageJson& page,
                                                  const std::map<std::string, PageJson>& existing);
  // Whether a page missing from the plan is missing only because the index has not reached its files:
  // none of them indexed and some still in the working tree; or a catalogue page with no files of its
  // own, whose absence only says that a probe of an incomplete index failed. Logs a warning when true.
  bool _retired_only_because_the_index_is_behind(std::string_view page_id, const PageJson& page,
                                                 const std::set<std::string>& indexed,
                                                 const std::map<std::string, PageJson>& existing);
  // Deletes the stored pages not in `plan_ids` (rows, chunks, then page files), notes and pages the
  // guard keeps excepted; nothing on an empty index. Rows are visited in the store's page order. The
  // number of pages deleted.
  std::int64_t _prune_retired_pages(const std::map<std::string, PageJson>& existing,
                                    const std::set<std::string>& plan_ids);
  // Carries each remapped old row to its successor (stale, no hashes) and deletes the rows no longer
  // planned, in one transaction; then copies the old page files to the successors and removes the
  // deleted pages' files.
  void _apply_replan_to_store(const std::vector<std::pair<std::string, std::string>>& remap,
                              const std::set<std::string>& plan_ids);

  // Loads steering, plans structurally, pins against the stored rows (refilling `_existing`) and
  // selects the stale pages. Writes neither the store nor a file and takes no lock.
  AgentPreparation _agent_prepare(bool replan = false);
  // The plan for an agent ({"pages", "build_order", "amendments", "drift", "min_citations_per_page",
  // "max_pages_per_build"}) after the store upkeep under the write lock; {"error"} for an index without
  // production sources or a busy lock.
  PageJson plan_report(bool replan = false);
  // The grounding, citation seeds and current text of one planned page ({"page_id", "title", "level",
  // "parent_section", "stale", "source_files", "symbols", "grounding", "citation_seeds",
  // "prior_markdown", "min_citations"}); {"error"} for an id not in the plan. Takes no lock.
  PageJson page_context(std::string_view page_id);
  // The text of the page file of `page_id`, opened beneath the repository root: nothing when it is
  // missing, a link, reached through a link or not a regular file. Throws utils::ValueError for text
  // that is not UTF-8 or a file over the cap.
  std::optional<std::string> _read_page_file(std::string_view page_id) const;
  // Removes the page file of `page_id` without following a link anywhere below the repository root;
  // every failure is ignored.
  void _remove_page_file(std::string_view page_id) const;

 private:
  explicit Pagesmith(PagesmithArgs args);

  // Built after the core whose paths, facts and run they are handed.
  PagePlanner _planner;
  PageGrounder _grounder;
  PageWriter _writer;
  PageSetStore _store;
};

}  // namespace halvet_mordane::workers
