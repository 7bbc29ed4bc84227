#pragma once

// What every part of the page builder stands on (pagesmith/core.cpp, pagesmith/surface.cpp,
// pagesmith/analytics.cpp, pagesmith/components.cpp): the builder's collaborators and paths, its
// private per-build state, secret redaction, the documented source surface, the file dependency
// analytics and the product's components.
//
// The core owns what the parts of the builder draw on, in the order they depend on one another: the
// facts of the index (`IndexFacts`), the grounding-block warnings (`BlockWarnings`), the diagram maker
// (`DiagramMaker`), which draws on both, the repository probes (`RepositoryProbes`) and the build's run
// (`BuildRun`). The parts themselves (planner, grounder, writer, page-set store) are plain objects that
// `Pagesmith` owns and hands these by reference.
//
// Threading: the collaborators and paths never change after construction. The facts of the index
// (`_source_files`, `_production_paths`, the analytics) are kept by `IndexFacts` under its own lock;
// `_redact` and `_warn_block_failure` may be called from any thread. Everything blocks on SQL and file reads.

#include <array>
#include <cstdint>
#include <exception>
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
#include "halvet_mordane/workers/pagesmith/block_warnings.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/page_set_paths.h"
#include "halvet_mordane/workers/pagesmith/probes.h"
#include "halvet_mordane/workers/pagesmith/records.h"
#include "halvet_mordane/workers/pagesmith/write_lock.h"

namespace halvet_mordane::storage {
class Repository;
struct ComponentInfo;
struct ComponentDependency;
}  // namespace halvet_mordane::storage
namespace halvet_mordane::engines {
class LLMClient;
class EmbeddingEngine;
}  // namespace halvet_mordane::engines

namespace halvet_mordane::workers {

// The builder's construction arguments, as `Pagesmith`'s constructor takes them.
struct PagesmithArgs {
  storage::Repository& repository;
  std::filesystem::path repo_root;
  std::string branch;
  engines::LLMClient* llm_client;
  engines::EmbeddingEngine* embedding_engine;
  config::WikiConfig wiki_config;
  config::GenerationConfig generation_config;
  std::uint64_t max_file_bytes;
};

class PagesmithCore {
 public:
  // Touches no file, starts no thread and takes no lock.
  explicit PagesmithCore(PagesmithArgs args);

  PagesmithCore(const PagesmithCore&) = delete;
  PagesmithCore& operator=(const PagesmithCore&) = delete;

  // --- construction arguments and derived paths ---
  storage::Repository& repository;
  std::filesystem::path repo_root;
  std::string branch;
  engines::LLMClient* llm_client;
  engines::EmbeddingEngine* embedding_engine;
  config::WikiConfig wiki_config;
  config::GenerationConfig generation_config;

 private:
  // Declared before the fields copied from it.
  const PageSetPaths _paths;

 public:
  std::string safe_branch;
  std::filesystem::path wiki_dir;
  std::filesystem::path pages_dir;
  std::filesystem::path manifest_path;

  // Where the page set lives and how large a file of it is read whole.
  const PageSetPaths& page_set_paths() const { return _paths; }

  // --- per-build state ---
  // Every build starts from here: caches to none, per-page maps emptied, counters to zero.
  void _reset_build_state();

  // Whether the steering file excludes `path` from the page set (pagesmith/steering.cpp).
  bool _is_excluded(std::string_view path) const;

  // --- the page set's write lock as this builder holds it (PageSetWriteLock, write_lock.h) ---
  std::filesystem::path _write_lock_path() const { return PageSetWriteLock::path_in(wiki_dir); }
  void _refuse_linked_page_set() const { PageSetWriteLock::refuse_linked_page_set(repo_root, wiki_dir); }
  // Takes the lock or throws _WikiBusy; never waits. File-system failures other than an existing lock
  // propagate. `clock` gives the stamps' seconds: the wall clock when empty.
  void _acquire_write_lock(PageSetWriteLock::Clock clock = {});
  // The held lock's heartbeat; nothing while no lock is held.
  void _refresh_write_lock();
  // Gives the held lock back; nothing while none is held. Never throws for file-system failures.
  void _release_write_lock();
  // The nonce of the lock this builder holds, and the time of its last stamp (0.0 while none is held).
  std::optional<std::string> _held_lock_nonce() const;
  double _lock_refreshed_at() const;
  static std::optional<std::string> _read_lock_bytes(const std::filesystem::path& path) {
    return PageSetWriteLock::read_bytes(path);
  }
  static std::optional<std::string> _lock_nonce(const std::filesystem::path& path) {
    return PageSetWriteLock::nonce_of(path);
  }
  static bool _write_lock_is_stale(const std::filesystem::path& path) {
    return PageSetWriteLock::is_stale(path);
  }
  static std::string _write_lock_holder(const std::filesystem::path& path) {
    return PageSetWriteLock::holder_of(path);
  }
  static bool _steal_lock(const std::filesystem::path& path, std::string_view judged) {
    return PageSetWriteLock::steal(path, judged);
  }

  // --- steering (pagesmith/steering.cpp) ---
  // The steering mapping and its hash (parse_steering); an empty mapping and "" when the wiki
  // configuration turns steering off.
  std::pair<PageJson, std::string> _load_steering();
  // The steering notes, then the emphasis for every page ("*") and for `page_id`, one "- " line each;
  // "" without steering.
  std::string _steering_text(std::optional<std::string_view> page_id = std::nullopt) const;

