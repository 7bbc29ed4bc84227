/*
 * Exercises a logging library mostly by logging real records and reading back the files, standard
 * error or an in-memory handler they reach. A record goes from a named logger up to the handlers
 * of its ancestors, and from there straight to a rotating file or through a bounded queue; inside
 * a worker's scope it goes to that worker's own file instead. Because queued records reach the
 * disk late, the queued tests call shutdown_logging before they read a file. The root logger, the
 * worker set-ups, the overflow clock and the environment belong to the whole process, so the
 * fixture resets them around each of its tests.
 */
#include "halvet_mordane/journalkit/journalkit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/journalkit/worker_executor.h"
#include "support/scoped_umask.h"

namespace jk = halvet_mordane::journalkit;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message part of every line of a log file.
std::vector<std::string> messages_of(const fs::path& path) {
  // Cuts after the third " - ", the one that follows time, logger name and level, so a message
  // that holds " - " itself stays whole. A line with no separator is kept as it is, which lets the
  // rotation test use this on a bare "%(message)s" format. The further lines of a multi-line
  // record come out as entries of their own.
  std::vector<std::string> messages;
  for (const std::string& line : lines_of(path)) {
    const std::size_t at = line.find(" - ", line.find(" - ", line.find(" - ") + 3) + 3);
    messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  return messages;
}

// An empty optional removes the variable instead of setting it to "", so a value saved with
// getenv_opt can be put back exactly, unset included.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Sets a file's modification time to `seconds` since the epoch.
void set_mtime(const fs::path& path, double seconds) {
  // Access and modification time are both set, to whole seconds; any fraction in `seconds` is cut
  // off by the cast.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // With AT_SYMLINK_NOFOLLOW a link's own time would change, not its target's. A failed ASSERT
  // here returns from this helper only; the calling test is marked as failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void touch(const fs::path& path, double mtime) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, before the time is set. A stream
  // still open would flush its byte later and move the modification time back to the present.
  std::ofstream(path) << "x";
  set_mtime(path, mtime);
}

// Builds a record without going through a logger, for tests that call a formatter, handler or
// queue directly. The logger name is passed as a view, so give it a string that outlives the
// record, such as the literals used here.
jk::Record record_at(std::string_view logger, jk::Level level, std::string message, std::time_t when = 0) {
  return jk::Record{logger, level, std::chrono::system_clock::from_time_t(when), std::move(message), {}};
}

// Every test starts from an unconfigured process with its own temporary state home.
class JournalkitTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side apart. The
    // directory is removed before it is made because an earlier process with the same id may have
    // left one behind.
    dir_ = fs::temp_directory_path() / ("journalkit_test_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The variables are saved before the first one is overwritten. HOME is saved too, though only
    // the log directory test changes it, so TearDown can restore all three without knowing which
    // test ran.
    saved_state_home_ = getenv_opt("XDG_STATE_HOME");
    saved_home_ = getenv_opt("HOME");
    saved_console_ = getenv_opt("HALVET_LOG_CONSOLE");
    set_env("XDG_STATE_HOME", (dir_ / "state").string());
    set_env("HALVET_LOG_CONSOLE", std::nullopt);
    reset_logging();
  }

  void TearDown() override {
    // Logging is shut down and its handlers dropped before the directory goes, so that nothing is
    // still writing to a log file while remove_all runs.
    reset_logging();
    set_env("XDG_STATE_HOME", saved_state_home_);
    set_env("HOME", saved_home_);
    set_env("HALVET_LOG_CONSOLE", saved_console_);
    fs::remove_all(dir_);
  }

  static std::optional<std::string> getenv_opt(const char* name) {
    // The value is copied at once, since a later setenv or unsetenv may invalidate the pointer
    // getenv returned. A variable set to "" stays distinct from an unset one.
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  static void reset_logging() {
    jk::shutdown_logging();
    // These are the only worker names the tests set up successfully; a test that adds another must
    // remove it itself or extend this list. Levels and handlers of named loggers are not undone
    // here either: get_logger gives the same object for a name each time, so a test that changes
    // one has to change it back.
    for (const char* repo : {"repo-a", "repo-b"}) jk::remove_worker_logging(repo);
    jk::root_logger().clear_handlers();
    jk::root_logger().set_level(jk::Level::warning);
    // The overflow test installs a clock that refers to one of its local variables, so the clock
    // must be gone before another test can overflow a queue.
    jk::set_overflow_clock(nullptr);
  }

  static jk::LogSettings settings(std::string level = "INFO") {
    jk::LogSettings s;
    s.log_level = std::move(level);
    return s;
  }

  fs::path dir_;
  std::optional<std::string> saved_state_home_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_console_;
};

// --- levels and line format ----------------------------------------------------------------------

TEST(Levels, LookupByName) {
  // Names match in upper case only, so "debug" finds nothing here, while setup_logging does accept
  // "debug" as a configured level. WARN and FATAL are second names of warning and critical. A
  // number without a name of its own is still printable, as "Level 25".
  EXPECT_EQ(jk::level_from_name("DEBUG"), jk::Level::debug);
  EXPECT_EQ(jk::level_from_name("WARN"), jk::Level::warning);
  EXPECT_EQ(jk::level_from_name("FATAL"), jk::Level::critical);
  EXPECT_EQ(jk::level_from_name("NOTSET"), jk::Level::notset);
  EXPECT_EQ(jk::level_from_name("debug"), std::nullopt);
  EXPECT_EQ(jk::level_from_name("VERBOSE"), std::nullopt);
  EXPECT_EQ(jk::level_name(jk::Level::warning), "WARNING");
  EXPECT_EQ(jk::level_name(static_cast<jk::Level>(25)), "Level 25");
}

TEST(Formatter, FillsTheLineFormat) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const jk::Formatter formatter = jk::build_formatter();
  // 1704164645 is 11045 seconds after midnight UTC of 2 January 2024, and 11045 = 3 * 3600 + 4 *
  // 60 + 5, hence 03:04:05. The zone is set to UTC above so that the expected text holds on every
  // machine. The "100% full" shows that a percent sign in a finished message is not read as a
  // format directive.
  jk::Record record =
      record_at("halvet_mordane.storage.database", jk::Level::warning, "disk 100% full", 1704164645);
  EXPECT_EQ(formatter.format(record),
            "2024-01-02 03:04:05 - halvet_mordane.storage.database - WARNING - disk 100% full");
  record.exception_text = "std::runtime_error: boom";
  EXPECT_EQ(formatter.format(record),
            "2024-01-02 03:04:05 - halvet_mordane.storage.database - WARNING - disk 100% full\n"
            "std::runtime_error: boom");
  EXPECT_EQ(jk::Formatter("%(levelname)s|%%|%(message)s").format(record_at("x", jk::Level::info, "m")),
            "INFO|%|m");
  // An unsupported field is refused when the formatter is built, so a bad format shows up at
  // set-up and not at the first record.
  EXPECT_THROW(jk::Formatter("%(thread)s"), std::invalid_argument);
  // Without a date format of its own, a handler's times go to the millisecond.
  record.created += std::chrono::milliseconds(7);
  // The text set above would otherwise be written on a line below this record too. The 7
  // milliseconds come out padded to three digits after a comma, as ",007".
  record.exception_text.clear();
  EXPECT_EQ(jk::Formatter::with_default_time("%(asctime)s %(message)s").format(record),
            "2024-01-02 03:04:05,007 disk 100% full");
}

