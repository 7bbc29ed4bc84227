// Code-quality findings and the mapping between tests and code, all computed by the repository from
// the reference graph of the index: dead symbols, dependency cycles, the reach of a change, likely
// copies, and which test files exercise which source files.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"

namespace halvet_mordane::actiondesk {

namespace {

// The keys of the duplicate search's answer that reach the agent, in the order they show.
constexpr std::array<std::string_view, 5> kDuplicateKeys = {"duplicate_groups", "total_count", "truncated",
                                                            "has_more", "offset"};

Json dead_symbol_entry(const storage::DeadSymbol& symbol) {
  return {{"fqn", symbol.fqn},
          {"name", symbol.name},
          {"kind", symbol.kind},
          {"file", symbol.file},
          {"line", symbol.line}};
}

}  // namespace

Json handle_get_dead_code(storage::Repository& repository, OptionalText component, std::int64_t limit,
                          std::int64_t offset) {
  const storage::Page<storage::DeadSymbol> page =
      repository.get_dead_code(component.value_or(std::string()), limit, offset);
  Json entries = Json::array();
  for (const storage::DeadSymbol& symbol : page.items) entries.push_back(dead_symbol_entry(symbol));
  return replyforms::build_paginated_response(std::move(entries), page.total_count, offset, "dead_symbols");
}

Json handle_find_circular_dependencies(storage::Repository& repository, std::string_view level) {
  const std::vector<storage::CircularDependency> found = repository.find_circular_dependencies(level);
  Json cycles = Json::array();
  for (const storage::CircularDependency& cycle : found) {
    cycles.push_back({{"nodes", cycle.nodes}, {"type", cycle.type}});
  }
  return {{"cycles", std::move(cycles)}, {"cycle_count", static_cast<std::int64_t>(found.size())}};
}

namespace {

// A symbol called from thousands of places gives an analysis far past what an agent can read. The
// direct callers are the ones a change breaks first, so they keep all the room they can before any
// transitive caller gets some; the answer then says how many of each it shows.
void fit_impact(Json& result) {
  if (replyforms::answer_bytes(result) <= replyforms::kAnswerBudgetBytes) return;
  const std::vector<replyforms::ListShown> shown =
      replyforms::fit_lists_in_order(result, {"direct_callers", "transitive_callers"});
  std::string note = "Showing";
  for (const replyforms::ListShown& list : shown) {
    const bool direct = list.key == "direct_callers";
    result[direct ? "direct_callers_total" : "transitive_callers_total"] = list.given;
    note += fmt::format("{} {} of {} {}", &list == &shown.front() ? "" : " and", list.shown, list.given,
                        direct ? "direct callers" : "transitive callers");
  }
  note +=
      ". Page through all direct callers with symbol callers (offset/limit), or lower depth to see "
      "fewer transitive ones.";
  result["truncated"] = true;
  if (const auto hint = result.find("hint"); hint != result.end() && hint->is_string()) {
    note = hint->get<std::string>() + " " + note;
  }
  result["hint"] = std::move(note);
}

}  // namespace

Json handle_analyze_impact(storage::Repository& repository, std::string_view fqn, std::int64_t depth,
                           bool include_tests) {
  if (fqn.empty()) return {{"error", "FQN is required"}};
  // Only what an agent can use is passed on: the symbol id is the index's own. A caller without one
  // of these keys is a broken analysis and fails loudly.
  const auto format_caller = [](const Json& caller) -> Json {
    Json trimmed = Json::object();
    for (const char* key : {"name", "kind", "fqn", "line", "file", "depth", "resolution", "confidence"})
      trimmed[key] = caller.at(key);
    return trimmed;
  };
  const auto format_callers = [&](const std::vector<Json>& callers) {
    Json formatted = Json::array();
    for (const Json& caller : callers) formatted.push_back(format_caller(caller));
    return formatted;
  };

  const storage::ImpactAnalysis analysis = repository.analyze_impact(fqn, depth, include_tests);
  Json result = {{"fqn", analysis.fqn},
                 {"direct_callers", format_callers(analysis.direct_callers)},
                 {"transitive_callers", format_callers(analysis.transitive_callers)},
                 {"affected_files", analysis.affected_files},
                 {"affected_components", analysis.affected_components},
                 {"affected_tests", analysis.affected_tests},
                 {"impact_score", analysis.impact_score},
                 {"depth", analysis.depth}};
  fit_impact(result);
  return result;
}

Json handle_get_duplicate_code(storage::Repository& repository, double similarity_threshold,
                               std::int64_t min_lines, const OptionalTexts& kinds, OptionalText component,
                               bool source_only, std::int64_t limit, std::int64_t offset) {
  const std::optional<std::string_view> component_name =
      component ? std::optional<std::string_view>(*component) : std::nullopt;
  const Json found = repository.find_duplicates(similarity_threshold, min_lines, kinds, component_name,
                                                source_only, limit, offset);
  Json result = Json::object();
  for (std::string_view key : kDuplicateKeys) result[key] = found.at(key);
  if (const auto hint = found.find("hint"); hint != found.end()) result["hint"] = *hint;
  return result;
}

Json handle_get_tests_for(storage::Repository& repository, std::string_view path, bool include_indirect,
                          std::int64_t limit, std::int64_t offset) {
  if (path.empty()) return {{"error", "Path is required"}, {"tests", Json::array()}, {"total_count", 0}};
  // A widely used module is covered by hundreds of test files; the whole list is a page at a time.
  Json found = repository.get_tests_for(path, include_indirect);
  const Json& tests = found.at("tests");
  const auto total = static_cast<std::int64_t>(tests.size());
  const std::int64_t first = std::clamp<std::int64_t>(offset, 0, total);
  const std::int64_t last = first + std::clamp<std::int64_t>(limit, 0, total - first);
  Json page(tests.begin() + first, tests.begin() + last);
  Json result = replyforms::build_paginated_response(std::move(page), total,
                                                     std::max<std::int64_t>(offset, 0), "tests");
  replyforms::fit_items(result, "tests", std::max<std::int64_t>(offset, 0));
  return result;
}

Json handle_get_code_for_test(storage::Repository& repository, std::string_view path) {
  if (path.empty()) {
    return {{"error", "Path is required"}, {"source_files", Json::array()}, {"total_count", 0}};
  }
  return repository.get_code_for_test(path);
}

}  // namespace halvet_mordane::actiondesk
