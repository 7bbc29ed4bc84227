// Code-point counting, cutting and UTF-8 conversion.

#include <algorithm>

#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/text/utf8.h"

namespace halvet_mordane::utils::text {

namespace {

// The code needs byte values of 0 to 255: char may be signed, and then p[run] < 0x80 would hold
// for non-ASCII bytes too.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::size_t cp_len(std::string_view s) {
  const unsigned char* p = bytes_of(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < n) {
    // Eight ASCII bytes are eight code points, so plain text is counted in blocks; i + 8 <= n
    // keeps the block read inside the text.
    while (i + 8 <= n && utf8::ascii8(p + i)) {
      i += 8;
      count += 8;
    }
    // The block loop may have consumed the last byte, leaving nothing for step_length to read.
    if (i >= n) break;
    i += utf8::step_length(p + i, n - i);
    ++count;
  }
  return count;
}

std::size_t cp_to_byte(std::string_view s, std::size_t cp_index) {
  const unsigned char* p = bytes_of(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t remaining = cp_index;
  while (remaining > 0 && i < n) {
    // The extra test remaining >= 8 stops a block from jumping past the wanted code point and from
    // wrapping the unsigned counter.
    while (remaining >= 8 && i + 8 <= n && utf8::ascii8(p + i)) {
      i += 8;
      remaining -= 8;
    }
    if (remaining == 0 || i >= n) break;
    i += utf8::step_length(p + i, n - i);
    --remaining;
  }
  return std::min(i, n);
}

std::size_t byte_to_cp(std::string_view s, std::size_t byte_offset) {
  const unsigned char* p = bytes_of(s);
  // An offset past the end yields the full code-point count.
  const std::size_t end = std::min(byte_offset, s.size());
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < end) {
    while (i + 8 <= end && utf8::ascii8(p + i)) {
      i += 8;
      count += 8;
    }
    if (i >= end) break;
    // The step is measured against the whole text, not against `end`, so a character that the
    // offset cuts through still has its full length. For "é" and offset 1 the step is 2, which
    // passes `end`, and the answer is 0.
    const std::size_t step = utf8::step_length(p + i, s.size() - i);
    if (i + step > end) break;  // the offset falls inside this code point
    i += step;
    ++count;
  }
  return count;
}

std::string cp_slice(std::string_view s, std::optional<std::int64_t> start,
                     std::optional<std::int64_t> stop) {
  // Only a negative index needs the total length, so the other cases avoid counting the whole
  // text.
  const bool negative = (start && *start < 0) || (stop && *stop < 0);
  if (!negative) {
    const std::size_t from = start ? cp_to_byte(s, static_cast<std::size_t>(*start)) : 0;
    if (!stop) return std::string(s.substr(from));
    const std::size_t stop_cp = static_cast<std::size_t>(*stop);
    // This test must precede the unsigned subtraction below, which would wrap if stop came before
    // start.
    if (start && stop_cp <= static_cast<std::size_t>(*start)) return {};
    // Continue counting from `from` rather than from the beginning.
    const std::size_t already = start ? static_cast<std::size_t>(*start) : 0;
    // For "naïve" from 2 to 4, `from` is byte 2, the two characters "ïv" take 3 bytes, and `to` is
    // byte 5.
    const std::size_t to = from + cp_to_byte(s.substr(from), stop_cp - already);
    return std::string(s.substr(from, to - from));
  }
  const auto length = static_cast<std::int64_t>(cp_len(s));
  auto normalise = [length](std::optional<std::int64_t> index, std::int64_t open) {
    if (!index) return open;
    // With length 5, -2 becomes 3, while -9 becomes -4 and is clamped to 0.
    std::int64_t v = *index < 0 ? *index + length : *index;
    return std::clamp<std::int64_t>(v, 0, length);
  };
  const std::int64_t from_cp = normalise(start, 0);
  const std::int64_t to_cp = normalise(stop, length);
  if (to_cp <= from_cp) return {};
  const std::size_t from = cp_to_byte(s, static_cast<std::size_t>(from_cp));
  const std::size_t to = from + cp_to_byte(s.substr(from), static_cast<std::size_t>(to_cp - from_cp));
  return std::string(s.substr(from, to - from));
}

std::string cp_cut(std::string_view s, std::size_t max_cps) {
  // cp_to_byte never exceeds the size, so a large max_cps returns the whole text.
  return std::string(s.substr(0, cp_to_byte(s, max_cps)));
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    out.push_back(step.cp);
    i += step.length;
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  // A lower bound: each value writes at least one byte, and non-ASCII ones may make the string
  // grow.
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    // An escaped byte goes back to the byte it stands for; any other lone surrogate cannot be
    // written as UTF-8 and becomes U+FFFD.
    if (cp >= utf8::kEscapeBase + 0x80 && cp <= utf8::kEscapeBase + 0xFF) {
      // U+DCE9, for example, is written as the single byte 0xE9, so the output can be invalid
      // UTF-8 again, just as the input was.
      out.push_back(static_cast<char>(cp - utf8::kEscapeBase));
    } else {
      out += "\xEF\xBF\xBD";
    }
  } else if (cp < 0x10000) {
    // Surrogates must have been handled before this range, which would otherwise encode them as
    // three bytes. U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out += "\xEF\xBF\xBD";
  }
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Skips the LF of a pair, so CR CR LF gives two line feeds, not three.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// Unlike to_u32, this loses the invalid bytes: they cannot be recovered from the result.
std::string decode_utf8_replace(std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run + 8 <= n && utf8::ascii8(p + run)) run += 8;
    while (run < n && p[run] < 0x80) ++run;
    if (run > i) {
      out.append(bytes.data() + i, run - i);
      i = run;
      continue;
    }
    std::size_t full = 0;
    const std::size_t k = utf8::conforming_prefix(p + i, n - i, full);
    if (full != 0 && k == full) {
      out.append(bytes.data() + i, k);
      i += k;
    } else {
      // One replacement character per maximal subpart of an ill-formed sequence.
      out += "\xEF\xBF\xBD";
      // Advancing by at least one byte keeps the loop moving when no byte conforms. E2 82 41 gives
      // one U+FFFD for the first two bytes, then "A".
      i += std::max<std::size_t>(k, 1);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && utf8::ascii8(p + i)) i += 8;
    if (i >= n) break;
    // Handles ASCII bytes that share a block with other bytes or lie in a tail shorter than eight.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t full = 0;
    const std::size_t k = utf8::conforming_prefix(p + i, n - i, full);
    // A sequence cut off by the end of the text is invalid too; an empty text never gets here and
    // is valid.
    if (full == 0 || k != full) return false;
    i += k;
  }
  return true;
}

}  // namespace halvet_mordane::utils::text
