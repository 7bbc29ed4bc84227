// The choice of one target among many same-named definitions over real indexes: the guess nearest the
// referencing file whatever the number of definitions, definitions inside function bodies kept to
// their function, and the qualifier of a call (`Type::new()`, `self.save()`) as evidence. Every
// fixture is bound twice, from the store and from a snapshot of it, and both must agree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

class TargetsTest : public IndexerTest {
 protected:
  void write_all(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) write(path, content);
  }

  // A full pass over the tree, as a rebuild binds it: every lookup answered from one snapshot.
  void rebuild() {
    utils::aio::Loop loop;
    loop.run_until_complete(indexer->full_index());
  }

  SymbolIdMap own_symbols(std::int64_t file_id) {
    SymbolIdMap own;
    for (const models::Symbol& symbol : repo.get_symbols_by_file(file_id))
      own.set(symbol.name(), *symbol.id());
    return own;
  }

  // The references of a stored file as its parse gives them, the qualifiers of its calls then set by
  // line as `qualifiers` tells.
  std::vector<engines::ReferenceInfo> references_of(
      const std::string& path, const std::map<std::int64_t, std::string>& qualifiers = {}) {
    const ParsedFileResult parsed = indexer->_parse_file_only(root / path);
    EXPECT_TRUE(parsed.parse_result) << path;
    if (!parsed.parse_result) return {};
    std::vector<engines::ReferenceInfo> references = parsed.parse_result->references;
    for (engines::ReferenceInfo& reference : references) {
      auto qualifier = qualifiers.find(reference.line);
      if (qualifier != qualifiers.end() && reference.kind == "call") reference.qualifier = qualifier->second;
    }
    return references;
  }

  // The file's edges made again from `references`: planned from the store and from a snapshot, which
  // must agree, then stored in place of the old ones.
  void bind_again(const std::string& path, const std::vector<engines::ReferenceInfo>& references) {
    const std::int64_t id = *file_id(path);
    const SymbolIdMap own = own_symbols(id);
    const TargetSnapshot snapshot = indexer->_edge_planner._load_target_snapshot();
    const EdgePlan from_store = indexer->_edge_planner._plan_edges(references, own, id, true, nullptr);
    const EdgePlan from_snapshot = indexer->_edge_planner._plan_edges(references, own, id, true, &snapshot);
    EXPECT_EQ(from_snapshot.edges, from_store.edges) << path;
    EXPECT_EQ(from_snapshot.pending, from_store.pending) << path;
    repo.delete_outgoing_edges_for_file(id);
    repo.delete_pending_references_for_file(id);
    indexer->_create_edges_from_references(references, own, id);
  }

  // (caller, callee name) -> (file, label) of every call edge, and whether each expected one is there.
  using CallTargets = std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>;
  CallTargets call_targets() {
    CallTargets found;
    for (const EdgeRow& edge : edges()) {
      if (std::get<3>(edge) == "call")
        found[{std::get<0>(edge), std::get<1>(edge)}] = {std::get<2>(edge), std::get<4>(edge)};
    }
    return found;
  }
  void expect_call_targets(const CallTargets& found, const CallTargets& expected) {
    for (const auto& [call, target] : expected) {
      auto bound = found.find(call);
      if (bound == found.end()) {
        ADD_FAILURE() << "no edge " << call.first << " -> " << call.second;
        continue;
      }
      EXPECT_EQ(bound->second, target) << call.first << " -> " << call.second;
    }
  }

  // Every stored file planned from the store and from a snapshot gives the same edges.
  void expect_store_and_snapshot_agree(const std::vector<std::pair<std::string, std::string>>& files) {
    const TargetSnapshot snapshot = indexer->_edge_planner._load_target_snapshot();
    for (const auto& [path, content] : files) {
      const std::int64_t id = *file_id(path);
      const std::vector<engines::ReferenceInfo> references = references_of(path);
      const SymbolIdMap own = own_symbols(id);
      EXPECT_EQ(indexer->_edge_planner._plan_edges(references, own, id, true, &snapshot).edges,
                indexer->_edge_planner._plan_edges(references, own, id, true, nullptr).edges)
          << path;
    }
  }
};

// Fourteen definitions of one name: the twelve first in the search's order lie far from every caller,
// so only a search that reaches all of them finds the one beside a caller. Rank still comes first: a
// definition whose qualified name says "test" loses to one further away.
TEST_F(TargetsTest, AGuessPrefersTheDefinitionNearestTheCallerAmongAllOfThem) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i)
    files.emplace_back("a/v" + std::to_string(10 + i) + "/defs.py", "def shared():\n    return 1\n");
  files.emplace_back("z/core/defs.py", "def shared():\n    return 2\n");
  files.emplace_back("z/web/defs.py", "def shared():\n    return 3\n");
  files.emplace_back("z/web/sub/latest.py", "def shared():\n    return 4\n");
  struct Case {
    std::string caller;  // file of the caller, named after it
    std::string target;
  };
  const std::vector<Case> cases = {
      {"z/core/beside.py", "z/core/defs.py"},   // the same directory
      {"z/web/sub/below.py", "z/web/defs.py"},  // two shared directories; latest.py ranks lower
      {"z/api/cousin.py", "z/core/defs.py"},    // one shared directory with both: by path
      {"b/far.py", "a/v10/defs.py"},            // none shared: by path
  };
  for (const Case& c : cases) {
    const std::string name = fs::path(c.caller).stem().string();
    files.emplace_back(c.caller, "def " + name + "():\n    return shared()\n");
  }
  write_all(files);
  rebuild();

  for (const Case& c : cases) {
    const std::string name = fs::path(c.caller).stem().string();
    EXPECT_THAT(edges_from(name), ElementsAre(EdgeRow{name, "shared", c.target, "call", "ambiguous"}))
        << c.caller;
  }
  expect_store_and_snapshot_agree(files);

  // The single-file pass, which asks the store, binds every caller the same way.
  const std::vector<EdgeRow> rebuilt = edges();
  for (const Case& c : cases) ASSERT_TRUE(index(c.caller));
  EXPECT_EQ(edges(), rebuilt);
}

