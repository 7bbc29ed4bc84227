#pragma once

// The documentation page-set builder of one branch: `Pagesmith` plans the pages of
// memory/lorebook/<branch>/, grounds each in evidence from the index, the working tree and git, has
// the chat model write it and keeps the set's records. One object serves one build or one agent
// operation on the page set and carries that run's per-build state.
//
// The module is split by concern over workers/pagesmith/: the records and module helpers
// (records.cpp, text.cpp), construction and per-build state (builder.cpp), the steering file
// (steering.cpp), the build log (buildlog.cpp), the documented source surface and its facts
// (surface.cpp), the grounding budget (budget.cpp), the repository probes (probes.cpp) and the file
// dependency analytics (analytics.cpp).
//
// Everything here blocks on SQL, git and file reads: callers on an event loop run it on a worker
// thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"

namespace halvet_mordane::storage {
class Repository;
struct ComponentInfo;
struct ComponentDependency;
}  // namespace halvet_mordane::storage
namespace halvet_mordane::engines {
class LLMClient;
class EmbeddingEngine;
}  // namespace halvet_mordane::engines
namespace halvet_mordane::utils::regex {
class Regex;
}

namespace halvet_mordane::workers {

using PageJson = nlohmann::ordered_json;

// One diagram of a page: its section heading and its Mermaid source (no fence, no final line feed).
using Diagram = std::pair<std::string, std::string>;
using DiagramList = std::vector<Diagram>;

// --- records (pagesmith/records.cpp) -------------------------------------------------------------------

// One planned page before synthesis. Planning, decomposition, the file back-fill of agent saves and
// the page build change its lists in place; every record owns its own lists.
struct PagePlan {
  std::string page_id;
  std::string title;
  // "project", "guide", "api", "data", "config", "dependencies", "errors", "flow", "examples",
  // "module" or "note".
  std::string level;
  std::string importance;  // "high", "medium" or "low"
  std::string description;
  std::string topic;  // space-separated retrieval keywords
  std::vector<std::string> source_files{};
  std::vector<std::string> symbols{};
  std::optional<std::string> parent_section{};
  std::vector<std::string> related_pages{};
  std::vector<std::string> children{};
  bool catch_all = false;
  std::optional<std::string> component{};

  // The file list a page row records: none for a decomposed parent (whatever its `source_files`
  // gathered since), else `source_files` itself.
  const std::vector<std::string>& stored_source_files() const;
};

// The outcome of one build, filled as the build proceeds.
struct WikiBuildResult {
  std::int64_t pages_built = 0;
  std::int64_t pages_skipped = 0;
  std::int64_t pages_unchanged = 0;
  std::int64_t pages_failed = 0;
  std::int64_t pages_pruned = 0;
  std::int64_t pages_corrected = 0;
  std::int64_t files_covered = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  double duration_s = 0.0;
  std::string git_commit{};
  bool used_llm = false;
  std::vector<std::string> errors{};
  PageJson lint = PageJson::object();
  std::vector<PageJson> amendments{};

