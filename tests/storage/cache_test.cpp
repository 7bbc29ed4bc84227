/*
 * Exercises two caches against a clock the tests move by hand, so expiry is checked to the exact
 * second without sleeping. The first group covers an in-memory cache of typed values: expiry,
 * eviction order, counters, key hashing and sharing between threads. The second covers a cache
 * that also keeps each pack as a JSON file, with a fixture supplying the temporary directory, the
 * clock and a sample pack. Two caches made over the same directory share nothing but those files,
 * which is how the tests stand in for separate processes.
 */
#include "halvet_mordane/storage/cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/text.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;

// A clock that moves only when the test moves it.
struct FakeClock {
  double now = 1000.0;
  // The returned function holds a pointer to this object, so a cache made earlier sees each later
  // change to now. The FakeClock must outlive the cache and must not be moved or replaced by a
  // copy.
  Clock clock() {
    return [this] { return now; };
  }
};

// Reads in binary mode so that tests can compare a file byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The unnamed stream closes at the end of the statement, so the text is on disk before the next
// line runs. It creates no parent directory, and a failed open goes unreported.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Lists one level only and includes subdirectories by name. It throws if the directory does not
// exist.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// --- query cache ---------------------------------------------------------------------------------

TEST(QueryCacheTest, EntryExpiresWhenItsAgeReachesTheTimeToLive) {
  FakeClock time;
  QueryCache cache(1000, 10.0, time.clock());
  cache.set("callers:f:3", ordered_json{1, 2});
  time.now = 1009.999;
  EXPECT_TRUE(cache.get<ordered_json>("callers:f:3"));
  // Set at 1000 with 10 seconds to live, the entry is 9.999 seconds old at the first lookup and
  // exactly 10 here, which already counts as expired.
  time.now = 1010.0;
  EXPECT_FALSE(cache.get<ordered_json>("callers:f:3"));
  EXPECT_FALSE(cache.get<ordered_json>("callers:f:3"));
  ordered_json stats = cache.get_stats();
  EXPECT_EQ(stats["hits"], 1);
  EXPECT_EQ(stats["misses"], 2);
  // The expired entry was dropped by the lookup that found it, while both failed lookups count as
  // misses.
  EXPECT_EQ(stats["size"], 0);
}

TEST(QueryCacheTest, OddTimesToLive) {
  struct Case {
    double ttl;
    bool stays;
  };
  // Every comparison with NaN is false, so an entry stays under a test of the form "age >= ttl"
  // but would go under "not (age < ttl)". The NaN case pins that choice.
  const Case cases[] = {
      {0.0, false}, {-5.0, false}, {std::numeric_limits<double>::infinity(), true}, {std::nan(""), true}};
  for (const Case& c : cases) {
    FakeClock time;
    QueryCache cache(10, c.ttl, time.clock());
    cache.set("k", 1);
    time.now += 1e9;
    EXPECT_EQ(cache.get<int>("k") != nullptr, c.stays) << c.ttl;
  }
}

TEST(QueryCacheTest, TimeToLiveComesFromTheEnvironmentUnlessGiven) {
  {
    ScopedEnv env("MORDANE_CACHE_TTL", std::nullopt);
    EXPECT_EQ(QueryCache().ttl_seconds(), 60.0);
  }
  {
    ScopedEnv env("MORDANE_CACHE_TTL", " 30 ");
    EXPECT_EQ(QueryCache().ttl_seconds(), 30.0);
    // A time to live passed in wins over the variable even when it is 0.0, so zero must not be
    // read as "not given".
    EXPECT_EQ(QueryCache(1000, 0.0).ttl_seconds(), 0.0);
  }
  {
    // 86400 is the largest value accepted; the next test shows 86401 refused.
    ScopedEnv env("MORDANE_CACHE_TTL", "86400");
    EXPECT_EQ(QueryCache().ttl_seconds(), 86400.0);
  }
}

