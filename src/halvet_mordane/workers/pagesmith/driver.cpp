// One page-set build: the locked entry, the pipeline from steering and planning to the build state and
// the build log, and the fan-out that builds one batch of pages on a pool made for that batch.
//
// The pipeline runs on the caller's thread under the write lock. Only the page builds of a batch run
// on other threads; they share the builder, whose index access `_build_page` serialises itself, and
// their outcomes are folded into the result on the pipeline's thread once the batch is done.

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pageroster.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::logger;
using pagesmith_detail::member;
using pagesmith_detail::text_of;

namespace {

constexpr std::int64_t kDefaultMaxPagesPerBuild = 40;
constexpr std::int64_t kDefaultModelFailureLimit = 3;

bool setting_or(const config::WikiConfig& wiki, std::string_view key, bool fallback) {
  return wiki.has(key) ? wiki.get(key).get<bool>() : fallback;
}

std::int64_t int_setting_or(const config::WikiConfig& wiki, std::string_view key, std::int64_t fallback) {
  return wiki.has(key) ? wiki.get(key).get<std::int64_t>() : fallback;
}

}  // namespace

WikiBuildResult build_wiki(storage::Repository& repository, const fs::path& repo_root,
                           const std::string& branch, engines::LLMClient* llm_client,
                           engines::EmbeddingEngine* embedding_engine, const config::WikiConfig& wiki_config,
                           const config::GenerationConfig& generation_config,
                           const WikiBuildOptions& options) {
  Pagesmith smith(repository, repo_root, branch, llm_client, embedding_engine, wiki_config,
                  generation_config);
  BuildStateAccess::of(smith)._on_progress = options.on_progress;
  return smith.generate(options.changed_paths, options.force, options.replan);
}

WikiBuildResult Pagesmith::generate(const std::optional<std::vector<std::string>>& changed_paths, bool force,
                                    bool replan) {
  _acquire_write_lock();
  // The start goes into log.md before any page is written, so that a build whose process dies midway
  // leaves its mark for the status; the pages it wrote keep their hashes and this build skips them.
  if (const std::optional<InterruptedBuild> interrupted = unfinished_build(wiki_dir)) {
    logger().info("Resuming the page-set build of branch %s interrupted since %s: pages it wrote are kept",
                  branch, interrupted->started_at);
  }
  _append_log(kBuildStartedKind, "pid=" + std::to_string(::getpid()));
  try {
    WikiBuildResult result = _generate_locked(changed_paths, force, replan);
    _release_write_lock();
    return result;
  } catch (const std::exception& error) {
    _append_log(kBuildFailedKind, error.what());
    _release_write_lock();
    throw;
  } catch (...) {
    _append_log(kBuildFailedKind, "the build stopped");
    _release_write_lock();
    throw;
  }
}

void Pagesmith::_note_model_call(const std::optional<std::string>& failure) {
  const std::lock_guard guard(_state()._model_failures_lock);
  if (!failure) {
    _state()._model_failures_in_a_row = 0;
    return;
  }
  const std::int64_t limit =
      int_setting_or(wiki_config, "max_consecutive_model_failures", kDefaultModelFailureLimit);
  _state()._model_failures_in_a_row += 1;
  if (limit <= 0 || _state()._model_failures_in_a_row < limit || _state()._provider_outage) return;
  _state()._provider_outage = "the chat model failed " + std::to_string(_state()._model_failures_in_a_row) +
                              " calls in a row, so the build stopped: " + *failure;
  logger().warning("Wiki build of branch %s stopped: %s", branch, *_state()._provider_outage);
}

std::optional<std::string> Pagesmith::_provider_outage() {
  const std::lock_guard guard(_state()._model_failures_lock);
  return _state()._provider_outage;
}

void Pagesmith::_stop_on_provider_outage() {
  if (std::optional<std::string> outage = _provider_outage()) throw ProviderOutage(*outage);
}

