// The passes over many files on real git repositories: the full pass (parallel and one file at a
// time), the delta pass in both variants, event batches, deletion, components, progress,
// cancellation, and the index errors the passes record for the files that fail to index.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "halvet_mordane/models/status.h"
#include "halvet_mordane/monitors/changeguard.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/pipeline.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using monitors::FileEvent;
using monitors::FileEventType;
using test_support::LogCapture;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// (source symbol, target symbol, target file)
using EdgeRow = std::tuple<std::string, std::string, std::string>;
// (file, error type) of index errors.
using ErrorRows = std::vector<std::pair<std::string, std::string>>;

const char* const kCore = "def helper():\n    return 1\n\n\ndef unused():\n    return 2\n";
const char* const kApp = "from pkg.core import helper\n\n\ndef main():\n    return helper()\n";
const char* const kMailer = "from pkg.core import helper\n\n\ndef send():\n    return helper()\n";
const char* const kTest = "from pkg.app import main\n\n\ndef test_main():\n    assert main() == 1\n";

class PassesTest : public ::testing::Test {
 protected:
  PassesTest() : root(dir / "repo") {
    test_support::init_repo(root);
    write("pkg/__init__.py", "");
    write("pkg/core.py", kCore);
    write("pkg/app.py", kApp);
    write("services/mailer.py", kMailer);
    write("tests/test_app.py", kTest);
    write("README.md", "# demo\n");
    test_support::commit(root, "initial");
    repo.emplace(storage::create_repository(dir / "index/index.db", root));
    indexer = make_indexer();
  }

  std::unique_ptr<Indexer> make_indexer(bool refresh_report = false) {
    return std::make_unique<Indexer>(*repo, root, dir / "logs/errors.jsonl", std::nullopt, refresh_report);
  }

  fs::path write(const std::string& relative, std::string_view content) {
    test_support::write_file(root / relative, content);
    return root / relative;
  }

  // Moves the file's modification time by `seconds`, leaving its content alone.
  void shift_mtime(const std::string& relative, int seconds) {
    struct stat status {};
    ASSERT_EQ(::stat((root / relative).c_str(), &status), 0);
    struct utimbuf times {};
    times.actime = status.st_atime;
    times.modtime = status.st_mtime + seconds;
    ASSERT_EQ(::utime((root / relative).c_str(), &times), 0);
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return loop.run_until_complete(std::move(body));
  }

  IndexStats& full(bool parallel = true) { return run(indexer->full_index(std::nullopt, parallel)).get(); }
  IndexStats& delta() { return run(indexer->delta_index()).get(); }

  std::set<std::string> paths() {
    std::set<std::string> found;
    for (const models::File& file : repo->get_all_files()) found.insert(file.path());
    return found;
  }

  std::set<EdgeRow> edges() {
    std::set<EdgeRow> rows;
    for (const storage::Row& row : testing_database(*repo).fetchall(
             "SELECT s.name, t.name, tf.path FROM edges e JOIN symbols s ON e.source_id = s.id "
             "JOIN symbols t ON e.target_id = t.id JOIN files tf ON t.file_id = tf.id")) {
      rows.emplace(storage::as_text(row[0]), storage::as_text(row[1]), storage::as_text(row[2]));
    }
    return rows;
  }

  // Every edge with its kind, sorted. (How an edge was bound may differ: one file at a time, a
  // reference to a file indexed later is bound by its pending reference, by name alone.)
  static std::multiset<std::string> detailed_edges(storage::Database& db) {
    std::multiset<std::string> rows;
    for (const storage::Row& row :
         db.fetchall("SELECT s.name || ' -> ' || t.name || ' in ' || tf.path || ' ' || e.kind "
                     "FROM edges e JOIN symbols s ON e.source_id = s.id JOIN symbols t ON e.target_id = t.id "
                     "JOIN files tf ON t.file_id = tf.id")) {
      rows.insert(storage::as_text(row[0]));
    }
    return rows;
  }

  std::int64_t count(const std::string& sql) {
    return storage::as_int((*testing_database(*repo).fetchone(sql))[0]);
  }

  // Every recorded index error, in order.
  ErrorRows index_errors() {
    ErrorRows rows;
    for (const storage::Row& row : testing_database(*repo).fetchall(
             "SELECT file_path, error_type FROM index_errors ORDER BY file_path, id")) {
      rows.emplace_back(storage::as_text(row[0]), storage::as_text(row[1]));
    }
    return rows;
  }

  // The health an index status derives from the index's own statistics.
  std::string_view health() {
    const nlohmann::ordered_json statistics = repo->get_statistics();
    return models::calculate_health_status(statistics["file_count"].get<std::int64_t>(),
                                           statistics["error_count"].get<std::int64_t>());
  }

  // A file the reader refuses whoever runs the test, root included: one byte over the read cap.
  fs::path write_unreadable(const std::string& relative) {
    return write(relative, std::string(kMaxReadBytes + 1, '#'));
  }

  test_support::TempDir dir;
  fs::path root;
  std::optional<storage::Repository> repo;
  std::unique_ptr<Indexer> indexer;
  utils::aio::Loop loop;
};

const std::set<std::string> kIndexedPaths{"README.md",   "pkg/__init__.py",    "pkg/app.py",
                                          "pkg/core.py", "services/mailer.py", "tests/test_app.py"};

TEST_F(PassesTest, FullPassIndexesEveryDiscoveredFileAndLinksFilesAcrossTheRepository) {
  LogCapture log("halvet_mordane.workers.indexer");
  IndexStats& stats = full();
  EXPECT_EQ(&stats, &indexer->stats);
  EXPECT_EQ(paths(), kIndexedPaths);
  EXPECT_EQ(stats.total_files, 6);
  EXPECT_EQ(stats.files_processed, 6);
  EXPECT_EQ(stats.files_added, 6);
  EXPECT_EQ(stats.errors, 0);
  EXPECT_EQ(stats.symbols_added, count("SELECT COUNT(*) FROM symbols"));
  EXPECT_TRUE(edges().contains(EdgeRow{"main", "helper", "pkg/core.py"}));
  EXPECT_TRUE(edges().contains(EdgeRow{"send", "helper", "pkg/core.py"}));
  EXPECT_TRUE(edges().contains(EdgeRow{"test_main", "main", "pkg/app.py"}));
  EXPECT_GE(stats.edges_added, 3);
  EXPECT_FALSE(stats.finalizing);
  EXPECT_EQ(stats.finalize_phase, "");
  EXPECT_EQ(stats.progress(), 100);
  EXPECT_EQ(stats.last_index_type, "full");
  EXPECT_EQ(stats.last_index_files_processed, 6);
  EXPECT_TRUE(stats.last_updated.has_value());
  EXPECT_EQ(log.count("Full index: no files to index"), 0);
}

