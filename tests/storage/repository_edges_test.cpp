// Edge table access, ambiguous-edge rebinding support and pending references.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using testing::StatementCounter;
using json = nlohmann::ordered_json;

class EdgeTest : public RepositoryTest {
 protected:
  EdgeTest() {
    file = add_file("src/a.py");
    s = add_symbol(file, "s");
    t = add_symbol(file, "t", {.start_line = 10});
    u = add_symbol(file, "u", {.start_line = 20});
  }
  // Reads one edge straight from the table, past the repository's own readers, because those do
  // not report the stored resolution and confidence.
  json edge_row(std::int64_t id) {
    auto row = db->fetchone(
        "SELECT source_id, target_id, kind, resolution, confidence FROM edges WHERE id = ?", {id});
    // A missing edge becomes a json null, so comparing with nullptr is how the tests ask whether
    // an edge is gone.
    if (!row) return nullptr;
    // A NULL confidence stays null in the array and is not turned into 0.0, so "no confidence" and
    // "confidence zero" can be told apart.
    return {as_int((*row)[0]), as_int((*row)[1]), as_text((*row)[2]), as_text((*row)[3]),
            is_null((*row)[4]) ? json() : json(as_real((*row)[4]))};
  }

  std::int64_t file, s, t, u;
};

TEST_F(EdgeTest, InsertEdgeStoresProvenanceAndDefaults) {
  std::int64_t with = add_edge(s, t, "call", "import", 0.75);
  // Built without a resolution or confidence, the edge is stored as "legacy" with a NULL
  // confidence.
  std::int64_t without = repo.insert_edge(models::Edge(std::nullopt, s, u, "call"));
  EXPECT_EQ(edge_row(with), (json{s, t, "call", "import", 0.75}));
  EXPECT_EQ(edge_row(without), (json{s, u, "call", "legacy", nullptr}));
}

// The fault this guards against: a skipped repeat reported the connection's last row id, which
// belonged to whatever row was inserted last (here a symbol).
TEST_F(EdgeTest, ARepeatedEdgeIsSkippedAndReportsTheExistingEdgesId) {
  std::int64_t first = add_edge(s, t);
  add_edge(s, u);
  // Makes a symbol the last row inserted, with an id other than the first edge's. Without this the
  // wrong id could equal the right one by chance and the check below would prove nothing.
  ASSERT_NE(add_symbol(file, "v", {.start_line = 30}), first);
  // Source, target and kind identify an edge. The different resolution and confidence do not make
  // this a new one.
  EXPECT_EQ(add_edge(s, t, "call", "unique", 1.0), first);
  EXPECT_EQ(count_rows("edges"), 2);
  EXPECT_EQ(edge_row(first), (json{s, t, "call", "legacy", nullptr}));  // the stored edge is left as it was
  EXPECT_NE(add_edge(s, t, "type"), first);                             // another kind is another edge
  EXPECT_EQ(count_rows("edges"), 3);
}

TEST_F(EdgeTest, BatchInsertSkipsRepeatsRowByRow) {
  repo.insert_edges_batch({});
  // The second edge repeats the first within the same batch and is dropped without stopping the
  // rows after it: four given, three stored.
  repo.insert_edges_batch({models::Edge(std::nullopt, s, t, "call"), models::Edge(std::nullopt, s, t, "call"),
                           models::Edge(std::nullopt, s, t, "uses"),
                           models::Edge(std::nullopt, t, u, "call")});
  EXPECT_EQ(count_rows("edges"), 3);
  // Only repeats are skipped. An edge to a symbol that does not exist breaks the foreign key and
  // must still raise an error.
  EXPECT_THROW(repo.insert_edges_batch({models::Edge(std::nullopt, s, 9999, "call")}), IntegrityError);
}

