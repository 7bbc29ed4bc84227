// REPORT.md: a structural overview of one indexed repository that an agent reads in one file read.
//
// The document is a list of elements joined by line feeds; an empty element is a blank line and the
// list always ends with one, so the text ends with exactly one line feed. A section whose data is
// empty leaves no trace, heading included. Text from the repository (paths, names) goes through
// markdown_text or markdown_code, so that a crafted file name cannot start lines or spans of its own.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/briefsmith/snapshot.h"

namespace halvet_mordane::workers {

// --- repository text -------------------------------------------------------------------------------------

namespace {

// Only bytes 0x80 to 0xFF can need this mapping, as every byte below 0x80 is valid UTF-8 by
// itself. The range therefore starts at 0xDC00 + 0x80 and ends at 0xDC00 + 0xFF.
constexpr char32_t kFirstEscapedByte = 0xDC80;  // utils::text reads a byte that is no UTF-8 as U+DC00 + byte
constexpr char32_t kLastEscapedByte = 0xDCFF;

// Characters written as escapes: line breaks and other controls would end the line and let the text
// begin headings or lists of its own, bidirectional controls reorder what a reader sees, and a byte
// that is no UTF-8 would make the report none.
bool written_as_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c || c == 0x200e ||
         c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= kFirstEscapedByte && c <= kLastEscapedByte);
}

// Expects a character that written_as_escape accepts. The result is a backslash and letters or
// digits; Markdown treats a backslash before a letter as plain text, so a reader sees \n or \x1b
// literally, in running text as well as in a code span.
void append_escape(std::string& out, char32_t c) {
  if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c >= kFirstEscapedByte && c <= kLastEscapedByte) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c - 0xDC00));
  } else if (c < 0x100) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  }
}

// The characters a Markdown backslash escapes.
bool is_ascii_punctuation(char32_t c) {
  // The raw string literal keeps the quote and the backslash in the set readable without escapes
  // of their own.
  return std::u32string_view(UR"(!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~)").find(c) != std::u32string_view::npos;
}

// The position of the character that would make running text that begins a line open a block of
// its own (a heading, quote, list item or fence), or npos.
std::size_t block_marker(const std::u32string& text) {
  // The access to text[0] below needs at least one character.
  if (text.empty()) return std::u32string::npos;
  // The marker is the first character itself here. A fence of backticks or a leading "<" needs no
  // entry, because escaped() puts a backslash before those wherever they stand in running text.
  if (std::u32string_view(U"#>+-*~").find(text[0]) != std::u32string_view::npos) return 0;
  // An ordered list item is digits followed by "." or ")", and the delimiter is what must be
  // escaped, as a backslash before a digit would show up as a backslash. "12. notes" returns 2 and
  // ends up as "12\. notes"; "2048 notes" and a text of digits alone return npos.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')')) return digits;
  return std::u32string::npos;
}

