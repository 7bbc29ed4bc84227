// The architecture handlers over real indexes: components from the indexer's detection, dependencies
// from real import and call edges, and the API endpoint heuristic with its candidate queries.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository/endpoints.h"
#include "storage/repository_fixture.h"
#include "support/indexed_repo.h"
#include "support/json_checks.h"

namespace halvet_mordane::actiondesk {
namespace {

using test_support::keys_of;
using test_support::texts_of;

using storage::testing::StatementCounter;
using test_support::IndexedRepo;

// Controllers that call and import a service, which uses a model; C#, Java and TypeScript files with
// controller names and routing markers; API directories; files under test directories; an SQL table.
class ArchitectureHandlers : public ::testing::Test {
 protected:
  ArchitectureHandlers() {
    indexed.write("src/controllers/user.py",
                  "from src.services.billing import charge, refund\n"
                  "from src.models.account import Account\n"
                  "\n"
                  "CONSTANT_X = 1\n"
                  "\n"
                  "\n"
                  "class UserController:\n"
                  "    def show(self):\n"
                  "        return charge(1)\n"
                  "\n"
                  "    def undo(self):\n"
                  "        return refund(1)\n"
                  "\n"
                  "    def make(self):\n"
                  "        return Account(0)\n"
                  "\n"
                  "\n"
                  "def _hidden():\n"
                  "    pass\n");
    indexed.write("src/services/billing.py",
                  "from src.models.account import Account\n"
                  "\n"
                  "\n"
                  "def charge(amount):\n"
                  "    return Account(amount)\n"
                  "\n"
                  "\n"
                  "def refund(amount):\n"
                  "    return -amount\n");
    indexed.write("src/models/account.py",
                  "class Account:\n"
                  "    def __init__(self, amount):\n"
                  "        self.amount = amount\n");
    indexed.write("src/web/admin.cs",
                  "namespace Web {\n"
                  "  internal class AdminController {}\n"
                  "  class usercontroller {}\n"
                  "  public class Pages {\n"
                  "    [HttpGet]\n"
                  "    public string Get() { return \"\"; }\n"
                  "  }\n"
                  "}\n");
    indexed.write("src/Web.java",
                  "public class Web {\n"
                  "  @GetMapping(\"/x\")\n"
                  "  public String x() { return \"\"; }\n"
                  "  @getmapping(\"/y\")\n"
                  "  public String y() { return \"\"; }\n"
                  "}\n");
    indexed.write("src/api/users.py",
                  "MAX_USERS = 10\n"
                  "\n"
                  "\n"
                  "def list_users():\n"
                  "    pass\n"
                  "\n"
                  "\n"
                  "class UserStore:\n"
                  "    pass\n");
    indexed.write("api/users.py", "def list_users2():\n    pass\n");
    indexed.write("tests/controllers/views.py", "def view_a():\n    pass\n");
    indexed.write("src/tests/controllers/views.py", "def view_b():\n    pass\n");
    indexed.write("db/audit.sql", "CREATE TABLE AuditController (id INT);\n");
    indexed.write("src/routes.ts", "export class OrdersController {}\nexport function getOrders() {}\n");
    indexed.index();
  }

  storage::Repository& repo() { return indexed.repo(); }

