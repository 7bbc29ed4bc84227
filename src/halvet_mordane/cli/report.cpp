// `halvet-mordane report`: REPORT.md and graph.json written from the index as it stands.

#include <fmt/format.h>

#include <iostream>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/briefsmith.h"

namespace halvet_mordane::cli {

namespace fs = std::filesystem;

int run_report(const std::optional<std::string>& repo) {
  std::string problem;
  const std::optional<fs::path> root = resolve_repository(repo, problem);
  if (!root) {
    std::cerr << "halvet-mordane report: error: " << problem << "\n";
    return kExitNotRepository;
  }
  const fs::path index_path = workers::index_db_path(*root);
  std::error_code error;
  if (!fs::is_regular_file(index_path, error)) {
    std::cerr << "halvet-mordane report: error: no index at " << index_path.string()
              << "; run 'halvet-mordane rebuild' first\n";
    return kExitFailed;
  }
  try {
    storage::Repository repository = storage::create_repository(index_path, *root);
    workers::WriteReportOptions options;
    options.force = true;
    options.swallow_errors = false;
    const std::optional<fs::path> report = workers::write_report(repository, *root, options);
    repository.close();
    if (!report) throw std::runtime_error("the report file was not written");
    std::cout << "Report: " << report->string() << "\nGraph: " << workers::graph_path(*root).string() << "\n";
  } catch (const std::exception& failure) {
    std::cerr << "halvet-mordane report: error: the report of " << root->string()
              << " could not be written: " << failure.what() << "\n";
    return kExitFailed;
  }
  return 0;
}

}  // namespace halvet_mordane::cli