// A tuning knob set wrong must not make every command that opens an index fail: the default stands
// in, with one warning for each value however many caches are made.
TEST(QueryCacheTest, AnUnusableTimeToLiveFallsBackToTheDefaultWithAWarning) {
  // "nan" and "inf" parse as numbers and "1e400" is beyond the range of a double, so a successful
  // parse is not enough. Infinity, NaN and negative values are refused here although the
  // constructor takes them as arguments.
  for (const char* bad : {"abc", "", "-5", "nan", "inf", "-inf", "1e400", "86401"}) {
    ScopedEnv env("MORDANE_CACHE_TTL", bad);
    LogCapture log("halvet_mordane.storage.cache");
    EXPECT_EQ(QueryCache().ttl_seconds(), 60.0) << bad;
    EXPECT_EQ(QueryCache().ttl_seconds(), 60.0) << bad;
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARNING - MORDANE_CACHE_TTL=" + utils::text::repr(bad) +
                                       " is not a number of seconds from 0 to 86400.0; using 60.0"});
  }
}

TEST(QueryCacheTest, LeastRecentlyUsedEntryIsEvicted) {
  FakeClock time;
  QueryCache cache(2, 60.0, time.clock());
  cache.set("a", 1);
  cache.set("b", 2);
  // This read makes "b" the least recently used of the two. Without it, adding "c" would evict
  // "a".
  EXPECT_TRUE(cache.get<int>("a"));
  cache.set("c", 3);
  EXPECT_FALSE(cache.get<int>("b"));
  EXPECT_EQ(*cache.get<int>("a"), 1);
  EXPECT_EQ(*cache.get<int>("c"), 3);
  EXPECT_EQ(cache.get_stats()["evictions"], 1);
}

TEST(QueryCacheTest, ZeroCapacityStoresNothing) {
  QueryCache cache(0, 60.0);
  cache.set("a", 1);
  EXPECT_FALSE(cache.get<int>("a"));
  ordered_json stats = cache.get_stats();
  // With no room at all, the entry is still counted as one eviction, so the counter moves although
  // the size stays 0.
  EXPECT_EQ(stats["evictions"], 1);
  EXPECT_EQ(stats["size"], 0);
  EXPECT_THROW(QueryCache(-1, 60.0), utils::ValueError);
}

TEST(QueryCacheTest, SettingAKeyAgainRestartsItsAgeWithoutEviction) {
  FakeClock time;
  QueryCache cache(2, 10.0, time.clock());
  cache.set("a", 1);
  cache.set("b", 2);
  time.now = 1008.0;
  cache.set("a", 10);
  time.now = 1015.0;
  // At 1015 the renewed "a" is 7 seconds old and "b" is 15, so only "b" has passed the 10-second
  // limit.
  EXPECT_EQ(*cache.get<int>("a"), 10);
  EXPECT_FALSE(cache.get<int>("b"));
  ordered_json stats = cache.get_stats();
  // Neither replacing a value nor dropping an expired one counts as an eviction; that counter is
  // for entries pushed out by capacity.
  EXPECT_EQ(stats["evictions"], 0);
  EXPECT_EQ(stats["size"], 1);
}

TEST(QueryCacheTest, StatisticsKeepTheirKeysAndRoundTheHitRate) {
  QueryCache cache(10, 60.0);
  ordered_json empty = cache.get_stats();
  std::vector<std::string> keys;
  for (const auto& [key, value] : empty.items()) keys.push_back(key);
  // ordered_json keeps insertion order, so this comparison fixes the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"hits", "misses", "size", "max_size", "evictions", "hit_rate"}));
  // Before any lookup the rate is 0.0, where hits divided by lookups would be 0/0.
  EXPECT_EQ(empty["hit_rate"], 0.0);
  EXPECT_EQ(empty["max_size"], 10);

  cache.set("a", 1);
  cache.get<int>("a");
  cache.get<int>("a");
  cache.get<int>("x");
  EXPECT_EQ(cache.get_stats()["hit_rate"], 0.667);
  cache.clear();
  EXPECT_EQ(cache.get_stats()["size"], 0);
  // Clearing drops the entries but leaves the counters; reset_stats does the reverse, as the end
  // of this test shows.
  EXPECT_EQ(cache.get_stats()["hits"], 2);

  cache.reset_stats();
  cache.set("a", 1);
  cache.get<int>("a");
  for (int i = 0; i < 15; ++i) cache.get<int>("missing");
  // One hit in 16 lookups is 0.0625, which a double holds exactly, so this is a true tie. It goes
  // to the even digit, 0.062; rounding half up would give 0.063.
  EXPECT_EQ(cache.get_stats()["hit_rate"], 0.062);
  cache.reset_stats();
  ordered_json reset = cache.get_stats();
  EXPECT_EQ(reset["hits"], 0);
  EXPECT_EQ(reset["misses"], 0);
  EXPECT_EQ(reset["size"], 1);
  EXPECT_TRUE(cache.get<int>("a"));
}

