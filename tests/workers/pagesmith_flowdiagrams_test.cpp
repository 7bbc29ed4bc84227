// The data-flow diagrams between subsystems, the external systems named by source file names and the
// class diagrams of the type hierarchy, over real indexes of small Python, TypeScript and Go
// repositories.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::workers {
namespace {

using test_support::IndexedRepo;
using Json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;
using External = Pagesmith::ExternalSystem;

// Both pointers are null and both configs are defaults, so what a diagram shows depends on the
// indexed repository. A new smith comes back per call, so nothing one smith remembers reaches the
// next; a test about remembering has to keep hold of one smith.
std::unique_ptr<Pagesmith> builder_for(IndexedRepo& r) {
  return std::make_unique<Pagesmith>(r.repo(), r.root(), "main", nullptr, nullptr, config::WikiConfig(),
                                     config::GenerationConfig());
}

// Joins with a newline between rows and none at the end, the form in which the diagrams are
// compared: {"a", "b"} gives "a\nb". The separator depends on the text so far, so an empty first
// row leaves no blank line.
std::string lines(const Texts& rows) {
  std::string text;
  for (const std::string& row : rows) {
    if (!text.empty()) text += "\n";
    text += row;
  }
  return text;
}

// The title ends up as the label of the M node, and the files decide which subsystems count as the
// page's own.
PagePlan module_plan(std::string title, Texts files) {
  PagePlan plan;
  plan.page_id = "module-page";
  plan.title = std::move(title);
  plan.level = "module";
  plan.source_files = std::move(files);
  return plan;
}

PagePlan topic_plan(std::string topic, std::string level = "data") {
  PagePlan plan;
  // Copied before the move below; in the opposite order page_id would be read from a moved-from
  // string.
  plan.page_id = level;
  plan.title = "Title";
  plan.level = std::move(level);
  plan.topic = std::move(topic);
  return plan;
}

// "kind fqn" of every symbol of the pack a class diagram asks for, in pack order.
Texts pack_kinds(IndexedRepo& r, const std::string& topic) {
  const auto smith = builder_for(r);
  Packwright packer(r.repo());
  ContextPackOptions options;
  // The budget comes from a smith, and class-like kinds are preferred, so that this pack ranks and
  // cuts symbols as the diagram's own pack does. If the two drifted apart, the expected orders
  // built from this list would no longer fit.
  options.token_budget = smith->_answer_budget();
  options.prefer_kinds = {"class", "interface"};
  Texts kinds;
  for (const Json& symbol : packer.build_context_pack(topic, options).symbols) {
    // A missing kind or fqn becomes an empty string, so the entry still holds its place in the
    // order.
    kinds.push_back(symbol.value("kind", "") + " " + symbol.value("fqn", ""));
  }
  return kinds;
}

// Subsystems api, core and storage under app/ (core and storage use each other), the noise subsystems
// scripts and root depending on them, a test file, and file names that betray Git, an LLM API, MCP
// clients, SQLite, a command line and file watching.
void write_service(IndexedRepo& r) {
  // The directory decides the subsystem: app/api/routes.py belongs to api, scripts/deploy.py to
  // scripts, and main.py, which has no directory, to root. This file makes api use both core and
  // storage.
  r.write("app/api/routes.py",
          "from app.core.engine import run_engine\nfrom app.storage.store import save_row\n\n\n"
          "def handle():\n    run_engine()\n    return save_row()\n");
  // This file and the next import nothing and are imported by nothing here; they add external
  // systems to api without adding a pair of subsystems.
  r.write("app/api/llm_gateway.py", "def ask_model():\n    return 1\n");
  r.write("app/api/mcp_stdio.py", "def serve_stdio():\n    return 1\n");
  // run_engine gives the pair core uses storage. engine_version stands apart so that storage can
  // call back into core without any function calling itself through the loop.
  r.write("app/core/engine.py",
          "from app.storage.store import save_row\n\n\n"
          "def run_engine():\n    return save_row()\n\n\ndef engine_version():\n    return 2\n");
  r.write("app/core/git_ops.py", "def commit_all():\n    return 0\n");
  r.write("app/core/llm_prompt.py", "def render_prompt():\n    return ''\n");
  r.write("app/storage/store.py", "def save_row():\n    return 1\n");
  // Closes the loop between core and storage, so storage is both a provider and a consumer of
  // core.
  r.write("app/storage/hooks.py",
          "from app.core.engine import engine_version\n\n\ndef on_save():\n    return engine_version()\n");
  r.write("scripts/deploy.py",
          "from app.core.engine import run_engine\n\n\ndef deploy():\n    return run_engine()\n");
  r.write("scripts/cli_tool.py", "def tool_main():\n    return 0\n");
  r.write("scripts/watcher.py", "def watch_tree():\n    return 0\n");
  // The call sits at the top level of the module, outside any function, and still makes root
  // depend on api.
  r.write("main.py", "from app.api.routes import handle\n\n\nhandle()\n");
  // The name brings in Git for tests, and the body calls into core. The expected diagrams show
  // that this call makes tests neither a consumer of core nor a page with neighbours.
  r.write("tests/test_git.py",
          "from app.core.engine import run_engine\n\n\ndef test_run():\n    assert run_engine() == 1\n");
  // Names Git and SQLite in its text alone. No row for root with these labels is expected, so
  // content must not count.
  r.write("README.md", "# Service\n\nThe git and sqlite notes.\n");
}

// Indexing is done once for the suite and the index is shared, so tests must treat it as
// read-only. Facts that a test assumes live in its own smith or IndexFacts object and do not reach
// the other tests.
class PagesmithFlowService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new IndexedRepo();
    write_service(*service_);
    service_->index();
  }
  static void TearDownTestSuite() { delete service_; }

  static IndexedRepo* service_;
};

