// The agents' notebook over a real index database: storing, replacing, recalling, listing and
// forgetting notes, and the requests that are answered with an error and write nothing.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "support/checks.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::IndexedRepo;
namespace text = utils::text;

// GoogleTest builds a new fixture object for each test, so the notes of one test are not there in
// the next. Requests go through handle_remember, while the row count and the times are reached
// directly in the table, beside the handler under test.
class RememberTest : public ::testing::Test {
 protected:
  // The default is an empty object and not null, so remember("list") is a request that names no
  // parameter.
  Json remember(std::string_view action, const Json& params = Json::object()) {
    return handle_remember(r.repo(), action, params);
  }
  // Sends a category every time, so a test of the handler's own default has to call remember
  // itself. The answer is returned unchecked: a refused store shows only in what the test expects
  // afterwards.
  Json store(const std::string& key, const std::string& value, const std::string& category = "general") {
    return remember("store", {{"key", key}, {"value", value}, {"category", category}});
  }
  // Asks the table and not the handler's list, so "nothing was written" is checked independently
  // of the answers.
  std::int64_t rows() { return testing_database(r.repo())._count("SELECT COUNT(*) FROM memories"); }
  // Stored times have a resolution of one second; tests that need an order or an age set them by hand.
  void set_times(const std::string& key, const std::string& created, const std::string& updated) {
    // An UPDATE that matches no row is no error in SQL, so the note must be stored before its
    // times are set.
    testing_database(r.repo()).execute("UPDATE memories SET created_at = ?, updated_at = ? WHERE key = ?",
                                       {created, updated, key});
  }
  // Keeps the order of the answer, so comparing the result checks the ranking too. The listing
  // must hold "memories"; an error answer does not.
  std::vector<std::string> listed_keys(const Json& listing) {
    std::vector<std::string> keys;
    for (const Json& note : listing["memories"]) keys.push_back(note["key"].get<std::string>());
    return keys;
  }

  IndexedRepo r;
};

// Checks the shape only: digits and separators in their places, not whether such a day exists.
// regex_match needs the whole string, so a fraction of a second or a zone suffix fails.
bool is_database_time(const Json& value) {
  static const std::regex kForm(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return value.is_string() && std::regex_match(value.get<std::string>(), kForm);
}

TEST_F(RememberTest, AStoredNoteIsRecalledWhole) {
  // Comparing the dump pins the order of the keys as well as their values. The hint contains a
  // parenthesis followed by a quote, which would end a plain raw string, hence the j delimiter on
  // the second piece.
  EXPECT_EQ(store("deploy", "Run make release, then tag.", "ops").dump(),
            R"({"stored":true,"key":"deploy","category":"ops",)"
            R"j("hint":"Recall later with remember(action='recall', key='deploy')"})j");
  const Json recalled = remember("recall", {{"key", "deploy"}});
  EXPECT_EQ(recalled["found"], true);
  EXPECT_EQ(recalled["key"], "deploy");
  EXPECT_EQ(recalled["value"], "Run make release, then tag.");
  EXPECT_EQ(recalled["category"], "ops");
  EXPECT_TRUE(is_database_time(recalled["created_at"])) << recalled.dump();
  // The clock's value is not known to the test, so the two times are compared with each other: a
  // first store sets both alike.
  EXPECT_EQ(recalled["updated_at"], recalled["created_at"]);
  // Collected in iteration order, so a moved, missing or extra field fails the comparison.
  std::vector<std::string> keys;
  for (const auto& item : recalled.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"found", "key", "value", "category", "created_at", "updated_at"}));

  EXPECT_EQ(remember("store", {{"key", "style"}, {"value", "tabs"}})["category"], "general");
}

TEST_F(RememberTest, StoringAKeyAgainReplacesItsNoteButKeepsItsCreation) {
  store("deploy", "old way", "ops");
  // Without the old date both stores could fall in the same second, and a renewed update time
  // would look the same as a kept one.
  set_times("deploy", "2020-01-01 00:00:00", "2020-01-01 00:00:00");
  store("deploy", "new way", "release");

  EXPECT_EQ(rows(), 1);
  const Json recalled = remember("recall", {{"key", "deploy"}});
  EXPECT_EQ(recalled["value"], "new way");
  EXPECT_EQ(recalled["category"], "release");
  EXPECT_EQ(recalled["created_at"], "2020-01-01 00:00:00");
  EXPECT_TRUE(is_database_time(recalled["updated_at"]));
  // Comparing as strings is enough: the fixed-width form runs from year to second, so text order
  // is time order.
  EXPECT_GT(recalled["updated_at"].get<std::string>(), "2020-01-01 00:00:00");
}