  IndexedRepo indexed;
};

// --- components -----------------------------------------------------------------------------------------

TEST_F(ArchitectureHandlers, ComponentsAreTheStoredOnesInTheRepositoryOrderWithTheirCounts) {
  Json result = handle_get_components(repo());
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"components"}));
  Json expected = Json::array();
  for (const storage::ComponentInfo& info : repo().get_all_components()) {
    expected.push_back(replyforms::build_component(info));
  }
  EXPECT_EQ(result["components"], expected);

  std::map<std::string, Json> by_name;
  for (const Json& entry : result["components"]) by_name[entry["name"].get<std::string>()] = entry;
  EXPECT_EQ(by_name.at("controllers").dump(),
            R"({"name":"controllers","layer":"presentation","path_pattern":"src/controllers/**",)"
            R"("file_count":1,"symbol_count":6})");
  EXPECT_EQ(by_name.at("services")["symbol_count"], 2);
  // "src/tests" is detected first, yet its only file belongs to the more specific "tests/controllers".
  EXPECT_EQ(by_name.at("tests")["file_count"], 0);
  EXPECT_EQ(by_name.at("tests")["symbol_count"], 0);
}

TEST_F(ArchitectureHandlers, AComponentWhoseFilesHoldNoSymbolsCountsItsFilesOnly) {
  // Every indexed file holds its own file symbol at least; a file without any is made by hand.
  testing_database(repo()).execute("DELETE FROM symbols WHERE file_id = ?",
                                   {*repo().get_file_by_path("api/users.py")->id()});
  const Json components = handle_get_components(repo());
  for (const Json& entry : components["components"]) {
    if (entry["name"] != "api") continue;
    EXPECT_EQ(entry["file_count"], 1);
    EXPECT_EQ(entry["symbol_count"], 0);
    return;
  }
  FAIL() << "no component api";
}

TEST(ArchitectureWithoutComponents, ListsNothing) {
  IndexedRepo indexed;
  indexed.write("main.py", "def main():\n    pass\n").index();
  EXPECT_EQ(handle_get_components(indexed.repo()).dump(), R"({"components":[]})");
  EXPECT_EQ(handle_get_dependencies(indexed.repo()).dump(), R"({"dependencies":[]})");
}

// --- dependencies ---------------------------------------------------------------------------------------

TEST_F(ArchitectureHandlers, DependenciesCountTheEdgesBetweenComponentsLargestFirst) {
  Json result = handle_get_dependencies(repo());
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"dependencies"}));
  ASSERT_EQ(result["dependencies"].size(), 3u);
  // Two imports and two calls from the controller into the service come first.
  EXPECT_EQ(result["dependencies"][0].dump(), R"({"source":"controllers","target":"services","count":4})");
  std::set<std::string> rest;
  for (std::size_t i = 1; i < 3; ++i) rest.insert(result["dependencies"][i].dump());
  EXPECT_EQ(rest, (std::set<std::string>{R"({"source":"controllers","target":"models","count":2})",
                                         R"({"source":"services","target":"models","count":2})"}));
}

TEST_F(ArchitectureHandlers, DependenciesFilterOnTheExactSourceName) {
  struct Case {
    OptionalText component;
    std::vector<std::string> pairs;
  };
  const std::vector<Case> cases = {
      {"controllers", {"controllers>services", "controllers>models"}},
      // Only outgoing dependencies: controllers -> services is not returned for services.
      {"services", {"services>models"}},
      {"Controllers", {}},
      {"nowhere", {}},
      {"", {"controllers>services", "*", "*"}},
      {std::nullopt, {"controllers>services", "*", "*"}},
  };
  for (const Case& c : cases) {
    Json result = handle_get_dependencies(repo(), c.component);
    SCOPED_TRACE(result.dump());
    ASSERT_EQ(result["dependencies"].size(), c.pairs.size());
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
      const Json& entry = result["dependencies"][i];
      EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"source", "target", "count"}));
      if (c.pairs[i] == "*") continue;
      EXPECT_EQ(entry["source"].get<std::string>() + ">" + entry["target"].get<std::string>(), c.pairs[i]);
    }
  }
}

// --- API endpoints --------------------------------------------------------------------------------------

TEST_F(ArchitectureHandlers, EndpointsAreControllerHitsThenExportedSymbolsThatPassTheHeuristic) {
  Json result = handle_get_api_endpoints(repo());
  EXPECT_EQ(texts_of(result["endpoints"], "fqn"),
            (std::vector<std::string>{
                // Names holding "Controller", best score first: exported ones, then the internal C#
                // class, which only the controller search finds. The SQL table and the lower-case
                // "usercontroller" are candidates too, but rejected.
                "src.routes.OrdersController", "src.controllers.user.UserController",
                "src.web.admin.Web.AdminController",
                // Exported symbols by name; UserController is not repeated.
                "src.controllers.user.CONSTANT_X",  // any kind in a controller path
                "src.web.admin.Web.Pages.Get",      // [HttpGet]
                "src.api.users.UserStore",          // a class under "/api/" (MAX_USERS, a constant, is not)
                "src.api.users.list_users", "src.controllers.user.UserController.make",
                "src.controllers.user.UserController.show", "src.controllers.user.UserController.undo",
                "tests.controllers.views.view_a",  // a path that begins with the tests directory
                "src.Web.Web.x",                   // @GetMapping; y's "@getmapping" is no marker
            }));
  EXPECT_EQ(result["total_count"], 12);
  EXPECT_FALSE(result["has_more"].get<bool>());
  EXPECT_FALSE(result.contains("hint"));
  EXPECT_EQ(result["endpoints"][1].dump(),
            R"({"fqn":"src.controllers.user.UserController","name":"UserController","kind":"class",)"
            R"("file":"src/controllers/user.py","line":7,"signature":"class UserController:",)"
            R"("component":"controllers"})");
  EXPECT_EQ(result["endpoints"][2].dump(),
            R"({"fqn":"src.web.admin.Web.AdminController","name":"AdminController","kind":"class",)"
            R"("file":"src/web/admin.cs","line":2,"signature":"internal class AdminController {}",)"
            R"("component":null})");
}

TEST_F(ArchitectureHandlers, EndpointKindRestrictsBothCandidateQueries) {
  EXPECT_EQ(texts_of(handle_get_api_endpoints(repo(), "class")["endpoints"], "fqn"),
            (std::vector<std::string>{"src.routes.OrdersController", "src.controllers.user.UserController",
                                      "src.web.admin.Web.AdminController", "src.api.users.UserStore"}));
  EXPECT_EQ(texts_of(handle_get_api_endpoints(repo(), "method")["endpoints"], "fqn"),
            (std::vector<std::string>{"src.web.admin.Web.Pages.Get", "src.Web.Web.x"}));
  EXPECT_EQ(handle_get_api_endpoints(repo(), "interface")["endpoints"], Json::array());
}

// The page builder grounds its flow pages in the shared list, so it must be the very list the tool pages
// through: the same symbols in the same order, with the files the tool shows.
TEST_F(ArchitectureHandlers, TheSharedEndpointListIsTheOneTheToolPagesThrough) {
  const std::vector<OptionalText> kinds = {std::nullopt, "class", "method", "interface"};
  for (const OptionalText& kind : kinds) {
    SCOPED_TRACE(kind.value_or("any kind"));
    const std::vector<storage::EndpointSymbol> shared = storage::find_endpoint_symbols(repo(), kind);
    const Json listed = handle_get_api_endpoints(repo(), kind, 200);
    ASSERT_EQ(static_cast<std::int64_t>(shared.size()), listed["total_count"].get<std::int64_t>());
    ASSERT_EQ(shared.size(), listed["endpoints"].size());
    for (std::size_t i = 0; i < shared.size(); ++i) {
      EXPECT_EQ(shared[i].symbol.fqn(), listed["endpoints"][i]["fqn"]);
      EXPECT_EQ(shared[i].file_path.value_or(""), listed["endpoints"][i]["file"]);
    }
  }
  EXPECT_EQ(storage::find_endpoint_symbols(repo()).size(), 12u);
}

TEST_F(ArchitectureHandlers, EndpointPagesAreCutFromTheJudgedList) {
  const Json all = handle_get_api_endpoints(repo())["endpoints"];
  struct Case {
    std::int64_t limit, offset;
    std::size_t first, count;
    bool has_more;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {5, 0, 0, 5, true, "Showing 5 of 12. Use offset/limit to paginate."},
      {5, 5, 5, 5, true, "Showing 6-10 of 12. Use offset/limit to paginate."},
      {5, 10, 10, 2, false, ""},
      {5, 12, 12, 0, false, ""},
      {5, 40, 12, 0, false, ""},
  };
  for (const Case& c : cases) {
    Json result = handle_get_api_endpoints(repo(), std::nullopt, c.limit, c.offset);
    SCOPED_TRACE(result.dump());
    Json expected = Json::array();
    for (std::size_t i = c.first; i < c.first + c.count; ++i) expected.push_back(all[i]);
    EXPECT_EQ(result["endpoints"], expected);
    EXPECT_EQ(result["total_count"], 12);
    EXPECT_EQ(result["offset"], c.offset);
    EXPECT_EQ(result["has_more"], c.has_more);
    EXPECT_EQ(result.value("hint", ""), c.hint);
  }
}

TEST(ApiEndpointCandidates, TheControllerSearchReachesNamesBeyondTheExportedBound) {
  IndexedRepo indexed;
  std::string bulk;
  for (int i = 0; i < 300; ++i) bulk += "def a" + std::to_string(1000 + i) + "():\n    pass\n\n\n";
  indexed.write("src/bulk.py", bulk);
  // Both sort after the 300 exported "a..." names; only the first holds "Controller".
  indexed.write("src/web/zoo.py", "def zooController():\n    pass\n");
  indexed.write("src/api/zz.py", "def zz_list():\n    pass\n");
  indexed.index();
  EXPECT_EQ(texts_of(handle_get_api_endpoints(indexed.repo())["endpoints"], "fqn"),
            (std::vector<std::string>{"src.web.zoo.zooController"}));
}

TEST(ApiEndpointLookups, TheStatementsDoNotGrowWithTheNumberOfEndpoints) {
  // Each controller lives in a component of its own, so every endpoint needs its file and component.
  auto statements_for = [](int controllers) {
    IndexedRepo indexed;
    for (int i = 0; i < controllers; ++i) {
      const std::string n = std::to_string(i);
      indexed.write("pkg" + n + "/controllers/c.py", "class C" + n + "Controller:\n    pass\n");
    }
    indexed.index();
    StatementCounter statements(testing_database(indexed.repo()));
    Json result = handle_get_api_endpoints(indexed.repo());
    EXPECT_EQ(result["total_count"], controllers);
    for (const Json& entry : result["endpoints"]) {
      const std::string name = entry["name"].get<std::string>();
      const std::string n = name.substr(1, name.size() - std::string("CController").size());
      EXPECT_EQ(entry["component"], "pkg" + n + "/controllers") << entry.dump();
    }
    return statements.count();
  };
  const int few = statements_for(2);
  EXPECT_EQ(statements_for(12), few);
  // The candidate queries (two statements of the "Controller" search, one of the exported surface,
  // which needs no count), the paths, the files, the components; the "Controller" search also reads
  // the write stamp (one statement) and, on a fresh repository, the files and symbols that narrow and
  // rank it (three statements in a transaction that reads the write stamp again: the files, the span
  // of the symbols' ids, which tells whether to read them on other connections, and the symbols).
  EXPECT_EQ(few, 13);
}

TEST(ApiEndpointLookups, AnIndexWithoutEndpointsGivesAnEmptyPage) {
  IndexedRepo indexed;
  indexed.write("src/util.py", "def helper():\n    pass\n").index();
  EXPECT_EQ(handle_get_api_endpoints(indexed.repo()).dump(),
            R"({"endpoints":[],"total_count":0,"truncated":false,"has_more":false,"offset":0})");
}

TEST(IsApiEndpoint, AppliesTheTestsInOrder) {
  struct Case {
    std::string name, kind;
    std::optional<std::string> signature;
    OptionalText path;
    bool expected;
  };
  const std::vector<Case> cases = {
      // 1: documentation and SQL never hold endpoints, whatever else matches.
      {"Get", "method", "[HttpGet]", "docs/api/readme.md", false},
      {"UserController", "class", std::nullopt, "db/schema.SQL", false},
      {"UserController", "class", std::nullopt, "notes.TXT", false},
      // 2: test paths, lower-cased, with either separator.
      {"UserController", "class", std::nullopt, "src/tests/web/user.py", false},
      {"UserController", "class", std::nullopt, "src/TESTS/web/user.py", false},
      {"UserController", "class", std::nullopt, "src\\test\\web\\user.py", false},
      {"UserController", "class", std::nullopt, "src/web/user.test.ts", false},
      {"UserController", "class", std::nullopt, "src/web/user_test.go", false},
      {"UserController", "class", std::nullopt, "tests/web/user.py", true},
      // 3: the name, case-sensitively; no path needed.
      {"UserController", "class", std::nullopt, std::nullopt, true},
      {"UserController", "constant", std::nullopt, "", true},
      {"usercontroller", "class", std::nullopt, "src/web/x.py", false},
      // 4: a controller path, any kind.
      {"helper", "constant", std::nullopt, "src/Controllers/x.py", true},
      // 5: API directories for functions, classes and methods.
      {"list_users", "function", std::nullopt, "src/api/users.py", true},
      {"Users", "class", std::nullopt, "src/API/users.py", true},
      {"list_users", "method", std::nullopt, "src\\api\\users.py", true},
      {"MAX_USERS", "constant", std::nullopt, "src/api/users.py", false},
      {"list_users", "function", std::nullopt, "api/users.py", false},
      {"list_users", "function", std::nullopt, "src/apis/users.py", false},
      // 6: routing markers in the signature, case-sensitively.
      {"get", "method", "[HttpGet(\"x\")]", "src/web/x.cs", true},
      {"get", "method", "[Route(\"x\")]", "src/web/x.cs", true},
      {"get", "method", "[ApiController]", std::nullopt, true},
      {"get", "method", "@GetMapping(\"/x\")", "src/X.java", true},
      {"post", "method", "@PostMapping(\"/x\")", "src/X.java", true},
      {"any", "method", "@RequestMapping(\"/x\")", "src/X.java", true},
      {"get", "method", "@getmapping(\"/x\")", "src/X.java", false},
      {"get", "method", "[httpGet]", "src/web/x.cs", false},
      // 7: nothing matches.
      {"get", "method", std::nullopt, "src/web/x.cs", false},
      {"get", "function", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    models::Symbol symbol(1, 1, c.name, c.kind, "m." + c.name, 1, 1, c.signature, true);
    EXPECT_EQ(_is_api_endpoint(symbol, c.path), c.expected)
        << c.name << " " << c.kind << " " << c.signature.value_or("-") << " " << c.path.value_or("-");
  }
}

// --- store errors ---------------------------------------------------------------------------------------

TEST_F(ArchitectureHandlers, StoreErrorsReachTheCaller) {
  repo().close();
  EXPECT_THROW(handle_get_components(repo()), std::runtime_error);
  EXPECT_THROW(handle_get_dependencies(repo(), "controllers"), std::runtime_error);
  EXPECT_THROW(handle_get_api_endpoints(repo()), std::runtime_error);
}

}  // namespace
}  // namespace halvet_mordane::actiondesk
