// The single-file pass and its deferred twin on a real repository directory and index: every handled
// outcome with its counters and error-log lines, unsafe inputs, and counters after a rollback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "halvet_mordane/engines/languages.h"
#include "support/log_capture.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A snapshot that tests compare as a whole, so a counter that moves unexpectedly fails too. The
// braces in the tests follow this field order: {2, 1, 0, 1, 0, 0} is two processed, one added, one
// symbol.
struct Counters {
  std::int64_t files_processed, files_added, files_updated, symbols_added, edges_added, errors;
  bool operator==(const Counters&) const = default;
};

// Lets a failed comparison print named counters instead of raw bytes. It has to stay in the
// namespace of Counters for the test library to find it.
std::ostream& operator<<(std::ostream& out, const Counters& c) {
  return out << "{processed " << c.files_processed << ", added " << c.files_added << ", updated "
             << c.files_updated << ", symbols " << c.symbols_added << ", edges " << c.edges_added
             << ", errors " << c.errors << "}";
}

class SingleFileTest : public IndexerTest {
 protected:
  // last_updated is left out because its value depends on the clock; tests ask only whether it is
  // set.
  Counters counters() const {
    const IndexStats& s = indexer->stats;
    return {s.files_processed, s.files_added, s.files_updated, s.symbols_added, s.edges_added, s.errors};
  }

  // Each error-log line is one JSON object, numbered from zero in the order written. The index is
  // checked by at(), so asking for a line that was not logged fails instead of reading past the
  // end.
  nlohmann::json error_record(std::size_t index) { return nlohmann::json::parse(error_lines().at(index)); }
};

TEST_F(SingleFileTest, NewFileIsStoredWithItsSymbolsAndCounted) {
  write("pkg/mod.py", "def first():\n    return second()\n\ndef second():\n    return 1\n");
  EXPECT_TRUE(index("pkg/mod.py"));
  // Two functions give two symbols, and the call from first to second gives the one edge, although
  // second is defined further down.
  EXPECT_EQ(counters(), (Counters{1, 1, 0, 2, 1, 0}));
  EXPECT_TRUE(indexer->stats.last_updated.has_value());
  auto file = repo.get_file_by_path("pkg/mod.py");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->language(), "python");
  EXPECT_EQ(file->content_hash(), Indexer::compute_hash(test_support::read_file(root / "pkg/mod.py")));
  EXPECT_THAT(error_lines(), IsEmpty());
}

TEST_F(SingleFileTest, UnchangedFileIsCountedAndLeftAlone) {
  write("a.py", "def a():\n    return 1\n");
  ASSERT_TRUE(index("a.py"));
  // A copy of the whole row, so the comparison at the end covers every field that takes part in
  // equality, not just the hash.
  const auto before = repo.get_file_by_path("a.py");
  // A new time stamp alone is no change.
  ::utimensat(AT_FDCWD, (root / "a.py").c_str(), nullptr, 0);
  EXPECT_TRUE(index("a.py"));
  // The second pass counts as processed and nothing else: still one file added, none updated, one
  // symbol.
  EXPECT_EQ(counters(), (Counters{2, 1, 0, 1, 0, 0}));
  EXPECT_EQ(repo.get_file_by_path("a.py"), before);
}

// An update replaces the symbols but keeps the file row, so ids held elsewhere still point at the
// file.
TEST_F(SingleFileTest, ChangedFileKeepsItsRowAndComponentAndReplacesItsSymbols) {
  const std::int64_t component =
      repo.insert_component(models::Component(std::nullopt, "services", "application", "services/**"));
  write("services/a.py", "def old_name():\n    return 1\n");
  ASSERT_TRUE(index("services/a.py"));
  const auto first = repo.get_file_by_path("services/a.py");
  ASSERT_EQ(first->component_id(), component);

  // After this the pattern no longer matches services/a.py. The component found on the row later
  // must therefore have been kept, not worked out again.
  testing_database(repo).execute("UPDATE components SET path_pattern = 'elsewhere/**'");
  write("services/a.py", "def new_name():\n    return 1\n\ndef other():\n    return 2\n");
  EXPECT_TRUE(index("services/a.py"));
  const auto second = repo.get_file_by_path("services/a.py");
  EXPECT_EQ(second->id(), first->id());
  EXPECT_EQ(second->component_id(), component);
  // Symbols add up over both passes, 1 + 2 = 3; the removal of old_name takes nothing off.
  EXPECT_EQ(counters(), (Counters{2, 1, 1, 3, 0, 0}));
  EXPECT_FALSE(repo.get_symbol_by_fqn("services.a.old_name"));
  EXPECT_TRUE(repo.get_symbol_by_fqn("services.a.new_name"));
}

