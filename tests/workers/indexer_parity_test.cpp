// Live updates against rebuilds: a scripted run of edits, deletions, re-creations, renames and a
// branch checkout in a git repository, kept up to date by the delta pass (sequential and streaming),
// by event batches and by single-file indexing, each in an index of its own. After every step each of
// those indexes holds exactly what a fresh rebuild of the same tree holds: files, symbols, edges and
// pending references, compared as dumps keyed by paths and qualified names rather than row ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/monitors/changeguard.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/index_rows.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using monitors::FileEvent;
using monitors::FileEventType;

// Every row of an index that a pass decides, keyed by paths and qualified names.
std::string dump(storage::Repository& repository) {
  return test_support::index_rows(testing_database(repository));
}

// The calls of a dump whose source is the symbol named `source`.
std::vector<std::string> calls_from(const std::string& dumped, const std::string& source) {
  const std::size_t section_end = dumped.find("# pending_references\n");
  std::vector<std::string> found;
  std::size_t start = dumped.find("# edges\n") + std::string("# edges\n").size();
  while (start < section_end) {
    const std::size_t end = dumped.find('\n', start);
    const std::string line = dumped.substr(start, end - start);
    const nlohmann::json row = nlohmann::json::parse(line);
    if (row[0] == source && row[2] == "call") found.push_back(line);
    start = end + 1;
  }
  return found;
}

// The work tree's files by path (the repository's own directory left out).
using Tree = std::map<std::string, std::string>;

Tree read_tree(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      tree[fs::relative(it->path(), root).generic_string()] = test_support::read_file(it->path());
  }
  return tree;
}

// One way of keeping an index up to date, and the index it keeps.
struct LiveIndex {
  std::string name;
  std::unique_ptr<test_support::TempDir> dir;
  std::optional<storage::Repository> repository;
  std::unique_ptr<Indexer> indexer;
  // Brings the index up to date with the tree, given the paths that changed and how.
  std::function<void(LiveIndex&, const std::vector<FileEvent>&)> update;
};

class ParityTest : public ::testing::Test {
 protected:
  ParityTest() : root(work / "repo") { test_support::init_repo(root); }

  template <class T>
  T run(asio::awaitable<T> body) {
    return loop.run_until_complete(std::move(body));
  }

  void write(const std::string& relative, std::string_view content) {
    test_support::write_file(root / relative, content);
  }

  void remove(const std::string& relative) { fs::remove(root / relative); }

  std::unique_ptr<Indexer> indexer_over(storage::Repository& repository, const fs::path& logs) {
    return std::make_unique<Indexer>(repository, root, logs / "errors.jsonl", std::nullopt, false);
  }

  // Every way under test, each indexed from the tree as it stands.
  void start_live_indexes() {
    auto delta = [this](LiveIndex& live, const std::vector<FileEvent>&) { run(live.indexer->delta_index()); };
    auto streaming = [this](LiveIndex& live, const std::vector<FileEvent>&) {
      // Every delta of more than one file goes through the pipeline.
      test_support::ScopedEnv threshold("MORDANE_DELTA_STREAMING_THRESHOLD", std::string("1"));
      run(live.indexer->delta_index());
    };
    auto events = [this](LiveIndex& live, const std::vector<FileEvent>& changes) {
      run(live.indexer->handle_events(changes));
    };
    // A worker started anew before the changes: nothing the last pass read is in memory.
    auto restarted = [this](LiveIndex& live, const std::vector<FileEvent>& changes) {
      live.indexer = indexer_over(*live.repository, live.dir->path());
      run(live.indexer->handle_events(changes));
    };
    auto restarted_streaming = [this](LiveIndex& live, const std::vector<FileEvent>&) {
      live.indexer = indexer_over(*live.repository, live.dir->path());
      test_support::ScopedEnv threshold("MORDANE_DELTA_STREAMING_THRESHOLD", std::string("1"));
      run(live.indexer->delta_index());
    };
    // Nor anything beside the index: what replaced files passed on is read from git.
    auto restarted_bare = [this](LiveIndex& live, const std::vector<FileEvent>&) {
      live.indexer = indexer_over(*live.repository, live.dir->path());
      fs::remove(live.indexer->_kept_tables_path());
      test_support::ScopedEnv threshold("MORDANE_DELTA_STREAMING_THRESHOLD", std::string("1"));
      run(live.indexer->delta_index());
    };
    auto single = [](LiveIndex& live, const std::vector<FileEvent>& changes) {
      for (const FileEvent& change : changes) {
        if (change.event_type == FileEventType::DELETED) {
          live.indexer->delete_file_sync(change.path);
        } else {
          live.indexer->index_file_sync(change.path);
        }
      }
    };
    const std::vector<std::pair<std::string, std::function<void(LiveIndex&, const std::vector<FileEvent>&)>>>
        ways = {{"delta", delta},
                {"streaming delta", streaming},
                {"events", events},
                {"single file", single},
                {"events after a restart", restarted},
                {"streaming delta after a restart", restarted_streaming},
                {"streaming delta after a restart with nothing kept", restarted_bare}};
    for (const auto& [name, update] : ways) {
      // Kept where it was made: the indexer holds on to the repository.
      auto& live = *live_indexes.emplace_back(std::make_unique<LiveIndex>(
          LiveIndex{name, std::make_unique<test_support::TempDir>(), std::nullopt, nullptr, update}));
      live.repository.emplace(storage::create_repository(*live.dir / "index.db", root));
      live.indexer = indexer_over(*live.repository, live.dir->path());
      run(live.indexer->full_index());
    }
    tree = read_tree(root);
  }

