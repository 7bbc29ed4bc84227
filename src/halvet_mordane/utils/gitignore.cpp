#include "halvet_mordane/utils/gitignore.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::utils {

namespace {

bool ascii_in(char32_t c, char32_t low, char32_t high) {
  return c >= low && c <= high;
}

bool is_upper(char32_t c) {
  return ascii_in(c, U'A', U'Z');
}
bool is_lower(char32_t c) {
  return ascii_in(c, U'a', U'z');
}
bool is_digit(char32_t c) {
  return ascii_in(c, U'0', U'9');
}
bool is_alpha(char32_t c) {
  return is_upper(c) || is_lower(c);
}
bool is_alnum(char32_t c) {
  return is_alpha(c) || is_digit(c);
}
bool is_print(char32_t c) {
  return ascii_in(c, U' ', U'~');
}
bool is_graph(char32_t c) {
  return is_print(c) && c != U' ';
}

struct NamedClass {
  std::u32string_view name;
  bool (*contains)(char32_t);
};

// The POSIX classes of "[[:name:]]", over ASCII as git's own character tables are.
constexpr NamedClass kNamedClasses[] = {
    {U"alnum", is_alnum},
    {U"alpha", is_alpha},
    {U"blank", [](char32_t c) { return c == U' ' || c == U'\t'; }},
    {U"cntrl", [](char32_t c) { return c < U' ' || c == 0x7f; }},
    {U"digit", is_digit},
    {U"graph", is_graph},
    {U"lower", is_lower},
    {U"print", is_print},
    {U"punct", [](char32_t c) { return is_graph(c) && !is_alnum(c); }},
    {U"space", [](char32_t c) { return c == U' ' || ascii_in(c, U'\t', U'\r'); }},
    {U"upper", is_upper},
    {U"xdigit", [](char32_t c) { return is_digit(c) || ascii_in(c, U'a', U'f') || ascii_in(c, U'A', U'F'); }},
};

auto named_class(std::u32string_view name) -> bool (*)(char32_t) {
  for (const NamedClass& named : kNamedClasses) {
    if (named.name == name) return named.contains;
  }
  return nullptr;
}

// git trims trailing spaces (not tabs) unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::optional<std::size_t> last_space;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!last_space) last_space = i;
    } else {
      last_space.reset();
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
    }
  }
  if (last_space) end = *last_space;
  return line.substr(0, end);
}

}  // namespace

// Reads a pattern as git's dowild reads each part when it gets there, but once and before any text.
struct WildmatchPattern::Compiler {
  std::u32string_view pattern;
  WildmatchPattern& out;
  std::size_t i = 0;

  // What git's C string holds at `k`: the pattern ends at its first NUL, and past the end is NUL.
  char32_t at(std::size_t k) const { return k < pattern.size() ? pattern[k] : U'\0'; }

  void add(Kind kind, char32_t literal = 0) { out.tokens_.push_back({kind, literal, 0}); }

  // False when git would give up on every text: a set it cannot parse or a trailing backslash.
  bool run() {
    pattern = pattern.substr(0, pattern.find(U'\0'));
    while (i < pattern.size()) {
      switch (pattern[i]) {
        case U'*':
          add_stars();
          break;
        case U'?':
          add(Kind::kOneChar);
          ++i;
          break;
        case U'[':
          if (!add_class()) return false;
          break;
        case U'\\':
          if (at(i + 1) == U'\0') return false;
          add(Kind::kLiteral, at(i + 1));
          i += 2;
          break;
        default:
          add(Kind::kLiteral, pattern[i]);
          ++i;
      }
    }
    return true;
  }

  void add_stars() {
    const std::size_t first = i;
    while (at(i) == U'*') ++i;
    // git lets a run of stars cross "/" only when it fills whole components: after "/" or at the
    // start, and before "/" (escaped or not) or at the end. Anywhere else it is one "*".
    const bool fills_components = i - first >= 2 && (first == 0 || pattern[first - 1] == U'/') &&
                                  (at(i) == U'\0' || at(i) == U'/' || (at(i) == U'\\' && at(i + 1) == U'/'));
    if (!fills_components) {
      add(Kind::kStar);
    } else if (at(i) == U'/') {
      // Only an unescaped "/" gives git's zero-directory shortcut that lets a/**/b match a/b.
      add(Kind::kDirectories);
      ++i;
    } else {
      add(Kind::kAnyRun);
    }
  }