TEST_F(SingleFileTest, SentinelHashForcesARewrite) {
  write("a.py", "def a():\n    return 1\n");
  ASSERT_TRUE(index("a.py"));
  // The file on disk stays the same. Only the stored hash stops matching, which is enough to make
  // the next pass write the file again.
  testing_database(repo).execute("UPDATE files SET content_hash = ?", {storage::REINDEX_SENTINEL_HASH});
  ASSERT_TRUE(index("a.py"));
  EXPECT_EQ(indexer->stats.files_updated, 1);
}

// Three ways to yield no file, told apart by their traces: an unknown language, a symbolic link
// and a missing file. None of them raises the error counter.
TEST_F(SingleFileTest, SkippedAndRefusedFilesAreCountedAsTheyShouldBe) {
  test_support::LogCapture log("halvet_mordane.workers.indexer");
  write("target.py", "def t():\n    return 1\n");
  write("notes.unknownext", "plain words\n");
  std::filesystem::create_symlink(root / "target.py", root / "link.py");

  EXPECT_FALSE(index("notes.unknownext"));  // no language: not even counted
  EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0, 0}));
  // Called directly, the inner step counts the file before it finds that there is no language; the
  // entry above turned it away earlier.
  EXPECT_FALSE(indexer->_index_file_impl_sync(root / "notes.unknownext"));
  EXPECT_EQ(indexer->stats.files_processed, 1);

  // The link points at a valid file inside the repository and is still skipped, with a log message
  // but no error record.
  EXPECT_FALSE(index("link.py"));
  EXPECT_EQ(indexer->stats.files_processed, 2);
  EXPECT_EQ(log.count("Skipping symlink: " + (root / "link.py").string()), 1);
  EXPECT_THAT(error_lines(), IsEmpty());

  EXPECT_FALSE(index("missing.py"));
  EXPECT_EQ(indexer->stats.files_processed, 3);
  ASSERT_THAT(error_lines(), SizeIs(1));
  EXPECT_EQ(error_record(0)["type"], "read_error");
  EXPECT_EQ(error_record(0)["file"], (root / "missing.py").string());
  EXPECT_THAT(error_record(0)["message"].get<std::string>(), HasSubstr("No such file or directory"));
  // A failed read is recorded in the error log but is not counted as an error, unlike the refusals
  // of a FIFO or an oversize file below.
  EXPECT_EQ(indexer->stats.errors, 0);
  // target.py was never indexed itself, so a row here would mean that the link had been followed.
  EXPECT_EQ(count("files"), 0);
}

// Tries three routes to one outside file: through "..", by its absolute path and through a linked
// directory.
TEST_F(SingleFileTest, PathsLeadingOutOfTheRepositoryAreNeverRead) {
  test_support::LogCapture log("halvet_mordane.workers.indexer");
  test_support::write_file(dir / "outside/secret.py", "def secret():\n    return 1\n");
  std::filesystem::create_directory_symlink(dir / "outside", root / "linked");

  EXPECT_FALSE(indexer->index_file_sync(root / ".." / "outside" / "secret.py"));
  EXPECT_FALSE(indexer->index_file_sync(dir / "outside" / "secret.py"));
  EXPECT_FALSE(indexer->index_file_sync(root / "linked" / "secret.py"));

  // The linked directory is refused as a link by the open itself.
  ASSERT_THAT(error_lines(), SizeIs(2));
  // Only the first two routes give a boundary error; the linked one shows up in the log check that
  // follows.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(error_record(i)["type"], "path_traversal");
    EXPECT_EQ(error_record(i)["message"], "File outside repository boundary");
  }
  EXPECT_EQ(log.count("Skipping symlink: " + (root / "linked" / "secret.py").string()), 1);
  // Refused paths still count as processed, one for each attempt.
  EXPECT_EQ(indexer->stats.files_processed, 3);
  EXPECT_EQ(count("files"), 0);
}

// As git does, a file is indexed where it is, never again through a linked directory: a link on the way
// could be swapped to lead anywhere between two reads.
TEST_F(SingleFileTest, LinkedDirectoryInsideTheRepositoryIsNotEntered) {
  write("real/a.py", "def a():\n    return 1\n");
  std::filesystem::create_directory_symlink(root / "real", root / "alias");
  EXPECT_FALSE(index("alias/a.py"));
  EXPECT_FALSE(repo.get_file_by_path("alias/a.py"));
  // The same file is accepted by its real path, so the refusal concerns the way taken and not the
  // content.
  EXPECT_TRUE(index("real/a.py"));
}

