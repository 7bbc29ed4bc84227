// The documented-files side of page-set coverage: which stored pages count as documenting files.

#include "halvet_mordane/workers/pagecheck.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace halvet_mordane::workers {
namespace {

using Json = nlohmann::ordered_json;
using Paths = std::set<std::string>;

Json row(const Json& level, const Json& content_hash, const Json& source_files) {
  Json page = {{"page_id", "p"}, {"source_files", source_files}};
  if (!level.is_discarded()) page["level"] = level;
  if (!content_hash.is_discarded()) page["content_hash"] = content_hash;
  return page;
}

const Json kAbsent = Json(Json::value_t::discarded);

TEST(DocumentedSourcePathsTest, OnlyWrittenPagesThatAreNoNotesCount) {
  struct Case {
    std::string name;
    Json page;
    Paths documented;
  };
  const std::vector<Case> cases = {
      {"module page", row("module", "abc", {"src/a.py"}), {"src/a.py"}},
      {"research note", row("note", "abc", {"src/a.py"}), {}},
      {"skeleton row", row("module", "", {"src/a.py"}), {}},
      {"skeleton row with null hash", row("module", nullptr, {"src/a.py"}), {}},
      {"no hash at all", row("module", kAbsent, {"src/a.py"}), {}},
      {"no level", row(kAbsent, "abc", {"src/a.py"}), {"src/a.py"}},
      {"empty level", row("", "abc", {"src/a.py"}), {"src/a.py"}},
      {"null level", row(nullptr, "abc", {"src/a.py"}), {"src/a.py"}},
      {"project page", row("project", "abc", {"README.md"}), {"README.md"}},
      {"backslashes", row("module", "abc", {"src\\win\\b.py"}), {"src/win/b.py"}},
      {"no files", row("module", "abc", nullptr), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(documented_source_paths({c.page}), c.documented) << c.name;
}

TEST(DocumentedSourcePathsTest, FilesOfSeveralPagesCountOnce) {
  const std::vector<Json> pages = {
      row("module", "h1", {"src/a.py", "src/b.py"}),
      row("module", "h2", {"src\\a.py", "src/c.py"}),
      row("note", "h3", {"src/d.py"}),
      row("module", "", {"src/e.py"}),
  };
  EXPECT_EQ(documented_source_paths(pages), (Paths{"src/a.py", "src/b.py", "src/c.py"}));
  EXPECT_TRUE(documented_source_paths({}).empty());
}

}  // namespace
}  // namespace halvet_mordane::workers
