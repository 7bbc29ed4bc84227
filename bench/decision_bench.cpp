// A decision-cache hit: one `decide` whose answer is replayed from a real index database (key
// computation, one cached row read and decoded, the result built). Features ask on every search, so
// a hit must stay well under a millisecond; the median of single calls is printed against that.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/storage/repository.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet_mordane;
using json = nlohmann::ordered_json;

// Shared by the state, the questions and the stored answer, so that all three speak of the same
// ids, c0 to c19.
constexpr int kCandidates = 20;
constexpr double kTargetMs = 1.0;

// A semantic-search rerank as the search tool asks it: the query and twenty candidate symbols.
json rerank_state() {
  json candidates = json::array();
  for (int i = 0; i < kCandidates; ++i) {
    // Candidate 7, for example, is c7 with the fqn pkg.module2.handle_request_7 and the kind
    // function; every third one, from 0 on, is a method.
    candidates.push_back(
        {{"id", "c" + std::to_string(i)},
         {"fqn", "pkg.module" + std::to_string(i % 5) + ".handle_request_" + std::to_string(i)},
         {"kind", i % 3 == 0 ? "method" : "function"},
         {"signature", "def handle_request_" + std::to_string(i) + "(self, request: Request) -> Response"},
         {"docstring", "Validates the request, resolves the route and renders the r\u00e9ponse."}});
  }
  return {{"query", "where are incoming requests routed"}, {"candidates", candidates}};
}

json rerank_questions() {
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  for (int i = 0; i < kCandidates; ++i) {
    options.emplace_back("c" + std::to_string(i), "candidate " + std::to_string(i));
  }
  return {{"best", engines::choice("Which candidate answers the query best?", options)}};
}

json rerank_answers() {
  json probabilities = json::object();
  // Every candidate gets the same share, 1 / 20 = 0.05, so the stored answer has one probability
  // for each option offered.
  for (int i = 0; i < kCandidates; ++i) probabilities["c" + std::to_string(i)] = 1.0 / kCandidates;
  return {{"best", {{"choice", "c3"}, {"confidence", 0.41}, {"probabilities", probabilities}}}};
}

// An index holding one stored decision, with a client whose cache reads from that index.
class CachedIndex {
 public:
  CachedIndex() {
    std::string pattern = (fs::temp_directory_path() / "hm-decision-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    repo = std::make_unique<storage::Repository>(storage::create_repository(dir_ / "index.db", dir_));
    engines::DecisionConfig settings{
        .enabled = true,
        .base_url = "http://127.0.0.1:9/decide",  // never reached: every call hits
        .model = "jev-bench",
        .api_key = "bench-key"};
    client = std::make_unique<engines::DecisionClient>(
        settings, std::make_shared<engines::RepositoryDecisionCache>(*repo));
    // The key is computed from the same model, state, questions and version string that the
    // benchmark later passes to decide. Change one of them on one side only and the call no longer
    // finds this row.
    repo->put_decision(engines::cache_key(settings.model, state, questions, "search-rerank-1"),
                       settings.model, rerank_answers(), 5400, 60, 0.0002268);
  }
  ~CachedIndex() {
    // The client goes first because its cache was built on the repository; only then is the
    // repository closed and its directory removed.
    client.reset();
    repo->close();
    fs::remove_all(dir_);
  }

  // These two are initialised before the constructor body runs, which already needs them for the
  // cache key.
  const json state = rerank_state();
  const json questions = rerank_questions();
  std::unique_ptr<storage::Repository> repo;
  std::unique_ptr<engines::DecisionClient> client;

 private:
  fs::path dir_;
};

// Kept outside the benchmark because main reads it after the run; samples from all calls of the
// benchmark function collect here, including those that settle the iteration count.
std::vector<double> call_ms;

void BM_DecisionCacheHit(benchmark::State& bench) {
  CachedIndex index;
  for (auto _ : bench) {
    // Each call is timed by itself, since the library reports averages over many iterations and a
    // median needs the single values.
    const auto start = std::chrono::steady_clock::now();
    const engines::DecisionResult result =
        index.client->decide(index.state, index.questions, {.question_version = "search-rerank-1"});
    call_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!result.cached()) {
      // SkipWithError does not leave the loop by itself, so the break has to follow it.
      bench.SkipWithError("the answer was not replayed from the cache");
      break;
    }
    benchmark::DoNotOptimize(result.choice("best"));
  }
}
BENCHMARK(BM_DecisionCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Nothing was timed, for instance because a filter left the benchmark out; returning here also
  // keeps the median from indexing an empty vector.
  if (call_ms.empty()) return 0;
  std::sort(call_ms.begin(), call_ms.end());
  // With an even count this takes the upper of the two middle values: of four calls, the third
  // smallest.
  const double median = call_ms[call_ms.size() / 2];
  std::printf("decision cache hit: median %.3f ms over %zu calls (target: at most %.1f ms)\n", median,
              call_ms.size(), kTargetMs);
  // The exit status carries the verdict, so a script can act on it; a median of exactly 1.0 ms
  // still passes.
  return median <= kTargetMs ? 0 : 1;
}
