// The explore tool: one call that turns a topic in words into a token-budgeted overview of where it lives
// in the index (symbols, file structures, callers, components), or a summary of the tool catalogue when
// the query asks about the tools themselves.

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/blurbtable.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace text = utils::text;

constexpr std::array<std::string_view, 20> _EXPLORE_STOPWORDS = {
    "about", "all", "and",  "are", "can",  "do",   "does", "for",   "from",  "how",
    "into",  "is",  "that", "the", "this", "what", "when", "where", "which", "with"};
constexpr std::array<std::string_view, 5> kMetaKeywords = {"what tools", "all tools", "tool list",
                                                           "more tools", "available tools"};

// Each keyword costs a name scan of the whole symbol table; a long task text must not multiply that
// without bound, so only the leading keywords are searched, as the context pack builder does.
constexpr std::size_t kSearchedKeywords = 10;
constexpr std::int64_t kHitsPerKeyword = 50;
constexpr std::size_t kFoundSymbols = 20;
constexpr std::int64_t kMinMatches = 2;
constexpr std::size_t kStructureFiles = 3;
constexpr std::size_t kStructureSymbols = 10;
constexpr std::int64_t kCallerDepth = 2;
constexpr std::int64_t kCallerLimit = 10;
constexpr std::size_t kCallersKept = 5;
constexpr std::size_t kComponentsKept = 5;
constexpr std::int64_t kCharsPerToken = 4;

journalkit::Logger& logger() {
  return journalkit::get_logger("halvet_mordane.actiondesk");
}

