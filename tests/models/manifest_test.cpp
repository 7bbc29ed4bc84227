/*
 * Exercises the index manifest as an object, as JSON and as a file on disk. Many tests start from
 * sample(), change a field or key, pass it through save and load or from_dict, and compare the
 * result. The file tests work in a temporary directory and inspect raw bytes without going through
 * load. Failures are told apart by type: KeyError for a missing key, ValueError for text that does
 * not parse, TypeError for a wrong JSON type and OSError for the file system.
 */
#include "halvet_mordane/models/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "halvet_mordane/utils/errors.h"
#include "support/temp_repo.h"

namespace halvet_mordane::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using utils::timefmt::DateTime;

// gtest builds a new fixture object for each test, so a test does not find a manifest saved by an
// earlier one.
class ManifestFiles : public testing::Test {
 protected:
  // A file that cannot be opened gives an empty string and no error, so a search for text that
  // should be absent would pass on it. Pair such a search with a check that the file loads.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& path, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the test reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  // Must stay above root_: members are initialised in declaration order, and root_ is taken from
  // this one.
  test_support::TempDir tmp_;
  const fs::path root_ = tmp_.path();
};

// Covers both time forms, with 0 and with 120 microseconds. Python comes before go, so a mapping
// sorted by name would show up in the tests of order.
Manifest sample() {
  return Manifest("1.0.0", "main", "abc123", DateTime{2024, 5, 6, 7, 8, 9, 0, std::nullopt},
                  DateTime{2024, 5, 6, 8, 0, 0, 120, std::nullopt}, 12, 340, 2, {{"python", 10}, {"go", 2}});
}

// Returns the key that a KeyError names, or a marker text when nothing is thrown. Other error
// types pass through and fail the test.
std::string key_named(const std::function<void()>& action) {
  try {
    action();
  } catch (const utils::KeyError& error) {
    return error.key();
  }
  return "<no key error>";
}

TEST(Manifest, CreateNewReadsTheClockOnce) {
  const Manifest manifest = Manifest::create_new("feature/x", "deadbeef");
  EXPECT_EQ(manifest.version, "1.0.0");
  EXPECT_EQ(manifest.branch, "feature/x");
  EXPECT_EQ(manifest.git_sha, "deadbeef");
  // One clock reading has to fill both fields; two readings could differ by microseconds and make
  // this fail now and then.
  EXPECT_EQ(manifest.created_at, manifest.updated_at);
  EXPECT_FALSE(manifest.created_at.utc_offset_seconds.has_value());
  EXPECT_EQ(manifest.file_count, 0);
  EXPECT_EQ(manifest.symbol_count, 0);
  EXPECT_EQ(manifest.error_count, 0);
  EXPECT_TRUE(manifest.languages.empty());
}

TEST(Manifest, ToDictHasTheNineKeysInOrderAndTimesAsText) {
  // The ordered JSON type keeps insertion order where the plain one sorts its keys, so the order
  // below is that in which to_dict adds them.
  const ordered_json dict = sample().to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "branch", "git_sha", "created_at", "updated_at",
                                            "file_count", "symbol_count", "error_count", "languages"}));
  EXPECT_EQ(dict["created_at"], "2024-05-06T07:08:09");            // no fraction for a zero microsecond
  EXPECT_EQ(dict["updated_at"], "2024-05-06T08:00:00.000120");     // six digits otherwise
  EXPECT_EQ(dict["languages"].dump(), R"({"python":10,"go":2})");  // the mapping's own order
  EXPECT_EQ(dict["symbol_count"], 340);
}

TEST_F(ManifestFiles, AFreshManifestIsElevenLinesWithoutAFinalBreak) {
  Manifest manifest = Manifest::create_new("main", "abc");
  // Fixed times replace the clock reading so that the whole text can be compared.
  manifest.created_at = manifest.updated_at = DateTime{2024, 1, 2, 3, 4, 5, 0, std::nullopt};
  const fs::path path = root_ / "manifest.json";
  manifest.save(path);
  // Two braces and nine members make the eleven lines. An empty mapping stays on one line as {}.
  EXPECT_EQ(read(path),
            "{\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"branch\": \"main\",\n"
            "  \"git_sha\": \"abc\",\n"
            "  \"created_at\": \"2024-01-02T03:04:05\",\n"
            "  \"updated_at\": \"2024-01-02T03:04:05\",\n"
            "  \"file_count\": 0,\n"
            "  \"symbol_count\": 0,\n"
            "  \"error_count\": 0,\n"
            "  \"languages\": {}\n"
            "}");
}

