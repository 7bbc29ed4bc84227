/*
 * Pins the rules that decide which paths are indexed and which count as tests, and checks that
 * SQLite applies the same test-path rule as the in-process code. The path rules are checked with
 * tables of cases, from splitting a path, through judging one directory name, to judging a whole
 * path. The SQL half registers the function on a connection before any statement uses it, because
 * the registration belongs to the connection and not to the database file. Filter texts from
 * sql_test_scopegate are compared as strings first and then placed after a WHERE to see which rows
 * they keep.
 */
#include "halvet_mordane/utils/scopegate.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hm = halvet_mordane::utils;

namespace {

std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  // Each component is copied into a string, so the result can be compared with the expected lists
  // and does not depend on how long the views stay valid.
  for (std::string_view c : hm::PathComponents(path)) out.emplace_back(c);
  return out;
}

// --- path components -----------------------------------------------------------------------------

TEST(PathComponents, SplitsLikeAPurePosixPath) {
  struct Case {
    std::string path;
    std::vector<std::string> components;
  };
  // Empty parts and "." vanish, but ".." is kept, so "a/./b/../c" gives a, b, .., c and the scope
  // rules still get to see it. Any run of leading slashes becomes the one component "/". A
  // backslash is an ordinary character.
  const std::vector<Case> cases = {
      {"", {}},
      {".", {}},
      {"./", {}},
      {"src/main.py", {"src", "main.py"}},
      {"./src//main.py/", {"src", "main.py"}},
      {"a/./b/../c", {"a", "b", "..", "c"}},
      {"/usr/lib", {"/", "usr", "lib"}},
      {"///x", {"/", "x"}},
      {"/", {"/"}},
      {"a\\b/c", {"a\\b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(components_of(c.path), c.components) << "path: " << c.path;
}

TEST(PathComponents, LastComponentIsTheFileName) {
  EXPECT_EQ(hm::last_component("a/b/c.txt"), "c.txt");
  EXPECT_EQ(hm::last_component("a/.github/"), ".github");
  // The "." is dropped before the last component is chosen, which leaves "b".
  EXPECT_EQ(hm::last_component("a/b/."), "b");
  // The root counts as a component when splitting but has no name, so the result is empty, as it
  // is for an empty path.
  EXPECT_EQ(hm::last_component("/"), "");
  EXPECT_EQ(hm::last_component(""), "");
  EXPECT_EQ(hm::last_component(".."), "..");
}

// --- scope rules ---------------------------------------------------------------------------------

TEST(ShouldSkipDirectory, EveryAlwaysSkippedNameIsSkippedAtAnyDepthBeforeOtherRules) {
  // Walks the real list, so a name added to it is covered without a change here. Each name is
  // tried alone, with a parent, in the middle of a path and as a whole path.
  for (std::string_view name : hm::ALWAYS_SKIP_DIRS) {
    EXPECT_TRUE(hm::should_skip_directory(name)) << name;
    EXPECT_TRUE(hm::should_skip_directory(name, "repo/src")) << name;
    EXPECT_TRUE(hm::should_skip_path("repo/src/" + std::string(name) + "/file.txt")) << name;
    EXPECT_TRUE(hm::should_skip_path(std::string(name))) << name;
  }
}

TEST(ShouldSkipDirectory, DecisionTable) {
  struct Case {
    std::string dirname;
    std::optional<std::string> parent;
    bool skipped;
  };
  // Hidden names are skipped unless they are among the allowed ones. Two underscores at the start
  // or the end skip a name, one does not. "pkg.egg-info" is skipped by its ending, which includes
  // the dot, so plain "egg-info" stays. Below .github the rule turns round: "workflows" is allowed
  // while "scripts", fine elsewhere, is skipped. Only the parent's last component matters, so
  // "repo/.github/" counts as .github.
  const std::vector<Case> cases = {
      {"src", std::nullopt, false},
      {"Build", std::nullopt, false},  // exact names: only "build" is skipped
      {"build", std::nullopt, true},
      {".git", std::nullopt, true},  // always-skipped before the hidden-name rule
      {".github", std::nullopt, false},
      {".github", ".github", false},
      {".github", "x/.github/", false},
      {"workflows", ".github", false},
      {"actions", "repo/.github", false},
      {"ISSUE_TEMPLATE", ".github", false},
      {"PULL_REQUEST_TEMPLATE", ".github", false},
      {"scripts", ".github", true},
      {"scripts", "repo/.github/", true},
      {"scripts", "repo/src", false},
      {"scripts", std::nullopt, false},
      {"scripts", ".GitHub", false},
      {".vscode", std::nullopt, false},
      {".idea", std::nullopt, false},
      {".circleci", std::nullopt, false},
      {".gitlab", std::nullopt, false},
      {".VSCode", std::nullopt, true},  // hidden names are compared exactly too
      {".local", std::nullopt, true},
      {".env", std::nullopt, true},
      {"..", std::nullopt, true},
      {"__tests__", std::nullopt, true},
      {"__init__.py", std::nullopt, true},
      {"private__", std::nullopt, true},
      {"_private", std::nullopt, false},
      {"pkg.egg-info", std::nullopt, true},
      {"egg-info", std::nullopt, false},
      {"memory", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // Stays empty when the case has no parent, so the call receives a missing parent and not an
    // empty name. Otherwise the view points into the case, which outlives the call.
    std::optional<std::string_view> parent;
    if (c.parent) parent = *c.parent;
    EXPECT_EQ(hm::should_skip_directory(c.dirname, parent), c.skipped)
        << "dirname: " << c.dirname << " parent: " << c.parent.value_or("<none>");
  }
}

TEST(ShouldSkipPath, DecisionTable) {
  struct Case {
    std::string path;
    bool skipped;
  };
  // Each component is judged with the one before it as parent, and the file name is judged like a
  // directory. In ".github/scripts/run.sh" the first part passes, but "scripts" under .github does
  // not, so the path is skipped. "src/../secrets.txt" is skipped at its "..". Directories above
  // the repository count as well, so a checkout somewhere below .local is skipped whole.
  const std::vector<Case> cases = {
      {"src/main.py", false},
      {".github/workflows/ci.yml", false},
      {".github/dependabot.yml", true},  // entries directly inside .github must be allowed names
      {".github/scripts/run.sh", true},
      {".github/.github/workflows/x.yml", false},
      {"docs/.github/actions/a.yml", false},
      {".mypy_cache/data.json", true},
      {"__pycache__/module.pyc", true},
      {"pkg/__init__.py", true},
      {"web/__tests__/app.test.js", true},
      {"src/.env", true},
      {"src/../secrets.txt", true},
      {"./src/main.py", false},
      {"src//main.py", false},
      {"src/main.py/", false},
      {"src/Build/x.c", false},
      {"/home/user/.local/repo/src/a.py", true},
      {"/home/user/repo/src/a.py", false},
      {"/.github/workflows/ci.yml", false},
      {"/.github/x", true},
      {"/scripts/x", false},  // the root's name is empty, never ".github"
      {"", false},
      {".", false},
      {"/", false},
      {"pkg.egg-info/PKG-INFO", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hm::should_skip_path(c.path), c.skipped) << c.path;
    // Checked on the same cases to hold the two functions to being exact opposites.
    EXPECT_EQ(hm::is_indexable_path(c.path), !c.skipped) << c.path;
  }
}

TEST(ShouldSkipPath, AcceptsFilesystemPaths) {
  EXPECT_TRUE(hm::should_skip_path(std::filesystem::path("a/node_modules/x.js")));
  EXPECT_TRUE(hm::is_indexable_path(std::filesystem::path("src/main.py")));
  EXPECT_TRUE(hm::is_test_path(std::filesystem::path("pkg/tests/a.py")));
}

// --- test-path rules -----------------------------------------------------------------------------

TEST(IsTestPath, DecisionTable) {
  struct Case {
    std::string path;
    bool test;
  };
  // Two rules are at work. A directory name must match as a whole, in any case: "TESTING" counts,
  // "contest" and "test_utils" do not. A file name must match a pattern with exact case:
  // "UserServiceTest.java" ends in "Test.java", but "Latest.java" ends in "test.java" and is no
  // test. The endings depend on the language: "_test" marks a Go file but not a Ruby one, where
  // "_spec" does.
  const std::vector<Case> cases = {
      {"Tests/Foo.cs", true},
      {"Spec/foo.rb", true},
      {"Test/x.c", true},
      {"TESTING/helpers.py", true},
      {"web/__tests__/App.jsx", true},
      {"src/UserServiceTest.java", true},
      {"src/UserServiceTests.java", true},
      {"src/Latest.java", false},
      {"src/latest.java", false},
      {"Test_foo.py", false},  // globs are case-sensitive
      {"test_foo.py", true},
      {"test_.py", true},  // "*" matches the empty run
      {"conftest.py", true},
      {"a/b/c/conftest.py", true},
      {"Conftest.py", false},
      {"test_utils/helpers.py", false},
      {"tests", false},
      {"src/tests", false},  // the last component is never read as a directory
      {"", false},
      {"/", false},
      {"pkg/foo_test.py", true},
      {"pkg/foo_test.go", true},
      {"pkg/foo_test.rs", true},
      {"pkg/foo_test.rb", false},
      {"pkg/foo_spec.rb", true},
      {"app.test.ts", true},
      {"app.test.tsx", true},
      {"app.test.js", true},
      {"app.test.jsx", true},
      {"app.spec.ts", true},
      {"app.spec.tsx", true},
      {"app.spec.js", true},
      {"app.spec.jsx", true},
      {"FooTest.cs", true},
      {"FooTests.cs", true},
      {"FooTest.php", true},
      {"app.tests.ts", false},
      {"/home/me/test/repo/src/a.py", true},  // components above the repository count too
      {"src/contest/a.py", false},
      {"./tests//a.py", true},
      {"a\\tests\\b.py", false},  // a backslash is not a separator
  };
  for (const Case& c : cases) EXPECT_EQ(hm::is_test_path(c.path), c.test) << c.path;
}

TEST(ProductionPaths, KeepsNonTestPathsInOrderWithDuplicates) {
  const std::vector<std::string> paths = {"src/b.py", "tests/test_b.py", "src/a.py", "src/b.py"};
  EXPECT_EQ(hm::production_paths(paths), (std::vector<std::string>{"src/b.py", "src/a.py", "src/b.py"}));
  // With true as the second argument the filter is off and the list comes back whole.
  EXPECT_EQ(hm::production_paths(paths, true), paths);
}

TEST(ProductionPaths, FallsBackToEverythingWhenOnlyTestsRemain) {
  const std::vector<std::string> only_tests = {"tests/a.py", "conftest.py"};
  // When filtering would leave nothing, the full input is returned instead. A caller therefore
  // cannot take the result to be free of test paths; it is empty only for an empty input.
  EXPECT_EQ(hm::production_paths(only_tests), only_tests);
  EXPECT_TRUE(hm::production_paths({}).empty());
  EXPECT_TRUE(hm::production_paths({}, true).empty());
}

TEST(SqlTestScopegate, PredicateTexts) {
  // The flag means "exclude tests", so true gives the negated text. The table alias is written
  // into the text, by default as f.
  EXPECT_EQ(hm::sql_test_scopegate(false).first, "halvet_is_test_path(f.path)");
  EXPECT_EQ(hm::sql_test_scopegate(true).first, "NOT halvet_is_test_path(f.path)");
  EXPECT_EQ(hm::sql_test_scopegate(true, "f", "id").first,
            "f.id NOT IN (SELECT id FROM files WHERE halvet_is_test_path(path))");
  EXPECT_EQ(hm::sql_test_scopegate(false, "f", "id").first,
            "f.id IN (SELECT id FROM files WHERE halvet_is_test_path(path))");
  // A third argument other than "id", here "other", is not refused but gives the path form.
  EXPECT_EQ(hm::sql_test_scopegate(true, "sf", "other").first, "NOT halvet_is_test_path(sf.path)");
  // The second half of the pair holds the values to bind. It is an empty tuple, so the text can be
  // pasted into a statement without shifting the numbering of other parameters.
  static_assert(std::tuple_size_v<decltype(hm::sql_test_scopegate(true).second)> == 0);
}

// --- the SQL function on a real database ---------------------------------------------------------

struct SqliteCloser {
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so every
  // statement must be finalized before its Connection is reset or destroyed.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, SqliteCloser>;

class SqlFunctionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time from sharing a
    // database file.
    path_ = std::filesystem::temp_directory_path() /
            ("scopegate_test_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    // Process ids are reused, so a run that was cut short may have left a file of this name, and
    // CREATE TABLE would then fail.
    std::filesystem::remove(path_);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    db_.reset(raw);
    hm::register_path_functions(db_.get());
    exec(
        "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT);"
        "CREATE TABLE edges (source_file_id INTEGER, target_file_id INTEGER);");
  }
  void TearDown() override {
    // The connection is closed before its file is removed.
    db_.reset();
    std::filesystem::remove(path_);
  }

  void exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before its buffer is freed, and the assertion comes last because it
    // returns from the function on failure. Freeing a null pointer does nothing, so success needs
    // no branch.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // The first column of every row of `sql`, as text ("NULL" for a null); `error` receives the
  // engine's message when the statement fails.
  std::vector<std::string> column(const std::string& sql, std::string* error = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      // A statement that does not compile is a mistake in the test itself and is recorded as a
      // failure. Only errors raised while stepping are handed to the caller through `error`.
      ADD_FAILURE() << sqlite3_errmsg(db_.get());
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      // Copied at once, because SQLite's text pointer is good only until the next step or the
      // finalize.
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    if (rc != SQLITE_DONE && error) *error = sqlite3_errmsg(db_.get());
    sqlite3_finalize(stmt);
    return out;
  }

  std::filesystem::path path_;
  Connection db_;
};

TEST_F(SqlFunctionTest, AgreesWithTheInProcessPredicate) {
  // NULL gives 0 rather than NULL, so negating the result is true and a row without a path passes
  // the filter that excludes tests.
  EXPECT_EQ(column("SELECT halvet_is_test_path(NULL)"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT halvet_is_test_path('')"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT halvet_is_test_path('Tests/Foo.cs')"), std::vector<std::string>{"1"});
  EXPECT_EQ(column("SELECT halvet_is_test_path('src/Latest.java')"), std::vector<std::string>{"0"});
  // Unlike LIKE, the rule does not fold the case of file names.
  EXPECT_EQ(column("SELECT halvet_is_test_path('src/latestTEST.java')"), std::vector<std::string>{"0"});
}

TEST_F(SqlFunctionTest, NonTextArgumentFailsTheStatement) {
  std::string error;
  // The statement compiles, since the type of an argument is only looked at when the function
  // runs; the error therefore appears while stepping.
  column("SELECT halvet_is_test_path(42)", &error);
  EXPECT_EQ(error, "user-defined function raised exception");
  // Without this the second check could pass on the message left by the first.
  error.clear();
  column("SELECT halvet_is_test_path(x'00')", &error);
  EXPECT_EQ(error, "user-defined function raised exception");
}

TEST_F(SqlFunctionTest, IsRegisteredAsDeterministic) {
  // Only deterministic functions may appear in an index expression.
  exec("CREATE INDEX files_is_test ON files (halvet_is_test_path(path))");
}

TEST_F(SqlFunctionTest, WrongArgumentCountIsRefusedByTheEngine) {
  sqlite3_stmt* stmt = nullptr;
  // The function is registered for one argument, so a second one is refused while compiling,
  // before any row is read. The statement stays null, and finalizing null does nothing.
  EXPECT_NE(sqlite3_prepare_v2(db_.get(), "SELECT halvet_is_test_path('a', 'b')", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_finalize(stmt);
}

TEST_F(SqlFunctionTest, PathAndIdFormsKeepTheSameRowsOverFiles) {
  // Rows 2, 3 and 5 are tests by directory, by "Test.java" and by "_test.go"; rows 1 and 4 are
  // production code.
  exec(
      "INSERT INTO files (id, path) VALUES (1, 'src/app.py'), (2, 'tests/test_app.py'),"
      " (3, 'src/UserTest.java'), (4, 'lib/util.go'), (5, 'lib/util_test.go')");
  const auto select_ids = [&](bool exclude, std::string_view via) {
    // The order is fixed because the path and id forms may lead SQLite to visit the rows
    // differently, and the lists are compared element by element.
    return column("SELECT f.id FROM files f WHERE " + hm::sql_test_scopegate(exclude, "f", via).first +
                  " ORDER BY f.id");
  };
  EXPECT_EQ(select_ids(true, "path"), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(select_ids(false, "path"), (std::vector<std::string>{"2", "3", "5"}));
  EXPECT_EQ(select_ids(true, "id"), select_ids(true, "path"));
  EXPECT_EQ(select_ids(false, "id"), select_ids(false, "path"));
}

TEST_F(SqlFunctionTest, OuterJoinWithMissingFileKeepsTheRowOnlyInThePathForm) {
  // The edge points at file 99, which does not exist, so the LEFT JOIN fills both tf.path and
  // tf.id with NULL. The path form calls the function with NULL, gets 0, and NOT 0 keeps the row.
  // The id form asks whether NULL is NOT IN (2), which is NULL and not true, so the row is
  // dropped. The two forms are therefore not interchangeable behind an outer join.
  exec(
      "INSERT INTO files (id, path) VALUES (1, 'src/app.py'), (2, 'tests/test_app.py');"
      "INSERT INTO edges VALUES (1, 99)");
  const std::string base =
      "SELECT e.source_file_id FROM edges e LEFT JOIN files tf ON tf.id = e.target_file_id WHERE ";
  EXPECT_EQ(column(base + hm::sql_test_scopegate(true, "tf").first), std::vector<std::string>{"1"});
  EXPECT_TRUE(column(base + hm::sql_test_scopegate(true, "tf", "id").first).empty());
}

TEST(RegisterPathFunctions, EngineRefusalReachesTheCaller) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  Connection db(raw);
  // A statement that is still running holds the function table: redefining a function then fails.
  hm::register_path_functions(db.get());
  sqlite3_stmt* stmt = nullptr;
  // The subquery yields two rows, so after one step the statement still has a row to give and
  // remains active during the second registration.
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT halvet_is_test_path('a') FROM (SELECT 1 UNION ALL SELECT 2)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  try {
    hm::register_path_functions(db.get());
    ADD_FAILURE() << "registration during an active statement should fail";
  } catch (const hm::SqlFunctionError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    // The message must name the function, so that a caller can tell which registration was
    // refused.
    EXPECT_NE(std::string(e.what()).find("halvet_is_test_path"), std::string::npos);
  }
  // Finalized before the test ends, because the connection declared above is closed on leaving the
  // scope.
  sqlite3_finalize(stmt);
}

}  // namespace
