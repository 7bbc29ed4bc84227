// Construction of the indexer, its settings from the environment, the content hash, the change check
// of one file and the progress callback with its back-off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/utils/digest.h"
#include "support/log_capture.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::UnorderedElementsAreArray;

// Sets (or, with nothing, unsets) an environment variable for the life of the object.
class EnvGuard {
 public:
  // The old value is copied before the first set, because the pointer from getenv may not survive
  // a change of the environment.
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  // Puts back the earlier value, or unsets the variable if it had none.
  ~EnvGuard() { set(old_); }
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Nothing here means the variable was absent, which is kept apart from a variable set to an
  // empty string.
  std::optional<std::string> old_;
};

class ConstructionTest : public IndexerTest {
 protected:
  // Runs one callback round to its end: run() returns once the coroutine has finished.
  // asio::detached drops an exception that leaves the coroutine, so the tests judge by counters
  // and log entries instead.
  void invoke() {
    asio::io_context io;
    asio::co_spawn(io, indexer->_invoke_progress_callback(), asio::detached);
    io.run();
  }
};

TEST_F(ConstructionTest, SettingsFollowTheEnvironment) {
  struct Case {
    std::string variable;
    std::optional<std::string> value;
    int expected;
  };
  const int workers = default_parse_workers();
  // Whole numbers out of range go to the nearest bound, even those with too many digits for an
  // integer type: 100 workers become 64 and -5 become 1. Fractions and words give the default, as
  // does an unset variable; 8.5 is not rounded to 8.
  const std::vector<Case> cases = {
      {"MORDANE_PARSE_WORKERS", "0", 1},
      {"MORDANE_PARSE_WORKERS", "-5", 1},
      {"MORDANE_PARSE_WORKERS", "100", 64},
      {"MORDANE_PARSE_WORKERS", " 8 ", 8},
      {"MORDANE_PARSE_WORKERS", "8.5", workers},
      {"MORDANE_PARSE_WORKERS", "many", workers},
      {"MORDANE_PARSE_WORKERS", "", workers},
      {"MORDANE_PARSE_WORKERS", std::nullopt, workers},
      {"MORDANE_PARSE_WORKERS", "123456789012345678901234567890", 64},
      {"MORDANE_PARSE_WORKERS", "-123456789012345678901234567890", 1},
      {"MORDANE_PROGRESS_INTERVAL", "0", 1},
      {"MORDANE_PROGRESS_INTERVAL", "100000", 100000},
      {"MORDANE_PROGRESS_INTERVAL", "2.5", 50},
      {"MORDANE_PROGRESS_INTERVAL", std::nullopt, 50},
      {"MORDANE_DELTA_STREAMING_THRESHOLD", "5000", 1000},
      {"MORDANE_DELTA_STREAMING_THRESHOLD", "0", 1},
      {"MORDANE_DELTA_STREAMING_THRESHOLD", std::nullopt, 10},
      {"MORDANE_DELTA_STREAMING_THRESHOLD", "123456789012345678901234567890", 1000},
  };
  for (const Case& c : cases) {
    // The indexer was built before this guard sets the variable, so the getters must read the
    // environment when called. The guard ends with the iteration and leaves the next case a clean
    // start.
    EnvGuard guard(c.variable, c.value);
    int actual = c.variable == "MORDANE_PARSE_WORKERS"       ? indexer->parse_workers()
                 : c.variable == "MORDANE_PROGRESS_INTERVAL" ? indexer->progress_interval()
                                                             : indexer->delta_streaming_threshold();
    EXPECT_EQ(actual, c.expected) << c.variable << "=" << c.value.value_or("<unset>");
  }
  // The default worker count is checked by its properties, at least 2 and even, rather than as a
  // fixed number.
  EXPECT_GE(workers, 2);
  EXPECT_EQ(workers % 2, 0);
}

