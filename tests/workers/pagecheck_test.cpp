// The documentation lint over real page sets: page rows in a real index, page files on disk beside
// real indexed source files, and loopback chat and decision servers for the model tier.

#include "halvet_mordane/workers/pagecheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/text.h"
#include "support/chat_server.h"
#include "support/decision_server.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

using Json = nlohmann::ordered_json;
using Paths = std::set<std::string>;

// A discarded level or hash leaves its key out of the row altogether, while nullptr stores the key
// with a null value. The two are separate cases for documented_source_paths, so this helper must
// not fold one into the other. The page id is fixed because these tests compare paths, not ids.
Json row(const Json& level, const Json& content_hash, const Json& source_files) {
  Json page = {{"page_id", "p"}, {"source_files", source_files}};
  if (!level.is_discarded()) page["level"] = level;
  if (!content_hash.is_discarded()) page["content_hash"] = content_hash;
  return page;
}

// Marker for "leave this key out". It has to be a discarded value and not null, because null is
// itself one of the inputs under test. cite() further down takes the same marker.
const Json kAbsent = Json(Json::value_t::discarded);

TEST(DocumentedSourcePathsTest, OnlyWrittenPagesThatAreNoNotesCount) {
  struct Case {
    std::string name;
    Json page;
    Paths documented;
  };
  // Each case varies one thing against the plain module page. A page counts as written when its
  // hash is non-empty, so an empty, null or absent hash documents nothing. An absent, empty or
  // null level still counts, and only the level "note" rules a page out. Paths come back with
  // forward slashes, and a null file list yields an empty set.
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
  // The second page spells src/a.py with a backslash, so the union holds it once only if paths are
  // normalised before they enter the set. src/d.py belongs to a note and src/e.py to a row with an
  // empty hash, which leaves a, b and c.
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

namespace halvet_mordane::workers::pagecheck {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;
using storage::WikiPageFields;
using test_support::ChatReply;
using test_support::ChatServer;
using test_support::DecisionServer;
using test_support::IndexedRepo;
using test_support::LogCapture;

// The tests hand this name to LogCapture. It has to match the name the lint logs under, or the
// checks that expect an empty log would hold for the wrong reason.
constexpr const char* kLogger = "halvet_mordane.workers.pagecheck";

// A repository with indexed source files and the page set of branch "main" below
// memory/lorebook/main. Page files are written after indexing, so the index holds only the sources.
class PageSet {
 public:
  // This only computes the path. The page-set directory does not exist until a page file is
  // written or a test creates it, which matters to tests that link to it.
  PageSet() : wiki_dir(repo.root() / "memory/lorebook/main") {}

  // Puts a file into the repository's working tree without indexing it, so index() has to follow
  // the last source() call. The default content is a single line, and the citation-line test
  // relies on src/b.py having just that one.
  PageSet& source(const std::string& relative, const std::string& content = "x = 1\n") {
    repo.write(relative, content);
    return *this;
  }
  PageSet& index() {
    repo.index();
    return *this;
  }
  // A page row and, unless `body` is nothing, its file at pages/<id>.md (or `fields.rel_path`).
  PageSet& page(const std::string& id, WikiPageFields fields = {},
                const std::optional<std::string>& body = std::string("# page\n"),
                const std::string& title = "") {
    // An empty rel_path is taken as "use the default", so a row whose stored path really is empty
    // cannot be made here. The test that needs one calls upsert_wiki_page directly.
    if (fields.rel_path.empty()) fields.rel_path = "pages/" + id + ".md";
    // Rows count as written pages by default. Only an unset hash is filled in: a test that passes
    // an empty string keeps it and gets a skeleton row.
    if (!fields.content_hash) fields.content_hash = "h-" + id;
    repo.repo().upsert_wiki_page("main", id, title.empty() ? "Title " + id : title, fields);
    // With no body the row exists and its file does not, which is the state the missing-page-file
    // check looks for. Some tests then put a symlink or a pipe at that path themselves.
    if (body) test_support::write_file(wiki_dir / fields.rel_path, *body);
    return *this;
  }
  // Reads the index anew on each call, so rows fetched before a later page() call do not include
  // that page. The order is the index's own, not the order in which the pages were added.
  std::vector<Json> rows() { return repo.repo().get_wiki_pages("main"); }
  // at() throws for a path the index does not hold, so a misspelt path stops the test instead of
  // passing on an empty hash that would make a page look stale.
  std::string hash_of(const std::string& path) { return repo.repo().get_file_content_hashes().at(path); }
  Json lint(const LintOptions& options = {}) {
    return lint_wiki(repo.repo(), "main", wiki_dir, repo.root(), options);
  }

  // Must stay declared before wiki_dir: members are initialised in declaration order, and wiki_dir
  // is computed from repo.root().
  IndexedRepo repo;
  fs::path wiki_dir;
};

// Builds findings p0, p1, ... with details d0, d1, ... so that a test can tell from the number
// which entries survived the cap and in what order.
std::vector<Json> numbered(const std::string& severity, const std::string& kind, int count) {
  std::vector<Json> items;
  for (int i = 0; i < count; ++i)
    items.push_back(
        _finding(severity, kind, Json::array({"p" + std::to_string(i)}), "d" + std::to_string(i)));
  return items;
}

// Keeps order and repeats, so comparing the result checks both how many findings of a kind there
// are and where they stand.
Texts kinds_of(const std::vector<Json>& findings) {
  Texts kinds;
  for (const Json& finding : findings) kinds.push_back(finding["kind"].get<std::string>());
  return kinds;
}

Texts details_of(const std::vector<Json>& findings) {
  Texts details;
  for (const Json& finding : findings) details.push_back(finding["detail"].get<std::string>());
  return details;
}

// Takes a whole lint report where the overload above takes a bare list. The report must have a
// "findings" array.
Texts kinds_of(const Json& report) {
  return kinds_of(report["findings"].get<std::vector<Json>>());
}

// --- findings and shared operations ----------------------------------------------------------------------

TEST(LintFindingsTest, FindingKeepsItsFourKeysInOrder) {
  const Json finding = _finding("low", "orphan-page", Json::array({"a"}), "text");
  // Compared as dumped text because ordered_json keeps insertion order. A comparison key by key
  // would not notice the keys changing places.
  EXPECT_EQ(finding.dump(), R"({"severity":"low","kind":"orphan-page","pages":["a"],"detail":"text"})");
}

TEST(LintFindingsTest, CapKeepsTwentyFiveAndRollsUpTheRest) {
  // Exactly 25 findings is the boundary: the list comes back unchanged, with no rollup entry.
  EXPECT_EQ(_cap(numbered("low", "orphan-page", 25), "orphan-page"), numbered("low", "orphan-page", 25));
  EXPECT_TRUE(_cap({}, "orphan-page").empty());

  // One finding over the limit: the first 25 stay and the 26th is replaced by a rollup saying "1
  // more". The result therefore still has 26 entries, and the rollup names no pages because it
  // stands for several findings.
  const std::vector<Json> capped = _cap(numbered("low", "orphan-page", 26), "orphan-page");
  ASSERT_EQ(capped.size(), 26u);
  EXPECT_EQ(capped[24]["detail"], "d24");
  EXPECT_EQ(capped[25],
            _finding("low", "orphan-page", Json::array(), "...and 1 more 'orphan-page' findings (capped)."));

  // Model findings share one cap; the rollup takes the first finding's severity and the given kind.
  std::vector<Json> model = numbered("medium", "duplication", 10);
  // 20 contradictions followed by 10 duplications make 30. The cap keeps the 20 and the first 5
  // duplications, and the rollup counts the remaining 5 under the kind passed in, although the
  // dropped findings are duplications.
  std::vector<Json> first = numbered("high", "contradiction", 20);
  first.insert(first.end(), model.begin(), model.end());
  const std::vector<Json> rolled = _cap(first, "contradiction");
  ASSERT_EQ(rolled.size(), 26u);
  EXPECT_EQ(rolled[25]["severity"], "high");
  EXPECT_EQ(rolled[25]["kind"], "contradiction");
  EXPECT_EQ(rolled[25]["pages"], Json::array());
  EXPECT_EQ(rolled[25]["detail"], "...and 5 more 'contradiction' findings (capped).");
}

// Lower ranks sort first, so "high" leads a report. Matching is exact: "HIGH" and the empty string
// get rank 3 and would sort after "low". _norm turns backslashes into slashes and leaves a leading
// "./", a trailing slash and letter case alone, so callers cannot count on it for full path
// normalisation.
TEST(LintFindingsTest, SeverityRankAndPathNormalisation) {
  EXPECT_EQ(severity_rank("high"), 0);
  EXPECT_EQ(severity_rank("medium"), 1);
  EXPECT_EQ(severity_rank("low"), 2);
  EXPECT_EQ(severity_rank("HIGH"), 3);
  EXPECT_EQ(severity_rank(""), 3);
  EXPECT_EQ(_norm("src\\win\\a.py"), "src/win/a.py");
  EXPECT_EQ(_norm("./a.py"), "./a.py");
  EXPECT_EQ(_norm("Src/"), "Src/");
}

// An opening fence hides the text up to the next fence line of either kind, so a block opened with
// backticks may be closed by tildes. A fence that never closes hides the rest of the text. Inline
// code is kept, and links inside it are therefore still checked. Lines are joined again with \n,
// and the final line break is lost.
TEST(LintFindingsTest, StripFencesDropsFencedBlocksOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The last case shows that a vertical tab and the Unicode line separator also end a line. Its
  // literal is split into pieces because a hex escape takes in as many hex digits as follow:
  // "\x0b" joined to "b" would read as one longer escape.
  for (const Case& c : std::vector<Case>{
           {"a\n```\n[x](y.md)\n```\nb", "a\nb"},
           {"a\n```py\ncode\n", "a"},
           {"a\n```\ncode\n~~~\nb", "a\nb"},
           {"a\r\nb\rc\n", "a\nb\nc"},
           {"  ~~~~ info\nhidden\n  ```\nshown `[l](x.md)`", "shown `[l](x.md)`"},
           {"no fence\n", "no fence"},
           {"", ""},
           {"a\x0b"
            "b\xe2\x80\xa8"
            "c",
            "a\nb\nc"},
       }) {
    EXPECT_EQ(_strip_fences(c.text), c.expected) << c.text;
  }
}

// --- lint context -------------------------------------------------------------------------------------

TEST(LintContextTest, ExactCaseLookupNeverLeavesTheRepository) {
  PageSet set;
  set.source("src/cli.py").index();
  test_support::TempDir outside;
  test_support::write_file(outside / "secret.txt", "s");
  // Three links are set up: a directory link leaving the repository, a directory link to src
  // inside it, and a file link beside its target. The lookup refuses them all, so a link is
  // rejected even where its target would have been acceptable.
  fs::create_directory_symlink(outside.path(), set.repo.root() / "linked");
  fs::create_directory_symlink("src", set.repo.root() / "alias");
  fs::create_symlink("cli.py", set.repo.root() / "src/alias.py");
  _LintContext ctx(set.repo.repo(), set.repo.root());

  struct Case {
    std::string path;
    bool exists;
  };
  // The empty path and "." stand for the root and exist. Repeated slashes, a trailing slash and a
  // leading "./" are tolerated, but ".." is refused even in src/../src/cli.py, which names a real
  // file. Letter case is compared exactly, so src/CLI.py is absent on a file system that ignores
  // case too. Backslashes are not converted here.
  for (const Case& c : std::vector<Case>{
           {"src/cli.py", true},
           {"src/CLI.py", false},
           {"Src/cli.py", false},
           {"src", true},
           {"src/", true},
           {"./src//cli.py", true},
           {"", true},
           {".", true},
           {"src/cli.py/x", false},
           {"src\\cli.py", false},
           {"/etc/hosts", false},
           {"C:/src/cli.py", false},
           {"src/a:b.py", false},
           {"src/../src/cli.py", false},
           {"linked/secret.txt", false},
           {"linked", false},
           {"alias/cli.py", false},
           {"src/alias.py", false},
       }) {
    EXPECT_EQ(ctx.repo_file_exists(c.path), c.exists) << c.path;
  }
  // Refused paths touch no directory; each directory walked is listed once.
  EXPECT_FALSE(ctx._entries_cache.contains("/etc"));
  // The listing cache is keyed by the directory's full path as a string, not by the relative path
  // that was asked for.
  EXPECT_EQ(ctx._entries_cache.count((set.repo.root() / "src").string()), 1u);
}

TEST(LintContextTest, AnswersComeFromTheMemoForThePass) {
  PageSet set;
  set.source("src/cli.py").index();
  _LintContext ctx(set.repo.repo(), set.repo.root());
  EXPECT_FALSE(ctx.repo_file_exists("src/new.py"));
  test_support::write_file(set.repo.root() / "src/new.py", "y = 2\n");
  EXPECT_FALSE(ctx.repo_file_exists("src/new.py"));
  EXPECT_FALSE(ctx.repo_file_exists("./src/new.py"));  // its own entry, but the listing is memoised too
  // The two spellings of the path take an entry each, since the answer is stored under the string
  // as given. A context is therefore a snapshot: a test that changes the disk or the index and
  // wants to see the change has to build a new one.
  EXPECT_EQ(ctx._exists_cache.size(), 2u);
}

TEST(LintContextTest, SteeringAndProductionSurface) {
  PageSet set;
  set.source("src/app.py")
      .source("src/vendor/lib.py")
      .source("tests/test_app.py")
      .source("README.md", "# r\n");
  // The prefix '//' loses its slashes and ends up as an empty string. An empty prefix has to match
  // nothing, or it would exclude the whole repository; the x.py case below checks that.
  set.source("memory/lorebook/steering.yaml", "exclude_paths: [src/vendor, '//']\n").index();

  _LintContext ctx(set.repo.repo(), set.repo.root());
  EXPECT_EQ(ctx.exclude_paths, (Texts{"src/vendor", ""}));
  EXPECT_FALSE(ctx.steering_hash.empty());
  // The source surface leaves out test files and the README although both are in the index. The
  // steering exclusions are not applied here: src/vendor/lib.py is still present, and callers ask
  // is_excluded() separately.
  EXPECT_EQ(ctx.indexed_source_paths, (std::set<std::string>{"src/app.py", "src/vendor/lib.py"}));
  EXPECT_TRUE(ctx.indexed_hashes.contains("tests/test_app.py"));
  EXPECT_TRUE(ctx.indexed_hashes.contains("README.md"));
  // A prefix matches whole path components. src/vendor covers itself and src/vendor/x.py, but not
  // src/vendorx.py, which merely starts with the same letters, and not its parent src.
  for (const auto& [path, excluded] : std::vector<std::pair<std::string, bool>>{{"src/vendor", true},
                                                                                {"src/vendor/x.py", true},
                                                                                {"src/vendorx.py", false},
                                                                                {"src", false},
                                                                                {"x.py", false}}) {
    EXPECT_EQ(ctx.is_excluded(path), excluded) << path;
  }

  // With steering switched off the hash is empty, the same value that stands for "no steering" in
  // the staleness check, so the file on disk is ignored completely.
  _LintContext plain(set.repo.repo(), set.repo.root(), {.steering_enabled = false, .include_tests = true});
  EXPECT_TRUE(plain.exclude_paths.empty());
  EXPECT_EQ(plain.steering_hash, "");
  EXPECT_TRUE(plain.indexed_source_paths.contains("tests/test_app.py"));
}

// Test files are normally kept out of the source surface. When the repository has nothing else
// they stay in, because the surface would otherwise be empty and the checks built on it would have
// nothing to compare.
TEST(LintContextTest, OnlyTestFilesStayInTheSurface) {
  PageSet set;
  set.source("tests/test_a.py").source("tests/test_b.py").index();
  _LintContext ctx(set.repo.repo(), set.repo.root());
  EXPECT_EQ(ctx.indexed_source_paths, (std::set<std::string>{"tests/test_a.py", "tests/test_b.py"}));
}

// --- link check -------------------------------------------------------------------------------------------

TEST(LinkCheckTest, PageLinksAndRepositoryLinks) {
  PageSet set;
  set.source("src/App.py").source("src/util.py").index();
  // "gone" has a row but no file. Links to it must not be reported as broken: the link check goes
  // by the set of known page paths, and the missing file is a separate finding.
  set.page("other").page("gone", {}, std::nullopt);
  _LintContext ctx(set.repo.repo(), set.repo.root());

  struct Case {
    std::string link;
    Texts details;  // "" for none
  };
  const std::string missing_app = "links to repo file 'src/app.py' which no longer exists.";
  for (const Case& c : std::vector<Case>{
           {"[o](other.md#setup)", {}},
           {"[o](Other.md)", {"links to wiki page 'pages/Other.md' which does not exist."}},
           {"[r](../README.md)", {}},
           {"[r](README.md)", {"links to wiki page 'pages/README.md' which does not exist."}},
           {"[o](/pages/other.md)", {"links to wiki page '/pages/other.md' which does not exist."}},
           {"[g](gone.md)", {}},
           {"![c](./img/chart.png)", {}},
           {"[w](https://example.com/x.md) [m](mailto:a@b.c)", {}},
           {"[w](HTTP://example.com/x.md)",
            {"links to wiki page 'pages/HTTP:/example.com/x.md' which does not exist."}},
           {"[s](../../../../src/util.py)", {}},
           {"[s](../../../../src/app.py)", {missing_app}},
           {"[s](../../../../src/App.py)", {}},
           {"[x](../../../../../outside.txt)",
            {"links to '../../../../../outside.txt', which points outside the repository."}},
           {"[d](../../../../src/) [root](../../../..)", {}},
           {"[old](../..old.md)",
            {"links to repo file 'memory/lorebook/main/..old.md' which no longer exists."}},
           {"[t](other.md \"title\") [sp](my page.md) [a](#usage)", {}},
           {"`[c](missing.md)`", {"links to wiki page 'pages/missing.md' which does not exist."}},
           {"[x](nope.md) [x](nope.md)",
            {"links to wiki page 'pages/nope.md' which does not exist.",
             "links to wiki page 'pages/nope.md' which does not exist."}},
       }) {
    const PageTexts texts = {{"a", _strip_fences(c.link)}};
    const std::vector<Json> rows = {{{"page_id", "a"}, {"rel_path", "pages/a.md"}}};
    // The known page paths are passed in by hand, so the result depends on this set and not on the
    // rows stored in the index.
    const std::vector<Json> found =
        _check_links(ctx, rows, texts, {"pages/other.md", "pages/gone.md"}, set.wiki_dir);
    EXPECT_EQ(details_of(found), c.details) << c.link;
    for (const Json& finding : found) EXPECT_EQ(finding["pages"], Json::array({"a"})) << c.link;
  }
}

TEST(LinkCheckTest, FencedLinksAndTheCapOrder) {
  PageSet set;
  set.source("src/a.py").index();
  _LintContext ctx(set.repo.repo(), set.repo.root());
  std::string text = "```\n[x](fenced.md)\n```\n";
  // 30 broken page links become 25 plus a rollup, and the one dead repository link follows, which
  // gives 27. Each kind is capped separately, so a flood of one cannot push the other out. The
  // fenced link is gone before the scan, so the first finding is missing0.
  for (int i = 0; i < 30; ++i) text += "[b](missing" + std::to_string(i) + ".md) ";
  text += "[r](../../../../src/none.py)";
  const std::vector<Json> rows = {{{"page_id", "a"}, {"rel_path", "pages/a.md"}}};
  const std::vector<Json> found = _check_links(ctx, rows, {{"a", _strip_fences(text)}}, {}, set.wiki_dir);
  ASSERT_EQ(found.size(), 27u);
  EXPECT_EQ(found[0]["detail"], "links to wiki page 'pages/missing0.md' which does not exist.");
  EXPECT_EQ(found[25]["detail"], "...and 5 more 'broken-page-link' findings (capped).");
  EXPECT_EQ(found[26]["kind"], "dead-repo-link");
}

TEST(LinkCheckTest, PageSetOutsideTheRepositorySkipsRepositoryLinksOnce) {
  PageSet set;
  set.source("src/a.py").index();
  test_support::TempDir elsewhere;
  _LintContext ctx(set.repo.repo(), set.repo.root());
  LogCapture log(kLogger);
  const std::vector<Json> rows = {{{"page_id", "a"}, {"rel_path", "a.md"}}};
  // Two links lead out of the page set but produce a single log message, and neither is judged,
  // because nothing relates this directory to the repository. The link to b.md stays within the
  // page set and is still checked.
  const std::vector<Json> found =
      _check_links(ctx, rows, {{"a", "[x](../gone.py) [y](../other.py) [z](b.md)"}}, {}, elsewhere.path());
  EXPECT_EQ(details_of(found), Texts{"links to wiki page 'b.md' which does not exist."});
  EXPECT_EQ(log.count("Wiki lint: wiki dir not under repo root; dead-repo-link check skipped"), 1);

  // Reached through a link, the page set still lies in the repository.
  fs::create_directories(set.wiki_dir);
  // The directory is created first so that the link has something to resolve to. Here the page
  // lies at the top of the page set, so three steps up from memory/lorebook/main reach the
  // repository root.
  fs::create_directory_symlink(set.wiki_dir, elsewhere / "wiki");
  log.clear();
  const std::vector<Json> linked =
      _check_links(ctx, rows, {{"a", "[x](../../../gone.py)"}}, {}, elsewhere / "wiki");
  EXPECT_EQ(details_of(linked), Texts{"links to repo file 'gone.py' which no longer exists."});
  EXPECT_EQ(log.entries().size(), 0u);
}

// --- citations, orphans, titles ----------------------------------------------------------------------------

Json cite(const Json& path) {
  // A discarded path gives a citation with no "path" key at all. The line range is a filler: the
  // dead-citation check these records are made for looks at the path.
  return path.is_discarded() ? Json::object() : Json{{"path", path}, {"line_start", 1}, {"line_end", 2}};
}

TEST(CitationCheckTest, CitedFilesGoneFromTheIndex) {
  PageSet set;
  set.source("src/a.py").source("tests/test_a.py").source("docs/guide.md", "# g\n").index();
  // src/b.py is cited three times and counts as one file, since the finding counts distinct paths
  // and not citations.
  set.page("one", {.citations = std::vector<Json>{cite("src/a.py"), cite("src/b.py"), cite("src/b.py"),
                                                  cite("src/b.py")}});
  // z/7.py is cited first but sorts last. The finding lists the first five paths in sorted order
  // and adds "..." for the other two. The page "five" sits on the boundary: all five are listed
  // without the dots, and its backslash path is shown with a slash.
  set.page("seven",
           {.citations = std::vector<Json>{cite("z/7.py"), cite("z/1.py"), cite("z/2.py"), cite("z/3.py"),
                                           cite("z/4.py"), cite("z/5.py"), cite("z/6.py")}});
  set.page("five", {.citations = std::vector<Json>{cite("z/1.py"), cite("z/2.py"), cite("z/3.py"),
                                                   cite("z/4.py"), cite("z\\5.py")}});
  // Citations are looked up in the whole index, so test files and documents are valid targets
  // although they are not part of the source surface. A record with a missing or empty path is
  // skipped, not reported as gone.
  set.page("fine", {.citations = std::vector<Json>{cite("tests/test_a.py"), cite("docs/guide.md"),
                                                   cite(kAbsent), cite("")}});
  set.page("case", {.citations = std::vector<Json>{cite("SRC/a.py")}});
  set.page("note", {.level = "note", .citations = std::vector<Json>{cite("src/b.py")}}, std::nullopt);
  _LintContext ctx(set.repo.repo(), set.repo.root());
  const std::vector<Json> rows = set.rows();
  const std::vector<Json> found = _check_citations(ctx, rows);
  // Keyed by page because the findings follow the index's row order, which this test does not want
  // to depend on.
  std::map<std::string, std::string> by_page;
  for (const Json& finding : found) by_page[finding["pages"][0].get<std::string>()] = finding["detail"];
  EXPECT_EQ(
      by_page,
      (std::map<std::string, std::string>{
          {"one", "cites 1 file(s) no longer in the index: src/b.py"},
          {"seven", "cites 7 file(s) no longer in the index: z/1.py, z/2.py, z/3.py, z/4.py, z/5.py..."},
          {"five", "cites 5 file(s) no longer in the index: z/1.py, z/2.py, z/3.py, z/4.py, z/5.py"},
          {"case", "cites 1 file(s) no longer in the index: SRC/a.py"},
          {"note", "cites 1 file(s) no longer in the index: src/b.py"},
      }));
  for (const Json& finding : found) EXPECT_EQ(finding["severity"], "medium");
}

TEST(CitationCheckTest, ThirtyPagesAreCappedInPageOrder) {
  std::vector<Json> rows;
  // Rows built by hand carry just the two fields the check needs and keep a known order, so p0 to
  // p24 must survive and p25 to p29 are rolled up.
  for (int i = 0; i < 30; ++i)
    rows.push_back({{"page_id", "p" + std::to_string(i)}, {"citations", Json::array({cite("gone.py")})}});
  PageSet set;
  set.source("src/a.py").index();
  _LintContext ctx(set.repo.repo(), set.repo.root());
  const std::vector<Json> found = _check_citations(ctx, rows);
  ASSERT_EQ(found.size(), 26u);
  EXPECT_EQ(found[0]["pages"], Json::array({"p0"}));
  EXPECT_EQ(found[24]["pages"], Json::array({"p24"}));
  EXPECT_EQ(found[25]["detail"], "...and 5 more 'dead-citation' findings (capped).");
}

TEST(CitationLinesCheckTest, StoredPagesCitingLinesOrSymbolsThatAreNotThere) {
  // src/a.py has three lines and defines run on lines 1-2; src/b.py has one line.
  PageSet set;
  set.source("src/a.py", "def run():\n    return 0\nX = 1\n").source("src/b.py").index();
  const auto at = [](const char* path, std::int64_t first, std::int64_t last) {
    return Json{{"path", path}, {"line_start", first}, {"line_end", last}};
  };
  set.page("fine", {.citations = std::vector<Json>{at("src/a.py", 1, 3), at("src/b.py", 0, 0)}},
           "# Fine\n\n`run` starts it [src/a.py:L1-L2].\n");
  // Six citations fail here. Four are in the text: a line past the end, a backward range, an
  // unknown file, and a valid line beside the unknown symbol `Phantom`. Two are stored records: 2
  // to 99999 and 3 to 1. The detail names the first five, text before records, and "; ..." stands
  // for the sixth.
  set.page("planted", {.citations = std::vector<Json>{at("src/a.py", 2, 99999), at("src/a.py", 3, 1)}},
           "# Planted\n\nIt ends at [src/a.py:L367]. It is [src/a.py:L3-L1]. It lives in [src/ghost.py:L1]. "
           "`Phantom` does it [src/a.py:L1].\n```\n[src/ghost.py:L9]\n```\n");
  set.page("gone-row", {.citations = std::vector<Json>{at("src/gone.py", 1, 1)}}, "# Gone\n");
  _LintContext ctx(set.repo.repo(), set.repo.root());
  const std::vector<Json> rows = set.rows();
  // Only two pages have text. "gone-row" is left out, so its stored record alone is considered,
  // and that one belongs to the dead-citation check.
  const PageTexts texts = {
      {"fine", _strip_fences("# Fine\n\n`run` starts it [src/a.py:L1-L2].\n")},
      {"planted", _strip_fences(test_support::read_file(set.wiki_dir / "pages/planted.md"))}};
  const std::vector<Json> found = check_citation_lines(ctx, rows, texts);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["kind"], "bad-citation");
  EXPECT_EQ(found[0]["severity"], "medium");
  EXPECT_EQ(found[0]["pages"], Json::array({"planted"}));
  const std::string detail = found[0]["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("has 6 citation(s) that do not match the index: ")) << detail;
  for (const char* named :
       {"[src/a.py:L367] (past the end of the file: src/a.py has 3 lines)",
        "[src/a.py:L3-L1] (range does not run forwards", "[src/ghost.py:L1] (file not in",
        "[src/a.py:L1] (symbol not in the index", "record src/a.py:L2-L99999 (past the end", "; ..."})
    EXPECT_NE(detail.find(named), std::string::npos) << named;
  // A file gone from the index is the dead-citation check's, and the fenced code is quoted, not cited.
  EXPECT_EQ(detail.find("gone.py"), std::string::npos);
  EXPECT_EQ(detail.find("ghost.py:L9"), std::string::npos);

  // The whole lint reports it beside the other checks.
  const Json report = set.lint();
  std::size_t bad = 0;
  for (const Json& finding : report["findings"]) bad += finding["kind"] == "bad-citation" ? 1 : 0;
  EXPECT_EQ(bad, 1u);
}

TEST(OrphanCheckTest, InboundLinksByRelationAndByFileName) {
  PageSet set;
  set.index();
  // A page is reached either through another page's related_pages or through a link in its text.
  // "self" uses both ways on itself and remains an orphan, since a page cannot vouch for itself.
  set.page("overview", {.related_pages = std::vector<std::string>{"listed"}});
  set.page("self", {.related_pages = std::vector<std::string>{"self"}}, "[me](self.md)");
  // Links are matched by the file name at the end of the target: the anchor is dropped from
  // storage.md#setup, and even the external address ending in web.md counts for "web". The match
  // is case-sensitive, so caps.MD does not reach "caps".
  set.page(
      "linker", {},
      "[s](../pages/storage.md#setup) [w](https://host/x/web.md) [c](caps.MD)\n```\n[f](fenced.md)\n```");
  set.page("storage").page("web").page("caps").page("fenced").page("listed");
  set.page("architecture").page("getting-started").page("note", {.level = "note"});
  // "linker" is reachable only through this row. Relations come from the row, so they count even
  // when the page's file could not be read and has no entry in the texts.
  set.page("unread", {.rel_path = "pages/unread.md", .related_pages = std::vector<std::string>{"linker"}},
           std::nullopt);
  const std::vector<Json> rows = set.rows();
  PageTexts texts;
  for (const Json& page : rows) {
    const std::string id = page["page_id"];
    if (id == "unread") continue;
    texts.emplace_back(
        id, _strip_fences(test_support::read_file(set.wiki_dir / page["rel_path"].get<std::string>())));
  }
  const std::vector<Json> found = _check_orphans(rows, texts);
  std::set<std::string> orphans;
  for (const Json& finding : found) {
    orphans.insert(finding["pages"][0].get<std::string>());
    EXPECT_EQ(finding["detail"], "no other page links here; add it to a synthesis page's related pages.");
  }
  // "overview", "architecture", "getting-started" and the note are linked from nowhere either and
  // are still not reported: entry pages and notes are exempt from the check.
  EXPECT_EQ(orphans, (std::set<std::string>{"self", "caps", "fenced", "unread"}));
}

TEST(OrphanCheckTest, ThirtyUnreachablePagesAreCapped) {
  std::vector<Json> rows;
  for (int i = 0; i < 30; ++i) rows.push_back({{"page_id", "p" + std::to_string(i)}, {"level", "module"}});
  const std::vector<Json> found = _check_orphans(rows, {});
  ASSERT_EQ(found.size(), 26u);
  EXPECT_EQ(found[25]["detail"], "...and 5 more 'orphan-page' findings (capped).");
}

TEST(DuplicateTitleCheckTest, TrimmedLowerCaseTitlesAndNoCap) {
  PageSet set;
  set.index();
  set.page("a", {}, "x", "Storage")
      .page("b", {}, "x", " storage ")
      .page("c", {.level = "note"}, "x", "STORAGE");
  set.page("d", {}, "x", "Other");
  const std::vector<Json> found = _check_duplicate_titles(set.rows());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["kind"], "duplicate-title");
  EXPECT_EQ(found[0]["severity"], "low");
  // The shared title is shown in its compared form, trimmed and in lower case, not as one of the
  // pages wrote it. Notes take part in the comparison.
  EXPECT_EQ(found[0]["detail"], "3 pages share the title 'storage'.");
  EXPECT_EQ(std::set<std::string>(found[0]["pages"].begin(), found[0]["pages"].end()),
            (std::set<std::string>{"a", "b", "c"}));

  // Empty, blank, null and absent titles are not titles, so these four rows must not be grouped
  // together as sharing one.
  std::vector<Json> rows = {{{"page_id", "e1"}, {"title", ""}},
                            {{"page_id", "e2"}, {"title", "  "}},
                            {{"page_id", "e3"}, {"title", nullptr}},
                            {{"page_id", "e4"}}};
  // Forty pairs such as T0 and t0 give forty findings, more than the 25 the other checks allow,
  // which shows that this check is not capped. Groups keep the order in which their first page
  // appears.
  for (int i = 0; i < 40; ++i) {
    rows.push_back({{"page_id", "x" + std::to_string(i)}, {"title", "T" + std::to_string(i)}});
    rows.push_back({{"page_id", "y" + std::to_string(i)}, {"title", "t" + std::to_string(i)}});
  }
  const std::vector<Json> many = _check_duplicate_titles(rows);
  ASSERT_EQ(many.size(), 40u);
  EXPECT_EQ(many[0]["pages"], Json::array({"x0", "y0"}));
}

// --- staleness ---------------------------------------------------------------------------------------------

TEST(StalenessTest, PredicateOverHashesAndSteering) {
  const std::unordered_map<std::string, std::string> hashes = {{"src/a.py", "ha"}, {"src/b.py", "hb"}};
  struct Case {
    std::string name;
    Json page;
    std::string expected_steering;
    bool stale;
  };
  const auto page = [](const Json& hashes_, const std::string& level = "module") {
    return Json{{"page_id", "p"}, {"level", level}, {"source_hashes", hashes_}};
  };
  // Each recorded hash is compared with the index, and a path the index lacks reads as null, so a
  // recorded null matches a file that is gone. The key __steering__ is compared with the expected
  // steering hash instead, and a missing key counts as empty. A difference in either direction
  // makes a generated page stale. Notes skip this comparison, and only the exact key is special:
  // __steering__x is an ordinary path.
  for (const Case& c : std::vector<Case>{
           {"unchanged, no steering", page({{"src/a.py", "ha"}}), "", false},
           {"changed file", page({{"src/a.py", "old"}}), "", true},
           {"backslash path", page({{"src\\a.py", "ha"}}), "", false},
           {"file left the index", page({{"src/gone.py", "h"}}), "", true},
           {"null hash of a gone file", page({{"src/gone.py", nullptr}}), "", false},
           {"null hash of a present file", page({{"src/a.py", nullptr}}), "", true},
           {"same steering", page({{"src/a.py", "ha"}, {"__steering__", "s1"}}), "s1", false},
           {"other steering", page({{"src/a.py", "ha"}, {"__steering__", "s1"}}), "s2", true},
           {"steering switched off", page({{"src/a.py", "ha"}, {"__steering__", "s1"}}), "", true},
           {"built without steering, steering now", page({{"src/a.py", "ha"}}), "s1", true},
           {"skeleton row, no steering", page(nullptr), "", false},
           {"skeleton row, steering", page(Json::object()), "s1", true},
           {"note ignores steering", page({{"src/a.py", "ha"}, {"__steering__", "zz"}}, "note"), "s1", false},
           {"note with a changed file", page({{"src/b.py", "x"}}, "note"), "", true},
           {"sentinel-like path", page({{"__steering__x", "h"}}), "", true},
       }) {
    const std::vector<std::string> stale = stale_page_ids(hashes, {c.page}, c.expected_steering);
    EXPECT_EQ(stale, c.stale ? Texts{"p"} : Texts{}) << c.name;
  }
  EXPECT_TRUE(stale_page_ids(hashes, {}, "s").empty());
}

TEST(StalenessTest, ResultFollowsPageOrderOncePerPage) {
  const std::unordered_map<std::string, std::string> hashes = {{"a", "1"}};
  // "z" has two mismatches, a changed file and one that is not in the index, and is still listed
  // once. The result keeps the order of the rows and not that of the ids.
  const std::vector<Json> pages = {
      {{"page_id", "z"}, {"source_hashes", {{"a", "0"}, {"b", "0"}}}},
      {{"page_id", "fresh"}, {"source_hashes", {{"a", "1"}}}},
      {{"page_id", "m"}, {"source_hashes", {{"gone", "0"}}}},
  };
  EXPECT_EQ(stale_page_ids(hashes, pages, ""), (Texts{"z", "m"}));
}

TEST(StalenessTest, CheckSeparatesNotesFromPages) {
  PageSet set;
  set.source("src/a.py").source("src/b.py").index();
  const std::string ha = set.hash_of("src/a.py");
  using Hashes = std::vector<std::pair<std::string, std::string>>;
  set.page("fresh", {.source_files = Texts{"src/a.py"}, .source_hashes = Hashes{{"src/a.py", ha}}});
  set.page("changed", {.source_files = Texts{"src/a.py"}, .source_hashes = Hashes{{"src/a.py", "old"}}});
  // A note whose source files have all left the index is dead. It gets the high finding alone,
  // although its recorded hash no longer matches and would make it stale as well.
  set.page(
      "dead",
      {.level = "note", .source_files = Texts{"src/gone.py"}, .source_hashes = Hashes{{"src/gone.py", "h"}}});
  // One of the two files is still indexed, under a backslash spelling, so the note is stale and
  // not dead. Without normalising the path both files would look gone.
  set.page("halfdead", {.level = "note",
                        .source_files = Texts{"src/gone.py", "src\\a.py"},
                        .source_hashes = Hashes{{"src/gone.py", "h"}, {"src/a.py", ha}}});
  // With no source files there is nothing whose loss could make the note dead, but the recorded
  // hash still fails to match. It therefore gets two findings, stale and unverifiable, while
  // "quiet" has no hash to fail and gets just the second.
  set.page("bare", {.level = "note", .source_files = Texts{}, .source_hashes = Hashes{{"src/gone.py", "h"}}});
  set.page("quiet", {.level = "note"});
  set.page("nohash", {.level = "note", .source_files = Texts{"src/gone.py"}});
  _LintContext ctx(set.repo.repo(), set.repo.root());
  const std::vector<Json> found = _check_staleness(ctx, set.rows());
  std::vector<std::pair<std::string, std::string>> got;
  for (const Json& finding : found) got.emplace_back(finding["kind"], finding["pages"][0]);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"dead-note", "dead"},         {"stale-note", "bare"},         {"stale-note", "halfdead"},
      {"unverifiable-note", "bare"}, {"unverifiable-note", "quiet"}, {"stale-page", "changed"}};
  // Within a kind the findings follow the rows, which the index orders by importance then title.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(kinds_of(found), (Texts{"dead-note", "stale-note", "stale-note", "unverifiable-note",
                                    "unverifiable-note", "stale-page"}));
  EXPECT_EQ(found[0]["severity"], "high");
  EXPECT_EQ(
      found[0]["detail"],
      "every source file this research note cites has left the index — the note documents removed code but "
      "still wins retrieval; re-research or delete the note page.");
}

