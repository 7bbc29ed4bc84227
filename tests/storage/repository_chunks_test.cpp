// Page chunks: replacement, stored width and the semantic search over a branch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using json = nlohmann::ordered_json;

const std::string kLogger = "halvet_mordane.storage.repository";

class ChunksTest : public RepositoryTest {
 protected:
  // Chunks refer to a page by its row id, so the page has to exist before any test can store
  // chunks for it.
  ChunksTest() { page = repo.upsert_wiki_page("main", "intro", "Intro", {.rel_path = "intro.md"}); }
  static json chunk(const std::string& content, std::vector<double> embedding) {
    return json{{"content", content}, {"embedding", embedding}};
  }
  static std::vector<std::string> contents(const std::vector<json>& hits) {
    std::vector<std::string> out;
    for (const json& hit : hits) out.push_back(hit["content"]);
    return out;
  }
  std::int64_t page;
};

TEST_F(ChunksTest, ReplacementStoresDefaultsAndReplacesEveryChunk) {
  // The token count is given as the float 7.0 and must be stored as the integer 7. The second
  // chunk has only the two required keys and so shows the defaults: a null anchor, "[]" for
  // citations and 0 tokens.
  json full{{"content", "c1"},
            {"embedding", {1.0, 0.0}},
            {"anchor", "a"},
            {"heading", "H"},
            {"citations", {{{"path", "caf\xc3\xa9.py"}}}},
            {"token_count", 7.0}};
  EXPECT_EQ(repo.replace_wiki_chunks(page, "main", {full, chunk("c2", {0, 1})}, "tfidf"), 2);
  auto row =
      db->fetchone("SELECT anchor, heading, citations, token_count, model_name FROM wiki_chunks ORDER BY id");
  EXPECT_EQ(as_text((*row)[2]), "[{\"path\": \"caf\\u00e9.py\"}]");
  EXPECT_EQ(as_int((*row)[3]), 7);
  EXPECT_EQ(as_text((*row)[4]), "tfidf");
  auto second = db->fetchall("SELECT anchor, citations, token_count FROM wiki_chunks ORDER BY id")[1];
  EXPECT_TRUE(is_null(second[0]));
  EXPECT_EQ(as_text(second[1]), "[]");
  EXPECT_EQ(as_int(second[2]), 0);

  std::int64_t first_id = as_int((*db->fetchone("SELECT MIN(id) FROM wiki_chunks"))[0]);
  repo.replace_wiki_chunks(page, "main", {full, chunk("c2", {0, 1})}, "tfidf");
  EXPECT_EQ(count_rows("wiki_chunks"), 2);
  // The row count is the same after an identical replacement, but the smallest id has risen: the
  // old rows were deleted and new ones inserted, not updated in place. Chunk ids therefore do not
  // survive a replacement.
  EXPECT_GT(as_int((*db->fetchone("SELECT MIN(id) FROM wiki_chunks"))[0]), first_id);
  EXPECT_EQ(repo.replace_wiki_chunks(page, "main", {}, "tfidf"), 0);
  EXPECT_EQ(count_rows("wiki_chunks"), 0);
}

TEST_F(ChunksTest, AFailingReplacementKeepsTheEarlierChunks) {
  repo.replace_wiki_chunks(page, "main", {chunk("keep", {1, 0})}, "tfidf");
  // The first chunk is valid and only the second lacks its embedding. If the replacement were not
  // atomic, "new" would remain or "keep" would already be gone.
  EXPECT_THROW(
      repo.replace_wiki_chunks(page, "main", {chunk("new", {1, 0}), json{{"content", "x"}}}, "tfidf"),
      utils::KeyError);
  // Here the content key is missing instead of the embedding.
  EXPECT_THROW(repo.replace_wiki_chunks(page, "main", {json{{"embedding", {1.0}}}}, "tfidf"),
               utils::KeyError);
  // No page has this id, so the foreign key rejects the insert, and that failure too must leave
  // the earlier chunks in place.
  EXPECT_THROW(repo.replace_wiki_chunks(page + 100, "main", {chunk("orphan", {1, 0})}, "tfidf"),
               IntegrityError);
  EXPECT_EQ(contents(repo.search_wiki_chunks({1, 0}, "main")), (std::vector<std::string>{"keep"}));
}

TEST_F(ChunksTest, DimensionIsThatOfTheNewestChunk) {
  EXPECT_FALSE(repo.wiki_chunk_dimension("main").has_value());
  repo.replace_wiki_chunks(page, "main", {chunk("old", std::vector<double>(384, 0.5))}, "local:m");
  EXPECT_EQ(repo.wiki_chunk_dimension("main"), 384);
  std::int64_t other = repo.upsert_wiki_page("main", "other", "Other");
  repo.replace_wiki_chunks(other, "main", {chunk("new", std::vector<double>(256, 0.5))}, "tfidf");
  // The 384-wide chunk of the first page is still stored. The answer follows the chunk inserted
  // last in the branch, whichever page it belongs to.
  EXPECT_EQ(repo.wiki_chunk_dimension("main"), 256);
  EXPECT_FALSE(repo.wiki_chunk_dimension("dev").has_value());
}

