// Code text search: the working-tree text of the indexed files, searched line by line for a literal
// or a regular expression.
//
// Literal search never goes through a regular-expression engine: the whole file is searched for the
// needle (text::find_bytes) and only the lines that hold a hit are located, so a file without a hit
// costs one pass of that search. That works because a line never holds a line boundary, so a needle without
// one can only occur inside a line, and because a valid UTF-8 needle found in raw bytes is found at the same
// place in the text decoded with replacement characters (an ill-formed sequence never swallows the
// lead byte of a well-formed one). Files are decoded only where that argument does not hold: for
// regular expressions, for case-insensitive search, and for a needle that itself holds U+FFFD.
//
// The files are read and searched on several threads at once, each taking the next file in path
// order, and one thread (the caller's) takes their findings in path order: it alone keeps the counters,
// the caps and the page, so the answer is the one a single pass in path order gives. What a searching
// thread hands over for most files is only a tally (matching lines, and where lines ran into the
// backtracking limit); a file whose matches fall on the page is searched once more by the caller in
// the single-pass way, which locates lines, context and columns.
//
// A regular expression without flags is read for the text every match must hold (utils/
// regex_requirement): literals, one of which every match holds wherever it sits in the match, or a run of
// bytes from one set. The tally looks for that text (for literals, over the whole file) and runs
// the pattern only on the lines that hold it. A line without it cannot match; it cannot run into the
// backtracking limit either unless it is long, since the requirement bounds the work of an attempt on
// such a line by the ways the parts before the required text can match. Lines long enough to reach the
// limit by that bound are run through the pattern as well, so the limit's warnings stay the same too.

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/file_store.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/regex_requirement.h"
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

#if defined(__SSE2__)

// The start of the next line boundary at or after `from`, or text.size(). Sixteen bytes at once: only
// the bytes that can begin a boundary (0x0A..0x0D, 0x1C..0x1E, and the lead bytes 0xC2 and 0xE2 of
// U+0085, U+2028 and U+2029) are looked at one by one, so tabs and other text pass at full speed.
std::size_t next_boundary(std::string_view text, std::size_t from) {
  const __m128i control_low = _mm_set1_epi8(0x0A);
  const __m128i control_span = _mm_set1_epi8(0x0D - 0x0A);
  const __m128i separator_low = _mm_set1_epi8(0x1C);
  const __m128i separator_span = _mm_set1_epi8(0x1E - 0x1C);
  const __m128i lead_c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i lead_e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  // True (all ones) where low <= byte <= low + span, as unsigned bytes.
  const auto in_range = [](__m128i bytes, __m128i low, __m128i span) {
    const __m128i shifted = _mm_sub_epi8(bytes, low);
    return _mm_cmpeq_epi8(_mm_min_epu8(shifted, span), shifted);
  };
  std::size_t i = from;
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i candidates =
        _mm_or_si128(_mm_or_si128(in_range(bytes, control_low, control_span),
                                  in_range(bytes, separator_low, separator_span)),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, lead_c2), _mm_cmpeq_epi8(bytes, lead_e2)));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(candidates)); mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (line_boundary_length(text, at) != 0) return at;
    }
  }
  for (; i < text.size(); ++i) {
    if (line_boundary_length(text, i) != 0) return i;
  }
  return text.size();
}

#else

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

#endif

// The start of the line that holds the byte at `position`, which is no part of a line boundary: the
// first byte after the boundary before it. A byte sequence ends a boundary exactly when
// line_boundary_length finds one starting there, since no boundary begins inside another.
std::size_t line_begin_before(std::string_view text, std::size_t position) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t q = position; q > 0; --q) {
    const unsigned char last = at(q - 1);
    if ((last >= 0x0A && last <= 0x0D) || (last >= 0x1C && last <= 0x1E)) return q;
    if (last == 0x85 && q >= 2 && at(q - 2) == 0xC2) return q;
    if ((last == 0xA8 || last == 0xA9) && q >= 3 && at(q - 2) == 0x80 && at(q - 3) == 0xE2) return q;
  }
  return 0;
}

// The start of the line after the one that ends at `end` (a boundary, or the end of the text).
std::size_t after_boundary(std::string_view text, std::size_t end) {
  return end == text.size() ? end : end + line_boundary_length(text, end);
}

