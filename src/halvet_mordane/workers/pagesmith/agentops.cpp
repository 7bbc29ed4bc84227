// Upkeep of the stored plan of record and the operations through which an outside agent plans and
// grounds pages: skeleton rows that make the first plan shown the plan of record, the deletion of
// retired pages (held back while the index is still catching up), the application of a replan to the
// store, the agent's preparation and plan report, and the context of one page.
//
// Page files are committed with the repository, so everything read from or removed under pages/ goes
// through the repository root without following a link: a committed link must never hand a user's
// file to the agent nor let a clean-up delete something outside the page set. The store changes first
// and files after, so a failure between the two leaves rows that the next call repairs, never files
// of pages the store no longer knows.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pageroster.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::logger;
using pagesmith_detail::member;
using pagesmith_detail::string_member;
using utils::safe_open::FileDescriptor;

namespace {

constexpr std::string_view kAgentModel = "agent-session";
// A page is a few kilobytes of Markdown; far beyond this a file under pages/ is no page of ours.
constexpr std::uint64_t kPageFileCap = 16 * 1024 * 1024;
// The index lists every file it holds for the guard: a limit no repository reaches.
constexpr std::int64_t kAllIndexedFiles = 1000000;

// A stored level; a row without one is a module page.
std::string level_of(const PageJson& row) {
  std::string level = string_member(row, "level");
  return level.empty() ? std::string("module") : level;
}

// The texts of a stored list member; anything that is not a text names no file or page.
std::vector<std::string> texts_of(const PageJson& row, std::string_view key) {
  std::vector<std::string> texts;
  for (const PageJson& item : pagesmith_detail::list_member(row, key)) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// The stored member as text when it is a non-empty text, else `fallback`.
std::string text_or(const PageJson& row, std::string_view key, std::string_view fallback) {
  std::string text = string_member(row, key);
  return text.empty() ? std::string(fallback) : text;
}

int importance_rank(const PageJson& row) {
  const std::string importance = string_member(row, "importance");
  if (importance == "high") return 0;
  if (importance == "medium") return 1;
  if (importance == "low") return 2;
  return 3;
}

// The rows of a snapshot in the store's page order (importance, then title), so that deletions and
// their warnings follow the order in which the pages are listed everywhere else.
std::vector<const std::pair<const std::string, PageJson>*> in_store_order(
    const std::map<std::string, PageJson>& existing) {
  std::vector<const std::pair<const std::string, PageJson>*> rows;
  for (const auto& entry : existing) rows.push_back(&entry);
  std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
    const int rank_a = importance_rank(a->second);
    const int rank_b = importance_rank(b->second);
    if (rank_a != rank_b) return rank_a < rank_b;
    return string_member(a->second, "title") < string_member(b->second, "title");
  });
  return rows;
}

std::map<std::string, PageJson> rows_by_id(std::vector<PageJson> rows) {
  std::map<std::string, PageJson> by_id;
  for (PageJson& row : rows) {
    std::string page_id = string_member(row, "page_id");
    by_id.insert_or_assign(std::move(page_id), std::move(row));
  }
  return by_id;
}

// The file name of a page under pages/; nothing for an id that would name a path rather than a file.
std::optional<std::string> page_file_name(std::string_view page_id) {
  if (page_id.empty() || page_id.find('/') != std::string_view::npos ||
      page_id.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(page_id) + ".md";
}

// Whether a repository-relative source path exists in the working tree (a link counts by its target).
// A path that would leave the repository is no source file of it.
bool in_working_tree(const fs::path& repo_root, const std::string& path) {
  const fs::path relative(path);
  if (path.empty() || relative.is_absolute()) return false;
  for (const fs::path& part : relative) {
    if (part == "..") return false;
  }
  std::error_code error;
  return fs::exists(repo_root / relative, error);
}

// Catalogue pages (every level but module pages and notes) are planned on the strength of index probes
// (components, endpoints, error classes) rather than of files they own.
bool is_catalogue_level(std::string_view level) {
  return level != "module" && level != "note";
}

std::set<std::string> plan_ids_of(const std::vector<PagePlan>& plans) {
  std::set<std::string> ids;
  for (const PagePlan& plan : plans) ids.insert(plan.page_id);
  return ids;
}

// Runs `body` holding the page set's write lock, released however `body` ends. The busy lock's text
// when another writer holds it; `body` does not run then.
std::optional<std::string> under_write_lock(Pagesmith& smith, const std::function<void()>& body) {
  try {
    smith._acquire_write_lock();
  } catch (const _WikiBusy& busy) {
    return std::string(busy.what());
  }
  try {
    body();
  } catch (...) {
    smith._release_write_lock();
    throw;
  }
  smith._release_write_lock();
  return std::nullopt;
}

PageJson error_mapping(std::string text) {
  PageJson result = PageJson::object();
  result["error"] = std::move(text);
  return result;
}

PageJson optional_text(const std::optional<std::string>& text) {
  return text ? PageJson(*text) : PageJson(nullptr);
}

}  // namespace

