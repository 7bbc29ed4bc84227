#pragma once

// Which paths are in the indexing scope, and which are test code.
//
// Both rules decide on names alone: no file-system access, no state, no lock. The scope rules are
// shared by file discovery and the file watcher so that what is indexed and what is watched cannot
// drift apart; the test-path rule is the one definition of test code, in process and, through the
// registered SQL function, inside every index query.

#include <array>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

namespace halvet_mordane::utils {

// --- path components -----------------------------------------------------------------------------

// The components of a "/"-separated path, without allocating: repeated and trailing separators give
// no empty component, "." components are dropped, ".." stays, and an absolute path's first
// component is its root "/". A backslash is an ordinary character.
class PathComponents {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    std::string_view operator*() const { return current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    iterator operator++(int) {
      iterator previous = *this;
      advance();
      return previous;
    }
    bool operator==(const iterator& other) const {
      return done_ == other.done_ && (done_ || pos_ == other.pos_);
    }

   private:
    friend class PathComponents;
    iterator(std::string_view path, bool at_start);
    void advance();

    std::string_view path_;
    std::size_t pos_ = 0;
    std::string_view current_;
    bool done_ = true;
  };

  explicit PathComponents(std::string_view path) : path_(path) {}
  iterator begin() const { return iterator(path_, true); }
  iterator end() const { return iterator(); }

 private:
  std::string_view path_;
};

// The last component of `path` (its file name), or empty text when it has none or is only a root.
std::string_view last_component(std::string_view path);

// --- scope rules ---------------------------------------------------------------------------------

// Out of scope wherever they occur: dependency, build-output, cache, virtual-environment and
// version-control directories, and "memory", where the system writes its own index and reports.
inline constexpr std::array<std::string_view, 24> ALWAYS_SKIP_DIRS = {
    ".cache",        ".git",        ".gradle", ".mypy_cache",  ".next", ".npm",  ".nuxt",       ".pixi",
    ".pytest_cache", ".ruff_cache", ".tox",    ".uv",          ".venv", ".yarn", "__pycache__", "build",
    "coverage",      "dist",        "memory",  "node_modules", "obj",   "out",   "target",      "venv"};

// The only names beginning with "." that stay in scope.
inline constexpr std::array<std::string_view, 5> ALLOWED_HIDDEN_DIRS = {".circleci", ".github", ".gitlab",
                                                                        ".idea", ".vscode"};

// The only entries directly inside a ".github" directory that stay in scope.
inline constexpr std::array<std::string_view, 4> GITHUB_ALLOWED_SUBDIRS = {
    "ISSUE_TEMPLATE", "PULL_REQUEST_TEMPLATE", "actions", "workflows"};

// Whether the directory named `dirname` (one name, compared exactly) is out of scope. Only the last
// component of `parent_path`, the directory that holds it, is looked at.
bool should_skip_directory(std::string_view dirname,
                           std::optional<std::string_view> parent_path = std::nullopt);

// Whether any component of `path` (relative or absolute, file or directory) is out of scope.
bool should_skip_path(std::string_view path);

// The negation of should_skip_path.
bool is_indexable_path(std::string_view path);

template <std::same_as<std::filesystem::path> Path>
bool should_skip_path(const Path& path) {
  return should_skip_path(std::string_view(path.native()));
}

template <std::same_as<std::filesystem::path> Path>
bool is_indexable_path(const Path& path) {
  return is_indexable_path(std::string_view(path.native()));
}

// --- test-path rules -----------------------------------------------------------------------------

// Directory names that make everything below them test code; a component is lower-cased first.
inline constexpr std::array<std::string_view, 6> TEST_DIR_NAMES = {"__tests__", "spec",    "specs",
                                                                   "test",      "testing", "tests"};

// Shell-style globs on the file name: "*" matches any run, every other character itself,
// case-sensitively, and a glob matches only the whole name.
inline constexpr std::array<std::string_view, 19> TEST_FILE_GLOBS = {
    "conftest.py", "test_*.py",  "*_test.py", "*_test.go",  "*_test.rs", "*.test.ts",  "*.test.tsx",
    "*.test.js",   "*.test.jsx", "*.spec.ts", "*.spec.tsx", "*.spec.js", "*.spec.jsx", "*Test.java",
    "*Tests.java", "*Test.cs",   "*Tests.cs", "*_spec.rb",  "*Test.php"};

// The name under which is_test_path is registered on every index connection.
inline constexpr std::string_view SQL_TEST_PATH_FN = "halvet_is_test_path";

// Whether `path` is test code: its file name matches a test glob, or a component above the file
// name is a test directory name in any case. Allocates nothing.
bool is_test_path(std::string_view path);

template <std::same_as<std::filesystem::path> Path>
bool is_test_path(const Path& path) {
  return is_test_path(std::string_view(path.native()));
}

// The production surface of `paths`: every non-test path in order (duplicates kept), or all paths
// when nothing else remains or `include_tests` is set.
std::vector<std::string> production_paths(const std::vector<std::string>& paths, bool include_tests = false);

// The SQL function itself (sqlite3 scalar-function callback): NULL or empty text gives 0, other text
// gives is_test_path as 1 or 0, any other value fails the statement.
void sql_is_test_path(sqlite3_context* context, int argc, sqlite3_value** argv);

// The engine refused to register a function; `code()` is the SQLite result code.
class SqlFunctionError : public std::runtime_error {
 public:
  SqlFunctionError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Registers SQL_TEST_PATH_FN (one argument, deterministic) on `connection`. Every connection needs
// its own registration, before any statement that uses it. Throws SqlFunctionError when refused.
void register_path_functions(sqlite3* connection);

// The SQL predicate that keeps production rows (`exclude` true) or test rows (`exclude` false) of
// the `files` alias `alias`, with its (empty) parameters. `via` "id" tests the alias's id against the
// set of test files (one call per file, for queries shaped by edges or symbols); anything else calls
// the function on the alias's path. `alias` is spliced in unquoted: it must be written by the caller.
std::pair<std::string, std::tuple<>> sql_test_scopegate(bool exclude, std::string_view alias = "f",
                                                        std::string_view via = "path");

// `exclude` must be a real boolean: keeps sql_test_scopegate("f1") from converting the alias to bool.
template <typename T>
requires(!std::same_as<T, bool>) std::pair<std::string, std::tuple<>> sql_test_scopegate(
    T, std::string_view = "f", std::string_view = "path")
= delete;

}  // namespace halvet_mordane::utils
