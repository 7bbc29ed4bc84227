/*
 * Drives a Branchguard over two temporary directories, one standing for the repository and one for
 * the index data. Tests write .git/HEAD by hand and then ask for the branch, poll once or run the
 * polling task on a loop, and compare callbacks and log lines with exact lists. The retention
 * tests fill data/branches/<directory>/index.db and let the clean-ups choose by last use, number
 * and size. Two things steer those choices: _branch_access_times, which is keyed by directory name
 * and outranks the file time, and the lease on a directory's index.lock, which keeps removals and
 * replacements away. The clock is fixed at kNow, so ages come out the same on each run.
 */
#include "halvet_mordane/monitors/branchguard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace {

namespace fs = std::filesystem;
namespace ts = halvet_mordane::test_support;
namespace jk = halvet_mordane::journalkit;
namespace aio = halvet_mordane::utils::aio;
namespace timefmt = halvet_mordane::utils::timefmt;
using halvet_mordane::monitors::Branchguard;
using halvet_mordane::monitors::BranchInfo;
using halvet_mordane::monitors::create_branchguard;
using namespace std::chrono_literals;

// Info-level records of the module's logger as "LEVEL message" lines.
class LogScope {
 public:
  // The blank goes between level and message, which gives lines such as "INFO Stopped
  // branchguard".
  std::vector<std::string> lines() const { return capture_.lines(" "); }

 private:
  // Info is the lowest level captured, so error records show up in the lines as well. Capturing
  // begins with the LogScope, so a test declares it before the first step whose lines it expects.
  halvet_mordane::test_support::LogCapture capture_{"halvet_mordane.monitors.branchguard", jk::Level::info};
};

// Naive wall-clock arithmetic for the injected clock.
timefmt::DateTime shifted(const timefmt::DateTime& value, std::chrono::seconds by) {
  using namespace std::chrono;
  // The fields are read as if they were UTC. That keeps daylight saving out of the sum, so a day
  // is always 24 hours here.
  const sys_days day{year{value.year} / month{static_cast<unsigned>(value.month)} /
                     std::chrono::day{static_cast<unsigned>(value.day)}};
  const sys_seconds moved = day + hours{value.hour} + minutes{value.minute} + seconds{value.second} + by;
  // The whole days are split off first; what is left over is the time of day. For example, kNow
  // less 30 days and 23 hours is 28 February 2025, 13:00.
  const auto moved_day = floor<days>(moved);
  const year_month_day date{moved_day};
  const hh_mm_ss time{moved - moved_day};
  // The last two members are set as in kNow, to 0 and nullopt, so that a shifted value can compare
  // equal to a stored one.
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count()),
          0,
          std::nullopt};
}

const timefmt::DateTime kNow{2025, 3, 31, 12, 0, 0, 0, std::nullopt};

// The hours go further back on top of the days: days_ago(30, 23) lies 30 days and 23 hours before
// kNow.
timefmt::DateTime days_ago(int days, int hours = 0) {
  return shifted(kNow, -(std::chrono::days(days) + std::chrono::hours(hours)));
}

void write_head(const fs::path& repo, const std::string& content) {
  ts::write_file(repo / ".git" / "HEAD", content);
}

// A branch directory holding an index file of `size` bytes (sparse, so large sizes cost nothing).
fs::path make_index(const fs::path& data_dir, const std::string& name, std::int64_t size = 16) {
  // The name is used as the directory name without any conversion, so a branch with a slash has to
  // be given in its stored form, such as feature__x. The file is no valid database; it serves the
  // tests that look at path, size and time.
  const fs::path index = data_dir / "branches" / name / "index.db";
  ts::write_file(index, "");
  fs::resize_file(index, static_cast<std::uintmax_t>(size));
  return index;
}

