// The rebinding of ambiguous edges over a real code base: a copy of /usr/lib/python3.11 (or the tree
// given as the first argument) is indexed, then the pass runs against a decision endpoint on
// 127.0.0.1 that answers at once (or after the delay given in milliseconds as the second argument),
// choosing the first definition, "external" or an unsure answer by a hash of the referenced name.
// Printed: groups, calls, edges rebound and deleted, and the time of the pass; then the same pass
// again, answered from the decision cache, over the groups the first one left.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/linkarbiter.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet_mordane;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The source tree without caches and installed packages, links left out.
void copy_tree(const fs::path& from, const fs::path& to) {
  // Makes the missing parents of the destination too, so the caller can pass a nested path whose
  // upper levels don't exist yet.
  fs::create_directories(to);
  for (auto walk = fs::recursive_directory_iterator(from); walk != fs::recursive_directory_iterator();
       ++walk) {
    const std::string name = walk->path().filename().string();
    // This test comes first because is_directory and is_regular_file follow links: a link to a
    // directory would otherwise be recreated as a real one.
    if (walk->is_symlink()) continue;
    if (walk->is_directory()) {
      if (name == "__pycache__" || name == "site-packages" || name == "dist-packages") {
        // Skipping the entry alone would not keep the walk out of it: its files would still be
        // visited, and copying them would fail because their directory was never made in the copy.
        walk.disable_recursion_pending();
        continue;
      }
      // The walk yields a directory before its contents, so the parent is in place by the time a
      // file is copied.
      fs::create_directories(to / fs::relative(walk->path(), from));
    } else if (walk->is_regular_file()) {
      fs::copy_file(walk->path(), to / fs::relative(walk->path(), from));
    }
  }
}

// A local HTTP server on its own thread. The constructor returns only once the server is running,
// so url() can be used straight away.
class Endpoint {
 public:
  explicit Endpoint(int delay_ms) : delay_ms_(delay_ms) {
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      ++requests_;
      if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      response.set_content(answer(json::parse(request.body)).dump(), "application/json");
    });
    // Binding happens before the thread starts, so the port the system picked is already known to
    // url() and no other thread writes it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Endpoint() {
    // Stopping makes listen_after_bind return, which lets the join finish. Destroying a thread
    // that is still joinable would terminate the program.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/decide"; }
  int requests() const { return requests_.load(); }

 private:
  // The reply depends on the name alone, so a repeated question gets the same answer within a run.
  // The two remainders vary independently: hash 9 gives D00 at 0.9, hash 10 gives "external" at
  // 0.5, hash 11 gives D01 at 0.9. One name in five or so gets the low confidence.
  static json answer(const json& request) {
    const std::size_t hash = std::hash<std::string>{}(request["state"]["referenced_name"].get<std::string>());
    const char* choice = hash % 3 == 0 ? "D00" : hash % 3 == 1 ? "external" : "D01";
    const double confidence = hash % 5 == 0 ? 0.5 : 0.9;
    return {{"answers",
             {{"target", {{"choice", choice}, {"confidence", confidence}}}, {"injection", {{"noul", 0.02}}}}},
            {"model", "bench-decider"},
            {"usage", {{"input_tokens", 900}, {"output_tokens", 6}}}};
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int delay_ms_;
  // Atomic because the server's handler threads increment it while the main thread reads it.
  std::atomic<int> requests_{0};
};

// COUNT(*) yields one row even when no edge matches, so the result is dereferenced without a test.
std::int64_t count_edges(storage::Repository& repository, const char* resolution) {
  return storage::as_int(
      (*testing_database(repository)
            .fetchone("SELECT COUNT(*) FROM edges WHERE resolution = ?", {std::string(resolution)}))[0]);
}

// Requests and deletions are differences across the pass, while the "edges model" figure is the
// total now in the table, so a later pass also counts edges bound by an earlier one. The counting
// queries before and after stay outside the timed span.
void run_pass(const char* label, storage::Repository& repository, const fs::path& root,
              const engines::DecisionClient& client, const Endpoint& endpoint) {
  const int before = endpoint.requests();
  const std::int64_t edges_before =
      storage::as_int((*testing_database(repository).fetchone("SELECT COUNT(*) FROM edges"))[0]);
  const auto start = Clock::now();
  const workers::ResolveSummary summary = workers::resolve_ambiguous_edges(repository, root, client);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::int64_t edges_after =
      storage::as_int((*testing_database(repository).fetchone("SELECT COUNT(*) FROM edges"))[0]);
  std::printf("%s: %.3f s, %d requests, edges model %lld, deleted %lld\n  %s\n", label, seconds,
              endpoint.requests() - before, static_cast<long long>(count_edges(repository, "model")),
              static_cast<long long>(edges_before - edges_after), summary.as_dict().dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/lib/python3.11");
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 0;
  // mkdtemp writes the chosen name over the X's in place, hence a mutable string rather than a
  // literal.
  std::string pattern = (fs::temp_directory_path() / "hm-linkarbiter-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path root = dir / "repo";
  copy_tree(source, root / "src");

  // The database sits beside the repository root, not under it, so it is not part of the tree
  // being indexed.
  auto repository = std::make_unique<storage::Repository>(storage::create_repository(dir / "index.db", root));
  {
    workers::Indexer indexer(*repository, root, dir / "errors.jsonl", std::nullopt, /*refresh_report=*/false);
    utils::aio::Loop loop;
    const auto start = Clock::now();
    loop.run_until_complete(indexer.full_index());
    std::printf("indexed %s: %.1f s, ambiguous edges %lld of %lld\n", source.c_str(),
                std::chrono::duration<double>(Clock::now() - start).count(),
                static_cast<long long>(count_edges(*repository, "ambiguous")),
                static_cast<long long>(storage::as_int(
                    (*testing_database(*repository).fetchone("SELECT COUNT(*) FROM edges"))[0])));
  }

  // Declared before both clients, so it is still listening until they have been destroyed.
  Endpoint endpoint(delay_ms);
  engines::DecisionConfig config;
  config.enabled = true;
  config.base_url = endpoint.url();
  config.model = "bench-decider";
  config.api_key = "sk-bench";
  config.send_source = true;
  config.resolve_edges = true;
  // Large limits meant to leave the first two passes unrestricted; the last pass lowers the call
  // limit only.
  config.max_calls_per_run = 1000000;
  config.max_tokens_per_run = 1000000000;
  auto cache = std::make_shared<engines::RepositoryDecisionCache>(*repository);
  const engines::DecisionClient client(config, cache);
  run_pass("first pass", *repository, root, client, endpoint);
  run_pass("second pass (cached answers)", *repository, root, client, endpoint);

  engines::DecisionConfig budgeted = config;
  budgeted.max_calls_per_run = 500;
  // The cache is emptied so that the last pass has to ask the endpoint again instead of reusing
  // stored answers.
  testing_database(*repository).execute("DELETE FROM decision_cache");
  // Rebound edges become ambiguous again, but edges deleted earlier are not brought back, so this
  // pass doesn't start from quite the same table as the first.
  testing_database(*repository)
      .execute("UPDATE edges SET resolution = 'ambiguous' WHERE resolution = 'model'");
  run_pass("default budget of 500 calls", *repository, root, engines::DecisionClient(budgeted, cache),
           endpoint);

  // The database is closed before its directory is removed.
  repository->close();
  fs::remove_all(dir);
  return 0;
}
