#pragma once

// The writing of a page (pagesmith/pagebuild.cpp, correction.cpp, cleanup.cpp, hedges.cpp,
// citations.cpp, claims.cpp): the model's text (or the structural body without a model), its clean-up,
// gap markers and hedges, citations and claim checks, the assembled page, and the correction pass that
// rebuilds the weakest pages.
//
// `PageWriter` holds the clean-up, citation and claim checks of a page; the page build and the
// correction pass that use it are the builder's own (`Pagesmith`, pagesmith.h).
//
// Threading: several page threads run `_build_page` at once on one builder. It takes `_db_lock` around
// the grounding, the citation and claim checks and the store writes, and runs the topic embedding, the
// model calls and the chunk embedding outside it, so that slow calls of different pages overlap. The
// citation and claim helpers touch the build state and the index: page threads call them only under
// `_db_lock`. The correction pass picks its pages and fetches their corrective grounding on the build's
// own thread, then rebuilds them on threads it makes for the pass. The module functions keep no state
// and may be called from any thread.

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/workers/citecheck.h"
#include "halvet_mordane/workers/pagesmith/page_set_paths.h"
#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::storage {
class Repository;
}  // namespace halvet_mordane::storage

namespace halvet_mordane::workers {

class IndexFacts;
struct BuildRun;

class Pagesmith;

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
std::size_t citation_candidates(std::string_view text);

// --- page build: module functions (pagesmith/pagebuild.cpp) -----------------------------------------------

// The section-contract key of a page prompt: the page id for a project-level page (the overview and
// the architecture page want different outlines), the level for every other page.
std::string _page_aspect(const PagePlan& plan);
// Page ids become file names: throws utils::ValueError for an id that is not lower-case ASCII letters
// and digits in runs joined by single hyphens (`is_page_id`), before any file is named after it.
void check_page_id(std::string_view page_id);
// SHA-256 of everything a page's prose is written from: the grounding, the index diagrams (before any
// sequence diagram), the steering text, the plan's title, description and level, and the citation
// minimum, joined by NUL characters. Equal hashes let a build keep the stored prose.
std::string grounding_hash(std::string_view grounding, const DiagramList& diagrams, std::string_view steering,
                           const PagePlan& plan, std::int64_t min_citations);
// The `build_cache` column of a page row: {"prose", "diagrams", "grounding_hash"} in that order, one
// line, non-ASCII characters as themselves.
std::string build_cache_text(std::string_view prose, const DiagramList& diagrams,
                             std::string_view grounding_hash);

// A page build that failed after the chat model had spent tokens on it: the text is the cause's text,
// unchanged, and the spent tokens travel with it so that a failed page is still paid for.
class PageBuildFailed : public std::runtime_error {
 public:
  PageBuildFailed(const std::string& message, std::int64_t tokens_in, std::int64_t tokens_out,
                  std::exception_ptr cause);
  std::int64_t tokens_in;
  std::int64_t tokens_out;
  std::exception_ptr cause;
};

class PageWriter {
 public:
  // Touches no file. `repository`, `wiki_config`, `facts` and `run` are borrowed and must outlive the
  // writer.
  PageWriter(storage::Repository& repository, PageSetPaths paths, const config::WikiConfig& wiki_config,
             IndexFacts& facts, BuildRun& run);

  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  // --- page build and correction pass (pagesmith/pagebuild.cpp, pagesmith/correction.cpp) ---

  // What one page build spent and whether the page changed ("built" or "unchanged").
  struct PageBuildOutcome {
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
    std::string status;
  };

  // One rebuild of the correction pass; `error` is set when it failed, the tokens count either way.
  struct CorrectionOutcome {
    std::string page_id;
    std::int64_t tokens_in = 0;
    std::int64_t tokens_out = 0;
    std::optional<std::string> error;
  };
  // The indexed path a file target names: itself when indexed, else the first source file in path
  // order with the same base name in any letter case.
  std::optional<std::string> _resolve_indexed_path(std::string_view target);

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
  // Every citation of the prose outside fenced code checked against the index and the cited files:
  // corrected to the real lines of the symbol it names, or cut with the clause or sentence that leaned
  // on it. Runs before the scrub, which would leave "lives in ." where a citation of an unknown file was.
  CitationRepair _repair_citations(std::string_view body);
  // The citation records (`path`, `line_start`, `line_end`) of the page's inline citations of indexed
  // files, by first appearance, then those of the seeds of indexed files not cited inline. A token whose
  // line does not fit a 64-bit integer is no citation, nor is a range that runs backwards or past the end
  // of the file. Throws utils::ValueError for a seed line that is not a whole number.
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
  // The citations of the stored pages that fail the index check: those in their page files (outside
  // fenced code) and in their rows' records, and those this builder cut from a page's latest build.
  std::int64_t _failed_citations(const std::vector<PageJson>& pages);
  // The text of a row's page file below the page-set directory (no link followed), at most 200,000
  // characters; "" when the row names none or it cannot be read.
  std::string _page_file_text(const PageJson& row);

 private:
  // The build's one citation checker (made on first use), which keeps what it read of the cited files
  // and names for the rest of the build; used under `_db_lock` like the rest of the run.
  CitationChecker& _checker();

  storage::Repository& _repository;
  const PageSetPaths _paths;
  const config::WikiConfig& _wiki_config;
  IndexFacts& _facts;
  BuildRun& _run;
};

}  // namespace halvet_mordane::workers
