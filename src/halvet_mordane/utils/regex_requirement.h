#pragma once

// What every match of a pattern (utils/regex dialect, compiled without flags) must hold, read from the
// pattern's text alone, so that a searcher can pass over text that cannot match without running the
// pattern: a set of literals of which every match holds one, wherever in the match it sits (an
// alternation gives one literal per alternative), or a run of bytes from one set (`\d{4,}`: four bytes
// in a row that are ASCII digits or belong to a non-ASCII character).
//
// Passing over a subject is exact only if running the pattern on it could not have run into the
// matcher's backtracking limit either: `max_steps` bounds the steps of one search of a subject that
// lacks the requirement, from the number of ways the parts before the required text can match. The
// reading is conservative: any construct it is not sure of (scoped flags, back-references, comments,
// conditionals, repeated groups before the required text, deep nesting) gives no requirement, or one
// whose bound is never small enough to pass over a subject.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvet_mordane::utils::regex {

struct Requirement {
  enum class Kind { kNone, kLiterals, kRun };
  Kind kind = Kind::kNone;
  // kLiterals: every match holds at least one of these; printable ASCII, none empty, none holding
  // another, sorted.
  std::vector<std::string> literals{};
  // kRun: every match holds `run_length` (at least 2) bytes in a row, each in `run_bytes`.
  std::bitset<256> run_bytes{};
  std::size_t run_length = 0;

  // On a subject of n bytes that lacks the requirement, the paths one attempt to match at one position
  // may follow are at most path_factor * (n + 1)^path_degree; unbounded when path_bounded is false.
  double path_factor = 0;
  int path_degree = 0;
  bool path_bounded = false;
  std::size_t pattern_bytes = 0;

  // An upper bound on the backtracking steps of a search (every start position) of a subject of
  // `subject_bytes` bytes that lacks the requirement; saturates at UINT64_MAX.
  std::uint64_t max_steps(std::size_t subject_bytes) const;
  // The length from which a subject that lacks the requirement might reach `match_limit` steps:
  // shorter ones cannot. 0 when there is no requirement or no bound.
  std::size_t shortest_at_risk(std::uint64_t match_limit) const;
  // Whether `subject` holds the requirement.
  bool held_by(std::string_view subject) const;
};

// The requirement of `pattern`, which compiled without flags; kind kNone when none is known.
Requirement required_text(std::string_view pattern);

}  // namespace halvet_mordane::utils::regex
