// The per-language rules: export flags, documentation comments, names of the data formats, the
// declarations whose names the grammars place apart from the types written before them, and the
// calls that the grammars give shapes other than a call node.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engines/treesitter_helpers.h"
#include "halvet_mordane/engines/treesitter.h"

namespace halvet_mordane::engines {
namespace {

ParseResult parse(const std::string& language, const std::string& source) {
  TreeSitterEngine engine;
  return engine.parse_content(source, language, "m.x");
}

using testing::Calls;
using testing::calls_of;
using testing::fqns;

// Source snippets of one language and the calls each gives.
void expect_calls(const std::string& language, const std::vector<std::pair<std::string, Calls>>& cases) {
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(calls_of(parse(language, source)), expected) << language << ":\n" << source;
  }
}

const models::Symbol* symbol_of(const ParseResult& result, const std::string& fqn) {
  for (const auto& symbol : result.symbols) {
    if (symbol.fqn() == fqn) return &symbol;
  }
  return nullptr;
}

// language, source, and (qualified name, exported) of the symbols it declares, "m" standing for
// the file's prefix.
using ExportCase = std::tuple<std::string, std::string, std::vector<std::pair<std::string, bool>>>;

TEST(Exports, FollowEachLanguagesConvention) {
  const std::vector<ExportCase> cases = {
      {"python",
       "def parse(): pass\ndef _parse(): pass\nclass A:\n    def __init__(self): pass\n",
       {{"m.parse", true}, {"m._parse", false}, {"m.A", true}, {"m.A.__init__", false}}},
      {"go",
       "package m\nfunc Parse() {}\nfunc parse() {}\nfunc _Parse() {}\nfunc \xc3\x89tat() {}\n",
       {{"m.Parse", true}, {"m.parse", false}, {"m._Parse", false}, {"m.\xc3\x89tat", true}}},
      {"java",
       "public class A {}\nclass B { void f() {} protected void g() {} private int h; }\n"
       "interface I { void m(); }\nclass D { @Tag(\"public\") void k() {} }\n",
       {{"m.A", true},
        {"m.B", false},
        {"m.B.f", false},
        {"m.B.g", false},
        {"m.B.h", false},
        {"m.I", false},
        {"m.I.m", false},
        {"m.D", false},
        {"m.D.k", true}}},
      {"csharp",
       "namespace N {\nclass A {\n public void M() {}\n [HttpGet] void G() {}\n [HttpGet(\"x/{id}\")] void "
       "O() {}\n"
       " [HttpPut] void P() {}\n [NonController] void Q() {}\n}\n"
       "[ApiController]\ninternal class B { void R() {} public void S() {} }\n}\n",
       {{"m.N", false},
        {"m.N.A", false},
        {"m.N.A.M", true},
        {"m.N.A.G", true},
        {"m.N.A.O", true},
        {"m.N.A.P", false},
        {"m.N.A.Q", true},
        {"m.N.B", true},
        {"m.N.B.R", false},
        {"m.N.B.S", true}}},
      {"rust",
       "pub fn a() {}\npub(crate) struct B {}\npub(in crate::x) mod c {}\nfn d() {}\nimpl B { fn e() {} }\n"
       "trait T { fn f() {} }\nimpl T for B { fn g() {} }\n",
       {{"m.a", true},
        {"m.B", true},
        {"m.c", true},
        {"m.d", false},
        {"m.B.e", false},
        {"m.T", false},
        {"m.T.f", false},
        {"m.B.g", false}}},
      {"php",
       "<?php\nclass A {\n public function a() {}\n function b() {}\n private function c() {}\n protected "
       "$p;\n"
       " private static function d() {}\n}\nfunction top() {}\ninterface I {}\ntrait T {}\n",
       {{"m.A", true},
        {"m.A.a", true},
        {"m.A.b", true},
        {"m.A.c", false},
        {"m.A.p", false},
        {"m.A.d", false},
        {"m.top", true},
        {"m.I", true},
        {"m.T", true}}},
      {"ruby",
       "class A\n  def a; end\n  private\n  def b; end\n  def self.c; end\n  protected\n  def d; end\n  "
       "public\n"
       "  def e; end\nend\n",
       {{"m.A", true},
        {"m.A.a", true},
        {"m.A.b", false},
        {"m.A.c", false},
        {"m.A.d", false},
        {"m.A.e", true}}},
      {"ruby",
       "class A\n  def a; end\n  private :a\n  def b; end\nend\n",
       {{"m.A", true}, {"m.A.a", true}, {"m.A.b", false}}},
      {"ruby", "class A\n  private def a; end\nend\n", {{"m.A", true}, {"m.A.a", true}}},
      {"ruby", "class A\n  private; public\n  def a; end\nend\n", {{"m.A", true}, {"m.A.a", true}}},
      {"ruby",
       "class A\n  private\n  class B\n    def b; end\n  end\n  def a; end\nend\nprivate\ndef t; end\n",
       {{"m.A", true}, {"m.A.B", true}, {"m.A.B.b", true}, {"m.A.a", false}, {"m.t", false}}},
      {"javascript",
       "export function f() {}\nexport default class C { m() {} }\nfunction g() {}\nexport { g };\n"
       "class D { m() {} }\nexport const h = () => 1;\n",
       {{"m.f", true},
        {"m.C", true},
        {"m.C.m", true},
        {"m.g", false},
        {"m.D", false},
        {"m.D.m", false},
        {"m.h", true}}},
      {"typescript",
       "export namespace N { function x() {} }\nexport module M { function y() {} }\n",
       {{"m.N", true}, {"m.N.x", true}, {"m.M", true}, {"m.M.y", false}}},
      {"sql", "CREATE TABLE t (id INT);\n", {{"m.t", true}}},
      {"markdown", "# Title\n", {{"m.Title", true}}},
      {"toml", "[t]\nk = 1\n", {{"m.t", false}, {"m.t.k", false}}},
  };
  for (const auto& [language, source, expected] : cases) {
    const auto result = parse(language, source);
    std::vector<std::pair<std::string, bool>> actual;
    for (const auto& symbol : result.symbols) actual.emplace_back(symbol.fqn(), symbol.is_export());
    EXPECT_EQ(actual, expected) << language << ":\n" << source;
  }
}

// language, source, qualified name, expected docstring
using DocCase = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;

TEST(Docstrings, CommentConventions) {
  const std::vector<DocCase> cases = {
      {"javascript", "/** Doc. */\n\n\nfunction f() {}\n", "m.f", "Doc."},
      {"javascript", "/* plain */\nfunction f() {}\n", "m.f", std::nullopt},
      {"javascript", "/** Earlier. */\n/** * */\nfunction f() {}\n", "m.f", std::nullopt},
      {"javascript", "function g() {}\nfunction f() {}\n", "m.f", std::nullopt},
      {"javascript", "/**\n * One.\n *\n * Two.\n */\nfunction f() {}\n", "m.f", "One.  Two."},
      {"php", "<?php\n/** Doc. */\n// note\nfunction f() {}\n", "m.f", "Doc."},
      {"java", "/** Doc. */\n/* plain */\nclass A {}\n", "m.A", "Doc."},
      {"go", "package m\n// a\n\n// b\nfunc F() {}\n", "m.F", "a b"},
      {"go", "package m\n/* Block\n   doc. */\nfunc F() {}\n", "m.F", "Block doc."},
      {"rust", "//! Inner.\n/// Outer.\nfn f() {}\n", "m.f", "Inner. Outer."},
      {"csharp", "class A {\n/// Uses <see cref=\"X\"/> here.\nvoid M() {}\n}\n", "m.A.M", "Uses  here."},
      {"csharp", "class A {\n/// one\n// plain\n/// two\nvoid M() {}\n}\n", "m.A.M", "one two"},
      {"ruby", "# third\n\n# one\n# two\ndef m; end\n", "m.m", "one two"},
      {"ruby", "#!/usr/bin/env ruby\n# -*- coding: utf-8 -*-\ndef m; end\n", "m.m", std::nullopt},
      {"ruby", "# Doc.\n\n\ndef m; end\n", "m.m", "Doc."},
      {"python", "def f():\n    x = 1\n    \"\"\"Not a docstring.\"\"\"\n", "m.f", std::nullopt},
      {"python", "def f():\n    pass\n    \"\"\"Not a docstring.\"\"\"\n", "m.f", std::nullopt},
      {"python", "class C:\n    r'''Raw\\n doc.'''\n", "m.C", "Raw\\n doc."},
      {"python", "def f():\n    \"\"\"" + std::string(501, 'd') + "\"\"\"\n", "m.f",
       std::string(497, 'd') + "..."},
      {"sql", "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql;\n", "m.f", std::nullopt},
  };
  for (const auto& [language, source, fqn, expected] : cases) {
    const auto result = parse(language, source);
    const auto* symbol = symbol_of(result, fqn);
    ASSERT_NE(symbol, nullptr) << fqn << " in\n" << source;
    EXPECT_EQ(symbol->docstring(), expected) << language << ":\n" << source;
  }
}

TEST(Docstrings, CollectedDocstringIsCutAt500Characters) {
  std::string source = "package m\n";
  for (int i = 0; i < 30; ++i) source += "// " + std::string(30, 'w') + "\n";
  source += "func F() {}\n";
  const auto docstring = *parse("go", source).symbols[0].docstring();
  EXPECT_EQ(docstring.size(), 500u);
  EXPECT_TRUE(docstring.ends_with("..."));
}

// language, source, expected qualified names
using NameCase = std::tuple<std::string, std::string, std::vector<std::string>>;

TEST(Names, DataFormatKeys) {
  const std::vector<NameCase> cases = {
      {"yaml", "? |\n  alpha\n  beta\n: v\n", {"m.alpha beta"}},
      {"yaml", "'it''s': 1\n\"dq\": 2\n", {"m.it''s", "m.dq"}},
      {"yaml", "a: &base\n  k: 1\n", {"m.a", "m.a.base", "m.a.k"}},
      {"toml", "[\"my key\"]\nx = 1\n", {"m.my key", "m.my key.x"}},
      {"toml", "[server.limits]\n", {"m.server.limits"}},
      {"json", "{\"a\\\"b\": 1, \"\": 2}\n", {"m.a\\\"b", "m."}},
      {"json", "{\"a\": {\"b\": 1}}\n", {"m.a", "m.a.b"}},
      {"xml", "<root><item/><item>x</item></root>\n", {"m.root", "m.root.item"}},
      {"markdown", "# One\n## Two\n# One\n", {"m.One", "m.Two"}},
  };
  for (const auto& [language, source, expected] : cases) {
    EXPECT_EQ(fqns(parse(language, source)), expected) << language << ":\n" << source;
  }
}

// Where a declared type comes before the declared name, the declaration is still named by its own
// name, so no member hides another and nothing inside a member is lost.
TEST(Names, DeclaredNameWinsOverAPrecedingType) {
  const std::vector<NameCase> cases = {
      {"java",
       "class A {\n String a;\n String b() { class Inner {} return a; }\n Foo c;\n Foo d() { return null; }\n"
       " int size() { return 0; }\n}\n",
       {"m.A", "m.A.a", "m.A.b", "m.A.b.Inner", "m.A.c", "m.A.d", "m.A.size"}},
      {"csharp",
       "class A {\n Foo f;\n public Foo P { get; set; }\n public Foo M() { return null; }\n}\n",
       {"m.A", "m.A.f", "m.A.P", "m.A.M"}},
      {"ruby", "def obj.d; end\ndef self.e; end\n", {"m.d", "m.e"}},
      {"php", "<?php\nclass A { private ?Foo $foo; public $bar = 1; }\n", {"m.A", "m.A.foo", "m.A.bar"}},
  };
  for (const auto& [language, source, expected] : cases) {
    EXPECT_EQ(fqns(parse(language, source)), expected) << language << ":\n" << source;
  }
}

// A Rust type is spread over its definition and its impl blocks; the members of every block land
// under the implemented type, in whichever order the blocks come, and the definition stands for the
// type even after an impl block.
TEST(Names, RustImplBlocksJoinTheirType) {
  const auto result =
      parse("rust",
            "impl Foo { fn a() {} }\nstruct Foo { x: i32 }\nimpl Foo { fn b() {} }\n"
            "impl Display for Foo { fn fmt() {} }\nimpl Display for Bar { fn fmt() {} }\n"
            "impl<T> Generic<T> { fn g() {} }\nimpl fmt::Debug for a::Scoped { fn dbg() {} }\n");
  EXPECT_EQ(fqns(result),
            (std::vector<std::string>{"m.Foo", "m.Foo.a", "m.Foo.x", "m.Foo.b", "m.Foo.fmt", "m.Bar",
                                      "m.Bar.fmt", "m.Generic", "m.Generic.g", "m.Scoped", "m.Scoped.dbg"}));
  EXPECT_EQ(symbol_of(result, "m.Foo")->signature(), "struct Foo { x: i32 }");
}

// (qualified name, kind) of each symbol, in the order the walk gives them.
std::vector<std::pair<std::string, std::string>> kinds_of(const ParseResult& result) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& symbol : result.symbols) out.emplace_back(symbol.fqn(), symbol.kind());
  return out;
}