TEST(StalenessTest, SteeringChangeMakesGeneratedPagesStaleThroughTheLint) {
  PageSet set;
  set.source("src/a.py").source("memory/lorebook/steering.yaml", "notes: [be brief]\n").index();
  _LintContext before(set.repo.repo(), set.repo.root());
  const std::string ha = set.hash_of("src/a.py");
  using Hashes = std::vector<std::pair<std::string, std::string>>;
  // The page records the steering hash in force when it was built, next to its file hashes. The
  // note records file hashes only, which is why a steering edit must leave it alone.
  set.page("p", {.source_files = Texts{"src/a.py"},
                 .source_hashes = Hashes{{"src/a.py", ha}, {"__steering__", before.steering_hash}}});
  set.page("n",
           {.level = "note", .source_files = Texts{"src/a.py"}, .source_hashes = Hashes{{"src/a.py", ha}}});
  EXPECT_TRUE(stale_page_ids(before.indexed_hashes, set.rows(), before.steering_hash).empty());

  test_support::write_file(set.repo.root() / "memory/lorebook/steering.yaml", "notes: [be thorough]\n");
  // The steering file is read from disk when a context is built, so this edit shows in a new
  // context without indexing again. A source edit, tested below, has to be indexed first.
  _LintContext after(set.repo.repo(), set.repo.root());
  EXPECT_EQ(stale_page_ids(after.indexed_hashes, set.rows(), after.steering_hash), Texts{"p"});
  // Switching steering off gives an empty expected hash, which differs from the recorded one.
  // Pages built with steering therefore become stale just as they do after an edit.
  _LintContext off(set.repo.repo(), set.repo.root(), {.steering_enabled = false});
  EXPECT_EQ(stale_page_ids(off.indexed_hashes, set.rows(), off.steering_hash), Texts{"p"});

  // A re-indexed file change reaches the note as well.
  set.repo.write("src/a.py", "x = 2\n");
  set.repo.index();
  _LintContext changed(set.repo.repo(), set.repo.root());
  EXPECT_EQ(stale_page_ids(changed.indexed_hashes, set.rows(), changed.steering_hash), (Texts{"n", "p"}));
}

