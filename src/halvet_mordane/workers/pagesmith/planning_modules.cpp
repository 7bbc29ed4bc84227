// Module pages cut from the planner pool by directory, the ids they are given, and the split of a
// module too big for one page into a parent over child pages.

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/page_set_paths.h"
#include "halvet_mordane/workers/pagesmith/planning.h"
#include "halvet_mordane/workers/pagesmith/probes.h"

namespace halvet_mordane::workers {

using pagesmith_detail::logger;

namespace {

// Plans module pages in two passes that share ids and file lists. `_plan_module_pages` groups the
// planner's paths, ranks the groups by size and summed page rank, and gives each a page until the
// budget runs out; what is left goes into one catch-all page. `_decompose_oversized` then takes a
// list of plans and puts child pages directly behind each module page that holds too many files.
// Each pass keeps its own set of used ids, through which `_unique_id` keeps page ids distinct.
constexpr std::size_t kModuleTopicSamples = 8;
constexpr std::int64_t kDefaultMaxFilesPerPage = 40;

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path without a slash yields ".", which `_module_name` turns into "core".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

namespace pagesmith_detail {

std::string topic_samples(const std::vector<std::string>& paths, std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < paths.size() && i < count; ++i) names.push_back(base_name(paths[i]));
  return utils::text::join(names, " ");
}

// The id goes through `used` like any other, so call this with the set that holds the ids already
// given. The `catch_all` flag makes `_decompose_oversized` leave the page whole, however many
// files it lists.
PagePlan catch_all_page(const std::vector<std::string>& files, std::set<std::string>& used) {
  constexpr std::size_t kCatchAllTopicSamples = 12;
  return PagePlan{
      .page_id = PagePlanner::_unique_id("module-additional", used),
      .title = "Additional Modules",
      .level = "module",
      .importance = "low",
      .description = "Remaining modules and files (" + std::to_string(files.size()) + " files).",
      .topic = "additional modules utilities helpers " + topic_samples(files, kCatchAllTopicSamples),
      .source_files = files,
      .parent_section = "Components",
      .catch_all = true,
  };
}

}  // namespace pagesmith_detail

// Records the id it returns, so a repeated base gets a new suffix: "module-a-b", then
// "module-a-b-2", then "module-a-b-3". Bases do repeat, since `_slug` maps both "a/b" and "a-b" to
// "a-b".
std::string PagePlanner::_unique_id(std::string_view base, std::set<std::string>& used) {
  std::string candidate(base);
  for (std::int64_t n = 2; used.contains(candidate); ++n)
    candidate = std::string(base) + "-" + std::to_string(n);
  used.insert(candidate);
  return candidate;
}

// Empty and "." parts are dropped first, so "./src/app/io" still loses its leading "src" and
// becomes "app/io". Only one leading "src" goes, and a path with nothing left, such as "src" or
// ".", is named "core".
std::string PagePlanner::_module_name(std::string_view parent) {
  std::vector<std::string> parts;
  for (std::string& part : utils::text::split(parent, "/")) {
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  }
  if (!parts.empty() && parts.front() == "src") parts.erase(parts.begin());
  const std::string name = utils::text::join(parts, "/");
  return name.empty() ? "core" : name;
}

std::string PagePlanner::_dominant_dir(const std::vector<std::string>& paths) {
  if (paths.empty()) return "module";
  // Directories in order of first occurrence, so that a full tie goes to the earliest.
  std::vector<std::pair<std::string, std::size_t>> counts;
  std::map<std::string, std::size_t> position;
  for (const std::string& path : paths) {
    std::string dir = directory_of(path);
    // The new entry's index in `counts` is the size before it is appended. The map keeps its own
    // copy of `dir`, which leaves the string free to be moved on the next line.
    const auto [entry, added] = position.try_emplace(dir, counts.size());
    if (added) counts.emplace_back(std::move(dir), 0);
    ++counts[entry->second].second;
  }
  // The "smallest" entry is the one with the most files, then the one with the shorter path. With
  // two files each in "src/app/io" and "src/app", the latter wins and the result is "app".
  const auto best = std::min_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first.size() < b.first.size();
  });
  return _module_name(best->first);
}

// Files already listed in the run's steering pages are left out, so module pages neither cover
// them nor count them.
std::vector<std::string> PagePlanner::_planner_paths() {
  std::vector<std::string> pool;
  for (const std::string& path : _facts.production_paths()) {
    if (!_run._steering_page_files.contains(path)) pool.push_back(path);
  }
  return pool;
}

