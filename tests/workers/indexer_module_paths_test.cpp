// Where a module path leads in trees of several crates and modules: a Rust call written through a path
// (`mpsc::channel()`, `crate::sync::mpsc::channel()`, `super::f()`) binds to the definition in the
// module the path names, a crate of a Cargo workspace is used by its name from the others, and a Go
// import reaches the package of the nearest go.mod's module. Whatever order the files are indexed in,
// and after a manifest changes, the edges are those a rebuild of the tree makes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

using Files = std::vector<std::pair<std::string, std::string>>;
// One edge by its target's qualified name: (source name, target fqn, kind, resolution).
using PathEdge = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<std::string> paths_of(const Files& files) {
  std::vector<std::string> paths;
  for (const auto& [path, content] : files) paths.push_back(path);
  return paths;
}

class ModulePathsTest : public IndexerTest {
 protected:
  void write_all(const Files& files) {
    for (const auto& [path, content] : files) write(path, content);
  }

  void index_all(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) ASSERT_TRUE(index(path)) << path;
  }

  // The edges whose source symbol is named `source`, by their targets' qualified names.
  std::vector<PathEdge> path_edges_from(const std::string& source) {
    std::vector<PathEdge> rows;
    for (const storage::Row& row : testing_database(repo).fetchall(
             "SELECT s.name, t.fqn, e.kind, e.resolution FROM edges e JOIN symbols s ON e.source_id = s.id "
             "JOIN symbols t ON e.target_id = t.id WHERE s.name = ? ORDER BY t.fqn, e.kind",
             {source})) {
      rows.emplace_back(storage::as_text(row[0]), storage::as_text(row[1]), storage::as_text(row[2]),
                        storage::as_text(row[3]));
    }
    return rows;
  }

  // What a rebuild of the tree as it stands makes: a fresh index of the same files, every one planned
  // from one snapshot.
  std::pair<std::vector<EdgeRow>, std::vector<PendingRow>> rebuilt() {
    const fs::path index_dir = dir / ("rebuilt" + std::to_string(++rebuilds_));
    storage::Repository fresh = storage::create_repository(index_dir / "index.db", root);
    Indexer rebuilding(fresh, root, index_dir / "errors.jsonl", std::nullopt, false);
    utils::aio::Loop loop;
    loop.run_until_complete(rebuilding.full_index());
    return {edges_of(fresh), pending_of(fresh)};
  }

  void expect_as_rebuilt() {
    const auto [rebuilt_edges, rebuilt_pending] = rebuilt();
    EXPECT_EQ(edges(), rebuilt_edges);
    EXPECT_EQ(pending(), rebuilt_pending);
  }

  // Every file planned from the store and from a snapshot of it gives the same edges.
  void expect_store_and_snapshot_agree(const Files& files) {
    const TargetSnapshot snapshot = indexer->_edge_planner._load_target_snapshot();
    for (const auto& [path, content] : files) {
      const ParsedFileResult parsed = indexer->_parse_file_only(root / path);
      ASSERT_TRUE(parsed.parse_result) << path;
      const std::int64_t id = *file_id(path);
      SymbolIdMap own;
      for (const models::Symbol& symbol : repo.get_symbols_by_file(id)) own.set(symbol.name(), *symbol.id());
      const std::vector<engines::ReferenceInfo>& references = parsed.parse_result->references;
      EXPECT_EQ(indexer->_edge_planner._plan_edges(references, own, id, true, &snapshot).edges,
                indexer->_edge_planner._plan_edges(references, own, id, true, nullptr).edges)
          << path;
    }
  }

  bool waits_for(const std::string& source, const std::string& name) {
    for (const PendingRow& row : pending()) {
      if (std::get<0>(row) == source && std::get<1>(row) == name) return true;
    }
    return false;
  }

 private:
  int rebuilds_ = 0;
};

// --- Go modules below the root -----------------------------------------------------------------------

