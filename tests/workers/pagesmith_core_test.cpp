// The foundation of the page-set builder over real indexes of small fixture repositories: records,
// construction and the branch directory, the steering file, the build log, the text and file helpers,
// the documented source surface, the grounding budget, the repository probes and the file ranks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/checks.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::IndexedRepo;
using test_support::LogCapture;
using test_support::read_file;
using test_support::write_file;
using Texts = std::vector<std::string>;

constexpr std::string_view kLogger = "halvet_mordane.workers.pagesmith";

config::WikiConfig wiki(const Json& values = Json::object()) {
  config::WikiConfig section;
  for (const auto& [key, value] : values.items()) section.set(key, value);
  return section;
}

std::unique_ptr<Pagesmith> builder_for(IndexedRepo& repo, std::string branch = "main",
                                       const Json& wiki_values = Json::object(),
                                       const config::IndexConfig& index = config::IndexConfig()) {
  return std::make_unique<Pagesmith>(repo.repo(), repo.root(), std::move(branch), nullptr, nullptr,
                                     wiki(wiki_values), config::GenerationConfig(), index);
}

std::vector<std::string> warnings_of(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& entry : log.entries()) {
    if (entry.level == journalkit::Level::warning) out.push_back(entry.message);
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// --- records ---------------------------------------------------------------------------------------

TEST(PagePlanTest, DefaultsAreEmptyAndOwnedByEachRecord) {
  PagePlan first{.page_id = "a",
                 .title = "A",
                 .level = "module",
                 .importance = "high",
                 .description = "d",
                 .topic = "t"};
  PagePlan second{
      .page_id = "b", .title = "B", .level = "module", .importance = "low", .description = "d", .topic = "t"};
  first.source_files.push_back("src/a.py");
  EXPECT_TRUE(second.source_files.empty());
  EXPECT_TRUE(second.symbols.empty() && second.related_pages.empty() && second.children.empty());
  EXPECT_FALSE(second.parent_section.has_value());
  EXPECT_FALSE(second.component.has_value());
  EXPECT_FALSE(second.catch_all);

  // A decomposed parent records no files of its own, whatever its list gathered.
  EXPECT_EQ(&first.stored_source_files(), &first.source_files);
  first.children = {"a-core"};
  EXPECT_TRUE(first.stored_source_files().empty());
}

TEST(WikiBuildResultTest, MapFormListsTheFifteenFieldsInOrderAndIsACopy) {
  WikiBuildResult result;
  result.git_commit = "abc";
  Json map = result.to_dict();
  Texts keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Texts{"pages_built", "pages_skipped", "pages_unchanged", "pages_failed", "pages_pruned",
                         "pages_corrected", "files_covered", "tokens_in", "tokens_out", "duration_s",
                         "git_commit", "used_llm", "errors", "lint", "amendments"}));
  EXPECT_EQ(map["pages_built"], 0);
  EXPECT_TRUE(map["duration_s"].is_number_float());
  EXPECT_EQ(map["git_commit"], "abc");
  EXPECT_EQ(map["used_llm"], false);
  EXPECT_EQ(map["lint"], Json::object());
  result.errors.push_back("p: boom");
  EXPECT_TRUE(map["errors"].empty());
}

TEST(PatternsTest, FencesAndCitations) {
  EXPECT_TRUE(_FENCE_RE().search("```python"));
  EXPECT_TRUE(_FENCE_RE().search("   ~~~"));
  EXPECT_FALSE(_FENCE_RE().search("text ```"));

  struct Case {
    std::string text;
    std::optional<Texts> groups;
  };
  for (const Case& c : std::vector<Case>{
           {"[src/a.py:L10-L20]", Texts{"src/a.py", "10", "20"}},
           {"[src/a.py:10-20]", Texts{"src/a.py", "10", "20"}},
           {"[src/a.py:L7]", Texts{"src/a.py", "7", ""}},
           {"[Makefile:3]", std::nullopt},
           {"[src/my file.py:3]", std::nullopt},
       }) {
    const auto groups = _CITATION_RE().findall_groups(c.text);
    if (!c.groups) {
      EXPECT_TRUE(groups.empty()) << c.text;
    } else {
      ASSERT_EQ(groups.size(), 1u) << c.text;
      EXPECT_EQ(groups[0], *c.groups) << c.text;
    }
  }
}

// --- construction and the branch directory -----------------------------------------------------------

TEST(ConstructionTest, BranchDirectoryIsOneSafeNameBelowTheLorebook) {
  IndexedRepo repo;
  struct Case {
    std::string branch;
    std::string directory;
  };
  for (const Case& c : std::vector<Case>{
           {"main", "main"},
           {"feature/login", "feature__login"},
           {"release\\1.2", "release__1.2"},
           {"a b#c", "a_b_c"},
           {"", "default"},
           {std::string(150, 'x'), std::string(100, 'x')},
           {"..", "default"},
           {".", "default"},
       }) {
    const auto smith = builder_for(repo, c.branch);
    EXPECT_EQ(smith->branch, c.branch);
    EXPECT_EQ(smith->safe_branch, c.directory) << c.branch;
    EXPECT_EQ(smith->wiki_dir, repo.root() / "memory" / "lorebook" / c.directory);
    EXPECT_EQ(smith->pages_dir, smith->wiki_dir / "pages");
    EXPECT_EQ(smith->manifest_path, smith->wiki_dir / "manifest.json");
    // Every page file lies four levels below the root, inside the lorebook.
    EXPECT_EQ(smith->pages_dir.lexically_relative(repo.root()).generic_string(),
              "memory/lorebook/" + c.directory + "/pages");
  }
  EXPECT_FALSE(fs::exists(repo.root() / "memory"));
}

TEST(ConstructionTest, PerBuildStateStartsEmptyAndResetsBetweenBuilds) {
  IndexedRepo repo;
  repo.write("app/main.py", "def main():\n    return 1\n").index();
  auto smith = builder_for(repo);
  EXPECT_EQ(BuildStateAccess::of(*smith)._budget_scale, 1.0);
  EXPECT_FALSE(smith->facts().held().source_files || smith->facts().held().production_paths ||
               BuildStateAccess::of(*smith)._hotspots_cache || smith->probes().held().manifest_files ||
               smith->probes().held().has_endpoints || smith->facts().held().file_pagerank ||
               smith->facts().held().file_dependents || smith->facts().held().module_edges ||
               BuildStateAccess::of(*smith)._business_context);
  EXPECT_TRUE(BuildStateAccess::of(*smith)._page_digests.empty() &&
              BuildStateAccess::of(*smith)._correction_symbols.empty() &&
              BuildStateAccess::of(*smith)._steering.empty());
  EXPECT_EQ(BuildStateAccess::of(*smith)._steering_hash, "");

  smith->_production_paths();
  smith->_file_pagerank();
  smith->_manifest_files();
  BuildStateAccess::of(*smith)._correction_symbols["p"] = {Json::object()};
  BuildStateAccess::of(*smith)._citations_kept = 4;
  EXPECT_TRUE(smith->facts().held().production_paths && smith->facts().held().file_pagerank &&
              smith->probes().held().manifest_files);

  smith->_reset_build_state();
  EXPECT_FALSE(smith->facts().held().source_files || smith->facts().held().production_paths ||
               smith->facts().held().file_pagerank || smith->facts().held().file_dependents ||
               smith->probes().held().manifest_files);
  EXPECT_TRUE(BuildStateAccess::of(*smith)._correction_symbols.empty());
  EXPECT_EQ(BuildStateAccess::of(*smith)._citations_kept, 0);
}

