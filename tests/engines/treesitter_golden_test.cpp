// One small realistic file per language, with the symbols, references and imports that the
// extraction rules give it, written down by hand.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engines/treesitter_helpers.h"
#include "halvet_mordane/engines/treesitter.h"
#include "support/temp_repo.h"

namespace halvet_mordane::engines {
namespace {

using testing::ExpectedSymbol;
using testing::summarise;

// Fills the last field of an expected symbol when it has no doc text. The fields before it are the
// kind, the name, the qualified name, the first and last line, the text of the first line, and a
// flag that is true for public or exported symbols in languages that know the difference.
constexpr auto kNone = std::nullopt;

// `file` is the fixture on disk, while `path` is the repository path the engine is told. The two
// are independent, and the qualified names come from `path` without its extension: `pkg/sample.py`
// gives `pkg.sample`.
ParseResult parse_fixture(const std::string& file, const std::string& language, const std::string& path) {
  const auto fixture = std::filesystem::path(HM_SOURCE_DIR) / "tests/fixtures/treesitter" / file;
  // A new engine for each call, so no test can depend on what another one parsed before.
  TreeSitterEngine engine;
  auto result = engine.parse_content(test_support::read_file(fixture), language, path);
  // The streamed part is evaluated only when the expectation fails, so `front()` is never called
  // on an empty list. The result is still returned after a failure, and the caller's comparisons
  // run on it.
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  return result;
}

// Looks a symbol up by its qualified name and takes the first match. An empty result alone is
// ambiguous, since a symbol may have no digest; a missing symbol is therefore also recorded as a
// failure.
std::optional<std::string> digest_of(const ParseResult& result, const std::string& fqn) {
  for (const auto& symbol : result.symbols) {
    if (symbol.fqn() == fqn) return symbol.body_digest();
  }
  ADD_FAILURE() << "no symbol " << fqn;
  return std::nullopt;
}

TEST(Golden, Python) {
  const auto result = parse_fixture("sample.py", "python", "pkg/sample.py");
  // Vectors are compared element by element, so the order counts too: source order, with a class
  // before its members. Module and class level assignments, annotated or not, are constants here
  // whatever their case. Leading underscores clear the public flag, also for `__init__`. The
  // docstring of `run` keeps its inner blank line and indentation.
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"constant", "MAX_RETRIES", "pkg.sample.MAX_RETRIES", 5, 5, "MAX_RETRIES = 3", true, kNone},
                {"constant", "timeout", "pkg.sample.timeout", 6, 6, "timeout: float = 2.5", true, kNone},
                {"class", "Worker", "pkg.sample.Worker", 9, 28, "class Worker(Base):", true, "Runs jobs."},
                {"constant", "limit", "pkg.sample.Worker.limit", 12, 12, "limit: int = 10", true, kNone},
                {"function", "__init__", "pkg.sample.Worker.__init__", 14, 15,
                 "def __init__(self, name):", false, kNone},
                {"function", "run", "pkg.sample.Worker.run", 17, 25, "def run(self, job):", true,
                 "Run one job.\n\n        Returns the result."},
                {"function", "_execute", "pkg.sample.Worker._execute", 27, 28,
                 "def _execute(self, job):", false, kNone},
                {"function", "main", "pkg.sample.main", 31, 34, "def main():", true, kNone},
            }));
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"os", 2, "import"},
                                   {"os", 2, "import_module"},
                                   {"Base", 3, "import"},
                                   {"helper", 3, "import"},
                                   {".base", 3, "import_module"},
                                   {"Base", 9, "extends"},
                                   {"range", 22, "call", "", "", true},
                                   {"ready", 23, "call", "job", "", false, "", true},
                                   {"_execute", 24, "call", "self", "", false, "", true},
                                   {"RuntimeError", 25, "call", "", "", true},
                                   {"h", 28, "call", "", "", true},
                                   {"getcwd", 28, "call", "os", "", false, "", true},
                                   {"Worker", 32, "call", "", "", true},
                                   {"run", 33, "uses", "worker"},
                               }));
  EXPECT_EQ(digest_of(result, "pkg.sample.Worker.run"),
            "for attempt in range(MAX_RETRIES):\nif job.ready():\nreturn self._execute(job)\n"
            "raise RuntimeError(\"not ready\")");
  EXPECT_EQ(digest_of(result, "pkg.sample.Worker.__init__"), std::nullopt);
}

