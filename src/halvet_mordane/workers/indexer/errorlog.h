#pragma once

// The append-only error log errors.jsonl of an indexer (errorlog.cpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet_mordane::workers {

// Text details of an error-log record, in order.
using ErrorDetails = std::vector<std::pair<std::string, std::string>>;

// Appends one ASCII JSON line per failure to errors.jsonl. Each record is one write to a file opened
// for appending, so records of concurrent threads never interleave within a line; nothing reads,
// rotates or truncates the file.
class ErrorLogger {
 public:
  // Creates the parent directory of `log_path` and its missing ancestors; a failure is thrown. When
  // `log_path` lies below `repo_root`, a symbolic link on its way below the root is refused, here
  // (utils::ValueError) and at every write (the record is then lost with a warning), and the file
  // itself is never opened through a link. The file is created owner-only.
  explicit ErrorLogger(std::filesystem::path log_path,
                       const std::optional<std::filesystem::path>& repo_root = std::nullopt);

  std::filesystem::path log_path;
  // The repository root below which `log_path` lies, if given and so.
  std::optional<std::filesystem::path> confined_to;

  // Never fails: a write that fails is logged as a warning and the record is lost.
  void log_error(std::string_view file_path, std::string_view error_type, std::string_view message,
                 const ErrorDetails& details = {}) const;

 private:
  void verify_no_links_on_the_way() const;
};

}  // namespace halvet_mordane::workers