using KindCase = std::tuple<std::string, std::vector<std::pair<std::string, std::string>>>;

// No method of a Rust type is lost: a field gives its name to a method of that name, methods of
// further impl blocks that repeat a name are told apart by the block's trait (or type), and an impl
// for a reference implements the referenced type.
TEST(Names, RustMethodsOfEveryImplBlockAreKept) {
  const std::vector<KindCase> cases = {
      {"impl Counter { fn new() -> Self { Counter { len: 0 } } }\n"
       "/// Counts things.\npub struct Counter { len: usize, step: usize }\n"
       "impl Counter { pub fn len(&self) -> usize { self.len } }\n"
       "impl From<u8> for Counter { fn from(v: u8) -> Self { Counter::new() } }\n"
       "impl From<u16> for Counter { fn from(v: u16) -> Self { Counter::new() } }\n"
       "impl From<u16> for Counter { fn from(v: u16) -> Self { Counter::new() } }\n"
       "impl fmt::Display for &Counter { fn fmt(&self) {} }\n"
       "impl<'a> Reset for &'a mut Counter { fn new() {} }\n",
       {{"m.Counter", "class"},
        {"m.Counter.new", "function"},
        {"m.Counter.len", "function"},
        {"m.Counter.step", "variable"},
        {"m.Counter.from", "function"},
        {"m.Counter.From<u16>.from", "function"},
        {"m.Counter.From<u16>#2.from", "function"},
        {"m.Counter.fmt", "function"},
        {"m.Counter.Reset.new", "function"}}},
      // The method before the field of its name.
      {"impl A { fn x(&self) -> i32 { self.x } }\nstruct A { x: i32 }\n",
       {{"m.A", "class"}, {"m.A.x", "function"}}},
      // An impl for a primitive type implements that type, not the trait.
      {"trait Show { fn show(&self) {} }\nimpl Show for i32 { fn show(&self) {} }\n"
       "impl Show for u8 { fn show(&self) {} }\n",
       {{"m.Show", "interface"},
        {"m.Show.show", "function"},
        {"m.i32", "class"},
        {"m.i32.show", "function"},
        {"m.u8", "class"},
        {"m.u8.show", "function"}}},
      // Only a method takes a field's name; a second definition of the type does not.
      {"struct B { y: i32 }\nstruct B { z: i32 }\n", {{"m.B", "class"}, {"m.B.y", "variable"}}},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(kinds_of(parse("rust", source)), expected) << source;
  }
  const auto result = parse("rust", std::get<0>(cases[0]));
  const models::Symbol* counter = symbol_of(result, "m.Counter");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->signature(), "pub struct Counter { len: usize, step: usize }");
  EXPECT_EQ(counter->docstring(), "Counts things.");
  EXPECT_TRUE(counter->is_export());
  EXPECT_EQ(symbol_of(result, "m.Counter.len")->start_line(), 4);
}

