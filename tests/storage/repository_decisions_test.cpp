// The decision model's answer cache and its spend totals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using json = nlohmann::ordered_json;

using DecisionCacheTest = RepositoryTest;

// With ordered_json the comparison also depends on key order, so get_decision must build its
// object in the order listed here: model, answers, the two token counts, cost.
TEST_F(DecisionCacheTest, StoredAnswersComeBackAndOtherKeysMiss) {
  const std::string key(64, 'a');
  json answers{{"q1", {{"choice", "B"}, {"why", "na\xc3\xafve"}}}, {"q2", 3}};
  repo.put_decision(key, "model-x", answers, 120, 30, 0.0042);
  EXPECT_EQ(*repo.get_decision(key), (json{{"model", "model-x"},
                                           {"answers", answers},
                                           {"input_tokens", 120},
                                           {"output_tokens", 30},
                                           {"cost", 0.0042}}));
  EXPECT_FALSE(repo.get_decision(std::string(64, 'b')).has_value());
  // Text outside ASCII is kept as UTF-8, with Python's separators.
  auto stored = db->fetchone("SELECT answers FROM decision_cache WHERE key = ?", {key});
  EXPECT_EQ(as_text((*stored)[0]), "{\"q1\": {\"choice\": \"B\", \"why\": \"na\xc3\xafve\"}, \"q2\": 3}");
}

// The cache holds one row per key, so a second put under the same key has to replace the model and
// the answers together, not add a row or keep the first.
TEST_F(DecisionCacheTest, StoringTwiceKeepsOneRowWithTheSecondValues) {
  const std::string key(64, 'c');
  repo.put_decision(key, "m1", json{{"a", 1}}, 1, 1, 0.1);
  repo.put_decision(key, "m2", json{{"a", 2}}, 2, 2, 0.2);
  EXPECT_EQ(count_rows("decision_cache"), 1);
  EXPECT_EQ((*repo.get_decision(key))["model"], "m2");
  EXPECT_EQ((*repo.get_decision(key))["answers"], (json{{"a", 2}}));
}

TEST_F(DecisionCacheTest, AnEntryThatDoesNotDecodeIsAMiss) {
  // Written with plain SQL because put_decision takes a json value and so could not store text
  // this broken. The read must answer with an empty optional and not throw.
  db->execute("INSERT INTO decision_cache (key, model, answers) VALUES ('k', 'm', '{not json')");
  EXPECT_FALSE(repo.get_decision("k").has_value());
}

TEST_F(DecisionCacheTest, SpendTotalsCountSumAndRound) {
  // With no rows the totals are zeros, not nulls.
  EXPECT_EQ(repo.decision_spend(), (json{{"decisions", 0}, {"input_tokens", 0}, {"cost_usd", 0.0}}));
  repo.put_decision("k1", "m", json::object(), 100, 7, 0.1);
  repo.put_decision("k2", "m", json::object(), 50, 9, 0.2);
  json spend = repo.decision_spend();
  // In doubles 0.1 + 0.2 gives 0.30000000000000004, so equality with 0.3 holds only when the sum
  // is rounded. The output tokens, 7 and 9, are not part of input_tokens: 100 + 50 = 150.
  EXPECT_EQ(spend, (json{{"decisions", 2}, {"input_tokens", 150}, {"cost_usd", 0.3}}));
  EXPECT_EQ(spend["cost_usd"].get<double>(), 0.3);
}

}  // namespace
}  // namespace halvet_mordane::storage
