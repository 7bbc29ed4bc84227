// The `wiki` tool of the standalone server. Unlike the daemon's worker, which hands a build to a
// background task of its own (through `wiki_generate`), the standalone server does everything inside
// the call: a "generate" answers once the whole build has ended. The call runs on a worker thread, so
// none of it holds the event loop.

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/actiondesk/named_params.h"
#include "halvet_mordane/agentport.h"
#include "halvet_mordane/agentport/arguments.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/vcskit.h"

namespace halvet_mordane::agentport {

namespace {

bool truthy_argument(const Json& arguments, const char* name) {
  return arguments.contains(name) && utils::pyjson::truthy(arguments.at(name));
}

// The branch the agent named, stripped of remote and ref prefixes; else the repository's default
// branch as git reports it, used unchanged.
std::string resolve_branch(const actiondesk::NamedParams& named, const std::filesystem::path& repo_root) {
  if (std::optional<std::string> given = utils::normalize_branch_name(named.optional_text("branch"))) {
    return *given;
  }
  std::string detected = utils::get_default_branch(repo_root);
  return detected.empty() ? std::string("main") : detected;
}

}  // namespace

Json Agentport::_handle_wiki(const Json& arguments) {
  if (!repo_root) {
    Json result = Json::object();
    result["error"] = "repo_root is required for the wiki tool";
    return result;
  }
  _ensure_wiki_components();
  const actiondesk::NamedParams named(arguments, "wiki");
  // Only a missing action means "status": a null one is a request for no action, refused like any
  // action that is not a text, as the server's other tools refuse it.
  const std::string action = action_of(arguments, "status");

  actiondesk::WikiParams params;
  params.repo_root = *repo_root;
  params.branch = resolve_branch(named, *repo_root);
  params.wiki_dir = *repo_root / "memory" / "lorebook" / utils::sanitize_branch_name(params.branch);
  params.query = named.optional_text("query");
  params.mode = named.text("mode");
  if (action == "ask" && truthy_argument(arguments, "query")) {
    params.query_embedding = _embedding_engine()->embed_single(*params.query);
  }
  const std::int64_t top_k = named.integer("top_k", 0);
  params.top_k = top_k != 0 ? top_k : _global_config()->wiki.retrieval_top_k();
  params.llm_client = _llm_client();
  params.embedding_engine = _embedding_engine();
  params.decision_client = _decision_client();
  params.token_budget = named.integer("token_budget");
  params.page_id = named.optional_text("page_id");
  params.limit = named.integer("limit");
  params.offset = named.integer("offset");
  params.force = truthy_argument(arguments, "force");
  params.wiki_config = &_global_config()->wiki;
  params.generation_config = &_global_config()->generation;
  params.deep_max_steps = _global_config()->wiki.deep_research_max_steps();
  params.save = truthy_argument(arguments, "save");
  params.replan = truthy_argument(arguments, "replan");
  params.content = named.optional_text("content");
  if (action == "generate" && wiki_generate) return wiki_generate(params);
  Json result = actiondesk::handle_wiki(repository, action, params);
  if (action == "status" && wiki_build_status && result.is_object()) wiki_build_status(params.branch, result);
  return result;
}

}  // namespace halvet_mordane::agentport
