#pragma once

// What target resolution reads of the index besides a file's own references, kept between lookups:
// the candidate definitions of names defined many times (targets.cpp), the module index and the
// package manifests it reads (modules.cpp), and the Go packages of the tree (reexports.cpp). Each is
// read from the store and kept until the files table changes (its fingerprint), a swap of the index
// changes its generation, or a manifest's content changes.
//
// Threads: safe from any thread; each kept value has its own lock, and no read of the store runs
// under one but the candidates' (which a lookup holds while it brings the kept list up to date).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/workers/indexer/manifests.h"
#include "halvet_mordane/workers/indexer/snapshot.h"

namespace halvet_mordane::storage {
class Repository;
}

namespace halvet_mordane::workers {

namespace indexer_detail {
class BodyFilter;
}

class TargetResolver {
 public:
  // Both are borrowed and must outlive the resolver.
  TargetResolver(storage::Repository& repository, const std::filesystem::path& repo_root);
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

 private:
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
