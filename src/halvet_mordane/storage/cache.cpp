/*
 * Keeps results under keys cut from SHA-256 digests in two caches that bound their entries by
 * count and by age. Lookups run under the cache's own mutex, check the age of what they find and
 * drop what has expired; storing puts the new entry at the newest end and then pops from the
 * oldest end until the count fits. The pack cache falls back from memory to a JSON file per key,
 * stamped with its creation time, and deletes the file when it evicts the entry. A counter hashed
 * into the pack keys changes them all on invalidation.
 */
#include "halvet_mordane/storage/cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A member of a pack file whose name starts so belongs to the cache, not to the pack.
constexpr std::string_view kCacheMemberPrefix = "_cache_";
// Must start with kCacheMemberPrefix: that is how without_cache_members strips from a loaded file
// what write_file added.
constexpr std::string_view kCreatedAtMember = "_cache_created_at";

journalkit::Logger& logger() {
  static journalkit::Logger& module_logger = journalkit::get_logger("halvet_mordane.storage.cache");
  return module_logger;
}

// A warning with the exception being handled written under it; call inside a catch block.
void warn_with_trace(std::string message) {
  logger().log_message(journalkit::Level::warning, std::move(message), std::current_exception());
}

// Runs in the constructors' initializer lists, so a negative bound never reaches the eviction
// loops. There a size of 0 would still exceed -1 and the loop would pop from an empty list. Zero
// is allowed: each stored entry is then evicted at once.
std::int64_t checked_capacity(std::int64_t capacity, std::string_view name) {
  if (capacity < 0) throw utils::ValueError(fmt::format("{} must be 0 or more, got {}", name, capacity));
  return capacity;
}

constexpr double kDefaultTtlSeconds = 60.0;
// A day: a longer life would outlast any reason to tune the cache, and is most likely a typing slip.
constexpr double kMaxTtlSeconds = 86400.0;

// Gives nothing for text that does not parse and for numbers out of range. The finite check
// matters because an age compared with NaN is never expired. Zero passes and makes an entry expire
// at its next lookup.
std::optional<double> usable_ttl(const char* configured) {
  try {
    const double seconds = utils::text::parse_float(configured);
    if (std::isfinite(seconds) && seconds >= 0.0 && seconds <= kMaxTtlSeconds) return seconds;
  } catch (const utils::ValueError&) {
  }
  return std::nullopt;
}

// A tuning knob set wrong must not stop every command that opens an index: the default stands in,
// with one warning per value.
double ttl_from_environment() {
  const char* configured = std::getenv("MORDANE_CACHE_TTL");
  if (configured == nullptr) return kDefaultTtlSeconds;
  if (const std::optional<double> seconds = usable_ttl(configured)) return *seconds;
  static std::mutex warned_lock;
  static std::set<std::string> warned_for;  // guarded by warned_lock
  std::lock_guard guard(warned_lock);
  // insert reports true only for a value not seen before, so many caches built under the same bad
  // setting log it once per process.
  if (warned_for.insert(configured).second) {
    logger().warning("MORDANE_CACHE_TTL=%s is not a number of seconds from 0 to %s; using %s",
                     utils::text::repr(configured), utils::text::float_repr(kMaxTtlSeconds),
                     utils::text::float_repr(kDefaultTtlSeconds));
  }
  return kDefaultTtlSeconds;
}

