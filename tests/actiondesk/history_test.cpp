// The history handlers over real git repositories with real indexes: branch diffs (with the default
// branch detected), hotspots and recent changes with the handlers' own defaults.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "support/indexed_repo.h"
#include "support/temp_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::IndexedRepo;
using Names = std::vector<std::string>;
namespace ts = test_support;

// A commit date `days` before now, in a form git reads. The windows of these tests are days wide, so
// a test that runs long cannot move a commit across one.
std::string days_ago(int days) {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      (now - std::chrono::hours(24 * days)).time_since_epoch());
  return "@" + std::to_string(seconds.count()) + " +0000";
}

Names sorted_names(const Json& entries, const char* key) {
  Names names;
  for (const Json& entry : entries) names.push_back(entry.at(key).get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

// The answer without the readable paging hint that the handlers add to the repository's answer.
Json without_hint(Json answer) {
  answer.erase("hint");
  return answer;
}

Names keys_of(const Json& object) {
  Names keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// --- hotspots and recent changes ------------------------------------------------------------------------

// On main: 60 days ago app.py and README.md; 20 days ago app.py and lib/util.py; 2 days ago app.py,
// lib/util.py, docs/guide.md and 52 generated modules. Enough files for the default page sizes.
constexpr int kGenerated = 52;

class HistoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo(/*git=*/true);
    IndexedRepo& r = *repo_;
    r.write("src/app.py", "def start():\n    return 1\n").write("README.md", "# Shop\n");
    r.commit("first", days_ago(60));
    r.write("src/app.py", "def start():\n    return 2\n")
        .write("src/lib/util.py", "class Helper:\n    pass\n\n\ndef helper():\n    return 1\n");
    r.commit("second", days_ago(20));
    r.write("src/app.py", "def start():\n    return 3\n")
        .write("src/lib/util.py", "class Helper:\n    pass\n\n\ndef helper():\n    return 2\n")
        .write("docs/guide.md", "# Guide\n");
    for (int i = 0; i < kGenerated; ++i) {
      r.write("src/gen/m" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    return 0\n");
    }
    r.commit("third", days_ago(2));
    r.index();
  }
  static void TearDownTestSuite() { delete repo_; }

  static storage::Repository& repo() { return repo_->repo(); }
  static const std::filesystem::path& root() { return repo_->root(); }

  static IndexedRepo* repo_;
};

IndexedRepo* HistoryTest::repo_ = nullptr;

TEST_F(HistoryTest, RecentChangesByDefaultCoverAWeekOfEveryFileType) {
  const Json changes = handle_get_recent_changes(repo(), root());
  EXPECT_EQ(keys_of(changes), (Names{"since", "branch", "commit_count", "files_changed", "files",
                                     "total_count", "truncated", "has_more", "offset", "hint"}));
  EXPECT_EQ(changes["since"], "7d");
  EXPECT_EQ(changes["branch"], "main");
  EXPECT_EQ(changes["commit_count"], 1);
  // Three named files and the generated ones, all in the last commit, documentation included.
  EXPECT_EQ(changes["total_count"], kGenerated + 3);
  EXPECT_EQ(changes["files"].size(), 50u);
  EXPECT_EQ(changes["has_more"], true);
  EXPECT_EQ(changes["offset"], 0);
  bool guide_shown = false;
  for (const Json& file : changes["files"]) {
    EXPECT_TRUE(file["symbols"].is_null()) << file.dump();
    guide_shown = guide_shown || file["path"] == "docs/guide.md";
  }
  const Json rest = handle_get_recent_changes(repo(), root(), "7d", std::nullopt, false, 50, 50);
  for (const Json& file : rest["files"]) guide_shown = guide_shown || file["path"] == "docs/guide.md";
  EXPECT_TRUE(guide_shown);

  const Json stored = repo().get_recent_changes(root(), "7d", std::nullopt, false, 50, 0, false);
  EXPECT_FALSE(stored.contains("hint"));
  EXPECT_EQ(without_hint(changes), stored);
}

TEST_F(HistoryTest, RecentChangesPassEverySetting) {
  const Json month = handle_get_recent_changes(repo(), root(), "30d", "main", true, 2, 0, true);
  EXPECT_EQ(month["since"], "30d");
  EXPECT_EQ(month["branch"], "main");
  EXPECT_EQ(month["commit_count"], 2);
  // app.py and util.py changed twice, every other file once, and the guide is no source file.
  EXPECT_EQ(sorted_names(month["files"], "path"), (Names{"src/app.py", "src/lib/util.py"}));
  EXPECT_EQ(month["total_count"], kGenerated + 2);
  for (const Json& file : month["files"]) EXPECT_TRUE(file["symbols"].is_array()) << file.dump();
  EXPECT_EQ(without_hint(month), repo().get_recent_changes(root(), "30d", "main", true, 2, 0, true));
}

TEST_F(HistoryTest, HotspotsByDefaultRankSourceFilesOfAMonth) {
  const Json hotspots = handle_get_hotspots(repo(), root());
  EXPECT_EQ(keys_of(hotspots), (Names{"since", "branch", "group_by", "hotspots", "total_count", "truncated",
                                      "has_more", "offset", "hint"}));
  EXPECT_EQ(hotspots["since"], "30d");
  EXPECT_EQ(hotspots["group_by"], "file");
  // The README is older than a month and the guide is documentation: only source files count.
  EXPECT_EQ(hotspots["total_count"], kGenerated + 2);
  ASSERT_EQ(hotspots["hotspots"].size(), 20u);
  Names leaders = {hotspots["hotspots"][0]["name"], hotspots["hotspots"][1]["name"]};
  std::sort(leaders.begin(), leaders.end());
  EXPECT_EQ(leaders, (Names{"src/app.py", "src/lib/util.py"}));
  EXPECT_EQ(hotspots["hotspots"][0]["commits"], 2);

  EXPECT_EQ(without_hint(hotspots), repo().get_hotspots(root(), "30d", std::nullopt, "file", 20, 0, true));
}

TEST_F(HistoryTest, HotspotsPassEverySetting) {
  const Json components = handle_get_hotspots(repo(), root(), "90d", "main", "component", 50, 0, false);
  EXPECT_EQ(components["since"], "90d");
  EXPECT_EQ(components["branch"], "main");
  EXPECT_EQ(components["group_by"], "component");
  // lib is a component; everything else, README and guide included, is "unknown".
  EXPECT_EQ(sorted_names(components["hotspots"], "name"), (Names{"lib", "unknown"}));
  for (const Json& entry : components["hotspots"]) EXPECT_EQ(entry["type"], "component");
  EXPECT_EQ(components, repo().get_hotspots(root(), "90d", "main", "component", 50, 0, false));
}

// The hint names the shown range and the total while more entries follow, and is the last key; the
// last page has none.
TEST_F(HistoryTest, PagedAnswersEndWithAHintWhileMoreFollow) {
  struct Case {
    const char* name;
    std::function<Json()> answer;
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases = {
      {"changes, a middle page",
       [] { return handle_get_recent_changes(repo(), root(), "7d", std::nullopt, false, 2, 2); },
       "Showing 3-4 of 55. Use offset/limit to paginate."},
      {"changes, the last page",
       [] { return handle_get_recent_changes(repo(), root(), "7d", std::nullopt, false, 50, 50); },
       std::nullopt},
      {"hotspots, the first page", [] { return handle_get_hotspots(repo(), root()); },
       "Showing 20 of 54. Use offset/limit to paginate."},
      {"hotspots, a middle page",
       [] { return handle_get_hotspots(repo(), root(), "30d", std::nullopt, "file", 20, 20, true); },
       "Showing 21-40 of 54. Use offset/limit to paginate."},
      {"hotspots, the last page",
       [] { return handle_get_hotspots(repo(), root(), "30d", std::nullopt, "file", 20, 40, true); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = c.answer();
    if (!c.hint) {
      EXPECT_EQ(answer["has_more"], false);
      EXPECT_FALSE(answer.contains("hint"));
      continue;
    }
    EXPECT_EQ(answer["has_more"], true);
    EXPECT_EQ(answer["hint"], *c.hint);
    EXPECT_EQ(keys_of(answer).back(), "hint");
  }
}

// A file moved to another directory, and one renamed and edited in the same commit: the changes list the
// paths that exist now, each under git's rename code, and no path that is gone.
TEST(RecentChanges, RenamedFilesAreListedUnderTheirNewPath) {
  IndexedRepo repo(/*git=*/true);
  repo.write("src/old_name.py", "def moved():\n    return 1\n\n\ndef kept():\n    return 2\n")
      .write("src/edited.py", "def edited():\n    return 1\n\n\ndef stays():\n    return 2\n");
  repo.commit("first", days_ago(20));
  std::filesystem::create_directories(repo.root() / "pkg");
  ts::git(repo.root(), {"mv", "src/old_name.py", "pkg/new_name.py"});
  ts::git(repo.root(), {"mv", "src/edited.py", "src/renamed.py"});
  repo.write("src/renamed.py", "def edited():\n    return 1\n\n\ndef stays():\n    return 3\n");
  repo.commit("move", days_ago(1));
  repo.index();

  const Json changes = handle_get_recent_changes(repo.repo(), repo.root());
  EXPECT_EQ(sorted_names(changes["files"], "path"), (Names{"pkg/new_name.py", "src/renamed.py"}));
  for (const Json& file : changes["files"]) {
    const std::string path = file["path"];
    EXPECT_TRUE(std::filesystem::exists(repo.root() / path)) << path;
    ASSERT_EQ(file["change_types"].size(), 1u) << file.dump();
    EXPECT_TRUE(file["change_types"][0].get<std::string>().starts_with("R")) << file.dump();
  }
}

// --- branch diff
// -----------------------------------------------------------------------------------------------

// Leaves `repo` on a branch "feature" that adds one source file and one document to what its base
// branch holds, and indexes it.
void branch_off(IndexedRepo& repo) {
  ts::git(repo.root(), {"checkout", "-q", "-b", "feature"});
  repo.write("src/feature.py", "def feature():\n    return 1\n\n\nclass Switch:\n    pass\n")
      .write("docs/notes.md", "# Notes\n");
  repo.commit("feature");
  repo.index();
}

// A repository that has no "main": the base branch only detection can find.
struct DefaultBranchCase {
  const char* what;
  const char* base;
  std::function<void(IndexedRepo&, const ts::TempDir&)> create;
};

TEST(BranchDiff, WithoutABaseTheDefaultBranchIsDetected) {
  const std::vector<DefaultBranchCase> cases = {
      {"local master", "master",
       [](IndexedRepo& repo, const ts::TempDir&) {
         ts::init_repo(repo.root(), "master");
         repo.write("src/base.py", "def base():\n    return 0\n");
         repo.commit("base");
       }},
      {"clone of a repository on trunk", "trunk",
       [](IndexedRepo& repo, const ts::TempDir& elsewhere) {
         const auto upstream = elsewhere / "upstream";
         ts::init_repo(upstream, "trunk");
         ts::write_file(upstream / "src/base.py", "def base():\n    return 0\n");
         ts::commit(upstream, "base");
         ts::git(elsewhere.path(), {"clone", "-q", upstream.string(), repo.root().string()});
       }},
  };
  for (const DefaultBranchCase& c : cases) {
    IndexedRepo repo;
    const ts::TempDir elsewhere;
    c.create(repo, elsewhere);
    branch_off(repo);
    for (const OptionalText& base : {OptionalText(), OptionalText("")}) {
      const Json diff = handle_get_branch_diff(repo.repo(), repo.root(), base);
      ASSERT_FALSE(diff.contains("error")) << c.what << ": " << diff.dump();
      EXPECT_EQ(keys_of(diff), (Names{"base_branch", "head_branch", "files_changed", "commit_count", "files",
                                      "total_count", "truncated", "has_more", "offset"}))
          << c.what;
      EXPECT_EQ(diff["base_branch"], c.base) << c.what;
      EXPECT_EQ(diff["head_branch"], "feature") << c.what;
      EXPECT_EQ(diff["commit_count"], 1) << c.what;
      // Defaults: every file type, no symbols.
      EXPECT_EQ(diff["files"], Json::parse(R"([{"path":"docs/notes.md","additions":1,"deletions":0},)"
                                           R"({"path":"src/feature.py","additions":6,"deletions":0}])"))
          << c.what;
      EXPECT_EQ(diff["total_count"], 2) << c.what;
    }
  }
}

TEST(BranchDiff, SettingsReachTheRepository) {
  IndexedRepo repo(/*git=*/true);
  repo.write("src/base.py", "def base():\n    return 0\n");
  repo.commit("base");
  branch_off(repo);
  const Json sources = handle_get_branch_diff(repo.repo(), repo.root(), "main", "feature", true, 50, 0, true);
  EXPECT_EQ(sources["files"],
            Json::parse(R"([{"path":"src/feature.py","additions":6,"deletions":0,"symbols":[)"
                        R"({"name":"feature","kind":"function","fqn":"src.feature.feature"},)"
                        R"({"name":"Switch","kind":"class","fqn":"src.feature.Switch"}]}])"));
  EXPECT_EQ(sources["total_count"], 1);

  const Json first = handle_get_branch_diff(repo.repo(), repo.root(), "main", std::nullopt, false, 1, 0);
  EXPECT_EQ(without_hint(first),
            repo.repo().get_branch_diff(repo.root(), "main", std::nullopt, false, 1, 0, false));
  EXPECT_EQ(first["files"].size(), 1u);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["hint"], "Showing 1 of 2. Use offset/limit to paginate.");
}

TEST(BranchDiff, ErrorsComeBackUnchangedWithoutPaging) {
  IndexedRepo repo(/*git=*/true);
  repo.write("src/base.py", "def base():\n    return 0\n");
  repo.commit("base");
  branch_off(repo);
  EXPECT_EQ(handle_get_branch_diff(repo.repo(), repo.root(), "nope").dump(),
            R"({"error":"Base branch 'nope' not found. Leave base_branch empty to auto-detect the default )"
            R"(branch."})");
  // An unknown head is named by the argument the agent gave it under.
  EXPECT_EQ(
      handle_get_branch_diff(repo.repo(), repo.root(), "main", "nope").dump(),
      R"({"error":"Target branch 'nope' not found. Leave head_branch empty to use the current branch."})");

  // A detached HEAD has no current branch to compare.
  ts::git(repo.root(), {"checkout", "-q", "--detach"});
  for (const OptionalText& base : {OptionalText(), OptionalText("main")}) {
    EXPECT_EQ(handle_get_branch_diff(repo.repo(), repo.root(), base).dump(),
              R"({"error":"Could not get current branch"})");
  }
  EXPECT_EQ(handle_get_branch_diff(repo.repo(), repo.root(), "main", "feature")["total_count"], 2);
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
