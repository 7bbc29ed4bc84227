// What an import tells beyond the file it names: names passed on by re-exports (a package's
// __init__.py, a TypeScript barrel, a Rust `pub use`), definitions past the candidates kept for a
// name, and calls through a qualifier that names an imported module, of the repository or from
// outside it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "halvet_mordane/workers/indexer/internal.h"
#include "support/log_capture.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

using Files = std::vector<std::pair<std::string, std::string>>;

// --- re-exports ------------------------------------------------------------------------------------

struct ReexportCase {
  std::string label;
  // Every file but the importer, in the order the definitions-first run indexes them.
  Files files;
  std::string importer_path, importer_source;
  // The edge the importer must have.
  EdgeRow expected;
};

class ReexportTest : public IndexerTest, public ::testing::WithParamInterface<ReexportCase> {
 protected:
  void write_all() {
    const ReexportCase& c = GetParam();
    for (const auto& [path, source] : c.files) write(path, source);
    write(c.importer_path, c.importer_source);
  }
};

TEST_P(ReexportTest, ImportsFollowReexportsToTheDefinition) {
  const ReexportCase& c = GetParam();
  write_all();
  for (const auto& [path, source] : c.files) ASSERT_TRUE(index(path)) << path;
  ASSERT_TRUE(index(c.importer_path));
  EXPECT_THAT(edges_from(std::get<0>(c.expected)), Contains(c.expected));
}

// The importer first: its binding comes from the pass that brings up to date what earlier files
// referred to, as each module it goes through is stored.
TEST_P(ReexportTest, ImporterIndexedFirstEndsTheSame) {
  const ReexportCase& c = GetParam();
  write_all();
  ASSERT_TRUE(index(c.importer_path));
  for (auto it = c.files.rbegin(); it != c.files.rend(); ++it) ASSERT_TRUE(index(it->first)) << it->first;
  EXPECT_THAT(edges_from(std::get<0>(c.expected)), Contains(c.expected));
}