// The re-entrant lock lets a page build that holds it call operations that take it again.
TEST(ConstructionTest, DatabaseLockIsReentrant) {
  IndexedRepo repo;
  auto smith = builder_for(repo);
  std::lock_guard outer(BuildStateAccess::of(*smith)._db_lock);
  EXPECT_TRUE(BuildStateAccess::of(*smith)._db_lock.try_lock());
  BuildStateAccess::of(*smith)._db_lock.unlock();
}

// --- the steering file ---------------------------------------------------------------------------------

struct SteeringRepo {
  test_support::TempDir dir;
  fs::path root = dir / "repo";
  std::pair<Json, std::string> parse(std::string_view yaml) {
    write_file(steering_path(root), yaml);
    return parse_steering(root);
  }
};

TEST(SteeringFileTest, AbsentEmptyOrUnusableFilesAreNoSteering) {
  SteeringRepo repo;
  LogCapture log(kLogger);
  EXPECT_EQ(steering_path("/r"), fs::path("/r/memory/lorebook/steering.yaml"));
  EXPECT_EQ(parse_steering(repo.root), std::make_pair(Json::object(), std::string()));
  struct Case {
    std::string yaml;
    Texts warnings;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"# only a comment\n", {}},
           {"- a\n- b\n", {"Ignoring steering.yaml: expected a mapping at the top level"}},
           {"emphasis:\n  overview: '  '\n", {}},
           {"notes: [unclosed\n", {"Ignoring unreadable steering.yaml: "}},
       }) {
    const std::size_t before = warnings_of(log).size();
    EXPECT_EQ(repo.parse(c.yaml), std::make_pair(Json::object(), std::string())) << c.yaml;
    Texts warnings = warnings_of(log);
    warnings.erase(warnings.begin(), warnings.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(warnings.size(), c.warnings.size()) << c.yaml;
    for (std::size_t i = 0; i < warnings.size(); ++i)
      EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << c.yaml;
  }
  fs::remove(steering_path(repo.root));
  fs::create_directories(steering_path(repo.root));
  EXPECT_EQ(parse_steering(repo.root).first, Json::object());
}

TEST(SteeringFileTest, NormalisesEveryRecognisedKey) {
  SteeringRepo repo;
  LogCapture log(kLogger);
  std::string yaml = "notes:\n";
  for (int i = 1; i <= 12; ++i) yaml += i == 2 ? "  - '   '\n" : "  - note " + std::to_string(i) + "\n";
  yaml += "exclude_paths: ['src\\gen\\', 'docs/api///', 7]\n";
  yaml += "emphasis:\n  '*': ' for all '\n  api: '" + std::string(2500, 'e') + "'\n  blank: ''\n";
  yaml +=
      "pages:\n"
      "  - id: billing\n    paths: src/billing/\n    importance: HIGH\n"
      "  - title: '   '\n    id: spare\n    paths: [a]\n"
      "  - title: Bad paths\n    paths: {a: 1}\n"
      "  - just text\n"
      "  - title: Odd\n    description: Mine\n    paths: [x]\n    importance: ' low'\n"
      "unknown_key: 1\n";
  const auto [steering, hash] = repo.parse(yaml);

  Texts notes;
  for (const Json& note : steering["notes"]) notes.push_back(note);
  EXPECT_EQ(notes, (Texts{"note 1", "note 3", "note 4", "note 5", "note 6", "note 7", "note 8", "note 9",
                          "note 10", "note 11"}));
  EXPECT_EQ(steering["exclude_paths"], Json({"src/gen", "docs/api", "7"}));
  EXPECT_EQ(steering["emphasis"]["*"], "for all");
  EXPECT_EQ(steering["emphasis"]["api"].get<std::string>().size(), 2000u);
  EXPECT_FALSE(steering["emphasis"].contains("blank"));
  ASSERT_EQ(steering["pages"].size(), 2u);
  EXPECT_EQ(steering["pages"][0], Json({{"id", "billing"},
                                        {"title", "billing"},
                                        {"description", "billing (owner-defined page)."},
                                        {"paths", {"src/billing"}},
                                        {"importance", "high"}}));
  EXPECT_EQ(steering["pages"][1]["description"], "Mine");
  EXPECT_EQ(steering["pages"][1]["importance"], "medium");
  EXPECT_EQ(hash.size(), 64u);

  const Texts warnings = warnings_of(log);
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0],
            "Skipping steering page without title/paths: {'title': '   ', 'id': 'spare', 'paths': ['a']}");
  EXPECT_EQ(warnings[1], "Ignoring steering key 'pages[].paths': expected a list, got dict");
  EXPECT_TRUE(warnings[2].starts_with("Skipping steering page without title/paths: {'title': 'Bad paths'"));
  EXPECT_EQ(warnings[3], "Skipping steering page entry (expected a mapping): 'just text'");
}

TEST(SteeringFileTest, WrongKindsOfListsWarnAndCountAsEmpty) {
  SteeringRepo repo;
  LogCapture log(kLogger);
  const auto [steering, hash] = repo.parse(
      "notes: 12\nexclude_paths: {a: b}\nemphasis: [x]\npages: []\n"
      "notes_ok: 1\n");
  EXPECT_EQ(steering, Json::object());
  EXPECT_EQ(hash, "");
  EXPECT_EQ(warnings_of(log), (Texts{"Ignoring steering key 'notes': expected a list, got int",
                                     "Ignoring steering key 'exclude_paths': expected a list, got dict"}));
  EXPECT_EQ(repo.parse("notes: one note\n").first["notes"], Json({"one note"}));
}

