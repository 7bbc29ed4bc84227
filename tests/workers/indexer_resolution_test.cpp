// The choice of one target among same-named definitions, and the module index that tells which files
// a file imports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::UnorderedElementsAre;

// --- target choice --------------------------------------------------------------------------------

constexpr std::int64_t kSource = 1;

// The candidates share one name, kind and line span, so a choice between them can rest only on id,
// file and path. In the table below the tens digit of a symbol id is the file id: definition(80,
// 8) is symbol 80 in file 8.
models::Symbol definition(std::int64_t id, std::int64_t file_id) {
  return models::Symbol(id, file_id, "name", "function", "f" + std::to_string(id), 1, 2);
}

// Builds the id-to-file lookup that the choice reads paths from. The hash is filler of 64
// characters; these tests depend on ids and paths alone.
FilesById files(const std::vector<std::pair<std::int64_t, std::string>>& paths) {
  FilesById by_id;
  for (const auto& [id, path] : paths)
    by_id.emplace(id, models::File(id, path, "python", std::string(64, 'a')));
  return by_id;
}

// One row of the choice table. The set named imported holds file ids, not symbol ids. An empty
// chosen_id means that nothing may be chosen, and the resolution of such a row is never compared.
struct ChoiceCase {
  std::string label;
  std::vector<models::Symbol> candidates;
  bool source_is_test;
  std::unordered_set<std::int64_t> imported;
  std::optional<std::int64_t> chosen_id;
  std::string resolution;
};

// Walks the evidence from strongest to weakest: a definition in the source file, then the dropping
// of test definitions, a single remaining candidate or a single imported file, and last a fixed
// pick marked "ambiguous".
TEST(TargetChoiceTest, EvidenceComesInItsOrder) {
  // The paths are picked for their depth and order. core.py lies at the root and pkg/core.py one
  // level down, app/lib.py shares the directory of the source app/main.py, and a.py and b.py
  // differ only in their letters.
  const FilesById by_id = files({{kSource, "app/main.py"},
                                 {2, "app/lib.py"},
                                 {3, "tests/test_lib.py"},
                                 {4, "core.py"},
                                 {5, "pkg/core.py"},
                                 {6, "a.py"},
                                 {7, "b.py"},
                                 {8, "vendor/testing/utils.py"}});
  // Two rows traced: with 30 in tests/test_lib.py and 20 in app/lib.py, the test definition goes
  // first, which leaves 20 as "unique". With 40 in core.py and 20 in app/lib.py, the deeper 20
  // wins because it shares the directory of the source. The two-row pair 50 and 40 has no such
  // neighbour, so the shallower core.py wins.
  const std::vector<ChoiceCase> cases = {
      {"local beats imported", {definition(20, 2), definition(10, kSource)}, false, {2}, 10, "local"},
      {"first local wins", {definition(11, kSource), definition(10, kSource)}, false, {}, 11, "local"},
      {"test definition dropped", {definition(30, 3), definition(20, 2)}, false, {}, 20, "unique"},
      {"only test definition", {definition(30, 3)}, false, {}, std::nullopt, ""},
      {"imported test utilities stay", {definition(80, 8), definition(20, 2)}, false, {8}, 80, "import"},
      {"test file keeps test candidates", {definition(30, 3)}, true, {}, 30, "unique"},
      {"two imported files", {definition(50, 5), definition(40, 4)}, false, {4, 5}, 40, "ambiguous"},
      {"none nearer: by path", {definition(50, 5), definition(40, 4)}, false, {}, 40, "ambiguous"},
      {"the source's own directory", {definition(40, 4), definition(20, 2)}, false, {}, 20, "ambiguous"},
      {"same depth by path", {definition(70, 7), definition(60, 6)}, false, {}, 60, "ambiguous"},
      {"same file by id", {definition(21, 2), definition(20, 2)}, false, {}, 20, "ambiguous"},
      {"no candidates", {}, false, {}, std::nullopt, ""},
  };
  for (const ChoiceCase& c : cases) {
    auto chosen =
        Indexer::_resolve_reference_target(c.candidates, kSource, c.source_is_test, c.imported, by_id);
    // A row without an expected id ends here, because the checks further down read through the
    // returned optional.
    if (!c.chosen_id) {
      EXPECT_FALSE(chosen) << c.label;
      continue;
    }
    // ASSERT rather than EXPECT: dereferencing an empty result would be undefined, so the test
    // stops at the row that wrongly chose nothing.
    ASSERT_TRUE(chosen) << c.label;
    // Both sides are optional ids, so a chosen symbol that carried no id would fail here too.
    EXPECT_EQ(chosen->first.id(), c.chosen_id) << c.label;
    EXPECT_EQ(chosen->second, c.resolution) << c.label;
  }
}

