// A file's stored symbols rewritten in place: the rows read with their digests, updates that set only
// what changed, removals that take everything hanging off the rows, and the edges other files have into
// a few chosen symbols.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using testing::StatementCounter;

// Rewrites stored symbols through the repository over a small cast set up for each test: f and g
// in one file, caller in another. The update tests take a row with row_of, build its successor
// with changed, pass before-and-after pairs to update_symbols_in_place and read the row again to
// compare. embedded tells which symbols still have a vector, which shows whether an update or a
// delete dropped it. The deletion tests run the same cast with foreign keys off and on, and the
// last tests read edges that come in from other files.
class RewriteTest : public RepositoryTest {
 protected:
  // The rows go in as f, g, caller, so their ids rise in that order. The expected lists below that
  // are sorted by id, such as {f, caller}, depend on it.
  RewriteTest() {
    file = add_file("src/a.py");
    other = add_file("src/b.py");
    f = add_symbol(file, "f", {.fqn = "a.f"});
    g = add_symbol(file, "g", {.start_line = 10, .fqn = "a.g"});
    caller = add_symbol(other, "caller", {.fqn = "b.caller"});
  }

  // The stored row of `id` with every column, the digest included.
  models::Symbol row_of(std::int64_t id) {
    // Just the two fixture files are searched, so the id of a symbol in a further file, or of a
    // deleted one, ends in the failure below.
    for (models::Symbol& symbol : repo.get_symbols_with_digests_by_file(file)) {
      if (symbol.id() == id) return symbol;
    }
    for (models::Symbol& symbol : repo.get_symbols_with_digests_by_file(other)) {
      if (symbol.id() == id) return symbol;
    }
    // FAIL() needs a function returning void, so the failure is recorded without leaving the
    // function, and a dummy symbol has to be returned after it.
    ADD_FAILURE() << "no symbol " << id;
    return models::Symbol(std::nullopt, 0, "", "", "", 1, 1);
  }

  // Copies id, file, name, kind, export flag, docstring and digest, and replaces the rest. The
  // signature is replaced too: std::nullopt clears it, so a caller that wants to keep it must pass
  // the old one.
  static models::Symbol changed(const models::Symbol& symbol, std::int64_t start_line, std::int64_t end_line,
                                std::optional<std::string> signature, std::string fqn) {
    return models::Symbol(symbol.id(), symbol.file_id(), symbol.name(), symbol.kind(), std::move(fqn),
                          start_line, end_line, std::move(signature), symbol.is_export(), symbol.docstring(),
                          symbol.body_digest());
  }

  std::vector<std::int64_t> embedded() {
    std::vector<std::int64_t> ids;
    for (const Row& row : db->fetchall("SELECT symbol_id FROM symbol_embeddings ORDER BY symbol_id"))
      ids.push_back(as_int(row[0]));
    return ids;
  }

  std::int64_t file, other, f, g, caller;
};

TEST_F(RewriteTest, SymbolsWithDigestsComeInIdOrderWithEveryColumn) {
  const std::vector<models::Symbol> written = {
      models::Symbol(std::nullopt, file, "h", "function", "a.h", 30, 34, "def h(x)", true, "Doc.",
                     "digest-h"),
      models::Symbol(std::nullopt, file, "k", "class", "a.k", 20, 25, std::nullopt, false, std::nullopt,
                     std::nullopt)};
  // Receives the new ids in the order of `written`; the records themselves carry none, so the
  // expected symbols are built from ids[i].
  std::vector<std::int64_t> ids;
  repo.insert_symbols_batch(written, &ids);
  const std::vector<models::Symbol> read = repo.get_symbols_with_digests_by_file(file);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].id(), f);
  EXPECT_EQ(read[1].id(), g);
  // The fixture's f and g take places 0 and 1, so written[i] is found at read[2 + i].
  for (std::size_t i = 0; i < written.size(); ++i) {
    const models::Symbol& expected = written[i];
    EXPECT_EQ(read[2 + i],
              models::Symbol(ids[i], file, expected.name(), expected.kind(), expected.fqn(),
                             expected.start_line(), expected.end_line(), expected.signature(),
                             expected.is_export(), expected.docstring(), expected.body_digest()));
  }
}