TEST_F(PassesTest, FullPassOneFileAtATimeStoresWhatTheParallelPassStores) {
  full(true);
  test_support::TempDir other;
  storage::Repository second = storage::create_repository(other / "index.db", root);
  Indexer sequential(second, root, other / "errors.jsonl", std::nullopt, false);
  IndexStats& stats = run(sequential.full_index(std::nullopt, false)).get();
  EXPECT_EQ(stats.files_added, 6);
  EXPECT_EQ(stats.last_index_type, "full");
  std::set<std::string> sequential_paths;
  for (const models::File& file : second.get_all_files()) sequential_paths.insert(file.path());
  EXPECT_EQ(sequential_paths, paths());
  EXPECT_EQ(detailed_edges(testing_database(second)), detailed_edges(testing_database(*repo)));
}

// The full pass drops repeated edges before storing them, so what it counts is what the index holds,
// also when repeats and new edges alternate within one file.
TEST_F(PassesTest, FullPassCountsTheEdgesItStores) {
  write("pkg/busy.py",
        "from pkg.core import helper, unused\n\n\ndef busy():\n    helper()\n    helper()\n    unused()\n"
        "    unused()\n    helper()\n    unused()\n");
  test_support::commit(root, "busy");
  IndexStats& stats = full();
  EXPECT_EQ(stats.edges_added, count("SELECT COUNT(*) FROM edges"));
  EXPECT_TRUE(edges().contains(EdgeRow{"busy", "helper", "pkg/core.py"}));
  EXPECT_TRUE(edges().contains(EdgeRow{"busy", "unused", "pkg/core.py"}));
}

// A large pass keeps its files' references outside memory until their edges are planned, and reads
// them back in chunks: what it stores is still what one file at a time stores.
TEST_F(PassesTest, FullPassWithMoreReferencesThanItHoldsStoresWhatOneFileAtATimeStores) {
  constexpr int kFiles = 60;
  constexpr int kCallsPerFile = 2500;
  for (int file = 0; file < kFiles; ++file) {
    std::string text =
        "def f" + std::to_string(file) + "():\n    return 1\n\n\ndef user" + std::to_string(file) + "():\n";
    for (int call = 0; call < kCallsPerFile; ++call) {
      const int target = (file + call) % (kFiles + 5);
      text += "    f" + std::to_string(target) + "()\n";
    }
    write("many/m" + std::to_string(file) + ".py", text);
  }
  test_support::commit(root, "many");
  full(true);
  test_support::TempDir other;
  storage::Repository second = storage::create_repository(other / "index.db", root);
  Indexer sequential(second, root, other / "errors.jsonl", std::nullopt, false);
  run(sequential.full_index(std::nullopt, false));
  const std::multiset<std::string> stored = detailed_edges(testing_database(*repo));
  EXPECT_EQ(stored, detailed_edges(testing_database(second)));
  EXPECT_TRUE(stored.contains("user0 -> f1 in many/m1.py call"));
  EXPECT_TRUE(stored.contains("user59 -> f0 in many/m0.py call"));
  const std::string waiting = "SELECT COUNT(*) FROM pending_references";
  EXPECT_GT(count(waiting), 0);
  EXPECT_EQ(count(waiting), storage::as_int((*testing_database(second).fetchone(waiting))[0]));
}

// A rebuild makes its staging file's deferred indexes in this hook, so it must run once per pass, with
// every file, edge and waiting reference of the pass already stored.
TEST_F(PassesTest, PendingResolutionHookRunsOnceAfterTheEdgesAreStored) {
  write("pkg/waiting.py", "def waits():\n    return later()\n");
  test_support::commit(root, "waiting");
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> seen;
  indexer->_before_pending_resolution = [&] {
    seen.emplace_back(count("SELECT COUNT(*) FROM edges"),
                      count("SELECT COUNT(*) FROM pending_references WHERE target_name = 'later'"),
                      count("SELECT COUNT(*) FROM files"));
  };
  IndexStats& stats = full();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<0>(seen[0]), count("SELECT COUNT(*) FROM edges"));
  EXPECT_EQ(std::get<0>(seen[0]), stats.edges_added);
  EXPECT_EQ(std::get<1>(seen[0]), 1);
  EXPECT_EQ(std::get<2>(seen[0]), 7);
}

// The planning hook has the writer while the edges are worked out: every file and symbol of the pass
// is stored, no edge yet; the edges are stored only after it has ended, and its failure fails the pass.
TEST_F(PassesTest, PlanningHookRunsOnTheWriterBeforeAnyEdgeIsStored) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> seen;
  std::int64_t edges_when_done = -1;
  indexer->_while_edges_are_planned = [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Slow enough that the planning ends first: the store must still wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen.emplace_back(count("SELECT COUNT(*) FROM symbols"), count("SELECT COUNT(*) FROM edges"), name);
  };
  indexer->_before_pending_resolution = [&] { edges_when_done = count("SELECT COUNT(*) FROM edges"); };
  IndexStats& stats = full();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<0>(seen[0]), count("SELECT COUNT(*) FROM symbols"));
  EXPECT_GT(std::get<0>(seen[0]), 0);
  EXPECT_EQ(std::get<1>(seen[0]), 0);
  EXPECT_EQ(std::get<2>(seen[0]).rfind("db_writer", 0), 0u) << std::get<2>(seen[0]);
  EXPECT_GT(edges_when_done, 0);
  EXPECT_EQ(edges_when_done, stats.edges_added);

  indexer->_while_edges_are_planned = [] { throw std::runtime_error("hook failed"); };
  testing_database(*repo).clear_all();
  EXPECT_THROW(full(), std::runtime_error);
}

TEST_F(PassesTest, FullPassOverNoFilesReturnsAtOnce) {
  LogCapture log("halvet_mordane.workers.indexer");
  IndexStats& stats = run(indexer->full_index(std::vector<fs::path>{})).get();
  EXPECT_EQ(log.count("Full index: no files to index"), 1);
  EXPECT_FALSE(stats.completed);
  EXPECT_FALSE(stats.get_last_index_info().has_value());
  EXPECT_TRUE(paths().empty());
}

TEST_F(PassesTest, FullPassDetectsComponentsBeforeIndexing) {
  full();
  ASSERT_TRUE(repo->get_component_by_name("services").has_value());
  ASSERT_TRUE(repo->get_component_by_name("tests").has_value());
  const auto mailer = repo->get_file_by_path("services/mailer.py");
  ASSERT_TRUE(mailer.has_value());
  EXPECT_EQ(mailer->component_id(), repo->get_component_by_name("services")->id());
  EXPECT_FALSE(repo->get_file_by_path("pkg/core.py")->component_id().has_value());
}

