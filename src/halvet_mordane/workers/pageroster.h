#pragma once

// The plan of record of a branch's page set. A page plan derived from the index changes whenever the
// index does (a file added while indexing pushes a directory across the page budget, a model plan
// regroups files), but page ids handed out to agents and pages already written must survive that.
// `pin_plan` reconciles each fresh plan against the stored page rows so that stored module page ids
// persist, reports what it changed as amendment records, and on a full replan maps every fresh page to
// the old page whose prose should seed it. `append_plan_log` keeps an audit trail of the amendments in
// the page set's plan-log.jsonl.
//
// Pure apart from the plan log: nothing here reads or writes the store. Split over
// src/halvet_mordane/workers/pageroster/: pinning.cpp (reconciliation, amendments, drift) and planlog.cpp
// (the audit trail).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::utils::regex {
class Regex;
}

namespace halvet_mordane::workers {

// The page levels whose page identity is pinned against the stored plan of record.
inline const std::set<std::string, std::less<>> _PINNED_LEVELS = {"module"};

// Ids of the catch-all page: the base id with at most the numeric suffix a collision gives it.
const utils::regex::Regex& _CATCH_ALL_RE();

// The plan log of a page set, and its bounds: once it holds more than the first number of lines it is
// cut to the newest second number.
inline constexpr std::string_view kPlanLogName = "plan-log.jsonl";
inline constexpr std::size_t kPlanLogTrimAbove = 2000;
inline constexpr std::size_t kPlanLogKeep = 1000;

// What pinning returns: the plan to build (in build order), the amendment records, and the pairs
// (fresh page id, old page id whose prose seeds it) in plan order, which only a replan fills.
struct PinnedPlan {
  std::vector<PagePlan> plans;
  std::vector<PageJson> amendments;
  std::vector<std::pair<std::string, std::string>> remap;
};

// Reconciles `fresh_plans` against `existing` (stored rows by page id) and `live_paths` (the normalised
// planner paths). The matching rules are described at the definition.
PinnedPlan pin_plan(const std::vector<PagePlan>& fresh_plans, const std::map<std::string, PageJson>& existing,
                    const std::set<std::string>& live_paths, bool replan = false);

// One amendment record: "action", "page_id", "reason", then "level", "source_files" and "from_page"
// where given, in that order.
PageJson amendment(std::string_view action, std::string_view page_id, std::string_view reason,
                   std::optional<std::string_view> level = std::nullopt,
                   const std::optional<std::vector<std::string>>& source_files = std::nullopt,
                   std::optional<std::string_view> from_page = std::nullopt);

// The warning that the pinned structure churns: the structural amendments (add, retire and remap of a
// pinned level, a missing or empty level counting as "module") reach max(3, plan_size / 3). Nothing
// below that.
std::optional<std::string> drift_signal(const std::vector<PageJson>& amendments, std::int64_t plan_size);

// The plan of a stored page row, with its stored identity: title, level, importance, description,
// parent section, files and related pages as stored (a row without files but with related pages is a
// decomposed parent, whose related pages are its children); the topic is made of title and
// description, since rows keep none; `catch_all` exactly when the id has the catch-all form.
PagePlan _plan_from_row(const PageJson& row);

// Appends one line {"at", "replan", "amendments"} to plan-log.jsonl in `wiki_dir` (made when missing)
// and trims the log to its newest lines once it grows past the bound. Nothing for no amendments.
// Best effort: a failure is logged as a warning and never raised.
void append_plan_log(const std::filesystem::path& wiki_dir, const std::vector<PageJson>& amendments,
                     bool replan = false);

}  // namespace halvet_mordane::workers
