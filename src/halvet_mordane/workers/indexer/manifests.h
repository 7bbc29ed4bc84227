#pragma once

// What target resolution knows of the tree beyond its symbols: which file claims a module path, what
// the package manifests say, which Go packages there are, and what a file's imports pass on.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvet_mordane/models/symbol.h"

namespace halvet_mordane::workers {

// Module key (a repository-relative path without extension) -> the one file that claims it.
using ModuleIndex = std::unordered_map<std::string, std::int64_t>;
// A package of the tree, as its package.json names it: an import of the name (`@scope/pkg`,
// `@scope/pkg/src/x`) is of the package's files, wherever a workspace keeps them.
struct PackageManifest {
  std::string name;
  // The files the manifest names as the package's entry ("source", "types", "module", "main"), in
  // that order, as written.
  std::vector<std::string> entries;
};
// A Cargo.toml, as far as the module index reads it: the crate its package builds a library of, and
// for a workspace's root the directories of its members.
struct CrateManifest {
  // The name code uses the library by (`use other_crate::a`): [lib] name, else [package] name, with
  // "-" read as "_"; empty for a manifest without a package (a workspace's root alone).
  std::string crate_name;
  // [lib] path as written; empty for the default, src/lib.rs.
  std::string lib_path;
  // [workspace] members and exclude, as written (globs such as `crates/*` included).
  std::vector<std::string> members;
  std::vector<std::string> exclude;
};
// A go.mod, as far as the Go packages read it.
struct GoModFile {
  // What its `module` line names; empty when it names none.
  std::string module_path;
};
// Manifests of the tree as last read, by path, with the content hash each was read at: whoever reads
// them whenever the files change reads only those whose content changed.
template <class Manifest>
struct ManifestCache {
  std::mutex lock;  // guards by_path
  std::unordered_map<std::string, std::pair<std::string, std::shared_ptr<const Manifest>>> by_path;
};
// What a file's import lines bring in from other modules, by which an import of that file reaches on
// to where a name is defined: the re-exports of a package's __init__.py, a TypeScript barrel, a Rust
// `pub use`.
struct ReexportTable {
  // Name -> the module path of the first line that imports it by name.
  std::unordered_map<std::string, std::string> named;
  // Module paths whose every name a line brings in (`from .x import *`, `export * from './x'`,
  // `pub use x::*`), in line order.
  std::vector<std::string> wildcards;
};
// What a file's imports tell about its references beyond which files it imports.
struct ImportEvidence {
  // (line, qualifier, name) of a reference written through a Rust path (`mpsc::channel()`,
  // `crate::sync::mpsc::channel()`) -> the definition of the name in the module the path leads to,
  // or nothing when the path leads out of the repository. A path means what the inline modules around
  // its line make of it, so the same one may lead elsewhere on another line.
  std::map<std::tuple<std::int64_t, std::string, std::string>, std::optional<models::Symbol>> through_paths;
  // Imported name -> the definition its import reaches, followed through re-exports.
  std::unordered_map<std::string, models::Symbol> destinations;
  // (qualifier, name) of a qualified reference -> its definition in the module the qualifier names,
  // or nothing when the qualifier names a package from outside the repository.
  std::map<std::pair<std::string, std::string>, std::optional<models::Symbol>> qualified;
  // Module path -> whether it is one of the repository's, for the paths that tell by themselves.
  std::unordered_map<std::string, bool> definite;
  // The names the file uses modules from outside the repository by (`http` of "net/http", `np` of
  // `import numpy as np`): a type written under one of them is that package's.
  std::unordered_set<std::string> outside_modules;
  // Imported names that a module of the repository holds but neither defines as a symbol nor has as
  // a submodule (`from .provision import log` of `log = logging.getLogger()`): values, not modules.
  std::unordered_set<std::string> values;
  // Names a Rust file imports from a module of the tree that neither defines nor passes them on (a
  // macro of `use crate::macros::m;`, an item a macro makes): what the module tree does not hold is
  // no same-named item elsewhere, so only the file's own definition is bound.
  std::unordered_set<std::string> own_only;
};
// Row count of `files`, largest file id, index generation.
using FilesFingerprint = std::array<std::int64_t, 3>;

// The Go packages of the repository: directory -> its Go files in path order, and the modules its
// go.mod files declare.
struct GoPackages {
  std::map<std::string, std::vector<std::int64_t>> files_by_dir;
  // Module path -> the directory of the go.mod that declares it ("" for the root); a path two go.mod
  // files declare is left out. A package directory belongs to the nearest go.mod above it.
  std::map<std::string, std::string> modules;
  // The directories that hold a go.mod, whatever it declares.
  std::set<std::string> module_dirs;
  // Each trailing part of a package directory's path ("goldmark/util", "util" of
  // "src/github.com/yuin/goldmark/util") -> the directory; empty where two directories end so.
  std::map<std::string, std::string> directory_by_tail;
};

}  // namespace halvet_mordane::workers
