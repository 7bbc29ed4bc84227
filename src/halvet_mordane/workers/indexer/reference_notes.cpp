// The notes a pass takes for bringing other files' references up to date, under their lock.

#include "halvet_mordane/workers/indexer/reference_notes.h"

namespace halvet_mordane::workers {

// Not a plain query: asking also empties `planned`, so a file noted as planned before this call no
// longer counts as planned after it.
bool ReferenceNotes::keeps_modules_before() {
  std::lock_guard lock(lock_);
  changes_.planned.clear();
  return changes_.modules_before != nullptr;
}

void ReferenceNotes::keep_modules_before(std::shared_ptr<const ModuleIndex> modules,
                                         std::shared_ptr<const GoPackages> packages) {
  std::lock_guard lock(lock_);
  // The first snapshot wins, so later calls in the same round can't overwrite the earlier state.
  // `modules_before` alone decides this, for the packages too.
  if (changes_.modules_before) return;
  changes_.modules_before = std::move(modules);
  changes_.go_packages_before = std::move(packages);
}

void ReferenceNotes::note_new_file(std::int64_t file_id) {
  std::lock_guard lock(lock_);
  changes_.planned.clear();
  changes_.new_files.insert(file_id);
}

void ReferenceNotes::note_changed_names(std::set<std::string> names) {
  // Returning before the clear matters: an empty set leaves `planned` as it was.
  if (names.empty()) return;
  std::lock_guard lock(lock_);
  changes_.planned.clear();
  // `merge` moves over only the names not yet held: {a, b} into {b, c} gives {a, b, c}, and the
  // leftover b goes with the by-value argument.
  changes_.names.merge(names);
}

void ReferenceNotes::note_imported_past_candidates(std::set<std::string> names) {
  if (names.empty()) return;
  std::lock_guard lock(lock_);
  changes_.planned.clear();
  changes_.imported_past_candidates.merge(names);
}

void ReferenceNotes::note_type_names_before(std::set<std::string> names) {
  if (names.empty()) return;
  std::lock_guard lock(lock_);
  changes_.planned.clear();
  changes_.type_names_before.merge(names);
}

void ReferenceNotes::note_passed_on_before(std::int64_t file_id, ReferenceChanges::PassedOn before) {
  std::lock_guard lock(lock_);
  changes_.planned.clear();
  // A second note for the same file replaces the first.
  changes_.passed_on_before.insert_or_assign(file_id, std::move(before));
}

std::optional<ReferenceChanges::PassedOn> ReferenceNotes::take_passed_on_before(std::int64_t file_id) {
  std::lock_guard lock(lock_);
  auto before = changes_.passed_on_before.find(file_id);
  if (before == changes_.passed_on_before.end()) {
    // Only a miss counts as a change and clears `planned`; taking an existing entry leaves it
    // alone.
    changes_.planned.clear();
    changes_.passed_on_files.insert(file_id);
    return std::nullopt;
  }
  // Moved out before the erase, which destroys the entry and invalidates the iterator.
  ReferenceChanges::PassedOn was = std::move(before->second);
  changes_.passed_on_before.erase(before);
  return was;
}

void ReferenceNotes::note_passed_on(std::set<std::string> names,
                                    std::set<std::pair<std::string, std::string>> modules) {
  // One non-empty set is enough to go on; merging the empty one adds nothing.
  if (names.empty() && modules.empty()) return;
  std::lock_guard lock(lock_);
  changes_.planned.clear();
  changes_.passed_on.merge(names);
  changes_.passed_on_modules.merge(modules);
}

void ReferenceNotes::note_planned_file(std::int64_t file_id) {
  std::lock_guard lock(lock_);
  changes_.planned.insert(file_id);
}

void ReferenceNotes::forget_planned() {
  std::lock_guard lock(lock_);
  changes_.planned.clear();
}

ReferenceChanges ReferenceNotes::take() {
  std::lock_guard lock(lock_);
  ReferenceChanges taken = std::move(changes_);
  // A moved-from object has unspecified contents, so a fresh one is assigned under the same lock.
  // `go_links_stale_` lies outside `changes_` and survives.
  changes_ = ReferenceChanges();
  return taken;
}

void ReferenceNotes::note_go_types_changed() {
  std::lock_guard lock(lock_);
  go_links_stale_ = true;
}

bool ReferenceNotes::go_links_stale() {
  std::lock_guard lock(lock_);
  return go_links_stale_;
}

void ReferenceNotes::go_links_linked() {
  std::lock_guard lock(lock_);
  go_links_stale_ = false;
}

}  // namespace halvet_mordane::workers
