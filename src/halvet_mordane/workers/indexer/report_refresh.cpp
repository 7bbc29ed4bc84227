// The report refresh after a pass: best effort, off the loop, since the report runs git and aggregate
// queries. The report writer rate-limits unforced refreshes and coalesces concurrent ones.

#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/passes.h"

namespace halvet_mordane::workers {

asio::awaitable<void> Indexer::_refresh_report(bool force) {
  if (!_refresh_report_enabled) co_return;
  storage::Repository* target = &repository;
  const std::filesystem::path root = repo_root;
  // Failures are logged by the writer itself ("Repo report generation failed") and never fail a pass.
  auto generate = [target, root, force] {
    WriteReportOptions options;
    options.force = force;
    options.swallow_errors = true;
    write_report(*target, root, options);
  };
  co_await indexer_passes::run_off_loop("report", std::move(generate));
}

}  // namespace halvet_mordane::workers
