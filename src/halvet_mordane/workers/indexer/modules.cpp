// Which indexed files a file imports: module paths resolved through the module index (every file
// keyed by the module paths it can be imported as), and imported names defined in one file only.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/fnmatch.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/target_resolver.h"

namespace halvet_mordane::workers {

using indexer_detail::forward_slashes;

namespace {

constexpr std::string_view kInitSuffix = "/__init__";
constexpr std::string_view kInitFile = "/__init__.py";

std::vector<std::string> non_empty_parts(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) joined += '/';
    joined += parts[i];
  }
  return joined;
}

// The path without its last extension (a/b.test.ts gives a/b.test); a package's __init__ stands for
// its directory.
std::string module_stem(const std::string& path) {
  std::string stem = path;
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem = path.substr(0, dot);
  if (stem.ends_with(kInitSuffix)) stem.resize(stem.size() - kInitSuffix.size());
  return stem;
}

constexpr std::string_view kManifestName = "package.json";
constexpr std::string_view kCargoManifestName = "Cargo.toml";
constexpr std::string_view kGoModName = "go.mod";
// A manifest larger than this is no workspace package's.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// Whether the path's last component is `name`.
bool named(std::string_view path, std::string_view name) {
  return path == name || (path.ends_with(name) && path[path.size() - name.size() - 1] == '/');
}

std::string directory_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

PackageManifest parse_package_json(std::string_view text) {
  PackageManifest manifest;
  const nlohmann::json parsed = nlohmann::json::parse(text);
  if (!parsed.is_object()) return manifest;
  if (auto name = parsed.find("name"); name != parsed.end() && name->is_string())
    manifest.name = name->get<std::string>();
  for (const char* field : {"source", "types", "typings", "module", "main"}) {
    auto entry = parsed.find(field);
    if (entry != parsed.end() && entry->is_string()) manifest.entries.push_back(entry->get<std::string>());
  }
  return manifest;
}

// --- Cargo.toml --------------------------------------------------------------------------------------
//
// Only a few keys of a few tables are wanted, all of them strings or arrays of strings, so the
// manifest is read line by line rather than as a whole TOML document: a table header names the
// table the keys below it belong to, and an array may run over several lines.

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The line up to a "#" outside a string.
std::string_view without_comment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// Appends the strings of `text` to `strings`; whether a "]" outside them closes an array.
bool read_strings(std::string_view text, std::vector<std::string>& strings) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char quote = text[i];
    if (quote == ']') return true;
    if (quote != '"' && quote != '\'') continue;
    std::string value;
    for (++i; i < text.size() && text[i] != quote; ++i) {
      if (text[i] == '\\' && quote == '"' && i + 1 < text.size()) ++i;
      value += text[i];
    }
    strings.push_back(std::move(value));
  }
  return false;
}

std::string string_value(std::string_view value) {
  std::vector<std::string> strings;
  read_strings(value, strings);
  return strings.empty() ? std::string() : strings.front();
}

CrateManifest parse_cargo_manifest(std::string_view text) {
  CrateManifest manifest;
  std::string package_name;
  std::string lib_name;
  std::string table;
  std::vector<std::string>* open_array = nullptr;
  for (std::string_view line : utils::text::split(text, "\n")) {
    line = trimmed(without_comment(line));
    if (open_array != nullptr) {
      if (read_strings(line, *open_array)) open_array = nullptr;
      continue;
    }
    if (line.starts_with("[")) {
      // `[[bin]]` and the other arrays of tables hold nothing read here.
      table =
          line.starts_with("[[") ? std::string() : std::string(trimmed(line.substr(1, line.find(']') - 1)));
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(trimmed(line.substr(0, equals)));
    std::erase(key, '"');
    if (!table.empty()) key = table + "." + key;
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "package.name") {
      package_name = string_value(value);
    } else if (key == "lib.name") {
      lib_name = string_value(value);
    } else if (key == "lib.path") {
      manifest.lib_path = string_value(value);
    } else if (key == "workspace.members" || key == "workspace.exclude") {
      std::vector<std::string>& strings = key == "workspace.members" ? manifest.members : manifest.exclude;
      if (value.starts_with("[") && !read_strings(value.substr(1), strings)) open_array = &strings;
    }
  }
  manifest.crate_name = lib_name.empty() ? package_name : lib_name;
  std::replace(manifest.crate_name.begin(), manifest.crate_name.end(), '-', '_');
  return manifest;
}

