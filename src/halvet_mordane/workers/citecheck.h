#pragma once

// The check of inline citations against the index, wherever prose that cites code is made or stored:
// page builds, agent-written pages, answers to questions, and the lint of a stored page set.
//
// A citation holds when its file is indexed, its range runs forwards and lies within the file (whose
// length is read from the file itself, beneath the repository root), and the symbol the sentence names
// in backticks just before it exists at the cited file. A citation that fails is either corrected to
// the real place of the symbol it is attached to, when the index knows that symbol, or removed together
// with the part of the sentence that leaned on it, so that no "lives in ." is left behind.
//
// Threading: a checker caches what it read of the index and of the files; one thread at a time uses
// one checker. It borrows the repository and keeps no state beyond its caches.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

// Why a citation does not hold.
enum class CitationFault { missing_file, inverted_range, past_end, missing_symbol, symbol_elsewhere };

// A short phrase for a fault, as agents and lint findings read it ("past the end of the file").
std::string_view citation_fault_text(CitationFault fault);

// One failed citation: the token as written ("[src/a.py:L900]"), what is wrong, and a detail that says
// what the index holds instead ("src/a.py has 11 lines").
struct CitationProblem {
  std::string citation;
  CitationFault fault;
  std::string detail;
  // The token that replaced it, when the citation was corrected rather than removed.
  std::optional<std::string> corrected_to;
};

// A text after its citations were checked: the repaired text, and every failed citation in text order,
// corrected ones with `corrected_to` set.
struct CitationRepair {
  std::string text;
  std::vector<CitationProblem> problems;

  std::int64_t removed() const;
  std::int64_t corrected() const;
};

class CitationChecker {
 public:
  // `repo_root` is where cited files are read to learn their length; a file that cannot be read there
  // has no known length, so only its presence and the order of its range are checked.
  CitationChecker(storage::Repository& repository, std::filesystem::path repo_root);

  // The fault of the range `first`..`last` of `path`, or nothing when it holds. 0..0 cites a whole file.
  std::optional<CitationFault> range_fault(std::string_view path, std::int64_t first, std::int64_t last);

  // The failed citations of `markdown` outside fenced code, without changing it: what a save refuses
  // and the lint reports. A citation that would be corrected is reported with its correction.
  std::vector<CitationProblem> problems(std::string_view markdown);

  // `markdown` with every failed citation outside fenced code corrected or removed with its clause,
  // its parenthesis, its table cell or its sentence (a list item or line left empty goes too).
  CitationRepair repair(std::string_view markdown);

  // The number of lines of the indexed file `path`; nothing when it is not indexed or cannot be read.
  std::optional<std::int64_t> line_count(std::string_view path);

 private:
  struct FileFacts {
    bool indexed = false;
    std::string indexed_path;  // the path as the index stores it
    // The file's text and where each of its lines begins, lines ending at line feeds (a last line feed
    // opens no further line); no starts when the file could not be read. Kept as offsets: a cited file
    // may be a large one, and one string per line cost more than reading it.
    std::string text;
    std::optional<std::vector<std::size_t>> line_starts;

    std::int64_t line_total() const { return static_cast<std::int64_t>(line_starts->size()); }
    // Line `index` (0-based) without its line feed.
    std::string_view line(std::size_t index) const;
  };
  struct SymbolPlace {
    std::string path;
    std::int64_t start_line = 0;
    std::int64_t end_line = 0;
  };

  const FileFacts& facts(std::string_view path);
  const std::vector<SymbolPlace>& places_of(const std::string& name);
  bool named_in_lines(const FileFacts& file, const std::string& name, std::int64_t first, std::int64_t last);

  storage::Repository& repository_;
  std::filesystem::path repo_root_;
  std::map<std::string, FileFacts, std::less<>> files_;
  std::map<std::string, std::vector<SymbolPlace>, std::less<>> symbols_;

  friend struct CitationLineWalk;
};

}  // namespace halvet_mordane::workers
