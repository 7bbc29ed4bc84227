// Sequence diagrams proposed by the chat model for the few pages that earn one, accepted only when
// they are long enough and their participants are grounded in the page's evidence.

#include <algorithm>
#include <exception>
#include <string>

#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/promptbook.h"

namespace halvet_mordane::workers {

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.pagesmith");
  return log;
}

const utils::regex::Regex& mermaid_block_re() {
  static const utils::regex::Regex pattern(R"(```mermaid\s*(.*?)```)", utils::regex::kDotall);
  return pattern;
}

// Arrows of one or two hyphens and one or two ">"; activation marks and async or lost-message arrows
// are not messages here.
const utils::regex::Regex& message_re() {
  static const utils::regex::Regex pattern(R"(([A-Za-z0-9_]+)\s*-+>>?\s*([A-Za-z0-9_]+))");
  return pattern;
}

const utils::regex::Regex& participant_re() {
  static const utils::regex::Regex pattern(R"(participant\s+([A-Za-z0-9_]+))");
  return pattern;
}

constexpr std::size_t kMinMessages = 3;

}  // namespace

const std::set<std::string, std::less<>> DiagramMaker::_GENERIC_ACTORS = {
    "actor",     "api",      "cache",      "callee", "caller",  "client", "database",
    "db",        "external", "filesystem", "git",    "handler", "llm",    "queue",
    "scheduler", "server",   "service",    "system", "user",    "worker",
};

bool DiagramMaker::_should_add_sequence(const PagePlan& plan) const {
  if (plan.level == "project") return plan.page_id == "architecture";
  if (plan.level == "flow") return true;
  if (plan.level == "module") return plan.importance == "high";
  return false;
}

std::optional<DiagramMaker::SequenceDiagram> DiagramMaker::_sequence_diagram(
    const PagePlan& plan, std::string_view grounding, std::pair<std::int64_t, std::int64_t>* spent) {
  if (_llm_client == nullptr) return std::nullopt;
  try {
    const promptbook::Messages messages =
        promptbook::build_sequence_diagram_messages(plan.title, plan.description, grounding);
    const engines::LLMResult reply = _llm_client->chat(messages, std::nullopt, _max_output_tokens);
    if (spent != nullptr) *spent = {reply.prompt_tokens, reply.completion_tokens};
    std::optional<std::string> diagram = _extract_mermaid_sequence(reply.content);
    if (!diagram || !_validate_sequence(*diagram, grounding)) return std::nullopt;
    return SequenceDiagram{std::move(*diagram), reply.prompt_tokens, reply.completion_tokens};
  } catch (const std::exception& error) {
    logger().warning("Sequence diagram for '%s' failed: %s", plan.page_id, error.what());
    return std::nullopt;
  }
}

std::optional<std::string> DiagramMaker::_extract_mermaid_sequence(std::string_view reply) {
  std::string text = utils::text::strip(reply);
  if (const auto block = mermaid_block_re().search(text)) {
    text = utils::text::strip(block->group(1));
  } else if (text.starts_with("```")) {
    text = _strip_code_fences(text);
  }
  if (!text.starts_with("sequenceDiagram")) return std::nullopt;
  return text;
}

bool DiagramMaker::_validate_sequence(std::string_view diagram, std::string_view grounding) const {
  if (diagram.find("sequenceDiagram") == std::string_view::npos) return false;
  const std::vector<std::vector<std::string>> messages = message_re().findall_groups(diagram);
  if (messages.size() < kMinMessages) return false;

  std::set<std::string> participants;
  for (const std::string& name : participant_re().findall(diagram)) participants.insert(name);
  for (const std::vector<std::string>& message : messages) {
    participants.insert(message.at(0));
    participants.insert(message.at(1));
  }
  const std::string evidence = utils::text::lower(grounding);
  const auto known = std::count_if(participants.begin(), participants.end(), [&](const std::string& name) {
    const std::string lowered = utils::text::lower(name);
    return _GENERIC_ACTORS.contains(lowered) || evidence.find(lowered) != std::string::npos;
  });
  // Three fifths of the participants, fractions dropped, and never fewer than one.
  const std::size_t needed = std::max<std::size_t>(1, participants.size() * 3 / 5);
  return static_cast<std::size_t>(known) >= needed;
}

}  // namespace halvet_mordane::workers
