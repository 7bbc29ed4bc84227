// The type a member call's receiver has, as the file states it: literals, constructors, the fields
// of the file's own types, the results of its own functions and methods, and the chains of these.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engines/treesitter_helpers.h"
#include "halvet_mordane/engines/treesitter.h"

namespace halvet_mordane::engines {
namespace {

// The calls of a parse made through a receiver, in the order of the references (an outer call of
// a chain before the calls inside it), as (name, the receiver's type).
using Received = std::vector<std::pair<std::string, std::string>>;

Received received_calls(const std::string& language, const std::string& source) {
  TreeSitterEngine engine;
  Received out;
  for (const auto& reference : engine.parse_content(source, language, "m.x").references) {
    if (reference.kind == "call" && reference.through_receiver)
      out.emplace_back(reference.name, reference.receiver_type);
  }
  return out;
}

// A fixture and every call through a receiver it makes.
using ReceiverCase = std::pair<std::string, Received>;

void expect_received(const std::string& language, const std::vector<ReceiverCase>& cases) {
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(received_calls(language, source), expected) << language << ":\n" << source;
  }
}

TEST(ReceiverTypes, Python) {
  expect_received(
      "python",
      {
          // Literals of every built-in kind, an f-string and bytes included.
          {"def f(a):\n    \"s\".strip()\n    f\"{a}\".format()\n    b\"x\".decode()\n    [1].append(2)\n"
           "    {}.keys()\n    {1}.add(2)\n    (1, 2).count(1)\n    [x for x in a].sort()\n    "
           "(1).bit_length()\n"
           "    1.5.hex()\n",
           {{"strip", "str"},
            {"format", "str"},
            {"decode", "bytes"},
            {"append", "list"},
            {"keys", "dict"},
            {"add", "set"},
            {"count", "tuple"},
            {"sort", "list"},
            {"bit_length", "int"},
            {"hex", "float"}}},
          // Names given built-in values, by a constructor, a literal or a str method; a built-in type
          // called through by its name.
          {"def f(a):\n    d = dict(a)\n    d.get(1)\n    s = \"\".join(a)\n    s.upper()\n    e = {}\n"
           "    e.items()\n    n = []\n    n.extend(a)\n    t = ''\n    t.lower()\n    k = set()\n    "
           "k.discard(1)\n"
           "    dict.fromkeys(a)\n",
           {{"get", "dict"},
            {"join", "str"},
            {"upper", "str"},
            {"items", "dict"},
            {"extend", "list"},
            {"lower", "str"},
            {"discard", "set"},
            {"fromkeys", "dict"}}},
          // A class made and called at once, of the file or of a module; a capitalised constant holds a
          // callable, not a class.
          {"def f():\n    Client().connect()\n    net.Socket().close()\n    HANDLER().run()\n",
           {{"connect", "Client"}, {"close", "net.Socket"}, {"Socket", ""}, {"run", ""}}},
          // Fields: the class body's annotation, what the methods assign (a value, an annotated value,
          // an annotated parameter, a pair), None giving way to a later value, a property. A field
          // given values of two types, or a parameter of no type, has none; `self` itself is left to
          // the index.
          {"class Service:\n    cache: Cache\n    def __init__(self, store: Store, name):\n"
           "        self.store = store\n        self.log: Logger = make_logger()\n"
           "        self.pool, self.name = Pool(), name\n        self.conn = None\n        self.mixed = "
           "Reader()\n"
           "    def start(self):\n        self.conn = Connection()\n        self.mixed = Writer()\n"
           "    @property\n    def config(self) -> Config:\n        return load()\n    def run(self):\n"
           "        self.cache.hit()\n        self.store.put()\n        self.log.info()\n        "
           "self.pool.acquire()\n"
           "        self.name.upper()\n        self.conn.send()\n        self.mixed.read()\n        "
           "self.config.value()\n"
           "        self.missing.x()\n        self.start()\n",
           {{"hit", "Cache"},
            {"put", "Store"},
            {"info", "Logger"},
            {"acquire", "Pool"},
            {"upper", ""},
            {"send", "Connection"},
            {"read", ""},
            {"value", "Config"},
            {"x", ""},
            {"start", ""}}},
          // `with` and `async with` bind what they make; a file opened is no type the file states, nor
          // is a loop's element.
          {"async def f(paths):\n    with Lock() as held, open(paths) as fh:\n        held.release()\n"
           "        fh.read()\n    async with Session() as s:\n        s.fetch()\n    for p in paths:\n"
           "        p.resolve()\n",
           {{"release", "Lock"}, {"read", ""}, {"fetch", "Session"}, {"resolve", ""}}},
          // Results: an annotated function, one whose every return makes the same class, a method's
          // through a value of its class, and one that also returns something else, which gives none.
          {"def parse(text) -> Tree:\n    pass\ndef build():\n    if flag:\n        return Node(1)\n"
           "    return Node(2)\ndef mixed():\n    if flag:\n        return Node()\n    return 0\nclass "
           "Tree:\n"
           "    def root(self) -> Node:\n        pass\n    def me(self):\n        return self\ndef "
           "use(text):\n"
           "    parse(text).dump()\n    build().visit()\n    mixed().walk()\n    t = parse(text)\n"
           "    t.root().up()\n    Tree().me().root()\n",
           {{"dump", "Tree"},
            {"visit", "Node"},
            {"walk", ""},
            {"up", "Node"},
            {"root", "Tree"},
            {"root", "Tree"},
            {"me", "Tree"}}},
          // A coroutine called gives no value of its result's type until awaited.
          {"async def connect() -> Conn:\n    pass\nasync def f():\n    connect().send()\n"
           "    (await connect()).recv()\n    c = await connect()\n    c.close()\n",
           {{"send", ""}, {"recv", "Conn"}, {"close", "Conn"}}},
          // A nested function's own declaration hides the outer one; a parameter of no type hides it
          // too; a name given a value of no known type, or values of two types, has none; functions
          // that only return each other's results give none.
          {"def ping():\n    return pong()\ndef pong():\n    return ping()\ndef outer(node: Node):\n"
           "    def inner():\n        node = Other()\n        node.a()\n    node.b()\n    def shadow(node):\n"
           "        node.c()\n    w = Writer()\n    w = compute()\n    w.d()\n    x = Foo()\n    x = Bar()\n "
           "   x.e()\n"
           "    ping().f()\n",
           {{"a", "Other"}, {"b", "Node"}, {"c", ""}, {"d", ""}, {"e", ""}, {"f", ""}}},
      });
}

TEST(ReceiverTypes, TypeScript) {
  expect_received(
      "typescript",
      {
          // Literals, names given them, a class made, and the built-in namespaces called by name.
          {"function f(o: Opts) {\n  \"s\".trim();\n  `t${o}`.padEnd(2);\n  /r/.test(\"x\");\n  "
           "[1].push(2);\n"
           "  ({}).hasOwnProperty(\"k\");\n  (1).toFixed(2);\n  const a = [];\n  a.pop();\n  let s = \"x\";\n"
           "  s.charAt(0);\n  new Client().connect();\n  Math.max(1, 2);\n  "
           "Object.keys(o).forEach(log);\n}\n",
           {{"trim", "String"},
            {"padEnd", "String"},
            {"test", "RegExp"},
            {"push", "Array"},
            {"hasOwnProperty", "Object"},
            {"toFixed", "Number"},
            {"pop", "Array"},
            {"charAt", "String"},
            {"connect", "Client"},
            {"max", "Math"},
            {"forEach", "Array"},
            {"keys", "Object"}}},
          // Fields: written, made by their initialiser, a constructor's parameter properties, one that
          // may be null, one the constructor assigns, a getter; a method that returns its instance.
          // A plain constructor parameter is no field, and a function that is no arrow binds its own
          // `this`.
          {"class Repo {\n  items: Item[];\n  cache = new Map<string, Item>();\n  private log?: Logger | "
           "null;\n"
           "  constructor(private readonly client: Client, plain: Plain) {\n    this.conn = new Conn();\n  "
           "}\n"
           "  get first(): Item { return this.items[0]; }\n  self(): this { return this; }\n  run() {\n"
           "    this.client.send();\n    this.cache.set();\n    this.log.warn();\n    this.conn.open();\n"
           "    this.first.save();\n    this.self().run();\n    this.plain.p();\n"
           "    const f = function () { this.client.lost(); };\n  }\n}\n",
           {{"send", "Client"},
            {"set", "Map"},
            {"warn", "Logger"},
            {"open", "Conn"},
            {"save", "Item"},
            {"run", "Repo"},
            {"self", ""},
            {"p", ""},
            {"lost", ""}}},
          // Results: a function's, an arrow function's, a method's through a typed parameter and
          // through an interface, a static method's through its class; an unwritten one from what
          // every return makes, an async one's a promise.
          {"function make(): Made { return new Made(); }\nconst mk = (): Kit => kit;\n"
           "class Repo {\n  find(id: string): Row | undefined { return undefined; }\n"
           "  static open(): Repo { return new Repo(); }\n}\ninterface Svc { get(): Res; }\n"
           "function built() { return new Built(); }\nasync function later() { return new Made(); }\n"
           "function f(r: Repo, svc: Svc) {\n  make().a();\n  mk().b();\n  r.find(\"x\").c();\n  "
           "svc.get().d();\n"
           "  Repo.open().find(\"y\").e();\n  built().g();\n  later().then(h);\n  const m = make();\n  "
           "m.i();\n}\n",
           {{"a", "Made"},
            {"b", "Kit"},
            {"c", "Row"},
            {"find", "Repo"},
            {"d", "Res"},
            {"get", "Svc"},
            {"e", "Row"},
            {"find", "Repo"},
            {"open", ""},
            {"g", "Built"},
            {"then", "Promise"},
            {"i", "Made"}}},
          // The elements of an array of a written element type reach a callback's first parameter and a
          // for-of loop's name, through the arrays a filter makes and to what a find gives; a parameter
          // of its own type keeps it, and a callback of another method takes nothing.
          {"function f(xs: Row[], ys: Array<Col>, zs: readonly Cell[]) {\n  xs.map(x => x.a());\n"
           "  xs.forEach((x, i) => x.b());\n  ys.filter(y => y.c()).find(y => y.d()).e();\n"
           "  zs.some(function (z) { return z.g(); });\n  xs.every((x: Other) => x.h());\n"
           "  xs.reduce((acc) => acc.i());\n  for (const x of ys) x.j();\n}\n",
           {{"map", "Array"},
            {"a", "Row"},
            {"forEach", "Array"},
            {"b", "Row"},
            {"e", "Col"},
            {"find", "Array"},
            {"filter", "Array"},
            {"c", "Col"},
            {"d", "Col"},
            {"some", "Array"},
            {"g", "Cell"},
            {"every", "Array"},
            {"h", "Other"},
            {"reduce", "Array"},
            {"i", ""},
            {"j", "Col"}}},
          // A nested function's parameter hides the outer name; a name given two types has none.
          {"function f(node: Node) {\n  function inner(node) { node.a(); }\n  node.b();\n"
           "  let x: Foo = y;\n  if (c) { let x: Bar = z; }\n  x.c();\n}\n",
           {{"a", ""}, {"b", "Node"}, {"c", ""}}},
      });
}

TEST(ReceiverTypes, JavaScript) {
  expect_received(
      "javascript",
      {
          // Fields a constructor and the class body give, one given two values, a method's result
          // from what it returns, `this` returned for a chain (whose inner `load`, on the same line,
          // is the same reference as the outer one).
          {"class Store {\n  count = 0;\n  constructor() { this.db = new Database(); this.names = []; "
           "this.mixed = new A(); }\n"
           "  reset() { this.mixed = other(); }\n  build() { return new Built(); }\n  load() { return this; "
           "}\n"
           "  run() {\n    this.db.query();\n    this.names.push();\n    this.count.toFixed();\n    "
           "this.mixed.go();\n"
           "    this.build().ship();\n    this.load().load().reset();\n  }\n}\n",
           {{"query", "Database"},
            {"push", "Array"},
            {"toFixed", "Number"},
            {"go", ""},
            {"ship", "Built"},
            {"build", ""},
            {"reset", "Store"},
            {"load", "Store"}}},
          // A name JavaScript lets change: a type only while every value agrees.
          {"function make() { return new Made(); }\nfunction f() {\n  const m = make();\n  m.a();\n"
           "  let w = \"x\";\n  w = 3;\n  w.b();\n  let s = \"x\";\n  s = \"y\";\n  s.c();\n}\n",
           {{"a", "Made"}, {"b", ""}, {"c", "String"}}},
      });
}

TEST(ReceiverTypes, Go) {
  const std::string types =
      "package m\n\ntype Server struct {\n\tconn *Conn\n\tpeer, spare net.Peer\n\titems []Item\n}\n\ntype Id "
      "int\n\n"
      "func NewServer() *Server { return &Server{} }\nfunc Open() (*Conn, error) { return nil, nil }\n"
      "func (s *Server) Conn() *Conn { return s.conn }\n";
  expect_received(
      "go",
      {
          // A string literal, literals of the file's types, a conversion, `new` and a type assertion.
          {types + "func f(x any) {\n\ts := \"a\"\n\ts.Len()\n\t(&Server{}).Start()\n\tServer{}.Stop()\n"
                   "\tId(3).String()\n\tnew(Server).Close()\n\tx.(*Conn).Read()\n\tv, ok := "
                   "x.(*Server)\n\tv.Wait()\n}\n",
           {{"Len", "string"},
            {"Start", "Server"},
            {"Stop", "Server"},
            {"String", "Id"},
            {"Close", "Server"},
            {"Read", "Conn"},
            {"Wait", "Server"}}},
          // Fields of a struct of the file, through the receiver and through a parameter; a slice's
          // type is none these rules name, nor is a field the struct lacks.
          {types + "func (s *Server) f(o Server) {\n\ts.conn.Write()\n\ts.spare.Send()\n\ts.items.Len()\n"
                   "\to.conn.Flush()\n\ts.missing.Do()\n}\n",
           {{"Write", "Conn"}, {"Send", "net.Peer"}, {"Len", ""}, {"Flush", "Conn"}, {"Do", ""}}},
          // Results: a function's, each of a function of several, a method's through its receiver; a
          // function of another package gives none.
          {types + "func (s *Server) f() {\n\tNewServer().Conn().Write()\n\tc, err := Open()\n\tc.Read()\n"
                   "\terr.Error()\n\tpkg.New().Do()\n}\n",
           {{"Write", "Conn"},
            {"Conn", "Server"},
            {"Read", "Conn"},
            {"Error", "error"},
            {"Do", ""},
            {"New", ""}}},
          // A closure's parameter hides the name around it.
          {types + "func f(s *Server) {\n\tfunc(s Other) { s.A() }(nil)\n\ts.B()\n}\n",
           {{"A", "Other"}, {"B", "Server"}}},
      });
}

TEST(ReceiverTypes, Rust) {
  const std::string types =
      "struct Parser<'a> { lexer: Lexer<'a>, name: String, cfg: &'a Config }\n"
      "impl<'a> Parser<'a> {\n    fn new(l: Lexer) -> Self { Parser { lexer: l } }\n"
      "    fn lexer(&self) -> &Lexer { &self.lexer }\n    fn with(cfg: &Config) -> Parser { todo!() }\n}\n"
      "trait Shape { fn area(&self) -> Area; fn scaled(&self) -> Self; }\nfn make() -> Token { todo!() }\n";
  expect_received(
      "rust",
      {
          // A string literal, a struct literal, constructors of the file's type and of another.
          {types + "fn f(x: Lexer) {\n    \"s\".len();\n    Parser { lexer: x }.run();\n    "
                   "Parser::new(x).go();\n"
                   "    Thing::new().stop();\n}\n",
           {{"len", "str"}, {"run", "Parser"}, {"go", "Parser"}, {"stop", "Thing"}}},
          // Fields of the impl block's struct, through `self`; results of its methods, of a function,
          // of `Self::` and of a type's function; a trait's method; a field the struct lacks.
          {types + "impl<'a> Parser<'a> {\n    fn go(&self, s: &dyn Shape) {\n        self.lexer.next();\n"
                   "        self.cfg.get();\n        self.lexer().peek();\n        Self::new(x).parse();\n"
                   "        Parser::with(c).skip();\n        make().eat();\n        let t = make();\n        "
                   "t.spit();\n"
                   "        s.area().sum();\n        s.scaled().grow();\n        self.missing.what();\n    "
                   "}\n}\n",
           {{"next", "Lexer"},
            {"get", "Config"},
            {"peek", "Lexer"},
            {"lexer", ""},
            {"parse", "Parser"},
            {"skip", "Parser"},
            {"eat", "Token"},
            {"spit", "Token"},
            {"sum", "Area"},
            {"area", "Shape"},
            {"grow", ""},
            {"scaled", "Shape"},
            {"what", ""}}},
      });
}

}  // namespace
}  // namespace halvet_mordane::engines
