#pragma once

// The notes that the writes of a pass take for bringing other files' references up to date
// (pending.cpp), and whether the Go "implements" edges need linking again (implementations.cpp).
//
// Threads: safe from any thread. The writer of a pass and its planners note under one lock, which
// also guards whether the Go links are stale; the Go interfaces read by the last link have a lock of
// their own, held by the link throughout.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/workers/indexer/manifests.h"
#include "halvet_mordane/workers/indexer/reference_changes.h"

namespace halvet_mordane::workers {

class ReferenceNotes {
 public:
  // Every note below also forgets the files planned since the last change, which were planned before
  // it; an empty note is none.
  // Whether the module index and Go packages as they were before the first file came or went are kept.
  bool keeps_modules_before();
  // Keeps them, unless some are kept already.
  void keep_modules_before(std::shared_ptr<const ModuleIndex> modules,
                           std::shared_ptr<const GoPackages> packages);
  void note_new_file(std::int64_t file_id);
  void note_changed_names(std::set<std::string> names);
  void note_imported_past_candidates(std::set<std::string> names);
  void note_type_names_before(std::set<std::string> names);
  // What a file about to be replaced or removed passes on now.
  void note_passed_on_before(std::int64_t file_id, ReferenceChanges::PassedOn before);
  // Once a file is stored: what it passed on before, forgotten; nothing for a new file, which is noted
  // to have its import lines read when the pass is over.
  std::optional<ReferenceChanges::PassedOn> take_passed_on_before(std::int64_t file_id);
  void note_passed_on(std::set<std::string> names, std::set<std::pair<std::string, std::string>> modules);
  // A file whose edges were planned after the changes noted so far; the one note that keeps the others.
  void note_planned_file(std::int64_t file_id);
  // Files planned are right as they stand now, which says nothing of the next pass.
  void forget_planned();
  // The notes taken so far, which start afresh.
  ReferenceChanges take();
  void forget() { take(); }

  // A Go file was stored, removed or planned again since the Go implementations were last linked.
  void note_go_types_changed();
  bool go_links_stale();
  void go_links_linked();

  // One method a Go interface declares: its number of parameters, and its parameter and result types
  // as its package names them, where its text tells them.
  struct GoMethodShape {
    std::string name;
    std::optional<std::size_t> parameters;
    std::optional<std::string> types;
  };
  // The methods each Go interface declares, by its file's path, content hash and lines, as the last
  // link read them, so that a link reads only the files that changed. Written and read by the link
  // alone, which holds `go_interface_methods_lock` throughout.
  std::mutex go_interface_methods_lock;
  std::unordered_map<std::string, std::vector<GoMethodShape>> go_interface_methods;

 private:
  std::mutex lock_;  // guards changes_ and go_links_stale_
  ReferenceChanges changes_;
  bool go_links_stale_ = false;
};

}  // namespace halvet_mordane::workers
