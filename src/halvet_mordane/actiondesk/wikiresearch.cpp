// Multi-step research over a branch's page set: each step lets the chat model fold the evidence into
// its findings and propose one more search, whose screened hits join the evidence; a last call writes
// the answer from the findings. Work already paid for is not thrown away: a step that fails after
// findings were gathered ends the research early, and a failed synthesis still returns the findings.

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/promptbook.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace text = utils::text;
namespace promptbook = workers::promptbook;

constexpr std::size_t kErrorChars = 200;
constexpr std::string_view kNextQuery = "NEXT_QUERY:";

std::int64_t estimate(std::string_view value) {
  return workers::estimate_tokens(value);
}

// The query after the first line that starts with the keyword (any case, leading blanks allowed);
// empty without one.
std::string next_query_of(std::string_view reply) {
  for (const std::string& line : text::splitlines(reply)) {
    const std::string stripped = text::strip(line);
    if (!text::upper(stripped).starts_with(kNextQuery)) continue;
    return text::strip(std::string_view(stripped).substr(stripped.find(':') + 1));
  }
  return {};
}

bool stops_research(const std::string& next_query) {
  return next_query.empty() || text::upper(next_query) == "DONE";
}

// A failure that ended the research early: the error as text, valid UTF-8 and short, never a trace.
std::string error_text(const std::exception& error) {
  return text::cp_cut(text::decode_utf8_replace(error.what()), kErrorChars);
}

// What must always escape: the caller's cancellation and exhausted memory.
bool must_propagate(const std::exception_ptr& error) {
  if (utils::aio::is_cancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The findings as whole step replies. The synthesis prompt carries them, so they are held to the
// token budget by dropping the oldest replies; the latest is always kept, however long.
class Findings {
 public:
  explicit Findings(std::int64_t token_budget) : token_budget_(token_budget) {}

  void add(std::string reply) {
    if (reply.empty()) return;
    replies_.push_back(std::move(reply));
    while (replies_.size() > 1 && estimate(text()) > token_budget_) replies_.pop_front();
  }
  bool empty() const { return replies_.empty(); }
  std::string text() const {
    return text::join(std::vector<std::string>(replies_.begin(), replies_.end()), "\n\n");
  }

 private:
  std::int64_t token_budget_;
  std::deque<std::string> replies_;
};

struct Research {
  std::vector<Json> sections;
  Json citations = Json::array();
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::optional<Json> decisions;
  std::optional<std::string> last_model;
  std::vector<std::string> notes;

  void add_sections(const std::vector<Json>& added) {
    for (const Json& section : added) {
      sections.push_back(section);
      const auto found = section.find("citations");
      if (found == section.end() || !found->is_array()) continue;
      for (const Json& entry : *found) citations.push_back(entry);
    }
  }
  void count(const engines::LLMResult& reply) {
    prompt_tokens += reply.prompt_tokens;
    completion_tokens += reply.completion_tokens;
    last_model = reply.model;
  }
};

// Runs one stage of a step. When it fails after findings were gathered, the reason is noted and
// nothing is returned, so the research stops and answers from what it has; with nothing gathered the
// error goes to the caller unchanged.
template <typename Stage>
auto attempt(Stage stage, const Findings& findings, Research& research, std::int64_t step, std::int64_t steps,
             std::string_view what) -> std::optional<decltype(stage())> {
  try {
    return stage();
  } catch (const std::exception& error) {
    if (findings.empty() || must_propagate(std::current_exception())) throw;
    research.notes.push_back(fmt::format(
        "deep research stopped at step {} of {}: {} failed ({}); the answer draws on the findings gathered "
        "before.",
        step, steps, what, error_text(error)));
    return std::nullopt;
  }
}

}  // namespace

Json _wiki_deep_research(storage::Repository& repository, const DeepResearchRequest& request) {
  const TokenEstimator estimator = estimate;
  const std::int64_t steps = std::max<std::int64_t>(1, request.max_steps);
  Research research;
  if (request.decisions) research.decisions = *request.decisions;
  research.add_sections(request.sections);
  Findings findings(request.token_budget);

  for (std::int64_t step = 1; step <= steps; ++step) {
    const std::string evidence = _wiki_context_text(research.sections, request.token_budget, estimator);
    const promptbook::Messages followup =
        promptbook::build_deep_followup_messages(request.query, evidence, findings.text());
    const std::optional<engines::LLMResult> reply =
        attempt([&] { return request.llm_client->chat(followup); }, findings, research, step, steps,
                "the follow-up chat call");
    if (!reply) break;
    research.count(*reply);
    const std::string reply_text = text::strip(reply->content);
    const std::string next_query = next_query_of(reply_text);
    findings.add(reply_text);
    if (stops_research(next_query) || request.embedding_engine == nullptr) break;

    const std::optional<engines::Embedding> vector =
        attempt([&] { return request.embedding_engine->embed_single(next_query); }, findings, research, step,
                steps, "embedding the follow-up query");
    if (!vector) break;
    const std::optional<std::vector<Json>> chunks =
        attempt([&] { return repository.search_wiki_chunks(*vector, request.branch, request.top_k); },
                findings, research, step, steps, "the follow-up search");
    if (!chunks) break;
    auto [kept, step_decisions] = _filter_chunks(request.decision_client, next_query, *chunks);
    research.decisions = _merge_decisions(research.decisions, step_decisions);
    research.add_sections(_wiki_sections_from_chunks(kept));
  }

  std::string answer;
  const promptbook::Messages synthesis =
      promptbook::build_deep_synthesis_messages(request.query, findings.text());
  try {
    const engines::LLMResult reply = request.llm_client->chat(synthesis);
    research.count(reply);
    answer = text::strip(reply.content);
  } catch (const std::exception& error) {
    if (findings.empty() || must_propagate(std::current_exception())) throw;
    research.notes.push_back(
        fmt::format("the synthesis call failed ({}); the answer is the research findings as gathered.",
                    error_text(error)));
    answer = findings.text();
  }

  std::optional<std::string> note = request.note;
  for (const std::string& sentence : research.notes) {
    note = note && !note->empty() ? *note + " " + sentence : sentence;
  }
  return replyforms::build_wiki_ask_response({
      .mode = "deep",
      .query = request.query,
      .answer = std::move(answer),
      .sections = std::make_shared<const Json>(std::move(research.sections)),
      .citations = std::make_shared<const Json>(std::move(research.citations)),
      .model = research.last_model,
      .tokens = std::make_shared<const Json>(
          Json{{"prompt", research.prompt_tokens}, {"completion", research.completion_tokens}}),
      .note = std::move(note),
      .decisions =
          research.decisions ? std::make_shared<const Json>(std::move(*research.decisions)) : nullptr,
  });
}

}  // namespace halvet_mordane::actiondesk