TEST_F(ManifestFiles, LanguagesAreWrittenOneMemberPerLine) {
  const fs::path path = root_ / "manifest.json";
  sample().save(path);
  const std::string text = read(path);
  // The two closing braces at the end of the pattern show that languages is the last member, with
  // its entries indented by four blanks.
  EXPECT_NE(text.find("  \"languages\": {\n    \"python\": 10,\n    \"go\": 2\n  }\n}"), std::string::npos)
      << text;
}

TEST_F(ManifestFiles, SaveCreatesParentsAndReplacesTheWholeFile) {
  const fs::path path = root_ / "a" / "b" / "c" / "manifest.json";
  Manifest manifest = sample();
  // The first branch name is 495 bytes longer than "short", so writing over the old file without
  // cutting it would leave a tail behind.
  manifest.branch = std::string(500, 'x');
  manifest.save(path);
  manifest.branch = "short";
  manifest.save(path);
  EXPECT_EQ(Manifest::load(path), manifest);
  EXPECT_EQ(read(path).find("xxx"), std::string::npos);
}

TEST_F(ManifestFiles, SaveAndLoadRoundTripFieldByField) {
  Manifest manifest = sample();
  // Just one of the two times gets an offset, which shows that each keeps its own.
  manifest.created_at.utc_offset_seconds = 7200;
  // Neither a negative count nor a version other than 1.0.0 is refused or corrected.
  manifest.error_count = -1;
  manifest.version = "2.5.0-beta";
  const fs::path path = root_ / "manifest.json";
  manifest.save(path);
  const Manifest loaded = Manifest::load(path);
  EXPECT_EQ(loaded, manifest);
  EXPECT_EQ(loaded.created_at.utc_offset_seconds, 7200);
  EXPECT_FALSE(loaded.updated_at.utc_offset_seconds.has_value());
  EXPECT_NE(read(path).find("\"2024-05-06T07:08:09+02:00\""), std::string::npos);
}

TEST_F(ManifestFiles, NonAsciiIsEscapedAndReadsBackUnchanged) {
  Manifest manifest = sample();
  // The characters take two, three and four bytes in UTF-8. A JSON escape has four hex digits, so
  // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, which splits into 0xD800 + 0x3D =
  // d83d and 0xDC00 + 0x200 = de00.
  manifest.branch = "f\u00fcr/\u6f22-\U0001F600";
  const fs::path path = root_ / "manifest.json";
  manifest.save(path);
  const std::string text = read(path);
  EXPECT_NE(text.find(R"("branch": "f\u00fcr/\u6f22-\ud83d\ude00")"), std::string::npos) << text;
  // Where plain char is signed, bytes from 0x80 up would be negative and pass this comparison,
  // hence the unsigned type.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(Manifest::load(path).branch, manifest.branch);
}

TEST_F(ManifestFiles, LoadDefaultsAbsentCountsAndIgnoresExtraKeys) {
  const fs::path path = root_ / "manifest.json";
  write(path, R"({"version": "0.9", "branch": "dev", "git_sha": "1",
                  "created_at": "2024-01-01T00:00:00", "updated_at": "2024-01-01T00:00:00",
                  "extra": [1, 2], "owner": "me"})");
  Manifest loaded = Manifest::load(path);
  EXPECT_EQ(loaded.version, "0.9");
  EXPECT_EQ(loaded.file_count, 0);
  EXPECT_EQ(loaded.symbol_count, 0);
  EXPECT_EQ(loaded.error_count, 0);
  EXPECT_TRUE(loaded.languages.empty());
  loaded.save(path);
  // Unknown keys are not carried along: loading and saving again drops them from the file.
  EXPECT_EQ(read(path).find("extra"), std::string::npos);
  EXPECT_EQ(Manifest::load(path), loaded);
}