TEST_F(ConstructionTest, DefaultsOfTheConstructor) {
  EXPECT_THAT(indexer->_no_parser_languages(),
              UnorderedElementsAreArray({"config", "env", "shell", "makefile", "gosum", "gradle",
                                         "dockerfile", "gomod", "gitattributes", "gitignore"}));
  EXPECT_FALSE(indexer->_batch_controller);
  EXPECT_TRUE(indexer->_refresh_report_enabled);

  // Without a log path the errors go below the repository root, and the constructor creates the
  // directory for them.
  Indexer plain(repo, root);
  EXPECT_EQ(plain.error_logger.log_path, root / "memory/codebase-index/errors.jsonl");
  EXPECT_TRUE(fs::is_directory(root / "memory/codebase-index"));

  config::Config configured;
  // An empty list differs from a missing setting: it replaces the ten default languages with none.
  configured.index.set("no_parser_languages", nlohmann::ordered_json::array());
  // An empty log path means the default location, and the final false turns the refresh report
  // off.
  Indexer with_config(repo, root, std::filesystem::path(), configured, false);
  EXPECT_TRUE(with_config._no_parser_languages().empty());
  EXPECT_EQ(with_config.error_logger.log_path, root / "memory/codebase-index/errors.jsonl");
  EXPECT_FALSE(with_config._refresh_report_enabled);
}

// An indexer that follows the repository's configuration takes a saved change at its next pass; a
// value of the wrong kind, which would throw when read, leaves the settings it had.
TEST_F(ConstructionTest, AFollowedConfigurationIsTakenAtEachPassAndABadValueKeepsTheLastSettings) {
  const fs::path config_file = config::get_default_config_path(root);
  test_support::write_file(config_file, "index:\n  git_timeout_s: 3\n  no_parser_languages: [shell]\n");
  // Following reads the file straight away; the values below are there without a refresh.
  indexer->follow_configuration();
  EXPECT_EQ(indexer->_settings()->config->index.git_timeout_s(), 3.0);
  EXPECT_THAT(indexer->_no_parser_languages(), UnorderedElementsAreArray({"shell"}));

  test_support::write_file(config_file, "index:\n  git_timeout_s: 4\n  no_parser_languages: []\n");
  // Saving the file changes nothing by itself; the new values arrive with this call.
  indexer->_refresh_settings();
  EXPECT_EQ(indexer->_settings()->config->index.git_timeout_s(), 4.0);
  EXPECT_TRUE(indexer->_no_parser_languages().empty());

  test_support::LogCapture log("halvet_mordane.workers.indexer");
  // This is still valid YAML, but a list stands where a number is expected, so the failure comes
  // from reading the setting and not from parsing the file.
  test_support::write_file(config_file, "index:\n  git_timeout_s: [1, 2]\n");
  EXPECT_NO_THROW(indexer->_refresh_settings());
  // The value stays at the 4 taken last, rather than going back to a default.
  EXPECT_EQ(indexer->_settings()->config->index.git_timeout_s(), 4.0);
  const auto entries = log.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& entry) {
                            return entry.message.find("not taken from its configuration") !=
                                   std::string::npos;
                          }),
            1);
}

TEST_F(ConstructionTest, UncreatableLogDirectoryFailsTheConstruction) {
  // A regular file sits where the log's parent directory would have to be, so creating that
  // directory must fail.
  write("blocker", "a file where a directory should be");
  EXPECT_THROW(Indexer(repo, root, root / "blocker" / "errors.jsonl"), std::filesystem::filesystem_error);
}

// The error log goes below the repository: a link the repository commits on its way is refused
// before anything is made through it.
TEST_F(ConstructionTest, ALinkOnTheWayToTheLogFailsTheConstruction) {
  const fs::path outside = root.parent_path() / "outside";
  fs::create_directories(outside);
  // The default log path begins with memory, so this link would lead it out of the repository.
  fs::create_directory_symlink(outside, root / "memory");
  EXPECT_THROW(Indexer(repo, root), utils::ValueError);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ConstructionTest, ExtensionMap) {
  const auto& extensions = Indexer::LANGUAGE_EXTENSIONS();
  EXPECT_EQ(extensions.at(".tsx"), "tsx");
  EXPECT_EQ(extensions.at(".ts"), "typescript");
  EXPECT_EQ(extensions.at(".py"), "python");
  // Comparing addresses shows that repeated calls hand out one shared map and build no new one.
  EXPECT_EQ(&extensions, &Indexer::LANGUAGE_EXTENSIONS());
}

