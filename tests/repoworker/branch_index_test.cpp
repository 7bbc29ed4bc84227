// Per-branch indexes under the worker: real git checkouts in a temporary repository, followed by the
// branch poller, with the live index compared against a fresh rebuild of the checked-out tree.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/repoworker/repo_worker.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/transport/protocol.h"
#include "halvet_mordane/transport/socket.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/aiostream.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/index_rows.h"
#include "support/log_capture.h"
#include "support/own_user.h"
#include "support/temp_repo.h"

namespace halvet_mordane::repoworker {
namespace {

namespace aio = utils::aio;
namespace fs = std::filesystem;
using asio::awaitable;
using Json = nlohmann::ordered_json;
using test_support::LogCapture;
using namespace std::chrono_literals;

constexpr std::string_view kWorkerLogger = "halvet_mordane.daemon.worker";
constexpr std::string_view kPollerLogger = "halvet_mordane.monitors.branchguard";
// Bounds a wait for something that must happen; never reached when the code is right.
constexpr auto kHangBound = 30s;

// Every row of an index that a pass decides, keyed by paths and qualified names.
std::string dump(storage::Database& db) {
  return test_support::index_rows(db);
}

// What a fresh rebuild of the tree as it is now holds, built in an index file of its own.
std::string rebuild_dump(const fs::path& root) {
  test_support::TempDir scratch;
  storage::Repository repository = storage::create_repository(scratch / "index.db", root);
  workers::Indexer indexer(repository, root, std::nullopt, std::nullopt, /*refresh_report=*/false);
  aio::Loop loop;
  loop.run_until_complete(indexer.full_index(std::nullopt, /*parallel=*/false));
  std::string text = dump(testing_database(repository));
  repository.close();
  return text;
}

// What the served index holds now, read beside the worker's own connection.
std::string live_dump(const fs::path& root) {
  storage::Database reader(workers::index_db_path(root));
  reader.connect_reader();
  std::string text = dump(reader);
  reader.close();
  return text;
}

// The index at the path `rebuild` writes, fully indexed as it would be.
void index_served(const fs::path& root) {
  workers::prepare_index_directory(root);
  storage::Repository repository = storage::create_repository(workers::index_db_path(root), root);
  workers::Indexer indexer(repository, root, std::nullopt, std::nullopt, /*refresh_report=*/false);
  aio::Loop loop;
  loop.run_until_complete(indexer.full_index(std::nullopt, /*parallel=*/false));
  repository.close();
}

fs::path branch_index(const fs::path& root, const std::string& directory) {
  return workers::index_directory(root) / "branches" / directory / "index.db";
}

// The poller and the passes it asks for; no watcher, so that only the switches change the index.
RepoWorkerOptions following_branches() {
  RepoWorkerOptions options;
  options.watch_files = false;
  options.catch_up_pass = false;
  options.embed_symbols = false;
  options.resolve_edges = false;
  options.watch_index = false;
  options.poll_branches = true;
  options.branch_check_interval = 0.02;
  return options;
}

int count_containing(const LogCapture& log, std::string_view text) {
  int count = 0;
  for (const auto& entry : log.entries()) count += entry.message.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// The message of the latest record holding `text`, or nothing.
std::string latest_containing(const LogCapture& log, std::string_view text) {
  std::string found;
  for (const auto& entry : log.entries()) {
    if (entry.message.find(text) != std::string::npos) found = entry.message;
  }
  return found;
}

std::string pass_line(const fs::path& root) {
  return "Delta pass of " + root.string() + ":";
}

// Checks `branch` out and waits until the worker has followed the switch: the delta pass after it
// has ended.
awaitable<void> check_out(const fs::path& root, const LogCapture* log, std::string branch) {
  const int before = count_containing(*log, pass_line(root));
  const std::vector<std::string> args = {"checkout", "-q", branch};
  test_support::git(root, args);
  const auto deadline = aio::Clock::now() + kHangBound;
  while (count_containing(*log, pass_line(root)) == before && aio::Clock::now() < deadline) {
    co_await aio::sleep(5ms);
  }
}

// A small Python project whose files call each other, on "main".
class BranchIndexTest : public ::testing::Test {
 protected:
  BranchIndexTest() {
    test_support::init_repo(dir_.path());
    root_ = fs::canonical(dir_.path());
    write("src/app.py", "from src.core import run\n\n\ndef main():\n    return run()\n");
    write("src/core.py", "from src.util import helper\n\n\ndef run():\n    return helper()\n");
    write("src/util.py", "def helper():\n    return 1\n");
    write("src/extra.py", "def extra():\n    return 2\n");
    commit("initial");
  }

  void write(const std::string& relative, std::string_view content) {
    test_support::write_file(root_ / relative, content);
  }
  void commit(const std::string& message) { test_support::commit(root_, message); }
  void git(std::vector<std::string> args) { test_support::git(root_, args); }

  test_support::OwnUser user_{"hmbi"};
  test_support::TempDir dir_;
  fs::path root_;
};

struct SwitchRecord {
  std::string pass;    // the delta pass's log line after the switch
  std::string served;  // where the worker took the new branch's index from
  std::string live, rebuilt;
};

awaitable<SwitchRecord> switch_and_compare(const fs::path& root, const LogCapture* log, std::string branch) {
  co_await check_out(root, log, std::move(branch));
  SwitchRecord record;
  record.pass = latest_containing(*log, pass_line(root));
  record.served = latest_containing(*log, " is served from ");
  record.live = live_dump(root);
  record.rebuilt = rebuild_dump(root);
  co_return record;
}

struct RoundTrip {
  SwitchRecord to_feature, back_to_main, again_to_feature;
};

awaitable<RoundTrip> round_trip(RepoWorker* worker, const LogCapture* log) {
  const fs::path root = worker->repo_path();
  co_await worker->start();
  RoundTrip trip;
  trip.to_feature = co_await switch_and_compare(root, log, "feature");
  trip.back_to_main = co_await switch_and_compare(root, log, "main");
  // A file the index of "feature" has never seen: the one change its pass has to make.
  test_support::write_file(root / "src/later.py", "def later():\n    return 3\n");
  trip.again_to_feature = co_await switch_and_compare(root, log, "feature");
  co_await worker->stop();
  co_return trip;
}

// Back on a branch seen before, the worker serves that branch's own index: the pass after the switch
// reads only what changed since it was left, not the files that differ between the branches, and
// the index equals a rebuild of the tree.
TEST_F(BranchIndexTest, ASwitchBackServesTheBranchsOwnIndexAndItsPassReadsOnlyWhatChangedSince) {
  git({"checkout", "-q", "-b", "feature"});
  write("src/core.py",
        "from src.app import main\n\n\ndef run():\n    return 42\n\n\ndef loop():\n    return main()\n");
  write("src/feature.py", "from src.core import run\n\n\ndef feature():\n    return run()\n");
  git({"rm", "-q", "src/util.py"});
  commit("feature work");
  git({"checkout", "-q", "main"});
  index_served(root_);

  LogCapture log(kWorkerLogger);
  aio::Loop loop;
  RepoWorker worker(root_, following_branches());
  const RoundTrip trip = loop.run_until_complete(round_trip(&worker, &log));

  // The first visit of "feature" has no index of its own: the live index is brought over the
  // difference (one file changed, one added, one removed).
  EXPECT_NE(trip.to_feature.served.find("from the live index as it stands"), std::string::npos)
      << trip.to_feature.served;
  EXPECT_NE(trip.to_feature.pass.find(": 2 files processed"), std::string::npos) << trip.to_feature.pass;
  EXPECT_EQ(trip.to_feature.live, trip.to_feature.rebuilt);

  EXPECT_NE(
      trip.back_to_main.served.find("Branch main of " + root_.string() + " is served from its own index"),
      std::string::npos)
      << trip.back_to_main.served;
  EXPECT_NE(trip.back_to_main.pass.find(": 0 files processed"), std::string::npos) << trip.back_to_main.pass;
  EXPECT_EQ(trip.back_to_main.live, trip.back_to_main.rebuilt);
  EXPECT_EQ(trip.back_to_main.live.find("src/feature.py"), std::string::npos);

  EXPECT_NE(trip.again_to_feature.served.find("Branch feature of " + root_.string() +
                                              " is served from its own index"),
            std::string::npos)
      << trip.again_to_feature.served;
  EXPECT_NE(trip.again_to_feature.pass.find(": 1 files processed"), std::string::npos)
      << trip.again_to_feature.pass;
  EXPECT_EQ(trip.again_to_feature.live, trip.again_to_feature.rebuilt);
  EXPECT_NE(trip.again_to_feature.live.find("src/later.py"), std::string::npos);

  EXPECT_TRUE(fs::exists(branch_index(root_, "main")));
  EXPECT_TRUE(fs::exists(branch_index(root_, "feature")));
}

awaitable<std::vector<SwitchRecord>> visit(RepoWorker* worker, const LogCapture* log,
                                           std::vector<std::string> branches) {
  const fs::path root = worker->repo_path();
  co_await worker->start();
  std::vector<SwitchRecord> records;
  for (const std::string& branch : branches) {
    records.push_back(co_await switch_and_compare(root, log, branch));
  }
  co_await worker->stop();
  co_return records;
}

// A branch seen for the first time is seeded from the merge-base branch's index when that is nearer
// to its tree than the live index, here the index of a branch that changed every file.
TEST_F(BranchIndexTest, AFirstSwitchToABranchIsSeededFromTheNearerIndex) {
  git({"checkout", "-q", "-b", "wide"});
  for (const char* name : {"app", "core", "util", "extra"}) {
    write(std::string("src/") + name + ".py", std::string("def wide_") + name + "():\n    return 0\n");
  }
  commit("rewrite everything");
  git({"checkout", "-q", "-b", "topic", "main"});
  write("src/extra.py", "def extra():\n    return 'topic'\n");
  commit("topic work");
  git({"checkout", "-q", "main"});
  index_served(root_);

  LogCapture log(kWorkerLogger);
  LogCapture poller_log(kPollerLogger);
  aio::Loop loop;
  RepoWorker worker(root_, following_branches());
  const std::vector<SwitchRecord> records = loop.run_until_complete(visit(&worker, &log, {"wide", "topic"}));
  ASSERT_EQ(records.size(), 2u);
  const SwitchRecord& topic = records[1];
  EXPECT_NE(topic.served.find("is served from the index of main"), std::string::npos) << topic.served;
  EXPECT_EQ(count_containing(poller_log, "Bootstrapped branch topic from main"), 1);
  EXPECT_NE(topic.pass.find(": 1 files processed"), std::string::npos) << topic.pass;
  EXPECT_EQ(topic.live, topic.rebuilt);
  EXPECT_TRUE(fs::exists(branch_index(root_, "topic")));
  EXPECT_TRUE(fs::exists(branch_index(root_, "wide")));
}

awaitable<void> start_and_follow(RepoWorker* worker, const LogCapture* log) {
  const fs::path root = worker->repo_path();
  co_await worker->start();
  const auto deadline = aio::Clock::now() + kHangBound;
  while (count_containing(*log, pass_line(root)) == 0 && aio::Clock::now() < deadline)
    co_await aio::sleep(5ms);
  co_await worker->stop();
}

// `branches.max_count` reaches the clean-ups: beyond it the oldest kept indexes go, but never the
// checked-out branch's, however old. The last switch is made while no worker serves the repository:
// the next one finds the live index belongs to another branch and follows the switch as it starts.
TEST_F(BranchIndexTest, RetentionRemovesTheOldestBeyondMaxCountButNeverTheCurrentBranch) {
  test_support::write_file(user_ / "config/halvet-mordane/config.yaml", "branches:\n  max_count: 2\n");
  git({"branch", "first"});
  git({"branch", "second"});
  index_served(root_);
  {
    LogCapture log(kWorkerLogger);
    aio::Loop loop;
    RepoWorker worker(root_, following_branches());
    loop.run_until_complete(visit(&worker, &log, {"first", "second"}));
  }
  // Kept indexes of "main" (the oldest) and "first"; the live index is the one of "second".
  EXPECT_TRUE(fs::exists(branch_index(root_, "main")));
  EXPECT_TRUE(fs::exists(branch_index(root_, "first")));
  EXPECT_FALSE(fs::exists(branch_index(root_, "second")));
  git({"checkout", "-q", "main"});

  LogCapture log(kWorkerLogger);
  aio::Loop loop;
  RepoWorker worker(root_, following_branches());
  loop.run_until_complete(start_and_follow(&worker, &log));
  EXPECT_NE(latest_containing(log, " is served from ")
                .find("Branch main of " + root_.string() + " is served from its own index"),
            std::string::npos);
  EXPECT_EQ(live_dump(root_), rebuild_dump(root_));
  EXPECT_TRUE(fs::exists(branch_index(root_, "main")));
  EXPECT_FALSE(fs::exists(branch_index(root_, "first").parent_path()));
  EXPECT_TRUE(fs::exists(branch_index(root_, "second")));
  EXPECT_EQ(count_containing(log, "1 removed by age or count"), 1);
}

// The worker's `config` tool over its own socket, as an agent calls it; the tool's result object.
awaitable<Json> set_through_the_tool(const fs::path& root, std::string section, std::string key, Json value) {
  transport::SocketTransport client(transport::get_socket_path(root));
  aio::StreamPair streams = co_await client.connect();
  Json arguments = {{"action", "set"}, {"section", section}, {"key", key}, {"value", std::move(value)}};
  Json call = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "config"}, {"arguments", std::move(arguments)}}}};
  co_await transport::write_message(streams.second, std::move(call));
  const std::optional<Json> reply = co_await transport::read_message(streams.first, 20.0);
  co_await client.close();
  if (!reply) throw std::runtime_error("the worker closed the connection");
  co_return Json::parse(reply->at("result").at("content").at(0).at("text").get<std::string>());
}