GoModFile parse_go_mod(std::string_view text) {
  GoModFile go_mod;
  for (std::string_view line : utils::text::split(text, "\n")) {
    const std::vector<std::string> words = utils::text::split(line.substr(0, line.find("//")));
    if (words.size() < 2 || words.front() != "module") continue;
    std::string path = words[1];
    std::erase_if(path, [](char c) { return c == '"' || c == '`'; });
    go_mod.module_path = std::move(path);
    break;
  }
  return go_mod;
}

// A relative path as a manifest writes it, without "./" and a trailing "/"; nothing for one that
// leaves its directory.
std::optional<std::string> plain_relative(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  while (path.ends_with("/")) path.pop_back();
  if (path == ".") path.clear();
  if (path.starts_with("/") || path.find("..") != std::string::npos) return std::nullopt;
  return path;
}

// Whether a workspace's list of directories names `directory`, component by component as Cargo
// matches its globs (a "*" never crosses a "/").
bool lists_directory(const std::vector<std::string>& patterns, std::string_view directory) {
  const std::vector<std::string> parts = non_empty_parts(directory, '/');
  for (const std::string& written : patterns) {
    const std::optional<std::string> pattern = plain_relative(written);
    if (!pattern) continue;
    const std::vector<std::string> pattern_parts = non_empty_parts(*pattern, '/');
    if (pattern_parts.size() != parts.size()) continue;
    bool all = true;
    for (std::size_t i = 0; all && i < parts.size(); ++i)
      all = utils::fnmatch::fnmatchcase(parts[i], pattern_parts[i]);
    if (all) return true;
  }
  return false;
}

struct CargoManifestAt {
  std::string directory;
  std::shared_ptr<const CrateManifest> manifest;
};

// The Rust crates of the tree that code of another crate uses by name (`use other_crate::a::b`):
// every Cargo.toml with a package whose library's root file is indexed, not only the workspace's
// members, since a tree often holds crates of its own outside the workspace (examples, fuzz targets,
// vendored code) whose code uses its crates the same way. A name two crates take goes to the one that
// is a member of the root's workspace (the root's own package counts as one), and to neither when that
// does not settle it. Each crate claims `::name` for its root file and `::name/<path>` for every other
// Rust file below the root file's directory, by its path there without extension, as the files of a
// crate's tree are claimed by their paths; a file below the directories of two crates is the nearer
// one's. The claims cannot be a file's: no path of the tree begins with "::".
template <class Claim>
void claim_crates(const std::vector<std::pair<std::int64_t, std::string>>& files,
                  const std::vector<CargoManifestAt>& manifests, const Claim& claim) {
  if (manifests.empty()) return;
  const CrateManifest* workspace = nullptr;
  for (const CargoManifestAt& at : manifests) {
    if (at.directory.empty()) workspace = at.manifest.get();
  }
  std::unordered_map<std::string, std::int64_t> rust_files;
  for (const auto& [id, path] : files) {
    if (path.ends_with(".rs")) rust_files.emplace(path, id);
  }
  struct Crate {
    std::string root_file;
    std::int64_t id = 0;
    bool member = false;
  };
  std::map<std::string, std::vector<Crate>> by_name;
  for (const CargoManifestAt& at : manifests) {
    const CrateManifest& manifest = *at.manifest;
    if (manifest.crate_name.empty()) continue;
    const std::optional<std::string> lib =
        plain_relative(manifest.lib_path.empty() ? std::string("src/lib.rs") : manifest.lib_path);
    if (!lib || lib->empty()) continue;
    const std::string root_file = at.directory.empty() ? *lib : at.directory + "/" + *lib;
    auto file = rust_files.find(root_file);
    if (file == rust_files.end()) continue;
    const bool member =
        at.directory.empty() || (workspace != nullptr && lists_directory(workspace->members, at.directory) &&
                                 !lists_directory(workspace->exclude, at.directory));
    by_name[manifest.crate_name].push_back({root_file, file->second, member});
  }
  // Root file's directory -> the crate's name.
  std::unordered_map<std::string, std::string> crate_dirs;
  for (const auto& [name, crates] : by_name) {
    std::vector<const Crate*> members;
    for (const Crate& crate : crates) {
      if (crate.member) members.push_back(&crate);
    }
    const Crate* chosen = members.size() == 1                     ? members.front()
                          : members.empty() && crates.size() == 1 ? &crates.front()
                                                                  : nullptr;
    if (chosen == nullptr) continue;
    claim("::" + name, chosen->id);
    crate_dirs.emplace(directory_part(chosen->root_file), name);
  }
  for (const auto& [path, id] : rust_files) {
    std::string directory = directory_part(path);
    while (true) {
      auto crate = crate_dirs.find(directory);
      if (crate != crate_dirs.end()) {
        const std::string below = module_stem(directory.empty() ? path : path.substr(directory.size() + 1));
        // The crate's root files (a library's, a program's) are no modules below it.
        if (below != "lib" && below != "main") claim("::" + crate->second + "/" + below, id);
        break;
      }
      if (directory.empty()) break;
      directory = directory_part(directory);
    }
  }
}