TEST(Golden, JavaScript) {
  const auto result = parse_fixture("sample.js", "javascript", "src/sample.js");
  // Both properties of the object become variables with this same line as their text. They sit
  // directly under the file, as `src.sample.retries`, and `config` itself gives no symbol.
  const std::string config_line = "const config = { retries: 3, onError: handleError };";
  // A const holding an arrow function, `double`, counts as a function and not as a variable.
  // Members follow their class in the exported flag: `save` is true because `Store` is exported,
  // while `get` in the plain class `Cache` is false, though neither method line has a marker of
  // its own.
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"function", "greet", "src.sample.greet", 7, 9, "export function greet(name) {", true, kNone},
                {"function", "helper", "src.sample.helper", 11, 14, "function helper(items) {", false, kNone},
                {"function", "double", "src.sample.double", 16, 16, "export const double = (x) => x * 2;",
                 true, kNone},
                {"class", "Cache", "src.sample.Cache", 18, 23, "class Cache {", false, kNone},
                {"method", "get", "src.sample.Cache.get", 20, 22, "get(key) {", false, "Looks a key up."},
                {"class", "Store", "src.sample.Store", 25, 29, "export default class Store extends Cache {",
                 true, kNone},
                {"method", "save", "src.sample.Store.save", 26, 28, "save(value) {", true, kNone},
                {"variable", "retries", "src.sample.retries", 31, 31, config_line, false, kNone},
                {"variable", "onError", "src.sample.onError", 31, 31, config_line, false, kNone},
            }));
  // What a call goes through is kept as written, so `this.store` stays whole. Reading a property
  // without calling it, as in `items.length`, is a use. The superclass gives an `extends` row on
  // the line of the class.
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"readFile", 1, "import"},
                                   {"fs", 1, "import_module"},
                                   {"forEach", 12, "call", "items", "", false, "", true},
                                   {"log", 12, "call", "console", "", false, "", true},
                                   {"length", 13, "uses", "items"},
                                   {"get", 21, "call", "this.store", "", false, "", true},
                                   {"Cache", 25, "extends"},
                                   {"helper", 27, "call", "", "", true},
                               }));
}

TEST(Golden, TypeScript) {
  const auto result = parse_fixture("service.ts", "typescript", "src/service.ts");
  // The flag is decided per declaration: `hidden` is exported and true although its namespace
  // `Internal` is not. Members of an exported class count as public without a keyword, the
  // constructor included.
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"interface", "User", "src.service.User", 3, 6, "export interface User {", true, kNone},
                {"type", "UserId", "src.service.UserId", 8, 8, "export type UserId = number;", true, kNone},
                {"enum", "Role", "src.service.Role", 10, 13, "export enum Role {", true, kNone},
                {"class", "UserService", "src.service.UserService", 16, 23,
                 "export class UserService implements Loader<User> {", true, kNone},
                {"method", "constructor", "src.service.UserService.constructor", 17, 17,
                 "constructor(private repo: Repository) {}", true, kNone},
                {"method", "load", "src.service.UserService.load", 19, 22,
                 "async load(id: UserId): Promise<User | undefined> {", true, kNone},
                {"class", "Base", "src.service.Base", 25, 27, "export abstract class Base {", true, kNone},
                {"module", "Internal", "src.service.Internal", 29, 31, "namespace Internal {", false, kNone},
                {"function", "hidden", "src.service.Internal.hidden", 30, 30,
                 "export function hidden(): void {}", true, kNone},
                {"function", "local", "src.service.local", 33, 35, "function local(user: User): string {",
                 false, kNone},
            }));
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"Repository", 1, "import"},
                                   {"./repository", 1, "import_module"},
                                   {"User", 3, "type"},
                                   {"UserId", 8, "type"},
                                   {"UserService", 16, "type"},
                                   {"Loader", 16, "implements"},
                                   {"User", 16, "type"},
                                   {"Repository", 17, "type"},
                                   {"UserId", 19, "type"},
                                   {"Promise", 19, "type"},
                                   {"User", 19, "type"},
                                   {"find", 20, "call", "this.repo", "", false, "Repository", true},
                                   {"Base", 25, "type"},
                                   {"User", 33, "type"},
                                   {"name", 34, "uses", "user"},
                               }));
}

