// The explore tool: one call that turns a topic in words into a token-budgeted overview of where it lives
// in the index (symbols, file structures, callers, components), or a summary of the tool catalogue when
// the query asks about the tools themselves.

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/blurbtable.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/paramcatalog.h"
#include "halvet_mordane/replyforms.h"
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
// A question in plain words is also matched through the files whose paths hold its terms and through
// the nearest symbols by meaning; these bound what each costs.
constexpr std::int64_t kFilesPerTerm = 5;
constexpr std::size_t kSymbolsPerFile = 20;
constexpr std::int64_t kSemanticHits = 10;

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
  const ToolServices& services;
  // Each searched keyword's name matches, kept for the question pass; empty after a failed search.
  std::vector<std::vector<Json>> keyword_hits{};
  bool search_failed = false;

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

// The symbols whose names hold `word`, in the name search's order.
std::vector<Json> names_holding(storage::Repository& repository, const std::string& word) {
  return list_of(handle_search_symbols(repository, "%" + word + "%", std::nullopt, kHitsPerKeyword, 0, false,
                                       std::nullopt, true),
                 "symbols");
}

// A question's words are inflected ("cookies", "signed") where names hold the stem (sign_cookie): the
// common endings come off, down to a stem of three letters, and the name search matches what remains
// anywhere in a name, so a shorter stem still finds the whole word.
std::string term_of(const std::string& word) {
  constexpr std::size_t kShortestStem = 3;
  constexpr std::array<std::string_view, 5> kEndings = {"ies", "ing", "ed", "es", "s"};
  for (std::string_view ending : kEndings) {
    if (!word.ends_with(ending) || word.size() < ending.size() + kShortestStem) continue;
    if (ending == "s" && word.ends_with("ss")) continue;  // "class", "access"
    return word.substr(0, word.size() - ending.size());
  }
  if (word.ends_with("d") && word.size() > kShortestStem) return word.substr(0, word.size() - 1);  // "used"
  if (word.ends_with("s") && !word.ends_with("ss") && word.size() > kShortestStem)
    return word.substr(0, word.size() - 1);  // "uses"
  return word;
}

// What the question pass knows of one candidate symbol.
struct Candidate {
  Json entry;
  std::vector<bool> terms;                     // which terms its name, qualified name or file holds
  std::optional<std::size_t> semantic_rank{};  // its place among the nearest symbols by meaning
  std::size_t count() const { return static_cast<std::size_t>(std::count(terms.begin(), terms.end(), true)); }
};

class Candidates {
 public:
  explicit Candidates(std::vector<std::string> terms) : terms_(std::move(terms)) {}

  const std::vector<std::string>& terms() const { return terms_; }

  // The entry under its qualified name, credited with every term its name, qualified name or file
  // path holds (besides `found_by`, the term whose search found it, when one did).
  Candidate* add(const Json& entry, std::optional<std::size_t> found_by = std::nullopt) {
    const std::string fqn = text_of(entry, "fqn");
    if (fqn.empty()) return nullptr;
    auto [place, inserted] = index_.try_emplace(fqn, found_.size());
    if (inserted) {
      Candidate candidate{entry, std::vector<bool>(terms_.size(), false)};
      const std::string haystack =
          text::lower(text_of(entry, "name") + "\n" + fqn + "\n" + text_of(entry, "file"));
      for (std::size_t i = 0; i < terms_.size(); ++i)
        candidate.terms[i] = haystack.find(terms_[i]) != std::string::npos;
      found_.push_back(std::move(candidate));
    }
    Candidate& candidate = found_[place->second];
    if (found_by) candidate.terms[*found_by] = true;
    return &candidate;
  }

