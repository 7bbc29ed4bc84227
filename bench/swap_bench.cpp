// Cost of replacing the live index from a staging file (`Database::swap_index_from`), as the rebuild
// command does it: the pending references carried over in the same transaction.
//
// The staging index is generated here in the shape of a mid-sized Python tree (about 660 files, 18,000
// symbols, 43,000 edges and 42,000 pending references, like /usr/lib/python3.11). HM_SWAP_STAGING=<file>
// takes a real index instead (for example memory/codebase-index/index.db after `halvet-mordane
// rebuild`); it is copied first and never changed.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halvet_mordane/storage/database.h"

namespace {

namespace fs = std::filesystem;
using halvet_mordane::storage::Cursor;
using halvet_mordane::storage::Database;
using halvet_mordane::storage::Params;
using halvet_mordane::storage::SwapOptions;

constexpr std::int64_t kFiles = 660;
constexpr std::int64_t kSymbolsPerFile = 28;
constexpr std::int64_t kEdgesPerSymbol = 2;
constexpr std::int64_t kPendingPerSymbol = 2;

// A fixed sequence, so that every run copies the same rows.
class Sequence {
 public:
  std::int64_t next(std::int64_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int64_t>((state_ >> 33) % static_cast<std::uint64_t>(bound));
  }

 private:
  std::uint64_t state_ = 42;
};

void generate_staging(Database& db) {
  Sequence random;
  db.transaction([&](Cursor& tx) {
    tx.execute(
        "INSERT INTO components (id, name, layer, path_pattern) VALUES (1, 'core', 'domain', 'src/**')");
    std::vector<Params> files;
    std::vector<Params> symbols;
    std::vector<Params> pending;
    for (std::int64_t file = 1; file <= kFiles; ++file) {
      const std::string module = "pkg/mod" + std::to_string(file);
      files.push_back({file, module + ".py", std::string(64, 'a'), 1.5, std::int64_t{1}});
      for (std::int64_t n = 0; n < kSymbolsPerFile; ++n) {
        const std::int64_t id = (file - 1) * kSymbolsPerFile + n + 1;
        const std::string name = "name" + std::to_string(n);
        symbols.push_back({id, file, name, "function", module + "." + name, n * 10 + 1, n * 10 + 9,
                           "def " + name + "(self, value):", "A short docstring of " + name + "."});
        for (std::int64_t k = 0; k < kPendingPerSymbol; ++k)
          pending.push_back({file, id, "unbound" + std::to_string(random.next(5000)), n * 10 + 2, "call"});
      }
    }
    tx.executemany(
        "INSERT INTO files (id, path, language, content_hash, file_mtime, component_id) VALUES (?, ?, "
        "'python', "
        "?, ?, ?)",
        files);
    tx.executemany(
        "INSERT INTO symbols (id, file_id, name, kind, fqn, start_line, end_line, signature, is_export, "
        "docstring) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
        symbols);
    const std::int64_t symbol_count = kFiles * kSymbolsPerFile;
    std::vector<Params> edges;
    for (std::int64_t source = 1; source <= symbol_count; ++source) {
      for (std::int64_t k = 0; k < kEdgesPerSymbol; ++k)
        edges.push_back({source, random.next(symbol_count) + 1});
    }
    tx.executemany(
        "INSERT OR IGNORE INTO edges (source_id, target_id, kind, resolution) VALUES (?, ?, 'call', "
        "'unique')",
        edges);
    tx.executemany(
        "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) VALUES (?, ?, "
        "?, ?, "
        "?)",
        pending);
  });
}

class SwapFixture {
 public:
  SwapFixture() {
    std::string pattern = (fs::temp_directory_path() / "hm-swap-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    staging_ = dir_ / "staging.db";
    if (const char* given = std::getenv("HM_SWAP_STAGING")) {
      fs::copy_file(given, staging_);
    } else {
      Database staging(staging_);
      staging.connect();
      staging.create_schema();
      generate_staging(staging);
      staging.close();
    }
    live = std::make_unique<Database>(dir_ / "index.db");
    live->connect();
    live->create_schema();
  }
  ~SwapFixture() {
    live->close();
    fs::remove_all(dir_);
  }

  // Rows inserted over all tables.
  std::int64_t swap() {
    std::int64_t rows = 0;
    for (const auto& [table, count] : live->swap_index_from(staging_, {.with_pending_references = true}))
      rows += count;
    return rows;
  }

  std::unique_ptr<Database> live;

 private:
  fs::path dir_;
  fs::path staging_;
};

// The usual case: the live file holds an index as large as the new one, which the swap deletes first.
void BM_SwapOverAFullIndex(benchmark::State& state) {
  SwapFixture fixture;
  std::int64_t rows = fixture.swap();
  for (auto _ : state) rows = fixture.swap();
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SwapOverAFullIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first rebuild of a repository: nothing to delete.
void BM_SwapIntoAnEmptyIndex(benchmark::State& state) {
  SwapFixture fixture;
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.live->clear_all();
    state.ResumeTiming();
    rows = fixture.swap();
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SwapIntoAnEmptyIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
