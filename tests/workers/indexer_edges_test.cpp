// Edge creation and pending references over real multi-file fixtures in Python, TypeScript and Java,
// indexed into a real SQLite index through the single-file pass.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class EdgesTest : public IndexerTest {
 protected:
  std::vector<std::string> write_ranking_fixture();
};

TEST_F(EdgesTest, PythonReferencesResolveLocalImportUniqueAmbiguousOrWait) {
  copy_fixture("python");
  for (const char* path :
       {"pkg/__init__.py", "pkg/util.py", "other/util.py", "shared/things.py", "a.py", "b/c.py"}) {
    ASSERT_TRUE(index(path)) << path;
  }
  ASSERT_TRUE(index("pkg/core.py"));

  EXPECT_THAT(edges_from("run"),
              ElementsAre(EdgeRow{"run", "common", "a.py", "call", "ambiguous"},
                          EdgeRow{"run", "helper", "pkg/util.py", "call", "import"},
                          EdgeRow{"run", "helper_local", "pkg/core.py", "call", "local"},
                          EdgeRow{"run", "unique_thing", "shared/things.py", "call", "unique"}));
  // The import statement stands for the whole file, whose top-level code gives it a file symbol: the
  // module imports, not its first function. Its name resolves through the module path.
  EXPECT_THAT(edges_from("core.py"),
              Contains(EdgeRow{"core.py", "helper", "pkg/util.py", "import", "import"}));
  for (const EdgeRow& edge : edges_from("helper_local")) EXPECT_NE(std::get<3>(edge), "import");
  EXPECT_THAT(pending(),
              ElementsAre(PendingRow{"core.py", "os", "import"}, PendingRow{"run", "missing_fn", "call"}));

  // The definition arrives later: the waiting reference becomes an edge and leaves the table.
  ASSERT_TRUE(index("later/provider.py"));
  EXPECT_THAT(edges_from("run"),
              Contains(EdgeRow{"run", "missing_fn", "later/provider.py", "call", "unique"}));
  EXPECT_THAT(pending(), ElementsAre(PendingRow{"core.py", "os", "import"}));
}

TEST_F(EdgesTest, ModuleLevelCallsAreNotCreditedToAnUnrelatedSymbol) {
  copy_fixture("python");
  for (const char* path : {"pkg/util.py", "shared/things.py", "a.py", "pkg/core.py"})
    ASSERT_TRUE(index(path));

  // `Runner().run()` under `if __name__ == "__main__":` lies outside every symbol of core.py; the
  // first symbol of the file (helper_local) must not become its caller.
  for (const EdgeRow& edge : edges_from("helper_local")) {
    EXPECT_NE(std::get<3>(edge), "call") << std::get<1>(edge);
  }
  for (const PendingRow& row : pending()) {
    EXPECT_FALSE(std::get<0>(row) == "helper_local" && std::get<2>(row) == "call") << std::get<1>(row);
  }
}

TEST_F(EdgesTest, FileWithoutSymbolsCreditsItsCallsToTheFileSymbol) {
  write("lib/report.py", "def print_report():\n    return 1\n");
  write("scripts/run_report.py", "import sys\n\nprint_report()\n");
  ASSERT_TRUE(index("lib/report.py"));
  ASSERT_TRUE(index("scripts/run_report.py"));

  EXPECT_THAT(edges_from("run_report.py"),
              ElementsAre(EdgeRow{"run_report.py", "print_report", "lib/report.py", "call", "unique"}));
}

// A bare call of a Python built-in is the built-in unless the module defines or imports the name:
// another module's same-named definition is never it, and nothing waits for one.
TEST_F(EdgesTest, PythonBuiltinsCalledAloneBindOnlyToWhatTheModuleDefinesOrImports) {
  write("lib/tools.py", "def len(items):\n    return 0\n\n\nclass ValueError(Exception):\n    pass\n");
  write("app/plain.py",
        "def count_plain(xs):\n    if not xs:\n        raise ValueError('empty')\n    return len(xs)\n");
  write("app/imported.py", "from lib.tools import len\n\n\ndef count_imported(xs):\n    return len(xs)\n");
  write("app/own.py",
        "def format(value):\n    return str(value)\n\n\ndef show(value):\n    return format(value)\n");
  for (const char* path : {"lib/tools.py", "app/plain.py", "app/imported.py", "app/own.py"})
    ASSERT_TRUE(index(path)) << path;

  EXPECT_THAT(edges_from("count_plain"), IsEmpty());
  EXPECT_THAT(edges_from("count_imported"),
              Contains(EdgeRow{"count_imported", "len", "lib/tools.py", "call", "import"}));
  EXPECT_THAT(edges_from("show"), ElementsAre(EdgeRow{"show", "format", "app/own.py", "call", "local"}));
  for (const PendingRow& row : pending()) {
    EXPECT_NE(std::get<1>(row), "len");
    EXPECT_NE(std::get<1>(row), "ValueError");
  }
}

TEST_F(EdgesTest, TypeScriptCallsReachDefinitionsInTsxFiles) {
  copy_fixture("typescript");
  ASSERT_TRUE(index("src/api.ts"));
  ASSERT_TRUE(index("src/view.tsx"));
  ASSERT_TRUE(index("src/app.ts"));

  // The names imported from the two files carry the imports (the file's, which its top-level call
  // gives a file symbol), and the calls bind through them.
  EXPECT_THAT(edges_from("app.ts"),
              ElementsAre(EdgeRow{"app.ts", "Widget", "src/view.tsx", "import", "import"},
                          EdgeRow{"app.ts", "fetchUser", "src/api.ts", "import", "import"},
                          EdgeRow{"app.ts", "main", "src/app.ts", "call", "local"}));
  EXPECT_THAT(edges_from("main"), ElementsAre(EdgeRow{"main", "Widget", "src/view.tsx", "call", "import"},
                                              EdgeRow{"main", "fetchUser", "src/api.ts", "call", "import"},
                                              EdgeRow{"main", "helper", "src/app.ts", "call", "local"},
                                              EdgeRow{"main", "render", "src/api.ts", "call", "ambiguous"}));
  // References inside a TSX file resolve too.
  EXPECT_THAT(edges_from("Widget"), ElementsAre(EdgeRow{"Widget", "label", "src/view.tsx", "call", "local"}));
}

TEST_F(EdgesTest, TsxDefinitionResolvesAPendingReference) {
  copy_fixture("typescript");
  ASSERT_TRUE(index("src/app.ts"));
  EXPECT_THAT(pending(), Contains(PendingRow{"main", "Widget", "call"}));

  ASSERT_TRUE(index("src/view.tsx"));
  // Bound through the name the file imports, as a rebuild binds it.
  EXPECT_THAT(edges_from("main"), Contains(EdgeRow{"main", "Widget", "src/view.tsx", "call", "import"}));
  EXPECT_THAT(pending(), Not(Contains(PendingRow{"main", "Widget", "call"})));
}

TEST_F(EdgesTest, JavaProductionCodeSkipsTestDefinitionsAndPicksDeterministically) {
  copy_fixture("java");
  for (const char* path :
       {"src/main/java/com/acme/util/Strings.java", "src/main/java/com/acme/text/Formatter.java",
        "src/test/java/com/acme/util/StringsTest.java", "src/main/java/com/acme/App.java"}) {
    ASSERT_TRUE(index(path)) << path;
  }
  EXPECT_THAT(edges_from("main"),
              ElementsAre(
                  // Strings and Formatter both define `format`; App imports Strings.
                  EdgeRow{"main", "format", "src/main/java/com/acme/util/Strings.java", "call", "import"},
                  EdgeRow{"main", "helper", "src/main/java/com/acme/App.java", "call", "local"},
                  EdgeRow{"main", "shout", "src/main/java/com/acme/util/Strings.java", "call", "import"}));
}

TEST_F(EdgesTest, ProductionCodeNeverBindsToTestCodeItDoesNotImport) {
  write("tests/helpers.py", "def make_fixture():\n    return 1\n");
  write("app/service.py", "def serve():\n    make_fixture()\n");
  write("tests/test_service.py", "def test_serve():\n    make_fixture()\n");
  for (const char* path : {"tests/helpers.py", "app/service.py", "tests/test_service.py"})
    ASSERT_TRUE(index(path));

  EXPECT_THAT(edges_from("serve"), IsEmpty());
  EXPECT_THAT(pending(), Contains(PendingRow{"serve", "make_fixture", "call"}));
  EXPECT_THAT(edges_from("test_serve"),
              ElementsAre(EdgeRow{"test_serve", "make_fixture", "tests/helpers.py", "call", "unique"}));
}

// A dict entry is named by its key, so an entry whose value is a function leaves no variable of
// the function's name in the way of the calls to it.
TEST_F(EdgesTest, DictEntriesDoNotCaptureCallsMeantForTheFunctionsTheyHold) {
  write("lib/query.py", "def select(rows):\n    return rows\n");
  write("app/forms.py",
        "def build():\n    widgets = {\"selectable\": select, 1: select}\n    return widgets\n\n"
        "def render():\n    return select([])\n");
  ASSERT_TRUE(index("lib/query.py"));
  ASSERT_TRUE(index("app/forms.py"));
  EXPECT_THAT(edges_from("render"),
              ElementsAre(EdgeRow{"render", "select", "lib/query.py", "call", "unique"}));
}

TEST_F(EdgesTest, RecursionMakesNeitherEdgeNorPendingReference) {
  write("walk.py", "def walk(node):\n    walk(node)\n    walk(node)\n");
  ASSERT_TRUE(index("walk.py"));
  EXPECT_THAT(edges(), IsEmpty());
  EXPECT_THAT(pending(), IsEmpty());
}

TEST_F(EdgesTest, RepeatedCallCountsTwiceButStoresOneEdge) {
  write("lib.py", "def target():\n    return 1\n");
  write("caller.py", "def caller():\n    target()\n    target()\n");
  ASSERT_TRUE(index("lib.py"));
  ASSERT_TRUE(index("caller.py"));
  EXPECT_EQ(count("edges"), 1);
  // The pass counts every edge it handed to the store, repeats included.
  EXPECT_EQ(indexer->stats.edges_added, 2);
}

