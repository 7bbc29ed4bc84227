// Symbol search by meaning: the stored symbol vectors of the active embedding backend nearest the caller's
// query vector, optionally reordered by one question to the decision model.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace text = utils::text;

// Bounds the size of the one rerank request, whatever the docstrings hold.
constexpr std::size_t kDescriptionChars = 150;
constexpr std::size_t kErrorChars = 200;

journalkit::Logger& logger() {
  return journalkit::get_logger("halvet_mordane.actiondesk");
}

// A cut by code points of text made valid first, so that no cut (and no stray byte) leaves a result
// that cannot be written as JSON.
std::string cut(std::string_view value, std::size_t max_chars) {
  return text::cp_cut(text::decode_utf8_replace(value), max_chars);
}

Json empty_result(std::string_view query) {
  return Json{
      {"action", "semantic"}, {"query", std::string(query)}, {"results", Json::array()}, {"total", 0}};
}

Json with_note(Json result, std::string note) {
  result["note"] = std::move(note);
  return result;
}

std::string label_of(std::size_t position) {
  return fmt::format("C{:02d}", position);
}

// "fqn (kind) — description": the docstring, else the signature, else nothing after the dash.
std::string listing_line(const models::Symbol& symbol) {
  const std::optional<std::string>& docstring = symbol.docstring();
  const std::optional<std::string>& signature = symbol.signature();
  std::string description;
  if (docstring && !docstring->empty()) {
    description = cut(*docstring, kDescriptionChars);
  } else if (signature && !signature->empty()) {
    description = cut(*signature, kDescriptionChars);
  }
  return symbol.fqn() + " (" + symbol.kind() + ") \u2014 " + description;
}

// Rounded as the answer reports it; a value too large to round stays as it is.
double rounded(double value, int digits) {
  try {
    return text::round_half_even(value, digits);
  } catch (const std::overflow_error&) {
    return value;
  }
}

struct Reranked {
  std::optional<std::vector<const models::Symbol*>> ordered;  // absent: the cosine order stands
  std::optional<std::string> note;
  Json decisions;
};

Json rerank_questions(const CandidateIds& ids) {
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  options.reserve(ids.size());
  for (const auto& [label, candidate] : ids) options.emplace_back(label, std::nullopt);
  Json questions = Json::object();
  questions["best"] =
      engines::choice("Which candidate most directly implements what the query asks about?", options);
  questions["exists"] =
      engines::noul("At least one candidate directly implements what the query asks about.");
  return questions;
}

