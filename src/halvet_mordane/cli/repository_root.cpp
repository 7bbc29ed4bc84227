// Finding the repository an index command works on, and taking its index directory's write lock.

#include <iostream>
#include <system_error>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"

namespace halvet_mordane::cli {

// Takes the given path, or the root found from the current directory when none is given, and lets
// git name the top level, so a subdirectory yields its repository's root. On failure it returns
// nothing and leaves the reason in `problem` for the caller to print.
std::optional<std::filesystem::path> resolve_repository(const std::optional<std::string>& repo,
                                                        std::string& problem) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path start = repo ? fs::absolute(*repo, error) : utils::find_repo_root();
  // `error` from making the path absolute is tested first, because `is_directory` reuses the same
  // variable and would overwrite it.
  if (error || !fs::is_directory(start, error)) {
    problem = "not a directory: " + (repo ? *repo : start.string());
    return std::nullopt;
  }
  const utils::GitResult top = utils::run_git_command(start, {"rev-parse", "--show-toplevel"});
  const std::string root = utils::text::strip(top.out);
  if (top.code != 0 || root.empty()) {
    problem = "not a git repository: " + start.string();
    return std::nullopt;
  }
  return fs::path(root);
}

workers::IndexLock lock_index_directory(std::string_view command, const std::filesystem::path& root) {
  // `command` is captured as a view, so its text must outlive the callback.
  return workers::lock_index(root, [command] {
    std::cerr << "halvet-mordane " << command
              << ": waiting for another rebuild or report of this index to finish\n";
  });
}

}  // namespace halvet_mordane::cli
