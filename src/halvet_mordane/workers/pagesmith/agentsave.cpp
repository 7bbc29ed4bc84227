// The agent page save: one page an outside agent wrote, stored through the same path as a model-written
// page (citation check, page file, row with its source-hash stamp, embedded chunks, digest), followed by
// the stale mark on the synthesis pages and a refresh of README.md, manifest.json and the build state.

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"

namespace halvet_mordane::workers {

using pagesmith_detail::logger;

namespace {

constexpr std::string_view kAgentModel = "agent-session";
constexpr std::string_view kStaleMark = R"({"__stale__": "pending"})";

PageJson error_result(std::string message) {
  PageJson result = PageJson::object();
  result["error"] = std::move(message);
  return result;
}

PageJson not_in_plan(std::string_view page_id) {
  return error_result("page '" + std::string(page_id) + "' is not in the current plan");
}

// Lists at most this many failed citations in the message; the "invalid_citations" list has them all.
constexpr std::size_t kListedFailures = 10;

PageJson failed_citations_refusal(const std::vector<CitationProblem>& failed) {
  std::vector<std::string> listed;
  PageJson details = PageJson::array();
  for (const CitationProblem& problem : failed) {
    std::string line = problem.citation + " (" + std::string(citation_fault_text(problem.fault));
    if (!problem.detail.empty()) line += ": " + problem.detail;
    if (problem.corrected_to) line += "; the symbol is at " + *problem.corrected_to;
    line += ")";
    if (listed.size() < kListedFailures) listed.push_back(line);
    PageJson entry = {{"citation", problem.citation},
                      {"reason", std::string(citation_fault_text(problem.fault))},
                      {"detail", problem.detail}};
    if (problem.corrected_to) entry["suggested"] = *problem.corrected_to;
    details.push_back(std::move(entry));
  }
  std::string message = std::to_string(failed.size()) +
                        " citation(s) do not match the index: " + utils::text::join(listed, "; ");
  if (failed.size() > listed.size()) message += "; ...";
  message += ". Cite files that exist, with lines inside them, and symbols where they are defined.";
  PageJson refused = error_result(std::move(message));
  refused["invalid_citations"] = std::move(details);
  return refused;
}

// The local wall-clock time to the second, without zone: the build state's stamp of an agent save.
std::string local_time_to_second() {
  utils::timefmt::DateTime now = utils::timefmt::now_local();
  now.microsecond = 0;
  return utils::timefmt::isoformat(now);
}

// Releases the write lock however the locked save ends.
class WriteLockHold {
 public:
  explicit WriteLockHold(Pagesmith& smith) : smith_(smith) {}
  ~WriteLockHold() { smith_._release_write_lock(); }
  WriteLockHold(const WriteLockHold&) = delete;
  WriteLockHold& operator=(const WriteLockHold&) = delete;

