// The index made anew: a damaged index file moved aside for a fresh one, and nothing else moved; the
// whole index built in a staging file and adopted into the live one.

#include "halvet_mordane/workers/restage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "support/log_capture.h"
#include "support/poisoned_index.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Overwrites the file from `offset` on with `bytes`, keeping its length where it was longer.
void overwrite(const fs::path& path, std::size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A real index of `root` with one memory in it, closed.
void make_healthy_index(const fs::path& db_path, const fs::path& root) {
  storage::Repository repo = storage::create_repository(db_path, root);
  testing_database(repo).execute("INSERT INTO memories (key, value) VALUES ('kept', 'yes')");
  repo.close();
}

class RestageTest : public ::testing::Test {
 protected:
  RestageTest() : root(dir / "repo") {
    test_support::init_repo(root);
    write_file(root / "pkg/core.py", "def helper():\n    return 1\n");
    write_file(root / "pkg/app.py", "from pkg.core import helper\n\n\ndef main():\n    return helper()\n");
    write_file(root / "services/mailer.py", "def send():\n    return 2\n");
    test_support::commit(root, "initial");
    prepare_index_directory(root);
  }

  fs::path index_path() const { return index_db_path(root); }

  test_support::TempDir dir;
  fs::path root;
};

struct Damage {
  const char* name;
  // Leaves a damaged index at the path.
  void (*make)(const fs::path& db_path, const fs::path& root);
};

const Damage kDamages[] = {
    {"random bytes", [](const fs::path& path, const fs::path&) { write_file(path, random_bytes(8192, 7)); }},
    // A file SQLite recognises by its header, whose first page (the schema) is garbage.
    {"a real index with its first page overwritten",
     [](const fs::path& path, const fs::path& root) {
       make_healthy_index(path, root);
       overwrite(path, 100, random_bytes(3900, 11));
     }},
};

TEST_F(RestageTest, ADamagedIndexAndItsSideFilesAreMovedAsideAndMadeAfresh) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(index_path().parent_path());
    prepare_index_directory(root);
    damage.make(index_path(), root);
    const std::string damaged = read_file(index_path());
    const std::string junk = "a side file of the damaged one";
    for (std::string_view suffix : kIndexSideFileSuffixes)
      write_file(index_path().string() + std::string(suffix), junk);
    test_support::LogCapture log("halvet_mordane.workers.restage");

    const IndexLock held = lock_index(root);
    OpenedIndex opened = open_index_or_move_aside(held, index_path(), root);

    ASSERT_TRUE(opened.moved_aside.has_value());
    const fs::path aside = *opened.moved_aside;
    EXPECT_EQ(aside.parent_path(), index_path().parent_path());
    EXPECT_TRUE(aside.filename().string().starts_with("index.db.corrupt-")) << aside;
    EXPECT_EQ(read_file(aside), damaged);
    // SQLite itself may delete the side files when it finds the file is no database; those that are
    // left go with it, and none stays beside the fresh index to be played into it.
    for (std::string_view suffix : kIndexSideFileSuffixes) {
      const fs::path moved = aside.string() + std::string(suffix);
      if (fs::exists(moved)) {
        EXPECT_EQ(read_file(moved), junk);
      }
      const fs::path beside = index_path().string() + std::string(suffix);
      if (fs::exists(beside)) {
        EXPECT_NE(read_file(beside), junk) << beside;
      }
    }
    // The fresh index is whole and empty: nothing of the damaged file's log was played into it.
    EXPECT_EQ(test_support::schema_of(testing_database(opened.repository)),
              test_support::schema_of_a_new_index());
    EXPECT_TRUE(opened.repository.get_all_files().empty());
    opened.repository.close();
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARNING - The index " + index_path().string())) << lines[0];
    EXPECT_NE(lines[0].find("moved to " + aside.string()), std::string::npos) << lines[0];
  }
}

