#pragma once

// Target resolution: where the imports of a file lead and what they bring in (modules.cpp,
// reexports.cpp, rust_paths.cpp), with what it reads of the index besides a file's own references
// and keeps between lookups: the candidate definitions of names defined many times (targets.cpp),
// the module index and the package manifests it reads, and the Go packages of the tree. Each is read
// from the store and kept until the files table changes (its fingerprint), a swap of the index
// changes its generation, or a manifest's content changes; the re-export tables are the
// ReexportIndex's.
//
// Threads: safe from any thread; each kept value has its own lock, and no read of the store runs
// under one but the candidates' (which a lookup holds while it brings the kept list up to date).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/engines/treesitter.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/workers/indexer/manifests.h"
#include "halvet_mordane/workers/indexer/reexport_index.h"
#include "halvet_mordane/workers/indexer/snapshot.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

namespace indexer_detail {
class BodyFilter;
class TargetLookup;
}  // namespace indexer_detail

class TargetResolver {
 public:
  // How many threads a read of many re-export tables may use.
  using ThreadCount = std::function<int()>;
  // `repository`, `repo_root` and `reexports` are borrowed and must outlive the resolver; `reparse`
  // reads a stored file's content as indexed for its re-export table.
  TargetResolver(storage::Repository& repository, const std::filesystem::path& repo_root,
                 ReexportIndex& reexports, ReexportIndex::Reparse reparse, ThreadCount parse_workers);
  TargetResolver(const TargetResolver&) = delete;
  TargetResolver& operator=(const TargetResolver&) = delete;

  // Definitions named exactly as each of `names` in files of the code languages outside function
  // bodies, exported and non-test ones first, then by path, line and id; every name gets an entry, an
  // empty list included. Read in one transaction.
  TargetCache search_candidates_for(const std::vector<std::string>& names);
  // Module key -> the one file that claims it, rebuilt whenever the files' fingerprint changed.
  std::shared_ptr<const ModuleIndex> module_index();
  // The Go packages of the tree, rebuilt as the module index is.
  std::shared_ptr<const GoPackages> go_packages();
  // Drops the module index and the Go packages: a manifest they read has changed.
  void forget_module_index();
  FilesFingerprint files_fingerprint();

  // --- what a reference points to (modules.cpp, reexports.cpp, rust_paths.cpp) ---

  // The files `references` import: those of the modules they name and those an imported name points
  // to. `modules` absent: the kept module index.
  std::unordered_set<std::int64_t> imported_file_ids(const std::vector<engines::ReferenceInfo>& references,
                                                     const TargetCache& target_lookup,
                                                     std::string_view source_path,
                                                     const ModuleIndex* modules = nullptr,
                                                     const GoPackages* go_packages = nullptr);
  // The files the module imports of `references` reach (not those an imported name alone points to),
  // read through the snapshot's module index and Go packages where there is one.
  std::unordered_set<std::int64_t> files_of_imported_modules(
      const std::vector<engines::ReferenceInfo>& references, std::string_view source_path,
      const TargetSnapshot* snapshot);
  std::optional<std::int64_t> file_id_for_module(std::string_view module, std::string_view source_path,
                                                 const ModuleIndex* modules = nullptr);
  static std::optional<std::string> relative_module_key(std::string_view module,
                                                        std::string_view source_path);
  static std::string package_qualified(std::string_view stem,
                                       const std::unordered_set<std::string>& packages);