TEST_F(EdgesTest, DefinitionsOutsideCodeLanguagesAreNoCandidates) {
  const std::int64_t doc =
      repo.insert_file(models::File(std::nullopt, "docs/guide.md", "markdown", std::string(64, 'a')));
  repo.insert_symbols_batch(
      {models::Symbol(std::nullopt, doc, "configure", "module", "docs.guide.configure", 1, 3)});
  write("setup_app.py", "def boot():\n    configure()\n");
  ASSERT_TRUE(index("setup_app.py"));
  EXPECT_THAT(edges(), IsEmpty());
  EXPECT_THAT(pending(), ElementsAre(PendingRow{"boot", "configure", "call"}));
}

// However many definitions a name has, each is a candidate: the one beside a reference may be the last
// in the search's order.
TEST_F(EdgesTest, EveryDefinitionIsACandidate) {
  for (int i = 0; i < 12; ++i) {
    write("mods/m" + std::to_string(i) + ".py", "def shared():\n    return 1\n");
    ASSERT_TRUE(index("mods/m" + std::to_string(i) + ".py"));
  }
  EXPECT_EQ(indexer->_search_candidates("shared").size(), 12u);
}

TEST_F(EdgesTest, WithoutPendingTrackingUnresolvedReferencesLeaveNoTrace) {
  write("lonely.py", "def lonely():\n    nowhere()\n");
  ParsedFileResult parsed = indexer->_parse_file_only(root / "lonely.py");
  InsertResult stored = indexer->_insert_parsed_result_sync(parsed, false);
  ASSERT_TRUE(stored.edge_info);
  EXPECT_EQ(
      indexer->_create_edges_from_references(stored.edge_info->references, stored.edge_info->inserted_symbols,
                                             stored.edge_info->file_id, false),
      0);
  EXPECT_THAT(pending(), IsEmpty());
  EXPECT_EQ(indexer->_create_edges_from_references(
                stored.edge_info->references, stored.edge_info->inserted_symbols, stored.edge_info->file_id),
            0);
  EXPECT_THAT(pending(), ElementsAre(PendingRow{"lonely", "nowhere", "call"}));
}

TEST_F(EdgesTest, InnermostContainingSymbolIsTheSource) {
  write("shapes.py",
        "class Shape:\n"
        "    def area(self):\n"
        "        return compute()\n"
        "\n"
        "def compute():\n"
        "    return 1\n");
  ASSERT_TRUE(index("shapes.py"));
  EXPECT_THAT(edges(), ElementsAre(EdgeRow{"area", "compute", "shapes.py", "call", "local"}));
}

