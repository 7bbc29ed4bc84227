// The tool health record in a real index file, driven by a test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using test_support::IndexedRepo;

// 2024-01-15 12:00:00 UTC, and a few microseconds: stored times are cut to the second.
const system_clock::time_point kStart =
    std::chrono::sys_days{std::chrono::January / 15 / 2024} + 12h + 250000us;

// A row read straight by SQL, past the tracker, so a check sees what is in the table without
// setting off the expiry that is_disabled can perform.
struct Stored {
  std::int64_t call_count;
  std::int64_t error_count;
  OptionalText last_error;
  OptionalText disabled_at;
  std::string updated_at;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own index and with
// the clock back at kStart.
class ToolHealth : public ::testing::Test {
 protected:
  // Declared before the tracker because members are initialised in this order and the tracker's
  // constructor takes the repository from it.
  IndexedRepo indexed_;
  system_clock::time_point now_ = kStart;
  // The lambda reads now_ at each call, so moving now_ changes the time the tracker sees without
  // building a new one.
  ToolHealthTracker tracker{indexed_.repo(), [this] { return now_; }};

  // Moves relative to the current test time, while at() sets an offset from kStart and can
  // therefore also turn the clock back.
  void advance(system_clock::duration by) { now_ += by; }
  void at(system_clock::duration since_start) { now_ = kStart + since_start; }

  void errors(std::string_view tool, int count) {
    // Numbering restarts at 1 on each call, so the last message names the length of the latest
    // series, not the total: errors(t, 4) twice ends with "error 4".
    for (int i = 1; i <= count; ++i) tracker.record_error(tool, "error " + std::to_string(i));
  }

  std::optional<Stored> stored(std::string_view tool) {
    // The indices used below follow the column order of this SELECT; change both together.
    const auto row =
        testing_database(indexed_.repo())
            .fetchone(
                "SELECT call_count, error_count, last_error, disabled_at, updated_at FROM tool_health WHERE "
                "tool_name = ?",
                {std::string(tool)});
    // No row gives an empty optional, so tests that dereference the result directly must have
    // recorded something for that tool first.
    if (!row) return std::nullopt;
    return Stored{storage::as_int((*row)[0]), storage::as_int((*row)[1]),
                  storage::as_optional_text((*row)[2]), storage::as_optional_text((*row)[3]),
                  storage::as_text((*row)[4])};
  }
};

// The pair is the disabled flag and the message. Comparing against the whole pair also checks that
// an enabled tool reports no message, even when its row still holds one.
const std::pair<bool, OptionalText> kEnabled{false, std::nullopt};

// --- counting and disabling ------------------------------------------------------------------------------

TEST_F(ToolHealth, AToolNeverRecordedIsEnabledAndNotListed) {
  EXPECT_EQ(tracker.is_disabled("search"), kEnabled);
  EXPECT_TRUE(tracker.get_health_summary().empty());
  // Checked last on purpose: neither the question nor the summary above may create a row.
  EXPECT_FALSE(stored("search"));
}

TEST_F(ToolHealth, AFirstSuccessCreatesTheRowWithTheClocksTime) {
  tracker.record_success("search");
  const auto row = stored("search");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->call_count, 1);
  EXPECT_EQ(row->error_count, 0);
  EXPECT_EQ(row->last_error, std::nullopt);
  EXPECT_EQ(row->disabled_at, std::nullopt);
  // The quarter second in kStart is dropped from the stored text.
  EXPECT_EQ(row->updated_at, "2024-01-15 12:00:00");
}

TEST_F(ToolHealth, TheFifthErrorInARowDisablesWithItsMessage) {
  // Errors 1 to 4 fall at 12:00, 12:01, 12:02 and 12:03, and the last advance puts the fifth at
  // 12:04.
  for (int i = 1; i <= 4; ++i) {
    tracker.record_error("symbol", "error " + std::to_string(i));
    EXPECT_EQ(tracker.is_disabled("symbol"), kEnabled) << "after error " << i;
    EXPECT_EQ(stored("symbol")->disabled_at, std::nullopt);
    advance(1min);
  }
  tracker.record_error("symbol", "error 5");
  EXPECT_EQ(tracker.is_disabled("symbol"), std::make_pair(true, OptionalText("error 5")));
  const auto row = stored("symbol");
  EXPECT_EQ(row->call_count, 5);
  EXPECT_EQ(row->error_count, 5);
  // The disabling time is that of the fifth error, not of the first one in the run.
  EXPECT_EQ(row->disabled_at, "2024-01-15 12:04:00");
  EXPECT_EQ(row->updated_at, "2024-01-15 12:04:00");
}

