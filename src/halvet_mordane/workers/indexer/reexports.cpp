// Where an import leads beyond the file it names. A package's __init__.py, a TypeScript barrel or a
// Rust lib.rs often defines nothing of what it is imported for: it imports the name from another
// module and so passes it on. The import of such a name is followed from module to module until a
// file defines it. A qualified call (`pkg.F()`, `m.f()`, `fs.readFile()`) is matched to the module its
// qualifier names: a module of the repository binds it there, a package from outside binds nothing.
//
// What a module passes on is read from its import lines, which only its parse tells: the parse is
// made when an import first needs it and kept with the content hash it was read at.

#include <algorithm>
#include <future>
#include <set>
#include <unordered_set>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/target_resolver.h"

namespace halvet_mordane::workers {

using indexer_detail::forward_slashes;

namespace {

// Deeper than any chain of re-exports written by hand.
constexpr int kMaxHops = 8;
// A go.mod larger than this declares no module of the tree.
constexpr std::uint64_t kMaxGoModBytes = 1 << 20;

struct ImportLine {
  std::vector<std::string> names;
  std::vector<const engines::ReferenceInfo*> modules;
};

bool is_import_name(const engines::ReferenceInfo& reference) {
  return reference.kind == models::EdgeKind::kImport || reference.kind == "imports";
}

// The import lines of a file that name a module, in line order.
std::map<std::int64_t, ImportLine> import_lines(const std::vector<engines::ReferenceInfo>& references) {
  std::map<std::int64_t, ImportLine> lines;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind == engines::IMPORT_MODULE_KIND) {
      lines[reference.line].modules.push_back(&reference);
    } else if (is_import_name(reference)) {
      lines[reference.line].names.push_back(reference.name);
    }
  }
  std::erase_if(lines, [](const auto& entry) { return entry.second.modules.empty(); });
  return lines;
}

std::string_view last_dotted(std::string_view module) {
  const std::size_t dot = module.rfind('.');
  return dot == std::string_view::npos ? module : module.substr(dot + 1);
}

// Whether an imported name is the module itself (`import pkg.mod` gives the names pkg.mod and mod).
bool names_module(std::string_view name, std::string_view module) {
  return name == module || name == last_dotted(module);
}

// A line that names no name of its own brings the module in whole (`from .x import *`,
// `export * from './x'`, `use x::*`).
bool brings_in_whole(const ImportLine& line) {
  if (line.modules.size() != 1) return false;
  return std::all_of(line.names.begin(), line.names.end(),
                     [&](const std::string& name) { return names_module(name, line.modules.front()->name); });
}

}  // namespace

ReexportTable indexer_detail::reexport_table(const std::vector<engines::ReferenceInfo>& references) {
  ReexportTable table;
  for (const auto& [line, entry] : import_lines(references)) {
    if (entry.modules.size() != 1) continue;
    const std::string& module = entry.modules.front()->name;
    if (brings_in_whole(entry)) {
      table.wildcards.push_back(module);
      continue;
    }
    for (const std::string& name : entry.names) {
      if (!names_module(name, module)) table.named.try_emplace(name, module);
    }
  }
  return table;
}

namespace {

enum class SourceLanguage { python, script, rust, go };

SourceLanguage language_of(std::string_view path) {
  if (path.ends_with(".rs")) return SourceLanguage::rust;
  if (path.ends_with(".go")) return SourceLanguage::go;
  if (indexer_detail::is_script_path(path)) return SourceLanguage::script;
  return SourceLanguage::python;
}

std::vector<std::string> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + separator.size();
  }
  return parts;
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

std::string directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::optional<std::int64_t> claimed(const ModuleIndex& modules, const std::string& key) {
  auto found = modules.find(key);
  if (found == modules.end()) return std::nullopt;
  return found->second;
}