TEST(Formatter, DescribesNestedExceptions) {
  try {
    try {
      throw std::out_of_range("inner");
    } catch (...) {
      // throw_with_nested throws an unnamed library type derived from runtime_error, whose name
      // differs between standard libraries. So the outer exception is checked by its message only,
      // the inner one by type and message.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    const std::string text = jk::describe_exception(std::current_exception());
    EXPECT_THAT(text, HasSubstr("outer"));
    EXPECT_THAT(text, HasSubstr("\nCaused by: std::out_of_range: inner"));
  }
  try {
    throw 7;
  } catch (...) {
    // A thrown value that is no std::exception has no message to ask for, so the description is
    // the name of its type alone.
    EXPECT_EQ(jk::describe_exception(std::current_exception()), "int");
  }
}

// --- loggers -------------------------------------------------------------------------------------

// Collects what reaches it.
class ListHandler : public jk::Handler {
 public:
  using jk::Handler::Handler;
  // Filled in the thread that logs, with no queue between, so a test can read it right after the
  // logging call.
  std::vector<std::string> lines;

 protected:
  void emit(const jk::Record& record) override { lines.push_back(format(record)); }
};

TEST_F(JournalkitTest, LoggersFormAHierarchyByDottedName) {
  jk::Logger& db = jk::get_logger("halvet_mordane.storage.database");
  EXPECT_EQ(&db, &jk::get_logger("halvet_mordane.storage.database"));
  EXPECT_EQ(db.parent(), &jk::get_logger("halvet_mordane.storage"));
  EXPECT_EQ(jk::get_logger("halvet_mordane").parent(), &jk::root_logger());
  EXPECT_EQ(&jk::get_logger(""), &jk::root_logger());
  EXPECT_EQ(jk::root_logger().name(), "root");

  auto root_handler = std::make_shared<ListHandler>();
  // The error level belongs to this handler, not to the logger: of the records that climb from the
  // database logger to the root, it takes only "failed", while the root's handler also gets the
  // info line.
  auto storage_handler = std::make_shared<ListHandler>(jk::Level::error);
  jk::root_logger().add_handler(root_handler);
  jk::root_logger().add_handler(root_handler);  // a handler is attached once
  jk::get_logger("halvet_mordane.storage").add_handler(storage_handler);
  jk::root_logger().set_level(jk::Level::info);

  // The database logger has no level of its own, so the nearest ancestor's applies. Under the
  // root's info the debug call is dropped and the next two pass; once the storage logger is set to
  // warning, the last info call is dropped as well. That leaves two lines at the root, which would
  // be four if the handler had been attached twice.
  db.debug("hidden %d", 1);
  db.info("opened %s with %d tables", std::string("index.db"), 12);
  db.error("failed");
  jk::get_logger("halvet_mordane.storage").set_level(jk::Level::warning);
  db.info("now hidden");
  // The fixture clears only the root's handlers, so this one has to be detached here or it would
  // receive records of later tests.
  jk::get_logger("halvet_mordane.storage").clear_handlers();

  ASSERT_EQ(root_handler->lines.size(), 2u);
  EXPECT_THAT(root_handler->lines[0], testing::EndsWith(" - halvet_mordane.storage.database - INFO - opened "
                                                        "index.db with 12 tables"));
  EXPECT_THAT(root_handler->lines[1], testing::EndsWith(" - ERROR - failed"));
  ASSERT_EQ(storage_handler->lines.size(), 1u);
  EXPECT_THAT(storage_handler->lines[0], testing::EndsWith(" - ERROR - failed"));
  // With notset the logger takes its level from its parent again; left at warning, it would
  // silence info records of the loggers below it in later tests of this process.
  jk::get_logger("halvet_mordane.storage").set_level(jk::Level::notset);
}

// A string given for %d is found only when the message is built, while the program runs. The
// failure goes to standard error with the unfilled format quoted, the caller sees no exception,
// and no handler receives a half-made line.
TEST_F(JournalkitTest, BadFormatIsReportedNotThrown) {
  auto handler = std::make_shared<ListHandler>();
  jk::root_logger().add_handler(handler);
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(jk::get_logger("t").warning("%d items", std::string("many")));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("--- Logging error ---"));
  EXPECT_THAT(err, HasSubstr("'%d items'"));
  EXPECT_TRUE(handler->lines.empty());
}

