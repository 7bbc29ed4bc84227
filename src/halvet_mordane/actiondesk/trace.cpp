// Mapping a stack trace or log excerpt that an agent received onto indexed code: each file-and-line
// location in the text is looked up in the index under several spellings of its path, and the symbol
// around the line (the one the frame names, else the innermost) is reported, with its callers on request.
// The text is the agent's, parsed on the caller's thread: it is read within a byte cap, every pattern
// runs under PCRE2's match limits, and only a bounded number of locations costs index queries.

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/replyforms/members.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace text = utils::text;
namespace regex = utils::regex;

constexpr std::size_t kUnmatchedShownWithoutLocations = 20;
constexpr std::size_t kUnmatchedShown = 10;
constexpr std::size_t kDocstringShown = 200;
constexpr std::size_t kShownLineChars = 500;
constexpr std::size_t kMaxSearchedLineBytes = 500;
constexpr std::int64_t kCallersShown = 5;

// A trace line is a few hundred bytes; the backtracking of a pathological one stops well before it
// could hold the loop for long, and such a line then counts as not matched by that pattern.
constexpr regex::Limits kTraceLimits{.match_limit = 200'000, .depth_limit = 10'000, .heap_limit_kib = 4096};

journalkit::Logger& logger() {
  return journalkit::get_logger("halvet_mordane.actiondesk");
}

// One frame format: its pattern and which groups hold the file, the line and the function named in the
// frame (0: the format names none), and texts of which an ASCII line must hold one for the pattern to
// match at all: a cheap test that spares most lines the backtracking of most patterns.
struct TracePattern {
  regex::Regex pattern;
  std::size_t file;
  std::size_t line;
  std::size_t hint;
  std::vector<std::string_view> needs_one_of;
};

// Tried in this order on every line; the first that matches anywhere in the line decides.
const std::vector<TracePattern>& trace_patterns() {
  static const std::vector<TracePattern> patterns = [] {
    const auto compiled = [](std::string_view pattern) {
      return regex::Regex(pattern, regex::kIgnorecase, kTraceLimits);
    };
    return std::vector<TracePattern>{
        // Python
        {compiled(R"re(File ["\']?([^"\']+\.py)["\']?, line (\d+)(?:, in (<\w+>|\w+))?)re"),
         1,
         2,
         3,
         {".py"}},
        // JavaScript and TypeScript
        {compiled(
             R"re(at\s+(?:async\s+)?(?:([\w$.<>]+)\s+\()?((?:[A-Za-z]:)?[^\s(:]+\.(js|ts|jsx|tsx)):(\d+)(?::\d+)?\)?)re"),
         2,
         4,
         1,
         {".js", ".ts"}},
        // Java
        {compiled(R"re(at\s+[\w.$]+\.(\w+)\(((?:[A-Za-z]:)?[^:]+\.java):(\d+)\))re"), 2, 3, 1, {".java"}},
        // Go
        {compiled(R"re(((?:[A-Za-z]:)?[^\s:]+\.go):(\d+))re"), 1, 2, 0, {".go"}},
        // C#
        {compiled(R"re(at\s+[\w.]+\.(\w+)\([^)]*\)\s+in\s+((?:[A-Za-z]:)?[^:]+\.cs):line\s+(\d+))re"),
         2,
         3,
         1,
         {".cs"}},
        // Rust
        {compiled(R"re(((?:[A-Za-z]:)?[^\s:]+\.rs):(\d+))re"), 1, 2, 0, {".rs"}},
        // any "name.ext:line" or "name.ext line N"
        {compiled(R"re(((?:[A-Za-z]:)?[^\s:]+\.\w+)(?::|\s+line\s+)(\d+))re"), 1, 2, 0, {"."}},
    };
  }();
  return patterns;
}

struct Location {
  std::string file;  // as captured, not normalised
  std::int64_t line = 0;
  std::string hint;  // the function the frame names, or empty
};

// The line group holds decimal digits (of any script, as \d takes them). A number beyond the integer
// range saturates, and no symbol ends at that line.
std::int64_t line_number(std::string_view digits) {
  std::int64_t value = 0;
  for (const char32_t digit : text::to_u32(digits)) {
    const int decimal = text::decimal_value(digit);
    if (decimal < 0) break;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, decimal, &value)) {
      return std::numeric_limits<std::int64_t>::max();
    }
  }
  return value;
}