TEST(Golden, Tsx) {
  const auto result = parse_fixture("App.tsx", "tsx", "src/App.tsx");
  // `App` is an arrow function held by an exported const and is listed as a function, as in plain
  // JavaScript. `Header` has its doc text from the comment before it, which is not part of its
  // line range.
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"type", "Props", "src.App.Props", 3, 3, "type Props = { title: string };", false, kNone},
                {"function", "Header", "src.App.Header", 6, 8, "function Header({ title }: Props) {", false,
                 "Renders the header."},
                {"function", "App", "src.App.App", 10, 17, "export const App = () => {", true, kNone},
            }));
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"React", 1, "import"},
                                   {"react", 1, "import_module", "React"},
                                   {"Props", 3, "type"},
                                   {"Props", 6, "type"},
                                   {"useState", 11, "call", "React", "", false, "", true},
                                   // What a method is called through, when it is a name the file
                                   // imports: a class there would be used by the call.
                                   {"React", 11, "uses"},
                                   {"setCount", 13, "call", "", "", true},
                                   {"String", 14, "call", "", "", true},
                               }));
}

// Methods and fields are named by their own names, not by the class type written before them.
TEST(Golden, Java) {
  const auto result = parse_fixture("OrderService.java", "java", "src/com/acme/OrderService.java");
  // The path already ends in the file name, so the class repeats it, and the constructor, which is
  // named after its class, repeats it once more:
  // `src.com.acme.OrderService.OrderService.OrderService`.
  const std::string p = "src.com.acme.OrderService";
  // Only `public` sets the flag. Private fields, members without a modifier and the protected
  // method `all` are all false, and so is `start`, which has no modifier on its own line. The enum
  // is one symbol, without rows for `OPEN` and `CLOSED`.
  EXPECT_EQ(
      summarise(result.symbols),
      (std::vector<ExpectedSymbol>{
          {"class", "OrderService", p + ".OrderService", 9, 32,
           "public class OrderService extends BaseService implements Service {", true, "Handles orders."},
          {"variable", "orders", p + ".OrderService.orders", 10, 10,
           "private final Map<String, Order> orders;", false, kNone},
          {"variable", "name", p + ".OrderService.name", 11, 11, "private String name;", false, kNone},
          {"variable", "count", p + ".OrderService.count", 12, 12, "int count = 0;", false, kNone},
          {"method", "OrderService", p + ".OrderService.OrderService", 16, 18,
           "public OrderService(Map<String, Order> orders) {", true, "Creates the service."},
          {"method", "find", p + ".OrderService.find", 21, 23, "public Order find(String id) {", true,
           "Finds an order."},
          {"method", "describe", p + ".OrderService.describe", 25, 27, "String describe() {", false, kNone},
          {"method", "all", p + ".OrderService.all", 29, 31, "protected List<Order> all() {", false, kNone},
          {"interface", "Service", p + ".Service", 34, 36, "interface Service {", false, kNone},
          {"method", "start", p + ".Service.start", 35, 35, "void start();", false, kNone},
          {"enum", "Status", p + ".Status", 38, 38, "enum Status { OPEN, CLOSED }", false, kNone},
      }));
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"List", 3, "import"},
                                   {"Map", 4, "import"},
                                   {"BaseService", 9, "extends"},
                                   {"Service", 9, "implements"},
                                   {"Map", 10, "type"},
                                   {"String", 10, "type"},
                                   {"Order", 10, "type"},
                                   {"String", 11, "type"},
                                   {"Map", 16, "type"},
                                   {"String", 16, "type"},
                                   {"Order", 16, "type"},
                                   {"Order", 21, "type"},
                                   {"String", 21, "type"},
                                   {"get", 22, "call", "orders", "", false, "", true},
                                   {"String", 25, "type"},
                                   {"trim", 26, "call", "name", "", false, "", true},
                                   {"List", 29, "type"},
                                   {"Order", 29, "type"},
                                   {"copyOf", 30, "call", "List", "", false, "", true},
                                   {"values", 30, "call", "orders", "", false, "", true},
                               }));
}