// A definition inside a function's body (a nested function, a variable, a dict entry of a literal) is
// that function's own: it shadows the other definitions there and is no target anywhere else.
TEST_F(TargetsTest, DefinitionsInsideFunctionBodiesAreTargetsOnlyWithinThem) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"lib/text.py", "def clean(value):\n    return value\n"},
      {"app/forms.py",
       "def build():\n    def clean(value):\n        return value.strip()\n    return clean(' x ')\n\n\n"
       "def render():\n    return clean('y')\n"},
      {"app/main.py", "def main():\n    return clean('z')\n"},
      {"src/util.js", "export function refresh() {\n  return 3;\n}\n"},
      {"src/panel.js",
       "export function mount() {\n  function refresh() {\n    return 2;\n  }\n  return refresh();\n}\n\n"
       "export function unmount() {\n  return refresh();\n}\n"},
      {"src/app.js", "export function start() {\n  return refresh();\n}\n"},
  };
  write_all(files);
  rebuild();

  EXPECT_THAT(edges_from("build"), ElementsAre(EdgeRow{"build", "clean", "app/forms.py", "call", "local"}));
  EXPECT_THAT(edges_from("render"), ElementsAre(EdgeRow{"render", "clean", "lib/text.py", "call", "unique"}));
  EXPECT_THAT(edges_from("main"), ElementsAre(EdgeRow{"main", "clean", "lib/text.py", "call", "unique"}));
  EXPECT_THAT(edges_from("mount"), ElementsAre(EdgeRow{"mount", "refresh", "src/panel.js", "call", "local"}));
  EXPECT_THAT(edges_from("unmount"),
              ElementsAre(EdgeRow{"unmount", "refresh", "src/util.js", "call", "unique"}));
  EXPECT_THAT(edges_from("start"), ElementsAre(EdgeRow{"start", "refresh", "src/util.js", "call", "unique"}));
  expect_store_and_snapshot_agree(files);
  // Nor does the search offer them.
  for (const models::Symbol& symbol : indexer->_search_candidates("clean"))
    EXPECT_EQ(repo.get_file_by_id(symbol.file_id())->path(), "lib/text.py");
  // Asked beside the other names of their files, whose functions' lines are then read once for the
  // whole file rather than asked about per definition, they are left out all the same.
  const TargetCache together =
      indexer->_search_candidates_for({"build", "render", "clean", "mount", "unmount", "refresh"});
  const std::vector<std::pair<std::string, std::string>> outside = {{"clean", "lib/text.py"},
                                                                    {"refresh", "src/util.js"}};
  for (const auto& [name, path] : outside) {
    ASSERT_EQ(together.at(name).size(), 1u) << name;
    EXPECT_EQ(repo.get_file_by_id(together.at(name)[0].file_id())->path(), path) << name;
  }
}

// `Type::new()`: the `new` defined under that type, bound as firmly as the type itself is (defined
// here, imported, the only one), or a guess among the types of that name; a qualifier that names no
// type leaves the general choice as it was.
TEST_F(TargetsTest, RustTypeQualifiersChooseTheTypesOwnMethod) {
  const std::string made = "    pub fn new() -> Self {\n        Self\n    }\n}\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"src/alpha.rs", "pub struct Alpha;\n\nimpl Alpha {\n" + made},
      {"src/beta.rs", "pub struct Beta;\n\nimpl Beta {\n" + made},
      {"src/gamma/one.rs", "pub struct Gamma;\n\nimpl Gamma {\n" + made},
      {"src/gamma/two.rs", "pub struct Gamma;\n\nimpl Gamma {\n" + made},
      {"src/util.rs", "pub fn new() -> u8 {\n    0\n}\n"},
      {"src/main.rs",
       "use crate::beta::Beta;\n\nfn main() {\n    let a = Alpha::new();\n    let b = Beta::new();\n"
       "    let g = Gamma::new();\n    let u = util::new();\n}\n"},
  };
  write_all(files);
  for (const auto& [path, content] : files) ASSERT_TRUE(index(path)) << path;

  // The engine keeps each call's path.
  std::map<std::int64_t, std::string> given;
  for (const engines::ReferenceInfo& reference : references_of("src/main.rs"))
    if (reference.name == "new") given[reference.line] = reference.qualifier;
  EXPECT_EQ(given,
            (std::map<std::int64_t, std::string>{{4, "Alpha"}, {5, "Beta"}, {6, "Gamma"}, {7, "util"}}));

  // What an unqualified `new` binds to: the qualifier naming a module must leave it so.
  std::vector<engines::ReferenceInfo> unqualified = references_of("src/main.rs");
  for (engines::ReferenceInfo& reference : unqualified) reference.qualifier.clear();
  bind_again("src/main.rs", unqualified);
  std::vector<EdgeRow> plain;
  for (const EdgeRow& edge : edges_from("main"))
    if (std::get<1>(edge) == "new") plain.push_back(edge);
  ASSERT_EQ(plain.size(), 1u);  // four calls, one guess, one edge

  bind_again("src/main.rs",
             references_of("src/main.rs", {{4, "Alpha"}, {5, "Beta"}, {6, "Gamma"}, {7, "util"}}));
  std::vector<EdgeRow> qualified;
  for (const EdgeRow& edge : edges_from("main"))
    if (std::get<1>(edge) == "new") qualified.push_back(edge);
  std::vector<EdgeRow> expected = {
      {"main", "new", "src/alpha.rs", "call", "unique"},         // the only Alpha
      {"main", "new", "src/beta.rs", "call", "import"},          // Beta is imported
      {"main", "new", "src/gamma/one.rs", "call", "ambiguous"},  // two types named Gamma
  };
  if (std::find(expected.begin(), expected.end(), plain.front()) == expected.end())
    expected.push_back(plain.front());
  EXPECT_THAT(qualified, UnorderedElementsAreArray(expected));
}

