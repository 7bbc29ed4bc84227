// The report's views over the index and the graph file, against small indexes built by the tests.

#include "halvet_mordane/workers/briefsmith.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "halvet_mordane/utils/text.h"
#include "support/temp_repo.h"
#include "workers/briefsmith_fixture.h"

namespace halvet_mordane::workers {
namespace {

using test_support::ReportIndex;

// --- file dependency rows ------------------------------------------------------------------------------

class FileDependencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = index.file("src/app.py", "python");
    auto lib = index.file("src/lib.py", "python");
    auto other = index.file("src/other.py", "python");
    auto test = index.file("tests/test_app.py", "python");
    auto readme = index.file("docs/readme.md", "markdown");
    auto main = index.symbol(app, "main", "function", "app.main");
    auto helper = index.symbol(app, "helper", "function", "app.helper");
    auto parse = index.symbol(lib, "parse", "function", "lib.parse");
    auto parser = index.symbol(lib, "Parser", "class", "lib.Parser");
    auto util = index.symbol(other, "util", "function", "other.util");
    auto test_main = index.symbol(test, "test_main", "function", "test_app.test_main");
    auto section = index.symbol(readme, "Usage", "section", "readme.Usage");
    // This edge and the next join the same two files with the same resolution, so they fold into
    // one row of weight 2. The ambiguous edge from helper joins the same files too, but its
    // resolution differs and it gets a row of its own.
    index.edge(main, parse, "import");
    index.edge(main, parser, "import");
    index.edge(helper, parse, "ambiguous");
    index.edge(main, helper, "local");  // inside one file: no file dependency
    index.edge(parse, util, "import");
    index.edge(test_main, main, "import");
    index.edge(section, parse, "unique");  // from a documentation file: never a source file
  }

  // GoogleTest constructs a new fixture object for each test, so a test may close this index's
  // database without affecting the others.
  ReportIndex index;
};

TEST_F(FileDependencyTest, OneRowPerFilePairAndResolutionHeaviestFirst) {
  // Comparing whole vectors pins the order as well as the content. The row of weight 2 leads, and
  // of the two rows with weight 1 the one from src/app.py comes before the one from src/lib.py.
  EXPECT_EQ(file_dependency_edges(index.repository()),
            (std::vector<FileDependencyRow>{{"src/app.py", "src/lib.py", 2, "import"},
                                            {"src/app.py", "src/lib.py", 1, "ambiguous"},
                                            {"src/lib.py", "src/other.py", 1, "import"}}));
}

TEST_F(FileDependencyTest, TestFilesBecomeEndsOnlyWhenAskedForAndOtherLanguagesNever) {
  // The two nullopt arguments mean no path filter and no limit. The expected four rows are the
  // three production rows plus the one from the test file; the edge out of the markdown file would
  // have made a fifth.
  auto rows = file_dependency_edges(index.repository(), std::nullopt, std::nullopt, /*include_tests=*/true);
  EXPECT_EQ(rows.size(), 4u);
  // The new row ties at weight 1 with two others, so the test looks it up instead of fixing its
  // position.
  EXPECT_NE(
      std::find(rows.begin(), rows.end(), FileDependencyRow{"tests/test_app.py", "src/app.py", 1, "import"}),
      rows.end());
  for (const auto& row : rows) EXPECT_NE(row.source, "docs/readme.md");
}

TEST_F(FileDependencyTest, GivenPathsSelectEdgesInBothDirections) {
  // src/lib.py is the target of two rows and the source of the third, so naming it alone selects
  // all three. A filter that looked at sources only would return just the last one.
  EXPECT_EQ(file_dependency_edges(index.repository(), std::vector<std::string>{"src/lib.py"}),
            (std::vector<FileDependencyRow>{{"src/app.py", "src/lib.py", 2, "import"},
                                            {"src/app.py", "src/lib.py", 1, "ambiguous"},
                                            {"src/lib.py", "src/other.py", 1, "import"}}));
  // src/other.py has no outgoing edges here, so its single row is found through the target side.
  EXPECT_EQ(file_dependency_edges(index.repository(), std::vector<std::string>{"src/other.py"}),
            (std::vector<FileDependencyRow>{{"src/lib.py", "src/other.py", 1, "import"}}));
}