 private:
  Pagesmith& smith_;
};

}  // namespace

PageJson Pagesmith::save_agent_page(const std::string& page_id, const std::string& content) {
  if (utils::text::strip(content).empty()) return error_result("content is required");
  if (content.size() > kWikiPageMaxBytes) {
    return error_result("content is " + std::to_string(content.size()) + " bytes; a page holds at most " +
                        std::to_string(kWikiPageMaxBytes) +
                        " bytes. Shorten it, or move detail into the pages of its sources.");
  }
  try {
    _acquire_write_lock();
  } catch (const _WikiBusy& busy) {
    return error_result(busy.what());
  }
  const WriteLockHold hold(*this);
  return _save_agent_page_locked(page_id, content);
}

PageJson Pagesmith::_save_agent_page_locked(const std::string& page_id, const std::string& content) {
  // The id becomes a file name below pages/; only the plan's own id shapes may.
  if (!is_page_id(page_id)) return not_in_plan(page_id);
  const std::vector<PagePlan> plans = _agent_prepare(false).plans;
  const auto planned =
      std::find_if(plans.begin(), plans.end(), [&](const PagePlan& plan) { return plan.page_id == page_id; });
  if (planned == plans.end()) return not_in_plan(page_id);
  PagePlan plan = *planned;

  const Pagesmith::PageGrounding grounding = _gather_context(plan);
  _backfill_source_files(plan, grounding.source_files);
  plan.symbols = grounding.symbol_fqns;

  // An agent's page is stored as written, so it must cite what is there: a failed citation refuses the
  // save with the list, for the agent to fix, rather than being cut from text it meant word for word.
  CitationChecker checker(repository, repo_root);
  if (const std::vector<CitationProblem> failed = checker.problems(content); !failed.empty())
    return failed_citations_refusal(failed);

  const std::vector<PageJson> citations = _validate_citations(content, {});
  const auto count = static_cast<std::int64_t>(citations.size());
  const std::int64_t minimum = wiki_config.min_citations_per_page();
  if (count < minimum) {
    PageJson refused = error_result(
        "page has " + std::to_string(count) + " valid citation(s); at least " + std::to_string(minimum) +
        " required. Cite sources as [path/to/file.py:L10-L20] using paths that exist in the index.");
    refused["valid_citations"] = count;
    return refused;
  }

  const DiagramList diagrams =
      wiki_config.diagrams() ? this->diagrams()._build_diagrams(plan, _answer_budget()) : DiagramList{};
  // The same grounding hash as a model build's, so that the next build keeps an agent's page while
  // its evidence and its plan stay as they are.
  const std::string cache =
      build_cache_text(content, diagrams,
                       grounding_hash(grounding.grounding_text, diagrams, _steering_text(page_id), plan,
                                      wiki_config.min_citations_per_page()));
  const std::vector<std::pair<std::string, std::string>> hashes = _hashes_with_steering(plan.source_files);
  // Embedded before anything is written: a failing embedding must not leave a row that reads as
  // current over the chunks of the previous text.
  const std::vector<PageJson> chunks = _chunk_and_embed(content, citations);

  const std::string rel_path = "pages/" + page_id + ".md";
  _atomic_write(pages_dir / (page_id + ".md"), content);
  {
    const std::lock_guard guard(_state()._db_lock);
    // Row and chunks in one transaction, so that they always describe the same text.
    repository.transaction([&] {
      storage::WikiPageFields fields = pagesmith_detail::plan_row_fields(plan, rel_path);
      fields.source_files = plan.stored_source_files();
      fields.source_hashes = hashes;
      fields.symbols = plan.symbols;
      fields.related_pages = plan.related_pages;
      fields.citations = citations;
      fields.content_hash = _text_hash(content);
      fields.model = std::string(kAgentModel);
      fields.status = "ok";
      fields.summary = plan.description;
      fields.build_cache = cache;
      const std::int64_t row_id = repository.upsert_wiki_page(branch, plan.page_id, plan.title, fields);
      _store_citation_anchors(row_id, citations);
      repository.replace_wiki_chunks(row_id, branch, chunks, _embedding_backend_name());
    });
    // The stored page is now the agent's text, which cut nothing.
    _state()._page_citations_removed.erase(plan.page_id);
  }

  if (plan.level == "module" && plan.children.empty()) {
    _state()._page_digests[plan.page_id] = _page_digest(plan, content, citations);
    _persist_digests();
  }

  if (!_is_synthesis_page(plan)) {
    std::vector<std::string> synthesis_pages;
    for (const PagePlan& other : plans) {
      if (_is_synthesis_page(other)) synthesis_pages.push_back(other.page_id);
    }
    repository.mark_wiki_pages_stale(branch, synthesis_pages, kStaleMark);
  }

  try {
    WikiBuildResult result;
    const std::string commit = _git_commit();
    result.git_commit = commit;
    result.files_covered = _stored_files_covered();
    result.lint = std::make_shared<const PageJson>(_prior_lint_summary());
    _write_index_and_manifest(plans, result);
    storage::WikiStateFields state;
    state.last_built_at = local_time_to_second();
    state.last_commit = commit;
    state.changed_since_build = 0;
    state.model = std::string(kAgentModel);
    state.page_count = static_cast<std::int64_t>(repository.get_wiki_pages(branch).size());
    state.manifest_hash = "";
    repository.upsert_wiki_state(branch, state);
  } catch (const std::exception&) {
    logger().log_message(journalkit::Level::warning, "post-save index/state refresh failed",
                         std::current_exception());
  }

  PageJson saved = PageJson::object();
  saved["saved"] = true;
  saved["page_id"] = plan.page_id;
  saved["rel_path"] = rel_path;
  saved["citations"] = count;
  return saved;
}

}  // namespace halvet_mordane::workers
