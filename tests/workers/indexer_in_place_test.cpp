// A file indexed again keeps the rows of the symbols that stand for the ones it had: their ids, and the
// edges other files have into them, stay as they were, while the index ends up holding what a rebuild
// of the tree holds. Each way of indexing a changed file is run: on its own, by the delta pass one
// file after another, and by the delta pass's pipeline.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "halvet_mordane/utils/aio.h"
#include "support/index_rows.h"
#include "support/scoped_env.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::ElementsAre;

// A symbol row as a pass leaves it: (id, name, start line).
using SymbolRow = std::tuple<std::int64_t, std::string, std::int64_t>;

enum class Way { single_file, delta, streaming_delta };

std::string way_name(const ::testing::TestParamInfo<Way>& info) {
  switch (info.param) {
    case Way::single_file:
      return "SingleFile";
    case Way::delta:
      return "Delta";
    case Way::streaming_delta:
      return "StreamingDelta";
  }
  return "Unknown";
}

class InPlaceTest : public IndexerTest, public ::testing::WithParamInterface<Way> {
 protected:
  template <class T>
  T run(asio::awaitable<T> body) {
    return loop.run_until_complete(std::move(body));
  }

  // Writes the files, each with a time of its own, so that no delta pass takes one for unchanged.
  void put(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
      write(path, content);
      ++stamp;
      fs::last_write_time(root / path, fs::file_time_type::clock::now() + std::chrono::seconds(stamp));
    }
  }

  void start(const std::map<std::string, std::string>& files) {
    put(files);
    run(indexer->full_index());
  }

  // Brings the index up to the tree after `files` were written, the way under test.
  void change(const std::map<std::string, std::string>& files) {
    put(files);
    switch (GetParam()) {
      case Way::single_file:
        for (const auto& [path, content] : files) ASSERT_TRUE(index(path)) << path;
        break;
      case Way::delta:
        run(indexer->delta_index());
        break;
      case Way::streaming_delta: {
        // Every delta of more than one file goes through the pipeline.
        test_support::ScopedEnv threshold("MORDANE_DELTA_STREAMING_THRESHOLD", std::string("1"));
        run(indexer->delta_index());
        break;
      }
    }
  }

  // The file's symbols in id order.
  std::vector<SymbolRow> symbols_of(const std::string& path) {
    std::vector<SymbolRow> rows;
    for (const storage::Row& row : testing_database(repo).fetchall(
             "SELECT s.id, s.name, s.start_line FROM symbols s JOIN files f ON s.file_id = f.id "
             "WHERE f.path = ? ORDER BY s.id",
             {path})) {
      rows.emplace_back(storage::as_int(row[0]), storage::as_text(row[1]), storage::as_int(row[2]));
    }
    return rows;
  }

  std::int64_t id_of(const std::string& path, const std::string& name) {
    for (const auto& [id, symbol, line] : symbols_of(path)) {
      if (symbol == name) return id;
    }
    ADD_FAILURE() << "no " << name << " in " << path;
    return 0;
  }

  // The row id of every edge, by (source name, target name, kind).
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> edge_ids() {
    std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> ids;
    for (const storage::Row& row : testing_database(repo).fetchall(
             "SELECT s.name, t.name, e.kind, e.id FROM edges e JOIN symbols s ON e.source_id = s.id "
             "JOIN symbols t ON e.target_id = t.id")) {
      ids[{storage::as_text(row[0]), storage::as_text(row[1]), storage::as_text(row[2])}] =
          storage::as_int(row[3]);
    }
    return ids;
  }

  // What a rebuild of the tree as it stands holds.
  std::string rebuild_rows() {
    test_support::TempDir fresh;
    storage::Repository rebuilt = storage::create_repository(fresh / "index.db", root);
    Indexer rebuilder(rebuilt, root, fresh / "errors.jsonl", std::nullopt, false);
    run(rebuilder.full_index());
    return test_support::index_rows(testing_database(rebuilt));
  }

  void expect_rebuilds_rows() { EXPECT_EQ(test_support::index_rows(testing_database(repo)), rebuild_rows()); }

  utils::aio::Loop loop;
  int stamp = 0;
};

const char* const kLib =
    "def helper(x):\n    return x + 1\n\n\ndef other(y):\n    return y * 2\n\n\ndef third(z):\n    return "
    "z\n";
const char* const kApp =
    "from lib import helper, other, third\n\n\ndef main():\n    return helper(1) + other(2) + third(3)\n";
// Changed alongside, so that a delta pass has more than one file to store.
const char* const kNotes = "def note():\n    return 'a'\n";

TEST_P(InPlaceTest, ABodyEditKeepsTheRowsOfEverySymbolAndOfTheEdgesIntoThem) {
  start({{"lib.py", kLib}, {"app.py", kApp}, {"notes.py", kNotes}});
  const std::vector<SymbolRow> before = symbols_of("lib.py");
  const auto edges_before = edge_ids();
  ASSERT_TRUE(edges_before.contains({"main", "helper", "call"}));
  change({{"lib.py",
           "def helper(x):\n    return x + 100\n\n\ndef other(y):\n    return y * 3\n\n\ndef third(z):\n    "
           "return -z\n"},
          {"notes.py", "def note():\n    return 'b'\n"}});
  EXPECT_EQ(symbols_of("lib.py"), before);
  EXPECT_EQ(edge_ids(), edges_before);
  expect_rebuilds_rows();
}

