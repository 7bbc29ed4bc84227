// Inline citations of page prose: the scrub of citation-like brackets, the citation records of a page,
// the top-up to the configured minimum of cited files, and the Sources and Related sections.
//
// A citation's path is repository data written by a model or an agent: it is looked up in the index,
// and only the file the index names for it is read, beneath the repository root, to learn how many
// lines it has. Only a path the index knows, with lines the file has, survives into a record or a link.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"
#include "halvet_mordane/workers/pagesmith/writing.h"

namespace halvet_mordane::workers {

namespace {

using pagesmith_detail::member;

// Anything bracketed on one line that holds a colon before a digit (or before "L" and a digit): the
// forms the strict token misses (qualified names, several citations in one bracket) included.
const utils::regex::Regex& loose_citation_re() {
  static const utils::regex::Regex pattern(R"(\[([^\]\n]*:L?\d[^\]\n]*)\])");
  return pattern;
}

const utils::regex::Regex& line_marker_re() {
  static const utils::regex::Regex pattern(R"(:L?\d)");
  return pattern;
}

// Byte ranges of the maximal runs of lines outside fenced code. A fence line flips the state and
// belongs to no run; a fence left open runs to the end. Lines end at every line boundary, and a run
// keeps its text exactly as it stands, boundaries included.
std::vector<std::pair<std::size_t, std::size_t>> unfenced_runs(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  bool fenced = false;
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    std::size_t boundary = 0;
    while (end < text.size() && (boundary = utils::text::line_boundary_length(text, end)) == 0) ++end;
    const std::size_t next = end + boundary;
    if (_FENCE_RE().match(text.substr(pos, end - pos))) {
      if (!fenced && pos > run_start) runs.emplace_back(run_start, pos);
      fenced = !fenced;
      run_start = next;
    }
    pos = next;
  }
  if (!fenced && text.size() > run_start) runs.emplace_back(run_start, text.size());
  return runs;
}

// A line number as written (any decimal digits); nothing when it does not fit a 64-bit integer.
std::optional<std::int64_t> line_number(std::string_view digits) {
  try {
    return utils::text::parse_int(digits);
  } catch (const utils::ValueError&) {
    return std::nullopt;
  }
}

// A seed's line: a whole number, or text holding one; anything else is a broken seed.
std::int64_t seed_line(const PageJson& seed, std::string_view key) {
  const PageJson& value = member(seed, key);
  if (value.is_null() && (!seed.is_object() || !seed.contains(key))) return 0;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) throw utils::ValueError("seed line out of range");
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) throw utils::ValueError("seed line out of range");
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return utils::text::parse_int(value.get<std::string>());
  throw utils::ValueError("seed line is not a whole number: " + utils::pyjson::repr(value));
}

PageJson citation_record(std::string path, std::int64_t first, std::int64_t last) {
  return PageJson{{"path", std::move(path)}, {"line_start", first}, {"line_end", last}};
}

using CitationKey = std::tuple<std::string, std::int64_t, std::int64_t>;

}  // namespace

std::size_t citation_candidates(std::string_view text) {
  std::set<std::tuple<std::string, std::string, std::string>> distinct;
  for (const auto& [start, end] : unfenced_runs(text)) {
    const std::string_view run = text.substr(start, end - start);
    _CITATION_RE().for_each(run, [&](const utils::regex::Match& match) {
      distinct.emplace(match.group(1), match.group(2), match.group(3));
      return true;
    });
  }
  return distinct.size();
}

