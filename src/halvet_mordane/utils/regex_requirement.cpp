#include "halvet_mordane/utils/regex_requirement.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace halvet_mordane::utils::regex {

namespace {

// Sets of literals are kept small: an answer of many literals would cost more to look for than the
// pattern costs to run.
constexpr std::size_t kMaxStrings = 16;
constexpr std::size_t kMaxLiteral = 64;
constexpr int kMaxDepth = 64;
// Repetitions counted exactly up to this many; more are bounded by the subject's length.
constexpr std::uint64_t kCountedRepeats = 64;
// A run longer than this is looked for as one this long.
constexpr std::size_t kLongestRun = 16;

// Thrown on anything the reading is not sure of: then the pattern has no requirement.
struct Unsure {};

// A bound factor * (n + 1)^degree on a count, for a subject of n bytes; or no bound at all.
struct Bound {
  double factor = 1;
  int degree = 0;
  bool bounded = true;

  bool is_one() const { return bounded && degree == 0 && factor == 1; }
};

constexpr Bound kOne{};
constexpr Bound kNoBound{0, 0, false};

Bound times(Bound a, Bound b) {
  if (!a.bounded || !b.bounded) return kNoBound;
  return {a.factor * b.factor, a.degree + b.degree, true};
}

Bound plus(Bound a, Bound b) {
  if (!a.bounded || !b.bounded) return kNoBound;
  return {a.factor + b.factor, std::max(a.degree, b.degree), true};
}

using Strings = std::vector<std::string>;  // sorted, each once

std::optional<Strings> sorted_if_small(Strings strings) {
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
  if (strings.size() > kMaxStrings) return std::nullopt;
  return strings;
}

// Every string of `a` followed by every string of `b`, when that is few enough and short enough.
std::optional<Strings> cross(const Strings& a, const Strings& b) {
  if (a.size() * b.size() > kMaxStrings * kMaxStrings) return std::nullopt;
  Strings out;
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (x.size() + y.size() > kMaxLiteral) return std::nullopt;
      out.push_back(x + y);
    }
  }
  return sorted_if_small(std::move(out));
}

std::optional<Strings> merged(const Strings& a, const Strings& b) {
  Strings out = a;
  out.insert(out.end(), b.begin(), b.end());
  return sorted_if_small(std::move(out));
}

std::optional<Strings> power(const Strings& a, std::uint64_t times) {
  Strings out{""};
  for (std::uint64_t k = 0; k < times; ++k) {
    std::optional<Strings> next = cross(out, a);
    if (!next) return std::nullopt;
    out = std::move(*next);
  }
  return out;
}

const Strings kUnknownEnds{""};

// What a part of the pattern requires, and how far an attempt gets on a subject without it.
struct Need {
  Requirement::Kind kind = Requirement::Kind::kNone;
  Strings literals{};
  std::bitset<256> bytes{};
  std::size_t run = 0;
  Bound reach = kNoBound;  // paths of one attempt at one position on a subject that lacks it
};

