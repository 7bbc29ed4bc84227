/*
 * Runs tables of inputs through the date-time functions and compares the results exactly, as text,
 * as seconds since 1970 or as a microsecond count. A helper builds the expected values, and
 * isoformat turns results into text so that a mismatch prints a readable date. A DateTime without
 * an offset is read in the process time zone, while one with an offset is converted by that offset
 * alone. The tests with fixed local results therefore use a fixture that sets TZ and puts it back.
 */
#include "halvet_mordane/utils/timefmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "halvet_mordane/utils/errors.h"

namespace timefmt = halvet_mordane::utils::timefmt;
using halvet_mordane::utils::ValueError;
using timefmt::DateTime;

namespace {

// Expected values are what Python 3.11's datetime produces for the same input.

DateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0,
            std::optional<int> offset = {}) {
  // Fields are copied in without a check, which lets a test build an impossible date such as 30
  // February and see a conversion refuse it. An empty offset means no zone, while 0 means UTC; the
  // two print differently.
  DateTime v;
  v.year = y;
  v.month = mo;
  v.day = d;
  v.hour = h;
  v.minute = mi;
  v.second = s;
  v.microsecond = us;
  v.utc_offset_seconds = offset;
  return v;
}

// Runs a test body with the process time zone set to a fixed zone, restoring it afterwards.
class TimeFmtLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv changes the same variable. If TZ was not set, saved_ stays empty, which tells
    // TearDown to remove the variable instead of setting it.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "America/New_York", 1);
    // The C library keeps its own parsed copy of the zone, so a change of TZ is followed by tzset;
    // without it local conversions could go on using the former zone.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A fraction is printed with six digits, or left out when the microseconds are 0. The offset shows
