// The path a call is reached through: kept beside the called name as the source writes it, for a
// chain of plain names only.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engines/treesitter_helpers.h"
#include "halvet_mordane/engines/treesitter.h"

namespace halvet_mordane::engines {
namespace {

// The "call" references of a parse and the members it hands on as values ("uses"), in order, as
// (name, qualifier).
using Qualified = std::vector<std::pair<std::string, std::string>>;

Qualified qualified_calls(const std::string& language, const std::string& source) {
  TreeSitterEngine engine;
  Qualified out;
  for (const auto& reference : engine.parse_content(source, language, "m.x").references) {
    if (reference.kind == "call" || reference.kind == "uses")
      out.emplace_back(reference.name, reference.qualifier);
  }
  return out;
}

// language, source, and the calls it gives.
using QualifierCase = std::tuple<std::string, std::string, Qualified>;

void expect_qualified(const std::vector<QualifierCase>& cases) {
  for (const auto& [language, source, expected] : cases) {
    EXPECT_EQ(qualified_calls(language, source), expected) << language << ":\n" << source;
  }
}

TEST(Qualifiers, PythonAttributePaths) {
  expect_qualified({
      {"python", "a.b.f()\nself.f()\nf()\n", {{"f", "a.b"}, {"f", "self"}, {"f", ""}}},
      // Reached through a call, an index or a literal: no path of names.
      {"python",
       "super().f()\nx[0].g()\n\"s\".join(xs)\nmake().run()\n",
       {{"f", ""}, {"super", ""}, {"g", ""}, {"join", ""}, {"run", ""}, {"make", ""}}},
      // A method handed on as a value keeps its path as a call does.
      {"python",
       "register(self.on_save, key=cfg.pick)\n",
       {{"register", ""}, {"on_save", "self"}, {"pick", "cfg"}}},
      {"python",
       "@app.route('/x')\ndef view(): pass\n@a.b.c\ndef w(): pass\n@login_required\ndef v(): pass\n",
       // Each decorator also hands the function below it on ("uses" of its name).
       {{"view", ""}, {"route", "app"}, {"c", "a.b"}, {"w", ""}, {"login_required", ""}, {"v", ""}}},
  });
}

TEST(Qualifiers, ScriptMemberPaths) {
  const Qualified expected = {{"f", "obj"}, {"f", "this"},  {"m", "ns.Klass"},  {"X", ""},
                              {"Y", "ns"},  {"m", "super"}, {"g", ""},          {"h", ""},
                              {"make", ""}, {"on", "el"},   {"onClick", "this"}};
  const std::string source =
      "obj.f();\nthis.f();\nns.Klass.m();\nnew X();\nnew ns.Y();\nsuper.m();\nx[0].g();\nmake().h();\n"
      "el.on('c', this.onClick);\n";
  expect_qualified({{"javascript", source, expected}, {"typescript", source, expected}});
  expect_qualified(
      {{"typescript", "@ns.tag\nclass A {}\nconst s = new Set<string>();\n", {{"tag", "ns"}, {"Set", ""}}}});
}

TEST(Qualifiers, GoSelectorsAndInstantiations) {
  expect_qualified({
      {"go",
       "package m\nfunc t() {\n\tpkg.F()\n\ts.field.M()\n\tg()\n\tf()[0].h()\n}\n",
       {{"F", "pkg"}, {"M", "s.field"}, {"g", ""}, {"h", ""}, {"f", ""}}},
      // Instantiated generics with no arguments, one argument (the grammar's conversion shape) and
      // several.
      {"go",
       "package m\nfunc t() {\n\tpkg.F[T]()\n\tNew[int]()\n\tpkg.G[T](x)\n\tpkg.Map[K, V](m, g)\n}\n",
       {{"F", "pkg"}, {"New", ""}, {"G", "pkg"}, {"Map", "pkg"}}},
      // Calling an element of a slice or map of functions calls no function of that name.
      {"go", "package m\nfunc t() {\n\thandlers[i]()\n\ts.run[k]()\n}\n", {}},
  });
}

TEST(Qualifiers, RustPaths) {
  expect_qualified({
      {"rust",
       "fn t() {\n    Type::new();\n    a::b::f();\n    Type::<T>::new();\n    f::<T>();\n    self.run();\n"
       "    Self::make();\n    crate::m::g();\n    ::x::y();\n    self.a.b.c();\n    x.collect::<B>();\n}\n",
       {{"new", "Type"},
        {"f", "a::b"},
        {"new", "Type"},
        {"f", ""},
        {"run", "self"},
        {"make", "Self"},
        {"g", "crate::m"},
        {"y", "::x"},
        {"c", "self.a.b"},
        {"collect", "x"}}},
      // A tuple field, a type in angle brackets and a call are no plain names.
      {"rust",
       "fn t() {\n    t.0.k();\n    <T as X>::w();\n    make().then();\n}\n",
       {{"k", ""}, {"w", ""}, {"then", ""}, {"make", ""}}},
      // The same paths read from a macro's tokens.
      {"rust",
       "fn t() {\n    assert_eq!(Type::new(), x);\n    m!(a.b(c), Foo::bar(1), ::x::y(2), self.run(),\n"
       "       Vec::<u8>::with_capacity(3), <T as X>::zz(), crate::q::r(1), f(1).g(2), inner!(z));\n}\n",
       {{"new", "Type"},
        {"b", "a"},
        {"bar", "Foo"},
        {"y", "::x"},
        {"run", "self"},
        {"with_capacity", "Vec"},
        {"zz", ""},
        {"r", "crate::q"},
        {"f", ""},
        {"g", ""}}},
      // A token tree gives a name spelled like a primitive type as that type.
      {"rust",
       "fn t() {\n    assert_eq!(self.char(), '|');\n    m!(char::from(1), u8(2));\n}\n",
       {{"char", "self"}, {"from", "char"}}},
  });
}

TEST(Qualifiers, JavaCSharpRubyPhpReceivers) {
  expect_qualified({
      {"java",
       "class A { void f() {\n Foo.bar();\n this.x();\n a.b.c();\n java.util.List.of();\n new Foo().h();\n "
       "g();\n} }\n",
       {{"bar", "Foo"}, {"x", "this"}, {"c", "a.b"}, {"of", "java.util.List"}, {"h", ""}, {"g", ""}}},
      {"csharp",
       "class A { void F() {\n Console.WriteLine(1);\n this.H();\n base.G();\n System.Console.Out.Write();\n"
       " a.b.C<int>();\n b.Click += this.OnClick;\n} }\n",
       {{"WriteLine", "Console"},
        {"H", "this"},
        {"G", "base"},
        {"Write", "System.Console.Out"},
        {"C", "a.b"},
        {"OnClick", "this"}}},
      // A Ruby attribute read is a call without arguments, and a path goes on through it.
      {"ruby",
       "obj.run(1)\nputs 'x'\nFoo.new\nFoo::Bar.baz\nself.f\na.b.c(1)\nx[0].y\nf(1).g\n",
       {{"run", "obj"},
        {"puts", ""},
        {"new", "Foo"},
        {"baz", "Foo::Bar"},
        {"f", "self"},
        {"c", "a.b"},
        {"b", "a"},
        {"y", ""},
        {"g", ""},
        {"f", ""}}},
      {"php",
       "<?php\n$obj->run();\n$this->a->b();\nfoo();\n\\App\\Util\\foo();\nApp\\f();\n$cb = $this->k;\n",
       {{"run", "$obj"},
        {"b", "$this->a"},
        {"foo", ""},
        {"foo", "\\App\\Util"},
        {"f", "App"},
        {"k", "$this"}}},
  });
}

// The calls of a parse as (name, whether its callee is a name alone that reaches no method).
using BareMarks = std::vector<std::pair<std::string, bool>>;

BareMarks bare_marks(const std::string& language, const std::string& source) {
  TreeSitterEngine engine;
  BareMarks out;
  for (const auto& reference : engine.parse_content(source, language, "m.x").references) {
    if (reference.kind == "call") out.emplace_back(reference.name, reference.bare);
  }
  return out;
}

// A call of a name alone is told from one through a receiver that names nothing (a call, an index, a
// `new`), which has no qualifier either; where a class's own code calls its methods by their names
// alone (Java, C#, Ruby, and a Python class body) no call is marked.
TEST(Qualifiers, CallsOfANameAloneAreMarked) {
  const std::vector<std::tuple<std::string, std::string, BareMarks>> cases = {
      {"python",
       "f()\nself.f()\nmake().g()\nx[0].h()\n@deco\ndef w(): pass\n",
       {{"f", true}, {"f", false}, {"g", false}, {"make", true}, {"h", false}, {"deco", true}}},
      // A class body's statements see the names it defined before them; its methods' bodies do not.
      {"python",
       "class A:\n    def entry(f): return f\n    @entry\n    def run(self):\n        return helper()\n"
       "    value = build()\n",
       {{"entry", false}, {"helper", true}, {"build", false}}},
      {"javascript",
       "f();\nobj.f();\nthis.f();\nnew Store().save();\nnew X();\nx[0].g();\n",
       {{"f", true},
        {"f", false},
        {"f", false},
        {"save", false},
        {"Store", true},
        {"X", true},
        {"g", false}}},
      {"typescript",
       "async function t() {\n  g<number>();\n  (await y).z();\n  a().b();\n}\n",
       {{"g", true}, {"z", false}, {"b", false}, {"a", true}}},
      {"go",
       "package m\nfunc t() {\n\tf()\n\ts.M()\n\tNew[int]()\n\tpkg.F[T]()\n\tg()[0].h()\n\tG[T](x)\n}\n",
       {{"f", true}, {"M", false}, {"New", true}, {"F", false}, {"h", false}, {"g", true}, {"G", true}}},
      {"rust",
       "fn t() {\n    f();\n    a::f();\n    self.f();\n    make().then();\n    f::<T>();\n}\n",
       {{"f", true}, {"f", false}, {"f", false}, {"then", false}, {"make", true}, {"f", true}}},
      // Inside a macro's tokens: a name before a parenthesised tree, after a separator or not; a
      // macro calls nothing of its name.
      {"rust",
       "fn t() {\n    assert_eq!(span(1), 1);\n    m!(x.parser(2), x[0].b(3), <T as X>::c(4), P::d(5), e(6), "
       "inner!(z));\n}\n",
       {{"span", true}, {"parser", false}, {"b", false}, {"c", false}, {"d", false}, {"e", true}}},
      {"php",
       "<?php\nfoo();\n$obj->run();\n\\App\\bar();\n$this->k();\n",
       {{"foo", true}, {"run", false}, {"bar", false}, {"k", false}}},
      {"java", "class A { void f() {\n g();\n this.g();\n} }\n", {{"g", false}, {"g", false}}},
      {"csharp", "class A { void F() {\n G();\n} }\n", {{"G", false}}},
      {"ruby", "def t\n  run(1)\nend\n", {{"run", false}}},
  };
  for (const auto& [language, source, expected] : cases) {
    EXPECT_EQ(bare_marks(language, source), expected) << language << ":\n" << source;
  }
}

// The calls of a parse as (name, line, qualifier, receiver type).
using CallWays = std::vector<std::tuple<std::string, std::int64_t, std::string, std::string>>;

CallWays call_ways(const std::string& language, const std::string& source) {
  TreeSitterEngine engine;
  CallWays out;
  for (const auto& reference : engine.parse_content(source, language, "m.x").references) {
    if (reference.kind == "call")
      out.emplace_back(reference.name, reference.line, reference.qualifier, reference.receiver_type);
  }
  return out;
}

// Calls of one name on one line that are reached differently (through another path, another
// receiver, another receiver's type) are each kept, nested or side by side, as each may bind to a
// definition of its own; a call repeated the same way is kept once.
TEST(Qualifiers, EveryWayOfCallingANameOnALineIsKept) {
  const std::vector<std::tuple<std::string, std::string, CallWays>> cases = {
      {"rust",
       "fn t() {\n    let _ = Arc::new(Notify::new());\n}\n",
       {{"new", 2, "Arc", ""}, {"new", 2, "Notify", ""}}},
      {"rust", "fn t() { x.run(); Y::run(); x.run(); }\n", {{"run", 1, "x", ""}, {"run", 1, "Y", ""}}},
      {"python",
       "a.f(b.f())\nf(g.f())\na.f(); b.f(); a.f()\nf(); c.f(); f()\n",
       {{"f", 1, "a", ""},
        {"f", 1, "b", ""},
        {"f", 2, "", ""},
        {"f", 2, "g", ""},
        {"f", 3, "a", ""},
        {"f", 3, "b", ""},
        {"f", 4, "", ""},
        {"f", 4, "c", ""}}},
      {"typescript", "Arc.of(Notify.of());\n", {{"of", 1, "Arc", ""}, {"of", 1, "Notify", ""}}},
      // No path on either side: the receivers' types tell the calls apart.
      {"typescript",
       "new Left().run(new Right().run());\n",
       {{"run", 1, "", "Left"}, {"Left", 1, "", ""}, {"run", 1, "", "Right"}, {"Right", 1, "", ""}}},
  };
  for (const auto& [language, source, expected] : cases) {
    EXPECT_EQ(call_ways(language, source), expected) << language << ":\n" << source;
  }
}

// A chain longer than any path a reader writes gives no path rather than costing its own length
// for every access in it.
TEST(Qualifiers, OverlongChainGivesNoPath) {
  std::string chain = "a";
  for (int i = 0; i < 40; ++i) chain += ".m" + std::to_string(i);
  EXPECT_EQ(qualified_calls("python", chain + ".f()\n"), (Qualified{{"f", ""}}));
  EXPECT_EQ(qualified_calls("python", "a.m0.m1.f()\n"), (Qualified{{"f", "a.m0.m1"}}));
}

// The calls of a parse through a plain name, as (name, qualifier, the type the name is declared with).
using Typed = std::vector<std::tuple<std::string, std::string, std::string>>;

Typed typed_calls(const std::string& language, const std::string& source) {
  TreeSitterEngine engine;
  Typed out;
  for (const auto& reference : engine.parse_content(source, language, "m.x").references) {
    if (reference.kind == "call" && !reference.qualifier.empty())
      out.emplace_back(reference.name, reference.qualifier, reference.receiver_type);
  }
  return out;
}

// A call through a name that its function declares with a type carries the type; a name declared
// again with another type, or given a value of no stated type, carries none, and a declaration holds
// in its own function only.
TEST(Qualifiers, CallsThroughDeclaredNamesCarryTheirTypes) {
  using TypedCase = std::tuple<std::string, std::string, Typed>;
  const std::vector<TypedCase> cases = {
      // The receiver, parameters of a package's own and of another package, `var`, and values that
      // show their type.
      {"go",
       "package m\nfunc (r *Renderer) f(reader text.Reader, n Node, xs []Item) {\n\tr.writeLines()\n"
       "\treader.Peek()\n\tn.Kind()\n\txs.Len()\n\tvar b bytes.Buffer\n\tb.WriteString()\n"
       "\tc := &Config{}\n\tc.Apply()\n\td, e := T{}, load()\n\td.M()\n\te.M()\n\tfmt.Println()\n}\n",
       {{"writeLines", "r", "Renderer"},
        {"Peek", "reader", "text.Reader"},
        {"Kind", "n", "Node"},
        {"Len", "xs", ""},
        {"WriteString", "b", "bytes.Buffer"},
        {"Apply", "c", "Config"},
        {"M", "d", "T"},
        // The result of a function the file does not define: the index reads what it returns.
        {"M", "e", "load()"},
        {"Println", "fmt", ""}}},
      // Shadowed in a block with another type: no type; a Go name keeps the type it was declared with,
      // here a function's result that the index reads, whatever it is given later. A closure sees
      // its method's receiver, but its own parameter of the same name hides it; a generic receiver
      // is its type.
      {"go",
       "package m\nfunc (r *List[T]) f(n Node) {\n\tif true {\n\t\tn := Other{}\n\t\tn.A()\n\t}\n"
       "\tx := load()\n\tx = Thing{}\n\tx.B()\n\tfunc() { r.C() }()\n\tfunc(r Item) { r.D() }(nil)\n}\n"
       "func g() {\n\tr.E()\n}\n",
       {{"A", "n", ""}, {"B", "x", "load()"}, {"C", "r", "List"}, {"D", "r", "Item"}, {"E", "r", ""}}},
      {"typescript",
       "function f(a: Parser, b?: ns.Lexer, c: Node | undefined, d, e: string) {\n  a.parse();\n"
       "  b.lex();\n  c.visit();\n  d.run();\n  e.trim();\n  let p: Printer = make();\n  p.print();\n"
       "  const q = new Queue<number>();\n  q.push();\n  let s = build();\n  s.go();\n}\n",
       {{"parse", "a", "Parser"},
        {"lex", "b", "ns.Lexer"},
        {"visit", "c", "Node"},
        {"run", "d", ""},
        {"trim", "e", ""},
        {"print", "p", "Printer"},
        {"push", "q", "Queue"},
        {"go", "s", "build()"}}},
      // Declared again with another type in a block: no type. An arrow function's parameter holds
      // inside it only.
      {"typescript",
       "class A {\n  m(x: Foo) {\n    if (x) { let x: Bar = y; }\n    x.f();\n    [1].map((z: Zed) => "
       "z.g());\n"
       "    z.h();\n  }\n}\n",
       {{"f", "x", ""}, {"g", "z", "Zed"}, {"h", "z", ""}}},
      // JavaScript states no types; `new` shows one until the name is given another value.
      {"javascript",
       "function f(a) {\n  a.run();\n  const m = new Map();\n  m.set();\n  let w = new Walker();\n"
       "  w = other();\n  w.walk();\n}\n",
       {{"run", "a", ""}, {"set", "m", "Map"}, {"walk", "w", ""}}},
      {"python",
       "def f(node: Node, ctx: 'Context', opt: Optional[Scope], env: jinja.Env, n: int = 0, *a, **k):\n"
       "    node.visit()\n    ctx.push()\n    opt.find()\n    env.load()\n    n.bit_length()\n"
       "    w = Writer()\n    w.write()\n    v: Visitor = make()\n    v.go()\n    os.path.join()\n",
       {{"visit", "node", "Node"},
        {"push", "ctx", "Context"},
        {"find", "opt", "Scope"},
        {"load", "env", "jinja.Env"},
        {"bit_length", "n", "int"},
        {"write", "w", "Writer"},
        {"go", "v", "Visitor"},
        {"join", "os.path", ""}}},
      // Reassigned, a loop variable, declared in an inner function, a lambda's parameter: no type
      // outside where it holds.
      {"python",
       "def f(node: Node, item: Item):\n    node = node.parent\n    node.visit()\n    for item in xs:\n"
       "        item.save()\n    def g(t: Tree):\n        t.walk()\n        node.up()\n    t.walk()\n",
       {{"visit", "node", ""},
        {"save", "item", ""},
        {"walk", "t", "Tree"},
        {"up", "node", ""},
        {"walk", "t", ""}}},
      {"rust",
       "fn f(p: &ParserI, q: &mut ast::Ast, r: Box<Node>, (a, b): (A, B)) {\n    p.parse();\n    q.span();\n"
       "    r.kind();\n    a.x();\n    let s: Stack = make();\n    s.pop();\n    let t = Tokens::new();\n"
       "    t.next();\n    let u = Point { x: 1 };\n    u.len();\n    let v = build();\n    v.run();\n}\n",
       {{"parse", "p", "ParserI"},
        {"span", "q", "ast::Ast"},
        {"kind", "r", "Node"},
        {"x", "a", ""},
        {"pop", "s", "Stack"},
        {"new", "Tokens", ""},
        {"next", "t", "Tokens"},
        {"len", "u", "Point"},
        {"run", "v", "build()"}}},
      // Shadowed by `let`, bound again by a pattern, a closure's own parameter (a type arguments' base
      // is the type).
      {"rust",
       "fn f(p: &Parser, x: Item) {\n    let p = p.inner();\n    p.parse();\n    if let Some(x) = opt {\n"
       "        x.go();\n    }\n    let c = |y: Yak| y.shave();\n    y.shave();\n}\n",
       {{"inner", "p", ""}, {"parse", "p", ""}, {"go", "x", ""}, {"shave", "y", "Yak"}, {"shave", "y", ""}}},
  };
  for (const auto& [language, source, expected] : cases) {
    EXPECT_EQ(typed_calls(language, source), expected) << language << ":\n" << source;
  }
}

}  // namespace
}  // namespace halvet_mordane::engines