  // A fresh rebuild of the tree as it stands.
  std::string rebuild_dump() {
    test_support::TempDir fresh;
    storage::Repository repository = storage::create_repository(fresh / "index.db", root);
    std::unique_ptr<Indexer> indexer = indexer_over(repository, fresh.path());
    run(indexer->full_index());
    return dump(repository);
  }

  // The changes since the last step as a watcher reports them, each changed file given a time of its
  // own so that no pass can take it for unchanged.
  std::vector<FileEvent> changes_since_last_step() {
    const Tree now = read_tree(root);
    std::vector<FileEvent> changes;
    for (const auto& [path, content] : tree) {
      if (!now.contains(path)) changes.emplace_back(FileEventType::DELETED, root / path);
    }
    for (const auto& [path, content] : now) {
      auto before = tree.find(path);
      if (before != tree.end() && before->second == content) continue;
      ++stamp;
      fs::last_write_time(root / path, fs::file_time_type::clock::now() + std::chrono::seconds(stamp));
      changes.emplace_back(before == tree.end() ? FileEventType::CREATED : FileEventType::MODIFIED,
                           root / path);
    }
    tree = now;
    return changes;
  }

  // Commits the step, updates every live index and compares each with a rebuild; returns the
  // rebuild's dump.
  std::string step(const std::string& what) {
    test_support::commit(root, what);
    const std::vector<FileEvent> changes = changes_since_last_step();
    const std::string expected = rebuild_dump();
    for (const std::unique_ptr<LiveIndex>& live : live_indexes) {
      live->update(*live, changes);
      EXPECT_EQ(dump(*live->repository), expected) << live->name << " after: " << what;
    }
    return expected;
  }

  test_support::TempDir work;
  fs::path root;
  utils::aio::Loop loop;
  std::vector<std::unique_ptr<LiveIndex>> live_indexes;
  Tree tree;
  int stamp = 0;
};

// Two modules define `render`, one defines `url_for` as a function and another as a method, so only
// what a file imports tells which of them it calls.
const char* const kHelpers =
    "def url_for(name):\n    return '/' + name\n\n\ndef render(value):\n    return str(value)\n\n\n"
    "def slugify(text):\n    return text.lower()\n";
const char* const kApp =
    "class App:\n    def url_for(self, name):\n        return name\n\n    def run(self):\n"
    "        return self.url_for('x')\n\n\ndef render(value):\n    return repr(value)\n";
const char* const kMain =
    "from pkg.helpers import url_for, render\n\n\ndef view():\n    return url_for('home')\n\n\n"
    "def show():\n    return render(1)\n";
const char* const kViews =
    "from .app import App, render\n\n\ndef page():\n    app = App()\n    return render(app.run())\n\n\n"
    "def title(text):\n    return slugify(text)\n";