TEST_F(JournalkitTest, ExceptionIsWrittenUnderTheRecord) {
  auto handler = std::make_shared<ListHandler>();
  jk::root_logger().add_handler(handler);
  try {
    throw std::invalid_argument("bad path");
  } catch (const std::exception&) {
    // exception() logs at ERROR and takes the exception being handled at that moment, without
    // being passed it, which is why the call stands inside the catch block.
    jk::get_logger("t").exception("Indexing %s failed", "a.py");
  }
  ASSERT_EQ(handler->lines.size(), 1u);
  EXPECT_THAT(handler->lines[0], testing::EndsWith(" - t - ERROR - Indexing a.py failed\n"
                                                   "std::invalid_argument: bad path"));
}

// With no handler on the logger or above it, a warning is written to standard error in the usual
// line format instead of being lost. The info record does not pass: reset_logging left the root at
// warning.
TEST_F(JournalkitTest, WithoutHandlersWarningsReachStandardError) {
  testing::internal::CaptureStderr();
  jk::get_logger("lonely").info("quiet");
  jk::get_logger("lonely").warning("loud");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(" - lonely - WARNING - loud\n"));
  EXPECT_THAT(err, Not(HasSubstr("quiet")));
}

// --- rotation ------------------------------------------------------------------------------------

TEST_F(JournalkitTest, RotatesBySizeKeepingNumberedBackupsNewestFirst) {
  const fs::path log = dir_ / "r.log";
  auto handler = jk::make_rotating_handler(log, 120, 2, jk::Level::notset);
  // A bare message makes the sizes exact: 49 characters and a line feed, with no time or name
  // added.
  handler->set_formatter(jk::Formatter("%(message)s"));
  // Each entry is 50 bytes with its line feed: two fit below 120, the third would reach it.
  for (int i = 1; i <= 7; ++i) handler->handle(record_at("t", jk::Level::info, fmt::format("{:0>49}", i)));
  // Records 1 and 2 fill 100 bytes, and 3 would bring them to 150, so the file is rolled first.
  // The same happens at 5 and at 7, giving the groups 1-2, 3-4, 5-6 and 7. With two backups the
  // oldest group has been dropped, and the number 7 is alone in the current file.
  EXPECT_EQ(messages_of(log), (std::vector<std::string>{fmt::format("{:0>49}", 7)}));
  EXPECT_EQ(lines_of(dir_ / "r.log.1"),
            (std::vector<std::string>{fmt::format("{:0>49}", 5), fmt::format("{:0>49}", 6)}));
  EXPECT_EQ(lines_of(dir_ / "r.log.2"),
            (std::vector<std::string>{fmt::format("{:0>49}", 3), fmt::format("{:0>49}", 4)}));
  EXPECT_FALSE(fs::exists(dir_ / "r.log.3"));
}

// A size of 0 means no limit, even with backups allowed. With 0 backups a limit is not applied
// either: the second record already takes n.log past 60 bytes, yet all ten lines must still be
// there, so the file is neither rolled nor cut short.
TEST_F(JournalkitTest, NoRotationWithoutSizeOrBackups) {
  auto unlimited = jk::make_rotating_handler(dir_ / "u.log", 0, 3, jk::Level::notset);
  auto no_backups = jk::make_rotating_handler(dir_ / "n.log", 60, 0, jk::Level::notset);
  for (int i = 0; i < 10; ++i) {
    unlimited->handle(record_at("t", jk::Level::info, std::string(40, 'u')));
    no_backups->handle(record_at("t", jk::Level::info, std::string(40, 'n')));
  }
  EXPECT_EQ(lines_of(dir_ / "u.log").size(), 10u);
  EXPECT_EQ(lines_of(dir_ / "n.log").size(), 10u);
  EXPECT_FALSE(fs::exists(dir_ / "u.log.1"));
  EXPECT_FALSE(fs::exists(dir_ / "n.log.1"));
}