// A real SQLite index with one table of `rows` rows.
void make_database(const fs::path& path, int rows) {
  // sqlite3_open creates the file but not the directories above it.
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  // A failed ASSERT leaves this helper only; the calling test goes on and fails later on its own
  // expectations.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT);";
  for (int i = 0; i < rows; ++i) sql += "INSERT INTO files(path) VALUES ('f" + std::to_string(i) + "');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Returns -1 when the file cannot be opened or the query fails, so a missing or broken index is
// told apart from an empty table, which gives 0. Opening read-only also keeps the check from
// creating the file it looks for.
int count_rows(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* statement = nullptr;
  int count = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM files", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int(statement, 0);
  }
  // The statement has to be finalized before the close, because sqlite3_close refuses while one is
  // still open. If the prepare failed the pointer is null, which sqlite3_finalize accepts.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

struct Fixture : ::testing::Test {
  ts::TempDir repo;
  ts::TempDir data;
  // Declared after the two directories and so destroyed before them: the guard is gone by the time
  // its files are removed.
  std::unique_ptr<Branchguard> guard;

  void SetUp() override {
    guard = std::make_unique<Branchguard>(repo.path(), data.path());
    // Replaces the real clock, so ages and recorded access times are counted from kNow.
    guard->clock = [] { return kNow; };
  }
};

// --- branch, commit and paths ------------------------------------------------------------------------

using BranchTest = Fixture;

TEST_F(BranchTest, CurrentBranchFromHead) {
  // After "ref: refs/heads/" the rest of the line is the branch, slashes included, and an empty
  // rest gives an empty name rather than nullopt. Any other content counts as a detached commit
  // and is cut to its first 8 characters, which is how a remote reference turns into "ref: ref".
  // Shorter content such as "abc" stays whole.
  struct Case {
    const char* head;
    std::optional<std::string> branch;
  } cases[] = {
      {"ref: refs/heads/feature/login\n", "feature/login"},
      {"ref: refs/heads/main", "main"},
      {"0123456789abcdef0123456789abcdef01234567\n", "01234567"},
      {"ref: refs/remotes/origin/main\n", "ref: ref"},
      {"ref: refs/heads/\n", ""},
      {"abc", "abc"},
  };
  for (const auto& c : cases) {
    write_head(repo.path(), c.head);
    EXPECT_EQ(guard->get_current_branch(), c.branch) << c.head;
  }
}

TEST_F(BranchTest, NoBranchWithoutAHeadFileOrWithAGitFile) {
  EXPECT_EQ(guard->get_current_branch(), std::nullopt);
  // With .git as a plain file there can be no .git/HEAD below it, so the branch is unknown and the
  // index path falls back to main.
  ts::write_file(repo / ".git", "gitdir: /elsewhere/.git/worktrees/x\n");
  EXPECT_EQ(guard->get_current_branch(), std::nullopt);
  EXPECT_EQ(guard->get_branch_db_path(), data / "branches" / "main" / "index.db");
}

TEST_F(BranchTest, IndexPathsAndNoDirectoryCreated) {
  write_head(repo.path(), "ref: refs/heads/feature/login\n");
  EXPECT_EQ(guard->get_branch_db_path(), data / "branches" / "feature__login" / "index.db");
  EXPECT_EQ(guard->get_branch_db_path("dev"), data / "branches" / "dev" / "index.db");
  // An empty name counts as no name given, so the current branch is used.
  EXPECT_EQ(guard->get_branch_db_path(""), data / "branches" / "feature__login" / "index.db");
  write_head(repo.path(), "0123456789abcdef0123456789abcdef01234567\n");
  EXPECT_EQ(guard->get_branch_db_path(), data / "branches" / "01234567" / "index.db");
  // Here the current branch itself is the empty string. It has no directory name of its own and
  // falls back to main, as an unknown branch does.
  write_head(repo.path(), "ref: refs/heads/\n");
  EXPECT_EQ(guard->get_branch_db_path(), data / "branches" / "main" / "index.db");
  write_head(repo.path(), "ref: refs/remotes/origin/main\n");
  EXPECT_EQ(guard->get_branch_db_path(), data / "branches" / "ref__ref" / "index.db");
  // Asking for a path must not leave a directory behind.
  EXPECT_FALSE(fs::exists(data / "branches"));
}

TEST_F(BranchTest, BranchDirectoryNamesStayInsideTheBranchesDirectory) {
  // A slash and a backslash both turn into two underscores, so the result is a single path
  // component on either convention.
  EXPECT_EQ(Branchguard::_sanitize_branch_name("a/b\\c"), "a__b__c");
  EXPECT_EQ(Branchguard::_sanitize_branch_name("feat: x"), "feat__x");
  for (const char* hostile : {"..", ".", "../../etc", "/", "a/../../b"}) {
    const fs::path index = guard->get_branch_db_path(hostile);
    // If the directory two levels up is branches itself, the whole name has become one component.
    // "." and ".." are single components too and would pass this check, hence the two extra ones
    // below.
    EXPECT_EQ(index.parent_path().parent_path(), data / "branches") << hostile;
    const std::string name = index.parent_path().filename().string();
    EXPECT_NE(name, "..") << hostile;
    EXPECT_NE(name, ".") << hostile;
  }
}

TEST_F(BranchTest, CommitFromLooseOrPackedReferences) {
  write_head(repo.path(), "ref: refs/heads/main\n");
  // HEAD names main, but neither a loose file nor a packed entry exists for it yet, as in a
  // repository without commits.
  EXPECT_EQ(guard->get_current_commit(), std::nullopt);
  // The lookup has to pass over the header line and match the full reference name: main must give
  // the 1111 hash and not the one of dev.
  ts::write_file(repo / ".git" / "packed-refs",
                 "# pack-refs with: peeled fully-peeled sorted\n"
                 "1111111111111111111111111111111111111111 refs/heads/main\n"
                 "2222222222222222222222222222222222222222 refs/heads/dev\n");
  EXPECT_EQ(guard->get_current_commit(), "1111111111111111111111111111111111111111");
  ts::write_file(repo / ".git" / "refs" / "heads" / "main", "3333333333333333333333333333333333333333\n");
  EXPECT_EQ(guard->get_current_commit(), "3333333333333333333333333333333333333333");  // loose wins
  // This is the very hash packed for dev, yet nothing is found, since the lookup goes by the
  // branch name "22222222" and not by the content of HEAD.
  write_head(repo.path(), "2222222222222222222222222222222222222222\n");
  EXPECT_EQ(guard->get_current_commit(), std::nullopt);  // detached: 8 characters name no reference
}

TEST_F(BranchTest, CommitOfARealRepository) {
  ts::init_repo(repo.path());
  ts::write_file(repo / "a.py", "x");
  const std::string hash = ts::commit(repo.path(), "first");
  EXPECT_EQ(guard->get_current_branch(), "main");
  EXPECT_EQ(guard->get_current_commit(), hash);
  ts::git(repo.path(), {"pack-refs", "--all"});
  // Shows that packing really took the loose file away, so the lookup that follows can be answered
  // from packed-refs alone.
  EXPECT_FALSE(fs::exists(repo / ".git" / "refs" / "heads" / "main"));
  EXPECT_EQ(guard->get_current_commit(), hash);
}

TEST_F(BranchTest, ABranchNameCannotLeadTheReferenceLookupOutOfGit) {
  ts::write_file(repo / "secret", "not a commit\n");
  // Joined as it stands, .git/refs/heads/../../../secret is the file written above, next to .git.
  // Its text must not come back as a commit.
  write_head(repo.path(), "ref: refs/heads/../../../secret\n");
  EXPECT_EQ(guard->get_current_commit(), std::nullopt);
}

// --- construction ------------------------------------------------------------------------------------

TEST(CreateBranchguard, SettingsFromAPlainMap) {
  const auto defaults = create_branchguard("/r", "/d");
  EXPECT_EQ(defaults->check_interval, 2.0);
  EXPECT_EQ(defaults->max_branches, 10);
  EXPECT_EQ(defaults->max_age_days, 30);
  // The default quota is 2 GiB: 2 * 1024 * 1024 * 1024.
  EXPECT_EQ(defaults->disk_quota_bytes, 2147483648);
  EXPECT_FALSE(defaults->_running);
  // A JSON null stands for no settings at all and leaves the defaults in place.
  EXPECT_EQ(create_branchguard("/r", "/d", {}, nullptr)->max_branches, 10);

  const auto custom = create_branchguard("/r", "/d", {},
                                         {{"check_interval", 0.5},
                                          {"max_branches", 3},
                                          {"max_age_days", 7},
                                          {"disk_quota_gb", 0.5},
                                          {"max_count", 99}});
  EXPECT_EQ(custom->check_interval, 0.5);
  EXPECT_EQ(custom->max_branches, 3);  // the map's key, not the configuration's "max_count"
  EXPECT_EQ(custom->max_age_days, 7);
  // The quota is given in units of 1024^3 bytes and may be fractional: 0.5 * 1073741824 =
  // 536870912.
  EXPECT_EQ(custom->disk_quota_bytes, 536870912);

  // Values are not coerced. Text for a number, a fraction for a whole number, and an array in
  // place of the map are each refused with TypeError.
  EXPECT_THROW(create_branchguard("/r", "/d", {}, {{"disk_quota_gb", "lots"}}),
               halvet_mordane::utils::TypeError);
  EXPECT_THROW(create_branchguard("/r", "/d", {}, {{"max_branches", 2.5}}), halvet_mordane::utils::TypeError);
  EXPECT_THROW(create_branchguard("/r", "/d", {}, nlohmann::ordered_json::array()),
               halvet_mordane::utils::TypeError);
}

TEST(CreateBranchguard, SettingsAlreadyRead) {
  // The settings struct takes another overload than the JSON map; both have to end in the same
  // defaults and the same conversion of the quota.
  const auto defaults = create_branchguard("/r", "/d", {}, halvet_mordane::monitors::BranchguardSettings{});
  EXPECT_EQ(defaults->check_interval, 2.0);
  EXPECT_EQ(defaults->max_branches, 10);
  EXPECT_EQ(defaults->max_age_days, 30);
  EXPECT_EQ(defaults->disk_quota_bytes, 2147483648);
  const auto custom = create_branchguard(
      "/r", "/d", {},
      halvet_mordane::monitors::BranchguardSettings{
          .check_interval = 0.25, .max_branches = 4, .max_age_days = 2, .disk_quota_gb = 0.5});
  EXPECT_EQ(custom->check_interval, 0.25);
  EXPECT_EQ(custom->max_branches, 4);
  EXPECT_EQ(custom->max_age_days, 2);
  EXPECT_EQ(custom->disk_quota_bytes, 536870912);
}

// --- polling -----------------------------------------------------------------------------------------

struct Switch {
  std::string new_branch;
  // nullopt means that no branch was known before the switch, which differs from an empty branch
  // name.
  std::optional<std::string> old_branch;
  bool operator==(const Switch&) const = default;
};

using PollTest = Fixture;

TEST_F(PollTest, SwitchesAreLoggedRecordedAndReported) {
  std::vector<Switch> switches;
  guard->on_branch_change = [&](const std::string& now, const std::optional<std::string>& before) {
    switches.push_back({now, before});
  };
  LogScope log;
  write_head(repo.path(), "ref: refs/heads/main\n");
  // start() is not called in this test, so the known branch is set by hand. The first poll then
  // sees main again and must stay silent.
  guard->_current_branch = "main";
  guard->_poll_once();
  EXPECT_TRUE(switches.empty());

  write_head(repo.path(), "ref: refs/heads/dev\n");
  guard->_poll_once();
  write_head(repo.path(), "ref: refs/heads/feature/x\n");
  guard->_poll_once();
  // Without HEAD the branch becomes unknown. The callback is told "main", the branch whose index
  // would be served, while the log shows None, the value really read.
  fs::remove(repo / ".git" / "HEAD");
  guard->_poll_once();
  write_head(repo.path(), "ref: refs/heads/\n");
  guard->_poll_once();

  EXPECT_EQ(switches,
            (std::vector<Switch>{
                {"dev", "main"}, {"feature/x", "dev"}, {"main", "feature/x"}, {"main", std::nullopt}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO Branch changed: main -> dev", "INFO Branch changed: dev -> feature/x",
                             "INFO Branch changed: feature/x -> None", "INFO Branch changed: None -> "}));
  EXPECT_EQ(guard->_branch_access_times.size(), 2u);  // the empty branch records no time
  // The time is recorded on arrival at a branch, under its directory name. main was only left,
  // never entered from a readable HEAD, and so has no entry.
  EXPECT_EQ(guard->_branch_access_times.at("dev"), kNow);
  EXPECT_EQ(guard->_branch_access_times.at("feature__x"), kNow);
}

TEST_F(PollTest, HeadVanishingWhileOnMain) {
  std::vector<Switch> switches;
  guard->on_branch_change = [&](const std::string& now, const std::optional<std::string>& before) {
    switches.push_back({now, before});
  };
  // The poll compares the values read, not the names it reports. main turning into nullopt is
  // therefore a switch, though the callback gets "main" both times, and the return of HEAD is a
  // second one.
  guard->_current_branch = "main";
  guard->_poll_once();
  write_head(repo.path(), "ref: refs/heads/main\n");
  guard->_poll_once();
  EXPECT_EQ(switches, (std::vector<Switch>{{"main", "main"}, {"main", std::nullopt}}));
}

// Runs `body` on a fresh loop.
template <typename F>
void on_loop(F body) {
  // A coroutine made from a lambda reads its captures through the lambda object. Taken by value,
  // body lives until the loop has finished, which the coroutine depends on.
  aio::Loop loop;
  loop.run_until_complete(body());
}

TEST_F(PollTest, TheLoopReportsASwitchAndSurvivesAFailingCallback) {
  // Polls every 10 ms instead of the default 2 seconds, to keep the test short.
  guard->check_interval = 0.01;
  write_head(repo.path(), "ref: refs/heads/main\n");
  LogScope log;
  int calls = 0;
  on_loop([&]() -> asio::awaitable<void> {
    // The callback holds a reference to this event, so the polling task has to be stopped before
    // the coroutine ends.
    aio::Event switched;
    guard->on_branch_change = [&](const std::string&, const std::optional<std::string>&) {
      ++calls;
      // Set before the throw; otherwise the wait below would run into its time limit.
      switched.set();
      throw std::runtime_error("boom");
    };
    co_await guard->start();
    co_await guard->start();  // running already: no second task, no second line
    EXPECT_TRUE(guard->has_task());
    write_head(repo.path(), "ref: refs/heads/dev\n");
    co_await aio::with_timeout(switched.wait(), 30s);
    // Later polls see the same branch and report nothing.
    for (int i = 0; i < 5; ++i) co_await aio::sleep(20ms);
    co_await guard->stop();
    EXPECT_FALSE(guard->has_task());
  });
  // One call, although several polls followed: the new branch is taken over even when the callback
  // throws. If it were not, each later poll would report the same switch again.
  EXPECT_EQ(calls, 1);
  const auto lines = log.lines();
  const std::vector<std::string> expected = {"INFO Started branchguard on branch: main",
                                             "INFO Branch changed: main -> dev",
                                             "ERROR Error in branchguard: boom", "INFO Stopped branchguard"};
  EXPECT_EQ(lines, expected);
}

TEST_F(PollTest, StopWithoutStartLogsOnlyTheStopLineAndRestartKeepsAccessTimes) {
  LogScope log;
  // stop() without a running task is allowed and still writes its line.
  on_loop([&]() -> asio::awaitable<void> { co_await guard->stop(); });
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Stopped branchguard"}));

  guard->_branch_access_times["old"] = days_ago(3);
  write_head(repo.path(), "ref: refs/heads/dev\n");
  on_loop([&]() -> asio::awaitable<void> {
    co_await guard->start();
    co_await guard->stop();
    // A second start after a stop must work on the same object. It must not clear the access times
    // either, since the age limit would then fall back to the file times.
    co_await guard->start();
    EXPECT_EQ(guard->_current_branch, "dev");
    co_await guard->stop();
  });
  EXPECT_EQ(guard->_branch_access_times.at("old"), days_ago(3));
  EXPECT_FALSE(guard->_running);
}

// --- retention ------------------------------------------------------------------------------------------

using RetentionTest = Fixture;

TEST_F(RetentionTest, NothingToListWithoutABranchesDirectory) {
  // A missing branches directory is an ordinary state before the first index exists, so these
  // calls answer with nothing rather than throw.
  EXPECT_TRUE(guard->list_branch_indexes().empty());
  EXPECT_EQ(guard->cleanup_old_branches(), 0);
  EXPECT_EQ(guard->cleanup_disk_quota(), 0);
  EXPECT_EQ(guard->get_merge_base_branch("x"), std::nullopt);
}

TEST_F(RetentionTest, ListingTakesDirectoriesWithAnIndexOnly) {
  const fs::path index = make_index(data.path(), "dev");
  ts::write_file(data / "branches" / "stray-file", "x");
  fs::create_directories(data / "branches" / "empty");
  // The link leads to a directory with an index, so following it would list dev a second time
  // under another name.
  fs::create_directory_symlink(data / "branches" / "dev", data / "branches" / "link");
  guard->_branch_access_times["dev"] = days_ago(2);
  const auto listed = guard->list_branch_indexes();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (BranchInfo{"dev", std::nullopt, days_ago(2), index}));

  // With no recorded time left, the listing falls back to the modification time of the index file.
  guard->_branch_access_times.clear();
  const auto by_time = guard->list_branch_indexes();
  ASSERT_EQ(by_time.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(index.c_str(), &info), 0);
  // The expected value is built with the same floating-point sum of seconds and fraction, because
  // comparing for equality leaves no room for another rounding.
  EXPECT_EQ(
      by_time[0].last_accessed,
      timefmt::from_timestamp(
          static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9, false));
  // With a count limit of 0 the listed index is over the limit. The stray file and the directory
  // without an index were never listed, so they must outlast even this.
  guard->max_branches = 0;
  guard->max_age_days = -1;
  guard->cleanup_old_branches();
  EXPECT_TRUE(fs::exists(data / "branches" / "stray-file"));
  EXPECT_TRUE(fs::exists(data / "branches" / "empty"));
}

