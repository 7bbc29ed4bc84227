// The page set's cross-process write lock, the choice of the pages a build must (re)write, the file
// back-fill of pages planned without files, and the retrieval chunks of a page with their vectors.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::logger;
using utils::safe_open::FileDescriptor;

struct PageStore::_HeldWriteLock {
  FileDescriptor fd;
};

namespace {

constexpr std::string_view kWriteLockName = ".write.lock";
constexpr int kAcquireAttempts = 3;
// A lock file holds a few dozen bytes; anything near this is not one of ours.
constexpr std::uint64_t kLockFileCap = 64 * 1024;

// --- process liveness -------------------------------------------------------------------------------

// The state letter of /proc/<pid>/stat, or nothing when the file cannot be read.
std::optional<char> proc_state(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The command name in parentheses may itself hold ") ", so the state follows the last one.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// --- the lock file ----------------------------------------------------------------------------------

std::string lock_payload(double at, const std::string& nonce) {
  PageJson payload = PageJson::object();
  payload["pid"] = static_cast<std::int64_t>(::getpid());
  payload["at"] = at;
  payload["nonce"] = nonce;
  return utils::pyjson::dumps(payload);
}

// The holder's pid and stamp as the file gives them; nothing for content that is not a JSON object
// of readable numbers (an empty or half-written file included).
struct LockStamp {
  std::int64_t pid = 0;
  double at = 0.0;
};

std::optional<PageJson> parse_lock(const std::string& bytes) {
  if (!utils::text::is_valid_utf8(bytes)) return std::nullopt;
  try {
    PageJson value = utils::pyjson::loads(bytes);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> pid_member(const PageJson& lock) {
  if (!lock.contains("pid")) return 0;
  const PageJson& pid = lock.at("pid");
  try {
    if (pid.is_number_integer()) return pid.get<std::int64_t>();
    if (pid.is_number_float()) {
      const double value = pid.get<double>();
      // Beyond the range of a pid anyway; refused rather than converted with undefined behaviour.
      if (!std::isfinite(value) || std::fabs(value) > 1e15) return std::nullopt;
      return static_cast<std::int64_t>(value);
    }
    if (pid.is_string()) return utils::text::parse_int(pid.get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> at_member(const PageJson& lock) {
  if (!lock.contains("at")) return 0.0;
  const PageJson& at = lock.at("at");
  std::optional<double> value;
  try {
    if (at.is_number()) value = at.get<double>();
    if (at.is_string()) value = utils::text::parse_float(at.get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A stamp that is not a finite time could never age out.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<LockStamp> stamp_of(const std::string& bytes) {
  const std::optional<PageJson> lock = parse_lock(bytes);
  if (!lock) return std::nullopt;
  const std::optional<std::int64_t> pid = pid_member(*lock);
  const std::optional<double> at = at_member(*lock);
  if (!pid || !at) return std::nullopt;
  return LockStamp{*pid, *at};
}

// Opens the lock file for reading without following a link or blocking on a FIFO.
std::optional<utils::safe_open::OpenedFile> open_lock(const fs::path& path) {
  try {
    return utils::safe_open::open_regular_no_follow(path.string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether some open description of the file holds its flock: the holder keeps it for as long as it
// holds the lock, and the kernel drops it when the holder exits, in whatever PID namespace or on
// whichever host sharing the file system the holder runs.
enum class FlockState { held, free, unknown };

FlockState probe_flock(const FileDescriptor& fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FlockState::held;
    return FlockState::unknown;  // a file system without flock: the pid has to do
  }
  ::flock(fd.get(), LOCK_UN);
  return FlockState::free;
}

bool take_flock(const FileDescriptor& fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void write_all(const FileDescriptor& fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd.get(), data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("write", path.string());
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// --- chunks -----------------------------------------------------------------------------------------

std::string join_lines(const std::vector<std::string>& lines) {
  return utils::text::strip(utils::text::join(lines, "\n"));
}

std::string heading_text(const std::string& line) {
  return utils::text::strip(utils::text::lstrip(line, "#"));
}

const std::string& citation_path(const PageJson& citation) {
  if (!citation.is_object() || !citation.contains("path")) throw utils::KeyError("path");
  return citation.at("path").get_ref<const std::string&>();
}

std::map<std::string, PageJson> as_mapping(const std::vector<std::pair<std::string, std::string>>& hashes) {
  std::map<std::string, PageJson> mapping;
  for (const auto& [path, hash] : hashes) mapping[path] = hash;
  return mapping;
}

std::map<std::string, PageJson> as_mapping(const PageJson& stored) {
  std::map<std::string, PageJson> mapping;
  if (!stored.is_object()) return mapping;
  for (const auto& item : stored.items()) mapping[item.key()] = item.value();
  return mapping;
}

std::vector<std::string> stored_files(const PageJson& row) {
  std::vector<std::string> files;
  const auto found = row.find("source_files");
  if (found == row.end() || !found->is_array()) return files;
  for (const PageJson& file : *found) {
    if (file.is_string()) files.push_back(file.get<std::string>());
  }
  return files;
}

// The index's content hash of every file, keyed as cited paths are: backslashes as "/".
std::unordered_map<std::string, std::string> normalised_file_hashes(storage::Repository& repository) {
  std::unordered_map<std::string, std::string> hashes;
  for (auto& [path, hash] : repository.get_file_content_hashes())
    hashes.emplace(PagesmithCore::_norm(path), std::move(hash));
  return hashes;
}

}  // namespace

// --- process liveness -------------------------------------------------------------------------------

bool is_process_alive(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (const std::optional<char> state = proc_state(pid)) {
    // Z: exited, waiting to be reaped; X: being torn down. Neither will write again.
    return *state != 'Z' && *state != 'X' && *state != 'x';
  }
  std::error_code error;
  if (fs::exists("/proc/self/stat", error)) return false;
  // No /proc to ask: a signal probe, which cannot tell a zombie from a live process.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// --- the write lock ---------------------------------------------------------------------------------

fs::path PageStore::_write_lock_path() const {
  return wiki_dir / kWriteLockName;
}

std::optional<std::string> PageStore::_read_lock_bytes(const fs::path& path) {
  std::optional<utils::safe_open::OpenedFile> opened = open_lock(path);
  if (!opened) return std::nullopt;
  try {
    return utils::safe_open::read_opened(*opened, kLockFileCap, path.string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> PageStore::_lock_nonce(const fs::path& path) {
  const std::optional<std::string> bytes = _read_lock_bytes(path);
  if (!bytes) return std::nullopt;
  const std::optional<PageJson> lock = parse_lock(*bytes);
  if (!lock || !lock->contains("nonce")) return std::nullopt;
  const PageJson& nonce = lock->at("nonce");
  if (!utils::pyjson::truthy(nonce)) return std::nullopt;
  if (nonce.is_string()) return nonce.get<std::string>();
  return utils::pyjson::dumps(nonce);
}

bool PageStore::_write_lock_is_stale(const fs::path& path) {
  std::optional<utils::safe_open::OpenedFile> opened = open_lock(path);
  if (!opened) return true;
  std::string bytes;
  try {
    bytes = utils::safe_open::read_opened(*opened, kLockFileCap, path.string());
  } catch (const std::exception&) {
    return true;
  }
  const std::optional<LockStamp> stamp = stamp_of(bytes);
  if (!stamp || stamp->pid <= 0) return true;
  // The flock of the very file whose content was judged decides whether its holder lives: a held flock
  // is a live holder however old its stamp, since one model call of a build can outlast any heartbeat.
  // Only where the file system offers no flock do the pid, which another namespace or host cannot
  // vouch for, and the age of the stamp decide.
  switch (probe_flock(opened->fd)) {
    case FlockState::free:
      return true;
    case FlockState::held:
      return false;
    case FlockState::unknown:
      break;
  }
  if (!is_process_alive(stamp->pid)) return true;
  return utils::wall_seconds() - stamp->at > static_cast<double>(_WRITE_LOCK_STALE_S);
}

std::string PageStore::_write_lock_holder(const fs::path& path) {
  const std::optional<std::string> bytes = _read_lock_bytes(path);
  if (!bytes) return "";
  const std::optional<LockStamp> stamp = stamp_of(*bytes);
  if (!stamp || stamp->pid <= 0) return "";
  const double held = std::max(0.0, std::trunc(utils::wall_seconds() - stamp->at));
  return ", held by pid " + std::to_string(stamp->pid) + " for " +
         std::to_string(static_cast<std::int64_t>(held)) + "s";
}

bool PageStore::_steal_lock(const fs::path& path, std::string_view judged) {
  fs::path aside = path;
  aside += ".stale-" + utils::digest::uuid4_hex(false);
  std::error_code error;
  fs::rename(path, aside, error);
  if (error) return false;
  const std::optional<std::string> moved = _read_lock_bytes(aside);
  if (!moved || *moved != judged) {
    // A fresh lock somebody took after the judgment: it goes back where it was.
    fs::rename(aside, path, error);
    return false;
  }
  fs::remove(aside, error);
  return true;
}

void PageStore::_refuse_linked_page_set() const {
  utils::safe_open::verify_no_symlinks_below(repo_root, pages_dir);
  utils::safe_open::verify_no_symlinks_below(repo_root, wiki_dir / "notes");
}

void PageStore::_acquire_write_lock() {
  const std::lock_guard guard(_write_lock_mutex);
  _refuse_linked_page_set();
  const fs::path path = _write_lock_path();
  fs::create_directories(path.parent_path());
  const std::string nonce = utils::digest::uuid4_hex(false);
  const std::string payload = lock_payload(utils::wall_seconds(), nonce);
  for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           utils::safe_open::kPrivateFileMode);
    if (raw >= 0) {
      FileDescriptor fd(raw);
      // Locked before the payload is written: whoever reads a whole payload finds it held. Only a
      // contender's probe can hold the flock of a file this new, and then it is a lost race.
      if (!take_flock(fd)) continue;
      write_all(fd, payload, path);
      if (_lock_nonce(path) != nonce) continue;  // taken over while it was still empty
      _held_write_lock = std::make_shared<_HeldWriteLock>(_HeldWriteLock{std::move(fd)});
      _state()._held_lock_nonce = nonce;
      _state()._lock_refreshed_at = utils::wall_seconds();
      return;
    }
    if (errno != EEXIST) throw utils::OSError::from_errno("open", path.string());
    const std::optional<std::string> judged = _read_lock_bytes(path);
    if (!judged) continue;  // gone meanwhile
    if (!_write_lock_is_stale(path)) {
      throw _WikiBusy("another process is writing this wiki (build or agent save in progress" +
                      _write_lock_holder(path) + "); retry when it completes");
    }
    _steal_lock(path, *judged);
  }
  throw _WikiBusy("could not acquire the wiki write lock");
}

void PageStore::_refresh_write_lock() {
  // Page threads of one build beat together; one at a time keeps the stamp and the held descriptor
  // consistent.
  const std::lock_guard guard(_write_lock_mutex);
  if (!_state()._held_lock_nonce) return;
  const double now = utils::wall_seconds();
  if (now - _state()._lock_refreshed_at < _WRITE_LOCK_REFRESH_S) return;
  const fs::path path = _write_lock_path();
  // After a take-over the file is another writer's lock.
  if (_lock_nonce(path) != _state()._held_lock_nonce) return;
  try {
    fs::path temporary = utils::write_temporary_beside(path, lock_payload(now, *_state()._held_lock_nonce));
    // The new file is locked before it takes the lock's name, so that it is never seen unheld.
    const int raw = ::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    FileDescriptor fd(raw);
    if (raw < 0 || !take_flock(fd)) {
      const utils::OSError error = utils::OSError::from_errno("flock", temporary.string());
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw error;
    }
    utils::move_into_place(temporary, path);
    _held_write_lock = std::make_shared<_HeldWriteLock>(_HeldWriteLock{std::move(fd)});
    _state()._lock_refreshed_at = now;
  } catch (const std::system_error&) {
    logger().log_message(journalkit::Level::debug, "wiki write-lock heartbeat failed",
                         std::current_exception());
  }
}

void PageStore::_release_write_lock() {
  const std::lock_guard guard(_write_lock_mutex);
  const std::optional<std::string> nonce = std::exchange(_state()._held_lock_nonce, std::nullopt);
  // Dropped only after the file is gone, so nobody can judge the lock abandoned while it still
  // stands.
  const std::shared_ptr<_HeldWriteLock> held = std::exchange(_held_write_lock, nullptr);
  const fs::path path = _write_lock_path();
  if (!nonce || _lock_nonce(path) != nonce) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

// --- stale pages ------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> PageStore::_hashes_with_steering(
    const std::vector<std::string>& source_files) {
  std::vector<std::pair<std::string, std::string>> hashes = _source_hashes(source_files);
  if (!_state()._steering_hash.empty()) {
    const auto sentinel = std::find_if(hashes.begin(), hashes.end(),
                                       [](const auto& entry) { return entry.first == STEERING_SENTINEL; });
    if (sentinel != hashes.end()) {
      sentinel->second = _state()._steering_hash;
    } else {
      hashes.emplace_back(STEERING_SENTINEL, _state()._steering_hash);
    }
  }
  return hashes;
}

std::set<std::string> PageStore::_select_stale(const std::vector<PagePlan>& plans,
                                               const std::map<std::string, PageJson>& existing,
                                               const std::set<std::string>& changed, bool force) {
  std::set<std::string> stale;
  if (force || existing.empty()) {
    for (const PagePlan& plan : plans) stale.insert(plan.page_id);
    return stale;
  }
  for (const PagePlan& plan : plans) {
    const auto row = existing.find(plan.page_id);
    if (row == existing.end()) {
      stale.insert(plan.page_id);
      continue;
    }
    const std::vector<std::string> files =
        plan.source_files.empty() ? stored_files(row->second) : plan.source_files;
    const PageJson stored =
        row->second.is_object() ? row->second.value("source_hashes", PageJson::object()) : PageJson::object();
    if (as_mapping(_hashes_with_steering(files)) != as_mapping(stored)) stale.insert(plan.page_id);
  }
  _add_drifted_citations(plans, existing, stale);
  if (stale.empty() && changed.empty()) return stale;
  // Synthesis pages are written from their detail pages and follow any change; a decomposed parent
  // follows its own children only.
  for (const PagePlan& plan : plans) {
    if (!plan.children.empty()) {
      if (std::any_of(plan.children.begin(), plan.children.end(),
                      [&](const std::string& child) { return stale.contains(child); })) {
        stale.insert(plan.page_id);
      }
    } else if (_is_synthesis_page(plan)) {
      stale.insert(plan.page_id);
    }
  }
  return stale;
}

void PageStore::_add_drifted_citations(const std::vector<PagePlan>& plans,
                                       const std::map<std::string, PageJson>& existing,
                                       std::set<std::string>& stale) {
  // A page may cite lines of files that are not among its sources; the hashes above never see an
  // edit there, so each remaining page's citations are judged where they point.
  std::map<std::string, std::vector<storage::CitationAnchor>> anchors;
  bool fetched = false;
  std::unordered_map<std::string, std::string> file_hashes;
  std::unique_ptr<pagecheck::CitationJudge> judge;
  for (const PagePlan& plan : plans) {
    if (stale.contains(plan.page_id) || !existing.contains(plan.page_id)) continue;
    if (!fetched) {
      fetched = true;
      anchors = repository.get_wiki_citation_anchors(branch);
      if (anchors.empty()) return;
      file_hashes = normalised_file_hashes(repository);
      judge = std::make_unique<pagecheck::CitationJudge>(repository, repo_root, file_hashes);
    }
    const auto cited = anchors.find(plan.page_id);
    if (cited == anchors.end()) continue;
    if (std::any_of(cited->second.begin(), cited->second.end(), [&](const storage::CitationAnchor& anchor) {
          return judge->drift(anchor).has_value();
        })) {
      stale.insert(plan.page_id);
    }
  }
}

void PageStore::_store_citation_anchors(std::int64_t page_fk, const std::vector<PageJson>& citations) {
  // Only the cited files' hashes: a page cites a handful of files, the index may hold many thousands.
  // The build's pages cite the same files again and again, so each is looked up, read and its symbols
  // fetched once per build.
  BuildState& state = _state();
  for (const PageJson& citation : citations) {
    const std::string path = _norm(pagesmith_detail::string_member(citation, "path"));
    if (path.empty() || !state._anchor_paths_asked.insert(path).second) continue;
    if (const std::optional<models::File> file = repository.get_file_by_path(path))
      state._anchor_file_hashes.emplace(path, file->content_hash());
  }
  if (!state._anchor_judge)
    state._anchor_judge =
        std::make_shared<pagecheck::CitationJudge>(repository, repo_root, state._anchor_file_hashes);
  repository.replace_wiki_citation_anchors(page_fk, state._anchor_judge->anchors_of(citations));
}

void PageStore::_remove_legacy_diagrams_dir() {
  const fs::path directory = wiki_dir / "diagrams";
  std::error_code error;
  // A link named diagrams is not ours to empty: its entries would be another directory's.
  if (!fs::is_directory(fs::symlink_status(directory, error))) return;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    if (fs::is_directory(entry->symlink_status(ignored))) continue;
    fs::remove(entry->path(), ignored);
  }
  fs::remove(directory, error);
}

void PageStore::_backfill_source_files(PagePlan& plan, const std::vector<std::string>& files) const {
  // A decomposed parent's empty list marks the family; its children own the files.
  if (plan.source_files.empty() && plan.children.empty()) plan.source_files = files;
}

// --- chunks and embeddings --------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> PageStore::_split_sections(std::string_view markdown) const {
  std::vector<std::pair<std::string, std::string>> sections;
  std::vector<std::string> buffer;
  std::string heading;
  bool in_fence = false;
  for (const std::string& line : utils::text::splitlines(markdown)) {
    if (_FENCE_RE().match(line)) {
      in_fence = !in_fence;
    } else if (line.starts_with('#') && !in_fence) {
      if (!buffer.empty()) {
        sections.emplace_back(heading, join_lines(buffer));
        buffer.clear();
      }
      heading = heading_text(line);
    }
    buffer.push_back(line);
  }
  if (!buffer.empty()) sections.emplace_back(heading, join_lines(buffer));
  return sections;
}

std::vector<std::string> PageStore::_window(std::string_view text) const {
  const std::vector<std::string> words = utils::text::split(text);
  const std::int64_t size = std::max<std::int64_t>(50, wiki_config.chunk_words());
  const auto count = static_cast<std::int64_t>(words.size());
  if (count <= size) return {std::string(text)};
  const std::int64_t overlap = std::min<std::int64_t>(wiki_config.chunk_overlap(), size / 2);
  const std::int64_t step = size - overlap;
  std::vector<std::string> windows;
  for (std::int64_t start = 0; start < count; start += step) {
    const auto first = words.begin() + start;
    const auto last = words.begin() + std::min(count, start + size);
    windows.push_back(utils::text::join(std::vector<std::string>(first, last), " "));
  }
  return windows;
}

std::vector<PageJson> PageStore::_chunk_and_embed(std::string_view markdown,
                                                  const std::vector<PageJson>& citations) {
  std::vector<PageJson> chunks;
  // A page's citations name many files, most of them several times, and the paths share long heads
  // ("src/pkg/..."), on which a search led by the first byte stops at every turn: each window is
  // searched once per file, with the C library's search for a byte string. Read at the first window,
  // as the citations always were.
  std::vector<std::string_view> files;  // the distinct paths, ascending
  std::vector<std::size_t> file_of;     // of each citation, its place in `files`
  bool prepared = false;
  for (const auto& [heading, text] : _split_sections(markdown)) {
    for (std::string& window : _window(text)) {
      if (utils::text::strip(window).empty()) continue;
      if (!prepared) {
        prepared = true;
        for (const PageJson& citation : citations) files.push_back(citation_path(citation));
        std::vector<std::string_view> paths = files;
        std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
        for (std::string_view path : paths)
          file_of.push_back(
              static_cast<std::size_t>(std::lower_bound(files.begin(), files.end(), path) - files.begin()));
      }
      std::vector<char> named(files.size(), 0);
      for (std::size_t f = 0; f < files.size(); ++f)
        named[f] = ::memmem(window.data(), window.size(), files[f].data(), files[f].size()) != nullptr;
      PageJson cited = PageJson::array();
      for (std::size_t i = 0; i < citations.size(); ++i) {
        if (named[file_of[i]]) cited.push_back(citations[i]);
      }
      // A window that names none of the page's files still draws on all of them.
      if (cited.empty()) cited = PageJson(citations);
      const std::int64_t tokens = estimate_tokens(window);
      PageJson chunk = PageJson::object();
      chunk["heading"] = heading;
      chunk["content"] = std::move(window);
      chunk["citations"] = std::move(cited);
      chunk["token_count"] = tokens;
      chunks.push_back(std::move(chunk));
    }
  }
  if (chunks.empty()) return chunks;
  if (embedding_engine == nullptr) throw utils::ValueError("no embedding engine to embed the page's chunks");
  std::vector<std::string> contents;
  contents.reserve(chunks.size());
  for (const PageJson& chunk : chunks) contents.push_back(chunk.at("content").get<std::string>());
  const std::vector<engines::Embedding> vectors = embedding_engine->embed(contents);
  if (vectors.size() != chunks.size()) {
    throw utils::ValueError("the embedding engine returned " + std::to_string(vectors.size()) +
                            " vectors for " + std::to_string(chunks.size()) + " chunks");
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i]["embedding"] = vectors[i];
  return chunks;
}

namespace pagesmith_detail {

storage::WikiPageFields plan_row_fields(const PagePlan& plan, std::string rel_path) {
  storage::WikiPageFields fields;
  fields.description = plan.description;
  fields.importance = plan.importance;
  fields.level = plan.level;
  fields.parent_section = plan.parent_section;
  fields.rel_path = std::move(rel_path);
  return fields;
}

}  // namespace pagesmith_detail

}  // namespace halvet_mordane::workers
