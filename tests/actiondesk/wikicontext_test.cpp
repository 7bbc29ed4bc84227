// The evidence texts of the page set's answers over real indexes of real files: page sections under a
// token budget, the code layer from the context pack builder (seeded by a real TF-IDF symbol search or
// found by name), the parsing of a model's file request, its resolution against the indexed paths and
// the rendering of the files, read confined to the repository and redacted before they can leave.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actiondesk/wiki_support.h"
#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"
#include "support/indexed_repo.h"
#include "support/temp_repo.h"

namespace halvet_mordane::actiondesk {
namespace {

namespace fs = std::filesystem;
namespace text = utils::text;
using test_support::cite;
using test_support::IndexedRepo;
using testing::HasSubstr;
using testing::Not;
using Texts = std::vector<std::string>;

// Found by the secret scanner's GitHub token form; never to be seen by a model.
const std::string kToken = "ghp_" + std::string("A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8");
const std::string kEnvKey = "Zx9Qw7Er5Ty3Ui1OpAs2Df4Gh6Jk8Lz";

std::int64_t estimate(std::string_view value) {
  return workers::estimate_tokens(value);
}
const TokenEstimator kEstimator = estimate;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string result;
  for (std::size_t i = 0; i < times; ++i) result += unit;
  return result;
}

const char* kOrders =
    "class Order:\n"
    "    \"\"\"An order of items.\"\"\"\n"
    "\n"
    "    def total(self):\n"
    "        return 1\n"
    "\n"
    "\n"
    "def place_order(items):\n"
    "    \"\"\"Place an order for the items.\n"
    "\n"
    "    The order is stored at once.\"\"\"\n"
    "    return Order()\n";

const char* kKeys =
    "def connect_service():\n"
    "    \"\"\"Connect to the order service with its token.\"\"\"\n"
    "    token = \"ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8\"\n"
    "    return token\n";

// Writes the shared files of the suite into `repo` (before indexing).
void write_shop(IndexedRepo& repo) {
  repo.write("src/shop/orders.py", kOrders);
  repo.write("src/shop/keys.py", kKeys);
  repo.write("lib/orders.py", "def helper():\n    return 2\n");
  repo.write(".github/workflows/ci.yml", "name: ci\n");
  repo.write(".env", "API_KEY=" + kEnvKey + "\nDEBUG=1\n");
  repo.write("empty.py", "");
}

class ContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo();
    write_shop(*repo_);
    repo_->write("docs/exact.md", repeat("\u00e9", 20000));
    repo_->write("docs/over.md", repeat("\u00e9", 20001));
    repo_->write("docs/endings.md", "one\r\ntwo\rthree\xff\n");
    for (int i = 0; i < 20; ++i)
      repo_->write(fmt::format("gen/d{:02d}/util.py", i), "def util():\n    return 0\n");
    repo_->index();
  }
  static void TearDownTestSuite() { delete repo_; }

  static storage::Repository& store() { return repo_->repo(); }
  static const fs::path& root() { return repo_->root(); }

  // The indexed paths in the order the database gives them, narrowed to `wanted`.
  static Texts in_index_order(const Texts& wanted) {
    Texts ordered;
    for (const storage::Row& row : testing_database(store()).fetchall("SELECT path FROM files")) {
      const std::string path = storage::as_text(row[0]);
      if (std::find(wanted.begin(), wanted.end(), path) != wanted.end()) ordered.push_back(path);
    }
    return ordered;
  }

  static IndexedRepo* repo_;
};

IndexedRepo* ContextTest::repo_ = nullptr;

// --- page evidence ---------------------------------------------------------------------------------

Json section(const std::string& title, const std::string& heading, const std::string& excerpt) {
  return Json{{"page_id", "p"}, {"title", title}, {"heading", heading}, {"excerpt", excerpt}};
}

