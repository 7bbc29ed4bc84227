#include "halvet_mordane/utils/fnmatch.h"

#include <cstddef>

#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::utils::fnmatch {

namespace {

// The end of the bracket expression that opens just before `i`: the position of its closing "]",
// or npos when there is none. A "!" and then a "]" right after the "[" belong to the set.
std::size_t closing_bracket(const std::u32string& pat, std::size_t i) {
  std::size_t j = i;
  if (j < pat.size() && pat[j] == U'!') ++j;
  if (j < pat.size() && pat[j] == U']') ++j;
  while (j < pat.size() && pat[j] != U']') ++j;
  return j < pat.size() ? j : std::u32string::npos;
}

// Splits the set text pat[i, j) at the hyphens that make ranges. The first character (after a
// leading "!") is never a range operator, and after one operator the next can come no sooner than
// two characters later, so "a-b-c" is the range a-b followed by "-" and "c". A hyphen at the very
// end stands for itself. Reversed ranges are then dropped with both their ends.
std::vector<std::u32string> range_chunks(const std::u32string& pat, std::size_t i, std::size_t j) {
  std::vector<std::u32string> chunks;
  std::size_t k = pat[i] == U'!' ? i + 2 : i + 1;
  while (k < j) {
    std::size_t hyphen = pat.find(U'-', k);
    if (hyphen == std::u32string::npos || hyphen >= j) break;
    chunks.push_back(pat.substr(i, hyphen - i));
    i = hyphen + 1;
    k = hyphen + 3;
  }
  std::u32string last = pat.substr(i, j - i);
  if (!last.empty()) {
    chunks.push_back(std::move(last));
  } else {
    chunks.back() += U'-';
  }
  for (std::size_t c = chunks.size() - 1; c > 0; --c) {
    if (chunks[c - 1].back() > chunks[c].front()) {
      chunks[c - 1] = chunks[c - 1].substr(0, chunks[c - 1].size() - 1) + chunks[c].substr(1);
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
    }
  }
  return chunks;
}

}  // namespace

bool Pattern::CharSet::contains(char32_t c) const {
  bool found = false;
  for (const auto& [lo, hi] : ranges) {
    if (lo <= c && c <= hi) {
      found = true;
      break;
    }
  }
  return found != negated;
}

Pattern::Pattern(std::string_view pattern) {
  const std::u32string pat = text::to_u32(pattern);
  std::size_t i = 0;
  while (i < pat.size()) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (tokens_.empty() || tokens_.back().kind != Kind::kStar) tokens_.push_back({Kind::kStar});
      continue;
    }
    if (c == U'?') {
      tokens_.push_back({Kind::kAny});
      continue;
    }
    const std::size_t j = c == U'[' ? closing_bracket(pat, i) : std::u32string::npos;
    if (j == std::u32string::npos) {
      tokens_.push_back({Kind::kLiteral, c});
      continue;
    }
    // The members in the order a regular-expression class would read them: each chunk's characters
    // stand for themselves, and consecutive chunks are joined by a range from the last character of
    // one to the first of the next.
    std::vector<std::u32string> chunks;
    if (pat.find(U'-', i) < j) {
      chunks = range_chunks(pat, i, j);
    } else {
      chunks.push_back(pat.substr(i, j - i));
    }
    i = j + 1;
    CharSet set;
    if (chunks.front().empty() || (chunks.size() == 1 && chunks.front() == U"!")) {
      // An empty set never matches; a negated empty one matches any character.
      set.negated = !chunks.front().empty();
    } else if (chunks.front().front() == U'!') {
      set.negated = true;
      chunks.front().erase(0, 1);
    }
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      const std::u32string& chunk = chunks[k];
      std::size_t first = k > 0 ? 1 : 0;
      std::size_t last = k + 1 < chunks.size() ? chunk.size() - 1 : chunk.size();
      if (k > 0) set.ranges.emplace_back(chunks[k - 1].back(), chunk.front());
      for (std::size_t m = first; m < last; ++m) set.ranges.emplace_back(chunk[m], chunk[m]);
    }
    sets_.push_back(std::move(set));
    tokens_.push_back({Kind::kSet, 0, sets_.size() - 1});
  }
}

bool Pattern::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Kind::kLiteral:
      return token.literal == c;
    case Kind::kAny:
      return true;
    case Kind::kSet:
      return sets_[token.set].contains(c);
    case Kind::kStar:
      break;
  }
  return false;
}

bool Pattern::matches(std::string_view name) const {
  const std::u32string s = text::to_u32(name);
  const std::size_t n = s.size();
  const std::size_t m = tokens_.size();
  std::size_t ti = 0;
  std::size_t si = 0;
  // Every token but a star takes exactly one character, so when a later piece fails it is enough to
  // let the most recent star take one character more.
  std::size_t star_ti = m;
  std::size_t star_si = 0;
  while (si < n) {
    if (ti < m && tokens_[ti].kind == Kind::kStar) {
      star_ti = ti++;
      star_si = si;
    } else if (ti < m && token_matches(tokens_[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star_ti < m) {
      ti = star_ti + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (ti < m && tokens_[ti].kind == Kind::kStar) ++ti;
  return ti == m;
}

bool fnmatchcase(std::string_view name, std::string_view pattern) {
  return Pattern(pattern).matches(name);
}

}  // namespace halvet_mordane::utils::fnmatch
