#include "halvet_mordane/utils/timefmt.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::utils::timefmt {

namespace {

// Calendar arithmetic on the proleptic Gregorian calendar, day 1 being 0001-01-01, so that week
// dates and timestamps agree to the day with the other programs that read these times.
constexpr int kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kDaysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kDaysIn400Years = 146097;
constexpr int kDaysIn100Years = 36524;
constexpr int kDaysIn4Years = 1461;
constexpr long long kEpochSeconds = 719163LL * 24 * 3600;  // 1970-01-01 on that day count
constexpr long long kMaxFoldSeconds = 24 * 3600;

bool is_leap(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month) {
  return month == 2 && is_leap(year) ? 29 : kDaysInMonth[month];
}

int days_before_year(int year) {
  const int y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400;
}

int ymd_to_ord(int year, int month, int day) {
  const int before_month = kDaysBeforeMonth[month] + (month > 2 && is_leap(year) ? 1 : 0);
  return days_before_year(year) + before_month + day;
}

void ord_to_ymd(int ordinal, int& year, int& month, int& day) {
  --ordinal;
  const int n400 = ordinal / kDaysIn400Years;
  int n = ordinal % kDaysIn400Years;
  year = n400 * 400 + 1;
  const int n100 = n / kDaysIn100Years;
  n %= kDaysIn100Years;
  const int n4 = n / kDaysIn4Years;
  n %= kDaysIn4Years;
  const int n1 = n / 365;
  n %= 365;
  year += n100 * 100 + n4 * 4 + n1;
  if (n1 == 4 || n100 == 4) {
    year -= 1;
    month = 12;
    day = 31;
    return;
  }
  const bool leap = n1 == 3 && (n4 != 24 || n100 == 3);
  month = (n + 50) >> 5;
  int preceding = kDaysBeforeMonth[month] + (month > 2 && leap ? 1 : 0);
  if (preceding > n) {
    month -= 1;
    preceding -= days_in_month(year, month);
  }
  day = n - preceding + 1;
}

int iso_week1_monday(int year) {
  const int first_day = ymd_to_ord(year, 1, 1);
  const int first_weekday = (first_day + 6) % 7;
  int week1_monday = first_day - first_weekday;
  if (first_weekday > 3) week1_monday += 7;
  return week1_monday;
}

// ISO year, week and weekday to a calendar date; false when the week or the day is out of range.
bool iso_to_ymd(int iso_year, int iso_week, int iso_day, int& year, int& month, int& day) {
  if (iso_week <= 0 || iso_week >= 53) {
    bool out_of_range = true;
    if (iso_week == 53) {
      // Years that start on a Thursday, and leap years that start on a Wednesday, have 53 weeks.
      const int first_weekday = ymd_to_ord(iso_year, 1, 1) % 7;
      if (first_weekday == 4 || (first_weekday == 3 && is_leap(iso_year))) out_of_range = false;
    }
    if (out_of_range) return false;
  }
  if (iso_day <= 0 || iso_day >= 8) return false;
  ord_to_ymd(iso_week1_monday(iso_year) + (iso_week - 1) * 7 + iso_day - 1, year, month, day);
  return true;
}

long long utc_to_seconds(int year, int month, int day, int hour, int minute, int second) {
  const long long ordinal = ymd_to_ord(year, month, day);
  return ((ordinal * 24 + hour) * 60 + minute) * 60 + second;
}

// The range checks of a date-time's fields, with the messages peers compare ("year 0 is out of
// range", "month must be in 1..12", ...).
void check_fields(const DateTime& v) {
  if (v.year < 1 || v.year > 9999) throw ValueError("year " + std::to_string(v.year) + " is out of range");
  if (v.month < 1 || v.month > 12) throw ValueError("month must be in 1..12");
  if (v.day < 1 || v.day > days_in_month(v.year, v.month)) throw ValueError("day is out of range for month");
  if (v.hour < 0 || v.hour > 23) throw ValueError("hour must be in 0..23");
  if (v.minute < 0 || v.minute > 59) throw ValueError("minute must be in 0..59");
  if (v.second < 0 || v.second > 59) throw ValueError("second must be in 0..59");
  if (v.microsecond < 0 || v.microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
}

// The quoted form of an offset as the offset error shows it: "datetime.timedelta(seconds=3600)".
std::string timedelta_repr(long long seconds, long long microseconds) {
  long long total = seconds * 1000000 + microseconds;
  long long days = total / 86400000000LL;
  long long rest = total % 86400000000LL;
  if (rest < 0) {
    rest += 86400000000LL;
    days -= 1;
  }
  std::string args;
  const auto add = [&](const char* name, long long v) {
    if (v == 0) return;
    args += (args.empty() ? "" : ", ") + std::string(name) + "=" + std::to_string(v);
  };
  add("days", days);
  add("seconds", rest / 1000000);
  add("microseconds", rest % 1000000);
  return "datetime.timedelta(" + (args.empty() ? "0" : args) + ")";
}

DateTime from_tm(const std::tm& tm, int microsecond) {
  DateTime v;
  v.year = tm.tm_year + 1900;
  v.month = tm.tm_mon + 1;
  v.day = tm.tm_mday;
  v.hour = tm.tm_hour;
  v.minute = tm.tm_min;
  v.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second folds into :59
  v.microsecond = microsecond;
  return v;
}

DateTime from_time_t(std::time_t t, int microsecond, bool utc) {
  std::tm tm{};
  if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) {
    throw ValueError("timestamp out of range for platform time_t");
  }
  DateTime v = from_tm(tm, microsecond);
  if (v.year < 1 || v.year > 9999) throw ValueError("year " + std::to_string(v.year) + " is out of range");
  if (utc) v.utc_offset_seconds = 0;
  return v;
}

// Local wall-clock seconds (on the day count above) for a moment given the same way.
long long local_seconds(long long u) {
  const std::time_t t = static_cast<std::time_t>(u - kEpochSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw ValueError("timestamp out of range for platform time_t");
  const int year = tm.tm_year + 1900;
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  return utc_to_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The solution of local(u) == t for a naive local time (fold 0): the earlier moment of a
// repeated hour, and for a time inside a gap the later of the two candidates.
long long local_to_seconds(const DateTime& v) {
  const long long t = utc_to_seconds(v.year, v.month, v.day, v.hour, v.minute, v.second);
  const long long a = local_seconds(t) - t;
  const long long u1 = t - a;
  const long long t1 = local_seconds(u1);
  long long b;
  if (t1 == t) {
    const long long u2 = u1 - kMaxFoldSeconds;
    b = local_seconds(u2) - u2;
    if (a == b) return u1;
  } else {
    b = t1 - u1;
  }
  const long long u2 = t - b;
  if (local_seconds(u2) == t) return u2;
  if (t1 == t) return u1;
  return std::max(u1, u2);
}

// --- fromisoformat ------------------------------------------------------------------------------
// The parse goes field by field over a NUL-terminated buffer, and a field check may read the
// terminator as a character that is not a digit or separator; which texts are accepted and which
// refused is fixed by these steps (the cases are in tests/utils/timefmt_test.cpp), so change none
// of them lightly.

const char* parse_digits(const char* p, int& value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned d = static_cast<unsigned>(*(p++) - '0');
    if (d > 9) return nullptr;
    value = value * 10 + static_cast<int>(d);
  }
  return p;
}

// Where the date ends and the separator stands; -1 when no date form fits.
long find_separator(const char* s, long len) {
  if (len == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;  // YYYY-MM-DD
    if (len < 8) return -1;
    if (len > 8 && s[8] == '-') {  // YYYY-Www-D, or YYYY-Www and a '-' separator
      if (len == 9) return -1;
      if (len > 10 && text::is_ascii_digit(s[10])) return 8;
      return 10;
    }
    return 8;  // YYYY-Www
  }
  if (s[4] == 'W') {  // YYYYWww or YYYYWwwD
    long idx = 7;
    while (idx < len && text::is_ascii_digit(s[idx])) ++idx;
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;  // YYYYMMDD
}

// 0 on success; negative when the text is not a date of a known form.
int parse_date(const char* s, long len, int& year, int& month, int& day) {
  const char* p = parse_digits(s, year, 4);
  if (p == nullptr) return -1;
  const bool uses_separator = *p == '-';
  if (uses_separator) ++p;
  if (*p == 'W') {
    ++p;
    int week = 0;
    int weekday = 0;
    p = parse_digits(p, week, 2);
    if (p == nullptr) return -3;
    if (p - s < len) {
      if (uses_separator && *(p++) != '-') return -2;
      p = parse_digits(p, weekday, 1);
      if (p == nullptr) return -4;
    } else {
      weekday = 1;
    }
    if (year < 1) {
      // The calendar starts at year 1: an earlier week-date year is simply out of range.
      throw ValueError("year " + std::to_string(year) + " is out of range");
    }
    return iso_to_ymd(year, week, weekday, year, month, day) ? 0 : -5;
  }
  p = parse_digits(p, month, 2);
  if (p == nullptr) return -1;
  if (uses_separator && *(p++) != '-') return -2;
  p = parse_digits(p, day, 2);
  return p == nullptr ? -1 : 0;
}

// HH[:?MM[:?SS[{.,}ffffff]]] up to `end`: negative on error, 1 when text follows, 0 otherwise.
int parse_hh_mm_ss_ff(const char* p, const char* end, int& hour, int& minute, int& second, int& microsecond) {
  hour = minute = second = microsecond = 0;
  int* values[3] = {&hour, &minute, &second};
  bool has_separator = true;
  for (int i = 0; i < 3; ++i) {
    p = parse_digits(p, *values[i], 2);
    if (p == nullptr) return -3;
    const char c = *(p++);
    if (i == 0) has_separator = c == ':';
    if (p >= end) return c != '\0' ? 1 : 0;
    if (has_separator && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (!has_separator) {
      --p;
    } else {
      return -4;
    }
  }
  const std::size_t remaining = static_cast<std::size_t>(end - p);
  const std::size_t to_parse = remaining >= 6 ? 6 : remaining;
  if (to_parse == 0) return -3;
  p = parse_digits(p, microsecond, to_parse);
  if (p == nullptr) return -3;
  static constexpr int kCorrection[] = {100000, 10000, 1000, 100, 10};
  if (to_parse < 6) microsecond *= kCorrection[to_parse - 1];
  while (text::is_ascii_digit(*p)) ++p;  // digits past the microsecond are dropped
  return *p != '\0' ? 1 : 0;
}

struct TimeFields {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  int offset = 0, offset_microsecond = 0;
};

// Negative on error, 0 for a naive time, 1 with an offset.
int parse_time(const char* s, long len, TimeFields& f) {
  const char* end = s + len;
  const char* tz = s;
  do {
    if (*tz == 'Z' || *tz == '+' || *tz == '-') break;
  } while (++tz < end);
  int rv = parse_hh_mm_ss_ff(s, tz, f.hour, f.minute, f.second, f.microsecond);
  if (rv < 0) return rv;
  if (tz == end) return rv == 1 ? -5 : 0;
  if (*tz == 'Z') {
    f.offset = 0;
    f.offset_microsecond = 0;
    return *(tz + 1) != '\0' ? -5 : 1;
  }
  const int sign = *tz == '-' ? -1 : 1;
  int tz_hour = 0, tz_minute = 0, tz_second = 0;
  rv = parse_hh_mm_ss_ff(tz + 1, end, tz_hour, tz_minute, tz_second, f.offset_microsecond);
  f.offset = sign * (tz_hour * 3600 + tz_minute * 60 + tz_second);
  f.offset_microsecond *= sign;
  return rv != 0 ? -5 : 1;
}

std::size_t utf8_length(unsigned char lead) {
  if ((lead & 0x80) == 0) return 1;
  switch (lead & 0xF0) {
    case 0xE0:
      return 3;
    case 0xF0:
      return 4;
    default:
      return 2;
  }
}

}  // namespace

DateTime now_local() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_time_t(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000), false);
}

DateTime now_utc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_time_t(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000), true);
}