// A static member that is not inline needs this one definition outside the class. It stays null
// until SetUpTestSuite runs, before the first test.
IndexedRepo* PagesmithFlowService::service_ = nullptr;

// --- external systems ------------------------------------------------------------------------------------

TEST_F(PagesmithFlowService, ExternalSystemsComeFromSourceFileNamesInLabelOrder) {
  const auto smith = builder_for(*service_);
  // Rows hold label, subsystem and direction. The noise subsystems and tests are listed here and
  // dropped later, when the system diagram is drawn. The two files of storage, store.py and
  // hooks.py, give a single SQLite row.
  const std::vector<External> expected = {
      {"CLI", "scripts", "in"},    {"Filesystem", "scripts", "in"}, {"Git", "core", "out"},
      {"Git", "tests", "out"},     {"LLM API", "api", "out"},       {"LLM API", "core", "out"},
      {"MCP Client", "api", "in"}, {"SQLite", "storage", "out"},
  };
  EXPECT_EQ(smith->_external_systems(), expected);
}

// One repository and the rows it must give. The order of the expected rows counts, because vectors
// are compared element by element.
struct ExternalCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<External> expected;
};

TEST(PagesmithExternalSystems, FileNameFragmentsTable) {
  // One neutral body serves the Python cases, so a difference in the result can come from the path
  // alone.
  const std::string py = "def f():\n    return 1\n";
  // Fragments match anywhere in the lower-cased file name, even inside words: "client" holds
  // "cli", "fullmatch" holds "llm" and "digits" holds "git". Equal rows collapse into one, as with
  // stopwatch.py and file_monitor.py. The SQLite rule for storage looks at the subsystem name
  // instead and is case-sensitive, so Storage gives nothing.
  const std::vector<ExternalCase> cases = {
      {"substring cli", {{"app/net/api_client.py", py}}, {{"CLI", "net", "in"}}},
      {"substrings llm and git",
       {{"app/text/fullmatch.py", py}, {"app/text/digits.py", py}},
       {{"Git", "text", "out"}, {"LLM API", "text", "out"}}},
      {"one file two systems, case ignored",
       {{"app/ai/LLMClient.py", py}},
       {{"CLI", "ai", "in"}, {"LLM API", "ai", "out"}}},
      {"two fragments one label", {{"app/proto/mcp_stdio.py", py}}, {{"MCP Client", "proto", "in"}}},
      {"two files one triple",
       {{"app/fs/stopwatch.py", py}, {"app/fs/file_monitor.py", py}},
       {{"Filesystem", "fs", "in"}}},
      {"directory names never match", {{"app/git/utils.py", py}}, {}},
      {"every file of storage",
       {{"app/storage/models.py", py}, {"app/storage/queries.py", py}},
       {{"SQLite", "storage", "out"}}},
      {"_db.py in any subsystem", {{"app/users/user_db.py", py}}, {{"SQLite", "users", "out"}}},
      {"_DB.py lower-cased first", {{"app/users/Users_DB.py", py}}, {{"SQLite", "users", "out"}}},
      {"db.py is not _db.py", {{"app/users/db.py", py}}, {}},
      {"sqlite in a Go file name",
       {{"app/cache/sqlite_store.go", "package cache\n\nfunc Open() int {\n\treturn 1\n}\n"}},
       {{"SQLite", "cache", "out"}}},
      {"the storage test keeps its case", {{"app/Storage/models.py", py}}, {}},
      {"a file at the root", {{"watcher.py", py}}, {{"Filesystem", "root", "in"}}},
      {"test files take part", {{"tests/test_embedding.py", py}}, {{"Embeddings API", "tests", "out"}}},
      {"documentation is no source file", {{"app/core/git_notes.md", "# Git notes\n"}}, {}},
      {"ordered by label, then subsystem",
       {{"app/z/embedding.py", py}, {"app/a/embedding_llm.py", py}, {"app/a/cli.py", py}},
       {{"CLI", "a", "in"},
        {"Embeddings API", "a", "out"},
        {"Embeddings API", "z", "out"},
        {"LLM API", "a", "out"}}},
  };
  for (const ExternalCase& c : cases) {
    // A new repository per case, since files left from an earlier case would add their own rows.
    IndexedRepo r;
    for (const auto& [path, content] : c.files) r.write(path, content);
    r.index();
    EXPECT_EQ(builder_for(r)->_external_systems(), c.expected) << c.name;
  }
}

