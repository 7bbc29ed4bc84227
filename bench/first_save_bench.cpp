// The half of bench/first_save_bench.sh that runs in one process: a per-repository worker started on
// an indexed repository (file watcher on, branch poller off), and one file saved three times once the
// worker's catch-up pass has ended: a line appended (the first save after the start), another line
// appended (a later save, which finds in memory what the first had to read), and the file restored.
// For each save: seconds from the write to the end of the pass that applied it (the watcher's quiet
// interval, DEBOUNCE_MS, default 50, included), and how many referring files that pass planned again.
//
// Usage: first_save_bench <repository> <file relative to it>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/repoworker/repo_worker.h"
#include "halvet_mordane/utils/aio.h"
#include "support/log_stamps.h"

namespace fs = std::filesystem;
using namespace halvet_mordane;
using Clock = std::chrono::steady_clock;

namespace {

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return "load " + one + " " + five + " " + fifteen;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

using Stamps = bench_support::LogStamps;

struct Pass {
  double seconds = 0.0;
  std::string planned;  // the pass's "Planned N referring files" line, if it had one
};

// Waits for the first record holding `text` from record `first` on; nothing after `limit`.
asio::awaitable<std::optional<Stamps::Stamp>> wait_for(Stamps* stamps, std::size_t first, std::string text,
                                                       std::chrono::seconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (Clock::now() < until) {
    for (const Stamps::Stamp& stamp : stamps->since(first)) {
      if (stamp.message.find(text) != std::string::npos) co_return stamp;
    }
    co_await utils::aio::sleep(std::chrono::milliseconds(2));
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Pass>> save(Stamps* stamps, const fs::path& file, std::string content) {
  const std::size_t first = stamps->size();
  write_file(file, content);
  const Clock::time_point written = Clock::now();
  const std::optional<Stamps::Stamp> applied =
      co_await wait_for(stamps, first, "file events to the index of", std::chrono::seconds(600));
  if (!applied) co_return std::nullopt;
  Pass pass{std::chrono::duration<double>(applied->at - written).count(), ""};
  for (const Stamps::Stamp& stamp : stamps->since(first)) {
    if (stamp.message.find("referring files again") != std::string::npos) pass.planned = stamp.message;
  }
  co_return pass;
}

struct Run {
  std::optional<Pass> first, later, restored;
};

asio::awaitable<Run> run_worker(repoworker::RepoWorker* worker, Stamps* stamps, fs::path file) {
  const std::size_t first = stamps->size();
  co_await worker->start();
  Run run;
  // Ready once the catch-up pass has ended.
  if (!co_await wait_for(stamps, first, "Delta pass of", std::chrono::seconds(600))) {
    co_await worker->stop();
    co_return run;
  }
  const std::string original = read_file(file);
  run.first = co_await save(stamps, file, original + "\n_first_save_after_start = 1\n");
  run.later = co_await save(stamps, file, original + "\n_first_save_after_start = 1\n_later_save = 2\n");
  run.restored = co_await save(stamps, file, original);
  co_await worker->stop();
  co_return run;
}

void print_pass(const char* what, const std::optional<Pass>& pass) {
  if (!pass) {
    std::printf("%s: did not end\n", what);
    return;
  }
  std::printf("%s: %.3fs (%s)\n", what, pass->seconds,
              pass->planned.empty() ? "no referring file planned again" : pass->planned.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <repository> <file relative to it>\n", argv[0]);
    return 2;
  }
  const fs::path repo = fs::canonical(argv[1]);
  const fs::path file = repo / argv[2];
  repoworker::RepoWorkerOptions options;
  options.poll_branches = false;
  options.embed_symbols = false;
  options.resolve_edges = false;
  options.watch_index = false;
  const char* debounce = std::getenv("DEBOUNCE_MS");
  options.debounce_ms = debounce != nullptr ? std::atoll(debounce) : 50;
  auto stamps = std::make_shared<Stamps>();
  std::vector<journalkit::Logger*> loggers{&journalkit::get_logger("halvet_mordane.daemon.worker"),
                                           &journalkit::get_logger("halvet_mordane.workers.indexer")};
  for (journalkit::Logger* logger : loggers) {
    logger->set_level(journalkit::Level::info);
    logger->add_handler(stamps);
  }
  Run run;
  {
    repoworker::RepoWorker worker(repo, options);
    utils::aio::Loop loop;
    run = loop.run_until_complete(run_worker(&worker, stamps.get(), file));
  }
  for (journalkit::Logger* logger : loggers) logger->remove_handler(stamps);
  std::printf("%s, debounce %lld ms (%s)\n", argv[2], static_cast<long long>(*options.debounce_ms),
              load().c_str());
  print_pass("first save after the start", run.first);
  print_pass("later save", run.later);
  print_pass("file restored", run.restored);
  return run.first && run.later && run.restored ? 0 : 1;
}