// An overload stub gives its name to the next definition of it, so the implementation keeps its
// docstring and what is nested in it; a plain repeated definition still loses to the first.
TEST(Names, PythonOverloadStubsGiveWayToTheImplementation) {
  const auto result = parse("python",
                            "import typing\nimport typing as t\nfrom typing import overload\n\n"
                            "class C:\n"
                            "    @overload\n    def get(self, k: int) -> int: ...\n"
                            "    @typing.overload\n    def get(self, k: str) -> str: ...\n"
                            "    def get(self, k):\n"
                            "        \"\"\"Looks k up.\"\"\"\n"
                            "        def convert(v):\n            return v\n"
                            "        return convert(k)\n\n"
                            "@t.overload\ndef only_stubs(x: int) -> int: ...\n"
                            "@t.overload\ndef only_stubs(x: str) -> str: ...\n\n"
                            "def twice():\n    def inner(): pass\n"
                            "def twice():\n    def other(): pass\n");
  EXPECT_EQ(fqns(result), (std::vector<std::string>{"m.C", "m.C.get", "m.C.get.convert", "m.only_stubs",
                                                    "m.twice", "m.twice.inner"}));
  const models::Symbol* get = symbol_of(result, "m.C.get");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->start_line(), 10);
  EXPECT_EQ(get->signature(), "def get(self, k):");
  EXPECT_EQ(get->docstring(), "Looks k up.");
  EXPECT_TRUE(get->body_digest().has_value());
  EXPECT_EQ(symbol_of(result, "m.only_stubs")->start_line(), 19);
  EXPECT_EQ(symbol_of(result, "m.twice")->start_line(), 21);
}