// Two damaged files in a row (within one second, as a crash loop would make them) keep both copies.
TEST_F(RestageTest, EachDamagedFileGetsANameOfItsOwn) {
  const IndexLock held = lock_index(root);
  std::set<fs::path> asides;
  for (unsigned seed : {1u, 2u, 3u}) {
    write_file(index_path(), random_bytes(4096, seed));
    OpenedIndex opened = open_index_or_move_aside(held, index_path(), root);
    opened.repository.close();
    ASSERT_TRUE(opened.moved_aside.has_value());
    EXPECT_EQ(read_file(*opened.moved_aside), random_bytes(4096, seed));
    asides.insert(*opened.moved_aside);
  }
  EXPECT_EQ(asides.size(), 3u);
}

TEST_F(RestageTest, AHealthyIndexIsOpenedAsItIs) {
  make_healthy_index(index_path(), root);
  const IndexLock held = lock_index(root);
  OpenedIndex opened = open_index_or_move_aside(held, index_path(), root);
  EXPECT_FALSE(opened.moved_aside.has_value());
  const auto kept =
      testing_database(opened.repository).fetchone("SELECT value FROM memories WHERE key = 'kept'");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(storage::as_text((*kept)[0]), "yes");
  opened.repository.close();
}

// Only SQLite's own verdict that the file is damaged moves it: a file it cannot open for another
// reason is the user's to look at, and stays where it is.
TEST_F(RestageTest, AnIndexThatCannotBeOpenedForAnotherReasonStaysWhereItIs) {
  fs::create_directories(index_path());
  write_file(index_path() / "inside", "a directory in the index's place");
  const IndexLock held = lock_index(root);
  EXPECT_THROW(open_index_or_move_aside(held, index_path(), root), std::exception);
  EXPECT_TRUE(fs::is_directory(index_path()));
  EXPECT_EQ(names_in(index_path().parent_path()),
            (std::set<std::string>{".gitignore", "index.db", "index.write.lock"}));
}