// The fallback pick must give the same answer for the same set of candidates, or edges would
// change with the order in which definitions happen to be listed.
TEST(TargetChoiceTest, AmbiguousPickDoesNotDependOnOrder) {
  const FilesById by_id = files({{4, "core.py"}, {5, "pkg/core.py"}, {6, "a.py"}});
  std::vector<models::Symbol> candidates = {definition(50, 5), definition(40, 4), definition(60, 6)};
  const std::int64_t first = *Indexer::_deterministic_pick(candidates, by_id).id();
  // Turns 50, 40, 60 into 60, 40, 50, so the expected winner moves from the last place to the
  // first. A pick that just took either end would differ between the two calls.
  std::reverse(candidates.begin(), candidates.end());
  EXPECT_EQ(*Indexer::_deterministic_pick(candidates, by_id).id(), first);
  EXPECT_EQ(first, 60);  // a.py: first by path
  // A candidate whose file is unknown sorts as an empty path at the root.
  EXPECT_EQ(*Indexer::_deterministic_pick({definition(50, 5), definition(90, 99)}, by_id).id(), 90);
}

// --- module keys ---------------------------------------------------------------------------------

TEST(ModuleKeyTest, RelativeImportsAnchorAtTheImportingPackage) {
  // An empty key means that the import names no module inside the repository.
  struct Case {
    std::string module, source;
    std::optional<std::string> key;
  };
  // One dot stands for the directory of the importing file and each further dot climbs one level.
  // From a/b/c.py, "..pkg.util2" starts at a/b, climbs to a and gives a/pkg/util2. "...x" from
  // a/b.py would climb above the root and gives no key, and neither does a bare "." or ".." that
  // lands on the root itself. Backslashes in the source path count as separators.
  const std::vector<Case> cases = {
      {".utils", "beta/app.py", "beta/utils"},
      {"..pkg.util2", "a/b/c.py", "a/pkg/util2"},
      {".", "pkg/mod.py", "pkg"},
      {".", "mod.py", std::nullopt},
      {"..", "pkg/mod.py", std::nullopt},
      {"...x", "a/b.py", std::nullopt},
      {".sub.a", "pkg\\sub\\a.py", "pkg/sub/sub/a"},
      {".a", "pkg\\sub\\b.py", "pkg/sub/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetResolver::relative_module_key(c.module, c.source), c.key)
        << c.module << " from " << c.source;
  }
}

// A module can be imported by a shorter path than its place in the repository. The function gives
// that shorter key, or an empty string when there is none besides the full path.
TEST(ModuleKeyTest, PackageQualifiedKeys) {
  // The set lists directories, written from the repository root, not module files.
  const std::unordered_set<std::string> packages = {"src/pkg", "src/pkg/storage", "lib", "app", "svc1/app"};
  // src is not in the set while src/pkg is, so the key starts at pkg and keeps all that follows.
  EXPECT_EQ(TargetResolver::package_qualified("src/pkg/storage/repo", packages), "pkg/storage/repo");
  EXPECT_EQ(TargetResolver::package_qualified("src/tool", packages), "tool");
  // A leading lib is dropped although the set lists it as a package; app in the next check is
  // listed too, but is not dropped.
  EXPECT_EQ(TargetResolver::package_qualified("lib/util", packages), "util");
  EXPECT_EQ(TargetResolver::package_qualified("app/models", packages), "");
  // svc1 is no package but svc1/app is, so the key starts at app. A second service with an app
  // package would yield the same key, a clash that the index test below covers.
  EXPECT_EQ(TargetResolver::package_qualified("svc1/app/models", packages), "app/models");
  EXPECT_EQ(TargetResolver::package_qualified("setup", packages), "");
  // With no packages known, a leading src is still dropped, and only that: utils stays in the key.
  EXPECT_EQ(TargetResolver::package_qualified("src/utils/json", {}), "utils/json");
}

// Fixture for lookups over the files table. Members are initialised in the order of their
// declaration, so reexports has to stay above targets, which is constructed with it.
class ModuleIndexTest : public IndexerTest {
 protected:
  // Stores only a row and returns its id; nothing is written under root. The lookups therefore
  // have to answer from the stored paths.
  std::int64_t add(const std::string& path) {
    return repo.insert_file(models::File(std::nullopt, path, "python", std::string(64, 'a')));
  }

  // The module lookups are the target resolver's, built here as the indexer builds its own; these
  // fixtures hold no file whose parse it would read again.
  ReexportIndex reexports{repo, root};
  TargetResolver targets{repo, root, reexports,
                         [](const models::File&) { return std::optional<engines::ParseResult>(); },
                         [] { return 1; }};
};

// Covers full paths, shortened paths, package directories and relative imports against one set of
// files. A module path that two files claim resolves to neither, since a guess would bind names to
// the wrong file.
TEST_F(ModuleIndexTest, ModulePathsResolveToTheOneFileThatClaimsThem) {
  const std::int64_t beta_app = add("beta/app.py");
  const std::int64_t beta_utils = add("beta/utils.py");
  // A rival for the name utils: the relative import from beta/app.py must still reach
  // beta/utils.py and not this file.
  add("alpha/utils.py");
  const std::int64_t pkg_init = add("mypkg/__init__.py");
  add("src/utils/json.py");
  const std::int64_t repo_init = add("src/pkg/__init__.py");
  add("src/pkg/storage/__init__.py");
  const std::int64_t repo_file = add("src/pkg/storage/repo.py");
  add("svc1/app/__init__.py");
  const std::int64_t svc1_models = add("svc1/app/models.py");
  add("svc2/app/__init__.py");
  add("svc2/app/models.py");
  const std::int64_t index_js = add("web/index.js");

  EXPECT_EQ(targets.file_id_for_module(".utils", "beta/app.py"), beta_utils);
  EXPECT_EQ(targets.file_id_for_module(".", "mypkg/mod.py"), pkg_init);
  // src/pkg/__init__.py claims both src/pkg and pkg.
  EXPECT_EQ(targets.file_id_for_module("pkg", ""), repo_init);
  // src/utils/json.py can be reached as utils.json, but its last part alone is no key, so an
  // import of json is not taken for this file.
  EXPECT_EQ(targets.file_id_for_module("json", "beta/app.py"), std::nullopt);
  // beta/utils.py lies beside the importing file, yet the bare name does not find it here; the
  // relative form ".utils" does.
  EXPECT_EQ(targets.file_id_for_module("utils", "beta/app.py"), std::nullopt);
  // The same file answers to the path without src and, in the next check, to the full one.
  EXPECT_EQ(targets.file_id_for_module("pkg.storage.repo", ""), repo_file);
  EXPECT_EQ(targets.file_id_for_module("src.pkg.storage.repo", ""), repo_file);
  // Slashes are accepted as well as dots.
  EXPECT_EQ(targets.file_id_for_module("src/pkg", ""), repo_init);
  EXPECT_EQ(targets.file_id_for_module("app.models", ""), std::nullopt);  // two files claim it
  // The full path tells the two services apart where app.models could not.
  EXPECT_EQ(targets.file_id_for_module("svc1.app.models", ""), svc1_models);
  EXPECT_EQ(targets.file_id_for_module("web.index", ""), index_js);
  // index.js does not stand for its directory in the way that __init__.py stands for its package.
  EXPECT_EQ(targets.file_id_for_module("web", ""), std::nullopt);
  EXPECT_EQ(targets.file_id_for_module("...", ""), std::nullopt);
  EXPECT_EQ(targets.file_id_for_module("beta.app", ""), beta_app);
}

TEST_F(ModuleIndexTest, CacheFollowsTheFilesTable) {
  add("one.py");
  // This lookup builds the index while two.py is absent, so the later hit proves that the added
  // row was noticed and the old answer dropped.
  EXPECT_EQ(targets.file_id_for_module("two", ""), std::nullopt);
  const std::int64_t two = add("two.py");
  EXPECT_EQ(targets.file_id_for_module("two", ""), two);

  auto cached = targets.module_index();
  EXPECT_EQ(targets.module_index(), cached);  // nothing changed: the same index

  // A wholesale replacement that keeps count and largest id still invalidates through the generation.
  testing_database(repo).execute("UPDATE files SET path = 'three.py' WHERE id = ?", {two});
  // The update leaves the row count and the largest id as they were, so the old index is still
  // served. Code that rewrites paths in place has to bump the generation as well.
  EXPECT_EQ(targets.module_index(), cached);
  testing_database(repo)._bump_index_generation();
  EXPECT_NE(targets.module_index(), cached);
  // The row kept its id, so the new path leads to the same file id as two.py did.
  EXPECT_EQ(targets.file_id_for_module("three", ""), two);
}

// An imported name is evidence for a file only if all its known definitions lie in that one file.
TEST_F(ModuleIndexTest, ImportedNamesDefinedInOneFileCount) {
  const std::int64_t lib = add("lib_one.py");
  TargetCache lookup;
  lookup["solo"] = {definition(1, lib), definition(2, lib)};
  // The second definition sits in another file id, which makes the name ambiguous and keeps both
  // files out of the result. The two definitions of solo share a file and do count.
  lookup["spread"] = {definition(3, lib), definition(4, lib + 100)};
  const std::vector<engines::ReferenceInfo> references = {
      {"solo", 1, "import"}, {"spread", 1, "import"}, {"solo", 2, "call"}, {"unknown", 3, "import"}};
  EXPECT_THAT(indexer->_imported_file_ids(references, lookup, "main.py"), UnorderedElementsAre(lib));
  // The lookup is empty here, so the file can only be found through the module path: lib_one leads
  // to lib_one.py.
  EXPECT_THAT(indexer->_imported_file_ids({{"lib_one", 1, "import_module"}}, {}, "main.py"),
              UnorderedElementsAre(lib));
}

// --- outside packages ------------------------------------------------------------------------------

struct OutsideCase {
  // Also serves as the name of the test instance, so it may hold only letters, digits and
  // underscores and must be unique within its suite.
  std::string label;
  // The repository's own definition, named like the imported one, and a caller of it.
  std::string own_path, own_source;
  // A file that imports the name and calls it.
  std::string caller_path, caller_source;
  // The callers are function names; the edges are selected by them. The imported name is the same
  // text in both files, which is what makes a wrong binding possible.
  std::string name, importing_caller, own_caller;
  // The file the importing caller's call binds to, and how; nothing when it must not bind.
  std::optional<std::string> bound_to;
  // Left empty and not compared when bound_to is empty.
  std::string resolution;
};

// IndexerTest is already a test fixture, so the parameter comes in through WithParamInterface
// rather than TestWithParam.
class OutsidePackageTest : public IndexerTest, public ::testing::WithParamInterface<OutsideCase> {};

// Sharing a name is not enough to bind a call when the import says that the name comes from
// elsewhere.
TEST_P(OutsidePackageTest, NamesFromOutsideModulesBindToNothing) {
  const OutsideCase& c = GetParam();
  write(c.own_path, c.own_source);
  write(c.caller_path, c.caller_source);
  // The defining file goes first, so its symbol is already stored when the caller is indexed. A
  // missing edge then comes from the import and not from a definition that was still unknown.
  ASSERT_TRUE(index(c.own_path));
  ASSERT_TRUE(index(c.caller_path));
  std::vector<EdgeRow> through_import;
  for (const EdgeRow& row : edges_from(c.importing_caller)) {
    // Keeps only edges to the imported name; the caller may have others that say nothing about
    // this case.
    if (std::get<1>(row) == c.name) through_import.push_back(row);
  }
  if (c.bound_to) {
    EXPECT_THAT(through_import,
                ::testing::Contains(EdgeRow{c.importing_caller, c.name, *c.bound_to, "call", c.resolution}));
  } else {
    EXPECT_THAT(through_import, ::testing::IsEmpty());
    // The unbound call is not lost: it stays on record as pending.
    EXPECT_THAT(pending(), ::testing::Contains(PendingRow{c.importing_caller, c.name, "call"}));
  }
  // The control check: the same definition still binds inside its own file, so an empty result
  // above cannot mean that it was never indexed.
  EXPECT_THAT(edges_from(c.own_caller),
              ::testing::Contains(EdgeRow{c.own_caller, c.name, c.own_path, "call", "local"}));
}

// A name imported from a package the repository does not hold, against the same name imported from
// the repository's own modules.
INSTANTIATE_TEST_SUITE_P(
    Python, OutsidePackageTest,
    ::testing::Values(
        OutsideCase{"from_outside_package", "signals/space.py",
                    "class Namespace:\n    pass\n\n\ndef make():\n    return Namespace()\n", "app/events.py",
                    "from blinker import Namespace\n\n\ndef setup():\n    return Namespace()\n", "Namespace",
                    "setup", "make", std::nullopt, ""},
        OutsideCase{"dotted_outside_package", "signals/space.py",
                    "class Namespace:\n    pass\n\n\ndef make():\n    return Namespace()\n", "app/events.py",
                    "from blinker.base import Namespace\n\n\ndef setup():\n    return Namespace()\n",
                    "Namespace", "setup", "make", std::nullopt, ""},
        OutsideCase{"from_repository_module", "signals/space.py",
                    "class Namespace:\n    pass\n\n\ndef make():\n    return Namespace()\n",
                    "signals/events.py",
                    "from signals.space import Namespace\n\n\ndef setup():\n    return Namespace()\n",
                    "Namespace", "setup", "make", "signals/space.py", "import"},
        OutsideCase{"from_neighbouring_script", "scripts/helpers.py",
                    "def run():\n    pass\n\n\ndef main():\n    run()\n", "scripts/deploy.py",
                    "from helpers import run\n\n\ndef go():\n    run()\n", "run", "go", "main",
                    "scripts/helpers.py", "import"},
        OutsideCase{"relative_import", "pkg/space.py",
                    "class Namespace:\n    pass\n\n\ndef make():\n    return Namespace()\n", "pkg/events.py",
                    "from .space import Namespace\n\n\ndef setup():\n    return Namespace()\n", "Namespace",
                    "setup", "make", "pkg/space.py", "import"}),
    [](const ::testing::TestParamInfo<OutsideCase>& info) { return info.param.label; });

// A Rust path from the standard library, or a TypeScript package that the repository does not hold,
// against the same names imported from the repository's own modules.
INSTANTIATE_TEST_SUITE_P(
    OtherLanguages, OutsidePackageTest,
    ::testing::Values(
        OutsideCase{"rust_standard_library", "src/process.rs",
                    "pub fn exit(code: i32) {}\n\npub fn stop() {\n    exit(1);\n}\n", "src/main.rs",
                    "use std::process::exit;\n\nfn main() {\n    exit(1);\n}\n", "exit", "main", "stop",
                    std::nullopt, ""},
        OutsideCase{"rust_crate_module", "src/process.rs",
                    "pub fn exit(code: i32) {}\n\npub fn stop() {\n    exit(1);\n}\n", "src/main.rs",
                    "mod process;\nuse crate::process::exit;\n\nfn main() {\n    exit(1);\n}\n", "exit",
                    "main", "stop", "src/process.rs", "import"},
        OutsideCase{
            "typescript_package", "src/operators/map.ts",
            "export function map(v: number) {\n  return v;\n}\n\nexport function twice(v: number) {\n  "
            "return map(map(v));\n}\n",
            "src/app.ts", "import { map } from 'rxjs';\n\nexport function run() {\n  return map(1);\n}\n",
            "map", "run", "twice", std::nullopt, ""},
        OutsideCase{
            "typescript_relative_module", "src/operators/map.ts",
            "export function map(v: number) {\n  return v;\n}\n\nexport function twice(v: number) {\n  "
            "return map(map(v));\n}\n",
            "src/app.ts",
            "import { map } from './operators/map';\n\nexport function run() {\n  return map(1);\n}\n", "map",
            "run", "twice", "src/operators/map.ts", "import"}),
    [](const ::testing::TestParamInfo<OutsideCase>& info) { return info.param.label; });

}  // namespace
}  // namespace halvet_mordane::workers::testing
