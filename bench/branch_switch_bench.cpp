// The half of bench/branch_switch_bench.sh that runs in one process: on a git repository with two
// branches whose index `halvet-mordane rebuild` wrote on the first, the time a branch switch costs the
// index.
//
//   before: what a worker did on every switch until it kept an index per branch, and still does for
//           a branch it has never seen: one delta pass over the live index, which re-indexes every
//           file that differs between the branches and then refreshes the report.
//   after:  the per-repository worker itself (branch poller, no file watcher, so that nothing but
//           the switch runs a pass), switching back to a branch it has seen: the live index kept as
//           the old branch's, the new branch's own index adopted, and the delta pass after it.
//
// Each switch is timed twice: from the checkout's end to the end of the pass that follows it (what
// an agent waits for, including up to one poll interval until the poller sees the switch), and from
// the poller's record of the switch to that end (the work itself). After a switch to a kept index the
// worker refreshes the report once the pass has ended, beside the tool calls it answers from then on;
// that refresh is not in the figures. Figures are medians over the rounds, with the machine's load
// averages.
//
// Usage: branch_switch_bench <repository> <branch> <other branch> [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/repoworker/repo_worker.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/log_stamps.h"

namespace fs = std::filesystem;
using namespace halvet_mordane;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return "load " + one + " " + five + " " + fifteen;
}

void git_checkout(const fs::path& repo, const std::string& branch) {
  const std::string command = "git -C '" + repo.string() + "' checkout -q '" + branch + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "git checkout %s failed\n", branch.c_str());
    std::exit(1);
  }
}

using Stamps = bench_support::LogStamps;

struct Timed {
  double after_checkout = 0.0;  // seconds from the checkout's end to the pass's end
  double after_notice = 0.0;    // seconds from the poller's record of the switch to the pass's end
  std::string pass;             // the pass's log line
  std::string served;           // where the worker took the new branch's index from, with its phases
};

double seconds(Clock::duration span) {
  return std::chrono::duration<double>(span).count();
}

// Checks `branch` out under the running worker and waits for the pass after it.
asio::awaitable<Timed> switch_under_worker(const fs::path& repo, Stamps* stamps, std::string branch) {
  const std::size_t first = stamps->size();
  git_checkout(repo, branch);
  const Clock::time_point checked_out = Clock::now();
  const std::string pass = "Delta pass of " + repo.string();
  const std::string notice = "Branch of " + repo.string() + " is now";
  for (;;) {
    std::optional<Clock::time_point> noticed;
    std::string served;
    for (const Stamps::Stamp& stamp : stamps->since(first)) {
      if (stamp.message.find(notice) != std::string::npos) noticed = stamp.at;
      if (stamp.message.find(" is served from ") != std::string::npos) served = stamp.message;
      if (stamp.message.find(pass) != std::string::npos && noticed) {
        co_return Timed{seconds(stamp.at - checked_out), seconds(stamp.at - *noticed), stamp.message, served};
      }
    }
    co_await utils::aio::sleep(std::chrono::milliseconds(2));
  }
}

struct AfterRun {
  Timed first_visit;
  std::vector<Timed> returns;
};

asio::awaitable<AfterRun> run_worker(repoworker::RepoWorker* served, Stamps* stamps, std::string branch,
                                     std::string other, int rounds) {
  const fs::path repo = served->repo_path();
  co_await served->start();
  AfterRun run;
  run.first_visit = co_await switch_under_worker(repo, stamps, other);
  for (int round = 0; round < rounds; ++round) {
    run.returns.push_back(co_await switch_under_worker(repo, stamps, branch));
    run.returns.push_back(co_await switch_under_worker(repo, stamps, other));
  }
  co_await served->stop();
  co_return run;
}

void print_figures(const char* what, const std::vector<double>& after_checkout,
                   const std::vector<double>& after_notice) {
  std::printf("%s: %.3fs median from the checkout, %.3fs from the poller's notice (%zu switches; %s)\n", what,
              median(after_checkout), median(after_notice), after_checkout.size(), load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <repository> <branch> <other branch> [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path repo = fs::canonical(argv[1]);
  const std::string branch = argv[2];
  const std::string other = argv[3];
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  // Before: a delta pass over the live index after each switch.
  std::vector<double> before;
  std::string before_line;
  {
    storage::Repository repository = storage::create_repository(workers::index_db_path(repo), repo);
    // As the worker's pass made it: with the configuration, and the report refreshed by a pass that
    // changed something.
    workers::Indexer indexer(repository, repo);
    utils::aio::Loop loop;
    for (int round = 0; round < rounds; ++round) {
      for (const std::string& target : {other, branch}) {
        git_checkout(repo, target);
        const Clock::time_point start = Clock::now();
        const workers::IndexStats& stats = loop.run_until_complete(indexer.delta_index()).get();
        before.push_back(seconds(Clock::now() - start));
        before_line = std::to_string(stats.files_processed) + " files processed, " +
                      std::to_string(stats.files_deleted) + " deleted";
      }
    }
    repository.close();
  }
  std::printf("before, one delta pass over the live index per switch (%s): ", before_line.c_str());
  std::printf("%.3fs median (%zu switches; %s)\n", median(before), before.size(), load().c_str());

  // After: the worker, on `branch` with the index the passes above left (the one of `branch`).
  repoworker::RepoWorkerOptions options;
  options.watch_files = false;
  options.catch_up_pass = false;
  options.embed_symbols = false;
  options.resolve_edges = false;
  options.watch_index = false;
  options.branch_check_interval = 0.05;
  auto stamps = std::make_shared<Stamps>();
  journalkit::Logger& logger = journalkit::get_logger("halvet_mordane.daemon.worker");
  logger.set_level(journalkit::Level::info);
  logger.add_handler(stamps);
  AfterRun run;
  {
    repoworker::RepoWorker served(repo, options);
    utils::aio::Loop loop;
    run = loop.run_until_complete(run_worker(&served, stamps.get(), branch, other, rounds));
  }
  logger.remove_handler(stamps);
  std::printf(
      "after, first visit of %s (no index of its own yet): %.3fs from the checkout, %.3fs from the "
      "notice: %s\n",
      other.c_str(), run.first_visit.after_checkout, run.first_visit.after_notice,
      run.first_visit.pass.c_str());
  std::vector<double> after_checkout;
  std::vector<double> after_notice;
  for (const Timed& timed : run.returns) {
    after_checkout.push_back(timed.after_checkout);
    after_notice.push_back(timed.after_notice);
  }
  print_figures("after, switch back to a branch seen before", after_checkout, after_notice);
  if (!run.returns.empty()) {
    std::printf("  the last: %s\n  its pass: %s\n", run.returns.back().served.c_str(),
                run.returns.back().pass.c_str());
  }
  return 0;
}
