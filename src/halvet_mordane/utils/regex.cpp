/*
 * Compiles regular expressions written in a dialect close to Python's into PCRE2 and runs them.
 * The Regex constructor passes the pattern through Translator, which rewrites it byte by byte,
 * records where each output byte came from and throws RegexError on faults it finds itself; PCRE2
 * then compiles the result, and its errors are mapped back to the source pattern. The outcome is
 * one Compiled object shared by the Regex and its Match results. Matching goes through Regex::run,
 * which uses per-thread PCRE2 buffers and copies the offsets out. for_each repeats run over a text
 * and carries finditer, findall, substitution and split. A Match holds a view of the subject, so
 * the subject must outlive it.
 */
#include "halvet_mordane/utils/regex.h"

// Must stand before the include of pcre2.h: it makes the unsuffixed pcre2_ names below stand for
// the library's 8-bit functions, which take UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::utils::regex {

namespace {

std::string with_position(const std::string& message, std::string_view pattern,
                          std::optional<std::size_t> position) {
  if (!position) return message;
  std::string out = message + " at position " + std::to_string(*position);
  if (pattern.find('\n') != std::string_view::npos) {
    // A pattern of several lines also gets the line and column of the fault.
    const std::size_t byte = text::cp_to_byte(pattern, *position);
    const std::string_view before = pattern.substr(0, byte);
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t nl = before.rfind('\n');
    const std::size_t column =
        nl == std::string_view::npos ? *position + 1 : *position - text::byte_to_cp(pattern, nl);
    out += " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
  }
  return out;
}

}  // namespace

// The base class is initialized first, so with_position still reads the pattern before it is moved
// into pattern_. what() carries the position suffix, msg_ the bare message.
RegexError::RegexError(const std::string& message, std::string pattern, std::optional<std::size_t> position)
    : ValueError(with_position(message, pattern, position)),
      msg_(message),
      pattern_(std::move(pattern)),
      position_(position) {}

namespace detail {

// Owns the PCRE2 code and frees it on destruction, so it cannot be copied and is handed around by
// shared_ptr. The Regex constructor fills it in completely before storing it; matching only reads
// it.
struct Compiled {
  pcre2_code* code = nullptr;
  // Stays false when the pattern has kAscii or JIT compilation failed. jit_guard reads it to
  // decide whether a subject needs checking.
  bool jit = false;
  std::string pattern;
  unsigned flags = 0;
  Limits limits;
  // Capturing groups without group 0, so valid group numbers run from 0 to this value and a match
  // needs groups + 1 offset pairs.
  std::size_t groups = 0;
  // In the order in which the groups open. PCRE2 is never told these names, so lookups by name go
  // through this list.
  std::vector<std::pair<std::string, std::size_t>> names;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() { pcre2_code_free(code); }

  std::optional<std::size_t> find_name(std::string_view name) const {
    for (const auto& [n, number] : names) {
      if (n == name) return number;
    }
    return std::nullopt;
  }
};

}  // namespace detail

namespace {

using detail::Compiled;
using text::is_ascii_digit;
using text::is_ascii_hexdigit;
using text::is_ascii_octdigit;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_verbose_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Judges by the lead byte alone. A stray continuation byte counts as 1, so a scan over broken text
// still moves on. The result can be longer than what is left of a truncated text, which step and
// copy_non_ascii_escaped clamp.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The braces end the number, so a hex digit that follows stays a literal: "\x412" becomes
// "\x{41}2". The buffer holds the longest case, 16 digits plus 4 characters and the terminator.
std::string hex_escape(unsigned long value) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "\\x{%lx}", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------------------------
// The pattern dialect to PCRE2 syntax.

struct Translation {
  std::string pattern;
  // Kept as long as pattern by emit, plus one last entry from run for an error offset at the very
  // end.
  std::vector<std::size_t> origin;  // for each output byte, the pattern byte it came from
  unsigned flags = 0;               // the given flags and the pattern's global inline flags
  std::size_t groups = 0;
  std::vector<std::pair<std::string, std::size_t>> names;
};

// A single pass from left to right with i_ as the cursor. step picks a handler by the next
// character; the handler emits the PCRE2 form and moves i_ past what it read, or throws through
// fail. An object serves for one run, since run moves the result out.
class Translator {
 public:
  Translator(std::string_view pattern, unsigned flags) : p_(pattern) { t_.flags = flags; }

  Translation run() {
    // The scope of the whole pattern. step refuses a ")" when only this one is left, so scopes_ is
    // never empty and verbose() can always read its last entry.
    scopes_.push_back({0, 0, (t_.flags & kVerbose) != 0});
    while (i_ < p_.size()) step();
    // scopes_[1] is the outermost group left open: for "(a(b" the error points at position 0, not
    // at the inner parenthesis.
    if (scopes_.size() > 1) fail("missing ), unterminated subpattern", scopes_[1].open_at);
    // PCRE2 may report an error at the end of the pattern, one past its last byte; this entry
    // gives that offset a source position.
    t_.origin.push_back(p_.size());
    return std::move(t_);
  }

 private:
  struct Scope {
    std::size_t open_at;
    // Because 0 also marks the base scope and non-capturing groups, group_open must be asked about
    // real group numbers, from 1 up. Its callers see to that.
    std::size_t group;  // capturing group number, 0 for other groups
    bool verbose;
  };

  std::string_view p_;
  std::size_t i_ = 0;
  Translation t_;
  std::vector<Scope> scopes_;
  // Whitespace and comments skipped in verbose mode leave it true, so in "(?x) (?i)a" the second
  // flag group is still accepted.
  bool at_start_ = true;  // only global flags seen so far
  bool in_class_ = false;

  // Takes a byte offset, as the cursor is one, and converts it to the code point position that
  // RegexError reports.
  [[noreturn]] void fail(const std::string& message, std::size_t byte_pos) const {
    throw RegexError(message, std::string(p_), text::byte_to_cp(p_, byte_pos));
  }

  // Lets the handlers look ahead without a bounds check. A NUL byte in the pattern looks the same
  // as the end, so where the difference matters the code compares with p_.size() as well.
  char at(std::size_t k) const { return k < p_.size() ? p_[k] : '\0'; }

  // The one place that appends to the output text, which keeps pattern and origin in step. However
  // long the replacement is, all its bytes point at the same source byte.
  void emit(std::string_view s, std::size_t from) {
    t_.pattern += s;
    t_.origin.insert(t_.origin.end(), s.size(), from);
  }

