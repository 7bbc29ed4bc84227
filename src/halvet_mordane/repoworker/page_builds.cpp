// Page-set builds of the worker. A build takes minutes with a slow chat model, longer than any agent
// waits for one call, so the `wiki` "generate" call only starts it on the worker's build thread and
// answers at once; "status" then shows where the build stands and, once it has ended, its result or
// its error. One build runs at a time: a second request while one runs is told so.
//
// The same thread runs the automatic builds that the `wiki` settings ask for: after enough changed
// source files, on a schedule, never closer together than the least interval, only on the branches
// the settings allow and, with `idle_only`, only while no call is being answered.

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"
#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/replyforms/members.h"
#include "halvet_mordane/repoworker/impl.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/pagesmith.h"

namespace halvet_mordane::repoworker {

namespace {

namespace aio = utils::aio;
using namespace std::chrono_literals;

// How long a stop waits for a running build to reach its next step and end.
constexpr auto kBuildStopWait = 2s;
// The longest the loop of automatic builds sleeps when nothing it waits for has a time.
constexpr double kIdleRecheckS = 3600.0;

constexpr std::string_view kGenerateUnavailable =
    "generate requires the embedding engine and configuration; use the daemon (it runs generation in the "
    "background).";

// Raised by the build's observer once the worker stops: the build ends at that step.
class BuildCancelled : public std::runtime_error {
 public:
  BuildCancelled() : std::runtime_error("the worker stopped while the page set was being built") {}
};

std::string now_iso() {
  return utils::timefmt::isoformat(utils::timefmt::now_local());
}

std::string default_branch_of(const std::filesystem::path& repo) {
  std::string branch = utils::get_default_branch(repo);
  return branch.empty() ? std::string("main") : branch;
}

Json started_answer(const std::string& branch) {
  replyforms::Members answer(3);
  answer.add("status", "started");
  answer.add("branch", branch);
  answer.add("message", "The page-set build of branch '" + branch +
                            "' runs in the background. Follow it with action='status': its \"build\" "
                            "field shows the progress, then the result or the error.");
  return answer.take();
}

Json running_answer(const PageBuildRecord& running) {
  replyforms::Members answer(4);
  answer.add("status", "in_progress");
  answer.add("branch", running.branch);
  answer.add("started_at", running.started_at);
  answer.add("message", "A page-set build of branch '" + running.branch + "' is already running (started " +
                            running.started_at +
                            "); no second one was started. Follow it with action='status'.");
  return answer.take();
}

Json record_json(const PageBuildRecord& record) {
  replyforms::Members out(12);
  out.add("state", record.state);
  out.add("trigger", record.trigger);
  out.add("branch", record.branch);
  out.add("started_at", record.started_at);
  if (record.state == "running") {
    out.add("phase", record.phase);
    out.add("pages_done", record.pages_done);
    out.add("pages_total", record.pages_total);
    out.add("elapsed_s",
            utils::text::round_half_even(utils::monotonic_seconds() - record.started_monotonic, 1));
    return out.take();
  }
  out.add("finished_at", record.finished_at ? Json(*record.finished_at) : Json(nullptr));
  if (record.result) out.add("result", *record.result);
  if (record.error) out.add("error", *record.error);
  return out.take();
}

// Whether the settings let automatic builds run on `branch`: only the default branch while
// `default_branch_only` is on or `branches` is empty, else the branches it names.
bool automatic_builds_allowed_on(const AutoBuildSettings& settings, const std::filesystem::path& repo,
                                 const std::string& branch) {
  if (settings.default_branch_only || settings.branches.empty()) return branch == default_branch_of(repo);
  return std::find(settings.branches.begin(), settings.branches.end(), branch) != settings.branches.end();
}

// Runs on the loop once a build has ended, unless the worker went meanwhile.
void after_build(RepoWorker::Impl* impl, bool completed) {
  if (completed) {
    impl->changed_since_build = 0;
    impl->changed_paths_since_build.clear();
  }
  impl->automatic_check.set();
}

// One whole build on the build thread; its outcome goes into the record.
void run_build(RepoWorker::Impl* impl, actiondesk::WikiParams params) {
  std::optional<journalkit::WorkerLogScope> scope;
  if (!impl->log_id.empty()) scope.emplace(impl->log_id);
  PageBuilds* builds = &impl->builds;
  workers::WikiBuildOptions options;
  options.force = params.force;
  options.replan = params.replan;
  options.on_progress = [builds](const workers::WikiBuildProgress& progress) {
    if (builds->stopping.load()) throw BuildCancelled();
    const std::lock_guard guard(builds->lock);
    if (!builds->current) return;
    builds->current->phase = progress.phase;
    builds->current->pages_done = progress.pages_done;
    builds->current->pages_total = progress.pages_total;
  };
  std::optional<Json> answer;
  std::optional<std::string> failure;
  try {
    const workers::WikiBuildResult built =
        workers::build_wiki(*impl->repository, params.repo_root, params.branch, params.llm_client,
                            params.embedding_engine, *params.wiki_config, *params.generation_config, options);
    answer = actiondesk::wiki_build_answer(built, params.repo_root);
    // A build whose every page failed is a failed build, with the reason where the status shows it.
    if (workers::every_page_failed(built)) failure = answer->at("error").get<std::string>();
    worker_log().info("Page-set build of %s on branch %s done: %d pages built, %d failed",
                      impl->repo.string(), params.branch, built.pages_built, built.pages_failed);
  } catch (const std::exception& error) {
    failure = error.what();
    worker_log().exception("Page-set build of %s on branch %s failed", impl->repo.string(), params.branch);
  }
  {
    const std::lock_guard guard(builds->lock);
    PageBuildRecord& record = *builds->current;
    record.state = failure ? "failed" : "completed";
    record.finished_at = now_iso();
    record.result = answer ? std::make_shared<const Json>(std::move(*answer)) : nullptr;
    record.error = std::move(failure);
  }
  const bool completed = !failure;
  std::shared_ptr<std::atomic<bool>> alive = impl->alive;
  if (impl->executor) {
    asio::post(*impl->executor, [impl, alive, completed] {
      if (alive->load()) after_build(impl, completed);
    });
  }
}

// Marks a build of `branch` as running; false when one already runs (its record then in `running`).
bool claim_build(PageBuilds& builds, const std::string& branch, std::string trigger,
                 std::optional<PageBuildRecord>* running) {
  const std::lock_guard guard(builds.lock);
  if (builds.current && builds.current->state == "running") {
    *running = *builds.current;
    return false;
  }
  PageBuildRecord record;
  record.state = "running";
  record.trigger = std::move(trigger);
  record.branch = branch;
  record.started_at = now_iso();
  record.phase = "starting";
  record.started_monotonic = utils::monotonic_seconds();
  builds.current = std::move(record);
  return true;
}

// The parameters of a build that nobody asked for: the clients and configuration the tools use.
actiondesk::WikiParams automatic_params(RepoWorker::Impl* impl, const std::string& branch) {
  const agentport::RepoServices& services = *impl->services;
  actiondesk::WikiParams params;
  params.repo_root = impl->repo;
  params.branch = branch;
  params.wiki_dir = impl->repo / "memory" / "lorebook" / utils::sanitize_branch_name(branch);
  params.llm_client = services.llm_client();
  params.embedding_engine = services.embedding_engine();
  params.decision_client = services.decision_client();
  params.wiki_config = &services.config()->wiki;
  params.generation_config = &services.config()->generation;
  return params;
}

// On the build thread: an automatic build, unless the model path is not configured, the branch is
// not one the settings allow, or a build ran since it was decided.
void run_automatic_build(RepoWorker::Impl* impl, std::string trigger, double decided_at) {
  std::optional<journalkit::WorkerLogScope> scope;
  if (!impl->log_id.empty()) scope.emplace(impl->log_id);
  if (impl->builds.stopping.load()) return;
  try {
    impl->services->ensure_model_clients();
  } catch (const std::exception&) {
    worker_log().exception("Automatic page-set build of %s not started: the model clients failed",
                           impl->repo.string());
    return;
  }
  if (!impl->services->llm_client()->is_configured()) {
    if (!impl->automatic_unavailable.exchange(true)) {
      worker_log().warning(
          "Automatic page-set builds of %s are enabled but no chat model is configured (the generation "
          "section); none runs",
          impl->repo.string());
    }
    return;
  }
  const std::string branch =
      utils::resolve_display_branch(impl->repo).value_or(default_branch_of(impl->repo));
  if (!automatic_builds_allowed_on(impl->settings.builds, impl->repo, branch)) {
    worker_log().info("Automatic page-set build of %s skipped: branch %s is not one the wiki settings build",
                      impl->repo.string(), branch);
    return;
  }
  {
    const std::lock_guard guard(impl->builds.lock);
    const std::optional<PageBuildRecord>& last = impl->builds.current;
    if (last && (last->state == "running" || last->started_monotonic >= decided_at)) return;
  }
  std::optional<PageBuildRecord> running;
  if (!claim_build(impl->builds, branch, trigger, &running)) return;
  worker_log().info("Automatic page-set build of %s on branch %s started (%s)", impl->repo.string(), branch,
                    trigger);
  run_build(impl, automatic_params(impl, branch));
}

// Decides whether an automatic build is due now and starts it; returns how long to wait before the
// next look when nothing else wakes the loop.
double look_for_automatic_build(RepoWorker::Impl* impl) {
  const AutoBuildSettings& settings = impl->settings.builds;
  if (impl->stopped || impl->automatic_unavailable.load() || !impl->tools) return kIdleRecheckS;
  {
    const std::lock_guard guard(impl->builds.lock);
    // Its end wakes the loop.
    if (impl->builds.current && impl->builds.current->state == "running") return kIdleRecheckS;
  }
  const double now = utils::monotonic_seconds();
  const bool by_changes =
      settings.file_change_threshold > 0 && impl->changed_since_build >= settings.file_change_threshold;
  const bool scheduled = settings.schedule_interval_s > 0;
  const bool by_schedule = scheduled && now - impl->schedule_origin >= settings.schedule_interval_s;
  double wait =
      scheduled ? std::max(0.0, impl->schedule_origin + settings.schedule_interval_s - now) : kIdleRecheckS;
  if (!by_changes && !by_schedule) {
    if (impl->changed_since_build > 0) {
      worker_log().debug("%d of %d changed files toward the next automatic page-set build of %s",
                         impl->changed_since_build, settings.file_change_threshold, impl->repo.string());
    }
    return wait;
  }
  if (impl->last_automatic_build && now - *impl->last_automatic_build < settings.min_interval_s) {
    worker_log().debug(
        "Automatic page-set build of %s held back: the last one started %.1f s ago, the least interval is "
        "%s s",
        impl->repo.string(), now - *impl->last_automatic_build, settings.min_interval_s);
    return *impl->last_automatic_build + settings.min_interval_s - now;
  }
  // The end of the last call wakes the loop.
  if (settings.idle_only && impl->calls_in_flight > 0) {
    worker_log().debug("Automatic page-set build of %s waits until no call is being answered",
                       impl->repo.string());
    return kIdleRecheckS;
  }
  impl->last_automatic_build = now;
  impl->schedule_origin = now;
  const std::string trigger = by_changes ? "file changes" : "schedule";
  asio::post(impl->build_pool, [impl, trigger, now] { run_automatic_build(impl, trigger, now); });
  return kIdleRecheckS;
}

asio::awaitable<void> automatic_builds(RepoWorker::Impl* impl) {
  for (;;) {
    impl->automatic_check.clear();
    const double wait_s = std::min(look_for_automatic_build(impl), kIdleRecheckS);
    const auto wait = utils::to_duration<aio::Clock::duration>(wait_s);
    try {
      co_await aio::with_timeout(impl->automatic_check.wait(), wait);
    } catch (const aio::TimeoutError&) {
    }
  }
}

}  // namespace

Json RepoWorker::Impl::start_requested_build(const actiondesk::WikiParams& params) {
  // The rule of the tool's own "generate": a build is kept to the default branch while the settings
  // say so, and needs the model clients and the configuration.
  if (params.wiki_config == nullptr || params.wiki_config->default_branch_only()) {
    const std::string default_branch = default_branch_of(params.repo_root);
    if (params.branch != default_branch)
      return actiondesk::wiki_default_branch_skip(params.branch, default_branch);
  }
  if (params.embedding_engine == nullptr || params.wiki_config == nullptr ||
      params.generation_config == nullptr) {
    replyforms::Members answer(2);
    answer.add("status", "unavailable");
    answer.add("message", kGenerateUnavailable);
    return answer.take();
  }
  std::optional<PageBuildRecord> running;
  if (builds.stopping.load()) throw std::runtime_error("the worker is stopping");
  if (!claim_build(builds, params.branch, "agent", &running)) return running_answer(*running);
  worker_log().info("Page-set build of %s on branch %s started on request", repo.string(), params.branch);
  asio::post(build_pool, [this, params] { run_build(this, params); });
  return started_answer(params.branch);
}

void RepoWorker::Impl::describe_build(const std::string& branch, Json& status) {
  const std::lock_guard guard(builds.lock);
  if (!builds.current || builds.current->branch != branch) return;
  status["build"] = record_json(*builds.current);
}

void RepoWorker::Impl::note_changed_files(std::int64_t changed) {
  if (!settings.builds.enabled || changed <= 0) return;
  changed_since_build += changed;
  automatic_check.set();
}

void RepoWorker::Impl::note_changed_files(const std::set<std::filesystem::path>& paths) {
  if (!settings.builds.enabled) return;
  std::int64_t added = 0;
  for (const std::filesystem::path& path : paths)
    added += changed_paths_since_build.insert(path).second ? 1 : 0;
  note_changed_files(added);
}

void RepoWorker::Impl::start_automatic_builds() {
  schedule_origin = utils::monotonic_seconds();
  if (!settings.builds.enabled || !executor) return;
  automatic_task = aio::spawn(*executor, automatic_builds(this));
}

asio::awaitable<void> RepoWorker::Impl::stop_builds() {
  builds.stopping = true;
  if (automatic_task.valid()) {
    automatic_task.cancel();
    try {
      co_await automatic_task.wait_done();
    } catch (const std::exception&) {
      if (!aio::is_cancellation(std::current_exception())) throw;
    }
  }
  // A running build ends at its next step; one that waits on the model is left to the pool's join.
  const auto deadline = aio::Clock::now() + kBuildStopWait;
  for (;;) {
    {
      const std::lock_guard guard(builds.lock);
      if (!builds.current || builds.current->state != "running") break;
    }
    if (aio::Clock::now() >= deadline) {
      worker_log().warning("The page-set build of %s was still running when the worker stopped",
                           repo.string());
      break;
    }
    co_await aio::sleep(20ms);
  }
}

}  // namespace halvet_mordane::repoworker