TEST_F(SingleFileTest, FifoIsRefusedWithoutBlocking) {
  // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
  // so here, so a plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0600), 0);
  EXPECT_FALSE(index("pipe.py"));
  // The refusal raises errors and leaves files_processed alone, the reverse of the skipped link.
  EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0, 1}));
  ASSERT_THAT(error_lines(), SizeIs(1));
  EXPECT_EQ(error_record(0)["type"], "index_error");
  EXPECT_EQ(error_record(0)["message"], "Not a regular file: " + (root / "pipe.py").string());
}

TEST_F(SingleFileTest, OversizeFileIsAnIndexError) {
  test_support::LogCapture log("halvet_mordane.workers.indexer");
  // One byte over the limit, the smallest size that must be refused.
  write("big.py", std::string(kMaxReadBytes + 1, '#'));
  EXPECT_FALSE(index("big.py"));
  EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0, 1}));
  const std::string expected =
      "File too large (" + std::to_string(kMaxReadBytes + 1) + " bytes): " + (root / "big.py").string();
  EXPECT_EQ(error_record(0)["message"], expected);
  EXPECT_EQ(log.count("Error indexing " + (root / "big.py").string() + ": " + expected), 1);
}

TEST_F(SingleFileTest, UndecodableBytesAreIndexedWithReplacement) {
  // A lone 0xE9 before "(" and the byte 0xFF are both invalid in UTF-8. One sits in a name and one
  // in a string, with an intact function in between to show that parsing goes on.
  const std::string content = "def caf\xe9():\n    return 1\n\ndef ok():\n    return '\xff'\n";
  write("latin.py", content);
  EXPECT_TRUE(index("latin.py"));
  // The hash covers the bytes on disk, not the decoded text. Otherwise two contents that differ
  // only in undecodable bytes could look unchanged.
  EXPECT_EQ(repo.get_file_by_path("latin.py")->content_hash(), Indexer::compute_hash(content));
  EXPECT_TRUE(repo.get_symbol_by_fqn("latin.ok"));
}

// A known language without a parser still gets one symbol of kind "file", so the file can be found
// in the index. Having no parser is normal here and is not reported, unlike the failed Python
// grammar in the next test.
TEST_F(SingleFileTest, NoParserLanguageGetsAFileSymbolAndNoWarnings) {
  write("Makefile", "all:\n\techo hi\n");
  EXPECT_TRUE(index("Makefile"));
  auto symbols = repo.get_symbols_by_file(*file_id("Makefile"));
  ASSERT_THAT(symbols, SizeIs(1));
  EXPECT_EQ(symbols[0].kind(), "file");
  EXPECT_EQ(symbols[0].name(), "Makefile");
  EXPECT_THAT(error_lines(), IsEmpty());
}

TEST_F(SingleFileTest, EngineComplaintsBecomeParseWarnings) {
  auto no_grammar = []() -> const TSLanguage* { return nullptr; };
  // The loader is shared beyond this test, so the previous one is kept to be put back.
  auto previous = engines::detail::replace_grammar_loader_for_testing("python", no_grammar);
  // A Python grammar loaded by an earlier test would otherwise come from the cache, and the
  // replaced loader would never be asked.
  engines::detail::clear_language_cache_for_testing();
  write("a.py", "def a():\n    return 1\n");
  // The result is stored and checked only after the loader is restored: a failing ASSERT leaves
  // the test at once and would hand the broken loader on to later tests.
  const bool indexed = index("a.py");
  engines::detail::replace_grammar_loader_for_testing("python", previous);
  // Clears the cache a second time so that the failed load is not remembered either.
  engines::detail::clear_language_cache_for_testing();

  // A missing grammar is a warning, not a failure: the file is still stored.
  EXPECT_TRUE(indexed);
  ASSERT_THAT(error_lines(), SizeIs(1));
  EXPECT_EQ(error_record(0)["type"], "parse_warning");
  EXPECT_EQ(error_record(0)["message"], "No parser available for python");
  EXPECT_EQ(error_record(0)["details"], (nlohmann::json{{"language", "python"}}));
  EXPECT_EQ(indexer->stats.symbols_added, 1);  // the file symbol
}

