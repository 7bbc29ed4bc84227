#pragma once

// Regular expressions in the pattern dialect that agents and configuration files write (the `re`
// dialect of Python's standard library, the language the tools document), matched by PCRE2 (UTF-8,
// Unicode properties, JIT where available). Offsets are byte offsets into the UTF-8 subject unless
// a name says code points. A compiled Regex is immutable and may be used from several threads at
// once.
//
// The dialect is translated where PCRE2 differs (\Z, \v, \uXXXX, \UXXXXXXXX, \N{...}, octal
// escapes, {,n}, group names that are any identifier); constructs outside the dialect (\Q, \K,
// \p{..}, (?|..), (*VERB), recursion) are refused with a RegexError. Known differences: a
// look-behind may have alternatives of different fixed lengths, and an ASCII flag inside a scoped
// group ((?a:...)) has no effect.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::utils::regex {

// Flags; combine with |. The values are the dialect's own, so that stored flag numbers keep
// their meaning.
inline constexpr unsigned kIgnorecase = 2;
inline constexpr unsigned kMultiline = 8;
inline constexpr unsigned kDotall = 16;
inline constexpr unsigned kVerbose = 64;
inline constexpr unsigned kAscii = 256;

// A pattern (or replacement template) that does not compile. The message ends with
// " at position N" (code points into the pattern).
class RegexError : public ValueError {
 public:
  RegexError(const std::string& message, std::string pattern, std::optional<std::size_t> position);
  const std::string& pattern() const noexcept { return pattern_; }
  const std::optional<std::size_t>& position() const noexcept { return position_; }
  // The message without the position suffix.
  const std::string& msg() const noexcept { return msg_; }

 private:
  std::string msg_;
  std::string pattern_;
  std::optional<std::size_t> position_;
};

// A match that ran into the match, depth or memory limit: the answer is unknown, which is not the
// same as "no match".
class RegexLimitError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Bounds on the work one match attempt may do.
struct Limits {
  std::uint32_t match_limit = 10'000'000;  // backtracking steps
  std::uint32_t depth_limit = 1'000'000;   // nested backtracking points
  std::uint32_t heap_limit_kib = 64 * 1024;
};

struct Span {
  std::ptrdiff_t start = -1;  // -1 for a group that took no part in the match
  std::ptrdiff_t end = -1;
  bool operator==(const Span&) const = default;
};

namespace detail {
struct Compiled;
}

// One successful match. It refers to the subject it was found in, which must outlive it.
class Match {
 public:
  std::size_t group_count() const;  // capturing groups, group 0 not counted
  // Group names with their numbers, in group order.
  const std::vector<std::pair<std::string, std::size_t>>& group_names() const;
  std::size_t group_number(std::string_view name) const;  // std::out_of_range when unknown

  bool matched(std::size_t group = 0) const;  // false for a group that took no part
  bool matched(std::string_view name) const { return matched(group_number(name)); }
  // The text of a group; empty for a group that took no part (see matched()).
  std::string_view group(std::size_t group = 0) const;
  std::string_view group(std::string_view name) const { return group(group_number(name)); }
  // Every group's text, in order and by name: absent for a group that took no part.
  std::vector<std::optional<std::string>> groups() const;
  std::vector<std::pair<std::string, std::optional<std::string>>> groupdict() const;

  Span span(std::size_t group = 0) const;  // byte offsets
  Span span(std::string_view name) const { return span(group_number(name)); }
  std::ptrdiff_t start(std::size_t group = 0) const { return span(group).start; }
  std::ptrdiff_t end(std::size_t group = 0) const { return span(group).end; }
  Span cp_span(std::size_t group = 0) const;  // code-point offsets, -1 for a group that took no part
  Span cp_span(std::string_view name) const { return cp_span(group_number(name)); }

  // The replacement template (\1, \g<name>, \n, ...) filled in from this match.
  std::string expand(std::string_view tmpl) const;
  std::string_view subject() const { return subject_; }