// A line that holds a literal holds every literal that this one holds: the longer one adds nothing.
Strings without_redundant(Strings literals) {
  std::sort(literals.begin(), literals.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  Strings kept;
  for (const std::string& literal : literals) {
    const bool redundant = std::any_of(kept.begin(), kept.end(), [&](const std::string& shorter) {
      return literal.find(shorter) != std::string::npos;
    });
    if (!redundant) kept.push_back(literal);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

Need literal_need(const Strings& literals, Bound reach) {
  if (literals.empty() ||
      std::any_of(literals.begin(), literals.end(), [](const auto& s) { return s.empty(); }))
    return {};
  return {Requirement::Kind::kLiterals, without_redundant(literals), {}, 0, reach};
}

// How much a need narrows the lines to run: longer literals are rarer, and a run of bytes from a set
// is rarer the longer it is, though less so than a literal of that length.
double selectivity(const Need& need) {
  switch (need.kind) {
    case Requirement::Kind::kNone:
      return -1e9;
    case Requirement::Kind::kLiterals: {
      std::size_t shortest = kMaxLiteral;
      for (const std::string& literal : need.literals) shortest = std::min(shortest, literal.size());
      return static_cast<double>(shortest) - 0.25 * std::log2(static_cast<double>(need.literals.size()));
    }
    case Requirement::Kind::kRun:
      return 0.5 * static_cast<double>(need.run);
  }
  return -1e9;
}

// The better of two needs: one whose attempts are bounded, then the narrower.
const Need& better(const Need& a, const Need& b) {
  if (a.reach.bounded != b.reach.bounded) return a.reach.bounded ? a : b;
  return selectivity(b) > selectivity(a) ? b : a;
}

// What the reading knows of a part of the pattern.
struct Info {
  std::optional<Strings> exact{};  // every match is one of these
  // When not exact: every match begins with one of `prefix` and ends with one of `suffix`.
  Strings prefix = kUnknownEnds;
  Strings suffix = kUnknownEnds;
  Need need{};
  Bound ways = kOne;  // paths through this part from one position
  bool zero_width = false;
  bool single_char = false;  // matches exactly one character
  std::bitset<256> bytes{};  // single_char: every byte of every character it may match is in here
};

Info exact_info(Strings strings, Bound ways) {
  Info info;
  info.need = literal_need(strings, ways);
  info.exact = std::move(strings);
  info.ways = ways;
  return info;
}

Info empty_info() {
  return exact_info({""}, kOne);
}

Info zero_width_info(Bound ways = kOne) {
  Info info = exact_info({""}, ways);
  info.zero_width = true;
  return info;
}

Info char_info(const std::bitset<256>& bytes) {
  Info info;
  info.single_char = true;
  info.bytes = bytes;
  return info;
}

Info literal_info(char c) {
  Info info = exact_info({std::string(1, c)}, kOne);
  info.single_char = true;
  info.bytes.set(static_cast<unsigned char>(c));
  return info;
}

std::bitset<256> high_bytes() {
  std::bitset<256> bytes;
  for (int b = 0x80; b < 0x100; ++b) bytes.set(static_cast<std::size_t>(b));
  return bytes;
}

std::bitset<256> byte_range(int from, int to) {
  std::bitset<256> bytes;
  for (int b = from; b <= to; ++b) bytes.set(static_cast<std::size_t>(b));
  return bytes;
}

// The ASCII members of the class shorthands; with Unicode properties each may also match characters
// beyond ASCII.
std::bitset<256> ascii_digits() {
  return byte_range('0', '9');
}
std::bitset<256> ascii_word() {
  std::bitset<256> bytes = ascii_digits() | byte_range('a', 'z') | byte_range('A', 'Z');
  bytes.set('_');
  return bytes;
}
std::bitset<256> ascii_space() {
  // The dialect's \s: tab, line feed, vertical tab, form feed, carriage return, U+001C..U+0020.
  return byte_range('\t', '\r') | byte_range(0x1C, 0x20);
}
std::bitset<256> ascii_only() {
  return byte_range(0, 0x7F);
}

Info concat(const Info& a, const Info& b) {
  if (a.exact == kUnknownEnds && a.ways.is_one() && !a.zero_width) return b;
  if (b.exact == kUnknownEnds && b.ways.is_one() && !b.zero_width) return a;
  const Bound ways = times(a.ways, b.ways);
  if (a.exact && b.exact) {
    if (std::optional<Strings> both = cross(*a.exact, *b.exact)) {
      Info out = exact_info(std::move(*both), ways);
      out.zero_width = a.zero_width && b.zero_width;
      return out;
    }
  }
  Info out;
  out.ways = ways;
  out.prefix = a.exact ? cross(*a.exact, b.prefix).value_or(*a.exact) : a.prefix;
  out.suffix = b.exact ? cross(a.suffix, *b.exact).value_or(*b.exact) : b.suffix;
  // Required within a, within b after every way through a, or across the two.
  Need after_a = b.need;
  after_a.reach = times(a.ways, b.need.reach);
  out.need = better(a.need, after_a);
  if (std::optional<Strings> across = cross(a.exact ? *a.exact : a.suffix, b.exact ? *b.exact : b.prefix)) {
    out.need = better(out.need, literal_need(*across, ways));
  }
  return out;
}

Info either(const Info& a, const Info& b) {
  const Bound ways = plus(a.ways, b.ways);
  Info out;
  if (a.exact && b.exact) {
    if (std::optional<Strings> all = merged(*a.exact, *b.exact)) out = exact_info(std::move(*all), ways);
  }
  if (!out.exact) {
    out.prefix = merged(a.exact ? *a.exact : a.prefix, b.exact ? *b.exact : b.prefix).value_or(kUnknownEnds);
    out.suffix = merged(a.exact ? *a.exact : a.suffix, b.exact ? *b.exact : b.suffix).value_or(kUnknownEnds);
    if (a.need.kind == Requirement::Kind::kLiterals && b.need.kind == Requirement::Kind::kLiterals) {
      if (std::optional<Strings> all = merged(a.need.literals, b.need.literals))
        out.need = literal_need(*all, plus(a.need.reach, b.need.reach));
    }
  }
  out.ways = ways;
  out.zero_width = a.zero_width && b.zero_width;
  if (a.single_char && b.single_char) {
    out.single_char = true;
    out.bytes = a.bytes | b.bytes;
  }
  return out;
}

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

Info repeat(const Info& x, std::uint64_t least, std::uint64_t most) {
  if (x.zero_width) throw Unsure{};
  if (least == 1 && most == 1) return x;
  if (most == 0) return empty_info();
  Bound ways = kNoBound;
  if (x.ways.is_one()) {
    // One way per number of repetitions; an empty repetition ends the loop.
    const std::uint64_t counts = most == kUnlimited ? kUnlimited : most - least + 1;
    ways = counts > kCountedRepeats ? Bound{2, 1, true} : Bound{static_cast<double>(counts) + 1, 0, true};
  } else if (most == 1) {
    ways = plus(x.ways, kOne);
  }
  if (x.exact && most <= 4) {
    Strings all;
    bool small = true;
    for (std::uint64_t k = least; k <= most && small; ++k) {
      std::optional<Strings> some = power(*x.exact, k);
      if (some) all.insert(all.end(), some->begin(), some->end());
      small = some.has_value();
    }
    if (small) {
      if (std::optional<Strings> strings = sorted_if_small(std::move(all))) return exact_info(*strings, ways);
    }
  }
  Info out;
  out.ways = ways;
  if (least == 0) return out;
  // The first repetitions must match: what they require, and how they begin and end.
  out.prefix = x.exact ? *x.exact : x.prefix;
  out.suffix = x.exact ? *x.exact : x.suffix;
  out.need = x.need;
  if (x.exact) {
    const std::uint64_t first = std::min<std::uint64_t>(least, 3);
    if (std::optional<Strings> start = power(*x.exact, first)) {
      out.prefix = *start;
      out.suffix = *start;
      Bound reach = kOne;
      for (std::uint64_t k = 0; k < first; ++k) reach = times(reach, x.ways);
      out.need = better(out.need, literal_need(*start, reach));
    }
  }
  if (x.single_char && least >= 2 && !x.bytes.all()) {
    // Fewer than `run` bytes in a row from the set leave fewer than `run` repetitions possible.
    const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(least, kLongestRun));
    Need need{Requirement::Kind::kRun, {}, x.bytes, run, Bound{static_cast<double>(run) + 1, 0, true}};
    out.need = better(out.need, need);
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view pattern) : p_(pattern) {}

  Info whole() {
    Info info = alternation();
    if (i_ != p_.size()) throw Unsure{};
    return info;
  }

 private:
  std::string_view p_;
  std::size_t i_ = 0;
  int depth_ = 0;

  char at(std::size_t k) const { return k < p_.size() ? p_[k] : '\0'; }

  Info alternation() {
    Info info = sequence();
    while (i_ < p_.size() && p_[i_] == '|') {
      ++i_;
      info = either(info, sequence());
    }
    return info;
  }

  Info sequence() {
    Info info = empty_info();
    while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') info = concat(info, quantified(item()));
    return info;
  }

  // {m}, {m,}, {,n} or {m,n} at i_: its bounds, and i_ moved past it; false (i_ unmoved) for a '{'
  // that is a literal.
  bool brace(std::uint64_t& least, std::uint64_t& most) {
    std::size_t k = i_ + 1;
    const auto number = [&](std::size_t& digits) {
      std::uint64_t value = 0;
      digits = 0;
      for (; k < p_.size() && p_[k] >= '0' && p_[k] <= '9'; ++k, ++digits) {
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(p_[k] - '0'), 1u << 30);
      }
      return value;
    };
    std::size_t low_digits = 0;
    std::size_t high_digits = 0;
    const std::uint64_t low = number(low_digits);
    bool comma = false;
    std::uint64_t high = low;
    if (at(k) == ',') {
      comma = true;
      ++k;
      high = number(high_digits);
      if (high_digits == 0) high = kUnlimited;
    }
    if (at(k) != '}' || (low_digits == 0 && !comma)) return false;
    least = low;
    most = high;
    if (most < least) throw Unsure{};
    i_ = k + 1;
    return true;
  }

  Info quantified(Info x) {
    std::uint64_t least = 0;
    std::uint64_t most = 0;
    if (!quantifier(least, most)) return x;
    if (at(i_) == '?' || at(i_) == '+') ++i_;  // lazy or possessive: no more ways than greedy
    std::uint64_t again_least = 0;
    std::uint64_t again_most = 0;
    if (quantifier(again_least, again_most)) throw Unsure{};
    return repeat(x, least, most);
  }

  bool quantifier(std::uint64_t& least, std::uint64_t& most) {
    switch (at(i_)) {
      case '*':
        least = 0, most = kUnlimited;
        break;
      case '+':
        least = 1, most = kUnlimited;
        break;
      case '?':
        least = 0, most = 1;
        break;
      case '{':
        return brace(least, most);
      default:
        return false;
    }
    ++i_;
    return true;
  }

  Info item() {
    const char c = p_[i_];
    switch (c) {
      case '(':
        return group();
      case '[':
        return char_class();
      case '\\':
        return escape();
      case '.':
        ++i_;
        return char_info(~std::bitset<256>().set('\n'));
      case '^':
      case '$':
        ++i_;
        return zero_width_info();
      case '*':
      case '+':
      case '?':
        throw Unsure{};  // nothing to repeat
      case '{': {
        std::uint64_t least = 0;
        std::uint64_t most = 0;
        if (brace(least, most)) throw Unsure{};
        ++i_;
        return literal_info('{');
      }
      default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      skip_character();
      return char_info(high_bytes());
    }
    ++i_;
    if (byte < 0x20 || byte == 0x7F) return char_info(std::bitset<256>().set(byte));
    return literal_info(c);
  }

  void skip_character() {
    const auto lead = static_cast<unsigned char>(p_[i_]);
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    i_ = std::min(p_.size(), i_ + length);
  }

  Info group() {
    ++i_;
    bool look_around = false;
    if (at(i_) == '?') {
      const char kind = at(i_ + 1);
      if (kind == ':' || kind == '>') {
        i_ += 2;
      } else if (kind == '=' || kind == '!') {
        look_around = true;
        i_ += 2;
      } else if (kind == '<' && (at(i_ + 2) == '=' || at(i_ + 2) == '!')) {
        look_around = true;
        i_ += 3;
      } else if (kind == 'P' && at(i_ + 2) == '<') {
        const std::size_t close = p_.find('>', i_ + 3);
        if (close == std::string_view::npos) throw Unsure{};
        i_ = close + 1;
      } else {
        throw Unsure{};  // flags, comments, conditionals, references by name
      }
    }
    if (++depth_ > kMaxDepth) throw Unsure{};
    Info inner = alternation();
    if (at(i_) != ')') throw Unsure{};
    ++i_;
    --depth_;
    // A look-around matches no text; the paths it tries are paid at each position it is tried from.
    return look_around ? zero_width_info(inner.ways) : inner;
  }

  Info escape() {
    const char c = at(i_ + 1);
    if (i_ + 1 >= p_.size()) throw Unsure{};
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      ++i_;
      skip_character();
      return char_info(high_bytes());
    }
    i_ += 2;
    switch (c) {
      case 'd':
        return char_info(ascii_digits() | high_bytes());
      case 'w':
        return char_info(ascii_word() | high_bytes());
      case 's':
        return char_info(ascii_space() | high_bytes());
      case 'D':
        return char_info(~ascii_digits());
      case 'W':
        return char_info(~ascii_word());
      case 'S':
        return char_info(~ascii_space());
      case 'A':
      case 'Z':
      case 'b':
      case 'B':
        return zero_width_info();
      case 'n':
        return char_info(std::bitset<256>().set('\n'));
      case 't':
        return char_info(std::bitset<256>().set('\t'));
      case 'r':
        return char_info(std::bitset<256>().set('\r'));
      case 'f':
        return char_info(std::bitset<256>().set('\f'));
      case 'v':
        return char_info(std::bitset<256>().set('\v'));
      case 'a':
        return char_info(std::bitset<256>().set('\a'));
      case 'x':
        i_ += 2;
        return char_info(~std::bitset<256>());
      case 'u':
        i_ += 4;
        return char_info(~std::bitset<256>());
      case 'U':
        i_ += 8;
        return char_info(~std::bitset<256>());
      case 'N': {
        const std::size_t close = p_.find('}', i_);
        if (close == std::string_view::npos) throw Unsure{};
        i_ = close + 1;
        return char_info(~std::bitset<256>());
      }
      default:
        break;
    }
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) throw Unsure{};
    if (byte < 0x20 || byte == 0x7F) return char_info(std::bitset<256>().set(byte));
    return literal_info(c);  // escaped punctuation or space
  }

  // One member of a class at i_, moved past it: its byte when it is one ASCII character, or what
  // it adds otherwise (`unknown` when the reading cannot tell).
  std::optional<unsigned char> class_member(std::bitset<256>& members, bool& beyond_ascii, bool& unknown) {
    const auto byte = static_cast<unsigned char>(p_[i_]);
    if (byte >= 0x80) {
      skip_character();
      beyond_ascii = true;
      return std::nullopt;
    }
    if (byte != '\\') {
      ++i_;
      return byte;
    }
    const char c = at(i_ + 1);
    if (i_ + 1 >= p_.size()) throw Unsure{};
    if (static_cast<unsigned char>(c) >= 0x80) {
      ++i_;
      skip_character();
      beyond_ascii = true;
      return std::nullopt;
    }
    i_ += 2;
    switch (c) {
      case 'd':
        members |= ascii_digits();
        beyond_ascii = true;
        return std::nullopt;
      case 'w':
        members |= ascii_word();
        beyond_ascii = true;
        return std::nullopt;
      case 's':
        members |= ascii_space();
        beyond_ascii = true;
        return std::nullopt;
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case 'r':
        return '\r';
      case 'f':
        return '\f';
      case 'v':
        return '\v';
      case 'a':
        return '\a';
      case 'b':
        return '\b';
      default:
        break;
    }
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // \D \W \S, code points, octal escapes: what they add is not worked out here. None of them
      // is longer than its two bytes in a way that could hide the closing bracket, except \N{...}.
      if (c == 'N') {
        const std::size_t close = p_.find('}', i_);
        if (close == std::string_view::npos) throw Unsure{};
        i_ = close + 1;
      }
      unknown = true;
      return std::nullopt;
    }
    return static_cast<unsigned char>(c);
  }

  Info char_class() {
    ++i_;
    const bool negated = at(i_) == '^';
    if (negated) ++i_;
    std::bitset<256> members;
    bool beyond_ascii = false;
    bool unknown = false;
    for (bool first = true;; first = false) {
      if (i_ >= p_.size()) throw Unsure{};
      if (p_[i_] == ']' && !first) break;
      const std::optional<unsigned char> low = class_member(members, beyond_ascii, unknown);
      if (at(i_) == '-' && at(i_ + 1) != ']' && i_ + 1 < p_.size()) {
        ++i_;
        const std::optional<unsigned char> high = class_member(members, beyond_ascii, unknown);
        if (low && high && *low <= *high) {
          members |= byte_range(*low, *high);
        } else {
          unknown = true;
        }
      } else if (low) {
        members.set(*low);
      }
    }
    ++i_;
    if (unknown) return char_info(~std::bitset<256>());
    if (negated) return char_info(~members);  // every character beyond ASCII among them
    return char_info(beyond_ascii ? members | high_bytes() : members & ascii_only());
  }
};