// The fault this guards against: a hit handed out the stored object itself, so a caller that added
// "next_steps" to its answer changed what every later hit returned.
TEST(QueryCacheTest, HitsShareOneObjectThatCallersCannotChange) {
  QueryCache cache(10, 60.0);
  cache.set("hierarchy:A", ordered_json{{"name", "A"}});
  auto first = cache.get<ordered_json>("hierarchy:A");
  // Checked at compile time: the pointer is to a const object, so a caller has to copy before
  // changing anything, as the next lines do.
  static_assert(std::is_same_v<decltype(first), std::shared_ptr<const ordered_json>>);
  ordered_json answer = *first;
  answer["next_steps"] = {"explore"};
  auto second = cache.get<ordered_json>("hierarchy:A");
  // The same address twice means that a hit costs no copy of the value.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_FALSE(second->contains("next_steps"));
  // Asking for a type other than the stored one throws, so a mix-up of types cannot pass for a
  // miss and be quietly recomputed.
  EXPECT_THROW(cache.get<std::string>("hierarchy:A"), utils::TypeError);
}

TEST(QueryCacheTest, StoredNullIsAHitThatLooksLikeAMiss) {
  QueryCache cache(10, 60.0);
  // The null pointer is stored as a value in its own right. The lookup returns it and counts a
  // hit, so a caller testing the pointer cannot tell it from a miss; only the counters differ.
  cache.set("k", std::shared_ptr<const int>());
  EXPECT_FALSE(cache.get<int>("k"));
  EXPECT_EQ(cache.get_stats()["hits"], 1);
}

TEST(QueryCacheTest, KeysHashThePartsJoinedByColons) {
  std::string key = QueryCache::make_key("callers", "pkg.f", 3);
  EXPECT_EQ(key, utils::digest::sha256_hex("callers:pkg.f:3").substr(0, 32));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(QueryCache::make_key("callers"), utils::digest::sha256_hex("callers").substr(0, 32));
  // Parts are joined without escaping, so both calls hash "a:b:c" and get the same key. In the
  // same way the number 5 and the text "5" are one key.
  EXPECT_EQ(QueryCache::make_key("a", "b:c"), QueryCache::make_key("a:b", "c"));
  EXPECT_EQ(QueryCache::make_key("p", 5), QueryCache::make_key("p", "5"));
  EXPECT_NE(QueryCache::make_key("p", 5), QueryCache::make_key("p", 6));
}

