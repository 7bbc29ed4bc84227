// The delta pass: discovery defines what the index holds. Files that are new or whose modification
// time differs from the stored one (in either direction) are indexed, a few one after the other, more
// through the pipeline; indexed files that discovery no longer yields are removed.

#include <algorithm>
#include <deque>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/delta_pass.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/passes.h"

namespace halvet_mordane::workers {

using indexer_detail::logger;
using indexer_passes::NamedPool;
using indexer_passes::now_seconds;
using indexer_passes::yield_to_loop;

namespace {

// What the selection and the removals need of a stored file.
struct StoredFile {
  std::int64_t id = 0;
  std::string path;
  std::optional<double> mtime;
};

// Every stored file in one read, in the table's order (the order removals go in).
std::vector<StoredFile> read_stored_files(storage::Repository& repository) {
  std::vector<StoredFile> files;
  repository.for_each_file_mtime([&files](const storage::FileMtimeRow& file) {
    files.push_back({file.id(), std::string(file.path()), file.mtime()});
  });
  return files;
}

using StoredByPath = std::unordered_map<std::string_view, const StoredFile*>;

StoredByPath stored_by_path(const std::vector<StoredFile>& files) {
  StoredByPath by_path;
  by_path.reserve(files.size());
  for (const StoredFile& file : files) by_path.emplace(file.path, &file);
  return by_path;
}

// Whether a listed path is "<root>/<relative>" with a plain relative part. `root` is absolute and
// lexically normal.
bool is_plain_below(std::string_view path, std::string_view root, std::string_view& relative) {
  if (root.back() == '/' || !path.starts_with(root) || path.size() <= root.size() + 1 ||
      path[root.size()] != '/')
    return false;
  relative = path.substr(root.size() + 1);
  return storage::is_plain_relative_path(relative);
}

// A listed file's path below the root: `text` as lexically_below gives it, `key` in the "/" form the
// index stores. A plain one is both at once.
struct Relative {
  std::string_view text;
  std::string_view key;
  bool plain = false;
};

// The relative paths of the listed files, nothing for one outside the root. Below an absolute, normal
// root a plain relative part is viewed in the listed text itself, which is what the component-wise
// comparison of lexically_below gives, without its cost for each of thousands of files; any other is
// worked out and kept in `worked_out`, whose strings stay where they are.
std::vector<std::optional<Relative>> relatives_below(const std::vector<DiscoveredFile>& files,
                                                     const std::filesystem::path& root,
                                                     std::deque<std::string>& worked_out) {
  const bool root_is_normal = root.is_absolute() && root == root.lexically_normal();
  std::vector<std::optional<Relative>> relatives;
  relatives.reserve(files.size());
  for (const DiscoveredFile& file : files) {
    std::string_view plain;
    if (root_is_normal && is_plain_below(file.path, root.native(), plain)) {
      relatives.push_back(Relative{plain, plain, true});
      continue;
    }
    const std::optional<std::filesystem::path> relative = indexer_detail::lexically_below(file.path, root);
    if (!relative) {
      relatives.emplace_back();
      continue;
    }
    const std::string& text = worked_out.emplace_back(relative->native());
    const std::string& key = worked_out.emplace_back(indexer_detail::forward_slashes(text));
    relatives.push_back(Relative{text, key, false});
  }
  return relatives;
}

// needs_reindex with the stored rows at hand and the time discovery saw, when it saw one: new, or a
// modification time that differs from the stored one; false for a file that cannot be stat'ed or lies
// outside the root. The row is looked up as get_file_by_path finds it: normalised path first, then
// the text as it is; a plain path is its own normal form.
// `stored_row` is set to the file's row when it has one.
bool is_stale(const DiscoveredFile& file, const std::optional<Relative>& relative, const StoredByPath& stored,
              const StoredFile*& stored_row) {
  stored_row = nullptr;
  double current = 0.0;
  if (file.mtime) {
    current = *file.mtime;
  } else {
    try {
      current = indexer_detail::modification_time(file.path, true);
    } catch (const utils::OSError&) {
      return false;
    }
  }
  if (!relative) return false;
  auto found = stored.find(relative->text);
  if (!relative->plain) {
    const std::string normalized = storage::_normalize_path(relative->text);
    found = stored.find(normalized);
    if (found == stored.end() && normalized != relative->text) found = stored.find(relative->text);
  }
  if (found == stored.end()) return true;
  stored_row = found->second;
  if (!found->second->mtime) return true;
  // Inequality, not "newer": a checkout that restores an older time stamp is a change too.
  return *found->second->mtime != current;
}

bool report_file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

DeltaPass::DeltaPass(const PassParts& parts)
    : parts_(parts),
      steps_(parts.steps),
      repository_(parts.repository),
      stats_(parts.stats),
      errors_(parts.errors) {}

asio::awaitable<std::reference_wrapper<IndexStats>> Indexer::delta_index() {
  DeltaPass pass(_pass_parts());
  co_await pass.run();
  co_return std::ref(stats);
}

asio::awaitable<void> DeltaPass::run() {
  steps_.refresh_settings();
  stats_.reset();
  const double total_start = now_seconds();

  const double discovery_start = now_seconds();
  // A listing cut short by discovery's limits says nothing of the files it did not reach: none of
  // them is taken for deleted.
  auto stopped_early = std::make_shared<bool>(false);
  auto discover = [this, stopped_early] {
    // The stored rows are read while git lists the tree: neither needs the other, and the selection
    // compares them only once both are there.
    std::future<std::vector<StoredFile>> stored =
        utils::in_background([this] { return read_stored_files(repository_); });
    std::vector<DiscoveredFile> listed = steps_.discover_with_mtimes(stopped_early.get());
    return std::pair(std::move(listed), stored.get());
  };
  auto [disk_files, indexed_files] = co_await indexer_passes::run_off_loop("discovery", std::move(discover));
  std::deque<std::string> worked_out;
  const std::vector<std::optional<Relative>> relatives =
      relatives_below(disk_files, parts_.repo_root, worked_out);
  std::unordered_set<std::string_view> disk_paths;
  disk_paths.reserve(disk_files.size());
  for (const std::optional<Relative>& relative : relatives) {
    if (relative) disk_paths.insert(relative->key);
  }
  const double discovery_time = now_seconds() - discovery_start;
  co_await yield_to_loop();

  const StoredByPath stored = stored_by_path(indexed_files);
  std::vector<std::filesystem::path> files_to_index;
  // The stored files among them, which the pass replaces if their content changed.
  std::vector<std::int64_t> replaced_ids;
  for (std::size_t i = 0; i < disk_files.size(); ++i) {
    const StoredFile* row = nullptr;
    if (!is_stale(disk_files[i], relatives[i], stored, row)) continue;
    files_to_index.emplace_back(disk_files[i].path);
    if (row != nullptr) replaced_ids.push_back(row->id);
  }
  if (!files_to_index.empty()) steps_.detect_components(files_to_index);
  if (!replaced_ids.empty()) {
    const double recall_start = now_seconds();
    auto recall = [this, ids = std::move(replaced_ids)] { return steps_.recall_replaced_reexports(ids); };
    const auto [recalled, differing] = co_await indexer_passes::run_off_loop("recall", std::move(recall));
    if (differing > 0) {
      logger().info(
          "Read what %d of %d changed files passed on from the text they were indexed from in %.2fs",
          recalled, differing, now_seconds() - recall_start);
    }
  }
  stats_.total_files = static_cast<std::int64_t>(files_to_index.size());
  // The pass is marked while it writes, and the one after an unfinished pass plans every file again
  // even when it has nothing else to do.
  const bool removes =
      !*stopped_early && std::any_of(indexed_files.begin(), indexed_files.end(),
                                     [&](const StoredFile& file) { return !disk_paths.contains(file.path); });
  const bool writes = !files_to_index.empty() || removes;
  auto begin = [this, writes] {
    // (marked, recovering)
    if (!writes && !repository_.unfinished_index_pass()) return std::pair(false, false);
    return std::pair(true, steps_.begin_marked_pass("delta"));
  };
  const std::pair<bool, bool> mark = co_await indexer_passes::run_off_loop("db_delete", std::move(begin));
  const bool marked = mark.first;
  const bool recovering = mark.second;
  co_await yield_to_loop();

  const double index_start = now_seconds();
  const auto threshold = static_cast<std::size_t>(steps_.delta_streaming_threshold());
  // The names defined by the files stored, and then by those removed: their pending references are
  // resolved once, after both.
  std::set<std::string> changed_names;
  if (files_to_index.size() > threshold) {
    changed_names = co_await index_streaming(std::move(files_to_index));
  } else {
    changed_names = co_await index_sequential(std::move(files_to_index));
  }
  const double index_time = now_seconds() - index_start;

  const double delete_start = now_seconds();
  {
    std::vector<std::pair<std::string, std::int64_t>> files_to_delete;
    for (const StoredFile& file : indexed_files) {
      if (*stopped_early) break;
      if (!disk_paths.contains(file.path)) files_to_delete.emplace_back(file.path, file.id);
    }
    // Names the removed files defined: the pending references their removal saves are retried once
    // the removals are done, so that callers of a file that moved in this pass bind to its new place
    // (the new path was indexed before the old one was removed).
    // Declared after what its jobs touch: leaving the phase by any way waits for the running removal.
    NamedPool deleter("db_delete", 1);
    for (std::size_t i = 0; i < files_to_delete.size(); ++i) {
      const auto& [path, file_id] = files_to_delete[i];
      logger().debug("Removing deleted file from index: %s", path);
      const std::int64_t id = file_id;
      std::set<std::string>* names = &changed_names;
      auto remove = [this, id, names] {
        for (const models::Symbol& symbol : repository_.get_symbols_by_file(id)) names->insert(symbol.name());
        steps_.delete_stored_file(id);
      };
      co_await deleter.run(std::move(remove));
      stats_.files_deleted += 1;
      if (i % 50 == 0) co_await yield_to_loop();
    }
    // A removal moves module paths even when the file defined nothing.
    if (!changed_names.empty() || !files_to_delete.empty() || recovering) {
      stats_.finalizing = true;
      stats_.finalize_phase = "pending_refs";
      stats_.finalize_total = 1;
      stats_.finalize_processed = 0;
      co_await steps_.report_progress();
      const std::set<std::string>* names = &changed_names;
      auto rebind = [this, names, recovering] {
        if (parts_.hooks._before_pending_resolution) parts_.hooks._before_pending_resolution();
        const std::int64_t made = steps_.resolve_pending(*names);
        return made + steps_.end_marked_pass(recovering);
      };
      const std::int64_t resolved = co_await deleter.run(std::move(rebind));
      stats_.edges_added += resolved;
      if (resolved > 0) logger().info("Resolved %d pending references in delta index", resolved);
      stats_.finalizing = false;
      stats_.finalize_phase.clear();
      stats_.finalize_total = 0;
      stats_.finalize_processed = 0;
    } else if (marked) {
      auto end = [this] { return steps_.end_marked_pass(false); };
      co_await deleter.run(std::move(end));
    }
    // A file that failed to index has no row to remove, only its index error.
    if (!*stopped_early) {
      const std::unordered_set<std::string_view>* kept = &disk_paths;
      auto forget = [this, kept] { steps_.clear_index_errors_except(*kept); };
      co_await deleter.run(std::move(forget));
    }
    co_await deleter.run([this] { steps_.record_skipped_files(); });
    // For the next process: what this pass read of the files' imports.
    co_await deleter.run([this] { steps_.save_kept_tables(true); });
  }
  const double delete_time = now_seconds() - delete_start;

  repository_.clear_query_cache();
  const double total_time = now_seconds() - total_start;
  const std::int64_t files_processed = stats_.files_added + stats_.files_updated;
  if (files_processed > 0 || stats_.errors > 0) {
    stats_.record_completion("delta", total_time, files_processed, stats_.errors);
  }
  logger().info(
      "Delta index complete: %d added, %d updated, %d deleted, %d symbols, %d edges, %d errors in %.2fs "
      "(discovery: %.2fs, indexing: %.2fs, deletions: %.2fs)",
      stats_.files_added, stats_.files_updated, stats_.files_deleted, stats_.symbols_added,
      stats_.edges_added, stats_.errors, total_time, discovery_time, index_time, delete_time);
  stats_.last_updated = utils::timefmt::isoformat(utils::timefmt::now_local());

  if (files_processed > 0 || stats_.files_deleted > 0) {
    co_await steps_.refresh_report(false);
  } else if (steps_.refreshes_report() &&
             (!report_file_exists(report_path(parts_.repo_root)) || refresh_pending(parts_.repo_root))) {
    co_await steps_.refresh_report(true);
  }
  co_return;
}

}  // namespace halvet_mordane::workers