TEST_F(RememberTest, KeysAreMatchedExactlyAndBoundAsValues) {
  store(" spaced ", "with blanks");
  // Blanks around a key belong to it. They are not trimmed on store or on recall, and the last of
  // the three lookups shows that case counts too.
  EXPECT_EQ(remember("recall", {{"key", "spaced"}})["found"], false);
  EXPECT_EQ(remember("recall", {{"key", " spaced "}})["value"], "with blanks");
  EXPECT_EQ(remember("recall", {{"key", " SPACED "}})["found"], false);

  // Pasted into the SQL text, this key would close the literal and drop the table. Bound as a
  // value it is a key like any other, and both notes are still counted at the end.
  const std::string hostile = "x'); DROP TABLE memories; --";
  store(hostile, "it's \"quoted\"");
  EXPECT_EQ(remember("recall", {{"key", hostile}})["value"], "it's \"quoted\"");
  EXPECT_EQ(rows(), 2);
}

TEST_F(RememberTest, RecallingAMissingKeyIsNoError) {
  EXPECT_EQ(remember("recall", {{"key", "nothing here"}}).dump(),
            R"({"found":false,"key":"nothing here",)"
            R"("hint":"No memory found. Use action='list' to see all stored memories."})");
}

TEST_F(RememberTest, ForgettingSaysWhetherANoteWasThere) {
  store("deploy", "steps");
  EXPECT_EQ(remember("forget", {{"key", "deploy"}}).dump(), R"({"forgotten":true,"key":"deploy"})");
  EXPECT_EQ(remember("recall", {{"key", "deploy"}})["found"], false);
  // Forgetting a key twice is no error; only the flag tells that the second request found nothing
  // to remove.
  EXPECT_EQ(remember("forget", {{"key", "deploy"}}).dump(), R"({"forgotten":false,"key":"deploy"})");
  EXPECT_EQ(remember("forget", {{"key", "never"}})["forgotten"], false);
}