struct LimitChanges {
  Json saved;                    // the tool's answer to the new count
  bool main_after_save = false;  // whether main's kept index outlived the saved count
  bool first_after_save = false;
};

// Keeps the indexes of "main" and "first" under the default limits, lowers `branches.max_count` to 1
// through the tool, then sets it to 2 in the file alone and makes two more switches.
awaitable<LimitChanges> change_limits_while_serving(RepoWorker* worker, const LogCapture* log,
                                                    fs::path repo_config) {
  const fs::path root = worker->repo_path();
  co_await worker->start();
  co_await check_out(root, log, "first");
  co_await check_out(root, log, "second");
  LimitChanges changes;
  changes.saved = co_await set_through_the_tool(root, "branches", "max_count", "1");
  changes.main_after_save = fs::exists(branch_index(root, "main"));
  changes.first_after_save = fs::exists(branch_index(root, "first"));
  test_support::write_file(repo_config, "branches:\n  max_count: 2\n");
  co_await check_out(root, log, "third");
  co_await check_out(root, log, "fourth");
  co_await worker->stop();
  co_return changes;
}

// A change of the branch-index limits counts at the next clean-up, not at the next worker: saved
// through the tool it is applied at once, and written into the file it is read by the next switch.
TEST_F(BranchIndexTest, ChangedRetentionLimitsCountAtTheNextCleanUpOfTheRunningWorker) {
  for (const char* branch : {"first", "second", "third", "fourth"}) git({"branch", branch});
  index_served(root_);
  LogCapture log(kWorkerLogger);
  aio::Loop loop;
  RepoWorker worker(root_, following_branches());
  const fs::path repo_config = root_ / "memory" / "codebase-index" / "config.yaml";
  const LimitChanges changes =
      loop.run_until_complete(change_limits_while_serving(&worker, &log, repo_config));
  EXPECT_EQ(changes.saved.value("note", ""), "Saved; takes effect on the next operation.") << changes.saved;
  // Kept after "second" was checked out: main (older) and first; a count of 1 leaves first alone.
  EXPECT_FALSE(changes.main_after_save);
  EXPECT_TRUE(changes.first_after_save);
  // On "fourth", first, second and third are kept; the count of 2 from the file removes the oldest.
  EXPECT_FALSE(fs::exists(branch_index(root_, "first").parent_path()));
  EXPECT_TRUE(fs::exists(branch_index(root_, "second")));
  EXPECT_TRUE(fs::exists(branch_index(root_, "third")));
}

