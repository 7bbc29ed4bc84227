// Questions about files: the symbols of one file, its imports and related files, the file listing of
// the `files` tool, and the text search over file contents.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"

namespace halvet_mordane::actiondesk {

namespace {

Json path_answer(std::string_view path, std::string_view error) {
  return {{"path", path}, {"symbols", Json::array()}, {"error", error}};
}

bool wanted_symbol(const models::Symbol& symbol, const OptionalTexts& kinds, bool include_private) {
  if (kinds && !kinds->empty() && std::find(kinds->begin(), kinds->end(), symbol.kind()) == kinds->end()) {
    return false;
  }
  // Privacy is judged by the leading underscore alone, whatever the language's own rules.
  return include_private || !symbol.name().starts_with('_');
}

}  // namespace

Json handle_get_file_symbols(storage::Repository& repository, std::string_view path,
                             const OptionalTexts& kinds, bool include_private, std::int64_t offset) {
  if (path.empty()) return path_answer(path, "Path is required");
  std::optional<models::File> file = repository.get_file_by_path(path);
  if (!file || !file->id() || *file->id() == 0) return path_answer(path, "File not found");

  const std::vector<models::Symbol> stored = repository.get_symbols_by_file(*file->id());
  std::vector<const models::Symbol*> wanted;
  wanted.reserve(stored.size());
  for (const models::Symbol& symbol : stored) {
    if (wanted_symbol(symbol, kinds, include_private)) wanted.push_back(&symbol);
  }
  const auto total_count = static_cast<std::int64_t>(wanted.size());
  // A long module holds hundreds of symbols, several answers' worth with their signatures and
  // docstrings; the list is paged by the answer size, and only the entries of the page are built.
  offset = std::max<std::int64_t>(offset, 0);
  const auto first = static_cast<std::size_t>(std::min<std::int64_t>(offset, total_count));
  Json result = {{"path", path}, {"symbols", Json::array()}, {"total_count", total_count}};
  // The serving layer appends its next steps after this, so they get room of their own.
  constexpr std::size_t kNextStepsRoom = 1024;
  replyforms::fit_made_items(
      result, "symbols", offset, wanted.size() - first,
      [&](std::size_t i) { return replyforms::build_file_symbol(*wanted[first + i]); },
      replyforms::kAnswerBudgetBytes - kNextStepsRoom);
  return result;
}

Json handle_get_file_imports(storage::Repository& repository, std::string_view path, bool resolve_internal) {
  if (path.empty())
    return {{"error", "Path is required"}, {"internal", Json::array()}, {"external", Json::array()}};
  return repository.get_file_imports(path, resolve_internal);
}

Json handle_get_related_files(storage::Repository& repository, std::string_view path,
                              const OptionalTexts& relationship_types) {
  if (path.empty()) return {{"error", "Path is required"}, {"related_files", Json::array()}};
  return repository.get_related_files(path, relationship_types);
}

Json handle_list_files(storage::Repository& repository, OptionalText path, OptionalText pattern,
                       OptionalText component, bool include_stats, std::int64_t limit, std::int64_t offset,
                       bool source_only) {
  storage::FileListing listing =
      repository.list_indexed_files(path.value_or(""), pattern.value_or(""), component.value_or(""),
                                    include_stats, limit, offset, source_only);
  // The repository's entries go out as they are: their "component" is null for a file without one.
  Json result = replyforms::build_paginated_response(Json(std::move(listing.files)), listing.total_count,
                                                     offset, "files");
  if (listing.error && !listing.error->empty()) result["error"] = *listing.error;
  return result;
}

Json handle_search_code(storage::Repository& repository, std::string_view query, bool is_regex,
                        OptionalText file_pattern, OptionalText component, bool case_sensitive,
                        std::int64_t context_lines, std::int64_t limit, std::int64_t offset,
                        bool source_only) {
  if (query.empty()) return {{"matches", Json::array()}, {"error", "Query is required"}, {"total_count", 0}};
  return repository.search_code(query, is_regex, file_pattern.value_or(""), component.value_or(""),
                                case_sensitive, context_lines, limit, offset, source_only);
}

}  // namespace halvet_mordane::actiondesk