const Files kGoModules = {
    {"go.mod", "module example.com/root\n\ngo 1.22\n"},
    {"internal/foo/foo.go", "package foo\n\nfunc Bar() int {\n\treturn 1\n}\n"},
    {"tools/go.mod", "module example.com/tools // the tools\n"},
    {"tools/x/x.go", "package x\n\nfunc Baz() int {\n\treturn 1\n}\n"},
    // A directory with a go.mod of its own is that module's, whatever path the root's would give it.
    {"sub/go.mod", "module \"example.com/sub\"\n"},
    {"sub/y/y.go", "package y\n\nfunc Qux() int {\n\treturn 1\n}\n"},
    {"aa/other.go",
     "package other\n\nfunc Bar() int {\n\treturn 2\n}\n\nfunc Baz() int {\n\treturn 2\n}\n\nfunc Qux() int "
     "{\n\treturn 2\n}\n"},
    {"cmd/app/main.go",
     "package main\n\nimport (\n\t\"example.com/root/internal/foo\"\n\t\"example.com/root/sub/y\"\n\t"
     "\"example.com/tools/x\"\n)\n\nfunc main() {\n\t_ = foo.Bar()\n\t_ = x.Baz()\n\t_ = y.Qux()\n}\n"},
};

class GoModulesTest : public ModulePathsTest {
 protected:
  void expect_main_bound() {
    EXPECT_THAT(path_edges_from("main"),
                ElementsAre(PathEdge{"main", "internal.foo.foo.Bar", "call", "import"},
                            PathEdge{"main", "tools.x.x.Baz", "call", "import"}));
    EXPECT_FALSE(waits_for("main", "Qux"));
    expect_store_and_snapshot_agree(kGoModules);
    expect_as_rebuilt();
  }
};

TEST_F(GoModulesTest, AnImportReachesThePackageOfTheModuleItNames) {
  write_all(kGoModules);
  index_all(paths_of(kGoModules));
  expect_main_bound();
}

// A method is reached through its value's type, which the import of its package does not bind.
TEST_F(GoModulesTest, AMethodOfAnImportedPackageIsBoundByItsReceiversType) {
  const Files files = {
      {"go.mod", "module example.com/root\n\ngo 1.22\n"},
      {"store/store.go",
       "package store\n\ntype Repo struct{}\n\nfunc Open() *Repo {\n\treturn &Repo{}\n}\n\nfunc (r *Repo) "
       "Save() int {\n\treturn 1\n}\n"},
      {"app/app.go",
       "package app\n\nimport \"example.com/root/store\"\n\nfunc Run(r *store.Repo) int {\n\t_ = "
       "store.Open()\n\treturn r.Save()\n}\n"},
  };
  write_all(files);
  index_all(paths_of(files));
  EXPECT_THAT(path_edges_from("Run"),
              ElementsAre(PathEdge{"Run", "store.store.Open", "call", "import"},
                          PathEdge{"Run", "store.store.Repo", "type", "import"},
                          PathEdge{"Run", "store.store.Repo.Save", "call", "unique"}));
  expect_as_rebuilt();
}

TEST_F(GoModulesTest, ImporterIndexedBeforeTheModulesEndsTheSame) {
  write_all(kGoModules);
  std::vector<std::string> paths = paths_of(kGoModules);
  std::reverse(paths.begin(), paths.end());
  index_all(paths);
  expect_main_bound();
}

TEST_F(GoModulesTest, AGoModThatDeclaresAnotherModuleMovesItsImporters) {
  write_all(kGoModules);
  index_all(paths_of(kGoModules));
  const PathEdge baz{"main", "tools.x.x.Baz", "call", "import"};
  ASSERT_THAT(path_edges_from("main"), Contains(baz));

  write("tools/go.mod", "module example.com/tools/v2\n");
  ASSERT_TRUE(index("tools/go.mod"));
  EXPECT_THAT(path_edges_from("main"), Not(Contains(baz)));
  expect_as_rebuilt();

  write("tools/go.mod", "module example.com/tools\n");
  ASSERT_TRUE(index("tools/go.mod"));
  EXPECT_THAT(path_edges_from("main"), Contains(baz));
  expect_as_rebuilt();
}