// seconds only when it has some: 19800 is 5 * 3600 + 30 * 60 and prints +05:30, while 19815 prints
// +05:30:15.
TEST(TimeFmtIsoformat, PythonLayout) {
  struct Case {
    DateTime value;
    char sep;
    const char* expected;
  };
  const Case cases[] = {
      {dt(2020, 1, 1), 'T', "2020-01-01T00:00:00"},
      {dt(2020, 1, 1, 12, 30, 45, 123456), 'T', "2020-01-01T12:30:45.123456"},
      {dt(2020, 1, 1, 12, 30, 45, 100000), ' ', "2020-01-01 12:30:45.100000"},
      {dt(1, 2, 3, 4, 5, 6), 'T', "0001-02-03T04:05:06"},
      {dt(2020, 1, 1, 12, 30, 0, 0, 0), 'T', "2020-01-01T12:30:00+00:00"},
      {dt(2020, 1, 1, 12, 30, 0, 0, 19800), 'T', "2020-01-01T12:30:00+05:30"},
      {dt(2020, 1, 1, 12, 30, 0, 0, -7200), 'T', "2020-01-01T12:30:00-02:00"},
      {dt(2020, 1, 1, 12, 30, 0, 0, 19815), 'T', "2020-01-01T12:30:00+05:30:15"},
      {dt(2020, 1, 1, 12, 30, 0, 5, -86399), 'T', "2020-01-01T12:30:00.000005-23:59:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timefmt::isoformat(c.value, c.sep), c.expected);
  }
}

// Fraction digits past the sixth are cut, not rounded, so .1234567 gives 123456. Offset minutes
// may exceed 59 while the total stays under a day: +05:99 is 18000 + 5940 = 23940 seconds. A week
// date without a day means its Monday, so 2020-W01 is 30 December 2019.
TEST(TimeFmtFromIsoformat, AcceptedForms) {
  struct Case {
    const char* text;
    DateTime expected;
  };
  const Case cases[] = {
      {"2020-01-01", dt(2020, 1, 1)},
      {"2020-01-01T12", dt(2020, 1, 1, 12)},
      {"2020-01-01T12:30", dt(2020, 1, 1, 12, 30)},
      {"2020-01-01T12:30:45", dt(2020, 1, 1, 12, 30, 45)},
      {"2020-01-01T12:30:45.1", dt(2020, 1, 1, 12, 30, 45, 100000)},
      {"2020-01-01T12:30:45.1234567", dt(2020, 1, 1, 12, 30, 45, 123456)},
      {"2020-01-01T12:30:45,5", dt(2020, 1, 1, 12, 30, 45, 500000)},
      {"2020-01-01 12:30Z", dt(2020, 1, 1, 12, 30, 0, 0, 0)},
      {"2020-01-01T12:30+05:30", dt(2020, 1, 1, 12, 30, 0, 0, 19800)},
      {"2020-01-01T12:30-0530", dt(2020, 1, 1, 12, 30, 0, 0, -19800)},
      {"2020-01-01T12:30+05", dt(2020, 1, 1, 12, 30, 0, 0, 18000)},
      {"2020-01-01T12:30+05:30:15", dt(2020, 1, 1, 12, 30, 0, 0, 19815)},
      {"2020-01-01T12:30+05:99", dt(2020, 1, 1, 12, 30, 0, 0, 23940)},
      {"2020-01-01T12:30:45-00:00", dt(2020, 1, 1, 12, 30, 45, 0, 0)},
      {"2020-01-01T12:30-00:00:00.000001", dt(2020, 1, 1, 12, 30, 0, 0, 0)},
      {"2020-01-01T12:30:45.123456789Z", dt(2020, 1, 1, 12, 30, 45, 123456, 0)},
      {"2020-01-01T12:30:45.5+01", dt(2020, 1, 1, 12, 30, 45, 500000, 3600)},
      {"2020-01-01T12.5", dt(2020, 1, 1, 12, 0, 0, 500000)},
      {"2020-01-01T12.+05:00", dt(2020, 1, 1, 12, 0, 0, 0, 18000)},
      {"20200101", dt(2020, 1, 1)},
      {"20200101T123045", dt(2020, 1, 1, 12, 30, 45)},
      {"20200101x123045.5Z", dt(2020, 1, 1, 12, 30, 45, 500000, 0)},
      {"2020-01-01T1230+0530", dt(2020, 1, 1, 12, 30, 0, 0, 19800)},
      {"2020-W01", dt(2019, 12, 30)},
      {"2020W01", dt(2019, 12, 30)},
      {"2020-W01-3", dt(2020, 1, 1)},
      {"2020W013", dt(2020, 1, 1)},
      {"2020W011T12", dt(2019, 12, 30, 12)},
      {"2020-W01-1x12", dt(2019, 12, 30, 12)},
      {"2020-W53", dt(2020, 12, 28)},
      {"0001-W01-1", dt(1, 1, 1)},
      {"9999-W52-5", dt(9999, 12, 31)},
      {"2020-01-01\u00e912:00", dt(2020, 1, 1, 12)},
      {"2020-01-01\U0001F60012:00", dt(2020, 1, 1, 12)},
      {"9999-12-31T23:59:59.999999", dt(9999, 12, 31, 23, 59, 59, 999999)},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(timefmt::isoformat(timefmt::fromisoformat(c.text)), timefmt::isoformat(c.expected)) << c.text;
      EXPECT_EQ(timefmt::fromisoformat(c.text), c.expected) << c.text;
    } catch (const ValueError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
  // The length is passed because the separator is a zero byte, where a plain C string would end:
  // 10 + 1 + 5 = 16 bytes. The literal is split in two because \0 directly followed by 12 would be
  // read as the octal escape \012, a newline.
  EXPECT_EQ(timefmt::fromisoformat(std::string("2020-01-01\0"
                                               "12:00",
                                               16)),
            dt(2020, 1, 1, 12));
}

// Text that does not parse is quoted back, as is a week or weekday out of range, while other
// fields out of range get a message of their own. The offset message splits the total into days
// and seconds: 99:99:99 is 362439 seconds, which is 4 days of 86400 and 16839 left over.
TEST(TimeFmtFromIsoformat, RefusedForms) {
  struct Case {
    std::string text;
    std::string message;
  };
  const auto invalid = [](const std::string& quoted) { return "Invalid isoformat string: " + quoted; };
  const Case cases[] = {
      {"", invalid("''")},
      {"2020", invalid("'2020'")},
      {"2020-01", invalid("'2020-01'")},
      {"2020-01-1", invalid("'2020-01-1'")},
      {"2020-1-01", invalid("'2020-1-01'")},
      {"2020-01-01T", invalid("'2020-01-01T'")},
      {"2020-01-01T1", invalid("'2020-01-01T1'")},
      {"2020-01-01T123", invalid("'2020-01-01T123'")},
      {"2020-01-01T12:3", invalid("'2020-01-01T12:3'")},
      {"2020-01-01T12:30:45.", invalid("'2020-01-01T12:30:45.'")},
      {"2020-01-01T12:30:45z", invalid("'2020-01-01T12:30:45z'")},
      {"2020-01-01T12:3045", invalid("'2020-01-01T12:3045'")},
      {"2020-01-01T1230:45", invalid("'2020-01-01T1230:45'")},
      {"2020-01-01T12:30Zx", invalid("'2020-01-01T12:30Zx'")},
      {"2020-01-01T12:30+", invalid("'2020-01-01T12:30+'")},
      {"2020-01-01T12:30+5", invalid("'2020-01-01T12:30+5'")},
      {"2020-01-01T12:30+05:3", invalid("'2020-01-01T12:30+05:3'")},
      {"2020-01-01T12:30:45.12a", invalid("'2020-01-01T12:30:45.12a'")},
      {"2020-01-01 ", invalid("'2020-01-01 '")},
      {" 2020-01-01", invalid("' 2020-01-01'")},
      {"2020-01-0112:00", invalid("'2020-01-0112:00'")},
      {"2020W0112:00", invalid("'2020W0112:00'")},
      {"2020-W01-", invalid("'2020-W01-'")},
      {"2020-W00", invalid("'2020-W00'")},
      {"2021-W53", invalid("'2021-W53'")},
      {"2020-W01-8", invalid("'2020-W01-8'")},
      {"2020-01-01TZ", invalid("'2020-01-01TZ'")},
      {"2020-13-01", "month must be in 1..12"},
      {"2020-02-30", "day is out of range for month"},
      {"0000-01-01", "year 0 is out of range"},
      {"9999-W52-6", "year 10000 is out of range"},
      {"2020-01-01T24:00", "hour must be in 0..23"},
      {"2020-01-01T12:60", "minute must be in 0..59"},
      {"2020-01-01T12:30:60", "second must be in 0..59"},
      {"2020-01-01T12:30+24:00",
       "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not "
       "datetime.timedelta(days=1)."},
      {"2020-01-01T12:30-24:00",
       "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not "
       "datetime.timedelta(days=-1)."},
      {"2020-01-01T12:30+99:99:99",
       "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not "
       "datetime.timedelta(days=4, seconds=16839)."},
      // Python accepts an offset with a fraction of a second; DateTime cannot hold one.
      {"2020-01-01T12:30+05:30:15.5", invalid("'2020-01-01T12:30+05:30:15.5'")},
  };
  // The lone byte 0xff is not valid UTF-8; this case checks just the exception type, not the
  // message.
  EXPECT_THROW(timefmt::fromisoformat("2020-01-01T12:30:45\xff"), ValueError);
  for (const Case& c : cases) {
    try {
      const DateTime v = timefmt::fromisoformat(c.text);
      ADD_FAILURE() << "accepted " << c.text << " as " << timefmt::isoformat(v);
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
}

// Seconds are compared exactly, with no tolerance. Rounding to whole microseconds goes to the even
// neighbour on a tie: 0.5 microseconds becomes 0 and 1.5 becomes 2.
TEST(TimeFmtTimestamp, UtcConversions) {
  struct Case {
    double seconds;
    const char* iso;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1e9, "2001-09-09T01:46:40+00:00"},
      {-1.5, "1969-12-31T23:59:58.500000+00:00"},
      {1234567890.1234565, "2009-02-13T23:31:30.123456+00:00"},  // half-way rounds to even
      {1234567890.1234575, "2009-02-13T23:31:30.123457+00:00"},
      {0.0000005, "1970-01-01T00:00:00+00:00"},
      {0.0000015, "1970-01-01T00:00:00.000002+00:00"},
      {-0.0000005, "1970-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timefmt::isoformat(timefmt::from_timestamp(c.seconds, true)), c.iso) << c.seconds;
  }
  struct Back {
    const char* iso;
    double seconds;
  };
  // The offset is subtracted from the clock time: 12:30:45 at +05:30 is 07:00:45 UTC. In the year
  // 9999 case the UTC moment falls in year 10000 and still converts; at that size neighbouring
  // doubles are about 0.00003 apart, so the missing microsecond rounds up to a whole second.
  const Back backs[] = {
      {"2020-01-01T12:30:45.123456+05:30", 1577862045.123456},
      {"2020-01-01T00:00:00-23:59:59", 1577923199.0},
      {"0001-01-01T00:00:00+00:00", -62135596800.0},
      {"9999-12-31T23:59:59.999999-01:00", 253402304400.0},
      {"1970-01-01T00:00:00.000001+00:00", 1e-06},
  };
  for (const Back& b : backs) {
    EXPECT_EQ(timefmt::to_timestamp(timefmt::fromisoformat(b.iso)), b.seconds) << b.iso;
  }
  // The first two values lie just outside the supported years: the first second of year 10000 and
  // the last second before year 1.
  for (const double bad : {253402300800.0, -62135596801.0, 1e20, std::nan("")}) {
    EXPECT_THROW(timefmt::from_timestamp(bad, true), ValueError) << bad;
  }
  try {
    timefmt::from_timestamp(253402300800.0, true);
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "year 10000 is out of range");
  }
  EXPECT_THROW(timefmt::to_timestamp(dt(2020, 2, 30, 0, 0, 0, 0, 0)), ValueError);
}

TEST_F(TimeFmtLocal, LocalConversionsFollowPythonAcrossDaylightSaving) {
  struct Case {
    const char* iso;
    double seconds;
  };
  // New York is five hours behind UTC in winter and four in summer. The time 02:30 on 14 March
  // does not exist; it is read with the winter offset and gives 07:30 UTC. In year 1 the zone uses
  // local mean time, 4:56:02 behind UTC, hence the odd count of seconds.
  const Case to_cases[] = {
      {"2021-03-14T02:30:00", 1615707000.0},  // inside the spring-forward gap
      {"2021-11-07T01:30:00", 1636263000.0},  // repeated hour: the earlier moment
      {"2021-07-01T12:00:00.5", 1625155200.5},        {"2021-01-01T00:00:00", 1609477200.0},
      {"1969-12-31T23:59:59.999999", 17999.999999},   {"0001-01-02T00:00:00", -62135492638.0},
      {"9999-12-31T23:59:59.999999", 253402318800.0},
  };
  for (const Case& c : to_cases) {
    EXPECT_EQ(timefmt::to_timestamp(timefmt::fromisoformat(c.iso)), c.seconds) << c.iso;
  }
  // The first day of year 1 is refused for a value without an offset, although 2 January converts
  // above and the same day converts when it carries a UTC offset.
  EXPECT_THROW(timefmt::to_timestamp(dt(1, 1, 1)), ValueError);

  // The last two moments are an hour apart, 05:30 and 06:30 UTC, yet both read 01:30 because the
  // clock went back between them. The result has no offset to tell them apart, so converting it
  // back yields the earlier one.
  const Case from_cases[] = {
      {"1969-12-31T19:00:00", 0},
      {"2001-09-08T21:46:40", 1e9},
      {"2021-07-01T08:00:00.500000", 1625140800.5},
      {"2021-11-07T01:30:00", 1636263000},
      {"2021-11-07T01:30:00", 1636266600},
  };
  for (const Case& c : from_cases) {
    const DateTime v = timefmt::from_timestamp(c.seconds, false);
    EXPECT_FALSE(v.utc_offset_seconds.has_value());
    EXPECT_EQ(timefmt::isoformat(v), c.iso) << c.seconds;
  }
}

// The same clock as the readings: time() follows the coarse clock, which can still show the second
// before when the precise clock has just passed into the next.
std::time_t realtime_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(TimeFmtNow, ClockReadingsAreCurrent) {
  // The whole seconds taken before and after bracket both readings. The upper bound is after + 1
  // because a reading within the same second may carry a fraction, such as 10.7 against an after
  // of 10.
  const std::time_t before = realtime_seconds();
  const DateTime utc = timefmt::now_utc();
  const DateTime local = timefmt::now_local();
  const std::time_t after = realtime_seconds();
  ASSERT_TRUE(utc.utc_offset_seconds.has_value());
  EXPECT_EQ(*utc.utc_offset_seconds, 0);
  EXPECT_FALSE(local.utc_offset_seconds.has_value());
  const double u = timefmt::to_timestamp(utc);
  const double l = timefmt::to_timestamp(local);
  EXPECT_GE(u, static_cast<double>(before));
  EXPECT_LT(u, static_cast<double>(after) + 1);
  EXPECT_GE(l, static_cast<double>(before));
  EXPECT_LT(l, static_cast<double>(after) + 1);
  EXPECT_GE(utc.microsecond, 0);
  EXPECT_LE(utc.microsecond, 999999);
}

// The plain timeline: differences are wall-clock differences across month, leap-day and year ends,
// and the offset of an aware value plays no part.
TEST(PlainTimeline, MovesDateTimesByWallClockArithmetic) {
  const DateTime leap = timefmt::fromisoformat("2024-02-28T23:59:59.999999");
  const DateTime next = timefmt::from_micros(timefmt::to_micros(leap) + std::chrono::microseconds{1});
  EXPECT_EQ(timefmt::isoformat(next), "2024-02-29T00:00:00");
  // 29 February is day 60 of 2024 and 31 December is day 366, so 306 days separate them.
  EXPECT_EQ(timefmt::isoformat(timefmt::from_micros(timefmt::to_micros(next) + std::chrono::hours{24 * 306})),
            "2024-12-31T00:00:00");
  const DateTime aware = timefmt::fromisoformat("2024-02-29T00:00:00+05:00");
  EXPECT_EQ(timefmt::to_micros(aware), timefmt::to_micros(next));
  // The count carries no offset, so a round trip through it drops the one the value had; here
  // +05:00 is gone.
  EXPECT_FALSE(timefmt::from_micros(timefmt::to_micros(aware)).utc_offset_seconds.has_value());
}

}  // namespace