  // A new map of the fifteen fields in declaration order; later changes do not show in it.
  PageJson to_dict() const;
};

// Another process holds the page set's write lock.
class _WikiBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- module constants ------------------------------------------------------------------------------------

inline constexpr int MANIFEST_SCHEMA_VERSION = 1;
// Key of the steering hash among a page's recorded source hashes.
inline constexpr std::string_view STEERING_SENTINEL = "__steering__";
inline constexpr std::int64_t _WRITE_LOCK_STALE_S = 1800;
inline constexpr double _WRITE_LOCK_REFRESH_S = 60.0;
inline constexpr std::size_t _NOTE_MAX_SOURCES = 20;
inline constexpr std::size_t _MAX_NOTES = 200;
// The largest page text a build writes or an agent may save, in bytes: a page is read by agents a
// slice at a time, but one that runs to megabytes is a model gone astray, not documentation.
inline constexpr std::size_t _WIKI_PAGE_MAX_BYTES = std::size_t{256} << 10;
inline constexpr std::size_t _MAX_MODULE_FILE_LISTING = 60;
inline constexpr std::size_t _FLOW_MAX_FILES = 8;
inline constexpr int _FLOW_MAX_DEPTH = 3;
inline constexpr std::size_t _STEERING_MAX_NOTES = 10;
inline constexpr std::size_t _STEERING_MAX_CHARS = 2000;
inline constexpr std::size_t _LOG_MAX_ENTRIES = 500;

// Pages grounded in their own files.
inline const std::set<std::string, std::less<>> _ANCHOR_LEVELS = {"config", "errors",       "flow",
                                                                  "module", "dependencies", "examples"};
// Symbol kinds to favour per page level, and for every other level.
inline const std::map<std::string, std::vector<std::string>, std::less<>> _PREFER_KINDS = {
    {"data", {"class", "interface", "struct", "enum"}},
    {"api", {"function", "method", "class"}},
};
inline const std::vector<std::string> _DEFAULT_PREFER_KINDS = {"class", "function", "method"};

inline constexpr std::size_t _DEEP_TREATMENT_MAX = 6;
inline constexpr std::int64_t _DEEP_BODY_LINES = 200;
inline constexpr std::size_t _OWN_SNIPPET_SYMBOLS = 14;
inline constexpr std::int64_t _OWN_BOUNDED_LINES = 50;
inline constexpr std::int64_t _OWN_SNIPPET_TOTAL = 900;
inline constexpr std::size_t _MAX_CALLEES = 8;
inline constexpr double _SYM_BUDGET_FLOOR = 0.35;

// Dependency manifests and configuration files, by lower-case file name.
inline const std::set<std::string, std::less<>> _MANIFEST_NAMES = {
    "build.gradle",   "build.gradle.kts", "cargo.toml",       "composer.json", "environment.yml",
    "gemfile",        "go.mod",           "package.json",     "pipfile",       "pom.xml",
    "pyproject.toml", "requirements.in",  "requirements.txt", "setup.cfg",     "setup.py"};
inline const std::set<std::string, std::less<>> _CONFIG_BASENAMES = {
    "config.ini",    "config.json", "config.py",     "config.toml",  "config.yaml", "config.yml",
    "settings.json", "settings.py", "settings.yaml", "settings.yml", "setup.cfg",   "tox.ini"};

// A line that opens or closes a fenced code block, and the inline citation token (group 1 the path,
// group 2 the first line, group 3 the last line or nothing).
const utils::regex::Regex& _FENCE_RE();
const utils::regex::Regex& _CITATION_RE();

// --- module helpers (pagesmith/text.cpp) ---------------------------------------------------------------

// The current UTC time in ISO 8601 with microseconds and "+00:00"; no fraction when it is zero.
std::string _now_iso();
// SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal digits.
std::string _text_hash(std::string_view text);
// The first paragraph that is neither a heading nor a code fence, on one line, cut to `max_chars`
// code points; "" when there is none.
std::string _first_paragraph(std::string_view text, std::size_t max_chars = 400);
// The text without a leading and a trailing code fence, trimmed.
std::string _strip_code_fences(std::string_view s);
// The first JSON object of a chat-model reply (fenced, or with prose around it). Throws
// utils::ValueError: the parse error when no object parses, "expected a JSON object" for any other
// value.
PageJson _extract_json_object(std::string_view text);
// Lower-case ASCII letters, digits and single hyphens; "page" when nothing is left.
std::string _slug(std::string_view text);
// Overview, architecture, guide pages and decomposed parents: built last, from the digests.
bool _is_synthesis_page(const PagePlan& plan);
// Replaces `path` with `content` in one step (synced temporary file beside it, renamed over it; the
// temporary file removed on failure). Page-set files keep the mode the process umask gives: they are
// committed with the repository.
void _atomic_write(const std::filesystem::path& path, std::string_view content);

// --- page planning: module functions (pagesmith/planning.cpp) --------------------------------------------

// `text` on one line: every run of white space and control characters becomes one blank, and the ends
// are trimmed. Titles come from the steering file and from model replies and end up in headings,
// index lines and link texts, where a line break would start new Markdown.
std::string _one_line(std::string_view text);

// --- the steering file (pagesmith/steering.cpp) --------------------------------------------------------

// memory/lorebook/steering.yaml under `repo_root`.
std::filesystem::path steering_path(const std::filesystem::path& repo_root);
// The steering mapping (empty, or "notes", "exclude_paths", "emphasis", "pages") and the hash of the
// file's text ("" exactly when the mapping is empty). Never fails on the file: problems are logged.
std::pair<PageJson, std::string> parse_steering(const std::filesystem::path& repo_root);

// --- page store upkeep and agent operations: module functions (pagesmith/agentops.cpp) ------------------

// --- agent page save, manifest, README, research notes: module functions (pagesmith/agentsave.cpp) --------
// (the save in agentsave.cpp, README and manifest in agentsave_manifest.cpp, notes in agentsave_notes.cpp)

// The pages of a page set grouped by section title, sections in order of their first page.
using PageSections = std::vector<std::pair<std::string, std::vector<PageJson>>>;

// Whether an agent-supplied page id may name a page file: lower-case ASCII letters and digits in
// groups joined by single hyphens.
bool _is_page_id(std::string_view page_id);
// A research note's title: the question on one line (white-space runs as single blanks, trimmed),
// past 100 characters cut to 97 with "..." appended.
std::string _note_title(std::string_view query);
// The 8 hexadecimal digits that tell notes apart: the start of the SHA-256 of the question on one line,
// lower-cased.
std::string _note_hash(std::string_view query);

// --- the build log (pagesmith/buildlog.cpp) -------------------------------------------------------------

// Appends "## [time] kind | summary" to log.md in `wiki_dir`, rotating past 100,000 bytes to the
// newest entries. Best effort: failures are logged at debug level and swallowed.
void append_wiki_log(const std::filesystem::path& wiki_dir, std::string_view kind, std::string_view summary);

// --- page body clean-up: sanitising, gap markers, hedges, Markdown tidy (pagesmith/cleanup.cpp,
// pagesmith/hedges.cpp) ---------------------------------------------------------------------------------

// The gap marker "<<NEED: target>>" (group 1 the target), a phrase by which the model hedges about
// missing evidence, a pointer to a placeholder that was removed, and a file path (group 1).
const utils::regex::Regex& _NEED_RE();
const utils::regex::Regex& _HEDGE_RE();
const utils::regex::Regex& _PLACEHOLDER_REF_RE();
const utils::regex::Regex& _TARGET_FILE_RE();

// What a hedge is about: the backticked token nearest code point `near` (the first one without
// `near`), trimmed; else the first file path of the text; else nothing. A token of white space
// gives "", which callers treat as no target.
std::optional<std::string> _hedge_target(std::string_view text,
                                         std::optional<std::int64_t> near = std::nullopt);
// Hedges that name their target become gap markers: a prose sentence as a whole, a table cell as a
// whole. Fenced code, lines that already hold a marker and lines without a hedge stay as they are.
std::string _hedge_to_marker(std::string_view text);
// Every gap marker removed: an em dash in table rows, an emptied "#" comment dropped in fenced code.
std::string _strip_markers(std::string_view text);
// Hedge sentences and placeholder pointers dropped from prose, hedge phrases in table rows turned
// into em dashes; the result ends with one line feed.
std::string _scrub_hedges(std::string_view text);
// The distinct gap-marker targets of the whole text, trimmed, in order of first occurrence.
std::vector<std::string> _parse_needs(std::string_view markdown);

// Every run of blank lines outside fenced code as one empty line; fenced code stays byte for byte.
std::string _collapse_blank_runs(std::string_view text);
// Headings of level two or deeper left without body text or a subsection removed, until none is
// left; blank runs collapsed, trimmed, one final line feed.
std::string _drop_empty_sections(std::string_view text);

// --- citations and claim checks: module constants and functions (pagesmith/citations.cpp) ---------------

// A backticked code identifier (group 1): a letter or underscore, then at least two letters, digits,
// underscores or full stops.
const utils::regex::Regex& _IDENT_RE();
// Endings of identifier tokens that name files, not symbols (compared in lower case).
inline constexpr std::array<std::string_view, 20> _SKIP_IDENT_EXTS = {
    ".py", ".md",  ".json", ".txt", ".yaml", ".yml",  ".toml", ".ini", ".cfg",  ".js",
    ".ts", ".tsx", ".jsx",  ".go",  ".rs",   ".java", ".rb",   ".php", ".html", ".css"};
// The number of distinct inline citation tokens (path, first line, last line as written, an absent last
// line counting as "") outside fenced code: what a page's citation pass starts from.
std::size_t _citation_candidates(std::string_view text);

// --- diagrams: module functions (pagesmith/diagrams.cpp) --------------------------------------------------

// A flowchart arrow "-->" or a class-inheritance arrow "<|--": what the relevance gate counts.
const utils::regex::Regex& _DET_EDGE_RE();
// The Mermaid-safe node label of a qualified or path-like name: its last "/" segment, of that the
// text after the last ".", every character but ASCII letters, digits and "_" as "_"; "n" when nothing
// is left.
std::string _short(std::string_view name);
// The node label of a file: its whole file name, a double quote shown as a single one and control
// characters as "_"; "file" for a path without one.
std::string _file_label(std::string_view path);
// Whether a diagram shows enough structure to be worth a section: at least `min_edges` arrows.
// Absent and empty texts never are.
bool _diagram_is_meaningful(std::optional<std::string_view> mermaid, int min_edges = 2);
// The diagram list as hash input: heading, line feed, text per diagram, joined by line feeds.
std::string _serialize_diagrams(const DiagramList& diagrams);
// The diagram list a build cache holds under "diagrams" (null pointer for a missing key); nothing when the
// value is not an array of [heading, text] pairs, so that a damaged cache is rebuilt instead of
// shown without its diagrams.
std::optional<DiagramList> _coerce_cached_diagrams(const PageJson* raw);

// --- flow, class and hierarchy diagrams: module functions (pagesmith/flowdiagrams.cpp) -------------------

// Symbol kinds a class diagram draws, all as plain class lines.
inline const std::set<std::string, std::less<>> _CLASS_KINDS = {"class", "enum", "interface", "struct"};

// --- build driver: module functions (pagesmith/driver.cpp) ---------------------------------------------

// Where a running build stands, as it tells its observer: the step it is in ("planning", "building
// pages", "building synthesis pages", "correcting pages", "linting", "writing manifest"), and the
// pages of this build that are done out of those it builds.
struct WikiBuildProgress {
  std::string phase;
  std::int64_t pages_done = 0;
  std::int64_t pages_total = 0;
};

// Called from the build's own threads, a page thread included, so it must be safe to call from
// several; what it raises ends the build at that point, as any error of the pipeline would.
using WikiBuildObserver = std::function<void(const WikiBuildProgress&)>;

// What a caller may ask of one build besides the builder's collaborators.
struct WikiBuildOptions {
  // Repository paths reported as changed since the last build; none when nothing was reported.
  std::optional<std::vector<std::string>> changed_paths{};
  // Every planned page counts as stale, and the business context is built again with the model.
  bool force = false;
  // Plan afresh instead of keeping the stored plan of record.
  bool replan = false;
  // Told of each step and each finished page; empty: nobody watches.
  WikiBuildObserver on_progress{};
};

// Builds or updates the page set of `branch` with a builder made for this one build. Every error,
// `_WikiBusy` among them, reaches the caller unchanged.
WikiBuildResult build_wiki(storage::Repository& repository, const std::filesystem::path& repo_root,
                           const std::string& branch, engines::LLMClient* llm_client,
                           engines::EmbeddingEngine* embedding_engine, const config::WikiConfig& wiki_config,
                           const config::GenerationConfig& generation_config,
                           const WikiBuildOptions& options = {});

// --- page build: module functions (pagesmith/pagebuild.cpp) -----------------------------------------------

// The section-contract key of a page prompt: the page id for a project-level page (the overview and
// the architecture page want different outlines), the level for every other page.
std::string _page_aspect(const PagePlan& plan);
// Page ids become file names: throws utils::ValueError for an id that is not lower-case ASCII letters
// and digits in runs joined by single hyphens (`_is_page_id`), before any file is named after it.
void _check_page_id(std::string_view page_id);
// SHA-256 of everything a page's prose is written from: the grounding, the index diagrams (before any
// sequence diagram), the steering text, the plan's title, description and level, and the citation
// minimum, joined by NUL characters. Equal hashes let a build keep the stored prose.
std::string _grounding_hash(std::string_view grounding, const DiagramList& diagrams,
                            std::string_view steering, const PagePlan& plan, std::int64_t min_citations);
// The `build_cache` column of a page row: {"prose", "diagrams", "grounding_hash"} in that order, one
// line, non-ASCII characters as themselves.
std::string _build_cache_text(std::string_view prose, const DiagramList& diagrams,
                              std::string_view grounding_hash);

// A page build that failed after the chat model had spent tokens on it: the text is the cause's text,
// unchanged, and the spent tokens travel with it so that a failed page is still paid for.
class _PageBuildFailed : public std::runtime_error {
 public:
  _PageBuildFailed(const std::string& message, std::int64_t tokens_in, std::int64_t tokens_out,
                   std::exception_ptr cause);
  std::int64_t tokens_in;
  std::int64_t tokens_out;
  std::exception_ptr cause;
};

// --- page-set write lock, staleness, chunking: module functions (pagesmith/pagestore.cpp) ----------------

// True while a process of that id exists and has not exited; a zombie (exited, not yet reaped) reads
// as gone. False for ids below 1.
bool is_process_alive(std::int64_t pid);

// --- the builder ------------------------------------------------------------------------------------------

class Pagesmith {
 public:
  // Touches no file, starts no thread and takes no lock. `llm_client` and `embedding_engine` may be
  // null and must outlive the builder, as `repository` must. `index_config` bounds whole-file reads.
  Pagesmith(storage::Repository& repository, const std::filesystem::path& repo_root, std::string branch,
            engines::LLMClient* llm_client, engines::EmbeddingEngine* embedding_engine,
            config::WikiConfig wiki_config, config::GenerationConfig generation_config,
            const config::IndexConfig& index_config = config::IndexConfig());

