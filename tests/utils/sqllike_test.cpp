// SQL's LIKE in memory against the database's own operator.

#include "halvet_mordane/utils/sqllike.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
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

// --- sets of patterns ---------------------------------------------------------------------------------

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

bool set_matches(const std::vector<std::string>& patterns, const std::string& text) {
  std::uint64_t steps = kUnbounded;
  std::optional<bool> matched = SqlLikeSet(patterns).matches_any(text, steps);
  EXPECT_TRUE(matched.has_value());
  return matched.value_or(false);
}

bool any_like(const std::vector<std::string>& patterns, const std::string& text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return sql_like(pattern, text); });
}

TEST(SqlLikeSetTest, AgreesWithTheDatabaseOnChosenCases) {
  test_support::TempDir dir;
  storage::Database db(dir / "like.db");
  db.connect();
  db.execute("CREATE TABLE names (fqn TEXT)");
  struct Case {
    std::vector<std::string> names;  // each tested as `fqn LIKE name || '.%'`
    std::string fqn;
  };
  const std::vector<Case> cases = {
      {{"api.Outer"}, "api.outer.run"},                // ASCII letters fold
      {{"api.OUTÉR"}, "api.outér.run"},                // others do not
      {{"api.outér"}, "api.outér.run"},                //
      {{"api.Outer"}, "api.Outer"},                    // a prefix not followed by "."
      {{"api.Outer"}, "api.Outerwear.run"},            //
      {{"api.Outer"}, "api.Outer."},                   // "%" takes nothing
      {{"api"}, "api.Outer.inner.deep"},               // nested dots
      {{"api.Outer.inner"}, "api.Outer.inner.deep"},   //
      {{"api.Outer.inner"}, "api.Outer.innerx.deep"},  //
      {{"api.Out_r"}, "api.OutXr.run"},                // "_" takes one character
      {{"api.Out_r"}, "api.Outér.run"},                // ... of several bytes
      {{"api.Out__r"}, "api.Outér.run"},               // ... but only one
      {{"api.Out_r"}, "api.Out.r.run"},                // ... a dot too
      {{"api.my_name"}, "api.my_name.run"},            // snake_case names
      {{"api.my_name", "api.my_namf"}, "api.myXnamf.run"},
      {{"api.a%b"}, "api.aXYZb.run"},           // "%" inside a name
      {{"api.a%b"}, "api.ab.run"},              //
      {{"api.a%b"}, "api.aXYZ.run"},            //
      {{"%"}, "x"},                             //
      {{"%"}, "x.y"},                           //
      {{"%.b"}, "a.b.c"},                       //
      {{"a%a%a%a%b"}, "aaaaaaaaaaaaaaaaaa.x"},  //
      {{"a%a%a%a%b"}, "aaaaaaaaaaaaaaaaab.x"},  //
      {{"é"}, "É.x"},                           //
      {{"\xc3"}, "\xc3.x"},                     // a cut sequence reads as itself
      {{"\xff"}, "\xfe.x"},                     // both read as U+FFFD
      {{"\xc2\x85"}, "\x85.x"},                 // U+0085 and a stray byte of that value
      {{"x"}, "x.\xed\xa0\x80"},                //
      {{""}, ".x"},                             //
      {{""}, "x"},                              //
      {{}, "x.y"},                              //
      {{"a", "b", "c_", "d%"}, "cz.q"},         //
      {{"a", "b", "c_", "d%"}, "dz.q"},         //
      {{"a", "b", "c_", "d%"}, "e.q"},          //
      {{std::string("a\0b", 3)}, "a"},          // a NUL ends the pattern, ".%" with it
      {{std::string("a\0b", 3)}, "a.x"},        //
      {{"a"}, std::string("a\0.x", 4)},         // ... and the text
      {{"a_"}, std::string("ab\0.x", 5)},       //
  };
  for (const Case& c : cases) {
    db.execute("DELETE FROM names");
    for (const std::string& name : c.names) db.execute("INSERT INTO names VALUES (?)", {name});
    const bool expected =
        storage::as_int(
            (*db.fetchone("SELECT EXISTS (SELECT 1 FROM names WHERE ? LIKE fqn || '.%')", {c.fqn}))[0]) == 1;
    std::vector<std::string> patterns;
    for (const std::string& name : c.names) patterns.push_back(name + ".%");
    EXPECT_EQ(set_matches(patterns, c.fqn), expected)
        << "'" << c.fqn << "' under " << c.names.size() << " names";
  }
}