const char* const kReport = "import pkg.helpers\n\n\ndef report():\n    return pkg.helpers.url_for('r')\n";

TEST_F(ParityTest, PythonEditsDeletionsRenamesAndCheckoutsLeaveWhatARebuildLeaves) {
  write("pkg/__init__.py", "");
  write("pkg/helpers.py", kHelpers);
  write("pkg/app.py", kApp);
  write("main.py", kMain);
  write("pkg/views.py", kViews);
  write("tools/report.py", kReport);
  test_support::commit(root, "initial");
  // A branch that changes several files at once, for the checkout below.
  test_support::git(root, {"checkout", "-q", "-b", "feature"});
  write("pkg/helpers.py",
        std::string("import os\n\n\n") + kHelpers + "\n\ndef join(a, b):\n    return a + b\n");
  write("main.py", std::string(kMain) + "\n\ndef link():\n    return url_for('x') + join('a', 'b')\n");
  remove("tools/report.py");
  write("pkg/extra.py", "from pkg.app import App\n\n\ndef make():\n    return App().url_for('m')\n");
  test_support::commit(root, "feature");
  test_support::git(root, {"checkout", "-q", "main"});
  start_live_indexes();
  ASSERT_EQ(dump(*live_indexes.front()->repository), rebuild_dump());

  // The body of the imported module changes and its definitions move down a few lines.
  write("pkg/helpers.py", std::string("# helpers\n# of the views\n\n") + kHelpers);
  const std::string edited = step("body edit of the imported module");
  EXPECT_EQ(calls_from(edited, "main.view"),
            std::vector<std::string>{R"(["main.view","pkg.helpers.url_for","call","import",null])"});

  remove("pkg/helpers.py");
  const std::string deleted = step("delete the imported module");
  // The method is the one definition left, and a call of the name alone never reaches a method: the
  // call waits, in the live indexes as in the rebuild.
  EXPECT_EQ(calls_from(deleted, "main.view"), std::vector<std::string>{});
  const std::string waiting = deleted.substr(deleted.find("# pending_references\n"));
  EXPECT_NE(waiting.find(R"(["main.py","main.view","url_for",5,"call"])"), std::string::npos) << waiting;
  write("pkg/helpers.py", kHelpers);
  step("re-create it");

  fs::rename(root / "pkg/app.py", root / "pkg/application.py");
  step("rename a module its importers still name");

  test_support::git(root, {"checkout", "-q", "-f", "feature"});
  step("check out a branch that changes several files");

  // A definition that the views' import now reaches, where the only one was elsewhere before.
  write("pkg/app.py", std::string(kApp) + "\n\ndef slugify(text):\n    return text\n");
  const std::string added = step("add a definition");
  EXPECT_EQ(calls_from(added, "pkg.views.title"),
            std::vector<std::string>{R"(["pkg.views.title","pkg.app.slugify","call","import",null])"});

  write("pkg/helpers.py",
        "def url_for(name):\n    return '/' + name\n\n\ndef slugify(text):\n    return text\n");
  step("remove a definition");

  // A function handed on as a value binds through what its file imports, once it is defined there.
  write("pkg/hooks.py",
        "import pkg.helpers\nfrom pkg.app import App\n\n\nclass Hooks(App):\n    def install(self):\n"
        "        return register(pkg.helpers.on_ready, self.run)\n");
  step("hand on a function the imported module does not define yet");
  write("pkg/helpers.py", std::string(kHelpers) + "\n\ndef on_ready():\n    return 1\n");
  const std::string defined = step("define the function handed on");
  EXPECT_NE(defined.find(R"(["pkg.hooks.Hooks.install","pkg.helpers.on_ready","uses","import",null])"),
            std::string::npos);
  EXPECT_NE(defined.find(R"(["pkg.hooks.Hooks","pkg.app.App","extends","import",null])"), std::string::npos);
  fs::rename(root / "pkg/app.py", root / "pkg/base.py");
  step("move the base class away");
}

