// Latency of the repository's hot queries on an index of 100,000 symbols: the exact-name search the
// indexer runs per reference, the agents' pattern search, production definitions, references and
// multi-level callers (through the query cache, and computed).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet_mordane;
using storage::Cursor;
using storage::Database;
using storage::Repository;

constexpr int kFiles = 5000;
constexpr int kSymbolsPerFile = 20;  // 100,000 symbols
constexpr int kCallsPerSymbol = 3;   // 300,000 edges

const std::vector<std::string> kVerbs = {"get",    "set",   "load",   "save",  "parse", "render", "build",
                                         "update", "check", "handle", "fetch", "make",  "apply",  "find",
                                         "read",   "write", "open",   "close", "start", "stop"};
const std::vector<std::string> kNouns = {"user",   "order",  "item",    "config", "session", "token", "cache",
                                         "report", "page",   "request", "reply",  "event",   "queue", "job",
                                         "record", "schema", "index",   "file",   "path",    "node"};

// The name of the n-th symbol: 2000 distinct names, each held by about 50 symbols across the index.
std::string symbol_name(int n) {
  int name = n % 2000;
  return kVerbs[name % kVerbs.size()] + "_" + kNouns[(name / kVerbs.size()) % kNouns.size()] +
         std::to_string(name / (kVerbs.size() * kNouns.size()));
}

class BenchIndex {
 public:
  BenchIndex() {
    std::string pattern = (fs::temp_directory_path() / "hm-repository-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    repo = std::make_unique<Repository>(storage::create_repository(dir_ / "index.db", dir_));
    fill();
    repo->run_optimization();
  }
  ~BenchIndex() {
    repo->close();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Repository> repo;
  std::vector<std::int64_t> symbol_ids;

 private:
  void fill() {
    std::mt19937 random(42);
    testing_database(*repo).transaction([&](Cursor&) {
      for (int f = 0; f < kFiles; ++f) {
        // One file in eight is a test, one in twenty documentation, as in a typical repository.
        bool test = f % 8 == 0;
        bool docs = f % 20 == 1;
        std::string path = test   ? "pkg/tests/test_mod" + std::to_string(f) + ".py"
                           : docs ? "docs/page" + std::to_string(f) + ".md"
                                  : "pkg/src/mod" + std::to_string(f) + ".py";
        std::int64_t file_id = repo->insert_file(
            models::File(std::nullopt, path, docs ? "markdown" : "python", std::string(64, 'a')));
        std::vector<models::Symbol> symbols;
        for (int s = 0; s < kSymbolsPerFile; ++s) {
          int n = f * kSymbolsPerFile + s;
          std::string name = symbol_name(n);
          std::string kind = s % 5 == 0 ? "class" : s % 5 == 4 ? "variable" : "function";
          symbols.emplace_back(std::nullopt, file_id, name, kind,
                               "mod" + std::to_string(f) + "." + name + "_" + std::to_string(s), s * 10 + 1,
                               s * 10 + 9, std::nullopt, s % 3 == 0);
        }
        repo->insert_symbols_batch(symbols);
        for (const models::Symbol& symbol : repo->get_symbols_by_file(file_id))
          symbol_ids.push_back(*symbol.id());
      }
      std::uniform_int_distribution<std::size_t> pick(0, symbol_ids.size() - 1);
      std::vector<models::Edge> edges;
      for (std::int64_t source : symbol_ids) {
        for (int c = 0; c < kCallsPerSymbol; ++c) {
          std::int64_t target = symbol_ids[pick(random)];
          if (target != source) edges.emplace_back(std::nullopt, source, target, "call", "unique");
        }
      }
      repo->insert_edges_batch(edges);
    });
  }

  fs::path dir_;
};

BenchIndex& index() {
  static BenchIndex shared;
  return shared;
}

// A different symbol on every iteration, so that no answer is served from SQLite's page cache alone.
std::int64_t nth_symbol(std::int64_t i) {
  const auto& ids = index().symbol_ids;
  return ids[static_cast<std::size_t>((i * 7919) % static_cast<std::int64_t>(ids.size()))];
}

void BM_SearchSymbolsExact(benchmark::State& state) {
  Repository& repo = *index().repo;
  std::int64_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        repo.search_symbols(symbol_name(static_cast<int>(i++ * 37)), {}, 10, 0, true, true));
}
BENCHMARK(BM_SearchSymbolsExact)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SearchSymbolsPattern(benchmark::State& state) {
  Repository& repo = *index().repo;
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(repo.search_symbols("%" + kNouns[i++ % kNouns.size()] + "1%", {}, 20, 0));
  }
}
BENCHMARK(BM_SearchSymbolsPattern)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FindDefinitions(benchmark::State& state) {
  Repository& repo = *index().repo;
  std::int64_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(repo.find_definitions(symbol_name(static_cast<int>(i++ * 37))));
}
BENCHMARK(BM_FindDefinitions)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetReferences(benchmark::State& state) {
  Repository& repo = *index().repo;
  std::vector<std::string> fqns;
  for (std::int64_t i = 0; i < 1000; ++i) fqns.push_back(repo.get_symbol_by_id(nth_symbol(i))->fqn());
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(repo.get_references(fqns[i++ % fqns.size()], 50));
}
BENCHMARK(BM_GetReferences)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The tools' road: the same question again within the cache's lifetime.
void BM_GetCallersDepth3Cached(benchmark::State& state) {
  Repository& repo = *index().repo;
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(repo.get_callers(nth_symbol(i++ % 100), 3));
}
BENCHMARK(BM_GetCallersDepth3Cached)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Every question new: the recursive walk itself.
void BM_GetCallersDepth3Computed(benchmark::State& state) {
  Repository& repo = *index().repo;
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(repo._get_callers_uncached(nth_symbol(i++), 3, 50, 0));
}
BENCHMARK(BM_GetCallersDepth3Computed)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_FindDefinitionWithContext(benchmark::State& state) {
  Repository& repo = *index().repo;
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        repo.find_definition(symbol_name(static_cast<int>(i++ * 37)), "pkg/src/mod3.py"));
  }
}
BENCHMARK(BM_FindDefinitionWithContext)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
