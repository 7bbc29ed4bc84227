// The rows of `index_errors`: one per file that failed to index, by its repository-relative path,
// which the index health counts. A file's latest failure replaces its earlier ones, so that passes over
// a file that keeps failing do not make the index look worse each time, and the row goes once the file
// indexes cleanly or leaves the index. Each write runs where it is called, on the thread that writes
// the pass's database; a failure of its own is logged as a warning and never fails the pass.
//
// Beside them, the record of the files a pass leaves out and why, which the index status counts. The
// discovery step starts it afresh with the names it could not list, each read that skips a file adds
// to it, and the full and delta passes store its counts at their end
// (Repository::record_skipped_files), so that the index status shows what the last pass left out; a
// full pass over given files, which discovers nothing, adds to the record of the discovery before it.

#include <sqlite3.h>

#include <cerrno>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/failure_notes.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

using indexer_detail::logger;

namespace {

// OS messages may quote file names that are not UTF-8; whoever reads the rows expects text.
std::string readable_text(std::string_view value) {
  if (utils::text::is_valid_utf8(value)) return std::string(value);
  return utils::text::decode_utf8_replace(value);
}

}  // namespace

std::pair<std::string, std::string> indexer_detail::split_error(const std::string& error) {
  const std::size_t colon = error.find(": ");
  if (colon == std::string::npos) return {error, error};
  return {error.substr(0, colon), error.substr(colon + 2)};
}

void Indexer::_record_index_error(const std::string& relative_path, std::string_view error_type,
                                  std::string_view message) {
  // Best effort, like the error log: the health record must not fail the pass that found the error.
  try {
    repository.replace_index_error(relative_path, error_type, readable_text(message));
  } catch (const std::exception& error) {
    logger().warning("Failed to record the index error of %s: %s", relative_path, error.what());
  }
}

void Indexer::_record_index_error_at(const std::filesystem::path& file_path, std::string_view error_type,
                                     std::string_view message) {
  // A path outside the repository is no file of the index.
  if (const std::optional<std::string> relative = _relative_inside_repo(file_path)) {
    _record_index_error(*relative, error_type, message);
  }
}

void Indexer::_clear_index_errors(const std::string& relative_path) {
  try {
    repository.clear_index_errors(relative_path);
  } catch (const std::exception& error) {
    logger().warning("Failed to clear the index errors of %s: %s", relative_path, error.what());
  }
}

void Indexer::clear_index_errors_except(const std::unordered_set<std::string_view>& kept) {
  try {
    std::vector<storage::Params> gone;
    for (const std::string& path : repository.index_error_paths()) {
      if (!kept.contains(path)) gone.push_back({path});
    }
    if (!gone.empty()) repository.clear_index_errors_of(gone);
  } catch (const std::exception& error) {
    logger().warning("Failed to clear the index errors of removed files: %s", error.what());
  }
}

void FailureNotes::note_syntax_errors(const std::string& relative_path, bool syntax_errors) {
  const std::lock_guard guard(syntax_errors_lock_);
  if (syntax_errors) {
    syntax_error_files_.insert(relative_path);
  } else {
    syntax_error_files_.erase(relative_path);
  }
}

std::vector<std::string> FailureNotes::take_syntax_error_files() {
  const std::lock_guard guard(syntax_errors_lock_);
  std::vector<std::string> files(syntax_error_files_.begin(), syntax_error_files_.end());
  syntax_error_files_.clear();
  return files;
}

