#pragma once

// The fixed tables that tell source code apart from documentation, SQL scripts and configuration.
//
// The language table and the extension table are deliberately not aligned with each other or with
// the language registry (".tsx" is a source extension while "tsx" is no source language): source-only
// queries use the language of indexed files, and the extension judges files that are not indexed.

#include <array>
#include <string>
#include <string_view>

namespace halvet_mordane::utils {

// Endings of SQL scripts and documentation, which never hold API endpoints. YAML and JSON are not
// among them: they may hold OpenAPI and other API definitions.
inline constexpr std::array<std::string_view, 8> NON_API_EXTENSIONS = {".sql",      ".ddl", ".dml", ".md",
                                                                       ".markdown", ".txt", ".rst", ".adoc"};

// Languages that source-only queries keep to, bound in this order behind
// get_source_language_placeholders().
inline constexpr std::array<std::string_view, 15> SOURCE_LANGUAGES = {
    "python", "typescript", "javascript", "java",  "csharp", "go", "rust", "ruby",
    "php",    "sql",        "kotlin",     "scala", "swift",  "c",  "cpp"};

// Extensions of source files, for files that have no row in the index. Sorted; membership is
// tested through a hash set built once.
inline constexpr std::array<std::string_view, 28> SOURCE_EXTENSIONS = {
    ".c",   ".cc",   ".cjs", ".cpp",   ".cs",  ".cts",   ".cxx", ".go",  ".h",   ".hh",
    ".hpp", ".java", ".js",  ".jsx",   ".kt",  ".kts",   ".mjs", ".mts", ".php", ".py",
    ".pyw", ".rb",   ".rs",  ".scala", ".sql", ".swift", ".ts",  ".tsx"};

// Whether the whole path, lower-cased, ends with one of NON_API_EXTENSIONS (a bare ".md" is one;
// "notes.md.bak" is not).
bool is_non_api_file(std::string_view file_path);

// Whether the suffix of the path's last component, lower-cased, is in SOURCE_EXTENSIONS. A name
// without a dot, or whose only dot is its first or last character, has no suffix.
bool is_source_extension(std::string_view file_path);

// Whether `language` is exactly (case-sensitively) one of SOURCE_LANGUAGES.
bool is_source_language(std::string_view language);

// "?" once per entry of SOURCE_LANGUAGES, joined by "," (nothing else), for an SQL IN list.
std::string get_source_language_placeholders();

}  // namespace halvet_mordane::utils
