// The type a member call's receiver has, as the file states it: literals, constructors, the fields
// of the file's own types, the results of its own functions and methods, and the chains of these.

#include <gtest/gtest.h>

#include <string>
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
  const std::vector<ReceiverCase> cases = {
      // Literals of every built-in kind, an f-string and bytes included.
      {R"(def f(a):
    "s".strip()
    f"{a}".format()
    b"x".decode()
    [1].append(2)
    {}.keys()
    {1}.add(2)
    (1, 2).count(1)
    [x for x in a].sort()
    (1).bit_length()
    1.5.hex()
)",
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
      // Names given built-in values, by a constructor, a literal or a str method; a built-in
      // type called through by its name.
      {R"(def f(a):
    d = dict(a)
    d.get(1)
    s = "".join(a)
    s.upper()
    e = {}
    e.items()
    n = []
    n.extend(a)
    t = ''
    t.lower()
    k = set()
    k.discard(1)
    dict.fromkeys(a)
)",
       {{"get", "dict"},
        {"join", "str"},
        {"upper", "str"},
        {"items", "dict"},
        {"extend", "list"},
        {"lower", "str"},
        {"discard", "set"},
        {"fromkeys", "dict"}}},
      // A class made and called at once, of the file or of a module; a capitalised constant
      // holds a callable, not a class.
      {R"(def f():
    Client().connect()
    net.Socket().close()
    HANDLER().run()
)",
       // What the constant's callable returns is the index's to read.
       {{"connect", "Client"}, {"close", "net.Socket"}, {"Socket", ""}, {"run", "HANDLER()"}}},
      // Fields: the class body's annotation, what the methods assign (a value, an annotated
      // value, an annotated parameter, a pair, a value in a block), None giving way to a
      // later value, a property. A field given values of two types, or a parameter of no
      // type, has none; `self` itself is left to the index.
      {R"(class Service:
    cache: Cache
    def __init__(self, store: Store, name):
        self.store = store
        self.log: Logger = make_logger()
        self.pool, self.name = Pool(), name
        self.conn = None
        self.mixed = Reader()
    def start(self):
        if not self.conn:
            self.conn = Connection()
        self.mixed = Writer()
    @property
    def config(self) -> Config:
        return load()
    def run(self):
        self.cache.hit()
        self.store.put()
        self.log.info()
        self.pool.acquire()
        self.name.upper()
        self.conn.send()
        self.mixed.read()
        self.config.value()
        self.missing.x()
        self.start()
)",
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
      // A class has its bases' fields and methods, where the bases are the file's own: a base of
      // another module's is no class of the file, though it has a name the file uses.
      {R"(class Base:
    def __init__(self):
        self.conn = Conn()
    def make(self) -> Made:
        pass
class Child(Base):
    def run(self):
        self.conn.send()
        self.make().go()
class Other(mod.Base):
    def run(self):
        self.conn.close()
)",
       {{"send", "Conn"}, {"go", "Made"}, {"make", ""}, {"close", ""}}},
      // `with` and `async with` bind what they make; a file opened is no type the file
      // states, nor is a loop's element.
      {R"(async def f(paths):
    with Lock() as held, open(paths) as fh:
        held.release()
        fh.read()
    async with Session() as s:
        s.fetch()
    for p in paths:
        p.resolve()
)",
       // A function the file does not define (here a built-in) returns what the index says it does.
       {{"release", "Lock"}, {"read", "open()"}, {"fetch", "Session"}, {"resolve", ""}}},
      // Results: an annotated function, one whose every return makes the same class, a
      // method's through a value of its class; one that also returns something else gives
      // none, and a generator none whatever it returns.
      {R"(def parse(text) -> Tree:
    pass
def build():
    if flag:
        return Node(1)
    return Node(2)
def mixed():
    if flag:
        return Node()
    return 0
def nodes():
    yield Node()
    return Node()
class Tree:
    def root(self) -> Node:
        pass
    def me(self):
        return self
def use(text):
    parse(text).dump()
    build().visit()
    mixed().walk()
    nodes().send(None)
    t = parse(text)
    t.root().up()
    Tree().me().root()
)",
       {{"dump", "Tree"},
        {"visit", "Node"},
        {"walk", ""},
        {"send", ""},
        {"up", "Node"},
        {"root", "Tree"},
        {"root", "Tree"},
        {"me", "Tree"}}},
      // A coroutine called gives no value of its result's type until awaited.
      {R"(async def connect() -> Conn:
    pass
async def f():
    connect().send()
    (await connect()).recv()
    c = await connect()
    c.close()
)",
       {{"send", ""}, {"recv", "Conn"}, {"close", "Conn"}}},
      // A nested function's own declaration hides the outer one; a parameter of no type hides
      // it too; a name given a value of no known type, or values of two types, has none;
      // functions that only return each other's results give none.
      {R"(def ping():
    return pong()
def pong():
    return ping()
def outer(node: Node):
    def inner():
        node = Other()
        node.a()
    node.b()
    def shadow(node):
        node.c()
    w = Writer()
    w = compute()
    w.d()
    x = Foo()
    x = Bar()
    x.e()
    ping().f()
)",
       {{"a", "Other"}, {"b", "Node"}, {"c", ""}, {"d", ""}, {"e", ""}, {"f", ""}}},
  };
  expect_received("python", cases);
}