// Ways a kept index can be unusable; each must be passed over and removed, the switch still served
// from the live index, which stays whole.
struct Damage {
  const char* name;
  void (*apply)(const fs::path& index);
};

void overwrite_with_noise(const fs::path& index) {
  std::ofstream out(index, std::ios::binary | std::ios::trunc);
  out << std::string(8192, 'x');
}

void mark_older_schema(const fs::path& index) {
  storage::Database db(index);
  db.connect();
  db.execute("UPDATE schema_info SET value = '2.3.0' WHERE key = 'version'");
  db.close();
}

void cut_in_half(const fs::path& index) {
  fs::resize_file(index, fs::file_size(index) / 2);
}

awaitable<SwitchRecord> return_to_damaged(RepoWorker* worker, const LogCapture* log, const Damage* damage) {
  const fs::path root = worker->repo_path();
  co_await worker->start();
  co_await check_out(root, log, "feature");
  damage->apply(branch_index(root, "main"));
  SwitchRecord back = co_await switch_and_compare(root, log, "main");
  co_await worker->stop();
  co_return back;
}

TEST_F(BranchIndexTest, AnUnusableBranchIndexIsRemovedAndTheLiveIndexServes) {
  git({"checkout", "-q", "-b", "feature"});
  write("src/feature.py", "from src.core import run\n\n\ndef feature():\n    return run()\n");
  commit("feature work");
  git({"checkout", "-q", "main"});
  index_served(root_);
  const std::vector<Damage> damages = {
      {"noise", overwrite_with_noise},
      {"older schema", mark_older_schema},
      {"cut in half", cut_in_half},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    LogCapture log(kWorkerLogger);
    aio::Loop loop;
    RepoWorker worker(root_, following_branches());
    const SwitchRecord back = loop.run_until_complete(return_to_damaged(&worker, &log, &damage));
    EXPECT_EQ(count_containing(log, "Index kept for branch main of " + root_.string() + " not used"), 1);
    EXPECT_NE(back.served.find("from the live index as it stands"), std::string::npos) << back.served;
    EXPECT_NE(back.pass.find(": 0 files processed"), std::string::npos) << back.pass;
    EXPECT_EQ(back.live, back.rebuilt);
    EXPECT_FALSE(fs::exists(branch_index(root_, "main").parent_path()));
  }
}

