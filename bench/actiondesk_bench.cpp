// Each per-query tool handler beside the bare `Repository` calls it wraps, on an index that
// `halvet-mordane rebuild` made of a copy of the Python standard library (bench/actiondesk_bench.sh
// prepares it): the difference of the two medians is the handler's own cost. Also the per-call costs
// every tool call pays: the next-step hints, the health check with its success record, and the index
// status.
//
// Usage: actiondesk_bench <repository> [Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/workers/briefsmith.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet_mordane;
using actiondesk::Json;
using storage::Repository;

// The index under test and the names the benchmarks ask about, chosen from it once.
struct Subject {
  // Made absolute in main, so the index lookup and the handlers that take a root do not depend on
  // how the argument was written.
  fs::path root;
  // The registered closures hold a reference to this object, not a share in it, so it must stay
  // open and in place until the last benchmark has run.
  std::unique_ptr<Repository> repo;
  std::string hot_fqn;      // the symbol with the most incoming edges
  std::string class_fqn;    // the class with the most "type" edges out (ancestors)
  std::string big_file;     // the file with the most symbols
  std::string test_file;    // a test file that imports sources
  std::string source_file;  // a source file that tests import
};

// Points at the Subject that lives in main. It is null until main sets it, and first_text and the
// register functions dereference it unchecked, so main must set it before calling them.
Subject* subject = nullptr;

// Gives the first column of the query's first row. Both a query without rows and a NULL value come
// back as an empty string, so a name that could not be chosen shows up as a blank in the list
// choose_names prints.
std::string first_text(const std::string& sql) {
  auto row = testing_database(*subject->repo).fetchone(sql);
  if (!row || storage::is_null((*row)[0])) return {};
  return storage::as_text((*row)[0]);
}

// Fills the names by asking the index itself. Each query orders by a count and takes one row with
// no second sort key, so on a tie the database decides which name wins.
void choose_names() {
  // The inner join leaves out edges whose target has no row in symbols, so the winner is a symbol
  // that can be looked up by name later.
  subject->hot_fqn = first_text(
      "SELECT s.fqn FROM edges e JOIN symbols s ON s.id = e.target_id GROUP BY e.target_id "
      "ORDER BY COUNT(*) DESC LIMIT 1");
  subject->class_fqn = first_text(
      "SELECT s.fqn FROM edges e JOIN symbols s ON s.id = e.source_id WHERE e.kind = 'type' "
      "GROUP BY e.source_id ORDER BY COUNT(*) DESC LIMIT 1");
  subject->big_file = first_text(
      "SELECT f.path FROM symbols s JOIN files f ON f.id = s.file_id GROUP BY s.file_id "
      "ORDER BY COUNT(*) DESC LIMIT 1");
  // Edges of every kind count here, not just imports, and their targets are not looked at. In LIKE
  // the underscore stands for any one character, so lib/test/test_os.py and lib/test/tests.py both
  // match, while test/test_os.py at the root does not, because a slash must come before the
  // directory.
  subject->test_file = first_text(
      "SELECT f.path FROM edges e JOIN symbols s ON s.id = e.source_id JOIN files f ON f.id = s.file_id "
      "WHERE f.path LIKE '%/test/test_%' GROUP BY f.id ORDER BY COUNT(*) DESC LIMIT 1");
  // Follows each edge through both ends: s and f are the symbol and file it starts from, t and tf
  // those it points to. The start must be a test file and the target must lie outside a test
  // directory; the target file reached by the most such edges wins.
  subject->source_file = first_text(
      "SELECT tf.path FROM edges e JOIN symbols s ON s.id = e.source_id JOIN files f ON f.id = s.file_id "
      "JOIN symbols t ON t.id = e.target_id JOIN files tf ON tf.id = t.file_id "
      "WHERE f.path LIKE '%/test/test_%' AND tf.path NOT LIKE '%/test/%' "
      "GROUP BY tf.id ORDER BY COUNT(*) DESC LIMIT 1");
  // Printed ahead of the figures, since the timings of two runs compare only when both chose the
  // same names.
  std::printf("hot symbol: %s\nclass: %s\nlargest file: %s\ntest file: %s\ntested source: %s\n",
              subject->hot_fqn.c_str(), subject->class_fqn.c_str(), subject->big_file.c_str(),
              subject->test_file.c_str(), subject->source_file.c_str());
}

// Registers the pair "<name>/handler" and "<name>/repository".
template <class Handler, class Bare>
void pair(const std::string& name, Handler handler, Bare bare) {
  // Both callables are copied into the registered closures, because pair returns long before
  // RunSpecifiedBenchmarks calls them. The suffix makes the two halves selectable by filter:
  // "get_callers/depth3" becomes "get_callers/depth3/handler" and "get_callers/depth3/repository".
  benchmark::RegisterBenchmark((name + "/handler").c_str(), [handler](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(handler());
  });
  benchmark::RegisterBenchmark((name + "/repository").c_str(), [bare](benchmark::State& state) {
    // The bare callable returns nothing, so unlike the handler's result its work is not kept alive
    // here; each one has to pass its own results to DoNotOptimize.
    for (auto _ : state) bare();
  });
}