bool Indexer::is_write_failure(const std::exception& error) {
  const auto* database_error = dynamic_cast<const storage::DatabaseError*>(&error);
  if (database_error == nullptr) return false;
  switch (database_error->code() & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

void FailureNotes::note_write_failure(const std::string& relative_path, std::string_view message) {
  const std::lock_guard guard(write_failures_lock_);
  write_failed_files_.insert(relative_path);
  if (!write_failure_) {
    logger().warning("Index writes are failing (%s); the files are stored again once they succeed",
                     std::string(message));
    write_failure_ =
        WriteFailure{std::string(message), utils::timefmt::isoformat(utils::timefmt::now_local())};
  } else {
    write_failure_->message = message;
  }
}

void FailureNotes::settle_write_retry(const std::string& relative_path) {
  const std::lock_guard guard(write_failures_lock_);
  if (!write_failure_) return;
  write_failed_files_.erase(relative_path);
  if (!write_failed_files_.empty()) return;
  logger().info("Index writes succeed again (failing since %s)", write_failure_->since);
  write_failure_.reset();
}

std::optional<WriteFailure> FailureNotes::write_failure() const {
  const std::lock_guard guard(write_failures_lock_);
  if (!write_failure_) return std::nullopt;
  WriteFailure failure = *write_failure_;
  failure.files = write_failed_files_.size();
  return failure;
}

std::vector<std::string> FailureNotes::write_failed_files() const {
  const std::lock_guard guard(write_failures_lock_);
  return {write_failed_files_.begin(), write_failed_files_.end()};
}

// --- files left out ---

std::optional<SkipReason> skip_reason_of(const std::exception& error) {
  if (dynamic_cast<const utils::safe_open::FileTooLargeError*>(&error) != nullptr)
    return SkipReason::too_large;
  const auto* os_error = dynamic_cast<const utils::OSError*>(&error);
  // A link is never read, and a file deleted since discovery listed it is gone: neither is left out.
  if (os_error == nullptr || dynamic_cast<const utils::SymlinkError*>(&error) != nullptr ||
      os_error->error_number() == ENOENT || os_error->error_number() == ENOTDIR)
    return std::nullopt;
  return SkipReason::unreadable;
}

namespace {

constexpr std::array<std::string_view, 3> kSkipReasonNames{"name_not_utf8", "too_large", "unreadable"};

std::size_t slot(SkipReason reason) {
  return static_cast<std::size_t>(reason);
}

}  // namespace

void FailureNotes::restart_skipped_files() {
  const std::lock_guard guard(skipped_files_lock_);
  for (std::set<std::string>& paths : skipped_files_) paths.clear();
}

void FailureNotes::note_skipped_file(SkipReason reason, const std::string& path, std::string_view detail) {
  bool added = false;
  {
    const std::lock_guard guard(skipped_files_lock_);
    added = skipped_files_[slot(reason)].insert(path).second;
  }
  if (added) {
    logger().warning("Left out of the index (%s): %s: %s", kSkipReasonNames[slot(reason)],
                     utils::text::repr(path), readable_text(detail));
  }
}

storage::SkippedFileCounts FailureNotes::skipped_file_counts() {
  const std::lock_guard guard(skipped_files_lock_);
  const auto count = [this](SkipReason reason) {
    return static_cast<std::int64_t>(skipped_files_[slot(reason)].size());
  };
  return {count(SkipReason::name_not_utf8), count(SkipReason::too_large), count(SkipReason::unreadable)};
}

void Indexer::_restart_skipped_files(const std::vector<std::string>& names_not_utf8) {
  failures.restart_skipped_files();
  for (const std::string& name : names_not_utf8) {
    _note_skipped_file(SkipReason::name_not_utf8, repo_root / name, "its name is not UTF-8");
  }
}

void Indexer::_note_skipped_file(SkipReason reason, const std::filesystem::path& file_path,
                                 std::string_view detail) {
  failures.note_skipped_file(reason, _relative_inside_repo(file_path).value_or(file_path.string()), detail);
}

storage::SkippedFileCounts Indexer::skipped_file_counts() {
  return failures.skipped_file_counts();
}

void Indexer::record_skipped_files() {
  try {
    repository.record_skipped_files(skipped_file_counts());
  } catch (const std::exception& error) {
    logger().warning("Failed to record the files left out of the index: %s", error.what());
  }
}

}  // namespace halvet_mordane::workers
