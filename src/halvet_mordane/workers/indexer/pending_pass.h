#pragma once

// The pending pass: what brings the references of the files a pass did not plan up to what a rebuild
// of the tree would make of them, from the notes the pass's writes took (ReferenceNotes), and the
// mark of a pass that writes in many transactions, after an unfinished one of which every stored
// file is planned again.
//
// Threads: it runs on the thread that writes the pass's database; the files it plans again are
// parsed and, from a snapshot, planned on threads of their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/workers/indexer/records.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::engines {
struct ParseResult;
}

namespace halvet_mordane::models {
class Symbol;
}

namespace halvet_mordane::workers {

class PassSteps;
class ReferenceNotes;
class TargetResolver;
struct TargetSnapshot;

class PendingPass {
 public:
  // All of them outlive the pass; `repo_root` names the repository in what it logs.
  PendingPass(storage::Repository& repository, const std::filesystem::path& repo_root, PassSteps& steps,
              TargetResolver& targets, ReferenceNotes& notes)
      : repository(repository), repo_root(repo_root), steps(steps), targets(targets), notes(notes) {}
  PendingPass(const PendingPass&) = delete;
  PendingPass& operator=(const PendingPass&) = delete;

  // Brings the references of the files the pass did not plan up to what a rebuild of the tree would
  // make of them: every file that refers to a name whose definitions changed since the last call (or
  // whose imports may reach other files now) has its edges and pending references planned again from
  // its own references, with its imports as evidence. A pending reference is never bound without
  // them: one of a file that cannot be read as indexed waits for that file's own pass, and one whose
  // name's definitions only moved stays as a rebuild leaves it. Returns the edges made.
  std::int64_t _process_pending_references(const std::set<std::string>& new_symbol_names);
  // A pass that writes its files, edges and pending references in many transactions marks the index
  // while it runs (`pass`: "full" or "delta"), and tells whether an earlier one was left unfinished:
  // what such a pass stored has no edges yet, or edges of a half-done resolution, and the notes that
  // would have planned the other files again died with it.
  bool begin_marked_pass(std::string_view pass);
  // Ends the marked pass. After an unfinished one every stored file is planned again from its own
  // parse, as a rebuild plans it, before the mark goes. Returns the edges made. The pass's writer.
  std::int64_t end_marked_pass(bool recovering);
  // The Go "implements" links when a Go file was stored, removed or planned again since they were
  // last made, and no marked pass is under way (`marked_pass_ends`: this is that pass's end).
  std::int64_t _link_go_implementations_if_stale(bool marked_pass_ends);
  // Plans every stored file again whose content is still the one indexed. Returns the edges made.
  std::int64_t _replan_every_file();
  // The ids the store gave the symbols of `parsed`, from the file's `stored` symbols; nothing when they
  // do not match (the file changed since).
  static std::optional<SymbolIdMap> _stored_symbol_ids(const engines::ParseResult& parsed,
                                                       std::vector<models::Symbol> stored);
  // Plans one stored file's edges and pending references again from that parse; nothing, with
  // nothing changed, when its symbols are not the ones the parse gives.
  std::optional<std::int64_t> _replan_file(std::int64_t file_id, const engines::ParseResult& parsed,
                                           const TargetSnapshot* snapshot = nullptr);
  // Plans the files again whose content is still the one indexed, and adds them to `settled`.
  std::int64_t _replan_files(const std::vector<std::int64_t>& file_ids,
                             std::unordered_set<std::int64_t>& settled);

 private:
  storage::Repository& repository;
  const std::filesystem::path& repo_root;
  PassSteps& steps;
  TargetResolver& targets;
  ReferenceNotes& notes;
};

}  // namespace halvet_mordane::workers