  // Under (?ai) the dialect folds ASCII letters only, where PCRE2 folds every letter of a caseless UTF
  // pattern: a non-ASCII literal outside a class is matched exactly. (Members of a class still
  // fold: a class cannot change its flags.)
  void emit_literal(std::string_view s, bool non_ascii, std::size_t from) {
    // The wrapper is a single group, so a quantifier that follows still applies to the one
    // character: an "é" before "+" becomes "(?-i:é)+".
    if (non_ascii && !in_class_ && (t_.flags & kAscii) && (t_.flags & kIgnorecase)) {
      emit("(?-i:", from);
      emit(s, from);
      emit(")", from);
    } else {
      emit(s, from);
    }
  }

  bool verbose() const { return scopes_.back().verbose; }

  bool group_open(std::size_t number) const {
    return std::any_of(scopes_.begin(), scopes_.end(), [&](const Scope& s) { return s.group == number; });
  }

  void step() {
    const std::size_t here = i_;
    const char c = p_[i_];
    // The space is passed on, not dropped; PCRE2 skips it itself because the same x flag reaches
    // it, as a compile option or in the group's own flags. Class members never come through here,
    // so a space in a class stays a member.
    if (verbose() && is_verbose_space(c)) {
      emit(std::string_view(&p_[i_], 1), here);
      ++i_;
      return;
    }
    // The comment is copied whole, up to and including its newline or to the end of the pattern,
    // so that a parenthesis, bracket or backslash in it is not taken for syntax.
    if (verbose() && c == '#') {
      std::size_t end = p_.find('\n', i_);
      end = end == std::string_view::npos ? p_.size() : end + 1;
      emit(p_.substr(i_, end - i_), here);
      i_ = end;
      return;
    }
    // Has to come before at_start_ is cleared, since global_flags checks it. When it returns false
    // nothing was consumed and open_group handles the parenthesis.
    if (c == '(' && at(i_ + 1) == '?' && global_flags()) return;
    at_start_ = false;
    switch (c) {
      case '\\':
        escape_outside();
        return;
      case '[':
        character_class();
        return;
      case '(':
        open_group();
        return;
      case ')':
        if (scopes_.size() == 1) fail("unbalanced parenthesis", here);
        scopes_.pop_back();
        emit(")", here);
        ++i_;
        return;
      case '{':
        brace();
        return;
      default: {
        // Takes a whole UTF-8 character so that emit_literal never wraps part of one. Quantifiers,
        // "|", ".", "^" and "$" also come here and pass unchanged, so a misplaced "*" is found by
        // PCRE2 and worded by compile_error.
        const std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(c)), p_.size() - i_);
        emit_literal(p_.substr(i_, n), static_cast<unsigned char>(c) >= 0x80, here);
        i_ += n;
      }
    }
  }

  // (?aiLmsux) at the start of the pattern; false when this is no flag group.
  bool global_flags() {
    std::size_t k = i_ + 2;
    while (k < p_.size() && std::string_view("aiLmsux").find(p_[k]) != std::string_view::npos) ++k;
    // "(?i:" has letters but no ")" after them, so it is left to scoped_flags; "(?:" has no
    // letters at all.
    if (k == i_ + 2 || at(k) != ')') return false;
    if (!at_start_) fail("global flags not at the start of the expression", i_);
    const unsigned added = parse_flag_letters(i_ + 2, k);
    // The a flag may come from the constructor's flags, from an earlier flag group or from this
    // one; a "u" here conflicts with each of them.
    if ((t_.flags | added) & kAscii &&
        std::string_view(&p_[i_ + 2], k - i_ - 2).find('u') != std::string_view::npos) {
      fail("bad inline flags: flags 'a', 'u' and 'L' are incompatible", k);
    }
    // Nothing is emitted for the group. Its flags end up in Translation::flags, which the Regex
    // constructor turns into compile options for the whole pattern.
    t_.flags |= added;
    // At the start of the pattern no group is open yet, so the front scope is also the current
    // one, and groups opened later inherit the setting.
    if (added & kVerbose) scopes_.front().verbose = true;
    i_ = k + 1;
    return true;
  }

  // "u" sets no bit, as Unicode matching is what a pattern without kAscii gets. scoped_flags calls
  // this just for the error on "L" and passes a span that may include "-", which the default case
  // skips.
  unsigned parse_flag_letters(std::size_t from, std::size_t to) const {
    unsigned flags = 0;
    for (std::size_t k = from; k < to; ++k) {
      switch (p_[k]) {
        case 'a':
          flags |= kAscii;
          break;
        case 'i':
          flags |= kIgnorecase;
          break;
        case 'm':
          flags |= kMultiline;
          break;
        case 's':
          flags |= kDotall;
          break;
        case 'x':
          flags |= kVerbose;
          break;
        case 'u':
          break;
        case 'L':
          fail("bad inline flags: cannot use 'L' flag with a str pattern", k + 1);
        default:
          break;
      }
    }
    return flags;
  }

  // For example "{,3}" becomes "{0,3}", because PCRE2 10.42 reads a quantifier without a lower
  // bound as plain text, and "{2,}" stays as it is. "{}" and "{a}" are no quantifiers, so their
  // brace is escaped.
  void brace() {
    // The dialect's {m}, {m,}, {,n}, {m,n}; anything else is a literal '{'.
    std::size_t k = i_ + 1;
    const std::size_t lo_start = k;
    while (is_ascii_digit(at(k))) ++k;
    const std::string_view lo = p_.substr(lo_start, k - lo_start);
    bool comma = false;
    std::string_view hi;
    if (at(k) == ',') {
      comma = true;
      const std::size_t hi_start = ++k;
      while (is_ascii_digit(at(k))) ++k;
      hi = p_.substr(hi_start, k - hi_start);
    }
    if (at(k) != '}' || (lo.empty() && !comma)) {
      // Consumes the brace alone; whatever follows it goes through step as usual.
      emit("\\{", i_);
      ++i_;
      return;
    }
    std::string q = "{";
    q += lo.empty() ? "0" : std::string(lo);
    if (comma) {
      q += ",";
      q += hi;
    }
    q += "}";
    emit(q, i_);
    i_ = k + 1;
  }

  // Reads exactly `count` hex digits after position `from`; the escape text on failure.
  unsigned long read_hex(std::size_t escape_at, std::size_t from, std::size_t count) const {
    // On a short escape the message shows the digits found so far: "\x4g" gives "incomplete escape
    // \x4", at the backslash. Callers ask for at most 8 digits, so the conversion cannot overflow.
    std::size_t k = from;
    while (k < from + count && is_ascii_hexdigit(at(k))) ++k;
    if (k < from + count)
      fail("incomplete escape " + std::string(p_.substr(escape_at, k - escape_at)), escape_at);
    return std::stoul(std::string(p_.substr(from, count)), nullptr, 16);
  }

  // \x, \u, \U and \N, the same inside and outside a class. Returns false for other escapes.
  bool code_point_escape(char c) {
    const std::size_t here = i_;
    unsigned long value;
    std::size_t end;
    if (c == 'x') {
      value = read_hex(here, here + 2, 2);
      end = here + 4;
    } else if (c == 'u') {
      value = read_hex(here, here + 2, 4);
      end = here + 6;
    } else if (c == 'U') {
      value = read_hex(here, here + 2, 8);
      end = here + 10;
      if (value > 0x10FFFF) fail("bad escape " + std::string(p_.substr(here, 10)), here);
    } else if (c == 'N') {
      if (at(here + 2) != '{') fail("missing {", here + 2);
      const std::size_t close = p_.find('}', here + 3);
      if (close == std::string_view::npos) fail("missing }, unterminated name", here + 3);
      const std::string name(p_.substr(here + 3, close - here - 3));
      if (name.empty()) fail("missing character name", here + 3);
      value = lookup_name(name);
      if (value == ~0UL) fail("undefined character name '" + name + "'", here);
      end = close + 1;
    } else {
      return false;
    }
    if (value >= 0xD800 && value <= 0xDFFF && !in_class_) {
      // A lone surrogate never occurs in UTF-8 text: a class that matches nothing stands for it.
      emit("[^\\x{0}-\\x{10ffff}]", here);
    } else {
      emit_literal(hex_escape(value), value >= 0x80, here);
    }
    i_ = end;
    return true;
  }

  // Names are found whatever the case of their ASCII letters: "latin small letter a" gives U+0061.
  // The second round tries Unicode's alias names. The all-ones result means not found and cannot
  // be a code point.
  static unsigned long lookup_name(const std::string& name) {
    std::string upper = name;
    for (char& ch : upper) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    for (const UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
      UErrorCode status = U_ZERO_ERROR;
      const UChar32 cp = u_charFromName(choice, upper.c_str(), &status);
      if (U_SUCCESS(status) && cp >= 0) return static_cast<unsigned long>(cp);
    }
    return ~0UL;
  }

  // Needs a byte after the backslash, which shared_escape has checked before calling.
  void copy_non_ascii_escaped() {
    // A backslash before a non-ASCII character leaves the character itself.
    const std::size_t n =
        std::min(utf8_sequence_length(static_cast<unsigned char>(p_[i_ + 1])), p_.size() - i_ - 1);
    emit_literal(p_.substr(i_ + 1, n), true, i_);
    i_ += 1 + n;
  }

  // The dialect's \s is what text::isspace accepts, which PCRE2's Unicode \s is not quite: it leaves
  // out U+001C..U+001F and takes U+180E. Written out as that set, except \S inside a class, which
  // cannot be subtracted there and stays PCRE2's.
  void python_space(bool negated, std::size_t here) {
    static constexpr std::string_view kSpaces =
        "\\t\\n\\x{b}\\f\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
        "\\x{202f}\\x{205f}\\x{3000}";
    // Without PCRE2_UCP, which kAscii leaves off, PCRE2's own \s covers just the ASCII spaces, so
    // it needs no spelling out.
    if (t_.flags & kAscii) {
      emit(negated ? "\\S" : "\\s", here);
    } else if (!negated) {
      // Inside a class the list is added as bare members; outside it needs brackets of its own to
      // act as one item.
      emit(in_class_ ? std::string(kSpaces) : "[" + std::string(kSpaces) + "]", here);
    } else {
      emit(in_class_ ? std::string("\\S") : "[^" + std::string(kSpaces) + "]", here);
    }
  }

  // What an escape means alike outside and inside a class: the end of the pattern, a non-ASCII
  // character, a code point, a class shorthand, a control character. Returns whether it has
  // translated the escape at i_.
  bool shared_escape() {
    const std::size_t here = i_;
    // This check also serves escape_outside and escape_in_class, which read the character after
    // the backslash without testing again. When they get that far it is an ASCII character too.
    if (here + 1 >= p_.size()) fail("bad escape (end of pattern)", here);
    const char c = p_[here + 1];
    if (static_cast<unsigned char>(c) >= 0x80) {
      copy_non_ascii_escaped();
      return true;
    }
    if (code_point_escape(c)) return true;
    switch (c) {
      case 's':
      case 'S':
        python_space(c == 'S', here);
        break;
      // These mean the same in PCRE2. How far \d and \w reach beyond ASCII depends on PCRE2_UCP,
      // which the constructor sets unless kAscii is given.
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        emit(p_.substr(here, 2), here);
        break;
      case 'a':
        emit("\\x{7}", here);
        break;
      // Written as a code point because PCRE2's \v is a class of all vertical whitespace, not the
      // single vertical tab.
      case 'v':
        emit("\\x{b}", here);
        break;
      default:
        return false;
    }
    i_ += 2;
    return true;
  }

  void escape_outside() {
    if (shared_escape()) return;
    const std::size_t here = i_;
    const char c = p_[here + 1];
    switch (c) {
      case 'A':
      case 'b':
      case 'B':
        emit(p_.substr(here, 2), here);
        i_ += 2;
        return;
      // The dialect's \Z matches at the very end of the text only. PCRE2's \Z would also match
      // before a final newline; its \z does not.
      case 'Z':
        emit("\\z", here);
        i_ += 2;
        return;
      default:
        break;
    }
    // A zero always begins an octal character, never a group reference, and takes at most two more
    // octal digits: "\012" gives \x{a}, while "\08" gives \x{0} followed by a literal 8.
    if (c == '0') {
      std::size_t k = here + 2;
      while (k < here + 4 && is_ascii_octdigit(at(k))) ++k;
      emit(hex_escape(std::stoul(std::string(p_.substr(here + 1, k - here - 1)), nullptr, 8)), here);
      i_ = k;
      return;
    }
    if (is_ascii_digit(c)) return numeric_escape();
    // Passing unknown letters on would let PCRE2 give them meanings the dialect lacks, such as \K
    // or \Q. Escaped punctuation below is a literal in both and can be copied.
    if (is_ascii_letter(c)) fail(std::string("bad escape \\") + c, here);
    emit(p_.substr(here, 2), here);
    i_ += 2;
  }

  // \1 .. \99 refer to groups; three octal digits make a character.
  void numeric_escape() {
    const std::size_t here = i_;
    std::size_t k = here + 2;
    if (is_ascii_digit(at(k))) {
      ++k;
      if (is_ascii_octdigit(p_[here + 1]) && is_ascii_octdigit(p_[here + 2]) && is_ascii_octdigit(at(k))) {
        ++k;
        const unsigned long value = std::stoul(std::string(p_.substr(here + 1, 3)), nullptr, 8);
        if (value > 0377) {
          fail("octal escape value " + std::string(p_.substr(here, 4)) + " outside of range 0-0o377", here);
        }
        emit(hex_escape(value), here);
        i_ = k;
        return;
      }
    }
    const std::size_t number = std::stoul(std::string(p_.substr(here + 1, k - here - 1)));
    // t_.groups counts the groups opened so far, so a reference to a group further right is
    // refused here.
    if (number > t_.groups) fail("invalid group reference " + std::to_string(number), here + 1);
    if (group_open(number)) fail("cannot refer to an open group", here + 1);
    // The braces keep a digit that follows from joining the number. PCRE2 numbers the groups the
    // same way, since each capturing group is emitted as one plain "(" in the same order.
    emit("\\g{" + std::to_string(number) + "}", here);
    i_ = k;
  }

  void character_class() {
    const std::size_t open = i_;
    emit("[", i_);
    ++i_;
    if (at(i_) == '^') {
      emit("^", i_);
      ++i_;
    }
    if (at(i_) == ']') {  // a ']' first in the class is literal
      emit("\\]", i_);
      ++i_;
    }
    // While this is set, emit_literal adds no flag group and python_space no brackets, since
    // neither can be nested in a class. It is set after the leading "^" and "]", which are handled
    // above.
    in_class_ = true;
    while (true) {
      if (i_ >= p_.size()) fail("unterminated character set", open);
      const char c = p_[i_];
      if (c == ']') {
        emit("]", i_);
        ++i_;
        in_class_ = false;
        return;
      }
      if (c == '\\') {
        escape_in_class();
      } else if (c == '[') {  // literal in the dialect; PCRE2 would read [: :] as a POSIX class
        emit("\\[", i_);
        ++i_;
      } else {
        // Copies single bytes, also from within a multi-byte character. That is sound because the
        // bytes of such a character are 0x80 or higher and never look like "]", "\" or "[".
        emit(p_.substr(i_, 1), i_);
        ++i_;
      }
    }
  }

  void escape_in_class() {
    if (shared_escape()) return;
    const std::size_t here = i_;
    const char c = p_[here + 1];
    if (c == 'b') {  // a backspace in a class
      emit("\\x{8}", here);
      i_ += 2;
      return;
    }
    // There are no group references in a class, so a digit starts an octal character of up to
    // three digits: "\12" is \x{a}. "\8" and "\9" fall through to the bad escape error.
    if (is_ascii_octdigit(c)) {
      std::size_t k = here + 2;
      while (k < here + 4 && is_ascii_octdigit(at(k))) ++k;
      const unsigned long value = std::stoul(std::string(p_.substr(here + 1, k - here - 1)), nullptr, 8);
      if (value > 0377) {
        fail("octal escape value " + std::string(p_.substr(here, k - here)) + " outside of range 0-0o377",
             here);
      }
      emit(hex_escape(value), here);
      i_ = k;
      return;
    }
    if (is_ascii_letter(c) || is_ascii_digit(c)) fail(std::string("bad escape \\") + c, here);
    emit(p_.substr(here, 2), here);
    i_ += 2;
  }

  // The text up to `terminator`, for group names.
  std::string_view read_name(std::size_t from, char terminator) const {
    const std::size_t close = p_.find(terminator, from);
    if (close == std::string_view::npos) {
      fail(std::string("missing ") + terminator + ", unterminated name", from);
    }
    const std::string_view name = p_.substr(from, close - from);
    if (name.empty()) fail("missing group name", from);
    return name;
  }

  std::size_t named_group_number(std::string_view name, std::size_t name_at) const {
    if (!text::isidentifier(name)) fail("bad character in group name '" + std::string(name) + "'", name_at);
    for (const auto& [n, number] : t_.names) {
      if (n == name) return number;
    }
    fail("unknown group name '" + std::string(name) + "'", name_at);
  }

  // The number is raised before the scope is pushed, so the scope records the group's own number.
  // Named groups are emitted unnamed as well, which is why references and conditions by name are
  // written out as numbers.
  void open_capturing(std::size_t here, std::size_t resume) {
    ++t_.groups;
    scopes_.push_back({here, t_.groups, verbose()});
    emit("(", here);
    i_ = resume;
  }

  void open_group() {
    const std::size_t here = i_;
    // PCRE2 would read "(*" as the start of a verb or option setting such as (*UTF); in the
    // dialect it is a star with nothing before it.
    if (at(here + 1) == '*') fail("nothing to repeat", here + 1);
    if (at(here + 1) != '?') return open_capturing(here, here + 1);
    if (here + 2 >= p_.size()) fail("unexpected end of pattern", here + 2);
    const char c = p_[here + 2];
    switch (c) {
      case ':':
      case '=':
      case '!':
      case '>':
        scopes_.push_back({here, 0, verbose()});
        emit(p_.substr(here, 3), here);
        i_ = here + 3;
        return;
      case '<': {
        const char d = at(here + 3);
        if (here + 3 >= p_.size()) fail("unexpected end of pattern", here + 3);
        if (d != '=' && d != '!') fail(std::string("unknown extension ?<") + d, here + 1);
        scopes_.push_back({here, 0, verbose()});
        emit(p_.substr(here, 4), here);
        i_ = here + 4;
        return;
      }
      case '#': {
        const std::size_t close = p_.find(')', here + 3);
        if (close == std::string_view::npos) fail("missing ), unterminated comment", here);
        i_ = close + 1;  // dropped: PCRE2 would end the comment at the same ')'
        return;
      }
      case 'P':
        return python_named(here);
      case '(':
        return conditional(here);
      default:
        break;
    }
    // Reached by "(?i:", "(?-i:" and also by malformed flag groups such as "(?i", for which
    // scoped_flags has the error texts.
    if (std::string_view("aiLmsux-").find(c) != std::string_view::npos) return scoped_flags(here);
    fail(std::string("unknown extension ?") + c, here + 1);
  }

  void python_named(std::size_t here) {
    const char c = at(here + 3);
    if (here + 3 >= p_.size()) fail("unexpected end of pattern", here + 3);
    if (c == '<') {
      const std::size_t name_at = here + 4;
      const std::string_view name = read_name(name_at, '>');
      if (!text::isidentifier(name)) fail("bad character in group name '" + std::string(name) + "'", name_at);
      for (const auto& [n, number] : t_.names) {
        if (n == name) {
          fail("redefinition of group name '" + std::string(name) + "' as group " +
                   std::to_string(t_.groups + 1) + "; was group " + std::to_string(number),
               name_at);
        }
      }
      // Uses groups + 1 because open_capturing raises the count afterwards. With the name stored
      // before the body is read, a reference from inside the group is reported as one to an open
      // group, not as an unknown name.
      t_.names.emplace_back(std::string(name), t_.groups + 1);
      return open_capturing(here, name_at + name.size() + 1);
    }
    if (c == '=') {
      const std::size_t name_at = here + 4;
      const std::string_view name = read_name(name_at, ')');
      const std::size_t number = named_group_number(name, name_at);
      if (group_open(number)) fail("cannot refer to an open group", name_at);
      emit("\\g{" + std::to_string(number) + "}", here);
      i_ = name_at + name.size() + 1;
      return;
    }
    fail(std::string("unknown extension ?P") + c, here + 1);
  }

  void conditional(std::size_t here) {
    const std::size_t name_at = here + 3;
    const std::string_view name = read_name(name_at, ')');
    std::size_t number;
    if (text::isidentifier(name)) {
      number = named_group_number(name, name_at);
    } else {
      // Nine digits at most keep the conversion below in range; a longer number gets the same
      // error as other text that is no name.
      if (!std::all_of(name.begin(), name.end(), is_ascii_digit) || name.size() > 9) {
        fail("bad character in group name '" + std::string(name) + "'", name_at);
      }
      number = std::stoul(std::string(name));
      if (number == 0) fail("bad group number", name_at);
      if (number > t_.groups) fail("invalid group reference " + std::to_string(number), name_at);
    }
    scopes_.push_back({here, 0, verbose()});
    emit("(?(" + std::to_string(number) + ")", here);
    i_ = name_at + name.size() + 1;
  }

  void scoped_flags(std::size_t here) {
    std::size_t k = here + 2;
    const auto letters = [&]() {
      const std::size_t from = k;
      while (k < p_.size() && std::string_view("aiLmsux").find(p_[k]) != std::string_view::npos) ++k;
      return p_.substr(from, k - from);
    };
    const std::string_view on = letters();
    std::string_view off;
    const bool has_minus = at(k) == '-';
    if (has_minus) {
      ++k;
      off = letters();
      if (off.empty()) fail("missing flag", k);
      if (off.find_first_of("auL") != std::string_view::npos) {
        fail("bad inline flags: cannot turn off flags 'a', 'u' and 'L'", k);
      }
    }
    if (k >= p_.size()) fail("missing -, : or )", k);
    if (at(k) != ':') fail(has_minus ? "missing :" : "missing -, : or )", k);
    // The result is dropped; the call is there for its error on "L".
    parse_flag_letters(here + 2, k);
    for (const char f : on) {
      if (off.find(f) != std::string_view::npos) fail("bad inline flags: flag turned on and off", k);
    }
    // PCRE2 knows i, m, s and x; a and u have no scoped form there.
    std::string group = "(?";
    for (const char f : on) {
      if (f != 'a' && f != 'u') group += f;
    }
    // "(?i-s:" is emitted unchanged, while "(?u:" becomes "(?:", a plain group.
    if (!off.empty()) {
      group += '-';
      group += off;
    }
    group += ':';
    // The setting belongs to the new scope, so it ends when the matching ")" pops that scope and
    // the outer setting applies again.
    bool verbose_here = verbose();
    if (on.find('x') != std::string_view::npos) verbose_here = true;
    if (off.find('x') != std::string_view::npos) verbose_here = false;
    scopes_.push_back({here, 0, verbose_here});
    emit(group, here);
    i_ = k + 1;
  }
};

