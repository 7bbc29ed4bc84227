// Embedding engine benchmarks: exact top-20 cosine search over 100,000 stored 384-wide vectors (the
// batched kernel and the plain double-precision path), the stored-vector codec and TF-IDF embedding.
//
// Run: build/bench/embedding_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "halvet_mordane/engines/embedding.h"

namespace {

using halvet_mordane::engines::Embedding;
using halvet_mordane::engines::EmbeddingIndex;
using halvet_mordane::engines::TFIDFEmbeddingBackend;
using halvet_mordane::engines::VectorMath;

constexpr int kWidth = 384;
constexpr std::int64_t kStored = 100'000;

// The generator is passed by reference, so successive calls continue one sequence and give
// different vectors, while a fixed seed repeats the whole set.
Embedding random_vector(std::mt19937& random) {
  std::normal_distribution<double> normal;
  Embedding vector(kWidth);
  for (double& v : vector) v = normal(random);
  return vector;
}

// Built once per arithmetic and shared by the benchmarks: loading 100,000 vectors is not what is
// measured.
const EmbeddingIndex& stored_index(VectorMath math) {
  // One slot for plain arithmetic and one for anything else, each filled on first use, so a run
  // filtered to one variant never builds the other index.
  static std::unique_ptr<EmbeddingIndex> indexes[2];
  auto& index = indexes[math == VectorMath::plain ? 1 : 0];
  if (!index) {
    // The seed is the same for both slots, so the two kinds of arithmetic search identical
    // vectors.
    std::mt19937 random(2024);
    std::vector<std::pair<std::int64_t, Embedding>> pairs;
    pairs.reserve(kStored);
    for (std::int64_t id = 1; id <= kStored; ++id) pairs.emplace_back(id, random_vector(random));
    index = std::make_unique<EmbeddingIndex>(kWidth, math);
    index->load(pairs);
  }
  return *index;
}

// Sixteen queries from a seed other than that of the stored vectors, the same on every run.
std::vector<Embedding> queries() {
  std::mt19937 random(99);
  std::vector<Embedding> out;
  for (int i = 0; i < 16; ++i) out.push_back(random_vector(random));
  return out;
}

void BM_SearchTop20(benchmark::State& state, VectorMath math) {
  const EmbeddingIndex& index = stored_index(math);
  const std::vector<Embedding> query_set = queries();
  std::size_t next = 0;
  for (auto _ : state) {
    // The queries are taken in turn and the seventeenth search starts again with the first, so the
    // result does not hang on a single query.
    auto result = index.search(query_set[next++ % query_set.size()], 20);
    benchmark::DoNotOptimize(result);
  }
  state.counters["vectors"] = static_cast<double>(index.size());
  // Counts a full pass over the stored values per search: 100,000 × 384 × 4 bytes is 153.6 MB, and
  // twice that at 8 bytes for the plain path. The cast keeps the product in signed 64-bit
  // arithmetic.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kStored * kWidth *
                          (math == VectorMath::plain ? 8 : 4));
}
BENCHMARK_CAPTURE(BM_SearchTop20, batched, VectorMath::automatic)->Unit(benchmark::kMillisecond);
// The fixed count replaces the library's own search for a suitable number of iterations.
BENCHMARK_CAPTURE(BM_SearchTop20, plain, VectorMath::plain)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CodecRoundTrip(benchmark::State& state) {
  std::mt19937 random(5);
  const Embedding vector = random_vector(random);
  for (auto _ : state) {
    // Both directions are timed as one figure; the vector itself is made once, before the loop.
    auto decoded = halvet_mordane::engines::_deserialize_embedding(
        halvet_mordane::engines::_serialize_embedding(vector));
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_CodecRoundTrip);

void BM_TfidfEmbed(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < state.range(0); ++i) {
    texts.push_back(
        "def parse_config_file_" + std::to_string(i) +
        "(path: str) -> Config: \"\"\"Read the YAML configuration, apply environment overrides.\"\"\"");
  }
  // Made outside the loop, so its construction is not timed.
  TFIDFEmbeddingBackend backend(kWidth);
  for (auto _ : state) {
    auto vectors = backend.embed(texts);
    benchmark::DoNotOptimize(vectors);
  }
  // Items are texts, so the runs with 1 and with 100 texts can be compared per text.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TfidfEmbed)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