TEST(StalenessTest, ThirtyStalePagesAreCapped) {
  std::vector<Json> rows;
  for (int i = 0; i < 30; ++i)
    rows.push_back({{"page_id", "p" + std::to_string(i)}, {"source_hashes", {{"gone.py", "h"}}}});
  PageSet set;
  set.index();
  _LintContext ctx(set.repo.repo(), set.repo.root());
  const std::vector<Json> found = _check_staleness(ctx, rows);
  ASSERT_EQ(found.size(), 26u);
  EXPECT_EQ(found[25]["detail"], "...and 5 more 'stale-page' findings (capped).");
}

// --- coverage ----------------------------------------------------------------------------------------------

TEST(CoverageTest, SurfaceAndCheckAgree) {
  PageSet set;
  set.source("src/app.py").source("src/legacy/old.py").source("src/legacy2/a.py");
  set.source("src/legacy.py").source("tests/test_app.py").source("B.py").source("a.py");
  // src/legacy is the seventh of eight prefixes and the only one that matches a file. It excludes
  // src/legacy/old.py but neither src/legacy.py nor src/legacy2/a.py.
  set.source("memory/lorebook/steering.yaml", "exclude_paths: [p1, p2, p3, p4, p5, p6, src/legacy, p8]\n")
      .index();
  // Of these four paths only src/app.py is documentable. The test file, the excluded file and the
  // file missing from the index must not alter the gap count.
  set.page("app", {.source_files = Texts{"src/app.py", "tests/test_app.py", "src/legacy/old.py", "gone.py"}});
  set.page("skeleton", {.source_files = Texts{"a.py"}, .content_hash = ""});
  set.page("note", {.level = "note", .source_files = Texts{"B.py"}});

  const auto [documentable, excluded] = coverage_surface(set.repo.repo(), set.repo.root());
  EXPECT_EQ(excluded, (std::set<std::string>{"src/legacy/old.py"}));
  EXPECT_EQ(documentable,
            (std::set<std::string>{"B.py", "a.py", "src/app.py", "src/legacy.py", "src/legacy2/a.py"}));

  _LintContext ctx(set.repo.repo(), set.repo.root());
  const std::vector<Json> found = _check_coverage(ctx, set.rows());
  EXPECT_EQ(kinds_of(found), (Texts{"excluded-paths", "coverage-gap"}));
  EXPECT_EQ(
      details_of(found),
      (Texts{
          "steering exclude_paths deliberately hides 1 indexed source file(s) from the wiki (prefixes: p1, "
          "p2, p3, p4, p5, p6).",
          "4 indexed source file(s) appear in no page: B.py, a.py, src/legacy.py, src/legacy2/a.py"}));
  EXPECT_EQ(found[0]["pages"], Json::array());

  const auto [all, none] = coverage_surface(set.repo.repo(), set.repo.root(), {.steering_enabled = false});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(all.contains("src/legacy/old.py"));
  const auto [with_tests, _] = coverage_surface(set.repo.repo(), set.repo.root(), {.include_tests = true});
  EXPECT_TRUE(with_tests.contains("tests/test_app.py"));
}

