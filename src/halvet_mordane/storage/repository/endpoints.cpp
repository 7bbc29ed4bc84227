// The symbols that look like API entry points: two bounded candidate searches, each candidate judged
// by its name, file path and signature.

#include "halvet_mordane/storage/repository/endpoints.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/symbol_store.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

namespace {

// Candidates come from two bounded queries: names that hold "controller" in any case (LIKE ignores
// ASCII case; without the wildcards it would match only a whole name, and unexported controllers
// would never be found) and the exported surface. The bounds keep the cost independent of the
// repository's size.
constexpr std::string_view kControllerPattern = "%Controller%";
constexpr std::int64_t kControllerCandidates = 200;
constexpr std::int64_t kExportedCandidates = 300;

constexpr std::array<std::string_view, 6> kTestPathFragments = {"/tests/",  "\\tests\\", "/test/",
                                                                "\\test\\", ".test.",    "_test."};
constexpr std::array<std::string_view, 6> kRouteMarkers = {"[Http",       "[Route",       "[Api",
                                                           "@GetMapping", "@PostMapping", "@RequestMapping"};
constexpr std::array<std::string_view, 3> kApiDirectoryKinds = {"function", "class", "method"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& fragments) {
  return std::any_of(fragments.begin(), fragments.end(), [&](std::string_view fragment) {
    return text.find(fragment) != std::string_view::npos;
  });
}

// Controller-search hits first, then exported symbols; a symbol met twice keeps its first place.
std::vector<models::Symbol> endpoint_candidates(Repository& repository,
                                                const std::optional<std::string>& kind) {
  const std::string kind_filter = kind.value_or("");
  std::vector<models::Symbol> candidates;
  std::unordered_set<std::string> seen;
  auto keep = [&](std::vector<models::Symbol> symbols) {
    for (models::Symbol& symbol : symbols) {
      if (seen.insert(symbol.fqn()).second) candidates.push_back(std::move(symbol));
    }
  };
  keep(repository.search_symbols(kControllerPattern, kind_filter, kControllerCandidates).items);
  const std::vector<std::string> non_api(utils::NON_API_EXTENSIONS.begin(), utils::NON_API_EXTENSIONS.end());
  keep(repository.first_exported_symbols(kind_filter, kExportedCandidates, non_api));
  return candidates;
}

std::optional<std::string> stored_path(const models::Symbol& symbol,
                                       const std::unordered_map<std::int64_t, std::string>& path_of_symbol) {
  if (!symbol.id() || *symbol.id() == 0) return std::nullopt;
  auto found = path_of_symbol.find(*symbol.id());
  if (found == path_of_symbol.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::vector<models::Symbol> SymbolStore::first_exported_symbols(
    std::string_view kind, std::int64_t limit, const std::vector<std::string>& exclude_extensions) {
  using namespace repository_sql;
  // The order of the exported page: names in byte order, equal names in ascending id. With the export
  // flag, the kind and the language kept out of the plan (unary plus), SQLite reads the name index in
  // that order and stops at the limit; led by the export index it sorted every exported symbol first,
  // and counted them, which on a large repository cost more than the whole rest of the search.
  Params params;
  std::string where = "+s.is_export = 1";
  if (!kind.empty()) {
    where += " AND +s.kind = ?";
    params.emplace_back(std::string(kind));
  }
  std::vector<std::string> languages(utils::SOURCE_LANGUAGES.begin(), utils::SOURCE_LANGUAGES.end());
  where += " AND " + in_texts("+f.language", languages, params, ", ");
  if (!exclude_extensions.empty()) {
    std::vector<std::string> endings;
    for (const std::string& extension : exclude_extensions)
      endings.push_back("%" + utils::text::lower(extension));
    where += " AND " + like_none("LOWER(f.path)", endings, params);
  }
  params.emplace_back(std::max<std::int64_t>(limit, 0));
  std::vector<models::Symbol> symbols;
  for (const Row& row : db->fetchall(std::string("SELECT ") + std::string(kSymbolColumnsS) +
                                         " FROM symbols s JOIN files f ON s.file_id = f.id WHERE " + where +
                                         " ORDER BY s.name, s.id LIMIT ?",
                                     params))
    symbols.push_back(symbol_from(row));
  return symbols;
}

std::vector<EndpointSymbol> find_endpoint_symbols(Repository& repository,
                                                  const std::optional<std::string>& kind) {
  std::vector<models::Symbol> candidates = endpoint_candidates(repository, kind);
  const std::unordered_map<std::int64_t, std::string> path_of_symbol =
      repository.get_file_paths_batch(candidates);

  std::vector<EndpointSymbol> endpoints;
  for (models::Symbol& candidate : candidates) {
    std::optional<std::string> file_path = stored_path(candidate, path_of_symbol);
    if (is_api_endpoint(candidate, file_path))
      endpoints.push_back({std::move(candidate), std::move(file_path)});
  }
  return endpoints;
}

bool is_api_endpoint(const models::Symbol& symbol, const std::optional<std::string>& file_path) {
  const bool has_path = file_path && !file_path->empty();
  const std::string lowered = has_path ? utils::text::lower(*file_path) : std::string();
  if (has_path && utils::is_non_api_file(*file_path)) return false;
  if (has_path && contains_any(lowered, kTestPathFragments)) return false;
  if (symbol.name().find("Controller") != std::string::npos) return true;
  if (has_path && lowered.find("controller") != std::string::npos) return true;
  const bool in_api_directory =
      lowered.find("/api/") != std::string::npos || lowered.find("\\api\\") != std::string::npos;
  if (in_api_directory && std::find(kApiDirectoryKinds.begin(), kApiDirectoryKinds.end(), symbol.kind()) !=
                              kApiDirectoryKinds.end()) {
    return true;
  }
  return contains_any(symbol.signature().value_or(""), kRouteMarkers);
}

}  // namespace halvet_mordane::storage
