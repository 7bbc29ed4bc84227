// Page digests: short summaries of the leaf module pages that the synthesis pages (overview,
// architecture, guides, decomposed parents) are grounded in instead of those pages' text. The map
// lives in `_page_digests`, is kept in digests.json for builds that rebuild only some pages, and is
// rendered into a synthesis page's grounding with the citations it carries.

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/block_warnings.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/grounding.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"
#include "halvet_mordane/workers/pagesmith/probes.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::line_member;
using pagesmith_detail::list_member;
using pagesmith_detail::logger;
using pagesmith_detail::set_text;
using pagesmith_detail::string_member;
using pagesmith_detail::text_of;

namespace {

// Joined to the wiki directory by both `_load_digests` and `_persist_digests`, so the two sides
// always name the same file.
constexpr std::string_view kFileName = "digests.json";
// These three caps bound what a digest stores, whichever of the two builders makes it.
constexpr std::size_t kKeySymbols = 12;
constexpr std::size_t kCitations = 8;
constexpr std::size_t kSourceFiles = 8;
// The shown caps are lower than the stored ones: a digest holding 12 symbols lists the first 10,
// and one with 8 usable citations prints 6 of them.
constexpr std::size_t kShownKeySymbols = 10;
constexpr std::size_t kShownSources = 6;
constexpr std::string_view kDigestHeading =
    "## Module Digests (grounding \u2014 summaries of the detail pages; cite the source files shown, not "
    "other wiki pages)";

// A module with children is itself written from digests, so only childless modules supply them.
bool is_leaf_module(const PagePlan& plan) {
  return plan.level == "module" && plan.children.empty();
}

PageJson texts(const std::vector<std::string>& values, std::size_t cap) {
  PageJson out = PageJson::array();
  for (std::size_t i = 0; i < values.size() && i < cap; ++i) out.push_back(values[i]);
  return out;
}

// The first `cap` entries of a stored list, each as text.
PageJson stored_texts(const PageJson& values, std::size_t cap) {
  PageJson out = PageJson::array();
  for (const PageJson& value : values) {
    // The test comes before the push, so a cap of 12 keeps entries 0 to 11 and a shorter list is
    // kept whole.
    if (out.size() == cap) break;
    out.push_back(text_of(value));
  }
  return out;
}

// Of the first eight citations, those with a path; only the three citation keys are kept.
PageJson digest_citations(const PageJson& citations) {
  PageJson out = PageJson::array();
  std::size_t taken = 0;
  for (const PageJson& citation : citations) {
    // The counter moves before the path is looked at, so an entry without a path still uses up a
    // place: 3 such entries among the first eight leave 5 citations, and a ninth is not reached.
    if (taken++ == kCitations) break;
    const std::string path = string_member(citation, "path");
    if (path.empty()) continue;
    out.push_back({{"path", path},
                   {"line_start", line_member(citation, "line_start")},
                   {"line_end", line_member(citation, "line_end")}});
  }
  return out;
}

// Both `_page_digest` and `_digest_from_row` end here, so `_format_digests` finds the same keys
// whichever way a digest was made.
PageJson digest(const std::string& page_id, std::string title, std::string purpose, std::string summary,
                PageJson key_symbols, PageJson citations, PageJson source_files) {
  return {{"page_id", page_id},
          {"title", std::move(title)},
          {"purpose", std::move(purpose)},
          {"summary", std::move(summary)},
          {"key_symbols", std::move(key_symbols)},
          {"citations", std::move(citations)},
          {"source_files", std::move(source_files)}};
}

}  // namespace

// Digest of a page whose text is at hand: the summary is cut from the body's first paragraph with
// a limit of 400, and the rest comes from the plan and the citations passed in.
PageJson PageGrounder::_page_digest(const PagePlan& plan, std::string_view body,
                                    const std::vector<PageJson>& citations) {
  return digest(plan.page_id, plan.title, plan.description, _first_paragraph(body, 400),
                texts(plan.symbols, kKeySymbols), digest_citations(PageJson(citations)),
                texts(plan.source_files, kSourceFiles));
}

// Digest of a page known only by its stored row. The row's title and description win and the
// plan's stand in when they are empty; summary, symbols, citations and source files have no such
// fallback and stay empty if the row lacks them.
PageJson PageGrounder::_digest_from_row(const PagePlan& plan, const PageJson& row) {
  std::string title = set_text(row, "title");
  std::string purpose = set_text(row, "description");
  return digest(plan.page_id, title.empty() ? plan.title : std::move(title),
                purpose.empty() ? plan.description : std::move(purpose), set_text(row, "summary"),
                stored_texts(list_member(row, "symbols"), kKeySymbols),
                digest_citations(list_member(row, "citations")),
                stored_texts(list_member(row, "source_files"), kSourceFiles));
}

