// The repository's analyses over a large index: duplicate detection and similar-symbol search over
// 100,000 symbols, and the cached symbol-embedding search.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"

namespace {

namespace fs = std::filesystem;
using halvet_mordane::storage::Cursor;
using halvet_mordane::storage::Database;
using halvet_mordane::storage::Repository;

// The sizes depend on each other: 100,000 symbols at 20 per file make 5,000 files, and three calls
// per symbol allow at most 300,000 edges. Keep kSymbols a multiple of kSymbolsPerFile, or the last
// symbols name a file that has no row, and kEmbedded no larger than kSymbols, since embeddings are
// stored under symbol ids.
constexpr std::int64_t kSymbols = 100'000;
constexpr std::int64_t kSymbolsPerFile = 20;
constexpr std::int64_t kCallsPerSymbol = 3;
constexpr std::int64_t kEmbedded = 20'000;
constexpr std::size_t kWidth = 256;

const char* const kVerbs[] = {"get",   "set",   "load", "save", "parse",
                              "build", "check", "make", "find", "read"};
const char* const kNouns[] = {"user",  "order", "item",   "config",  "token",  "page",   "index", "cache",
                              "route", "event", "report", "session", "record", "schema", "query", "file"};
const char* const kSignatures[] = {"def f()", "def f(self, a: int)", "def f(a: str, b: int)",
                                   "def f(a: Dict[str, int], b, c)"};

// Deterministic spread without a random engine, so every run benchmarks the same index.
std::int64_t mix(std::int64_t n) {
  // For n from 0 up the result lies in 0 to 1000002, so a further remainder can index a table
  // directly; mix(1) is 427799. The product fits 64 bits up to n of about 3.4 billion, and the
  // largest input here, from seed 424242, is near 414 million.
  return (n * 2654435761LL) % 1000003;
}

class BenchIndex {
 public:
  BenchIndex() {
    std::string pattern = (fs::temp_directory_path() / "hm-stores-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a mutable buffer.
    dir_ = mkdtemp(pattern.data());
    auto db = std::make_shared<Database>(dir_ / "index.db");
    db->connect();
    db->create_schema();
    fill(*db);
    repo = std::make_unique<Repository>(db, dir_);
    for (std::int64_t id = 1; id <= kEmbedded; ++id) repo->store_symbol_embedding(id, vector(id), "tfidf");
  }
  ~BenchIndex() {
    // The repository is closed before its directory goes, so the database file is not deleted
    // while in use.
    repo->close();
    fs::remove_all(dir_);
  }

  static std::vector<double> vector(std::int64_t seed) {
    std::vector<double> v(kWidth);
    // Components run from -100 to 99. Seeds are spread 977 apart and a vector takes only 256
    // inputs, so no two seeds feed mix the same number.
    for (std::size_t i = 0; i < kWidth; ++i)
      v[i] = static_cast<double>(mix(seed * 977 + static_cast<std::int64_t>(i)) % 200) - 100.0;
    return v;
  }

  std::unique_ptr<Repository> repo;

 private:
  static void fill(Database& db) {
    db.transaction([&](Cursor& tx) {
      for (std::int64_t f = 0; f < kSymbols / kSymbolsPerFile; ++f) {
        // One file in ten, 500 in all, lands under tests/, which gives a source-only analysis
        // something to leave out.
        std::string dir = f % 10 == 0 ? "tests/" : "src/pkg" + std::to_string(f % 50) + "/";
        tx.execute("INSERT INTO files (path, language, content_hash) VALUES (?, 'python', ?)",
                   {dir + "mod" + std::to_string(f) + ".py", std::string(64, 'a')});
      }
      for (std::int64_t n = 0; n < kSymbols; ++n) {
        std::int64_t spread = mix(n);
        std::string name = std::string(kVerbs[spread % 10]) + "_" + kNouns[(spread / 10) % 16];
        std::int64_t start = 1 + (n % kSymbolsPerFile) * 300;
        std::int64_t span = 2 + spread % 120;
        // The file_id and the edge ids below count on rows being numbered from 1 in insertion
        // order.
        tx.execute(
            "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, signature) VALUES (?, ?, "
            "?, ?, ?, ?, ?)",
            {1 + n / kSymbolsPerFile, name, std::string(n % 3 == 0 ? "method" : "function"),
             "m" + std::to_string(n / kSymbolsPerFile) + "." + name + std::to_string(n), start, start + span,
             std::string(kSignatures[spread % 4])});
      }
      for (std::int64_t n = 0; n < kSymbols; ++n) {
        for (std::int64_t k = 1; k <= kCallsPerSymbol; ++k) {
          std::int64_t target = 1 + mix(n * 7 + k) % 500;  // a few hundred popular callees
          if (target == n + 1) continue;
          tx.execute("INSERT OR IGNORE INTO edges (source_id, target_id, kind) VALUES (?, ?, 'call')",
                     {n + 1, target});
        }
      }
    });
  }

  fs::path dir_;
};

BenchIndex& index() {
  // Built on the first call, which each benchmark makes before its timed loop, and then shared by
  // all of them.
  static BenchIndex shared;
  return shared;
}

void BM_FindDuplicates(benchmark::State& state) {
  Repository& repo = *index().repo;
  std::int64_t groups = 0;
  for (auto _ : state) {
    nlohmann::ordered_json result = repo.find_duplicates();
    groups = result["total_count"].get<std::int64_t>();
    benchmark::DoNotOptimize(result);
  }
  state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_FindDuplicates)->Unit(benchmark::kMillisecond);

void BM_FindDuplicatesSourceOnly(benchmark::State& state) {
  Repository& repo = *index().repo;
  for (auto _ : state)
    benchmark::DoNotOptimize(repo.find_duplicates(0.7, 5, std::nullopt, std::nullopt, true));
}
BENCHMARK(BM_FindDuplicatesSourceOnly)->Unit(benchmark::kMillisecond);

void BM_FindSimilar(benchmark::State& state) {
  Repository& repo = *index().repo;
  std::int64_t n = 0;
  for (auto _ : state) {
    std::int64_t symbol = mix(n++) % kSymbols;
    // Rebuilds the fqn exactly as fill made it for this symbol number, so every lookup names a
    // stored symbol. Change both together.
    std::string name = std::string(kVerbs[mix(symbol) % 10]) + "_" + kNouns[(mix(symbol) / 10) % 16];
    benchmark::DoNotOptimize(repo.find_similar("m" + std::to_string(symbol / kSymbolsPerFile) + "." + name +
                                               std::to_string(symbol)));
  }
}
BENCHMARK(BM_FindSimilar)->Unit(benchmark::kMillisecond);

void BM_SearchSymbolsByEmbeddingCached(benchmark::State& state) {
  Repository& repo = *index().repo;
  // This seed lies above the stored ids 1 to 20,000, so the query is not a copy of a stored
  // vector.
  std::vector<double> query = BenchIndex::vector(424242);
  repo.search_symbols_by_embedding(query, "tfidf");  // loads the index once
  for (auto _ : state) benchmark::DoNotOptimize(repo.search_symbols_by_embedding(query, "tfidf", 10));
  state.counters["vectors"] = static_cast<double>(kEmbedded);
}
BENCHMARK(BM_SearchSymbolsByEmbeddingCached)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
