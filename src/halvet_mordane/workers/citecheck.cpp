// The citation check: each citation of a line judged against the index and the cited file, then the
// failed ones corrected in place or cut out with the smallest piece of prose that still reads well.

#include "halvet_mordane/workers/citecheck.h"

#include <algorithm>
#include <utility>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/writing.h"

namespace halvet_mordane::workers {

namespace {

// A cited file is read to count its lines; a larger one keeps an unknown length rather than costing
// the memory.
constexpr std::uint64_t kMaxCitedFileBytes = 8 * 1024 * 1024;
// Enough places of one name to find the one in the cited file among a handful of namesakes.
constexpr std::int64_t kMaxPlacesPerName = 50;

// What a citation-like bracket holds up to its first comma: only that entry is ever a citation.
const utils::regex::Regex& bracket_re() {
  static const utils::regex::Regex pattern(R"(\[([^\]\n]*:L?\d[^\]\n]*)\])");
  return pattern;
}

std::string norm_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::optional<std::int64_t> line_number(std::string_view digits) {
  try {
    return utils::text::parse_int(digits);
  } catch (const utils::ValueError&) {
    return std::nullopt;
  }
}

bool is_word_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool holds_word(std::string_view line, std::string_view word) {
  for (std::size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
    const bool starts = at == 0 || !is_word_byte(line[at - 1]);
    const std::size_t end = at + word.size();
    if (starts && (end == line.size() || !is_word_byte(line[end]))) return true;
  }
  return false;
}

// The name a backticked identifier stands for, as the claim check reads it: its last dotted part; file
// names are not symbols.
std::optional<std::string> symbol_name(std::string_view token) {
  std::string lower = utils::text::lower(token);
  for (std::string_view ext : _SKIP_IDENT_EXTS) {
    if (lower.ends_with(ext)) return std::nullopt;
  }
  const std::size_t dot = token.rfind('.');
  std::string name(dot == std::string_view::npos ? token : token.substr(dot + 1));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string citation_token(std::string_view path, std::int64_t first, std::int64_t last) {
  std::string token = "[" + std::string(path) + ":L" + std::to_string(first);
  if (last != first) token += "-L" + std::to_string(last);
  return token + "]";
}

// One citation found on a line: where its bracket stands, what it cites, the identifier it is
// attached to, and what the check made of it.
struct Found {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string token;
  std::string path;
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool overflow = false;  // a line number beyond any integer
  std::optional<std::string> symbol;
  std::optional<CitationProblem> problem;
};

bool is_sentence_end(std::string_view line, std::size_t at) {
  if (line[at] != '.' && line[at] != '!' && line[at] != '?') return false;
  return at + 1 == line.size() || line[at + 1] == ' ' || line[at + 1] == '\t';
}

// Where the prose of a line starts: after its indentation, a list marker or a quote marker.
std::size_t prose_start(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '>')) ++at;
  if (at + 1 < line.size() && (line[at] == '-' || line[at] == '*' || line[at] == '+') && line[at + 1] == ' ')
    return at + 2;
  std::size_t digits = at;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) != 0) ++digits;
  if (digits > at && digits + 1 < line.size() && (line[digits] == '.' || line[digits] == ')') &&
      line[digits + 1] == ' ')
    return digits + 2;
  return at;
}

std::pair<std::size_t, std::size_t> sentence_around(std::string_view line, std::size_t from, std::size_t to) {
  const std::size_t floor = prose_start(line);
  std::size_t start = from;
  while (start > floor && !is_sentence_end(line, start - 1)) --start;
  while (start < from && line[start] == ' ') ++start;
  std::size_t end = to;
  while (end < line.size() && !is_sentence_end(line, end)) ++end;
  if (end < line.size()) ++end;
  while (end < line.size() && line[end] == ' ') ++end;
  return {start, end};
}

bool only_separators(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == ',' || c == ';'; });
}

