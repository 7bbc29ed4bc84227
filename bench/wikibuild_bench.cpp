// The whole page set of a generated 200-file Python repository built by `build_wiki`: once against the
// scripted loopback chat server (which answers at once, so nearly all of the wall time is ours: the
// counter "model_calls" says how many round trips it holds), and once structurally without a model.
// Every iteration forces every page to be built again over the same index. WIKIBUILD_SOURCE names a
// real source tree to index and build instead of the generated one; "per_page_ms" is then the
// figure to read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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

// A real tree instead of the generated one, for the figures at the size users have: its source files
// copied under src/, without caches and installed packages. Returns the copied Python files.
std::vector<std::filesystem::path> copy_source_tree(const std::filesystem::path& source,
                                                    test_support::IndexedRepo& repo) {
  namespace fs = std::filesystem;
  std::vector<fs::path> python;
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "__pycache__" || name == "site-packages" || name == ".git")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const fs::path relative = fs::path("src") / it->path().lexically_relative(source);
    fs::create_directories((repo.root() / relative).parent_path());
    fs::copy_file(it->path(), repo.root() / relative, fs::copy_options::overwrite_existing);
    if (relative.extension() == ".py") python.push_back(relative);
  }
  return python;
}

// A reply that cites what a model would for a real tree: the first class or function of each of the
// largest files, with its lines, so that the citation pass checks real spans and names.
std::string model_body_for(const std::filesystem::path& root, std::vector<std::filesystem::path> files) {
  namespace fs = std::filesystem;
  std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
    return fs::file_size(root / a) > fs::file_size(root / b);
  });
  std::string body = "## Overview\n\nThe library's largest modules carry most of its work.\n\n## Modules\n\n";
  int cited = 0;
  for (const fs::path& file : files) {
    if (cited == 6) break;
    std::ifstream in(root / file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::string_view text = line;
      const bool is_class = text.starts_with("class ");
      if (!is_class && !text.starts_with("def ")) continue;
      text.remove_prefix(is_class ? 6 : 4);
      const std::size_t end = text.find_first_of("(:");
      if (end == std::string_view::npos || end == 0) continue;
      body += "- `" + std::string(text.substr(0, end)) + "` opens " + file.generic_string() + " [" +
              file.generic_string() + ":L" + std::to_string(number) + "-L" + std::to_string(number + 5) +
              "].\n";
      ++cited;
      break;
    }
  }
  return body;
}

struct Fixture {
  Fixture() : engine(Json{{"backend", "tfidf"}}) {
    std::string body;
    if (const char* source = std::getenv("WIKIBUILD_SOURCE"); source != nullptr && *source != '\0') {
      body = model_body_for(repo.root(), copy_source_tree(source, repo));
      repo.index(/*parallel=*/true);
    } else {
      write_repository(repo);
      repo.index();
      body = model_body();
    }
    server = std::make_unique<test_support::ChatServer>(std::vector<test_support::ChatReply>{
        test_support::ChatReply{.body = test_support::completion_body(body, "bench-model", 4000, 900)}});
    client = std::make_unique<engines::LLMClient>(test_support::chat_settings(server->base_url()));
    generation.set("model", "bench-model");
  }

  test_support::IndexedRepo repo;
  std::unique_ptr<test_support::ChatServer> server;
  std::unique_ptr<engines::LLMClient> client;
  engines::EmbeddingEngine engine;
  config::GenerationConfig generation;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// `concurrency` 1 builds one page after another, so that per_page_ms is the local work of a page plus
// one loopback round trip per model call; the default lets pages wait on the model side by side.
void BM_FullBuild(benchmark::State& state, bool with_model, int concurrency) {
  Fixture& f = fixture();
  std::size_t calls = 0;
  std::int64_t pages = 0;
  config::WikiConfig wiki;
  if (concurrency > 0) wiki.set("concurrency", concurrency);
  double elapsed_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t before = f.server->requests().size();
    const workers::WikiBuildResult result =
        workers::build_wiki(f.repo.repo(), f.repo.root(), "main", with_model ? f.client.get() : nullptr,
                            &f.engine, wiki, f.generation, {.force = true});
    calls += f.server->requests().size() - before;
    pages += result.pages_built;
    elapsed_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result.pages_failed > 0) state.SkipWithError("a page failed");
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["model_calls"] = static_cast<double>(calls) / iterations;
  state.counters["pages"] = static_cast<double>(pages) / iterations;
  if (pages > 0) {
    state.counters["per_page_ms"] = elapsed_ms / static_cast<double>(pages);
    // What a page may take at most of our own work, the model's time aside.
    constexpr double kTargetPerPageMs = 200.0;
    state.counters["per_page_vs_target"] = elapsed_ms / static_cast<double>(pages) / kTargetPerPageMs;
  }
}
BENCHMARK_CAPTURE(BM_FullBuild, model, true, 0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_FullBuild, model_one_at_a_time, true, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FullBuild, structural, false, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