TEST(SteeringFileTest, HashFollowsTheTextButNotItsLineEnds) {
  SteeringRepo repo;
  const auto lf = repo.parse("notes: [a]\n# one\n");
  const auto crlf = repo.parse("notes: [a]\r\n# one\r\n");
  const auto other_comment = repo.parse("notes: [a]\n# two\n");
  EXPECT_EQ(lf.first, other_comment.first);
  EXPECT_EQ(lf.second, crlf.second);
  EXPECT_NE(lf.second, other_comment.second);
  EXPECT_EQ(lf.second, _text_hash("notes: [a]\n# one\n"));
}

// A committed steering file linked to a user's file outside the repository is not read.
TEST(SteeringFileTest, LinkOutsideTheRepositoryIsRefused) {
  SteeringRepo repo;
  write_file(repo.dir / "outside.yaml", "notes: [secret]\n");
  fs::create_directories(steering_path(repo.root).parent_path());
  fs::create_symlink(repo.dir / "outside.yaml", steering_path(repo.root));
  LogCapture log(kLogger);
  EXPECT_EQ(parse_steering(repo.root).first, Json::object());
  ASSERT_EQ(warnings_of(log).size(), 1u);
  EXPECT_TRUE(
      warnings_of(log)[0].starts_with("Ignoring unreadable steering.yaml: Path escapes the repository"));

  fs::remove(steering_path(repo.root));
  write_file(repo.root / "docs/steering.yaml", "notes: [inside]\n");
  fs::create_symlink(repo.root / "docs/steering.yaml", steering_path(repo.root));
  EXPECT_EQ(parse_steering(repo.root).first["notes"], Json({"inside"}));
}

TEST(SteeringInBuilderTest, SwitchExclusionsAndGuidance) {
  IndexedRepo repo;
  repo.write("memory/lorebook/steering.yaml",
             "notes: [first, second]\nexclude_paths: [src/gen, '///']\n"
             "emphasis:\n  '*': everywhere\n  api: endpoints\n");
  EXPECT_EQ(builder_for(repo, "main", {{"steering", false}})->_load_steering(),
            std::make_pair(Json::object(), std::string()));

  auto smith = builder_for(repo);
  EXPECT_EQ(smith->_steering_text(), "");
  EXPECT_FALSE(smith->_is_excluded("src/gen/x.py"));
  std::tie(BuildStateAccess::of(*smith)._steering, BuildStateAccess::of(*smith)._steering_hash) =
      smith->_load_steering();
  EXPECT_EQ(BuildStateAccess::of(*smith)._steering_hash.size(), 64u);

  struct Case {
    std::string path;
    bool excluded;
  };
  for (const Case& c : std::vector<Case>{{"src/gen", true},
                                         {"src/gen/client.py", true},
                                         {"src/generated.py", false},
                                         {"Src/gen/client.py", false},
                                         {"app.py", false},
                                         {"src", false}}) {
    EXPECT_EQ(smith->_is_excluded(c.path), c.excluded) << c.path;
  }
  EXPECT_EQ(smith->_steering_text("api"), "- first\n- second\n- everywhere\n- endpoints");
  EXPECT_EQ(smith->_steering_text("overview"), "- first\n- second\n- everywhere");
  EXPECT_EQ(smith->_steering_text(), "- first\n- second\n- everywhere");
  EXPECT_EQ(smith->_steering_text(""), "- first\n- second\n- everywhere");
}

// --- the build log ---------------------------------------------------------------------------------------

TEST(BuildLogTest, FirstEntryCreatesTheLogAndSummariesStayOnOneLine) {
  test_support::TempDir dir;
  const fs::path wiki_dir = dir / "memory/lorebook/main";
  append_wiki_log(wiki_dir, "build", "built 3\n\tpages  now ");
  append_wiki_log(wiki_dir, "note", " \n ");
  const Texts lines = utils::text::splitlines(read_file(wiki_dir / "log.md"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(Texts(lines.begin(), lines.begin() + 4),
            (Texts{"# Lorebook Log", "", "Append-only audit trail (newest last).", ""}));
  static const utils::regex::Regex entry(R"(^## \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00\] (.*)$)");
  const auto first = entry.fullmatch(lines[4]);
  ASSERT_TRUE(first) << lines[4];
  EXPECT_EQ(first->group(2), "build | built 3 pages now");
  const auto second = entry.fullmatch(lines[5]);
  ASSERT_TRUE(second) << lines[5];
  EXPECT_EQ(second->group(2), "note | ");
  EXPECT_TRUE(read_file(wiki_dir / "log.md").ends_with("\n"));
}

TEST(BuildLogTest, LogBeyondTheThresholdKeepsTheNewestEntries) {
  test_support::TempDir dir;
  std::string text = "# Lorebook Log\n\nhand-written line\n\n";
  for (int i = 1; i <= 700; ++i)
    text += "## [2025-01-01T00:00:00+00:00] build | entry " + std::to_string(i) + "\n";
  text.resize(text.size() + 0);
  while (text.size() <= 100'000) text += "\n";  // blank lines push it over the threshold
  write_file(dir / "log.md", text);
  append_wiki_log(dir.path(), "lint", "newest");
  const Texts lines = utils::text::splitlines(read_file(dir / "log.md"));
  ASSERT_EQ(lines.size(), 4u + 500u);
  EXPECT_EQ(lines[2], "Append-only audit trail (newest last).");
  EXPECT_EQ(lines[4], "## [2025-01-01T00:00:00+00:00] build | entry 202");
  EXPECT_EQ(lines[502], "## [2025-01-01T00:00:00+00:00] build | entry 700");
  EXPECT_TRUE(lines[503].ends_with("] lint | newest"));
  EXPECT_EQ(names_in(dir.path()), Texts{"log.md"});
}

TEST(BuildLogTest, LogAtTheThresholdIsAppendedTo) {
  test_support::TempDir dir;
  std::string text = "# Lorebook Log\n\n";
  text += std::string(100'000 - text.size() - 1, 'x') + "\n";
  write_file(dir / "log.md", text);
  append_wiki_log(dir.path(), "build", "kept");
  const std::string after = read_file(dir / "log.md");
  EXPECT_TRUE(after.starts_with(text));
  EXPECT_TRUE(after.ends_with("] build | kept\n"));
}

TEST(BuildLogTest, FailureIsLoggedAtDebugLevelAndSwallowed) {
  test_support::TempDir dir;
  fs::create_directories(dir / "log.md");  // a directory stands where the log should be
  LogCapture log(kLogger);
  append_wiki_log(dir.path(), "build", "lost");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, journalkit::Level::debug);
  EXPECT_TRUE(log.entries()[0].message.starts_with("wiki log append failed: "));
  EXPECT_TRUE(fs::is_directory(dir / "log.md"));
}

TEST(BuildLogTest, ALogAboveTheThresholdThatIsNotUtf8StillTakesEntries) {
  test_support::TempDir dir;
  std::string text = "# Lorebook Log\n\n## [2025-01-01T00:00:00+00:00] build | caf\xe9 old\n";
  while (text.size() <= 100'000) text += "stray \xff\xfe bytes\n";
  write_file(dir / "log.md", text);
  append_wiki_log(dir.path(), "lint", "first");
  append_wiki_log(dir.path(), "lint", "second");
  const std::string after = read_file(dir / "log.md");
  EXPECT_TRUE(utils::text::is_valid_utf8(after));
  const Texts lines = utils::text::splitlines(after);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "## [2025-01-01T00:00:00+00:00] build | caf\uFFFD old");
  EXPECT_TRUE(lines[5].ends_with("] lint | first"));
  EXPECT_TRUE(lines[6].ends_with("] lint | second"));
}

TEST(BuildLogTest, ConcurrentAppendsAcrossRotationsLoseNoEntry) {
  // Long summaries push the log past the rotation size after a few dozen entries, so most appends
  // below rotate: an unserialised append landing inside another writer's rotation would be lost.
  test_support::TempDir dir;
  const std::string padding(1800, 'p');
  constexpr int kWriters = 6;
  constexpr int kEntries = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEntries; ++i)
        append_wiki_log(dir.path(), "note",
                        "w" + std::to_string(w) + "-" + std::to_string(i) + " " + padding);
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::set<std::string> seen;
  for (const std::string& line : utils::text::splitlines(read_file(dir / "log.md"))) {
    const std::size_t bar = line.find("] note | ");
    if (bar != std::string::npos) seen.insert(line.substr(bar + 9, line.find(' ', bar + 9) - bar - 9));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEntries));
  EXPECT_EQ(names_in(dir.path()), Texts{"log.md"});
}

TEST(BuildLogTest, PriorLintSummaryReadsOnlyAnObjectUnderStats) {
  IndexedRepo repo;
  auto smith = builder_for(repo);
  EXPECT_EQ(smith->_prior_lint_summary(), Json::object());
  struct Case {
    std::string manifest;
    Json expected;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", Json::object()},
           {R"({"stats": {}})", Json::object()},
           {R"({"stats": {"lint": [1]}})", Json::object()},
           {R"({"stats": {"lint": {"errors": 2}}})", Json({{"errors", 2}})},
           {"not json", Json::object()},
           {"[1, 2]", Json::object()},
       }) {
    write_file(smith->manifest_path, c.manifest);
    EXPECT_EQ(smith->_prior_lint_summary(), c.expected) << c.manifest;
  }
  smith->_append_log("build", "one");
  EXPECT_TRUE(read_file(smith->wiki_dir / "log.md").ends_with("] build | one\n"));
}