  Pagesmith(const Pagesmith&) = delete;
  Pagesmith& operator=(const Pagesmith&) = delete;

  // --- construction arguments and derived paths ---
  storage::Repository& repository;
  std::filesystem::path repo_root;
  std::string branch;
  engines::LLMClient* llm_client;
  engines::EmbeddingEngine* embedding_engine;
  config::WikiConfig wiki_config;
  config::GenerationConfig generation_config;
  std::string safe_branch;
  std::filesystem::path wiki_dir;
  std::filesystem::path pages_dir;
  std::filesystem::path manifest_path;

  // Class constants of the evidence blocks.
  static constexpr std::size_t _MAX_EDGE_ROWS = 12;
  // The four lines that open every file-level edge block.
  static constexpr std::array<std::string_view, 4> _EDGE_BLOCK_HEADER = {
      "## File-level dependencies (from the reference graph)",
      "",
      "Each edge carries how the indexer resolved it: `local`/`import`/`unique` are evidence-backed; "
      "`ambiguous` is a best guess among same-named symbols, so do not state it as fact. (`legacy` = "
      "indexed before provenance tracking.)",
      "",
  };

  // --- per-build state ---
  // Every build starts from here: caches to none, per-page maps emptied, counters to zero.
  void _reset_build_state();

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