// Every Python form that declares a name in a function, each after `x = "s"`: a second declaration
// the rules cannot tell takes the type away, one they can keeps it only where both agree.
TEST(ReceiverTypes, PythonDeclaringForms) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"pass", "str"},
      {"x = str(a)", "str"},
      {"x = 1", ""},
      {"x += a", ""},
      {"x: int = a", ""},
      {"for x in a: pass", ""},
      {"y = [1 for x in a]", ""},
      {"if (x := a): pass", ""},
      {"with open(a) as x: pass", ""},
      {"try:\n        pass\n    except E as x:\n        pass", ""},
      {"global x", ""},
      {"nonlocal x", ""},
      {"import x", ""},
      {"from m import x", ""},
      {"class x: pass", ""},
  };
  for (const auto& [form, type] : forms) {
    const std::string source = "def f(a):\n    x = \"s\"\n    " + form + "\n    x.strip()\n";
    EXPECT_EQ(received_calls("python", source), (Received{{"strip", type}})) << source;
  }
  // A parameter is declared by the function's own list, a lambda's by its own.
  EXPECT_EQ(received_calls("python", "def f(x):\n    x = \"s\"\n    x.strip()\n"), (Received{{"strip", ""}}));
  EXPECT_EQ(received_calls("python", "g = lambda x: x.strip()\n"), (Received{{"strip", ""}}));
  EXPECT_EQ(received_calls("python", "def f():\n    x = \"s\"\n    g = lambda y: x.strip()\n"),
            (Received{{"strip", "str"}}));
}

TEST(ReceiverTypes, TypeScript) {
  const std::vector<ReceiverCase> cases = {
      // Literals, names given them, a class made, and the built-in namespaces called by name.
      {R"(function f(o: Opts) {
  "s".trim();
  `t${o}`.padEnd(2);
  /r/.test("x");
  [1].push(2);
  ({}).hasOwnProperty("k");
  (1).toFixed(2);
  const a = [];
  a.pop();
  let s = "x";
  s.charAt(0);
  new Client().connect();
  Math.max(1, 2);
  Object.keys(o).forEach(log);
}
)",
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
      // Fields: written, made by their initialiser, a constructor's parameter properties, one
      // that may be null, one the constructor assigns in a block, a getter; a method that
      // returns its instance. A plain constructor parameter is no field, and a function that
      // is no arrow binds its own `this`.
      {R"(class Repo {
  items: Item[];
  cache = new Map<string, Item>();
  private log?: Logger | null;
  constructor(private readonly client: Client, plain: Plain) {
    if (plain) {
      this.conn = new Conn();
    }
  }
  get first(): Item { return this.items[0]; }
  self(): this { return this; }
  run() {
    this.client.send();
    this.cache.set();
    this.log.warn();
    this.conn.open();
    this.first.save();
    this.self().run();
    this.plain.p();
    const f = function () { this.client.lost(); };
  }
}
)",
       {{"send", "Client"},
        {"set", "Map"},
        {"warn", "Logger"},
        {"open", "Conn"},
        {"save", "Item"},
        {"run", "Repo"},
        {"self", ""},
        {"p", ""},
        {"lost", ""}}},
      // A class has its base class's fields and methods, an interface those of the interfaces it
      // extends.
      {R"(class Base { conn: Conn; make(): Made { return x; } }
class Child extends Base {
  run() {
    this.conn.send();
    this.make().go();
  }
}
interface Named { label: Label; }
interface Item extends Named {}
function f(item: Item) { item.label.print(); }
)",
       {{"send", "Conn"}, {"go", "Made"}, {"make", ""}, {"print", "Label"}}},
      // Results: a function's, an arrow function's, a method's through a typed parameter and
      // through an interface, a static method's through its class; an unwritten one from what
      // every return makes, an async one's a promise.
      {R"(function make(): Made { return new Made(); }
const mk = (): Kit => kit;
class Repo {
  find(id: string): Row | undefined { return undefined; }
  static open(): Repo { return new Repo(); }
}
interface Svc { get(): Res; }
function built() { return new Built(); }
async function later() { return new Made(); }
function f(r: Repo, svc: Svc) {
  make().a();
  mk().b();
  r.find("x").c();
  svc.get().d();
  Repo.open().find("y").e();
  built().g();
  later().then(h);
  const m = make();
  m.i();
}
)",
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
      // The elements of an array of a written element type reach a callback's first parameter
      // and a for-of loop's name, through the arrays a filter makes and to what a find gives;
      // a parameter of its own type keeps it, and a callback of another method takes nothing.
      {R"(function f(xs: Row[], ys: Array<Col>, zs: readonly Cell[]) {
  xs.map(x => x.a());
  xs.forEach((x, i) => x.b());
  ys.filter(y => y.c()).find(y => y.d()).e();
  zs.some(function (z) { return z.g(); });
  xs.every((x: Other) => x.h());
  xs.reduce((acc) => acc.i());
  for (const x of ys) x.j();
}
)",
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
      {R"(function f(node: Node) {
  function inner(node) { node.a(); }
  node.b();
  let x: Foo = y;
  if (c) { let x: Bar = z; }
  x.c();
}
)",
       {{"a", ""}, {"b", "Node"}, {"c", ""}}},
  };
  expect_received("typescript", cases);
}

