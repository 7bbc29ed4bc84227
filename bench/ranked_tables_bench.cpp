// The read of the tables that symbol search, references and callers rank in memory, on an index that
// `halvet-mordane rebuild` made: the read ahead a server starts with and runs after each pass (in slices,
// the lock free between them, the component dependencies counted at the end). Each iteration reads
// them anew, as a repository that has not read them yet does.
// Also the component dependencies: counted from the tables in memory (the first call after a write,
// once the tables are read) against the join SQLite runs over every edge (what each call cost before).
// And a callers call and a references call that come while the read ahead runs: they answer by their
// statements instead of reading the tables themselves under one hold of the lock.
// Usage: ranked_tables_bench <index.db> [benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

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

// The symbol with the most incoming calls, and its name.
std::pair<std::int64_t, std::string> most_called() {
  const std::optional<storage::Row> row = database()->fetchone(
      "SELECT e.target_id, s.fqn FROM edges e JOIN symbols s ON s.id = e.target_id WHERE e.kind = 'call' "
      "GROUP BY e.target_id ORDER BY COUNT(*) DESC LIMIT 1");
  if (!row) return {0, ""};
  return {storage::as_int((*row)[0]), storage::as_text((*row)[1])};
}

// Only the call is timed; the read ahead starts a moment before it, as at a server's start.
void BM_LookupDuringReadAhead(benchmark::State& state, bool references) {
  static const std::pair<std::int64_t, std::string> target = most_called();
  for (auto _ : state) {
    state.PauseTiming();
    storage::Repository repo(database(), fs::current_path());
    std::jthread read_ahead([&repo] { repo.prepare_ranked_queries(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
    if (references)
      benchmark::DoNotOptimize(repo.get_references(target.second, 50));
    else
      benchmark::DoNotOptimize(repo._get_callers_uncached(target.first, 1, 50, 0));
    state.PauseTiming();
    read_ahead.join();
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_LookupDuringReadAhead, callers, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_LookupDuringReadAhead, references, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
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
