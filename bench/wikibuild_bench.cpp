// The whole page set of a generated 200-file Python repository built by `build_wiki`: once against the
// scripted loopback chat server (which answers at once, so nearly all of the wall time is ours: the
// counter "model_calls" says how many round trips it holds), and once structurally without a model.
// Every iteration forces every page to be built again over the same index. WIKIBUILD_SOURCE names a
// real source tree to index and build instead of the generated one; "per_page_ms" is then the
// figure to read. WIKIBUILD_KEEP names a directory to copy each build's last page set into (one
// directory per benchmark, with the stored page rows as JSON lines, build times left out), for
// comparing what two programs built with `diff -r` (with WIKIBUILD_SEQUENTIAL set, the tree is indexed
// one file after another, so that both runs build from the same index). "BM_PagePhases" builds the same pages
// one after another through the steps of a page build, each timed on its own, and reports the milliseconds
// per page of each: the grounding, the index diagrams, the model calls (loopback round trips: the page and,
// where a page earns one, its sequence diagram), the clean-up and citation checks, the chunk embedding, the
// page file (written and synced), its row, its citation anchors and its chunks; "local_per_page_ms" is their
// sum without the model calls and "planning_ms" what the build spends once before its first page.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pageroster.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/promptbook.h"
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
      // One file after another the index is the same in every run, ids included, and so is every page
      // built from it: what a comparison of two programs' page sets needs.
      repo.index(/*parallel=*/std::getenv("WIKIBUILD_SEQUENTIAL") == nullptr);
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

