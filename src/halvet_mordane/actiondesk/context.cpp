// The context pack of a task, as the builder of the serving process makes it.

#include <nlohmann/json.hpp>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/workers/packwright.h"

namespace halvet_mordane::actiondesk {

// Gathers the loose arguments into one options object, lets the caller's Packwright build the pack
// for the task and returns that pack as JSON.
Json handle_build_context_pack(workers::Packwright& packwright, std::string_view task,
                               std::int64_t token_budget, OptionalText component_filter,
                               bool include_snippets, std::optional<std::filesystem::path> repo_root,
                               const OptionalTexts& prefer_kinds, bool source_only) {
  // component_filter and repo_root arrive by value and are moved on; prefer_kinds is a const
  // reference and is copied, with an absent list becoming an empty vector.
  workers::ContextPackOptions options{.token_budget = token_budget,
                                      .component_filter = std::move(component_filter),
                                      .include_snippets = include_snippets,
                                      .repo_root = std::move(repo_root),
                                      .prefer_kinds = prefer_kinds.value_or(std::vector<std::string>{}),
                                      .source_only = source_only};
  // Nothing is caught here, so an exception from the build reaches the caller.
  return packwright.build_context_pack(task, options).to_dict();
}

}  // namespace halvet_mordane::actiondesk
