// The deterministic diagrams of a page over real indexes of small fixture repositories: which pages get
// which diagram, the relevance gate, the cached diagram list and its text form, node labels, and the
// module and component graphs.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/models/component.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/indexed_repo.h"

namespace halvet_mordane::workers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::IndexedRepo;
using ::testing::IsEmpty;
using Texts = std::vector<std::string>;

std::unique_ptr<Pagesmith> builder_for(IndexedRepo& r) {
  return std::make_unique<Pagesmith>(r.repo(), r.root(), "main", nullptr, nullptr, config::WikiConfig(),
                                     config::GenerationConfig());
}

PagePlan plan_of(std::string page_id, std::string level, Texts files = {}, std::string topic = "") {
  PagePlan plan{.page_id = page_id,
                .title = page_id,
                .level = std::move(level),
                .importance = "medium",
                .description = "",
                .topic = topic.empty() ? page_id : std::move(topic)};
  plan.source_files = std::move(files);
  return plan;
}

Texts headings_of(const DiagramList& diagrams) {
  Texts headings;
  for (const auto& diagram : diagrams) headings.push_back(diagram.first);
  return headings;
}

Texts split_lines(const std::string& text) {
  Texts out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string lines(const Texts& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "\n") + part;
  return text;
}

// --- labels ------------------------------------------------------------------------------------------------

TEST(PagesmithDiagramLabels, ShortKeepsTheLastSegmentInSafeCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pkg.module.Class", "Class"},
      {"src/app/cache.py", "py"},
      {"a\\b\\c", "c"},
      {"my-lib", "my_lib"},
      {"Storage & Index", "Storage___Index"},
      {"Release 2.0 notes", "0_notes"},
      {"", "n"},
      {"a.", "n"},
      {"...", "n"},
      {"dir/", "n"},
      {"héllo", "h_llo"},
      {"日本", "__"},
      {"core.models", "models"},
      {"Additional Modules", "Additional_Modules"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(short_label(name), label) << name;
}

TEST(PagesmithDiagramLabels, FileLabelIsTheWholeFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pkg/cache.py", "cache.py"},
      {"pkg\\sub\\cache.py", "cache.py"},
      {"pkg/sub/", "sub"},
      {"say\"hi\".py", "say'hi'.py"},
      {"", "file"},
      {"///", "file"},
      {"setup.py", "setup.py"},
      // A line break in a committed file name would end the node line and let the rest of the name
      // be read as diagram statements.
      {"pkg/a\n    click f0 call evil().py", "a_    click f0 call evil().py"},
      {"pkg/tab\there.py", "tab_here.py"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(_file_label(path), label) << path;
}

// --- the relevance gate -----------------------------------------------------------------------------------

TEST(PagesmithDiagramGate, CountsFlowchartAndInheritanceArrows) {
  const std::string one_edge = "graph TD\n    f0[\"a\"]\n    f1[\"b\"]\n    f0 --> f1";
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"", false},
      {"graph TD\n    c0[\"only\"]", false},
      {"graph TD\n    a\n    b\n    c", false},
      {one_edge, false},
      {one_edge + "\n    f1 --> f0", true},
      {"classDiagram\n    class A\n    A <|-- B\n    A <|-- C", true},
      {"classDiagram\n    A <|-- B", false},
      // "<|--" followed by ">" is one match; the "-->" that overlaps it is not counted again.
      {"classDiagram\n    A <|--> B", false},
      {"flowchart LR\n    a -->--> b", true},
      {"flowchart LR\n    a ---> b\n    a -- label --> c", true},
      {"flowchart LR\n    a -.-> b\n    a ==> c\n    a --- d", false},
      {"classDiagram\n    A *-- B\n    A o-- C\n    A ..|> D", false},
      {"classDiagram\n    A <|-- B\n    C --> D", true},
      // Arrows inside labels count as well.
      {"graph TD\n    f0[\"a-->b-->c\"]", true},
  };
  for (const auto& [text, meaningful] : cases) {
    EXPECT_EQ(_diagram_is_meaningful(text), meaningful) << text.value_or("<absent>");
  }
  EXPECT_TRUE(_diagram_is_meaningful(one_edge, 1));
  EXPECT_FALSE(_diagram_is_meaningful(one_edge + "\n    f1 --> f0", 3));
}