  // What every agent call starts from: the pinned plan, its amendments, the pages to (re)write and the
  // replan's successor-to-predecessor pairs.
  struct AgentPreparation {
    std::vector<PagePlan> plans;
    std::vector<PageJson> amendments;
    std::set<std::string> stale;
    std::vector<std::pair<std::string, std::string>> remap;
  };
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

  // --- agent page save, manifest, README and quality score, research notes (pagesmith/agentsave.cpp) ---
  // (the save in agentsave.cpp, README and manifest in agentsave_manifest.cpp, notes in agentsave_notes.cpp)

  // Stores one page an agent wrote, under the page set's write lock: {"saved", "page_id", "rel_path",
  // "citations"}, or {"error"} (empty content, a busy lock, a page outside the plan) or {"error",
  // "valid_citations"} (too few valid citations). Other failures propagate after the lock is released.
  PageJson save_agent_page(const std::string& page_id, const std::string& content);
  // The save itself; the caller holds the write lock. The page is chunked and embedded before the
  // page file, its row and its chunks are written, so a failing embedding leaves the stored page as
  // it was.
  PageJson _save_agent_page_locked(const std::string& page_id, const std::string& content);

  // Rewrites README.md and manifest.json from the branch's stored page rows and removes a leftover
  // index.md. Errors of the store and of the file writes propagate.
  void _write_index_and_manifest(const std::vector<PagePlan>& plans, const WikiBuildResult& result);
  // "score", "coverage", "avg_citations_per_page", "pages_with_citations", "business_context" and,
  // with verification scores, "avg_verification".
  PageJson _quality_score(const std::vector<PageJson>& pages, const WikiBuildResult& result,
                          const std::map<std::string, double>& verify_scores);
  std::string _build_readme(std::string_view title, const PageSections& by_section, const PageJson& quality);
  // Production files documented by the stored pages that have prose (research notes left out).
  std::int64_t _stored_files_covered();
  // The stored rows grouped by the section the plan gives each page (else the row's own, else "Pages").
  static PageSections _group_by_section(const std::vector<PageJson>& pages,
                                        const std::vector<PagePlan>& plans);

  // Files a deep-research answer as a research note (file, row of level "note", chunks): {"page_id",
  // "rel_path", "source_files"}. Throws utils::ValueError for a blank question or answer and when the
  // branch holds _MAX_NOTES notes and this would be a new one; embedding, store and file failures
  // propagate. Takes no write lock.
  PageJson file_research_note(std::string_view query, std::string_view answer,
                              const std::vector<PageJson>& citations,
                              const std::optional<std::string>& model = std::nullopt);
  // The page id of the note of `query` given the branch's stored `rows` by page id: "note-" and the
  // title's slug, with the question's hash added when the slug is empty, the slug or the title is cut,
  // or the id already names the note of another question.
  static std::string _note_page_id(std::string_view query, const std::map<std::string, PageJson>& rows);
  // The name the chunks' vectors are stored under: the embedding backend's; "" without an engine.
  std::string _embedding_backend_name() const;

  // --- build log ---
  void _append_log(std::string_view kind, std::string_view summary);
  // The lint summary the previous build recorded in manifest.json, or an empty object.
  PageJson _prior_lint_summary();
  // The JSON object stored at `path`, or nothing when it is missing, unreadable or not an object.
  std::optional<PageJson> _read_json(const std::filesystem::path& path);

  // --- steering ---
  std::pair<PageJson, std::string> _load_steering();
  bool _is_excluded(std::string_view path) const;
  std::string _steering_text(std::optional<std::string_view> page_id = std::nullopt) const;

  // --- secrets and failures of grounding blocks ---
  // `text` with every secret replaced, for text bound for the chat model. Throws when redaction
  // fails: unredacted text never goes out.
  std::string _redact(std::string_view text) const;
  // Logs the first failure of each kind of grounding block in a build at WARNING; later failures of
  // the same kind only at debug level.
  void _warn_block_failure(std::string_view block_kind, const std::exception& error);

  // --- file dependency analytics ---
  // Production path to the production files that depend on it.
  const std::map<std::string, std::vector<std::string>>& _file_dependents_map();
  // Pairs (a, b) of subsystem labels: some file labelled a depends on some file labelled b.
  const std::set<std::pair<std::string, std::string>>& _module_edges();
  // PageRank of every production file over the file dependency graph (20 iterations, damping 0.85).
  const std::map<std::string, double>& _file_pagerank();
  static std::string _subsystem(std::string_view path);

  // --- grounding: symbol retrieval, symbol blocks, churn, deep treatment, callees, components
  // (pagesmith/symbols.cpp, pagesmith/churn.cpp, pagesmith/snippets.cpp, pagesmith/components.cpp)

  // The kinds the context pack favours for a page level.
  static const std::vector<std::string>& _prefer_kinds_for(std::string_view level);
  // The records in order, the first of each (file, fqn) pair kept.
  static std::vector<PageJson> _dedupe_symbols(const std::vector<PageJson>& symbols);
  // Records of the exported, public symbols of `paths`, in path then line order; stops querying once
  // `limit` records are gathered.
  std::vector<PageJson> _symbols_for_files(const std::vector<std::string>& paths, std::int64_t limit = 40);

  // A page topic embedded for the symbol similarity search, with the model name its vector belongs to.
  struct TopicVector {
    std::vector<double> vector;
    std::string model_name;
  };
  // Embeds `topic` for `_hybrid_symbol_candidates`: nothing without an engine, for a blank topic or
  // when the backend fails (logged once per build). It touches no index, so a page build calls it
  // before it takes `_db_lock` and one slow embedding call never holds up the other page threads.
  std::optional<TopicVector> _embed_topic(std::string_view topic);
  // The symbols whose stored embeddings lie nearest the topic, most similar first, at most `top_k`.
  std::vector<PageJson> _hybrid_symbol_candidates(std::string_view topic, std::int64_t top_k = 10);
  // The same search for a topic that `_embed_topic` already embedded; nothing for nothing.
  std::vector<PageJson> _hybrid_symbol_candidates_from(const std::optional<TopicVector>& topic,
                                                       std::int64_t top_k = 10);