// A file that imports a name on one platform and defines it on the other: its import follows the
// imported module as it comes, changes and goes, exactly as a rebuild binds it, and never falls back
// on the file's own definition; the file's own calls keep binding to its own.
TEST_F(ParityTest, AnImportOfANameTheFileAlsoDefinesFollowsTheImportedModule) {
  write("pkg/__init__.py", "");
  write("pkg/compat.py",
        "import sys\n\nif sys.platform.startswith('win'):\n    from pkg._win import stream\nelse:\n\n"
        "    def stream():\n        return None\n\n\ndef get(cb=stream):\n    return stream(), cb\n");
  test_support::commit(root, "initial");
  start_live_indexes();
  ASSERT_EQ(dump(*live_indexes.front()->repository), rebuild_dump());

  write("pkg/_win.py", "def stream():\n    return 1\n");
  const std::string added = step("add the imported module");
  EXPECT_NE(added.find(R"("pkg._win.stream","import",)"), std::string::npos) << added;
  EXPECT_EQ(added.find(R"("pkg.compat.stream","import",)"), std::string::npos) << added;
  write("pkg/_win.py", "# the console\n\n\ndef stream():\n    return 2\n");
  step("move the imported definition down");
  remove("pkg/_win.py");
  const std::string removed = step("remove the imported module");
  EXPECT_EQ(removed.find(R"("pkg.compat.stream","import",)"), std::string::npos) << removed;
}

// A name defined in more places than were ever candidates, where the guess follows the caller's
// directory: a definition that comes beside a caller, moves into a function's body, or goes, must
// move the caller's edge exactly as a rebuild binds it.
TEST_F(ParityTest, NearestDefinitionsFollowEditsAsARebuildDoes) {
  for (int i = 0; i < 12; ++i)
    write("a/v" + std::to_string(10 + i) + "/defs.py", "def shared():\n    return 1\n");
  write("z/core/use.py", "def go():\n    return shared()\n");
  write("z/web/use.py", "def page():\n    return shared()\n");
  test_support::commit(root, "initial");
  start_live_indexes();
  ASSERT_EQ(dump(*live_indexes.front()->repository), rebuild_dump());

  write("z/core/defs.py", "def shared():\n    return 2\n");
  const std::string beside = step("a definition beside a caller");
  EXPECT_EQ(calls_from(beside, "z.core.use.go"),
            std::vector<std::string>{R"(["z.core.use.go","z.core.defs.shared","call","ambiguous",null])"});
  EXPECT_EQ(calls_from(beside, "z.web.use.page"),
            std::vector<std::string>{R"(["z.web.use.page","z.core.defs.shared","call","ambiguous",null])"});

  write("z/core/defs.py", "def outer():\n    def shared():\n        return 2\n    return shared()\n");
  const std::string nested = step("the definition moves into a function's body");
  EXPECT_EQ(calls_from(nested, "z.core.use.go"),
            std::vector<std::string>{R"(["z.core.use.go","a.v10.defs.shared","call","ambiguous",null])"});

  write("z/web/defs.py", "def shared():\n    return 3\n");
  step("another beside the other caller");
  remove("z/core/defs.py");
  step("remove the file with the nested one");
  remove("z/web/defs.py");
  step("remove the last near one");
}

// A call through a type's name binds as firmly as the type: when the type's own definitions come, go or
// stop being a type, the callers of its members bind again as a rebuild binds them, while a function
// of a package's __init__ (whose module also ends in "__init__") is no type's member.
TEST_F(ParityTest, CallsThroughATypeNameFollowTheTypesDefinitions) {
  write("store/__init__.py", "def open():\n    return 0\n");
  write("store/memory.py", "class Store:\n    def open(self):\n        return 1\n");
  write("store/disk.py", "class Disk:\n    def open(self):\n        return 2\n");
  write("app/main.py",
        "def run():\n    return Store.open(None)\n\n\ndef start():\n    return Disk.open(None)\n");
  write("app/tool.rs", "struct Tool;\n\nfn make() -> Tool {\n    Tool::new()\n}\n");
  write("lib/tool.rs",
        "pub struct Tool;\n\nimpl Tool {\n    pub fn new() -> Tool {\n        Tool\n    }\n}\n");
  write("lib/other.rs",
        "pub struct Other;\n\nimpl Other {\n    pub fn new() -> Other {\n        Other\n    }\n}\n");
  test_support::commit(root, "initial");
  start_live_indexes();
  ASSERT_EQ(dump(*live_indexes.front()->repository), rebuild_dump());

  write("store/memory.py", "class Other:\n    def open(self):\n        return 1\n");
  step("the type of the called member is renamed");
  write("store/memory.py", "class Store:\n    def open(self):\n        return 1\n");
  step("and named back");
  write("app/types.py", "class Store:\n    pass\n");
  step("another type of the name, without the member");
  remove("app/types.py");
  step("which goes again");
  write("store/disk.py", "class Store:\n    def open(self):\n        return 2\n\n\nclass Disk:\n    pass\n");
  step("the member's type is defined elsewhere and the other type loses its member");
  write("store/memory.py", "def Store():\n    return None\n");
  step("a function takes the type's name");
  write("store/__init__.py", "def open():\n    return 0\n\n\ndef close():\n    return 1\n");
  step("a package's __init__ gains a function");
  write("lib/other.rs",
        "pub struct Tool;\n\nimpl Tool {\n    pub fn new() -> Tool {\n        Tool\n    }\n}\n");
  step("a second type of the name with the member");
  remove("lib/tool.rs");
  step("the first one goes");
}

