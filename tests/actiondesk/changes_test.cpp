// The changed files of a branch diff and the change-aware context pack, over real git repositories with
// real indexes: budgets, the call graph, snippets read only from confined regular files, and the caps.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/workers/packwright.h"
#include "support/indexed_repo.h"
#include "support/temp_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;
using test_support::IndexedRepo;
using Names = std::vector<std::string>;

Names keys_of(const Json& object) {
  Names keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

Names texts_of(const Json& entries, const char* key) {
  Names texts;
  for (const Json& entry : entries) texts.push_back(entry.at(key).get<std::string>());
  return texts;
}

// checkout and submit call place_order; price_of calls audit; test_checkout calls checkout.
void write_shop(IndexedRepo& repo) {
  repo.write("src/utils/tax.py",
             "def tax_rate(item):\n    return item / 10\n\n\ndef tax_floor(rate):\n"
             "    return max(rate, 0)\n");
  repo.write("src/models/pricing.py",
             "from services.orders import audit\nfrom utils.tax import tax_rate\n\n\n"
             "def price_of(item):\n    audit(item)\n    return tax_rate(item) * 3\n");
  repo.write("src/services/orders.py",
             "from models.pricing import price_of\n\n\n"
             "def place_order(item):\n    return price_of(item)\n\n\n"
             "def audit(item):\n    return item\n");
  repo.write("src/handlers/checkout.py",
             "from services.orders import place_order\n\n\n"
             "def checkout(item):\n    return place_order(item)\n");
  repo.write("src/handlers/api.py",
             "from services.orders import place_order\n\n\n"
             "def submit(item):\n    return place_order(item)\n");
  repo.write("docs/guide.md", "# Guide\n");
}

// main holds the shop; "feature", checked out and indexed, changes orders.py and tax.py. "docs-only"
// changes the guide alone, "paths" adds two files without functions or classes.
class DeltaPackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo(/*git=*/true);
    IndexedRepo& r = *repo_;
    write_shop(r);
    r.commit("shop");
    ts::git(r.root(), {"checkout", "-q", "-b", "docs-only"});
    r.write("docs/guide.md", "# Guide\n\nMore.\n").commit("docs");
    ts::git(r.root(), {"checkout", "-q", "-b", "paths", "main"});
    r.write("src/aaaa_long_name_for_budget.py", "X = 1\n").write("src/b.py", "Y = 2\n").commit("paths");
    ts::git(r.root(), {"checkout", "-q", "-b", "feature", "main"});
    r.write("src/services/orders.py",
            "from models.pricing import price_of\n\n\n"
            "def place_order(item):\n    return price_of(item) + 1\n\n\n"
            "def audit(item):\n    return item\n");
    r.write("src/utils/tax.py",
            "def tax_rate(item):\n    return item / 20\n\n\ndef tax_floor(rate):\n"
            "    return max(rate, 0)\n");
    r.commit("feature");
    r.index();
  }
  static void TearDownTestSuite() { delete repo_; }

  static storage::Repository& repo() { return repo_->repo(); }
  static const fs::path& root() { return repo_->root(); }
  static std::string fqn_of(const std::string& path, const std::string& name) {
    for (const models::Symbol& symbol : repo().get_symbols_by_file(*repo().get_file_by_path(path)->id())) {
      if (symbol.name() == name) return symbol.fqn();
    }
    return "";
  }

  static IndexedRepo* repo_;
};

IndexedRepo* DeltaPackTest::repo_ = nullptr;

TEST(EstimateTokens, FourCodePointsPerTokenWithTheFractionDropped) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 0},
      {"abc", 0},
      {"abcd", 1},
      {"abcdefg", 1},
      {"abcdefgh", 2},
      // Characters, not bytes: five two-byte letters are one token.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 1},
      {"{'fqn': 'app.core.run', 'name': 'run', 'kind': 'function', 'file': 'src/app/core.py', 'line': 0, "
       "'signature': None, 'change_type': 'modified'}",
       35},
      {"{'fqn': 'app.cli.main', 'name': 'main', 'kind': 'function', 'file': 'src/app/cli.py', 'calls': "
       "'app.core.run', 'relationship': 'caller'}",
       34},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(estimate_tokens(text), tokens) << text;
}