  // The set opening at pattern[i], read member by member as git reads it; false where git aborts.
  bool add_class() {
    CharClass set;
    std::size_t k = i + 1;
    if (at(k) == U'!' || at(k) == U'^') {
      set.negated = true;
      ++k;
    }
    char32_t previous = 0;  // a member that a following "-" turns into a range start; 0 after a range
    do {
      char32_t c = at(k);
      if (c == U'\0') return false;
      if (c == U'\\') {
        c = at(++k);
        if (c == U'\0') return false;
        set.ranges.emplace_back(c, c);
      } else if (c == U'-' && previous != 0 && at(k + 1) != U'\0' && at(k + 1) != U']') {
        c = at(++k);
        if (c == U'\\') c = at(++k);
        if (c == U'\0') return false;
        set.ranges.emplace_back(previous, c);
        c = 0;
      } else if (c == U'[' && at(k + 1) == U':') {
        const std::size_t bracket = k;
        if (!add_named_class(set, k)) return false;
        if (k != bracket) c = 0;  // like a range, a class cannot start a range
      } else {
        set.ranges.emplace_back(c, c);
      }
      previous = c;
    } while (at(++k) != U']');
    out.classes_.push_back(std::move(set));
    out.tokens_.push_back({Kind::kClass, 0, out.classes_.size() - 1});
    i = k + 1;
    return true;
  }

  // "[:name:]" at pattern[k]: adds the class and leaves `k` on its last "]". Without ":]" before the
  // next "]" the "[" is an ordinary member and `k` stays on it. False for a name git does not know.
  bool add_named_class(CharClass& set, std::size_t& k) const {
    const std::size_t name_start = k + 2;
    std::size_t close = name_start;
    while (at(close) != U'\0' && at(close) != U']') ++close;
    if (at(close) == U'\0') return false;
    if (close == name_start || pattern[close - 1] != U':') {
      set.ranges.emplace_back(U'[', U'[');
      return true;
    }
    bool (*contains)(char32_t) = named_class(pattern.substr(name_start, close - 1 - name_start));
    if (contains == nullptr) return false;
    set.named.push_back(contains);
    k = close;
    return true;
  }
};

WildmatchPattern::WildmatchPattern(std::u32string_view pattern) {
  matches_nothing_ = !Compiler{pattern, *this}.run();
}

bool WildmatchPattern::CharClass::contains(char32_t c) const {
  for (const auto& [low, high] : ranges) {
    if (low <= c && c <= high) return !negated;
  }
  for (bool (*member)(char32_t) : named) {
    if (member(c)) return !negated;
  }
  return negated;
}

// A set of pattern positions, one bit each; the sets of ordinary patterns live on the stack, since
// an ignore file's lines are tried against every path of the walk.
class WildmatchPattern::StateSet {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  explicit StateSet(std::size_t size) : word_count_((size + 63) / 64) {
    if (word_count_ > kInlineWords) heap_.resize(word_count_);
  }

  void insert(std::size_t s) { words()[s / 64] |= std::uint64_t{1} << (s % 64); }
  bool contains(std::size_t s) const { return (words()[s / 64] >> (s % 64)) & 1; }
  void clear() { std::fill_n(words(), word_count_, 0); }
  bool empty() const {
    return std::all_of(words(), words() + word_count_, [](std::uint64_t word) { return word == 0; });
  }

  // The smallest member not below `from`, or kNone. Members inserted meanwhile are seen, which lets
  // one ascending pass follow chains of empty steps.
  std::size_t first_from(std::size_t from) const {
    for (std::size_t w = from / 64; w < word_count_; ++w) {
      std::uint64_t word = words()[w];
      if (w == from / 64) word &= ~std::uint64_t{0} << (from % 64);
      if (word != 0) return w * 64 + static_cast<std::size_t>(std::countr_zero(word));
    }
    return kNone;
  }

 private:
  static constexpr std::size_t kInlineWords = 4;

  std::uint64_t* words() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const std::uint64_t* words() const { return heap_.empty() ? inline_.data() : heap_.data(); }

  std::size_t word_count_;
  std::array<std::uint64_t, kInlineWords> inline_{};
  std::vector<std::uint64_t> heap_;
};

