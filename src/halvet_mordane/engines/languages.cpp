/*
 * Works out a file's language from its name and hands out the tree-sitter grammar for a language
 * name. The two halves meet only in the name string: detection can return names such as
 * "dockerfile" or "env" that have no grammar, and get_language() then returns nullptr. Detection
 * reads constant tables and takes no lock. Grammar lookup goes through a cache first, then a
 * loader table, and both are guarded by one mutex that is not held while a loader runs.
 */
#include "halvet_mordane/engines/languages.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/text.h"

extern "C" {
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_sql();
const TSLanguage* tree_sitter_json();
const TSLanguage* tree_sitter_yaml();
const TSLanguage* tree_sitter_toml();
const TSLanguage* tree_sitter_xml();
const TSLanguage* tree_sitter_markdown();
}

namespace halvet_mordane::engines {

// Row order decides when an extension is listed twice: ".tsx" stands under both "typescript" and
// "tsx", and detect_language() settles that case before it reads this table.
const std::vector<LanguageExtensions> LANGUAGE_EXTENSIONS = {
    {"python", {".py", ".pyi", ".pyw"}},
    {"javascript", {".js", ".jsx", ".mjs", ".cjs"}},
    {"typescript", {".ts", ".tsx"}},
    {"tsx", {".tsx"}},
    {"java", {".java"}},
    {"go", {".go"}},
    {"csharp", {".cs"}},
    {"rust", {".rs"}},
    {"ruby", {".rb", ".rake", ".gemspec"}},
    {"php", {".php", ".phtml", ".php3", ".php4", ".php5", ".phps"}},
    {"sql", {".sql", ".ddl", ".dml"}},
    {"json", {".json"}},
    {"yaml", {".yml", ".yaml"}},
    {"toml", {".toml"}},
    {"xml", {".xml", ".csproj", ".fsproj", ".vbproj", ".sln", ".props", ".targets"}},
    {"env", {".env"}},
    {"config", {".config", ".cfg", ".ini", ".conf"}},
    {"markdown", {".md", ".markdown", ".mdown", ".mkd"}},
};

// These names win over the extension table: "nuget.config" is "xml" here, although ".config" alone
// would give "config".
const std::vector<std::pair<std::string_view, std::string_view>> CONFIG_FILENAMES = {
    {"Dockerfile", "dockerfile"},
    {"docker-compose.yml", "yaml"},
    {"docker-compose.yaml", "yaml"},
    {"docker-compose.override.yml", "yaml"},
    {"docker-compose.override.yaml", "yaml"},
    {"yarn.lock", "yaml"},
    {"pnpm-lock.yaml", "yaml"},
    {"Makefile", "makefile"},
    {"GNUmakefile", "makefile"},
    {"makefile", "makefile"},
    {"package.json", "json"},
    {"package-lock.json", "json"},
    {"appsettings.json", "json"},
    {"appsettings.Development.json", "json"},
    {"appsettings.Production.json", "json"},
    {"global.json", "json"},
    {"tsconfig.json", "json"},
    {"jsconfig.json", "json"},
    {".babelrc", "json"},
    {".eslintrc", "json"},
    {".eslintrc.json", "json"},
    {".prettierrc", "json"},
    {".prettierrc.json", "json"},
    {".npmrc", "config"},
    {".yarnrc", "config"},
    {".editorconfig", "config"},
    {"Cargo.toml", "toml"},
    {"Cargo.lock", "toml"},
    {"go.mod", "gomod"},
    {"go.sum", "gosum"},
    {"pom.xml", "xml"},
    {"nuget.config", "xml"},
    {"build.gradle", "gradle"},
    {"build.gradle.kts", "gradle"},
    {"settings.gradle", "gradle"},
    {"settings.gradle.kts", "gradle"},
    {"gradlew", "shell"},
    {"babel.config.js", "javascript"},
    {"webpack.config.js", "javascript"},
    {"vite.config.js", "javascript"},
    {"rollup.config.js", "javascript"},
    {".eslintrc.js", "javascript"},
    {".prettierrc.js", "javascript"},
    {"vite.config.ts", "typescript"},
    {".gitignore", "gitignore"},
    {".gitattributes", "gitattributes"},
};

namespace {

// Only "/" separates components. A path that ends in "/" yields an empty name, for which no
// language is found.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The part from the last "." on, lower-cased; empty when that "." opens or ends the name.
std::string lower_suffix_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string suffix(name.substr(dot));
  // Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters
  // pass through untouched.
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return suffix;
}

const std::unordered_map<std::string_view, std::string_view>& config_filename_map() {
  // Built on the first call, which C++ makes thread-safe for a local static. The keys are views of
  // string literals, so they never dangle.
  static const std::unordered_map<std::string_view, std::string_view> kMap(CONFIG_FILENAMES.begin(),
                                                                           CONFIG_FILENAMES.end());
  return kMap;
}

struct LoaderRow {
  std::string_view language;
  detail::GrammarLoader loader;
};

// Guards the loader table's test hook and the grammar cache.
std::mutex registry_mutex;
// Names here must match those detect_language() returns, hence "csharp" although the entry
// function is tree_sitter_c_sharp. The table is mutable only so that the test hook can swap a
// loader.
std::array<LoaderRow, 16> loader_table{{
    {"python", tree_sitter_python},
    {"javascript", tree_sitter_javascript},
    {"typescript", tree_sitter_typescript},
    {"tsx", tree_sitter_tsx},
    {"java", tree_sitter_java},
    {"go", tree_sitter_go},
    {"csharp", tree_sitter_c_sharp},
    {"rust", tree_sitter_rust},
    {"ruby", tree_sitter_ruby},
    {"php", tree_sitter_php},
    {"sql", tree_sitter_sql},
    {"json", tree_sitter_json},
    {"yaml", tree_sitter_yaml},
    {"toml", tree_sitter_toml},
    {"xml", tree_sitter_xml},
    {"markdown", tree_sitter_markdown},
}};
// Holds successful loads only. The keys are owned strings because a caller's view may not last,
// and std::less<> lets find() take a view without building a string.
std::map<std::string, const TSLanguage*, std::less<>> language_cache;

// A grammar the runtime cannot use is a failed load, not a crash at the first parse.
const TSLanguage* checked_grammar(detail::GrammarLoader loader) {
  const TSLanguage* language = loader();
  // Must come before the version query, which needs a real language.
  if (language == nullptr) throw std::runtime_error("grammar entry returned no language");
  const uint32_t abi = ts_language_abi_version(language);
  // Both bounds are inclusive: the runtime accepts any ABI version from the oldest compatible one
  // to its own.
  if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
    throw std::runtime_error("incompatible grammar ABI version " + std::to_string(abi));
  }
  return language;
}

}  // namespace

