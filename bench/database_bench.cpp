// Throughput of the index database through `Database`: batched inserts as the indexer writes them,
// point look-ups as the tools read them, and the cost of the test-path SQL function in a scan.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "halvet_mordane/storage/database.h"

namespace {

namespace fs = std::filesystem;
using halvet_mordane::storage::Cursor;
using halvet_mordane::storage::Database;
using halvet_mordane::storage::Params;

// A fresh index in a temporary directory of its own: the constructor connects and creates the
// schema, so fill can insert at once, and the destructor takes the directory away again.
class BenchIndex {
 public:
  BenchIndex() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a named, writable
    // string; the path it returns points into that string and is copied into dir_ before the
    // string goes out of scope.
    std::string pattern = (fs::temp_directory_path() / "hm-database-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    db = std::make_unique<Database>(dir_ / "index.db");
    db->connect();
    db->create_schema();
  }
  ~BenchIndex() {
    // Closed first, so that the directory is not removed under an open connection.
    db->close();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Database> db;

 private:
  fs::path dir_;
};

// The number makes each path distinct: 8 gives pkg/tests/test_mod8.py and 9 gives pkg/src/mod9.py.
std::string file_path(std::int64_t n) {
  // One path in eight lies under a test directory, as in a typical repository.
  return (n % 8 == 0 ? "pkg/tests/test_mod" : "pkg/src/mod") + std::to_string(n) + ".py";
}

// Files, then two symbols per file, then one edge per symbol pair, each batch in one transaction.
void fill(Database& db, std::int64_t first_file, std::int64_t files) {
  db.transaction([&](Cursor& tx) {
    // The range is half open, so a caller that advances first_file by files on each call never
    // inserts the same path twice.
    for (std::int64_t n = first_file; n < first_file + files; ++n) {
      // The order of the inserts matters: the symbols need the row id of their file, and the edge
      // needs the ids of both symbols.
      std::int64_t file_id =
          tx.execute("INSERT INTO files (path, language, content_hash) VALUES (?, 'python', ?)",
                     {file_path(n), std::string(64, 'a')})
              .lastrowid();
      // For n = 3 the caller is run3 with the fqn mod3.run, and the callee below is help3 with
      // mod3.help.
      std::int64_t caller = tx.execute(
                                  "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) "
                                  "VALUES (?, ?, 'function', ?, 1, 9)",
                                  {file_id, "run" + std::to_string(n), "mod" + std::to_string(n) + ".run"})
                                .lastrowid();
      std::int64_t callee = tx.execute(
                                  "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) "
                                  "VALUES (?, ?, 'function', ?, 10, 19)",
                                  {file_id, "help" + std::to_string(n), "mod" + std::to_string(n) + ".help"})
                                .lastrowid();
      tx.execute("INSERT INTO edges (source_id, target_id, kind, resolution) VALUES (?, ?, 'calls', 'local')",
                 {caller, callee});
    }
  });
}

void BM_BatchedInserts(benchmark::State& state) {
  BenchIndex index;
  const std::int64_t batch = state.range(0);
  std::int64_t next = 0;
  // next carries over between iterations, so a batch of 100 writes files 0 to 99, then 100 to 199.
  // The tables therefore grow during the run, and later batches go into a fuller index.
  for (auto _ : state) {
    fill(*index.db, next, batch);
    next += batch;
  }
  // A file, two symbols and an edge per step: four rows.
  state.SetItemsProcessed(state.iterations() * batch * 4);
  state.counters["rows_per_batch"] = static_cast<double>(batch * 4);
}
BENCHMARK(BM_BatchedInserts)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ExecutemanyFiles(benchmark::State& state) {
  BenchIndex index;
  const std::int64_t batch = state.range(0);
  std::int64_t next = 0;
  for (auto _ : state) {
    // The rows are built inside the timed loop, so making the paths and hashes is part of the
    // measured time, as it is in fill.
    std::vector<Params> rows;
    for (std::int64_t n = next; n < next + batch; ++n) rows.push_back({file_path(n), std::string(64, 'a')});
    next += batch;
    index.db->transaction([&](Cursor& tx) {
      tx.executemany("INSERT INTO files (path, language, content_hash) VALUES (?, 'python', ?)", rows);
    });
  }
  // Only files are inserted here, so an item is one row per file, against four in
  // BM_BatchedInserts.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ExecutemanyFiles)->Arg(1000)->Unit(benchmark::kMillisecond);

constexpr std::int64_t kLookupFiles = 20000;

void BM_SymbolByName(benchmark::State& state) {
  BenchIndex index;
  // Filled ahead of the loop, so the inserts stay out of the timing.
  fill(*index.db, 0, kLookupFiles);
  std::int64_t n = 0;
  for (auto _ : state) {
    // fill gives each file one run symbol numbered after it, so each look-up finds exactly one
    // row.
    auto rows = index.db->fetchall("SELECT id, fqn FROM symbols WHERE name = ?", {"run" + std::to_string(n)});
    benchmark::DoNotOptimize(rows);
    // 7919 shares no factor with 20,000, so the walk reaches every file once before it repeats, in
    // scattered order: 0, 7919, 15838, 3757 and so on.
    n = (n + 7919) % kLookupFiles;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SymbolByName)->Unit(benchmark::kMicrosecond);

void BM_FileByPath(benchmark::State& state) {
  BenchIndex index;
  fill(*index.db, 0, kLookupFiles);
  std::int64_t n = 0;
  for (auto _ : state) {
    auto row =
        index.db->fetchone("SELECT id, language, content_hash FROM files WHERE path = ?", {file_path(n)});
    benchmark::DoNotOptimize(row);
    n = (n + 7919) % kLookupFiles;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileByPath)->Unit(benchmark::kMicrosecond);

constexpr std::int64_t kScanFiles = 100000;

// The same scan of 100,000 paths with and without the test-path function, to show its cost per row.
void BM_ScanFiles(benchmark::State& state) {
  // Built on the first call only. The library may call this function several times to settle its
  // iteration count, and both arguments scan the same index, so the 100,000 files are inserted
  // once.
  static BenchIndex* index = [] {
    auto* made = new BenchIndex();
    fill(*made->db, 0, kScanFiles);
    return made;
  }();
  const bool with_function = state.range(0) == 1;
  // The LIKE pattern starts with a wildcard, so it has to be tested against each path; it counts
  // the multiples of 8 below 100,000, which are 12,500 rows.
  const char* sql = with_function ? "SELECT COUNT(*) FROM files WHERE halvet_is_test_path(path)"
                                  : "SELECT COUNT(*) FROM files WHERE path LIKE '%/tests/%'";
  for (auto _ : state) benchmark::DoNotOptimize(index->db->_count(sql));
  // Items are the rows scanned, not the rows counted, which makes the rate a cost per path.
  state.SetItemsProcessed(state.iterations() * kScanFiles);
  state.SetLabel(with_function ? "halvet_is_test_path" : "LIKE baseline");
}
BENCHMARK(BM_ScanFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