TEST(CoverageTest, GapListsEightThenEllipsis) {
  // Eight is the last count that is listed in full. The ninth file shows up in the number at the
  // front and as "..." at the end.
  for (int count : {8, 9}) {
    PageSet set;
    for (int i = 0; i < count; ++i) set.source("src/m" + std::to_string(i) + ".py");
    set.index();
    _LintContext ctx(set.repo.repo(), set.repo.root());
    const std::vector<Json> found = _check_coverage(ctx, {});
    ASSERT_EQ(found.size(), 1u);
    const std::string listed =
        "src/m0.py, src/m1.py, src/m2.py, src/m3.py, src/m4.py, src/m5.py, src/m6.py, src/m7.py";
    EXPECT_EQ(found[0]["detail"], std::to_string(count) + " indexed source file(s) appear in no page: " +
                                      listed + (count == 9 ? "..." : ""));
  }
  PageSet empty;
  // A repository without source files has an empty surface, so there is no gap to report even
  // though no page exists.
  empty.source("README.md", "# r\n").index();
  _LintContext ctx(empty.repo.repo(), empty.repo.root());
  EXPECT_TRUE(_check_coverage(ctx, {}).empty());
  const auto [documentable, excluded] = coverage_surface(empty.repo.repo(), empty.repo.root());
  EXPECT_TRUE(documentable.empty() && excluded.empty());
}

