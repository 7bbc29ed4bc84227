#pragma once

// The chat messages the page-set builder, its planner, its lint and the ask path send to the model.
// Every builder returns a system message followed by a user message. Repository, index and model text
// is data inside these prompts, never instructions: each builder embeds it through
// `neutralize_markers`, so a line of that text that looks like a block's end marker cannot close the
// block early and pass what follows off as the prompt's own words.
//
// Pure functions of their arguments: no state, no I/O, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/engines/llm.h"

namespace halvet_mordane::workers::promptbook {

using Messages = std::vector<engines::ChatMessage>;

// The system prompts that stand as fixed constants because their callers name them.
extern const std::string_view STRUCTURE_PLAN_SYSTEM_PROMPT;
extern const std::string_view LINT_SYSTEM_PROMPT;

// `text` with every line that could pass for a block's end marker ("=== END ...", after any leading
// blanks, in any letter case) prefixed so that it no longer can. Other lines are unchanged.
std::string neutralize_markers(std::string_view text);

// Business context of a repository as one strict JSON object, from `summary` (README plus component
// and symbol facts). `steering`, when non-empty, leads the user message as owner guidance.
Messages build_business_context_messages(std::string_view summary,
                                         const std::optional<std::string>& steering = std::nullopt);

// The arguments of one page body request; callers name them, e.g.
// build_page_messages({.title = ..., .level = ..., .grounding = ...}).
struct PageRequest {
  std::string title;
  std::string level;
  std::string description;
  std::string grounding;                               // the page's evidence text
  bool has_diagram = false;                            // the build adds diagrams to this page
  std::int64_t min_citations = 0;                      // distinct source files to cite; below 1 asks none
  std::string aspect;                                  // section-contract key: page id or level
  std::optional<std::vector<std::string>> avoid = {};  // identifiers that do not resolve
  std::optional<std::string> prior_prose = {};         // stored body to revise; absent or empty: fresh
  std::optional<std::string> steering = {};            // owner guidance; absent or empty: none
};

Messages build_page_messages(const PageRequest& request);

// One Mermaid sequence diagram for a page, grounded in `grounding`.
Messages build_sequence_diagram_messages(std::string_view title, std::string_view description,
                                         std::string_view grounding);

// A module page plan of at most `max_pages` pages over the repository `structure` summary.
Messages build_structure_plan_messages(std::string_view structure, std::int64_t max_pages,
                                       const std::optional<std::string>& steering = std::nullopt);

// Cross-page contradictions and duplications among the page summaries of `digest_block`.
Messages build_lint_messages(std::string_view digest_block);

// A grounded answer to `question` over `context`; with `allow_file_requests` the model may instead
// reply with only {"need_files": [...]}.
Messages build_ask_messages(std::string_view question, std::string_view context,
                            bool allow_file_requests = false);

// One deep-research step: fold `context` into `prior_findings` and propose the next query or DONE.
Messages build_deep_followup_messages(std::string_view question, std::string_view context,
                                      std::string_view prior_findings);

// The final structured answer to `question` from the accumulated `findings`.
Messages build_deep_synthesis_messages(std::string_view question, std::string_view findings);

}  // namespace halvet_mordane::workers::promptbook