// Lists stored together are stored as one batch of all their rows in order: the same rows and ids a
// batch per list gives, a repeat in a later list skipped, in fewer statements.
TEST_F(EdgeTest, ListsOfEdgesAndReferencesStoreAsOneBatchPerListWould) {
  // The lists are chosen for the edge cases of joining them: an empty one in the middle, and a
  // last one that starts with a repeat of the first list's first edge.
  const std::vector<models::Edge> first{models::Edge(std::nullopt, s, t, "call"),
                                        models::Edge(std::nullopt, t, u, "call")};
  const std::vector<models::Edge> none;
  const std::vector<models::Edge> last{models::Edge(std::nullopt, s, t, "call"),
                                       models::Edge(std::nullopt, u, s, "uses")};
  const std::vector<PendingReference> early{{file, s, "a", 1, "call"}, {file, t, "b", 2, "call"}};
  const std::vector<PendingReference> late{{file, u, "c", 3, "import"}};
  // The lists are passed as pointers, so the vectors they point to must outlive the calls.
  std::vector<const std::vector<models::Edge>*> edges{&first, &none, &last};
  std::vector<const std::vector<PendingReference>*> pending{&early, &late};
  repo.insert_edge_lists(edges);
  repo.insert_pending_reference_lists(pending);
  // Each row is rendered as one string that includes its id, so equal vectors mean equal rows,
  // equal ids and equal order.
  auto stored = [&](std::string_view sql) {
    std::vector<std::string> rows;
    for (const Row& row : db->fetchall(sql)) rows.push_back(as_text(row[0]));
    return rows;
  };
  const std::string edge_rows =
      "SELECT id || ':' || source_id || '>' || target_id || ' ' || kind FROM edges ORDER BY id";
  const std::string pending_rows =
      "SELECT id || ':' || source_symbol_id || ' ' || target_name || ' ' || line FROM pending_references "
      "ORDER BY id";
  const std::vector<std::string> together_edges = stored(edge_rows);
  const std::vector<std::string> together_pending = stored(pending_rows);
  EXPECT_EQ(together_edges.size(), 3u);
  EXPECT_EQ(together_pending.size(), 3u);

  // The same lists a batch each, into a fresh store, give the same rows and ids.
  db->execute("DELETE FROM edges");
  db->execute("DELETE FROM pending_references");
  // Deleting rows does not reset SQLite's AUTOINCREMENT counters. Without this the second round
  // would carry on from the old ids and could not match the first.
  db->execute("DELETE FROM sqlite_sequence WHERE name IN ('edges', 'pending_references')");
  for (const auto* list : edges) repo.insert_edges_batch(*list);
  for (const auto* list : pending) repo.insert_pending_references_batch(*list);
  EXPECT_EQ(stored(edge_rows), together_edges);
  EXPECT_EQ(stored(pending_rows), together_pending);

  // Many short lists take fewer statements together than a batch each.
  std::vector<std::vector<models::Edge>> short_lists;
  for (std::int64_t line = 0; line < 12; ++line) {
    const std::int64_t target = add_symbol(file, "x" + std::to_string(line), {.start_line = 40 + line});
    short_lists.push_back({models::Edge(std::nullopt, s, target, "call"),
                           models::Edge(std::nullopt, t, target, "call"),
                           models::Edge(std::nullopt, u, target, "call")});
  }
  std::vector<const std::vector<models::Edge>*> halves[2];
  // Dealing the twelve lists out alternately gives two halves of the same shape, six lists of
  // three edges each, with no edge in common. The statement counts can therefore be compared
  // fairly and neither half meets repeats.
  for (std::size_t i = 0; i < short_lists.size(); ++i) halves[i % 2].push_back(&short_lists[i]);
  std::int64_t one_each = 0;
  {
    // The inner scope ends this counter before the next one starts, so each counts its own half.
    StatementCounter statements(*db);
    for (const auto* list : halves[0]) repo.insert_edges_batch(*list);
    one_each = statements.count();
  }
  StatementCounter statements(*db);
  repo.insert_edge_lists(halves[1]);
  EXPECT_LT(statements.count(), one_each);
  // Three edges from the first part plus 12 * 3 = 36 new ones: joining the lists lost none.
  EXPECT_EQ(count_rows("edges"), 3 + 36);
}

