// The streaming delta pass: the full pass's pipeline over the files a delta pass selected. It leaves
// `last_updated` to the delta pass, which sets it once the removals are done too.

#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/delta_pass.h"
#include "halvet_mordane/workers/indexer/pipeline.h"

namespace halvet_mordane::workers {

asio::awaitable<std::set<std::string>> DeltaPass::index_streaming(
    std::vector<std::filesystem::path> files_to_index) {
  co_return co_await IndexPipeline(parts_).run(std::move(files_to_index), PipelineKind::delta);
}

asio::awaitable<std::set<std::string>> Indexer::_delta_index_sequential(
    std::vector<std::filesystem::path> files_to_index) {
  DeltaPass pass(_pass_parts());
  co_return co_await pass.index_sequential(std::move(files_to_index));
}

}  // namespace halvet_mordane::workers
