// The index error log: one ASCII JSON object per line, appended with a single write per record.

#include "halvet_mordane/workers/indexer/errorlog.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

// File names and OS messages may carry bytes that are not UTF-8; the line must stay valid JSON.
std::string as_text(std::string_view value) {
  if (utils::text::is_valid_utf8(value)) return std::string(value);
  return utils::text::decode_utf8_replace(value);
}

// Writes the whole line with as few calls as the kernel allows; O_APPEND keeps each call at the end.
// The records quote the repository's files: owner-only, also in a file an older release made.
void append_line(const std::filesystem::path& path, const std::string& line) {
  const int fd = utils::safe_open::open_private_append(path).release();
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      errno = error_number;
      throw utils::OSError::from_errno("write", path.string());
    }
    written += static_cast<std::size_t>(count);
  }
  if (::close(fd) != 0 && errno != EINTR) throw utils::OSError::from_errno("close", path.string());
}

// A log below the repository's root must not be written through a link the repository commits on
// its way; one elsewhere is where its caller chose.
std::optional<std::filesystem::path> root_above(const std::filesystem::path& log_path,
                                                const std::optional<std::filesystem::path>& repo_root) {
  if (!repo_root || !indexer_detail::lexically_below(std::filesystem::absolute(log_path),
                                                     std::filesystem::absolute(*repo_root)))
    return std::nullopt;
  return repo_root;
}

}  // namespace

ErrorLogger::ErrorLogger(std::filesystem::path path, const std::optional<std::filesystem::path>& repo_root)
    : log_path(std::move(path)), confined_to(root_above(log_path, repo_root)) {
  verify_no_links_on_the_way();
  if (log_path.has_parent_path()) std::filesystem::create_directories(log_path.parent_path());
  verify_no_links_on_the_way();
}

void ErrorLogger::verify_no_links_on_the_way() const {
  if (confined_to) utils::safe_open::verify_no_symlinks_below(*confined_to, log_path.parent_path());
}

void ErrorLogger::log_error(std::string_view file_path, std::string_view error_type, std::string_view message,
                            const ErrorDetails& details) const {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["timestamp"] = utils::timefmt::isoformat(utils::timefmt::now_local());
  record["file"] = as_text(file_path);
  record["type"] = as_text(error_type);
  record["message"] = as_text(message);
  if (!details.empty()) {
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    for (const auto& [key, value] : details) extra[as_text(key)] = as_text(value);
    record["details"] = std::move(extra);
  }
  try {
    // The directory may have become a link since the logger was made (a checkout can put one there).
    verify_no_links_on_the_way();
    append_line(log_path, utils::pyjson::dumps(record) + "\n");
  } catch (const std::exception& error) {
    indexer_detail::logger().warning("Failed to write to error log: %s", error.what());
  }
}

}  // namespace halvet_mordane::workers
