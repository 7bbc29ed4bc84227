// Hot text helpers of code search: code-point counting and offsets, lower-casing.

#include <benchmark/benchmark.h>

#include <string>

#include "halvet_mordane/utils/text.h"

namespace text = halvet_mordane::utils::text;

namespace {

// A source line of typical length, ASCII or with a few accented letters.
std::string line(bool accented) {
  // 84 bytes of ASCII, with upper-case letters inside the quoted text so that lower-casing has
  // something to change.
  std::string s = "    const auto result = compute_value(alpha, beta, \"Some Mixed Case Text\");  // note";
  // Two- and three-byte UTF-8 sequences make the two lengths differ: this tail adds 17 bytes but
  // 13 code points, so the accented line has 101 bytes and 97 code points.
  if (accented) s += " caf\xc3\xa9 na\xc3\xafve \xe2\x82\xac";
  return s;
}

std::string file(bool accented) {
  std::string s;
  // With the newline, the plain text comes to 2000 * 85 = 170,000 bytes and the accented one to
  // 204,000.
  for (int i = 0; i < 2000; ++i) s += line(accented) + "\n";
  return s;
}

void BM_CpLen(benchmark::State& state) {
  const std::string s = file(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(text::cp_len(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_CpLen)->Arg(0)->Arg(1);

void BM_CpToByteAndBack(benchmark::State& state) {
  const std::string s = line(state.range(0) != 0);
  // Measured before the loop, so that only the two conversions are timed. The plain line converts
  // offset 84 / 2 = 42, the accented one 97 / 2 = 48.
  const std::size_t length = text::cp_len(s);
  for (auto _ : state) {
    const std::size_t byte = text::cp_to_byte(s, length / 2);
    benchmark::DoNotOptimize(text::byte_to_cp(s, byte));
  }
}
BENCHMARK(BM_CpToByteAndBack)->Arg(0)->Arg(1);

void BM_LowerLine(benchmark::State& state) {
  const std::string s = line(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(text::lower(s));
}
BENCHMARK(BM_LowerLine)->Arg(0)->Arg(1);

void BM_LowerFile(benchmark::State& state) {
  const std::string s = file(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(text::lower(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_LowerFile)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
