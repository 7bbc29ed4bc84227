// The one staleness predicate of the page set, shared with the status report, and the lint check
// built on it.

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagecheck/internal.h"
#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::workers::pagecheck {

using pagecheck_detail::array_items;
using pagecheck_detail::Json;
using pagecheck_detail::member;
using pagecheck_detail::text_form;

namespace {

// A missing or non-text level makes the row an ordinary page, which is then held to the steering
// hash as well.
bool is_note(const Json& page) {
  const Json& level = member(page, "level");
  return level.is_string() && level.get_ref<const std::string&>() == "note";
}

// The stored hash of one file against its current one: a file gone from the index differs from
// every stored hash except a missing one.
bool hash_changed(const Json& stored, const std::unordered_map<std::string, std::string>& file_hashes,
                  const std::string& path) {
  // With a current hash of h1, a stored h1 is unchanged, while a stored h2, a null or a number
  // counts as changed. With no current hash, only a stored null counts as unchanged.
  const auto current = file_hashes.find(path);
  if (current == file_hashes.end()) return !stored.is_null();
  return !stored.is_string() || stored.get_ref<const std::string&>() != current->second;
}

bool is_stale(const Json& page, const std::unordered_map<std::string, std::string>& file_hashes,
              std::string_view expected_steering_hash) {
  const Json& stored = member(page, "source_hashes");
  const bool has_map = stored.is_object();
  // Notes skip the steering comparison, so a change of steering alone does not make a note stale;
  // only the file hashes below can.
  if (!is_note(page)) {
    const auto entry = has_map ? stored.find(STEERING_SENTINEL) : stored.end();
    // A row that recorded no steering hash matches only when none is expected. With an expected
    // hash of s1 such a page is stale, with an empty one it goes on to the file comparison.
    const bool same_steering =
        (!has_map || entry == stored.end())
            ? expected_steering_hash.empty()
            : entry->is_string() && entry->get_ref<const std::string&>() == expected_steering_hash;
    if (!same_steering) return true;
  }
  if (!has_map) return false;
  for (const auto& [path, hash] : stored.items()) {
    // The steering entry shares the object with the file hashes. Without this skip it would be
    // looked up as a file path, and a note would become sensitive to it.
    if (path == STEERING_SENTINEL) continue;
    if (hash_changed(hash, file_hashes, _norm(path))) return true;
  }
  return false;
}

}  // namespace

// The ids come back in page order, one for each stale row, so a page id that occurs in two stale
// rows is listed twice.
std::vector<std::string> stale_page_ids(const std::unordered_map<std::string, std::string>& file_hashes,
                                        const std::vector<LintJson>& pages,
                                        std::string_view expected_steering_hash) {
  std::vector<std::string> stale;
  for (const Json& page : pages) {
    if (is_stale(page, file_hashes, expected_steering_hash))
      stale.push_back(text_form(member(page, "page_id")));
  }
  return stale;
}

std::vector<LintJson> _check_staleness(const _LintContext& ctx, const std::vector<LintJson>& pages) {
  const std::vector<std::string> ids = stale_page_ids(ctx.indexed_hashes, pages, ctx.steering_hash);
  // Staleness is looked up by id from here on, so rows sharing an id are all treated as stale when
  // one of them is.
  const std::set<std::string> stale(ids.begin(), ids.end());
  std::vector<LintJson> stale_pages;
  std::vector<LintJson> stale_notes;
  std::vector<LintJson> dead_notes;
  std::vector<LintJson> unverifiable;
  for (const Json& page : pages) {
    const std::string page_id = text_form(member(page, "page_id"));
    if (!stale.contains(page_id)) continue;
    if (!is_note(page)) {
      stale_pages.push_back(_finding("low", "stale-page", Json::array({page_id}),
                                     "source files or steering changed since this page was built; the "
                                     "next build refreshes it."));
      continue;
    }
    const std::vector<Json>& cited = array_items(page, "source_files");
    bool any_indexed = false;
    for (const Json& path : cited)
      any_indexed = any_indexed || ctx.indexed_hashes.contains(_norm(text_form(path)));
    // A note is dead only when it cites something and nothing of it is indexed. Citing a.py and
    // b.py with only a.py gone gives stale-note; with both gone it gives dead-note. A stale note
    // without cited files falls to stale-note.
    if (!cited.empty() && !any_indexed) {
      dead_notes.push_back(_finding("high", "dead-note", Json::array({page_id}),
                                    "every source file this research note cites has left the index — the "
                                    "note documents removed code but still wins retrieval; re-research or "
                                    "delete the note page."));
    } else {
      stale_notes.push_back(_finding("medium", "stale-note", Json::array({page_id}),
                                     "cited source files changed since this research note was filed; "
                                     "re-run the research and save again."));
    }
  }
  // This pass does not look at the stale set: a note without source files is listed here whether
  // or not its stored hashes made it stale above.
  for (const Json& page : pages) {
    if (!is_note(page) || !array_items(page, "source_files").empty()) continue;
    unverifiable.push_back(_finding("low", "unverifiable-note",
                                    Json::array({text_form(member(page, "page_id"))}),
                                    "this research note cites no indexed files; staleness cannot be tracked "
                                    "(sources were unindexed or steering-excluded at save time)."));
  }
  std::vector<LintJson> out;
  // Each kind goes through _cap on its own, so the kinds do not share one limit. lint_wiki sorts
  // stably, so unverifiable notes stay ahead of stale pages although both are low.
  for (auto& [items, kind] :
       {std::pair{&dead_notes, "dead-note"}, std::pair{&stale_notes, "stale-note"},
        std::pair{&unverifiable, "unverifiable-note"}, std::pair{&stale_pages, "stale-page"}}) {
    for (LintJson& finding : _cap(std::move(*items), kind)) out.push_back(std::move(finding));
  }
  return out;
}

}  // namespace halvet_mordane::workers::pagecheck