// The handler does not make the parent directory. Code that builds one directly has to create the
// directory first, as the daemon tests below do; setup_logging and setup_worker_logging make
// theirs.
TEST_F(JournalkitTest, UnopenableLogFileIsAnError) {
  EXPECT_THROW(jk::make_rotating_handler(dir_ / "missing" / "x.log", 0, 0, jk::Level::notset),
               std::system_error);
}

TEST_F(JournalkitTest, ALinkAtTheLogFileIsRefusedNotFollowed) {
  { std::ofstream(dir_ / "victim") << "kept"; }
  fs::create_symlink(dir_ / "victim", dir_ / "x.log");
  // EXPECT_THROW could not look at the error code, so the exception is caught by hand, and
  // ADD_FAILURE covers the case where nothing is thrown. ELOOP is what open reports for a link
  // when told not to follow it. The target must keep its text, neither emptied nor added to.
  try {
    jk::make_rotating_handler(dir_ / "x.log", 0, 0, jk::Level::notset);
    ADD_FAILURE() << "the link was opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ELOOP);
  }
  EXPECT_EQ(read_file(dir_ / "victim"), "kept");
}

// The logs quote requests, paths and source: whatever the umask, even one that lets anyone read and
// write, every log file is its owner's alone (a rotated one too, and one an older release left
// readable), and the directories made for them are 0700.
TEST_F(JournalkitTest, LogFilesAndTheirDirectoriesAreTheOwnersAloneWhateverTheUmask) {
  // A umask of 0 takes no permission bits away, so a file or directory created without an explicit
  // narrow mode would show up here as readable by others.
  const halvet_mordane::test_support::ScopedUmask umask(0);
  const auto mode = [](const fs::path& path) { return halvet_mordane::test_support::mode_of(path.c_str()); };

  auto handler = jk::make_rotating_handler(dir_ / "r.log", 120, 2, jk::Level::notset);
  handler->set_formatter(jk::Formatter("%(message)s"));
  // Five records of 50 bytes against a limit of 120 give the groups 1-2, 3-4 and 5, just enough
  // for both backups to exist when their modes are checked.
  for (int i = 1; i <= 5; ++i) handler->handle(record_at("t", jk::Level::info, std::string(49, 'x')));
  for (const char* name : {"r.log", "r.log.1", "r.log.2"}) EXPECT_EQ(mode(dir_ / name), 0600) << name;

  { std::ofstream(dir_ / "old.log") << "before\n"; }
  fs::permissions(dir_ / "old.log", fs::perms(0644));
  // Opening an existing log narrows its mode from 0644 to 0600; the mode given at creation has no
  // effect on a file that is already there.
  auto older = jk::make_rotating_handler(dir_ / "old.log", 0, 0, jk::Level::notset);
  EXPECT_EQ(mode(dir_ / "old.log"), 0600);

  jk::setup_worker_logging(settings(), dir_ / "workers" / "logs", "repo-a");
  jk::root_logger().info("worker line");
  jk::setup_logging(settings(), dir_ / "queued" / "logs");
  jk::shutdown_logging();
  // The list names the parents as well as the last directory, since each level made on the way
  // must be 0700.
  for (const fs::path& directory :
       {dir_ / "workers", dir_ / "workers" / "logs", dir_ / "workers" / "logs" / "repo-a", dir_ / "queued",
        dir_ / "queued" / "logs"}) {
    EXPECT_EQ(mode(directory), 0700) << directory;
  }
  for (const fs::path& file :
       {dir_ / "workers" / "logs" / "repo-a" / "worker.log", dir_ / "queued" / "logs" / "service.log"}) {
    EXPECT_EQ(mode(file), 0600) << file;
  }
}

// --- the bounded queue ---------------------------------------------------------------------------

TEST_F(JournalkitTest, FullQueueDropsAndWarnsAtMostOncePerInterval) {
  double now = 1000.0;
  // The clock reads `now` by reference, so log_at moves time by assigning to it and the test
  // covers a minute without waiting.
  jk::set_overflow_clock([&] { return now; });
  auto queue = std::make_shared<jk::LogQueue>(2);  // no listener: nothing drains it
  jk::QueueHandler handler(queue, std::make_shared<const jk::HandlerList>());
  const auto log_at = [&](double when) {
    now = when;
    handler.handle(record_at("t", jk::Level::info, "m"));
  };
  testing::internal::CaptureStderr();
  // Two records fill the queue and the third, at 1000, is dropped and reported as 1. The drops at
  // 1010 and 1059.9 fall within 60 seconds of that report and are only counted. At 1060 the
  // interval has just passed, so that drop is reported with the two silent ones: 3, not 4, because
  // the count starts again after each report.
  log_at(1000.0);
  log_at(1000.0);  // the queue is full now
  log_at(1000.0);  // first drop: reported at once
  const std::string first = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  log_at(1010.0);
  log_at(1059.9);
  const std::string quiet = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  log_at(1060.0);
  const std::string second = testing::internal::GetCapturedStderr();

  EXPECT_EQ(first, "WARNING: Log queue full, dropped 1 messages. This may indicate a logging bottleneck.\n");
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(second, "WARNING: Log queue full, dropped 3 messages. This may indicate a logging bottleneck.\n");
  // Dropping applies to the new record; the two queued before stay in place.
  EXPECT_EQ(queue->size(), 2u);
}