bool holds_run(std::string_view subject, const std::bitset<256>& bytes, std::size_t run) {
  std::size_t in_row = 0;
  for (const char c : subject) {
    in_row = bytes.test(static_cast<unsigned char>(c)) ? in_row + 1 : 0;
    if (in_row >= run) return true;
  }
  return false;
}

}  // namespace

std::uint64_t Requirement::max_steps(std::size_t subject_bytes) const {
  if (kind == Kind::kNone || !path_bounded) return std::numeric_limits<std::uint64_t>::max();
  const double positions = static_cast<double>(subject_bytes) + 1;
  // Each path meets at most one backtracking point per byte of the pattern, and a few to start.
  const double per_path = static_cast<double>(pattern_bytes) + 16;
  const double steps = positions * path_factor * std::pow(positions, path_degree) * per_path;
  if (!(steps < 1.8e19)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::ceil(steps));
}

std::size_t Requirement::shortest_at_risk(std::uint64_t match_limit) const {
  if (kind == Kind::kNone || !path_bounded) return 0;
  // max_steps(n) > n for every n, so the answer is at most match_limit.
  std::uint64_t low = 0;
  std::uint64_t high = match_limit;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (max_steps(static_cast<std::size_t>(middle)) > match_limit) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return static_cast<std::size_t>(low);
}

bool Requirement::held_by(std::string_view subject) const {
  switch (kind) {
    case Kind::kNone:
      return true;
    case Kind::kLiterals:
      return std::any_of(literals.begin(), literals.end(), [&](const std::string& literal) {
        return subject.find(literal) != std::string_view::npos;
      });
    case Kind::kRun:
      return holds_run(subject, run_bytes, run_length);
  }
  return true;
}

Requirement required_text(std::string_view pattern) {
  Requirement out;
  Need need;
  try {
    need = Reader(pattern).whole().need;
  } catch (const Unsure&) {
    return out;
  }
  if (need.kind == Requirement::Kind::kNone) return out;
  if (need.kind == Requirement::Kind::kRun && (need.run < 2 || need.bytes.all())) return out;
  out.kind = need.kind;
  out.literals = std::move(need.literals);
  out.run_bytes = need.bytes;
  out.run_length = need.run;
  out.path_factor = need.reach.factor;
  out.path_degree = need.reach.degree;
  out.path_bounded = need.reach.bounded;
  out.pattern_bytes = pattern.size();
  return out;
}

}  // namespace halvet_mordane::utils::regex
