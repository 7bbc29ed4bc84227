// The whole page set of a generated 200-file Python repository built by `build_wiki`: once against the
// scripted loopback chat server (which answers at once, so nearly all of the wall time is ours: the
// counter "model_calls" says how many round trips it holds), and once structurally without a model.
// Every iteration forces every page to be built again over the same index.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/chat_server.h"
#include "support/indexed_repo.h"

namespace {

using namespace halvet_mordane;
using Json = nlohmann::ordered_json;

constexpr int kPackages = 10;
constexpr int kFilesPerPackage = 20;

// Ten packages of twenty files; each file calls into the one before it and the first file of each
// package into the previous package, so the dependency graph spans the repository.
void write_repository(test_support::IndexedRepo& repo) {
  repo.write("README.md", "# Shipyard\n\nPlans, builds and ships hulls.\n");
  for (int p = 0; p < kPackages; ++p) {
    for (int f = 0; f < kFilesPerPackage; ++f) {
      const std::string pkg = "pkg" + std::to_string(p);
      const std::string id = std::to_string(p) + "_" + std::to_string(f);
      std::string text;
      if (f > 0)
        text += "from " + pkg + ".m" + std::to_string(f - 1) + " import step_" + std::to_string(p) + "_" +
                std::to_string(f - 1) + "\n";
      if (f == 0 && p > 0)
        text += "from pkg" + std::to_string(p - 1) + ".m0 import step_" + std::to_string(p - 1) + "_0\n";
      text += "\n\nclass Stage" + id +
              ":\n    \"\"\"One stage of the yard.\"\"\"\n\n    def run(self, hull):\n" +
              "        return step_" + id + "(hull)\n\n\n";
      text += "def step_" + id + "(hull):\n    \"\"\"Moves the hull on.\"\"\"\n";
      if (f > 0) text += "    step_" + std::to_string(p) + "_" + std::to_string(f - 1) + "(hull)\n";
      text += "    return hull\n";
      repo.write("src/" + pkg + "/m" + std::to_string(f) + ".py", text);
    }
  }
}

std::string model_body() {
  std::string body = "## Overview\n\nThe yard moves each hull through its stages in order.\n\n## Stages\n\n";
  for (int p = 0; p < 6; ++p)
    body += "- `Stage" + std::to_string(p) + "_0` starts package " + std::to_string(p) + " [src/pkg" +
            std::to_string(p) + "/m0.py:L1-L8].\n";
  return body;
}

struct Fixture {
  Fixture()
      : server({test_support::ChatReply{
            .body = test_support::completion_body(model_body(), "bench-model", 4000, 900)}}),
        client(test_support::chat_settings(server.base_url())),
        engine(Json{{"backend", "tfidf"}}) {
    write_repository(repo);
    repo.index();
    generation.set("model", "bench-model");
  }

  test_support::IndexedRepo repo;
  test_support::ChatServer server;
  engines::LLMClient client;
  engines::EmbeddingEngine engine;
  config::GenerationConfig generation;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_FullBuild(benchmark::State& state, bool with_model) {
  Fixture& f = fixture();
  std::size_t calls = 0;
  std::int64_t pages = 0;
  for (auto _ : state) {
    const std::size_t before = f.server.requests().size();
    const workers::WikiBuildResult result =
        workers::build_wiki(f.repo.repo(), f.repo.root(), "main", with_model ? &f.client : nullptr, &f.engine,
                            config::WikiConfig(), f.generation, {.force = true});
    calls += f.server.requests().size() - before;
    pages += result.pages_built;
    if (result.pages_failed > 0) state.SkipWithError("a page failed");
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["model_calls"] = static_cast<double>(calls) / iterations;
  state.counters["pages"] = static_cast<double>(pages) / iterations;
}
BENCHMARK_CAPTURE(BM_FullBuild, model, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_FullBuild, structural, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
