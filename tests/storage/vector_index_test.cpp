/*
 * Checks the embedding index on its two scoring paths, plain double-precision arithmetic and a
 * batched single-precision kernel. An index is built for a dimension, filled by load and asked by
 * search, which gives pairs of id and cosine score, best first. Several tests run the same data
 * through both paths, which must agree on ranking, ties, top_k and empty answers. Others pin down
 * where the paths differ: rounding, stored zero vectors, and vectors or queries of another length.
 */
#include "halvet_mordane/storage/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "halvet_mordane/utils/errors.h"

namespace {

using halvet_mordane::storage::Embedding;
using halvet_mordane::storage::EmbeddingIndex;
using halvet_mordane::storage::ScoredIds;
using halvet_mordane::storage::VectorMath;
using Pairs = std::vector<std::pair<std::int64_t, Embedding>>;

// Keeps the ranking and drops the scores, so one expectation can serve both paths although their
// rounding differs.
std::vector<std::int64_t> ids_of(const ScoredIds& result) {
  std::vector<std::int64_t> ids;
  for (const auto& [id, score] : result) ids.push_back(id);
  return ids;
}

EmbeddingIndex loaded(VectorMath math, const Pairs& pairs, int dimension = 2) {
  EmbeddingIndex index(dimension, math);
  index.load(pairs);
  return index;
}

// Against the query (1, 0) the cosines are 1, 0 and 1/√2, so the ranking 1, 3, 2 differs from the
// load order.
const Pairs kThree = {{1, {1, 0}}, {2, {0, 1}}, {3, {1, 1}}};

TEST(EmbeddingIndexTest, AutomaticMathUsesTheBatchedKernel) {
  EXPECT_TRUE(EmbeddingIndex(2).has_batched_math());
  EXPECT_FALSE(EmbeddingIndex(2, VectorMath::plain).has_batched_math());
}

TEST(EmbeddingIndexTest, PlainPathScoresInDoublePrecision) {
  const ScoredIds result = loaded(VectorMath::plain, kThree).search(Embedding{1, 0}, 10);
  // The comparison is exact: 1/√2 must come out to the last bit of a double.
  const ScoredIds expected = {{1, 1.0}, {3, 0.7071067811865475}, {2, 0.0}};
  EXPECT_EQ(result, expected);
}

TEST(EmbeddingIndexTest, BatchedPathScoresInSinglePrecision) {
  const ScoredIds result = loaded(VectorMath::automatic, kThree).search(Embedding{1, 0}, 10);
  // This is the float nearest to 1/√2, widened to double; it parts from the plain score at the
  // eighth decimal.
  const ScoredIds expected = {{1, 1.0}, {3, 0.7071067690849304}, {2, 0.0}};
  EXPECT_EQ(result, expected);
}

TEST(EmbeddingIndexTest, AStoredZeroVectorIsLeftOutOnlyByThePlainPath) {
  Pairs pairs = kThree;
  // A zero vector has no direction and so no cosine. The plain path drops it, while the batched
  // one scores it 0.0, level with id 2 and behind it by load order.
  pairs.push_back({4, {0, 0}});
  EXPECT_EQ(ids_of(loaded(VectorMath::plain, pairs).search(Embedding{1, 0})),
            (std::vector<std::int64_t>{1, 3, 2}));
  const ScoredIds batched = loaded(VectorMath::automatic, pairs).search(Embedding{1, 0});
  ASSERT_EQ(batched.size(), 4u);
  EXPECT_EQ(batched[3], (std::pair<std::int64_t, double>{4, 0.0}));
}

TEST(EmbeddingIndexTest, TopKAndEmptyAnswersOnBothPaths) {
  for (VectorMath math : {VectorMath::plain, VectorMath::automatic}) {
    const EmbeddingIndex index = loaded(math, kThree);
    EXPECT_EQ(ids_of(index.search(Embedding{1, 0}, 2)), (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(index.search(Embedding{1, 0}, 0).empty());
    EXPECT_TRUE(index.search(Embedding{1, 0}, -3).empty());
    // A zero query gives an empty answer on both paths, unlike a stored zero vector.
    EXPECT_TRUE(index.search(Embedding{0, 0}, 10).empty());
    EXPECT_TRUE(EmbeddingIndex(2, math).search(Embedding{1, 0}).empty());
    EXPECT_TRUE(loaded(math, {}).search(Embedding{1, 0}).empty());
  }
}

TEST(EmbeddingIndexTest, EqualScoresKeepLoadOrderOnBothPaths) {
  for (VectorMath math : {VectorMath::plain, VectorMath::automatic}) {
    // (2, 1) and (4, 2) point the same way, so ids 7, 5 and 6 tie at 2/√5, about 0.894, and 9
    // scores 0. The ids are not in ascending order, so a tie broken by id would be noticed.
    const EmbeddingIndex index = loaded(math, {{7, {2, 1}}, {5, {2, 1}}, {9, {0, 1}}, {6, {4, 2}}});
    EXPECT_EQ(ids_of(index.search(Embedding{1, 0})), (std::vector<std::int64_t>{7, 5, 6, 9}));
    // The cut falls inside the tie of three, so picking the top entries must respect load order as
    // well as sorting does.
    EXPECT_EQ(ids_of(index.search(Embedding{1, 0}, 2)), (std::vector<std::int64_t>{7, 5}));
  }
}

TEST(EmbeddingIndexTest, LoadReplacesTheContents) {
  for (VectorMath math : {VectorMath::plain, VectorMath::automatic}) {
    // The dimension given is 3 but the vectors have two values: load accepts them on both paths,
    // and dimension() still reports 3.
    EmbeddingIndex index(3, math);
    index.load(kThree);
    Pairs second = {{10, {0, 1}}, {11, {1, 0}}};
    index.load(second);
    second[0].second = {1, 0};  // the index keeps its own copy
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.dimension(), 3);
    // Had the index shared the caller's vectors, both ids would now tie and 10 would come first.
    EXPECT_EQ(ids_of(index.search(Embedding{1, 0})), (std::vector<std::int64_t>{11, 10}));
  }
}

TEST(EmbeddingIndexTest, QueryOfAnotherLength) {
  const Pairs one = {{1, {1, 0, 0}}};
  const ScoredIds plain = loaded(VectorMath::plain, one, 3).search(Embedding{1, 0});
  EXPECT_EQ(plain, (ScoredIds{{1, 1.0}}));
  const EmbeddingIndex batched = loaded(VectorMath::automatic, one, 3);
  // The batched path needs a query as long as the loaded vectors; the plain path above scores the
  // shorter one. The next search shows that the index still works after the throw.
  EXPECT_THROW(batched.search(Embedding{1, 0}), halvet_mordane::utils::ValueError);
  EXPECT_EQ(batched.search(Embedding{1, 0, 0}), (ScoredIds{{1, 1.0}}));
}

TEST(EmbeddingIndexTest, VectorsOfDifferentLengthsInOneLoad) {
  const Pairs mixed = {{1, {1, 0}}, {2, {1, 0, 1}}};
  const ScoredIds plain = loaded(VectorMath::plain, mixed).search(Embedding{1, 0});
  ASSERT_EQ(plain.size(), 2u);
  // The product covers the two shared positions and gives 1, but the stored vector's norm covers
  // all three values and is √2.
  EXPECT_DOUBLE_EQ(plain[1].second, 1.0 / std::sqrt(2.0));

  EmbeddingIndex batched(2);
  batched.load(kThree);
  EXPECT_THROW(batched.load(mixed), halvet_mordane::utils::ValueError);
  // The rejected load left the previous contents whole.
  EXPECT_EQ(batched.size(), 3u);
  // The query (0, 1) scores ids 2, 3 and 1 at 1, 1/√2 and 0, an order that only the first load can
  // give.
  EXPECT_EQ(ids_of(batched.search(Embedding{0, 1})), (std::vector<std::int64_t>{2, 3, 1}));
}

TEST(EmbeddingIndexTest, NaNScoresRankLast) {
  for (VectorMath math : {VectorMath::plain, VectorMath::automatic}) {
    // The NaN component makes the whole score of id 2 NaN. NaN compares false with every number,
    // so ordering by greater-than alone would not give it a definite place; it is loaded in the
    // middle so that it has to move.
    const EmbeddingIndex index = loaded(math, {{1, {1, 0}}, {2, {std::nan(""), 1}}, {3, {0, 1}}});
    const ScoredIds result = index.search(Embedding{0, 1});
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].first, 3);
    EXPECT_EQ(result[2].first, 2);
  }
}