// Highest probability first; the sort is stable, so an answer without probabilities keeps the cosine order.
std::vector<const models::Symbol*> by_probability(const std::vector<models::Symbol>& shortlist,
                                                  const CandidateIds& ids,
                                                  const engines::ChoiceAnswer& best) {
  std::unordered_map<std::string, double> probability_of;
  for (const auto& [label, probability] : best.probabilities) probability_of.try_emplace(label, probability);
  std::vector<std::pair<double, const models::Symbol*>> weighted;
  weighted.reserve(shortlist.size());
  for (const models::Symbol& candidate : shortlist) {
    const auto found = probability_of.find(_id_of(ids, candidate));
    weighted.emplace_back(found == probability_of.end() ? 0.0 : found->second, &candidate);
  }
  std::stable_sort(weighted.begin(), weighted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const models::Symbol*> ordered;
  ordered.reserve(weighted.size());
  for (const auto& entry : weighted) ordered.push_back(entry.second);
  return ordered;
}

// One question to the model about every shortlisted candidate, not only the returned ones.
Reranked rerank(std::string_view query, const std::vector<models::Symbol>& shortlist,
                const engines::DecisionClient& client) {
  CandidateIds ids;
  Json listing = Json::object();
  for (std::size_t i = 0; i < shortlist.size(); ++i) {
    ids.emplace_back(label_of(i), &shortlist[i]);
    listing[ids.back().first] = listing_line(shortlist[i]);
  }
  const Json state = {{"query", std::string(query)}, {"candidates", std::move(listing)}};

  std::optional<engines::DecisionResult> answer;
  try {
    answer.emplace(client.decide(state, rerank_questions(ids),
                                 {.question_version = std::string(_SEMANTIC_QUESTION_VERSION)}));
  } catch (const engines::DecisionError& error) {
    logger().warning("semantic search: rerank unavailable, keeping cosine order: %s", error.what());
    return {std::nullopt, std::nullopt, Json{{"calls", 0}, {"error", cut(error.what(), kErrorChars)}}};
  }

  const double exists = answer->noul("exists");
  Reranked reranked{by_probability(shortlist, ids, answer->choice("best")), std::nullopt,
                    Json{{"calls", answer->cached() ? 0 : 1},
                         {"input_tokens", answer->input_tokens()},
                         {"cost_usd", rounded(answer->cost(), 6)},
                         {"exists", rounded(exists, 2)}}};
  if (exists < _SEMANTIC_EXISTS_MIN) {
    reranked.note = fmt::format(
        "no confident match: the decision model puts the chance that any of these implements the query at "
        "{:.2f}; treat the ranking as weak.",
        exists);
  }
  return reranked;
}

OptionalText path_of(const models::Symbol& symbol,
                     const std::unordered_map<std::int64_t, std::string>& paths) {
  if (!symbol.id()) return std::nullopt;
  const auto found = paths.find(*symbol.id());
  if (found == paths.end()) return std::nullopt;
  return found->second;
}

struct Resolved {
  bool source_only;
  std::int64_t offset;
};

bool speaks_of_tests(std::string_view query) {
  return text::lower(query).find("test") != std::string::npos;
}

// With tests left out, more neighbours are fetched, since test code may fill the nearest ones.
constexpr std::int64_t kSourceOnlyWidening = 4;
constexpr std::int64_t kMostCandidates = 1000;
constexpr std::int64_t kNameMatches = 10;

// A query of one word may be a name: the symbols called exactly that, then those whose names start
// with it, in the keyword search's order. A qualified name counts by its last part.
std::vector<models::Symbol> name_matches(storage::Repository& repository, std::string_view query,
                                         bool source_only) {
  std::string word(text::strip(query));
  if (word.find_first_of(" \t\r\n%") != std::string::npos) return {};
  if (const std::size_t cut_at = word.find_last_of(".:/#"); cut_at != std::string::npos)
    word.erase(0, cut_at + 1);
  if (word.empty()) return {};
  std::vector<models::Symbol> found =
      repository.search_symbols(std::vector<std::string>{word + "%"}, "", kNameMatches, 0, source_only).items;
  // Only names that are the word or start with it, compared without case.
  const std::string folded = text::lower(word);
  std::erase_if(
      found, [&](const models::Symbol& symbol) { return !text::lower(symbol.name()).starts_with(folded); });
  return found;
}

bool in_tests(const models::Symbol& symbol, const std::unordered_map<std::int64_t, std::string>& paths) {
  const OptionalText path = path_of(symbol, paths);
  return path && utils::is_test_path(*path);
}

// The name matches first, then the nearest vectors, each symbol once; test code left out when asked.
std::vector<models::Symbol> merged_shortlist(storage::Repository& repository,
                                             std::vector<models::Symbol> named,
                                             std::vector<models::Symbol> nearest, bool source_only,
                                             std::size_t most) {
  std::vector<models::Symbol> all = std::move(named);
  all.insert(all.end(), std::make_move_iterator(nearest.begin()), std::make_move_iterator(nearest.end()));
  const std::unordered_map<std::int64_t, std::string> paths =
      source_only ? repository.get_file_paths_batch(all) : std::unordered_map<std::int64_t, std::string>{};
  std::vector<models::Symbol> merged;
  std::unordered_set<std::int64_t> seen;
  for (models::Symbol& symbol : all) {
    if (merged.size() >= most) break;
    if (symbol.id() && !seen.insert(*symbol.id()).second) continue;
    if (source_only && in_tests(symbol, paths)) continue;
    merged.push_back(std::move(symbol));
  }
  return merged;
}

Json page_of(const std::vector<const models::Symbol*>& ordered,
             const std::unordered_map<std::int64_t, std::string>& paths, std::int64_t limit,
             std::int64_t offset) {
  Json results = Json::array();
  const auto first = std::min(ordered.size(), static_cast<std::size_t>(offset));
  const auto last =
      std::min(ordered.size(), first + static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  for (std::size_t i = first; i < last; ++i) {
    results.push_back(replyforms::build_symbol_search_result(*ordered[i], path_of(*ordered[i], paths)));
  }
  return results;
}

// Without vectors to compare, the keyword symbol search answers, so that the caller still gets names.
Json keyword_answer(storage::Repository& repository, std::string_view query,
                    std::vector<models::Symbol> named, std::int64_t limit, std::int64_t offset,
                    const Resolved& options, std::string note) {
  std::vector<std::string> patterns;
  for (std::string_view word : text::split(query)) {
    if (word.size() >= 3) patterns.push_back("%" + std::string(word) + "%");
  }
  std::vector<models::Symbol> found;
  if (!patterns.empty()) {
    found =
        repository
            .search_symbols(patterns, "", std::max<std::int64_t>(limit, 0) + offset, 0, options.source_only)
            .items;
  }
  const std::vector<models::Symbol> shortlist =
      merged_shortlist(repository, std::move(named), std::move(found), options.source_only,
                       static_cast<std::size_t>(std::max<std::int64_t>(limit, 0) + offset));
  const std::unordered_map<std::int64_t, std::string> paths = repository.get_file_paths_batch(shortlist);
  std::vector<const models::Symbol*> ordered;
  for (const models::Symbol& symbol : shortlist) ordered.push_back(&symbol);
  Json result = empty_result(query);
  result["results"] = page_of(ordered, paths, limit, offset);
  result["total"] = ordered.size();
  return with_note(std::move(result), std::move(note));
}

}  // namespace

std::string _id_of(const CandidateIds& ids, const models::Symbol& symbol) {
  for (const auto& [label, candidate] : ids) {
    if (candidate == &symbol) return label;
  }
  return {};
}

Json handle_search_semantic(storage::Repository& repository, std::string_view query,
                            const std::optional<std::vector<double>>& query_embedding,
                            engines::EmbeddingEngine* embedding_engine, std::int64_t limit,
                            const engines::DecisionClient* decision_client, const SemanticOptions& asked) {
  if (text::strip(query).empty()) return empty_result(query);
  // Test code repeats the words of what it tests and would crowd it out; a question about tests
  // keeps it.
  const Resolved options{asked.source_only.value_or(!speaks_of_tests(query)), asked.offset};
  const std::int64_t offset = std::max<std::int64_t>(options.offset, 0);
  const std::int64_t wanted = std::max<std::int64_t>(limit, 0) + offset;
  std::vector<models::Symbol> named = name_matches(repository, query, options.source_only);
  if (!query_embedding || embedding_engine == nullptr) {
    return keyword_answer(repository, query, std::move(named), limit, offset, options,
                          "semantic search needs an embedding engine; none is available here; these are "
                          "the keyword symbol search's answers.");
  }
  const std::string model_name = embedding_engine->backend_name();
  std::vector<models::Symbol> nearest = repository.search_symbols_by_embedding(
      *query_embedding, model_name,
      std::min(std::max(wanted, _SEMANTIC_SHORTLIST) * (options.source_only ? kSourceOnlyWidening : 1),
               kMostCandidates));
  if (nearest.empty()) {
    return keyword_answer(repository, query, std::move(named), limit, offset, options,
                          "no symbol embeddings for backend '" + model_name +
                              "'; these are the keyword symbol search's answers.");
  }
  const std::vector<models::Symbol> shortlist =
      merged_shortlist(repository, std::move(named), std::move(nearest), options.source_only,
                       static_cast<std::size_t>(std::max(wanted, _SEMANTIC_SHORTLIST)));
  // Fetched for the whole shortlist before any rerank, which may bring any candidate forward.
  const std::unordered_map<std::int64_t, std::string> paths = repository.get_file_paths_batch(shortlist);

  std::vector<const models::Symbol*> ordered;
  ordered.reserve(shortlist.size());
  for (const models::Symbol& candidate : shortlist) ordered.push_back(&candidate);
  std::optional<std::string> note;
  std::optional<Json> decisions;
  if (decision_client != nullptr && decision_client->feature_enabled("search_rerank")) {
    Reranked reranked = rerank(query, shortlist, *decision_client);
    if (reranked.ordered) ordered = std::move(*reranked.ordered);
    note = std::move(reranked.note);
    decisions = std::move(reranked.decisions);
  }

  Json result = {{"action", "semantic"},
                 {"query", std::string(query)},
                 {"results", page_of(ordered, paths, limit, offset)},
                 {"total", ordered.size()},
                 {"backend", model_name}};
  if (offset > 0) result["offset"] = offset;
  if (note) result["note"] = std::move(*note);
  if (decisions) result["decisions"] = std::move(*decisions);
  return result;
}

}  // namespace halvet_mordane::actiondesk