TEST_F(SingleFileTest, RolledBackFileChangesNoCounter) {
  // missing is defined nowhere, so the call has to be stored as a pending reference, and that
  // insert is what the trigger refuses.
  write("a.py", "def a():\n    missing()\n");
  testing_database(repo).execute(
      "CREATE TRIGGER refuse_pending BEFORE INSERT ON pending_references BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  EXPECT_FALSE(index("a.py"));
  // Only errors moves. The file and its symbol are gone with the rollback, so counting them would
  // leave the statistics ahead of the tables.
  EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(indexer->stats.last_updated.has_value());
  EXPECT_EQ(count("files"), 0);
  EXPECT_EQ(count("symbols"), 0);
  EXPECT_EQ(error_record(0)["type"], "index_error");
  // The text raised by the trigger reaches the error log unaltered.
  EXPECT_EQ(error_record(0)["message"], "refused");
}

TEST_F(SingleFileTest, AsynchronousEntriesGiveTheSameAnswers) {
  write("a.py", "def a():\n    return 1\n");
  asio::io_context io;
  std::optional<bool> indexed;
  // The outer optional tells whether the coroutine got this far, the inner one is the answer of
  // the pass. Both are needed, because asio::detached drops an exception and the test would
  // otherwise not notice.
  std::optional<std::optional<EdgeCreationInfo>> deferred;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        indexed = co_await indexer->index_file(root / "a.py");
        // Runs on the file that the line above has just stored, so it finds nothing to do and
        // returns no edge information.
        deferred = co_await indexer->_index_file_impl_deferred(root / "a.py");
      },
      asio::detached);
  // Returns once the coroutine has finished, so the locals it captured by reference outlive it.
  io.run();
  EXPECT_EQ(indexed, true);
  ASSERT_TRUE(deferred.has_value());
  EXPECT_FALSE(deferred->has_value());  // unchanged
  EXPECT_EQ(indexer->stats.files_processed, 2);
}

// Indexing in two phases: the pass stores the symbols and returns what the edges need, and the
// caller creates the edges later. The test looks at the tables between the phases and again after
// them.
TEST_F(SingleFileTest, DeferredPassStoresSymbolsAndLeavesEdgesToItsCaller) {
  write("lib.py", "def target():\n    return 1\n");
  write("caller.py", "def caller():\n    target()\n");
  ASSERT_TRUE(index("lib.py"));
  ASSERT_TRUE(index("caller.py"));
  ASSERT_EQ(count("edges"), 1);

  // target stays and helper is new, so one edge from outside has to survive the rewrite and one
  // edge inside the file has to wait for the second phase.
  write("lib.py", "def target():\n    return 2\n\n\ndef helper():\n    return target()\n");
  std::optional<EdgeCreationInfo> info = indexer->_index_file_impl_deferred_sync(root / "lib.py");
  ASSERT_TRUE(info);
  // Between the two phases the file has none of its own edges. Its caller's edge is at the new
  // definition already: the file still defines the name once, so any binding would choose it.
  EXPECT_THAT(edges(), ElementsAre(EdgeRow{"caller", "target", "lib.py", "call", "unique"}));
  EXPECT_THAT(pending(), ::testing::IsEmpty());
  EXPECT_EQ(info->file_id, *file_id("lib.py"));
  // The returned map must hold the id of the newly stored symbol, since the second phase builds
  // its edges from it.
  EXPECT_EQ(info->inserted_symbols.get("target"), repo.get_symbol_by_fqn("lib.target")->id());
  // Still the one edge from indexing caller.py; moving it to the new definition is not counted as
  // an addition.
  EXPECT_EQ(indexer->stats.edges_added, 1);

  // The second phase takes everything from the returned information and does not read the file
  // again through this call. It adds the edge from helper to target, "local" because both are in
  // lib.py.
  indexer->_create_edges_from_references(info->references, info->inserted_symbols, info->file_id);
  // Nobody else refers to the new name.
  EXPECT_EQ(indexer->_pending._process_pending_references({"target", "helper"}), 0);
  EXPECT_THAT(edges(), ElementsAre(EdgeRow{"caller", "target", "lib.py", "call", "unique"},
                                   EdgeRow{"helper", "target", "lib.py", "call", "local"}));
}

// Empty content is a result, not a skip: the caller gets no references and exactly one symbol,
// named after the file and stored under its path.
TEST_F(SingleFileTest, DeferredPassOnAnEmptyFileReturnsTheFileSymbol) {
  write("pkg/__init__.py", "");
  std::optional<EdgeCreationInfo> info = indexer->_index_file_impl_deferred_sync(root / "pkg/__init__.py");
  ASSERT_TRUE(info);
  EXPECT_THAT(info->references, IsEmpty());
  ASSERT_EQ(info->inserted_symbols.size(), 1u);
  EXPECT_EQ(info->inserted_symbols.entries()[0].first, "__init__.py");
  EXPECT_EQ(repo.get_symbol_by_fqn("pkg/__init__.py")->kind(), "file");
}

