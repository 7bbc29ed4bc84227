// Character classes, general categories and case mapping, backed by ICU.
//
// Python 3.11 answers from the Unicode 14.0 database. ICU may carry a later version, so a code
// point that Unicode assigned after 14.0 is treated as unassigned, as Python treats it.

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>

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

// The general category as Python's database reports it.
UCharCategory python_category(char32_t c) {
  if (!known_to_python(c)) return U_UNASSIGNED;
  return static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
}

bool has_property(char32_t c, UProperty property) {
  return known_to_python(c) && u_hasBinaryProperty(static_cast<UChar32>(c), property);
}

// Unicode 15.0 gave these existing modifier letters the Lowercase property; Python 3.11 does not
// count them as lower case.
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

bool is_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (!utf8::ascii8(p + i)) return false;
  }
  for (; i < s.size(); ++i) {
    if (p[i] >= 0x80) return false;
  }
  return true;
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

// ICU maps well-formed UTF-8 directly. Stray bytes are cut out and copied unchanged: as escaped
// surrogates they are neither cased nor case-ignorable, so they also end any final-sigma context,
// which is what mapping the pieces between them separately gives.
void map_case_icu(std::string_view s, Case which, std::string& out) {
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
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
  if (U_FAILURE(status)) out.append(s);  // only on allocation failure; keep the text rather than lose it
}

std::string map_case(std::string_view s, Case which) {
  std::string out;
  if (is_ascii(s)) {
    out.assign(s);
    const bool to_upper = which == Case::kUpper;
    for (char& ch : out) {
      if (to_upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      } else if (ch >= 'A' && ch <= 'Z') {
        ch = static_cast<char>(ch - 'A' + 'a');
      }
    }
    return out;
  }
  out.reserve(s.size() + s.size() / 8);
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
  // Unlike the other predicates, Python calls the empty string printable.
  return s.empty() || all_of_cps(s, is_printable_cp);
}

// Python: no upper-case or title-case character, and at least one lower-case one.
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
