#pragma once

// Page planning (pagesmith/planning.cpp, planning_modules.cpp, planning_llm.cpp, planning_flows.cpp)
// and the steering file (pagesmith/steering.cpp): which pages the branch's page set has, what each is
// grounded in, and what the repository's owner asked for in memory/lorebook/steering.yaml.
//
// Threading: planning runs on the build's own thread before any page thread starts (or on the
// caller's thread for an agent operation); it fills the run's caches and the facts without taking
// `_db_lock`. Everything blocks on SQL, git and file reads; the model planner
// also on the chat model.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/workers/pagesmith/records.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::storage {
class Repository;
}  // namespace halvet_mordane::storage
namespace halvet_mordane::engines {
class LLMClient;
}  // namespace halvet_mordane::engines

namespace halvet_mordane::workers {

class IndexFacts;
class RepositoryProbes;
struct BuildRun;

inline constexpr std::size_t _MAX_MODULE_FILE_LISTING = 60;
inline constexpr std::size_t _FLOW_MAX_FILES = 8;
inline constexpr int _FLOW_MAX_DEPTH = 3;

// --- page planning: module functions (pagesmith/planning.cpp) --------------------------------------------

// `text` on one line: every run of white space and control characters becomes one blank, and the ends
// are trimmed. Titles come from the steering file and from model replies and end up in headings,
// index lines and link texts, where a line break would start new Markdown.
std::string one_line(std::string_view text);

class PagePlanner {
 public:
  // Reads nothing. `repository`, `facts`, `probes`, `llm_client` (may be null), the settings and `run`
  // are borrowed and must outlive the planner.
  PagePlanner(storage::Repository& repository, std::filesystem::path repo_root, IndexFacts& facts,
              RepositoryProbes& probes, engines::LLMClient* llm_client, const config::WikiConfig& wiki_config,
              const config::GenerationConfig& generation_config, BuildRun& run);

  PagePlanner(const PagePlanner&) = delete;
  PagePlanner& operator=(const PagePlanner&) = delete;

  // --- page planning: catalogue, modules, decomposition, model plans, flows, steering pages ---

  // The page plan of the branch: project pages the index gives grounds for, the steering pages, then
  // the module pages (oversized ones split into families), cut to `max_pages` without splitting a
  // family.
  std::vector<PagePlan> _plan_pages();
  // One page per steering-declared page that names indexed files; its files join `_steering_page_files`.
  std::vector<PagePlan> _plan_steering_pages();
  // Module pages above `max_files_per_page` files become a parent followed by its child pages. The
  // parents are changed in `plans` too; the catch-all page and other levels pass through.
  std::vector<PagePlan> _decompose_oversized(std::vector<PagePlan>& plans);
  // The production paths that no steering page has claimed: the pool every module planner cuts from.
  std::vector<std::string> _planner_paths();
  // One page per directory of the pool, largest first, the overflow merged into one catch-all page;
  // at most `budget` pages.
  std::vector<PagePlan> _plan_module_pages(std::int64_t budget);
  // A readable module name of a directory: no "." parts, no leading "src", "core" for nothing left.
  static std::string _module_name(std::string_view parent);
  // The module name of the directory holding most of `paths` (then the shorter one, then the first).
  static std::string _dominant_dir(const std::vector<std::string>& paths);
  // `base`, or the first of base-2, base-3, ... not in `used`; the id returned is added to `used`.
  static std::string _unique_id(std::string_view base, std::set<std::string>& used);
  // Whether the module pages come from the chat model: never on the agent path.
  bool _use_llm_planning();
  // The compact view of the source tree the planning model groups.
  std::string _build_structure_summary();
  // Module pages grouped by the chat model and reconciled onto the real files; the directory planner
  // whenever the model fails or answers unusably.
  std::vector<PagePlan> _plan_module_pages_llm(std::int64_t budget);
  // The model's page proposals mapped onto the pool: every file in exactly one page, ids from files.
  std::vector<PagePlan> _reconcile_llm_plan(const PageJson& proposed, std::int64_t budget);
  // At most eight files of the entry point, its callees (three call levels) and endpoint handlers.
  std::vector<std::string> _flow_source_files();

 private:
  storage::Repository& _repository;
  const std::filesystem::path _repo_root;
  IndexFacts& _facts;
  RepositoryProbes& _probes;
  engines::LLMClient* const _llm_client;
  const config::WikiConfig& _wiki_config;
  const config::GenerationConfig& _generation_config;
  BuildRun& _run;
};

}  // namespace halvet_mordane::workers