// Go types are symbols named from their type spec and classified by the declared type; a
// method belongs to its receiver's type, so methods of one name on different types are all kept.
TEST(Names, GoTypesAndTheirMethods) {
  const auto result = parse("go",
                            "package p\n\n// Store keeps items.\ntype Store struct{ items []string }\n\n"
                            "type (\n\t// Reader reads.\n\tReader interface{ Read() }\n\tID int\n)\n\n"
                            "type Alias = Store\ntype List[T any] struct{}\n\n"
                            "func (s *Store) Len() int { return 0 }\nfunc (id ID) Len() int { return 0 }\n"
                            "func (l *List[T]) Len() int { return 0 }\nfunc Len() int { return 0 }\n");
  EXPECT_EQ(kinds_of(result), (std::vector<std::pair<std::string, std::string>>{
                                  {"m.Store", "class"},
                                  {"m.Store.items", "variable"},
                                  {"m.Reader", "interface"},
                                  {"m.ID", "type"},
                                  {"m.Alias", "type"},
                                  {"m.List", "class"},
                                  {"m.Store.Len", "method"},
                                  {"m.ID.Len", "method"},
                                  {"m.List.Len", "method"},
                                  {"m.Len", "function"},
                              }));
  const models::Symbol* store = symbol_of(result, "m.Store");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->signature(), "type Store struct{ items []string }");
  EXPECT_EQ(store->docstring(), "Store keeps items.");
  EXPECT_TRUE(store->is_export());
  EXPECT_EQ(symbol_of(result, "m.Reader")->docstring(), "Reader reads.");
  EXPECT_EQ(symbol_of(result, "m.ID")->start_line(), 9);
}