TEST(PagesmithExternalSystems, SteeringExclusionsAndAnEmptyIndexReportNothing) {
  IndexedRepo r;
  r.write("app/vendor/git_client.py", "def pull():\n    return 1\n");
  r.write("app/core/llm.py", "def ask():\n    return 1\n");
  r.index();
  const auto smith = builder_for(r);
  // Set before the first query on this smith. Without the exclusion git_client.py would add two
  // rows for vendor, Git from "git" and CLI from "client"; with it only the row of core is left.
  BuildStateAccess::of(*smith)._steering = Json{{"exclude_paths", {"app/vendor"}}};
  EXPECT_EQ(smith->_external_systems(), (std::vector<External>{{"LLM API", "core", "out"}}));

  // With no files at all the answer is an empty list, not an error.
  IndexedRepo empty;
  empty.index();
  EXPECT_TRUE(builder_for(empty)->_external_systems().empty());
}

// --- system data flow --------------------------------------------------------------------------------------

TEST_F(PagesmithFlowService, SystemDataFlowDrawsProvidersIntoConsumersAndTheDrawnSubsystemsExternals) {
  // Subsystems are numbered by name: api s0, core s1, storage s2. An arrow runs from the one used
  // to its user, so api using core is "s1 --> s0". Pairs are ordered by user, then by provider.
  // For externals the direction decides: "out" points at the external node, "in" points away from
  // it.
  const auto smith = builder_for(*service_);
  // scripts and root are noise: their pairs and their externals (CLI, Filesystem) are not drawn, and
  // Git of tests is left out; LLM API feeds from two drawn subsystems through one node.
  EXPECT_EQ(smith->_system_dataflow(), lines({
                                           "flowchart LR",
                                           R"(    s0["api"])",
                                           R"(    s1["core"])",
                                           R"(    s2["storage"])",
                                           "    s1 --> s0",
                                           "    s2 --> s0",
                                           "    s2 --> s1",
                                           "    s1 --> s2",
                                           R"(    x0(["Git"]))",
                                           "    s1 --> x0",
                                           R"(    x1(["LLM API"]))",
                                           "    s0 --> x1",
                                           "    s1 --> x1",
                                           R"(    x2(["MCP Client"]))",
                                           "    x2 --> s0",
                                           R"(    x3(["SQLite"]))",
                                           "    s2 --> x3",
                                       }));
}

