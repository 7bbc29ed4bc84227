// Symbol embeddings: store, listing of symbols without a current vector, and the cached search.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::names_of;
using testing::RepositoryTest;
using testing::StatementCounter;

// Holds four functions, f0 to f3, in one file. Their ids sit in insertion order in ids, so ids[2]
// is f2, and no vector is stored until a test does it.
class EmbeddingsTest : public RepositoryTest {
 protected:
  EmbeddingsTest() {
    file = add_file("src/a.py");
    // The starting lines are 1, 11, 21 and 31; with fn's span of three further lines, the symbols
    // do not overlap.
    for (int i = 0; i < 4; ++i) ids.push_back(fn("f" + std::to_string(i), 10 * i + 1));
  }
  // Gives the symbol a digest made from its name, so a symbol that comes back without one shows
  // what the read left out, not what the insert lacked.
  std::int64_t fn(const std::string& name, std::int64_t line, const std::string& kind = "function") {
    return repo.insert_symbol(models::Symbol(std::nullopt, file, name, kind, "a." + name, line, line + 3,
                                             std::nullopt, false, std::nullopt, "digest-" + name));
  }
  std::int64_t file;
  std::vector<std::int64_t> ids;
};

// The query {1, 0.1} has cosines of about 0.995 with f0, 0.774 with f2 and 0.1 with f1. A plain
// dot product would put f2 first (1.1 against 1.0), so the expected order depends on vector length
// being divided out. f3 has f0's vector but another model's name, and must stay out.
TEST_F(EmbeddingsTest, SearchRanksTheModelsVectorsAndReadsSymbolsWithoutDigest) {
  repo.store_symbol_embedding(ids[0], {1, 0}, "tfidf");
  repo.store_symbol_embedding(ids[1], {0, 1}, "tfidf");
  repo.store_symbol_embedding(ids[2], {1, 1}, "tfidf");
  repo.store_symbol_embedding(ids[3], {1, 0}, "api:api");
  std::vector<models::Symbol> found = repo.search_symbols_by_embedding({1, 0.1}, "tfidf", 10);
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"f0", "f2", "f1"}));
  EXPECT_FALSE(found[0].body_digest().has_value());
  EXPECT_EQ(names_of(repo.search_symbols_by_embedding({1, 0.1}, "tfidf", 1)),
            (std::vector<std::string>{"f0"}));
  // A model with no stored vectors gives an empty result, not an error.
  EXPECT_TRUE(repo.search_symbols_by_embedding({1, 0}, "local:none").empty());
}