// A Python dict entry is named by its key, never by its value; an entry whose key is neither a
// name nor a string is no symbol.
TEST(Names, PythonDictEntriesAreNamedByTheirKeys) {
  const auto result =
      parse("python",
            "d = {\"selectable\": select, 'single': a, r\"raw\\n\": b, key: c, 1: select, f(): d,\n"
            "     \"\": e, (1, 2): g, \"Aacute\": \"\\xc1\", \"limit\": 10, \"run\": worker.run, **rest}\n");
  // Entries of data (no bare name on either side) and entries whose key names nothing are no symbols.
  EXPECT_EQ(kinds_of(result), (std::vector<std::pair<std::string, std::string>>{{"m.selectable", "variable"},
                                                                                {"m.single", "variable"},
                                                                                {"m.raw\\n", "variable"},
                                                                                {"m.key", "variable"}}));
}

// Object properties of the script languages are named by their keys, as Python's dict entries are.
TEST(Names, ScriptObjectPropertiesAreNamedByTheirKeys) {
  for (const char* language : {"javascript", "typescript"}) {
    const auto result = parse(language,
                              "const o = {plain: a, \"quoted\": select, 'single': b, 7: c, [k]: d, \"\": e, "
                              "\"data\": 1, short, m() { return 1; }};\n");
    std::vector<std::string> properties;
    for (const auto& [fqn, kind] : kinds_of(result))
      if (kind == "variable") properties.push_back(fqn);
    EXPECT_EQ(properties, (std::vector<std::string>{"m.plain", "m.quoted", "m.single"})) << language;
  }
}

TEST(Names, TypeScriptNamespacesAreModules) {
  const auto result = parse("typescript", "namespace Shapes {\n  export class Circle {}\n}\n");
  EXPECT_EQ(kinds_of(result), (std::vector<std::pair<std::string, std::string>>{
                                  {"m.Shapes", "module"}, {"m.Shapes.Circle", "class"}}));
}

// An arrow function is named by the variable it initialises; its parameter and body never name it.
TEST(Names, ArrowFunctionsTakeTheirVariablesName) {
  const auto result = parse("javascript", "items.map(x => x * 2);\nconst f = () => g;\nlet h = y => y;\n");
  EXPECT_EQ(fqns(result), (std::vector<std::string>{"m.f", "m.h"}));
}

// The SQL grammar's statements carry the shared table's kinds; a variable declared in a function
// body is no function.
TEST(Names, SqlStatements) {
  const auto result =
      parse("sql",
            "CREATE FUNCTION f() RETURNS int AS $$\nDECLARE x integer;\nBEGIN\n  RETURN 1;\nEND;\n"
            "$$ LANGUAGE plpgsql;\nCREATE INDEX ON t (c);\nCREATE OR REPLACE VIEW public.v AS SELECT 1;\n");
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto& symbol : result.symbols) kinds.emplace_back(symbol.fqn(), symbol.kind());
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{{"m.f", "function"}, {"m.v", "class"}}));
}