  // The block of one candidate symbol: heading, then signature, parameters, docstring, code, callees,
  // usage, related symbols and test coverage where the record has them. `path` is its file in path
  // form. Source text in it (snippet, logic skeleton) is redacted; text whose redaction fails is left
  // out.
  std::string _symbol_block(const PageJson& record, std::string_view path) const;
  // The leading run of `blocks` whose estimated tokens fit `budget`; the first block always.
  static std::vector<std::string> _assemble_blocks(const std::vector<std::string>& blocks,
                                                   std::int64_t budget);

  // Normalised path to hotspot record (90 days of churn), fetched once per build.
  const PageJson& _hotspots();
  // "## Recent activity" for module, project and guide pages; "" when there is nothing to show.
  std::string _activity_block(const PagePlan& plan);

  // Fully qualified names of at most six logic-dense functions among `symbols`.
  std::set<std::string> _select_deep_treatment(const std::vector<PageJson>& symbols);
  // Lines `start`..`end` of a repository file, at most `max_lines` of them, trailing white space
  // removed and secrets redacted; nothing when the file is missing, not a regular file, reached
  // through a link that leaves the repository, unreadable, or the range holds nothing. Reads only as
  // far as the last wanted line, and never more than the index's file size cap.
  std::optional<std::string> _read_body(std::string_view rel_path, std::int64_t start, std::int64_t end,
                                        std::int64_t max_lines);
  // Sets `snippet` on the leading records: full bodies for the deep set, bounded heads otherwise,
  // within one line budget per page.
  void _attach_snippets(std::vector<PageJson>& symbols, const std::set<std::string>& deep_fqns);
  // Sets `callees` on the deep-set records: their first static call targets with locations.
  void _attach_callees(std::vector<PageJson>& symbols, const std::set<std::string>& deep_fqns);

  // The product's components without the test suite (every component when nothing else is left).
  std::vector<storage::ComponentInfo> _prod_components();
  // Component dependency rows without test components and test edges, largest count first.
  std::vector<storage::ComponentDependency> _prod_component_deps();
  // "## Components" and "## Dependencies" of the product; "" without components.
  std::string _components_summary();

  // --- grounding: business context, digests, edge blocks, tests, cycles, assembly
  // (pagesmith/business_context.cpp, pagesmith/digests.cpp, pagesmith/graph_blocks.cpp,
  // pagesmith/assembly.cpp)

  // A business context record and the token counts of the model call that made it in this run (0 and
  // 0 when it was read from the file).
  struct BusinessContextResult {
    std::optional<PageJson> record;
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
  };
  // The stored record unless `force`; else (or without one) a record made by the model when
  // `use_llm` allows it and written to business-context.json. Never fails: a failed build is
  // logged and the stored record (or nothing) is used.
  BusinessContextResult _load_or_build_business_context(bool use_llm, bool force);
  // One model call over the README and the component summary; an empty object when the reply held
  // no JSON object or there is no chat client. Errors of the call and of redaction propagate.
  BusinessContextResult _build_business_context();
  // The record as a compact fact list for project and guide pages; "" when nothing renders.
  std::string _format_business_context(const PageJson& bc);
  // Only the project framing and the glossary, for every other page; "" when nothing renders.
  static std::string _format_business_anchor(const PageJson& bc);
  // " [path]" when the path is an indexed file, " (path)" otherwise, "" for an empty path.
  std::string _loc_tag(std::string_view loc);

  // The digest of a leaf module page that was just built, and of one carried over from its stored row.
  static PageJson _page_digest(const PagePlan& plan, std::string_view body,
                               const std::vector<PageJson>& citations);
  static PageJson _digest_from_row(const PagePlan& plan, const PageJson& row);
  // Keeps the digests of the plan's leaf module pages, adds carried-over ones for those without, and
  // writes digests.json when `persist`.
  void _reconcile_digests(const std::vector<PagePlan>& plans, const std::map<std::string, PageJson>& existing,
                          bool persist = true);
  // The object members of digests.json, in file order; empty when the file is missing or unusable.
  PageJson _load_digests();
  // Writes the digest map to digests.json; a failed write is logged at debug level, never raised.
  void _persist_digests();

  // The digest grounding of a synthesis page: the block, the indexed files it cites and its seed
  // citations (`path`, `line_start`, `line_end`) in rendering order.
  struct DigestGrounding {
    std::string block;
    std::set<std::string> source_files;
    std::vector<PageJson> seed_citations;
  };
  DigestGrounding _format_digests(const PagePlan& plan);

  // The heaviest file pairs of the given edge rows (workers/briefsmith.h) under the edge block header;
  // "" without rows.
  static std::string _global_edges_block(const std::vector<struct FileDependencyRow>& edges);
  // Which files the page's files depend on and which depend on them, with each pair's resolutions.
  std::string _dependency_edges_block(const PagePlan& plan);
  // Test files that exercise the page's first files, with the symbols they use.
  std::string _tests_block(const PagePlan& plan);
  // Component-level dependency cycles, for the architecture and dependencies pages.
  std::string _cycles_block(const PagePlan& plan);

  // Everything the model may use to write one page: the grounding text (non-symbol evidence, then the
  // symbol blocks that fit the page budget), every candidate symbol's name, the grounded files (sorted)
  // and the seed citations. Errors of the evidence it asks for reach the caller.
  struct PageGrounding {
    std::string grounding_text;
    std::vector<std::string> symbol_fqns;
    std::vector<std::string> source_files;
    std::vector<PageJson> seed_citations;
  };
  PageGrounding _gather_context(const PagePlan& plan);
  // The same with the page topic already embedded (`_embed_topic`): the page build embeds before it
  // takes `_db_lock`, so that one slow embedding call never holds up the grounding of other pages.
  PageGrounding _gather_context(const PagePlan& plan, const std::optional<TopicVector>& topic);

  // --- page planning: catalogue, modules, decomposition, model plans, flows, steering pages
  // (pagesmith/planning.cpp) ---