// A file written beside its target and renamed over it only when complete, so that a reader never
// sees half a pack. Removed again when it is not committed.
class TempFile {
 public:
  explicit TempFile(const fs::path& target) {
    // Ends in ".json" so that clearing the directory also sweeps one left behind by a crash. Made
    // owner-only (a pack quotes the repository's source) and exclusively, never through a link; the
    // rename replaces a link at the target itself.
    path_ = (target.parent_path() / (".tmp-XXXXXX" + target.filename().string())).string();
    // mkostemps replaces the six X's and must be told how many characters follow them. For a key
    // of 16 hex digits plus ".json" that suffix is 21 characters long. The file sits in the
    // target's own directory, so the later rename stays within one file system.
    fd_ =
        mkostemps(path_.data(), static_cast<int>(target.filename().string().size()), O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) throw utils::OSError::from_errno("Cannot create temporary file", path_);
  }
  // Runs on every way out, including an exception between creation and commit. If the constructor
  // throws it does not run, and then there is no file to remove.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(std::string_view text) {
    // The system may take only part of the text per call, so the loop drops what was written and
    // goes on with the rest; a call interrupted by a signal is simply repeated.
    while (!text.empty()) {
      ssize_t written = ::write(fd_, text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw utils::OSError::from_errno("Cannot write", path_);
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  void commit_as(const fs::path& target) {
    // Synced before the rename, so that the final name does not come to stand for content that has
    // not reached the disk.
    if (::fsync(fd_) != 0) throw utils::OSError::from_errno("Cannot sync", path_);
    int fd = fd_;
    // Given up before close is called: even when close reports an error, the destructor must not
    // close the same number again, as another thread may have been given it by then.
    fd_ = -1;
    if (::close(fd) != 0) throw utils::OSError::from_errno("Cannot close", path_);
    if (::rename(path_.c_str(), target.c_str()) != 0)
      throw utils::OSError::from_errno("Cannot rename", path_);
    committed_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw utils::OSError::from_errno("Cannot open", path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw utils::OSError::from_errno("Cannot read", path.string());
  return text.str();
}

// A file without the stamp counts as created at the epoch, so under the wall clock and a life of
// an hour it is long expired. A stamp of another type throws, which load_file treats as damage.
double created_at_of(const ordered_json& file_object) {
  auto member = file_object.find(kCreatedAtMember);
  if (member == file_object.end()) return 0.0;
  if (!member->is_number()) throw utils::ValueError("_cache_created_at is not a number");
  return member->get<double>();
}

ordered_json without_cache_members(const ordered_json& file_object) {
  ordered_json pack = ordered_json::object();
  for (const auto& [name, value] : file_object.items()) {
    if (!name.starts_with(kCacheMemberPrefix)) pack[name] = value;
  }
  return pack;
}

}  // namespace

// --- query cache ---------------------------------------------------------------------------------

QueryCache::QueryCache(std::int64_t maxsize, std::optional<double> ttl_seconds, Clock clock)
    : maxsize_(checked_capacity(maxsize, "maxsize")),
      ttl_seconds_(ttl_seconds ? *ttl_seconds : ttl_from_environment()),
      clock_(std::move(clock)) {
  _stats.max_size = maxsize_;
}

std::string QueryCache::key_part(double value) {
  return utils::text::float_repr(value);
}

// Keeps the first 32 of the digest's 64 hex digits, that is 128 bits.
std::string QueryCache::key_from_parts(const std::vector<std::string>& parts) {
  return utils::digest::sha256_hex(utils::text::join(parts, ":")).substr(0, 32);
}

std::optional<QueryCacheEntry> QueryCache::get_entry(const std::string& key) {
  std::lock_guard lock(lock_);
  QueryCacheEntry* entry = _cache.find(key);
  if (!entry) {
    ++_stats.misses;
    return std::nullopt;
  }
  // An age equal to the time to live is expired; a NaN time to live expires nothing.
  if (clock_() - entry->created_at >= ttl_seconds_) {
    // Invalidates `entry`. An expired entry counts as a miss, not as an eviction.
    _cache.erase(key);
    ++_stats.misses;
    _stats.size = static_cast<std::int64_t>(_cache.size());
    return std::nullopt;
  }
  // Moves the list node without copying it, so `entry` stays valid for the next line.
  _cache.touch(key);
  ++entry->hit_count;
  ++_stats.hits;
  // A copy made under the lock. It shares ownership of the value, so the caller can go on using it
  // after another thread evicts or clears the entry.
  return *entry;
}

void QueryCache::set_entry(std::string key, std::shared_ptr<const void> data, std::type_index type) {
  std::lock_guard lock(lock_);
  // Replacing a key starts afresh, with a new creation time and no hits. The type is kept beside
  // the pointer because a pointer to void no longer tells it, and the typed get compares it before
  // casting.
  _cache.put(QueryCacheEntry{std::move(key), std::move(data), type, clock_()});
  _evict_if_needed();
  _stats.size = static_cast<std::int64_t>(_cache.size());
}

// The caller holds lock_. The entry just stored is at the newest end, so it is the last that can
// go.
void QueryCache::_evict_if_needed() {
  while (static_cast<std::int64_t>(_cache.size()) > maxsize_) {
    _cache.pop_oldest();
    ++_stats.evictions;
  }
}

// Empties the entries but keeps the hit, miss and eviction counts; reset_stats does the reverse.
void QueryCache::clear() {
  std::lock_guard lock(lock_);
  _cache.clear();
  _stats.size = 0;
}

ordered_json QueryCache::get_stats() {
  std::lock_guard lock(lock_);
  std::int64_t lookups = _stats.hits + _stats.misses;
  // Two hits and one miss give 0.667; before the first lookup the rate is 0.0 rather than a
  // division by zero.
  double hit_rate = lookups > 0 ? static_cast<double>(_stats.hits) / static_cast<double>(lookups) : 0.0;
  return {
      {"hits", _stats.hits},           {"misses", _stats.misses},
      {"size", _stats.size},           {"max_size", _stats.max_size},
      {"evictions", _stats.evictions}, {"hit_rate", utils::text::round_half_even(hit_rate, 3)},
  };
}

void QueryCache::reset_stats() {
  std::lock_guard lock(lock_);
  _stats = QueryCacheStats{.size = static_cast<std::int64_t>(_cache.size()), .max_size = maxsize_};
}

// --- context-pack cache --------------------------------------------------------------------------

ContextPackCache::ContextPackCache(std::optional<fs::path> cache_dir, std::int64_t max_entries,
                                   double ttl_seconds, Clock clock)
    : cache_dir_(std::move(cache_dir)),
      max_entries_(checked_capacity(max_entries, "max_entries")),
      ttl_seconds_(ttl_seconds),
      clock_(std::move(clock)) {
  if (cache_dir_) fs::create_directories(*cache_dir_);
}

std::string ContextPackCache::_make_key(std::string_view task, std::int64_t token_budget,
                                        std::optional<std::string_view> component_filter) {
  // key_for reads the invalidation counter and expects the lock to be held. The mutex is not
  // recursive, so methods that already hold it call key_for directly, not this one.
  std::lock_guard lock(lock_);
  return key_for(task, token_budget, component_filter);
}

// With the counter at 0, task "t", budget 8000 and no filter hash the text "t:8000::0"; after one
// invalidate_all the same request hashes "t:8000::1" and misses. An absent filter and an empty one
// share a key.
std::string ContextPackCache::key_for(std::string_view task, std::int64_t token_budget,
                                      std::optional<std::string_view> component_filter) const {
  std::string text =
      fmt::format("{}:{}:{}:{}", task, token_budget, component_filter.value_or(""), _invalidation_counter);
  return utils::digest::sha256_hex(text).substr(0, 16);
}

// Callers check first that there is a cache directory.
fs::path ContextPackCache::file_of(const std::string& key) const {
  return *cache_dir_ / (key + ".json");
}

std::shared_ptr<const ordered_json> ContextPackCache::get(std::string_view task, std::int64_t token_budget,
                                                          std::optional<std::string_view> component_filter) {
  std::lock_guard lock(lock_);
  std::string key = key_for(task, token_budget, component_filter);
  if (CacheEntry* entry = _cache.find(key)) {
    // An age equal to the time to live is already stale: stored at 100 with a life of 3600, a pack
    // is served until just before 3700.
    if (clock_() - entry->created_at < ttl_seconds_) {
      _cache.touch(key);
      ++entry->hit_count;
      return entry->data;
    }
    // The lookup then goes on to the file. It carries the same creation time, so load_file drops
    // it too, unless another process has since written a newer one.
    _cache.erase(key);
  }
  if (!cache_dir_) return nullptr;
  return load_file(key);
}

// A pack file that cannot be read back is damage, never the caller's failure: it is removed and the
// lookup is a miss.
std::shared_ptr<const ordered_json> ContextPackCache::load_file(const std::string& key) {
  fs::path path = file_of(key);
  std::error_code unreadable;  // a file that cannot even be looked at is as good as absent
  if (!fs::exists(path, unreadable)) return nullptr;
  try {
    ordered_json file_object = utils::pyjson::loads(read_text(path));
    if (!file_object.is_object()) throw utils::ValueError("the file does not hold a JSON object");
    double created_at = created_at_of(file_object);
    if (clock_() - created_at < ttl_seconds_) {
      auto pack = std::make_shared<const ordered_json>(without_cache_members(file_object));
      // Keeps the creation time from the file, so that reloading does not lengthen a pack's life:
      // created at 1000 with a life of 3600 and loaded at 4000, it has 600 seconds left.
      _cache.put(CacheEntry{key, pack, created_at});
      _evict_if_needed();
      return pack;
    }
    fs::remove(path);
    return nullptr;
  } catch (const std::exception&) {
    warn_with_trace("Removing corrupted context pack cache file: " + path.string());
    std::error_code ignored;
    fs::remove(path, ignored);
    return nullptr;
  }
}

void ContextPackCache::set(std::string_view task, std::int64_t token_budget,
                           std::optional<std::string_view> component_filter, ordered_json data) {
  // Checked before anything changes, since load_file accepts only objects and the creation time is
  // stored as a member.
  if (!data.is_object()) throw utils::TypeError("a context pack must be a JSON object");
  std::lock_guard lock(lock_);
  CacheEntry entry{key_for(task, token_budget, component_filter),
                   std::make_shared<const ordered_json>(std::move(data)), clock_()};
  // Passes a copy, because write_file still needs the entry; the pack itself is shared between the
  // two.
  _cache.put(entry);
  _evict_if_needed();
  if (cache_dir_) write_file(entry);
}

void ContextPackCache::write_file(const CacheEntry& entry) {
  fs::path path = file_of(entry.key);
  // A full copy, since the pack is shared with callers and must not gain the extra member.
  ordered_json file_object = *entry.data;
  file_object[std::string(kCreatedAtMember)] = entry.created_at;
  try {
    // A system error while writing costs only the file: the pack stays in memory and set succeeds.
    // Exceptions of other kinds pass on to the caller.
    TempFile temp(path);
    temp.write(utils::pyjson::dumps(file_object));
    temp.commit_as(path);
  } catch (const std::system_error&) {
    warn_with_trace("Disk write failed for context pack cache file: " + path.string());
  }
}

void ContextPackCache::_evict_if_needed() {
  while (static_cast<std::int64_t>(_cache.size()) > max_entries_) {
    CacheEntry oldest = _cache.pop_oldest();
    if (!cache_dir_) continue;
    std::error_code ignored;
    // Without this, the next lookup would bring the evicted pack back from disk. Files of an
    // earlier process that have not been loaded do not count towards the bound.
    fs::remove(file_of(oldest.key), ignored);
  }
}

// Removes every name ending in ".json", whoever wrote it, so nothing else with that ending should
// be kept in the directory. If the directory cannot be opened, the loop has nothing to visit.
void ContextPackCache::remove_pack_files() {
  if (!cache_dir_) return;
  std::error_code listing;
  for (const fs::directory_entry& file : fs::directory_iterator(*cache_dir_, listing)) {
    if (!file.path().filename().string().ends_with(".json")) continue;
    std::error_code ignored;
    fs::remove(file.path(), ignored);
  }
}

void ContextPackCache::invalidate_all() {
  std::lock_guard lock(lock_);
  // Changes the keys as well as deleting files, so that a file that could not be removed is still
  // not found by later lookups of this cache.
  ++_invalidation_counter;
  _cache.clear();
  remove_pack_files();
}

void ContextPackCache::clear() {
  std::lock_guard lock(lock_);
  _cache.clear();
  _invalidation_counter = 0;
  remove_pack_files();
}

ordered_json ContextPackCache::get_stats() {
  std::lock_guard lock(lock_);
  std::int64_t total_hits = 0;
  // Sums only entries now in memory: hits of evicted or replaced packs are gone, and a load from
  // disk is not counted as a hit.
  for (const CacheEntry& entry : _cache.entries()) total_hits += entry.hit_count;
  return {
      {"entries", static_cast<std::int64_t>(_cache.size())},
      {"max_entries", max_entries_},
      {"total_hits", total_hits},
      {"disk_enabled", cache_dir_.has_value()},
  };
}

}  // namespace halvet_mordane::storage