awaitable<SwitchRecord> return_through_link(RepoWorker* worker, const LogCapture* log,
                                            const fs::path* elsewhere) {
  const fs::path root = worker->repo_path();
  co_await worker->start();
  co_await check_out(root, log, "feature");
  const fs::path kept = branch_index(root, "main").parent_path();
  fs::rename(kept, *elsewhere);
  fs::create_directory_symlink(*elsewhere, kept);
  SwitchRecord back = co_await switch_and_compare(root, log, "main");
  co_await worker->stop();
  co_return back;
}

// A branch directory that a link leads to elsewhere (the index directory lies in the repository,
// which anyone may have filled) is neither read, written nor removed.
TEST_F(BranchIndexTest, ABranchIndexReachedThroughALinkIsLeftAlone) {
  git({"checkout", "-q", "-b", "feature"});
  write("src/feature.py", "def feature_only():\n    return 5\n");
  commit("feature work");
  git({"checkout", "-q", "main"});
  index_served(root_);
  test_support::TempDir outside;
  const fs::path elsewhere = outside / "main";

  LogCapture log(kWorkerLogger);
  aio::Loop loop;
  RepoWorker worker(root_, following_branches());
  const SwitchRecord back = loop.run_until_complete(return_through_link(&worker, &log, &elsewhere));
  EXPECT_EQ(count_containing(log, "left alone: Path contains a symbolic link"), 1);
  EXPECT_NE(back.served.find("from the live index as it stands"), std::string::npos) << back.served;
  EXPECT_EQ(back.live, back.rebuilt);
  EXPECT_TRUE(fs::is_symlink(branch_index(root_, "main").parent_path()));
  EXPECT_TRUE(fs::exists(elsewhere / "index.db"));
}