// Each fixture also holds a same-named definition elsewhere in production code, which the name alone
// would pick as well.
INSTANTIATE_TEST_SUITE_P(
    Languages, ReexportTest,
    ::testing::Values(
        ReexportCase{"python_package_chain",
                     {{"pkg/sql/expression.py", "def select(*columns):\n    return columns\n"},
                      {"pkg/sql/__init__.py", "from .expression import select\n"},
                      {"pkg/__init__.py", "from .sql import select\n"},
                      {"aa/select.py", "def select():\n    return None\n"}},
                     "app/query.py",
                     "from pkg import select\n\n\ndef run():\n    return select(1)\n",
                     {"run", "select", "pkg/sql/expression.py", "call", "import"}},
        ReexportCase{"python_wildcard",
                     {{"pkg/core.py", "def helper():\n    return 1\n"},
                      {"pkg/__init__.py", "from .core import *\n"},
                      {"aa/helper.py", "def helper():\n    return 2\n"}},
                     "app/use.py",
                     "from pkg import helper\n\n\ndef run():\n    return helper()\n",
                     {"run", "helper", "pkg/core.py", "call", "import"}},
        ReexportCase{
            "python_absolute_module",
            {{"pkg/impl/engine.py", "class Engine:\n    pass\n"},
             {"pkg/api.py", "from pkg.impl.engine import Engine\n\n\ndef version():\n    return 1\n"},
             {"aa/engine.py", "class Engine:\n    pass\n"}},
            "app/boot.py",
            "from pkg.api import Engine\n\n\ndef start():\n    return Engine()\n",
            {"start", "Engine", "pkg/impl/engine.py", "call", "import"}},
        ReexportCase{
            "typescript_barrel_star",
            {{"src/column.ts", "export class Column {}\n"},
             {"src/index.ts", "export * from './column';\n"},
             {"aa/column.ts", "export class Column {}\n"}},
            "app/make.ts",
            "import { Column } from '../src';\n\nexport function make() {\n  return new Column();\n}\n",
            {"make", "Column", "src/column.ts", "call", "import"}},
        ReexportCase{"typescript_barrel_named",
                     {{"src/column.ts", "export class Column {}\n"},
                      {"src/index.ts", "export { Column } from './column';\n"},
                      {"aa/column.ts", "export class Column {}\n"}},
                     "app/make.ts",
                     "import { Column } from '../src/index.js';\n\nexport function make() {\n  return new "
                     "Column();\n}\n",
                     {"make", "Column", "src/column.ts", "call", "import"}},
        ReexportCase{"javascript_directory_index",
                     {{"lib/util/format.js", "export function format(v) {\n  return String(v);\n}\n"},
                      {"lib/util/index.js", "export { format } from './format.js';\n"},
                      {"aa/format.js", "export function format(v) {\n  return v;\n}\n"}},
                     "lib/show.js",
                     "import { format } from './util';\n\nexport function show() {\n  return format(1);\n}\n",
                     {"show", "format", "lib/util/format.js", "call", "import"}},
        // A package of a workspace, imported by the name its package.json gives: its entry, or a
        // path below it.
        ReexportCase{"typescript_workspace_package",
                     {{"packages/context/package.json",
                       "{\"name\": \"@scope/context\", \"main\": \"dist/index.js\"}\n"},
                      {"packages/context/src/binding.ts", "export class Binding {}\n"},
                      {"packages/context/src/index.ts", "export * from './binding';\n"},
                      {"aa/binding.ts", "export class Binding {}\n"}},
                     "packages/core/src/make.ts",
                     "import { Binding } from '@scope/context';\n\nexport function make() {\n  return new "
                     "Binding();\n}\n",
                     {"make", "Binding", "packages/context/src/binding.ts", "call", "import"}},
        ReexportCase{"typescript_workspace_path",
                     {{"packages/context/package.json", "{\"name\": \"@scope/context\"}\n"},
                      {"packages/context/src/binding.ts", "export class Binding {}\n"},
                      {"aa/binding.ts", "export class Binding {}\n"}},
                     "packages/core/src/make.ts",
                     "import { Binding } from '@scope/context/src/binding';\n\nexport function make() {\n"
                     "  return new Binding();\n}\n",
                     {"make", "Binding", "packages/context/src/binding.ts", "call", "import"}},
        ReexportCase{"rust_pub_use",
                     {{"src/store.rs", "pub struct Store;\n\npub fn open() -> Store {\n    Store\n}\n"},
                      {"src/lib.rs", "pub mod store;\npub mod app;\npub use store::open;\n"},
                      {"aa/store.rs", "pub fn open() -> u8 {\n    0\n}\n"}},
                     "src/app/mod.rs",
                     "use crate::open;\n\npub fn run() {\n    open();\n}\n",
                     {"run", "open", "src/store.rs", "call", "import"}},
        ReexportCase{"rust_glob_through_mod_rs",
                     {{"src/shapes/circle.rs", "pub fn area() -> f64 {\n    1.0\n}\n"},
                      {"src/shapes/mod.rs", "mod circle;\npub use self::circle::*;\n"},
                      {"aa/circle.rs", "pub fn area() -> f64 {\n    2.0\n}\n"},
                      {"src/lib.rs", "pub mod shapes;\npub mod report;\n"}},
                     "src/report.rs",
                     "use super::shapes::area;\n\npub fn total() -> f64 {\n    area()\n}\n",
                     {"total", "area", "src/shapes/circle.rs", "call", "import"}}),
    [](const ::testing::TestParamInfo<ReexportCase>& info) { return info.param.label; });