// Counts the statements the connection runs whose text contains a fragment.
class StatementCounter {
 public:
  StatementCounter(storage::Database& db, std::string fragment)
      : connection_(db.connection()), fragment_(std::move(fragment)) {
    sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, &StatementCounter::on_statement, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  int count() const { return count_; }

 private:
  static int on_statement(unsigned, void* self, void*, void* text) {
    auto* counter = static_cast<StatementCounter*>(self);
    std::string_view sql(static_cast<const char*>(text));
    if (!sql.starts_with("--") && sql.find(counter->fragment_) != std::string_view::npos) ++counter->count_;
    return 0;
  }
  sqlite3* connection_;
  std::string fragment_;
  int count_ = 0;
};

TEST_F(EdgesTest, NamesAloneCostThePendingPassNoStatement) {
  // The names a save stored are no reason to look again: a name whose definitions only moved binds as
  // it did, and every change that can bind anew is noted by the store that made it.
  std::set<std::string> names;
  for (int i = 0; i < 1801; ++i) names.insert("name" + std::to_string(i));
  StatementCounter any(testing_database(repo), "");
  EXPECT_EQ(indexer->_pending._process_pending_references(names), 0);
  EXPECT_EQ(indexer->_pending._process_pending_references({}), 0);
  EXPECT_EQ(any.count(), 0);
}

TEST_F(EdgesTest, PendingRowsOfAFileChangedSinceItWasIndexedWaitForItsOwnPass) {
  write("user.py", "def user():\n    return 1\n");
  ASSERT_TRUE(index("user.py"));
  const std::int64_t source = *repo.get_symbol_by_fqn("user.user")->id();
  const std::int64_t file = *file_id("user.py");
  repo.insert_pending_references_batch({{file, source, "target", 2, "call"},
                                        {file, source, "target", 5, "call"},
                                        {file, source, "user", 7, "call"}});
  // Changed on disk since it was indexed, the file cannot be planned again from its references, and
  // without them nothing tells what it imports: its rows are bound by nothing but its own pass.
  write("user.py", "def user():\n    return target()\n");
  write("target.py", "def target():\n    return 1\n");
  ASSERT_TRUE(index("target.py"));
  EXPECT_EQ(count("edges"), 0);
  EXPECT_EQ(count("pending_references"), 3);
  EXPECT_EQ(indexer->stats.edges_added, 0);

  ASSERT_TRUE(index("user.py"));
  EXPECT_THAT(edges(), ElementsAre(EdgeRow{"user", "target", "target.py", "call", "unique"}));
  EXPECT_THAT(pending(), ElementsAre());
}

TEST_F(EdgesTest, EdgesFromPendingReferencesKeepTheirKindAndHaveNoConfidence) {
  write("caller.py", "def caller():\n    later()\n");
  ASSERT_TRUE(index("caller.py"));
  write("later.py", "def later():\n    return 1\n");
  ASSERT_TRUE(index("later.py"));
  auto row = testing_database(repo).fetchone("SELECT kind, resolution, confidence FROM edges");
  ASSERT_TRUE(row);
  EXPECT_EQ(storage::as_text((*row)[0]), "call");
  EXPECT_EQ(storage::as_text((*row)[1]), "unique");
  EXPECT_TRUE(storage::is_null((*row)[2]));
}

TEST_F(EdgesTest, ReindexedFileGetsItsCallersBack) {
  write("lib.py", "def target():\n    return 1\n");
  write("caller.py", "def caller():\n    target()\n    gone()\n");
  write("gone_lib.py", "def gone():\n    return 1\n");
  for (const char* path : {"lib.py", "gone_lib.py", "caller.py"}) ASSERT_TRUE(index(path));
  ASSERT_EQ(count("edges"), 2);

  write("lib.py", "# changed\ndef target():\n    return 2\n");
  ASSERT_TRUE(index("lib.py"));
  EXPECT_THAT(edges(), Contains(EdgeRow{"caller", "target", "lib.py", "call", "unique"}));

  // A name that disappears leaves its callers waiting for it.
  write("gone_lib.py", "def renamed():\n    return 1\n");
  ASSERT_TRUE(index("gone_lib.py"));
  EXPECT_THAT(edges_from("caller"), ElementsAre(EdgeRow{"caller", "target", "lib.py", "call", "unique"}));
  EXPECT_THAT(pending(), ElementsAre(PendingRow{"caller", "gone", "call"}));
}

// A re-indexed file's symbols are stored again under new ids; among more definitions of a name than
// are ever considered, its callers must still come back to the same one, not to whichever of the
// others the new ids now favour.
TEST_F(EdgesTest, ReindexedDefinitionKeepsItsCallersAmongManyOfTheSameName) {
  std::vector<std::string> order;
  for (int i = 0; i < 12; ++i) {
    const std::string path = fmt::format("pkg{:02}.py", i);
    write(path, "def run():\n    return " + std::to_string(i) + "\n");
    order.push_back(path);
  }
  write("app/main.py", "def main():\n    run()\n");
  order.push_back("app/main.py");
  for (const std::string& path : order) ASSERT_TRUE(index(path));
  EXPECT_THAT(edges_from("main"), ElementsAre(EdgeRow{"main", "run", "pkg00.py", "call", "ambiguous"}));

  write("pkg00.py", "# changed\ndef run():\n    return 0\n");
  ASSERT_TRUE(index("pkg00.py"));
  EXPECT_THAT(edges_from("main"), ElementsAre(EdgeRow{"main", "run", "pkg00.py", "call", "ambiguous"}));
}

// Files defining the same names many times over, in every rank the candidate search tells apart, and
// a file referring to them every way a reference can be bound; returns their paths, unindexed.
std::vector<std::string> EdgesTest::write_ranking_fixture() {
  std::vector<std::string> paths;
  auto add = [&](const std::string& path, const std::string& content) {
    write(path, content);
    paths.push_back(path);
  };
  // Thirteen definitions of `run`, more than the few a name counts as having: top-level ones and
  // methods, some in test code or under names that say TEST in capitals, so that rank matters.
  for (int i = 0; i < 4; ++i) {
    add("jobs/job" + std::to_string(i) + ".py", "def run():\n    return " + std::to_string(i) +
                                                    "\n\n\nclass Job" + std::to_string(i) +
                                                    ":\n    def run(self):\n        return step()\n");
  }
  add("tests/test_jobs.py", "def run():\n    return 0\n\n\ndef test_run():\n    assert run() == 0\n");
  add("tools/HTTPTESTER.py",
      "class Checker:\n    def run(self):\n        return 1\n\n\ndef run():\n    return 2\n");
  add("tools/attest.py", "def run():\n    return 3\n\n\ndef _private_run():\n    return run()\n");
  add("steps/step.py", "def step():\n    return 1\n");
  add("steps/other_step.py", "def step():\n    return 2\n");
  add("steps/unique.py", "def only_here():\n    return 1\n");
  add("docs/run.md", "# run\n\nSee step.\n");
  add("app/main.py",
      "from steps.step import step\nfrom jobs import job1\nimport os\n\n\n"
      "def main():\n    run()\n    step()\n    job1.run()\n    only_here()\n    os.getcwd()\n    "
      "unknown_name()\n    return "
      "main()\n");
  add("app/local.py", "def run():\n    return 9\n\n\ndef go():\n    return run()\n");
  // Thirteen TypeScript definitions of `launch` whose ranks differ and arrive mixed in id order
  // (exported or not, under a name that says test in some letter case or not), with a documentation
  // heading of the same name among them: later definitions must go before earlier ones of a lower
  // rank.
  const std::vector<std::pair<std::string, bool>> launches = {
      {"launch/TEST_a.ts", false},    {"launch/plain_a.ts", false},   {"launch/tEsT_b.ts", false},
      {"launch/LaTeSt_a.ts", true},   {"launch/exported_a.ts", true}, {"launch/Test_c.ts", false},
      {"launch/plain_b.ts", false},   {"launch/LaTeSt_b.ts", true},   {"launch/contest_d.ts", false},
      {"launch/exported_b.ts", true}, {"launch/LaTeSt_c.ts", true},   {"launch/exported_c.ts", true},
      {"launch/contest_e.ts", false}};
  for (std::size_t i = 0; i < launches.size(); ++i) {
    const auto& [path, exported] = launches[i];
    add(path, std::string(exported ? "export " : "") + "function launch(): number {\n  return " +
                  std::to_string(i) + ";\n}\n");
    if (i == 6) add("docs/launch.md", "# launch\n\nHow to launch.\n");
  }
  return paths;
}

// A pass over many files answers every lookup from one snapshot of the index; it must bind every
// reference exactly as the lookups against the store do: the same ranked candidates (exported first,
// then names that do not say "test" in any letter case, then path, line and id), no definitions from
// documentation, the same import evidence, the same pending references.
TEST_F(EdgesTest, SnapshotBindsEveryReferenceAsTheStoreDoes) {
  const std::vector<std::string> paths = write_ranking_fixture();
  for (const std::string& path : paths) ASSERT_TRUE(index(path)) << path;
  // A definition added to an early file after every other, so that the file's rows are no longer
  // together, and ranked lowest: its path, not its late id, decides its place among the lowest.
  const std::int64_t job0 = *file_id("jobs/job0.py");
  repo.insert_symbols_batch({models::Symbol(std::nullopt, job0, "launch", "function",
                                            "jobs.job0.Testing.launch", 20, 21, std::nullopt, false)});

  const TargetSnapshot snapshot = indexer->_edge_planner._load_target_snapshot();
  for (const auto& [name, candidates] : snapshot.candidates) {
    std::vector<std::int64_t> from_snapshot;
    for (const SnapshotCandidate& symbol : candidates) from_snapshot.push_back(symbol.id);
    std::vector<std::int64_t> from_store;
    for (const models::Symbol& symbol : indexer->_search_candidates(name)) from_store.push_back(*symbol.id());
    EXPECT_EQ(from_snapshot, from_store) << name;
  }
  ASSERT_TRUE(snapshot.candidates.contains("run"));
  EXPECT_EQ(snapshot.candidates.at("run").size(), 13u);
  // Exported names without "test" first, then exported ones with it, then the rest without it, then
  // those neither exported nor free of "test", each by path (byte order); the heading is no candidate.
  ASSERT_TRUE(snapshot.candidates.contains("launch"));
  std::vector<std::string> launch_places;
  for (const SnapshotCandidate& symbol : snapshot.candidates.at("launch")) {
    launch_places.push_back(snapshot.files_by_id.at(symbol.file_id).path());
  }
  EXPECT_EQ(launch_places,
            (std::vector<std::string>{"launch/exported_a.ts", "launch/exported_b.ts", "launch/exported_c.ts",
                                      "launch/LaTeSt_a.ts", "launch/LaTeSt_b.ts", "launch/LaTeSt_c.ts",
                                      "launch/plain_a.ts", "launch/plain_b.ts", "jobs/job0.py",
                                      "launch/TEST_a.ts", "launch/Test_c.ts", "launch/contest_d.ts",
                                      "launch/contest_e.ts", "launch/tEsT_b.ts"}));

  // Every file as stored, and each file's symbols in id order with what containment reads.
  FilesById stored_files;
  for (const models::File& file : repo.get_all_files()) stored_files.emplace(*file.id(), file);
  EXPECT_EQ(snapshot.files_by_id, stored_files);
  // Names only for code files: only their references name a symbol of their own file.
  std::unordered_map<std::int64_t, std::vector<ContainedSymbol>> stored_symbols;
  std::deque<std::string> names;
  for (const storage::Row& row :
       testing_database(repo).fetchall("SELECT s.id, s.file_id, s.kind, s.start_line, "
                                       "s.end_line, s.name, f.language, s.fqn FROM symbols s "
                                       "JOIN files f ON f.id = s.file_id ORDER BY s.id")) {
    const std::string kind = storage::as_text(row[2]);
    const std::string_view name = indexer_detail::is_code_language(storage::as_text(row[6]))
                                      ? std::string_view(names.emplace_back(storage::as_text(row[5])))
                                      : std::string_view();
    stored_symbols[storage::as_int(row[1])].push_back(
        {storage::as_int(row[0]), storage::as_int(row[3]), storage::as_int(row[4]),
         kind == models::SymbolKind::kFile, is_value_target_kind(kind), is_implementor_kind(kind), name,
         indexer_detail::owner_key(storage::as_text(row[7]))});
  }
  EXPECT_EQ(snapshot.symbols_by_file, stored_symbols);
  EXPECT_FALSE(snapshot.symbols_by_file.at(*file_id("docs/launch.md")).empty());

  std::set<std::string> resolutions;
  std::size_t pending_refs = 0;
  for (const std::string& path : paths) {
    const ParsedFileResult parsed = indexer->_parse_file_only(root / path);
    ASSERT_TRUE(parsed.parse_result) << path;
    const std::int64_t id = *file_id(path);
    SymbolIdMap own;
    for (const models::Symbol& symbol : repo.get_symbols_by_file(id)) own.set(symbol.name(), *symbol.id());
    const EdgePlan from_store =
        indexer->_edge_planner._plan_edges(parsed.parse_result->references, own, id, true, nullptr);
    const EdgePlan from_snapshot =
        indexer->_edge_planner._plan_edges(parsed.parse_result->references, own, id, true, &snapshot);
    EXPECT_EQ(from_snapshot.edges, from_store.edges) << path;
    EXPECT_EQ(from_snapshot.pending, from_store.pending) << path;
    for (const models::Edge& edge : from_store.edges) resolutions.insert(edge.resolution());
    pending_refs += from_store.pending.size();
  }
  // The fixture exercises every way of binding, and references that must wait.
  EXPECT_EQ(resolutions, (std::set<std::string>{"ambiguous", "import", "local", "unique"}));
  EXPECT_GT(pending_refs, 0U);
}

// The lookup of a file's names at once gives each name what its own lookup gives, in the same order,
// a name asked twice once and a name nothing defines an empty list.
TEST_F(EdgesTest, CandidatesOfManyNamesAreEachNamesOwn) {
  for (const std::string& path : write_ranking_fixture()) ASSERT_TRUE(index(path)) << path;
  const std::vector<std::string> names = {"launch", "run", "step", "launch", "nowhere_defined", "only_here"};
  const TargetCache found = indexer->_search_candidates_for(names);
  EXPECT_EQ(found.size(), 5u);
  for (const std::string& name : names) {
    std::vector<std::int64_t> together;
    for (const models::Symbol& symbol : found.at(name)) together.push_back(*symbol.id());
    std::vector<std::int64_t> alone;
    for (const models::Symbol& symbol : indexer->_search_candidates(name)) alone.push_back(*symbol.id());
    EXPECT_EQ(together, alone) << name;
  }
  EXPECT_EQ(found.at("launch").size(), 13u);
  EXPECT_THAT(found.at("nowhere_defined"), IsEmpty());
}

// A name defined many times keeps its candidates between lookups; whatever happens to its rows (a
// definition added that goes first or last, one removed that was kept or not, one outside code, a
// file stored again), every lookup gives what a read of the whole store gives.
TEST_F(EdgesTest, KeptCandidatesOfACommonNameFollowEveryChangeOfItsRows) {
  auto add_definition = [&](const std::string& path, const std::string& language, bool exported) {
    const std::int64_t id =
        repo.insert_file(models::File(std::nullopt, path, language, std::string(64, 'a')));
    repo.insert_symbols_batch({models::Symbol(std::nullopt, id, "__init__", "method", path + ".__init__", 3,
                                              4, std::nullopt, exported)});
    return id;
  };
  auto expect_as_the_store = [&](const std::string& step) {
    const TargetSnapshot snapshot = indexer->_edge_planner._load_target_snapshot();
    std::vector<std::int64_t> from_snapshot;
    for (const SnapshotCandidate& symbol : snapshot.candidates.at("__init__"))
      from_snapshot.push_back(symbol.id);
    std::vector<std::int64_t> looked_up;
    for (const models::Symbol& symbol : indexer->_search_candidates("__init__")) {
      looked_up.push_back(*symbol.id());
    }
    EXPECT_EQ(looked_up, from_snapshot) << step;
    return looked_up;
  };
  std::vector<std::int64_t> files;
  for (int i = 0; i < 80; ++i)
    files.push_back(add_definition(fmt::format("m/f{:02}.py", i), "python", i % 7 == 0));
  const std::vector<std::int64_t> first = expect_as_the_store("first lookup");
  expect_as_the_store("nothing changed");

  add_definition("a/first.py", "python", true);
  expect_as_the_store("a definition that goes first");
  add_definition("z/last.py", "python", false);
  add_definition("a/doc.md", "markdown", true);
  expect_as_the_store("a definition that goes last and one outside code");
  repo.delete_file(files[79]);
  expect_as_the_store("a definition removed that was not kept");
  repo.delete_file(files[0]);
  expect_as_the_store("a kept definition removed");
  // Stored again: the same path and place under a new id.
  repo.delete_file(files[7]);
  add_definition("m/f07.py", "python", true);
  const std::vector<std::int64_t> last = expect_as_the_store("a file stored again");
  EXPECT_NE(last, first);
  // Every definition in code: the eighty, less the two removed, and the two added in Python.
  EXPECT_EQ(last.size(), 80u);
}

// A pass over an empty store builds its edge snapshot from what the store of each file returns: it
// must be the snapshot one read after the last file gives.
TEST_F(EdgesTest, SnapshotBuiltWhileFilesAreStoredIsTheSnapshotReadOnce) {
  const std::vector<std::string> paths = write_ranking_fixture();
  auto expect_read_once = [&](const TargetSnapshot& built, const std::string& how) {
    const TargetSnapshot once = indexer->_edge_planner._load_target_snapshot();
    ASSERT_TRUE(once.candidates.contains("launch"));
    EXPECT_EQ(built.candidates, once.candidates) << how;
    EXPECT_EQ(built.symbols_by_file, once.symbols_by_file) << how;
    EXPECT_EQ(built.bases_by_type, once.bases_by_type) << how;
    EXPECT_EQ(built.files_by_id, once.files_by_id) << how;
    ASSERT_TRUE(built.modules && once.modules);
    EXPECT_EQ(*built.modules, *once.modules) << how;
  };

  indexer->_keep_stored_symbols = true;
  const std::unique_ptr<TargetSnapshotBuilder> from_stores =
      indexer->_pass_parts().steps.make_snapshot_builder();
  for (const std::string& path : paths) {
    InsertResult outcome = indexer->_insert_parsed_result_sync(indexer->_parse_file_only(root / path), false);
    ASSERT_TRUE(outcome.stored) << path;
    EXPECT_EQ(outcome.stored->code_file, !path.ends_with(".md")) << path;
    from_stores->add(*outcome.stored);
  }
  indexer->_keep_stored_symbols = false;
  expect_read_once(from_stores->finish(), "from the stores");
}

// Outside Python, imported names sit in clauses of the import statement. A file that imports `Store`
// (defined in one file only) imports that file, so its call of `save`, which a shallower decoy also
// defines, binds to the imported definition instead of the shallowest guess.
TEST(ImportedNames, BindCallsToTheImportedFileInEveryLanguage) {
  struct Case {
    std::string language;
    std::vector<std::pair<std::string, std::string>> files;  // the importing file last
  };
  const std::vector<Case> cases = {
      {"typescript",
       {{"lib/store.ts", "export class Store {\n  save(): number {\n    return 1;\n  }\n}\n"},
        {"decoy.ts", "export function save(): number {\n  return 2;\n}\n"},
        {"app/main.ts",
         "import { Store } from \"../lib/store\";\n\nexport function run(): number {\n"
         "  return new Store().save();\n}\n"}}},
      {"javascript",
       {{"lib/store.js", "export class Store {\n  save() {\n    return 1;\n  }\n}\n"},
        {"decoy.js", "export function save() {\n  return 2;\n}\n"},
        {"app/main.js",
         "import Default, { Store } from \"../lib/store.js\";\n\nexport function run() {\n"
         "  return new Store().save();\n}\n"}}},
      {"java",
       {{"lib/Store.java",
         "package lib;\n\npublic class Store {\n  public int save() {\n    return 1;\n  }\n}\n"},
        {"Decoy.java", "public class Decoy {\n  public int save() {\n    return 2;\n  }\n}\n"},
        {"app/Main.java",
         "package app;\n\nimport lib.Store;\n\npublic class Main {\n  int run() {\n"
         "    return new Store().save();\n  }\n}\n"}}},
      {"rust",
       {{"lib/store.rs",
         "pub struct Store;\n\nimpl Store {\n    pub fn save(&self) -> i32 {\n        1\n    }\n}\n"},
        {"decoy.rs", "pub fn save() -> i32 {\n    2\n}\n"},
        {"app/main.rs", "use crate::lib::{store::Store};\n\nfn run() -> i32 {\n    Store.save()\n}\n"}}},
  };
  for (const Case& c : cases) {
    test_support::IndexedRepo repo;
    for (const auto& [path, content] : c.files) repo.write(path, content);
    repo.index(/*parallel=*/true);
    const std::string& store_file = c.files.front().first;
    const std::vector<EdgeRow> edges = edges_of(repo.repo());
    std::vector<EdgeRow> calls_of_save;
    for (const EdgeRow& edge : edges) {
      if (std::get<0>(edge) == "run" && std::get<1>(edge) == "save") calls_of_save.push_back(edge);
    }
    EXPECT_THAT(calls_of_save, ElementsAre(EdgeRow{"run", "save", store_file, "call", "import"}))
        << c.language;
    // The import itself is an edge to the imported definition.
    bool import_edge = false;
    for (const EdgeRow& edge : edges) {
      import_edge |= std::get<1>(edge) == "Store" && std::get<2>(edge) == store_file &&
                     std::get<3>(edge) == "import" && std::get<4>(edge) == "import";
    }
    EXPECT_TRUE(import_edge) << c.language << ": " << ::testing::PrintToString(edges);
  }
}

// Everything a rebuild decides, by names and paths rather than row ids: symbols, edges with their
// resolution, and pending references.
std::vector<std::string> index_dump(storage::Repository& repo) {
  std::vector<std::string> lines;
  auto add = [&](const std::string& sql) {
    for (const storage::Row& row : testing_database(repo).fetchall(sql)) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line += " | ";
        const storage::Value& value = row[i];
        if (const auto* text = std::get_if<std::string>(&value)) {
          line += "'" + *text + "'";
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
          line += std::to_string(*number);
        } else {
          line += "null";
        }
      }
      lines.push_back(line);
    }
  };
  add("SELECT 'symbol', f.path, s.fqn, s.name, s.kind, s.start_line, s.end_line FROM symbols s "
      "JOIN files f ON s.file_id = f.id ORDER BY 2, 3");
  add("SELECT 'edge', s.fqn, t.fqn, e.kind, e.resolution FROM edges e JOIN symbols s ON e.source_id = s.id "
      "JOIN symbols t ON e.target_id = t.id ORDER BY 2, 3, 4");
  add("SELECT 'pending', s.fqn, p.target_name, p.line, p.kind FROM pending_references p "
      "JOIN symbols s ON p.source_symbol_id = s.id ORDER BY 2, 3, 4, 5");
  return lines;
}