// --- crates of a Cargo workspace -----------------------------------------------------------------------

// Which crate of the tree each name stands for, as the manifests say: the library's name, else the
// package's with "-" read as "_"; the library's root file where [lib] puts it; every package of the
// tree, a member of the workspace before another of the same name; no crate without a library.
struct CrateManifestCase {
  std::string label;
  Files files;
  // Crate key -> the file it stands for; a key that names none maps to the empty text.
  std::vector<std::pair<std::string, std::string>> claims;
};

void PrintTo(const CrateManifestCase& c, std::ostream* out) {
  *out << c.label;
}

class CrateManifestTest : public ModulePathsTest, public ::testing::WithParamInterface<CrateManifestCase> {};

TEST_P(CrateManifestTest, TheManifestsNameTheCratesOfTheTree) {
  const CrateManifestCase& c = GetParam();
  write_all(c.files);
  index_all(paths_of(c.files));
  const std::shared_ptr<const ModuleIndex> modules = indexer->_module_index();
  for (const auto& [key, path] : c.claims) {
    auto claimed = modules->find(key);
    if (path.empty()) {
      EXPECT_EQ(claimed, modules->end()) << key;
    } else {
      ASSERT_NE(claimed, modules->end()) << key;
      EXPECT_EQ(claimed->second, *file_id(path)) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, CrateManifestTest,
    ::testing::Values(
        CrateManifestCase{
            "package_name",
            {{"a/Cargo.toml", "[package]\nname = \"my-crate\" # dashes\n"},
             {"a/src/lib.rs", ""},
             {"a/src/x/y.rs", ""}},
            {{"::my_crate", "a/src/lib.rs"}, {"::my_crate/x/y", "a/src/x/y.rs"}, {"::my-crate", ""}}},
        CrateManifestCase{
            "library_name_and_path",
            {{"b/Cargo.toml",
              "[package]\nname = \"pkg\"\n\n[lib]\nname = \"engine\"\npath = \"core/root.rs\"\n"},
             {"b/core/root.rs", ""},
             {"b/core/part.rs", ""}},
            {{"::engine", "b/core/root.rs"}, {"::engine/part", "b/core/part.rs"}, {"::pkg", ""}}},
        CrateManifestCase{"program_only",
                          {{"c/Cargo.toml", "[package]\nname = \"tool\"\n"}, {"c/src/main.rs", ""}},
                          {{"::tool", ""}}},
        CrateManifestCase{
            "member_before_another",
            {{"Cargo.toml", "[workspace]\nmembers = [\n  \"crates/*\",\n]\nexclude = [\"crates/old\"]\n"},
             {"crates/twin/Cargo.toml", "[package]\nname = \"twin\"\n"},
             {"crates/twin/src/lib.rs", ""},
             {"crates/old/Cargo.toml", "[package]\nname = \"twin\"\n"},
             {"crates/old/src/lib.rs", ""},
             {"examples/demo/Cargo.toml", "[package]\nname = \"demo\"\n"},
             {"examples/demo/src/lib.rs", ""}},
            {{"::twin", "crates/twin/src/lib.rs"}, {"::demo", "examples/demo/src/lib.rs"}}},
        CrateManifestCase{"two_outside_the_workspace",
                          {{"x/Cargo.toml", "[package]\nname = \"same\"\n"},
                           {"x/src/lib.rs", ""},
                           {"y/Cargo.toml", "[package]\nname = \"same\"\n"},
                           {"y/src/lib.rs", ""}},
                          {{"::same", ""}}}),
    [](const ::testing::TestParamInfo<CrateManifestCase>& info) { return info.param.label; });

const Files kWorkspace = {
    {"Cargo.toml", "[workspace]\nmembers = [\n    \"crates/*\", # every crate below\n]\n"},
    {"crates/core-lib/Cargo.toml", "[package]\nname = \"core-lib\"\nversion = \"0.1.0\"\n"},
    {"crates/core-lib/src/lib.rs",
     "pub mod util;\n\npub trait Shape {\n    fn area(&self) -> f64;\n}\n\npub fn version() -> u8 {\n    "
     "1\n}\n"},
    {"crates/core-lib/src/util.rs", "pub fn helper() -> u8 {\n    1\n}\n"},
    // The same names in the program's own crate, which the names alone would pick as well.
    {"crates/app/Cargo.toml",
     "[package]\nname = \"app\"\n\n[dependencies]\ncore-lib = { path = \"../core-lib\" }\n"},
    {"crates/app/src/local.rs",
     "pub fn helper() -> u8 {\n    3\n}\n\npub fn version() -> u8 {\n    3\n}\n\npub trait Shape {\n    fn "
     "area(&self) -> f64;\n}\n"},
    // No line of this file names the crate but the call: until the manifests are read, nothing says
    // the path is not from outside.
    {"crates/app/src/cli.rs", "pub fn start() -> u8 {\n    core_lib::version()\n}\n"},
    {"crates/app/src/main.rs",
     "mod cli;\nmod local;\n\nuse core_lib::util;\nuse core_lib::Shape;\n\nstruct Square;\n\nimpl Shape for "
     "Square {\n "
     "   fn "
     "area(&self) -> f64 {\n        1.0\n    }\n}\n\nfn run() -> u8 {\n    let a = util::helper();\n    let "
     "b = "
     "core_lib::version();\n    a + b\n}\n"},
};

class WorkspaceTest : public ModulePathsTest {
 protected:
  void expect_app_uses_the_library() {
    EXPECT_THAT(path_edges_from("run"),
                ElementsAre(PathEdge{"run", "crates.core-lib.src.lib.version", "call", "import"},
                            PathEdge{"run", "crates.core-lib.src.util.helper", "call", "import"}));
    EXPECT_THAT(path_edges_from("start"),
                ElementsAre(PathEdge{"start", "crates.core-lib.src.lib.version", "call", "import"}));
    EXPECT_THAT(path_edges_from("Square"),
                Contains(PathEdge{"Square", "crates.core-lib.src.lib.Shape", "implements", "import"}));
    expect_store_and_snapshot_agree(kWorkspace);
    expect_as_rebuilt();
  }
};

TEST_F(WorkspaceTest, ACrateIsUsedByItsNameFromAnotherCrateOfTheWorkspace) {
  write_all(kWorkspace);
  index_all(paths_of(kWorkspace));
  expect_app_uses_the_library();
}

// The program and the manifests last: the crates come into being after the program referred to them.
TEST_F(WorkspaceTest, ProgramIndexedBeforeTheLibraryAndTheManifestsEndsTheSame) {
  write_all(kWorkspace);
  std::vector<std::string> paths = paths_of(kWorkspace);
  std::reverse(paths.begin(), paths.end());
  index_all(paths);
  expect_app_uses_the_library();
}

// A crate that takes another name is no longer used by the old one, as a rebuild sees it; nor, back
// under its name, is it used any less.
TEST_F(WorkspaceTest, ACrateRenamedInItsManifestMovesWhatItsNameReached) {
  write_all(kWorkspace);
  index_all(paths_of(kWorkspace));
  const PathEdge helper{"run", "crates.core-lib.src.util.helper", "call", "import"};
  ASSERT_THAT(path_edges_from("run"), Contains(helper));

  write("crates/core-lib/Cargo.toml", "[package]\nname = \"core-two\"\n");
  ASSERT_TRUE(index("crates/core-lib/Cargo.toml"));
  EXPECT_THAT(path_edges_from("run"), Not(Contains(helper)));
  expect_as_rebuilt();

  write("crates/core-lib/Cargo.toml", "[package]\nname = \"core-lib\"\n");
  ASSERT_TRUE(index("crates/core-lib/Cargo.toml"));
  EXPECT_THAT(path_edges_from("run"), Contains(helper));
  expect_as_rebuilt();
}

// --- Rust paths through the module tree ---------------------------------------------------------------

struct RustPathCase {
  std::string label;
  // Every file but the caller, in the order the definitions-first run indexes them.
  Files files;
  std::string caller_path, caller_source;
  // The caller's function and the name it calls.
  std::string caller, callee;
  // The target's qualified name and the label, or nothing when the path leads out of the repository
  // and the call binds to nothing, not even later.
  std::optional<std::pair<std::string, std::string>> bound_to;
};

void PrintTo(const RustPathCase& c, std::ostream* out) {
  *out << c.label;
}

class RustPathTest : public ModulePathsTest, public ::testing::WithParamInterface<RustPathCase> {
 protected:
  void write_case() {
    write_all(GetParam().files);
    write(GetParam().caller_path, GetParam().caller_source);
  }

  void expect_bound() {
    const RustPathCase& c = GetParam();
    std::vector<PathEdge> calls;
    for (PathEdge& edge : path_edges_from(c.caller)) {
      const std::string& target = std::get<1>(edge);
      if (std::get<2>(edge) == "call" && target.ends_with("." + c.callee)) calls.push_back(std::move(edge));
    }
    if (c.bound_to) {
      EXPECT_THAT(calls, ElementsAre(PathEdge{c.caller, c.bound_to->first, "call", c.bound_to->second}));
    } else {
      EXPECT_THAT(calls, IsEmpty());
      EXPECT_FALSE(waits_for(c.caller, c.callee));
    }
    Files all = c.files;
    all.emplace_back(c.caller_path, c.caller_source);
    expect_store_and_snapshot_agree(all);
    expect_as_rebuilt();
  }
};

TEST_P(RustPathTest, ACallThroughAPathBindsInTheModuleItNames) {
  write_case();
  for (const auto& [path, source] : GetParam().files) ASSERT_TRUE(index(path)) << path;
  ASSERT_TRUE(index(GetParam().caller_path));
  expect_bound();
}

// The caller first: its binding comes from the pass that brings up to date what earlier files referred
// to, as each module the path goes through is stored.
TEST_P(RustPathTest, CallerIndexedFirstEndsTheSame) {
  write_case();
  ASSERT_TRUE(index(GetParam().caller_path));
  const Files& files = GetParam().files;
  for (auto it = files.rbegin(); it != files.rend(); ++it) ASSERT_TRUE(index(it->first)) << it->first;
  expect_bound();
}

const char* const kCargo = "[package]\nname = \"demo\"\n";
const char* const kMpsc = "pub fn channel() -> u8 {\n    1\n}\n";
// The same name in another module of the crate, which the name alone would pick as well.
const std::pair<std::string, std::string> kShutdown{"src/blocking/shutdown.rs",
                                                    "pub fn channel() -> u8 {\n    2\n}\n"};
const char* const kSyncTree =
    "pub mod sync {\n    pub mod mpsc;\n}\npub mod blocking {\n    pub mod shutdown;\n}\n";

// Each fixture is one crate with a decoy: a same-named definition in another of its modules.
INSTANTIATE_TEST_SUITE_P(
    UseForms, RustPathTest,
    ::testing::Values(
        // `mod mpsc;` inside an inline module lives at src/sync/mpsc.rs.
        RustPathCase{"use_of_a_module",
                     {{"Cargo.toml", kCargo}, {"src/sync/mpsc.rs", kMpsc}, kShutdown},
                     "src/lib.rs",
                     std::string(kSyncTree) +
                         "use crate::sync::mpsc;\n\npub fn user() -> u8 {\n    mpsc::channel()\n}\n",
                     "user",
                     "channel",
                     {{"src.sync.mpsc.channel", "import"}}},
        RustPathCase{
            "path_from_the_crate",
            {{"Cargo.toml", kCargo}, {"src/sync/mpsc.rs", kMpsc}, kShutdown},
            "src/lib.rs",
            std::string(kSyncTree) + "\npub fn user2() -> u8 {\n    crate::sync::mpsc::channel()\n}\n",
            "user2",
            "channel",
            {{"src.sync.mpsc.channel", "import"}}},
        RustPathCase{"use_renamed",
                     {{"Cargo.toml", kCargo}, {"src/sync/mpsc.rs", kMpsc}, kShutdown},
                     "src/lib.rs",
                     std::string(kSyncTree) +
                         "use crate::sync::mpsc as chan;\n\npub fn user() -> u8 {\n    chan::channel()\n}\n",
                     "user",
                     "channel",
                     {{"src.sync.mpsc.channel", "import"}}},
        RustPathCase{"glob_of_a_parent",
                     {{"Cargo.toml", kCargo},
                      {"src/lib.rs", "pub mod sync;\npub mod blocking;\npub mod app;\n"},
                      {"src/sync/mod.rs", "pub mod mpsc;\n"},
                      {"src/sync/mpsc.rs", kMpsc},
                      {"src/blocking/mod.rs", "pub mod shutdown;\n"},
                      kShutdown},
                     "src/app.rs",
                     "use crate::sync::*;\n\npub fn user() -> u8 {\n    mpsc::channel()\n}\n",
                     "user",
                     "channel",
                     {{"src.sync.mpsc.channel", "import"}}},
        // A module that passes the name on from a module of its own.
        RustPathCase{"pub_use_of_the_module",
                     {{"Cargo.toml", kCargo},
                      {"src/sync/mod.rs", "mod mpsc;\npub use self::mpsc::channel;\n"},
                      {"src/sync/mpsc.rs", kMpsc},
                      kShutdown},
                     "src/lib.rs",
                     "pub mod sync;\npub mod blocking {\n    pub mod shutdown;\n}\n\npub fn user() -> u8 {\n"
                     "    sync::channel()\n}\n",
                     "user",
                     "channel",
                     {{"src.sync.mpsc.channel", "import"}}},
        RustPathCase{"module_file_declared_here",
                     {{"Cargo.toml", kCargo},
                      {"src/shapes/mod.rs", "pub fn area() -> f64 {\n    1.0\n}\n"},
                      {"src/other.rs", "pub fn area() -> f64 {\n    2.0\n}\n"}},
                     "src/lib.rs",
                     "mod shapes;\nmod other;\n\npub fn total() -> f64 {\n    self::shapes::area()\n}\n",
                     "total",
                     "area",
                     {{"src.shapes.mod.area", "import"}}},
        RustPathCase{"parent_module",
                     {{"Cargo.toml", kCargo},
                      {"src/net/mod.rs", "pub mod client;\n\npub fn helper() -> u8 {\n    1\n}\n"},
                      {"src/other.rs", "pub fn helper() -> u8 {\n    2\n}\n"},
                      {"src/lib.rs", "pub mod net;\npub mod other;\n"}},
                     "src/net/client.rs",
                     "pub fn connect() -> u8 {\n    super::helper()\n}\n",
                     "connect",
                     "helper",
                     {{"src.net.mod.helper", "import"}}},
        // Inside `mod tests`, `super` is the file's own module, not the one above the file.
        RustPathCase{
            "parent_of_an_inline_module",
            {{"Cargo.toml", kCargo}, {"src/lib.rs", "pub mod jobs;\n\npub fn run() -> u8 {\n    2\n}\n"}},
            "src/jobs.rs",
            "pub fn run() -> u8 {\n    1\n}\n\nmod tests {\n    use super::*;\n\n    fn check() -> u8 {\n"
            "        super::run()\n    }\n}\n",
            "check",
            "run",
            {{"src.jobs.run", "local"}}},
        RustPathCase{"item_of_an_inline_module",
                     {{"Cargo.toml", kCargo}, {"src/other.rs", kMpsc}},
                     "src/lib.rs",
                     "pub mod other;\n\npub fn channel() -> u8 {\n    0\n}\n\npub mod sync {\n    pub fn "
                     "channel() -> u8 "
                     "{\n        1\n    }\n}\n\npub fn user() -> u8 {\n    sync::channel()\n}\n",
                     "user",
                     "channel",
                     {{"src.lib.sync.channel", "local"}}},
        RustPathCase{"use_of_a_crate_module",
                     {{"Cargo.toml", kCargo},
                      {"src/lib.rs", "pub mod sync;\npub mod blocking;\npub mod app;\n"},
                      {"src/sync/mod.rs", "pub mod oneshot;\n"},
                      {"src/sync/oneshot.rs", kMpsc},
                      {"src/blocking/mod.rs", "pub mod shutdown;\n"},
                      kShutdown},
                     "src/app.rs",
                     "use crate::sync::oneshot;\n\npub fn user() -> u8 {\n    oneshot::channel()\n}\n",
                     "user",
                     "channel",
                     {{"src.sync.oneshot.channel", "import"}}},
        // `self` in a use list brings in the module the list is taken from.
        RustPathCase{"self_in_a_use_list",
                     {{"Cargo.toml", kCargo}, {"src/sync/mpsc.rs", kMpsc}, kShutdown},
                     "src/lib.rs",
                     std::string(kSyncTree) +
                         "use crate::sync::mpsc::{self};\n\npub fn user() -> u8 {\n    mpsc::channel()\n}\n",
                     "user",
                     "channel",
                     {{"src.sync.mpsc.channel", "import"}}},
        // A module and the function it passes on share a name (`mod spawn; pub use spawn::spawn;`):
        // the path ends in the function, passed on from the crate's root as well.
        RustPathCase{
            "function_beside_its_module",
            {{"Cargo.toml", kCargo},
             {"src/lib.rs", "pub mod task;\npub mod blocking;\npub mod app;\npub use task::spawn;\n"},
             {"src/task/mod.rs", "mod spawn;\npub use spawn::spawn;\n"},
             {"src/task/spawn.rs", "pub fn spawn() -> u8 {\n    1\n}\n"},
             {"src/blocking/mod.rs", "pub fn spawn() -> u8 {\n    2\n}\n"}},
            "src/app.rs",
            "pub fn user() -> u8 {\n    crate::spawn() + crate::task::spawn()\n}\n",
            "user",
            "spawn",
            {{"src.task.spawn.spawn", "import"}}},
        // Paths out of the repository: a crate from outside, the standard library, a primitive.
        RustPathCase{"use_of_an_outside_crate",
                     {{"Cargo.toml", kCargo},
                      {"src/lib.rs", "pub mod sync;\npub mod app;\n"},
                      {"src/sync/mod.rs", "pub mod oneshot;\n"},
                      {"src/sync/oneshot.rs", kMpsc}},
                     "src/app.rs",
                     "use tokio::sync::oneshot;\n\npub fn user() -> u8 {\n    oneshot::channel()\n}\n",
                     "user",
                     "channel",
                     std::nullopt},
        // A glob of a module of the tree that neither defines nor passes on the path's first name.
        RustPathCase{"outside_crate_beside_a_glob",
                     {{"Cargo.toml", kCargo},
                      {"src/lib.rs", "pub mod sync;\npub mod blocking;\npub mod app;\n"},
                      {"src/sync/mod.rs", "pub mod mpsc;\n"},
                      {"src/sync/mpsc.rs", kMpsc},
                      {"src/blocking/mod.rs", "pub mod shutdown;\n"},
                      kShutdown},
                     "src/app.rs",
                     "use crate::sync::*;\n\npub fn user() -> u8 {\n    futures::channel()\n}\n",
                     "user",
                     "channel",
                     std::nullopt},
        // A glob of an enum brings in its variants, never the crate the path begins with; the decoy is
        // a same-named function of another module.
        RustPathCase{"outside_crate_beside_a_glob_of_an_enum",
                     {{"Cargo.toml", kCargo},
                      {"src/lib.rs", "pub mod block;\npub mod rt;\npub mod app;\n"},
                      {"src/block.rs", "pub enum Read {\n    Value(u8),\n    Closed,\n}\n"},
                      {"src/rt.rs", "pub fn model(f: fn()) {\n    f()\n}\n"}},
                     "src/app.rs",
                     "use loom::thread;\n\npub fn user() {\n    use crate::block::Read::*;\n    "
                     "loom::model(|| {\n        thread::yield_now();\n    });\n}\n",
                     "user",
                     "model",
                     std::nullopt},
        // A use line whose path begins with a crate from outside binds its last names, not the crate.
        RustPathCase{"outside_crate_a_use_line_starts_with",
                     {{"Cargo.toml", kCargo}, {"src/sync/mpsc.rs", kMpsc}, kShutdown},
                     "src/lib.rs",
                     std::string(kSyncTree) +
                         "use futures::task::noop;\n\npub fn user() -> u8 {\n    futures::channel()\n}\n",
                     "user",
                     "channel",
                     std::nullopt},
        RustPathCase{
            "standard_library",
            {{"Cargo.toml", kCargo}, {"src/util.rs", "pub fn max(a: u8, b: u8) -> u8 {\n    a\n}\n"}},
            "src/lib.rs",
            "pub mod util;\n\npub fn larger() -> u8 {\n    std::cmp::max(1, 2)\n}\n",
            "larger",
            "max",
            std::nullopt},
        RustPathCase{"primitive_type",
                     {{"Cargo.toml", kCargo}, {"src/conv.rs", "pub fn from(v: u8) -> u8 {\n    v\n}\n"}},
                     "src/lib.rs",
                     "pub mod conv;\n\npub fn widen() -> u16 {\n    u16::from(1u8)\n}\n",
                     "widen",
                     "from",
                     std::nullopt}),
    [](const ::testing::TestParamInfo<RustPathCase>& info) { return info.param.label; });

// A name imported from a module of the tree that neither defines nor passes it on (a macro, an item
// a macro makes) is no same-named item of another module: only the file's own definition is bound.
TEST_F(ModulePathsTest, ANameTheModuleDoesNotHoldBindsOnlyInTheImportingFile) {
  const Files files = {
      {"Cargo.toml", kCargo},
      {"src/lib.rs", "pub mod macros;\npub mod blocking;\npub mod app;\n"},
      {"src/macros.rs", "macro_rules! channel {\n    () => {\n        1\n    };\n}\n"},
      {"src/blocking/mod.rs", "pub fn channel() -> u8 {\n    2\n}\n"},
      {"src/app.rs", "use crate::macros::channel;\n\npub fn user() -> u8 {\n    channel()\n}\n"}};
  write_all(files);
  index_all(paths_of(files));
  EXPECT_THAT(path_edges_from("user"), IsEmpty());
  expect_store_and_snapshot_agree(files);
  expect_as_rebuilt();

  write("src/app.rs",
        "use crate::macros::channel;\n\nfn channel() -> u8 {\n    0\n}\n\npub fn user() -> u8 {\n    "
        "channel()\n}\n");
  ASSERT_TRUE(index("src/app.rs"));
  EXPECT_THAT(path_edges_from("user"), ElementsAre(PathEdge{"user", "src.app.channel", "call", "local"}));
}

// A Rust value named like a module (`raw.read()` beside `mod raw;`) is no module: the module's own
// functions are reached through a path alone.
TEST_F(ModulePathsTest, ARustValueNamedLikeAModuleReachesNoneOfItsFunctions) {
  const Files files = {
      {"Cargo.toml", kCargo},
      {"src/lib.rs", "pub mod raw;\npub mod app;\n"},
      {"src/raw.rs", "pub fn read() -> u8 {\n    1\n}\n"},
      {"src/app.rs",
       "pub fn user(v: Vec<u8>) -> usize {\n    v.iter().map(|raw| raw.read()).count()\n}\n\npub fn "
       "other() -> u8 {\n    crate::raw::read()\n}\n"}};
  write_all(files);
  index_all(paths_of(files));
  EXPECT_THAT(path_edges_from("user"), IsEmpty());
  EXPECT_THAT(path_edges_from("other"), ElementsAre(PathEdge{"other", "src.raw.read", "call", "import"}));
  expect_as_rebuilt();
}

}  // namespace
}  // namespace halvet_mordane::workers::testing
