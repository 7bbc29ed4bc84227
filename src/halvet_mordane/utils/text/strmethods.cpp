// Cutting and joining text over code points: strip, split, splitlines, replace, ...

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/text/utf8.h"

namespace halvet_mordane::utils::text {

namespace {

// Byte searches are exact over code points when the needle is well-formed UTF-8: a match then
// starts on a lead or ASCII byte and ends with a complete sequence. A needle holding stray bytes
// could match half of a sequence, so those searches run over code points instead.
bool byte_search_exact(std::string_view needle) {
  return is_valid_utf8(needle);
}

std::vector<std::string> to_utf8_parts(const std::vector<std::u32string>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& part : parts) out.push_back(from_u32(part));
  return out;
}

template <typename String, typename View>
std::vector<String> split_on(View s, View sep, int maxsplit) {
  std::vector<String> out;
  std::size_t begin = 0;
  int splits = 0;
  while (maxsplit < 0 || splits < maxsplit) {
    const std::size_t at = s.find(sep, begin);
    if (at == View::npos) break;
    out.emplace_back(s.substr(begin, at - begin));
    begin = at + sep.size();
    ++splits;
  }
  out.emplace_back(s.substr(begin));
  return out;
}

template <typename String, typename View>
std::vector<String> rsplit_on(View s, View sep, int maxsplit) {
  std::vector<String> out;
  std::size_t end = s.size();
  int splits = 0;
  while ((maxsplit < 0 || splits < maxsplit) && end >= sep.size()) {
    const std::size_t at = s.rfind(sep, end - sep.size());
    if (at == View::npos) break;
    out.emplace_back(s.substr(at + sep.size(), end - at - sep.size()));
    end = at;
    ++splits;
  }
  out.emplace_back(s.substr(0, end));
  std::reverse(out.begin(), out.end());
  return out;
}

template <typename View>
void replace_on(View s, View old, View replacement, int count,
                std::basic_string<typename View::value_type>& out) {
  std::size_t begin = 0;
  int done = 0;
  while (count < 0 || done < count) {
    const std::size_t at = s.find(old, begin);
    if (at == View::npos) break;
    out.append(s.substr(begin, at - begin));
    out.append(replacement);
    begin = at + old.size();
    ++done;
  }
  out.append(s.substr(begin));
}

bool in_set(char32_t c, std::u32string_view set) {
  return set.find(c) != std::u32string_view::npos;
}

std::size_t lstrip_end(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const utf8::Step step = utf8::decode(s, i);
    if (!is_space_cp(step.cp)) break;
    i += step.length;
  }
  return i;
}

std::size_t rstrip_begin(std::string_view s, std::size_t floor) {
  std::size_t end = s.size();
  while (end > floor) {
    const std::size_t start = utf8::previous_start(s, end);
    if (!is_space_cp(utf8::decode(s, start).cp)) break;
    end = start;
  }
  return end;
}

std::size_t lstrip_end(std::string_view s, std::u32string_view set) {
  std::size_t i = 0;
  while (i < s.size()) {
    const utf8::Step step = utf8::decode(s, i);
    if (!in_set(step.cp, set)) break;
    i += step.length;
  }
  return i;
}