// TypeScript imports names only: the evidence is a name defined in one file.
TEST_F(ParityTest, TypeScriptEditsAndDeletionsLeaveWhatARebuildLeaves) {
  write("src/format.ts", "export function format(v: number): string {\n  return String(v);\n}\n");
  write("src/other.ts", "export function format(v: string): string {\n  return v;\n}\n");
  write("src/main.ts",
        "import { format } from './format';\n\nexport function show(): string {\n  return format(1);\n}\n");
  test_support::commit(root, "initial");
  start_live_indexes();

  write("src/format.ts",
        "// formatting\n\nexport function format(v: number): string {\n  return `${v}`;\n}\n");
  step("body edit");
  remove("src/format.ts");
  step("delete");
  write("src/format.ts", "export function format(v: number): string {\n  return String(v);\n}\n");
  step("re-create");
  write("src/other.ts", "export function other(v: string): string {\n  return v;\n}\n");
  step("remove the other definition");
}

// A Go call through its method's receiver binds to the member of the receiver's type in any file of
// the package: the member moves between the package's files, goes, and comes back, beside a
// same-named method of another type in the caller's file, and a same-named type of another package has
// one all along.
TEST_F(ParityTest, GoReceiverCallsFollowTheirPackagesMembersAsARebuildDoes) {
  write("render/types.go", "package render\n\ntype Renderer struct{}\n");
  write("render/lines.go", "package render\n\nfunc (r *Renderer) writeLines() {}\n");
  write("render/render.go", "package render\n\nfunc (r *Renderer) Render() {\n\tr.writeLines()\n}\n");
  write("other/other.go", "package other\n\ntype Renderer struct{}\n\nfunc (r *Renderer) writeLines() {}\n");
  test_support::commit(root, "initial");
  start_live_indexes();

  remove("render/lines.go");
  write("render/write.go", "package render\n\n// Lines.\nfunc (r *Renderer) writeLines() {}\n");
  step("the method moves to another file of the package");
  remove("render/write.go");
  step("the package's method goes");
  write("render/render.go",
        "package render\n\nfunc (r *Renderer) Render() {\n\tr.writeLines()\n}\n\ntype Other struct{}\n\n"
        "func (o *Other) writeLines() {}\n");
  write("render/lines.go", "package render\n\nfunc (r *Renderer) writeLines() {}\n");
  step("another type's method of the name beside the caller, the package's own back");
  remove("render/lines.go");
  step("the package's own goes again");
  write("render/render.go",
        "package render\n\nfunc (r *Renderer) Render() {\n\tr.writeLines()\n}\n\n"
        "func (r *Renderer) writeLines() {}\n");
  step("it comes back beside the caller");
}