// `self.m()`, `Self::m()`: the method of the type whose code makes the call, where another type of
// the same file defines a method of that name first.
TEST_F(TargetsTest, SelfQualifiersChooseTheEnclosingTypesMethod) {
  struct Case {
    std::string path;
    std::string content;
    std::int64_t call_line;
    std::string qualifier;
    std::string caller;
    std::string owner_fqn;  // the qualified name of the method it must bind to
  };
  const std::vector<Case> cases = {
      {"py/store.py",
       "class Cache:\n    def save(self):\n        return 1\n\n\nclass Store:\n    def save(self):\n"
       "        return 2\n\n    def run(self):\n        return self.save()\n",
       11, "self", "run", "py.store.Store.save"},
      {"rs/store.rs",
       "pub struct Cache;\n\nimpl Cache {\n    fn make() -> Self {\n        Self\n    }\n}\n\n"
       "pub struct Store;\n\nimpl Store {\n    fn make() -> Self {\n        Self\n    }\n\n"
       "    pub fn open() -> Self {\n        Self::make()\n    }\n}\n",
       17, "Self", "open", "rs.store.Store.make"},
  };
  for (const Case& c : cases) {
    write(c.path, c.content);
    ASSERT_TRUE(index(c.path)) << c.path;
  }
  for (const Case& c : cases) {
    bind_again(c.path, references_of(c.path, {{c.call_line, c.qualifier}}));
    const std::vector<storage::Row> rows = testing_database(repo).fetchall(
        "SELECT t.fqn, e.resolution FROM edges e JOIN symbols s ON s.id = e.source_id "
        "JOIN symbols t ON t.id = e.target_id WHERE s.name = ? AND e.kind = 'call'",
        {c.caller});
    ASSERT_EQ(rows.size(), 1u) << c.path;
    EXPECT_EQ(storage::as_text(rows[0][0]), c.owner_fqn) << c.path;
    EXPECT_EQ(storage::as_text(rows[0][1]), "local") << c.path;
  }
}

// `x.m()` through a name its function declares with a type: the `m` defined under that type, bound as
// `Type.m()` would be; a Go type of the package's own has its members in any file of the package, and
// a same-named type of another package has none of them. A name given another value keeps no type,
// and one of a type the language defines binds to nothing.
TEST_F(TargetsTest, CallsThroughTypedNamesChooseTheTypesOwnMethod) {
  struct Case {
    std::string caller;
    std::string callee;
    EdgeRow expected;
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      // Go: the receiver's type is declared in one file of the package, its method in another.
      {"render/types.go", "package render\n\ntype Renderer struct{}\n\ntype Node struct{}\n"},
      {"render/lines.go",
       "package render\n\nfunc (r *Renderer) writeLines() {}\n\nfunc (n *Node) Kind() {}\n"},
      {"render/render.go",
       "package render\n\nfunc (r *Renderer) Render(n *Node) {\n\tr.writeLines()\n}\n\n"
       "func Draw(n *Node) {\n\tn.Kind()\n}\n\nfunc Report(err error) string {\n\treturn err.Error()\n}\n"},
      {"render/failure.go",
       "package render\n\ntype failure struct{}\n\nfunc (f failure) Error() string {\n\treturn \"\"\n}\n"},
      {"other/other.go",
       "package other\n\ntype Renderer struct{}\n\nfunc (r *Renderer) writeLines() {}\n\n"
       "type Node struct{}\n\nfunc (n *Node) Kind() {}\n"},
      // Python: both types imported, the annotation tells which one's method; reassigned, it does not.
      {"lib/nodes.py", "class Node:\n    def visit(self):\n        return 1\n"},
      {"lib/trees.py", "class Tree:\n    def visit(self):\n        return 2\n"},
      {"app/use.py",
       "from lib.nodes import Node\nfrom lib.trees import Tree\n\n\ndef walk(node: Node, tree: Tree):\n"
       "    return node.visit()\n\n\ndef climb(node: Node, tree: Tree):\n    node = tree\n"
       "    return node.visit()\n\n\ndef shout(name: str):\n    return name.upper()\n"},
      {"lib/case.py", "def upper(text):\n    return text\n"},
      // TypeScript: a typed parameter and a `new` value.
      {"src/parser.ts", "export class Parser {\n  parse() {\n    return 1;\n  }\n}\n"},
      {"src/lexer.ts", "export class Lexer {\n  parse() {\n    return 2;\n  }\n}\n"},
      {"src/main.ts",
       "import { Parser } from './parser';\nimport { Lexer } from './lexer';\n\n"
       "export function run(p: Parser, l: Lexer) {\n  return p.parse();\n}\n\n"
       "export function scan() {\n  const l = new Lexer();\n  return l.parse();\n}\n"},
      // Rust: a parameter through a reference, and `let x = T::new()`.
      {"crate/src/parser.rs",
       "pub struct ParserI;\n\nimpl ParserI {\n    pub fn new() -> Self {\n        ParserI\n    }\n\n"
       "    pub fn parse(&self) {}\n}\n"},
      {"crate/src/other.rs", "pub struct Other;\n\nimpl Other {\n    pub fn parse(&self) {}\n}\n"},
      {"crate/src/main.rs",
       "fn drive(p: &ParserI) {\n    p.parse();\n}\n\nfn start() {\n    let q = ParserI::new();\n    "
       "q.parse();\n}\n"},
  };
  const std::vector<Case> cases = {
      {"Render", "writeLines", {"Render", "writeLines", "render/lines.go", "call", "unique"}},
      {"Draw", "Kind", {"Draw", "Kind", "render/lines.go", "call", "unique"}},
      {"walk", "visit", {"walk", "visit", "lib/nodes.py", "call", "import"}},
      {"climb", "visit", {"climb", "visit", "lib/nodes.py", "call", "ambiguous"}},
      {"run", "parse", {"run", "parse", "src/parser.ts", "call", "import"}},
      {"scan", "parse", {"scan", "parse", "src/lexer.ts", "call", "import"}},
      {"drive", "parse", {"drive", "parse", "crate/src/parser.rs", "call", "unique"}},
      {"start", "parse", {"start", "parse", "crate/src/parser.rs", "call", "unique"}},
  };
  write_all(files);
  rebuild();

  for (const Case& c : cases) {
    std::vector<EdgeRow> found;
    for (const EdgeRow& edge : edges_from(c.caller)) {
      if (std::get<1>(edge) == c.callee) found.push_back(edge);
    }
    EXPECT_THAT(found, ElementsAre(c.expected)) << c.caller << " -> " << c.callee;
  }
  // A method of a type the language defines (`name: str`, `err error`) is no definition here, however
  // many of its name the repository holds: no edge, and nothing waits for one.
  EXPECT_THAT(edges_from("shout"), ElementsAre());
  EXPECT_THAT(edges_from("Report"), ElementsAre());
  EXPECT_TRUE(testing_database(repo)
                  .fetchall("SELECT 1 FROM pending_references WHERE target_name IN ('upper', 'Error')")
                  .empty());
  expect_store_and_snapshot_agree(files);

  // The single-file pass, which asks the store, binds every call the same way.
  const std::vector<EdgeRow> rebuilt = edges();
  for (const auto& [path, content] : files) ASSERT_TRUE(index(path)) << path;
  EXPECT_EQ(edges(), rebuilt);
}

