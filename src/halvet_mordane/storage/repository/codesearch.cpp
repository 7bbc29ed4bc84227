// Code text search: the working-tree text of the indexed files, searched line by line for a literal
// or a regular expression.
//
// Literal search never goes through a regular-expression engine: the whole file is searched with
// memmem and only the lines that hold a hit are located, so a file without a hit costs one pass of
// memmem. That works because a line never holds a line boundary, so a needle without one can only
// occur inside a line, and because a valid UTF-8 needle found in raw bytes is found at the same
// place in the text decoded with replacement characters (an ill-formed sequence never swallows the
// lead byte of a well-formed one). Files are decoded only where that argument does not hold: for
// regular expressions, for case-insensitive search, and for a needle that itself holds U+FFFD.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

namespace {

namespace fs = std::filesystem;
namespace text = utils::text;
using nlohmann::ordered_json;
using utils::text::line_boundary_length;

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// --- lines ------------------------------------------------------------------------------------------------

// Eight bytes at once: true when every byte is printable ASCII (0x20..0x7F), so none of them can
// begin a line boundary.
bool printable_ascii8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return ((word & kHighs) | below_space) == 0;
}

// The start of the next line boundary at or after `from`, or text.size().
std::size_t next_boundary(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    while (i + 8 <= text.size() && printable_ascii8(text.data() + i)) i += 8;
    const std::size_t stop = std::min(text.size(), i + 8);
    for (; i < stop; ++i) {
      if (line_boundary_length(text, i) != 0) return i;
    }
  }
  return text.size();
}

struct LineSpan {
  std::size_t begin;
  std::size_t end;  // boundary excluded
};

// Every line of `text` as str.splitlines() cuts it: a boundary at the very end adds no empty line.
std::vector<LineSpan> split_lines(std::string_view text) {
  std::vector<LineSpan> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = next_boundary(text, begin);
    lines.push_back({begin, end});
    begin = end == text.size() ? end : end + line_boundary_length(text, end);
  }
  return lines;
}

// Walks forward through a text and tells, for a byte position, which line holds it and where that
// line begins; positions must come in increasing order.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  // Moves to the line that holds `position`; returns its 1-based number.
  std::int64_t advance_to(std::size_t position) {
    for (;;) {
      const std::size_t boundary = next_boundary(text_, line_begin_);
      if (boundary >= position) return line_number_;
      line_begin_ = boundary + line_boundary_length(text_, boundary);
      ++line_number_;
    }
  }
  std::size_t line_begin() const { return line_begin_; }

 private:
  std::string_view text_;
  std::size_t line_begin_ = 0;
  std::int64_t line_number_ = 1;
};

// --- reading files under the root ---------------------------------------------------------------------

// Reads indexed files by their stored, repository-relative paths, through the confined reader: a
// stored path can name neither a file outside the root nor one behind a symbolic link.
class TreeReader {
 public:
  enum class Outcome {
    kRead,
    kSkipped,     // missing, unreadable, not a regular file, or not beneath the root
    kTooLarge,    // larger than the per-file cap
    kOverBudget,  // larger than what the search may still read in all
  };

  explicit TreeReader(const fs::path& root) {
    try {
      root_.emplace(root);
    } catch (const std::exception&) {
    }
  }

  bool root_open() const { return root_.has_value(); }

  Outcome read(const std::string& relative, std::uint64_t max_file_bytes, std::uint64_t budget,
               std::string& content) {
    utils::safe_open::OpenedFile opened;
    try {
      opened = root_->open_regular(relative);
    } catch (const std::exception&) {
      return Outcome::kSkipped;
    }
    if (opened.size > max_file_bytes) return Outcome::kTooLarge;
    if (opened.size > budget) return Outcome::kOverBudget;
    if (!read_all(opened.fd.get(), opened.size, std::min(max_file_bytes, budget), content))
      return Outcome::kSkipped;
    // A file that grew while it was read is held to the same caps.
    if (content.size() > max_file_bytes) return Outcome::kTooLarge;
    if (content.size() > budget) return Outcome::kOverBudget;
    return Outcome::kRead;
  }

