// Page-set build state and its changed-since-build counter.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_fixture.h"

namespace halvet_mordane::storage {
namespace {

using testing::RepositoryTest;
using json = nlohmann::ordered_json;

using BuildStateTest = RepositoryTest;

TEST_F(BuildStateTest, ABranchNeverBuiltOrBumpedHasNoState) {
  EXPECT_FALSE(repo.get_wiki_state("main").has_value());
}

// The counter is a signed running sum that is not clamped at zero: 3 + 5 gives 8, adding 0 leaves
// 8, and adding -10 gives -2. The first bump creates the row, with the build fields null and the
// page count 0.
TEST_F(BuildStateTest, BumpsCreateAddAndReturnTheCounter) {
  EXPECT_EQ(repo.bump_wiki_changed("main", 3), 3);
  EXPECT_EQ(*repo.get_wiki_state("main"), (json{{"branch", "main"},
                                                {"last_built_at", nullptr},
                                                {"last_commit", nullptr},
                                                {"changed_since_build", 3},
                                                {"model", nullptr},
                                                {"page_count", 0},
                                                {"manifest_hash", nullptr}}));
  EXPECT_EQ(repo.bump_wiki_changed("main", 5), 8);
  EXPECT_EQ(repo.bump_wiki_changed("main", 0), 8);
  EXPECT_EQ(repo.bump_wiki_changed("main", -10), -2);
  // Even a bump of zero creates the row, so having a state does not mean that the branch was ever
  // built or changed.
  EXPECT_EQ(repo.bump_wiki_changed("fresh", 0), 0);
  EXPECT_TRUE(repo.get_wiki_state("fresh").has_value());
}

TEST_F(BuildStateTest, AWriteOverwritesTheWholeRowTheCounterIncluded) {
  repo.upsert_wiki_state("main", {.last_built_at = "2026-01-01T00:00:00",
                                  .last_commit = "abc",
                                  .model = "m",
                                  .page_count = 12,
                                  .manifest_hash = "h"});
  repo.bump_wiki_changed("main", 4);
  EXPECT_EQ((*repo.get_wiki_state("main"))["model"], "m");
  // This write leaves out the model and the build time. Both come back null instead of keeping "m"
  // and the old date, and the counter drops from 4 to 0, so a caller has to pass every field it
  // wants kept.
  repo.upsert_wiki_state("main", {.last_commit = "def", .page_count = 3});
  json state = *repo.get_wiki_state("main");
  EXPECT_EQ(state["changed_since_build"], 0);
  EXPECT_EQ(state["model"], nullptr);
  EXPECT_EQ(state["last_built_at"], nullptr);
  EXPECT_EQ(state["last_commit"], "def");
  EXPECT_EQ(state["page_count"], 3);
  EXPECT_EQ(count_rows("wiki_state"), 1);
}

TEST_F(BuildStateTest, ConcurrentBumpsEachAddOnceAndSeeTheirOwnSum) {
  constexpr int kThreads = 4;
  constexpr int kBumps = 50;
  // The outer vector has its full size before any thread starts, and each thread appends only to
  // its own inner vector, so the bookkeeping needs no lock.
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBumps; ++i) seen[t].push_back(repo.bump_wiki_changed("main", 1));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::int64_t> all;
  for (const auto& values : seen) all.insert(all.end(), values.begin(), values.end());
  std::sort(all.begin(), all.end());
  // After sorting, the 4 × 50 results must be exactly 1 to 200. A lost update, or a bump that
  // returned a sum read after another thread's bump, would show up as a duplicate or a gap.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<std::int64_t>(i) + 1);
}

}  // namespace
}  // namespace halvet_mordane::storage