TEST(QueryCacheTest, ThreadsSharingTheCacheKeepItsCountersExact) {
  QueryCache cache(16, 60.0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRounds; ++n) {
        // 7 and 40 have no common factor, so each thread walks through all 40 keys. That is more
        // than the 16 slots, which keeps evictions going during the run.
        std::string key = "k" + std::to_string((n * 7 + t) % 40);
        if (auto hit = cache.get<ordered_json>(key)) {
          // Each value carries its own key, so an entry handed out under the wrong key would show
          // here.
          EXPECT_EQ((*hit)["key"], key);
        } else {
          cache.set(key, ordered_json{{"key", key}});
        }
        // Thread 0 clears at rounds 0, 500, 1000 and 1500. Clearing keeps the counters, so the
        // total below still holds.
        if (t == 0 && n % 500 == 0) cache.clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ordered_json stats = cache.get_stats();
  // Each round does exactly one lookup, so hits and misses must add up to 8 * 2000 = 16000; a
  // single lost update breaks the equality.
  EXPECT_EQ(stats["hits"].get<int>() + stats["misses"].get<int>(), kThreads * kRounds);
  EXPECT_LE(stats["size"].get<int>(), 16);
}

// --- context-pack cache --------------------------------------------------------------------------

class ContextPackCacheTest : public ::testing::Test {
 protected:
  // Each call gives a new cache with empty memory over the same directory and clock, so a second
  // one can find earlier packs only through their files.
  ContextPackCache make_cache(std::int64_t max_entries = 100, double ttl = 3600.0) {
    return ContextPackCache(dir.path() / "packs", max_entries, ttl, time.clock());
  }
  // The name comes from the cache's current key, so the same request maps to a different path
  // after invalidate_all.
  fs::path pack_file(ContextPackCache& cache, std::string_view task, std::int64_t budget = 4000) {
    return dir.path() / "packs" / (cache._make_key(task, budget) + ".json");
  }

  TempDir dir;
  FakeClock time;
  // The inner list of two plain strings stays an array, because nlohmann builds an object only
  // when every element is a pair starting with a string. The note holds a two-byte UTF-8 character
  // so that the file format test can see it escaped.
  ordered_json pack = {{"task", "fix the parser"}, {"files", {"a.py", "b.py"}}, {"note", "caf\xc3\xa9"}};
};

TEST_F(ContextPackCacheTest, MemoryHitsShareTheStoredPackAndCount) {
  ContextPackCache cache = make_cache();
  cache.set("fix", 4000, std::nullopt, pack);
  auto first = cache.get("fix", 4000);
  static_assert(std::is_same_v<decltype(first), std::shared_ptr<const ordered_json>>);
  EXPECT_EQ(*first, pack);
  EXPECT_EQ(first.get(), cache.get("fix", 4000).get());
  EXPECT_EQ(cache.get_stats(),
            (ordered_json{{"entries", 1}, {"max_entries", 100}, {"total_hits", 2}, {"disk_enabled", true}}));
  EXPECT_FALSE(cache.get("fix", 8000));
}

TEST_F(ContextPackCacheTest, PackFileIsOnePythonStyleJsonLineWithTheCreationTime) {
  ContextPackCache cache = make_cache();
  time.now = 1700000000.5;
  cache.set("fix", 4000, std::nullopt, pack);
  // Pins the format byte for byte: a space after each comma and colon, non-ASCII text escaped, and
  // the creation time added as the last key.
  EXPECT_EQ(read_file(pack_file(cache, "fix")),
            "{\"task\": \"fix the parser\", \"files\": [\"a.py\", \"b.py\"], \"note\": \"caf\\u00e9\", "
            "\"_cache_created_at\": 1700000000.5}");
  EXPECT_EQ(files_in(dir.path() / "packs"), std::set<std::string>{cache._make_key("fix", 4000) + ".json"});
}

TEST_F(ContextPackCacheTest, AnotherProcessLoadsFreshPacksFromTheirFiles) {
  ordered_json with_private = pack;
  with_private["_cache_note"] = "dropped on reload";
  // This cache is gone at the end of the statement, leaving its file as the only source for the
  // next one.
  make_cache().set("fix", 4000, "core", with_private);
  ContextPackCache later = make_cache();
  time.now += 100;
  auto loaded = later.get("fix", 4000, "core");
  ASSERT_TRUE(loaded);
  // Equality with the plain pack shows that both the added private key and the stored creation
  // time are stripped on loading.
  EXPECT_EQ(*loaded, pack);
  // A load from disk is not counted as a hit. The next lookup is served from memory and is.
  EXPECT_EQ(later.get_stats()["total_hits"], 0);
  later.get("fix", 4000, "core");
  EXPECT_EQ(later.get_stats()["total_hits"], 1);
  // Loading keeps the creation time from the file: it expires an hour after the first set.
  time.now = 1000.0 + 3600.0;
  // The age is 4600 - 1000 = 3600. Had loading at 1100 restarted it, the pack would be 3500
  // seconds old and still be returned.
  EXPECT_FALSE(later.get("fix", 4000, "core"));
  EXPECT_FALSE(fs::exists(pack_file(later, "fix")));
}

TEST_F(ContextPackCacheTest, ExpiredEntryTakesItsFileWithIt) {
  ContextPackCache cache = make_cache(100, 10.0);
  cache.set("fix", 4000, std::nullopt, pack);
  time.now = 1009.999;
  EXPECT_TRUE(cache.get("fix", 4000));
  time.now = 1010.0;
  EXPECT_FALSE(cache.get("fix", 4000));
  EXPECT_FALSE(fs::exists(pack_file(cache, "fix")));
  EXPECT_EQ(cache.get_stats()["entries"], 0);
}

TEST_F(ContextPackCacheTest, ZeroTimeToLiveMissesAndRemoves) {
  ContextPackCache cache = make_cache(100, 0.0);
  cache.set("fix", 4000, std::nullopt, pack);
  // The clock has not moved, yet an age of 0 already reaches a limit of 0.
  EXPECT_FALSE(cache.get("fix", 4000));
  EXPECT_FALSE(fs::exists(pack_file(cache, "fix")));
}

TEST_F(ContextPackCacheTest, DamagedFilesAreRemovedAsMisses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "{\"task\": "},
      {"no creation time", "{\"task\": \"x\"}"},
      {"not an object", "[1, 2]"},
      {"not utf-8", "{\"task\": \"\xff\xfe\", \"_cache_created_at\": 1000.0}"},
      {"time not a number", "{\"_cache_created_at\": \"yesterday\"}"},
  };
  // The cache has to exist before the files are written, since constructing it is what creates the
  // directory they go into.
  ContextPackCache cache = make_cache();
  // At the fixture's starting time of 1000 such a file would be only 1000 seconds old, within the
  // 3600 limit, and would be returned as a hit.
  time.now = 1700000000.0;  // a file without a creation time counts as made at 0
  for (const auto& [name, text] : cases) {
    fs::path file = pack_file(cache, "fix");
    write_file(file, text);
    LogCapture log("halvet_mordane.storage.cache", journalkit::Level::info);
    EXPECT_FALSE(cache.get("fix", 4000)) << name;
    EXPECT_FALSE(fs::exists(file)) << name;
    // A file without a creation time is only expired, not damaged.
    std::vector<std::string> expected;
    if (name != "no creation time")
      expected.push_back("WARNING - Removing corrupted context pack cache file: " + file.string());
    EXPECT_EQ(log.lines(), expected) << name;
    for (const std::string& trace : log.traces()) EXPECT_FALSE(trace.empty()) << name;
    EXPECT_FALSE(cache.get("fix", 4000)) << name;
  }
}