// A name imported from a package whose __init__.py passes it on from a subpackage, and one imported
// from a TypeScript barrel: the hubs and the defining files are edited, deleted, re-created and
// renamed, and the importers bind as a rebuild binds them. A same-named definition elsewhere is what
// the name alone would bind to.
TEST_F(ParityTest, ReexportHubsAndTheirDefinitionsChangeAsARebuildSeesThem) {
  write("pkg/__init__.py", "from .sql import select\n");
  write("pkg/sql/__init__.py", "from .expression import select\n");
  write("pkg/sql/expression.py", "def select(*columns):\n    return columns\n");
  write("aa/select.py", "def select():\n    return None\n");
  write("app/query.py", "from pkg import select\n\n\ndef run():\n    return select(1)\n");
  write("src/column.ts", "export class Column {}\n");
  write("src/index.ts", "export * from './column';\n");
  write("aa/column.ts", "export class Column {}\n");
  write("app/make.ts",
        "import { Column } from '../src';\n\nexport function make() {\n  return new Column();\n}\n");
  test_support::commit(root, "initial");
  start_live_indexes();
  const std::string through_hubs = rebuild_dump();
  EXPECT_EQ(
      calls_from(through_hubs, "app.query.run"),
      std::vector<std::string>{R"(["app.query.run","pkg.sql.expression.select","call","import",null])"});

  write("pkg/sql/__init__.py", "# passes nothing on\n");
  const std::string cut = step("the middle hub stops passing the name on");
  EXPECT_NE(calls_from(cut, "app.query.run"), calls_from(through_hubs, "app.query.run"));
  write("pkg/sql/__init__.py", "from .expression import select\n");
  EXPECT_EQ(calls_from(step("it passes the name on again"), "app.query.run"),
            calls_from(through_hubs, "app.query.run"));

  remove("pkg/sql/expression.py");
  step("delete the defining module");
  write("pkg/sql/expression.py", "def select(*columns):\n    return columns\n");
  step("re-create it");

  fs::rename(root / "pkg/sql/expression.py", root / "pkg/sql/expr.py");
  step("rename the defining module");
  write("pkg/sql/__init__.py", "from .expr import select\n");
  step("the hub follows the rename");

  remove("pkg/__init__.py");
  step("delete the outer hub");
  write("pkg/__init__.py", "from .sql import *\n");
  step("re-create it with a wildcard");

  write("src/index.ts", "export { Column } from './column';\n");
  step("the barrel names what it passes on");
  fs::rename(root / "src/index.ts", root / "src/all.ts");
  step("rename the barrel");
  fs::rename(root / "src/all.ts", root / "src/index.ts");
  step("rename it back");
  remove("src/column.ts");
  step("delete the defining module of the barrel");
  write("src/column.ts", "export class Column {}\n");
  step("re-create it");
}

// A name a rebuild leaves waiting (imported from a package outside the repository, called where only
// a method or a nested function bears it) stays waiting after an edit that changes nothing of its
// definitions: an unrelated save binds nothing that a rebuild does not.
TEST_F(ParityTest, AnEditThatMovesNoDefinitionBindsNothingARebuildLeavesWaiting) {
  write("pkg/__init__.py", "");
  write("pkg/core.py",
        "def app():\n    return 1\n\n\nclass Lock:\n    def release(self):\n        return 0\n");
  write("tests/wsgi.py", "from hello import app\n\n\ndef use():\n    return app\n");
  write("jobs/run.py",
        "def work():\n    def release():\n        return 2\n    return release()\n\n\ndef later():\n"
        "    return release()\n");
  test_support::commit(root, "initial");
  start_live_indexes();
  const std::string before = rebuild_dump();
  ASSERT_EQ(dump(*live_indexes.front()->repository), before);
  const std::string waiting = before.substr(before.find("# pending_references\n"));
  ASSERT_NE(waiting.find(R"("app")"), std::string::npos) << waiting;

  write("pkg/core.py",
        "def app():\n    return 1\n\n\nclass Lock:\n    def release(self):\n        return 0\n# c\n");
  const std::string commented = step("a comment after the definitions");
  EXPECT_EQ(calls_from(commented, "tests.wsgi.use"), std::vector<std::string>{});
  EXPECT_EQ(commented.substr(commented.find("# edges\n")), before.substr(before.find("# edges\n")));
  write("pkg/core.py",
        "# c\ndef app():\n    return 1\n\n\nclass Lock:\n    def release(self):\n        return 0\n# c\n");
  const std::string moved = step("the definitions move down a line");
  EXPECT_EQ(calls_from(moved, "jobs.run.later"), std::vector<std::string>{});
}

