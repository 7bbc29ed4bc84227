// The entry of the `wiki` tool: every action on a branch's documentation page set passes through here.
// Reading actions (status, list, read, export, lint, ask) need only the index and the page-set
// directory; a build and the agent's own page writing need the embedding engine and both
// configuration sections. Refusals come back as result objects, and so do a page set another writer
// holds and an answer whose model call failed, since the agent can act on their reasons; other
// failures of the index, the builder or a model call leave as errors for the serving layer to report.

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/actiondesk/wikipages.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/replyforms/members.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagesmith.h"

namespace halvet_mordane::actiondesk {

namespace {

using config::WikiConfig;

constexpr std::string_view kToolName = "wiki";
constexpr std::string_view kGenerateUnavailable =
    "generate requires the embedding engine and configuration; use the daemon (it runs generation in the "
    "background).";
constexpr std::string_view kAgentUnavailable =
    "wiki agent actions require the embedding engine and configuration";
constexpr std::string_view kKnownActions =
    "ask, generate, status, list, read, export, lint, plan, page_context, save_page";

// A switch of the wiki section, or its fallback when the caller has no section. The fallbacks equal
// the section's own defaults, so a caller without configuration behaves as one with the defaults.
bool wiki_switch(const WikiConfig* wiki, bool (WikiConfig::*read)() const, bool fallback) {
  return wiki != nullptr ? (wiki->*read)() : fallback;
}

workers::LintScope lint_scope(const WikiConfig* wiki) {
  return workers::LintScope{.steering_enabled = wiki_switch(wiki, &WikiConfig::steering, true),
                            .include_tests = wiki_switch(wiki, &WikiConfig::include_tests, false)};
}

Json error_object(std::string message) {
  return Json{{"error", std::move(message)}};
}

Json unavailable(std::string_view message) {
  replyforms::Members result(2);
  result.add("status", "unavailable");
  result.add("message", message);
  return result.take();
}

bool has_models_and_configuration(const WikiParams& params) {
  return params.embedding_engine != nullptr && params.wiki_config != nullptr &&
         params.generation_config != nullptr;
}

bool is_blank(const OptionalText& value) {
  return !value || value->empty();
}

Json member_or_null(const Json& row, std::string_view key) {
  const auto found = row.find(key);
  return found != row.end() ? *found : Json(nullptr);
}

OptionalText optional__row_text(const Json& row, std::string_view key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? OptionalText(found->get<std::string>()) : std::nullopt;
}

OptionalTexts texts_member(const Json& row, std::string_view key) {
  const auto found = row.find(key);
  if (found == row.end() || !found->is_array()) return std::nullopt;
  return found->get<std::vector<std::string>>();
}

// The skip answer when builds are kept to the default branch and `branch` is another one; nothing
// when the branch may be written.
std::optional<Json> default_branch_skip(const WikiParams& params) {
  if (!wiki_switch(params.wiki_config, &WikiConfig::default_branch_only, true)) return std::nullopt;
  std::string default_branch = utils::get_default_branch(params.repo_root);
  if (default_branch.empty()) default_branch = "main";
  if (params.branch == default_branch) return std::nullopt;
  return wiki_default_branch_skip(params.branch, default_branch);
}

// --- actions ----------------------------------------------------------------------------------------------

// One call of the entry, as every action receives it.
struct WikiCall {
  storage::Repository& repository;
  std::string_view action;
  const WikiParams& params;
  bool llm_ready;
};

Json wiki_status(const WikiCall& call) {
  storage::Repository& repository = call.repository;
  const WikiParams& params = call.params;
  const std::vector<Json> pages = repository.get_wiki_pages(params.branch);
  const std::optional<Json> state = repository.get_wiki_state(params.branch);

  const std::set<std::string> documentable =
      workers::coverage_surface(repository, params.repo_root, lint_scope(params.wiki_config)).first;
  const std::set<std::string> documented = workers::documented_source_paths(pages);
  const auto covered = static_cast<std::int64_t>(
      std::count_if(documented.begin(), documented.end(),
                    [&](const std::string& path) { return documentable.contains(path); }));
  const auto total_sources = static_cast<std::int64_t>(documentable.size());
  const double coverage_pct =
      total_sources > 0 ? utils::text::round_half_even(
                              static_cast<double>(covered) * 100.0 / static_cast<double>(total_sources), 1)
                        : 0.0;

  replyforms::WikiStatusFields fields;
  fields.built = !pages.empty();
  fields.branch = params.branch;
  fields.enabled = wiki_switch(params.wiki_config, &WikiConfig::enabled, false);
  fields.configured = call.llm_ready;
  fields.pages = static_cast<std::int64_t>(pages.size());
  fields.files_covered = covered;
  fields.total_sources = total_sources;
  fields.coverage_pct = coverage_pct;
  if (state) {
    fields.last_built = optional__row_text(*state, "last_built_at");
    fields.model = optional__row_text(*state, "model");
  }
  fields.stale_pages = _wiki_stale_pages(repository, pages, params.repo_root, params.wiki_config);
  Json result = replyforms::build_wiki_status_response(fields);
  // A build killed midway leaves only its start in the log; the serving layer's own record of a build
  // in this process, when it has one, replaces this.
  if (const std::optional<workers::InterruptedBuild> interrupted =
          workers::interrupted_build(params.wiki_dir)) {
    replyforms::Members build(3);
    build.add("state", "interrupted");
    build.add("started_at", interrupted->started_at);
    build.add("message",
              "The page-set build started at " + interrupted->started_at +
                  " never finished (its process ended midway). The next build resumes it: pages it wrote "
                  "are kept.");
    result["build"] = build.take();
  }
  add_config_shadow(result, params.repo_root);
  _add_next_steps(result, kToolName, "status");
  return result;
}

// The schema keeps `offset` at 0 or more and `limit` at 1 or more; a caller that passes anything else
// gets the window from the start, or an empty one, never a window counted from the end.
Json wiki_list(const WikiCall& call) {
  const WikiParams& params = call.params;
  const std::vector<Json> pages = call.repository.get_wiki_pages(params.branch);
  const auto total = static_cast<std::int64_t>(pages.size());
  const std::int64_t offset = std::max<std::int64_t>(params.offset, 0);
  const std::int64_t limit = std::max<std::int64_t>(params.limit, 0);
  const std::int64_t end = limit > std::numeric_limits<std::int64_t>::max() - offset
                               ? std::numeric_limits<std::int64_t>::max()
                               : offset + limit;

  Json items = Json::array();
  for (std::int64_t i = offset; i < std::min(end, total); ++i) {
    const Json& page = pages[static_cast<std::size_t>(i)];
    const Json source_files = member_or_null(page, "source_files");
    replyforms::Members item(7);
    item.add("page_id", member_or_null(page, "page_id"));
    item.add("title", member_or_null(page, "title"));
    item.add("level", member_or_null(page, "level"));
    item.add("importance", member_or_null(page, "importance"));
    item.add("parent_section", member_or_null(page, "parent_section"));
    item.add("source_files_count",
             source_files.is_array() ? static_cast<std::int64_t>(source_files.size()) : 0);
    item.add("generated_at", member_or_null(page, "generated_at"));
    items.push_back(item.take());
  }
  return replyforms::build_wiki_list_response(std::move(items), total, offset, total > end);
}

// The bytes one character of a text takes in an answer: the escaped forms of the JSON writer, which
// spells every character beyond ASCII as \uXXXX (two of them beyond the Basic Multilingual Plane).
std::size_t escaped_bytes(std::string_view utf8, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(utf8[at]);
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, utf8.size() - at);
  if (lead >= 0x80) return length == 4 ? 12 : 6;
  if (lead == '"' || lead == '\\' || lead == '\n' || lead == '\t' || lead == '\r') return 2;
  return lead < 0x20 ? 6 : 1;
}

struct PageSlice {
  std::string text;
  std::int64_t first = 0;  // characters before the slice
  std::int64_t end = 0;    // characters up to the slice's end
  std::int64_t total = 0;
};

// The characters of `content` from `offset` on that fit in `room` bytes of the answer: a page a model
// or an agent wrote can be megabytes, which no agent reads in one answer.
PageSlice page_slice(std::string_view content, std::int64_t offset, std::size_t room) {
  PageSlice slice;
  std::size_t at = 0;
  std::size_t start = content.size();
  std::size_t stop = content.size();
  std::size_t used = 0;
  for (std::int64_t index = 0; at < content.size(); ++index) {
    std::size_t length = 1;
    const std::size_t cost = escaped_bytes(content, at, length);
    if (index == offset) start = at;
    if (index >= offset && stop == content.size()) {
      // The first character always comes, so that reading on moves forward whatever the room.
      if (index > offset && used + cost > room) {
        stop = at;
        slice.end = index;
      }
      used += cost;
    }
    at += length;
    slice.total = index + 1;
  }
  if (stop == content.size()) slice.end = slice.total;
  slice.first = std::min(offset, slice.total);
  if (start < stop) slice.text.assign(content.substr(start, stop - start));
  return slice;
}

Json wiki_read(const WikiCall& call) {
  const WikiParams& params = call.params;
  if (is_blank(params.page_id)) return error_object("page_id is required for action='read'");
  const std::string& page_id = *params.page_id;
  const std::optional<Json> page = call.repository.get_wiki_page(params.branch, page_id);
  if (!page) return Json{{"error", "Wiki page not found: " + page_id}, {"page_id", page_id}};

  std::optional<std::string> content =
      PageSetFiles(params.repo_root, params.wiki_dir).read(row_text(*page, "rel_path"));
  replyforms::WikiReadFields fields;
  fields.page_id = row_text(*page, "page_id");
  fields.title = row_text(*page, "title");
  fields.content = content ? std::move(*content) : row_text(*page, "summary");
  fields.citations = std::make_shared<const Json>(member_or_null(*page, "citations"));
  fields.source_files = texts_member(*page, "source_files");
  fields.related_pages = texts_member(*page, "related_pages");
  const std::string content_text = std::move(fields.content);
  Json result = replyforms::build_wiki_read_response(std::move(fields));
  // The room the page text has is what the rest of the answer and the paging keys leave.
  constexpr std::size_t kPagingRoom = 400;
  const std::size_t frame = replyforms::answer_bytes(result) + kPagingRoom;
  const std::size_t room =
      replyforms::kAnswerBudgetBytes > frame ? replyforms::kAnswerBudgetBytes - frame : 0;
  PageSlice slice = page_slice(content_text, std::max<std::int64_t>(params.offset, 0), room);
  result["content"] = std::move(slice.text);
  if (slice.first > 0 || slice.end < slice.total) {
    const bool has_more = slice.end < slice.total;
    result["content_chars"] = slice.total;
    result["truncated"] = has_more;
    result["has_more"] = has_more;
    result["offset"] = slice.first;
    if (has_more) {
      result["hint"] = "Showing characters " + std::to_string(slice.first + 1) + "-" +
                       std::to_string(slice.end) + " of " + std::to_string(slice.total) +
                       ". Use offset=" + std::to_string(slice.end) + " to read on.";
    }
  }
  _add_next_steps(result, kToolName, "read");
  return result;
}

// "findings=3 by_severity={'high': 1, 'low': 2} llm_tier=False": each value in its printed form
// (texts quoted in single quotes, True/False, None), absent ones as 0, {} and False.
std::string lint_log_text(const Json& summary) {
  const auto value_or = [&](std::string_view key, Json fallback) {
    const auto found = summary.find(key);
    return found != summary.end() ? *found : fallback;
  };
  return "findings=" + utils::pyjson::repr(value_or("findings", 0)) +
         " by_severity=" + utils::pyjson::repr(value_or("by_severity", Json::object())) +
         " llm_tier=" + utils::pyjson::repr(value_or("llm_tier", false));
}

Json wiki_lint(const WikiCall& call) {
  const WikiParams& params = call.params;
  const workers::LintScope scope = lint_scope(params.wiki_config);
  workers::LintOptions options;
  if (call.llm_ready && wiki_switch(params.wiki_config, &WikiConfig::lint_llm, false)) {
    options.llm_client = params.llm_client;
  }
  options.steering_enabled = scope.steering_enabled;
  options.include_tests = scope.include_tests;
  options.decision_client = params.decision_client;
  Json result =
      workers::lint_wiki(call.repository, params.branch, params.wiki_dir, params.repo_root, options);

  const auto summary = result.find("summary");
  const Json no_summary = Json::object();
  workers::append_wiki_log(
      params.wiki_dir, "lint",
      lint_log_text(summary != result.end() && summary->is_object() ? *summary : no_summary));
  _add_next_steps(result, kToolName, "lint");
  return result;
}

Json wiki_generate(const WikiCall& call) {
  const WikiParams& params = call.params;
  if (std::optional<Json> skip = default_branch_skip(params)) return std::move(*skip);
  if (!has_models_and_configuration(params)) return unavailable(kGenerateUnavailable);
  std::optional<workers::WikiBuildResult> built;
  try {
    built = workers::build_wiki(call.repository, params.repo_root, params.branch, params.llm_client,
                                params.embedding_engine, *params.wiki_config, *params.generation_config,
                                workers::WikiBuildOptions{.force = params.force, .replan = params.replan});
  } catch (const workers::_WikiBusy& busy) {
    // Another build or agent save holds the page set: the agent retries later, as plan and save_page
    // tell it.
    return error_object(busy.what());
  }
  return wiki_build_answer(*built, params.repo_root);
}

Json wiki_agent_action(const WikiCall& call) {
  const WikiParams& params = call.params;
  const std::string_view action = call.action;
  // Plans and pages change the stored set; the grounding of one page only reads it.
  if (action != "page_context") {
    if (std::optional<Json> skip = default_branch_skip(params)) return std::move(*skip);
  }
  if (!has_models_and_configuration(params)) return unavailable(kAgentUnavailable);
  workers::Pagesmith builder(call.repository, params.repo_root, params.branch, params.llm_client,
                             params.embedding_engine, *params.wiki_config, *params.generation_config);
  if (action == "plan") return builder.plan_report(params.replan);
  if (action == "page_context") {
    if (is_blank(params.page_id)) return error_object("page_id is required for page_context");
    return builder.page_context(*params.page_id);
  }
  if (is_blank(params.page_id)) return error_object("page_id is required for save_page");
  return builder.save_agent_page(*params.page_id, params.content.value_or(""));
}

using Action = Json (*)(const WikiCall&);

// A model call that fails (the provider refuses, the network drops, the retries run out) is the
// answer's own failure, with a reason the agent can act on; only the retrieval mode needs no model.
Json wiki_ask(const WikiCall& call) {
  try {
    return wiki_ask(call.repository, call.params, call.llm_ready);
  } catch (const engines::LLMError& error) {
    Json result = error_object("The model call for the answer failed: " + std::string(error.what()) +
                               ". Retry later, or ask with mode='rag' for the wiki sections alone.");
    result["mode"] = call.params.mode;
    result["query"] = call.params.query ? Json(*call.params.query) : Json(nullptr);
    return result;
  }
}

Json wiki_export(const WikiCall& call) {
  return _wiki_export(call.repository, call.params.wiki_dir, call.params.branch, call.params.repo_root);
}

// In the order they are matched; names compare exactly, letter case included.
constexpr std::array<std::pair<std::string_view, Action>, 10> kActions{{
    {"status", wiki_status},
    {"list", wiki_list},
    {"read", wiki_read},
    {"ask", wiki_ask},
    {"lint", wiki_lint},
    {"export", wiki_export},
    {"generate", wiki_generate},
    {"plan", wiki_agent_action},
    {"page_context", wiki_agent_action},
    {"save_page", wiki_agent_action},
}};

}  // namespace

Json handle_wiki(storage::Repository& repository, std::string_view action, const WikiParams& params) {
  // Asked once per call, whatever the action: a client that is not configured is no client.
  const bool llm_ready = params.llm_client != nullptr && params.llm_client->is_configured();
  const WikiCall call{repository, action, params, llm_ready};
  for (const auto& [name, run] : kActions) {
    if (name == action) return run(call);
  }
  return error_object("Unknown action: " + std::string(action) +
                      ". Must be one of: " + std::string(kKnownActions));
}

}  // namespace halvet_mordane::actiondesk
