// The page set's file coverage: what written pages document, the surface they should document, and
// the lint check that reports the difference and the files steering hides on purpose.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagecheck/internal.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::workers {

using pagecheck_detail::Json;
using pagecheck_detail::member;
using pagecheck_detail::text_form;

// Works out which indexed source files the wiki covers, by collecting the source files of every
// written page that is not a note. _check_coverage sets excluded files aside, compares the
// remaining indexed paths with that set and returns at most two low findings. coverage_surface
// makes the split into documentable and excluded files straight from the repository and steering,
// without a lint context. Page paths and listed paths both pass through _norm, which the exact
// comparison relies on.
std::set<std::string> documented_source_paths(const std::vector<Json>& pages) {
  std::set<std::string> documented;
  for (const Json& page : pages) {
    const Json& level = member(page, "level");
    // Notes cite files in answers without documenting them; skeleton rows exist before any prose.
    if (utils::pyjson::truthy(level) && text_form(level) == "note") continue;
    if (!utils::pyjson::truthy(member(page, "content_hash"))) continue;
    for (const Json& file : pagecheck_detail::array_items(page, "source_files"))
      documented.insert(pagecheck::_norm(text_form(file)));
  }
  return documented;
}

}  // namespace halvet_mordane::workers

namespace halvet_mordane::workers::pagecheck {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kListingLimit = 1000000;

// Matches the prefix itself or anything below it, on whole components: "docs" covers "docs/a.md"
// but not "docs2/a.md".
bool under_prefix(std::string_view path, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
    return path == prefix ||
           (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
  });
}

}  // namespace

// Returns the documentable paths first and the excluded ones second. The two sets never overlap,
// and a path that production_paths drops is in neither.
std::pair<std::set<std::string>, std::set<std::string>> coverage_surface(storage::Repository& repository,
                                                                         const fs::path& repo_root,
                                                                         const LintScope& scope) {
  const storage::FileListing listing =
      repository.list_indexed_files({}, {}, {}, false, kListingLimit, 0, true);
  // With steering off there are no prefixes, so the excluded set comes back empty.
  const Json steering = scope.steering_enabled ? parse_steering(repo_root).first : Json::object();
  std::vector<std::string> prefixes;
  for (const Json& prefix : pagecheck_detail::array_items(steering, "exclude_paths"))
    prefixes.push_back(_norm(text_form(prefix)));

  std::vector<std::string> paths;
  paths.reserve(listing.files.size());
  for (const Json& file : listing.files) paths.push_back(_norm(text_form(member(file, "path"))));
  std::set<std::string> documentable;
  std::set<std::string> excluded;
  // The strings are moved out of the filtered result, which is not used again.
  for (std::string& path : utils::production_paths(paths, scope.include_tests)) {
    if (under_prefix(path, prefixes)) {
      excluded.insert(std::move(path));
    } else {
      documentable.insert(std::move(path));
    }
  }
  return {std::move(documentable), std::move(excluded)};
}

// Exclusion is tested before coverage, so a hidden file is never reported as a gap, and it counts
// as hidden even when a page cites it. Both findings carry an empty page list, since they concern
// files and not particular pages.
std::vector<LintJson> _check_coverage(const _LintContext& ctx, const std::vector<LintJson>& pages) {
  const std::set<std::string> covered = documented_source_paths(pages);
  // std::set orders by bytes, which for UTF-8 is code-point order.
  std::vector<std::string> excluded;
  std::vector<std::string> missing;
  for (const std::string& path : ctx.indexed_source_paths) {
    if (ctx.is_excluded(path)) {
      excluded.push_back(path);
    } else if (!covered.contains(path)) {
      missing.push_back(path);
    }
  }
  std::vector<LintJson> out;
  if (!excluded.empty()) {
    // The message names at most the first six prefixes, while its count covers every hidden file.
    // The min keeps the end iterator within a shorter list.
    const std::vector<std::string> prefixes(
        ctx.exclude_paths.begin(),
        ctx.exclude_paths.begin() + std::min<std::ptrdiff_t>(6, ctx.exclude_paths.size()));
    out.push_back(_finding(
        "low", "excluded-paths", Json::array(),
        "steering exclude_paths deliberately hides " + std::to_string(excluded.size()) +
            " indexed source file(s) from the wiki (prefixes: " + utils::text::join(prefixes, ", ") + ")."));
  }
  if (!missing.empty()) {
    // With 11 missing files the message says 11, lists the first eight in set order and ends in
    // "..."; with exactly eight there is no ellipsis.
    const std::vector<std::string> shown(missing.begin(),
                                         missing.begin() + std::min<std::ptrdiff_t>(8, missing.size()));
    out.push_back(_finding("low", "coverage-gap", Json::array(),
                           std::to_string(missing.size()) + " indexed source file(s) appear in no page: " +
                               utils::text::join(shown, ", ") + (missing.size() > 8 ? "..." : "")));
  }
  return out;
}

}  // namespace halvet_mordane::workers::pagecheck
