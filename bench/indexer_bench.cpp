// The single-file pass on a changed file of about 1,000 lines in an index of 100,000 symbols: read,
// hash, parse, and in one transaction replace the file's row and symbols, park and restore the edges
// that other files have into it, create its own edges and retry pending references. Each repetition
// times one pass; the median of the repetitions is the figure to watch (it should stay well under
// 50 ms). The argument is the number of edges other files have into the changed file: their parking
// and restoring is the part of the pass that grows with the rest of the repository.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet_mordane;

constexpr int kOtherFiles = 1000;
constexpr int kSymbolsPerFile = 100;  // 1,000 files of 100 symbols: 100,000 symbols
constexpr int kFunctions = 100;       // the changed file: 100 functions of 10 lines each
constexpr const char* kChangedPath = "app/service.py";

// One function of the changed file: it calls a neighbour in the same file, a definition that exists
// once elsewhere, a name defined in many files, and a name nobody defines.
std::string changed_file(int version) {
  std::string text = "# version " + std::to_string(version) + "\nimport os\n\n";
  for (int f = 0; f < kFunctions; ++f) {
    const std::string name = "handler_" + std::to_string(f);
    text += "def " + name + "(request):\n";
    text += "    \"\"\"Handle request " + std::to_string(f) + ".\"\"\"\n";
    text += "    value = handler_" + std::to_string((f + 1) % kFunctions) + "(request)\n";
    text += "    value = func_" + std::to_string(f * 7 % kOtherFiles) + "_" +
            std::to_string(f % kSymbolsPerFile) + "(value)\n";
    text += "    value = shared_" + std::to_string(f % 10) + "(value)\n";
    text += "    if value is None:\n";
    text += "        return undefined_" + std::to_string(f) + "(request)\n";
    text += "    return value\n";
    text += "\n\n";
  }
  return text;
}

class BenchRepository {
 public:
  explicit BenchRepository(int incoming_edges) {
    std::string pattern = (fs::temp_directory_path() / "hm-indexer-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    root_ = dir_ / "repo";
    fs::create_directories(root_ / "app");
    repo = std::make_unique<storage::Repository>(storage::create_repository(dir_ / "index.db", root_));
    indexer = std::make_unique<workers::Indexer>(*repo, root_, dir_ / "errors.jsonl");
    fill_other_files();
    write(0);
    indexer->index_file_sync(changed_path());
    link_callers(incoming_edges);
  }
  ~BenchRepository() {
    indexer.reset();
    repo->close();
    fs::remove_all(dir_);
  }

  fs::path changed_path() const { return root_ / kChangedPath; }

  void write(int version) const {
    std::ofstream out(changed_path(), std::ios::trunc);
    out << changed_file(version);
  }

  std::unique_ptr<storage::Repository> repo;
  std::unique_ptr<workers::Indexer> indexer;

 private:
  // Rows as the indexer would have stored them, written directly so that set-up stays quick.
  void fill_other_files() {
    testing_database(*repo).transaction([&](storage::Cursor&) {
      for (int n = 0; n < kOtherFiles; ++n) {
        const std::string stem = "pkg" + std::to_string(n % 20) + "/mod_" + std::to_string(n);
        const std::int64_t file_id =
            repo->insert_file(models::File(std::nullopt, stem + ".py", "python", std::string(64, 'a'), 0.0));
        std::vector<models::Symbol> symbols;
        for (int s = 0; s < kSymbolsPerFile; ++s) {
          // Ten names recur in every tenth file, so that some references meet several definitions.
          const std::string name = s == 0 && n % 10 == 0
                                       ? "shared_" + std::to_string(n / 10 % 10)
                                       : "func_" + std::to_string(n) + "_" + std::to_string(s);
          symbols.emplace_back(std::nullopt, file_id, name, "function", stem + "." + name, s * 10 + 1,
                               s * 10 + 9, "def " + name + "()", true);
        }
        repo->insert_symbols_batch(symbols);
      }
    });
  }

  // Call edges from other files into the changed file's functions: the pass parks them as pending
  // references and restores them.
  void link_callers(int count) {
    const auto target_file = repo->get_file_by_path(kChangedPath);
    std::vector<models::Symbol> targets = repo->get_symbols_by_file(*target_file->id());
    std::vector<models::Edge> edges;
    auto sources = testing_database(*repo).fetchall("SELECT id FROM symbols WHERE file_id <> ? LIMIT ?",
                                                    {*target_file->id(), std::int64_t{count}});
    for (std::size_t i = 0; i < sources.size(); ++i) {
      edges.emplace_back(std::nullopt, storage::as_int(sources[i][0]), *targets[i % targets.size()].id(),
                         "call", "unique");
    }
    repo->insert_edges_batch(edges);
  }

  fs::path dir_;
  fs::path root_;
};

BenchRepository& bench_repository(int incoming_edges) {
  static std::map<int, std::unique_ptr<BenchRepository>> repositories;
  auto& repository = repositories[incoming_edges];
  if (!repository) repository = std::make_unique<BenchRepository>(incoming_edges);
  return *repository;
}

void BM_SingleFilePassOnChangedFile(benchmark::State& state) {
  BenchRepository& bench = bench_repository(static_cast<int>(state.range(0)));
  static int version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.write(++version);
    state.ResumeTiming();
    bool indexed = bench.indexer->index_file_sync(bench.changed_path());
    benchmark::DoNotOptimize(indexed);
  }
  state.counters["edges"] = static_cast<double>(bench.indexer->stats.edges_added);
}
BENCHMARK(BM_SingleFilePassOnChangedFile)
    ->ArgName("incoming_edges")
    ->Arg(0)
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
