/*
 * Pins the record of an indexed file: the known language names, the path and hash checks made on
 * construction, and the conversion of a seven-column row with a time given as text. row_with
 * supplies a valid row in which a test replaces just the columns it is about, and error_of gives
 * the text of the ValueError that a callable raises. The language list is not enforced by the
 * record, which stores an unknown name both on construction and from a row.
 */
#include "halvet_mordane/models/file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "support/checks.h"

namespace halvet_mordane::models {
namespace {

// Has the required length, so tests about other fields do not fail on the hash.
const std::string kHash(64, 'a');

constexpr auto* error_of = &test_support::message_of<utils::ValueError>;

// Columns in order are id, path, language, content hash, modification time, component id and index
// time. The last is a parameter because tests pass it as text, as null and as a number.
Row row_with(RowValue indexed_at) {
  return Row{std::int64_t{3}, std::string("src/app.py"), std::string("python"), kHash,
             1700000000.25,   std::int64_t{9},           std::move(indexed_at)};
}

TEST(Language, ListsTheTwentyNineNamesInOrderAndTheSetMatches) {
  const std::vector<std::string_view> expected{
      "typescript",    "javascript", "python",   "tsx",   "java",    "go",     "csharp", "rust",
      "ruby",          "php",        "sql",      "xml",   "json",    "yaml",   "toml",   "env",
      "config",        "dockerfile", "makefile", "gomod", "gosum",   "gradle", "shell",  "gitignore",
      "gitattributes", "markdown",   "text",     "rst",   "asciidoc"};
  EXPECT_EQ(std::vector<std::string_view>(Language::kValues.begin(), Language::kValues.end()), expected);
  // With the size fixed at 29 and each of the 29 different names found below, the set has no room
  // for an extra one.
  EXPECT_EQ(VALID_LANGUAGES.size(), 29u);
  for (std::string_view name : expected) EXPECT_TRUE(VALID_LANGUAGES.contains(name)) << name;
}

TEST(Language, IsValidLanguageIsAnExactMatch) {
  for (const char* name : {"python", "tsx", "text", "asciidoc", "gitattributes"}) {
    EXPECT_TRUE(is_valid_language(name)) << name;
  }
  // Neither case folding nor trimming takes place, so "Python" and " python" fail although
  // "python" passes.
  for (const char* name : {"Python", "TSX", " python", "python ", "", "c", "cpp", "py", "kotlin"}) {
    EXPECT_FALSE(is_valid_language(name)) << '"' << name << '"';
  }
}

TEST(File, ConstructionKeepsFieldsAndDefaultsToAbsent) {
  const File file(std::nullopt, "src/app.py", "not-a-language", kHash);
  EXPECT_FALSE(file.id().has_value());
  EXPECT_EQ(file.path(), "src/app.py");
  EXPECT_EQ(file.language(), "not-a-language");
  EXPECT_EQ(file.content_hash(), kHash);
  EXPECT_FALSE(file.file_mtime().has_value());
  EXPECT_FALSE(file.component_id().has_value());
  EXPECT_FALSE(file.indexed_at().has_value());
}

TEST(File, OnlyALeadingSlashOrBackslashMakesAPathAbsolute) {
  // The rule looks at the first character, so an empty path, a drive letter, parent steps and a
  // backslash further in are accepted as given.
  for (const char* path : {"", "C:/x.py", "./a.py", "../b.py", "a/../../c.py", "a\\b.py"}) {
    EXPECT_NO_THROW(File(1, path, "python", kHash)) << path;
  }
  EXPECT_EQ(error_of([] { File(1, "/etc/passwd", "text", kHash); }),
            "Path must be relative, got: /etc/passwd");
  EXPECT_EQ(error_of([] { File(1, "\\share\\x", "text", kHash); }), "Path must be relative, got: \\share\\x");
}

TEST(File, ContentHashMustBeSixtyFourCharacters) {
  EXPECT_NO_THROW(File(1, "a.py", "python", std::string(64, 'z')));  // hex digits are not checked
  EXPECT_NO_THROW(File(1, "a.py", "python", std::string(64, '0')));  // the forced-reindex marker
  // 63 and 65 are the nearest lengths on either side of the accepted one, and 0 covers an empty
  // hash.
  for (std::size_t length : {0u, 63u, 65u}) {
    EXPECT_EQ(error_of([&] { File(1, "a.py", "python", std::string(length, 'a')); }),
              "content_hash must be 64 characters (SHA256 hex), got " + std::to_string(length));
  }
  // Characters, not bytes: 64 two-byte letters are 64 characters.
  std::string umlauts;
  // The finished string takes 128 bytes in UTF-8, so a check on size() would refuse it.
  for (int i = 0; i < 64; ++i) umlauts += "\u00e4";
  EXPECT_NO_THROW(File(1, "a.py", "python", umlauts));
}

TEST(File, PathCheckComesBeforeHashCheck) {
  // Both arguments are wrong and the message names the path, so swapping the two checks would
  // change what callers see.
  EXPECT_EQ(error_of([] { File(1, "\\abs", "python", "short"); }), "Path must be relative, got: \\abs");
}

TEST(File, FromRowRefusesOtherLengths) {
  for (std::size_t length : {0u, 6u, 8u}) {
    // These rows hold only nulls, so the count has to be checked before columns are read for this
    // message to appear.
    EXPECT_EQ(error_of([&] { File::from_row(Row(length)); }),
              "File.from_row requires exactly 7 elements, got " + std::to_string(length));
  }
}

TEST(File, FromRowMapsColumnsAndParsesTheTime) {
  const File file = File::from_row(row_with(std::string("2024-03-05T14:07:09.000120")));
  EXPECT_EQ(file.id(), 3);
  EXPECT_EQ(file.path(), "src/app.py");
  EXPECT_EQ(file.language(), "python");
  EXPECT_EQ(file.file_mtime(), 1700000000.25);
  EXPECT_EQ(file.component_id(), 9);
  ASSERT_TRUE(file.indexed_at().has_value());
  // The fraction .000120 becomes 120 microseconds. The nullopt records that the text had no
  // offset, which is not the same as an offset of 0.
  const utils::timefmt::DateTime expected{2024, 3, 5, 14, 7, 9, 120, std::nullopt};
  EXPECT_EQ(*file.indexed_at(), expected);
}

TEST(File, FromRowAcceptsBlankOrTAndKeepsTheOffset) {
  const File with_t = File::from_row(row_with(std::string("2024-03-05T14:07:09")));
  const File with_blank = File::from_row(row_with(std::string("2024-03-05 14:07:09")));
  EXPECT_EQ(with_t.indexed_at(), with_blank.indexed_at());
  EXPECT_FALSE(with_blank.indexed_at()->utc_offset_seconds.has_value());

  const File aware = File::from_row(row_with(std::string("2024-03-05T14:07:09+02:00")));
  // The offset is kept in seconds: +02:00 is 2 * 3600 = 7200.
  EXPECT_EQ(aware.indexed_at()->utc_offset_seconds, 7200);
}

TEST(File, FromRowWithNullsGivesAbsentFields) {
  // Together with the null time, columns 0, 4 and 5 make up the fields that may be absent.
  Row row = row_with(std::monostate{});
  row[0] = std::monostate{};
  row[4] = std::monostate{};
  row[5] = std::monostate{};
  const File file = File::from_row(row);
  EXPECT_FALSE(file.id().has_value());
  EXPECT_FALSE(file.file_mtime().has_value());
  EXPECT_FALSE(file.component_id().has_value());
  EXPECT_FALSE(file.indexed_at().has_value());
}

TEST(File, FromRowFailsOnTimeTextThatDoesNotParse) {
  // Empty text does not count as null: it fails like a word or a month 13, and an absent time
  // needs a real null.
  for (const char* text : {"", "yesterday", "2024-13-01T00:00:00"}) {
    EXPECT_THROW(File::from_row(row_with(std::string(text))), utils::ValueError) << text;
  }
  // A number in the time column is not a time.
  EXPECT_THROW(File::from_row(row_with(std::int64_t{1700000000})), utils::TypeError);
}

TEST(File, FromRowKeepsUnknownLanguageAndRunsTheChecks) {
  Row row = row_with(std::monostate{});
  row[2] = std::string("cobol");
  EXPECT_EQ(File::from_row(row).language(), "cobol");
  // The row still holds "cobol", which passes, and the path is then refused with the constructor's
  // text, so rows get no exemption from the checks.
  row[1] = std::string("/abs.py");
  EXPECT_EQ(error_of([&] { File::from_row(row); }), "Path must be relative, got: /abs.py");
}

TEST(File, EqualityAndHashCoverEveryField) {
  const utils::timefmt::DateTime at{2024, 1, 2, 3, 4, 5, 6, std::nullopt};
  const File base(1, "a.py", "python", kHash, 1.5, 2, at);
  const File same(1, "a.py", "python", kHash, 1.5, 2, at);
  // The clock reading is the same, but an offset of 0 in place of none must make the two records
  // unequal.
  utils::timefmt::DateTime aware = at;
  aware.utc_offset_seconds = 0;
  // One variant per field, with a second for indexed_at that drops the time altogether. A new
  // field needs its own variant here to be covered.
  const std::vector<File> variants{File(std::nullopt, "a.py", "python", kHash, 1.5, 2, at),
                                   File(1, "b.py", "python", kHash, 1.5, 2, at),
                                   File(1, "a.py", "text", kHash, 1.5, 2, at),
                                   File(1, "a.py", "python", std::string(64, 'b'), 1.5, 2, at),
                                   File(1, "a.py", "python", kHash, 2.5, 2, at),
                                   File(1, "a.py", "python", kHash, 1.5, 3, at),
                                   File(1, "a.py", "python", kHash, 1.5, 2, aware),
                                   File(1, "a.py", "python", kHash, 1.5, 2, std::nullopt)};
  test_support::expect_equality_and_hash_cover_every_field(base, same, variants);
}

}  // namespace
}  // namespace halvet_mordane::models