TEST_F(RetentionTest, AgeLimitIsStrictInWholeDays) {
  make_index(data.path(), "old");
  make_index(data.path(), "recent");
  guard->_branch_access_times["old"] = days_ago(31);
  // 30 days and 23 hours count as 30 whole days, and 30 is not more than the limit of 30. The
  // other index, at 31, is over it.
  guard->_branch_access_times["recent"] = days_ago(30, 23);
  LogScope log;
  EXPECT_EQ(guard->cleanup_old_branches(), 1);
  EXPECT_FALSE(fs::exists(data / "branches" / "old"));
  EXPECT_TRUE(fs::exists(data / "branches" / "recent"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Branch old exceeds max age (31 days)",
                                                   "INFO Deleted branch index: old"}));
}

// The owner notes the branch it served until it followed a switch away from it: the listing and the
// age limit go by that time (the fixture's clock, kNow), kept under the branch's directory name.
TEST_F(RetentionTest, ABranchNotedAsUsedIsListedAndKeptByThatTime) {
  const fs::path index = make_index(data.path(), "feature__x");
  // At 40 days the index would go for its age. Noting the use under the real branch name must
  // replace this very entry, so the name has to be converted to feature__x first.
  guard->_branch_access_times["feature__x"] = days_ago(40);
  guard->note_branch_used("feature/x");
  const auto listed = guard->list_branch_indexes();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].last_accessed, kNow);
  EXPECT_EQ(guard->cleanup_old_branches(), 0);
  EXPECT_TRUE(fs::exists(index));
}