// A name defined more often than the candidates kept for it: the file the import names is asked
// directly, through a re-export too, and the live pass agrees with the first.
TEST_F(IndexerTest, ImportedDefinitionPastTheKeptCandidatesIsFound) {
  for (int i = 0; i < 12; ++i) {
    const std::string path = fmt::format("jobs/job{:02}.py", i);
    write(path, "def run():\n    return " + std::to_string(i) + "\n");
    ASSERT_TRUE(index(path));
  }
  write("runner/impl.py", "def run():\n    return -1\n");
  write("runner/__init__.py", "from .impl import run\n");
  write("app/direct.py", "from runner.impl import run\n\n\ndef direct():\n    return run()\n");
  write("app/through.py", "from runner import run\n\n\ndef through():\n    return run()\n");
  for (const char* path : {"app/direct.py", "app/through.py", "runner/__init__.py", "runner/impl.py"})
    ASSERT_TRUE(index(path)) << path;
  ASSERT_GT(indexer->_search_candidates("run").size(), static_cast<std::size_t>(Indexer::kCandidateLimit));
  EXPECT_THAT(edges_from("direct"), Contains(EdgeRow{"direct", "run", "runner/impl.py", "call", "import"}));
  EXPECT_THAT(edges_from("through"), Contains(EdgeRow{"through", "run", "runner/impl.py", "call", "import"}));
}

// A package.json that takes another name moves what its name imported, as a rebuild would see it.
TEST_F(IndexerTest, APackageThatTakesAnotherNameIsNoLongerImportedByTheOld) {
  write("packages/context/package.json", "{\"name\": \"@scope/context\"}\n");
  write("packages/context/src/index.ts", "export class Binding {}\n");
  write("aa/binding.ts", "export class Binding {}\n");
  write(
      "packages/core/src/make.ts",
      "import { Binding } from '@scope/context';\n\nexport function make() {\n  return new Binding();\n}\n");
  for (const char* path : {"packages/context/package.json", "packages/context/src/index.ts", "aa/binding.ts",
                           "packages/core/src/make.ts"})
    ASSERT_TRUE(index(path)) << path;
  const EdgeRow imported{"make", "Binding", "packages/context/src/index.ts", "call", "import"};
  EXPECT_THAT(edges_from("make"), Contains(imported));

  write("packages/context/package.json", "{\"name\": \"@scope/renamed\"}\n");
  ASSERT_TRUE(index("packages/context/package.json"));
  EXPECT_THAT(edges_from("make"), ::testing::Not(Contains(imported)));

  write("packages/context/package.json", "{\"name\": \"@scope/context\"}\n");
  ASSERT_TRUE(index("packages/context/package.json"));
  EXPECT_THAT(edges_from("make"), Contains(imported));
}

// --- a save after a start --------------------------------------------------------------------------

// A module that imports names and passes them on, saved again with its imports as they were. A
// process that stored the module knows what its imports passed on and plans no importer again; one
// started since reads that from the tables kept beside the index, or else from the text the module
// was indexed from when git holds it, and plans just as little. Without either, every file that refers
// to a name the module imports is planned again; a kept table of another text, or a file of kept tables
// written by another version, is none.
enum class Kept { nothing, tables, left_by_the_last_indexer, tables_of_other_texts, file_of_another_version };

struct SaveAfterStartCase {
  std::string label;
  bool restarted;               // a new indexer (a process started since) makes the save
  bool indexed_text_committed;  // git holds the text the module was indexed from
  Kept kept;                    // what the file beside the index holds
  bool replans;                 // the save plans the importers again
};

class SaveAfterStartTest : public IndexerTest, public ::testing::WithParamInterface<SaveAfterStartCase> {};

