#pragma once

// Documentation lint of a branch's page set: it reads the stored page rows and page files and reports
// broken links, orphans, dead citations, stale pages and notes, coverage gaps, duplicate titles and,
// with a chat model, contradictions and duplicated content. It repairs nothing and writes nothing.
//
// The staleness predicate and the coverage definition here are shared with the page-set builder and
// the status report, which must never disagree with the lint about what is stale or documented.
//
// Everything blocks on SQL, file reads and model calls, runs on the caller's thread, starts no thread
// and takes no lock.
//
// The module is split by concern over workers/pagecheck/: findings and shared helpers (findings.cpp),
// the per-pass context (context.cpp), the link, citation, orphan and title checks (structure.cpp),
// staleness (staleness.cpp), coverage (coverage.cpp), the model tier (consistency.cpp) and the entry
// (lint.cpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvet_mordane::storage {
class Repository;
struct CitationAnchor;
}  // namespace halvet_mordane::storage
namespace halvet_mordane::models {
class Symbol;
}
namespace halvet_mordane::engines {
class LLMClient;
class DecisionClient;
}  // namespace halvet_mordane::engines
namespace halvet_mordane::utils::regex {
class Regex;
}

namespace halvet_mordane::workers::pagecheck {

using LintJson = nlohmann::ordered_json;
// Page id to the fence-stripped text of its file, in page-row order.
using PageTexts = std::vector<std::pair<std::string, std::string>>;
// Two page ids, the first before the second in code-point order.
using PagePair = std::pair<std::string, std::string>;

// --- findings and shared operations (pagecheck/findings.cpp) -------------------------------------------

inline constexpr std::size_t _MAX_FINDINGS_PER_KIND = 25;
inline constexpr double _PAIR_FLAG_MIN = 0.5;
inline constexpr std::size_t _PAIR_MAX = 120;
inline constexpr std::string_view _PAIR_QUESTION_VERSION = "lint-pairs-1";
inline const std::set<std::string, std::less<>> _ORPHAN_EXEMPT_IDS = {"getting-started", "architecture",
                                                                      "overview"};
// Page files and digests larger than this are not read: a committed page must never exhaust memory.
inline constexpr std::uint64_t kMaxPageFileBytes = std::uint64_t{16} << 20;

// A Markdown link target (group 1), its fragment dropped; and a fence line.
const utils::regex::Regex& _MD_LINK_RE();
const utils::regex::Regex& _FENCE_RE();

// "high" 0, "medium" 1, "low" 2, anything else 3.
int severity_rank(std::string_view severity);
// {"severity", "kind", "pages", "detail"}, the values unchanged.
LintJson _finding(std::string severity, std::string kind, LintJson pages, std::string detail);
// The first _MAX_FINDINGS_PER_KIND findings and a rollup naming `kind` and the number dropped; the
// list unchanged when it is no longer.
std::vector<LintJson> _cap(std::vector<LintJson> items, std::string_view kind);
// Every backslash as "/"; nothing else changes.
std::string _norm(std::string_view path);
// The text without its fenced code blocks, lines joined by "\n", no final line break.
std::string _strip_fences(std::string_view text);

// --- lint context (pagecheck/context.cpp) ----------------------------------------------------------------

// How one pass reads the steering file and the production surface.
struct LintScope {
  bool steering_enabled = true;  // false: the steering file is ignored
  bool include_tests = false;    // true: test files stay in the production surface
};

// The data one lint pass fetches once and every check shares, with the exact-case lookup of
// repository paths. One pass, one thread: the memo maps are not synchronised.
class _LintContext {
 public:
  // Two index queries and one steering read; errors of the index reach the caller.
  _LintContext(storage::Repository& repository, const std::filesystem::path& repo_root,
               const LintScope& scope = {});

  storage::Repository& repository;
  std::filesystem::path repo_root;
  std::string steering_hash;
  std::vector<std::string> exclude_paths;
  std::set<std::string> indexed_source_paths;
  std::unordered_map<std::string, std::string> indexed_hashes;

  // Whether the repository-relative path exists with exactly this casing, never probing outside the
  // root: absolute paths, paths with ":" or ".." and paths through a symbolic link answer false.
  // Memoised per text asked.
  bool repo_file_exists(const std::string& repo_rel);
  // The path equals an exclude prefix or lies below one.
  bool is_excluded(std::string_view path) const;