TEST_F(PagesmithFlowService, SystemDataFlowIsDrawnOncePerBuild) {
  const auto smith = builder_for(*service_);
  const std::optional<std::string> first = smith->_system_dataflow();
  // Needed because two empty optionals compare equal: without this check the comparison below
  // could pass with nothing drawn at all.
  ASSERT_TRUE(first);
  // Later pages of the build get the same diagram whatever the analytics hold by then.
  smith->facts().assume_module_edges(std::set<std::pair<std::string, std::string>>{{"web", "db"}});
  // With no source files a fresh drawing would lose its external nodes as well, so both inputs of
  // the diagram now differ from those of the first call.
  smith->facts().assume_source_files(std::vector<Json>{});
  EXPECT_EQ(smith->_system_dataflow(), first);

  // The facts are assumed again after the reset and ahead of the next call, because that call
  // fixes the diagram. The pair says that web uses db: db sorts first and becomes s0, so the arrow
  // is "s0 --> s1". The empty file list leaves no external nodes.
  smith->_reset_build_state();
  smith->facts().assume_module_edges(std::set<std::pair<std::string, std::string>>{{"web", "db"}});
  smith->facts().assume_source_files(std::vector<Json>{});
  EXPECT_EQ(smith->_system_dataflow(),
            lines({"flowchart LR", R"(    s0["db"])", R"(    s1["web"])", "    s0 --> s1"}));

  // "Nothing to draw" is remembered too.
  smith->_reset_build_state();
  smith->facts().assume_module_edges(std::set<std::pair<std::string, std::string>>{});
  EXPECT_EQ(smith->_system_dataflow(), std::nullopt);
  // The same pair gave a two-node diagram above. Here the result stays empty, so "computed,
  // nothing to draw" has to be kept apart from "not computed yet"; an empty optional alone cannot
  // tell them apart.
  smith->facts().assume_module_edges(std::set<std::pair<std::string, std::string>>{{"web", "db"}});
  EXPECT_EQ(smith->_system_dataflow(), std::nullopt);
}

// The maker on its own, with the facts it draws from: the diagram of a build is drawn once, from the
// facts as they stood, and a reset of the maker (not of the facts) draws it again; a maker over other
// facts of the same index draws its own.
TEST_F(PagesmithFlowService, AMakerDrawsFromTheFactsItIsGivenOncePerBuild) {
  // Declared before the maker and so destroyed after it. The maker works on this very object, not
  // on a copy: the pair assumed further down shows up once the maker is reset.
  IndexFacts facts(service_->repo(), false, nullptr);
  BlockWarnings warnings;
  DiagramMaker maker(service_->repo(), facts, nullptr, 0, warnings);
  facts.assume_module_edges({{"web", "db"}});
  const std::string drawn = lines({"flowchart LR", R"(    s0["db"])", R"(    s1["web"])", "    s0 --> s1"});
  // The file list must be set before the first drawing; otherwise the externals of the shared
  // service could enter the diagram.
  facts.assume_source_files({});
  EXPECT_EQ(maker._system_dataflow(), drawn);
  facts.assume_module_edges({{"api", "db"}});
  EXPECT_EQ(maker._system_dataflow(), drawn);
  // Drops the drawing and leaves the facts alone, so the redraw uses the pair api, db and the
  // still empty file list. db remains the provider, but api now sorts first, which turns the arrow
  // into "s1 --> s0".
  maker.reset();
  EXPECT_EQ(maker._system_dataflow(),
            lines({"flowchart LR", R"(    s0["api"])", R"(    s1["db"])", "    s1 --> s0"}));

  // Assumed edges belong to the facts object and not to the index, so the same repository can feed
  // two makers with different pairs.
  IndexFacts other(service_->repo(), false, nullptr);
  other.assume_module_edges({{"web", "db"}});
  other.assume_source_files({});
  EXPECT_EQ(DiagramMaker(service_->repo(), other, nullptr, 0, warnings)._system_dataflow(), drawn);
  // Asked again after the other maker has drawn, to show that the drawings are kept per maker.
  EXPECT_EQ(maker._system_dataflow(),
            lines({"flowchart LR", R"(    s0["api"])", R"(    s1["db"])", "    s1 --> s0"}));
}

TEST(PagesmithSystemDataFlow, NothingToDrawWithoutAPairBetweenDrawnSubsystems) {
  // In the second case core uses itself, which is no pair between subsystems, and its Git external
  // does not make a diagram alone. In the third the users of core are scripts and root, both
  // noise, so no pair is left.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"empty index", {}},
      {"one subsystem with externals",
       {{"app/core/git_ops.py", "def commit_all():\n    return 0\n"},
        {"app/core/engine.py",
         "from app.core.git_ops import commit_all\n\n\ndef run():\n    return commit_all()\n"}}},
      {"only noise pairs",
       {{"app/core/engine.py", "def run_engine():\n    return 1\n"},
        {"scripts/deploy.py",
         "from app.core.engine import run_engine\n\n\ndef deploy():\n    return run_engine()\n"},
        {"main.py", "from app.core.engine import run_engine\n\n\nrun_engine()\n"}}},
  };
  for (const auto& [name, files] : cases) {
    IndexedRepo r;
    for (const auto& [path, content] : files) r.write(path, content);
    r.index();
    EXPECT_EQ(builder_for(r)->_system_dataflow(), std::nullopt) << name;
  }
}