// ---------------------------------------------------------------------------------------------
// Per-thread match resources: a compiled Regex is shared, these are not.

struct MatchResources {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  std::uint32_t data_pairs = 0;

  MatchResources() {
    context = pcre2_match_context_create(nullptr);
    // Starts at 32 KiB and may grow to 8 MiB. A JIT match that needs more ends with
    // PCRE2_ERROR_JIT_STACKLIMIT, which run reports as RegexLimitError.
    jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (context == nullptr || jit_stack == nullptr) throw std::bad_alloc();
    pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~MatchResources() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  MatchResources(const MatchResources&) = delete;
  MatchResources& operator=(const MatchResources&) = delete;

  // The block only grows, so it can have more pairs than the current pattern needs; run reads just
  // its own. The next match on this thread overwrites the contents.
  pcre2_match_data* data_for(std::uint32_t pairs) {
    if (data == nullptr || data_pairs < pairs) {
      pcre2_match_data_free(data);
      data = pcre2_match_data_create(pairs, nullptr);
      if (data == nullptr) throw std::bad_alloc();
      data_pairs = pairs;
    }
    return data;
  }
};

// A visitor called from for_each may run another pattern on the same thread and share this object.
// That works because run copies the offsets into the Match before returning and sets the limits
// again on each call.
MatchResources& resources() {
  thread_local MatchResources r;
  return r;
}

std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  // A negative result means that PCRE2 does not know the code or that the text did not fit; the
  // bare number is shown then.
  return n < 0 ? "PCRE2 error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buf));
}

