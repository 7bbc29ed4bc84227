#pragma once

// Caches in front of costly work: `QueryCache` keeps results of recursive index queries for a short
// time; `ContextPackCache` keeps finished context packs in memory and, optionally, as JSON files that
// outlive the process. Both hand out shared read-only values: a caller that wants to change a result
// (to add "next_steps", say) changes its own copy, never what later hits return.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::storage {

// Wall-clock seconds since the Unix epoch (utils::wall_seconds unless given). Ages are wall-clock
// ages: a clock stepped backwards makes entries live longer. Injectable, so that tests move time
// instead of waiting for it.
using Clock = std::function<double()>;

// Entries in recency order: the oldest end holds the least recently stored or hit entry.
template <class Entry>
class RecencyMap {
 public:
  Entry* find(const std::string& key) {
    auto found = by_key_.find(key);
    return found == by_key_.end() ? nullptr : &*found->second;
  }
  void touch(const std::string& key) { order_.splice(order_.end(), order_, by_key_.at(key)); }
  // Stores `entry` under its key at the newest end, replacing any entry there.
  void put(Entry entry) {
    erase(entry.key);
    order_.push_back(std::move(entry));
    by_key_.emplace(order_.back().key, std::prev(order_.end()));
  }
  void erase(const std::string& key) {
    if (auto found = by_key_.find(key); found != by_key_.end()) {
      order_.erase(found->second);
      by_key_.erase(found);
    }
  }
  Entry pop_oldest() {
    Entry oldest = std::move(order_.front());
    by_key_.erase(oldest.key);
    order_.pop_front();
    return oldest;
  }
  void clear() {
    by_key_.clear();
    order_.clear();
  }
  std::size_t size() const { return order_.size(); }
  const std::list<Entry>& entries() const { return order_; }

 private:
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> by_key_;
};

// --- query cache ---------------------------------------------------------------------------------

struct QueryCacheEntry {
  std::string key;
  std::shared_ptr<const void> data;
  std::type_index type;  // of the object `data` points to
  double created_at;
  std::int64_t hit_count = 0;
};

struct QueryCacheStats {
  std::int64_t hits = 0;
  std::int64_t misses = 0;
  std::int64_t size = 0;
  std::int64_t max_size = 0;
  std::int64_t evictions = 0;
};

// A least-recently-used map with a time to live per entry. Every operation runs whole under the
// cache's own lock: the index writer thread clears it while handler threads read and fill it.
class QueryCache {
 public:
  // `ttl_seconds` absent: MORDANE_CACHE_TTL, "60.0" when unset; a value that is not a number of
  // seconds from 0 to a day gives the default with a warning. A negative `maxsize` is a
  // utils::ValueError.
  explicit QueryCache(std::int64_t maxsize = 1000, std::optional<double> ttl_seconds = std::nullopt,
                      Clock clock = utils::wall_seconds);

  std::int64_t maxsize() const { return maxsize_; }
  double ttl_seconds() const { return ttl_seconds_; }

  // 32 lowercase hex digits of the SHA-256 of the prefix and the arguments joined by ":".
  template <class... Args>
  static std::string make_key(std::string_view prefix, const Args&... args) {
    return key_from_parts({std::string(prefix), key_part(args)...});
  }

  // The value stored under `key`, or null when it is absent or expired. Every hit hands out the same
  // read-only object. Asking for another type than was stored is a utils::TypeError.
  template <class T>
  std::shared_ptr<const T> get(const std::string& key) {
    std::optional<QueryCacheEntry> hit = get_entry(key);
    if (!hit) return nullptr;
    if (hit->type != std::type_index(typeid(T)))
      throw utils::TypeError("cached value under " + key + " has another type");
    return std::static_pointer_cast<const T>(hit->data);
  }
  template <class T>
  void set(std::string key, std::shared_ptr<const T> data) {
    set_entry(std::move(key), std::move(data), std::type_index(typeid(T)));
  }
  template <class T>
  void set(std::string key, T data) {
    set(std::move(key), std::shared_ptr<const T>(std::make_shared<const T>(std::move(data))));
  }

  void clear();
  // "hits", "misses", "size", "max_size", "evictions", "hit_rate" (rounded to 3 places).
  nlohmann::ordered_json get_stats();
  void reset_stats();

 private:
  static std::string key_part(std::string_view text) { return std::string(text); }
  static std::string key_part(const char* text) { return text; }
  static std::string key_part(const std::string& text) { return text; }
  static std::string key_part(bool value) { return value ? "True" : "False"; }
  template <std::integral Integer>
  static std::string key_part(Integer value) {
    return std::to_string(value);
  }
  static std::string key_part(double value);
  static std::string key_from_parts(const std::vector<std::string>& parts);

  std::optional<QueryCacheEntry> get_entry(const std::string& key);
  void set_entry(std::string key, std::shared_ptr<const void> data, std::type_index type);
  void _evict_if_needed();

  const std::int64_t maxsize_;
  const double ttl_seconds_;
  const Clock clock_;
  // Guards the entries and the counters.
  std::mutex lock_;
  RecencyMap<QueryCacheEntry> _cache;
  QueryCacheStats _stats;
};

// --- context-pack cache --------------------------------------------------------------------------

struct CacheEntry {
  std::string key;
  std::shared_ptr<const nlohmann::ordered_json> data;
  double created_at;
  std::int64_t hit_count = 0;
};

// Context packs by task, token budget and component filter, in memory and, with a cache directory,
// one JSON file per pack. `invalidate_all` makes every earlier pack unreachable at once.
class ContextPackCache {
 public:
  // Creates `cache_dir` with its parents. A negative `max_entries` is a utils::ValueError.
  explicit ContextPackCache(std::optional<std::filesystem::path> cache_dir = std::nullopt,
                            std::int64_t max_entries = 100, double ttl_seconds = 3600.0,
                            Clock clock = utils::wall_seconds);

  const std::optional<std::filesystem::path>& cache_dir() const { return cache_dir_; }
  std::int64_t max_entries() const { return max_entries_; }
  double ttl_seconds() const { return ttl_seconds_; }

  // The fresh pack for the request from memory or its file, or null.
  std::shared_ptr<const nlohmann::ordered_json> get(
      std::string_view task, std::int64_t token_budget,
      std::optional<std::string_view> component_filter = std::nullopt);
  // Caches a pack (a JSON object; anything else is a utils::TypeError) and writes its file.
  void set(std::string_view task, std::int64_t token_budget, std::optional<std::string_view> component_filter,
           nlohmann::ordered_json data);
  void invalidate_all();
  // "entries", "max_entries", "total_hits", "disk_enabled".
  nlohmann::ordered_json get_stats();
  void clear();

  std::string _make_key(std::string_view task, std::int64_t token_budget,
                        std::optional<std::string_view> component_filter = std::nullopt);

 private:
  std::string key_for(std::string_view task, std::int64_t token_budget,
                      std::optional<std::string_view> component_filter) const;
  std::filesystem::path file_of(const std::string& key) const;
  std::shared_ptr<const nlohmann::ordered_json> load_file(const std::string& key);
  void write_file(const CacheEntry& entry);
  void remove_pack_files();
  void _evict_if_needed();

  const std::optional<std::filesystem::path> cache_dir_;
  const std::int64_t max_entries_;
  const double ttl_seconds_;
  const Clock clock_;
  // Guards the entries, the counter and the files of the directory.
  std::mutex lock_;
  RecencyMap<CacheEntry> _cache;
  std::int64_t _invalidation_counter = 0;
};

}  // namespace halvet_mordane::storage