  // The page plan of the branch: project pages the index gives grounds for, the steering pages, then
  // the module pages (oversized ones split into families), cut to `max_pages` without splitting a
  // family.
  std::vector<PagePlan> _plan_pages();
  // One page per steering-declared page that names indexed files; its files join `_steering_page_files`.
  std::vector<PagePlan> _plan_steering_pages();
  // Module pages above `max_files_per_page` files become a parent followed by its child pages. The
  // parents are changed in `plans` too; the catch-all page and other levels pass through.
  std::vector<PagePlan> _decompose_oversized(std::vector<PagePlan>& plans);
  // The production paths that no steering page has claimed: the pool every module planner cuts from.
  std::vector<std::string> _planner_paths();
  // One page per directory of the pool, largest first, the overflow merged into one catch-all page;
  // at most `budget` pages.
  std::vector<PagePlan> _plan_module_pages(std::int64_t budget);
  // A readable module name of a directory: no "." parts, no leading "src", "core" for nothing left.
  static std::string _module_name(std::string_view parent);
  // The module name of the directory holding most of `paths` (then the shorter one, then the first).
  static std::string _dominant_dir(const std::vector<std::string>& paths);
  // `base`, or the first of base-2, base-3, ... not in `used`; the id returned is added to `used`.
  static std::string _unique_id(std::string_view base, std::set<std::string>& used);
  // Whether the module pages come from the chat model: never on the agent path.
  bool _use_llm_planning();
  // The compact view of the source tree the planning model groups.
  std::string _build_structure_summary();
  // Module pages grouped by the chat model and reconciled onto the real files; the directory planner
  // whenever the model fails or answers unusably.
  std::vector<PagePlan> _plan_module_pages_llm(std::int64_t budget);
  // The model's page proposals mapped onto the pool: every file in exactly one page, ids from files.
  std::vector<PagePlan> _reconcile_llm_plan(const PageJson& proposed, std::int64_t budget);
  // At most eight files of the entry point, its callees (three call levels) and endpoint handlers.
  std::vector<std::string> _flow_source_files();

  // --- repository feature probes ---
  bool _has_endpoints();
  const std::vector<std::string>& _manifest_files();
  std::vector<std::string> _config_files();
  bool _has_exceptions();
  bool _has_main_entry();
  std::vector<std::string> _test_files();

  // --- documented source surface and file facts ---
  // The README at the repository root, when it is a regular file inside the repository.
  std::optional<std::filesystem::path> _find_readme();
  // At most `max_chars` code points of a file inside the repository (invalid UTF-8 replaced); "" when
  // it cannot be read or lies outside the repository.
  std::string _read_text(const std::filesystem::path& path, std::size_t max_chars = 4000);
  // `_read_text` of a file bound for the chat model (the README, manifests): secrets redacted first.
  // Throws when redaction fails, so unredacted text never goes out.
  std::string _read_redacted(const std::filesystem::path& path, std::size_t max_chars = 4000);
  // Characters read beyond the cut of `_read_redacted`, so that no secret is cut in two before redaction.
  static constexpr std::size_t kRedactionMargin = 4096;
  // Path form to the content hash the index holds, in input order; unindexed paths left out.
  std::vector<std::pair<std::string, std::string>> _source_hashes(
      const std::vector<std::string>& source_files);
  // Grounding-budget scale 0.5, 0.75 or 1.0 by the size of the production surface.
  double _size_scale();
  std::int64_t _answer_budget() const;
  static std::string _truncate_to_tokens(std::string_view text, std::int64_t budget);
  std::string _git_commit();
  // `_text_hash` of the file's text with line ends translated; "" when it cannot be read or is over
  // the index's file size cap. Throws utils::ValueError for text that is not UTF-8.
  std::string _file_hash(const std::filesystem::path& path);
  static std::string _repo_rel_link(std::string_view path);
  // The indexed source files (entries of list_indexed_files) minus steering exclusions.
  const std::vector<PageJson>& _source_files();
  // Paths of the source files that are not test code: the surface the pages document.
  const std::vector<std::string>& _production_paths();
  static std::vector<std::pair<std::string, std::vector<std::string>>> _group_by_dir(
      const std::vector<std::string>& paths);
  static std::string _norm(std::string_view path);

  // --- page body: sanitising, structural body, assembly (pagesmith/cleanup.cpp) ---

  // The model's body without external images, its own Mermaid fences, links to diagram-rendering
  // services and raw <script>, <iframe> and <img> markup; blank runs collapsed, trimmed. Fenced code
  // keeps its bytes.
  static std::string _sanitize_body(std::string_view body);
  // The body of a page built without the chat model: the description, the key symbols and a note.
  static std::string _structural_body(const PagePlan& plan, std::string_view grounding);
  // The page Markdown: title, description, trimmed body and one fenced section per diagram.
  static std::string _assemble(const PagePlan& plan, std::string_view body, const DiagramList& diagrams);

  // --- citations and claim verification (pagesmith/citations.cpp, pagesmith/claims.cpp) ---

  // `text` with every bracket that looks like a citation cut to its first entry when that entry's path
  // is an indexed file, and removed with its content otherwise. Fenced code is left as it is.
  std::string _scrub_inline_citations(std::string_view text);
  // The citation records (`path`, `line_start`, `line_end`) of the page's inline citations of indexed
  // files, by first appearance, then those of the seeds of indexed files not cited inline. A token whose
  // line does not fit a 64-bit integer is no citation. Throws utils::ValueError for a seed line that is
  // not a whole number.
  std::vector<PageJson> _validate_citations(std::string_view markdown, const std::vector<PageJson>& seeds);
  // Appends whole-file citations of the indexed `source_files`, in order, until `min_citations_per_page`
  // distinct files are cited; returns `citations` itself.
  std::vector<PageJson>& _ensure_min_citations(std::vector<PageJson>& citations,
                                               const std::vector<std::string>& source_files);
  // The page with its trailing white space removed, a "## Sources" section (one line per cited file)
  // and a "## Related" section (the plan's related pages that are stored), ending in one line feed.
  std::string _append_sources(std::string_view markdown, const std::vector<PageJson>& citations,
                              const PagePlan& plan);

  // The last dotted component of every backticked identifier of the page that is not a file name.
  std::set<std::string> _candidate_identifiers(std::string_view markdown) const;
  // Whether some source symbol is named exactly `name`; asked of the index once per build. A failed
  // lookup answers false for the rest of the build.
  bool _symbol_resolves(const std::string& name);
  // The share of the page's candidate identifiers that resolve, to three decimals; 1.0 without any.
  double _verify_page_claims(std::string_view markdown);
  std::set<std::string> _unresolved_identifiers(std::string_view markdown);
  // Page id to the claim score of its page file, for the rows whose file under the page-set directory
  // is a regular file (no link on the way) with text. Scores at most the first 200,000 characters.
  std::map<std::string, double> _verify_all_pages(const std::vector<PageJson>& pages);

