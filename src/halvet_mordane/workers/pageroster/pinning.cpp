// Reconciling a fresh page plan with the stored plan of record.
//
// How pages are matched (a "unit" is a plain module page, or a decomposed family: a parent row with
// no files of its own whose related pages are its children, which own the files):
//
// - Only pages of a pinned level are pinned. Other pages, the owner's steering pages ("custom-") and
//   pinned pages without files pass through with their own ids; a stored row that shares an id with
//   such a page is theirs and is not pinned. Rows of level "note" are never touched.
// - A stored unit keeps the files of its row that are still live. One with no live file left retires
//   (for a family: each dead child retires, and the parent with the last of them).
// - A fresh unit matches the stored unit that holds the most of its files; equal counts go to the
//   smaller stored id. Files follow the plan of record: a file a stored unit holds stays there, so a
//   page id handed out once names the same files until a replan. Files no stored unit holds are new:
//   they extend the stored unit the fresh page matched, or, without a match, make an added page.
// - The stored id wins a match and so do the stored title, description, importance and section:
//   rows are written from them and the page was written to them, so a plan that words a page anew
//   (a model plan always does) does not make it stale. Rows keep no topic, so the fresh topic is used.
// - A stored family stays as it is when a matching fresh family splits the same files into the same
//   child file sets. When the sets differ (a file added to a one-directory module shifts every chunk
//   boundary) the fresh split wins: the parent keeps its stored id, a stored child whose file set
//   survives keeps its id, and the other stored children retire, so the family is replaced and never
//   duplicated. A fresh family also replaces a stored plain page it matches (the module grew past the
//   page size), except the catch-all page, which is never split.
// - Added pages take their fresh id made unique (`PagePlanner::_unique_id`) against every stored id and
//   every id already given out, so no two pages ever share an id and a retired page's id is never
//   re-used while its row may still exist.
// - The output keeps the fresh plan's order: a stored unit takes the place of the first fresh unit that
//   matched it; stored units no fresh unit matched follow the last pinned page.
//
// On a replan the fresh plan wins: its pages keep their fresh ids, and each fresh module page is
// mapped to the old page that shares the most files with it (equal counts: the smaller id), whose
// prose then seeds it. A page is not mapped onto itself: it keeps its own row.

#include <algorithm>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/workers/pageroster.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/planning.h"
#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::workers {

const utils::regex::Regex& _CATCH_ALL_RE() {
  static const utils::regex::Regex pattern(R"(^module-additional(-\d+)?$)");
  return pattern;
}

