// Latency of `quality impact` (depth 3) on an index of 10,000 files as a pass leaves it: no planner
// statistics, most files in a source language. The answer holds a few tens of callers, and so should
// the cost: a plan that starts from every file of a source language walks the whole index instead.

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
using storage::Repository;

constexpr int kFiles = 10000;
constexpr int kSymbolsPerFile = 30;  // 300,000 symbols
constexpr int kCallsPerSymbol = 3;   // about 900,000 call edges: three callers per symbol on average
constexpr int kHubs = 20;
constexpr int kHubCallers = 500;

class BenchIndex {
 public:
  BenchIndex() {
    std::string pattern = (fs::temp_directory_path() / "hm-impact-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    repo = std::make_unique<Repository>(storage::create_repository(dir_ / "index.db", dir_));
    fill();
    // Deliberately no ANALYZE: the indexes of a fresh pass carry no statistics, which is where the
    // planner went wrong.
  }
  ~BenchIndex() {
    repo->close();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Repository> repo;
  std::vector<std::string> fqns;
  std::vector<std::string> hub_fqns;

 private:
  void fill() {
    std::mt19937 random(42);
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> hubs;
    testing_database(*repo).transaction([&](Cursor&) {
      std::vector<std::int64_t> components;
      for (int c = 0; c < 40; ++c)
        components.push_back(repo->insert_component(models::Component(
            std::nullopt, "part" + std::to_string(c), "core", "pkg/part" + std::to_string(c) + "/*")));
      for (int f = 0; f < kFiles; ++f) {
        bool test = f % 8 == 0;
        bool docs = f % 20 == 1;
        std::string path = test   ? "pkg/tests/test_mod" + std::to_string(f) + ".py"
                           : docs ? "docs/page" + std::to_string(f) + ".md"
                                  : "pkg/part" + std::to_string(f % 40) + "/mod" + std::to_string(f) + ".py";
        std::int64_t file_id = repo->insert_file(
            models::File(std::nullopt, path, docs ? "markdown" : "python", std::string(64, 'a'), std::nullopt,
                         components[static_cast<std::size_t>(f % 40)]));
        std::vector<models::Symbol> symbols;
        for (int s = 0; s < kSymbolsPerFile; ++s) {
          std::string name = "fn" + std::to_string(s);
          symbols.emplace_back(std::nullopt, file_id, name, s % 5 == 0 ? "class" : "function",
                               "mod" + std::to_string(f) + "." + name, s * 10 + 1, s * 10 + 9, std::nullopt,
                               s % 3 == 0);
        }
        repo->insert_symbols_batch(symbols);
        for (const models::Symbol& symbol : repo->get_symbols_by_file(file_id)) ids.push_back(*symbol.id());
      }
      std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
      std::vector<models::Edge> edges;
      for (std::int64_t source : ids) {
        for (int c = 0; c < kCallsPerSymbol; ++c) {
          std::int64_t target = ids[pick(random)];
          if (target != source) edges.emplace_back(std::nullopt, source, target, "call", "unique");
        }
      }
      // A few hubs that 500 symbols call each: from the second level on the frontier is bound in long
      // IN lists, where a plan led by the language list used to take minutes.
      for (int h = 0; h < kHubs; ++h) {
        std::int64_t hub = ids[static_cast<std::size_t>(h) * 1009];
        for (int c = 0; c < kHubCallers; ++c)
          edges.emplace_back(std::nullopt, ids[pick(random)], hub, "call", "unique");
        hubs.push_back(hub);
      }
      repo->insert_edges_batch(edges);
    });
    for (std::int64_t hub : hubs) hub_fqns.push_back(repo->get_symbol_by_id(hub)->fqn());
    for (int i = 0; i < 1000; ++i)
      fqns.push_back(repo->get_symbol_by_id(ids[(i * 7919) % ids.size()])->fqn());
  }

  fs::path dir_;
};

BenchIndex& index() {
  static BenchIndex shared;
  return shared;
}

// A different symbol on every iteration, so that no answer is served from SQLite's page cache alone;
// "callers" is the average size of the answer.
void run_impact(benchmark::State& state, const std::vector<std::string>& fqns) {
  Repository& repo = *index().repo;
  std::size_t i = 0;
  double callers = 0;
  for (auto _ : state) {
    storage::ImpactAnalysis impact = repo.analyze_impact(fqns[i++ % fqns.size()], 3);
    callers += static_cast<double>(impact.direct_callers.size() + impact.transitive_callers.size());
    benchmark::DoNotOptimize(impact);
  }
  state.counters["callers"] = benchmark::Counter(callers, benchmark::Counter::kAvgIterations);
}

// Tens of transitive callers: the target is 50 ms at most.
void BM_AnalyzeImpactDepth3(benchmark::State& state) {
  run_impact(state, index().fqns);
}
BENCHMARK(BM_AnalyzeImpactDepth3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Thousands of transitive callers: the cost should grow with the answer, not with the index.
void BM_AnalyzeImpactHubDepth3(benchmark::State& state) {
  run_impact(state, index().hub_fqns);
}
BENCHMARK(BM_AnalyzeImpactHubDepth3)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