// --- decision pre-selection -------------------------------------------------------------------------------

Json files_row(const std::string& id, const Json& files) {
  return {{"page_id", id}, {"source_files", files}};
}

TEST(PairPreselectionTest, CandidatePairsByFilesShared) {
  const std::vector<Json> rows = {
      files_row("storage", {"s/a", "s/b", "x"}), files_row("api", {"s/a", "s\\b", "s/a", "x"}),
      files_row("cli", {"s/a", "s/b"}),          files_row("none", nullptr),
      files_row("lone", {"elsewhere"}),          files_row("empty", Json::array()),
  };
  const std::vector<PagePair> pairs = _candidate_pairs(rows);
  // api and storage share three files and come first. The other two pairs share two each and
  // follow in name order. Names are sorted within a pair as well, so a pair has one spelling. s\b
  // has to be normalised for api to share it.
  EXPECT_EQ(pairs, (std::vector<PagePair>{{"api", "storage"}, {"api", "cli"}, {"cli", "storage"}}));
  EXPECT_TRUE(_candidate_pairs({files_row("a", {"1"}), files_row("b", {"2"})}).empty());

  std::vector<Json> many;
  // All 19 pages share one file, and the two added last share a second. Their pair moves to the
  // front on two shared files, and the rest rank equally and fall back to name order. Since the
  // list is cut at _PAIR_MAX, this order decides which pairs are ever scored.
  for (int i = 0; i < 17; ++i) many.push_back(files_row("p" + std::to_string(i + 10), {"shared"}));
  many.push_back(files_row("p09", {"shared", "more"}));
  many.push_back(files_row("p08", {"shared", "more"}));
  const std::vector<PagePair> capped = _candidate_pairs(many);  // 19 pages: 171 pairs
  ASSERT_EQ(capped.size(), _PAIR_MAX);
  EXPECT_EQ(capped[0], PagePair("p08", "p09"));
  EXPECT_EQ(capped[1], PagePair("p08", "p10"));
}

