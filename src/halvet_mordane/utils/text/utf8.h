#pragma once

// UTF-8 stepping shared by the text helpers. Internal to utils/text.
//
// A byte that does not start a well-formed sequence stands for one code point of its own, the
// lone surrogate U+DC00 + byte (the "surrogateescape" reading). That keeps every
// helper total over arbitrary bytes and lets text round-trip through code points unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace halvet_mordane::utils::text::utf8 {

constexpr char32_t kEscapeBase = 0xDC00;

struct Lead {
  std::uint8_t length;  // 0: not a lead byte of a well-formed sequence
  std::uint8_t second_lo;
  std::uint8_t second_hi;
};

// Well-formed sequences (Unicode Table 3-7): the lead byte fixes the length and the range of the
// second byte; every further byte is 80..BF.
constexpr Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b >= 0xE1 && b <= 0xEC) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Number of leading bytes of p[0..avail) that conform to a well-formed sequence, for a non-ASCII
// p[0]: equal to the sequence length when it is complete, otherwise the length of the maximal
// subpart (0 when p[0] cannot start a sequence at all).
inline std::size_t conforming_prefix(const unsigned char* p, std::size_t avail, std::size_t& full_length) {
  const Lead lead = lead_of(p[0]);
  full_length = lead.length;
  if (lead.length == 0) return 0;
  if (avail < 2 || p[1] < lead.second_lo || p[1] > lead.second_hi) return 1;
  std::size_t k = 2;
  while (k < lead.length && k < avail && (p[k] & 0xC0) == 0x80) ++k;
  return k;
}

struct Step {
  char32_t cp;
  std::size_t length;  // bytes consumed, >= 1
};

// The code point at p[0..avail), avail >= 1.
inline Step decode(const unsigned char* p, std::size_t avail) {
  const unsigned char b = p[0];
  if (b < 0x80) return {b, 1};
  std::size_t full = 0;
  const std::size_t k = conforming_prefix(p, avail, full);
  if (full == 0 || k != full) return {kEscapeBase + b, 1};
  switch (full) {
    case 2:
      return {static_cast<char32_t>(((b & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    case 3:
      return {static_cast<char32_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
    default:
      return {static_cast<char32_t>(((b & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                    (p[3] & 0x3F)),
              4};
  }
}

inline Step decode(std::string_view s, std::size_t i) {
  return decode(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

// Length in bytes of the code point starting at byte i.
inline std::size_t step_length(const unsigned char* p, std::size_t avail) {
  if (p[0] < 0x80) return 1;
  std::size_t full = 0;
  const std::size_t k = conforming_prefix(p, avail, full);
  return (full != 0 && k == full) ? full : 1;
}

// Start of the code point that ends just before byte `end` (end > 0).
inline std::size_t previous_start(std::string_view s, std::size_t end) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[end - 1] < 0x80) return end - 1;
  // A well-formed sequence is at most 4 bytes; try the longest candidate first.
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  for (std::size_t start = lowest; start + 1 < end; ++start) {
    if ((p[start] & 0xC0) == 0x80) continue;
    if (step_length(p + start, s.size() - start) == end - start) return start;
  }
  return end - 1;
}

// True when the 8 bytes at p are all ASCII.
inline bool ascii8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace halvet_mordane::utils::text::utf8