// --- text and file helpers -----------------------------------------------------------------------------

TEST(TextHelpersTest, TextHashIsSha256OfTheUtf8Bytes) {
  EXPECT_EQ(_text_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(_text_hash("é"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
  EXPECT_NE(_text_hash("é"), _text_hash("e"));
}

TEST(TextHelpersTest, NowIsUtcIsoWithMicrosecondsOrNone) {
  static const utils::regex::Regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  const std::string now = _now_iso();
  EXPECT_TRUE(form.fullmatch(now)) << now;
  EXPECT_TRUE(now.size() == 32 || now.size() == 25) << now;
}

TEST(TextHelpersTest, FirstParagraph) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string expected;
  };
  const std::string long_paragraph(1000, 'w');
  for (const Case& c : std::vector<Case>{
           {"# Title\n\nThe first paragraph.", 400, "The first paragraph."},
           {"One\nparagraph   over\nthree lines.\n\nNext.", 400, "One paragraph over three lines."},
           {long_paragraph, 400, std::string(400, 'w')},
           {"# Only\n\n```py\nx = 1\n```\n\n## Heading", 400, ""},
           {"```\ncode\n\nmore\n```\n\nafter", 400, "more ```"},
           {"", 400, ""},
           {"  \n \t\n  Indented start.  \n\n", 400, "Indented start."},
           {"ééééé", 3, "ééé"},
       }) {
    EXPECT_EQ(_first_paragraph(c.text, c.max_chars), c.expected) << c.text;
  }
}

TEST(TextHelpersTest, ExtractJsonObject) {
  struct Case {
    std::string reply;
    std::optional<Json> object;
    std::string error;  // the start of the message when no object comes back
  };
  for (const Case& c : std::vector<Case>{
           {"```json\n{\"a\": 1}\n```", Json({{"a", 1}}), ""},
           {"```\n{\"a\": 1}\n```  \n", Json({{"a", 1}}), ""},
           {"Here it is: {\"a\": {\"b\": 2}} hope that helps", Json({{"a", {{"b", 2}}}}), ""},
           {"{\"first\": 1} {\"second\": 2}", Json({{"first", 1}}), ""},
           {"  {\"a\": \"x\"}  ", Json({{"a", "x"}}), ""},
           {"", std::nullopt, ""},
           {"no json here", std::nullopt, ""},
           {"[{\"a\": 1}]", std::nullopt, "expected a JSON object"},
           {"42", std::nullopt, "expected a JSON object"},
           {"prose {\"a\": \"}\"} more", Json({{"a", "}"}}), ""},
           {"prose {\"a\": \"q\\\"}{\", \"b\": {}} more}", Json({{"a", "q\"}{"}, {"b", Json::object()}}), ""},
           {"prose {\"a\": \"\\\\\"} more", Json({{"a", "\\"}}), ""},
           {"prose {\"a\": 1", std::nullopt, ""},
       }) {
    if (c.object) {
      EXPECT_EQ(_extract_json_object(c.reply), *c.object) << c.reply;
    } else {
      const std::string message =
          test_support::message_of<utils::ValueError>([&] { _extract_json_object(c.reply); });
      EXPECT_NE(message, "<no error of that type>") << c.reply;
      EXPECT_TRUE(message.starts_with(c.error)) << c.reply << " -> " << message;
      if (c.error.empty()) {
        EXPECT_NE(message, "expected a JSON object") << c.reply;
      }
    }
  }
}

TEST(TextHelpersTest, StripCodeFences) {
  EXPECT_EQ(_strip_code_fences("```python3\nx\n```"), "3\nx");
  EXPECT_EQ(_strip_code_fences("  plain text \n"), "plain text");
  EXPECT_EQ(_strip_code_fences("```\nbody\n```   \n"), "body");
  EXPECT_EQ(_strip_code_fences("```yaml\na: 1\n```\n```\nb\n```"), "a: 1\n```\n```\nb");
}

TEST(TextHelpersTest, Slug) {
  struct Case {
    std::string text;
    std::string slug;
  };
  for (const Case& c : std::vector<Case>{{"Data Models/API", "data-models-api"},
                                         {"__init__ -- x", "init-x"},
                                         {"Café Über", "caf-ber"},
                                         {"", "page"},
                                         {"?!*", "page"},
                                         {"ABC123", "abc123"}}) {
    EXPECT_EQ(_slug(c.text), c.slug) << c.text;
  }
  EXPECT_EQ(_slug(std::string(300, 'T')), std::string(300, 't'));
}

TEST(TextHelpersTest, SynthesisPages) {
  const auto plan = [](std::string id, std::string level, Texts children = {}) {
    return PagePlan{.page_id = std::move(id),
                    .title = "T",
                    .level = std::move(level),
                    .importance = "high",
                    .description = "",
                    .topic = "",
                    .children = std::move(children)};
  };
  EXPECT_TRUE(_is_synthesis_page(plan("overview", "project")));
  EXPECT_TRUE(_is_synthesis_page(plan("architecture", "project")));
  EXPECT_TRUE(_is_synthesis_page(plan("getting-started", "guide")));
  EXPECT_TRUE(_is_synthesis_page(plan("mod-big", "module", {"mod-big-a"})));
  EXPECT_FALSE(_is_synthesis_page(plan("mod-small", "module")));
  EXPECT_FALSE(_is_synthesis_page(plan("guide", "module")));
}

// Page-set files are committed with the repository: they get the user's usual mode, are synced and
// replaced whole, and leave no temporary file behind, also when the write fails.
TEST(TextHelpersTest, AtomicWriteOfPageSetFiles) {
  test_support::TempDir dir;
  test_support::ScopedUmask umask(022);
  const fs::path target = dir / "memory/lorebook/main/digests.json";
  _atomic_write(target, "{}");
  _atomic_write(target, "{\"a\": 1}");
  EXPECT_EQ(read_file(target), "{\"a\": 1}");
  EXPECT_EQ(test_support::mode_of(target.c_str()), 0644);
  EXPECT_EQ(names_in(target.parent_path()), Texts{"digests.json"});

  const fs::path blocked = dir / "blocked.json";
  write_file(blocked / "inside", "a directory stands where the file should go");
  EXPECT_THROW(_atomic_write(blocked, "x"), std::system_error);
  Texts left = names_in(dir.path());
  EXPECT_EQ(left, (Texts{"blocked.json", "memory"}));
}

// --- the documented source surface and file facts ---------------------------------------------------

TEST(SurfaceTest, EmptyIndexGivesEmptyListsAndNoWarning) {
  IndexedRepo repo;
  repo.index();
  auto smith = builder_for(repo);
  LogCapture log(kLogger);
  EXPECT_TRUE(smith->_source_files().empty());
  EXPECT_TRUE(smith->_production_paths().empty());
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(smith->_size_scale(), 0.5);
}

TEST(SurfaceTest, SteeringExclusionsAndTestCodeLeaveTheSurface) {
  IndexedRepo repo;
  repo.write("src/app.py", "def app():\n    return 1\n")
      .write("src/gen/client.py", "def client():\n    return 1\n")
      .write("src/gen.py", "def gen():\n    return 1\n")
      .write("src/generated/x.py", "def x():\n    return 1\n")
      .write("src/user_test.go", "package src\n")
      .write("tests/test_app.py", "def test_app():\n    assert True\n")
      .write("memory/lorebook/steering.yaml", "exclude_paths: [src/gen]\n")
      .index();
  auto smith = builder_for(repo);
  std::tie(BuildStateAccess::of(*smith)._steering, BuildStateAccess::of(*smith)._steering_hash) =
      smith->_load_steering();
  Texts listed;
  for (const Json& entry : smith->_source_files()) listed.push_back(entry["path"]);
  EXPECT_EQ(listed, (Texts{"src/app.py", "src/gen.py", "src/generated/x.py", "src/user_test.go",
                           "tests/test_app.py"}));
  EXPECT_EQ(smith->_production_paths(), (Texts{"src/app.py", "src/gen.py", "src/generated/x.py"}));
  EXPECT_EQ(smith->_test_files(), (Texts{"src/user_test.go", "tests/test_app.py"}));
  // The same list objects for every caller of one build.
  EXPECT_EQ(&smith->_production_paths(), &smith->_production_paths());

  auto with_tests = builder_for(repo, "main", {{"include_tests", true}});
  std::tie(BuildStateAccess::of(*with_tests)._steering, BuildStateAccess::of(*with_tests)._steering_hash) =
      with_tests->_load_steering();
  EXPECT_EQ(with_tests->_production_paths(), listed);
}

TEST(SurfaceTest, OnlyTestCodeIsDocumentedWithOneWarningPerBuild) {
  IndexedRepo repo;
  repo.write("tests/test_a.py", "def test_a():\n    assert True\n")
      .write("tests/test_b.py", "def test_b():\n    assert True\n")
      .index();
  const std::string warning =
      "wiki: every indexed source file is test code — documenting tests as modules. Set "
      "wiki.include_tests=true to make that explicit.";
  auto smith = builder_for(repo);
  LogCapture log(kLogger);
  EXPECT_EQ(smith->_production_paths(), (Texts{"tests/test_a.py", "tests/test_b.py"}));
  smith->_production_paths();
  smith->_size_scale();
  EXPECT_EQ(log.count(warning), 1);
  smith->_reset_build_state();
  smith->_production_paths();
  EXPECT_EQ(log.count(warning), 2);

  LogCapture quiet(kLogger);
  EXPECT_EQ(builder_for(repo, "main", {{"include_tests", true}})->_production_paths().size(), 2u);
  EXPECT_EQ(quiet.count(warning), 0);
}

TEST(SurfaceTest, PathFormAndDirectoryGroups) {
  EXPECT_EQ(Pagesmith::_norm("a\\b.py"), "a/b.py");
  EXPECT_EQ(Pagesmith::_norm("./A//b/"), "./A//b/");
  const auto groups = Pagesmith::_group_by_dir({"main.py", "app/x.py", "app/sub/z.py", "app/y.py"});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], std::make_pair(std::string("."), Texts{"main.py"}));
  EXPECT_EQ(groups[1], std::make_pair(std::string("app"), Texts{"app/x.py", "app/y.py"}));
  EXPECT_EQ(groups[2], std::make_pair(std::string("app/sub"), Texts{"app/sub/z.py"}));
  EXPECT_EQ(Pagesmith::_repo_rel_link("src/a.py"), "../../../../src/a.py");
}