TEST(ReceiverTypes, JavaScript) {
  const std::vector<ReceiverCase> cases = {
      // Fields a constructor and the class body give, one given two values, a method's result
      // from what it returns, `this` returned for a chain (whose inner `load`, on the same
      // line, is a reference of its own: it is reached through `this`, the outer one through
      // the value the inner one returns).
      {R"(class Store {
  count = 0;
  constructor() { this.db = new Database(); this.names = []; this.mixed = new A(); }
  reset() { this.mixed = other(); }
  build() { return new Built(); }
  load() { return this; }
  run() {
    this.db.query();
    this.names.push();
    this.count.toFixed();
    this.mixed.go();
    this.build().ship();
    this.load().load().reset();
  }
}
)",
       {{"query", "Database"},
        {"push", "Array"},
        {"toFixed", "Number"},
        {"go", ""},
        {"ship", "Built"},
        {"build", ""},
        {"reset", "Store"},
        {"load", "Store"},
        {"load", ""}}},
      // A name JavaScript lets change: a type only while every value agrees.
      {R"(function make() { return new Made(); }
function f() {
  const m = make();
  m.a();
  let w = "x";
  w = 3;
  w.b();
  let s = "x";
  s = "y";
  s.c();
}
)",
       {{"a", "Made"}, {"b", ""}, {"c", "String"}}},
  };
  expect_received("javascript", cases);
}

TEST(ReceiverTypes, Go) {
  const std::string types = R"(package m

type Server struct {
	conn  *Conn
	peer, spare net.Peer
	items []Item
}

type Id int

func NewServer() *Server { return &Server{} }
func Open() (*Conn, error) { return nil, nil }
func (s *Server) Conn() *Conn { return s.conn }
)";
  const std::vector<ReceiverCase> cases = {
      // A string literal, literals of the file's types, a conversion, `new` and a type assertion.
      {types + R"(func f(x any) {
	s := "a"
	s.Len()
	(&Server{}).Start()
	Server{}.Stop()
	Id(3).String()
	new(Server).Close()
	x.(*Conn).Read()
	v, ok := x.(*Server)
	v.Wait()
}
)",
       {{"Len", "string"},
        {"Start", "Server"},
        {"Stop", "Server"},
        {"String", "Id"},
        {"Close", "Server"},
        {"Read", "Conn"},
        {"Wait", "Server"}}},
      // Fields of a struct of the file, through the receiver and through a parameter; a slice's
      // type is none these rules name, nor is a field the struct lacks.
      {types + R"(func (s *Server) f(o Server) {
	s.conn.Write()
	s.spare.Send()
	s.items.Len()
	o.conn.Flush()
	s.missing.Do()
}
)",
       {{"Write", "Conn"}, {"Send", "net.Peer"}, {"Len", ""}, {"Flush", "Conn"}, {"Do", ""}}},
      // Results: a function's, each of a function of several, a method's through its receiver; a
      // function of another package gives none.
      {types + R"(func (s *Server) f() {
	NewServer().Conn().Write()
	c, err := Open()
	c.Read()
	err.Error()
	pkg.New().Do()
}
)",
       {{"Write", "Conn"},
        {"Conn", "Server"},
        {"Read", "Conn"},
        {"Error", "error"},
        {"Do", ""},
        {"New", ""}}},
      // An embedded struct's fields and methods are promoted to the struct that embeds it.
      {types + R"(type Session struct {
	Server
	user string
}