// A call through a value reaches a method of the value's type, and nothing else: never a module's
// function that the file imports, a field, nor a method of a type that the language or a package from
// outside defines. Where nothing tells the value's type, the method bound is a guess and says so.
TEST_F(TargetsTest, MemberCallsReachTheirReceiversMethodsAndAGuessSaysSo) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"pkg/sql.py", "def join(a, b):\n    return a\n\n\ndef tuple_(*a):\n    return a\n"},
      // A value a module holds, not a module, and a call made on what a function returned.
      {"pkg/provision.py", "import logging\n\nlog = logging.getLogger(__name__)\n"},
      {"log.py", "class InstanceLogger:\n    def emit(self, m):\n        return m\n"},
      {"pkg/drop.py",
       "from .provision import log\nfrom .sql import join, tuple_\n\n\ndef drop():\n    log.emit('x')\n\n\n"
       "def pair(a, b):\n    return tuple_(a, b).join(a)\n"},
      // Five types define `render`: a call on a value of no known type is not bound to any.
      {"shapes.py",
       "class A:\n    def render(self):\n        return 1\n\n\nclass B:\n    def render(self):\n        "
       "return "
       "2\n\n\n"
       "class C:\n    def render(self):\n        return 3\n\n\nclass D:\n    def render(self):\n        "
       "return "
       "4\n\n\n"
       "class E:\n    def render(self):\n        return 5\n"},
      {"closer.py", "def shut(x):\n    return x.render()\n"},
      {"main.py",
       "from pkg.sql import join\n\n\ndef build(q, t):\n    return join(q, t)\n\n\n"
       "def other(q, t):\n    return q.join(t)\n"},
      {"views.py", "def update(id):\n    return id\n"},
      {"util.py",
       "def merge(a, b):\n    d = dict(a)\n    d.update(b)\n    return d\n\n\n"
       "def glue(parts):\n    return \", \".join(parts)\n"},
      {"lib/rng.py", "class Range:\n    def lower(self):\n        return 0\n"},
      {"shout.py", "def shout(s):\n    return s.lower()\n"},
      {"orm/session.py", "class Session:\n    def commit(self):\n        return 1\n"},
      {"app/db.py",
       "from orm.session import Session\n\n\ndef save():\n    sess = Session()\n    return sess.commit()\n"},
      {"web/context.go",
       "package web\n\ntype Context struct{}\n\nfunc (c *Context) Set(k string, v any) {}\n\n"
       "func (c *Context) String() string {\n\treturn \"\"\n}\n"},
      {"web/handle.go",
       "package web\n\nimport (\n\t\"bytes\"\n\t\"net/http\"\n)\n\n"
       "func Dump(buf *bytes.Buffer) string {\n\treturn buf.String()\n}\n\n"
       "func Serve(h http.Handler, w http.ResponseWriter) {\n\th.ServeHTTP(w, nil)\n}\n\n"
       "func Handle(w http.ResponseWriter) {\n\tw.Header().Set(\"a\", \"b\")\n}\n\n"
       "func Use(c *Context) {\n\tc.Set(\"a\", 1)\n}\n"},
      {"web/router.go", "package web\n\ntype Router struct{}\n\nfunc (r *Router) ServeHTTP() {}\n"},
      // Values that a function of another file returned, of the type its first line names.
      {"web/helpers.go",
       "package web\n\nfunc CreateTestContext() (c *Context, r *Router) {\n\treturn nil, nil\n}\n"},
      {"web/context_test.go",
       "package web\n\nfunc TestSet() {\n\tc, _ := CreateTestContext()\n\tc.Set(\"a\", 1)\n}\n"},
      {"orm/factory.py",
       "from orm.session import Session\n\n\ndef make_session() -> Session:\n    return Session()\n"},
      {"app/jobs.py",
       "from orm.factory import make_session\n\n\ndef nightly():\n    s = make_session()\n    return "
       "s.commit()\n"},
      {"src/driver.ts", "export class Driver {\n  save(): number {\n    return 1;\n  }\n}\n"},
      {"src/manager.ts", "export class EntityManager {\n  save(): number {\n    return 2;\n  }\n}\n"},
      {"src/use.ts",
       "import { EntityManager } from './manager';\n\nexport function persist(manager: EntityManager) {\n"
       "  return manager.save();\n}\n\nexport function guess(x: any) {\n  return x.save();\n}\n\n"
       "export function shout() {\n  console.log('a');\n  return JSON.parse('1');\n}\n"},
      {"src/log.ts",
       "export function log(): number {\n  return 0;\n}\nexport function parse(): number {\n"
       "  return 0;\n}\n"},
  };
  write_all(files);
  rebuild();

  // (caller, callee name) -> (file, label) of the one edge; absent: no edge at all.
  const CallTargets expected = {
      {{"build", "join"}, {"pkg/sql.py", "import"}},
      {{"save", "commit"}, {"orm/session.py", "import"}},
      {{"Use", "Set"}, {"web/context.go", "unique"}},
      {{"TestSet", "Set"}, {"web/context.go", "unique"}},
      {{"nightly", "commit"}, {"orm/session.py", "unique"}},
      {{"persist", "save"}, {"src/manager.ts", "import"}},
  };
  const CallTargets found = call_targets();
  expect_call_targets(found, expected);
  // A guess among the types' methods of the name, never evidence.
  for (const auto& call :
       std::vector<std::pair<std::string, std::string>>{{"guess", "save"}, {"drop", "emit"}}) {
    ASSERT_TRUE(found.contains(call)) << call.first << " -> " << call.second;
    EXPECT_EQ(found.at(call).second, "ambiguous") << call.first << " -> " << call.second;
  }
  for (const auto& [caller, callee] : std::vector<std::pair<std::string, std::string>>{
           // A string's own method, on a value nothing tells the type of, is not guessed.
           {"other", "join"},
           {"merge", "update"},
           {"glue", "join"},
           {"shout", "lower"},
           {"Dump", "String"},
           {"Serve", "ServeHTTP"},
           {"Handle", "Set"},
           {"shout", "log"},
           {"shout", "parse"},
           {"pair", "join"},
           {"shut", "render"}}) {
    EXPECT_FALSE(found.contains({caller, callee})) << caller << " -> " << callee;
  }
  // Only the call of `join` on a value of unknown type may still find a method of its name later; the
  // calls on the language's own values and on the outside packages' never will.
  std::set<std::string> waiting;
  for (const storage::Row& row :
       testing_database(repo).fetchall("SELECT target_name FROM pending_references WHERE kind = 'call'"))
    waiting.insert(storage::as_text(row[0]));
  EXPECT_TRUE(waiting.contains("join"));
  for (const char* never : {"update", "String", "ServeHTTP", "Set", "log", "parse"})
    EXPECT_FALSE(waiting.contains(never)) << never;
  expect_store_and_snapshot_agree(files);

  // The single-file pass, which asks the store, binds every call the same way.
  const std::vector<EdgeRow> rebuilt = edges();
  for (const auto& [path, content] : files) ASSERT_TRUE(index(path)) << path;
  EXPECT_EQ(edges(), rebuilt);
}

