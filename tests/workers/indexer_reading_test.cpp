// The no-follow read and the parse-only step: links, FIFOs, directories, the size cap, files outside
// the repository, undecodable bytes, unknown and parser-less languages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/text.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The tests write small files below a repository root and hand their paths to two indexer methods:
// _read_file_no_follow, which returns the bytes or throws, and _parse_file_only, which builds a
// ParsedFileResult from them. Refusals reach the caller in two ways, and the cases pin which is
// which. An oversize or non-regular file escapes as a ValueError, while a link, a missing file, a
// path outside the root or an unknown language comes back as text in result.error.
class ReadingTest : public IndexerTest {};

TEST_F(ReadingTest, SizeCapIsInclusive) {
  // A file of exactly kMaxReadBytes is still read, and one byte more is refused. The number in the
  // message below is 10 * 1024 * 1024 + 1, so changing the cap means changing that literal too.
  const fs::path exact = write("exact.py", std::string(kMaxReadBytes, 'x'));
  EXPECT_EQ(indexer->_read_file_no_follow(exact).size(), kMaxReadBytes);
  const fs::path over = write("over.py", std::string(kMaxReadBytes + 1, 'x'));
  try {
    indexer->_read_file_no_follow(over);
    FAIL() << "an oversize file was read";
  } catch (const utils::ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "File too large (10485761 bytes): " + over.string());
  }
  // The parse step lets the exception through instead of turning it into a failed result.
  EXPECT_THROW(indexer->_parse_file_only(over), utils::ValueError);
}

TEST_F(ReadingTest, EmptyFileParsesWithTheDigestOfNothing) {
  ParsedFileResult result = indexer->_parse_file_only(write("empty.py", ""));
  EXPECT_TRUE(result.success);
  // The hash of zero bytes is a real digest, which keeps an empty file distinct from a refused
  // one, whose content_hash stays empty.
  EXPECT_EQ(result.content_hash, utils::digest::sha256_hex(""));
  EXPECT_EQ(result.relative_path, "empty.py");
  ASSERT_TRUE(result.parse_result);
  EXPECT_THAT(result.parse_result->symbols, IsEmpty());
}

TEST_F(ReadingTest, SymbolicLinkIsRefusedByTheOpenItself) {
  // The target is an ordinary file inside the repository, so only the link itself can be the
  // reason for the refusal.
  write("target.py", "x = 1\n");
  fs::create_symlink(root / "target.py", root / "link.py");
  try {
    indexer->_read_file_no_follow(root / "link.py");
    FAIL() << "a link was followed";
  } catch (const models::SymlinkError& error) {
    EXPECT_EQ(std::string(error.what()), "Path is a symlink: " + (root / "link.py").string());
  }
  // The parse step catches the SymlinkError and reports it as a short code, with content, hash and
  // time left at their empty values so that nothing of the target shows in the record.
  ParsedFileResult result = indexer->_parse_file_only(root / "link.py");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "symlink");
  EXPECT_TRUE(result.content.empty());
  EXPECT_TRUE(result.content_hash.empty());
  EXPECT_EQ(result.file_mtime, 0.0);
}

TEST_F(ReadingTest, OnlyRegularFilesAreRead) {
  // Both names end in .py, so the extension gives no ground for refusal and the file type has to
  // decide.
  fs::create_directories(root / "folder.py");
  // Opening a FIFO for reading normally blocks until a writer appears. There is none here, so a
  // plain blocking open would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0600), 0);
  for (const char* name : {"folder.py", "pipe.py"}) {
    try {
      indexer->_parse_file_only(root / name);
      FAIL() << name << " was read";
    } catch (const utils::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Not a regular file: " + (root / name).string());
    }
  }
}

TEST_F(ReadingTest, ReadFailureIsAResult) {
  ParsedFileResult result = indexer->_parse_file_only(root / "missing.py");
  EXPECT_FALSE(result.success);
  // Only the start of the message is pinned: errno 2 is ENOENT, and the text after it is left
  // open.
  EXPECT_THAT(*result.error, StartsWith("read_error: [Errno 2] No such file or directory"));
}

TEST_F(ReadingTest, FileOutsideTheRepositoryIsNotOpened) {
  test_support::write_file(dir / "outside.py", "x = 1\n");
  // The link leads from inside the root back to the directory above, so the third path below names
  // the same file as the first but stays under the root when read as text.
  fs::create_directory_symlink(dir.path(), root / "up");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "outside.py", "path_traversal: File outside repository boundary"},
      {root / ".." / "outside.py", "path_traversal: File outside repository boundary"},
      // The kernel refuses the link on the way at the open itself: no check comes before it that a
      // directory swapped for a link afterwards could pass.
      {root / "up" / "outside.py", "symlink"},
  };
  for (const auto& [path, error] : cases) {
    ParsedFileResult result = indexer->_parse_file_only(path);
    EXPECT_EQ(result.error, error) << path;
    // A .py name would otherwise give a language, so an empty one shows that the refusal leaves
    // the record unfilled.
    EXPECT_TRUE(result.language.empty());
    EXPECT_TRUE(result.content.empty());
  }
}

