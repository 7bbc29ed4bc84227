// SQL's LIKE in memory against the database's own operator.

#include "halvet_mordane/utils/sqllike.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/database.h"
#include "support/temp_repo.h"

namespace halvet_mordane::utils {
namespace {

bool database_like(storage::Database& db, const std::string& pattern, const std::string& text) {
  std::optional<storage::Row> row = db.fetchone("SELECT ? LIKE ?", {text, pattern});
  return storage::as_int((*row)[0]) == 1;
}

TEST(SqlLikeTest, AgreesWithTheDatabaseOnChosenCases) {
  test_support::TempDir dir;
  storage::Database db(dir / "like.db");
  db.connect();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api.Outer.%", "api.outer.run"},  // ASCII letters fold
      {"api.Outer.%", "api.Outer"},      // the dot must be there
      {"api.Outer.%", "api.Outer."},     // "%" takes nothing
      {"api.a_c.%", "api.abc.x"},        // "_" takes one character
      {"api.a_c.%", "api.aéc.x"},        // ... of several bytes
      {"api.a__c.%", "api.aéc.x"},       // ... but only one
      {"api.OUTÉR.%", "api.outér.z"},    // no folding beyond ASCII
      {"api.Outér.%", "api.Outér.z"},    // equal non-ASCII text
      {"api.a%b.%", "api.aXYZb.q"},      // a "%" inside the name
      {"api.a%b.%", "api.ab.q"},         //
      {"api.a%b.%", "api.aXYZ.q"},       //
      {"%é%", "aéb"},                    // searching a non-ASCII character
      {"%É%", "aéb"},                    //
      {"test%", "TESTING"},              //
      {"test%", "tést"},                 //
      {"test%", "tes"},                  //
      {"%", ""},                         //
      {"_", ""},                         //
      {"%_", ""},                        //
      {"a%%_", "ab"},                    //
      {"%a%b", "..ab"},                  //
      {"%a%b", "..ba"},                  //
      {"a\xff"
       "b",
       "a\xff"
       "b"},  // a stray byte reads as itself
      {"a_b",
       "a\xc3"
       "b"},                      // a cut sequence is one character
      {"x.%", "x.\xed\xa0\x80"},  // a surrogate reads as U+FFFD
      {"_", "\xed\xa0\x80"},      //
  };
  for (const auto& [pattern, text] : cases) {
    EXPECT_EQ(sql_like(pattern, text), database_like(db, pattern, text))
        << "'" << text << "' LIKE '" << pattern << "'";
  }
}

TEST(SqlLikeTest, AgreesWithTheDatabaseOnRandomTexts) {
  test_support::TempDir dir;
  storage::Database db(dir / "like.db");
  db.connect();
  const std::vector<std::string> alphabet = {"a", "A", "b", "_", "%", ".", "é", "É", "\xc3", "\xff", "x"};
  std::mt19937 generator(20251217);
  auto random_text = [&] {
    std::string text;
    for (int length = static_cast<int>(generator() % 7); length > 0; --length) {
      text += alphabet[generator() % alphabet.size()];
    }
    return text;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string pattern = random_text();
    const std::string text = random_text();
    ASSERT_EQ(sql_like(pattern, text), database_like(db, pattern, text))
        << "'" << text << "' LIKE '" << pattern << "'";
  }
}

TEST(SqlLikeTest, MinimumLengthCountsEveryCharacterButPercent) {
  EXPECT_EQ(sql_like_min_length("a%_é%"), 3U);
  EXPECT_EQ(sql_like_min_length("%%"), 0U);
}

}  // namespace
}  // namespace halvet_mordane::utils
