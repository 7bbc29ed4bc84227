// The report's views computed in memory: the nesting rule of entry points, the order of rows equal in
// every shown column, and the component dependencies against the repository's own query.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/briefsmith/snapshot.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "workers/briefsmith_fixture.h"

namespace halvet_mordane::workers {
namespace {

using test_support::ReportIndex;

// --- entry points and rankings
// ----------------------------------------------------------------------------------

TEST(SnapshotEntryPointsTest, NestingFollowsTheLikeRuleOfQualifiedNames) {
  ReportIndex index;
  auto api = index.file("src/api.py", "python");
  auto other = index.file("src/other.py", "python");
  index.symbol(api, "Outer_x", "class", "api.Outer_x", 1, true);
  index.symbol(api, "child", "function", "api.OUTERyx.child", 2, true);  // "_" and case: nested
  index.symbol(api, "q", "function", "api.Outer_xy.q", 3, true);         // longer name: not nested
  index.symbol(api, "OUT_R", "class", "api.OUT_R", 4, true);
  index.symbol(api, "k", "function", "api.Outér.k", 5, true);  // "_" takes "é": nested
  index.symbol(api, "OUTÉR", "class", "api.OUTÉR", 6, true);
  index.symbol(api, "z", "function", "api.outér2.z", 7, true);  // no folding of "É": not nested
  index.symbol(api, "pct", "class", "api.a%b", 8, true);
  index.symbol(api, "m", "method", "api.aXYZb.m", 9, true);         // "%" in the name: nested
  index.symbol(other, "y", "function", "api.Outer_x.y", 10, true);  // enclosing name in another file

  const IndexSnapshot snapshot =
      IndexSnapshot::load(index.repository(), IndexSnapshot::SYMBOL_DETAILS | IndexSnapshot::EDGES);
  std::vector<std::string> names;
  for (const SymbolRow& row : _entry_points(snapshot, 20)) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"OUT_R", "OUTÉR", "Outer_x", "pct", "q", "y", "z"}));
}

TEST(SnapshotEntryPointsTest, ManyNonAsciiNamesInOneFile) {
  // Each name once tested against every other name of its file, this file took hours.
  constexpr std::int64_t kClasses = 20000;
  ReportIndex index;
  index.db().transaction([&](storage::Cursor&) {
    auto file = index.file("src/m.py", "python");
    for (std::int64_t i = 0; i < kClasses; ++i) {
      const std::string n = std::to_string(i);
      index.symbol(file, "é" + n, "class", "m.é" + n, 3 * i + 1, true);
      index.symbol(file, "run", "method", "m.é" + n + ".run", 3 * i + 2, true);    // nested
      index.symbol(file, "run", "function", "m.É" + n + ".run", 3 * i + 3, true);  // "É" does not fold
    }
  });

  const IndexSnapshot snapshot =
      IndexSnapshot::load(index.repository(), IndexSnapshot::SYMBOL_DETAILS | IndexSnapshot::EDGES);
  const std::vector<SymbolRow> rows = _entry_points(snapshot, -1);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(2 * kClasses));
  for (const SymbolRow& row : rows) {
    ASSERT_NE(row.line % 3, 2) << row.name << " at " << row.line;
    ASSERT_EQ(row.kind, row.line % 3 == 1 ? "class" : "function") << row.line;
  }
}

TEST(SnapshotEntryPointsTest, NamesCraftedToAgreeInManyWaysLeaveTheEntryPointsOut) {
  // Names that all agree with a qualified name through "_" in their own way and differ only at
  // their ends: an exact answer needs each compared, so past a bound the section is left out.
  struct Case {
    int bits;
    bool decided;
  };
  for (const Case c : {Case{4, true}, Case{13, false}}) {
    ReportIndex index;
    const std::string zeros(static_cast<std::size_t>(c.bits), '0');
    std::int64_t candidates = 0;
    index.db().transaction([&](storage::Cursor&) {
      auto file = index.file("src/crafted.py", "python");
      for (int mask = 0; mask < (1 << c.bits); ++mask) {
        std::string name = "m.";
        for (int bit = 0; bit < c.bits; ++bit) name += (mask >> bit) & 1 ? '_' : '0';
        index.symbol(file, "f", "function", name + "z", 1, false);
        index.symbol(file, "g", "function", "m." + zeros + "y.g" + std::to_string(mask), 2, true);
        ++candidates;
      }
    });

    test_support::LogCapture log("halvet_mordane.workers.briefsmith");
    const IndexSnapshot snapshot =
        IndexSnapshot::load(index.repository(), IndexSnapshot::SYMBOL_DETAILS | IndexSnapshot::EDGES);
    const NestingAhead ahead = nesting_ahead(snapshot);
    EXPECT_EQ(ahead.complete, c.decided) << c.bits;
    EXPECT_EQ(_entry_points(snapshot, -1, &ahead), _entry_points(snapshot, -1)) << c.bits;
    log.clear();
    const std::vector<SymbolRow> rows = _entry_points(snapshot, -1);
    if (c.decided) {
      EXPECT_EQ(rows.size(), static_cast<std::size_t>(candidates)) << c.bits;
      EXPECT_TRUE(log.entries().empty());
    } else {
      EXPECT_TRUE(rows.empty()) << c.bits;
      EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                 "WARNING - Entry points left out of the report: nesting the qualified "
                                 "names of src/crafted.py passed its work bound"}));
    }
  }
}