struct LineSpan {
  std::size_t begin;
  std::size_t end;  // boundary excluded
};

// Every line of `text` as text::splitlines cuts it: a boundary at the very end adds no empty line.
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

// Finds, from increasing positions, the next place where any of a few literals occurs in a text; each
// literal is looked for again only once the search has passed its last occurrence.
class LiteralFinder {
 public:
  LiteralFinder(std::string_view text, const std::vector<std::string>& literals)
      : text_(text), literals_(literals), next_(literals.size(), 0), looked_(literals.size(), false) {}

  // The first occurrence at or after `from` of any literal, or text.size().
  std::size_t next(std::size_t from) {
    std::size_t first = text_.size();
    for (std::size_t k = 0; k < literals_.size(); ++k) {
      if (!looked_[k] || next_[k] < from) {
        next_[k] = std::min(text::find_bytes(text_, literals_[k], from), text_.size());
        looked_[k] = true;
      }
      first = std::min(first, next_[k]);
    }
    return first;
  }

 private:
  std::string_view text_;
  const std::vector<std::string>& literals_;
  std::vector<std::size_t> next_;
  std::vector<bool> looked_;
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

  // What one read found out. The caps are applied by `outcome`, in the order of the pass through the
  // files, since what the search may still read in all depends on the files before.
  struct Reading {
    enum class Kind { kMissing, kOpened, kFailed, kRead };
    Kind kind = Kind::kMissing;  // kOpened: larger than the per-file cap, so not read
    std::uint64_t opened_size = 0;
  };

  // May be called from several threads at once.
  Reading read(const std::string& relative, std::uint64_t max_file_bytes, std::string& content) const {
    utils::safe_open::OpenedFile opened;
    try {
      opened = root_->open_regular(relative);
    } catch (const std::exception&) {
      return {};
    }
    if (opened.size > max_file_bytes) return {Reading::Kind::kOpened, opened.size};
    if (!read_all(opened.fd.get(), opened.size, max_file_bytes, content))
      return {Reading::Kind::kFailed, opened.size};
    return {Reading::Kind::kRead, opened.size};
  }

  static Outcome outcome(const Reading& reading, std::uint64_t content_size, std::uint64_t max_file_bytes,
                         std::uint64_t budget) {
    if (reading.kind == Reading::Kind::kMissing) return Outcome::kSkipped;
    if (reading.opened_size > max_file_bytes) return Outcome::kTooLarge;
    if (reading.opened_size > budget) return Outcome::kOverBudget;
    if (reading.kind != Reading::Kind::kRead) return Outcome::kSkipped;
    // A file that grew while it was read is held to the same caps.
    if (content_size > max_file_bytes) return Outcome::kTooLarge;
    if (content_size > budget) return Outcome::kOverBudget;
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
  CodeSearch(FileStore& repository, std::string_view query, bool is_regex, bool case_sensitive,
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
      regex_.emplace(query, case_sensitive_ ? 0U : utils::regex::kIgnorecase, bounds);
    } catch (const utils::regex::RegexError& error) {
      return std::string(error.what());
    }
    if (regex_->flags() == 0) {
      required_ = utils::regex::required_text(query);
      long_line_ = required_.shortest_at_risk(limits_.regex_match_limit);
      // A requirement that no line can be passed over by is no use.
      if (long_line_ == 0) required_ = {};
    }
    return std::nullopt;
  }