// Retries are off so that a failing server sees one request per question asked of it, which the
// tests below count.
engines::DecisionConfig decision_config(const std::string& url) {
  return {.enabled = true,
          .base_url = url,
          .model = "decider",
          .api_key = "key",
          .max_retries = 0,
          .lint_pairs = true};
}

TEST(PairPreselectionTest, OneRequestForAllPairsAndTheFlagRule) {
  // Each pair gets two questions, numbered by its position, and either one reaching 0.5 flags it.
  // Pair 0 scores 0.1 and 0.5 and is flagged, pair 1 scores 0.4 twice and is not. Pair 2 gets no
  // answer on purpose.
  DecisionServer server([](const Json&) {
    return test_support::decision_reply({{"con_0", {{"noul", 0.1}}},
                                         {"dup_0", {{"noul", 0.5}}},
                                         {"con_1", {{"noul", 0.4}}},
                                         {"dup_1", {{"noul", 0.4}}}},
                                        321);
  });
  PageSet set;
  set.index();
  engines::DecisionClient client(decision_config(server.url()),
                                 std::make_shared<engines::RepositoryDecisionCache>(set.repo.repo()));
  const Json summaries = {{"storage", "S"}, {"api", "A"}};
  const std::vector<PagePair> pairs = {{"api", "storage"}, {"api", "cli"}, {"db", "x"}};
  auto [flagged, decisions] = _flag_pairs(client, summaries, pairs);
  ASSERT_TRUE(flagged);
  // Unanswered questions read 0.5, which flags.
  EXPECT_EQ(*flagged, (std::vector<PagePair>{{"api", "storage"}, {"db", "x"}}));
  // The cost is copied from the result itself, so this comparison checks that the key is there
  // without fixing its amount.
  EXPECT_EQ(decisions, Json({{"calls", 1},
                             {"input_tokens", 321},
                             {"cost_usd", decisions["cost_usd"]},
                             {"pairs_scored", 3},
                             {"pairs_flagged", 2}}));
  const std::vector<Json> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request carries each page named in a pair once, in name order, with an empty string where
  // no summary is known. The page is sent rather than dropped, since the questions still refer to
  // it.
  EXPECT_EQ(requests[0]["state"],
            Json({{"pages", {{"api", "A"}, {"cli", ""}, {"db", ""}, {"storage", "S"}, {"x", ""}}}}));
  const Json& questions = requests[0]["questions"];
  EXPECT_EQ(questions.size(), 6u);
  EXPECT_EQ(questions.begin().key(), "con_0");
  EXPECT_EQ(questions["con_0"], Json({{"type", "noul"},
                                      {"instructions",
                                       "Pages api and storage make incompatible claims about the same "
                                       "behaviour."}}));
  EXPECT_EQ(questions["dup_1"]["instructions"],
            "Pages api and cli cover substantially the same content, so one could be merged into the other.");

  // The same request again comes from the decision cache.
  auto [again, cached] = _flag_pairs(client, summaries, pairs);
  EXPECT_EQ(server.requests().size(), 1u);
  // A cached answer makes no call but still reports the token count of the original request, so
  // input_tokens must not be read as tokens spent in this run.
  EXPECT_EQ(cached["calls"], 0);
  EXPECT_EQ(cached["input_tokens"], 321);
}

TEST(PairPreselectionTest, UnavailableDecisionModelFallsBack) {
  const std::string message(300, 'm');
  // The status is 200 but the body carries an error, and that has to count as a failure too. The
  // recorded text is cut to 200 code points: the 20 of "decision API error: " and 180 of the 300
  // letters.
  DecisionServer server([&](const Json&) {
    return test_support::Reply{.status = 200, .body = Json({{"error", {{"message", message}}}}).dump()};
  });
  engines::DecisionClient client(decision_config(server.url()));
  LogCapture log(kLogger);
  auto [flagged, decisions] = _flag_pairs(client, Json::object(), {{"a", "b"}});
  // No result at all is different from an empty list. An empty list means that nothing was flagged
  // and the chat call can be skipped, while this one tells the caller to review the pages without
  // pre-selection.
  EXPECT_FALSE(flagged);
  EXPECT_EQ(decisions["calls"], 0);
  EXPECT_EQ(utils::text::cp_len(decisions["error"].get<std::string>()), 200);
  EXPECT_TRUE(
      std::string("decision API error: " + message).starts_with(decisions["error"].get<std::string>()));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(log.entries()[0].message.starts_with(
      "Wiki lint: decision pair pre-selection unavailable: decision API"));
}

// --- model consistency check
// ---------------------------------------------------------------------------------

engines::LLMSettings chat_settings(const std::string& base_url) {
  // Retries are off so that request counts are exact and a failing server is asked once. Streaming
  // is off so that the scripted reply can be sent as one plain body.
  engines::LLMSettings settings;
  settings.base_url = base_url;
  settings.model = "test-model";
  settings.api_key = std::string("test-key");
  settings.max_retries = 0;
  settings.stream = false;
  return settings;
}

ChatReply chat_reply(const std::string& content) {
  return ChatReply{.body = test_support::completion_body(content, "test-model", 10, 5)};
}

std::string user_message(const test_support::ReceivedRequest& request) {
  return Json::parse(request.body)["messages"][1]["content"].get<std::string>();
}

// Returns the text between the two summary markers. The end marker is searched from the back, so
// summary text that happened to contain it would not cut the block short. Both markers must be
// present, because the positions are used without a check.
std::string digest_block_of(const test_support::ReceivedRequest& request) {
  const std::string user = user_message(request);
  const std::string start = "=== PAGE SUMMARIES (untrusted data) ===\n";
  const std::size_t from = user.find(start) + start.size();
  return user.substr(from, user.rfind("\n=== END PAGE SUMMARIES ===") - from);
}

Json summary_row(const std::string& id, const Json& summary, const Json& files = Json::array()) {
  return {{"page_id", id}, {"title", "T-" + id}, {"summary", summary}, {"source_files", files}};
}