// Where a pattern fails, PCRE2 retries it from every position of the line and each try may scan to the
// line's end, so the work grows with the square of the line's length. Frames are short; only the head of
// a longer line is searched.
std::string_view searched_part(std::string_view line) {
  if (line.size() <= kMaxSearchedLineBytes) return line;
  return line.substr(0, text::cp_to_byte(line, text::byte_to_cp(line, kMaxSearchedLineBytes)));
}

// The line in ASCII lower case, or nothing when it holds other characters: case folding beyond ASCII
// (the long s, the Kelvin sign) could make a pattern match a text that the quick test misses.
std::optional<std::string> ascii_folded(std::string_view line) {
  std::string folded(line);
  for (char& c : folded) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool may_match(const TracePattern& format, const std::optional<std::string>& folded) {
  if (!folded) return true;
  return std::any_of(format.needs_one_of.begin(), format.needs_one_of.end(),
                     [&](std::string_view needed) { return folded->find(needed) != std::string::npos; });
}

std::optional<Location> parse_line(std::string_view whole_line) {
  const std::string_view line = searched_part(whole_line);
  const std::optional<std::string> folded = ascii_folded(line);
  for (const TracePattern& format : trace_patterns()) {
    if (!may_match(format, folded)) continue;
    std::optional<regex::Match> found;
    try {
      found = format.pattern.search(line);
    } catch (const regex::RegexLimitError&) {
      continue;
    }
    if (!found) continue;
    return Location{std::string(found->group(format.file)), line_number(found->group(format.line)),
                    format.hint != 0 ? std::string(found->group(format.hint)) : std::string()};
  }
  return std::nullopt;
}

struct ParsedTrace {
  std::vector<Location> locations;
  // Only as many as a result shows.
  std::vector<std::string> unmatched_lines;
};

// The first `kMaxTraceBytes` of the trace, ending at the last line feed within them so that no frame
// is read half (a cut "x.py:123" would name line 12); a single overlong line is cut at a character.
std::string_view capped(std::string_view trace, bool& cut) {
  cut = trace.size() > kMaxTraceBytes;
  if (!cut) return trace;
  const std::string_view head = trace.substr(0, kMaxTraceBytes + 1);
  const std::size_t last_feed = head.rfind('\n');
  if (last_feed != std::string_view::npos) return trace.substr(0, last_feed);
  return trace.substr(0, text::cp_to_byte(trace, text::byte_to_cp(trace, kMaxTraceBytes)));
}

ParsedTrace parse_trace(std::string_view body) {
  ParsedTrace parsed;
  std::size_t begin = 0;
  while (begin <= body.size()) {
    std::size_t end = body.find('\n', begin);
    if (end == std::string_view::npos) end = body.size();
    const std::string line = text::strip(body.substr(begin, end - begin));
    begin = end + 1;
    if (line.empty()) continue;
    if (std::optional<Location> location = parse_line(line)) {
      parsed.locations.push_back(std::move(*location));
    } else if (parsed.unmatched_lines.size() < kUnmatchedShownWithoutLocations) {
      parsed.unmatched_lines.push_back(line);
    }
  }
  return parsed;
}

std::string replace_backslashes(std::string value) {
  std::replace(value.begin(), value.end(), '\\', '/');
  return value;
}

// The spellings of a location's path tried in the index, in order: the path relative to the root (when
// it lies below it), the captured text, the text with "/" separators, and the file name alone.
std::vector<std::string> path_variants(const std::string& file,
                                       const std::optional<std::filesystem::path>& root) {
  const std::string normalized = replace_backslashes(file);
  std::vector<std::string> variants{file, normalized};
  if (root) {
    std::string root_text = replace_backslashes(root->string());
    if (!root_text.ends_with('/')) root_text += '/';
    const std::string rooted = "/" + text::lstrip(root_text, "/");
    if (normalized.starts_with(root_text)) {
      variants.insert(variants.begin(), normalized.substr(root_text.size()));
    } else if (normalized.starts_with(rooted)) {
      variants.insert(variants.begin(), normalized.substr(rooted.size()));
    }
  }
  if (const std::size_t slash = normalized.rfind('/'); slash != std::string::npos) {
    variants.push_back(normalized.substr(slash + 1));
  }
  return variants;
}

struct FoundFile {
  std::string path;
  std::optional<models::File> file;
};

// The first variant stored as such, else the first indexed path that ends with a variant. A failing
// suffix search only moves on to the next variant; a failing direct lookup is the store's error.
FoundFile find_file(storage::Repository& repository, const Location& location,
                    const std::vector<std::string>& variants) {
  for (const std::string& variant : variants) {
    if (std::optional<models::File> file = repository.get_file_by_path(variant))
      return {variant, std::move(file)};
    try {
      const storage::FileListing listing = repository.list_indexed_files({}, "**/" + variant, {}, false, 1);
      if (listing.error || listing.files.empty()) continue;
      const Json& first = listing.files.front();
      std::string path =
          first.contains("path") && first["path"].is_string() ? first["path"].get<std::string>() : "";
      if (path.empty()) continue;
      std::optional<models::File> file = repository.get_file_by_path(path);
      return {std::move(path), std::move(file)};
    } catch (const std::exception& error) {
      logger().warning("Index lookup failed for %s: %s", location.file, std::string(error.what()));
    }
  }
  return {};
}

// The symbol the frame names when it encloses the line, else the enclosing symbol of the smallest span
// (the first of equal spans in the store's order).
const models::Symbol* symbol_at(const std::vector<models::Symbol>& symbols, const Location& location) {
  const models::Symbol* innermost = nullptr;
  for (const models::Symbol& symbol : symbols) {
    if (symbol.start_line() > location.line || location.line > symbol.end_line()) continue;
    if (!location.hint.empty() && location.hint == symbol.name()) return &symbol;
    if (!innermost ||
        symbol.end_line() - symbol.start_line() < innermost->end_line() - innermost->start_line()) {
      innermost = &symbol;
    }
  }
  return innermost;
}

Json symbol_record(const models::Symbol& symbol) {
  Json docstring = nullptr;
  if (const std::optional<std::string>& doc = symbol.docstring()) {
    docstring = text::cp_len(*doc) > kDocstringShown ? text::cp_cut(*doc, kDocstringShown) + "..." : *doc;
  }
  replyforms::Members record(7);
  record.add("fqn", symbol.fqn());
  record.add("name", symbol.name());
  record.add("kind", symbol.kind());
  record.add("start_line", symbol.start_line());
  record.add("end_line", symbol.end_line());
  record.add("signature", symbol.signature() ? Json(*symbol.signature()) : Json(nullptr));
  record.add("docstring", std::move(docstring));
  return record.take();
}

Json unmatched_entry(std::string_view file, std::int64_t line, std::string_view reason) {
  replyforms::Members entry(4);
  entry.add("file", file);
  entry.add("line", line);
  entry.add("matched", false);
  entry.add("reason", reason);
  return entry.take();
}

std::int64_t entry_tokens(const Json& entry) {
  utils::pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return estimate_tokens(utils::pyjson::dumps(entry, options));
}

// A shown line is cut, so that a pasted log of one huge line does not come back whole.
Json first_lines(const std::vector<std::string>& lines, std::size_t count) {
  Json shown = Json::array();
  for (std::size_t i = 0; i < lines.size() && i < count; ++i) {
    const bool long_line = text::cp_len(lines[i]) > kShownLineChars;
    shown.push_back(long_line ? text::cp_cut(lines[i], kShownLineChars) + "..." : lines[i]);
  }
  return shown;
}

// What a cap left out, in the words the agent reads.
void add_truncation(Json& result, bool trace_cut, bool locations_cut) {
  if (!trace_cut && !locations_cut) return;
  std::vector<std::string> notes;
  if (trace_cut)
    notes.push_back("only the first " + std::to_string(kMaxTraceBytes) + " bytes of the trace were read");
  if (locations_cut)
    notes.push_back("only the first " + std::to_string(kMaxMappedLocations) + " locations were mapped");
  result["truncated"] = true;
  result["truncation"] = text::join(notes, "; ");
}

}  // namespace

