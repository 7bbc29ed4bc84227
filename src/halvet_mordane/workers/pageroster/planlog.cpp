// plan-log.jsonl, the audit trail of plan amendments: one JSON line per pinning that changed something.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/pageroster.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.pageroster");
  return log;
}

// Appends with O_APPEND, so a line is never interleaved with another writer's; O_NOFOLLOW keeps a
// link planted under the log's name from sending the line out of the page set, and O_NONBLOCK keeps
// a FIFO there from stalling the build (the type is checked before anything is written).
void append_line(const fs::path& path, std::string_view line) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) throw utils::OSError::from_errno("open", path.string());
  utils::safe_open::FileDescriptor owned(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw utils::OSError::from_errno("fstat", path.string());
  if (!S_ISREG(status.st_mode)) throw utils::ValueError("Not a regular file: " + path.string());
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("write", path.string());
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The newest kPlanLogKeep lines of the log when it holds more than kPlanLogTrimAbove, else
// nothing. A last line without its line feed counts as a line. Read in blocks, remembering only where
// the newest lines start, so a log of any size costs no more memory than the lines kept.
std::optional<std::string> trimmed_log(const fs::path& wiki_dir) {
  const utils::safe_open::ConfinedRoot root(wiki_dir);
  utils::safe_open::OpenedFile opened = root.open_regular(kPlanLogName);
  const int fd = opened.fd.get();
  std::deque<off_t> starts{0};  // where each of the newest lines begins
  std::size_t lines = 0;
  off_t offset = 0;
  bool open_line = false;
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("read", std::string(kPlanLogName));
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      open_line = block[i] != '\n';
      if (open_line) continue;
      ++lines;
      starts.push_back(offset + i + 1);
      if (starts.size() > kPlanLogKeep + 1) starts.pop_front();
    }
    offset += got;
  }
  if (open_line) ++lines;
  if (lines <= kPlanLogTrimAbove) return std::nullopt;
  // With a final line feed the last start is the end of the file, not a line.
  if (!open_line) starts.pop_back();
  while (starts.size() > kPlanLogKeep) starts.pop_front();
  const off_t keep_from = starts.front();
  std::string tail(static_cast<std::size_t>(offset - keep_from), '\0');
  std::size_t filled = 0;
  while (filled < tail.size()) {
    const ssize_t got =
        ::pread(fd, tail.data() + filled, tail.size() - filled, keep_from + static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("read", std::string(kPlanLogName));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  tail.resize(filled);
  return tail;
}

}  // namespace

void append_plan_log(const fs::path& wiki_dir, const std::vector<PageJson>& amendments, bool replan) {
  if (amendments.empty()) return;
  try {
    utils::timefmt::DateTime now = utils::timefmt::now_local();
    now.microsecond = 0;
    PageJson entry = PageJson::object();
    entry["at"] = utils::timefmt::isoformat(now);
    entry["replan"] = replan;
    entry["amendments"] = amendments;
    fs::create_directories(wiki_dir);
    const fs::path path = wiki_dir / kPlanLogName;
    append_line(path, utils::pyjson::dumps(entry) + "\n");
    // The rename replaces a link at the path rather than writing through it.
    if (const std::optional<std::string> kept = trimmed_log(wiki_dir))
      utils::write_file_atomically(path, *kept);
  } catch (...) {
    logger().log_message(journalkit::Level::warning, "could not append wiki plan log",
                         std::current_exception());
  }
}

}  // namespace halvet_mordane::workers
