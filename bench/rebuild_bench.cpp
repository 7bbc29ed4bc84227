// The baseline of the rebuild benchmark (bench/rebuild_bench.sh): discovery, reading, parsing and
// extraction of every file of a repository on the same number of threads as the index passes' parser
// pool, without writing anything. Prints one line: "files=<n> bytes=<n> threads=<n> seconds=<s>".
//
// Usage: rebuild_bench <repository> [threads]  (threads default: the indexer's parse_workers)

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexer.h"

namespace fs = std::filesystem;
using namespace halvet_mordane;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <repository> [threads]\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const fs::path scratch = fs::temp_directory_path() / ("rebuild_bench_" + std::to_string(::getpid()));
  int threads = 0;
  std::atomic<std::int64_t> files{0};
  std::atomic<std::int64_t> bytes{0};
  double seconds = 0.0;
  {
    // The indexer wants a store; nothing is written to it.
    storage::Repository repository = storage::create_repository(scratch / "index.db", root);
    workers::Indexer indexer(repository, root, scratch / "errors.jsonl", std::nullopt, false);
    threads = argc > 2 ? std::atoi(argv[2]) : indexer.parse_workers();

    const auto start = std::chrono::steady_clock::now();
    const std::vector<fs::path> paths = workers::discover_files(root);
    {
      asio::thread_pool pool(static_cast<std::size_t>(threads));
      for (const fs::path& path : paths) {
        asio::post(pool, [&indexer, &files, &bytes, path] {
          try {
            const workers::ParsedFileResult result = indexer._parse_file_only(path);
            bytes += static_cast<std::int64_t>(result.content.size());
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
  std::printf("files=%lld bytes=%lld threads=%d seconds=%.3f\n", static_cast<long long>(files.load()),
              static_cast<long long>(bytes.load()), threads, seconds);
  return 0;
}
