// Removing a file from the index. The edges that other files had into it are first kept as pending
// references, so that they come back once a file defining those names is indexed (a move, a restore).
// A file that leaves the index takes its index errors with it, also one that never indexed. What
// referred to it is bound again as a rebuild without the file would bind it.

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

void Indexer::_delete_file_sync(std::int64_t file_id) {
  // One transaction: a failure half-way used to leave the saved pending references committed, and the
  // retry saved them a second time.
  repository.transaction([&] {
    const std::optional<models::File> file = repository.get_file_by_id(file_id);
    _note_file_set_change();
    // Whatever referred to the file's names binds elsewhere now, or waits.
    const bool code = file && indexer_detail::is_code_language(file->language());
    const std::vector<models::Symbol> symbols =
        code ? repository.get_symbols_by_file(file_id) : std::vector<models::Symbol>();
    if (code) _note_stored_passed_on(file_id);
    // Reads the target symbols, so it has to come before they are deleted.
    repository.save_incoming_edges_as_pending(file_id);
    if (file) _clear_index_errors(file->path());
    repository.delete_edges_for_file(file_id);
    repository.delete_symbols_for_file(file_id);
    repository.delete_file(file_id);
    if (code) _note_removed_file(file_id, file->path(), symbols);
    if (file && file->path().ends_with(".go")) _reference_notes.note_go_types_changed();
  });
}

bool Indexer::delete_file_sync(const std::filesystem::path& file_path) {
  const std::optional<std::filesystem::path> relative = indexer_detail::lexically_below(file_path, repo_root);
  if (!relative) return false;
  const std::optional<models::File> stored = repository.get_file_by_path(relative->string());
  if (!stored || !stored->id()) {
    _clear_index_errors(relative->string());
    return false;
  }
  // The removal and what it binds again land together, as a stored file and its edges do: a process
  // that ends between the two would leave the callers of the file's names unbound for good.
  const std::int64_t made = repository.transaction([&] {
    _delete_file_sync(*stored->id());
    return _pending._process_pending_references({});
  });
  stats.files_deleted += 1;
  stats.edges_added += made;
  return true;
}

asio::awaitable<bool> Indexer::delete_file(std::filesystem::path file_path) {
  co_return delete_file_sync(file_path);
}

}  // namespace halvet_mordane::workers