// `./column`, `../../src` and `./column.js` from a script: the module beside it, or the directory's
// index.
std::optional<std::int64_t> script_module(std::string_view module, std::string_view source_path,
                                          const ModuleIndex& modules) {
  std::vector<std::string> parts = split_on(directory_of(source_path), "/");
  for (const std::string& part : split_on(module, "/")) {
    if (part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return claimed(modules, "index");
  std::string key = join_parts(parts);
  if (auto file = claimed(modules, key)) return file;
  // An ES module names the file it will run as: `./column.js` is column.ts before it is compiled.
  const std::size_t dot = parts.back().rfind('.');
  if (dot != std::string::npos && dot > 0) {
    std::string stem = key.substr(0, key.size() - (parts.back().size() - dot));
    if (auto file = claimed(modules, stem)) return file;
  }
  return claimed(modules, key + "/index");
}

// The file of a Rust module, by its path as a directory would hold its children (src/a/b for
// `crate::a::b`): b.rs, b/mod.rs, or lib.rs and main.rs at the crate's root.
std::optional<std::int64_t> rust_module_file(const std::string& module, const std::string& crate_root,
                                             const ModuleIndex& modules) {
  const std::string prefix = module.empty() ? std::string() : module + "/";
  if (module == crate_root) {
    if (auto file = claimed(modules, prefix + "lib")) return file;
    if (auto file = claimed(modules, prefix + "main")) return file;
  }
  if (auto file = claimed(modules, module)) return file;
  return claimed(modules, prefix + "mod");
}

// The crate's root of a Rust file, as a directory: the nearest one above the file with a lib.rs or a
// main.rs, else the file's own.
std::string crate_root_of(std::string_view source_path, const ModuleIndex& modules) {
  const std::string source_dir = directory_of(source_path);
  std::string crate_root = source_dir;
  while (true) {
    const std::string prefix = crate_root.empty() ? std::string() : crate_root + "/";
    if (modules.contains(prefix + "lib") || modules.contains(prefix + "main")) return crate_root;
    if (crate_root.empty()) return source_dir;
    crate_root = directory_of(crate_root);
  }
}

// The module of a Rust file itself, as the directory its children would be in.
std::string own_module_of(std::string_view source_path, const std::string& crate_root) {
  const std::string source_dir = directory_of(source_path);
  std::string self = std::string(source_path.substr(0, source_path.size() - 3));
  const std::string stem = self.substr(self.rfind('/') == std::string::npos ? 0 : self.rfind('/') + 1);
  if (stem == "mod" || ((stem == "lib" || stem == "main") && source_dir == crate_root)) self = source_dir;
  return self;
}

}  // namespace

bool indexer_detail::is_standard_crate(std::string_view head) {
  return head == "std" || head == "core" || head == "alloc";
}

bool indexer_detail::names_crate_of_tree(std::string_view head, const ModuleIndex& modules) {
  return !head.empty() && modules.contains("::" + std::string(head));
}

indexer_detail::RustPlace indexer_detail::rust_place(const std::vector<std::string>& segments,
                                                     std::string_view source_path, const ModuleIndex& modules,
                                                     const std::vector<std::string>& inline_modules) {
  RustPlace place;
  if (segments.empty()) return place;
  const std::string& head = segments.front();
  if (indexer_detail::is_standard_crate(head)) {
    place.outside = true;
    return place;
  }
  const std::string crate_root = crate_root_of(source_path, modules);
  const std::string self = own_module_of(source_path, crate_root);

  // Where the path starts, and the names it goes through from there: `self` and `super` start from
  // the inline modules around the reference, which lie in the file itself.
  std::string root = crate_root;
  std::string at;
  std::vector<std::string> steps;
  bool anchored = true;
  if (head == "crate") {
    at = crate_root;
  } else if (head == "self" || head == "super") {
    at = self;
    steps = inline_modules;
    if (head == "super") {
      if (!steps.empty()) {
        steps.pop_back();
      } else if (self != crate_root) {
        at = directory_of(self);
      }
    }
  } else if (indexer_detail::names_crate_of_tree(head, modules)) {
    root = "::" + head;
    at = root;
  } else {
    // A path from the file's own module (`use util::helper` beside `mod util;`), else another crate's.
    at = self;
    anchored = false;
    steps.push_back(head);
  }
  steps.insert(steps.end(), segments.begin() + 1, segments.end());
  if (anchored) place.file = rust_module_file(at, root, modules);
  for (const std::string& step : steps) {
    if (step == "self") continue;
    if (step == "super") {
      at = directory_of(at);
      if (!place.rest.empty()) {
        place.rest.pop_back();
      } else if (auto file = rust_module_file(at, root, modules)) {
        place.file = file;
      }
      continue;
    }
    at = at.empty() ? step : at + "/" + step;
    // The deepest part of the path that is a module file: what follows it is written inline in that
    // file (`pub mod sync { pub mod mpsc; }` keeps src/sync/mpsc.rs below a module of no file of its
    // own), or is an item of it.
    if (std::optional<std::int64_t> file = rust_module_file(at, root, modules)) {
      place.file = file;
      place.rest.clear();
    } else if (!place.file) {
      break;
    } else {
      place.rest.push_back(step);
    }
  }
  return place;
}

namespace {

std::optional<std::int64_t> rust_module(std::string_view path, std::string_view source_path,
                                        const ModuleIndex& modules, bool& outside) {
  const indexer_detail::RustPlace place =
      indexer_detail::rust_place(split_on(path, "::"), source_path, modules);
  outside = place.outside;
  return place.file;
}

// The nearest directory at or above `directory` that holds a go.mod: the module the directory's
// package belongs to.
std::optional<std::string> nearest_module_dir(std::string directory,
                                              const std::set<std::string>& module_dirs) {
  while (true) {
    if (module_dirs.contains(directory)) return directory;
    if (directory.empty()) return std::nullopt;
    directory = directory_of(directory);
  }
}

// The name a Go package is used by when its import does not rename it: the last element of its path,
// past a major-version element (`.../v2`) and a version suffix (`yaml.v3`).
std::string go_package_name(std::string_view path) {
  std::vector<std::string> parts = split_on(path, "/");
  if (parts.empty()) return {};
  std::string name = parts.back();
  if (parts.size() > 1 && name.size() > 1 && name[0] == 'v' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    name = parts[parts.size() - 2];
  if (const std::size_t dot = name.find(".v"); dot != std::string::npos) name.resize(dot);
  return name;
}

// Whether a module's first name is a directory or a file stem of one of the candidates' files: the
// test by which a module the paths cannot place is taken to be in the repository.
bool reached_by_root(std::string_view module, const std::vector<models::Symbol>* candidates,
                     const FilesById& files_by_id) {
  const std::string_view root = module.substr(0, module.find_first_of("./:"));
  if (root.empty()) return true;
  if (candidates == nullptr) return false;
  // The candidates are every definition of the name outside function bodies, so the answer moves only
  // when a definition under such a path comes or goes, however many there are elsewhere. A common name
  // has thousands: its paths are read in place, either slash parting them.
  // The search orders a name's definitions by path after their rank: a file's come one after another.
  std::optional<std::int64_t> looked_at;
  for (const models::Symbol& candidate : *candidates) {
    if (looked_at == candidate.file_id()) continue;
    looked_at = candidate.file_id();
    auto file = files_by_id.find(candidate.file_id());
    if (file == files_by_id.end()) continue;
    const std::string_view path = file->second.path();
    // A part that is the root, or starts with it, holds it: most paths do not, and are passed over by
    // one search instead of being split.
    if (path.find(root) == std::string_view::npos) continue;
    for (std::size_t start = 0; start < path.size();) {
      const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
      const std::string_view part = path.substr(start, end - start);
      if (!part.empty() && (part == root || part.substr(0, part.find('.')) == root)) return true;
      start = end + 1;
    }
  }
  return false;
}

}  // namespace

TargetResolver::ImportReach TargetResolver::reach_of_import(std::string_view module,
                                                            std::string_view source_path_raw,
                                                            const ModuleIndex* modules,
                                                            const GoPackages* go_packages) {
  std::shared_ptr<const ModuleIndex> cached;
  if (modules == nullptr) {
    cached = module_index();
    modules = cached.get();
  }
  const std::string source_path = forward_slashes(source_path_raw);
  ImportReach reach;
  auto found = [&](std::optional<std::int64_t> file) {
    if (!file) return false;
    reach.where = ImportReach::Where::repository;
    reach.files.push_back(*file);
    return true;
  };
  switch (language_of(source_path)) {
    case SourceLanguage::python:
      found(file_id_for_module(module, source_path, modules));
      return reach;
    case SourceLanguage::script:
      if (module.starts_with("./") || module.starts_with("../") || module == "." || module == "..") {
        // A relative path is always the repository's, found or not.
        found(script_module(module, source_path, *modules));
        reach.where = ImportReach::Where::repository;
      } else if (module.starts_with("node:")) {
        reach.where = ImportReach::Where::outside;
      } else if (!found(claimed(*modules, std::string(module)))) {
        // A package of the tree, by its name: `@scope/pkg` or a path below it (`@scope/pkg/src/x`,
        // `@scope/pkg/x.js`, a directory's index).
        found(script_module(module, "", *modules));
      }
      return reach;
    case SourceLanguage::rust: {
      bool outside = false;
      const std::string_view head = module.substr(0, module.find(':'));
      const bool local = head == "crate" || head == "self" || head == "super" ||
                         indexer_detail::names_crate_of_tree(head, *modules);
      if (!found(rust_module(module, source_path, *modules, outside))) {
        if (outside) reach.where = ImportReach::Where::outside;
        if (local) reach.where = ImportReach::Where::repository;
      }
      return reach;
    }
    case SourceLanguage::go: {
      std::shared_ptr<const GoPackages> fetched;
      if (go_packages == nullptr) fetched = this->go_packages();
      const GoPackages* packages = go_packages != nullptr ? go_packages : fetched.get();
      std::string directory;
      bool known = false;
      if (!packages->modules.empty()) {
        // The module whose path is the longest that the import path begins with, then the directories
        // below its go.mod; a directory below a go.mod of its own is that module's, never this one's.
        for (std::size_t end = module.size(); end != std::string_view::npos && end > 0;
             end = module.rfind('/', end - 1)) {
          auto declared = packages->modules.find(std::string(module.substr(0, end)));
          if (declared == packages->modules.end()) continue;
          const std::string_view below = module.substr(std::min(end + 1, module.size()));
          directory = declared->second;
          if (!below.empty())
            directory = directory.empty() ? std::string(below) : directory + "/" + std::string(below);
          known = nearest_module_dir(directory, packages->module_dirs) == declared->second;
          break;
        }
      } else {
        // Without a go.mod the package is the directory whose path ends in the longest tail of the
        // import path (a tree kept as GOPATH lays it out, `src/github.com/org/repo/pkg`, or a module
        // checked out anywhere); a tail two directories end in tells nothing, and a shorter one is
        // not tried after it.
        const std::vector<std::string> parts = split_on(module, "/");
        // The standard library's paths have no dot in their first element.
        const bool standard = parts.empty() || parts.front().find('.') == std::string::npos;
        for (std::size_t from = 0; !standard && from < parts.size(); ++from) {
          std::vector<std::string> tail(parts.begin() + static_cast<std::ptrdiff_t>(from), parts.end());
          auto found = packages->directory_by_tail.find(join_parts(tail));
          if (found == packages->directory_by_tail.end()) continue;
          directory = found->second;
          known = !directory.empty();
          break;
        }
      }
      reach.where = ImportReach::Where::outside;
      if (!known) return reach;
      reach.where = ImportReach::Where::repository;
      if (auto files = packages->files_by_dir.find(directory); files != packages->files_by_dir.end())
        reach.files = files->second;
      return reach;
    }
  }
  return reach;
}

std::shared_ptr<const GoPackages> TargetResolver::go_packages() {
  const FilesFingerprint fingerprint = files_fingerprint();
  {
    std::lock_guard lock(go_packages_lock_);
    if (go_packages_ && go_packages_fingerprint_ == fingerprint) return go_packages_;
  }
  auto packages = std::make_shared<GoPackages>();
  // A package's files in path order: files of one package that define a name each for other build
  // tags are stored in whatever order their parses end, and the first file of the package that
  // defines an imported name is the one its import binds to.
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> by_dir;
  std::vector<models::File> go_mods;
  for (models::File& file : repository_.get_all_files()) {
    std::string path = forward_slashes(file.path());
    if (file.id() && (path == "go.mod" || path.ends_with("/go.mod"))) {
      go_mods.push_back(std::move(file));
      continue;
    }
    if (!file.id() || !path.ends_with(".go")) continue;
    const std::string directory(directory_of(path));
    by_dir[directory].emplace_back(std::move(path), *file.id());
  }
  for (auto& [directory, files] : by_dir) {
    std::sort(files.begin(), files.end());
    std::vector<std::int64_t>& ids = packages->files_by_dir[directory];
    for (const auto& [path, id] : files) ids.push_back(id);
  }
  for (auto& [directory, files] : packages->files_by_dir) {
    const std::vector<std::string> parts = split_on(directory, "/");
    for (std::size_t from = 0; from < parts.size(); ++from) {
      std::vector<std::string> tail(parts.begin() + static_cast<std::ptrdiff_t>(from), parts.end());
      auto [entry, added] = packages->directory_by_tail.try_emplace(join_parts(tail), directory);
      if (!added && entry->second != directory) entry->second.clear();
    }
  }
  // The modules the go.mod files of the tree declare, each at its directory.
  std::set<std::string> ambiguous;
  auto declare = [&](const std::string& module_path, const std::string& directory) {
    packages->module_dirs.insert(directory);
    if (module_path.empty()) return;
    auto [entry, added] = packages->modules.try_emplace(module_path, directory);
    if (!added && entry->second != directory) ambiguous.insert(module_path);
  };
  bool root_declared = false;
  for (const models::File& file : go_mods) {
    const std::string path = forward_slashes(file.path());
    root_declared = root_declared || path == "go.mod";
    declare(go_mod_file(file)->module_path, directory_of(path));
  }
  if (!root_declared) {
    // A root go.mod left out of the index still says what the root's module is.
    try {
      declare(indexer_detail::go_mod_of(
                  utils::safe_open::read_beneath(repo_root_, repo_root_ / "go.mod", kMaxGoModBytes))
                  .module_path,
              std::string());
    } catch (const std::exception&) {
      // No root go.mod, or none that can be read: the root declares no module.
    }
  }
  for (const std::string& module_path : ambiguous) packages->modules.erase(module_path);
  std::lock_guard lock(go_packages_lock_);
  go_packages_ = packages;
  go_packages_fingerprint_ = fingerprint;
  return packages;
}

std::optional<models::Symbol> TargetResolver::definition_in_file(
    std::int64_t file_id, const std::string& name, const std::vector<models::Symbol>* candidates,
    const std::function<bool(const std::string&, std::int64_t)>& is_member) {
  // No candidates at all: nothing of the name is defined anywhere.
  if (candidates == nullptr) return std::nullopt;
  const models::Symbol* member = nullptr;
  for (const models::Symbol& candidate : *candidates) {
    if (candidate.file_id() != file_id || !candidate.id()) continue;
    if (!is_member || !is_member(name, *candidate.id())) return candidate;
    if (member == nullptr) member = &candidate;
  }
  if (member != nullptr) return *member;
  // The candidates are every definition of the name outside function bodies: one the list does not
  // hold is none the import can reach.
  return std::nullopt;
}

namespace {

// The tables a look at a file's imports found unread, while the look only gathers them: see
// `TargetResolver::import_evidence_reading_ahead`. One look at a time on a thread.
struct UnreadTables {
  std::vector<models::File> files;
  std::unordered_set<std::int64_t> asked;
  // Read once already: a file whose parse gave no table (changed since it was indexed) gives none
  // again, as a parse of it would.
  std::unordered_set<std::int64_t> read;
};
thread_local UnreadTables* t_unread = nullptr;

}  // namespace

std::shared_ptr<const ReexportTable> TargetResolver::reexports_of(const models::File& file) {
  ReexportIndex::Defer defer;
  if (t_unread != nullptr) {
    defer = [unread = t_unread](const models::File& wanted) {
      const std::int64_t file_id = wanted.id().value_or(0);
      if (!unread->read.contains(file_id) && unread->asked.insert(file_id).second)
        unread->files.push_back(wanted);
      return true;
    };
  }
  return reexports_.table_of(file, reparse_, defer);
}

ImportEvidence TargetResolver::import_evidence_reading_ahead(
    const std::vector<engines::ReferenceInfo>& references, const TargetCache& target_lookup,
    const FilesById& files_by_id, std::string_view source_path, const ModuleIndex* modules,
    const GoPackages* go_packages, const std::function<bool(const std::string&, std::int64_t)>& is_member) {
  // Each look reaches one module further along the chains than the tables read before it let it.
  // A look that found every table it asked for read is the look a plain call makes.
  UnreadTables unread;
  const auto threads = static_cast<std::size_t>(std::max(1, parse_workers_()));
  for (int look = 0; look <= kMaxHops + 1; ++look) {
    unread.files.clear();
    unread.asked.clear();
    t_unread = &unread;
    std::optional<ImportEvidence> evidence;
    try {
      evidence = import_evidence(references, target_lookup, files_by_id, source_path, modules, go_packages,
                                 is_member);
    } catch (...) {
      t_unread = nullptr;
      throw;
    }
    t_unread = nullptr;
    if (unread.files.empty()) return std::move(*evidence);
    utils::parallel_map(unread.files.size(), threads, [&](std::size_t i) { reexports_of(unread.files[i]); });
    for (const models::File& file : unread.files) unread.read.insert(file.id().value_or(0));
  }
  return import_evidence(references, target_lookup, files_by_id, source_path, modules, go_packages,
                         is_member);
}

ImportEvidence TargetResolver::import_evidence(
    const std::vector<engines::ReferenceInfo>& references, const TargetCache& target_lookup,
    const FilesById& files_by_id, std::string_view source_path, const ModuleIndex* modules,
    const GoPackages* go_packages, const std::function<bool(const std::string&, std::int64_t)>& is_member) {
  ImportEvidence evidence;
  const std::map<std::int64_t, ImportLine> lines = import_lines(references);
  if (lines.empty()) return evidence;
  const std::string source = forward_slashes(source_path);
  const bool go = language_of(source) == SourceLanguage::go;
  // Read once for the file rather than once per import.
  std::shared_ptr<const ModuleIndex> fetched_modules;
  if (modules == nullptr) {
    fetched_modules = module_index();
    modules = fetched_modules.get();
  }
  std::shared_ptr<const GoPackages> fetched_packages;
  if (go_packages == nullptr && go) {
    fetched_packages = this->go_packages();
    go_packages = fetched_packages.get();
  }

  // By the importing file's path, then the module: asked again for most imports, and found without a
  // key of its own made for each ask.
  std::map<std::string, std::map<std::string, ImportReach, std::less<>>, std::less<>> reaches;
  auto reach_of = [&](const std::string& module, const std::string& from) -> const ImportReach& {
    auto of_from = reaches.find(from);
    if (of_from == reaches.end()) of_from = reaches.try_emplace(from).first;
    auto entry = of_from->second.find(module);
    if (entry == of_from->second.end())
      entry = of_from->second.try_emplace(module, reach_of_import(module, from, modules, go_packages)).first;
    return entry->second;
  };
  std::unordered_map<std::int64_t, std::optional<models::File>> other_files;
  auto file_of = [&](std::int64_t file_id) -> const models::File* {
    if (auto found = files_by_id.find(file_id); found != files_by_id.end()) return &found->second;
    auto [entry, added] = other_files.try_emplace(file_id);
    if (added) entry->second = repository_.get_file_by_id(file_id);
    return entry->second ? &*entry->second : nullptr;
  };
  auto candidates_of = [&](const std::string& name) -> const std::vector<models::Symbol>* {
    auto found = target_lookup.find(name);
    return found == target_lookup.end() ? nullptr : &found->second.list();
  };

  // The definition of `name` that an import of it from `module` in the file at `from` leads to.
  std::set<std::int64_t> visited;
  auto follow = [&](auto& self, const std::string& name, const std::string& module, const std::string& from,
                    int hops) -> std::optional<models::Symbol> {
    // Defined nowhere: no file along any chain defines it, and no re-export needs reading to tell.
    if (candidates_of(name) == nullptr) return std::nullopt;
    const ImportReach& reach = reach_of(module, from);
    std::vector<const models::File*> files;
    // A package of several files (Go) may define the name in one and hold a member of it in another
    // (`func String` beside `func (k Key) String`): the package's own definition comes first.
    std::optional<models::Symbol> member;
    for (std::int64_t file_id : reach.files) {
      const models::File* file = file_of(file_id);
      if (file == nullptr || !indexer_detail::is_code_language(file->language())) continue;
      if (!visited.insert(file_id).second) continue;
      files.push_back(file);
      if (auto found = definition_in_file(file_id, name, candidates_of(name), is_member)) {
        if (!is_member || !is_member(name, *found->id())) return found;
        if (!member) member = std::move(found);
      }
    }
    if (member) return member;
    if (hops >= kMaxHops) return std::nullopt;
    for (const models::File* file : files) {
      const std::shared_ptr<const ReexportTable> table = reexports_of(*file);
      const std::string path = forward_slashes(file->path());
      if (auto named = table->named.find(name); named != table->named.end()) {
        if (auto found = self(self, name, named->second, path, hops + 1)) return found;
      }
      for (const std::string& whole : table->wildcards) {
        if (auto found = self(self, name, whole, path, hops + 1)) return found;
      }
    }
    return std::nullopt;
  };
  auto follow_from_source = [&](const std::string& name, const std::string& module) {
    visited.clear();
    return follow(follow, name, module, source, 0);
  };

  // The name a module is used by in the file -> the module.
  std::map<std::string, std::string, std::less<>> module_names;
  for (const auto& [line, entry] : lines) {
    for (const engines::ReferenceInfo* module : entry.modules) {
      const ImportReach& reach = reach_of(module->name, source);
      if (reach.where != ImportReach::Where::unknown)
        evidence.definite.try_emplace(module->name, reach.where == ImportReach::Where::repository);
      if (!module->qualifier.empty()) {
        module_names.try_emplace(module->qualifier, module->name);
      } else if (go) {
        module_names.try_emplace(go_package_name(module->name), module->name);
      }
    }
    if (entry.modules.size() != 1 || brings_in_whole(entry)) {
      // `import os, pkg.mod`: each module under its own name.
      for (const std::string& name : entry.names) {
        for (const engines::ReferenceInfo* module : entry.modules) {
          if (name == module->name) module_names.try_emplace(name, module->name);
        }
      }
      continue;
    }
    const std::string& module = entry.modules.front()->name;
    for (const std::string& name : entry.names) {
      if (name == module) module_names.try_emplace(name, module);
      if (names_module(name, module) || evidence.destinations.contains(name)) continue;
      if (auto found = follow_from_source(name, module)) {
        evidence.destinations.emplace(name, std::move(*found));
        continue;
      }
      // Not a name the module defines: a submodule (`from pkg import mod`), an alias of the module
      // itself (`import pkg.mod as m`), or a name of a package from outside.
      if (language_of(source) == SourceLanguage::python) {
        const std::string submodule = module.ends_with(".") ? module + name : module + "." + name;
        if (!reach_of(submodule, source).files.empty()) {
          module_names.try_emplace(name, submodule);
          continue;
        }
        const ImportReach& reach = reach_of(module, source);
        if (reach.where == ImportReach::Where::repository && !reach.files.empty())
          evidence.values.insert(name);
      }
      module_names.try_emplace(name, module);
    }
  }

  for (const auto& [name, module] : module_names) {
    if (reach_of(module, source).where == ImportReach::Where::outside) evidence.outside_modules.insert(name);
  }
  // Whether a module the path alone cannot place holds a definition of a name, by module and name:
  // a file calls one name through one module many times.
  std::map<std::pair<std::string_view, std::string_view>, bool> rooted;
  for (const engines::ReferenceInfo& reference : references) {
    if (module_names.empty()) break;
    if (reference.qualifier.empty() || reference.kind == engines::IMPORT_MODULE_KIND) continue;
    // The whole qualifier (`pkg.sub.mod.f()`), else its first name (`os.path.join()`).
    auto named = module_names.find(reference.qualifier);
    if (named == module_names.end()) {
      named = module_names.find(
          std::string_view(reference.qualifier).substr(0, reference.qualifier.find_first_of(".:")));
    }
    if (named == module_names.end()) continue;
    const std::pair<std::string, std::string> key{reference.qualifier, reference.name};
    if (evidence.qualified.contains(key)) continue;
    const ImportReach& reach = reach_of(named->second, source);
    bool outside = reach.where == ImportReach::Where::outside;
    if (!outside && reach.where == ImportReach::Where::unknown) {
      auto [known, added] = rooted.try_emplace({named->second, reference.name}, false);
      if (added) known->second = reached_by_root(named->second, candidates_of(reference.name), files_by_id);
      outside = !known->second;
    }
    if (outside) {
      evidence.qualified.emplace(key, std::nullopt);
      continue;
    }
    if (named->first != reference.qualifier) continue;
    if (auto found = follow_from_source(reference.name, named->second))
      evidence.qualified.emplace(key, std::move(*found));
  }
  return evidence;
}

std::optional<std::optional<std::pair<models::Symbol, std::string_view>>> indexer_detail::choice_by_evidence(
    const ImportEvidence& evidence, const engines::ReferenceInfo& reference,
    const std::vector<models::Symbol>& candidates, std::int64_t file_id,
    const std::function<bool(std::int64_t)>& left_out) {
  using Choice = std::optional<std::pair<models::Symbol, std::string_view>>;
  if (!reference.qualifier.empty() && !evidence.through_paths.empty()) {
    auto found = evidence.through_paths.find({reference.line, reference.qualifier, reference.name});
    if (found != evidence.through_paths.end()) {
      if (!found->second) return Choice();
      return Choice(std::make_pair(*found->second, found->second->file_id() == file_id
                                                       ? models::EdgeResolution::kLocal
                                                       : models::EdgeResolution::kImport));
    }
  }
  if (!reference.qualifier.empty() && !evidence.qualified.empty()) {
    auto found = evidence.qualified.find({reference.qualifier, reference.name});
    if (found != evidence.qualified.end()) {
      if (!found->second) return Choice();
      return Choice(std::make_pair(*found->second, models::EdgeResolution::kImport));
    }
  }
  // A qualified name is the qualifier's member, not what the file imported under the name; so is a
  // call made through a value, however it was written (`tuple_(a, b).in_(c)`).
  if (!reference.qualifier.empty() || reference.through_receiver) return std::nullopt;
  auto destination = evidence.destinations.find(reference.name);
  if (destination == evidence.destinations.end()) return std::nullopt;
  // A use of the name means the file's own definition where it has one (one it can reach); the import
  // itself always means the imported one.
  if (reference.kind != models::EdgeKind::kImport) {
    for (const models::Symbol& candidate : candidates) {
      if (candidate.file_id() == file_id && candidate.id() && !(left_out && left_out(*candidate.id())))
        return Choice(std::make_pair(candidate, models::EdgeResolution::kLocal));
    }
  }
  return Choice(std::make_pair(destination->second, models::EdgeResolution::kImport));
}

namespace {

using WholeModules = std::set<std::pair<std::string, std::string>>;

WholeModules whole_modules(std::string_view path, const ReexportTable& table) {
  WholeModules whole;
  for (const std::string& module : table.wildcards) whole.emplace(forward_slashes(path), module);
  return whole;
}

// What two reads of a file's re-exports pass on differently: the names passed on from another module
// or by one read alone, and the modules brought in whole by one read alone.
std::pair<std::set<std::string>, WholeModules> passed_on_differently(std::string_view path,
                                                                     const ReexportTable& before,
                                                                     const ReexportTable& after) {
  std::set<std::string> names;
  for (const auto& [name, module] : before.named) {
    auto now = after.named.find(name);
    if (now == after.named.end() || now->second != module) names.insert(name);
  }
  for (const auto& [name, module] : after.named) {
    if (!before.named.contains(name)) names.insert(name);
  }
  const WholeModules was = whole_modules(path, before);
  const WholeModules is = whole_modules(path, after);
  WholeModules whole;
  std::set_symmetric_difference(was.begin(), was.end(), is.begin(), is.end(),
                                std::inserter(whole, whole.end()));
  return {std::move(names), std::move(whole)};
}

}  // namespace

void Indexer::_note_stored_passed_on(std::int64_t file_id) {
  ReferenceChanges::PassedOn before;
  for (std::string& name : repository.names_imported_by_file(file_id)) before.names.insert(std::move(name));
  if (std::optional<models::File> file = repository.get_file_by_id(file_id)) {
    before.path = forward_slashes(file->path());
    before.last_read = _reexports.known(*file, false);
  }
  _reference_notes.note_passed_on_before(file_id, std::move(before));
}

void Indexer::_note_passed_on(std::int64_t file_id, std::string_view path, const std::string& content_hash,
                              const std::vector<engines::ReferenceInfo>& references) {
  // Kept from the parse the file was stored from, so that an import through it needs no parse of its
  // own; most files pass nothing on, and share one empty table.
  static const auto kNothing = std::make_shared<const ReexportTable>();
  ReexportTable table = indexer_detail::reexport_table(references);
  const std::shared_ptr<const ReexportTable> now =
      table.named.empty() && table.wildcards.empty()
          ? kNothing
          : std::make_shared<const ReexportTable>(std::move(table));
  _reexports.store(file_id, std::string(path), content_hash, now);
  std::optional<ReferenceChanges::PassedOn> taken = _reference_notes.take_passed_on_before(file_id);
  // A new file: what it passes on is looked at once the pass is over, and only then if the pass did
  // not plan every file.
  if (!taken) return;
  ReferenceChanges::PassedOn was = std::move(*taken);

  std::set<std::string> names;
  WholeModules whole;
  if (was.last_read) {
    // A file whose imports stayed as they were passes on what it did: nothing to bring up to date.
    std::tie(names, whole) = passed_on_differently(path, *was.last_read, *now);
  } else {
    // Not read before: anything it passed on or passes on now may have moved.
    names = std::move(was.names);
    for (const auto& [name, module] : now->named) names.insert(name);
    whole = whole_modules(path, *now);
  }
  _reference_notes.note_passed_on(std::move(names), std::move(whole));
}

std::set<std::string> Indexer::_passed_on_names(ReferenceChanges& changes) {
  std::set<std::string> names = std::move(changes.passed_on);
  std::set<std::pair<std::string, std::string>> whole = std::move(changes.passed_on_modules);
  // Removed files: all they passed on.
  for (auto& [file_id, before] : changes.passed_on_before) {
    names.merge(before.names);
    if (before.last_read) {
      for (const auto& [name, module] : before.last_read->named) names.insert(name);
      whole.merge(whole_modules(before.path, *before.last_read));
    }
  }
  const FilesById files =
      repository.get_files_by_ids({changes.passed_on_files.begin(), changes.passed_on_files.end()});
  for (const auto& [file_id, file] : files) {
    if (!indexer_detail::is_code_language(file.language())) continue;
    const std::shared_ptr<const ReexportTable> table = _targets.reexports_of(file);
    for (const auto& [name, module] : table->named) names.insert(name);
    for (const std::string& module : table->wildcards) whole.emplace(forward_slashes(file.path()), module);
  }
  // A module brought in whole passes on every name it defines.
  std::vector<std::int64_t> defining;
  for (const auto& [path, module] : whole) {
    const TargetResolver::ImportReach reach = _targets.reach_of_import(module, path, nullptr);
    defining.insert(defining.end(), reach.files.begin(), reach.files.end());
  }
  if (!defining.empty()) names.merge(repository.symbol_names_of_files(defining));
  return names;
}

}  // namespace halvet_mordane::workers
