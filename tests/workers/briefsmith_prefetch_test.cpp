// Git's view of a repository asked ahead of its report is used by the next report only.

#include <gtest/gtest.h>

#include <string>

#include "halvet_mordane/workers/briefsmith.h"
#include "support/temp_repo.h"
#include "workers/briefsmith_fixture.h"

namespace halvet_mordane::workers {
namespace {

TEST(ReportPrefetch, ALaterReportAsksGitAgain) {
  test_support::ReportIndex index;
  test_support::init_repo(index.root());
  test_support::write_file(index.root() / "app.py", "def main():\n    return 1\n");
  const std::string first = test_support::commit(index.root(), "first").substr(0, 7);
  index.file("app.py", "python");

  prefetch_report_history(index.root());
  EXPECT_NE(generate_report(index.repository(), index.root()).find("HEAD was `" + first + "`"),
            std::string::npos);

  // The prefetch is spent: a later report asks git afresh rather than repeat an old answer.
  const std::string second = test_support::commit(index.root(), "second").substr(0, 7);
  ASSERT_NE(first, second);
  EXPECT_NE(generate_report(index.repository(), index.root()).find("HEAD was `" + second + "`"),
            std::string::npos);
}

}  // namespace
}  // namespace halvet_mordane::workers