  bool _exists_exact(const std::vector<std::string>& parts);
  // The names of the entries of `directory` that are not symbolic links, memoised; empty when it
  // cannot be listed. Leaving links out keeps the walk inside the repository.
  const std::set<std::string>& _dir_entries(const std::filesystem::path& directory);

  std::map<std::string, bool> _exists_cache;
  std::map<std::string, std::set<std::string>> _entries_cache;
};

// --- link, citation, orphan and title checks (pagecheck/structure.cpp) ----------------------------------

// "broken-page-link" findings (capped), then "dead-repo-link" findings (capped).
std::vector<LintJson> _check_links(_LintContext& ctx, const std::vector<LintJson>& pages,
                                   const PageTexts& page_texts, const std::set<std::string>& rel_paths,
                                   const std::filesystem::path& wiki_dir);
// One "dead-citation" finding per page citing files that left the index, capped.
std::vector<LintJson> _check_citations(const _LintContext& ctx, const std::vector<LintJson>& pages);
// "bad-citation": per page, the citations of its text (fences stripped) and of its row's records that
// name lines the file does not have, run backwards, or name a symbol that is not where they cite it;
// a file missing from the index counts in the text (the records' own are dead citations).
std::vector<LintJson> check_citation_lines(const _LintContext& ctx, const std::vector<LintJson>& pages,
                                           const PageTexts& page_texts);
// Pages nothing links to, except the exempt ids and research notes, capped.
std::vector<LintJson> _check_orphans(const std::vector<LintJson>& pages, const PageTexts& page_texts);
// One finding per non-empty title (trimmed, lower-case) that several pages share; uncapped.
std::vector<LintJson> _check_duplicate_titles(const std::vector<LintJson>& pages);

// --- staleness (pagecheck/staleness.cpp) ---------------------------------------------------------------

// The ids of the pages whose stored source hashes (or, for generated pages, steering hash) differ
// from `file_hashes` (normalised path to current hash) and `expected_steering_hash`, in page order,
// each once. Pure.
std::vector<std::string> stale_page_ids(const std::unordered_map<std::string, std::string>& file_hashes,
                                        const std::vector<LintJson>& pages,
                                        std::string_view expected_steering_hash);
// "dead-note", "stale-note", "unverifiable-note", "stale-page", each capped.
std::vector<LintJson> _check_staleness(const _LintContext& ctx, const std::vector<LintJson>& pages);

// --- citation anchors (pagecheck/anchors.cpp) -------------------------------------------------------------
//
// A page cites lines of files that need not be among its sources, so the source hashes alone cannot
// tell that an edit moved or rewrote what it cites. An anchor records, when the page is stored, the
// cited file's hash, a digest of the cited lines and the symbol those lines hold; judging it later
// against the index (and, for the lines, the working tree) says whether the citation still holds.
// The page-set builder and the lint share this one judgement.

// How a citation no longer holds what it held when its page was stored, checked in this order.
enum class CitationDriftKind {
  file_gone,      // the cited file left the index
  file_changed,   // a whole-file citation, and the file changed
  symbol_gone,    // the symbol the cited lines held is no longer in the file
  symbol_moved,   // that symbol now lies at other lines (lines added or removed above, or inside)
  lines_changed,  // the cited lines no longer read as they did
};

struct CitationDrift {
  CitationDriftKind kind;
  std::int64_t now_start = 0;  // symbol_moved: the symbol's lines now
  std::int64_t now_end = 0;
};

// Digest of lines `first` to `last` (1-based, inclusive) of `text`, lines split at line feeds only,
// as the index counts them; "" when the range is empty, starts before line 1 or runs past the end.
std::string cited_lines_digest(std::string_view text, std::int64_t first, std::int64_t last);
// The symbol the lines `first`..`last` hold: among the symbols whose first line lies in the range, the
// one whose lines overlap the range most, measured against the lines the two span together, when that
// share is at least one half; ties go to the longer symbol. Nothing otherwise.
const models::Symbol* symbol_at_lines(const std::vector<models::Symbol>& symbols, std::int64_t first,
                                      std::int64_t last);

// Reads the index and the working tree for anchors and judges them. Files are read through the
// confined reader beneath `repo_root`, capped; a file that cannot be read holds no lines. One judge
// per pass and thread: it memoises symbols and file texts per path and is not synchronised.
class CitationJudge {
 public:
  // `file_hashes`: normalised repository path to current content hash, fetched once by the caller.
  CitationJudge(storage::Repository& repository, std::filesystem::path repo_root,
                const std::unordered_map<std::string, std::string>& file_hashes);
  ~CitationJudge();