TEST_F(PassesTest, ProgressIsBroadcastAtTheIntervalAndOnceForPendingReferences) {
  ScopedEnv interval("MORDANE_PROGRESS_INTERVAL", "2");
  std::vector<std::string> phases;
  indexer->set_progress_callback([&phases](IndexStats& stats) -> asio::awaitable<void> {
    phases.push_back(stats.phase_description());
    co_return;
  });
  full();
  // Six results: after the 2nd, 4th and 6th; the pending-reference stage once.
  EXPECT_EQ(phases, (std::vector<std::string>{"indexing files", "indexing files", "indexing files",
                                              "resolving references"}));
}

TEST_F(PassesTest, ReportIsRegeneratedAfterAFullPassOnlyWhenEnabled) {
  full();
  EXPECT_FALSE(fs::exists(report_path(root)));
  auto refreshing = make_indexer(true);
  run(refreshing->full_index());
  EXPECT_TRUE(fs::is_regular_file(report_path(root)));
  EXPECT_TRUE(fs::is_regular_file(graph_path(root)));
}

TEST_F(PassesTest, DeltaIndexesNewAndChangedFilesAndRemovesVanishedOnes) {
  full();
  write("pkg/core.py", std::string(kCore) + "\n\ndef extra():\n    return 3\n");
  shift_mtime("pkg/core.py", 5);
  write("pkg/extra.py", "from pkg.core import extra\n\n\ndef use_extra():\n    return extra()\n");
  fs::remove(root / "services/mailer.py");

  IndexStats& stats = delta();
  EXPECT_EQ(stats.total_files, 2);
  EXPECT_EQ(stats.files_added, 1);
  EXPECT_EQ(stats.files_updated, 1);
  EXPECT_EQ(stats.files_deleted, 1);
  EXPECT_EQ(stats.errors, 0);
  EXPECT_EQ(stats.last_index_type, "delta");
  EXPECT_FALSE(paths().contains("services/mailer.py"));
  EXPECT_TRUE(paths().contains("pkg/extra.py"));
  // The unchanged caller of the rewritten file is bound to its new symbol again.
  EXPECT_TRUE(edges().contains(EdgeRow{"main", "helper", "pkg/core.py"}));
  EXPECT_TRUE(edges().contains(EdgeRow{"use_extra", "extra", "pkg/core.py"}));
  EXPECT_FALSE(edges().contains(EdgeRow{"send", "helper", "pkg/core.py"}));
}

// Discovery cut short by its limits lists only what it reached: the files it did not reach are still
// in the repository and keep their rows.
TEST_F(PassesTest, DeltaAfterADiscoveryCutShortRemovesNothing) {
  full();
  const std::set<std::string> before = paths();
  fs::remove(root / "services/mailer.py");
  indexer->_discovery_limits = [] { return DiscoveryLimits{std::chrono::steady_clock::now(), 1}; };
  LogCapture log("halvet_mordane.workers.indexer");
  IndexStats& stats = delta();
  EXPECT_EQ(stats.files_deleted, 0);
  EXPECT_EQ(paths(), before);
  EXPECT_EQ(log.count("File discovery stopped at its deadline; indexing the 0 files found so far"), 1);

  indexer->_discovery_limits = nullptr;
  EXPECT_EQ(delta().files_deleted, 1);
  EXPECT_FALSE(paths().contains("services/mailer.py"));
}

TEST_F(PassesTest, DeltaWithNothingChangedRecordsNoCompletion) {
  full();
  const auto before = indexer->stats.get_last_index_info();
  IndexStats& stats = delta();
  EXPECT_EQ(stats.total_files, 0);
  EXPECT_FALSE(stats.completed);
  EXPECT_EQ(stats.phase_description(), "idle");
  EXPECT_EQ(stats.get_last_index_info(), before);
  EXPECT_TRUE(stats.last_updated.has_value());
}

TEST_F(PassesTest, RenamedFileIsRemovedUnderItsOldPathAndCallersFollowIt) {
  full();
  test_support::git(root, {"mv", "pkg/core.py", "pkg/base.py"});
  IndexStats& stats = delta();
  EXPECT_EQ(stats.files_added, 1);
  EXPECT_EQ(stats.files_deleted, 1);
  EXPECT_FALSE(paths().contains("pkg/core.py"));
  EXPECT_TRUE(edges().contains(EdgeRow{"main", "helper", "pkg/base.py"}));
}

// The selection compares times for inequality: a checkout that puts back an older time stamp is a
// change too, and a file that only moved back in time is read again but keeps its rows.
TEST_F(PassesTest, DeltaSelectsAFileWhoseTimeMovedBack) {
  full();
  shift_mtime("pkg/app.py", -30);
  IndexStats& stats = delta();
  EXPECT_EQ(stats.total_files, 1);
  EXPECT_EQ(stats.files_updated, 0);
  EXPECT_EQ(delta().total_files, 0);
  EXPECT_TRUE(edges().contains(EdgeRow{"main", "helper", "pkg/core.py"}));
}

// Both variants of the delta pass: the threshold sends three files one way or the other.
class DeltaVariantTest : public PassesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeltaVariantTest, TouchedButUnchangedFilesAreSelectedOnceOnly) {
  ScopedEnv threshold("MORDANE_DELTA_STREAMING_THRESHOLD", GetParam());
  full();
  for (const char* relative : {"pkg/core.py", "pkg/app.py", "services/mailer.py"}) shift_mtime(relative, 7);

  IndexStats& first = delta();
  EXPECT_EQ(first.total_files, 3);
  EXPECT_EQ(first.files_processed, 3);
  EXPECT_EQ(first.files_updated, 0);
  EXPECT_EQ(first.edges_added, 0);

  IndexStats& second = delta();
  EXPECT_EQ(second.total_files, 0);
  EXPECT_EQ(second.phase_description(), "idle");
  EXPECT_TRUE(edges().contains(EdgeRow{"main", "helper", "pkg/core.py"}));
}

TEST_P(DeltaVariantTest, ChangedFilesReferencingEachOtherResolveInOnePass) {
  ScopedEnv threshold("MORDANE_DELTA_STREAMING_THRESHOLD", GetParam());
  full();
  write("lib2/a.py", "from lib2.b import beta\n\n\ndef alpha():\n    return beta()\n");
  write("lib2/b.py", "def beta():\n    return 1\n");
  write("lib2/c.py", "from lib2.a import alpha\n\n\ndef gamma():\n    return alpha()\n");
  IndexStats& stats = delta();
  EXPECT_EQ(stats.files_added, 3);
  EXPECT_TRUE(edges().contains(EdgeRow{"alpha", "beta", "lib2/b.py"}));
  EXPECT_TRUE(edges().contains(EdgeRow{"gamma", "alpha", "lib2/a.py"}));
  EXPECT_FALSE(stats.finalizing);
}