// A call through a module the file imports binds to the module's own function, never to a same-named
// method of a class of that module, whichever comes first in the module, and however many files the
// pass plans.
TEST_F(ParityTest, ACallThroughAnImportedModuleBindsItsFunctionNotAMethodOfTheName) {
  write("pkg/__init__.py", "");
  write("pkg/visitors.py",
        "class ExternalTraversal:\n    def iterate(self, o):\n        return o\n\n\ndef iterate(o):\n"
        "    return o\n");
  write("main.py",
        "from pkg import visitors\n\n\nclass Session:\n    def get_bind(self, c):\n"
        "        return visitors.iterate(c)\n");
  test_support::commit(root, "initial");
  start_live_indexes();
  const std::string built = rebuild_dump();
  const std::vector<std::string> expected{
      R"(["main.Session.get_bind","pkg.visitors.iterate","call","import",null])"};
  EXPECT_EQ(calls_from(built, "main.Session.get_bind"), expected);

  write("main.py",
        "# c\nfrom pkg import visitors\n\n\nclass Session:\n    def get_bind(self, c):\n"
        "        return visitors.iterate(c)\n");
  EXPECT_EQ(calls_from(step("a line above the import"), "main.Session.get_bind"), expected);
  write("pkg/visitors.py",
        "# v\nclass ExternalTraversal:\n    def iterate(self, o):\n        return o\n\n\ndef iterate(o):\n"
        "    return o\n");
  EXPECT_EQ(calls_from(step("the module's definitions move"), "main.Session.get_bind"), expected);
}

// Files of one Go package that define the same names for different build tags: whichever of them the
// pass happens to store first, a call through the package binds to the same one, as it does in every
// rebuild.
TEST_F(ParityTest, SameNamedDefinitionsOfOnePackageBindTheSameWhateverOrderTheyAreStoredIn) {
  write("go.mod", "module example.com/app\n\ngo 1.21\n");
  write("codec/codec.go", "//go:build !nomsgpack\n\npackage codec\n\nfunc Decode() int { return 1 }\n");
  write("codec/codec_nomsgpack.go",
        "//go:build nomsgpack\n\npackage codec\n\nfunc Decode() int { return 2 }\n");
  write("codec/use.go", "package codec\n\nfunc Use() int { return Decode() }\n");
  write("main.go",
        "package main\n\nimport \"example.com/app/codec\"\n\nfunc main() { _ = codec.Decode() }\n");
  test_support::commit(root, "initial");
  std::vector<fs::path> files = {root / "codec/codec.go", root / "codec/codec_nomsgpack.go",
                                 root / "codec/use.go", root / "main.go", root / "go.mod"};
  std::vector<std::string> dumps;
  for (int order = 0; order < 2; ++order) {
    test_support::TempDir fresh;
    storage::Repository repository = storage::create_repository(fresh / "index.db", root);
    std::unique_ptr<Indexer> indexer = indexer_over(repository, fresh.path());
    run(indexer->full_index(files, false));
    dumps.push_back(dump(repository));
    std::reverse(files.begin(), files.end());
  }
  EXPECT_EQ(dumps[0], dumps[1]);
  EXPECT_EQ(calls_from(dumps[0], "main.main"),
            std::vector<std::string>{R"(["main.main","codec.codec.Decode","call","import",null])"})
      << dumps[0];
}

// A call through an outside module's attribute (`sys.stdout.write()`) is the outside module's, however
// many definitions of its name the repository holds: one more elsewhere binds it to none of them, in a
// live index as in a rebuild.
TEST_F(ParityTest, ACallThroughAnOutsideModuleBindsToNothingHoweverManyDefineItsName) {
  write("pkg/__init__.py", "");
  write("pkg/term.py", "import sys\n\n\ndef clear():\n    sys.stdout.write('x')\n");
  std::string writers;
  for (int i = 0; i < 9; ++i)
    writers +=
        "class Writer" + std::to_string(i) + ":\n    def write(self, text):\n        return text\n\n\n";
  write("pkg/console.py", writers);
  test_support::commit(root, "initial");
  start_live_indexes();
  write("pkg/extra.py", "def write(text):\n    return text\n");
  EXPECT_EQ(calls_from(step("a tenth definition of the name"), "pkg.term.clear"), std::vector<std::string>{});
  write("pkg/more.py", "def write(text):\n    return text\n");
  step("an eleventh");
  remove("pkg/extra.py");
  remove("pkg/more.py");
  EXPECT_EQ(calls_from(step("both go"), "pkg.term.clear"), std::vector<std::string>{});
}