TEST_F(FileDependencyTest, EmptyPathListAndLimits) {
  index.db().close();  // an empty list must answer without touching the database
  // The same function throws on a closed database when no path list is given, as QueryFailureTest
  // checks. An empty result here therefore shows that an empty list means "no files" and is
  // answered early, while nullopt means "no filter".
  EXPECT_TRUE(file_dependency_edges(index.repository(), std::vector<std::string>{}).empty());
}

TEST_F(FileDependencyTest, LimitCutsInSql) {
  // A limit of 0 gives no rows; it is not read as "unlimited", which is what nullopt stands for.
  EXPECT_TRUE(file_dependency_edges(index.repository(), std::nullopt, 0).empty());
  // The one row kept is the heaviest, so the limit has to be applied after grouping and sorting,
  // not to the raw edges.
  EXPECT_EQ(file_dependency_edges(index.repository(), std::nullopt, 1),
            (std::vector<FileDependencyRow>{{"src/app.py", "src/lib.py", 2, "import"}}));
}

// --- symbol rankings ------------------------------------------------------------------------------------

TEST(TopSymbolsTest, CountOnlyEvidenceFromProductionCodeAndNeverMergeSameNames) {
  ReportIndex index;
  auto core = index.file("src/core.py", "python");
  auto a = index.file("src/a.py", "python");
  auto b = index.file("src/b.py", "python");
  auto tests = index.file("tests/test_core.py", "python");
  // The numeric argument is the symbol's line, which comes back as the fourth field of the
  // expected rows.
  auto run = index.symbol(core, "run", "function", "core.run", 10);
  auto config = index.symbol(core, "Config", "class", "core.Config", 3);
  // VALUE and Shape each receive an import edge below, yet neither shows up in the "in" ranking: a
  // variable and an interface are not ranked there, while functions and classes are.
  auto value = index.symbol(core, "VALUE", "variable", "core.VALUE", 1);
  auto shape = index.symbol(core, "Shape", "interface", "core.Shape", 20);
  auto caller_a = index.symbol(a, "caller_a", "function", "a.caller_a", 5);
  auto load_a = index.symbol(a, "load", "function", "a.load", 9);
  auto caller_b = index.symbol(b, "caller_b", "function", "b.caller_b", 5);
  auto load_b = index.symbol(b, "load", "function", "b.load", 2);
  auto test_run = index.symbol(tests, "test_run", "function", "test_core.test_run");

  // run has six incoming edges, but just this one and the next count, which gives it 2. The four
  // after them each fail for a different reason.
  index.edge(caller_a, run, "import");
  index.edge(caller_b, run, "unique");
  index.edge(test_run, run, "import");             // from a test file
  index.edge(caller_a, run, "legacy", "uses");     // no evidence
  index.edge(caller_b, run, "ambiguous", "uses");  // a guess
  index.edge(caller_a, run, "model", "type");      // a judgement
  index.edge(caller_a, config, "import");
  index.edge(caller_b, config, "import");
  index.edge(caller_a, value, "import");
  index.edge(caller_a, shape, "import");
  index.edge(caller_b, load_a, "import");
  // The two load functions share a name and get one edge each. They must stay two rows of 1;
  // grouping by name would merge them into one row of 2. The "local" label counts as evidence as
  // it is stored, even though this edge crosses files.
  index.edge(caller_a, load_b, "local");

  // Config and run tie at 2 and the load rows tie at 1. The load from src/a.py comes first
  // although its line, 9, is the higher one, so the line does not decide that tie. The last field,
  // the outgoing count, stays empty in this direction.
  EXPECT_EQ(_top_symbols(index.repository(), "in", 15),
            (std::vector<SymbolRow>{{"Config", "class", "src/core.py", 3, 2, std::nullopt},
                                    {"run", "function", "src/core.py", 10, 2, std::nullopt},
                                    {"load", "function", "src/a.py", 9, 1, std::nullopt},
                                    {"load", "function", "src/b.py", 2, 1, std::nullopt}}));
  // Outgoing counts accept targets of any kind used here: caller_a gets 5 from run, Config, VALUE,
  // Shape and load, its legacy and model edges being left out. caller_b gets 3, without its
  // ambiguous edge. test_run has an outgoing import too but is missing, because it lives in a test
  // file.
  EXPECT_EQ(_top_symbols(index.repository(), "out", 15),
            (std::vector<SymbolRow>{{"caller_a", "function", "src/a.py", 5, std::nullopt, 5},
                                    {"caller_b", "function", "src/b.py", 5, std::nullopt, 3}}));
  EXPECT_EQ(_top_symbols(index.repository(), "in", 1).size(), 1u);
}

