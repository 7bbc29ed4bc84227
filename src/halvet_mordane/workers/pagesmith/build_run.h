#pragma once

// The state one run of the page builder carries: the caches of build facts it fills lazily, the
// per-page maps and counters of the build, and the steering in force (the facts of the index are kept
// by `IndexFacts`, index_facts.h). Each builder owns one `BuildRun` and hands it by reference to the
// parts that read or fill it; a part made alone (a test, a benchmark) is given a run of its own.
//
// Threading: the page threads of one build share it. The caches, per-page maps and counters are read
// and filled under `_db_lock` (every page thread takes it around its grounding and its bookkeeping);
// the steering, the stored rows, the flags, the budget scale and the observer are set by the build's
// own thread before page threads start and only read by them; `_pages_done` is atomic; the model failures
// have their own lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::storage {
struct ComponentDependency;
struct EndpointSymbol;
}  // namespace halvet_mordane::storage

namespace halvet_mordane::workers {

class CitationChecker;
class PagesmithCore;
struct FileDependencyRow;
namespace pagecheck {
class CitationJudge;
}  // namespace pagecheck

struct BuildRun {
  // --- facts of the build filled once on first use (under `_db_lock`; the facts of the index
  // itself are kept by `IndexFacts`) ---
  // Normalised path to hotspot record, most commits first.
  std::optional<PageJson> _hotspots_cache;
  // What the citation anchors of every page are taken from: the index's content hash of each cited
  // path it holds (each path looked up once per build, `_anchor_paths_asked` those asked for), and the
  // judge that reads the cited files' lines and symbols, shared by the pages, which cite the same files
  // over and over. The judge holds on to the hashes: declared after them, it is destroyed before them.
  std::unordered_map<std::string, std::string> _anchor_file_hashes;
  std::set<std::string> _anchor_paths_asked;
  std::shared_ptr<pagecheck::CitationJudge> _anchor_judge;
  // The checker of the build's inline citations (the repair and the records of each page, the count
  // of failed ones for the manifest): it keeps the cited files' lines and the cited names' places, which
  // the pages ask for over and over.
  std::shared_ptr<CitationChecker> _citation_checker;
  std::map<std::string, bool> _symbol_resolve_cache;

  // Serialises the grounding of page threads (their index reads and lazy cache fills). Recursive:
  // a page thread that holds it calls helpers that take it again.
  std::recursive_mutex _db_lock;

  // --- the build's per-page maps and counters (under `_db_lock` while page threads run) ---
  std::int64_t _citations_kept = 0;
  std::int64_t _citations_dropped = 0;
  // Citations that failed the index check: those cut from the prose, and those moved to the real place
  // of the symbol they named. By page id, the latest build's cut ones, which the quality score counts.
  std::int64_t _citations_removed = 0;
  std::int64_t _citations_corrected = 0;
  std::map<std::string, std::int64_t> _page_citations_removed;
  // Page id to page digest, in insertion order.
  PageJson _page_digests = PageJson::object();
  // Page id to page symbol records fetched as corrective grounding.
  std::map<std::string, std::vector<PageJson>> _correction_symbols;
  std::map<std::string, std::vector<std::string>> _correction_avoid;
  std::map<std::string, std::vector<std::string>> _page_needs;

  // --- set by the build's own thread before page threads start ---
  std::optional<PageJson> _business_context;
  double _budget_scale = 1.0;
  bool _agent_mode = false;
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

  // Page model calls that failed one after another (a success starts the count again), and the
  // provider's error once the count reached the `max_consecutive_model_failures` setting: from then on
  // no page calls the model and the build stops after its batch. Both under `_model_failures_lock`.
  std::mutex _model_failures_lock;
  std::int64_t _model_failures_in_a_row = 0;
  std::optional<std::string> _provider_outage;
};

// The way into a whole builder's run for `build_wiki` and for the tests and benchmarks that set up or
// inspect it through the builder; a part made alone is handed its run, and the builder's own members
// use `_state()`.
struct BuildStateAccess {
  static BuildRun& of(PagesmithCore& builder);
  static const BuildRun& of(const PagesmithCore& builder);
};

}  // namespace halvet_mordane::workers