// The module stems a manifest's entry may stand for in the package's sources: the file itself, the
// source it is compiled from (dist/index.js of src/index.ts), and its directory's index.
std::vector<std::string> entry_stems(std::string_view directory, std::string entry) {
  std::vector<std::string> stems;
  while (entry.starts_with("./")) entry.erase(0, 2);
  if (entry.empty() || entry.starts_with("/") || entry.find("..") != std::string::npos) return stems;
  for (std::string_view suffix : {".d.ts", ".d.mts", ".d.cts"}) {
    if (entry.ends_with(suffix)) {
      entry.resize(entry.size() - suffix.size());
      entry += ".ts";
      break;
    }
  }
  const std::string prefix = directory.empty() ? std::string() : std::string(directory) + "/";
  std::string stem = module_stem(entry);
  stems.push_back(prefix + stem);
  for (std::string_view built : {"dist/", "lib/", "build/", "out/", "esm/", "cjs/"}) {
    if (stem.starts_with(built)) stems.push_back(prefix + "src/" + stem.substr(built.size()));
  }
  const std::size_t count = stems.size();
  for (std::size_t i = 0; i < count; ++i) stems.push_back(stems[i] + "/index");
  return stems;
}

}  // namespace

bool indexer_detail::is_package_manifest(std::string_view path) {
  return named(path, kManifestName) || named(path, kCargoManifestName) || named(path, kGoModName);
}

template <class Manifest>
std::shared_ptr<const Manifest> TargetResolver::read_manifest(ManifestCache<Manifest>& cache,
                                                              const models::File& file,
                                                              Manifest (*parse)(std::string_view text)) {
  const std::string path = forward_slashes(file.path());
  {
    std::lock_guard lock(cache.lock);
    auto known = cache.by_path.find(path);
    if (known != cache.by_path.end() && known->second.first == file.content_hash())
      return known->second.second;
  }
  std::shared_ptr<const Manifest> manifest;
  try {
    manifest = std::make_shared<const Manifest>(
        parse(utils::safe_open::read_beneath(repo_root_, repo_root_ / path, kMaxManifestBytes)));
  } catch (const std::exception&) {
    // Unreadable or malformed: a manifest that names nothing.
    manifest = std::make_shared<const Manifest>();
  }
  std::lock_guard lock(cache.lock);
  cache.by_path[path] = {file.content_hash(), manifest};
  return manifest;
}