// --- entry points ----------------------------------------------------------------------------------------

TEST(EntryPointsTest, ExportedTopLevelSymbolsThatOnlyLegacyEdgesReach) {
  ReportIndex index;
  auto api = index.file("src/api.py", "python");
  auto tests = index.file("tests/test_api.py", "python");
  // The final true marks the symbol as exported, which an entry point has to be; _private below is
  // stored with false and stays out.
  auto serve = index.symbol(api, "serve", "function", "api.serve", 4, true);
  auto handle = index.symbol(api, "handle", "function", "api.handle", 12, true);
  auto probe = index.symbol(api, "probe", "function", "api.probe", 20, true);
  index.symbol(api, "Service", "class", "api.Service", 30, true);
  // Exported is not enough: start is left out as a method of a class, and inner as a function
  // nested in outer. For inner the nesting shows in the qualified name, api.outer.inner, since its
  // kind and flag match those of outer.
  index.symbol(api, "start", "method", "api.Service.start", 31, true);
  auto outer = index.symbol(api, "outer", "function", "api.outer", 40, true);
  index.symbol(api, "inner", "function", "api.outer.inner", 41, true);
  index.symbol(api, "_private", "function", "api._private", 50, false);
  auto test_serve = index.symbol(tests, "test_serve", "function", "test_api.test_serve", 1, true);

  index.edge(outer, serve, "legacy");       // an unverified match is no caller
  index.edge(outer, handle, "ambiguous");   // a guessed call is still a call
  index.edge(test_serve, probe, "import");  // so is a call from the tests
  // Gives serve its outgoing count of 1 in the expected rows, and on its own already keeps handle
  // out of the list.
  index.edge(serve, handle, "import");

  // The last field counts outgoing evidence, so outer shows 0 although it has two outgoing edges,
  // one legacy and one ambiguous. serve leads with 1. test_serve has no callers and is exported,
  // but belongs to a test file.
  EXPECT_EQ(_entry_points(index.repository(), 15),
            (std::vector<SymbolRow>{{"serve", "function", "src/api.py", 4, std::nullopt, 1},
                                    {"Service", "class", "src/api.py", 30, std::nullopt, 0},
                                    {"outer", "function", "src/api.py", 40, std::nullopt, 0}}));
  EXPECT_EQ(_entry_points(index.repository(), 1).size(), 1u);
}

// --- directories, tests, provenance, freshness ------------------------------------------------------------