// Subsystem names that need `short_label`: a dash, a dot, spaces and an ampersand, a non-ASCII letter, two
// names that shorten to the same label, and the noise name "docs" beside a "Docs" that is not noise.
void write_odd_names(IndexedRepo& r) {
  // ay calls bee, so my-lib uses v1.api. Several files below call functions without importing
  // them, and the pairs still appear in the expected diagram.
  r.write("lib/my-lib/a.py", "from lib.v1.api.b import bee\n\n\ndef ay():\n    return bee()\n");
  r.write("lib/v1.api/b.py", "def bee():\n    return 1\n");
  r.write("lib/v2.api/c.py", "def cee():\n    return bee()\n");
  r.write("lib/héllo/e.py", "def eee():\n    return ay()\n");
  r.write("lib/Storage & Index/s.py", "def ess():\n    return eee()\n");
  r.write("lib/Docs/d.py", "def dee():\n    return bee()\n");
  // Calls bee just as lib/Docs does, so the exact noise name "docs" is what keeps it out of the
  // diagram.
  r.write("lib/docs/g.py", "def gee():\n    return bee()\n");
}

TEST(PagesmithSystemDataFlow, LabelsAreShortenedNamesAndNoiseMatchesExactly) {
  // Nodes are sorted by the full name, capitals first, and kept apart by it, so v1.api and v2.api
  // stay two nodes although both are labelled "api". A dotted name keeps its last segment, and
  // other unusual characters become underscores: " & " gives three, while the two-byte "é" gives
  // one.
  IndexedRepo r;
  write_odd_names(r);
  r.index();
  EXPECT_EQ(builder_for(r)->_system_dataflow(), lines({
                                                    "flowchart LR",
                                                    R"(    s0["Docs"])",
                                                    R"(    s1["Storage___Index"])",
                                                    R"(    s2["h_llo"])",
                                                    R"(    s3["my_lib"])",
                                                    R"(    s4["api"])",
                                                    R"(    s5["api"])",
                                                    "    s4 --> s0",
                                                    "    s2 --> s1",
                                                    "    s3 --> s2",
                                                    "    s4 --> s3",
                                                    "    s4 --> s5",
                                                }));
}

// A hub that 32 subsystems m00..m31 depend on, and a subsystem fan that depends on m00..m07.
void write_fan(IndexedRepo& r) {
  // Gives 32 pairs on hub and 8 from fan, 40 in all: more than the 30 edges of the system diagram,
  // and more than the six neighbours a module diagram takes on either side.
  r.write("hub/hub.py", "def hub_fn():\n    return 1\n");
  std::string fan = "def fan_all():\n";
  for (int i = 0; i < 32; ++i) {
    // The zero-padded number makes name order equal to numeric order; unpadded, m10 would sort
    // before m2 and the expected lists built by counting would be wrong.
    r.write(fmt::format("m{:02}/mod.py", i),
            fmt::format("from hub.hub import hub_fn\n\n\ndef fn_{:02}():\n    return hub_fn()\n", i));
    if (i < 8) fan += fmt::format("    fn_{:02}()\n", i);
  }
  r.write("fan/fan.py", fan + "    return 0\n");
}

TEST(PagesmithSystemDataFlow, OnlyTheFirstThirtyPairsGetEdgesButEverySubsystemItsNode) {
  IndexedRepo r;
  write_fan(r);
  r.index();
  // Checked first because the expected text is only meaningful when there are more pairs than
  // edges drawn.
  ASSERT_EQ(builder_for(r)->_module_edges().size(), 40u);
  // Nodes fan (s0), hub (s1), m00..m31 (s2..s33); pairs in order: fan's eight, then m00..m21 of the
  // hub's 32.
  Texts expected = {"flowchart LR", R"(    s0["fan"])", R"(    s1["hub"])"};
  for (int i = 0; i < 32; ++i) expected.push_back(fmt::format(R"(    s{}["m{:02}"])", i + 2, i));
  for (int i = 0; i < 8; ++i) expected.push_back(fmt::format("    s{} --> s0", i + 2));
  // Fan's eight edges leave 22 of the 30. The last one, for i = 21, is "s1 --> s23"; m22 to m31,
  // which are s24 to s33, keep their nodes and get no edge.
  for (int i = 0; i < 22; ++i) expected.push_back(fmt::format("    s1 --> s{}", i + 2));
  EXPECT_EQ(builder_for(r)->_system_dataflow(), lines(expected));
}