// A method a type does not define itself is its bases' (the nearest first), found through the bases
// its definition names: the class's own calls through `self` and `this` and the calls on its values.
TEST_F(TargetsTest, AMethodATypeInheritsIsItsBasesMethod) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"base/engine.py",
       "class Engine:\n    def run(self):\n        return 1\n\n    def stop(self):\n        return 2\n"},
      {"base/mixin.py", "class Loud:\n    def shout(self):\n        return 3\n"},
      {"base/other.py",
       "class Other:\n    def run(self):\n        return 4\n\n    def shout(self):\n        return 5\n\n"
       "    def stop(self):\n        return 6\n"},
      {"car.py",
       "from base.engine import Engine\nfrom base.mixin import Loud\n\n\nclass Car(Engine, Loud, "
       "metaclass=type):\n"
       "    def drive(self):\n        return self.run()\n\n\nclass Racer(Car):\n    def stop(self):\n        "
       "return super().stop()\n\n\n"
       "def race():\n    r = Racer()\n    r.stop()\n    r.shout()\n    return r.run()\n"},
      {"ts/base.ts", "export class Store {\n  save(): number {\n    return 1;\n  }\n}\n"},
      {"ts/other.ts", "export class Cache {\n  save(): number {\n    return 2;\n  }\n}\n"},
      {"ts/users.ts",
       "import { Store } from './base';\n\nexport class Users<T> extends Store implements Iterable<T> {\n"
       "  add(): number {\n    return this.save();\n  }\n}\n\nexport function keep(u: Users<string>) {\n"
       "  return u.save();\n}\n"},
      // `super` reaches past the class's own method; a type of another language is no base.
      {"ts/admins.ts",
       "import { Store } from './base';\n\nexport class Admins extends Store {\n  save(): number {\n"
       "    return super.save();\n  }\n}\n"},
      {"py/store.py", "class Store:\n    def save(self):\n        return 9\n"},
      {"ts/key.ts",
       "export type Address<T = unknown> = string | Key<T>;\nexport class Key<T> {\n  toString(): string {\n"
       "    return 'k';\n  }\n}\n"},
      {"ts/named.ts",
       "import { Address } from './key';\n\nexport function named(a: Address<number>) {\n"
       "  return a.toString();\n}\n"},
  };
  write_all(files);
  rebuild();

  // (caller, callee name) -> (file, label) of the one edge.
  const CallTargets expected = {
      {{"drive", "run"}, {"base/engine.py", "import"}}, {{"race", "stop"}, {"car.py", "local"}},
      {{"race", "shout"}, {"base/mixin.py", "import"}}, {{"race", "run"}, {"base/engine.py", "import"}},
      {{"add", "save"}, {"ts/base.ts", "import"}},      {{"keep", "save"}, {"ts/base.ts", "import"}},
      {{"stop", "stop"}, {"base/engine.py", "import"}}, {{"save", "save"}, {"ts/base.ts", "import"}},
      {{"named", "toString"}, {"ts/key.ts", "import"}},
  };
  expect_call_targets(call_targets(), expected);
  expect_store_and_snapshot_agree(files);
  const std::vector<EdgeRow> rebuilt = edges();
  for (const auto& [path, content] : files) ASSERT_TRUE(index(path)) << path;
  EXPECT_EQ(edges(), rebuilt);
}