DateTime from_timestamp(double seconds, bool utc) {
  if (std::isnan(seconds)) throw ValueError("Invalid value NaN (not a number)");
  double whole;
  double fraction = std::modf(seconds, &whole) * 1e6;
  // Round half to even to the microsecond.
  double rounded = std::round(fraction);
  if (std::fabs(fraction - rounded) == 0.5) rounded = 2.0 * std::round(fraction / 2.0);
  if (rounded >= 1e6) {
    rounded -= 1e6;
    whole += 1.0;
  } else if (rounded < 0) {
    rounded += 1e6;
    whole -= 1.0;
  }
  constexpr double kLimit = 9223372036854775808.0;  // 2**63
  if (!(whole >= -kLimit && whole < kLimit)) throw ValueError("timestamp out of range for platform time_t");
  return from_time_t(static_cast<std::time_t>(whole), static_cast<int>(rounded), utc);
}

double to_timestamp(const DateTime& value) {
  check_fields(value);
  if (value.utc_offset_seconds) {
    const long long seconds =
        utc_to_seconds(value.year, value.month, value.day, value.hour, value.minute, value.second) -
        *value.utc_offset_seconds - kEpochSeconds;
    const long long micros = seconds * 1000000 + value.microsecond;
    // Correctly rounded micros / 10**6.
    constexpr long long kExact = 1LL << 53;
    if (micros > -kExact && micros < kExact) return static_cast<double>(micros) / 1e6;
    return static_cast<double>(static_cast<long double>(micros) / 1e6L);
  }
  const long long seconds = local_to_seconds(value);
  return static_cast<double>(seconds - kEpochSeconds) + value.microsecond / 1e6;
}