INSTANTIATE_TEST_SUITE_P(SequentialAndStreaming, DeltaVariantTest, ::testing::Values("10", "1"));

TEST_F(PassesTest, StreamingDeltaLogsItsOwnMessagesAndLeavesLastUpdatedToTheDelta) {
  ScopedEnv threshold("MORDANE_DELTA_STREAMING_THRESHOLD", "1");
  full();
  write("pkg/one.py", "def one():\n    return 1\n");
  write("pkg/two.py", "def two():\n    return 2\n");
  LogCapture log("halvet_mordane.workers.indexer");
  delta();
  bool streaming = false;
  for (const auto& entry : log.entries()) {
    streaming = streaming || entry.message.starts_with("Starting streaming delta index: 2 files");
    EXPECT_FALSE(entry.message.starts_with("Parse/insert complete"));
  }
  EXPECT_TRUE(streaming);
}

// A delta's pipeline stores its files and their own edges and hands back the names they define: the
// references of the other files that wait for those names are its caller's to bind.
TEST_F(PassesTest, DeltaPipelineLeavesTheOtherFilesReferencesToItsCaller) {
  write("pkg/late.py", "def early():\n    return later()\n");
  full();
  const fs::path defines = write("pkg/defines.py", "def later():\n    return 1\n");
  const std::set<std::string> names =
      run(IndexPipeline(indexer->_pass_parts()).run({defines}, PipelineKind::delta));
  EXPECT_TRUE(names.contains("later"));
  EXPECT_TRUE(paths().contains("pkg/defines.py"));
  const EdgeRow call{"early", "later", "pkg/defines.py"};
  EXPECT_FALSE(edges().contains(call));
  EXPECT_GT(indexer->_pass_parts().steps.resolve_pending(names), 0);
  EXPECT_TRUE(edges().contains(call));
}

TEST_F(PassesTest, SequentialDeltaCountsFilesThatCannotBeRead) {
  full();
  test_support::TempDir outside;
  test_support::write_file(outside / "elsewhere.py", "def x():\n    return 1\n");
  ::mkfifo((root / "pipe.py").c_str(), 0600);
  const std::vector<fs::path> files{root / "missing.py", outside / "elsewhere.py", root / "pipe.py",
                                    write("pkg/fine.py", "def fine():\n    return 1\n")};
  indexer->stats.reset();
  run(indexer->_delta_index_sequential(files));
  EXPECT_EQ(indexer->stats.errors, 3);
  EXPECT_EQ(indexer->stats.files_added, 1);
  EXPECT_TRUE(paths().contains("pkg/fine.py"));
  const std::string log = test_support::read_file(dir / "logs/errors.jsonl");
  EXPECT_NE(log.find("\"type\": \"read_error\""), std::string::npos);
  EXPECT_NE(log.find("\"type\": \"path_traversal\""), std::string::npos);
}

// One parser, so that files reach the writer in the order given, and batches of `size` files.
struct OneParserFixedBatches {
  explicit OneParserFixedBatches(const std::string& size)
      : workers("MORDANE_PARSE_WORKERS", "1"),
        initial("MORDANE_BATCH_SIZE_INITIAL", size),
        low("MORDANE_BATCH_SIZE_MIN", size),
        high("MORDANE_BATCH_SIZE_MAX", size) {}
  ScopedEnv workers;
  ScopedEnv initial;
  ScopedEnv low;
  ScopedEnv high;
};

// A failed batch goes again with the files that come after it: with four callers those fill a batch
// of their own, with two only the last file follows the failed batch.
class FailedFlushTest : public PassesTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailedFlushTest, AFailedFlushLosesNeitherFilesNorTheirEdges) {
  OneParserFixedBatches sizes("2");
  const int callers = GetParam();
  std::vector<fs::path> files;
  for (int i = 1; i <= callers; ++i) {
    files.push_back(write(
        "calls/c" + std::to_string(i) + ".py",
        "from pkg.core import helper\n\n\ndef caller" + std::to_string(i) + "():\n    return helper()\n"));
  }
  files.push_back(root / "pkg/core.py");
  int writes = 0;
  indexer->_before_pipeline_write = [&writes](const ParsedFileResult&) {
    if (++writes == 2) throw std::runtime_error("writer hiccup");
  };
  LogCapture log("halvet_mordane.workers.indexer");
  IndexStats& stats = run(indexer->full_index(files));
  EXPECT_EQ(stats.errors, 1);
  EXPECT_EQ(stats.files_added, callers + 1);
  for (int i = 1; i <= callers; ++i) {
    EXPECT_TRUE(edges().contains(EdgeRow{"caller" + std::to_string(i), "helper", "pkg/core.py"})) << i;
  }
  bool reported = false;
  for (const auto& entry : log.entries())
    reported = reported || entry.message.find("writer hiccup") != std::string::npos;
  EXPECT_TRUE(reported);
  EXPECT_EQ(index_errors(), ErrorRows{});
}

INSTANTIATE_TEST_SUITE_P(EarlyAndLast, FailedFlushTest, ::testing::Values(4, 2));

// The writer of a full pass already holds the batches after the one it stores when that one fails:
// it stores none of them, and their files go to it again behind the failed batch's, each written
// once and under no id given out by the failed try. The failing write is held a moment, so that the
// loop has handed the writer the batches behind it.
TEST_F(PassesTest, ABatchThatFailsTakesTheBatchesHandedInAfterItAlong) {
  OneParserFixedBatches sizes("2");
  constexpr int kCallers = 9;
  std::vector<fs::path> files;
  for (int i = 1; i <= kCallers; ++i) {
    files.push_back(write(
        "calls/c" + std::to_string(i) + ".py",
        "from pkg.core import helper\n\n\ndef caller" + std::to_string(i) + "():\n    return helper()\n"));
  }
  files.push_back(root / "pkg/core.py");
  std::map<std::string, int> hooked;
  int writes = 0;
  indexer->_before_pipeline_write = [&](const ParsedFileResult& result) {
    hooked[result.relative_path] += 1;
    if (++writes == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      throw std::runtime_error("writer hiccup");
    }
  };
  IndexStats& stats = run(indexer->full_index(files));
  EXPECT_EQ(stats.errors, 1);
  EXPECT_EQ(stats.files_added, kCallers + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), kCallers + 1);
  EXPECT_EQ(count("SELECT MAX(id) FROM files"), kCallers + 1);
  EXPECT_EQ(count("SELECT MAX(id) FROM symbols"), count("SELECT COUNT(*) FROM symbols"));
  // The two files of the failed batch were seen by the hook twice, every later one once.
  EXPECT_EQ(hooked["calls/c1.py"], 2);
  EXPECT_EQ(hooked["calls/c2.py"], 2);
  for (int i = 3; i <= kCallers; ++i) EXPECT_EQ(hooked["calls/c" + std::to_string(i) + ".py"], 1) << i;
  EXPECT_EQ(hooked["pkg/core.py"], 1);
  for (int i = 1; i <= kCallers; ++i) {
    EXPECT_TRUE(edges().contains(EdgeRow{"caller" + std::to_string(i), "helper", "pkg/core.py"})) << i;
  }
  EXPECT_EQ(index_errors(), ErrorRows{});
}

