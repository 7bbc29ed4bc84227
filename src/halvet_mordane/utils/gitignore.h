#pragma once

// Paths tested against the lines of one gitignore file, by the format git documents: comments and
// blank lines, "!" negation, trailing "/" for directories only, patterns with an inner or leading
// "/" anchored at the file's directory and the others matched against the last component, "*",
// "?", "[...]" classes and "**" with git's wildmatch rules, backslash escapes, trailing spaces
// trimmed unless escaped. The last matching line decides, and as in git nothing below an ignored
// directory can be brought back by a later negation.
//
// It stands in for git when git itself cannot be run, so it reads one file only: nested ignore
// files, the repository's exclude file and global excludes are the caller's business. Matching is
// case-sensitive and counts characters as code points. A matcher is immutable once built and may be
// shared by threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet_mordane::utils {

// A pattern of git's wildmatch with WM_PATHNAME, compiled once: "*" and "?" stop at "/", "**" between
// slashes (or at either end) crosses them, "**/" also stands for no directory at all. Matching walks
// the text once and keeps the set of pattern positions still alive, so its cost is bounded by the
// product of the two lengths whatever the pattern: a committed ignore line cannot stall the walk.
class WildmatchPattern {
 public:
  WildmatchPattern() = default;  // matches the empty text only
  explicit WildmatchPattern(std::u32string_view pattern);

  bool matches(std::u32string_view text) const;

 private:
  enum class Kind : std::uint8_t {
    kLiteral,
    kOneChar,      // "?"
    kClass,        // "[...]"
    kStar,         // any run within one path component
    kAnyRun,       // any run, "/" included
    kDirectories,  // "**/": nothing, or any run that ends with "/"; met only where a component starts
  };
  struct Token {
    Kind kind = Kind::kLiteral;
    char32_t literal = 0;
    std::size_t char_class = 0;  // index into classes_
  };
  struct CharClass {
    bool negated = false;
    // Single members as ranges of one; a reversed range holds nothing.
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<bool (*)(char32_t)> named;  // "[:alpha:]" and its kin

    bool contains(char32_t c) const;
  };

  struct Compiler;
  class StateSet;

  // Fills `next` with the states that `alive` reaches by reading `c`.
  void step(const StateSet& alive, char32_t c, StateSet& next) const;
  // Adds to `states` every position reachable from one already there without reading a character.
  // "**/" may be left only where a component starts: at the start of the text or after a "/".
  void add_empty_steps(StateSet& states, bool at_component_start) const;

  std::vector<Token> tokens_;
  std::vector<CharClass> classes_;
  bool matches_nothing_ = false;  // a set git cannot parse or a trailing backslash
};

class GitIgnore {
 public:
  GitIgnore() = default;
  // A matcher of every pattern line of `lines` (line breaks already removed), in order.
  explicit GitIgnore(const std::vector<std::string>& lines);

  // Whether `path`, relative to the ignore file's directory and "/"-separated, is ignored. A
  // trailing "/" marks a directory, which directory-only patterns need to match.
  bool match_file(std::string_view path) const;

  // The number of pattern lines (comments and blank lines are not patterns).
  std::size_t size() const { return patterns_.size(); }

 private:
  struct Pattern {
    // The glob without "!", trailing "/" and leading "/", split as git splits it: the text before the
    // first wildcard is compared literally and only the rest goes to wildmatch, which therefore sees
    // its own start there (so "a**/b" crosses directories in git, and here too).
    std::u32string literal_prefix;
    WildmatchPattern rest;
    bool negated = false;
    bool directory_only = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the last component

    bool matches(std::u32string_view subject) const;
  };

  // Whether the last pattern that matches the path says "ignored"; false when none matches.
  bool last_match_ignores(std::u32string_view path, bool is_directory) const;

  std::vector<Pattern> patterns_;
};

// git's wildmatch with WM_PATHNAME: "*" and "?" stop at "/", "**" between slashes crosses them.
bool wildmatch(std::u32string_view pattern, std::u32string_view text);

}  // namespace halvet_mordane::utils
