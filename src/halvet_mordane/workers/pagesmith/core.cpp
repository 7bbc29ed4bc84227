// Construction of the builder and its per-build state.

#include "halvet_mordane/workers/pagesmith/core.h"

#include <algorithm>
#include <exception>

#include "halvet_mordane/security/scanner.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;

namespace pagesmith_detail {

// Builds the page builder in two layers and runs the shared state of each build. The core takes
// over the arguments, derives the page set's paths from them and sets up the index facts, diagram
// maker and probes; the parts constructed after it receive these, and the build's run, by
// reference. A reset empties that shared state in place between builds, so the references stay
// good. The write lock sits behind one mutex, through which taking, refreshing, releasing and
// querying it all pass.
journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.pagesmith");
  return log;
}

}  // namespace pagesmith_detail

using pagesmith_detail::logger;

// Members initialise in the order the class declares them, not in the order of this list. From
// `_paths` on, the entries read the members `repo_root`, `branch` and `wiki_config`, because the
// matching arguments have already been moved from. The exclusion callback keeps `this`, which
// stays valid because the class can be neither copied nor moved.
PagesmithCore::PagesmithCore(PagesmithArgs args)
    : repository(args.repository),
      repo_root(std::move(args.repo_root)),
      branch(std::move(args.branch)),
      llm_client(args.llm_client),
      embedding_engine(args.embedding_engine),
      wiki_config(std::move(args.wiki_config)),
      generation_config(std::move(args.generation_config)),
      _paths(PageSetPaths::of(repo_root, branch, args.max_file_bytes)),
      safe_branch(_paths.safe_branch),
      wiki_dir(_paths.wiki_dir),
      pages_dir(_paths.pages_dir),
      manifest_path(_paths.manifest_path),
      _max_file_bytes(args.max_file_bytes),
      _facts(repository, wiki_config.include_tests(),
             [this](std::string_view path) { return _is_excluded(path); }),
      _diagrams(repository, _facts, llm_client, generation_config.max_output_tokens(), _block_warnings),
      _probes(repository, _facts, repo_root) {}

// Packs its parameters and delegates to the other constructor. The size cap is clamped at zero
// before the cast, since a negative value would turn into a huge unsigned one: 2 gives 2097152
// bytes, -1 gives 0.
Pagesmith::Pagesmith(storage::Repository& repository, const fs::path& repo_root, std::string branch,
                     engines::LLMClient* llm_client, engines::EmbeddingEngine* embedding_engine,
                     config::WikiConfig wiki_config, config::GenerationConfig generation_config,
                     const config::IndexConfig& index_config)
    : Pagesmith(PagesmithArgs{
          .repository = repository,
          .repo_root = repo_root,
          .branch = std::move(branch),
          .llm_client = llm_client,
          .embedding_engine = embedding_engine,
          .wiki_config = std::move(wiki_config),
          .generation_config = std::move(generation_config),
          .max_file_bytes =
              static_cast<std::uint64_t>(std::max<std::int64_t>(index_config.max_file_size_mb(), 0)) * 1024 *
              1024,
      }) {}

// The parts are built after the core, whose facts, probes, diagram maker and run they are handed.
Pagesmith::Pagesmith(PagesmithArgs args)
    : PagesmithCore(std::move(args)),
      _planner(repository, repo_root, facts(), probes(), llm_client, wiki_config, generation_config,
               _state()),
      _grounder(GrounderParts{
          .repository = repository,
          .paths = page_set_paths(),
          .facts = facts(),
          .probes = probes(),
          .diagrams = diagrams(),
          .warnings = block_warnings(),
          .llm_client = llm_client,
          .embedding_engine = embedding_engine,
          .wiki_config = wiki_config,
          .generation_config = generation_config,
          .run = _state(),
      }),
      _writer(repository, page_set_paths(), wiki_config, facts(), _state()),
      _store(repository, page_set_paths(), embedding_engine, wiki_config, facts(), _state()) {}

// The run object itself is kept and only its contents are emptied, because the planner, grounder,
// writer and store hold references to it. A new field with per-build meaning needs its own line
// here. `_budget_scale` is not touched.
void PagesmithCore::_reset_build_state() {
  _facts.reset();
  _state()._hotspots_cache.reset();
  _state()._anchor_judge.reset();
  _state()._citation_checker.reset();
  _state()._anchor_file_hashes.clear();
  _state()._anchor_paths_asked.clear();
  _state()._citations_kept = 0;
  _state()._citations_dropped = 0;
  _state()._citations_removed = 0;
  _state()._citations_corrected = 0;
  // `_failed_citations` adds these per-page counts to its total, so entries left from an earlier
  // build would inflate the next one's.
  _state()._page_citations_removed.clear();
  _state()._correction_symbols.clear();
  _state()._correction_avoid.clear();
  _state()._page_needs.clear();
  // Failed lookups are cached as unresolved too; clearing gives those names another try in the
  // next build.
  _state()._symbol_resolve_cache.clear();
  _state()._steering_page_files.clear();
  _block_warnings.reset();
  _diagrams.reset();
  _probes.reset();
}

// --- the write lock ---------------------------------------------------------------------------------

void PagesmithCore::_acquire_write_lock(PageSetWriteLock::Clock clock) {
  const std::lock_guard guard(_write_lock_mutex);
  // A second acquire meets this holder's own live lock and is busy, leaving the held one as it is.
  auto taken = std::make_unique<PageSetWriteLock>(repo_root, wiki_dir, std::move(clock));
  _write_lock = std::move(taken);
}

void PagesmithCore::_refresh_write_lock() {
  const std::lock_guard guard(_write_lock_mutex);
  // A heartbeat may arrive before the lock is taken or after it is released, when the pointer is
  // null.
  if (_write_lock) _write_lock->refresh();
}

void PagesmithCore::_release_write_lock() {
  const std::lock_guard guard(_write_lock_mutex);
  // Destroying the object under the mutex keeps a concurrent refresh from using it halfway
  // through. A second release finds a null pointer and does nothing.
  _write_lock.reset();
}

std::optional<std::string> PagesmithCore::_held_lock_nonce() const {
  const std::lock_guard guard(_write_lock_mutex);
  if (!_write_lock) return std::nullopt;
  // The nonce is returned by value, so the caller's copy outlives the lock.
  return _write_lock->nonce();
}

double PagesmithCore::_lock_refreshed_at() const {
  const std::lock_guard guard(_write_lock_mutex);
  return _write_lock ? _write_lock->refreshed_at() : 0.0;
}

std::int64_t PagesmithCore::_answer_budget() const {
  // Computed anew on each call, so a changed budget scale takes effect at once.
  return answer_budget(wiki_config, _state()._budget_scale);
}

std::optional<PageJson> PagesmithCore::_read_json(const fs::path& path) {
  return read_json_object(_paths, path);
}

std::string PagesmithCore::_redact(std::string_view text) const {
  return redact_secrets(text);
}

}  // namespace halvet_mordane::workers