void WildmatchPattern::add_empty_steps(StateSet& states, bool at_component_start) const {
  for (std::size_t s = states.first_from(0); s < tokens_.size(); s = states.first_from(s + 1)) {
    switch (tokens_[s].kind) {
      case Kind::kStar:
      case Kind::kAnyRun:
        states.insert(s + 1);
        break;
      case Kind::kDirectories:
        if (at_component_start) states.insert(s + 1);
        break;
      case Kind::kLiteral:
      case Kind::kOneChar:
      case Kind::kClass:
        break;
    }
  }
}

void WildmatchPattern::step(const StateSet& alive, char32_t c, StateSet& next) const {
  next.clear();
  for (std::size_t s = alive.first_from(0); s < tokens_.size(); s = alive.first_from(s + 1)) {
    const Token& token = tokens_[s];
    switch (token.kind) {
      case Kind::kLiteral:
        if (c == token.literal) next.insert(s + 1);
        break;
      case Kind::kOneChar:
        if (c != U'/') next.insert(s + 1);
        break;
      case Kind::kClass:
        if (c != U'/' && classes_[token.char_class].contains(c)) next.insert(s + 1);
        break;
      case Kind::kStar:
        if (c != U'/') next.insert(s);
        break;
      case Kind::kAnyRun:
      case Kind::kDirectories:
        next.insert(s);
        break;
    }
  }
  add_empty_steps(next, c == U'/');
}

bool WildmatchPattern::matches(std::u32string_view text) const {
  if (matches_nothing_) return false;
  text = text.substr(0, text.find(U'\0'));
  // State s means "the first s tokens have matched the text read so far"; the last state accepts.
  const std::size_t accept = tokens_.size();
  StateSet first(accept + 1);
  StateSet second(accept + 1);
  StateSet* alive = &first;
  StateSet* next = &second;
  alive->insert(0);
  add_empty_steps(*alive, true);
  for (const char32_t c : text) {
    step(*alive, c, *next);
    if (next->empty()) return false;
    std::swap(alive, next);
  }
  return alive->contains(accept);
}

bool wildmatch(std::u32string_view pattern, std::u32string_view text) {
  return WildmatchPattern(pattern).matches(text);
}

GitIgnore::GitIgnore(const std::vector<std::string>& lines) {
  for (const std::string& raw : lines) {
    // git keeps each line as a C string, so a NUL ends it.
    const std::string_view text = std::string_view(raw).substr(0, raw.find('\0'));
    if (text.empty() || text.front() == '#') continue;
    std::string_view line = trim_trailing_spaces(text);
    if (line.empty()) continue;
    Pattern pattern;
    if (line.front() == '!') {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      pattern.directory_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    pattern.basename_only = line.find('/') == std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    const std::u32string glob = text::to_u32(line);
    const std::size_t wildcard = std::min(glob.find_first_of(U"*?[\\"), glob.size());
    pattern.literal_prefix = glob.substr(0, wildcard);
    pattern.rest = WildmatchPattern(std::u32string_view(glob).substr(wildcard));
    patterns_.push_back(std::move(pattern));
  }
}

bool GitIgnore::Pattern::matches(std::u32string_view subject) const {
  return subject.starts_with(literal_prefix) && rest.matches(subject.substr(literal_prefix.size()));
}

bool GitIgnore::last_match_ignores(std::u32string_view path, bool is_directory) const {
  const std::size_t slash = path.rfind(U'/');
  const std::u32string_view basename = slash == std::u32string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->directory_only && !is_directory) continue;
    if (it->matches(it->basename_only ? basename : path)) return !it->negated;
  }
  return false;
}

bool GitIgnore::match_file(std::string_view path) const {
  if (patterns_.empty()) return false;
  const bool is_directory = !path.empty() && path.back() == '/';
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return false;
  const std::u32string full = text::to_u32(path);
  // A directory that is ignored takes everything below it along, whatever later lines say.
  for (std::size_t slash = full.find(U'/'); slash != std::u32string::npos;
       slash = full.find(U'/', slash + 1)) {
    if (last_match_ignores(std::u32string_view(full).substr(0, slash), true)) return true;
  }
  return last_match_ignores(full, is_directory);
}

}  // namespace halvet_mordane::utils