// --- module data flow --------------------------------------------------------------------------------------

struct ModuleCase {
  std::string name;
  PagePlan plan;
  // Empty when the page must get no diagram.
  std::optional<std::string> expected;
};

TEST_F(PagesmithFlowService, ModuleDataFlowTable) {
  // Neighbour ids are given by role, so storage can appear as both p0 and c0 beside core. With api
  // and core both owned, the pair between them disappears, and storage, which both use, is listed
  // once. Noise is left out as a neighbour but not as the page's own subsystem: main.py in root
  // still shows its provider api.
  const std::vector<ModuleCase> cases = {
      {"provider and consumer at once, noise consumer left out",
       module_plan("Core Engine", {"app/core/engine.py"}),
       lines({"flowchart LR", R"(    M(["Core_Engine"]))", R"(    p0["storage"])", "    p0 --> M",
              R"(    c0["api"])", "    M --> c0", R"(    c1["storage"])", "    M --> c1"})},
      {"a noise subsystem of its own is followed", module_plan("Additional Modules", {"main.py"}),
       lines({"flowchart LR", R"(    M(["Additional_Modules"]))", R"(    p0["api"])", "    p0 --> M"})},
      {"several own subsystems, backslashes normalised, a dotted title",
       module_plan("pkg.module.Flow", {"app/api/routes.py", "app\\core\\engine.py"}),
       lines({"flowchart LR", R"(    M(["Flow"]))", R"(    p0["storage"])", "    p0 --> M",
              R"(    c0["storage"])", "    M --> c0"})},
      {"no source files", module_plan("Empty", {}), std::nullopt},
      {"no neighbours", module_plan("Tests", {"tests/test_git.py"}), std::nullopt},
  };
  // One smith answers for all the plans and the texts differ, so a module diagram follows its plan
  // and is not fixed per build as the system diagram is.
  const auto smith = builder_for(*service_);
  for (const ModuleCase& c : cases) EXPECT_EQ(smith->_module_dataflow(c.plan), c.expected) << c.name;
}

TEST(PagesmithModuleDataFlow, AtMostSixProvidersAndSixConsumersInOrder) {
  IndexedRepo r;
  write_fan(r);
  r.index();
  const auto smith = builder_for(r);
  Texts consumers = {"flowchart LR", R"(    M(["hub"]))"};
  Texts providers = {"flowchart LR", R"(    M(["fan"]))"};
  // A neighbour's node line is followed directly by its edge. Hub has 32 users and fan has 8
  // providers; both lists stop at m05.
  for (int i = 0; i < 6; ++i) {
    consumers.push_back(fmt::format(R"(    c{}["m{:02}"])", i, i));
    consumers.push_back(fmt::format("    M --> c{}", i));
    providers.push_back(fmt::format(R"(    p{}["m{:02}"])", i, i));
    providers.push_back(fmt::format("    p{} --> M", i));
  }
  EXPECT_EQ(smith->_module_dataflow(module_plan("hub", {"hub/hub.py"})), lines(consumers));
  EXPECT_EQ(smith->_module_dataflow(module_plan("fan", {"fan/fan.py"})), lines(providers));
}

TEST(PagesmithModuleDataFlow, NeighbourAndTitleLabelsAreShortened) {
  IndexedRepo r;
  write_odd_names(r);
  r.index();
  // The title goes through the same shortening as the neighbours: "é", the space and "ö" become
  // one underscore each, giving "h_llo_w_rld".
  EXPECT_EQ(builder_for(r)->_module_dataflow(module_plan("héllo wörld", {"lib/héllo/e.py"})),
            lines({"flowchart LR", R"(    M(["h_llo_w_rld"]))", R"(    p0["my_lib"])", "    p0 --> M",
                   R"(    c0["Storage___Index"])", "    M --> c0"}));
}

