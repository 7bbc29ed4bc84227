// The read of the tables that symbol search, references and callers rank in memory, on an index that
// `halvet-mordane rebuild` made: what the first ranked query after a start or a write waits for. Each
// iteration reads them anew, as a repository that has not read them yet does.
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
