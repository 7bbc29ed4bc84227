// The page sets an answer may come from besides the current branch's, and the filing of a research
// answer as a note page so that later questions retrieve it.

#include <set>
#include <string>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith.h"

namespace halvet_mordane::actiondesk {

// Candidates are tried in the order of the configuration, then main, then master, and the result
// keeps that order. With configured branches dev and main and current dev, dev is skipped, main is
// kept if the repository holds a wiki state for it, the second main is a duplicate, and master is
// looked up last. A null configuration leaves just the two default names.
std::vector<std::string> _wiki_fallback_branches(storage::Repository& repository,
                                                 const config::WikiConfig* wiki_config,
                                                 std::string_view current) {
  std::vector<std::string> candidates;
  if (wiki_config != nullptr) candidates = wiki_config->branches();
  candidates.emplace_back("main");
  candidates.emplace_back("master");

  std::vector<std::string> built;
  std::set<std::string, std::less<>> taken;
  for (const std::string& candidate : candidates) {
    // The insert stands last, so empty names and the current branch never enter the set; its false
    // second marks a repeat, which keeps a branch from being looked up or returned twice.
    if (candidate.empty() || candidate == current || !taken.insert(candidate).second) continue;
    if (repository.get_wiki_state(candidate)) built.push_back(candidate);
  }
  return built;
}

void _wiki_save_research_note(Json& result, storage::Repository& repository,
                              const ResearchNoteTarget& target) {
  // Set before any check, so each early return and a failed filing leave it false, with the reason
  // in save_note.
  result["saved"] = false;
  if (target.embedding_engine == nullptr || target.wiki_config == nullptr ||
      target.generation_config == nullptr) {
    result["save_note"] =
        "save skipped: requires the embedding engine and configuration (available via the daemon or "
        "standalone "
        "server).";
    return;
  }
  const auto answer = result.find("answer");
  if (answer == result.end() || !answer->is_string() ||
      utils::text::strip(answer->get<std::string>()).empty()) {
    result["save_note"] = "save skipped: empty answer.";
    return;
  }
  // Blankness is judged on the stripped text, but the answer is filed with its white space as it
  // stands.
  const std::string answer_text = answer->get<std::string>();

  std::vector<Json> citations;
  if (const auto found = result.find("citations"); found != result.end() && found->is_array()) {
    citations.assign(found->begin(), found->end());
  }
  std::optional<std::string> model;
  if (const auto found = result.find("model"); found != result.end() && found->is_string()) {
    model = found->get<std::string>();
  }

  try {
    workers::Pagesmith builder(repository, target.repo_root, target.branch, target.llm_client,
                               target.embedding_engine, *target.wiki_config, *target.generation_config);
    Json saved_page = builder.file_research_note(target.query, answer_text, citations, model);
    result["saved_page"] = std::move(saved_page);
    // Turned true after the filing has returned, so an exception above cannot leave a result that
    // claims to be saved.
    result["saved"] = true;
  } catch (const std::exception& error) {
    if (utils::aio::is_cancellation(std::current_exception())) throw;
    // The answer stands whatever became of its filing; the reason travels with it.
    result["save_note"] = "save failed: " + utils::text::decode_utf8_replace(error.what());
  }
}

}  // namespace halvet_mordane::actiondesk
