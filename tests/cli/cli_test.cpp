// The `halvet-mordane` program run as a real process on temporary git repositories.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/process.h"
#include "support/poisoned_index.h"
#include "support/temp_repo.h"
#include "support/trapped_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;

utils::process::RunResult hm(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{HM_BINARY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  utils::process::RunOptions options;
  options.cwd = cwd.string();
  options.timeout = std::chrono::milliseconds(120'000);
  return utils::process::run(argv, options);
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
    const std::int64_t value = storage::as_int((*repo.db->fetchone("SELECT COUNT(*) FROM " + table))[0]);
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
  EXPECT_EQ(left, (std::set<std::string>{"REPORT.md", "graph.json", "index.db"}));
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
    EXPECT_EQ(storage::as_text((*repo.db->fetchone("PRAGMA integrity_check"))[0]), "ok");
    EXPECT_EQ(storage::as_int((*repo.db->fetchone("PRAGMA page_size"))[0]),
              storage::Database::kNewFilePageSize);
    // The summary counts what the index holds.
    const std::int64_t edges = storage::as_int((*repo.db->fetchone("SELECT COUNT(*) FROM edges"))[0]);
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
    std::vector<storage::Row> rows = repo.db->fetchall(
        "SELECT p.target_name, f.path, s.name FROM pending_references AS p JOIN files AS f ON f.id = "
        "p.file_id JOIN symbols AS s ON s.id = p.source_symbol_id WHERE p.target_name = 'defined_later'");
    ASSERT_EQ(rows.size(), 1u) << "round " << round;
    EXPECT_EQ(storage::as_text(rows[0][1]), "pkg/later.py");
    EXPECT_EQ(storage::as_text(rows[0][2]), "run");
    repo.close();
  }
}

TEST_F(CliTest, RebuildRefusesADirectoryThatIsNoRepository) {
  fs::create_directories(dir / "plain");
  const auto result = hm({"rebuild", "--repo", (dir / "plain").string()}, dir.path());
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("not a git repository"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(dir / "plain/memory"));
}

TEST_F(CliTest, RebuildSaysSoWhenTheIndexCannotBeWritten) {
  test_support::write_file(root / "memory/codebase-index", "a file where the index directory belongs");
  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot open the index"), std::string::npos) << result.err;
}

TEST_F(CliTest, AFailedRebuildLeavesTheLiveIndexAsItWas) {
  ASSERT_EQ(hm({"rebuild", "--repo", root.string()}, dir.path()).exit_code, 0);
  // Something in the staging file's place that cannot be removed or opened as a database.
  fs::create_directories(index_path().string() + ".staging/blocker");
  test_support::write_file(root / "pkg/extra.py", "def extra():\n    return 3\n");
  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("left as it was"), std::string::npos) << result.err;
  EXPECT_EQ(count("files"), 3);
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
  EXPECT_EQ(storage::as_text((*repo.db->fetchone("SELECT value FROM schema_info WHERE key = 'version'"))[0]),
            storage::SCHEMA_VERSION);
  std::set<std::string> paths;
  for (const models::File& file : repo.get_all_files()) {
    paths.insert(file.path());
    EXPECT_EQ(file.language(), "python");
    EXPECT_TRUE(file.file_mtime().has_value()) << file.path();
  }
  EXPECT_EQ(paths, (std::set<std::string>{"pkg/app.py", "pkg/core.py", "services/mailer.py"}));
  EXPECT_FALSE(repo.get_symbol_by_fqn("gone.f").has_value());
  const auto edge = repo.db->fetchone(
      "SELECT s.name, t.name, e.kind, e.resolution FROM edges e JOIN symbols s ON e.source_id = s.id "
      "JOIN symbols t ON e.target_id = t.id WHERE s.name = 'main' AND e.kind = 'call'");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(storage::as_text((*edge)[1]), "helper");
  EXPECT_EQ(storage::as_text((*edge)[2]), "call");
  EXPECT_EQ(storage::as_text((*edge)[3]), "import");
  EXPECT_FALSE(repo.db->fetchone("PRAGMA foreign_key_check").has_value());
  // The rebuilt pages replaced the old file's, which keeps the page size it was made with.
  EXPECT_EQ(storage::as_int((*repo.db->fetchone("PRAGMA page_size"))[0]), 4096);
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
      repo.db->execute("INSERT INTO memories (key, value) VALUES ('mine', 'to keep')");
      test_support::poison_index(*repo.db);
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
    EXPECT_EQ(test_support::schema_of(*repo.db), fresh);
    std::vector<std::string> memories;
    for (const storage::Row& row : repo.db->fetchall("SELECT key FROM memories ORDER BY key"))
      memories.push_back(storage::as_text(row[0]));
    EXPECT_EQ(memories, c.memories);
    EXPECT_EQ(repo.get_all_files().size(), 3u);
    EXPECT_EQ(
        storage::as_text((*repo.db->fetchone("SELECT value FROM schema_info WHERE key = 'version'"))[0]),
        storage::SCHEMA_VERSION);
    repo.close();
    if (c.committed) test_support::git(root, {"rm", "-r", "-q", "--cached", "memory"});
  }
}

// A committed index that is a link to another SQLite file of the user's: the rebuild refuses it and
// the other file is left as it was, not switched to WAL mode nor given our tables.
TEST_F(CliTest, RebuildRefusesAnIndexThatIsASymbolicLink) {
  const fs::path other = dir / "elsewhere.db";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(handle, "CREATE TABLE mine (x); INSERT INTO mine VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(handle);
  const std::string before = test_support::read_file(other);
  fs::create_directories(index_path().parent_path());
  fs::create_symlink(fs::relative(other, index_path().parent_path()), index_path());
  test_support::commit(root, "a link in the index's place");

  const auto result = hm({"rebuild", "--repo", root.string()}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("symbolic link"), std::string::npos) << result.err;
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

}  // namespace
}  // namespace halvet_mordane::cli