TEST(References, ImportShapesOfOtherLanguages) {
  const std::vector<std::tuple<std::string, std::string, std::vector<ReferenceInfo>>> cases = {
      {"csharp",
       "using System.Text;\nusing IO = System.IO;\n",
       {{"System.Text", 1, "import"},
        {"Text", 1, "import"},
        {"IO", 2, "import"},
        {"System.IO", 2, "import"}}},
      // Names nested in import clauses: the imported name, then its alias. Sources, module paths,
      // wildcards and whole-module aliases name no symbol; the source is the module, with the name
      // the whole module goes by in the file when there is one.
      {"typescript",
       "import { a as b } from \"x\";\n",
       {{"a", 1, "import"}, {"b", 1, "import"}, {"x", 1, "import_module"}}},
      {"typescript",
       "import D, { e } from \"./d\";\nimport * as ns from \"./n\";\nimport type { T } from \"./t\";\n"
       "import g = require(\"g\");\n",
       {{"D", 1, "import"},
        {"e", 1, "import"},
        {"./d", 1, "import_module", "D"},
        {"./n", 2, "import_module", "ns"},
        {"T", 3, "import"},
        {"./t", 3, "import_module"}}},
      {"javascript",
       "import Def, { run } from './lib.js';\n",
       {{"Def", 1, "import"}, {"run", 1, "import"}, {"./lib.js", 1, "import_module", "Def"}}},
      // A re-export imports what it passes on; an export of the file's own names imports nothing.
      {"typescript",
       "export { a, b as c } from './m';\nexport * from './w';\nexport { d };\nexport const e = 1;\n",
       {{"a", 1, "import"},
        {"b", 1, "import"},
        {"c", 1, "import"},
        {"./m", 1, "import_module"},
        {"./w", 2, "import_module"}}},
      {"rust", "use foo;\n", {{"foo", 1, "import"}}},
      {"rust",
       "use crate::util::helper;\nuse crate::u::{a, b as c, d::e, f::{g}, self};\nuse x as y;\nuse w::*;\n",
       {{"helper", 1, "import"},
        {"crate::util", 1, "import_module"},
        // The list's `self`: the module itself.
        {"u", 2, "import"},
        {"a", 2, "import"},
        {"b", 2, "import"},
        {"c", 2, "import"},
        {"e", 2, "import"},
        {"g", 2, "import"},
        {"crate::u", 2, "import_module"},
        {"x", 3, "import"},
        {"y", 3, "import"},
        {"w", 4, "import_module"}}},
      // Inside a module written inline, `super` leads back to the file's own module first.
      {"rust",
       "use super::a;\nmod tests {\n    use super::{Parser, P};\n    use super::*;\n    mod deep {\n"
       "        use super::super::super::x::Y;\n    }\n}\n",
       {{"a", 1, "import"},
        {"super", 1, "import_module"},
        {"Parser", 3, "import"},
        {"P", 3, "import"},
        {"self", 3, "import_module"},
        {"self", 4, "import_module"},
        {"Y", 6, "import"},
        {"self::super::x", 6, "import_module"}}},
      {"java", "import java.util.List;\n", {{"List", 1, "import"}}},
      {"java", "import static a.b.C.run;\nimport a.b.*;\n", {{"run", 1, "import"}}},
      // A Go import brings in a package, which is never a stored symbol: its path is the module, with
      // the name the file gives the package when it renames it.
      {"go",
       "package p\nimport (\n\tm \"x/y/mod\"\n\t\"a/b/util\"\n)\n",
       {{"x/y/mod", 2, "import_module", "m"}, {"a/b/util", 2, "import_module"}}},
      {"php", "<?php\nclass A { use Greets; }\n", {{"Greets", 2, "import"}}},
  };
  for (const auto& [language, source, expected] : cases) {
    EXPECT_EQ(parse(language, source).references, expected) << language << ":\n" << source;
  }
}

TEST(References, TypeNames) {
  const auto java = parse("java", "class A { List<String> xs; }\n");
  EXPECT_EQ(java.references, (std::vector<ReferenceInfo>{{"List", 1, "type"}, {"String", 1, "type"}}));
  // The clause names its supertypes when the walk meets it, before the type arguments inside it.
  const auto ts = parse("typescript", "class A extends B<C> implements D {}\n");
  EXPECT_EQ(ts.references,
            (std::vector<ReferenceInfo>{
                {"A", 1, "type"}, {"B", 1, "extends"}, {"D", 1, "implements"}, {"C", 1, "type"}}));
}

// A construction calls the class; a qualified class is named by its last member, as a member call is.
// A string handed to a call that reaches attributes by name (`getattr`, `call_method`) names a
// function of the file; the same string handed to any other call is only text.
// A Python base written as a name the file assigns is the name assigned to it: the value last
// assigned before the class in the nearest scope that assigns the name (in a block of a compound
// statement too), else the first assigned after the class; a call's result, a parameter or any
// other value gives no base. Many classes of one scope each look their bases up there.
TEST(References, PythonBasesBoundByAssignments) {
  const std::string source =
      "Early = First\n"                    // 1
      "Early = Second\n"                   // 2
      "try:\n"                             // 3
      "    Guarded = Model\n"              // 4
      "except ImportError:\n"              // 5
      "    Guarded = object\n"             // 6
      "Made = factory()\n"                 // 7
      "class A(Early): pass\n"             // 8: the last before the class, Second
      "class B(Guarded): pass\n"           // 9: the except block's, the later of the two
      "class C(Late, Plain): pass\n"       // 10: Late is assigned after the class only; Plain nowhere
      "class D(Made): pass\n"              // 11: a call's result: no base
      "def build(Param):\n"                // 12
      "    class E(Param, Early): pass\n"  // 13: a parameter: no base; Early from the module
      "    return E\n"                     // 14
      "class F:\n"                         // 15
      "    Inner = Mixin\n"                // 16
      "    class G(Inner): pass\n"         // 17: the class body's own name
      "Late = Base\n";                     // 18
  std::vector<std::pair<std::string, std::int64_t>> extends;
  for (const auto& reference : parse("python", source).references) {
    if (reference.kind == "extends") extends.emplace_back(reference.name, reference.line);
  }
  EXPECT_EQ(extends,
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"Second", 8}, {"object", 9}, {"Base", 10}, {"Plain", 10}, {"Second", 13}, {"Mixin", 17}}));
}