TEST_F(JournalkitTest, QueueWithoutBoundNeverDrops) {
  // Zero and negative bounds both mean no limit, not a queue that refuses everything.
  for (std::int64_t bound : {0, -5}) {
    jk::LogQueue queue(bound);
    for (int i = 0; i < 20000; ++i)
      ASSERT_TRUE(queue.try_put({record_at("t", jk::Level::info, "m"), nullptr}));
    EXPECT_EQ(queue.size(), 20000u);
  }
}

// --- the queued set-up ---------------------------------------------------------------------------

TEST_F(JournalkitTest, SetupLoggingWritesThroughTheQueueAndDrainsAtShutdown) {
  const fs::path logs = dir_ / "logs";
  jk::Logger& root = jk::setup_logging(settings("debug"), logs);
  EXPECT_EQ(&root, &jk::root_logger());
  EXPECT_EQ(jk::get_current_log_path(), logs / "service.log");
  EXPECT_EQ(root.level(), jk::Level::debug);
  ASSERT_EQ(root.handlers()->size(), 1u);
  // The file is not attached to the root itself. The only handler there puts records in the queue,
  // so a logging call does not wait for the disk.
  EXPECT_NE(dynamic_cast<jk::QueueHandler*>(root.handlers()->front().get()), nullptr);

  jk::Logger& log = jk::get_logger("halvet_mordane.workers.indexer");
  for (int i = 0; i < 500; ++i) log.debug("record %d", i);
  // Shutting down writes out what is still queued before it returns, so the file can be read at
  // once: 500 records and the opening line make 501.
  jk::shutdown_logging();
  EXPECT_EQ(jk::get_current_log_path(), std::nullopt);

  const std::vector<std::string> lines = lines_of(logs / "service.log");
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_THAT(lines[0], testing::EndsWith(" - root - INFO - Logging initialized: " +
                                          (logs / "service.log").string() + " (level=debug)"));
  // The name starts right after 19 characters of time, which shows that this set-up writes whole
  // seconds and no milliseconds.
  EXPECT_EQ(lines[0].find(" - root"), std::string("2024-01-02 03:04:05").size());
  EXPECT_THAT(lines[500], testing::EndsWith(" - halvet_mordane.workers.indexer - DEBUG - record 499"));

  // Records logged after the shutdown go nowhere, and nothing breaks.
  EXPECT_NO_THROW(log.info("after shutdown"));
  jk::shutdown_logging();
}

TEST_F(JournalkitTest, ConfiguredLevelNames) {
  struct Case {
    std::string configured;
    jk::Level level;
    bool init_line_written;
  };
  // The opening line is an INFO record, so it is missing from the file at warning and above. It
  // quotes the configured text, not the level found from it: "verbose" is unknown, falls back to
  // info, and is still written as "level=verbose".
  for (const Case& c : std::vector<Case>{{"debug", jk::Level::debug, true},
                                         {"warn", jk::Level::warning, false},
                                         {"verbose", jk::Level::info, true},
                                         {"ERROR", jk::Level::error, false}}) {
    const fs::path logs = dir_ / ("logs-" + c.configured);
    jk::setup_logging(settings(c.configured), logs);
    EXPECT_EQ(jk::root_logger().level(), c.level) << c.configured;
    jk::shutdown_logging();
    const std::string content = read_file(logs / "service.log");
    EXPECT_EQ(content.find("(level=" + c.configured + ")") != std::string::npos, c.init_line_written)
        << c.configured << ": " << content;
  }
}

TEST_F(JournalkitTest, SetupTwiceDrainsTheFirstAndKeepsOneQueueHandler) {
  jk::setup_logging(settings(), dir_ / "one");
  jk::get_logger("t").warning("to the first");
  // The second set-up has to finish the first one's queue and take its handler off the root.
  // Otherwise the first record could be lost, or the second one would be written to both files.
  jk::setup_logging(settings(), dir_ / "two");
  jk::get_logger("t").warning("to the second");
  EXPECT_EQ(jk::root_logger().handlers()->size(), 1u);
  jk::shutdown_logging();
  EXPECT_THAT(read_file(dir_ / "one" / "service.log"), HasSubstr("to the first"));
  EXPECT_THAT(read_file(dir_ / "one" / "service.log"), Not(HasSubstr("to the second")));
  EXPECT_THAT(read_file(dir_ / "two" / "service.log"), HasSubstr("to the second"));
}