TEST(Golden, Go) {
  const auto result = parse_fixture("store.go", "go", "pkg/store/store.go");
  // The directory and the file are both called `store`, so the name appears twice here and a third
  // time, capitalised, for the struct.
  const std::string p = "pkg.store.store";
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"class", "Store", p + ".Store", 10, 13, "type Store struct {", true,
                 "Store keeps items. It is safe for one goroutine."},
                {"variable", "Items", p + ".Store.Items", 11, 11, "Items []string", true, kNone},
                {"variable", "count", p + ".Store.count", 12, 12, "count int", false, kNone},
                {"function", "NewStore", p + ".NewStore", 16, 18, "func NewStore() *Store {", true,
                 "NewStore makes an empty store."},
                {"method", "Add", p + ".Store.Add", 23, 29, "func (s *Store) Add(item string) {", true,
                 "Add appends an item.  Empty items are ignored."},
                {"function", "helper", p + ".helper", 31, 31, "func helper() {}", false, kNone},
            }));
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"fmt", 3, "import_module"},
                                   {"strings", 3, "import_module"},
                                   {"Store", 10, "type"},
                                   {"string", 11, "type"},
                                   {"int", 12, "type"},
                                   {"Store", 16, "type"},
                                   {"Store", 17, "type"},
                                   {"Store", 23, "type"},
                                   {"string", 23, "type"},
                                   {"TrimSpace", 24, "call", "strings", "", false, "", true},
                                   {"append", 27, "call", "", "", true},
                                   {"Items", 27, "uses", "s"},
                                   {"Println", 28, "call", "fmt", "", false, "", true},
                                   {"len", 28, "call", "", "", true},
                                   {"Items", 28, "uses", "s"},
                               }));
  // Lines that hold only a closing brace are left out, so `return` is followed directly by the
  // assignment. The opening brace stays, as it shares its line with the `if`.
  EXPECT_EQ(digest_of(result, p + ".Store.Add"),
            "if strings.TrimSpace(item) == \"\" {\nreturn\ns.Items = append(s.Items, item)\n"
            "fmt.Println(len(s.Items))");
}

// A declaration's attributes belong to its node, so its first line is the attribute line.
TEST(Golden, CSharp) {
  const auto result = parse_fixture("OrdersController.cs", "csharp", "src/Api/OrdersController.cs");
  // The namespace declared in the file comes after the path, and the module symbol for `Shop` has
  // exactly this name.
  const std::string p = "src.Api.OrdersController.Shop";
  // The flag is not read from the line shown: `Get` and `Update` both start with an attribute, yet
  // the first is true and the second false, so it has to come from the modifiers on a later line.
  // The property `Current` is a variable like the fields beside it.
  EXPECT_EQ(
      summarise(result.symbols),
      (std::vector<ExpectedSymbol>{
          {"module", "Shop", p, 4, 33, "namespace Shop", false, kNone},
          {"class", "OrdersController", p + ".OrdersController", 9, 32, "[ApiController]", true,
           "Serves orders."},
          {"variable", "_repo", p + ".OrdersController._repo", 12, 12, "private readonly Repository _repo;",
           false, kNone},
          {"variable", "Count", p + ".OrdersController.Count", 13, 13, "public int Count;", true, kNone},
          {"variable", "Current", p + ".OrdersController.Current", 15, 15,
           "public Order Current { get; set; }", true, kNone},
          {"method", "Get", p + ".OrdersController.Get", 19, 23, "[HttpGet(\"{id}\")]", true,
           "Gets one order. name=\"id\">The order id."},
          {"method", "Update", p + ".OrdersController.Update", 25, 29, "[HttpPut]", false, kNone},
          {"method", "Dispose", p + ".OrdersController.Dispose", 31, 31, "public void Dispose() { }", true,
           kNone},
      }));
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"System", 1, "import"},
                                   {"System.Collections.Generic", 2, "import"},
                                   {"Generic", 2, "import"},
                                   {"ControllerBase", 10, "extends"},
                                   {"IDisposable", 10, "implements"},
                                   {"Find", 22, "call", "_repo", "", false, "", true},
                                   {"WriteLine", 28, "call", "Console", "", false, "", true},
                               }));
}