TEST(SurfaceTest, SourceHashesComeFromTheIndexInPathForm) {
  IndexedRepo repo;
  repo.write("app/a.py", "def a():\n    return 1\n").write("app/b.py", "def b():\n    return 2\n").index();
  auto smith = builder_for(repo);
  const auto hashes = smith->_source_hashes({"app\\b.py", "missing.py", "app/a.py", "app/b.py"});
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].first, "app/b.py");
  EXPECT_EQ(hashes[0].second, repo.repo().get_file_by_path("app/b.py")->content_hash());
  EXPECT_EQ(hashes[1].first, "app/a.py");
}

TEST(SurfaceTest, FileHashTranslatesLineEndsAndIsCapped) {
  IndexedRepo repo;
  repo.write("lf.txt", "a\nb\n").write("crlf.txt", "a\r\nb\r\n").write("cr.txt", "a\rb\r");
  repo.write("bad.txt", "\xff\xfe").write("big.txt", std::string(2 * 1024 * 1024, 'x'));
  config::IndexConfig one_megabyte;
  one_megabyte.set("max_file_size_mb", 1);
  auto smith = builder_for(repo, "main", Json::object(), one_megabyte);
  const std::string hash = smith->_file_hash(repo.root() / "lf.txt");
  EXPECT_EQ(hash, _text_hash("a\nb\n"));
  EXPECT_EQ(smith->_file_hash(repo.root() / "crlf.txt"), hash);
  EXPECT_EQ(smith->_file_hash(repo.root() / "cr.txt"), hash);
  EXPECT_EQ(smith->_file_hash(repo.root() / "missing.txt"), "");
  EXPECT_EQ(smith->_file_hash(repo.root()), "");
  EXPECT_EQ(smith->_file_hash(repo.root() / "big.txt"), "");
  EXPECT_THROW(smith->_file_hash(repo.root() / "bad.txt"), utils::ValueError);
  EXPECT_EQ(builder_for(repo)->_file_hash(repo.root() / "big.txt"),
            _text_hash(std::string(2 * 1024 * 1024, 'x')));
}

