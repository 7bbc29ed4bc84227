// Context packs for one-line tasks on an index that `halvet-mordane rebuild` made (of a copy of the
// Python standard library in bench/actiondesk_bench.sh): the median time and the number of SQL
// statements of an 800-token pack without snippets and of a 4,000-token pack with snippets, for a task
// that yields about 20 candidate symbols and one that yields a few hundred. The statement count must not
// grow with the number of candidates.
//
// Usage: packwright_bench <repository> [repetitions [task...]]

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/packwright.h"

namespace fs = std::filesystem;
using namespace halvet_mordane;

namespace {

// Counts the statements the connection starts while it lives (not the steps of triggers).
class StatementCounter {
 public:
  explicit StatementCounter(storage::Database& db) : connection_(db.connection()) {
    sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, &StatementCounter::on_statement, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;
  int count() const { return count_; }

 private:
  static int on_statement(unsigned, void* self, void*, void* text) {
    if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
    ++static_cast<StatementCounter*>(self)->count_;
    return 0;
  }
  sqlite3* connection_;
  std::atomic<int> count_ = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The candidate count of each task, so that the run shows what it measured.
std::size_t candidates_of(workers::Packwright& packwright, std::string_view task) {
  return packwright._get_candidate_symbols(workers::Packwright::_extract_keywords(task), std::nullopt).size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <repository> [repetitions]\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  storage::Repository repository = storage::create_repository(workers::index_db_path(root), root);
  workers::Packwright packwright(repository);

  // A narrow task and a broad one, whose ten common verbs each name many functions of the standard library
  // (the builder takes at most 50 exact-name hits for each of the first ten keywords).
  std::vector<std::string> tasks = {"flush it", "get set read write parse load open close update run"};
  if (argc > 3) tasks.assign(argv + 3, argv + argc);
  struct Setting {
    const char* name;
    workers::ContextPackOptions options;
  };
  const std::vector<Setting> settings = {
      {"800 tokens, no snippets", {.token_budget = 800}},
      {"4000 tokens, snippets", {.token_budget = 4000, .include_snippets = true, .repo_root = root}},
  };
  for (const std::string& task : tasks) {
    std::printf("task \"%s\": %zu candidates\n", task.c_str(), candidates_of(packwright, task));
    for (const Setting& setting : settings) {
      std::vector<double> times;
      int statements = 0;
      std::size_t symbols = 0;
      for (int run = 0; run < repetitions; ++run) {
        StatementCounter counter(testing_database(repository));
        const auto start = std::chrono::steady_clock::now();
        const workers::ContextPack pack = packwright.build_context_pack(task, setting.options);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        statements = counter.count();
        symbols = pack.symbols.size();
      }
      std::printf("  %-24s median %.2f ms, %d statements, %zu symbols packed\n", setting.name, median(times),
                  statements, symbols);
    }
  }
  repository.close();
  return 0;
}
