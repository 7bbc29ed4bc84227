// Module pages grouped by the chat model: the compact view of the source tree it is shown, the call,
// and the reconciliation of its proposals with the real files. The model only proposes groupings;
// coverage and page ids come from the files, and any failure falls back to the directory planner.

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"
#include "halvet_mordane/workers/pagesmith/page_set_paths.h"
#include "halvet_mordane/workers/pagesmith/planning.h"
#include "halvet_mordane/workers/pagesmith/probes.h"
#include "halvet_mordane/workers/promptbook.h"

namespace halvet_mordane::workers {

using pagesmith_detail::logger;
namespace detail = pagesmith_detail;

namespace {

// These limits shorten single parts of the summary. The number of directory lines has no limit, so
// the text still grows with the number of directories.
constexpr std::size_t kSummaryNamesPerDir = 12;
constexpr std::size_t kSummaryEdges = 80;
constexpr std::size_t kSummaryTopLevel = 12;
constexpr std::size_t kSummaryEntryFiles = 6;
constexpr std::size_t kTopicSamples = 8;

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the last part of the normalized root. "/work/demo/" normalizes to a path that ends in a
// slash and has no file name, so its parent "/work/demo" supplies "demo".
std::string project_name(const std::filesystem::path& root) {
  std::filesystem::path normal = root.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  return normal.filename().string();
}

// A value as the text it reads as: text unchanged, anything else in its literal form.
std::string entry_text(const PageJson& value) {
  // A number or a nested value in a path list therefore does not fail the plan; its literal form
  // simply becomes a prefix that may match no file.
  return value.is_string() ? value.get<std::string>() : utils::pyjson::repr(value);
}

// The entries of a proposal's "paths": list elements, the characters of a text, the keys of a
// mapping; nothing for an unset value. Any other set value is a malformed reply.
std::vector<std::string> path_entries(const PageJson& value) {
  std::vector<std::string> entries;
  if (!utils::pyjson::truthy(value)) return entries;
  if (value.is_array()) {
    for (const PageJson& item : value) entries.push_back(entry_text(item));
  } else if (value.is_string()) {
    for (const char32_t character : utils::text::to_u32(value.get<std::string>()))
      entries.push_back(utils::text::from_u32(std::u32string(1, character)));
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) entries.push_back(key);
  } else {
    // Raised inside the try block of _plan_module_pages_llm, so one such value discards the whole
    // reply and the directory planner takes over.
    throw utils::TypeError("page paths must be a list, a text or a mapping, not " +
                           utils::pyjson::repr(value));
  }
  return entries;
}

// Same segment rule as for steering paths: "src/api" claims "src/api/x.cpp" but not
// "src/api2/x.cpp". An empty prefix claims no relative path.
bool claims(const std::string& prefix, const std::string& file) {
  return file == prefix ||
         (file.size() > prefix.size() && file.starts_with(prefix) && file[prefix.size()] == '/');
}

}  // namespace

// The agent path and the "structural" setting rule the model out. With any other setting,
// including the default "auto", the choice depends on a configured client being present.
bool PagePlanner::_use_llm_planning() {
  if (_run._agent_mode) return false;
  const std::string planning = _wiki_config.has("planning") ? _wiki_config.planning() : "auto";
  if (planning == "structural") return false;
  return _llm_client != nullptr && _llm_client->is_configured();
}

std::vector<PagePlan> PagePlanner::_plan_module_pages_llm(std::int64_t budget) {
  // With no room for module pages the model is not asked, and the directory planner settles the
  // case of a zero budget.
  if (budget <= 0 || _llm_client == nullptr) return _plan_module_pages(budget);
  try {
    const std::string structure = _build_structure_summary();
    const std::string steering = steering_text(_run._steering);
    const promptbook::Messages messages = promptbook::build_structure_plan_messages(
        structure, budget, steering.empty() ? std::nullopt : std::optional<std::string>(steering));
    const engines::LLMResult res =
        _llm_client->chat(messages, std::nullopt, _generation_config.max_output_tokens(), true);
    // This object must live until the reconciliation returns: the proposals are passed on by
    // reference and read through pointers into it.
    const PageJson data = _extract_json_object(res.content);
    const PageJson& proposed = detail::member(data, "pages");
    // Thrown to reach the handler below, so an unusable reply takes the same route as a failed
    // call: a warning, then the directory planner.
    if (!proposed.is_array() || proposed.empty()) throw utils::ValueError("empty or malformed plan");
    return _reconcile_llm_plan(proposed, budget);
  } catch (const std::exception& error) {
    logger().warning("LLM structure planning failed (%s); using directory planner", error.what());
  }
  return _plan_module_pages(budget);
}