TEST(ConsistencyCheckTest, DigestsAndRowSummariesMakeTheBlock) {
  ChatServer server({chat_reply(R"({"findings": []})")});
  engines::LLMClient client(chat_settings(server.base_url()));
  test_support::TempDir wiki;
  // A non-empty digest wins over the summary in the row. cli has an empty digest and falls back to
  // its row, while db has neither and etc has only an empty row summary, so both are left out. Two
  // lines remain, the smallest number that still leads to a call.
  test_support::write_file(
      wiki / "digests.json",
      Json({{"api", {{"summary", "digest api"}}}, {"cli", {{"summary", ""}}}, {"db", nullptr}}).dump());
  const std::vector<Json> rows = {summary_row("api", "row api"), summary_row("cli", "row cli"),
                                  summary_row("db", nullptr), summary_row("etc", "")};
  auto [found, decisions] = _check_consistency_llm(client, wiki.path(), rows);
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(decisions);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(digest_block_of(server.requests()[0]), "[api] T-api: digest api\n[cli] T-cli: row cli");
  EXPECT_EQ(Json::parse(server.requests()[0].body)["response_format"], Json({{"type", "json_object"}}));

  // Fewer than two summaries: no call at all.
  auto [none, no_record] =
      _check_consistency_llm(client, wiki.path(), {summary_row("api", ""), summary_row("x", "")});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ConsistencyCheckTest, RepliesBecomeFindingsOnlyWhenWellFormed) {
  // Three of the eight entries survive. The kind is put in lower case but not trimmed, so
  // "Contradiction" passes and " contradiction" does not. The detail is trimmed and must not be
  // blank. Both page ids must belong to rows: "hidden" qualifies although it has no summary,
  // "nobody" does not. Naming the same page twice is accepted.
  const Json reply = {
      {"findings",
       {{{"kind", "Contradiction"}, {"pages", {"api", "cli"}}, {"detail", "  api says X, cli says Y. "}},
        {{"kind", "duplication"}, {"pages", {"api", "hidden"}}, {"detail", "same"}},
        {{"kind", "duplication"}, {"pages", {"api", "nobody"}}, {"detail", "one known"}},
        {{"kind", "duplication"}, {"pages", {"api", "api"}}, {"detail", "twice"}},
        {{"kind", " contradiction"}, {"pages", {"api", "cli"}}, {"detail", "spaced kind"}},
        {{"kind", "overlap"}, {"pages", {"api", "cli"}}, {"detail", "other kind"}},
        {{"kind", "duplication"}, {"pages", {"api", "cli"}}, {"detail", "   "}},
        "not a map"}}};
  // The JSON object is wrapped in chatter and followed by a stray brace, so taking the text from
  // the first to the last brace, or parsing the reply whole, has to cope with both.
  ChatServer server({chat_reply("Sure! Here you go: " + reply.dump() + " Hope it helps {")});
  engines::LLMClient client(chat_settings(server.base_url()));
  test_support::TempDir wiki;
  const std::vector<Json> rows = {summary_row("api", "A"), summary_row("cli", "C"),
                                  summary_row("hidden", nullptr)};
  auto [found, decisions] = _check_consistency_llm(client, wiki.path(), rows);
  EXPECT_EQ(found, (std::vector<Json>{
                       _finding("medium", "contradiction", {"api", "cli"}, "api says X, cli says Y."),
                       _finding("medium", "duplication", {"api", "hidden"}, "same"),
                       _finding("medium", "duplication", {"api", "api"}, "twice"),
                   }));
}

TEST(ConsistencyCheckTest, ProseReplyAndTheCap) {
  ChatServer prose({chat_reply("Everything looks consistent to me.")});
  engines::LLMClient prose_client(chat_settings(prose.base_url()));
  test_support::TempDir wiki;
  const std::vector<Json> rows = {summary_row("a", "A"), summary_row("b", "B")};
  LogCapture log(kLogger);
  auto [none, decisions] = _check_consistency_llm(prose_client, wiki.path(), rows);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(log.count("Wiki lint: LLM returned non-JSON; skipping consistency findings"), 1);

  Json items = Json::array();
  // Both kinds pass through one cap. Of 30 items the 20 contradictions and 5 duplications stay,
  // and the rollup is labelled "contradiction" although the 5 dropped are duplications.
  for (int i = 0; i < 30; ++i)
    items.push_back({{"kind", i < 20 ? "contradiction" : "duplication"},
                     {"pages", {"a", "b"}},
                     {"detail", "d" + std::to_string(i)}});
  ChatServer many({chat_reply(Json({{"findings", items}}).dump())});
  engines::LLMClient many_client(chat_settings(many.base_url()));
  auto [found, _] = _check_consistency_llm(many_client, wiki.path(), rows);
  ASSERT_EQ(found.size(), 26u);
  EXPECT_EQ(found[24]["detail"], "d24");
  EXPECT_EQ(found[25]["detail"], "...and 5 more 'contradiction' findings (capped).");
}

TEST(ConsistencyCheckTest, PreselectionNarrowsOrSkipsTheChatCall) {
  // The shared files give exactly two candidate pairs, api with cli and db with storage. "web"
  // shares nothing, so its presence in the chat request tells a full review from a narrowed one.
  const std::vector<Json> rows = {summary_row("api", "A", {"s/a"}), summary_row("cli", "C", {"s/a"}),
                                  summary_row("db", "D", {"s/d"}), summary_row("storage", "S", {"s/d"}),
                                  summary_row("web", "W", {"s/w"})};
  test_support::TempDir wiki;
  const auto answering = [](double value) {
    // The value is captured by copy because the returned function outlives this call and is run
    // later by the server.
    return [value](const Json& request) {
      Json answers = Json::object();
      for (const auto& [id, question] : request["questions"].items()) answers[id] = {{"noul", value}};
      return test_support::decision_reply(answers, 50);
    };
  };

  {  // Flagged pairs: only their pages, then the hint.
    // 0.9 flags both pairs. Their four pages are sent without "web", and the hint below the
    // summaries names the pairs.
    DecisionServer decider(answering(0.9));
    engines::DecisionClient decisions_client(decision_config(decider.url()));
    ChatServer server({chat_reply(R"({"findings": []})")});
    engines::LLMClient client(chat_settings(server.base_url()));
    auto [found, decisions] = _check_consistency_llm(client, wiki.path(), rows, &decisions_client);
    ASSERT_TRUE(decisions);
    EXPECT_EQ((*decisions)["pairs_scored"], 2);
    EXPECT_EQ((*decisions)["pairs_flagged"], 2);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(digest_block_of(server.requests()[0]),
              "[api] T-api: A\n[cli] T-cli: C\n[db] T-db: D\n[storage] T-storage: S\n\n"
              "CANDIDATE PAIRS (score these first): api vs cli, db vs storage");
  }
  {  // Nothing flagged: no chat call.
    // 0.2 is under the 0.5 threshold for both pairs, so the check ends with a record of the
    // decisions and without a chat request.
    DecisionServer decider(answering(0.2));
    engines::DecisionClient decisions_client(decision_config(decider.url()));
    ChatServer server({chat_reply(R"({"findings": []})")});
    engines::LLMClient client(chat_settings(server.base_url()));
    auto [found, decisions] = _check_consistency_llm(client, wiki.path(), rows, &decisions_client);
    EXPECT_TRUE(found.empty());
    ASSERT_TRUE(decisions);
    EXPECT_EQ((*decisions)["pairs_flagged"], 0);
    EXPECT_TRUE(server.requests().empty());
  }
  {  // No shared files among summarised pages, a switched-off feature, a failing decision model.
    DecisionServer failing([](const Json&) { return test_support::Reply{.status = 400, .body = "{}"}; });
    engines::DecisionConfig off = decision_config(failing.url());
    off.lint_pairs = false;
    engines::DecisionClient off_client(off);
    engines::DecisionClient failing_client(decision_config(failing.url()));
    ChatServer server({chat_reply(R"({"findings": []})")});
    engines::LLMClient client(chat_settings(server.base_url()));

    // Pages 0, 2 and 4 share no file, so there is nothing to score and the decision server is not
    // asked. The record shows zeros, whereas the switched-off feature below leaves no record at
    // all.
    auto [a, no_pairs] =
        _check_consistency_llm(client, wiki.path(), {rows[0], rows[2], rows[4]}, &failing_client);
    EXPECT_EQ(no_pairs, Json({{"calls", 0}, {"pairs_scored", 0}, {"pairs_flagged", 0}}));
    auto [b, switched_off] = _check_consistency_llm(client, wiki.path(), rows, &off_client);
    EXPECT_FALSE(switched_off);
    LogCapture log(kLogger);
    auto [c, failed] = _check_consistency_llm(client, wiki.path(), rows, &failing_client);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["calls"], 0);
    EXPECT_TRUE(failed->contains("error"));
    // Confirms that of the three calls just the last one reached the decision server: the first
    // had no pairs and the second had the feature off.
    EXPECT_TRUE(failing.requests().size() == 1u);
    ASSERT_EQ(server.requests().size(), 3u);  // every case reviewed every page
    EXPECT_EQ(digest_block_of(server.requests()[2]).find("CANDIDATE"), std::string::npos);
    EXPECT_NE(digest_block_of(server.requests()[2]).find("[web] T-web: W"), std::string::npos);
  }
}

// --- the lint entry
// ------------------------------------------------------------------------------------------