// Eleven indexes b00 (oldest) .. b10; b00 is the current branch.
void eleven_indexes(Branchguard& guard, const fs::path& data_dir, const fs::path& repo) {
  // Ages run from 20 days for b00 down to 10 for b10. All are below the limit of 30 days, so the
  // count limit of 10 is what removes an index.
  for (int i = 0; i <= 10; ++i) {
    const std::string name = "b" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    make_index(data_dir, name);
    guard._branch_access_times[name] = days_ago(20 - i);
  }
  write_head(repo, "ref: refs/heads/b00\n");
}

TEST_F(RetentionTest, CountLimitSparesTheCurrentBranch) {
  eleven_indexes(*guard, data.path(), repo.path());
  LogScope log;
  // Eleven indexes against a limit of ten means one has to go. b00 is the oldest but current, so
  // the choice falls on b01, the next in age.
  EXPECT_EQ(guard->cleanup_old_branches(), 1);
  EXPECT_TRUE(fs::exists(data / "branches" / "b00"));
  EXPECT_FALSE(fs::exists(data / "branches" / "b01"));
  EXPECT_EQ(guard->list_branch_indexes().size(), 10u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Branch b01 exceeds max count (11/10)",
                                                   "INFO Deleted branch index: b01"}));
}

// A poller whose removal of one directory fails as the operating system would fail it.
class FailingRemoval : public Branchguard {
 public:
  using Branchguard::Branchguard;
  // Holds the directory name to refuse, not a branch name.
  std::string refuse;

