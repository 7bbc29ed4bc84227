// Character classes, general categories and case mapping, backed by ICU.
//
// Answers come from the Unicode 14.0 database, whatever ICU carries: a code point that Unicode
// assigned after 14.0 is treated as unassigned, so that every host classes text alike.

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/text/utf8.h"

namespace halvet_mordane::utils::text {

namespace {

constexpr std::uint8_t kUnicodeMajor = 14;

bool known_to_python(char32_t c) {
  if (c > 0x10FFFF) return false;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] <= kUnicodeMajor;
}

// The general category in the Unicode 14.0 database (later assignments read as unassigned).
UCharCategory python_category(char32_t c) {
  if (!known_to_python(c)) return U_UNASSIGNED;
  return static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
}

bool has_property(char32_t c, UProperty property) {
  return known_to_python(c) && u_hasBinaryProperty(static_cast<UChar32>(c), property);
}

// Unicode 15.0 gave these existing modifier letters the Lowercase property; under 14.0 they are
// not lower case.
bool lowercase_since_15(char32_t c) {
  return c == 0x10FC || (c >= 0xA7F2 && c <= 0xA7F4) || c == 0xAB69;
}

bool is_decimal(char32_t c) {
  return python_category(c) == U_DECIMAL_DIGIT_NUMBER;
}

int numeric_type(char32_t c) {
  if (!known_to_python(c)) return U_NT_NONE;
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
}

bool is_alpha(UCharCategory category) {
  return category == U_UPPERCASE_LETTER || category == U_LOWERCASE_LETTER || category == U_TITLECASE_LETTER ||
         category == U_MODIFIER_LETTER || category == U_OTHER_LETTER;
}

template <typename Predicate>
bool all_of_cps(std::string_view s, Predicate predicate) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    if (!predicate(step.cp)) return false;
    i += step.length;
  }
  return true;
}

enum class Case { kLower, kUpper, kFold };

// Maps the case of 8 ASCII bytes at once: bytes in [lo, lo + 25] get bit 0x20 flipped.
std::uint64_t ascii8_case(std::uint64_t w, unsigned char lo) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Every byte is below 0x80, so neither sum carries into the next byte.
  const std::uint64_t at_least_lo = w + (0x80 - lo) * kOnes;
  const std::uint64_t above_hi = w + (0x80 - (lo + 26)) * kOnes;
  return w ^ (((at_least_lo & ~above_hi) & kHigh) >> 2);
}

char ascii_case(char ch, unsigned char lo) {
  const auto b = static_cast<unsigned char>(ch);
  return (b >= lo && b < lo + 26) ? static_cast<char>(b ^ 0x20) : ch;
}

std::size_t ascii_prefix(const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i + 8 <= n && utf8::ascii8(p + i)) i += 8;
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Appends the ASCII bytes at the start of s[0..n) with their letters mapped; returns how many.
std::size_t append_ascii_run(const char* s, std::size_t n, unsigned char lo, std::string& out) {
  const std::size_t run = ascii_prefix(s, n);
  const std::size_t start = out.size();
  out.append(s, run);
  char* dst = out.data() + start;
  std::size_t i = 0;
  for (; i + 8 <= run; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, dst + i, 8);
    w = ascii8_case(w, lo);
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < run; ++i) dst[i] = ascii_case(dst[i], lo);
  return run;
}

// ICU maps well-formed UTF-8 directly.
void map_case_icu(std::string_view s, Case which, std::string& out) {
  // The sink's own reservation would be exact, and repeated calls on one output would then copy it
  // each time; growing here keeps the appends amortised.
  if (out.capacity() - out.size() < s.size() * 2) {
    out.reserve(std::max(out.capacity() * 2, out.size() + s.size() * 2));
  }
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  switch (which) {
    case Case::kLower:
      icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
      break;
    case Case::kUpper:
      icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
      break;
    case Case::kFold:
      icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status);
      break;
  }
  if (U_FAILURE(status)) out.append(s);  // ICU could not map it; keep the text rather than lose it
}

// Stray bytes are copied unchanged and the well-formed pieces between them mapped by ICU: as escaped
// surrogates they are neither cased nor case-ignorable, so they end any final-sigma context just as
// mapping the pieces separately does.
void map_case_whole(std::string_view s, Case which, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t step = utf8::step_length(p + i, s.size() - i);
    if (step == 1 && p[i] >= 0x80) {
      if (i > begin) map_case_icu(s.substr(begin, i - begin), which, out);
      out.push_back(static_cast<char>(p[i]));
      begin = i + 1;
    }
    i += step;
  }
  if (begin < s.size()) map_case_icu(s.substr(begin), which, out);
}

