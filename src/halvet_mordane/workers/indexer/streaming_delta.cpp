// The streaming delta pass: the full pass's pipeline over the files a delta pass selected. It leaves
// `last_updated` to the delta pass, which sets it once the removals are done too.

#include "halvet_mordane/workers/indexer.h"

namespace halvet_mordane::workers {

asio::awaitable<std::set<std::string>> Indexer::_delta_index_streaming(
    std::vector<std::filesystem::path> files_to_index) {
  co_return co_await _run_pipeline(std::move(files_to_index), PipelineKind::delta);
}

}  // namespace halvet_mordane::workers