// --- class and error-hierarchy diagrams --------------------------------------------------------------------

TEST(PagesmithClassDiagram, ClassesOfThePackWithTheirDirectSupertypes) {
  IndexedRepo r;
  r.write("web/models.ts",
          "export class Model {}\n\nexport interface Auditable {}\n\n"
          "export class User extends Model {}\n\nexport class Admin extends User implements Auditable {}\n");
  // Shares its short name and its supertype with the User above but has another qualified name, so
  // the pack holds both while the diagram would repeat the same two lines.
  r.write("web/legacy/models.ts",
          "import { Model } from '../models';\n\nexport class User extends Model {}\n");
  r.write("web/util.ts", "export function parseUser(text: string): string {\n  return text;\n}\n");
  r.index();
  // Class lines follow pack order, so that order is pinned first. It also proves that the second
  // User and the function reach the pack, which means that their absence below is the work of the
  // drawing.
  ASSERT_EQ(pack_kinds(r, "Admin User Model Auditable"),
            (Texts{"class web.models.Model", "class web.models.User", "interface web.models.Auditable",
                   "class web.models.Admin", "class web.legacy.models.User", "function web.util.parseUser"}));
  // Admin has two supertypes, listed by name; the second User adds neither a class line nor an
  // inheritance line, both are drawn; the function is no class.
  EXPECT_EQ(
      builder_for(r)->_class_diagram(topic_plan("Admin User Model Auditable")),
      lines({"classDiagram", "    class Model", "    class User", "    Model <|-- User",
             "    class Auditable", "    class Admin", "    Auditable <|-- Admin", "    User <|-- Admin"}));
}

TEST(PagesmithClassDiagram, TheErrorsPageDrawsItsHierarchyFromItsTopic) {
  IndexedRepo r;
  r.write("web/errors.ts",
          "export class AppError extends Error {}\n\nexport class NotFoundError extends AppError {}\n\n"
          "export class ValidationError extends AppError {}\n");
  // Cart is not named by the topic and still gets a class line, because the diagram draws the
  // class-like symbols the pack holds, whether or not the topic asks for them. The function
  // checkout gets none.
  r.write("web/shop.ts", "export class Cart {}\n\nexport function checkout(): number {\n  return 1;\n}\n");
  r.index();
  // Error itself is not indexed: AppError gets no supertype.
  EXPECT_EQ(builder_for(r)->_class_diagram(topic_plan("AppError NotFoundError ValidationError", "errors")),
            lines({"classDiagram", "    class AppError", "    class NotFoundError",
                   "    AppError <|-- NotFoundError", "    class ValidationError",
                   "    AppError <|-- ValidationError", "    class Cart"}));
}

TEST(PagesmithClassDiagram, NothingWithoutAClassLikeSymbol) {
  IndexedRepo r;
  // The names share words with the topic, but both symbols are functions. The result must be
  // empty, not a lone "classDiagram" header.
  r.write("app/util.py",
          "def parse_user(text):\n    return text\n\n\ndef format_user(user):\n    return user\n");
  r.index();
  const auto smith = builder_for(r);
  EXPECT_EQ(smith->_class_diagram(topic_plan("parse format user")), std::nullopt);
  EXPECT_EQ(smith->_class_diagram(topic_plan("")), std::nullopt);

  IndexedRepo empty;
  empty.index();
  EXPECT_EQ(builder_for(empty)->_class_diagram(topic_plan("anything")), std::nullopt);
}