std::string map_case(std::string_view s, Case which) {
  const unsigned char lo = which == Case::kUpper ? 'a' : 'A';
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t i = append_ascii_run(s.data(), s.size(), lo, out);
  if (i == s.size()) return out;
  // Only lower-casing capital sigma depends on the neighbouring letters (final sigma), and those
  // may be ASCII: with a sigma present, ICU sees the whole text at once.
  if (which == Case::kLower && s.find("\xCE\xA3") != std::string_view::npos) {
    out.clear();
    map_case_whole(s, which, out);
    return out;
  }
  // Elsewhere each character maps on its own, so ASCII stays on the fast path and ICU gets only the
  // non-ASCII runs.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    std::size_t end = i;
    while (end < s.size() && p[end] >= 0x80) ++end;
    map_case_whole(s.substr(i, end - i), which, out);
    i = end + append_ascii_run(s.data() + end, s.size() - end, lo, out);
  }
  return out;
}

}  // namespace

bool is_space_cp(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alpha_cp(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return is_alpha(python_category(c));
}

bool is_decimal_cp(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return is_decimal(c);
}

int decimal_value(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
  return is_decimal(c) ? u_charDigitValue(static_cast<UChar32>(c)) : -1;
}

bool is_digit_cp(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const int type = numeric_type(c);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_numeric_cp(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return numeric_type(c) != U_NT_NONE;
}

bool is_alnum_cp(char32_t c) {
  if (c < 0x80) return is_alpha_cp(c) || (c >= '0' && c <= '9');
  return is_alpha_cp(c) || is_numeric_cp(c);
}

bool is_upper_cp(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return has_property(c, UCHAR_UPPERCASE);
}

bool is_lower_cp(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return has_property(c, UCHAR_LOWERCASE) && !lowercase_since_15(c);
}

bool is_title_cp(char32_t c) {
  return c >= 0x80 && python_category(c) == U_TITLECASE_LETTER;
}

bool is_printable_cp(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (python_category(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string category(char32_t c) {
  static constexpr std::array<const char*, U_CHAR_CATEGORY_COUNT> kNames = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
      "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  return kNames[python_category(c)];
}

bool isspace(std::string_view s) {
  return all_of_cps(s, is_space_cp);
}
bool isalnum(std::string_view s) {
  return all_of_cps(s, is_alnum_cp);
}
bool isalpha(std::string_view s) {
  return all_of_cps(s, is_alpha_cp);
}
bool isdigit(std::string_view s) {
  return all_of_cps(s, is_digit_cp);
}
bool isdecimal(std::string_view s) {
  return all_of_cps(s, is_decimal_cp);
}
bool isnumeric(std::string_view s) {
  return all_of_cps(s, is_numeric_cp);
}

bool isprintable(std::string_view s) {
  // Unlike the other predicates, the empty string counts as printable.
  return s.empty() || all_of_cps(s, is_printable_cp);
}

// No upper-case or title-case character, and at least one lower-case one.
bool islower(std::string_view s) {
  bool cased = false;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    if (is_upper_cp(step.cp) || is_title_cp(step.cp)) return false;
    if (!cased && is_lower_cp(step.cp)) cased = true;
    i += step.length;
  }
  return cased;
}

bool isupper(std::string_view s) {
  bool cased = false;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    if (is_lower_cp(step.cp) || is_title_cp(step.cp)) return false;
    if (!cased && is_upper_cp(step.cp)) cased = true;
    i += step.length;
  }
  return cased;
}

bool isidentifier(std::string_view s) {
  if (s.empty()) return false;
  const utf8::Step first = utf8::decode(s, 0);
  if (first.cp != '_' && !has_property(first.cp, UCHAR_XID_START)) return false;
  for (std::size_t i = first.length; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    if (!has_property(step.cp, UCHAR_XID_CONTINUE)) return false;
    i += step.length;
  }
  return true;
}

std::string lower(std::string_view s) {
  return map_case(s, Case::kLower);
}
std::string upper(std::string_view s) {
  return map_case(s, Case::kUpper);
}
std::string casefold(std::string_view s) {
  return map_case(s, Case::kFold);
}

}  // namespace halvet_mordane::utils::text
