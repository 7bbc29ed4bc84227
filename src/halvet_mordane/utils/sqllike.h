#pragma once

// SQL's LIKE operator as the embedded database decides it, for code that filters rows it has read
// into memory by the rules its queries use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvet_mordane::utils {

// Whether `text` matches the SQL LIKE `pattern` exactly as the database's built-in operator decides it
// (no escape character; "%" any run, "_" one character, ASCII letters without regard to case; a NUL
// ends either text).
bool sql_like(std::string_view pattern, std::string_view text);

// The fewest bytes a text matching `pattern` has: every character of it but "%" takes at least one.
std::size_t sql_like_min_length(std::string_view pattern);

// A fixed set of LIKE patterns asked whether any of them matches a text, with the answers of sql_like.
//
// Testing each pattern makes every text cost the whole set. Here the patterns' beginnings (up to their
// first "%") are kept sorted and walked along the text one character at a time, following both the
// text's character and "_" at each step, so that a text costs about its own length while few
// patterns agree with its beginning, as with real names, non-ASCII and snake_case ones included.
// Crafted "_" patterns can agree with one text in very many ways, and no exact method is known to
// avoid comparing them pairwise then; so the caller gives the work a bound.
class SqlLikeSet {
 public:
  explicit SqlLikeSet(const std::vector<std::string>& patterns);

  // Whether sql_like(pattern, text) holds for some pattern of the set; nothing when deciding it would
  // take more than `steps` steps. The steps taken are subtracted from `steps` either way.
  std::optional<bool> matches_any(std::string_view text, std::uint64_t& steps) const;

 private:
  // What follows one beginning in the patterns that share it.
  struct Ends {
    bool anything = false;              // a pattern ends in "%" right after it: any rest matches
    bool nothing = false;               // a pattern ends with it: only the end of the text matches
    std::vector<std::u32string> rests;  // other rests, each from a "%" on
  };

  static std::optional<bool> ends_match(const Ends& ends, const std::u32string& text, std::size_t at,
                                        std::uint64_t& steps);

  std::vector<std::u32string> heads_;  // sorted and distinct
  std::vector<Ends> ends_;             // by head
};

}  // namespace halvet_mordane::utils
