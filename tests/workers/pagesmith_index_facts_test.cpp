// The facts of the index a page-set build reads once, built on their own over a real index: what the
// steering leaves out, what counts as production code, that a fact is read once until a reset, and
// that page threads asking at once share one read.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::workers {
namespace {

using test_support::IndexedRepo;
using Texts = std::vector<std::string>;

Texts paths_of(const std::vector<PageJson>& files) {
  Texts paths;
  for (const PageJson& file : files) paths.push_back(file.at("path").get<std::string>());
  return paths;
}

// pkg/alpha/a.py -> pkg/beta/b.py -> pkg/gamma/c.py, a test of c, and a generated file the steering
// leaves out, which imports a.
void chain(IndexedRepo& repo) {
  repo.write("pkg/alpha/a.py", "from pkg.beta.b import middle\n\n\ndef top():\n    return middle()\n")
      .write("pkg/beta/b.py", "from pkg.gamma.c import bottom\n\n\ndef middle():\n    return bottom()\n")
      .write("pkg/gamma/c.py", "def bottom():\n    return 1\n")
      .write("tests/test_c.py",
             "from pkg.gamma.c import bottom\n\n\ndef test_bottom():\n    assert bottom() == 1\n")
      .write("gen/out.py", "from pkg.alpha.a import top\n\n\ndef run():\n    return top()\n")
      .index();
}

bool generated(std::string_view path) {
  return path == "gen" || path.starts_with("gen/");
}

TEST(IndexFactsTest, TheSurfaceLeavesOutExcludedFilesAndTestsAndTheAnalyticsFollowIt) {
  IndexedRepo repo;
  chain(repo);
  IndexFacts facts(repo.repo(), false, generated);

  EXPECT_EQ(paths_of(facts.source_files()),
            (Texts{"pkg/alpha/a.py", "pkg/beta/b.py", "pkg/gamma/c.py", "tests/test_c.py"}));
  EXPECT_EQ(facts.production_paths(), (Texts{"pkg/alpha/a.py", "pkg/beta/b.py", "pkg/gamma/c.py"}));
  // Neither the excluded importer of a nor the test of c depends on anything here.
  EXPECT_EQ(facts.file_dependents(), (std::map<std::string, Texts>{{"pkg/alpha/a.py", {}},
                                                                   {"pkg/beta/b.py", {"pkg/alpha/a.py"}},
                                                                   {"pkg/gamma/c.py", {"pkg/beta/b.py"}}}));
  EXPECT_EQ(facts.module_edges(),
            (std::set<std::pair<std::string, std::string>>{{"alpha", "beta"}, {"beta", "gamma"}}));
  EXPECT_EQ(facts.file_pagerank().size(), 3u);

  // With tests included the test file is production code too.
  IndexFacts with_tests(repo.repo(), true, generated);
  EXPECT_EQ(with_tests.production_paths().size(), 4u);
  EXPECT_EQ(with_tests.file_dependents().at("pkg/gamma/c.py"), (Texts{"pkg/beta/b.py", "tests/test_c.py"}));
}

TEST(IndexFactsTest, AFactIsReadOnceUntilTheNextReset) {
  IndexedRepo repo;
  chain(repo);
  int asked = 0;
  IndexFacts facts(repo.repo(), false, [&asked](std::string_view path) {
    ++asked;
    return generated(path);
  });
  const std::vector<PageJson>* first = &facts.source_files();
  const int per_read = asked;
  EXPECT_EQ(per_read, 5) << "one question per indexed file";
  facts.production_paths();
  facts.file_pagerank();
  EXPECT_EQ(&facts.source_files(), first);
  EXPECT_EQ(asked, per_read) << "the later facts draw from the files already read";
  EXPECT_TRUE(facts.held().source_files && facts.held().production_paths && facts.held().file_pagerank &&
              facts.held().file_dependents);
  EXPECT_FALSE(facts.held().module_edges);

  repo.write("pkg/delta/d.py", "def more():\n    return 2\n").index();
  EXPECT_EQ(facts.production_paths().size(), 3u) << "the index changed, the build's facts did not";
  facts.reset();
  EXPECT_FALSE(facts.held().source_files || facts.held().production_paths || facts.held().file_pagerank);
  EXPECT_EQ(facts.production_paths().size(), 4u);
  EXPECT_EQ(asked, per_read + 6);

  // An agent operation forgets only what the steering decides; the analytics stay as read.
  facts.file_pagerank();
  facts.module_edges();
  facts.forget_surface();
  const IndexFacts::Held held = facts.held();
  EXPECT_FALSE(held.source_files || held.production_paths || held.module_edges);
  EXPECT_TRUE(held.file_dependents && held.file_pagerank);
}

TEST(IndexFactsTest, PageThreadsAskingAtOnceShareOneRead) {
  IndexedRepo repo;
  chain(repo);
  std::atomic<int> asked = 0;
  IndexFacts facts(repo.repo(), false, [&asked](std::string_view path) {
    ++asked;
    return generated(path);
  });
  constexpr int kThreads = 8;
  std::vector<const std::map<std::string, double>*> ranks(kThreads, nullptr);
  std::vector<const std::vector<FileDependencyRow>*> couplings(kThreads, nullptr);
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      ranks[i] = &facts.file_pagerank();
      couplings[i] = &facts.file_couplings();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(asked.load(), 5);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(ranks[i], ranks[0]);
    EXPECT_EQ(couplings[i], couplings[0]);
  }
  EXPECT_EQ(ranks[0]->size(), 3u);
  // a -> b, b -> c and out -> a: the couplings are read over every production file, the steering's
  // exclusions included.
  EXPECT_EQ(couplings[0]->size(), 3u);
}

}  // namespace
}  // namespace halvet_mordane::workers