TEST(PagesmithClassDiagram, EnumsAreDrawnAsClassesAndSupertypeLabelsAreShortened) {
  IndexedRepo r;
  // The topic used below names Painter and Color but neither supertype, so Canvas and Brush_2 can
  // come in only through Painter.
  r.write("web/paint.ts",
          "import { Brush_2, Canvas } from './canvas';\n\nexport enum Color { Red }\n\n"
          "export class Painter extends Canvas implements Brush_2 {}\n");
  r.write("web/canvas.ts", "export class Canvas {}\n\nexport interface Brush_2 {}\n");
  r.index();
  // Make the supertypes' recorded names and qualified names odd: the name wins over the qualified name,
  // and a missing name falls back to the qualified name's last segment.
  testing_database(r.repo()).execute(
      "UPDATE symbols SET name = 'Canvas-v2', fqn = 'pkg.core.CanvasImpl' WHERE fqn = ?",
      {"web.canvas.Canvas"});
  // With the name empty, "pkg.ui.Brush wide" gives the segment "Brush wide" and the label
  // "Brush_wide". Both updates run after indexing and before the smith is built, so the diagram
  // reads the altered rows.
  testing_database(r.repo()).execute("UPDATE symbols SET name = '', fqn = 'pkg.ui.Brush wide' WHERE fqn = ?",
                                     {"web.canvas.Brush_2"});
  // The pack then tops itself up with the supertypes, whose class lines take their qualified names.
  const std::optional<std::string> diagram = builder_for(r)->_class_diagram(topic_plan("Painter Color"));
  // Canvas appears under two labels: "Canvas_v2" from its name in the inheritance line and
  // "CanvasImpl" from its qualified name in the class line. The supertypes are sorted, so
  // Brush_wide comes before Canvas_v2.
  EXPECT_EQ(diagram, lines({"classDiagram", "    class Painter", "    Brush_wide <|-- Painter",
                            "    Canvas_v2 <|-- Painter", "    class Color", "    class Brush_wide",
                            "    class CanvasImpl"}));
}

TEST(PagesmithClassDiagram, AFailedHierarchyLookupCostsOnlyThatClassesSupertypes) {
  IndexedRepo r;
  // Beta stands between Alpha and Gamma so that the test shows the drawing going on after the
  // failed lookup.
  r.write("web/kinds.ts",
          "import { Root } from './root';\nimport { Secret } from './secret';\n\n"
          "export class Alpha extends Root {}\n\nexport class Beta extends Secret {}\n\n"
          "export class Gamma extends Root {}\n");
  r.write("web/root.ts", "export class Root {}\n");
  r.write("web/secret.ts", "class Secret {}\n");
  r.index();
  // Beta's only supertype lives in a file whose stored path cannot be read as text.
  testing_database(r.repo()).execute("UPDATE files SET path = X'53' WHERE path = 'web/secret.ts'");
  // Confirms that the lookup really throws. Without this check, a Beta with no supertype could
  // just as well mean that the link to Secret was never recorded.
  ASSERT_ANY_THROW(r.repo().get_type_hierarchy("web.kinds.Beta", "ancestors", 1));
  // Beta keeps its class line and loses its inheritance line, and Gamma after it still gets Root.
  EXPECT_EQ(builder_for(r)->_class_diagram(topic_plan("Alpha Beta Gamma")),
            lines({"classDiagram", "    class Alpha", "    Root <|-- Alpha", "    class Beta",
                   "    class Gamma", "    Root <|-- Gamma", "    class Root"}));
}

TEST(PagesmithClassDiagram, AtMostTheFirstFifteenClassLikeSymbolsOfThePack) {
  IndexedRepo r;
  std::string source = "export class Base {}\n";
  std::string topic = "Base";
  for (int i = 0; i < 20; ++i) {
    // Doubled braces are how fmt writes a literal brace, so the source line ends in "{}".
    source += fmt::format("\nexport class Widget{:02} extends Base {{}}\n", i);
    topic += fmt::format(" Widget{:02}", i);
  }
  r.write("web/widgets.ts", source);
  r.index();
  const auto smith = builder_for(r);

  // The classes in the order the pack ranks them.
  Texts ranked;
  // The ranking is read from the pack and not assumed, so the test holds whatever place Base
  // takes. The cut after the last dot turns "class web.widgets.Widget03" into "Widget03".
  for (const std::string& entry : pack_kinds(r, topic)) {
    if (entry.starts_with("class ")) ranked.push_back(entry.substr(entry.rfind('.') + 1));
  }
  // Base and 20 widgets. All 21 must be in the pack, or the limit of 15 would not be what shortens
  // the diagram.
  ASSERT_EQ(ranked.size(), 21u);

  Texts expected = {"classDiagram"};
  for (std::size_t i = 0; i < 15; ++i) {
    expected.push_back("    class " + ranked[i]);
    // Base has no supertype and so gets its class line alone. The limit counts classes and not
    // lines, and a widget's inheritance line names Base even if Base itself ranks below the first
    // fifteen.
    if (ranked[i] != "Base") expected.push_back("    Base <|-- " + ranked[i]);
  }
  EXPECT_EQ(smith->_class_diagram(topic_plan(topic)), lines(expected));
}

}  // namespace
}  // namespace halvet_mordane::workers
