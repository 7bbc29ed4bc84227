// The error log: one ASCII JSON object per line with a fixed member order, and writes that never fail
// their caller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string content = test_support::read_file(path);
  for (std::size_t start = 0; start < content.size();) {
    std::size_t end = content.find('\n', start);
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The record after its time stamp, which is checked on its own.
std::string without_timestamp(const std::string& line) {
  const std::size_t cut = line.find("\"file\"");
  return line.substr(cut);
}

TEST(ErrorLoggerTest, RecordsAreOneLineEachInAFixedForm) {
  test_support::TempDir dir;
  ErrorLogger logger(dir / "deep/er/errors.jsonl");
  logger.log_error("a.py", "read_error", "boom");
  logger.log_error("b.py", "parse_warning", "odd", {{"language", "python"}});
  logger.log_error("c\xc3\xa9\xf0\x9f\x98\x80.py", "parse_error", "line one\nsaid \"two\"", {});
  logger.log_error("bad\xff.py", "read_error", "x");

  const auto lines = lines_of(dir / "deep/er/errors.jsonl");
  ASSERT_THAT(lines, SizeIs(4));
  EXPECT_THAT(
      lines[0],
      MatchesRegex(
          R"(\{"timestamp": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?", .*)"));
  EXPECT_EQ(without_timestamp(lines[0]), R"("file": "a.py", "type": "read_error", "message": "boom"})");
  EXPECT_EQ(
      without_timestamp(lines[1]),
      R"("file": "b.py", "type": "parse_warning", "message": "odd", "details": {"language": "python"}})");
  EXPECT_EQ(
      without_timestamp(lines[2]),
      R"("file": "c\u00e9\ud83d\ude00.py", "type": "parse_error", "message": "line one\nsaid \"two\""})");
  EXPECT_EQ(without_timestamp(lines[3]), R"("file": "bad\ufffd.py", "type": "read_error", "message": "x"})");
}

TEST(ErrorLoggerTest, FailedWriteIsAWarningOnly) {
  test_support::TempDir dir;
  test_support::LogCapture log("halvet_mordane.workers.indexer");
  ErrorLogger logger(dir / "logs/errors.jsonl");
  std::filesystem::remove_all(dir / "logs");
  EXPECT_NO_THROW(logger.log_error("a.py", "read_error", "boom"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));  // not recreated
  auto entries = log.entries();
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].level, journalkit::Level::warning);
  EXPECT_THAT(entries[0].message,
              MatchesRegex("Failed to write to error log: .*No such file or directory.*"));
}

TEST(ErrorLoggerTest, ConcurrentRecordsNeverInterleave) {
  test_support::TempDir dir;
  ErrorLogger logger(dir / "errors.jsonl");
  const std::string long_message(5000, 'm');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logger.log_error("f" + std::to_string(t), "insert_error", long_message);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = lines_of(dir / "errors.jsonl");
  ASSERT_THAT(lines, SizeIs(200));
  for (const std::string& line : lines)
    EXPECT_THAT(line, MatchesRegex(R"(\{"timestamp".*"message": "m+"\})"));
}

// The records quote the repository's files: owner-only whatever the umask, also in a file an older
// release left readable by others.
TEST(ErrorLoggerTest, TheLogIsOwnerOnly) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    test_support::ScopedUmask umask(mask);
    test_support::TempDir dir;
    const std::filesystem::path path = dir / "errors.jsonl";
    ErrorLogger logger(path);
    logger.log_error("a.py", "read_error", "boom");
    EXPECT_EQ(test_support::mode_of(path.c_str()), 0600);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    logger.log_error("b.py", "read_error", "boom");
    EXPECT_EQ(test_support::mode_of(path.c_str()), 0600);
    EXPECT_THAT(lines_of(path), SizeIs(2));
  }
}

// A repository that commits a link where its log goes must not get records written elsewhere: not
// through a link at the log's name, nor through a directory on the way, also one that a checkout
// turns into a link after the logger was made.
TEST(ErrorLoggerTest, NoRecordIsWrittenThroughALink) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  const fs::path root = dir / "repo";
  const fs::path outside = dir / "outside";
  const fs::path log_path = root / "memory/codebase-index/errors.jsonl";
  test_support::write_file(outside / "victim", "kept");
  fs::create_directories(log_path.parent_path());
  fs::create_symlink(outside / "victim", log_path);
  test_support::LogCapture log("halvet_mordane.workers.indexer");
  ErrorLogger logger(log_path, root);
  EXPECT_NO_THROW(logger.log_error("a.py", "read_error", "boom"));
  EXPECT_EQ(test_support::read_file(outside / "victim"), "kept");

  fs::remove_all(root / "memory");
  fs::create_directories(outside / "codebase-index");
  fs::create_directory_symlink(outside, root / "memory");
  EXPECT_NO_THROW(logger.log_error("a.py", "read_error", "boom"));
  EXPECT_FALSE(fs::exists(outside / "codebase-index/errors.jsonl"));
  auto entries = log.entries();
  ASSERT_THAT(entries, SizeIs(2));
  EXPECT_THAT(entries[0].message, MatchesRegex("Failed to write to error log: .*"));
  EXPECT_THAT(entries[1].message,
              MatchesRegex("Failed to write to error log: Path contains a symbolic link: .*"));

  EXPECT_THROW(ErrorLogger(log_path, root), utils::ValueError);
  EXPECT_THROW(ErrorLogger(root / "memory/new/errors.jsonl", root), utils::ValueError);
  EXPECT_FALSE(fs::exists(outside / "new"));

  // A log outside the repository is where its caller chose to have it.
  ErrorLogger elsewhere(outside / "logs/errors.jsonl", root);
  elsewhere.log_error("a.py", "read_error", "boom");
  EXPECT_THAT(lines_of(outside / "logs/errors.jsonl"), SizeIs(1));
}

}  // namespace
}  // namespace halvet_mordane::workers