namespace {

using Files = std::vector<std::string>;

std::string text_of(const PageJson& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The strings of a list member, in order and normalised when they are paths; anything else skipped.
Files list_of(const PageJson& row, const char* key, bool paths = false) {
  Files out;
  const auto it = row.find(key);
  if (it == row.end() || !it->is_array()) return out;
  std::set<std::string> seen;
  for (const PageJson& item : *it) {
    if (!item.is_string()) continue;
    std::string value = paths ? forward_slashed(item.get<std::string>()) : item.get<std::string>();
    if (seen.insert(value).second) out.push_back(std::move(value));
  }
  return out;
}

std::string level_of(const PageJson& row) {
  std::string level = text_of(row, "level");
  return level.empty() ? "module" : level;
}

bool is_custom(std::string_view page_id) {
  return page_id.starts_with("custom-");
}

// A page whose identity is pinned: pinned level, not an owner's steering page.
bool pinnable(const PagePlan& plan) {
  return _PINNED_LEVELS.contains(plan.level) && !is_custom(plan.page_id);
}

Files norm_files(const Files& files) {
  Files out;
  std::set<std::string> seen;
  for (const std::string& file : files) {
    std::string path = forward_slashed(file);
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

Files sorted_union(Files files, const Files& more) {
  files.insert(files.end(), more.begin(), more.end());
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// The child file sets of a family in a form that compares equal for equal splits.
std::vector<Files> split_shape(std::vector<Files> children) {
  std::erase_if(children, [](const Files& files) { return files.empty(); });
  for (Files& files : children) std::sort(files.begin(), files.end());
  std::sort(children.begin(), children.end());
  return children;
}

struct StoredUnit {
  std::string id;  // the page, or the family's parent
  bool family = false;
  bool catch_all = false;
  Files children{};                  // a family's live child ids, in the parent's order
  std::vector<Files> child_files{};  // their live files
  Files files{};                     // live files (a family: its children's, in order)
  enum class Fate { kept, retired, replaced } fate = Fate::kept;
};

struct FreshUnit {
  std::size_t at = 0;  // the page (a family: its parent) in the fresh plan
  bool family = false;
  std::vector<std::size_t> children{};  // a family's children in the fresh plan
  Files files{};
  enum class Kind { match, absorb, replace, add } kind = Kind::add;
  std::optional<std::size_t> stored{};
  std::vector<Files> child_files{};  // a replacing or added family's children, after assignment
  Files new_files{};                 // a plain page's files no other page holds
};

// One place of the pinned plan, materialised once every extension is known.
struct Slot {
  enum class Kind { pass, stored, fresh } kind;
  std::size_t index;  // fresh plan index, stored unit or fresh unit
};

class Pinner {
 public:
  Pinner(const std::vector<PagePlan>& fresh, const std::map<std::string, PageJson>& existing,
         const std::set<std::string>& live)
      : fresh_(fresh), existing_(existing), live_(live) {}

  PinnedPlan run() {
    classify_fresh();
    read_store();
    retire_dead();
    decide_families();
    walk();
    place_unmatched();
    for (const Slot& slot : slots_) materialise(slot);
    return std::move(out_);
  }

 private:
  // --- the fresh plan ---

  void classify_fresh() {
    std::map<std::string, std::size_t> pinned_at;
    for (std::size_t i = 0; i < fresh_.size(); ++i)
      if (pinnable(fresh_[i])) pinned_at.emplace(fresh_[i].page_id, i);
    std::set<std::size_t> child_of_family;
    role_.assign(fresh_.size(), Role::pass);
    for (std::size_t i = 0; i < fresh_.size(); ++i) {
      const PagePlan& plan = fresh_[i];
      if (!pinnable(plan) || plan.children.empty() || child_of_family.contains(i)) continue;
      FreshUnit unit{.at = i, .family = true};
      for (const std::string& child : plan.children) {
        const auto it = pinned_at.find(child);
        if (it == pinned_at.end() || it->second == i || !fresh_[it->second].children.empty() ||
            child_of_family.contains(it->second))
          continue;
        unit.children.push_back(it->second);
        child_of_family.insert(it->second);
      }
      if (unit.children.empty()) continue;
      role_[i] = Role::unit;
      for (std::size_t child : unit.children) role_[child] = Role::child;
      unit_at_[i] = units_.size();
      units_.push_back(std::move(unit));
    }
    for (std::size_t i = 0; i < fresh_.size(); ++i) {
      if (role_[i] != Role::pass || !pinnable(fresh_[i]) || fresh_[i].source_files.empty()) continue;
      role_[i] = Role::unit;
      unit_at_[i] = units_.size();
      units_.push_back(FreshUnit{.at = i});
    }
    for (FreshUnit& unit : units_) {
      Files files;
      if (unit.family)
        for (std::size_t child : unit.children)
          files.insert(files.end(), fresh_[child].source_files.begin(), fresh_[child].source_files.end());
      else
        files = fresh_[unit.at].source_files;
      unit.files = norm_files(files);
    }
    for (std::size_t i = 0; i < fresh_.size(); ++i)
      if (role_[i] == Role::pass) passed_ids_.insert(fresh_[i].page_id);
  }

  // --- the plan of record ---

  bool pinned_row(const std::string& page_id, const PageJson& row) const {
    return _PINNED_LEVELS.contains(level_of(row)) && !is_custom(page_id) && !passed_ids_.contains(page_id);
  }

  void read_store() {
    for (const auto& [page_id, row] : existing_) used_.insert(page_id);
    used_.insert(passed_ids_.begin(), passed_ids_.end());

    // Parents claim their children first, in id order; a row claimed twice stays with the first.
    std::map<std::string, Files> family_children;
    std::set<std::string> claimed;
    for (const auto& [page_id, row] : existing_) {
      if (!pinned_row(page_id, row) || !list_of(row, "source_files").empty()) continue;
      const Files related = list_of(row, "related_pages");
      if (related.empty()) continue;
      Files& children = family_children[page_id];
      for (const std::string& child : related) {
        const auto it = existing_.find(child);
        if (child == page_id || it == existing_.end() || !pinned_row(child, it->second) ||
            list_of(it->second, "source_files").empty() || claimed.contains(child))
          continue;
        children.push_back(child);
        claimed.insert(child);
      }
    }
    // A parent stored before any of its children (an agent saved it first) holds no split to keep:
    // the fresh family of the same id takes its id, and with it the stored prose.
    std::set<std::string> fresh_parents;
    for (const FreshUnit& unit : units_)
      if (unit.family) fresh_parents.insert(fresh_[unit.at].page_id);
    for (const auto& [page_id, row] : existing_) {
      if (!pinned_row(page_id, row) || claimed.contains(page_id)) continue;
      if (const auto family = family_children.find(page_id);
          family != family_children.end() && family->second.empty() && fresh_parents.contains(page_id)) {
        used_.erase(page_id);
        continue;
      }
      StoredUnit unit{.id = page_id, .catch_all = _CATCH_ALL_RE().search(page_id).has_value()};
      if (const auto family = family_children.find(page_id); family != family_children.end()) {
        unit.family = true;
        for (const std::string& child : family->second) {
          Files files = live_files(existing_.at(child));
          if (files.empty()) {
            retired_children_.emplace_back(child);
            continue;
          }
          unit.children.push_back(child);
          unit.files.insert(unit.files.end(), files.begin(), files.end());
          unit.child_files.push_back(std::move(files));
        }
      } else {
        unit.files = live_files(row);
      }
      stored_.push_back(std::move(unit));
    }
    emitted_stored_.assign(stored_.size(), false);
  }

  Files live_files(const PageJson& row) const {
    Files files = list_of(row, "source_files", true);
    std::erase_if(files, [this](const std::string& file) { return !live_.contains(file); });
    return files;
  }

  void retire_dead() {
    for (const std::string& child : retired_children_)
      retire(child, "all of its source files are gone from the index");
    for (StoredUnit& unit : stored_) {
      if (!unit.files.empty()) continue;
      unit.fate = StoredUnit::Fate::retired;
      retire(unit.id, unit.family ? "all of its child pages are retired"
                                  : "all of its source files are gone from the index");
    }
    rebuild_owners();
  }

  void retire(const std::string& page_id, std::string_view reason) {
    const PageJson& row = existing_.at(page_id);
    out_.amendments.push_back(
        amendment("retire", page_id, reason, level_of(row), list_of(row, "source_files", true)));
  }

  void rebuild_owners() {
    owner_.clear();
    for (std::size_t i = 0; i < stored_.size(); ++i)
      if (stored_[i].fate == StoredUnit::Fate::kept)
        for (const std::string& file : stored_[i].files) owner_.emplace(file, i);
  }

  // The kept stored unit holding the most of `files`; units are in id order, so the first of equal
  // counts has the smaller id.
  std::optional<std::size_t> best_match(const Files& files) const {
    std::map<std::size_t, std::size_t> counts;
    for (const std::string& file : files)
      if (const auto it = owner_.find(file); it != owner_.end()) ++counts[it->second];
    std::optional<std::size_t> best;
    std::size_t most = 0;
    for (const auto& [unit, count] : counts)
      if (count > most) {
        most = count;
        best = unit;
      }
    return best;
  }

  // --- decisions ---

  void decide_families() {
    std::set<std::size_t> taken;
    for (FreshUnit& unit : units_) {
      if (!unit.family) continue;
      const std::optional<std::size_t> best = best_match(unit.files);
      if (!best || taken.contains(*best) || stored_[*best].catch_all) continue;
      taken.insert(*best);
      unit.stored = best;
      const StoredUnit& stored = stored_[*best];
      if (!stored.family) {
        unit.kind = FreshUnit::Kind::replace;
        continue;
      }
      // Files another stored unit holds stay there, so the split is judged on the rest only.
      std::vector<Files> fresh_split;
      for (std::size_t child : unit.children) {
        Files files = norm_files(fresh_[child].source_files);
        std::erase_if(files, [&](const std::string& file) {
          const auto it = owner_.find(file);
          return it != owner_.end() && it->second != *best;
        });
        fresh_split.push_back(std::move(files));
      }
      unit.kind = split_shape(fresh_split) == split_shape(stored.child_files) ? FreshUnit::Kind::absorb
                                                                              : FreshUnit::Kind::replace;
    }
    for (const FreshUnit& unit : units_)
      if (unit.kind == FreshUnit::Kind::replace) stored_[*unit.stored].fate = StoredUnit::Fate::replaced;
    rebuild_owners();
    for (const auto& [file, unit] : owner_) assigned_.insert(file);
  }

  Files take_unassigned(const Files& files) {
    Files out;
    for (const std::string& file : files)
      if (assigned_.insert(file).second) out.push_back(file);
    return out;
  }

  void walk() {
    for (std::size_t i = 0; i < fresh_.size(); ++i) {
      if (role_[i] == Role::pass) {
        slots_.push_back({Slot::Kind::pass, i});
        continue;
      }
      if (role_[i] == Role::child) continue;
      const std::size_t u = unit_at_.at(i);
      FreshUnit& unit = units_[u];
      if (unit.family) {
        if (unit.kind == FreshUnit::Kind::absorb) {
          // The split was judged without files other stored pages held; a replacement elsewhere may
          // have freed them since, and they must not fall out of the plan.
          unit.new_files = take_unassigned(unit.files);
          extend(*unit.stored, unit);
          place_stored(*unit.stored, i);
          continue;
        }
        for (std::size_t child : unit.children)
          unit.child_files.push_back(take_unassigned(norm_files(fresh_[child].source_files)));
        slots_.push_back({Slot::Kind::fresh, u});
        continue;
      }
      unit.new_files = take_unassigned(unit.files);
      unit.stored = best_match(unit.files);
      if (unit.stored) {
        unit.kind = FreshUnit::Kind::match;
        extend(*unit.stored, unit);
        place_stored(*unit.stored, i);
      } else if (!unit.new_files.empty()) {
        slots_.push_back({Slot::Kind::fresh, u});
      }
    }
  }

  // New files of a fresh page that matched a stored unit join it; in a family, the child holding
  // most of the fresh page's files (the first of equals) takes them.
  void extend(std::size_t s, const FreshUnit& unit) {
    if (unit.new_files.empty()) return;
    const StoredUnit& stored = stored_[s];
    std::string target = stored.id;
    if (stored.family) {
      const std::set<std::string> wanted(unit.files.begin(), unit.files.end());
      std::size_t most = 0;
      target = stored.children.front();
      for (std::size_t k = 0; k < stored.children.size(); ++k) {
        const auto count = static_cast<std::size_t>(
            std::count_if(stored.child_files[k].begin(), stored.child_files[k].end(),
                          [&](const std::string& file) { return wanted.contains(file); }));
        if (count > most) {
          most = count;
          target = stored.children[k];
        }
      }
    }
    Files& added = extensions_[target];
    added.insert(added.end(), unit.new_files.begin(), unit.new_files.end());
  }

  void place_stored(std::size_t s, std::size_t fresh_index) {
    if (emitted_stored_[s]) return;
    emitted_stored_[s] = true;
    topic_of_.emplace(s, fresh_[fresh_index].topic);
    slots_.push_back({Slot::Kind::stored, s});
  }

  // Stored units that no fresh page matched stay in the plan, after the last pinned page.
  void place_unmatched() {
    std::vector<Slot> rest;
    for (std::size_t s = 0; s < stored_.size(); ++s)
      if (stored_[s].fate == StoredUnit::Fate::kept && !emitted_stored_[s])
        rest.push_back({Slot::Kind::stored, s});
    if (rest.empty()) return;
    const auto last_pinned = std::find_if(slots_.rbegin(), slots_.rend(),
                                          [](const Slot& slot) { return slot.kind != Slot::Kind::pass; });
    slots_.insert(last_pinned == slots_.rend() ? slots_.end() : last_pinned.base(), rest.begin(), rest.end());
  }

  // --- the pinned plan ---

  std::string fresh_id(std::string_view base) { return PagePlanner::_unique_id(base, used_); }

  void emit(PagePlan plan) {
    if (!emitted_ids_.insert(plan.page_id).second) {
      plan.page_id = fresh_id(plan.page_id);
      emitted_ids_.insert(plan.page_id);
    }
    out_.plans.push_back(std::move(plan));
  }

  void materialise(const Slot& slot) {
    switch (slot.kind) {
      case Slot::Kind::pass:
        emit(fresh_[slot.index]);
        return;
      case Slot::Kind::stored:
        materialise_stored(slot.index);
        return;
      case Slot::Kind::fresh:
        if (units_[slot.index].family)
          materialise_family(units_[slot.index]);
        else
          materialise_added(units_[slot.index]);
        return;
    }
  }

  PagePlan stored_page(const std::string& page_id, const Files& live) {
    PagePlan plan = _plan_from_row(existing_.at(page_id));
    plan.source_files = live;
    if (const auto it = extensions_.find(page_id); it != extensions_.end()) {
      plan.source_files = sorted_union(live, it->second);
      out_.amendments.push_back(amendment("extend", page_id, "new source files join the page of record",
                                          plan.level, sorted_union({}, it->second)));
    }
    return plan;
  }

  void materialise_stored(std::size_t s) {
    const StoredUnit& unit = stored_[s];
    const auto topic = topic_of_.find(s);
    if (!unit.family) {
      PagePlan plan = stored_page(unit.id, unit.files);
      if (topic != topic_of_.end() && !topic->second.empty()) plan.topic = topic->second;
      emit(std::move(plan));
      return;
    }
    PagePlan parent = _plan_from_row(existing_.at(unit.id));
    if (topic != topic_of_.end() && !topic->second.empty()) parent.topic = topic->second;
    parent.source_files.clear();
    parent.children = unit.children;
    parent.related_pages = unit.children;
    const std::string title = parent.title;
    emit(std::move(parent));
    for (std::size_t k = 0; k < unit.children.size(); ++k) {
      PagePlan child = stored_page(unit.children[k], unit.child_files[k]);
      child.parent_section = title;
      emit(std::move(child));
    }
  }

  void materialise_family(const FreshUnit& unit) {
    const PagePlan& fresh_parent = fresh_[unit.at];
    const StoredUnit* stored =
        unit.stored && unit.kind == FreshUnit::Kind::replace ? &stored_[*unit.stored] : nullptr;
    std::vector<std::size_t> kept_children;
    for (std::size_t k = 0; k < unit.children.size(); ++k)
      if (!unit.child_files[k].empty()) kept_children.push_back(k);
    if (kept_children.empty()) return;

    PagePlan parent = fresh_parent;
    if (stored) {
      parent = _plan_from_row(existing_.at(stored->id));
      parent.topic = fresh_parent.topic;
      parent.catch_all = false;
      out_.amendments.push_back(amendment("note", stored->id,
                                          stored->family
                                              ? "the module is split anew; superseded child pages retire"
                                              : "the module outgrew one page and is split into child pages"));
    } else {
      parent.page_id = fresh_id(fresh_parent.page_id);
      out_.amendments.push_back(
          amendment("add", parent.page_id, "new page in the plan", parent.level, Files{}));
    }
    parent.source_files.clear();

    std::vector<bool> reused(stored && stored->family ? stored->children.size() : 0, false);
    std::vector<PagePlan> children;
    for (std::size_t k : kept_children) {
      const Files& files = unit.child_files[k];
      std::optional<std::size_t> same;
      for (std::size_t j = 0; j < reused.size() && !same; ++j)
        if (!reused[j] && split_shape({stored->child_files[j]}) == split_shape({files})) same = j;
      PagePlan child = fresh_[unit.children[k]];
      if (same) {
        reused[*same] = true;
        child = _plan_from_row(existing_.at(stored->children[*same]));
        child.topic = fresh_[unit.children[k]].topic;
      } else {
        child.page_id = fresh_id(child.page_id);
        out_.amendments.push_back(
            amendment("add", child.page_id, "new child page of a split module", child.level, files));
      }
      child.source_files = files;
      child.parent_section = parent.title;
      children.push_back(std::move(child));
    }
    for (std::size_t j = 0; j < reused.size(); ++j)
      if (!reused[j]) retire(stored->children[j], "superseded by the module's new split");

    parent.children.clear();
    for (const PagePlan& child : children) parent.children.push_back(child.page_id);
    parent.related_pages = parent.children;
    emit(std::move(parent));
    for (PagePlan& child : children) emit(std::move(child));
  }

  void materialise_added(const FreshUnit& unit) {
    PagePlan plan = fresh_[unit.at];
    plan.page_id = fresh_id(plan.page_id);
    plan.source_files = unit.new_files;
    out_.amendments.push_back(
        amendment("add", plan.page_id, "new page in the plan", plan.level, plan.source_files));
    emit(std::move(plan));
  }

  enum class Role { pass, unit, child };

  const std::vector<PagePlan>& fresh_;
  const std::map<std::string, PageJson>& existing_;
  const std::set<std::string>& live_;

  std::vector<Role> role_;
  std::vector<FreshUnit> units_;
  std::map<std::size_t, std::size_t> unit_at_;  // fresh plan index of a unit's page to the unit
  std::set<std::string> passed_ids_;
  std::vector<StoredUnit> stored_;
  std::vector<std::string> retired_children_;
  std::map<std::string, std::size_t> owner_;  // file to the kept stored unit holding it
  std::set<std::string> assigned_;            // files some page of the pinned plan holds
  std::map<std::string, Files> extensions_;   // stored page id to the new files it takes
  std::map<std::size_t, std::string> topic_of_;
  std::vector<bool> emitted_stored_;
  std::vector<Slot> slots_;
  std::set<std::string> used_;  // every stored id and every id given out
  std::set<std::string> emitted_ids_;
  PinnedPlan out_;
};

// --- replan ---

PinnedPlan replan_plan(const std::vector<PagePlan>& fresh, const std::map<std::string, PageJson>& existing) {
  PinnedPlan out;
  std::set<std::string> used;
  for (const auto& [page_id, row] : existing) used.insert(page_id);
  std::set<std::string> emitted;
  for (const PagePlan& plan : fresh) {
    PagePlan copy = plan;
    if (!emitted.insert(copy.page_id).second) {
      copy.page_id = PagePlanner::_unique_id(copy.page_id, used);
      emitted.insert(copy.page_id);
    }
    used.insert(copy.page_id);
    out.plans.push_back(std::move(copy));
  }

  // Old pages with their files; a family parent by its children's files.
  std::vector<std::pair<std::string, std::set<std::string>>> old_pages;
  for (const auto& [page_id, row] : existing) {
    if (!_PINNED_LEVELS.contains(level_of(row)) || is_custom(page_id)) continue;
    Files files = list_of(row, "source_files", true);
    if (files.empty())
      for (const std::string& child : list_of(row, "related_pages"))
        if (const auto it = existing.find(child); it != existing.end() && child != page_id) {
          const Files more = list_of(it->second, "source_files", true);
          files.insert(files.end(), more.begin(), more.end());
        }
    old_pages.emplace_back(page_id, std::set<std::string>(files.begin(), files.end()));
  }

  std::map<std::string, const PagePlan*> by_id;
  for (const PagePlan& plan : out.plans) by_id.emplace(plan.page_id, &plan);
  std::set<std::string> predecessors;
  for (const PagePlan& plan : out.plans) {
    if (!pinnable(plan)) continue;
    Files files = plan.source_files;
    for (const std::string& child : plan.children)
      if (const auto it = by_id.find(child); it != by_id.end() && it->second != &plan)
        files.insert(files.end(), it->second->source_files.begin(), it->second->source_files.end());
    files = norm_files(files);
    if (files.empty()) continue;
    const std::set<std::string> wanted(files.begin(), files.end());
    const std::string* best = nullptr;
    std::size_t most = 0;
    for (const auto& [old_id, old_files] : old_pages) {
      const auto count = static_cast<std::size_t>(std::count_if(
          old_files.begin(), old_files.end(), [&](const std::string& f) { return wanted.contains(f); }));
      if (count > most) {
        most = count;
        best = &old_id;
      }
    }
    if (best && *best != plan.page_id) {
      out.remap.emplace_back(plan.page_id, *best);
      predecessors.insert(*best);
      out.amendments.push_back(amendment("remap", plan.page_id, "replanned; prose carried from " + *best,
                                         plan.level, files, *best));
    } else if (!best && !existing.contains(plan.page_id)) {
      out.amendments.push_back(
          amendment("add", plan.page_id, "new page in the replanned structure", plan.level, files));
    }
  }
  for (const auto& [old_id, old_files] : old_pages)
    if (!emitted.contains(old_id) && !predecessors.contains(old_id))
      out.amendments.push_back(amendment("retire", old_id, "not in the replanned structure",
                                         level_of(existing.at(old_id)),
                                         list_of(existing.at(old_id), "source_files", true)));
  return out;
}

}  // namespace

PinnedPlan pin_plan(const std::vector<PagePlan>& fresh_plans, const std::map<std::string, PageJson>& existing,
                    const std::set<std::string>& live_paths, bool replan) {
  if (replan) return replan_plan(fresh_plans, existing);
  return Pinner(fresh_plans, existing, live_paths).run();
}

PageJson amendment(std::string_view action, std::string_view page_id, std::string_view reason,
                   std::optional<std::string_view> level,
                   const std::optional<std::vector<std::string>>& source_files,
                   std::optional<std::string_view> from_page) {
  PageJson record = PageJson::object();
  record["action"] = action;
  record["page_id"] = page_id;
  record["reason"] = reason;
  if (level) record["level"] = *level;
  if (source_files) record["source_files"] = *source_files;
  if (from_page) record["from_page"] = *from_page;
  return record;
}

std::optional<std::string> drift_signal(const std::vector<PageJson>& amendments, std::int64_t plan_size) {
  static const std::set<std::string, std::less<>> kStructural = {"add", "retire", "remap"};
  std::int64_t count = 0;
  for (const PageJson& record : amendments) {
    if (!record.is_object()) continue;
    const std::string action = text_of(record, "action");
    const auto level = record.find("level");
    std::string level_text = "module";
    if (level != record.end() && !level->is_null()) {
      if (!level->is_string()) continue;
      if (!level->get<std::string>().empty()) level_text = level->get<std::string>();
    }
    if (kStructural.contains(action) && _PINNED_LEVELS.contains(level_text)) ++count;
  }
  // Floor division, as the threshold's reader expects for any size.
  const std::int64_t third = plan_size >= 0 ? plan_size / 3 : -((-plan_size + 2) / 3);
  if (count < std::max<std::int64_t>(3, third)) return std::nullopt;
  return std::to_string(count) + " structural amendments against a " + std::to_string(plan_size) +
         "-page plan — the pinned structure is churning; consider a full replan (wiki(action=\"generate\", "
         "replan=true) or /mordane-wiki --replan).";
}

PagePlan _plan_from_row(const PageJson& row) {
  const std::string page_id = text_of(row, "page_id");
  std::string title = text_of(row, "title");
  if (title.empty()) title = page_id;
  std::string importance = text_of(row, "importance");
  if (importance.empty()) importance = "medium";
  const std::string description = text_of(row, "description");
  PagePlan plan{
      .page_id = page_id,
      .title = title,
      .level = level_of(row),
      .importance = importance,
      .description = description,
      .topic = description.empty() ? title : title + " " + description,
      .source_files = list_of(row, "source_files", true),
  };
  if (const auto section = row.find("parent_section"); section != row.end() && section->is_string())
    plan.parent_section = section->get<std::string>();
  plan.related_pages = list_of(row, "related_pages");
  if (plan.source_files.empty()) plan.children = plan.related_pages;
  plan.catch_all = _CATCH_ALL_RE().search(page_id).has_value();
  return plan;
}

}  // namespace halvet_mordane::workers