TEST_F(ContextPackCacheTest, KeysTakeTheRequestAsGiven) {
  ContextPackCache cache = make_cache();
  EXPECT_EQ(cache._make_key("fix", 4000, std::nullopt), cache._make_key("fix", 4000, ""));
  EXPECT_NE(cache._make_key("fix", 4000), cache._make_key(" fix", 4000));
  EXPECT_NE(cache._make_key("fix", 4000, "Core"), cache._make_key("fix", 4000, "core"));
  // For a new cache the hashed text ends in 0 after the request's own parts, and the first 16 hex
  // digits are kept.
  EXPECT_EQ(cache._make_key("fix", 4000, "core"), utils::digest::sha256_hex("fix:4000:core:0").substr(0, 16));
}

TEST_F(ContextPackCacheTest, InvalidationChangesEveryKeyAndClearResetsThem) {
  ContextPackCache cache = make_cache();
  fs::create_directories(dir.path() / "packs" / "sub");
  // These two files mark the limits of the sweep: it does not descend into subdirectories, and it
  // leaves files that are not .json.
  write_file(dir.path() / "packs" / "sub" / "kept.json", "{}");
  write_file(dir.path() / "packs" / "notes.txt", "kept");
  std::string fresh_key = cache._make_key("fix", 4000);
  cache.set("fix", 4000, std::nullopt, pack);
  cache.invalidate_all();
  EXPECT_NE(cache._make_key("fix", 4000), fresh_key);
  EXPECT_FALSE(cache.get("fix", 4000));
  EXPECT_EQ(files_in(dir.path() / "packs"), (std::set<std::string>{"sub", "notes.txt"}));
  EXPECT_TRUE(fs::exists(dir.path() / "packs" / "sub" / "kept.json"));
  // Stored under the changed key, so that clear has a file to delete before it brings the first
  // key back.
  cache.set("fix", 4000, std::nullopt, pack);
  cache.clear();
  EXPECT_EQ(cache._make_key("fix", 4000), fresh_key);
  EXPECT_EQ(cache.get_stats()["entries"], 0);
  EXPECT_EQ(files_in(dir.path() / "packs"), (std::set<std::string>{"sub", "notes.txt"}));
}

TEST_F(ContextPackCacheTest, EvictionRemovesTheLeastRecentPackAndItsFile) {
  ContextPackCache cache = make_cache(2);
  cache.set("a", 1, std::nullopt, pack);
  cache.set("b", 1, std::nullopt, pack);
  cache.get("a", 1);
  cache.set("c", 1, std::nullopt, pack);
  EXPECT_EQ(cache.get_stats()["entries"], 2);
  EXPECT_FALSE(fs::exists(pack_file(cache, "b", 1)));
  EXPECT_TRUE(fs::exists(pack_file(cache, "a", 1)));
  EXPECT_TRUE(fs::exists(pack_file(cache, "c", 1)));
  EXPECT_THROW(ContextPackCache(std::nullopt, -1), utils::ValueError);
}

