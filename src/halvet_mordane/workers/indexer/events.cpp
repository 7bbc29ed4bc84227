// File-system events between passes, applied one after another on the loop thread: a deleted file
// leaves the index, a created or modified one is indexed, a moved one leaves under its old path and is
// indexed under its new one.

#include "halvet_mordane/monitors/changeguard.h"
#include "halvet_mordane/workers/indexer.h"

namespace halvet_mordane::workers {

asio::awaitable<void> Indexer::handle_events(std::vector<monitors::FileEvent> events) {
  _refresh_settings();
  for (const monitors::FileEvent& event : events) {
    switch (event.event_type) {
      case monitors::FileEventType::DELETED:
        // Also for a file that is not indexed: one that failed to index leaves its index error.
        co_await delete_file(event.path);
        break;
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
