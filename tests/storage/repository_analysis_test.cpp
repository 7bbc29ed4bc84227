#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "storage/repository_queries_index.h"

namespace halvet_mordane::storage {
namespace {

using testing::QueryIndex;

std::vector<std::string> names_of(const Page<DeadSymbol>& page) {
  std::vector<std::string> names;
  for (const DeadSymbol& symbol : page.items) names.push_back(symbol.name);
  return names;
}

class DeadCodeTest : public ::testing::Test {
 protected:
  QueryIndex index;
};

TEST_F(DeadCodeTest, ReportsUnreferencedProductionSymbolsOnly) {
  const std::int64_t core = index.component("core");
  const std::int64_t app = index.file("src/app.py", "python", core);
  const std::int64_t tests = index.file("tests/test_app.py");
  const std::int64_t docs = index.file("docs/guide.md", "markdown");
  const std::int64_t schema = index.file("db/schema.sql", "sql");

  const std::int64_t used_by_test = index.symbol(app, "used_by_test", "function", 1, 2);
  index.symbol(app, "unused", "function", 3, 4);
  index.symbol(app, "main", "function", 5, 5);
  index.symbol(app, "Main", "function", 6, 6);
  index.symbol(app, "__init__", "method", 7, 7);
  index.symbol(app, "____", "function", 8, 8);
  index.symbol(app, "___", "function", 9, 9);
  index.symbol(app, "__private", "function", 10, 10);
  index.symbol(app, "LIMIT", "constant", 11, 11);
  index.symbol(app, "counter", "variable", 12, 12);
  index.symbol(app, "Shape", "class", 13, 20);
  index.symbol(app, "Drawable", "interface", 21, 22);
  index.symbol(app, "os", "import", 23, 23);
  index.symbol(app, "exported", "function", 24, 24, true);
  const std::int64_t test_fn = index.symbol(tests, "test_it");
  index.edge(test_fn, used_by_test);
  index.symbol(docs, "Heading", "module");
  index.symbol(schema, "users", "class");

  const Page<DeadSymbol> page = index.repo().get_dead_code();
  EXPECT_EQ(names_of(page), (std::vector<std::string>{"users", "unused", "Main", "___", "__private", "Shape",
                                                      "Drawable", "os"}));
  EXPECT_EQ(page.total_count, 8);
  EXPECT_FALSE(page.truncated);
  EXPECT_EQ(page.items[1],
            (DeadSymbol{std::to_string(app) + ".unused.3", "unused", "function", "src/app.py", 3}));

  EXPECT_EQ(index.repo().get_dead_code("core").total_count, 7);
  EXPECT_EQ(index.repo().get_dead_code("").total_count, 8);
  const Page<DeadSymbol> none = index.repo().get_dead_code("nowhere");
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total_count, 0);
  EXPECT_FALSE(none.truncated);
}

TEST_F(DeadCodeTest, PagesByPathThenLine) {
  const std::int64_t b = index.file("b.py");
  const std::int64_t a = index.file("a.py");
  index.symbol(b, "b2", "function", 9, 9);
  index.symbol(b, "b1", "function", 1, 1);
  index.symbol(a, "a1", "function", 5, 5);

  struct Case {
    std::int64_t limit;
    std::int64_t offset;
    std::vector<std::string> names;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {3, 0, {"a1", "b1", "b2"}, false},
      {2, 0, {"a1", "b1"}, true},
      {2, 2, {"b2"}, false},
      {0, 0, {}, true},
      {5, 3, {}, false},
      {5, 9, {}, false},
  };
  for (const Case& c : cases) {
    const Page<DeadSymbol> page = index.repo().get_dead_code("", c.limit, c.offset);
    EXPECT_EQ(names_of(page), c.names) << c.limit << "/" << c.offset;
    EXPECT_EQ(page.total_count, 3);
    EXPECT_EQ(page.truncated, c.truncated) << c.limit << "/" << c.offset;
  }
}

}  // namespace
}  // namespace halvet_mordane::storage