// The nesting test worked out ahead covers called names too, and so has the larger bound: when only
// the uncalled ones pass their own bound, the answer must still be the one without it.
TEST(SnapshotEntryPointsTest, NestingWorkedOutAheadKeepsTheBoundOfTheCandidates) {
  constexpr int kBits = 13;
  ReportIndex index;
  const std::string zeros(static_cast<std::size_t>(kBits), '0');
  index.db().transaction([&](storage::Cursor&) {
    auto crafted = index.file("src/crafted.py", "python");
    for (int mask = 0; mask < (1 << kBits); ++mask) {
      std::string name = "m.";
      for (int bit = 0; bit < kBits; ++bit) name += (mask >> bit) & 1 ? '_' : '0';
      index.symbol(crafted, "f", "function", name + "z", 1, false);
      index.symbol(crafted, "g", "function", "m." + zeros + "y.g" + std::to_string(mask), 2, true);
    }
    // Long names, each called: no candidates, but their characters widen the bound of a test of all.
    auto called = index.file("src/called.py", "python");
    auto caller = index.symbol(index.file("src/caller.py", "python"), "call", "function", "caller.call");
    for (int i = 0; i < 2000; ++i) {
      const std::string name = "called." + std::string(2000, 'a') + std::to_string(i);
      index.edge(caller, index.symbol(called, "h", "function", name, i + 1, true), "import");
    }
  });

  const IndexSnapshot snapshot =
      IndexSnapshot::load(index.repository(), IndexSnapshot::SYMBOL_DETAILS | IndexSnapshot::EDGES);
  const NestingAhead ahead = nesting_ahead(snapshot);
  EXPECT_TRUE(ahead.complete);
  test_support::LogCapture log("halvet_mordane.workers.briefsmith");
  const std::vector<SymbolRow> without = _entry_points(snapshot, -1);
  const std::vector<std::string> lines = log.lines();
  log.clear();
  EXPECT_EQ(_entry_points(snapshot, -1, &ahead), without);
  EXPECT_EQ(log.lines(), lines);
  // The crafted file alone passes its bound: the section is left out, with the warning.
  EXPECT_TRUE(without.empty());
  EXPECT_EQ(lines.size(), 1u);
}

// A file's top-level code is stored as its file symbol. A script's guard that runs `main` leaves `main`
// an entry point and the file two symbols; a test suite's callbacks are callers like test functions.
TEST(SnapshotEntryPointsTest, TopLevelCodeOfProductionFilesStartsTheProgram) {
  test_support::IndexedRepo repo;
  repo.write("tools/run.py",
             "def main():\n    return helper()\n\n\ndef helper():\n    return 1\n\n\n"
             "if __name__ == \"__main__\":\n    main()\n");
  repo.write("src/format.js",
             "export function shout(text) {\n  return text;\n}\n\n"
             "export function whisper(text) {\n  return text;\n}\n");
  repo.write("tests/format.test.js",
             "import { shout } from \"../src/format.js\";\n\ndescribe(\"shout\", () => {\n"
             "  it(\"keeps the text\", () => {\n    expect(shout(\"a\")).toBe(\"a\");\n  });\n});\n\n"
             "function check() {\n  return 1;\n}\n");
  repo.index(/*parallel=*/true);

  const IndexSnapshot snapshot =
      IndexSnapshot::load(repo.repo(), IndexSnapshot::SYMBOL_DETAILS | IndexSnapshot::EDGES);
  std::vector<std::string> names;
  for (const SymbolRow& row : _entry_points(snapshot, 20)) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"main", "whisper"}));
  std::map<std::string, std::int64_t> symbols_per_file;
  for (const IndexSnapshot::File& file : snapshot.files) symbols_per_file[file.path] = file.symbols;
  EXPECT_EQ(symbols_per_file, (std::map<std::string, std::int64_t>{
                                  {"src/format.js", 2}, {"tests/format.test.js", 1}, {"tools/run.py", 2}}));
  // Both files with top-level code have their file symbol.
  std::vector<std::string> file_level;
  for (const IndexSnapshot::Symbol& symbol : snapshot.symbols) {
    if (symbol.file_level) file_level.push_back(symbol.name);
  }
  std::sort(file_level.begin(), file_level.end());
  EXPECT_EQ(file_level, (std::vector<std::string>{"format.test.js", "run.py"}));
}