// Two rebuilds of one tree store its files in different orders (their parses finish in different
// orders), so ids differ; what is bound must not. Twelve equally ranked definitions of `run` are more
// than are kept, two imported files define `render` (one imports it under its own name, which says
// where the call goes), and a file defines `step` twice (one is kept).
TEST(Rebuilds, SameTreeGivesTheSameIndexWhateverTheOrderFilesAreStored) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i) {
    files.emplace_back(fmt::format("jobs/job{:02}.py", i), fmt::format("def run():\n    return {}\n", i));
  }
  files.emplace_back("app/main.py",
                     "def main():\n    run()\n    step()\n\n\ndef step():\n    return 1\n\n\n"
                     "def step():\n    return 2\n");
  files.emplace_back("web/a/render.ts", "export function render(): number {\n  return 1;\n}\n");
  files.emplace_back("web/b/render.ts", "export function render(): number {\n  return 2;\n}\n");
  files.emplace_back("web/page.ts",
                     "import { render } from \"./a/render\";\nimport { render as r } from \"./b/render\";\n\n"
                     "export function page(): number {\n  return render() + r();\n}\n");
  std::vector<std::string> paths;
  for (const auto& [path, content] : files) paths.push_back(path);
  std::vector<std::string> reversed(paths.rbegin(), paths.rend());

  // One parser: files finish, and are stored, in the order they are handed over.
  const test_support::ScopedEnv one_parser(std::string(kParseWorkersEnv), "1");
  std::vector<std::vector<std::string>> dumps;
  for (const std::vector<std::string>* order : {&paths, &reversed}) {
    test_support::IndexedRepo repo;
    for (const auto& [path, content] : files) repo.write(path, content);
    repo.index_in_order(*order);
    dumps.push_back(index_dump(repo.repo()));
  }
  EXPECT_EQ(dumps[0], dumps[1]);
  // The ambiguous guesses are the first by path among those equally near: a guess that followed the
  // stored order would guess another.
  EXPECT_THAT(dumps[0], Contains("'edge' | 'app.main.main' | 'jobs.job00.run' | 'call' | 'ambiguous'"));
  EXPECT_THAT(dumps[0], Contains("'edge' | 'web.page.page' | 'web.a.render.render' | 'call' | 'import'"));
}

// Symbols of a whole index by kind: (name, kind, path).
std::vector<std::tuple<std::string, std::string, std::string>> file_symbols_of(storage::Repository& repo) {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  for (const storage::Row& row :
       testing_database(repo).fetchall("SELECT s.name, s.kind, f.path FROM symbols s JOIN files f "
                                       "ON s.file_id = f.id WHERE s.kind = 'file' ORDER BY f.path")) {
    rows.emplace_back(storage::as_text(row[0]), storage::as_text(row[1]), storage::as_text(row[2]));
  }
  return rows;
}

// Calls and imports outside every symbol (the callbacks of a test suite, a decorator, statements of a
// module) are credited to the file symbol, which a file with top-level code is stored with beside its
// other symbols; a file whose uses all lie inside its symbols gets none.
TEST(TopLevelCode, IsCreditedToTheFileSymbol) {
  struct Case {
    std::string language;
    std::vector<std::pair<std::string, std::string>> files;  // the file with top-level code last
    std::vector<EdgeRow> expected;                           // edges from its file symbol
  };
  const std::vector<Case> cases = {
      {"javascript",
       {{"src/helpers.js", "export function makeUser(name) {\n  return { name };\n}\n"},
        {"tests/users.test.js",
         "import { makeUser } from \"../src/helpers.js\";\n\ndescribe(\"users\", () => {\n"
         "  it(\"makes one\", () => {\n    expect(makeUser(\"a\").name).toBe(\"a\");\n  });\n"
         "  it(\"makes two\", () => {\n    makeUser(\"b\");\n  });\n});\n\nfunction named() {\n  return "
         "1;\n}\n"}},
       {EdgeRow{"users.test.js", "makeUser", "src/helpers.js", "call", "import"},
        EdgeRow{"users.test.js", "makeUser", "src/helpers.js", "import", "import"}}},
      {"typescript",
       {{"src/math.ts", "export function double(x: number): number {\n  return x * 2;\n}\n"},
        {"src/math.test.ts",
         "import { double } from \"./math\";\n\ndescribe(\"double\", () => {\n"
         "  it(\"doubles\", () => {\n    expect(double(2)).toBe(4);\n  });\n});\n"}},
       {EdgeRow{"math.test.ts", "double", "src/math.ts", "call", "import"},
        EdgeRow{"math.test.ts", "double", "src/math.ts", "import", "import"}}},
      {"python",
       {{"app/registry.py",
         "class Router:\n    def route(self, path):\n        return path\n\n\ndef setup_logging():\n    "
         "return 1\n"},
        {"app/views.py",
         "from app.registry import setup_logging\n\n\n@router.route(\"/x\")\ndef handler():\n    return "
         "1\n\n\n"
         "setup_logging()\n"}},
       // Nothing tells what `router` is: its method is a guess, however near the file it lies. The
       // decorator hands the function below it on, from the module's code.
       {EdgeRow{"views.py", "handler", "app/views.py", "uses", "local"},
        EdgeRow{"views.py", "route", "app/registry.py", "call", "ambiguous"},
        EdgeRow{"views.py", "setup_logging", "app/registry.py", "call", "import"},
        EdgeRow{"views.py", "setup_logging", "app/registry.py", "import", "import"}}},
  };
  for (const Case& c : cases) {
    test_support::IndexedRepo repo;
    for (const auto& [path, content] : c.files) repo.write(path, content);
    repo.index(/*parallel=*/true);
    const std::string& path = c.files.back().first;
    const std::string file_name = path.substr(path.rfind('/') + 1);
    EXPECT_THAT(file_symbols_of(repo.repo()), ElementsAre(std::tuple(file_name, "file", path))) << c.language;
    std::vector<EdgeRow> from_file;
    for (EdgeRow& edge : edges_of(repo.repo())) {
      if (std::get<0>(edge) == file_name) from_file.push_back(std::move(edge));
    }
    EXPECT_EQ(from_file, c.expected) << c.language;
  }
}