 private:
  // Reads to the end of the file, or until more than `cap` bytes are in, sized for `size_hint` bytes
  // plus one so that an unchanged file takes one read and the call that sees its end.
  static bool read_all(int fd, std::uint64_t size_hint, std::uint64_t cap, std::string& content) {
    content.resize(size_hint + 1);
    std::size_t filled = 0;
    for (;;) {
      if (filled == content.size()) content.resize(content.size() * 2);
      const ssize_t count = ::read(fd, content.data() + filled, content.size() - filled);
      if (count < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (count == 0) break;
      filled += static_cast<std::size_t>(count);
      if (filled > cap) break;
    }
    content.resize(filled);
    return true;
  }

  std::optional<utils::safe_open::ConfinedRoot> root_;
};

// --- the search -------------------------------------------------------------------------------------------

struct Candidate {
  std::int64_t id;
  std::string path;
  std::string language;
  std::optional<std::string> component;
};

// One search over the candidate files; holds the counters and the page being collected.
class CodeSearch {
 public:
  CodeSearch(Repository& repository, std::string_view query, bool is_regex, bool case_sensitive,
             std::int64_t context_lines, std::int64_t limit, std::int64_t offset,
             const CodeSearchLimits& limits)
      : repository_(repository),
        is_regex_(is_regex),
        case_sensitive_(case_sensitive),
        // A negative count from outside would walk lines before the file's first and page backwards.
        context_lines_(std::clamp<std::int64_t>(context_lines, 0, limits.max_context_lines)),
        page_size_(std::clamp<std::int64_t>(limit, 0, limits.max_results)),
        offset_(offset),
        limits_(limits) {
    needle_ = text::is_valid_utf8(query) ? std::string(query) : text::decode_utf8_replace(query);
    if (!case_sensitive_) needle_ = text::lower(needle_);
    raw_bytes_ok_ = !is_regex_ && case_sensitive_ && needle_.find(kReplacementChar) == std::string::npos;
  }

  // Compiles the pattern; returns the error text for one that does not compile.
  std::optional<std::string> compile(std::string_view query) {
    if (!is_regex_) return std::nullopt;
    utils::regex::Limits bounds;
    bounds.match_limit = limits_.regex_match_limit;
    try {
      regex_.emplace(query, case_sensitive_ ? 0U : utils::regex::IGNORECASE, bounds);
    } catch (const utils::regex::RegexError& error) {
      return std::string(error.what());
    }
    return std::nullopt;
  }

  void run(const std::vector<Candidate>& candidates) {
    // A needle that holds a line boundary cannot occur inside any line.
    if (!is_regex_ && next_boundary(needle_, 0) != needle_.size()) return;
    TreeReader reader(repository_.repo_root());
    if (!reader.root_open()) {
      incomplete("the repository root " + repository_.repo_root().string() + " cannot be opened");
      return;
    }
    std::int64_t files_read = 0;
    std::string content;
    for (const Candidate& candidate : candidates) {
      if (files_read >= limits_.max_files) {
        incomplete("stopped after " + std::to_string(files_read) + " files");
        return;
      }
      switch (reader.read(candidate.path, limits_.max_file_bytes, limits_.max_total_bytes - bytes_read_,
                          content)) {
        case TreeReader::Outcome::kSkipped:
          continue;
        case TreeReader::Outcome::kTooLarge:
          ++files_too_large_;
          continue;
        case TreeReader::Outcome::kOverBudget:
          incomplete("stopped after reading " + std::to_string(bytes_read_) + " bytes");
          return;
        case TreeReader::Outcome::kRead:
          break;
      }
      ++files_read;
      bytes_read_ += content.size();
      search_file(candidate, content);
      if (stopped_) return;
    }
  }

  ordered_json result(std::string_view query, bool is_regex, std::int64_t limit) {
    ordered_json out = {{"query", std::string(query)},
                        {"is_regex", is_regex},
                        {"matches", std::move(matches_)},
                        {"total_count", total_matches_},
                        {"truncated", total_matches_ > query_support::saturating_add(offset_, limit)},
                        {"has_more", query_support::saturating_add(offset_, collected_) < total_matches_},
                        {"offset", offset_}};
    if (files_too_large_ > 0) {
      incomplete(std::to_string(files_too_large_) + " files larger than " +
                 std::to_string(limits_.max_file_bytes) + " bytes were not searched");
    }
    if (regex_limit_hits_ > 0 && !stopped_) {
      incomplete(std::to_string(regex_limit_hits_) +
                 " lines ran into the pattern's backtracking limit and count as not matching");
    }
    if (limit > page_size_ && collected_ == page_size_ && out["has_more"].get<bool>()) {
      warnings_.push_back("at most " + std::to_string(limits_.max_results) + " matches are returned at once");
    }
    if (incomplete_) warnings_.push_back("total_count covers only what was searched");
    if (!warnings_.empty()) out["warning"] = text::join(warnings_, "; ");
    return out;
  }