TEST_F(JournalkitTest, MaxSizeInMebibytes) {
  jk::LogSettings half = settings();
  half.log_max_size_mb = 0.5;
  half.log_backup_count = 1;
  jk::LogSettings off = half;
  off.log_max_size_mb = 0;
  jk::Logger& log = jk::get_logger("t");
  for (const auto& [name, s] : {std::pair{"half", half}, std::pair{"off", off}}) {
    const fs::path logs = dir_ / name;
    jk::setup_logging(s, logs);
    const std::string payload(1000, 'x');
    // A line is 19 characters of time, 3 separators of 3, "t", "WARNING", 1000 of payload and a
    // line feed: 1037 bytes, or 622200 for all 600. Half a mebibyte is 524288, so the file rolls
    // exactly once, and the backup ends less than one line short of the limit, hence the margin of
    // 1100. With size 0 everything stays in one file of over 600000 bytes.
    for (int i = 0; i < 600; ++i) log.warning("%s", payload);  // about 600 KB
    jk::shutdown_logging();
    if (std::string(name) == "half") {
      ASSERT_TRUE(fs::exists(logs / "service.log.1"));
      EXPECT_LT(fs::file_size(logs / "service.log.1"), 524288u);
      EXPECT_GT(fs::file_size(logs / "service.log.1"), 524288u - 1100);
    } else {
      EXPECT_FALSE(fs::exists(logs / "service.log.1"));
      EXPECT_GT(fs::file_size(logs / "service.log"), 600000u);
    }
  }
}

TEST_F(JournalkitTest, ConsoleOnlyWhenTheSwitchIsExactlyOne) {
  for (const char* value : {"true", "yes", "1"}) {
    set_env("HALVET_LOG_CONSOLE", std::string(value));
    // The capture spans set-up and shutdown: the variable must be set before set-up, and shutdown
    // empties the queue, so a line still waiting there is counted too.
    testing::internal::CaptureStderr();
    jk::setup_logging(settings(), dir_ / "logs");
    jk::get_logger("t").warning("console check %s", value);
    jk::shutdown_logging();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("console check") != std::string::npos, std::string(value) == "1")
        << value << ": " << err;
  }
}

TEST_F(JournalkitTest, UnusableSettingsFailTheSetup) {
  jk::LogSettings bad = settings();
  bad.log_max_size_mb = std::numeric_limits<double>::infinity();
  EXPECT_THROW(jk::setup_logging(bad, dir_ / "logs"), std::invalid_argument);
  // A plain file standing where a parent directory is needed makes creating the log directory
  // fail, and that error reaches the caller.
  std::ofstream(dir_ / "file") << "not a directory";
  EXPECT_THROW(jk::setup_logging(settings(), dir_ / "file" / "logs"), std::filesystem::filesystem_error);
}

// The early file log configures once per process, so all of its behaviour is one test.
TEST_F(JournalkitTest, InitLoggingConfiguresOnceBesideAQueuedSetup) {
  jk::setup_logging(settings(), dir_ / "queued");
  const fs::path log_dir = dir_ / "state" / "halvet-mordane" / "logs";

  const fs::path first = jk::init_logging("mcp.log", jk::Level::debug);
  EXPECT_EQ(first, log_dir / "mcp.log");
  EXPECT_EQ(jk::get_current_log_path(), first);
  EXPECT_EQ(jk::root_logger().level(), jk::Level::debug);
  EXPECT_EQ(jk::root_logger().handlers()->size(), 2u);  // beside the queue handler

  // Removing the tree shows what a second call still does: it makes the directories again and
  // returns the path for the new name, but opens no file and adds no handler.
  fs::remove_all(dir_ / "state");
  {
    // The early log's directories are the owner's alone whatever the umask; this is the one test that
    // may call init_logging, since it configures once per process.
    const halvet_mordane::test_support::ScopedUmask umask(0);
    const fs::path second = jk::init_logging("other.log");
    EXPECT_EQ(second, log_dir / "other.log");
    EXPECT_TRUE(fs::is_directory(log_dir));  // the directory is made again
    for (const fs::path& directory : {dir_ / "state", dir_ / "state" / "halvet-mordane", log_dir}) {
      EXPECT_EQ(halvet_mordane::test_support::mode_of(directory.c_str()), 0700) << directory;
    }
    EXPECT_FALSE(fs::exists(second));
  }
  EXPECT_EQ(jk::root_logger().handlers()->size(), 2u);

  jk::setup_logging(settings(), dir_ / "queued");  // removes the early handler
  EXPECT_EQ(jk::root_logger().handlers()->size(), 1u);
  jk::shutdown_logging();
  EXPECT_EQ(jk::get_current_log_path(), std::nullopt);
}

// --- per-worker logs -----------------------------------------------------------------------------