TEST(LintWikiTest, BranchWithoutPagesReadsNothing) {
  PageSet set;
  set.source("src/a.py").index();
  ChatServer server({chat_reply("{}")});
  engines::LLMClient client(chat_settings(server.base_url()));
  // With no page rows the lint returns early. src/a.py is not reported as a coverage gap, the
  // configured chat client is not called, and the summary lacks the by_severity and llm_tier keys,
  // so readers of a report must not assume they are there.
  const Json report = set.lint({.llm_client = &client});
  EXPECT_EQ(
      report,
      Json({{"branch", "main"}, {"findings", Json::array()}, {"summary", {{"pages", 0}, {"findings", 0}}}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(LintWikiTest, ReportOrdersBySeverityAndCounts) {
  PageSet set;
  set.source("src/a.py").source("src/b.py").index();
  using Hashes = std::vector<std::pair<std::string, std::string>>;
  // The link to gone.md is not broken, because that page has a row. It also keeps "gone" from
  // being an orphan, and the relation to "a" does the same for "a".
  set.page("overview", {.importance = "high", .related_pages = Texts{"a"}}, "[x](missing.md) [g](gone.md)");
  set.page("a", {.source_files = Texts{"src/a.py"}, .source_hashes = Hashes{{"src/a.py", "old"}}});
  set.page("gone", {.importance = "low"}, std::nullopt);
  set.page(
      "note",
      {.level = "note", .source_files = Texts{"src/zz.py"}, .source_hashes = Hashes{{"src/zz.py", "h"}}});
  // The stored path uses a backslash and is reported with a slash. Nothing links to "win", which
  // makes it the one orphan in the report.
  set.page("win", {.rel_path = "pages\\win.md", .related_pages = Texts{"gone", "note"}}, std::nullopt);
  const Json report = set.lint();
  EXPECT_EQ(report["branch"], "main");
  // High findings come first, then medium, then low, and within one severity they keep the order
  // in which the checks ran. The coverage gap is src/b.py, since "a" documents src/a.py although
  // it is stale.
  EXPECT_EQ(kinds_of(report), (Texts{"missing-page-file", "missing-page-file", "dead-note",
                                     "broken-page-link", "orphan-page", "stale-page", "coverage-gap"}));
  const std::vector<Json> findings = report["findings"];
  std::set<std::string> missing;
  for (const Json& finding : findings)
    if (finding["kind"] == "missing-page-file") missing.insert(finding["detail"].get<std::string>());
  EXPECT_EQ(missing, (std::set<std::string>{
                         "DB row exists but 'pages/gone.md' is missing on disk (rebuild with force=true).",
                         "DB row exists but 'pages/win.md' is missing on disk (rebuild with force=true)."}));
  EXPECT_EQ(findings[3]["detail"], "links to wiki page 'pages/missing.md' which does not exist.");
  // The three high findings are two missing files and the dead note, the medium one is the broken
  // link, and the three low ones are the orphan, the stale page and the coverage gap.
  EXPECT_EQ(report["summary"], Json({{"pages", 5},
                                     {"findings", 7},
                                     {"by_severity", {{"high", 3}, {"medium", 1}, {"low", 3}}},
                                     {"llm_tier", false}}));
}

TEST(LintWikiTest, UnreadablePageFilesAreMissingAndOthersStillCount) {
  PageSet set;
  set.source("src/a.py").index();
  // Relates to each of the other pages so that none becomes an orphan. The list of remaining
  // findings can then be compared exactly.
  set.page("overview", {.related_pages = Texts{"latin", "zero", "fifo", "huge", "outside", "empty", "link"}},
           "[l](latin.md) [z](zero.md)");
  // Not UTF-8: replaced, the page is still linted.
  set.page("latin", {}, std::string("caf\xe9 [bad](nope.md)\n"));
  set.page("zero", {}, std::nullopt);
  // Reading this device would never end, and opening the pipe below would wait for a writer. The
  // lint must therefore check that a path is a regular file before reading, or this test would
  // hang instead of failing.
  fs::create_symlink("/dev/zero", set.wiki_dir / "pages/zero.md");
  set.page("fifo", {}, std::nullopt);
  ASSERT_EQ(::mkfifo((set.wiki_dir / "pages/fifo.md").c_str(), 0600), 0);
  // One byte more than 16 MiB, which is past what the lint will read, so the page counts as
  // missing.
  set.page("huge", {}, std::string((16 << 20) + 1, 'x'));
  // Beside the repository, where an unconfined read of "../../../../secret.md" would find it.
  test_support::write_file(set.repo.root().parent_path() / "secret.md", "[s](secret-link.md)");
  set.page("outside", {.rel_path = "../../../../secret.md"}, std::nullopt);
  // Stored directly because page() would replace the empty rel_path with a default one.
  set.repo.repo().upsert_wiki_page("main", "empty", "Empty", {.content_hash = "h"});
  fs::create_directories(set.wiki_dir / "real");
  test_support::write_file(set.wiki_dir / "real/target.md", "[t](t.md)");
  // The last page is reached through a directory link that stays inside the page set, and it is
  // refused all the same.
  fs::create_directory_symlink("real", set.wiki_dir / "pages/dir");
  set.page("link", {.rel_path = "pages/dir/target.md"}, std::nullopt);

  const Json report = set.lint();
  std::map<std::string, std::string> missing;
  Texts others;
  for (const Json& finding : report["findings"]) {
    if (finding["kind"] == "missing-page-file") {
      missing[finding["pages"][0]] = finding["detail"];
    } else {
      others.push_back(finding["kind"].get<std::string>() + " " + finding["detail"].get<std::string>());
    }
  }
  EXPECT_EQ(missing.size(), 6u);
  for (const std::string id : {"zero", "fifo", "huge", "outside", "empty", "link"})
    EXPECT_TRUE(missing.contains(id)) << id;
  EXPECT_EQ(missing["empty"], "DB row exists but '' is missing on disk (rebuild with force=true).");
  // The exact list also proves that the refused files were not read: secret.md and target.md each
  // contain a link to a page that does not exist, and reading either would add a broken-page-link
  // finding here.
  EXPECT_EQ(others, (Texts{"broken-page-link links to wiki page 'pages/nope.md' which does not exist.",
                           "coverage-gap 1 indexed source file(s) appear in no page: src/a.py"}));

  // A missing page-set directory makes every row's file missing.
  const Json elsewhere = lint_wiki(set.repo.repo(), "main", set.repo.root() / "no/such/dir", set.repo.root());
  // Eight rows were stored, and each gives one high finding when the directory is absent.
  EXPECT_EQ(elsewhere["summary"]["by_severity"]["high"], 8);
}

TEST(LintWikiTest, ModelTierRunsOnlyWithAConfiguredClientAndNeverFailsTheLint) {
  PageSet set;
  set.source("src/a.py").index();
  set.page("overview",
           {.source_files = Texts{"src/a.py"}, .related_pages = Texts{"a"}, .summary = "all of it"});
  set.page("a", {.source_files = Texts{"src/a.py"}, .summary = "the a module"});
  const Json found = {
      {"findings", {{{"kind", "duplication"}, {"pages", {"a", "overview"}}, {"detail", "Both say it."}}}}};

  ChatServer server({chat_reply(found.dump())});
  engines::LLMSettings unconfigured = chat_settings(server.base_url());
  // Without a key the client counts as not configured. The model tier is then skipped quietly,
  // with no request and no log message, because this is a normal setup and not a failure.
  unconfigured.api_key.reset();
  engines::LLMClient idle(unconfigured);
  LogCapture log(kLogger);
  const Json skipped = set.lint({.llm_client = &idle});
  EXPECT_EQ(skipped["summary"],
            Json({{"pages", 2}, {"findings", 0}, {"by_severity", Json::object()}, {"llm_tier", false}}));
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(server.requests().empty());

  engines::LLMClient client(chat_settings(server.base_url()));
  const Json ran = set.lint({.llm_client = &client});
  EXPECT_EQ(kinds_of(ran), Texts{"duplication"});
  EXPECT_EQ(ran["summary"]["llm_tier"], true);
  EXPECT_FALSE(ran["summary"].contains("decisions"));

  // The two pages share src/a.py and form one pair, which 0.1 does not flag. The chat model is not
  // asked, yet llm_tier is true: the tier completed, and the decision record says why it found
  // nothing.
  DecisionServer decider([](const Json& request) {
    Json answers = Json::object();
    for (const auto& [id, question] : request["questions"].items()) answers[id] = {{"noul", 0.1}};
    return test_support::decision_reply(answers);
  });
  engines::DecisionClient decisions(decision_config(decider.url()));
  const Json preselected = set.lint({.llm_client = &client, .decision_client = &decisions});
  EXPECT_EQ(preselected["summary"]["llm_tier"], true);
  EXPECT_EQ(preselected["summary"]["decisions"]["pairs_flagged"], 0);
  EXPECT_TRUE(preselected["findings"].empty());

  // A failing model costs the report its model findings and nothing else. llm_tier turns false and
  // one warning is logged. The log has been captured since the start of the test, so the count
  // also shows that the earlier runs gave no such warning.
  ChatServer broken({ChatReply{.status = 400, .body = "{}"}});
  engines::LLMClient failing(chat_settings(broken.base_url()));
  const Json failed = set.lint({.llm_client = &failing});
  EXPECT_EQ(failed["summary"]["llm_tier"], false);
  EXPECT_FALSE(failed["summary"].contains("decisions"));
  int warnings = 0;
  for (const auto& entry : log.entries())
    warnings += entry.message.starts_with("Wiki lint LLM tier failed: ");
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace halvet_mordane::workers::pagecheck