TEST(SurfaceTest, ReadTextIsBoundedAndTolerant) {
  IndexedRepo repo;
  repo.write("notes.txt", "line one\r\nline two\n")
      .write("bin.dat",
             "ab\xff\xfe"
             "cd");
  repo.write("wide.txt", std::string(3000, 'x') + "€€€");
  auto smith = builder_for(repo);
  EXPECT_EQ(smith->_read_text(repo.root() / "notes.txt"), "line one\nline two\n");
  EXPECT_EQ(smith->_read_text(repo.root() / "notes.txt", 6), "line o");
  EXPECT_EQ(smith->_read_text(repo.root() / "bin.dat", 4), "ab\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(smith->_read_text(repo.root() / "missing.txt"), "");
  EXPECT_EQ(smith->_read_text(repo.root() / "wide.txt", 3002), std::string(3000, 'x') + "€€");
}

// README and manifests reach the chat model. A committed link to another file of the repository is
// followed; one to a user's file outside it is never read.
TEST(SurfaceTest, ReadmeLinkedOutsideTheRepositoryIsRefused) {
  IndexedRepo repo;
  test_support::TempDir outside;
  write_file(outside / "id_rsa", "PRIVATE KEY");
  fs::create_symlink(outside / "id_rsa", repo.root() / "README.md");
  repo.write("README.rst", "The real readme.\n");
  auto smith = builder_for(repo);
  EXPECT_EQ(smith->_find_readme(), repo.root() / "README.rst");
  EXPECT_EQ(smith->_read_text(repo.root() / "README.md"), "");

  fs::remove(repo.root() / "README.rst");
  EXPECT_EQ(smith->_find_readme(), std::nullopt);

  repo.write("docs/intro.md", "Linked inside.\n");
  fs::remove(repo.root() / "README.md");
  fs::create_symlink(repo.root() / "docs/intro.md", repo.root() / "README.md");
  ASSERT_EQ(smith->_find_readme(), repo.root() / "README.md");
  EXPECT_EQ(smith->_read_text(*smith->_find_readme()), "Linked inside.\n");
}

// Text bound for the chat model is redacted before it is cut, so a secret across the cut is not
// handed out in part either.
TEST(SurfaceTest, ReadmeForTheModelIsRedacted) {
  IndexedRepo repo;
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
  repo.write("README.md", "# Demo\n\naws_key = \"" + key + "\"\nUse it well.\n");
  auto smith = builder_for(repo);
  const std::string whole = smith->_read_redacted(*smith->_find_readme());
  EXPECT_EQ(whole.find("AKIA"), std::string::npos);
  EXPECT_NE(whole.find("Use it well."), std::string::npos);
  const std::size_t key_at = utils::text::byte_to_cp(smith->_read_text(repo.root() / "README.md"),
                                                     smith->_read_text(repo.root() / "README.md").find(key));
  const std::string cut = smith->_read_redacted(repo.root() / "README.md", key_at + 8);
  EXPECT_EQ(cut.find("AKIAIOSF"), std::string::npos) << cut;
}

TEST(SurfaceTest, ReadmeCandidatesInOrder) {
  IndexedRepo repo;
  auto smith = builder_for(repo);
  repo.write("Readme.md", "odd case");
  EXPECT_EQ(smith->_find_readme(), std::nullopt);
  repo.write("readme.md", "lower");
  EXPECT_EQ(smith->_find_readme(), repo.root() / "readme.md");
  repo.write("README.rst", "rst");
  EXPECT_EQ(smith->_find_readme(), repo.root() / "README.rst");
  fs::create_directories(repo.root() / "README.md");
  EXPECT_EQ(smith->_find_readme(), repo.root() / "README.rst");
}

TEST(SurfaceTest, GitCommitOrNothing) {
  IndexedRepo plain;
  EXPECT_EQ(builder_for(plain)->_git_commit(), "");
  IndexedRepo git(true);
  git.write("a.py", "x = 1\n");
  const std::string commit = git.commit("first");
  EXPECT_EQ(builder_for(git)->_git_commit(), commit);
}

// --- the grounding budget ---------------------------------------------------------------------------

TEST(BudgetTest, ScaleFollowsTheProductionSurfaceOnly) {
  struct Case {
    int production;
    int tests;
    bool include_tests;
    double scale;
  };
  for (const Case& c : std::vector<Case>{{24, 0, false, 0.5},
                                         {25, 0, false, 0.75},
                                         {149, 0, false, 0.75},
                                         {150, 0, false, 1.0},
                                         {20, 140, false, 0.5},
                                         {20, 140, true, 1.0}}) {
    IndexedRepo repo;
    for (int i = 0; i < c.production; ++i) repo.write("app/m" + std::to_string(i) + ".py", "x = 1\n");
    for (int i = 0; i < c.tests; ++i) repo.write("tests/test_" + std::to_string(i) + ".py", "x = 1\n");
    repo.index();
    EXPECT_EQ(builder_for(repo, "main", {{"include_tests", c.include_tests}})->_size_scale(), c.scale)
        << c.production << " + " << c.tests;
  }
}

TEST(BudgetTest, AnswerBudgetScalesWithAFloor) {
  IndexedRepo repo;
  struct Case {
    int configured;
    double scale;
    std::int64_t budget;
  };
  for (const Case& c : std::vector<Case>{{16000, 0.5, 8000},
                                         {16000, 0.75, 12000},
                                         {16000, 1.0, 16000},
                                         {1500, 0.5, 1000},
                                         {1500, 0.75, 1125},
                                         {1001, 0.75, 1000},
                                         {0, 1.0, 1000}}) {
    auto smith = builder_for(repo, "main", {{"answer_token_budget", c.configured}});
    EXPECT_EQ(smith->_answer_budget(), std::max<std::int64_t>(c.configured, 1000)) << "before any scale";
    BuildStateAccess::of(*smith)._budget_scale = c.scale;
    EXPECT_EQ(smith->_answer_budget(), c.budget) << c.configured << " x " << c.scale;
  }
}

TEST(BudgetTest, CutCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::int64_t budget;
    std::string expected;
  };
  const std::string euros = utils::text::replace(std::string(4004, 'x'), "x", "€");
  for (const Case& c : std::vector<Case>{{"", 0, ""},
                                         {"", 5, ""},
                                         {"abc", 0, ""},
                                         {std::string(4000, 'a'), 1000, std::string(4000, 'a')},
                                         {std::string(4003, 'a'), 1000, std::string(4003, 'a')},
                                         {std::string(4004, 'a'), 1000, std::string(4000, 'a')},
                                         {euros, 1000, utils::text::cp_cut(euros, 4000)}}) {
    EXPECT_EQ(Pagesmith::_truncate_to_tokens(c.text, c.budget), c.expected)
        << c.text.size() << "/" << c.budget;
  }
}

