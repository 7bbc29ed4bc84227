// Printed and quoted forms of texts and floats, rounding to decimals, whole and floating number
// parsing.

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/text/utf8.h"

namespace halvet_mordane::utils::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    const char32_t c = step.cp;
    if (c < 0x80) {
      if (c == static_cast<char32_t>(quote) || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        append_hex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else if (is_printable_cp(c)) {
      out.append(s.substr(i, step.length));
    } else if (c <= 0xFF) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c <= 0xFFFF) {
      out += "\\u";
      append_hex(out, c, 4);
    } else {
      out += "\\U";
      append_hex(out, c, 8);
    }
    i += step.length;
  }
  out.push_back(quote);
  return out;
}

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", then laid out as a plain
  // decimal from 1e-4 up to below 1e16 and as an exponent ("1e-05", "1.5e+16") outside.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits.push_back(ch);
  }
  const int point = exponent + 1;  // digits[0..point) come before the decimal point
  if (point <= -4 || point > 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// Decimals beyond what a double can show change nothing: past these bounds the result is x itself
// or a zero.
constexpr int kMaxRoundDigits = 323;
constexpr int kMinRoundDigits = -308;

double parse_exact_decimal(const std::string& text) {
  double value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const bool negative = *begin == '-';
  const auto result = std::from_chars(begin, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    throw std::overflow_error("rounded value too large to represent");
  }
  return negative && value == 0 ? -0.0 : value;
}

// Rounds the decimal integer `digits` (no sign) to a multiple of 10^drop, ties to even; `sticky`
// says that the exact value has a non-zero fraction beyond the digits.
std::string round_integer_digits(const std::string& digits, std::size_t drop, bool sticky) {
  if (drop > digits.size()) return "0";
  std::string kept = digits.substr(0, digits.size() - drop);
  const std::string_view dropped = std::string_view(digits).substr(digits.size() - drop);
  const bool rest_nonzero = sticky || dropped.substr(1).find_first_not_of('0') != std::string_view::npos;
  const int last = kept.empty() ? 0 : kept.back() - '0';
  const bool up = dropped[0] > '5' || (dropped[0] == '5' && (rest_nonzero || last % 2 == 1));
  if (up) {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  if (kept.empty()) return "0";
  return kept + "e" + std::to_string(drop);
}

}  // namespace

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > kMaxRoundDigits) return x;
  if (ndigits < kMinRoundDigits) return std::copysign(0.0, x);
  if (ndigits >= 0) {
    // glibc's printf rounds the exact binary value correctly, ties to even.
    std::string text(400 + static_cast<std::size_t>(ndigits), '\0');
    const int length = std::snprintf(text.data(), text.size(), "%.*f", ndigits, x);
    text.resize(static_cast<std::size_t>(length));
    for (char& ch : text) {
      if (ch != '-' && (ch < '0' || ch > '9')) ch = '.';  // whatever the locale's decimal point
    }
    return parse_exact_decimal(text);
  }
  const double whole = std::trunc(x);
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(whole));
  std::string digits(buffer, static_cast<std::size_t>(length));
  if (digits == "0") digits.clear();
  std::string rounded = round_integer_digits(digits, static_cast<std::size_t>(-ndigits), whole != x);
  if (std::signbit(x)) rounded.insert(rounded.begin(), '-');
  return parse_exact_decimal(rounded);
}

namespace {

bool ascii_space(char ch) {
  return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

// The text is first rewritten as ASCII: other Unicode white space becomes ' ' and other decimal
// digits their ASCII digit. A character with neither meaning makes the text invalid (nullopt).
std::optional<std::string> to_ascii_number(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    const char32_t c = step.cp;
    if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (is_space_cp(c)) {
      out.push_back(' ');
    } else if (is_decimal_cp(c)) {
      out.push_back(static_cast<char>('0' + decimal_value(c)));
    } else {
      return std::nullopt;
    }
    i += step.length;
  }
  return out;
}

std::string_view strip_ascii_space(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void invalid_int(std::string_view text) {
  // The message shows at most 200 characters of the quoted text.
  throw ValueError("invalid literal for int() with base 10: " + cp_cut(repr(text), 200));
}

[[noreturn]] void invalid_float(std::string_view text) {
  throw ValueError("could not convert string to float: " + repr(text));
}

// Removes underscores that stand between two digits; false if any other underscore is present.
bool drop_digit_underscores(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out.push_back(s[i]);
      continue;
    }
    if (i == 0 || i + 1 >= s.size() || !is_ascii_digit(s[i - 1]) || !is_ascii_digit(s[i + 1])) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != b[i]) return false;
  }
  return true;
}

// digitpart ("." digitpart?)? | "." digitpart, then an optional exponent with digits.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

locale_t c_locale() {
  static const locale_t kLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return kLocale;
}

}  // namespace

std::int64_t parse_int(std::string_view s) {
  const std::optional<std::string> ascii = to_ascii_number(s);
  if (!ascii) invalid_int(s);
  std::string_view body = strip_ascii_space(*ascii);
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string digits;
  if (body.empty() || !drop_digit_underscores(body, digits)) invalid_int(s);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (!is_ascii_digit(ch)) invalid_int(s);
  }
  for (char ch : digits) {
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (limit - digit) / 10) throw ValueError("Python int too large to convert to C long");
    value = value * 10 + digit;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

double parse_float(std::string_view s) {
  const std::optional<std::string> ascii = to_ascii_number(s);
  if (!ascii) invalid_float(s);
  const std::string_view body = strip_ascii_space(*ascii);
  std::string number;
  if (body.empty() || !drop_digit_underscores(body, number)) invalid_float(s);
  std::string_view unsigned_part = number;
  bool negative = false;
  if (unsigned_part.front() == '+' || unsigned_part.front() == '-') {
    negative = unsigned_part.front() == '-';
    unsigned_part.remove_prefix(1);
  }
  if (equals_ignoring_case(unsigned_part, "inf") || equals_ignoring_case(unsigned_part, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(unsigned_part, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  if (!is_decimal_literal(unsigned_part)) invalid_float(s);
  // strtod rounds correctly and saturates to inf or zero on overflow and underflow;
  // the C locale keeps '.' the decimal point.
  return strtod_l(number.c_str(), nullptr, c_locale());
}

}  // namespace halvet_mordane::utils::text
