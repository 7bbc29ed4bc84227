#include "halvet_mordane/utils/gitignore.h"

#include <optional>

#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::utils {

namespace {

// Outcomes of one matching attempt, as git's wildmatch distinguishes them: the two aborts let a
// "*" stop trying further positions once no later position can match.
enum Outcome { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool is_glob_special(char32_t c) {
  return c == U'*' || c == U'?' || c == U'[' || c == U'\\';
}

const char32_t* find(const char32_t* text, char32_t c) {
  for (; *text != U'\0'; ++text) {
    if (*text == c) return text;
  }
  return nullptr;
}

bool ascii_in(char32_t c, char32_t low, char32_t high) {
  return c >= low && c <= high;
}

// The POSIX classes of "[[:name:]]", over ASCII as git's own character tables are.
std::optional<bool> in_named_class(std::u32string_view name, char32_t c) {
  const bool upper = ascii_in(c, U'A', U'Z');
  const bool lower = ascii_in(c, U'a', U'z');
  const bool digit = ascii_in(c, U'0', U'9');
  const bool space = c == U' ' || ascii_in(c, U'\t', U'\r');
  const bool print = ascii_in(c, U' ', U'~');
  if (name == U"alnum") return upper || lower || digit;
  if (name == U"alpha") return upper || lower;
  if (name == U"blank") return c == U' ' || c == U'\t';
  if (name == U"cntrl") return c < U' ' || c == 0x7f;
  if (name == U"digit") return digit;
  if (name == U"graph") return print && c != U' ';
  if (name == U"lower") return lower;
  if (name == U"print") return print;
  if (name == U"punct") return print && c != U' ' && !upper && !lower && !digit;
  if (name == U"space") return space;
  if (name == U"upper") return upper;
  if (name == U"xdigit") return digit || ascii_in(c, U'a', U'f') || ascii_in(c, U'A', U'F');
  return std::nullopt;
}

// git's dowild over NUL-terminated code points, with WM_PATHNAME always on.
int dowild(const char32_t* p, const char32_t* text) {
  const char32_t* const pattern = p;
  for (char32_t p_ch; (p_ch = *p) != U'\0'; ++text, ++p) {
    char32_t t_ch = *text;
    if (t_ch == U'\0' && p_ch != U'*') return kAbortAll;
    switch (p_ch) {
      case U'\\':
        // A literal match of the next character; a backslash at the end matches nothing.
        p_ch = *++p;
        if (t_ch != p_ch) return kNoMatch;
        continue;
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case U'?':
        if (t_ch == U'/') return kNoMatch;
        continue;
      case U'*': {
        bool match_slash = false;
        if (*++p == U'*') {
          const char32_t* prev_p = p - 2;
          while (*++p == U'*') {
          }
          if ((prev_p < pattern || *prev_p == U'/') &&
              (*p == U'\0' || *p == U'/' || (p[0] == U'\\' && p[1] == U'/'))) {
            // "**/" may stand for no directory at all: a/**/b matches a/b.
            if (p[0] == U'/' && dowild(p + 1, text) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        if (*p == U'\0') {
          // A trailing "**" matches everything, a trailing "*" only what holds no more "/".
          if (!match_slash && find(text, U'/') != nullptr) return kAbortToStarStar;
          return kMatch;
        }
        if (!match_slash && *p == U'/') {
          // One "*" before a "/" takes the rest of the current component.
          const char32_t* slash = find(text, U'/');
          if (slash == nullptr) return kAbortAll;
          text = slash;
          break;  // the slash itself is matched by the loop's next step
        }
        while (true) {
          if (t_ch == U'\0') break;
          if (!is_glob_special(*p)) {
            // What comes before the next literal belongs to the "*": skip to that literal.
            const char32_t literal = *p;
            while ((t_ch = *text) != U'\0' && (match_slash || t_ch != U'/')) {
              if (t_ch == literal) break;
              ++text;
            }
            if (t_ch != literal) return kNoMatch;
          }
          const int matched = dowild(p, text);
          if (matched != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == U'/') {
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      }
      case U'[': {
        p_ch = *++p;
        const bool negated = p_ch == U'!' || p_ch == U'^';
        if (negated) p_ch = *++p;
        char32_t prev_ch = 0;
        bool matched = false;
        do {
          if (p_ch == U'\0') return kAbortAll;
          if (p_ch == U'\\') {
            p_ch = *++p;
            if (p_ch == U'\0') return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == U'-' && prev_ch != 0 && p[1] != U'\0' && p[1] != U']') {
            p_ch = *++p;
            if (p_ch == U'\\') {
              p_ch = *++p;
              if (p_ch == U'\0') return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range cannot be the start of another one
          } else if (p_ch == U'[' && p[1] == U':') {
            const char32_t* start = p += 2;
            while ((p_ch = *p) != U'\0' && p_ch != U']') ++p;
            if (p_ch == U'\0') return kAbortAll;
            const std::ptrdiff_t length = p - start - 1;
            if (length < 0 || p[-1] != U':') {
              // No ":]": the "[" is an ordinary member of the set.
              p = start - 2;
              p_ch = U'[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            const auto in_class =
                in_named_class(std::u32string_view(start, static_cast<std::size_t>(length)), t_ch);
            if (!in_class) return kAbortAll;
            if (*in_class) matched = true;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != U']');
        if (matched == negated || t_ch == U'/') return kNoMatch;
        continue;
      }
    }
  }
  return *text != U'\0' ? kNoMatch : kMatch;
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

bool wildmatch(std::u32string_view pattern, std::u32string_view text) {
  const std::u32string p(pattern);
  const std::u32string t(text);
  return dowild(p.c_str(), t.c_str()) == kMatch;
}

GitIgnore::GitIgnore(const std::vector<std::string>& lines) {
  for (const std::string& raw : lines) {
    if (raw.empty() || raw.front() == '#') continue;
    std::string_view line = trim_trailing_spaces(raw);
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
    pattern.glob = text::to_u32(line);
    patterns_.push_back(std::move(pattern));
  }
}

bool GitIgnore::last_match_ignores(const std::u32string& path, bool is_directory) const {
  const std::size_t slash = path.rfind(U'/');
  const std::u32string_view basename =
      slash == std::u32string::npos ? std::u32string_view(path) : std::u32string_view(path).substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->directory_only && !is_directory) continue;
    const bool matched = it->basename_only ? wildmatch(it->glob, basename) : wildmatch(it->glob, path);
    if (matched) return !it->negated;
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
    if (last_match_ignores(full.substr(0, slash), true)) return true;
  }
  return last_match_ignores(full, is_directory);
}

}  // namespace halvet_mordane::utils