TEST_F(RewriteTest, UpdatesWriteTheChangedColumnsAndDropTheEmbeddingsOfChangedText) {
  // caller gets a vector too but is not part of the update, so its vector has to survive.
  repo.store_symbol_embeddings({{f, {1.0, 0.0}}, {g, {0.0, 1.0}}, {caller, {1.0, 1.0}}}, "model");
  const models::Symbol f_before = row_of(f);
  const models::Symbol g_before = row_of(g);
  // f only moved down (its text is what it was), g got a signature.
  const models::Symbol f_after = changed(f_before, 5, 9, f_before.signature(), f_before.fqn());
  const models::Symbol g_after = changed(g_before, 10, 10, "def g(value)", g_before.fqn());
  repo.update_symbols_in_place({{f_before, f_after}, {g_before, g_after}});
  EXPECT_EQ(row_of(f), f_after);
  EXPECT_EQ(row_of(g), g_after);
  EXPECT_EQ(embedded(), (std::vector<std::int64_t>{f, caller}));
}

TEST_F(RewriteTest, ARowThatDidNotChangeIsNotWritten) {
  // Read before the counter starts, because row_of issues statements of its own; for the same
  // reason the count is checked before the row is read again.
  const models::Symbol f_before = row_of(f);
  StatementCounter statements(*db);
  repo.update_symbols_in_place({{f_before, f_before}});
  EXPECT_EQ(statements.count(), 0);
  EXPECT_EQ(row_of(f), f_before);
}

// Qualified names are unique, so writing the pairs one after the other would fail at the first:
// a.g still belongs to g when f asks for it. The update has to cope with names that are freed
// later in the same call.
TEST_F(RewriteTest, QualifiedNamesMayPassFromOneRowToAnother) {
  const std::int64_t h = add_symbol(file, "h", {.start_line = 20, .fqn = "a.h"});
  const models::Symbol f_before = row_of(f);
  const models::Symbol g_before = row_of(g);
  const models::Symbol h_before = row_of(h);
  // f and g trade names, and h takes one nobody held.
  repo.update_symbols_in_place({{f_before, changed(f_before, 1, 1, std::nullopt, "a.g")},
                                {g_before, changed(g_before, 10, 10, std::nullopt, "a.f")},
                                {h_before, changed(h_before, 20, 20, std::nullopt, "a.h#2")}});
  EXPECT_EQ(row_of(f).fqn(), "a.g");
  EXPECT_EQ(row_of(g).fqn(), "a.f");
  EXPECT_EQ(row_of(h).fqn(), "a.h#2");
  // A single row's new name is written as it is.
  const models::Symbol h_now = row_of(h);
  // a.h is free again, since the update above moved h to a.h#2.
  repo.update_symbols_in_place({{h_now, changed(h_now, 20, 20, std::nullopt, "a.h")}});
  EXPECT_EQ(row_of(h).fqn(), "a.h");
}

TEST_F(RewriteTest, ANameStillHeldByAnotherRowIsRefused) {
  // b.caller belongs to a symbol of the other file that is not in the call, so nothing frees the
  // name. This also shows that names are unique across files, not just within one.
  const models::Symbol f_before = row_of(f);
  EXPECT_THROW(repo.update_symbols_in_place({{f_before, changed(f_before, 1, 1, std::nullopt, "b.caller")}}),
               IntegrityError);
}

