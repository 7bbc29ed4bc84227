// Code text search over the Python standard library, against `grep -rn` over the same files.
//
// The index holds every regular *.py file under /usr/lib/python3.11 (symbolic links are not
// followed, as `grep -r` does not follow them), with that directory as the repository root. Each
// search pattern runs once through `Repository::search_code` with its default page of 50 matches
// and once through `grep -rn --include=*.py` with the same pattern; compare the two times per
// pattern (the search must stay within twice grep's).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/process.h"

namespace {

namespace fs = std::filesystem;
using halvet_mordane::storage::Database;
using halvet_mordane::storage::Params;
using halvet_mordane::storage::Repository;

const fs::path kRoot = "/usr/lib/python3.11";

const std::vector<std::string> kLiterals = {
    "BaseException",  // a few hundred lines
    "def __init__",   // thousands of lines
    "zq_absent_xy",   // nowhere
};

// One index for the whole run, removed at exit.
class StdlibIndex {
 public:
  StdlibIndex() {
    std::string pattern = (fs::temp_directory_path() / "hm-codesearch-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    db_ = std::make_shared<Database>(dir_ / "index.db");
    db_->connect();
    db_->create_schema();
    std::vector<Params> rows;
    for (auto it = fs::recursive_directory_iterator(kRoot, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || !it->is_regular_file() || it->path().extension() != ".py") continue;
      rows.push_back({fs::relative(it->path(), kRoot).string(), std::string("python"), std::string(64, 'a')});
    }
    db_->transaction([&](auto& cursor) {
      cursor.executemany("INSERT INTO files (path, language, content_hash) VALUES (?, ?, ?)", rows);
    });
    files_ = static_cast<std::int64_t>(rows.size());
    repo_ = std::make_unique<Repository>(db_, kRoot);
  }
  ~StdlibIndex() {
    repo_.reset();
    db_->close();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Repository& repo() { return *repo_; }
  std::int64_t files() const { return files_; }

 private:
  fs::path dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<Repository> repo_;
  std::int64_t files_ = 0;
};

StdlibIndex& stdlib() {
  static StdlibIndex index;
  return index;
}

void BM_SearchCode(benchmark::State& state, bool is_regex, bool case_sensitive) {
  const std::string& query = kLiterals[static_cast<std::size_t>(state.range(0))];
  Repository& repo = stdlib().repo();
  std::int64_t total = 0;
  for (auto _ : state) {
    const nlohmann::ordered_json result = repo.search_code(query, is_regex, "", "", case_sensitive);
    total = result["total_count"].get<std::int64_t>();
  }
  state.SetLabel(query);
  state.counters["matching_lines"] = static_cast<double>(total);
  state.counters["files"] = static_cast<double>(stdlib().files());
}

void BM_Grep(benchmark::State& state, const std::vector<std::string>& options) {
  const std::string& query = kLiterals[static_cast<std::size_t>(state.range(0))];
  std::vector<std::string> argv = {"grep", "-rn", "--include=*.py"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-e", query, kRoot.string()});
  std::size_t lines = 0;
  for (auto _ : state) {
    const halvet_mordane::utils::process::RunResult result = halvet_mordane::utils::process::run(argv);
    lines = static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
  }
  state.SetLabel(query);
  state.counters["matching_lines"] = static_cast<double>(lines);
}

BENCHMARK_CAPTURE(BM_SearchCode, literal, false, true)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Grep, literal, std::vector<std::string>{"-F"})
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchCode, ignore_case, false, false)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Grep, ignore_case, std::vector<std::string>{"-F", "-i"})
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchCode, regex, true, true)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Grep, regex, std::vector<std::string>{"-P"})
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
