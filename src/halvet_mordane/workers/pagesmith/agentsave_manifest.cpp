// The two files at the top of a page set, rewritten from the stored page rows after every change:
// README.md for people (quality badge, navigation, one table per section) and manifest.json for
// programs (run metadata, sections, statistics, one entry per page), with the quality score both show.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::list_member;
using pagesmith_detail::member;
using pagesmith_detail::string_member;

namespace {

// Heading for pages that end up without a section: a plan whose parent_section is unset or empty,
// or a row that no plan names and whose own parent_section is empty.
constexpr std::string_view kDefaultSection = "Pages";

// printf's fixed-point form: the exact binary value, rounded half to even.
std::string fixed(double value, int decimals) {
  char buffer[64];
  // snprintf cuts what does not fit in the buffer instead of overrunning it; the percentages and
  // averages passed here take a few characters. 3.25 with one decimal gives "3.2", since the exact
  // tie goes to the even digit.
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. Replacing "|" with "\|" puts a new "|" into the
  // string, and searching again from the same place would find it forever. An empty "from" would
  // match everywhere, so callers must pass at least one character.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A table cell keeps its row: "|" would open a new cell and a line feed would end the table.
std::string cell_text(std::string text, bool link) {
  text = replace_all(std::move(text), "|", "\\|");
  // Brackets are escaped just for link text, where a "]" could end the link early: the title "a|b
  // [c]" becomes "a\|b \[c\]". A description is not inside a link, so its brackets stay as they
  // are.
  if (link) {
    text = replace_all(std::move(text), "[", "\\[");
    text = replace_all(std::move(text), "]", "\\]");
  }
  return replace_all(std::move(text), "\n", " ");
}

// The directory name of the repository root, as the last component of a path with or without a
// trailing separator.
std::string repository_title(const fs::path& root) {
  fs::path name = root.filename();
  // For "/work/repo/" filename() is empty and parent_path() is "/work/repo", whose filename is
  // "repo".
  if (name.empty()) name = root.parent_path().filename();
  return name.string();
}

// ", 3 citations failed the index check" when some did, else "".
std::string failed_note(const PageJson& quality) {
  // _quality_score sets this key just when the count is above zero, so a missing key means that
  // nothing failed and the badge says nothing about it.
  const auto failed = quality.find("failed_citations");
  if (failed == quality.end()) return {};
  const auto count = failed->get<std::int64_t>();
  return ", " + std::to_string(count) + (count == 1 ? " citation" : " citations") + " failed the index check";
}

PageJson manifest_entry(const PageJson& row, const std::map<std::string, double>& verify_scores) {
  PageJson entry = PageJson::object();
  const std::string page_id = string_member(row, "page_id");
  entry["id"] = member(row, "page_id");
  for (const char* key : {"title", "description", "importance", "level"}) entry[key] = member(row, key);
  entry["path"] = member(row, "rel_path");
  for (const char* key : {"parent_section", "source_files", "related_pages", "symbols", "citations",
                          "content_hash", "generated_at", "model", "status"})
    entry[key] = member(row, key);
  // A page without a verification score gets no key at all, so that a reader of the manifest can
  // tell "not verified" from a score of 0.
  if (const auto score = verify_scores.find(page_id); score != verify_scores.end())
    entry["verification_score"] = score->second;
  return entry;
}

}  // namespace

std::string PageSetStore::_embedding_backend_name() const {
  // Without an engine the name is the empty string; the manifest and the stored chunks of an agent
  // save both take the name from here.
  return _embedding_engine != nullptr ? _embedding_engine->backend_name() : std::string();
}

// Sorts the stored rows into sections, keeping the row order both among the sections and inside
// them. README.md and the manifest are built from this one result, so they show the same grouping.
PageSections PageSetStore::_group_by_section(const std::vector<PageJson>& pages,
                                             const std::vector<PagePlan>& plans) {
  std::map<std::string, std::string, std::less<>> planned;
  for (const PagePlan& plan : plans) {
    const bool has_section = plan.parent_section && !plan.parent_section->empty();
    // The default is entered for a plan without a section as well. Such a page therefore lands
    // under "Pages" even when its stored row still carries an older parent_section.
    planned[plan.page_id] = has_section ? *plan.parent_section : std::string(kDefaultSection);
  }
  PageSections sections;
  for (const PageJson& row : pages) {
    std::string section(kDefaultSection);
    // The current plan wins over the row; the row's own section counts only for pages that are no
    // longer planned.
    if (const auto found = planned.find(string_member(row, "page_id")); found != planned.end()) {
      section = found->second;
    } else if (const std::string own = string_member(row, "parent_section"); !own.empty()) {
      section = own;
    }
    // A linear search over a list, not a map, because a map would put the sections in alphabetical
    // order instead of the order in which they first appear.
    auto place = std::find_if(sections.begin(), sections.end(),
                              [&](const auto& entry) { return entry.first == section; });
    if (place == sections.end()) {
      sections.emplace_back(section, std::vector<PageJson>{});
      // Appending may move the list's storage, so the iterator has to be taken again from the new
      // end.
      place = std::prev(sections.end());
    }
    place->second.push_back(row);
  }
  return sections;
}

std::int64_t PageSetStore::_stored_files_covered() {
  const std::set<std::string> covered = documented_source_paths(_repository.get_wiki_pages(_paths.branch));
  std::set<std::string> production;
  // Both sides must use forward slashes, or the same file written with backslashes would not be
  // found and coverage would come out too low.
  for (const std::string& path : _facts.production_paths()) production.insert(forward_slashed(path));
  return static_cast<std::int64_t>(std::count_if(
      covered.begin(), covered.end(), [&](const std::string& path) { return production.contains(path); }));
}

// Weighs file coverage (0.45), citations per page against the configured minimum (0.35), the share
// of pages with a citation (0.1) and business context (0.1). The weights add up to 1, so a set
// without business context reaches 90 at most. With coverage 0.8, an average of 3 citations
// against a minimum of 4, every page cited and no context: 0.36 + 0.2625 + 0.1 = 0.7225, a score
// of 72.
PageJson PageSetStore::_quality_score(const std::vector<PageJson>& pages, const WikiBuildResult& result,
                                      const std::map<std::string, double>& verify_scores,
                                      std::int64_t failed_citations) {
  const auto n = static_cast<double>(pages.size());
  std::size_t total = 0;
  std::int64_t with = 0;
  for (const PageJson& row : pages) {
    const std::size_t cited = list_member(row, "citations").size();
    total += cited;
    if (cited > 0) ++with;
  }
  const double avg = pages.empty() ? 0.0 : static_cast<double>(total) / n;
  // At least 1, so that an index without production files does not divide by zero; the minimum
  // below is raised to 1 for the same reason.
  const auto indexed = static_cast<double>(std::max<std::size_t>(1, _facts.production_paths().size()));
  const double coverage = std::min(1.0, static_cast<double>(result.files_covered) / indexed);
  const bool business_context = _run._business_context && utils::pyjson::truthy(*_run._business_context);
  const auto minimum = static_cast<double>(std::max<std::int64_t>(1, _wiki_config.min_citations_per_page()));
  const double citation_ratio = std::min(1.0, avg / minimum);
  double raw =
      0.45 * coverage + 0.35 * citation_ratio + 0.1 * (pages.empty() ? 0.0 : static_cast<double>(with) / n);
  raw += business_context ? 0.1 : 0.0;
  std::int64_t score = static_cast<std::int64_t>(utils::text::round_half_even(raw * 100, 0));
  // The check also keeps 0/0 out of the share below. With 30 citations held and 10 failed, 0.7225
  // becomes 0.7225 * 30/40 = 0.5419, a score of 54; with none held the score is 0.
  if (failed_citations > 0) {
    // A page set that cites lines which are not there is not as good as its counts say: the score falls
    // with the share of citations that failed, and stays below full however few they are.
    const double held = static_cast<double>(total);
    raw *= held / (held + static_cast<double>(failed_citations));
    // The cap matters when few fail: a perfect set with 1000 held and 1 failed gives 99.9, which
    // would round to 100.
    score = std::min<std::int64_t>(99, static_cast<std::int64_t>(utils::text::round_half_even(raw * 100, 0)));
  }

  PageJson quality = PageJson::object();
  quality["score"] = score;
  quality["coverage"] = utils::text::round_half_even(coverage, 3);
  quality["avg_citations_per_page"] = utils::text::round_half_even(avg, 2);
  quality["pages_with_citations"] = with;
  quality["business_context"] = business_context;
  if (failed_citations > 0) quality["failed_citations"] = failed_citations;
  // No scores means that verification did not run or gave nothing; leaving the key out avoids a
  // division by zero and an average of 0 that nobody measured.
  if (!verify_scores.empty()) {
    double sum = 0.0;
    for (const auto& [page_id, score] : verify_scores) sum += score;
    quality["avg_verification"] =
        utils::text::round_half_even(sum / static_cast<double>(verify_scores.size()), 3);
  }
  return quality;
}

std::string PageSetStore::_build_readme(std::string_view title, const PageSections& by_section,
                                        const PageJson& quality) {
  std::vector<std::string> lines;
  lines.push_back("# " + std::string(title) + " — Lorebook");
  lines.emplace_back();
  // at() throws on a missing key, so quality must come from _quality_score, which always sets the
  // three keys read here.
  lines.push_back("> Auto-generated for branch `" + _paths.branch + "`. Quality score: **" +
                  std::to_string(quality.at("score").get<std::int64_t>()) + "/100** (" +
                  fixed(quality.at("coverage").get<double>() * 100, 0) + "% file coverage, " +
                  fixed(quality.at("avg_citations_per_page").get<double>(), 1) + " citations/page" +
                  failed_note(quality) + ").");
  lines.emplace_back();
  lines.emplace_back("## Quick Navigation");
  lines.emplace_back();
  for (const auto& [section, rows] : by_section)
    lines.push_back("- [" + section + "](#" + _slug(section) + ")");
  lines.emplace_back();
  for (const auto& [section, rows] : by_section) {
    lines.push_back("## " + section);
    lines.emplace_back();
    lines.emplace_back("| Page | What it covers |");
    lines.emplace_back("|---|---|");
    for (const PageJson& row : rows) {
      std::string link_title = string_member(row, "title");
      // An empty title would leave a link with no text to click, so the page id stands in.
      if (link_title.empty()) link_title = string_member(row, "page_id");
      lines.push_back("| [" + cell_text(link_title, true) + "](" + string_member(row, "rel_path") + ") | " +
                      cell_text(string_member(row, "description"), false) + " |");
    }
    lines.emplace_back();
  }
  return utils::text::strip(utils::text::join(lines, "\n")) + "\n";
}

// Expects the page rows to be stored already: it reads them back from the repository, and a page
// saved later would be missing from both files.
void Pagesmith::_write_index_and_manifest(const std::vector<PagePlan>& plans, const WikiBuildResult& result) {
  const std::vector<PageJson> pages = repository.get_wiki_pages(branch);
  const PageSections by_section = _group_by_section(pages, plans);
  const std::string title = repository_title(repo_root);
  std::map<std::string, double> verify_scores;
  // Must run before the score, which averages these results. When it is skipped the map stays
  // empty, and neither avg_verification nor verification_score is written.
  if (result.used_llm && wiki_config.enrich()) verify_scores = _verify_all_pages(pages);
  const PageJson quality = _quality_score(pages, result, verify_scores, _failed_citations(pages));

  _atomic_write(wiki_dir / "README.md", _build_readme(title, by_section, quality));
  std::error_code ignored;
  // The error_code overload does not throw when the removal fails, so the manifest below is still
  // written.
  fs::remove(wiki_dir / "index.md", ignored);

  PageJson sections = PageJson::array();
  for (const auto& [section, rows] : by_section) {
    PageJson ids = PageJson::array();
    for (const PageJson& row : rows) ids.push_back(member(row, "page_id"));
    sections.push_back({{"id", _slug(section)}, {"title", section}, {"pages", std::move(ids)}});
  }
  PageJson stats = PageJson::object();
  stats["pages"] = static_cast<std::int64_t>(pages.size());
  stats["files_covered"] = result.files_covered;
  stats["tokens_in"] = result.tokens_in;
  stats["tokens_out"] = result.tokens_out;
  stats["quality"] = quality;
  // A result without lint data still yields the key, as an empty object.
  stats["lint"] = result.lint ? *result.lint : PageJson::object();
  PageJson entries = PageJson::array();
  for (const PageJson& row : pages) entries.push_back(manifest_entry(row, verify_scores));

  PageJson manifest = PageJson::object();
  manifest["schema_version"] = MANIFEST_SCHEMA_VERSION;
  manifest["branch"] = branch;
  manifest["title"] = title;
  manifest["description"] = "Auto-generated lorebook for " + title;
  manifest["view"] = wiki_config.view();
  manifest["generated_at"] = _now_iso();
  manifest["model"] = result.used_llm ? generation_config.model() : std::string("structural");
  manifest["embedding_backend"] = _embedding_backend_name();
  manifest["git_commit"] = result.git_commit;
  manifest["sections"] = std::move(sections);
  manifest["stats"] = std::move(stats);
  manifest["pages"] = std::move(entries);
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  // Written last: if a step above throws, the previous manifest stays in place, though README.md
  // may already be new.
  _atomic_write(manifest_path, utils::pyjson::dumps(manifest, options));
}

}  // namespace halvet_mordane::workers