func (s *Session) f() {
	s.conn.Close()
	s.Conn().Write()
}
)",
       {{"Close", "Conn"}, {"Write", "Conn"}, {"Conn", "Session"}}},
      // A closure's parameter hides the name around it.
      {types + R"(func f(s *Server) {
	func(s Other) { s.A() }(nil)
	s.B()
}
)",
       {{"A", "Other"}, {"B", "Server"}}},
  };
  expect_received("go", cases);
}

TEST(ReceiverTypes, Rust) {
  const std::string types = R"(struct Parser<'a> { lexer: Lexer<'a>, name: String, cfg: &'a Config }
impl<'a> Parser<'a> {
    fn new(l: Lexer) -> Self { Parser { lexer: l } }
    fn lexer(&self) -> &Lexer { &self.lexer }
    fn with(cfg: &Config) -> Parser { todo!() }
}
trait Shape { fn area(&self) -> Area; fn scaled(&self) -> Self; }
fn make() -> Token { todo!() }
)";
  const std::vector<ReceiverCase> cases = {
      // A string literal, a struct literal, constructors of the file's type and of another.
      {types + R"(fn f(x: Lexer) {
    "s".len();
    Parser { lexer: x }.run();
    Parser::new(x).go();
    Thing::new().stop();
}
)",
       {{"len", "str"}, {"run", "Parser"}, {"go", "Parser"}, {"stop", "Thing"}}},
      // Fields of the impl block's struct, through `self`; results of its methods, of a
      // function, of `Self::` and of a type's function; a trait's method, whose `Self` is no
      // type of the trait's own; a field the struct lacks.
      {types + R"(impl<'a> Parser<'a> {
    fn go(&self, s: &dyn Shape) {
        self.lexer.next();
        self.cfg.get();
        self.lexer().peek();
        Self::new(x).parse();
        Parser::with(c).skip();
        make().eat();
        let t = make();
        t.spit();
        s.area().sum();
        s.scaled().grow();
        self.missing.what();
    }
}
)",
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
      // A shared or boxed value is called as what it points to; a result unwrapped or taken with `?`
      // as what it holds; what a function, a module's function or a chain of methods defined
      // elsewhere returns is left to the index to tell.
      {types + R"(fn g(rt: Arc<Runtime>, b: Box<Lexer>) {
    rt.block_on();
    b.peek();
    Runtime::new().unwrap().enter();
    Builder::new_current_thread().enable_all().build().unwrap().spawn();
    task::launch(f).poll();
    make()?.bite();
    other().chew();
}
)",
       {{"block_on", "Runtime"},
        {"peek", "Lexer"},
        {"enter", "Runtime"},
        {"unwrap", "Runtime"},
        {"spawn", "Builder.new_current_thread().enable_all().build()"},
        {"unwrap", "Builder.new_current_thread().enable_all().build()"},
        {"build", "Builder.new_current_thread().enable_all()"},
        {"enable_all", "Builder.new_current_thread()"},
        {"poll", "task.launch()"},
        {"bite", "Token"},
        {"chew", "other()"}}},
      // What the file's own function returns in an option or a result is what `unwrap()` or `?`
      // takes out of it.
      {types + R"(fn pop() -> Option<Token> { None }
fn read() -> Result<Token, String> { todo!() }
fn h() -> Result<(), String> {
    pop().unwrap().bite();
    read()?.chew();
    Ok(())
}
)",
       {{"bite", "Token"}, {"unwrap", "Token"}, {"chew", "Token"}}},
      // A cell's borrow, a clone and an awaited call are the value they reach; so is a lock's guard,
      // of the language's lock or any other (its type argument says what it guards), and a pointer's
      // reference. The lock's and the pointer's own methods stay theirs.
      {types + R"(async fn fetch() -> Token { todo!() }
async fn k(c: RefCell<Lexer>, p: Pin<Box<Lexer>>, m: Mutex<Lexer>, t: Token) {
    c.borrow_mut().peek();
    p.peek();
    t.clone().bite();
    fetch().await.chew();
    m.lock().peek();
}
fn l(a: Arc<Mutex<Token>>, w: &RwLock<Lexer>, g: MutexGuard<'_, Token>, n: NonNull<Lexer>) {
    a.lock().unwrap().bite();
    w.write().peek();
    g.chew();
    n.as_ref().peek();
    a.len();
}
)",
       {{"peek", "Lexer"},
        {"borrow_mut", "Lexer"},
        {"peek", "Lexer"},
        {"bite", "Token"},
        {"clone", "Token"},
        {"chew", "Token"},
        {"peek", "Lexer"},
        {"lock", "Mutex"},
        {"bite", "Token"},
        {"unwrap", "Token"},
        {"lock", "Mutex"},
        {"peek", "Lexer"},
        {"write", "RwLock"},
        {"chew", "Token"},
        {"peek", "Lexer"},
        {"as_ref", "NonNull"},
        {"len", "Mutex"}}},
  };
  expect_received("rust", cases);
}

