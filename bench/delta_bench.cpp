// The delta half of bench/rebuild_bench.sh: on a repository that `halvet-mordane rebuild` has indexed,
// the time of one delta pass after one file was changed (a line appended) and after one file was only
// touched (new modification time, same content), each repeated and summarised by its median.
//
// Usage: delta_bench <repository> [repetitions]

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexer.h"

namespace fs = std::filesystem;
using namespace halvet_mordane;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Sets the modification time to a second never used before in this run, so that no pass can take the
// file for one it has already seen.
void bump_mtime(const fs::path& path) {
  static const std::time_t base = std::time(nullptr) + 10;
  static std::time_t step = 0;
  struct stat status {};
  ::stat(path.c_str(), &status);
  struct utimbuf times {};
  times.actime = status.st_atime;
  times.modtime = base + ++step;
  ::utime(path.c_str(), &times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <repository> [repetitions]\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  storage::Repository repository = storage::create_repository(workers::index_db_path(root), root);
  // The report refresh is best effort and rate limited; the pass itself is what is measured.
  workers::Indexer indexer(repository, root, std::nullopt, std::nullopt, false);
  const std::vector<fs::path> files = workers::discover_files(root);
  fs::path target;
  for (const fs::path& file : files) {
    if (file.extension() == ".py" && fs::file_size(file) > 2000) {
      target = file;
      break;
    }
  }
  if (target.empty()) {
    std::fprintf(stderr, "no Python file to change\n");
    return 1;
  }

  utils::aio::Loop loop;
  auto timed_pass = [&] {
    const auto start = std::chrono::steady_clock::now();
    loop.run_until_complete(indexer.delta_index());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  timed_pass();  // settles anything the rebuild left for a first delta

  std::vector<double> changed;
  std::vector<double> touched;
  std::int64_t updated = 0;
  for (int i = 0; i < repetitions; ++i) {
    std::ofstream(target, std::ios::app) << "# delta bench " << i << "\n";
    bump_mtime(target);
    changed.push_back(timed_pass());
    updated += indexer.stats.files_updated;
    bump_mtime(target);
    touched.push_back(timed_pass());
  }
  repository.close();
  std::printf(
      "changed file: median %.1f ms (%lld of %d passes re-indexed it); touched only: median %.1f ms\n",
      median(changed), static_cast<long long>(updated), repetitions, median(touched));
  return 0;
}