// The bases a type's first line names, in each language's way of writing them.
// A call reaches a function, a method or a class: a field, a constant, a module or an alias of the
// name is no target, even the calling file's own or the only definition of the name. Only an import
// that names a value may bind a call to it (`limit` calls the constant it imports).
TEST_F(TargetsTest, ACallReachesOnlyWhatCanBeCalled) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"py/limits.py", "MAX_SIZE = 10\n\n\nclass Holder:\n    vec: list = []\n"},
      {"py/use.py",
       "from operator import add\nfrom py.limits import MAX_SIZE\n\n_PRECEDENCE = {add: 6}\n_seen = "
       "{add}\n\n\n"
       "def grow(h):\n    return h.vec()\n\n\ndef limit():\n    return MAX_SIZE()\n\n\n"
       "def mark(fn):\n    _seen.add(fn)\n    return fn\n"},
      {"src/lib.rs",
       "pub mod store {\n    pub fn open() -> u8 {\n        1\n    }\n}\n\npub struct Holder {\n    pub vec: "
       "Vec<u8>,\n}\n\n"
       "pub fn run() -> u8 {\n    store();\n    vec(1);\n    store::open()\n}\n"},
      {"ts/types.ts", "export type Handler = () => void;\n"},
      // A field of a type a function defines is passed over by a call, as any field is.
      {"attr/value.go",
       "package attr\n\ntype Value struct{}\n\nfunc (v Value) Type() int {\n\treturn 1\n}\n\n"
       "func (v Value) MarshalJSON() int {\n\tvar jsonVal struct {\n\t\tType int\n\t}\n"
       "\tjsonVal.Type = v.Type()\n\treturn jsonVal.Type\n}\n"},
      {"ts/use.ts",
       "import { Handler } from './types';\n\nexport function fire(h: Handler) {\n  return Handler();\n}\n"},
  };
  write_all(files);
  rebuild();
  const CallTargets found = call_targets();
  for (const auto& [caller, callee] : std::vector<std::pair<std::string, std::string>>{{"grow", "vec"},

                                                                                       {"mark", "add"},
                                                                                       {"run", "store"},
                                                                                       {"run", "vec"},
                                                                                       {"fire", "Handler"}})
    EXPECT_FALSE(found.contains({caller, callee})) << caller << " -> " << callee;
  // What can be called is still reached.
  expect_call_targets(found, {{{"run", "open"}, {"src/lib.rs", "local"}},
                              {{"MarshalJSON", "Type"}, {"attr/value.go", "local"}},
                              {{"limit", "MAX_SIZE"}, {"py/limits.py", "import"}}});
  // The field of the function's own struct is no target of `v.Type()`: the method is.
  for (const storage::Row& row :
       testing_database(repo).fetchall("SELECT t.kind FROM edges e JOIN symbols s ON s.id = e.source_id JOIN "
                                       "symbols t ON t.id = e.target_id "
                                       "WHERE s.name = 'MarshalJSON' AND e.kind = 'call'"))
    EXPECT_EQ(storage::as_text(row[0]), "method");
  expect_store_and_snapshot_agree(files);
}

TEST(BasesInSignature, EachLanguagesWayOfNamingBases) {
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
      {"a.py", "class Car(Engine, base.Loud, metaclass=Meta):", {"Engine", "Loud"}},
      {"a.py", "class Box(Generic[T], object):", {"Generic"}},
      {"a.py", "class Plain:", {}},
      {"a.py", "class Later(", {}},
      {"a.ts",
       "export class Users<T> extends Store<Map<K, V>> implements Iterable<T>, Other {",
       {"Store", "Iterable", "Other"}},
      {"a.ts", "class Mixed extends mixin(A, B) {", {}},
      {"a.ts", "export interface Both extends First, ns.Second {", {"First", "Second"}},
      // An alias stands for the types of the tree it joins.
      {"a.ts", "export type Address<T = unknown> = string | Key<T> | null;", {"Key"}},
      {"a.ts", "type Both = First & ns.Second;", {"First", "Second"}},
      {"a.ts", "type Handler = (a: number) => void;", {}},
      {"A.java", "public class Main extends lib.Base implements Runnable {", {"Base", "Runnable"}},
      {"a.cs", "public class Repo : Base<int>, IRepo where T : new()", {"Base", "IRepo"}},
      {"a.rb", "class Invoice < Base", {"Base"}},
      {"a.php", "class Cart extends \\App\\Model implements Countable", {"Model", "Countable"}},
  };
  for (const auto& [path, signature, bases] : cases)
    EXPECT_EQ(indexer_detail::bases_in_signature(path, signature), bases) << signature;
}

// What a function's first line says it returns, in each language's way of writing it.
TEST(ResultsInSignature, EachLanguagesWayOfWritingResults) {
  using Results = std::vector<std::string>;
  const std::vector<std::tuple<std::string, std::string, std::string, Results>> cases = {
      {"a.py", "def make() -> Session:", "m.make", {"Session"}},
      {"a.py", "def find(self, key: str = \"a:b\") -> Optional[orm.Row]:", "m.Repo.find", {"orm.Row"}},
      {"a.py", "def maybe() -> \"Node | None\":", "m.maybe", {"Node"}},
      {"a.py", "def rows() -> list[Row]:", "m.rows", {"list"}},
      {"a.py", "def plain(x):", "m.plain", {}},
      {"a.py", "def later(", "m.later", {}},
      {"a.go",
       "func CreateTestContext(w http.ResponseWriter) (c *Context, r *Engine) {",
       "p.CreateTestContext",
       {"Context", "Engine"}},
      {"a.go", "func (e *Engine) Group(path string) *RouterGroup {", "p.Engine.Group", {"RouterGroup"}},
      {"a.go", "func Open() (*sql.DB, error) {", "p.Open", {"sql.DB", "error"}},
      {"a.go", "func Run() {", "p.Run", {}},
      {"a.ts", "bind<T = unknown>(key: BindingAddress<T>): Binding<T> {", "c.Context.bind", {"Binding"}},
      {"a.ts", "tag(...tags: string[]): this {", "c.Binding.tag", {"Binding"}},
      {"a.ts", "async load(): Promise<Row> {", "c.Store.load", {""}},
      {"a.rs", "pub fn builder() -> &'static mut Builder {", "c.Config.builder", {""}},
      {"a.rs", "pub fn new() -> Self {", "c.Parser.new", {"Parser"}},
      {"a.rs", "fn parse(&self) -> ast::Ast where T: Clone {", "c.Parser.parse", {"ast::Ast"}},
  };
  for (const auto& [path, signature, fqn, results] : cases)
    EXPECT_EQ(indexer_detail::results_of_function(path, signature, fqn), results) << signature;
}