std::string PageWriter::_scrub_inline_citations(std::string_view text) {
  const auto replace = [this](const utils::regex::Match& match) -> std::string {
    const std::string_view content = match.group(1);
    const std::string entry = utils::text::strip(content.substr(0, content.find(',')));
    std::string_view before_lines = entry;
    if (const auto marker = line_marker_re().search(entry)) {
      before_lines = std::string_view(entry).substr(0, static_cast<std::size_t>(marker->start()));
    }
    const std::string path = forward_slashed(utils::text::strip(before_lines));
    if (!path.empty() && _repository.get_file_by_path(path)) return "[" + entry + "]";
    return "";
  };
  // Code in fenced blocks is quoted, not prose: `x[1:3]` there is a slice, not a citation.
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [start, end] : unfenced_runs(text)) {
    out.append(text.substr(copied, start - copied));
    out += loose_citation_re().sub(replace, text.substr(start, end - start));
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

PageWriter::PageWriter(storage::Repository& repository, PageSetPaths paths,
                       const config::WikiConfig& wiki_config, IndexFacts& facts, BuildRun& run)
    : _repository(repository),
      _paths(std::move(paths)),
      _wiki_config(wiki_config),
      _facts(facts),
      _run(run) {}

CitationChecker& PageWriter::_checker() {
  if (!_run._citation_checker)
    _run._citation_checker = std::make_shared<CitationChecker>(_repository, _paths.repo_root);
  return *_run._citation_checker;
}

CitationRepair PageWriter::_repair_citations(std::string_view body) {
  return _checker().repair(body);
}

std::vector<PageJson> PageWriter::_validate_citations(std::string_view markdown,
                                                      const std::vector<PageJson>& seeds) {
  std::set<CitationKey> seen;
  std::vector<PageJson> records;
  CitationChecker& checker = _checker();
  // A page cites and seeds a few files many times over: each is looked up in the index once.
  std::map<std::string, bool, std::less<>> indexed_paths;
  const auto indexed = [&](const std::string& path) {
    auto found = indexed_paths.find(path);
    if (found == indexed_paths.end())
      found = indexed_paths.emplace(path, _repository.get_file_by_path(path).has_value()).first;
    return found->second;
  };
  const auto keep = [&](std::string path, std::int64_t first, std::int64_t last) {
    // A record names lines a reader will open: a range backwards or past the file's end is none.
    if (checker.range_fault(path, first, last)) return;
    if (!seen.emplace(path, first, last).second) return;
    records.push_back(citation_record(std::move(path), first, last));
  };

  _CITATION_RE().for_each(markdown, [&](const utils::regex::Match& match) {
    const std::optional<std::int64_t> first = line_number(match.group(2));
    const std::optional<std::int64_t> last = match.matched(3) ? line_number(match.group(3)) : first;
    // A line beyond any file's length cannot be stored as a JSON integer either: not a citation.
    if (!first || !last) return true;
    std::string path = forward_slashed(match.group(1));
    if (indexed(path)) keep(std::move(path), *first, *last);
    return true;
  });

  for (const PageJson& seed : seeds) {
    std::string path = forward_slashed(pagesmith_detail::string_member(seed, "path"));
    if (path.empty() || !indexed(path)) continue;
    const std::int64_t first = seed_line(seed, "line_start");
    const std::int64_t last = seed_line(seed, "line_end");
    keep(std::move(path), first, last);
  }
  return records;
}

std::vector<PageJson>& PageWriter::_ensure_min_citations(std::vector<PageJson>& citations,
                                                         const std::vector<std::string>& source_files) {
  std::set<std::string> distinct;
  for (const PageJson& citation : citations)
    distinct.insert(pagesmith_detail::string_member(citation, "path"));
  for (const std::string& source : source_files) {
    if (static_cast<std::int64_t>(distinct.size()) >= _wiki_config.min_citations_per_page()) break;
    std::string path = forward_slashed(source);
    if (distinct.contains(path) || !_repository.get_file_by_path(path)) continue;
    distinct.insert(path);
    citations.push_back(citation_record(std::move(path), 0, 0));
  }
  return citations;
}

std::string PageWriter::_append_sources(std::string_view markdown, const std::vector<PageJson>& citations,
                                        const PagePlan& plan) {
  std::vector<std::string> pieces{utils::text::rstrip(markdown)};
  if (!citations.empty()) {
    pieces.push_back("\n## Sources\n");
    // Byte order of UTF-8 is code-point order.
    std::set<std::string> paths;
    for (const PageJson& citation : citations)
      paths.insert(pagesmith_detail::string_member(citation, "path"));
    for (const std::string& path : paths) pieces.push_back("- [" + path + "](" + repo_rel_link(path) + ")");
  }
  std::vector<std::string> related;
  for (const std::string& page_id : plan.related_pages) {
    if (_repository.get_wiki_page(_paths.branch, page_id)) related.push_back(page_id);
  }
  if (!related.empty()) {
    pieces.push_back("\n## Related\n");
    for (const std::string& page_id : related) pieces.push_back("- [" + page_id + "](./" + page_id + ".md)");
  }
  return utils::text::rstrip(utils::text::join(pieces, "\n")) + "\n";
}

}  // namespace halvet_mordane::workers
