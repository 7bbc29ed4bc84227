// Parse-and-extract throughput of the syntax-tree engine beside bare tree-sitter parsing of the
// same files, on one thread. Corpora: the Python standard library (/usr/lib/python3.11), and a
// mixed-language set (the grammar packages' own files and the engine's test fixtures, or the
// directories listed in HM_TREESITTER_BENCH_DIRS, separated by ":"). Files are read once and
// decoded as the indexer decodes them.

#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/engines/treesitter.h"
#include "halvet_mordane/utils/text.h"

namespace fs = std::filesystem;
namespace engines = halvet_mordane::engines;

namespace {

struct SourceFile {
  std::string path;
  std::string language;
  std::string content;
};

struct Corpus {
  std::vector<SourceFile> files;
  // Sum of the decoded content sizes, not of the sizes on disk; `report` turns it into throughput.
  std::int64_t bytes = 0;
};

const std::vector<std::string>& grammar_languages() {
  static const auto languages = engines::get_supported_languages();
  return languages;
}

// Appends to `corpus`, so several roots can share one. A root that is not a directory adds
// nothing. With `skip_grammar_sources`, directories named "src" are left out at any depth below
// the root.
void collect(const fs::path& root, bool skip_grammar_sources, Corpus& corpus) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // `error` holds the outcome of the step that reached this entry, since `increment` resets it;
    // a failed step ends the walk and keeps the files gathered so far.
    if (error) break;
    if (it->is_directory(error) && skip_grammar_sources && it->path().filename() == "src") {
      // Must come before the iterator advances, because it is the next increment that would
      // descend into the directory.
      it.disable_recursion_pending();
      continue;
    }
    // `is_regular_file` follows links, so symlinks need a test of their own to stay out.
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    const auto language = engines::detect_language(it->path().string());
    const auto& known = grammar_languages();
    // Detection alone is not enough: a language without a grammar is dropped here, so that the
    // lookup by language in `BM_BareParse` finds a parser made for it.
    if (!language || std::find(known.begin(), known.end(), *language) == known.end()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string content = halvet_mordane::utils::text::decode_utf8_replace(buffer.str());
    // The size has to be read before `content` is moved into the list on the next line.
    corpus.bytes += static_cast<std::int64_t>(content.size());
    corpus.files.push_back({fs::relative(it->path(), root, error).string(), *language, std::move(content)});
  }
}

const Corpus& python_stdlib() {
  // Built on the first call and then shared by both benchmarks. That call comes ahead of the timed
  // loop, so reading and decoding files is not measured.
  static const Corpus corpus = [] {
    Corpus c;
    collect("/usr/lib/python3.11", false, c);
    return c;
  }();
  return corpus;
}

const Corpus& mixed() {
  static const Corpus corpus = [] {
    Corpus c;
    // Setting the variable replaces the default directories altogether, even when it is empty,
    // which gives an empty corpus. "a:b" collects a, then b, into the same corpus.
    if (const char* dirs = std::getenv("HM_TREESITTER_BENCH_DIRS")) {
      std::stringstream list(dirs);
      for (std::string dir; std::getline(list, dir, ':');) collect(dir, false, c);
    } else {
      const fs::path source(HM_SOURCE_DIR);
      collect(source / "third_party/grammars/node_modules", true, c);
      collect(source / "tests/fixtures/treesitter", false, c);
    }
    return c;
  }();
  return corpus;
}

// Argument 0 picks the standard library and any other value the mixed set; `report` labels the run
// by the same test.
const Corpus& corpus_of(const benchmark::State& state) {
  return state.range(0) == 0 ? python_stdlib() : mixed();
}

void report(benchmark::State& state, const Corpus& corpus) {
  // One iteration covers the whole corpus, so the total is iterations times corpus bytes.
  state.SetBytesProcessed(state.iterations() * corpus.bytes);
  state.counters["files"] = static_cast<double>(corpus.files.size());
  state.SetLabel(state.range(0) == 0 ? "python stdlib" : "mixed");
}

// tree-sitter alone: one parser per language, every file parsed into a tree and the tree freed.
void BM_BareParse(benchmark::State& state) {
  const Corpus& corpus = corpus_of(state);
  std::map<std::string, TSParser*> parsers;
  for (const auto& name : grammar_languages()) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, engines::get_language(name));
    parsers[name] = parser;
  }
  for (auto _ : state) {
    for (const auto& file : corpus.files) {
      // No old tree is passed, so each parse starts from scratch instead of reusing an earlier
      // result. The explicit length lets content hold NUL bytes.
      TSTree* tree = ts_parser_parse_string(parsers[file.language], nullptr, file.content.data(),
                                            static_cast<uint32_t>(file.content.size()));
      benchmark::DoNotOptimize(tree);
      // Freed inside the timed loop, so the cost of releasing the tree is part of the figure.
      ts_tree_delete(tree);
    }
  }
  for (auto& [name, parser] : parsers) ts_parser_delete(parser);
  report(state, corpus);
}

// The engine's whole work per file: hash, parse, symbols and references.
void BM_ParseAndExtract(benchmark::State& state) {
  const Corpus& corpus = corpus_of(state);
  // One engine serves all files and iterations, which keeps its construction out of the timing.
  engines::TreeSitterEngine engine;
  std::int64_t symbols = 0;
  std::int64_t references = 0;
  for (auto _ : state) {
    for (const auto& file : corpus.files) {
      const auto result = engine.parse_content(file.content, file.language, file.path);
      symbols += static_cast<std::int64_t>(result.symbols.size());
      references += static_cast<std::int64_t>(result.references.size());
    }
  }
  report(state, corpus);
  // The sums run over all iterations and `kAvgIterations` divides them again: 3 iterations finding
  // 100 symbols each add up to 300 and are reported as 100.
  state.counters["symbols"] =
      benchmark::Counter(static_cast<double>(symbols), benchmark::Counter::kAvgIterations);
  state.counters["references"] =
      benchmark::Counter(static_cast<double>(references), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_BareParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseAndExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