// The two paths rank a realistic set the same way: same ids in the same order, scores within
// single-precision rounding.
TEST(EmbeddingIndexTest, BothPathsGiveTheSameRanking) {
  // The fixed seed gives the same vectors in each run, which the exact comparison of ranks below
  // relies on.
  std::mt19937 random(42);
  std::normal_distribution<double> normal;
  const int width = 48;
  Pairs pairs;
  for (std::int64_t id = 100; id < 1100; ++id) {
    Embedding vector(width);
    for (double& v : vector) v = normal(random);
    pairs.push_back({id, vector});
  }
  const EmbeddingIndex plain = loaded(VectorMath::plain, pairs, width);
  const EmbeddingIndex batched = loaded(VectorMath::automatic, pairs, width);
  for (int query_round = 0; query_round < 20; ++query_round) {
    Embedding query(width);
    for (double& v : query) v = normal(random);
    // 1 and 20 select a part of the 1000 vectors, 1000 takes them all, and 5000 asks for more than
    // there are.
    for (int top_k : {1, 20, 1000, 5000}) {
      const ScoredIds a = plain.search(query, top_k);
      const ScoredIds b = batched.search(query, top_k);
      ASSERT_EQ(a.size(), b.size());
      ASSERT_EQ(a.size(), static_cast<std::size_t>(std::min(top_k, 1000)));
      for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i].second, b[i].second, 1e-5);
        // Scores closer than single precision can tell apart may swap; none does in this set.
        EXPECT_EQ(a[i].first, b[i].first) << "rank " << i;
      }
    }
  }
}

}  // namespace