// `text` with written_as_escape characters escaped; in running text also the characters that would
// open a code span, raw HTML, a block or a Markdown escape; "|" in a table cell.
std::string escaped(std::string_view text, bool running, bool table_cell) {
  // Working on code points rather than bytes lets the range tests see whole characters, and makes
  // the index from block_marker comparable with the loop index.
  const std::u32string characters = utils::text::to_u32(text);
  // Inside a code span nothing can open a block, so npos is used there, which no index in the loop
  // equals.
  const std::size_t marker = running ? block_marker(characters) : std::u32string::npos;
  std::string out;
  // A starting size only; escapes make the result longer than the input and the string then grows.
  out.reserve(text.size());
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const char32_t c = characters[i];
    if (written_as_escape(c)) {
      // The escape goes out as it is. Its own backslash is followed by a letter, so it must not be
      // doubled by the test further down.
      append_escape(out, c);
      continue;
    }
    // A backslash escapes the punctuation after it, so one that precedes punctuation (or whatever
    // the report writes next) is escaped itself.
    const bool before_punctuation = i + 1 == characters.size() || written_as_escape(characters[i + 1]) ||
                                    is_ascii_punctuation(characters[i + 1]);
    // A table splits its cells at "|" even inside a code span, so that escape applies to both
    // kinds of text. The others apply to running text only, because a backslash within a code span
    // is shown literally. In running text `a\b` stays unchanged, `a\_b` becomes `a\\_b`, and a
    // trailing backslash is doubled so that it cannot swallow what the report writes after it.
    if ((table_cell && c == '|') ||
        (running && (c == '`' || c == '<' || i == marker || (c == '\\' && before_punctuation)))) {
      out += '\\';
    }
    utils::text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

// For text placed straight into a line, such as names, kinds and layers. Pass table_cell as true
// for anything between the bars of a table row, or a "|" in the text would add a column.
std::string markdown_text(std::string_view text, bool table_cell) {
  return escaped(text, /*running=*/true, table_cell);
}

// Builds a code span whose fence is longer than any run of backticks in the content, so the
// content cannot close the span early. Content a`b has a longest run of 1 and gives ``a`b``.
std::string markdown_code(std::string_view text, bool table_cell) {
  const std::string content = escaped(text, /*running=*/false, table_cell);
  // Two adjacent backticks would not form a span at all, so an empty text is shown as a blank one.
  // The return also guards the front() and back() calls below.
  if (content.empty()) return "` `";
  std::size_t longest_run = 0;
  for (std::size_t at = content.find('`'); at != std::string::npos; at = content.find('`', at)) {
    // A run that reaches the end of the content makes find_first_not_of return npos, and min()
    // turns that into the content's size. The next find then starts at the size and ends the loop.
    const std::size_t end = std::min(content.find_first_not_of('`', at), content.size());
    longest_run = std::max(longest_run, end - at);
    at = end;
  }
  const std::string fence(longest_run + 1, '`');
  // Markdown takes one blank off each end of a span that has one at both; a blank added at both ends
  // keeps a backtick at an end apart from the fence, and blanks that belong to the text in place.
  const bool all_blank = content.find_first_not_of(' ') == std::string::npos;
  // Content `x gets the fence `` and a blank at both ends, giving `` `x ``. Content with a blank
  // at one end only is left alone, because Markdown strips the blanks only when both ends have
  // one.
  const bool padded = content.front() == '`' || content.back() == '`' ||
                      (content.front() == ' ' && content.back() == ' ' && !all_blank);
  const std::string pad = padded ? " " : "";
  return fence + pad + content + pad + fence;
}

// --- sections --------------------------------------------------------------------------------------------

namespace {

using Lines = std::vector<std::string>;

// Takes the added lines by value, so that section functions can hand over their result and the
// strings are moved instead of copied. An empty list adds nothing, which is how an empty section
// disappears.
void extend(Lines& lines, Lines more) {
  lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Walks the whole list of pairs and adds up the matches, so a resolution without edges counts as 0
// and one listed twice is summed.
std::int64_t count_of(const EdgeProvenance& prov, std::string_view resolution) {
  std::int64_t total = 0;
  for (const auto& [name, count] : prov) {
    if (name == resolution) total += count;
  }
  return total;
}

// 100 * part / total to a whole number, exact halves to the even neighbour.
std::int64_t percent(std::int64_t part, std::int64_t total) {
  return static_cast<std::int64_t>(
      utils::text::round_half_even(100.0 * static_cast<double>(part) / static_cast<double>(total), 0));
}

// Keeps the listing's order and drops components without files. uses_component_table skips the
// same ones, so whenever it chooses the component table there is at least one row to show.
std::vector<storage::ComponentInfo> layout_candidates(const std::vector<storage::ComponentInfo>& listing) {
  std::vector<storage::ComponentInfo> candidates;
  std::copy_if(listing.begin(), listing.end(), std::back_inserter(candidates),
               [](const storage::ComponentInfo& component) { return component.file_count != 0; });
  return candidates;
}

// Local time to the minute with padded fields, so five past nine reads 09:05.
std::string local_minutes_now() {
  utils::timefmt::DateTime now = utils::timefmt::now_local();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", now.year, now.month, now.day, now.hour, now.minute);
}

// A table that the counts do not mention reads as 0 rather than as an error.
std::int64_t stat(const storage::TableCounts& stats, std::string_view key) {
  for (const auto& [name, count] : stats) {
    if (name == key) return count;
  }
  return 0;
}

// Title, generation notice and totals. It is the one section besides the closing one that is
// written whatever the data holds.
Lines header(const ReportInputs& in) {
  // A missing commit and an empty one are treated alike, as in commit_or_unknown for the graph
  // file.
  const std::string commit = in.commit && !in.commit->empty() ? *in.commit : "unknown";
  // The sentence carries its own leading blank, so leaving it out does not leave two blanks in the
  // paragraph.
  const std::string freshness =
      in.freshness && !in.freshness->empty()
          ? fmt::format(" Index contents last updated: {}.", markdown_text(*in.freshness))
          : "";
  return {
      "# Repo Report — " + markdown_text(in.repo_name),
      "",
      fmt::format(
          "Generated at {} while HEAD was {}; the report reflects the index contents, which may "
          "lag the working tree until the next index pass.{} Refresh with `status(action=\"report\")` "
          "or `halvet-mordane report`.",
          in.generated_at, markdown_code(commit), freshness),
      "",
      fmt::format("**Index:** {} files · {} symbols · {} graph edges · {} components", in.files, in.symbols,
                  in.edges, in.components),
      "",
  };
}

// Takes its rows by value because it sorts them. Callers pass the result of layout_candidates, so
// there is no check for an empty list here.
Lines component_table(std::vector<storage::ComponentInfo> candidates) {
  // Largest symbol count first. The stable sort keeps components with equal counts in the order of
  // the listing, so the same index gives the same table.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.symbol_count > b.symbol_count; });
  const std::size_t shown = std::min(candidates.size(), kMaxComponents);
  Lines lines{"## Components", "", "| Component | Layer | Path | Files | Symbols |",
              "| --- | --- | --- | --- | --- |"};
  for (std::size_t i = 0; i < shown; ++i) {
    const storage::ComponentInfo& c = candidates[i];
    lines.push_back(fmt::format("| {} | {} | {} | {} | {} |", markdown_text(c.name, true),
                                markdown_text(c.layer, true), markdown_code(c.path_pattern, true),
                                c.file_count, c.symbol_count));
  }
  // The note is an empty string when every row was shown, so in both cases this element also
  // supplies the blank line that ends the section.
  lines.push_back(_truncation_note(shown, candidates.size(), "components"));
  return lines;
}

// There is no truncation note, since gather already limits the rows to kMaxComponents and the
// number left out is not known here.
Lines directory_table(const std::vector<DirectoryRow>& rows) {
  if (rows.empty()) return {};
  Lines lines{"## Layout (source directories)", "", "| Directory | Files | Symbols |", "| --- | --- | --- |"};
  for (const DirectoryRow& row : rows) {
    lines.push_back(fmt::format("| {} | {} | {} |", markdown_code(row.dir, true), row.files, row.symbols));
  }
  lines.push_back("");
  return lines;
}

// Expects up to kMaxDependencies + 1 rows, as gather requests them. The extra row is never
// printed; its presence alone switches the closing note on.
Lines dependency_section(const std::vector<DependencyLine>& rows) {
  if (rows.empty()) return {};
  Lines lines{"## Component dependencies", ""};
  for (std::size_t i = 0; i < rows.size() && i < kMaxDependencies; ++i) {
    lines.push_back(fmt::format("- {} → {} ({} refs)", markdown_text(rows[i].source),
                                markdown_text(rows[i].target), rows[i].count));
  }
  // One row more than shown was asked for, so the note knows more exist without knowing how many.
  lines.push_back(rows.size() > kMaxDependencies
                      ? fmt::format("\n_First {} dependencies shown._\n", kMaxDependencies)
                      : "");
  return lines;
}

// The rows come without a count, because an entry point is defined by having no callers; hence
// _symbol_section_rows instead of _symbol_section.
Lines entry_point_section(const std::vector<SymbolRow>& rows) {
  if (rows.empty()) return {};
  Lines lines{"## Likely entry points", "", "Exported symbols with no internal callers:", ""};
  extend(lines, _symbol_section_rows(rows));
  lines.push_back("");
  return lines;
}

// An absent overview drops the section. Only the directory list is capped here; the largest files
// are printed as the overview delivers them.
Lines tests_section(const std::optional<TestsOverview>& tests) {
  if (!tests) return {};
  Lines lines{"## Tests",
              "",
              fmt::format("{} test files · {} test functions", tests->files, tests->test_functions),
              "",
              "| Test directory | Files | Symbols |",
              "| --- | --- | --- |"};
  for (std::size_t i = 0; i < tests->dirs.size() && i < kMaxTestDirs; ++i) {
    const auto& [dir, tally] = tests->dirs[i];
    lines.push_back(fmt::format("| {} | {} | {} |", markdown_code(dir, true), tally.files, tally.symbols));
  }
  std::vector<std::string> largest;
  for (const auto& [path, symbols] : tests->largest) largest.push_back(markdown_code(path));
  // The leading empty element ends the table; without it the next line would be read as one more
  // table row.
  extend(lines,
         {"", "Largest test files: " + utils::text::join(largest, ", "), "",
          "For tests covering specific changes: `tests(action=\"recommended\", changed_files=[...])` or "
          "`halvet-mordane query tests`.",
          ""});
  return lines;
}

Lines hotspot_section(const std::vector<HotspotLine>& rows) {
  if (rows.empty()) return {};
  Lines lines{"## Change hotspots (last 30 days)", ""};
  for (const HotspotLine& row : rows)
    lines.push_back(fmt::format("- {} — {} commits", markdown_code(row.name), row.commits));
  lines.push_back("");
  return lines;
}

// Fixed text, so every report ends with it and with its closing empty element. The graph file's
// name comes from GRAPH_FILENAME, which keeps the pointer in step with a renamed file.
Lines query_deeper() {
  return {
      "## Query deeper",
      "",
      "This report is a static snapshot. For live queries use the halvet-mordane MCP tools (or "
      "`halvet-mordane query` on the CLI):",
      "",
      "- `explore(query=\"topic\")` — one-call multi-strategy investigation",
      "- `symbol(action=\"callers\"/\"references\")` — who uses this symbol",
      "- `wiki(action=\"ask\", query=...)` — lorebook Q&A over the codebase",
      "",
      fmt::format("The production dependency graph is machine-readable in `{}` next to this report (nodes = "
                  "source files, edges = weighted file→file references, each carrying the evidence that "
                  "resolved it; see its `schema` and `provenance` keys).",
                  GRAPH_FILENAME),
      "",
  };
}

}  // namespace

// Tells the reader how far the rankings can be relied on. There are three outcomes: nothing for an
// index without edges, a warning when no edge has a trusted resolution, and otherwise one
// paragraph that grows a sentence for each kind of excluded edge that occurs. With 60 trusted, 25
// legacy, 10 ambiguous and 5 model edges it reports 60% of 100 edges, then 25 edges (25%), 10 and
// 5.
std::vector<std::string> _confidence_note(const EdgeProvenance& prov) {
  std::int64_t total = 0;
  for (const auto& [name, count] : prov) total += count;
  // Also protects percent() from a zero total.
  if (total == 0) return {};

  std::int64_t evidence = 0;
  // The trusted set is taken from the model's own list, so a resolution added there counts as
  // evidence here without a change. The wording of the note, however, names the kinds in prose and
  // has to be kept in step by hand.
  for (std::string_view resolution : models::TRUSTED_RESOLUTIONS) evidence += count_of(prov, resolution);
  if (evidence == 0) {
    return {
        "> **The rankings below are empty or unreliable.** No edge in this index carries evidence of how it "
        "was resolved — the graph predates provenance tracking. Run `halvet-mordane rebuild` to resolve "
        "every reference, then regenerate this report.",
        ""};
  }

  const std::int64_t legacy = count_of(prov, models::EdgeResolution::kLegacy);
  const std::int64_t ambiguous = count_of(prov, models::EdgeResolution::kAmbiguous);
  const std::int64_t model = count_of(prov, models::EdgeResolution::kModel);
  // Each sentence appended below starts with a blank, because the note stays a single element and
  // so a single paragraph.
  std::string note = fmt::format(
      "**Graph confidence:** {}% of {} edges are evidence-backed (defined in the same file, reached through "
      "an import, or the only definition of that name in production code). Rankings below count ONLY "
      "those, and only references from production code — not from the test suite.",
      percent(evidence, total), total);
  if (legacy != 0) {
    note += fmt::format(
        " {} edges ({}%) predate provenance tracking and are unverified name matches; they are excluded "
        "from every ranking, so those rankings are incomplete until you run `halvet-mordane rebuild`.",
        legacy, percent(legacy, total));
  }
  if (ambiguous != 0) {
    note += fmt::format(" {} are ambiguous (several same-named definitions) and also excluded.", ambiguous);
  }
  if (model != 0) {
    note += fmt::format(
        " {} were re-bound by the decision model (resolution `model`, confidence on the edge); a judgement "
        "rather than evidence, so also excluded from rankings.",
        model);
  }
  return {std::move(note), ""};
}

// The line feeds inside the text work together with those of the final join: the first leaves a
// blank line after the table, where the note would otherwise become a row, and the last leaves one
// before the next heading. With 40 shown of 57 components the text is "_40 of 57 components
// shown._".
std::string _truncation_note(std::size_t shown, std::size_t total, std::string_view what) {
  if (total <= shown) return "";
  return fmt::format("\n_{} of {} {} shown._\n", shown, total, what);
}

std::vector<std::string> _symbol_section(std::string_view title, const std::vector<SymbolRow>& rows,
                                         std::string_view count_key, std::string_view unit) {
  if (rows.empty()) return {};
  Lines lines{fmt::format("## {}", title), ""};
  for (const SymbolRow& row : rows) {
    // Only the exact key "fan_in" selects the fan-in count; every other key selects fan-out.
    const std::optional<std::int64_t>& count = count_key == "fan_in" ? row.fan_in : row.fan_out;
    // A row without the chosen count drops the comma and unit too. With a count the line reads
    // like "- `parse` (function, 12 refs) — src/a.cpp:40".
    const std::string count_part = count ? fmt::format(", {} {}", *count, unit) : "";
    lines.push_back(fmt::format("- {} ({}{}) — {}:{}", markdown_code(row.name), markdown_text(row.kind),
                                count_part, markdown_text(row.path), row.line));
  }
  lines.push_back("");
  return lines;
}

// Gives bare list lines, with neither heading nor closing blank line; entry_point_section adds
// both.
std::vector<std::string> _symbol_section_rows(const std::vector<SymbolRow>& rows) {
  Lines lines;
  for (const SymbolRow& row : rows) {
    lines.push_back(fmt::format("- {} ({}) — {}:{}", markdown_code(row.name), markdown_text(row.kind),
                                markdown_text(row.path), row.line));
  }
  return lines;
}

// Decides between the component table and the directory table. Both gather and render_report ask
// it with the same two values and must get the same answer, because gather fills the directories
// only when the answer is no. A rule that depended on anything else could leave the layout section
// empty.
bool uses_component_table(const std::vector<storage::ComponentInfo>& component_listing,
                          std::int64_t production_files) {
  std::int64_t covered = 0;
  bool any = false;
  for (const storage::ComponentInfo& component : component_listing) {
    if (component.file_count == 0) continue;
    any = true;
    covered += component.file_count;
  }
  // Without production files the division would be by zero; a total of 1 avoids that and leaves
  // the decision to the covered count.
  const std::int64_t total = production_files == 0 ? 1 : production_files;
  return any && static_cast<double>(covered) / static_cast<double>(total) >= kMinComponentCoverage;
}

namespace {

// Collects everything render_report needs. Work that waits for a background thread blocks at its
// get() call, so the order here decides how much can overlap.
ReportInputs gather(storage::Repository& repository, const std::filesystem::path& repo_root,
                    const ReportReads& reads) {
  ReportInputs in;
  in.repo_name = std::string(utils::last_component(repo_root.native()));
  in.generated_at = local_minutes_now();
  // Waits until the background lookup of the HEAD commit has finished.
  in.commit = reads.head.get();
  in.freshness = _index_freshness(repository);
  const storage::TableCounts stats = repository.get_stats();
  in.files = stat(stats, "files");
  in.symbols = stat(stats, "symbols");
  in.edges = stat(stats, "edges");
  in.components = stat(stats, "components");

  const IndexSnapshot& index = reads.index;
  in.provenance = _edge_provenance(index);
  // A listing read ahead is used as it is. The fallback query excludes test files just as
  // read_report_rows_ahead does, so both routes give the same kind of listing.
  in.component_listing = reads.component_listing ? *reads.component_listing
                                                 : repository.get_all_components(/*exclude_test_files=*/true);
  in.production_files = _production_file_count(index);
  if (!uses_component_table(in.component_listing, in.production_files)) {
    in.directories = _directory_map(index, static_cast<std::int64_t>(kMaxComponents));
  }
  // The one extra row tells dependency_section that the list was cut.
  in.dependencies =
      production_component_dependencies(index, static_cast<std::int64_t>(kMaxDependencies) + 1, {"test"});
  // Nesting computed ahead is lent as a pointer into reads, which outlives this call; a null
  // pointer means that none was prepared.
  in.entry_points = _entry_points(index, MAX_SYMBOLS, reads.nesting ? &*reads.nesting : nullptr);
  in.fan_in = _top_symbols(index, "in", MAX_SYMBOLS);
  in.fan_out = _top_symbols(index, "out", MAX_SYMBOLS);
  in.tests = _tests_overview(index);
  // The window's changes are listed by git while the index is read and the rest is computed; only the
  // files that can rank among the hotspots have their lines counted, here.
  in.hotspots = hotspot_lines(repository, repo_root, reads.changes.get());
  return in;
}

}  // namespace

ReportInputs gather_report_inputs(storage::Repository& repository, const std::filesystem::path& repo_root) {
  // The temporary pointer lives until the end of this full expression, so the reads stay valid for
  // the whole of gather.
  return gather(repository, repo_root, *start_report_reads(repository, repo_root));
}

// Works from the inputs alone, without the repository, git or the clock, so equal inputs give
// equal text. The order of the calls is the order of the sections, and the confidence note has to
// precede the rankings because its wording speaks of those below.
std::string render_report(const ReportInputs& in) {
  Lines lines = header(in);
  extend(lines, _confidence_note(in.provenance));
  if (uses_component_table(in.component_listing, in.production_files)) {
    extend(lines, component_table(layout_candidates(in.component_listing)));
  } else {
    extend(lines, directory_table(in.directories));
  }
  extend(lines, dependency_section(in.dependencies));
  extend(lines, entry_point_section(in.entry_points));
  extend(lines, _symbol_section("Most-referenced symbols (fan-in)", in.fan_in, "fan_in", "refs"));
  extend(lines, _symbol_section("Highest fan-out symbols (coordinators)", in.fan_out, "fan_out", "calls"));
  extend(lines, tests_section(in.tests));
  extend(lines, hotspot_section(in.hotspots));
  extend(lines, query_deeper());
  return utils::text::join(lines, "\n");
}

std::string generate_report(storage::Repository& repository, const std::filesystem::path& repo_root) {
  return render_report(gather_report_inputs(repository, repo_root));
}

// For a caller that has already started the reads. Passing the same reads to generate_graph makes
// both outputs describe one snapshot and one commit.
std::string generate_report(storage::Repository& repository, const std::filesystem::path& repo_root,
                            const ReportReads& reads) {
  return render_report(gather(repository, repo_root, reads));
}

}  // namespace halvet_mordane::workers