TEST_F(ToolHealth, ASuccessResetsTheRunOfErrors) {
  errors("file", 4);
  tracker.record_success("file");
  // Without the reset the run would reach 8 here and the tool would be disabled. The success still
  // counts as a call, which gives 4 + 1 + 4 = 9.
  errors("file", 4);
  EXPECT_EQ(tracker.is_disabled("file"), kEnabled);
  const auto row = stored("file");
  EXPECT_EQ(row->call_count, 9);
  EXPECT_EQ(row->error_count, 4);
  EXPECT_EQ(row->last_error, "error 4");
}

TEST_F(ToolHealth, ASuccessWhileDisabledEnablesAtOnceAndKeepsTheLastError) {
  errors("git", 5);
  // Two minutes is well inside the ten-minute cooldown, so it must be the success that enables the
  // tool, not an expiry.
  advance(2min);
  tracker.record_success("git");
  EXPECT_EQ(tracker.is_disabled("git"), kEnabled);
  const auto row = stored("git");
  EXPECT_EQ(row->error_count, 0);
  EXPECT_EQ(row->disabled_at, std::nullopt);
  // The row keeps the message for the summary although is_disabled no longer returns it.
  EXPECT_EQ(row->last_error, "error 5");
  EXPECT_EQ(row->updated_at, "2024-01-15 12:02:00");
}

TEST_F(ToolHealth, ToolsAreKeptApart) {
  errors("quality", 5);
  tracker.record_error("tests", "once");
  EXPECT_TRUE(tracker.is_disabled("quality").first);
  EXPECT_EQ(tracker.is_disabled("tests"), kEnabled);
  EXPECT_EQ(stored("tests")->error_count, 1);
}

// --- the cooldown ----------------------------------------------------------------------------------------

TEST_F(ToolHealth, TheCooldownEndsStrictlyAfterTenMinutes) {
  struct Case {
    system_clock::duration checked_after;
    bool disabled;
  };
  // The limit itself still counts as disabled. At 10min the clock reads 12:10:00.25 while the
  // stored time is 12:00:00, so the elapsed time has to be compared in whole seconds; with the
  // fraction it would already be past the limit.
  const std::vector<Case> cases = {{9min + 59s, true}, {10min, true}, {10min + 1s, false}, {3h, false}};
  for (const Case& c : cases) {
    // A name of its own gives each case a fresh row. The number is in clock ticks and serves just
    // to tell the names apart.
    const std::string tool = "tool after " + std::to_string(c.checked_after.count());
    // The previous case left the clock later, so it goes back before the errors are recorded.
    at(0s);
    errors(tool, 5);
    at(c.checked_after);
    EXPECT_EQ(tracker.is_disabled(tool).first, c.disabled) << tool;
    // Must follow the is_disabled call above: that call is what resets the stored count to 0 once
    // the cooldown is over.
    EXPECT_EQ(stored(tool)->error_count, c.disabled ? 5 : 0) << tool;
  }
}

TEST_F(ToolHealth, AnExpiredCooldownClearsTheCountButKeepsTheLastError) {
  errors("symbol", 5);
  at(10min + 1s);
  // This call performs the expiry and has to come before the summary, which reports rows as they
  // are stored.
  EXPECT_EQ(tracker.is_disabled("symbol"), kEnabled);
  const std::vector<Json> summary = tracker.get_health_summary();
  ASSERT_EQ(summary.size(), 1u);
  // The check that expired the cooldown also wrote updated_at, but it is not a call of the tool,
  // so call_count stays 5.
  EXPECT_EQ(summary[0], (Json{{"tool_name", "symbol"},
                              {"call_count", 5},
                              {"error_count", 0},
                              {"last_error", "error 5"},
                              {"disabled", false},
                              {"disabled_at", nullptr},
                              {"updated_at", "2024-01-15 12:10:01"}}));
  // Enabled again, the tool needs five new errors in a row to be disabled.
  errors("symbol", 4);
  EXPECT_EQ(tracker.is_disabled("symbol"), kEnabled);
}