TEST_F(ReadingTest, UndecodableBytesParseWithReplacementAndKeepTheirHash) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so decoding has to replace them.
  const std::string bytes = "def f():\n    return '\xff\xfe'\n";
  ParsedFileResult result = indexer->_parse_file_only(write("bytes.py", bytes));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.content, bytes);
  // The hash covers the raw bytes. Hashing the decoded text would give files that differ only in
  // their invalid bytes the same digest, since each such byte becomes the same replacement
  // character.
  EXPECT_EQ(result.content_hash, utils::digest::sha256_hex(bytes));
  ASSERT_THAT(result.parse_result->symbols, ::testing::SizeIs(1));
  EXPECT_EQ(result.parse_result->symbols[0].fqn(), "bytes.f");
}

// A file's text is handed to the engine as it was read when it is UTF-8 already, and decoded first
// when it is not: either way the parse is the engine's own parse of the decoded text, its hash
// included.
TEST_F(ReadingTest, ParseIsTheEnginesParseOfTheDecodedText) {
  // The cases cover pure ASCII, valid multi-byte text, bytes that are never valid, and a
  // three-byte sequence cut after its second byte. The split literal in the second case is needed:
  // a hex escape takes every hex digit after it, so the "e" would otherwise join \x9f.
  const std::pair<std::string, std::string> cases[] = {
      {"ascii.py", "import os\n\ndef f(a):\n    return os.path.join(a, 'x')\n"},
      {"accents.py",
       "def caf\xc3\xa9(n\xc3\xa4me):\n    \"\"\"Gr\xc3\xbc\xc3\x9f"
       "e.\"\"\"\n    return "
       "n\xc3\xa4me.strip()\n"},
      {"broken.py", "def g():\n    return '\xff\xfe'\n\ndef h():\n    return g().upper()\n"},
      {"cut.py", "class C:\n    x = '\xe2\x82'\n    def m(self):\n        return self.x\n"},
  };
  for (const auto& [name, bytes] : cases) {
    ParsedFileResult result = indexer->_parse_file_only(write(name, bytes));
    ASSERT_TRUE(result.success) << name;
    EXPECT_EQ(result.content_hash, utils::digest::sha256_hex(bytes)) << name;
    // The name is passed as the path as well, because qualified names are built from it, as
    // "bytes.f" is from bytes.py above.
    const engines::ParseResult own =
        indexer->engine.parse_content(utils::text::decode_utf8_replace(bytes), "python", name);
    // Two empty parses would compare equal, so this keeps the next check from passing without
    // proof.
    EXPECT_FALSE(own.symbols.empty()) << name;
    EXPECT_EQ(*result.parse_result, own) << name;
  }
}

TEST_F(ReadingTest, UnknownLanguageIsUnsupported) {
  ParsedFileResult result = indexer->_parse_file_only(write("notes.unknownext", "words\n"));
  EXPECT_EQ(result.error, "unsupported_language");
  EXPECT_EQ(result.language, "");
  EXPECT_EQ(result.relative_path, "notes.unknownext");
  // Unlike a link or an outside path, this file has been read before it is turned down, so its
  // hash is present.
  EXPECT_FALSE(result.content_hash.empty());
}

TEST_F(ReadingTest, ParserComplaintsAreKeptOnlyForParsedLanguages) {
  ParsedFileResult docker = indexer->_parse_file_only(write("Dockerfile", "FROM debian\n"));
  EXPECT_TRUE(docker.success);
  EXPECT_EQ(docker.language, "dockerfile");
  EXPECT_THAT(docker.parse_errors, IsEmpty());

  // The call returns the loader it replaces, which is kept to be put back afterwards.
  auto previous = engines::detail::replace_grammar_loader_for_testing(
      "rust", []() -> const TSLanguage* { return nullptr; });
  // A grammar loaded by an earlier test in this process would be served from the cache and hide
  // the null loader.
  engines::detail::clear_language_cache_for_testing();
  ParsedFileResult rust = indexer->_parse_file_only(write("lib.rs", "fn main() {}\n"));
  // Both steps are needed to undo the change: the loader goes back, then the cache is cleared so
  // that later tests do not meet what was stored under the null one.
  engines::detail::replace_grammar_loader_for_testing("rust", previous);
  engines::detail::clear_language_cache_for_testing();
  // A missing grammar is no failure: the file still succeeds and the complaint travels in
  // parse_errors.
  EXPECT_TRUE(rust.success);
  EXPECT_THAT(rust.parse_errors, ElementsAre("No parser available for rust"));
}

TEST_F(ReadingTest, ModificationTimeIsTheFiles) {
  const fs::path path = write("timed.py", "x = 1\n");
  // The second entry is the modification time. Half a second is exact in binary, so the comparison
  // is reliable, and a time cut to whole seconds would fail it.
  struct timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_DOUBLE_EQ(indexer->_parse_file_only(path).file_mtime, 1700000000.5);
}

}  // namespace
}  // namespace halvet_mordane::workers::testing