TEST(DirectoryMapTest, GroupsBelowSrcAndKeepsFirstSeenOrderAmongEqualCounts) {
  ReportIndex index;
  auto add = [&](const std::string& path, const std::string& language, int symbols) {
    auto id = index.file(path, language);
    // All symbols share the name "s"; the running number keeps their qualified names distinct.
    for (int i = 0; i < symbols; ++i) index.symbol(id, "s", "function", path + "#" + std::to_string(i));
  };
  // The leading src is dropped and at most two directory levels are kept: src/pkg/a/x.py falls
  // under pkg/a and a/b/c/d.py under a/b. src/main.py has nothing left after that and joins
  // setup.py under (root).
  add("src/pkg/a/x.py", "python", 2);
  add("src/pkg/a/y.py", "python", 1);
  add("setup.py", "python", 0);
  add("src/main.py", "python", 3);
  add("lib/util.py", "python", 3);
  add("a/b/c/d.py", "python", 1);
  add("tests/test_x.py", "python", 9);
  add("docs/guide.md", "markdown", 9);

  // Rows hold directory, files and symbols, and symbols decide the order. Three groups tie at 3,
  // and "first seen" follows path order, not the order of the add calls: lib/util.py, then
  // setup.py, which opens (root), then src/pkg/a/x.py. The test and markdown files, with 9 symbols
  // each, would otherwise lead.
  EXPECT_EQ(_directory_map(index.repository(), 20),
            (std::vector<DirectoryRow>{{"lib", 1, 3}, {"(root)", 2, 3}, {"pkg/a", 2, 3}, {"a/b", 1, 1}}));
  EXPECT_EQ(_directory_map(index.repository(), 2),
            (std::vector<DirectoryRow>{{"lib", 1, 3}, {"(root)", 2, 3}}));
  // Counts files whether or not they hold symbols, so setup.py is one of the six.
  EXPECT_EQ(_production_file_count(index.repository()), 6);
}

TEST(TestsOverviewTest, DescribesTestFilesOfSourceLanguages) {
  ReportIndex index;
  // No test files gives nullopt, not an overview filled with zeros.
  EXPECT_EQ(_tests_overview(index.repository()), std::nullopt);

  auto add = [&](const std::string& path, const std::string& language,
                 std::vector<std::pair<std::string, std::string>> symbols) {
    auto id = index.file(path, language);
    for (const auto& [name, kind] : symbols) index.symbol(id, name, kind, path + "." + name);
  };
  // A function named like a test does not turn a production file into a test file, so the answer
  // stays nullopt.
  add("src/util.py", "python", {{"test_prod", "function"}});
  EXPECT_EQ(_tests_overview(index.repository()), std::nullopt);

  // conftest.py counts as a test file even without symbols and outside a tests directory; it
  // supplies the (root) entry with one file and 0 symbols.
  add("conftest.py", "python", {});
  add("tests/test_a.py", "python",
      {{"test_one", "function"}, {"test_two", "function"}, {"helper", "function"}, {"test_m", "method"}});
  add("tests/test_c.py", "python", {});
  add("tests/test_d.py", "python", {{"test_d1", "function"}, {"test_d2", "function"}});
  add("tests/unit/test_b.py", "python", {{"TestBig", "function"}});
  add("web/app.test.ts", "typescript", {{"renders", "function"}});
  add("spec/notes.md", "markdown", {{"test_md", "function"}});

  TestsOverview expected;
  expected.files = 6;
  // The six are test_one, test_two, test_d1, test_d2, TestBig and test_md. So a markdown file adds
  // to this number although it is not among the six files, and renders adds nothing because its
  // name lacks "test".
  expected.test_functions = 6;  // LIKE ignores case; methods do not count; every language counts
  // Each pair is files, then symbols of any name or kind, not test functions: tests has 3 files
  // and 4 + 0 + 2 = 6 symbols.
  expected.dirs = {{"tests", {3, 6}}, {"(root)", {1, 0}}, {"tests/unit", {1, 1}}, {"web", {1, 1}}};
  // The list stops at five of the six files. conftest.py and tests/test_c.py both have 0 symbols,
  // and the one whose path sorts first takes the last place.
  expected.largest = {{"tests/test_a.py", 4},
                      {"tests/test_d.py", 2},
                      {"tests/unit/test_b.py", 1},
                      {"web/app.test.ts", 1},
                      {"conftest.py", 0}};
  EXPECT_EQ(_tests_overview(index.repository()), expected);
}

