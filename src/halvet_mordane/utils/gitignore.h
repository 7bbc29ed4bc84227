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
#include <string>
#include <string_view>
#include <vector>

namespace halvet_mordane::utils {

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
    std::u32string glob;  // without "!", trailing "/" and leading "/"
    bool negated = false;
    bool directory_only = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the last component
  };

  // Whether the last pattern that matches the path says "ignored"; nullopt-like false when none.
  bool last_match_ignores(const std::u32string& path, bool is_directory) const;

  std::vector<Pattern> patterns_;
};

// git's wildmatch with WM_PATHNAME: "*" and "?" stop at "/", "**" between slashes crosses them.
bool wildmatch(std::u32string_view pattern, std::u32string_view text);

}  // namespace halvet_mordane::utils
