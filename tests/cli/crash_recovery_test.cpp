// The daemon killed outright (SIGKILL, with its repository worker inside it) at a point of the worker's
// first pass or of a delta pass that the test does not choose, then started again by the next call:
// once the new worker says "ready", its index holds exactly what a rebuild of the tree holds, with
// every edge and pending reference, however far the killed pass had got. Real processes throughout:
// `halvet-mordane query` starts the daemon and the worker as an agent's shim would.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/workers/indexer.h"
#include "nlohmann/json.hpp"
#include "support/index_rows.h"
#include "support/temp_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kPackages = 16;
constexpr int kModulesPerPackage = 30;

// Several hundred modules that import and call each other by name and through their modules, extend
// each other's classes, and call names that several modules define or that no module defines yet.
void write_modules(const fs::path& root, int revision) {
  for (int p = 0; p < kPackages; ++p) {
    test_support::write_file(root / fmt::format("pkg{}/__init__.py", p),
                             fmt::format("from .mod0 import run_0_{}\n", p));
    for (int m = 0; m < kModulesPerPackage; ++m) {
      const int other = (p + 1) % kPackages;
      const int near = (m + 1) % kModulesPerPackage;
      std::string text = fmt::format(
          "from pkg{0}.mod{1} import run_{1}_{0}, Model_{1}_{0}\nimport pkg{2}.mod{3} as far\n\n\n"
          "def run_{3}_{4}(x):\n    return run_{1}_{0}(x) + far.run_{3}_{2}(x) + shared(x)\n\n\n"
          "def shared(x):\n    return x\n\n\nclass Model_{3}_{4}(Model_{1}_{0}):\n"
          "    def save(self):\n        return self.load() + waiting_{5}()\n\n\n"
          "def load_all():\n    return [run_{3}_{4}(i) for i in range({6})]\n",
          p, near, other, m, p, m % 7, revision);
      test_support::write_file(root / fmt::format("pkg{}/mod{}.py", p, m), text);
    }
  }
}

// A revision that changes every third module, removes some, adds others and defines names that waited.
void edit_modules(const fs::path& root, int revision) {
  for (int p = 0; p < kPackages; ++p) {
    for (int m = 0; m < kModulesPerPackage; m += 3) {
      const fs::path path = root / fmt::format("pkg{}/mod{}.py", p, m);
      if (m % 9 == 6) {
        fs::remove(path);
        continue;
      }
      std::string text = test_support::read_file(path);
      text = fmt::format("# revision {}\n", revision) + text +
             fmt::format("\n\ndef waiting_{}():\n    return {}\n", m % 7, revision);
      test_support::write_file(path, text);
    }
    test_support::write_file(root / fmt::format("pkg{}/added{}.py", p, revision),
                             fmt::format("from pkg{0}.mod1 import run_1_{0}\n\n\ndef later():\n"
                                         "    return run_1_{0}(1)\n",
                                         p));
  }
}

class CrashRecoveryTest : public ::testing::Test {
 protected:
  CrashRecoveryTest() : root(dir / "repo") {
    test_support::init_repo(root);
    write_modules(root, 0);
    test_support::commit(root, "initial");
  }

  std::map<std::string, std::string> private_env() const {
    return {{"USER", "hmcrash" + std::to_string(::getpid())},
            {"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_STATE_HOME", (dir / "state").string()},
            // Saves reach the worker soon after they are made.
            {"HALVET_DEBOUNCE_MS", "100"}};
  }

  utils::process::RunResult hm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.cwd = dir.path().string();
    options.timeout = std::chrono::milliseconds(120'000);
    for (const auto& [name, value] : private_env()) options.env.emplace_back(name, value);
    return utils::process::run(argv, options);
  }