// The byte length of the escape or character that starts at `i` of a pattern, as a class item.
std::size_t item_length(std::string_view p, std::size_t i) {
  if (p[i] != '\\') return utf8_sequence_length(static_cast<unsigned char>(p[i]));
  if (i + 1 >= p.size()) return 1;
  std::size_t n = 2;
  switch (p[i + 1]) {
    case 'x':
      n = 4;
      break;
    case 'u':
      n = 6;
      break;
    case 'U':
      n = 10;
      break;
    case 'N': {
      const std::size_t close = p.find('}', i);
      n = close == std::string_view::npos ? p.size() - i : close - i + 1;
      break;
    }
    default:
      if (p[i + 1] >= '0' && p[i + 1] <= '7')
        while (n < 4 && i + n < p.size() && p[i + n] >= '0' && p[i + n] <= '7') ++n;
      else if (static_cast<unsigned char>(p[i + 1]) >= 0x80)
        n = 1 + utf8_sequence_length(static_cast<unsigned char>(p[i + 1]));
  }
  return std::min(n, p.size() - i);
}

// The class range of `pattern` ("z-a", as written) that ends nearest before byte `end`, with the byte
// where it starts.
std::optional<std::pair<std::string, std::size_t>> range_before(std::string_view p, std::size_t end) {
  std::optional<std::pair<std::string, std::size_t>> found;
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size() && i < end) {
    if (!in_class) {
      if (p[i] == '\\') {
        i += item_length(p, i);
      } else if (p[i] == '[') {
        in_class = true;
        ++i;
        if (i < p.size() && p[i] == '^') ++i;
        if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
      } else {
        ++i;
      }
      continue;
    }
    if (p[i] == ']') {
      in_class = false;
      ++i;
      continue;
    }
    const std::size_t first = item_length(p, i);
    if (i + first + 1 < p.size() && p[i + first] == '-' && p[i + first + 1] != ']') {
      const std::size_t last = item_length(p, i + first + 1);
      found = std::make_pair(
          std::string(p.substr(i, first)) + "-" + std::string(p.substr(i + first + 1, last)), i);
      i += first + 1 + last;
    } else {
      i += first;
    }
  }
  return found;
}