// A function's names are declared anywhere in it: a call before a declaration, or in a function
// written above the declaration, sees the type the whole function states, and a declaration after
// the call that states another type leaves the name with none. The same holds around the shapes a
// reading of declarations passes over: an operator of two words (`is not`), a function inside
// another, and items written in a macro inside a function's body.
TEST(ReceiverTypes, DeclarationsAnywhereInTheFunction) {
  const std::vector<std::pair<std::string, std::vector<ReceiverCase>>> cases = {
      {"python",
       {
           // Assigned after the call, beside `is not`: one declaration, a Builder.
           {"def f():\n    if x is not None:\n        x.run()\n    x = Builder()\n", {{"run", "Builder"}}},
           // Given another type after the call: none.
           {"def f():\n    x = Builder()\n    x.run()\n    x = Other()\n", {{"run", ""}}},
           // The inner function declares no y: the outer one's, assigned below both calls.
           {"def f():\n    def g():\n        y.go()\n    y = Runner()\n    y.stop()\n",
            {{"go", "Runner"}, {"stop", "Runner"}}},
           // A field assigned by a method written after the one that calls through it.
           {"class A:\n    def use(self):\n        self.part.spin()\n    def __init__(self):\n"
            "        self.part = Wheel()\n",
            {{"spin", "Wheel"}}},
       }},
      {"typescript",
       {
           // The arrow function declares no c: the enclosing function's, declared after it.
           {"function f() {\n  const run = () => { c.start(); };\n  const c = new Client();\n  "
            "c.stop();\n}\n",
            {{"start", "Client"}, {"stop", "Client"}}},
       }},
      {"go",
       {
           // Declared after the loop that calls through it, by a function the file does not define.
           {"package p\n\nfunc f(items []int) {\n\tfor range items {\n\t\ts.Close()\n\t}\n\ts := "
            "NewServer()\n}\n",
            {{"Close", "NewServer()"}}},
       }},
      {"rust",
       {
           // An impl block inside the function holds items written in a macro; `self` is the
           // instance, whose type the index knows.
           {"fn outer() {\n    let w = Wheel::new();\n    w.spin();\n    impl Wheel {\n"
            "        cfg_x! { fn g(&self) { self.h(); } }\n    }\n}\n",
            {{"spin", "Wheel"}, {"h", ""}}},
       }},
  };
  for (const auto& [language, table] : cases) expect_received(language, table);
}

// A Rust call of a name alone calls a local once a function around it has bound the name, and a
// function of that name before: only the calls made before the `let` and of names never bound are
// references.
TEST(ReceiverTypes, RustCallsOfLocalsBoundLater) {
  TreeSitterEngine engine;
  const ParseResult result = engine.parse_content(
      "fn f(cb: Callback) {\n    helper();\n    let helper = make();\n    helper();\n    cb();\n"
      "    let run = || other();\n    run();\n}\n",
      "rust", "m.rs");
  EXPECT_EQ(testing::calls_of(result), (testing::Calls{{"helper", 2}, {"make", 3}, {"other", 6}}));
}

}  // namespace
}  // namespace halvet_mordane::engines
