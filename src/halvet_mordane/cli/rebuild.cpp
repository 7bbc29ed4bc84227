// `halvet-mordane rebuild`: the repository indexed from scratch. The new index is built in a staging
// file beside the live one and moved onto it in one transaction only once the build has finished, so
// that a failed or interrupted run leaves the live index as it was, never empty or half built.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/restage.h"

namespace halvet_mordane::cli {

namespace fs = std::filesystem;

namespace {

// The live index and its side files may quote the repository's source: owner-only. A new index file
// is made so when it is opened, and SQLite gives the side files it creates the main file's mode; files
// left by an older release are ours by name in our directory and are tightened before they are opened.
void make_index_files_private(const fs::path& live) {
  workers::make_owner_only(live);
  for (std::string_view suffix : workers::kIndexSideFileSuffixes)
    workers::make_owner_only(fs::path(live.string().append(suffix)));
}

// One progress line, rewritten in place: percentage, phase and how far the phase has come.
std::string progress_line(const workers::IndexStats& stats) {
  std::string line = fmt::format("{:3d}% {}", stats.progress(), stats.phase_description());
  if (std::optional<std::string> detail = stats.phase_progress_detail()) {
    line += " " + *detail;
  } else if (stats.total_files > 0) {
    line += fmt::format(" {}/{} files", stats.files_processed, stats.total_files);
  }
  return line;
}

void show_progress(const workers::IndexStats& stats) {
  std::fprintf(stderr, "\r\033[K%s", progress_line(stats).c_str());
  std::fflush(stderr);
}

// Whether the live index's own tables may be carried into the new one. Not when git tracks the index
// directory: the file then came with the repository, from whoever committed it.
bool live_tables_can_be_kept(const fs::path& root, const fs::path& live_path) {
  const std::string directory = live_path.parent_path().lexically_relative(root).generic_string();
  const utils::GitResult tracked = utils::run_git_command(root, {"ls-files", "-z", "--", directory});
  if (tracked.code != 0 || tracked.out.empty()) return true;
  std::cerr
      << "halvet-mordane rebuild: warning: git tracks " << directory
      << "/ in this repository; the index committed there is not trusted, so it is made afresh and "
         "nothing is carried over from it (memories, wiki pages, decisions and tool health start empty)\n";
  return false;
}

int fail(const std::string& message) {
  std::cerr << "halvet-mordane rebuild: error: " << message << "\n";
  return kExitFailed;
}

}  // namespace

int run_rebuild(const std::optional<std::string>& repo) {
  std::string problem;
  const std::optional<fs::path> root = resolve_repository(repo, problem);
  if (!root) {
    std::cerr << "halvet-mordane rebuild: error: " << problem << "\n";
    return kExitNotRepository;
  }
  const auto started = std::chrono::steady_clock::now();
  const fs::path live_path = workers::index_db_path(*root);

  // Held until everything below is done with the index directory.
  std::optional<workers::IndexLock> lock;
  std::optional<storage::Repository> live;
  workers::RestageOptions options;
  try {
    workers::prepare_index_directory(*root);
    lock.emplace(lock_index_directory("rebuild", *root));
    make_index_files_private(live_path);
    // A committed index is not opened at all: its schema or its very header could keep the migration
    // below from succeeding, and nothing of it would be carried over anyway. Git still has its content.
    options.keep_live_tables = live_tables_can_be_kept(*root, live_path);
    if (!options.keep_live_tables) workers::remove_index_files(live_path);
    // Opening migrates an index written by an older version before anything else touches it.
    workers::OpenedIndex opened = workers::open_index_or_move_aside(*lock, live_path, *root);
    // Said on standard output beside the summary: the run goes on, and the user may want the old file.
    if (opened.moved_aside) {
      std::cout << "The index " << live_path.string() << " was not a readable database; it was moved to "
                << opened.moved_aside->string() << " and is made afresh\n";
    }
    live.emplace(std::move(opened.repository));
  } catch (const std::exception& error) {
    return fail(
        fmt::format("cannot open the index {}: {}", live_path.string(), utils::plain_error_text(error)));
  }

  const bool on_terminal = ::isatty(STDERR_FILENO);
  if (on_terminal) options.on_progress = show_progress;
  workers::RestageResult rebuilt;
  try {
    utils::aio::Loop loop;
    rebuilt =
        loop.run_until_complete(workers::rebuild_index_via_staging(*lock, *live, *root, std::move(options)));
  } catch (const std::exception& error) {
    if (on_terminal) std::fprintf(stderr, "\n");
    return fail(fmt::format("the index {} could not be rebuilt ({}); it was left as it was",
                            live_path.string(), utils::plain_error_text(error)));
  }
  if (on_terminal) std::fprintf(stderr, "\r\033[K");
  live->close();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // What the index holds now: the pass also counts files it skipped and edges the store already had.
  auto rows_of = [&rebuilt](std::string_view table) {
    for (const auto& [name, count] : rebuilt.stored) {
      if (name == table) return count;
    }
    return std::int64_t{0};
  };
  std::cout << fmt::format("Rebuilt {}: {} files, {} symbols, {} edges, {} errors in {:.2f}s\n",
                           live_path.string(), rows_of("files"), rows_of("symbols"), rows_of("edges"),
                           rebuilt.stats.errors, seconds);
  return 0;
}

}  // namespace halvet_mordane::cli
