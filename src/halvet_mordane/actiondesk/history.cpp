// Questions about the version-control history: the files a branch changes, the files or components
// that change most often, and what changed lately. The repository reads git, joins the index, filters
// and pages; these handlers fix the defaults, add the readable paging hint for the agent, and hand its
// answer back, error maps included.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"

namespace halvet_mordane::actiondesk {

namespace {

// The repository's paged answer with the hint after its paging keys, counting the entries of
// `items_key` on this page. An error answer has no "has_more", so it stays as it is.
Json with_paging_hint(Json answer, const std::string& items_key) {
  const auto items = answer.find(items_key);
  const auto count =
      items != answer.end() && items->is_array() ? static_cast<std::int64_t>(items->size()) : std::int64_t{0};
  replyforms::add_pagination_hint(answer, count);
  return answer;
}

}  // namespace

Json handle_get_branch_diff(storage::Repository& repository, const std::filesystem::path& repo_root,
                            OptionalText base_branch, OptionalText head_branch, bool include_symbols,
                            std::int64_t limit, std::int64_t offset, bool source_only) {
  // The agent named the head "head_branch", so an unknown head's error tells it to leave that empty.
  return with_paging_hint(repository.get_branch_diff(repo_root, base_branch, head_branch, include_symbols,
                                                     limit, offset, source_only, "head_branch"),
                          "files");
}

Json handle_get_hotspots(storage::Repository& repository, const std::filesystem::path& repo_root,
                         std::string_view since, OptionalText branch, std::string_view group_by,
                         std::int64_t limit, std::int64_t offset, bool source_only) {
  return with_paging_hint(
      repository.get_hotspots(repo_root, since, branch, group_by, limit, offset, source_only), "hotspots");
}

Json handle_get_recent_changes(storage::Repository& repository, const std::filesystem::path& repo_root,
                               std::string_view since, OptionalText branch, bool include_symbols,
                               std::int64_t limit, std::int64_t offset, bool source_only) {
  return with_paging_hint(
      repository.get_recent_changes(repo_root, since, branch, include_symbols, limit, offset, source_only),
      "files");
}

}  // namespace halvet_mordane::actiondesk