// A type's impl blocks add their members to the type, however many there are.
TEST(Golden, Rust) {
  const auto result = parse_fixture("store.rs", "rust", "src/store.rs");
  const std::string p = "src.store";
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"class", "Store", p + ".Store", 7, 9, "pub struct Store {", true, kNone},
                {"variable", "items", p + ".Store.items", 8, 8, "items: HashMap<String, u32>,", false, kNone},
                {"function", "new", p + ".Store.new", 13, 15, "pub fn new() -> Self {", true,
                 "Makes an empty store."},
                {"function", "add", p + ".Store.add", 21, 23, "pub(crate) fn add(&mut self, key: &str) {",
                 true, "Adds one item."},
                {"function", "fmt", p + ".Store.fmt", 27, 29,
                 "fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {", false, kNone},
                {"interface", "Named", p + ".Named", 32, 34, "pub trait Named {", true, kNone},
                {"variable", "LIMIT", p + ".LIMIT", 36, 36, "const LIMIT: u32 = 10;", false, kNone},
                {"module", "tests", p + ".tests", 38, 38, "mod tests {}", false, kNone},
            }));
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"HashMap", 1, "import"},
                                   {"std::collections", 1, "import_module"},
                                   {"fmt", 2, "import"},
                                   {"std", 2, "import_module"},
                                   {"Store", 7, "type"},
                                   {"HashMap", 8, "type"},
                                   {"String", 8, "type"},
                                   {"Store", 11, "type"},
                                   {"Self", 13, "type"},
                                   {"Store", 14, "type"},
                                   {"new", 14, "call", "HashMap"},
                                   {"Store", 18, "type"},
                                   {"insert", 22, "call", "self.items", "", false, "HashMap", true},
                                   {"to_string", 22, "call", "key", "", false, "", true},
                                   {"Display", 26, "implements", "fmt", "Store"},
                                   {"Store", 26, "type"},
                                   {"Formatter", 27, "type"},
                                   {"Result", 27, "type"},
                                   {"len", 28, "call", "self.items", "", false, "", true},
                                   {"Named", 32, "type"},
                                   {"String", 33, "type"},
                               }));
}

TEST(Golden, Ruby) {
  const auto result = parse_fixture("invoice.rb", "ruby", "lib/billing/invoice.rb");
  const std::string p = "lib.billing.invoice.Billing";
  // `recalc` is false although its own line has no modifier, so the flag depends on what comes
  // before it in the class body. `def self.build` is listed as plain `build`, a method like the
  // others. The two spaces in the doc text of `Invoice` are part of the expected value.
  EXPECT_EQ(
      summarise(result.symbols),
      (std::vector<ExpectedSymbol>{
          {"module", "Billing", p, 4, 30, "module Billing", true, kNone},
          {"class", "Invoice", p + ".Invoice", 8, 29, "class Invoice < Base", true,
           "An invoice.  Holds lines."},
          {"method", "initialize", p + ".Invoice.initialize", 9, 11, "def initialize(lines)", true, kNone},
          {"method", "total", p + ".Invoice.total", 14, 16, "def total", true, "Total of all lines."},
          {"method", "recalc", p + ".Invoice.recalc", 20, 22, "def recalc", false, kNone},
          {"method", "build", p + ".Invoice.build", 26, 28, "def self.build(data)", true, kNone},
      }));
  // `require` and `new` are plain call rows with both flags false, unlike bare calls in the other
  // samples. `sum` names nothing that it goes through, yet its last flag is true: it is called on
  // something that the row does not spell out.
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"require", 2, "call"},
                                   {"Base", 8, "extends"},
                                   {"sum", 15, "call", "", "", false, "", true},
                                   {"amount", 15, "call", "line", "", false, "", true},
                                   {"round", 21, "call", "total", "", false, "", true},
                                   {"new", 27, "call"},
                                   {"parse", 27, "call", "JSON", "", false, "", true},
                               }));
}