// A call of a name alone never reaches a method where a method needs its receiver written out: it
// binds to the free function of that name beside the method, or waits when only methods bear the
// name, while a call through a receiver still reaches the method. In Java a class's own code calls
// its methods by their names alone, and still does.
TEST_F(TargetsTest, ACallOfANameAloneNeverReachesAMethod) {
  struct Case {
    std::string path;
    std::string content;
    // (caller, called name) -> the qualified name it must bind to; empty when it must wait.
    std::map<std::pair<std::string, std::string>, std::string> bound;
  };
  const std::vector<Case> cases = {
      {"py/shop.py",
       "class Cart:\n    def total(self):\n        return 1\n\n    def check(self):\n        return "
       "self.total()\n"
       "\n    def close(self):\n        return 0\n\n\ndef total():\n    return 2\n\n\ndef report():\n"
       "    return total()\n\n\ndef shut():\n    return close()\n",
       {{{"check", "total"}, "py.shop.Cart.total"},
        {{"report", "total"}, "py.shop.total"},
        {{"shut", "close"}, ""}}},
      // An imported name is the import's, not a same-named method of the importing file.
      {"py/till.py",
       "from py.shop import total\n\n\nclass Till:\n    def total(self):\n        return 3\n\n\n"
       "def ring():\n    return total()\n",
       {{{"ring", "total"}, "py.shop.total"}}},
      // A method of a class defined in a function's body is no more reachable by its name alone there.
      {"py/checks.py",
       "def fetch():\n    return 1\n\n\ndef test_local():\n    class Fake:\n        def fetch(self):\n"
       "            return 2\n\n    return fetch()\n",
       {{{"test_local", "fetch"}, "py.checks.fetch"}}},
      {"js/cart.js",
       "class Cart {\n  total() {\n    return 1;\n  }\n  check() {\n    return this.total();\n  }\n}\n\n"
       "function total() {\n  return 2;\n}\n\nfunction report() {\n  return total();\n}\n",
       {{{"check", "total"}, "js.cart.Cart.total"}, {{"report", "total"}, "js.cart.total"}}},
      // A receiver that names nothing (`new Store()`) is still a receiver.
      {"ts/store.ts",
       "class Store {\n  keep(): number {\n    return 1;\n  }\n}\n\nexport function persist(): number {\n"
       "  return new Store().keep();\n}\n\nexport function flush(): number {\n  return keep();\n}\n",
       {{{"persist", "keep"}, "ts.store.Store.keep"}, {{"flush", "keep"}, ""}}},
      {"go/cart.go",
       "package cart\n\ntype Cart struct{}\n\nfunc (c Cart) Total() int {\n\treturn 1\n}\n\n"
       "func Total() int {\n\treturn 2\n}\n\nfunc Report(c Cart) int {\n\treturn c.Total()\n}\n\n"
       "func Sum() int {\n\treturn Total()\n}\n",
       {{{"Report", "Total"}, "go.cart.Cart.Total"}, {{"Sum", "Total"}, "go.cart.Total"}}},
      // The test helpers of a module named like the methods of its type, called in a macro's tokens too.
      {"rs/parse.rs",
       "pub struct Parser;\n\nimpl Parser {\n    pub fn parser(&self) -> u8 {\n        1\n    }\n\n"
       "    pub fn run(&self) -> u8 {\n        self.parser()\n    }\n}\n\nmod tests {\n"
       "    fn parser(x: u8) -> u8 {\n        x\n    }\n\n    fn direct() -> u8 {\n        parser(1)\n    "
       "}\n\n"
       "    fn asserted() {\n        assert_eq!(parser(2), 2);\n    }\n}\n",
       {{{"run", "parser"}, "rs.parse.Parser.parser"},
        {{"direct", "parser"}, "rs.parse.tests.parser"},
        {{"asserted", "parser"}, "rs.parse.tests.parser"}}},
      {"php/cart.php",
       "<?php\nclass Cart {\n    public function total() {\n        return 1;\n    }\n\n"
       "    public function check() {\n        return $this->total();\n    }\n}\n\nfunction total() {\n"
       "    return 2;\n}\n\nfunction report() {\n    return total();\n}\n",
       {{{"check", "total"}, "php.cart.Cart.total"}, {{"report", "total"}, "php.cart.total"}}},
      {"java/Cart.java",
       "class Cart {\n  int size() {\n    return 1;\n  }\n\n  int count() {\n    return size();\n  }\n}\n",
       {{{"count", "size"}, "java.Cart.Cart.size"}}},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (const Case& c : cases) files.emplace_back(c.path, c.content);
  write_all(files);

  // What each caller's call of the name binds to, or "" for a reference that waits.
  auto bindings = [&](const Case& c) {
    std::map<std::pair<std::string, std::string>, std::string> found;
    const std::int64_t id = *file_id(c.path);
    for (const storage::Row& row : testing_database(repo).fetchall(
             "SELECT s.name, t.name, t.fqn FROM edges e JOIN symbols s ON s.id = e.source_id "
             "JOIN symbols t ON t.id = e.target_id WHERE s.file_id = ? AND e.kind = 'call'",
             {id})) {
      const std::pair<std::string, std::string> key{storage::as_text(row[0]), storage::as_text(row[1])};
      if (c.bound.contains(key)) found[key] = storage::as_text(row[2]);
    }
    for (const storage::Row& row :
         testing_database(repo).fetchall("SELECT s.name, p.target_name FROM pending_references p "
                                         "JOIN symbols s ON s.id = p.source_symbol_id "
                                         "WHERE p.file_id = ? AND p.kind = 'call'",
                                         {id})) {
      const std::pair<std::string, std::string> key{storage::as_text(row[0]), storage::as_text(row[1])};
      if (c.bound.contains(key)) found.try_emplace(key, "");
    }
    return found;
  };

  rebuild();
  for (const Case& c : cases) EXPECT_EQ(bindings(c), c.bound) << c.path;
  expect_store_and_snapshot_agree(files);
  // The single-file pass, which asks the store, binds them the same way.
  const std::vector<EdgeRow> rebuilt = edges();
  for (const Case& c : cases) ASSERT_TRUE(index(c.path)) << c.path;
  EXPECT_EQ(edges(), rebuilt);
  for (const Case& c : cases) EXPECT_EQ(bindings(c), c.bound) << c.path;
}

// A `use super::..` inside a module written inline brings in names of the file's own module: the
// type it names is the file's, and `Type::new()` binds to that type's `new`, not to a `new` of the
// module the file lies in.
TEST_F(TargetsTest, UsesInsideAnInlineModuleNameTheFilesOwnItems) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"rs/mod.rs",
       "mod parse;\n\npub struct Span;\n\nimpl Span {\n    pub fn new() -> Span {\n        Span\n    }\n}\n"},
      {"rs/parse.rs",
       "pub struct Reader;\n\nimpl Reader {\n    pub fn new() -> Reader {\n        Reader\n    }\n}\n\n"
       "mod tests {\n    use super::Reader;\n\n    fn make() -> Reader {\n        Reader::new()\n    }\n}\n"},
  };
  write_all(files);
  rebuild();
  EXPECT_THAT(edges_from("make"),
              ::testing::Contains(EdgeRow{"make", "new", "rs/parse.rs", "call", "local"}));
  EXPECT_THAT(edges_from("make"),
              ::testing::Not(::testing::Contains(EdgeRow{"make", "new", "rs/mod.rs", "call", "import"})));
  expect_store_and_snapshot_agree(files);
}

