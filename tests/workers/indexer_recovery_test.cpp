// A pass that ends before it is done: the process killed while the files of a pass are stored, while
// their edges are made, or before the references of the other files are bound again. What such a pass
// leaves is stood for by a pass that fails at that point (the writes it made are committed, the rest
// never happens) or by files stored without their edges under the pass's mark, as a kill leaves them.
// The next pass of a new indexer over the same index must leave exactly what a rebuild of the tree
// holds, and the mark must stay until then.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/indexer.h"
#include "support/index_rows.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;

std::string dump(storage::Repository& repository) {
  return test_support::index_rows(testing_database(repository));
}

// Python, TypeScript and Go files that call, import and extend each other, with names defined in
// several places and references that wait for a definition.
void write_tree(const fs::path& root) {
  using test_support::write_file;
  write_file(root / "pkg/__init__.py", "from .core import helper\n");
  write_file(root / "pkg/core.py",
             "def helper():\n    return 1\n\n\nclass Base:\n    def run(self):\n        return helper()\n");
  write_file(root / "pkg/app.py",
             "from pkg.core import Base, helper\nfrom hello import outside\n\n\nclass App(Base):\n"
             "    def run(self):\n        return helper() + later()\n\n\ndef main():\n"
             "    return App().run()\n");
  write_file(root / "pkg/other.py", "def helper():\n    return 2\n");
  write_file(root / "tools/report.py", "import pkg.core\n\n\ndef report():\n    return pkg.core.helper()\n");
  write_file(root / "web/format.ts", "export function format(v: number): string {\n  return String(v);\n}\n");
  write_file(
      root / "web/main.ts",
      "import { format } from './format';\n\nexport function show(): string {\n  return format(1);\n}\n");
  write_file(root / "go.mod", "module example.com/app\n\ngo 1.21\n");
  write_file(root / "codec/codec.go", "package codec\n\nfunc Decode() int { return helper() }\n");
  write_file(root / "codec/util.go", "package codec\n\nfunc helper() int { return 1 }\n");
  // Files no edit touches, whose references the edits of other files bind anew.
  write_file(root / "late/user.py", "def use():\n    return later()\n");
  write_file(root / "late/other_user.py",
             "from pkg.other import helper\n\n\ndef call():\n    return helper()\n");
  write_file(root / "cmd/main.go",
             "package main\n\nimport \"example.com/app/codec\"\n\nfunc main() { _ = codec.Decode() }\n");
}

// Edits that move, add and remove definitions, so that a delta pass has edges to make, incoming edges
// to park and references of unchanged files to bind again.
void edit_tree(const fs::path& root) {
  using test_support::write_file;
  write_file(
      root / "pkg/core.py",
      "# moved down\n\n\ndef helper():\n    return 1\n\n\ndef later():\n    return 3\n\n\nclass Base:\n"
      "    def run(self):\n        return helper()\n");
  fs::remove(root / "pkg/other.py");
  write_file(root / "pkg/extra.py", "from pkg.app import App\n\n\ndef make():\n    return App().run()\n");
  write_file(root / "codec/util.go", "package codec\n\n// Helper.\nfunc helper() int { return 2 }\n");
  // Saves that change no definition, enough of them for a pass to plan its edges from a snapshot.
  for (const char* path : {"pkg/__init__.py", "pkg/app.py", "tools/report.py", "web/format.ts", "web/main.ts",
                           "codec/codec.go", "cmd/main.go"}) {
    std::string content = test_support::read_file(root / path);
    content += path[std::string_view(path).size() - 1] == 'y' ? "# saved\n" : "// saved\n";
    write_file(root / path, content);
  }
}

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() : root(work / "repo") {
    test_support::init_repo(root);
    write_tree(root);
    test_support::commit(root, "initial");
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return loop.run_until_complete(std::move(body));
  }

  // A new indexer over the served index, as a process started after the last one ended.
  Indexer& restart() {
    indexer = std::make_unique<Indexer>(live, root, work / "logs/errors.jsonl", std::nullopt, false);
    return *indexer;
  }

  std::string rebuild_dump() {
    test_support::TempDir fresh;
    storage::Repository repository = storage::create_repository(fresh / "index.db", root);
    Indexer fresh_indexer(repository, root, fresh / "errors.jsonl", std::nullopt, false);
    run(fresh_indexer.full_index());
    return dump(repository);
  }

  // Brings every file's time past what the index holds, as saves after the last pass do.
  void touch_all() {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().string().find("/.git/") == std::string::npos)
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() + std::chrono::seconds(++stamp));
    }
  }

  test_support::TempDir work;
  fs::path root;
  utils::aio::Loop loop;
  storage::Repository live = storage::create_repository(work / "index/index.db", root);
  std::unique_ptr<Indexer> indexer;
  int stamp = 0;
};

