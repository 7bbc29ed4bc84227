#include "halvet_mordane/utils/scopegate.h"

#include <sqlite3.h>

#include <algorithm>

namespace halvet_mordane::utils {

namespace {

// Byte comparisons written out: the operands are a few bytes long, where a library memcmp call
// costs more than the comparison, and the first byte compared usually decides.
constexpr bool has_suffix(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::size_t offset = text.size() - suffix.size();
  for (std::size_t i = suffix.size(); i-- > 0;) {
    if (text[offset + i] != suffix[i]) return false;
  }
  return true;
}

constexpr bool has_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (text[i] != prefix[i]) return false;
  }
  return true;
}

// Membership in a small name table: the length rejects almost every entry before a byte is read.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view entry : names) {
    if (entry.size() == name.size() && has_prefix(name, entry)) return true;
  }
  return false;
}

// A test glob split at its one "*": every glob in the table is a literal or prefix*suffix, which
// keeps matching to two comparisons.
struct Glob {
  std::string_view prefix;
  std::string_view suffix;
  bool has_star = false;

  constexpr bool matches(std::string_view name) const {
    if (!has_star) return name.size() == prefix.size() && has_suffix(name, prefix);
    return name.size() >= prefix.size() + suffix.size() && has_suffix(name, suffix) &&
           has_prefix(name, prefix);
  }
};

constexpr Glob compile_glob(std::string_view glob) {
  const std::size_t star = glob.find('*');
  if (star == std::string_view::npos) return Glob{glob, {}, false};
  return Glob{glob.substr(0, star), glob.substr(star + 1), true};
}

constexpr bool has_at_most_one_star(std::string_view glob) {
  return std::count(glob.begin(), glob.end(), '*') <= 1;
}
static_assert(std::all_of(TEST_FILE_GLOBS.begin(), TEST_FILE_GLOBS.end(), has_at_most_one_star));

constexpr std::array<Glob, TEST_FILE_GLOBS.size()> compile_test_globs() {
  std::array<Glob, TEST_FILE_GLOBS.size()> globs{};
  for (std::size_t i = 0; i < TEST_FILE_GLOBS.size(); ++i) globs[i] = compile_glob(TEST_FILE_GLOBS[i]);
  return globs;
}

constexpr std::array<Glob, TEST_FILE_GLOBS.size()> kTestGlobs = compile_test_globs();

bool matches_test_glob(std::string_view file_name) {
  return std::any_of(kTestGlobs.begin(), kTestGlobs.end(),
                     [&](const Glob& g) { return g.matches(file_name); });
}

// Case-insensitive equality with a lower-case ASCII name. Only ASCII letters lower-case onto the
// letters of the test directory names, so comparing bytes after ASCII folding is exact.
bool equals_lower_ascii(std::string_view component, std::string_view lower_name) {
  if (component.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < component.size(); ++i) {
    char c = component[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_name[i]) return false;
  }
  return true;
}

bool is_test_dir_name(std::string_view component) {
  // Lengths of the test directory names: most components are rejected here.
  if (component.size() != 4 && component.size() != 5 && component.size() != 7 && component.size() != 9) {
    return false;
  }
  return std::any_of(TEST_DIR_NAMES.begin(), TEST_DIR_NAMES.end(),
                     [&](std::string_view name) { return equals_lower_ascii(component, name); });
}

}  // namespace

// --- path components -----------------------------------------------------------------------------

namespace {

// The next component of `path` at or after `pos`, moving `pos` past it; empty text when none is left
// (a component is never empty). The root of an absolute path is the caller's business.
[[gnu::always_inline]] inline std::string_view next_component(std::string_view path, std::size_t& pos) {
  const std::size_t size = path.size();
  while (true) {
    while (pos < size && path[pos] == '/') ++pos;
    if (pos >= size) return {};
    // A plain loop: components are short, and a memchr call costs more than scanning them.
    std::size_t end = pos;
    while (end < size && path[end] != '/') ++end;
    const std::string_view component = path.substr(pos, end - pos);
    pos = end;
    if (component != ".") return component;
  }
}

// Calls `visit` with each component in order until it returns true; whether one did. Internal
// callers use this rather than PathComponents so that the whole walk inlines.
template <typename Visit>
bool any_component(std::string_view path, Visit visit) {
  std::size_t pos = 0;
  if (path.starts_with('/') && visit(path.substr(0, 1))) return true;
  for (std::string_view c = next_component(path, pos); !c.empty(); c = next_component(path, pos)) {
    if (visit(c)) return true;
  }
  return false;
}

}  // namespace