  // The JSON object stored at `path`, or nothing when it is missing, unreadable or not an object.
  std::optional<PageJson> _read_json(const std::filesystem::path& path);

  // --- secrets and failures of grounding blocks ---
  // `text` with every secret replaced, for text bound for the chat model. Throws when redaction
  // fails: unredacted text never goes out.
  std::string _redact(std::string_view text) const;
  // Logs the first failure of each kind of grounding block in a build at WARNING; later failures of
  // the same kind only at debug level.
  void _warn_block_failure(std::string_view block_kind, const std::exception& error) {
    _block_warnings.warn(block_kind, error);
  }

  // --- the facts of the index this build reads once (IndexFacts, index_facts.h) ---
  IndexFacts& facts() { return _facts; }
  // The diagrams and graph blocks of the build's pages (DiagramMaker, diagrams.h).
  DiagramMaker& diagrams() { return _diagrams; }
  const DiagramMaker& diagrams() const { return _diagrams; }
  // The repository probes of the build (RepositoryProbes, probes.h).
  RepositoryProbes& probes() { return _probes; }
  // The first-failure warnings of the build's grounding blocks (BlockWarnings, block_warnings.h).
  BlockWarnings& block_warnings() { return _block_warnings; }

  // --- repository feature probes (RepositoryProbes, probes.h) ---
  bool _has_endpoints() { return _probes.has_endpoints(); }
  const std::vector<std::string>& _manifest_files() { return _probes.manifest_files(); }
  std::vector<std::string> _config_files() { return _probes.config_files(); }
  bool _has_exceptions() { return _probes.has_exceptions(); }
  bool _has_main_entry() { return _probes.has_main_entry(); }
  std::vector<std::string> _test_files() { return _probes.test_files(); }
  // Production path to the production files that depend on it.
  const std::map<std::string, std::vector<std::string>>& _file_dependents_map() {
    return _facts.file_dependents();
  }
  // Pairs (a, b) of subsystem labels: some file labelled a depends on some file labelled b.
  const std::set<std::pair<std::string, std::string>>& _module_edges() { return _facts.module_edges(); }
  // PageRank of every production file over the file dependency graph (20 iterations, damping 0.85).
  const std::map<std::string, double>& _file_pagerank() { return _facts.file_pagerank(); }
  static std::string _subsystem(std::string_view path) { return subsystem_of(path); }

  // The product's components without the test suite (every component when nothing else is left).
  std::vector<storage::ComponentInfo> _prod_components();
  // Component dependency rows without test components and test edges, largest count first.
  std::vector<storage::ComponentDependency> _prod_component_deps();
  // "## Components" and "## Dependencies" of the product; "" without components.
  std::string _components_summary();

  // The grounding budget of a page in tokens: the configured answer budget scaled by the build's
  // budget scale, at least 1000.
  std::int64_t _answer_budget() const;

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
  static constexpr std::size_t kRedactionMargin = workers::kRedactionMargin;
  std::string _git_commit();
  // `_text_hash` of the file's text with line ends translated; "" when it cannot be read or is over
  // the index's file size cap. Throws utils::ValueError for text that is not UTF-8.
  std::string _file_hash(const std::filesystem::path& path);
  static std::string _repo_rel_link(std::string_view path);
  // The indexed source files (entries of list_indexed_files) minus steering exclusions.
  const std::vector<PageJson>& _source_files() { return _facts.source_files(); }
  // Paths of the source files that are not test code: the surface the pages document.
  const std::vector<std::string>& _production_paths() { return _facts.production_paths(); }
  static std::vector<std::pair<std::string, std::vector<std::string>>> _group_by_dir(
      const std::vector<std::string>& paths);
  static std::string _norm(std::string_view path) { return forward_slashed(path); }

 protected:
  ~PagesmithCore() = default;

  // The run of the build, which the builder hands to its parts by reference (tests of a whole builder
  // use `BuildStateAccess`).
  BuildRun& _state() { return _run; }
  const BuildRun& _state() const { return _run; }

  // Path of `path` relative to the repository root once links are resolved; nothing when it leads
  // outside the repository.
  std::optional<std::string> _confined_relative(const std::filesystem::path& path) const;

  // The largest file `_file_hash` reads whole (index.max_file_size_mb).
  const std::uint64_t _max_file_bytes;

 private:
  friend struct BuildStateAccess;
  BuildRun _run;
  IndexFacts _facts;
  BlockWarnings _block_warnings;
  // Built after the facts and the warnings it draws on.
  DiagramMaker _diagrams;
  RepositoryProbes _probes;
  // The lock while this builder holds it. Serialises acquire, heartbeat and release of the page
  // threads of one build.
  std::unique_ptr<PageSetWriteLock> _write_lock;
  mutable std::mutex _write_lock_mutex;
};

inline BuildRun& BuildStateAccess::of(PagesmithCore& builder) {
  return builder._run;
}
inline const BuildRun& BuildStateAccess::of(const PagesmithCore& builder) {
  return builder._run;
}

}  // namespace halvet_mordane::workers