struct Interruption {
  const char* name;
  bool streaming;  // the pipeline (a pass over many files), else the sequential delta
  // Makes the pass end there.
  void (*arrange)(Indexer&);
};

void PrintTo(const Interruption& interruption, std::ostream* out) {
  *out << interruption.name;
}

class InterruptedPassTest : public RecoveryTest, public ::testing::WithParamInterface<Interruption> {};

// The first pass over an empty index, and a delta pass after edits, each ended at one point; the next
// pass of a new indexer brings the index to what a rebuild holds.
TEST_P(InterruptedPassTest, TheNextPassLeavesWhatARebuildLeaves) {
  const Interruption& interruption = GetParam();
  test_support::ScopedEnv threshold("MORDANE_DELTA_STREAMING_THRESHOLD",
                                    std::string(interruption.streaming ? "1" : "1000"));
  for (const bool first_pass : {true, false}) {
    SCOPED_TRACE(first_pass ? "the first pass" : "a delta pass after edits");
    if (!first_pass) {
      ASSERT_EQ(dump(live), rebuild_dump());
      edit_tree(root);
      touch_all();
      test_support::commit(root, "edits");
    }
    Indexer& dying = restart();
    interruption.arrange(dying);
    EXPECT_THROW(run(dying.delta_index()), std::runtime_error);
    ASSERT_TRUE(live.unfinished_index_pass()) << "a pass that did not finish leaves its mark";

    Indexer& next = restart();
    run(next.delta_index());
    EXPECT_EQ(dump(live), rebuild_dump()) << interruption.name;
    EXPECT_FALSE(live.unfinished_index_pass());
  }
}

void fail_while_edges_are_planned(Indexer& indexer) {
  indexer._while_edges_are_planned = [] { throw std::runtime_error("killed"); };
}

void fail_before_binding_again(Indexer& indexer) {
  indexer._before_pending_resolution = [] { throw std::runtime_error("killed"); };
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStage, InterruptedPassTest,
    ::testing::Values(Interruption{"WhileTheEdgesArePlanned", true, fail_while_edges_are_planned},
                      Interruption{"BeforeTheOtherFilesAreBoundAgainAfterThePipeline", true,
                                   fail_before_binding_again},
                      Interruption{"BeforeTheOtherFilesAreBoundAgainOneFileAfterTheOther", false,
                                   fail_before_binding_again}),
    [](const ::testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

// A kill between the stores of a pass's files: some are stored without their edges, the others not at
// all, and their importers' edges into them wait as pending references.
TEST_F(RecoveryTest, FilesStoredWithoutTheirEdgesAreBoundByTheNextPass) {
  Indexer& first = restart();
  run(first.delta_index());
  edit_tree(root);
  touch_all();
  test_support::commit(root, "edits");

  Indexer& dying = restart();
  live.mark_index_pass_started("delta");
  ASSERT_TRUE(dying._index_file_impl_deferred_sync(root / "pkg/core.py"));
  ASSERT_TRUE(dying._index_file_impl_deferred_sync(root / "pkg/extra.py"));
  ASSERT_NE(dump(live), rebuild_dump());

  run(restart().delta_index());
  EXPECT_EQ(dump(live), rebuild_dump());
  EXPECT_FALSE(live.unfinished_index_pass());
}

// A full pass finishes what an unfinished pass left too (a forced reindex over named paths is one).
TEST_F(RecoveryTest, AFullPassAfterAnUnfinishedOneLeavesWhatARebuildLeaves) {
  Indexer& dying = restart();
  fail_while_edges_are_planned(dying);
  EXPECT_THROW(run(dying.full_index()), std::runtime_error);
  ASSERT_TRUE(live.unfinished_index_pass());
  run(restart().full_index(std::vector<fs::path>{root / "pkg/core.py"}));
  EXPECT_EQ(dump(live), rebuild_dump());
  EXPECT_FALSE(live.unfinished_index_pass());
}

// A pass that ends well leaves no mark, and one with nothing to write makes none; nor does a pass
// after a clean one plan every file again.
TEST_F(RecoveryTest, OnlyAPassThatDidNotFinishLeavesTheMark) {
  Indexer& indexer = restart();
  run(indexer.delta_index());
  EXPECT_FALSE(live.unfinished_index_pass());
  run(indexer.full_index());
  EXPECT_FALSE(live.unfinished_index_pass());

  const std::string before = dump(live);
  Indexer& idle = restart();
  run(idle.delta_index());
  EXPECT_EQ(idle.stats.edges_added, 0);
  EXPECT_FALSE(live.unfinished_index_pass());
  EXPECT_EQ(dump(live), before);
}

}  // namespace
}  // namespace halvet_mordane::workers