// Blank means absent, empty or white space only (Unicode white space too); nothing is written.
TEST_F(RememberTest, MissingOrBlankParametersAreAnsweredWithTheirError) {
  const std::string store_error = "Both 'key' and 'value' are required (non-empty) for store action";
  struct Case {
    std::string action;
    Json params;
    std::string error;
  };
  // A null counts as absent. Action names are case-sensitive: "Store" is refused although its
  // parameters are good, and the name is quoted as given, so an empty one leaves "Unknown action:
  // ." in the message.
  const std::vector<Case> cases{
      {"store", Json::object(), store_error},
      {"store", {{"value", "v"}}, store_error},
      {"store", {{"key", "k"}}, store_error},
      {"store", {{"key", ""}, {"value", "v"}}, store_error},
      {"store", {{"key", "k"}, {"value", "   "}}, store_error},
      {"store", {{"key", "\t\n"}, {"value", "v"}}, store_error},
      {"store", {{"key", "k"}, {"value", "\u3000"}}, store_error},
      {"store", {{"key", nullptr}, {"value", "v"}}, store_error},
      {"recall", Json::object(), "'key' is required (non-empty) for recall action"},
      {"recall", {{"key", " "}}, "'key' is required (non-empty) for recall action"},
      {"forget", {{"key", ""}}, "'key' is required (non-empty) for forget action"},
      {"Store",
       {{"key", "k"}, {"value", "v"}},
       "Unknown action: Store. Must be one of: store, recall, list, forget"},
      {"", Json::object(), "Unknown action: . Must be one of: store, recall, list, forget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.params.dump());
    // The whole answer is compared, so an error comes alone, without "stored" or any other field
    // beside it.
    EXPECT_EQ(remember(c.action, c.params), (Json{{"error", c.error}}));
  }
  // One count after the loop covers all the cases, since a row written by any of them would still
  // be there.
  EXPECT_EQ(rows(), 0);
}

TEST_F(RememberTest, ParametersOfAnotherTypeAreRefusedByName) {
  // A wrong type is thrown as a ValueError, unlike a blank value, which is answered with an error
  // object.
  EXPECT_EQ(test_support::message_of<utils::ValueError>([&] {
              remember("store", {{"key", 5}, {"value", "v"}});
            }),
            "Parameter 'key' must be a string, got integer");
  EXPECT_EQ(test_support::message_of<utils::ValueError>([&] {
              // The inner braces make a JSON array with one string, hence "got array" in the
              // message.
              remember("list", {{"category", {"ops"}}});
            }),
            "Parameter 'category' must be a string, got array");
  EXPECT_EQ(rows(), 0);
}

TEST_F(RememberTest, TheListShowsTheNewestNotesOfACategoryOrOfAll) {
  store("a", "first", "ops");
  store("b", "second", "style");
  store("c", "third");
  // All creation times are equal, so they cannot give the order a, b, c; only the update times
  // differ.
  set_times("a", "2024-01-01 00:00:00", "2024-01-03 00:00:00");
  set_times("b", "2024-01-01 00:00:00", "2024-01-02 00:00:00");
  set_times("c", "2024-01-01 00:00:00", "2024-01-01 00:00:00");

  const Json all = remember("list");
  EXPECT_EQ(all.dump(),
            R"({"total_count":3,"returned":3,"truncated":false,"memories":[)"
            R"({"key":"a","value":"first","category":"ops","updated_at":"2024-01-03 00:00:00"},)"
            R"({"key":"b","value":"second","category":"style","updated_at":"2024-01-02 00:00:00"},)"
            R"({"key":"c","value":"third","category":"general","updated_at":"2024-01-01 00:00:00"}]})");
  // "general" is the default, so it lists every category; so does an empty category.
  EXPECT_EQ(remember("list", {{"category", "general"}}), all);
  EXPECT_EQ(remember("list", {{"category", ""}}), all);
  EXPECT_EQ(remember("list", {{"category", nullptr}}), all);

  const Json style = remember("list", {{"category", "style"}});
  EXPECT_EQ(style["total_count"], 1);
  EXPECT_EQ(listed_keys(style), std::vector<std::string>{"b"});
  // A category that no note has gives an empty array, not an error.
  EXPECT_EQ(remember("list", {{"category", "none such"}})["memories"], Json::array());

  // Storing again moves a note to the front.
  store("c", "third, revised");
  // The second store gives c the current time, later than the dates set by hand, while a and b
  // keep theirs.
  EXPECT_EQ(listed_keys(remember("list")), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(RememberTest, TheListHoldsFiftyNotes) {
  for (int i = 0; i < 50; ++i) store("note " + std::to_string(i), "value", "bulk");
  // Exactly fifty notes fit, so nothing is cut and "truncated" stays false.
  const Json fifty = remember("list", {{"category", "bulk"}});
  EXPECT_EQ(fifty["total_count"], 50);
  EXPECT_EQ(fifty["returned"], 50);
  EXPECT_EQ(fifty["truncated"], false);

  for (int i = 50; i < 60; ++i) store("note " + std::to_string(i), "value", "bulk");
  store("other", "value", "misc");
  const Json sixty = remember("list", {{"category", "bulk"}});
  // The total is counted before the cut but after the category filter: 60, without the note in
  // "misc". The unfiltered list below counts 61.
  EXPECT_EQ(sixty["total_count"], 60);
  EXPECT_EQ(sixty["returned"], 50);
  EXPECT_EQ(sixty["truncated"], true);
  EXPECT_EQ(sixty["memories"].size(), 50u);
  const Json everything = remember("list");
  EXPECT_EQ(everything["total_count"], 61);
  EXPECT_EQ(everything["returned"], 50);
}

// Characters, not bytes: a cut never splits one, and the list never carries invalid UTF-8.
TEST_F(RememberTest, ListedValuesAreCutAtOneHundredCharacters) {
  // Each of these characters takes two bytes in UTF-8, so the string has 100 characters in 200
  // bytes. A cut at 100 bytes would shorten it, but it must come back whole.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "é";
  store("exact", hundred);
  store("longer", hundred + "ü");
  store("ascii", std::string(150, 'x'));

  const Json listing = remember("list");
  // Keyed by note, because the three may be stored within the same second and their order in the
  // list is then not fixed.
  std::map<std::string, std::string> listed;
  for (const Json& note : listing["memories"]) {
    listed[note["key"].get<std::string>()] = note["value"].get<std::string>();
  }
  EXPECT_EQ(listed,
            (std::map<std::string, std::string>{
                {"exact", hundred}, {"longer", hundred + "..."}, {"ascii", std::string(100, 'x') + "..."}}));
  for (const auto& [key, value] : listed) EXPECT_TRUE(text::is_valid_utf8(value)) << key;
  // The cut belongs to the list; a recall returns all 101 characters.
  EXPECT_EQ(remember("recall", {{"key", "longer"}})["value"], hundred + "ü");
}

// Only another program writes a note that is not text; it is shown, not refused.
TEST_F(RememberTest, ANoteThatIsNoTextIsShownAsText) {
  // The byte C3 opens a two-byte UTF-8 character that never ends here. It comes back as U+FFFD,
  // whose bytes are EF BF BD, and the text before it is kept.
  testing_database(r.repo()).execute("INSERT INTO memories (key, value) VALUES ('raw', ?)",
                                     {storage::Blob{"ok \xC3"}});
  EXPECT_EQ(remember("recall", {{"key", "raw"}})["value"], "ok \xEF\xBF\xBD");
  EXPECT_EQ(remember("list")["memories"][0]["value"], "ok \xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
