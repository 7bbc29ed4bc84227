// Candidate symbols of a build: name-search hits of the keywords, narrowed to a component or topped
// up with the exported surface of the index.

#include <unordered_set>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"

namespace halvet_mordane::workers {

namespace {

constexpr std::size_t kSearchedKeywords = 10;
constexpr std::int64_t kHitsPerKeyword = 50;
// Wrapping a shorter keyword in "%" would match most of the index.
constexpr std::size_t kShortestWideKeyword = 3;
// Below this many candidates the exported surface of the index is added.
constexpr std::size_t kFallbackBelow = 20;
constexpr std::int64_t kFallbackSymbols = 50;

// The name pattern of one keyword. Without wide matching the keyword is the pattern as it stands, so
// "%" and "_" in it keep their pattern meaning.
std::string keyword_pattern(const std::string& keyword, bool wide_match) {
  if (!wide_match || utils::text::cp_len(keyword) < kShortestWideKeyword) return keyword;
  return "%" + utils::text::replace(keyword, "%", "") + "%";
}

// Appends the symbols not taken yet, in order; a symbol without a stored row is never a candidate.
void take_new(std::vector<models::Symbol>& symbols, std::vector<models::Symbol>& candidates,
              std::unordered_set<std::int64_t>& seen_ids) {
  for (models::Symbol& symbol : symbols) {
    if (!symbol.id() || *symbol.id() == 0 || !seen_ids.insert(*symbol.id()).second) continue;
    candidates.push_back(std::move(symbol));
  }
}

}  // namespace

std::vector<models::Symbol> Packwright::_get_candidate_symbols(
    const std::vector<std::string>& keywords, const std::optional<std::string>& component_filter,
    bool source_only, bool wide_match) {
  std::vector<models::Symbol> candidates;
  std::unordered_set<std::int64_t> seen_ids;
  const std::size_t searched = std::min(keywords.size(), kSearchedKeywords);
  for (std::size_t i = 0; i < searched; ++i) {
    storage::Page<models::Symbol> hits = repository.search_symbols(keyword_pattern(keywords[i], wide_match),
                                                                   {}, kHitsPerKeyword, 0, source_only);
    take_new(hits.items, candidates, seen_ids);
  }

  // The filter narrows what the searches over the whole index found; it does not search inside the
  // component, and no fallback makes up for what it removes.
  if (component_filter && !component_filter->empty()) {
    std::optional<models::Component> component = repository.get_component_by_name(*component_filter);
    if (!component || !component->id()) throw utils::ValueError("Unknown component: " + *component_filter);
    std::unordered_set<std::int64_t> component_file_ids;
    for (const models::File& file : repository.get_files_by_component(component->id())) {
      if (file.id()) component_file_ids.insert(*file.id());
    }
    std::erase_if(candidates, [&](const models::Symbol& symbol) {
      return !component_file_ids.contains(symbol.file_id());
    });
    return candidates;
  }

  if (candidates.size() < kFallbackBelow) {
    storage::Page<models::Symbol> exported = repository.get_exported_symbols({}, kFallbackSymbols);
    take_new(exported.items, candidates, seen_ids);
  }
  return candidates;
}

}  // namespace halvet_mordane::workers
