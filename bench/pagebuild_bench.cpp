// One module page of a generated Python repository built end to end against the scripted loopback
// chat server, and the parts of that build timed on their own: the model call (a loopback round trip,
// so what remains of a real build is ours), the grounding, the index diagrams, the citation pass and
// the chunk embedding (TF-IDF). "BM_BuildPage/full" minus "BM_ModelCall" is the time a page build
// spends outside the model; "BM_BuildPage/reuse" is a page whose stored prose is kept;
// "BM_WriteAndStore" the page file, row and chunk writes that every build ends with.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/promptbook.h"
#include "support/chat_server.h"
#include "support/indexed_repo.h"

namespace {

using namespace halvet_mordane;
using Json = nlohmann::ordered_json;

constexpr int kModuleFiles = 12;
constexpr int kFunctionsPerFile = 8;

// A module of files whose functions call into the previous file, and a few other modules that use it.
void write_repository(test_support::IndexedRepo& repo) {
  for (int f = 0; f < kModuleFiles; ++f) {
    std::string text;
    if (f > 0) text += "from ledger.part" + std::to_string(f - 1) + " import *\n\n\n";
    text += "class Book" + std::to_string(f) + ":\n    \"\"\"Holds the entries of part " + std::to_string(f) +
            ".\"\"\"\n\n    def total(self):\n        return 0\n\n\n";
    for (int n = 0; n < kFunctionsPerFile; ++n) {
      const std::string name = "post_" + std::to_string(f) + "_" + std::to_string(n);
      text += "def " + name + "(entry):\n    \"\"\"Posts one entry.\"\"\"\n";
      if (f > 0) text += "    post_" + std::to_string(f - 1) + "_" + std::to_string(n) + "(entry)\n";
      text += "    return entry\n\n\n";
    }
    repo.write("src/ledger/part" + std::to_string(f) + ".py", text);
  }
  for (int m = 0; m < 4; ++m)
    repo.write("src/app/use" + std::to_string(m) + ".py",
               "from ledger.part" + std::to_string(kModuleFiles - 1) + " import post_" +
                   std::to_string(kModuleFiles - 1) + "_0\n\n\ndef run" + std::to_string(m) +
                   "(entry):\n    return post_" + std::to_string(kModuleFiles - 1) + "_0(entry)\n");
}

std::string model_body() {
  std::string body = "## Overview\n\nThe ledger posts entries through twelve parts.\n\n";
  for (int f = 0; f < kModuleFiles; ++f)
    body += "## Part " + std::to_string(f) + "\n\n`Book" + std::to_string(f) +
            "` keeps the entries of part " + std::to_string(f) + " and `post_" + std::to_string(f) +
            "_0` posts one [src/ledger/part" + std::to_string(f) +
            ".py:L1-L12]. Entries are passed on unchanged, one at a time, in order.\n\n";
  return body;
}

workers::PagePlan ledger_plan() {
  workers::PagePlan plan;
  plan.page_id = "ledger";
  plan.title = "Ledger";
  plan.level = "module";
  plan.importance = "medium";
  plan.description = "How entries are posted through the ledger parts.";
  plan.topic = "ledger posting entries book";
  for (int f = 0; f < kModuleFiles; ++f)
    plan.source_files.push_back("src/ledger/part" + std::to_string(f) + ".py");
  return plan;
}

// The indexed repository, the chat server and the builder's collaborators, made once.
struct Fixture {
  Fixture()
      : server({test_support::ChatReply{
            .body = test_support::completion_body(model_body(), "bench-model", 4000, 900)}}),
        client(settings()),
        engine(Json{{"backend", "tfidf"}}) {
    write_repository(repo);
    repo.index();
    generation.set("model", "bench-model");
  }
  engines::LLMSettings settings() const {
    engines::LLMSettings s;
    s.base_url = server.base_url();
    s.model = "bench-model";
    s.api_key = std::string("bench-key");
    s.max_retries = 0;
    s.stream = false;
    return s;
  }
  std::unique_ptr<workers::Pagesmith> builder() {
    auto smith = std::make_unique<workers::Pagesmith>(repo.repo(), repo.root(), "main", &client, &engine,
                                                      config::WikiConfig(), generation);
    for (const Json& row : repo.repo().get_wiki_pages("main"))
      workers::BuildStateAccess::of(*smith)._existing[row.at("page_id").get<std::string>()] = row;
    return smith;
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

void BM_BuildPage(benchmark::State& state, bool reuse) {
  Fixture& f = fixture();
  {
    workers::PagePlan plan = ledger_plan();
    f.builder()->_build_page(plan, true);
  }
  for (auto _ : state) {
    auto smith = f.builder();
    workers::BuildStateAccess::of(*smith)._force_full = !reuse;
    workers::PagePlan plan = ledger_plan();
    benchmark::DoNotOptimize(smith->_build_page(plan, true));
  }
}
BENCHMARK_CAPTURE(BM_BuildPage, full, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildPage, reuse, true)->Unit(benchmark::kMillisecond);

// The page prompt of the build, sent as the build sends it.
void BM_ModelCall(benchmark::State& state) {
  Fixture& f = fixture();
  auto smith = f.builder();
  const workers::PagePlan plan = ledger_plan();
  workers::promptbook::PageRequest request;
  request.title = plan.title;
  request.level = plan.level;
  request.description = plan.description;
  request.grounding = smith->_gather_context(plan).grounding_text;
  request.has_diagram = true;
  request.min_citations = 5;
  request.aspect = workers::_page_aspect(plan);
  const auto messages = workers::promptbook::build_page_messages(request);
  for (auto _ : state)
    benchmark::DoNotOptimize(f.client.chat(messages, std::nullopt, f.generation.max_output_tokens()));
}
BENCHMARK(BM_ModelCall)->Unit(benchmark::kMillisecond);

void BM_Grounding(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto smith = f.builder();
    const workers::PagePlan plan = ledger_plan();
    const auto topic = smith->_embed_topic(plan.topic);
    std::lock_guard lock(workers::BuildStateAccess::of(*smith)._db_lock);
    benchmark::DoNotOptimize(smith->_gather_context(plan, topic));
  }
}
BENCHMARK(BM_Grounding)->Unit(benchmark::kMillisecond);

void BM_Diagrams(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto smith = f.builder();
    std::lock_guard lock(workers::BuildStateAccess::of(*smith)._db_lock);
    benchmark::DoNotOptimize(smith->_build_diagrams(ledger_plan()));
  }
}
BENCHMARK(BM_Diagrams)->Unit(benchmark::kMillisecond);

// Clean-up, citations, assembly and Sources of the model's body, as the build runs them, on a fresh
// builder each time (its identifier and file caches start empty, as in a build).
void BM_Validation(benchmark::State& state) {
  Fixture& f = fixture();
  const workers::PagePlan plan = ledger_plan();
  for (auto _ : state) {
    state.PauseTiming();
    auto smith = f.builder();
    const auto grounding = smith->_gather_context(plan);
    const auto diagrams = smith->_build_diagrams(plan);
    state.ResumeTiming();
    std::string body = workers::Pagesmith::_sanitize_body(model_body());
    body = workers::_drop_empty_sections(
        workers::_scrub_hedges(workers::_strip_markers(workers::_hedge_to_marker(body))));
    body = smith->_scrub_inline_citations(body);
    std::string markdown = smith->_assemble(plan, body, diagrams);
    auto citations = smith->_validate_citations(markdown, grounding.seed_citations);
    smith->_ensure_min_citations(citations, plan.source_files);
    benchmark::DoNotOptimize(smith->_append_sources(markdown, citations, plan));
  }
}
BENCHMARK(BM_Validation)->Unit(benchmark::kMillisecond);

void BM_ChunkAndEmbed(benchmark::State& state) {
  Fixture& f = fixture();
  {
    workers::PagePlan plan = ledger_plan();
    f.builder()->_build_page(plan, true);
  }
  auto smith = f.builder();
  const std::string markdown = smith->_read_text(smith->pages_dir / "ledger.md", 1'000'000);
  const std::vector<workers::PageJson> citations =
      f.repo.repo().get_wiki_page("main", "ledger")->at("citations");
  for (auto _ : state) benchmark::DoNotOptimize(smith->_chunk_and_embed(markdown, citations));
}
BENCHMARK(BM_ChunkAndEmbed)->Unit(benchmark::kMillisecond);

// The page file, the row and the chunk replacement: the writes of a page build, each one synced.
void BM_WriteAndStore(benchmark::State& state) {
  Fixture& f = fixture();
  {
    workers::PagePlan plan = ledger_plan();
    f.builder()->_build_page(plan, true);
  }
  auto smith = f.builder();
  const std::string markdown = smith->_read_text(smith->pages_dir / "ledger.md", 1'000'000);
  const Json row = *f.repo.repo().get_wiki_page("main", "ledger");
  const std::vector<workers::PageJson> citations = row.at("citations");
  const auto chunks = smith->_chunk_and_embed(markdown, citations);
  const workers::PagePlan plan = ledger_plan();
  storage::WikiPageFields fields;
  fields.rel_path = "pages/ledger.md";
  fields.source_files = plan.source_files;
  fields.citations = citations;
  fields.content_hash = workers::_text_hash(markdown);
  fields.build_cache = row.at("build_cache").dump();
  for (auto _ : state) {
    workers::_atomic_write(smith->pages_dir / "ledger.md", markdown);
    fields.source_hashes = smith->_hashes_with_steering(plan.source_files);
    const std::int64_t page_fk = f.repo.repo().upsert_wiki_page("main", "ledger", plan.title, fields);
    f.repo.repo().replace_wiki_chunks(page_fk, "main", chunks, "tfidf");
  }
}
BENCHMARK(BM_WriteAndStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