WikiBuildResult Pagesmith::_generate_locked(const std::optional<std::vector<std::string>>& changed_paths,
                                            bool force, bool replan) {
  const double start = utils::wall_seconds();
  _reset_build_state();
  _state()._force_full = force;
  _state()._pages_done = 0;
  _state()._pages_total = 0;
  {
    const std::lock_guard guard(_state()._model_failures_lock);
    _state()._model_failures_in_a_row = 0;
    _state()._provider_outage.reset();
  }
  _tell_progress("planning");

  WikiBuildResult result;
  result.git_commit = _git_commit();
  const bool use_llm = llm_client != nullptr && llm_client->is_configured();
  result.used_llm = use_llm;

  // The heartbeat also beats between the pipeline's own steps: ranking, the business-context call and
  // model planning can each outlast the lock's stale age before any page build stamps it.
  std::tie(_state()._steering, _state()._steering_hash) = _load_steering();
  _state()._steering_page_files.clear();
  _state()._budget_scale = _size_scale();
  _file_pagerank();
  _refresh_write_lock();

  if (setting_or(wiki_config, "business_context", true)) {
    BusinessContextResult context = _load_or_build_business_context(use_llm, force);
    _state()._business_context = std::move(context.record);
    result.tokens_in += context.tokens_in;
    result.tokens_out += context.tokens_out;
  } else {
    _state()._business_context.reset();
  }
  _refresh_write_lock();

  std::vector<PagePlan> plans = _plan_pages();
  _refresh_write_lock();

  std::map<std::string, PageJson> existing;
  for (PageJson& row : repository.get_wiki_pages(branch)) {
    const std::string page_id = text_of(member(row, "page_id"));
    existing.emplace(page_id, std::move(row));
  }
  _state()._existing = existing;

  std::set<std::string> live;
  for (const std::string& path : _planner_paths()) live.insert(_norm(path));
  PinnedPlan pinned = pin_plan(plans, existing, live, replan);
  plans = std::move(pinned.plans);
  result.amendments = std::make_shared<const PageJson>(pinned.amendments);
  append_plan_log(wiki_dir, pinned.amendments, replan);

  std::set<std::string> changed;
  if (changed_paths)
    for (const std::string& path : *changed_paths) changed.insert(_norm(path));
  std::set<std::string> stale = _select_stale(plans, existing, changed, force);

  // A replan's successors are rebuilt from their predecessors' prose, found through the reuse cache.
  // Their copied rows stand in no page file, so they document nothing until they are built.
  for (const auto& [fresh_id, old_id] : pinned.remap) {
    stale.insert(fresh_id);
    const auto predecessor = existing.find(old_id);
    if (existing.contains(fresh_id) || predecessor == existing.end()) continue;
    PageJson copy = predecessor->second;
    copy["source_hashes"] = PageJson::object();
    existing[fresh_id] = std::move(copy);
  }
  _state()._existing = existing;

  std::vector<PagePlan*> stale_plans;
  for (PagePlan& plan : plans)
    if (stale.contains(plan.page_id)) stale_plans.push_back(&plan);
  std::stable_partition(stale_plans.begin(), stale_plans.end(),
                        [](const PagePlan* plan) { return !_is_synthesis_page(*plan); });
  const std::int64_t cap =
      std::max<std::int64_t>(0, int_setting_or(wiki_config, "max_pages_per_build", kDefaultMaxPagesPerBuild));
  if (static_cast<std::int64_t>(stale_plans.size()) > cap) stale_plans.resize(static_cast<std::size_t>(cap));
  std::set<std::string> rebuild_ids;
  for (const PagePlan* plan : stale_plans) rebuild_ids.insert(plan->page_id);
  _state()._pages_total = static_cast<std::int64_t>(stale_plans.size());

  for (const PagePlan& plan : plans) {
    if (!rebuild_ids.contains(plan.page_id)) result.pages_skipped += 1;
  }

  _state()._page_digests = _load_digests();

  std::vector<PagePlan*> detail;
  std::vector<PagePlan*> synthesis;
  for (PagePlan* plan : stale_plans) (_is_synthesis_page(*plan) ? synthesis : detail).push_back(plan);
  _tell_progress("building pages");
  _record(_run(detail, use_llm), result);
  _stop_on_provider_outage();
  _refresh_write_lock();
  _reconcile_digests(plans, existing);
  _tell_progress("building synthesis pages");
  _record(_run(synthesis, use_llm), result);
  _stop_on_provider_outage();
  _refresh_write_lock();

  if (use_llm && setting_or(wiki_config, "enrich", false)) {
    _tell_progress("correcting pages");
    _enrich_correct_pages(plans, result);
    _refresh_write_lock();
  }

  std::set<std::string> plan_ids;
  for (const PagePlan& plan : plans) plan_ids.insert(plan.page_id);
  result.pages_pruned += _prune_retired_pages(existing, plan_ids);

  // Coverage is what the stored page set documents once the build is done: a page that failed this
  // time keeps its earlier prose, and a page the cap held back before it was ever written, or a
  // replan's successor not yet built, documents nothing.
  result.files_covered = _stored_files_covered();

  const bool wiki_changed = result.pages_built != 0 || result.pages_pruned != 0 || result.pages_failed != 0 ||
                            result.pages_corrected != 0;
  const PageJson prior_lint = wiki_changed ? PageJson::object() : _prior_lint_summary();
  if (wiki_changed || prior_lint.empty()) {
    _tell_progress("linting");
    _refresh_write_lock();
    try {
      LintOptions options;
      options.steering_enabled = setting_or(wiki_config, "steering", true);
      options.include_tests = setting_or(wiki_config, "include_tests", false);
      const PageJson report = lint_wiki(repository, branch, wiki_dir, repo_root, options);
      const auto summary = report.find("summary");
      result.lint = std::make_shared<const PageJson>(
          summary != report.end() && summary->is_object() ? *summary : PageJson::object());
    } catch (const std::exception& error) {
      logger().warning("Post-build wiki lint failed: %s", std::string(error.what()));
      result.lint = std::make_shared<const PageJson>(PageJson::object());
    }
  } else {
    result.lint = std::make_shared<const PageJson>(prior_lint);
  }
  _refresh_write_lock();

  _tell_progress("writing manifest");
  _write_index_and_manifest(plans, result);

  storage::WikiStateFields state;
  state.last_built_at = _now_iso();
  state.last_commit = result.git_commit;
  state.changed_since_build = 0;
  state.model = use_llm ? generation_config.model() : std::string("structural");
  state.page_count = static_cast<std::int64_t>(repository.get_wiki_pages(branch).size());
  state.manifest_hash = _file_hash(manifest_path);
  repository.upsert_wiki_state(branch, state);

  result.duration_s = utils::text::round_half_even(utils::wall_seconds() - start, 3);
  _append_log("build", _build_log_summary(result, use_llm));
  logger().info(
      "Wiki build done: branch=%s used_llm=%s built=%d unchanged=%d skipped=%d failed=%d pruned=%d "
      "corrected=%d files=%d tokens_in=%d tokens_out=%d citations_kept=%d citations_dropped=%d "
      "duration_s=%.3f",
      branch, std::string(result.used_llm ? "True" : "False"), result.pages_built, result.pages_unchanged,
      result.pages_skipped, result.pages_failed, result.pages_pruned, result.pages_corrected,
      result.files_covered, result.tokens_in, result.tokens_out, _state()._citations_kept,
      _state()._citations_dropped, result.duration_s);
  return result;
}