TEST_F(ContextPackCacheTest, SettingARequestAgainReplacesEntryAndFile) {
  ContextPackCache cache = make_cache();
  cache.set("fix", 4000, std::nullopt, pack);
  cache.get("fix", 4000);
  time.now = 2000.0;
  cache.set("fix", 4000, std::nullopt, ordered_json{{"task", "second"}});
  // The earlier hit vanishes with the replaced entry, so the total covers the entries now held,
  // not the cache's whole life.
  EXPECT_EQ(cache.get_stats()["total_hits"], 0);
  EXPECT_EQ(read_file(pack_file(cache, "fix")), "{\"task\": \"second\", \"_cache_created_at\": 2000.0}");
}

TEST_F(ContextPackCacheTest, WithoutADirectoryNothingTouchesTheDisk) {
  ContextPackCache cache(std::nullopt, 100, 3600.0, time.clock());
  cache.set("fix", 4000, std::nullopt, pack);
  EXPECT_TRUE(cache.get("fix", 4000));
  EXPECT_EQ(cache.get_stats()["disk_enabled"], false);
  // Not even the "packs" directory appears.
  EXPECT_TRUE(files_in(dir.path()).empty());
}

// The fault this guards against: packs were written in place, so a reader could meet half a file and
// delete it as damaged. A write goes through a temporary file that never survives a failure.
TEST_F(ContextPackCacheTest, FailedWriteWarnsLeavesNoPartialFileAndKeepsTheMemoryEntry) {
  ContextPackCache cache = make_cache();
  fs::create_directories(pack_file(cache, "fix"));  // the rename onto it fails
  LogCapture log("halvet_mordane.storage.cache", journalkit::Level::info);
  cache.set("fix", 4000, std::nullopt, pack);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARNING - Disk write failed for context pack cache file: " +
                                     pack_file(cache, "fix").string()});
  // The one name left is the blocking directory itself, so the temporary file was removed after
  // the failed rename.
  EXPECT_EQ(files_in(dir.path() / "packs"),
            std::set<std::string>{pack_file(cache, "fix").filename().string()});
  // A disk failure does not cost the caller the pack, which is still served from memory.
  EXPECT_TRUE(cache.get("fix", 4000));
}

// A pack quotes the repository's source: its file is owner-only whatever the umask.
TEST_F(ContextPackCacheTest, PackFilesAreOwnerOnly) {
  // Under this umask a file created with the usual 0666 would end up 0644, readable by everyone,
  // so 0600 has to be asked for explicitly.
  test_support::ScopedUmask umask(022);
  ContextPackCache cache = make_cache();
  cache.set("fix", 4000, std::nullopt, pack);
  EXPECT_EQ(test_support::mode_of(pack_file(cache, "fix").c_str()), 0600);
}

// A link committed where a pack goes is replaced, never written through.
TEST_F(ContextPackCacheTest, ALinkAtAPackFileIsReplacedNotFollowed) {
  ContextPackCache cache = make_cache();
  write_file(dir.path() / "victim", "kept");
  fs::create_symlink(dir.path() / "victim", pack_file(cache, "fix"));
  cache.set("fix", 4000, std::nullopt, pack);
  EXPECT_EQ(read_file(dir.path() / "victim"), "kept");
  EXPECT_FALSE(fs::is_symlink(pack_file(cache, "fix")));
  // A new cache has nothing in memory, so this proves that the pack itself was written where the
  // link had been.
  EXPECT_EQ(*make_cache().get("fix", 4000), pack);
}

TEST_F(ContextPackCacheTest, PacksMustBeObjects) {
  ContextPackCache cache = make_cache();
  // The creation time is saved as a key inside the pack, which an array has no place for. The
  // refusal comes before anything is stored.
  EXPECT_THROW(cache.set("fix", 4000, std::nullopt, ordered_json::array()), utils::TypeError);
  EXPECT_EQ(cache.get_stats()["entries"], 0);
}

}  // namespace
}  // namespace halvet_mordane::storage
