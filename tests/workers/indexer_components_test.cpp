// Component detection from directory names and the component that covers a path most specifically.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "workers/indexer_test_support.h"

namespace halvet_mordane::workers::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ComponentRow = std::tuple<std::string, std::string, std::string>;

// Runs detection on paths below the repository root and compares the rows it leaves in the
// components table.
class ComponentsTest : public IndexerTest {
 protected:
  // Rows come back in id order, so the expected lists also fix the order in which components are
  // stored.
  std::vector<ComponentRow> components() {
    std::vector<ComponentRow> rows;
    for (const storage::Row& row :
         testing_database(repo).fetchall("SELECT name, layer, path_pattern FROM components ORDER BY id")) {
      rows.emplace_back(storage::as_text(row[0]), storage::as_text(row[1]), storage::as_text(row[2]));
    }
    return rows;
  }
  std::vector<ComponentRow> detect(const std::vector<std::string>& relative_paths) {
    std::vector<fs::path> paths;
    // Joining an absolute path replaces the root instead of extending it, which is how a test
    // hands over a file outside the repository.
    for (const std::string& relative : relative_paths) paths.push_back(root / relative);
    indexer->_detect_components(paths);
    return components();
  }
};

TEST_F(ComponentsTest, DirectoryNamesBecomeComponents) {
  struct Case {
    std::string path;
    std::vector<ComponentRow> expected;
  };
  const std::vector<Case> cases = {
      {"src/controllers/user.py", {{"controllers", "presentation", "src/controllers/**"}}},
      {"Domain/Entities/User.cs",
       {{"Domain", "domain", "Domain/**"}, {"Domain/Entities", "domain", "Domain/Entities/**"}}},
      {"Shop.Core/Services/Mailer.cs", {{"Shop.Core.Services", "application", "Shop.Core/Services/**"}}},
      {"lib/utils/strings.js", {{"lib", "shared", "lib/**"}, {"utils", "shared", "lib/utils/**"}}},
      {"packages/web/pages/index.tsx", {{"web/pages", "presentation", "packages/web/pages/**"}}},
      {"src/services/models/order.py",
       {{"services", "application", "src/services/**"},
        {"services/models", "domain", "src/services/models/**"}}},
      {"docs/guide.md", {}},
      {"scripts/test", {{"scripts/test", "test", "scripts/test/**"}}},
      // Written other than plainly, a path names the same directories.
      {"./src//controllers/./user.py", {{"controllers", "presentation", "src/controllers/**"}}},
      {"src/tmp/../api/x.py", {{"api", "presentation", "src/api/**"}}},
      {"../elsewhere/api/x.py", {}},
  };
  for (const Case& c : cases) {
    // Stored components outlive a detection, so without this the rows of earlier cases would show
    // up in the later ones.
    testing_database(repo).execute("DELETE FROM components");
    EXPECT_EQ(detect({c.path}), c.expected) << c.path;
  }
}

TEST_F(ComponentsTest, FirstPlaceOfANameWinsAndStoredComponentsStay) {
  test_support::LogCapture log("halvet_mordane.workers.indexer");
  // Stored before detection runs, so that src/models meets a name already taken and must leave its
  // layer and pattern alone.
  repo.insert_component(models::Component(std::nullopt, "models", "shared", "custom/**"));
  EXPECT_EQ(
      detect({"src/api/a.py", "app/api/b.py", "src/models/c.py", "/elsewhere/api/x.py"}),
      (std::vector<ComponentRow>{{"models", "shared", "custom/**"}, {"api", "presentation", "src/api/**"}}));
  EXPECT_EQ(log.count("Detected component: api (layer=presentation)"), 1);
  // The name api went to src/api, which came first in the list, so app/api has no pattern of its
  // own and its files belong to no component.
  EXPECT_EQ(indexer->_find_component_for_path("app/api/b.py"), std::nullopt);
}

TEST_F(ComponentsTest, MostSpecificPatternWins) {
  detect({"src/services/models/order.py", "SRC/CONTROLLERS/x.py"});
  const auto services = repo.get_component_by_name("services")->id();
  const auto nested = repo.get_component_by_name("services/models")->id();
  EXPECT_EQ(indexer->_find_component_for_path("src/services/models/order.py"), nested);
  // Backslashes are read as slashes before matching.
  EXPECT_EQ(indexer->_find_component_for_path("src\\services\\models\\order.py"), nested);
  EXPECT_EQ(indexer->_find_component_for_path("src/services/a/b.py"), services);
  // The pattern covers what lies below the directory, not the directory's own path.
  EXPECT_EQ(indexer->_find_component_for_path("src/services"), std::nullopt);
  // Patterns match from the start of the path, so the same directories further down do not count.
  EXPECT_EQ(indexer->_find_component_for_path("x/src/services/a.py"), std::nullopt);
  // Directory names are recognised in any letter case: SRC is dropped like src, while the
  // component keeps the spelling CONTROLLERS.
  EXPECT_EQ(indexer->_find_component_for_path("SRC/CONTROLLERS/x.py"),
            repo.get_component_by_name("CONTROLLERS")->id());
}

TEST_F(ComponentsTest, BracketsInAPatternAreACharacterSet) {
  // The set [id] stands for one character, i or d: pages/i matches, and a directory literally
  // called [id] does not.
  repo.insert_component(models::Component(std::nullopt, "dynamic", "presentation", "pages/[id]/**"));
  EXPECT_EQ(indexer->_find_component_for_path("pages/i/view.tsx"),
            repo.get_component_by_name("dynamic")->id());
  EXPECT_EQ(indexer->_find_component_for_path("pages/[id]/view.tsx"), std::nullopt);
}

TEST_F(ComponentsTest, NothingToDetectStoresNothing) {
  EXPECT_THAT(detect({}), IsEmpty());
  EXPECT_EQ(indexer->_find_component_for_path("a.py"), std::nullopt);
}

}  // namespace
}  // namespace halvet_mordane::workers::testing