// --- plan-of-record skeleton --------------------------------------------------------------------------

std::int64_t Pagesmith::_persist_plan_skeleton(const std::vector<PagePlan>& plans) {
  std::int64_t persisted = 0;
  // One transaction: the plan of record is stored whole or not at all.
  repository.transaction([&] {
    for (const PagePlan& plan : plans) {
      if (!_PINNED_LEVELS.contains(plan.level) || plan.page_id.starts_with("custom-")) continue;
      if (plan.source_files.empty() && plan.children.empty()) continue;
      // A stored row, skeleton or written page, is never overwritten by a skeleton.
      if (_state()._existing.contains(plan.page_id)) continue;
      storage::WikiPageFields fields =
          pagesmith_detail::plan_row_fields(plan, "pages/" + plan.page_id + ".md");
      if (plan.importance.empty()) fields.importance = "medium";
      fields.source_files = plan.stored_source_files();
      fields.source_hashes = std::vector<std::pair<std::string, std::string>>{};
      // A decomposed parent records its children there, which is how the family is recognised.
      fields.related_pages = plan.children.empty() ? plan.related_pages : plan.children;
      fields.status = "stale";
      repository.upsert_wiki_page(branch, plan.page_id, plan.title, fields);
      ++persisted;
    }
  });
  return persisted;
}

// --- retirement pruning and the index-behind guard -----------------------------------------------------

std::set<std::string> Pagesmith::_indexed_paths() {
  // No steering exclusions: an excluded module's files are indexed, and reading them as unindexed
  // would keep its pages for ever.
  const storage::FileListing listing =
      repository.list_indexed_files({}, {}, {}, false, kAllIndexedFiles, 0, /*source_only=*/true);
  std::set<std::string> paths;
  for (const PageJson& file : listing.files) paths.insert(_norm(string_member(file, "path")));
  return paths;
}

std::vector<std::string> Pagesmith::_judged_sources(const PageJson& page,
                                                    const std::map<std::string, PageJson>& existing) {
  std::vector<std::string> sources;
  for (const std::string& path : texts_of(page, "source_files")) sources.push_back(_norm(path));
  if (!sources.empty()) return sources;
  // A decomposed parent owns no files; judged by its empty list it would go while its children stay.
  for (const std::string& related : texts_of(page, "related_pages")) {
    const auto row = existing.find(related);
    if (row == existing.end()) continue;
    for (const std::string& path : texts_of(row->second, "source_files")) sources.push_back(_norm(path));
  }
  return sources;
}

bool Pagesmith::_retired_only_because_the_index_is_behind(std::string_view page_id, const PageJson& page,
                                                          const std::set<std::string>& indexed,
                                                          const std::map<std::string, PageJson>& existing) {
  // A catalogue page without files of its own leaves the plan when its probe fails, and on an index
  // still being built that says nothing about the code. Its prose is kept; nothing short of its
  // deletion by hand retires it.
  if (is_catalogue_level(level_of(page)) && texts_of(page, "source_files").empty()) {
    logger().warning(
        "wiki prune skipped for '%s': a catalogue page without source files of its own is planned by "
        "probes of the index, which an incomplete index fails — the page is kept, not retired",
        std::string(page_id));
    return true;
  }
  const std::vector<std::string> sources = _judged_sources(page, existing);
  if (sources.empty()) return false;
  if (std::any_of(sources.begin(), sources.end(),
                  [&](const std::string& path) { return indexed.contains(path); }))
    return false;
  const auto on_disk = std::count_if(sources.begin(), sources.end(), [&](const std::string& path) {
    return in_working_tree(repo_root, path);
  });
  if (on_disk == 0) return false;
  logger().warning(
      "wiki prune skipped for '%s': %d of its source files are missing from the index but still on disk — "
      "the index is incomplete, not the page retired",
      std::string(page_id), static_cast<std::int64_t>(on_disk));
  return true;
}