// A compile error of PCRE2 in the dialect's own words for the common ones ("nothing to repeat",
// "multiple repeat", "bad character range"), the words the translation above uses too, so that an
// agent sees one wording whichever stage found the fault; the others keep PCRE2's.
RegexError compile_error(int code, std::string_view pattern, std::size_t source) {
  const std::string text(pattern);
  auto at = [&](std::size_t byte) { return text::byte_to_cp(pattern, byte); };
  switch (code) {
    case PCRE2_ERROR_QUANTIFIER_INVALID: {
      // For "a**" with the source at the second star, the byte before it is itself a quantifier,
      // hence "multiple repeat". For a star at the start, or after "|", it is "nothing to repeat".
      const char before = source > 0 ? pattern[source - 1] : '\0';
      const bool repeated = before == '*' || before == '+' || before == '?' || before == '}';
      return RegexError(repeated ? "multiple repeat" : "nothing to repeat", text, at(source));
    }
    case PCRE2_ERROR_CLASS_RANGE_ORDER:
      if (const auto range = range_before(pattern, source))
        return RegexError("bad character range " + range->first, text, at(range->second));
      break;
    case PCRE2_ERROR_QUANTIFIER_OUT_OF_ORDER: {
      // The position is the first bound's, past the brace.
      const std::size_t brace = pattern.find('{', source);
      const std::size_t bound = brace == std::string_view::npos ? source : brace + 1;
      return RegexError("min repeat greater than max repeat", text, at(bound));
    }
    case PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH:
      return RegexError("look-behind requires fixed-width pattern", text, std::nullopt);
    default:
      break;
  }
  return RegexError(pcre_message(code), text, at(source));
}

