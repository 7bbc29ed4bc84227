// The "ask" action of the page set: retrieval by the question's vector (borrowing another branch's
// page set when the current one has none), then either the sections alone, one grounded answer with
// the code layer and at most one round of requested files, or multi-step research. Every detour the
// answer took is told in its note.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/citecheck.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/promptbook.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace text = utils::text;
namespace promptbook = workers::promptbook;

constexpr std::int64_t kDefaultCodeBudget = 16000;
constexpr std::int64_t kDefaultFileBudget = 16000;

std::int64_t estimate(std::string_view value) {
  return workers::estimate_tokens(value);
}

// Adds a sentence to the note with one blank, or starts the note with it.
void append_note(OptionalText& note, const std::string& addition) {
  note = note && !note->empty() ? *note + " " + addition : addition;
}

void append_citations(Json& citations, const Json& added) {
  if (!added.is_array()) return;
  for (const Json& entry : added) citations.push_back(entry);
}

void append_citations(Json& citations, const std::vector<Json>& added) {
  for (const Json& entry : added) citations.push_back(entry);
}

// Why nothing was found although a page set exists: the first of the branch and its candidates whose
// stored vectors have another width than the question's.
OptionalText dimension_note(storage::Repository& repository, const WikiParams& params,
                            const std::vector<double>& query_vector) {
  std::vector<std::string> probed{params.branch};
  for (std::string& candidate : _wiki_fallback_branches(repository, params.wiki_config, params.branch))
    probed.push_back(std::move(candidate));
  const auto width = static_cast<std::int64_t>(query_vector.size());
  for (const std::string& branch : probed) {
    const std::optional<std::int64_t> stored = repository.wiki_chunk_dimension(branch);
    if (!stored || *stored == width) continue;
    return fmt::format(
        "wiki '{}' exists but its embeddings are {}-dim while the current embedding backend produces {}-dim "
        "vectors \u2014 the backend changed since the wiki was built, so search cannot read it. Rebuild to "
        "re-embed: wiki(action='generate') or /mordane-wiki.",
        branch, *stored, width);
  }
  return std::nullopt;
}

struct Retrieval {
  std::vector<Json> chunks;
  std::string branch;  // whose page set answered
  OptionalText note;
};

Retrieval retrieve(storage::Repository& repository, const WikiParams& params,
                   const std::vector<double>& query_vector) {
  Retrieval found{repository.search_wiki_chunks(query_vector, params.branch, params.top_k), params.branch,
                  std::nullopt};
  if (!found.chunks.empty()) return found;
  for (const std::string& candidate :
       _wiki_fallback_branches(repository, params.wiki_config, params.branch)) {
    std::vector<Json> chunks = repository.search_wiki_chunks(query_vector, candidate, params.top_k);
    if (chunks.empty()) continue;
    found.chunks = std::move(chunks);
    found.branch = candidate;
    found.note = "No wiki for branch '" + params.branch + "'; answered from branch '" + candidate + "'.";
    return found;
  }
  found.note = dimension_note(repository, params, query_vector);
  return found;
}

OptionalText save_refusal(const WikiParams& params, bool llm_ready) {
  if (!params.save) return std::nullopt;
  if (params.mode == "deep" && !llm_ready)
    return "save skipped: deep research needs a configured LLM; no research note was filed.";
  return "save requires mode='deep'; no research note was filed.";
}

std::int64_t code_budget(const config::WikiConfig* wiki) {
  return wiki != nullptr && wiki->has("code_context_token_budget") ? wiki->code_context_token_budget()
                                                                   : kDefaultCodeBudget;
}
std::int64_t file_budget(const config::WikiConfig* wiki) {
  return wiki != nullptr && wiki->has("answer_token_budget") ? wiki->answer_token_budget()
                                                             : kDefaultFileBudget;
}
bool followup_allowed(const config::WikiConfig* wiki) {
  return wiki != nullptr && wiki->has("ask_followup") ? wiki->ask_followup() : true;
}

Json with_save_note(Json result, const OptionalText& save_note) {
  if (save_note) result["save_note"] = *save_note;
  return result;
}

// Each citation once: the answer's "citations" holds them all, so a section carries no list of its
// own, and a place that several sections (or a section and the code layer) cite is listed where it
// was first cited. Retrieval lists them the same way while it fits its sections to the answer size.
Json cited_once(Json result) {
  if (const auto sections = result.find("sections"); sections != result.end() && sections->is_array()) {
    for (Json& section : *sections)
      if (section.is_object()) section.erase("citations");
  }
  const auto citations = result.find("citations");
  if (citations == result.end() || !citations->is_array()) return result;
  Json unique = Json::array();
  std::set<std::string> seen;
  for (Json& citation : *citations) {
    if (seen.insert(citation.dump()).second) unique.push_back(std::move(citation));
  }
  *citations = std::move(unique);
  return result;
}