std::int64_t Pagesmith::_prune_retired_pages(const std::map<std::string, PageJson>& existing,
                                             const std::set<std::string>& plan_ids) {
  const std::set<std::string> indexed = _indexed_paths();
  if (indexed.empty()) {
    logger().warning(
        "wiki prune skipped: the index is empty, so the plan is not authoritative (index the repo "
        "first)");
    return 0;
  }
  std::int64_t pruned = 0;
  for (const auto* entry : in_store_order(existing)) {
    const auto& [page_id, row] = *entry;
    // Research notes are filed by users, never planned.
    if (level_of(row) == "note" || plan_ids.contains(page_id)) continue;
    if (_retired_only_because_the_index_is_behind(page_id, row, indexed, existing)) continue;
    // A row already gone was somebody else's deletion, file included.
    if (!repository.delete_wiki_page(branch, page_id)) continue;
    _remove_page_file(page_id);
    ++pruned;
  }
  _remove_legacy_diagrams_dir();
  return pruned;
}

// --- replan application --------------------------------------------------------------------------------

namespace {

// The successor's row: the old page's prose and build cache, with no hashes so that it reads as stale.
storage::WikiPageFields successor_fields(const PageJson& old, const std::string& new_id) {
  storage::WikiPageFields fields;
  fields.description = string_member(old, "description");
  fields.importance = text_or(old, "importance", "medium");
  fields.level = text_or(old, "level", "module");
  const PageJson& section = member(old, "parent_section");
  if (section.is_string()) fields.parent_section = section.get<std::string>();
  fields.rel_path = "pages/" + new_id + ".md";
  fields.source_files = texts_of(old, "source_files");
  fields.source_hashes = std::vector<std::pair<std::string, std::string>>{};
  fields.symbols = texts_of(old, "symbols");
  fields.related_pages = texts_of(old, "related_pages");
  const PageJson& citations = pagesmith_detail::list_member(old, "citations");
  fields.citations = std::vector<PageJson>(citations.begin(), citations.end());
  fields.content_hash = string_member(old, "content_hash");
  fields.model = text_or(old, "model", kAgentModel);
  fields.status = "stale";
  fields.summary = string_member(old, "summary");
  const PageJson& cache = member(old, "build_cache");
  utils::pyjson::DumpOptions options;
  options.ensure_ascii = false;
  fields.build_cache = utils::pyjson::dumps(cache.is_object() ? cache : PageJson::object(), options);
  return fields;
}

}  // namespace

void Pagesmith::_apply_replan_to_store(const std::vector<std::pair<std::string, std::string>>& remap,
                                       const std::set<std::string>& plan_ids) {
  std::vector<std::pair<std::string, std::string>> file_copies;
  std::vector<std::string> file_deletes;
  // Read once: successors written below are never candidates for deletion.
  const std::map<std::string, PageJson> existing = rows_by_id(repository.get_wiki_pages(branch));
  const std::set<std::string> indexed = _indexed_paths();

  repository.transaction([&] {
    for (const auto& [new_id, old_id] : remap) {
      const auto old = existing.find(old_id);
      if (old == existing.end() || existing.contains(new_id)) continue;
      repository.upsert_wiki_page(branch, new_id, text_or(old->second, "title", new_id),
                                  successor_fields(old->second, new_id));
      file_copies.emplace_back(old_id, new_id);
    }
    for (const auto* entry : in_store_order(existing)) {
      const auto& [page_id, row] = *entry;
      if (level_of(row) == "note" || plan_ids.contains(page_id)) continue;
      if (indexed.empty()) {
        logger().warning(
            "wiki replan pruned nothing: the index is empty, so the plan is not authoritative (index the "
            "repo "
            "first)");
        break;
      }
      if (_retired_only_because_the_index_is_behind(page_id, row, indexed, existing)) continue;
      repository.delete_wiki_page(branch, page_id);
      file_deletes.push_back(page_id);
    }
  });

  // Copies first: an old page both remapped and retired hands its text on before its file goes.
  for (const auto& [old_id, new_id] : file_copies) {
    const std::optional<std::string> text = _read_page_file(old_id);
    if (!text) continue;
    const std::optional<std::string> name = page_file_name(new_id);
    if (!name) throw utils::ValueError("page id is not a file name: " + new_id);
    // The page set is committed: a linked directory on the way would carry the copy out of it.
    utils::safe_open::verify_no_symlinks_below(repo_root, pages_dir);
    _atomic_write(pages_dir / *name, *text);
  }
  for (const std::string& page_id : file_deletes) _remove_page_file(page_id);
}