// Another process's exclusive lock on the index makes the open fail as busy (after SQLite's busy
// wait): the index is in use, not damaged, and stays.
TEST_F(RestageTest, AnIndexLockedByAnotherConnectionStaysWhereItIs) {
  make_healthy_index(index_path(), root);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(index_path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  const IndexLock held = lock_index(root);
  try {
    open_index_or_move_aside(held, index_path(), root);
    ADD_FAILURE() << "the locked index was opened";
  } catch (const storage::DatabaseError& error) {
    EXPECT_EQ(error.code() & 0xff, SQLITE_BUSY) << error.what();
  }
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_FALSE(std::ranges::any_of(names_in(index_path().parent_path()), [](const std::string& name) {
    return name.find(".corrupt-") != std::string::npos;
  }));
  storage::Repository repo = storage::create_repository(index_path(), root);
  EXPECT_TRUE(testing_database(repo).fetchone("SELECT value FROM memories WHERE key = 'kept'").has_value());
  repo.close();
}

TEST_F(RestageTest, AnUnreadableIndexStaysWhereItIs) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not stop root from reading the index";
  make_healthy_index(index_path(), root);
  fs::permissions(index_path(), fs::perms::none);
  const IndexLock held = lock_index(root);
  EXPECT_THROW(open_index_or_move_aside(held, index_path(), root), std::exception);
  fs::permissions(index_path(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(index_path().parent_path()),
            (std::set<std::string>{".gitignore", "index.db", "index.write.lock"}));
}

TEST(RestageErrors, OnlyCorruptionCountsAsADamagedIndex) {
  struct Case {
    int code;
    bool damaged;
  };
  const Case cases[] = {
      {SQLITE_NOTADB, true},    {SQLITE_CORRUPT, true},   {SQLITE_CORRUPT_INDEX, true},
      {SQLITE_BUSY, false},     {SQLITE_LOCKED, false},   {SQLITE_PERM, false},
      {SQLITE_CANTOPEN, false}, {SQLITE_READONLY, false}, {SQLITE_IOERR_READ, false},
      {SQLITE_FULL, false},     {SQLITE_AUTH, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(is_damaged_index_error(storage::DatabaseError(c.code, "failed")), c.damaged);
    EXPECT_EQ(is_damaged_index_error(storage::OperationalError(c.code, "failed")), c.damaged);
  }
  EXPECT_FALSE(is_damaged_index_error(utils::OSError(EACCES, "Permission denied", "index.db")));
  EXPECT_FALSE(is_damaged_index_error(std::runtime_error("file is not a database")));
}

RestageResult rebuild(const IndexLock& held, storage::Repository& live, const fs::path& root,
                      RestageOptions options) {
  utils::aio::Loop loop;
  return loop.run_until_complete(rebuild_index_via_staging(held, live, root, std::move(options)));
}

std::int64_t rows_of(const storage::TableCounts& counts, std::string_view table) {
  for (const auto& [name, count] : counts) {
    if (name == table) return count;
  }
  return -1;
}

TEST_F(RestageTest, TheWholeIndexIsBuiltAndAdoptedWithTheLiveFilesOwnTables) {
  make_healthy_index(index_path(), root);
  const IndexLock held = lock_index(root);
  OpenedIndex opened = open_index_or_move_aside(held, index_path(), root);
  int progress_calls = 0;
  RestageOptions options;
  options.on_progress = [&progress_calls](const IndexStats&) { ++progress_calls; };

  const RestageResult result = rebuild(held, opened.repository, root, options);

  EXPECT_EQ(result.stats.files_processed, 3);
  EXPECT_EQ(rows_of(result.stored, "files"), 3);
  EXPECT_EQ(opened.repository.get_all_files().size(), 3u);
  EXPECT_GE(progress_calls, 1);
  const auto kept =
      testing_database(opened.repository).fetchone("SELECT value FROM memories WHERE key = 'kept'");
  EXPECT_TRUE(kept.has_value());
  opened.repository.close();
  EXPECT_TRUE(fs::is_regular_file(root / "memory/codebase-index/REPORT.md"));
  // Beside the index, the re-export tables its build read, for the next process.
  EXPECT_EQ(names_in(index_path().parent_path()),
            (std::set<std::string>{".gitignore", "REPORT.md", "graph.json", "index.db", "index.write.lock",
                                   "reexport-tables"}));
}

// The files the listing leaves out because no path of the index can hold their names are counted in
// the new index, as a pass that lists the files itself counts them.
TEST_F(RestageTest, FilesWhoseNamesAreNotUtf8AreCountedInTheNewIndex) {
  write_file(root / "pkg/caf\xe9.py", "def brewed():\n    return 3\n");
  test_support::commit(root, "a name that is not UTF-8");
  const IndexLock held = lock_index(root);
  OpenedIndex opened = open_index_or_move_aside(held, index_path(), root);

  const RestageResult result = rebuild(held, opened.repository, root, {});

  EXPECT_EQ(rows_of(result.stored, "files"), 3);
  const std::optional<storage::SkippedFileCounts> skipped = opened.repository.skipped_files();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->name_not_utf8, 1);
  opened.repository.close();
}

// Given files, the new index holds those and nothing else.
TEST_F(RestageTest, GivenFilesAreTheWholeNewIndex) {
  const IndexLock held = lock_index(root);
  OpenedIndex opened = open_index_or_move_aside(held, index_path(), root);
  ASSERT_EQ(rebuild(held, opened.repository, root, {}).stats.files_processed, 3);
  RestageOptions options;
  options.paths = std::vector<fs::path>{root / "pkg/core.py"};
  const RestageResult result = rebuild(held, opened.repository, root, options);
  EXPECT_EQ(rows_of(result.stored, "files"), 1);
  const std::vector<models::File> files = opened.repository.get_all_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path(), "pkg/core.py");
  opened.repository.close();
}

// A build cancelled while it indexes (as a server cancels its task at shutdown) leaves the live index
// as it was, and neither its own staging file nor one a crashed run left behind.
TEST_F(RestageTest, ACancelledBuildLeavesTheLiveIndexAndNoStagingFile) {
  const IndexLock held = lock_index(root);
  OpenedIndex opened = open_index_or_move_aside(held, index_path(), root);
  RestageOptions only_one;
  only_one.paths = std::vector<fs::path>{root / "pkg/core.py"};
  rebuild(held, opened.repository, root, only_one);
  write_file(index_path().string() + ".staging-1-0123456789abcdef", "left by a crash");

  utils::aio::Loop loop;
  utils::aio::Task<RestageResult> task;
  RestageOptions options;
  // The first progress report comes once the build waits for its pass: the cancellation hits the pass.
  options.on_progress = [&task](const IndexStats&) { task.cancel(); };
  task =
      utils::aio::spawn(loop.executor(), rebuild_index_via_staging(held, opened.repository, root, options));
  try {
    loop.run_until_complete(task.wait());
    ADD_FAILURE() << "the build was not cancelled";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(utils::aio::is_cancellation(error)) << error.what();
  }
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(opened.repository.get_all_files().size(), 1u);
  opened.repository.close();
  for (const std::string& name : names_in(index_path().parent_path()))
    EXPECT_EQ(name.find(".staging"), std::string::npos) << name;
}