TEST_F(EdgeTest, AmbiguousEdgesOutOfProductionCodeInSourceOrder) {
  std::int64_t test_file = add_file("tests/test_a.py");
  std::int64_t b_file = add_file("src/b.py");
  std::int64_t in_test = add_symbol(test_file, "check");
  std::int64_t b = add_symbol(b_file, "b", {.kind = "method", .start_line = 4});
  // A target in a test file does not exclude an edge; the path of the source decides.
  std::int64_t into_test = add_edge(b, in_test, "call", "ambiguous");
  std::int64_t second = add_edge(u, s, "call", "ambiguous");
  std::int64_t first = add_edge(s, u, "type", "ambiguous");
  // Added after the other edge out of s but expected before it, so the order within one source
  // does not follow insertion.
  std::int64_t first_too = add_edge(s, t, "call", "ambiguous");
  add_edge(in_test, s, "call", "ambiguous");  // source in a test file: left out
  add_edge(t, s, "call", "unique");           // not ambiguous

  std::vector<json> entries = repo.list_ambiguous_edges();
  std::vector<std::int64_t> ids;
  for (const json& entry : entries) ids.push_back(entry["edge_id"]);
  // src/a.py comes before src/b.py, and within a file s comes before u by line.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{first_too, first, second, into_test}));
  EXPECT_EQ(entries.back(), (json{{"edge_id", into_test},
                                  {"kind", "call"},
                                  {"source_id", b},
                                  {"source_name", "b"},
                                  {"source_kind", "method"},
                                  {"source_path", "src/b.py"},
                                  {"start_line", 4},
                                  {"end_line", 6},
                                  {"target_id", in_test},
                                  {"target_name", "check"}}));
}

TEST_F(EdgeTest, DefinitionsAreProductionClassesFunctionsAndMethodsOfExactlyThatName) {
  // Created before a/aa.py, so its file id is lower. Its definition must still come last, because
  // results go by path.
  std::int64_t z = add_file("z/zz.py");
  std::int64_t a = add_file("a/aa.py");
  std::int64_t tests = add_file("tests/test_x.py");
  std::int64_t late = add_symbol(a, "Handler", {.kind = "function", .start_line = 30});
  std::int64_t early =
      add_symbol(a, "Handler", {.kind = "method", .start_line = 3, .signature = "def Handler()"});
  std::int64_t other = add_symbol(z, "Handler", {.kind = "class"});
  // The next three are left out for one reason each: a variable is not a definition here, the name
  // is compared with case, and the last one lives in a test file.
  add_symbol(z, "Handler", {.kind = "variable", .start_line = 50});
  add_symbol(z, "handler", {.kind = "class", .start_line = 60});
  add_symbol(tests, "Handler", {.kind = "class"});

  std::vector<json> found = repo.find_definitions("Handler");
  std::vector<std::int64_t> ids;
  for (const json& entry : found) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{early, late, other}));
  EXPECT_EQ(found[0], (json{{"id", early},
                            {"name", "Handler"},
                            {"kind", "method"},
                            {"path", "a/aa.py"},
                            {"signature", "def Handler()"},
                            {"fqn", std::to_string(a) + ":Handler:3"}}));
  EXPECT_TRUE(found[1]["signature"].is_null());
  // The second argument limits the number of results.
  EXPECT_EQ(repo.find_definitions("Handler", 1).size(), 1u);
  EXPECT_TRUE(repo.find_definitions("Nobody").empty());
}

TEST_F(EdgeTest, RebindingMovesTheTargetOrFoldsIntoTheEdgeItWouldRepeat) {
  std::int64_t a = add_edge(s, t, "call", "ambiguous");
  // No other call edge from s to u exists, so the row keeps its id and only its target and
  // provenance change.
  repo.rebind_edge(a, u, "model", 0.8);
  EXPECT_EQ(edge_row(a), (json{s, u, "call", "model", 0.8}));

  // Back to the target it has: only the provenance changes.
  repo.rebind_edge(a, u, "unique", std::nullopt);
  EXPECT_EQ(edge_row(a), (json{s, u, "call", "unique", nullptr}));

  // The pair s to t is free again because edge a moved to u, so this is a new row and not a
  // skipped repeat.
  std::int64_t b = add_edge(s, t, "call", "ambiguous");
  // Moving a to t would repeat b. Edge a is deleted and b takes over the new resolution and
  // confidence.
  repo.rebind_edge(a, t, "model", 0.6);
  EXPECT_EQ(edge_row(a), nullptr);
  EXPECT_EQ(edge_row(b), (json{s, t, "call", "model", 0.6}));

  std::int64_t before = count_rows("edges");
  // An id that no edge has is ignored: nothing is inserted and nothing is thrown.
  repo.rebind_edge(12345, t, "model", 0.1);
  EXPECT_EQ(count_rows("edges"), before);
}