// Brings the digest map in line with the plan: one entry at most for each leaf module, taken from
// the map if present, otherwise from the stored row. The driver calls it after the detail pages
// are built and before the synthesis pages, which read the result through `_format_digests`.
void PageGrounder::_reconcile_digests(const std::vector<PagePlan>& plans,
                                      const std::map<std::string, PageJson>& existing, bool persist) {
  std::set<std::string> module_ids;
  for (const PagePlan& plan : plans) {
    if (is_leaf_module(plan)) module_ids.insert(plan.page_id);
  }
  PageJson kept = PageJson::object();
  // Entries of pages that left the plan or gained children are left behind here. The others are
  // moved out, which is fine because the old map is overwritten below.
  for (auto& [page_id, entry] : _run._page_digests.items()) {
    if (module_ids.contains(page_id)) kept[page_id] = std::move(entry);
  }
  for (const PagePlan& plan : plans) {
    // An entry already in the map wins over the row, since the driver read the rows before it
    // built any page.
    if (!is_leaf_module(plan) || kept.contains(plan.page_id)) continue;
    const auto row = existing.find(plan.page_id);
    // A leaf module with neither a digest nor a usable row gets no entry, so synthesis pages are
    // simply not told about it.
    if (row == existing.end() || !utils::pyjson::truthy(row->second)) continue;
    kept[plan.page_id] = _digest_from_row(plan, row->second);
  }
  // The swap has to come before the save, because `_persist_digests` writes whatever the member
  // holds.
  _run._page_digests = std::move(kept);
  if (persist) _persist_digests();
}

// Gives an empty object when nothing could be read; `_reconcile_digests` then refills the map from
// the stored rows.
PageJson PageGrounder::_load_digests() {
  PageJson digests = PageJson::object();
  const std::optional<PageJson> stored = read_json_object(_paths, _paths.wiki_dir / kFileName);
  if (!stored) return digests;
  for (const auto& [page_id, entry] : stored->items()) {
    // An entry that is not an object is dropped, which lets its page fall back to its row instead
    // of failing later.
    if (entry.is_object()) digests[page_id] = entry;
  }
  return digests;
}

// A failed write is only logged: the map in memory still serves this build, and entries absent
// from the file can be made again from rows.
void PageGrounder::_persist_digests() {
  try {
    _atomic_write(_paths.wiki_dir / kFileName, pagesmith_detail::page_set_json(_run._page_digests));
  } catch (const std::exception& error) {
    logger().debug("Could not persist digests: %s", error.what());
  }
}

// Renders the digests a page may draw on and gathers their citations alongside, as `source_files`
// and `seed_citations`.
PageGrounder::DigestGrounding PageGrounder::_format_digests(const PagePlan& plan) {
  const std::set<std::string> wanted(plan.children.begin(), plan.children.end());
  std::vector<std::pair<std::string, const PageJson*>> selected;
  for (const auto& [page_id, entry] : _run._page_digests.items()) {
    // A plan with children sees only those children; a plan without any sees every digest but its
    // own.
    if (page_id == plan.page_id || (!wanted.empty() && !wanted.contains(page_id))) continue;
    // The pointers reach into the run's map, so that map must not change until the block is
    // rendered.
    selected.emplace_back(page_id, &entry);
  }
  DigestGrounding out;
  // With nothing selected the block stays empty, without even the heading.
  if (selected.empty()) return out;
  // Ordering by page id gives the same text for the same digests, whatever order the map yields
  // them in.
  std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> lines = {std::string(kDigestHeading)};
  for (const auto& [page_id, entry_ptr] : selected) {
    const PageJson& entry = *entry_ptr;
    std::string title = set_text(entry, "title");
    lines.push_back("### " + (title.empty() ? set_text(entry, "page_id") : title));
    if (std::string purpose = set_text(entry, "purpose"); !purpose.empty())
      lines.push_back(std::move(purpose));
    if (std::string summary = set_text(entry, "summary"); !summary.empty())
      lines.push_back(std::move(summary));
    if (const PageJson& symbols = list_member(entry, "key_symbols"); !symbols.empty()) {
      std::vector<std::string> names;
      for (const PageJson& symbol : symbols) {
        if (names.size() == kShownKeySymbols) break;
        names.push_back(text_of(symbol));
      }
      lines.push_back("Key symbols: " + utils::text::join(names, ", "));
    }
    std::vector<std::string> tokens;
    for (const PageJson& citation : list_member(entry, "citations")) {
      const std::string path = forward_slashed(string_member(citation, "path"));
      // A digest can outlive the files it cites. A path the index no longer knows is neither
      // printed nor handed on as a seed.
      if (path.empty() || !_repository.get_file_by_path(path)) continue;
      const std::int64_t start = line_member(citation, "line_start");
      const std::int64_t end_given = line_member(citation, "line_end");
      // An end of 0 counts as not given and takes the start's value: start 12 and end 0 print as
      // L12-L12.
      const std::int64_t end = end_given != 0 ? end_given : start;
      out.source_files.insert(path);
      out.seed_citations.push_back({{"path", path}, {"line_start", start}, {"line_end", end}});
      tokens.push_back(end != 0 ? "[" + path + ":L" + std::to_string(start) + "-L" + std::to_string(end) + "]"
                                : "[" + path + ":L" + std::to_string(start) + "]");
    }
    if (!tokens.empty()) {
      // Only the printed line is shortened; `source_files` and `seed_citations` keep all that
      // passed. The minimum stops `resize` from padding a short list with empty tokens.
      tokens.resize(std::min(tokens.size(), kShownSources));
      lines.push_back("Sources: " + utils::text::join(tokens, " "));
    }
  }
  out.block = utils::text::join(lines, "\n");
  return out;
}

}  // namespace halvet_mordane::workers