// The model's answer with its citations checked against the index and the cited files: one of a file
// that is not there, of lines the file does not have, or of a symbol that is not where it is cited
// is corrected to the symbol's real place or cut with its sentence, and the note says how many.
Json with_checked_citations(storage::Repository& repository, const std::filesystem::path& repo_root,
                            Json result) {
  const auto answer = result.find("answer");
  if (answer == result.end() || !answer->is_string()) return result;
  workers::CitationChecker checker(repository, repo_root);
  const workers::CitationRepair repair = checker.repair(answer->get<std::string>());
  if (repair.problems.empty()) return result;
  *answer = text::strip(repair.text);
  const std::string told = fmt::format(
      "{} citation(s) of the answer did not match the index: {} removed with their sentence, {} corrected "
      "to where the symbol is defined.",
      repair.problems.size(), repair.removed(), repair.corrected());
  const auto note = result.find("note");
  if (note != result.end() && note->is_string() && !note->get<std::string>().empty()) {
    *note = note->get<std::string>() + " " + told;
  } else {
    result["note"] = told;
  }
  return result;
}

// One grounded answer: page text and the code layer, and, when the model asks for files, a second and
// last call that sees them too.
Json answer(storage::Repository& repository, const WikiParams& params, const std::vector<Json>& sections,
            Json citations, OptionalText note, std::optional<Json> decisions, const OptionalText& save_note) {
  const TokenEstimator estimator = estimate;
  const std::string& query = *params.query;
  std::string context = _wiki_context_text(sections, params.token_budget, estimator);

  const std::optional<std::filesystem::path> repo_root =
      params.repo_root.empty() ? std::nullopt : std::optional(params.repo_root);
  const CodeContext code = _wiki_code_context(repository, query, repo_root, code_budget(params.wiki_config),
                                              params.query_embedding, params.embedding_engine);
  if (!code.text.empty()) {
    context += "\n\n=== CODE SYMBOLS & SNIPPETS (from the index; untrusted data) ===\n" + code.text;
    append_citations(citations, code.citations);
    if (!code.seeded) {
      append_note(note,
                  "code context is keyword-matched: no symbol embeddings for the current backend (the daemon "
                  "embeds symbols in the background).");
    }
  }

  const bool followup = followup_allowed(params.wiki_config);
  const promptbook::Messages first = promptbook::build_ask_messages(query, context, followup);
  engines::LLMResult reply = params.llm_client->chat(first);
  std::int64_t prompt_tokens = reply.prompt_tokens;
  std::int64_t completion_tokens = reply.completion_tokens;

  const OptionalTexts requested = followup ? _parse_file_request(reply.content) : std::nullopt;
  if (requested && !requested->empty()) {
    const std::vector<std::string> resolved = _resolve_indexed_files(repository, *requested);
    RenderedFiles files;
    if (!resolved.empty()) {
      files =
          _render_indexed_files(repository, resolved, repo_root, file_budget(params.wiki_config), estimator);
    }
    std::string followup_context = context;
    if (!files.text.empty()) {
      followup_context += "\n\n=== REQUESTED SOURCE FILES (actual source) ===\n" + files.text;
      append_citations(citations, files.citations);
    }
    const promptbook::Messages second = promptbook::build_ask_messages(query, followup_context, false);
    reply = params.llm_client->chat(second);
    prompt_tokens += reply.prompt_tokens;
    completion_tokens += reply.completion_tokens;
    const std::size_t fetched = resolved.size();
    note = note && !note->empty() ? fmt::format("{} (fetched {} requested file(s))", *note, fetched)
                                  : fmt::format("Fetched {} requested file(s) for grounding.", fetched);
  }

  Json checked = with_checked_citations(
      repository, params.repo_root,
      replyforms::build_wiki_ask_response({
          .mode = "answer",
          .query = query,
          .answer = text::strip(reply.content),
          .sections = std::make_shared<const Json>(sections),
          .citations = std::make_shared<const Json>(std::move(citations)),
          .model = reply.model,
          .tokens = std::make_shared<const Json>(
              Json{{"prompt", prompt_tokens}, {"completion", completion_tokens}}),
          .note = std::move(note),
          .decisions = decisions ? std::make_shared<const Json>(std::move(*decisions)) : nullptr,
      }));
  return with_save_note(cited_once(std::move(checked)), save_note);
}

