// Research notes: a deep-research answer filed as a durable page of the page set (notes/<id>.md, a
// row of level "note" and its chunks), so that later questions find the answer instead of researching
// it again. Filing the same question again refreshes its note in place.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"

namespace halvet_mordane::workers {

using pagesmith_detail::logger;
using pagesmith_detail::string_member;

namespace {

constexpr std::size_t kTitleMax = 100;
constexpr std::size_t kSlugMax = 60;

// Runs of white space as one blank, the ends trimmed, as the notes' titles and keys have always been made.
std::string single_spaced(std::string_view text) {
  return utils::text::join(utils::text::split(text), " ");
}

// The slug of the title without `_slug`'s stand-in for an empty one: a title without ASCII letters or
// digits has none, and that must not make all such questions one note.
std::string title_slug(std::string_view title) {
  const std::string slug = _slug(title);
  const std::string lowered = utils::text::lower(title);
  const bool has_alnum = std::any_of(lowered.begin(), lowered.end(),
                                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  return has_alnum ? slug : std::string();
}

// The question a stored note answers, as far as its row tells: its title on one line, lower-cased.
std::string stored_question(const PageJson& row) {
  return utils::text::lower(single_spaced(string_member(row, "title")));
}

struct CitedPath {
  std::size_t count = 0;
  PageJson first;
};

}  // namespace

bool is_page_id(std::string_view page_id) {
  bool after_hyphen = true;  // the id may neither start nor end with one, nor hold two in a row
  for (const char c : page_id) {
    if (c == '-') {
      if (after_hyphen) return false;
      after_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_hyphen = false;
    } else {
      return false;
    }
  }
  return !after_hyphen;
}

std::string note_title(std::string_view query) {
  const std::string title = single_spaced(query);
  if (utils::text::cp_len(title) <= kTitleMax) return title;
  return utils::text::rstrip(utils::text::cp_slice(title, 0, kTitleMax - 3)) + "...";
}

std::string note_hash(std::string_view query) {
  return utils::digest::sha256_hex(utils::text::lower(single_spaced(query))).substr(0, 8);
}

std::string PageSetStore::_note_page_id(std::string_view query, const std::map<std::string, PageJson>& rows) {
  const std::string title = note_title(query);
  const std::string slug = title_slug(title);
  const std::string base = "note-" + utils::text::strip(slug.substr(0, kSlugMax), "-");
  const std::string hashed = (slug.empty() ? std::string("note-page") : base) + "-" + note_hash(query);
  // A cut title or slug no longer tells its question apart, and an empty slug never did.
  if (slug.empty() || slug.size() > kSlugMax || title != single_spaced(query)) return hashed;
  if (rows.contains(hashed)) return hashed;
  const auto owner = rows.find(base);
  if (owner != rows.end() && stored_question(owner->second) != utils::text::lower(title)) return hashed;
  return base;
}

PageJson Pagesmith::file_research_note(std::string_view query, std::string_view answer,
                                       const std::vector<PageJson>& citations,
                                       const std::optional<std::string>& model) {
  if (single_spaced(query).empty() || utils::text::strip(answer).empty())
    throw utils::ValueError("a research note needs a non-empty query and answer");
  const std::string title = note_title(query);

  std::map<std::string, PageJson> rows;
  std::size_t notes = 0;
  for (PageJson& row : repository.get_wiki_pages(branch)) {
    if (string_member(row, "level") == "note") ++notes;
    std::string page_id = string_member(row, "page_id");
    rows.emplace(std::move(page_id), std::move(row));
  }
  const std::string page_id = _note_page_id(query, rows);
  const auto existing = rows.find(page_id);
  const bool refiled = existing != rows.end() && string_member(existing->second, "level") == "note";
  if (notes >= _MAX_NOTES && !refiled) {
    throw utils::ValueError("research-note cap reached (" + std::to_string(_MAX_NOTES) +
                            "); delete stale notes (see wiki lint 'dead-note'/'stale-note' findings) before "
                            "saving new ones");
  }

  std::tie(_state()._steering, _state()._steering_hash) = _load_steering();

  std::map<std::string, CitedPath> cited;
  for (const PageJson& citation : citations) {
    const std::string path = _norm(string_member(citation, "path"));
    if (path.empty() || _is_excluded(path)) continue;
    CitedPath& entry = cited[path];
    if (entry.count++ == 0) {
      entry.first = citation.is_object() ? citation : PageJson::object();
      entry.first["path"] = path;
    }
  }
  std::set<std::string> in_answer;
  for (const utils::regex::Match& token : _CITATION_RE().finditer(answer))
    in_answer.insert(_norm(token.group(1)));
  std::vector<std::string> ranked;
  for (const auto& [path, entry] : cited) ranked.push_back(path);
  // Map order is code-point order of the UTF-8 paths, so a stable sort keeps it as the last key.
  std::stable_sort(ranked.begin(), ranked.end(), [&](const std::string& a, const std::string& b) {
    const bool a_inline = in_answer.contains(a);
    const bool b_inline = in_answer.contains(b);
    if (a_inline != b_inline) return a_inline;
    return cited.at(a).count > cited.at(b).count;
  });

  std::vector<PageJson> selected;
  std::vector<std::string> source_files;
  for (const std::string& path : ranked) {
    if (selected.size() >= _NOTE_MAX_SOURCES) break;
    selected.push_back(cited.at(path).first);
    if (repository.get_file_by_path(path)) source_files.push_back(path);
  }

  PagePlan plan{.page_id = page_id,
                .title = title,
                .level = "note",
                .importance = "low",
                .description = "Research note: " + title,
                .topic = std::string(query),
                .source_files = source_files,
                .parent_section = std::string("Research Notes")};
  std::string provenance = "> Research note from `wiki ask deep` — " + _now_iso();
  if (model && !model->empty()) provenance += ", model `" + *model + "`";
  provenance += ".";
  const std::string body =
      utils::text::join({"# " + title, "", provenance, "", utils::text::strip(answer)}, "\n");
  const std::string text = _append_sources(body, selected, plan);

  // Embedded before anything is stored: a failing embedding leaves no trace.
  const std::vector<PageJson> chunks = _chunk_and_embed(text, selected);
  const std::string rel_path = "notes/" + page_id + ".md";
  {
    const std::lock_guard guard(_state()._db_lock);
    // Row and chunks together: a note is never seen with the new text's hash and the old chunks.
    repository.transaction([&] {
      storage::WikiPageFields fields = pagesmith_detail::plan_row_fields(plan, rel_path);
      fields.source_files = source_files;
      fields.source_hashes = _source_hashes(source_files);
      fields.citations = selected;
      fields.content_hash = _text_hash(text);
      fields.model = model;
      fields.status = "built";
      fields.summary = _first_paragraph(answer);
      const std::int64_t row_id = repository.upsert_wiki_page(branch, page_id, title, fields);
      repository.replace_wiki_chunks(row_id, branch, chunks, _embedding_backend_name());
    });
  }
  _atomic_write(wiki_dir / rel_path, text);

  logger().info("Filed research note '%s' (%d source files)", page_id, source_files.size());
  _append_log("note", "filed " + page_id + " (" + std::to_string(source_files.size()) + " source files)");

  PageJson result = PageJson::object();
  result["page_id"] = page_id;
  result["rel_path"] = rel_path;
  result["source_files"] = source_files;
  return result;
}

}  // namespace halvet_mordane::workers
