// The read of the tables that symbol search, references and callers rank in memory, on an index that
// `halvet-mordane rebuild` made: the read ahead a server starts with and runs after each pass (in slices,
// the lock free between them, the component dependencies counted at the end). Each iteration reads
// them anew, as a repository that has not read them yet does.
// Also the component dependencies: counted from the tables in memory (the first call after a write,
// once the tables are read) against the join SQLite runs over every edge (what each call cost before).
// Usage: ranked_tables_bench <index.db> [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "halvet_mordane/storage/repository.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet_mordane;

std::shared_ptr<storage::Database>& database() {
  static std::shared_ptr<storage::Database> db;
  return db;
}

void BM_ReadRankedTables(benchmark::State& state) {
  for (auto _ : state) {
    storage::Repository repo(database(), fs::current_path());
    repo.prepare_ranked_queries();
  }
}
BENCHMARK(BM_ReadRankedTables)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ComponentDependenciesFromTables(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    storage::Repository repo(database(), fs::current_path());
    repo.search_symbols("%x%", {}, 1, 0, false);  // the symbol table
    repo.get_callers(1);                          // and the edges
    state.ResumeTiming();
    benchmark::DoNotOptimize(repo.get_component_dependencies());
  }
}
BENCHMARK(BM_ComponentDependenciesFromTables)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A negative limit, which SQLite reads as none, is left to the join.
void BM_ComponentDependenciesJoined(benchmark::State& state) {
  storage::Repository repo(database(), fs::current_path());
  for (auto _ : state) benchmark::DoNotOptimize(repo.get_component_dependencies(-1));
}
BENCHMARK(BM_ComponentDependenciesJoined)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2 || !fs::is_regular_file(argv[1])) {
    std::fprintf(stderr, "usage: ranked_tables_bench <index.db> [benchmark flags]\n");
    return 2;
  }
  database() = std::make_shared<storage::Database>(argv[1]);
  database()->connect();
  benchmark::RunSpecifiedBenchmarks();
  database()->close();
  benchmark::Shutdown();
  return 0;
}