TEST_F(ToolHealth, AnErrorWhileDisabledRestartsTheCooldown) {
  errors("search", 5);
  at(9min);
  // A sixth error moves disabled_at from 12:00 to 12:09, and the ten minutes are counted again
  // from there.
  tracker.record_error("search", "still failing");
  EXPECT_EQ(stored("search")->disabled_at, "2024-01-15 12:09:00");
  EXPECT_EQ(stored("search")->error_count, 6);
  // Past the end of the first cooldown, but just 1min 1s into the restarted one.
  at(10min + 1s);
  EXPECT_EQ(tracker.is_disabled("search"), std::make_pair(true, OptionalText("still failing")));
  // Exactly ten minutes after the error at 9min, so still disabled; one second more ends it.
  at(19min);
  EXPECT_TRUE(tracker.is_disabled("search").first);
  at(19min + 1s);
  EXPECT_EQ(tracker.is_disabled("search"), kEnabled);
}

TEST_F(ToolHealth, TheSummaryExpiresNothing) {
  errors("search", 5);
  // The cooldown is long over, yet no is_disabled call has been made, so the row still says
  // disabled.
  at(1h);
  const std::vector<Json> summary = tracker.get_health_summary();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["disabled"], true);
  EXPECT_EQ(summary[0]["disabled_at"], "2024-01-15 12:00:00");
  EXPECT_EQ(summary[0]["error_count"], 5);
}

// --- the summary -----------------------------------------------------------------------------------------

TEST_F(ToolHealth, TheSummaryListsMostErrorsFirstThenMostCalls) {
  // Tools are recorded in an order unlike the expected one. As errors/calls they end at failing
  // 6/6, "few errors, many calls" 1/2, "few errors" 1/1, busy 0/3 and idle 0/1.
  errors("few errors", 1);
  for (int i = 0; i < 3; ++i) tracker.record_success("busy");
  tracker.record_success("idle");
  errors("failing", 6);
  // The success comes before the error, because afterwards it would reset the error count to 0 and
  // change the rank.
  tracker.record_success("few errors, many calls");
  errors("few errors, many calls", 1);

  std::vector<std::string> order;
  for (const Json& record : tracker.get_health_summary()) order.push_back(record["tool_name"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"failing", "few errors, many calls", "few errors", "busy", "idle"}));

  const Json failing = tracker.get_health_summary().front();
  EXPECT_EQ(failing, (Json{{"tool_name", "failing"},
                           {"call_count", 6},
                           {"error_count", 6},
                           {"last_error", "error 6"},
                           {"disabled", true},
                           {"disabled_at", "2024-01-15 12:00:00"},
                           {"updated_at", "2024-01-15 12:00:00"}}));
}

// --- the stored message ----------------------------------------------------------------------------------

TEST_F(ToolHealth, TheMessageIsCutToFiveHundredCharactersOfValidText) {
  // Characters of two, four and three bytes, so that a limit counted in bytes would give other
  // results than one counted in characters.
  const std::string e_acute = "\xC3\xA9";
  const std::string cat = "\xF0\x9F\x90\x88";
  const std::string replacement = "\xEF\xBF\xBD";
  std::string six_hundred_accents;
  for (int i = 0; i < 600; ++i) six_hundred_accents += e_acute;
  std::string cats_then_accent;
  // With the two accents added below this makes 501 characters, of which the last must go.
  for (int i = 0; i < 499; ++i) cats_then_accent += cat;
  struct Case {
    const char* what;
    std::string message;
    std::string stored;
  };
  // The 600 accents take 1200 bytes, and 500 of them are the first 1000. In the truncated case 498
  // letters, one replacement and "b" fill the 500 places; one replacement per byte would push the
  // "b" out.
  const std::vector<Case> cases = {
      {"ASCII", std::string(600, 'x'), std::string(500, 'x')},
      {"exactly 500", std::string(500, 'y'), std::string(500, 'y')},
      {"two-byte characters", six_hundred_accents, six_hundred_accents.substr(0, 1000)},
      {"four-byte characters", cats_then_accent + e_acute + e_acute, cats_then_accent + e_acute},
      {"invalid bytes become replacement characters", "bad \xFF\xFE byte",
       "bad " + replacement + replacement + " byte"},
      // A truncated sequence is one invalid character, not one per byte: cut after decoding.
      {"a truncated sequence counts once", std::string(498, 'a') + "\xE2\x82" + "bc",
       std::string(498, 'a') + replacement + "b"},
      {"a four-byte character in the last place", std::string(499, 'a') + cat, std::string(499, 'a') + cat},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // One tool per case keeps each message in its own row, with no run of errors building up.
    const std::string tool = std::string("tool ") + c.what;
    tracker.record_error(tool, c.message);
    const auto row = stored(tool);
    EXPECT_EQ(row->last_error, c.stored) << c.what;
    EXPECT_TRUE(utils::text::is_valid_utf8(*row->last_error)) << c.what;
    EXPECT_LE(utils::text::cp_len(*row->last_error), 500u) << c.what;
  }
}