// The piece of the line to cut for a failed citation: the citation alone beside a citation that
// stays or in a heading, else its parenthesis, its table cell, its clause, or its whole sentence.
std::pair<std::size_t, std::size_t> cut_for(std::string_view line, const std::vector<Found>& found,
                                            std::size_t index, bool* blank_cell) {
  const Found& f = found[index];
  const std::size_t lead = line.find_first_not_of(" \t");
  if (lead != std::string_view::npos && line[lead] == '#') return {f.start, f.end};
  if (index > 0 && !found[index - 1].problem.has_value() &&
      only_separators(line.substr(found[index - 1].end, f.start - found[index - 1].end)))
    return {found[index - 1].end, f.end};
  if (index + 1 < found.size() && !found[index + 1].problem.has_value() &&
      only_separators(line.substr(f.end, found[index + 1].start - f.end)))
    return {f.start, found[index + 1].start};
  if (lead != std::string_view::npos && line[lead] == '|') {
    const std::size_t open = line.rfind('|', f.start);
    const std::size_t close = line.find('|', f.end);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      *blank_cell = true;
      return {open + 1, close};
    }
  }
  const auto [sentence_start, sentence_end] = sentence_around(line, f.start, f.end);
  const std::string_view sentence = line.substr(sentence_start, sentence_end - sentence_start);
  const std::size_t local = f.start - sentence_start;
  const std::size_t open = sentence.rfind('(', local);
  if (open != std::string_view::npos && sentence.find(')', open) >= local) {
    const std::size_t close = sentence.find(')', f.end - sentence_start);
    if (close != std::string_view::npos && sentence.find('(', f.end - sentence_start) > close) {
      std::size_t from = sentence_start + open;
      if (from > 0 && line[from - 1] == ' ') --from;
      return {from, sentence_start + close + 1};
    }
  }
  const std::size_t before = sentence.rfind(';', local);
  const std::size_t after = sentence.find(';', f.end - sentence_start);
  if (after != std::string_view::npos) {
    // A middle clause goes with the semicolon that closed it; the first one with the blank after it too.
    if (before != std::string_view::npos) return {sentence_start + before + 1, sentence_start + after + 1};
    std::size_t to = after + 1;
    while (to < sentence.size() && sentence[to] == ' ') ++to;
    return {sentence_start, sentence_start + to};
  }
  if (before != std::string_view::npos) {
    std::size_t to = sentence.size();
    while (to > 0 && sentence[to - 1] == ' ') --to;
    if (to > 0 && is_sentence_end(sentence.substr(0, to), to - 1)) --to;
    return {sentence_start + before, sentence_start + to};
  }
  return {sentence_start, sentence_end};
}

// A line is gone when nothing but its markers and punctuation is left of its prose.
bool emptied(std::string_view line) {
  const std::size_t start = prose_start(line);
  for (std::size_t at = start; at < line.size(); ++at) {
    const char c = line[at];
    if (c != ' ' && c != '\t' && c != '.' && c != ',' && c != ';' && c != ':' && c != '|' && c != '-')
      return false;
  }
  return true;
}

}  // namespace

std::string_view citation_fault_text(CitationFault fault) {
  switch (fault) {
    case CitationFault::missing_file:
      return "file not in the index";
    case CitationFault::inverted_range:
      return "range does not run forwards";
    case CitationFault::past_end:
      return "past the end of the file";
    case CitationFault::missing_symbol:
      return "symbol not in the index";
    case CitationFault::symbol_elsewhere:
      return "symbol is defined elsewhere";
  }
  return "invalid citation";
}

std::int64_t CitationRepair::removed() const {
  return std::count_if(problems.begin(), problems.end(),
                       [](const CitationProblem& p) { return !p.corrected_to.has_value(); });
}

std::int64_t CitationRepair::corrected() const {
  return static_cast<std::int64_t>(problems.size()) - removed();
}

CitationChecker::CitationChecker(storage::Repository& repository, std::filesystem::path repo_root)
    : repository_(repository), repo_root_(std::move(repo_root)) {}

std::string_view CitationChecker::FileFacts::line(std::size_t index) const {
  const std::size_t begin = (*line_starts)[index];
  const std::size_t feed = text.find('\n', begin);
  return std::string_view(text).substr(begin, feed == std::string::npos ? std::string::npos : feed - begin);
}

const CitationChecker::FileFacts& CitationChecker::facts(std::string_view path) {
  const std::string key = norm_path(path);
  if (const auto cached = files_.find(key); cached != files_.end()) return cached->second;
  FileFacts facts;
  if (const std::optional<models::File> file = repository_.get_file_by_path(key)) {
    facts.indexed = true;
    facts.indexed_path = file->path();
    try {
      facts.text = utils::safe_open::read_beneath(
          repo_root_, repo_root_ / std::filesystem::path(file->path()), kMaxCitedFileBytes);
      std::vector<std::size_t> starts;
      for (std::size_t at = 0; at < facts.text.size();) {
        starts.push_back(at);
        const std::size_t end = facts.text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
      }
      facts.line_starts = std::move(starts);
    } catch (const std::system_error&) {
      // Deleted since it was indexed, or unreadable: its length is unknown.
    } catch (const std::invalid_argument&) {
      // A link, a FIFO or a file too large to count: its length is unknown.
    }
  }
  return files_.emplace(key, std::move(facts)).first->second;
}