TEST_F(JournalkitTest, WorkersLogToTheirOwnFilesInsideOneProcess) {
  // The daemon writes its own file directly, as its manager sets it up.
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  // The root stands for the daemon at info. Worker repo-a is set to DEBUG, so its debug line
  // passes although the root would refuse it, and repo-b at WARNING drops an info line the root
  // would take: inside a scope the worker's level replaces the root's.
  jk::root_logger().set_level(jk::Level::info);
  jk::root_logger().add_handler(jk::make_rotating_handler(logs / "daemon.log", 0, 0, jk::Level::info));

  jk::setup_worker_logging(settings("DEBUG"), logs, "repo-a");
  jk::setup_worker_logging(settings("WARNING"), logs, "repo-b");
  EXPECT_EQ(jk::root_logger().handlers()->size(), 1u);  // the daemon's handler is untouched
  EXPECT_EQ(jk::root_logger().level(), jk::Level::info);

  jk::Logger& indexer = jk::get_logger("halvet_mordane.workers.indexer");
  std::thread a([&] {
    jk::WorkerLogScope scope("repo-a");
    indexer.debug("a debug");
    indexer.info("a info");
  });
  std::thread b([&] {
    jk::WorkerLogScope scope("repo-b");
    indexer.info("b info");  // below the worker's level
    indexer.warning("b warning");
    {
      // Scopes nest within a thread. The inner one sends this record to repo-a, and when it ends
      // the outer one applies again, so "b error" still reaches repo-b.
      jk::WorkerLogScope nested("repo-a");
      indexer.info("a from b's thread");
    }
    indexer.error("b error");
  });
  a.join();
  b.join();
  indexer.debug("daemon debug");
  indexer.info("daemon info");
  jk::shutdown_logging();

  EXPECT_EQ(messages_of(logs / "daemon.log"), (std::vector<std::string>{"daemon info"}));
  const auto a_messages = messages_of(logs / "repo-a" / "worker.log");
  // Two threads write to this file, so the order of their lines is not fixed. Only the opening
  // line has a known place, first, as it was logged before the threads started. The file of repo-b
  // has no such line, because its level drops INFO.
  EXPECT_THAT(a_messages, testing::UnorderedElementsAre(HasSubstr("Logging initialized: "), "a debug",
                                                        "a info", "a from b's thread"));
  EXPECT_THAT(a_messages[0], testing::EndsWith("repo-a/worker.log (level=DEBUG)"));
  EXPECT_EQ(messages_of(logs / "repo-b" / "worker.log"), (std::vector<std::string>{"b warning", "b error"}));
}

TEST_F(JournalkitTest, WorkerCoroutinesKeepTheirContextAcrossSuspensions) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  jk::root_logger().set_level(jk::Level::info);
  jk::root_logger().add_handler(jk::make_rotating_handler(logs / "daemon.log", 0, 0, jk::Level::info));
  jk::setup_worker_logging(settings(), logs, "repo-a");
  jk::setup_worker_logging(settings(), logs, "repo-b");

  asio::io_context io;
  jk::Logger& log = jk::get_logger("halvet_mordane.worker");
  // The coroutines reach `log` through this closure, so it has to stay alive until io.run()
  // returns; a temporary lambda would be gone at the first resumption. The name is passed by value
  // and so lives in the coroutine's own frame.
  const auto worker = [&](std::string name) -> asio::awaitable<void> {
    for (int step = 0; step < 3; ++step) {
      log.info("%s step %d", name, step);
      // Yield to the other worker and the daemon's own handlers on the same thread.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  // The worker is tied to the executor, not to the thread. Each time a coroutine resumes it does
  // so through its bound executor, which puts its worker back in effect, while the daemon's
  // handlers, posted to the plain context on the same thread, log to the root.
  asio::co_spawn(jk::bind_worker_log(io.get_executor(), "repo-a"), worker("a"), asio::detached);
  asio::co_spawn(jk::bind_worker_log(io.get_executor(), "repo-b"), worker("b"), asio::detached);
  for (int i = 0; i < 3; ++i) asio::post(io, [&, i] { log.info("daemon %d", i); });
  io.run();
  jk::shutdown_logging();

  EXPECT_EQ(messages_of(logs / "daemon.log"), (std::vector<std::string>{"daemon 0", "daemon 1", "daemon 2"}));
  auto a = messages_of(logs / "repo-a" / "worker.log");
  auto b = messages_of(logs / "repo-b" / "worker.log");
  // The first entry is the opening line of the worker's set-up and is skipped.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.end()),
            (std::vector<std::string>{"a step 0", "a step 1", "a step 2"}));
  EXPECT_EQ(std::vector<std::string>(b.begin() + 1, b.end()),
            (std::vector<std::string>{"b step 0", "b step 1", "b step 2"}));
}

TEST_F(JournalkitTest, RemovedOrUnknownWorkerFallsBackToTheRootLogger) {
  auto daemon = std::make_shared<ListHandler>();
  jk::root_logger().add_handler(daemon);
  jk::setup_worker_logging(settings(), dir_ / "logs", "repo-a");
  {
    jk::WorkerLogScope scope("repo-a");
    jk::get_logger("t").warning("to the worker");
    // The worker is removed while its scope is still open. The next record shows that the scope
    // holds no fixed target: the worker is looked up again for each record, and one that is
    // missing means the root. A name never set up behaves the same way.
    jk::remove_worker_logging("repo-a");
    jk::get_logger("t").warning("to the daemon");
    jk::WorkerLogScope unknown("repo-unknown");
    jk::get_logger("t").warning("unknown worker");
  }
  jk::shutdown_logging();
  EXPECT_THAT(messages_of(dir_ / "logs" / "repo-a" / "worker.log"), testing::Contains("to the worker"));
  ASSERT_EQ(daemon->lines.size(), 2u);
  EXPECT_THAT(daemon->lines[0], testing::EndsWith("to the daemon"));
  EXPECT_THAT(daemon->lines[1], testing::EndsWith("unknown worker"));
}