// --- repository feature probes -------------------------------------------------------------------------

TEST(ProbesTest, EntryFunctionsAndErrorClasses) {
  struct Case {
    std::string path;
    std::string source;
    bool main_entry;
    bool exceptions;
  };
  for (const Case& c : std::vector<Case>{
           {"app/core.py", "def main():\n    return 0\n", true, false},
           {"app/core.py", "def Main():\n    return 0\n", false, false},
           {"app/core.js", "class Runner {\n  main() {\n    return 0;\n  }\n}\n", false, false},
           {"app/core.py", "class ParseError(Exception):\n    pass\n", false, true},
           {"app/core.py", "class ParseException(Exception):\n    pass\n", false, true},
           {"app/core.py", "class ErrorHandler:\n    pass\n", false, false},
       }) {
    IndexedRepo repo;
    repo.write(c.path, c.source).index();
    auto smith = builder_for(repo);
    EXPECT_EQ(smith->_has_main_entry(), c.main_entry) << c.source;
    EXPECT_EQ(smith->_has_exceptions(), c.exceptions) << c.source;
  }
}

TEST(ProbesTest, ConfigurationFilesFromTheSourceList) {
  IndexedRepo repo;
  for (const char* path : {"Config/settings.py", "app/config/db.py", "src/Settings.py", "app/Config/db.py",
                           "app/myconfig/db.py", "app/core.py", "config.py"}) {
    repo.write(path, "X = 1\n");
  }
  repo.index();
  EXPECT_EQ(builder_for(repo)->_config_files(),
            (Texts{"Config/settings.py", "app/config/db.py", "config.py", "src/Settings.py"}));
}

TEST(ProbesTest, ManifestsAtTheRootOnlyInsideTheRepository) {
  IndexedRepo repo;
  test_support::TempDir outside;
  write_file(outside / "secrets.toml", "token = 'x'\n");
  repo.write("Cargo.toml", "[package]\n").write("Makefile", "all:\n").write("package.json", "{}\n");
  repo.write("sub/go.mod", "module x\n").write("deps/requirements.txt", "flask\n");
  fs::create_directories(repo.root() / "pom.xml");
  fs::create_symlink(outside / "secrets.toml", repo.root() / "pyproject.toml");
  fs::create_symlink(repo.root() / "deps/requirements.txt", repo.root() / "requirements.txt");
  fs::create_symlink(repo.root() / "gone", repo.root() / "setup.py");
  auto smith = builder_for(repo);
  const Texts expected{"Cargo.toml", "package.json", "requirements.txt"};
  EXPECT_EQ(smith->_manifest_files(), expected);
  repo.write("go.mod", "module y\n");
  EXPECT_EQ(smith->_manifest_files(), expected) << "cached for the build";
  smith->_reset_build_state();
  EXPECT_EQ(smith->_manifest_files(), (Texts{"Cargo.toml", "go.mod", "package.json", "requirements.txt"}));
}

// The probes on their own, over the facts of a real index: the manifests and the endpoint answer are
// looked for once per build, the rest at every ask.
TEST(ProbesTest, ProbesKeepTheirBuildAnswersUntilReset) {
  IndexedRepo repo;
  repo.write("app/main.py", "def main():\n    return 1\n")
      .write("app/config.py", "DEBUG = True\n")
      .write("tests/test_main.py", "def test_main():\n    assert True\n")
      .write("go.mod", "module example\n")
      .index();
  IndexFacts facts(repo.repo(), false, nullptr);
  RepositoryProbes probes(repo.repo(), facts, repo.root());
  EXPECT_FALSE(probes.held().manifest_files || probes.held().has_endpoints);
  EXPECT_EQ(probes.manifest_files(), Texts{"go.mod"});
  EXPECT_FALSE(probes.has_endpoints());
  EXPECT_TRUE(probes.held().manifest_files && probes.held().has_endpoints);
  EXPECT_EQ(probes.config_files(), Texts{"app/config.py"});
  EXPECT_EQ(probes.test_files(), Texts{"tests/test_main.py"});
  EXPECT_TRUE(probes.has_main_entry());
  EXPECT_FALSE(probes.has_exceptions());

  repo.write("package.json", "{}\n");
  EXPECT_EQ(probes.manifest_files(), Texts{"go.mod"}) << "looked for once per build";
  probes.reset();
  EXPECT_EQ(probes.manifest_files(), (Texts{"go.mod", "package.json"}));
}