TEST(ProvenanceAndFreshnessTest, EmptyIndexAndCountsOfEveryEdge) {
  ReportIndex index;
  // On an empty index the views return empty results and do not throw. Freshness alone has no
  // natural empty value among them and uses nullopt.
  EXPECT_TRUE(_edge_provenance(index.repository()).empty());
  EXPECT_EQ(_index_freshness(index.repository()), std::nullopt);
  EXPECT_EQ(_production_file_count(index.repository()), 0);
  EXPECT_TRUE(_directory_map(index.repository(), 20).empty());
  EXPECT_TRUE(_entry_points(index.repository(), 15).empty());
  EXPECT_TRUE(_top_symbols(index.repository(), "in", 15).empty());
  EXPECT_TRUE(file_dependency_edges(index.repository()).empty());

  auto prod = index.file("src/a.py", "python", std::nullopt, "2025-01-02 10:00:00");
  // The test file carries the later time, so the freshness check below also shows that test files
  // are taken into account.
  auto test = index.file("tests/test_a.py", "python", std::nullopt, "2025-03-04 08:30:00");
  auto f = index.symbol(prod, "f", "function", "a.f");
  auto g = index.symbol(prod, "g", "function", "a.g");
  auto t = index.symbol(test, "test_f", "function", "test_a.test_f");
  index.edge(f, g, "local");
  index.edge(t, f, "import");
  index.edge(t, g, "legacy");
  // Unlike the rankings, this tally takes edges from test files and legacy edges as well.
  EXPECT_EQ(_edge_provenance(index.repository()),
            (EdgeProvenance{{"import", 1}, {"legacy", 1}, {"local", 1}}));
  EXPECT_EQ(_index_freshness(index.repository()), "2025-03-04 08:30:00");
}

TEST(QueryFailureTest, DatabaseErrorsPropagate) {
  ReportIndex index;
  // A closed database makes the queries fail. The error must reach the caller, because an empty
  // result would look just like an empty index.
  index.db().close();
  EXPECT_THROW(_edge_provenance(index.repository()), std::exception);
  EXPECT_THROW(file_dependency_edges(index.repository()), std::exception);
  EXPECT_THROW(generate_graph(index.repository(), index.root()), std::exception);
}

TEST(HotspotsTest, NoGitGivesNoRows) {
  ReportIndex index;
  index.file("src/a.py", "python");
  // The index root was never made a git repository, and that is answered with an empty array
  // instead of an error. The comparison needs array(), since a default-constructed JSON value is
  // null and not equal to [].
  EXPECT_EQ(_hotspots(index.repository(), index.root()), nlohmann::ordered_json::array());
}

// --- the graph file ----------------------------------------------------------------------------------------

constexpr const char* kLegend =
    R"({"nodes": "path, language, symbols, component", "edges": "source -> target file, weight = reference )"
    R"(count, resolution = how the indexer resolved the reference. A file pair may appear once PER )"
    R"(RESOLUTION, so sum the rows for a single weight.", "resolution": {"local": "evidence: the target is )"
    R"(defined in the source file", "import": "evidence: the target was reached through an import", )"
    R"("unique": "evidence: the only definition of that name in production code", "ambiguous": "GUESS: )"
    R"(several same-named definitions; one was picked", "model": "JUDGEMENT: an ambiguous reference re-bound )"
    R"(by the decision model at or above its confidence threshold (see edges.confidence); not counted as )"
    R"(evidence in rankings", "legacy": "NO EVIDENCE: indexed before provenance tracking; an unverified name )"
    R"(match. Run `halvet-mordane rebuild` to resolve these properly."}})";

// The graph text with its generation time replaced by "<T>", after checking the time's form.
std::string with_time_masked(const std::string& text) {
  // The "re" delimiter is required: the pattern itself contains )" and would end a plain raw
  // string early.
  static const std::regex kStamp(R"re("generated_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")re");
  std::smatch match;
  // EXPECT_TRUE does not stop the test. If the time is malformed, the text passes through unmasked
  // and the caller's comparison fails as well.
  EXPECT_TRUE(std::regex_search(text, match, kStamp)) << text;
  return std::regex_replace(text, kStamp, R"("generated_at": "<T>")",
                            std::regex_constants::format_first_only);
}