TEST_F(JournalkitTest, WorkerLogSurvivesALaterQueuedSetup) {
  jk::setup_worker_logging(settings(), dir_ / "logs", "repo-a");
  // Setting up the process log replaces the root's handlers only; workers that were configured
  // earlier keep their files.
  jk::setup_logging(settings(), dir_ / "logs");
  {
    jk::WorkerLogScope scope("repo-a");
    jk::get_logger("t").warning("after the process set-up");
  }
  jk::shutdown_logging();
  EXPECT_THAT(messages_of(dir_ / "logs" / "repo-a" / "worker.log"),
              testing::Contains("after the process set-up"));
}

TEST_F(JournalkitTest, WorkerIdentifierMustBeOneDirectoryName) {
  // The identifier becomes a directory below the log directory, so an empty name, "." and ".." and
  // anything with a slash are refused. The check comes before any directory is made: "../escape"
  // would otherwise leave one beside "logs".
  for (const char* repo_id : {"", ".", "..", "a/b", "../escape"}) {
    EXPECT_THROW(jk::setup_worker_logging(settings(), dir_ / "logs", repo_id), std::invalid_argument)
        << repo_id;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

// --- log directory -------------------------------------------------------------------------------

TEST_F(JournalkitTest, LogDirectoryUnderTheStateHome) {
  set_env("HOME", (dir_ / "home").string());
  set_env("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(jk::get_log_dir(), dir_ / "home" / ".local" / "state" / "halvet-mordane" / "logs");
  set_env("XDG_STATE_HOME", "/var/state");
  EXPECT_EQ(jk::get_log_dir(), fs::path("/var/state/halvet-mordane/logs"));
  // An empty value counts as unset: never a directory relative to the working directory.
  set_env("XDG_STATE_HOME", "");
  EXPECT_EQ(jk::get_log_dir(), dir_ / "home" / ".local" / "state" / "halvet-mordane" / "logs");
  EXPECT_FALSE(fs::exists(dir_ / "home"));  // nothing is created
}

// --- retention -----------------------------------------------------------------------------------

TEST_F(JournalkitTest, CleanupDeletesLogFilesOlderThanTheRetention) {
  const fs::path logs = dir_ / "logs";
  const double now = 1'700'000'000.0;
  // 7 * 24 * 60 * 60 = 604800 seconds. A file goes only when it is older than that, so an age of
  // exactly 604800 stays and 604801 goes.
  const double week = 7 * 24 * 60 * 60;
  touch(logs / "service.log", now - week);                 // exactly 7 days: stays
  touch(logs / "service.log.1", now - week - 1);           // a second older: goes
  touch(logs / "service.log.2", now - 30 * 24 * 3600);     // old backup
  touch(logs / "repo-a" / "worker.log", now - week - 10);  // in a worker's subdirectory
  touch(logs / "repo-a" / "worker.log.3", now - week - 10);
  touch(logs / "mcp.log.gz", now - week - 10);   // a further suffix still matches
  touch(logs / "notes.txt", now - 100 * week);   // not a log name
  touch(logs / "daemon.log", now + 3600);        // in the future
  fs::create_directories(logs / "archive.log");  // a directory named like a log
  set_mtime(logs / "archive.log", now - 100 * week);
  touch(dir_ / "outside" / "target.dat", now - 100 * week);
  // The link is new but its target is old, and the link is deleted: its age is taken from the
  // target, while the removal touches the link alone.
  fs::create_symlink(dir_ / "outside" / "target.dat", logs / "linked.log");

  // The six are the two service.log backups, the two worker files, mcp.log.gz and the link. A
  // worker's directory stays even when its last file is gone.
  EXPECT_EQ(jk::cleanup_old_logs(logs, 7, now), 6);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(logs)) {
    left.push_back(fs::relative(entry.path(), logs).string());
  }
  EXPECT_THAT(
      left, testing::UnorderedElementsAre("service.log", "repo-a", "notes.txt", "daemon.log", "archive.log"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "target.dat"));  // a link's target stays
}

TEST_F(JournalkitTest, CleanupWithZeroRetentionKeepsOnlyFutureFiles) {
  const fs::path logs = dir_ / "logs";
  const double now = 1'700'000'000.0;
  touch(logs / "a.log", now - 1);
  touch(logs / "b.log", now + 1);
  // With 0 days the limit is `now` itself: one second before is deleted, one second after is kept.
  EXPECT_EQ(jk::cleanup_old_logs(logs, 0, now), 1);
  EXPECT_TRUE(fs::exists(logs / "b.log"));
}

TEST_F(JournalkitTest, CleanupOfMissingOrEmptyDirectoryGivesZero) {
  // A missing directory counts as nothing to clean, neither an error nor a reason to create it.
  EXPECT_EQ(jk::cleanup_old_logs(dir_ / "missing"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(jk::cleanup_old_logs(dir_ / "empty"), 0);
  // The default directory is the one get_log_dir names.
  touch(jk::get_log_dir() / "old.log", 1000.0);
  // Called without a directory, the cleanup works on get_log_dir(), which the fixture has pointed
  // into the temporary directory, so the real logs of whoever runs the test are not touched. The
  // file dates from 1970 and is past the default retention.
  EXPECT_EQ(jk::cleanup_old_logs(), 1);
}

}  // namespace
