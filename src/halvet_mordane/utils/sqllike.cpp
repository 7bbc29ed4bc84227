// SQL's LIKE as the database's built-in operator decides it.

#include "halvet_mordane/utils/sqllike.h"

#include <array>
#include <cstdint>

namespace halvet_mordane::utils {

namespace {

enum class LikeResult { match, no_match, no_wildcard_match };

// The rest of a multi-byte UTF-8 character whose lead byte `c` (at least 0xc0) was just read.
std::uint32_t read_utf8_tail(std::uint32_t c, std::string_view text, std::size_t& at) {
  static constexpr std::array<unsigned char, 64> kLead = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
  c = kLead[c - 0xc0];
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) {
    c = (c << 6) + (0x3f & static_cast<unsigned char>(text[at++]));
  }
  if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  return c;
}

// One character of UTF-8 text the way the database decodes it: a malformed sequence or an overlong,
// surrogate or non-character code point reads as U+FFFD; the end of the text reads as 0.
inline std::uint32_t read_utf8(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return 0;
  const std::uint32_t c = static_cast<unsigned char>(text[at++]);
  return c < 0xc0 ? c : read_utf8_tail(c, text, at);
}

std::uint32_t ascii_lower(std::uint32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

LikeResult like_compare(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t) {
  std::uint32_t c;
  while ((c = read_utf8(pattern, p)) != 0) {
    if (c == '%') {
      while ((c = read_utf8(pattern, p)) == '%' || c == '_') {
        if (c == '_' && read_utf8(text, t) == 0) return LikeResult::no_wildcard_match;
      }
      if (c == 0) return LikeResult::match;
      if (c < 0x80) {
        const std::uint32_t lower = ascii_lower(c);
        while (t < text.size() && text[t] != '\0') {
          const std::uint32_t here = static_cast<unsigned char>(text[t++]);
          if (ascii_lower(here) != lower || here >= 0x80) continue;
          LikeResult result = like_compare(pattern, p, text, t);
          if (result != LikeResult::no_match) return result;
        }
      } else {
        std::uint32_t c2;
        while ((c2 = read_utf8(text, t)) != 0) {
          if (c2 != c) continue;
          LikeResult result = like_compare(pattern, p, text, t);
          if (result != LikeResult::no_match) return result;
        }
      }
      return LikeResult::no_wildcard_match;
    }
    const std::uint32_t c2 = read_utf8(text, t);
    if (c == c2) continue;
    if (c < 0x80 && c2 < 0x80 && ascii_lower(c) == ascii_lower(c2)) continue;
    if (c == '_' && c2 != 0) continue;
    return LikeResult::no_match;
  }
  return t >= text.size() || text[t] == '\0' ? LikeResult::match : LikeResult::no_match;
}

}  // namespace

bool sql_like(std::string_view pattern, std::string_view text) {
  // The operator sees C strings: a NUL ends either text.
  pattern = pattern.substr(0, pattern.find('\0'));
  text = text.substr(0, text.find('\0'));
  return like_compare(pattern, 0, text, 0) == LikeResult::match;
}

std::size_t sql_like_min_length(std::string_view pattern) {
  std::size_t at = 0;
  std::size_t length = 0;
  for (std::uint32_t c; (c = read_utf8(pattern, at)) != 0;) length += c != '%';
  return length;
}

}  // namespace halvet_mordane::utils
