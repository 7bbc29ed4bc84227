#pragma once

// The notes the writes of a pass take for the pass that brings the references of other files up to
// date (pending.cpp): which names changed, which files came, what files passed on through their
// imports before they were replaced or removed.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/workers/indexer/manifests.h"

namespace halvet_mordane::workers {

// What changed since the references of other files were last brought up to date, written by the
// pass's writer (and its planners), read and reset by `_process_pending_references`.
struct ReferenceChanges {
  // Names whose definitions changed in number or rank order, or went.
  std::set<std::string> names;
  // Files stored for the first time: each of their names is new.
  std::unordered_set<std::int64_t> new_files;
  // Files whose edges were planned after the changes, which are right as they stand.
  std::unordered_set<std::int64_t> planned;
  // The module index before the first file came or went.
  std::shared_ptr<const ModuleIndex> modules_before;
  // The Go packages then: an import of a package whose directory had no Go file binds to nothing, and
  // leaves nothing that would name the package once a file comes.
  std::shared_ptr<const GoPackages> go_packages_before;
  // Names that stored files' imports pass on or passed on to their own importers, and (importing
  // file's path, module) of the lines that bring a module in whole.
  std::set<std::string> passed_on;
  std::set<std::pair<std::string, std::string>> passed_on_modules;
  // New files, whose import lines are read when the pass is over.
  std::unordered_set<std::int64_t> passed_on_files;
  // What a file about to be replaced or removed passed on; a replaced one's entry goes once its new
  // content is compared with it.
  struct PassedOn {
    // The names its imports bound or left pending.
    std::set<std::string> names;
    // Its re-exports as last read, when they were.
    std::shared_ptr<const ReexportTable> last_read;
    std::string path;
  };
  std::map<std::int64_t, PassedOn> passed_on_before;
  // Names whose definitions changed only past the candidates kept for them: the files that import
  // them by name, whose import reaches the file of a definition directly, are planned again.
  std::set<std::string> imported_past_candidates;
  // Names of which a replaced or removed file defined a type: calls of the type's members may bind
  // differently now, whatever happened to the members' own definitions.
  std::set<std::string> type_names_before;
};

// The definitions a file had of each name before it was replaced or removed, ordered as within the
// file, and its path.
struct GoneDefinitions {
  const std::map<std::string, std::vector<const models::Symbol*>>& by_name;
  std::string path;
};

}  // namespace halvet_mordane::workers
