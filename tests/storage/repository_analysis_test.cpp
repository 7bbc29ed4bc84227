/*
 * Checks which symbols get_dead_code lists as unused, in what order, and how the listing is cut
 * into pages. The first group of tests writes files, symbols and edges straight into an index, so
 * each expected name follows from a few hand-made rows. One of them also counts the SQL statements
 * the connection runs, to show that pages are served from a listing already read until some
 * connection writes. The last test takes the opposite route: it writes small source trees per
 * language, indexes them for real, and compares the names listed with those planted as dead.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_queries_index.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::storage {
namespace {

using testing::QueryIndex;

// Keeps the order of the page, so a test that compares the result directly also checks the sort
// order. Total count and truncation are not carried over and need their own checks.
std::vector<std::string> names_of(const Page<DeadSymbol>& page) {
  std::vector<std::string> names;
  for (const DeadSymbol& symbol : page.items) names.push_back(symbol.name);
  return names;
}

// GoogleTest builds a new fixture for each test, so rows and ids from one test never reach the
// next, and totals can be stated as exact numbers.
class DeadCodeTest : public ::testing::Test {
 protected:
  // Holds the database that the tests fill by hand; its repository is the one queried, and its
  // database path lets a test open a second connection to the same data.
  QueryIndex index;
};

// Each row stands for one rule. Rows beside it differ in a single respect where possible, such as
// main against Main, so a wrong result points at the rule that changed.
TEST_F(DeadCodeTest, ReportsUnreferencedProductionSymbolsOnly) {
  const std::int64_t core = index.component("core");
  // The one file here that is given a component, which is what makes the filtered count further
  // down differ from the full one.
  const std::int64_t app = index.file("src/app.py", "python", core);
  const std::int64_t tests = index.file("tests/test_app.py");
  const std::int64_t docs = index.file("docs/guide.md", "markdown");
  const std::int64_t schema = index.file("db/schema.sql", "sql");

  // Its sole reference comes from a test file. That still counts as a use, so the name must be
  // missing from the listing.
  const std::int64_t used_by_test = index.symbol(app, "used_by_test", "function", 1, 2);
  index.symbol(app, "unused", "function", 3, 4);
  index.symbol(app, "main", "function", 5, 5);
  // Differs from the entry point above by case alone and is listed, so the name has to be matched
  // case-sensitively. A LIKE comparison, which ignores ASCII case by default in SQLite, would drop
  // it.
  index.symbol(app, "Main", "function", 6, 6);
  index.symbol(app, "__init__", "method", 7, 7);
  // The shortest name with two underscores at each end that do not overlap, so it is left out just
  // as __init__ is. The next name has three underscores, where the two pairs would share one, and
  // it is listed; __private lacks the closing pair and is listed too.
  index.symbol(app, "____", "function", 8, 8);
  index.symbol(app, "___", "function", 9, 9);
  index.symbol(app, "__private", "function", 10, 10);
  // Constants and variables are left out whatever refers to them, while the class, interface and
  // import rows below are listed when nothing does.
  index.symbol(app, "LIMIT", "constant", 11, 11);
  index.symbol(app, "counter", "variable", 12, 12);
  index.symbol(app, "Shape", "class", 13, 20);
  index.symbol(app, "Drawable", "interface", 21, 22);
  index.symbol(app, "os", "import", 23, 23);
  // The trailing true marks the symbol as exported, which keeps it out although no edge points at
  // it.
  index.symbol(app, "exported", "function", 24, 24, true);
  // Nothing refers to this function either; it is missing from the result because its file is a
  // test file.
  const std::int64_t test_fn = index.symbol(tests, "test_it");
  // The edge runs from the first symbol to the second, so it is the second one that counts as
  // used.
  index.edge(test_fn, used_by_test);
  // A heading in a markdown file is not reported, yet the table in the SQL file below is. The
  // language of the file therefore matters, and not just the kind of the symbol.
  index.symbol(docs, "Heading", "module");
  index.symbol(schema, "users", "class");

  const Page<DeadSymbol> page = index.repo().get_dead_code();
  // Paths sort first, so users from db/schema.sql comes before everything in src/app.py although
  // its row was inserted last. Within src/app.py the start line decides.
  EXPECT_EQ(names_of(page), (std::vector<std::string>{"users", "unused", "Main", "___", "__private", "Shape",
                                                      "Drawable", "os"}));
  EXPECT_EQ(page.total_count, 8);
  EXPECT_FALSE(page.truncated);
  EXPECT_EQ(page.items[1],
            (DeadSymbol{std::to_string(app) + ".unused.3", "unused", "function", "src/app.py", 3}));

  // Seven of the eight symbols lie in src/app.py; users drops out because its file was given no
  // component.
  EXPECT_EQ(index.repo().get_dead_code("core").total_count, 7);
  // An empty component name means no filter, not a search for files without a component, which
  // would have found users alone.
  EXPECT_EQ(index.repo().get_dead_code("").total_count, 8);
  // An unknown component gives an empty, untruncated page and not an error.
  const Page<DeadSymbol> none = index.repo().get_dead_code("nowhere");
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total_count, 0);
  EXPECT_FALSE(none.truncated);
}

// The file b.py is created before a.py and b2 before b1, so neither row ids nor insertion order
// could produce the expected order by accident.
TEST_F(DeadCodeTest, PagesByPathThenLine) {
  const std::int64_t b = index.file("b.py");
  const std::int64_t a = index.file("a.py");
  index.symbol(b, "b2", "function", 9, 9);
  index.symbol(b, "b1", "function", 1, 1);
  index.symbol(a, "a1", "function", 5, 5);

  // One page request with the names it must return and whether rows remain after it.
  struct Case {
    std::int64_t limit;
    std::int64_t offset;
    std::vector<std::string> names;
    bool truncated;
  };
  // With three symbols in all, limit 2 at offset 0 leaves b2 over and is truncated, while limit 2
  // at offset 2 reaches the end and is not. Limit 0 returns nothing but is truncated, since rows
  // exist beyond it. An offset at or past the end gives an empty page with nothing left to fetch.
  const std::vector<Case> cases = {
      {3, 0, {"a1", "b1", "b2"}, false},
      {2, 0, {"a1", "b1"}, true},
      {2, 2, {"b2"}, false},
      {0, 0, {}, true},
      {5, 3, {}, false},
      {5, 9, {}, false},
  };
  for (const Case& c : cases) {
    const Page<DeadSymbol> page = index.repo().get_dead_code("", c.limit, c.offset);
    EXPECT_EQ(names_of(page), c.names) << c.limit << "/" << c.offset;
    // The total counts the whole listing and not the page, so it stays at 3 even where the page is
    // empty.
    EXPECT_EQ(page.total_count, 3);
    EXPECT_EQ(page.truncated, c.truncated) << c.limit << "/" << c.offset;
  }
}

// The statements a connection runs while it lives, by their text.
class StatementLog {
 public:
  // Registers this object's address with SQLite, so the log must not move and must be destroyed
  // before the connection closes. A connection has one trace callback at a time; registering here
  // replaces whatever was set before.
  explicit StatementLog(Database& db) : connection_(db.connection()) {
    sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  // An empty event mask and a null callback switch tracing off. Without this, the next statement
  // would call back into a destroyed object.
  ~StatementLog() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  // A copy would share the connection, and destroying it would end the tracing of the original,
  // while SQLite would go on writing to the original's address until then.
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // How many of them read the dead-code listing.
  int listings() const {
    // Recognises the listing by a fragment of its SQL text. If that query is reworded, this
    // fragment has to follow, or the count stays at zero whatever the repository runs.
    return static_cast<int>(std::count_if(texts_.begin(), texts_.end(), [](const std::string& text) {
      return text.find("FROM symbols s JOIN files f") != std::string::npos;
    }));
  }

 private:
  // Being static, it matches the C callback signature and gets the object back through the context
  // pointer. For statement events the last argument is the SQL text with its placeholders not
  // filled in; it is copied into a string because SQLite owns the buffer.
  static int on_statement(unsigned, void* self, void*, void* text) {
    static_cast<StatementLog*>(self)->texts_.emplace_back(static_cast<const char*>(text));
    return 0;
  }

  // Borrowed from the database and never closed here.
  sqlite3* connection_;
  std::vector<std::string> texts_;
};

// Goes through three stages on one repository: a first full read, pages that must not read again,
// then writes that must each make the next call read anew.
TEST_F(DeadCodeTest, PagesAreSlicesOfOneListingReadAgainOnlyAfterAWrite) {
  const std::int64_t core = index.component("core");
  const std::int64_t a = index.file("src/a.py", "python", core);
  const std::int64_t b = index.file("src/b.py");
  const std::int64_t caller_file = index.file("tests/test_b.py");
  index.symbol(b, "b_late", "function", 9, 9);
  const std::int64_t b_first = index.symbol(b, "b_first", "function", 2, 2);
  index.symbol(b, "b_second", "function", 2, 3);  // the same line: the order of the statement's scan
  const std::int64_t a1 = index.symbol(a, "a1", "function", 5, 5);
  const std::int64_t caller = index.symbol(caller_file, "test_b");

  const std::vector<std::string> all = {"a1", "b_first", "b_second", "b_late"};
  // This first call reads the listing. It has to come before the log starts, since the zero
  // expected below covers just the calls made after it.
  EXPECT_EQ(names_of(index.repo().get_dead_code("", 100, 0)), all);
  {
    // The inner scope ends the tracing before the writes that follow, where reading the listing
    // again is expected.
    StatementLog log(index.db());
    // Walks the four names one at a time and then one step past the end. Offset 3 returns b_late
    // with nothing after it, so truncated is true for offsets 0 to 2 only; offset 4 gives an empty
    // page whose total is still 4.
    for (std::int64_t offset = 0; offset < 5; ++offset) {
      const Page<DeadSymbol> page = index.repo().get_dead_code("", 1, offset);
      EXPECT_EQ(page.total_count, 4);
      EXPECT_EQ(names_of(page), offset < 4 ? std::vector<std::string>{all[static_cast<std::size_t>(offset)]}
                                           : std::vector<std::string>{});
      EXPECT_EQ(page.truncated, offset < 3);
    }
    EXPECT_EQ(log.listings(), 0);
    // A component's listing is its own, read once too.
    EXPECT_EQ(names_of(index.repo().get_dead_code("core", 10, 0)), std::vector<std::string>{"a1"});
    EXPECT_EQ(names_of(index.repo().get_dead_code("core", 10, 0)), std::vector<std::string>{"a1"});
    // The first request for the component reads once and the second adds nothing. A count of
    // exactly one also shows that the log does recognise the listing statement, which the zero
    // above could not show by itself.
    EXPECT_EQ(log.listings(), 1);
  }

  // A write of this connection, then one of another, as another process makes it.
  index.edge(caller, b_first);
  // The new edge gives b_first a caller, so it must vanish at once; a listing kept across the
  // write would still show it.
  EXPECT_EQ(names_of(index.repo().get_dead_code("", 100, 0)),
            (std::vector<std::string>{"a1", "b_second", "b_late"}));
  // A separate connection to the same database path, so the repository under test gets no notice
  // of the write through its own objects and has to find the change in the database.
  const auto other = std::make_shared<Database>(index.repo().db_path());
  other->connect();
  other->execute("UPDATE symbols SET is_export = 1 WHERE id = ?", {a1});
  EXPECT_EQ(names_of(index.repo().get_dead_code("", 100, 0)),
            (std::vector<std::string>{"b_second", "b_late"}));
  // The component's listing was held separately and contained a1 alone. It must be dropped by the
  // same write, not just the unfiltered one.
  EXPECT_EQ(index.repo().get_dead_code("core", 10, 0).total_count, 0);
  other->close();
}

// Where the symbol table of the same state is held, the listing leaves out the test for interface
// members in an index without interfaces: the listing must be the one without that shortcut.
TEST_F(DeadCodeTest, TheListingIsTheSameWhetherTheSymbolTableIsHeldOrNot) {
  const std::int64_t shapes = index.file("src/shapes.ts", "typescript");
  const std::int64_t circle = index.file("src/circle.py");
  const std::int64_t shape = index.symbol(shapes, "Shape", "interface", 1, 5, false, "shapes.Shape");
  const std::int64_t member = index.symbol(shapes, "draw", "method", 2, 2, false, "shapes.Shape.draw");
  index.symbol(circle, "Circle", "class", 1, 9, false, "circle.Circle");
  // Shares the name draw with the member of the interface, although it is in another file and
  // language and no edge joins the two. That match by name is what keeps it out of the first
  // listing.
  index.symbol(circle, "draw", "function", 2, 3, false, "circle.Circle.draw");
  index.symbol(circle, "unused", "function", 5, 6, false, "circle.Circle.unused");
  // Opens a new connection and repository for each call, so nothing held from an earlier call or
  // from the fixture can decide the result.
  const auto listing = [&](bool table_held) {
    auto db = std::make_shared<Database>(index.repo().db_path());
    db->connect();
    Repository repo(db, index.root());
    // The search is made for its side effect of loading the symbol table, and its result is
    // dropped. It has to run before the listing, which is where the held table makes a difference.
    if (table_held) repo.search_symbols("%");
    std::vector<std::string> names = names_of(repo.get_dead_code("", 100, 0));
    db->close();
    return names;
  };
  // An interface declares the name: the function may implement it (the interface's own member is
  // listed: nothing refers to it).
  EXPECT_EQ(listing(false), (std::vector<std::string>{"Circle", "unused", "Shape", "draw"}));
  // The names were checked against fixed values just above, so comparing the two ways with each
  // other is enough here.
  EXPECT_EQ(listing(true), listing(false));
  // No interface is left: nothing keeps the function alive.
  index.db().execute("DELETE FROM symbols WHERE id IN (?, ?)", {shape, member});
  EXPECT_EQ(listing(false), (std::vector<std::string>{"Circle", "draw", "unused"}));
  EXPECT_EQ(listing(true), listing(false));
}

// A page is what LIMIT limit + 1 OFFSET offset would give of the listing: a negative limit bounds no
// rows (and keeps none), a negative offset skips none.
TEST_F(DeadCodeTest, PagesFollowTheStatementsRulesForEveryLimitAndOffset) {
  const std::int64_t file = index.file("a.py");
  for (const char* name : {"f1", "f2", "f3"})
    index.symbol(file, name, "function", name[1] - '0', name[1] - '0');
  // Adding one to this limit, or adding it to an offset above zero, overflows a signed 64-bit
  // integer, which is undefined behaviour in C++. The rows that use it demand a correct page
  // without such a sum.
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t limit;
    std::int64_t offset;
    std::vector<std::string> names;
    bool truncated;
  };
  // Truncated means that more rows came back than the limit allows. For limit 2 and offset -5 the
  // statement would use LIMIT 3 and skip nothing: three rows are more than two, so f1 and f2 are
  // kept and truncated is true. For limit -2 it would use LIMIT -1, which SQLite treats as no
  // bound; three rows exceed -2, yet none is kept.
  const std::vector<Case> cases = {
      {-1, 0, {}, true},  // LIMIT 0: no row, and none is fewer than -1
      {-2, 0, {}, true},  // no bound
      {2, -5, {"f1", "f2"}, true}, {kMost, 0, {"f1", "f2", "f3"}, false},
      {1, kMost, {}, false},       {kMost, kMost, {}, false},
      {1, 2, {"f3"}, false},
  };
  for (const Case& c : cases) {
    const Page<DeadSymbol> page = index.repo().get_dead_code("", c.limit, c.offset);
    EXPECT_EQ(names_of(page), c.names) << c.limit << "/" << c.offset;
    EXPECT_EQ(page.total_count, 3);
    EXPECT_EQ(page.truncated, c.truncated) << c.limit << "/" << c.offset;
  }
}

// Really unused code beside each form of use that leaves no plain call (a constructor, a protocol or
// trait method, an override, an implementation, a method or function handed on as a value, an init,
// an entry point, test code): `dead` names the only unused symbols of each repository.
struct LanguageCase {
  // Serves as the label of a failed check; the indexer is not given it.
  std::string language;
  // Pairs of a path relative to the repository root and the content to write there. Paths carry
  // meaning: helpers in tests/ or in a file such as shapes_test.go are not expected in the
  // listing.
  std::vector<std::pair<std::string, std::string>> files;
  // One entry for each symbol, so a name may repeat: the Go case holds reset twice because two
  // types each have an unused method of that name. The order is free, since both sides are sorted
  // before they are compared.
  std::vector<std::string> dead;
};

// To add a case, plant the unused symbol beside a used one of the same form and put its name in
// the dead list. Any other symbol that ends up listed fails the test, so helpers in the sample
// need a caller or must be visible outside, as with export in TypeScript, pub in Rust or a capital
// letter in Go.
const std::vector<LanguageCase>& language_cases() {
  // Built on first use and shared afterwards. Some expectations turn on one detail: _Policy is
  // dead as a class, but its _set_value is not, because x._set_value on an unknown receiver may
  // mean it. In _Handler, _on_event stays out since the base class lies outside the index and may
  // call it. Plain and deadPlainMethod are both expected, so a dead class does not hide its
  // methods. In Go, both area methods count as used because the interface sized asks for them,
  // while deadMethod on the same type does not.
  static const std::vector<LanguageCase> cases = {
      {"python",
       {{"src/app/service.py",
         "import threading\n\n\n"
         "def _dead_helper():\n    return 1\n\n\n"
         "class _Box:\n"
         "    def __init__(self, value):\n        self.value = value\n\n"
         "    def __eq__(self, other):\n        return self.value == other.value\n\n"
         "    def __enter__(self):\n        return self\n\n"
         "    def __exit__(self, *args):\n        return False\n\n"
         "    def _work(self):\n        return 2\n\n"
         "    def _on_done(self, result):\n        return result\n\n"
         "    def _dead_method(self):\n        return 0\n\n"
         "    def _start(self):\n"
         "        threading.Thread(target=self._work).start()\n"
         "        return _submit(callback=self._on_done)\n\n\n"
         "def _submit(callback):\n    return callback(1)\n\n\n"
         "def _background():\n    return 5\n\n\n"
         "class _Base:\n"
         "    def _render(self):\n        return ''\n\n"
         "    def _dead_in_base(self):\n        return 1\n\n\n"
         "class _Child(_Base):\n"
         "    def _render(self):\n        return 'child'\n\n"
         "    def _dead_in_child(self):\n        return 2\n\n\n"
         "class _Handler(threading.Thread):\n"
         "    def _on_event(self):\n        return 3\n\n\n"
         "def start():\n"
         "    threading.Thread(target=_background).start()\n"
         "    with _Box(1) as box:\n"
         "        box._start()\n"
         "        return _Child()._render(), _Handler()\n"},
        {"src/app/cli.py",
         "def _run_main():\n    return 3\n\n\n"
         "def _dead_never():\n    return 4\n\n\n"
         "if __name__ == \"__main__\":\n    _run_main()\n"},
        {"tests/conftest.py", "import pytest\n\n\n@pytest.fixture\ndef _shared():\n    return 2\n"},
        {"tests/test_service.py", "def test_start(_shared):\n    assert _shared == 2\n"},
        // Uses that are no call: a type written as a string, a subscript's element, a default, a
        // fallback, a function defined inside another and handed on, names in strings.
        {"src/app/values.py",
         "import typing as t\n\n\n"
         "class _Client:\n    pass\n\n\nclass _Basic:\n    pass\n\n\nclass _Context:\n    pass\n\n\n"
         "_Supported = t.Union[_Basic, _Context]\n\n\n"
         "def _fallback():\n    return 0\n\n\ndef _default_cb():\n    return 1\n\n\n"
         "def run(cb=_default_cb, handler=None, client: \"_Client\" = None):\n"
         "    handler = handler or _fallback\n    return cb() + handler()\n\n\n"
         "class _Policy:\n    def _set_value(self, key, value):\n        return key\n\n\n"
         "def csp_property(key):\n    return property(lambda x, v: x._set_value(key, v))\n\n\n"
         "def auth_property(name):\n    def _set_value(self, value):\n        return value\n\n"
         "    return property(lambda x: x.get(name), _set_value)\n\n\n"
         "class _Template:\n    def _module_async(self):\n        return 1\n\n"
         "    def _render(self):\n        return 2\n\n\n"
         "def make():\n    return _Template()\n\n\n"
         "def generate(obj):\n    getattr(obj, \"_render\")\n"
         "    return \"await template._module_async()\"\n"},
        // A method reached through a receiver of unknown type: the call binds one by a guess, and
        // the other may be the one meant.
        {"src/app/walkers.py",
         "class _Walker:\n    def _go(self):\n        return 1\n\n\n"
         "class _Runner:\n    def _go(self):\n        return 2\n\n\n"
         "def walkers():\n    return [_Walker(), _Runner()]\n"},
        {"src/app/drive.py", "def drive(x):\n    return x._go()\n"},
        // A name imported on one platform and defined on the other.
        {"src/app/_win.py", "def _console_stream():\n    return 1\n"},
        {"src/app/compat.py",
         "import sys\n\nif sys.platform.startswith(\"win\"):\n    from ._win import _console_stream\n"
         "else:\n\n    def _console_stream():\n        return None\n\n\n"
         "def get_stream():\n    return _console_stream()\n"},
        // Functions a decorator or a registry call receives, a property read as an attribute and a
        // function handed to another by name, beside a plain and a static method nobody uses.
        {"src/app/registry.py",
         "from flask import Flask\n\n"
         "app = Flask(__name__)\n"
         "dialects = {}\n\n\n"
         "def for_db(name):\n    return lambda fn: dialects.setdefault(name, fn)\n\n\n"
         "@for_db(\"sqlite\")\ndef _sqlite_dialect():\n    return 1\n\n\n"
         "@app.route(\"/\")\ndef _index():\n    return \"index\"\n\n\n"
         "def _view():\n    return \"view\"\n\n\n"
         "app.add_url_rule(\"/view\", view_func=_view)\n\n\n"
         "def _by_name(item):\n    return item.name\n\n\n"
         "def _dead_unregistered():\n    return 0\n\n\n"
         "class _Account:\n"
         "    @property\n    def _balance(self):\n        return 1\n\n"
         "    @staticmethod\n    def _dead_static():\n        return 2\n\n\n"
         "def report(account: _Account, items):\n    return account._balance, sorted(items, "
         "key=_by_name)\n"},
        // A class whose base's base lies outside the index may override any of its methods; a class
        // with no base overrides nothing.
        {"src/app/layers.py",
         "import threading\n\n\n"
         "class _Mid(threading.Thread):\n    def run(self):\n        return None\n\n\n"
         "class _Leaf(_Mid):\n    def _may_override(self):\n        return 1\n\n\n"
         "class _Alone:\n    def _dead_alone(self):\n        return 2\n\n\n"
         "def layers():\n    return _Leaf(), _Alone()\n"}},
       {"_dead_helper", "_dead_method", "_dead_in_base", "_dead_in_child", "_dead_never", "_Policy",
        "_dead_unregistered", "_dead_static", "_dead_alone"}},
      {"typescript",
       {{"web/src/store.ts",
         "interface Listener {\n  notify(value: number): void;\n}\n\n"
         "abstract class BaseStore {\n  abstract reset(): void;\n}\n\n"
         "class Store extends BaseStore implements Listener {\n"
         "  constructor(private value: number) {\n    super();\n  }\n\n"
         "  notify(value: number): void {\n    this.value = value;\n  }\n\n"
         "  reset(): void {\n    this.value = 0;\n  }\n\n"
         "  onClick(): void {}\n\n"
         "  private deadMethod(): number {\n    return 1;\n  }\n\n"
         "  wire(): void {\n    register(this.onClick);\n  }\n"
         "}\n\n"
         "class Plain {\n  deadPlainMethod(): number {\n    return 1;\n  }\n}\n\n"
         "function deadHelper(): number {\n  return 2;\n}\n\n"
         "function register(handler: () => void): void {\n  handler();\n}\n\n"
         "function tick(): void {}\n\n"
         "export function makeStore(): Store {\n  const store = new Store(1);\n  store.wire();\n"
         "  setInterval(tick, 10);\n"
         "  return store;\n}\n"},
        {"web/src/index.ts",
         "import { makeStore } from \"./store\";\n\nfunction deadLocal(): void {}\n\nmakeStore();\n"},
        {"web/src/store.test.ts", "function helperOfTest(): number {\n  return 1;\n}\n"},
        // Functions used as a fallback, a parameter's default and a destructured default, and an
        // interface that augments a global one.
        {"web/src/operators.ts",
         "declare global {\n  interface SymbolConstructor {\n    readonly observable: symbol;\n  }\n}\n\n"
         "function defaultCompare(a: number, b: number): boolean {\n  return a === b;\n}\n\n"
         "function defaultErrorFactory(): number {\n  return 1;\n}\n\n"
         "function timeoutErrorFactory(): number {\n  return 2;\n}\n\n"
         "function deadFactory(): number {\n  return 3;\n}\n\n"
         "export function distinct(compare?: (a: number, b: number) => boolean): boolean {\n"
         "  compare = compare ?? defaultCompare;\n  return compare(1, 2);\n}\n\n"
         "export function throwIfEmpty(errorFactory: () => number = defaultErrorFactory): number {\n"
         "  return errorFactory();\n}\n\n"
         "export function timeout(config: { with?: () => number }): number {\n"
         "  const { with: onTimeout = timeoutErrorFactory } = config;\n  return onTimeout();\n}\n"},
        // An accessor is read as a property, never called.
        {"web/src/gauge.ts",
         "class Gauge {\n  get level(): number {\n    return 1;\n  }\n\n"
         "  set level(value: number) {}\n\n"
         "  deadGaugeMethod(): number {\n    return 2;\n  }\n}\n\n"
         "export function readGauge(g: Gauge): number {\n  return g.level;\n}\n"},
        // A class whose only use is a static method it inherits from a base outside the repository.
        {"web/src/decorators.ts",
         "import { ClassDecoratorFactory } from \"@outside/metadata\";\n\n"
         "class InjectableFactory extends ClassDecoratorFactory {}\n\n"
         "export function injectable(): unknown {\n  return "
         "InjectableFactory.createDecorator(\"key\");\n}\n"}},
       {"deadMethod", "Plain", "deadPlainMethod", "deadHelper", "deadLocal", "deadFactory",
        "deadGaugeMethod"}},
      {"go",
       {{"go/cmd/tool/main.go",
         "package main\n\nimport \"example.com/pkg/shapes\"\n\n"
         "func init() {\n\tsetup()\n}\n\nfunc setup() {}\n\nfunc deadLocal() {}\n\n"
         "func serve(w int) {}\n\n"
         "func main() {\n\tshapes.Describe(shapes.NewSquare(2))\n\thandle(\"/\", serve)\n}\n"},
        {"go/pkg/shapes/shapes.go",
         "package shapes\n\n"
         "type sized interface {\n\tarea() float64\n}\n\n"
         "type square struct {\n\tside float64\n}\n\n"
         "func (s square) area() float64 {\n\treturn s.side * s.side\n}\n\n"
         "func (s square) deadMethod() float64 {\n\treturn 0\n}\n\n"
         "type circle struct {\n\tradius float64\n}\n\n"
         "func (c circle) area() float64 {\n\treturn 3 * c.radius * c.radius\n}\n\n"
         "func init() {}\n\n"
         "func deadHelper() int {\n\treturn 1\n}\n\n"
         "func NewSquare(side float64) sized {\n\tif side < 0 {\n\t\treturn circle{side}\n\t}\n"
         "\treturn square{side}\n}\n\n"
         "func Describe(s sized) float64 {\n\treturn s.area()\n}\n"},
        {"go/pkg/shapes/shapes_test.go", "package shapes\n\nfunc helperOfTest() int {\n\treturn 1\n}\n"},
        // Unexported methods of one name in a package without an interface: no interface can ask
        // for them.
        {"go/pkg/tally/tally.go",
         "package tally\n\n"
         "type counter struct {\n\tn int\n}\n\n"
         "func (c *counter) reset() {\n\tc.n = 0\n}\n\n"
         "type gauge struct {\n\tv int\n}\n\n"
         "func (g *gauge) reset() {\n\tg.v = 0\n}\n\n"
         "func Total() int {\n\tc := &counter{}\n\tg := &gauge{}\n\treturn c.n + g.v\n}\n"}},
       {"deadLocal", "deadMethod", "deadHelper", "reset", "reset"}},
      {"rust",
       {{"rs/src/lib.rs",
         "use std::fmt;\n\n"
         "pub struct Point {\n    x: i32,\n}\n\n"
         "impl fmt::Display for Point {\n"
         "    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {\n        write!(f, \"{}\", self.x)\n    "
         "}\n}\n\n"
         "impl Default for Point {\n    fn default() -> Self {\n        Point { x: 0 }\n    }\n}\n\n"
         "trait Shape {\n    fn corners(&self) -> i32;\n}\n\n"
         "struct Square;\n\nstruct Triangle;\n\n"
         "impl Shape for Square {\n    fn corners(&self) -> i32 {\n        4\n    }\n}\n\n"
         "impl Shape for Triangle {\n    fn corners(&self) -> i32 {\n        3\n    }\n}\n\n"
         "impl Point {\n    fn dead_method(&self) -> i32 {\n        self.x\n    }\n}\n\n"
         "fn dead_helper() -> i32 {\n    1\n}\n\n"
         "pub fn total(shapes: &[&dyn Shape]) -> i32 {\n    shapes.iter().map(|s| s.corners()).sum()\n}\n\n"
         "#[cfg(test)]\nmod tests {\n    use super::*;\n\n"
         "    fn helper() -> i32 {\n        3\n    }\n\n"
         "    #[test]\n    fn it_counts() {\n        assert_eq!(total(&[&Square]), 4 + helper() - 3);\n    "
         "}\n}\n"},
        // Module declarations, an associated type, the methods of standard traits in a type's
        // second impl block, and impl blocks of outside types are no code to delete by themselves.
        {"rs/src/shapes.rs",
         "mod visitor;\npub mod interval;\n\n"
         "pub struct Wrapper {\n    items: Vec<u8>,\n}\n\n"
         "impl std::ops::Deref for Wrapper {\n    type Target = Vec<u8>;\n\n"
         "    fn deref(&self) -> &Vec<u8> {\n        &self.items\n    }\n}\n\n"
         "pub struct ParseError;\n\npub struct TranslateError;\n\n"
         "pub enum Error {\n    Parse,\n    Translate,\n}\n\n"
         "impl From<ParseError> for Error {\n    fn from(_: ParseError) -> Error {\n        Error::Parse\n   "
         " "
         "}\n}\n\n"
         "impl From<TranslateError> for Error {\n    fn from(_: TranslateError) -> Error {\n"
         "        Error::Translate\n    }\n}\n\n"
         "trait Bound {\n    fn as_u32(self) -> u32;\n}\n\n"
         "impl Bound for u8 {\n    fn as_u32(self) -> u32 {\n        self as u32\n    }\n}\n\n"
         "impl Bound for char {\n    fn as_u32(self) -> u32 {\n        self as u32\n    }\n}\n\n"
         "pub fn widest<B: Bound>(b: B) -> u32 {\n    b.as_u32()\n}\n"},
        {"rs/src/visitor.rs", "pub fn visit() -> i32 {\n    1\n}\n"},
        // Methods of one name in the inherent impl blocks of two types: kept, since a call through a
        // guard or a cell that binds to nothing may reach either.
        {"rs/src/twins.rs",
         "pub struct Left;\n\npub struct Right;\n\n"
         "impl Left {\n    fn twin(&self) -> i32 {\n        1\n    }\n}\n\n"
         "impl Right {\n    fn twin(&self) -> i32 {\n        2\n    }\n}\n\n"
         "pub fn pair() -> (Left, Right) {\n    (Left, Right)\n}\n"},
        {"rs/src/interval.rs", "pub fn span() -> i32 {\n    2\n}\n"},
        // Methods reached through a lock's guard and through a pointer are used.
        {"rs/src/guarded.rs",
         "use std::ptr::NonNull;\nuse std::sync::{Arc, MutexGuard};\n\n"
         "pub struct Mutex<T>(std::sync::Mutex<T>);\n\n"
         "impl<T> Mutex<T> {\n    pub fn lock(&self) -> MutexGuard<'_, T> {\n        self.0.lock().unwrap()\n"
         "    }\n}\n\n"
         "pub struct Pipe {\n    open: bool,\n}\n\n"
         "impl Pipe {\n    fn close_read(&mut self) {\n        self.open = false;\n    }\n\n"
         "    fn still_open(&self) -> bool {\n        self.open\n    }\n}\n\n"
         "pub struct Stream {\n    read: Arc<Mutex<Pipe>>,\n    at: NonNull<Pipe>,\n}\n\n"
         "impl Stream {\n    pub fn close(&self) {\n        self.read.lock().unwrap().close_read();\n    "
         "}\n\n"
         "    pub fn open(&self) -> bool {\n        unsafe { self.at.as_ref().still_open() }\n    }\n}\n"},
        {"rs/src/main.rs",
         "fn dead_in_bin() {}\n\nfn parse(s: &&str) -> i32 {\n    s.len() as i32\n}\n\n"
         "fn main() {\n    println!(\"{}\", mycrate::total(&[]));\n"
         "    let _n: Vec<i32> = [\"1\"].iter().map(parse).collect();\n}\n"},
        // Tests outside a test module and benchmarks: the harness calls them.
        {"rs/src/checks.rs",
         "fn dead_beside_tests() -> i32 {\n    0\n}\n\n"
         "#[test]\nfn runs_alone() {\n    assert_eq!(1, 1);\n}\n\n"
         "/// Runs on the runtime.\n#[tokio::test(flavor = \"multi_thread\")]\nasync fn runs_async() {}\n\n"
         "pub trait Visit {\n    fn provided(&self) -> i32 {\n        1\n    }\n}\n"},
        {"rs/benches/parse.rs",
         "use criterion::{criterion_group, criterion_main, Criterion};\n\n"
         "fn bench_parse(c: &mut Criterion) {\n    c.bench_function(\"parse\", |b| b.iter(|| 1));\n}\n\n"
         "fn dead_in_bench() {}\n\n"
         "criterion_group!(benches, bench_parse);\ncriterion_main!(benches);\n"}},
       {"dead_method", "dead_helper", "dead_in_bin", "dead_beside_tests", "dead_in_bench"}},
  };
  return cases;
}

// Takes a copy, so the caller's list is untouched. Duplicates survive, unlike in a set, so a
// missing second reset would still be noticed.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Does not use the fixture, because the symbols and edges must come from the real indexer; a use
// that it fails to record shows up here as an extra name.
TEST(DeadCodeOfIndexedCodeTest, ListsOnlyTheReallyUnusedSymbolsOfEachLanguage) {
  for (const LanguageCase& c : language_cases()) {
    // A new repository for each language keeps the samples apart. Names such as deadHelper occur
    // in more than one of them, and a match by name across languages could otherwise change a
    // result.
    test_support::IndexedRepo repo;
    for (const auto& [path, content] : c.files) repo.write(path, content);
    // Runs once all files are written, since uses cross files: in the Rust sample, main.rs calls a
    // function of lib.rs.
    repo.index();
    // The limit is far above the length of the longest dead list, so the page holds the whole
    // listing and an extra name cannot hide on a later page.
    const Page<DeadSymbol> page = repo.repo().get_dead_code("", 1000, 0);
    // A failed expectation does not stop the loop, so one run reports each language that differs.
    EXPECT_EQ(sorted(names_of(page)), sorted(c.dead)) << c.language;
    EXPECT_EQ(page.total_count, static_cast<std::int64_t>(c.dead.size())) << c.language;
  }
}

}  // namespace
}  // namespace halvet_mordane::storage