TEST(CallForms, PythonStringsNamingAnAttribute) {
  const std::string defined = "def handler():\n    pass\n\n";
  const std::pair<std::string, bool> cases[] = {
      {"getattr(obj, \"handler\")\n", true},
      {"x = getattr(obj, \"handler\", None)\n", true},
      {"run(call_method(\"handler\"))\n", true},
      {"operator.attrgetter('handler')(o)\n", true},
      {"def f(o):\n    return getattr(o, \"handler\")()\n", true},
      {"open(\"handler\")\n", false},
      {"log(\"handler\", getattr)\n", false},
      {"x = [\"handler\"]\n", false},
  };
  for (const auto& [source, named] : cases) {
    const ParseResult result = parse("python", defined + source);
    const bool found =
        std::any_of(result.references.begin(), result.references.end(),
                    [](const ReferenceInfo& reference) { return reference.name == "handler"; });
    EXPECT_EQ(found, named) << source;
  }
}

TEST(CallForms, ScriptConstructions) {
  const std::vector<std::pair<std::string, Calls>> cases = {
      {"new X();\n", {{"X", 1}}},
      {"const a = new ns.X(1);\nconst b = new a.b.C();\n", {{"X", 1}, {"C", 2}}},
      {"throw new Error(make(x));\n", {{"Error", 1}, {"make", 1}}},
      {"const c = new Map;\n", {{"Map", 1}}},
      // A constructor that is itself computed names no class; the call inside names itself.
      {"new (factory())();\n", {{"factory", 1}}},
  };
  expect_calls("javascript", cases);
  expect_calls("typescript", cases);
  expect_calls("typescript", {{"const s = new Set<string>(\n  items);\n", {{"Set", 1}}}});
}

// A decorator is a call of the decorator, bare, dotted or called.
TEST(CallForms, PythonDecorators) {
  expect_calls("python", {
                             {"@login_required\ndef view(): pass\n", {{"login_required", 1}}},
                             {"@app.route('/x')\ndef view(): pass\n", {{"route", 1}}},
                             {"@functools.wraps(f)\ndef inner(): pass\n", {{"wraps", 1}}},
                             {"@a.b.c\ndef f(): pass\n", {{"c", 1}}},
                             {"class A:\n    @property\n    def x(self): pass\n", {{"property", 2}}},
                             {"@first\n@second(1)\nclass K: pass\n", {{"first", 1}, {"second", 2}}},
                         });
}

TEST(CallForms, ScriptDecorators) {
  expect_calls("typescript", {{"@Injectable()\n@sealed\n@ns.tag\nclass A {\n  @Input() x;\n}\n",
                               {{"Injectable", 1}, {"sealed", 2}, {"tag", 3}, {"Input", 5}}}});
}

// Inside a macro's arguments the calls are tokens: a name before a parenthesised tree, a method
// after a dot. Declarations, patterns, attributes, macro fragments and the macros themselves, nested
// or not, are no calls.
TEST(CallForms, RustMacroArguments) {
  expect_calls(
      "rust",
      {
          {"fn t() { assert_eq!(f(x), 3); }\n", {{"f", 1}}},
          {"fn t() { println!(\"{}\", g(y)); }\n", {{"g", 1}}},
          {"fn t() { let v = vec![h(1)]; }\n", {{"h", 1}}},
          {"fn t() {\n    m!(a.b(c), Foo::bar(1),\n       ::x::y(2), self.run());\n}\n",
           {{"b", 2}, {"bar", 2}, {"y", 3}, {"run", 3}}},
          // The outer call first, then the one in its arguments.
          {"fn t() { assert!(outer(inner(1))); }\n", {{"outer", 1}, {"inner", 1}}},
          {"fn t() { assert_eq!(x, vec![w(1)]); }\n", {{"w", 1}}},
          {"fn t() { m!(if c { d() } else { e() }); }\n", {{"d", 1}, {"e", 1}}},
          {"m! { fn k() {} struct S(u8); }\n", {}},
          {"fn t() { m!(match v { Some(x) => f(x), _ => 0 }); }\n", {{"f", 1}}},
          {"fn t() { m!(match v { Some(Ok(x)) => f(x), _ => g(0) }); }\n", {{"f", 1}, {"g", 1}}},
          {"fn t() { assert!(outer(inner(1)), other(2)); }\n", {{"outer", 1}, {"inner", 1}, {"other", 1}}},
          {"fn t() { m!(#[cfg(all(a, not(b)))] z); }\n", {}},
          {"fn t() { quote!(fn #name() {}); }\n", {}},
          {"#[cfg(all(unix, not(test)))]\nfn t() {}\n", {}},
          {"macro_rules! mm {\n    ($x:expr) => { $x(1); $f($y); helper($x); self.$m(); };\n}\n",
           {{"helper", 2}}},
      });
}