  // A loaded machine may keep a busy daemon's answer past the client's wait: a timed-out call is
  // asked again before it counts as a failure.
  Json status() {
    utils::process::RunResult ran = hm({"query", "--repo", root.string(), "status"});
    for (int retry = 0;
         retry < 3 && ran.exit_code != 0 && (ran.out + ran.err).find("timeout") != std::string::npos; ++retry)
      ran = hm({"query", "--repo", root.string(), "status"});
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    try {
      return utils::pyjson::loads(ran.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "status printed no JSON: " << ran.out << ran.err;
      return Json::object();
    }
  }

  // Waits until the worker says "ready" twice in a row; the time it took.
  double wait_until_ready() {
    const Clock::time_point start = Clock::now();
    int ready = 0;
    for (int i = 0; i < 3000 && ready < 2; ++i) {
      ready = status().value("status", "") == "ready" ? ready + 1 : 0;
      ::usleep(100'000);
    }
    EXPECT_EQ(ready, 2) << "the worker never settled";
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Read from the daemon's own state file: a daemon busy with a pass on a loaded machine may take
  // longer to answer `daemon status` than the client waits, and the kill must not wait on it.
  pid_t daemon_pid() {
    const fs::path state = dir / "config" / "halvet-mordane" / "daemon.json";
    for (int i = 0; i < 500; ++i) {
      try {
        const pid_t pid = utils::pyjson::loads(test_support::read_file(state)).value("pid", pid_t{0});
        // A killed daemon's pid stays in the file until the next one writes its own.
        if (pid > 0 && ::kill(pid, 0) == 0) return pid;
      } catch (const std::exception&) {
        // Not written yet, or being replaced: look again.
      }
      ::usleep(10'000);
    }
    ADD_FAILURE() << "no daemon wrote " << state;
    return 0;
  }

  void kill_daemon() {
    const pid_t pid = daemon_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) ::usleep(10'000);
  }

  std::string live_dump() {
    storage::Repository live = storage::create_repository(root / "memory/codebase-index/index.db", root);
    const std::string rows = test_support::index_rows(testing_database(live));
    EXPECT_FALSE(live.unfinished_index_pass());
    live.close();
    return rows;
  }

  std::string rebuild_dump() {
    test_support::TempDir fresh;
    storage::Repository repository = storage::create_repository(fresh / "index.db", root);
    workers::Indexer indexer(repository, root, fresh / "errors.jsonl", std::nullopt, false);
    loop.run_until_complete(indexer.full_index());
    return test_support::index_rows(testing_database(repository));
  }

  // Where two dumps part, for the failure message.
  static std::string first_difference(const std::string& got, const std::string& expected) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    const std::size_t line = got.rfind('\n', at) == std::string::npos ? 0 : got.rfind('\n', at) + 1;
    return fmt::format("live: {}\nrebuild: {}", got.substr(line, 200), expected.substr(line, 200));
  }

  void TearDown() override { hm({"daemon", "stop"}); }

  test_support::TempDir dir;
  fs::path root;
  utils::aio::Loop loop;
};

// What a kill left in the index, seen before the next worker starts.
enum class Left { nothing_yet, a_finished_pass, an_unfinished_pass };

TEST_F(CrashRecoveryTest, AKilledPassLeavesWhatARebuildLeavesOnceTheNextWorkerIsReady) {
  status();
  wait_until_ready();
  ASSERT_EQ(live_dump(), rebuild_dump());
  const fs::path index = root / "memory/codebase-index/index.db";

  std::mt19937 random(20261228);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  int revision = 0;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first pass" : "a delta pass");
    // The kills close in on the time the pass writes: one that came before it began moves the next
    // later, one that came after it ended moves the next earlier.
    double earliest = 0.0;
    double latest = 3.0;
    int unfinished = 0;
    for (int attempt = 0; attempt < 12 && unfinished < 1; ++attempt) {
      if (first) {
        hm({"daemon", "stop"});
        fs::remove_all(root / "memory");
        status();
      } else {
        wait_until_ready();
        edit_modules(root, ++revision);
        test_support::commit(root, fmt::format("revision {}", revision));
      }
      const double delay = earliest + (latest - earliest) * share(random);
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      kill_daemon();

      const std::string expected = rebuild_dump();
      Left left = Left::nothing_yet;
      if (fs::exists(index)) {
        storage::Repository killed = storage::create_repository(index, root);
        if (killed.unfinished_index_pass()) {
          left = Left::an_unfinished_pass;
        } else if (test_support::index_rows(testing_database(killed)) == expected) {
          left = Left::a_finished_pass;
        }
        killed.close();
      }
      if (left == Left::an_unfinished_pass) ++unfinished;
      if (left == Left::nothing_yet) earliest = delay;
      if (left == Left::a_finished_pass) latest = delay;
      // A machine whose speed changed between two kills can leave no room between them: start again.
      if (latest - earliest < 0.02) {
        earliest = 0.0;
        latest = 3.0;
      }

      // The new worker may answer "ready" for a moment before its first pass begins: what counts is
      // that the index it settles on is the rebuild's, which a lost edge never becomes.
      status();
      std::string live;
      for (int settle = 0; settle < 60; ++settle) {
        wait_until_ready();
        live = live_dump();
        if (live == expected) break;
        ::usleep(1'000'000);
      }
      EXPECT_TRUE(live == expected) << "killed after " << delay << " s, "
                                    << (left == Left::an_unfinished_pass ? "during the pass" : "outside it")
                                    << "; " << first_difference(live, expected);
    }
    // Where the kills land depends on the machine's speed and load, which a test may not: a run
    // whose kills all missed the pass says so, and every kill's index was compared all the same.
    // The stages a kill can end a pass at are tested one by one in the indexer's own tests.
    if (unfinished == 0)
      std::fprintf(stderr, "no kill of the %s landed while it was writing on this machine\n",
                   first ? "first pass" : "delta pass");
    RecordProperty(first ? "kills_in_first_pass" : "kills_in_delta_pass", unfinished);
  }
}

}  // namespace
}  // namespace halvet_mordane::cli