  // --- diagram set, module and component diagrams (pagesmith/diagrams.cpp) ---

  // The deterministic diagrams of a page, by its level, in the order the page shows them; only
  // those that pass the relevance gate. Errors of the index reach the caller.
  DiagramList _build_diagrams(const PagePlan& plan);
  // How the module's own files depend on one another (at most 12 files); nothing when no file of the
  // module uses another.
  std::optional<std::string> _module_diagram(const PagePlan& plan);
  // The product's components (at most 25) with an arrow from each to the components it depends on;
  // nothing without components.
  std::optional<std::string> _component_graph();

  // --- data-flow, external-system, class and error-hierarchy diagrams (pagesmith/flowdiagrams.cpp) ---

  // Subsystems never drawn as data-flow nodes: documentation, tests, scripts and the repository root.
  static inline const std::set<std::string, std::less<>> _NOISE_SUBS = {
      "docs", "unit", "scripts", "root", "tests", "examples", "testing", "integration"};

  // A lower-case file-name fragment that betrays talk with an external system, in match order.
  struct ExternalHint {
    std::string_view fragment;
    std::string_view label;
    std::string_view direction;  // "in": the system feeds the subsystem; "out": the subsystem feeds it
  };
  static constexpr std::array<ExternalHint, 8> _EXTERNAL_HINTS = {{
      {"llm", "LLM API", "out"},
      {"embedding", "Embeddings API", "out"},
      {"git", "Git", "out"},
      {"watch", "Filesystem", "in"},
      {"monitor", "Filesystem", "in"},
      {"cli", "CLI", "in"},
      {"mcp", "MCP Client", "in"},
      {"stdio", "MCP Client", "in"},
  }};
  // One external system attached to the subsystem whose file talks to it; ordered by label, then
  // subsystem, then direction.
  struct ExternalSystem {
    std::string label;
    std::string subsystem;
    std::string direction;
    auto operator<=>(const ExternalSystem&) const = default;
  };
  // The external systems the build's source files name, each triple once, in ascending order.
  std::vector<ExternalSystem> _external_systems();

  // Mermaid flowchart of data flow between the subsystems and out to the external systems (provider
  // to consumer); nothing without a cross-subsystem dependency. Drawn once per build.
  std::optional<std::string> _system_dataflow();
  // Mermaid flowchart of one module page: its providers flowing in, its consumers flowing out; nothing
  // without source files or neighbours.
  std::optional<std::string> _module_dataflow(const PagePlan& plan);
  // Mermaid class diagram of the class-like symbols a context pack ranks first for the plan's topic,
  // each with its direct supertypes. Serves the error hierarchy too: the errors page's topic decides
  // which classes come first. Nothing when the pack holds no class-like symbol.
  std::optional<std::string> _class_diagram(const PagePlan& plan);
  // The build's system data-flow diagram once drawn (the inner value absent: nothing to draw). Filled
  // by the first page that asks, under the page build's `_db_lock` like the analytics it draws from.
  std::optional<std::optional<std::string>> _system_dataflow_cache;

  // --- sequence diagrams (pagesmith/sequence.cpp) ---

  // Participant names that count as grounded without appearing in the evidence (lower case).
  static const std::set<std::string, std::less<>> _GENERIC_ACTORS;
  // The architecture page, flow pages and high-importance module pages earn a sequence diagram.
  bool _should_add_sequence(const PagePlan& plan) const;
  // A proposed diagram that passed the checks, with the token counts of the call that made it.
  struct SequenceDiagram {
    std::string mermaid;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
  };
  // One model call for the page's main runtime flow; nothing without a chat client, for a reply that
  // holds no acceptable diagram, or when the call fails (logged as a warning). `spent`, when given,
  // receives the call's prompt and completion tokens also for a rejected reply: the model was paid.
  std::optional<SequenceDiagram> _sequence_diagram(const PagePlan& plan, std::string_view grounding,
                                                   std::pair<std::int64_t, std::int64_t>* spent = nullptr);
  // The sequence diagram text of a reply (first mermaid block, or a fenced or bare diagram), trimmed;
  // nothing when it does not start with "sequenceDiagram".
  static std::optional<std::string> _extract_mermaid_sequence(std::string_view reply);
  // At least three messages, and at least max(1, floor(3n/5)) of the n participants generic or named
  // in the grounding text.
  bool _validate_sequence(std::string_view diagram, std::string_view grounding) const;

  // --- page-set write lock, stale pages, chunks and embeddings (pagesmith/pagestore.cpp) ---

  // wiki_dir/.write.lock: one JSON object {"pid", "at", "nonce"} while a writer holds the page set.
  // The holder also keeps an advisory flock on the file for as long as it holds it, so a holder in
  // another PID namespace or on another host is not mistaken for a dead one.
  std::filesystem::path _write_lock_path() const;
  // The page set is committed with the repository, so a clone can ship its directories as links:
  // refuses (utils::ValueError) when memory/, lorebook/, the branch directory, pages/ or notes/ is a
  // symbolic link, before anything is written through them.
  void _refuse_linked_page_set() const;
  // Takes the lock or throws _WikiBusy; never waits. File-system failures other than an existing lock
  // propagate.
  void _acquire_write_lock();
  // Re-stamps the held lock at most once per _WRITE_LOCK_REFRESH_S, and only while the file still
  // carries this holder's nonce. Failures are logged at debug level, never thrown.
  void _refresh_write_lock();
  // Deletes the lock file when it is still this holder's; never throws for file-system failures.
  void _release_write_lock();
  // The file's bytes (a regular file, no link followed); nothing when it cannot be read.
  static std::optional<std::string> _read_lock_bytes(const std::filesystem::path& path);
  static std::optional<std::string> _lock_nonce(const std::filesystem::path& path);
  // Corrupt, a non-positive pid or a holder whose flock is free; a held flock is never stale. Only
  // where flock cannot tell: a dead pid, or a stamp older than _WRITE_LOCK_STALE_S.
  static bool _write_lock_is_stale(const std::filesystem::path& path);
  // ", held by pid N for Ss", or "" when the file gives no holder.
  static std::string _write_lock_holder(const std::filesystem::path& path);
  // Removes the lock file only when its bytes are still `judged`; true when it did.
  static bool _steal_lock(const std::filesystem::path& path, std::string_view judged);