TEST_P(SaveAfterStartTest, PlansAgainOnlyWhatTheStoringProcessWould) {
  const SaveAfterStartCase& c = GetParam();
  test_support::init_repo(root);
  write("pkg/__init__.py", "");
  write("pkg/base.py", "def alpha():\n    return 1\n\n\ndef beta():\n    return 2\n");
  const std::string hub = "from pkg.base import alpha, beta\n\n\ndef gamma():\n    return alpha() + beta()\n";
  write("pkg/hub.py", hub);
  std::vector<std::string> paths{"pkg/__init__.py", "pkg/base.py", "pkg/hub.py"};
  for (int i = 0; i < 3; ++i) {
    paths.push_back(fmt::format("app/use{}.py", i));
    write(paths.back(), "from pkg.hub import alpha\n\n\ndef run():\n    return alpha()\n");
  }
  for (const std::string& path : paths) ASSERT_TRUE(index(path)) << path;
  if (c.indexed_text_committed) test_support::commit(root, "indexed");
  if (c.kept != Kept::nothing && c.kept != Kept::left_by_the_last_indexer) indexer->_save_kept_tables(true);
  const fs::path kept_file = indexer->_kept_tables_path();
  // The indexer going away writes what it read since its last pass, as a worker that stops does.
  if (c.restarted) indexer = std::make_unique<Indexer>(repo, root, dir / "logs/errors.jsonl");
  if (c.kept == Kept::nothing) fs::remove(kept_file);
  if (c.kept == Kept::tables || c.kept == Kept::left_by_the_last_indexer) {
    ASSERT_TRUE(fs::exists(kept_file));
  }
  if (c.kept == Kept::tables_of_other_texts || c.kept == Kept::file_of_another_version) {
    std::string text = test_support::read_file(kept_file);
    const std::string hash = repo.get_file_by_path("pkg/hub.py")->content_hash();
    if (c.kept == Kept::tables_of_other_texts) {
      // The hub's entry under another hash, and after it a line cut short under the hub's own.
      for (std::size_t at = text.find(hash); at != std::string::npos; at = text.find(hash, at))
        text.replace(at, 1, hash[0] == '0' ? "1" : "0");
      text += "[\"pkg/hub.py\",\"" + hash + "\",[[\"alpha\"";
    } else {
      text.replace(0, text.find('\n'), "halvet-mordane re-export tables 0 0.0.0");
    }
    test_support::write_file(kept_file, text);
  }

  test_support::LogCapture log("halvet_mordane.workers.indexer", journalkit::Level::info);
  write("pkg/hub.py", hub + "\n\ndef delta():\n    return 4\n");
  ASSERT_TRUE(index("pkg/hub.py"));
  const std::vector<std::string> lines = log.lines();
  const bool replanned = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("referring files again") != std::string::npos;
  });
  EXPECT_EQ(replanned, c.replans) << ::testing::PrintToString(lines);
  // Planned again or not, each importer's call binds through the hub as before.
  const std::vector<EdgeRow> calls = edges_from("run");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), EdgeRow{"run", "alpha", "pkg/base.py", "call", "import"}),
            3)
      << ::testing::PrintToString(calls);
  EXPECT_EQ(count("symbols WHERE name = 'delta'"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Saves, SaveAfterStartTest,
    ::testing::Values(
        SaveAfterStartCase{"InTheStoringProcess", false, false, Kept::nothing, false},
        SaveAfterStartCase{"AfterAStartWithTheIndexedTextCommitted", true, true, Kept::nothing, false},
        SaveAfterStartCase{"AfterAStartWithTheTablesKept", true, false, Kept::tables, false},
        SaveAfterStartCase{"AfterAStartWithTheTablesTheLastIndexerLeft", true, false,
                           Kept::left_by_the_last_indexer, false},
        SaveAfterStartCase{"AfterAStartWithTheIndexedTextNowhere", true, false, Kept::nothing, true},
        SaveAfterStartCase{"AfterAStartWithKeptTablesOfOtherTexts", true, false, Kept::tables_of_other_texts,
                           true},
        SaveAfterStartCase{"AfterAStartWithKeptTablesOfAnotherVersion", true, false,
                           Kept::file_of_another_version, true}),
    [](const ::testing::TestParamInfo<SaveAfterStartCase>& info) { return info.param.label; });

// --- qualified calls ---------------------------------------------------------------------------------

struct QualifiedCall {
  std::string name, qualifier;
  // The file the call binds to with "import"; nothing when it must bind to nothing, not even later.
  std::optional<std::string> bound_to;
};

struct QualifierCase {
  std::string label;
  Files files;
  std::string caller_path;
  std::vector<QualifiedCall> calls;
};

class QualifierTest : public IndexerTest, public ::testing::WithParamInterface<QualifierCase> {};

// The qualifiers of the calls are put on the parsed references here, whatever the engine gave, and
// the file's plan is made from the store and from a snapshot alike.
TEST_P(QualifierTest, QualifierNamesTheModuleACallGoesThrough) {
  const QualifierCase& c = GetParam();
  for (const auto& [path, source] : c.files) write(path, source);
  for (const auto& [path, source] : c.files) {
    if (path == "go.mod") continue;
    ASSERT_TRUE(index(path)) << path;
  }
  ParsedFileResult parsed = indexer->_parse_file_only(root / c.caller_path);
  ASSERT_TRUE(parsed.parse_result);
  std::vector<engines::ReferenceInfo> references = parsed.parse_result->references;
  for (const QualifiedCall& call : c.calls) {
    bool found = false;
    for (engines::ReferenceInfo& reference : references) {
      if (reference.kind == "call" && reference.name == call.name) {
        reference.qualifier = call.qualifier;
        found = true;
      }
    }
    ASSERT_TRUE(found) << call.name;
  }
  const std::int64_t id = *file_id(c.caller_path);
  SymbolIdMap own;
  for (const models::Symbol& symbol : repo.get_symbols_by_file(id)) own.set(symbol.name(), *symbol.id());
  const EdgePlan from_store = indexer->_edge_planner._plan_edges(references, own, id, true, nullptr);
  const TargetSnapshot snapshot = indexer->_edge_planner._load_target_snapshot();
  const EdgePlan from_snapshot = indexer->_edge_planner._plan_edges(references, own, id, true, &snapshot);
  EXPECT_EQ(from_snapshot.edges, from_store.edges);
  EXPECT_EQ(from_snapshot.pending, from_store.pending);

  std::map<std::int64_t, std::string> paths;
  for (const auto& [path, source] : c.files) {
    if (auto file = file_id(path)) paths[*file] = path;
  }
  for (const QualifiedCall& call : c.calls) {
    std::vector<std::pair<std::string, std::string>> bound;
    for (const models::Edge& edge : from_store.edges) {
      if (edge.kind() != "call") continue;
      const auto target = testing_database(repo).fetchone("SELECT name, file_id FROM symbols WHERE id = ?",
                                                          {edge.target_id()});
      if (storage::as_text((*target)[0]) != call.name) continue;
      bound.emplace_back(paths[storage::as_int((*target)[1])], edge.resolution());
    }
    bool waits = false;
    for (const storage::PendingReference& row : from_store.pending)
      waits = waits || row.target_name == call.name;
    if (call.bound_to) {
      EXPECT_EQ(bound, (std::vector<std::pair<std::string, std::string>>{{*call.bound_to, "import"}}))
          << call.qualifier << "." << call.name;
    } else {
      EXPECT_THAT(bound, IsEmpty()) << call.qualifier << "." << call.name;
      EXPECT_FALSE(waits) << call.qualifier << "." << call.name;
    }
  }
}

const char* const kGoMain =
    "package main\n\nimport (\n\t\"errors\"\n\t\"github.com/org/repo/internal/foo\"\n\tx "
    "\"github.com/org/repo/internal/bar\"\n)\n\nfunc main() {\n\t_ = errors.New(\"x\")\n\t_ = foo.Bar()\n\t_ "
    "= "
    "x.Baz()\n}\n";
const Files kGoPackages = {
    {"internal/foo/foo.go", "package foo\n\nfunc Bar() int {\n\treturn 1\n}\n"},
    {"internal/bar/bar.go", "package bar\n\nfunc Baz() int {\n\treturn 1\n}\n"},
    {"aa/other.go", "package other\n\nfunc Bar() int {\n\treturn 2\n}\n\nfunc Baz() int {\n\treturn 2\n}\n"},
    {"pkg/errors/errors.go", "package errors\n\nfunc New(s string) error {\n\treturn nil\n}\n"},
};

Files with(Files files, const Files& more) {
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

// The files under `prefix`, as a tree kept in GOPATH's layout holds them.
Files under(const std::string& prefix, const Files& files) {
  Files moved;
  for (const auto& [path, source] : files) moved.emplace_back(prefix + path, source);
  return moved;
}

INSTANTIATE_TEST_SUITE_P(
    Languages, QualifierTest,
    ::testing::Values(
        QualifierCase{"go_with_go_mod",
                      with(kGoPackages, {{"go.mod", "module github.com/org/repo\n\ngo 1.22\n"},
                                         {"cmd/app/main.go", kGoMain}}),
                      "cmd/app/main.go",
                      {{"New", "errors", std::nullopt},
                       {"Bar", "foo", "internal/foo/foo.go"},
                       {"Baz", "x", "internal/bar/bar.go"}}},
        // The package's function, not the method of the name a file before it holds.
        QualifierCase{
            "go_function_beside_a_method",
            {{"go.mod", "module example.com/otel\n\ngo 1.22\n"},
             {"attribute/key.go",
              "package attribute\n\ntype Key string\n\nfunc (k Key) String(v string) string {\n\treturn "
              "v\n}\n"},
             {"attribute/kv.go", "package attribute\n\nfunc String(k, v string) string {\n\treturn v\n}\n"},
             {"app/app.go",
              "package app\n\nimport \"example.com/otel/attribute\"\n\nfunc Use() string {\n\treturn "
              "attribute.String(\"a\", \"b\")\n}\n"}},
            "app/app.go",
            {{"String", "attribute", "attribute/kv.go"}}},
        QualifierCase{"go_by_directory_suffix",
                      with(kGoPackages, {{"cmd/app/main.go", kGoMain}}),
                      "cmd/app/main.go",
                      {{"New", "errors", std::nullopt},
                       {"Bar", "foo", "internal/foo/foo.go"},
                       {"Baz", "x", "internal/bar/bar.go"}}},
        QualifierCase{"go_in_a_gopath_tree",
                      under("src/github.com/org/repo/", with(kGoPackages, {{"cmd/app/main.go", kGoMain}})),
                      "src/github.com/org/repo/cmd/app/main.go",
                      {{"New", "errors", std::nullopt},
                       {"Bar", "foo", "src/github.com/org/repo/internal/foo/foo.go"},
                       {"Baz", "x", "src/github.com/org/repo/internal/bar/bar.go"}}},
        QualifierCase{"python_module_alias",
                      {{"pkg/__init__.py", ""},
                       {"pkg/mod.py", "def f():\n    return 1\n"},
                       {"aa/other.py", "def f():\n    return 2\n"},
                       {"tools/shell.py", "def getcwd():\n    return '.'\n"},
                       {"app/run.py",
                        "import os\nimport pkg.mod as m\n\n\ndef run():\n    return m.f(), os.getcwd()\n"}},
                      "app/run.py",
                      {{"f", "m", "pkg/mod.py"}, {"getcwd", "os", std::nullopt}}},
        QualifierCase{"python_submodule",
                      {{"pkg/__init__.py", ""},
                       {"pkg/mod.py", "def f():\n    return 1\n"},
                       {"aa/other.py", "def f():\n    return 2\n"},
                       {"app/run.py", "from pkg import mod\n\n\ndef run():\n    return mod.f()\n"}},
                      "app/run.py",
                      {{"f", "mod", "pkg/mod.py"}}},
        QualifierCase{
            "typescript_namespace_import",
            {{"src/files/read.ts", "export function readFile(p: string) {\n  return p;\n}\n"},
             {"src/util/index.ts", "export function clamp(v: number) {\n  return v;\n}\n"},
             {"aa/clamp.ts", "export function clamp(v: number) {\n  return -v;\n}\n"},
             {"src/app.ts",
              "import * as fs from 'fs';\nimport * as util from './util';\n\nexport function load() "
              "{\n  return fs.readFile('x') + util.clamp(1);\n}\n"}},
            "src/app.ts",
            {{"readFile", "fs", std::nullopt}, {"clamp", "util", "src/util/index.ts"}}},
        QualifierCase{
            "rust_outside_type",
            {{"src/sync.rs",
              "pub struct Mutex;\n\nimpl Mutex {\n    pub fn new() -> Mutex {\n        "
              "Mutex\n    }\n}\n"},
             {"src/main.rs", "use std::sync::Mutex;\n\nfn main() {\n    let m = Mutex::new();\n}\n"}},
            "src/main.rs",
            {{"new", "Mutex", std::nullopt}}}),
    [](const ::testing::TestParamInfo<QualifierCase>& info) { return info.param.label; });

}  // namespace
}  // namespace halvet_mordane::workers::testing