std::vector<PagePlan> PagePlanner::_plan_module_pages(std::int64_t budget) {
  if (budget <= 0) return {};
  const auto groups = group_by_dir(_planner_paths());
  const std::map<std::string, double>& ranks = _facts.file_pagerank();

  std::vector<double> scores;
  for (const auto& [dir, paths] : groups) {
    double score = 0.0;
    for (const std::string& path : paths) {
      // A file without a rank adds nothing to the score but still counts towards the group's size.
      const auto rank = ranks.find(path);
      if (rank != ranks.end()) score += rank->second;
    }
    scores.push_back(score);
  }
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices, not groups, so that `scores` stays aligned with `groups`. File count decides
  // first and score breaks ties; a full tie keeps the order `group_by_dir` gave.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (groups[a].second.size() != groups[b].second.size())
      return groups[a].second.size() > groups[b].second.size();
    return scores[a] > scores[b];
  });
  const double mean_score = groups.empty() ? 0.0
                                           : std::accumulate(scores.begin(), scores.end(), 0.0) /
                                                 static_cast<double>(groups.size());

  const std::size_t slots = static_cast<std::size_t>(budget);
  // One slot is kept back for the catch-all page when the groups do not all fit: ten groups and a
  // budget of four give three module pages and one page for the other seven. The early return
  // guarantees at least one slot, so the subtraction cannot wrap; a budget of one puts several
  // groups on the catch-all page alone.
  const std::size_t direct = order.size() <= slots ? order.size() : slots - 1;

  std::vector<PagePlan> pages;
  std::set<std::string> used;
  for (std::size_t i = 0; i < direct; ++i) {
    const auto& [dir, paths] = groups[order[i]];
    const std::string name = _module_name(dir);
    // The score must lie strictly above the mean, so a lone group, whose score is the mean, is
    // "high" only with five files or more.
    const bool high = paths.size() >= 5 || scores[order[i]] > mean_score;
    pages.push_back(PagePlan{
        .page_id = _unique_id("module-" + _slug(name), used),
        .title = name + " module",
        .level = "module",
        .importance = high ? "high" : "medium",
        .description = "The " + name + " module (" + std::to_string(paths.size()) + " files).",
        .topic = name + " module responsibilities key classes functions " +
                 pagesmith_detail::topic_samples(paths, kModuleTopicSamples),
        .source_files = sorted(paths),
        .parent_section = "Components",
    });
  }

  if (direct < order.size()) {
    // The set removes duplicates and sorts the paths, so the count in the page's description is of
    // distinct files.
    std::set<std::string> merged;
    for (std::size_t i = direct; i < order.size(); ++i) {
      const auto& paths = groups[order[i]].second;
      merged.insert(paths.begin(), paths.end());
    }
    pages.push_back(pagesmith_detail::catch_all_page({merged.begin(), merged.end()}, used));
  }
  return pages;
}

// Changes the plans passed in as well as returning a new list: a split parent loses its own files
// in both. Children go only into the result, so they are not split again in the same call.
std::vector<PagePlan> PagePlanner::_decompose_oversized(std::vector<PagePlan>& plans) {
  const std::int64_t configured =
      _wiki_config.has("max_files_per_page") ? _wiki_config.max_files_per_page() : kDefaultMaxFilesPerPage;
  // A configured value of zero or less becomes one, which keeps the divisions below valid.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(1, configured));
  // All existing ids are reserved before the first child is named, including those of plans
  // further down the list.
  std::set<std::string> used;
  for (const PagePlan& plan : plans) used.insert(plan.page_id);

  std::vector<PagePlan> result;
  for (PagePlan& plan : plans) {
    if (plan.level != "module" || plan.catch_all || plan.source_files.size() <= cap) {
      result.push_back(plan);
      continue;
    }
    // (group name, files) in the order the children are made.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    auto by_dir = group_by_dir(plan.source_files);
    if (by_dir.size() > 1) {
      std::sort(by_dir.begin(), by_dir.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [dir, files] : by_dir) groups.emplace_back(_module_name(dir), sorted(std::move(files)));
    } else {
      // One directory: alphabetical runs of near-equal size, none above the cap.
      const std::vector<std::string> files = sorted(plan.source_files);
      const std::size_t total = files.size();
      // Both divisions round up. With 41 files and a cap of 40, `count` is 2 and `size` is 21,
      // giving "files 1-21" and "files 22-41" instead of a full page and a page of one.
      const std::size_t count = (total + cap - 1) / cap;
      const std::size_t size = (total + count - 1) / count;
      for (std::size_t start = 0; start < total; start += size) {
        const std::size_t end = std::min(start + size, total);
        groups.emplace_back("files " + std::to_string(start + 1) + "-" + std::to_string(end),
                            std::vector<std::string>(files.begin() + static_cast<std::ptrdiff_t>(start),
                                                     files.begin() + static_cast<std::ptrdiff_t>(end)));
      }
    }

    std::vector<PagePlan> children;
    for (auto& [name, files] : groups) {
      const std::string topic = plan.title + " " + name + " responsibilities key classes " +
                                pagesmith_detail::topic_samples(files, kModuleTopicSamples);
      children.push_back(PagePlan{
          .page_id = _unique_id(plan.page_id + "-" + _slug(name), used),
          .title = plan.title + ": " + name,
          .level = "module",
          .importance = plan.importance,
          .description = plan.title + " — " + name + " (" + std::to_string(files.size()) + " files).",
          .topic = topic,
          .source_files = std::move(files),
          .parent_section = plan.title,
      });
    }
    // Non-empty `children` is what marks a decomposed parent: `stored_source_files` then reports
    // no files and `_is_synthesis_page` returns true. The files now belong to the children.
    plan.children.clear();
    for (const PagePlan& child : children) plan.children.push_back(child.page_id);
    plan.related_pages = plan.children;
    plan.source_files.clear();
    logger().info("Decomposed oversized module page '%s' into %d child pages", plan.page_id,
                  static_cast<int>(children.size()));
    result.push_back(plan);
    for (PagePlan& child : children) result.push_back(std::move(child));
  }
  return result;
}

}  // namespace halvet_mordane::workers