// A Go package whose last file goes and comes back, in a tree laid out by import path (no go.mod): its
// importers' calls through it bind to nothing while it has no file, and to its function again once it
// has one, as a rebuild binds them, also when the importer was saved meanwhile.
TEST_F(ParityTest, AGoPackageThatLosesItsFilesAndGetsThemBackIsBoundByItsImporters) {
  const std::string base = "src/github.com/acme/app/";
  const std::string importer =
      "package app\n\nimport \"github.com/acme/app/render/html\"\n\nfunc TestSpec() { _ = html.WithUnsafe() "
      "}\n";
  write(base + "render/html/html.go", "package html\n\nfunc WithUnsafe() int { return 1 }\n");
  write(base + "spec_test.go", importer);
  test_support::commit(root, "initial");
  start_live_indexes();
  const std::string source = "src.github.com.acme.app.spec_test.TestSpec";
  const std::vector<std::string> bound{
      "[\"" + source +
      "\",\"src.github.com.acme.app.render.html.html.WithUnsafe\",\"call\",\"import\",null]"};
  ASSERT_EQ(calls_from(rebuild_dump(), source), bound);
  remove(base + "render/html/html.go");
  EXPECT_EQ(calls_from(step("the package's only file goes"), source), std::vector<std::string>{});
  write(base + "spec_test.go", "// Spec.\n" + importer);
  step("the importer is saved meanwhile");
  write(base + "render/html/html.go", "package html\n\nfunc WithUnsafe() int { return 1 }\n");
  EXPECT_EQ(calls_from(step("and comes back"), source), bound);
}

// Go implementations follow from method sets that edits change: a method added, given another number
// of parameters or removed, an interface that gains a method, and the interface's file removed, each
// make and unmake the "implements" edges exactly as a rebuild makes them.
TEST_F(ParityTest, GoImplementationsFollowMethodSetEditsAsARebuildDoes) {
  const std::string store =
      "package store\n\ntype Store interface {\n\tGet(key string) (string, error)\n"
      "\tPut(key, value string) error\n}\n";
  const std::string memory =
      "package store\n\ntype Memory struct {\n\titems map[string]string\n}\n\n"
      "func (m *Memory) Get(key string) (string, error) {\n\treturn m.items[key], nil\n}\n";
  const std::string put = "\nfunc (m *Memory) Put(key, value string) error {\n\treturn nil\n}\n";
  const std::string implements = R"(["store.memory.Memory","store.store.Store","implements","unique",null])";
  write("go.mod", "module example.com/shop\n\ngo 1.21\n");
  write("store/store.go", store);
  write("store/memory.go", memory);
  test_support::commit(root, "initial");
  start_live_indexes();
  ASSERT_EQ(dump(*live_indexes.front()->repository), rebuild_dump());
  EXPECT_EQ(dump(*live_indexes.front()->repository).find(implements), std::string::npos);

  write("store/memory.go", memory + put);
  EXPECT_NE(step("add the missing method").find(implements), std::string::npos);

  write("store/memory.go", memory + "\nfunc (m *Memory) Put(key string) error {\n\treturn nil\n}\n");
  EXPECT_EQ(step("give the method one parameter").find(implements), std::string::npos);

  write("store/memory.go", memory + put);
  EXPECT_NE(step("give it both again").find(implements), std::string::npos);

  write("store/store.go", store.substr(0, store.size() - 2) + "\tDelete(key string)\n}\n");
  EXPECT_EQ(step("the interface gains a method").find(implements), std::string::npos);

  write("store/store.go", store);
  EXPECT_NE(step("and loses it").find(implements), std::string::npos);

  remove("store/store.go");
  EXPECT_EQ(step("remove the interface").find(implements), std::string::npos);

  write("store/store.go", store);
  EXPECT_NE(step("bring it back").find(implements), std::string::npos);
}

}  // namespace
}  // namespace halvet_mordane::workers