// Re-indexing a file keeps its file symbol only while it has top-level code; what it calls from
// there waits as a pending reference like any other call.
TEST_F(EdgesTest, FileSymbolFollowsTheTopLevelCodeOfAReindexedFile) {
  write("lib/setup.py", "def configure():\n    return 1\n");
  write("app/main.py", "def main():\n    return 1\n\n\nconfigure()\nnot_defined_yet()\n");
  ASSERT_TRUE(index("lib/setup.py"));
  ASSERT_TRUE(index("app/main.py"));
  EXPECT_THAT(edges_from("main.py"),
              ElementsAre(EdgeRow{"main.py", "configure", "lib/setup.py", "call", "unique"}));
  EXPECT_THAT(pending(), ElementsAre(PendingRow{"main.py", "not_defined_yet", "call"}));

  write("app/main.py", "def main():\n    configure()\n");
  ASSERT_TRUE(index("app/main.py"));
  EXPECT_EQ(count("symbols WHERE kind = 'file'"), 0);
  EXPECT_THAT(edges_from("main"),
              ElementsAre(EdgeRow{"main", "configure", "lib/setup.py", "call", "unique"}));
  EXPECT_THAT(pending(), IsEmpty());
}

// The supertype edges of a whole index, and what else joins the same two symbols.
std::vector<EdgeRow> supertype_edges(storage::Repository& repo) {
  std::vector<EdgeRow> rows;
  for (EdgeRow& row : edges_of(repo)) {
    if (std::get<3>(row) == "extends" || std::get<3>(row) == "implements") rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> hierarchy_names(storage::Repository& repo, const std::string& fqn,
                                         const std::string& direction) {
  const nlohmann::ordered_json answer = repo.get_type_hierarchy(fqn, direction, 1);
  EXPECT_FALSE(answer.contains("error")) << fqn;
  std::vector<std::string> names;
  for (const auto& entry : answer[direction]) names.push_back(entry["name"].get<std::string>());
  return names;
}

// A type's header becomes "extends" and "implements" edges from the type, bound like any reference,
// through a rebuild's pipeline; the type hierarchy follows those edges and not the "type" edges of
// every other mention of a type. A Rust trait implementation is an edge from the type it is for, where
// the file defines that type.
TEST(Supertypes, BecomeEdgesThatTheHierarchyFollows) {
  struct Hierarchy {
    std::string fqn;
    std::vector<std::string> ancestors;
    std::vector<std::string> descendants;
  };
  struct Case {
    std::string language;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<EdgeRow> supertypes;
    std::vector<Hierarchy> hierarchies;
  };
  const std::vector<Case> cases = {
      {"python",
       {{"shapes/base.py",
         "class Base:\n    def area(self):\n        return 0\n\n\nclass Mixin:\n    pass\n"},
        {"shapes/square.py",
         "from shapes.base import Base\nimport shapes.base\n\n\n"
         "class Square(Base, shapes.base.Mixin, metaclass=Meta):\n    def area(self):\n        return 1\n\n\n"
         "class Plain:\n    def take(self, other: Base):\n        return other\n"}},
       {EdgeRow{"Square", "Base", "shapes/base.py", "extends", "import"},
        EdgeRow{"Square", "Mixin", "shapes/base.py", "extends", "import"}},
       {{"shapes.square.Square", {"Base", "Mixin"}, {}},
        {"shapes.square.Plain", {}, {}},
        {"shapes.base.Base", {}, {"Square"}}}},
      {"typescript",
       {{"src/base.ts", "export interface Shape {\n  area(): number;\n}\n\nexport class Base {}\n"},
        {"src/square.ts",
         "import { Base, Shape } from './base';\n\nexport class Square extends Base implements Shape {\n"
         "  area(): number {\n    return 1;\n  }\n}\n\nexport class Plain {\n  shape: Shape;\n}\n"}},
       {EdgeRow{"Square", "Base", "src/base.ts", "extends", "import"},
        EdgeRow{"Square", "Shape", "src/base.ts", "implements", "import"}},
       // A class that only holds a Shape is none of its descendants, nor is Shape its ancestor.
       {{"src.square.Plain", {}, {}}, {"src.base.Shape", {}, {"Square"}}}},
      {"java",
       {{"src/Base.java", "public class Base {}\n"},
        {"src/Shape.java", "public interface Shape {}\n"},
        {"src/Square.java",
         "public class Square extends Base implements Shape {\n  Shape twin(Shape other) {\n"
         "    return other;\n  }\n}\n"}},
       {EdgeRow{"Square", "Base", "src/Base.java", "extends", "unique"},
        EdgeRow{"Square", "Shape", "src/Shape.java", "implements", "unique"}},
       {{"src.Square.Square", {"Base", "Shape"}, {}}, {"src.Shape.Shape", {}, {"Square"}}}},
      {"go",
       {{"shapes/shapes.go",
         "package shapes\n\ntype Base struct{}\n\ntype Reader interface {\n\tRead() int\n}\n\n"
         "type ReadCloser interface {\n\tReader\n\tClose()\n}\n\n"
         "type Square struct {\n\tBase\n\tside int\n}\n\nfunc Area(r Reader) int {\n\treturn r.Read()\n}\n"}},
       {EdgeRow{"ReadCloser", "Reader", "shapes/shapes.go", "extends", "local"},
        EdgeRow{"Square", "Base", "shapes/shapes.go", "extends", "local"}},
       {{"shapes.shapes.Reader", {}, {"ReadCloser"}}}},
      {"rust",
       {{"src/lib.rs",
         "pub trait Shape {\n    fn corners(&self) -> i32;\n}\n\npub struct Square;\n\n"
         "pub enum Kind {\n    A,\n}\n\n"
         "impl Shape for Square {\n    fn corners(&self) -> i32 {\n        4\n    }\n}\n\n"
         "impl Shape for Kind {\n    fn corners(&self) -> i32 {\n        0\n    }\n}\n"},
        // The type is defined elsewhere: its impl block is no source.
        {"src/other.rs",
         "use crate::Shape;\n\nimpl Shape for Remote {\n    fn corners(&self) -> i32 {\n        1\n    "
         "}\n}\n"}},
       {EdgeRow{"Kind", "Shape", "src/lib.rs", "implements", "local"},
        EdgeRow{"Square", "Shape", "src/lib.rs", "implements", "local"}},
       {{"src.lib.Square", {"Shape"}, {}}, {"src.lib.Shape", {}, {"Kind", "Square"}}}},
  };
  for (const Case& c : cases) {
    test_support::IndexedRepo repo;
    for (const auto& [path, content] : c.files) repo.write(path, content);
    repo.index(true);
    EXPECT_EQ(supertype_edges(repo.repo()), c.supertypes) << c.language;
    // The supertype is no "type" edge as well.
    for (const EdgeRow& supertype : c.supertypes) {
      EdgeRow as_type = supertype;
      std::get<3>(as_type) = "type";
      for (const EdgeRow& edge : edges_of(repo.repo())) {
        EXPECT_FALSE(std::get<0>(edge) == std::get<0>(as_type) && std::get<1>(edge) == std::get<1>(as_type) &&
                     std::get<3>(edge) == "type")
            << c.language << ": " << std::get<0>(edge) << " -> " << std::get<1>(edge);
      }
    }
    for (const Hierarchy& hierarchy : c.hierarchies) {
      EXPECT_EQ(hierarchy_names(repo.repo(), hierarchy.fqn, "ancestors"), hierarchy.ancestors)
          << c.language << " " << hierarchy.fqn;
      EXPECT_EQ(hierarchy_names(repo.repo(), hierarchy.fqn, "descendants"), hierarchy.descendants)
          << c.language << " " << hierarchy.fqn;
    }
  }
}

// A supertype edge goes to a type the file can reach, or nowhere: never to a function, a variable or a
// field of the name, nor to a same-named class of a file it neither imports nor shares a package with.
// A Python base that the file's own statements bind (a variable holding a call's result, a parameter)
// is no class of the index; one bound to another name (`Base = Model`) is that name's class.
TEST(Supertypes, BindOnlyToTypesTheFileReaches) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<EdgeRow> supertypes;
  };
  const std::string unrelated_base = "class Base:\n    pass\n";
  const std::vector<Case> cases = {
      {"python: an imported variable holding a call's result",
       {{"db/base.py", "from sqlalchemy.orm import declarative_base\n\nBase = declarative_base()\n"},
        {"db/models.py", "from db.base import Base\n\n\nclass User(Base):\n    pass\n"},
        {"examples/base.py", unrelated_base}},
       {}},
      {"python: the file's own variable holding a call's result",
       {{"app/models.py",
         "from sqlalchemy.orm import declarative_base\n\nBase = declarative_base()\n\n\n"
         "class User(Base):\n    pass\n"},
        {"examples/base.py", unrelated_base}},
       {}},
      {"python: a variable inside the function that defines the class",
       {{"tests/test_orm.py",
         "from sqlalchemy.orm import declarative_base\n\n\ndef test_mapping():\n"
         "    Base = declarative_base()\n\n    class User(Base):\n        pass\n\n    return User\n"},
        {"examples/base.py", unrelated_base}},
       {}},
      {"python: an alias of an imported class",
       {{"lib/model.py", "class Model:\n    pass\n"},
        {"app/models.py", "from lib.model import Model\n\nBase = Model\n\n\nclass User(Base):\n    pass\n"},
        {"examples/base.py", unrelated_base}},
       {EdgeRow{"User", "Model", "lib/model.py", "extends", "import"}}},
      {"python: a parameter, with a fixture function and a class of the name elsewhere",
       {{"tests/test_orm.py",
         "def test_mapping(decl_base):\n    class Thing(decl_base):\n        pass\n\n    return Thing\n"},
        {"tests/conftest.py", "def decl_base():\n    return None\n"},
        {"lib/decl.py", "class decl_base:\n    pass\n"}},
       {}},
      {"python: an imported function of the name",
       {{"lib/compat.py", "def Mixin():\n    return object\n"},
        {"app/views.py", "from lib.compat import Mixin\n\n\nclass View(Mixin):\n    pass\n"}},
       {}},
      {"python: a function of the name elsewhere, not imported",
       {{"tests/test_views.py", "def Mixin():\n    return object\n"},
        {"app/views.py", "class View(Mixin):\n    pass\n"}},
       {}},
      {"python: a class of the name in a file not imported",
       {{"one/base.py", unrelated_base}, {"two/child.py", "class Child(Base):\n    pass\n"}},
       {}},
      // Through the module's name, which passes the class on from where it is defined.
      {"python: a base written through an imported module",
       {{"pkg/__init__.py", ""},
        {"pkg/testing/__init__.py", "from .fixtures import TablesTest\n"},
        {"pkg/testing/fixtures.py", "class TablesTest:\n    pass\n"},
        {"other/tables.py", "class TablesTest:\n    pass\n"},
        {"pkg/suite.py", "from pkg import testing\n\n\nclass SequenceTest(testing.TablesTest):\n    pass\n"}},
       {EdgeRow{"SequenceTest", "TablesTest", "pkg/testing/fixtures.py", "extends", "import"}}},
      {"python: a call's result as the base",
       {{"lib/six.py", "def with_metaclass(meta, base):\n    return base\n"},
        {"app/m.py",
         "from lib.six import with_metaclass\n\n\nclass Meta:\n    pass\n\n\n"
         "class M(with_metaclass(Meta, object)):\n    pass\n"}},
       {}},
      {"typescript: a class of the name in a module not imported",
       {{"src/a.ts", "export class Base {}\n"}, {"src/b.ts", "export class Child extends Base {}\n"}},
       {}},
      {"java: the class of the package, not the same-named one of another",
       {{"src/app/Base.java", "package app;\n\npublic class Base {}\n"},
        {"src/other/Base.java", "package other;\n\npublic class Base {}\n"},
        {"src/app/Child.java", "package app;\n\npublic class Child extends Base {}\n"}},
       {EdgeRow{"Child", "Base", "src/app/Base.java", "extends", "unique"}}},
      // The embedded field is a symbol of the struct's file, of the type's name: the edge is the type's.
      {"go: an embedded struct of another file of the package",
       {{"web/engine.go", "package web\n\ntype Engine struct {\n\tRouterGroup\n\ttrees int\n}\n"},
        {"web/routergroup.go", "package web\n\ntype RouterGroup struct {\n\tbase string\n}\n"},
        {"other/group.go", "package other\n\ntype RouterGroup struct{}\n"}},
       {EdgeRow{"Engine", "RouterGroup", "web/routergroup.go", "extends", "unique"}}},
  };
  for (const Case& c : cases) {
    test_support::IndexedRepo repo;
    for (const auto& [path, content] : c.files) repo.write(path, content);
    repo.index(true);
    EXPECT_EQ(supertype_edges(repo.repo()), c.supertypes) << c.what;
  }
}