std::string isoformat(const DateTime& value, char sep) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", value.year, value.month, value.day,
                        sep, value.hour, value.minute, value.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (value.microsecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", value.microsecond);
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (value.utc_offset_seconds) {
    int offset = *value.utc_offset_seconds;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    const int hours = offset / 3600;
    const int minutes = offset % 3600 / 60;
    const int secs = offset % 60;
    n = secs != 0 ? std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, hours, minutes, secs)
                  : std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, hours, minutes);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

DateTime fromisoformat(std::string_view text) {
  const auto invalid = [&]() { return ValueError("Invalid isoformat string: " + text::repr(text)); };
  // A NUL-terminated copy: the parse may read the terminator (see above).
  const std::string buffer(text);
  const char* s = buffer.c_str();
  const long len = static_cast<long>(buffer.size());
  if (len < 7 || !text::is_valid_utf8(text)) throw invalid();

  const long separator = find_separator(s, len);
  if (separator < 0) throw invalid();
  DateTime v;
  v.year = v.month = v.day = 0;
  int rv = parse_date(s, separator, v.year, v.month, v.day);
  TimeFields time;
  if (rv == 0 && len > separator) {
    // The separator may be any one character, several bytes long in UTF-8.
    const char* p = s + separator;
    p += utf8_length(static_cast<unsigned char>(*p));
    rv = parse_time(p, len - (p - s), time);
  }
  if (rv < 0) throw invalid();
  if (rv == 1 && time.offset != 0) {
    if (time.offset <= -86400 || time.offset >= 86400) {
      throw ValueError(
          "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not " +
          timedelta_repr(time.offset, time.offset_microsecond) + ".");
    }
    // Offsets with a fraction of a second parse, but have no place in DateTime.
    if (time.offset_microsecond != 0) throw invalid();
  }
  v.hour = time.hour;
  v.minute = time.minute;
  v.second = time.second;
  v.microsecond = time.microsecond;
  if (rv == 1) v.utc_offset_seconds = time.offset;
  check_fields(v);
  return v;
}

Micros to_micros(const DateTime& value) {
  using namespace std::chrono;
  const sys_days day{year{value.year} / month{static_cast<unsigned>(value.month)} /
                     std::chrono::day{static_cast<unsigned>(value.day)}};
  return Micros{day} + hours{value.hour} + minutes{value.minute} + seconds{value.second} +
         microseconds{value.microsecond};
}

DateTime from_micros(Micros value) {
  using namespace std::chrono;
  const auto day = floor<days>(value);
  const year_month_day date{day};
  const hh_mm_ss time{value - day};
  DateTime out;
  out.year = static_cast<int>(date.year());
  out.month = static_cast<int>(static_cast<unsigned>(date.month()));
  out.day = static_cast<int>(static_cast<unsigned>(date.day()));
  out.hour = static_cast<int>(time.hours().count());
  out.minute = static_cast<int>(time.minutes().count());
  out.second = static_cast<int>(time.seconds().count());
  out.microsecond = static_cast<int>(time.subseconds().count());
  return out;
}

}  // namespace halvet_mordane::utils::timefmt
