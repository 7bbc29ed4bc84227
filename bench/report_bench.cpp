// The structural report of an indexed repository, timed in process on its index as it stands: what a
// rebuild's report costs once its pass has ended, read whole after the pass or with the files and
// symbols read ahead while the pass plans its edges, medians of `rounds` runs (default 9) of each.
// Git's history, which a rebuild asks for while it indexes, is awaited outside the times.
//
// Usage: report_bench <repository> [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/briefsmith/snapshot.h"

using namespace halvet_mordane;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <repository> [rounds]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = std::filesystem::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  storage::Repository repository = storage::connect_repository(workers::index_db_path(root), root);

  // Per round: the report as it was made after a pass (the whole index read, then the graph and the
  // report one after the other), and as a rebuild makes it now (the rows read ahead while the edges
  // are planned, only the edges read after the pass, the graph beside the report).
  std::vector<double> whole_read_ms, whole_texts_ms, ahead_ms, edges_read_ms, split_texts_ms;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    workers::prefetch_report_history(root);
    Clock::time_point start = Clock::now();
    std::shared_ptr<workers::ReportReads> reads = workers::start_report_reads(repository, root);
    whole_read_ms.push_back(ms_since(start));
    reads->changes.wait();
    start = Clock::now();
    const std::string graph = workers::serialize_graph(workers::generate_graph(*reads, root));
    const std::string report = workers::generate_report(repository, root, *reads);
    whole_texts_ms.push_back(ms_since(start));
    bytes = graph.size() + report.size();

    start = Clock::now();
    std::shared_ptr<workers::ReportRowsAhead> ahead = workers::read_report_rows_ahead(repository);
    ahead_ms.push_back(ms_since(start));
    workers::prefetch_report_history(root);
    start = Clock::now();
    reads = workers::start_report_reads(repository, root, std::move(ahead));
    edges_read_ms.push_back(ms_since(start));
    reads->changes.wait();
    start = Clock::now();
    std::future<std::string> beside = workers::in_background(
        [&reads, &root] { return workers::serialize_graph(workers::generate_graph(*reads, root)); });
    const std::string split_report = workers::generate_report(repository, root, *reads);
    beside.get();
    split_texts_ms.push_back(ms_since(start));
  }
  std::printf("report of %s: %zu bytes; medians of %d rounds (git's reads awaited outside the times)\n",
              root.string().c_str(), bytes, rounds);
  std::printf(
      "  after the pass, whole read:  index read %.1f ms + texts one after the other %.1f ms = %.1f ms\n",
      median(whole_read_ms), median(whole_texts_ms), median(whole_read_ms) + median(whole_texts_ms));
  std::printf(
      "  after the pass, rows ahead:  edges read %.1f ms + texts side by side %.1f ms = %.1f ms "
      "(rows read ahead during the pass: %.1f ms)\n",
      median(edges_read_ms), median(split_texts_ms), median(edges_read_ms) + median(split_texts_ms),
      median(ahead_ms));
  repository.close();
  return 0;
}