std::shared_ptr<const PackageManifest> TargetResolver::package_manifest(const models::File& file) {
  return read_manifest(package_manifests_, file, &parse_package_json);
}

std::shared_ptr<const CrateManifest> TargetResolver::crate_manifest(const models::File& file) {
  return read_manifest(crate_manifests_, file, &parse_cargo_manifest);
}

std::shared_ptr<const GoModFile> TargetResolver::go_mod_file(const models::File& file) {
  return read_manifest(go_mod_files_, file, &parse_go_mod);
}

GoModFile indexer_detail::go_mod_of(std::string_view text) {
  return parse_go_mod(text);
}

std::unordered_set<std::int64_t> TargetResolver::imported_file_ids(
    const std::vector<engines::ReferenceInfo>& references, const TargetCache& target_lookup,
    std::string_view source_path, const ModuleIndex* modules, const GoPackages* go_packages) {
  std::unordered_set<std::int64_t> imported;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind == engines::IMPORT_MODULE_KIND) {
      for (std::int64_t file_id : reach_of_import(reference.name, source_path, modules, go_packages).files)
        imported.insert(file_id);
      continue;
    }
    if (reference.kind != "import" && reference.kind != "imports") continue;
    auto found = target_lookup.find(reference.name);
    if (found == target_lookup.end()) continue;
    std::unordered_set<std::int64_t> files;
    for (const models::Symbol& candidate : found->second) files.insert(candidate.file_id());
    // A name defined in several files says nothing about which of them is imported.
    if (files.size() == 1) imported.insert(*files.begin());
  }
  return imported;
}

std::unordered_set<std::int64_t> TargetResolver::files_of_imported_modules(
    const std::vector<engines::ReferenceInfo>& references, std::string_view source_path,
    const TargetSnapshot* snapshot) {
  std::unordered_set<std::int64_t> reached;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind != engines::IMPORT_MODULE_KIND) continue;
    for (std::int64_t file_id :
         reach_of_import(reference.name, source_path, snapshot ? snapshot->modules.get() : nullptr,
                         snapshot ? snapshot->go_packages.get() : nullptr)
             .files)
      reached.insert(file_id);
  }
  return reached;
}

std::unordered_set<std::string> indexer_detail::outside_names(
    const std::vector<engines::ReferenceInfo>& references, const TargetCache& target_lookup,
    const FilesById& files_by_id, const std::unordered_map<std::string, bool>& definite) {
  // The engines say which module an import line names, not which module each name of the line came
  // from. A module is looked for by its first name among the directories and file stems of the
  // name's candidates alone, whatever the program's search path: so the choice moves only when the
  // name's definitions do, as live updates expect.
  // A module whose path tells that it is the repository's counts as found (an empty root), one that
  // tells it is not as never found; only the others are looked for among the candidates.
  constexpr std::string_view kNowhere("\0", 1);
  std::unordered_map<std::int64_t, std::vector<std::string>> roots_by_line;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind != engines::IMPORT_MODULE_KIND) continue;
    std::vector<std::string>& roots = roots_by_line[reference.line];
    if (auto known = definite.find(reference.name); known != definite.end()) {
      roots.emplace_back(known->second ? std::string_view() : kNowhere);
      continue;
    }
    roots.push_back(reference.name.substr(0, reference.name.find_first_of("./:")));
  }
  std::unordered_set<std::string> names;
  if (roots_by_line.empty()) return names;
  auto reaches = [&](const std::vector<std::string>& roots, const std::vector<models::Symbol>& candidates) {
    for (const std::string& root : roots) {
      // A relative import names a file beside the importer.
      if (root.empty()) return true;
      for (const models::Symbol& candidate : candidates) {
        auto file = files_by_id.find(candidate.file_id());
        if (file == files_by_id.end()) continue;
        const std::vector<std::string> parts =
            non_empty_parts(module_stem(forward_slashes(file->second.path())), '/');
        if (std::find(parts.begin(), parts.end(), root) != parts.end()) return true;
      }
    }
    return false;
  };
  std::unordered_set<std::string> reached;
  for (const engines::ReferenceInfo& reference : references) {
    if (reference.kind != "import" && reference.kind != "imports") continue;
    auto found = target_lookup.find(reference.name);
    if (found == target_lookup.end() || found->second.empty()) continue;
    auto line = roots_by_line.find(reference.line);
    // A name imported where no module is named may come from anywhere. The candidates are every
    // definition of the name, so whether one lies under the module moves only with those under it.
    if (line == roots_by_line.end() || reaches(line->second, found->second)) {
      reached.insert(reference.name);
    } else {
      names.insert(reference.name);
    }
  }
  for (const std::string& name : reached) names.erase(name);
  return names;
}