// --- while a switch is handled ----------------------------------------------------------------------

struct Client {
  explicit Client(const fs::path& root) : transport(transport::get_socket_path(root)) {}
  transport::SocketTransport transport;
  std::shared_ptr<aio::StreamReader> reader;
  std::shared_ptr<aio::StreamWriter> writer;
};

awaitable<Json> call(Client* client, int id, std::string tool, Json arguments) {
  Json params = Json::object();
  params["name"] = std::move(tool);
  params["arguments"] = std::move(arguments);
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = "tools/call";
  message["params"] = std::move(params);
  co_await transport::write_message(client->writer, std::move(message));
  std::optional<Json> reply = co_await transport::read_message(client->reader, 20.0);
  if (!reply) throw std::runtime_error("the worker closed the connection");
  co_return Json::parse(reply->at("result").at("content").at(0).at("text").get<std::string>());
}

struct HeldSwitch {
  Json status, search;  // asked while the switch waits
  Json status_after, search_after;
};

awaitable<void> hold(aio::Event* reached, aio::Event* gate) {
  reached->set();
  co_await gate->wait();
}

awaitable<HeldSwitch> answers_during_a_switch(RepoWorker* worker, const LogCapture* log, aio::Event* reached,
                                              aio::Event* gate) {
  const fs::path root = worker->repo_path();
  co_await worker->start();
  Client client(root);
  aio::StreamPair streams = co_await client.transport.connect();
  client.reader = streams.first;
  client.writer = streams.second;
  co_await check_out(root, log, "feature");
  const std::vector<std::string> back = {"checkout", "-q", "main"};
  test_support::git(root, back);
  co_await aio::with_timeout(reached->wait(), kHangBound);
  HeldSwitch out;
  Json query = Json::object();
  query["query"] = "feature";
  out.status = co_await call(&client, 1, "status", Json::object());
  out.search = co_await call(&client, 2, "search", query);
  const int passes = count_containing(*log, pass_line(root));
  gate->set();
  const auto deadline = aio::Clock::now() + kHangBound;
  while (count_containing(*log, pass_line(root)) == passes && aio::Clock::now() < deadline) {
    co_await aio::sleep(5ms);
  }
  out.status_after = co_await call(&client, 3, "status", Json::object());
  out.search_after = co_await call(&client, 4, "search", query);
  co_await worker->stop();
  co_return out;
}