// A guess folded into an edge the indexer bound by evidence must not demote it: the guess goes, the
// evidence stays as it was. Only an edge without evidence takes the new provenance.
TEST_F(EdgeTest, FoldingIntoAnEdgeBoundByEvidenceKeepsItsProvenance) {
  struct Case {
    std::string existing;
    // True when the existing edge must keep its own resolution and confidence after the fold.
    bool trusted;
  };
  const std::vector<Case> cases = {{"local", true},      {"import", true}, {"unique", true},
                                   {"ambiguous", false}, {"model", false}, {"legacy", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    db->execute("DELETE FROM edges");
    const std::int64_t guess = add_edge(s, t, "call", "ambiguous");
    // The existing confidence, 0.9, is above the guess's 0.85 in all cases. That "ambiguous",
    // "model" and "legacy" are still overwritten shows that the resolution decides, not the larger
    // number.
    const std::int64_t existing = add_edge(s, u, "call", c.existing, 0.9);
    // Same ends but another kind, so it is not the edge being repeated and must come through the
    // fold unchanged.
    const std::int64_t other_kind = add_edge(s, u, "import", "ambiguous");
    repo.rebind_edge(guess, u, "model", 0.85);
    EXPECT_EQ(edge_row(guess), nullptr);
    EXPECT_EQ(edge_row(existing),
              c.trusted ? (json{s, u, "call", c.existing, 0.9}) : (json{s, u, "call", "model", 0.85}));
    EXPECT_EQ(edge_row(other_kind), (json{s, u, "import", "ambiguous", nullptr}));
  }
}

TEST_F(EdgeTest, DeleteEdge) {
  std::int64_t a = add_edge(s, t);
  // Deleting an id that does not exist is a quiet no-op.
  repo.delete_edge(a + 100);
  EXPECT_EQ(count_rows("edges"), 1);
  repo.delete_edge(a);
  EXPECT_EQ(count_rows("edges"), 0);
}

TEST_F(EdgeTest, IncomingAndOutgoingPairsReadEdgesAsLegacy) {
  std::int64_t st = add_edge(s, t, "call", "import", 0.9);
  std::int64_t ut = add_edge(u, t, "type");
  auto incoming = repo.get_references_to(t);
  ASSERT_EQ(incoming.size(), 2u);
  // Keyed by edge id because the order of the returned pairs is not something this test fixes.
  std::map<std::int64_t, std::pair<models::Symbol, models::Edge>> by_edge;
  for (auto& pair : incoming) by_edge.emplace(*pair.second.id(), pair);
  EXPECT_EQ(by_edge.at(st).first, *repo.get_symbol_by_id(s));
  // The row was stored as "import" with 0.9 but comes back with the default provenance. Code that
  // needs the real values cannot take them from these pairs.
  EXPECT_EQ(by_edge.at(st).second, models::Edge(st, s, t, "call"));
  EXPECT_EQ(by_edge.at(ut).first, *repo.get_symbol_by_id(u));

  auto outgoing = repo.get_outgoing_edges(s);
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_EQ(outgoing[0].first, *repo.get_symbol_by_id(t));
  EXPECT_EQ(outgoing[0].second, models::Edge(st, s, t, "call", "legacy", std::nullopt));
  // t only receives edges, so the direction is respected and not just the presence of t in a row.
  EXPECT_TRUE(repo.get_outgoing_edges(t).empty());

  EXPECT_EQ(repo.get_incoming_edge_count(t), 2);
  EXPECT_EQ(repo.get_incoming_edge_count(s), 0);
}

TEST_F(EdgeTest, IncomingEdgeCountsOfManySymbolsAsTheOneByOneCount) {
  add_edge(s, t, "call");
  add_edge(u, t, "type");
  add_edge(s, t, "import");
  add_edge(t, u, "call");
  // The repeat must not double t's count, and the unknown id must get an entry of 0, so that
  // callers can look up each id they asked for.
  const std::vector<std::int64_t> ids{t, s, u, t, 987654};  // a repeat and an id no symbol has
  StatementCounter counter(*db);
  const std::unordered_map<std::int64_t, std::int64_t> counts = repo.get_incoming_edge_counts(ids);
  EXPECT_EQ(counter.count(), 1);
  // Edges of all kinds count: t is reached by a call, a type and an import, which makes 3.
  EXPECT_EQ(counts, (std::unordered_map<std::int64_t, std::int64_t>{{t, 3}, {s, 0}, {u, 1}, {987654, 0}}));
  for (std::int64_t id : ids) EXPECT_EQ(counts.at(id), repo.get_incoming_edge_count(id)) << id;
}

TEST_F(EdgeTest, IncomingEdgeCountsOfNoSymbolsAskNothing) {
  StatementCounter counter(*db);
  // An empty request returns before any statement is sent.
  EXPECT_TRUE(repo.get_incoming_edge_counts({}).empty());
  EXPECT_EQ(counter.count(), 0);
}

TEST_F(EdgeTest, IncomingEdgeCountListsLongerThanOneStatementAreSplit) {
  std::vector<std::int64_t> callees;
  // Grouping the many inserts into one transaction keeps the setup fast.
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 2000; ++i)
      callees.push_back(add_symbol(file, "callee" + std::to_string(i), {.start_line = 100 + i}));
    // Every seventh callee gets an edge, indexes 0 to 1995. The last callee, 1999, is not a
    // multiple of 7 and gets its own edge from t, so the final, shorter slice is checked at its
    // very end.
    for (int i = 0; i < 2000; i += 7) add_edge(s, callees[i]);
    add_edge(t, callees[1999]);
  });
  StatementCounter counter(*db);
  const auto counts = repo.get_incoming_edge_counts(callees);
  // The slices hold 900, 900 and 200 ids. Losing the remainder or overwriting an earlier slice
  // would show in the size and in the counts below.
  EXPECT_EQ(counter.count(), 3);  // 2000 ids in slices of at most 900
  ASSERT_EQ(counts.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t expected = (i % 7 == 0 ? 1 : 0) + (i == 1999 ? 1 : 0);
    EXPECT_EQ(counts.at(callees[i]), expected) << i;
  }
}