// Files of one pass that import one name share its candidates: each still binds the name to the
// module it imports it from, and a file planned again from the same snapshot binds it as before.
TEST_F(TargetsTest, FilesImportingOneNameEachBindItToTheirOwnModule) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"pkg/tools.py", "def helper():\n    return 1\n"},
      {"other/tools.py", "def helper():\n    return 2\n"},
      {"a.py", "from pkg.tools import helper\n\n\ndef run_a():\n    return helper()\n"},
      {"b.py", "from pkg.tools import helper\n\n\ndef run_b():\n    return helper()\n"},
      {"d.py", "from other.tools import helper\n\n\ndef run_d():\n    return helper()\n"},
  };
  write_all(files);
  rebuild();
  expect_call_targets(call_targets(), {{{"run_a", "helper"}, {"pkg/tools.py", "import"}},
                                       {{"run_b", "helper"}, {"pkg/tools.py", "import"}},
                                       {{"run_d", "helper"}, {"other/tools.py", "import"}}});
  expect_store_and_snapshot_agree(files);
  const TargetSnapshot snapshot = indexer->_edge_planner._load_target_snapshot();
  for (const std::string path : {"a.py", "d.py", "b.py", "a.py"}) {
    const std::int64_t id = *file_id(path);
    const std::vector<engines::ReferenceInfo> references = references_of(path);
    EXPECT_EQ(indexer->_edge_planner._plan_edges(references, own_symbols(id), id, true, &snapshot).edges,
              indexer->_edge_planner._plan_edges(references, own_symbols(id), id, true, nullptr).edges)
        << path;
  }
}

// A list of candidates shared by several lookups is theirs too: taking its symbols out for one leaves
// the others theirs, and a list held once gives its symbols up without a copy.
TEST(CandidateList, TakingASharedListLeavesTheOtherHoldersTheirSymbols) {
  const std::vector<models::Symbol> symbols = {models::Symbol(1, 10, "f", "function", "m.f", 1, 2),
                                               models::Symbol(2, 11, "f", "function", "n.f", 3, 4)};
  CandidateList shared(symbols);
  {
    CandidateList other = shared;
    EXPECT_EQ(std::move(other).take(), symbols);
    EXPECT_EQ(shared.list(), symbols);
  }
  const models::Symbol* first = &shared[0];
  const std::vector<models::Symbol> taken = std::move(shared).take();
  EXPECT_EQ(taken, symbols);
  EXPECT_EQ(taken.data(), first);
  EXPECT_TRUE(CandidateList().empty());
  EXPECT_TRUE(CandidateList().take().empty());
}

// The choice reads every candidate's path from a table laid out by file id: each id's path and
// directory as the files say, nothing for an id no file has, and no table for ids spread far beyond
// the number of files (the choice then reads the files themselves).
TEST(FilePaths, LaysOutThePathOfEveryFileByItsId) {
  struct Case {
    std::string name;
    std::map<std::int64_t, std::string> paths;
    bool laid_out;
  };
  const std::vector<Case> cases = {
      {"dense ids", {{1, "pkg/sub/a.py"}, {2, "top.py"}, {5, "pkg/b.py"}}, true},
      {"ids far beyond the files", {{1, "a.py"}, {5'000, "b.py"}}, false},
      {"no files", {}, false},
  };
  for (const Case& c : cases) {
    FilesById files;
    for (const auto& [id, path] : c.paths)
      files.emplace(id, models::File(id, path, "python", std::string(64, 'a')));
    const FilePaths paths(files);
    ASSERT_EQ(paths.laid_out(), c.laid_out) << c.name;
    if (!c.laid_out) continue;
    for (std::int64_t id = -1; id <= 7; ++id) {
      auto file = c.paths.find(id);
      if (file == c.paths.end()) {
        EXPECT_FALSE(paths.of(id)) << c.name << " " << id;
        EXPECT_FALSE(paths.with_directory(id)) << c.name << " " << id;
        continue;
      }
      const std::string& path = file->second;
      const std::size_t slash = path.rfind('/');
      const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
      EXPECT_EQ(paths.of(id), std::optional<std::string_view>(path)) << c.name << " " << id;
      const auto both = paths.with_directory(id);
      ASSERT_TRUE(both) << c.name << " " << id;
      EXPECT_EQ(both->first, path) << c.name << " " << id;
      EXPECT_EQ(both->second, directory) << c.name << " " << id;
    }
  }
}

}  // namespace
}  // namespace halvet_mordane::workers::testing