TEST(ProbesTest, MissingRootHasNoManifestsForTheBuild) {
  IndexedRepo repo;
  auto smith = std::make_unique<Pagesmith>(repo.repo(), repo.root() / "nowhere", "main", nullptr, nullptr,
                                           wiki(), config::GenerationConfig());
  EXPECT_TRUE(smith->_manifest_files().empty());
  EXPECT_TRUE(smith->probes().held().manifest_files);
}

TEST(ProbesTest, EndpointsAreAskedOncePerBuild) {
  IndexedRepo repo;
  repo.write("app/core.py", "def run():\n    return 1\n").index();
  auto smith = builder_for(repo);
  EXPECT_FALSE(smith->_has_endpoints());
  ASSERT_TRUE(smith->probes().held().has_endpoints);
  smith->probes().assume_has_endpoints(true);
  EXPECT_TRUE(smith->_has_endpoints()) << "the cached answer stands for the build";
}

// --- file dependency analytics --------------------------------------------------------------------------

TEST(AnalyticsTest, SubsystemLabels) {
  struct Case {
    std::string path;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{"src/pkg/file.py", "core"},
                                         {"src/file.py", "core"},
                                         {"lib/src/pkg/mod.py", "core"},
                                         {"src/pkg/sub/file.py", "sub"},
                                         {"pkg/mod/file.py", "mod"},
                                         {"setup.py", "root"},
                                         {"./setup.py", "root"},
                                         {"src", "root"},
                                         {"", "root"},
                                         {"a//b.py", "a"},
                                         {"tests/src/x.py", "core"},
                                         {"Src/pkg/f.py", "pkg"},
                                         {"a\\b\\c.py", "root"}}) {
    EXPECT_EQ(Pagesmith::_subsystem(c.path), c.label) << c.path;
  }
}

// A small repository whose files depend on each other through imports: a -> b -> c, and a test that
// depends on c, which must not count.
IndexedRepo& chain_repo(IndexedRepo& repo) {
  repo.write("pkg/alpha/a.py", "from pkg.beta.b import middle\n\n\ndef top():\n    return middle()\n")
      .write("pkg/beta/b.py", "from pkg.gamma.c import bottom\n\n\ndef middle():\n    return bottom()\n")
      .write("pkg/gamma/c.py", "def bottom():\n    return 1\n")
      .write("tests/test_c.py",
             "from pkg.gamma.c import bottom\n\n\ndef test_bottom():\n    assert bottom() == 1\n")
      .index();
  return repo;
}

TEST(AnalyticsTest, DependentsEdgesAndRanksOfAChain) {
  IndexedRepo repo;
  chain_repo(repo);
  auto smith = builder_for(repo);
  const auto& dependents = smith->_file_dependents_map();
  ASSERT_EQ(dependents.size(), 3u);
  EXPECT_EQ(dependents.at("pkg/gamma/c.py"), Texts{"pkg/beta/b.py"});
  EXPECT_EQ(dependents.at("pkg/beta/b.py"), Texts{"pkg/alpha/a.py"});
  EXPECT_TRUE(dependents.at("pkg/alpha/a.py").empty());

  EXPECT_EQ(smith->_module_edges(),
            (std::set<std::pair<std::string, std::string>>{{"alpha", "beta"}, {"beta", "gamma"}}));

  const auto& ranks = smith->_file_pagerank();
  EXPECT_NEAR(ranks.at("pkg/alpha/a.py"), 0.1844168755, 1e-9);
  EXPECT_NEAR(ranks.at("pkg/beta/b.py"), 0.3411710065, 1e-9);
  EXPECT_NEAR(ranks.at("pkg/gamma/c.py"), 0.4744121180, 1e-9);
}

// The ranks are a pure function of the index: every builder, and every build of one builder, gets the
// same scores to the last bit, whatever order the files were met in.
TEST(AnalyticsTest, RanksAreTheSameOnEveryRun) {
  IndexedRepo repo;
  repo.write("core/base.py", "def base():\n    return 1\n");
  for (const char* name : {"one", "two", "three", "four", "five"}) {
    repo.write(std::string("users/") + name + ".py",
               "from core.base import base\n\n\ndef " + std::string(name) + "():\n    return base()\n");
  }
  repo.index();
  auto first = builder_for(repo);
  const std::map<std::string, double> ranks = first->_file_pagerank();
  ASSERT_EQ(ranks.size(), 6u);
  first->_reset_build_state();
  EXPECT_EQ(first->_file_pagerank(), ranks);
  EXPECT_EQ(builder_for(repo)->_file_pagerank(), ranks);
  double total = 0.0;
  for (const auto& [path, score] : ranks) {
    EXPECT_GE(score, 0.15 / 6);
    total += score;
  }
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_GT(ranks.at("core/base.py"), ranks.at("users/one.py"));
  EXPECT_EQ(ranks.at("users/one.py"), ranks.at("users/five.py"));
}

TEST(AnalyticsTest, NoProductionFilesGiveEmptyCachedResults) {
  IndexedRepo repo;
  repo.index();
  auto smith = builder_for(repo);
  EXPECT_TRUE(smith->_file_pagerank().empty());
  EXPECT_TRUE(smith->_module_edges().empty());
  EXPECT_TRUE(smith->facts().held().file_pagerank);
}

// --- secrets and block failures ------------------------------------------------------------------------

TEST(GroundingGuardsTest, RedactRemovesSecretsBeforeTheModelSeesThem) {
  IndexedRepo repo;
  auto smith = builder_for(repo);
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
  const std::string redacted = smith->_redact("aws_key = \"" + key + "\"\nplain text\n");
  EXPECT_EQ(redacted.find(key), std::string::npos);
  EXPECT_NE(redacted.find("plain text"), std::string::npos);
}

TEST(GroundingGuardsTest, OneWarningPerBlockKindPerBuild) {
  IndexedRepo repo;
  auto smith = builder_for(repo);
  LogCapture log(kLogger);
  const std::runtime_error failure("index gone");
  smith->_warn_block_failure("churn", failure);
  smith->_warn_block_failure("churn", failure);
  smith->_warn_block_failure("tests", failure);
  EXPECT_EQ(warnings_of(log).size(), 2u);
  EXPECT_NE(warnings_of(log)[0].find("churn"), std::string::npos);
  EXPECT_NE(warnings_of(log)[0].find("index gone"), std::string::npos);
  smith->_reset_build_state();
  smith->_warn_block_failure("churn", failure);
  EXPECT_EQ(warnings_of(log).size(), 3u);
  EXPECT_EQ(log.entries().size(), 4u) << "the repeat is logged at debug level";
}

}  // namespace
}  // namespace halvet_mordane::workers