TEST_F(ChunksTest, SearchRanksHitsWithPageFieldsAndRoundedSimilarity) {
  repo.replace_wiki_chunks(
      page, "main",
      {json{{"content", "x"}, {"embedding", {1.0, 0.0}}, {"heading", "Top"}},
       json{{"content", "diag"}, {"embedding", {1.0, 1.0}}, {"citations", nullptr}}, chunk("y", {0, 1})},
      "tfidf");
  // Against the query (1, 0) the cosines are 1 for "x", 1/√2 for "diag" and 0 for "y". The
  // orthogonal chunk is still returned, so similarity orders the hits but does not filter them.
  std::vector<json> hits = repo.search_wiki_chunks({1, 0}, "main", 10);
  ASSERT_EQ(contents(hits), (std::vector<std::string>{"x", "diag", "y"}));
  EXPECT_EQ(hits[0], (json{{"page_id", "intro"},
                           {"title", "Intro"},
                           {"rel_path", "intro.md"},
                           {"heading", "Top"},
                           {"content", "x"},
                           {"citations", json::array()},
                           {"similarity", 1.0}}));
  // 1/√2 is 0.70710…, rounded to four decimals.
  EXPECT_EQ(hits[1]["similarity"], 0.7071);
  // An explicit null for citations stays null, while the chunk "x", which left the key out, comes
  // back with an empty array.
  EXPECT_EQ(hits[1]["citations"], nullptr);
  EXPECT_EQ(hits[1]["heading"], nullptr);
  EXPECT_EQ(repo.search_wiki_chunks({1, 0}, "main", 1).size(), 1u);

  // Deleting the page must also take its chunks out of the search.
  repo.delete_wiki_page("main", "intro");
  EXPECT_TRUE(repo.search_wiki_chunks({1, 0}, "main").empty());
}

TEST_F(ChunksTest, AQueryOfAnotherWidthWarnsOnceAndFindsNothing) {
  test_support::LogCapture log(kLogger);
  // With nothing stored for the branch there is no width to disagree with, so the empty result
  // comes without a warning.
  EXPECT_TRUE(repo.search_wiki_chunks(std::vector<double>(256, 1.0), "main").empty());
  EXPECT_TRUE(log.entries().empty());
  repo.replace_wiki_chunks(page, "main", {chunk("c", std::vector<double>(384, 1.0))}, "local:m");
  EXPECT_TRUE(repo.search_wiki_chunks(std::vector<double>(256, 1.0), "main").empty());
  EXPECT_EQ(
      log.count("wiki chunks for 'main' are 384-dim but the query embedding is 256-dim \xe2\x80\x94 the "
                "embedding backend changed since the wiki was built; searches return nothing until the wiki "
                "is rebuilt"),
      1);
  EXPECT_EQ(log.entries().size(), 1u);
}

// The fault this guards against: the first stored vector's width stood for the whole branch, so a
// branch half rebuilt after a change of backend failed the search or compared vector prefixes.
TEST_F(ChunksTest, ABranchOfMixedWidthsIsSearchedOverTheQuerysWidthOnly) {
  std::int64_t other = repo.upsert_wiki_page("main", "other", "Other");
  // The first two numbers of "old-b" equal the query (1, 0). Comparing prefixes would rank it as a
  // perfect hit, so its absence below shows that vectors of another width are left out.
  repo.replace_wiki_chunks(page, "main", {chunk("old-a", {1, 0, 0}), chunk("old-b", {1, 0, 5})}, "local:m");
  repo.replace_wiki_chunks(other, "main", {chunk("new-a", {0, 1}), chunk("new-b", {1, 0})}, "tfidf");
  EXPECT_EQ(contents(repo.search_wiki_chunks({1, 0}, "main")), (std::vector<std::string>{"new-b", "new-a"}));
  EXPECT_EQ(contents(repo.search_wiki_chunks({1, 0, 0}, "main")),
            (std::vector<std::string>{"old-a", "old-b"}));
}

TEST_F(ChunksTest, ACorruptStoredVectorFails) {
  // The row is inserted with plain SQL because it needs an embedding of raw bytes. Seven bytes
  // cannot be divided into whole 4-byte or 8-byte floats, so the search and the dimension lookup
  // must both throw instead of dropping the remainder.
  db->execute(
      "INSERT INTO wiki_chunks (page_fk, branch, content, embedding, model_name) VALUES (?, 'main', 'c', ?, "
      "'m')",
      {page, Blob{std::string(7, '\1')}});
  EXPECT_THROW(repo.search_wiki_chunks({1.0}, "main"), std::invalid_argument);
  EXPECT_THROW(repo.wiki_chunk_dimension("main"), std::invalid_argument);
}

}  // namespace
}  // namespace halvet_mordane::storage