TEST_F(ConstructionTest, ContentHashIsSha256Hex) {
  EXPECT_EQ(Indexer::compute_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length of 3 keeps the zero byte and the b in the string; without it the literal would end
  // after the a, and the test could not tell whether the hash covers all bytes.
  EXPECT_EQ(Indexer::compute_hash(std::string("a\0b", 3)), utils::digest::sha256_hex(std::string("a\0b", 3)));
}

TEST_F(ConstructionTest, NeedsReindexComparesTheRecordedTime) {
  const fs::path path = write("a.py", "def a():\n    return 1\n");
  EXPECT_TRUE(indexer->needs_reindex(path));  // not indexed yet
  ASSERT_TRUE(index("a.py"));
  EXPECT_FALSE(indexer->needs_reindex(path));

  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Keeps the access time and sets the modification time back one second. The content stays the
  // same, so the time alone decides, and it is compared for equality, not for being newer.
  struct timespec back[2] = {status.st_atim, status.st_mtim};
  back[1].tv_sec -= 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), back, 0), 0);
  EXPECT_TRUE(indexer->needs_reindex(path));  // an older time is a change too

  // Without a recorded time there is nothing to compare, and the file counts as changed.
  testing_database(repo).execute("UPDATE files SET file_mtime = NULL");
  EXPECT_TRUE(indexer->needs_reindex(path));
  // A file that no longer exists is answered with false, not with an exception.
  EXPECT_FALSE(indexer->needs_reindex(root / "gone.py"));
  test_support::write_file(dir / "outside.py", "x = 1\n");
  // This file exists and was never indexed, yet it lies outside the root and is not offered for
  // indexing.
  EXPECT_FALSE(indexer->needs_reindex(dir / "outside.py"));
}

TEST_F(ConstructionTest, ProgressCallbackBacksOffAfterThreeFailuresInARow) {
  test_support::LogCapture log("halvet_mordane.workers.indexer");
  int calls = 0;
  const IndexStats* seen = nullptr;
  bool fail = true;
  // The callback counts its calls and keeps the address of the record it is given, so the test can
  // check both how often it ran and which object it saw.
  indexer->set_progress_callback([&](IndexStats& stats) -> asio::awaitable<void> {
    ++calls;
    seen = &stats;
    if (fail) throw std::runtime_error("callback broke");
    co_return;
  });
  // The third failure in a row disables the callback, so the fourth round does not reach it and
  // calls stays at 3.
  for (int i = 0; i < 4; ++i) invoke();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seen, &indexer->stats);  // the live record, not a copy
  EXPECT_EQ(log.count("Progress callback failed (1/3)"), 1);
  EXPECT_EQ(log.count("Progress callback failed (2/3)"), 1);
  EXPECT_EQ(log.count("Progress callback disabled after 3 failures"), 1);

  // Installing it again (the same callback) makes it run again.
  indexer->set_progress_callback(indexer->_progress_callback);
  fail = false;
  invoke();
  EXPECT_EQ(calls, 4);
  // A success clears the count, so three new failures in a row would be needed to disable it
  // again.
  EXPECT_EQ(indexer->_progress_callback_failures, 0);
}

TEST_F(ConstructionTest, SuccessResetsTheFailureCount) {
  // Failure, success, failure, failure: the count runs 1, 0, 1, 2. Three rounds fail in total, but
  // never three in a row, so all four calls take place.
  std::vector<bool> outcomes = {false, true, false, false};
  std::size_t call = 0;
  indexer->set_progress_callback([&](IndexStats&) -> asio::awaitable<void> {
    if (!outcomes[call++]) throw std::runtime_error("no");
    co_return;
  });
  for (int i = 0; i < 4; ++i) invoke();
  EXPECT_EQ(indexer->_progress_callback_failures, 2);
  EXPECT_EQ(call, 4u);

  // A null callback removes the installed one, so the round below leaves the call count at 4.
  indexer->set_progress_callback(nullptr);
  invoke();  // returns at once
  EXPECT_EQ(call, 4u);
}

}  // namespace
}  // namespace halvet_mordane::workers::testing