TEST_F(EmbeddingsTest, StoredVectorsAreFloat32BlobsAndReplaceEarlierOnes) {
  repo.store_symbol_embedding(ids[0], {1.0, -0.5}, "tfidf");
  // The second store changes the model as well as the vector: a symbol keeps one row, not one per
  // model.
  repo.store_symbol_embedding(ids[0], {1.0}, "api:api");
  auto row =
      db->fetchone("SELECT embedding, model_name FROM symbol_embeddings WHERE symbol_id = ?", {ids[0]});
  // 1.0 as a little-endian float32 is 00 00 80 3f. The explicit length 4 is needed because the
  // literal starts with NUL bytes and would otherwise make an empty string.
  EXPECT_EQ(std::get<Blob>((*row)[0]).bytes, std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(as_text((*row)[1]), "api:api");
  EXPECT_EQ(count_rows("symbol_embeddings"), 1);
  EXPECT_THROW(repo.store_symbol_embedding(9999, {1.0}, "tfidf"), IntegrityError);
}

// A batch is one transaction: a symbol it cannot store leaves none of the batch stored.
TEST_F(EmbeddingsTest, ABatchStoresEveryVectorOrNone) {
  // f1 starts with another model's vector, so the batch must overwrite one row and insert two,
  // which gives three rows, not four.
  repo.store_symbol_embedding(ids[1], {0.0, 1.0}, "api:api");
  repo.store_symbol_embeddings({{ids[0], {1.0, 0.0}}, {ids[1], {1.0, -0.5}}, {ids[2], {0.5}}}, "tfidf");
  EXPECT_EQ(count_rows("symbol_embeddings"), 3);
  EXPECT_EQ(names_of(repo.get_symbols_without_embedding("tfidf")), (std::vector<std::string>{"f3"}));
  auto row =
      db->fetchone("SELECT embedding, model_name FROM symbol_embeddings WHERE symbol_id = ?", {ids[1]});
  EXPECT_EQ(std::get<Blob>((*row)[0]).bytes, engines::_serialize_embedding(std::vector<double>{1.0, -0.5}));
  EXPECT_EQ(as_text((*row)[1]), "tfidf");

  // The storable pair comes first, so f3's vector has to be undone when id 9999 is refused. f3
  // still being listed as missing below shows that it was.
  EXPECT_THROW(repo.store_symbol_embeddings({{ids[3], {1.0}}, {9999, {1.0}}}, "tfidf"), IntegrityError);
  EXPECT_EQ(count_rows("symbol_embeddings"), 3);
  EXPECT_EQ(names_of(repo.get_symbols_without_embedding("tfidf")), (std::vector<std::string>{"f3"}));
  // An empty batch is accepted and changes nothing.
  repo.store_symbol_embeddings({}, "tfidf");
  EXPECT_EQ(count_rows("symbol_embeddings"), 3);
}

// f0 has a current vector and drops out, while f1 has one from another model and still counts as
// missing. The variable is left out by its kind.
TEST_F(EmbeddingsTest, ListingShowsCallableAndTypeSymbolsWithoutACurrentVector) {
  fn("var", 100, "variable");
  fn("Klass", 200, "class");
  repo.store_symbol_embedding(ids[0], {1.0}, "tfidf");
  repo.store_symbol_embedding(ids[1], {1.0}, "api:api");
  std::vector<models::Symbol> missing = repo.get_symbols_without_embedding("tfidf");
  std::vector<std::string> names = names_of(missing);
  // Sorted by name because this test checks which symbols are listed, not their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Klass", "f1", "f2", "f3"}));
  EXPECT_TRUE(missing[0].body_digest().has_value());
  EXPECT_EQ(repo.get_symbols_without_embedding("tfidf", 1).size(), 1u);
}

// A pass walks the listing batch by batch from where the last batch ended: together the batches are
// the whole listing, each in id order and past the id it was given.
TEST_F(EmbeddingsTest, ListingAfterAnIdWalksTheSymbolsInBatches) {
  // i = 0, 4, 8, 12 and 16 become variables, which the listing skips; the other 15 are functions.
  for (int i = 0; i < 20; ++i) fn("g" + std::to_string(i), 300 + i, i % 4 == 0 ? "variable" : "function");
  repo.store_symbol_embedding(ids[2], {1.0}, "tfidf");
  std::vector<std::int64_t> whole;
  for (const models::Symbol& symbol : repo.get_symbols_without_embedding("tfidf"))
    whole.push_back(*symbol.id());
  // Only the unlimited listing is sorted. The walked ids are compared as they came, so the batches
  // themselves must be in ascending order.
  std::sort(whole.begin(), whole.end());

  std::vector<std::int64_t> walked;
  std::int64_t after = 0;
  for (;;) {
    // The 18 symbols come as four batches of 4 and one of 2.
    const std::vector<models::Symbol> batch = repo.get_symbols_without_embedding("tfidf", 4, after);
    for (const models::Symbol& symbol : batch) {
      EXPECT_GT(*symbol.id(), after);
      if (!walked.empty()) {
        EXPECT_GT(*symbol.id(), walked.back());
      }
      walked.push_back(*symbol.id());
    }
    // A short batch ends the walk. Leaving here also keeps back() below from being called on an
    // empty vector, since a full batch has just added four ids.
    if (batch.size() < 4) break;
    after = walked.back();
  }
  EXPECT_EQ(walked, whole);
  EXPECT_EQ(whole.size(), 4u - 1u + 15u);  // the four functions of the fixture but one, and g's functions
}

// The fault this guards against: the cached index kept the vectors of deleted symbols, which took
// places among the top hits and were then dropped, so a search came back short.
TEST_F(EmbeddingsTest, DeletingSymbolsRefreshesTheCachedIndex) {
  // The vectors {1, 0}, {1, 0.1}, {1, 0.2} and {1, 0.3} turn steadily away from the query {1, 0},
  // so the rank follows the index.
  for (std::size_t i = 0; i < ids.size(); ++i) repo.store_symbol_embedding(ids[i], {1.0, 0.1 * i}, "tfidf");
  ASSERT_EQ(names_of(repo.search_symbols_by_embedding({1, 0}, "tfidf", 2)),
            (std::vector<std::string>{"f0", "f1"}));
  // Deleting by plain SQL goes around the repository's methods, so the next search has to notice
  // the change by itself. With a stale index both top places would go to f0 and f1.
  db->execute("DELETE FROM symbols WHERE id IN (?, ?)", {ids[0], ids[1]});
  EXPECT_EQ(names_of(repo.search_symbols_by_embedding({1, 0}, "tfidf", 2)),
            (std::vector<std::string>{"f2", "f3"}));
}

TEST_F(EmbeddingsTest, VectorsStoredThroughAnotherConnectionAreSeen) {
  repo.store_symbol_embedding(ids[0], {0, 1}, "tfidf");
  ASSERT_EQ(repo.search_symbols_by_embedding({1, 0}, "tfidf").size(), 1u);
  {
    // The second vector is written through a separate database handle on the same path, after repo
    // has already searched with one vector.
    Repository other(open_database_at(db->db_path), dir.path());
    other.store_symbol_embedding(ids[1], {1, 0}, "tfidf");
    testing_database(other).close();
  }
  // f0 is at a right angle to the query, with similarity 0, yet is still returned: hits are
  // ranked, not cut off at a minimum score.
  EXPECT_EQ(names_of(repo.search_symbols_by_embedding({1, 0}, "tfidf")),
            (std::vector<std::string>{"f1", "f0"}));
}

TEST_F(EmbeddingsTest, AnUnchangedIndexIsNotReadAgain) {
  for (std::size_t i = 0; i < ids.size(); ++i) repo.store_symbol_embedding(ids[i], {1.0, 0.1 * i}, "tfidf");
  repo.search_symbols_by_embedding({1, 0}, "tfidf", 1);
  // Writes elsewhere in the file leave the model's vectors as they were: checked, not reloaded.
  repo.upsert_wiki_page("main", "p", "T");
  // This search absorbs the check caused by the wiki write, so the counted one below meets an
  // index already known to be current.
  repo.search_symbols_by_embedding({1, 0}, "tfidf", 1);
  StatementCounter counter(*db);
  EXPECT_EQ(names_of(repo.search_symbols_by_embedding({1, 0}, "tfidf", 1)), (std::vector<std::string>{"f0"}));
  // The write stamp (BEGIN, pragma, COMMIT) and the one symbol read.
  EXPECT_LE(counter.count(), 4);
}

// One model's vectors may differ in width. A query of width 3 sees f1 and f2, one of width 2 sees
// f0, and one of width 4 finds nothing without failing.
TEST_F(EmbeddingsTest, OnlyVectorsOfTheQuerysWidthAreCompared) {
  repo.store_symbol_embedding(ids[0], {1, 0}, "api:api");
  repo.store_symbol_embedding(ids[1], {1, 0, 0}, "api:api");
  repo.store_symbol_embedding(ids[2], {0, 1, 0}, "api:api");
  EXPECT_EQ(names_of(repo.search_symbols_by_embedding({1, 0, 0}, "api:api")),
            (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(names_of(repo.search_symbols_by_embedding({1, 0}, "api:api")), (std::vector<std::string>{"f0"}));
  EXPECT_TRUE(repo.search_symbols_by_embedding({1, 0, 0, 0}, "api:api").empty());
}

TEST_F(EmbeddingsTest, ACorruptStoredVectorFailsTheSearchAndIsNotCached) {
  // Seven bytes cannot be split into 4-byte floats. The row is inserted by SQL because the store
  // method takes numbers, not raw bytes.
  db->execute("INSERT INTO symbol_embeddings (symbol_id, embedding, model_name) VALUES (?, ?, 'tfidf')",
              {ids[0], Blob{std::string(7, '\1')}});
  EXPECT_THROW(repo.search_symbols_by_embedding({1.0}, "tfidf"), std::invalid_argument);
  db->execute("DELETE FROM symbol_embeddings");
  repo.store_symbol_embedding(ids[1], {1.0}, "tfidf");
  // Once the bad row is gone the same repository searches normally, so the failed load left
  // nothing behind.
  EXPECT_EQ(names_of(repo.search_symbols_by_embedding({1.0}, "tfidf")), (std::vector<std::string>{"f1"}));
}

TEST_F(EmbeddingsTest, SearchesOnSeveralThreadsShareTheCacheWhileVectorsAreStored) {
  // Stored before the threads start, so at least one hit exists throughout and an empty result is
  // a real failure.
  repo.store_symbol_embedding(ids[0], {1, 0}, "tfidf");
  std::atomic<int> failures = 0;
  std::vector<std::thread> searchers;
  for (int t = 0; t < 4; ++t) {
    searchers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // An exception leaving a thread's function would terminate the whole test program, so it
        // is counted instead.
        try {
          if (repo.search_symbols_by_embedding({1, 0}, "tfidf", 4).empty()) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  // These stores run alongside the searches, which may therefore see between one and four hits;
  // that is why the threads check only for emptiness.
  for (std::size_t i = 1; i < ids.size(); ++i) repo.store_symbol_embedding(ids[i], {1, 0.1 * i}, "tfidf");
  // The threads use repo and failures by reference, so they must end before the count is read and
  // before the test returns.
  for (std::thread& thread : searchers) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(names_of(repo.search_symbols_by_embedding({1, 0}, "tfidf", 4)),
            (std::vector<std::string>{"f0", "f1", "f2", "f3"}));
}

}  // namespace
}  // namespace halvet_mordane::storage