// While the switch back to "main" waits, the status says a pass runs on "main" and the tools answer
// from the index of "feature" as it was; afterwards from the index of "main".
TEST_F(BranchIndexTest, WhileASwitchIsHandledTheStatusSaysSoAndToolsAnswerFromTheOldIndex) {
  git({"checkout", "-q", "-b", "feature"});
  write("src/feature.py", "def feature_only():\n    return 5\n");
  commit("feature work");
  git({"checkout", "-q", "main"});
  index_served(root_);

  LogCapture log(kWorkerLogger);
  aio::Loop loop;
  aio::Event reached;
  aio::Event gate;
  RepoWorkerOptions options = following_branches();
  bool first = true;
  options.while_switching = [&]() -> awaitable<void> {
    // Only the second switch waits.
    if (std::exchange(first, false)) return []() -> awaitable<void> { co_return; }();
    return hold(&reached, &gate);
  };
  RepoWorker worker(root_, options);
  const HeldSwitch out = loop.run_until_complete(answers_during_a_switch(&worker, &log, &reached, &gate));
  EXPECT_EQ(out.status["status"], "indexing");
  EXPECT_EQ(out.status["branch"], "main");
  EXPECT_NE(out.search.dump().find("feature_only"), std::string::npos) << out.search.dump();
  EXPECT_EQ(out.status_after["status"], "ready");
  EXPECT_EQ(out.search_after.dump().find("feature_only"), std::string::npos) << out.search_after.dump();
}

}  // namespace
}  // namespace halvet_mordane::repoworker