TEST_F(ToolHealth, ALongMessageIsServedAsStored) {
  std::string message;
  for (int i = 0; i < 700; ++i) message += "\xE6\x97\xA5";  // 日
  // Four short errors first, so the long message is the fifth, the one that disables the tool and
  // is returned by is_disabled.
  errors("search", 4);
  // The message has 700 characters of three bytes, and the cut after 500 leaves 1500 bytes. The
  // incomplete byte at the end lies beyond the cut and leaves no replacement character.
  tracker.record_error("search", message + "\xC3");
  const auto [disabled, last_error] = tracker.is_disabled("search");
  EXPECT_TRUE(disabled);
  ASSERT_TRUE(last_error);
  EXPECT_EQ(*last_error, message.substr(0, 1500));
  EXPECT_EQ(tracker.get_health_summary()[0]["last_error"], *last_error);
  // nlohmann::json throws by default when it dumps a string that is not valid UTF-8.
  EXPECT_NO_THROW(tracker.get_health_summary()[0].dump());
}

TEST_F(ToolHealth, MessagesStoredBrokenByAnEarlierWriterAreServedMended) {
  // The tracker itself never stores broken text: this row stands for one written by an older build
  // that cut messages by bytes, through the middle of a character.
  testing_database(indexed_.repo())
      .execute(
          "INSERT INTO tool_health (tool_name, call_count, error_count, last_error, disabled_at, updated_at) "
          "VALUES ('old', 5, 5, ?, '2024-01-15 11:59:00', '2024-01-15 11:59:00')",
          {std::string("cut here \xE6\x97")});
  // The row was disabled at 11:59 and the test clock stands at 12:00, so the cooldown still runs
  // and the message is returned.
  const auto [disabled, last_error] = tracker.is_disabled("old");
  EXPECT_TRUE(disabled);
  EXPECT_EQ(last_error, "cut here \xEF\xBF\xBD");
  const Json record = tracker.get_health_summary()[0];
  EXPECT_EQ(record["last_error"], "cut here \xEF\xBF\xBD");
  EXPECT_NO_THROW(record.dump());
}

// --- the clock and the store -----------------------------------------------------------------------------

TEST(ToolHealthClock, WithoutAClockTheTimesAreTheStoresOwnUtcTimes) {
  IndexedRepo indexed;
  ToolHealthTracker tracker(indexed.repo());
  auto sqlite_now = [&] {
    return storage::as_text((*testing_database(indexed.repo()).fetchone("SELECT datetime('now')"))[0]);
  };
  // Store times taken on both sides bracket the recorded one. Text of this fixed form sorts in
  // time order, and the comparisons allow equality because all three may fall in the same second.
  const std::string before = sqlite_now();
  tracker.record_error("search", "boom");
  const std::string after = sqlite_now();
  const std::string updated_at =
      storage::as_text((*testing_database(indexed.repo()).fetchone("SELECT updated_at FROM tool_health"))[0]);
  EXPECT_LE(before, updated_at);
  EXPECT_LE(updated_at, after);
  EXPECT_EQ(updated_at.size(), 19u);
}

TEST(ToolHealthStore, StoreErrorsReachTheCaller) {
  IndexedRepo indexed;
  ToolHealthTracker tracker(indexed.repo());
  // With the table gone every statement on it fails, which shows that the tracker passes the
  // failure on for writes and reads alike instead of reporting a tool as enabled.
  testing_database(indexed.repo()).execute("DROP TABLE tool_health");
  EXPECT_THROW(tracker.record_success("search"), storage::OperationalError);
  EXPECT_THROW(tracker.record_error("search", "boom"), storage::OperationalError);
  EXPECT_THROW(tracker.is_disabled("search"), storage::OperationalError);
  EXPECT_THROW(tracker.get_health_summary(), storage::OperationalError);
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