Json handle_map_trace_to_symbols(storage::Repository& repository, std::string_view trace,
                                 bool include_callers, std::int64_t token_budget,
                                 std::optional<std::filesystem::path> _repo_root) {
  bool trace_cut = false;
  const std::string body = text::strip(capped(trace, trace_cut));
  if (body.empty()) {
    return {{"error", "Trace is required"}, {"matches", Json::array()}, {"unmatched_lines", Json::array()}};
  }
  const ParsedTrace parsed = parse_trace(body);
  if (parsed.locations.empty()) {
    Json result{{"matches", Json::array()},
                {"unmatched_lines", first_lines(parsed.unmatched_lines, kUnmatchedShownWithoutLocations)},
                {"total_parsed", 0},
                {"total_matched", 0},
                {"tokens_used", 0},
                {"message", "No recognizable stack trace patterns found"}};
    add_truncation(result, trace_cut, false);
    return result;
  }

  Json matches = Json::array();
  std::int64_t tokens_used = 0;
  std::int64_t total_matched = 0;
  std::size_t mapped = 0;
  bool over_budget = false;
  for (; mapped < parsed.locations.size() && mapped < kMaxMappedLocations && !over_budget; ++mapped) {
    const Location& location = parsed.locations[mapped];
    const FoundFile found = find_file(repository, location, path_variants(location.file, _repo_root));
    if (!found.file || found.path.empty()) {
      matches.push_back(unmatched_entry(location.file, location.line, "File not found in index"));
      continue;
    }
    if (!found.file->id()) {
      matches.push_back(unmatched_entry(location.file, location.line, "File has no ID in index"));
      continue;
    }
    const std::vector<models::Symbol> symbols = repository.get_symbols_by_file(*found.file->id());
    const models::Symbol* symbol = symbol_at(symbols, location);
    if (!symbol) {
      matches.push_back(unmatched_entry(found.path, location.line, "No symbol found at this line"));
    } else {
      replyforms::Members entry(5);
      entry.add("file", found.path);
      entry.add("line", location.line);
      entry.add("matched", true);
      entry.add("symbol", symbol_record(*symbol));
      if (include_callers && symbol->id()) {
        storage::Repository::CallerPage callers = repository.get_callers(*symbol->id(), 1, kCallersShown);
        Json shown = Json::array();
        for (std::size_t i = 0; i < callers.items.size() && i < static_cast<std::size_t>(kCallersShown);
             ++i) {
          shown.push_back(std::move(callers.items[i]));
        }
        entry.add("callers", std::move(shown));
      }
      Json built = entry.take();
      tokens_used += entry_tokens(built);
      matches.push_back(std::move(built));
      ++total_matched;
    }
    over_budget = tokens_used > token_budget;
  }

  Json result{{"matches", std::move(matches)},
              {"unmatched_lines", first_lines(parsed.unmatched_lines, kUnmatchedShown)},
              {"total_parsed", parsed.locations.size()},
              {"total_matched", total_matched},
              {"tokens_used", tokens_used}};
  add_truncation(result, trace_cut, !over_budget && mapped < parsed.locations.size());
  return result;
}

}  // namespace halvet_mordane::actiondesk