TEST(SymbolSortKey, DocumentationAfterCodeAndFunctionsFirst) {
  struct Case {
    std::string file;
    std::string kind;
    std::pair<int, int> key;
  };
  const std::vector<Case> cases = {
      {"src/a.py", "function", {0, 1}}, {"src/a.py", "method", {0, 1}},    {"src/a.py", "class", {0, 2}},
      {"src/a.py", "variable", {0, 3}}, {"docs/a.md", "function", {1, 1}}, {"DOCS/X.RST", "class", {1, 2}},
      {"notes.txt", "", {1, 3}},        {"a.adoc", "module", {1, 3}},      {".md", "class", {0, 2}},
      {"notes.", "class", {0, 2}},      {"dir.md/file", "class", {0, 2}},  {"", "function", {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(symbol_sort_key(Json{{"file", c.file}, {"kind", c.kind}}), c.key) << c.file << " " << c.kind;
  }
  EXPECT_EQ(symbol_sort_key(Json::object()), (std::pair{0, 3}));
}

TEST_F(DeltaPackTest, PacksChangedSymbolsFilesAndCallersAgainstTheDefaultBranch) {
  const Json pack = handle_build_delta_context_pack(repo(), nullptr, root());
  EXPECT_EQ(keys_of(pack),
            (Names{"symbols", "affected_files", "callers", "snippets", "tokens_used", "truncated",
                   "base_branch", "target_branch", "total_changed_files", "total_changed_symbols"}));
  EXPECT_EQ(pack["base_branch"], "main");
  EXPECT_EQ(pack["target_branch"], "(current)");
  EXPECT_EQ(pack["affected_files"], (Json{"src/services/orders.py", "src/utils/tax.py"}));
  // The symbols whose lines the branch changed, not every symbol of the changed files.
  EXPECT_EQ(texts_of(pack["symbols"], "name"), (Names{"place_order", "tax_rate"}));
  EXPECT_EQ(pack["total_changed_files"], 2);
  EXPECT_EQ(pack["total_changed_symbols"], 2);
  EXPECT_EQ(pack["truncated"], false);
  EXPECT_EQ(pack["snippets"], Json::array());

  const std::string place_order = fqn_of("src/services/orders.py", "place_order");
  ASSERT_FALSE(place_order.empty());
  EXPECT_EQ(utils::pyjson::repr(pack["symbols"][0]),
            "{'fqn': '" + place_order +
                "', 'name': 'place_order', 'kind': 'function', 'file': 'src/services/orders.py', 'line': 0, "
                "'signature': None, 'change_type': 'modified'}");

  // Every caller of a changed symbol once per symbol it calls, in the store's order.
  std::vector<std::pair<std::string, std::string>> calls;
  for (const Json& caller : pack["callers"]) {
    EXPECT_EQ(keys_of(caller), (Names{"fqn", "name", "kind", "file", "calls", "relationship"}));
    EXPECT_EQ(caller["relationship"], "caller");
    calls.emplace_back(caller["name"], caller["calls"]);
  }
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {"submit", place_order},
                       {"checkout", place_order},
                       {"price_of", fqn_of("src/utils/tax.py", "tax_rate")}}));

  std::int64_t expected = 0;
  for (const char* key : {"symbols", "callers"}) {
    for (const Json& record : pack[key]) expected += estimate_tokens(utils::pyjson::repr(record));
  }
  for (const Json& path : pack["affected_files"]) expected += estimate_tokens(path.get<std::string>());
  EXPECT_EQ(pack["tokens_used"], expected);
}

TEST_F(DeltaPackTest, DiffFailuresAndEmptyDiffsGiveTheirShortAnswers) {
  const std::string missing = "' not found. Leave base_branch empty to auto-detect the default branch.";
  EXPECT_EQ(handle_build_delta_context_pack(repo(), nullptr, root(), "mian"),
            (Json{{"error", "Base branch 'mian" + missing},
                  {"symbols", Json::array()},
                  {"affected_files", Json::array()},
                  {"callers", Json::array()},
                  {"tokens_used", 0}}));
  EXPECT_EQ(handle_build_delta_context_pack(repo(), nullptr, root(), "main", "nope")["error"],
            "Target branch 'nope' not found. Leave target_branch empty to use the current branch.");

  const Json nothing{{"symbols", Json::array()},
                     {"affected_files", Json::array()},
                     {"callers", Json::array()},
                     {"tokens_used", 0},
                     {"message", "No changes detected between branches"}};
  EXPECT_EQ(handle_build_delta_context_pack(repo(), nullptr, root(), "feature"), nothing);
  // Documentation alone is no change to the code, unless every file is asked for.
  EXPECT_EQ(handle_build_delta_context_pack(repo(), nullptr, root(), "main", "docs-only"), nothing);
  const Json docs =
      handle_build_delta_context_pack(repo(), nullptr, root(), "main", "docs-only", 4000, true, false, false);
  EXPECT_EQ(docs["affected_files"], (Json{"docs/guide.md"}));
  EXPECT_EQ(docs["target_branch"], "docs-only");
  EXPECT_EQ(texts_of(docs["symbols"], "file"), (Names{"docs/guide.md"}));
}