  // Where each name that the file imports from a module of the repository is defined: the module's
  // own definition, else followed on through the module's re-exports. Names the file imports from no
  // repository module, or that the chain does not reach a definition of, are left out.
  // The qualifiers of qualified references are matched to the modules the file imports.
  ImportEvidence import_evidence(const std::vector<engines::ReferenceInfo>& references,
                                 const TargetCache& target_lookup, const FilesById& files_by_id,
                                 std::string_view source_path, const ModuleIndex* modules,
                                 const GoPackages* go_packages,
                                 const std::function<bool(const std::string&, std::int64_t)>& is_member = {});
  // `import_evidence` for one file planned on its own: the re-export tables it needs and no parse
  // of this process read yet are read side by side, a module further along the chains at each look,
  // rather than one after another as the chains reach them, and the evidence is the same.
  ImportEvidence import_evidence_reading_ahead(
      const std::vector<engines::ReferenceInfo>& references, const TargetCache& target_lookup,
      const FilesById& files_by_id, std::string_view source_path, const ModuleIndex* modules,
      const GoPackages* go_packages, const std::function<bool(const std::string&, std::int64_t)>& is_member);
  // The re-exports of a stored file, from a parse of its content as indexed, kept by file id and
  // content hash; empty when the file cannot be read as indexed.
  std::shared_ptr<const ReexportTable> reexports_of(const models::File& file);
  // Where an import path leads: the repository files it names (a Python module, a Go package
  // directory, a TypeScript module or directory index, a Rust module file), or a package from outside
  // the repository, or, when the path alone cannot tell, neither.
  struct ImportReach {
    enum class Where { repository, outside, unknown };
    Where where = Where::unknown;
    std::vector<std::int64_t> files;
  };
  ImportReach reach_of_import(std::string_view module, std::string_view source_path,
                              const ModuleIndex* modules, const GoPackages* go_packages = nullptr);
  // Adds to `evidence` where the references of a Rust file that are written through a path lead
  // (`through_paths`): the path's first name is read through the file's `use` declarations, its own
  // modules and the crates of the tree, and followed through the module tree to the module it names,
  // whose definition of the name (or the one its `pub use` passes on) is the target; a path into the
  // standard library or a crate from outside binds to nothing. Paths it cannot place are left out.
  void rust_path_evidence(const std::vector<engines::ReferenceInfo>& references,
                          const indexer_detail::TargetLookup& lookup, std::string_view source_path,
                          const ModuleIndex& modules, ImportEvidence& evidence);

 private:
  // The definition of `name` in the file, the one the candidate search ranks first: read from
  // `candidates` (none: the name is defined nowhere) unless the list may have been cut short before
  // reaching the file. An import brings in what the module defines at its top, so a definition that
  // `is_member` (name, id) tells is a member of a type is taken only when the file has no other.
  std::optional<models::Symbol> definition_in_file(
      std::int64_t file_id, const std::string& name, const std::vector<models::Symbol>* candidates,
      const std::function<bool(const std::string&, std::int64_t)>& is_member = {});

  // The candidates of a name defined many times, which the search reaches only through thousands of
  // rows, kept between lookups. A stored symbol is never changed, its id is never used again and a new
  // one is larger than any used before: while the kept definitions are stored, the first of the name
  // are among them and the rows stored since, so a pass that replaced a few rows is answered from the
  // kept list and the new rows alone. The definitions inside a function's body are left out of both,
  // as `bodies` tells them. Read inside a transaction.
  std::optional<std::vector<models::Symbol>> kept_candidates(const std::string& name,
                                                             indexer_detail::BodyFilter& bodies);
  std::vector<models::Symbol> search_and_keep(const std::string& name, indexer_detail::BodyFilter& bodies);

  // What each package.json and Cargo.toml of the tree says its package is, for the module index, and
  // what each go.mod declares, for the Go packages. A manifest that cannot be read or parsed says
  // nothing.
  std::shared_ptr<const PackageManifest> package_manifest(const models::File& file);
  std::shared_ptr<const CrateManifest> crate_manifest(const models::File& file);
  std::shared_ptr<const GoModFile> go_mod_file(const models::File& file);
  template <class Manifest>
  std::shared_ptr<const Manifest> read_manifest(ManifestCache<Manifest>& cache, const models::File& file,
                                                Manifest (*parse)(std::string_view text));

  storage::Repository& repository_;
  const std::filesystem::path repo_root_;
  ReexportIndex& reexports_;
  const ReexportIndex::Reparse reparse_;
  const ThreadCount parse_workers_;

  // Guards the kept candidates and the generation they were read in.
  std::mutex common_candidates_lock_;
  std::unordered_map<std::string, CommonNameCandidates> common_candidates_;
  std::int64_t common_candidates_generation_ = -1;

  // Guards the pair of module-index fields; the rebuild itself runs outside it.
  std::mutex module_index_lock_;
  std::shared_ptr<const ModuleIndex> module_index_;
  std::optional<FilesFingerprint> module_index_fingerprint_;

  ManifestCache<PackageManifest> package_manifests_;
  ManifestCache<CrateManifest> crate_manifests_;
  ManifestCache<GoModFile> go_mod_files_;

  // Guards the pair of Go-package fields, as the module index's lock does its own.
  std::mutex go_packages_lock_;
  std::shared_ptr<const GoPackages> go_packages_;
  std::optional<FilesFingerprint> go_packages_fingerprint_;
};

}  // namespace halvet_mordane::workers