std::optional<std::string> detect_language(std::string_view file_path) {
  const std::string_view name = file_name_of(file_path);
  const std::string suffix = lower_suffix_of(name);
  const auto& exact = config_filename_map();
  // Exact names come first, then prefixes, then extensions; the first rule that matches decides.
  if (const auto it = exact.find(name); it != exact.end()) return std::string(it->second);
  // A prefix match ignores whatever follows, so "Dockerfile.dev" and even "Dockerfile.md" are
  // "dockerfile".
  if (name.starts_with("Dockerfile")) return "dockerfile";
  if (name.starts_with(".env")) return "env";
  // Catches variants missing from the exact table, such as "docker-compose.prod.yml". The prefix
  // is case-sensitive, the suffix is not.
  if (name.starts_with("docker-compose") && (suffix == ".yml" || suffix == ".yaml")) return "yaml";
  if (name.starts_with("appsettings") && suffix == ".json") return "json";
  if (name.starts_with("tsconfig") && suffix == ".json") return "json";
  if (name.starts_with("build.gradle")) return "gradle";
  // Must precede the table scan, where the "typescript" row also lists ".tsx" and comes first.
  if (suffix == ".tsx") return "tsx";
  // Can only come after the prefix rules, since names like ".env" have no suffix and would be lost
  // here.
  if (suffix.empty()) return std::nullopt;
  for (const auto& row : LANGUAGE_EXTENSIONS) {
    if (std::find(row.extensions.begin(), row.extensions.end(), suffix) != row.extensions.end()) {
      return std::string(row.language);
    }
  }
  return std::nullopt;
}

// True means a language was detected, not that it has a grammar: "go.sum" is supported, yet
// get_language("gosum") returns nullptr.
bool is_supported(std::string_view file_path) {
  return detect_language(file_path).has_value();
}

const TSLanguage* get_language(std::string_view name) {
  detail::GrammarLoader loader = nullptr;
  {
    // This lock must end with the block, because the mutex is not recursive and is taken again
    // below to store the result.
    std::lock_guard lock(registry_mutex);
    if (const auto it = language_cache.find(name); it != language_cache.end()) return it->second;
    for (const auto& row : loader_table) {
      if (row.language == name) loader = row.loader;
    }
  }
  // An unknown name ends here without a log entry; only a loader that fails is logged.
  if (loader == nullptr) return nullptr;
  try {
    const TSLanguage* language = checked_grammar(loader);
    std::lock_guard lock(registry_mutex);
    // Two threads that both miss the cache may each run the loader and store a result; the later
    // store simply replaces the earlier one.
    language_cache.insert_or_assign(std::string(name), language);
    return language;
  } catch (const std::exception&) {
    // Not remembered: the next request tries the loader again, and logs again.
    auto& log = journalkit::get_logger("halvet_mordane.engines.languages");
    // The level is checked first so that the message is built only when it will be logged.
    if (log.is_enabled_for(journalkit::Level::debug)) {
      log.log_message(journalkit::Level::debug,
                      "Failed to load tree-sitter language " + utils::text::repr(name),
                      std::current_exception());
    }
    return nullptr;
  }
}

std::vector<std::string> get_supported_languages() {
  std::vector<std::string> names;
  // Reads without the lock, which holds because the test hook changes only loaders, never the
  // names.
  for (const auto& row : loader_table) names.emplace_back(row.language);
  return names;
}

namespace detail {

GrammarLoader replace_grammar_loader_for_testing(std::string_view name, GrammarLoader loader) {
  std::lock_guard lock(registry_mutex);
  for (auto& row : loader_table) {
    // Returns the old loader so that a test can restore it. The cache is left alone: a language
    // already loaded keeps its grammar until clear_language_cache_for_testing() runs.
    if (row.language == name) return std::exchange(row.loader, loader);
  }
  throw std::invalid_argument("no grammar loader for " + std::string(name));
}

void clear_language_cache_for_testing() {
  std::lock_guard lock(registry_mutex);
  // Drops only the stored pointers and frees no grammar.
  language_cache.clear();
}

}  // namespace detail

}  // namespace halvet_mordane::engines