// The report texts with the times of day they carry left out.
std::string without_times(std::string text) {
  for (const auto& [start, end] :
       {std::pair<std::string, std::string>{"Generated at ", " while"}, {"\"generated_at\": \"", "\""}}) {
    const std::size_t at = text.find(start);
    if (at == std::string::npos) continue;
    const std::size_t from = at + start.size();
    text.erase(from, text.find(end, from) - from);
  }
  return text;
}

// A rebuild reads the files and symbols for its report while the pass plans its edges, and the edges
// after it; its report must be the one a whole read of the finished index gives. The tree has
// components that depend on each other both ways, nested methods, exported and unused names, tests,
// three languages and recent history, so that every section of both files has rows.
TEST_F(RestageTest, TheReportOfARebuildIsTheReportOfItsIndexReadWhole) {
  write_file(root / "src/controllers/orders.py",
             "from src.models.billing import charge\n\n\n"
             "def place_order(total):\n    return charge(total)\n\n\n"
             "def cancel_order(order):\n    return order\n\n\n"
             "class OrderView:\n    def render(self):\n        return place_order(1)\n\n"
             "    def refresh(self):\n        return self.render()\n");
  write_file(root / "src/models/billing.py",
             "from src.controllers.orders import cancel_order\n\n\n"
             "def charge(total):\n    return refund(total) + total\n\n\n"
             "def refund(total):\n    return cancel_order(total)\n");
  write_file(root / "src/models/mailer.ts",
             "export function sendMail(to: string): string {\n  return format(to);\n}\n\n"
             "export function format(to: string): string {\n  return to;\n}\n");
  write_file(root / "lib/utils/strings.js",
             "export function pad(text) {\n  return trim(text) + ' ';\n}\n\n"
             "export function trim(text) {\n  return text;\n}\n");
  write_file(root / "tests/test_orders.py",
             "from src.controllers.orders import place_order\n\n\n"
             "def test_place_order():\n    assert place_order(2)\n\n\n"
             "def test_cancel():\n    assert True\n");
  const std::string recent = "@" + std::to_string(std::time(nullptr) - 3600) + " +0000";
  test_support::commit(root, "components", recent);
  write_file(root / "src/models/billing.py", read_file(root / "src/models/billing.py") + "\n# again\n");
  test_support::commit(root, "billing again", recent);

  test_support::LogCapture log("halvet_mordane.workers.restage");
  const IndexLock held = lock_index(root);
  OpenedIndex opened = open_index_or_move_aside(held, index_path(), root);
  rebuild(held, opened.repository, root, {});
  const std::string graph = read_file(graph_path(root));
  const std::string report = read_file(report_path(root));
  const auto [whole_graph, whole_report] = start_report_texts(opened.repository, root).get();
  opened.repository.close();

  bool read_ahead = false;
  for (const std::string& line : log.lines()) {
    read_ahead = read_ahead || line.ends_with("(files and symbols read while the edges were planned)");
  }
  EXPECT_TRUE(read_ahead) << "the rebuild read its report's rows after the pass";
  EXPECT_EQ(without_times(report), without_times(whole_report));
  EXPECT_EQ(without_times(graph), without_times(whole_graph));
  // The sections the comparison is meant to cover are there.
  for (const char* section : {"## Components", "## Component dependencies", "## Likely entry points",
                              "## Most-referenced symbols", "## Tests", "## Change hotspots"}) {
    EXPECT_NE(report.find(section), std::string::npos) << section << " missing from\n" << report;
  }
  EXPECT_NE(graph.find("\"src/models/billing.py\""), std::string::npos);
}

}  // namespace
}  // namespace halvet_mordane::workers
