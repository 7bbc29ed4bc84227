#pragma once

// What the passes of an indexer note about files that did not index as they should, for whoever runs
// the passes and the index status (failures.cpp): files stored from a parse that met syntax errors,
// files whose store failed to write, and the files a pass left out and why.
//
// Threads: safe from any thread; each of the three has its own lock, since the pipeline's writer,
// discovery on a pool thread, the reads of a pass on the loop and the status reader share them.

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/workers/indexer/records.h"
#include "halvet_mordane/workers/indexer/stats.h"

namespace halvet_mordane::storage {
struct SkippedFileCounts;
}

namespace halvet_mordane::workers {

class FailureNotes {
 public:
  // Files stored from a parse that met syntax errors are noted, so that whoever runs the passes can
  // try them again once an editor has finished writing them; a later clean store of the file drops
  // the note.
  void note_syntax_errors(const std::string& relative_path, bool syntax_errors);
  // The noted files, sorted, and forgets them.
  std::vector<std::string> take_syntax_error_files();

  // A file whose store failed to write is noted for a retry, and the index is said to be failing to
  // write from then on. Any other outcome for a noted file (stored, found unchanged, gone, failed for a
  // reason of its own) settles it, and once none waits the index writes again. Whoever runs the passes
  // notes a pass that failed to write under a name of its own the same way.
  void note_write_failure(const std::string& relative_path, std::string_view message);
  void settle_write_retry(const std::string& relative_path);
  // The failure while writes fail, with the number of files waiting; nothing once they succeed again.
  std::optional<WriteFailure> write_failure() const;
  // The files waiting to be stored again, sorted.
  std::vector<std::string> write_failed_files() const;

  // The record of the files a pass leaves out, each path once by reason (repository-relative where it
  // lies below the root). The discovery step starts it afresh; each file is logged as a warning when
  // it enters the record: once per file and pass, however often it is read again.
  void restart_skipped_files();
  void note_skipped_file(SkipReason reason, const std::string& path, std::string_view detail);
  storage::SkippedFileCounts skipped_file_counts();

 private:
  std::mutex syntax_errors_lock_;  // guards syntax_error_files_
  std::set<std::string> syntax_error_files_;
  mutable std::mutex write_failures_lock_;  // guards the two below
  std::set<std::string> write_failed_files_;
  std::optional<WriteFailure> write_failure_;
  std::mutex skipped_files_lock_;                       // guards skipped_files_
  std::array<std::set<std::string>, 3> skipped_files_;  // by SkipReason
};

}  // namespace halvet_mordane::workers