 protected:
  // The clean-ups reach the file system through this virtual method, so one failure can be staged
  // here while other directories are really removed.
  void _remove_branch_dir(const fs::path& directory) override {
    if (directory.filename() == refuse) {
      throw fs::filesystem_error("cannot remove all", directory,
                                 std::make_error_code(std::errc::permission_denied));
    }
    Branchguard::_remove_branch_dir(directory);
  }
};

TEST_F(RetentionTest, AFailedRemovalIsLoggedAndTheNextOldestGoes) {
  FailingRemoval failing(repo.path(), data.path());
  failing.clock = [] { return kNow; };
  failing.refuse = "b01";
  eleven_indexes(failing, data.path(), repo.path());
  LogScope log;
  // The failed b01 is not counted as removed, and the limit is still exceeded, so the clean-up
  // moves on to b02 and returns 1.
  EXPECT_EQ(failing.cleanup_old_branches(), 1);
  EXPECT_TRUE(fs::exists(data / "branches" / "b01"));
  EXPECT_FALSE(fs::exists(data / "branches" / "b02"));
  // The first line announces the removal and the second reports its failure; the size check comes
  // first because lines[1] is read without a bounds check.
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ERROR Failed to delete branch b01: [Errno 13] Permission denied: '" +
                          (data / "branches" / "b01").string() + "'");
}