std::size_t rstrip_begin(std::string_view s, std::size_t floor, std::u32string_view set) {
  std::size_t end = s.size();
  while (end > floor) {
    const std::size_t start = utf8::previous_start(s, end);
    if (!in_set(utf8::decode(s, start).cp, set)) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string strip(std::string_view s) {
  return std::string(strip_view(s));
}

std::string_view strip_view(std::string_view s) {
  const std::size_t begin = lstrip_end(s);
  return s.substr(begin, rstrip_begin(s, begin) - begin);
}

std::string lstrip(std::string_view s) {
  return std::string(s.substr(lstrip_end(s)));
}

std::string rstrip(std::string_view s) {
  return std::string(s.substr(0, rstrip_begin(s, 0)));
}

std::string strip(std::string_view s, std::string_view chars) {
  const std::u32string set = to_u32(chars);
  const std::size_t begin = lstrip_end(s, set);
  return std::string(s.substr(begin, rstrip_begin(s, begin, set) - begin));
}

std::string lstrip(std::string_view s, std::string_view chars) {
  return std::string(s.substr(lstrip_end(s, to_u32(chars))));
}

std::string rstrip(std::string_view s, std::string_view chars) {
  return std::string(s.substr(0, rstrip_begin(s, 0, to_u32(chars))));
}

std::vector<std::string> split(std::string_view s, int maxsplit) {
  std::vector<std::string> out;
  std::size_t i = 0;
  int splits = 0;
  while (true) {
    while (i < s.size()) {
      const utf8::Step step = utf8::decode(s, i);
      if (!is_space_cp(step.cp)) break;
      i += step.length;
    }
    if (i >= s.size()) break;
    if (maxsplit >= 0 && splits >= maxsplit) {
      // The remainder stays as it is, trailing white space included.
      out.emplace_back(s.substr(i));
      break;
    }
    const std::size_t word = i;
    while (i < s.size()) {
      const utf8::Step step = utf8::decode(s, i);
      if (is_space_cp(step.cp)) break;
      i += step.length;
    }
    out.emplace_back(s.substr(word, i - word));
    ++splits;
  }
  return out;
}

std::vector<std::string> rsplit(std::string_view s, int maxsplit) {
  std::vector<std::string> out;
  std::size_t end = s.size();
  int splits = 0;
  while (true) {
    while (end > 0) {
      const std::size_t start = utf8::previous_start(s, end);
      if (!is_space_cp(utf8::decode(s, start).cp)) break;
      end = start;
    }
    if (end == 0) break;
    if (maxsplit >= 0 && splits >= maxsplit) {
      out.emplace_back(s.substr(0, end));
      break;
    }
    std::size_t begin = end;
    while (begin > 0) {
      const std::size_t start = utf8::previous_start(s, begin);
      if (is_space_cp(utf8::decode(s, start).cp)) break;
      begin = start;
    }
    out.emplace_back(s.substr(begin, end - begin));
    end = begin;
    ++splits;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw ValueError("empty separator");
  if (byte_search_exact(sep)) return split_on<std::string>(s, sep, maxsplit);
  const std::u32string wide = to_u32(s);
  const std::u32string wide_sep = to_u32(sep);
  return to_utf8_parts(
      split_on<std::u32string>(std::u32string_view(wide), std::u32string_view(wide_sep), maxsplit));
}

std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw ValueError("empty separator");
  if (byte_search_exact(sep)) return rsplit_on<std::string>(s, sep, maxsplit);
  const std::u32string wide = to_u32(s);
  const std::u32string wide_sep = to_u32(sep);
  return to_utf8_parts(
      rsplit_on<std::u32string>(std::u32string_view(wide), std::u32string_view(wide_sep), maxsplit));
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  const std::size_t n = s.size();
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t eol = line_boundary_length(s, i);
    if (eol == 0) {
      ++i;
      continue;
    }
    out.emplace_back(s.substr(begin, (keepends ? i + eol : i) - begin));
    i += eol;
    begin = i;
  }
  if (begin < n) out.emplace_back(s.substr(begin));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size() + sep.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace(std::string_view s, std::string_view old, std::string_view replacement, int count) {
  if (old.empty()) {
    // An empty `old` puts the replacement before every code point and at the end.
    std::string out;
    int done = 0;
    std::size_t i = 0;
    while (count < 0 || done < count) {
      out.append(replacement);
      ++done;
      if (i >= s.size()) break;
      const std::size_t step = utf8::decode(s, i).length;
      out.append(s.substr(i, step));
      i += step;
    }
    out.append(s.substr(std::min(i, s.size())));
    return out;
  }
  if (byte_search_exact(old)) {
    std::string out;
    replace_on(s, old, replacement, count, out);
    return out;
  }
  const std::u32string wide = to_u32(s);
  const std::u32string wide_old = to_u32(old);
  const std::u32string wide_new = to_u32(replacement);
  std::u32string out;
  replace_on(std::u32string_view(wide), std::u32string_view(wide_old), std::u32string_view(wide_new), count,
             out);
  return from_u32(out);
}

bool startswith(std::string_view s, std::string_view prefix) {
  if (byte_search_exact(prefix)) return s.starts_with(prefix);
  return std::u32string_view(to_u32(s)).starts_with(to_u32(prefix));
}

bool endswith(std::string_view s, std::string_view suffix) {
  if (byte_search_exact(suffix)) return s.ends_with(suffix);
  return std::u32string_view(to_u32(s)).ends_with(to_u32(suffix));
}

std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  const std::size_t size = haystack.size();
  const std::size_t length = needle.size();
  if (from > size || length > size - from) return std::string_view::npos;
  if (length == 0) return from;
  const char* const base = haystack.data();
  if (length == 1) {
    const void* hit = std::memchr(base + from, needle[0], size - from);
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
  }
  const std::size_t last = size - length;  // the last place the needle can begin
  std::size_t at = from;
#if defined(__SSE2__)
  const __m128i firsts = _mm_set1_epi8(needle.front());
  const __m128i lasts = _mm_set1_epi8(needle.back());
  // Sixteen places at once: the needle's last byte at each of them is still inside the haystack.
  for (; at + 15 <= last; at += 16) {
    const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
    const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + length - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(heads, firsts), _mm_cmpeq_epi8(tails, lasts))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(base + place + 1, needle.data() + 1, length - 2) == 0) return place;
    }
  }
#endif
  for (; at <= last; ++at) {
    if (base[at] == needle.front() && std::memcmp(base + at, needle.data(), length) == 0) return at;
  }
  return std::string_view::npos;
}

}  // namespace halvet_mordane::utils::text
