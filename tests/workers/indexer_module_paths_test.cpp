// Where a module path leads in trees of several crates and modules: the manifests of a Cargo workspace
// name its crates, and a Go import reaches the package of the nearest go.mod's module. Whatever order the
// files are indexed in, and after a manifest changes, the edges are those a rebuild of the tree makes.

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

std::vector<PendingRow> pending_of(storage::Repository& repo) {
  std::vector<PendingRow> rows;
  for (const storage::Row& row : testing_database(repo).fetchall(
           "SELECT s.name, p.target_name, p.kind FROM pending_references p "
           "JOIN symbols s ON p.source_symbol_id = s.id ORDER BY s.name, p.target_name, p.kind")) {
    rows.emplace_back(storage::as_text(row[0]), storage::as_text(row[1]), storage::as_text(row[2]));
  }
  return rows;
}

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
    const TargetSnapshot snapshot = indexer->_load_target_snapshot();
    for (const auto& [path, content] : files) {
      const ParsedFileResult parsed = indexer->_parse_file_only(root / path);
      ASSERT_TRUE(parsed.parse_result) << path;
      const std::int64_t id = *file_id(path);
      SymbolIdMap own;
      for (const models::Symbol& symbol : repo.get_symbols_by_file(id)) own.set(symbol.name(), *symbol.id());
      const std::vector<engines::ReferenceInfo>& references = parsed.parse_result->references;
      EXPECT_EQ(indexer->_plan_edges(references, own, id, true, &snapshot).edges,
                indexer->_plan_edges(references, own, id, true, nullptr).edges)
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

}  // namespace
}  // namespace halvet_mordane::workers::testing