const std::vector<CitationChecker::SymbolPlace>& CitationChecker::places_of(const std::string& name) {
  if (const auto cached = symbols_.find(name); cached != symbols_.end()) return cached->second;
  std::vector<SymbolPlace> places;
  try {
    const auto found = repository_.search_symbols(name, {}, kMaxPlacesPerName, 0, true, true).items;
    // Keyed by symbol id.
    const auto paths = repository_.get_file_paths_batch(found);
    for (const models::Symbol& symbol : found) {
      const auto path = symbol.id() ? paths.find(*symbol.id()) : paths.end();
      if (path == paths.end() || symbol.name() != name) continue;
      places.push_back({path->second, symbol.start_line(), symbol.end_line()});
    }
  } catch (const std::exception&) {
    // A failed lookup knows no place: the citation is then judged by the cited lines alone.
    places.clear();
  }
  return symbols_.emplace(name, std::move(places)).first->second;
}

bool CitationChecker::named_in_lines(const FileFacts& file, const std::string& name, std::int64_t first,
                                     std::int64_t last) {
  if (!file.line_starts) return true;
  const std::int64_t count = file.line_total();
  const bool whole = first == 0 && last == 0;
  const std::int64_t from = whole ? 1 : std::max<std::int64_t>(1, first);
  const std::int64_t to = whole ? count : std::min(count, last);
  for (std::int64_t line = from; line <= to; ++line) {
    if (holds_word(file.line(static_cast<std::size_t>(line - 1)), name)) return true;
  }
  return false;
}

std::optional<std::int64_t> CitationChecker::line_count(std::string_view path) {
  const FileFacts& file = facts(path);
  if (!file.indexed || !file.line_starts) return std::nullopt;
  return file.line_total();
}

std::optional<CitationFault> CitationChecker::range_fault(std::string_view path, std::int64_t first,
                                                          std::int64_t last) {
  const FileFacts& file = facts(path);
  if (!file.indexed) return CitationFault::missing_file;
  if (first == 0 && last == 0) return std::nullopt;
  if (first < 1 || last < first) return CitationFault::inverted_range;
  if (file.line_starts && last > file.line_total()) return CitationFault::past_end;
  return std::nullopt;
}

// Walks the lines of a text outside fenced code and judges the citations of each.
struct CitationLineWalk {
  CitationChecker& checker;

  std::vector<Found> judge_line(std::string_view line) {
    std::vector<Found> found;
    bracket_re().for_each(line, [&](const utils::regex::Match& match) {
      const std::string_view content = match.group(1);
      const std::string entry = utils::text::strip(content.substr(0, content.find(',')));
      const std::string bracketed = "[" + entry + "]";
      const auto strict = _CITATION_RE().fullmatch(bracketed);
      if (!strict) return true;
      const std::optional<std::int64_t> first = line_number(strict->group(2));
      const std::optional<std::int64_t> last = strict->matched(3) ? line_number(strict->group(3)) : first;
      Found f;
      f.start = static_cast<std::size_t>(match.start());
      f.end = static_cast<std::size_t>(match.end());
      f.token = std::string(match.group(0));
      f.path = norm_path(strict->group(1));
      f.overflow = !first || !last;
      f.first = first.value_or(0);
      f.last = last.value_or(0);
      found.push_back(std::move(f));
      return true;
    });
    for (std::size_t index = 0; index < found.size(); ++index) {
      Found& f = found[index];
      const std::size_t floor = index == 0 ? 0 : found[index - 1].end;
      const auto [sentence_start, sentence_end] = sentence_around(line, f.start, f.end);
      const std::size_t from = std::max(floor, sentence_start);
      std::optional<std::string> symbol;
      _IDENT_RE().for_each(line.substr(from, f.start - from), [&](const utils::regex::Match& ident) {
        symbol = symbol_name(ident.group(1));
        return true;
      });
      f.symbol = std::move(symbol);
      f.problem = judge(f);
    }
    return found;
  }