 private:
  // Records why the search did not see every line of every candidate.
  void incomplete(std::string reason) {
    warnings_.push_back(std::move(reason));
    incomplete_ = true;
  }

  // The text of one file as searched, and what the page is built from.
  struct FileText {
    const Candidate& candidate;
    std::string_view original;  // raw bytes, or the decoded text
    bool original_valid;        // false: raw bytes that are not UTF-8, decoded line by line when shown
    std::string_view compared;  // `original`, or its lower-cased form
    std::vector<LineSpan> original_lines{};
  };

  void search_file(const Candidate& candidate, const std::string& content) {
    std::string decoded;
    std::string_view original = content;
    bool valid = true;
    if (raw_bytes_ok_) {
      valid = false;  // not checked: lines are decoded when shown
    } else if (!text::is_valid_utf8(content)) {
      decoded = text::decode_utf8_replace(content);
      original = decoded;
    }
    std::string lowered;
    std::string_view compared = original;
    if (!case_sensitive_ && !is_regex_) {
      lowered = text::lower(original);
      compared = lowered;
    }
    FileText file{candidate, original, valid, compared};
    if (is_regex_) {
      search_regex(file);
    } else if (needle_.empty()) {
      std::int64_t number = 0;
      for (const LineSpan& line : split_lines(compared)) {
        on_match(file, ++number, line, line.begin);
        if (stopped_) return;
      }
    } else {
      search_literal(file);
    }
  }

  void search_literal(FileText& file) {
    std::string_view text = file.compared;
    LineCursor cursor(text);
    std::size_t from = 0;
    while (from < text.size()) {
      const void* found = ::memmem(text.data() + from, text.size() - from, needle_.data(), needle_.size());
      if (found == nullptr) return;
      const auto hit = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      const std::int64_t number = cursor.advance_to(hit);
      const LineSpan line{cursor.line_begin(), next_boundary(text, hit)};
      on_match(file, number, line, hit);
      if (stopped_) return;
      from = line.end;
    }
  }

  void search_regex(FileText& file) {
    std::int64_t number = 0;
    for (const LineSpan& line : split_lines(file.compared)) {
      ++number;
      const std::string_view subject = file.compared.substr(line.begin, line.end - line.begin);
      std::optional<utils::regex::Match> match;
      try {
        match = regex_->search(subject);
      } catch (const utils::regex::RegexLimitError&) {
        // The line's answer is unknown; it counts as no match, and a pattern that keeps running into
        // the limit is given up on.
        if (++regex_limit_hits_ >= limits_.max_regex_limit_hits) {
          incomplete("the pattern ran into its backtracking limit " + std::to_string(regex_limit_hits_) +
                     " times and the search was stopped");
          stopped_ = true;
          return;
        }
        continue;
      }
      if (match) on_match(file, number, line, line.begin + static_cast<std::size_t>(match->start()));
      if (stopped_) return;
    }
  }

  void on_match(FileText& file, std::int64_t number, const LineSpan& line, std::size_t hit) {
    ++total_matches_;
    if (skipped_ < offset_) {
      ++skipped_;
      return;
    }
    if (collected_ >= page_size_) return;
    matches_.push_back(collect(file, number, line, hit));
    ++collected_;
  }

  std::string shown_text(const FileText& file, std::size_t index) const {
    const LineSpan& span = file.original_lines[index];
    const std::string_view line = file.original.substr(span.begin, span.end - span.begin);
    return file.original_valid || text::is_valid_utf8(line) ? std::string(line)
                                                            : text::decode_utf8_replace(line);
  }

  ordered_json context_entry(const FileText& file, std::int64_t number) const {
    return {{"line", number}, {"content", shown_text(file, static_cast<std::size_t>(number - 1))}};
  }