// Lists the directories with sample file names, the dependencies between subsystems and the entry
// files. It reads the same pool that _reconcile_llm_plan later assigns, so files claimed by
// steering pages are not offered for grouping.
std::string PagePlanner::_build_structure_summary() {
  const std::vector<std::string> paths = _planner_paths();
  const auto groups = group_by_dir(paths);

  std::vector<std::string> lines;
  lines.push_back("project: " + project_name(_repo_root));
  lines.push_back("directories: " + std::to_string(groups.size()) +
                  ", source files: " + std::to_string(paths.size()));
  lines.emplace_back();

  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices instead of the groups, largest directory first; the stable sort leaves
  // directories of equal size in the order of the grouping.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return groups[a].second.size() > groups[b].second.size();
  });
  for (const std::size_t index : order) {
    const auto& [dir, files] = groups[index];
    std::vector<std::string> names;
    for (const std::string& path : files) names.push_back(base_name(path));
    std::sort(names.begin(), names.end());
    const std::size_t shown = std::min(names.size(), kSummaryNamesPerDir);
    std::string line =
        dir + "/  [" + std::to_string(names.size()) + " files]: " +
        utils::text::join({names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown)}, ", ");
    // A directory with 15 files shows the first 12 names in sorted order and then "(+3 more)".
    if (names.size() > kSummaryNamesPerDir)
      line += " (+" + std::to_string(names.size() - kSummaryNamesPerDir) + " more)";
    lines.push_back(std::move(line));
  }

  const std::set<std::pair<std::string, std::string>>& edges = _facts.module_edges();
  if (!edges.empty()) {
    lines.emplace_back();
    lines.emplace_back("subsystem dependencies (a -> b means a depends on b):");
    std::set<std::string> targets;
    std::size_t shown = 0;
    for (const auto& [from, to] : edges) {
      // Recorded for each edge, also those beyond the 80 printed. Otherwise a subsystem whose
      // dependants fall past the limit would be listed as top-level.
      targets.insert(to);
      if (shown++ < kSummaryEdges) lines.push_back(from + " -> " + to);
    }
    std::set<std::string> subsystems;
    for (const std::string& path : paths) subsystems.insert(subsystem_of(path));
    std::vector<std::string> top_level;
    for (const std::string& label : subsystems) {
      // A subsystem without any edges passes this test too, since being no target is the sole
      // condition besides a label.
      if (!label.empty() && !targets.contains(label)) top_level.push_back(label);
    }
    if (!top_level.empty()) {
      if (top_level.size() > kSummaryTopLevel) top_level.resize(kSummaryTopLevel);
      lines.push_back("top-level subsystems (nothing depends on them — likely entry/orchestration layers): " +
                      utils::text::join(top_level, ", "));
    }
  }

  std::vector<std::string> entry_files = _flow_source_files();
  if (!entry_files.empty()) {
    // The flow search puts entry functions ahead of the files they call and endpoint handlers
    // last, so shortening the list keeps the files closest to the entry points.
    if (entry_files.size() > kSummaryEntryFiles) entry_files.resize(kSummaryEntryFiles);
    lines.emplace_back();
    lines.push_back("entry-point files: " + utils::text::join(entry_files, ", "));
  }
  return utils::text::join(lines, "\n");
}