TEST_F(RetentionTest, AHeldIndexIsNeverRemoved) {
  eleven_indexes(*guard, data.path(), repo.path());
  // b01 would be the one to go, as the test of the count limit shows. While the lease is held the
  // clean-up logs that it was kept and takes b02.
  auto lease = guard->hold_branch_index("b01");
  LogScope log;
  EXPECT_EQ(guard->cleanup_old_branches(), 1);
  EXPECT_TRUE(fs::exists(data / "branches" / "b01" / "index.db"));
  EXPECT_FALSE(fs::exists(data / "branches" / "b02"));
  EXPECT_EQ(log.lines()[1], "INFO Branch b01 index is in use; kept");

  lease.release();
  EXPECT_EQ(guard->cleanup_old_branches(), 0);  // ten left: within the limit
  // Ten indexes are now one too many. With the lease released, b01 is again the oldest that is not
  // current.
  guard->max_branches = 9;
  EXPECT_EQ(guard->cleanup_old_branches(), 1);
  EXPECT_FALSE(fs::exists(data / "branches" / "b01"));
}

// The lease holds across processes: a child process takes it, and the clean-ups of this process
// leave the index alone until the child has gone.
TEST_F(RetentionTest, ALeaseHeldByAnotherProcessProtectsTheIndex) {
  make_index(data.path(), "theirs", 1024);
  make_index(data.path(), "mine", 1024);
  guard->_branch_access_times["theirs"] = days_ago(100);
  guard->_branch_access_times["mine"] = days_ago(1);
  write_head(repo.path(), "ref: refs/heads/mine\n");
  // The pipe tells the parent that the child holds the lock. Without it the clean-up could run
  // before the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string lock = (data / "branches" / "theirs" / "index.lock").string();
    // The file is opened in the child itself. An flock lock belongs to the open file description,
    // and one opened before the fork would be shared with the parent.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    // The child leaves through _exit, so that it does not run the rest of the test program or the
    // destructors that delete the temporary directories.
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
    const char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child has written. The parent's own write end is already closed, so if the
  // child exits early the read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  // Two files of 1024 bytes are over a quota of 1024. mine is current and theirs is leased, so
  // nothing can be freed; the 100 days of theirs do not help the age limit either.
  guard->disk_quota_bytes = 1024;
  EXPECT_EQ(guard->cleanup_disk_quota(), 0);
  EXPECT_EQ(guard->cleanup_old_branches(), 0);
  EXPECT_TRUE(fs::exists(data / "branches" / "theirs" / "index.db"));

  ::kill(child, SIGKILL);
  // The kernel drops the lock when the child's descriptors are closed. Waiting for its end makes
  // sure this has happened before the next clean-up.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(guard->cleanup_disk_quota(), 1024);
  EXPECT_FALSE(fs::exists(data / "branches" / "theirs"));
}

// A lease that waited while a clean-up removed the directory holds the lock file that exists now,
// not the removed one.
TEST_F(RetentionTest, ALeaseThatWaitedForARemovalHoldsTheFreshDirectory) {
  const fs::path index = make_index(data.path(), "dev");
  const fs::path lock_path = index.parent_path() / "index.lock";
  // This descriptor plays the part of a running clean-up, with the exclusive lock on the
  // directory's lock file.
  const int cleanup = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(cleanup, 0);
  ASSERT_EQ(::flock(cleanup, LOCK_EX), 0);
  std::optional<halvet_mordane::monitors::BranchIndexLease> lease;
  std::thread worker([&] { lease.emplace(guard->hold_branch_index("dev")); });
  std::this_thread::sleep_for(50ms);  // lets the worker reach the lock; the outcome is the same if not
  // The directory goes while the lock is still held, and the close after it lets the worker
  // through. A worker that waited on the old file then holds a lock on a file that no longer has a
  // name, so it has to notice this and lock the new one.
  fs::remove_all(index.parent_path());
  ::close(cleanup);
  // The lease is written by the worker and may be read here only once the thread has ended.
  worker.join();
  ASSERT_TRUE(lease && lease->held());
  // Opened without O_CREAT, so a missing lock file fails the test. As a separate open of the file,
  // its flock conflicts with the lease even within one process.
  const int probe = ::open(lock_path.c_str(), O_RDWR);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);  // the file at the path now is the one held
  ::close(probe);
}