TEST(Golden, Php) {
  const auto result = parse_fixture("Cart.php", "php", "src/Cart.php");
  const std::string p = "src.Cart";
  // Without a modifier a PHP method is public, so `total` is true like `add`. Properties lose
  // their `$` in the name and keep it in the line text. The trait `Discounts` is listed as an
  // interface, the same as `Billable`.
  EXPECT_EQ(
      summarise(result.symbols),
      (std::vector<ExpectedSymbol>{
          {"class", "Cart", p + ".Cart", 10, 32, "class Cart", true, "A shopping cart."},
          {"variable", "items", p + ".Cart.items", 12, 12, "private array $items = [];", false, kNone},
          {"variable", "owner", p + ".Cart.owner", 13, 13, "protected $owner;", false, kNone},
          {"variable", "count", p + ".Cart.count", 14, 14, "public int $count = 0;", true, kNone},
          {"method", "add", p + ".Cart.add", 17, 21, "public function add(Item $item): void", true,
           "Adds an item."},
          {"method", "recount", p + ".Cart.recount", 23, 26, "private function recount()", false, kNone},
          {"method", "total", p + ".Cart.total", 28, 31, "function total()", true, kNone},
          {"function", "cart_helper", p + ".cart_helper", 34, 36, "function cart_helper() {", true, kNone},
          {"interface", "Billable", p + ".Billable", 38, 38, "interface Billable {}", true, kNone},
          {"interface", "Discounts", p + ".Discounts", 39, 39, "trait Discounts {}", true, kNone},
      }));
  EXPECT_EQ(result.references, (std::vector<ReferenceInfo>{
                                   {"recount", 20, "call", "$this", "", false, "", true},
                                   {"count", 25, "call", "", "", true},
                                   {"items", 25, "uses", "$this"},
                                   {"array_sum", 30, "call", "", "", true},
                                   {"array_map", 30, "call", "", "", true},
                                   {"items", 30, "uses", "$this"},
                               }));
}

// Every SQL symbol kind, on the statement names of the SQL grammar.
TEST(Golden, Sql) {
  const auto result = parse_fixture("schema.sql", "sql", "db/schema.sql");
  const std::string p = "db.schema";
  // Tables and views are classes, an index is a variable, and functions and triggers are
  // functions. The schema is dropped from the name: `sales.orders` becomes `db.schema.orders`. SQL
  // has no private names here, so the flag is true in all the rows.
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"class", "customers", p + ".customers", 2, 5, "CREATE TABLE customers (", true, kNone},
                {"class", "orders", p + ".orders", 7, 10, "CREATE TABLE sales.orders (", true, kNone},
                {"class", "active_customers", p + ".active_customers", 12, 13,
                 "CREATE VIEW active_customers AS", true, kNone},
                {"variable", "idx_orders_customer", p + ".idx_orders_customer", 15, 15,
                 "CREATE INDEX idx_orders_customer ON sales.orders (customer_id);", true, kNone},
                {"function", "order_count", p + ".order_count", 17, 19,
                 "CREATE FUNCTION order_count(cid INT) RETURNS INT AS $$", true, kNone},
                {"function", "orders_audit", p + ".orders_audit", 21, 22,
                 "CREATE TRIGGER orders_audit AFTER INSERT ON sales.orders", true, kNone},
            }));
  // The index and the trigger name the table they belong to, but SQL statements give no
  // references.
  EXPECT_TRUE(result.references.empty());
  // Only the text between the `$$` marks counts as the body of the function.
  EXPECT_EQ(digest_of(result, p + ".order_count"),
            "SELECT count(*) FROM sales.orders WHERE customer_id = cid;");
  // A trigger has no such marks; its digest is what follows the first line of the statement.
  EXPECT_EQ(digest_of(result, p + ".orders_audit"), "FOR EACH ROW EXECUTE FUNCTION audit()");
}

TEST(Golden, Json) {
  const auto result = parse_fixture("app.json", "json", "config/app.json");
  const std::string p = "config.app";
  // Two keys share this line, so `id` and `enabled` have the same text and the same line number.
  // The trailing comma belongs to the line and stays.
  const std::string plugin_line = "{\"id\": \"auth\", \"enabled\": true},";
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"variable", "name", p + ".name", 2, 2, "\"name\": \"shop\",", false, kNone},
                {"variable", "server", p + ".server", 3, 6, "\"server\": {", false, kNone},
                {"variable", "port", p + ".server.port", 4, 4, "\"port\": 8080,", false, kNone},
                {"variable", "hosts", p + ".server.hosts", 5, 5, "\"hosts\": [\"a\", \"b\"]", false, kNone},
                {"variable", "plugins", p + ".plugins", 7, 10, "\"plugins\": [", false, kNone},
                {"variable", "id", p + ".plugins.id", 8, 8, plugin_line, false, kNone},
                {"variable", "enabled", p + ".plugins.enabled", 8, 8, plugin_line, false, kNone},
                {"variable", "", p + ".", 11, 11, "\"\": 0", false, kNone},
            }));
  EXPECT_TRUE(result.references.empty());
}

