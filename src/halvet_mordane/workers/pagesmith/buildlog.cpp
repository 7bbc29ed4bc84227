// log.md, the append-only audit trail of a branch's page set, and the lint summary of the last build.

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/pagestore.h"
#include "halvet_mordane/workers/pagesmith/write_lock.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::logger;

namespace {

constexpr std::string_view kLogHeader = "# Lorebook Log\n\nAppend-only audit trail (newest last).\n\n";
// Past this many bytes the log is rotated to its newest entries.
constexpr std::uintmax_t kLogRotateBytes = _LOG_MAX_ENTRIES * 200;
constexpr std::string_view kEntryStart = "## [";

void append_line(const fs::path& path, std::string_view line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  out << line << '\n';
  out.flush();
  if (!out) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
}

std::string rotated(const fs::path& path, const std::string& entry) {
  // A log far beyond the rotation size is read only as far as needed: the kept entries average no
  // more than a few hundred bytes, and a committed link to /dev/zero must not exhaust memory.
  // Bytes that are not UTF-8 are replaced: refusing them would leave a log above the rotation size
  // unable to take any entry ever again.
  const std::string text =
      utils::text::decode_utf8_replace(utils::safe_open::read_no_follow(path.string(), 64 * kLogRotateBytes));
  std::vector<std::string> entries;
  for (std::string& line : utils::text::splitlines(text)) {
    if (line.starts_with(kEntryStart)) entries.push_back(std::move(line));
  }
  entries.push_back(entry);
  if (entries.size() > _LOG_MAX_ENTRIES) entries.erase(entries.begin(), entries.end() - _LOG_MAX_ENTRIES);
  return std::string(kLogHeader) + utils::text::join(entries, "\n") + "\n";
}

// An exclusive advisory lock on the page-set directory for as long as it lives. The build appends
// under the page-set write lock, but the research-note filer and the lint action do not: without
// this, an entry appended between a rotation's read and its rename vanishes with the replaced file.
// The directory itself carries the lock, so the log's writers need no extra file in the committed
// page set. A file system without flock leaves the writers unserialised rather than the log unwritten.
class LogLock {
 public:
  explicit LogLock(const fs::path& wiki_dir) {
    fs::create_directories(wiki_dir);
    fd_ = utils::safe_open::FileDescriptor(::open(wiki_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) throw utils::OSError::from_errno("open", wiki_dir.string());
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EOPNOTSUPP || errno == ENOLCK) return;
      if (errno != EINTR) throw utils::OSError::from_errno("flock", wiki_dir.string());
    }
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
  // Closing the descriptor releases the lock.

 private:
  utils::safe_open::FileDescriptor fd_;
};

}  // namespace

void append_wiki_log(const fs::path& wiki_dir, std::string_view kind, std::string_view summary) {
  try {
    const fs::path target = wiki_dir / "log.md";
    const std::string entry = std::string(kEntryStart) + _now_iso() + "] " + std::string(kind) + " | " +
                              utils::text::join(utils::text::split(summary), " ");
    const LogLock lock(wiki_dir);
    const fs::file_status status = fs::symlink_status(target);
    if (!fs::is_regular_file(status)) {
      // Also what stands there when it is a link: the atomic write replaces it rather than writing
      // through it.
      if (fs::exists(status) && !fs::is_symlink(status))
        throw utils::ValueError("Not a regular file: " + target.string());
      _atomic_write(target, std::string(kLogHeader) + entry + "\n");
    } else if (fs::file_size(target) <= kLogRotateBytes) {
      append_line(target, entry);
    } else {
      _atomic_write(target, rotated(target, entry));
    }
  } catch (const std::exception& error) {
    logger().debug("wiki log append failed: %s", error.what());
  }
}

void PageSetStore::_append_log(std::string_view kind, std::string_view summary) {
  append_wiki_log(_paths.wiki_dir, kind, summary);
}

std::optional<InterruptedBuild> unfinished_build(const fs::path& wiki_dir) {
  const fs::path log = wiki_dir / "log.md";
  std::string text;
  try {
    text = utils::text::decode_utf8_replace(
        utils::safe_open::read_no_follow(log.string(), 64 * kLogRotateBytes));
  } catch (const std::exception& error) {
    logger().debug("Could not read %s: %s", log.string(), error.what());
    return std::nullopt;
  }
  // Entries read "## [time] kind | summary"; only the last of the build's own kinds counts.
  std::optional<InterruptedBuild> open_build;
  for (const std::string& line : utils::text::splitlines(text)) {
    if (!line.starts_with(kEntryStart)) continue;
    const std::size_t close = line.find("] ", kEntryStart.size());
    if (close == std::string::npos) continue;
    const std::size_t bar = line.find(" | ", close + 2);
    const std::string_view kind = std::string_view(line).substr(
        close + 2, bar == std::string::npos ? std::string::npos : bar - close - 2);
    if (kind == kBuildStartedKind) {
      open_build = InterruptedBuild{line.substr(kEntryStart.size(), close - kEntryStart.size())};
    } else if (kind == "build" || kind == kBuildFailedKind) {
      open_build.reset();
    }
  }
  return open_build;
}

std::optional<InterruptedBuild> interrupted_build(const fs::path& wiki_dir) {
  std::optional<InterruptedBuild> open_build = unfinished_build(wiki_dir);
  // A build of this very moment holds the lock; only a dead holder leaves it free or stale.
  if (open_build && !PageSetWriteLock::is_stale(wiki_dir / ".write.lock")) return std::nullopt;
  return open_build;
}

PageJson PageSetStore::_prior_lint_summary() {
  const PageJson manifest = read_json_object(_paths, _paths.manifest_path).value_or(PageJson::object());
  const auto stats = manifest.find("stats");
  if (stats == manifest.end() || !stats->is_object()) return PageJson::object();
  const auto lint = stats->find("lint");
  if (lint == stats->end() || !lint->is_object()) return PageJson::object();
  return *lint;
}

}  // namespace halvet_mordane::workers