// Works in three steps: gather the prefixes of the usable proposals, give each pool file to one
// proposal, then turn the largest groups into pages and the remainder into a catch-all page.
// Titles and descriptions come from the model, file lists from the pool, so an invented path never
// reaches a page.
std::vector<PagePlan> PagePlanner::_reconcile_llm_plan(const PageJson& proposed, std::int64_t budget) {
  const std::vector<std::string> all_files = _planner_paths();

  std::vector<const PageJson*> clean;
  std::vector<std::pair<std::string, std::size_t>> prefixes;
  for (const PageJson& page : proposed) {
    if (!page.is_object()) continue;
    std::vector<std::string> own;
    for (const std::string& entry : path_entries(detail::member(page, "paths"))) {
      if (utils::text::strip(entry).empty()) continue;
      std::string prefix = forward_slashed(entry);
      while (prefix.ends_with('/')) prefix.pop_back();
      own.push_back(std::move(prefix));
    }
    if (own.empty()) continue;
    // The index stored with each prefix is the position the proposal takes in the list on the next
    // line, so the two statements must keep this order.
    for (std::string& prefix : own) prefixes.emplace_back(std::move(prefix), clean.size());
    clean.push_back(&page);
  }
  // Longest prefix first makes the most specific claim win: with "src" and "src/api" proposed,
  // "src/api/x.cpp" goes to the second. Between equally long prefixes the earlier proposal wins.
  std::stable_sort(prefixes.begin(), prefixes.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  // Proposal index to its files, proposals in the order of their first file.
  std::vector<std::pair<std::size_t, std::vector<std::string>>> assigned;
  std::map<std::size_t, std::size_t> slot_of;
  std::vector<std::string> leftovers;
  for (const std::string& file : all_files) {
    const auto match = std::find_if(prefixes.begin(), prefixes.end(),
                                    [&](const auto& entry) { return claims(entry.first, file); });
    if (match == prefixes.end()) {
      leftovers.push_back(file);
      continue;
    }
    // The first file of a proposal opens its slot and later files find it again. A proposal that
    // claims no file never gets a slot and so yields no page.
    const auto [slot, added] = slot_of.try_emplace(match->second, assigned.size());
    if (added) assigned.emplace_back(match->second, std::vector<std::string>{});
    assigned[slot->second].second.push_back(file);
  }
  std::vector<std::size_t> order(assigned.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return assigned[a].second.size() > assigned[b].second.size();
  });

  std::size_t covered = 0;
  // Below half coverage the grouping is dropped: of 10 files, 4 claimed ones lead to the directory
  // planner, while 5 are enough to go on.
  for (const auto& entry : assigned) covered += entry.second.size();
  if (order.empty() ||
      static_cast<double>(covered) < 0.5 * static_cast<double>(std::max<std::size_t>(1, all_files.size())))
    return _plan_module_pages(budget);

  const std::size_t slots = static_cast<std::size_t>(std::max<std::int64_t>(budget, 1));
  // When the proposals outnumber the slots, one slot is held back for the catch-all page. With 7
  // proposals and a budget of 5, the 4 largest keep their pages and the files of the other 3 are
  // merged; with a budget of 1, everything is merged.
  const std::size_t kept = order.size() <= slots ? order.size() : slots - 1;

  std::vector<PagePlan> pages;
  std::set<std::string> used;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto& [ci, files] = assigned[order[i]];
    const PageJson& page = *clean[ci];
    std::vector<std::string> paths = files;
    std::sort(paths.begin(), paths.end());
    std::string title = detail::set_text(page, "title");
    if (title.empty()) title = detail::set_text(page, "id");
    if (title.empty()) title = "module";
    title = one_line(title);
    const PageJson& given_importance = detail::member(page, "importance");
    // Lower-cased before the check, unlike the steering file's value, so "High" from the model
    // counts as "high". Unknown words become "medium".
    std::string importance = page.contains("importance")
                                 ? utils::text::lower(detail::text_of(given_importance))
                                 : std::string("medium");
    if (importance != "high" && importance != "medium" && importance != "low") importance = "medium";
    std::string description = detail::set_text(page, "description");
    if (description.empty()) description = title + " (" + std::to_string(paths.size()) + " files).";
    pages.push_back(PagePlan{
        .page_id = _unique_id("module-" + _slug(_dominant_dir(paths)), used),
        .title = title,
        .level = "module",
        .importance = importance,
        .description = description,
        .topic = title + " module responsibilities key classes functions " +
                 detail::topic_samples(paths, kTopicSamples),
        .source_files = paths,
        .parent_section = "Components",
    });
  }

  // Joins the unclaimed files with those of the proposals that got no page; the set also puts them
  // in sorted order.
  std::set<std::string> rest(leftovers.begin(), leftovers.end());
  for (std::size_t i = kept; i < order.size(); ++i) {
    const auto& files = assigned[order[i]].second;
    rest.insert(files.begin(), files.end());
  }
  if (!rest.empty()) {
    // Shares the set of used ids with the pages above, so it has to come after them.
    pages.push_back(detail::catch_all_page({rest.begin(), rest.end()}, used));
  }
  return pages;
}

}  // namespace halvet_mordane::workers