  // Those that hold at least two terms (all of them, for a one-term question) or that the search by
  // meaning found; most terms first, then the nearer by meaning, then in the order they were found.
  std::vector<Json> ranked() const {
    const std::size_t least = std::min<std::size_t>(2, terms_.size());
    std::vector<const Candidate*> kept;
    for (const Candidate& candidate : found_) {
      if (candidate.count() >= least || candidate.semantic_rank) kept.push_back(&candidate);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate* a, const Candidate* b) {
      if (a->count() != b->count()) return a->count() > b->count();
      const std::size_t a_rank = a->semantic_rank.value_or(SIZE_MAX);
      const std::size_t b_rank = b->semantic_rank.value_or(SIZE_MAX);
      return a_rank < b_rank;
    });
    std::vector<Json> entries;
    for (const Candidate* candidate : kept) {
      if (entries.size() == kFoundSymbols) break;
      Json entry = candidate->entry;
      Json matched = Json::array();
      for (std::size_t i = 0; i < terms_.size(); ++i) {
        if (candidate->terms[i]) matched.push_back(terms_[i]);
      }
      entry["matched_terms"] = std::move(matched);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

 private:
  std::vector<std::string> terms_;
  std::vector<Candidate> found_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Search entries for symbols the index returned as records.
std::vector<Json> entries_of(storage::Repository& repository, const std::vector<models::Symbol>& symbols) {
  const std::unordered_map<std::int64_t, std::string> paths = repository.get_file_paths_batch(symbols);
  std::vector<Json> entries;
  for (const models::Symbol& symbol : symbols) {
    OptionalText file_path;
    if (symbol.id()) {
      if (auto found = paths.find(*symbol.id()); found != paths.end()) file_path = found->second;
    }
    entries.push_back(replyforms::build_symbol_search_result(symbol, file_path));
  }
  return entries;
}

// The symbols of the few source files whose paths hold the term.
std::vector<Json> symbols_in_files_named(storage::Repository& repository, const std::string& term) {
  std::vector<models::Symbol> symbols;
  const storage::FileListing listing =
      repository.list_indexed_files({}, "*" + term + "*", {}, false, kFilesPerTerm, 0, true);
  for (const Json& file : listing.files) {
    const std::optional<models::File> record = repository.get_file_by_path(text_of(file, "path"));
    if (!record || !record->id()) continue;
    const std::vector<models::Symbol> in_file = repository.get_symbols_by_file(*record->id());
    const std::size_t kept = std::min(in_file.size(), kSymbolsPerFile);
    symbols.insert(symbols.end(), in_file.begin(), in_file.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  return entries_of(repository, symbols);
}

// The nearest symbols by meaning, when the serving process has an embedding backend and the index
// holds vectors of it; nothing otherwise.
std::vector<Json> nearest_by_meaning(Exploration& run) {
  engines::EmbeddingEngine* engine = run.services.embedding_engine;
  if (engine == nullptr) return {};
  const std::vector<double> query = run.services.query_embedding
                                        ? *run.services.query_embedding
                                        : engine->embed_single(std::string(run.query));
  return entries_of(run.repository,
                    run.repository.search_symbols_by_embedding(query, engine->backend_name(), kSemanticHits));
}

// A question in plain words whose keywords, taken as they stand, no two of one name share: its terms
// are matched in names, qualified names and file paths, and by meaning, and the symbols that hold the
// most terms come first.
void answer_question(Exploration& run) {
  std::vector<std::string> terms;
  std::vector<std::size_t> keyword_of_term;
  for (std::size_t i = 0; i < run.keyword_hits.size(); ++i) {
    std::string term = term_of(run.keywords[i]);
    if (std::find(terms.begin(), terms.end(), term) != terms.end()) continue;
    terms.push_back(std::move(term));
    keyword_of_term.push_back(i);
  }
  Candidates candidates(terms);
  try {
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const std::string& keyword = run.keywords[keyword_of_term[t]];
      // The keyword's own search already ran; a stem that differs needs its own.
      const std::vector<Json> by_name = terms[t] == keyword ? run.keyword_hits[keyword_of_term[t]]
                                                            : names_holding(run.repository, terms[t]);
      for (const Json& entry : by_name) candidates.add(entry, t);
      for (const Json& entry : symbols_in_files_named(run.repository, terms[t])) candidates.add(entry);
    }
  } catch (const std::exception& error) {
    run.warn("explore: term search failed for query=" + std::string(run.query) + ": " + error.what(),
             std::string("Term search failed: ") + error.what());
  }
  try {
    const std::vector<Json> nearest = nearest_by_meaning(run);
    for (std::size_t rank = 0; rank < nearest.size(); ++rank) {
      if (Candidate* candidate = candidates.add(nearest[rank]); candidate && !candidate->semantic_rank)
        candidate->semantic_rank = rank;
    }
  } catch (const std::exception& error) {
    run.warn("explore: semantic search failed for query=" + std::string(run.query) + ": " + error.what(),
             std::string("Semantic search failed: ") + error.what());
  }
  run.symbols = candidates.ranked();
}

void search_symbols(Exploration& run) {
  try {
    std::vector<std::vector<Json>> symbol_sets;
    const std::size_t searched = std::min(run.keywords.size(), kSearchedKeywords);
    for (std::size_t i = 0; i < searched; ++i)
      symbol_sets.push_back(names_holding(run.repository, run.keywords[i]));
    run.keyword_hits = symbol_sets;
    if (symbol_sets.size() == 1) {
      std::vector<Json>& found = symbol_sets.front();
      if (found.size() > kFoundSymbols) found.resize(kFoundSymbols);
      run.symbols = std::move(found);
    } else {
      run.symbols = rank_by_matches(symbol_sets);
    }
  } catch (const std::exception& error) {
    run.symbols.clear();
    run.keyword_hits.clear();
    run.search_failed = true;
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
                    std::string_view depth, std::int64_t token_budget, const ToolServices& services) {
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
      {},
      services};
  if (run.keywords.empty()) return no_keywords(query);
  if (run.budget_remaining <= 0) return run.budget_exit();

  search_symbols(run);
  if (run.symbols.empty() && !run.search_failed && run.keywords.size() > 1) answer_question(run);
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
