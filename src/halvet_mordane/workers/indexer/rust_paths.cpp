// References written through a Rust path (`mpsc::channel()`, `crate::sync::mpsc::channel()`,
// `super::f()`, `other_crate::a::T`). A Rust name lives in a module, and the path says which: its
// first name is read as the file's `use` declarations bind it (with their renames and globs), as one
// of the file's own modules, as a crate of the tree, or as `crate`, `self` and `super`, and the path
// is then followed through the module tree (files, and modules written inline in them) to the module
// it names. The reference binds to that module's definition of the name, or to the one a `pub use`
// of the module passes on; a path that begins in the standard library or in a crate from outside
// binds to nothing, since its target is not here and never will be.
//
// The engine gives a `use` line as its module path (the part before the names) and the names it binds,
// which is how the bindings are read back here.

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/target_resolver.h"

namespace halvet_mordane::workers {

using indexer_detail::forward_slashes;
using indexer_detail::RustPlace;

namespace {

// Deeper than any chain of `pub use` or of `use` lines written by hand.
constexpr int kMaxHops = 8;

using Path = std::vector<std::string>;

Path path_of(std::string_view text) {
  Path path;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("::", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) path.emplace_back(text.substr(start, end - start));
    start = end + 2;
  }
  return path;
}

Path joined(Path head, const Path& tail, std::size_t from) {
  head.insert(head.end(), tail.begin() + static_cast<std::ptrdiff_t>(std::min(from, tail.size())),
              tail.end());
  return head;
}

bool is_anchor(std::string_view name) {
  return name == "crate" || name == "self" || name == "super";
}

std::string stem_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(name.substr(0, name.rfind('.')));
}

// What the `use` lines of a file bind.
struct Uses {
  // Name -> the path it stands for (`mpsc` of `use crate::sync::mpsc;`).
  std::map<std::string, Path> bound;
  // The modules whose every public name a line brings in (`use crate::prelude::*;`).
  std::vector<Path> globs;
};

}  // namespace