// With or without the connection enforcing foreign keys: the deletes do not lean on the cascades.
class DeleteSymbolsTest : public RewriteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeleteSymbolsTest, DeletedSymbolsTakeTheirEdgesPendingReferencesAndEmbeddings) {
  db->execute(GetParam() ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  // One edge ends at f and one starts there, so a delete that looked at one end only would leave a
  // row behind. The third edge does not touch f.
  const std::int64_t into_f = add_edge(caller, f);
  const std::int64_t out_of_f = add_edge(f, caller);
  const std::int64_t kept = add_edge(g, caller);
  // f and g get one pending reference and one vector apiece, so what is left afterwards must be
  // g's.
  repo.insert_pending_references_batch({{file, f, "missing", 2, "call"}, {file, g, "absent", 11, "call"}});
  repo.store_symbol_embeddings({{f, {1.0}}, {g, {0.5}}}, "model");
  repo.delete_symbols_by_ids({f});
  EXPECT_FALSE(repo.get_symbol_by_id(f));
  EXPECT_TRUE(repo.get_symbol_by_id(g));
  std::vector<std::int64_t> edges;
  for (const Row& row : db->fetchall("SELECT id FROM edges ORDER BY id")) edges.push_back(as_int(row[0]));
  EXPECT_EQ(edges, std::vector<std::int64_t>{kept});
  // Guards the check above: with distinct ids, the single edge left cannot be one of f's.
  EXPECT_NE(into_f, kept);
  EXPECT_NE(out_of_f, kept);
  const std::vector<Row> pending =
      db->fetchall("SELECT source_symbol_id, target_name FROM pending_references");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(as_int(pending[0][0]), g);
  EXPECT_EQ(embedded(), std::vector<std::int64_t>{g});
  // An empty list deletes nothing. Two symbols remain of the fixture's three: g and caller.
  repo.delete_symbols_by_ids({});
  EXPECT_EQ(count_rows("symbols"), 2);
}

// Bool() supplies false and true, so the test above runs once with foreign keys off and once with
// them on.
INSTANTIATE_TEST_SUITE_P(ForeignKeys, DeleteSymbolsTest, ::testing::Bool());

TEST_F(RewriteTest, IncomingEdgesIntoChosenSymbolsComeFromOtherFilesInEdgeOrder) {
  const std::int64_t third = add_file("src/c.py");
  const std::int64_t user = add_symbol(third, "user", {.fqn = "c.user"});
  // Made before the edge into f, although g has the higher id and user's file came after caller's.
  // Sorting by target or by source file would turn the expected order round.
  const std::int64_t user_into_g = add_edge(user, g, "call", "import", 0.5);
  const std::int64_t caller_into_f = add_edge(caller, f, "call", "unique");
  add_edge(f, g);  // within the file
  // Starts in another file but ends outside `file`, so it must not show up either.
  add_edge(caller, user);
  const std::vector<IncomingEdge> both = repo.get_incoming_edges_from_other_files(file, {f, g});
  // The fields are source file, source symbol, target, kind, resolution and confidence. The second
  // edge was stored without a confidence, which reads back as nullopt, not as 0.
  const std::vector<IncomingEdge> expected = {
      {third, user, g, "call", "import", 0.5},
      {other, caller, f, "call", "unique", std::nullopt},
  };
  // The order of `expected` makes sense only if edge ids rise as edges are added, so that is
  // checked first.
  ASSERT_LT(user_into_g, caller_into_f);
  EXPECT_EQ(both, expected);
  EXPECT_EQ(repo.get_incoming_edges_from_other_files(file, {f}), std::vector<IncomingEdge>{expected[1]});
  // An empty list of targets means no edges, whereas leaving the argument out, as below, means the
  // edges into the whole file.
  EXPECT_TRUE(repo.get_incoming_edges_from_other_files(file, {}).empty());
  // What the whole file's read gives of the same symbols.
  EXPECT_EQ(repo.get_incoming_edges_from_other_files(file), expected);
}

TEST_F(RewriteTest, IncomingEdgesOfMoreSymbolsThanOneStatementTakesStayInEdgeOrder) {
  // Edges made in the reverse order of their targets, whose ids fall into two lists.
  std::vector<std::int64_t> targets;
  for (int i = 0; i < 1000; ++i)
    targets.push_back(add_symbol(file, "t" + std::to_string(i), {.start_line = 100 + i}));
  std::vector<std::int64_t> edges;
  // The first edge goes to t999 and the last to t0. If the results of the two lists were just
  // joined, edges to the low targets would come first although they were made last, so the lists
  // have to be merged by edge id.
  for (auto target = targets.rbegin(); target != targets.rend(); ++target)
    edges.push_back(add_edge(caller, *target));
  const std::vector<IncomingEdge> incoming = repo.get_incoming_edges_from_other_files(file, targets);
  // Stops the test on a wrong size, since the loop indexes `targets` by the position in
  // `incoming`.
  ASSERT_EQ(incoming.size(), targets.size());
  // Position 0 must hold targets[999], position 999 targets[0].
  for (std::size_t i = 0; i < incoming.size(); ++i)
    EXPECT_EQ(incoming[i].target_id, targets[targets.size() - 1 - i]);
}

}  // namespace
}  // namespace halvet_mordane::storage