 private:
  friend class Regex;
  Match(std::shared_ptr<const detail::Compiled> code, std::string_view subject,
        std::vector<std::ptrdiff_t> offsets, std::size_t anchor_byte, std::size_t anchor_cp);
  std::size_t checked(std::size_t group) const;

  std::shared_ptr<const detail::Compiled> code_;
  std::string_view subject_;
  std::vector<std::ptrdiff_t> offsets_;  // start, end per group; -1 when unset
  // A known code-point position, so that code-point offsets need not count from the start.
  std::size_t anchor_byte_ = 0;
  std::size_t anchor_cp_ = 0;
};

// Calls that return Match objects refuse temporary strings: the matches would point into freed
// memory.
template <class S>
concept TemporaryString =
    std::is_same_v<std::remove_cvref_t<S>, std::string> && !std::is_lvalue_reference_v<S>;

class Regex {
 public:
  // Throws RegexError when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = 0, Limits limits = {});

  const std::string& pattern() const;
  unsigned flags() const;  // the flags given, with the global inline flags of the pattern
  std::size_t group_count() const;
  const std::vector<std::pair<std::string, std::size_t>>& group_names() const;

  // `start` is a byte offset (clamped to the subject's size); '^' and \A still mean the real
  // start of the subject, and look-behind sees text before `start`.
  // A match that exceeds the limits throws RegexLimitError.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  std::optional<Match> match(std::string_view subject, std::size_t start = 0) const;      // anchored at start
  std::optional<Match> fullmatch(std::string_view subject, std::size_t start = 0) const;  // and at the end
  // Every non-overlapping match, left to right (an empty match may follow a non-empty one).
  std::vector<Match> finditer(std::string_view subject, std::size_t start = 0) const;
  // Calls `visit` for each match in turn until it returns false.
  void for_each(std::string_view subject, const std::function<bool(const Match&)>& visit,
                std::size_t start = 0) const;

  template <TemporaryString S>
  std::optional<Match> search(S&&, std::size_t = 0) const = delete;
  template <TemporaryString S>
  std::optional<Match> match(S&&, std::size_t = 0) const = delete;
  template <TemporaryString S>
  std::optional<Match> fullmatch(S&&, std::size_t = 0) const = delete;
  template <TemporaryString S>
  std::vector<Match> finditer(S&&, std::size_t = 0) const = delete;

  // Every match's text for a pattern with no group (whole matches) or one group (that group);
  // with several groups, the first group. Unmatched groups give "".
  std::vector<std::string> findall(std::string_view subject) const;
  // Every group of every match, one row per match.
  std::vector<std::vector<std::string>> findall_groups(std::string_view subject) const;

  // Each match replaced by a filled-in replacement template (\1, \g<1>, \g<name>, \g<0>, \n, \\ ...);
  // count 0 replaces every match. A bad template throws RegexError.
  std::string sub(std::string_view repl, std::string_view subject, std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                  std::size_t count = 0) const;
  // The result and the number of replacements made.
  std::pair<std::string, std::size_t> subn(std::string_view repl, std::string_view subject,
                                           std::size_t count = 0) const;
  // The text between matches, at most `maxsplit` cuts (0: all); the groups of each match are
  // included between the pieces, and a group that took no part gives "".
  std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;

 private:
  std::optional<Match> run(std::string_view subject, std::size_t start, std::uint32_t options,
                           std::size_t anchor_byte, std::size_t anchor_cp) const;
  std::pair<std::string, std::size_t> substitute(
      std::string_view subject, std::size_t count,
      const std::function<void(const Match&, std::string&)>& append) const;

  std::shared_ptr<const detail::Compiled> code_;
};

// A pattern matching `text` literally: a backslash before each character that is special in a pattern.
std::string escape(std::string_view text);

}  // namespace halvet_mordane::utils::regex
