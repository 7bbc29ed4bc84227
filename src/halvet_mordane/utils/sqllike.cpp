// SQL's LIKE as the database's built-in operator decides it.

#include "halvet_mordane/utils/sqllike.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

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

// --- sets of patterns ---------------------------------------------------------------------------------

namespace {

// `text` as the operator reads it, one value per character, ASCII letters lowered: two characters
// match as literals exactly when their values are equal. A NUL ends it, as it ends the operator's texts.
std::u32string folded_characters(std::string_view text) {
  std::u32string characters;
  std::size_t at = 0;
  for (std::uint32_t c; (c = read_utf8(text, at)) != 0;)
    characters.push_back(static_cast<char32_t>(ascii_lower(c)));
  return characters;
}

bool take_steps(std::uint64_t& steps, std::uint64_t count) {
  if (steps < count) return false;
  steps -= count;
  return true;
}

// Whether `rest` (wildcards "%" and "_", characters folded) matches `text` from `at` to its end.
// Greedy with a return to the last "%" only, which is exact for these wildcards and takes
// O(rest × text) steps at worst, where trying every way of sharing the text among the "%"s does not.
std::optional<bool> rest_matches(const std::u32string& rest, const std::u32string& text, std::size_t at,
                                 std::uint64_t& steps) {
  constexpr std::size_t kNone = std::u32string::npos;
  std::size_t p = 0;
  std::size_t star = kNone;
  std::size_t resume = 0;
  while (at < text.size()) {
    if (!take_steps(steps, 1)) return std::nullopt;
    if (p < rest.size() && rest[p] == U'%') {
      star = p++;
      resume = at;
    } else if (p < rest.size() && (rest[p] == U'_' || rest[p] == text[at])) {
      ++p;
      ++at;
    } else if (star != kNone) {
      p = star + 1;
      at = ++resume;
    } else {
      return false;
    }
  }
  while (p < rest.size() && rest[p] == U'%') ++p;
  return p == rest.size();
}

}  // namespace

SqlLikeSet::SqlLikeSet(const std::vector<std::string>& patterns) {
  std::vector<std::pair<std::u32string, std::u32string>> split;  // (head, rest from the first "%")
  split.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    std::u32string characters = folded_characters(pattern);
    const std::size_t percent = std::min(characters.find(U'%'), characters.size());
    split.emplace_back(characters.substr(0, percent), characters.substr(percent));
  }
  std::sort(split.begin(), split.end());
  split.erase(std::unique(split.begin(), split.end()), split.end());

  for (auto& [head, rest] : split) {
    if (heads_.empty() || heads_.back() != head) {
      heads_.push_back(std::move(head));
      ends_.emplace_back();
    }
    Ends& ends = ends_.back();
    if (rest.empty()) {
      ends.nothing = true;
    } else if (rest.find_first_not_of(U'%') == std::u32string::npos) {
      ends.anything = true;
    } else {
      ends.rests.push_back(std::move(rest));
    }
  }
}

std::optional<bool> SqlLikeSet::ends_match(const Ends& ends, const std::u32string& text, std::size_t at,
                                           std::uint64_t& steps) {
  if (ends.anything || (ends.nothing && at == text.size())) return true;
  for (const std::u32string& rest : ends.rests) {
    const std::optional<bool> matched = rest_matches(rest, text, at, steps);
    if (!matched || *matched) return matched;
  }
  return false;
}

std::optional<bool> SqlLikeSet::matches_any(std::string_view text, std::uint64_t& steps) const {
  const std::u32string characters = folded_characters(text);
  // Ranges of heads that match the text's first `depth` characters and so share them (a "_" stands
  // for the character where it is), one range per distinct such beginning.
  struct Range {
    std::size_t first;
    std::size_t last;
  };
  std::vector<Range> ranges;
  std::vector<Range> next;
  if (!heads_.empty()) ranges.push_back({0, heads_.size()});
  for (std::size_t depth = 0; !ranges.empty(); ++depth) {
    for (const Range& range : ranges) {
      // A head sorts before its extensions, so the one that ends here, if any, opens its range.
      if (heads_[range.first].size() != depth) continue;
      const std::optional<bool> matched = ends_match(ends_[range.first], characters, depth, steps);
      if (!matched || *matched) return matched;
    }
    if (depth == characters.size()) return false;

    next.clear();
    const char32_t here = characters[depth];
    auto narrow = [&](const Range& range, char32_t c) {
      const auto first = heads_.begin() + static_cast<std::ptrdiff_t>(range.first);
      const auto last = heads_.begin() + static_cast<std::ptrdiff_t>(range.last);
      const auto from = std::partition_point(
          first, last, [&](const std::u32string& head) { return head.size() <= depth || head[depth] < c; });
      const auto to =
          std::partition_point(from, last, [&](const std::u32string& head) { return head[depth] == c; });
      if (from != to)
        next.push_back(
            {static_cast<std::size_t>(from - heads_.begin()), static_cast<std::size_t>(to - heads_.begin())});
    };
    for (const Range& range : ranges) {
      if (!take_steps(steps, 1)) return std::nullopt;
      narrow(range, here);
      if (here != U'_') narrow(range, U'_');
    }
    ranges.swap(next);
  }
  return false;
}

}  // namespace halvet_mordane::utils
