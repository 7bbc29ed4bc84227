#pragma once

// Shell-style wildcard matching, case-sensitive, with rules the C library's fnmatch does not
// share: "*" matches any run of characters, "/" and line breaks
// included; "?" exactly one character; "[...]" one character of a set, "[!...]" one outside it;
// a backslash is an ordinary character everywhere; a "[" without a closing "]" stands for itself;
// a reversed range such as "z-a" is dropped from its set, and a set left empty matches nothing.
// The match covers the whole name and compares code points exactly (case-sensitive); only the most
// recent star is ever retried, so its cost is bounded by the product of the two lengths.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet_mordane::utils::fnmatch {

class Pattern {
 public:
  explicit Pattern(std::string_view pattern);

  // Whether the whole of `name` matches. Invalid UTF-8 bytes count as one character each, on both
  // sides, so they match only themselves, "?" or "*".
  bool matches(std::string_view name) const;

 private:
  enum class Kind { kLiteral, kAny, kStar, kSet };
  struct CharSet {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // single characters as ranges of one

    bool contains(char32_t c) const;
  };
  struct Token {
    Kind kind;
    char32_t literal = 0;
    std::size_t set = 0;  // index into sets_
  };

  bool token_matches(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
  std::vector<CharSet> sets_;
};

// Whether the whole of `name` matches `pattern`, by the rules above.
bool fnmatchcase(std::string_view name, std::string_view pattern);

}  // namespace halvet_mordane::utils::fnmatch