TEST(WikiContextText, KeepsWholeSectionsInOrderWhileTheyFitTheBudget) {
  // Each block is "## T — H\n" (9 characters) plus its excerpt: 40 characters make 10 tokens.
  const Json ten_a = section("T", "H", repeat("a", 31));
  const Json ten_b = section("T", "H", repeat("b", 31));
  const Json five = section("T", "H", repeat("c", 11));
  const std::string block_a = "## T \u2014 H\n" + repeat("a", 31);
  ASSERT_EQ(estimate(block_a), 10);
  Json untitled = Json{{"excerpt", nullptr}, {"title", nullptr}};

  struct Case {
    const char* name;
    std::vector<Json> sections;
    std::int64_t budget;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no sections", {}, 100, ""},
      {"no budget", {ten_a}, 0, ""},
      {"the total reaches the budget exactly",
       {ten_a, ten_b},
       20,
       block_a + "\n\n## T \u2014 H\n" + repeat("b", 31)},
      {"a section past the budget ends the text",
       {ten_a, ten_b, five},
       24,
       block_a + "\n\n## T \u2014 H\n" + repeat("b", 31)},
      {"a smaller later section is not taken either", {ten_a, ten_b, five}, 15, block_a},
      {"a first section over the budget gives nothing", {ten_a, five}, 9, ""},
      {"absent and null parts read as empty", {untitled}, 10, "##  \u2014 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_wiki_context_text(c.sections, c.budget, kEstimator), c.expected);
  }
}

// --- code layer ------------------------------------------------------------------------------------

// Stores one TF-IDF vector per function, method and class, as the daemon does after indexing.
void embed_symbols(storage::Repository& repository, engines::EmbeddingEngine& engine) {
  const std::vector<models::Symbol> symbols = repository.get_symbols_without_embedding(engine.backend_name());
  for (const models::Symbol& symbol : symbols) {
    const std::string text = symbol.fqn() + " " + symbol.docstring().value_or("");
    repository.store_symbol_embedding(*symbol.id(), engine.embed_single(text), engine.backend_name());
  }
}

models::Symbol symbol_named(storage::Repository& repository, const std::string& path,
                            const std::string& name) {
  const std::optional<models::File> file = repository.get_file_by_path(path);
  for (const models::Symbol& symbol : repository.get_symbols_by_file(*file->id())) {
    if (symbol.name() == name) return symbol;
  }
  throw std::runtime_error("no symbol " + name);
}

class CodeContextTest : public ::testing::Test {
 protected:
  CodeContextTest() {
    write_shop(repo_);
    repo_.index();
  }
  storage::Repository& store() { return repo_.repo(); }
  IndexedRepo repo_;
  engines::EmbeddingEngine engine_{std::make_shared<engines::TFIDFEmbeddingBackend>()};
};

TEST_F(CodeContextTest, SeededSymbolsRenderAsHeaderSignatureDocAndFencedSnippet) {
  embed_symbols(store(), engine_);
  const std::string query = "place an order for the items";
  const CodeContext context =
      _wiki_code_context(store(), query, repo_.root(), 4000, engine_.embed_single(query), &engine_);

  EXPECT_TRUE(context.seeded);
  const models::Symbol place = symbol_named(store(), "src/shop/orders.py", "place_order");
  const std::string header =
      "### " + place.fqn() + " (function) \u2014 src/shop/orders.py:L" + std::to_string(place.start_line());
  const std::string expected_block = header + "\nsignature: " + place.signature().value() +
                                     "\ndoc: " + place.docstring().value() + "\n```\n";
  EXPECT_THAT(context.text, HasSubstr(expected_block));
  EXPECT_THAT(context.text, HasSubstr("    return Order()\n```"));
  EXPECT_THAT(context.citations,
              testing::Contains(cite("src/shop/orders.py", place.start_line(), place.start_line())));
  // One citation per block, in the order of the blocks.
  std::size_t headers = 0;
  for (std::size_t at = context.text.find("### "); at != std::string::npos;
       at = context.text.find("\n\n### ", at + 1))
    ++headers;
  EXPECT_EQ(headers, context.citations.size());
}

TEST_F(CodeContextTest, WithoutBothVectorAndEngineSymbolsAreFoundByName) {
  embed_symbols(store(), engine_);
  const std::string query = "place_order Order";
  const std::vector<double> vector = engine_.embed_single(query);
  struct Case {
    const char* name;
    std::optional<std::vector<double>> vector;
    engines::EmbeddingEngine* engine;
  };
  for (const Case& c : std::vector<Case>{{"neither", std::nullopt, nullptr},
                                         {"vector only", vector, nullptr},
                                         {"engine only", std::nullopt, &engine_}}) {
    SCOPED_TRACE(c.name);
    const CodeContext context = _wiki_code_context(store(), query, repo_.root(), 4000, c.vector, c.engine);
    EXPECT_FALSE(context.seeded);
    EXPECT_THAT(context.text, HasSubstr("place_order (function) \u2014 src/shop/orders.py:L"));
    EXPECT_FALSE(context.citations.empty());
  }
}

TEST_F(CodeContextTest, NothingIsBuiltWithoutQuestionBudgetOrRoot) {
  embed_symbols(store(), engine_);
  const std::vector<double> vector = engine_.embed_single("place order");
  struct Case {
    const char* name;
    OptionalText query;
    std::optional<fs::path> root;
    std::int64_t budget;
  };
  const std::vector<Case> cases = {
      {"no budget", "place order", repo_.root(), 0},
      {"negative budget", "place order", repo_.root(), -5},
      {"empty question", "", repo_.root(), 4000},
      {"no question", std::nullopt, repo_.root(), 4000},
      {"no repository root", "place order", std::nullopt, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CodeContext context = _wiki_code_context(store(), c.query, c.root, c.budget, vector, &engine_);
    EXPECT_EQ(context.text, "");
    EXPECT_TRUE(context.citations.empty());
    EXPECT_FALSE(context.seeded);
  }
}

TEST_F(CodeContextTest, SnippetsAreRedactedBeforeTheyCanReachTheModel) {
  const std::string query = "connect_service token";
  const CodeContext context = _wiki_code_context(store(), query, repo_.root(), 4000);

  EXPECT_THAT(context.text, HasSubstr("connect_service (function) \u2014 src/shop/keys.py:L1"));
  EXPECT_THAT(context.text, HasSubstr("    return token"));
  EXPECT_THAT(context.text, HasSubstr("[REDACTED]"));
  EXPECT_THAT(context.text, Not(HasSubstr(kToken)));
  EXPECT_THAT(context.text, Not(HasSubstr("A1b2C3d4E5f6G7h8")));
}

TEST_F(CodeContextTest, ABuilderFailureGivesNoCodeLayerEvenWithSeeds) {
  embed_symbols(store(), engine_);
  // The builder ranks every candidate by its incoming edges; without the table it cannot.
  testing_database(store()).execute("DROP TABLE edges");
  const std::string query = "place an order for the items";
  const CodeContext context =
      _wiki_code_context(store(), query, repo_.root(), 4000, engine_.embed_single(query), &engine_);
  EXPECT_EQ(context.text, "");
  EXPECT_TRUE(context.citations.empty());
  EXPECT_FALSE(context.seeded);
}

TEST_F(CodeContextTest, BackslashPathsOfTheIndexShowWithForwardSlashes) {
  testing_database(store()).execute(
      "UPDATE files SET path = 'src\\shop\\orders.py' WHERE path = 'src/shop/orders.py'");
  const CodeContext context = _wiki_code_context(store(), "place_order", repo_.root(), 4000);
  EXPECT_THAT(context.text, HasSubstr("place_order (function) \u2014 src/shop/orders.py:L"));
  EXPECT_THAT(context.text, Not(HasSubstr("\\")));
  Texts cited;
  for (const Json& citation : context.citations) cited.push_back(citation.at("path").get<std::string>());
  EXPECT_THAT(cited, testing::Contains("src/shop/orders.py"));
  EXPECT_THAT(cited, testing::Each(Not(HasSubstr("\\"))));
}

// --- file requests ---------------------------------------------------------------------------------

TEST(ParseFileRequest, FindsTheRequestInFencedOrWrappedRepliesAndNothingElse) {
  struct Case {
    const char* name;
    OptionalText reply;
    OptionalTexts expected;
  };
  const std::vector<Case> cases = {
      {"fenced with a language tag", "```json\n{\"need_files\": [\"a.py\", \" src/b.py \"]}\n```",
       Texts{"a.py", "src/b.py"}},
      {"fenced without a tag, blanks around", "  ```\n{\"need_files\": [\"a.py\"]}\n```  \n", Texts{"a.py"}},
      {"wrapped in prose", "I need to see: {\"need_files\": [\"x.py\"]} before answering.", Texts{"x.py"}},
      {"plain object", "{\"need_files\": [\"a.py\", \"a.py\", 7]}", Texts{"a.py", "a.py", "7"}},
      {"blank entries only", "{\"need_files\": [\" \", \"\"]}", Texts{}},
      {"no request word", "{\"files\": [\"a.py\"]}", std::nullopt},
      {"empty list", "{\"need_files\": []}", std::nullopt},
      {"a string, not a list", "{\"need_files\": \"a.py\"}", std::nullopt},
      {"whole reply is JSON but no object", "[\"need_files\", {\"need_files\": [\"a.py\"]}]", std::nullopt},
      {"an earlier pair of braces is parsed and fails", "Use {x} here. {\"need_files\": [\"a.py\"]}",
       std::nullopt},
      {"no brace", "need_files: a.py", std::nullopt},
      {"no balancing brace", "{\"need_files\": [\"a.py\"]", std::nullopt},
      {"an answer", "Orders are placed by place_order.", std::nullopt},
      {"empty", "", std::nullopt},
      {"none", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_parse_file_request(c.reply), c.expected);
  }
}

TEST_F(ContextTest, RequestedNamesMatchIndexedPathsByWholeTrailingComponents) {
  const Texts orders = in_index_order({"src/shop/orders.py", "lib/orders.py"});
  ASSERT_EQ(orders.size(), 2u);
  struct Case {
    const char* name;
    Texts requested;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"full path", {"src/shop/orders.py"}, {"src/shop/orders.py"}},
      {"leading ./", {"./src/shop/orders.py"}, {"src/shop/orders.py"}},
      {"leading ../", {"../src/shop/orders.py"}, {"src/shop/orders.py"}},
      {"backslashes and blanks", {"  src\\shop\\orders.py "}, {"src/shop/orders.py"}},
      {"bare file name: every directory", {"orders.py"}, orders},
      {"partial path", {"shop/orders.py"}, {"src/shop/orders.py"}},
      {"a name inside a component is no match", {"ders.py"}, {}},
      {"a dot directory by its full path loses its dot", {".github/workflows/ci.yml"}, {}},
      {"a dot directory below its dot", {"workflows/ci.yml"}, {".github/workflows/ci.yml"}},
      {"the same file twice", {"src/shop/orders.py", "shop/orders.py"}, {"src/shop/orders.py"}},
      {"blank and dots only", {" ", "./", ".."}, {}},
      {"not indexed", {"missing.py"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_resolve_indexed_files(store(), c.requested), c.expected);
  }

  Texts utils;
  for (int i = 0; i < 20; ++i) utils.push_back(fmt::format("gen/d{:02d}/util.py", i));
  const Texts all_utils = in_index_order(utils);
  ASSERT_EQ(all_utils.size(), 20u);
  EXPECT_EQ(_resolve_indexed_files(store(), {"util.py"}), Texts(all_utils.begin(), all_utils.begin() + 12));
  EXPECT_EQ(_resolve_indexed_files(store(), {"util.py"}, 2), Texts(all_utils.begin(), all_utils.begin() + 2));
}

std::string fenced(const std::string& path, const std::string& content) {
  return "#### " + path + "\n```\n" + content + "\n```";
}

TEST_F(ContextTest, FilesRenderAsTheirContentCutAt20000Characters) {
  const std::optional<fs::path> root_path = root();
  struct Case {
    const char* path;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"docs/exact.md", repeat("\u00e9", 20000)},
      {"docs/over.md", repeat("\u00e9", 20000) + "\n... (truncated)"},
      {"docs/endings.md", "one\ntwo\nthree\uFFFD\n"},
      {"src/shop/orders.py", kOrders},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RenderedFiles rendered = _render_indexed_files(store(), {c.path}, root_path, 100000, kEstimator);
    EXPECT_EQ(rendered.text, fenced(c.path, c.content));
    EXPECT_EQ(rendered.citations, (std::vector<Json>{cite(c.path, 0, 0)}));
  }
  // A short line, then one of 30,000 characters (minified code): the cut still shows 20,000.
  IndexedRepo minified;
  minified.write("web/app.min.js", "// built\n" + repeat("a", 30000) + "\n");
  minified.index();
  const RenderedFiles long_line =
      _render_indexed_files(minified.repo(), {"web/app.min.js"}, minified.root(), 100000, kEstimator);
  EXPECT_EQ(long_line.text,
            fenced("web/app.min.js", "// built\n" + repeat("a", 19991) + "\n... (truncated)"));
  const RenderedFiles small =
      _render_indexed_files(store(), {"src/shop/orders.py"}, root_path, 100000, kEstimator, 5);
  EXPECT_EQ(small.text, fenced("src/shop/orders.py", "class\n... (truncated)"));
}

// The symbol listing of an indexed file: kinds, names with signatures and first doc lines.
std::string listing_of(storage::Repository& repository, const std::string& path,
                       std::vector<Json>* citations) {
  std::string listing = "#### " + path;
  const std::optional<models::File> file = repository.get_file_by_path(path);
  for (const models::Symbol& symbol : repository.get_symbols_by_file(*file->id())) {
    listing += "\n- " + symbol.kind() + " `" + symbol.name() + symbol.signature().value_or("") + "`";
    if (symbol.docstring() && !symbol.docstring()->empty())
      listing += " \u2014 " + text::splitlines(text::strip(*symbol.docstring())).front();
    if (citations) citations->push_back(cite(path, symbol.start_line(), symbol.start_line()));
  }
  return listing;
}

TEST_F(ContextTest, FilesWithoutReadableContentRenderAsSymbolListings) {
  std::vector<Json> orders_citations;
  const std::string orders_listing = listing_of(store(), "src/shop/orders.py", &orders_citations);
  ASSERT_GE(orders_citations.size(), 3u);
  EXPECT_THAT(orders_listing, HasSubstr("` \u2014 Place an order for the items."));
  EXPECT_THAT(orders_listing, Not(HasSubstr("stored at once")));

  // Without a repository root nothing is read.
  const RenderedFiles rootless =
      _render_indexed_files(store(), {"src/shop/orders.py"}, std::nullopt, 100000, kEstimator);
  EXPECT_EQ(rootless.text, orders_listing);
  EXPECT_EQ(rootless.citations, orders_citations);

  // An empty file has no content to show.
  std::vector<Json> empty_citations;
  const std::string empty_listing = listing_of(store(), "empty.py", &empty_citations);
  const RenderedFiles empty = _render_indexed_files(store(), {"empty.py"}, root(), 100000, kEstimator);
  EXPECT_EQ(empty.text, empty_listing);
  EXPECT_EQ(empty.citations, empty_citations);

  // A path the index does not hold is left out.
  const RenderedFiles unknown =
      _render_indexed_files(store(), {"nowhere.py", "empty.py"}, root(), 100000, kEstimator);
  EXPECT_EQ(unknown.text, empty_listing);

  // A file without symbols lists nothing under its header.
  const std::int64_t empty_id = *store().get_file_by_path("empty.py")->id();
  testing_database(store()).execute("DELETE FROM symbols WHERE file_id = ?", {empty_id});
  const RenderedFiles bare = _render_indexed_files(store(), {"empty.py"}, root(), 100000, kEstimator);
  EXPECT_EQ(bare.text, "#### empty.py");
  EXPECT_TRUE(bare.citations.empty());
}

TEST_F(ContextTest, TheBudgetAlwaysAdmitsTheFirstFileAndKeepsTheCitationsOfTheOneThatEndsIt) {
  const std::string exact = fenced("docs/exact.md", repeat("\u00e9", 20000));
  ASSERT_GT(estimate(exact), 100);

  const RenderedFiles alone = _render_indexed_files(store(), {"docs/exact.md"}, root(), 100, kEstimator);
  EXPECT_EQ(alone.text, exact);

  const std::string orders = fenced("src/shop/orders.py", kOrders);
  const RenderedFiles first_only =
      _render_indexed_files(store(), {"src/shop/orders.py", "docs/exact.md", "lib/orders.py"}, root(),
                            estimate(orders) + 10, kEstimator);
  EXPECT_EQ(first_only.text, orders);
  EXPECT_EQ(first_only.citations,
            (std::vector<Json>{cite("src/shop/orders.py", 0, 0), cite("docs/exact.md", 0, 0)}));

  const RenderedFiles both =
      _render_indexed_files(store(), {"src/shop/orders.py", "lib/orders.py"}, root(), 100000, kEstimator);
  EXPECT_EQ(both.text, orders + "\n\n" + fenced("lib/orders.py", "def helper():\n    return 2\n"));
}

TEST_F(ContextTest, RequestedFilesAreRedactedEnvFilesIncluded) {
  const RenderedFiles rendered =
      _render_indexed_files(store(), {".env", "src/shop/keys.py"}, root(), 100000, kEstimator);
  EXPECT_THAT(rendered.text, HasSubstr("#### .env\n```\nAPI_KEY=[REDACTED]\nDEBUG=1\n"));
  EXPECT_THAT(rendered.text, HasSubstr("token = \"[REDACTED]\""));
  EXPECT_THAT(rendered.text, Not(HasSubstr(kEnvKey)));
  EXPECT_THAT(rendered.text, Not(HasSubstr(kToken)));
  EXPECT_EQ(rendered.citations, (std::vector<Json>{cite(".env", 0, 0), cite("src/shop/keys.py", 0, 0)}));
}

TEST_F(ContextTest, ASecretAcrossTheCutIsNotShownInPart) {
  // The token starts 10 characters before the cut: shown cut, its first characters would pass as text.
  IndexedRepo repo;
  const std::string head = repeat("x", 80) + "\n" + repeat("y", 9) + " ";
  repo.write("docs/cut.md", head + "\"" + kToken + "\"\n");
  repo.index();
  const std::size_t cut = text::cp_len(head) + 10;
  const RenderedFiles rendered = _render_indexed_files(repo.repo(), {"docs/cut.md"}, repo.root(), 100000,
                                                       kEstimator, static_cast<std::int64_t>(cut));
  EXPECT_THAT(rendered.text, Not(HasSubstr("ghp_A1b2C")));
  EXPECT_THAT(rendered.text, HasSubstr("\"[REDACTED"));
  EXPECT_THAT(rendered.text, HasSubstr("\n... (truncated)\n```"));
}

// Files changed after indexing into something that must not be read: each renders as its listing.
TEST(RenderIndexedFilesConfined, LinksFifosAndPathsOutsideTheRootAreNeverRead) {
  IndexedRepo repo;
  write_shop(repo);
  repo.write("src/shop/linked.py", kOrders);
  repo.write("src/shop/piped.py", kOrders);
  repo.write("src/shop/moved.py", kOrders);
  repo.write("src/shop/dirlinked/inner.py", kOrders);
  repo.index();
  const fs::path outside = repo.root().parent_path();
  test_support::write_file(outside / "secret.txt", "OUTSIDE PRIVATE TEXT\n");
  test_support::write_file(outside / "moved.py", "OUTSIDE PRIVATE TEXT\n");
  test_support::write_file(outside / "dir/inner.py", "OUTSIDE PRIVATE TEXT\n");

  fs::remove(repo.root() / "src/shop/linked.py");
  fs::create_symlink(outside / "secret.txt", repo.root() / "src/shop/linked.py");
  fs::remove(repo.root() / "src/shop/piped.py");
  ASSERT_EQ(::mkfifo((repo.root() / "src/shop/piped.py").c_str(), 0600), 0);
  fs::remove_all(repo.root() / "src/shop/dirlinked");
  fs::create_directory_symlink(outside / "dir", repo.root() / "src/shop/dirlinked");
  testing_database(repo.repo())
      .execute("UPDATE files SET path = '../moved.py' WHERE path = 'src/shop/moved.py'");

  for (const std::string path :
       {"src/shop/linked.py", "src/shop/piped.py", "src/shop/dirlinked/inner.py", "../moved.py"}) {
    SCOPED_TRACE(path);
    std::vector<Json> citations;
    const std::string listing = listing_of(repo.repo(), path, &citations);
    const RenderedFiles rendered =
        _render_indexed_files(repo.repo(), {path}, repo.root(), 100000, kEstimator);
    EXPECT_EQ(rendered.text, listing);
    EXPECT_EQ(rendered.citations, citations);
    EXPECT_THAT(rendered.text, Not(HasSubstr("OUTSIDE")));
  }
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