PathComponents::iterator::iterator(std::string_view path, bool at_start) : path_(path), done_(false) {
  if (at_start && path_.starts_with('/')) {
    current_ = path_.substr(0, 1);
    pos_ = 1;
    return;
  }
  advance();
}

void PathComponents::iterator::advance() {
  current_ = next_component(path_, pos_);
  done_ = current_.empty();
}

std::string_view last_component(std::string_view path) {
  std::string_view last;
  any_component(path, [&](std::string_view component) {
    last = component;
    return false;
  });
  return last == "/" ? std::string_view() : last;
}

// --- scope rules ---------------------------------------------------------------------------------

namespace {

// The rules of should_skip_directory, given the parent's last component already (absent when there
// is no parent).
bool skip_directory_under(std::string_view dirname, std::optional<std::string_view> parent_name) {
  if (contains(ALWAYS_SKIP_DIRS, dirname)) return true;
  if (dirname == ".github") return false;
  if (parent_name && *parent_name == ".github" && !contains(GITHUB_ALLOWED_SUBDIRS, dirname)) return true;
  if (dirname.starts_with('.') && !contains(ALLOWED_HIDDEN_DIRS, dirname)) return true;
  if (dirname.starts_with("__") || dirname.ends_with("__")) return true;
  return dirname.ends_with(".egg-info");
}

}  // namespace

bool should_skip_directory(std::string_view dirname, std::optional<std::string_view> parent_path) {
  std::optional<std::string_view> parent_name;
  if (parent_path) parent_name = last_component(*parent_path);
  return skip_directory_under(dirname, parent_name);
}

bool should_skip_path(std::string_view path) {
  std::optional<std::string_view> parent_name;
  return any_component(path, [&](std::string_view component) {
    if (skip_directory_under(component, parent_name)) return true;
    // The root's own name is empty, so nothing directly under "/" counts as inside ".github".
    parent_name = component == "/" ? std::string_view() : component;
    return false;
  });
}

bool is_indexable_path(std::string_view path) {
  return !should_skip_path(path);
}

// --- test-path rules -----------------------------------------------------------------------------

bool is_test_path(std::string_view path) {
  // One pass: every component but the last is a directory; remember the last for the globs.
  std::string_view previous;
  bool have_previous = false;
  bool in_test_dir = false;
  any_component(path, [&](std::string_view component) {
    if (have_previous && !in_test_dir && is_test_dir_name(previous)) in_test_dir = true;
    previous = component;
    have_previous = true;
    return false;
  });
  const std::string_view file_name = previous == "/" ? std::string_view() : previous;
  return matches_test_glob(file_name) || in_test_dir;
}

std::vector<std::string> production_paths(const std::vector<std::string>& paths, bool include_tests) {
  if (include_tests) return paths;
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (!is_test_path(path)) kept.push_back(path);
  }
  return kept.empty() ? paths : kept;
}

void sql_is_test_path(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 1) {
    sqlite3_result_error(context, "halvet_is_test_path takes exactly one argument", -1);
    return;
  }
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      sqlite3_result_int(context, 0);
      return;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
      const int size = sqlite3_value_bytes(argv[0]);
      if (text == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
      }
      sqlite3_result_int(context,
                         is_test_path(std::string_view(text, static_cast<std::size_t>(size))) ? 1 : 0);
      return;
    }
    default:
      sqlite3_result_error(context, "user-defined function raised exception", -1);
      return;
  }
}

void register_path_functions(sqlite3* connection) {
  const std::string name(SQL_TEST_PATH_FN);
  const int rc = sqlite3_create_function_v2(connection, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                            nullptr, &sql_is_test_path, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    throw SqlFunctionError(rc, "cannot register " + name + ": " + sqlite3_errmsg(connection));
  }
}

std::pair<std::string, std::tuple<>> sql_test_scopegate(bool exclude, std::string_view alias,
                                                        std::string_view via) {
  const std::string_view negation = exclude ? "NOT " : "";
  std::string sql;
  if (via == "id") {
    sql.append(alias).append(".id ").append(negation).append("IN (SELECT id FROM files WHERE ");
    sql.append(SQL_TEST_PATH_FN).append("(path))");
  } else {
    sql.append(negation).append(SQL_TEST_PATH_FN).append("(").append(alias).append(".path)");
  }
  return {std::move(sql), std::tuple<>()};
}

}  // namespace halvet_mordane::utils