TEST(GraphTest, EmptyIndexWithoutGit) {
  ReportIndex index;
  std::string text = serialize_graph(generate_graph(index.repository(), index.root()));
  // Comparing text instead of parsed JSON pins the key order and the spaces after commas and
  // colons, which the library's compact dump() would not write. Without git the commit reads
  // "unknown", and the empty parts are {} and [], never null.
  EXPECT_EQ(with_time_masked(text),
            std::string(R"({"repo": "shop", "generated_at": "<T>", "commit": "unknown", )") +
                R"("scope": "production source files; test files are excluded", "schema": )" + kLegend +
                R"(, "provenance": {}, "nodes": [], "edges": []})");
}

TEST(GraphTest, ProductionNodesAndEdgesWithProvenanceOfEveryEdge) {
  ReportIndex index;
  test_support::init_repo(index.root());
  test_support::write_file(index.root() / "README.md", "shop\n");
  // HEAD resolves to a commit only once there is one, and both the graph and the rev-parse call
  // below depend on that.
  test_support::commit(index.root(), "first");
  // The hash is read back from git because it varies with the commit's metadata, such as its time.
  // git ends its output with a newline, which has to be stripped before the hash goes into the
  // expected text.
  const std::string head =
      utils::text::strip(test_support::git(index.root(), {"rev-parse", "--short", "HEAD"}));

  auto api = index.component("api", "api", "src/api/**");
  auto core = index.component("core", "core", "src/core/**");
  auto handlers = index.file("src/api/handlers.py", "python", api);
  auto db = index.file("src/core/db.py", "python", core);
  // A production file without symbols or edges still has to become a node, with a symbol count of
  // 0.
  index.file("src/core/empty.py", "python", core);
  auto naive = index.file("src/ü/naïve.py", "python");
  // Belongs to the core component, yet gets no node because it is a test file.
  auto tests = index.file("tests/test_db.py", "python", core);
  index.file("README.md", "markdown");
  auto handle = index.symbol(handlers, "handle", "function", "handlers.handle");
  auto handler = index.symbol(handlers, "Handler", "class", "handlers.Handler");
  auto connect = index.symbol(db, "connect", "function", "db.connect");
  auto cafe = index.symbol(naive, "café", "function", "naïve.café");
  auto test_connect = index.symbol(tests, "test_connect", "function", "test_db.test_connect");
  // Of the six edges, four end up in the file edges: two imports folded into weight 2, one
  // ambiguous and one legacy. The local edge stays inside one file and the last import starts in a
  // test file, but the provenance totals still count both, hence "import": 3.
  index.edge(handle, connect, "import");
  index.edge(handler, connect, "import");
  index.edge(handle, connect, "ambiguous", "uses");
  index.edge(handle, handler, "local");
  index.edge(test_connect, connect, "import");
  index.edge(cafe, connect, "legacy");

  std::string text = serialize_graph(generate_graph(index.repository(), index.root()));
  EXPECT_EQ(
      with_time_masked(text),
      R"({"repo": "shop", "generated_at": "<T>", "commit": ")" + head + R"(", )" +
          R"("scope": "production source files; test files are excluded", "schema": )" + kLegend +
          R"(, "provenance": {"ambiguous": 1, "import": 3, "legacy": 1, "local": 1}, "nodes": [)"
          R"({"path": "src/api/handlers.py", "language": "python", "symbols": 2, "component": "api"}, )"
          R"({"path": "src/core/db.py", "language": "python", "symbols": 1, "component": "core"}, )"
          R"({"path": "src/core/empty.py", "language": "python", "symbols": 0, "component": "core"}, )"
          R"({"path": "src/ü/naïve.py", "language": "python", "symbols": 1, "component": null}], )"
          R"("edges": [)"
          R"({"source": "src/api/handlers.py", "target": "src/core/db.py", "weight": 2, "resolution": "import"}, )"
          R"({"source": "src/api/handlers.py", "target": "src/core/db.py", "weight": 1, "resolution": "ambiguous"}, )"
          R"({"source": "src/ü/naïve.py", "target": "src/core/db.py", "weight": 1, "resolution": "legacy"}]})");
}

}  // namespace
}  // namespace halvet_mordane::workers