TEST(SnapshotRankingTest, RowsEqualInEveryShownColumnKeepTheirIdOrder) {
  ReportIndex index;
  auto api = index.file("src/api.py", "python");
  auto user = index.file("src/user.py", "python");
  auto caller = index.symbol(user, "caller", "function", "user.caller", 1);
  // Each trio is created in an order unlike its kinds' alphabetical one.
  for (const char* kind : {"method", "class", "function"}) {
    auto dup = index.symbol(api, "dup", kind, std::string("api.dup_") + kind, 5, true);
    index.edge(caller, dup, "import");
  }
  for (const char* kind : {"method", "class", "function"}) {
    auto tie = index.symbol(api, "tie", kind, std::string("api.tie_") + kind, 9, true);
    index.edge(tie, caller, "import");
  }

  auto shown = [](const std::vector<SymbolRow>& rows) {
    std::vector<std::string> found;
    for (const SymbolRow& row : rows) found.push_back(row.name + ":" + row.kind);
    return found;
  };
  EXPECT_EQ(shown(_top_symbols(index.repository(), "in", 15)),
            (std::vector<std::string>{"caller:function", "dup:method", "dup:class", "dup:function"}));
  EXPECT_EQ(shown(_top_symbols(index.repository(), "in", 2)),
            (std::vector<std::string>{"caller:function", "dup:method"}));
  EXPECT_EQ(shown(_top_symbols(index.repository(), "out", 15)),
            (std::vector<std::string>{"caller:function", "tie:method", "tie:class", "tie:function"}));
  EXPECT_EQ(shown(_entry_points(index.repository(), 15)),
            (std::vector<std::string>{"tie:method", "tie:class", "tie:function"}));
}

TEST(SnapshotRankingTest, RowsWithoutSymbolOrFileJoinNothing) {
  ReportIndex index;
  auto a = index.file("src/a.py", "python");
  auto b = index.file("src/b.py", "python");
  auto run = index.symbol(a, "run", "function", "a.run");
  auto use = index.symbol(b, "use", "function", "b.use");
  index.edge(use, run, "import");
  index.db().execute("PRAGMA foreign_keys=OFF");
  index.edge(use, 9999, "import");                                     // a target that is gone
  index.edge(9998, run, "import");                                     // a source that is gone
  auto orphan = index.symbol(9997, "orphan", "function", "x.orphan");  // its file is gone
  index.edge(orphan, run, "import");
  index.edge(use, orphan, "import");

  EXPECT_EQ(file_dependency_edges(index.repository()),
            (std::vector<FileDependencyRow>{{"src/b.py", "src/a.py", 1, "import"}}));
  EXPECT_EQ(_top_symbols(index.repository(), "in", 15),
            (std::vector<SymbolRow>{{"run", "function", "src/a.py", 1, 1, std::nullopt}}));
  EXPECT_EQ(_top_symbols(index.repository(), "out", 15),
            (std::vector<SymbolRow>{{"use", "function", "src/b.py", 1, std::nullopt, 1}}));
}

// --- reading in two steps
// ------------------------------------------------------------------------------------------