  // The page hash mapping stored with a page and compared by the stale selection: the index's hash of
  // each known file (in input order), then the steering hash while steering is in force.
  std::vector<std::pair<std::string, std::string>> _hashes_with_steering(
      const std::vector<std::string>& source_files);
  // Ids of the planned pages to (re)build.
  std::set<std::string> _select_stale(const std::vector<PagePlan>& plans,
                                      const std::map<std::string, PageJson>& existing,
                                      const std::set<std::string>& changed, bool force);
  // Removes the superseded diagrams/ directory's plain files, then the directory if it is empty.
  void _remove_legacy_diagrams_dir();
  // Gives a page planned without files (not a decomposed parent) the files of its grounding.
  void _backfill_source_files(PagePlan& plan, const std::vector<std::string>& files) const;

  // (heading, text) sections of a page split at headings outside fenced code.
  std::vector<std::pair<std::string, std::string>> _split_sections(std::string_view markdown) const;
  // Overlapping word windows of one section (chunk_words, chunk_overlap); at least one.
  std::vector<std::string> _window(std::string_view text) const;
  // The page's chunk records ("heading", "content", "citations", "token_count", "embedding"), embedded
  // in one call; no call and no chunks for a blank page. Embedding failures propagate.
  std::vector<PageJson> _chunk_and_embed(std::string_view markdown, const std::vector<PageJson>& citations);

  // The descriptor that holds the lock file's flock while this builder holds the lock.
  struct _HeldWriteLock;
  std::shared_ptr<_HeldWriteLock> _held_write_lock;
  // Serialises acquire, heartbeat and release of the page threads of one build.
  std::mutex _write_lock_mutex;

  // --- build driver (pagesmith/driver.cpp) ---

  // One build of the branch's page set under the write lock, which is always given back. Throws
  // `_WikiBusy` while another writer holds it; any other error of the build passes through after the
  // release.
  WikiBuildResult generate(const std::optional<std::vector<std::string>>& changed_paths = std::nullopt,
                           bool force = false, bool replan = false);
  // The build itself; the caller holds the write lock.
  WikiBuildResult _generate_locked(const std::optional<std::vector<std::string>>& changed_paths, bool force,
                                   bool replan);

  // What one page build of a batch yields: the plan as built, the tokens spent, "built", "unchanged"
  // or "failed", and the failure's text.
  struct PageOutcome {
    PagePlan plan;
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
    std::string status;
    std::optional<std::string> error;
  };
  // Heartbeat and one page build; a failure of the page becomes a "failed" outcome, never an error.
  PageOutcome _build(PagePlan& plan, bool use_llm);
  // Every page of the batch, on a pool of at most `concurrency` threads made for this batch (none
  // for a single worker); outcomes in batch order.
  std::vector<PageOutcome> _run(const std::vector<PagePlan*>& batch, bool use_llm);
  // Folds a batch's outcomes into the result's counts, tokens and errors.
  void _record(const std::vector<PageOutcome>& outcomes, WikiBuildResult& result);
  // Tells the observer, when there is one, that the build is at `phase`.
  void _tell_progress(std::string_view phase);
  // The one-line summary of the build's "build" entry in log.md.
  static std::string _build_log_summary(const WikiBuildResult& result, bool use_llm);

  // --- page build and correction pass (pagesmith/pagebuild.cpp, pagesmith/correction.cpp) ---

  // What one page build spent and whether the page changed ("built" or "unchanged").
  struct PageBuildOutcome {
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
    std::string status;
  };
  // Builds one page from its evidence to its file, row and chunks, reusing or revising the stored
  // prose when the build cache allows. Sets the plan's `symbols` (and may back-fill `source_files`).
  // Errors pass through; one raised after the model spent tokens arrives as `_PageBuildFailed`.
  PageBuildOutcome _build_page(PagePlan& plan, bool use_llm);

  // One rebuild of the correction pass; `error` is set when it failed, the tokens count either way.
  struct CorrectionOutcome {
    std::string page_id;
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
    std::optional<std::string> error;
  };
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
  // The indexed path a file target names: itself when indexed, else the first source file in path
  // order with the same base name in any letter case.
  std::optional<std::string> _resolve_indexed_path(std::string_view target);

  // --- fields ---
  std::optional<std::set<std::pair<std::string, std::string>>> _mod_edges_cache;
  std::optional<std::map<std::string, double>> _pagerank_cache;
  std::optional<std::map<std::string, std::vector<std::string>>> _file_deps_cache;
  std::optional<std::vector<PageJson>> _source_files_cache;
  std::optional<std::vector<std::string>> _prod_paths_cache;
  // Normalised path to hotspot record, most commits first.
  std::optional<PageJson> _hotspots_cache;
  // Serialises the grounding of page threads (their index reads and lazy cache fills).
  std::recursive_mutex _db_lock;
  std::int64_t _citations_kept = 0;
  std::int64_t _citations_dropped = 0;
  std::optional<PageJson> _business_context;
  // Page id to page digest, in insertion order.
  PageJson _page_digests = PageJson::object();
  double _budget_scale = 1.0;
  bool _agent_mode = false;
  std::optional<std::string> _held_lock_nonce;
  double _lock_refreshed_at = 0.0;
  // Page id to page symbol records fetched as corrective grounding.
  std::map<std::string, std::vector<PageJson>> _correction_symbols;
  std::map<std::string, std::vector<std::string>> _correction_avoid;
  std::map<std::string, std::vector<std::string>> _page_needs;
  std::map<std::string, bool> _symbol_resolve_cache;
  std::optional<bool> _has_endpoints_cache;
  std::optional<std::vector<std::string>> _manifest_files_cache;
  // Stored page rows of the branch by page id.
  std::map<std::string, PageJson> _existing;
  bool _force_full = false;
  // The observer of the running build (set by build_wiki for one build), and its page count.
  WikiBuildObserver _on_progress;
  std::atomic<std::int64_t> _pages_done{0};
  std::int64_t _pages_total = 0;
  PageJson _steering = PageJson::object();
  std::string _steering_hash;
  std::set<std::string> _steering_page_files;
  // The largest file `_file_hash` reads whole (index.max_file_size_mb).
  std::uint64_t _max_file_bytes;

 private:
  // Path of `path` relative to the repository root once links are resolved; nothing when it leads
  // outside the repository.
  std::optional<std::string> _confined_relative(const std::filesystem::path& path) const;

  // Kinds of grounding block whose failure was already warned about in this build.
  std::mutex _block_warnings_lock;
  std::set<std::string, std::less<>> _block_warnings;
};

}  // namespace halvet_mordane::workers
