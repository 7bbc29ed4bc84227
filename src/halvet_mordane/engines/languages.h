#pragma once

// Language registry: a file's language from its path alone, and the tree-sitter grammar of a
// language name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TSLanguage;

namespace halvet_mordane::engines {

struct LanguageExtensions {
  std::string_view language;
  std::vector<std::string_view> extensions;  // lower case, leading dot, in order
};

// Language name -> its file extensions, in detection order (the first listing language wins).
extern const std::vector<LanguageExtensions> LANGUAGE_EXTENSIONS;
// Exact file name (case-sensitive) -> language name.
extern const std::vector<std::pair<std::string_view, std::string_view>> CONFIG_FILENAMES;

// The language of a file from the last component of its path, or nullopt. Never touches the disk.
std::optional<std::string> detect_language(std::string_view file_path);
bool is_supported(std::string_view file_path);

// The grammar of a language name (exact, case-sensitive), built once and shared by every thread;
// nullptr when the name has no grammar or its grammar cannot be loaded.
const TSLanguage* get_language(std::string_view name);
// The 16 language names that have a grammar, in table order.
std::vector<std::string> get_supported_languages();

namespace detail {
using GrammarLoader = const TSLanguage* (*)();
// Replaces the loader of a language (tests only); returns the previous one.
GrammarLoader replace_grammar_loader_for_testing(std::string_view name, GrammarLoader loader);
// Forgets every cached grammar (tests only).
void clear_language_cache_for_testing();
}  // namespace detail

}  // namespace halvet_mordane::engines