TEST(SqlLikeSetTest, AgreesWithEachPatternOnRandomSets) {
  const std::vector<std::string> alphabet = {"a", "A", "b", "_", "%", ".", "é", "É", "\xc3", "\xff", "x"};
  std::mt19937 generator(20251218);
  auto random_text = [&](int longest) {
    std::string text;
    for (int length = static_cast<int>(generator() % (longest + 1)); length > 0; --length) {
      text += alphabet[generator() % alphabet.size()];
    }
    return text;
  };
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> patterns;
    for (int n = static_cast<int>(generator() % 6); n > 0; --n) patterns.push_back(random_text(5));
    const std::string text = random_text(7);
    ASSERT_EQ(set_matches(patterns, text), any_like(patterns, text))
        << "'" << text << "' under " << patterns.size() << " patterns";
  }
}

// The steps one text takes, which must not grow with the number of patterns that do not agree with it.
std::uint64_t steps_for(const SqlLikeSet& set, const std::string& text, bool expected) {
  std::uint64_t steps = kUnbounded;
  EXPECT_EQ(set.matches_any(text, steps), expected) << text;
  return kUnbounded - steps;
}

TEST(SqlLikeSetTest, TextsCostTheirLengthAmongManyNames) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 40000; ++i) {
    patterns.push_back("mod.é" + std::to_string(i) + ".%");
    patterns.push_back("my_mod.get_" + std::to_string(i) + "_value.%");
  }
  const SqlLikeSet set(patterns);
  for (int i : {0, 17, 39999}) {
    const std::string n = std::to_string(i);
    const std::vector<std::pair<std::string, bool>> texts = {
        {"mod.é" + n + ".run", true},
        {"mod.É" + n + ".run", false},
        {"mod.é" + n + "x.run", false},
        {"my_mod.get_" + n + "_value.run", true},
        {"MY.MOD.GET." + n + ".VALUE.run", true},
        {"my_mod.get_" + n + "_values.run", false},
    };
    for (const auto& [text, expected] : texts) {
      EXPECT_LE(steps_for(set, text, expected), 3 * (text.size() + 1)) << text;
    }
  }
}

TEST(SqlLikeSetTest, WorkBeyondTheStepsIsRefused) {
  // Every name agrees with the text's beginning through "_" in its own way and fails only at its end,
  // the pattern of crafted names whose exact answer needs them compared one by one.
  std::vector<std::string> patterns;
  constexpr int kBits = 10;
  for (int mask = 0; mask < (1 << kBits); ++mask) {
    std::string name = "m.";
    for (int bit = 0; bit < kBits; ++bit) name += (mask >> bit) & 1 ? '_' : '0';
    patterns.push_back(name + "z.%");
  }
  const SqlLikeSet set(patterns);
  const std::string text = "m." + std::string(kBits, '0') + "y.x";

  const std::uint64_t needed = steps_for(set, text, false);
  EXPECT_GT(needed, std::uint64_t{1} << kBits);
  std::uint64_t steps = needed - 1;
  EXPECT_EQ(set.matches_any(text, steps), std::nullopt);
  EXPECT_EQ(steps, 0u);
  steps = needed;
  EXPECT_EQ(set.matches_any(text, steps), false);
  EXPECT_EQ(steps, 0u);
  EXPECT_FALSE(any_like(patterns, text));
}

}  // namespace
}  // namespace halvet_mordane::utils