// A match arm's pattern among a macro's tokens calls nothing and hands nothing on: what its
// parentheses gave is taken back, a function named in the pattern included, while the same name
// handed on in the arm's value stays, and so does the call of a local bound later in the function.
TEST(CallForms, RustMacroPatternsTakeBackWhatTheyName) {
  const ParseResult result = parse("rust",
                                   "fn helper() {}\n"
                                   "fn t(v: V) {\n"
                                   "    m!(match v { Wrap(helper) => go(helper), _ => first() });\n"
                                   "    let first = make();\n"
                                   "}\n");
  std::vector<std::tuple<std::string, std::int64_t, std::string>> made;
  for (const auto& reference : result.references) {
    if (reference.kind == "call" || reference.kind == "uses")
      made.emplace_back(reference.name, reference.line, reference.kind);
  }
  EXPECT_EQ(made, (std::vector<std::tuple<std::string, std::int64_t, std::string>>{
                      {"go", 3, "call"}, {"helper", 3, "uses"}, {"first", 3, "call"}, {"make", 4, "call"}}));
}

// A macro invocation calls no function, method, field or module of its name, whatever the macro's
// path, wherever it stands (a statement, an expression, an item's place, another macro's tokens) and
// whether or not the file defines the macro: a `macro_rules!` definition is no symbol. What its tokens
// call and the items it holds are still found.
TEST(CallForms, RustMacroInvocationsNameNothing) {
  struct Case {
    std::string source;
    std::vector<std::string> macros;  // no reference of any kind has one of these names
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"fn v() -> usize { let v = vec![1, 2, 3]; v.len() }\n", {"vec"}, {{"len", 1}}},
      {"fn p() { panic!(\"x\"); }\n", {"panic"}, {}},
      {"fn q() { tokio::pin!(fut); std::println!(\"{}\", file!()); }\n", {"pin", "println", "file"}, {}},
      {"fn r() -> String { format!(\"{}\", name(x)) }\n", {"format"}, {{"name", 1}}},
      {"fn s() {\n    println!(\"{}\", foo(x));\n    assert_eq!(a.len(), b());\n}\n",
       {"println", "assert_eq"},
       {{"foo", 2}, {"len", 3}, {"b", 3}}},
      {"fn t() { assert!(vec![one()].is_empty() || matches!(x, 1 | 2)); }\n",
       {"assert", "vec", "matches"},
       {{"one", 1}, {"is_empty", 1}}},
      {"macro_rules! twice {\n    ($e:expr) => { $e; $e };\n}\nfn u() { twice!(go()); }\n",
       {"twice"},
       {{"go", 4}}},
      {"cfg_rt! {\n    pub fn spawn() { start(); }\n}\n", {"cfg_rt"}, {{"start", 2}}},
  };
  for (const Case& c : cases) {
    const ParseResult result = parse("rust", c.source);
    for (const ReferenceInfo& reference : result.references) {
      EXPECT_EQ(std::find(c.macros.begin(), c.macros.end(), reference.name), c.macros.end())
          << reference << " in:\n"
          << c.source;
    }
    EXPECT_EQ(calls_of(result), c.calls) << c.source;
  }
  // The items a macro holds are still the file's symbols.
  EXPECT_NE(symbol_of(parse("rust", cases.back().source), "m.spawn"), nullptr);
}

// A turbofish instantiates the function it follows; the callee keeps the name a plain call has.
TEST(CallForms, RustTurbofish) {
  expect_calls("rust", {
                           {"fn t() { let z = parse::<u8>(s); }\n", {{"parse", 1}}},
                           {"fn t() { let w = Type::<T>::new(); }\n", {{"new", 1}}},
                           {"fn t() { let u = it.collect::<Vec<_>>(); }\n", {{"collect", 1}}},
                           {"fn t() { let m = std::mem::take::<T>(x); }\n", {{"take", 1}}},
                       });
}

// An instantiated generic called with its arguments: the grammar gives a one-argument call the
// shape of a conversion, several arguments the shape of a call.
TEST(CallForms, GoInstantiations) {
  expect_calls("go", {
                         {"package m\nfunc t() {\n\tf[int](x)\n}\n", {{"f", 3}}},
                         {"package m\nfunc t() {\n\tpkg.F[T](x)\n}\n", {{"F", 3}}},
                         {"package m\nfunc t() {\n\ty := Map[int, string](xs, fn)\n}\n", {{"Map", 3}}},
                         {"package m\nfunc t() {\n\tv := pkg.Map[K, V](m, g)\n}\n", {{"Map", 3}}},
                         // Conversions to plain types name nothing new.
                         {"package m\nfunc t() {\n\tb := []byte(s)\n\tc := T(x)\n}\n", {{"T", 4}}},
                     });
}

}  // namespace
}  // namespace halvet_mordane::engines