TEST_F(EdgeTest, IncomingEdgesOfAFileBecomePendingReferencesAndStay) {
  std::int64_t other = add_file("src/other.py");
  std::int64_t caller = add_symbol(other, "caller", {.start_line = 7});
  std::int64_t outside = add_symbol(other, "outside", {.start_line = 40});
  add_edge(caller, t, "call");
  add_edge(caller, u, "import");
  add_edge(s, t, "call");        // inside the file
  add_edge(t, outside, "call");  // out of the file: not saved
  // A file id without symbols saves nothing and returns 0.
  EXPECT_EQ(repo.save_incoming_edges_as_pending(other + 100), 0);
  // Two edges come from the other file and one from inside this one. Edges within the file count
  // as incoming too, since their targets also belong to it.
  EXPECT_EQ(repo.save_incoming_edges_as_pending(file), 3);
  // Saving copies the edges and does not delete them; that is left to the caller.
  EXPECT_EQ(count_rows("edges"), 4);

  auto pending = repo.get_pending_references_by_names({"t", "u"});
  // Collected without ids into a set, since neither the ids nor the order of the saved rows matter
  // here.
  std::set<std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t, std::string>> saved;
  for (const StoredPendingReference& ref : pending) {
    saved.emplace(ref.file_id, ref.source_symbol_id, ref.target_name, ref.line, ref.kind);
  }
  EXPECT_EQ(saved, (decltype(saved){{other, caller, "t", 10, "call"},
                                    {other, caller, "u", 20, "import"},
                                    {file, s, "t", 10, "call"}}));
}

TEST_F(EdgeTest, DeletingTheEdgesOfAFileLeavesOthers) {
  std::int64_t other = add_file("src/other.py");
  std::int64_t x = add_symbol(other, "x");
  std::int64_t y = add_symbol(other, "y", {.start_line = 9});
  // The next three edges touch the file in the three possible ways: within it, into it and out of
  // it. All three must go, while the edge from x to y has both ends elsewhere.
  add_edge(s, t);
  add_edge(x, s);
  add_edge(t, y);
  std::int64_t kept = add_edge(x, y);
  repo.delete_edges_for_file(file);
  EXPECT_EQ(count_rows("edges"), 1);
  EXPECT_NE(edge_row(kept), nullptr);
  // Only edges are removed; the symbols s, t, u, x and y all stay.
  EXPECT_EQ(count_rows("symbols"), 5);
}

