// Removing a file from the index. The edges that other files had into it are first kept as pending
// references, so that they come back once a file defining those names is indexed (a move, a restore).
// A file that leaves the index takes its index errors with it, also one that never indexed.

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

void Indexer::_delete_file_sync(std::int64_t file_id) {
  // One transaction: a failure half-way used to leave the saved pending references committed, and the
  // retry saved them a second time.
  repository.db->transaction([&](storage::Cursor&) {
    // Reads the target symbols, so it has to come before they are deleted.
    repository.save_incoming_edges_as_pending(file_id);
    if (std::optional<storage::Row> row =
            repository.db->fetchone("SELECT path FROM files WHERE id = ?", {file_id})) {
      _clear_index_errors(storage::as_text((*row)[0]));
    }
    repository.delete_symbols_for_file(file_id);
    repository.delete_edges_for_file(file_id);
    repository.delete_file(file_id);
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
  _delete_file_sync(*stored->id());
  stats.files_deleted += 1;
  return true;
}

asio::awaitable<bool> Indexer::delete_file(std::filesystem::path file_path) {
  co_return delete_file_sync(file_path);
}

}  // namespace halvet_mordane::workers