TEST_P(InPlaceTest, ANewDefinitionAboveOthersGivesTheOnesAfterItNewRowsInTheOrderTheyAreDefined) {
  start({{"lib.py", kLib}, {"app.py", kApp}, {"notes.py", kNotes}});
  const std::int64_t helper = id_of("lib.py", "helper");
  const std::int64_t other = id_of("lib.py", "other");
  const std::int64_t into_helper = edge_ids().at({"main", "helper", "call"});
  change({{"lib.py",
           "def helper(x):\n    return x + 1\n\n\ndef added(w):\n    return w\n\n\ndef other(y):\n    return "
           "y * "
           "2\n\n\ndef third(z):\n    return z\n"},
          {"notes.py", "def note():\n    return 'b'\n"}});
  const std::vector<SymbolRow> after = symbols_of("lib.py");
  ASSERT_EQ(after.size(), 4u);
  // Stored in the order they are defined, as a rebuild stores them.
  EXPECT_THAT(after, ElementsAre(SymbolRow{helper, "helper", 1}, ::testing::_, ::testing::_, ::testing::_));
  EXPECT_EQ(std::get<1>(after[1]), "added");
  EXPECT_EQ(std::get<1>(after[2]), "other");
  EXPECT_EQ(std::get<1>(after[3]), "third");
  EXPECT_GT(std::get<0>(after[2]), other);
  EXPECT_EQ(edge_ids().at({"main", "helper", "call"}), into_helper);
  expect_rebuilds_rows();
}

TEST_P(InPlaceTest, ARemovedDefinitionsCallersWaitWhileTheOthersKeepTheirRows) {
  start({{"lib.py", kLib}, {"app.py", kApp}, {"notes.py", kNotes}});
  const std::int64_t helper = id_of("lib.py", "helper");
  const std::int64_t third = id_of("lib.py", "third");
  change({{"lib.py", "def helper(x):\n    return x + 1\n\n\ndef third(z):\n    return z\n"},
          {"notes.py", "def note():\n    return 'b'\n"}});
  EXPECT_THAT(symbols_of("lib.py"),
              ElementsAre(SymbolRow{helper, "helper", 1}, SymbolRow{third, "third", 5}));
  EXPECT_FALSE(edge_ids().contains({"main", "other", "call"}));
  expect_rebuilds_rows();
  // And back: the definition that returns is a new row, and its callers bind to it again.
  change({{"lib.py", kLib}, {"notes.py", kNotes}});
  EXPECT_TRUE(edge_ids().contains({"main", "other", "call"}));
  EXPECT_EQ(id_of("lib.py", "helper"), helper);
  expect_rebuilds_rows();
}

TEST_P(InPlaceTest, OutgoingEdgesPlannedAgainKeepTheirRowsAndOnlyChangedCallsAreWritten) {
  start({{"lib.py", kLib}, {"app.py", kApp}, {"notes.py", kNotes}});
  const auto before = edge_ids();
  // main stops calling third and calls a name nothing defines.
  change({{"app.py",
           "from lib import helper, other, third\n\n\ndef main():\n    return helper(1) + other(2) + "
           "missing()\n"},
          {"notes.py", "def note():\n    return 'b'\n"}});
  const auto after = edge_ids();
  EXPECT_EQ(after.at({"main", "helper", "call"}), before.at({"main", "helper", "call"}));
  EXPECT_EQ(after.at({"main", "other", "call"}), before.at({"main", "other", "call"}));
  EXPECT_FALSE(after.contains({"main", "third", "call"}));
  EXPECT_THAT(pending(), ::testing::Contains(PendingRow{"main", "missing", "call"}));
  expect_rebuilds_rows();
}

TEST_P(InPlaceTest, AFileThatTurnsIntoAnotherShapeStillHoldsWhatARebuildHolds) {
  start({{"lib.py", kLib}, {"app.py", kApp}, {"notes.py", kNotes}});
  // Definitions turned into methods of a class, top-level code that gets the file a symbol of its
  // own, and a name defined twice.
  change(
      {{"lib.py",
        "class Box:\n    def helper(self, x):\n        return x\n\n    def other(self, y):\n        return "
        "y\n\n\ndef third(z):\n    return z\n\n\ndef third(z):\n    return -z\n\n\nprint(third(1))\n"},
       {"notes.py", "def note():\n    return 'b'\n"}});
  expect_rebuilds_rows();
  const std::vector<SymbolRow> rows = symbols_of("lib.py");
  // Ids ascend in the order the file defines its symbols, the file's own symbol last.
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) EXPECT_LE(std::get<2>(rows[i - 1]), std::get<2>(rows[i]));
  EXPECT_EQ(std::get<1>(rows.back()), "lib.py");
  change({{"lib.py", kLib}, {"notes.py", kNotes}});
  expect_rebuilds_rows();
}

INSTANTIATE_TEST_SUITE_P(Ways, InPlaceTest,
                         ::testing::Values(Way::single_file, Way::delta, Way::streaming_delta), way_name);

}  // namespace
}  // namespace halvet_mordane::workers::testing