TEST_F(RetentionTest, ALeaseTakenAfterARemovalStartsAFreshDirectory) {
  make_index(data.path(), "dev");
  guard->_branch_access_times["dev"] = days_ago(100);
  EXPECT_EQ(guard->cleanup_old_branches(), 1);
  // Taking a lease creates the directory and its lock file again, so a branch can be held before
  // it has an index.
  const auto lease = guard->hold_branch_index("dev");
  EXPECT_TRUE(lease.held());
  EXPECT_EQ(lease.index_path(), data / "branches" / "dev" / "index.db");
  EXPECT_TRUE(fs::exists(data / "branches" / "dev" / "index.lock"));
}

// Whatever the umask, the most permissive one too, the lease's lock file is the owner's alone, also one
// that an older release left readable by others.
TEST_F(RetentionTest, TheLeaseLockIsOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 no bits are masked out, so the 0600 below has to come from the mode the
  // lease itself sets.
  const ts::ScopedUmask umask(0);
  const fs::path lock = data / "branches" / "dev" / "index.lock";
  {
    const auto lease = guard->hold_branch_index("dev");
    EXPECT_EQ(ts::mode_of(lock.c_str()), 0600);
  }
  // The lock file stays behind when the lease ends. The mode given at creation has no effect on an
  // existing file, so the next lease must tighten it explicitly.
  fs::permissions(lock, fs::perms(0644));
  const auto lease = guard->hold_branch_index("dev");
  EXPECT_TRUE(lease.held());
  EXPECT_EQ(ts::mode_of(lock.c_str()), 0600);
}

// 64 bits wide, because 3 * kGiB is 3221225472 and does not fit in a 32-bit int.
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