// --- the text form and the cached form ---------------------------------------------------------------------

TEST(PagesmithDiagramForms, SerialisedListIsHeadingAndTextPerDiagram) {
  EXPECT_EQ(_serialize_diagrams({}), "");
  EXPECT_EQ(_serialize_diagrams({{"Module Dependencies", "graph TD\n    f0 --> f1"}}),
            "Module Dependencies\ngraph TD\n    f0 --> f1");
  EXPECT_EQ(_serialize_diagrams({{"H1", "T1"}, {"H2", "T2"}}), "H1\nT1\nH2\nT2");
  // A list and its order both enter the hash input.
  EXPECT_NE(_serialize_diagrams({{"H1", "T1"}, {"H2", "T2"}}),
            _serialize_diagrams({{"H2", "T2"}, {"H1", "T1"}}));
}

TEST(PagesmithDiagramForms, CachedListIsAnArrayOfTextPairsOrNothing) {
  struct Case {
    std::string name;
    std::optional<Json> raw;  // absent: the key is missing
    std::optional<DiagramList> expected;
  };
  const std::vector<Case> cases = {
      {"missing key", std::nullopt, std::nullopt},
      {"null", Json(nullptr), std::nullopt},
      {"object", Json::object({{"Class Diagram", "classDiagram"}}), std::nullopt},
      {"text", Json("graph TD"), std::nullopt},
      {"number", Json(3), std::nullopt},
      {"boolean", Json(true), std::nullopt},
      {"empty array", Json::array(), DiagramList{}},
      {"one pair", Json::parse(R"([["Data Flow", "flowchart LR\n    p0 --> M"]])"),
       DiagramList{{"Data Flow", "flowchart LR\n    p0 --> M"}}},
      {"two pairs in order", Json::parse(R"([["B", "t2"], ["A", "t1"]])"),
       DiagramList{{"B", "t2"}, {"A", "t1"}}},
      {"valid pair then three items", Json::parse(R"([["A", "t"], ["B", "t", "x"]])"), std::nullopt},
      {"one item", Json::parse(R"([["A"]])"), std::nullopt},
      {"element not an array", Json::parse(R"([["A", "t"], "B"])"), std::nullopt},
      {"element an object", Json::parse(R"([{"A": "t"}])"), std::nullopt},
      {"number heading", Json::parse(R"([[1, "t"]])"), std::nullopt},
      {"null text", Json::parse(R"([["A", null]])"), std::nullopt},
      {"nested text", Json::parse(R"([["A", ["t"]]])"), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<DiagramList> got = _coerce_cached_diagrams(c.raw ? &*c.raw : nullptr);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(PagesmithDiagramForms, ABuiltListSurvivesTheBuildCacheRoundTrip) {
  const DiagramList diagrams = {
      {"Module Dependencies", "graph TD\n    f0[\"a.py\"]\n    f0 --> f1\n    f1 --> f0"},
      {"Data Flow", "flowchart LR\n    M([\"pkg\"])\n    p0[\"core\"]\n    p0 --> M"}};
  Json cache = {{"prose", "body"}, {"diagrams", Json::array()}, {"grounding_hash", "h"}};
  for (const auto& [heading, mermaid] : diagrams)
    cache["diagrams"].push_back(Json::array({heading, mermaid}));
  const Json stored = Json::parse(cache.dump());
  EXPECT_EQ(_coerce_cached_diagrams(&stored["diagrams"]), diagrams);
}

// --- module dependency diagram
// ------------------------------------------------------------------------------

// pkg/b.py uses pkg/a.py; pkg/c.py uses both, a.py through two symbols and two kinds of edge; a file
// outside the module uses a.py too.
void write_pkg(IndexedRepo& r) {
  r.write("pkg/a.py", "def helper():\n    return 1\n\n\ndef other():\n    return 2\n");
  r.write("pkg/b.py", "from pkg.a import helper\n\n\ndef run():\n    return helper()\n");
  r.write("pkg/c.py",
          "from pkg.a import helper, other\nfrom pkg.b import run\n\n\ndef main():\n    return helper() + "
          "other() + run()\n");
  r.write("pkg/d.py", "def alone():\n    return 0\n");
  r.write("tools/use.py", "from pkg.a import helper\n\n\ndef use():\n    return helper()\n");
}

TEST(PagesmithModuleDiagram, DrawsTheModulesOwnFilesInSortedEdgeOrder) {
  IndexedRepo r;
  write_pkg(r);
  r.index();
  auto smith = builder_for(r);
  const std::string expected = lines({
      "graph TD",
      "    f0[\"b.py\"]",
      "    f1[\"a.py\"]",
      "    f2[\"c.py\"]",
      "    f0 --> f1",
      "    f2 --> f1",
      "    f2 --> f0",
  });
  // Plan order, duplicates and backslashes do not change the text; a file without edges has no node.
  for (const Texts& files : {Texts{"pkg/a.py", "pkg/b.py", "pkg/c.py", "pkg/d.py"},
                             Texts{"pkg\\c.py", "pkg/d.py", "pkg/b.py", "pkg/a.py", "pkg/c.py"}}) {
    EXPECT_EQ(smith->_module_diagram(plan_of("pkg", "module", files)), expected) << files[0];
  }
}

TEST(PagesmithModuleDiagram, NothingWithoutStructureInsideTheModule) {
  IndexedRepo r;
  write_pkg(r);
  r.write("solo/x.py", "def x():\n    return 1\n\n\ndef y():\n    return x()\n");
  r.index();
  auto smith = builder_for(r);
  const std::vector<std::pair<std::string, Texts>> cases = {
      {"one file", {"pkg/a.py"}},
      {"one file twice, once with backslashes", {"pkg/a.py", "pkg\\a.py"}},
      {"no files", {}},
      // a.py is used only by files outside this module, d.py by nobody.
      {"no use between the module's files", {"pkg/a.py", "pkg/d.py"}},
      {"uses within one file", {"solo/x.py", "pkg/d.py"}},
  };
  for (const auto& [name, files] : cases) {
    EXPECT_EQ(smith->_module_diagram(plan_of("m", "module", files)), std::nullopt) << name;
  }
}

TEST(PagesmithModuleDiagram, AsksTheIndexOnlyForTwoFilesOrMoreAndLetsItsFailuresThrough) {
  IndexedRepo r;
  write_pkg(r);
  r.index();
  auto smith = builder_for(r);
  testing_database(r.repo()).close();
  // A closed index fails every query: these plans make none.
  EXPECT_EQ(smith->_module_diagram(plan_of("m", "module", {"pkg/a.py"})), std::nullopt);
  EXPECT_EQ(smith->_module_diagram(plan_of("m", "module", {"pkg/a.py", "pkg\\a.py"})), std::nullopt);
  EXPECT_ANY_THROW(smith->_module_diagram(plan_of("m", "module", {"pkg/a.py", "pkg/b.py"})));
  // The diagram set passes the failure on to the page build.
  EXPECT_ANY_THROW(smith->_build_diagrams(plan_of("m", "module", {"pkg/a.py", "pkg/b.py"})));
  EXPECT_ANY_THROW(smith->_build_diagrams(plan_of("dependencies", "dependencies")));
  // Pages without diagrams touch nothing.
  EXPECT_THAT(smith->_build_diagrams(plan_of("overview", "project")), IsEmpty());
}

TEST(PagesmithModuleDiagram, MutualUseGivesBothArrowsAndOneUseGivesOne) {
  IndexedRepo r;
  r.write("duo/ping.py", "from duo.pong import pong\n\n\ndef ping():\n    return pong()\n");
  r.write("duo/pong.py", "from duo.ping import ping\n\n\ndef pong():\n    return ping()\n");
  write_pkg(r);
  r.index();
  auto smith = builder_for(r);
  EXPECT_EQ(
      smith->_module_diagram(plan_of("duo", "module", {"duo/ping.py", "duo/pong.py"})),
      lines({"graph TD", "    f0[\"ping.py\"]", "    f1[\"pong.py\"]", "    f0 --> f1", "    f1 --> f0"}));
  // A single arrow is still drawn here; the diagram set is what turns it down.
  const std::optional<std::string> single =
      smith->_module_diagram(plan_of("pkg", "module", {"pkg/a.py", "pkg/b.py"}));
  EXPECT_EQ(single, lines({"graph TD", "    f0[\"b.py\"]", "    f1[\"a.py\"]", "    f0 --> f1"}));
  EXPECT_FALSE(_diagram_is_meaningful(single));
}

TEST(PagesmithModuleDiagram, DrawsTwelveFilesAtMost) {
  // A chain of fourteen files, each using the one before it.
  IndexedRepo r;
  Texts files;
  for (int i = 0; i < 14; ++i) {
    const std::string path = fmt::format("chain/f{:02}.py", i);
    std::string source = fmt::format("def step{}():\n    return {}\n", i, i);
    if (i > 0) {
      source = fmt::format("from chain.f{:02} import step{}\n\n\ndef step{}():\n    return step{}()\n", i - 1,
                           i - 1, i, i - 1);
    }
    r.write(path, source);
    files.push_back(path);
  }
  r.index();
  const std::optional<std::string> text = builder_for(r)->_module_diagram(plan_of("chain", "module", files));
  // Sorted edges (f01, f00), (f02, f01), ...: the first twelve paths are f01, f00 and f02 to f11.
  Texts expected = {"graph TD", "    f0[\"f01.py\"]", "    f1[\"f00.py\"]"};
  for (int i = 2; i < 12; ++i) expected.push_back(fmt::format("    f{}[\"f{:02}.py\"]", i, i));
  expected.push_back("    f0 --> f1");
  for (int i = 2; i < 12; ++i) expected.push_back(fmt::format("    f{} --> f{}", i, i == 2 ? 0 : i - 1));
  EXPECT_EQ(text, lines(expected));
}

// --- component dependency diagram
// ---------------------------------------------------------------------------

// An index filled through the repository: one file per component with one symbol, and `uses` call edges
// between the symbols of the given components, `count` edges per pair.
struct ComponentIndex {
  IndexedRepo r;
  std::vector<std::int64_t> symbol_of;

  std::int64_t add(const std::string& name, const std::string& dir) {
    storage::Repository& repo = r.repo();
    const std::int64_t component =
        repo.insert_component(models::Component(std::nullopt, name, "domain", dir + "/**"));
    const std::int64_t file = repo.insert_file(
        models::File(std::nullopt, dir + "/mod.py", "python", std::string(64, 'a'), std::nullopt, component));
    const std::int64_t sid =
        repo.insert_symbol(models::Symbol(std::nullopt, file, "f", "function", dir + ".mod.f", 1, 2));
    symbol_of.push_back(sid);
    return sid;
  }
  void use(std::size_t from, std::size_t to, int count = 1) {
    for (int i = 0; i < count; ++i) {
      // Distinct source symbols, so that each edge is a row of its own.
      const std::int64_t source = r.repo().insert_symbol(models::Symbol(
          std::nullopt, r.repo().get_symbol_by_id(symbol_of[from])->file_id(), fmt::format("g{}_{}", to, i),
          "function", fmt::format("g{}_{}_{}", from, to, i), 3 + i, 3 + i));
      r.repo().insert_edge(models::Edge(std::nullopt, source, symbol_of[to], "call"));
    }
  }
};

TEST(PagesmithComponentGraph, DrawsComponentsThenDependenciesByCount) {
  ComponentIndex index;
  index.add("core.models", "core_models");
  index.add("storage", "storage");
  index.add("api", "api");
  index.add("my-lib", "mylib");
  index.add("a.", "dotted");
  index.use(2, 1, 3);  // api -> storage
  index.use(2, 0, 2);  // api -> core.models
  index.use(3, 2, 1);  // my-lib -> api
  index.use(1, 2, 1);  // storage -> api: the reverse pair is a pair of its own
  auto smith = builder_for(index.r);
  // Nodes follow the repository's order of components.
  const std::map<std::string, std::string> labels = {
      {"core.models", "models"}, {"storage", "storage"}, {"api", "api"}, {"my-lib", "my_lib"}, {"a.", "n"}};
  std::map<std::string, std::string> id;
  Texts expected = {"graph TD"};
  for (const storage::ComponentInfo& component : smith->_prod_components()) {
    id[component.name] = fmt::format("c{}", id.size());
    expected.push_back(fmt::format("    {}[\"{}\"]", id[component.name], labels.at(component.name)));
  }
  ASSERT_EQ(id.size(), 5u);
  expected.push_back("    " + id["api"] + " --> " + id["storage"]);
  expected.push_back("    " + id["api"] + " --> " + id["core.models"]);
  const std::optional<std::string> text = smith->_component_graph();
  ASSERT_TRUE(text);
  const Texts got = split_lines(*text);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(Texts(got.begin(), got.begin() + 8), expected);
  // The two pairs of one edge each come back in either order.
  EXPECT_THAT(Texts(got.begin() + 8, got.end()),
              ::testing::UnorderedElementsAre("    " + id["my-lib"] + " --> " + id["api"],
                                              "    " + id["storage"] + " --> " + id["api"]));
  EXPECT_EQ(smith->_component_graph(), text);
}

TEST(PagesmithComponentGraph, NoComponentsGiveNothingAndNoDependenciesOnlyNodes) {
  IndexedRepo flat;
  flat.write("main.py", "def main():\n    return 0\n").index();
  EXPECT_EQ(builder_for(flat)->_component_graph(), std::nullopt);

  ComponentIndex lonely;
  lonely.add("api.handlers", "api");
  lonely.add("web.handlers", "web");
  // Equal labels, different nodes.
  EXPECT_EQ(builder_for(lonely.r)->_component_graph(),
            lines({"graph TD", "    c0[\"handlers\"]", "    c1[\"handlers\"]"}));
}

TEST(PagesmithComponentGraph, AnEmptyNameHasNoNodeAndNoEdge) {
  ComponentIndex index;
  index.add("nameless", "nameless");
  index.add("other", "other");
  index.add("twin", "twin");
  index.use(0, 1, 2);  // "" -> other
  index.use(2, 1, 1);  // twin -> other
  // The repository refuses to make a nameless component; an older or damaged index may still hold one.
  testing_database(index.r.repo()).execute("UPDATE components SET name = '' WHERE name = 'nameless'");
  EXPECT_EQ(builder_for(index.r)->_component_graph(),
            lines({"graph TD", "    c0[\"other\"]", "    c1[\"twin\"]", "    c1 --> c0"}));
}

TEST(PagesmithComponentGraph, DrawsTwentyFiveComponentsAtMost) {
  ComponentIndex index;
  for (int i = 0; i < 27; ++i) index.add(fmt::format("c{:02}", i), fmt::format("d{:02}", i));
  index.use(0, 26, 3);  // beyond the cap on one side
  index.use(25, 1, 2);
  index.use(1, 0, 1);
  Texts expected = {"graph TD"};
  for (int i = 0; i < 25; ++i) expected.push_back(fmt::format("    c{}[\"c{:02}\"]", i, i));
  expected.push_back("    c1 --> c0");
  EXPECT_EQ(builder_for(index.r)->_component_graph(), lines(expected));
}

// --- the diagram set
// ------------------------------------------------------------------------------------------

// Three subsystems that depend on one another (api -> services -> models, api -> models), each a
// component; a module "pkg" with three uses between its files; a module "shapes" with one use inside,
// a class hierarchy, a provider (models) and a consumer (api); and an error hierarchy. Class
// hierarchies are TypeScript, whose "extends" the index records as type edges.
void write_app(IndexedRepo& r) {
  r.write("app/models/item.py", "class Item:\n    pass\n\n\ndef make_item():\n    return Item()\n");
  r.write("app/models/errors.ts",
          "export class AppError extends Error {}\n\nexport class NotFound extends AppError {}\n\n"
          "export class Invalid extends AppError {}\n\nexport function fail(): never {\n  throw new "
          "Invalid();\n}\n");
  r.write("app/services/orders.py",
          "from app.models.item import make_item\n\n\ndef place():\n    return make_item()\n");
  r.write("app/api/routes.py",
          "from app.services.orders import place\nfrom app.models.item import Item\n\n\ndef route():\n"
          "    return place(), Item()\n");
  r.write("app/api/view.ts",
          "import { draw } from \"../shapes/draw\";\n\nexport function view() {\n  return draw();\n}\n");
  r.write("app/shapes/base.ts",
          "export class Shape {}\n\nexport class Circle extends Shape {}\n\nexport class Square extends "
          "Shape {}\n");
  r.write("app/shapes/draw.ts",
          "import { Circle } from \"./base\";\nimport { fail } from \"../models/errors\";\n\n"
          "export function draw() {\n  if (!Circle) fail();\n  return new Circle();\n}\n");
  write_pkg(r);
}

TEST(PagesmithDiagramSet, EachPageGetsTheDiagramsOfItsLevel) {
  IndexedRepo r;
  write_app(r);
  r.index();
  auto smith = builder_for(r);
  const PagePlan architecture = plan_of("architecture", "project");
  const PagePlan errors = plan_of("errors", "errors", {}, "AppError NotFound Invalid");
  const PagePlan data = plan_of("data-models", "data", {}, "AppError NotFound Invalid");
  const PagePlan pkg = plan_of("pkg", "module", {"pkg/a.py", "pkg/b.py", "pkg/c.py", "pkg/d.py"});
  const PagePlan shapes =
      plan_of("shapes", "module", {"app/shapes/base.ts", "app/shapes/draw.ts"}, "Shape Circle Square");

  struct Case {
    PagePlan plan;
    Texts headings;
  };
  const std::vector<Case> cases = {
      {architecture, {"Component Dependencies", "System Data Flow"}},
      {plan_of("dependencies", "dependencies"), {"Component Dependencies"}},
      {errors, {"Error Hierarchy"}},
      {data, {"Class Diagram"}},
      // Three arrows between its files; no other subsystem touches it.
      {pkg, {"Module Dependencies"}},
      // One arrow between its files: its classes instead, then its providers and consumers.
      {shapes, {"Class Diagram", "Data Flow"}},
      {plan_of("overview", "project"), {}},
      {plan_of("architecture", "guide"), {}},
      {plan_of("Architecture", "project"), {}},
      {plan_of("configuration", "config"), {}},
      {plan_of("flows", "flow"), {}},
      {plan_of("api", "api"), {}},
      {plan_of("examples", "examples"), {}},
      {plan_of("research", "note"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headings_of(smith->_build_diagrams(c.plan)), c.headings)
        << c.plan.page_id << " " << c.plan.level;
  }

  const DiagramList arch = smith->_build_diagrams(architecture);
  ASSERT_EQ(arch.size(), 2u);
  EXPECT_EQ(arch[0].second, smith->_component_graph());
  EXPECT_EQ(arch[1].second, smith->_system_dataflow());

  // The same class diagram, under the heading of the page's level.
  const DiagramList error_set = smith->_build_diagrams(errors);
  ASSERT_EQ(error_set.size(), 1u);
  EXPECT_EQ(error_set[0].second, smith->_class_diagram(errors));
  EXPECT_THAT(error_set[0].second, ::testing::HasSubstr("AppError <|-- NotFound"));
  EXPECT_EQ(smith->_build_diagrams(data)[0].second, error_set[0].second);

  const DiagramList pkg_set = smith->_build_diagrams(pkg);
  ASSERT_EQ(pkg_set.size(), 1u);
  EXPECT_EQ(pkg_set[0].second, lines({"graph TD", "    f0[\"b.py\"]", "    f1[\"a.py\"]", "    f2[\"c.py\"]",
                                      "    f0 --> f1", "    f2 --> f1", "    f2 --> f0"}));

  const DiagramList shape_set = smith->_build_diagrams(shapes);
  ASSERT_EQ(shape_set.size(), 2u);
  EXPECT_EQ(shape_set[0].second, smith->_class_diagram(shapes));
  EXPECT_THAT(shape_set[0].second, ::testing::HasSubstr("Shape <|-- Circle"));
  EXPECT_EQ(shape_set[1].second, smith->_module_dataflow(shapes));
}

TEST(PagesmithDiagramSet, DiagramsBelowTheGateAreDropped) {
  // Two components with one dependency, and a third directory outside every component whose file uses
  // both: the component graph has one arrow, the system data flow three.
  ComponentIndex index;
  index.add("alpha", "xdir");
  index.add("beta", "ydir");
  storage::Repository& repo = index.r.repo();
  const std::int64_t loose = repo.insert_file(
      models::File(std::nullopt, "zdir/mod.py", "python", std::string(64, 'b'), std::nullopt, std::nullopt));
  const std::int64_t user =
      repo.insert_symbol(models::Symbol(std::nullopt, loose, "z", "function", "zdir.z", 1, 2));
  const std::int64_t alpha_user =
      repo.insert_symbol(models::Symbol(std::nullopt, repo.get_symbol_by_id(index.symbol_of[0])->file_id(),
                                        "a2", "function", "alpha.a2", 3, 4));
  for (const auto& [from, to] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {alpha_user, index.symbol_of[1]}, {user, index.symbol_of[0]}, {user, index.symbol_of[1]}}) {
    repo.insert_edge(models::Edge(std::nullopt, from, to, "call", "import"));
  }
  auto smith = builder_for(index.r);
  ASSERT_FALSE(_diagram_is_meaningful(smith->_component_graph()));
  ASSERT_TRUE(_diagram_is_meaningful(smith->_system_dataflow()));
  const DiagramList arch = smith->_build_diagrams(plan_of("architecture", "project"));
  EXPECT_EQ(headings_of(arch), Texts{"System Data Flow"});
  EXPECT_THAT(smith->_build_diagrams(plan_of("dependencies", "dependencies")), IsEmpty());
}

TEST(PagesmithDiagramSet, AModuleWithoutStructureOrHierarchyKeepsAtMostItsDataFlow) {
  // Python only: classes without recorded supertypes, so every class diagram has no arrow.
  IndexedRepo r;
  r.write("app/models/item.py", "class Item:\n    pass\n\n\ndef make_item():\n    return Item()\n");
  r.write("app/services/orders.py",
          "from app.models.item import make_item\n\n\ndef place():\n    return make_item()\n");
  r.write("app/api/routes.py",
          "from app.services.orders import place\n\n\ndef route():\n    return place()\n");
  write_pkg(r);
  r.index();
  auto smith = builder_for(r);
  // One use inside the module and nothing outside touching it: no diagram at all.
  const PagePlan pkg_pair = plan_of("pkg-pair", "module", {"pkg/a.py", "pkg/b.py"}, "Item");
  ASSERT_TRUE(smith->_class_diagram(pkg_pair));
  EXPECT_THAT(smith->_build_diagrams(pkg_pair), IsEmpty());
  // One file: its provider and its consumer remain.
  const PagePlan orders = plan_of("orders", "module", {"app/services/orders.py"}, "Item");
  const DiagramList set = smith->_build_diagrams(orders);
  EXPECT_EQ(set,
            (DiagramList{{"Data Flow", lines({"flowchart LR", "    M([\"orders\"])", "    p0[\"models\"]",
                                              "    p0 --> M", "    c0[\"api\"]", "    M --> c0"})}}));
}

}  // namespace
}  // namespace halvet_mordane::workers
