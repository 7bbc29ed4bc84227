// Follow-up suggestions appended to tool results, so that an agent learns the tool catalogue by using
// it: each suggestion names a tool and why, and those that take a symbol or file carry an example
// taken from the result itself, ready to be copied into the next call.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "halvet_mordane/actiondesk.h"

namespace halvet_mordane::actiondesk {

const std::vector<std::pair<std::string_view, std::vector<NextStep>>> NEXT_STEPS{
    {"status",
     {{"search", "Search for symbols in the codebase"}, {"context", "Build context pack for a task"}}},
    {"search",
     {{"symbol", "Get full details for a matched symbol"}, {"file", "See other symbols in matched files"}}},
    {"symbol",
     {{"symbol", "Traverse call graph deeper (callers/references)"},
      {"file", "See other symbols in the same file"},
      {"quality", "Analyze blast radius of changes"}}},
    {"file",
     {{"symbol", "Get full details for a specific symbol"}, {"file", "Check imports or related files"}}},
    {"files", {{"file", "Inspect symbols in a matched file"}}},
    {"architecture",
     {{"files", "List files in a component"}, {"quality", "Check for circular dependencies"}}},
    {"git",
     {{"tests", "Find tests to run for changed files"}, {"context", "Build delta context for PR review"}}},
    {"quality",
     {{"symbol", "Verify references for dead code candidates"},
      {"tests", "Find tests covering affected files"}}},
    {"context", {{"tests", "Find recommended tests"}}},
    {"tests", {{"file", "Inspect symbols in test files"}, {"symbol", "Get details of tested symbols"}}},
    {"search:symbols",
     {{"symbol", "Get full details for a matched symbol"}, {"symbol", "Find who calls a matched symbol"}}},
    {"search:definition",
     {{"symbol", "Get full details at the definition"},
      {"file", "See other symbols in the definition file"}}},
    {"symbol:callers",
     {{"quality", "Full blast-radius analysis including transitive callers"},
      {"symbol", "Find all usage types, not just calls"}}},
    {"symbol:references",
     {{"quality", "Full transitive impact analysis"}, {"symbol", "Traverse call hierarchy deeper"}}},
    {"git:changes",
     {{"tests", "Find tests to run for changed files"}, {"file", "Inspect changed file symbols"}}},
    {"git:diff",
     {{"context", "Get token-budgeted context for PR review"},
      {"tests", "Find tests to run for changed files"}}},
    {"quality:dead_code", {{"symbol", "Verify a symbol truly has zero references"}}},
};

namespace {

constexpr std::size_t kMaxExamples = 3;

// Only these tools take a symbol name or a file path that an example could fill in.
bool takes_example(std::string_view tool) {
  return tool == "symbol" || tool == "file" || tool == "tests";
}

const std::vector<NextStep>* find_steps(std::string_view key) {
  const auto entry = std::find_if(NEXT_STEPS.begin(), NEXT_STEPS.end(),
                                  [&](const auto& candidate) { return candidate.first == key; });
  return entry == NEXT_STEPS.end() ? nullptr : &entry->second;
}

// An action with its own list replaces the tool's list; the two are never merged.
const std::vector<NextStep>* steps_for(std::string_view tool_name, std::optional<std::string_view> action) {
  if (action && !action->empty()) {
    std::string key(tool_name);
    key.append(":").append(*action);
    if (const auto* steps = find_steps(key)) return steps;
  }
  return find_steps(tool_name);
}

// The first of `keys` whose value is a list, or nothing; a later key is not looked at even when the
// list found is empty.
const Json* first_list(const Json& response, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto value = response.find(key);
    if (value != response.end() && value->is_array()) return &*value;
  }
  return nullptr;
}

template <class Take>
void take_from_leading_entries(const Json* list, std::vector<std::string>& names, Take take) {
  if (!list) return;
  const std::size_t count = std::min(list->size(), kMaxExamples);
  for (std::size_t i = 0; i < count; ++i) take((*list)[i], names);
}

void add_text_under(const Json& entry, std::string_view key, std::vector<std::string>& names) {
  if (!entry.is_object()) return;
  const auto value = entry.find(key);
  if (value != entry.end() && value->is_string()) names.push_back(value->get<std::string>());
}

Json suggestion(const NextStep& step, const std::vector<std::string>& examples) {
  Json entry = Json::object();
  entry["tool"] = step.tool;
  entry["reason"] = step.reason;
  if (!examples.empty() && takes_example(step.tool)) entry["example_fqn"] = examples.front();
  return entry;
}

}  // namespace

std::vector<std::string> _extract_fqns_from_result(const Json& response) {
  std::vector<std::string> names;
  // An answer about a symbol the index lacks offers candidates: the next call should take one of
  // them, not the name that failed.
  take_from_leading_entries(first_list(response, {"candidates"}), names,
                            [](const Json& entry, auto& out) { add_text_under(entry, "fqn", out); });
  if (!names.empty()) return names;
  add_text_under(response, "fqn", names);
  take_from_leading_entries(first_list(response, {"symbols", "results"}), names,
                            [](const Json& entry, auto& out) { add_text_under(entry, "fqn", out); });
  // File paths stand in only for results that name no symbol at all.
  if (names.empty()) {
    take_from_leading_entries(first_list(response, {"files", "changed_files"}), names,
                              [](const Json& entry, auto& out) {
                                if (entry.is_string()) out.push_back(entry.get<std::string>());
                                add_text_under(entry, "path", out);
                              });
  }
  if (names.size() > kMaxExamples) names.resize(kMaxExamples);
  return names;
}

Json& _add_next_steps(Json& response, std::string_view tool_name, std::optional<std::string_view> action) {
  const auto* steps = steps_for(tool_name, action);
  if (!steps || steps->empty()) return response;
  const std::vector<std::string> examples = _extract_fqns_from_result(response);
  Json next_steps = Json::array();
  for (const NextStep& step : *steps) next_steps.push_back(suggestion(step, examples));
  response["next_steps"] = std::move(next_steps);
  return response;
}

}  // namespace halvet_mordane::actiondesk
