#pragma once

// Unicode text helpers: the character classes, cuts and text forms that the files and answers other
// programs read are written in. Text is UTF-8 in std::string; every length, index, cut or column
// that the system counts in characters counts Unicode code points. Invalid UTF-8 bytes count as one
// code point each (they never crash a helper): a byte that does not belong to a well-formed sequence
// reads as the lone surrogate U+DC00 + byte (so repr shows it as '\udcNN'), and from_u32 writes it
// back as the byte it stands for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvet_mordane::utils::text {

// --- code points -----------------------------------------------------------------------------
std::size_t cp_len(std::string_view s);
// Byte offset of code point `cp_index` (clamped to s.size()).
std::size_t cp_to_byte(std::string_view s, std::size_t cp_index);
// Code-point index of byte offset `byte_offset` (clamped): the number of code points that end at or
// before it, i.e. the index of the code point containing that byte.
std::size_t byte_to_cp(std::string_view s, std::size_t byte_offset);
// The code points from `start` up to `stop`, negative indices counted from the end, out-of-range
// ones clamped, nullopt = open end; empty when `stop` is not after `start`.
std::string cp_slice(std::string_view s, std::optional<std::int64_t> start, std::optional<std::int64_t> stop);
// The first `max_cps` code points of s (all of s when it is shorter).
std::string cp_cut(std::string_view s, std::size_t max_cps);
// to_u32 and from_u32 round-trip any bytes: from_u32 writes U+DC80..U+DCFF back as the byte they
// stand for. Other surrogates and values above U+10FFFF are written as U+FFFD.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

// Bytes decoded as UTF-8 with one U+FFFD for every maximal invalid subpart (surrogates and
// overlong forms rejected).
std::string decode_utf8_replace(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Text with universal newlines: every CR LF pair and every lone CR become LF.
std::string universal_newlines(std::string_view text);

// --- ASCII classes ------------------------------------------------------------------------------
// For grammars that admit only ASCII digits (numbers, escapes, dates) whatever Unicode calls a digit.
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_octdigit(char c) {
  return c >= '0' && c <= '7';
}
constexpr bool is_ascii_hexdigit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// --- cutting and joining text -------------------------------------------------------------------
// strip()/lstrip()/rstrip() without argument strip Unicode white space (isspace below); with
// `chars` they strip any of those code points.
std::string strip(std::string_view s);
// The part of s that strip() keeps, without copying it.
std::string_view strip_view(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);
// Split on runs of white space (ends dropped), or at each `sep`, at most `maxsplit` cuts (-1: all);
// an empty sep throws ValueError.
std::vector<std::string> split(std::string_view s, int maxsplit = -1);
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> rsplit(std::string_view s, int maxsplit = -1);
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit = -1);
// Lines split at every line boundary (\n \r \r\n \v \f \x1c \x1d \x1e \x85 \u2028 \u2029), with
// the boundaries kept when `keepends`; no empty last line after a final boundary.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// The length in bytes of the line boundary that begins at byte `pos` (< s.size()) of `s`, 0 when
// none does: the boundaries of splitlines above. Inline for scans that ask at every byte.
inline std::size_t line_boundary_length(std::string_view s, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (at(pos)) {
    case '\n':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case '\r':
      return pos + 1 < s.size() && s[pos + 1] == '\n' ? 2 : 1;
    case 0xC2:  // NEL
      return pos + 1 < s.size() && at(pos + 1) == 0x85 ? 2 : 0;
    case 0xE2:  // LS, PS
      if (pos + 2 >= s.size() || at(pos + 1) != 0x80) return 0;
      return at(pos + 2) == 0xA8 || at(pos + 2) == 0xA9 ? 3 : 0;
    default:
      return 0;
  }
}
// Full Unicode case mapping (ß upper-cases to SS, İ lower-cases to i̇).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace(std::string_view s, std::string_view old, std::string_view replacement, int count = -1);
// Where `needle` first begins at or after byte `from` of `haystack`: haystack.find(needle, from)'s
// answer, npos included. Sixteen bytes are read at once for the needle's first and last bytes and the
// rest is compared only where both are found, which on source text is several times the C library's
// memmem, whose short needles it reads a byte at a time.
std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from = 0);
bool startswith(std::string_view s, std::string_view prefix);
bool endswith(std::string_view s, std::string_view suffix);

// Whole-string predicates: every code point is of the class (false for an empty string); isupper
// and islower need at least one cased character and no character of the other case.
bool isspace(std::string_view s);
bool isalnum(std::string_view s);
bool isalpha(std::string_view s);
bool isdigit(std::string_view s);
bool isdecimal(std::string_view s);
bool isupper(std::string_view s);
bool islower(std::string_view s);
bool isidentifier(std::string_view s);
bool isnumeric(std::string_view s);
bool isprintable(std::string_view s);  // true for an empty string
// Single code point predicates with the same meaning.
bool is_space_cp(char32_t c);
bool is_alnum_cp(char32_t c);
bool is_alpha_cp(char32_t c);
bool is_digit_cp(char32_t c);
bool is_decimal_cp(char32_t c);
bool is_numeric_cp(char32_t c);
bool is_upper_cp(char32_t c);  // Unicode Uppercase property
bool is_lower_cp(char32_t c);  // Unicode Lowercase property
bool is_title_cp(char32_t c);  // category Lt
// The value of a decimal digit (category Nd), -1 for other characters.
int decimal_value(char32_t c);
// Printable: not in categories Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs, except the space ' ' itself.
bool is_printable_cp(char32_t c);
// Two-letter Unicode general category ("Lu", "Nd", "Zs", ...), pinned to the Unicode 14.0 database
// whatever ICU version is installed, so that answers agree across hosts; characters assigned later
// are "Cn" here, and no predicate above holds for them.
std::string category(char32_t c);

// --- printed and quoted forms, number parsing ---------------------------------------------------
// The quoted form of a text: single quotes, or double quotes when the text holds ' and no "; backslash
// escapes \\ \t \n \r, \xNN / \uNNNN / \UNNNNNNNN for non-printable characters.
std::string repr(std::string_view s);
// The printed form of a float: shortest round trip, always a '.0' or an exponent ("1e-05", "1e+16"),
// "inf", "-inf", "nan".
std::string float_repr(double x);
// x rounded to `ndigits` decimals on its exact binary value, ties to even (2.675 to 2 decimals is
// 2.67); throws std::overflow_error("rounded value too large to represent") when the result exceeds
// a double.
double round_half_even(double x, int ndigits);
// A decimal whole number: surrounding white space, sign, underscores between digits; ValueError
// otherwise with the message "invalid literal for int() with base 10: " + repr(text), the wording
// peers compare. Out of int64 range also throws ValueError ("Python int too large to convert to C
// long"). Other Unicode decimal digits ("١٢") and white space count as their ASCII forms.
std::int64_t parse_int(std::string_view s);
// A decimal floating number: white space, sign, underscores, "inf"/"infinity"/"nan" in any case; ValueError
// "could not convert string to float: " + repr(text) otherwise.
double parse_float(std::string_view s);

}  // namespace halvet_mordane::utils::text