// The lambdas run after this function has returned. Capturing by reference still works because
// repo and root are themselves references to objects owned by the Subject; a plain local variable
// captured the same way would dangle. Names such as hot_fqn are read through the global at each
// call.
void register_pairs() {
  Repository& repo = *subject->repo;
  const fs::path& root = subject->root;

  pair(
      "search_symbols", [&] { return actiondesk::handle_search_symbols(repo, "parse"); },
      [&] {
        // The handler takes the bare word, while the repository takes a finished LIKE pattern, so
        // the wildcards are written out here. The paths are then fetched for the whole page in one
        // batch.
        auto page = repo.search_symbols(std::vector<std::string>{"%parse%"}, {}, 20, 0, false);
        benchmark::DoNotOptimize(repo.get_file_paths_batch(page.items));
      });
  pair(
      "get_symbol", [&] { return actiondesk::handle_get_symbol(repo, subject->hot_fqn); },
      [&] {
        // The result is dereferenced without a check, which relies on hot_fqn having been read
        // from the symbols table of this same index.
        auto symbol = repo.get_symbol_by_fqn(subject->hot_fqn);
        benchmark::DoNotOptimize(repo.get_file_path_for_symbol(*symbol));
      });
  pair(
      "get_references", [&] { return actiondesk::handle_get_references(repo, subject->hot_fqn); },
      [&] {
        benchmark::DoNotOptimize(repo.get_references(subject->hot_fqn, 50, 0));
        benchmark::DoNotOptimize(repo.get_reference_usage_counts(subject->hot_fqn));
      });
  pair(
      "get_definition/__init__", [&] { return actiondesk::handle_get_definition(repo, "__init__"); },
      [&] {
        auto found = repo.find_definition("__init__");
        std::vector<std::int64_t> ids;
        // One file id is added per definition found, so a file that defines the name several times
        // is in the list several times.
        for (const auto& [symbol, confidence] : found) ids.push_back(symbol.file_id());
        benchmark::DoNotOptimize(repo.get_files_by_ids(ids));
      });
  pair(
      "get_callers/depth3", [&] { return actiondesk::handle_get_callers(repo, subject->hot_fqn, 3); },
      [&] {
        // The repository wants a symbol id where the handler takes a name, so the name lookup
        // belongs to the bare side too. The depth of 3 is given on both sides and has to change on
        // both.
        auto symbol = repo.get_symbol_by_fqn(subject->hot_fqn);
        benchmark::DoNotOptimize(repo.get_callers(*symbol->id(), 3, 50, 0, true));
      });
  pair(
      "get_type_hierarchy", [&] { return actiondesk::handle_get_type_hierarchy(repo, subject->class_fqn); },
      [&] { benchmark::DoNotOptimize(repo.get_type_hierarchy(subject->class_fqn)); });
  pair(
      "find_similar", [&] { return actiondesk::handle_find_similar(repo, subject->hot_fqn); },
      [&] { benchmark::DoNotOptimize(repo.find_similar(subject->hot_fqn)); });
  pair(
      "get_file_symbols", [&] { return actiondesk::handle_get_file_symbols(repo, subject->big_file); },
      [&] {
        // Symbols are listed by file id, so the path is resolved first and that lookup is part of
        // the bare time.
        auto file = repo.get_file_by_path(subject->big_file);
        benchmark::DoNotOptimize(repo.get_symbols_by_file(*file->id()));
      });
  pair(
      "get_file_imports", [&] { return actiondesk::handle_get_file_imports(repo, subject->big_file); },
      [&] { benchmark::DoNotOptimize(repo.get_file_imports(subject->big_file)); });
  pair(
      "get_related_files", [&] { return actiondesk::handle_get_related_files(repo, subject->big_file); },
      [&] { benchmark::DoNotOptimize(repo.get_related_files(subject->big_file)); });
  pair(
      "list_files", [&] { return actiondesk::handle_list_files(repo, std::nullopt, "**/*.py"); },
      [&] { benchmark::DoNotOptimize(repo.list_indexed_files({}, "**/*.py")); });
  pair(
      "search_code", [&] { return actiondesk::handle_search_code(repo, "def __init__"); },
      [&] { benchmark::DoNotOptimize(repo.search_code("def __init__")); });
  pair(
      "get_components", [&] { return actiondesk::handle_get_components(repo); },
      [&] { benchmark::DoNotOptimize(repo.get_all_components()); });
  pair(
      "get_dependencies", [&] { return actiondesk::handle_get_dependencies(repo); },
      [&] { benchmark::DoNotOptimize(repo.get_component_dependencies()); });
  pair(
      "get_api_endpoints", [&] { return actiondesk::handle_get_api_endpoints(repo); },
      [&] {
        // Built inside the timed lambda, so copying the extensions into a vector counts towards
        // the bare figure.
        const std::vector<std::string> non_api(utils::NON_API_EXTENSIONS.begin(),
                                               utils::NON_API_EXTENSIONS.end());
        auto candidates = repo.search_symbols("%Controller%", {}, 200).items;
        auto exported = repo.get_exported_symbols({}, 300, 0, non_api).items;
        // The two result lists are joined so that a single batch call fetches the paths. Nothing
        // removes duplicates: an exported symbol whose name also matches the pattern is in the
        // list twice.
        candidates.insert(candidates.end(), exported.begin(), exported.end());
        benchmark::DoNotOptimize(repo.get_file_paths_batch(candidates));
      });
  pair(
      "get_branch_diff", [&] { return actiondesk::handle_get_branch_diff(repo, root); },
      [&] { benchmark::DoNotOptimize(repo.get_branch_diff(root)); });
  // The feature branch's 50 changed files, with the symbols and callers of the tool's default budget.
  pair(
      "build_delta_context_pack",
      [&] {
        return actiondesk::handle_build_delta_context_pack(repo, nullptr, root, std::nullopt, std::nullopt,
                                                           2000);
      },
      [&] { benchmark::DoNotOptimize(repo.get_branch_diff(root, std::nullopt, std::nullopt, true, 200)); });
  pair(
      "get_hotspots", [&] { return actiondesk::handle_get_hotspots(repo, root); },
      [&] { benchmark::DoNotOptimize(repo.get_hotspots(root)); });
  pair(
      "get_recent_changes", [&] { return actiondesk::handle_get_recent_changes(repo, root, "3650d"); },
      [&] { benchmark::DoNotOptimize(repo.get_recent_changes(root, "3650d")); });
  pair(
      "get_dead_code", [&] { return actiondesk::handle_get_dead_code(repo); },
      [&] { benchmark::DoNotOptimize(repo.get_dead_code()); });
  pair(
      "find_circular_dependencies/file",
      [&] { return actiondesk::handle_find_circular_dependencies(repo, "file"); },
      [&] { benchmark::DoNotOptimize(repo.find_circular_dependencies("file")); });
  pair(
      "analyze_impact", [&] { return actiondesk::handle_analyze_impact(repo, subject->hot_fqn); },
      [&] { benchmark::DoNotOptimize(repo.analyze_impact(subject->hot_fqn)); });
  // Both sides get the same 0.7 and 40. If only one were changed, the pair would time different
  // work and the difference would no longer be the handler's cost.
  pair(
      "get_duplicate_code", [&] { return actiondesk::handle_get_duplicate_code(repo, 0.7, 40); },
      [&] { benchmark::DoNotOptimize(repo.find_duplicates(0.7, 40)); });
  pair(
      "get_tests_for", [&] { return actiondesk::handle_get_tests_for(repo, subject->source_file); },
      [&] { benchmark::DoNotOptimize(repo.get_tests_for(subject->source_file)); });
  pair(
      "get_code_for_test", [&] { return actiondesk::handle_get_code_for_test(repo, subject->test_file); },
      [&] { benchmark::DoNotOptimize(repo.get_code_for_test(subject->test_file)); });
}

