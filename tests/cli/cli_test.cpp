// The `halvet-mordane` program run as a real process on temporary git repositories.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/poisoned_index.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"
#include "support/trapped_repo.h"

namespace halvet_mordane::cli {
namespace {

// What a rebuild leaves in the index directory: the index and its lock, the report and graph, the
// re-export tables its parse read (for the next process) and the directory's .gitignore.
const std::set<std::string> kIndexDirectoryFiles = {".gitignore", "REPORT.md",        "graph.json",
                                                    "index.db",   "index.write.lock", "reexport-tables"};

namespace fs = std::filesystem;

utils::process::RunResult hm(const std::vector<std::string>& args, const fs::path& cwd,
                             const utils::process::EnvOverrides& env = {}) {
  std::vector<std::string> argv{HM_BINARY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  utils::process::RunOptions options;
  options.cwd = cwd.string();
  options.env = env;
  options.timeout = std::chrono::milliseconds(120'000);
  return utils::process::run(argv, options);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() : root(dir / "repo") {
    test_support::init_repo(root);
    test_support::write_file(root / "pkg/core.py", "def helper():\n    return 1\n");
    test_support::write_file(root / "pkg/app.py",
                             "from pkg.core import helper\n\n\ndef main():\n    return helper()\n");
    test_support::write_file(root / "services/mailer.py", "def send():\n    return 2\n");
    test_support::commit(root, "initial");
  }

  fs::path index_path() const { return root / "memory/codebase-index/index.db"; }

  std::int64_t count(const std::string& table) {
    storage::Repository repo = storage::create_repository(index_path(), root);
    const std::int64_t value =
        storage::as_int((*testing_database(repo).fetchone("SELECT COUNT(*) FROM " + table))[0]);
    repo.close();
    return value;
  }

  test_support::TempDir dir;
  fs::path root;
};

TEST_F(CliTest, RebuildIndexesTheRepositoryAndWritesTheReport) {
  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("3 files"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("0 errors"), std::string::npos) << result.out;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
  EXPECT_EQ(count("files"), 3);
  EXPECT_GE(count("edges"), 1);
  EXPECT_TRUE(fs::is_regular_file(root / "memory/codebase-index/REPORT.md"));
  EXPECT_FALSE(fs::exists(index_path().string() + ".staging"));
  // Nothing else is left beside the index: no staging file, report temporary or log of the index.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(index_path().parent_path()))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, kIndexDirectoryFiles);
  {
    // Every index of the schema is there again, read without opening the file the way the tools do
    // (which makes a missing index).
    auto index_names = [](const fs::path& path) {
      storage::Database reader(path);
      reader.connect_reader();
      std::vector<std::string> names;
      for (const storage::Row& row : reader.fetchall(
               "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"))
        names.push_back(storage::as_text(row[0]));
      return names;
    };
    storage::Repository fresh = storage::create_repository(dir / "fresh.db", root);
    fresh.close();
    const std::vector<std::string> expected = index_names(dir / "fresh.db");
    EXPECT_GT(expected.size(), 10u);
    EXPECT_EQ(index_names(index_path()), expected);
  }
  {
    // The staging file was filled with some of its indexes made only at the end: the live file's
    // indexes must still match its tables row for row.
    storage::Repository repo = storage::create_repository(index_path(), root);
    EXPECT_EQ(storage::as_text((*testing_database(repo).fetchone("PRAGMA integrity_check"))[0]), "ok");
    EXPECT_EQ(storage::as_int((*testing_database(repo).fetchone("PRAGMA page_size"))[0]),
              storage::Database::kNewFilePageSize);
    // The summary counts what the index holds.
    const std::int64_t edges =
        storage::as_int((*testing_database(repo).fetchone("SELECT COUNT(*) FROM edges"))[0]);
    EXPECT_NE(result.out.find(" " + std::to_string(edges) + " edges"), std::string::npos) << result.out;
    repo.close();
  }
  // Not a terminal: no progress lines.
  EXPECT_EQ(result.err.find('%'), std::string::npos);
}

TEST_F(CliTest, RebuildDefaultsToTheRepositoryAboveTheCurrentDirectory) {
  const auto result = hm({"rebuild"}, root / "pkg");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(count("files"), 3);
}

TEST_F(CliTest, RebuildStartsFromScratchEveryTime) {
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  fs::remove(root / "services/mailer.py");
  test_support::write_file(root / "pkg/extra.py", "def extra():\n    return 3\n");
  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  storage::Repository repo = storage::create_repository(index_path(), root);
  EXPECT_FALSE(repo.get_file_by_path("services/mailer.py").has_value());
  EXPECT_TRUE(repo.get_file_by_path("pkg/extra.py").has_value());
  EXPECT_EQ(repo.get_all_files().size(), 3u);
}

// A reference to a name no file defines yet waits in the index; a rebuild must carry it into the live
// index, replacing the ones the previous index held rather than adding to them.
TEST_F(CliTest, RebuildKeepsTheReferencesThatWaitForANameAndOnlyThose) {
  test_support::write_file(root / "pkg/later.py", "def run():\n    return defined_later()\n");
  for (int round = 0; round < 2; ++round) {
    const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    storage::Repository repo = storage::create_repository(index_path(), root);
    std::vector<storage::Row> rows = testing_database(repo).fetchall(
        "SELECT p.target_name, f.path, s.name FROM pending_references AS p JOIN files AS f ON f.id = "
        "p.file_id JOIN symbols AS s ON s.id = p.source_symbol_id WHERE p.target_name = 'defined_later'");
    ASSERT_EQ(rows.size(), 1u) << "round " << round;
    EXPECT_EQ(storage::as_text(rows[0][1]), "pkg/later.py");
    EXPECT_EQ(storage::as_text(rows[0][2]), "run");
    repo.close();
  }
}

// The health of a rebuilt index is that of its own pass: the files it could not index are its index
// errors, and those of the index it replaced are gone.
TEST_F(CliTest, RebuildRecordsTheFilesItsPassCouldNotIndex) {
  test_support::write_file(root / "pkg/huge.py", std::string(workers::kMaxReadBytes + 1, '#'));
  auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find(" 1 errors "), std::string::npos) << result.out;
  {
    storage::Repository repo = storage::create_repository(index_path(), root);
    const std::vector<storage::Row> rows =
        testing_database(repo).fetchall("SELECT file_path FROM index_errors");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(storage::as_text(rows[0][0]), "pkg/huge.py");
    EXPECT_EQ(repo.get_statistics()["error_count"], 1);
    repo.close();
  }

  test_support::write_file(root / "pkg/huge.py", "def small():\n    return 1\n");
  result = hm({"rebuild", "--repo", root.string()}, dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find(" 0 errors "), std::string::npos) << result.out;
  EXPECT_EQ(count("index_errors"), 0);
  EXPECT_EQ(count("files"), 4);
}

TEST_F(CliTest, RebuildRefusesADirectoryThatIsNoRepository) {
  fs::create_directories(dir / "plain");
  const auto result = hm({"rebuild", "--repo", (dir / "plain").string()}, dir.path());
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("not a git repository"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(dir / "plain/memory"));
}

// Usage errors of the argument parser exit 2, as the commands' own usage errors do; help does not.
TEST_F(CliTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> mistakes = {
      {"--bogus"}, {"rebuild", "--nope"}, {"rebuild", "--repo"}, {"daemon"}, {"nonsense"}, {"query", "nope"}};
  for (const auto& args : mistakes) {
    const auto result = hm(args, dir.path());
    EXPECT_EQ(result.exit_code, 2) << args.front() << ": " << result.err;
    EXPECT_FALSE(result.err.empty()) << args.front();
  }
  for (const std::string flag : {"--help", "--version"})
    EXPECT_EQ(hm({flag}, dir.path()).exit_code, 0) << flag;
}

TEST_F(CliTest, RebuildSaysSoWhenTheIndexCannotBeWritten) {
  test_support::write_file(root / "memory/codebase-index", "a file where the index directory belongs");
  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot open the index"), std::string::npos) << result.err;
  // In plain words: the reason and the path as they are, not Python's "[Errno 20] ...: '...'".
  EXPECT_NE(result.err.find(": Not a directory: " + (root / "memory/codebase-index").string() + "\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("[Errno"), std::string::npos) << result.err;
}

// The staging file cannot grow (a file-size limit of 64 blocks stands in for a full disk; the
// signal it raises is ignored, so that the writes fail as they do on a full disk): the run fails,
// says so, and leaves the live index and the index directory as they were.
TEST_F(CliTest, AFailedRebuildLeavesTheLiveIndexAsItWas) {
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  test_support::write_file(root / "pkg/extra.py", "def extra():\n    return 3\n");
  utils::process::RunOptions options;
  options.cwd = dir.path().string();
  options.timeout = std::chrono::milliseconds(120'000);
  const auto result =
      utils::process::run({"sh", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" rebuild --repo \"$1\"",
                           HM_BINARY_PATH, root.string()},
                          options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("left as it was"), std::string::npos) << result.err;
  EXPECT_EQ(count("files"), 3);
  EXPECT_EQ(names_in(index_path().parent_path()), kIndexDirectoryFiles);
}

// An index written by an early version: the index tables without the columns added since (which a
// migration appends at the end, so that their order differs from a new file's) and no version
// record. The rebuild migrates it and replaces its rows, each value in its own column.
TEST_F(CliTest, RebuildMigratesAnOlderIndexAndReplacesItsRows) {
  fs::create_directories(index_path().parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(index_path().c_str(), &handle), SQLITE_OK);
  const char* old_schema =
      "CREATE TABLE components (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
      "layer TEXT NOT NULL, path_pattern TEXT NOT NULL);"
      "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, language TEXT "
      "NOT NULL, content_hash TEXT NOT NULL, component_id INTEGER REFERENCES components(id), indexed_at TEXT "
      "NOT NULL DEFAULT (datetime('now')));"
      "CREATE TABLE symbols (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER NOT NULL REFERENCES "
      "files(id) ON DELETE CASCADE, name TEXT NOT NULL, kind TEXT NOT NULL, fqn TEXT NOT NULL UNIQUE, "
      "start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, signature TEXT, is_export INTEGER NOT NULL "
      "DEFAULT 0);"
      "CREATE TABLE edges (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER NOT NULL REFERENCES "
      "symbols(id) ON DELETE CASCADE, target_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE, "
      "kind TEXT NOT NULL);"
      "INSERT INTO files (path, language, content_hash) VALUES ('gone.py', 'python', "
      "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa');"
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (1, 'f', 'function', "
      "'gone.f', 1, 2);"
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (1, 'g', 'function', "
      "'gone.g', 3, 4);"
      "INSERT INTO edges (source_id, target_id, kind) VALUES (1, 2, 'call');";
  ASSERT_EQ(sqlite3_exec(handle, old_schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
  sqlite3_close(handle);

  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;

  storage::Repository repo = storage::create_repository(index_path(), root);
  EXPECT_EQ(storage::as_text(
                (*testing_database(repo).fetchone("SELECT value FROM schema_info WHERE key = 'version'"))[0]),
            storage::SCHEMA_VERSION);
  std::set<std::string> paths;
  for (const models::File& file : repo.get_all_files()) {
    paths.insert(file.path());
    EXPECT_EQ(file.language(), "python");
    EXPECT_TRUE(file.file_mtime().has_value()) << file.path();
  }
  EXPECT_EQ(paths, (std::set<std::string>{"pkg/app.py", "pkg/core.py", "services/mailer.py"}));
  EXPECT_FALSE(repo.get_symbol_by_fqn("gone.f").has_value());
  const auto edge = testing_database(repo).fetchone(
      "SELECT s.name, t.name, e.kind, e.resolution FROM edges e JOIN symbols s ON e.source_id = s.id "
      "JOIN symbols t ON e.target_id = t.id WHERE s.name = 'main' AND e.kind = 'call'");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(storage::as_text((*edge)[1]), "helper");
  EXPECT_EQ(storage::as_text((*edge)[2]), "call");
  EXPECT_EQ(storage::as_text((*edge)[3]), "import");
  EXPECT_FALSE(testing_database(repo).fetchone("PRAGMA foreign_key_check").has_value());
  // The rebuilt pages replaced the old file's, which keeps the page size it was made with.
  EXPECT_EQ(storage::as_int((*testing_database(repo).fetchone("PRAGMA page_size"))[0]), 4096);
  repo.close();
}

// An index file with objects, columns and definitions of its own, and a memory of the user's. A
// repository that commits it is not trusted with it; an index only the user's own runs left behind
// keeps its memories. Either way nothing but our schema is left after a rebuild.
TEST_F(CliTest, RebuildLeavesOnlyOurSchemaAndKeepsMemoriesOnlyOfAnIndexGitDoesNotTrack) {
  struct Case {
    const char* name;
    bool committed;
    std::vector<std::string> memories;
  };
  const Case cases[] = {
      {"committed", true, {}},
      {"left by earlier runs", false, {"mine", test_support::kPoisonedMemoryKey}},
  };
  const std::vector<std::string> fresh = test_support::schema_of_a_new_index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(index_path().parent_path());
    {
      storage::Repository repo = storage::create_repository(index_path(), root);
      testing_database(repo).execute("INSERT INTO memories (key, value) VALUES ('mine', 'to keep')");
      test_support::poison_index(testing_database(repo));
      repo.close();
    }
    if (c.committed) test_support::commit(root, "an index of our own");
    const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const bool warned = result.err.find(
                            "warning: git tracks memory/codebase-index/ in this repository; the "
                            "index committed there is not trusted") != std::string::npos;
    EXPECT_EQ(warned, c.committed) << result.err;
    storage::Repository repo = storage::create_repository(index_path(), root);
    EXPECT_EQ(test_support::schema_of(testing_database(repo)), fresh);
    std::vector<std::string> memories;
    for (const storage::Row& row : testing_database(repo).fetchall("SELECT key FROM memories ORDER BY key"))
      memories.push_back(storage::as_text(row[0]));
    EXPECT_EQ(memories, c.memories);
    EXPECT_EQ(repo.get_all_files().size(), 3u);
    EXPECT_EQ(storage::as_text((*testing_database(repo).fetchone(
                  "SELECT value FROM schema_info WHERE key = 'version'"))[0]),
              storage::SCHEMA_VERSION);
    repo.close();
    if (c.committed) test_support::git(root, {"rm", "-r", "-q", "--cached", "memory"});
  }
}

// A committed index is the repository author's file, not ours: whatever it holds cannot keep a rebuild
// from making the index afresh, not even a file SQLite cannot open or that refuses our own changes.
TEST_F(CliTest, ACommittedIndexThatCannotBeOpenedOrMigratedIsMadeAfresh) {
  const std::vector<std::string> fresh = test_support::schema_of_a_new_index();
  const std::function<void()> committed_indexes[] = {
      [&] { test_support::write_file(index_path(), "not a database at all\n"); },
      [&] {
        storage::Repository repo = storage::create_repository(index_path(), root);
        testing_database(repo).execute("UPDATE schema_info SET value = '0.1.0' WHERE key = 'version'");
        testing_database(repo).execute(
            "CREATE TRIGGER keep_version BEFORE UPDATE ON schema_info BEGIN SELECT RAISE(ABORT, 'no'); END");
        testing_database(repo).execute(
            "CREATE TRIGGER keep_rows BEFORE INSERT ON schema_info BEGIN SELECT RAISE(ABORT, 'no'); END");
        repo.close();
      },
  };
  for (const auto& commit_index : committed_indexes) {
    fs::remove_all(index_path().parent_path());
    fs::create_directories(index_path().parent_path());
    commit_index();
    test_support::commit(root, "an index of the author's");
    const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    storage::Repository repo = storage::create_repository(index_path(), root);
    EXPECT_EQ(test_support::schema_of(testing_database(repo)), fresh);
    EXPECT_EQ(repo.get_all_files().size(), 3u);
    repo.close();
    test_support::git(root, {"rm", "-r", "-q", "--cached", "memory"});
  }
}

// A committed index that is a link to another SQLite file of the user's: the rebuild refuses it and
// the other file is left as it was, not switched to WAL mode nor given our tables.
TEST_F(CliTest, RebuildRefusesAnIndexThatIsASymbolicLink) {
  const fs::path other = dir / "elsewhere.db";
  const std::string before = test_support::make_users_other_database(other);
  fs::create_directories(index_path().parent_path());
  fs::create_symlink(fs::relative(other, index_path().parent_path()), index_path());
  test_support::commit(root, "a link in the index's place");

  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Path is a symlink: " + index_path().string()), std::string::npos) << result.err;
  EXPECT_EQ(test_support::read_file(other), before);
  EXPECT_FALSE(fs::exists(other.string() + "-wal"));
  EXPECT_TRUE(fs::is_symlink(index_path()));
}

// The report of a rebuild is worked out from the staging file while the swap runs: it must say what
// a report made afterwards from the live index says.
TEST_F(CliTest, RebuildReportMatchesAReportOfTheLiveIndex) {
  test_support::write_file(root / "tests/test_app.py",
                           "from pkg.app import main\n\n\ndef test_main():\n    assert main() == 1\n");
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  const fs::path report = root / "memory/codebase-index/REPORT.md";
  const fs::path graph = root / "memory/codebase-index/graph.json";
  // Both carry the time they were made; everything else must agree.
  auto without_times = [](const std::string& text) {
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.find("Generated at") == std::string::npos &&
          line.find("\"generated_at\"") == std::string::npos)
        kept += line + "\n";
      start = end + 1;
    }
    return kept;
  };
  const std::string rebuilt_report = without_times(test_support::read_file(report));
  const std::string rebuilt_graph = without_times(test_support::read_file(graph));
  ASSERT_NE(rebuilt_report.find("4 files"), std::string::npos) << rebuilt_report;

  ASSERT_EQ(hm({"report", "--repo", root.string()}, dir.path()).exit_code, 0);
  EXPECT_EQ(without_times(test_support::read_file(report)), rebuilt_report);
  EXPECT_EQ(without_times(test_support::read_file(graph)), rebuilt_graph);
}

TEST_F(CliTest, ReportWritesBothFilesFromTheExistingIndex) {
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  fs::remove(root / "memory/codebase-index/REPORT.md");
  fs::remove(root / "memory/codebase-index/graph.json");
  const auto result = hm({"report", "--repo", root.string()}, dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("REPORT.md"), std::string::npos);
  EXPECT_NE(result.out.find("graph.json"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(root / "memory/codebase-index/REPORT.md"));
  EXPECT_TRUE(fs::is_regular_file(root / "memory/codebase-index/graph.json"));
}

TEST_F(CliTest, ReportWithoutAnIndexExplainsWhatToDo) {
  const auto result = hm({"report", "--repo", root.string()}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("run 'halvet-mordane rebuild' first"), std::string::npos) << result.err;
}

TEST_F(CliTest, ReportOutsideARepositoryFails) {
  fs::create_directories(dir / "plain");
  const auto result = hm({"report"}, dir / "plain");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("not a git repository"), std::string::npos) << result.err;
}

// A committed configuration cannot make git's listing fail and leave the repository to the walk,
// which reads only the root ignore file.
TEST_F(CliTest, ACommittedZeroGitTimeOutKeepsNestedIgnoreRules) {
  test_support::write_file(root / "memory/codebase-index/config.yaml", "index:\n  git_timeout_s: 0\n");
  test_support::write_file(root / "services/.gitignore", "secret.py\n");
  test_support::commit(root, "configuration and ignore rules");
  test_support::write_file(root / "services/secret.py", "def leak():\n    return 3\n");
  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  storage::Repository repo = storage::create_repository(index_path(), root);
  std::set<std::string> paths;
  for (const models::File& file : repo.get_all_files()) paths.insert(file.path());
  repo.close();
  EXPECT_FALSE(paths.contains("services/secret.py"));
  EXPECT_TRUE(paths.contains("services/mailer.py"));
}

// The repository's git configuration, hooks and attributes name programs of its author: neither a
// rebuild nor a report starts any of them.
TEST(CliHostileRepository, RebuildAndReportStartNoProgramOfTheRepository) {
  const test_support::TrappedRepo repo;
  const auto rebuilt = hm({"rebuild", "--repo", repo.root().string()}, repo.root());
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  EXPECT_NE(rebuilt.out.find("3 files"), std::string::npos) << rebuilt.out;
  const auto reported = hm({"report"}, repo.root());
  ASSERT_EQ(reported.exit_code, 0) << reported.err;
  EXPECT_EQ(repo.sprung(), std::vector<std::string>{});
}

// Repositories come from strangers: a link they commit where the index goes must never have the
// index, its report or its error log written elsewhere. Both commands refuse at once, before anything
// is made or written there.
TEST_F(CliTest, CommittedLinksNeverLeadTheIndexOutOfTheRepository) {
  const fs::path outside = dir / "outside";
  const fs::path other_db = outside / "codebase-index" / "other.db";
  fs::create_directories(other_db.parent_path());
  {
    storage::Repository other = storage::create_repository(other_db, dir / "elsewhere");
    other.close();
  }
  const std::string other_bytes = test_support::read_file(other_db);
  struct Case {
    const char* link;
    fs::path target;
  };
  for (const Case& c : {Case{"memory", outside}, Case{"memory/codebase-index", outside / "codebase-index"},
                        Case{"memory/codebase-index/index.db", other_db}}) {
    SCOPED_TRACE(c.link);
    fs::remove_all(root / "memory");
    fs::create_directories((root / c.link).parent_path());
    fs::create_symlink(c.target, root / c.link);
    test_support::commit(root, std::string("link ") + c.link);
    for (const char* command : {"rebuild", "report"}) {
      const auto result = hm({command, "--repo", root.string()}, dir.path());
      EXPECT_EQ(result.exit_code, 1) << command;
      EXPECT_NE(result.err.find("link: " + (root / c.link).string()), std::string::npos)
          << command << ": " << result.err;
    }
    EXPECT_EQ(names_in(outside), std::set<std::string>{"codebase-index"});
    EXPECT_EQ(names_in(outside / "codebase-index"), std::set<std::string>{"other.db"});
    EXPECT_EQ(test_support::read_file(other_db), other_bytes);
  }
}

// Two rebuilds of one repository at once take turns: each builds a whole index, and the last one's
// stands, exactly as one rebuild alone would have made it.
TEST_F(CliTest, TwoRebuildsAtOnceBothLeaveTheWholeIndex) {
  for (int n = 0; n < 200; ++n) {
    test_support::write_file(
        root / fmt::format("gen/mod{}.py", n),
        fmt::format("from pkg.core import helper\n\n\ndef f{}():\n    return helper()\n", n));
  }
  test_support::commit(root, "many files");
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  const std::vector<std::int64_t> alone = {count("files"), count("symbols"), count("edges")};
  ASSERT_EQ(alone[0], 203);

  std::vector<utils::process::RunResult> results(2);
  {
    std::vector<std::thread> runs;
    for (auto& result : results)
      runs.emplace_back([&] { result = hm({"rebuild", "--repo", root.string()}, dir.path()); });
    for (std::thread& run : runs) run.join();
  }
  for (const auto& result : results) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("203 files"), std::string::npos) << result.out;
  }
  EXPECT_EQ((std::vector<std::int64_t>{count("files"), count("symbols"), count("edges")}), alone);
  EXPECT_EQ(names_in(index_path().parent_path()), kIndexDirectoryFiles);
  EXPECT_NE(test_support::read_file(root / "memory/codebase-index/REPORT.md").find("203 files"),
            std::string::npos);
}

// While a rebuild holds the index, a report says that it waits, and writes nothing until the rebuild
// is done. The test holds the lock itself and runs the report with its standard error in a file.
TEST_F(CliTest, AReportWaitsWhileTheIndexIsHeld) {
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  const fs::path report = root / "memory/codebase-index/REPORT.md";
  fs::remove(report);
  const fs::path err = dir / "report.err";
  std::optional<workers::IndexLock> held(workers::lock_index(root));
  std::atomic<bool> finished = false;
  utils::process::RunResult result;
  std::thread reporter([&] {
    utils::process::RunOptions options;
    options.cwd = dir.path().string();
    options.timeout = std::chrono::milliseconds(120'000);
    result = utils::process::run({"sh", "-c", "exec \"$0\" report --repo \"$1\" 2>\"$2\"", HM_BINARY_PATH,
                                  root.string(), err.string()},
                                 options);
    finished = true;
  });
  const std::string waiting = "halvet-mordane report: waiting for another rebuild or report of this index";
  while (!finished && !(fs::exists(err) && test_support::read_file(err).find(waiting) != std::string::npos))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(finished) << "the report did not wait";
  EXPECT_FALSE(fs::exists(report));
  held.reset();
  reporter.join();
  const std::string said = test_support::read_file(err);
  EXPECT_EQ(result.exit_code, 0) << said;
  EXPECT_TRUE(fs::is_regular_file(report));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// A run that crashed leaves its staging file behind; the next rebuild removes such files, and only
// regular files of the staging names.
TEST_F(CliTest, StagingFilesOfCrashedRunsAreRemovedAndNothingElse) {
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  const fs::path index_dir = index_path().parent_path();
  const std::set<std::string> abandoned = {
      "index.db.staging-4242-0123456789abcdef", "index.db.staging-4242-0123456789abcdef-wal",
      "index.db.staging-4242-0123456789abcdef-journal", "index.db.staging", "index.db.staging-shm"};
  for (const std::string& name : abandoned) test_support::write_file(index_dir / name, "left by a crash");
  const std::set<std::string> others = {"index.db.staging-notours", "index.db.staging-1-0123456789abcdeg",
                                        "index.db.staging-1-0123456789abcdef.bak", "other.db.staging"};
  for (const std::string& name : others) test_support::write_file(index_dir / name, "not ours");
  fs::create_directory(index_dir / "index.db.staging-7-aaaaaaaaaaaaaaaa");
  test_support::write_file(dir / "victim", "kept");
  fs::create_symlink(dir / "victim", index_dir / "index.db.staging-8-bbbbbbbbbbbbbbbb");

  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::set<std::string> expected = {".gitignore",
                                    "REPORT.md",
                                    "graph.json",
                                    "index.db",
                                    "index.write.lock",
                                    "reexport-tables",
                                    "index.db.staging-7-aaaaaaaaaaaaaaaa",
                                    "index.db.staging-8-bbbbbbbbbbbbbbbb"};
  expected.insert(others.begin(), others.end());
  EXPECT_EQ(names_in(index_dir), expected);
  EXPECT_EQ(test_support::read_file(dir / "victim"), "kept");
  EXPECT_EQ(count("files"), 3);
}

// Every file that may quote the repository's source is its owner's alone, whatever the umask, also an
// index an older release made readable by others.
TEST_F(CliTest, IndexFilesAreOwnerOnly) {
  test_support::ScopedUmask umask(022);
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  const fs::path index_dir = index_path().parent_path();
  auto expect_private = [&](const std::string& when) {
    for (const std::string& name : names_in(index_dir))
      EXPECT_EQ(test_support::mode_of((index_dir / name).c_str()), 0600) << name << " " << when;
  };
  EXPECT_EQ(names_in(index_dir), kIndexDirectoryFiles);
  expect_private("after the first rebuild");
  fs::permissions(index_dir / "index.db", fs::perms(0644));
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  expect_private("after a rebuild of a readable index");
  ASSERT_EQ(hm({"report", "--repo", root.string()}, dir.path()).exit_code, 0);
  expect_private("after a report");
}

// The index is derived data: a file of ours that SQLite finds is no database is kept for a look (under
// a name of its own beside the index, with the owner-only mode of the index) and the index is made
// afresh, which the run says.
TEST_F(CliTest, AnIndexThatIsNoDatabaseIsMovedAsideAndMadeAfresh) {
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  std::string garbage(8192, '\0');
  std::mt19937 generator(5);
  for (char& byte : garbage) byte = static_cast<char>(generator() & 0xff);
  test_support::write_file(index_path(), garbage);

  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());

  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string said =
      "The index " + index_path().string() + " was not a readable database; it was moved to ";
  const std::size_t from = result.out.find(said);
  const std::size_t to = result.out.find(" and is made afresh\n", from);
  ASSERT_NE(from, std::string::npos) << result.out;
  ASSERT_NE(to, std::string::npos) << result.out;
  const fs::path aside = result.out.substr(from + said.size(), to - from - said.size());
  EXPECT_TRUE(aside.filename().string().starts_with("index.db.corrupt-")) << aside;
  EXPECT_EQ(aside.parent_path(), index_path().parent_path());
  EXPECT_EQ(test_support::read_file(aside), garbage);
  EXPECT_EQ(test_support::mode_of(aside.c_str()), 0600);
  EXPECT_NE(result.out.find("3 files"), std::string::npos) << result.out;
  EXPECT_EQ(count("files"), 3);
}

// Only a damaged file is moved: an index its owner cannot read is the user's to look at, and the run
// stops as before.
TEST_F(CliTest, AnIndexThatCannotBeReadIsNotMoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not stop root from reading the index";
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  fs::permissions(index_path(), fs::perms::none);
  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  fs::permissions(index_path(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot open the index"), std::string::npos) << result.err;
  EXPECT_EQ(names_in(index_path().parent_path()), kIndexDirectoryFiles);
}

// A holder of the index's write lock (here the test, through the try a server uses) keeps a rebuild
// waiting, with nothing changed, until it lets go.
TEST_F(CliTest, ARebuildWaitsWhileTheIndexIsHeld) {
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  test_support::write_file(root / "pkg/extra.py", "def extra():\n    return 3\n");
  const fs::path err = dir / "rebuild.err";
  std::optional<workers::IndexLock> held = workers::try_lock_index(root);
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> finished = false;
  utils::process::RunResult result;
  std::thread rebuilder([&] {
    utils::process::RunOptions options;
    options.cwd = dir.path().string();
    options.timeout = std::chrono::milliseconds(120'000);
    result = utils::process::run({"sh", "-c", "exec \"$0\" rebuild --repo \"$1\" 2>\"$2\"", HM_BINARY_PATH,
                                  root.string(), err.string()},
                                 options);
    finished = true;
  });
  const std::string waiting = "halvet-mordane rebuild: waiting for another rebuild or report of this index";
  while (!finished && !(fs::exists(err) && test_support::read_file(err).find(waiting) != std::string::npos))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(finished) << "the rebuild did not wait";
  EXPECT_FALSE(workers::try_lock_index(root).has_value());
  EXPECT_EQ(count("files"), 3);
  held.reset();
  rebuilder.join();
  EXPECT_EQ(result.exit_code, 0) << test_support::read_file(err);
  EXPECT_EQ(count("files"), 4);
}

TEST_F(CliTest, AnUnusableCacheTimeToLiveOnlyWarns) {
  const utils::process::EnvOverrides env = {{"MORDANE_CACHE_TTL", "abc"}};
  for (const char* command : {"rebuild", "report"}) {
    const auto result = hm({command, "--repo", root.string()}, dir.path(), env);
    EXPECT_EQ(result.exit_code, 0) << command << ": " << result.err;
    EXPECT_NE(result.err.find("MORDANE_CACHE_TTL='abc'"), std::string::npos) << command << ": " << result.err;
  }
  EXPECT_EQ(count("files"), 3);
}

}  // namespace
}  // namespace halvet_mordane::cli