TEST_F(DeltaPackTest, NamedTargetWarnsThatCallersComeFromTheCurrentIndex) {
  const Json named = handle_build_delta_context_pack(repo(), nullptr, root(), "main", "feature");
  EXPECT_EQ(named["target_branch"], "feature");
  EXPECT_EQ(
      named["warning"],
      "Call graph is based on current branch index, not target branch. Callers may be inaccurate if target "
      "branch differs significantly.");
  EXPECT_EQ(keys_of(named).back(), "warning");

  const Json without =
      handle_build_delta_context_pack(repo(), nullptr, root(), "main", "feature", 4000, false);
  EXPECT_FALSE(without.contains("warning"));
  EXPECT_EQ(without["callers"], Json::array());
  EXPECT_EQ(without["symbols"], named["symbols"]);
  // Where no symbol was taken no call graph runs, and nothing warns about it.
  const Json no_symbols = handle_build_delta_context_pack(repo(), nullptr, root(), "main", "paths");
  EXPECT_EQ(no_symbols["symbols"], Json::array());
  EXPECT_FALSE(no_symbols.contains("warning")) << no_symbols;
  // An empty target is the current branch.
  EXPECT_EQ(handle_build_delta_context_pack(repo(), nullptr, root(), "main", "")["target_branch"],
            "(current)");
}

TEST_F(DeltaPackTest, SmallBudgetsCutSymbolsPathsAndCallers) {
  // 100 tokens: 55 for symbols (one record of about 37), 5 for paths, 30 for callers.
  const Json pack = handle_build_delta_context_pack(repo(), nullptr, root(), "main", std::nullopt, 100);
  EXPECT_EQ(texts_of(pack["symbols"], "name"), (Names{"place_order"}));
  // The walk stops in the file whose symbol did not fit: tax.py is neither listed nor searched.
  EXPECT_EQ(pack["affected_files"], (Json{"src/services/orders.py"}));
  EXPECT_EQ(pack["truncated"], true);
  EXPECT_EQ(pack["total_changed_files"], 2);
  EXPECT_EQ(pack["total_changed_symbols"], 1);
  // The caller record that crossed the caller budget is the last one kept.
  EXPECT_EQ(texts_of(pack["callers"], "name"), (Names{"submit"}));

  // A path too long for the files budget is left out; a shorter one after it still fits.
  const Json paths = handle_build_delta_context_pack(repo(), nullptr, root(), "main", "paths", 100);
  EXPECT_EQ(paths["affected_files"], (Json{"src/b.py"}));
  EXPECT_EQ(paths["truncated"], true);
  EXPECT_EQ(paths["total_changed_files"], 2);
  EXPECT_EQ(paths["tokens_used"], 2);
}

TEST_F(DeltaPackTest, TheContextToolPassesItsParametersAndAddsHints) {
  workers::Packwright packwright(repo());
  const ToolServices services{.packwright = &packwright, .repo_root = root()};
  Json answer = handle_context(repo(), "delta", {{"base_branch", "main"}, {"token_budget", 100}}, services);
  ASSERT_TRUE(answer.contains("next_steps")) << answer;
  EXPECT_EQ(answer["next_steps"][0]["tool"], "tests");
  answer.erase("next_steps");
  EXPECT_EQ(answer, handle_build_delta_context_pack(repo(), nullptr, root(), "main", std::nullopt, 100));
  // The tool's own budget default is 2000, not the handler's 4000.
  EXPECT_EQ(handle_context(repo(), "delta", Json::object(), services)["tokens_used"],
            handle_build_delta_context_pack(repo(), nullptr, root(), std::nullopt, std::nullopt,
                                            2000)["tokens_used"]);
}

// --- snippets ---------------------------------------------------------------------------------------------

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += (i > 1 ? "\n" : "") + std::string("x") + std::to_string(i) + " = 0";
  return text;
}