  // The anchors of a page's citation records ("path", "line_start", "line_end"), in their order, as
  // the index and the working tree stand now; citations of files the index does not know, and
  // repeats, are left out. Errors of the index reach the caller.
  std::vector<storage::CitationAnchor> anchors_of(const std::vector<LintJson>& citations);
  // Nothing while the citation holds what it held; else the first drift of CitationDriftKind's order.
  std::optional<CitationDrift> drift(const storage::CitationAnchor& anchor);
  // Only the symbol tests of `drift` (no file is read): symbol_gone or symbol_moved, or nothing for an
  // anchor without a symbol, of an unchanged file or of a file no longer indexed.
  std::optional<CitationDrift> symbol_drift(const storage::CitationAnchor& anchor);

 private:
  struct Memo;
  storage::Repository& repository_;
  std::filesystem::path repo_root_;
  const std::unordered_map<std::string, std::string>& file_hashes_;
  std::unique_ptr<Memo> memo_;
};

// One "moved-citation" finding per stored citation whose symbol now lies at other lines (the detail
// gives the lines to cite instead) or has left its file, in page order, capped. Reads the index only.
std::vector<LintJson> check_moved_citations(_LintContext& ctx, const std::vector<LintJson>& pages);

// --- coverage (pagecheck/coverage.cpp) ------------------------------------------------------------------

// (documentable, excluded): the production source paths of the index without and with a steering
// exclude prefix over them. Disjoint; their union is the production surface.
std::pair<std::set<std::string>, std::set<std::string>> coverage_surface(
    storage::Repository& repository, const std::filesystem::path& repo_root, const LintScope& scope = {});
// At most one "excluded-paths" finding, then at most one "coverage-gap" finding.
std::vector<LintJson> _check_coverage(const _LintContext& ctx, const std::vector<LintJson>& pages);

// --- model tier (pagecheck/consistency.cpp) --------------------------------------------------------------

// Pairs of pages sharing at least one source file, most shared first, at most _PAIR_MAX. Pure.
std::vector<PagePair> _candidate_pairs(const std::vector<LintJson>& pages);
// One decision request over every pair: (the flagged pairs in order, the decisions record), or
// (nothing, the error record) when the decision model is unavailable. `summaries` maps page id to
// summary text.
std::pair<std::optional<std::vector<PagePair>>, LintJson> _flag_pairs(
    const engines::DecisionClient& decision_client, const LintJson& summaries,
    const std::vector<PagePair>& pairs);
// One chat call over the page digests: "contradiction" and "duplication" findings (capped as one
// list) and the pre-selection record, or nothing when no pre-selection ran.
std::pair<std::vector<LintJson>, std::optional<LintJson>> _check_consistency_llm(
    const engines::LLMClient& llm_client, const std::filesystem::path& wiki_dir,
    const std::vector<LintJson>& pages, const engines::DecisionClient* decision_client = nullptr);

// --- the entry (pagecheck/lint.cpp) ----------------------------------------------------------------------

struct LintOptions {
  const engines::LLMClient* llm_client = nullptr;  // the model tier runs when given and configured
  bool steering_enabled = true;
  bool include_tests = false;
  const engines::DecisionClient* decision_client = nullptr;  // pair pre-selection of the model tier
};

// {"branch", "findings" (by severity, stable), "summary" {"pages", "findings", "by_severity",
// "llm_tier"[, "decisions"]}}; {"pages": 0, "findings": 0} as the summary of a branch without pages.
LintJson lint_wiki(storage::Repository& repository, const std::string& branch,
                   const std::filesystem::path& wiki_dir, const std::filesystem::path& repo_root,
                   const LintOptions& options = {});

}  // namespace halvet_mordane::workers::pagecheck

namespace halvet_mordane::workers {

// The source paths (backslashes as "/") that written pages document: the `source_files` of every
// stored page row except research notes (level "note") and plan skeleton rows (no `content_hash`).
std::set<std::string> documented_source_paths(const std::vector<nlohmann::ordered_json>& pages);

using pagecheck::coverage_surface;
using pagecheck::lint_wiki;
using pagecheck::LintOptions;
using pagecheck::LintScope;
using pagecheck::stale_page_ids;

}  // namespace halvet_mordane::workers