TEST_F(SingleFileTest, DeferredPassLetsUnexpectedErrorsThrough) {
  write("big.py", std::string(kMaxReadBytes + 1, '#'));
  // The same oversize file makes the ordinary entry return false with one error counted. Here the
  // exception reaches the caller, and neither the counters nor the error log record it.
  EXPECT_THROW(indexer->_index_file_impl_deferred_sync(root / "big.py"), utils::ValueError);
  EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0, 0}));
  EXPECT_THAT(error_lines(), IsEmpty());
}

}  // namespace
}  // namespace halvet_mordane::workers::testing

namespace halvet_mordane::workers::testing {
namespace {

// A store that cannot write (the database or the disk is full) is noted for a retry and keeps the
// index reported as failing to write; the file is stored once writes succeed, and a noted file that
// settles any other way (gone from disk) waits no more.
TEST_F(SingleFileTest, AFileThatFailsToWriteWaitsForARetryAndSettlesOnce) {
  write("small.py", "def small():\n    return 1\n");
  ASSERT_TRUE(index("small.py"));
  storage::Database& db = testing_database(repo);
  // Capping the database at its present size makes the next write that needs another page fail
  // with SQLITE_FULL, without filling a real disk.
  const std::int64_t pages = storage::as_int((*db.fetchone("PRAGMA page_count"))[0]);
  db.execute("PRAGMA max_page_count = " + std::to_string(pages));

  std::string big;
  // 400 functions with a call in each need far more room than the free space left in the existing
  // pages.
  for (int i = 0; i < 400; ++i) big += "def function_" + std::to_string(i) + "():\n    return helper()\n\n";
  write("big.py", big);
  write("gone.py", big);
  EXPECT_FALSE(index("big.py"));
  EXPECT_FALSE(index("gone.py"));
  std::optional<WriteFailure> failure = indexer->failures.write_failure();
  ASSERT_TRUE(failure);
  EXPECT_THAT(failure->message, HasSubstr("full"));
  // small.py was stored before the cap and is not among the waiting files.
  EXPECT_EQ(failure->files, 2u);
  EXPECT_THAT(indexer->failures.write_failed_files(), ElementsAre("big.py", "gone.py"));
  // The failed store leaves no partial row behind.
  EXPECT_FALSE(repo.get_file_by_path("big.py"));

  // A failure of the file's own is no reason to wait for the store.
  db.execute("PRAGMA max_page_count = 1073741823");
  fs::remove(root / "gone.py");
  // The file is gone from disk, so this fails as a read and not as a write. That settles it:
  // gone.py leaves the waiting list.
  EXPECT_FALSE(index("gone.py"));
  // The failure stays reported while one file still waits, here big.py.
  ASSERT_TRUE(indexer->failures.write_failure());
  EXPECT_THAT(indexer->failures.write_failed_files(), ElementsAre("big.py"));

  EXPECT_TRUE(index("big.py"));
  EXPECT_FALSE(indexer->failures.write_failure());
  EXPECT_THAT(indexer->failures.write_failed_files(), IsEmpty());
  // The functions run from 0 to 399, so finding the last one shows that the retry stored the file
  // to its end.
  EXPECT_TRUE(repo.get_symbol_by_fqn("big.function_399"));
}

// The decision rests on the type of the error and its SQLite code: full, I/O and read-only errors
// count, a lock or a broken constraint does not.
TEST(WriteFailures, OnlyTheStoreFailingToWriteCounts) {
  EXPECT_TRUE(Indexer::is_write_failure(storage::OperationalError(SQLITE_FULL, "database or disk is full")));
  // An extended code, which carries the plain SQLITE_IOERR in its low byte, so a comparison with
  // the plain code alone would miss it.
  EXPECT_TRUE(Indexer::is_write_failure(storage::OperationalError(SQLITE_IOERR_WRITE, "disk I/O error")));
  EXPECT_TRUE(Indexer::is_write_failure(storage::OperationalError(SQLITE_READONLY, "readonly database")));
  EXPECT_FALSE(Indexer::is_write_failure(storage::OperationalError(SQLITE_BUSY, "database is locked")));
  EXPECT_FALSE(
      Indexer::is_write_failure(storage::IntegrityError(SQLITE_CONSTRAINT, "UNIQUE constraint failed")));
  // Has the same message as the first case but is no storage error, so matching on the text would
  // give the wrong answer.
  EXPECT_FALSE(Indexer::is_write_failure(std::runtime_error("database or disk is full")));
}

}  // namespace
}  // namespace halvet_mordane::workers::testing