  std::optional<CitationProblem> judge(const Found& f) {
    const CitationChecker::FileFacts& file = checker.facts(f.path);
    std::optional<CitationFault> fault = checker.range_fault(f.path, f.first, f.last);
    if (f.overflow && fault != CitationFault::missing_file) fault = CitationFault::past_end;
    std::string detail;
    if (fault == CitationFault::missing_file) {
      detail = f.path + " is not an indexed file";
    } else if (fault == CitationFault::inverted_range) {
      detail = "lines " + std::to_string(f.first) + " to " + std::to_string(f.last);
    } else if (fault == CitationFault::past_end) {
      detail = file.line_starts ? file.indexed_path + " has " + std::to_string(file.line_total()) + " lines"
                                : "a line number beyond any file";
    }
    const std::vector<CitationChecker::SymbolPlace>* places = nullptr;
    if (f.symbol) places = &checker.places_of(*f.symbol);
    if (!fault && f.symbol) {
      const bool defined_here = std::any_of(
          places->begin(), places->end(), [&](const auto& place) { return place.path == file.indexed_path; });
      if (!defined_here && !checker.named_in_lines(file, *f.symbol, f.first, f.last)) {
        fault = places->empty() ? CitationFault::missing_symbol : CitationFault::symbol_elsewhere;
        detail = places->empty() ? "no symbol " + *f.symbol + " in the index"
                                 : *f.symbol + " is defined in " + places->front().path;
      }
    }
    if (!fault) return std::nullopt;
    CitationProblem problem{f.token, *fault, std::move(detail), std::nullopt};
    if (places != nullptr && !places->empty()) {
      const auto here = std::find_if(places->begin(), places->end(),
                                     [&](const auto& place) { return place.path == file.indexed_path; });
      const CitationChecker::SymbolPlace& place = here != places->end() ? *here : places->front();
      problem.corrected_to = citation_token(place.path, place.start_line, place.end_line);
    }
    return problem;
  }

  // The line with its failed citations corrected or cut; nothing when the whole line should go.
  std::optional<std::string> repair_line(std::string_view line, std::vector<CitationProblem>& problems) {
    const std::vector<Found> found = judge_line(line);
    struct Edit {
      std::size_t start;
      std::size_t end;
      std::string text;
    };
    std::vector<Edit> edits;
    for (std::size_t index = 0; index < found.size(); ++index) {
      const Found& f = found[index];
      if (!f.problem) continue;
      problems.push_back(*f.problem);
      if (f.problem->corrected_to) {
        edits.push_back({f.start, f.end, *f.problem->corrected_to});
        continue;
      }
      bool blank_cell = false;
      auto [start, end] = cut_for(line, found, index, &blank_cell);
      if (blank_cell) {
        edits.push_back({start, end, " \u2014 "});
        continue;
      }
      // A cut that leaves a blank before punctuation or the line's end takes the blank too.
      if (start > 0 && line[start - 1] == ' ' &&
          (end == line.size() || std::string_view(" .,;:!?)").find(line[end]) != std::string_view::npos))
        --start;
      edits.push_back({start, end, ""});
    }
    if (edits.empty()) return std::string(line);
    // Wider cuts swallow the edits they hold; of overlapping ones the first wins.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::string out;
    std::size_t copied = 0;
    for (const Edit& edit : edits) {
      if (edit.end <= copied) continue;
      if (edit.start < copied) {
        // Overlaps the cut before it (a sentence cut beside the blank the previous one took): only a cut
        // goes on where the other ended; a replacement inside a cut went with it.
        if (!edit.text.empty()) continue;
      } else {
        out.append(line.substr(copied, edit.start - copied));
      }
      out += edit.text;
      copied = edit.end;
    }
    out.append(line.substr(copied));
    if (emptied(out) && !emptied(line)) return std::nullopt;
    return out;
  }

  template <typename OnLine>
  void walk(std::string_view text, OnLine&& on_line) {
    bool fenced = false;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      const bool last = end == std::string_view::npos;
      if (last) end = text.size();
      std::string_view line = text.substr(at, end - at);
      std::string_view ending = last ? std::string_view() : text.substr(end, 1);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        ending = last ? std::string_view("\r") : text.substr(end - 1, 2);
      }
      const bool fence = _FENCE_RE().match(line).has_value();
      on_line(line, ending, fenced || fence);
      if (fence) fenced = !fenced;
      at = last ? text.size() : end + 1;
    }
  }
};

std::vector<CitationProblem> CitationChecker::problems(std::string_view markdown) {
  CitationLineWalk walker{*this};
  std::vector<CitationProblem> out;
  walker.walk(markdown, [&](std::string_view line, std::string_view, bool code) {
    if (code) return;
    for (Found& f : walker.judge_line(line)) {
      if (f.problem) out.push_back(std::move(*f.problem));
    }
  });
  return out;
}

CitationRepair CitationChecker::repair(std::string_view markdown) {
  CitationLineWalk walker{*this};
  CitationRepair result;
  result.text.reserve(markdown.size());
  walker.walk(markdown, [&](std::string_view line, std::string_view ending, bool code) {
    if (code) {
      result.text.append(line);
      result.text.append(ending);
      return;
    }
    if (std::optional<std::string> kept = walker.repair_line(line, result.problems)) {
      result.text += *kept;
      result.text.append(ending);
    }
  });
  return result;
}

}  // namespace halvet_mordane::workers