// ---------------------------------------------------------------------------------------------
// Replacement templates.

struct TemplatePiece {
  std::string literal;
  std::optional<std::size_t> group;
};

// Turns a replacement text into pieces that can be expanded for many matches: "a\1b" gives the
// literal "a", group 1 and the literal "b". References are checked against the pattern's groups
// here, so expansion cannot meet a group that does not exist.
std::vector<TemplatePiece> parse_template(std::string_view t, const Compiled& code) {
  std::vector<TemplatePiece> pieces;
  std::string literal;
  const auto fail = [&](const std::string& message, std::size_t byte_pos) {
    throw RegexError(message, std::string(t), text::byte_to_cp(t, byte_pos));
  };
  const auto add_group = [&](std::size_t number, std::size_t at) {
    if (number > code.groups) fail("invalid group reference " + std::to_string(number), at);
    // A moved-from string has no guaranteed content, so the clear that follows is needed before
    // more literal text is collected.
    if (!literal.empty()) pieces.push_back({std::move(literal), std::nullopt});
    literal.clear();
    pieces.push_back({"", number});
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 >= t.size()) fail("bad escape (end of pattern)", i);
    const char e = t[i + 1];
    if (e == 'g') {
      if (i + 2 >= t.size() || t[i + 2] != '<') fail("missing <", i + 2);
      const std::size_t name_at = i + 3;
      const std::size_t close = t.find('>', name_at);
      if (close == std::string_view::npos) fail("missing >, unterminated name", name_at);
      const std::string_view name = t.substr(name_at, close - name_at);
      if (name.empty()) fail("missing group name", name_at);
      std::size_t number;
      if (text::isidentifier(name)) {
        const auto found = code.find_name(name);
        if (!found) fail("unknown group name '" + std::string(name) + "'", name_at);
        number = *found;
      } else if (std::all_of(name.begin(), name.end(), is_ascii_digit) && name.size() <= 9) {
        number = std::stoul(std::string(name));
      } else {
        fail("bad character in group name '" + std::string(name) + "'", name_at);
      }
      add_group(number, name_at);
      i = close + 1;
    } else if (e == '0') {
      std::size_t k = i + 2;
      while (k < i + 4 && k < t.size() && is_ascii_octdigit(t[k])) ++k;
      text::append_utf8(
          literal, static_cast<char32_t>(std::stoul(std::string(t.substr(i + 1, k - i - 1)), nullptr, 8)));
      i = k;
    } else if (is_ascii_digit(e)) {
      std::size_t k = i + 2;
      if (k < t.size() && is_ascii_digit(t[k])) {
        ++k;
        // Same rule as in numeric_escape: "\100" is the character "@" and "\10" is group 10.
        // Values from 0200 up are added as UTF-8, so "\351" gives the two bytes of U+00E9.
        if (is_ascii_octdigit(e) && is_ascii_octdigit(t[i + 2]) && k < t.size() && is_ascii_octdigit(t[k])) {
          const unsigned long value = std::stoul(std::string(t.substr(i + 1, 3)), nullptr, 8);
          if (value > 0377) {
            fail("octal escape value " + std::string(t.substr(i, 4)) + " outside of range 0-0o377", i);
          }
          text::append_utf8(literal, static_cast<char32_t>(value));
          i = k + 1;
          continue;
        }
      }
      add_group(std::stoul(std::string(t.substr(i + 1, k - i - 1))), i + 1);
      i = k;
    } else {
      static constexpr std::pair<char, char> kEscapes[] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'},
                                                           {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
                                                           {'v', '\v'}, {'\\', '\\'}};
      const auto* hit = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                     [&](const auto& kv) { return kv.first == e; });
      if (hit != std::end(kEscapes)) {
        literal += hit->second;
      } else if (is_ascii_letter(e)) {
        fail(std::string("bad escape \\") + e, i);
      } else {
        literal += '\\';  // an unknown non-letter escape stays as written
        literal += e;
      }
      i += 2;
    }
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), std::nullopt});
  return pieces;
}

