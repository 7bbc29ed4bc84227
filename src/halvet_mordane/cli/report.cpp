// `halvet-mordane report`: REPORT.md and graph.json written from the index as it stands.

#include <fmt/format.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/workers/briefsmith.h"

namespace halvet_mordane::cli {

namespace fs = std::filesystem;

namespace {

// Whether a file is at `index_path`; a link or anything but a regular file there is refused with the
// errors of utils::safe_open::open_regular_no_follow.
bool index_file_exists(const fs::path& index_path) {
  try {
    utils::safe_open::open_regular_no_follow(index_path.string());
    return true;
  } catch (const models::SymlinkError&) {
    throw;
  } catch (const utils::OSError& error) {
    if (error.error_number() == ENOENT) return false;
    throw;
  }
}

}  // namespace

int run_report(const std::optional<std::string>& repo) {
  std::string problem;
  const std::optional<fs::path> root = resolve_repository(repo, problem);
  if (!root) {
    std::cerr << "halvet-mordane report: error: " << problem << "\n";
    return kExitNotRepository;
  }
  const fs::path index_path = workers::index_db_path(*root);
  // Held until the report files are in place: a rebuild must not replace the index meanwhile.
  std::optional<workers::IndexLock> lock;
  bool indexed = false;
  try {
    workers::verify_index_directory(*root);
    std::error_code missing;
    if (fs::is_directory(fs::symlink_status(index_path.parent_path(), missing))) {
      lock.emplace(lock_index_directory("report", *root));
      indexed = index_file_exists(index_path);
    }
  } catch (const std::exception& failure) {
    std::cerr << "halvet-mordane report: error: cannot write the report of " << root->string() << ": "
              << utils::plain_error_text(failure) << "\n";
    return kExitFailed;
  }
  if (!indexed) {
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
              << " could not be written: " << utils::plain_error_text(failure) << "\n";
    return kExitFailed;
  }
  return 0;
}

}  // namespace halvet_mordane::cli