TEST_F(RetentionTest, DiskQuotaRemovesOldestUntilTheTotalFits) {
  for (const auto& [name, age] : {std::pair{"a", 3}, {"b", 2}, {"c", 1}}) {
    make_index(data.path(), name, kGiB);
    guard->_branch_access_times[name] = days_ago(age);
  }
  LogScope log;
  // 3 GiB lie against the default quota of 2 GiB. Removing a, the oldest, leaves exactly 2 GiB and
  // the clean-up stops. The files are sparse, so sizes must be taken from the file length, not
  // from the blocks in use.
  EXPECT_EQ(guard->cleanup_disk_quota(), kGiB);
  EXPECT_FALSE(fs::exists(data / "branches" / "a"));
  EXPECT_TRUE(fs::exists(data / "branches" / "b"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Freed 1073741824 bytes by deleting branch: a"}));
  EXPECT_EQ(guard->cleanup_disk_quota(), 0);  // exactly the quota now
}

TEST_F(RetentionTest, DiskQuotaNeverRemovesTheCurrentBranch) {
  // At 3 GiB this one index is over the quota by itself, and still the current branch is not given
  // up.
  make_index(data.path(), "main", 3 * kGiB);
  write_head(repo.path(), "ref: refs/heads/main\n");
  EXPECT_EQ(guard->cleanup_disk_quota(), 0);
  EXPECT_TRUE(fs::exists(data / "branches" / "main" / "index.db"));
}

TEST_F(RetentionTest, MergeBasePrefersMainMasterDevelop) {
  make_index(data.path(), "develop");
  make_index(data.path(), "master");
  // There is no main here, so the next preferred name wins: master comes before develop.
  EXPECT_EQ(guard->get_merge_base_branch("feature"), "master");
  fs::remove_all(data / "branches");
  make_index(data.path(), "x1");
  make_index(data.path(), "x2");
  const auto chosen = guard->get_merge_base_branch("feature");
  ASSERT_TRUE(chosen.has_value());
  // With none of the preferred names present some existing index is chosen. Which one is left
  // open, so both are accepted.
  EXPECT_TRUE(*chosen == "x1" || *chosen == "x2");
}

TEST_F(RetentionTest, CopySeedsATargetWithTheSourceContentModeAndTimes) {
  const fs::path source = guard->get_branch_db_path("main");
  make_database(source, 3);
  ::chmod(source.c_str(), 0640);
  // Access and modification time, both far in the past, so that a copied time cannot be mistaken
  // for the time of the copy.
  const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  const fs::path target = guard->get_branch_db_path("feature/x");
  // The target already has an index with 7 rows, so a result of 3 shows that it was replaced and
  // not merged.
  make_database(target, 7);
  // SQLite looks for a log under this name beside the database. Left in place, it would belong to
  // the old content and not to the copy.
  ts::write_file(target.string() + "-wal", "a stale log of the index being replaced");
  ts::write_file(target.parent_path() / "notes.txt", "kept");

  LogScope log;
  EXPECT_TRUE(guard->copy_branch_index("main", "feature/x"));
  EXPECT_EQ(count_rows(target), 3);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
  EXPECT_FALSE(fs::exists(target.string() + "-wal"));
  EXPECT_TRUE(fs::exists(target.parent_path() / "notes.txt"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Bootstrapped branch feature/x from main"}));
  // The seed looks as old as its source until someone writes it.
  guard->_branch_access_times.clear();
  // With no recorded access times the listing goes by the file time, which the copy took over from
  // its source.
  for (const auto& entry : guard->list_branch_indexes()) {
    if (entry.name == "feature__x") {
      EXPECT_EQ(entry.last_accessed, timefmt::from_timestamp(1600000000, false));
    }
  }
}

TEST_F(RetentionTest, CopyOfALiveIndexCarriesItsLoggedWrites) {
  const fs::path source = guard->get_branch_db_path("main");
  make_database(source, 1);
  sqlite3* live = nullptr;
  ASSERT_EQ(sqlite3_open(source.c_str(), &live), SQLITE_OK);
  // Without automatic checkpoints, and with the connection kept open, the two new rows stay in the
  // -wal file. Copying index.db alone would give 1 row instead of 3.
  ASSERT_EQ(sqlite3_exec(live,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "INSERT INTO files(path) VALUES ('a'); INSERT INTO files(path) VALUES ('b');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(fs::exists(source.string() + "-wal"));
  EXPECT_TRUE(guard->copy_branch_index("main", "dev"));
  EXPECT_EQ(count_rows(guard->get_branch_db_path("dev")), 3);
  // Closed only after the copy: closing the last connection writes the log back into the database
  // and removes it, which would take away what is being tested.
  sqlite3_close(live);
}

TEST_F(RetentionTest, CopyFailures) {
  LogScope log;
  // A missing source is answered with false alone: no log line, and no directory made for the
  // target.
  EXPECT_FALSE(guard->copy_branch_index("missing", "dev"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fs::exists(data / "branches" / "dev"));

  make_database(guard->get_branch_db_path("main"), 2);
  make_database(guard->get_branch_db_path("dev"), 5);
  {
    // While the target is leased its content may be in use, so the copy is refused and the 5 rows
    // stay.
    const auto lease = guard->hold_branch_index("dev");
    EXPECT_FALSE(guard->copy_branch_index("main", "dev"));
  }
  EXPECT_EQ(count_rows(guard->get_branch_db_path("dev")), 5);
  make_index(data.path(), "junk");
  // The name and place are right but the content is no database, so the copy fails partway. The
  // target must keep its rows, and no .tmp file may stay beside it.
  ts::write_file(guard->get_branch_db_path("junk"), "this is not a database, just some text of some length");
  EXPECT_FALSE(guard->copy_branch_index("junk", "dev"));
  EXPECT_EQ(count_rows(guard->get_branch_db_path("dev")), 5);
  const auto lines = log.lines();
  // Two lines for three failures, since the missing source was not logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR Failed to bootstrap branch dev: the target index is in use");
  EXPECT_TRUE(lines[1].starts_with("ERROR Failed to bootstrap branch dev: cannot copy the index"))
      << lines[1];
  for (const auto& entry : fs::directory_iterator(data / "branches" / "dev")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// Keeping a live index as a branch's: a consistent copy (what its log holds included) with the live
// file's mode but the time of the save, since the clean-ups take the file's time for when the branch
// was last used; a held branch index is left as it was.
TEST_F(RetentionTest, SaveKeepsALiveIndexAsABranchIndexDatedNow) {
  // The live index lies directly in the data directory, outside branches, so save_branch_index
  // takes a path as its source where copy_branch_index takes a branch name.
  const fs::path live = data / "index.db";
  make_database(live, 2);
  ::chmod(live.c_str(), 0640);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "INSERT INTO files(path) VALUES ('logged');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const timespec old_times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, live.c_str(), old_times, 0), 0);

  LogScope log;
  EXPECT_TRUE(guard->save_branch_index(live, "feature/y"));
  const fs::path kept = guard->get_branch_db_path("feature/y");
  // Two rows from the database file and one that is still in the log of the open writer.
  EXPECT_EQ(count_rows(kept), 3);
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // Unlike copy_branch_index, saving does not keep the source's time. With the old date the saved
  // index would look long unused to the age limit.
  EXPECT_GT(info.st_mtim.tv_sec, 1600000000);

  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO files(path) VALUES ('later');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    const auto lease = guard->hold_branch_index("feature/y");
    // The live index has 4 rows by now, but the leased one stays at 3 until the lease ends and a
    // further save succeeds.
    EXPECT_FALSE(guard->save_branch_index(live, "feature/y"));
  }
  EXPECT_EQ(count_rows(kept), 3);
  EXPECT_TRUE(guard->save_branch_index(live, "feature/y"));
  EXPECT_EQ(count_rows(kept), 4);
  // Unlike a copy, a save without a source is logged as an error.
  EXPECT_FALSE(guard->save_branch_index(data / "missing.db", "other"));
  sqlite3_close(writer);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO Saved the index of branch feature/y",
                             "ERROR Failed to save the index of branch feature/y: the target index is in use",
                             "INFO Saved the index of branch feature/y",
                             "ERROR Failed to save the index of branch other: there is no index to save",
                         }));
}

TEST_F(RetentionTest, RemovingOneBranchIndexSparesAHeldOne) {
  make_database(guard->get_branch_db_path("gone"), 1);
  make_database(guard->get_branch_db_path("held"), 1);
  const auto lease = guard->hold_branch_index("held");
  EXPECT_TRUE(guard->remove_branch_index("gone"));
  EXPECT_FALSE(fs::exists(data / "branches" / "gone"));
  // false covers both a leased index and one that does not exist, so a caller cannot tell the two
  // apart by the result.
  EXPECT_FALSE(guard->remove_branch_index("held"));
  EXPECT_EQ(count_rows(guard->get_branch_db_path("held")), 1);
  EXPECT_FALSE(guard->remove_branch_index("never"));
}

}  // namespace
