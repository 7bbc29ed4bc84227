// File-system events between passes, applied one after another on the loop thread: a deleted file
// leaves the index, a created or modified one is indexed, a moved one leaves under its old path and is
// indexed under its new one.

#include "halvet_mordane/monitors/changeguard.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

asio::awaitable<void> Indexer::handle_events(std::vector<monitors::FileEvent> events) {
  for (const monitors::FileEvent& event : events) {
    switch (event.event_type) {
      case monitors::FileEventType::DELETED: {
        const std::optional<std::filesystem::path> relative =
            indexer_detail::lexically_below(event.path, repo_root);
        if (relative && repository.get_file_by_path(relative->string())) co_await delete_file(event.path);
        break;
      }
      case monitors::FileEventType::CREATED:
      case monitors::FileEventType::MODIFIED:
        co_await index_file(event.path);
        break;
      case monitors::FileEventType::MOVED:
        if (event.old_path) co_await delete_file(*event.old_path);
        co_await index_file(event.path);
        break;
    }
  }
}

}  // namespace halvet_mordane::workers