void append_expansion(const std::vector<TemplatePiece>& pieces, const Match& m, std::string& out) {
  for (const TemplatePiece& piece : pieces) {
    if (piece.group) {
      out += m.group(*piece.group);  // a group that took no part adds nothing
    } else {
      out += piece.literal;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Match

Match::Match(std::shared_ptr<const detail::Compiled> code, std::string_view subject,
             std::vector<std::ptrdiff_t> offsets, std::size_t anchor_byte, std::size_t anchor_cp)
    : code_(std::move(code)),
      subject_(subject),
      offsets_(std::move(offsets)),
      anchor_byte_(anchor_byte),
      anchor_cp_(anchor_cp) {}

std::size_t Match::group_count() const {
  return code_->groups;
}

const std::vector<std::pair<std::string, std::size_t>>& Match::group_names() const {
  return code_->names;
}

std::size_t Match::group_number(std::string_view name) const {
  const auto found = code_->find_name(name);
  if (!found) throw std::out_of_range("no such group");
  return *found;
}

// Guards the accessors' indexing into offsets_; group 0, the whole match, is valid.
std::size_t Match::checked(std::size_t group) const {
  if (group > code_->groups) throw std::out_of_range("no such group");
  return group;
}

bool Match::matched(std::size_t group) const {
  return offsets_[2 * checked(group)] >= 0;
}

// An unset group and a group that matched the empty text both give an empty view; matched() tells
// them apart. The view points into the subject, not into this Match.
std::string_view Match::group(std::size_t group) const {
  const Span s = span(group);
  if (s.start < 0) return {};
  return subject_.substr(static_cast<std::size_t>(s.start), static_cast<std::size_t>(s.end - s.start));
}

// Group 0 is left out, so group g stands at index g - 1.
std::vector<std::optional<std::string>> Match::groups() const {
  std::vector<std::optional<std::string>> out;
  for (std::size_t g = 1; g <= code_->groups; ++g) {
    out.push_back(matched(g) ? std::optional<std::string>(group(g)) : std::nullopt);
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> Match::groupdict() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [name, number] : code_->names) {
    out.emplace_back(name, matched(number) ? std::optional<std::string>(group(number)) : std::nullopt);
  }
  return out;
}

// Byte offsets into the whole subject, or -1 and -1 for a group that took no part.
Span Match::span(std::size_t group) const {
  const std::size_t g = checked(group);
  return {offsets_[2 * g], offsets_[2 * g + 1]};
}

Span Match::cp_span(std::size_t group) const {
  const Span bytes = span(group);
  if (bytes.start < 0) return bytes;
  const auto to_cp = [&](std::ptrdiff_t b) {
    const auto byte = static_cast<std::size_t>(b);
    // The anchor is a place whose byte and code point offsets are both known, so counting starts
    // there. With anchor byte 10 and code point 8, byte 13 after three ASCII characters is 8 + 3 =
    // 11. A group captured in a look-behind can lie before the anchor and is counted from the
    // start.
    if (byte >= anchor_byte_)
      return static_cast<std::ptrdiff_t>(
          anchor_cp_ + text::byte_to_cp(subject_.substr(anchor_byte_), byte - anchor_byte_));
    return static_cast<std::ptrdiff_t>(text::byte_to_cp(subject_, byte));
  };
  return {to_cp(bytes.start), to_cp(bytes.end)};
}

std::string Match::expand(std::string_view tmpl) const {
  std::string out;
  append_expansion(parse_template(tmpl, *code_), *this, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Regex

Regex::Regex(std::string_view pattern, unsigned flags, Limits limits) {
  Translation t = Translator(pattern, flags).run();
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern = std::string(pattern);
  // Includes the flags the pattern sets inline, so flags() can return more than the caller passed
  // in.
  compiled->flags = t.flags;
  compiled->limits = limits;
  compiled->groups = t.groups;
  compiled->names = std::move(t.names);

  // ALT_CIRCUMFLEX: in multiline mode '^' also matches after a newline that ends the text.
  std::uint32_t options =
      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C | PCRE2_ALT_CIRCUMFLEX;
  if (!(t.flags & kAscii)) options |= PCRE2_UCP;
  if (t.flags & kIgnorecase) options |= PCRE2_CASELESS;
  if (t.flags & kMultiline) options |= PCRE2_MULTILINE;
  if (t.flags & kDotall) options |= PCRE2_DOTALL;
  if (t.flags & kVerbose) options |= PCRE2_EXTENDED;

  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) throw std::bad_alloc();
  // Makes "\n" the sole line end for ".", "^" and "$", whatever default the PCRE2 library was
  // built with.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  pcre2_set_bsr(context, PCRE2_BSR_UNICODE);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.pattern.data()), t.pattern.size(), options,
                                 &error, &error_offset, context);
  pcre2_compile_context_free(context);
  if (compiled->code == nullptr) {
    // error_offset counts bytes of the translated text, which can differ in length from the
    // caller's pattern; origin leads back to the source byte. The min keeps the index within
    // origin, whose last entry is the pattern's end.
    const std::size_t source = t.origin[std::min<std::size_t>(error_offset, t.origin.size() - 1)];
    throw compile_error(error, pattern, source);
  }
  // Without JIT the interpreter runs the same pattern. PCRE2 10.42's JIT mishandles \W and \D
  // beyond ASCII when Unicode properties are off and invalid UTF is allowed, so ASCII patterns
  // always take the interpreter.
  if (!(t.flags & kAscii)) compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
  code_ = std::move(compiled);
}

const std::string& Regex::pattern() const {
  return code_->pattern;
}
unsigned Regex::flags() const {
  return code_->flags;
}
std::size_t Regex::group_count() const {
  return code_->groups;
}
const std::vector<std::pair<std::string, std::size_t>>& Regex::group_names() const {
  return code_->names;
}

// Common path of all matching: nullopt for no match, RegexLimitError when a resource limit stopped
// the search, ValueError for other failures. The whole subject is passed along with start, so
// look-behind and \b see the text before start, and "^" does not match merely because the search
// begins there.
std::optional<Match> Regex::run(std::string_view subject, std::size_t start, std::uint32_t options,
                                std::size_t anchor_byte, std::size_t anchor_cp) const {
  start = std::min(start, subject.size());
  MatchResources& r = resources();
  const Limits& limits = code_->limits;
  // The context is shared by all patterns used on this thread, so the limits of this one have to
  // be set before each match.
  pcre2_set_match_limit(r.context, limits.match_limit);
  pcre2_set_depth_limit(r.context, limits.depth_limit);
  pcre2_set_heap_limit(r.context, limits.heap_limit_kib);
  const auto pairs = static_cast<std::uint32_t>(code_->groups + 1);
  pcre2_match_data* data = r.data_for(pairs);
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             options, data, r.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY) {
    throw RegexLimitError("regular expression gave up: " + pcre_message(rc) + " (pattern " +
                          text::repr(code_->pattern) + ")");
  }
  if (rc < 0) throw ValueError("regular expression match failed: " + pcre_message(rc));
  // rc is one more than the highest group that matched. When "(a)|(b)" matches "a", rc is 2 and
  // group 2 keeps its -1 pair; when it matches "b", rc is 3 and group 1 is marked PCRE2_UNSET.
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::vector<std::ptrdiff_t> offsets(2 * pairs, -1);
  const auto set = static_cast<std::uint32_t>(rc);  // pairs beyond rc are unset
  for (std::uint32_t k = 0; k < pairs && k < set; ++k) {
    if (ovector[2 * k] == PCRE2_UNSET) continue;
    offsets[2 * k] = static_cast<std::ptrdiff_t>(ovector[2 * k]);
    offsets[2 * k + 1] = static_cast<std::ptrdiff_t>(ovector[2 * k + 1]);
    if (ovector[2 * k + 1] > subject.size() || ovector[2 * k] > ovector[2 * k + 1])
      throw ValueError("regular expression match failed: span outside the subject");
  }
  // An anchor after the match start is of no use for counting, so the Match falls back to counting
  // from the beginning of the subject.
  if (anchor_byte > static_cast<std::size_t>(offsets[0])) anchor_byte = anchor_cp = 0;
  return Match(code_, subject, std::move(offsets), anchor_byte, anchor_cp);
}

namespace {

// PCRE2 10.42's JIT code can read past the end of a subject that is not valid UTF-8 (a negated
// class under caseless matching returns a span beyond it); the interpreter copes with such text.
std::uint32_t jit_guard(const Compiled& code, std::string_view subject) {
  return code.jit && !text::is_valid_utf8(subject) ? PCRE2_NO_JIT : 0;
}

}  // namespace

std::optional<Match> Regex::search(std::string_view subject, std::size_t start) const {
  return run(subject, start, jit_guard(*code_, subject), 0, 0);
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t start) const {
  return run(subject, start, PCRE2_ANCHORED | jit_guard(*code_, subject), 0, 0);
}

// Anchoring the end takes part in backtracking: "a|ab" on "ab" succeeds here through the second
// branch, while match() would stop at "a".
std::optional<Match> Regex::fullmatch(std::string_view subject, std::size_t start) const {
  return run(subject, start, PCRE2_ANCHORED | PCRE2_ENDANCHORED | jit_guard(*code_, subject), 0, 0);
}

void Regex::for_each(std::string_view subject, const std::function<bool(const Match&)>& visit,
                     std::size_t start) const {
  // After an empty match the next one may not be empty at the same place, but it
  // may be empty one character further on, or non-empty right there.
  std::size_t pos = std::min(start, subject.size());
  bool must_advance = false;
  std::size_t anchor_byte = 0;
  std::size_t anchor_cp = 0;
  // Checked once for the whole loop, since the test for valid UTF-8 reads the entire subject.
  const std::uint32_t guard = jit_guard(*code_, subject);
  while (pos <= subject.size()) {
    // For "a*" on "ba" the matches are empty at 0, "a" at 1 to 2, then empty at 2. After an empty
    // match PCRE2_NOTEMPTY_ATSTART forbids another at the same place, so every round either moves
    // on or ends the loop.
    std::optional<Match> m =
        run(subject, pos, guard | (must_advance ? PCRE2_NOTEMPTY_ATSTART : 0), anchor_byte, anchor_cp);
    if (!m) return;
    const auto b = static_cast<std::size_t>(m->start());
    const auto e = static_cast<std::size_t>(m->end());
    // Moves the anchor to this match and counts just the text in between, so that code point
    // positions over a long text do not get recounted from the start for each match.
    if (b >= anchor_byte) {
      anchor_cp += text::byte_to_cp(subject.substr(anchor_byte), b - anchor_byte);
      anchor_byte = b;
    }
    if (!visit(*m)) return;
    must_advance = e == b;
    pos = e;
  }
}

// The collected matches own their offsets but view the subject, which must stay alive as long as
// they are used.
std::vector<Match> Regex::finditer(std::string_view subject, std::size_t start) const {
  std::vector<Match> out;
  for_each(
      subject,
      [&](const Match& m) {
        out.push_back(m);
        return true;
      },
      start);
  return out;
}

// Gives the whole match when the pattern has no groups and group 1 otherwise; with several groups,
// findall_groups returns them all. A group that took no part gives an empty string.
std::vector<std::string> Regex::findall(std::string_view subject) const {
  std::vector<std::string> out;
  const std::size_t g = code_->groups == 0 ? 0 : 1;
  for_each(subject, [&](const Match& m) {
    out.emplace_back(m.group(g));
    return true;
  });
  return out;
}

std::vector<std::vector<std::string>> Regex::findall_groups(std::string_view subject) const {
  std::vector<std::vector<std::string>> out;
  for_each(subject, [&](const Match& m) {
    std::vector<std::string> row;
    for (std::size_t g = 1; g <= code_->groups; ++g) row.emplace_back(m.group(g));
    out.push_back(std::move(row));
    return true;
  });
  return out;
}

// Copies the text between matches and lets append write each replacement. A count of 0 means no
// limit. Replacing "b" with "x" in "abcb" with count 1 copies "a", appends "x", stops, and adds
// the rest "cb". The second result is the number of replacements.
std::pair<std::string, std::size_t> Regex::substitute(
    std::string_view subject, std::size_t count,
    const std::function<void(const Match&, std::string&)>& append) const {
  std::string out;
  std::size_t last = 0;
  std::size_t n = 0;
  for_each(subject, [&](const Match& m) {
    out.append(subject.substr(last, static_cast<std::size_t>(m.start()) - last));
    append(m, out);
    last = static_cast<std::size_t>(m.end());
    ++n;
    return count == 0 || n < count;
  });
  out.append(subject.substr(last));
  return {std::move(out), n};
}

std::string Regex::sub(std::string_view repl, std::string_view subject, std::size_t count) const {
  return subn(repl, subject, count).first;
}

std::pair<std::string, std::size_t> Regex::subn(std::string_view repl, std::string_view subject,
                                                std::size_t count) const {
  // Parsed once and before any matching, so a faulty template throws even when the pattern does
  // not occur in the subject.
  const std::vector<TemplatePiece> pieces = parse_template(repl, *code_);
  return substitute(subject, count,
                    [&](const Match& m, std::string& out) { append_expansion(pieces, m, out); });
}

std::string Regex::sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                       std::size_t count) const {
  // The function's result goes in as it is; backslashes in it are not read as a template.
  return substitute(subject, count, [&](const Match& m, std::string& out) { out += repl(m); }).first;
}

std::vector<std::string> Regex::split(std::string_view subject, std::size_t maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  std::size_t n = 0;
  // 0 means no limit, expressed as the largest count so that the test in the loop stays the same.
  if (maxsplit == 0) maxsplit = static_cast<std::size_t>(-1);
  for_each(subject, [&](const Match& m) {
    out.emplace_back(subject.substr(last, static_cast<std::size_t>(m.start()) - last));
    // Captured groups go between the pieces: "(,)" on "a,b" gives "a", ",", "b". Empty matches
    // split too, and the final append means the result has at least one element.
    for (std::size_t g = 1; g <= code_->groups; ++g) out.emplace_back(m.group(g));
    last = static_cast<std::size_t>(m.end());
    return ++n < maxsplit;
  });
  out.emplace_back(subject.substr(last));
  return out;
}

std::string escape(std::string_view text) {
  // Contains whitespace and "#" so that escaped text also stays literal in a verbose pattern,
  // where step would otherwise skip them. "a.b" becomes "a\.b"; non-ASCII bytes are copied
  // unchanged.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace halvet_mordane::utils::regex