// The rows of the file's outgoing edges and pending references, without their ids.
std::vector<json> planned_rows(Database& db, std::int64_t file_id) {
  std::vector<json> rows;
  for (const Row& row :
       db.fetchall("SELECT e.source_id, e.target_id, e.kind, e.resolution, e.confidence FROM edges e "
                   "JOIN symbols s ON s.id = e.source_id WHERE s.file_id = ?",
                   {file_id})) {
    // The leading tag keeps edges and pending references apart within the one list.
    rows.push_back({"edge", as_int(row[0]), as_int(row[1]), as_text(row[2]), as_text(row[3]),
                    is_null(row[4]) ? json() : json(as_real(row[4]))});
  }
  for (const Row& row : db.fetchall(
           "SELECT source_symbol_id, target_name, line, kind FROM pending_references WHERE file_id = ?",
           {file_id})) {
    rows.push_back({"pending", as_int(row[0]), as_text(row[1]), as_int(row[2]), as_text(row[3])});
  }
  // Sorted so that two states compare equal whatever order the rows were written or read in.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Carries no data. It is thrown from inside a transaction to undo it, and as a type of its own it
// cannot be mistaken for a database error by the catch.
struct Rolledback {};

// Replacing a file's plan writes only what differs, and leaves what deleting the file's rows and
// inserting the plan leaves: a repeat keeps its first, a changed resolution or confidence is a new
// row, repeated pending rows stay as many as planned, other files' rows stay.
TEST_F(EdgeTest, ReplacingAFilesPlanLeavesWhatDeletingAndInsertingIt) {
  std::int64_t other = add_file("src/other.py");
  std::int64_t x = add_symbol(other, "x");
  const std::int64_t same = add_edge(s, t, "call", "unique", 1.0);
  add_edge(s, u, "call", "ambiguous", 0.5);
  add_edge(t, u, "type", "local");
  const std::int64_t elsewhere = add_edge(x, s);
  // The same reference is stored twice on purpose, since pending rows may repeat. The plan below
  // asks for it once, so one of the two has to go.
  const std::int64_t kept_pending = repo.insert_pending_reference(file, s, "later", 3, "call");
  repo.insert_pending_reference(file, s, "later", 3, "call");
  repo.insert_pending_reference(file, t, "gone", 4, "call");
  const std::int64_t other_pending = repo.insert_pending_reference(other, x, "later", 1, "call");

  // Covers what can happen to a planned edge: kept, changed, repeated and new. The stored edge
  // from t to u is not in the plan and so has to be deleted.
  const std::vector<models::Edge> edges{
      models::Edge(std::nullopt, s, t, "call", "unique", 1.0),     // as stored
      models::Edge(std::nullopt, s, u, "call", "unique", 1.0),     // bound otherwise now
      models::Edge(std::nullopt, s, u, "call", "ambiguous", 0.5),  // a repeat: the first stands
      models::Edge(std::nullopt, t, s, "uses", "import", 0.9),     // new
  };
  const std::vector<PendingReference> pending{{file, s, "later", 3, "call"}, {file, u, "new", 7, "call"}};

  std::vector<json> deleted_and_inserted;
  try {
    // Takes the expected result from the simple way, deleting everything and inserting the plan,
    // and then rolls back. Both ways thus start from the same rows, and the expectation need not
    // be written out by hand.
    db->transaction([&](Cursor&) {
      repo.delete_outgoing_edges_for_file(file);
      repo.delete_pending_references_for_file(file);
      repo.insert_edges_batch(edges);
      repo.insert_pending_references_batch(pending);
      // Must be read before the throw, as the rollback discards these rows.
      deleted_and_inserted = planned_rows(*db, file);
      throw Rolledback{};
    });
  } catch (const Rolledback&) {
  }
  // Three edges and three pending references are back. If the rollback had failed, the replace
  // below would start from the finished state and prove little.
  ASSERT_EQ(planned_rows(*db, file).size(), 6u);  // back as it was

  repo.replace_outgoing_edges_for_file(file, edges);
  repo.replace_pending_references_for_file(file, pending);
  // Three edges remain, s to t, s to u as "unique" and t to s, with two pending references.
  EXPECT_EQ(planned_rows(*db, file), deleted_and_inserted);
  // What stayed kept its row; the other file's rows were not touched.
  EXPECT_EQ(edge_row(same), (json{s, t, "call", "unique", 1.0}));
  // This edge points into the file, but its source is in another one, so it is not part of the
  // file's plan.
  EXPECT_EQ(edge_row(elsewhere), (json{x, s, "call", "legacy", nullptr}));
  // The second copy was inserted right after the first, so its id is one higher. Either copy may
  // survive, hence the count over both ids.
  EXPECT_EQ(as_int((*db->fetchone("SELECT COUNT(*) FROM pending_references WHERE id IN (?, ?)",
                                  {kept_pending, kept_pending + 1}))[0]),
            1);
  EXPECT_TRUE(db->fetchone("SELECT 1 FROM pending_references WHERE id = ?", {other_pending}));

  // An empty plan empties the file's rows, and replacing with what is stored writes nothing.
  repo.replace_outgoing_edges_for_file(file, edges);
  {
    // The plan still contains the repeated edge from s to u. It must not be seen as a difference,
    // or each run would write again.
    StatementCounter statements(*db);
    repo.replace_outgoing_edges_for_file(file, edges);
    repo.replace_pending_references_for_file(file, pending);
    EXPECT_EQ(statements.count(), 2);  // the two reads
  }
  repo.replace_outgoing_edges_for_file(file, {});
  repo.replace_pending_references_for_file(file, {});
  EXPECT_TRUE(planned_rows(*db, file).empty());
  // What is left is the edge from x to s, which belongs to the other file.
  EXPECT_EQ(count_rows("edges"), 1);
}

// --- pending references -------------------------------------------------------------------------------

TEST_F(EdgeTest, PendingReferencesInsertLookUpAndDelete) {
  std::int64_t id = repo.insert_pending_reference(file, s, "Target", 12, "call");
  // Unlike edges, pending references are not unique: the same values give a second row with its
  // own id.
  std::int64_t twin = repo.insert_pending_reference(file, s, "Target", 12, "call");
  EXPECT_NE(id, twin);
  repo.insert_pending_references_batch({});
  // The lower-case "target" checks that the lookup below tells names apart by case.
  repo.insert_pending_references_batch({{file, t, "other", 3, "import"}, {file, u, "target", 4, "call"}});

  // Asking for a name twice must not return its rows twice.
  auto found = repo.get_pending_references_by_names({"Target", "Target"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (StoredPendingReference{id, file, s, "Target", 12, "call"}));
  EXPECT_EQ(found[1].id, twin);

  {
    StatementCounter statements(*db);
    EXPECT_TRUE(repo.get_pending_references_by_names({}).empty());
    repo.delete_pending_references({});
    EXPECT_EQ(statements.count(), 0);
  }
  // The unknown id is passed over and the known one is still deleted, 4 - 1 = 3 rows. The twin
  // stays, because deletion goes by id and not by content.
  repo.delete_pending_references({id, 99999});
  EXPECT_EQ(count_rows("pending_references"), 3);
  // The source symbol has to exist, or the foreign key rejects the row.
  EXPECT_THROW(repo.insert_pending_reference(file, 99999, "x", 1, "call"), IntegrityError);
}

TEST_F(EdgeTest, PendingReferenceListsLongerThanOneStatementAreSplit) {
  std::vector<std::string> names;
  std::vector<std::int64_t> ids;
  db->transaction([&](Cursor&) {
    for (int i = 0; i < 2000; ++i) {
      names.push_back("name" + std::to_string(i));
      ids.push_back(repo.insert_pending_reference(file, s, names.back(), i + 1, "call"));
    }
  });
  // Its first occurrence is near the start and this one is at index 2000, so removing repeats
  // within each slice would not be enough. They have to go before the list is split.
  names.push_back("name5");  // a repeat beyond the first chunk does not repeat its row
  EXPECT_EQ(repo.get_pending_references_by_names(names).size(), 2000u);
  // The first 1500 ids are deleted, which leaves 500 rows and shows that the deletion covers every
  // slice and nothing beyond the list.
  ids.resize(1500);
  repo.delete_pending_references(ids);
  EXPECT_EQ(count_rows("pending_references"), 500);
}

TEST_F(EdgeTest, PendingReferencesOfAFileAreDeletedByTheirOwnFileOnly) {
  std::int64_t other = add_file("src/other.py");
  std::int64_t x = add_symbol(other, "x");
  add_edge(s, x);
  repo.save_incoming_edges_as_pending(other);  // held by `file`, names a symbol of `other`
  repo.insert_pending_reference(other, x, "s", 1, "call");
  // Deletion goes by the file that holds the reference, which is the source's file, not by the
  // file of the symbol it names. The row naming x goes and the one held by the other file stays,
  // although it names s.
  repo.delete_pending_references_for_file(file);
  auto left = repo.get_pending_references_by_names({"x", "s"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].file_id, other);
}

}  // namespace
}  // namespace halvet_mordane::storage
