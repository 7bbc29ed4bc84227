// Secret scanning and redaction over a large file of mixed source text, the size of the largest file
// the scanner reads: the guard on text bound for a model must not be the slow step.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "halvet_mordane/security/scanner.h"

namespace security = halvet_mordane::security;

namespace {

constexpr std::size_t kFileBytes = 10 * 1024 * 1024;

// Source-like lines in several languages and configuration forms, a few accented, with a credential
// or a random quoted token now and then so that every pass has work to do.
std::string mixed_source() {
  const char* const lines[] = {
      "    const auto result = compute_value(alpha, beta, \"Some Mixed Case Text\");  // note\n",
      "def handle_request(self, request, *args, **kwargs):\n",
      "        return self.render(template_name=\"index.html\", context={\"user\": user})\n",
      "export function parseConfig(text: string): Config { return JSON.parse(text) as Config; }\n",
      "LOG_LEVEL=debug\n",
      "database:\n  host: localhost\n  port: 5432\n",
      "    if (a == b && c != d) { total += items[i].price * quantity; }\n",
      "# caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac 100\n",
      "    url = \"https://example.com/api/v1/resources?page=2&limit=50\"\n",
      "        logger.info(\"processed %d records in %.2f seconds\", count, elapsed)\n",
  };
  const char* const secrets[] = {
      "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n",
      "token = \"ghp_0123456789abcdefghijklmnopqrstuvwxyz\"\n",
      "api_key: \"abcdefghij0123456789xyz\"\n",
      "SERVICE_TOKEN=Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz\n",
      "    nonce = 'q8Fz2LmP0wX7vB4nK9sD1tR6yH3jU5cE'\n",
  };
  std::mt19937 random(42);
  std::string out;
  out.reserve(kFileBytes + 256);
  while (out.size() < kFileBytes) {
    if (random() % 200 == 0)
      out += secrets[random() % std::size(secrets)];
    else
      out += lines[random() % std::size(lines)];
  }
  out.resize(kFileBytes);
  return out;
}

const std::string& content() {
  static const std::string text = mixed_source();
  return text;
}

void BM_Scan(benchmark::State& state) {
  const security::SecretScanner scanner(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(scanner.scan(content()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_Scan)->ArgName("entropy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Redact(benchmark::State& state) {
  const security::SecretScanner scanner(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(scanner.redact(content()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_Redact)->ArgName("entropy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A snippet of the size a model request carries: the fixed cost of one call.
void BM_RedactSnippet(benchmark::State& state) {
  const security::SecretScanner scanner;
  const std::string snippet = content().substr(0, 4096);
  for (auto _ : state) benchmark::DoNotOptimize(scanner.redact(snippet));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snippet.size()));
}
BENCHMARK(BM_RedactSnippet);

}  // namespace

BENCHMARK_MAIN();
