// The baselines of the rebuild benchmark (bench/rebuild_bench.sh). Both discover every file of a
// repository and work through them on the same number of threads as the index passes' parser pool, at
// the parser threads' lowered priority, and write nothing:
//   --pure-parse  reads each file as the indexer reads it and has tree-sitter parse it; the tree is
//                 dropped at once. The cost no rebuild can go below.
//   (default)     reads, hashes, classifies, parses and extracts symbols and references exactly as a
//                 pass's parser jobs do; the results are dropped.
// Prints one line: "mode=<pure-parse|extract> files=<n> bytes=<n> threads=<n> seconds=<s> peak_kb=<n>",
// where peak_kb is the process's highest resident set.
//
// Usage: rebuild_bench [--pure-parse] <repository> [threads]  (threads default: the indexer's parse_workers)

#include <sys/resource.h>
#include <tree_sitter/api.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexer.h"

namespace fs = std::filesystem;
using namespace halvet_mordane;

namespace {

// As far below normal priority as the pipeline puts its parser threads: on a machine shared with other
// work, a baseline at normal priority would get more of the cores than the rebuild it is compared with.
constexpr int kParserNiceSteps = 19;

// The bytes of one file as a parser job reads them, parsed by the calling thread's parser for its
// language. Only the byte count is kept.
std::size_t read_and_parse(const workers::Indexer& indexer, const fs::path& path) {
  const std::string content = indexer._read_file_with_mtime(path).first;
  const std::optional<std::string> language = engines::detect_language(path.native());
  if (!language) return content.size();
  TSParser* parser = indexer.engine._get_parser(*language);
  if (parser == nullptr) return content.size();
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, content.data(), static_cast<uint32_t>(content.size()));
  if (tree == nullptr) {
    ts_parser_reset(parser);
  } else {
    ts_tree_delete(tree);
  }
  return content.size();
}

std::size_t parse_and_extract(const workers::Indexer& indexer, const fs::path& path) {
  return indexer._parse_file_only(path).content.size();
}

long peak_resident_kb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  bool pure_parse = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--pure-parse") == 0) {
    pure_parse = true;
    first = 2;
  }
  if (argc < first + 1) {
    std::fprintf(stderr, "usage: %s [--pure-parse] <repository> [threads]\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::absolute(argv[first]);
  const fs::path scratch = fs::temp_directory_path() / ("rebuild_bench_" + std::to_string(::getpid()));
  int threads = 0;
  std::atomic<std::int64_t> files{0};
  std::atomic<std::int64_t> bytes{0};
  double seconds = 0.0;
  {
    // The indexer wants a store; nothing is written to it.
    storage::Repository repository = storage::create_repository(scratch / "index.db", root);
    workers::Indexer indexer(repository, root, scratch / "errors.jsonl", std::nullopt, false);
    threads = argc > first + 1 ? std::atoi(argv[first + 1]) : indexer.parse_workers();
    auto* const work = pure_parse ? &read_and_parse : &parse_and_extract;

    const auto start = std::chrono::steady_clock::now();
    const std::vector<fs::path> paths = workers::discover_files(root);
    {
      asio::thread_pool pool(static_cast<std::size_t>(threads));
      for (const fs::path& path : paths) {
        asio::post(pool, [&indexer, &files, &bytes, work, path] {
          utils::lower_this_thread_priority(kParserNiceSteps);
          try {
            bytes += static_cast<std::int64_t>(work(indexer, path));
          } catch (const std::exception&) {
          }
          files += 1;
        });
      }
      pool.join();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    repository.close();
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  std::printf("mode=%s files=%lld bytes=%lld threads=%d seconds=%.3f peak_kb=%ld\n",
              pure_parse ? "pure-parse" : "extract", static_cast<long long>(files.load()),
              static_cast<long long>(bytes.load()), threads, seconds, peak_resident_kb());
  return 0;
}
