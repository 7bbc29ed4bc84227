// Documentation lint of a branch's page set.

#include "halvet_mordane/workers/pagecheck.h"

#include <algorithm>

#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::workers {

namespace {

using Json = nlohmann::ordered_json;

// Returns a shared null for a missing key or a row that is not an object, so callers can test the
// result directly. Otherwise the reference points into `row` and lives no longer than it.
const Json& member(const Json& row, const char* key) {
  static const Json kNull;
  if (!row.is_object()) return kNull;
  const auto found = row.find(key);
  return found == row.end() ? kNull : *found;
}

std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : utils::pyjson::repr(value);
}

}  // namespace

std::set<std::string> documented_source_paths(const std::vector<Json>& pages) {
  std::set<std::string> documented;
  for (const Json& page : pages) {
    const Json& level = member(page, "level");
    // Notes cite files in answers without documenting them; skeleton rows exist before any prose.
    if (utils::pyjson::truthy(level) && text_form(level) == "note") continue;
    if (!utils::pyjson::truthy(member(page, "content_hash"))) continue;
    const Json& files = member(page, "source_files");
    // A missing or malformed source list adds nothing; the page is skipped without an error.
    if (!files.is_array()) continue;
    for (const Json& file : files) {
      std::string path = text_form(file);
      // One separator style lets the set merge spellings: "src\a.cpp" and "src/a.cpp" become one
      // entry.
      std::replace(path.begin(), path.end(), '\\', '/');
      documented.insert(std::move(path));
    }
  }
  return documented;
}

}  // namespace halvet_mordane::workers