TEST(DeltaPackSnippets, HeadsOfRegularFilesBeneathTheRootAndNeverThroughLinks) {
  const ts::TempDir outside;
  ts::write_file(outside / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY----- secret\n");
  IndexedRepo r(/*git=*/true);
  r.write("src/keep.py", "K = 0\n").commit("base");
  ts::git(r.root(), {"checkout", "-q", "-b", "feature"});
  r.write("src/long.py", numbered_lines(120)).write("src/crlf.py", "a = 1\r\nb = 2\r\n");
  // Committed links: one out of the repository, one to a file inside it; neither is read.
  fs::create_symlink(outside / "id_rsa", r.root() / "src/leak.py");
  fs::create_symlink("long.py", r.root() / "src/same.py");
  r.commit("feature");
  r.index();

  const Json pack = handle_build_delta_context_pack(r.repo(), nullptr, r.root(), std::nullopt, std::nullopt,
                                                    16000, true, true);
  EXPECT_EQ(pack["affected_files"], (Json{"src/crlf.py", "src/leak.py", "src/long.py", "src/same.py"}));
  ASSERT_EQ(texts_of(pack["snippets"], "file"), (Names{"src/crlf.py", "src/long.py"})) << pack;
  EXPECT_EQ(pack["snippets"][0],
            (Json{{"file", "src/crlf.py"}, {"content", "a = 1\nb = 2\n"}, {"total_lines", 3}}));
  EXPECT_EQ(pack["snippets"][1]["content"], numbered_lines(50) + "\n... (70 more lines)");
  EXPECT_EQ(pack["snippets"][1]["total_lines"], 120);
  EXPECT_EQ(pack.dump().find("secret"), std::string::npos);

  // Without snippets asked for, no file is quoted.
  const Json plain = handle_build_delta_context_pack(r.repo(), nullptr, r.root());
  EXPECT_EQ(plain["snippets"], Json::array());
}

// --- collection and its cap -------------------------------------------------------------------------------

// A branch "feature" that adds `count` files to main.
void add_files_on_feature(IndexedRepo& r, int count) {
  r.write("keep.txt", "k\n").commit("base");
  ts::git(r.root(), {"checkout", "-q", "-b", "feature"});
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "gen/f%04d.py", i);
    r.write(name, "V = 0\n");
  }
  r.commit("many");
}

TEST(CollectChangedFiles, PagesUntilTheDiffEndsOrTheCapIsReached) {
  IndexedRepo r(/*git=*/true);
  add_files_on_feature(r, 7);
  struct Case {
    std::int64_t page_size;
    std::int64_t max_files;
    bool enforce_cap;
    std::size_t collected;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {200, 1000, false, 7, false},  // one page holds everything
      {2, 100, false, 7, false},     // four pages, offsets advanced by what came back
      {3, 5, true, 5, true},         // the page that crossed the cap is cut
      {3, 5, false, 6, false},       // or kept whole, and nothing is reported
      {3, 6, true, 6, true},         // a page that fills the cap while more remain
      {3, 7, true, 7, false},        // exactly the cap is no truncation
      {10, 0, true, 0, false},       // no request at all
  };
  for (const Case& c : cases) {
    const ChangedFiles changed = _collect_changed_files(r.repo(), r.root(), "main", std::nullopt,
                                                        {.include_symbols = false,
                                                         .enforce_cap = c.enforce_cap,
                                                         .page_size = c.page_size,
                                                         .max_files = c.max_files});
    SCOPED_TRACE(std::to_string(c.page_size) + "/" + std::to_string(c.max_files));
    EXPECT_EQ(changed.files.size(), c.collected);
    EXPECT_EQ(changed.truncated, c.truncated);
    EXPECT_FALSE(changed.error);
    for (std::size_t i = 0; i < changed.files.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "gen/f%04zu.py", i);
      EXPECT_EQ(changed.files[i]["path"], name);
      EXPECT_FALSE(changed.files[i].contains("symbols"));
    }
  }
  const ChangedFiles failed = _collect_changed_files(r.repo(), r.root(), "nope", std::nullopt,
                                                     {.include_symbols = true, .enforce_cap = true});
  EXPECT_EQ(failed.error,
            "Base branch 'nope' not found. Leave base_branch empty to auto-detect the default branch.");
  EXPECT_TRUE(failed.files.empty());
  EXPECT_FALSE(failed.truncated);
}

TEST(CollectChangedFiles, ThousandFilesAreTheDefaultCapAndThePackSaysItWasCut) {
  IndexedRepo r(/*git=*/true);
  add_files_on_feature(r, 1001);
  const ChangedFiles capped = _collect_changed_files(r.repo(), r.root(), "main", std::nullopt,
                                                     {.include_symbols = false, .enforce_cap = true});
  EXPECT_EQ(capped.files.size(), 1000u);
  EXPECT_TRUE(capped.truncated);
  const ChangedFiles uncapped = _collect_changed_files(r.repo(), r.root(), "main", std::nullopt,
                                                       {.include_symbols = false, .enforce_cap = false});
  EXPECT_EQ(uncapped.files.size(), 1000u);
  EXPECT_FALSE(uncapped.truncated);

  const Json pack = handle_build_delta_context_pack(r.repo(), nullptr, r.root(), "main", std::nullopt, 100);
  EXPECT_EQ(pack["total_changed_files"], 1000);
  EXPECT_EQ(pack["truncated"], true);
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