// The page set of the last build and its stored rows, for a comparison with another program's: the
// files as written except the manifest and the build log (which carry the build's time), the rows
// without their ids and build times.
void keep_page_set(Fixture& f, const std::filesystem::path& into) {
  namespace fs = std::filesystem;
  const fs::path pages = f.repo.root() / "memory" / "lorebook" / "main";
  fs::remove_all(into);
  fs::create_directories(into);
  fs::copy(pages, into / "files", fs::copy_options::recursive);
  for (const char* stamped : {"manifest.json", "log.md"}) fs::remove(into / "files" / stamped);
  std::ofstream rows(into / "rows.jsonl");
  for (Json row : f.repo.repo().get_wiki_pages("main")) {
    row.erase("id");
    row.erase("generated_at");
    rows << row.dump() << "\n";
  }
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
  if (const char* keep = std::getenv("WIKIBUILD_KEEP"); keep != nullptr && *keep != '\0')
    keep_page_set(f, std::filesystem::path(keep) /
                         ((with_model ? "model-" : "structural-") + std::to_string(concurrency)));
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

// The pages a forced build would build, as the pipeline plans them: steering, budget, ranks and the
// stored business context first, then the plan pinned against the stored rows, detail pages before
// synthesis pages, at most the build's page cap.
std::vector<workers::PagePlan> planned_pages(workers::Pagesmith& smith) {
  workers::BuildRun& state = workers::BuildStateAccess::of(smith);
  smith._reset_build_state();
  state._force_full = true;
  std::tie(state._steering, state._steering_hash) = smith._load_steering();
  state._budget_scale = smith._size_scale();
  smith._file_pagerank();
  state._business_context = smith._load_or_build_business_context(true, false).record;
  std::map<std::string, workers::PageJson> existing;
  for (workers::PageJson& row : smith.repository.get_wiki_pages(smith.branch))
    existing.emplace(row.at("page_id").get<std::string>(), std::move(row));
  state._existing = existing;
  std::set<std::string> live;
  for (const std::string& path : smith._planner_paths()) live.insert(workers::Pagesmith::_norm(path));
  std::vector<workers::PagePlan> plans = workers::pin_plan(smith._plan_pages(), existing, live).plans;
  std::stable_partition(plans.begin(), plans.end(),
                        [](const workers::PagePlan& plan) { return !workers::_is_synthesis_page(plan); });
  constexpr std::size_t kPageCap = 40;
  if (plans.size() > kPageCap) plans.resize(kPageCap);
  state._page_digests = smith._load_digests();
  return plans;
}

// Milliseconds since `start`, added to `total`; the clock restarts.
void lap(std::chrono::steady_clock::time_point& start, double& total) {
  const auto now = std::chrono::steady_clock::now();
  total += std::chrono::duration<double, std::milli>(now - start).count();
  start = now;
}

void BM_PagePhases(benchmark::State& state) {
  Fixture& f = fixture();
  config::WikiConfig wiki;
  // A first build leaves what a later one finds: stored rows, the business context, digests.
  workers::build_wiki(f.repo.repo(), f.repo.root(), "main", f.client.get(), &f.engine, wiki, f.generation,
                      {.force = true});
  enum Phase {
    kGrounding,
    kDiagrams,
    kModel,
    kChecks,
    kEmbed,
    kPageFile,
    kPageRow,
    kAnchors,
    kChunks,
    kPhases
  };
  static constexpr std::array<const char*, kPhases> kNames = {"grounding_ms", "diagrams_ms", "model_ms",
                                                              "checks_ms",    "embed_ms",    "page_file_ms",
                                                              "page_row_ms",  "anchors_ms",  "chunks_ms"};
  std::array<double, kPhases> totals{};
  double planning = 0;
  std::int64_t pages = 0;
  for (auto _ : state) {
    workers::Pagesmith smith(f.repo.repo(), f.repo.root(), "main", f.client.get(), &f.engine, wiki,
                             f.generation);
    workers::BuildRun& build = workers::BuildStateAccess::of(smith);
    auto planned_at = std::chrono::steady_clock::now();
    std::vector<workers::PagePlan> plans = planned_pages(smith);
    lap(planned_at, planning);
    for (workers::PagePlan& plan : plans) {
      auto clock = std::chrono::steady_clock::now();
      const auto topic = smith._embed_topic(plan.topic);
      workers::Pagesmith::PageGrounding grounding;
      workers::DiagramList diagrams;
      {
        std::lock_guard lock(build._db_lock);
        grounding = smith._gather_context(plan, topic);
        smith._backfill_source_files(plan, grounding.source_files);
        plan.symbols = grounding.symbol_fqns;
        lap(clock, totals[kGrounding]);
        diagrams = smith._build_diagrams(plan);
        lap(clock, totals[kDiagrams]);
      }
      workers::promptbook::PageRequest request;
      request.title = plan.title;
      request.level = plan.level;
      request.description = plan.description;
      request.grounding = grounding.grounding_text;
      request.has_diagram = !diagrams.empty();
      request.min_citations = wiki.min_citations_per_page();
      request.aspect = workers::_page_aspect(plan);
      const engines::LLMResult reply = f.client->chat(workers::promptbook::build_page_messages(request),
                                                      std::nullopt, f.generation.max_output_tokens());
      lap(clock, totals[kModel]);
      std::string markdown;
      std::vector<workers::PageJson> citations;
      std::string body;
      {
        std::lock_guard lock(build._db_lock);
        body = workers::Pagesmith::_sanitize_body(utils::text::strip(reply.content));
        body = workers::_drop_empty_sections(
            workers::_scrub_hedges(workers::_strip_markers(workers::_hedge_to_marker(body))));
      }
      lap(clock, totals[kChecks]);
      // The pages that earn a sequence diagram ask the model a second time.
      if (wiki.diagrams() && wiki.sequence_diagrams() && smith._should_add_sequence(plan)) {
        if (auto sequence = smith._sequence_diagram(plan, grounding.grounding_text))
          diagrams.emplace_back("Sequence Diagram", std::move(sequence->mermaid));
      }
      lap(clock, totals[kModel]);
      {
        std::lock_guard lock(build._db_lock);
        body = smith._scrub_inline_citations(smith._repair_citations(body).text);
        markdown = smith._assemble(plan, body, diagrams);
        citations = smith._validate_citations(markdown, grounding.seed_citations);
        smith._ensure_min_citations(citations, plan.source_files);
        markdown = smith._append_sources(markdown, citations, plan);
      }
      lap(clock, totals[kChecks]);
      const std::vector<workers::PageJson> chunks = smith._chunk_and_embed(markdown, citations);
      lap(clock, totals[kEmbed]);
      {
        std::lock_guard lock(build._db_lock);
        workers::_atomic_write(smith.pages_dir / (plan.page_id + ".md"), markdown);
        lap(clock, totals[kPageFile]);
        storage::WikiPageFields fields;
        fields.rel_path = "pages/" + plan.page_id + ".md";
        fields.source_files = plan.stored_source_files();
        fields.source_hashes = smith._hashes_with_steering(plan.source_files);
        fields.symbols = plan.symbols;
        fields.citations = citations;
        fields.content_hash = workers::_text_hash(markdown);
        fields.status = "built";
        fields.build_cache = workers::build_cache_text(body, diagrams, "");
        const std::int64_t page_fk = f.repo.repo().upsert_wiki_page("main", plan.page_id, plan.title, fields);
        lap(clock, totals[kPageRow]);
        smith._store_citation_anchors(page_fk, citations);
        lap(clock, totals[kAnchors]);
        f.repo.repo().replace_wiki_chunks(page_fk, "main", chunks, f.engine.backend_name());
      }
      lap(clock, totals[kChunks]);
      ++pages;
    }
  }
  if (pages == 0) return;
  double local = 0;
  for (int phase = 0; phase < kPhases; ++phase) {
    const double per_page = totals[phase] / static_cast<double>(pages);
    state.counters[kNames[phase]] = per_page;
    if (phase != kModel) local += per_page;
  }
  state.counters["local_per_page_ms"] = local;
  // Once per build, before any page: what the whole build adds to each page's share.
  state.counters["planning_ms"] = planning / static_cast<double>(state.iterations());
  state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PagePhases)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