// A rebuild's report reads the files and symbols before the edges are stored, and the edges after: the
// edges must join as in one read, those naming no symbol included, and every view agree.
TEST(SnapshotTwoStepReadTest, EdgesReadLaterJoinAsInOneRead) {
  ReportIndex index;
  auto a = index.file("src/a.py", "python");
  auto b = index.file("src/b.py", "python");
  auto t = index.file("tests/test_a.py", "python");
  auto run = index.symbol(a, "run", "function", "a.run", 1, true);
  auto helper = index.symbol(a, "helper", "function", "a.run.helper", 3, true);
  auto use = index.symbol(b, "use", "function", "b.use", 1, true);
  auto check = index.symbol(t, "test_run", "function", "tests.test_a.test_run");
  index.edge(use, run, "import");
  index.edge(use, helper, "ambiguous");
  index.edge(run, helper, "local");
  index.edge(check, run, "import");
  index.edge(use, run, "legacy", "references");
  index.db().execute("PRAGMA foreign_keys=OFF");
  index.edge(use, 9999, "unique");  // a target that is gone
  index.edge(9998, run, "model");   // a source that is gone

  const unsigned rows = IndexSnapshot::SYMBOL_DETAILS | IndexSnapshot::COMPONENTS;
  const IndexSnapshot whole = IndexSnapshot::load(index.repository(), rows | IndexSnapshot::EDGES);
  IndexSnapshot split = IndexSnapshot::load(index.repository(), rows);
  EXPECT_TRUE(split.edges.empty());
  split.load_edges(index.repository());

  auto edges_of = [](const IndexSnapshot& snapshot) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> edges;
    for (const IndexSnapshot::Edge& edge : snapshot.edges)
      edges.emplace_back(edge.source, edge.target, snapshot.resolutions[edge.resolution]);
    return edges;
  };
  EXPECT_EQ(edges_of(split), edges_of(whole));
  EXPECT_EQ(split.edges.size(), 7u);
  EXPECT_EQ(split.resolutions, whole.resolutions);
  EXPECT_EQ(file_dependency_edges(split, std::nullopt, std::nullopt, false),
            file_dependency_edges(whole, std::nullopt, std::nullopt, false));
  EXPECT_EQ(_top_symbols(split, "in", 15), _top_symbols(whole, "in", 15));
  EXPECT_EQ(_top_symbols(split, "out", 15), _top_symbols(whole, "out", 15));
  EXPECT_EQ(_entry_points(split, 15), _entry_points(whole, 15));
  EXPECT_EQ(_edge_provenance(split), _edge_provenance(whole));
  // Read twice, the edges would count twice.
  EXPECT_THROW(split.load_edges(index.repository()), std::logic_error);
}

// --- component dependencies
// ---------------------------------------------------------------------------------------

TEST(SnapshotComponentDependenciesTest, MatchTheRepositoryQueryTiesAndLimitIncluded) {
  ReportIndex index;
  auto web = index.component("web", "presentation", "src/web/**");
  auto core = index.component("core", "domain", "src/core/**");
  auto data = index.component("data", "infrastructure", "src/data/**");
  auto tools = index.component("tools", "shared", "tools/**");
  auto checks = index.component("checks", "test", "checks/**");
  auto w = index.file("src/web/app.py", "python", web);
  auto c = index.file("src/core/model.py", "python", core);
  auto d = index.file("src/data/store.py", "python", data);
  auto t = index.file("tools/gen.py", "python", tools);
  auto k = index.file("checks/check.py", "python", checks);
  auto tw = index.file("src/web/tests/test_app.py", "python", web);  // test code inside a component
  auto free = index.file("src/free.py", "python");                   // no component

  auto w1 = index.symbol(w, "w1", "function", "web.w1");
  auto w2 = index.symbol(w, "w2", "function", "web.w2");
  auto c1 = index.symbol(c, "c1", "function", "core.c1");
  auto c2 = index.symbol(c, "c2", "function", "core.c2");
  auto d1 = index.symbol(d, "d1", "function", "data.d1");
  auto t1 = index.symbol(t, "t1", "function", "tools.t1");
  auto k1 = index.symbol(k, "k1", "function", "checks.k1");
  auto tw1 = index.symbol(tw, "test_w", "function", "web.tests.test_w");
  auto f1 = index.symbol(free, "f1", "function", "free.f1");

  index.edge(w1, c1, "import");
  index.edge(w1, c2, "import");  // the same source twice counts once
  index.edge(w2, c1, "legacy");  // every resolution counts
  index.edge(c1, d1, "import");
  index.edge(c2, d1, "unique");
  index.edge(d1, c1, "local");
  index.edge(d1, w1, "ambiguous");
  index.edge(t1, c1, "import");
  index.edge(t1, w1, "import");
  index.edge(w1, t1, "import");
  index.edge(k1, c1, "import");   // a test layer
  index.edge(tw1, c1, "import");  // a test file
  index.edge(f1, c1, "import");   // no component
  index.edge(w1, w2, "import");   // inside one component

  const IndexSnapshot snapshot =
      IndexSnapshot::load(index.repository(), IndexSnapshot::EDGES | IndexSnapshot::COMPONENTS);
  for (std::int64_t limit : {-1, 0, 1, 2, 3, 21}) {
    std::vector<DependencyLine> expected;
    for (storage::ComponentDependency& row :
         index.repository().get_component_dependencies(limit, {"test"}, /*exclude_test_files=*/true,
                                                       /*distinct_sources=*/true)) {
      expected.push_back({row.source, row.target, row.count});
    }
    EXPECT_EQ(production_component_dependencies(snapshot, limit, {"test"}), expected) << "limit " << limit;
  }
  EXPECT_EQ(production_component_dependencies(snapshot, -1, {"test"}).size(), 7u);
}

}  // namespace
}  // namespace halvet_mordane::workers
