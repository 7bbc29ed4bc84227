// The page plan of a branch: the catalogue of project pages the index gives grounds for, the pages the
// owner declares in the steering file, and the module pages, all within the configured page budget.

#include "halvet_mordane/workers/pagesmith/planning.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"
#include "halvet_mordane/workers/pagesmith/page_set_paths.h"
#include "halvet_mordane/workers/pagesmith/probes.h"

namespace halvet_mordane::workers {

using pagesmith_detail::logger;

namespace {

// Upper bound on the module budget in the concise view. It applies before oversized pages are
// split, so a family made by the split can still put more than three module pages in the plan.
constexpr std::int64_t kConciseModuleBudget = 3;

// Builds a plan entry with children and related pages left at their defaults; _plan_pages fills in
// the related pages of the overview and the architecture page later. The first seven arguments are
// all strings, so two swapped ones still compile: the order here is not the field order of
// PagePlan.
PagePlan catalogue_page(std::string page_id, std::string title, std::string level, std::string importance,
                        std::string parent_section, std::string description, std::string topic,
                        std::vector<std::string> source_files = {}) {
  return PagePlan{.page_id = std::move(page_id),
                  .title = std::move(title),
                  .level = std::move(level),
                  .importance = std::move(importance),
                  .description = std::move(description),
                  .topic = std::move(topic),
                  .source_files = std::move(source_files),
                  .parent_section = std::move(parent_section)};
}

// Pages in runs that must stay together: a decomposed parent with its children, or a single page.
std::vector<std::size_t> family_sizes(const std::vector<PagePlan>& plan) {
  // Relies on the order _decompose_oversized produces, with children directly behind their parent.
  // A plan of P (children A and B), A, B, Q gives the sizes 3 and 1.
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < plan.size();) {
    const std::set<std::string> children(plan[i].children.begin(), plan[i].children.end());
    // The page itself always counts, so each round advances by at least one and a page without
    // children forms a family of one. The run ends at the first page the parent does not name.
    std::size_t end = i + 1;
    while (end < plan.size() && children.contains(plan[end].page_id)) ++end;
    sizes.push_back(end - i);
    i = end;
  }
  return sizes;
}

// The plan within `max_pages`, taking whole families in plan order and skipping any that no longer
// fits. A family cut in two would leave a parent naming children that are not planned, and children's
// files that no page of the plan documents.
std::vector<PagePlan> cut_to(std::vector<PagePlan> plan, std::int64_t max_pages) {
  // The clamp has to come before the cast: a negative maximum turned into an unsigned size would
  // become a huge limit and nothing would be cut.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(max_pages, 0));
  if (plan.size() <= limit) return plan;
  std::vector<PagePlan> kept;
  std::size_t start = 0;
  for (const std::size_t size : family_sizes(plan)) {
    // A family that does not fit is passed over and later, smaller ones are still tried. With a
    // limit of 10 and families of 1, 1, 5, 4 and 3, the first three take 7 places, the 4 is
    // skipped and the 3 fills the plan to 10.
    if (kept.size() + size <= limit) {
      // Moving pages out is possible because the family sizes were computed in full before the
      // loop; the ids and children are not read from the old plan again.
      for (std::size_t i = start; i < start + size; ++i) kept.push_back(std::move(plan[i]));
    }
    // Advances for skipped families too, otherwise the next size would be applied to the wrong
    // pages.
    start += size;
  }
  return kept;
}

// Matches whole path segments: "src/api" covers "src/api" itself and "src/api/x.cpp", but not
// "src/api2/x.cpp", because the character after the prefix must be a slash.
bool under(const std::string& path, const std::string& prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

}  // namespace

std::string one_line(std::string_view text) {
  std::u32string out;
  bool pending_blank = false;
  for (const char32_t c : utils::text::to_u32(text)) {
    // White space, control and format characters, and bytes that were no UTF-8 (read as surrogates).
    const std::string kind = utils::text::category(c);
    if (utils::text::is_space_cp(c) || kind == "Cc" || kind == "Cf" || kind == "Cs") {
      // A run is only remembered here and written as one blank when the next visible character
      // arrives. Leading runs vanish because the output is still empty then, trailing ones because
      // nothing follows: " A\t\n B " becomes "A B".
      pending_blank = true;
      continue;
    }
    if (pending_blank && !out.empty()) out += U' ';
    pending_blank = false;
    out += c;
  }
  return utils::text::from_u32(out);
}

PagePlanner::PagePlanner(storage::Repository& repository, std::filesystem::path repo_root, IndexFacts& facts,
                         RepositoryProbes& probes, engines::LLMClient* llm_client,
                         const config::WikiConfig& wiki_config,
                         const config::GenerationConfig& generation_config, BuildRun& run)
    : _repository(repository),
      _repo_root(std::move(repo_root)),
      _facts(facts),
      _probes(probes),
      _llm_client(llm_client),
      _wiki_config(wiki_config),
      _generation_config(generation_config),
      _run(run) {}

// Collects the catalogue pages first, then the steering pages, then the module pages. That order
// matters three times: the budget is what the earlier groups leave over, the link step finds the
// end of the catalogue by it, and the final cut favours whatever comes first.
std::vector<PagePlan> PagePlanner::_plan_pages() {
  const bool concise = _wiki_config.view() == "concise";
  std::vector<PagePlan> plan;
  plan.push_back(catalogue_page("overview", "Overview", "project", "high", "Introduction",
                                "High-level overview of what this repository does and how it is organized.",
                                "project overview purpose architecture main entry points"));

  const bool has_components = !_facts.prod_components().empty();
  const bool has_component_deps = !_facts.prod_component_deps().empty();
  if (has_components || has_component_deps) {
    plan.push_back(catalogue_page("architecture", "Architecture", "project", "high", "Introduction",
                                  "System architecture: components, layers, and dependencies.",
                                  "architecture components modules dependencies layering"));
  }
  // The README is stored relative to the repository root and with forward slashes, the form the
  // other source paths of the plan use.
  if (const std::optional<std::filesystem::path> readme = find_readme(_repo_root)) {
    plan.push_back(
        catalogue_page("getting-started", "Getting Started", "guide", "high", "Introduction",
                       "How to install, configure, and run this project.",
                       "installation setup usage getting started configuration",
                       {forward_slashed(readme->lexically_relative(_repo_root).generic_string())}));
  }

  if (!concise) {
    // Kept in a variable because the answer decides two pages: the endpoint page here and,
    // together with the main entry probe, the flows page below.
    const bool endpoints = _probes.has_endpoints();
    if (endpoints) {
      plan.push_back(catalogue_page("api-endpoints", "API & Endpoints", "api", "medium", "Reference",
                                    "Public API surface and endpoints exposed by the codebase.",
                                    "api endpoints routes handlers public interface"));
    }
    plan.push_back(catalogue_page("data-models", "Data Models", "data", "medium", "Reference",
                                  "Core data models, types, and their relationships.",
                                  "data models classes structs entities schema types"));
    if (std::vector<std::string> configs = _probes.config_files(); !configs.empty()) {
      plan.push_back(catalogue_page("configuration", "Configuration", "config", "medium", "Reference",
                                    "Configuration files, environment variables, and settings.",
                                    "configuration settings environment variables options flags defaults",
                                    std::move(configs)));
    }
    if (!_probes.manifest_files().empty()) {
      plan.push_back(
          catalogue_page("dependencies", "Dependencies", "dependencies", "medium", "Reference",
                         "Internal and external dependencies and how they relate.",
                         "dependencies packages imports requirements internal external libraries"));
    }
    if (_probes.has_exceptions()) {
      plan.push_back(
          catalogue_page("errors", "Errors & Exceptions", "errors", "medium", "Reference",
                         "Error and exception types, when they are raised, and how to handle them.",
                         "exceptions errors error handling raise except failure codes"));
    }
    if (endpoints || _probes.has_main_entry()) {
      plan.push_back(catalogue_page("flows", "Key Flows", "flow", "medium", "Flows",
                                    "The most important runtime flows through the system.",
                                    "runtime flow request handling entry point main pipeline sequence",
                                    _flow_source_files()));
    }
    if (const std::vector<std::string> tests = _probes.test_files(); !tests.empty()) {
      // Caps the listing at 60 files; a suite of 200 test files anchors the page on its first 60,
      // in the order the probe returns them.
      const std::size_t listed = std::min(tests.size(), _MAX_MODULE_FILE_LISTING);
      plan.push_back(catalogue_page("examples", "Examples", "examples", "low", "Reference",
                                    "Worked examples and usage patterns, mined from the test suite.",
                                    "examples usage how to test cases sample code patterns",
                                    {tests.begin(), tests.begin() + static_cast<std::ptrdiff_t>(listed)}));
    }
  }

  // Must run before either module planner: it records the files the owner's pages claim, and the
  // module planners cut from a pool without those files. Run later, the same files would get
  // module pages as well.
  std::vector<PagePlan> steering_pages = _plan_steering_pages();
  const std::int64_t max_pages = _wiki_config.max_pages();
  // Computed in signed numbers and floored at zero, since the catalogue and steering pages alone
  // may exceed the maximum. With a maximum of 30, 8 catalogue pages and 2 steering pages, 20
  // module pages remain; the concise view lowers that to 3.
  std::int64_t budget = std::max<std::int64_t>(0, max_pages - static_cast<std::int64_t>(plan.size()) -
                                                      static_cast<std::int64_t>(steering_pages.size()));
  if (concise) budget = std::min(budget, kConciseModuleBudget);
  std::vector<PagePlan> module_pages =
      _use_llm_planning() ? _plan_module_pages_llm(budget) : _plan_module_pages(budget);

  // Steering pages go through the split as well, because they carry the module level and may hold
  // too many files. They stay in front, so the final cut reaches the module pages last in line
  // before them.
  std::vector<PagePlan> to_split = std::move(steering_pages);
  for (PagePlan& page : module_pages) to_split.push_back(std::move(page));
  std::vector<std::string> module_ids;
  // Splitting adds child pages the budget did not count, which is why the plan is cut once more at
  // the end. The id is copied before the page is moved away.
  for (PagePlan& page : _decompose_oversized(to_split)) {
    module_ids.push_back(page.page_id);
    plan.push_back(std::move(page));
  }
  // The overview also links the catalogue pages: nothing else does, and the lint reports every page
  // that no page links to.
  std::vector<std::string> overview_related;
  for (const PagePlan& page : plan) {
    if (page.page_id == "overview") continue;
    // The catalogue pages all stand before the first split page, so the first id from that group
    // ends the search.
    if (std::find(module_ids.begin(), module_ids.end(), page.page_id) != module_ids.end()) break;
    overview_related.push_back(page.page_id);
  }
  overview_related.insert(overview_related.end(), module_ids.begin(), module_ids.end());
  // The overview links catalogue and module pages, the architecture page just the modules. The
  // architecture page may be absent from the plan, hence the check of the search result.
  for (std::string_view id : {"overview", "architecture"}) {
    const auto page =
        std::find_if(plan.begin(), plan.end(), [&](const PagePlan& p) { return p.page_id == id; });
    if (page != plan.end()) page->related_pages = id == "overview" ? overview_related : module_ids;
  }
  return cut_to(std::move(plan), max_pages);
}

std::vector<PagePlan> PagePlanner::_plan_steering_pages() {
  using pagesmith_detail::list_member;
  using pagesmith_detail::text_of;
  std::vector<PagePlan> pages;
  std::vector<std::string> all_paths;
  const PageJson& definitions = list_member(_run._steering, "pages");
  // Without declared pages the indexed files are not read at all.
  if (definitions.empty()) return pages;
  for (const PageJson& row : _facts.source_files())
    all_paths.push_back(forward_slashed(pagesmith_detail::string_member(row, "path")));

  std::set<std::string> used;
  for (const PageJson& definition : definitions) {
    if (!definition.is_object()) continue;
    std::vector<std::string> declared;
    for (const PageJson& path : list_member(definition, "paths")) {
      if (path.is_string()) declared.push_back(path.get<std::string>());
    }
    std::vector<std::string> matched;
    for (const std::string& path : all_paths) {
      // Each definition is matched against all indexed files independently, so a file under the
      // paths of two definitions is grounded in both pages.
      if (std::any_of(declared.begin(), declared.end(),
                      [&](const std::string& prefix) { return under(path, prefix); }))
        matched.push_back(path);
    }
    const std::string declared_id = text_of(pagesmith_detail::member(definition, "id"));
    if (matched.empty()) {
      logger().warning("Steering page '%s' matches no indexed files; skipped", declared_id);
      // Skipped before an id is reserved, so a definition without files does not push a later one
      // with the same slug to a numbered id.
      continue;
    }
    std::sort(matched.begin(), matched.end());
    // Copies the paths into the run, where they leave the pool of the module planners. This has to
    // precede the move of the list into the page below.
    _run._steering_page_files.insert(matched.begin(), matched.end());
    // The id names the page's file: only the slug of the owner's id ever reaches it.
    const std::string title = one_line(text_of(pagesmith_detail::member(definition, "title")));
    const std::string description = text_of(pagesmith_detail::member(definition, "description"));
    std::string importance = text_of(pagesmith_detail::member(definition, "importance"));
    // The comparison is exact: a missing value, an unknown word and "High" with a capital all
    // become "medium".
    if (importance != "high" && importance != "low") importance = "medium";
    pages.push_back(PagePlan{
        .page_id = _unique_id("custom-" + _slug(declared_id), used),
        .title = title,
        .level = "module",
        .importance = importance,
        .description = description,
        .topic = title + " " + description,
        .source_files = std::move(matched),
        .parent_section = "Components",
    });
  }
  return pages;
}

}  // namespace halvet_mordane::workers