// A Go type implements each interface of its package, or of a package its package uses, whose methods
// its own and its embedded types' methods include, by name and by number of parameters. No
// interface elsewhere that the package does not use is implemented, nor one without methods.
TEST(Supertypes, GoTypesImplementTheInterfacesTheirMethodsCover) {
  test_support::IndexedRepo repo;
  repo.write("go.mod", "module example.com/shop\n\ngo 1.21\n");
  repo.write(
      "store/store.go",
      "package store\n\n// Store keeps items.\ntype Store interface {\n\tGet(key string) (string, error)\n"
      "\t// Put replaces the item.\n\tPut(key, value string) error\n}\n\ntype Any interface{}\n\n"
      "type Getter interface {\n\tGet(key string) (string, error)\n}\n");
  // Get, but a Put of one parameter: a Getter only.
  repo.write("store/memory.go",
             "package store\n\ntype Memory struct {\n\titems map[string]string\n}\n\n"
             "func (m *Memory) Get(key string) (string, error) {\n\treturn m.items[key], nil\n}\n\n"
             "func (m *Memory) Put(key string) error {\n\treturn nil\n}\n");
  // Get through the embedded Memory, Put of its own: a Store and a Getter.
  repo.write("store/disk.go",
             "package store\n\ntype Disk struct {\n\tMemory\n}\n\n"
             "func (d Disk) Put(key, value string) error {\n\treturn nil\n}\n");
  repo.write(
      "cache/cache.go",
      "package cache\n\nimport \"example.com/shop/store\"\n\ntype Cache struct {\n\tinner store.Store\n}\n\n"
      "func (c Cache) Get(key string) (string, error) {\n\treturn c.inner.Get(key)\n}\n\n"
      "func (c Cache) Put(key, value string) error {\n\treturn c.inner.Put(key, value)\n}\n");
  // The same methods in a package that uses nothing of the store.
  repo.write("elsewhere/box.go",
             "package elsewhere\n\ntype Box struct{}\n\nfunc (b Box) Get(key string) (string, error) {\n"
             "\treturn key, nil\n}\n");
  repo.index(true);
  std::vector<EdgeRow> implementations;
  for (EdgeRow& row : supertype_edges(repo.repo())) {
    if (std::get<3>(row) == "implements") implementations.push_back(std::move(row));
  }
  EXPECT_EQ(implementations, (std::vector<EdgeRow>{
                                 EdgeRow{"Cache", "Getter", "store/store.go", "implements", "import"},
                                 EdgeRow{"Cache", "Store", "store/store.go", "implements", "import"},
                                 EdgeRow{"Disk", "Getter", "store/store.go", "implements", "unique"},
                                 EdgeRow{"Disk", "Store", "store/store.go", "implements", "unique"},
                                 EdgeRow{"Memory", "Getter", "store/store.go", "implements", "unique"},
                             }));
  EXPECT_EQ(hierarchy_names(repo.repo(), "store.store.Store", "descendants"),
            (std::vector<std::string>{"Cache", "Disk"}));
}

// Methods of one name and number of parameters implement an interface only where their parameter and
// result types are the interface's as its package names them: `OptionName` of the parser package is
// `parser.OptionName` in another, never the renderer's `OptionName`. Parameters named or not, grouped
// or not, read alike; a name qualified through an import's own name stands for the name in any
// package. A type that embeds an interface extends it, and needs no "implements" edge.
TEST(Supertypes, GoMethodsImplementOnlyWithTheInterfacesTypes) {
  test_support::IndexedRepo repo;
  repo.write("go.mod", "module example.com/md\n\ngo 1.21\n");
  repo.write("parser/option.go",
             "package parser\n\ntype OptionName string\n\ntype Config struct{}\n\n"
             "type SetOptioner interface {\n\tSetOption(name OptionName, value interface{})\n}\n\n"
             "type Option interface {\n\tSetParserOption(*Config) error\n}\n\n"
             "type withAttribute struct {\n\tOption\n}\n");
  repo.write("renderer/option.go",
             "package renderer\n\ntype OptionName string\n\n"
             "type SetOptioner interface {\n\tSetOption(name OptionName, value interface{})\n}\n\n"
             "func New() SetOptioner {\n\treturn nil\n}\n");
  repo.write("ext/ext.go",
             "package ext\n\nimport (\n\t\"example.com/md/parser\"\n\t\"example.com/md/renderer\"\n)\n\n"
             "type typographer struct{}\n\n"
             "func (t *typographer) SetOption(name parser.OptionName, value interface{}) {}\n\n"
             "type attribute struct{}\n\n"
             "func (a attribute) SetParserOption(c *parser.Config) error {\n\treturn nil\n}\n\n"
             "type loose struct{}\n\n"
             "func (l loose) SetParserOption(c *parser.Config) {}\n\n"
             "func Use() renderer.SetOptioner {\n\treturn renderer.New()\n}\n");
  // Through an import under a name of its own, which the linking does not read: the name stands for
  // the type in any package.
  repo.write("ext/aliased.go",
             "package ext\n\nimport mdp \"example.com/md/parser\"\n\ntype aliased struct{}\n\n"
             "func (a aliased) SetOption(name mdp.OptionName, value interface{}) {}\n");
  repo.index(true);
  std::vector<EdgeRow> implementations;
  for (EdgeRow& row : supertype_edges(repo.repo())) {
    if (std::get<3>(row) == "implements") implementations.push_back(std::move(row));
  }
  EXPECT_EQ(implementations,
            (std::vector<EdgeRow>{
                EdgeRow{"aliased", "SetOptioner", "parser/option.go", "implements", "import"},
                EdgeRow{"aliased", "SetOptioner", "renderer/option.go", "implements", "import"},
                EdgeRow{"attribute", "Option", "parser/option.go", "implements", "import"},
                EdgeRow{"typographer", "SetOptioner", "parser/option.go", "implements", "import"},
            }));
}