  void run(const std::vector<Candidate>& candidates) {
    // A needle that holds a line boundary cannot occur inside any line.
    if (!is_regex_ && next_boundary(needle_, 0) != needle_.size()) return;
    const TreeReader reader(repository_.repo_root());
    if (!reader.root_open()) {
      incomplete("the repository root " + repository_.repo_root().string() + " cannot be opened");
      return;
    }
    std::vector<FileTally> tallies(candidates.size());
    page_open_ = page_size_ > 0;
    const std::size_t threads = thread_count(candidates.size());
    if (threads <= 1) {
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!may_read_more()) return;
        tally_file(candidates[i], reader, tallies[i]);
        if (!take(candidates[i], reader, tallies[i])) return;
      }
      return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancelled{false};
    const auto work = [&] {
      for (std::size_t i = next.fetch_add(1);
           i < candidates.size() && !cancelled.load(std::memory_order_relaxed); i = next.fetch_add(1)) {
        tally_file(candidates[i], reader, tallies[i]);
        tallies[i].ready.store(true, std::memory_order_release);
        tallies[i].ready.notify_one();
      }
    };
    std::vector<std::jthread> pool;
    // However this pass ends, the searching threads stop taking files and are joined before the
    // tallies they write go away.
    struct Stop {
      std::atomic<bool>& cancelled;
      std::vector<std::jthread>& pool;
      ~Stop() {
        cancelled = true;
        pool.clear();
      }
    } stop{cancelled, pool};
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!may_read_more()) return;
      tallies[i].ready.wait(false, std::memory_order_acquire);
      if (!take(candidates[i], reader, tallies[i])) return;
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

  // --- the pass in path order (the caller's thread) ---

  // What a searching thread found in one file.
  struct FileTally {
    TreeReader::Reading reading{};
    std::uint64_t content_size = 0;
    std::int64_t matches = 0;
    // For each line that ran into the backtracking limit, in line order: the matching lines before it.
    std::vector<std::int64_t> limit_hits{};
    std::string content{};  // kept while the page may still take matches of this file
    bool kept = false;
    std::uint64_t reserved = 0;  // of kept_bytes_
    std::exception_ptr failure{};
    std::atomic<bool> ready{false};
  };

  std::size_t thread_count(std::size_t files) const {
    constexpr std::size_t kFilesPerThread = 8;
    constexpr std::size_t kMaxThreads = 32;
    std::size_t threads = limits_.threads > 0 ? static_cast<std::size_t>(limits_.threads)
                                              : std::max(1U, std::thread::hardware_concurrency());
    threads = std::min({threads, kMaxThreads, (files + kFilesPerThread - 1) / kFilesPerThread});
    return threads;
  }

  bool may_read_more() {
    if (files_read_ < limits_.max_files) return true;
    incomplete("stopped after " + std::to_string(files_read_) + " files");
    return false;
  }

  // Takes the next file's tally into the counters and the page; false once the search stops.
  bool take(const Candidate& candidate, const TreeReader& reader, FileTally& tally) {
    if (tally.failure) std::rethrow_exception(tally.failure);
    switch (TreeReader::outcome(tally.reading, tally.content_size, limits_.max_file_bytes,
                                limits_.max_total_bytes - bytes_read_)) {
      case TreeReader::Outcome::kSkipped:
        return true;
      case TreeReader::Outcome::kTooLarge:
        ++files_too_large_;
        return true;
      case TreeReader::Outcome::kOverBudget:
        incomplete("stopped after reading " + std::to_string(bytes_read_) + " bytes");
        return false;
      case TreeReader::Outcome::kRead:
        break;
    }
    ++files_read_;
    bytes_read_ += tally.content_size;
    if (collected_ < page_size_ && tally.matches > std::max<std::int64_t>(0, offset_ - skipped_)) {
      // Some of this file's matches go on the page: search it the single-pass way.
      std::string reread;
      if (!tally.kept && reader.read(candidate.path, limits_.max_file_bytes, reread).kind ==
                             TreeReader::Reading::Kind::kRead) {
        tally.content = std::move(reread);
        tally.kept = true;
      }
      if (tally.kept) {
        search_file(candidate, tally.content);
      } else {
        replay(tally);  // gone since it was counted
      }
    } else {
      replay(tally);
    }
    release(tally);
    if (collected_ >= page_size_ || stopped_) page_open_.store(false, std::memory_order_relaxed);
    return !stopped_;
  }

  // Counts a file's matches and limit hits as the single pass would have met them.
  void replay(const FileTally& tally) {
    std::int64_t counted = 0;
    for (const std::int64_t before : tally.limit_hits) {
      count_matches(before - counted);
      counted = before;
      if (++regex_limit_hits_ >= limits_.max_regex_limit_hits) {
        stop_at_limit();
        return;
      }
    }
    count_matches(tally.matches - counted);
  }

  // Matches that are counted and, while the offset is not reached, skipped; never collected.
  void count_matches(std::int64_t count) {
    total_matches_ += count;
    skipped_ += std::min(count, std::max<std::int64_t>(0, offset_ - skipped_));
  }

  void stop_at_limit() {
    incomplete("the pattern ran into its backtracking limit " + std::to_string(regex_limit_hits_) +
               " times and the search was stopped");
    stopped_ = true;
  }

  void release(FileTally& tally) {
    kept_bytes_.fetch_sub(tally.reserved);
    std::string().swap(tally.content);
    tally.kept = false;
    tally.reserved = 0;
  }

  // --- tallies (any searching thread; reads only what the search was set up with) ---

  // What the searching threads keep of matching files for the page, at most, in all.
  static constexpr std::uint64_t kKeptBytesCap = 64ULL << 20;

  void tally_file(const Candidate& candidate, const TreeReader& reader, FileTally& tally) {
    try {
      std::string content;
      tally.reading = reader.read(candidate.path, limits_.max_file_bytes, content);
      if (tally.reading.kind != TreeReader::Reading::Kind::kRead) return;
      tally.content_size = content.size();
      if (content.size() > limits_.max_file_bytes) return;  // left out: the pass says so
      tally_content(content, tally);
      if (tally.matches > 0 && page_open_.load(std::memory_order_relaxed) && reserve(content.size())) {
        tally.reserved = content.size();
        tally.content = std::move(content);
        tally.kept = true;
      }
    } catch (...) {
      tally.failure = std::current_exception();
    }
  }

  bool reserve(std::uint64_t bytes) {
    if (bytes > kKeptBytesCap) return false;
    if (kept_bytes_.fetch_add(bytes) + bytes <= kKeptBytesCap) return true;
    kept_bytes_.fetch_sub(bytes);
    return false;
  }

  void tally_content(const std::string& content, FileTally& tally) const {
    std::string decoded;
    std::string lowered;
    const std::string_view compared = prepare(content, decoded, lowered).compared;
    if (is_regex_) {
      switch (required_.kind) {
        case utils::regex::Requirement::Kind::kNone:
          tally_lines(compared, 0, compared.size(), 0, tally);
          break;
        case utils::regex::Requirement::Kind::kLiterals:
          tally_lines_with_literals(compared, tally);
          break;
        case utils::regex::Requirement::Kind::kRun:
          tally_lines_with_run(compared, tally);
          break;
      }
    } else if (needle_.empty()) {
      for (std::size_t begin = 0; begin < compared.size();
           begin = after_boundary(compared, next_boundary(compared, begin)))
        ++tally.matches;
    } else {
      for (std::size_t from = 0; from < compared.size();) {
        const std::size_t found = text::find_bytes(compared, needle_, from);
        if (found == std::string_view::npos) return;
        ++tally.matches;
        from = next_boundary(compared, found);
      }
    }
  }

  // Runs the pattern on the lines of [from, to) (line starts) that are at least `min_length` bytes
  // long; false once this file alone has run into the limit as often as the search allows.
  bool tally_lines(std::string_view text, std::size_t from, std::size_t to, std::size_t min_length,
                   FileTally& tally) const {
    for (std::size_t begin = from; begin < to;) {
      const std::size_t end = next_boundary(text, begin);
      if (end - begin >= min_length && !tally_line(text.substr(begin, end - begin), tally)) return false;
      begin = after_boundary(text, end);
    }
    return true;
  }

  // Only the lines that hold one of the pattern's required literals can match; the lines between them
  // are run through the pattern only when they are long enough to reach the backtracking limit.
  void tally_lines_with_literals(std::string_view text, FileTally& tally) const {
    LiteralFinder finder(text, required_.literals);
    std::size_t begin = 0;  // the first line not looked at yet
    for (;;) {
      const std::size_t hit = finder.next(begin);
      const bool found = hit < text.size();
      const std::size_t line_begin = found ? line_begin_before(text, hit) : text.size();
      if (line_begin - begin >= long_line_ && !tally_lines(text, begin, line_begin, long_line_, tally))
        return;
      if (!found) return;
      const std::size_t end = next_boundary(text, hit);
      if (!tally_line(text.substr(line_begin, end - line_begin), tally)) return;
      begin = after_boundary(text, end);
    }
  }

  // Only the lines that hold the required run of bytes can match, and the long ones can reach the limit.
  void tally_lines_with_run(std::string_view text, FileTally& tally) const {
    for (std::size_t begin = 0; begin < text.size();) {
      const std::size_t end = next_boundary(text, begin);
      const std::string_view line = text.substr(begin, end - begin);
      if ((line.size() >= long_line_ || required_.held_by(line)) && !tally_line(line, tally)) return;
      begin = after_boundary(text, end);
    }
  }

  bool tally_line(std::string_view line, FileTally& tally) const {
    try {
      if (regex_->search(line)) ++tally.matches;
    } catch (const utils::regex::RegexLimitError&) {
      tally.limit_hits.push_back(tally.matches);
      // The pass stops at that many hits whatever the files before brought.
      if (static_cast<std::int64_t>(tally.limit_hits.size()) >= limits_.max_regex_limit_hits) return false;
    }
    return true;
  }

  // The text of one file as searched, and what the page is built from.
  struct FileText {
    const Candidate& candidate;
    std::string_view original;  // raw bytes, or the decoded text
    bool original_valid;        // false: raw bytes that are not UTF-8, decoded line by line when shown
    std::string_view compared;  // `original`, or its lower-cased form
    std::vector<LineSpan> original_lines{};
  };

  struct PreparedText {
    std::string_view original;
    bool original_valid;
    std::string_view compared;
  };

  // The text as compared, in `decoded` and `lowered` where it is not the content itself.
  PreparedText prepare(const std::string& content, std::string& decoded, std::string& lowered) const {
    std::string_view original = content;
    bool valid = true;
    if (raw_bytes_ok_) {
      valid = false;  // not checked: lines are decoded when shown
    } else if (!text::is_valid_utf8(content)) {
      decoded = text::decode_utf8_replace(content);
      original = decoded;
    }
    std::string_view compared = original;
    if (!case_sensitive_ && !is_regex_) {
      lowered = text::lower(original);
      compared = lowered;
    }
    return {original, valid, compared};
  }

  void search_file(const Candidate& candidate, const std::string& content) {
    std::string decoded;
    std::string lowered;
    const PreparedText prepared = prepare(content, decoded, lowered);
    FileText file{candidate, prepared.original, prepared.original_valid, prepared.compared};
    if (is_regex_) {
      search_regex(file);
    } else if (needle_.empty()) {
      std::int64_t number = 0;
      for (const LineSpan& line : split_lines(file.compared)) {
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
      const std::size_t hit = text::find_bytes(text, needle_, from);
      if (hit == std::string_view::npos) return;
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
          stop_at_limit();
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

  FileStore& repository_;
  bool is_regex_;
  bool case_sensitive_;
  std::int64_t context_lines_;
  std::int64_t page_size_;
  std::int64_t offset_;
  const CodeSearchLimits& limits_;
  std::string needle_;
  bool raw_bytes_ok_ = false;
  std::optional<utils::regex::Regex> regex_;
  utils::regex::Requirement required_{};
  std::size_t long_line_ = 0;  // lines without the required text this long may reach the limit

  // Shared with the searching threads.
  std::atomic<bool> page_open_{false};  // false once no later file can add to the page
  std::atomic<std::uint64_t> kept_bytes_{0};

  std::int64_t files_read_ = 0;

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

ordered_json FileStore::search_code(std::string_view query, bool is_regex, std::string_view file_pattern,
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

std::optional<ordered_json> FileStore::_find_symbol_at_line(std::int64_t file_id, std::int64_t line) {
  std::optional<Row> row = db->fetchone(
      "SELECT name, kind, fqn FROM symbols WHERE file_id = ? AND start_line <= ? AND end_line >= ? "
      "ORDER BY (end_line - start_line) ASC LIMIT 1",
      {file_id, line, line});
  if (!row) return std::nullopt;
  return ordered_json{
      {"name", as_text((*row)[0])}, {"kind", as_text((*row)[1])}, {"fqn", as_text((*row)[2])}};
}

}  // namespace halvet_mordane::storage