void Pagesmith::_tell_progress(std::string_view phase) {
  if (!_state()._on_progress) return;
  _state()._on_progress(
      WikiBuildProgress{std::string(phase), _state()._pages_done.load(), _state()._pages_total});
}

std::string Pagesmith::_build_log_summary(const WikiBuildResult& result, bool use_llm) {
  std::int64_t lint_findings = 0;
  if (result.lint) {
    const auto findings = result.lint->find("findings");
    if (findings != result.lint->end() && findings->is_number_integer())
      lint_findings = findings->get<std::int64_t>();
  }
  return std::string("model=") + (use_llm ? "llm" : "structural") +
         " built=" + std::to_string(result.pages_built) +
         " unchanged=" + std::to_string(result.pages_unchanged) +
         " skipped=" + std::to_string(result.pages_skipped) +
         " failed=" + std::to_string(result.pages_failed) + " pruned=" + std::to_string(result.pages_pruned) +
         " corrected=" + std::to_string(result.pages_corrected) +
         " files=" + std::to_string(result.files_covered) +
         " lint_findings=" + std::to_string(lint_findings) +
         " duration_s=" + utils::text::float_repr(result.duration_s);
}

PageOutcome Pagesmith::_build(PagePlan& plan, bool use_llm) {
  try {
    _refresh_write_lock();
    const PageBuildOutcome built = _build_page(plan, use_llm);
    return {plan, built.tokens_in, built.tokens_out, built.status, std::nullopt};
  } catch (const PageBuildFailed& error) {
    // The model was paid before the page failed: its tokens are part of what the build cost.
    return {plan, error.tokens_in, error.tokens_out, "failed", std::string(error.what())};
  } catch (const std::exception& error) {
    return {plan, 0, 0, "failed", std::string(error.what())};
  }
}

std::vector<PageOutcome> Pagesmith::_run(const std::vector<PagePlan*>& batch, bool use_llm) {
  if (batch.empty()) return {};
  const std::int64_t concurrency = std::max<std::int64_t>(1, int_setting_or(wiki_config, "concurrency", 1));
  const std::size_t workers = std::min(static_cast<std::size_t>(concurrency), batch.size());
  std::vector<PageOutcome> outcomes(batch.size());
  // The observer hears of each page as it ends, outside `_build`, so that what it raises stops the
  // build instead of failing one page.
  const auto build_one = [&](std::size_t i) {
    // Once the provider is judged down, the pages still queued are not sent to it: each would only
    // wait out the client's time-out and retries again.
    if (std::optional<std::string> outage = _provider_outage()) {
      outcomes[i] = {*batch[i], 0, 0, "failed", "not built: " + *outage};
      return;
    }
    outcomes[i] = _build(*batch[i], use_llm);
    ++_state()._pages_done;
    _tell_progress(_is_synthesis_page(*batch[i]) ? "building synthesis pages" : "building pages");
  };
  if (workers <= 1) {
    for (std::size_t i = 0; i < batch.size(); ++i) build_one(i);
    return outcomes;
  }
  // The outcomes come back in batch order whatever order they finish in. `_build` turns every
  // ordinary error into an outcome; anything else stops the batch and is raised here.
  utils::parallel_map(batch.size(), workers, build_one);
  return outcomes;
}

void Pagesmith::_record(const std::vector<PageOutcome>& outcomes, WikiBuildResult& result) {
  for (const PageOutcome& outcome : outcomes) {
    result.tokens_in += outcome.tokens_in;
    result.tokens_out += outcome.tokens_out;
    if (outcome.error) {
      logger().warning("Wiki page '%s' failed: %s", outcome.plan.page_id, *outcome.error);
      result.pages_failed += 1;
      result.errors.push_back(outcome.plan.page_id + ": " + *outcome.error);
      continue;
    }
    if (outcome.status == "unchanged") {
      result.pages_unchanged += 1;
    } else {
      result.pages_built += 1;
    }
  }
}

}  // namespace halvet_mordane::workers
