// Git's view of a repository asked ahead of its report is used by the next report only.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "halvet_mordane/workers/briefsmith.h"
#include "support/temp_repo.h"
#include "workers/briefsmith_fixture.h"

namespace halvet_mordane::workers {
namespace {

// The graph without the second it was made in: texts made a moment apart may straddle a second.
nlohmann::ordered_json timeless(const std::string& graph) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(graph);
  EXPECT_TRUE(parsed.contains("generated_at"));
  parsed.erase("generated_at");
  return parsed;
}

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

// The texts started ahead (the index read now, the texts worked out beside the caller's next work)
// are the default generators' texts; the graph is that of the index as it was when the call returned.
TEST(ReportPrefetch, StartedTextsAreTheDefaultGeneratorsTexts) {
  test_support::ReportIndex index;
  test_support::init_repo(index.root());
  test_support::write_file(index.root() / "app.py", "def main():\n    return helper()\n");
  test_support::write_file(index.root() / "lib.py", "def helper():\n    return 1\n");
  test_support::commit(index.root(), "first");
  const std::int64_t app = index.file("app.py", "python");
  const std::int64_t lib = index.file("lib.py", "python");
  index.edge(index.symbol(app, "main", "function", "app.main", 1, true),
             index.symbol(lib, "helper", "function", "lib.helper", 1, true), "exact");

  const ReportGenerators generators = default_report_generators();
  const std::string graph = generators.graph_text(index.repository(), index.root());
  const std::string report = generators.report_text(index.repository(), index.root());
  auto [started_graph, started_report] = start_report_texts(index.repository(), index.root()).get();
  EXPECT_EQ(timeless(started_graph), timeless(graph));
  // The report's opening paragraphs carry the minute it was made; what follows must match.
  auto body = [](const std::string& text) {
    const std::size_t start = text.find("**Index:**");
    return start == std::string::npos ? text : text.substr(start);
  };
  EXPECT_NE(report.find("**Index:**"), std::string::npos);
  EXPECT_EQ(body(started_report), body(report));
  EXPECT_NE(graph.find("lib.py"), std::string::npos);

  std::future<std::pair<std::string, std::string>> started =
      start_report_texts(index.repository(), index.root());
  const std::int64_t other = index.file("other.py", "python");
  index.edge(index.symbol(other, "run", "function", "other.run", 1, true),
             index.symbol(lib, "helper2", "function", "lib.helper2", 3, true), "exact");
  EXPECT_EQ(timeless(started.get().first), timeless(graph));
}

}  // namespace
}  // namespace halvet_mordane::workers