// The member as text; "" when it is absent or not text.
std::string text_of(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return {};
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_true(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return false;
  const auto found = entry.find(key);
  return found != entry.end() && found->is_boolean() && found->get<bool>();
}

std::vector<Json> list_of(const Json& result, std::string_view key) {
  const auto found = result.find(key);
  if (found == result.end() || !found->is_array()) return {};
  return std::vector<Json>(found->begin(), found->end());
}

Json step(std::string_view tool, std::string_view reason, std::optional<Json> args = std::nullopt) {
  Json entry = {{"tool", tool}};
  if (args) entry["args"] = std::move(*args);
  entry["reason"] = reason;
  return entry;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::is_ascii_digit(c) || c == '_';
}

bool asks_for_catalogue(std::string_view query) {
  const std::string lowered = text::lower(query);
  return std::any_of(kMetaKeywords.begin(), kMetaKeywords.end(),
                     [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

Json catalogue_summary(std::string_view query) {
  std::map<std::string, std::vector<std::string>> tiers;
  for (const std::string& name : paramcatalog::ALL_TOOLS) {
    const blurbtable::ToolDescription* description = blurbtable::BLURBTABLE.find(name);
    tiers[description != nullptr ? description->tier : "core"].push_back(name);
  }
  Json tier_lists = Json::object();
  for (auto& [tier, names] : tiers) {
    std::sort(names.begin(), names.end());
    tier_lists[tier] = names;
  }
  return Json{
      {"query", std::string(query)},
      {"total_tools", paramcatalog::ALL_TOOLS.size()},
      {"tiers", std::move(tier_lists)},
      {"tokens_used", 0},
      {"next_steps", Json::array({step("explore", "Search for specific code patterns"),
                                  step("context", "Get full project context", Json{{"action", "task"}})})}};
}

Json no_keywords(std::string_view query) {
  return Json{
      {"query", std::string(query)},
      {"error", "Could not extract meaningful keywords from query"},
      {"hint", "Try a more specific query like 'authentication middleware' or 'database connection pool'"}};
}

// One exploration: the result as it grows, the budget left, and the found symbols the strategies share.
struct Exploration {
  storage::Repository& repository;
  std::string_view query;
  std::string_view scope;
  std::string_view depth;
  std::int64_t token_budget;
  std::vector<std::string> keywords;
  Json result;
  std::int64_t budget_remaining;
  std::vector<Json> symbols;

  // Logs the error being handled with its trace and records it among the result's warnings.
  void warn(const std::string& log_message, const std::string& warning) {
    logger().log_message(journalkit::Level::warning, log_message, std::current_exception());
    if (!result.contains("warnings")) result["warnings"] = Json::array();
    result["warnings"].push_back(text::decode_utf8_replace(warning));
  }

  Json finish(Json next_steps) {
    result["next_steps"] = std::move(next_steps);
    result["tokens_used"] = token_budget - budget_remaining;
    return std::move(result);
  }

  Json budget_exit() {
    return finish(Json::array({step("explore", "Budget exhausted \u2014 re-run with higher token_budget")}));
  }
};

// Several keywords: only names that at least two keyword searches found, those found most often first.
std::vector<Json> rank_by_matches(const std::vector<std::vector<Json>>& symbol_sets) {
  std::unordered_map<std::string, std::int64_t> fqn_match_count;
  for (const std::vector<Json>& found : symbol_sets) {
    for (const Json& entry : found) {
      if (const std::string fqn = text_of(entry, "fqn"); !fqn.empty()) ++fqn_match_count[fqn];
    }
  }
  const std::int64_t min_matches =
      std::min<std::int64_t>(kMinMatches, static_cast<std::int64_t>(symbol_sets.size()));
  std::vector<std::pair<std::int64_t, Json>> candidates;
  std::unordered_set<std::string> taken;
  for (const std::vector<Json>& found : symbol_sets) {
    for (const Json& entry : found) {
      const std::string fqn = text_of(entry, "fqn");
      if (fqn.empty() || fqn_match_count[fqn] < min_matches || !taken.insert(fqn).second) continue;
      candidates.emplace_back(fqn_match_count[fqn], entry);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> ranked;
  for (std::size_t i = 0; i < candidates.size() && i < kFoundSymbols; ++i)
    ranked.push_back(candidates[i].second);
  return ranked;
}

void search_symbols(Exploration& run) {
  try {
    std::vector<std::vector<Json>> symbol_sets;
    const std::size_t searched = std::min(run.keywords.size(), kSearchedKeywords);
    for (std::size_t i = 0; i < searched; ++i) {
      const Json found = handle_search_symbols(run.repository, "%" + run.keywords[i] + "%", std::nullopt,
                                               kHitsPerKeyword, 0, false, std::nullopt, true);
      symbol_sets.push_back(list_of(found, "symbols"));
    }
    if (symbol_sets.size() == 1) {
      std::vector<Json>& found = symbol_sets.front();
      if (found.size() > kFoundSymbols) found.resize(kFoundSymbols);
      run.symbols = std::move(found);
    } else {
      run.symbols = rank_by_matches(symbol_sets);
    }
  } catch (const std::exception& error) {
    run.symbols.clear();
    run.warn("explore: symbol search failed for query=" + std::string(run.query) + ": " + error.what(),
             std::string("Symbol search failed: ") + error.what());
  }
}

// Scope "file": the symbols of the best symbol's file only.
void narrow_to_best_file(Exploration& run) {
  const std::vector<std::string> files = _unique_files_from_symbols(run.symbols);
  if (files.empty()) return;
  std::erase_if(run.symbols, [&](const Json& entry) { return text_of(entry, "file") != files.front(); });
}

// The best symbols that fit into a third of the budget; the first one that does not fit ends the list.
void trim_to_budget(Exploration& run) {
  const std::int64_t share = run.token_budget / 3;
  std::int64_t tokens_used = 0;
  Json trimmed = Json::array();
  for (const Json& entry : run.symbols) {
    const std::int64_t cost = _estimate_tokens(entry);
    if (tokens_used + cost > share) break;
    trimmed.push_back(entry);
    tokens_used += cost;
  }
  run.result["symbols"] = std::move(trimmed);
  run.result["symbol_count"] = run.symbols.size();
  run.budget_remaining = run.token_budget - tokens_used;
}

Json file_structure(storage::Repository& repository, const std::string& path) {
  const Json listing = handle_get_file_symbols(repository, path);
  const std::vector<Json> all_syms = list_of(listing, "symbols");
  std::vector<Json> public_syms;
  for (const Json& entry : all_syms) {
    if (is_true(entry, "is_export") || !text_of(entry, "name").starts_with("_")) public_syms.push_back(entry);
  }
  const std::vector<Json>& shown = public_syms.empty() ? all_syms : public_syms;
  Json symbols = Json::array();
  for (std::size_t i = 0; i < shown.size() && i < kStructureSymbols; ++i) symbols.push_back(shown[i]);
  const auto total = listing.find("total_count");
  return Json{{"symbols", std::move(symbols)}, {"total", total != listing.end() ? *total : Json(0)}};
}

void add_file_structures(Exploration& run) {
  const std::size_t max_files = run.scope == "file" ? 1 : kStructureFiles;
  std::vector<std::string> top_files = _unique_files_from_symbols(run.symbols);
  if (top_files.size() > max_files) top_files.resize(max_files);
  Json file_structures = Json::object();
  for (const std::string& path : top_files) {
    if (run.budget_remaining <= 0) break;
    try {
      Json structure = file_structure(run.repository, path);
      run.budget_remaining -= _estimate_tokens(structure);
      file_structures[path] = std::move(structure);
    } catch (const std::exception& error) {
      run.warn("explore: file structure failed for " + path + ": " + error.what(),
               "File structure failed for " + path + ": " + error.what());
    }
  }
  if (!file_structures.empty()) run.result["file_structures"] = std::move(file_structures);
}

void add_callers(Exploration& run) {
  const std::string fqn = text_of(run.symbols.front(), "fqn");
  if (fqn.empty()) return;
  try {
    const std::optional<models::Symbol> symbol = run.repository.get_symbol_by_fqn(fqn);
    if (!symbol || !symbol->id()) return;
    const std::vector<Json> callers_list =
        run.repository.get_callers(*symbol->id(), kCallerDepth, kCallerLimit).items;
    if (callers_list.empty()) return;
    Json kept = Json::array();
    for (std::size_t i = 0; i < callers_list.size() && i < kCallersKept; ++i) kept.push_back(callers_list[i]);
    run.budget_remaining -= _estimate_tokens(kept);
    run.result["callers"] = std::move(kept);
  } catch (const std::exception& error) {
    run.warn("explore: caller analysis failed for fqn=" + fqn + ": " + error.what(),
             std::string("Caller analysis failed: ") + error.what());
  }
}

void add_components(Exploration& run) {
  try {
    Json matched = Json::array();
    for (const Json& component : list_of(handle_get_components(run.repository), "components")) {
      const std::string name = text::lower(text_of(component, "name"));
      const bool hit = std::any_of(run.keywords.begin(), run.keywords.end(), [&](const std::string& keyword) {
        return name.find(keyword) != std::string::npos;
      });
      if (hit) matched.push_back(component);
      if (matched.size() == kComponentsKept) break;
    }
    if (!matched.empty()) run.result["components"] = std::move(matched);
  } catch (const std::exception& error) {
    run.warn(std::string("explore: component analysis failed: ") + error.what(),
             std::string("Component analysis failed: ") + error.what());
  }
}

// The best symbol is the first one outside the documentation trees, which hold copies of names more
// often than their definitions.
Json next_steps(const std::vector<Json>& symbols) {
  if (symbols.empty()) {
    return Json::array({step("search", "Try full-text code search instead", Json{{"action", "code"}}),
                        step("files", "Browse files to find relevant code")});
  }
  const auto outside_docs = std::find_if(symbols.begin(), symbols.end(), [](const Json& entry) {
    const std::string file = text_of(entry, "file");
    return !file.starts_with("docs/") && !file.starts_with("wiki/");
  });
  const std::string best_fqn =
      text_of(outside_docs != symbols.end() ? *outside_docs : symbols.front(), "fqn");
  if (best_fqn.empty()) return Json::array();
  return Json::array(
      {step("symbol", "Get full details for " + best_fqn, Json{{"action", "detail"}, {"fqn", best_fqn}}),
       step("symbol", "Find all usages of " + best_fqn, Json{{"action", "references"}, {"fqn", best_fqn}})});
}

}  // namespace

std::vector<std::string> _extract_keywords(std::string_view query) {
  std::vector<std::string> keywords;
  std::size_t begin = 0;
  while (begin < query.size()) {
    while (begin < query.size() && !is_word_char(query[begin])) ++begin;
    std::size_t end = begin;
    while (end < query.size() && is_word_char(query[end])) ++end;
    std::string word(query.substr(begin, end - begin));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const bool stopword =
        std::find(_EXPLORE_STOPWORDS.begin(), _EXPLORE_STOPWORDS.end(), word) != _EXPLORE_STOPWORDS.end();
    if (word.size() >= 2 && !stopword) keywords.push_back(std::move(word));
    begin = end;
  }
  return keywords;
}

std::int64_t _estimate_tokens(const Json& value) {
  utils::pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return static_cast<std::int64_t>(text::cp_len(utils::pyjson::dumps(value, options))) / kCharsPerToken;
}

std::vector<std::string> _unique_files_from_symbols(const std::vector<Json>& symbols) {
  std::vector<std::string> files;
  std::unordered_set<std::string> seen;
  for (const Json& entry : symbols) {
    std::string file = text_of(entry, "file");
    if (!file.empty() && seen.insert(file).second) files.push_back(std::move(file));
  }
  return files;
}

Json handle_explore(storage::Repository& repository, std::string_view query, std::string_view scope,
                    std::string_view depth, std::int64_t token_budget) {
  if (asks_for_catalogue(query)) return catalogue_summary(query);

  Exploration run{
      repository,
      query,
      scope,
      depth,
      token_budget,
      _extract_keywords(query),
      Json{{"query", std::string(query)}, {"scope", std::string(scope)}, {"depth", std::string(depth)}},
      token_budget,
      {}};
  if (run.keywords.empty()) return no_keywords(query);
  if (run.budget_remaining <= 0) return run.budget_exit();

  search_symbols(run);
  if (scope == "file" && !run.symbols.empty()) narrow_to_best_file(run);
  if (!run.symbols.empty()) trim_to_budget(run);

  if ((depth == "standard" || depth == "deep") && !run.symbols.empty()) add_file_structures(run);
  if (run.budget_remaining <= 0) return run.budget_exit();

  if (depth == "deep" && !run.symbols.empty()) add_callers(run);
  if (run.budget_remaining <= 0) return run.budget_exit();

  if (scope == "module" || scope == "project") add_components(run);
  return run.finish(next_steps(run.symbols));
}

}  // namespace halvet_mordane::actiondesk
