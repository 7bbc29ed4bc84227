/*
 * Checks the repository's graph answers: dependency counts between components and files, cycles,
 * and the tree of supertypes and subtypes. Each test writes components, files, symbols and edges
 * through a QueryIndex, then compares what index.repo() returns with literal rows, with a plain
 * SQL join or with bounds. Edges join symbols, so a file or component relation exists only through
 * the symbols placed in it, and ids have to be created from the component down. Some answers are
 * kept between calls, so several tests ask, write and ask again, and there the order of the steps
 * is the point of the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_queries_index.h"
#include "support/json_checks.h"

namespace halvet_mordane::storage {
namespace {

using nlohmann::ordered_json;
using testing::QueryIndex;

// A set drops the order of the nodes, for tests that care which nodes form a cycle and not where
// the search entered it.
std::set<std::string> members(const CircularDependency& cycle) {
  return {cycle.nodes.begin(), cycle.nodes.end()};
}

// --- component and file dependencies ---------------------------------------------------------------------

class ComponentDependencyTest : public ::testing::Test {
 protected:
  // Gives A to B four edges from three symbols (a1 twice, a2, s1) and T to B two edges from the
  // single symbol t1. The tests below rest on these numbers, so an edge added here changes several
  // expectations at once.
  void SetUp() override {
    const std::int64_t a = index.component("A");
    const std::int64_t b = index.component("B");
    const std::int64_t tests = index.component("T", "test");
    const std::int64_t a_file = index.file("a/one.py", "python", a);
    const std::int64_t a_other = index.file("a/two.py", "python", a);
    const std::int64_t b_file = index.file("b/one.py", "python", b);
    const std::int64_t loose = index.file("loose.py");
    const std::int64_t test_file = index.file("t/test_b.py", "python", tests);
    // A test file beside production code: its component is a production one.
    const std::int64_t side_test = index.file("a/test_side.py", "python", a);

    const std::int64_t a1 = index.symbol(a_file, "a1");
    const std::int64_t a2 = index.symbol(a_file, "a2", "function", 2, 2);
    const std::int64_t a3 = index.symbol(a_other, "a3");
    const std::int64_t b1 = index.symbol(b_file, "b1");
    const std::int64_t b2 = index.symbol(b_file, "b2", "function", 2, 2);
    const std::int64_t b3 = index.symbol(b_file, "b3", "function", 3, 3);
    const std::int64_t l1 = index.symbol(loose, "l1");
    const std::int64_t t1 = index.symbol(test_file, "t1");
    const std::int64_t s1 = index.symbol(side_test, "s1");

    index.edge(a1, b1);
    index.edge(a1, b2);
    index.edge(a2, b3, "calls", "ambiguous");  // every resolution counts for components
    // Both ends belong to A, so this edge must not show up as a pair of A with itself.
    index.edge(a1, a3);                        // inside A
    index.edge(l1, b1);                        // from a file without component
    index.edge(t1, b1);
    index.edge(t1, b2);
    index.edge(s1, b1, "uses");
  }

  QueryIndex index;
};

// A to B counts a1 to b1, a1 to b2, a2 to b3 and s1 to b1; T to B counts the two edges of t1. The
// edge from loose.py has no component to count for.
TEST_F(ComponentDependencyTest, CountsEdgesBetweenDifferentComponentsMostFirst) {
  EXPECT_EQ(index.repo().get_component_dependencies(),
            (std::vector<ComponentDependency>{{"A", "B", 4}, {"T", "B", 2}}));
}

// The fourth argument counts source symbols instead of edges: a1 reaches both b1 and b2 but counts
// once, so A falls from 4 to 3 and T from 2 to 1.
TEST_F(ComponentDependencyTest, DistinctSourcesCountEachReferringSymbolOnce) {
  EXPECT_EQ(index.repo().get_component_dependencies(std::nullopt, {}, false, true),
            (std::vector<ComponentDependency>{{"A", "B", 3}, {"T", "B", 1}}));
}

TEST_F(ComponentDependencyTest, ExcludedLayersDropEveryPairWithThatLayerOnEitherSide) {
  EXPECT_EQ(index.repo().get_component_dependencies(std::nullopt, {"test"}),
            (std::vector<ComponentDependency>{{"A", "B", 4}}));
  // An empty layer list must mean no exclusion at all, not a filter that matches nothing.
  EXPECT_EQ(index.repo().get_component_dependencies(std::nullopt, {}),
            index.repo().get_component_dependencies());
}

// Dropping test files by path removes s1 in a/test_side.py as well as t1, so A to B falls from 4
// to 3 and the pair from T disappears. Excluding the layer "test" leaves s1 in, since its
// component A is a production one.
TEST_F(ComponentDependencyTest, TestFileExclusionLooksAtPathsNotLayers) {
  // The test file beside production code counts under a layer exclusion but not under the path rule.
  EXPECT_EQ(index.repo().get_component_dependencies(std::nullopt, {}, true),
            (std::vector<ComponentDependency>{{"A", "B", 3}}));
}

TEST_F(ComponentDependencyTest, ALongLayerListIsBoundAsOneArray) {
  // 5,000 names that match no component come before the one that does, so the expected single row
  // shows that the last of 5,001 entries still takes effect.
  std::vector<std::string> layers(5000, "nothing");
  layers.push_back("test");
  EXPECT_EQ(index.repo().get_component_dependencies(std::nullopt, layers),
            (std::vector<ComponentDependency>{{"A", "B", 4}}));
}

TEST_F(ComponentDependencyTest, LimitIsAppliedAsGiven) {
  EXPECT_EQ(index.repo().get_component_dependencies(1), (std::vector<ComponentDependency>{{"A", "B", 4}}));
  // Zero is a real limit that yields no rows, while a negative one means no limit, as in SQLite's
  // own LIMIT clause.
  EXPECT_TRUE(index.repo().get_component_dependencies(0).empty());
  EXPECT_EQ(index.repo().get_component_dependencies(-1).size(), 2u);
}

// The counts as the join over every edge gives them, written out here: the answer kept in memory must be
// this statement's, ties included.
std::vector<ComponentDependency> joined_dependencies(Database& db) {
  std::vector<ComponentDependency> rows;
  // Inner joins drop edges whose file has no component. The ordering names only the count, so
  // pairs with equal counts come in whatever order SQLite's grouping leaves them, and that order
  // is what the tests compare against.
  for (const Row& row : db.fetchall(
           "SELECT c1.name, c2.name, COUNT(*) AS n FROM edges e JOIN symbols s1 ON e.source_id = s1.id "
           "JOIN symbols s2 ON e.target_id = s2.id JOIN files f1 ON s1.file_id = f1.id "
           "JOIN files f2 ON s2.file_id = f2.id JOIN components c1 ON f1.component_id = c1.id "
           "JOIN components c2 ON f2.component_id = c2.id WHERE c1.id != c2.id GROUP BY c1.name, c2.name "
           "ORDER BY n DESC"))
    rows.push_back({as_text(row[0]), as_text(row[1]), as_int(row[2])});
  return rows;
}

TEST(KeptComponentDependencyTest, EqualCountsKeepTheOrderOfTheJoin) {
  QueryIndex index;
  // Names whose byte order differs from their ids' order and from a case-blind order, and many pairs
  // with equal counts.
  std::vector<std::int64_t> symbols;
  int line = 0;
  // The fifth name is split into two literals because a hex escape takes in as many hex digits as
  // follow it: "b" and "e" would otherwise be read as part of the second byte.
  for (const char* name : {"zeta", "Alpha", "alpha", "beta",
                           "\xc3\x9c"
                           "ber",
                           "_under", "Beta2"}) {
    const std::int64_t component = index.component(name);
    for (int file = 0; file < 2; ++file) {
      const std::int64_t id =
          index.file(std::string(name) + "/f" + std::to_string(file) + ".py", "python", component);
      symbols.push_back(index.symbol(id, "s" + std::to_string(++line)));
    }
  }
  const std::int64_t loose = index.file("loose.py");
  const std::int64_t loose_symbol = index.symbol(loose, "loose");
  // Symbols 2i and 2i+1 belong to component i, so two components are joined by four possible edges
  // in each direction. The remainder leaves out one of the four: from symbols 0 and 1 to symbols 2
  // and 3 the sums are 6, 9, 13 and 16, and only 16 is divisible by 4.
  for (std::size_t from = 0; from < symbols.size(); ++from) {
    for (std::size_t to = 0; to < symbols.size(); ++to) {
      // Some pairs once, some twice (two files each side), some not at all.
      if ((from * 7 + to * 3) % 4 != 0) index.edge(symbols[from], symbols[to]);
    }
    // An edge to a file without a component, which must leave the counts as they are.
    index.edge(symbols[from], loose_symbol);
  }
  // Seven components make 42 ordered pairs with three edges each, so the counts decide nothing and
  // the whole order rests on how ties are broken. A kept answer sorted by id or without regard to
  // case would differ here.
  const std::vector<ComponentDependency> expected = joined_dependencies(index.db());
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(index.repo().get_component_dependencies(), expected);
  EXPECT_EQ(index.repo().get_component_dependencies(), expected);  // the kept answer
  // A limited call must return the head of the full answer, with ties cut at the same place.
  EXPECT_EQ(index.repo().get_component_dependencies(3),
            std::vector<ComponentDependency>(expected.begin(), expected.begin() + 3));
}

// Each write below changes the counts; the kept answer must follow every one of them.
TEST(KeptComponentDependencyTest, FollowsEveryWriteToTheIndex) {
  QueryIndex index;
  const std::int64_t a = index.component("A");
  const std::int64_t b = index.component("B");
  const std::int64_t a_file = index.file("a/one.py", "python", a);
  const std::int64_t b_file = index.file("b/one.py", "python", b);
  const std::int64_t a1 = index.symbol(a_file, "a1");
  const std::int64_t b1 = index.symbol(b_file, "b1");
  const std::int64_t b2 = index.symbol(b_file, "b2", "function", 2, 2);
  index.edge(a1, b1);
  Repository& repo = index.repo();
  EXPECT_EQ(repo.get_component_dependencies(), (std::vector<ComponentDependency>{{"A", "B", 1}}));
  repo.prepare_ranked_queries();  // the read ahead keeps it too

  index.edge(a1, b2);  // an edge written by a pass
  EXPECT_EQ(repo.get_component_dependencies(), (std::vector<ComponentDependency>{{"A", "B", 2}}));

  index.edge(b1, a1);
  // There are now two edges from A to B and one back, so a new pair has to appear beside the
  // existing one.
  EXPECT_EQ(repo.get_component_dependencies(), joined_dependencies(index.db()));

  // Another process renames a component and moves a file out of it.
  const std::filesystem::path path = index.root() / "memory/codebase-index/index.db";
  // A second connection to the same file stands in for the other process. Its writes do not pass
  // through repo, so the kept answer can only stay right if changes in the database itself are
  // noticed.
  auto other = std::make_shared<Database>(path);
  other->connect();
  other->execute("UPDATE components SET name = 'Core' WHERE id = ?", {a});
  EXPECT_EQ(repo.get_component_dependencies(),
            (std::vector<ComponentDependency>{{"Core", "B", 2}, {"B", "Core", 1}}));
  // b/one.py is the only file of B, so without its component both directions vanish although no
  // edge was deleted.
  other->execute("UPDATE files SET component_id = NULL WHERE id = ?", {b_file});
  EXPECT_TRUE(repo.get_component_dependencies().empty());
  other->execute("UPDATE files SET component_id = ? WHERE id = ?", {b, b_file});
  other->close();

  // A branch switch adopts another index file wholesale.
  const std::filesystem::path staging_path = index.root() / "memory/codebase-index/staging.db";
  // VACUUM INTO writes a complete copy of the database to a new file, so the staging index starts
  // with the same rows and ids as the live one, including the rename to "Core".
  index.db().execute("VACUUM INTO ?", {staging_path.string()});
  auto staging = std::make_shared<Database>(staging_path);
  staging->connect();
  // Removes a1 to b2 in the copy alone. After the adoption one edge is left in each direction, so
  // the expected rows are a tie in which "B" comes before "Core".
  staging->execute("DELETE FROM edges WHERE target_id = ?", {b2});
  index.db().adopt_staging(*staging);
  staging->close();
  EXPECT_EQ(repo.get_component_dependencies(),
            (std::vector<ComponentDependency>{{"B", "Core", 1}, {"Core", "B", 1}}));

  // a1 is an end of both remaining edges, so once its file is gone no pair can be left.
  repo.delete_file(a_file);
  EXPECT_TRUE(repo.get_component_dependencies().empty());
}

// Edges resolved as "import", "unique" or "local" count as evidence here, "ambiguous" and "legacy"
// ones do not. That is why src/guesser.py is absent from the answer although it has two edges into
// the file.
TEST(FileDependencyTest, ListsUsersOfAFileFromEvidenceBackedEdgesOnly) {
  QueryIndex index;
  const std::int64_t used = index.file("src/used.py");
  const std::int64_t user = index.file("src/user.py");
  const std::int64_t guesser = index.file("src/guesser.py");
  const std::int64_t helper = index.symbol(used, "helper");
  const std::int64_t other_helper = index.symbol(used, "helper", "method", 5, 6);
  const std::int64_t inner = index.symbol(used, "inner", "function", 9, 9);
  const std::int64_t caller = index.symbol(user, "caller");
  const std::int64_t caller2 = index.symbol(user, "caller2", "function", 3, 3);
  const std::int64_t guess = index.symbol(guesser, "guess");
  index.edge(caller, helper, "calls", "import");
  index.edge(caller2, other_helper, "calls", "unique");  // same name: counted together
  index.edge(caller, inner, "imports", "local");
  index.edge(guess, helper, "calls", "ambiguous");
  index.edge(guess, inner, "calls", "legacy");
  index.edge(inner, helper, "calls", "local");  // a use from inside the file itself

  // Rows are grouped by user file, symbol name and kind of edge: the two symbols named "helper"
  // add up to 2, while "inner" is reached by another kind and stays a row of its own.
  const std::vector<FileDependency> expected = {{"src/user.py", "helper", "calls", 2},
                                                {"src/user.py", "inner", "imports", 1}};
  EXPECT_EQ(index.repo().get_file_dependencies("src/used.py"), expected);
  // The same path with a backslash must find the same file, so separators are made uniform before
  // the lookup.
  EXPECT_EQ(index.repo().get_file_dependencies("src\\used.py"), expected);
  EXPECT_TRUE(index.repo().get_file_dependencies("src/unknown.py").empty());

  std::vector<std::pair<std::string, std::string>> pairs = index.repo().get_file_dependency_edges();
  // The using file comes first in each pair. The three edges that count collapse into one pair,
  // and the use inside src/used.py gives none.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"src/user.py", "src/used.py"}}));
}

TEST(FileDependencyTest, MutualUsersGiveBothPairsOnceEach) {
  QueryIndex index;
  const std::int64_t a = index.file("a.py");
  const std::int64_t b = index.file("b.py");
  const std::int64_t a1 = index.symbol(a, "a1");
  const std::int64_t a2 = index.symbol(a, "a2", "function", 2, 2);
  const std::int64_t b1 = index.symbol(b, "b1");
  index.edge(a1, b1, "calls", "import");
  index.edge(a2, b1, "calls", "import");
  index.edge(b1, a1, "calls", "unique");
  std::vector<std::pair<std::string, std::string>> pairs = index.repo().get_file_dependency_edges();
  // Sorted because this test fixes which pairs come back, not their order.
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a.py", "b.py"}, {"b.py", "a.py"}}));
}

// --- cycles ------------------------------------------------------------------------------------------------

// Files whose symbols refer to each other along `arcs` (one edge per arc, any resolution).
class FileCycleTest : public ::testing::Test {
 protected:
  void arcs(const std::vector<std::pair<std::string, std::string>>& list) {
    // C++ leaves open which argument is evaluated first, so the two files of a new arc may get
    // their ids in either order. Tests built on arcs should not depend on ids.
    for (const auto& [from, to] : list) index.edge(symbol_of(from), symbol_of(to), "calls", "ambiguous");
  }
  // Creates the file and its one symbol on first use and returns the same id afterwards, so "b" in
  // {"a","b"} and in {"b","c"} is one node and the arcs connect.
  std::int64_t symbol_of(const std::string& path) {
    auto found = symbols.find(path);
    if (found != symbols.end()) return found->second;
    const std::int64_t id = index.symbol(index.file(path), "s");
    symbols.emplace(path, id);
    return id;
  }

  QueryIndex index;
  std::map<std::string, std::int64_t> symbols;
};

TEST_F(FileCycleTest, NoCyclesInAnEmptyIndexOrAChain) {
  EXPECT_TRUE(index.repo().find_circular_dependencies("file").empty());
  arcs({{"a", "b"}, {"b", "c"}});
  // Asked again after the writes: a to b to c has arcs but no way back, so a graph with edges is
  // still free of cycles.
  EXPECT_TRUE(index.repo().find_circular_dependencies("file").empty());
}

TEST_F(FileCycleTest, TwoFilesThatUseEachOtherAreOneCycleListedFromTheLastDiscovered) {
  arcs({{"a", "b"}, {"b", "a"}, {"b", "c"}});
  const std::vector<CircularDependency> cycles = index.repo().find_circular_dependencies("file");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0].type, "file");
  EXPECT_EQ(members(cycles[0]), (std::set<std::string>{"a", "b"}));  // c closes on its own
}

// The arc from x to a leads out of the pair {x, y} into {a, b, c}, so the group that is depended
// on comes first. Reversing that one arc would swap the two records.
TEST_F(FileCycleTest, CyclesSharingANodeAreOneRecordAndSeparateOnesComeInReverseTopologicalOrder) {
  arcs({{"a", "b"}, {"b", "a"}, {"b", "c"}, {"c", "b"}, {"x", "y"}, {"y", "x"}, {"x", "a"}});
  // A level name that is not known falls back to files. These files have no component, so a
  // component graph would be empty and give no cycles.
  const std::vector<CircularDependency> cycles = index.repo().find_circular_dependencies("whatever");
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(members(cycles[0]), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(members(cycles[1]), (std::set<std::string>{"x", "y"}));
}

// The edge from x to y becomes an arc from one.py to itself, which must not count as a cycle of
// one node.
TEST_F(FileCycleTest, ReferencesWithinOneFileNeverFormACycle) {
  const std::int64_t f = index.file("one.py");
  index.edge(index.symbol(f, "x"), index.symbol(f, "y", "function", 2, 2));
  EXPECT_TRUE(index.repo().find_circular_dependencies("file").empty());
}

// The edges run a/x.py to b/z.py to a/y.py. As files that is a chain, but x.py and y.py both
// belong to A, so as components it closes into A to B to A.
TEST(ComponentCycleTest, ComponentLevelIsTheDefaultAndFileLevelSeesOnlyFiles) {
  QueryIndex index;
  const std::int64_t a = index.component("A");
  const std::int64_t b = index.component("B");
  const std::int64_t a_sym = index.symbol(index.file("a/x.py", "python", a), "x");
  const std::int64_t a_sym2 = index.symbol(index.file("a/y.py", "python", a), "y");
  const std::int64_t b_sym = index.symbol(index.file("b/z.py", "python", b), "z");
  index.edge(a_sym, b_sym);
  index.edge(b_sym, a_sym2);
  const std::vector<CircularDependency> cycles = index.repo().find_circular_dependencies();
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0].type, "component");
  EXPECT_EQ(members(cycles[0]), (std::set<std::string>{"A", "B"}));
  EXPECT_TRUE(index.repo().find_circular_dependencies("file").empty());
}

// The search goes A, B, C and on to D and E. E leads back to D, so that group is complete first
// and comes off the stack as E, D; C, B, A follows once the search has returned to A.
TEST(TarjanTest, OrdersMembersFromTheLastDiscoveredAndComponentsInReverseTopologicalOrder) {
  QueryIndex index;
  const DependencyGraph graph =
      DependencyGraph::from_arcs({{"A", "B"}, {"B", "C"}, {"C", "A"}, {"C", "D"}, {"D", "E"}, {"E", "D"}});
  const std::vector<std::vector<std::string>> sccs = index.repo()._tarjan_scc(graph);
  EXPECT_EQ(sccs, (std::vector<std::vector<std::string>>{{"E", "D"}, {"C", "B", "A"}}));
}

// Sources are numbered first, in order of appearance, then the nodes that occur only as targets. Z
// is met before B in the list but still gets 2. Numbering decides where the search starts, and
// with it the order of the results.
TEST(TarjanTest, TargetOnlyNodesAreKeysAfterEverySource) {
  const DependencyGraph graph = DependencyGraph::from_arcs({{"A", "Z"}, {"B", "A"}, {"A", "Z"}});
  ASSERT_EQ(graph.size(), 3u);
  EXPECT_EQ(graph.name(0), "A");
  EXPECT_EQ(graph.name(1), "B");
  EXPECT_EQ(graph.name(2), "Z");
  EXPECT_EQ(graph.successors(0).size(), 1u);  // the repeated arc is one arc
}

// A chain and a ring far longer than any recursion could follow on a thread's stack.
TEST(TarjanTest, LongChainsAndRingsNeedNoRecursion) {
  QueryIndex index;
  constexpr int kNodes = 300'000;
  std::vector<std::pair<std::string, std::string>> arcs;
  for (int i = 0; i + 1 < kNodes; ++i) arcs.emplace_back(std::to_string(i), std::to_string(i + 1));
  std::vector<std::vector<std::string>> sccs = index.repo()._tarjan_scc(DependencyGraph::from_arcs(arcs));
  // A chain has no cycle, so each node is a group of its own. This call returns such single
  // groups, while find_circular_dependencies leaves them out. The first one is the end of the
  // chain, the only node without a successor.
  EXPECT_EQ(sccs.size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(sccs.front(), std::vector<std::string>{std::to_string(kNodes - 1)});

  // One more arc from the last node to "0" turns 300,000 groups into one. "0" is where the search
  // begins, so it is the last member to come off the stack.
  arcs.emplace_back(std::to_string(kNodes - 1), "0");
  sccs = index.repo()._tarjan_scc(DependencyGraph::from_arcs(arcs));
  ASSERT_EQ(sccs.size(), 1u);
  EXPECT_EQ(sccs[0].size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(sccs[0].back(), "0");
}

// --- type hierarchy ----------------------------------------------------------------------------------------

class TypeHierarchyTest : public ::testing::Test {
 protected:
  // Puts each type on a line of its own and under "pkg." plus its name, the form in which the
  // tests ask for it.
  std::int64_t type(const std::string& name, const std::string& kind = "class") {
    ++line;
    return index.symbol(file, name, kind, line, line, false, "pkg." + name);
  }

  QueryIndex index;
  // The initialiser calls index, so index has to stay declared above this member: members are
  // initialised in the order of their declaration.
  std::int64_t file = index.file("pkg/shapes.py");
  std::int64_t line = 0;
};

TEST_F(TypeHierarchyTest, UnknownTypeIsNotFoundAndTheAnswerIsCached) {
  const ordered_json expected = {{"error", "Symbol not found: pkg.Nope"},
                                 {"ancestors", ordered_json::array()},
                                 {"descendants", ordered_json::array()}};
  EXPECT_EQ(index.repo().get_type_hierarchy("pkg.Nope"), expected);
  type("Nope");  // the cached answer outlives the change until the cache is cleared
  EXPECT_EQ(index.repo().get_type_hierarchy("pkg.Nope"), expected);
  // One hit: the second question was answered from the cache, the first had to be worked out.
  EXPECT_EQ(index.repo().get_query_cache_stats()["hits"], 1);
  index.repo().clear_query_cache();
  EXPECT_FALSE(index.repo().get_type_hierarchy("pkg.Nope").contains("error"));
}

TEST_F(TypeHierarchyTest, WalksAncestorsAndDescendantsLevelByLevel) {
  const std::int64_t shape = type("Shape");
  const std::int64_t base = type("Base", "interface");
  const std::int64_t square = type("Square");
  const std::int64_t factory = type("make_shape", "function");
  index.edge(shape, base, "implements");
  index.edge(square, shape, "extends");
  index.edge(factory, shape, "extends");  // a function is never a descendant
  // A mention of a type (a parameter, a field) says nothing of inheritance.
  index.edge(square, base, "type");
  index.edge(type("Holder"), shape, "type");

  // With depth 2 the entries of the first level are themselves looked into, so Base and Square
  // carry totals of 0 and an empty list. At depth 1 nobody has looked, and those totals are left
  // out.
  const ordered_json answer = index.repo().get_type_hierarchy("pkg.Shape", "both", 2);
  const ordered_json expected = {{"fqn", "pkg.Shape"},
                                 {"name", "Shape"},
                                 {"kind", "class"},
                                 {"ancestors",
                                  {{{"id", base},
                                    {"name", "Base"},
                                    {"kind", "interface"},
                                    {"fqn", "pkg.Base"},
                                    {"file", "pkg/shapes.py"},
                                    {"depth", 1},
                                    {"ancestors", ordered_json::array()},
                                    {"ancestors_total_count", 0},
                                    {"ancestors_has_more", false}}}},
                                 {"descendants",
                                  {{{"id", square},
                                    {"name", "Square"},
                                    {"kind", "class"},
                                    {"fqn", "pkg.Square"},
                                    {"file", "pkg/shapes.py"},
                                    {"depth", 1},
                                    {"descendants", ordered_json::array()},
                                    {"descendants_total_count", 0},
                                    {"descendants_has_more", false}}}},
                                 {"offset", 0},
                                 {"ancestors_total_count", 1},
                                 {"ancestors_has_more", false},
                                 {"ancestors_offset", 0},
                                 {"descendants_total_count", 1},
                                 {"descendants_has_more", false},
                                 {"descendants_offset", 0}};
  // Comparing the serialised text checks the order of the keys along with their values.
  EXPECT_EQ(answer.dump(), expected.dump());

  // Depth 1: the entries carry an empty list and no counts.
  const ordered_json shallow = index.repo().get_type_hierarchy("pkg.Shape", "ancestors", 1);
  EXPECT_EQ(shallow["ancestors"][0]["ancestors"], ordered_json::array());
  // Absence is tested with contains because operator[] on a const json object requires the key to
  // exist.
  EXPECT_FALSE(shallow["ancestors"][0].contains("ancestors_total_count"));
  EXPECT_FALSE(shallow.contains("descendants_total_count"));
  EXPECT_EQ(shallow["descendants"], ordered_json::array());

  // What a function's supertype edge points at is its ancestor.
  EXPECT_EQ(index.repo().get_type_hierarchy("pkg.make_shape", "ancestors", 1)["ancestors"][0]["name"],
            "Shape");
}

// The presence of the totals tells the two cases apart: at depth 0 the direction is recognised and
// reports 0 although Base is there, while "BOTH" matches no direction, since case matters, and
// adds no totals.
TEST_F(TypeHierarchyTest, DepthZeroAndUnknownDirectionsWalkNothing) {
  const std::int64_t shape = type("Shape");
  index.edge(shape, type("Base"), "extends");
  const ordered_json none = index.repo().get_type_hierarchy("pkg.Shape", "both", 0);
  EXPECT_EQ(none["ancestors"], ordered_json::array());
  EXPECT_EQ(none["ancestors_total_count"], 0);
  EXPECT_EQ(none["ancestors_has_more"], false);

  const ordered_json capitals = index.repo().get_type_hierarchy("pkg.Shape", "BOTH");
  EXPECT_EQ(capitals["ancestors"], ordered_json::array());
  EXPECT_FALSE(capitals.contains("ancestors_total_count"));
  EXPECT_FALSE(capitals.contains("descendants_total_count"));
}

TEST_F(TypeHierarchyTest, OffsetPagesTheFirstLevelOnly) {
  const std::int64_t root = type("Root");
  // Makes the supertypes Pa to Pl in name order, so an entry's name tells its position.
  for (int i = 0; i < 12; ++i)
    index.edge(root, type("P" + std::string(1, static_cast<char>('a' + i))), "extends");
  // The last three arguments are depth, limit and offset. Skipping 10 of 12 leaves Pk and Pl,
  // fewer than the limit of 5, so nothing more follows; the total still counts all 12.
  const ordered_json tail = index.repo().get_type_hierarchy("pkg.Root", "ancestors", 1, 5, 10);
  EXPECT_EQ(tail["ancestors"].size(), 2u);
  EXPECT_EQ(tail["ancestors"][0]["name"], "Pk");
  EXPECT_EQ(tail["ancestors_total_count"], 12);
  EXPECT_EQ(tail["ancestors_has_more"], false);
  EXPECT_EQ(tail["ancestors_offset"], 10);
  const ordered_json middle = index.repo().get_type_hierarchy("pkg.Root", "ancestors", 1, 5, 5);
  EXPECT_EQ(middle["ancestors"].size(), 5u);
  // Offset 5 plus 5 entries reaches position 10 of 12, so two are still to come.
  EXPECT_EQ(middle["ancestors_has_more"], true);
}

// The walk keeps no record of types already seen: A and B take turns until the depth of 4 is used
// up. The depth limit is what ends it here.
TEST_F(TypeHierarchyTest, LoopsRepeatUntilTheDepthLimit) {
  const std::int64_t a = type("A");
  const std::int64_t b = type("B");
  index.edge(a, b, "extends");
  index.edge(b, a, "extends");
  ordered_json level = index.repo().get_type_hierarchy("pkg.A", "ancestors", 4)["ancestors"];
  std::vector<std::string> names;
  while (!level.empty()) {
    names.push_back(level[0]["name"]);
    // The json assignment takes its argument by value, so the nested list is copied before the
    // level that contains it is released.
    level = level[0]["ancestors"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "B", "A"}));
}

// An agent's depth must not turn a loop of type edges into a stack overflow or an answer that fills
// the memory: the walk stops at a fixed number of levels and entries.
TEST_F(TypeHierarchyTest, AHugeDepthOverALoopStaysBounded) {
  const std::int64_t a = type("A");
  const std::int64_t b = type("B");
  const std::int64_t c = type("C");
  // Each type extends the other two, so each level has twice the entries of the one before: 2, 4,
  // 8 and so on. Thirteen full levels hold 16,382 entries and fourteen would hold 32,766, which is
  // past the limit checked below.
  for (auto [from, to] : {std::pair{a, b}, {a, c}, {b, a}, {b, c}, {c, a}, {c, b}})
    index.edge(from, to, "extends");
  const ordered_json answer = index.repo().get_type_hierarchy("pkg.A", "ancestors", 1'000'000);
  std::int64_t entries = 0;
  std::int64_t deepest = 0;
  // Visits the answer with its own stack instead of recursion. The pointers lead into answer,
  // which is const and lives until the end of the test.
  std::vector<const ordered_json*> pending = {&answer["ancestors"]};
  while (!pending.empty()) {
    const ordered_json* level = pending.back();
    pending.pop_back();
    for (const ordered_json& entry : *level) {
      ++entries;
      deepest = std::max(deepest, entry["depth"].get<std::int64_t>());
      pending.push_back(&entry["ancestors"]);
    }
  }
  EXPECT_LE(entries, 20'000);
  // The lower bound keeps the test from passing on an answer that was cut far too early or came
  // back empty.
  EXPECT_GT(entries, 10'000);
  EXPECT_LE(deepest, 64);
}

// Every entry of one side, at every level.
std::int64_t entries_of(const ordered_json& level, const std::string& key) {
  std::int64_t entries = 0;
  std::vector<const ordered_json*> pending = {&level};
  while (!pending.empty()) {
    const ordered_json* items = pending.back();
    pending.pop_back();
    for (const ordered_json& entry : *items) {
      ++entries;
      pending.push_back(&entry.at(key));
    }
  }
  return entries;
}

// The names of a side as nested text, "A(B(),C())": the shape of the tree at a glance.
std::string outline_of(const ordered_json& level, const std::string& key) {
  std::string text;
  for (const ordered_json& entry : level) {
    if (!text.empty()) text += ",";
    text += entry.at("name").get<std::string>() + "(" + outline_of(entry.at(key), key) + ")";
  }
  return text;
}

// Six levels of six types, each building on all six of the next level: a walk of depth 6 or more lists
// over 55,000 entries from 36 symbols, far more than one side may hold. "Up" builds on the lattice's
// first level and "Down" is built on by its last, so each has one wide side; the other side of each is
// a small tree that must come back whole beside it.
TEST_F(TypeHierarchyTest, EachSideOfBothHasItsOwnCapAndACutSideSaysSo) {
  std::vector<std::vector<std::int64_t>> lattice(6);
  for (std::size_t level = 0; level < lattice.size(); ++level) {
    for (int k = 0; k < 6; ++k)
      lattice[level].push_back(type("L" + std::to_string(level) + std::to_string(k)));
  }
  // Stops one level early because the last level has no next one; its types are tied to "Down"
  // further on.
  for (std::size_t level = 0; level + 1 < lattice.size(); ++level) {
    for (std::int64_t sub : lattice[level])
      for (std::int64_t super : lattice[level + 1]) index.edge(sub, super, "extends");
  }
  const std::int64_t up = type("Up");
  const std::int64_t down = type("Down");
  for (std::int64_t super : lattice.front()) index.edge(up, super, "extends");
  for (std::int64_t sub : lattice.back()) index.edge(sub, down, "extends");
  const std::int64_t child = type("Child");
  index.edge(child, up, "extends");
  index.edge(type("Grandchild"), child, "extends");
  index.edge(type("Sibling"), up, "extends");
  const std::int64_t base = type("Base");
  index.edge(down, base, "extends");
  index.edge(down, type("Mixin"), "extends");
  index.edge(base, type("Root"), "extends");

  // One question and what to expect: wide names the side that must be cut, narrow the side that
  // must come back whole, both as json keys.
  struct Case {
    std::string fqn;
    std::int64_t depth;
    std::string wide;
    std::string narrow;
    std::string narrow_outline;
  };
  // From "Up", depth 6 already covers the six levels, 6 + 36 + 216 + 1,296 + 7,776 + 46,656 =
  // 55,986 entries. Depth 10 goes on through "Down" to "Root" and must still stop at the same cap.
  const std::vector<Case> cases{
      {"pkg.Up", 6, "ancestors", "descendants", "Child(Grandchild()),Sibling()"},
      {"pkg.Up", 10, "ancestors", "descendants", "Child(Grandchild()),Sibling()"},
      {"pkg.Down", 6, "descendants", "ancestors", "Base(Root()),Mixin()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fqn + " at depth " + std::to_string(c.depth));
    const ordered_json answer = index.repo().get_type_hierarchy(c.fqn, "both", c.depth);

    EXPECT_EQ(outline_of(answer[c.narrow], c.narrow), c.narrow_outline);
    // The total covers the first level alone: Child and Sibling make 2, and Grandchild is not in
    // it.
    EXPECT_EQ(answer[c.narrow + "_total_count"], 2);
    EXPECT_EQ(answer[c.narrow + "_has_more"], false);
    EXPECT_FALSE(answer.contains(c.narrow + "_truncated"));

    // The wide side fills a cap of its own, whatever the other side took, and says it was cut.
    EXPECT_EQ(entries_of(answer[c.wide], c.wide), 20'000);
    // Asking for the wide side by itself must give the identical tree, so the entries of the
    // narrow side are not charged to its cap.
    EXPECT_EQ(answer[c.wide], index.repo().get_type_hierarchy(c.fqn, c.wide, c.depth)[c.wide]);
    EXPECT_EQ(answer[c.wide + "_total_count"], 6);
    // All six types of the first level are listed, so paging has nothing left to offer. The cut
    // lies deeper, and the truncated flag is what reports it.
    EXPECT_EQ(answer[c.wide + "_has_more"], false);
    EXPECT_EQ(answer[c.wide + "_truncated"], true);
    // Fixes the order of the keys too: the flag comes last and appears for the cut side only, so
    // an answer that was not cut has no extra key.
    EXPECT_EQ(test_support::keys_of(answer),
              (std::vector<std::string>{"fqn", "name", "kind", "ancestors", "descendants", "offset",
                                        "ancestors_total_count", "ancestors_has_more", "ancestors_offset",
                                        "descendants_total_count", "descendants_has_more",
                                        "descendants_offset", c.wide + "_truncated"}));
  }
}

}  // namespace
}  // namespace halvet_mordane::storage
