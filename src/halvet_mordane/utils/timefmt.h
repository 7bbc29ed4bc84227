#pragma once

// Date-times with ISO 8601 text forms: "2024-05-01T12:00:00", a fraction only when not zero, an
// offset written "+02:00".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvet_mordane::utils::timefmt {

// A calendar date and time of day to the microsecond, naive or with a UTC offset.
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_seconds;  // absent for a naive (local wall-clock) value

  bool operator==(const DateTime&) const = default;
};

DateTime now_local();  // naive local wall-clock time
DateTime now_utc();    // aware, offset 0

// Seconds since the epoch to a date-time: UTC (aware, offset 0) or local (naive).
DateTime from_timestamp(double seconds, bool utc);
// Seconds since the epoch; a naive value is taken as local time.
double to_timestamp(const DateTime& value);

// "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM[:SS[.ffffff]]]" with `sep` between date and time; the fraction only
// when the microsecond is not zero; an offset of zero is "+00:00".
std::string isoformat(const DateTime& value, char sep = 'T');
// The date-time an ISO 8601 text spells: date, or date + "T"/" " + time (HH, HH:MM, HH:MM:SS, with .fff or
// .ffffff), optional "Z" or +HH:MM[:SS[.ffffff]] offset. ValueError "Invalid isoformat string: "
// + repr(text) on anything else.
DateTime fromisoformat(std::string_view text);

// A date-time's fields on a plain timeline, without any time-zone rule (the offset is ignored), as
// wall-clock arithmetic on naive values moves them; and back, naive.
using Micros = std::chrono::sys_time<std::chrono::microseconds>;
Micros to_micros(const DateTime& value);
DateTime from_micros(Micros value);

}  // namespace halvet_mordane::utils::timefmt