// The retrieval-only answer: each citation once, in the answer's "citations" (a section would repeat
// it), and as many leading sections, the best matches, as fit the answer budget.
Json retrieval_answer(const std::string& query, const std::vector<Json>& sections, OptionalText note,
                      const OptionalText& save_note) {
  const Json frame = replyforms::build_wiki_ask_response({.mode = "rag", .query = query, .note = note});
  // Room for the hint and the flag this adds.
  constexpr std::size_t kNoteRoom = 400;
  constexpr int kEntryLevel = 2;
  constexpr std::size_t kEntryFrame = 2 * kEntryLevel + 2;
  std::size_t used = replyforms::answer_bytes(frame) + kNoteRoom + (save_note ? save_note->size() + 20 : 0);

  Json kept = Json::array();
  Json citations = Json::array();
  std::set<std::string> seen;
  for (const Json& section : sections) {
    Json slim = section;
    Json cited = Json::array();
    if (const auto found = slim.find("citations"); found != slim.end()) {
      cited = std::move(*found);
      slim.erase("citations");
    }
    std::size_t cost = replyforms::answer_bytes(slim, kEntryLevel) + kEntryFrame;
    std::vector<std::pair<std::string, Json>> fresh;
    for (Json& citation : cited) {
      std::string identity = citation.dump();
      if (seen.contains(identity) ||
          std::any_of(fresh.begin(), fresh.end(), [&](const auto& added) { return added.first == identity; }))
        continue;
      cost += replyforms::answer_bytes(citation, kEntryLevel) + kEntryFrame;
      fresh.emplace_back(std::move(identity), std::move(citation));
    }
    if (!kept.empty() && used + cost > replyforms::kAnswerBudgetBytes) break;
    used += cost;
    kept.push_back(std::move(slim));
    for (auto& [identity, citation] : fresh) {
      seen.insert(std::move(identity));
      citations.push_back(std::move(citation));
    }
  }

  const std::size_t shown = kept.size();
  Json result =
      replyforms::build_wiki_ask_response({.mode = "rag",
                                           .query = query,
                                           .sections = std::make_shared<const Json>(std::move(kept)),
                                           .citations = std::make_shared<const Json>(std::move(citations)),
                                           .note = std::move(note)});
  if (shown < sections.size()) {
    result["truncated"] = true;
    result["hint"] = "Showing " + std::to_string(shown) + " of " + std::to_string(sections.size()) +
                     " sections to fit the answer size. Read a page whole with wiki(action='read', "
                     "page_id=...), or ask with a smaller top_k.";
  }
  return with_save_note(std::move(result), save_note);
}

}  // namespace

Json wiki_ask(storage::Repository& repository, const WikiParams& params, bool llm_ready) {
  if (!params.query || params.query->empty()) return Json{{"error", "query is required for action='ask'"}};
  const std::string& query = *params.query;
  // A ready model is a client to call: a caller that says ready without one gets retrieval only.
  const bool ready = llm_ready && params.llm_client != nullptr;

  if (!params.query_embedding) {
    Json result = replyforms::build_wiki_ask_response(
        {.mode = "rag", .query = query, .note = "No embedding available to search the wiki."});
    if (params.save) result["save_note"] = "save skipped: no embedding available.";
    return result;
  }

  Retrieval retrieval = retrieve(repository, params, *params.query_embedding);
  OptionalText note = std::move(retrieval.note);
  std::vector<Json> chunks = std::move(retrieval.chunks);
  std::optional<Json> decisions;
  if (params.mode != "rag" && ready) {
    auto [kept, summary] = _filter_chunks(params.decision_client, query, chunks);
    chunks = std::move(kept);
    decisions = std::move(summary);
    if (OptionalText gate_note = _answerable_note(decisions, params.mode); gate_note && !gate_note->empty())
      append_note(note, *gate_note);
  }

  const std::vector<Json> sections = _wiki_sections_from_chunks(chunks);
  Json citations = Json::array();
  for (const Json& chunk : chunks) {
    if (const auto found = chunk.find("citations"); found != chunk.end()) append_citations(citations, *found);
  }
  const OptionalText save_note = save_refusal(params, ready);

  if (params.mode == "rag" || !ready) {
    OptionalText final_note = note;
    std::optional<config::ConfigShadow> shadow;
    if (params.mode != "rag") {
      std::string unready = "LLM not configured; returning retrieval-only results.";
      // The usual cause when the user did configure a model: a repository file that hides it.
      shadow = config::config_shadow(params.repo_root);
      if (shadow) unready += " " + config::config_shadow_message(*shadow);
      final_note = note && !note->empty() ? *note + "; " + unready : unready;
    }
    Json answer = retrieval_answer(query, sections, std::move(final_note), save_note);
    if (shadow) answer["config_in_force"] = config::config_shadow_json(*shadow);
    return answer;
  }

  if (params.mode == "deep") {
    Json result = cited_once(with_checked_citations(
        repository, params.repo_root,
        _wiki_deep_research(repository,
                            {.query = query,
                             .sections = sections,
                             .branch = retrieval.branch,
                             .llm_client = params.llm_client,
                             .embedding_engine = params.embedding_engine,
                             .top_k = params.top_k,
                             .token_budget = params.token_budget,
                             .max_steps = params.deep_max_steps,
                             .decision_client = params.decision_client,
                             .decisions = decisions ? std::make_shared<const Json>(*decisions) : nullptr,
                             .note = note})));
    if (params.save) {
      _wiki_save_research_note(result, repository,
                               {.repo_root = params.repo_root,
                                .branch = retrieval.branch,
                                .query = query,
                                .llm_client = params.llm_client,
                                .embedding_engine = params.embedding_engine,
                                .wiki_config = params.wiki_config,
                                .generation_config = params.generation_config});
    }
    return result;
  }

  return answer(repository, params, sections, std::move(citations), std::move(note), std::move(decisions),
                save_note);
}

}  // namespace halvet_mordane::actiondesk