// A function handed on as a value is a "uses" edge, bound only to a definition of its own file or to
// the one definition among the files it imports, never to the only definition elsewhere. Callers and
// impact follow calls, so the function that hands it on is none of its callers.
TEST(ValuesHandedOn, AreUsesBoundLocallyOrThroughImportsAndNoCalls) {
  struct Case {
    std::string language;
    std::vector<std::pair<std::string, std::string>> files;  // the file that hands values on first
    std::string source;
    std::vector<EdgeRow> edges;  // every edge from `source` but its type mentions (its file's imports
                                 // are carried by the file's first symbol)
    std::string handed_on_fqn;   // a function only handed on: no callers
  };
  const std::vector<Case> cases = {
      {"python",
       {{"app/main.py",
         "import threading\nimport app.hooks\nfrom app.tasks import job\n\n\ndef worker():\n    return "
         "0\n\n\n"
         "def start(handler, obj):\n    threading.Thread(target=worker).start()\n    schedule(job)\n"
         "    schedule(handler)\n    schedule(obj.elsewhere)\n    schedule(app.hooks.on_ready)\n"
         "    return worker()\n"},
        {"app/tasks.py", "def job():\n    return 1\n"},
        {"app/hooks.py", "def on_ready():\n    return 1\n"},
        {"app/other.py", "def elsewhere():\n    return 2\n\n\ndef handler():\n    return 3\n"}},
       "start",
       {EdgeRow{"start", "job", "app/tasks.py", "uses", "import"},
        EdgeRow{"start", "on_ready", "app/hooks.py", "uses", "import"},
        EdgeRow{"start", "worker", "app/main.py", "call", "local"},
        EdgeRow{"start", "worker", "app/main.py", "uses", "local"}},
       "app.tasks.job"},
      {"typescript",
       {{"web/gulpfile.ts",
         "import { lint } from './tasks';\n\nfunction build(): void {}\n\n"
         "export function all(done: () => void): void {\n  parallel(build, lint, done, test);\n"
         "  [1].map(double);\n}\n\nfunction double(x: number): number {\n  return x * 2;\n}\n"},
        {"web/tasks.ts", "export function lint(): void {}\n"},
        {"web/other.ts", "export function test(): void {}\n"}},
       "all",
       {EdgeRow{"all", "build", "web/gulpfile.ts", "uses", "local"},
        EdgeRow{"all", "double", "web/gulpfile.ts", "uses", "local"},
        EdgeRow{"all", "lint", "web/tasks.ts", "uses", "import"}},
       "web.gulpfile.build"},
      {"go",
       {{"srv/main.go",
         "package main\n\nimport \"net/http\"\n\nfunc handler(w http.ResponseWriter, r *http.Request) {}\n\n"
         "func main() {\n\thttp.HandleFunc(\"/\", handler)\n}\n"}},
       "main",
       {EdgeRow{"main", "handler", "srv/main.go", "uses", "local"}},
       "srv.main.handler"},
      {"go method value",
       {{"render/html.go",
         "package render\n\ntype Renderer struct{}\n\nfunc (r *Renderer) heading() {}\n\n"
         "func (r *Renderer) Register(reg map[string]func()) {\n\tadd(reg, r.heading)\n}\n\n"
         "func add(reg map[string]func(), f func()) {}\n"}},
       "Register",
       {EdgeRow{"Register", "add", "render/html.go", "call", "local"},
        EdgeRow{"Register", "heading", "render/html.go", "uses", "local"}},
       "render.html.Renderer.heading"},
      {"rust",
       {{"src/main.rs",
         "fn parse(s: &str) -> i32 {\n    0\n}\n\nfn main() {\n"
         "    let v: Vec<i32> = [\"1\"].iter().map(parse).collect();\n}\n"}},
       "main",
       {EdgeRow{"main", "parse", "src/main.rs", "uses", "local"}},
       "src.main.parse"},
      // A parameter's default, the fallback of an `or`, and a type written as a string ahead of its
      // definition.
      {"python defaults, fallbacks and written types",
       {{"app/run.py",
         "def fallback():\n    return 0\n\n\ndef default_cb():\n    return 1\n\n\n"
         "def run(cb=default_cb, handler=None, client: \"t.Optional[Client]\" = None) -> \"Client\":\n"
         "    handler = handler or fallback\n    return cb() + handler()\n\n\n"
         "class Client:\n    pass\n"}},
       "run",
       {EdgeRow{"run", "Client", "app/run.py", "uses", "local"},
        EdgeRow{"run", "default_cb", "app/run.py", "uses", "local"},
        EdgeRow{"run", "fallback", "app/run.py", "uses", "local"}},
       "app.run.default_cb"},
      // Methods named by strings: handed to `getattr`, or called by code written out to run later,
      // here in a file the caller imports.
      {"python names in strings",
       {{"app/compiler.py",
         "from app.environment import Environment\n\n\n"
         "def generate(obj):\n    \"\"\"Writes `template.render()` out.\"\"\"\n"
         "    getattr(obj, \"_encode\")\n    return \"await template._module_async()\"\n"},
        {"app/environment.py",
         "class Environment:\n    pass\n\n\nclass Template:\n"
         "    def _module_async(self):\n        return 1\n\n    def render(self):\n        return 2\n"},
        {"app/encoding.py", "def _encode(values):\n    return values\n"}},
       "generate",
       {EdgeRow{"generate", "Environment", "app/environment.py", "import", "import"},
        EdgeRow{"generate", "_module_async", "app/environment.py", "uses", "import"}},
       "app.environment.Template._module_async"},
      {"typescript defaults and fallbacks",
       {{"web/ops.ts",
         "function defaultCompare(a: number, b: number): boolean {\n  return a === b;\n}\n\n"
         "function defaultErrorFactory(): number {\n  return 1;\n}\n\n"
         "function timeoutErrorFactory(): number {\n  return 2;\n}\n\n"
         "export function run(compare?: (a: number, b: number) => boolean,\n"
         "                    errorFactory: () => number = defaultErrorFactory,\n"
         "                    config: { with?: () => number } = {}): boolean {\n"
         "  compare = compare ?? defaultCompare;\n"
         "  const { with: onTimeout = timeoutErrorFactory } = config;\n"
         "  return compare(errorFactory(), onTimeout());\n}\n"}},
       "run",
       {EdgeRow{"run", "defaultCompare", "web/ops.ts", "uses", "local"},
        EdgeRow{"run", "defaultErrorFactory", "web/ops.ts", "uses", "local"},
        EdgeRow{"run", "timeoutErrorFactory", "web/ops.ts", "uses", "local"}},
       "web.ops.defaultCompare"},
  };
  for (const Case& c : cases) {
    test_support::IndexedRepo repo;
    for (const auto& [path, content] : c.files) repo.write(path, content);
    repo.index(true);
    std::vector<EdgeRow> from_source;
    for (EdgeRow& edge : edges_of(repo.repo())) {
      if (std::get<0>(edge) == c.source && std::get<3>(edge) != "type")
        from_source.push_back(std::move(edge));
    }
    EXPECT_EQ(from_source, c.edges) << c.language;
    const std::optional<models::Symbol> handed_on = repo.repo().get_symbol_by_fqn(c.handed_on_fqn);
    ASSERT_TRUE(handed_on) << c.handed_on_fqn;
    EXPECT_THAT(repo.repo().get_callers(*handed_on->id()).items, IsEmpty()) << c.language;
    EXPECT_THAT(repo.repo().analyze_impact(c.handed_on_fqn).direct_callers, IsEmpty()) << c.language;
  }
}

// The fully qualified name of the target of each edge of `kind` from the symbol named `source`.
std::vector<std::string> targets_of(storage::Repository& repo, const std::string& source,
                                    const std::string& kind) {
  std::vector<std::string> targets;
  for (const storage::Row& row : testing_database(repo).fetchall(
           "SELECT t.fqn FROM edges e JOIN symbols s ON e.source_id = s.id JOIN symbols t ON "
           "e.target_id = t.id WHERE s.name = ? AND e.kind = ? ORDER BY t.fqn",
           {source, kind}))
    targets.push_back(storage::as_text(row[0]));
  return targets;
}

// A function defined inside another is what its name means there, and nowhere else: a method of the
// same name elsewhere in the file is not the one handed on, nor is a dict entry named like it.
TEST(NestedDefinitions, AreWhatANameHandedOnMeansInTheirFunction) {
  test_support::IndexedRepo repo;
  repo.write("app/props.py",
             "class Policy:\n    def _set_value(self, key, value):\n        return key\n\n\n"
             "def csp_property(key):\n    return property(lambda x, v: x._set_value(key, v))\n\n\n"
             "def auth_property(name):\n    def _set_value(self, value):\n        return value\n\n"
             "    return property(lambda x: x.get(name), _set_value)\n\n\n"
             "def plain(name):\n    return property(_set_value)\n\n\n"
             "def _as_int(n):\n    return n\n\n\n"
             "def compile_plural(plural):\n    names = {'_as_int': _as_int}\n    return names\n");
  repo.index(true);
  EXPECT_THAT(targets_of(repo.repo(), "auth_property", "uses"),
              ElementsAre("app.props.auth_property._set_value"));
  // A dict entry is named by its key and holds the function rather than being it: the entry (the
  // source of its value's use) hands the function on.
  EXPECT_THAT(targets_of(repo.repo(), "_as_int", "uses"), ElementsAre("app.props._as_int"));
  // Outside the function the nested definition is out of sight.
  EXPECT_THAT(targets_of(repo.repo(), "plain", "uses"), Not(Contains("app.props.auth_property._set_value")));
}

// A file may import a name and define it too (one definition for each platform): the import is an
// edge to the imported definition, which is therefore used; the file's own calls keep binding to its
// own definition.
TEST(ImportedNames, NeverBindToTheImportingFilesOwnDefinition) {
  test_support::IndexedRepo repo;
  repo.write("app/_win.py", "def _console_stream():\n    return 1\n");
  repo.write("app/compat.py",
             "import sys\n\nif sys.platform.startswith(\"win\"):\n    from ._win import _console_stream\n"
             "else:\n\n    def _console_stream():\n        return None\n\n\n"
             "def get_stream():\n    return _console_stream()\n");
  repo.index(true);
  std::vector<EdgeRow> imports;
  for (const EdgeRow& edge : edges_of(repo.repo())) {
    if (std::get<3>(edge) == "import" && std::get<1>(edge) == "_console_stream") imports.push_back(edge);
  }
  ASSERT_EQ(imports.size(), 1u) << ::testing::PrintToString(edges_of(repo.repo()));
  EXPECT_EQ(std::get<2>(imports.front()), "app/_win.py");
  EXPECT_THAT(targets_of(repo.repo(), "get_stream", "call"), ElementsAre("app.compat._console_stream"));
}