  ordered_json collect(FileText& file, std::int64_t number, const LineSpan& line, std::size_t hit) {
    if (file.original_lines.empty()) file.original_lines = split_lines(file.original);
    const auto line_count = static_cast<std::int64_t>(file.original_lines.size());
    std::string_view prefix = file.compared.substr(line.begin, hit - line.begin);
    const std::size_t column = file.original_valid || text::is_valid_utf8(prefix)
                                   ? text::byte_to_cp(prefix, prefix.size())
                                   : text::cp_len(text::decode_utf8_replace(prefix));
    ordered_json before = ordered_json::array();
    for (std::int64_t n = std::max<std::int64_t>(1, number - context_lines_); n < number; ++n) {
      before.push_back(context_entry(file, n));
    }
    ordered_json after = ordered_json::array();
    for (std::int64_t n = number + 1; n <= std::min(line_count, number + context_lines_); ++n) {
      after.push_back(context_entry(file, n));
    }
    std::optional<ordered_json> symbol = repository_._find_symbol_at_line(file.candidate.id, number);
    return {
        {"file", file.candidate.path},
        {"line", number},
        {"column", column},
        {"content", text::strip(shown_text(file, static_cast<std::size_t>(number - 1)))},
        {"context_before", std::move(before)},
        {"context_after", std::move(after)},
        {"language", file.candidate.language},
        {"component", file.candidate.component ? ordered_json(*file.candidate.component) : ordered_json()},
        {"symbol", symbol ? std::move(*symbol) : ordered_json()}};
  }

  Repository& repository_;
  bool is_regex_;
  bool case_sensitive_;
  std::int64_t context_lines_;
  std::int64_t page_size_;
  std::int64_t offset_;
  const CodeSearchLimits& limits_;
  std::string needle_;
  bool raw_bytes_ok_ = false;
  std::optional<utils::regex::Regex> regex_;

  std::int64_t total_matches_ = 0;
  std::int64_t skipped_ = 0;
  std::int64_t collected_ = 0;
  ordered_json matches_ = ordered_json::array();
  std::uint64_t bytes_read_ = 0;
  std::int64_t files_too_large_ = 0;
  std::int64_t regex_limit_hits_ = 0;
  bool stopped_ = false;
  bool incomplete_ = false;
  std::vector<std::string> warnings_;
};

}  // namespace

ordered_json Repository::search_code(std::string_view query, bool is_regex, std::string_view file_pattern,
                                     std::string_view component, bool case_sensitive,
                                     std::int64_t context_lines, std::int64_t limit, std::int64_t offset,
                                     bool source_only, const CodeSearchLimits& limits) {
  // A glob that the file listing refuses is refused here too: read as LIKE it would match nothing, and
  // an agent would take the empty answer for "not in the code".
  if (!file_pattern.empty()) {
    if (std::optional<std::string> error = _validate_fnmatch_pattern(file_pattern)) {
      return {{"error", *error}, {"matches", ordered_json::array()}, {"total_count", 0}};
    }
  }
  Params params;
  std::string sql =
      "SELECT f.id, f.path, f.language, c.name as component FROM files f "
      "LEFT JOIN components c ON f.component_id = c.id WHERE 1=1";
  if (!file_pattern.empty()) {
    sql += " AND f.path LIKE ?";
    params.emplace_back(_glob_to_like(file_pattern));
  }
  if (source_only) {
    for (std::string_view extension : DOC_EXTENSIONS) {
      sql += " AND f.path NOT LIKE ?";
      params.emplace_back("%" + std::string(extension));
    }
  }
  if (!component.empty()) {
    sql += " AND c.name = ?";
    params.emplace_back(std::string(component));
  }
  sql += " ORDER BY f.path";

  CodeSearch search(*this, query, is_regex, case_sensitive, context_lines, limit, offset, limits);
  if (std::optional<std::string> error = search.compile(query)) {
    return {{"error", "Invalid regex pattern: " + *error},
            {"matches", ordered_json::array()},
            {"total_count", 0}};
  }
  std::vector<Candidate> candidates;
  for (const Row& row : db->fetchall(sql, params)) {
    candidates.push_back({as_int(row[0]), as_text(row[1]), as_text(row[2]), as_optional_text(row[3])});
  }
  search.run(candidates);
  return search.result(query, is_regex, limit);
}

std::optional<ordered_json> Repository::_find_symbol_at_line(std::int64_t file_id, std::int64_t line) {
  std::optional<Row> row = db->fetchone(
      "SELECT name, kind, fqn FROM symbols WHERE file_id = ? AND start_line <= ? AND end_line >= ? "
      "ORDER BY (end_line - start_line) ASC LIMIT 1",
      {file_id, line, line});
  if (!row) return std::nullopt;
  return ordered_json{
      {"name", as_text((*row)[0])}, {"kind", as_text((*row)[1])}, {"fqn", as_text((*row)[2])}};
}

}  // namespace halvet_mordane::storage
