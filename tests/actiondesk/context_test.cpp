// The context pack handler over a real index: the builder's pack, settings passed on unchanged.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/workers/packwright.h"
#include "support/checks.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::IndexedRepo;
using workers::ContextPackOptions;
using workers::Packwright;

// Each test asks the handler for a pack and compares it with what the same packwright gives when
// called directly. The handler may therefore change neither the settings nor the result on the
// way.
class ContextPackHandlerTest : public ::testing::Test {
 protected:
  // Both members exist before this body runs, so the packwright is created over a repository that
  // holds none of these files yet. The tests rely on it reading the index when a pack is built.
  ContextPackHandlerTest() {
    r.write("services/orders.py",
            "def place_order(items):\n    \"\"\"Place an order.\n\n    Args:\n        items: What to buy.\n  "
            "  \"\"\"\n"
            "    return total(items)\n\n\ndef total(items):\n    return sum(items)\n")
        .write("tests/test_orders.py",
               "from services.orders import place_order\n\n\ndef test_order():\n    place_order([1])\n")
        .write("README.md", "# Orders\n\nHow to order.\n")
        .index();
  }

  IndexedRepo r;
  // This has to be declared after r, because members are initialised in declaration order and it
  // is built from r.repo(). Destruction runs in reverse, so it also goes before the repository.
  Packwright packwright{r.repo()};
};

TEST_F(ContextPackHandlerTest, WithTheTaskAloneItIsTheBuildersDefaultPack) {
  Json result = handle_build_context_pack(packwright, "place order total");
  EXPECT_EQ(result, packwright.build_context_pack("place order total").to_dict());
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"symbols", "files", "recommendations", "tokens_used",
                                            "indexing_in_progress", "progress"}));
  // Without this check an empty pack would pass the loop below, which then would have nothing to
  // look at.
  ASSERT_FALSE(result["symbols"].empty());
  for (const Json& entry : result["symbols"]) {
    EXPECT_FALSE(entry.contains("snippet"));  // no snippets by default
    EXPECT_NE(entry["file"], "README.md");    // source files only
  }
  EXPECT_LE(result["tokens_used"].get<std::int64_t>(), 840);
}

TEST_F(ContextPackHandlerTest, EverySettingReachesTheBuilder) {
  // The positional arguments match the named options below in order: 500 is the budget, "services"
  // the component, the first true asks for snippets, and the last false admits other than source
  // files.
  Json result = handle_build_context_pack(packwright, "place_order total tests", 500, "services", true,
                                          r.root(), std::vector<std::string>{"function"}, false);
  ContextPackOptions options{.token_budget = 500,
                             .component_filter = "services",
                             .include_snippets = true,
                             .repo_root = r.root(),
                             .prefer_kinds = {"function"},
                             .source_only = false};
  EXPECT_EQ(result, packwright.build_context_pack("place_order total tests", options).to_dict());
  ASSERT_FALSE(result["symbols"].empty());
  EXPECT_TRUE(result["symbols"][0].contains("snippet"));
  // Shows that these settings together change the pack, so a handler that dropped them all could
  // not pass the equality above unnoticed.
  EXPECT_NE(result, handle_build_context_pack(packwright, "place_order total tests"));
}

TEST_F(ContextPackHandlerTest, TheIndexingStatusOfTheBuilderIsShown) {
  // The status is set on the packwright and not passed to the handler, so it can reach the answer
  // only through the pack.
  packwright.set_indexing_status(true, 40);
  Json result = handle_build_context_pack(packwright, "place order");
  EXPECT_EQ(result["indexing_in_progress"], true);
  EXPECT_EQ(result["progress"], 40);
}

TEST_F(ContextPackHandlerTest, TheBuildersErrorsReachTheCaller) {
  // No component of the fixture is called "billing". The builder's exception must leave the
  // handler as it is and not become an error object.
  EXPECT_EQ(test_support::message_of<utils::ValueError>(
                [&] { handle_build_context_pack(packwright, "place order", 800, "billing"); }),
            "Unknown component: billing");
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