// Calls of one name on one line reached through different paths or receivers each bind to the
// definition their own path or receiver names; a path that names nothing of the repository (`Arc` of
// `std::sync::Arc`) binds nothing.
TEST(CallsOfOneNameOnALine, EachBindToTheirOwnTarget) {
  struct Case {
    std::string language;
    std::string path;
    std::string content;
    std::string caller;
    std::vector<std::string> targets;  // of the caller's calls, in order of their qualified names
  };
  const std::vector<Case> cases = {
      {"rust",
       "src/lib.rs",
       "use std::sync::Arc;\n\npub struct Notify;\n\nimpl Notify {\n    pub fn new() -> Notify {\n"
       "        Notify\n    }\n}\n\npub fn b() {\n    let _ = Arc::new(Notify::new());\n}\n",
       "b",
       {"src.lib.Notify.new"}},
      {"rust",
       "src/lib.rs",
       "pub struct Notify;\n\nimpl Notify {\n    pub fn new() -> Notify {\n        Notify\n    }\n}\n\n"
       "pub struct Cell;\n\nimpl Cell {\n    pub fn new(_n: Notify) -> Cell {\n        Cell\n    }\n}\n\n"
       "pub fn b() {\n    let _ = Cell::new(Notify::new());\n}\n",
       "b",
       {"src.lib.Cell.new", "src.lib.Notify.new"}},
      {"python",
       "pkg/lib.py",
       "class A:\n    def f(self, x):\n        return x\n\n\nclass B:\n    def f(self):\n        return "
       "1\n\n\n"
       "def f(x):\n    return x\n\n\ndef both(a: A, b: B):\n    return a.f(b.f())\n\n\n"
       "def solo(b: B):\n    return f(b.f())\n",
       "both",
       {"pkg.lib.A.f", "pkg.lib.B.f"}},
      {"python",
       "pkg/lib.py",
       "class B:\n    def f(self):\n        return 1\n\n\ndef f(x):\n    return x\n\n\n"
       "def solo(b: B):\n    return f(b.f())\n",
       "solo",
       {"pkg.lib.B.f", "pkg.lib.f"}},
      {"typescript",
       "src/lib.ts",
       "export class Arc {\n  static of(_x: Notify): Arc {\n    return new Arc();\n  }\n}\n\n"
       "export class Notify {\n  static of(): Notify {\n    return new Notify();\n  }\n}\n\n"
       "export function make(): Arc {\n  return Arc.of(Notify.of());\n}\n",
       "make",
       {"src.lib.Arc.of", "src.lib.Notify.of"}},
  };
  for (const Case& c : cases) {
    test_support::IndexedRepo repo;
    repo.write(c.path, c.content);
    repo.index(/*parallel=*/true);
    EXPECT_EQ(targets_of(repo.repo(), c.caller, "call"), c.targets) << c.language << ":\n" << c.content;
  }
}

// A macro invocation binds to nothing of the macro's name: not a field (`vec`), a method (`panic`) or
// a module (`pin`, `file`) the crate happens to define. The calls among its tokens bind as calls do.
TEST(RustMacroInvocations, BindToNothingOfTheirName) {
  test_support::IndexedRepo repo;
  repo.write(
      "src/lib.rs",
      "pub struct Holder {\n    pub vec: Vec<u8>,\n}\n\nimpl Holder {\n    pub fn panic(&self) {}\n}\n\n"
      "pub mod pin {}\n\npub mod file {}\n\npub fn helper() -> usize {\n    1\n}\n\n"
      "pub fn v() -> usize {\n    let v = vec![1, 2, 3];\n    v.len()\n}\n\n"
      "pub fn p() {\n    panic!(\"x\");\n}\n\n"
      "pub fn q() {\n    let f = async {};\n    tokio::pin!(f);\n    println!(\"{} {}\", file!(), "
      "helper());\n}\n");
  repo.index(/*parallel=*/true);
  EXPECT_THAT(targets_of(repo.repo(), "v", "call"), IsEmpty());
  EXPECT_THAT(targets_of(repo.repo(), "p", "call"), IsEmpty());
  EXPECT_THAT(targets_of(repo.repo(), "q", "call"), ElementsAre("src.lib.helper"));
}

// A Rust call of a name that the function has bound by then (a parameter, a `let` of a closure or of a
// value taken from elsewhere, a closure's own parameter) calls that value, never a function of the crate
// that shares the name. Before its `let` ends the name is still the function's.
TEST(RustLocalValues, CallsOfABoundNameBindToNoFunction) {
  test_support::IndexedRepo repo;
  repo.write("src/rt.rs",
             "pub fn callback(x: u8) -> u8 {\n    x\n}\n\npub fn task() -> u8 {\n    1\n}\n\n"
             "pub fn error() -> u8 {\n    2\n}\n");
  repo.write("src/lib.rs",
             "pub mod rt;\n\nuse crate::rt::{callback, error, task};\n\npub fn reuse(callback: impl "
             "FnOnce(u8) -> u8) -> u8 {\n    callback(2)\n}\n\n"
             "pub fn run_one(queue: &mut Vec<fn() -> u8>) -> u8 {\n    let task = queue.pop().unwrap();\n    "
             "task()\n}\n\n"
             "pub fn failing() -> u8 {\n    let error = || 3;\n    error() + error()\n}\n\n"
             "pub fn each(v: Vec<fn() -> u8>) -> usize {\n    v.iter().map(|task| task()).count()\n}\n\n"
             "pub fn first() -> u8 {\n    let task = task();\n    task\n}\n");
  repo.index(/*parallel=*/true);
  EXPECT_THAT(targets_of(repo.repo(), "reuse", "call"), IsEmpty());
  EXPECT_THAT(targets_of(repo.repo(), "run_one", "call"), Not(Contains("src.rt.task")));
  EXPECT_THAT(targets_of(repo.repo(), "failing", "call"), IsEmpty());
  EXPECT_THAT(targets_of(repo.repo(), "each", "call"), Not(Contains("src.rt.task")));
  EXPECT_THAT(targets_of(repo.repo(), "first", "call"), ElementsAre("src.rt.task"));
}

// Rust's alternatives for the configurations are one definition: a function written again in another
// `cfg_x! { .. }` makes its calls as the first one, and a module written again (`#[cfg(unix)] mod sys`
// beside `#[cfg(windows)] mod sys`) holds the items of both, each making its own calls. Nothing of them
// is the file's own top-level code.
TEST(RustConfigurationAlternatives, AreOneDefinitionWithTheCallsOfEach) {
  test_support::IndexedRepo repo;
  repo.write("src/park.rs",
             "pub struct Parker;\n\nimpl Parker {\n    pub fn new() -> Parker {\n        Parker\n    }\n}\n\n"
             "pub fn enter(f: u8) -> u8 {\n    f\n}\n\npub fn fd() -> u8 {\n    1\n}\n\n"
             "pub fn socket() -> u8 {\n    2\n}\n");
  repo.write(
      "src/lib.rs",
      "pub mod park;\n\nmacro_rules! cfg_rt {\n    ($($item:item)*) => { $( #[cfg(feature = \"rt\")] $item "
      ")* "
      "}\n}\n\nmacro_rules! cfg_not_rt {\n    ($($item:item)*) => { $( #[cfg(not(feature = \"rt\"))] $item "
      ")* }\n}\n\n"
      "cfg_rt! {\n    pub fn block_on(f: u8) -> u8 {\n        crate::park::enter(f)\n    }\n}\n\n"
      "cfg_not_rt! {\n    pub fn block_on(f: u8) -> u8 {\n        let _park = crate::park::Parker::new();\n"
      "        f\n    }\n}\n\n"
      "pub struct Listener;\n\n#[cfg(unix)]\nmod sys {\n    use super::Listener;\n\n    impl Listener {\n"
      "        pub fn as_fd(&self) -> u8 {\n            crate::park::fd()\n        }\n    }\n}\n\n"
      "#[cfg(windows)]\nmod sys {\n    use super::Listener;\n\n    impl Listener {\n"
      "        pub fn as_socket(&self) -> u8 {\n            crate::park::socket()\n        }\n    }\n}\n");
  repo.index(/*parallel=*/true);
  EXPECT_THAT(targets_of(repo.repo(), "block_on", "call"),
              ElementsAre("src.park.Parker.new", "src.park.enter"));
  EXPECT_THAT(targets_of(repo.repo(), "as_fd", "call"), ElementsAre("src.park.fd"));
  EXPECT_THAT(targets_of(repo.repo(), "as_socket", "call"), ElementsAre("src.park.socket"));
  EXPECT_THAT(targets_of(repo.repo(), "lib.rs", "call"), IsEmpty());
}

// A branch of `select!` is `pattern = future => body`: the future before the arrow is called, while a
// match arm's pattern written like a call (`Some(x) =>`) is no call.
TEST(RustSelectBranches, CallTheirFuturesAndNotTheirPatterns) {
  test_support::IndexedRepo repo;
  repo.write("src/lib.rs",
             "pub async fn ready() -> u8 {\n    1\n}\n\npub fn Some(v: u8) -> u8 {\n    v\n}\n\n"
             "pub fn body() {}\n\n"
             "pub async fn wait() {\n    tokio::select! {\n        biased;\n        _ = ready() => body(),\n"
             "        v = ready(), if true => {}\n    }\n}\n\n"
             "pub fn pick(x: Option<u8>) {\n    m! {\n        Some(v) => body(),\n    }\n}\n");
  repo.index(/*parallel=*/true);
  EXPECT_THAT(targets_of(repo.repo(), "wait", "call"), ElementsAre("src.lib.body", "src.lib.ready"));
  EXPECT_THAT(targets_of(repo.repo(), "pick", "call"), ElementsAre("src.lib.body"));
}

}  // namespace
}  // namespace halvet_mordane::workers::testing