// These have no bare counterpart, so each is registered alone and its figure is read as it stands.
void register_per_call_costs() {
  Repository& repo = *subject->repo;
  benchmark::RegisterBenchmark("add_next_steps/search_symbols", [&repo](benchmark::State& state) {
    // Made before the loop, so the search itself is not timed.
    Json result = actiondesk::handle_search_symbols(repo, "parse");
    // Each call replaces the list the previous one set, as on a fresh result.
    for (auto _ : state) benchmark::DoNotOptimize(actiondesk::_add_next_steps(result, "search", "symbols"));
  });
  benchmark::RegisterBenchmark("health/is_disabled+record_success", [&repo](benchmark::State& state) {
    // One tracker serves all iterations of a run; constructing it falls outside the timed loop.
    actiondesk::ToolHealthTracker tracker(repo);
    for (auto _ : state) {
      benchmark::DoNotOptimize(tracker.is_disabled("search"));
      tracker.record_success("search");
    }
  });
  benchmark::RegisterBenchmark("index_status", [&repo](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(actiondesk::handle_index_status(repo));
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A leading dash means the repository was left out and a benchmark flag came first; without this
  // test the flag would be taken for a path.
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s <repository> [benchmark flags]\n", argv[0]);
    return 2;
  }
  Subject chosen;
  chosen.root = fs::absolute(argv[1]);
  chosen.repo = std::make_unique<Repository>(
      storage::create_repository(workers::index_db_path(chosen.root), chosen.root));
  // From here the order matters: the names are chosen through this pointer, and every benchmark
  // reads them once it runs.
  subject = &chosen;
  choose_names();
  register_pairs();
  register_per_call_costs();
  // Drops the repository argument, since the library expects the program name followed by its
  // flags. With "bench repo --benchmark_filter=x", argc is 3; the array starting at argv + 1
  // becomes "bench --benchmark_filter=x" and remaining is 2.
  argv[1] = argv[0];
  int remaining = argc - 1;
  benchmark::Initialize(&remaining, argv + 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Closed only after the run, as the registered closures use the repository up to their last
  // iteration.
  subject->repo->close();
  return 0;
}