TEST(Golden, Yaml) {
  const auto result = parse_fixture("compose.yaml", "yaml", "deploy/compose.yaml");
  const std::string p = "deploy.compose";
  // The anchor `&defaults` is a symbol of its own, a constant below the key on the same line,
  // which gives `defaults.defaults`. The merge key `<<` is kept as an ordinary name and occurs
  // once under each service, so the qualified names still differ. Quotes around a key are removed
  // from its name but stay in the line text, as with `'worker'`.
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"variable", "defaults", p + ".defaults", 1, 3, "defaults: &defaults", false, kNone},
                {"constant", "defaults", p + ".defaults.defaults", 1, 1, "defaults: &defaults", false, kNone},
                {"variable", "image", p + ".defaults.image", 2, 2, "image: shop:latest", false, kNone},
                {"variable", "restart", p + ".defaults.restart", 3, 3, "restart: always", false, kNone},
                {"variable", "services", p + ".services", 4, 10, "services:", false, kNone},
                {"variable", "web", p + ".services.web", 5, 8, "web:", false, kNone},
                {"variable", "<<", p + ".services.web.<<", 6, 6, "<<: *defaults", false, kNone},
                {"variable", "ports", p + ".services.web.ports", 7, 8, "ports:", false, kNone},
                {"variable", "worker", p + ".services.worker", 9, 10, "'worker':", false, kNone},
                {"variable", "<<", p + ".services.worker.<<", 10, 10, "<<: *defaults", false, kNone},
                {"variable", "quoted key", p + ".quoted key", 11, 11, "\"quoted key\": yes", false, kNone},
            }));
  EXPECT_EQ(result.references,
            (std::vector<ReferenceInfo>{{"defaults", 6, "call"}, {"defaults", 10, "call"}}));
}

TEST(Golden, Toml) {
  const auto result = parse_fixture("settings.toml", "toml", "config/settings.toml");
  const std::string p = "config.settings";
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"variable", "title", p + ".title", 1, 1, "title = \"shop\"", false, kNone},
                {"variable", "quoted key", p + ".quoted key", 2, 2, "\"quoted key\" = 1", false, kNone},
                {"variable", "a.b", p + ".a.b", 3, 3, "a.b = 2", false, kNone},
                {"class", "server", p + ".server", 5, 8, "[server]", false, kNone},
                {"variable", "port", p + ".server.port", 6, 6, "port = 8080", false, kNone},
                {"class", "server.limits", p + ".server.limits", 8, 11, "[server.limits]", false, kNone},
                {"variable", "max", p + ".server.limits.max", 9, 9, "max = 10", false, kNone},
                {"class", "products", p + ".products", 11, 14, "[[products]]", false, kNone},
                {"variable", "name", p + ".products.name", 12, 12, "name = \"one\"", false, kNone},
            }));
  EXPECT_TRUE(result.references.empty());
}

TEST(Golden, Xml) {
  const auto result = parse_fixture("app.xml", "xml", "config/app.xml");
  const std::string p = "config.app";
  // Elements become variables nested like the document, with the root `config` as part of the
  // names. Attributes give no symbols: `port` and `name` are visible only in the line text. The
  // element without content, `feature`, is listed like the others.
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"variable", "config", p + ".config", 2, 8, "<config>", false, kNone},
                {"variable", "server", p + ".config.server", 3, 5, "<server port=\"8080\">", false, kNone},
                {"variable", "host", p + ".config.server.host", 4, 4, "<host>localhost</host>", false, kNone},
                {"variable", "feature", p + ".config.feature", 6, 6, "<feature name=\"a\"/>", false, kNone},
            }));
  EXPECT_TRUE(result.references.empty());
}

TEST(Golden, Markdown) {
  const auto result = parse_fixture("guide.md", "markdown", "docs/guide.md");
  const std::string p = "docs.guide";
  // Headings are listed as functions, and their level does not nest them: `Install` is a
  // second-level heading below `Guide`, yet its name is `docs.guide.Install`. The name drops the
  // `#` signs, while the line text keeps them. Each range runs from the heading to the line after
  // it and does not reach the next heading.
  EXPECT_EQ(summarise(result.symbols),
            (std::vector<ExpectedSymbol>{
                {"function", "Guide", p + ".Guide", 1, 2, "# Guide", true, kNone},
                {"function", "Install", p + ".Install", 5, 6, "## Install", true, kNone},
                {"function", "Usage", p + ".Usage", 9, 10, "## Usage", true, kNone},
            }));
  EXPECT_TRUE(result.references.empty());
}

}  // namespace
}  // namespace halvet_mordane::engines