// --- page files -----------------------------------------------------------------------------------------

std::optional<std::string> Pagesmith::_read_page_file(std::string_view page_id) const {
  const std::optional<std::string> name = page_file_name(page_id);
  if (!name) return std::nullopt;
  const std::string relative = (pages_dir.lexically_relative(repo_root) / *name).generic_string();
  const utils::safe_open::ConfinedRoot root(repo_root);
  utils::safe_open::OpenedFile opened;
  try {
    opened = root.open_regular(relative);
  } catch (const models::SymlinkError&) {
    return std::nullopt;  // a link on the way or the file itself: not a page of ours
  } catch (const utils::ValueError&) {
    return std::nullopt;  // a directory, FIFO or device, or a page set outside the repository
  } catch (const utils::OSError& error) {
    if (error.error_number() == ENOENT || error.error_number() == ENOTDIR) return std::nullopt;
    throw;
  }
  const std::string bytes = utils::safe_open::read_opened(opened, kPageFileCap, relative);
  if (!utils::text::is_valid_utf8(bytes)) throw utils::ValueError("Cannot decode " + relative + " as UTF-8");
  return utils::text::universal_newlines(bytes);
}

void Pagesmith::_remove_page_file(std::string_view page_id) const {
  const std::optional<std::string> name = page_file_name(page_id);
  if (!name) return;
  // Walked from the repository root one directory at a time, never through a link, so that a linked
  // pages/ (or lorebook/) cannot point the removal at a file elsewhere.
  FileDescriptor directory(::open(repo_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return;
  for (const fs::path& part : pages_dir.lexically_relative(repo_root)) {
    const std::string component = part.string();
    if (component.empty() || component == "." || component == "..") return;
    FileDescriptor next(
        ::openat(directory.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return;
    directory = std::move(next);
  }
  // A link named like the page is removed itself; its target is left alone. Failures are ignored:
  // the row is gone, and a file without a row is never swept.
  ::unlinkat(directory.get(), name->c_str(), 0);
}

// --- agent preparation and plan report ------------------------------------------------------------------

AgentPreparation Pagesmith::_agent_prepare(bool replan) {
  _state()._force_full = false;
  _state()._agent_mode = true;
  std::tie(_state()._steering, _state()._steering_hash) = _load_steering();
  facts().forget_surface();
  _state()._steering_page_files.clear();
  _state()._budget_scale = _size_scale();
  if (wiki_config.business_context())
    _state()._business_context = _load_or_build_business_context(false, false).record;
  _state()._page_digests = _load_digests();

  const std::vector<PagePlan> fresh = _plan_pages();
  _state()._existing = rows_by_id(repository.get_wiki_pages(branch));
  std::set<std::string> live_paths;
  for (const std::string& path : _planner_paths()) live_paths.insert(_norm(path));
  PinnedPlan pinned = pin_plan(fresh, _state()._existing, live_paths, replan);
  // In memory only: a read action writes no file; the next save persists the cleaned set.
  _reconcile_digests(pinned.plans, _state()._existing, false);

  AgentPreparation prepared;
  prepared.stale = _select_stale(pinned.plans, _state()._existing, {}, false);
  for (const auto& [new_id, old_id] : pinned.remap) prepared.stale.insert(new_id);
  for (const auto& [new_id, old_id] : pinned.remap) {
    const auto old = _state()._existing.find(old_id);
    if (_state()._existing.contains(new_id) || old == _state()._existing.end()) continue;
    // The successor reads as the old page, stale, to whatever consults the snapshot from here on.
    PageJson inherited = old->second;
    inherited["source_hashes"] = PageJson::object();
    _state()._existing.emplace(new_id, std::move(inherited));
  }
  prepared.plans = std::move(pinned.plans);
  prepared.amendments = std::move(pinned.amendments);
  prepared.remap = std::move(pinned.remap);
  return prepared;
}

PageJson Pagesmith::plan_report(bool replan) {
  if (_production_paths().empty()) {
    return error_mapping(
        "the index has no production source files — index the repo first (`halvet-mordane rebuild`, or "
        "status(action=\"reindex\")), then plan");
  }

  // Every upkeep works from a plan derived and pinned while the lock is held: a plan derived before
  // it could be outdated by a writer that held the lock meanwhile, and would prune that writer's pages.
  AgentPreparation prepared;
  std::vector<PageJson> amendments;
  if (!replan) {
    const std::optional<std::string> busy = under_write_lock(*this, [&] {
      prepared = _agent_prepare(false);
      _persist_plan_skeleton(prepared.plans);
      _prune_retired_pages(_state()._existing, plan_ids_of(prepared.plans));
    });
    if (busy) return error_mapping(*busy);
    amendments = prepared.amendments;
  } else {
    AgentPreparation replanned;
    std::optional<std::string> busy = under_write_lock(*this, [&] {
      replanned = _agent_prepare(true);
      _apply_replan_to_store(replanned.remap, plan_ids_of(replanned.plans));
    });
    if (busy) return error_mapping(*busy);
    // Planned again against the store as the replan left it: these ids are the ones later calls pin to.
    busy = under_write_lock(*this, [&] {
      prepared = _agent_prepare(false);
      _persist_plan_skeleton(prepared.plans);
    });
    if (busy) return error_mapping(*busy);
    amendments = replanned.amendments;
    for (const PageJson& record : prepared.amendments) {
      if (std::find(replanned.amendments.begin(), replanned.amendments.end(), record) ==
          replanned.amendments.end())
        amendments.push_back(record);
    }
  }

  // Detail pages first: synthesis pages are written from their digests.
  std::vector<const PagePlan*> order;
  for (const PagePlan& plan : prepared.plans) {
    if (prepared.stale.contains(plan.page_id)) order.push_back(&plan);
  }
  std::stable_partition(order.begin(), order.end(),
                        [](const PagePlan* plan) { return !_is_synthesis_page(*plan); });

  PageJson pages = PageJson::array();
  for (const PagePlan& plan : prepared.plans) {
    PageJson entry = PageJson::object();
    entry["page_id"] = plan.page_id;
    entry["title"] = plan.title;
    entry["level"] = plan.level;
    entry["parent_section"] = optional_text(plan.parent_section);
    entry["source_files"] = plan.source_files;
    // `_existing` was read before this call's skeleton rows: a page first planned now is "new".
    entry["status"] = !_state()._existing.contains(plan.page_id) ? "new"
                      : prepared.stale.contains(plan.page_id)    ? "stale"
                                                                 : "fresh";
    pages.push_back(std::move(entry));
  }
  PageJson build_order = PageJson::array();
  for (const PagePlan* plan : order) build_order.push_back(plan->page_id);

  PageJson report = PageJson::object();
  report["pages"] = std::move(pages);
  report["build_order"] = std::move(build_order);
  report["amendments"] = amendments;
  report["drift"] = optional_text(drift_signal(amendments, static_cast<std::int64_t>(prepared.plans.size())));
  report["min_citations_per_page"] = wiki_config.min_citations_per_page();
  report["max_pages_per_build"] = wiki_config.max_pages_per_build();
  return report;
}

// --- page context ---------------------------------------------------------------------------------------

PageJson Pagesmith::page_context(std::string_view page_id) {
  const AgentPreparation prepared = _agent_prepare(false);
  const auto plan = std::find_if(prepared.plans.begin(), prepared.plans.end(),
                                 [&](const PagePlan& candidate) { return candidate.page_id == page_id; });
  if (plan == prepared.plans.end())
    return error_mapping("page '" + std::string(page_id) + "' is not in the current plan");

  PageGrounding grounding = _gather_context(*plan);
  PageJson context = PageJson::object();
  context["page_id"] = plan->page_id;
  context["title"] = plan->title;
  context["level"] = plan->level;
  context["parent_section"] = optional_text(plan->parent_section);
  context["stale"] = prepared.stale.contains(plan->page_id);
  context["source_files"] = plan->source_files.empty() ? grounding.source_files : plan->source_files;
  context["symbols"] = std::move(grounding.symbol_fqns);
  context["grounding"] = std::move(grounding.grounding_text);
  context["citation_seeds"] = std::move(grounding.seed_citations);
  context["prior_markdown"] = optional_text(_read_page_file(plan->page_id));
  context["min_citations"] = wiki_config.min_citations_per_page();
  return context;
}

}  // namespace halvet_mordane::workers
