#include "halvet_mordane/utils/sourcegate.h"

#include <algorithm>
#include <unordered_set>

#include "halvet_mordane/utils/scopegate.h"

namespace halvet_mordane::utils {

namespace {

// Lower-cases exactly as far as the comparison with the all-ASCII tables can tell: a character
// whose lower case is all ASCII is either an ASCII capital or the Kelvin sign (lower case "k");
// every other character keeps its non-ASCII bytes and can never equal a table entry.
std::string fold_for_ascii_compare(std::string_view text) {
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      folded.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i).starts_with(kKelvinSign)) {
      folded.push_back('k');
      i += kKelvinSign.size() - 1;
    } else {
      folded.push_back(c);
    }
  }
  return folded;
}

const std::unordered_set<std::string_view>& source_extension_set() {
  static const std::unordered_set<std::string_view> set(SOURCE_EXTENSIONS.begin(), SOURCE_EXTENSIONS.end());
  return set;
}

}  // namespace

bool is_non_api_file(std::string_view file_path) {
  const std::string folded = fold_for_ascii_compare(file_path);
  return std::any_of(NON_API_EXTENSIONS.begin(), NON_API_EXTENSIONS.end(),
                     [&](std::string_view ending) { return std::string_view(folded).ends_with(ending); });
}

bool is_source_extension(std::string_view file_path) {
  const std::string_view name = last_component(file_path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  return source_extension_set().contains(fold_for_ascii_compare(name.substr(dot)));
}

bool is_source_language(std::string_view language) {
  return std::find(SOURCE_LANGUAGES.begin(), SOURCE_LANGUAGES.end(), language) != SOURCE_LANGUAGES.end();
}

std::string get_source_language_placeholders() {
  std::string placeholders;
  for (std::size_t i = 0; i < SOURCE_LANGUAGES.size(); ++i) placeholders.append(i == 0 ? "?" : ",?");
  return placeholders;
}

}  // namespace halvet_mordane::utils
