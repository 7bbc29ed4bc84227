#pragma once

// The index made anew: built from scratch in a staging file beside the live one and moved onto it in
// one transaction only once the build has finished, so that a failed or interrupted build leaves the
// live index as it was, never empty or half built. `halvet-mordane rebuild` and the standalone
// server's clearing reindex both build this way, each holding the index directory's write lock.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/indexer.h"

namespace halvet_mordane::workers {

// The SQLite side files of an index file: its name with these appended.
inline constexpr std::array<std::string_view, 3> kIndexSideFileSuffixes = {"-wal", "-shm", "-journal"};

// Removes the index file `db_path` and its side files where they exist; failures are ignored.
void remove_index_files(const std::filesystem::path& db_path);

// The live index as it was opened, and where an earlier file that was no database went.
struct OpenedIndex {
  storage::Repository repository;
  // The damaged file's new name, when one was moved aside to make room for a fresh index.
  std::optional<std::filesystem::path> moved_aside;
};

// Opens (creating or migrating) the index at `db_path` with storage::create_repository. The index is
// derived data, so a file SQLite finds is no database or is corrupt does not stop its owner: it and
// its side files are renamed to "<name>.corrupt-<UTC time>" in the same directory, a warning is
// logged, and a fresh index is made. Any other failure (no permission, a busy file, a link) is thrown
// as create_repository throws it and nothing is moved. `held` is the index directory's write lock,
// so that no other writer is using the file that goes.
OpenedIndex open_index_or_move_aside(const IndexLock& held, const std::filesystem::path& db_path,
                                     const std::filesystem::path& repo_root);

// Whether `error` says that SQLite found the file is not a database or is corrupt.
bool is_damaged_index_error(const std::exception& error) noexcept;

struct RestageOptions {
  // Files to index; nothing means every file discovery lists, and a discovery its limits cut short
  // fails the build rather than replace the whole index with a part of it.
  std::optional<std::vector<std::filesystem::path>> paths;
  // Carry the live file's own tables (memories, pages, decisions, ...) into the new index; off for a
  // live file that came from elsewhere (storage::AdoptOptions::keep_live_tables).
  bool keep_live_tables = true;
  // Called on the caller's executor with the build's progress, every `progress_interval`, while the
  // files are indexed.
  std::function<void(const IndexStats&)> on_progress;
  std::chrono::milliseconds progress_interval{200};
};

// What a finished build made.
struct RestageResult {
  // The pass's own statistics.
  IndexStats stats;
  // What the live index holds now, per table.
  storage::TableCounts stored;
};

// Builds the whole index of `repo_root` in a staging file of its own beside `live` (same page size,
// indexes made once their rows are stored, every reference checked), adopts it into `live` keeping
// the pass's own index errors, clears `live`'s query cache and publishes the report of the new index.
// Staging files of runs that crashed are removed first, and this run's own whether it succeeds or
// fails. `held` is the index directory's write lock, kept by the caller until this has finished.
// Throws what the build or the adoption throws, with `live` unchanged. Blocks its loop while the
// last indexes are made and while the staging file is adopted.
asio::awaitable<RestageResult> rebuild_index_via_staging(const IndexLock& held, storage::Repository& live,
                                                         std::filesystem::path repo_root,
                                                         RestageOptions options);

}  // namespace halvet_mordane::workers
