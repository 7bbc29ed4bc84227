#pragma once

// The per-query answers of the tools. Each handler answers one fine-grained question of a consolidated
// tool from the index: it checks its one required argument, asks the `Repository`, and shapes the
// answer into a new JSON object that belongs to the caller (the dispatchers add "next_steps" to it).
// Handlers keep no state and catch nothing: a store or file error reaches the caller unchanged, so that
// the timing statistics and the tool health record see it; the serving layers turn it into the error
// reply. Defaults below are the handlers' own; the tool catalogue may announce others to agents.
//
// The handlers are split by concern over src/halvet_mordane/actiondesk/*.cpp; the sections of this
// header follow the same split.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/models/symbol.h"

namespace halvet_mordane::storage {
class Repository;
}
namespace halvet_mordane::workers {
class Packwright;
struct WikiBuildResult;
}  // namespace halvet_mordane::workers
namespace halvet_mordane::engines {
class EmbeddingEngine;
class DecisionClient;
class LLMClient;
}  // namespace halvet_mordane::engines
namespace halvet_mordane::config {
class WikiConfig;
class GenerationConfig;
}  // namespace halvet_mordane::config

namespace halvet_mordane::actiondesk {

using Json = nlohmann::ordered_json;
using OptionalText = std::optional<std::string>;
using OptionalTexts = std::optional<std::vector<std::string>>;

// --- next-step hints (actiondesk/hints.cpp) ----------------------------------------------------------

struct NextStep {
  std::string_view tool;
  std::string_view reason;
};

// Follow-up suggestions per consolidated tool, or per "tool:action" where an action has its own list.
extern const std::vector<std::pair<std::string_view, std::vector<NextStep>>> NEXT_STEPS;

// Sets "next_steps" on `response` (replacing an earlier one) when the table has suggestions for the
// tool and action; suggestions of "symbol", "file" and "tests" carry the result's first example name.
// Returns `response`.
Json& _add_next_steps(Json& response, std::string_view tool_name,
                      std::optional<std::string_view> action = {});
// At most three example names from the result's top-level keys: "fqn", then the "fqn" of the first
// entries of "symbols" or "results", else the "path" (or text) of the first entries of "files" or
// "changed_files".
std::vector<std::string> _extract_fqns_from_result(const Json& response);

// --- index status and tool timing (actiondesk/status.cpp) --------------------------------------------

// The phases after every file has been parsed, which end within seconds.
extern const std::set<std::string, std::less<>> _FAST_INDEXING_PHASES;

// {"name_not_utf8", "too_large", "unreadable"}: how many files the last index pass left out of the
// index for each reason, as the pass recorded them; 0 for each before any pass has.
Json files_skipped(storage::Repository& repository);

// The index counts and health with the caller's live service state, one sentence telling the agent
// what to do now, and the files the last pass left out ("files_skipped").
Json handle_index_status(storage::Repository& repository, std::string status = "ready",
                         OptionalText branch = std::nullopt,
                         std::optional<std::int64_t> progress = std::nullopt);
Json handle_index_status(storage::Repository& repository, std::string status, OptionalText branch,
                         std::optional<std::int64_t> progress, std::optional<Json> last_index,
                         OptionalText phase = std::nullopt, OptionalText phase_detail = std::nullopt);

// {"tools": [...]}: the process's timing statistics per tool, by tool name.
Json handle_get_tool_performance_stats();

// --- tool health (actiondesk/health.cpp) ---------------------------------------------------------------

// Errors in a row after which a tool counts as disabled.
inline constexpr std::int64_t _ERROR_DISABLE_THRESHOLD = 5;

// Per tool: calls, errors since the last success, the last error and when the tool was disabled, kept
// in the index's "tool_health" table so that it outlives the process. A disabled tool is enabled again
// by a success, or by the first check ten minutes after it was disabled.
class ToolHealthTracker {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` gives the times written and compared (UTC, to the second); the system clock by default.
  explicit ToolHealthTracker(storage::Repository& repository, Clock clock = {});

  void record_success(std::string_view tool_name);
  void record_error(std::string_view tool_name, std::string_view error);
  // (disabled, last error); expires a disable older than the cooldown first.
  std::pair<bool, OptionalText> is_disabled(std::string_view tool_name);
  // One record per tool, most errors first, then most calls.
  std::vector<Json> get_health_summary();

 private:
  std::string now_text() const;

  storage::Repository& _repo;
  Clock clock_;
};

// --- symbols (actiondesk/symbols.cpp) -------------------------------------------------------------------

// Symbols by name: "%"-patterns as given, plain words (alternatives split on "|") as substrings; paged,
// with file paths and, on request, snippets.
Json handle_search_symbols(storage::Repository& repository, std::string_view query,
                           OptionalText kind = std::nullopt, std::int64_t limit = 20, std::int64_t offset = 0,
                           bool include_snippets = false,
                           std::optional<std::filesystem::path> repo_root = std::nullopt,
                           std::optional<bool> source_only = std::nullopt);
// Lines `start_line`..`end_line` (1-based, at most `max_lines` from the start) of the file at the
// repository-relative `file_path`, trailing white space removed; nothing when the file is not a readable
// regular file beneath `repo_root` (links are not followed).
std::optional<std::string> _extract_snippet(const std::filesystem::path& repo_root,
                                            std::string_view file_path, std::int64_t start_line,
                                            std::int64_t end_line, std::int64_t max_lines = 30);

Json handle_get_symbol(storage::Repository& repository, std::string_view fqn);
Json handle_get_references(storage::Repository& repository, std::string_view fqn, std::int64_t limit = 50,
                           std::int64_t offset = 0);
// The places `name` is defined, best first, from `offset` on, as many as fit the answer budget.
Json handle_get_definition(storage::Repository& repository, std::string_view name,
                           OptionalText context_file = std::nullopt, std::int64_t offset = 0);
Json handle_get_callers(storage::Repository& repository, std::string_view fqn, std::int64_t depth = 1,
                        std::int64_t limit = 50, std::int64_t offset = 0, bool source_only = true);
Json handle_get_type_hierarchy(storage::Repository& repository, std::string_view fqn,
                               std::string_view direction = "both", std::int64_t depth = 3,
                               std::int64_t limit = 50, std::int64_t offset = 0);
Json handle_find_similar(storage::Repository& repository, std::string_view fqn,
                         double similarity_threshold = 0.5, std::int64_t limit = 10);

// --- files (actiondesk/files.cpp) -------------------------------------------------------------------------

// The file's symbols from `offset` on, as many as fit the answer budget.
Json handle_get_file_symbols(storage::Repository& repository, std::string_view path,
                             const OptionalTexts& kinds = std::nullopt, bool include_private = true,
                             std::int64_t offset = 0);
Json handle_get_file_imports(storage::Repository& repository, std::string_view path,
                             bool resolve_internal = true);
Json handle_get_related_files(storage::Repository& repository, std::string_view path,
                              const OptionalTexts& relationship_types = std::nullopt);
Json handle_list_files(storage::Repository& repository, OptionalText path = std::nullopt,
                       OptionalText pattern = std::nullopt, OptionalText component = std::nullopt,
                       bool include_stats = false, std::int64_t limit = 100, std::int64_t offset = 0,
                       bool source_only = false);
Json handle_search_code(storage::Repository& repository, std::string_view query, bool is_regex = false,
                        OptionalText file_pattern = std::nullopt, OptionalText component = std::nullopt,
                        bool case_sensitive = true, std::int64_t context_lines = 2, std::int64_t limit = 50,
                        std::int64_t offset = 0, bool source_only = false);

// --- architecture (actiondesk/architecture.cpp) ------------------------------------------------------------

Json handle_get_components(storage::Repository& repository);
Json handle_get_dependencies(storage::Repository& repository, OptionalText component = std::nullopt);
Json handle_get_api_endpoints(storage::Repository& repository, OptionalText kind = std::nullopt,
                              std::int64_t limit = 50, std::int64_t offset = 0);
// Whether a symbol looks like an entry point of a web or service API, by its name, file path and
// signature.
bool _is_api_endpoint(const models::Symbol& symbol, const OptionalText& file_path);

// --- version-control history (actiondesk/history.cpp) ------------------------------------------------------

// `base_branch` absent or empty: the repository's default branch, as the history utilities detect it.
Json handle_get_branch_diff(storage::Repository& repository, const std::filesystem::path& repo_root,
                            OptionalText base_branch = std::nullopt, OptionalText head_branch = std::nullopt,
                            bool include_symbols = false, std::int64_t limit = 50, std::int64_t offset = 0,
                            bool source_only = false);
Json handle_get_hotspots(storage::Repository& repository, const std::filesystem::path& repo_root,
                         std::string_view since = "30d", OptionalText branch = std::nullopt,
                         std::string_view group_by = "file", std::int64_t limit = 20, std::int64_t offset = 0,
                         bool source_only = true);
Json handle_get_recent_changes(storage::Repository& repository, const std::filesystem::path& repo_root,
                               std::string_view since = "7d", OptionalText branch = std::nullopt,
                               bool include_symbols = false, std::int64_t limit = 50, std::int64_t offset = 0,
                               bool source_only = false);

// --- quality and tests (actiondesk/quality.cpp)
// --------------------------------------------------------------

Json handle_get_dead_code(storage::Repository& repository, OptionalText component = std::nullopt,
                          std::int64_t limit = 100, std::int64_t offset = 0);
// {"cycles", "cycle_count"}; any level but "component" searches cycles between files.
Json handle_find_circular_dependencies(storage::Repository& repository, std::string_view level = "component");
Json handle_analyze_impact(storage::Repository& repository, std::string_view fqn, std::int64_t depth = 3,
                           bool include_tests = false);
Json handle_get_duplicate_code(storage::Repository& repository, double similarity_threshold = 0.7,
                               std::int64_t min_lines = 5, const OptionalTexts& kinds = std::nullopt,
                               OptionalText component = std::nullopt, bool source_only = false,
                               std::int64_t limit = 50, std::int64_t offset = 0);
// One page of the test files that cover `path`, cut further to fit the answer budget.
Json handle_get_tests_for(storage::Repository& repository, std::string_view path,
                          bool include_indirect = false, std::int64_t limit = 50, std::int64_t offset = 0);
Json handle_get_code_for_test(storage::Repository& repository, std::string_view path);

// --- context packs (actiondesk/context.cpp) ---------------------------------------------------------

// The mapping form of the pack the builder makes for the task: {"symbols", "files", "recommendations",
// "tokens_used", "indexing_in_progress", "progress"}. The one handler that takes the builder, which holds
// its own repository, instead of a repository; keyword matching stays exact, with no full-body symbols
// and no seeds.
Json handle_build_context_pack(workers::Packwright& packwright, std::string_view task,
                               std::int64_t token_budget = 800, OptionalText component_filter = std::nullopt,
                               bool include_snippets = false,
                               std::optional<std::filesystem::path> repo_root = std::nullopt,
                               const OptionalTexts& prefer_kinds = std::nullopt, bool source_only = true);

// --- what changed: branch diffs, the change-aware pack (actiondesk/changes.cpp) ---------------------

// (actiondesk/tokens.cpp) Tokens of `text` at a fixed four characters per token: its code points divided
// by 4.0, the fraction dropped, with no minimum (a text under four characters costs nothing). The composite
// packs (change, trace, documentation) measure with this one; unlike the pack builder's
// workers::estimate_tokens it reads no configuration, so their budgets mean the same on every machine.
std::int64_t estimate_tokens(std::string_view text);

// How _collect_changed_files pages through a diff.
struct ChangeCollection {
  // Ask the store for the changed files' symbols ("symbols" on each record).
  bool include_symbols = false;
  // At the cap, cut the list to `max_files` and tell whether files were left out; otherwise the last
  // page is kept whole (up to `page_size` - 1 records beyond the cap) and nothing is reported.
  bool enforce_cap = false;
  std::int64_t page_size = 200;
  std::int64_t max_files = 1000;
};

struct ChangedFiles {
  // The store's changed-file records ("path", "additions", "deletions"[, "symbols"]), unchanged, in
  // diff order page after page.
  std::vector<Json> files;
  // The diff's "error" when a page reported one; `files` then holds what earlier pages delivered.
  OptionalText error;
  // With `enforce_cap` only: more files changed than `max_files`.
  bool truncated = false;
};

// The files `head_branch` (absent: the current branch) changes against `base_branch`, every language
// included, paged out of Repository::get_branch_diff until the diff ends or the cap is reached.
ChangedFiles _collect_changed_files(storage::Repository& repository, const std::filesystem::path& repo_root,
                                    const std::string& base_branch, const OptionalText& head_branch,
                                    const ChangeCollection& how);

// (documentation flag, kind rank): documentation files after code, functions and methods before classes
// before the rest, for the changed-symbol record's "file" and "kind".
std::pair<int, int> symbol_sort_key(const Json& symbol);

// A token-budgeted pack about what `target_branch` (absent or empty: the current branch) changes against
// `base_branch` (absent: the default branch): {"symbols", "affected_files", "callers", "snippets",
// "tokens_used", "truncated", "base_branch", "target_branch", "total_changed_files",
// "total_changed_symbols"[, "warning"]}; {"error", ...} when the diff fails; {..., "message"} when
// nothing changed. Snippets are read only from regular files beneath `repo_root`, never through links.
// The pack builder is accepted for the dispatcher's sake and not used.
Json handle_build_delta_context_pack(storage::Repository& repository, workers::Packwright* packwright,
                                     const std::filesystem::path& repo_root,
                                     OptionalText base_branch = std::nullopt,
                                     OptionalText target_branch = std::nullopt,
                                     std::int64_t token_budget = 4000, bool include_call_graph = true,
                                     bool include_snippets = false, bool source_only = true);

// --- tests worth running for a change (actiondesk/recommend.cpp) -----------------------------------------

// Whether `path` names test code, by whole directory segments (tests, test, __tests__, spec, specs), the
// file-name prefix "test_" and the suffixes "_test", ".test", "_spec", ".spec" before the last
// extension; case and separator style ignored. Deliberately not the index's test-path rule: contest.py
// and conftest.py are no tests here.
bool _is_test_file(std::string_view path);

// The change set is cut to this many paths before any lookup, whatever its source.
inline constexpr std::size_t kMaxChangedFiles = 1000;

// Tests to run for a change set: `changed_files` as given; else, with a `base_branch` git finds a fork
// point for, every file changed since that point (committed, staged, edited or untracked); else the
// working tree's uncommitted, staged and untracked files from git, else the branch diff against
// `base_branch`. {"tests": [{"path",
// "priority", "reasons", "covers"}], "total_count", "changed_files_analyzed"[, "changed_files_truncated"]},
// the no-change-set answer with its "message", or {"error", "tests": []} when git or the branch diff
// fails.
Json handle_get_recommended_tests(storage::Repository& repository, const std::filesystem::path& repo_root,
                                  const OptionalTexts& changed_files = std::nullopt,
                                  OptionalText base_branch = std::nullopt, bool include_transitive = true,
                                  std::int64_t limit = 50);

// --- stack traces (actiondesk/trace.cpp) --------------------------------------------------------------

// A trace is read within its first `kMaxTraceBytes` (cut at the last whole line) and at most
// `kMaxMappedLocations` of its locations are mapped; a result that a cap cut says so in "truncated"
// and "truncation".
inline constexpr std::size_t kMaxTraceBytes = 1024 * 1024;
inline constexpr std::size_t kMaxMappedLocations = 200;

// The file-and-line locations of a stack trace or log excerpt (Python, JavaScript/TypeScript, Java, Go,
// C#, Rust and a generic "file.ext:line" form), each mapped onto the indexed symbol around its line:
// {"matches", "unmatched_lines", "total_parsed", "total_matched", "tokens_used"}. Mapping stops once the
// entries' estimate exceeds `token_budget`. `_repo_root` only turns absolute paths below it into
// repository-relative ones; no file is read.
Json handle_map_trace_to_symbols(storage::Repository& repository, std::string_view trace,
                                 bool include_callers = false, std::int64_t token_budget = 2000,
                                 std::optional<std::filesystem::path> _repo_root = std::nullopt);

// --- documentation pack (actiondesk/docs.cpp) -----------------------------------------------------------

// Bounds on the agent's `include` list of document types.
inline constexpr std::size_t kMaxDocTypes = 32;
inline constexpr std::size_t kMaxDocTypeChars = 64;
// A document file larger than this is left out: it is read whole to state its length in the cut note.
inline constexpr std::uint64_t kMaxDocFileBytes = 2 * 1024 * 1024;

// The repository's key documents (README, one configuration file, architecture, contributing,
// changelog, API, then a few Markdown files of "docs", "wiki" and "documentation"), within
// `token_budget`: {"docs", "summary", "tokens_used", "types_found", "total_files"}. `include` names the
// types to pack ("additional" for the directory scan); absent, all of them. Files are read through the
// confined reader beneath `repo_root`, so links and anything outside the checkout are never packed.
// An `include` beyond the bounds above is answered with {"error": ...}.
Json handle_build_doc_pack(storage::Repository& _repository, const std::filesystem::path& repo_root,
                           const OptionalTexts& include = std::nullopt, std::int64_t token_budget = 2000);

// --- tool entries -----------------------------------------------------------------------------------------
// One entry per consolidated tool: the action and the request's named parameters (a JSON object; an
// absent or null parameter takes the entry's default) in, one result out. An unknown action or a missing
// parameter the action cannot run without is answered with {"error": ...}; errors of the handlers below
// pass through. Results of per-query handlers carry "next_steps". An entry called without parameters
// runs with an empty object (an overload, since a default JSON argument would need JSON's definition).

// What a serving process hands to the entries besides the request: nothing of it is owned here, and each
// member may be absent where the process has none.
struct ToolServices {
  workers::Packwright* packwright = nullptr;
  engines::EmbeddingEngine* embedding_engine = nullptr;
  const engines::DecisionClient* decision_client = nullptr;
  // The checkout the index describes, for the handlers that read files or run git.
  std::optional<std::filesystem::path> repo_root{};
  // The query's vector from `embedding_engine`, computed by the caller for the semantic search.
  std::optional<std::vector<double>> query_embedding{};
};

// The live state of the serving process's index, for the status check; absent where the caller has none.
struct IndexingState {
  std::string status = "ready";
  OptionalText branch{};
  std::optional<std::int64_t> progress{};
  std::shared_ptr<const Json> last_index{};  // absent: none
  OptionalText phase{};
  OptionalText phase_detail{};
};

// (actiondesk/dispatch.cpp)
Json handle_search(storage::Repository& repository, std::string_view action);
Json handle_search(storage::Repository& repository, std::string_view action, const Json& params,
                   const ToolServices& services = {});
Json handle_symbol(storage::Repository& repository, std::string_view action);
Json handle_symbol(storage::Repository& repository, std::string_view action, const Json& params);
Json handle_file_tool(storage::Repository& repository, std::string_view action);
Json handle_file_tool(storage::Repository& repository, std::string_view action, const Json& params);
// The action a call of one of the tools above runs when it names none; empty for `files` and for a
// name that is none of them.
std::string_view fallback_action(std::string_view tool);
// The `files` tool, which has no action.
Json handle_files(storage::Repository& repository);
Json handle_files(storage::Repository& repository, const Json& params);
Json handle_architecture(storage::Repository& repository, std::string_view action);
Json handle_architecture(storage::Repository& repository, std::string_view action, const Json& params);
// The checkout comes from `services.repo_root` (an empty path when absent, passed on as given).
Json handle_git(storage::Repository& repository, std::string_view action);
Json handle_git(storage::Repository& repository, std::string_view action, const Json& params,
                const ToolServices& services = {});
Json handle_quality(storage::Repository& repository, std::string_view action);
Json handle_quality(storage::Repository& repository, std::string_view action, const Json& params);
Json handle_context(storage::Repository& repository, std::string_view action);
Json handle_context(storage::Repository& repository, std::string_view action, const Json& params,
                    const ToolServices& services = {});
Json handle_tests(storage::Repository& repository, std::string_view action);
Json handle_tests(storage::Repository& repository, std::string_view action, const Json& params,
                  const ToolServices& services = {});

// (actiondesk/status_tool.cpp) "check" (with the caller's live state when it has one), "perf_stats", and
// the markers "_requires_reindex" and "_requires_report" that the serving process acts on.
Json handle_status(storage::Repository& repository, std::string_view action);
Json handle_status(storage::Repository& repository, std::string_view action, const Json& params,
                   const std::optional<IndexingState>& live = std::nullopt);

// (actiondesk/semantic.cpp) Symbols by meaning, from the caller's query vector, optionally reranked by the
// decision model.
// What the semantic search takes beyond the query: `source_only` leaves test code out (when absent,
// test code stays out unless the query speaks of tests), `offset` skips that many of the ranked
// candidates (the result's "total" still counts them all).
struct SemanticOptions {
  std::optional<bool> source_only;
  std::int64_t offset = 0;
};
// Symbols whose names are the query, or start with it, come first when the query is one word; then
// the stored vectors nearest the query. Without vectors (or without an engine) it answers with the
// keyword symbol search and a note saying so.
Json handle_search_semantic(storage::Repository& repository, std::string_view query,
                            const std::optional<std::vector<double>>& query_embedding,
                            engines::EmbeddingEngine* embedding_engine, std::int64_t limit = 20,
                            const engines::DecisionClient* decision_client = nullptr,
                            const SemanticOptions& options = {});

// Candidates fetched by similarity even for a smaller limit, so that the rerank has a choice.
inline constexpr std::int64_t _SEMANTIC_SHORTLIST = 30;
// Below this probability that any candidate fits, the result says the ranking is weak.
inline constexpr double _SEMANTIC_EXISTS_MIN = 0.3;
// Part of the decision cache key: a new wording of the rerank questions never replays old answers.
inline constexpr std::string_view _SEMANTIC_QUESTION_VERSION = "search-rerank-1";

// Rerank label ("C00", "C01", ... "C99", "C100", ...) to candidate, in label order.
using CandidateIds = std::vector<std::pair<std::string, const models::Symbol*>>;
// The label of this very record (not of an equal copy), searched in label order; "" when it has none.
std::string _id_of(const CandidateIds& ids, const models::Symbol& symbol);

// (actiondesk/remember.cpp) The agents' notes: "store", "recall", "list", "forget".
Json handle_remember(storage::Repository& repository, std::string_view action);
Json handle_remember(storage::Repository& repository, std::string_view action, const Json& params);

// (actiondesk/explore.cpp) A token-budgeted overview of where a topic lives in the index. When no name
// holds two of the keywords as they stand, the query is taken as a question in plain words: its terms
// (keywords without their inflections) are matched in names, qualified names and file paths, and by
// meaning through `services.embedding_engine` (with `services.query_embedding` when the caller has
// it), and the symbols that hold the most terms come first, each with its "matched_terms".
Json handle_explore(storage::Repository& repository, std::string_view query,
                    std::string_view scope = "module", std::string_view depth = "standard",
                    std::int64_t token_budget = 2000, const ToolServices& services = {});

// The query's words of at least two ASCII letters, digits or "_", lower-cased, without stop words, in
// query order (repeats kept).
std::vector<std::string> _extract_keywords(std::string_view query);
// Code points of the value's JSON text (", " and ": " separators, non-ASCII as itself) divided by 4.
std::int64_t _estimate_tokens(const Json& value);
// The distinct non-empty "file" texts of the entries, in order of first appearance.
std::vector<std::string> _unique_files_from_symbols(const std::vector<Json>& symbols);

// --- documentation page set: the `wiki` tool ------------------------------------------------------------
// The entry and its page-set actions (actiondesk/wikitool.cpp), stale pages, the skip answer and export
// (actiondesk/wikipages.cpp), branch fallback and research notes (actiondesk/wikibranches.cpp), the
// evidence gate (actiondesk/wikigate.cpp), answer context and requested files (actiondesk/wikicontext.cpp),
// deep research (actiondesk/wikiresearch.cpp) and the ask action (actiondesk/wikiask.cpp). Log records go
// to "halvet_mordane.actiondesk".

// Everything the `wiki` tool's entry takes besides the index and the action. The pointers are the
// caller's and may be null where it has no such client or section; nothing here is owned.
struct WikiParams {
  std::filesystem::path repo_root;
  std::string branch;
  // The branch's page-set directory (memory/lorebook/<branch directory>), chosen by the caller.
  std::filesystem::path wiki_dir;
  OptionalText query{};
  std::string mode = "rag";
  std::optional<std::vector<double>> query_embedding{};
  std::int64_t top_k = 20;
  engines::LLMClient* llm_client = nullptr;
  engines::EmbeddingEngine* embedding_engine = nullptr;
  std::int64_t token_budget = 6000;
  OptionalText page_id{};
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  bool force = false;
  const config::WikiConfig* wiki_config = nullptr;
  const config::GenerationConfig* generation_config = nullptr;
  std::int64_t deep_max_steps = 4;
  bool save = false;
  bool replan = false;
  OptionalText content{};
  const engines::DecisionClient* decision_client = nullptr;
};

// The ten actions: "status", "list", "read", "ask", "lint", "export", "generate", "plan",
// "page_context", "save_page". Refusals are result objects ({"error"}, {"status": "unavailable"},
// {"status": "skipped"}), as are a build refused by another writer's lock and an ask whose model call
// failed ({"error"} with the reason); other failures of the index, the builder or a model call
// propagate.
Json handle_wiki(storage::Repository& repository, std::string_view action, const WikiParams& params);

// The answer of a manual page-set build on a branch that is not the default one while
// wiki.default_branch_only is on: {"status": "skipped", "branch", "default_branch", "message"}.
Json wiki_default_branch_skip(std::string_view branch, std::string_view default_branch);

// The answer of a finished page-set build: "status" then the result's fields in their own order. The
// status is "completed", or "failed" with an "error" when every page the build tried failed. A build
// that ran without the model while a repository config hides user-wide settings adds
// "config_in_force" (config::config_shadow_json), which says why.
Json wiki_build_answer(const workers::WikiBuildResult& built, const std::filesystem::path& repo_root);

// "config_in_force" (config::config_shadow_json) added to `result` when a repository config of
// `repo_root` hides user-wide settings; nothing otherwise.
void add_config_shadow(Json& result, const std::filesystem::path& repo_root);

// (wikibranches.cpp) Branches other than `current` whose page set was built: wiki.branches, then "main"
// and "master", each once, in that order.
std::vector<std::string> _wiki_fallback_branches(storage::Repository& repository,
                                                 const config::WikiConfig* wiki_config,
                                                 std::string_view current);
// (wikipages.cpp) The ids of the pages whose sources or steering changed since they were built.
std::vector<std::string> _wiki_stale_pages(storage::Repository& repository, const std::vector<Json>& pages,
                                           const std::filesystem::path& repo_root,
                                           const config::WikiConfig* wiki_config);
// (wikibranches.cpp) Where a research note is filed and with what.
struct ResearchNoteTarget {
  std::filesystem::path repo_root;
  std::string branch;  // the branch whose page set answered
  std::string query;
  engines::LLMClient* llm_client = nullptr;
  engines::EmbeddingEngine* embedding_engine = nullptr;
  const config::WikiConfig* wiki_config = nullptr;
  const config::GenerationConfig* generation_config = nullptr;
};
// Files the deep answer in `result` as a research note and records the outcome in it ("saved", then
// "saved_page" or "save_note"); never fails and never changes the answer.
void _wiki_save_research_note(Json& result, storage::Repository& repository,
                              const ResearchNoteTarget& target);
// (wikipages.cpp) {"status": "ok", "branch", "pages", "markdown_bundle", "manifest"}. Page files and the
// manifest are read through the confined reader beneath `repo_root`, with a cap; a page that cannot be
// read that way contributes its title and summary, a manifest that cannot be read or parsed an empty
// object.
Json _wiki_export(storage::Repository& repository, const std::filesystem::path& wiki_dir,
                  std::string_view branch, const std::filesystem::path& repo_root);

// (wikigate.cpp) The decision-model gate over retrieved page chunks.
inline constexpr double _CHUNK_RELEVANCE_MIN = 0.45;
inline constexpr double _CHUNK_INJECTION_MAX = 0.7;
inline constexpr double _ANSWERABLE_MIN = 0.3;
inline constexpr std::size_t _CHUNK_STATE_CHARS = 1500;
inline constexpr std::string_view _CHUNK_QUESTION_VERSION = "ask-filter-1";

// The chunks to use, in retrieval order, and the "decisions" summary (nothing when the gate did not run).
std::pair<std::vector<Json>, std::optional<Json>> _filter_chunks(
    const engines::DecisionClient* decision_client, const OptionalText& query,
    const std::vector<Json>& chunks);
std::optional<Json> _merge_decisions(const std::optional<Json>& base, const std::optional<Json>& step);
OptionalText _answerable_note(const std::optional<Json>& decisions, std::string_view mode);
// {"page_id", "title", "heading", "similarity", "excerpt", "citations"} per chunk, in order.
std::vector<Json> _wiki_sections_from_chunks(const std::vector<Json>& chunks);

// (wikicontext.cpp) Evidence texts under token budgets.
using TokenEstimator = std::function<std::int64_t(std::string_view)>;
std::string _wiki_context_text(const std::vector<Json>& sections, std::int64_t token_budget,
                               const TokenEstimator& estimate_tokens);
struct CodeContext {
  std::string text;
  std::vector<Json> citations;
  bool seeded = false;  // the symbols were seeded by embedding similarity, not found by name
};
// The code layer of an answer: the context pack's symbols as blocks, each passed through the secret
// scanner's redact (the pack builder's snippets are the working tree as it stands); a block that cannot
// be redacted keeps only its header line.
CodeContext _wiki_code_context(storage::Repository& repository, const OptionalText& query,
                               const std::optional<std::filesystem::path>& repo_root,
                               std::int64_t token_budget,
                               const std::optional<std::vector<double>>& query_embedding = std::nullopt,
                               engines::EmbeddingEngine* embedding_engine = nullptr,
                               std::int64_t seed_top_k = 30);
// The names of a {"need_files": [...]} reply; nothing when the reply is no file request.
OptionalTexts _parse_file_request(const OptionalText& content);
std::vector<std::string> _resolve_indexed_files(storage::Repository& repository,
                                                const std::vector<std::string>& names,
                                                std::int64_t limit = 12);
struct RenderedFiles {
  std::string text;
  std::vector<Json> citations;
};
// Requested files as their contents (read through the confined reader and passed through the secret
// scanner's redact before they can reach a model), or as symbol listings when they cannot be read.
RenderedFiles _render_indexed_files(storage::Repository& repository, const std::vector<std::string>& paths,
                                    const std::optional<std::filesystem::path>& repo_root,
                                    std::int64_t token_budget, const TokenEstimator& estimate_tokens,
                                    std::int64_t per_file_chars = 20000);

// (wikiresearch.cpp) Bounded multi-step research from the first retrieval's `sections`. The findings are
// held to `token_budget` (oldest step replies dropped first). A step that fails once findings exist
// ends the research, and a failed synthesis answers with the findings; either is told in "note". With
// nothing gathered yet the failure propagates.
struct DeepResearchRequest {
  std::string query;
  std::vector<Json> sections;
  std::string branch;                                    // the page set the follow-up searches read
  engines::LLMClient* llm_client = nullptr;              // configured
  engines::EmbeddingEngine* embedding_engine = nullptr;  // none: no follow-up retrieval
  std::int64_t top_k = 20;
  std::int64_t token_budget = 6000;
  std::int64_t max_steps = 4;
  const engines::DecisionClient* decision_client = nullptr;
  std::shared_ptr<const Json> decisions{};  // absent: none so far
  OptionalText note{};
};
Json _wiki_deep_research(storage::Repository& repository, const DeepResearchRequest& request);

// (wikiask.cpp) The "ask" action; `llm_ready`: a chat client is given and configured.
Json wiki_ask(storage::Repository& repository, const WikiParams& params, bool llm_ready);

// --- configuration tool (actiondesk/config_tool.cpp) ---------------------------------------------------

struct ConfigToolArgs {
  std::optional<std::filesystem::path> repo_root{};
  OptionalText section{};
  OptionalText key{};
  std::shared_ptr<const Json> value{};  // absent, like a null value: none given
};

// "list", "get", "set", "reset" over single configuration keys; a refused request or a
// ConfigKeyError becomes {"error"}. Restarting what a change needs is the caller's business.
Json handle_config(std::string_view action, const ConfigToolArgs& args);

}  // namespace halvet_mordane::actiondesk
