#pragma once

// The page-set store (pagesmith/pagestore.cpp, agentsave_manifest.cpp, agentsave_notes.cpp,
// buildlog.cpp): the stale-page selection, chunking and embedding, README.md's text and the quality
// score, research notes' ids and the build log, over the index's page rows and the page-set directory.
//
// Threading: `_chunk_and_embed` keeps no state and runs outside `_db_lock`, so page threads embed side by
// side. `_store_citation_anchors` fills the run's anchor caches: page threads call it under `_db_lock`.
// The manifest, README and build log are written by the build's own thread after the page threads have
// ended. Everything blocks on SQL, file writes and, for chunks, the embedding engine.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/workers/pagesmith/page_set_paths.h"
#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::storage {
class Repository;
}  // namespace halvet_mordane::storage
namespace halvet_mordane::engines {
class EmbeddingEngine;
}  // namespace halvet_mordane::engines

namespace halvet_mordane::workers {

class IndexFacts;
struct BuildRun;

inline constexpr std::size_t _NOTE_MAX_SOURCES = 20;
inline constexpr std::size_t _MAX_NOTES = 200;
inline constexpr std::size_t _LOG_MAX_ENTRIES = 500;

// --- agent page save, manifest, README, research notes: module functions (pagesmith/agentsave.cpp) --------
// (the save in agentsave.cpp, README and manifest in agentsave_manifest.cpp, notes in agentsave_notes.cpp)

// The pages of a page set grouped by section title, sections in order of their first page.
using PageSections = std::vector<std::pair<std::string, std::vector<PageJson>>>;

// Whether an agent-supplied page id may name a page file: lower-case ASCII letters and digits in
// groups joined by single hyphens.
bool is_page_id(std::string_view page_id);
// A research note's title: the question on one line (white-space runs as single blanks, trimmed),
// past 100 characters cut to 97 with "..." appended.
std::string note_title(std::string_view query);
// The 8 hexadecimal digits that tell notes apart: the start of the SHA-256 of the question on one line,
// lower-cased.
std::string note_hash(std::string_view query);

// --- the build log (pagesmith/buildlog.cpp) -------------------------------------------------------------

// Appends "## [time] kind | summary" to log.md in `wiki_dir`, rotating past 100,000 bytes to the
// newest entries. Best effort: failures are logged at debug level and swallowed.
void append_wiki_log(const std::filesystem::path& wiki_dir, std::string_view kind, std::string_view summary);

// The kinds of log.md entry that open and close a build that did not finish; one that ends writes the
// "build" entry instead.
inline constexpr std::string_view kBuildStartedKind = "build-started";
inline constexpr std::string_view kBuildFailedKind = "build-failed";

// A build that began and never reached its end: the process that ran it was killed or crashed.
struct InterruptedBuild {
  std::string started_at;  // the time of its "build-started" entry in log.md
};
// The build whose "build-started" entry is the last build entry of log.md in `wiki_dir`, when no
// writer holds the page set's write lock now; nothing while one runs, after a build that ended
// (done or failed), or when the log cannot be read.
std::optional<InterruptedBuild> interrupted_build(const std::filesystem::path& wiki_dir);
// The same from log.md alone, for the writer that holds the lock itself.
std::optional<InterruptedBuild> unfinished_build(const std::filesystem::path& wiki_dir);

class PageSetStore {
 public:
  // Touches no file. `repository`, `embedding_engine` (may be null), `wiki_config`, `facts` and `run`
  // are borrowed and must outlive the store.
  PageSetStore(storage::Repository& repository, PageSetPaths paths,
               engines::EmbeddingEngine* embedding_engine, const config::WikiConfig& wiki_config,
               IndexFacts& facts, BuildRun& run);

  PageSetStore(const PageSetStore&) = delete;
  PageSetStore& operator=(const PageSetStore&) = delete;

  const PageSetPaths& paths() const { return _paths; }

  // --- stale pages, chunks and embeddings (pagesmith/pagestore.cpp) ---

  // Path form to the content hash the index holds, in input order; unindexed paths left out.
  std::vector<std::pair<std::string, std::string>> _source_hashes(
      const std::vector<std::string>& source_files);

  // The page hash mapping stored with a page and compared by the stale selection: the index's hash of
  // each known file (in input order), then the steering hash while steering is in force.
  std::vector<std::pair<std::string, std::string>> _hashes_with_steering(
      const std::vector<std::string>& source_files);
  // Ids of the planned pages to (re)build: new pages, pages whose page hash mapping differs, pages
  // with a citation whose cited lines changed or moved (in any file, not only their sources), and
  // then the synthesis pages and decomposed parents that follow them.
  std::set<std::string> _select_stale(const std::vector<PagePlan>& plans,
                                      const std::map<std::string, PageJson>& existing,
                                      const std::set<std::string>& changed, bool force);
  // Records where the page's citation records point now (file hash, cited-line digest, the symbol the
  // lines hold) with its row `page_fk`, replacing the row's earlier anchors. Page threads call it
  // under `_db_lock`. Errors of the index propagate.
  void _store_citation_anchors(std::int64_t page_fk, const std::vector<PageJson>& citations);
  // Adds to `stale` each planned page with a stored row, not yet in it, one of whose citation anchors
  // has drifted (pagecheck::CitationJudge::drift). Reads the anchors and hashes once, files at most once.
  void _add_drifted_citations(const std::vector<PagePlan>& plans,
                              const std::map<std::string, PageJson>& existing, std::set<std::string>& stale);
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

  // --- agent page save, manifest, README and quality score, research notes (pagesmith/agentsave.cpp) ---
  // (the save in agentsave.cpp, README and manifest in agentsave_manifest.cpp, notes in agentsave_notes.cpp)

  // "score", "coverage", "avg_citations_per_page", "pages_with_citations", "business_context" and,
  // with verification scores, "avg_verification"; with failed citations, "failed_citations". The score
  // is scaled by the share of citations that held, and a page set with any failed one is never full.
  PageJson _quality_score(const std::vector<PageJson>& pages, const WikiBuildResult& result,
                          const std::map<std::string, double>& verify_scores,
                          std::int64_t failed_citations = 0);
  std::string _build_readme(std::string_view title, const PageSections& by_section, const PageJson& quality);
  // Production files documented by the stored pages that have prose (research notes left out).
  std::int64_t _stored_files_covered();
  // The stored rows grouped by the section the plan gives each page (else the row's own, else "Pages").
  static PageSections _group_by_section(const std::vector<PageJson>& pages,
                                        const std::vector<PagePlan>& plans);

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

 private:
  storage::Repository& _repository;
  const PageSetPaths _paths;
  engines::EmbeddingEngine* const _embedding_engine;
  const config::WikiConfig& _wiki_config;
  IndexFacts& _facts;
  BuildRun& _run;
};

}  // namespace halvet_mordane::workers
