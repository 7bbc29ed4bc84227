// Cost of the test-path predicate, alone and as the SQL function over a files table, and of the
// scope rule that file discovery and the watcher apply to every path.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/utils/scopegate.h"

namespace hm = halvet_mordane::utils;

namespace {

// Repository-relative paths shaped like a mixed code base: mostly production files a few
// directories deep, with test directories and test-named files among them.
std::vector<std::string> sample_paths(std::size_t count) {
  static const char* const kDirs[] = {
      "src/halvet/core",    "src/halvet/storage", "pkg/api/v1", "tests/unit",
      "web/src/components", "web/__tests__",      "lib",        "internal/db/sql"};
  static const char* const kFiles[] = {"module.py", "test_module.py", "handler.go",   "handler_test.go",
                                       "App.tsx",   "App.test.tsx",   "Service.java", "ServiceTest.java",
                                       "README.md", "conftest.py",    "index.ts",     "util.rs"};
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(std::string(kDirs[i % std::size(kDirs)]) + "/d" + std::to_string(i % 97) + "/" +
                    kFiles[(i / 7) % std::size(kFiles)]);
  }
  return paths;
}

void BM_IsTestPath(benchmark::State& state) {
  const std::vector<std::string> paths = sample_paths(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hm::is_test_path(paths[i++ & 4095]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IsTestPath);

void BM_ShouldSkipPath(benchmark::State& state) {
  std::vector<std::string> paths = sample_paths(4096);
  for (std::size_t i = 0; i < paths.size(); i += 16) paths[i] = "node_modules/pkg/" + paths[i];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hm::should_skip_path(paths[i++ & 4095]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ShouldSkipPath);

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// An in-memory files table of `rows` paths with the function registered.
sqlite3* open_files_db(std::size_t rows) {
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db);
  hm::register_path_functions(db);
  check(sqlite3_exec(db, "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL)", nullptr, nullptr,
                     nullptr),
        db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO files (path) VALUES (?)", -1, &insert, nullptr), db);
  for (const std::string& path : sample_paths(rows)) {
    sqlite3_bind_text(insert, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  return db;
}

// One full scan that counts production rows: the function is called once per row.
void run_count_query(benchmark::State& state, const std::string& sql) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  sqlite3* db = open_files_db(rows);
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db);
  for (auto _ : state) {
    check(sqlite3_step(stmt), db);
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

void BM_SqlTestPathScan(benchmark::State& state) {
  run_count_query(state, "SELECT count(*) FROM files f WHERE " + hm::sql_test_scopegate(true).first);
}
BENCHMARK(BM_SqlTestPathScan)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same scan without the function, to show what the function itself adds.
void BM_SqlPlainScan(benchmark::State& state) {
  run_count_query(state, "SELECT count(*) FROM files f WHERE length(f.path) > 0");
}
BENCHMARK(BM_SqlPlainScan)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