void TargetResolver::rust_path_evidence(const std::vector<engines::ReferenceInfo>& references,
                                        const indexer_detail::TargetLookup& lookup,
                                        std::string_view source_path_raw, const ModuleIndex& modules,
                                        ImportEvidence& evidence) {
  const std::string source_path = forward_slashes(source_path_raw);
  auto place_of = [&](const Path& path, const std::vector<std::string>& inline_modules = {}) {
    return indexer_detail::rust_place(path, source_path, modules, inline_modules);
  };
  std::unordered_map<std::int64_t, std::optional<models::File>> other_files;
  auto file_of = [&](std::int64_t file_id) -> const models::File* {
    if (auto found = lookup.files().find(file_id); found != lookup.files().end()) return &found->second;
    auto [entry, added] = other_files.try_emplace(file_id);
    if (added) entry->second = repository_.get_file_by_id(file_id);
    return entry->second ? &*entry->second : nullptr;
  };
  // The definition of `name` in the module `place` names: one under the inline module or type the
  // path ends in, else one at the top of the file, not a member of a type. A module of the name (`mod
  // spawn;` beside `pub use spawn::spawn;`) lives in the other namespace: it is what the path passes
  // through, never the item it ends in, unless `modules_too`.
  auto defined_in = [&](const std::string& name, const RustPlace& place,
                        bool modules_too = false) -> const SnapshotCandidate* {
    if (!place.file) return nullptr;
    const std::vector<SnapshotCandidate>& records = lookup.records(name);
    const SnapshotCandidate* top = nullptr;
    std::uint32_t file_key = 0;
    if (place.rest.empty()) {
      const models::File* file = file_of(*place.file);
      if (file == nullptr) return nullptr;
      file_key = indexer_detail::name_key(stem_of(forward_slashes(file->path())));
    }
    for (const SnapshotCandidate& record : records) {
      if (record.file_id != *place.file) continue;
      if (!modules_too && !record.callable && !record.value && !record.type_like) continue;
      if (!place.rest.empty()) {
        if (record.owner == indexer_detail::name_key(place.rest.back())) return &record;
        continue;
      }
      if (record.member) continue;
      if (record.owner == file_key) return &record;
      if (top == nullptr) top = &record;
    }
    return top;
  };
  // The definition a module file passes on under `name` with `pub use`, followed from file to file.
  std::set<std::int64_t> visited;
  auto passed_on = [&](auto& self, const std::string& name, std::int64_t file_id,
                       int hops) -> const SnapshotCandidate* {
    if (hops >= kMaxHops || !visited.insert(file_id).second) return nullptr;
    const models::File* file = file_of(file_id);
    if (file == nullptr || !indexer_detail::is_code_language(file->language())) return nullptr;
    const std::shared_ptr<const ReexportTable> table = reexports_of(*file);
    const std::string path = forward_slashes(file->path());
    std::vector<const std::string*> sources;
    if (auto named = table->named.find(name); named != table->named.end()) sources.push_back(&named->second);
    for (const std::string& whole : table->wildcards) sources.push_back(&whole);
    for (const std::string* module : sources) {
      const RustPlace place = indexer_detail::rust_place(path_of(*module), path, modules);
      if (!place.file) continue;
      if (const SnapshotCandidate* found = defined_in(name, place)) return found;
      if (place.rest.empty()) {
        if (const SnapshotCandidate* found = self(self, name, *place.file, hops + 1)) return found;
      }
    }
    return nullptr;
  };
  auto is_module = [&](const Path& path) {
    const RustPlace place = place_of(path);
    return place.file && place.rest.empty();
  };

  // The file's own names, the inline modules each line lies in, and the names a line sees as its
  // module's own: those defined in the innermost inline module around it (or at the file's top).
  std::set<std::string_view> own_names;
  std::vector<const ContainedSymbol*> inline_modules;
  for (const ContainedSymbol& symbol : lookup.own_symbols()) {
    if (symbol.name.empty() || symbol.file_level) continue;
    own_names.insert(symbol.name);
    if (symbol.module) inline_modules.push_back(&symbol);
  }
  // A module is stored before what it holds: in id order, the outer of two comes first.
  std::sort(inline_modules.begin(), inline_modules.end(),
            [](const ContainedSymbol* a, const ContainedSymbol* b) { return a->id < b->id; });
  // The inline modules around the lines of a symbol stored after them (`before` its id), or of a line.
  auto inline_modules_around = [&](std::int64_t start, std::int64_t end, std::int64_t before) {
    std::vector<const ContainedSymbol*> around;
    for (const ContainedSymbol* module : inline_modules) {
      if (module->id < before && module->start_line <= start && end <= module->end_line)
        around.push_back(module);
    }
    return around;
  };
  std::map<const ContainedSymbol*, std::set<std::string_view>> visible_names;
  for (const ContainedSymbol& symbol : lookup.own_symbols()) {
    if (symbol.name.empty() || symbol.file_level) continue;
    const auto around = inline_modules_around(symbol.start_line, symbol.end_line, symbol.id);
    visible_names[around.empty() ? nullptr : around.back()].insert(symbol.name);
  }
  auto sees = [&](const std::vector<const ContainedSymbol*>& around, const std::string& name) {
    auto names = visible_names.find(around.empty() ? nullptr : around.back());
    return names != visible_names.end() && names->second.contains(name);
  };
  auto names_of = [](const std::vector<const ContainedSymbol*>& around) {
    std::vector<std::string> names;
    for (const ContainedSymbol* module : around) names.emplace_back(module->name);
    return names;
  };

  // The bindings of the `use` lines, in line order; the first binding of a name holds.
  Uses uses;
  std::map<std::int64_t, std::pair<std::vector<std::string>, std::vector<std::string>>> lines;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind == engines::IMPORT_MODULE_KIND) {
      lines[reference.line].second.push_back(reference.name);
    } else if (reference.kind == models::EdgeKind::kImport || reference.kind == "imports") {
      lines[reference.line].first.push_back(reference.name);
    }
  }
  for (const auto& [line, entry] : lines) {
    const auto& [names, line_modules] = entry;
    if (line_modules.size() != 1) continue;
    const Path module = path_of(line_modules.front());
    if (module.empty()) continue;
    if (names.empty()) {
      // `use super::*` inside `mod tests { .. }` brings in the file's own names, which it holds anyway.
      if (module != Path{"self"}) uses.globs.push_back(module);
      continue;
    }
    const RustPlace module_place = place_of(module);
    auto defined_by_module = [&](const std::string& name) {
      const std::vector<SnapshotCandidate>& records = lookup.records(name);
      return module_place.file && std::any_of(records.begin(), records.end(),
                                              [&](const auto& r) { return r.file_id == *module_place.file; });
    };
    // Whether the module file the line names holds the item `path` ends in: defines it at its top,
    // passes it on, or has it as a module. Nothing is known of a path that does not lead to a module
    // file of the tree.
    auto holds = [&](const Path& path) -> std::optional<bool> {
      if (!module_place.file || !module_place.rest.empty() || module_place.outside) return std::nullopt;
      if (is_module(path)) return true;
      const RustPlace parent = place_of(Path(path.begin(), path.end() - 1));
      if (!parent.file || !parent.rest.empty()) return std::nullopt;
      if (defined_in(path.back(), parent, true) != nullptr) return true;
      visited.clear();
      return passed_on(passed_on, path.back(), *parent.file, 0) != nullptr;
    };
    // A name after one the module holds may be that one's alias (`use a::b as c` gives b and c).
    bool previous_held = false;
    const Path* previous = nullptr;
    for (const std::string& name : names) {
      Path path = joined(module, {name}, 0);
      // `use a::b::{self, c}` gives the name b for its `self`: the module the list is taken from, not
      // an item of it, and no alias of a name before it.
      const bool module_itself = name == module.back() && !is_module(path) && !defined_by_module(name);
      if (module_itself) {
        path = module;
      } else if (previous != nullptr && is_module(*previous) && !is_module(path) &&
                 !defined_by_module(name)) {
        // `use a::b as c` gives the names b and c: the second names no module and no item of `a`, and
        // stands for the module before it.
        path = *previous;
      }
      const std::optional<bool> held = module_itself ? std::optional<bool>(true) : holds(path);
      if (held == false && !previous_held) evidence.own_only.insert(name);
      previous_held = held == true;
      auto [entry_at, added] = uses.bound.try_emplace(name, std::move(path));
      previous = module_itself ? nullptr : &entry_at->second;
    }
  }

  // Whether a definition of `name` lies under a directory or a file named `head`: the test by which
  // the other languages tell a module of the tree from one from outside, whose answer moves only with
  // the name's definitions.
  // Asked once per pair: a file calls many functions of one crate from outside.
  std::map<std::pair<std::string, std::string>, bool> known_under;
  auto lies_under = [&](const std::string& head, const std::string& name) {
    auto [known, added] = known_under.try_emplace({head, name}, false);
    if (!added) return known->second;
    for (const SnapshotCandidate& record : lookup.records(name)) {
      const models::File* file = file_of(record.file_id);
      if (file == nullptr) continue;
      const std::string path = forward_slashes(file->path());
      for (std::size_t start = 0; start <= path.size() && !known->second;) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view part = std::string_view(path).substr(start, end - start);
        known->second = part == head || part.substr(0, part.find('.')) == head;
        start = end + 1;
      }
      if (known->second) break;
    }
    return known->second;
  };
  auto lower_case = [](const std::string& name) {
    return !name.empty() && name.front() >= 'a' && name.front() <= 'z';
  };
  auto starts_tree = [&](const std::string& name) {
    return is_anchor(name) || indexer_detail::names_crate_of_tree(name, modules);
  };

  // Whether a glob line may have brought in `name`: a glob of a module of the tree that defines it,
  // passes it on or passes on a whole module, or one whose module the tree does not tell. A glob of a
  // crate from outside brings in that crate's names, which are outside too.
  std::map<std::string, bool> glob_brings;
  auto globs_may_bring = [&](const std::string& name) {
    auto [known, added] = glob_brings.try_emplace(name, false);
    if (!added) return known->second;
    for (const Path& glob : uses.globs) {
      const std::string& first = glob.front();
      if (!starts_tree(first) && !uses.bound.contains(first) && !own_names.contains(first)) continue;
      const RustPlace place = place_of(glob);
      if (place.outside) continue;
      const models::File* file = place.file ? file_of(*place.file) : nullptr;
      // A glob of an enum (`use Read::*;`) brings in its variants alone, never a module or a crate.
      if (file != nullptr && !place.rest.empty()) {
        if (defined_in(name, place, true) != nullptr) {
          known->second = true;
          break;
        }
        continue;
      }
      if (file == nullptr || defined_in(name, place, true) != nullptr) {
        known->second = true;
        break;
      }
      const std::shared_ptr<const ReexportTable> table = reexports_of(*file);
      if (table->named.contains(name) || !table->wildcards.empty()) {
        known->second = true;
        break;
      }
    }
    return known->second;
  };

  for (const engines::ReferenceInfo& reference : references) {
    if (reference.qualifier.empty() || reference.through_receiver ||
        reference.kind == engines::IMPORT_MODULE_KIND || reference.kind == models::EdgeKind::kImport ||
        reference.qualifier.find('.') != std::string::npos)
      continue;
    const Path written = path_of(reference.qualifier);
    if (written.empty() || written.front() == "Self") continue;
    auto key = std::make_tuple(reference.line, reference.qualifier, reference.name);
    if (evidence.through_paths.contains(key)) continue;

    // The path from where the module tree starts, and the inline modules it starts in.
    Path path;
    const std::vector<const ContainedSymbol*> around =
        inline_modules_around(reference.line, reference.line, std::numeric_limits<std::int64_t>::max());
    std::vector<std::string> starts_in;
    bool outside = false;
    const std::string& head = written.front();
    if (indexer_detail::is_standard_crate(head)) {
      outside = true;
    } else if (starts_tree(head) || sees(around, head)) {
      path = starts_tree(head) ? written : joined({"self"}, written, 0);
      starts_in = names_of(around);
    } else if (auto bound = uses.bound.find(head); bound != uses.bound.end()) {
      path = joined(bound->second, written, 1);
      // A `use` line's path may begin with a name another line binds.
      for (int hops = 0; hops < kMaxHops; ++hops) {
        auto further = uses.bound.find(path.front());
        if (further == uses.bound.end() || further == bound || starts_tree(path.front()) ||
            sees({}, path.front()))
          break;
        path = joined(further->second, path, 1);
      }
      const std::string& first = path.front();
      if (sees({}, first)) {
        path = joined({"self"}, path, 0);
      } else if (!starts_tree(first) && !uses.bound.contains(first) && !own_names.contains(first)) {
        // The `use` of another crate's module: the standard library's, or one from outside unless a
        // definition of the name lies under a directory of that name (a crate the manifests do not name).
        outside = indexer_detail::is_standard_crate(first) ||
                  (lower_case(first) && !lies_under(first, reference.name));
      }
    } else if (sees({}, head)) {
      // A name of the file's top reached from inside an inline module: `use super::*` brought it in.
      path = joined({"self"}, written, 0);
    } else {
      for (const Path& glob : uses.globs) {
        if (is_module(joined(glob, {head}, 0))) {
          path = joined(glob, written, 0);
          break;
        }
      }
      // A first name that nothing binds: a crate from outside (`serde_json::to_string()`, the
      // primitive `u8::from()`), unless a glob may have brought it in or a definition of the name lies
      // under it. A `use` line whose path begins with the name (`use loom::sync::Arc;`) binds only its
      // last names: the crate is the outside one it names.
      outside = path.empty() && lower_case(head) && !globs_may_bring(head) && !own_names.contains(head) &&
                !lies_under(head, reference.name);
    }
    if (outside) {
      evidence.through_paths.emplace(std::move(key), std::nullopt);
      continue;
    }
    if (path.empty()) continue;
    const RustPlace place = place_of(path, starts_in);
    if (place.outside) {
      evidence.through_paths.emplace(std::move(key), std::nullopt);
      continue;
    }
    const SnapshotCandidate* found = defined_in(reference.name, place);
    if (found == nullptr && place.file && place.rest.empty()) {
      visited.clear();
      found = passed_on(passed_on, reference.name, *place.file, 0);
    }
    // A module of the tree that does not define the name (yet): the general choice stands.
    if (found == nullptr) continue;
    evidence.through_paths.emplace(
        std::move(key), models::Symbol(found->id, found->file_id, std::string(), std::string(), std::string(),
                                       found->start_line, found->end_line));
  }
}

}  // namespace halvet_mordane::workers