TEST(Manifest, FromDictReportsTheFirstMissingRequiredKey) {
  const ordered_json full = sample().to_dict();
  for (const char* key : {"version", "branch", "git_sha", "created_at", "updated_at"}) {
    ordered_json data = full;
    data.erase(key);
    EXPECT_EQ(key_named([&] { Manifest::from_dict(data); }), key);
  }
  // With two keys gone the error names branch, which comes first in key order, although git_sha
  // was erased first.
  ordered_json data = full;
  data.erase("git_sha");
  data.erase("branch");
  EXPECT_EQ(key_named([&] { Manifest::from_dict(data); }), "branch");
}

TEST(Manifest, FromDictRefusesBadTimesAndWrongTypes) {
  ordered_json data = sample().to_dict();
  // This value has the right JSON type but is no time, hence ValueError; the cases below have the
  // wrong type and give TypeError.
  data["updated_at"] = "last tuesday";
  EXPECT_THROW(Manifest::from_dict(data), utils::ValueError);

  struct Case {
    const char* key;
    ordered_json value;
  };
  // A null is not the same as an absent key: a missing error_count loads as 0, but a null one is
  // refused. Nor are values converted, so "12" and 1.5 do not become counts.
  for (const auto& [key, value] : std::vector<Case>{{"created_at", 1700000000},
                                                    {"branch", 5},
                                                    {"version", nullptr},
                                                    {"file_count", "12"},
                                                    {"symbol_count", 1.5},
                                                    {"error_count", nullptr},
                                                    {"languages", ordered_json::array({"python"})},
                                                    {"languages", {{"python", "many"}}}}) {
    ordered_json bad = sample().to_dict();
    bad[key] = value;
    EXPECT_THROW(Manifest::from_dict(bad), utils::TypeError) << key << " = " << value.dump();
  }
  EXPECT_THROW(Manifest::from_dict(ordered_json::array()), utils::TypeError);
}

TEST_F(ManifestFiles, LoadFailuresCarryTheirKind) {
  const fs::path missing = root_ / "nope" / "manifest.json";
  try {
    Manifest::load(missing);
    FAIL() << "no error";
  } catch (const utils::OSError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
  // Loading must leave the missing directory missing, unlike save, which creates parents.
  EXPECT_FALSE(fs::exists(root_ / "nope"));

  EXPECT_THROW(Manifest::load(root_), utils::OSError);  // a directory

  const fs::path path = root_ / "manifest.json";
  // Broken JSON is a ValueError, while the complete array further down parses and then fails as a
  // TypeError because it is no object.
  write(path, "{\"version\": ");  // cut short
  EXPECT_THROW(Manifest::load(path), utils::ValueError);
  write(path, "[1, 2]");
  EXPECT_THROW(Manifest::load(path), utils::TypeError);
}

TEST_F(ManifestFiles, SaveRefusesALinkAtItsName) {
  write(root_ / "victim", "kept");
  fs::create_symlink(root_ / "victim", root_ / "manifest.json");
  try {
    sample().save(root_ / "manifest.json");
    // ADD_FAILURE records the failure and goes on, where FAIL would return, so the target's
    // content is still checked.
    ADD_FAILURE() << "the link was written through";
  } catch (const utils::OSError& error) {
    EXPECT_EQ(error.error_number(), ELOOP);
  }
  EXPECT_EQ(read(root_ / "victim"), "kept");
}

TEST_F(ManifestFiles, SaveReportsADirectoryThatCannotBeMade) {
  // A regular file stands where save needs a parent directory, so the save must fail and leave
  // that file as it was.
  const fs::path blocker = root_ / "blocker";
  write(blocker, "a file where a directory should be");
  EXPECT_THROW(sample().save(blocker / "manifest.json"), utils::OSError);
  EXPECT_EQ(read(blocker), "a file where a directory should be");
}

}  // namespace
}  // namespace halvet_mordane::models