std::optional<std::int64_t> TargetResolver::file_id_for_module(std::string_view module,
                                                               std::string_view source_path,
                                                               const ModuleIndex* modules) {
  std::shared_ptr<const ModuleIndex> cached;
  if (modules == nullptr) {
    cached = module_index();
    modules = cached.get();
  }
  const ModuleIndex* index = modules;
  std::string key;
  if (module.starts_with(".")) {
    std::optional<std::string> relative = relative_module_key(module, source_path);
    if (!relative) return std::nullopt;
    key = std::move(*relative);
  } else {
    std::string dotted(module);
    for (char& c : dotted) {
      if (c == '/') c = '.';
    }
    std::vector<std::string> parts = non_empty_parts(dotted, '.');
    if (parts.empty()) return std::nullopt;
    key = join(parts, 0, parts.size());
  }
  auto found = index->find(key);
  if (found == index->end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> TargetResolver::relative_module_key(std::string_view module,
                                                               std::string_view source_path) {
  const std::size_t level = std::min(module.find_first_not_of('.'), module.size());
  std::vector<std::string> tail = non_empty_parts(module.substr(level), '.');
  const std::string source = forward_slashes(source_path);
  const std::size_t slash = source.rfind('/');
  const std::string src_dir = slash == std::string::npos ? std::string() : source.substr(0, slash);
  std::vector<std::string> parts = non_empty_parts(src_dir, '/');

  const std::size_t climb = level - 1;
  if (climb > parts.size()) return std::nullopt;
  parts.resize(parts.size() - climb);
  parts.insert(parts.end(), tail.begin(), tail.end());
  std::string key = join(parts, 0, parts.size());
  if (key.empty()) return std::nullopt;
  return key;
}

bool Indexer::_note_manifest_rewrite(const models::File& stored, std::string_view path,
                                     std::string_view content_hash) {
  // A package, crate or module that takes another name moves the modules imported by it, as a file
  // set change does.
  if (!indexer_detail::is_package_manifest(forward_slashes(path)) || stored.content_hash() == content_hash)
    return false;
  _note_file_set_change();
  return true;
}

std::unordered_set<std::int64_t> Indexer::_imported_file_ids(
    const std::vector<engines::ReferenceInfo>& references, const TargetCache& target_lookup,
    std::string_view source_path, const ModuleIndex* modules, const GoPackages* go_packages) {
  return _targets.imported_file_ids(references, target_lookup, source_path, modules, go_packages);
}

std::shared_ptr<const ModuleIndex> Indexer::_module_index() {
  return _targets.module_index();
}

void TargetResolver::forget_module_index() {
  {
    std::lock_guard lock(module_index_lock_);
    module_index_.reset();
  }
  std::lock_guard lock(go_packages_lock_);
  go_packages_.reset();
}

std::shared_ptr<const ModuleIndex> TargetResolver::module_index() {
  const FilesFingerprint fingerprint = files_fingerprint();
  {
    std::lock_guard lock(module_index_lock_);
    if (module_index_ && module_index_fingerprint_ == fingerprint) return module_index_;
  }

  std::vector<std::pair<std::int64_t, std::string>> files;
  // Package directory -> the package its manifest names.
  std::vector<std::pair<std::string, std::shared_ptr<const PackageManifest>>> manifests;
  std::vector<CargoManifestAt> cargo_manifests;
  for (const models::File& file : repository_.get_all_files()) {
    if (!file.id()) continue;
    files.emplace_back(*file.id(), forward_slashes(file.path()));
    const std::string& path = files.back().second;
    if (named(path, kManifestName)) {
      std::shared_ptr<const PackageManifest> manifest = package_manifest(file);
      if (!manifest->name.empty()) manifests.emplace_back(directory_part(path), std::move(manifest));
    } else if (named(path, kCargoManifestName)) {
      cargo_manifests.push_back({directory_part(path), crate_manifest(file)});
    }
  }
  std::unordered_set<std::string> packages;
  for (const auto& [id, path] : files) {
    if (path.ends_with(kInitFile)) packages.insert(path.substr(0, path.size() - kInitFile.size()));
  }

  ModuleIndex claims;
  std::unordered_set<std::string> ambiguous;
  auto claim = [&](const std::string& key, std::int64_t file_id) {
    if (key.empty()) return;
    auto [entry, added] = claims.try_emplace(key, file_id);
    if (!added && entry->second != file_id) ambiguous.insert(key);
    entry->second = file_id;
  };
  for (const auto& [id, path] : files) {
    const std::string stem = module_stem(path);
    claim(stem, id);
    claim(package_qualified(stem, packages), id);
  }
  // A package of the tree is imported by its name: each of its scripts by the name and the path
  // below the package's directory, the package itself by the entry its manifest names, else by
  // src/index or index.
  // In order, so that the scripts below a package's directory are one range of it.
  std::map<std::string, std::int64_t> script_stems;
  for (const auto& [id, path] : files) {
    if (indexer_detail::is_script_path(path)) script_stems.emplace(module_stem(path), id);
  }
  for (const auto& [directory, manifest] : manifests) {
    const std::string prefix = directory.empty() ? std::string() : directory + "/";
    for (auto below = script_stems.lower_bound(prefix);
         below != script_stems.end() && below->first.starts_with(prefix); ++below)
      claim(manifest->name + "/" + below->first.substr(prefix.size()), below->second);
    std::vector<std::string> stems;
    for (const std::string& entry : manifest->entries) {
      for (std::string& stem : entry_stems(directory, entry)) stems.push_back(std::move(stem));
    }
    stems.push_back(prefix + "src/index");
    stems.push_back(prefix + "index");
    for (const std::string& stem : stems) {
      if (auto found = script_stems.find(stem); found != script_stems.end()) {
        claim(manifest->name, found->second);
        break;
      }
    }
  }
  claim_crates(files, cargo_manifests, claim);
  // A key two files claim is no evidence of either.
  for (const std::string& key : ambiguous) claims.erase(key);

  auto index = std::make_shared<const ModuleIndex>(std::move(claims));
  std::lock_guard lock(module_index_lock_);
  module_index_ = index;
  module_index_fingerprint_ = fingerprint;
  return index;
}

std::string TargetResolver::package_qualified(std::string_view stem,
                                              const std::unordered_set<std::string>& packages) {
  const std::vector<std::string> parts = utils::text::split(stem, "/");
  std::size_t cut = 0;
  // Walk up while each directory is a package; what sits above the topmost package is not part of
  // the module path.
  for (std::size_t i = parts.size() - 1; i >= 1; --i) {
    if (!packages.contains(join(parts, 0, i))) break;
    cut = i - 1;
  }
  if (cut == 0) {
    for (std::string_view root : Indexer::kSourceRootDirs) {
      if (parts.front() == root) cut = 1;
    }
  }
  if (cut == 0) return {};
  return join(parts, cut, parts.size());
}

FilesFingerprint Indexer::_files_fingerprint() {
  return _targets.files_fingerprint();
}

FilesFingerprint TargetResolver::files_fingerprint() {
  const storage::FilesCountAndNewest files = repository_.files_count_and_newest_id();
  return {files.count, files.newest_id, repository_.index_generation()};
}

}  // namespace halvet_mordane::workers