// The writer takes what is pending as soon as it is as many as the files still to come: toward the
// end of the parse the batches shrink, and the last one is a file or two instead of a whole batch
// written after the last file is parsed.
TEST_F(PassesTest, BatchesShrinkTowardTheEndOfTheParse) {
  OneParserFixedBatches sizes("100");
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i)
    files.push_back(
        write("many/m" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    return 1\n"));
  // Another connection sees a batch's files once it has committed: each file written tells how many
  // batches came before it.
  storage::Database observer(testing_database(*repo).db_path);
  observer.connect();
  std::vector<std::int64_t> committed_before;
  indexer->_before_pipeline_write = [&](const ParsedFileResult&) {
    committed_before.push_back(storage::as_int((*observer.fetchone("SELECT COUNT(*) FROM files"))[0]));
  };
  IndexStats& stats = run(indexer->full_index(files));
  EXPECT_EQ(stats.files_added, 40);
  ASSERT_EQ(committed_before.size(), 40u);
  std::vector<std::int64_t> batches;
  for (std::size_t i = 0; i < committed_before.size(); ++i) {
    if (i == 0 || committed_before[i] != committed_before[i - 1]) batches.push_back(0);
    batches.back() += 1;
  }
  EXPECT_EQ(batches, (std::vector<std::int64_t>{20, 10, 5, 3, 1, 1}));
}

TEST_F(PassesTest, AFileWhoseWriteFailsCostsOnlyItself) {
  ScopedEnv initial("MORDANE_BATCH_SIZE_INITIAL", "100");
  testing_database(*repo).execute(
      "CREATE TRIGGER refuse_mailer BEFORE INSERT ON symbols WHEN NEW.name = 'send' "
      "BEGIN SELECT RAISE(ABORT, 'no room for send'); END");
  LogCapture log("halvet_mordane.workers.indexer");
  IndexStats& stats = full();
  EXPECT_EQ(stats.errors, 1);
  EXPECT_EQ(stats.files_added, 5);
  // The failed file left nothing behind, not even the row written before its symbols.
  EXPECT_EQ(paths().size(), 5u);
  EXPECT_FALSE(paths().contains("services/mailer.py"));
  EXPECT_TRUE(edges().contains(EdgeRow{"main", "helper", "pkg/core.py"}));
  bool warned = false;
  for (const auto& entry : log.entries())
    warned = warned || entry.message.starts_with("Failed to insert services/mailer.py");
  EXPECT_TRUE(warned);
  // Recorded after its savepoint rolled back, which would have taken the record with it.
  EXPECT_EQ(index_errors(), (ErrorRows{{"services/mailer.py", "db_integrity_error"}}));

  testing_database(*repo).execute("DROP TRIGGER refuse_mailer");
  full();
  EXPECT_TRUE(paths().contains("services/mailer.py"));
  EXPECT_EQ(index_errors(), ErrorRows{});
}

// A full pass stores a batch without a savepoint per file, and stores it again file by file once a
// write in it fails: the failing file still costs only itself, the others of its batch are stored
// once, under the ids the file-by-file writes give them, and the write hook sees every file once.
TEST_F(PassesTest, AFailedWriteInABatchStoresTheRestOfItOnce) {
  OneParserFixedBatches sizes("100");
  testing_database(*repo).execute(
      "CREATE TRIGGER refuse_mailer BEFORE INSERT ON symbols WHEN NEW.name = 'send' "
      "BEGIN SELECT RAISE(ABORT, 'no room for send'); END");
  std::map<std::string, int> hooked;
  indexer->_before_pipeline_write = [&hooked](const ParsedFileResult& result) {
    hooked[result.relative_path] += 1;
  };
  IndexStats& stats = full();
  EXPECT_EQ(stats.errors, 1);
  EXPECT_EQ(stats.files_added, 5);
  std::set<std::string> expected_hooked = paths();
  expected_hooked.insert("services/mailer.py");
  std::set<std::string> hooked_paths;
  for (const auto& [path, times] : hooked) {
    EXPECT_EQ(times, 1) << path;
    hooked_paths.insert(path);
  }
  EXPECT_EQ(hooked_paths, expected_hooked);
  // Nothing of the first try is left, and it gave out no id the second one did not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 5);
  EXPECT_EQ(count("SELECT MAX(id) FROM files"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM symbols WHERE fqn IN (SELECT fqn FROM symbols GROUP BY fqn "
                  "HAVING COUNT(*) > 1)"),
            0);
  EXPECT_EQ(count("SELECT MAX(id) FROM symbols"), count("SELECT COUNT(*) FROM symbols"));
  EXPECT_TRUE(edges().contains(EdgeRow{"main", "helper", "pkg/core.py"}));
  EXPECT_TRUE(edges().contains(EdgeRow{"test_main", "main", "pkg/app.py"}));
  EXPECT_EQ(index_errors(), (ErrorRows{{"services/mailer.py", "db_integrity_error"}}));
}

struct FullPassCase {
  const char* name;
  bool parallel;
  const char* error_type;  // the parallel pass reads in its parsers, the other in `index_file`
};

class FullPassErrorsTest : public PassesTest, public ::testing::WithParamInterface<FullPassCase> {};

TEST_P(FullPassErrorsTest, AFailingFileIsOneIndexErrorUntilItIndexes) {
  write_unreadable("pkg/huge.py");
  full(GetParam().parallel);
  EXPECT_EQ(index_errors(), (ErrorRows{{"pkg/huge.py", GetParam().error_type}}));
  EXPECT_EQ(repo->get_statistics()["error_count"], 1);
  // One file in seven failed.
  EXPECT_EQ(health(), models::HealthStatus::DEGRADED);

  full(GetParam().parallel);
  EXPECT_EQ(index_errors(), (ErrorRows{{"pkg/huge.py", GetParam().error_type}}));

  write("pkg/huge.py", "def small():\n    return 1\n");
  IndexStats& stats = delta();
  EXPECT_EQ(stats.files_added, 1);
  EXPECT_EQ(index_errors(), ErrorRows{});
  EXPECT_EQ(health(), models::HealthStatus::HEALTHY);
}

INSTANTIATE_TEST_SUITE_P(BothWays, FullPassErrorsTest,
                         ::testing::Values(FullPassCase{"parallel", true, "read_error"},
                                           FullPassCase{"one_at_a_time", false, "index_error"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pipeline finds read failures on its parser threads and hands them to its writer: a file listed
// but gone is one, a path outside the repository or a link is no file of the index.
TEST_F(PassesTest, PipelineRecordsTheFilesItCouldNotReadAndOnlyThose) {
  test_support::TempDir outside;
  test_support::write_file(outside / "elsewhere.py", "def x():\n    return 1\n");
  fs::create_symlink(root / "pkg/core.py", root / "pkg/link.py");
  const std::vector<fs::path> files{root / "missing.py", outside / "elsewhere.py", root / "pkg/link.py",
                                    root / "pkg/core.py"};
  IndexStats& stats = run(indexer->full_index(files));
  EXPECT_EQ(stats.errors, 2);
  EXPECT_EQ(index_errors(), (ErrorRows{{"missing.py", "read_error"}}));
}

struct DeltaCase {
  const char* name;
  const char* streaming_threshold;  // each delta below indexes two files
};

class DeltaErrorsTest : public PassesTest, public ::testing::WithParamInterface<DeltaCase> {
 protected:
  DeltaErrorsTest() : threshold("MORDANE_DELTA_STREAMING_THRESHOLD", GetParam().streaming_threshold) {}

  // A new file beside the one a test is about, so that the delta takes the variant of the case.
  void add_companion() {
    ++companions;
    const std::string n = std::to_string(companions);
    write("extra/e" + n + ".py", "def e" + n + "():\n    return " + n + "\n");
  }

  ScopedEnv threshold;
  int companions = 0;
};

TEST_P(DeltaErrorsTest, AFailingFileIsOneIndexErrorUntilItIsRemoved) {
  full();
  write_unreadable("pkg/huge.py");
  add_companion();
  delta();
  EXPECT_EQ(index_errors(), (ErrorRows{{"pkg/huge.py", "read_error"}}));
  // Never stored, the file is read again by every delta, and fails again.
  add_companion();
  delta();
  EXPECT_EQ(index_errors(), (ErrorRows{{"pkg/huge.py", "read_error"}}));

  fs::remove(root / "pkg/huge.py");
  add_companion();
  IndexStats& stats = delta();
  EXPECT_EQ(stats.files_deleted, 0);  // it had no row to remove
  EXPECT_EQ(index_errors(), ErrorRows{});
}

// A stored file that fails keeps its earlier rows; brought back to the content they hold, it is found
// unchanged and stored again by no one, and its failure is over all the same.
TEST_P(DeltaErrorsTest, AFileBackToItsStoredContentLeavesItsIndexError) {
  full();
  write_unreadable("pkg/core.py");
  add_companion();
  delta();
  EXPECT_EQ(index_errors(), (ErrorRows{{"pkg/core.py", "read_error"}}));
  EXPECT_TRUE(paths().contains("pkg/core.py"));

  write("pkg/core.py", kCore);
  add_companion();
  IndexStats& stats = delta();
  EXPECT_EQ(stats.files_updated, 0);
  EXPECT_EQ(index_errors(), ErrorRows{});
}

INSTANTIATE_TEST_SUITE_P(BothVariants, DeltaErrorsTest,
                         ::testing::Values(DeltaCase{"sequential", "10"}, DeltaCase{"streaming", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassesTest, EventsRecordFailingFilesAndTheirRemovalTakesTheErrorAway) {
  full();
  auto apply = [this](std::vector<FileEvent> events) { run(indexer->handle_events(std::move(events))); };
  const fs::path huge = write_unreadable("pkg/huge.py");
  apply({FileEvent(FileEventType::CREATED, huge)});
  apply({FileEvent(FileEventType::MODIFIED, huge)});
  EXPECT_EQ(index_errors(), (ErrorRows{{"pkg/huge.py", "index_error"}}));

  // Moved away, and readable at its new place.
  fs::remove(huge);
  write("pkg/small.py", "def small():\n    return 1\n");
  apply({FileEvent(FileEventType::MOVED, root / "pkg/small.py", false, huge)});
  EXPECT_EQ(index_errors(), ErrorRows{});
  EXPECT_TRUE(paths().contains("pkg/small.py"));

  // A stored file that fails, and one that never indexed, both deleted.
  write_unreadable("pkg/core.py");
  const fs::path never = write_unreadable("pkg/never.py");
  apply({FileEvent(FileEventType::MODIFIED, root / "pkg/core.py"), FileEvent(FileEventType::CREATED, never)});
  EXPECT_EQ(index_errors(), (ErrorRows{{"pkg/core.py", "index_error"}, {"pkg/never.py", "index_error"}}));
  fs::remove(root / "pkg/core.py");
  fs::remove(never);
  apply({FileEvent(FileEventType::DELETED, root / "pkg/core.py"), FileEvent(FileEventType::DELETED, never)});
  EXPECT_EQ(index_errors(), ErrorRows{});
  EXPECT_FALSE(paths().contains("pkg/core.py"));
}

TEST_F(PassesTest, AFileTooLargeToReadIsAnErrorThatNamesIt) {
  const fs::path big = write("pkg/huge.py", std::string(kMaxReadBytes + 1, '#'));
  test_support::commit(root, "huge");
  LogCapture log("halvet_mordane.workers.indexer");
  IndexStats& stats = full();
  EXPECT_EQ(stats.errors, 1);
  EXPECT_FALSE(paths().contains("pkg/huge.py"));
  EXPECT_TRUE(paths().contains("pkg/core.py"));
  EXPECT_EQ(log.count("Error processing file " + big.string() + ": File too large (" +
                      std::to_string(kMaxReadBytes + 1) + " bytes): " + big.string()),
            1);
}

TEST_F(PassesTest, CancelledFullPassStopsAndLeavesNoWorkRunning) {
  ScopedEnv interval("MORDANE_PROGRESS_INTERVAL", "1");
  utils::aio::Task<std::reference_wrapper<IndexStats>> task;
  indexer->set_progress_callback([&task](IndexStats&) -> asio::awaitable<void> {
    task.cancel();
    co_return;
  });
  task = utils::aio::spawn(loop.executor(), indexer->full_index());
  EXPECT_THROW(loop.run_until_complete(task.wait()), utils::aio::CancelledError);
  EXPECT_FALSE(indexer->stats.completed);
  // Nothing of the cancelled pass holds the database: a new pass runs to its end.
  indexer->set_progress_callback(nullptr);
  IndexStats& stats = full();
  EXPECT_TRUE(stats.completed);
  EXPECT_EQ(paths(), kIndexedPaths);
}

class DeletionTest : public PassesTest {
 protected:
  std::int64_t pending_count() { return count("SELECT COUNT(*) FROM pending_references"); }
  // Edges from other files into symbols of `path`.
  std::int64_t incoming_edges(const std::string& path) {
    return count(
        "SELECT COUNT(*) FROM edges e JOIN symbols t ON e.target_id = t.id JOIN files f ON t.file_id = f.id "
        "JOIN symbols s ON e.source_id = s.id WHERE f.path = '" +
        path + "' AND s.file_id <> f.id");
  }
};

TEST_F(DeletionTest, IncomingEdgesBecomePendingReferencesOfTheCallingFiles) {
  full();
  const std::int64_t incoming = incoming_edges("pkg/core.py");
  ASSERT_GE(incoming, 2);
  const std::int64_t before = pending_count();
  const std::int64_t app_id = *repo->get_file_by_path("pkg/app.py")->id();

  EXPECT_TRUE(run(indexer->delete_file(root / "pkg/core.py")));
  EXPECT_EQ(indexer->stats.files_deleted, 1);
  EXPECT_FALSE(repo->get_file_by_path("pkg/core.py").has_value());
  EXPECT_EQ(pending_count(), before + incoming);
  // At the line of the call itself, as a rebuild without the file records it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_references WHERE target_name = 'helper' AND kind = 'call' "
                  "AND line = 5 AND file_id = " +
                  std::to_string(app_id)),
            1);
  for (const EdgeRow& edge : edges()) EXPECT_NE(std::get<2>(edge), "pkg/core.py");

  EXPECT_FALSE(run(indexer->delete_file(root / "pkg/core.py")));
  EXPECT_FALSE(run(indexer->delete_file(dir / "elsewhere/core.py")));
  EXPECT_FALSE(run(indexer->delete_file(root / "never/indexed.py")));
  EXPECT_EQ(indexer->stats.files_deleted, 1);
}

TEST_F(DeletionTest, AFailureHalfWayChangesNothingAndTheRetryCountsOnce) {
  full();
  const std::int64_t incoming = incoming_edges("pkg/core.py");
  ASSERT_GE(incoming, 2);
  const std::int64_t before_pending = pending_count();
  const std::int64_t before_edges = count("SELECT COUNT(*) FROM edges");
  testing_database(*repo).execute(
      "CREATE TRIGGER refuse_file_delete BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'disk went away'); "
      "END");
  EXPECT_THROW(run(indexer->delete_file(root / "pkg/core.py")), storage::DatabaseError);
  EXPECT_EQ(pending_count(), before_pending);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), before_edges);
  EXPECT_EQ(indexer->stats.files_deleted, 0);

  testing_database(*repo).execute("DROP TRIGGER refuse_file_delete");
  EXPECT_TRUE(run(indexer->delete_file(root / "pkg/core.py")));
  EXPECT_EQ(pending_count() - before_pending, incoming);
  EXPECT_EQ(indexer->stats.files_deleted, 1);
}

TEST_F(PassesTest, EventsAreAppliedInOrder) {
  full();
  write("pkg/new.py", "def fresh():\n    return 1\n");
  write("pkg/moved.py", kApp);
  fs::remove(root / "pkg/app.py");
  std::vector<FileEvent> events{
      FileEvent(FileEventType::CREATED, root / "pkg/new.py"),
      FileEvent(FileEventType::MOVED, root / "pkg/moved.py", false, root / "pkg/app.py"),
      FileEvent(FileEventType::DELETED, root / "services/mailer.py"),
      FileEvent(FileEventType::DELETED, root / "never/was.py"),
      FileEvent(FileEventType::DELETED, dir / "outside.py"),
      FileEvent(FileEventType::MOVED, root / "pkg/notes.txt"),
  };
  fs::remove(root / "services/mailer.py");
  run(indexer->handle_events(events));
  EXPECT_EQ(paths(), (std::set<std::string>{"README.md", "pkg/__init__.py", "pkg/core.py", "pkg/moved.py",
                                            "pkg/new.py", "tests/test_app.py"}));
  EXPECT_TRUE(edges().contains(EdgeRow{"main", "helper", "pkg/core.py"}));
  EXPECT_EQ(indexer->stats.files_deleted, 2);
}

TEST_F(PassesTest, AStoreFailureEndsTheBatchAfterTheEventsBeforeIt) {
  full();
  write("pkg/first.py", "def first():\n    return 1\n");
  write("pkg/third.py", "def third():\n    return 3\n");
  testing_database(*repo).execute(
      "CREATE TRIGGER refuse_file_delete BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'disk went away'); "
      "END");
  std::vector<FileEvent> events{FileEvent(FileEventType::CREATED, root / "pkg/first.py"),
                                FileEvent(FileEventType::DELETED, root / "pkg/core.py"),
                                FileEvent(FileEventType::CREATED, root / "pkg/third.py")};
  EXPECT_THROW(run(indexer->handle_events(events)), storage::DatabaseError);
  EXPECT_TRUE(paths().contains("pkg/first.py"));
  EXPECT_TRUE(paths().contains("pkg/core.py"));
  EXPECT_FALSE(paths().contains("pkg/third.py"));
}

TEST_F(PassesTest, ModifiedEventWithoutContentChangeLeavesTheRowsAlone) {
  full();
  const auto before = edges();
  const std::int64_t symbols = count("SELECT COUNT(*) FROM symbols");
  std::vector<FileEvent> events{FileEvent(FileEventType::MODIFIED, root / "pkg/core.py")};
  run(indexer->handle_events(events));
  EXPECT_EQ(edges(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM symbols"), symbols);
}

// --- files left out of the index ---------------------------------------------------------------------

TEST(SkipReasonOf, TellsTheReadFailuresThatLeaveAFileOut) {
  struct Case {
    std::function<void()> raise;
    std::optional<SkipReason> reason;
  };
  const std::vector<Case> cases = {
      {[] { throw utils::safe_open::FileTooLargeError("File too large (11 bytes): a.py"); },
       SkipReason::too_large},
      {[] { throw utils::OSError(EACCES, "Permission denied", "a.py"); }, SkipReason::unreadable},
      {[] { throw utils::OSError(EIO, "Input/output error", "a.py"); }, SkipReason::unreadable},
      // Gone since discovery listed it, or a link: nothing is left out.
      {[] { throw utils::OSError(ENOENT, "No such file or directory", "a.py"); }, std::nullopt},
      {[] { throw utils::OSError(ENOTDIR, "Not a directory", "a/b.py"); }, std::nullopt},
      {[] { throw utils::SymlinkError("Path is a symlink: a.py"); }, std::nullopt},
      {[] { throw utils::ValueError("Not a regular file: a.py"); }, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    try {
      cases[i].raise();
      ADD_FAILURE() << "case " << i << " raised nothing";
    } catch (const std::exception& error) {
      EXPECT_EQ(skip_reason_of(error), cases[i].reason) << "case " << i << ": " << error.what();
    }
  }
}

// A repository, a git one or a plain directory that discovery walks, holding beside the files it
// indexes a source file of each kind a pass leaves out: one whose name is Latin-1 (not UTF-8), one
// over the read cap and one nobody may read (mode 000, which root reads all the same: the file then
// indexes and is not counted). A Latin-1 name that is no source file is no file of the index either
// way, and is not counted.
struct LeftOutRepo {
  explicit LeftOutRepo(bool git) : root(dir / "repo") {
    if (git) test_support::init_repo(root);
    test_support::write_file(root / "pkg/core.py", kCore);
    test_support::write_file(root / "pkg/caf\xe9.py", "def cafe():\n    return 1\n");
    test_support::write_file(root / "notes\xe9.txt", "no source file\n");
    test_support::write_file(root / "pkg/huge.py", std::string(kMaxReadBytes + 1, '#'));
    test_support::write_file(root / "pkg/secret.py", "def hidden():\n    return 1\n");
    if (git) test_support::commit(root, "initial");
    fs::permissions(root / "pkg/secret.py", fs::perms::none);
    repo.emplace(storage::create_repository(dir / "index/index.db", root));
    indexer = std::make_unique<Indexer>(*repo, root, dir / "logs/errors.jsonl", std::nullopt, false);
  }

  static bool reads_everything() { return ::geteuid() == 0; }

  // (reason as the log names it, path) of every file left out.
  std::vector<std::pair<std::string, std::string>> left_out() const {
    std::vector<std::pair<std::string, std::string>> files{{"name_not_utf8", "pkg/caf\xe9.py"},
                                                           {"too_large", "pkg/huge.py"}};
    if (!reads_everything()) files.emplace_back("unreadable", "pkg/secret.py");
    return files;
  }
  storage::SkippedFileCounts counts() const { return {1, 1, reads_everything() ? 0 : 1}; }

  // Every file indexes once it can: a UTF-8 name, a size below the cap, a mode that lets it be read.
  void mend() {
    fs::rename(root / "pkg/caf\xe9.py", root / "pkg/cafe.py");
    test_support::write_file(root / "pkg/huge.py", "def small():\n    return 1\n");
    fs::permissions(root / "pkg/secret.py", fs::perms::owner_read | fs::perms::owner_write);
  }

  std::set<std::string> paths() {
    std::set<std::string> found;
    for (const models::File& file : repo->get_all_files()) found.insert(file.path());
    return found;
  }

  test_support::TempDir dir;
  fs::path root;
  std::optional<storage::Repository> repo;
  std::unique_ptr<Indexer> indexer;
};

// How many warnings say that `path` was left out for `reason`.
int warnings_left_out(const LogCapture& log, const std::string& reason, const std::string& path) {
  const std::string opening = "Left out of the index (" + reason + "): " + utils::text::repr(path) + ": ";
  int found = 0;
  for (const LogCapture::Entry& entry : log.entries()) {
    if (entry.level == journalkit::Level::warning && entry.message.starts_with(opening)) ++found;
  }
  return found;
}

// Every kind of pass, over git's listing and over the walk: the counts the status shows are those of
// the last pass, each file left out is one warning per pass however often it is read in between, and
// the counts go back to zero once the files can be indexed.
TEST(LeftOutFiles, EachPassCountsWhatItLeftOutAndWarnsOncePerFile) {
  struct Pass {
    const char* name;
    const char* streaming_threshold;  // the delta below has three files to index
    bool full;
    bool parallel;
  };
  const std::vector<Pass> passes = {
      {"full, parallel", "10", true, true},
      {"full, one file at a time", "10", true, false},
      {"delta, one file after another", "10", false, false},
      {"delta, streaming", "1", false, false},
  };
  for (const bool git : {true, false}) {
    for (const Pass& pass : passes) {
      SCOPED_TRACE(std::string(git ? "git, " : "walk, ") + pass.name);
      ScopedEnv threshold("MORDANE_DELTA_STREAMING_THRESHOLD", pass.streaming_threshold);
      LeftOutRepo r(git);
      utils::aio::Loop loop;
      const auto run_pass = [&] {
        if (pass.full) {
          loop.run_until_complete(r.indexer->full_index(std::nullopt, pass.parallel));
        } else {
          loop.run_until_complete(r.indexer->delta_index());
        }
      };
      LogCapture log("halvet_mordane.workers.indexer");
      run_pass();
      EXPECT_EQ(r.repo->skipped_files(), r.counts());
      EXPECT_TRUE(r.paths().contains("pkg/core.py"));
      EXPECT_FALSE(r.paths().contains("pkg/huge.py"));
      EXPECT_EQ(r.paths().contains("pkg/secret.py"), LeftOutRepo::reads_everything());
      for (const auto& [reason, path] : r.left_out())
        EXPECT_EQ(warnings_left_out(log, reason, path), 1) << path;

      // Reads between passes do not repeat the warning; the next pass finds the files again.
      const std::vector<FileEvent> edits{FileEvent(FileEventType::MODIFIED, r.root / "pkg/huge.py")};
      loop.run_until_complete(r.indexer->handle_events(edits));
      loop.run_until_complete(r.indexer->handle_events(edits));
      EXPECT_EQ(warnings_left_out(log, "too_large", "pkg/huge.py"), 1);
      run_pass();
      EXPECT_EQ(r.repo->skipped_files(), r.counts());
      for (const auto& [reason, path] : r.left_out())
        EXPECT_EQ(warnings_left_out(log, reason, path), 2) << path;

      r.mend();
      run_pass();
      EXPECT_EQ(r.repo->skipped_files(), (storage::SkippedFileCounts{}));
      EXPECT_TRUE(r.paths().contains("pkg/cafe.py"));
      EXPECT_TRUE(r.paths().contains("pkg/huge.py"));
      EXPECT_TRUE(r.paths().contains("pkg/secret.py"));
      for (const auto& [reason, path] : r.left_out())
        EXPECT_EQ(warnings_left_out(log, reason, path), 2) << path;
    }
  }
}

}  // namespace
}  // namespace halvet_mordane::workers
